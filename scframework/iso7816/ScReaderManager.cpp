// The card-event notifier's watcher thread and the reader manager.
#include "scframework/iso7816/ScReaderManager.h"

#include <algorithm>
#include <chrono>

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

std::string toUtf8(const platform::WString& name)
{
    std::string out;
    if (!platform::utf16ToUtf8(name, out)) return std::string();
    return out;
}

bool sessionEnded(LONG rc)
{
    return isStatus(rc, kErrorBrokenPipe) || isStatus(rc, SCARD_E_SYSTEM_CANCELLED);
}

bool serviceGone(LONG rc)
{
    return isStatus(rc, SCARD_E_SERVICE_STOPPED) || isStatus(rc, SCARD_E_NO_SERVICE);
}
}  // namespace

SmartCardConnectionNotifier::SmartCardConnectionNotifier(ISmartCardConnectionNotifierRef* listener,
                                                         core::Logger* logger)
    : m_pListener(listener), m_pLogger(logger), m_tracer(logger)
{
}

SmartCardConnectionNotifier::~SmartCardConnectionNotifier()
{
    trace("~SmartCardConnectionNotifier -->");
    if (m_thread.joinable()) stop();
    const SCARDCONTEXT pending = m_pendingContext.exchange(0);
    if (pending) checkedPcsc({"SCardReleaseContext", &m_tracer}, &Pcsc::releaseContext, pending);
    m_pListener = nullptr;
    trace("<-- ~SmartCardConnectionNotifier");
}

void SmartCardConnectionNotifier::trace(const std::string& line)
{
    if (transportTraceOn(m_pLogger)) transportTrace(m_pLogger, line);
}

void SmartCardConnectionNotifier::start()
{
    trace("SmartCardConnectionNotifier::start()");
    if (!m_pListener || m_bStarted) return;
    SCARDCONTEXT context = 0;
    if (checkedPcsc({"SCardEstablishContext", &m_tracer}, &Pcsc::establishContext, SCARD_SCOPE_USER, &context) !=
        SCARD_S_SUCCESS)
        context = 0;
    m_pendingContext = context;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopSignalled = false;
    }
    m_bStopping = false;
    m_bFinished = false;
    m_bStarted = true;
    try {
        m_thread = std::thread(&SmartCardConnectionNotifier::threadProc, this);
    } catch (const std::system_error&) {
        m_bStarted = false;
        const SCARDCONTEXT pending = m_pendingContext.exchange(0);
        if (pending) checkedPcsc({"SCardReleaseContext", &m_tracer}, &Pcsc::releaseContext, pending);
    }
}

bool SmartCardConnectionNotifier::stopSet()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStopSignalled;
}

bool SmartCardConnectionNotifier::waitForStop(DWORD ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_stopEvent.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStopSignalled; });
}

void SmartCardConnectionNotifier::requestStopping()
{
    trace("SmartCardConnectionNotifier::requestStopping");
    if (m_thread.joinable()) {
        m_bStopping.exchange(true);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStopSignalled = true;
        }
        m_stopEvent.notify_all();
        if (const SCARDCONTEXT context = m_context.load())
            checkedPcsc({"SCardCancel", &m_tracer}, &Pcsc::cancel, context);
        trace("SmartCardConnectionNotifier::requestStopping () end");
    }
    trace("SmartCardConnectionNotifier::requestStopping end");
}

bool SmartCardConnectionNotifier::waitFinished(std::chrono::steady_clock::time_point deadline)
{
    if (!m_thread.joinable()) return true;
    while (!m_bFinished.load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            trace("SmartCardConnectionNotifier::waitFinished => the watcher thread did not finish in time");
            return false;
        }
        if (const SCARDCONTEXT context = m_context.load())
            checkedPcsc({"SCardCancel", &m_tracer}, &Pcsc::cancel, context);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

HRESULT SmartCardConnectionNotifier::stop()
{
    trace(formatText("SmartCardConnectionNotifier::stop(%d)", 500));
    if (!m_thread.joinable()) {
        trace("SmartCardConnectionNotifier::stop end on FAIL");
        return E_FAIL;
    }
    m_bStopping.exchange(true);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopSignalled = true;
    }
    m_stopEvent.notify_all();
    // The thread works on this object until it returns, so the stop waits for its end, cancelling the PC/SC
    // wait again in short steps in case the cancel reached PC/SC before the wait began.
    const auto begin = std::chrono::steady_clock::now();
    bool reported = false;
    while (!m_bFinished.load()) {
        if (const SCARDCONTEXT context = m_context.load())
            checkedPcsc({"SCardCancel", &m_tracer}, &Pcsc::cancel, context);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!reported && std::chrono::steady_clock::now() - begin > std::chrono::milliseconds(500)) {
            trace("SmartCardConnectionNotifier::stop => still waiting for the watcher thread");
            reported = true;
        }
    }
    m_thread.join();
    trace("SmartCardConnectionNotifier::stop end");
    return S_OK;
}

