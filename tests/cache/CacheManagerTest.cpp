// The session cache manager over the shared card cache: its answers, the record fields it reaches
// directly, the reader events it follows, and the registry's start modes and lifetime.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSession.h"
#include "minidriver/cache/CacheManager.h"
#include "minidriver/cache/CacheManagerEx.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "platform/SessionEvents.h"
#include "platform/pcsc/ScriptedPcsc.h"
#include "scframework/cache/GlobalCache.h"
#include "scframework/core/ProtectedBuffer.h"

using scframework::iso7816::ScEvent;
using tessel::minidriver::CacheManager;
using tessel::minidriver::CacheManagerEx;
using tessel::minidriver::MinidriverSettings;
using Bytes = std::vector<unsigned char>;

namespace {

// Checks the cache manager by calling it directly and by feeding it events from three sources:
// card events passed in by hand, a scripted PC/SC layer that drives the registry's watcher thread,
// and a session-event callback captured by the test. The fixture supplies a session number, a
// reader name made from it and default settings, and removes the session's shared objects
// afterwards. Managers and registries receive the settings as a plain pointer, so each test
// destroys them before the fixture goes. The Windows part sends real window messages to the event
// source instead.
Bytes bytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Settings from an empty registry store of the test's own: every value takes its built-in default
// (the cache enabled).
std::unique_ptr<MinidriverSettings> defaultSettings()
{
#ifndef _WIN32
    // Built once in the process and reused by later calls; the process id in the name keeps test
    // processes running at the same time on separate stores.
    static const std::string store =
        (std::filesystem::temp_directory_path() / ("tessel-cache-reg-" + std::to_string(getpid()) + ".reg")).string();
    ::setenv("TESSEL_REGISTRY_FILE", store.c_str(), 1);
#endif
    return std::make_unique<MinidriverSettings>(L"Varesk eID Device");
}

}  // namespace

// Owns the settings for as long as a test runs. The managers are locals of the test bodies, so
// they are destroyed before the settings they point to.
class CacheManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_settings = defaultSettings();
        // A fatal failure here makes the framework skip the test body, so a disabled cache shows
        // up as this one failure and not as many misleading ones.
        ASSERT_TRUE(m_settings->getEnableCache());
        m_reader = "Manager Reader " + std::to_string(m_session);
    }
    // Runs when the test body has ended and its local managers are gone, but while the session
    // number is still at hand.
    void TearDown() override { cachetest::removeSessionObjects(m_session); }
    // The flag decides whether an inserted card creates the reader's record by itself; without it,
    // addReader has to come first.
    std::unique_ptr<CacheManager> make(bool autoAdd)
    {
        return std::make_unique<CacheManager>(nullptr, m_session, 0u, false, autoAdd, m_settings.get());
    }

    // Set when the fixture is constructed, before SetUp builds the reader name from it.
    uint32_t m_session = cachetest::testSession();
    std::string m_reader;
    std::unique_ptr<MinidriverSettings> m_settings;
};

// With null settings the manager can still be constructed and called: questions and changes answer
// false or 0, and a card event passes without effect.
TEST_F(CacheManagerTest, WithoutSettingsThereIsNoCache)
{
    CacheManager manager(nullptr, m_session, 0u, false, true, nullptr);
    Bytes out;
    EXPECT_FALSE(manager.isValid());
    EXPECT_FALSE(manager.addReader(m_reader));
    EXPECT_FALSE(manager.addData(m_reader, "n", bytes("v")));
    EXPECT_FALSE(manager.getData(m_reader, "n", out));
    EXPECT_EQ(0, manager.getCardType(m_reader));
    EXPECT_FALSE(manager.isCredentialSet(m_reader, "CAN"));
    manager.smartcardEvent(m_reader, ScEvent::CardInserted);  // ignored
}

