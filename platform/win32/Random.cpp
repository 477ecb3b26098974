// OS secure random bytes on Windows: the system-preferred generator of CNG (BCryptGenRandom).
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <cstring>
#include <limits>

#include "platform/Random.h"

namespace scframework::platform {

bool secureRandomBytes(unsigned char* buffer, std::size_t length) noexcept
{
    if (length == 0) return true;
    if (!buffer) return false;
    // BCryptGenRandom takes a 32-bit length: larger requests go in pieces.
    constexpr std::size_t kChunk = std::numeric_limits<ULONG>::max();
    std::size_t done = 0;
    while (done < length) {
        const std::size_t n = length - done < kChunk ? length - done : kChunk;
        if (!BCRYPT_SUCCESS(
                BCryptGenRandom(nullptr, buffer + done, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            std::memset(buffer, 0, length);
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace scframework::platform
