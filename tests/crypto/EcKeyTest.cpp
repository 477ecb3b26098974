// EC keys and ECDH: public points against OpenSSL, secrets against `openssl pkeyutl -derive`, DER forms
// read back by `openssl pkey`, and the PACE point operations.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "TestUtil.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/RSAKey.h"

using namespace scframework::crypto;
using cryptotest::hex;
using cryptotest::toHex;

namespace {

// EC keys are built from fixed scalars or generated, on curves of the built-in table or on
// explicit parameters, and their points, secrets and DER forms are compared with OpenSSL. Helpers
// supply repeatable private values and public points computed by OpenSSL alone, so expected
// results do not pass through the code under test. An agreement takes a raw pointer to a key that
// the test keeps owning. Refusals are checked as a null OpenSSL key, an empty buffer or a point at
// infinity. The lookup result is dereferenced unchecked here, so the name has to be in the table.
NamedCurve curve(const char* name)
{
    return *findNamedCurve(name);
}

// Fills the scalar with bytes that rise by 13 modulo 256, so a seed always gives the same key:
// seed 7 starts 07 14 21. The mask can change the first byte, as with seed 99 (0x63), which
// becomes 0x23. The length n has to be at least 1 because s[0] is written.
IntBuffer<uint8_t> scalarOf(size_t n, uint8_t seed)
{
    IntBuffer<uint8_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint8_t>(seed + 13 * i);
    s[0] &= 0x3f;  // below the order of every curve of the table
    return s;
}

// Computes scalar * G with OpenSSL's own group, found through the short name of the curve, and
// returns the uncompressed encoding. The result is the reference for the public key that our
// classes derive.
std::vector<uint8_t> pointOf(const NamedCurve& c, const IntBuffer<uint8_t>& scalar)
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name(OBJ_sn2nid(c.name.c_str()));
    BIGNUM* k = BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr);
    EC_POINT* P = EC_POINT_new(g);
    EC_POINT_mul(g, P, k, nullptr, nullptr, nullptr);
    // The first call gets no buffer and returns only the length needed; the second writes the
    // bytes.
    std::vector<uint8_t> out(EC_POINT_point2oct(g, P, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr));
    EC_POINT_point2oct(g, P, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    EC_POINT_free(P);
    BN_free(k);
    EC_GROUP_free(g);
    return out;
}

}  // namespace

TEST(EcKey, PrivateKeysOnNamedCurves)
{
    // Field length and order size are listed separately because they do not follow from each other
    // by a factor of 8: secp521r1 has 521 bits in 66 bytes.
    struct Row
    {
        const char* name;
        int fieldLength;
        int orderBits;
    } rows[] = {{"prime256v1", 32, 256},      {"brainpoolP256r1", 32, 256}, {"secp384r1", 48, 384},
                {"brainpoolP512r1", 64, 512}, {"secp521r1", 66, 521},       {"brainpoolP160t1", 20, 160}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        NamedCurve c = curve(r.name);
        // One byte less than the field keeps the value below the order. For secp521r1, 65 bytes
        // are at most 520 bits, while 66 bytes starting with 07 would exceed the 521-bit order.
        IntBuffer<uint8_t> scalar = scalarOf(static_cast<size_t>(r.fieldLength) - 1, 7);
        auto key = createECPrivateKey(c, scalar);
        ASSERT_NE(key->getOsslKey(), nullptr);
        EXPECT_EQ(key->getName(), "EC Private Key");
        EXPECT_EQ(key->getType(), KEY_EC);
        EXPECT_EQ(key->curveName, r.name);
        EXPECT_EQ(key->getSize(), r.fieldLength);
        EXPECT_EQ(key->orderBits, r.orderBits);
        std::vector<uint8_t> expected = pointOf(c, scalar);
        EXPECT_EQ(key->getPublicKey(), expected);
        // A prefix byte and two coordinates: 2 * 66 + 1 = 133 bytes for secp521r1.
        EXPECT_EQ(key->getPublicKey().size(), static_cast<size_t>(2 * r.fieldLength + 1));
        // The scalar keeps no leading zero bytes.
        EXPECT_EQ(key->getPrivateValue().toVector(), scalar.toVector());
        // Our own curve arithmetic gives the same point.
        ECPoint ours = getBuiltinCurve(r.name)->multiply(BigInteger::fromBytes(scalar.data(), scalar.size()), c.G);
        // Three computations now agree on one point: the key's, OpenSSL's and our curve object's.
        EXPECT_EQ(ours, key->getPublicPoint());
    }
}

