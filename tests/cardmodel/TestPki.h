// A small CA and certificates it issues, made with OpenSSL for the card-model tests, and the openssl
// command line as the independent reader of what the card model writes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

namespace cardmodel_test {

using Bytes = std::vector<unsigned char>;

// Issues short-lived test certificates in memory and gives tests a way to pass bytes to a command
// and read its output. issue() makes a new P-256 key per certificate and signs with the issuer's
// key, or with its own when there is no issuer. The result owns its OpenSSL objects until
// release() is called on it, while its DER bytes can be copied freely.
inline EVP_PKEY* makeEcKey()
{
    return EVP_EC_gen("P-256");
}

// The context names issuer and subject for extension values that refer to them. X509_add_ext
// stores a copy, so the extension made here is freed, and position -1 appends it.
inline void addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Copying this struct copies the raw pointers, not what they point to, so only one copy may be
// passed to release().
struct Issued
{
    Bytes der;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
};

/// A certificate for `commonName`, self-signed when `issuer` is null. `ca` adds CA:TRUE.
inline Issued issue(const std::string& commonName, bool ca, const Issued* issuer, long serial)
{
    Issued out;
    out.key = makeEcKey();
    X509* certificate = X509_new();
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Starts an hour in the past, so the certificate is already valid on a clock that runs
    // slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tessel Test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer->certificate) : name);
    X509_set_pubkey(certificate, out.key);
    X509* signer = issuer ? issuer->certificate : certificate;
    addExtension(certificate, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    addExtension(certificate, signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "digitalSignature");
    // Signing comes last because the signature covers the names, key and extensions set above.
    X509_sign(certificate, issuer ? issuer->key : out.key, EVP_sha256());
    // With a null pointer i2d_X509 allocates the buffer itself, which is why OPENSSL_free follows
    // the copy.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    out.der.assign(der, der + length);
    OPENSSL_free(der);
    out.certificate = certificate;
    return out;
}

inline void release(Issued& issued)
{
    X509_free(issued.certificate);
    EVP_PKEY_free(issued.key);
    // Clears the pointers, so a second call frees only null, which both functions accept.
    issued = Issued{};
}

inline std::string writeTemp(const Bytes& bytes, const std::string& stem)
{
    const std::string path = testing::TempDir() + stem;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed to another process.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

#ifndef _WIN32
/// Runs a command and answers its standard output; `status` gets the exit status.
inline std::string run(const std::string& command, int& status)
{
    std::string output;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    char buffer[512];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    status = pclose(pipe);
    return output;
}
#endif

}  // namespace cardmodel_test
