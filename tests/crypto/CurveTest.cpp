// Curve points, curve arithmetic and the built-in curves, checked against OpenSSL's own curve data.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include "TestUtil.h"
#include "scframework/framework-crypto/DomainParameter.h"

using namespace scframework::crypto;
using cryptotest::hex;
using cryptotest::toHex;

namespace {

// Built-in curve data and our own point arithmetic are compared here with what OpenSSL reports for
// the same curves. This list of OpenSSL curve numbers drives the comparison of the table, and
// fromBn turns OpenSSL's numbers into BigInteger so that both sides can be compared directly.
// Curve data comes from findNamedCurve, but arithmetic has to go through the object from
// getBuiltinCurve. The later tests check the group rules, two independent ways of multiplying, and
// the lengths of encoded points.
const int kNids[] = {409, 713, 415, 715, 716, 921, 922, 923, 924, 925, 926, 927, 928, 929, 930, 931, 932, 933, 934};

BigInteger fromBn(const BIGNUM* b)
{
    // The buffer takes the minimal length, so 0x0100 fills two bytes and zero gives an empty
    // vector.
    std::vector<uint8_t> v(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, v.data());
    return BigInteger::fromBytes(v.data(), v.size());
}

}  // namespace

TEST(NamedCurves, EqualOpensslCurveData)
{
    BN_CTX* ctx = BN_CTX_new();
    for (int nid : kNids) {
        // OpenSSL's short name is the lookup key, so a table entry spelled differently fails at
        // the has_value check.
        const char* sn = OBJ_nid2sn(nid);
        SCOPED_TRACE(sn);
        auto nc = findNamedCurve(sn);
        ASSERT_TRUE(nc.has_value());
        EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
        EC_GROUP_get_curve(g, p, a, b, ctx);
        EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, ctx);
        EXPECT_EQ(nc->curve.p, fromBn(p));
        EXPECT_EQ(nc->curve.a, fromBn(a));
        EXPECT_EQ(nc->curve.b, fromBn(b));
        EXPECT_EQ(nc->n, fromBn(EC_GROUP_get0_order(g)));
        // The order is held twice, beside the generator and inside the curve, and the two copies
        // have to agree.
        EXPECT_EQ(nc->curve.n, nc->n);
        EXPECT_EQ(nc->G.x, fromBn(x));
        EXPECT_EQ(nc->G.y, fromBn(y));
        EXPECT_EQ(nc->bits, EC_GROUP_get_degree(g));
        // Bits are rounded up to whole bytes: a degree of 521 gives (521 + 7) / 8 = 66, and 160
        // gives 20.
        EXPECT_EQ(nc->curve.fieldLength, static_cast<uint64_t>((EC_GROUP_get_degree(g) + 7) / 8));
        EXPECT_EQ(nc->h, 1);
        // The last argument 1 asks for the dotted number even where OpenSSL knows a name for the
        // object.
        char oid[64];
        OBJ_obj2txt(oid, sizeof(oid), OBJ_nid2obj(nid), 1);
        EXPECT_EQ(nc->oid, oid);
        EXPECT_EQ(findNamedCurve(nc->oid)->name, nc->name);
        auto byNid = getECParameterByNid(nid);
        ASSERT_TRUE(byNid.has_value());
        EXPECT_EQ(byNid->G, nc->G);
        // G on its curve, n * G at infinity, through the built-in curve object.
        const ECFpCurve* curve = getBuiltinCurve(nc->name);
        ASSERT_NE(curve, nullptr);
        EXPECT_TRUE(curve->isOnCurve(nc->G));
        EXPECT_TRUE(curve->multiply(nc->n, nc->G).isInfinity());
        EXPECT_FALSE(curve->isOnCurve(ECPoint()));
        // For a given x only y and p - y solve the curve equation, and y + 1 is neither of them
        // for these generators.
        ECPoint off(nc->G.x, nc->G.y + BigInteger(1));
        EXPECT_FALSE(curve->isOnCurve(off));
        BN_free(p);
        BN_free(a);
        BN_free(b);
        BN_free(x);
        BN_free(y);
        EC_GROUP_free(g);
    }
    BN_CTX_free(ctx);
}

