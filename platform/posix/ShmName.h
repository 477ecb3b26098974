// POSIX shared-memory names for the kernel-object names of the platform layer (mutexes, segments).
#pragma once

#include <string>

#include "platform/WinTypes.h"

namespace scframework::platform::posix {

/// "/" + kind + ".G." or ".S<session>." + the base name with every character outside [A-Za-z0-9_.-]
/// escaped as %XX (so a reader name can never reach another name or path); long names are shortened
/// with a hash of the whole name so that distinct names stay distinct.
std::string sharedMemoryName(const char* kind, DWORD session, bool global, const std::string& base);

/// The Win32 error for an errno value of the shared-memory calls.
DWORD errnoToWin32(int error);

}  // namespace scframework::platform::posix
