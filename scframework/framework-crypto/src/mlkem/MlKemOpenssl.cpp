// ML-KEM through OpenSSL's own implementation (OpenSSL 3.5 and later).
#include "scframework/framework-crypto/src/mlkem/MlKemOpenssl.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>

#include "scframework/framework-crypto/OsslHolders.h"

#if OPENSSL_VERSION_NUMBER < 0x30500000L
#error OpenSSL's ML-KEM needs OpenSSL 3.5 or later
#endif

namespace scframework::crypto::mlkem::openssl {

namespace {

const char* const kNames[3] = {"ML-KEM-512", "ML-KEM-768", "ML-KEM-1024"};

using PkeyPtr = OsslPtr<EVP_PKEY>;
using CtxPtr = OsslPtr<EVP_PKEY_CTX>;

[[noreturn]] void fail(const char* step)
{
    throw std::runtime_error(step);
}

std::vector<uint8_t> octets(const EVP_PKEY* pkey, const char* name)
{
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, name, nullptr, 0, &len) != 1 || len == 0) fail("ML-KEM key read error");
    std::vector<uint8_t> out(len);
    if (EVP_PKEY_get_octet_string_param(pkey, name, out.data(), out.size(), &len) != 1) fail("ML-KEM key read error");
    out.resize(len);
    return out;
}

PkeyPtr fromData(int set, const char* name, const uint8_t* data, size_t length, int selection)
{
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, kNames[set], nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) fail("ML-KEM import error");
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t*>(data), length),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params) <= 0) fail("ML-KEM import error");
    return PkeyPtr(raw);
}

}  // namespace

void keyGen(int set, const uint8_t* seed64, std::vector<uint8_t>& ek, core::IntBuffer<uint8_t>& dk)
{
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, kNames[set], nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) fail("Failed to initialize ML-KEM key generation context");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ML_KEM_SEED, const_cast<uint8_t*>(seed64), 64),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 || EVP_PKEY_generate(ctx.get(), &raw) <= 0)
        fail("Failed to generate ML-KEM key");
    PkeyPtr pkey(raw);
    ek = octets(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY);
    std::vector<uint8_t> priv = octets(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    dk = core::IntBuffer<uint8_t>(priv);
    OPENSSL_cleanse(priv.data(), priv.size());
}

void encapsulate(int set, const std::vector<uint8_t>& ek, const uint8_t* m32, std::vector<uint8_t>& ciphertext,
                 core::IntBuffer<uint8_t>& secret)
{
    PkeyPtr pkey = fromData(set, OSSL_PKEY_PARAM_PUB_KEY, ek.data(), ek.size(), EVP_PKEY_PUBLIC_KEY);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_KEM_PARAM_IKME, const_cast<uint8_t*>(m32), 32),
                           OSSL_PARAM_construct_end()};
    size_t ctLen = 0, ssLen = 0;
    if (!ctx || EVP_PKEY_encapsulate_init(ctx.get(), params) <= 0 ||
        EVP_PKEY_encapsulate(ctx.get(), nullptr, &ctLen, nullptr, &ssLen) <= 0)
        fail("ML-KEM encapsulation error");
    ciphertext.assign(ctLen, 0);
    core::IntBuffer<uint8_t> ss(ssLen);
    if (EVP_PKEY_encapsulate(ctx.get(), ciphertext.data(), &ctLen, ss.data(), &ssLen) <= 0)
        fail("ML-KEM encapsulation error");
    ciphertext.resize(ctLen);
    ss.resize(ssLen);
    secret = ss;
}

void decapsulate(int set, const core::IntBuffer<uint8_t>& dk, const std::vector<uint8_t>& ciphertext,
                 core::IntBuffer<uint8_t>& secret)
{
    PkeyPtr pkey = fromData(set, OSSL_PKEY_PARAM_PRIV_KEY, dk.data(), dk.size(), EVP_PKEY_KEYPAIR);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    size_t ssLen = 0;
    if (!ctx || EVP_PKEY_decapsulate_init(ctx.get(), nullptr) <= 0 ||
        EVP_PKEY_decapsulate(ctx.get(), nullptr, &ssLen, ciphertext.data(), ciphertext.size()) <= 0)
        fail("ML-KEM decapsulation error");
    core::IntBuffer<uint8_t> ss(ssLen);
    if (EVP_PKEY_decapsulate(ctx.get(), ss.data(), &ssLen, ciphertext.data(), ciphertext.size()) <= 0)
        fail("ML-KEM decapsulation error");
    ss.resize(ssLen);
    secret = ss;
}

}  // namespace scframework::crypto::mlkem::openssl
