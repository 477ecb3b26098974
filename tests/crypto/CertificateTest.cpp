// CertificateHelper over certificates made in the test with OpenSSL's X509 API, and random bytes.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "scframework/framework-crypto/CertificateHelper.h"
#include "scframework/framework-crypto/Random.h"

using namespace scframework::crypto;

namespace {

// Builds self-signed certificates in memory and reads them back through CertificateHelper, so the
// expected values follow from the CertSpec behind each one. makeCert turns a spec into DER bytes
// with a new P-256 key, a fixed organisation, the common names in the given order and the
// requested usage extensions. The tests load those bytes and compare names, usage bits and
// encodings, then try undecodable input and a moved-from helper. A last test draws random bytes.
struct CertSpec
{
    std::vector<std::pair<int, std::vector<uint8_t>>> commonNames;  // (ASN.1 string type, bytes)
    const char* keyUsage;                                           // null: no extension
    const char* extKeyUsage;
};

std::vector<uint8_t> makeCert(const CertSpec& spec)
{
    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that permits
    // extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
    for (const auto& [type, bytes] : spec.commonNames)
        X509_NAME_add_entry_by_NID(name, NID_commonName, type, bytes.data(), static_cast<int>(bytes.size()), -1, 0);
    // The issuer is a copy of the subject, so this has to follow the last name entry; entries
    // added later would be missing from it.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    if (spec.keyUsage != nullptr) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, spec.keyUsage);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (spec.extKeyUsage != nullptr) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, spec.extKeyUsage);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // The signature covers the names, key and extensions, so signing comes after all of them are
    // in place.
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, which is why it is copied
    // and then released with OPENSSL_free.
    int len = i2d_X509(x, &der);
    std::vector<uint8_t> out(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

std::vector<uint8_t> utf8(const char* s)
{
    return std::vector<uint8_t>(s, s + strlen(s));
}

}  // namespace

TEST(CertificateHelper, CommonNames)
{
    // With several common names the last one is returned.
    CertSpec two{{{V_ASN1_UTF8STRING, utf8("first")}, {V_ASN1_UTF8STRING, utf8("second")}}, nullptr, nullptr};
    auto der = makeCert(two);
    CertificateHelper h = CertificateHelper::load(der);
    EXPECT_EQ(h.getCommonName(), "second");
    EXPECT_EQ(h.getEncoded(), der);
    // BMPString "Zoë" (UTF-16 big-endian) comes back in UTF-8.
    CertSpec bmp{{{V_ASN1_BMPSTRING, {0x00, 'Z', 0x00, 'o', 0x00, 0xEB}}}, nullptr, nullptr};
    EXPECT_EQ(CertificateHelper::load(makeCert(bmp)).getCommonName(), "Zo\xC3\xAB");
    CertSpec none{{}, nullptr, nullptr};
    EXPECT_EQ(CertificateHelper::load(makeCert(none)).getCommonName(), "");
}

TEST(CertificateHelper, EncryptionCapability)
{
    // Either encipherment bit is enough, while keyAgreement counts only together with
    // decipherOnly. That flag is the ninth usage bit and lies in the second byte of the bit
    // string, so reading one byte would miss it. Without the extension the answer is false.
    struct Row
    {
        const char* keyUsage;
        bool capable;
    } rows[] = {{"digitalSignature", false},         {"keyAgreement", false},
                {"keyEncipherment", true},           {"dataEncipherment", true},
                {"keyAgreement,decipherOnly", true}, {nullptr, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.keyUsage ? r.keyUsage : "no key usage");
        CertificateHelper h =
            CertificateHelper::load(makeCert({{{V_ASN1_UTF8STRING, utf8("k")}}, r.keyUsage, nullptr}));
        EXPECT_EQ(h.isEncryptionCapable(), r.capable);
        EXPECT_EQ(h.hasKeyUsage(), r.keyUsage != nullptr);
    }
    // Extended usages come back as dotted identifiers in certificate order, whether given by name
    // or by number: clientAuth becomes 1.3.6.1.5.5.7.3.2.
    CertificateHelper eku = CertificateHelper::load(
        makeCert({{{V_ASN1_UTF8STRING, utf8("e")}}, "digitalSignature", "clientAuth,1.3.6.1.4.1.311.20.2.2"}));
    EXPECT_EQ(eku.getKeyUsage(), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(eku.getExtendedKeyUsage(), (std::vector<std::string>{"1.3.6.1.5.5.7.3.2", "1.3.6.1.4.1.311.20.2.2"}));
}

TEST(CertificateHelper, UndecodableAndMovedFrom)
{
    // The header announces three content bytes but two follow. Loading does not throw; the getters
    // return empty or false.
    CertificateHelper bad = CertificateHelper::load(std::vector<uint8_t>{0x30, 0x03, 0x01, 0x02});
    EXPECT_EQ(bad.getCommonName(), "");
    EXPECT_FALSE(bad.isEncryptionCapable());
    CertificateHelper empty = CertificateHelper::load(nullptr, 0);
    EXPECT_EQ(empty.getCommonName(), "");
    auto der = makeCert({{{V_ASN1_UTF8STRING, utf8("m")}}, "keyEncipherment", nullptr});
    CertificateHelper a(der);
    EXPECT_FALSE(a.getSubjectPublicKeyInfo().empty());
    CertificateHelper b(std::move(a));
    // A moved-from helper answers true here, while one with undecodable bytes answers false above.
    // Callers cannot take true as proof that a certificate is present.
    EXPECT_TRUE(a.isEncryptionCapable());  // NOLINT(bugprone-use-after-move): no certificate left
    EXPECT_TRUE(a.getEncoded().empty());
    EXPECT_TRUE(a.getSubjectPublicKeyInfo().empty());
    EXPECT_EQ(a.getCommonName(), "");
    EXPECT_EQ(b.getCommonName(), "m");
}

TEST(Random, Bytes)
{
    EXPECT_EQ(generateRandom(0).size(), 0u);
    auto a = generateRandom(32), b = generateRandom(32);
    EXPECT_EQ(a.size(), 32u);
    // Two independent 32-byte draws agree with probability 2^-256, so equality would point to a
    // generator that repeats itself.
    EXPECT_NE(a.toVector(), b.toVector());
    uint8_t buf[16] = {0};
    generateRandom(buf, 16);
    EXPECT_NE(std::vector<uint8_t>(buf, buf + 16), std::vector<uint8_t>(16, 0));
}
