// The load and unload hooks of the minidriver library: the system's entry (DllMain on Windows, constructor
// and destructor functions on Linux) lives in platform/, and calls these two, which the library defines.
#pragma once

#include "platform/WinTypes.h"

namespace scframework::platform {

/// Called once when the library is loaded, with its own module. False when the library could not be made
/// ready: Windows then fails the load (Linux has no way to).
bool onLibraryAttach(HMODULE module) noexcept;

/// Called once when the library is unloaded: `processTerminating` when the process ends, false when the
/// library alone is unloaded.
void onLibraryDetach(bool processTerminating) noexcept;

}  // namespace scframework::platform
