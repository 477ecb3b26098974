// The TLS PRFs and the SP 800-108 counter-mode KDF: the TLS 1.2 PRF vector published with RFC 5246's test
// material, vectors of `openssl kdf` (TLS1-PRF, KBKDF), and the same command run live over further inputs.
#include <gtest/gtest.h>

#include <string>

#include "TestUtil.h"
#include "scframework/framework-crypto/Kdf.h"

using namespace scframework::crypto;
using cryptotest::bytes;
using cryptotest::hex;
using cryptotest::toHex;

namespace {

// Checks tls10Prf, tls12Prf and kbkdfCounter against fixed vectors and, where the openssl command
// exists, against its output for more lengths. The derived IntBuffer goes through vec and toHex,
// so a mismatch prints as hex. This seed is shared by the PRF tests and joins the label and 16
// random bytes, 10 + 16 = 26 bytes, because the PRF functions take label and seed as one value;
// the live KBKDF check reuses it as context. Refusals come in two kinds: kbkdfCounter returns an
// empty buffer, tls12Prf throws.
const std::vector<uint8_t> kSeed = [] {
    std::vector<uint8_t> seed = bytes("test label");
    const std::vector<uint8_t> random = hex("a0ba9f936cda311827a6f796ffd5198c");
    seed.insert(seed.end(), random.begin(), random.end());
    return seed;
}();

std::vector<uint8_t> vec(const IntBuffer<uint8_t>& b)
{
    return b.toVector();
}

// `openssl kdf` over hex options; empty when the command is missing or fails.
std::vector<uint8_t> opensslKdf(const std::string& options, size_t length, const std::string& kdf)
{
    std::string out;
    // An empty result cannot match a derived key of one byte or more, so a failed command shows up
    // as a mismatch in the caller.
    if (cryptotest::run("openssl kdf -keylen " + std::to_string(length) + " " + options + " " + kdf, &out) != 0)
        return {};
    std::string digits;
    // openssl prints the key as hex pairs with colons between them; keeping the hex digits drops
    // the colons and the line end. The cast keeps a negative char away from isxdigit, where it
    // would be undefined.
    for (char c : out)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    return hex(digits);
}

}  // namespace

TEST(Kdf, Tls12PrfPublishedVector)
{
    // The widely used TLS 1.2 PRF (SHA-256) vector; `openssl kdf -kdfopt digest:SHA256 ... TLS1-PRF` gives the same.
    const IntBuffer<uint8_t> secret(hex("9b63232436de25e783fae7d5b7c17e88"));
    // 100 bytes take three whole SHA-256 blocks and 4 bytes of a fourth: 3 * 32 + 4.
    EXPECT_EQ(
        toHex(vec(tls12Prf(MAC_HMAC_SHA256, secret, kSeed, 100))),
        toHex(hex("e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af"
                  "0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff701"
                  "87347b66")));
}

