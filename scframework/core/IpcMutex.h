// A named mutex shared by the processes of a session (or of the machine) that guard one shared
// resource: a cache segment, the single-sign-on data, the card-access-number prompt.
#pragma once

#include <memory>
#include <string>

#include "platform/StatusCodes.h"

namespace scframework::platform {
class NamedMutex;
class SharedMemory;
}  // namespace scframework::platform

namespace scframework::core {

class Logger;

/// Builds the kernel-object name, opens or creates the mutex and locks and unlocks it. The mutex can be
/// opened by the user of the session and the system only. A process that opened an existing mutex may
/// wait for and release it like its creator. Without a mutex (it could be neither opened nor created)
/// lock() fails, so a guarded operation never runs unguarded.
/// Closes the handles kept open by the keepHandle form, which otherwise live to the end of the process; for a
/// library unloaded with no thread of its own left.
void releaseKeptMutexes();

class IPCMutex
{
public:
    /// Session form: "Local\<name>" for session 0xFFFFFFFF, else "Session\<id>\<name>"; blanks become '_'.
    IPCMutex(const std::string& name, unsigned sessionId);

    /// Global form: "Global\<name>", blanks become '_'. With openExistingOnly the mutex is only opened;
    /// with keepHandle the handle stays open after destruction in the process that created the mutex
    /// (so it lives as long as that process).
    IPCMutex(bool openExistingOnly, const std::string& name, bool keepHandle, Logger* logger);

    virtual ~IPCMutex();
    IPCMutex(const IPCMutex&) = delete;
    IPCMutex& operator=(const IPCMutex&) = delete;

    /// Opens the mutex by name; with create, creates it (not owned) when it does not exist.
    void open(bool create, Logger* logger);

    /// Waits at most timeoutMs to own the mutex (recursively, by the calling thread). True when owned,
    /// also when the previous owner ended without releasing it (logged: the guarded data may be
    /// half-written and should be checked). False without a mutex, on time-out or failure.
    bool lock(DWORD timeoutMs);

    /// Releases one ownership; false when there is no mutex or the thread does not own it.
    bool unlock();

    /// Shares what bounded waits learn of the mutex's holder with every process that opens the mutex, through a
    /// small record beside it: a wait that times out while one and the same hold lasted throughout marks that
    /// hold stalled. A later bounded lock() in any process that finds the mutex busy and that same hold still in
    /// place (no ownership taken or given back since) returns at once without waiting (lastWaitSkipped), for up
    /// to skipMs after the mark; then it waits once again, and a wait that times out again renews the mark. A
    /// free mutex, an abandoned one and a new holder are never skipped. Every process that takes the mutex should
    /// share in this, so that its holds are told apart; without the record (it cannot be opened) lock() waits
    /// as before.
    void shareStalledHolders(DWORD skipMs);

    /// The result of the last lock(): WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED.
    DWORD lastWaitResult() const noexcept { return m_dwLastWait; }
    /// The last lock() answered WAIT_TIMEOUT at once: a stalled holder was marked; lastStallAgeMs() is the mark's
    /// age then.
    bool lastWaitSkipped() const noexcept { return m_bSkipped; }
    DWORD lastStallAgeMs() const noexcept { return m_dwStallAgeMs; }

    /// Non-null while the mutex is open.
    HANDLE getHandle() const noexcept;
    bool isValid() const noexcept { return static_cast<bool>(m_hMutex); }
    const std::string& getName() const noexcept { return m_name; }
    bool keepsHandle() const noexcept { return m_bKeepHandle; }

    /// The kernel-object names of the two forms.
    static std::string sessionName(const std::string& name, unsigned sessionId);
    static std::string globalName(const std::string& name);

private:
    /// The record beside the mutex: a count of ownerships taken and given back (so one hold is told from the
    /// next) and the mark of a stalled hold with its time. Null when not shared.
    struct HolderRecord;
    HolderRecord* holderRecord() const;
    void noteHoldChange() const;

    std::string m_name;
    std::string m_holderName;
    bool m_bKeepHandle = false;
    std::unique_ptr<platform::NamedMutex> m_hMutex;
    std::unique_ptr<platform::SharedMemory> m_holder;
    DWORD m_dwSkipMs = 0;
    DWORD m_dwLastWait = WAIT_FAILED;
    bool m_bSkipped = false;
    DWORD m_dwStallAgeMs = 0;
};

/// Holds an IPCMutex for a scope: owns() tells whether the lock was taken; the destructor releases it.
class IPCMutexLock
{
public:
    IPCMutexLock(IPCMutex& mutex, DWORD timeoutMs) : m_mutex(mutex), m_bOwned(mutex.lock(timeoutMs)) {}
    ~IPCMutexLock()
    {
        if (m_bOwned) m_mutex.unlock();
    }
    IPCMutexLock(const IPCMutexLock&) = delete;
    IPCMutexLock& operator=(const IPCMutexLock&) = delete;
    bool owns() const noexcept { return m_bOwned; }
    explicit operator bool() const noexcept { return m_bOwned; }

private:
    IPCMutex& m_mutex;
    bool m_bOwned;
};

}  // namespace scframework::core
