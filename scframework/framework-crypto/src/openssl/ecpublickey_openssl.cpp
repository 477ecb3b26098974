// EC public keys from SubjectPublicKeyInfo, ECDH agreement and the PACE point operations over OpenSSL.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>

#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/src/OsslHelpers.h"

namespace scframework::crypto {

using detail::BnPtr;

std::unique_ptr<ECPublicKey> createECPublicKeyFromSpki(const IntBuffer<uint8_t>& spki)
{
    if (spki.size() == 0 || spki.size() > detail::kMaxKeyBlob) return nullptr;
    const unsigned char* in = spki.data();
    OsslPtr<EVP_PKEY> pkey(d2i_PUBKEY(nullptr, &in, static_cast<long>(spki.size())));
    if (!pkey) return nullptr;
    char group[128];
    std::memset(group, 0, sizeof(group));
    size_t glen = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &glen) != 1)
        return nullptr;
    int nid = OBJ_txt2nid(group);
    IntBuffer<uint8_t> qx = detail::bnParam(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X);
    IntBuffer<uint8_t> qy = detail::bnParam(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
    if (qx.size() == 0 || qy.size() == 0) return nullptr;
    int L = (EVP_PKEY_get_bits(pkey.get()) + 7) / 8;
    if (L <= 0 || qx.size() > static_cast<size_t>(L) || qy.size() > static_cast<size_t>(L)) return nullptr;
    ECPoint point(qx, qy);
    // A curve outside the built-in table is not silently replaced by another one.
    std::optional<ECParameter> params = getECParameterByNid(nid);
    if (!params) return nullptr;
    auto key = createECPublicKey(*params, point);
    if (key->getOsslKey() == nullptr) return nullptr;
    return key;
}

namespace {

// Every point a peer sends is checked once, and completely (on the curve, not at infinity, in the subgroup of
// order n), before anything is computed with it: a point outside the group would leak bits of the private key.
// The product is then taken on the key's own group with the private scalar in constant time, as OpenSSL's ECDH
// does, without a copy of the key for the peer and without OpenSSL checking the same point a second time.
OsslPtr<EC_POINT> sharedPoint(const ECKey& key, const IntBuffer<uint8_t>& peerValue, BN_CTX* ctx)
{
    OsslPtr<EC_POINT> none(nullptr);
    const EC_GROUP* group = key.getGroup();
    if (group == nullptr || key.getOsslKey() == nullptr) return none;
    auto Q = detail::decodeValidPoint(group, peerValue.data(), peerValue.size(), ctx);
    if (!Q) return none;
    BIGNUM* rawPriv = nullptr;
    if (EVP_PKEY_get_bn_param(key.getOsslKey(), OSSL_PKEY_PARAM_PRIV_KEY, &rawPriv) != 1 || rawPriv == nullptr)
        return none;
    BnPtr priv(rawPriv);
    BN_set_flags(priv.get(), BN_FLG_CONSTTIME);
    OsslPtr<EC_POINT> R(EC_POINT_new(group));
    // A private scalar that is a multiple of n would give the point at infinity: no secret then.
    if (!R || EC_POINT_mul(group, R.get(), nullptr, Q.get(), priv.get(), ctx) != 1 ||
        EC_POINT_is_at_infinity(group, R.get()))
        return none;
    return R;
}

// The peer is an ECKey, whose public point every constructor has checked fully: OpenSSL need not check it again
// (its check multiplies by n). It still refuses a peer on another group.
IntBuffer<uint8_t> derive(EVP_PKEY* own, EVP_PKEY* peer)
{
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(own, nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) <= 0) return {};
    size_t len = 0;
    if (EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0 || len == 0) return {};
    IntBuffer<uint8_t> secret(len);
    size_t produced = len;
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &produced) <= 0 || produced > len) return {};
    if (produced == len) return secret;
    return IntBuffer<uint8_t>(secret.data(), produced);
}

}  // namespace

