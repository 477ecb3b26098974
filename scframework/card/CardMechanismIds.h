// The card layer's names for mechanisms: the families a card service dispatches on, and the algorithm
// references that MSE SET puts on the card for each mechanism. The mechanism numbers themselves are the
// data model's (PKCS #11), shared with the minidriver.
#pragma once

#include <cstdint>

#include "scframework/datamodel/MechanismIds.h"

namespace scframework::card {

/// The mechanism numbers under a name that a parameter called `mechanism` does not hide.
namespace mechanism_id = datamodel::mechanism;

/// The RSA PKCS #1 v1.5 mechanisms an authentication (INTERNAL AUTHENTICATE over a DigestInfo the host made)
/// serves, whatever hash the mechanism names: the card pads and signs what it is given.
constexpr bool isRsaPkcs1AuthenticationMechanism(uint32_t m)
{
    constexpr uint32_t kMechanisms[] = {
        mechanism_id::kRsaPkcs,       mechanism_id::kMd2RsaPkcs,       mechanism_id::kMd5RsaPkcs,
        mechanism_id::kSha1RsaPkcs,   mechanism_id::kRipemd128RsaPkcs, mechanism_id::kRipemd160RsaPkcs,
        mechanism_id::kSha224RsaPkcs, mechanism_id::kSha256RsaPkcs,    mechanism_id::kSha384RsaPkcs,
        mechanism_id::kSha512RsaPkcs,
    };
    for (const uint32_t known : kMechanisms)
        if (m == known) return true;
    return false;
}

/// The ECDSA mechanisms, with or without a hash the card computes (SHA-1 to SHA3-512).
constexpr bool isEcdsaMechanism(uint32_t m)
{
    return m >= mechanism_id::kEcdsa && m <= mechanism_id::kEcdsaSha3_512;
}

/// The ECDSA mechanisms a card signature takes: plain, or with a SHA-1 or SHA-2 hash.
constexpr bool isEcdsaSignatureMechanism(uint32_t m)
{
    return m >= mechanism_id::kEcdsa && m <= mechanism_id::kEcdsaSha512;
}

/// The RSA mechanisms a card deciphers with: PKCS #1 v1.5, raw, OAEP and OAEP with a fixed hash.
constexpr bool isRsaDecipherMechanism(uint32_t m)
{
    return m == mechanism_id::kRsaPkcs || m == mechanism_id::kRsaX509 || m == mechanism_id::kRsaPkcsOaep ||
           (m >= mechanism_id::kRsaOaepSha1 && m <= mechanism_id::kRsaOaepSha512);
}

/// The DES, triple-DES and AES block-cipher mechanisms of a card's secret keys.
constexpr bool isSymmetricCipherMechanism(uint32_t m)
{
    return m == mechanism_id::kDesEcb || m == mechanism_id::kDesCbc || m == mechanism_id::kDes3Ecb ||
           m == mechanism_id::kDes3Cbc || m == mechanism_id::kAesEcb || m == mechanism_id::kAesCbc;
}

/// Algorithm references of MSE SET (tag 80): one byte for the RSA operations, four for the EC ones.
namespace algorithm_reference {
inline constexpr uint8_t kRsaPkcs1Authentication = 0x02;
inline constexpr uint8_t kRsaSha1Signature = 0x12;
inline constexpr uint8_t kRsaSha256Signature = 0x42;
inline constexpr uint8_t kRsaPkcs1Decipher = 0x1A;
inline constexpr uint32_t kEcdsaAuthentication = 0xFF200800;
inline constexpr uint32_t kEcdsaSha1Signature = 0xFF110800;
inline constexpr uint32_t kEcdsaSha224Signature = 0xFF130800;
inline constexpr uint32_t kEcdsaSha256Signature = 0xFF140800;
inline constexpr uint32_t kEcdsaSha384Signature = 0xFF150800;
inline constexpr uint32_t kEcdsaSha512Signature = 0xFF160800;
inline constexpr uint32_t kEcdhKeyAgreement = 0xFF300400;
}  // namespace algorithm_reference

}  // namespace scframework::card
