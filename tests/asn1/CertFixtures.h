// Certificate fixtures made by the openssl command line (data/make-certs.sh), read through OpenSSL.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace asn1test {

struct X509Free
{
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

inline std::string dataPath(const std::string& name)
{
    return std::string(TESSEL_ASN1_TEST_DATA) + "/" + name;
}

/// The certificate of a PEM fixture as parsed by OpenSSL.
inline X509Ptr loadPem(const std::string& name)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(dataPath(name).c_str(), "r"), BIO_free);
    if (!bio) throw std::runtime_error("cannot open " + name);
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) throw std::runtime_error("no certificate in " + name);
    return x;
}

/// DER bytes of a certificate, by OpenSSL's encoder.
inline std::string derOf(X509* x)
{
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    if (n <= 0) throw std::runtime_error("i2d_X509");
    std::string out(reinterpret_cast<char*>(p), static_cast<std::size_t>(n));
    OPENSSL_free(p);
    return out;
}

inline const char* kCertFixtures[] = {"rsa-ca.pem", "ec-leaf.pem", "v1.pem"};

}  // namespace asn1test