void SmartCardConnectionNotifier::threadProc()
{
    LONG rc;
    trace("SmartCardConnectionNotifier::_ThreadProc waitForSmartCardInsertion");
    try {
        rc = waitForSmartCardInsertion();
        trace(formatText("SmartCardConnectionNotifier::_ThreadProc end(0x%08X)", static_cast<unsigned>(rc)));
    } catch (...) {
        trace("SmartCardConnectionNotifier::_ThreadProc EXCEPTION");
        rc = asLong(SCARD_F_INTERNAL_ERROR);
    }
    m_exitCode = rc;
    m_bFinished = true;
}

void SmartCardConnectionNotifier::notify(uint32_t code, const std::string& reader, const std::string& card,
                                         uint32_t value)
{
    if (!m_pListener || m_bStopping.load() || stopSet()) return;
    m_pListener->onSmartCardEvent(code, std::string(reader), std::string(card), value);
}

void SmartCardConnectionNotifier::getReaderStates(const std::vector<std::wstring>& names)
{
    std::vector<platform::WString> list;
    for (const auto& name : names) {
        platform::WString wide;
        if (!name.empty() && platform::wideToUtf16(name, wide)) list.push_back(wide);
    }
    if (m_entries.empty()) {
        Entry pnp;
        pnp.name = platform::kPnpNotificationReader;
        m_entries.push_back(pnp);
    }
    for (size_t i = 1; i < m_entries.size();) {
        auto found = std::find(list.begin(), list.end(), m_entries[i].name);
        if (found != list.end()) {
            list.erase(found);
            ++i;
            continue;
        }
        const std::string reader = toUtf8(m_entries[i].name);
        if ((m_entries[i].currentState & SCARD_STATE_PRESENT) && !(m_entries[i].currentState & SCARD_STATE_MUTE))
            notify(notifier_event::kCardRemoved, reader, "", 0);
        notify(notifier_event::kReaderRemoved, reader, "", 0);
        m_entries[i] = std::move(m_entries.back());
        m_entries.pop_back();
    }
    for (const auto& name : list) {
        Entry entry;
        entry.name = name;
        m_entries.push_back(entry);
        notify(notifier_event::kReaderAdded, toUtf8(name), "", 0);
    }
}

