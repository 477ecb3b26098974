// RSA keys: CRT recovery against keys made by OpenSSL, DER forms read back by the openssl command line.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "TestUtil.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/RSAKey.h"

using namespace scframework::crypto;
using cryptotest::toHex;

namespace {

// Builds RSA private keys from the CRT parts of OpenSSL-generated keys and checks that modulus,
// exponents and encodings agree with OpenSSL. Reference keys come from rsa2048 and rsa1024, which
// generate one key each on first use and share it between tests. The fromCrt helper takes the
// parts out with param and hands them to createRSAPrivateKey, in either prime order. Other tests
// feed in damaged parts, check the extended gcd by its identity, and send the DER forms through
// the openssl command line.
IntBuffer<uint8_t> param(EVP_PKEY* k, const char* name)
{
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(k, name, &bn);
    // BN_num_bytes counts no leading zeros, so the buffer holds the shortest big-endian form. The
    // comparisons below rely on that.
    IntBuffer<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// Owns the EVP_PKEY and frees it once, so the object is passed on by reference and not copied.
struct OsslRsa
{
    explicit OsslRsa(unsigned bits) : key(EVP_RSA_gen(bits)) {}
    ~OsslRsa() { EVP_PKEY_free(key); }
    IntBuffer<uint8_t> get(const char* n) const { return param(key, n); }
    EVP_PKEY* key;
};

const OsslRsa& rsa2048()
{
    // The static makes the slow key generation happen once; callers get a const reference and must
    // work on copies of its values.
    static OsslRsa k(2048);
    return k;
}

const OsslRsa& rsa1024()
{
    static OsslRsa k(1024);
    return k;
}

// Recovers a key from the two primes, their exponents and the coefficient alone; n, e and d are
// not passed and must be worked out. Swapping the primes also swaps dP with dQ, since each
// exponent belongs to its prime.
std::unique_ptr<RSAPrivateKey> fromCrt(const OsslRsa& k, bool swapPrimes = false)
{
    auto p = k.get(OSSL_PKEY_PARAM_RSA_FACTOR1), q = k.get(OSSL_PKEY_PARAM_RSA_FACTOR2);
    auto dP = k.get(OSSL_PKEY_PARAM_RSA_EXPONENT1), dQ = k.get(OSSL_PKEY_PARAM_RSA_EXPONENT2);
    auto qInv = k.get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    if (!swapPrimes) return createRSAPrivateKey(p, q, dP, dQ, qInv);
    // With the primes swapped the coefficient is p^-1 mod q.
    BIGNUM *bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr),
           *bq = BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr);
    BN_CTX* ctx = BN_CTX_new();
    // The old coefficient cannot be reused. With p = 11 and q = 5, q^-1 mod p is 9 (45 = 4*11 +
    // 1), while p^-1 mod q is 1.
    BIGNUM* inv = BN_mod_inverse(nullptr, bp, bq, ctx);
    IntBuffer<uint8_t> pInv(static_cast<size_t>(BN_num_bytes(inv)));
    BN_bn2bin(inv, pInv.data());
    BN_free(bp);
    BN_free(bq);
    BN_free(inv);
    BN_CTX_free(ctx);
    return createRSAPrivateKey(q, p, dQ, dP, pInv);
}

// Reads d from the OpenSSL key inside, so it shows what was really stored there.
IntBuffer<uint8_t> privateExponent(const RSAKey& k)
{
    return param(k.getOsslKey(), OSSL_PKEY_PARAM_RSA_D);
}

}  // namespace

