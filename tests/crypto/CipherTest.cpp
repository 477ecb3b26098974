// Ciphers and padding: FIPS 197 and SP 800-38A examples, the classic DES example, EVP for the rest.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>
#include <sstream>
#include <stdexcept>

#include "TestUtil.h"
#include "scframework/framework-crypto/Cipher.h"

using namespace scframework::crypto;
using cryptotest::hex;
using cryptotest::toHex;

namespace {

// Compares the symmetric ciphers with published vectors, with OpenSSL's EVP interface and with
// their own inverse operation. The helper makes a key object from type, mode, padding flag and raw
// bytes and builds a cipher on it; setIv, setAad and setTag then set what the following encrypt or
// decrypt uses. whatOf reduces an exception to its message, so a failure can be matched to the EVP
// step that reported it. Further tests cover refused keys, GCM tags, streams, ISO 9797 padding and
// the separate aesGcmSeal and aesGcmOpen functions, which take all their inputs in one call.
std::unique_ptr<SymmetricCipher> cipher(CipherType t, CipherMode m, int pad, const std::vector<uint8_t>& key)
{
    IntBuffer<uint8_t> k(key);
    return createSymmetricCipher(createCipherKey(t, m, pad, k));
}

// Returns an empty string when nothing is thrown, so a missing exception also fails the comparison
// with an expected message. Exceptions not derived from std::exception pass through.
std::string whatOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Cipher, PublishedVectors)
{
    // The CFB and OFB rows share one expected value because both modes XOR the first plaintext
    // block with the encrypted IV; they would differ from the second block on.
    struct Row
    {
        const char* source;
        CipherType t;
        CipherMode m;
        const char* key;
        const char* iv;
        const char* plain;
        const char* expected;
    } rows[] = {
        {"FIPS 197 C.1", CIPHER_AES_128, MODE_ECB, "000102030405060708090a0b0c0d0e0f", "",
         "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"FIPS 197 C.3", CIPHER_AES_256, MODE_ECB, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "", "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        {"SP 800-38A F.2.1", CIPHER_AES_128, MODE_CBC, "2b7e151628aed2a6abf7158809cf4f3c",
         "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a", "7649abac8119b246cee98e9b12e9197d"},
        {"SP 800-38A F.3.13", CIPHER_AES_128, MODE_CFB, "2b7e151628aed2a6abf7158809cf4f3c",
         "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a", "3b3fd92eb72dad20333449f8e83cfb4a"},
        {"SP 800-38A F.4.1", CIPHER_AES_128, MODE_OFB, "2b7e151628aed2a6abf7158809cf4f3c",
         "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a", "3b3fd92eb72dad20333449f8e83cfb4a"},
        {"FIPS 81 / classic DES example", CIPHER_DES, MODE_ECB, "0123456789abcdef", "", "4e6f772069732074",
         "3fa40e8a984d4815"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.source);
        // Padding is off so that one block in gives one block out. With it on, a full 16-byte AES
        // block would gain another 16 bytes and no longer match the published text.
        auto c = cipher(r.t, r.m, 0, hex(r.key));
        ASSERT_TRUE(c);
        std::vector<uint8_t> iv = hex(r.iv);
        // The IV is set once for both directions. The decryption below therefore also shows that
        // encrypting did not advance the stored IV.
        c->setIv(iv.data(), iv.size());
        EXPECT_EQ(toHex(c->encrypt(hex(r.plain))), r.expected);
        EXPECT_EQ(toHex(c->decrypt(hex(r.expected)).toVector()), r.plain);
    }
}

TEST(Cipher, TwoKeyTripleDesCbcMatchesEvpWithZeroIv)
{
    std::vector<uint8_t> key = hex("AB94FDECF2674FDFB9B391F85D7F76F2"), data(16);
    for (size_t i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(i);
    // No IV is set on this cipher, so matching the reference, which starts from eight zero bytes,
    // shows that a missing IV counts as zeros. The 16-byte key holds two DES keys, and the first
    // is used again for the third pass.
    auto c = cipher(CIPHER_3DES_112, MODE_CBC, 0, key);
    std::vector<uint8_t> ours = c->encrypt(data);
    std::vector<uint8_t> ref(32);
    int l1 = 0, l2 = 0;
    uint8_t iv[8] = {0};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede_cbc(), nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, ref.data(), &l1, data.data(), 16);
    EVP_EncryptFinal_ex(ctx, ref.data() + l1, &l2);
    EVP_CIPHER_CTX_free(ctx);
    ref.resize(static_cast<size_t>(l1 + l2));
    EXPECT_EQ(ours, ref);
    EXPECT_EQ(c->encrypt(data), ours);  // no IV carried over between one-shot operations
    // Fifteen bytes are not a multiple of the 8-byte block. Without padding OpenSSL notices this
    // only when the operation is finished, hence the name of the final step in the message.
    EXPECT_EQ(whatOf([&] { c->encrypt(std::vector<uint8_t>(15, 1)); }), "EVP_EncryptFinal_ex error");
}

TEST(Cipher, PaddingAndDecryptionFailures)
{
    auto c = cipher(CIPHER_AES_128, MODE_CBC, 1, std::vector<uint8_t>(16, 9));
    // Empty input still gains a whole block of padding, so that decryption has a pad to remove;
    // this is why the result is 16 bytes long.
    std::vector<uint8_t> ct = c->encrypt(std::vector<uint8_t>{});
    EXPECT_EQ(ct.size(), 16u);
    EXPECT_TRUE(c->decrypt(ct).empty());
    // This is the sole ciphertext block, so changing one bit garbles the whole decrypted block and
    // with it the padding. Key and IV are fixed, which makes the outcome the same in each run.
    ct[15] ^= 1;
    EXPECT_EQ(whatOf([&] { c->decrypt(ct); }), "EVP_DecryptFinal_ex error");
    // The cipher stays usable after a failure.
    std::vector<uint8_t> msg(37, 0x42);
    EXPECT_EQ(c->decrypt(c->encrypt(msg)), msg);
}

namespace {

/// One operation on a context of its own, as OpenSSL does it; an empty IV stands for zeros.
std::vector<uint8_t> freshEvp(const EVP_CIPHER* c, bool encrypting, int pad, const std::vector<uint8_t>& key,
                              const std::vector<uint8_t>& iv, const std::vector<uint8_t>& in, bool& ok)
{
    const std::vector<uint8_t> zeros(16, 0);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The extra 16 bytes leave room for the padding block that encryption can add; 16 is the
    // largest block size used here.
    std::vector<uint8_t> out(in.size() + 16);
    int l1 = 0, l2 = 0;
    // The chain stops at the first failing step, and the context is freed below in either case.
    // The ok flag is needed because a failure and a valid empty plaintext both return an empty
    // vector.
    ok = EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? zeros.data() : iv.data(), encrypting) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, pad) == 1 &&
         EVP_CipherUpdate(ctx, out.data(), &l1, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_CipherFinal_ex(ctx, out.data() + l1, &l2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? static_cast<size_t>(l1 + l2) : 0);
    return out;
}

}  // namespace

