// The Linux session-event source against a real dbus-daemon of the test's own with a stand-in for logind
// on it: which of logind's signals and property changes become which events, what is ignored (other
// sessions, other senders, repeats), and that a missing, silent or vanishing bus never holds anyone up.
// Exits 77 (skipped) when dbus-daemon is not installed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/SessionEvents.h"
#include "tests/platform/FakeLogind.h"

using scframework::platform::SessionEvent;
using scframework::platform::SessionEventSource;
using tessel_test::FakeLogind;
using tessel_test::PrivateBus;
using Clock = std::chrono::steady_clock;

namespace {

/// The events a source delivered, in order, with a bounded wait for more.
class Recorder
{
public:
    SessionEventSource::Callback callback()
    {
        return [this](SessionEvent event) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_events.push_back(event);
            m_changed.notify_all();
        };
    }
    /// Waits up to 5 s until `count` events have arrived; returns them all.
    std::vector<SessionEvent> waitFor(size_t count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait_for(guard, std::chrono::seconds(5), [&] { return m_events.size() >= count; });
        return m_events;
    }
    /// Waits up to 5 s until the last event is `last`; returns them all.
    std::vector<SessionEvent> waitForLast(SessionEvent last)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait_for(guard, std::chrono::seconds(5),
                           [&] { return !m_events.empty() && m_events.back() == last; });
        return m_events;
    }
    std::vector<SessionEvent> takeAll()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto events = std::move(m_events);
        m_events.clear();
        return events;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<SessionEvent> m_events;
};

const char* name(SessionEvent event)
{
    switch (event) {
        case SessionEvent::ConsoleDisconnect:
            return "ConsoleDisconnect";
        case SessionEvent::RemoteDisconnect:
            return "RemoteDisconnect";
        case SessionEvent::SessionLock:
            return "SessionLock";
        case SessionEvent::Suspend:
            return "Suspend";
        case SessionEvent::SessionUnlock:
            return "SessionUnlock";
        case SessionEvent::SessionLogon:
            return "SessionLogon";
        case SessionEvent::SessionLogoff:
            return "SessionLogoff";
        case SessionEvent::Resume:
            return "Resume";
    }
    return "?";
}

std::string names(const std::vector<SessionEvent>& events)
{
    std::string text;
    for (auto e : events) text += std::string(text.empty() ? "" : " ") + name(e);
    return text;
}

/// Sets the system bus address for a scope.
class BusAddress
{
public:
    explicit BusAddress(const std::string& address)
    {
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) m_old = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~BusAddress()
    {
        if (m_old)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_old->c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

private:
    std::optional<std::string> m_old;
};

// Without a bus the source says so at once and does not exist.
TEST(LogindSessionEvents, NoSystemBus)
{
    tessel_test::TempFolder folder;
    BusAddress address("unix:path=" + folder.file("no-such-socket"));
    Recorder recorder;
    std::string note;
    const auto started = Clock::now();
    auto source = SessionEventSource::start(recorder.callback(), &note);
    EXPECT_EQ(nullptr, source);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_NE(std::string::npos, note.find("no system bus")) << note;
}

// A socket that takes the connection but never answers: the start gives up within its bound.
TEST(LogindSessionEvents, SilentBusDoesNotHoldTheCaller)
{
    tessel_test::TempFolder folder;
    const std::string path = folder.file("silent");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(listener, 4));
    BusAddress address("unix:path=" + path);
    Recorder recorder;
    std::string note;
    const auto started = Clock::now();
    auto source = SessionEventSource::start(recorder.callback(), &note);
    const auto took = Clock::now() - started;
    EXPECT_EQ(nullptr, source);
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    EXPECT_NE(std::string::npos, note.find("did not answer")) << note;
    ::close(listener);
}

class LogindFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_bus = std::make_unique<PrivateBus>();
        ASSERT_TRUE(m_bus->ready()) << "the private dbus-daemon did not start";
    }
    void TearDown() override
    {
        m_source.reset();
        m_logind.reset();
        m_bus.reset();
    }

    void startLogind(std::optional<std::string> ownSession, FakeLogind::Session session)
    {
        m_logind = std::make_unique<FakeLogind>(*m_bus);
        ASSERT_TRUE(m_logind->ready());
        m_logind->setSession(session);
        m_logind->setSessionForPid(ownSession);
    }

    void startSource()
    {
        m_source = SessionEventSource::start(m_recorder.callback(), &m_note);
        ASSERT_NE(nullptr, m_source) << m_note;
    }

    /// A resume from the stand-in marks the end of what came before it (one connection keeps its
    /// order): the events before the marker, which is dropped.
    std::vector<SessionEvent> eventsUpToMarker()
    {
        m_logind->prepareForSleep(false);
        auto events = m_recorder.waitForLast(SessionEvent::Resume);
        m_recorder.takeAll();
        const bool marked = !events.empty() && events.back() == SessionEvent::Resume;
        EXPECT_TRUE(marked) << "the marker did not arrive";
        if (marked) events.pop_back();
        return events;
    }

    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<FakeLogind> m_logind;
    Recorder m_recorder;
    std::string m_note;
    std::unique_ptr<SessionEventSource> m_source;
};