TEST(Kdf, Tls10PrfOpensslVectors)
{
    struct Case
    {
        const char* source;
        const char* secret;
        const char* expected;
    };
    const Case cases[] = {
        // An odd secret length: the MD5 and SHA-1 halves share the middle byte.
        {"openssl kdf -kdfopt digest:MD5-SHA1 TLS1-PRF, 17-byte secret", "012a0da2670e1b8842e158f272ae013181",
         "f96994cf16db57ee5af560084e1b9fa2e1bffde1858bf529381315f67d71d3ef413428a3edebf81e734fa15cc890008d"},
        {"openssl kdf -kdfopt digest:MD5-SHA1 TLS1-PRF, 48-byte secret",
         "00012a0da2670e1b8842e158f272ae01318112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f",
         "1db0e9b58e74fbe46c841fde3444d8d311d170250ba27b8a7a08a7cf005797bf5cf664ad872787c9bdb428eebc9542ba"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // For the 17-byte secret each half has 9 bytes, 0x01 to 0x09 and 0x09 to 0x11. 48 bytes of
        // output are three MD5 blocks, and three SHA-1 blocks with the last 12 bytes dropped.
        EXPECT_EQ(toHex(vec(tls10Prf(IntBuffer<uint8_t>(hex(c.secret)), kSeed, 48))), toHex(hex(c.expected)));
    }
}

TEST(Kdf, KbkdfCounterOpensslVectors)
{
    struct Case
    {
        const char* source;
        const char* key;
        std::string label;
        const char* context;
        // In bytes. The KDF also mixes the length in bits into each block, so a shorter output is
        // not a prefix of a longer one with the same inputs.
        size_t length;
        const char* expected;
    };
    const Case cases[] = {
        // Two HMAC blocks, the second cut: the session-key derivation's label.
        {"openssl kdf -kdfopt mac:HMAC -kdfopt digest:SHA256 KBKDF",
         "00012a0da2670e1b8842e158f272ae01318112131415161718191a1b1c1d1e1f", "MD-SESSION-AES-256", "aabbccdd11223344",
         40, "87e0215934c67ba88bcd75844dbfcc049f1410cac56b72ba53f64baa9481d95bfb85592c93ca8f47"},
        {"openssl kdf -kdfopt mac:HMAC -kdfopt digest:SHA256 KBKDF", "0f0e0d0c0b0a09080706050403020100", "label",
         "636f6e74657874", 32, "e505bab3b4dd7fb27da2efaeeb7e39def07ec6e03ce0175eb5e47ea6fc50c145"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(toHex(vec(kbkdfCounter(MAC_HMAC_SHA256, IntBuffer<uint8_t>(hex(c.key)), bytes(c.label),
                                         hex(c.context), c.length))),
                  toHex(hex(c.expected)));
    }
}

TEST(Kdf, KbkdfRefusals)
{
    const IntBuffer<uint8_t> key(hex("00112233"));
    EXPECT_TRUE(kbkdfCounter(MAC_HMAC_SHA256, IntBuffer<uint8_t>(), {}, {}, 32).empty());
    EXPECT_TRUE(kbkdfCounter(MAC_HMAC_SHA256, key, {}, {}, 0).empty());
    // 0x20000000 bytes are 2^32 bits, one more than a 32-bit length field can hold.
    EXPECT_TRUE(kbkdfCounter(MAC_HMAC_SHA256, key, {}, {}, 0x20000000).empty());
    EXPECT_TRUE(kbkdfCounter(HASH_SHA256, key, {}, {}, 32).empty());
    EXPECT_THROW(tls12Prf(HASH_SHA256, key, kSeed, 48), std::runtime_error);
}

TEST(Kdf, AgreesWithOpensslKdfLive)
{
    if (!cryptotest::haveOpensslCli()) GTEST_SKIP() << "no openssl command";
    // Lengths around the block sizes (16 and 20 bytes of MD5 and SHA-1, 32 of SHA-256), secrets odd and even.
    for (size_t secretLength : {1u, 2u, 31u, 64u}) {
        std::vector<uint8_t> secret(secretLength);
        for (size_t i = 0; i < secretLength; ++i) secret[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
        // 1 cuts the first block, 20 is exactly one SHA-1 block, 33 and 65 run one byte into the
        // second and third SHA-256 block.
        for (size_t length : {1u, 20u, 33u, 65u}) {
            SCOPED_TRACE("secret " + std::to_string(secretLength) + ", output " + std::to_string(length));
            const std::string common = "-kdfopt hexsecret:" + toHex(secret) + " -kdfopt hexseed:" + toHex(kSeed);
            EXPECT_EQ(toHex(vec(tls10Prf(IntBuffer<uint8_t>(secret), kSeed, length))),
                      toHex(opensslKdf("-kdfopt digest:MD5-SHA1 " + common, length, "TLS1-PRF")));
            EXPECT_EQ(toHex(vec(tls12Prf(MAC_HMAC_SHA256, IntBuffer<uint8_t>(secret), kSeed, length))),
                      toHex(opensslKdf("-kdfopt digest:SHA256 " + common, length, "TLS1-PRF")));
            // The label L is the byte 4c. openssl takes the label as salt and the context as info.
            EXPECT_EQ(toHex(vec(kbkdfCounter(MAC_HMAC_SHA256, IntBuffer<uint8_t>(secret), bytes("L"), kSeed, length))),
                      toHex(opensslKdf("-kdfopt mac:HMAC -kdfopt digest:SHA256 -kdfopt hexkey:" + toHex(secret) +
                                           " -kdfopt hexsalt:4c -kdfopt hexinfo:" + toHex(kSeed),
                                       length, "KBKDF")));
        }
    }
}