TEST(RsaKey, CrtRecoveryMatchesOpenssl)
{
    const OsslRsa& ref = rsa2048();
    auto key = fromCrt(ref);
    ASSERT_NE(key->getOsslKey(), nullptr);
    EXPECT_EQ(key->getName(), "RSA Private Key");
    EXPECT_EQ(key->getType(), KEY_RSA);
    EXPECT_EQ(key->getSize(), 256);
    EXPECT_EQ(key->getBits(), 2048);
    EXPECT_EQ(key->getModulus().toVector(), ref.get(OSSL_PKEY_PARAM_RSA_N).toVector());
    EXPECT_EQ(key->getModulus().size(), 256u);
    // EVP_RSA_gen uses 65537 as the public exponent, and the recovery has to find it again from
    // the CRT parts.
    EXPECT_EQ(toHex(key->getPublicExponent().toVector()), "010001");
    // d is the inverse of e modulo (p-1)(q-1); OpenSSL's own d is modulo lambda(n): both work, and with
    // the primes given the other way round the same n, e and d come out.
    auto swapped = fromCrt(ref, true);
    ASSERT_NE(swapped->getOsslKey(), nullptr);
    EXPECT_EQ(swapped->getModulus().toVector(), key->getModulus().toVector());
    EXPECT_EQ(swapped->getPublicExponent().toVector(), key->getPublicExponent().toVector());
    // Both sides are recovered keys, not OpenSSL's own, as d depends on the modulus used. With p =
    // 11, q = 5 and e = 3, modulo 40 gives d = 27, while modulo lambda = 20 gives 7.
    EXPECT_EQ(privateExponent(*swapped).toVector(), privateExponent(*key).toVector());
    // A signature made with our key verifies with OpenSSL's.
    EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(key->getOsslKey(), nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(sctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(sctx, RSA_PKCS1_PADDING);
    // No digest algorithm is set on either context, so these 32 octets are padded and signed as
    // they stand, and the verifying side must leave it unset too.
    unsigned char digest[32] = {1, 2, 3};
    unsigned char sig[256];
    // Holds the buffer's capacity going in and the signature's length coming out.
    size_t sigLen = sizeof(sig);
    ASSERT_EQ(EVP_PKEY_sign(sctx, sig, &sigLen, digest, sizeof(digest)), 1);
    EVP_PKEY_CTX_free(sctx);
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(ref.key, nullptr);
    EVP_PKEY_verify_init(vctx);
    EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PADDING);
    EXPECT_EQ(EVP_PKEY_verify(vctx, sig, sigLen, digest, sizeof(digest)), 1);
    EVP_PKEY_CTX_free(vctx);
}

TEST(RsaKey, RecoveryFailuresAndCoefficient)
{
    const OsslRsa& a = rsa2048();
    const OsslRsa& b = rsa1024();
    auto p = a.get(OSSL_PKEY_PARAM_RSA_FACTOR1), q = a.get(OSSL_PKEY_PARAM_RSA_FACTOR2);
    auto dP = a.get(OSSL_PKEY_PARAM_RSA_EXPONENT1), qInv = a.get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    (void)b;
    // A dQ that does not belong to p, q and dP (here one bit off) fails the recovery: d mod (q-1) would
    // not give it back. (A dQ that happens to be CRT-consistent with dP defines another valid key, with
    // another e, and cannot be told apart.)
    IntBuffer<uint8_t> badDQ = a.get(OSSL_PKEY_PARAM_RSA_EXPONENT2);
    // The right dQ is odd, because it is an inverse modulo the even q - 1. Flipping the last bit
    // makes it even, while dP still demands an odd d. With p = 11, q = 5 and e = 3, dP = 7 needs d
    // = 7 mod 10 and a dQ of 2 needs d = 2 mod 4, which no number meets.
    badDQ[badDQ.size() - 1] ^= 0x01;
    auto broken = createRSAPrivateKey(p, q, dP, badDQ, qInv);
    // A failed recovery still returns an object. Callers notice it by size 0 and by empty
    // encodings, not by a null pointer.
    EXPECT_EQ(broken->getSize(), 0);
    EXPECT_EQ(broken->getModulus().size(), 0u);
    EXPECT_EQ(broken->getPrivateKeyInfo().size(), 0u);
    EXPECT_EQ(broken->getSubjectPublicKeyInfo().size(), 0u);
    // A coefficient that does not belong to p and q is recomputed, not stored as given.
    IntBuffer<uint8_t> wrong(qInv);
    wrong[wrong.size() - 1] ^= 0x01;
    auto fixed = createRSAPrivateKey(p, q, dP, a.get(OSSL_PKEY_PARAM_RSA_EXPONENT2), wrong);
    ASSERT_NE(fixed->getOsslKey(), nullptr);
    EXPECT_EQ(fixed->getCoefficient().toVector(), qInv.toVector());
    EXPECT_EQ(fixed->getPrime1().toVector(), p.toVector());
    EXPECT_EQ(fixed->getExponent1().toVector(), dP.toVector());
    // Zero or one as a prime is refused rather than divided by.
    IntBuffer<uint8_t> one(std::vector<uint8_t>{1});
    // With a prime of 1, p - 1 is 0 and no exponent can be reduced by it. The empty buffer in the
    // next line is the zero case.
    EXPECT_EQ(createRSAPrivateKey(one, q, dP, dP, qInv)->getSize(), 0);
    EXPECT_EQ(createRSAPrivateKey(IntBuffer<uint8_t>(), q, dP, dP, qInv)->getSize(), 0);
}

// Checks g and the identity a*x + b*y = g. The coefficients are not unique, so their values are
// not compared: for 240 and 46, -9*240 + 47*46 = 2 is one answer of many.
TEST(RsaKey, ExtendedBinaryGcd)
{
    struct Row
    {
        // The rows cover an even pair, an odd coprime pair, a shared factor of 2 and 3, equal
        // inputs, and powers of two.
        unsigned long x, y, g;
    } rows[] = {{240, 46, 2}, {17, 5, 1}, {12, 18, 6}, {1, 1, 1}, {65536, 1024, 1024}};
    for (const auto& r : rows) {
        BIGNUM *x = BN_new(), *y = BN_new(), *g = BN_new(), *a = BN_new(), *b = BN_new(), *t = BN_new(), *u = BN_new();
        BN_set_word(x, r.x);
        BN_set_word(y, r.y);
        extendedBinaryGcd(x, y, g, a, b);
        EXPECT_TRUE(BN_is_word(g, r.g)) << r.x << "," << r.y;
        BN_CTX* ctx = BN_CTX_new();
        // x and y are used again here, so the identity also depends on the gcd leaving its inputs
        // unchanged.
        BN_mul(t, a, x, ctx);
        BN_mul(u, b, y, ctx);
        BN_add(t, t, u);
        EXPECT_EQ(BN_cmp(t, g), 0) << r.x << "," << r.y;
        BN_CTX_free(ctx);
        for (BIGNUM* v : {x, y, g, a, b, t, u}) BN_free(v);
    }
}

TEST(RsaKey, DerFormsReadBackByOpenssl)
{
    auto key = fromCrt(rsa2048());
    IntBuffer<uint8_t> spki = key->getSubjectPublicKeyInfo();
    IntBuffer<uint8_t> pkcs8 = key->getPrivateKeyInfo();
    ASSERT_GT(spki.size(), 0u);
    ASSERT_GT(pkcs8.size(), 0u);
    auto pub = createRSAPublicKeyFromSpki(spki);
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->getName(), "RSA Public Key");
    EXPECT_EQ(pub->getModulus().toVector(), key->getModulus().toVector());
    EXPECT_EQ(pub->getPrivateKeyInfo().size(), 0u);
    EXPECT_EQ(pub->getSubjectPublicKeyInfo().toVector(), spki.toVector());
    auto direct = createRSAPublicKey(key->getModulus(), key->getPublicExponent());
    EXPECT_EQ(direct->getSubjectPublicKeyInfo().toVector(), spki.toVector());
    // The skip comes after the checks that need no external program, so those run on every
    // machine.
    if (!cryptotest::haveOpensslCli()) GTEST_SKIP() << "openssl command line not available";
    std::string spkiFile = cryptotest::writeTemp("rsa_spki.der", spki.toVector());
    std::string p8File = cryptotest::writeTemp("rsa_p8.der", pkcs8.toVector());
    std::string out;
    // OpenSSL parses the file and writes it anew. Equal octets then mean that our encoding matches
    // its own, not just that it can be read.
    ASSERT_EQ(cryptotest::run("openssl pkey -pubin -inform DER -in " + spkiFile + " -outform DER -out " + spkiFile +
                              ".out 2>&1"),
              0);
    EXPECT_EQ(cryptotest::readFile(spkiFile + ".out"), spki.toVector());
    ASSERT_EQ(cryptotest::run("openssl pkcs8 -topk8 -nocrypt -inform DER -in " + p8File + " -outform DER -out " +
                              p8File + ".out 2>&1"),
              0);
    EXPECT_EQ(cryptotest::readFile(p8File + ".out"), pkcs8.toVector());
    // With -check, OpenSSL also tests that the numbers fit together, which parsing alone does not
    // show.
    EXPECT_EQ(cryptotest::run("openssl pkey -inform DER -in " + p8File + " -check -noout >/dev/null 2>&1"), 0);
}

TEST(RsaKey, SpkiRefusals)
{
    EXPECT_FALSE(createRSAPublicKeyFromSpki(IntBuffer<uint8_t>()));
    // This is well-formed DER, a SEQUENCE holding INTEGER 0, but it has no algorithm or key.
    EXPECT_FALSE(createRSAPublicKeyFromSpki(IntBuffer<uint8_t>(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x00})));
    auto ec = createECPrivateKey(*findNamedCurve("prime256v1"), IntBuffer<uint8_t>(std::vector<uint8_t>(32, 0x11)));
    // The structure is a valid SubjectPublicKeyInfo, so only the algorithm identifier can give it
    // away. The refusal is an empty result, not an exception.
    EXPECT_FALSE(createRSAPublicKeyFromSpki(ec->getSubjectPublicKeyInfo()));
}