TEST(EcKey, DerFormsReadBackByOpenssl)
{
    for (const char* name : {"prime256v1", "brainpoolP384r1"}) {
        SCOPED_TRACE(name);
        // On brainpoolP384r1 the 32-byte scalar is shorter than the 48-byte field, so the export
        // also has to cope with a short private value.
        auto key = createECPrivateKey(curve(name), scalarOf(32, 99));
        IntBuffer<uint8_t> spki = key->getSubjectPublicKeyInfo(), p8 = key->getPrivateKeyInfo();
        ASSERT_GT(spki.size(), 0u);
        ASSERT_GT(p8.size(), 0u);
        auto pub = createECPublicKeyFromSpki(spki);
        ASSERT_TRUE(pub);
        EXPECT_EQ(pub->getPublicPoint(), key->getPublicPoint());
        EXPECT_EQ(pub->curveName, name);
        // Only the public half was in the input, and both private getters answer with empty
        // buffers instead of failing.
        EXPECT_EQ(pub->getPrivateKeyInfo().size(), 0u);
        EXPECT_EQ(pub->getPrivateValue().size(), 0u);
        // Without the command line the checks above still count, so the loop goes on instead of
        // skipping the whole test.
        if (!cryptotest::haveOpensslCli()) continue;
        std::string s = cryptotest::writeTemp("ec_spki.der", spki.toVector());
        std::string p = cryptotest::writeTemp("ec_p8.der", p8.toVector());
        // OpenSSL parses the key and writes it again; equal bytes show that our encoding is the
        // one it produces itself.
        ASSERT_EQ(cryptotest::run("openssl pkey -pubin -inform DER -in " + s + " -outform DER -out " + s + ".out 2>&1"),
                  0);
        EXPECT_EQ(cryptotest::readFile(s + ".out"), spki.toVector());
        // The check option makes OpenSSL test the key's consistency, including whether the public
        // point belongs to the private value.
        ASSERT_EQ(cryptotest::run("openssl pkey -inform DER -in " + p + " -check -noout >/dev/null 2>&1"), 0);
        std::string text;
        cryptotest::run("openssl pkey -inform DER -in " + p + " -text -noout", &text);
        // This line of the text output names the curve, so it shows that the curve was written as
        // an identifier and not as explicit numbers.
        EXPECT_NE(text.find(std::string("ASN1 OID: ") + name), std::string::npos);
    }
}

TEST(EcKey, EcdhEqualsOpensslPkeyutl)
{
    if (!cryptotest::haveOpensslCli()) GTEST_SKIP() << "openssl command line not available";
    for (const char* name : {"prime256v1", "brainpoolP256r1", "secp521r1"}) {
        SCOPED_TRACE(name);
        NamedCurve c = curve(name);
        // The scalar is again one byte shorter than the field, to stay below the order of
        // secp521r1.
        auto own = createECPrivateKey(c, scalarOf(static_cast<size_t>(c.curve.fieldLength) - 1, 3));
        std::string ownFile = cryptotest::writeTemp("ecdh_own.der", own->getPrivateKeyInfo().toVector());
        // The empty file reserves a path for genpkey and for the names derived from it.
        std::string peerPem = cryptotest::writeTemp("ecdh_peer.pem", {});
        ASSERT_EQ(cryptotest::run(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + name +
                                  " -out " + peerPem + " 2>/dev/null"),
                  0);
        std::string peerPubDer = peerPem + ".pub.der", peerPubPem = peerPem + ".pub.pem";
        ASSERT_EQ(cryptotest::run("openssl pkey -in " + peerPem + " -pubout -outform DER -out " + peerPubDer), 0);
        ASSERT_EQ(cryptotest::run("openssl pkey -in " + peerPem + " -pubout -out " + peerPubPem), 0);
        std::string secretFile = peerPem + ".secret";
        ASSERT_EQ(cryptotest::run("openssl pkeyutl -derive -inkey " + ownFile + " -keyform DER -peerkey " + peerPubPem +
                                  " -out " + secretFile),
                  0);
        // An ECDH secret from pkeyutl has the full field length already, so no padding is needed
        // here, unlike in the Diffie-Hellman test.
        std::vector<uint8_t> expected = cryptotest::readFile(secretFile);
        auto peer = createECPublicKeyFromSpki(IntBuffer<uint8_t>(cryptotest::readFile(peerPubDer)));
        ASSERT_TRUE(peer);
        ECDHKeyAgreement agreement(own.get());
        EXPECT_EQ(agreement.computeSharedSecret(IntBuffer<uint8_t>(peer->getPublicKey())), expected);
        EXPECT_EQ(agreement.computeSharedSecret(peer.get()), expected);
        EXPECT_EQ(expected.size(), static_cast<size_t>(own->getSize()));
        IntBuffer<uint8_t> point = agreement.computeSharedPoint(IntBuffer<uint8_t>(peer->getPublicKey()));
        // The shared point carries the prefix and both coordinates, 65 bytes on a 256-bit curve.
        ASSERT_EQ(point.size(), 2 * expected.size() + 1);
        EXPECT_EQ(point[0], 0x04);
        // The secret is the x coordinate alone, so it has to equal the bytes right after the
        // prefix.
        EXPECT_EQ(std::vector<uint8_t>(point.begin() + 1, point.begin() + 1 + static_cast<long>(expected.size())),
                  expected);
    }
}

