// Several real processes on one session's cache: shared card data, secure-messaging keys and credential
// names; concurrent changes that must all survive; a lock holder killed or stalled; and a process of
// another user, which must not reach the segments.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSession.h"
#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"
#include "scframework/cache/SharedMemoryCache.h"

using namespace scframework::cache;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

namespace {

struct Peer
{
    pid_t pid = -1;
    FILE* out = nullptr;
};

// Starts the peer program with the arguments; its output is read through a pipe.
Peer startPeer(const std::vector<std::string>& args)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv;
        std::string program = TESSEL_CACHE_PEER;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    return Peer{pid, fdopen(pipeFds[0], "r")};
}

std::string readLine(Peer& peer)
{
    char line[4096] = {};
    if (!peer.out || !std::fgets(line, sizeof(line), peer.out)) return {};
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

int finish(Peer& peer)
{
    int status = 0;
    waitpid(peer.pid, &status, 0);
    if (peer.out) std::fclose(peer.out);
    peer.out = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

class MultiProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_reader = "Shared Reader " + std::to_string(m_session);
        m_cache = std::make_unique<SharedMemoryCache>(std::list<std::string>{m_reader}, m_session);
        ASSERT_TRUE(m_cache->isValid());
    }
    void TearDown() override
    {
        if (m_cache) m_cache->resetReader(m_reader);
        m_cache.reset();
        cachetest::removeSessionObjects(m_session);
    }
    std::string run(const std::vector<std::string>& command, int* exitCode = nullptr)
    {
        std::vector<std::string> args{std::to_string(m_session), m_reader};
        args.insert(args.end(), command.begin(), command.end());
        Peer peer = startPeer(args);
        std::string line = readLine(peer);
        const int code = finish(peer);
        if (exitCode) *exitCode = code;
        return line;
    }

    uint32_t m_session = cachetest::testSession();
    std::string m_reader;
    std::unique_ptr<SharedMemoryCache> m_cache;
};

TEST_F(MultiProcess, ProcessesShareCardDataKeysAndCredentialNames)
{
    int code = -1;
    run({"put", "!EF!3F00:2F00", "file body from a peer"}, &code);
    ASSERT_EQ(0, code);
    Bytes out;
    ASSERT_EQ(kCacheOk, m_cache->getData(m_reader, "!EF!3F00:2F00", out));
    EXPECT_EQ("file body from a peer", std::string(out.begin(), out.end()));

    ASSERT_EQ(kCacheOk, m_cache->addData(m_reader, "CPLC", Bytes{'c', 'p', 'l', 'c'}));
    EXPECT_EQ("cplc", run({"get", "CPLC"}));

    run({"setsm"}, &code);
    ASSERT_EQ(0, code);
    int encType = 0;
    int macType = 0;
    Bytes enc;
    Bytes mac;
    ASSERT_EQ(kCacheOk, m_cache->getSMKeys(m_reader, encType, enc, macType, mac));
    EXPECT_EQ(Bytes(16, 0x11), enc);
    EXPECT_EQ(Bytes(16, 0x22), mac);
    EXPECT_EQ(
        "1 11111111111111111111111111111111 2 22222222222222222222222222222222 1 "
        "33333333333333333333333333333333",
        run({"getsm"}));

    ASSERT_EQ(kCacheOk, m_cache->addCredential(m_reader, "CAN", Bytes{'1', '2', '3', '4', '5', '6'}, false));
    EXPECT_EQ("1", run({"credset", "CAN"}));
    EXPECT_EQ("123456", run({"getcred", "CAN"}));
    run({"addcred", "PIN", "4711"}, &code);
    ASSERT_EQ(0, code);
    EXPECT_TRUE(m_cache->isCredentialSet(m_reader, "PIN"));
    m_cache->removeCredential(m_reader, "CAN");
    m_cache->removeCredential(m_reader, "PIN");
}

// Each change is read, made and written under one hold of the reader's lock, so changes that several
// processes make at the same time all survive.
TEST_F(MultiProcess, ConcurrentChangesAreNotLost)
{
    constexpr int kPeers = 4;
    constexpr int kEach = 25;
    std::vector<Peer> peers;
    for (int i = 0; i < kPeers; ++i)
        peers.push_back(startPeer(
            {std::to_string(m_session), m_reader, "putmany", "p" + std::to_string(i) + "_", std::to_string(kEach)}));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(kCacheOk, m_cache->addData(m_reader, "t_" + std::to_string(i), {1}));
    for (Peer& peer : peers) EXPECT_EQ(0, finish(peer));
    std::vector<std::string> names;
    ASSERT_EQ(kCacheOk, m_cache->getDataNames(m_reader, names));
    EXPECT_EQ(static_cast<std::size_t>((kPeers + 1) * kEach), names.size());
}