TEST_F(LogindFixture, BusWithoutLogind)
{
    Recorder recorder;
    std::string note;
    const auto started = Clock::now();
    auto source = SessionEventSource::start(recorder.callback(), &note);
    EXPECT_EQ(nullptr, source);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_NE(std::string::npos, note.find("no logind")) << note;
}

// The process's own session: each step of logind and the events it must give (none for repeats).
TEST_F(LogindFixture, OwnSessionSignalsAndProperties)
{
    startLogind("1", {"1", ::getuid()});
    startSource();
    EXPECT_EQ(0u, m_logind->askedPid()) << "the caller, as the bus knows it";
    EXPECT_NE(std::string::npos, m_note.find(FakeLogind::sessionPath("1"))) << m_note;

    using E = SessionEvent;
    struct Step
    {
        const char* what;
        std::function<void(FakeLogind&)> act;
        std::vector<E> expected;
    };
    const Step steps[] = {
        {"Lock signal", [](FakeLogind& l) { l.sessionSignal("1", "Lock"); }, {E::SessionLock}},
        {"LockedHint true after Lock",
         [](FakeLogind& l) {
             l.changeProperties("1", {{"LockedHint", true}});
         },
         {}},
        {"Unlock signal", [](FakeLogind& l) { l.sessionSignal("1", "Unlock"); }, {E::SessionUnlock}},
        {"Unlock again", [](FakeLogind& l) { l.sessionSignal("1", "Unlock"); }, {}},
        {"LockedHint true",
         [](FakeLogind& l) {
             l.changeProperties("1", {{"LockedHint", true}});
         },
         {E::SessionLock}},
        {"LockedHint false",
         [](FakeLogind& l) {
             l.changeProperties("1", {{"LockedHint", false}});
         },
         {E::SessionUnlock}},
        {"LockedHint named without value", [](FakeLogind& l) { l.invalidateLocked("1", true); }, {E::SessionLock}},
        {"Active false",
         [](FakeLogind& l) {
             l.changeProperties("1", {{"Active", false}});
         },
         {E::ConsoleDisconnect}},
        {"Active false again",
         [](FakeLogind& l) {
             l.changeProperties("1", {{"Active", false}});
         },
         {}},
        {"Active true",
         [](FakeLogind& l) {
             l.changeProperties("1", {{"Active", true}});
         },
         {}},
        {"PrepareForSleep true", [](FakeLogind& l) { l.prepareForSleep(true); }, {E::Suspend}},
        {"State closing", [](FakeLogind& l) { l.changeProperties("1", {}, "closing"); }, {E::SessionLogoff}},
        {"SessionRemoved after closing", [](FakeLogind& l) { l.sessionRemoved("1"); }, {}},
        {"Lock of the removed session", [](FakeLogind& l) { l.sessionSignal("1", "Lock"); }, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // An invalidated property is fetched again, which takes a round trip of its own.
        step.act(*m_logind);
        if (!step.expected.empty()) m_recorder.waitFor(step.expected.size());
        EXPECT_EQ(names(step.expected), names(eventsUpToMarker()));
    }
}

// A remote session that stops being active is a remote disconnect; its removal a logoff.
TEST_F(LogindFixture, RemoteSessionDisconnectAndRemoval)
{
    FakeLogind::Session session{"4", ::getuid()};
    session.remote = true;
    startLogind("4", session);
    startSource();
    m_logind->changeProperties("4", {{"Active", false}});
    m_logind->sessionRemoved("4");
    m_recorder.waitFor(2);
    EXPECT_EQ("RemoteDisconnect SessionLogoff", names(eventsUpToMarker()));
}

// Signals of another session, and logind's signals sent by someone else than logind, change nothing.
TEST_F(LogindFixture, OtherSessionsAndOtherSendersAreIgnored)
{
    startLogind("1", {"1", ::getuid()});
    m_logind->setSession({"2", ::getuid()});
    startSource();
    m_logind->sessionSignal("2", "Lock");
    m_logind->changeProperties("2", {{"Active", false}});
    m_logind->sessionRemoved("2");

    sd_bus* forger = m_bus->connect();
    ASSERT_NE(nullptr, forger);
    sd_bus_emit_signal(forger, FakeLogind::sessionPath("1").c_str(), FakeLogind::kSession, "Lock", "");
    sd_bus_emit_signal(forger, FakeLogind::kManagerPath, FakeLogind::kManager, "PrepareForSleep", "b", 1);
    sd_bus_emit_signal(forger, FakeLogind::kManagerPath, FakeLogind::kManager, "SessionRemoved", "so", "1",
                       FakeLogind::sessionPath("1").c_str());
    // The bus answers this only after it has routed the forged signals before it.
    sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_call_method(forger, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetId", nullptr, &reply, ""),
              0);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(forger);

    EXPECT_EQ("", names(eventsUpToMarker()));
    // The own session is still followed.
    m_logind->sessionSignal("1", "Lock");
    m_recorder.waitFor(1);
    EXPECT_EQ("SessionLock", names(eventsUpToMarker()));
}

// A process outside every session (a service) follows the first new session of its own user.
TEST_F(LogindFixture, ProcessWithoutSessionFollowsItsUsersLogon)
{
    startLogind(std::nullopt, {"7", ::getuid() + 1});
    m_logind->setSession({"8", ::getuid()});
    ::unsetenv("XDG_SESSION_ID");
    startSource();
    EXPECT_NE(std::string::npos, m_note.find("no session of this process")) << m_note;
    m_logind->sessionNew("7");  // another user's
    m_logind->sessionSignal("7", "Lock");
    EXPECT_EQ("", names(eventsUpToMarker()));
    m_logind->sessionNew("8");
    m_recorder.waitFor(1);
    EXPECT_EQ("SessionLogon", names(eventsUpToMarker()));
    m_logind->sessionSignal("8", "Lock");
    m_logind->prepareForSleep(true);
    m_recorder.waitFor(2);
    EXPECT_EQ("SessionLock Suspend", names(eventsUpToMarker()));
}

// A process whose own session logind does not know by pid finds it by XDG_SESSION_ID, but only when
// the session is its user's.
TEST_F(LogindFixture, SessionNamedByTheEnvironment)
{
    for (const bool ownUser : {true, false}) {
        SCOPED_TRACE(ownUser);
        m_bus.reset();  // a bus of its own for each case, so that the stand-in's name is free
        m_bus = std::make_unique<PrivateBus>();
        ASSERT_TRUE(m_bus->ready());
        startLogind(std::nullopt, {"5", ownUser ? ::getuid() : ::getuid() + 1});
        ::setenv("XDG_SESSION_ID", "5", 1);
        startSource();
        ::unsetenv("XDG_SESSION_ID");
        EXPECT_EQ(ownUser, m_note.find(FakeLogind::sessionPath("5")) != std::string::npos) << m_note;
        m_logind->sessionSignal("5", "Lock");
        EXPECT_EQ(ownUser ? "SessionLock" : "", names(eventsUpToMarker()));
        m_source.reset();
        m_logind.reset();
    }
}

// The bus going away ends the source quietly; destroying it afterwards returns at once.
TEST_F(LogindFixture, BusVanishingWhileFollowed)
{
    startLogind("1", {"1", ::getuid()});
    startSource();
    m_logind.reset();
    m_bus->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto started = Clock::now();
    m_source.reset();
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1500));
}

