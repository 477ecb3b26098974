// Memory protection, the event-log sink, version information and special folders.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/BuildVersion.h"
#include "platform/EventLogSink.h"
#include "platform/Folders.h"
#include "platform/MemoryProtection.h"
#include "platform/Process.h"
#include "platform/VersionInfo.h"
#include "tests/platform/TempFolder.h"

using namespace scframework::platform;

namespace {

// Checks in-place memory protection, a warning sink that writes to syslog, version strings
// compiled into the program and the lookup of special folders. The tests are independent, but the
// sink and folder tests steer the code through environment variables, which belong to the whole
// process. The sink test uses real Unix sockets and is both sender and receiver in one thread, so
// each message is sent before it is read.
TEST(MemoryProtection, RoundTripInPlace)
{
    for (std::size_t size : {16u, 32u, 48u, 4096u}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> plain(size);
        // The factor 7 is odd, so the byte pattern repeats only after 256 bytes and neighbouring
        // 16-byte blocks differ.
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<unsigned char>(i * 7);
        std::vector<unsigned char> data = plain;
        ASSERT_TRUE(protectMemory(data.data(), data.size()));
        EXPECT_NE(plain, data);
        // No 16-byte block of the secret is left in the clear.
        for (std::size_t b = 0; b < size; b += 16)
            EXPECT_NE(0, std::memcmp(plain.data() + b, data.data() + b, 16)) << "block " << b;
        // Protecting a second copy must give the same bytes, so no random part enters the result
        // within one process.
        std::vector<unsigned char> again = plain;
        ASSERT_TRUE(protectMemory(again.data(), again.size()));
        EXPECT_EQ(data, again);  // bound to the process key, as with CRYPTPROTECTMEMORY_SAME_PROCESS
        ASSERT_TRUE(unprotectMemory(data.data(), data.size()));
        EXPECT_EQ(plain, data);
    }
}

TEST(MemoryProtection, RefusesBadSizes)
{
    // The array is as long as the largest size tried, so the comparison covers every byte that a
    // call could have touched.
    unsigned char data[33] = {1, 2, 3};
    const std::vector<unsigned char> before(data, data + sizeof(data));
    // Zero is refused too, although it is a multiple of 16.
    for (std::size_t size : {0u, 1u, 15u, 17u, 33u}) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(protectMemory(data, size));
        EXPECT_FALSE(unprotectMemory(data, size));
        EXPECT_EQ(before, std::vector<unsigned char>(data, data + sizeof(data)));
    }
    // The size is valid here, which leaves the null pointer as the only reason to refuse.
    EXPECT_FALSE(protectMemory(nullptr, 16));
    EXPECT_FALSE(unprotectMemory(nullptr, 16));
}

// A datagram socket standing in for the syslog daemon.
class SyslogCapture
{
public:
    // Binds first and sets the variable afterwards, so the path is never announced before
    // something listens on it.
    explicit SyslogCapture(const std::string& path)
    {
        m_fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        // The fatal test macros cannot be used in a constructor, so a failed bind ends the program
        // instead.
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) std::abort();
        setenv("TESSEL_EVENTLOG_SOCKET", path.c_str(), 1);
    }
    ~SyslogCapture()
    {
        close(m_fd);
        // Removes the variable whatever it holds by then, as the test below points it at other
        // paths in the meantime.
        unsetenv("TESSEL_EVENTLOG_SOCKET");
    }
    std::string receive()
    {
        // A datagram longer than the buffer would be cut off. The longest message sent here has
        // 20000 bytes of text, well within it.
        std::vector<char> buffer(70000);
        // Does not wait: a message that was never sent gives an empty string instead of a hanging
        // test. A local datagram is already queued when the send returns.
        const ssize_t n = recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
    }

private:
    int m_fd;
};

