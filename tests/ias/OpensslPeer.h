// The openssl command line and library as the independent peer of the IAS-ECC PC/SC tests: files in the test's
// folder, hashes and random bytes, public keys written as PEM from the card's components, signatures verified and
// cryptograms made by `openssl pkeyutl`.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace iastest {

using ByteVector = std::vector<unsigned char>;

/// The test's own folder, where the files handed to openssl go.
inline std::string g_dir;

inline bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool writeWhole(const std::string& path, const ByteVector& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

inline ByteVector readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return ByteVector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline ByteVector sha256(const ByteVector& data)
{
    ByteVector h(32);
    SHA256(data.data(), data.size(), h.data());
    return h;
}

inline ByteVector randomBytes(size_t n)
{
    ByteVector v(n);
    RAND_bytes(v.data(), static_cast<int>(n));
    return v;
}

/// A public key PEM from RSA components or a P-256 point; the path, or empty on failure.
inline std::string writePublicKey(const std::string& name, const ByteVector& modulus, const ByteVector& point)
{
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    const bool rsa = !modulus.empty();
    if (rsa) {
        n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
        e = BN_new();
        BN_set_word(e, 65537);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    } else {
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "EC", nullptr);
    EVP_PKEY* key = nullptr;
    const bool ok =
        ctx && EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    if (!ok) return {};
    const std::string path = g_dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    const bool written = f && PEM_write_PUBKEY(f, key) == 1;
    if (f) std::fclose(f);
    EVP_PKEY_free(key);
    return written ? path : std::string();
}

/// openssl pkeyutl -verify of a signature over a SHA-256 hash.
inline bool opensslVerifies(const std::string& keyFile, bool publicKey, const ByteVector& hash,
                            const ByteVector& signature, const std::string& options)
{
    writeWhole(g_dir + "/hash.bin", hash);
    writeWhole(g_dir + "/sig.bin", signature);
    return run("openssl pkeyutl -verify " + std::string(publicKey ? "-pubin " : "") + "-inkey " + keyFile + " -in " +
               g_dir + "/hash.bin -sigfile " + g_dir + "/sig.bin " + options);
}

/// openssl pkeyutl -encrypt (RSA PKCS#1 v1.5) of the plain text.
inline ByteVector opensslEncrypts(const std::string& keyFile, bool publicKey, const ByteVector& plain,
                                  const std::string& options = "")
{
    writeWhole(g_dir + "/plain.bin", plain);
    if (!run("openssl pkeyutl -encrypt " + std::string(publicKey ? "-pubin " : "") + "-inkey " + keyFile + " -in " +
             g_dir + "/plain.bin -out " + g_dir + "/cryptogram.bin " + options))
        return {};
    return readWhole(g_dir + "/cryptogram.bin");
}

}  // namespace iastest
