// Points on prime-field elliptic curves and affine point arithmetic.
#include "scframework/framework-crypto/ECCurve.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <climits>
#include <cstring>

#include "scframework/framework-crypto/OsslHolders.h"

namespace scframework::crypto {

ECPoint::ECPoint(const std::vector<uint8_t>& xBytes, const std::vector<uint8_t>& yBytes)
    : x(BigInteger::fromBytes(xBytes.data(), xBytes.size())), y(BigInteger::fromBytes(yBytes.data(), yBytes.size()))
{
}

ECPoint::ECPoint(const core::IntBuffer<uint8_t>& xBytes, const core::IntBuffer<uint8_t>& yBytes)
    : x(BigInteger::fromBytes(xBytes.data(), xBytes.size())), y(BigInteger::fromBytes(yBytes.data(), yBytes.size()))
{
}

ECPoint& ECPoint::operator=(const ECPoint& other)
{
    if (this != &other) {
        x = other.x;
        y = other.y;
    }
    return *this;
}

core::IntBuffer<unsigned char> ECPoint::encode(size_t fieldLength) const
{
    core::IntBuffer<unsigned char> X = x.toBytes(), Y = y.toBytes();
    size_t L = fieldLength;
    if (L == 0) L = std::max(X.size(), Y.size());
    if (X.size() > L || Y.size() > L) return core::IntBuffer<unsigned char>();
    // With L = 32 this is 65 bytes: the 04 marker at 0, X in 1 to 32 and Y in 33 to 64. An X of 31
    // bytes starts at offset 2, and the gap relies on the buffer starting as zeros.
    core::IntBuffer<unsigned char> out(2 * L + 1);
    out[0] = 0x04;
    if (X.size() > 0) std::memcpy(out.data() + 1 + (L - X.size()), X.data(), X.size());
    if (Y.size() > 0) std::memcpy(out.data() + 1 + L + (L - Y.size()), Y.data(), Y.size());
    return out;
}

ECCurve::ECCurve(uint64_t fieldLen, BigInteger ca, BigInteger cb, BigInteger cn, int32_t ch, BigInteger cp)
    : fieldLength(fieldLen), a(std::move(ca)), b(std::move(cb)), n(std::move(cn)), h(ch), p(std::move(cp))
{
}

// Copying a derived curve into a plain ECCurve keeps the numbers but loses the arithmetic; the
// ECFpCurve constructor that takes an ECCurve brings it back.
ECCurve::ECCurve(const ECCurve& o) : fieldLength(o.fieldLength), a(o.a), b(o.b), n(o.n), h(o.h), p(o.p) {}

ECCurve& ECCurve::operator=(const ECCurve& o)
{
    if (this != &o) {
        fieldLength = o.fieldLength;
        a = o.a;
        b = o.b;
        n = o.n;
        h = o.h;
        p = o.p;
    }
    return *this;
}

bool ECCurve::isOnCurve(const ECPoint&) const
{
    return false;
}

ECPoint ECCurve::multiply(const BigInteger&, const ECPoint&) const
{
    return ECPoint();
}

ECFpCurve::ECFpCurve(uint64_t fieldLen, BigInteger ca, BigInteger cb, BigInteger cn, int32_t ch, BigInteger cp)
    : ECCurve(fieldLen, std::move(ca), std::move(cb), std::move(cn), ch, std::move(cp))
{
}

bool ECFpCurve::isOnCurve(const ECPoint& P) const
{
    if (p.isZero()) return false;
    BigInteger lhs = BigInteger::mod(P.y * P.y, p);
    // x^3 + ax + b is computed as (x^2 + a)x + b. For p = 17, a = b = 2 and the point (5, 1) this
    // is (8 + 2) * 5 + 2 = 52, which is 1 mod 17 and equals y^2.
    BigInteger rhs = BigInteger::mod((BigInteger::mod(P.x * P.x, p) + a) * P.x + b, p);
    return lhs == rhs;
}

ECPoint ECFpCurve::add(const ECPoint& P, const ECPoint& Q) const
{
    if (P.isInfinity()) return Q;
    if (Q.isInfinity()) return P;
    // The chord through two points. On the same curve (5, 1) + (6, 3) has slope 2, so x3 = 4 - 11
    // = 10 and y3 = 2 * (5 - 10) - 1 = 6 mod 17. Coordinates are expected to be reduced, because x
    // values equal only mod p would leave no inverse.
    if (P.x != Q.x) {
        BigInteger num = BigInteger::mod(Q.y - P.y, p);
        BigInteger den = BigInteger::mod(Q.x - P.x, p).modInverse(p);
        BigInteger lambda = BigInteger::mod(num * den, p);
        BigInteger x3 = BigInteger::mod(lambda * lambda - P.x - Q.x, p);
        BigInteger y3 = BigInteger::mod(lambda * (P.x - x3) - P.y, p);
        return ECPoint(std::move(x3), std::move(y3));
    }
    if (P.y == Q.y) return doublePoint(P);
    // Equal x with different y means that the points are inverses, so their sum is the point at
    // infinity.
    return ECPoint();
}

ECPoint ECFpCurve::doublePoint(const ECPoint& P) const
{
    // A point with y = 0 has a vertical tangent and doubles to infinity. The test also catches (0,
    // 0) itself, which multiplyDoubleAndAdd relies on while R is still at infinity.
    if (P.y.isZero()) return ECPoint();
    // The tangent slope is (3x^2 + a) / 2y. For (5, 1) it is 77 / 2 = 13 mod 17, which gives the
    // double (6, 3).
    BigInteger num = P.x * P.x * 3 + a;
    BigInteger den = BigInteger::mod(P.y * 2, p).modInverse(p);
    BigInteger lambda = BigInteger::mod(num * den, p);
    BigInteger x3 = BigInteger::mod(lambda * lambda - P.x * 2, p);
    BigInteger y3 = BigInteger::mod(lambda * (P.x - x3) - P.y, p);
    return ECPoint(std::move(x3), std::move(y3));
}

ECPoint ECFpCurve::multiplyDoubleAndAdd(const BigInteger& k, const ECPoint& P) const
{
    ECPoint R;
    // For k = 5, binary 101, R becomes P, then 2P, then 4P + P. For k = 0 the loop does not run
    // and the result is infinity.
    for (size_t bit = k.bitCount(); bit-- > 0;) {
        R = doublePoint(R);
        if (k.testBit(bit)) R = add(R, P);
    }
    return R;
}

namespace {

using BnPtr = OsslPtr<BIGNUM>;

BnPtr bn(const BigInteger& v)
{
    // Only the magnitude is carried over, so a value that may be negative has to be reduced mod p
    // before it is passed in.
    core::IntBuffer<unsigned char> bytes = v.toBytes();
    BnPtr out(BN_secure_new());
    if (!out) throw std::bad_alloc();
    if (bytes.size() > static_cast<size_t>(INT_MAX)) throw std::length_error("number too long");
    if (bytes.size() > 0 && BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), out.get()) == nullptr)
        throw std::bad_alloc();
    return out;
}

