// The trace line and the result mapping of the checked PC/SC calls.
#include "platform/pcsc/PcscCall.h"

#include <cstdio>

namespace scframework::platform {

namespace {
// Builds the one-line trace text of a call or query, and turns the stale-handle code 6 into
// SCARD_E_INVALID_HANDLE so that callers test for one code.
constexpr DWORD kErrorInvalidHandle = 6;
}

LONG mapPcscResult(LONG rc)
{
    if (isStatus(rc, kErrorInvalidHandle)) return asLong(SCARD_E_INVALID_HANDLE);
    return rc;
}

namespace {
std::string line(const PcscCallSite& site, const char* field, unsigned value, const char* format, LONG rc)
{
    // Keeps what follows the last slash or backslash: "src/a/Foo.cpp" gives "Foo.cpp", and a path
    // without either stays whole.
    const char* file = site.file;
    for (const char* p = file; *p; ++p)
        if (*p == '/' || *p == '\\') file = p + 1;
    char result[32];
    std::snprintf(result, sizeof result, format, value);
    char place[32];
    std::snprintf(place, sizeof place, ":%u", site.line);
    std::string text = site.text ? site.text : site.name ? site.name : "?";
    text.append(" (").append(field).append(" = ").append(result);
    if (site.detail) text.append(site.detail(rc));
    text.append(") at ").append(file).append(place);
    return text;
}
}  // namespace

std::string pcscTraceLine(const PcscCallSite& site, LONG rc)
{
    // The %X format needs an unsigned argument, and error codes are negative as LONG.
    return line(site, "Return", static_cast<unsigned>(rc), "0x%08X", rc);
}

std::string pcscAnswerLine(const PcscCallSite& site, bool answer)
{
    return line(site, "Answer", answer ? 1u : 0u, "%u", 0);
}

}  // namespace scframework::platform
