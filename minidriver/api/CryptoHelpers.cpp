// DigestInfo prefixes, ECDSA forms, the ECDH peer-key check and the key-derivation functions.
#include "minidriver/api/CryptoHelpers.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "platform/StatusCodes.h"
#include "scframework/core/StringUtils.h"
#include "scframework/framework-crypto/EcdsaDer.h"
#include "scframework/framework-crypto/Kdf.h"
#include "scframework/framework-crypto/Mac.h"
#include "scframework/framework-crypto/PublicKeyInfo.h"

namespace tessel::minidriver {

using scframework::crypto::HashType;

// Does the host-side byte work around card operations: it shapes hashes for signing, turns DER
// signatures into fixed-width pairs, vets a peer's public key and derives key material from a
// shared secret. The functions work from their arguments alone and keep no state but constant
// prefixes. A signature passes through fromDer, which fixes the component width, and then toRaw,
// which relies on it. deriveKeyMaterial sends its HMAC case through two local helpers. Failures
// come back as null, a status code or false, while the HMAC helper throws when it gets no MAC
// object.
const std::vector<unsigned char>& digestInfoPrefix(HashType hash)
{
    // These statics are built once, at the first call, and outlive it, so the reference handed
    // back stays valid after the function returns.
    static const std::vector<unsigned char> md5 = scframework::core::hexToBytes("3020300c06082a864886f70d020505000410");
    static const std::vector<unsigned char> sha1 = scframework::core::hexToBytes("3021300906052b0e03021a05000414");
    static const std::vector<unsigned char> sha256 =
        scframework::core::hexToBytes("3031300d060960864801650304020105000420");
    static const std::vector<unsigned char> sha384 =
        scframework::core::hexToBytes("3041300d060960864801650304020205000430");
    static const std::vector<unsigned char> sha512 =
        scframework::core::hexToBytes("3051300d060960864801650304020305000440");
    static const std::vector<unsigned char> none;
    switch (hash) {
        case scframework::crypto::HASH_MD5:
            return md5;
        case scframework::crypto::HASH_SHA1:
            return sha1;
        case scframework::crypto::HASH_SHA256:
            return sha256;
        case scframework::crypto::HASH_SHA384:
            return sha384;
        case scframework::crypto::HASH_SHA512:
            return sha512;
        default:
            return none;
    }
}

// Works in two steps: cut the hash to its leftmost keyBits bits, then right-align the rest in a
// zeroed buffer. A 48-byte hash for a 256-bit key keeps its first 32 bytes; a 64-byte hash for a
// 521-bit key is not cut and gets two zero bytes in front, or none when unpaddedP521 is set.
std::vector<unsigned char> fitHashToKeySize(const std::vector<unsigned char>& hash, unsigned keyBits, bool unpaddedP521)
{
    size_t outLength;
    switch (keyBits) {
        case 256:
            outLength = 32;
            break;
        case 384:
            outLength = 48;
            break;
        case 521:
            outLength = unpaddedP521 ? 64 : 66;
            break;
        default:
            // Rounds up to whole bytes and caps the result: 224 bits give 28 bytes, 600 bits give
            // 66 instead of 75, and 0 bits give an empty result.
            outLength = std::min<size_t>((keyBits + 7) / 8, 66);
            break;
    }
    std::vector<unsigned char> kept = hash;
    if (keyBits && kept.size() * 8 > keyBits) {
        kept.resize((keyBits + 7) / 8);
        // When keyBits is no multiple of 8, the kept bytes hold surplus low bits that must be
        // shifted out. For 12 bits of AB CD EF, the bytes AB CD remain, shift is 4 and carry takes
        // the low half of AB on to the next byte, which gives 0A BC.
        const unsigned shift = keyBits % 8 ? 8 - keyBits % 8 : 0;
        if (shift) {
            unsigned carry = 0;
            for (unsigned char& b : kept) {
                const unsigned v = b;
                b = static_cast<unsigned char>((v >> shift) | carry);
                carry = (v << (8 - shift)) & 0xFF;
            }
        }
    }
    std::vector<unsigned char> out(outLength, 0);
    // n bounds the copy on both sides: a shorter value leaves leading zeros, and a longer one
    // loses its leading bytes.
    const size_t n = std::min(kept.size(), outLength);
    std::memcpy(out.data() + outLength - n, kept.data() + kept.size() - n, n);
    return out;
}

std::unique_ptr<EcdsaSignature> EcdsaSignature::fromDer(const unsigned char* der, size_t size)
{
    auto out = std::make_unique<EcdsaSignature>();
    if (!scframework::crypto::ecdsaSignatureFromDer(der, size, out->r, out->s)) return nullptr;
    // The width comes from the longer of the two values, rounded up to 28, 32, 48 or 66, not from
    // a key size: r of 31 bytes and s of 32 give 32.
    const size_t longer = std::max(out->r.size(), out->s.size());
    if (longer > 66) return nullptr;
    out->componentSize = longer <= 28 ? 28 : longer <= 32 ? 32 : longer <= 48 ? 48 : 66;
    return out;
}

// Needs r and s to be no longer than componentSize, as fromDer ensures; otherwise the offsets
// below would wrap around. With a width of 32, an r of 31 bytes starts at offset 1 and an s of 32
// bytes at offset 32.
std::vector<unsigned char> EcdsaSignature::toRaw() const
{
    std::vector<unsigned char> raw(2 * componentSize, 0);
    std::memcpy(raw.data() + componentSize - r.size(), r.data(), r.size());
    std::memcpy(raw.data() + 2 * componentSize - s.size(), s.data(), s.size());
    return raw;
}

// Writes point only on success, so a refused blob leaves the caller's buffer as it was.
DWORD peerPointFromBlob(const unsigned char* blob, size_t size, unsigned keyBits, ByteBuffer& point)
{
    // BCRYPT_ECDH_PUBLIC_P256/P384/P521_MAGIC: "ECK1", "ECK3", "ECK5".
    uint32_t magic;
    size_t coordinate;
    switch (keyBits) {
        case 256:
            magic = 0x314B4345;
            coordinate = 32;
            break;
        case 384:
            magic = 0x334B4345;
            coordinate = 48;
            break;
        case 521:
            magic = 0x354B4345;
            coordinate = 66;
            break;
        default:
            return SCARD_E_INVALID_PARAMETER;
    }
    // The size must match exactly, 72, 104 or 140 bytes for the three curves, which also makes the
    // fixed-offset reads below stay inside the blob.
    if (!blob || size != 8 + 2 * coordinate) return SCARD_E_INVALID_PARAMETER;
    // Both header fields are little-endian. The top byte is cast before its shift so that a value
    // of 0x80 or more does not run into the sign bit of an int.
    const uint32_t blobMagic = blob[0] | (blob[1] << 8) | (blob[2] << 16) | (static_cast<uint32_t>(blob[3]) << 24);
    const uint32_t blobLength = blob[4] | (blob[5] << 8) | (blob[6] << 16) | (static_cast<uint32_t>(blob[7]) << 24);
    if (blobMagic != magic || blobLength != coordinate) return SCARD_E_INVALID_PARAMETER;
    std::vector<unsigned char> encoded(1 + 2 * coordinate);
    // 0x04 marks an uncompressed point: X and Y follow in full, 65 bytes in all for P-256.
    encoded[0] = 0x04;
    std::memcpy(encoded.data() + 1, blob + 8, 2 * coordinate);
    // On the curve and not the point at infinity; the NIST curves have cofactor 1, so the point is in the group.
    if (scframework::crypto::nistPointOnCurve(static_cast<int>(keyBits), encoded) != encoded)
        return SCARD_E_INVALID_PARAMETER;
    point = ByteBuffer(encoded.data(), encoded.size());
    return SCARD_S_SUCCESS;
}

namespace {

// SHA-1 and every hash not listed here end in HMAC-SHA1.
HashType hmacOf(HashType hash)
{
    switch (hash) {
        case scframework::crypto::HASH_MD5:
            return scframework::crypto::MAC_HMAC_MD5;
        case scframework::crypto::HASH_SHA256:
            return scframework::crypto::MAC_HMAC_SHA256;
        case scframework::crypto::HASH_SHA384:
            return scframework::crypto::MAC_HMAC_SHA384;
        case scframework::crypto::HASH_SHA512:
            return scframework::crypto::MAC_HMAC_SHA512;
        default:
            return scframework::crypto::MAC_HMAC_SHA1;
    }
}

// Feeds the parts in list order as one message. Empty parts are skipped, so the data pointer of an
// empty vector is not passed on.
ByteBuffer hmac(HashType type, const unsigned char* key, size_t keyLength,
                std::initializer_list<std::pair<const unsigned char*, size_t>> parts)
{
    auto m = scframework::crypto::createMac(type, key, keyLength);
    if (!m) throw std::runtime_error("MAC error");
    for (const auto& [data, length] : parts)
        if (length != 0) m->update(data, length);
    ByteBuffer out(m->getDigestSize());
    m->final(out.data(), out.size());
    return out;
}

}  // namespace

// Assigns out only when a derivation succeeds. A missing hash object gives false, but the
// computing HMAC path throws instead, so callers must be ready for both.
bool deriveKeyMaterial(const KdfInput& in, const ByteBuffer& z, bool sizeOnly, ByteBuffer& out)
{
    switch (in.kind) {
        case KdfKind::Hash: {
            auto h = scframework::crypto::createHash(in.hash);
            if (!h) return false;
            ByteBuffer digest(h->getDigestSize());
            if (!sizeOnly) {
                // The order prepend, secret, append is part of the derivation; changing it changes
                // the key.
                if (!in.prepend.empty()) h->update(in.prepend);
                if (!z.empty()) h->update(z);
                if (!in.append.empty()) h->update(in.append);
                h->final(digest.data(), digest.size());
            }
            out = std::move(digest);
            return true;
        }
        case KdfKind::Hmac: {
            // The flag decides, not the key's length, so an empty key that was given stays
            // distinct from none. Without a key of its own, the secret serves as the HMAC key and
            // is still part of the message.
            const bool ownKey = in.hmacKeyGiven;
            const unsigned char* key = ownKey ? in.hmacKey.data() : z.data();
            const size_t keyLength = ownKey ? in.hmacKey.size() : z.size();
            if (sizeOnly) {
                // This object is made only to ask for its digest size, so the key passed here has
                // no bearing on the result.
                auto m = scframework::crypto::createMac(hmacOf(in.hash), z);
                if (!m) return false;
                out = ByteBuffer(m->getDigestSize());
            } else {
                out = hmac(hmacOf(in.hash), key, keyLength,
                           {{in.prepend.data(), in.prepend.size()},
                            {z.data(), z.size()},
                            {in.append.data(), in.append.size()}});
            }
            return true;
        }
        case KdfKind::TlsPrf: {
            // Zero means that the caller named no protocol and selects TLS 1.0.
            const uint32_t protocol = in.tlsProtocol ? in.tlsProtocol : 0x301;
            if (protocol != 0x301 && protocol != 0x302 && protocol != 0x303) return false;
            constexpr size_t kMasterSecretSize = 48;
            if (sizeOnly) {
                out = ByteBuffer(kMasterSecretSize);
                return true;
            }
            // The PRF takes label and seed as one string, label first.
            std::vector<unsigned char> seed = in.label;
            seed.insert(seed.end(), in.seed.begin(), in.seed.end());
            // TLS 1.2 (RFC 5246 section 5) runs P_SHA256 over the whole secret; TLS 1.0 and 1.1 split it.
            out = protocol == 0x303
                      ? scframework::crypto::tls12Prf(scframework::crypto::MAC_HMAC_SHA256, z, seed, kMasterSecretSize)
                      : scframework::crypto::tls10Prf(z, seed, kMasterSecretSize);
            return true;
        }
        case KdfKind::Concat: {
            auto h = scframework::crypto::createHash(in.hash);
            if (!h) return false;
            // A big-endian round counter of 1. Only one round is run, so the output is exactly one
            // digest, 32 bytes with SHA-256.
            const unsigned char counter[4] = {0, 0, 0, 1};
            h->update(counter, 4);
            if (!z.empty()) h->update(z);
            if (!in.otherInfo.empty()) h->update(in.otherInfo);
            ByteBuffer digest(h->getDigestSize());
            h->final(digest.data(), digest.size());
            out = std::move(digest);
            return true;
        }
    }
    // Reached only when kind holds a value outside the enumeration.
    return false;
}

}  // namespace tessel::minidriver
