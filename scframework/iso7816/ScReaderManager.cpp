// The card-event notifier's watcher thread and the reader manager.
#include "scframework/iso7816/ScReaderManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/Text.h"
#include "scframework/iso7816/ReaderFilter.h"
#include "scframework/iso7816/TransportLog.h"

namespace scframework::iso7816 {

using platform::asLong;
using platform::checkedPcsc;
using platform::isStatus;
using platform::Pcsc;

namespace {
constexpr DWORD kErrorBrokenPipe = 109;

// Returns an empty string when the name cannot be converted. scanChanges takes an empty name as
// the sign to send no card event for that reader.
std::string toUtf8(const platform::WString& name)
{
    std::string out;
    if (!platform::utf16ToUtf8(name, out)) return std::string();
    return out;
}

// Statuses taken as the end of the session rather than of the service. The watcher then reports
// kSessionEnded and goes on only if bRestartAfterCancel is set.
bool sessionEnded(LONG rc)
{
    return isStatus(rc, kErrorBrokenPipe) || isStatus(rc, SCARD_E_SYSTEM_CANCELLED);
}

// Statuses taken as the loss of the smart-card service. Going on after them is governed by
// bRestartAfterServiceStop, separately from a session end.
bool serviceGone(LONG rc)
{
    return isStatus(rc, SCARD_E_SERVICE_STOPPED) || isStatus(rc, SCARD_E_NO_SERVICE);
}
}  // namespace

// State shared by the notifier and its thread. The thread runs a loop in
// waitForSmartCardInsertion: get a context, refresh the reader list if needed, block in
// SCardGetStatusChange, then compare old and new states in scanChanges and deliver the differences
// through notify. The entries and bListNeeded belong to the thread alone and have no lock. The
// calling side reaches the thread through the stop flags, the two context slots and, under
// deliveryMutex, pListener.
struct SmartCardConnectionNotifier::Watch
{
    struct Entry
    {
        platform::WString name;  // own copy of the reader name
        // The state already acted on, passed to the next wait as the known state. Zero is
        // SCARD_STATE_UNAWARE, so the wait returns at once with the real state of a new entry.
        DWORD currentState = 0;
        // The state the last wait returned. scanChanges compares it with currentState and then
        // copies it there.
        DWORD eventState = 0;
        DWORD atrLength = 0;
        BYTE atr[36] = {};
    };

    Watch(ISmartCardConnectionNotifierRef* listener, core::Logger* logger)
        : pListener(listener), pLogger(logger), tracer(logger)
    {
    }

    void run();
    LONG waitForSmartCardInsertion();
    void getReaderStates(const std::vector<std::wstring>& names);
    LONG scanChanges();
    void notify(uint32_t code, const std::string& reader, const std::string& card, uint32_t value);
    bool stopSet();
    /// Waits up to ms for the stop request; true when it came.
    bool waitForStop(DWORD ms);
    /// The stop request: the stopping flag, the stop event and a cancel of the PC/SC wait.
    void signalStop();
    void cancelWait();
    /// Waits until the thread has finished its work or `deadline` has passed: `first` at once, then in
    /// steps of `step`, each after another cancel, since a cancel that reaches PC/SC before the thread's
    /// wait begins is lost. True once the thread has finished.
    bool waitFinishedUntil(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds first,
                           std::chrono::milliseconds step);
    void trace(const std::string& line);

