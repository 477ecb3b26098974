/*
 * Packs DER certificates into one PKCS#7 signed-data blob and unpacks such a blob again, using
 * OpenSSL. Saving parses and re-encodes each entry so that duplicates can be found by comparing
 * encoded bytes; loading walks the embedded list in its stored order. Both clear their output
 * before anything else, and a false result leaves it empty.
 */
#include "platform/CertificateStore.h"

#include <algorithm>
#include <climits>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace scframework::platform {

bool saveCertificateStore(const std::vector<CertificateBytes>& certificates, std::vector<unsigned char>& pkcs7)
{
    pkcs7.clear();
    PKCS7* store = PKCS7_new();
    if (store == nullptr) return false;
    // Signed data without signers and with an absent data content: the form a certificate store is
    // saved in, and what `openssl crl2pkcs7 -nocrl` writes.
    bool ok = PKCS7_set_type(store, NID_pkcs7_signed) == 1 && PKCS7_content_new(store, NID_pkcs7_data) == 1;
    if (ok) {
        // PKCS7_content_new has put an empty octet string here; with the pointer null the encoder
        // omits the content instead of writing a zero-length one.
        ASN1_OCTET_STRING_free(store->d.sign->contents->d.data);
        store->d.sign->contents->d.data = nullptr;
    }
    std::vector<CertificateBytes> added;
    for (const auto& der : certificates) {
        if (!ok) break;
        // Empty, oversized or unparsable entries are skipped without failing the save, so a list
        // with no usable entry still gives a blob, just one without certificates.
        if (der.empty() || der.size() > INT_MAX) continue;
        const unsigned char* cursor = der.data();
        X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
        if (certificate == nullptr) continue;
        // Re-encoding drops bytes that trail the certificate in the input, so two entries
        // differing only there count as duplicates.
        unsigned char* encoded = nullptr;
        const int length = i2d_X509(certificate, &encoded);
        CertificateBytes canonical;
        if (length > 0) canonical.assign(encoded, encoded + length);
        OPENSSL_free(encoded);
        // Equal certificates are kept once, as a store replaces an existing equal one.
        if (!canonical.empty() && std::find(added.begin(), added.end(), canonical) == added.end()) {
            ok = PKCS7_add_certificate(store, certificate) == 1;
            added.push_back(std::move(canonical));
        }
        // The store holds its own reference to an added certificate, so this releases only the
        // local one.
        X509_free(certificate);
    }
    if (ok) {
        unsigned char* encoded = nullptr;
        const int length = i2d_PKCS7(store, &encoded);
        if (length > 0)
            pkcs7.assign(encoded, encoded + length);
        else
            ok = false;
        OPENSSL_free(encoded);
    }
    PKCS7_free(store);
    return ok;
}

bool loadCertificateStore(const std::vector<unsigned char>& pkcs7, std::vector<CertificateBytes>& certificates)
{
    certificates.clear();
    if (pkcs7.empty() || pkcs7.size() > INT_MAX) return false;
    const unsigned char* cursor = pkcs7.data();
    PKCS7* store = d2i_PKCS7(nullptr, &cursor, static_cast<long>(pkcs7.size()));
    if (store == nullptr) return false;
    // Signed data with no certificate list is accepted: the result is true with an empty output.
    bool ok = PKCS7_type_is_signed(store) && store->d.sign != nullptr;
    if (ok && store->d.sign->cert != nullptr) {
        for (int i = 0; i < sk_X509_num(store->d.sign->cert); ++i) {
            unsigned char* encoded = nullptr;
            const int length = i2d_X509(sk_X509_value(store->d.sign->cert, i), &encoded);
            if (length > 0) certificates.emplace_back(encoded, encoded + length);
            OPENSSL_free(encoded);
        }
    }
    PKCS7_free(store);
    if (!ok) certificates.clear();
    return ok;
}

}  // namespace scframework::platform
