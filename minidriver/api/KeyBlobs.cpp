// Windows key blobs to and from the crypto layer's keys. Private material read from a blob is copied only
// into wiping buffers.
#include "minidriver/api/KeyBlobs.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "platform/Minidriver.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/DomainParameter.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/PublicKeyInfo.h"
#include "scframework/framework-crypto/RSAKey.h"

namespace tessel::minidriver {

using scframework::core::IntBuffer;

namespace {

void putLe32(std::vector<unsigned char>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

struct EcBlobKind
{
    uint32_t magic;
    uint32_t coordinateLength;
    const char* curve;
};

// The public magics by key spec 3 to 8.
constexpr EcBlobKind kEcPublicKinds[] = {
    {0x31534345, 32, "prime256v1"},  // "ECS1", AT_ECDSA_P256
    {0x33534345, 48, "secp384r1"},   // "ECS3", AT_ECDSA_P384
    {0x35534345, 66, "secp521r1"},   // "ECS5", AT_ECDSA_P521
    {0x314B4345, 32, "prime256v1"},  // "ECK1", AT_ECDHE_P256
    {0x334B4345, 48, "secp384r1"},   // "ECK3", AT_ECDHE_P384
    {0x354B4345, 66, "secp521r1"},   // "ECK5", AT_ECDHE_P521
};

constexpr EcBlobKind kEcPrivateKinds[] = {
    {0x324B4345, 32, "prime256v1"},  // "ECK2"
    {0x32534345, 32, "prime256v1"},  // "ECS2"
    {0x344B4345, 48, "secp384r1"},   // "ECK4"
    {0x34534345, 48, "secp384r1"},   // "ECS4"
    {0x364B4345, 66, "secp521r1"},   // "ECK6"
    {0x36534345, 66, "secp521r1"},   // "ECS6"
};

const EcBlobKind* privateKindOf(uint32_t magic)
{
    for (const EcBlobKind& kind : kEcPrivateKinds)
        if (kind.magic == magic) return &kind;
    return nullptr;
}

// The byte lengths of an RSA private-key blob's values: the modulus and private exponent take the bit
// length in whole bytes, the five CRT values half of it, each rounded up as CryptoAPI writes them.
struct RsaBlobSizes
{
    std::size_t modulus;
    std::size_t half;
    std::size_t total() const { return 20 + 2 * modulus + 5 * half; }
};

std::optional<RsaBlobSizes> rsaSizesOf(const unsigned char* header)
{
    if (header[0] != kPrivateKeyBlob || header[1] != kCurrentBlobVersion) return std::nullopt;
    if (header[2] != 0 || header[3] != 0) return std::nullopt;
    const uint32_t algorithm = readLe32(header + 4);
    if (algorithm != kCalgRsaSign && algorithm != kCalgRsaKeyx) return std::nullopt;
    if (readLe32(header + 8) != kRsaPrivateMagic) return std::nullopt;
    const uint32_t bits = readLe32(header + 12);
    if (bits < kMinImportRsaBits || bits > kMaxImportRsaBits) return std::nullopt;
    return RsaBlobSizes{(bits + 7) / 8, (bits + 15) / 16};
}

// The little-endian value of n bytes at p as a big-endian number in a wiping buffer.
IntBuffer<unsigned char> reversedCopy(const unsigned char* p, std::size_t n)
{
    IntBuffer<unsigned char> out(p, n);
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

uint32_t readLe32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

namespace {

// The RSA public-key blob of a modulus and exponent (big-endian, without leading zeros).
template <class Buffer>
std::vector<unsigned char> rsaBlob(uint32_t keySpec, const Buffer& modulus, const Buffer& exponent)
{
    std::vector<unsigned char> blob;
    const std::size_t m = modulus.size();
    blob.reserve(20 + m);
    blob.push_back(kPublicKeyBlob);
    blob.push_back(kCurrentBlobVersion);
    blob.push_back(0);
    blob.push_back(0);
    putLe32(blob, keySpec == AT_SIGNATURE ? kCalgRsaSign : kCalgRsaKeyx);
    putLe32(blob, kRsaPublicMagic);
    putLe32(blob, static_cast<uint32_t>(m * 8));
    // The four least significant bytes of the exponent.
    uint32_t e = 0;
    const std::size_t from = exponent.size() > 4 ? exponent.size() - 4 : 0;
    for (std::size_t i = from; i < exponent.size(); ++i) e = (e << 8) | exponent[i];
    putLe32(blob, e);
    for (std::size_t i = m; i-- > 0;) blob.push_back(modulus[i]);
    return blob;
}

// The elliptic-curve public-key blob of a point given as 04 || X || Y with coordinates of the kind's length.
template <class Buffer>
std::vector<unsigned char> eccBlob(const EcBlobKind& kind, const Buffer& encoded)
{
    std::vector<unsigned char> blob;
    const std::size_t c = kind.coordinateLength;
    if (encoded.size() != 1 + 2 * c || encoded[0] != 0x04) return blob;
    blob.reserve(8 + 2 * c);
    putLe32(blob, kind.magic);
    putLe32(blob, static_cast<uint32_t>(c));
    blob.insert(blob.end(), encoded.begin() + 1, encoded.end());
    return blob;
}

}  // namespace

std::vector<unsigned char> buildRsaPublicKeyBlob(uint32_t keySpec, uint32_t& modulusLength,
                                                 std::unique_ptr<scframework::crypto::RSAKey> key)
{
    if (!key) return {};
    const IntBuffer<unsigned char> modulus = key->getModulus();
    const IntBuffer<unsigned char> exponent = key->getPublicExponent();
    key.reset();
    if (modulus.empty()) return {};
    modulusLength = static_cast<uint32_t>(modulus.size());
    return rsaBlob(keySpec, modulus, exponent);
}

std::vector<unsigned char> buildEccPublicKeyBlob(uint32_t keySpec, uint32_t& coordinateLength,
                                                 std::unique_ptr<scframework::crypto::ECKey> key)
{
    if (!key || keySpec < 3 || keySpec > 8) return {};
    const EcBlobKind& kind = kEcPublicKinds[keySpec - 3];
    const scframework::crypto::ECPoint point = key->getPublicPoint();
    key.reset();
    if (point.isInfinity()) return {};
    std::vector<unsigned char> blob = eccBlob(kind, point.encode(kind.coordinateLength));
    if (!blob.empty()) coordinateLength = kind.coordinateLength;
    return blob;
}

std::vector<unsigned char> publicKeyBlobFromSpki(uint32_t keySpec, const unsigned char* spki, std::size_t length)
{
    if (!spki || length == 0) return {};
    if (keySpec < 3) {
        std::vector<uint8_t> modulus, exponent;
        if (!scframework::crypto::readRsaPublicKeyInfo(spki, length, modulus, exponent)) return {};
        return rsaBlob(keySpec, modulus, exponent);
    }
    if (keySpec > 8) return {};
    const EcBlobKind& kind = kEcPublicKinds[keySpec - 3];
    int curveBits = 0;
    std::vector<uint8_t> point;
    if (!scframework::crypto::readEcPublicKeyInfo(spki, length, curveBits, point)) return {};
    // The blob's magic names the curve: a key on another curve has no blob of this key spec.
    const int kindBits = kind.coordinateLength == 32 ? 256 : kind.coordinateLength == 48 ? 384 : 521;
    if (curveBits != kindBits) return {};
    return eccBlob(kind, scframework::crypto::nistPointOnCurve(curveBits, point));
}

std::size_t rsaPrivateKeyBlobLength(const unsigned char* header)
{
    if (!header) return 0;
    const auto sizes = rsaSizesOf(header);
    return sizes ? sizes->total() : 0;
}

std::size_t ecPrivateKeyBlobLength(const unsigned char* header)
{
    if (!header) return 0;
    const EcBlobKind* kind = privateKindOf(readLe32(header));
    if (!kind || readLe32(header + 4) != kind->coordinateLength) return 0;
    return 8 + 3 * static_cast<std::size_t>(kind->coordinateLength);
}

std::unique_ptr<scframework::crypto::RSAPrivateKey> rsaPrivateKeyFromBlob(const unsigned char* blob, std::size_t length)
{
    if (!blob || length < 20) return nullptr;
    const auto sizes = rsaSizesOf(blob);
    if (!sizes || length < sizes->total()) return nullptr;
    const std::size_t h = sizes->half;
    const unsigned char* values = blob + 20 + sizes->modulus;
    const IntBuffer<unsigned char> p = reversedCopy(values, h);
    const IntBuffer<unsigned char> q = reversedCopy(values + h, h);
    const IntBuffer<unsigned char> dP = reversedCopy(values + 2 * h, h);
    const IntBuffer<unsigned char> dQ = reversedCopy(values + 3 * h, h);
    const IntBuffer<unsigned char> qInv = reversedCopy(values + 4 * h, h);
    auto key = scframework::crypto::createRSAPrivateKey(p, q, dP, dQ, qInv);
    // Values that make no key, or a key of another size than the header declares, are refused.
    if (!key || !key->getOsslKey() || static_cast<uint32_t>(key->getBits()) != readLe32(blob + 12)) return nullptr;
    return key;
}

std::unique_ptr<scframework::crypto::ECPrivateKey> ecPrivateKeyFromBlob(const unsigned char* blob, std::size_t length)
{
    if (!blob || length < 8) return nullptr;
    const std::size_t needed = ecPrivateKeyBlobLength(blob);
    if (needed == 0 || length < needed) return nullptr;
    const EcBlobKind* kind = privateKindOf(readLe32(blob));
    const std::size_t c = kind->coordinateLength;
    const IntBuffer<unsigned char> d(blob + 8 + 2 * c, c);
    const auto curve = scframework::crypto::findNamedCurve(std::string(kind->curve));
    if (!curve) return nullptr;
    // A private value is a number from 1 to n - 1: a larger one is not taken modulo the order.
    const IntBuffer<unsigned char> order = curve->n.toBytes();
    if (order.size() > c) return nullptr;
    IntBuffer<unsigned char> paddedOrder(c);
    std::memcpy(paddedOrder.data() + (c - order.size()), order.data(), order.size());
    if (!std::lexicographical_compare(d.begin(), d.end(), paddedOrder.begin(), paddedOrder.end())) return nullptr;
    if (std::all_of(d.begin(), d.end(), [](unsigned char b) { return b == 0; })) return nullptr;
    auto key = scframework::crypto::createECPrivateKey(*curve, d);
    if (!key || !key->getOsslKey() || key->getPrivateValue().empty()) return nullptr;
    return key;
}

}  // namespace tessel::minidriver