TEST(EcKey, PeerPointsAreChecked)
{
    NamedCurve c = curve("prime256v1");
    auto own = createECPrivateKey(c, scalarOf(32, 5));
    auto peer = createECPrivateKey(c, scalarOf(32, 77));
    ECDHKeyAgreement agreement(own.get());
    std::vector<uint8_t> good = peer->getPublicKey();
    IntBuffer<uint8_t> secret = agreement.computeSharedSecret(IntBuffer<uint8_t>(good));
    ASSERT_EQ(secret.size(), 32u);
    // The compressed form of the same point is accepted.
    std::vector<uint8_t> compressed(good.begin(), good.begin() + 33);
    // The prefix tells the parity of y, which is the lowest bit of the last byte: 03 for odd, 02
    // for even.
    compressed[0] = (good.back() & 1) ? 0x03 : 0x02;
    EXPECT_EQ(agreement.computeSharedSecret(IntBuffer<uint8_t>(compressed)), secret);
    std::vector<uint8_t> off = good;
    // Flipping the lowest bit changes y by one while x stays, which leaves a well-formed encoding
    // of a point off the curve.
    off.back() ^= 0x01;
    EXPECT_TRUE(agreement.computeSharedSecret(IntBuffer<uint8_t>(off)).empty());
    EXPECT_TRUE(agreement.computeSharedPoint(IntBuffer<uint8_t>(off)).empty());
    // A single zero byte is the standard encoding of the point at infinity, which would give no
    // usable secret.
    EXPECT_TRUE(agreement.computeSharedSecret(IntBuffer<uint8_t>(std::vector<uint8_t>{0x00})).empty());
    EXPECT_TRUE(agreement.computeSharedSecret(IntBuffer<uint8_t>()).empty());
    // A peer on another curve, a missing peer and an own key without private part give nothing.
    auto other = createECPrivateKey(curve("brainpoolP256r1"), scalarOf(32, 9));
    // Both curves have 32-byte fields, so the lengths match and the refusal has to come from
    // comparing the curves.
    EXPECT_TRUE(agreement.computeSharedSecret(other.get()).empty());
    EXPECT_TRUE(agreement.computeSharedSecret(static_cast<const Key*>(nullptr)).empty());
    // This key holds a valid point and no scalar; the agreement can be constructed, and the
    // failure shows only in its empty result.
    auto pubOnly = createECPublicKey(c, peer->getPublicPoint());
    ECDHKeyAgreement noPrivate(pubOnly.get());
    EXPECT_TRUE(noPrivate.computeSharedSecret(own.get()).empty());
    // A public key from a point off the curve holds no OpenSSL key.
    ECPoint offPoint(c.G.x, c.G.y + BigInteger(1));
    auto bad = createECPublicKey(c, offPoint);
    // The factory still returns an object for a bad point, so a caller has to test getOsslKey and
    // not the pointer.
    EXPECT_EQ(bad->getOsslKey(), nullptr);
    EXPECT_TRUE(bad->getPublicKey().empty());
    EXPECT_TRUE(bad->getPublicPoint().isInfinity());
    EXPECT_EQ(bad->getSubjectPublicKeyInfo().size(), 0u);
}