// The steps build on each other. Automatic adding is off, so data is refused and the card type is
// 0 until addReader creates the record that the later calls fill.
TEST_F(CacheManagerTest, ForwardsToTheSharedCache)
{
    auto manager = make(false);
    ASSERT_TRUE(manager->isValid());
    Bytes out;
    EXPECT_FALSE(manager->addData(m_reader, "n", bytes("v"))) << "the reader has no record yet";
    EXPECT_EQ(0, manager->getCardType(m_reader));
    ASSERT_TRUE(manager->addReader(m_reader));
    EXPECT_TRUE(manager->addData(m_reader, "VIRTUAL_FILE_SYSTEM", bytes("vfs")));
    EXPECT_TRUE(manager->getData(m_reader, "VIRTUAL_FILE_SYSTEM", out));
    EXPECT_EQ(bytes("vfs"), out);
    EXPECT_TRUE(manager->setCardInfo(m_reader, 2, 0, {0xA0}));
    // The card type is the second argument of setCardInfo, so the 2 stored just before comes back
    // here.
    EXPECT_EQ(2, manager->getCardType(m_reader));

    EXPECT_FALSE(manager->isEnteringCredential(m_reader));
    EXPECT_TRUE(manager->enteringCredential(m_reader));
    EXPECT_TRUE(manager->isEnteringCredential(m_reader));
    EXPECT_TRUE(manager->updateLastUpdate(m_reader, bytes("20261226")));
    EXPECT_TRUE(manager->getLastUpdate(m_reader, out));
    EXPECT_EQ(bytes("20261226"), out);
    // An update for an unknown reader fails and does not create a record on the way: the read that
    // follows fails too.
    EXPECT_FALSE(manager->updateLastUpdate("Unknown Reader", bytes("x")));
    EXPECT_FALSE(manager->getLastUpdate("Unknown Reader", out));

    // The length of 4 leaves out the terminating null, so the credential read back below equals
    // the four characters exactly.
    auto pin = scframework::core::ProtectedBuffer::create(reinterpret_cast<const unsigned char*>("1234"), 4);
    ASSERT_TRUE(manager->setCardIdentity(m_reader, bytes("serial-1")));
    EXPECT_TRUE(manager->addCredential(m_reader, "PIN", *pin));
    EXPECT_TRUE(manager->isCredentialSet(m_reader, "PIN"));
    EXPECT_TRUE(manager->getCredential(m_reader, "PIN", out));
    EXPECT_EQ(bytes("1234"), out);
    // This form takes only the credential's name and no reader, yet the reader's PIN must be gone
    // afterwards.
    EXPECT_TRUE(manager->removeCredentials("PIN"));
    EXPECT_FALSE(manager->isCredentialSet(m_reader, "PIN"));

    // Single sign-on is not offered: its operations answer as for a missing cache.
    EXPECT_FALSE(manager->isSsoValid());
    EXPECT_FALSE(manager->addSsoCredential(m_reader, "card", "SSO_GLOBAL_PIN", *pin));
    EXPECT_FALSE(manager->addSsoCardId(m_reader, "card", "SSO_GLOBAL_PIN"));
    EXPECT_TRUE(manager->removeReader(m_reader));
}

// Two managers use the same session and reader in turn. The first must leave no record behind, or
// the second half would not prove that the insertion event created one.
TEST_F(CacheManagerTest, FollowsCardEvents)
{
    auto fixed = make(false);
    fixed->smartcardEvent(m_reader, ScEvent::CardInserted);
    EXPECT_EQ(0, fixed->getCardType(m_reader));
    EXPECT_FALSE(fixed->setCardInfo(m_reader, 2, 0, {})) << "no automatic adding in the session form";
    fixed.reset();

    auto manager = make(true);
    manager->smartcardEvent(m_reader, ScEvent::CardInserted);
    // Success here is the proof that the event added the reader, since the same call failed above
    // where no record existed.
    ASSERT_TRUE(manager->setCardInfo(m_reader, 2, 0, {}));
    ASSERT_TRUE(manager->addData(m_reader, "CPLC", bytes("x")));
    // Even right after the last change, a removal drops what was cached for the card.
    manager->smartcardEvent(m_reader, ScEvent::CardRemoved);
    Bytes out;
    EXPECT_FALSE(manager->getData(m_reader, "CPLC", out));
    EXPECT_EQ(0, manager->getCardType(m_reader));

    manager->smartcardEvent(m_reader, ScEvent::CardInserted);
    ASSERT_TRUE(manager->addData(m_reader, "CPLC", bytes("y")));
    // The end of monitoring comes with an empty reader name, and still the data cached for this
    // reader must be dropped, as no removal would be noticed from then on.
    manager->smartcardEvent(std::string(), ScEvent::MonitoringFinished);
    EXPECT_FALSE(manager->getData(m_reader, "CPLC", out));
    // Nothing is expected of these two events except that they are accepted.
    manager->smartcardEvent(m_reader, ScEvent::ReaderAdded);
    manager->smartcardEvent(m_reader, ScEvent::ReaderRemoved);
}

