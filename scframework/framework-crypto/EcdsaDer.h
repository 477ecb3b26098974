// The two forms of an ECDSA signature: the DER ECDSA-Sig-Value of X.509 and CMS, and r || s of cards and CNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scframework::crypto {

/// The DER ECDSA-Sig-Value (SEC 1, C.8: SEQUENCE { r INTEGER, s INTEGER }) of r and s, each an unsigned big-endian
/// number of any length (leading zeros allowed); empty when it cannot be encoded.
std::vector<uint8_t> ecdsaSignatureToDer(const uint8_t* r, size_t rLength, const uint8_t* s, size_t sLength);

/// r and s of exactly one DER ECDSA-Sig-Value, each as its minimal unsigned big-endian bytes (no bytes for 0).
/// False, with r and s empty, for anything else: bytes that do not decode, bytes after the value, a negative number.
bool ecdsaSignatureFromDer(const uint8_t* der, size_t length, std::vector<uint8_t>& r, std::vector<uint8_t>& s);

}  // namespace scframework::crypto
