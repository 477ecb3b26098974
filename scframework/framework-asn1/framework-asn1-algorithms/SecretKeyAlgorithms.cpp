// The algorithm object identifiers of PKCS#15 secret-key entries and the key kinds they name.
#include "scframework/framework-asn1/framework-asn1-algorithms/SecretKeyAlgorithms.h"

namespace scframework::asn1 {

// Built during static initialisation, in this order, and read-only afterwards.
const std::string kDesOid = "1.3.36.3.1.1";
const std::string kTripleDesOid = "1.3.36.3.1.3";
const std::string kAesOid = "2.16.840.1.101.3.4.1";

SecretKeyAlgorithm secretKeyAlgorithmOf(const std::string& dottedOid)
{
    if (dottedOid == kTripleDesOid) return SecretKeyAlgorithm::TripleDes;
    if (dottedOid == kDesOid) return SecretKeyAlgorithm::Des;
    if (dottedOid == kAesOid) return SecretKeyAlgorithm::Aes;
    // Card data may name any algorithm: what is not known must not become a DES key.
    return SecretKeyAlgorithm::Unknown;
}

unsigned secretKeyBits(SecretKeyAlgorithm algorithm, unsigned bitsAsRead)
{
    if (bitsAsRead != 0) return bitsAsRead;
    switch (algorithm) {
        case SecretKeyAlgorithm::TripleDes:
            return 192;
        case SecretKeyAlgorithm::Des:
            return 64;
        default:
            return 0;
    }
}

std::string secretKeyAlgorithmOid(SecretKeyAlgorithm algorithm, unsigned keyBits)
{
    switch (algorithm) {
        case SecretKeyAlgorithm::Aes:
            return kAesOid;
        case SecretKeyAlgorithm::Des:
        case SecretKeyAlgorithm::TripleDes:
            return keyBits == 64 ? kDesOid : kTripleDesOid;
        default:
            return {};
    }
}

}  // namespace scframework::asn1
