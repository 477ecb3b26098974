// Notifications of the user's session and of the machine's power state: on Windows a message-only
// window on a thread of its own receives the session-change (WTS) and suspend notifications; on Linux
// a thread of its own follows logind over the system bus (the session's lock state, its end, and the
// manager's sleep signal). Tests can put a source of their own in its place.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/WinTypes.h"

namespace scframework::platform {

enum class SessionEvent {
    ConsoleDisconnect,  // WTS_CONSOLE_DISCONNECT; logind: the local session is no longer active
    RemoteDisconnect,   // WTS_REMOTE_DISCONNECT; logind: the remote session is no longer active
    SessionLock,        // WTS_SESSION_LOCK; logind: Lock, or LockedHint turning true
    Suspend,            // PBT_APMSUSPEND; logind: PrepareForSleep(true)
    SessionUnlock,      // WTS_SESSION_UNLOCK; logind: Unlock, or LockedHint turning false
    SessionLogon,       // WTS_SESSION_LOGON; logind: a session of this user begins while none is followed
    SessionLogoff,      // WTS_SESSION_LOGOFF; logind: the session closes or is removed
    Resume,             // PBT_APMRESUMEAUTOMATIC; logind: PrepareForSleep(false)
};

class SessionEventSource
{
public:
    using Callback = std::function<void(SessionEvent)>;
    using Factory = std::function<std::unique_ptr<SessionEventSource>(Callback)>;

    /// Starts delivering events of the calling process's session to `callback`, on a thread of the
    /// source. Null when no source could be started (on Linux: no system bus, no logind, or a bus that
    /// does not answer within a bounded time; never a wait beyond that). `note`, when given, receives a
    /// line for the caller's log saying what is followed or why nothing is.
    static std::unique_ptr<SessionEventSource> start(Callback callback, std::string* note = nullptr);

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
