// The card-event notifier, reader manager, reader filter and keep-alive thread over a scripted PC/SC.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/pcsc/ScriptedPcsc.h"
#include "scframework/iso7816/CardKeepAliveThread.h"
#include "scframework/iso7816/ReaderFilter.h"
#include "scframework/iso7816/ScReaderManager.h"

using namespace scframework::iso7816;
using scframework::platform::ScriptedPcsc;
using namespace std::chrono;

namespace {

struct Recorder : ISmartCardConnectionNotifierRef
{
    std::mutex m;
    std::vector<std::tuple<uint32_t, std::string, std::string, uint32_t>> events;
    void onSmartCardEvent(uint32_t code, const std::string& reader, const std::string& card, uint32_t value) override
    {
        std::lock_guard<std::mutex> lock(m);
        events.emplace_back(code, reader, card, value);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(m);
        return events.size();
    }
    bool waitFor(size_t n)
    {
        const auto deadline = steady_clock::now() + seconds(3);
        while (size() < n && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
        return size() >= n;
    }
};

std::string narrow(LPCWSTR p)
{
    std::string s;
    for (; p && *p; ++p) s.push_back(static_cast<char>(*p));
    return s;
}

/// One scripted status change: a function that edits the reader states the watcher passed.
using Step = std::function<void(SCARD_READERSTATEW* states, DWORD count)>;

void script(ScriptedPcsc& pcsc, std::vector<Step> steps, std::atomic<size_t>& done,
            std::vector<DWORD>* counts = nullptr)
{
    auto shared = std::make_shared<std::vector<Step>>(std::move(steps));
    pcsc.onStatusChange = [shared, &done, counts](SCARD_READERSTATEW* states, DWORD count, LONG& result) {
        if (done >= shared->size()) return false;  // nothing more: block until cancelled
        if (counts) counts->push_back(count);
        (*shared)[done](states, count);
        ++done;
        result = 0;
        return true;
    };
}

SCARD_READERSTATEW* find(SCARD_READERSTATEW* states, DWORD count, const std::string& name)
{
    for (DWORD i = 0; i < count; ++i)
        if (narrow(states[i].szReader) == name) return &states[i];
    return nullptr;
}

}  // namespace

TEST(Notifier, ReportsCardsAndReaders)
{
    ScriptedPcsc pcsc;
    pcsc.install();
    pcsc.readers = {L"Reader A"};
    pcsc.cardNames[{0x3B, 0x02, 0x14, 0x50}] = L"Varesk eID Device";
    std::atomic<size_t> done{0};
    script(pcsc,
           {
               [](SCARD_READERSTATEW* s, DWORD n) {  // a card arrives
                   auto* a = find(s, n, "Reader A");
                   a->dwEventState = SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (1u << 16);
                   a->cbAtr = 4;
                   const BYTE atr[4] = {0x3B, 0x02, 0x14, 0x50};
                   std::copy(atr, atr + 4, a->rgbAtr);
               },
               [](SCARD_READERSTATEW* s, DWORD n) {  // same activity count again: no second insertion
                   auto* a = find(s, n, "Reader A");
                   a->dwEventState = SCARD_STATE_CHANGED | SCARD_STATE_EMPTY | (2u << 16);
               },
               [&pcsc](SCARD_READERSTATEW* s, DWORD) {  // a reader is plugged in
                   s[0].dwEventState = SCARD_STATE_CHANGED | (1u << 16);
                   std::lock_guard<std::mutex> lock(pcsc.mutex);
                   pcsc.readers = {L"Reader A", L"Reader B"};
               },
               [&pcsc](SCARD_READERSTATEW* s, DWORD n) {  // Reader B gets a card; Reader A is unplugged
                   auto* b = find(s, n, "Reader B");
                   b->dwEventState = SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (1u << 16);
                   s[0].dwEventState = SCARD_STATE_CHANGED | (2u << 16);
                   std::lock_guard<std::mutex> lock(pcsc.mutex);
                   pcsc.readers = {L"Reader B"};
               },
               [&pcsc](SCARD_READERSTATEW* s, DWORD) {  // Reader B with its card is unplugged
                   s[0].dwEventState = SCARD_STATE_CHANGED | (3u << 16);
                   std::lock_guard<std::mutex> lock(pcsc.mutex);
                   pcsc.readers.clear();
               },
           },
           done);
    Recorder recorder;
    SmartCardConnectionNotifier notifier(&recorder, nullptr);
    EXPECT_EQ(notifier.stop(), E_FAIL);  // never started
    notifier.start();
    ASSERT_TRUE(recorder.waitFor(8));
    const auto before = steady_clock::now();
    EXPECT_EQ(notifier.stop(), S_OK);
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - before).count(), 500);
    EXPECT_EQ(notifier.getExitCode(), static_cast<LONG>(SCARD_E_CANCELLED));
    using E = std::tuple<uint32_t, std::string, std::string, uint32_t>;
    const std::vector<E> expected = {
        E{4, "Reader A", "", 0}, E{0, "Reader A", "Varesk eID Device", 1},
        E{2, "Reader A", "", 0}, E{4, "Reader B", "", 0},
        E{0, "Reader B", "", 1}, E{5, "Reader A", "", 0},
        E{2, "Reader B", "", 0}, E{5, "Reader B", "", 0},
    };
    EXPECT_EQ(recorder.events, expected);
}

