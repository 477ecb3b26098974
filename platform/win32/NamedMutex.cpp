// Named mutexes on Windows: kernel mutexes created with an owner-only security descriptor; an existing
// mutex is used only when it is private to the user (see Win32Security.h).
#include "platform/NamedMutex.h"

#include <windows.h>

#include <atomic>

#include "platform/FailedOpen.h"
#include "platform/Process.h"
#include "platform/StatusCodes.h"
#include "platform/Text.h"
#include "platform/win32/Win32Security.h"

namespace scframework::platform {

namespace {

class Win32NamedMutex final : public NamedMutex
{
public:
    explicit Win32NamedMutex(HANDLE handle) : m_handle(handle) {}

    ~Win32NamedMutex() override
    {
        // As on Linux: the ownerships taken through this object are given back before the handle goes,
        // and only those (another object of the same name may hold the mutex too).
        while (m_held.load() > 0 && ReleaseMutex(m_handle)) --m_held;
        CloseHandle(m_handle);
    }

    WaitResult wait(DWORD timeoutMs) override
    {
        switch (WaitForSingleObject(m_handle, timeoutMs)) {
            case WAIT_OBJECT_0:
                ++m_held;
                return WaitResult::Acquired;
            case WAIT_ABANDONED:
                ++m_held;
                return WaitResult::Abandoned;
            case WAIT_TIMEOUT:
                return WaitResult::Timeout;
            default:
                return WaitResult::Failed;
        }
    }

    bool release() override
    {
        if (!ReleaseMutex(m_handle)) return false;
        if (m_held.load() > 0) --m_held;
        return true;
    }

    HANDLE nativeHandle() const override { return m_handle; }

private:
    HANDLE m_handle;
    std::atomic<long> m_held{0};  // ownerships taken through this object and not yet given back
};

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::open(const std::string& name, bool create, bool* created, DWORD* lastError)
{
    if (created) *created = false;
    auto failWith = [&](DWORD error) { return failedOpen<NamedMutex>(lastError, error); };
    // The same names as on Linux are accepted; the kernel itself resolves the namespace prefix.
    DWORD session = 0;
    bool global = false;
    std::string base;
    if (!parseKernelObjectName(name, session, global, base)) return failWith(ERROR_INVALID_NAME);
    std::wstring wideName;
    if (!utf8ToWide(name, wideName)) return failWith(ERROR_INVALID_NAME);

    HANDLE handle = nullptr;
    bool madeObject = false;
    if (create) {
        win32::OwnerOnlySecurity security;
        if (!security.attributes()) return failWith(GetLastError() ? GetLastError() : ERROR_INTERNAL_ERROR);
        handle = CreateMutexW(security.attributes(), FALSE, wideName.c_str());
        if (!handle) return failWith(GetLastError());
        madeObject = GetLastError() != ERROR_ALREADY_EXISTS;
    } else {
        handle = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL, FALSE, wideName.c_str());
        if (!handle) return failWith(GetLastError());
    }
    // A mutex made by someone else could be shared with other users: refuse it unless it is private.
    if (!madeObject && !win32::isPrivateObject(handle)) {
        CloseHandle(handle);
        return failWith(ERROR_ACCESS_DENIED);
    }
    if (created) *created = madeObject;
    if (lastError) *lastError = madeObject ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    return std::make_unique<Win32NamedMutex>(handle);
}

}  // namespace scframework::platform