TEST_F(MultiProcess, KilledLockHolderLeavesTheOthersWorking)
{
    std::vector<std::string> args{std::to_string(m_session), m_reader, "hold", "60"};
    Peer holder = startPeer(args);
    ASSERT_EQ("held", readLine(holder));
    ASSERT_EQ(0, kill(holder.pid, SIGKILL));
    finish(holder);
    const auto begin = Clock::now();
    EXPECT_EQ(kCacheOk, m_cache->addData(m_reader, "after", Bytes{1, 2}));
    Bytes out;
    EXPECT_EQ(kCacheOk, m_cache->getData(m_reader, "after", out));
    EXPECT_EQ((Bytes{1, 2}), out);
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(static_cast<int>(SharedMemoryCache::kLockTimeoutMs)));
    EXPECT_EQ("\x01\x02", run({"get", "after"}));
}

// A holder that never lets go: the wait ends at its bound and the operation fails without touching the
// segment; once the holder is gone the cache works again.
TEST_F(MultiProcess, StalledLockHolderBoundsTheWait)
{
    ASSERT_EQ(kCacheOk, m_cache->addData(m_reader, "before", Bytes{1}));
    m_cache->setLockTimeoutForTests(300);
    std::vector<std::string> args{std::to_string(m_session), m_reader, "hold", "60"};
    Peer holder = startPeer(args);
    ASSERT_EQ("held", readLine(holder));
    kill(holder.pid, SIGSTOP);
    const auto begin = Clock::now();
    EXPECT_EQ(kCacheFailure, m_cache->addData(m_reader, "during", Bytes{2}));
    const auto waited = Clock::now() - begin;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(5));
    kill(holder.pid, SIGKILL);
    kill(holder.pid, SIGCONT);
    finish(holder);
    Bytes out;
    EXPECT_EQ(kCacheNotFound, m_cache->getData(m_reader, "during", out));
    EXPECT_EQ(kCacheOk, m_cache->getData(m_reader, "before", out));
}

// Within one caller's span (a minidriver call) only the first operation waits for a stalled holder; the others
// go without the cache at once. That wait marks the holder stalled beside the lock: the next spans, of this
// process and of a new one, go without the cache at once while the same holder holds on. Once it is gone the
// cache is used again.
TEST_F(MultiProcess, AStalledHolderCostsOneWaitInAll)
{
    m_cache->setLockTimeoutForTests(300);
    std::vector<std::string> args{std::to_string(m_session), m_reader, "hold", "60"};
    Peer holder = startPeer(args);
    ASSERT_EQ("held", readLine(holder));
    kill(holder.pid, SIGSTOP);
    {
        CacheCallScope call;
        const auto begin = Clock::now();
        EXPECT_EQ(kCacheFailure, m_cache->addData(m_reader, "a", Bytes{1}));
        EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(250));
        const auto rest = Clock::now();
        Bytes out;
        for (int i = 0; i < 20; ++i) {
            EXPECT_NE(kCacheOk, m_cache->getData(m_reader, "a", out));
            EXPECT_EQ(kCacheFailure, m_cache->addData(m_reader, "b", Bytes{2}));
        }
        EXPECT_LT(Clock::now() - rest, std::chrono::milliseconds(200)) << "no further waits in the same call";
    }
    {
        CacheCallScope next;
        const auto begin = Clock::now();
        EXPECT_EQ(kCacheFailure, m_cache->addData(m_reader, "c", Bytes{3}));
        EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(200)) << "the stalled holder is not waited for again";
    }
    {
        // A new process, whose own bound is the full 10 s: it does not wait either.
        const auto begin = Clock::now();
        int code = 0;
        const std::string line = run({"put", "d", "from a peer"}, &code);
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5)) << "a new process waited for the stalled holder";
        EXPECT_NE(0, code) << line;
    }
    kill(holder.pid, SIGKILL);
    kill(holder.pid, SIGCONT);
    finish(holder);
    CacheCallScope after;
    EXPECT_EQ(kCacheOk, m_cache->addData(m_reader, "e", Bytes{4}));
    int code = -1;
    run({"put", "d", "from a peer"}, &code);
    EXPECT_EQ(0, code) << "a new process uses the cache again once the holder is gone";
    Bytes out;
    EXPECT_EQ(kCacheOk, m_cache->getData(m_reader, "d", out));
    EXPECT_EQ("from a peer", std::string(out.begin(), out.end()));
}