TEST(Notifier, EqualActivityCountIsNoInsertionAndManyReadersAreWatched)
{
    ScriptedPcsc pcsc;
    pcsc.install();
    for (int i = 0; i < 12; ++i) pcsc.readers.push_back(L"Reader " + std::to_wstring(i));
    std::atomic<size_t> done{0};
    std::vector<DWORD> counts;
    script(pcsc,
           {
               [](SCARD_READERSTATEW* s, DWORD n) {
                   // current state of reader 11 first becomes present with count 5 ...
                   auto* r = find(s, n, "Reader 11");
                   r->dwEventState = SCARD_STATE_CHANGED | SCARD_STATE_EMPTY | (5u << 16);
               },
               [](SCARD_READERSTATEW* s, DWORD n) {
                   auto* r = find(s, n, "Reader 11");
                   r->dwEventState = SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (5u << 16);
               },
               [](SCARD_READERSTATEW* s, DWORD n) {
                   auto* r = find(s, n, "Reader 10");
                   r->dwEventState = SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (3u << 16);
               },
           },
           done, &counts);
    Recorder recorder;
    SmartCardConnectionNotifier notifier(&recorder, nullptr);
    notifier.start();
    ASSERT_TRUE(recorder.waitFor(13));
    const auto deadline = steady_clock::now() + seconds(2);
    while (done < 3 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    notifier.stop();
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.front(), 13u);  // the plug-and-play entry and all twelve readers
    size_t insertions = 0;
    for (const auto& e : recorder.events) {
        if (std::get<0>(e) != 0) continue;
        ++insertions;
        EXPECT_EQ(std::get<1>(e), "Reader 10");
    }
    EXPECT_EQ(insertions, 1u);
}

TEST(Notifier, StopWhileBlockedInTheWait)
{
    ScriptedPcsc pcsc;
    pcsc.install();
    pcsc.readers = {L"Reader A"};
    Recorder recorder;
    SmartCardConnectionNotifier notifier(&recorder, nullptr);
    notifier.start();
    ASSERT_TRUE(recorder.waitFor(1));
    // The scripted wait records the call and blocks in one step under its lock: once the call is counted, the
    // watcher is blocked in it.
    const auto deadline = steady_clock::now() + seconds(5);
    while (pcsc.countCalls("GetStatusChange") == 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(1));
    ASSERT_GE(pcsc.countCalls("GetStatusChange"), 1u);
    const auto before = steady_clock::now();
    EXPECT_EQ(notifier.stop(), S_OK);
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - before).count(), 500);
    EXPECT_GE(pcsc.countCalls("Cancel"), 1u);
}

