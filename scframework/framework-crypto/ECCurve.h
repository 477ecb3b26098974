// Points on prime-field elliptic curves and the curves themselves, with affine point arithmetic.
#pragma once

#include <cstdint>
#include <vector>

#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/BigInteger.h"

namespace scframework::crypto {

/// Affine point; (0, 0) stands for the point at infinity.
struct ECPoint
{
    ECPoint() = default;
    ECPoint(BigInteger px, BigInteger py) : x(std::move(px)), y(std::move(py)) {}
    /// Each coordinate is the unsigned big-endian number of its bytes (no bytes give 0).
    ECPoint(const std::vector<uint8_t>& xBytes, const std::vector<uint8_t>& yBytes);
    ECPoint(const core::IntBuffer<uint8_t>& xBytes, const core::IntBuffer<uint8_t>& yBytes);
    ECPoint(const ECPoint&) = default;
    ECPoint(ECPoint&&) noexcept = default;
    ECPoint& operator=(const ECPoint& other);
    ECPoint& operator=(ECPoint&&) noexcept = default;
    virtual ~ECPoint() = default;

    bool isInfinity() const { return x.isZero() && y.isZero(); }
    bool operator==(const ECPoint& o) const { return x == o.x && y == o.y; }
    bool operator!=(const ECPoint& o) const { return !(*this == o); }

    /// SEC 1 uncompressed form 04 || X || Y, each coordinate right-aligned in L bytes (L = 0: the longer
    /// coordinate's length); empty when a coordinate does not fit.
    core::IntBuffer<unsigned char> encode(size_t fieldLength) const;

    BigInteger x;
    BigInteger y;
};

/// Curve y^2 = x^3 + ax + b over GF(p) with the subgroup order n and cofactor h. A plain ECCurve has no
/// arithmetic: isOnCurve is false and multiply gives (0, 0).
struct ECCurve
{
    ECCurve() : fieldLength(0), h(0) {}
    ECCurve(uint64_t fieldLen, BigInteger ca, BigInteger cb, BigInteger cn, int32_t ch, BigInteger cp);
    ECCurve(const ECCurve& other);
    ECCurve& operator=(const ECCurve& other);
    virtual ~ECCurve() = default;

    virtual bool isOnCurve(const ECPoint& point) const;
    virtual ECPoint multiply(const BigInteger& k, const ECPoint& point) const;

    uint64_t fieldLength;
    BigInteger a;
    BigInteger b;
    BigInteger n;
    int32_t h;
    BigInteger p;
};

/// Affine arithmetic over GF(p).
struct ECFpCurve : public ECCurve
{
    ECFpCurve(uint64_t fieldLen, BigInteger ca, BigInteger cb, BigInteger cn, int32_t ch, BigInteger cp);
    /// Arithmetic over the numbers of another curve object.
    explicit ECFpCurve(const ECCurve& curve) : ECCurve(curve) {}

    bool isOnCurve(const ECPoint& point) const override;
    /// k * P by the sign-free value of k. For a point on the curve with its coordinates reduced, the
    /// product comes from OpenSSL's constant-time ladder, so that a secret scalar does not show in timing;
    /// other points go through double-and-add with the same result.
    ECPoint multiply(const BigInteger& k, const ECPoint& point) const override;
    virtual ECPoint add(const ECPoint& P, const ECPoint& Q) const;
    virtual ECPoint doublePoint(const ECPoint& P) const;

    /// Left-to-right double-and-add over the bits of |k|, without the OpenSSL ladder.
    ECPoint multiplyDoubleAndAdd(const BigInteger& k, const ECPoint& point) const;
};

/// The curve of a NIST prime curve: a = p - 3, h = 1.
struct NistECCurve : public ECFpCurve
{
    NistECCurve(BigInteger cp, BigInteger cn, BigInteger cb);
};

}  // namespace scframework::crypto
