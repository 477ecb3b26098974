// SubjectPublicKeyInfo read and written by DER alone, against what OpenSSL's own encoders and decoders make of
// the same keys and certificates.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "scframework/framework-crypto/PublicKeyInfo.h"

using namespace scframework::crypto;
using Bytes = std::vector<uint8_t>;

namespace {

// Compares DER readers and writers for RSA, EC and certificate public keys with OpenSSL's handling
// of freshly generated keys. The helpers form one path: make a key, take OpenSSL's encoding with
// spkiOf, and pull the raw numbers or point with bnParam or pointOf. The tests then rebuild the
// encoding from those raw values and parse OpenSSL's encoding back into them, so both directions
// are pinned to one reference. Refusals show as an empty vector from the writers and as false from
// the readers. The tests share no keys, so they can run in any order.
struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The key size and exponent can only be set after keygen_init and before generate, so the order of
// the calls matters. The exponent is chosen by the caller so that encodings of different lengths
// get covered, such as 3 (one octet) and 65537 (three octets).
Pkey rsaKey(unsigned bits, unsigned exponent)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    BIGNUM* e = BN_new();
    BN_set_word(e, exponent);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits));
    // The set1 form copies e, so this function still owns its own BIGNUM and frees it below.
    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e);
    EXPECT_EQ(EVP_PKEY_generate(ctx, &key), 1);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

// OpenSSL's own SubjectPublicKeyInfo of a key.
Bytes spkiOf(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    // With der null on entry, OpenSSL allocates the buffer itself, so it must be released with
    // OPENSSL_free. A failed encoding gives n of 0 or less and comes back as an empty vector.
    const int n = i2d_PUBKEY(key, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// Gives the number as big-endian octets without leading zeros. The 00 that DER puts before a high
// top bit is therefore not part of the result, and the readers under test must strip it to match.
Bytes bnParam(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// OpenSSL's encoding of a key's public point (uncompressed, its default).
Bytes pointOf(EVP_PKEY* key)
{
    size_t n = 0;
    // The first call has no buffer and only reports the length, which sizes the vector for the
    // second call.
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n);
    Bytes out(n);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), n, &n);
    return out;
}

}  // namespace

TEST(PublicKeyInfo, RsaAgreesWithOpenssl)
{
    struct Case
    {
        // 512, 1024 and 2048 bits set the top bit of the first octet, so DER adds a 00 sign octet.
        // 1023 bits also fill 128 octets, but the top bit is clear and no 00 may be added.
        unsigned bits, exponent;
    } cases[] = {{512, 65537}, {1024, 3}, {2048, 65537}, {1023, 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        Pkey key = rsaKey(c.bits, c.exponent);
        const Bytes openssl = spkiOf(key.get());
        const Bytes n = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N), e = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
        EXPECT_EQ(rsaPublicKeyInfo(n, e), openssl);
        Bytes padded(3, 0);
        padded.insert(padded.end(), n.begin(), n.end());
        EXPECT_EQ(rsaPublicKeyInfo(padded, e), openssl) << "leading zeros are not the key's";
        Bytes modulus, exponent;
        ASSERT_TRUE(readRsaPublicKeyInfo(openssl.data(), openssl.size(), modulus, exponent));
        EXPECT_EQ(modulus, n);
        EXPECT_EQ(exponent, e);
    }
    // A modulus of zeros only, or an exponent without octets, leaves no usable number, and the
    // writer answers with nothing.
    EXPECT_TRUE(rsaPublicKeyInfo(Bytes{0, 0}, Bytes{1, 0, 1}).empty());
    EXPECT_TRUE(rsaPublicKeyInfo(Bytes{0xC5}, Bytes{}).empty());
}

