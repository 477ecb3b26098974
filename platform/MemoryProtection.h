// In-place encryption of secrets held in memory, bound to the current process: CryptProtectMemory with
// CRYPTPROTECTMEMORY_SAME_PROCESS on Windows; on Linux AES-256 under a random key made once per process
// and kept in a locked page that is left out of core dumps.
#pragma once

#include <cstddef>

namespace scframework::platform {

/// Sizes handed to protectMemory / unprotectMemory must be a multiple of this.
inline constexpr std::size_t kMemoryProtectionBlockSize = 16;

/// Encrypts `size` bytes at `data` in place. False (data unchanged) when size is not a non-zero multiple
/// of kMemoryProtectionBlockSize, data is null, or the cipher fails.
bool protectMemory(void* data, std::size_t size) noexcept;

/// Reverses protectMemory in place; the same failure rules.
bool unprotectMemory(void* data, std::size_t size) noexcept;

}  // namespace scframework::platform
