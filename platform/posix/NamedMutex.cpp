// Named mutexes on Linux: a robust, recursive, process-shared pthread mutex in a POSIX shared-memory
// object of mode 0600. The object is initialised under an flock on its descriptor, so a creator that
// dies half-way leaves an object that the next opener initialises again.
#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/FailedOpen.h"
#include "platform/Process.h"
#include "platform/StatusCodes.h"
#include "platform/posix/ShmName.h"

#if defined(__SANITIZE_THREAD__)
// GCC 12's ThreadSanitizer does not intercept pthread_mutex_clocklock, so it would take the unlock that
// follows for an unlock of a mutex nobody locked. The bounded wait tells it about the lock itself.
extern "C" void __tsan_mutex_pre_lock(void* addr, unsigned flags);
extern "C" void __tsan_mutex_post_lock(void* addr, unsigned flags, int recursion);
#endif

namespace scframework::platform {

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr unsigned kTsanTryLock = 1u << 4;
constexpr unsigned kTsanTryLockFailed = 1u << 5;
#endif

// pthread_mutex_clocklock, with the lock announced to ThreadSanitizer where it cannot see it.
int clockLock(pthread_mutex_t* mutex, const timespec& deadline)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(mutex, kTsanTryLock);
#endif
    const int rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#if defined(__SANITIZE_THREAD__)
    const bool locked = rc == 0 || rc == EOWNERDEAD;
    __tsan_mutex_post_lock(mutex, locked ? kTsanTryLock : kTsanTryLock | kTsanTryLockFailed, 0);
#endif
    return rc;
}

constexpr std::uint64_t kMagic = 0x54657373656C4D78ull;  // identifies an initialised object of this layout

struct SharedMutex
{
    std::atomic<std::uint64_t> magic;
    pthread_mutex_t mutex;
};

bool initialise(SharedMutex* shared)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(&shared->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (ok) shared->magic.store(kMagic, std::memory_order_release);
    return ok;
}

// One mapping per shared-memory object and process, shared by every handle of that name: the robust
// list the C library keeps per thread links mutexes by address, so one mutex must have one address.
struct Mapping
{
    int fd = -1;
    SharedMutex* shared = nullptr;
    std::pair<dev_t, ino_t> key{};
    ~Mapping()
    {
        if (shared) munmap(shared, sizeof(SharedMutex));
        if (fd >= 0) close(fd);
    }
};

std::mutex g_mappingsLock;
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Mapping>> g_mappings;

// How often the calling thread owns each mutex, so that a release by a thread that does not own it
// fails (as ReleaseMutex does) without asking the C library to unlock a mutex it does not hold.
thread_local std::map<std::pair<dev_t, ino_t>, long> t_owned;

class PosixNamedMutex final : public NamedMutex
{
public:
    explicit PosixNamedMutex(std::shared_ptr<Mapping> mapping) : m_mapping(std::move(mapping)) {}

    ~PosixNamedMutex() override
    {
        // Closing while owning would leave the mutex locked by a live thread for ever: give back what
        // the calling thread took through this handle (and only that: another handle may hold it too).
        while (m_held.load() > 0 && release()) {
        }
    }

    WaitResult wait(DWORD timeoutMs) override
    {
        pthread_mutex_t* mutex = &m_mapping->shared->mutex;
        int rc;
        if (timeoutMs == INFINITE) {
            rc = pthread_mutex_lock(mutex);
        } else if (timeoutMs == 0) {
            rc = pthread_mutex_trylock(mutex);
            if (rc == EBUSY) rc = ETIMEDOUT;
        } else {
            timespec deadline{};
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
            deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
            if (deadline.tv_nsec >= 1000000000L) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000L;
            }
            do {
                rc = clockLock(mutex, deadline);
            } while (rc == EINTR);
        }
        WaitResult result;
        switch (rc) {
            case 0:
                result = WaitResult::Acquired;
                break;
            case EOWNERDEAD:
                // The owner ended while holding it: take it over, as Windows hands over an abandoned mutex.
                if (pthread_mutex_consistent(mutex) != 0) {
                    pthread_mutex_unlock(mutex);
                    return WaitResult::Failed;
                }
                result = WaitResult::Abandoned;
                break;
            case ETIMEDOUT:
                return WaitResult::Timeout;
            default:
                return WaitResult::Failed;
        }
        ++m_held;
        ++t_owned[m_mapping->key];
        return result;
    }

    bool release() override
    {
        const auto owned = t_owned.find(m_mapping->key);
        if (owned == t_owned.end() || owned->second <= 0) return false;
        if (pthread_mutex_unlock(&m_mapping->shared->mutex) != 0) return false;
        if (--owned->second == 0) t_owned.erase(owned);
        if (m_held.load() > 0) --m_held;
        return true;
    }

    HANDLE nativeHandle() const override { return m_mapping->shared; }

private:
    std::shared_ptr<Mapping> m_mapping;
    std::atomic<long> m_held{0};  // ownerships taken through this handle and not yet given back
};

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::open(const std::string& name, bool create, bool* created, DWORD* lastError)
{
    if (created) *created = false;
    auto failWith = [&](DWORD error) { return failedOpen<NamedMutex>(lastError, error); };
    posix::OwnerOnlyObject object;
    const DWORD opened = posix::openOwnerOnlyObject("tessel-mutex", name, create, object);
    if (opened != ERROR_SUCCESS) return failWith(opened);
    const int fd = object.fd;
    bool madeObject = object.made;
    struct stat& st = object.status;
    const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};

    std::lock_guard<std::mutex> guard(g_mappingsLock);
    if (auto existing = g_mappings[key].lock()) {
        // This process has the object mapped already; the object was initialised when that was done.
        close(fd);
        if (lastError) *lastError = ERROR_ALREADY_EXISTS;
        return std::make_unique<PosixNamedMutex>(std::move(existing));
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return failWith(ERROR_INTERNAL_ERROR);
        }
    }
    auto mapping = std::make_shared<Mapping>();
    mapping->fd = fd;
    mapping->key = key;
    bool ok = fstat(fd, &st) == 0;
    if (ok && static_cast<std::size_t>(st.st_size) < sizeof(SharedMutex)) {
        if (!create || ftruncate(fd, sizeof(SharedMutex)) != 0) ok = false;
    }
    if (ok) {
        void* view = mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED)
            ok = false;
        else
            mapping->shared = static_cast<SharedMutex*>(view);
    }
    if (ok && mapping->shared->magic.load(std::memory_order_acquire) != kMagic) {
        // A fresh object, or one whose creator died before finishing: (re)initialise it.
        if (!create || !initialise(mapping->shared)) ok = false;
        if (ok) madeObject = true;
    }
    flock(fd, LOCK_UN);
    if (!ok) return failWith(create ? ERROR_INTERNAL_ERROR : ERROR_FILE_NOT_FOUND);  // the mapping closes fd
    for (auto it = g_mappings.begin(); it != g_mappings.end();) {
        if (it->second.expired() && it->first != key)
            it = g_mappings.erase(it);
        else
            ++it;
    }
    g_mappings[key] = mapping;
    if (created) *created = madeObject;
    if (lastError) *lastError = madeObject ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    return std::make_unique<PosixNamedMutex>(std::move(mapping));
}

}  // namespace scframework::platform
