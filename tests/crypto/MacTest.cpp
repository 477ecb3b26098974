// MACs: RFC 2202 and RFC 4231 (HMAC), RFC 4493 (AES-CMAC), the ICAO 9303 BAC worked example (retail MAC),
// and the openssl command line for triple-DES CMAC.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "TestUtil.h"
#include "scframework/framework-crypto/Mac.h"

using namespace scframework::crypto;
using cryptotest::bytes;
using cryptotest::hex;
using cryptotest::toHex;

namespace {

// Checks the MAC objects that createMac returns: values against published vectors and against
// OpenSSL, then names, sizes, refusals and streaming. This helper makes an object, digests one
// message and drops it, so one vector cannot affect the next; the streaming and kept-key tests
// hold one object over several messages to show that digest and final leave the key in place. Keys
// of a wrong length are refused in two ways, an empty pointer for the ISO 9797 types and an
// exception for the CMAC types tried. Tests that run the openssl command skip themselves when it
// is absent.
std::vector<uint8_t> mac(HashType t, const std::vector<uint8_t>& key, const std::vector<uint8_t>& msg)
{
    auto m = createMac(t, key.data(), key.size());
    // Without this a refused key would be a null dereference; as an exception it fails the test
    // that asked.
    if (!m) throw std::runtime_error("no mac");
    return m->digest(msg);
}

struct MacCase
{
    const char* source;
    HashType type;
    std::vector<uint8_t> key;
    std::vector<uint8_t> message;
    const char* expected;
};

}  // namespace

