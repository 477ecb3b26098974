// The cancel hook holder shared by a card operation and its dialog.
#include "minidriver/ui/SmartcardPinOperations.h"

namespace tessel::minidriver {

void CancelHookHolder::set(std::shared_ptr<CardOperationCancel> hook)
{
    std::shared_ptr<CardOperationCancel> callNow;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_hook = std::move(hook);
        if (m_bCancelRequested && m_hook) callNow = m_hook;
    }
    if (callNow) callNow->cancel();
}

void CancelHookHolder::reset()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_hook.reset();
}

bool CancelHookHolder::cancel(bool release)
{
    std::shared_ptr<CardOperationCancel> hook;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bCancelRequested = true;
        hook = m_hook;
        if (release) m_hook.reset();
    }
    // Called outside the lock: the hook may block on the reader, and the operation's thread may place or
    // remove its hook meanwhile.
    if (hook) hook->cancel();
    return hook != nullptr;
}

bool CancelHookHolder::holdsHook() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_hook != nullptr;
}

bool CancelHookHolder::cancelRequested() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_bCancelRequested;
}

}  // namespace tessel::minidriver