namespace {

// Converts through the minimal big-endian form, so leading zeros do not matter and zero becomes an
// empty buffer.
BigInteger bigOf(const BIGNUM* bn)
{
    std::vector<uint8_t> b(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    return BigInteger::fromBytes(b.data(), b.size());
}

// Asks OpenSSL for the length first and then for the bytes. Unlike pointOf it takes a finished
// point, so it can also encode points outside the subgroup.
std::vector<uint8_t> encoded(const EC_GROUP* g, const EC_POINT* P)
{
    std::vector<uint8_t> out(EC_POINT_point2oct(g, P, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr));
    EC_POINT_point2oct(g, P, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    return out;
}

}  // namespace

// On a curve whose cofactor is not 1 (SEC 2's secp128r2, h = 4, built by OpenSSL) the points of the curve outside
// the subgroup of order n are refused as public keys and as peer values; the points of the subgroup are taken.
TEST(EcKey, PointsOutsideTheSubgroupAreRefused)
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_secp128r2);
    ASSERT_NE(g, nullptr);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    ASSERT_EQ(EC_GROUP_get_curve(g, p, a, b, ctx), 1);
    // The rest of the test depends on this cofactor: with 1 there would be no point outside the
    // subgroup to find.
    ASSERT_EQ(BN_get_word(EC_GROUP_get0_cofactor(g)), 4u);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, ctx), 1);
    // The field length is 16 bytes for 128 bits, and the order and cofactor given here are
    // repeated in the parameter set below.
    const ECCurve c(16, bigOf(a), bigOf(b), bigOf(EC_GROUP_get0_order(g)), 4, bigOf(p));
    const ECParameter params(c, ECPoint(bigOf(x), bigOf(y)), bigOf(EC_GROUP_get0_order(g)), 4);
    // A point of the curve whose order is not n: n * P is not the point at infinity.
    EC_POINT *outside = EC_POINT_new(g), *nP = EC_POINT_new(g), *inside = EC_POINT_new(g);
    BIGNUM* t = BN_new();
    for (unsigned long i = 2;; ++i) {
        BN_set_word(t, i);
        // Not every x belongs to a point; the call fails when no y solves the equation, and the
        // next x is tried.
        if (EC_POINT_set_compressed_coordinates(g, outside, t, 0, ctx) != 1) continue;
        // The curve has 4n points and the subgroup n of them, so about three candidates in four
        // qualify and the search ends quickly.
        ASSERT_EQ(EC_POINT_mul(g, nP, nullptr, outside, EC_GROUP_get0_order(g), ctx), 1);
        if (!EC_POINT_is_at_infinity(g, nP)) break;
    }
    // Four times it lies in the subgroup.
    BN_set_word(t, 4);
    // Multiplying 4 * P by n is the same as multiplying P by 4n, the number of points on the
    // curve, which gives infinity. So 4 * P lies in the subgroup.
    ASSERT_EQ(EC_POINT_mul(g, inside, nullptr, outside, t, ctx), 1);
    // Infinity would also satisfy that rule but is no usable public key.
    ASSERT_FALSE(EC_POINT_is_at_infinity(g, inside));
    const std::vector<uint8_t> outsideBytes = encoded(g, outside), insideBytes = encoded(g, inside);
    // Splits the 33 bytes of the encoding: byte 0 is the prefix, bytes 1 to 16 are x and bytes 17
    // to 32 are y.
    auto point = [](const std::vector<uint8_t>& e) {
        return ECPoint(std::vector<uint8_t>(e.begin() + 1, e.begin() + 17),
                       std::vector<uint8_t>(e.begin() + 17, e.end()));
    };
    // This point satisfies the curve equation, so a check of the equation alone would let it
    // through.
    EXPECT_EQ(createECPublicKey(params, point(outsideBytes))->getOsslKey(), nullptr);
    EXPECT_NE(createECPublicKey(params, point(insideBytes))->getOsslKey(), nullptr);
    auto own = generateECKey(params);
    ASSERT_NE(own->getOsslKey(), nullptr);
    ECDHKeyAgreement agreement(own.get());
    EXPECT_TRUE(agreement.computeSharedSecret(IntBuffer<uint8_t>(outsideBytes)).empty());
    // The secret is one coordinate, 16 bytes on this field.
    EXPECT_EQ(agreement.computeSharedSecret(IntBuffer<uint8_t>(insideBytes)).size(), 16u);
    for (BIGNUM* n : {p, a, b, x, y, t}) BN_free(n);
    for (EC_POINT* P : {outside, nP, inside}) EC_POINT_free(P);
    BN_CTX_free(ctx);
    EC_GROUP_free(g);
}

