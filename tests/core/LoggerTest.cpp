// The file logger: file name, line prefix, level filter, appending and whole lines under concurrency.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <future>
#endif

#include "platform/Process.h"
#include "platform/Random.h"
#include "scframework/core/Logger.h"
#include "scframework/core/StringUtils.h"

using namespace scframework::core;
namespace fs = std::filesystem;

namespace {

// Runs the logger against real files in a fresh temporary folder for each test, then reads the
// files back as lines or raw bytes. The log's name depends on the executable and process id, so
// tests in one process would share a log if they shared a folder. Most tests write through the
// free log functions, take the path from the logger and split the file with readLines; kPrefixed
// then separates the time and thread prefix from the message. Where a test reopens or deletes a
// log, the earlier logger must go out of scope first.
class LoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        unsigned char r[8];
        // A fatal failure here skips the test body but not TearDown, which then calls remove_all
        // on an empty path and removes nothing.
        ASSERT_TRUE(scframework::platform::secureRandomBytes(r, sizeof(r)));
        m_dir = fs::temp_directory_path() / ("core-logger-" + formatHexLower(r, sizeof(r)));
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        // The error_code overload does not throw, so a folder that cannot be deleted does not fail
        // the test.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::wstring dir() const { return utf8ToWString(m_dir.string()); }

    static std::vector<std::string> readLines(const std::wstring& path)
    {
        // Binary mode keeps the bytes as written. getline adds no empty entry after the final LF,
        // so the number of lines equals the number of line ends in a log whose last line is
        // complete.
        std::ifstream in(wideToUtf8(path), std::ios::binary);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) {
            // A Windows text file: its lines end with CR LF.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }

    static std::wstring executableName()
    {
        const std::wstring p = scframework::platform::processPath();
        // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path
        // is taken as the name.
        return p.substr(p.find_last_of(L"/\\") + 1);
    }

    fs::path m_dir;
};

#ifdef _WIN32
const wchar_t* const kSep = L"\\";
#else
const wchar_t* const kSep = L"/";
#endif

// Group 1 is the optional tab and group 2 the message. A line that does not match counts as
// unprefixed, which is how the level test recognises raw output. The dot does not match a CR, so
// readLines has to strip it first.
const std::regex kPrefixed(R"(^\d\d:\d\d:\d\d\.\d{3} \(Thread = [0-9a-f]{8}\) (\t?)(.*)$)");

}  // namespace

TEST_F(LoggerTest, FileNameCarriesExecutableAndProcessId)
{
    const Logger logger(dir(), 4);
    ASSERT_TRUE(logger.isOpen());
    // Built here from its parts and not with buildFileName, so a change to the name's layout makes
    // this comparison fail.
    const std::wstring expected = formatWString(L"%ls%lsminidriver_varesk_%ls_%08x.log", dir(), kSep, executableName(),
                                                scframework::platform::processId());
    EXPECT_EQ(logger.filePath(), expected);
    EXPECT_TRUE(fs::exists(wideToUtf8(expected)));

    EXPECT_EQ(Logger::buildFileName(L"C:\\Logs", L"lsass.exe", 0x1a2c),
              std::wstring(L"C:\\Logs") + kSep + L"minidriver_varesk_lsass.exe_00001a2c.log");
    // Two processes of the same program must not share a log, so the id alone has to change the
    // name.
    EXPECT_NE(Logger::buildFileName(L"/d", L"app", 1), Logger::buildFileName(L"/d", L"app", 2));
}

TEST_F(LoggerTest, PrefixLayout)
{
    std::tm t{};
    t.tm_hour = 7;
    t.tm_min = 5;
    t.tm_sec = 9;
    // Each field has a fixed width: hour 7 becomes 07 and 4 milliseconds become 004. The last
    // argument only adds the tab after the prefix, as the second call shows.
    EXPECT_EQ(Logger::buildPrefix(t, 4, 0x1a2c, false), L"07:05:09.004 (Thread = 00001a2c) ");
    t.tm_hour = 14;
    t.tm_min = 3;
    t.tm_sec = 27;
    EXPECT_EQ(Logger::buildPrefix(t, 41, 0x1a2c, true), L"14:03:27.041 (Thread = 00001a2c) \t");
}

