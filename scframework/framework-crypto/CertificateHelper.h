// One X.509 certificate over OpenSSL and the questions the card model asks about it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scframework/framework-crypto/OsslHolders.h"

struct x509_st;

namespace scframework::crypto {

/// Undecodable bytes give an empty certificate object (no subject, no key usage), never a failure.
class CertificateHelper
{
public:
    explicit CertificateHelper(const std::vector<uint8_t>& der);
    CertificateHelper(CertificateHelper&&) noexcept = default;
    CertificateHelper& operator=(CertificateHelper&&) noexcept = default;

    static CertificateHelper load(const std::vector<uint8_t>& der);
    static CertificateHelper load(const uint8_t* data, size_t length);

    /// Whether the bytes given to load decoded as a certificate.
    bool isDecoded() const { return m_decodedLength != 0; }
    /// Whether they decoded as one certificate with no byte before or after it.
    bool isWhole() const { return m_decodedLength != 0 && m_decodedLength == m_inputLength; }
    /// Whether the certificate may issue others, by OpenSSL's rules (X509_check_ca); false when not decoded.
    bool isCa() const;
    /// The SHA-1 of the subjectPublicKey BIT STRING's value (RFC 5280, 4.2.1.2, method 1); empty when not decoded.
    std::vector<uint8_t> getPublicKeySha1() const;

    std::vector<uint8_t> getEncoded() const;
    std::vector<uint8_t> getSubjectPublicKeyInfo() const;
    /// The last commonName of the subject in UTF-8; empty when there is none.
    std::string getCommonName() const;
    /// True without a certificate, or when the key usage allows keyEncipherment, dataEncipherment,
    /// encipherOnly or decipherOnly; false without a key-usage extension.
    bool isEncryptionCapable() const;
    /// OpenSSL's key-usage bits (KU_* values); 0 without a key-usage extension.
    uint32_t getKeyUsage() const;
    bool hasKeyUsage() const;
    /// Dotted object identifiers of the extended key usages, in certificate order.
    std::vector<std::string> getExtendedKeyUsage() const;

private:
    CertificateHelper();
    OsslPtr<x509_st> m_cert;
    size_t m_decodedLength = 0;
    size_t m_inputLength = 0;
};

}  // namespace scframework::crypto