TEST(NamedCurves, Lookups)
{
    EXPECT_EQ(findNamedCurve("1.2.840.10045.3.1.7")->name, "prime256v1");
    EXPECT_EQ(findNamedCurve("prime256v1")->bits, 256);
    EXPECT_EQ(findNamedCurve("1.3.36.3.3.2.8.1.1.7")->name, "brainpoolP256r1");
    // A lookup needs the exact string: other letter case, an alias, a trailing dot or space and
    // the empty string all miss.
    for (const char* miss : {"PRIME256V1", "P-256", "1.2.840.10045.3.1.7.", "1.2.840.10045.3.1.7 ", ""})
        EXPECT_FALSE(findNamedCurve(miss).has_value()) << miss;
    // A curve outside the table is not found (never a silent brainpoolP256r1).
    EXPECT_FALSE(getECParameterByNid(0).has_value());
    EXPECT_FALSE(getECParameterByNid(NID_secp256k1).has_value());
    EXPECT_EQ(getECParameterByNid(921)->G, findNamedCurve("brainpoolP160r1")->G);
    // By parameters: p and the field length are not compared; a, b, n, h and G are.
    NamedCurve nc = *findNamedCurve("secp384r1");
    ECParameter param = nc;
    param.curve.p = param.curve.p + BigInteger(2);
    param.curve.fieldLength = 7;
    EXPECT_EQ(findNamedCurve(param)->name, "secp384r1");
    ECParameter changed = nc;
    changed.G.y = changed.G.y + BigInteger(1);
    EXPECT_FALSE(findNamedCurve(changed).has_value());
    // Starting again from nc undoes the change to G.y, so the next refusal can come only from the
    // cofactor.
    changed = nc;
    // This is the cofactor inside the curve member; the one held beside n keeps its value of 1.
    changed.curve.h = 2;
    EXPECT_FALSE(findNamedCurve(changed).has_value());
    // Only b differs: another curve through the same generator's coordinates, never named secp384r1.
    for (const char* curveName : {"secp384r1", "prime256v1", "brainpoolP256r1"}) {
        SCOPED_TRACE(curveName);
        changed = *findNamedCurve(curveName);
        changed.curve.b = changed.curve.b + BigInteger(1);
        EXPECT_FALSE(findNamedCurve(changed).has_value());
    }
    ECParameter empty;
    EXPECT_EQ(empty.curve.fieldLength, 0u);
    EXPECT_TRUE(empty.G.isInfinity());
    EXPECT_TRUE(empty.n.isZero());
    DHParameter dh;
    EXPECT_TRUE(dh.p.isZero() && dh.g.isZero() && dh.q.isZero());
    // The plain curve member has no arithmetic.
    EXPECT_FALSE(nc.curve.isOnCurve(nc.G));
    // The result is infinity and not an error, so a caller who multiplies on this member by
    // mistake gets no product and no other sign.
    EXPECT_TRUE(nc.curve.multiply(BigInteger(2), nc.G).isInfinity());
}

