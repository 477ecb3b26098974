// The numbers by which card profiles and the card layer name a signature or decryption mechanism: those of
// PKCS #11 (CKM_...), so that a profile written for a PKCS #11 token reads the same here.
#pragma once

#include <cstdint>

namespace scframework::datamodel::mechanism {

inline constexpr uint32_t kRsaPkcs = 0x0001;           // CKM_RSA_PKCS
inline constexpr uint32_t kRsaX509 = 0x0003;           // CKM_RSA_X_509
inline constexpr uint32_t kMd2RsaPkcs = 0x0004;        // CKM_MD2_RSA_PKCS
inline constexpr uint32_t kMd5RsaPkcs = 0x0005;        // CKM_MD5_RSA_PKCS
inline constexpr uint32_t kSha1RsaPkcs = 0x0006;       // CKM_SHA1_RSA_PKCS
inline constexpr uint32_t kRipemd128RsaPkcs = 0x0007;  // CKM_RIPEMD128_RSA_PKCS
inline constexpr uint32_t kRipemd160RsaPkcs = 0x0008;  // CKM_RIPEMD160_RSA_PKCS
inline constexpr uint32_t kRsaPkcsOaep = 0x0009;       // CKM_RSA_PKCS_OAEP
inline constexpr uint32_t kRsaPkcsPss = 0x000D;        // CKM_RSA_PKCS_PSS
inline constexpr uint32_t kSha1RsaPkcsPss = 0x000E;    // CKM_SHA1_RSA_PKCS_PSS
inline constexpr uint32_t kSha256RsaPkcs = 0x0040;     // CKM_SHA256_RSA_PKCS
inline constexpr uint32_t kSha384RsaPkcs = 0x0041;     // CKM_SHA384_RSA_PKCS
inline constexpr uint32_t kSha512RsaPkcs = 0x0042;     // CKM_SHA512_RSA_PKCS
inline constexpr uint32_t kSha256RsaPkcsPss = 0x0043;  // CKM_SHA256_RSA_PKCS_PSS
inline constexpr uint32_t kSha384RsaPkcsPss = 0x0044;  // CKM_SHA384_RSA_PKCS_PSS
inline constexpr uint32_t kSha512RsaPkcsPss = 0x0045;  // CKM_SHA512_RSA_PKCS_PSS
inline constexpr uint32_t kSha224RsaPkcs = 0x0046;     // CKM_SHA224_RSA_PKCS
inline constexpr uint32_t kSha224RsaPkcsPss = 0x0047;  // CKM_SHA224_RSA_PKCS_PSS
inline constexpr uint32_t kEcdsa = 0x1041;             // CKM_ECDSA
inline constexpr uint32_t kEcdsaSha1 = 0x1042;         // CKM_ECDSA_SHA1
inline constexpr uint32_t kEcdsaSha224 = 0x1043;       // CKM_ECDSA_SHA224
inline constexpr uint32_t kEcdsaSha256 = 0x1044;       // CKM_ECDSA_SHA256
inline constexpr uint32_t kEcdsaSha384 = 0x1045;       // CKM_ECDSA_SHA384
inline constexpr uint32_t kEcdsaSha512 = 0x1046;       // CKM_ECDSA_SHA512
inline constexpr uint32_t kEcdsaSha3_224 = 0x1047;     // CKM_ECDSA_SHA3_224
inline constexpr uint32_t kEcdsaSha3_256 = 0x1048;     // CKM_ECDSA_SHA3_256
inline constexpr uint32_t kEcdsaSha3_384 = 0x1049;     // CKM_ECDSA_SHA3_384
inline constexpr uint32_t kEcdsaSha3_512 = 0x104A;     // CKM_ECDSA_SHA3_512
inline constexpr uint32_t kEcdh1Derive = 0x1050;       // CKM_ECDH1_DERIVE
inline constexpr uint32_t kDesEcb = 0x0121;            // CKM_DES_ECB
inline constexpr uint32_t kDesCbc = 0x0122;            // CKM_DES_CBC
inline constexpr uint32_t kDes3Ecb = 0x0132;           // CKM_DES3_ECB
inline constexpr uint32_t kDes3Cbc = 0x0133;           // CKM_DES3_CBC
inline constexpr uint32_t kAesEcb = 0x1081;            // CKM_AES_ECB
inline constexpr uint32_t kAesCbc = 0x1082;            // CKM_AES_CBC
// Vendor-defined (CKM_VENDOR_DEFINED + n): RSA-OAEP with the hash named, for a card that fixes it per key.
inline constexpr uint32_t kRsaOaepSha1 = 0x80000001;
inline constexpr uint32_t kRsaOaepSha256 = 0x80000002;
inline constexpr uint32_t kRsaOaepSha384 = 0x80000003;
inline constexpr uint32_t kRsaOaepSha512 = 0x80000004;

}  // namespace scframework::datamodel::mechanism
