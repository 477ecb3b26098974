// Certificate stores in their PKCS #7 form (a certificates-only SignedData), as the host's
// certificate propagation reads and writes them. On Windows the system's certificate store functions
// make and read the form; on Linux OpenSSL does, giving the same structure.
#pragma once

#include <vector>

namespace scframework::platform {

using CertificateBytes = std::vector<unsigned char>;

/// A store of the DER certificates given, each once (an equal certificate replaces the earlier one);
/// bytes that are not a certificate are left out. False when the store cannot be made or saved.
bool saveCertificateStore(const std::vector<CertificateBytes>& certificates, std::vector<unsigned char>& pkcs7);

/// The DER certificates of a PKCS #7 store, in store order. False, with the output empty, for bytes
/// that are not a PKCS #7 SignedData.
bool loadCertificateStore(const std::vector<unsigned char>& pkcs7, std::vector<CertificateBytes>& certificates);

}  // namespace scframework::platform