TEST(EcKey, ExplicitParameters)
{
    NamedCurve c = curve("brainpoolP256r1");
    auto named = generateECKey(c);
    ASSERT_NE(named->getOsslKey(), nullptr);
    EXPECT_EQ(named->curveName, "brainpoolP256r1");
    EXPECT_EQ(named->getSize(), 32);
    EXPECT_EQ(named->orderBits, 256);
    // Another generator (2G) matches no built-in curve; the key still agrees secrets.
    ECParameter mapped = c;
    // The order n is an odd prime, so 2G has the same order as G and is a proper generator of the
    // same group.
    mapped.G = getBuiltinCurve("brainpoolP256r1")->doublePoint(c.G);
    auto a = generateECKey(mapped), b = generateECKey(mapped);
    ASSERT_NE(a->getOsslKey(), nullptr);
    // An empty name marks a key on explicit parameters; its size still comes from the field.
    EXPECT_EQ(a->curveName, "");
    EXPECT_EQ(a->getSize(), 32);
    ECDHKeyAgreement ab(a.get()), ba(b.get());
    IntBuffer<uint8_t> s1 = ab.computeSharedSecret(IntBuffer<uint8_t>(b->getPublicKey()));
    EXPECT_EQ(s1.size(), 32u);
    // Both keys use the doubled generator, and equal secrets show that it is really used on both
    // sides.
    EXPECT_EQ(s1, ba.computeSharedSecret(IntBuffer<uint8_t>(a->getPublicKey())));
    // Rebuilding the peer from its point and the same parameters tests the overload for key
    // objects on an unnamed curve.
    auto pub = createECPublicKey(mapped, b->getPublicPoint());
    ASSERT_NE(pub->getOsslKey(), nullptr);
    EXPECT_EQ(ab.computeSharedSecret(pub.get()), s1);
}

