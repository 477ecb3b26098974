// Named mutexes: names and namespaces, contention between two processes, an owner killed while holding it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/Random.h"
#include "platform/StatusCodes.h"

using namespace scframework::platform;
using WaitResult = NamedMutex::WaitResult;

namespace {

// A name of its own for each test run, so that runs in parallel do not meet.
std::string uniqueName(const char* stem)
{
    // The six random bytes become 12 hex digits, which with the terminating NUL take 13 of the 16
    // bytes in tail. The pid alone would not do, since one process may call this several times
    // with the same stem.
    unsigned char r[6] = {};
    EXPECT_TRUE(secureRandomBytes(r, sizeof(r)));
    char tail[16];
    snprintf(tail, sizeof(tail), "%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
    return std::string(stem) + "_" + std::to_string(getpid()) + "_" + tail;
}

// Session 3 and base "Reader_1" give "/tessel-mutex.S3.Reader_1". The base goes in as it stands,
// so this fits names that need no escaping; a name with blanks has to be escaped by the caller
// first.
std::string objectName(DWORD session, const std::string& base)
{
    return "/tessel-mutex.S" + std::to_string(session) + "." + base;
}

void removeObject(const std::string& shmName)
{
    // The result is ignored, so a name that is already gone does no harm. Unlinking removes the
    // name alone: mappings that are still open stay usable.
    shm_unlink(shmName.c_str());
}

// Starts a child process that opens and takes the mutex; the child reports through a pipe byte and then stays until
// killed.
pid_t spawnHolder(const std::string& name, int& readyFd)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto mutex = NamedMutex::open(name, true);
        char status = 'F';
        // The byte is sent on failure too ('F'), and the child then stays alive just the same, so
        // the caller has to kill it whatever it reads.
        if (mutex && mutex->wait(1000) == WaitResult::Acquired) status = 'L';
        if (write(fds[1], &status, 1) != 1) _exit(3);
        // pause() returns after a handled signal, hence the loop. The child must not return from
        // here, or it would carry on running the parent's tests.
        for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that dies before reporting gives the
    // reader end-of-file instead of a read that blocks forever.
    close(fds[1]);
    readyFd = fds[0];
    return pid;
}

// Runs a table of names through the parser. Accepted rows also have their namespace, base and
// session compared; for refused rows the outputs are not looked at. The row with 4294967295 is the
// largest 32-bit number: it fits a DWORD and must still be refused.
TEST(KernelObjectName, Namespaces)
{
    struct Case
    {
        const char* name;
        bool ok;
        bool global;
        DWORD session;  // kInvalidSessionId here means "the caller's session"
        const char* base;
    } cases[] = {
        {"Global\\Tessel_GlobalSSOData_Mutex", true, true, kInvalidSessionId, "Tessel_GlobalSSOData_Mutex"},
        {"Session\\3\\Reader_1", true, false, 3, "Reader_1"},
        {"Session\\0\\x", true, false, 0, "x"},
        {"Local\\Tessel_GlobalData_Mutex", true, false, kInvalidSessionId, "Tessel_GlobalData_Mutex"},
        {"Plain", true, false, kInvalidSessionId, "Plain"},
        {"Session\\\\x", false, false, 0, ""},
        {"Session\\3x\\y", false, false, 0, ""},
        {"Session\\4294967295\\y", false, false, 0, ""},
        {"Session\\3", false, false, 0, ""},
        {"Local\\", false, false, 0, ""},
        {"Global\\a\\b", false, false, 0, ""},
        {"", false, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD session = 0;
        bool global = false;
        std::string base;
        ASSERT_EQ(c.ok, parseKernelObjectName(c.name, session, global, base));
        if (!c.ok) continue;
        EXPECT_EQ(c.global, global);
        EXPECT_EQ(c.base, base);
        // A global name belongs to no session, so the session output is not checked for it.
        if (!c.global) {
            EXPECT_EQ(c.session == kInvalidSessionId ? processSessionId() : c.session, session);
        }
    }
    DWORD session = 0;
    bool global = false;
    std::string base;
    // The form is valid and the length alone is at fault: 300 characters are more than the 255
    // bytes Linux allows in a file name.
    EXPECT_FALSE(parseKernelObjectName("Local\\" + std::string(300, 'n'), session, global, base));
}

TEST(NamedMutex, OpenCreateAndRecursion)
{
    // The blanks in the stem are deliberate: the end of this test checks how they are escaped.
    const std::string name = "Local\\" + uniqueName("Tessel Test Mutex");
    DWORD error = 0;
    EXPECT_EQ(nullptr, NamedMutex::open(name, false, nullptr, &error));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, error);

    bool created = false;
    auto first = NamedMutex::open(name, true, &created, &error);
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(created);
    EXPECT_EQ(ERROR_SUCCESS, error);
    // Asking to create a mutex that exists still yields a usable handle; ERROR_ALREADY_EXISTS is
    // information here, not a failure.
    auto second = NamedMutex::open(name, true, &created, &error);
    ASSERT_NE(nullptr, second);
    EXPECT_FALSE(created);
    EXPECT_EQ(ERROR_ALREADY_EXISTS, error);
    auto existing = NamedMutex::open(name, false);
    ASSERT_NE(nullptr, existing);

    // Recursive for the owning thread, as a Windows mutex is; another thread has to wait.
    EXPECT_FALSE(first->release());
    // The hold is counted per mutex, not per handle: first takes it to 1 and second to 2. The two
    // releases below bring it back to 0, so a third one must fail.
    EXPECT_EQ(WaitResult::Acquired, first->wait(0));
    EXPECT_EQ(WaitResult::Acquired, second->wait(0));
    WaitResult other = WaitResult::Failed;
    std::thread([&] { other = existing->wait(50); }).join();
    EXPECT_EQ(WaitResult::Timeout, other);
    EXPECT_TRUE(second->release());
    EXPECT_TRUE(first->release());
    EXPECT_FALSE(first->release());
    // The release has to happen on this thread, because the thread that acquired the mutex is its
    // owner.
    std::thread([&] {
        other = existing->wait(1000);
        existing->release();
    }).join();
    EXPECT_EQ(WaitResult::Acquired, other);

    // Only the owner may use the object; blanks and other characters are escaped in its name.
    const std::string base = name.substr(6);
    std::string escaped;
    for (char ch : base) escaped += (ch == ' ') ? std::string("%20") : std::string(1, ch);
    const std::string shmName = "/tessel-mutex.S" + std::to_string(processSessionId()) + "." + escaped;
    struct stat st
    {
    };
    ASSERT_EQ(0, stat(("/dev/shm" + shmName).c_str(), &st));
    // The mask drops the file type bits, leaving the permissions to compare.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    shm_unlink(shmName.c_str());
}

TEST(NamedMutex, NamespacesAreApart)
{
    const std::string base = uniqueName("Tessel_Ns");
    auto global = NamedMutex::open("Global\\" + base, true);
    auto local = NamedMutex::open("Local\\" + base, true);
    auto other = NamedMutex::open("Session\\" + std::to_string(processSessionId() + 1) + "\\" + base, true);
    ASSERT_TRUE(global && local && other);
    ASSERT_EQ(WaitResult::Acquired, global->wait(0));
    WaitResult r1 = WaitResult::Failed, r2 = WaitResult::Failed;
    // These waits need a thread of their own. On the main thread, which holds the global mutex,
    // they would succeed by recursion even if all three names led to one object.
    std::thread([&] {
        r1 = local->wait(0);
        r2 = other->wait(0);
        local->release();
        other->release();
    }).join();
    EXPECT_EQ(WaitResult::Acquired, r1);
    EXPECT_EQ(WaitResult::Acquired, r2);
    // "Local\" is the caller's own session.
    auto same = NamedMutex::open("Session\\" + std::to_string(processSessionId()) + "\\" + base, false);
    // Opened without the create flag, so success shows that the name leads to an object that
    // already exists.
    ASSERT_NE(nullptr, same);
    EXPECT_NE(nullptr, local->nativeHandle());
    EXPECT_TRUE(global->release());
    removeObject("/tessel-mutex.G." + base);
    removeObject(objectName(processSessionId(), base));
    removeObject(objectName(processSessionId() + 1, base));
}

TEST(NamedMutex, RefusesObjectsOthersCanReach)
{
    const std::string base = uniqueName("Tessel_Open");
    const std::string shmName = objectName(processSessionId(), base);
    const int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The mode given to shm_open is reduced by the umask (0666 becomes 0644 under 022), so the
    // wide mode is set explicitly.
    fchmod(fd, 0666);
    DWORD error = 0;
    EXPECT_EQ(nullptr, NamedMutex::open("Local\\" + base, true, nullptr, &error));
    EXPECT_EQ(ERROR_ACCESS_DENIED, error);
    // A half-made object of the right mode (its creator died before initialising) is made whole.
    fchmod(fd, 0600);
    close(fd);
    // The object was never given a size, so it is still empty when this open finds it.
    auto mutex = NamedMutex::open("Local\\" + base, true);
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(WaitResult::Acquired, mutex->wait(0));
    EXPECT_TRUE(mutex->release());
    shm_unlink(shmName.c_str());
}

TEST(NamedMutex, TwoProcessesAndAKilledOwner)
{
    const std::string name = "Local\\" + uniqueName("Tessel_Kill");
    auto mine = NamedMutex::open(name, true);
    ASSERT_NE(nullptr, mine);

    int readyFd = -1;
    const pid_t child = spawnHolder(name, readyFd);
    ASSERT_GT(child, 0);
    char status = 0;
    ASSERT_EQ(1, read(readyFd, &status, 1));
    close(readyFd);
    ASSERT_EQ('L', status);

    // The other process holds it: a bounded wait here times out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitResult::Timeout, mine->wait(200));
    // Ten milliseconds of slack below the 200 asked for; there is no upper bound, as a loaded
    // machine may wake late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

    // The holder dies without releasing: the next wait acquires it as abandoned, and it works normally after.
    ASSERT_EQ(0, kill(child, SIGKILL));
    int wstatus = 0;
    // Reaping the child first makes sure it has really ended before the wait below.
    ASSERT_EQ(child, waitpid(child, &wstatus, 0));
    // Abandoned also grants ownership, which is why the release that follows succeeds. The next
    // wait must give plain Acquired: the abandoned state is reported once.
    EXPECT_EQ(WaitResult::Abandoned, mine->wait(2000));
    EXPECT_TRUE(mine->release());
    EXPECT_EQ(WaitResult::Acquired, mine->wait(0));
    EXPECT_TRUE(mine->release());

    // A third process sees a healthy mutex.
    const pid_t again = spawnHolder(name, readyFd);
    ASSERT_GT(again, 0);
    ASSERT_EQ(1, read(readyFd, &status, 1));
    close(readyFd);
    EXPECT_EQ('L', status);
    kill(again, SIGKILL);
    waitpid(again, &wstatus, 0);
    // substr(6) cuts off the six characters of "Local\", leaving the base name.
    removeObject(objectName(processSessionId(), name.substr(6)));
}

TEST(NamedMutex, ClosingAnotherHandleKeepsOwnership)
{
    const std::string name = "Local\\" + uniqueName("Tessel_Other");
    auto holder = NamedMutex::open(name, true);
    auto waiter = NamedMutex::open(name, true);
    ASSERT_EQ(WaitResult::Acquired, holder->wait(0));
    // Closing a handle that took no hold must leave the hold made through holder in place,
    // although the same thread owns it.
    NamedMutex::open(name, true).reset();  // a third handle opened and closed by the owning thread
    WaitResult r = WaitResult::Failed;
    std::thread([&] { r = waiter->wait(0); }).join();
    EXPECT_EQ(WaitResult::Timeout, r);
    EXPECT_TRUE(holder->release());
    removeObject(objectName(processSessionId(), name.substr(6)));
}

TEST(NamedMutex, ClosingWhileOwningReleases)
{
    const std::string name = "Local\\" + uniqueName("Tessel_Close");
    auto keep = NamedMutex::open(name, true);
    {
        auto owner = NamedMutex::open(name, true);
        ASSERT_EQ(WaitResult::Acquired, owner->wait(0));
        // A second level, so that closing the handle has to give up the whole hold and not just
        // one count.
        ASSERT_EQ(WaitResult::Acquired, owner->wait(0));
    }
    WaitResult r = WaitResult::Failed;
    // Waiting on the owning thread would prove nothing, since recursion would let it in even if
    // the mutex were still held. The result must be Acquired, not Abandoned.
    std::thread([&] {
        r = keep->wait(500);
        keep->release();
    }).join();
    EXPECT_EQ(WaitResult::Acquired, r);
    removeObject(objectName(processSessionId(), name.substr(6)));
}

}  // namespace
