// POSIX shared-memory names, the owner-only opening and the error mapping shared by the named mutexes and
// segments.
#include "platform/posix/ShmName.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/StatusCodes.h"

namespace scframework::platform::posix {

// The kind and scope go into the prefix and the escaped base follows it. The prefix holds at most
// 63 characters and the rest at most 160, so the result stays below Linux's 255-character limit
// for a file name.
std::string sharedMemoryName(const char* kind, DWORD session, bool global, const std::string& base)
{
    std::string escaped;
    for (unsigned char c : base) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            c == '.') {
            escaped.push_back(static_cast<char>(c));
        } else {
            // Four bytes hold the percent sign, two digits and the terminator: '/' becomes %2F.
            // The percent sign itself becomes %25, so an escaped name cannot equal one that was
            // spelled that way.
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
    // An escaped name of 200 characters keeps its first 140 and gains "~" with 16 hex digits, 157
    // in all. A literal '~' would have been escaped as %7E, so a shortened name never equals an
    // unshortened one.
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
        // Among others, ELOOP ends here, which O_NOFOLLOW gives for a symbolic link at the name.
        default:
            return ERROR_INTERNAL_ERROR;
    }
}

bool objectNameFor(const char* kind, const std::string& name, std::string& shmName)
{
    DWORD session = 0;
    bool global = false;
    std::string base;
    if (!parseKernelObjectName(name, session, global, base)) return false;
    // The session counts only for names that are not global.
    if (!global && session == kInvalidSessionId) return false;
    shmName = sharedMemoryName(kind, session, global, base);
    return true;
}

DWORD openOwnerOnlyObject(const char* kind, const std::string& name, bool create, OwnerOnlyObject& object)
{
    std::string shmName;
    if (!objectNameFor(kind, name, shmName)) return ERROR_INVALID_NAME;
    object.made = false;
    // Opening without O_CREAT first tells an existing object from a new one, which `made` has to
    // report.
    int fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0 && errno == ENOENT && create) {
        // O_EXCL lets one of several racing creators win; the others get EEXIST and open the
        // winner's object.
        fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
        if (fd >= 0)
            object.made = true;
        else if (errno == EEXIST)
            fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    }
    if (fd < 0) return errnoToWin32(errno);
    // Use an object only when nobody but its owner, who is the caller's user or root, can reach it.
    struct stat& st = object.status;
    // The check is on the descriptor, not the name, so it covers the very object that is handed
    // out. Mode 0600 passes; 0640 leaves 040 under the mask and is refused.
    if (fstat(fd, &st) != 0 || (st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 077) != 0 ||
        !S_ISREG(st.st_mode)) {
        close(fd);
        return ERROR_ACCESS_DENIED;
    }
    // From here the caller owns the descriptor and must close it; on every failure `object.fd` is
    // left untouched.
    object.fd = fd;
    return ERROR_SUCCESS;
}

}  // namespace scframework::platform::posix