bool reduced(const BigInteger& v, const BigInteger& p)
{
    return !v.isNegative() && v.compareMagnitude(p) < 0;
}

}  // namespace

ECPoint ECFpCurve::multiply(const BigInteger& k, const ECPoint& P) const
{
    // OpenSSL's ladder needs a curve it accepts, a point on it and the group's order and cofactor.
    bool ladder = !P.isInfinity() && h > 0 && !n.isZero() && !n.isNegative() && p.testBit(0) && p.bitCount() > 2 &&
                  reduced(P.x, p) && reduced(P.y, p) && reduced(BigInteger::mod(a, p), p);
    if (ladder) {
        OsslPtr<BN_CTX> ctx(BN_CTX_secure_new());
        BnPtr bp = bn(p), ba = bn(BigInteger::mod(a, p)), bb = bn(BigInteger::mod(b, p)), bn_n = bn(n), bh = bn(h);
        BnPtr px = bn(P.x), py = bn(P.y), bk = bn(k);
        if (!ctx) throw std::bad_alloc();
        OsslPtr<EC_GROUP> group(EC_GROUP_new_curve_GFp(bp.get(), ba.get(), bb.get(), ctx.get()));
        if (group) {
            OsslPtr<EC_POINT> G(EC_POINT_new(group.get()));
            OsslPtr<EC_POINT> R(EC_POINT_new(group.get()));
            // P is installed as the group's generator, so the multiplication below needs no
            // separate point argument. OpenSSL refuses coordinates that are off the curve, and
            // control then drops to the fallback at the end.
            if (G && R && EC_POINT_set_affine_coordinates(group.get(), G.get(), px.get(), py.get(), ctx.get()) == 1 &&
                EC_GROUP_set_generator(group.get(), G.get(), bn_n.get(), bh.get()) == 1) {
                // The flag asks OpenSSL for its constant-time code paths on the scalar, so it must
                // be set before the multiplication.
                BN_set_flags(bk.get(), BN_FLG_CONSTTIME);
                if (EC_POINT_mul(group.get(), R.get(), bk.get(), nullptr, nullptr, ctx.get()) == 1) {
                    // Infinity has no affine coordinates to read, so it is turned into the (0, 0)
                    // form here.
                    if (EC_POINT_is_at_infinity(group.get(), R.get())) return ECPoint();
                    BnPtr rx(BN_new()), ry(BN_new());
                    if (rx && ry &&
                        EC_POINT_get_affine_coordinates(group.get(), R.get(), rx.get(), ry.get(), ctx.get()) == 1) {
                        // A zero coordinate has no bytes, and ECPoint turns the empty vector back
                        // into 0.
                        std::vector<uint8_t> xb(static_cast<size_t>(BN_num_bytes(rx.get())));
                        std::vector<uint8_t> yb(static_cast<size_t>(BN_num_bytes(ry.get())));
                        BN_bn2bin(rx.get(), xb.data());
                        BN_bn2bin(ry.get(), yb.data());
                        return ECPoint(xb, yb);
                    }
                }
            }
        }
    }
    // Reached when the conditions above fail or an OpenSSL step refuses its input; failed
    // allocations in bn or of the context throw instead.
    return multiplyDoubleAndAdd(k, P);
}

NistECCurve::NistECCurve(BigInteger cp, BigInteger cn, BigInteger cb)
    : ECFpCurve(0, cp - BigInteger(3), std::move(cb), std::move(cn), 1, BigInteger())
{
    p = std::move(cp);
    // Read from the member p, since cp has been moved from. A 521-bit prime gives 66 bytes.
    fieldLength = p.byteCount();
}

}  // namespace scframework::crypto
