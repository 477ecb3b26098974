// The mechanism and hash tables of the key functions, against the numbers PKCS #11 v2.40 (section 2) gives the
// mechanisms and the ALG_ID values and digest lengths of wincrypt.h and FIPS 180-4.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "minidriver/api/CardMechanisms.h"

namespace tessel::minidriver::test {
namespace {

using namespace scframework::crypto;

// Builds a zero-terminated WCHAR string from an ASCII name. The vector owns the characters, so the
// pointer from .data() lasts only as long as the vector: the temporaries in the calls below live
// to the end of their full expression, which is enough for a lookup that returns a table row.
std::vector<WCHAR> wide(const char* text)
{
    std::vector<WCHAR> w;
    for (; *text; ++text) w.push_back(static_cast<WCHAR>(*text));
    w.push_back(0);
    return w;
}

// Looks up each row by key kind, padding and hash together, since the same hash has another number
// under each padding: SHA-256 is 0x0040 for PKCS #1, 0x0043 for PSS and 0x1044 for ECDSA.
TEST(CardMechanisms, SignatureMechanismsArePkcs11Numbers)
{
    struct Case
    {
        KeyKind key;
        SignPadding padding;
        int hash;
        uint32_t mechanism;
    };
    const Case cases[] = {
        {KeyKind::Rsa, SignPadding::Pkcs1, kNoHash, 0x0001},
        {KeyKind::Rsa, SignPadding::Pkcs1, HASH_SHA1, 0x0006},
        {KeyKind::Rsa, SignPadding::Pkcs1, HASH_SHA256, 0x0040},
        {KeyKind::Rsa, SignPadding::Pkcs1, HASH_SHA384, 0x0041},
        {KeyKind::Rsa, SignPadding::Pkcs1, HASH_SHA512, 0x0042},
        {KeyKind::Rsa, SignPadding::Pss, kNoHash, 0x000D},
        {KeyKind::Rsa, SignPadding::Pss, HASH_SHA1, 0x000E},
        {KeyKind::Rsa, SignPadding::Pss, HASH_SHA256, 0x0043},
        {KeyKind::Rsa, SignPadding::Pss, HASH_SHA384, 0x0044},
        {KeyKind::Rsa, SignPadding::Pss, HASH_SHA512, 0x0045},
        {KeyKind::Ec, SignPadding::None, kNoHash, 0x1041},
        {KeyKind::Ec, SignPadding::None, HASH_SHA1, 0x1042},
        {KeyKind::Ec, SignPadding::None, HASH_SHA256, 0x1044},
        {KeyKind::Ec, SignPadding::None, HASH_SHA384, 0x1045},
        {KeyKind::Ec, SignPadding::None, HASH_SHA512, 0x1046},
        // A hash the card has no mechanism for signs what it is given.
        {KeyKind::Rsa, SignPadding::Pkcs1, HASH_MD5, 0x0001},
        {KeyKind::Rsa, SignPadding::Pss, HASH_SHA224, 0x000D},
    };
    for (const Case& c : cases) {
        // The trace prints the number in decimal: a failure of the row 0x1044 reads 4164.
        SCOPED_TRACE(std::to_string(c.mechanism));
        const CardMechanism& row = cardMechanism(c.key, c.padding, c.hash);
        EXPECT_EQ(row.mechanism, c.mechanism);
        // The key kind is checked besides the number, so that a row filed under the wrong kind of
        // key fails even when its mechanism is right.
        EXPECT_EQ(row.key, c.key);
    }
}

// An RSA signature is as long as the modulus (2048 / 8 = 256). An EC one is two values, each
// rounded up to whole bytes: 521 bits need 66 bytes, so 132 in all, where rounding down would give
// 130.
TEST(CardMechanisms, SignatureSizes)
{
    EXPECT_EQ(signatureSize(cardMechanism(KeyKind::Rsa, SignPadding::Pkcs1, kNoHash).size, 2048), 256u);
    const ResultSize ec = cardMechanism(KeyKind::Ec, SignPadding::None, kNoHash).size;
    EXPECT_EQ(signatureSize(ec, 256), 64u);
    EXPECT_EQ(signatureSize(ec, 384), 96u);
    EXPECT_EQ(signatureSize(ec, 521), 132u);
    EXPECT_EQ(ecCardHash(256), HASH_SHA256);
    EXPECT_EQ(ecCardHash(384), HASH_SHA384);
    EXPECT_EQ(ecCardHash(521), HASH_SHA512);
    EXPECT_EQ(ecCardHash(192), HASH_SHA1);
}

TEST(CardMechanisms, HashAlgorithmsByAlgIdAndName)
{
    struct Case
    {
        ALG_ID algId;
        const char* name;
        HashType hash;
        ULONG length;
    };
    const Case cases[] = {
        {0x8003, "MD5", HASH_MD5, 16},       {0x8004, "SHA1", HASH_SHA1, 20},     {0x800C, "SHA256", HASH_SHA256, 32},
        {0x800D, "SHA384", HASH_SHA384, 48}, {0x800E, "SHA512", HASH_SHA512, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HashAlgorithm* byId = hashByAlgId(c.algId);
        ASSERT_NE(byId, nullptr);
        EXPECT_EQ(byId->hash, c.hash);
        EXPECT_EQ(byId->length, c.length);
        // Compares the pointers: both lookups must end at the same table row, not at two rows with
        // equal contents.
        EXPECT_EQ(hashByName(wide(c.name).data()), byId);
        EXPECT_EQ(hashOfAlg(c.algId), static_cast<int>(c.hash));
    }
    EXPECT_EQ(hashByAlgId(0), nullptr);
    EXPECT_EQ(hashOfAlg(0x8001), kNoHash);  // CALG_MD2
    EXPECT_EQ(hashByName(nullptr), nullptr);
    // Case is ignored only when asked for.
    EXPECT_EQ(hashOfName(wide("sha256").data()), kNoHash);
    EXPECT_EQ(hashOfName(wide("sha256").data(), true), HASH_SHA256);
    // The name begins with a known one, so the comparison must run to the terminator and not stop
    // after six characters.
    EXPECT_EQ(hashOfName(wide("SHA2560").data()), kNoHash);
    // SHA-224 has no ALG_ID here: a PSS padding may name it, a PKCS #1 one not; MD5 is no PSS hash.
    EXPECT_EQ(hashByName(wide("SHA224").data()), nullptr);
    const HashAlgorithm* sha224 = pssHashByName(wide("SHA224").data());
    ASSERT_NE(sha224, nullptr);
    EXPECT_EQ(sha224->length, 28u);
    EXPECT_EQ(pssHashByName(wide("MD5").data()), nullptr);
    EXPECT_EQ(pssHashByName(wide("sha1").data()), nullptr);
}

}  // namespace
}  // namespace tessel::minidriver::test