TEST_F(LoggerTest, LevelsDecideWhichWritersReachTheFile)
{
    struct Case
    {
        int level;
        std::vector<std::string> expected;  // tab mark + text of each line; "raw:" for unprefixed lines
    };
    // Level 4 lets info and raw lines through, 5 adds debug and 6 adds trace; at 3 the file is
    // opened but stays empty. The expected lines stand in the order of the calls below, so raw
    // comes last.
    const Case cases[] = {
        {3, {}},
        {4, {"info 1", "raw:raw 0x2A"}},
        {5, {"info 1", "debug lsass.exe", "raw:raw 0x2A"}},
        {6, {"info 1", "debug lsass.exe", "\ttrace \u00e9", "raw:raw 0x2A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        std::wstring path;
        {
            // The inner scope ends the logger before the file is read and removed; the path is
            // copied out because the logger is gone by then.
            Logger logger(dir(), c.level);
            ASSERT_TRUE(logger.isOpen());
            path = logger.filePath();
            logInfo(&logger, L"info %d", 1);
            logDebug(&logger, L"debug %hs", "lsass.exe");
            logTrace(&logger, L"trace %ls", L"\u00e9");
            logInfoRaw(&logger, L"raw 0x%X", 42);
        }
        std::vector<std::string> got;
        for (const std::string& line : readLines(path)) {
            std::smatch m;
            if (std::regex_match(line, m, kPrefixed)) {
                got.push_back(m[1].str() + m[2].str());
            } else {
                got.push_back("raw:" + line);
            }
        }
        EXPECT_EQ(got, c.expected);
        // The next level opens the same name and the logger appends, so without this removal level
        // 5 would also find the lines of level 4.
        fs::remove(wideToUtf8(path));
    }
}

// Lines end as the system's text files do: CR LF on Windows, LF elsewhere; a message's own line feeds too,
// and a CR LF the message already has stays one line end.
TEST_F(LoggerTest, LinesEndAsTheSystemsTextFiles)
{
    // Of the four LFs three gain a CR; the one after b already has its own and must not become CR
    // CR LF.
    EXPECT_EQ(Logger::withLineEnds("a\nb\r\nc\n\n", "\r\n"), "a\r\nb\r\nc\r\n\r\n");
    EXPECT_EQ(Logger::withLineEnds("\n", "\r\n"), "\r\n");
    std::wstring path;
    {
        Logger logger(dir(), 4);
        ASSERT_TRUE(logger.isOpen());
        path = logger.filePath();
        logInfo(&logger, L"exit line\n");
        logInfoRaw(&logger, L"raw");
    }
    std::ifstream in(wideToUtf8(path), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
#ifdef _WIN32
    const std::string end = "\r\n";
#else
    const std::string end = "\n";
#endif
    // Guards the subtraction below, which would wrap around on a shorter file. The least content
    // is "raw" and three line ends.
    ASSERT_GE(bytes.size(), 3 * end.size() + 3);
    EXPECT_EQ(bytes.substr(bytes.size() - 3 - end.size()), "raw" + end);
    const size_t exit = bytes.find("exit line");
    ASSERT_NE(exit, std::string::npos);
    // "exit line" has 9 characters. Two line ends follow it, the message's own and the one the
    // writer adds; with the one after "raw" that makes the three LFs counted below.
    EXPECT_EQ(bytes.substr(exit, 9 + 2 * end.size()), "exit line" + end + end);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 3);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\r'), end.size() == 2 ? 3 : 0);
}

TEST_F(LoggerTest, PrefixedLineShowsTheCallingThread)
{
    Logger logger(dir(), 6);
    logTrace(&logger, L"Class::method: call (Return = 0x%08X)", 0x80100069u);
    // The logger is still open here, so a line has to be in the file by the time the log call
    // returns.
    const auto lines = readLines(logger.filePath());
    ASSERT_EQ(lines.size(), 1u);
    const std::string thread = formatString("(Thread = %08x) \t", scframework::platform::threadId());
    EXPECT_NE(lines[0].find(thread + "Class::method: call (Return = 0x80100069)"), std::string::npos) << lines[0];
}

TEST_F(LoggerTest, OffStatesWriteNothing)
{
    // A null logger: all four writers return.
    logInfo(nullptr, L"x");
    logDebug(nullptr, L"x");
    logTrace(nullptr, L"x");
    logInfoRaw(nullptr, L"x");

    const Logger off(dir(), 0);
    EXPECT_FALSE(off.isOpen());
    // Has to stand before the loggers below, as it shows that level 0 creates no file at all.
    EXPECT_TRUE(fs::is_empty(m_dir));

    // A name that would not fit in 260 characters leaves logging off without creating anything.
    const Logger tooLong(dir() + L"/" + std::wstring(250, L'd'), 6);
    EXPECT_FALSE(tooLong.isOpen());
    EXPECT_EQ(tooLong.level(), 0);

    // The logger does not create missing folders; when the open fails, the requested level 6 drops
    // to 0.
    const Logger missing(dir() + L"/no/such/folder", 6);
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(missing.level(), 0);
}

TEST_F(LoggerTest, ReopeningAppendsToTheSameFile)
{
    std::wstring first;
    {
        Logger a(dir(), 4);
        first = a.filePath();
        logInfo(&a, L"first");
    }
    // The process and executable are the same, so the name is too; an open that truncated the file
    // would lose the first line.
    Logger b(dir(), 4);
    EXPECT_EQ(b.filePath(), first);
    logInfo(&b, L"second");
    const auto lines = readLines(first);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("first"), std::string::npos);
    EXPECT_NE(lines[1].find("second"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentWritersProduceWholeLines)
{
    Logger logger(dir(), 6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The logger is shared by reference and outlives the threads, which are joined below; t is
        // copied because the loop goes on changing it.
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 200; ++i) logDebug(&logger, L"worker %d line %d %hs", t, i, std::string(40, 'x'));
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = readLines(logger.filePath());
    // 8 threads with 200 lines each. A split line would change this count, and two mixed lines
    // would fail the full match below.
    ASSERT_EQ(lines.size(), 1600u);
    const std::regex body(R"(worker \d line \d+ x{40})");
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kPrefixed)) << line;
        ASSERT_TRUE(std::regex_match(m[2].str(), body)) << line;
    }
}

