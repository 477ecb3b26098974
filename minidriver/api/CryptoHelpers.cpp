// DigestInfo prefixes, ECDSA forms, the ECDH peer-key check and the key-derivation functions.
#include "minidriver/api/CryptoHelpers.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstring>

#include "platform/StatusCodes.h"
#include "scframework/core/StringUtils.h"
#include "scframework/framework-crypto/Mac.h"

namespace tessel::minidriver {

using scframework::crypto::HashType;

const std::vector<unsigned char>& digestInfoPrefix(HashType hash)
{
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
            outLength = std::min<size_t>((keyBits + 7) / 8, 66);
            break;
    }
    std::vector<unsigned char> kept = hash;
    if (keyBits && kept.size() * 8 > keyBits) {
        kept.resize((keyBits + 7) / 8);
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
    const size_t n = std::min(kept.size(), outLength);
    std::memcpy(out.data() + outLength - n, kept.data() + kept.size() - n, n);
    return out;
}

std::unique_ptr<EcdsaSignature> EcdsaSignature::fromDer(const unsigned char* der, size_t size)
{
    if (!der || !size) return nullptr;
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size));
    if (!sig) return nullptr;
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> holder(sig, ECDSA_SIG_free);
    if (p != der + size) return nullptr;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig, &r, &s);
    const int rBytes = BN_num_bytes(r), sBytes = BN_num_bytes(s);
    const int longer = std::max(rBytes, sBytes);
    if (longer > 66 || BN_is_negative(r) || BN_is_negative(s)) return nullptr;
    auto out = std::make_unique<EcdsaSignature>();
    out->componentSize = longer <= 28 ? 28 : longer <= 32 ? 32 : longer <= 48 ? 48 : 66;
    out->r.resize(rBytes);
    out->s.resize(sBytes);
    BN_bn2bin(r, out->r.data());
    BN_bn2bin(s, out->s.data());
    return out;
}

std::vector<unsigned char> EcdsaSignature::toRaw() const
{
    std::vector<unsigned char> raw(2 * componentSize, 0);
    std::memcpy(raw.data() + componentSize - r.size(), r.data(), r.size());
    std::memcpy(raw.data() + 2 * componentSize - s.size(), s.data(), s.size());
    return raw;
}

DWORD peerPointFromBlob(const unsigned char* blob, size_t size, unsigned keyBits, ByteBuffer& point)
{
    // BCRYPT_ECDH_PUBLIC_P256/P384/P521_MAGIC: "ECK1", "ECK3", "ECK5".
    uint32_t magic;
    size_t coordinate;
    int nid;
    switch (keyBits) {
        case 256:
            magic = 0x314B4345;
            coordinate = 32;
            nid = NID_X9_62_prime256v1;
            break;
        case 384:
            magic = 0x334B4345;
            coordinate = 48;
            nid = NID_secp384r1;
            break;
        case 521:
            magic = 0x354B4345;
            coordinate = 66;
            nid = NID_secp521r1;
            break;
        default:
            return SCARD_E_INVALID_PARAMETER;
    }
    if (!blob || size != 8 + 2 * coordinate) return SCARD_E_INVALID_PARAMETER;
    const uint32_t blobMagic = blob[0] | (blob[1] << 8) | (blob[2] << 16) | (static_cast<uint32_t>(blob[3]) << 24);
    const uint32_t blobLength = blob[4] | (blob[5] << 8) | (blob[6] << 16) | (static_cast<uint32_t>(blob[7]) << 24);
    if (blobMagic != magic || blobLength != coordinate) return SCARD_E_INVALID_PARAMETER;
    std::vector<unsigned char> encoded(1 + 2 * coordinate);
    encoded[0] = 0x04;
    std::memcpy(encoded.data() + 1, blob + 8, 2 * coordinate);
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
    if (!group) return SCARD_E_UNEXPECTED;
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group.get()), EC_POINT_free);
    if (!p || EC_POINT_oct2point(group.get(), p.get(), encoded.data(), encoded.size(), nullptr) != 1 ||
        EC_POINT_is_at_infinity(group.get(), p.get()) || EC_POINT_is_on_curve(group.get(), p.get(), nullptr) != 1)
        return SCARD_E_INVALID_PARAMETER;
    point = ByteBuffer(encoded.data(), encoded.size());
    return SCARD_S_SUCCESS;
}

