// The trace line and the result mapping of the checked PC/SC calls.
#include "platform/pcsc/PcscCall.h"

#include <cstdio>
#include <cstring>

namespace scframework::platform {

namespace {
constexpr DWORD kErrorInvalidHandle = 6;
}

LONG mapPcscResult(LONG rc)
{
    if (isStatus(rc, kErrorInvalidHandle)) return asLong(SCARD_E_INVALID_HANDLE);
    return rc;
}

namespace {
std::string line(const PcscCallSite& site, const char* field, unsigned value, const char* format)
{
    const char* file = site.file;
    for (const char* p = file; *p; ++p)
        if (*p == '/' || *p == '\\') file = p + 1;
    char text[320];
    char result[32];
    std::snprintf(result, sizeof result, format, value);
    std::snprintf(text, sizeof text, "%s (%s = %s) at %s:%u", site.name ? site.name : "?", field, result, file,
                  site.line);
    return text;
}
}  // namespace

std::string pcscTraceLine(const PcscCallSite& site, LONG rc)
{
    return line(site, "Return", static_cast<unsigned>(rc), "0x%08X");
}

std::string pcscAnswerLine(const PcscCallSite& site, bool answer)
{
    return line(site, "Answer", answer ? 1u : 0u, "%u");
}

}  // namespace scframework::platform
