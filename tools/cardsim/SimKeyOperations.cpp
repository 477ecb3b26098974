// RSA and EC private-key operations of the simulated card.
#include "tools/cardsim/SimKeyOperations.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include "tools/cardsim/SimHelpers.h"

namespace tessel::cardsim::sim {

bool isRsa(EVP_PKEY* key)
{
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

const EVP_MD* digestOfReference(uint32_t algorithm)
{
    switch ((algorithm >> 16) & 0x0F) {
        case 1:
            return EVP_sha1();
        case 3:
            return EVP_sha224();
        case 4:
            return EVP_sha256();
        case 5:
            return EVP_sha384();
        case 6:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

Response sign(EVP_PKEY* key, const ByteVector& data, const EVP_MD* md, int padding)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return Response::status(0x6F00);
    if (padding) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    if (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) return Response::status(0x6F00);
    if (padding == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) <= 0)
        return Response::status(0x6F00);
    size_t n = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &n, data.data(), data.size()) <= 0) return Response::status(0x6A80);
    ByteVector signature(n);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &n, data.data(), data.size()) <= 0) return Response::status(0x6A80);
    signature.resize(n);
    return Response{signature, 0x9000};
}

Response signEc(EVP_PKEY* key, const ByteVector& hash)
{
    // An input as long as the curve's field is the number to sign itself, right-aligned as the host fits a hash
    // to the key (the leftmost bits of a longer hash already taken). ECDSA in OpenSSL keeps the leftmost bits of
    // its input instead, which for P-521 (66 bytes, 521 bits) would drop the last 7: the number is handed over
    // shifted up by the field's spare bits, so that OpenSSL's cut gives it back whole. A number too large for the
    // curve keeps OpenSSL's cut.
    const int bits = EVP_PKEY_get_bits(key);
    const size_t field = static_cast<size_t>((bits + 7) / 8);
    const unsigned spare = static_cast<unsigned>(field * 8 - static_cast<size_t>(bits));
    ByteVector input = hash;
    if (spare != 0 && input.size() == field && (input[0] >> (8 - spare)) == 0) {
        for (size_t i = 0; i < input.size(); ++i) {
            const unsigned next = i + 1 < input.size() ? input[i + 1] : 0u;
            input[i] = static_cast<uint8_t>((input[i] << spare) | (next >> (8 - spare)));
        }
    }
    Response der = sign(key, input, nullptr, 0);
    if (der.sw != 0x9000) return der;
    const unsigned char* p = der.data.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.data.size()));
    if (!sig) return Response::status(0x6F00);
    const size_t size = static_cast<size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
    ByteVector raw(2 * size);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), static_cast<int>(size));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + size, static_cast<int>(size));
    ECDSA_SIG_free(sig);
    return Response{raw, 0x9000};
}

Response rsaDecipher(EVP_PKEY* key, const ByteVector& cryptogram, RsaPadding padding, const EVP_MD* oaep)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) return Response::status(0x6F00);
    if (padding == RsaPadding::None && cryptogram.size() != static_cast<size_t>(EVP_PKEY_get_size(key)))
        return Response::status(0x6A80);
    const int mode = padding == RsaPadding::Oaep   ? RSA_PKCS1_OAEP_PADDING
                     : padding == RsaPadding::None ? RSA_NO_PADDING
                                                   : RSA_PKCS1_PADDING;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), mode) <= 0 ||
        (padding == RsaPadding::Oaep && (!oaep || EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), oaep) <= 0 ||
                                         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), oaep) <= 0)))
        return Response::status(0x6F00);
    size_t n = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, cryptogram.data(), cryptogram.size()) <= 0)
        return Response::status(0x6A80);
    ByteVector plain(n);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, cryptogram.data(), cryptogram.size()) <= 0)
        return Response::status(0x6A80);
    plain.resize(n);
    return Response{plain, 0x9000};
}

}  // namespace tessel::cardsim::sim