// The stop waits for the thread's end, not for a fixed time: a watcher whose wait the cancel ends at once
// is stopped well within the first 10 ms that a polling stop would sleep. A loaded machine can hold any one
// stop back past that, so the rounds go on (up to 20) until one is fast; a polling stop never is.
TEST(Notifier, StopEndsAsSoonAsTheThreadDoes)
{
    long fastest = 1000000;
    for (int round = 0; round < 20 && fastest >= 8000; ++round) {
        ScriptedPcsc pcsc;  // its cancel lasts: a fresh one each round
        pcsc.install();
        pcsc.readers = {L"Reader A"};
        Recorder recorder;
        SmartCardConnectionNotifier notifier(&recorder, nullptr);
        notifier.start();
        ASSERT_TRUE(recorder.waitFor(1));  // the reader is listed: the thread is in (or at) its wait
        const auto before = steady_clock::now();
        EXPECT_EQ(notifier.stop(), S_OK);
        fastest = std::min<long>(fastest, duration_cast<microseconds>(steady_clock::now() - before).count());
        EXPECT_FALSE(notifier.isRunning());
    }
    EXPECT_LT(fastest, 8000) << "the fastest stop took " << fastest << " us";
}

// A PC/SC wait that ignores the cancel: the stop returns after its bound, and the thread, left to end by
// itself, reports nothing more, not even what its wait brings when it finally returns.
TEST(Notifier, StopIsBoundedAndALeftThreadTellsNothingMore)
{
    ScriptedPcsc pcsc;
    pcsc.install();
    pcsc.readers = {L"Reader A"};
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> calls{0};
    pcsc.onStatusChange = [&](SCARD_READERSTATEW* s, DWORD n, LONG& result) {
        if (calls++ > 0) return false;  // later waits: cancelled at once
        std::unique_lock<std::mutex> lock(gate);
        opened.wait_for(lock, seconds(3), [&] { return open; });  // deaf to SCardCancel
        find(s, n, "Reader A")->dwEventState = SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (1u << 16);
        result = 0;
        return true;
    };
    Recorder recorder;
    {
        SmartCardConnectionNotifier notifier(&recorder, nullptr);
        notifier.start();
        ASSERT_TRUE(recorder.waitFor(1));  // reader added
        while (calls == 0) std::this_thread::sleep_for(milliseconds(1));
        const auto before = steady_clock::now();
        EXPECT_EQ(notifier.stop(), S_OK);
        const auto took = duration_cast<milliseconds>(steady_clock::now() - before).count();
        EXPECT_GE(took, 450);
        EXPECT_LT(took, 1500);
        EXPECT_FALSE(notifier.isRunning());
    }  // the notifier is gone; its thread is still in the wait
    const size_t released = pcsc.countCalls("ReleaseContext");
    {
        std::lock_guard<std::mutex> lock(gate);
        open = true;
    }
    opened.notify_all();
    // The thread ends by itself: it releases its context last.
    const auto deadline = steady_clock::now() + seconds(3);
    while (pcsc.countCalls("ReleaseContext") == released && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(5));
    EXPECT_GT(pcsc.countCalls("ReleaseContext"), released);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(recorder.size(), 1u) << "an event reached the listener after the stop";
}

