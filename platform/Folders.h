// Special folders (SHGetSpecialFolderPath) and their Linux counterparts.
#pragma once

#include <string>

#include "platform/WinTypes.h"

// The folder numbers with their Windows values (on Windows they live in shlobj.h, which the lean
// windows.h leaves out).
#ifndef CSIDL_APPDATA
#define CSIDL_APPDATA 0x001a
#endif
#ifndef CSIDL_LOCAL_APPDATA
#define CSIDL_LOCAL_APPDATA 0x001c
#endif
#ifndef CSIDL_COMMON_APPDATA
#define CSIDL_COMMON_APPDATA 0x0023
#endif

namespace scframework::platform {

/// The path of a special folder, not created when missing; empty on failure or for an unknown folder.
/// On Linux: CSIDL_COMMON_APPDATA is TESSEL_COMMON_APPDATA when set, else /etc; CSIDL_APPDATA is
/// $XDG_CONFIG_HOME or ~/.config; CSIDL_LOCAL_APPDATA is $XDG_DATA_HOME or ~/.local/share.
std::wstring specialFolderPath(int csidl);

}  // namespace scframework::platform
