// Notifications of the user's session and of the machine's power state: on Windows a message-only
// window on a thread of its own receives the session-change (WTS) and suspend notifications; on Linux
// no source is built in (logind would be one) and tests put one of their own in its place.
#pragma once

#include <functional>
#include <memory>

#include "platform/WinTypes.h"

namespace scframework::platform {

enum class SessionEvent {
    ConsoleDisconnect,  // WTS_CONSOLE_DISCONNECT
    RemoteDisconnect,   // WTS_REMOTE_DISCONNECT
    SessionLock,        // WTS_SESSION_LOCK
    Suspend,            // PBT_APMSUSPEND
};

class SessionEventSource
{
public:
    using Callback = std::function<void(SessionEvent)>;
    using Factory = std::function<std::unique_ptr<SessionEventSource>(Callback)>;

    /// Starts delivering events of the calling process's session to `callback`, on a thread of the
    /// source. Null when no source exists (Linux without a test factory) or it could not be started.
    static std::unique_ptr<SessionEventSource> start(Callback callback);

    /// Stops the thread and waits for it: after the destructor the callback is never called again.
    /// Not to be run under the loader lock.
    virtual ~SessionEventSource() = default;

    /// Windows: the message window (for tests that post notifications to it); null elsewhere.
    virtual HANDLE window() const = 0;

    /// Replaces the built-in source (an empty factory restores it). Tests only.
    static void setFactoryForTests(Factory factory);

protected:
    SessionEventSource() = default;
    SessionEventSource(const SessionEventSource&) = delete;
    SessionEventSource& operator=(const SessionEventSource&) = delete;
};

namespace detail {
/// The factory set by setFactoryForTests, or null.
SessionEventSource::Factory& sessionEventFactory();
}  // namespace detail

}  // namespace scframework::platform
