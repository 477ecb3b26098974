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
    OsslUniquePtr<EVP_PKEY> pkey(d2i_PUBKEY(nullptr, &in, static_cast<long>(spki.size())), EVP_PKEY_free);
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

// Full public-key check of OpenSSL (point on the curve, not at infinity, in the subgroup).
bool peerPointValid(const EVP_PKEY* peer)
{
    OsslUniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(peer), nullptr),
                                    EVP_PKEY_CTX_free);
    return ctx && EVP_PKEY_public_check(ctx.get()) == 1;
}

// A copy of the own key carrying the peer's point; null when the point does not decode on the curve.
// With `fullCheck` OpenSSL's full public-key check runs as well; the derivation paths leave that to
// EVP_PKEY_derive_set_peer, which runs the same check on every peer it is given.
OsslUniquePtr<EVP_PKEY> peerOnOwnCurve(const EVP_PKEY* own, const IntBuffer<uint8_t>& peerValue, bool fullCheck)
{
    OsslUniquePtr<EVP_PKEY> peer(EVP_PKEY_dup(const_cast<EVP_PKEY*>(own)), EVP_PKEY_free);
    if (!peer || peerValue.size() == 0) return OsslUniquePtr<EVP_PKEY>(nullptr, EVP_PKEY_free);
    if (EVP_PKEY_set1_encoded_public_key(peer.get(), peerValue.data(), peerValue.size()) <= 0 ||
        (fullCheck && !peerPointValid(peer.get())))
        return OsslUniquePtr<EVP_PKEY>(nullptr, EVP_PKEY_free);
    return peer;
}

// EVP_PKEY_derive_set_peer checks the peer with OpenSSL's full public-key check (on the curve, not at
// infinity, in the subgroup) before anything is derived.
IntBuffer<uint8_t> derive(EVP_PKEY* own, EVP_PKEY* peer)
{
    OsslUniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(own, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0) return {};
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
    if (key == nullptr || key->getSize() == 0 || key->getOsslKey() == nullptr) return {};
    auto peer = peerOnOwnCurve(key->getOsslKey(), peerValue, false);
    if (!peer) return {};
    return derive(key->getOsslKey(), peer.get());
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
    if (key == nullptr || key->getOsslKey() == nullptr) return {};
    if (!peerOnOwnCurve(key->getOsslKey(), peerValue, true)) return {};
    OsslUniquePtr<EC_GROUP> group(groupOfKey(key->getOsslKey()), EC_GROUP_free);
    if (!group) return {};
    BIGNUM* rawPriv = nullptr;
    if (EVP_PKEY_get_bn_param(key->getOsslKey(), OSSL_PKEY_PARAM_PRIV_KEY, &rawPriv) != 1 || rawPriv == nullptr)
        return {};
    BnPtr priv(rawPriv, BN_clear_free);
    BN_set_flags(priv.get(), BN_FLG_CONSTTIME);
    OsslUniquePtr<BN_CTX> ctx(BN_CTX_new(), BN_CTX_free);
    OsslUniquePtr<EC_POINT> Q(EC_POINT_new(group.get()), EC_POINT_free);
    OsslUniquePtr<EC_POINT> R(EC_POINT_new(group.get()), EC_POINT_free);
    if (!ctx || !Q || !R ||
        EC_POINT_oct2point(group.get(), Q.get(), peerValue.data(), peerValue.size(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), Q.get()) ||
        EC_POINT_mul(group.get(), R.get(), nullptr, Q.get(), priv.get(), ctx.get()) != 1)
        return {};
    size_t len = EC_POINT_point2oct(group.get(), R.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get());
    if (len == 0) return {};
    IntBuffer<uint8_t> out(len);
    if (EC_POINT_point2oct(group.get(), R.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), len, ctx.get()) != len)
        return {};
    return out;
}

ECPoint computeMappedGenerator(const ECKey& key, std::vector<uint8_t> nonce, std::vector<uint8_t> encodedH)
{
    OsslUniquePtr<BN_CTX> ctx(BN_CTX_new(), BN_CTX_free);
    OsslUniquePtr<EC_GROUP> group(groupOfKey(key.getOsslKey()), EC_GROUP_free);
    if (!ctx || !group) return ECPoint();
    OsslUniquePtr<EC_POINT> P(EC_POINT_new(group.get()), EC_POINT_free);
    OsslUniquePtr<EC_POINT> Q(EC_POINT_new(group.get()), EC_POINT_free);
    if (!P || !Q) return ECPoint();
    BnPtr s = detail::bnFromBytes(nonce.data(), nonce.size());
    BN_set_flags(s.get(), BN_FLG_CONSTTIME);
    // H comes from the card: it must decode to a point of the curve other than the point at infinity,
    // else the mapped generator would silently become s * G.
    if (encodedH.empty() ||
        EC_POINT_oct2point(group.get(), Q.get(), encodedH.data(), encodedH.size(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), Q.get()) || EC_POINT_is_on_curve(group.get(), Q.get(), ctx.get()) != 1)
        return ECPoint();
    if (EC_POINT_mul(group.get(), P.get(), s.get(), Q.get(), BN_value_one(), ctx.get()) != 1) return ECPoint();
    size_t d = EC_POINT_point2oct(group.get(), P.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get());
    std::vector<uint8_t> buf(2 * static_cast<size_t>((EC_GROUP_get_degree(group.get()) + 7) / 8) + 1, 0);
    if (d == 0 || d > buf.size() ||
        EC_POINT_point2oct(group.get(), P.get(), POINT_CONVERSION_UNCOMPRESSED, buf.data(), d, ctx.get()) != d)
        return ECPoint();
    size_t half = (d - 1) / 2;
    std::vector<uint8_t> x(buf.begin() + 1, buf.begin() + 1 + static_cast<std::ptrdiff_t>(half));
    std::vector<uint8_t> y(buf.begin() + 1 + static_cast<std::ptrdiff_t>(half),
                           buf.begin() + static_cast<std::ptrdiff_t>(d));
    return ECPoint(x, y);
}

ECPoint reencodePoint(const ECKey& key, ECPoint point)
{
    OsslUniquePtr<BN_CTX> ctx(BN_CTX_new(), BN_CTX_free);
    OsslUniquePtr<EC_GROUP> group(groupOfKey(key.getOsslKey()), EC_GROUP_free);
    if (!ctx || !group) return ECPoint();
    OsslUniquePtr<EC_POINT> P(EC_POINT_new(group.get()), EC_POINT_free);
    if (!P) return ECPoint();
    BnPtr x = detail::bnFromBigInteger(point.x), y = detail::bnFromBigInteger(point.y);
    if (EC_POINT_set_affine_coordinates(group.get(), P.get(), x.get(), y.get(), ctx.get()) != 1)
        EC_POINT_set_to_infinity(group.get(), P.get());
    size_t len = EC_POINT_point2oct(group.get(), P.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get());
    if (len == 0) return ECPoint();
    std::vector<uint8_t> buf(len);
    EC_POINT_point2oct(group.get(), P.get(), POINT_CONVERSION_UNCOMPRESSED, buf.data(), len, ctx.get());
    return detail::decodeEcPoint(buf.data(), buf.size());
}

}  // namespace scframework::crypto
