// The shim's system-specific half: loading the target library from the shim's own folder, once per process,
// and freeing it when the shim is unloaded (shim/win32 and shim/posix, chosen by the build). Kept apart from
// the platform library, which the shim cannot link: the Windows shim imports Kernel32 alone.
#pragma once

#include <cstddef>

#include "platform/WinTypes.h"

struct _CARD_DATA;

namespace tessel::shim {

using CardAcquireContextFn = DWORD(WINAPI*)(_CARD_DATA* pCardData, DWORD dwFlags);

// Room for a full path, as the shim measures and builds it; a longer path loads nothing.
constexpr std::size_t kPathCapacity = 4096;

/// The target's CardAcquireContext, the target loaded at the first call; null when the target or its
/// function cannot be had. The outcome of the first call holds for the process.
CardAcquireContextFn targetAcquireContext();

}  // namespace tessel::shim