namespace {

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

std::vector<unsigned char> mac(HashType type, const unsigned char* key, size_t keyLength,
                               const std::vector<const std::vector<unsigned char>*>& parts)
{
    auto m = scframework::crypto::createMac(type, key, keyLength);
    if (!m) throw std::runtime_error("MAC error");
    for (const auto* part : parts)
        if (!part->empty()) m->update(part->data(), part->size());
    std::vector<unsigned char> out(m->getDigestSize());
    m->final(out.data(), out.size());
    return out;
}

// RFC 2246 section 5 (and RFC 5246 section 5): P_hash(secret, seed) cut to length bytes, XORed into out.
void pHash(HashType type, const unsigned char* secret, size_t secretLength, const std::vector<unsigned char>& seed,
           unsigned char* out, size_t length)
{
    std::vector<unsigned char> a = seed;
    size_t done = 0;
    while (done < length) {
        a = mac(type, secret, secretLength, {&a});
        std::vector<unsigned char> block = mac(type, secret, secretLength, {&a, &seed});
        for (size_t i = 0; i < block.size() && done < length; ++i) out[done++] ^= block[i];
        scframework::core::secureZero(block.data(), block.size());
    }
    scframework::core::secureZero(a.data(), a.size());
}

}  // namespace

bool deriveKeyMaterial(const KdfInput& in, const ByteBuffer& z, bool sizeOnly, ByteBuffer& out)
{
    const std::vector<unsigned char> secret(z.data(), z.data() + z.size());
    struct Wipe
    {
        const std::vector<unsigned char>& v;
        ~Wipe() { scframework::core::secureZero(const_cast<unsigned char*>(v.data()), v.size()); }
    } wipe{secret};
    switch (in.kind) {
        case KdfKind::Hash: {
            auto h = scframework::crypto::createHash(in.hash);
            if (!h) return false;
            std::vector<unsigned char> digest(h->getDigestSize());
            if (!sizeOnly) {
                if (!in.prepend.empty()) h->update(in.prepend);
                if (!secret.empty()) h->update(secret);
                if (!in.append.empty()) h->update(in.append);
                h->final(digest.data(), digest.size());
            }
            out = ByteBuffer(digest.data(), digest.size());
            scframework::core::secureZero(digest.data(), digest.size());
            return true;
        }
        case KdfKind::Hmac: {
            const bool ownKey = in.hmacKeyGiven;
            const unsigned char* key = ownKey ? in.hmacKey.data() : secret.data();
            const size_t keyLength = ownKey ? in.hmacKey.size() : secret.size();
            std::vector<unsigned char> result;
            if (sizeOnly) {
                auto m = scframework::crypto::createMac(hmacOf(in.hash), secret.data(), secret.size());
                if (!m) return false;
                result.assign(m->getDigestSize(), 0);
            } else {
                result = mac(hmacOf(in.hash), key, keyLength, {&in.prepend, &secret, &in.append});
            }
            out = ByteBuffer(result.data(), result.size());
            scframework::core::secureZero(result.data(), result.size());
            return true;
        }
        case KdfKind::TlsPrf: {
            const uint32_t protocol = in.tlsProtocol ? in.tlsProtocol : 0x301;
            if (protocol != 0x301 && protocol != 0x302 && protocol != 0x303) return false;
            std::vector<unsigned char> result(48, 0);
            if (!sizeOnly) {
                std::vector<unsigned char> seed = in.label;
                seed.insert(seed.end(), in.seed.begin(), in.seed.end());
                if (protocol == 0x303) {
                    // TLS 1.2 (RFC 5246 section 5): P_SHA256 over the whole secret.
                    pHash(scframework::crypto::MAC_HMAC_SHA256, secret.data(), secret.size(), seed, result.data(), 48);
                } else {
                    const size_t half = (secret.size() + 1) / 2;
                    pHash(scframework::crypto::MAC_HMAC_MD5, secret.data(), half, seed, result.data(), 48);
                    pHash(scframework::crypto::MAC_HMAC_SHA1, secret.data() + secret.size() - half, half, seed,
                          result.data(), 48);
                }
            }
            out = ByteBuffer(result.data(), result.size());
            scframework::core::secureZero(result.data(), result.size());
            return true;
        }
        case KdfKind::Concat: {
            auto h = scframework::crypto::createHash(in.hash);
            if (!h) return false;
            const unsigned char counter[4] = {0, 0, 0, 1};
            h->update(counter, 4);
            if (!secret.empty()) h->update(secret);
            if (!in.otherInfo.empty()) h->update(in.otherInfo);
            std::vector<unsigned char> digest(h->getDigestSize());
            h->final(digest.data(), digest.size());
            out = ByteBuffer(digest.data(), digest.size());
            scframework::core::secureZero(digest.data(), digest.size());
            return true;
        }
    }
    return false;
}

}  // namespace tessel::minidriver