// The block ciphers keep their key schedules between operations and restart with the IV alone: a long run of
// operations in both directions, with changing and empty IVs and failures in between, gives what a fresh OpenSSL
// context gives each time.
TEST(Cipher, KeptKeySchedulesMatchFreshContexts)
{
    struct Row
    {
        CipherType t;
        CipherMode m;
        const EVP_CIPHER* (*evp)();
        size_t keyLength;
    } rows[] = {
        {CIPHER_DES, MODE_ECB, EVP_des_ecb, 8},           {CIPHER_DES, MODE_CBC, EVP_des_cbc, 8},
        {CIPHER_3DES_112, MODE_CBC, EVP_des_ede_cbc, 16}, {CIPHER_3DES, MODE_CBC, EVP_des_ede3_cbc, 24},
        {CIPHER_AES_128, MODE_ECB, EVP_aes_128_ecb, 16},  {CIPHER_AES_128, MODE_CBC, EVP_aes_128_cbc, 16},
        {CIPHER_AES_192, MODE_CBC, EVP_aes_192_cbc, 24},  {CIPHER_AES_256, MODE_CBC, EVP_aes_256_cbc, 32},
    };
    uint32_t seed = 7;
    // A small linear congruential generator makes the data repeatable. Bits from 16 upward are
    // taken because the low bits of such a generator repeat after very short periods.
    auto bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
        return v;
    };
    for (const auto& r : rows) {
        for (int pad : {0, 1}) {
            SCOPED_TRACE(std::to_string(r.t) + "/" + std::to_string(r.m) + "/pad " + std::to_string(pad));
            const std::vector<uint8_t> key = bytes(r.keyLength);
            auto c = cipher(r.t, r.m, pad, key);
            ASSERT_TRUE(c);
            const size_t block = static_cast<size_t>(c->getBlockSize());
            // For ECB this is zero, so the IV stays empty in all steps and freshEvp passes zeros,
            // which that mode ignores.
            const size_t ivLength = static_cast<size_t>(c->getIvLength());
            for (int step = 0; step < 12; ++step) {
                SCOPED_TRACE(step);
                // Every third step runs without IV (from zero), the others with a new one.
                const std::vector<uint8_t> iv = step % 3 == 0 ? std::vector<uint8_t>() : bytes(ivLength);
                c->setIv(iv.data(), iv.size());
                // With padding the lengths run from 0 to 55 in steps of five, covering empty input
                // and partial blocks. Without padding they must be whole blocks, here one to four.
                const std::vector<uint8_t> plain = bytes(pad ? static_cast<size_t>(step * 5) : block * (1 + step % 4));
                bool ok = false;
                const std::vector<uint8_t> expected = freshEvp(r.evp(), true, pad, key, iv, plain, ok);
                ASSERT_TRUE(ok);
                EXPECT_EQ(c->encrypt(plain), expected);
                EXPECT_EQ(c->decrypt(expected).toVector(), plain);
                if (step % 4 == 1) {
                    // A failed decryption (no whole block without padding, a broken pad byte with it) leaves the
                    // cipher as it was.
                    std::vector<uint8_t> broken = expected;
                    if (pad)
                        broken.back() ^= 0xFF;
                    else
                        broken.pop_back();
                    // A garbled last block can by chance still end in valid padding, so the result
                    // is not assumed to be a failure. The fresh context decides: if it succeeds
                    // the plaintexts must match, otherwise the kept cipher must report the error
                    // too.
                    const std::vector<uint8_t> reference = freshEvp(r.evp(), false, pad, key, iv, broken, ok);
                    if (ok)
                        EXPECT_EQ(c->decrypt(broken).toVector(), reference);
                    else
                        EXPECT_EQ(whatOf([&] { c->decrypt(broken); }), "EVP_DecryptFinal_ex error");
                }
            }
        }
    }
}