    std::mutex mutex;                       // guards bStopSignalled and bFinished
    std::condition_variable stopEvent;      // signalled when bStopSignalled is set
    std::condition_variable finishedEvent;  // signalled when bFinished is set
    bool bStopSignalled = false;
    bool bFinished = false;
    // Set before bStopSignalled and readable without the mutex, so notify can hold back an event
    // as soon as a stop begins.
    std::atomic<bool> bStopping{false};
    // Context opened by start() and not yet taken by the thread. Takers use exchange(0), so
    // exactly one of them gets the handle and has to release it.
    std::atomic<SCARDCONTEXT> pendingContext{0};
    // The context the thread is working with, or 0. It is atomic because cancelWait reads it from
    // the stopping thread while the watcher may be replacing it.
    std::atomic<SCARDCONTEXT> context{0};
    // Held while an event is delivered: a stop that leaves the thread behind clears the listener under it, so
    // that no event reaches a listener after the stop has returned.
    std::mutex deliveryMutex;
    ISmartCardConnectionNotifierRef* pListener;
    core::Logger* pLogger;
    /// Traces the watcher's PC/SC calls through pLogger.
    LoggerPcscTracer tracer;
    bool bRestartAfterServiceStop = false;
    bool bRestartAfterCancel = false;
    std::atomic<LONG> exitCode{0};
    std::vector<Entry> entries;  // entry 0 is the plug-and-play pseudo reader; grows with the readers attached
    // Asks for a new reader list on the next turn. It is set at the start, on a plug-and-play
    // change, after an unknown-reader status and before a restart.
    bool bListNeeded = true;
};

SmartCardConnectionNotifier::SmartCardConnectionNotifier(ISmartCardConnectionNotifierRef* listener,
                                                         core::Logger* logger)
    : m_pWatch(std::make_shared<Watch>(listener, logger))
{
}

SmartCardConnectionNotifier::~SmartCardConnectionNotifier()
{
    m_pWatch->trace("~SmartCardConnectionNotifier -->");
    // The thread must be joined or detached before m_thread is destroyed, because destroying a
    // joinable std::thread terminates the process. stop() does one or the other.
    if (m_thread.joinable()) stop();
    // A context the thread never took (it was stopped at once); one left behind takes or releases it itself.
    const SCARDCONTEXT pending = m_pWatch->pendingContext.exchange(0);
    if (pending) checkedPcsc({"SCardReleaseContext", &m_pWatch->tracer}, &Pcsc::releaseContext, pending);
    m_pWatch->trace("<-- ~SmartCardConnectionNotifier");
}

void SmartCardConnectionNotifier::setRestartAfterServiceStop(bool value)
{
    // Ignored after start(), because the thread reads this plain bool without a lock.
    if (!m_bStarted) m_pWatch->bRestartAfterServiceStop = value;
}

void SmartCardConnectionNotifier::setRestartAfterCancel(bool value)
{
    if (!m_bStarted) m_pWatch->bRestartAfterCancel = value;
}

bool SmartCardConnectionNotifier::hasFinished() const
{
    std::lock_guard<std::mutex> lock(m_pWatch->mutex);
    return m_pWatch->bFinished;
}

LONG SmartCardConnectionNotifier::getExitCode() const
{
    // Stays 0 until run() stores the result, so 0 alone does not show that the thread has ended;
    // hasFinished() does.
    return m_pWatch->exitCode.load();
}

void SmartCardConnectionNotifier::Watch::trace(const std::string& line)
{
    if (transportTraceOn(pLogger)) transportTrace(pLogger, line);
}

void SmartCardConnectionNotifier::start()
{
    Watch& watch = *m_pWatch;
    watch.trace("SmartCardConnectionNotifier::start()");
    // m_bStarted stays set after a stop, so a stopped notifier cannot be started again. The stop
    // flags in the watch are not reset either.
    if (!watch.pListener || m_bStarted) return;
    SCARDCONTEXT context = 0;
    if (checkedPcsc({"SCardEstablishContext", &watch.tracer}, &Pcsc::establishContext, SCARD_SCOPE_USER, &context) !=
        SCARD_S_SUCCESS)
        context = 0;
    watch.pendingContext = context;
    m_bStarted = true;
    try {
        // The thread holds the watch itself: a thread that a stop leaves behind still has it.
        m_thread = std::thread([watch = m_pWatch] { watch->run(); });
    } catch (const std::system_error&) {
        // No thread exists to take the context, so it is taken back and released here. With the
        // flag cleared, start() may be tried again.
        m_bStarted = false;
        const SCARDCONTEXT pending = watch.pendingContext.exchange(0);
        if (pending) checkedPcsc({"SCardReleaseContext", &watch.tracer}, &Pcsc::releaseContext, pending);
    }
}

bool SmartCardConnectionNotifier::Watch::stopSet()
{
    std::lock_guard<std::mutex> lock(mutex);
    return bStopSignalled;
}

bool SmartCardConnectionNotifier::Watch::waitForStop(DWORD ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate makes a stop signalled before the call count at once and ignores spurious
    // wake-ups. With ms = 0 this is a plain poll.
    return stopEvent.wait_for(lock, std::chrono::milliseconds(ms), [this] { return bStopSignalled; });
}

void SmartCardConnectionNotifier::Watch::cancelWait()
{
    // Zero means that the thread has no context to wait on. It then finds the stop request at its
    // next stopSet() check.
    if (const SCARDCONTEXT current = context.load()) checkedPcsc({"SCardCancel", &tracer}, &Pcsc::cancel, current);
}

void SmartCardConnectionNotifier::Watch::signalStop()
{
    // The flags are set before the cancel. A thread woken by the cancel checks stopSet() first and
    // so takes the result as a stop, not as a failure of PC/SC.
    bStopping.exchange(true);
    {
        std::lock_guard<std::mutex> lock(mutex);
        bStopSignalled = true;
    }
    stopEvent.notify_all();
    cancelWait();
}

bool SmartCardConnectionNotifier::Watch::waitFinishedUntil(std::chrono::steady_clock::time_point deadline,
                                                           std::chrono::milliseconds first,
                                                           std::chrono::milliseconds step)
{
    std::unique_lock<std::mutex> lock(mutex);
    // With the values stop() uses (500 ms limit, 200 ms first, 50 ms step), the cancel is repeated
    // at about 200, 250, 300, 350, 400 and 450 ms, and the wait gives up at 500 ms. std::min keeps
    // a step from running past the deadline.
    auto until = std::min(deadline, std::chrono::steady_clock::now() + first);
    for (;;) {
        const bool finished = finishedEvent.wait_until(lock, until, [this] { return bFinished; });
        trace(formatText("SmartCardConnectionNotifier::stop => WaitForMultipleObjects return 0x%08x",
                         finished ? 0u : 0x102u));
        // Tested before the deadline, so a thread that finishes just as time runs out still counts
        // as finished. A deadline already past still gets one look at bFinished.
        if (finished) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The mutex is released around the PC/SC call because the thread needs it for stopSet()
        // and to set bFinished.
        lock.unlock();
        cancelWait();
        lock.lock();
        until = std::min(deadline, std::chrono::steady_clock::now() + step);
    }
}

void SmartCardConnectionNotifier::requestStopping()
{
    m_pWatch->trace("SmartCardConnectionNotifier::requestStopping");
    // Without a joinable thread there is nothing to signal. The thread stays joinable after this
    // call, so a later stop() or the destructor still has to collect it.
    if (m_thread.joinable()) {
        m_pWatch->signalStop();
        m_pWatch->trace("SmartCardConnectionNotifier::requestStopping () end");
    }
    m_pWatch->trace("SmartCardConnectionNotifier::requestStopping end");
}

bool SmartCardConnectionNotifier::waitFinished(std::chrono::steady_clock::time_point deadline)
{
    if (!m_thread.joinable()) return true;
    // Success does not join the thread: isRunning() stays true until stop() is called, while
    // hasFinished() already returns true.
    if (m_pWatch->waitFinishedUntil(deadline, std::chrono::milliseconds(200), std::chrono::milliseconds(50)))
        return true;
    m_pWatch->trace("SmartCardConnectionNotifier::waitFinished => the watcher thread did not finish in time");
    return false;
}

HRESULT SmartCardConnectionNotifier::stop()
{
    Watch& watch = *m_pWatch;
    watch.trace(formatText("SmartCardConnectionNotifier::stop(%d)", static_cast<int>(kStopMilliseconds)));
    // Also the case on a second stop(), since both the join and the detach below leave m_thread
    // without a thread.
    if (!m_thread.joinable()) {
        watch.trace("SmartCardConnectionNotifier::stop end on FAIL");
        return E_FAIL;
    }
    watch.signalStop();
    // The thread's end is awaited, not slept for: the cancel ends its PC/SC wait at once, and the wait ends
    // as soon as the thread has finished. The cancel is repeated in case it reached PC/SC before the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopMilliseconds);
    if (watch.waitFinishedUntil(deadline, std::chrono::milliseconds(200), std::chrono::milliseconds(50))) {
        // Finished: all that is left of the thread is its return.
        m_thread.join();
    } else {
        // A PC/SC call that ignores the cancel, or a listener still at work: the thread is left to end by
        // itself with the watch it holds. An event under way is let finish, and none follows.
        watch.trace("SmartCardConnectionNotifier::stop => the watcher thread is left to end by itself");
        {
            std::lock_guard<std::mutex> delivery(watch.deliveryMutex);
            // notify tests pListener under the same mutex, so an event that was waiting for the
            // lock finds null and is dropped.
            watch.pListener = nullptr;
        }
        m_thread.detach();
    }
    watch.trace("SmartCardConnectionNotifier::stop end");
    return S_OK;
}

void SmartCardConnectionNotifier::Watch::run()
{
    LONG rc;
    trace("SmartCardConnectionNotifier::_ThreadProc waitForSmartCardInsertion");
    // An exception leaving a thread's function would terminate the process, so anything thrown,
    // also by a listener, becomes an exit code.
    try {
        rc = waitForSmartCardInsertion();
        trace(formatText("SmartCardConnectionNotifier::_ThreadProc end(0x%08X)", static_cast<unsigned>(rc)));
    } catch (...) {
        trace("SmartCardConnectionNotifier::_ThreadProc EXCEPTION");
        rc = asLong(SCARD_F_INTERNAL_ERROR);
    }
    // Stored before bFinished is set, so whoever sees hasFinished() return true reads the final
    // code.
    exitCode = rc;
    {
        std::lock_guard<std::mutex> lock(mutex);
        bFinished = true;
    }
    finishedEvent.notify_all();
}

void SmartCardConnectionNotifier::Watch::notify(uint32_t code, const std::string& reader, const std::string& card,
                                                uint32_t value)
{
    // Held for the whole callback, so stop() cannot clear pListener while the listener is being
    // called. The stop flags are tested under it, so an event found after a stop request is
    // dropped.
    std::lock_guard<std::mutex> delivery(deliveryMutex);
    if (!pListener || bStopping.load() || stopSet()) return;
    pListener->onSmartCardEvent(code, std::string(reader), std::string(card), value);
}

// Brings the entries in line with the given names. Entries whose name is found keep their state,
// the others are reported as removed and dropped, and what is left of the list is added as new. An
// empty list therefore reports the removal of every real reader, which is how the loss of the
// service or session is passed on.
void SmartCardConnectionNotifier::Watch::getReaderStates(const std::vector<std::wstring>& names)
{
    std::vector<platform::WString> list;
    for (const auto& name : names) {
        platform::WString wide;
        if (!name.empty() && platform::wideToUtf16(name, wide)) list.push_back(wide);
    }
    // Entry 0 is made once, and the loop below starts at 1, so the pseudo reader is never matched
    // or removed. A wait thus has something to watch even with no reader attached.
    if (entries.empty()) {
        Entry pnp;
        pnp.name = platform::kPnpNotificationReader;
        entries.push_back(pnp);
    }
    for (size_t i = 1; i < entries.size();) {
        auto found = std::find(list.begin(), list.end(), entries[i].name);
        if (found != list.end()) {
            // What remains in the list after this loop is the set of new readers.
            list.erase(found);
            ++i;
            continue;
        }
        const std::string reader = toUtf8(entries[i].name);
        // A card last seen in the reader is reported as removed before the reader itself. A mute
        // card is left out, as scanChanges reports no insertion for one.
        if ((entries[i].currentState & SCARD_STATE_PRESENT) && !(entries[i].currentState & SCARD_STATE_MUTE))
            notify(notifier_event::kCardRemoved, reader, "", 0);
        notify(notifier_event::kReaderRemoved, reader, "", 0);
        // The last entry fills the gap and i is not advanced, so the moved entry is checked next.
        // The order of the entries after entry 0 therefore has no meaning.
        entries[i] = std::move(entries.back());
        entries.pop_back();
    }
    for (const auto& name : list) {
        Entry entry;
        entry.name = name;
        // The entry starts with currentState 0. A card already in the new reader is therefore
        // found by the next wait and reported as inserted, after the reader's own event.
        entries.push_back(entry);
        notify(notifier_event::kReaderAdded, toUtf8(name), "", 0);
    }
}

// Turns the states of the last wait into events. Returns 0, or the status of a failed card lookup,
// which the main loop then handles like a failed wait.
LONG SmartCardConnectionNotifier::Watch::scanChanges()
{
    if (entries.empty()) return 0;
    Entry& pnp = entries[0];
    // A change of the pseudo reader means that readers came or went. It only requests a new list;
    // the reader events come from getReaderStates on the next turn.
    if (pnp.eventState & SCARD_STATE_CHANGED) {
        pnp.currentState = pnp.eventState;
        bListNeeded = true;
    }
    LONG pending = 0;
    for (size_t i = 1; i < entries.size(); ++i) {
        Entry& e = entries[i];
        const std::string reader = toUtf8(e.name);
        // Changes to a mute state send no event, but currentState still takes the new state below.
        // A card that goes from mute to readable while present is therefore not reported as
        // inserted.
        if ((e.eventState & SCARD_STATE_CHANGED) && !(e.eventState & SCARD_STATE_MUTE)) {
            if ((e.eventState & SCARD_STATE_PRESENT) && !(e.currentState & SCARD_STATE_PRESENT)) {
                std::vector<std::wstring> cards;
                // Looks up the card's name by its ATR. With no match, or on failure, the insertion
                // is still reported, with an empty card name.
                const LONG rc = checkedPcsc({"SCardListCardsW", &tracer}, &Pcsc::listCards, context.load(), e.atr,
                                            std::min<DWORD>(e.atrLength, 36), cards);
                trace(
                    formatText("SmartCardConnectionNotifier::waitForSmartCardInsertion::SCardListCards (Return = "
                               "0x%08X)",
                               static_cast<unsigned>(rc)));
                std::string card;
                if (rc == SCARD_S_SUCCESS && !cards.empty()) platform::wideToUtf8(cards.front(), card);
                if (!reader.empty()) {
                    const unsigned current = e.currentState >> 16, event = e.eventState >> 16;
                    trace(
                        formatText("SmartCardConnectionNotifier::waitForSmartCardInsertion (reader '%s' - "
                                   "curActivityCount 0x%04X - evtActivityCount 0x%04X)",
                                   reader.c_str(), current, event));
                    // The upper 16 bits hold the reader's event counter. Going from 0x0003 to
                    // 0x0004 reports an insertion with value 4, and an equal non-zero count is not
                    // reported again. A count of 0 gives nothing to compare, so the insertion is
                    // reported.
                    if (event == 0 || event != current) notify(notifier_event::kCardInserted, reader, card, event);
                }
                if (rc != SCARD_S_SUCCESS) {
                    // This entry is marked as handled, since its insertion was already reported.
                    // The entries after it keep their old state, so if the loop goes on with them,
                    // the next wait returns their changes again.
                    e.currentState = e.eventState;
                    pending = rc;
                    break;
                }
            } else if (!(e.eventState & SCARD_STATE_PRESENT) &&
                       (e.currentState & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY)) &&
                       !(e.currentState & SCARD_STATE_MUTE)) {
                if (!reader.empty()) notify(notifier_event::kCardRemoved, reader, "", 0);
            }
        }
        e.currentState = e.eventState;
    }
    return pending;
}

