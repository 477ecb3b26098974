// Special folders (SHGetSpecialFolderPath) and their Linux counterparts.
#pragma once

#include <string>

#include "platform/WinTypes.h"

#ifndef _WIN32
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#endif

namespace scframework::platform {

/// The path of a special folder, not created when missing; empty on failure or for an unknown folder.
/// On Linux: CSIDL_COMMON_APPDATA is TESSEL_COMMON_APPDATA when set, else /etc; CSIDL_APPDATA is
/// $XDG_CONFIG_HOME or ~/.config; CSIDL_LOCAL_APPDATA is $XDG_DATA_HOME or ~/.local/share.
std::wstring specialFolderPath(int csidl);

}  // namespace scframework::platform
