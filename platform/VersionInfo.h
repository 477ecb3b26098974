// Version information of a module: its version resource on Windows; on Linux the values compiled into
// this build, which answer for the module that carries this code.
#pragma once

#include <string>
#include <string_view>

#include "platform/WinTypes.h"

namespace scframework::platform {

/// The values this build was made with ("ProductName", "ProductVersion", "FileVersion").
struct BuildVersion
{
    const char* productName;
    const char* productVersion;
    const char* fileVersion;
};
const BuildVersion& buildVersion();

/// Reads one string of a module's version resource ("ProductVersion", "FileVersion", "ProductName", ...)
/// in the resource's first translation (\StringFileInfo\<language><code page>\<name>); a null module is
/// the host executable. False when the module has no version resource, no translation table or no
/// such string. On Linux only the module that carries this code has these strings.
bool queryVersionString(HMODULE module, std::wstring_view name, std::wstring& value);

}  // namespace scframework::platform