IntBuffer<uint8_t> ECDHKeyAgreement::computeSharedSecret(IntBuffer<uint8_t> peerValue)
{
    const ECKey* key = own();
    if (key == nullptr || key->getSize() == 0) return {};
    OsslPtr<BN_CTX> ctx(BN_CTX_new());
    if (!ctx) return {};
    auto R = sharedPoint(*key, peerValue, ctx.get());
    if (!R) return {};
    BnPtr x(BN_new());
    IntBuffer<uint8_t> secret(static_cast<size_t>(key->getSize()));
    if (!x || EC_POINT_get_affine_coordinates(key->getGroup(), R.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_bn2binpad(x.get(), secret.data(), static_cast<int>(secret.size())) != static_cast<int>(secret.size()))
        return {};
    return secret;
}

IntBuffer<uint8_t> ECDHKeyAgreement::computeSharedSecret(const Key* peerKey)
{
    const ECKey* key = own();
    const ECKey* peer = dynamic_cast<const ECKey*>(peerKey);
    if (key == nullptr || key->getSize() == 0 || key->getOsslKey() == nullptr || peer == nullptr ||
        peer->getOsslKey() == nullptr)
        return {};
    return derive(key->getOsslKey(), peer->getOsslKey());
}

IntBuffer<uint8_t> ECDHKeyAgreement::computeSharedPoint(IntBuffer<uint8_t> peerValue)
{
    const ECKey* key = own();
    // The generic mapping works on named curves only.
    if (key == nullptr || !key->hasNamedGroup()) return {};
    OsslPtr<BN_CTX> ctx(BN_CTX_new());
    if (!ctx) return {};
    auto R = sharedPoint(*key, peerValue, ctx.get());
    if (!R) return {};
    const EC_GROUP* group = key->getGroup();
    size_t len = EC_POINT_point2oct(group, R.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get());
    if (len == 0) return {};
    IntBuffer<uint8_t> out(len);
    if (EC_POINT_point2oct(group, R.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), len, ctx.get()) != len) return {};
    return out;
}

ECPoint computeMappedGenerator(const ECKey& key, const IntBuffer<uint8_t>& nonce, const IntBuffer<uint8_t>& encodedH)
{
    if (!key.hasNamedGroup()) return ECPoint();
    const EC_GROUP* group = key.getGroup();
    OsslPtr<BN_CTX> ctx(BN_CTX_new());
    if (!ctx) return ECPoint();
    OsslPtr<EC_POINT> P(EC_POINT_new(group));
    if (!P) return ECPoint();
    // H comes from the card: it must be a valid point of the group, else the mapped generator would silently
    // become s * G, or leave the group.
    auto H = detail::decodeValidPoint(group, encodedH.data(), encodedH.size(), ctx.get());
    if (!H) return ECPoint();
    BnPtr s = detail::bnFromBytes(nonce.data(), nonce.size());
    BN_set_flags(s.get(), BN_FLG_CONSTTIME);
    // s is the secret of the run: it is multiplied alone, on OpenSSL's constant-time ladder (a product of two
    // terms would take the window method, whose timing follows the bits of s), and H is added afterwards.
    if (EC_POINT_mul(group, P.get(), s.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_add(group, P.get(), P.get(), H.get(), ctx.get()) != 1)
        return ECPoint();
    // With G and H in the subgroup of order n, so is the sum; only the point at infinity is no generator.
    if (EC_POINT_is_at_infinity(group, P.get())) return ECPoint();
    size_t d = EC_POINT_point2oct(group, P.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get());
    std::vector<uint8_t> buf(2 * static_cast<size_t>((EC_GROUP_get_degree(group) + 7) / 8) + 1, 0);
    if (d == 0 || d > buf.size() ||
        EC_POINT_point2oct(group, P.get(), POINT_CONVERSION_UNCOMPRESSED, buf.data(), d, ctx.get()) != d)
        return ECPoint();
    size_t half = (d - 1) / 2;
    std::vector<uint8_t> x(buf.begin() + 1, buf.begin() + 1 + static_cast<std::ptrdiff_t>(half));
    std::vector<uint8_t> y(buf.begin() + 1 + static_cast<std::ptrdiff_t>(half),
                           buf.begin() + static_cast<std::ptrdiff_t>(d));
    return ECPoint(x, y);
}

ECPoint reencodePoint(const ECKey& key, ECPoint point)
{
    if (!key.hasNamedGroup()) return ECPoint();
    const EC_GROUP* group = key.getGroup();
    OsslPtr<BN_CTX> ctx(BN_CTX_new());
    if (!ctx) return ECPoint();
    OsslPtr<EC_POINT> P(EC_POINT_new(group));
    if (!P) return ECPoint();
    BnPtr x = detail::bnFromBigInteger(point.x), y = detail::bnFromBigInteger(point.y);
    if (EC_POINT_set_affine_coordinates(group, P.get(), x.get(), y.get(), ctx.get()) != 1)
        EC_POINT_set_to_infinity(group, P.get());
    size_t len = EC_POINT_point2oct(group, P.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get());
    if (len == 0) return ECPoint();
    std::vector<uint8_t> buf(len);
    EC_POINT_point2oct(group, P.get(), POINT_CONVERSION_UNCOMPRESSED, buf.data(), len, ctx.get());
    return detail::decodeEcPoint(buf.data(), buf.size());
}

}  // namespace scframework::crypto