// Runs until a stop request or a status it does not go on after, and returns that status as the
// thread's exit code. The steps pass their status along in `pending`: the wait is skipped unless
// it is 0, and step 4 decides between another turn, a restart and the end. The stop request is
// checked again after calls that can block, so that a cancelled call is not taken for an error.
LONG SmartCardConnectionNotifier::Watch::waitForSmartCardInsertion()
{
    trace("SmartCardConnectionNotifier::waitForSmartCardInsertion starting");
    entries.clear();
    LONG pending = 0;
    bListNeeded = true;
    LONG result = 0;
    for (;;) {
        if (stopSet()) {
            result = asLong(SCARD_E_CANCELLED);
            break;
        }
        // 1. Context
        bool listStep = false;
        if (const SCARDCONTEXT taken = pendingContext.exchange(0)) {
            if (const SCARDCONTEXT old = context.exchange(taken))
                checkedPcsc({"SCardReleaseContext", &tracer}, &Pcsc::releaseContext, old);
            pending = 0;
        } else if (context.load() && checkedPcsc({"SCardIsValidContext", &tracer}, &Pcsc::isValidContext,
                                                 context.load()) != SCARD_S_SUCCESS) {
            // The slot is emptied as the handle is released, so the test below sees 0 and opens a
            // new context in the same turn.
            checkedPcsc({"SCardReleaseContext", &tracer}, &Pcsc::releaseContext, context.exchange(0));
        }
        if (context.load()) {
            listStep = pending == 0 && bListNeeded;
        } else {
            // Wait for the smart-card service, an hour at most, in slices that let a stop request through.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
            bool stopped = false;
            while (std::chrono::steady_clock::now() < deadline) {
                if (waitForStop(0)) {
                    stopped = true;
                    break;
                }
                if (checkedPcsc({"SCardAccessStartedEvent", &tracer}, &Pcsc::waitForServiceStarted, 250)) break;
                if (waitForStop(250)) {
                    stopped = true;
                    break;
                }
            }
            if (stopped) {
                result = asLong(SCARD_E_CANCELLED);
                break;
            }
            SCARDCONTEXT fresh = 0;
            const LONG rc =
                checkedPcsc({"SCardEstablishContext", &tracer}, &Pcsc::establishContext, SCARD_SCOPE_USER, &fresh);
            trace(
                formatText("SmartCardConnectionNotifier::waitForSmartCardInsertion::SCardEstablishContext (Return "
                           "= 0x%08X)",
                           static_cast<unsigned>(rc)));
            if (rc != SCARD_S_SUCCESS) {
                // Steps 2 and 3 are skipped, and step 4 treats this like any other failure,
                // including a restart if one is allowed.
                pending = rc;
            } else {
                // The watch's own context from now on: the waits use it and a stop cancels through it.
                context.store(fresh);
                pending = 0;
                // A new context always gets a new reader list, whatever bListNeeded says, as
                // readers may have changed while there was none.
                listStep = true;
            }
        }
        // 2. Reader list
        if (listStep) {
            bListNeeded = false;
            std::vector<std::wstring> names;
            LONG rc = checkedPcsc({"SCardListReadersW", &tracer}, &Pcsc::listReaders, context.load(), names);
            trace(
                formatText("SmartCardConnectionNotifier::waitForSmartCardInsertion::SCardListReaders (Return = "
                           "0x%08X)",
                           static_cast<unsigned>(rc)));
            // Having no readers is a normal state here. The empty list reports the known ones as
            // removed, and the wait goes on with the pseudo reader alone.
            if (isStatus(rc, SCARD_E_NO_READERS_AVAILABLE)) {
                rc = 0;
                names.clear();
            }
            if (stopSet()) {
                result = asLong(SCARD_E_CANCELLED);
                break;
            }
            // When the service or session is lost, the readers are reported as removed at once.
            // Other errors leave the entries as they are for step 4.
            if (rc == 0 || sessionEnded(rc) || serviceGone(rc)) {
                trace("SmartCardConnectionNotifier::waitForSmartCardInsertion::getReaderStates call");
                getReaderStates(rc == 0 ? names : std::vector<std::wstring>());
                trace(
                    formatText("SmartCardConnectionNotifier::waitForSmartCardInsertion::getReaderStates return "
                               "(dwRdrCount : %u)",
                               static_cast<unsigned>(entries.size())));
            }
            pending = rc;
        }
        // 3. Wait
        if (stopSet()) {
            result = asLong(SCARD_E_CANCELLED);
            break;
        }
        if (pending == 0) {
            // Rebuilt for every wait, because szReader points into the names held by the entries.
            // The entries must not change until the call returns.
            std::vector<SCARD_READERSTATEW> states(entries.size());
            for (size_t i = 0; i < entries.size(); ++i) {
                states[i] = SCARD_READERSTATEW{};
                states[i].szReader = entries[i].name.c_str();
                // Passing the state already handled makes the call return at once if something
                // changed since, for example while a listener was busy with an event.
                states[i].dwCurrentState = entries[i].currentState;
            }
            trace("SmartCardConnectionNotifier::waitForSmartCardInsertion::SCardGetStatusChange call");
            LONG rc = checkedPcsc({"SCardGetStatusChangeW", &tracer}, &Pcsc::getStatusChange, context.load(),
                                  kWaitMilliseconds, states.data(), static_cast<DWORD>(states.size()));
            trace(
                formatText("SmartCardConnectionNotifier::waitForSmartCardInsertion::SCardGetStatusChange (Return "
                           "= 0x%08X)",
                           static_cast<unsigned>(rc)));
            if (stopSet()) {
                result = asLong(SCARD_E_CANCELLED);
                break;
            }
            for (size_t i = 0; i < entries.size(); ++i) {
                entries[i].eventState = states[i].dwEventState;
                // Clamped to the size of Entry::atr, so the copy below stays within it.
                entries[i].atrLength = std::min<DWORD>(states[i].cbAtr, sizeof(entries[i].atr));
                std::copy(states[i].rgbAtr, states[i].rgbAtr + entries[i].atrLength, entries[i].atr);
            }
            // A watched reader is gone before its removal was noticed. The new list on the next
            // turn drops it and reports it as removed.
            if (isStatus(rc, SCARD_E_UNKNOWN_READER)) {
                bListNeeded = true;
                // Counts as success: an hour without changes only starts the next wait.
                rc = 0;
            } else if (isStatus(rc, SCARD_E_TIMEOUT)) {
                rc = 0;
            } else if (rc == 0) {
                rc = scanChanges();
            }
            pending = rc;
        }
        // 4. Outcome
        if (stopSet()) {
            result = asLong(SCARD_E_CANCELLED);
            break;
        }
        if (pending == 0) continue;
        // Only the context is replaced. The entries keep their states, so readers and cards that
        // are still there are not reported again.
        if (isStatus(pending, SCARD_F_INTERNAL_ERROR)) {
            if (const SCARDCONTEXT old = context.exchange(0))
                checkedPcsc({"SCardReleaseContext", &tracer}, &Pcsc::releaseContext, old);
            continue;
        }
        if (serviceGone(pending) || sessionEnded(pending)) {
            trace("SmartCardConnectionNotifier::waitForSmartCardInsertion::getReaderStates 2 call");
            // Reports what is still listed as removed before the service or session event, so
            // listeners hear of the readers first. If step 2 has already done so, only entry 0 is
            // left and nothing is sent.
            getReaderStates({});
            trace(
                formatText("SmartCardConnectionNotifier::waitForSmartCardInsertion::getReaderStates 2 return "
                           "(dwRdrCount : %u)",
                           static_cast<unsigned>(entries.size())));
            if (const SCARDCONTEXT old = context.exchange(0))
                checkedPcsc({"SCardReleaseContext", &tracer}, &Pcsc::releaseContext, old);
            if (serviceGone(pending)) {
                notify(isStatus(pending, SCARD_E_SERVICE_STOPPED) ? notifier_event::kServiceStopped
                                                                  : notifier_event::kServiceUnavailable,
                       "", "", 0);
                // A pause before trying again, which a stop request cuts short.
                if (waitForStop(250)) {
                    result = asLong(SCARD_E_CANCELLED);
                    break;
                }
                if (bRestartAfterServiceStop) {
                    bListNeeded = true;
                    continue;
                }
            } else {
                notify(notifier_event::kSessionEnded, "", "", 0);
                if (bRestartAfterCancel) {
                    bListNeeded = true;
                    continue;
                }
            }
            result = pending;
            break;
        }
        // Any other status ends the watch without an event of its own. It can be read only through
        // getExitCode().
        result = pending;
        break;
    }
    entries.clear();
    // Both slots are emptied, so no handle is left for the destructor to release, and a late
    // cancelWait finds 0.
    if (const SCARDCONTEXT old = context.exchange(0))
        checkedPcsc({"SCardReleaseContext", &tracer}, &Pcsc::releaseContext, old);
    if (const SCARDCONTEXT untaken = pendingContext.exchange(0))
        checkedPcsc({"SCardReleaseContext", &tracer}, &Pcsc::releaseContext, untaken);
    trace(formatText("SmartCardConnectionNotifier::waitForSmartCardInsertion ending (Return = 0x%08X)",
                     static_cast<unsigned>(result)));
    return result;
}