// The registry makes itself reachable through instance() while it lives. An empty name and an
// arbitrary reader name lead to the same manager, so callers here share one cache.
TEST_F(CacheManagerTest, RegistryWithoutSingleSignOn)
{
    CacheManagerEx registry(true, false, m_settings.get());
    EXPECT_EQ(&registry, CacheManagerEx::instance());
    EXPECT_EQ(0u, registry.userAppStartMode());
    EXPECT_EQ(0u, registry.sessionStartMode());
    CacheManager* first = registry.getCacheManager("", false);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0u, first->ssoStartMode());
    EXPECT_EQ(first, registry.getCacheManager("Any Reader", false));
    // Context and setting are both null, and the callback must still answer 0.
    EXPECT_EQ(0ul, CacheManagerEx::_powerNotifyCallback(nullptr, 4, nullptr));
}

TEST_F(CacheManagerTest, RegistryStopsItsWatchersBeforeItsCaches)
{
    // Both kinds of process are run in turn; the instance must be null after each, so that the
    // second registry starts without a trace of the first.
    for (const bool userApp : {true, false}) {
        SCOPED_TRACE(userApp);
        auto registry = std::make_unique<CacheManagerEx>(userApp, false, m_settings.get());
        ASSERT_NE(nullptr, registry->getCacheManager("", true));
        // Stopping is requested while the registry and its caches still exist; the destruction
        // follows as a separate step.
        registry->requestStopping();
        registry.reset();
        EXPECT_EQ(nullptr, CacheManagerEx::instance());
    }
}

// A service process's session starts its reader watcher once: later acquisitions neither stop nor replace it
// (which would keep each of them waiting for the old thread); a watcher that has ended is started again.
TEST_F(CacheManagerTest, SessionWatcherStartsOnceAndAgainAfterItEnded)
{
    // Declared outside the block that holds the registry, so the scripted layer outlives the
    // watcher thread that calls into it.
    scframework::platform::ScriptedPcsc pcsc;
    pcsc.install();
    pcsc.readers = {L"Scripted Reader 0"};
    // The calls come from another thread, so the count is polled every 2 ms for at most 5 seconds.
    // It is read once more at the end, which lets a call that arrives right at the deadline still
    // count.
    auto waitForCalls = [&pcsc](const char* name, size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pcsc.countCalls(name) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return pcsc.countCalls(name) >= count;
    };
    {
        CacheManagerEx registry(false, false, m_settings.get());
        CacheManager* manager = registry.getCacheManager("", false);  // the deferred initialisation's call
        ASSERT_NE(nullptr, manager);
        // Once the watcher waits for a status change it has already established its context, so
        // the count taken next is a steady starting point.
        ASSERT_TRUE(waitForCalls("GetStatusChange", 1));
        const size_t contexts = pcsc.countCalls("EstablishContext");
        // Three further acquisitions must return the same manager and leave both call counts below
        // unchanged.
        for (int acquisition = 0; acquisition < 3; ++acquisition)
            EXPECT_EQ(manager, registry.getCacheManager("Scripted Reader 0", true));
        EXPECT_EQ(0u, pcsc.countCalls("Cancel")) << "a running watcher was stopped";
        EXPECT_EQ(contexts, pcsc.countCalls("EstablishContext")) << "a running watcher was replaced";

        // PC/SC ends the watcher's wait with a result it does not go on after (a cancel nobody asked for):
        // the watcher ends by itself, releasing its context last. The next acquisition starts a new one.
        const size_t released = pcsc.countCalls("ReleaseContext");
        pcsc.cancel(0);
        // The released context is the watcher's last PC/SC call, but its thread may run a little
        // longer. Waiting for the thread as well keeps the next acquisition from finding it still
        // alive and starting nothing.
        ASSERT_TRUE(waitForCalls("ReleaseContext", released + 1));
        ASSERT_TRUE(registry.waitFinished(5000)) << "the watcher did not end after its wait was cancelled";
        EXPECT_EQ(manager, registry.getCacheManager("Scripted Reader 0", true));
        // Exactly one more context than before: if the first watcher had brought the count to 1,
        // it must now be 2.
        EXPECT_EQ(contexts + 1, pcsc.countCalls("EstablishContext")) << "the ended watcher was not started again";
        registry.requestStopping();
    }
    EXPECT_EQ(nullptr, CacheManagerEx::instance());
}