TEST(Notifier, ServiceStopReportsEverythingGone)
{
    ScriptedPcsc pcsc;
    pcsc.install();
    pcsc.readers = {L"Reader A"};
    std::atomic<int> calls{0};
    pcsc.onStatusChange = [&calls](SCARD_READERSTATEW* s, DWORD n, LONG& result) {
        if (calls++ == 0) {
            find(s, n, "Reader A")->dwEventState = SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (1u << 16);
            result = 0;
        } else {
            result = static_cast<LONG>(SCARD_E_SERVICE_STOPPED);
        }
        return true;
    };
    Recorder recorder;
    SmartCardConnectionNotifier notifier(&recorder, nullptr);
    notifier.start();
    ASSERT_TRUE(recorder.waitFor(5));
    const auto deadline = steady_clock::now() + seconds(2);
    while (notifier.getExitCode() == 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    notifier.stop();
    EXPECT_EQ(notifier.getExitCode(), static_cast<LONG>(SCARD_E_SERVICE_STOPPED));
    ASSERT_EQ(recorder.events.size(), 5u);
    EXPECT_EQ(std::get<0>(recorder.events[2]), 2u);  // card removed first
    EXPECT_EQ(std::get<0>(recorder.events[3]), 5u);  // then the reader
    EXPECT_EQ(std::get<0>(recorder.events[4]), 6u);
}

// A context the watcher establishes again after an internal error is the one it waits on from then on: it is
// established once, its wait is the one a stop cancels, and it is released at the end.
TEST(Notifier, ContextEstablishedAgainIsKeptAndReleased)
{
    ScriptedPcsc pcsc;
    pcsc.install();
    pcsc.readers = {L"Reader A"};
    std::atomic<int> calls{0};
    pcsc.onStatusChange = [&calls](SCARD_READERSTATEW* s, DWORD n, LONG& result) {
        switch (calls++) {
            case 0:
                result = static_cast<LONG>(SCARD_F_INTERNAL_ERROR);
                return true;
            case 1:
                find(s, n, "Reader A")->dwEventState = SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | (1u << 16);
                result = 0;
                return true;
            default:
                return false;  // block until cancelled
        }
    };
    Recorder recorder;
    {
        SmartCardConnectionNotifier notifier(&recorder, nullptr);
        notifier.start();
        ASSERT_TRUE(recorder.waitFor(2));  // the reader, then its card
        const auto deadline = steady_clock::now() + seconds(2);
        while (calls < 3 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
        std::this_thread::sleep_for(milliseconds(20));
        EXPECT_EQ(pcsc.countCalls("EstablishContext"), 2u);
        const auto before = steady_clock::now();
        EXPECT_EQ(notifier.stop(), S_OK);
        EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - before).count(), 400);
        EXPECT_GE(pcsc.countCalls("Cancel"), 1u);
    }
    EXPECT_EQ(pcsc.countCalls("ReleaseContext"), pcsc.countCalls("EstablishContext"));
}

// After the service stops, a watcher told to go on waits for it, establishes a new context, watches with that
// one, and releases every context it established.
TEST(Notifier, AfterAServiceStopTheWatchGoesOnWithANewContext)
{
    ScriptedPcsc pcsc;
    pcsc.install();
    pcsc.readers = {L"Reader A"};
    std::atomic<int> calls{0};
    pcsc.onStatusChange = [&calls](SCARD_READERSTATEW* s, DWORD n, LONG& result) {
        const int call = calls++;
        if (call == 1) {
            result = static_cast<LONG>(SCARD_E_SERVICE_STOPPED);
            return true;
        }
        if (call > 2) return false;  // nothing more: block until cancelled
        find(s, n, "Reader A")->dwEventState = SCARD_STATE_CHANGED | SCARD_STATE_PRESENT | ((call + 1u) << 16);
        result = 0;
        return true;
    };
    Recorder recorder;
    {
        SmartCardConnectionNotifier notifier(&recorder, nullptr);
        notifier.setRestartAfterServiceStop(true);
        notifier.start();
        ASSERT_TRUE(recorder.waitFor(7));
        EXPECT_EQ(notifier.stop(), S_OK);
        EXPECT_EQ(notifier.getExitCode(), static_cast<LONG>(SCARD_E_CANCELLED));
    }
    using E = std::tuple<uint32_t, std::string, std::string, uint32_t>;
    const std::vector<E> expected = {
        E{4, "Reader A", "", 0}, E{0, "Reader A", "", 1}, E{2, "Reader A", "", 0}, E{5, "Reader A", "", 0},
        E{6, "", "", 0},         E{4, "Reader A", "", 0}, E{0, "Reader A", "", 3},
    };
    EXPECT_EQ(recorder.events, expected);
    std::vector<SCARDCONTEXT> contexts;
    {
        std::lock_guard<std::mutex> lock(pcsc.mutex);
        contexts = pcsc.statusChangeContexts;
    }
    EXPECT_GE(contexts.size(), 4u);
    for (SCARDCONTEXT context : contexts) EXPECT_NE(context, 0u) << "a wait without a context";
    EXPECT_EQ(pcsc.countCalls("EstablishContext"), 2u);
    EXPECT_EQ(pcsc.countCalls("ReleaseContext"), 2u) << "a context was left behind";
}

