// The algorithm object identifiers of PKCS#15 secret-key entries and the key kinds they name.
#pragma once

#include <string>

namespace scframework::asn1 {

/// DES (TeleTrusT arc).
extern const std::string kDesOid;
/// Triple DES (TeleTrusT arc).
extern const std::string kTripleDesOid;
/// AES (NIST arc; the bare algorithm, not one of its modes).
extern const std::string kAesOid;

/// The kind of secret key an entry's algorithm identifier names.
enum class SecretKeyAlgorithm {
    TripleDes,
    Des,
    Aes,
    Unknown,
};

/// The kind named by the dotted text of an algorithm identifier. Only an exact match counts: an
/// identifier below one of the arcs (an AES mode such as 2.16.840.1.101.3.4.1.2) or any other text
/// is Unknown, never taken for a DES-family key.
SecretKeyAlgorithm secretKeyAlgorithmOf(const std::string& dottedOid);

/// The key length in bits of a decoded entry: a length of 0 means 192 for triple DES and 64 for
/// DES; every other length, and every length of other kinds, stays as read.
unsigned secretKeyBits(SecretKeyAlgorithm algorithm, unsigned bitsAsRead);

/// The identifier written for a key: the AES text for AES, the DES text for a DES-family key of
/// 64 bits, the triple-DES text for any other DES-family key, and nothing (empty) for other kinds.
std::string secretKeyAlgorithmOid(SecretKeyAlgorithm algorithm, unsigned keyBits);

}  // namespace scframework::asn1
