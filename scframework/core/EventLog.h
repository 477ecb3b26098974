// The system's event source in the Windows Application event log, for warnings an administrator
// must see (failed and blocked PIN verifications) even when the log file is off.
#pragma once

#include <memory>
#include <string>

#include "scframework/core/Format.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/core/ProcessObject.h"

namespace scframework::platform {
class EventLogSink;
}

namespace scframework::core {

/// The event source this system registers.
inline constexpr const wchar_t* kEventSourceName = L"Tessel Varesk Minidriver";

class EventLog
{
public:
    /// Registers the source: writes "EventMessageFile" and "TypesSupported" under
    /// HKLM\SYSTEM\CurrentControlSet\Services\Eventlog\Application\<name> (failures ignored) and opens
    /// the event source. An empty name gives an object without a source.
    explicit EventLog(const std::wstring& sourceName);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    /// Formats the message (the logger's Windows-dialect formatter, no length limit), reports it as a
    /// warning and wipes the formatted text.
    template <class... Args>
    bool reportWarning(const wchar_t* format, const Args&... args)
    {
        if (!format) return false;
        std::wstring message = formatWide(format, args...);
        const bool result = report(message.c_str());
        secureZero(message.data(), message.size() * sizeof(wchar_t));
        return result;
    }

    /// Writes one warning event; false when there is no event source, the message is null or the
    /// event log refused it.
    bool report(const wchar_t* message);

    bool hasEventSource() const noexcept { return static_cast<bool>(m_hEventSource); }
    const std::wstring& sourceName() const noexcept { return m_sourceName; }

    /// The registry key and the message-file path this source registers (for checks and tests).
    static std::wstring registryKeyPath(const std::wstring& sourceName);
    static std::wstring messageFilePath();

private:
    std::unique_ptr<platform::EventLogSink> m_hEventSource;
    std::wstring m_sourceName;
};

/// The process-wide event log, created by the library's attach handler.
extern ProcessObject<EventLog> g_pEventLog;

}  // namespace scframework::core
