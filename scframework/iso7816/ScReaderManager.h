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

    void setRestartAfterServiceStop(bool value);
    void setRestartAfterCancel(bool value);
    /// Starts the watcher thread; a notifier is started once.
    void start();
    /// Stops the thread: waits for its end, kStopMilliseconds at most, cancelling its PC/SC wait again in short
    /// steps. A thread that has not ended by then is left to end by itself, with what it works on; it tells
    /// nobody anything more (an event it is delivering still ends first). E_FAIL when no thread was started.
    HRESULT stop();
    /// Asks the thread to stop without waiting.
    void requestStopping();
    /// After requestStopping: waits until `deadline` at most for the thread to finish its work, cancelling
    /// the PC/SC wait again in short steps; true once it has (or none was started). It waits for the
    /// thread's last step, not for the thread to end, so the loader lock may be held.
    bool waitFinished(std::chrono::steady_clock::time_point deadline);
    /// Started and not yet stopped.
    bool isRunning() const { return m_thread.joinable(); }
    /// The thread has finished its work (stopped, or ended by itself on a result it does not go on after).
    bool hasFinished() const;
    /// The watcher thread's result, once it has ended.
    LONG getExitCode() const;

    static constexpr DWORD kWaitMilliseconds = 3600000;
    /// The longest a stop waits for the thread.
    static constexpr unsigned kStopMilliseconds = 500;

private:
    /// What the thread works on, shared with it: a thread left to end by itself keeps it alive.
    struct Watch;

    std::shared_ptr<Watch> m_pWatch;
    std::thread m_thread;
    bool m_bStarted = false;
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
    /// A watcher runs and is still at work: started, and its thread has not ended by itself.
    bool isWatching() const { return isMonitoring() && !m_pNotifier->hasFinished(); }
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