TEST(Cipher, FactoryTableAndRefusals)
{
    // Key lengths and reported sizes are in bytes. The 3DES-112 row takes 16 bytes, two DES keys,
    // against 24 for three, yet all DES variants report the same key type.
    struct Row
    {
        CipherType t;
        size_t keyLen;
        const char* name;
        KeyType type;
        int size;
    } rows[] = {
        {CIPHER_DES, 8, "DES", KEY_DES, 8},
        {CIPHER_3DES, 24, "3DES", KEY_DES, 24},
        {CIPHER_3DES_112, 16, "3DES-112", KEY_DES, 16},
        {CIPHER_AES_128, 16, "AES-128", KEY_AES, 16},
        {CIPHER_AES_192, 24, "AES-192", KEY_AES, 24},
        {CIPHER_AES_256, 32, "AES-256", KEY_AES, 32},
        {CIPHER_RC2, 16, "RC2", KEY_RC2, 16},
        {CIPHER_RC4, 16, "RC4", KEY_RC4, 16},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        IntBuffer<uint8_t> k(r.keyLen);
        auto key = createCipherKey(r.t, MODE_CBC, k);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->getName(), r.name);
        EXPECT_EQ(key->getType(), r.type);
        EXPECT_EQ(key->getSize(), r.size);
        // A key one byte short of what the cipher reads is refused.
        IntBuffer<uint8_t> shortKey(r.keyLen - 1);
        EXPECT_FALSE(createCipherKey(r.t, MODE_CBC, shortKey));
    }
    IntBuffer<uint8_t> k16(16), k8(8);
    // A refusal shows up as a null key, not an exception, so callers have to test the result. In
    // the mode check the 16 bytes are the right length for AES-128, which leaves the mode as the
    // reason for refusal.
    EXPECT_FALSE(createCipherKey(static_cast<CipherType>(8), MODE_ECB, k16));
    EXPECT_FALSE(createCipherKey(static_cast<CipherType>(-1), MODE_ECB, k16));
    EXPECT_FALSE(createCipherKey(CIPHER_AES_128, static_cast<CipherMode>(6), k16));
    EXPECT_EQ(createCipherKey(CIPHER_AES_128, MODE_GCM, k16)->getMode(), MODE_GCM);
    // A mode the kind does not offer is refused rather than turned into ECB.
    EXPECT_FALSE(createCipherKey(CIPHER_DES, MODE_GCM, k8));
    EXPECT_FALSE(createCipherKey(CIPHER_3DES_112, MODE_WRAP, k16));
    EXPECT_FALSE(createCipherKey(CIPHER_RC2, MODE_GCM, k16));
}

