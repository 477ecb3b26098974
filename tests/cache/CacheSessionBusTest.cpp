// The session cache manager's event thread over a real bus: logind's lock and the end of the session's
// activity, sent by a stand-in for logind on a private dbus-daemon, drop the cached PIN. Exits 77
// (skipped) when dbus-daemon is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSession.h"
#include "minidriver/cache/CacheManager.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "tests/platform/FakeLogind.h"

using tessel::minidriver::CacheManager;
using tessel::minidriver::MinidriverSettings;
using Bytes = std::vector<unsigned char>;

namespace {

Bytes bytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

/// Waits up to 5 s for the credential to be gone.
bool dropped(CacheManager& manager, const std::string& reader, const std::string& name)
{
    // The signal is handled on the manager's event thread, so the test has to poll; 100 tries with
    // 50 ms sleeps make up the limit, and a drop ends the wait early.
    for (int i = 0; i < 100; ++i) {
        if (!manager.isCredentialSet(reader, name)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(CacheManagerOverLogind, LockAndDisconnectDropTheCachedPin)
{
    // The process id in the name keeps test processes running side by side from sharing a store.
    const std::string store =
        (std::filesystem::temp_directory_path() / ("tessel-cache-bus-" + std::to_string(getpid()) + ".reg")).string();
    ::setenv("TESSEL_REGISTRY_FILE", store.c_str(), 1);
    auto settings = std::make_unique<MinidriverSettings>(L"Varesk eID Device");
    // The cases below rely on this policy value, so a different one stops the test here.
    ASSERT_EQ(3u, settings->getPinCachePolicy());
    const uint32_t session = cachetest::testSession();
    const std::string reader = "Bus Reader " + std::to_string(session);

    tessel_test::PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    tessel_test::FakeLogind logind(bus);
    ASSERT_TRUE(logind.ready());
    // The session is registered for this user and process before the manager is created, so it is
    // already there to be found.
    logind.setSession({"1", ::getuid()});
    logind.setSessionForPid("1");

    // Without a reader manager no card events arrive, so the reader's record is made by hand on
    // the next line.
    auto manager = std::make_unique<CacheManager>(nullptr, session, 0u, true, false, settings.get());
    ASSERT_TRUE(manager->addReader(reader));
    struct Case
    {
        const char* what;
        std::function<void()> act;
    };
    // The cases run in order on one session, and nothing sets Active back to true before the
    // closing case.
    const Case cases[] = {
        {"Lock", [&] { logind.sessionSignal("1", "Lock"); }},
        {"Active false",
         [&] {
             logind.changeProperties("1", {{"Active", false}});
         }},
        {"State closing", [&] { logind.changeProperties("1", {}, "closing"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Added anew in each round, because the previous case dropped it.
        ASSERT_TRUE(manager->addCredential(reader, "SSO_GLOBAL_PIN", bytes("1234")));
        ASSERT_TRUE(manager->addCredential(reader, "CAN", bytes("123456")));
        c.act();
        // Waiting for the PIN to go first means the CAN is checked after the event has taken
        // effect.
        EXPECT_TRUE(dropped(*manager, reader, "SSO_GLOBAL_PIN"));
        EXPECT_TRUE(manager->isCredentialSet(reader, "CAN")) << "other credentials stay";
        manager->removeCredential(reader, "CAN");
    }
    // The manager holds a raw pointer to the settings and uses the session's shared objects, so it
    // goes before both.
    manager.reset();
    cachetest::removeSessionObjects(session);
    std::filesystem::remove(store);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Checked before any test runs, since without the daemon the bus assertion would report a
    // failure instead of a skip.
    if (tessel_test::findDbusDaemon().empty()) {
        std::printf("dbus-daemon not found: skipped\n");
        return 77;
    }
    return RUN_ALL_TESTS();
}