TEST(Mac, PublishedVectors)
{
    const std::string rfc4231Long = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string rfc4231Long2 =
        "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
        "be hashed before being used by the HMAC algorithm.";
    const std::vector<uint8_t> aesKey = hex("2b3f4c92420bce57e3989dce43c2c7c5");
    const std::vector<uint8_t> aesMsg =
        hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
            "f69f2445df4f9b17ad2b417be66c3710");
    // The lengths matter as much as the values. Keys of 80 and 131 bytes exceed the 64- and
    // 128-byte HMAC blocks and are hashed first. The CMAC messages of 16 and 64 bytes end on a
    // whole block, those of 0 and 40 on a padded one, and the two kinds use different subkeys. The
    // 32-byte ICAO message gains a whole padding block of 0x80 and zeros, the 27-byte one gains
    // 0x80 and four zeros to reach 32.
    const MacCase cases[] = {
        {"RFC 2202 case 1", MAC_HMAC_SHA1, std::vector<uint8_t>(20, 0x0b), bytes("Hi There"),
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"RFC 2202 case 2", MAC_HMAC_SHA1, bytes("Jefe"), bytes("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"RFC 2202 case 6", MAC_HMAC_SHA1, std::vector<uint8_t>(80, 0xaa),
         bytes("Test Using Larger Than Block-Size Key - Hash Key First"), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"RFC 2202 MD5 case 2", MAC_HMAC_MD5, bytes("Jefe"), bytes("what do ya want for nothing?"),
         "750c783e6ab0b503eaa86e310a5db738"},
        {"RFC 4231 case 1", MAC_HMAC_SHA256, std::vector<uint8_t>(20, 0x0b), bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 case 2", MAC_HMAC_SHA512, bytes("Jefe"), bytes("what do ya want for nothing?"),
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
         "caeab1a34d4a6b4b636e070a38bce737"},
        {"RFC 4231 case 6", MAC_HMAC_SHA256, std::vector<uint8_t>(131, 0xaa), bytes(rfc4231Long),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"RFC 4231 case 6", MAC_HMAC_SHA384, std::vector<uint8_t>(131, 0xaa), bytes(rfc4231Long),
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {"RFC 4231 case 7", MAC_HMAC_SHA224, std::vector<uint8_t>(131, 0xaa), bytes(rfc4231Long2),
         "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1"},
        {"RFC 4493 example 1", MAC_AES128_CMAC, aesKey, {}, "bbb1a6bd0a8d4994cbe59abaa47a0472"},
        {"RFC 4493 example 2", MAC_AES128_CMAC, aesKey, std::vector<uint8_t>(aesMsg.begin(), aesMsg.begin() + 16),
         "070a16b46b4d4144f79bdd9dd04a287c"},
        {"RFC 4493 example 3", MAC_AES128_CMAC, aesKey, std::vector<uint8_t>(aesMsg.begin(), aesMsg.begin() + 40),
         "dfa66747de9ae63030ca32611497c827"},
        {"RFC 4493 example 4", MAC_AES128_CMAC, aesKey, aesMsg, "51901437d588bec9ff5d7e26da1c3cf2"},
        // ICAO Doc 9303 Part 11, BAC worked example: MAC over E.IFD with K.MAC, and the MAC of the first
        // protected SELECT with KS.MAC and the incremented send sequence counter.
        {"ICAO 9303 BAC M.IFD", MAC_ISO9797_ALG3, hex("7962D9ECE03D1ACD4C76089DCE131543"),
         hex("72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2"), "5f1448eea8ad90a7"},
        {"ICAO 9303 SM SELECT", MAC_ISO9797_ALG3, hex("F1CB1F1FB5ADF208806B89DC579DC1F8"),
         hex("887022120C06C2270CA4020C800000008709016375432908C044F6"), "bf8b92d635ff24f8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(toHex(mac(c.type, c.key, c.message)), c.expected);
    }
}

TEST(Mac, NamesAndSizes)
{
    std::vector<uint8_t> k16(16, 1), k24(24, 2), k32(32, 3);
    struct Row
    {
        HashType t;
        const std::vector<uint8_t>* key;
        const char* name;
        // In bytes: 8 is one DES block, 16 one AES block, and an HMAC is as long as its digest.
        size_t size;
    } rows[] = {
        {MAC_ISO9797_ALG3_M1, &k16, "ISO9797Alg3", 8}, {MAC_ISO9797_ALG3, &k16, "ISO9797Alg3", 8},
        {MAC_DES3_CMAC, &k24, "DES3-CMAC", 8},         {MAC_AES128_CMAC, &k16, "AES-128-CMAC", 16},
        {MAC_AES192_CMAC, &k24, "AES-192-CMAC", 16},   {MAC_AES256_CMAC, &k32, "AES-256-CMAC", 16},
        {MAC_HMAC_SHA1, &k16, "HMAC-SHA-1", 20},       {MAC_HMAC_SHA224, &k16, "HMAC-SHA-224", 28},
        {MAC_HMAC_SHA256, &k16, "HMAC-SHA-256", 32},   {MAC_HMAC_SHA384, &k16, "HMAC-SHA-384", 48},
        {MAC_HMAC_SHA512, &k16, "HMAC-SHA-512", 64},   {MAC_HMAC_MD4, &k16, "HMAC-MD4", 16},
        {MAC_HMAC_MD5, &k16, "HMAC-MD5", 16},          {MAC_HMAC_RIPEMD160, &k16, "HMAC-RIPEMD-160", 20},
    };
    // The two ISO 9797 types share a name, so getName cannot tell which padding an object uses.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto m = createMac(r.t, r.key->data(), r.key->size());
        ASSERT_TRUE(m);
        EXPECT_EQ(m->getName(), r.name);
        EXPECT_EQ(m->getDigestSize(), r.size);
        EXPECT_EQ(m->getDigestBitSize(), 8 * r.size);
    }
}

TEST(Mac, FactoryRefusals)
{
    std::vector<uint8_t> k(32, 7);
    EXPECT_FALSE(createMac(static_cast<HashType>(15), k.data(), 16));
    EXPECT_FALSE(createMac(static_cast<HashType>(30), k.data(), 16));
    EXPECT_FALSE(createMac(MAC_AES128_CMAC, nullptr, 16));
    // A null key is accepted for HMAC when its length is 0, as the empty key; with a length of 16
    // the null pointer above is refused.
    EXPECT_TRUE(createMac(MAC_HMAC_SHA256, nullptr, 0));
    // The ISO/IEC 9797-1 MACs need two DES keys: shorter keys are refused, never over-read.
    for (size_t n : {0, 8, 15}) {
        EXPECT_FALSE(createMac(MAC_ISO9797_ALG3, k.data(), n)) << n;
        EXPECT_FALSE(createMac(MAC_ISO9797_ALG3_M1, k.data(), n)) << n;
    }
    try {
        // 20 bytes is neither two nor three DES keys. CMAC reports this by throwing, so a caller
        // has to handle both an empty pointer and an exception.
        createMac(MAC_DES3_CMAC, k.data(), 20);
        // FAIL returns from the test rather than throwing, so the handler below does not swallow
        // it.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DesCmac EVP_DigestSignInit error");
    }
    try {
        createMac(MAC_AES256_CMAC, k.data(), 16);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Aes256Cmac EVP_DigestSignInit error");
    }
}

TEST(Mac, KeyBlockBoundaries)
{
    // 128-byte blocks for SHA-384/512: a 100-byte key is used directly, a 129-byte key is hashed first,
    // so a 129-byte key equals its SHA-512 digest as key.
    std::vector<uint8_t> k129(129, 0x5a);
    auto h = createHash(HASH_SHA512);
    std::vector<uint8_t> hashed = h->digest(k129);
    EXPECT_EQ(mac(MAC_HMAC_SHA512, k129, bytes("m")), mac(MAC_HMAC_SHA512, hashed, bytes("m")));
    std::vector<uint8_t> k100(100, 0x5a);
    std::vector<uint8_t> k100z = k100;
    k100z.resize(128, 0);  // zero padding up to the block is what RFC 2104 does with a short key
    // This check depends on the 128-byte block: with 64 both keys would be hashed first, to
    // different values, and the MACs would differ.
    EXPECT_EQ(mac(MAC_HMAC_SHA512, k100, bytes("m")), mac(MAC_HMAC_SHA512, k100z, bytes("m")));
}

TEST(Mac, StreamingStateAndShortOutputs)
{
    std::vector<uint8_t> key = hex("7962D9ECE03D1ACD4C76089DCE131543");
    std::vector<uint8_t> msg(24);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
    auto m = createMac(MAC_ISO9797_ALG3, key.data(), key.size());
    std::vector<uint8_t> whole = m->digest(msg);
    // 5 + 10 + 9 = 24 bytes, three DES blocks. The first two pieces end at 5 and 15, inside a
    // block, so the object has to hold back a partial block between calls.
    m->update(msg.data(), 5);
    m->update(msg.data() + 5, 10);
    uint8_t out[8];
    m->final(nullptr, 0);  // does nothing, keeps what was fed
    m->update(msg.data() + 15, 9);
    m->final(out, 8);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), whole);
    // A 4-byte output gets the first 4 bytes, for the retail MAC and for CMAC.
    uint8_t four[4];
    m->update(msg);
    m->final(four, 4);
    EXPECT_EQ(std::vector<uint8_t>(four, four + 4), std::vector<uint8_t>(whole.begin(), whole.begin() + 4));
    auto c = createMac(MAC_AES128_CMAC, IntBuffer<uint8_t>(hex("2b3f4c92420bce57e3989dce43c2c7c5")));
    // No data is fed, so the expected bytes are the start of RFC 4493 example 1, the tag of the
    // empty message.
    c->reset();
    c->final(four, 4);
    EXPECT_EQ(toHex(std::vector<uint8_t>(four, four + 4)), "bb1d6929");
    // HMAC with a short output writes a prefix instead of reading past it.
    auto hm = createMac(MAC_HMAC_SHA256, std::vector<uint8_t>(20, 0x0b).data(), 20);
    // The key vector was a temporary and is gone by now; what the object needs of the key must
    // have been taken over in createMac.
    hm->update(bytes("Hi There"));
    hm->final(four, 4);
    EXPECT_EQ(toHex(std::vector<uint8_t>(four, four + 4)), "b0344c61");
    hm->update(bytes("Hi There"));
    std::vector<uint8_t> full(32);
    hm->final(full.data(), 32);
    EXPECT_EQ(toHex(full), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(Mac, Method1PaddingAgainstSingleDesComposition)
{
    // MAC algorithm 3, padding method 1, computed independently through the openssl command line:
    // CBC under K1 from a zero IV, then the last block decrypted under K2 and encrypted under K1.
    if (!cryptotest::haveOpensslCli()) GTEST_SKIP() << "openssl command line not available";
    // K1 is the first half and K2 the second; the same halves appear as -K values in the command
    // below.
    std::vector<uint8_t> key = hex("0123456789ABCDEFFEDCBA9876543210");
    // Method 1 adds zeros only up to the block: 16 bytes stay as they are, 17 grow to 24.
    for (size_t len : {16, 17}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> msg(len, 0x31);
        std::vector<uint8_t> padded = msg;
        while (padded.size() % 8) padded.push_back(0);
        std::string in = cryptotest::writeTemp("m1.bin", padded);
        std::string out;
        // The padding is already in the file, hence -nopad. tail keeps the last CBC block, which
        // passes through decryption under K2 and encryption under K1. Single DES sits in OpenSSL's
        // legacy provider, so it is loaded by name; naming it turns off the automatic default
        // provider, which is therefore named too. od and tr leave lowercase hex without spaces,
        // the form of toHex.
        ASSERT_EQ(cryptotest::run(
                      "openssl enc -provider legacy -provider default -des-cbc -nopad -K 0123456789ABCDEF "
                      "-iv 0000000000000000 -in " +
                          in +
                          " | tail -c 8 | openssl enc -provider legacy "
                          "-provider default -d -des-ecb -nopad -K FEDCBA9876543210 | openssl enc -provider "
                          "legacy -provider default -des-ecb -nopad -K 0123456789ABCDEF | od -An -tx1 | tr -d ' \\n'",
                      &out),
                  0);
        EXPECT_EQ(toHex(mac(MAC_ISO9797_ALG3_M1, key, msg)), out);
    }
}

TEST(Mac, CmacAgainstOpensslCli)
{
    if (!cryptotest::haveOpensslCli()) GTEST_SKIP() << "openssl command line not available";
    struct Row
    {
        HashType type;
        const char* key;
        // A 16-byte key selects two-key triple DES, so the key and the cipher name have to change
        // together.
        const char* cipher;
    } rows[] = {{MAC_DES3_CMAC, "8aa83bf8cbda10620bc1bf19fbb6cd58bc313d4a371ca8b5", "DES-EDE3-CBC"},
                {MAC_DES3_CMAC, "4cf15134a2850dd58a3d10ba80570d38", "DES-EDE-CBC"},
                {MAC_AES192_CMAC, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "AES-192-CBC"},
                {MAC_AES256_CMAC, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "AES-256-CBC"}};
    // 20 bytes end in a partial block for both block sizes: 2 * 8 + 4 and 16 + 4.
    std::vector<uint8_t> msg = hex("6bc1bee22e409f96e93d7e117393172aae2d8a57");
    std::string in = cryptotest::writeTemp("cmac.bin", msg);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cipher);
        std::string out;
        ASSERT_EQ(cryptotest::run(std::string("openssl mac -cipher ") + r.cipher + " -macopt hexkey:" + r.key +
                                      " -in " + in + " CMAC",
                                  &out),
                  0);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        // openssl mac prints uppercase hex, toHex lowercase.
        for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(toHex(mac(r.type, hex(r.key), msg)), out);
    }
}

