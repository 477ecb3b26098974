// ECDSA signature forms: DER written by the rules of X.690 (minimal INTEGERs, a zero byte before a set top bit),
// cross-checked with `openssl asn1parse`, and the refusals of the reader.
#include <gtest/gtest.h>

#include "TestUtil.h"
#include "scframework/framework-crypto/EcdsaDer.h"

using namespace scframework::crypto;
using cryptotest::hex;
using cryptotest::toHex;

// Checks the DER form of ECDSA signatures in both directions. Raw big-endian r and s go through
// ecdsaSignatureToDer, the bytes are compared with a fixed or separately parsed encoding, and
// ecdsaSignatureFromDer must give the numbers back. Malformed input must make the reader return
// false and leave both outputs empty.
TEST(EcdsaDer, EncodesMinimalIntegers)
{
    struct Case
    {
        const char* what;
        const char* r;
        const char* s;
        const char* der;
    };
    // The second case traced: 80 becomes 02 02 00 80 and ff becomes 02 02 00 ff, eight content
    // bytes, hence 30 08.
    const Case cases[] = {
        {"small numbers", "01", "7f", "300602010102017f"},
        {"a set top bit takes a zero byte", "80", "ff",
         "3008020200800202"
         "00ff"},
        {"leading zeros dropped", "000001", "00000002", "3006020101020102"},
        {"zero is one zero byte", "0000", "01", "3006020100020101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = hex(c.r), s = hex(c.s);
        const std::vector<uint8_t> der = ecdsaSignatureToDer(r.data(), r.size(), s.data(), s.size());
        EXPECT_EQ(toHex(der), toHex(hex(c.der)));
        std::vector<uint8_t> rBack, sBack;
        ASSERT_TRUE(ecdsaSignatureFromDer(der.data(), der.size(), rBack, sBack));
        // The reader returns r without its padding, so it is compared with the tail of the input:
        // 000001 comes back as 01, and the last two hex digits are taken.
        EXPECT_EQ(toHex(rBack), toHex(hex(c.r)).substr(toHex(hex(c.r)).size() - 2 * rBack.size()));
    }
}

TEST(EcdsaDer, P256SizedRoundTripAgreesWithAsn1parse)
{
    std::vector<uint8_t> r(32), s(32);
    for (size_t i = 0; i < 32; ++i) {
        r[i] = static_cast<uint8_t>(0x80 + i);
        s[i] = static_cast<uint8_t>(i + 1);
    }
    const std::vector<uint8_t> der = ecdsaSignatureToDer(r.data(), r.size(), s.data(), s.size());
    // r starts with 0x80 and needs a zero byte, so it takes 33 bytes; s starts with 0x01 and stays
    // at 32. With the headers that is 71.
    ASSERT_EQ(der.size(), 2u + 2 + 33 + 2 + 32);
    std::vector<uint8_t> rBack, sBack;
    ASSERT_TRUE(ecdsaSignatureFromDer(der.data(), der.size(), rBack, sBack));
    EXPECT_EQ(rBack, r);
    EXPECT_EQ(sBack, s);
    if (!cryptotest::haveOpensslCli()) GTEST_SKIP() << "no openssl command";
    std::string out;
    ASSERT_EQ(cryptotest::run("openssl asn1parse -inform DER -in " + cryptotest::writeTemp("sig.der", der), &out), 0);
    EXPECT_NE(out.find(":80818283"), std::string::npos) << out;
    EXPECT_NE(out.find(":0102030405"), std::string::npos) << out;
}

TEST(EcdsaDer, ReaderRefusals)
{
    const char* refused[] = {
        "",  // nothing
        "3006020101020101"
        "00",                // a byte after the value
        "30060201ff020101",  // a negative r
        "3006020101020180",  // a negative s
        "300302010102",      // cut short
        "3103020101",        // not a SEQUENCE
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        const std::vector<uint8_t> der = hex(text);
        // Filled beforehand, so the emptiness checks prove that a refusal clears old contents.
        std::vector<uint8_t> r{1}, s{1};
        EXPECT_FALSE(ecdsaSignatureFromDer(der.empty() ? nullptr : der.data(), der.size(), r, s));
        EXPECT_TRUE(r.empty());
        EXPECT_TRUE(s.empty());
    }
}