TEST(EventLogSink, WritesWarningsWithTheSourceAsIdent)
{
    tessel_test::TempFolder folder;
    SyslogCapture capture(folder.file("log"));

    // A sink needs a source name, and an empty one gives a null pointer.
    EXPECT_EQ(nullptr, EventLogSink::open(L""));
    auto sink = EventLogSink::open(L"Tessel Varesk Minidriver");
    ASSERT_NE(nullptr, sink);
    ASSERT_TRUE(sink->reportWarning(L"Authentication failed. A incorrect User PIN was entered"));
    const std::string line = capture.receive();
    // <12> is facility user (1) * 8 + severity warning (4).
    ASSERT_EQ(0u, line.rfind("<12>", 0)) << line;
    // Only the start and the end of the line are compared, as the part between them is not fixed.
    // Spaces in the source name become underscores.
    const std::string tail = " Tessel_Varesk_Minidriver[" + std::to_string(getpid()) +
                             "]: Authentication failed. A incorrect User PIN was entered";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(tail, line.substr(line.size() - tail.size()));

    // A message cannot start a forged line of its own, and a long one arrives whole.
    ASSERT_TRUE(sink->reportWarning(L"PIN (x)\nJan  1 00:00:00 host sshd[1]: forged"));
    // The line break arrives as a single space, so the text stays in one record.
    EXPECT_NE(std::string::npos, capture.receive().find("PIN (x) Jan  1 00:00:00 host sshd[1]: forged"));
    // Each é takes two bytes in UTF-8, so 10000 characters become 20000 bytes.
    const std::wstring longMessage(10000, L'\u00e9');
    ASSERT_TRUE(sink->reportWarning(longMessage));
    const std::string longLine = capture.receive();
    std::string expected;
    for (int i = 0; i < 10000; ++i) expected += "\xC3\xA9";
    EXPECT_NE(std::string::npos, longLine.find(": " + expected));

    // A daemon on a stream socket gets the same line, ended by a NUL.
    const std::string streamPath = folder.file("stream");
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", streamPath.c_str());
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // The kernel completes a connection for a listening socket before accept is called, so this
    // one thread can report first and accept afterwards.
    ASSERT_EQ(0, listen(listener, 1));
    // The sink opened earlier stays in use, so it has to follow the new path when it reports and
    // not only when it is opened.
    setenv("TESSEL_EVENTLOG_SOCKET", streamPath.c_str(), 1);
    ASSERT_TRUE(sink->reportWarning(L"over a stream"));
    const int connection = accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    char received[512] = {};
    const ssize_t n = recv(connection, received, sizeof(received), 0);
    ASSERT_GT(n, 0);
    const std::string streamed(received, static_cast<std::size_t>(n));
    EXPECT_EQ('\0', streamed.back());
    EXPECT_NE(std::string::npos, streamed.find("]: over a stream"));
    close(connection);
    close(listener);

    // Without a syslog daemon the report fails, as ReportEvent does without a source.
    setenv("TESSEL_EVENTLOG_SOCKET", folder.file("absent").c_str(), 1);
    // Nothing exists at this path, and the caller learns from the false result that the message
    // went nowhere.
    EXPECT_FALSE(sink->reportWarning(L"lost"));
}

TEST(VersionInfo, CompiledInForOwnModule)
{
    const BuildVersion& v = buildVersion();
    EXPECT_STREQ("Tessel Varesk Minidriver", v.productName);
    EXPECT_STREQ(TESSEL_PRODUCT_VERSION, v.productVersion);
    // The file version must begin with the product version, and three dots give it four parts.
    EXPECT_EQ(0u, std::string(v.fileVersion).rfind(v.productVersion, 0));
    EXPECT_EQ(3, std::count(v.fileVersion, v.fileVersion + std::strlen(v.fileVersion), '.'));

    std::wstring value;
    // The test program links the platform statically: its executable is the module that has the strings.
    ASSERT_TRUE(queryVersionString(ownModule(), L"ProductName", value));
    EXPECT_EQ(L"Tessel Varesk Minidriver", value);
    // A null module stands for the program itself, which here is the same module as the one above.
    ASSERT_TRUE(queryVersionString(nullptr, L"FileVersion", value));
    EXPECT_FALSE(queryVersionString(ownModule(), L"CompanyName", value));
    // Another module (the C library) has no version strings here.
    EXPECT_FALSE(
        queryVersionString(moduleFromAddress(reinterpret_cast<const void*>(&std::printf)), L"ProductName", value));
}

TEST(Folders, SpecialFolders)
{
    // A value inherited from outside would hide the default, so the variable is cleared first.
    unsetenv("TESSEL_COMMON_APPDATA");
    EXPECT_EQ(L"/etc", specialFolderPath(CSIDL_COMMON_APPDATA));
    setenv("TESSEL_COMMON_APPDATA", "/srv/data/", 1);
    // The slash at the end is dropped, so callers can append one of their own.
    EXPECT_EQ(L"/srv/data", specialFolderPath(CSIDL_COMMON_APPDATA));
    setenv("TESSEL_COMMON_APPDATA", "relative", 1);
    // A relative path is ignored and the default is used as if the variable were not set.
    EXPECT_EQ(L"/etc", specialFolderPath(CSIDL_COMMON_APPDATA));
    unsetenv("TESSEL_COMMON_APPDATA");
    setenv("XDG_CONFIG_HOME", "/home/u/cfg", 1);
    EXPECT_EQ(L"/home/u/cfg", specialFolderPath(CSIDL_APPDATA));
    unsetenv("XDG_CONFIG_HOME");
    // An unknown folder number gives an empty path, which callers have to check for.
    EXPECT_EQ(L"", specialFolderPath(0x7777));
}

}  // namespace
