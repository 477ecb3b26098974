// Memory protection on Windows: CryptProtectMemory bound to the current process.
#include "platform/MemoryProtection.h"

#include <windows.h>
// wincrypt.h (and dpapi.h within it) need the types of windows.h.
#include <wincrypt.h>

#include <limits>

namespace scframework::platform {

namespace {

static_assert(kMemoryProtectionBlockSize == CRYPTPROTECTMEMORY_BLOCK_SIZE, "the block size of CryptProtectMemory");

bool validRequest(const void* data, std::size_t size)
{
    return data && size != 0 && size % kMemoryProtectionBlockSize == 0 && size <= std::numeric_limits<DWORD>::max();
}

}  // namespace

bool protectMemory(void* data, std::size_t size) noexcept
{
    if (!validRequest(data, size)) return false;
    return CryptProtectMemory(data, static_cast<DWORD>(size), CRYPTPROTECTMEMORY_SAME_PROCESS) != FALSE;
}

bool unprotectMemory(void* data, std::size_t size) noexcept
{
    if (!validRequest(data, size)) return false;
    return CryptUnprotectMemory(data, static_cast<DWORD>(size), CRYPTPROTECTMEMORY_SAME_PROCESS) != FALSE;
}

}  // namespace scframework::platform
