// POSIX shared-memory names and error mapping shared by the named mutexes and segments.
#include "platform/posix/ShmName.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/StatusCodes.h"

namespace scframework::platform::posix {

std::string sharedMemoryName(const char* kind, DWORD session, bool global, const std::string& base)
{
    std::string escaped;
    for (unsigned char c : base) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            c == '.') {
            escaped.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02X", c);
            escaped += hex;
        }
    }
    char prefix[64];
    if (global)
        std::snprintf(prefix, sizeof(prefix), "/%s.G.", kind);
    else
        std::snprintf(prefix, sizeof(prefix), "/%s.S%u.", kind, static_cast<unsigned>(session));
    if (escaped.size() > 160) {
        std::uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (unsigned char c : base) h = (h ^ c) * 1099511628211ull;
        char tail[24];
        std::snprintf(tail, sizeof(tail), "~%016llx", static_cast<unsigned long long>(h));
        escaped = escaped.substr(0, 140) + tail;
    }
    return prefix + escaped;
}

DWORD errnoToWin32(int error)
{
    switch (error) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
        case ENOSPC:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
        case EINVAL:
            return ERROR_INVALID_NAME;
        default:
            return ERROR_INTERNAL_ERROR;
    }
}

}  // namespace scframework::platform::posix