TEST(PublicKeyInfo, EcAgreesWithOpenssl)
{
    // The 521-bit curve is the odd one: its coordinates take 66 octets, since 521 is no multiple
    // of 8.
    struct Case
    {
        const char* curve;
        int bits;
    } cases[] = {{"prime256v1", 256}, {"secp384r1", 384}, {"secp521r1", 521}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curve);
        Pkey key(EVP_EC_gen(c.curve));
        ASSERT_TRUE(key);
        const Bytes uncompressed = pointOf(key.get());
        const Bytes openssl = spkiOf(key.get());
        // SEC 1, 2.3.3: 02 or 03 by the parity of Y, then X.
        const size_t field = (uncompressed.size() - 1) / 2;
        Bytes compressed{static_cast<uint8_t>(0x02 | (uncompressed.back() & 1))};
        // An uncompressed point is 04, X, Y. On P-256 that is 65 octets, so field is 32 and X sits
        // at offsets 1 to 32; the last octet of Y gives the parity.
        compressed.insert(compressed.end(), uncompressed.begin() + 1, uncompressed.begin() + 1 + field);
        EXPECT_EQ(ecPublicKeyInfo(c.bits, uncompressed), openssl);
        EXPECT_EQ(ecPublicKeyInfo(c.bits, compressed), openssl) << "written uncompressed, as OpenSSL does";
        EXPECT_EQ(nistPointOnCurve(c.bits, compressed), uncompressed);
        int bits = 0;
        Bytes point;
        ASSERT_TRUE(readEcPublicKeyInfo(openssl.data(), openssl.size(), bits, point));
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(point, uncompressed);

        Bytes off = uncompressed;
        // Changing the lowest bit of Y keeps the length and the 04 prefix right, so only a check
        // of the curve equation can refuse the point.
        off.back() ^= 1;
        EXPECT_TRUE(nistPointOnCurve(c.bits, off).empty()) << "not on the curve";
        EXPECT_TRUE(ecPublicKeyInfo(c.bits, off).empty());
        EXPECT_TRUE(nistPointOnCurve(c.bits == 256 ? 384 : 256, uncompressed).empty()) << "another curve";
        // SEC 1 encodes infinity as the single octet 00. It is a valid encoding but no usable
        // public key.
        EXPECT_TRUE(nistPointOnCurve(c.bits, Bytes{0x00}).empty()) << "the point at infinity";
        EXPECT_TRUE(nistPointOnCurve(c.bits, Bytes(uncompressed.begin(), uncompressed.end() - 1)).empty());
    }
    EXPECT_TRUE(nistPointOnCurve(255, Bytes{0x04, 1, 2}).empty());

    // brainpoolP256r1 is no NIST curve: its key has no curve bits here.
    Pkey brainpool(EVP_EC_gen("brainpoolP256r1"));
    ASSERT_TRUE(brainpool);
    const Bytes spki = spkiOf(brainpool.get());
    int bits = 0;
    Bytes point;
    EXPECT_FALSE(readEcPublicKeyInfo(spki.data(), spki.size(), bits, point));
    Bytes m, e;
    EXPECT_FALSE(readRsaPublicKeyInfo(spki.data(), spki.size(), m, e)) << "no RSA key either";
}

