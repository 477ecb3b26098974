// Key-derivation functions: over the MACs of Mac.h, the TLS pseudo-random functions and SP 800-108 counter mode;
// over a hash, the key derivation of secure messaging (BSI TR-03110).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/Cipher.h"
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

namespace scframework::pace {

/// The key derivation function of BSI TR-03110 (part 3, A.2.3): a hash over the secret, an optional nonce and a
/// 32-bit counter, cut to the key length; the session keys of PACE and of device authentication come from it.
class Kdf
{
public:
    Kdf(size_t keyLengthBits, int keyType, std::unique_ptr<crypto::Hash> digest)
        : m_keyLength(keyLengthBits), m_keyType(keyType), m_digest(std::move(digest))
    {
    }
    core::IntBuffer<uint8_t> derive(core::IntBuffer<uint8_t> secret, uint8_t counter,
                                    const std::vector<uint8_t>& nonce);
    core::IntBuffer<uint8_t> deriveEncKey(core::IntBuffer<uint8_t> secret);
    core::IntBuffer<uint8_t> deriveMacKey(core::IntBuffer<uint8_t> secret);
    std::unique_ptr<crypto::CipherKey> derivePasswordKey(core::IntBuffer<uint8_t> secret);

    uint8_t encCounter = 1;
    uint8_t macCounter = 2;
    uint8_t passwordCounter = 3;

private:
    size_t m_keyLength;
    int m_keyType;
    std::unique_ptr<crypto::Hash> m_digest;
};

}  // namespace scframework::pace
