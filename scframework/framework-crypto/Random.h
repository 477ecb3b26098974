// Random bytes from OpenSSL's default generator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scframework/core/IntBuffer.h"

namespace scframework::crypto {

/// Fills `length` bytes; throws std::runtime_error "Random bytes error" when the generator fails.
void generateRandom(uint8_t* output, int length);
/// n random bytes; throws std::runtime_error "Random bytes error" when the generator fails.
core::IntBuffer<uint8_t> generateRandom(size_t n);

}  // namespace scframework::crypto