// ---- reader manager

ScReaderManager::ScReaderManager(core::Logger* logger) : m_pLogger(logger)
{
    // Fills the list at once, so getReaders() can be used without monitoring. If the query fails,
    // the list is empty.
    refreshReaders();
}

ScReaderManager::~ScReaderManager()
{
    // Must come first: the watcher calls onSmartCardEvent on this object, which reads the
    // listeners and the reader list cleared below.
    stopMonitoring();
    clearListeners();
    std::lock_guard<std::mutex> lock(m_readersMutex);
    m_readers.clear();
}

void ScReaderManager::addListener(Listener listener)
{
    // The listener list has no lock, and the watcher thread walks through it during events. That
    // is why listeners are added before monitoring starts.
    m_listeners.push_back(std::move(listener));
    ++m_listenerCount;
}

void ScReaderManager::startMonitoring(bool restartAfterCancel, bool restartAfterServiceStop)
{
    // Destroying the old notifier stops its watcher. A notifier runs only once, so each start
    // needs a new one.
    m_pNotifier.reset();
    m_pNotifier = std::make_unique<SmartCardConnectionNotifier>(this, m_pLogger);
    m_pNotifier->setRestartAfterCancel(restartAfterCancel);
    m_pNotifier->setRestartAfterServiceStop(restartAfterServiceStop);
    m_pNotifier->start();
}

