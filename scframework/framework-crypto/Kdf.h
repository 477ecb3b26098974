// Key-derivation functions over the MACs of Mac.h: the TLS pseudo-random functions and SP 800-108 counter mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/Hash.h"

namespace scframework::crypto {

/// The PRF of TLS 1.0 and 1.1 (RFC 2246, section 5): P_MD5 over the first half of the secret XOR P_SHA1 over the
/// second half (for an odd length the halves share the middle byte), over `seed` (the label, then the seed), cut to
/// `length` bytes. Throws std::runtime_error "MAC error" when a MAC cannot be made.
IntBuffer<uint8_t> tls10Prf(const IntBuffer<uint8_t>& secret, const std::vector<uint8_t>& seed, size_t length);

/// The PRF of TLS 1.2 (RFC 5246, section 5): P_hash with the HMAC `mac` (MAC_HMAC_SHA256 for the cipher suites of
/// the RFC) over the whole secret and `seed` (the label, then the seed), cut to `length` bytes. Throws
/// std::runtime_error "MAC error" when `mac` names no MAC.
IntBuffer<uint8_t> tls12Prf(HashType mac, const IntBuffer<uint8_t>& secret, const std::vector<uint8_t>& seed,
                            size_t length);

/// NIST SP 800-108 KDF in counter mode with the MAC `mac` keyed by `key`: blocks PRF([i]_32 || label || 0x00 ||
/// context || [L]_32) for i = 1, 2, ..., L the output length in bits, cut to `length` bytes (the fixed-input layout
/// of OpenSSL's KBKDF). Empty for an empty key, a length of 0 or one whose bit count does not fit 32 bits, or a
/// MAC that cannot be made.
IntBuffer<uint8_t> kbkdfCounter(HashType mac, const IntBuffer<uint8_t>& key, const std::vector<uint8_t>& label,
                                const std::vector<uint8_t>& context, size_t length);

}  // namespace scframework::crypto
