// Process, module, thread and session identity on Windows: module, token, version, desktop and
// window-station queries.
#include "platform/Process.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace scframework::platform {

namespace {

// Paths can exceed MAX_PATH (long-path aware processes); a truncated result is retried with a larger
// buffer and given up at the system's own limit, never returned cut.
std::wstring moduleFileName(HMODULE module)
{
    constexpr DWORD kLimit = 32768;
    for (DWORD size = MAX_PATH; size <= kLimit; size *= 2) {
        std::wstring buffer(size, L'\0');
        const DWORD n = GetModuleFileNameW(module, buffer.data(), size);
        if (n == 0) return {};
        if (n < size) {
            buffer.resize(n);
            return buffer;
        }
    }
    return {};
}

class Handle
{
public:
    explicit Handle(HANDLE h = nullptr) : m_handle(h) {}
    ~Handle()
    {
        if (m_handle) CloseHandle(m_handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return m_handle; }
    HANDLE* out() { return &m_handle; }

private:
    HANDLE m_handle;
};

}  // namespace

std::wstring processPath()
{
    return moduleFileName(nullptr);
}

std::wstring modulePath(HMODULE module)
{
    return moduleFileName(module);
}

HMODULE moduleFromAddress(const void* address)
{
    if (!address) return nullptr;
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return nullptr;
    return module;
}

HMODULE ownModule()
{
    static const char kMarker = 0;
    return moduleFromAddress(&kMarker);
}

bool pinOwnModule()
{
    static const char kMarker = 0;
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                              reinterpret_cast<LPCWSTR>(&kMarker), &module) != 0;
}

std::wstring parentFolder(const std::wstring& path)
{
    const auto pos = path.find_last_of(L"\\/");
    if (pos == std::wstring::npos) return {};
    // A root folder keeps its separator, as on Linux: \ and C:\ (a bare C: would mean the drive's
    // current folder).
    if (pos == 0) return path.substr(0, 1);
    if (pos == 2 && path[1] == L':') return path.substr(0, 3);
    return path.substr(0, pos);
}

std::vector<std::wstring> systemFolders()
{
    std::vector<std::wstring> folders;
    wchar_t buffer[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
    if (n > 0 && n <= MAX_PATH) folders.emplace_back(buffer, n);
    // Only 64-bit Windows has the folder of the 32-bit system programs.
    n = GetSystemWow64DirectoryW(buffer, MAX_PATH + 1);
    if (n > 0 && n <= MAX_PATH) folders.emplace_back(buffer, n);
    return folders;
}

DWORD processId()
{
    return GetCurrentProcessId();
}

DWORD threadId()
{
    return GetCurrentThreadId();
}

DWORD processSessionId()
{
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return kInvalidSessionId;
    return session;
}

DWORD threadSessionId()
{
    // The impersonation token of the thread, opened as the thread and, when its client may not open it,
    // as the process. A thread that is not impersonating has none.
    Handle token;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, token.out()) &&
        !OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.out()))
        return kInvalidSessionId;
    DWORD session = 0;
    DWORD returned = 0;
    if (!GetTokenInformation(token.get(), TokenSessionId, &session, sizeof(session), &returned) ||
        returned != sizeof(session))
        return kInvalidSessionId;
    return session;
}

bool isWindows8OrGreater()
{
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = 6;
    info.dwMinorVersion = 2;
    info.wServicePackMajor = 0;
    DWORDLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

bool isWorkstationLocked()
{
    // While the session is locked or the secure desktop is shown, the default desktop cannot be
    // switched to.
    HDESK desktop = OpenDesktopW(L"Default", 0, FALSE, DESKTOP_SWITCHDESKTOP);
    if (!desktop) return false;
    bool locked = false;
    if (!SwitchDesktop(desktop)) {
        locked = true;
    } else if (HDESK own = GetThreadDesktop(GetCurrentThreadId())) {
        SwitchDesktop(own);
    }
    CloseDesktop(desktop);
    return locked;
}

bool isWindowStationVisible()
{
    HWINSTA station = GetProcessWindowStation();
    if (!station) return true;
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof(flags), &needed)) return true;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

bool isWindowHandle(HWND window)
{
    return window && IsWindow(window) != 0;
}

wchar_t pathSeparator()
{
    return L'\\';
}

std::string narrowPath(const std::wstring& path)
{
    std::string out(path.size(), '\0');
    for (std::size_t i = 0; i < path.size(); ++i)
        out[i] =
            static_cast<std::uint32_t>(path[i]) <= 0xFF ? static_cast<char>(static_cast<unsigned char>(path[i])) : '?';
    return out;
}

bool otherThreadsEndBeforeExitHooks()
{
    return true;
}

const char* textLineEnd()
{
    return "\r\n";
}

}  // namespace scframework::platform