// A CMAC object is keyed once and only restarts for each message: many messages in a row, whole or in pieces,
// give what OpenSSL's CMAC gives for each one on a context of its own.
TEST(Mac, CmacKeptKeyOverManyMessages)
{
    struct Row
    {
        HashType type;
        const char* cipher;
        // Tells two-key from three-key triple DES, which share one type.
        size_t keyLength;
    } rows[] = {{MAC_DES3_CMAC, "DES-EDE-CBC", 16},
                {MAC_DES3_CMAC, "DES-EDE3-CBC", 24},
                {MAC_AES128_CMAC, "AES-128-CBC", 16},
                {MAC_AES256_CMAC, "AES-256-CBC", 32}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cipher);
        std::vector<uint8_t> key(r.keyLength);
        // The DES parts of the key differ; equal ones would collapse triple DES to single DES and
        // hide a mix-up of the keys.
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x31 * i + 5);
        auto m = createMac(r.type, key.data(), key.size());
        ASSERT_TRUE(m);
        for (size_t length = 0; length <= 70; length += 7) {
            SCOPED_TRACE(length);
            std::vector<uint8_t> msg(length);
            for (size_t i = 0; i < length; ++i) msg[i] = static_cast<uint8_t>(length + 3 * i);
            // Room for the AES tag; n then reports the true size, 8 for triple DES and 16 for AES.
            std::vector<uint8_t> expected(16);
            size_t n = 0;
            ASSERT_NE(EVP_Q_mac(nullptr, "CMAC", nullptr, r.cipher, nullptr, key.data(), key.size(), msg.data(),
                                msg.size(), expected.data(), expected.size(), &n),
                      nullptr);
            expected.resize(n);
            EXPECT_EQ(m->digest(msg), expected);
            m->reset();
            // Length 70 is split as 23 and 47; length 0 gives two empty updates, and final still
            // has to return the tag of the empty message.
            m->update(msg.data(), length / 3);
            m->update(msg.data() + length / 3, length - length / 3);
            std::vector<uint8_t> pieces(n);
            m->final(pieces.data(), pieces.size());
            EXPECT_EQ(pieces, expected);
        }
    }
}

