// A small shared library carrying the platform layer, as the minidriver library does, so that the
// module queries can be checked from inside a loaded library.
#include <cstddef>
#include <cwchar>
#include <string>

#include "platform/Process.h"
#include "platform/VersionInfo.h"

namespace {

std::size_t copyOut(const std::wstring& text, wchar_t* out, std::size_t capacity)
{
    if (capacity == 0) return 0;
    const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    text.copy(out, n);
    out[n] = L'\0';
    return text.size();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::size_t tesselTestOwnModulePath(wchar_t* out,
                                                                                      std::size_t capacity)
{
    return copyOut(scframework::platform::modulePath(scframework::platform::ownModule()), out, capacity);
}

extern "C" __attribute__((visibility("default"))) std::size_t tesselTestVersion(int hostModule, wchar_t* out,
                                                                                std::size_t capacity)
{
    std::wstring value;
    HMODULE module = hostModule ? nullptr : scframework::platform::ownModule();
    if (!scframework::platform::queryVersionString(module, L"ProductName", value)) return 0;
    return copyOut(value, out, capacity);
}
