// The system event log: RegisterEventSourceW / ReportEventW on Windows; on Linux the local syslog
// socket, with the event source as the message's ident.
#pragma once

#include <memory>
#include <string>

namespace scframework::platform {

class EventLogSink
{
public:
    /// Opens the sink for an event source; null when the name is empty or the source cannot be registered.
    static std::unique_ptr<EventLogSink> open(const std::wstring& sourceName);

    /// Writes one warning event with `message` as its text, recording the user of the calling thread
    /// (its impersonation token, else the process) where the system keeps one. True when the event
    /// log accepted it.
    virtual bool reportWarning(const std::wstring& message) = 0;

    /// Deregisters the source.
    virtual ~EventLogSink() = default;

protected:
    EventLogSink() = default;
    EventLogSink(const EventLogSink&) = delete;
    EventLogSink& operator=(const EventLogSink&) = delete;
};

}  // namespace scframework::platform
