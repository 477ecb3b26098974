// Certificate directory entries: X.509 certificate entries become certificate objects and back.
#pragma once

#include <memory>
#include <vector>

#include "scframework/datamodel/CertificateObject.h"
#include "scframework/pkcs15map/AccessRules.h"

namespace scframework::pkcs15map {

using Certificates = std::vector<std::unique_ptr<datamodel::X509CertificateObject>>;

/// The X.509 certificates of a certificate, trusted-certificate or useful-certificate directory file.
Certificates decodeCdf(const Bytes& file, const datamodel::ObjectPath& base, const CredentialList* credentials);
/// One entry; null for attribute and SPKI certificates and for entries that do not decode.
std::unique_ptr<datamodel::X509CertificateObject> decodeCertificateEntry(const Bytes& entry,
                                                                         const datamodel::ObjectPath& base,
                                                                         const CredentialList* credentials);
std::unique_ptr<datamodel::X509CertificateObject> toX509CertificateObject(
    const iso7816_15::CertificateObjectX509& entry, const datamodel::ObjectPath& base,
    const CredentialList* credentials);
/// DER of one CertificateChoice for an X.509 certificate object; empty for any other object and for a
/// certificate that has neither a file nor a value.
Bytes encodeCertificateEntry(const datamodel::DataObject* object, const datamodel::ObjectPath& base,
                             const datamodel::CredentialMap& credentials);
Bytes encodeX509CertificateEntry(const datamodel::X509CertificateObject& certificate, const datamodel::ObjectPath& base,
                                 const datamodel::CredentialMap& credentials);

}  // namespace scframework::pkcs15map
