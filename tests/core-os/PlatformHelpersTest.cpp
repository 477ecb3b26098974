// Registry readers, paths, version strings, sessions and the worker thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/BuildVersion.h"
#include "platform/Process.h"
#include "scframework/core/PlatformHelpers.h"
#include "tests/platform/TempFolder.h"

using namespace scframework::core;

namespace {

// Each value is one input for the readers below. The number in hex(n) is the registry type and the
// bytes are raw data, with text as UTF-16, low byte first. That allows malformed values:
// "ShortDword" has the DWORD type but two bytes, and "BadText" holds 0xD800, a surrogate without
// its partner, which is not valid UTF-16.
const char* const kStore =
    "REGEDIT4\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Corvane\\Tessel]\n"
    "\"LogPath\"=\"C:\\\\Logs\"\n"
    "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\n"
    "\"Unterminated\"=hex(1):61,00,62,00\n"
    "\"JustNul\"=hex(1):00,00\n"
    "\"NoData\"=hex(1):\n"
    "\"BadText\"=hex(1):00,d8,00,00\n"
    "\"LogLevel\"=dword:00000006\n"
    "\"ShortDword\"=hex(4):06,00\n"
    "\"TextNumber\"=\"6789\"\n"
    "\"Binary\"=hex:06,00,00,00\n"
    "\"ServiceAsUserApp\"=hex(7):41,00,00,00,00,00,42,00,00,00,00,00\n"
    "\"EmptyMulti\"=hex(7):00,00\n"
    "\"AllowList\"=\"not a list\"\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Corvane\\Tessel\\Apps]\n"
    "\"app.exe\"=\"0A1B\"\n"
    "\"number\"=dword:00000001\n"
    "\"tool.exe\"=\"FF00\"\n";

// Written without the root, which the readers supply themselves; it must match the section name in
// kStore after HKEY_LOCAL_MACHINE.
const std::wstring kKey = L"SOFTWARE\\Policies\\Corvane\\Tessel";

class RegistryReaders : public ::testing::Test
{
protected:
    void SetUp() override { setenv("TESSEL_REGISTRY_FILE", m_folder.write("hklm.reg", kStore).c_str(), 1); }
    void TearDown() override { unsetenv("TESSEL_REGISTRY_FILE"); }
    tessel_test::TempFolder m_folder;
};

// Text with or without a terminator is accepted, but a value with no data at all, invalid UTF-16
// or another type is a failure that leaves the output as it was.
TEST_F(RegistryReaders, Strings)
{
    struct Case
    {
        const wchar_t* name;
        bool ok;
        const wchar_t* text;
    } cases[] = {
        {L"LogPath", true, L"C:\\Logs"}, {L"Expand", true, L"%A%"},  // not expanded
        {L"Unterminated", true, L"ab"},                              // no terminator to drop: every character is kept
        {L"JustNul", true, L""},         {L"NoData", false, nullptr},  {L"BadText", false, nullptr},
        {L"LogLevel", false, nullptr},   {L"Missing", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.name, c.name + wcslen(c.name)));
        std::wstring out = L"unchanged";
        EXPECT_EQ(c.ok, readRegistryString(kKey, c.name, out, KEY_WOW64_64KEY));
        // The text is null in the failing rows, so it may be turned into a wstring only when ok is
        // true.
        EXPECT_EQ(c.ok ? std::wstring(c.text) : std::wstring(L"unchanged"), out);
    }
    std::wstring out;
    EXPECT_FALSE(readRegistryString(L"SOFTWARE\\Absent", L"LogPath", out));
}

TEST_F(RegistryReaders, DwordsNeedDwordValues)
{
    DWORD value = 0;
    ASSERT_TRUE(readRegistryDword(kKey, L"LogLevel", value));
    EXPECT_EQ(6u, value);
    // Type and size must both fit: "ShortDword" fails on its size, "Binary" on its type despite
    // having four bytes, and the digits of "TextNumber" are not parsed.
    for (const wchar_t* name : {L"ShortDword", L"TextNumber", L"Binary", L"LogPath", L"Missing"}) {
        SCOPED_TRACE(testing::Message() << std::string(name, name + wcslen(name)));
        value = 0x12345678;
        EXPECT_FALSE(readRegistryDword(kKey, name, value));
        EXPECT_EQ(0x12345678u, value);
    }
}

TEST_F(RegistryReaders, MultiStrings)
{
    // Starts with an entry to show that the reader appends to the list and does not replace it.
    // The stored value also has an empty string between A and B; it is skipped and does not end
    // the list.
    std::vector<std::wstring> out = {L"kept"};
    ASSERT_TRUE(readRegistryMultiString(kKey, L"ServiceAsUserApp", out));
    EXPECT_EQ((std::vector<std::wstring>{L"kept", L"A", L"B"}), out);

    out.clear();
    ASSERT_TRUE(readRegistryMultiString(kKey, L"EmptyMulti", out));
    EXPECT_TRUE(out.empty());

    // No value of that name: the string values of the subkey of that name, as "name;data".
    ASSERT_TRUE(readRegistryMultiString(kKey, L"Apps", out));
    EXPECT_EQ((std::vector<std::wstring>{L"app.exe;0A1B", L"tool.exe;FF00"}), out);

    out = {L"kept"};
    // A value named "AllowList" exists but has the wrong type, which is a failure. The next two
    // calls find neither value nor subkey, and no key at all. None of them touches the list.
    EXPECT_FALSE(readRegistryMultiString(kKey, L"AllowList", out));
    EXPECT_FALSE(readRegistryMultiString(kKey, L"Nothing", out));
    EXPECT_FALSE(readRegistryMultiString(L"SOFTWARE\\Absent", L"Apps", out));
    EXPECT_EQ((std::vector<std::wstring>{L"kept"}), out);
}