// The session-event thread: a disconnect always drops the cached PIN and biometric credentials, a lock
// only when PinCachePolicy asks for it (bit 1; the default 3 does).
TEST_F(CacheManagerTest, SessionEventsDropCachedCredentials)
{
    // Receives the manager's callback from the factory below, so that the test can raise session
    // events itself, on its own thread and at a chosen moment.
    scframework::platform::SessionEventSource::Callback deliver;
    class Injected : public scframework::platform::SessionEventSource
    {
    public:
        HANDLE window() const override { return nullptr; }
    };
    // Must be in place before the manager is constructed, because the manager asks for its event
    // source there; the check of the callback after construction confirms that it did.
    scframework::platform::SessionEventSource::setFactoryForTests(
        [&](scframework::platform::SessionEventSource::Callback callback) {
            deliver = std::move(callback);
            return std::make_unique<Injected>();
        });
    // The loop below treats a lock like a disconnect, which holds only under this policy, so the
    // test stops here if the default differs.
    ASSERT_EQ(3u, m_settings->getPinCachePolicy());
    auto manager = std::make_unique<CacheManager>(nullptr, m_session, 0u, true, false, m_settings.get());
    ASSERT_TRUE(deliver);
    ASSERT_TRUE(manager->addReader(m_reader));
    for (const auto event :
         {scframework::platform::SessionEvent::SessionLock, scframework::platform::SessionEvent::ConsoleDisconnect,
          scframework::platform::SessionEvent::RemoteDisconnect, scframework::platform::SessionEvent::SessionLogoff}) {
        SCOPED_TRACE(static_cast<int>(event));
        // Stored anew for each event. The event before has already dropped the PIN, and without
        // this the later events would pass without having removed anything.
        ASSERT_TRUE(manager->addCredential(m_reader, "SSO_GLOBAL_PIN", bytes("1234")));
        ASSERT_TRUE(manager->addCredential(m_reader, "CAN", bytes("123456")));
        deliver(event);
        EXPECT_FALSE(manager->isCredentialSet(m_reader, "SSO_GLOBAL_PIN"));
        EXPECT_TRUE(manager->isCredentialSet(m_reader, "CAN")) << "other credentials stay";
    }
    // The CAN has survived all four events, so it is removed by hand before the manager goes.
    manager->removeCredential(m_reader, "CAN");
    manager.reset();
    // The factory is shared by the whole process and refers to a local of this test; left in
    // place, it would serve later tests with a dangling reference.
    scframework::platform::SessionEventSource::setFactoryForTests(nullptr);
}

#ifdef _WIN32
// The Windows source: notifications reach its message-only window and come out as events.
TEST(SessionEventWindow, DeliversSessionAndPowerNotifications)
{
    // The callback may run on the source's own thread while the test sends messages, so the list
    // is filled under a lock.
    std::mutex lock;
    std::vector<scframework::platform::SessionEvent> seen;
    auto source = scframework::platform::SessionEventSource::start([&](scframework::platform::SessionEvent event) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(event);
    });
    ASSERT_TRUE(source);
    HWND window = static_cast<HWND>(source->window());
    ASSERT_NE(nullptr, window);
    // SendMessageW returns only when the window has handled the message, so the notifications are
    // processed one by one in the order written here.
    SendMessageW(window, 0x02B1, 7, 0);                // WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK
    SendMessageW(window, 0x02B1, 2, 0);                // WTS_CONSOLE_DISCONNECT
    SendMessageW(window, 0x02B1, 5, 0);                // WTS_SESSION_LOGON
    SendMessageW(window, 0x02B1, 1, 0);                // WTS_CONSOLE_CONNECT: not an event of ours
    SendMessageW(window, 0x02B1, 8, 0);                // WTS_SESSION_UNLOCK
    SendMessageW(window, 0x02B1, 6, 0);                // WTS_SESSION_LOGOFF
    SendMessageW(window, WM_POWERBROADCAST, 4, 0);     // PBT_APMSUSPEND
    SendMessageW(window, WM_POWERBROADCAST, 7, 0);     // PBT_APMRESUMESUSPEND: the automatic one suffices
    SendMessageW(window, WM_POWERBROADCAST, 0x12, 0);  // PBT_APMRESUMEAUTOMATIC
    source.reset();                                    // stops and joins the thread
    using E = scframework::platform::SessionEvent;
    // Nine messages give seven events: the console connect and the first of the two resume
    // notifications add nothing. The list can be read without the lock because the thread has been
    // joined.
    EXPECT_EQ((std::vector<E>{E::SessionLock, E::ConsoleDisconnect, E::SessionLogon, E::SessionUnlock, E::SessionLogoff,
                              E::Suspend, E::Resume}),
              seen);
}
#endif
