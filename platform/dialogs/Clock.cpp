// The system's steady clock and the virtual clock of the tests.
#include "platform/dialogs/Clock.h"

#include <chrono>

namespace scframework::platform {

namespace {

// Provides deadline waits on a caller's condition variable, against either real steady time or a
// counter that moves only when advance is called. Both waits test the condition before the
// deadline, so a condition that already holds succeeds even when time is up. The virtual clock
// also counts its waiters under its own mutex, letting another thread see that a wait has begun
// before it advances time.
class SteadyClock : public Clock
{
public:
    uint64_t nowMs() override
    {
        using namespace std::chrono;
        return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadlineMs,
                   const std::function<bool()>& done) override
    {
        while (!done()) {
            const uint64_t now = nowMs();
            if (now >= deadlineMs) return false;
            // The wait may end early or spuriously, so the loop tests the condition again and
            // computes the remaining time afresh.
            cv.wait_for(lock, std::chrono::milliseconds(deadlineMs - now));
        }
        return true;
    }
};

}  // namespace

Clock& systemClock()
{
    static SteadyClock clock;
    return clock;
}

uint64_t VirtualClock::nowMs()
{
    return m_now.load();
}

bool VirtualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadlineMs,
                             const std::function<bool()>& done)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_waiters;
    }
    m_changed.notify_all();
    bool result = false;
    for (;;) {
        if (done()) {
            result = true;
            break;
        }
        if (m_now.load() >= deadlineMs) break;
        // Polls each real millisecond, because advance changes the counter without notifying this
        // condition variable.
        cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        --m_waiters;
    }
    m_changed.notify_all();
    return result;
}

void VirtualClock::advance(uint64_t ms)
{
    m_now += ms;
}

size_t VirtualClock::waiters()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_waiters;
}

bool VirtualClock::waitForWaiters(size_t count, uint64_t realMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns false if the count is not reached within realMs of real time, whatever the virtual
    // time.
    return m_changed.wait_for(lock, std::chrono::milliseconds(realMs), [&] { return m_waiters >= count; });
}

}  // namespace scframework::platform
