// Fuzz target for the .reg store parser: no input may crash it, and what it accepts must survive
// being written out and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/posix/RegFile.h"

using namespace scframework::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    posix::RegStore store;
    std::string error;
    if (!posix::parseRegFile(text, HKEY_LOCAL_MACHINE, store, error)) return 0;

    const std::string written = posix::formatRegFile(store, HKEY_LOCAL_MACHINE);
    posix::RegStore back;
    if (!posix::parseRegFile(written, HKEY_LOCAL_MACHINE, back, error)) std::abort();
    if (back.keys().size() != store.keys().size()) std::abort();
    for (std::size_t k = 0; k < store.keys().size(); ++k) {
        const auto& a = store.keys()[k];
        const auto& b = back.keys()[k];
        if (a.values.size() != b.values.size()) std::abort();
        for (std::size_t v = 0; v < a.values.size(); ++v) {
            if (a.values[v].name != b.values[v].name || a.values[v].value.type != b.values[v].value.type ||
                a.values[v].value.data != b.values[v].value.data)
                std::abort();
        }
    }
    return 0;
}
