// Keeps the card connection in use during long pauses (PIN entry, building the card object) by asking PC/SC
// for the card's status every 250 ms on a worker thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/WinTypes.h"

namespace scframework::iso7816 {

class CardKeepAliveThread
{
public:
    /// Starts the thread on the card handle (not owned: the same handle the card's reader uses).
    static std::unique_ptr<CardKeepAliveThread> start(SCARDHANDLE hCard);
    ~CardKeepAliveThread();
    CardKeepAliveThread(const CardKeepAliveThread&) = delete;
    CardKeepAliveThread& operator=(const CardKeepAliveThread&) = delete;

    /// Asks the thread to stop and waits until it has ended (within one polling period and one status query);
    /// 0 when no thread runs. A second call finds no thread.
    DWORD stop();
    /// Whether the thread is still running (it ends by itself at the first failing status query).
    bool isRunning() const { return m_bRunning.load(); }
    DWORD getThreadId() const { return m_dwThreadId; }

    static constexpr int kPollMilliseconds = 250;

private:
    explicit CardKeepAliveThread(SCARDHANDLE hCard);
    void run();

    DWORD m_dwThreadId = 0;
    std::thread m_thread;
    SCARDHANDLE m_hCard;
    std::mutex m_mutex;
    std::condition_variable m_stopEvent;
    bool m_bStopSignalled = false;
    std::atomic<bool> m_bRunning{false};
};

}  // namespace scframework::iso7816
