// Secret-key algorithm identifiers: exact matches name DES, triple DES and AES; everything else,
// modes and look-alike prefixes included, is unknown. Lengths and the identifiers written back.
#include <gtest/gtest.h>

#include "scframework/framework-asn1/framework-asn1-algorithms/SecretKeyAlgorithms.h"

using namespace scframework::asn1;

TEST(SecretKeyAlgorithms, EqualityDecides)
{
    const struct
    {
        const char* oid;
        SecretKeyAlgorithm kind;
    } cases[] = {
        {"1.3.36.3.1.3", SecretKeyAlgorithm::TripleDes},
        {"1.3.36.3.1.1", SecretKeyAlgorithm::Des},
        {"2.16.840.1.101.3.4.1", SecretKeyAlgorithm::Aes},
        {"2.16.840.1.101.3.4.1.2", SecretKeyAlgorithm::Unknown},   // AES-128-CBC, a mode
        {"2.16.840.1.101.3.4.1.42", SecretKeyAlgorithm::Unknown},  // AES-256-CBC
        {"1.3.36.3.1.30", SecretKeyAlgorithm::Unknown},            // shares the triple-DES text as prefix
        {"1.3.36.3.1", SecretKeyAlgorithm::Unknown},
        {"1.2.840.113549.3.7", SecretKeyAlgorithm::Unknown},  // DES-EDE3-CBC of another arc
        {"", SecretKeyAlgorithm::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oid);
        EXPECT_EQ(secretKeyAlgorithmOf(c.oid), c.kind);
    }
}

TEST(SecretKeyAlgorithms, LengthsAndIdentifiersWritten)
{
    EXPECT_EQ(secretKeyBits(SecretKeyAlgorithm::TripleDes, 0), 192u);
    EXPECT_EQ(secretKeyBits(SecretKeyAlgorithm::Des, 0), 64u);
    EXPECT_EQ(secretKeyBits(SecretKeyAlgorithm::TripleDes, 128), 128u);
    EXPECT_EQ(secretKeyBits(SecretKeyAlgorithm::Aes, 0), 0u);
    EXPECT_EQ(secretKeyBits(SecretKeyAlgorithm::Unknown, 0), 0u);
    EXPECT_EQ(secretKeyBits(SecretKeyAlgorithm::Unknown, 256), 256u);

    EXPECT_EQ(secretKeyAlgorithmOid(SecretKeyAlgorithm::Aes, 256), kAesOid);
    EXPECT_EQ(secretKeyAlgorithmOid(SecretKeyAlgorithm::Des, 64), kDesOid);
    EXPECT_EQ(secretKeyAlgorithmOid(SecretKeyAlgorithm::TripleDes, 64), kDesOid);
    EXPECT_EQ(secretKeyAlgorithmOid(SecretKeyAlgorithm::Des, 128), kTripleDesOid);
    EXPECT_EQ(secretKeyAlgorithmOid(SecretKeyAlgorithm::TripleDes, 192), kTripleDesOid);
    EXPECT_EQ(secretKeyAlgorithmOid(SecretKeyAlgorithm::Unknown, 128), "");
    // what is written reads back as the same kind
    for (auto k : {SecretKeyAlgorithm::Aes, SecretKeyAlgorithm::Des, SecretKeyAlgorithm::TripleDes}) {
        const unsigned bits = k == SecretKeyAlgorithm::Des ? 64 : 192;
        EXPECT_EQ(
            secretKeyAlgorithmOf(secretKeyAlgorithmOid(k, bits)),
            k == SecretKeyAlgorithm::Aes ? k : (bits == 64 ? SecretKeyAlgorithm::Des : SecretKeyAlgorithm::TripleDes));
    }
}
