// The DER inside a PEM file of the test data (made by data/make-data.sh with the openssl command line).
#pragma once

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <string>

namespace asn1mod {

inline std::string pemDer(const std::string& name)
{
    const std::string path = std::string(ASN1_MODULES_TEST_DATA) + "/" + name;
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio) throw std::runtime_error("cannot open " + path);
    char* pemName = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const int ok = PEM_read_bio(bio, &pemName, &header, &data, &len);
    BIO_free(bio);
    if (!ok) throw std::runtime_error("no PEM in " + path);
    std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(pemName);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return der;
}

}  // namespace asn1mod