TEST(Cipher, ModesIvAndHex)
{
    auto cbc = cipher(CIPHER_AES_128, MODE_CBC, 0, std::vector<uint8_t>(16, 1));
    auto ecb = cipher(CIPHER_AES_128, MODE_ECB, 0, std::vector<uint8_t>(16, 1));
    auto cfb = cipher(CIPHER_AES_128, MODE_CFB, 0, std::vector<uint8_t>(16, 1));
    auto ofb = cipher(CIPHER_AES_128, MODE_OFB, 0, std::vector<uint8_t>(16, 1));
    auto rc4 = cipher(CIPHER_RC4, MODE_ECB, 0, std::vector<uint8_t>(16, 1));
    EXPECT_TRUE(cbc->isBlockMode());
    EXPECT_TRUE(ecb->isBlockMode());
    EXPECT_FALSE(cfb->isBlockMode());
    EXPECT_FALSE(ofb->isBlockMode());
    // RC4 is a stream cipher, and asking about its block mode throws instead of returning false as
    // CFB and OFB do.
    EXPECT_EQ(whatOf([&] { rc4->isBlockMode(); }), "EVP_CIPHER_mode error");
    EXPECT_EQ(ecb->getIvLength(), 0);
    std::vector<uint8_t> iv32(32, 0x11);
    cbc->setIv(iv32.data(), iv32.size());
    // An IV longer than the cipher needs is cut to its length: 32 bytes go in and 16 are kept.
    EXPECT_EQ(cbc->key().getIv().size(), 16u);
    // A stored IV shorter than the cipher's is refused rather than read past its end.
    cbc->key().setIvBytes(iv32.data(), 8);
    // The short IV was stored through the key object without complaint, so the error appears only
    // when an operation starts.
    EXPECT_EQ(whatOf([&] { cbc->encrypt(std::vector<uint8_t>(16)); }), "EVP_EncryptInit_ex error");
    // Hexadecimal input is accepted in either case and output is upper case, so callers comparing
    // texts must expect capitals. An invalid digit gives an empty string, not an exception, as the
    // last check shows.
    std::string h = ecb->encryptHex("00112233445566778899aabbccddeeff");
    EXPECT_EQ(h, ecb->encryptHex("00112233445566778899AABBCCDDEEFF"));
    EXPECT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(ecb->decryptHex(h), "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(ecb->encryptHex("0011zz"), "");
}

TEST(Cipher, GcmTagRoundTrip)
{
    auto enc = cipher(CIPHER_AES_256, MODE_GCM, 0, std::vector<uint8_t>(32, 3));
    std::vector<uint8_t> iv(12, 5), aad{1, 2, 3}, msg(20, 0x77);
    enc->setIv(iv.data(), iv.size());
    enc->setAad(aad);
    std::vector<uint8_t> ct = enc->encrypt(msg);
    // The tag belongs to the encryption just done, so it is read after encrypt and handed back
    // through setTag before decrypt. The IV and additional data set earlier still apply.
    std::vector<uint8_t> tag = enc->getTag();
    ASSERT_EQ(tag.size(), 16u);
    enc->setTag(tag);
    EXPECT_EQ(enc->decrypt(ct), msg);
    tag[0] ^= 1;
    enc->setTag(tag);
    // GCM compares the tag in the final step, after the ciphertext has been processed, so a wrong
    // tag is reported there and no plaintext is returned.
    EXPECT_EQ(whatOf([&] { enc->decrypt(ct); }), "EVP_DecryptFinal_ex error");
}

TEST(Cipher, GcmKnownAnswerWithShortAndLongIvs)
{
    // Test case 2 of McGrew and Viega, "The Galois/Counter Mode of Operation (GCM)" (AES-128, zero key,
    // 96-bit zero IV, one zero block).
    auto c = cipher(CIPHER_AES_128, MODE_GCM, 0, std::vector<uint8_t>(16, 0));
    std::vector<uint8_t> iv(12, 0);
    c->setIv(iv.data(), iv.size());
    EXPECT_EQ(toHex(c->encrypt(std::vector<uint8_t>(16, 0))), "0388dace60b6a392f328c2b971b2fe78");
    EXPECT_EQ(toHex(c->getTag()), "ab6e47d42cec13bdf53a67b21257bddf");
    // An IV of another length takes effect as given (8 bytes here), instead of 12 bytes being read.
    std::vector<uint8_t> iv8(8, 0);
    c->setIv(iv8.data(), iv8.size());
    std::vector<uint8_t> ct8 = c->encrypt(std::vector<uint8_t>(16, 0));
    // With a 12-byte IV GCM appends a 32-bit counter; for other lengths it hashes the IV into the
    // starting counter. Eight zero bytes therefore give a different keystream from twelve,
    // although key and plaintext are the same.
    EXPECT_NE(toHex(ct8), "0388dace60b6a392f328c2b971b2fe78");
    c->setTag(c->getTag());
    EXPECT_EQ(c->decrypt(ct8), std::vector<uint8_t>(16, 0));
}

TEST(Cipher, StreamsRoundTripAcrossChunks)
{
    // Streams are one continuous operation: whatever the length, decryption restores the input.
    for (size_t len : {0, 100, 4096, 4097, 10000}) {
        SCOPED_TRACE(len);
        auto c = cipher(CIPHER_AES_128, MODE_CBC, 1, std::vector<uint8_t>(16, 4));
        std::string plain(len, '\0');
        for (size_t i = 0; i < len; ++i) plain[i] = static_cast<char>(i * 31);
        std::istringstream in(plain);
        std::ostringstream enc;
        c->encrypt(in, enc);
        // Padding adds 1 to 16 bytes, so an exact multiple of the block grows by a whole block:
        // 100 bytes become 112 and 4096 become 4112. Padding each chunk separately would give a
        // larger total.
        EXPECT_EQ(enc.str().size(), (len / 16 + 1) * 16);
        std::istringstream in2(enc.str());
        std::ostringstream dec;
        c->decrypt(in2, dec);
        EXPECT_EQ(dec.str(), plain);
        // The streamed form equals the one-shot form.
        std::vector<uint8_t> pv(plain.begin(), plain.end());
        std::vector<uint8_t> one = c->encrypt(pv);
        EXPECT_EQ(std::string(one.begin(), one.end()), enc.str());
    }
}

TEST(Padding, Iso9797Method2)
{
    // The padding is one 80 byte followed by zeros up to the block size. Seven bytes leave room
    // for just the marker, while eight already fill the block and need a second one. Unpadding
    // strips trailing zeros back to the marker and accepts lengths that are not whole blocks, such
    // as the five-byte input here.
    auto p = createISO9797Padding(8);
    EXPECT_EQ(toHex(p->pad({})), "8000000000000000");
    EXPECT_EQ(toHex(p->pad(std::vector<uint8_t>(7, 1))), "0101010101010180");
    EXPECT_EQ(p->pad(std::vector<uint8_t>(8, 1)).size(), 16u);
    EXPECT_EQ(toHex(p->unpad(hex("4142800000"))), "4142");
    EXPECT_EQ(toHex(p->unpad(hex("414280"))), "4142");
    // The marker is checked; inputs without one are refused.
    for (const char* bad : {"41425500", "", "000000", "4142"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(p->unpad(hex(bad)), std::invalid_argument);
    }
    // A block size of zero yields a null padding object, not an exception.
    EXPECT_FALSE(createISO9797Padding(0));
}

// AES-GCM sealing: test cases 13, 14 and 16 of the GCM specification (McGrew and Viega), AES-256.
TEST(Cipher, AesGcmSealPublishedVectors)
{
    // The sealed text is the ciphertext followed by the 16-byte tag, with the nonce left out. Case
    // 13 has no plaintext and so consists of the tag alone; case 14 has 16 bytes of each.
    struct Case
    {
        const char* source;
        const char* key;
        const char* nonce;
        const char* aad;
        const char* plain;
        const char* sealed;
    };
    const Case cases[] = {
        {"GCM test case 13", "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"GCM test case 14", "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "", "00000000000000000000000000000000",
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"GCM test case 16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
         "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de"
         "6"
         "57ba637b39",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7"
         "a0a"
         "bcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const IntBuffer<uint8_t> key(hex(c.key));
        const std::vector<uint8_t> nonce = hex(c.nonce), aad = hex(c.aad), plain = hex(c.plain), sealed = hex(c.sealed);
        EXPECT_EQ(toHex(aesGcmSeal(key, nonce.data(), nonce.size(), aad, plain.data(), plain.size())), toHex(sealed));
        EXPECT_EQ(toHex(aesGcmOpen(key, nonce.data(), nonce.size(), aad, sealed.data(), sealed.size()).toVector()),
                  toHex(plain));
        // Any altered byte, other additional data or another nonce fails the tag.
        std::vector<uint8_t> altered = sealed;
        // The last byte belongs to the tag, so this works for the empty plaintext too.
        altered.back() ^= 1;
        EXPECT_THROW(aesGcmOpen(key, nonce.data(), nonce.size(), aad, altered.data(), altered.size()),
                     std::runtime_error);
        std::vector<uint8_t> otherAad = aad;
        // GCM pads additional data with zeros before hashing, so for the 20-byte data of case 16
        // one more zero leaves the padded blocks unchanged. The length hashed at the end is what
        // tells the two apart.
        otherAad.push_back(0);
        EXPECT_THROW(aesGcmOpen(key, nonce.data(), nonce.size(), otherAad, sealed.data(), sealed.size()),
                     std::runtime_error);
    }
    const IntBuffer<uint8_t> shortKey(hex("00112233"));
    const std::vector<uint8_t> nonce(12), eleven(11);
    // Wrong sizes are reported as std::invalid_argument, distinct from the std::runtime_error of a
    // failed tag. The key here has 4 bytes, and the next call has a nonce of 11 instead of 12.
    EXPECT_THROW(aesGcmSeal(shortKey, nonce.data(), nonce.size(), {}, nullptr, 0), std::invalid_argument);
    EXPECT_THROW(aesGcmSeal(IntBuffer<uint8_t>(32), eleven.data(), eleven.size(), {}, nullptr, 0),
                 std::invalid_argument);
    // Eight bytes cannot hold the 16-byte tag, so the input is refused for its length before a tag
    // could be compared.
    EXPECT_THROW(aesGcmOpen(IntBuffer<uint8_t>(32), nonce.data(), nonce.size(), {}, nonce.data(), 8),
                 std::invalid_argument);
}
