// Small shared helpers over OpenSSL for the key classes: BIGNUM and byte conversions, DER encoders.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/BigInteger.h"
#include "scframework/framework-crypto/ECCurve.h"
#include "scframework/framework-crypto/OsslHolders.h"

namespace scframework::crypto::detail {

using BnPtr = OsslPtr<BIGNUM>;

/// Bytes OpenSSL allocates for its caller (i2d_*, EC_POINT_point2buf, ASN1_STRING_to_UTF8), taken as the
/// out parameter and freed with OPENSSL_free when the holder goes.
struct OsslBytes
{
    OsslBytes() = default;
    OsslBytes(const OsslBytes&) = delete;
    OsslBytes& operator=(const OsslBytes&) = delete;
    ~OsslBytes() { OPENSSL_free(data); }
    unsigned char* data = nullptr;
};

/// The same for bytes that may hold key material (encoded private keys): wiped, then freed.
struct OsslSecretBytes
{
    OsslSecretBytes() = default;
    OsslSecretBytes(const OsslSecretBytes&) = delete;
    OsslSecretBytes& operator=(const OsslSecretBytes&) = delete;
    ~OsslSecretBytes() { OPENSSL_clear_free(data, length); }
    unsigned char* data = nullptr;
    size_t length = 0;
};

/// Larger DER key blobs than this are refused before they reach OpenSSL's (long-length) decoders; the
/// largest key of the system (an RSA-16384 or ML-KEM-1024 PKCS#8) is a few kilobytes.
constexpr size_t kMaxKeyBlob = 1u << 20;

BnPtr bnFromBytes(const uint8_t* data, size_t length);
BnPtr bnFromBytes(const core::IntBuffer<uint8_t>& bytes);
BnPtr bnFromBigInteger(const BigInteger& value);
/// Minimal big-endian bytes (BN_num_bytes long).
core::IntBuffer<uint8_t> bnToBytes(const BIGNUM* bn);
BigInteger bnToBigInteger(const BIGNUM* bn);
/// A BIGNUM parameter of the key as minimal bytes; empty when the key has none.
core::IntBuffer<uint8_t> bnParam(const EVP_PKEY* pkey, const char* name);
/// DER of the key through OpenSSL's encoders (`structure` "SubjectPublicKeyInfo" or "PrivateKeyInfo").
core::IntBuffer<uint8_t> encodeKey(const EVP_PKEY* pkey, int selection, const char* structure);
/// Unencrypted DER PKCS#8 of a key with a private part (EVP_PKEY2PKCS8); empty otherwise.
core::IntBuffer<uint8_t> pkcs8Of(const EVP_PKEY* pkey);
/// A new copy of OpenSSL's group for the curve `nid`; null for a curve OpenSSL does not know.
/// Each curve's group is built from OpenSSL's tables once per process and copied from there, which costs a
/// fraction of building it again.
EcGroupHolder newNamedGroup(int nid);
/// Whether `point` may stand as a public key of `group`: not the point at infinity, on the curve, and in the
/// subgroup of order n. On a curve of cofactor 1 (all built-in curves) the curve is that subgroup, so n * P = O
/// is computed only for a larger cofactor: the multiplication costs as much as an agreement.
bool ecPointValid(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx);
/// `encoded` (any point encoding of OpenSSL) decoded on `group` and held to ecPointValid; null when it is no valid
/// public point of the group. OpenSSL's decoder already refuses coordinates outside the field.
OsslPtr<EC_POINT> decodeValidPoint(const EC_GROUP* group, const uint8_t* encoded, size_t length, BN_CTX* ctx);
/// The public point of an EC key, held to ecPointValid on `group` (the key's own group).
bool ecPublicKeyValid(const EC_GROUP* group, const EVP_PKEY* pkey);
/// 04 || X || Y with an odd length of at least 3 becomes a point; anything else gives (0, 0).
ECPoint decodeEcPoint(const uint8_t* data, size_t length);

}  // namespace scframework::crypto::detail