TEST(Paths, ProcessAndSeparators)
{
    const std::string path = getProcessPath();
    ASSERT_FALSE(path.empty());
    // Tied to the name of the test program; renaming the binary means changing this line.
    EXPECT_EQ("core_os_test", getProcessFileName());
    EXPECT_EQ(path, getModulePath(nullptr));
    // Both sides give the folder without its trailing separator. For "/b/core_os_test" the length
    // is 15, so 15 - 12 - 1 = 2, and the last separator is also at index 2.
    EXPECT_EQ(path.substr(0, path.size() - getProcessFileName().size() - 1),
              path.substr(0, findLastPathSeparator(path)));
    // Both kinds of separator count and the last one wins: the slash is at 1, the backslash at 3.
    EXPECT_EQ(3u, findLastPathSeparator("a/b\\c"));
    EXPECT_EQ(std::string::npos, findLastPathSeparator("abc"));
    EXPECT_EQ(std::string::npos, findLastPathSeparator(""));
    EXPECT_EQ(10u, findLastPathSeparator("C:\\Windows\\lsass.exe"));
}

TEST(VersionAndSessions, OwnModule)
{
    FileVersionInfo own(scframework::platform::ownModule());
    auto widen = [](const char* t) { return std::wstring(t, t + std::strlen(t)); };
    EXPECT_EQ(widen(TESSEL_PRODUCT_NAME), own.getProductName());
    EXPECT_EQ(widen(TESSEL_PRODUCT_VERSION), own.getProductVersion());
    EXPECT_EQ(widen(TESSEL_FILE_VERSION), own.getFileVersion());
    // The address of printf leads to the module that contains it. A module without this version
    // data gives empty strings, not an error.
    FileVersionInfo libc(scframework::platform::moduleFromAddress(reinterpret_cast<const void*>(&std::printf)));
    EXPECT_EQ(L"", libc.getProductName());
    EXPECT_EQ(L"", libc.getProductVersion());
    EXPECT_EQ(L"", libc.getFileVersion());

    EXPECT_EQ(0xFFFFFFFFu, getThreadSessionId());  // not impersonating
    EXPECT_NE(0xFFFFFFFFu, getProcessSessionId());
    EXPECT_TRUE(isWindowStationVisible());
    EXPECT_FALSE(isWorkstationLocked());
    // The variable overrides the default folder; it is removed again so that later tests in this
    // process do not inherit it.
    setenv("TESSEL_COMMON_APPDATA", "/srv/programdata", 1);
    EXPECT_EQ("/srv/programdata", getCommonAppDataPath());
    unsetenv("TESSEL_COMMON_APPDATA");
}

// The worker sleeps in waits of 250 ms while stop() must finish within 200 ms, so the test passes
// only if stop() wakes the wait instead of letting it run out. In the loop, waitForStop is true
// while work should go on and false once a stop is requested.
TEST(WorkerThread, StopsPromptly)
{
    std::atomic<int> rounds{0};
    WorkerThread worker([&](WorkerThread& self) {
        while (self.waitForStop(std::chrono::milliseconds(250))) ++rounds;
    });
    ASSERT_TRUE(worker.start());
    // A second start while the thread runs is refused with false and leaves the first thread
    // running.
    EXPECT_FALSE(worker.start());
    EXPECT_TRUE(worker.isRunning());
    const auto start = std::chrono::steady_clock::now();
    worker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_FALSE(worker.isRunning());
    worker.stop();  // a second stop does nothing
}

TEST(WorkerThread, StopFromItselfRaisesAndForgottenStopIsSafe)
{
    // Declared outside the inner scope because the worker writes to it until its destructor has
    // joined the thread.
    std::atomic<bool> raised{false};
    {
        WorkerThread worker([&](WorkerThread& self) {
            try {
                // A thread cannot join itself, so stop() called from the worker raises an error
                // instead of waiting forever.
                self.stop();
            } catch (const std::system_error& e) {
                raised = e.code() == std::errc::resource_deadlock_would_occur;
            }
        });
        ASSERT_TRUE(worker.start());
        while (worker.isRunning() && !raised) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }  // destroyed without an outside stop(): joined, not terminated
    EXPECT_TRUE(raised);

    std::atomic<bool> ran{false};
    {
        WorkerThread forgotten([&](WorkerThread& self) {
            ran = true;
            // This loop ends only on a stop request, so the destructor has to send one before
            // joining, or the test would hang here.
            while (self.waitForStop(std::chrono::milliseconds(50))) {
            }
        });
        forgotten.start();
    }
    // Read after the join, so the result does not depend on timing: the callback runs even when
    // the object is destroyed right after start().
    EXPECT_TRUE(ran);
}

}  // namespace