LONG SmartCardConnectionNotifier::scanChanges()
{
    if (m_entries.empty()) return 0;
    Entry& pnp = m_entries[0];
    if (pnp.eventState & SCARD_STATE_CHANGED) {
        pnp.currentState = pnp.eventState;
        m_bListNeeded = true;
    }
    LONG pending = 0;
    for (size_t i = 1; i < m_entries.size(); ++i) {
        Entry& e = m_entries[i];
        const std::string reader = toUtf8(e.name);
        if ((e.eventState & SCARD_STATE_CHANGED) && !(e.eventState & SCARD_STATE_MUTE)) {
            if ((e.eventState & SCARD_STATE_PRESENT) && !(e.currentState & SCARD_STATE_PRESENT)) {
                std::vector<std::wstring> cards;
                const LONG rc = checkedPcsc({"SCardListCardsW", &m_tracer}, &Pcsc::listCards, m_context.load(), e.atr,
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
                    if (event == 0 || event != current) notify(notifier_event::kCardInserted, reader, card, event);
                }
                if (rc != SCARD_S_SUCCESS) {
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

LONG SmartCardConnectionNotifier::waitForSmartCardInsertion()
{
    trace("SmartCardConnectionNotifier::waitForSmartCardInsertion starting");
    m_entries.clear();
    LONG pending = 0;
    m_bListNeeded = true;
    LONG result = 0;
    for (;;) {
        if (stopSet()) {
            result = asLong(SCARD_E_CANCELLED);
            break;
        }
        // 1. Context
        bool listStep = false;
        if (const SCARDCONTEXT taken = m_pendingContext.exchange(0)) {
            if (const SCARDCONTEXT old = m_context.exchange(taken))
                checkedPcsc({"SCardReleaseContext", &m_tracer}, &Pcsc::releaseContext, old);
            pending = 0;
        } else if (m_context.load() && checkedPcsc({"SCardIsValidContext", &m_tracer}, &Pcsc::isValidContext,
                                                   m_context.load()) != SCARD_S_SUCCESS) {
            checkedPcsc({"SCardReleaseContext", &m_tracer}, &Pcsc::releaseContext, m_context.exchange(0));
        }
        if (m_context.load()) {
            listStep = pending == 0 && m_bListNeeded;
        } else {
            // Wait for the smart-card service, an hour at most, in slices that let a stop request through.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
            bool stopped = false;
            while (std::chrono::steady_clock::now() < deadline) {
                if (waitForStop(0)) {
                    stopped = true;
                    break;
                }
                if (checkedPcsc({"SCardAccessStartedEvent", &m_tracer}, &Pcsc::waitForServiceStarted, 250)) break;
                if (waitForStop(250)) {
                    stopped = true;
                    break;
                }
            }
            if (stopped) {
                result = asLong(SCARD_E_CANCELLED);
                break;
            }
            SCARDCONTEXT context = 0;
            const LONG rc =
                checkedPcsc({"SCardEstablishContext", &m_tracer}, &Pcsc::establishContext, SCARD_SCOPE_USER, &context);
            trace(
                formatText("SmartCardConnectionNotifier::waitForSmartCardInsertion::SCardEstablishContext (Return "
                           "= 0x%08X)",
                           static_cast<unsigned>(rc)));
            if (rc != SCARD_S_SUCCESS) {
                pending = rc;
            } else {
                m_context = context;
                pending = 0;
                listStep = true;
            }
        }
        // 2. Reader list
        if (listStep) {
            m_bListNeeded = false;
            std::vector<std::wstring> names;
            LONG rc = checkedPcsc({"SCardListReadersW", &m_tracer}, &Pcsc::listReaders, m_context.load(), names);
            trace(
                formatText("SmartCardConnectionNotifier::waitForSmartCardInsertion::SCardListReaders (Return = "
                           "0x%08X)",
                           static_cast<unsigned>(rc)));
            if (isStatus(rc, SCARD_E_NO_READERS_AVAILABLE)) {
                rc = 0;
                names.clear();
            }
            if (stopSet()) {
                result = asLong(SCARD_E_CANCELLED);
                break;
            }
            if (rc == 0 || sessionEnded(rc) || serviceGone(rc)) {
                trace("SmartCardConnectionNotifier::waitForSmartCardInsertion::getReaderStates call");
                getReaderStates(rc == 0 ? names : std::vector<std::wstring>());
                trace(
                    formatText("SmartCardConnectionNotifier::waitForSmartCardInsertion::getReaderStates return "
                               "(dwRdrCount : %u)",
                               static_cast<unsigned>(m_entries.size())));
            }
            pending = rc;
        }
        // 3. Wait
        if (stopSet()) {
            result = asLong(SCARD_E_CANCELLED);
            break;
        }
        if (pending == 0) {
            std::vector<SCARD_READERSTATEW> states(m_entries.size());
            for (size_t i = 0; i < m_entries.size(); ++i) {
                states[i] = SCARD_READERSTATEW{};
                states[i].szReader = m_entries[i].name.c_str();
                states[i].dwCurrentState = m_entries[i].currentState;
            }
            trace("SmartCardConnectionNotifier::waitForSmartCardInsertion::SCardGetStatusChange call");
            LONG rc = checkedPcsc({"SCardGetStatusChangeW", &m_tracer}, &Pcsc::getStatusChange, m_context.load(),
                                  kWaitMilliseconds, states.data(), static_cast<DWORD>(states.size()));
            trace(
                formatText("SmartCardConnectionNotifier::waitForSmartCardInsertion::SCardGetStatusChange (Return "
                           "= 0x%08X)",
                           static_cast<unsigned>(rc)));
            if (stopSet()) {
                result = asLong(SCARD_E_CANCELLED);
                break;
            }
            for (size_t i = 0; i < m_entries.size(); ++i) {
                m_entries[i].eventState = states[i].dwEventState;
                m_entries[i].atrLength = std::min<DWORD>(states[i].cbAtr, sizeof(m_entries[i].atr));
                std::copy(states[i].rgbAtr, states[i].rgbAtr + m_entries[i].atrLength, m_entries[i].atr);
            }
            if (isStatus(rc, SCARD_E_UNKNOWN_READER)) {
                m_bListNeeded = true;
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
        if (isStatus(pending, SCARD_F_INTERNAL_ERROR)) {
            if (const SCARDCONTEXT old = m_context.exchange(0))
                checkedPcsc({"SCardReleaseContext", &m_tracer}, &Pcsc::releaseContext, old);
            continue;
        }
        if (serviceGone(pending) || sessionEnded(pending)) {
            trace("SmartCardConnectionNotifier::waitForSmartCardInsertion::getReaderStates 2 call");
            getReaderStates({});
            trace(
                formatText("SmartCardConnectionNotifier::waitForSmartCardInsertion::getReaderStates 2 return "
                           "(dwRdrCount : %u)",
                           static_cast<unsigned>(m_entries.size())));
            if (const SCARDCONTEXT old = m_context.exchange(0))
                checkedPcsc({"SCardReleaseContext", &m_tracer}, &Pcsc::releaseContext, old);
            if (serviceGone(pending)) {
                notify(isStatus(pending, SCARD_E_SERVICE_STOPPED) ? notifier_event::kServiceStopped
                                                                  : notifier_event::kServiceUnavailable,
                       "", "", 0);
                if (waitForStop(250)) {
                    result = asLong(SCARD_E_CANCELLED);
                    break;
                }
                if (m_bRestartAfterServiceStop) {
                    m_bListNeeded = true;
                    continue;
                }
            } else {
                notify(notifier_event::kSessionEnded, "", "", 0);
                if (m_bRestartAfterCancel) {
                    m_bListNeeded = true;
                    continue;
                }
            }
            result = pending;
            break;
        }
        result = pending;
        break;
    }
    m_entries.clear();
    if (const SCARDCONTEXT old = m_context.exchange(0))
        checkedPcsc({"SCardReleaseContext", &m_tracer}, &Pcsc::releaseContext, old);
    trace(formatText("SmartCardConnectionNotifier::waitForSmartCardInsertion ending (Return = 0x%08X)",
                     static_cast<unsigned>(result)));
    return result;
}

// ---- reader manager

ScReaderManager::ScReaderManager(core::Logger* logger) : m_pLogger(logger)
{
    refreshReaders();
}

ScReaderManager::~ScReaderManager()
{
    stopMonitoring();
    clearListeners();
    std::lock_guard<std::mutex> lock(m_readersMutex);
    m_readers.clear();
}

void ScReaderManager::addListener(Listener listener)
{
    m_listeners.push_back(std::move(listener));
    ++m_listenerCount;
}

void ScReaderManager::startMonitoring(bool restartAfterCancel, bool restartAfterServiceStop)
{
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
    return !m_pNotifier || m_pNotifier->waitFinished(deadline);
}

std::list<std::string> ScReaderManager::getReaders()
{
    std::lock_guard<std::mutex> lock(m_readersMutex);
    return m_readers;
}

bool ScReaderManager::refreshReaders()
{
    std::lock_guard<std::mutex> lock(m_readersMutex);
    m_readers.clear();
    std::vector<std::string> names;
    if (listAllowedReaders(kAllExcludedReaders, names) != SCARD_S_SUCCESS) return false;
    m_readers.assign(names.begin(), names.end());
    return true;
}

void ScReaderManager::addReader(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_readersMutex);
    if (std::find(m_readers.begin(), m_readers.end(), name) == m_readers.end()) m_readers.push_back(name);
}

void ScReaderManager::removeReader(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_readersMutex);
    m_readers.remove(name);
}

void ScReaderManager::clearListeners()
{
    m_listeners.clear();
    m_listenerCount = 0;
}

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
            transportInfo(m_pLogger, "\tSmartcard service stopped\n");
            break;
        case notifier_event::kSessionEnded:
            transportInfo(m_pLogger, "\tSmartcard Session finished\n");
            tell(std::string(), ScEvent::MonitoringFinished);
            break;
        default:
            break;
    }
}

}  // namespace scframework::iso7816