// Signals that arrive while the source is still starting never reach the listener on the starting
// thread (whose caller may still be building the object the listener belongs to).
TEST_F(LogindFixture, NoEventOnTheStartingThread)
{
    startLogind("1", {"1", ::getuid()});
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop) m_logind->prepareForSleep(true);
    });
    std::mutex lock;
    std::vector<std::thread::id> threads;
    const auto caller = std::this_thread::get_id();
    for (int round = 0; round < 5; ++round) {
        auto source = SessionEventSource::start([&](SessionEvent) {
            std::lock_guard<std::mutex> guard(lock);
            threads.push_back(std::this_thread::get_id());
        });
        ASSERT_NE(nullptr, source);
        source.reset();
    }
    stop = true;
    sender.join();
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& id : threads) EXPECT_NE(caller, id);
}

// A listener that throws does not end the source.
TEST_F(LogindFixture, ThrowingListener)
{
    startLogind("1", {"1", ::getuid()});
    int calls = 0;
    std::mutex lock;
    std::condition_variable changed;
    auto source = SessionEventSource::start([&](SessionEvent) {
        {
            std::lock_guard<std::mutex> guard(lock);
            ++calls;
        }
        changed.notify_all();
        throw std::runtime_error("listener failure");
    });
    ASSERT_NE(nullptr, source);
    m_logind->prepareForSleep(true);
    m_logind->prepareForSleep(false);
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::seconds(5), [&] { return calls >= 2; });
    EXPECT_EQ(2, calls);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (tessel_test::findDbusDaemon().empty()) {
        std::printf("dbus-daemon not found: skipped\n");
        return 77;
    }
    return RUN_ALL_TESTS();
}
