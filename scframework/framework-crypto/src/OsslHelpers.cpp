// Small shared helpers over OpenSSL for the key classes.
#include "scframework/framework-crypto/src/OsslHelpers.h"

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>

namespace scframework::crypto::detail {

// Bridges the key classes and OpenSSL: big-endian bytes to BIGNUMs and back, keys to DER, copies
// of named curve groups, and checks on EC points. OpenSSL objects go into holders as soon as they
// are made, so the early returns release them. Building a BIGNUM throws on failure, while the key
// and point helpers answer with an empty buffer, null or false. ecPublicKeyValid() leads through
// decodeValidPoint() to ecPointValid(), where the rules for a point sit.
BnPtr bnFromBytes(const uint8_t* data, size_t length)
{
    BnPtr out(BN_secure_new());
    if (!out) throw std::bad_alloc();
    if (length > static_cast<size_t>(INT_MAX)) throw std::length_error("number too long");
    // Null or empty input leaves the new BIGNUM at zero. BN_bin2bn takes an int length, hence the
    // INT_MAX bound before the cast.
    if (length > 0 && data != nullptr && BN_bin2bn(data, static_cast<int>(length), out.get()) == nullptr)
        throw std::bad_alloc();
    return out;
}

BnPtr bnFromBytes(const core::IntBuffer<uint8_t>& bytes)
{
    return bnFromBytes(bytes.data(), bytes.size());
}

BnPtr bnFromBigInteger(const BigInteger& value)
{
    core::IntBuffer<uint8_t> b = value.toBytes();
    return bnFromBytes(b);
}

core::IntBuffer<uint8_t> bnToBytes(const BIGNUM* bn)
{
    // Zero has no bytes, so it becomes an empty buffer rather than a single 00. Leading zeros are
    // gone too: a caller that needs a fixed width has to pad.
    core::IntBuffer<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
    if (out.size() > 0) BN_bn2bin(bn, out.data());
    return out;
}

BigInteger bnToBigInteger(const BIGNUM* bn)
{
    core::IntBuffer<uint8_t> b = bnToBytes(bn);
    return BigInteger::fromBytes(b.data(), b.size());
}

core::IntBuffer<uint8_t> bnParam(const EVP_PKEY* pkey, const char* name)
{
    if (pkey == nullptr) return {};
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1 || raw == nullptr) return {};
    // raw started as null, so OpenSSL allocated the BIGNUM and the holder must free it.
    BnPtr bn(raw);
    return bnToBytes(bn.get());
}

core::IntBuffer<uint8_t> encodeKey(const EVP_PKEY* pkey, int selection, const char* structure)
{
    if (pkey == nullptr) return {};
    OsslPtr<OSSL_ENCODER_CTX> ctx(OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "DER", structure, nullptr));
    // A context is returned even when no encoder fits the key and structure; only the count shows
    // that case.
    if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return {};
    OsslSecretBytes der;
    if (OSSL_ENCODER_to_data(ctx.get(), &der.data, &der.length) != 1 || der.data == nullptr || der.length == 0)
        return {};
    return core::IntBuffer<uint8_t>(der.data, der.length);
}

core::IntBuffer<uint8_t> pkcs8Of(const EVP_PKEY* pkey)
{
    if (pkey == nullptr) return {};
    // The conversion works on a duplicate, so the caller's const key is not the object handed to
    // EVP_PKEY2PKCS8.
    OsslPtr<EVP_PKEY> dup(EVP_PKEY_dup(const_cast<EVP_PKEY*>(pkey)));
    if (!dup) return {};
    OsslPtr<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(dup.get()));
    if (!p8) return {};
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
    if (len <= 0) return {};
    core::IntBuffer<uint8_t> out(static_cast<size_t>(len));
    // The first i2d call only measured. The second moves the pointer it is given past the bytes
    // written, so it gets a copy of out.data().
    unsigned char* p = out.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p) != len) return {};
    return out;
}

EcGroupHolder newNamedGroup(int nid)
{
    if (nid == NID_undef) return nullptr;
    // Never freed: the groups live as long as the process, whatever the order of the exit handlers.
    static std::mutex mutex;
    static auto* groups = new std::map<int, EC_GROUP*>();
    std::lock_guard<std::mutex> lock(mutex);
    // A failed build leaves null in the map, so the next call for that nid tries again. The lock
    // is held through the copy below as well.
    EC_GROUP*& prototype = (*groups)[nid];
    if (prototype == nullptr) prototype = EC_GROUP_new_by_curve_name(nid);
    return EcGroupHolder(prototype ? EC_GROUP_dup(prototype) : nullptr);
}

bool ecPointValid(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx)
{
    if (group == nullptr || point == nullptr || EC_POINT_is_at_infinity(group, point) ||
        EC_POINT_is_on_curve(group, point, ctx) != 1)
        return false;
    const BIGNUM* cofactor = EC_GROUP_get0_cofactor(group);
    if (cofactor != nullptr && BN_is_one(cofactor)) return true;
    const BIGNUM* order = EC_GROUP_get0_order(group);
    OsslPtr<EC_POINT> multiple(EC_POINT_new(group));
    // With a null generator scalar this computes order * point alone; the result is infinity
    // exactly when the point lies in the subgroup of that order.
    return order != nullptr && !BN_is_zero(order) && multiple &&
           EC_POINT_mul(group, multiple.get(), nullptr, point, order, ctx) == 1 &&
           EC_POINT_is_at_infinity(group, multiple.get()) == 1;
}

OsslPtr<EC_POINT> decodeValidPoint(const EC_GROUP* group, const uint8_t* encoded, size_t length, BN_CTX* ctx)
{
    OsslPtr<EC_POINT> none(nullptr);
    if (group == nullptr || encoded == nullptr || length == 0) return none;
    OsslPtr<EC_POINT> point(EC_POINT_new(group));
    if (!point || EC_POINT_oct2point(group, point.get(), encoded, length, ctx) != 1 ||
        !ecPointValid(group, point.get(), ctx))
        return none;
    return point;
}

bool ecPublicKeyValid(const EC_GROUP* group, const EVP_PKEY* pkey)
{
    if (group == nullptr || pkey == nullptr) return false;
    size_t length = 0;
    // Without a buffer the call only reports the length, which is bounded before anything is
    // allocated.
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) != 1 ||
        length == 0 || length > kMaxKeyBlob)
        return false;
    std::vector<uint8_t> encoded(length);
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, encoded.data(), encoded.size(),
                                        &length) != 1)
        return false;
    OsslPtr<BN_CTX> ctx(BN_CTX_new());
    return ctx && decodeValidPoint(group, encoded.data(), length, ctx.get()) != nullptr;
}

ECPoint decodeEcPoint(const uint8_t* data, size_t length)
{
    if (data == nullptr || length < 3 || length % 2 == 0 || data[0] != 0x04) return ECPoint();
    // 65 bytes give L = 32: X is bytes 1 to 32, Y is bytes 33 to 64. No curve is involved here, so
    // the point is not checked to lie on one.
    size_t L = (length - 1) / 2;
    std::vector<uint8_t> x(data + 1, data + 1 + L), y(data + 1 + L, data + length);
    return ECPoint(x, y);
}

}  // namespace scframework::crypto::detail
