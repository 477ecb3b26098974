// The inter-process mutex: kernel names, open-only and keep-handle forms, two processes sharing one
// mutex, the opener releasing it, and an owner killed while holding it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/Process.h"
#include "platform/Random.h"
#include "platform/SharedMemory.h"
#include "scframework/core/IpcMutex.h"

using scframework::core::IPCMutex;
using scframework::core::IPCMutexLock;

namespace {

std::string uniqueName(const char* stem)
{
    unsigned char r[6] = {};
    EXPECT_TRUE(scframework::platform::secureRandomBytes(r, sizeof(r)));
    char tail[16];
    std::snprintf(tail, sizeof(tail), "%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
    return std::string(stem) + " " + std::to_string(getpid()) + " " + tail;
}

// Removes the shared-memory object behind a session-form or global-form name made by this test.
void removeObject(const std::string& kernelName)
{
    std::string base = kernelName.substr(kernelName.find_last_of('\\') + 1);
    const std::string ns = kernelName.rfind("Global\\", 0) == 0
                               ? std::string("G")
                               : "S" + std::to_string(scframework::platform::processSessionId());
    shm_unlink(("/tessel-mutex." + ns + "." + base).c_str());
}

TEST(IPCMutex, KernelNames)
{
    EXPECT_EQ("Session\\3\\Reader_1", IPCMutex::sessionName("Reader 1", 3));
    EXPECT_EQ("Local\\Reader_1", IPCMutex::sessionName("Reader 1", 0xFFFFFFFF));
    EXPECT_EQ("Session\\0\\Tessel_GlobalData_Mutex", IPCMutex::sessionName("Tessel_GlobalData_Mutex", 0));
    EXPECT_EQ("Global\\Tessel_GlobalSSOData_Mutex", IPCMutex::globalName("Tessel GlobalSSOData Mutex"));
}

TEST(IPCMutex, OpenOnlyWithoutMutexFailsTheGuard)
{
    IPCMutex missing(true, uniqueName("Tessel Missing"), true, nullptr);
    EXPECT_FALSE(missing.isValid());
    EXPECT_EQ(nullptr, missing.getHandle());
    // No mutex means no lock: the guarded operation must not run unguarded.
    EXPECT_FALSE(missing.lock(10));
    EXPECT_EQ(static_cast<DWORD>(WAIT_FAILED), missing.lastWaitResult());
    EXPECT_FALSE(missing.unlock());
    IPCMutexLock guard(missing, 10);
    EXPECT_FALSE(guard.owns());

    // A name the system cannot carry gives no mutex either.
    IPCMutex bad(std::string(400, 'n'), 0xFFFFFFFF);
    EXPECT_FALSE(bad.isValid());
    EXPECT_FALSE(bad.lock(10));
}

TEST(IPCMutex, KeepHandleOnlyInTheCreator)
{
    const std::string name = uniqueName("Tessel SSO");
    IPCMutex creator(false, name, true, nullptr);
    ASSERT_TRUE(creator.isValid());
    EXPECT_TRUE(creator.keepsHandle());
    IPCMutex second(false, name, true, nullptr);
    ASSERT_TRUE(second.isValid());
    EXPECT_FALSE(second.keepsHandle());  // it found the mutex existing
    IPCMutex opener(true, name, true, nullptr);
    ASSERT_TRUE(opener.isValid());

    ASSERT_TRUE(creator.lock(0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), creator.lastWaitResult());
    EXPECT_TRUE(creator.unlock());
    removeObject(creator.getName());
}

// A child process that opens the session-form mutex, takes it, reports, and then either releases it
// itself or waits to be killed.
pid_t runChild(const std::string& name, unsigned session, bool release, int& readFd)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        IPCMutex mutex(name, session);
        char status = mutex.lock(2000) ? 'L' : 'F';
        if (status == 'L' && release) status = mutex.unlock() ? 'R' : 'U';
        if (write(fds[1], &status, 1) != 1) _exit(3);
        if (release) _exit(0);
        for (;;) pause();
    }
    close(fds[1]);
    readFd = fds[0];
    return pid;
}

char readStatus(int fd)
{
    char c = 0;
    if (read(fd, &c, 1) != 1) c = '?';
    close(fd);
    return c;
}

