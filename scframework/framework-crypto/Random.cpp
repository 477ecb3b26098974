// Random bytes from OpenSSL's default generator.
#include "scframework/framework-crypto/Random.h"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace scframework::crypto {

// Fills buffers with random bytes and turns generator failures into exceptions, either into caller
// memory or into a new buffer.
void generateRandom(uint8_t* output, int length)
{
    if (length < 0 || (length > 0 && output == nullptr)) throw std::invalid_argument("Result buffer cannot be null");
    if (length == 0) return;
    if (RAND_bytes(output, length) != 1) throw std::runtime_error("Random bytes error");
}

core::IntBuffer<uint8_t> generateRandom(size_t n)
{
    core::IntBuffer<uint8_t> out(n);
    if (n == 0) return out;
    // RAND_bytes takes its length as an int, so a larger count would not survive the cast.
    if (n > static_cast<size_t>(INT_MAX)) throw std::runtime_error("Random bytes error");
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        // Empties the buffer before the throw.
        out.assign(nullptr, 0);
        throw std::runtime_error("Random bytes error");
    }
    return out;
}

}  // namespace scframework::crypto
