// The numbers by which card profiles and the card layer name a signature or decryption mechanism: those of
// PKCS #11 (CKM_...), so that a profile written for a PKCS #11 token reads the same here.
#pragma once

#include <cstdint>

namespace scframework::datamodel::mechanism {

inline constexpr uint32_t kRsaPkcs = 0x0001;           // CKM_RSA_PKCS
inline constexpr uint32_t kRsaX509 = 0x0003;           // CKM_RSA_X_509
inline constexpr uint32_t kSha1RsaPkcs = 0x0006;       // CKM_SHA1_RSA_PKCS
inline constexpr uint32_t kRsaPkcsOaep = 0x0009;       // CKM_RSA_PKCS_OAEP
inline constexpr uint32_t kRsaPkcsPss = 0x000D;        // CKM_RSA_PKCS_PSS
inline constexpr uint32_t kSha1RsaPkcsPss = 0x000E;    // CKM_SHA1_RSA_PKCS_PSS
inline constexpr uint32_t kSha256RsaPkcs = 0x0040;     // CKM_SHA256_RSA_PKCS
inline constexpr uint32_t kSha384RsaPkcs = 0x0041;     // CKM_SHA384_RSA_PKCS
inline constexpr uint32_t kSha512RsaPkcs = 0x0042;     // CKM_SHA512_RSA_PKCS
inline constexpr uint32_t kSha256RsaPkcsPss = 0x0043;  // CKM_SHA256_RSA_PKCS_PSS
inline constexpr uint32_t kSha384RsaPkcsPss = 0x0044;  // CKM_SHA384_RSA_PKCS_PSS
inline constexpr uint32_t kSha512RsaPkcsPss = 0x0045;  // CKM_SHA512_RSA_PKCS_PSS
inline constexpr uint32_t kEcdsa = 0x1041;             // CKM_ECDSA
inline constexpr uint32_t kEcdsaSha1 = 0x1042;         // CKM_ECDSA_SHA1
inline constexpr uint32_t kEcdsaSha224 = 0x1043;       // CKM_ECDSA_SHA224
inline constexpr uint32_t kEcdsaSha256 = 0x1044;       // CKM_ECDSA_SHA256
inline constexpr uint32_t kEcdsaSha384 = 0x1045;       // CKM_ECDSA_SHA384
inline constexpr uint32_t kEcdsaSha512 = 0x1046;       // CKM_ECDSA_SHA512

}  // namespace scframework::datamodel::mechanism
