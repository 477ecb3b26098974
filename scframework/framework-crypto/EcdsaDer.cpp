// ECDSA signature forms through OpenSSL's ECDSA_SIG encoder and decoder.
#include "scframework/framework-crypto/EcdsaDer.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <climits>

#include "scframework/framework-crypto/OsslHolders.h"
#include "scframework/framework-crypto/src/OsslHelpers.h"

namespace scframework::crypto {

std::vector<uint8_t> ecdsaSignatureToDer(const uint8_t* r, size_t rLength, const uint8_t* s, size_t sLength)
{
    // A null pointer is accepted only with length 0, which BN_bin2bn turns into the number 0. The
    // cap on each length keeps the casts to int below lossless.
    if ((r == nullptr && rLength != 0) || (s == nullptr && sLength != 0) || rLength > INT_MAX / 8 ||
        sLength > INT_MAX / 8)
        return {};
    OsslPtr<ECDSA_SIG> sig(ECDSA_SIG_new());
    OsslPtr<BIGNUM> br(BN_bin2bn(r, static_cast<int>(rLength), nullptr));
    OsslPtr<BIGNUM> bs(BN_bin2bn(s, static_cast<int>(sLength), nullptr));
    // ECDSA_SIG_set0 takes ownership only when it returns 1. Until then the holders still own both
    // numbers and free them on the early return.
    if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br.get(), bs.get()) != 1) return {};
    // The signature object owns both numbers now.
    static_cast<void>(br.release());
    static_cast<void>(bs.release());
    detail::OsslBytes der;
    const int n = i2d_ECDSA_SIG(sig.get(), &der.data);
    if (n <= 0 || der.data == nullptr) return {};
    return std::vector<uint8_t>(der.data, der.data + n);
}

bool ecdsaSignatureFromDer(const uint8_t* der, size_t length, std::vector<uint8_t>& r, std::vector<uint8_t>& s)
{
    r.clear();
    s.clear();
    if (der == nullptr || length == 0 || length > detail::kMaxKeyBlob) return false;
    const unsigned char* p = der;
    const OsslPtr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
    // d2i_ECDSA_SIG moves p just past the value it decoded, so p short of the end means extra
    // bytes follow it.
    if (!sig || p != der + length) return false;
    const BIGNUM* br = nullptr;
    const BIGNUM* bs = nullptr;
    ECDSA_SIG_get0(sig.get(), &br, &bs);
    // BN_bn2bin writes only the magnitude, so without this check a negative number would come back
    // as a positive one.
    if (br == nullptr || bs == nullptr || BN_is_negative(br) || BN_is_negative(bs)) return false;
    // Sizes are minimal: an INTEGER encoded as 00 80 gives the single byte 80. A caller that needs
    // fixed-width halves has to pad them.
    r.resize(static_cast<size_t>(BN_num_bytes(br)));
    s.resize(static_cast<size_t>(BN_num_bytes(bs)));
    BN_bn2bin(br, r.data());
    BN_bn2bin(bs, s.data());
    return true;
}

}  // namespace scframework::crypto
