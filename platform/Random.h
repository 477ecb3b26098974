// Random bytes from the operating system's cryptographically secure generator.
#pragma once

#include <cstddef>

namespace scframework::platform {

/// Fills `length` bytes at `buffer` from the OS generator (getrandom on Linux, BCryptGenRandom on Windows).
/// Returns false, with the buffer zeroed, when the generator fails; a length of 0 always succeeds.
bool secureRandomBytes(unsigned char* buffer, std::size_t length) noexcept;

}  // namespace scframework::platform
