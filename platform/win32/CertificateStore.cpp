/*
 * Converts between a list of DER certificates and one PKCS #7 blob, using CryptoAPI certificate
 * stores. Saving collects the certificates in a temporary memory store and serializes it; loading
 * lets CryptoAPI open the blob as a store and copies each certificate out. Both functions clear
 * their output first and close the store before returning.
 */
#include "platform/CertificateStore.h"

#include <windows.h>
// wincrypt.h needs the base types of windows.h.
#include <wincrypt.h>

#include <climits>

namespace scframework::platform {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

}  // namespace

bool saveCertificateStore(const std::vector<CertificateBytes>& certificates, std::vector<unsigned char>& pkcs7)
{
    pkcs7.clear();
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING, 0, 0, nullptr);
    if (store == nullptr) return false;
    for (const auto& der : certificates) {
        // The API takes a DWORD length. Entries that are empty, too long or not decodable are
        // skipped without failing the save.
        if (der.empty() || der.size() > UINT_MAX) continue;
        PCCERT_CONTEXT context =
            CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        if (context == nullptr) continue;
        // A certificate listed twice ends up in the store once. The store holds its own copy, so
        // the context is freed right after.
        CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        CertFreeCertificateContext(context);
    }
    CRYPT_DATA_BLOB blob{0, nullptr};
    // With no buffer, this first call only reports the size needed; the second one writes.
    bool ok = CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0) != 0;
    if (ok && blob.cbData > 0) {
        pkcs7.resize(blob.cbData);
        blob.pbData = pkcs7.data();
        ok = CertSaveStore(store, kEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0) != 0;
        if (ok)
            pkcs7.resize(blob.cbData);
        else
            pkcs7.clear();
    }
    CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
    return ok && !pkcs7.empty();
}

bool loadCertificateStore(const std::vector<unsigned char>& pkcs7, std::vector<CertificateBytes>& certificates)
{
    certificates.clear();
    if (pkcs7.empty() || pkcs7.size() > UINT_MAX) return false;
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pkcs7.size()), const_cast<BYTE*>(pkcs7.data())};
    HCERTSTORE store = nullptr;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, nullptr, nullptr) ||
        store == nullptr)
        return false;
    PCCERT_CONTEXT context = nullptr;
    // Each call frees the context passed in, so the bytes are copied before the next one, and none
    // is left to free when the loop ends.
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr)
        certificates.emplace_back(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
    CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
    return true;
}

}  // namespace scframework::platform
