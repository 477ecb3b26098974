// Paths, version strings, sessions, registry readers, desktop state, folders and the worker thread.
#include "scframework/core/PlatformHelpers.h"

#include <system_error>

#include "platform/Folders.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/StatusCodes.h"
#include "platform/Text.h"
#include "platform/VersionInfo.h"
#include "scframework/core/StringUtils.h"

namespace scframework::core {

namespace {

// Registry text is UTF-16LE; one terminating NUL unit is dropped when present (a value stored without
// one keeps its last character). False for text that does not decode.
bool decodeRegistryText(const std::vector<unsigned char>& data, std::wstring& out)
{
    platform::WString units;
    units.reserve(data.size() / 2);
    // Units are put together low byte first, so 41 00 becomes 0x0041. The i + 1 bound leaves out
    // an odd last byte, which cannot form a unit.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        units.push_back(static_cast<WCHAR>(data[i] | (data[i + 1] << 8)));
    if (!units.empty() && units.back() == 0) units.pop_back();
    return platform::utf16ToWide(units, out);
}

}  // namespace

std::string getProcessPath()
{
    return platform::narrowPath(platform::processPath());
}

std::string getModulePath(HMODULE module)
{
    return platform::narrowPath(platform::modulePath(module));
}

// Both separators count: "C:\a/b.exe" gives 4. An empty path or one without a separator gives
// npos, which callers must test before adding 1.
std::size_t findLastPathSeparator(const std::string& path)
{
    if (path.empty()) return std::string::npos;
    return path.find_last_of("\\/");
}

std::string getProcessFileName()
{
    const std::string path = getProcessPath();
    const std::size_t pos = findLastPathSeparator(path);
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

FileVersionInfo::FileVersionInfo(HMODULE module) : m_hModule(module) {}

std::wstring FileVersionInfo::queryString(const std::wstring& name) const
{
    std::wstring value;
    // A failed query and an empty value both come back as an empty string, so a caller cannot tell
    // them apart.
    if (!platform::queryVersionString(m_hModule, name, value)) return {};
    // The value ends at its first NUL, whatever length the resource reports.
    const std::size_t nul = value.find(L'\0');
    if (nul != std::wstring::npos) value.resize(nul);
    return value;
}

DWORD getProcessSessionId()
{
    return platform::processSessionId();
}

DWORD getThreadSessionId()
{
    return platform::threadSessionId();
}

// Reads from the machine hive; out is assigned only on success, so a default the caller put there
// survives a failure.
bool readRegistryString(const std::wstring& keyPath, const std::wstring& valueName, std::wstring& out, DWORD extraFlags)
{
    platform::RegistryValue value;
    if (platform::registryQueryValue(HKEY_LOCAL_MACHINE, keyPath, valueName, extraFlags, value) !=
        static_cast<LONG>(ERROR_SUCCESS))
        return false;
    // Under two bytes there is not even one UTF-16 unit. A value holding just its terminator
    // passes this test.
    if ((value.type != REG_SZ && value.type != REG_EXPAND_SZ) || value.data.size() < 2) return false;
    std::wstring text;
    if (!decodeRegistryText(value.data, text)) return false;
    out = std::move(text);
    return true;
}

bool readRegistryDword(const std::wstring& keyPath, const std::wstring& valueName, DWORD& out, DWORD extraFlags)
{
    platform::RegistryValue value;
    if (platform::registryQueryValue(HKEY_LOCAL_MACHINE, keyPath, valueName, extraFlags, value) !=
        static_cast<LONG>(ERROR_SUCCESS))
        return false;
    if (value.type != REG_DWORD || value.data.size() != 4) return false;
    // Assembled byte by byte from little-endian data: 2C 01 00 00 gives 0x12C, or 300. The casts
    // come before the shifts because a byte of 0x80 or more, promoted to int, would not fit when
    // shifted by 24.
    out = static_cast<DWORD>(value.data[0]) | (static_cast<DWORD>(value.data[1]) << 8) |
          (static_cast<DWORD>(value.data[2]) << 16) | (static_cast<DWORD>(value.data[3]) << 24);
    return true;
}

// Accepts two layouts: a REG_MULTI_SZ value, or a subkey of the same name whose string values each
// become one entry. Results are appended, so what out already holds stays, and a false return adds
// nothing.
bool readRegistryMultiString(const std::wstring& keyPath, const std::wstring& valueName, std::vector<std::wstring>& out)
{
    if (!platform::registryKeyExists(HKEY_LOCAL_MACHINE, keyPath, KEY_READ | KEY_WOW64_64KEY)) return false;
    platform::RegistryValue value;
    const LONG rc = platform::registryQueryValue(HKEY_LOCAL_MACHINE, keyPath, valueName, KEY_WOW64_64KEY, value);
    // Only a missing value leads to the subkey; another error, or a value of a different type,
    // fails further down.
    if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
        std::vector<std::pair<std::wstring, platform::RegistryValue>> values;
        if (platform::registryEnumValues(HKEY_LOCAL_MACHINE, keyPath + L"\\" + valueName, KEY_WOW64_64KEY, values) !=
            static_cast<LONG>(ERROR_SUCCESS))
            return false;
        for (const auto& [name, entry] : values) {
            if (entry.type != REG_SZ) continue;
            std::wstring data;
            if (!decodeRegistryText(entry.data, data)) continue;
            // A value named "A" with data "1" becomes "A;1".
            out.push_back(name + L";" + data);
        }
        return true;
    }
    if (rc != static_cast<LONG>(ERROR_SUCCESS) || value.type != REG_MULTI_SZ) return false;
    // Drop the final unit (the list's closing NUL), then split at NULs, keeping non-empty entries.
    std::vector<unsigned char> data = value.data;
    data.resize(data.size() / 2 * 2);
    if (data.size() >= 2) data.resize(data.size() - 2);
    std::vector<std::wstring> entries;
    std::vector<unsigned char> piece;
    // Two NULs in a row leave an empty piece, which adds no entry. A piece that does not decode is
    // dropped alone and the rest of the list is kept.
    auto flush = [&] {
        std::wstring text;
        if (!piece.empty() && decodeRegistryText(piece, text) && !text.empty()) entries.push_back(text);
        piece.clear();
    };
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        if (data[i] == 0 && data[i + 1] == 0) {
            flush();
        } else {
            piece.push_back(data[i]);
            piece.push_back(data[i + 1]);
        }
    }
    // Picks up the last entry when no NUL follows it: "A", NUL, "B", NUL loses its final unit
    // above, so "B" is still pending here.
    flush();
    out.insert(out.end(), entries.begin(), entries.end());
    return true;
}