#ifndef _WIN32
// The log's name is predictable from the program and the process id, so whoever can create files in the log
// folder can put something there first. A logger that meets anything but a regular file neither waits on it nor
// writes through it: it logs nowhere, and the process goes on.
TEST_F(LoggerTest, SomethingElseAtTheNameLeavesLoggingOff)
{
    // Computed in advance exactly as the logger will do it, so that each case can occupy the name
    // before a logger exists.
    const std::string name =
        wideToUtf8(Logger::buildFileName(dir(), executableName(), scframework::platform::processId()));
    const fs::path elsewhere = m_dir / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path target = elsewhere / "victim";
    struct Case
    {
        const char* what;
        std::function<bool()> make;  // false: this system cannot make it here (the case is skipped)
        bool targetMissing = false;  // the link names a file that must not come to exist
    };
    const std::vector<Case> cases = {
        {"a FIFO", [&] { return mkfifo(name.c_str(), 0600) == 0; }},
        {"a link to a file elsewhere",
         [&] {
             std::ofstream(target).close();
             return symlink(target.c_str(), name.c_str()) == 0;
         }},
        {"a link to a missing file elsewhere", [&] { return symlink(target.c_str(), name.c_str()) == 0; }, true},
        {"a link loop",
         [&] {
             const std::string other = name + ".loop";
             return symlink(other.c_str(), name.c_str()) == 0 && symlink(name.c_str(), other.c_str()) == 0;
         }},
        {"a folder", [&] { return mkdir(name.c_str(), 0700) == 0; }},
        {"a device", [&] { return mknod(name.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Emptying the folder removes the file that an earlier case made; otherwise the link to a
        // missing file would find its target present.
        fs::remove_all(elsewhere, ec);
        fs::create_directories(elsewhere);
        // Removes a link itself and not what it points to. On the first turn there is nothing to
        // remove, which is no error.
        fs::remove(name, ec);
        fs::remove(name + ".loop", ec);
        if (!c.make()) {
            // Only a device needs a privilege that the test may lack.
            std::printf("skipped: %s (%s)\n", c.what, std::strerror(errno));
            continue;
        }
        // Made on another thread: a logger that waits on a FIFO is released by opening its other end.
        auto made = std::async(std::launch::async, [&] {
            auto logger = std::make_unique<Logger>(dir(), 6);
            logInfo(logger.get(), L"through the link");
            return logger;
        });
        if (made.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // A non-blocking open for reading returns at once and releases a writer waiting on the
            // FIFO. Without it the wait below would not end, and neither would the future's
            // destructor. The descriptor is closed only after the wait, so the logger still has a
            // reader while it writes.
            const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);
            made.wait();
            if (fd >= 0) ::close(fd);
            ADD_FAILURE() << "the logger waited on " << c.what;
            continue;
        }
        const auto logger = made.get();
        EXPECT_FALSE(logger->isOpen());
        EXPECT_EQ(logger->level(), 0);
        EXPECT_TRUE(logger->filePath().empty());
        if (fs::exists(target)) {
            // The target was created empty, so any size above 0 would mean that the message went
            // through the link.
            EXPECT_EQ(fs::file_size(target), 0u);
        }
        if (c.targetMissing) {
            EXPECT_FALSE(fs::exists(target));
        }
    }
    std::error_code ec;
    fs::remove_all(name, ec);
    fs::remove(name + ".loop", ec);
}
#endif