void ScReaderManager::stopMonitoring()
{
    if (!m_pNotifier) return;
    m_pNotifier->stop();
    m_pNotifier.reset();
}

void ScReaderManager::requestStopping()
{
    if (m_pNotifier) m_pNotifier->requestStopping();
}

bool ScReaderManager::waitFinished(std::chrono::steady_clock::time_point deadline)
{
    // With no notifier there is nothing to wait for, which counts as finished.
    return !m_pNotifier || m_pNotifier->waitFinished(deadline);
}

std::list<std::string> ScReaderManager::getReaders()
{
    std::lock_guard<std::mutex> lock(m_readersMutex);
    // Returns a copy, so the caller can go through it without the lock while the watcher changes
    // the list.
    return m_readers;
}

bool ScReaderManager::refreshReaders()
{
    std::lock_guard<std::mutex> lock(m_readersMutex);
    // Cleared before the query, so a failure leaves an empty list rather than an outdated one. The
    // lock is held throughout, and a reader event arriving meanwhile is applied to the new list.
    m_readers.clear();
    std::vector<std::string> names;
    if (listAllowedReaders(kAllExcludedReaders, names) != SCARD_S_SUCCESS) return false;
    m_readers.assign(names.begin(), names.end());
    return true;
}

void ScReaderManager::addReader(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_readersMutex);
    // The same name comes more than once: from refreshReaders, from the watcher's first listing,
    // which reports every reader as added, and again with each card insertion.
    if (std::find(m_readers.begin(), m_readers.end(), name) == m_readers.end()) m_readers.push_back(name);
}