TEST(EcKey, SpkiRefusals)
{
    EXPECT_FALSE(createECPublicKeyFromSpki(IntBuffer<uint8_t>()));
    // The first two bytes announce a sequence of 0x30 = 48 bytes, but only 38 follow, so parsing
    // already fails at the outer length.
    EXPECT_FALSE(createECPublicKeyFromSpki(IntBuffer<uint8_t>(std::vector<uint8_t>(40, 0x30))));
    // A curve outside the built-in table is not found (not rebuilt on brainpoolP256r1).
    EVP_PKEY* k1 = EVP_EC_gen("secp256k1");
    // A null pointer makes i2d_PUBKEY allocate the output, which then has to be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(k1, &der);
    IntBuffer<uint8_t> spki(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    EVP_PKEY_free(k1);
    EXPECT_FALSE(createECPublicKeyFromSpki(spki));
    EVP_PKEY* rsa = EVP_RSA_gen(1024);
    // The pointer has to be null again: otherwise i2d_PUBKEY would write into the buffer that was
    // just freed.
    der = nullptr;
    len = i2d_PUBKEY(rsa, &der);
    IntBuffer<uint8_t> rsaSpki(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    EVP_PKEY_free(rsa);
    // The structure is valid, and it is the RSA key type that makes the factory refuse it.
    EXPECT_FALSE(createECPublicKeyFromSpki(rsaSpki));
}

TEST(EcPointOps, MappedGeneratorAndReencode)
{
    NamedCurve c = curve("brainpoolP256r1");
    auto key = createECPrivateKey(c, scalarOf(32, 1));
    std::vector<uint8_t> G = c.G.encode(32).toVector();
    ECPoint twoG = getBuiltinCurve("brainpoolP256r1")->doublePoint(c.G);
    const IntBuffer<uint8_t> one(std::vector<uint8_t>{0x01});
    // With s = 1 and H = G the mapping s * G + H gives G + G = 2G, which can be checked by a plain
    // doubling.
    EXPECT_EQ(computeMappedGenerator(*key, one, G), twoG);
    // s * G + H for a larger nonce equals our own arithmetic.
    std::vector<uint8_t> nonce = hex("0123456789abcdef0123456789abcdef");
    const ECFpCurve& ec = *getBuiltinCurve("brainpoolP256r1");
    ECPoint expected = ec.add(ec.multiply(BigInteger::fromBytes(nonce.data(), nonce.size()), c.G), twoG);
    EXPECT_EQ(computeMappedGenerator(*key, nonce, twoG.encode(32)), expected);
    // H that is not a point of the curve (or no point at all) gives nothing instead of s * G.
    ASSERT_EQ(G.size(), 65u);
    std::vector<uint8_t> offH = G;
    // Byte 64 is the last byte of y, so the length and the prefix stay right and only the curve
    // equation fails.
    offH[64] ^= 1;
    EXPECT_TRUE(computeMappedGenerator(*key, one, offH).isInfinity());
    EXPECT_TRUE(computeMappedGenerator(*key, one, IntBuffer<uint8_t>()).isInfinity());
    EXPECT_TRUE(computeMappedGenerator(*key, one, IntBuffer<uint8_t>(std::vector<uint8_t>{0x00})).isInfinity());
    ECParameter explicitParams = c;
    explicitParams.G = twoG;
    auto unnamed = generateECKey(explicitParams);
    // Nonce and point are good here. The key on the doubled generator matches no named curve, and
    // the mapping answers with infinity.
    EXPECT_TRUE(computeMappedGenerator(*unnamed, one, G).isInfinity());
    // A key generated on the explicit numbers of a named curve (what the generic mapping does) still
    // has its group: OpenSSL recognises the curve.
    auto throwAway = generateECKey(c);
    EXPECT_EQ(computeMappedGenerator(*throwAway, one, G), twoG);
    ECDHKeyAgreement mapping(throwAway.get());
    // The mapping adds a whole point, so it needs the 65-byte form with both coordinates and not
    // the secret, which is x alone.
    EXPECT_EQ(mapping.computeSharedPoint(IntBuffer<uint8_t>(key->getPublicKey())).size(), 65u);
    EXPECT_EQ(reencodePoint(*key, c.G), c.G);
    // Reencoding also works as a check: a valid point comes back unchanged, while one off the
    // curve becomes infinity.
    EXPECT_TRUE(reencodePoint(*key, ECPoint(c.G.x, c.G.y + BigInteger(1))).isInfinity());
}

TEST(EcKey, SignatureByOpensslVerifies)
{
    // The key object is usable with OpenSSL's own operations (the minidriver signs through it).
    auto key = createECPrivateKey(curve("secp384r1"), scalarOf(48, 21));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha384(), nullptr, key->getOsslKey()), 1);
    // A DER signature over a 384-bit order takes at most 104 bytes. On entry sl tells the room in
    // the buffer, and after signing it holds the real length, which verification needs.
    unsigned char sig[128];
    size_t sl = sizeof(sig);
    const unsigned char msg[] = "message";
    // sizeof counts the closing zero byte of the text, so 8 bytes are signed; verification uses
    // the same length.
    ASSERT_EQ(EVP_DigestSign(md, sig, &sl, msg, sizeof(msg)), 1);
    EVP_MD_CTX_free(md);
    // The verifying key is rebuilt from the exported public half, so a wrong export would show up
    // here as a failed verification.
    auto pub = createECPublicKeyFromSpki(key->getSubjectPublicKeyInfo());
    md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha384(), nullptr, pub->getOsslKey()), 1);
    EXPECT_EQ(EVP_DigestVerify(md, sig, sl, msg, sizeof(msg)), 1);
    EVP_MD_CTX_free(md);
}

TEST(KeyInterfaces, BaseBehaviour)
{
    // A kind that keeps the base answers: name "Key" and no PKCS#8.
    struct Plain : PublicKey
    {
        // The struct overrides just these three methods; name and PKCS#8 come from the base, which
        // is what the checks below look at.
        KeyType getType() const override { return KEY_EC; }
        int getSize() const override { return 1; }
        std::vector<uint8_t> getPublicKey() const override { return {}; }
    } plain;
    EXPECT_EQ(plain.getName(), "Key");
    EXPECT_EQ(plain.getPrivateKeyInfo().size(), 0u);
    // Destroying an agreement leaves its key usable.
    auto key = createECPrivateKey(curve("prime256v1"), scalarOf(32, 8));
    auto peer = createECPrivateKey(curve("prime256v1"), scalarOf(32, 9));
    IntBuffer<uint8_t> first;
    {
        // Holding the object as KeyAgreement means that it is destroyed through the base type at
        // the end of this block, while the key is still owned outside.
        std::unique_ptr<KeyAgreement> agreement(new ECDHKeyAgreement(key.get()));
        first = agreement->computeSharedSecret(IntBuffer<uint8_t>(peer->getPublicKey()));
    }
    EXPECT_EQ(key->getPublicKey().size(), 65u);
    ECDHKeyAgreement again(key.get());
    // A second agreement on the same key has to give the same secret, which shows that the private
    // part survived the first one.
    EXPECT_EQ(again.computeSharedSecret(IntBuffer<uint8_t>(peer->getPublicKey())), first);
}
