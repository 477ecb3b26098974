// The core's platform helpers over the real Windows services: registry readers under
// HKEY_LOCAL_MACHINE, the version resource of the built minidriver library, and the host's name.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "scframework/core/PlatformHelpers.h"

namespace {

namespace core = scframework::core;

// Turns a build path into one Windows can open. A leading slash gets drive Z:, where Wine maps the
// Unix root, so "/build/a.dll" becomes "Z:\build\a.dll"; other paths just have their slashes
// turned. Characters are widened one by one, which suits ASCII paths.
std::wstring builtFile(const char* path)
{
    std::wstring text(path, path + std::strlen(path));
    if (!text.empty() && text[0] == L'/') text = L"Z:" + text;
    for (wchar_t& c : text)
        if (c == L'/') c = L'\\';
    return text;
}

// The multi-string reader always reads the 64-bit view of the registry (a 32-bit build too), so the
// test keys live there and the other readers are pointed at it as well.
class CoreHelpersOnWindows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process identifier keeps runs at the same time apart. Identifiers are reused, so
        // removeKey() first clears what an earlier run may have left under the same name.
        m_path = L"SOFTWARE\\Tessel\\CoreHelpersTest-" + std::to_wstring(GetCurrentProcessId());
        removeKey();
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                  nullptr, &m_key, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override
    {
        // Closed before the deletion, because Windows keeps a deleted key until its last handle is
        // closed. The handle is null if SetUp could not create the key.
        if (m_key) RegCloseKey(m_key);
        removeKey();
    }
    void removeKey()
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key) ==
            ERROR_SUCCESS) {
            // With no subkey name this empties the key but leaves the key itself, which the call
            // below removes once it has no subkeys. When the key doesn't exist, nothing is done.
            RegDeleteTreeW(key, nullptr);
            RegCloseKey(key);
            RegDeleteKeyExW(HKEY_LOCAL_MACHINE, m_path.c_str(), KEY_WOW64_64KEY, 0);
        }
    }
    // The size is in bytes, not characters. Callers pass sizeof of the array, so a string's
    // terminator is stored too.
    void write(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size)
    {
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }

    std::wstring m_path;
    HKEY m_key = nullptr;
};

TEST_F(CoreHelpersOnWindows, RegistryReaders)
{
    const wchar_t text[] = L"%SystemRoot%\\x";
    const wchar_t empty[] = L"";
    const DWORD number = 0x01020304;
    write(m_key, L"Expand", REG_EXPAND_SZ, text, sizeof(text));
    write(m_key, L"Empty", REG_SZ, empty, sizeof(empty));
    // No bytes at all, unlike "Empty", which stores its terminator. The reader must tell them
    // apart: success with empty text for one, failure for the other.
    write(m_key, L"NoData", REG_SZ, nullptr, 0);
    write(m_key, L"Number", REG_DWORD, &number, sizeof(number));
    write(m_key, L"Text", REG_SZ, text, sizeof(text));

    constexpr DWORD view = KEY_WOW64_64KEY;
    std::wstring s = L"unchanged";
    EXPECT_TRUE(core::readRegistryString(m_path, L"Expand", s, view));
    EXPECT_EQ(s, text);                                                // not expanded
    EXPECT_TRUE(core::readRegistryString(m_path, L"Empty", s, view));  // its terminator alone: the empty text
    EXPECT_EQ(s, L"");
    // Set back to a marker so that the check after the three failing reads proves that they left
    // the output alone.
    s = L"unchanged";
    EXPECT_FALSE(core::readRegistryString(m_path, L"NoData", s, view));
    EXPECT_FALSE(core::readRegistryString(m_path, L"Number", s, view));
    EXPECT_FALSE(core::readRegistryString(m_path, L"Missing", s, view));
    EXPECT_EQ(s, L"unchanged");

    DWORD d = 7;
    EXPECT_TRUE(core::readRegistryDword(m_path, L"Number", d, view));
    EXPECT_EQ(d, number);
    d = 7;
    EXPECT_FALSE(core::readRegistryDword(m_path, L"Text", d, view));  // text is never a number
    // Here the key is missing rather than the value, and the output must keep its 7 as well.
    EXPECT_FALSE(core::readRegistryDword(m_path + L"\\None", L"Number", d, view));
    EXPECT_EQ(d, 7u);
}

TEST_F(CoreHelpersOnWindows, MultiStringsAndSubkeyLists)
{
    const wchar_t multi[] = L"A\0\0B\0";  // A, NUL, NUL, B, NUL, NUL (the literal adds the last)
    write(m_key, L"List", REG_MULTI_SZ, multi, sizeof(multi));
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyExW(m_key, L"Apps", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_SUCCESS);
    const wchar_t hash[] = L"0A1B";
    const DWORD ignored = 1;
    write(sub, L"app.exe", REG_SZ, hash, sizeof(hash));
    // A number among the strings; it must not appear in the list read from this subkey.
    write(sub, L"flag", REG_DWORD, &ignored, sizeof(ignored));
    RegCloseKey(sub);
    const wchar_t text[] = L"x";
    write(m_key, L"Text", REG_SZ, text, sizeof(text));

    std::vector<std::wstring> out;
    EXPECT_TRUE(core::readRegistryMultiString(m_path, L"List", out));
    // The empty string in the middle doesn't end the list: the reader is expected to go on to B
    // and to drop the empty entries.
    EXPECT_EQ(out, (std::vector<std::wstring>{L"A", L"B"}));
    out.clear();
    // "Apps" is a subkey, not a value. Its string values are returned as name and data joined by a
    // semicolon.
    EXPECT_TRUE(core::readRegistryMultiString(m_path, L"Apps", out));
    EXPECT_EQ(out, (std::vector<std::wstring>{L"app.exe;0A1B"}));
    out = {L"kept"};
    EXPECT_FALSE(core::readRegistryMultiString(m_path, L"Text", out));
    EXPECT_FALSE(core::readRegistryMultiString(m_path, L"Missing", out));
    EXPECT_EQ(out, (std::vector<std::wstring>{L"kept"}));
}

TEST(CoreHelpersVersion, MinidriverLibraryAndHost)
{
    // This flag maps the library without running its entry point or loading its imports, which is
    // enough to read its version resource.
    HMODULE library = LoadLibraryExW(builtFile(TESSEL_TEST_MINIDRIVER).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(library, nullptr);
    const core::FileVersionInfo info(library);
    EXPECT_EQ(info.getProductVersion(), L"4.7.2");
    EXPECT_EQ(info.getFileVersion(), L"2.14.2.813");
    EXPECT_EQ(info.getProductName(), L"Tessel Classic");
    // Comes after the last use of info, so the module is still loaded whenever its version data is
    // read.
    FreeLibrary(library);

    // Ties the test to the name of its own executable, so renaming the build target means changing
    // the strings here.
    EXPECT_EQ(core::getProcessFileName(), "platform_win32_test.exe");
    const std::string path = core::getProcessPath();
    // The directory depends on where the test was built, so just the end is compared. The
    // backslash in it makes sure that the whole file name matches.
    EXPECT_EQ(path.substr(path.size() - std::strlen("\\platform_win32_test.exe")), "\\platform_win32_test.exe");
}

}  // namespace