TEST(CurveArithmetic, RulesOnP256AndBrainpool)
{
    for (const char* name : {"prime256v1", "brainpoolP256r1", "secp521r1"}) {
        SCOPED_TRACE(name);
        NamedCurve nc = *findNamedCurve(name);
        const ECFpCurve& c = *getBuiltinCurve(name);
        const ECPoint& G = nc.G;
        // The negative of (x, y) is (x, p - y), which makes the sum with G below the point at
        // infinity.
        ECPoint neg(G.x, c.p - G.y);
        EXPECT_EQ(c.add(ECPoint(), G), G);
        EXPECT_EQ(c.add(G, ECPoint()), G);
        EXPECT_TRUE(c.add(G, neg).isInfinity());
        EXPECT_EQ(c.add(G, G), c.doublePoint(G));
        EXPECT_TRUE(c.multiply(BigInteger(0), G).isInfinity());
        EXPECT_EQ(c.multiply(BigInteger(1), G), G);
        EXPECT_EQ(c.multiply(BigInteger(2), G), c.doublePoint(G));
        // As n * G is infinity, (n - 1) * G has to be -G.
        EXPECT_EQ(c.multiply(nc.n - BigInteger(1), G), neg);
        // The sign of the scalar is ignored: -3 gives 3 * G and not its negative.
        EXPECT_EQ(c.multiply(BigInteger(-3), G), c.multiply(BigInteger(3), G));
        // The OpenSSL ladder and our own double-and-add agree, also beyond the order.
        BigInteger k("0x1234567890abcdef1122334455667788");
        EXPECT_EQ(c.multiply(k, G), c.multiplyDoubleAndAdd(k, G));
        BigInteger big = nc.n * BigInteger(3) + BigInteger(5);
        // 3n + 5 leaves 5 modulo n, so the right side can use the small scalar.
        EXPECT_EQ(c.multiply(big, G), c.multiplyDoubleAndAdd(BigInteger(5), G));
    }
    // Only p, n and b are passed; a, the cofactor and the field length are filled in by the class,
    // as the checks below show.
    NistECCurve p256(findNamedCurve("prime256v1")->curve.p, findNamedCurve("prime256v1")->n,
                     findNamedCurve("prime256v1")->curve.b);
    EXPECT_EQ(p256.a, p256.p - BigInteger(3));
    EXPECT_EQ(p256.h, 1);
    EXPECT_EQ(p256.fieldLength, 32u);
}

TEST(CurveArithmetic, ScalarProductsEqualOpenssl)
{
    BN_CTX* ctx = BN_CTX_new();
    for (int nid : {415, 927, 934}) {
        NamedCurve nc = *findNamedCurve(OBJ_nid2sn(nid));
        const ECFpCurve& c = *getBuiltinCurve(nc.name);
        EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
        BIGNUM* k = BN_new();
        // The scalar is random in the range from 0 to n - 1, so each run tests other values.
        BN_rand_range(k, EC_GROUP_get0_order(g));
        EC_POINT* R = EC_POINT_new(g);
        // With no point and no second scalar given, this computes k times the generator alone.
        EC_POINT_mul(g, R, k, nullptr, nullptr, ctx);
        BIGNUM *x = BN_new(), *y = BN_new();
        EC_POINT_get_affine_coordinates(g, R, x, y, ctx);
        // Our double-and-add is held against OpenSSL first, and then serves as the reference for
        // multiply.
        ECPoint ours = c.multiplyDoubleAndAdd(fromBn(k), nc.G);
        EXPECT_EQ(ours.x, fromBn(x));
        EXPECT_EQ(ours.y, fromBn(y));
        EXPECT_EQ(c.multiply(fromBn(k), nc.G), ours);
        BN_free(k);
        BN_free(x);
        BN_free(y);
        EC_POINT_free(R);
        EC_GROUP_free(g);
    }
    BN_CTX_free(ctx);
}

TEST(ECPointEncoding, Lengths)
{
    // Length 0 means the shortest common length; infinity has no coordinate bytes, so only the
    // prefix is left. A length of 32 gives 1 + 2 * 32 = 65 bytes.
    EXPECT_EQ(toHex(ECPoint().encode(0).toVector()), "04");
    EXPECT_EQ(ECPoint().encode(32).size(), 65u);
    ECPoint p(hex("00ff"), hex("0102"));
    EXPECT_EQ(toHex(p.encode(0).toVector()), "0400ff0102");  // padded to the longer coordinate
    EXPECT_EQ(toHex(p.encode(3).toVector()), "040000ff000102");
    // 0x0102 does not fit in one byte, and the result is empty instead of a cut coordinate.
    EXPECT_EQ(p.encode(1).size(), 0u);
    // The y value 5 is padded to the 32 bytes of x, giving 1 + 32 + 32 = 65.
    ECPoint big(std::vector<uint8_t>(32, 1), std::vector<uint8_t>{5});
    EXPECT_EQ(big.encode(0).size(), 65u);
}
