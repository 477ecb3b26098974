// ML-KEM through OpenSSL's own implementation (OpenSSL 3.5 and later), with the same functions as ours.
// Selected at configuration time (TESSEL_MLKEM_FROM_OPENSSL) when the OpenSSL found has ML-KEM.
#pragma once

#include <cstdint>
#include <vector>

#include "scframework/core/IntBuffer.h"

namespace scframework::crypto::mlkem::openssl {

/// `set`: 0 ML-KEM-512, 1 ML-KEM-768, 2 ML-KEM-1024. Failures throw std::runtime_error.
void keyGen(int set, const uint8_t* seed64, std::vector<uint8_t>& ek, core::IntBuffer<uint8_t>& dk);
void encapsulate(int set, const std::vector<uint8_t>& ek, const uint8_t* m32, std::vector<uint8_t>& ciphertext,
                 core::IntBuffer<uint8_t>& secret);
void decapsulate(int set, const core::IntBuffer<uint8_t>& dk, const std::vector<uint8_t>& ciphertext,
                 core::IntBuffer<uint8_t>& secret);

}  // namespace scframework::crypto::mlkem::openssl
