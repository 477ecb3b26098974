// One X.509 certificate over OpenSSL and the questions the card model asks about it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scframework/framework-crypto/OsslUniquePtr.h"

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
    OsslUniquePtr<x509_st> m_cert;
};

}  // namespace scframework::crypto