bool isWindows8OrGreater()
{
    return platform::isWindows8OrGreater();
}

bool isWorkstationLocked()
{
    return platform::isWorkstationLocked();
}

bool isWindowStationVisible()
{
    return platform::isWindowStationVisible();
}

std::string getSpecialFolderPath(int csidl)
{
    return platform::narrowPath(platform::specialFolderPath(csidl));
}

std::string getCommonAppDataPath()
{
    return getSpecialFolderPath(CSIDL_COMMON_APPDATA);
}

WorkerThread::WorkerThread(std::function<void(WorkerThread&)> job) : m_job(std::move(job)) {}

WorkerThread::~WorkerThread()
{
    // Destroying a std::thread that is still joinable ends the process, so each path below joins
    // or detaches it.
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
        return;
    }
    // An exception leaving a destructor would also end the process, hence the catch.
    try {
        stop();
    } catch (const std::system_error&) {
        if (m_thread.joinable()) m_thread.detach();
    }
}

bool WorkerThread::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The thread stays joinable after its job has returned, so a second start() is refused until
    // stop() has joined it.
    if (m_thread.joinable()) return false;
    // Set before the thread exists, so the job's first waitForStop() does not take a fresh start
    // for a stop.
    m_bRun = true;
    m_thread = std::thread([this] { m_job(*this); });
    return true;
}

void WorkerThread::stop()
{
    {
        // Changing the flag under the mutex keeps a waiter from missing the wake-up between its
        // test and its sleep. The lock is released before the join because waitForStop() needs it
        // to return.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bRun = false;
        m_condition.notify_all();
    }
    if (m_thread.joinable()) {
        // A job calling stop() on itself gets the exception, but the flag is already cleared, so
        // its next waitForStop() returns false.
        if (m_thread.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        m_thread.join();
        m_thread = std::thread();
    }
}

// True means keep running: the timeout passed with no stop requested. False means stop, at once if
// the request came earlier. A job can therefore loop while this returns true, using the timeout as
// its period.
bool WorkerThread::waitForStop(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait_for(lock, timeout, [this] { return !m_bRun.load(); });
    return m_bRun.load();
}

}  // namespace scframework::core
