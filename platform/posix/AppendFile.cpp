// Appending to a regular file on Linux: opened without blocking and without following a final link.
#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace scframework::platform {

namespace {

int fdOf(void* handle)
{
    return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

}  // namespace

std::unique_ptr<AppendFile> AppendFile::open(const std::string& path, std::string& why)
{
    // Without O_NONBLOCK the opening of a FIFO waits for a reader, and with it the process loading the library;
    // O_NOFOLLOW refuses a link at the name, which would let whoever placed it choose the file written to.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        why = path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
        ::close(fd);
        return nullptr;
    }
    // A regular file: writes may block as they always do.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why = path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<AppendFile>(new AppendFile(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd))));
}

AppendFile::~AppendFile()
{
    ::close(fdOf(m_handle));
}

bool AppendFile::write(const char* data, std::size_t size) noexcept
{
    const int fd = fdOf(m_handle);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace scframework::platform
