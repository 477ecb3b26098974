// Identity of the running code: host executable, own module, process, thread, session and desktop state.
#pragma once

#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace scframework::platform {

/// The value the session and id queries give when they cannot answer.
inline constexpr DWORD kInvalidSessionId = 0xFFFFFFFFu;

/// Full path of the host executable (GetModuleFileNameW(NULL) / /proc/self/exe); empty on failure.
std::wstring processPath();

/// Full path of a loaded module; a null module is the host executable. Empty on failure.
std::wstring modulePath(HMODULE module);

/// The module that contains `address` (a function or object of that module); null when none does.
HMODULE moduleFromAddress(const void* address);

/// The module this code is linked into: the minidriver library when it is loaded as one.
HMODULE ownModule();

/// Keeps the module this code is linked into loaded until the process ends, so that threads it starts
/// never outlive its code and need not be stopped from the unload hook (which runs under the loader
/// lock). True when pinned (also when this code is part of the executable).
bool pinOwnModule();

/// Folder of a full path: everything before the last '\' or '/'; empty when there is none.
std::wstring parentFolder(const std::wstring& path);

/// The separator this system writes between the parts of a path: '\' on Windows, '/' on Linux.
wchar_t pathSeparator();

/// The line end of this system's text files: CR LF on Windows, LF on Linux.
const char* textLineEnd();

/// A path in the narrow encoding the C runtime opens files with: on Windows each character up to U+00FF as
/// its byte and any other as '?'; on Linux UTF-8, empty when the path does not convert.
std::string narrowPath(const std::wstring& path);

/// Whether the system has ended the process's other threads by the time the unload hook runs at process
/// exit (Windows does so before the detach handlers; on Linux they still run then).
bool otherThreadsEndBeforeExitHooks();

/// The Windows system folders (GetSystemDirectoryW, and GetSystemWow64DirectoryW where there is one),
/// where the privileged hosts live. Empty on Linux, which has no Windows system hosts.
std::vector<std::wstring> systemFolders();

DWORD processId();
DWORD threadId();

/// The terminal-services session of the process (ProcessIdToSessionId). On Linux the login session
/// (the audit session id, else the POSIX session). kInvalidSessionId on failure.
DWORD processSessionId();

/// The session of the calling thread's impersonation token; kInvalidSessionId when the thread is not
/// impersonating (always so on Linux, which has no impersonation) or the query fails.
DWORD threadSessionId();

/// True on Windows 8 (6.2) or later; true on Linux, whose stand-ins behave as a current Windows.
bool isWindows8OrGreater();

/// True when the input desktop cannot be switched to (locked session or secure desktop). False on Linux.
bool isWorkstationLocked();

/// True when the process window station is visible, or its flags cannot be read. True on Linux.
bool isWindowStationVisible();

/// True when the handle names an existing window. False on Linux, which has no windows.
bool isWindowHandle(HWND window);

}  // namespace scframework::platform
