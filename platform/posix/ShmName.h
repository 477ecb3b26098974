// POSIX shared-memory names for the kernel-object names of the platform layer (mutexes, segments).
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/WinTypes.h"

namespace scframework::platform::posix {

/// "/" + kind + ".G." or ".S<session>." + the base name with every character outside [A-Za-z0-9_.-]
/// escaped as %XX (so a reader name can never reach another name or path); long names are shortened
/// with a hash of the whole name so that distinct names stay distinct.
std::string sharedMemoryName(const char* kind, DWORD session, bool global, const std::string& base);

/// The Win32 error for an errno value of the shared-memory calls.
DWORD errnoToWin32(int error);

/// The shared-memory name of that kind for a kernel-object name; false for a name that names no object
/// (refused by parseKernelObjectName, or a session that does not exist).
bool objectNameFor(const char* kind, const std::string& name, std::string& shmName);

/// An owner-only shared-memory object opened for a kernel-object name.
struct OwnerOnlyObject
{
    int fd = -1;
    bool made = false;  // made by this call
    struct stat status
    {
    };
};

/// Opens the object of that kind for a kernel-object name, with `create` making it (mode 0600) when it does
/// not exist. An existing object is used only when it is a regular file of the caller's user (or root) that
/// nobody else may open. Returns ERROR_SUCCESS, ERROR_INVALID_NAME, the error of shm_open
/// (ERROR_FILE_NOT_FOUND: there is none and `create` was not given) or ERROR_ACCESS_DENIED.
DWORD openOwnerOnlyObject(const char* kind, const std::string& name, bool create, OwnerOnlyObject& object);

}  // namespace scframework::platform::posix
