// A stand-in for the shim's target library: its CardAcquireContext answers a marker value and notes
// the flags and the call in the record it is given. Built without the export, or importing a library
// of its own, for the other cases.
#include <cstdint>

#ifdef _WIN32
#define SHIM_TEST_API extern "C" __declspec(dllexport) std::uint32_t __stdcall
#else
#define SHIM_TEST_API extern "C" __attribute__((visibility("default"))) std::uint32_t
#endif

#ifdef SHIM_TEST_WITH_DEPENDENCY
extern "C" __declspec(dllimport) int __stdcall ShimTestDependency();
#endif

namespace {

/// What the test passes in place of a CARD_DATA record.
struct ProbeRecord
{
    std::uint32_t flags;
    std::uint32_t calls;
    void* function;  // a function of this library, as a minidriver fills the host's table
};

std::uint32_t tableFunction()
{
    return 7;
}

std::uint32_t answer(void* pCardData, std::uint32_t dwFlags)
{
    if (!pCardData) return 0x5A5A0002u;
    auto* record = static_cast<ProbeRecord*>(pCardData);
    record->flags = dwFlags;
    ++record->calls;
    record->function = reinterpret_cast<void*>(&tableFunction);
#ifdef SHIM_TEST_WITH_DEPENDENCY
    return ShimTestDependency() == 42 ? 0x5A5A0001u : 0x5A5A0003u;
#else
    return 0x5A5A0001u;
#endif
}

}  // namespace

#ifdef SHIM_TEST_NO_EXPORT
SHIM_TEST_API CardAcquireContextMissing(void* pCardData, std::uint32_t dwFlags)
#else
SHIM_TEST_API CardAcquireContext(void* pCardData, std::uint32_t dwFlags)
#endif
{
    return answer(pCardData, dwFlags);
}