// The mark names one hold, not the lock: after the stalled holder, a new holder that stalls is waited for again
// (one time-out) before it is marked in turn.
TEST_F(MultiProcess, AStalledMarkIsForOneHoldOnly)
{
    m_cache->setLockTimeoutForTests(300);
    std::vector<std::string> args{std::to_string(m_session), m_reader, "hold", "60"};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Peer holder = startPeer(args);
        ASSERT_EQ("held", readLine(holder));
        kill(holder.pid, SIGSTOP);
        {
            CacheCallScope call;
            const auto begin = Clock::now();
            EXPECT_EQ(kCacheFailure, m_cache->addData(m_reader, "a", Bytes{1}));
            EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(250)) << "a new holder is waited for";
        }
        {
            CacheCallScope next;
            const auto begin = Clock::now();
            EXPECT_EQ(kCacheFailure, m_cache->addData(m_reader, "a", Bytes{1}));
            EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(200));
        }
        // Killed while holding: the next holder takes over the abandoned lock.
        kill(holder.pid, SIGKILL);
        kill(holder.pid, SIGCONT);
        finish(holder);
    }
}

// The mark is taken at its word for a while only: after it, one call waits again, and its time-out marks the
// holder anew.
TEST_F(MultiProcess, AStalledHolderIsWaitedForAgainAfterItsTime)
{
    m_cache->setLockTimeoutForTests(300);
    m_cache->setStalledHolderSkipForTests(1500);
    std::vector<std::string> args{std::to_string(m_session), m_reader, "hold", "60"};
    Peer holder = startPeer(args);
    ASSERT_EQ("held", readLine(holder));
    kill(holder.pid, SIGSTOP);
    auto callTakes = [&] {
        CacheCallScope call;
        const auto begin = Clock::now();
        EXPECT_EQ(kCacheFailure, m_cache->addData(m_reader, "a", Bytes{1}));
        return Clock::now() - begin;
    };
    EXPECT_GE(callTakes(), std::chrono::milliseconds(250));
    const auto marked = Clock::now();
    EXPECT_LT(callTakes(), std::chrono::milliseconds(200));
    // Waiting for the mark's time to pass, not for an event: nothing else changes meanwhile.
    std::this_thread::sleep_until(marked + std::chrono::milliseconds(1600));
    EXPECT_GE(callTakes(), std::chrono::milliseconds(250)) << "after its time the holder is waited for again";
    EXPECT_LT(callTakes(), std::chrono::milliseconds(200)) << "and marked anew";
    kill(holder.pid, SIGKILL);
    kill(holder.pid, SIGCONT);
    finish(holder);
}

// Run as root: a child that becomes nobody can open neither the segments nor the mutexes.
TEST_F(MultiProcess, AnotherUserCannotOpenTheSegments)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    ASSERT_EQ(kCacheOk, m_cache->addData(m_reader, "secret-ish", Bytes{9}));
    const std::string session = "Session\\" + std::to_string(m_session) + "\\";
    const std::vector<std::string> segments = {session + "Tessel_GlobalData",
                                               session + "Tessel_ReaderData_" + m_reader};
    std::string readerSegment = segments[1];
    for (char& c : readerSegment)
        if (c == ' ') c = '_';
    const std::vector<std::string> mutexes = {session + "Tessel_GlobalData_Mutex"};
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
        int reached = 0;
        for (const std::string& name : {segments[0], readerSegment}) {
            scframework::platform::SharedMemory::OpenResult result{};
            if (scframework::platform::SharedMemory::open(name, 16, false, &result)) ++reached;
            if (scframework::platform::SharedMemory::open(name, 16, true, &result)) ++reached;
        }
        for (const std::string& name : mutexes)
            if (scframework::platform::NamedMutex::open(name, true)) ++reached;
        _exit(reached);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "objects of the session reached by another user";
    Bytes out;
    EXPECT_EQ(kCacheOk, m_cache->getData(m_reader, "secret-ish", out));
}
