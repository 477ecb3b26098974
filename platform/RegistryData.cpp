// Builders of registry string data in the form the registry stores (UTF-16LE with terminators).
#include "platform/Registry.h"
#include "platform/Text.h"

namespace scframework::platform {

namespace {

// Builds registry string bytes by converting text to UTF-16 and writing each unit low byte first,
// then a two-byte zero. Conversion happens before the first write, so failing text adds nothing to
// the buffer. Both builders share this step and return empty data when it fails.
bool appendEntry(std::wstring_view text, std::vector<unsigned char>& out)
{
    WString units;
    if (!wideToUtf16(text, units)) return false;
    for (WCHAR u : units) {
        out.push_back(static_cast<unsigned char>(u & 0xFF));
        out.push_back(static_cast<unsigned char>((u >> 8) & 0xFF));
    }
    out.push_back(0);
    out.push_back(0);
    return true;
}

}  // namespace

std::vector<unsigned char> registryStringData(std::wstring_view text)
{
    std::vector<unsigned char> out;
    if (!appendEntry(text, out)) out.clear();
    return out;
}

std::vector<unsigned char> registryMultiStringData(const std::vector<std::wstring>& entries)
{
    std::vector<unsigned char> out;
    for (const std::wstring& entry : entries) {
        if (!appendEntry(entry, out)) return {};
    }
    // An empty list yields just these two bytes; a single entry "A" yields 41 00 00 00 00 00.
    out.push_back(0);
    out.push_back(0);
    return out;
}

}  // namespace scframework::platform
