// The clock that the prompts time their dialogs and waits with: the system's steady clock, or a virtual
// clock that tests move by hand, so that time-outs and races play out in a fixed order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace scframework::platform {

class Clock
{
public:
    virtual ~Clock() = default;
    /// Milliseconds since an arbitrary start.
    virtual uint64_t nowMs() = 0;
    /// Waits on `cv` (with `lock` held on entry and on return) until `done` holds or the clock reaches
    /// `deadlineMs`; returns `done()`.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadlineMs,
                           const std::function<bool()>& done) = 0;
    /// The same for a relative time.
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t durationMs,
                 const std::function<bool()>& done)
    {
        return waitUntil(lock, cv, nowMs() + durationMs, done);
    }
};

/// The steady clock of the system.
Clock& systemClock();

/// A clock that stands still until advance() moves it. Waiters block until their condition holds or
/// the virtual deadline is passed; waiters look again within a
/// millisecond of real time after advance() (they poll, so no waiter object is ever touched by another
/// thread).
class VirtualClock : public Clock
{
public:
    uint64_t nowMs() override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadlineMs,
                   const std::function<bool()>& done) override;
    /// Moves the clock forward and wakes every waiter.
    void advance(uint64_t ms);
    /// How many threads wait on this clock right now.
    size_t waiters();
    /// Waits (in real time, at most `realMs`) until at least `count` threads wait on this clock; true when
    /// they do. Lets a test move time only once the threads it drives have reached their waits.
    bool waitForWaiters(size_t count, uint64_t realMs = 10000);

private:
    std::atomic<uint64_t> m_now{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_waiters = 0;
};

}  // namespace scframework::platform
