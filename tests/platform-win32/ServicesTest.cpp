// The Windows version resource, memory protection, special folders and event log, each against the
// Win32 call or the built deliverable as peer.
#include <windows.h>
// shlobj.h needs the types of windows.h.
#include <shlobj.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/EventLogSink.h"
#include "platform/Folders.h"
#include "platform/MemoryProtection.h"
#include "platform/VersionInfo.h"

namespace {

namespace pf = scframework::platform;

/// A path the build wrote in; under Wine the host's file system is drive Z:.
std::wstring builtFile(const char* path)
{
    std::wstring text(path, path + std::strlen(path));
    if (!text.empty() && text[0] == L'/') text = L"Z:" + text;
    for (wchar_t& c : text)
        if (c == L'/') c = L'\\';
    return text;
}

TEST(Win32VersionInfo, ReadsTheMinidriverLibraryResource)
{
    // Mapped without running its entry point: only its resources are read.
    HMODULE library = LoadLibraryExW(builtFile(TESSEL_TEST_MINIDRIVER).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(library, nullptr);
    struct Case
    {
        const wchar_t* name;
        bool found;
        const wchar_t* value;
    };
    const Case cases[] = {
        {L"ProductVersion", true, L"4.7.2"},
        {L"FileVersion", true, L"2.14.2.813"},
        {L"ProductName", true, L"Tessel Classic"},
        {L"CompanyName", true, L"Corvane"},
        {L"InternalName", true, L""},
        {L"NoSuchString", false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
        std::wstring value = L"stale";
        EXPECT_EQ(pf::queryVersionString(library, c.name, value), c.found);
        EXPECT_EQ(value, c.value);
    }
    FreeLibrary(library);

    // The test program carries no version resource.
    std::wstring value;
    EXPECT_FALSE(pf::queryVersionString(nullptr, L"ProductVersion", value));
    EXPECT_TRUE(value.empty());
}

TEST(Win32MemoryProtection, RoundTripsWholeBlocksOnly)
{
    std::array<unsigned char, 32> secret{};
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i * 7 + 1);
    std::array<unsigned char, 32> data = secret;
    ASSERT_TRUE(pf::protectMemory(data.data(), data.size()));
    // Wine's CryptProtectMemory is a stub that leaves the data as it was; Windows encrypts it.
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (!wine) {
        EXPECT_NE(data, secret);
    }
    ASSERT_TRUE(pf::unprotectMemory(data.data(), data.size()));
    EXPECT_EQ(data, secret);

    EXPECT_FALSE(pf::protectMemory(data.data(), 15));
    EXPECT_FALSE(pf::protectMemory(data.data(), 0));
    EXPECT_FALSE(pf::protectMemory(nullptr, 16));
    EXPECT_FALSE(pf::unprotectMemory(data.data(), 17));
    EXPECT_EQ(data, secret);
}

TEST(Win32Folders, SpecialFoldersAsTheShellGivesThem)
{
    for (int csidl : {CSIDL_APPDATA, CSIDL_LOCAL_APPDATA, CSIDL_COMMON_APPDATA}) {
        SCOPED_TRACE(csidl);
        wchar_t expected[MAX_PATH] = {};
        ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, expected, csidl, FALSE));
        EXPECT_EQ(pf::specialFolderPath(csidl), std::wstring(expected));
    }
    EXPECT_TRUE(pf::specialFolderPath(CSIDL_DESKTOP).empty());
}

TEST(Win32EventLog, OpensNamedSourcesOnly)
{
    EXPECT_EQ(pf::EventLogSink::open(L""), nullptr);
    auto sink = pf::EventLogSink::open(L"Tessel Platform Test");
    ASSERT_NE(sink, nullptr);
    EXPECT_TRUE(sink->reportWarning(L"platform test warning"));
    // As an impersonating thread (the client's SID goes with the event).
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    EXPECT_TRUE(sink->reportWarning(L"platform test warning while impersonating"));
    ASSERT_TRUE(RevertToSelf());
}

}  // namespace
