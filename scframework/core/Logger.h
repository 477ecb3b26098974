// The process-wide diagnostic file logger and the four writers every layer logs through.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/AppendFile.h"
#include "scframework/core/Format.h"
#include "scframework/core/ProcessObject.h"

namespace scframework::core {

/// One log file per host process, "<dir>/minidriver_varesk_<exe>_<pid>.log" (the Windows separator on
/// Windows). Lines are filtered by the configured level: info above 3, debug above 4, trace above 5.
/// Each prefixed line reads "HH:MM:SS.mmm (Thread = xxxxxxxx) ", a tab for trace lines, the text and a
/// newline; it is built outside the lock, then written and flushed under the mutex.
class Logger
{
public:
    /// Opens (and creates) the log file for shared appending when the level is not 0. When the file
    /// cannot be opened, its name does not fit in 260 characters, or something other than a regular file
    /// stands at its name (a FIFO, a device, a folder, a link), the level becomes 0 and nothing is ever
    /// written: the process goes on without a log rather than wait on it or write through a link.
    Logger(const std::wstring& directory, int level);
    ~Logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    int level() const noexcept { return m_iLevel; }
    bool isOpen() const noexcept { return m_file != nullptr; }
    /// The full name of the log file (empty when none was opened).
    const std::wstring& filePath() const noexcept { return m_sPath; }

    /// Formats and writes one prefixed line; the tag "T" adds a tab after the prefix.
    template <class... Args>
    void writeLine(const wchar_t* tag, const wchar_t* format, const Args&... args)
    {
        if (!m_file) return;
        writeText(tag, formatWide(format, args...));
    }

    /// Formats and writes the text and a newline with no prefix.
    template <class... Args>
    void writeRaw(const wchar_t* format, const Args&... args)
    {
        if (!m_file) return;
        writeRawText(formatWide(format, args...));
    }

    /// Writes an already formatted message as one prefixed line.
    void writeText(const wchar_t* tag, std::wstring_view message);
    /// Writes an already formatted message and a newline with no prefix.
    void writeRawText(std::wstring_view message);

    /// "%s\%s_%S_%08x.log" of the directory, "minidriver_varesk", the executable's file name and the
    /// process id (with "/" as the separator on Linux); empty when the result exceeds 260 characters.
    static std::wstring buildFileName(const std::wstring& directory, const std::wstring& executableName,
                                      std::uint32_t processId);

    /// The line prefix: "%H:%M:%S" of the local time, ".%03d " milliseconds, "(Thread = %08x) " and a
    /// tab when `trace` is set.
    static std::wstring buildPrefix(const std::tm& localTime, unsigned milliseconds, std::uint32_t threadId,
                                    bool trace);

    /// The text with each line feed that no carriage return precedes written as `lineEnd`: the file's lines
    /// end as the system's text files do ("\r\n" on Windows, where a text-mode stream would write that).
    static std::string withLineEnds(const std::string& text, const char* lineEnd);

private:
    void writeLocked(const std::string& text);

    std::unique_ptr<platform::AppendFile> m_file;
    int m_iLevel = 0;
    std::wstring m_sPath;
    std::mutex m_mutex;
};

/// The process-wide logger; null when logging is off. Set during process attach, read afterwards, and
/// destroyed by the detach handler after its last line.
extern ProcessObject<Logger> g_pLogger;

/// An information line when the logger exists and its level is above 3.
template <class... Args>
void logInfo(Logger* logger, const wchar_t* format, const Args&... args)
{
    if (logger && logger->level() > 3) logger->writeLine(L"I", format, args...);
}

/// A debug line when the logger exists and its level is above 4.
template <class... Args>
void logDebug(Logger* logger, const wchar_t* format, const Args&... args)
{
    if (logger && logger->level() > 4) logger->writeLine(L"D", format, args...);
}

/// A tab-indented trace line when the logger exists and its level is above 5.
template <class... Args>
void logTrace(Logger* logger, const wchar_t* format, const Args&... args)
{
    if (logger && logger->level() > 5) logger->writeLine(L"T", format, args...);
}

/// The text and a newline without prefix when the logger exists and its level is above 3.
template <class... Args>
void logInfoRaw(Logger* logger, const wchar_t* format, const Args&... args)
{
    if (logger && logger->level() > 3) logger->writeRaw(format, args...);
}

}  // namespace scframework::core
