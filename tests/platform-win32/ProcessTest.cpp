// The Windows process, module, thread and session queries, checked against the Win32 calls directly.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace {

namespace pf = scframework::platform;

std::wstring lower(std::wstring s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return s;
}

bool endsWith(const std::wstring& text, const std::wstring& tail)
{
    return text.size() >= tail.size() && lower(text.substr(text.size() - tail.size())) == lower(tail);
}

TEST(Win32Process, PathsAndModules)
{
    wchar_t own[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH * 4);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(pf::processPath(), std::wstring(own, n));
    EXPECT_TRUE(endsWith(pf::processPath(), L"\\platform_win32_test.exe"));
    EXPECT_EQ(pf::modulePath(nullptr), pf::processPath());

    // The test program is linked statically: its own module is the executable.
    EXPECT_EQ(pf::ownModule(), GetModuleHandleW(nullptr));
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(pf::moduleFromAddress(reinterpret_cast<const void*>(GetProcAddress(kernel, "GetTickCount"))), kernel);
    EXPECT_TRUE(endsWith(pf::modulePath(kernel), L"\\kernel32.dll"));
    EXPECT_EQ(pf::moduleFromAddress(nullptr), nullptr);

    EXPECT_EQ(pf::parentFolder(L"C:\\a\\b/c.dll"), L"C:\\a\\b");
    EXPECT_EQ(pf::parentFolder(L"C:\\c.dll"), L"C:\\");
    EXPECT_EQ(pf::parentFolder(L"\\c.dll"), L"\\");
    EXPECT_EQ(pf::parentFolder(L"c.dll"), L"");

    // The system folder first; the folder of 32-bit system programs as well on 64-bit Windows only.
    wchar_t system[MAX_PATH + 1];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
    ASSERT_GT(length, 0u);
    const std::vector<std::wstring> folders = pf::systemFolders();
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders[0], std::wstring(system, length));
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    if (sizeof(void*) == 8 || wow64) {
        ASSERT_EQ(folders.size(), 2u);
        EXPECT_TRUE(endsWith(folders[1], L"\\SysWOW64"));
    }
}

TEST(Win32Process, IdsAndSessions)
{
    EXPECT_EQ(pf::processId(), GetCurrentProcessId());
    EXPECT_EQ(pf::threadId(), GetCurrentThreadId());
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(pf::processSessionId(), session);

    // Not impersonating: no thread session. Impersonating itself: the process's session.
    EXPECT_EQ(pf::threadSessionId(), pf::kInvalidSessionId);
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    EXPECT_EQ(pf::threadSessionId(), session);
    ASSERT_TRUE(RevertToSelf());
    EXPECT_EQ(pf::threadSessionId(), pf::kInvalidSessionId);
}

TEST(Win32Process, WindowsState)
{
    // The peer: the version the system reports to this program.
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    ASSERT_TRUE(GetVersionExW(&version));
    const bool eightOrLater =
        version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2);
    EXPECT_EQ(pf::isWindows8OrGreater(), eightOrLater);
    // A console test has an unlocked, visible window station.
    EXPECT_FALSE(pf::isWorkstationLocked());
    EXPECT_TRUE(pf::isWindowStationVisible());
}

}  // namespace