TEST(IPCMutex, SharedBetweenProcesses)
{
    const std::string name = uniqueName("Tessel Reader");
    const unsigned session = scframework::platform::processSessionId();
    IPCMutex mine(name, session);
    ASSERT_TRUE(mine.isValid());

    // A process that only opened the mutex (it exists already) takes and releases it.
    int fd = -1;
    pid_t child = runChild(name, session, true, fd);
    ASSERT_GT(child, 0);
    EXPECT_EQ('R', readStatus(fd));
    int status = 0;
    waitpid(child, &status, 0);

    // While this process holds it, the other one cannot take it within its wait.
    ASSERT_TRUE(mine.lock(0));
    child = runChild(name, session, true, fd);
    EXPECT_EQ('F', readStatus(fd));
    waitpid(child, &status, 0);
    EXPECT_TRUE(mine.unlock());

    // The other process dies holding it: this one takes it over and is told it was abandoned.
    child = runChild(name, session, false, fd);
    ASSERT_EQ('L', readStatus(fd));
    EXPECT_FALSE(mine.lock(100));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), mine.lastWaitResult());
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    {
        IPCMutexLock guard(mine, 2000);
        EXPECT_TRUE(guard.owns());
        EXPECT_EQ(static_cast<DWORD>(WAIT_ABANDONED), mine.lastWaitResult());
    }
    EXPECT_TRUE(mine.lock(0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), mine.lastWaitResult());
    EXPECT_TRUE(mine.unlock());
    removeObject(mine.getName());
}

// The record beside a mutex whose waits are shared comes from outside the process: whatever it holds, a free
// mutex is taken at once, a held one costs at most the wait, and one abandoned is taken over.
TEST(IPCMutex, AHolderRecordOfAnyContentCostsNoMoreThanTheWait)
{
    using Clock = std::chrono::steady_clock;
    const std::string name = uniqueName("Tessel Reader");
    const unsigned session = scframework::platform::processSessionId();
    IPCMutex mine(name, session);
    ASSERT_TRUE(mine.isValid());
    mine.shareStalledHolders(60000);
    auto record =
        scframework::platform::SharedMemory::open(IPCMutex::sessionName("Tessel_Holder_" + name, session), 64, false);
    ASSERT_NE(nullptr, record) << "no record beside the mutex";
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
    std::uint64_t noted[3] = {};
    std::memcpy(noted, record->data(), sizeof noted);
    struct Case
    {
        const char* what;
        std::uint64_t words[3];
    } cases[] = {
        {"zeros", {0, 0, 0}},
        {"all ones", {~0ull, ~0ull, ~0ull}},
        {"a count about to wrap, no mark", {~0ull, 0, now}},
        {"a mark of a hold from the future", {7, 8, now + 3600000}},
        {"a mark of the next hold, now", {7, 9, now}},
        {"a mark of this hold, now", {7, 8, now}},
        {"a mark in the past", {7, 8, now > 120000 ? now - 120000 : 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memcpy(record->data(), c.words, sizeof c.words);
        auto begin = Clock::now();
        ASSERT_TRUE(mine.lock(300));
        EXPECT_TRUE(mine.unlock());
        EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(200)) << "a free mutex waited for";

        int fd = -1;
        const pid_t child = runChild(name, session, false, fd);
        ASSERT_EQ('L', readStatus(fd));
        std::memcpy(record->data(), c.words, sizeof c.words);
        begin = Clock::now();
        EXPECT_FALSE(mine.lock(300));
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), mine.lastWaitResult());
        EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1000)) << "more than the wait";
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(mine.lock(2000)) << "the abandoned mutex is not taken over";
        EXPECT_TRUE(mine.unlock());
    }
    record.reset();
    scframework::platform::SharedMemory::removeName(IPCMutex::sessionName("Tessel_Holder_" + name, session));
    removeObject(mine.getName());
}

// A wait that times out while one hold lasts marks it; the next wait for that same hold is skipped at once. The
// holder's giving back ends it.
TEST(IPCMutex, AStalledHoldIsSkippedUntilItEnds)
{
    using Clock = std::chrono::steady_clock;
    const std::string name = uniqueName("Tessel Reader");
    const unsigned session = scframework::platform::processSessionId();
    IPCMutex mine(name, session);
    ASSERT_TRUE(mine.isValid());
    mine.shareStalledHolders(60000);
    int fd = -1;
    const pid_t child = runChild(name, session, false, fd);
    ASSERT_EQ('L', readStatus(fd));
    auto begin = Clock::now();
    EXPECT_FALSE(mine.lock(300));
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(250));
    EXPECT_FALSE(mine.lastWaitSkipped());
    begin = Clock::now();
    EXPECT_FALSE(mine.lock(300));
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(200));
    EXPECT_TRUE(mine.lastWaitSkipped());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), mine.lastWaitResult());
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(mine.lock(300));
    EXPECT_FALSE(mine.lastWaitSkipped());
    EXPECT_TRUE(mine.unlock());
    scframework::platform::SharedMemory::removeName(IPCMutex::sessionName("Tessel_Holder_" + name, session));
    removeObject(mine.getName());
}

}  // namespace
