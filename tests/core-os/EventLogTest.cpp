// The event source: its registration in the registry stand-in and warnings through the syslog socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/StatusCodes.h"
#include "platform/Text.h"
#include "scframework/core/EventLog.h"
#include "tests/platform/TempFolder.h"

using namespace scframework;
using core::EventLog;

namespace {

// Gives each test its own registry file and log socket, passed to the code under test through two
// environment variables. SetUp runs before the test body, so both are in place when an EventLog is
// constructed.
class EventLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("TESSEL_REGISTRY_FILE", m_folder.file("hklm.reg").c_str(), 1);
        const std::string socketPath = m_folder.file("log");
        // A datagram socket keeps message boundaries, so one recv returns exactly one report and
        // tests can match reports one by one.
        m_fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
        // A failure here ends SetUp and skips the test body, but TearDown still runs, closing the
        // socket and clearing the variables.
        ASSERT_EQ(0, bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        setenv("TESSEL_EVENTLOG_SOCKET", socketPath.c_str(), 1);
    }
    void TearDown() override
    {
        close(m_fd);
        // The environment belongs to the whole process, so a variable left set would point later
        // tests at this test's files.
        unsetenv("TESSEL_EVENTLOG_SOCKET");
        unsetenv("TESSEL_REGISTRY_FILE");
    }
    // Takes one waiting report, or returns an empty string at once when there is none.
    // MSG_DONTWAIT keeps a test that expects silence from hanging; it also means that a report
    // must already be queued when reportWarning returns. A datagram longer than the buffer would
    // be cut, so 70000 leaves ample room for the 5000-character label below.
    std::string receive()
    {
        std::vector<char> buffer(70000);
        const ssize_t n = recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
    }
    // Returns empty text for a missing value and for one of another type, so a comparison with the
    // expected text fails in both cases.
    static std::wstring readText(const std::wstring& key, const std::wstring& name)
    {
        platform::RegistryValue v;
        if (platform::registryQueryValue(HKEY_LOCAL_MACHINE, key, name, 0, v) != ERROR_SUCCESS || v.type != REG_SZ)
            return {};
        platform::WString units;
        // Joins two bytes into one UTF-16 unit, low byte first: 0x41, 0x00 gives 0x0041. The bound
        // i + 1 leaves out an odd last byte instead of reading past the end.
        for (std::size_t i = 0; i + 1 < v.data.size(); i += 2)
            units.push_back(static_cast<WCHAR>(v.data[i] | (v.data[i + 1] << 8)));
        // Registry text normally carries its terminator as data; one is dropped so that it does
        // not end up in the compared string.
        if (!units.empty() && units.back() == 0) units.pop_back();
        std::wstring out;
        platform::utf16ToWide(units, out);
        return out;
    }

    tessel_test::TempFolder m_folder;
    int m_fd = -1;
};

TEST_F(EventLogTest, RegistersTheSourceBesideTheLibrary)
{
    EventLog log(core::kEventSourceName);
    ASSERT_TRUE(log.hasEventSource());
    const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Tessel Varesk Minidriver";
    EXPECT_EQ(key, EventLog::registryKeyPath(core::kEventSourceName));

    // The message file lies in the folder of the module carrying this code (here the test program,
    // which links it statically), not wherever the host program is.
    const std::wstring folder = platform::parentFolder(platform::modulePath(platform::ownModule()));
    EXPECT_EQ(folder + L"/DLLs/TolvEventMessage.dll", readText(key, L"EventMessageFile"));
    platform::RegistryValue types;
    ASSERT_EQ(ERROR_SUCCESS,
              static_cast<DWORD>(platform::registryQueryValue(HKEY_LOCAL_MACHINE, key, L"TypesSupported", 0, types)));
    EXPECT_EQ(REG_DWORD, types.type);
    // The DWORD 7 as stored, lowest byte first.
    EXPECT_EQ((std::vector<unsigned char>{7, 0, 0, 0}), types.data);

    // A second registration finds everything in place and succeeds as well.
    EventLog again(core::kEventSourceName);
    EXPECT_TRUE(again.hasEventSource());
}

TEST_F(EventLogTest, ReportsFormattedWarnings)
{
    EventLog log(core::kEventSourceName);
    ASSERT_TRUE(log.reportWarning(L"Authentication failed. A incorrect %ls PIN was entered", L"User"));
    // Each receive takes its report off the queue, so every report is read before the next one is
    // sent. In the line's tag the spaces of the source name have become underscores, followed by
    // the process id in brackets.
    std::string line = receive();
    EXPECT_NE(std::string::npos, line.find("Tessel_Varesk_Minidriver[" + std::to_string(getpid()) +
                                           "]: Authentication failed. A incorrect User PIN was entered"))
        << line;
    ASSERT_TRUE(log.reportWarning(L"The PIN %d is blocked.", 3));
    EXPECT_NE(std::string::npos, receive().find("]: The PIN 3 is blocked."));
    // Here %hs takes a narrow string inside a wide format, where the calls with %ls need a wide
    // one. A mismatch is undefined behaviour, since the arguments are variadic.
    ASSERT_TRUE(log.reportWarning(L"Authentication failed. A incorrect PIN (%hs) was entered", "QSCD PIN"));
    EXPECT_NE(std::string::npos, receive().find("]: Authentication failed. A incorrect PIN (QSCD PIN) was entered"));

    // Longer than any fixed buffer: reported whole.
    const std::wstring label(5000, L'x');
    ASSERT_TRUE(log.reportWarning(L"The %ls PIN is blocked.", label.c_str()));
    EXPECT_NE(std::string::npos, receive().find("]: The " + std::string(5000, 'x') + " PIN is blocked."));

    // A null text is refused with false rather than formatted.
    EXPECT_FALSE(log.report(nullptr));
}

TEST_F(EventLogTest, WithoutSourceNothingIsReported)
{
    EventLog log(L"");
    EXPECT_FALSE(log.hasEventSource());
    // With no source open the call returns false, and the empty receive confirms that nothing went
    // out on the socket either.
    EXPECT_FALSE(log.reportWarning(L"The PIN %d is blocked.", 1));
    EXPECT_EQ("", receive());
    // Nothing was registered either.
    platform::RegistryValue v;
    EXPECT_NE(ERROR_SUCCESS, static_cast<DWORD>(platform::registryQueryValue(
                                 HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application",
                                 L"TypesSupported", 0, v)));
}

TEST_F(EventLogTest, RegistryFailureDoesNotStopReports)
{
    // An untrusted store is neither read nor written; the source still opens and reports.
    m_folder.write("hklm.reg", "REGEDIT4\n", 0666);
    EventLog log(core::kEventSourceName);
    // Opening the source does not depend on registering it, so a broken registry costs the
    // registration but not the warnings.
    EXPECT_TRUE(log.hasEventSource());
    EXPECT_TRUE(log.reportWarning(L"The %ls PIN is blocked.", L"User"));
    EXPECT_NE(std::string::npos, receive().find("The User PIN is blocked."));
}

}  // namespace
