// Named mutexes shared between processes: Windows kernel mutexes; on Linux robust process-shared
// pthread mutexes in POSIX shared memory.
//
// Names carry the Windows namespace prefix: "Local\X" (the caller's session), "Session\N\X" (session N)
// or "Global\X" (the whole machine); a name without prefix is "Local\". Only the creating user and the
// system may open a mutex (Linux: object mode 0600, an existing object is used only when it is owned by
// the caller's user or root and nobody else may open it). Like a Windows mutex it is recursive and owned
// by the acquiring thread; when the owner dies the next waiter acquires it and is told it was abandoned.
#pragma once

#include <memory>
#include <string>

#include "platform/WinTypes.h"

namespace scframework::platform {

class NamedMutex
{
public:
    enum class WaitResult {
        Acquired,   // WAIT_OBJECT_0
        Abandoned,  // WAIT_ABANDONED: acquired, but the previous owner ended without releasing it
        Timeout,    // WAIT_TIMEOUT
        Failed,     // WAIT_FAILED
    };

    /// Opens the mutex of that name; with `create`, creates it (not owned) when it does not exist.
    /// Returns null on failure, with `lastError` (when given) set to the Win32 error. `created` (when
    /// given) tells whether this call made the mutex (false: it existed, ERROR_ALREADY_EXISTS).
    static std::unique_ptr<NamedMutex> open(const std::string& name, bool create, bool* created = nullptr,
                                            DWORD* lastError = nullptr);

    /// Waits at most `timeoutMs` milliseconds (INFINITE waits without bound) to own the mutex.
    virtual WaitResult wait(DWORD timeoutMs) = 0;

    /// Releases one ownership of the calling thread; false when the thread does not own the mutex.
    virtual bool release() = 0;

    /// Closes this process's handle. A thread of this process that still owns the mutex through this
    /// object releases it first (Linux), so that closing never leaves it locked.
    virtual ~NamedMutex() = default;

    /// Windows: the kernel handle; Linux: an opaque non-null value identifying the object.
    virtual HANDLE nativeHandle() const = 0;

protected:
    NamedMutex() = default;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
};

/// Validates a mutex or shared-memory name with its namespace prefix and splits it. `session` is
/// kInvalidSessionId for "Global\", the given number for "Session\N\", and the caller's session for
/// "Local\" or no prefix. False for an empty or over-long base name, one with a backslash, or a bad prefix.
bool parseKernelObjectName(const std::string& name, DWORD& session, bool& global, std::string& baseName);

}  // namespace scframework::platform
