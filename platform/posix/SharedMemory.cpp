// Named shared memory on Linux: POSIX shared-memory objects of mode 0600. The object is sized under an
// flock on its descriptor, so an opener never maps an object whose creator has not yet given it its size.
#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FailedOpen.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/StatusCodes.h"
#include "platform/posix/ShmName.h"

namespace scframework::platform {

namespace {

class PosixSharedMemory final : public SharedMemory
{
public:
    PosixSharedMemory(int fd, unsigned char* view, std::size_t size) : m_fd(fd), m_view(view), m_size(size) {}
    ~PosixSharedMemory() override
    {
        munmap(m_view, m_size);
        close(m_fd);
    }

    unsigned char* data() const override { return m_view; }
    std::size_t size() const override { return m_size; }
    bool isValid() const override { return m_fd >= 0 && fcntl(m_fd, F_GETFD) != -1; }
    HANDLE nativeHandle() const override { return m_view; }

    void zero(std::size_t offset, std::size_t length) override
    {
        if (offset >= m_size) return;
        if (length > m_size - offset) length = m_size - offset;
        const std::size_t page = pageSize();
        std::size_t first = (offset + page - 1) / page * page;
        const std::size_t end = offset + length;
        std::size_t last = end / page * page;
        if (first >= last) {
            std::memset(m_view + offset, 0, length);
            return;
        }
        std::memset(m_view + offset, 0, first - offset);
        // Whole pages go back to the object's store (tmpfs) and read as zeros afterwards, for every
        // process that maps them; where that is refused they are written.
        if (madvise(m_view + first, last - first, MADV_REMOVE) != 0) std::memset(m_view + first, 0, last - first);
        std::memset(m_view + last, 0, end - last);
    }

private:
    static std::size_t pageSize()
    {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::size_t>(size) : 4096;
    }

    int m_fd;
    unsigned char* m_view;
    std::size_t m_size;
};

}  // namespace

std::unique_ptr<SharedMemory> SharedMemory::open(const std::string& name, std::size_t size, bool create,
                                                 OpenResult* result, DWORD* lastError)
{
    auto failWith = [&](OpenResult why, DWORD error) {
        return failedOpen<SharedMemory>(result, why, lastError, error);
    };
    if (size == 0) return failWith(OpenResult::NoObject, ERROR_INVALID_NAME);
    posix::OwnerOnlyObject object;
    const DWORD opened = posix::openOwnerOnlyObject("tessel-shm", name, create, object);
    if (opened != ERROR_SUCCESS)
        return failWith(opened == ERROR_FILE_NOT_FOUND && !create ? OpenResult::NotFound : OpenResult::NoObject,
                        opened);
    const int fd = object.fd;
    const bool made = object.made;
    struct stat& st = object.status;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return failWith(OpenResult::NoObject, ERROR_INTERNAL_ERROR);
        }
    }
    bool ok = fstat(fd, &st) == 0;
    // A creator sizes its object at once; one of size 0 was made by a creator that has not done so yet
    // (or died first), and a creating opener sizes it instead. One that is too small (cut short by
    // someone) is grown back to its size: the bytes it kept are only a cache, which its users check and
    // clear when they do not decode.
    if (ok && static_cast<unsigned long long>(st.st_size) < size && create) {
        ok = ftruncate(fd, static_cast<off_t>(size)) == 0 && fstat(fd, &st) == 0;
    }
    flock(fd, LOCK_UN);
    if (!ok) {
        close(fd);
        return failWith(OpenResult::NoObject, ERROR_INTERNAL_ERROR);
    }
    // The size is checked before mapping: touching a mapping beyond the object's end would fault.
    if (static_cast<unsigned long long>(st.st_size) < size) {
        close(fd);
        if (!made && st.st_size == 0 && !create) return failWith(OpenResult::NotFound, ERROR_FILE_NOT_FOUND);
        return failWith(OpenResult::NoView, ERROR_INVALID_PARAMETER);
    }
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        const int error = errno;
        close(fd);
        return failWith(OpenResult::NoView, posix::errnoToWin32(error));
    }
    if (result) *result = made ? OpenResult::Created : OpenResult::Attached;
    if (lastError) *lastError = made ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    return std::make_unique<PosixSharedMemory>(fd, static_cast<unsigned char*>(view), size);
}

void SharedMemory::removeName(const std::string& name)
{
    std::string shmName;
    if (posix::objectNameFor("tessel-shm", name, shmName)) shm_unlink(shmName.c_str());
}

}  // namespace scframework::platform
