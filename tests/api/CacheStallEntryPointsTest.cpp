// A shared-cache lock that another process starts holding after the acquisition, and the calls on that card
// context: the first call that meets it waits one time-out, the context then goes without the cache, so that the
// calls after it do not wait again. The edition's real card object on the simulated Varesk card in the process,
// with the shared cache on; the lock holder is the cache tests' peer program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/VareskCardFactory.h"
#include "minidriver/cache/CacheManager.h"
#include "minidriver/cache/CacheManagerEx.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/StatusCodes.h"
#include "platform/pcsc/Pcsc.h"
#include "scframework/cache/SharedMemoryCache.h"
#include "tests/api/FirstReader.h"
#include "tests/api/HostAllocator.h"
#include "tests/api/RunFolder.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimPcsc.h"

namespace tessel::minidriver::test {
namespace {

namespace pf = scframework::platform;
using Clock = std::chrono::steady_clock;

WCHAR g_cardName[] = {'V', 'a', 'r', 'e', 's', 'k', ' ', 'e', 'I', 'D', ' ', 'D', 'e', 'v', 'i', 'c', 'e', 0};
const std::wstring kCardKey = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Varesk eID Device";
// Short, so that the test takes a fraction of a second per wait; the product waits 10 s.
constexpr uint32_t kLockTimeoutMs = 1000;

std::string tempDir()
{
    static const std::string dir = tessel::test::makeRunFolder("cachestall");
    return dir;
}

[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new tessel::test::RunFolderCleanup(tempDir));

/// The cache tests' peer, holding the reader's cache lock until it is killed; its first line is "held".
struct LockHolder
{
    pid_t pid = -1;
    FILE* out = nullptr;

    LockHolder(uint32_t session, const std::string& reader)
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::string program = TESSEL_CACHE_PEER, sessionText = std::to_string(session), name = reader,
                        command = "hold", seconds = "60";
            char* argv[] = {program.data(), sessionText.data(), name.data(), command.data(), seconds.data(), nullptr};
            execv(program.c_str(), argv);
            _exit(127);
        }
        close(fds[1]);
        out = fdopen(fds[0], "r");
    }
    bool held()
    {
        char line[64] = {};
        return out && std::fgets(line, sizeof line, out) && std::string(line).rfind("held", 0) == 0;
    }
    ~LockHolder()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out) std::fclose(out);
    }
};

TEST(CacheStall, ALockHeldAfterTheAcquisitionCostsTheContextsCallsOneTimeOutInAll)
{
    ::setenv("TESSEL_REGISTRY_FILE", (tempDir() + "/hklm.reg").c_str(), 1);
    const DWORD on = 1;
    for (const wchar_t* name : {L"EnableCache", L"EnableDataCache"})
        ASSERT_EQ(pf::registrySetValue(HKEY_LOCAL_MACHINE, kCardKey, name, REG_DWORD,
                                       reinterpret_cast<const BYTE*>(&on), sizeof on),
                  ERROR_SUCCESS);
    attachForTests(reinterpret_cast<HMODULE>(0x1000));
    ASSERT_TRUE(tessel::test::personaliseVareskCard(tempDir() + "/card", "--ecdh"));
    std::string scenario, error;
    {
        FILE* f = std::fopen((tempDir() + "/card/scenario.json").c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) scenario.append(buffer, n);
        std::fclose(f);
    }
    // Card and PC/SC outlive the test: the reader watchers of the session may still wait in the PC/SC.
    auto* card = new cardsim::SimCard();
    ASSERT_TRUE(cardsim::loadScenarioText(scenario, *card, error)) << error;
    // A reader of this build's own (its segment outlives the run, and the session's record keeps its name): the
    // same for every run of this program, another for another build's.
    std::error_code ignored;
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", ignored).string();
    const std::string reader = "Cache stall " + std::to_string(std::hash<std::string>{}(program) % 100000);
    auto* pcsc = new cardsim::SimPcsc(*card, std::wstring(reader.begin(), reader.end()));
    pf::setPcsc(pcsc);
    setSmartcardFactory(&makeVareskSmartcard);
    g_hModule = reinterpret_cast<HMODULE>(0x1000);

    tessel::test::ReaderConnection connection;
    BYTE atr[36] = {};
    ASSERT_TRUE(tessel::test::connectFirstReader(*pcsc, atr, sizeof atr, connection));
    CARD_DATA cd = hostCardData(atr, connection.atrLength, g_cardName, connection.context, connection.card);
    ASSERT_EQ(CardAcquireContext(&cd, 0), SCARD_S_SUCCESS);

    CacheManager* manager = g_pCacheManagerEx->getCacheManager(reader, false);
    ASSERT_NE(manager, nullptr);
    auto* shared = dynamic_cast<scframework::cache::SharedMemoryCache*>(manager->sharedCache());
    ASSERT_NE(shared, nullptr) << "the shared cache is on";
    shared->setLockTimeoutForTests(kLockTimeoutMs);

    // Three calls that read the shared cache: the certificate files of the three containers, which the context
    // takes from the cache when first asked for.
    char mscp[] = "mscp", kxc00[] = "kxc00", ksc01[] = "ksc01", kxc02[] = "kxc02";
    auto readAll = [&] {
        for (char* file : {kxc00, ksc01, kxc02}) {
            PBYTE data = nullptr;
            DWORD size = 0;
            EXPECT_EQ(cd.pfnCardReadFile(&cd, mscp, file, 0, &data, &size), SCARD_S_SUCCESS) << file;
            EXPECT_GT(size, 0u) << file;
            hostFree(data);
        }
    };

    {
        LockHolder holder(pf::processSessionId(), reader);
        ASSERT_TRUE(holder.held()) << "the peer took the reader's cache lock";
        const auto begin = Clock::now();
        readAll();
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
        EXPECT_GE(waited, kLockTimeoutMs * 9 / 10) << "the first call waits for the lock";
        EXPECT_LT(waited, kLockTimeoutMs * 17 / 10) << "the later calls do not wait again";
    }
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
}

}  // namespace
}  // namespace tessel::minidriver::test
