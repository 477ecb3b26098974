// The OpenSSL and eSNACC runtimes answer alike on Linux and on Windows: a wrong size assumption in a
// cross-build (long, wchar_t, double) shows up here rather than deep in card code.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <asn-incl.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes encode(const SNACC::AsnType& value)
{
    SNACC::AsnBuf buffer;
    SNACC::AsnLen length = 0;
    EXPECT_TRUE(value.BEncPdu(buffer, length));
    buffer.ResetMode();
    Bytes out(buffer.length());
    if (!out.empty()) buffer.GetUSeg(out.data(), static_cast<long>(out.size()));
    return out;
}

template <class T>
T decode(const Bytes& der)
{
    SNACC::AsnBuf buffer(reinterpret_cast<const char*>(der.data()), der.size());
    SNACC::AsnLen used = 0;
    T value;
    value.BDec(buffer, used);
    EXPECT_EQ(used, der.size());
    return value;
}

TEST(DepsRuntime, OpenSslDigestsFromPublishedVectors)
{
    // FIPS 180-2, appendix B.1: SHA-256("abc").
    const std::string message = "abc";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr), 1);
    const Bytes expected = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                            0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                            0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(Bytes(digest, digest + length), expected);

    // FIPS 202 test vector: SHA3-256 of the empty message.
    ASSERT_EQ(EVP_Digest("", 0, digest, &length, EVP_sha3_256(), nullptr), 1);
    const Bytes sha3 = {0xa7, 0xff, 0xc6, 0xf8, 0xbf, 0x1e, 0xd7, 0x66, 0x51, 0xc1, 0x47, 0x56, 0xa0, 0x61, 0xd6, 0x62,
                        0xf5, 0x80, 0xff, 0x4d, 0xe4, 0x3b, 0x49, 0xfa, 0x82, 0xd8, 0x0a, 0x4b, 0x80, 0xf8, 0x43, 0x4a};
    EXPECT_EQ(Bytes(digest, digest + length), sha3);
}

TEST(DepsRuntime, EsnaccPrimitivesEncodeAsDer)
{
    // X.690 encodings written out by hand.
    EXPECT_EQ(encode(SNACC::AsnInt(0x12345678)), (Bytes{0x02, 0x04, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(encode(SNACC::AsnInt(-1)), (Bytes{0x02, 0x01, 0xFF}));
    EXPECT_EQ(encode(SNACC::AsnInt(128)), (Bytes{0x02, 0x02, 0x00, 0x80}));
    EXPECT_EQ(encode(SNACC::AsnOid("1.2.840.113549")), (Bytes{0x06, 0x06, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D}));
    EXPECT_EQ(encode(SNACC::AsnOcts("abc")), (Bytes{0x04, 0x03, 'a', 'b', 'c'}));
    EXPECT_EQ(encode(SNACC::AsnBool(true)), (Bytes{0x01, 0x01, 0xFF}));
}

TEST(DepsRuntime, EsnaccPrimitivesDecode)
{
    EXPECT_EQ(static_cast<long long>(decode<SNACC::AsnInt>({0x02, 0x04, 0x87, 0x65, 0x43, 0x21})),
              static_cast<long long>(static_cast<int>(0x87654321u)));
    EXPECT_EQ(std::string(decode<SNACC::AsnOid>({0x06, 0x03, 0x55, 0x04, 0x03})), "2.5.4.3");
    // REAL 0.5, binary form: mantissa 1, base 2, exponent -1.
    EXPECT_EQ(static_cast<double>(decode<SNACC::AsnReal>({0x09, 0x03, 0x80, 0xFF, 0x01})), 0.5);
    EXPECT_THROW(decode<SNACC::AsnInt>({0x04, 0x01, 0x00}), SNACC::SnaccException);  // wrong tag
}

TEST(DepsRuntime, EsnaccUtf8StringsWithinTheBasicPlane)
{
    // "é€" in UTF-8 round-trips through the runtime's wide string on both systems.
    const Bytes der = {0x0C, 0x05, 0xC3, 0xA9, 0xE2, 0x82, 0xAC};
    const SNACC::UTF8String text = decode<SNACC::UTF8String>(der);
    EXPECT_EQ(static_cast<const std::wstring&>(text), std::wstring(L"\u00E9\u20AC"));
    EXPECT_EQ(encode(text), der);
}

TEST(DepsRuntime, EsnaccUtf8StringBeyondTheBasicPlane)
{
    // U+1D11E. A 32-bit wchar_t holds it. Where wchar_t has 16 bits (Windows) the runtime neither throws
    // nor writes a surrogate pair: it keeps the low 16 bits, a different character. Card text outside
    // the basic plane therefore needs a content decoder of our own on Windows.
    const Bytes der = {0x0C, 0x04, 0xF0, 0x9D, 0x84, 0x9E};
    const std::wstring text = decode<SNACC::UTF8String>(der);
    if (sizeof(wchar_t) == 4) {
        EXPECT_EQ(text, std::wstring(1, static_cast<wchar_t>(0x1D11E)));
    } else {
        EXPECT_EQ(text, std::wstring(1, static_cast<wchar_t>(0xD11E)));
    }
}

}  // namespace
