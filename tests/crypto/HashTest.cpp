// Digests: FIPS 180-4 / FIPS 202 examples, RFC 1320/1321 and the RIPEMD-160 reference values.
#include <gtest/gtest.h>

#include <stdexcept>

#include "TestUtil.h"
#include "scframework/framework-crypto/Hash.h"

using namespace scframework::crypto;
using cryptotest::bytes;
using cryptotest::hex;
using cryptotest::toHex;

namespace {

// Runs the digests that createHash hands out against published values and pins how a hash object
// behaves between messages. A table drives name, size and value checks through three ways of
// feeding: a vector, two updates with final, and an IntBuffer. The other tests cover refused type
// numbers, output buffers shorter or longer than the digest, and the state rule: after update,
// both final and digest leave the object ready for a new message, while final on a fresh object
// throws.
struct DigestCase
{
    HashType type;
    const char* name;
    const char* message;
    // Lowercase hex, since it is compared as text with toHex. Its length also sets the expected
    // digest size, so for the SHAKE rows it fixes the output at 32 and 64 bytes.
    const char* expected;
};

// "abc" examples: FIPS 180-4 examples (SHA-1, SHA-2, SHA-512/t), FIPS 202 examples (SHA-3),
// RFC 1320 (MD4), RFC 1321 (MD5), the RIPEMD-160 authors' test values; SHAKE over the empty
// message from the FIPS 202 examples.
const DigestCase kDigests[] = {
    {HASH_SHA1, "SHA-1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {HASH_SHA224, "SHA-224", "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {HASH_SHA256, "SHA-256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {HASH_SHA384, "SHA-384", "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {HASH_SHA512, "SHA-512", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {HASH_SHA512_224, "SHA-512/224", "abc", "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa"},
    {HASH_SHA512_256, "SHA-512/256", "abc", "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
    {HASH_SHA3_224, "SHA3-224", "abc", "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
    {HASH_SHA3_256, "SHA3-256", "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {HASH_SHA3_384, "SHA3-384", "abc",
     "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376d25"},
    {HASH_SHA3_512, "SHA3-512", "abc",
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e39340"
     "57340b4cf408d5a56592f8274eec53f0"},
    {HASH_MD4, "MD4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {HASH_MD5, "MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {HASH_RIPEMD160, "RIPEMD-160", "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {HASH_SHAKE128, "SHAKE128", "", "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
    {HASH_SHAKE256, "SHAKE256", "",
     "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200cb05019d67b592f6"
     "fc821c49479ab48640292eacb3b7c4be"},
    // FIPS 180-4 two-block example (448-bit message).
    {HASH_SHA1, "SHA-1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {HASH_SHA256, "SHA-256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {HASH_SHA256, "SHA-256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
};

}  // namespace

TEST(Hash, PublishedDigestsAndNames)
{
    for (const auto& c : kDigests) {
        SCOPED_TRACE(c.name);
        auto h = createHash(c.type);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->getName(), c.name);
        std::vector<uint8_t> expected = hex(c.expected);
        EXPECT_EQ(h->getDigestSize(), expected.size());
        EXPECT_EQ(h->getDigestBitSize(), 8 * expected.size());
        EXPECT_EQ(toHex(h->digest(bytes(c.message))), c.expected);
        // Incremental feeding gives the same value, and the object is reusable after final.
        std::string m = c.message;
        // abc is fed as 1 and 2 bytes. The empty message gives two updates of length zero, after
        // which final must still deliver the digest of nothing.
        h->update(reinterpret_cast<const uint8_t*>(m.data()), m.size() / 2);
        h->update(reinterpret_cast<const uint8_t*>(m.data()) + m.size() / 2, m.size() - m.size() / 2);
        std::vector<uint8_t> out(expected.size());
        h->final(out.data(), out.size());
        EXPECT_EQ(out, expected);
        IntBuffer<uint8_t> in(reinterpret_cast<const unsigned char*>(m.data()), m.size());
        EXPECT_EQ(h->digest(in).toVector(), expected);
    }
}

TEST(Hash, FactoryRefusesOtherNumbers)
{
    // A refusal is an empty pointer and not an exception, so a caller has to test the result
    // before using it.
    for (int v : {16, 29, -1, 1000}) EXPECT_FALSE(createHash(static_cast<HashType>(v))) << v;
}

TEST(Hash, FinalLengthsAndState)
{
    auto h = createHash(HASH_SHA256);
    // final before any use has no context.
    uint8_t b[100];
    // EXPECT_THROW checks the type alone, so the inner handler compares the text and rethrows for
    // the outer check to see.
    EXPECT_THROW(
        {
            try {
                h->final(b, sizeof(b));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Hash Final error");
                throw;
            }
        },
        std::runtime_error);
    // Nothing has been fed yet here either, so the null output is what gets reported, as
    // std::invalid_argument, which a handler for std::runtime_error does not catch.
    EXPECT_THROW(h->final(nullptr, 10), std::invalid_argument);
    std::vector<uint8_t> full = hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A short output gets a prefix; a long one only the digest, the rest untouched.
    h->update(bytes("abc"));
    uint8_t ten[10];
    h->final(ten, 10);
    EXPECT_EQ(std::vector<uint8_t>(ten, ten + 10), std::vector<uint8_t>(full.begin(), full.begin() + 10));
    // The fill value makes a write past the 32 digest bytes visible in b[32] to b[99].
    std::fill(b, b + 100, 0xAA);
    h->update(bytes("abc"));
    h->final(b, 100);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 32), full);
    for (int i = 32; i < 100; ++i) EXPECT_EQ(b[i], 0xAA);
    // What was fed before a digest call, or before a final, does not leak into the next message.
    h->update(bytes("ab"));
    EXPECT_EQ(h->digest(bytes("abc")), full);
    h->update(bytes("ab"));
    h->final(b, 32);
    // If the ab from before the last final were still held, this message would hash as ababc.
    h->update(bytes("abc"));
    h->final(b, 32);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 32), full);
}

TEST(Hash, ShakeSqueezesItsFixedLength)
{
    auto s = createHash(HASH_SHAKE128);
    std::vector<uint8_t> expected = hex("7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
    // reset opens a context, so final right after it yields the digest of the empty message, where
    // a new object would throw as in FinalLengthsAndState.
    s->reset();
    // An extendable-output function could fill all 40 bytes; the object must stop after 32.
    std::vector<uint8_t> big(40, 0x55);
    s->final(big.data(), big.size());
    EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + 32), expected);
    EXPECT_EQ(big[32], 0x55);
}
