// The result of an open of a named kernel object (mutex, shared memory) that failed, as both systems' opens
// report it to their callers.
#pragma once

#include <memory>

#include "platform/WinTypes.h"

namespace scframework::platform {

/// Stores the Win32 error where the caller asked for it (`lastError` may be null); the open's null result.
template <class Object>
std::unique_ptr<Object> failedOpen(DWORD* lastError, DWORD error)
{
    if (lastError) *lastError = error;
    return nullptr;
}

/// The same for an open that also reports the kind of its outcome (`outcome` may be null).
template <class Object, class Outcome>
std::unique_ptr<Object> failedOpen(Outcome* outcome, Outcome why, DWORD* lastError, DWORD error)
{
    if (outcome) *outcome = why;
    return failedOpen<Object>(lastError, error);
}

}  // namespace scframework::platform