TEST(Mac, HmacDifferentialAgainstOpenssl)
{
    // Key lengths around both block sizes (64 and 128 bytes), against OpenSSL's own HMAC.
    struct Row
    {
        HashType t;
        const EVP_MD* (*md)();
    } rows[] = {{MAC_HMAC_SHA1, EVP_sha1},          {MAC_HMAC_SHA224, EVP_sha224}, {MAC_HMAC_SHA256, EVP_sha256},
                {MAC_HMAC_SHA384, EVP_sha384},      {MAC_HMAC_SHA512, EVP_sha512}, {MAC_HMAC_MD5, EVP_md5},
                {MAC_HMAC_RIPEMD160, EVP_ripemd160}};
    std::vector<uint8_t> msg(300);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 11 + 3);
    for (const auto& r : rows) {
        // 64 is the last length used directly and 65 the first hashed for the 64-byte blocks; 128
        // and 129 play that part for SHA-384 and SHA-512.
        for (size_t keyLen : {0, 1, 63, 64, 65, 127, 128, 129, 200}) {
            std::vector<uint8_t> key(keyLen);
            for (size_t i = 0; i < keyLen; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
            unsigned char ref[EVP_MAX_MD_SIZE];
            unsigned int refLen = 0;
            // The empty key goes to OpenSSL as a non-null pointer with length 0, because a null
            // key in its HMAC interface can mean that none was given. createMac takes null with
            // length 0 for the same key.
            HMAC(r.md(), key.empty() ? reinterpret_cast<const void*>("") : key.data(), static_cast<int>(keyLen),
                 msg.data(), msg.size(), ref, &refLen);
            auto m = createMac(r.t, key.empty() ? nullptr : key.data(), keyLen);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->digest(msg), std::vector<uint8_t>(ref, ref + refLen)) << m->getName() << " key " << keyLen;
        }
    }
}
