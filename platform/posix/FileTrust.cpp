// Settings files on Linux: owner and mode of the file and of every folder above it, and reading them whole.
#include "platform/FileTrust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/posix/SafeFile.h"

namespace scframework::platform {

bool isFileProtected(const std::string& path, std::string& why)
{
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) {
        why = "cannot resolve " + path;
        return false;
    }
    struct stat st;
    if (::stat(resolved, &st) != 0) {
        why = "cannot examine " + path;
        return false;
    }
    if (!posix::isTrustedOwnerAndMode(st.st_uid, st.st_mode, S_ISDIR(st.st_mode))) {
        why = std::string(resolved) + " can be changed by other users";
        return false;
    }
    return posix::hasTrustedFolders(resolved, why);
}

RegularFileRead readRegularFile(const std::string& path, std::size_t maxSize, std::string& content, std::string& why)
{
    content.clear();
    // Without O_NONBLOCK the opening of a FIFO waits for a writer, and with it the process loading the
    // library; for a regular file the flag changes nothing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        why = path + ": " + std::strerror(error);
        return error == ENOENT || error == ENOTDIR ? RegularFileRead::Missing : RegularFileRead::Refused;
    }
    struct stat st
    {
    };
    RegularFileRead result = RegularFileRead::Read;
    if (::fstat(fd, &st) != 0) {
        why = path + ": " + std::strerror(errno);
        result = RegularFileRead::Refused;
    } else if (!S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
        result = RegularFileRead::Refused;
    } else if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxSize) {
        why = path + " is larger than " + std::to_string(maxSize) + " bytes";
        result = RegularFileRead::Refused;
    }
    // The file may grow after fstat: at most one byte beyond the limit is read, which tells it.
    char buffer[65536];
    while (result == RegularFileRead::Read) {
        const std::size_t room = maxSize + 1 - content.size();
        const ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = path + ": " + std::strerror(errno);
            result = RegularFileRead::Refused;
        } else if (n == 0) {
            break;
        } else {
            content.append(buffer, static_cast<std::size_t>(n));
            if (content.size() > maxSize) {
                why = path + " is larger than " + std::to_string(maxSize) + " bytes";
                result = RegularFileRead::Refused;
            }
        }
    }
    ::close(fd);
    if (result != RegularFileRead::Read) content.clear();
    return result;
}

}  // namespace scframework::platform
