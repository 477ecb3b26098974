// Card-event notifier and reader manager: one watcher thread reports card insertion and removal and reader
// arrival and departure to the manager, which keeps the reader list and calls its listeners.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Text.h"
#include "platform/pcsc/Pcsc.h"
#include "scframework/iso7816/TransportLog.h"

namespace scframework::core {
class Logger;
}

namespace scframework::iso7816 {

/// Events given to the reader manager's listeners.
enum class ScEvent : uint32_t {
    CardInserted = 0,
    ReaderAdded = 1,
    ReaderRemoved = 2,
    CardRemoved = 3,
    MonitoringFinished = 4
};

/// The notifier's event codes.
namespace notifier_event {
constexpr uint32_t kCardInserted = 0, kCardRemoved = 2, kReaderAdded = 4, kReaderRemoved = 5, kServiceStopped = 6,
                   kServiceUnavailable = 7, kSessionEnded = 8;
}

class ISmartCardConnectionNotifierRef
{
public:
    virtual ~ISmartCardConnectionNotifierRef() = default;
    /// Names are UTF-8.
    virtual void onSmartCardEvent(uint32_t code, const std::string& reader, const std::string& card, uint32_t value)
    {
        (void)code, (void)reader, (void)card, (void)value;
    }
};

class SmartCardConnectionNotifier
{
public:
    SmartCardConnectionNotifier(ISmartCardConnectionNotifierRef* listener, core::Logger* logger);
    virtual ~SmartCardConnectionNotifier();

    void setRestartAfterServiceStop(bool value) { m_bRestartAfterServiceStop = value; }
    void setRestartAfterCancel(bool value) { m_bRestartAfterCancel = value; }
    void start();
    /// Stops the thread and waits until it has ended; E_FAIL when no thread was started.
    HRESULT stop();
    /// Asks the thread to stop without waiting.
    void requestStopping();
    /// After requestStopping: waits until `deadline` at most for the thread to finish its work,
    /// cancelling the PC/SC wait again in short steps; true once it has (or none was started). It
    /// waits for the thread's last step, not for the thread to end, so the loader lock may be held.
    bool waitFinished(std::chrono::steady_clock::time_point deadline);
    /// Started and not yet stopped.
    bool isRunning() const { return m_thread.joinable(); }
    /// The watcher thread's result, once it has ended.
    LONG getExitCode() const { return m_exitCode.load(); }

    static constexpr DWORD kWaitMilliseconds = 3600000;

private:
    struct Entry
    {
        platform::WString name;  // own copy of the reader name
        DWORD currentState = 0;
        DWORD eventState = 0;
        DWORD atrLength = 0;
        BYTE atr[36] = {};
    };

    void threadProc();
    LONG waitForSmartCardInsertion();
    void getReaderStates(const std::vector<std::wstring>& names);
    LONG scanChanges();
    void notify(uint32_t code, const std::string& reader, const std::string& card, uint32_t value);
    bool stopSet();
    /// Waits up to ms for the stop request; true when it came.
    bool waitForStop(DWORD ms);
    void trace(const std::string& line);

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_stopEvent;
    bool m_bStopSignalled = false;
    bool m_bStarted = false;
    std::atomic<bool> m_bFinished{false};
    std::atomic<SCARDCONTEXT> m_pendingContext{0};
    std::atomic<SCARDCONTEXT> m_context{0};
    ISmartCardConnectionNotifierRef* m_pListener;
    core::Logger* m_pLogger;
    /// Traces the watcher's PC/SC calls through m_pLogger.
    LoggerPcscTracer m_tracer;
    bool m_bRestartAfterServiceStop = false;
    bool m_bRestartAfterCancel = false;
    std::atomic<bool> m_bStopping{false};
    std::atomic<LONG> m_exitCode{0};
    std::vector<Entry> m_entries;  // entry 0 is the plug-and-play pseudo reader; grows with the readers attached
    bool m_bListNeeded = true;
};

class ScReaderManager : public ISmartCardConnectionNotifierRef
{
public:
    using Listener = std::function<void(const std::string& reader, ScEvent event)>;

    explicit ScReaderManager(core::Logger* logger);
    ~ScReaderManager() override;

    /// Listeners are added before monitoring starts.
    void addListener(Listener listener);
    void startMonitoring(bool restartAfterCancel, bool restartAfterServiceStop);
    void stopMonitoring();
    void requestStopping();
    /// After requestStopping: waits until `deadline` at most for the watcher to finish its work.
    bool waitFinished(std::chrono::steady_clock::time_point deadline);
    /// A watcher runs: the manager has one and it was started.
    bool isMonitoring() const { return m_pNotifier && m_pNotifier->isRunning(); }
    std::list<std::string> getReaders();
    bool refreshReaders();
    void addReader(const std::string& name);
    void removeReader(const std::string& name);
    void clearListeners();
    void onSmartCardEvent(uint32_t code, const std::string& reader, const std::string& card, uint32_t value) override;

private:
    std::unique_ptr<SmartCardConnectionNotifier> m_pNotifier;
    core::Logger* m_pLogger;
    std::list<std::string> m_readers;
    std::mutex m_readersMutex;
    std::list<Listener> m_listeners;
    size_t m_listenerCount = 0;
};

}  // namespace scframework::iso7816
