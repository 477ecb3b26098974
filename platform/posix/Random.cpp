// OS secure random bytes on Linux: getrandom(2), which blocks only until the kernel pool is initialised.
#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace scframework::platform {

bool secureRandomBytes(unsigned char* buffer, std::size_t length) noexcept
{
    if (length == 0) return true;
    if (!buffer) return false;
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = getrandom(buffer + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::memset(buffer, 0, length);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace scframework::platform
