// Named inter-process mutexes over the platform's NamedMutex.
#include "scframework/core/IpcMutex.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/NamedMutex.h"
#include "platform/StatusCodes.h"
#include "scframework/core/Logger.h"

namespace scframework::core {

namespace {

std::string replaceBlanks(std::string text)
{
    std::replace(text.begin(), text.end(), ' ', '_');
    return text;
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

IPCMutex::IPCMutex(const std::string& name, unsigned sessionId) : m_name(sessionName(name, sessionId))
{
    open(true, nullptr);
}

IPCMutex::IPCMutex(bool openExistingOnly, const std::string& name, bool keepHandle, Logger* logger)
    : m_name(globalName(name)), m_bKeepHandle(keepHandle)
{
    open(!openExistingOnly, logger);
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
    if (!m_hMutex) {
        m_dwLastWait = WAIT_FAILED;
        logDebug(g_pLogger.get(), L"IPCMutex::lock: no mutex %hs", m_name.c_str());
        return false;
    }
    switch (m_hMutex->wait(timeoutMs)) {
        case platform::NamedMutex::WaitResult::Acquired:
            m_dwLastWait = WAIT_OBJECT_0;
            return true;
        case platform::NamedMutex::WaitResult::Abandoned:
            m_dwLastWait = WAIT_ABANDONED;
            logDebug(g_pLogger.get(), L"IPCMutex::lock: %hs was abandoned by its owner", m_name.c_str());
            return true;
        case platform::NamedMutex::WaitResult::Timeout:
            m_dwLastWait = WAIT_TIMEOUT;
            return false;
        default:
            m_dwLastWait = WAIT_FAILED;
            return false;
    }
}

bool IPCMutex::unlock()
{
    return m_hMutex && m_hMutex->release();
}

}  // namespace scframework::core