TEST(PublicKeyInfo, MalformedInfoIsRefused)
{
    Pkey rsa = rsaKey(512, 65537);
    const Bytes good = spkiOf(rsa.get());
    // 30 5C 30 0D 06 09 <rsaEncryption> 05 00 03 4B 00 30 48 02 41 00 <modulus, 64 bytes> 02 03 01 00 01
    ASSERT_EQ(good.size(), 94u);
    ASSERT_EQ(good[19], 0x00) << "unused bits";
    ASSERT_EQ(good[22], 0x02);
    // Each call edits a fresh copy of the good encoding, so a case differs from it in one octet
    // only.
    const auto changed = [&](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    Bytes trailing = good;
    trailing.push_back(0);
    // Dropping the two octets 05 00 shortens both enclosing lengths by 2: 5C becomes 5A for the
    // outer SEQUENCE and 0D becomes 0B for the algorithm. The BIT STRING from offset 17 on stays
    // as it is.
    Bytes withoutNull = {0x30, 0x5A, 0x30, 0x0B};
    withoutNull.insert(withoutNull.end(), good.begin() + 4, good.begin() + 15);  // the OID alone
    withoutNull.insert(withoutNull.end(), good.begin() + 17, good.end());
    // The offsets follow the layout above: 1 is the outer length, 14 the last octet of the OID, 15
    // the NULL tag, 19 the unused-bits count, and 24 the modulus's sign octet, where 80 makes the
    // INTEGER negative. Length 5D claims 93 octets where 92 follow.
    struct Case
    {
        const char* why;
        Bytes der;
        bool ok;
    } cases[] = {
        {"OpenSSL's own", good, true},
        {"no parameters", withoutNull, true},
        {"bytes after the structure", trailing, false},
        {"cut short", Bytes(good.begin(), good.end() - 1), false},
        {"unused bits in the key", changed(19, 0x01), false},
        {"another algorithm", changed(14, 0x0B), false},
        {"parameters other than NULL", changed(15, 0x04), false},
        {"a negative modulus", changed(24, 0x80), false},
        {"a longer length than there is", changed(1, 0x5D), false},
        {"empty", Bytes{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Bytes m, e;
        EXPECT_EQ(readRsaPublicKeyInfo(c.der.data(), c.der.size(), m, e), c.ok);
        if (c.ok) {
            EXPECT_EQ(m, bnParam(rsa.get(), OSSL_PKEY_PARAM_RSA_N));
        }
    }
    Bytes m, e;
    // A null pointer must be refused even when the length claims there is data.
    EXPECT_FALSE(readRsaPublicKeyInfo(nullptr, 10, m, e));

    // An EC key with explicit parameters instead of a named curve.
    Pkey ec(EVP_EC_gen("prime256v1"));
    EVP_PKEY_set_utf8_string_param(ec.get(), OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT);
    const Bytes explicitSpki = spkiOf(ec.get());
    // An empty encoding would be refused for the wrong reason, so this makes sure the explicit
    // form was really produced.
    ASSERT_FALSE(explicitSpki.empty());
    int bits = 0;
    Bytes point;
    EXPECT_FALSE(readEcPublicKeyInfo(explicitSpki.data(), explicitSpki.size(), bits, point));
}

TEST(PublicKeyInfo, CertificateKeyAsOpensslFindsIt)
{
    for (const char* curve : {"prime256v1", "secp384r1"}) {
        SCOPED_TRACE(curve);
        Pkey key(EVP_EC_gen(curve));
        X509* x = X509_new();
        // Version value 2 means X.509 v3.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234567);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key.get());
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
        X509_set_issuer_name(x, name);
        // The signature covers the fields set above, so signing comes last.
        X509_sign(x, key.get(), EVP_sha256());
        unsigned char* der = nullptr;
        const int n = i2d_X509(x, &der);
        const Bytes certificate(der, der + n);
        OPENSSL_free(der);
        unsigned char* spki = nullptr;
        // The X509_PUBKEY still belongs to the certificate, so it is encoded before X509_free.
        const int m = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
        const Bytes expected(spki, spki + m);
        OPENSSL_free(spki);
        X509_free(x);

        EXPECT_EQ(certificatePublicKeyInfo(certificate.data(), certificate.size()), expected);
        EXPECT_EQ(expected, spkiOf(key.get()));
        // Cut inside the key's element, or with a serial number that is no INTEGER.
        EXPECT_TRUE(certificatePublicKeyInfo(certificate.data(), 200).empty());
        Bytes broken = certificate;
        // The scan starts behind the four-octet outer header. The version ends in 02 01 02 and the
        // serial follows as 02 04 01 23 45 67, so the pairs 02 01 and 02 02 are passed over and 02
        // 04 is the first match.
        for (size_t i = 4; i + 1 < broken.size(); ++i)
            if (broken[i] == 0x02 && broken[i + 1] == 0x04) {  // the 4-byte serial number
                broken[i] = 0x04;
                break;
            }
        EXPECT_TRUE(certificatePublicKeyInfo(broken.data(), broken.size()).empty());
    }
    EXPECT_TRUE(certificatePublicKeyInfo(nullptr, 0).empty());
}
