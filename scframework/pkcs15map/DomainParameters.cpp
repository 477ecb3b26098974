// EC and DH domain parameters.
#include "scframework/pkcs15map/DomainParameters.h"

#include <stdexcept>

#include "ansi-x9-62.h"
#include "authenticationframework.h"

namespace scframework::pkcs15map {

using crypto::BigInteger;

namespace {

// The sign flag is off, so a top bit stays part of the number: the single byte FF gives 255, not
// -1. Point coordinates and curve coefficients come as plain octet strings and are read this way.
BigInteger unsignedOf(const unsigned char* p, std::size_t n)
{
    return BigInteger::fromBytes(p, n, false);
}

// Order, primes and generator are INTEGERs in two's complement, so they are read signed and a set
// top bit is refused: content 80 is -128 and throws, 00 80 is 128 and passes.
BigInteger nonNegative(const unsigned char* p, std::size_t n, const char* what)
{
    BigInteger value = BigInteger::fromBytes(p, n, true);
    if (value.isNegative()) throw std::invalid_argument(std::string("negative ") + what);
    return value;
}

// Tests y² = x³ + ax + b modulo p. With p = 23, a = b = 1, the point (3, 10) passes: 100 mod 23 is
// 8, and 4 + 3 + 1 is 8. A zero prime is turned away before it can serve as a modulus, and
// coordinates of p or more are refused, not reduced.
bool onCurve(const crypto::ECCurve& c, const crypto::ECPoint& point)
{
    if (c.p.isZero()) return false;
    if (point.x >= c.p || point.y >= c.p) return false;
    const BigInteger y2 = BigInteger::modMultiply(point.y, point.y, c.p);
    const BigInteger x3 = BigInteger::modMultiply(BigInteger::modMultiply(point.x, point.x, c.p), point.x, c.p);
    const BigInteger rhs = BigInteger::mod(x3 + BigInteger::modMultiply(c.a, point.x, c.p) + c.b, c.p);
    return y2 == rhs;
}

}  // namespace

crypto::ECPoint decodeEcPoint(const core::IntBuffer<unsigned char>& bytes)
{
    // The size test comes first so that an empty buffer is not indexed. An even length cannot be
    // the 04 byte plus two equal halves; 65 bytes give two coordinates of 32.
    if (bytes.size() < 3 || bytes[0] != 0x04 || bytes.size() % 2 == 0)
        throw std::invalid_argument("EC point is not in the uncompressed form");
    const std::size_t h = (bytes.size() - 1) / 2;
    return crypto::ECPoint(unsignedOf(bytes.data() + 1, h), unsignedOf(bytes.data() + 1 + h, h));
}

crypto::ECPoint decodeEcPoint(const core::IntBuffer<unsigned char>& bytes, const crypto::ECParameter& parameters)
{
    if (bytes.size() != 1 + 2 * parameters.curve.fieldLength)
        throw std::invalid_argument("EC point does not have the field's size");
    crypto::ECPoint point = decodeEcPoint(bytes);
    if (!onCurve(parameters.curve, point)) throw std::invalid_argument("EC point is not on the curve");
    return point;
}

// The test also keeps a negative count from turning into a huge size in the cast.
BigInteger decodeSignedInteger(const unsigned char* bytes, int count)
{
    if (!bytes || count <= 0) return BigInteger();
    return BigInteger::fromBytes(bytes, static_cast<std::size_t>(count), true);
}

std::vector<unsigned char> integerToBytes(BigInteger value)
{
    return BigInteger::toBytes(std::move(value));
}

crypto::ECParameter toEcParameter(const ansi_x9_62::ECParameters& parameters)
{
    std::int32_t cofactor = 0;
    if (parameters.cofactor) {
        // Four octets at most, so the cast to 32 bits loses nothing; an absent cofactor stays 0.
        const std::int64_t h = integerValue(*parameters.cofactor, 4);
        if (h < 0) throw std::invalid_argument("negative cofactor");
        cofactor = static_cast<std::int32_t>(h);
    }
    const auto& order = parameters.order;
    const BigInteger n = nonNegative(order.c_str(), static_cast<std::size_t>(order.length()), "order");
    // The field's parameters hold the prime as one INTEGER.
    const Bytes field = encodeDer(parameters.fieldID.parameters);
    SNACC::AsnInt prime;
    decodeDer(field, prime);
    const BigInteger p = nonNegative(prime.c_str(), static_cast<std::size_t>(prime.length()), "prime");
    const auto& a = parameters.curve.a;
    const auto& b = parameters.curve.b;
    crypto::ECCurve curve(p.byteCount(), unsignedOf(a.c_ustr(), a.Len()), unsignedOf(b.c_ustr(), b.Len()), n, cofactor,
                          p);
    // Built with an empty generator first, because decodeEcPoint needs the curve to check the
    // generator against.
    crypto::ECParameter result(curve, crypto::ECPoint(), n, cofactor);
    core::IntBuffer<unsigned char> base(parameters.base.c_ustr(), parameters.base.Len());
    result.G = decodeEcPoint(base, result);
    return result;
}

crypto::ECParameter decodeEcParameters(const Bytes& der)
{
    if (der.empty() || der[0] != 0x30)
        throw SNACC::InvalidTagException("ECParameters", der.empty() ? 0 : der[0], __FILE__, __LINE__,
                                         " ECParameters::BDec");
    ansi_x9_62::ECParameters parameters;
    decodeDer(der, parameters);
    return toEcParameter(parameters);
}

crypto::DHParameter toDhParameter(const asn1::DHParameter& parameters)
{
    const BigInteger p = nonNegative(parameters.prime.c_ustr(), parameters.prime.Len(), "prime");
    const BigInteger g = nonNegative(parameters.base.c_ustr(), parameters.base.Len(), "generator");
    // Both numbers must match; the known prime with another generator is refused.
    for (const crypto::DHParameter* known : {&crypto::dh1024_160(), &crypto::dh2048_224(), &crypto::dh2048_256()})
        if (known->p == p && known->g == g) return *known;
    throw std::invalid_argument("DH parameters of an unknown group without a subgroup order");
}

}  // namespace scframework::pkcs15map
