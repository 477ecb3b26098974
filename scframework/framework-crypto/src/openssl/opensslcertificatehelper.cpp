// One X.509 certificate over OpenSSL.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>

#include "scframework/framework-crypto/CertificateHelper.h"
#include "scframework/framework-crypto/src/OsslHelpers.h"

namespace scframework::crypto {

// Decodes one DER certificate into an OpenSSL X509 and answers questions about it. All decoding
// goes through the pointer form of load, and the DER constructor just assigns its result. When
// decoding fails, an empty X509 takes the certificate's place, so a set m_cert does not prove that
// the input was a certificate. isCa and getPublicKeySha1 therefore ask isDecoded, while the other
// getters test m_cert for null. Getters that return bytes or text answer with an empty value when
// they cannot get a result.
CertificateHelper::CertificateHelper() : m_cert(nullptr) {}

CertificateHelper::CertificateHelper(const std::vector<uint8_t>& der) : CertificateHelper()
{
    *this = load(der.data(), der.size());
}

CertificateHelper CertificateHelper::load(const std::vector<uint8_t>& der)
{
    return load(der.data(), der.size());
}

CertificateHelper CertificateHelper::load(const uint8_t* data, size_t length)
{
    CertificateHelper h;
    X509* cert = nullptr;
    // d2i_X509 takes its length as a long, which has 32 bits on some platforms, so larger inputs
    // are turned away before the cast.
    if (data != nullptr && length > 0 && length <= static_cast<size_t>(INT_MAX)) {
        const unsigned char* p = data;
        cert = d2i_X509(nullptr, &p, static_cast<long>(length));
        // d2i_X509 moves p past what it consumed. A 900-byte certificate followed by 4 more bytes
        // gives a decoded length of 900 and an input length of 904.
        if (cert != nullptr) h.m_decodedLength = static_cast<size_t>(p - data);
        h.m_inputLength = length;
    }
    // X509_new can itself return null when memory runs out, which is one reason the getters still
    // test m_cert.
    if (cert == nullptr) cert = X509_new();
    h.m_cert.reset(cert);
    return h;
}

bool CertificateHelper::isCa() const
{
    // X509_check_ca has several positive codes for different grounds on which a certificate counts
    // as a CA, and all of them are accepted here.
    return isDecoded() && X509_check_ca(m_cert.get()) > 0;
}

std::vector<uint8_t> CertificateHelper::getPublicKeySha1() const
{
    if (!isDecoded()) return {};
    std::vector<uint8_t> id(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // The digest covers the key bits alone, without the algorithm or the unused-bits octet, so it
    // differs from a SHA-1 over getSubjectPublicKeyInfo. The buffer starts at the largest digest
    // size and is then cut to 20 bytes.
    if (X509_pubkey_digest(m_cert.get(), EVP_sha1(), id.data(), &length) != 1) return {};
    id.resize(length);
    return id;
}

std::vector<uint8_t> CertificateHelper::getEncoded() const
{
    if (!m_cert) return {};
    int len = i2d_X509(m_cert.get(), nullptr);
    if (len < 1) return {};
    std::vector<uint8_t> out(static_cast<size_t>(len));
    // i2d_X509 advances the pointer it is given, so it gets a copy and out keeps its start.
    unsigned char* p = out.data();
    if (i2d_X509(m_cert.get(), &p) != len) return {};
    return out;
}

std::vector<uint8_t> CertificateHelper::getSubjectPublicKeyInfo() const
{
    if (!m_cert) return {};
    X509_PUBKEY* pk = X509_get_X509_PUBKEY(m_cert.get());
    if (pk == nullptr) return {};
    detail::OsslBytes der;
    int len = i2d_X509_PUBKEY(pk, &der.data);
    if (len < 1 || der.data == nullptr) return {};
    return std::vector<uint8_t>(der.data, der.data + len);
}

std::string CertificateHelper::getCommonName() const
{
    if (!m_cert) return {};
    X509_NAME* name = X509_get_subject_name(m_cert.get());
    if (name == nullptr) return {};
    // Starting at -1 makes the search begin with the first entry. Each hit overwrites found, so a
    // subject with the common names A and then B gives B.
    int idx = -1, found = -1;
    while ((idx = X509_NAME_get_index_by_NID(name, NID_commonName, idx)) >= 0) found = idx;
    if (found < 0) return {};
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, found));
    if (s == nullptr) return {};
    // UTF-8 text is copied as it stands; other string types, such as BMPString, go through
    // OpenSSL's conversion below.
    if (ASN1_STRING_type(s) == V_ASN1_UTF8STRING)
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)));
    detail::OsslBytes utf8;
    int n = ASN1_STRING_to_UTF8(&utf8.data, s);
    if (n <= 0 || utf8.data == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(utf8.data), static_cast<size_t>(n));
}

bool CertificateHelper::hasKeyUsage() const
{
    if (!m_cert) return false;
    // A purpose of -1 checks no purpose: the call is made so that OpenSSL parses the extensions
    // and caches the flags read next.
    X509_check_purpose(m_cert.get(), -1, 0);
    return (X509_get_extension_flags(m_cert.get()) & EXFLAG_KUSAGE) != 0;
}

uint32_t CertificateHelper::getKeyUsage() const
{
    // OpenSSL reports all bits set when the extension is absent, so hasKeyUsage is asked first and
    // absence reads as 0.
    return hasKeyUsage() ? X509_get_key_usage(m_cert.get()) : 0;
}

bool CertificateHelper::isEncryptionCapable() const
{
    if (!m_cert) return true;
    if (!hasKeyUsage()) return false;
    // The mask joins keyEncipherment 0x20, dataEncipherment 0x10, encipherOnly 0x01 and
    // decipherOnly 0x8000. A usage of 0xA0 leaves 0x20 and passes, while keyAgreement alone, 0x08,
    // leaves 0 and does not.
    return (X509_get_key_usage(m_cert.get()) & 0x8031u) != 0;
}

std::vector<std::string> CertificateHelper::getExtendedKeyUsage() const
{
    std::vector<std::string> out;
    if (!m_cert) return out;
    // X509_get_ext_d2i hands over a newly decoded list that the caller must free, so the holder
    // takes it at once.
    const OsslPtr<EXTENDED_KEY_USAGE> held(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(m_cert.get(), NID_ext_key_usage, nullptr, nullptr)));
    EXTENDED_KEY_USAGE* eku = held.get();
    if (eku == nullptr) return out;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
        char buf[128];
        // The final 1 asks for dotted numbers instead of names, so server authentication comes out
        // as 1.3.6.1.5.5.7.3.1.
        if (OBJ_obj2txt(buf, sizeof(buf), sk_ASN1_OBJECT_value(eku, i), 1) > 0) out.emplace_back(buf);
    }
    return out;
}

}  // namespace scframework::crypto
