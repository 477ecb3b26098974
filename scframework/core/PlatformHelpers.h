// Thin helpers over the platform: host and module paths, version strings, sessions, registry readers
// under HKEY_LOCAL_MACHINE, desktop state, special folders, and a stoppable worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Folders.h"
#include "platform/Registry.h"
#include "platform/WinTypes.h"

namespace scframework::core {

// ---- Paths ----------------------------------------------------------------------------------------------

/// Full path of the host executable as narrow text (UTF-8 on Linux, toNarrowString on Windows).
std::string getProcessPath();
/// The same for a module; a null module is the host executable.
std::string getModulePath(HMODULE module);
/// The file name with extension of getProcessPath ("lsass.exe").
std::string getProcessFileName();
/// Position of the last '\' or '/'; npos when there is none or the text is empty.
std::size_t findLastPathSeparator(const std::string& path);

// ---- Version resource -----------------------------------------------------------------------------------

/// One module's version strings, read through its first translation.
class FileVersionInfo
{
public:
    explicit FileVersionInfo(HMODULE module);
    virtual ~FileVersionInfo() = default;
    virtual std::wstring getProductVersion() const { return queryString(L"ProductVersion"); }
    virtual std::wstring getFileVersion() const { return queryString(L"FileVersion"); }
    virtual std::wstring getProductName() const { return queryString(L"ProductName"); }
    /// The string of that name, empty when the module has none.
    std::wstring queryString(const std::wstring& name) const;

private:
    HMODULE m_hModule;
};

// ---- Sessions -------------------------------------------------------------------------------------------

/// The session of the process; 0xFFFFFFFF on failure.
DWORD getProcessSessionId();
/// The session of the calling thread's impersonation token; 0xFFFFFFFF when it has none.
DWORD getThreadSessionId();

// ---- Registry (HKEY_LOCAL_MACHINE) ----------------------------------------------------------------------

/// A REG_SZ or REG_EXPAND_SZ value (not expanded) of at least one 16-bit unit, without its terminating
/// NUL. False, out unchanged, when the key or value is missing, of another type, empty or not text.
bool readRegistryString(const std::wstring& keyPath, const std::wstring& valueName, std::wstring& out,
                        DWORD extraFlags = 0);

/// A REG_DWORD value of exactly four bytes. False, out unchanged, for a missing value or any other type
/// or size, so that text or binary data is never taken for a number.
bool readRegistryDword(const std::wstring& keyPath, const std::wstring& valueName, DWORD& out, DWORD extraFlags = 0);

/// A REG_MULTI_SZ value: its non-empty entries are appended in order (true, also when there are none).
/// When no value of that name exists, the REG_SZ values of the subkey of that name are appended as
/// "name;data" in enumeration order (true when the subkey exists). Another type gives false, out unchanged.
bool readRegistryMultiString(const std::wstring& keyPath, const std::wstring& valueName,
                             std::vector<std::wstring>& out);

// ---- Windows state --------------------------------------------------------------------------------------

bool isWindows8OrGreater();
bool isWorkstationLocked();
bool isWindowStationVisible();

/// A special folder (CSIDL) as narrow text, not created; empty on failure.
std::string getSpecialFolderPath(int csidl);
/// The common application-data folder (CSIDL_COMMON_APPDATA).
std::string getCommonAppDataPath();

// ---- Worker thread --------------------------------------------------------------------------------------

/// Runs a job on a thread of its own until stopped. The job receives the worker and waits through
/// waitForStop(), which returns early when stop() is called.
class WorkerThread
{
public:
    explicit WorkerThread(std::function<void(WorkerThread&)> job);
    /// Stops and joins the thread when the owner did not (never from the worker itself: then it detaches),
    /// so that forgetting stop() cannot end the host process.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    /// Starts the thread; false when it is already running.
    bool start();
    /// Clears the run flag, wakes every waiter and joins the thread. From the worker thread itself it
    /// throws std::system_error (resource deadlock would occur); a failed join throws std::system_error.
    void stop();
    bool isRunning() const noexcept { return m_bRun.load(); }
    /// Waits up to `timeout` or until stop(); true while the worker should go on running.
    bool waitForStop(std::chrono::milliseconds timeout);

private:
    std::function<void(WorkerThread&)> m_job;
    std::atomic<bool> m_bRun{false};
    std::condition_variable m_condition;
    std::thread m_thread;
    std::mutex m_mutex;
};

}  // namespace scframework::core