void ScReaderManager::removeReader(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_readersMutex);
    m_readers.remove(name);
}

void ScReaderManager::clearListeners()
{
    // Not locked, so it must not run while a watcher may be delivering events; the destructor
    // stops monitoring first.
    m_listeners.clear();
    m_listenerCount = 0;
}

// Runs on the watcher thread. The reader list is updated before the listeners are told, so a
// listener calling getReaders() sees the change. The list's lock is not held during the callbacks,
// so that call does not block on it. The time a listener takes delays the watcher's next wait.
void ScReaderManager::onSmartCardEvent(uint32_t code, const std::string& reader, const std::string& card, uint32_t)
{
    auto tell = [&](const std::string& name, ScEvent event) {
        for (const auto& listener : m_listeners)
            if (listener) listener(name, event);
    };
    switch (code) {
        case notifier_event::kCardInserted:
            transportInfo(m_pLogger,
                          formatText("\tSmartcard '%s' inserted on reader '%s'\n", card.c_str(), reader.c_str()));
            addReader(reader);
            tell(reader, ScEvent::CardInserted);
            break;
        case notifier_event::kCardRemoved:
            transportInfo(m_pLogger,
                          formatText("\tSmartcard '%s' removed on reader '%s'\n", card.c_str(), reader.c_str()));
            // The reader stays in the list, since only its card is gone.
            tell(reader, ScEvent::CardRemoved);
            break;
        case notifier_event::kReaderAdded:
            transportInfo(m_pLogger, formatText("\tReader '%s' connected to system\n", reader.c_str()));
            addReader(reader);
            tell(reader, ScEvent::ReaderAdded);
            break;
        case notifier_event::kReaderRemoved:
            transportInfo(m_pLogger, formatText("\tReader '%s' removed to system\n", reader.c_str()));
            removeReader(reader);
            tell(reader, ScEvent::ReaderRemoved);
            break;
        case notifier_event::kServiceStopped:
        case notifier_event::kServiceUnavailable:
            // Only logged. Listeners learn of the loss through the reader removals sent before it.
            transportInfo(m_pLogger, "\tSmartcard service stopped\n");
            break;
        case notifier_event::kSessionEnded:
            transportInfo(m_pLogger, "\tSmartcard Session finished\n");
            // Sent before the watcher checks whether it may restart, so with restartAfterCancel
            // set further events can follow. No single reader is concerned, hence the empty name.
            tell(std::string(), ScEvent::MonitoringFinished);
            break;
        default:
            break;
    }
}

}  // namespace scframework::iso7816