TEST(ReaderManager, ListenersReaderListAndFilter)
{
    ScriptedPcsc pcsc;
    pcsc.install();
    pcsc.readers = {L"Microsoft UICC ISO Reader 1", L"ACME Reader 0", L"WINDOWS HELLO Face",
                    L"Microsoft Virtual Smart Card 2"};
    std::vector<std::string> allowed;
    EXPECT_EQ(listAllowedReaders(kAllExcludedReaders, allowed), 0);
    EXPECT_EQ(allowed, std::vector<std::string>{"ACME Reader 0"});
    EXPECT_EQ(listAllowedReaders(0, allowed), 0);
    EXPECT_EQ(allowed.size(), 4u);
    EXPECT_FALSE(isReaderAllowed(kAllExcludedReaders, 0, L""));

    ScReaderManager manager(nullptr);
    EXPECT_EQ(manager.getReaders(), std::list<std::string>{"ACME Reader 0"});
    std::vector<std::pair<std::string, ScEvent>> seen;
    manager.addListener([&](const std::string& r, ScEvent e) { seen.emplace_back(r, e); });
    manager.addListener(nullptr);  // empty callables are skipped
    manager.onSmartCardEvent(0, "Reader X", "card", 1);
    manager.onSmartCardEvent(2, "Reader X", "", 0);
    manager.onSmartCardEvent(5, "ACME Reader 0", "", 0);
    manager.onSmartCardEvent(8, "", "", 0);
    manager.onSmartCardEvent(6, "", "", 0);
    const std::vector<std::pair<std::string, ScEvent>> expected = {{"Reader X", ScEvent::CardInserted},
                                                                   {"Reader X", ScEvent::CardRemoved},
                                                                   {"ACME Reader 0", ScEvent::ReaderRemoved},
                                                                   {"", ScEvent::MonitoringFinished}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(manager.getReaders(), std::list<std::string>{"Reader X"});
    manager.addReader("Reader X");
    EXPECT_EQ(manager.getReaders().size(), 1u);

    pcsc.readers.clear();
    EXPECT_FALSE(manager.refreshReaders());
    EXPECT_TRUE(manager.getReaders().empty());
}

TEST(KeepAlive, PollsUntilStoppedOrTheCardFails)
{
    ScriptedPcsc pcsc;
    pcsc.install();
    {
        auto keepAlive = CardKeepAliveThread::start(0x5678);
        std::this_thread::sleep_for(milliseconds(600));
        EXPECT_TRUE(keepAlive->isRunning());
        const auto before = steady_clock::now();
        EXPECT_EQ(keepAlive->stop(), 0u);
        EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - before).count(), 300);
        EXPECT_GE(pcsc.countCalls("Status"), 2u);
        EXPECT_EQ(keepAlive->stop(), 0u);
    }
    // A handle of 0 ends the thread at once; a failing status query ends it by itself.
    auto none = CardKeepAliveThread::start(0);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(none->isRunning());
    pcsc.statusResults = {0, static_cast<LONG>(SCARD_W_REMOVED_CARD)};
    auto failing = CardKeepAliveThread::start(0x5678);
    const auto deadline = steady_clock::now() + seconds(2);
    while (failing->isRunning() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_FALSE(failing->isRunning());
    EXPECT_EQ(failing->stop(), 0u);
}
