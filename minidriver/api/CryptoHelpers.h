// What the signing, decryption and derivation entry points compute on the host side: DigestInfo
// prefixes, the ECDSA input and signature forms, the peer-key check and the key-derivation functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "minidriver/card/SmartcardInterface.h"
#include "scframework/framework-crypto/Hash.h"

namespace tessel::minidriver {

/// The DER DigestInfo prefix of a digest (RFC 8017, 9.2 note 1) for MD5, SHA-1, SHA-256, SHA-384 and
/// SHA-512; empty for any other.
const std::vector<unsigned char>& digestInfoPrefix(scframework::crypto::HashType hash);

/// The ECDSA input for a key of keyBits bits: the leftmost keyBits bits of the hash, right-aligned in the
/// curve's field length (32, 48, 66, or 64 for an unpadded P-521 digest). Another key size gives
/// ceil(keyBits / 8) bytes (at most 66).
std::vector<unsigned char> fitHashToKeySize(const std::vector<unsigned char>& hash, unsigned keyBits,
                                            bool unpaddedP521);

/// r and s of a DER ECDSA-Sig-Value.
struct EcdsaSignature
{
    size_t componentSize = 0;
    std::vector<unsigned char> r;
    std::vector<unsigned char> s;

    /// Null for anything but one DER ECDSA-Sig-Value with components of at most 66 bytes.
    static std::unique_ptr<EcdsaSignature> fromDer(const unsigned char* der, size_t size);
    /// r then s, each left-padded with zeros to the component size.
    std::vector<unsigned char> toRaw() const;
};

/// The uncompressed SEC 1 point of a CNG ECDH public-key blob, after checking the blob's magic, its
/// coordinate length and size against the curve of keyBits (256, 384, 521) and that the point lies on
/// that curve. 0 with the point, or SCARD_E_INVALID_PARAMETER.
DWORD peerPointFromBlob(const unsigned char* blob, size_t size, unsigned keyBits, ByteBuffer& point);

/// The derivations of CardDeriveKey.
enum class KdfKind { Hash, Hmac, TlsPrf, Concat };
struct KdfInput
{
    KdfKind kind = KdfKind::Hash;
    scframework::crypto::HashType hash = scframework::crypto::HASH_SHA1;  // the digest (HMAC: the digest too)
    std::vector<unsigned char> prepend, append, hmacKey, label, seed, otherInfo;
    bool hmacKeyGiven = false;
    uint32_t tlsProtocol = 0;
};
/// Runs the derivation over the secret z; false when it cannot (a TLS protocol not accepted). With
/// sizeOnly the output has the right length but its bytes are not computed, except for the one-step KDF.
bool deriveKeyMaterial(const KdfInput& input, const ByteBuffer& z, bool sizeOnly, ByteBuffer& out);

}  // namespace tessel::minidriver
