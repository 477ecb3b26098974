// Named inter-process mutexes over the platform's NamedMutex.
#include "scframework/core/IpcMutex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"
#include "platform/StatusCodes.h"
#include "scframework/core/Logger.h"

namespace scframework::core {

namespace {

std::string replaceBlanks(std::string text)
{
    std::replace(text.begin(), text.end(), ' ', '_');
    return text;
}

// The record beside a mutex is named with a prefix of its own in the mutex's namespace, so that it meets no
// name of a mutex or segment of the caches, whatever follows their prefixes.
constexpr const char* kHolderRecordPrefix = "Tessel_Holder_";
constexpr std::size_t kHolderRecordSize = 64;
// Words shared between processes: only lock-free atomics work on them.
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

std::uint64_t steadyMilliseconds()
{
    // A clock of the whole machine (boot-based), the same in every process.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

std::string IPCMutex::sessionName(const std::string& name, unsigned sessionId)
{
    if (sessionId == 0xFFFFFFFFu) return replaceBlanks("Local\\" + name);
    return replaceBlanks("Session\\" + std::to_string(sessionId) + "\\" + name);
}

std::string IPCMutex::globalName(const std::string& name)
{
    return replaceBlanks("Global\\" + name);
}

IPCMutex::IPCMutex(const std::string& name, unsigned sessionId)
    : m_name(sessionName(name, sessionId)), m_holderName(sessionName(kHolderRecordPrefix + name, sessionId))
{
    open(true, nullptr);
}

IPCMutex::IPCMutex(bool openExistingOnly, const std::string& name, bool keepHandle, Logger* logger)
    : m_name(globalName(name)), m_holderName(globalName(kHolderRecordPrefix + name)), m_bKeepHandle(keepHandle)
{
    open(!openExistingOnly, logger);
}

// Its words are read and written atomically where they lie; the bytes come from outside this process, and any
// value they hold makes at worst a wait that is skipped for a while (the card is read then) or one that is not.
struct IPCMutex::HolderRecord
{
    std::uint64_t holds;        // ownerships taken and given back, by every process that shares the record
    std::uint64_t stalledHold;  // 1 + the value of holds through a whole wait that timed out; 0 for none
    std::uint64_t stalledAt;    // steadyMilliseconds() when it was marked
};

IPCMutex::HolderRecord* IPCMutex::holderRecord() const
{
    if (!m_holder || m_holder->size() < sizeof(HolderRecord)) return nullptr;
    return reinterpret_cast<HolderRecord*>(m_holder->data());
}

void IPCMutex::noteHoldChange() const
{
    if (HolderRecord* record = holderRecord()) std::atomic_ref<std::uint64_t>(record->holds).fetch_add(1);
}

void IPCMutex::shareStalledHolders(DWORD skipMs)
{
    m_dwSkipMs = skipMs;
    if (m_holder || !m_hMutex) return;
    m_holder = platform::SharedMemory::open(m_holderName, kHolderRecordSize, true);
    if (!m_holder)
        logDebug(g_pLogger.get(), L"IPCMutex: no holder record beside %hs; its waits are not shared", m_name.c_str());
}

namespace {

// Handles kept open until the process ends (the keepHandle form in the process that created the mutex). Not
// destroyed with the static objects: a thread may still keep one while they are destroyed at exit.
// A std::mutex has a constant initialiser and nothing to destroy here, so it stays usable at exit.
std::mutex& keptLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<std::unique_ptr<platform::NamedMutex>>*& keptHandles()
{
    static std::vector<std::unique_ptr<platform::NamedMutex>>* kept = nullptr;
    return kept;
}

void keepUntilExit(std::unique_ptr<platform::NamedMutex> mutex)
{
    std::lock_guard<std::mutex> guard(keptLock());
    auto*& kept = keptHandles();
    if (!kept) kept = new std::vector<std::unique_ptr<platform::NamedMutex>>;
    kept->push_back(std::move(mutex));
}

}  // namespace

void releaseKeptMutexes()
{
    std::lock_guard<std::mutex> guard(keptLock());
    auto*& kept = keptHandles();
    delete kept;
    kept = nullptr;
}

IPCMutex::~IPCMutex()
{
    if (m_bKeepHandle && m_hMutex) keepUntilExit(std::move(m_hMutex));
}

void IPCMutex::open(bool create, Logger* logger)
{
    m_hMutex = platform::NamedMutex::open(m_name, false);
    if (!create) return;
    if (m_hMutex) {
        m_bKeepHandle = false;  // another process made it
        return;
    }
    bool created = false;
    DWORD error = ERROR_SUCCESS;
    m_hMutex = platform::NamedMutex::open(m_name, true, &created, &error);
    logTrace(logger, L"CreateMutex return 0x%p (Error : 0x%08X)", static_cast<void*>(getHandle()), error);
    if (error == ERROR_ALREADY_EXISTS) m_bKeepHandle = false;
}

HANDLE IPCMutex::getHandle() const noexcept
{
    return m_hMutex ? m_hMutex->nativeHandle() : nullptr;
}

bool IPCMutex::lock(DWORD timeoutMs)
{
    m_bSkipped = false;
    if (!m_hMutex) {
        m_dwLastWait = WAIT_FAILED;
        logDebug(g_pLogger.get(), L"IPCMutex::lock: no mutex %hs", m_name.c_str());
        return false;
    }
    HolderRecord* record = timeoutMs != 0 && timeoutMs != INFINITE ? holderRecord() : nullptr;
    std::uint64_t hold = 0;
    platform::NamedMutex::WaitResult result;
    if (record) {
        // A free or abandoned mutex is taken at once; only a busy one is looked at more closely.
        result = m_hMutex->wait(0);
        if (result == platform::NamedMutex::WaitResult::Timeout) {
            hold = std::atomic_ref<std::uint64_t>(record->holds).load();
            const std::uint64_t stalled = std::atomic_ref<std::uint64_t>(record->stalledHold).load();
            const std::uint64_t at = std::atomic_ref<std::uint64_t>(record->stalledAt).load();
            const std::uint64_t now = steadyMilliseconds();
            if (stalled != 0 && stalled == hold + 1 && now >= at && now - at < m_dwSkipMs) {
                // The holder that outlasted a whole wait still holds it: waiting again would cost the same.
                m_dwLastWait = WAIT_TIMEOUT;
                m_bSkipped = true;
                m_dwStallAgeMs = static_cast<DWORD>(now - at);
                return false;
            }
            result = m_hMutex->wait(timeoutMs);
        }
    } else {
        result = m_hMutex->wait(timeoutMs);
    }
    switch (result) {
        case platform::NamedMutex::WaitResult::Acquired:
            m_dwLastWait = WAIT_OBJECT_0;
            noteHoldChange();
            return true;
        case platform::NamedMutex::WaitResult::Abandoned:
            m_dwLastWait = WAIT_ABANDONED;
            noteHoldChange();
            logDebug(g_pLogger.get(), L"IPCMutex::lock: %hs was abandoned by its owner", m_name.c_str());
            return true;
        case platform::NamedMutex::WaitResult::Timeout:
            m_dwLastWait = WAIT_TIMEOUT;
            // Marked only when no ownership changed hands during the whole wait: a busy mutex whose holders
            // come and go is never taken for a stalled one.
            if (record && std::atomic_ref<std::uint64_t>(record->holds).load() == hold) {
                std::atomic_ref<std::uint64_t>(record->stalledAt).store(steadyMilliseconds());
                std::atomic_ref<std::uint64_t>(record->stalledHold).store(hold + 1);
                logDebug(g_pLogger.get(),
                         L"IPCMutex::lock: %hs held through a wait of %u ms; its holder is marked stalled",
                         m_name.c_str(), timeoutMs);
            }
            return false;
        default:
            m_dwLastWait = WAIT_FAILED;
            return false;
    }
}

bool IPCMutex::unlock()
{
    if (!m_hMutex) return false;
    // Counted before the mutex is given back, so that the next holder is never taken for this one.
    noteHoldChange();
    return m_hMutex->release();
}

}  // namespace scframework::core
