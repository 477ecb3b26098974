// The card keep-alive thread.
#include "scframework/iso7816/CardKeepAliveThread.h"

#include <chrono>
#include <functional>

#include "platform/pcsc/PcscCall.h"

namespace scframework::iso7816 {

using platform::checkedPcsc;
using platform::Pcsc;

CardKeepAliveThread::CardKeepAliveThread(SCARDHANDLE hCard) : m_hCard(hCard) {}

std::unique_ptr<CardKeepAliveThread> CardKeepAliveThread::start(SCARDHANDLE hCard)
{
    std::unique_ptr<CardKeepAliveThread> keepAlive(new CardKeepAliveThread(hCard));
    keepAlive->m_bRunning = true;
    try {
        keepAlive->m_thread = std::thread(&CardKeepAliveThread::run, keepAlive.get());
        keepAlive->m_dwThreadId =
            static_cast<DWORD>(std::hash<std::thread::id>()(keepAlive->m_thread.get_id()) & 0xFFFFFFFFu);
    } catch (const std::system_error&) {
        // Without a thread the owner's work goes on without keep-alive.
        keepAlive->m_bRunning = false;
    }
    return keepAlive;
}

CardKeepAliveThread::~CardKeepAliveThread()
{
    stop();
}

void CardKeepAliveThread::run()
{
    LONG last = SCARD_S_SUCCESS;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_hCard != 0 && last == SCARD_S_SUCCESS) {
        if (m_stopEvent.wait_for(lock, std::chrono::milliseconds(kPollMilliseconds),
                                 [this] { return m_bStopSignalled; }))
            break;
        const SCARDHANDLE hCard = m_hCard;
        lock.unlock();
        WCHAR names[256];
        DWORD nameLength = 256;
        BYTE atr[32];
        DWORD atrLength = 32;
        DWORD state = 0, protocol = 0;
        last = checkedPcsc({"SCardStatusW", nullptr}, &Pcsc::status, hCard, names, &nameLength, &state, &protocol, atr,
                           &atrLength);
        std::this_thread::yield();
        lock.lock();
    }
    m_bRunning = false;
}

DWORD CardKeepAliveThread::stop()
{
    if (!m_thread.joinable()) return 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopSignalled = true;
    }
    m_stopEvent.notify_all();
    // The thread reads this object until it returns, so it is waited for to the end: it leaves its wait at
    // once and at most one status query is in flight.
    m_thread.join();
    m_hCard = 0;
    m_dwThreadId = 0;
    return 0;
}

}  // namespace scframework::iso7816
