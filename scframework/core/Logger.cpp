// The diagnostic file logger: file naming, line prefix, filtering and serialised writes.
#include "scframework/core/Logger.h"

#include <chrono>

#include "platform/Process.h"
#include "platform/Text.h"
#include "scframework/core/StringUtils.h"

namespace scframework::core {

ProcessObject<Logger> g_pLogger;

namespace {

// The Windows file-name limit the name must fit in (MAX_PATH, including the terminator).
constexpr std::size_t kMaxFileName = 260;

std::wstring executableFileName()
{
    const std::wstring path = platform::processPath();
    const std::size_t sep = path.find_last_of(L"\\/");
    return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

/// The line in the file's narrow encoding (UTF-8); unconvertible units become '?' so the line survives.
std::string toFileText(std::wstring_view text)
{
    std::string out;
    if (!platform::wideToUtf8(text, out)) out = wstringToUtf8(std::wstring(text));
    return Logger::withLineEnds(out, platform::textLineEnd());
}

}  // namespace

std::wstring Logger::buildFileName(const std::wstring& directory, const std::wstring& executableName,
                                   std::uint32_t processId)
{
    const std::wstring name = formatWide(L"%s%c%s_%s_%08x.log", directory, platform::pathSeparator(),
                                         L"minidriver_varesk", executableName, processId);
    // The Windows buffer holds 260 characters plus the terminator; a longer name is a failure, not a cut.
    if (name.size() > kMaxFileName) return {};
    return name;
}

std::string Logger::withLineEnds(const std::string& text, const char* lineEnd)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += lineEnd;
        else
            out += text[i];
    }
    return out;
}

std::wstring Logger::buildPrefix(const std::tm& localTime, unsigned milliseconds, std::uint32_t threadId, bool trace)
{
    std::wstring prefix = formatWide(L"%02d:%02d:%02d.%03u (Thread = %08x) ", localTime.tm_hour, localTime.tm_min,
                                     localTime.tm_sec, milliseconds % 1000, threadId);
    if (trace) prefix.push_back(L'\t');
    return prefix;
}

Logger::Logger(const std::wstring& directory, int level) : m_iLevel(level)
{
    if (m_iLevel == 0) return;
    const std::wstring name = buildFileName(directory, executableFileName(), platform::processId());
    if (name.empty()) {
        m_iLevel = 0;
        return;
    }
    // Appending: other handles and processes may read and write the file meanwhile. The bytes go out as they
    // are, with the system's line ends put in by the logger. The name is predictable, so whoever can create
    // files in the folder could put a FIFO or a link there: such a name leaves logging off.
    std::string path;
    std::string why;
    if (platform::wideToUtf8(name, path)) m_file = platform::AppendFile::open(path, why);
    if (!m_file) {
        m_iLevel = 0;
        return;
    }
    m_sPath = name;
}

Logger::~Logger() = default;

void Logger::writeText(const wchar_t* tag, std::wstring_view message)
{
    if (!m_file) return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const bool trace = tag && tag[0] == L'T' && tag[1] == 0;
    std::wstring line =
        buildPrefix(toLocalTime(seconds), static_cast<unsigned>(ms < 0 ? ms + 1000 : ms), platform::threadId(), trace);
    line.append(message);
    line.push_back(L'\n');
    const std::string text = toFileText(line);
    std::lock_guard<std::mutex> lock(m_mutex);
    writeLocked(text);
}

void Logger::writeRawText(std::wstring_view message)
{
    if (!m_file) return;
    std::wstring line(message);
    line.push_back(L'\n');
    const std::string text = toFileText(line);
    std::lock_guard<std::mutex> lock(m_mutex);
    writeLocked(text);
}

void Logger::writeLocked(const std::string& text)
{
    // Unbuffered: the file is whole up to the last line even when the host dies. Write errors are ignored.
    (void)m_file->write(text.data(), text.size());
}

}  // namespace scframework::core
