// Secrets that pass through secure messaging never reach the heap's free list in the clear: the padded plaintext
// of a protected command (a PIN), the copies of the PACE session keys handed to the cache, the session keys
// that the cipher and MAC contexts keep for the commands of a session, and the PACE nonce and mapping result. The
// freed-block watcher looks for the secret in every block given back, OpenSSL's included.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "scframework/framework-crypto/Mac.h"
#include "scframework/sm/Pace.h"
#include "scframework/sm/PaceMapping.h"
#include "scframework/sm/SmEncapsulationLayer.h"
#include "tests/core/FreedBlockWatch.h"
#include "tests/iso7816/StubApduStack.h"

using namespace scframework;
using iso7816::Bytes;
using iso7816::CommandApduBuffer;
using iso7816::ResponseApdu;
using iso7816::ResponseApduBuffer;

namespace {

// OpenSSL's allocations go through the same watch, so that the key schedules in its contexts are seen when freed.
void* watchedMalloc(size_t n, const char*, int)
{
    return std::malloc(n ? n : 1);
}

void watchedFree(void* p, const char*, int)
{
    wipetest::inspectFreedBlock(p);
    std::free(p);
}

void* watchedRealloc(void* p, size_t n, const char* file, int line)
{
    if (p == nullptr) return watchedMalloc(n, file, line);
    void* moved = std::malloc(n ? n : 1);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, p, std::min(n, malloc_usable_size(p)));
    watchedFree(p, file, line);
    return moved;
}

// Before main, so before OpenSSL's first allocation (after it, OpenSSL refuses).
const bool g_opensslWatched = CRYPTO_set_mem_functions(watchedMalloc, watchedRealloc, watchedFree) == 1;

// What the host verifies; no test data holds it in a plain container.
constexpr unsigned char kPin[12] = {'8', '3', '0', '5', '1', '9', '4', '7', '2', '6', '0', '8'};

// Session keys of a test session, kept in no plain container either.
constexpr unsigned char kSessionEnc[16] = {0xE1, 0x7A, 0x02, 0x9C, 0x55, 0x3B, 0xD0, 0x48,
                                           0x86, 0x1F, 0xC4, 0x2D, 0x73, 0xAE, 0x09, 0x6B};
constexpr unsigned char kSessionMac[16] = {0x3C, 0x91, 0x5E, 0x07, 0xB8, 0x24, 0xF6, 0x6D,
                                           0x12, 0xA9, 0x40, 0xDB, 0x8F, 0x35, 0xC7, 0x5A};

/// Answers every command with 6982 in clear, so that nothing is unwrapped.
class RefusingCard : public isotest::StubApduStack
{
public:
    LONG transmit(const iso7816::CommandApdu&, std::unique_ptr<ResponseApdu>& r, bool) override
    {
        r = std::make_unique<ResponseApduBuffer>(Bytes(), 0x6982);
        return 0;
    }
};

/// The first 16 bytes of SHA-1 (secret || 00 00 00 counter): a PACE session key of AES-128 (TR-03110 A.2.3), by
/// OpenSSL.
std::vector<uint8_t> sessionKey(const std::vector<uint8_t>& secret, uint8_t counter)
{
    std::vector<uint8_t> input = secret;
    input.insert(input.end(), {0, 0, 0, counter});
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &n, EVP_sha1(), nullptr);
    digest.resize(16);
    return digest;
}

}  // namespace

TEST(WipedSmSecrets, PinUnderSecureMessagingLeavesNoClearCopyBehind)
{
    for (crypto::CipherType type : {crypto::CIPHER_AES_128, crypto::CIPHER_3DES_112}) {
        SCOPED_TRACE(type == crypto::CIPHER_AES_128 ? "AES" : "3DES");
        RefusingCard card;
        pace::PaceEncapsulationLayer layer(&card);
        const std::vector<uint8_t> keyBytes(16, 0x4B);
        auto key = crypto::createCipherKey(type, crypto::MODE_CBC, 0, core::IntBuffer<uint8_t>(keyBytes));
        ASSERT_TRUE(key);
        layer.startSession();
        layer.setSessionKeys(
            std::make_unique<crypto::SymmetricCipher>(std::move(key)),
            crypto::createMac(type == crypto::CIPHER_AES_128 ? crypto::MAC_AES128_CMAC : crypto::MAC_ISO9797_ALG3,
                              core::IntBuffer<uint8_t>(keyBytes)));
        CommandApduBuffer verify(0x00, 0x20, 0x00, 0x81, Bytes(kPin, sizeof kPin), 0);
        verify.setCommandDataSensitive(true);
        std::unique_ptr<ResponseApdu> r;
        wipetest::watchFreedBlocks(kPin, sizeof kPin);
        const LONG rc = layer.transmit(verify, r, false);
        EXPECT_EQ(wipetest::stopWatching(), 0) << "a copy of the PIN was freed without being wiped";
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(r->getSw(), 0x6982);
    }
}

TEST(WipedSmSecrets, SessionKeysHandedToTheCacheLeaveNoClearCopyBehind)
{
    pace::PaceProtocolInfo info;
    info.oid = "0.4.0.127.0.7.2.2.4.2.2";  // ECDH generic mapping, AES-128
    info.version = 2;
    info.parameterId = 13;
    RefusingCard card;
    pace::PACE p(&card);
    p.setProtocol(info);
    size_t reported = 0;
    p.setSmKeysCallbacks({[](int&, std::vector<uint8_t>&, int&, std::vector<uint8_t>&) {},
                          [&](int, const std::vector<uint8_t>& enc, int, const std::vector<uint8_t>& mac) {
                              reported += enc.size() + mac.size();
                          }});
    const std::vector<uint8_t> secret(32, 0x5C);
    const std::vector<uint8_t> encKey = sessionKey(secret, 1), macKey = sessionKey(secret, 2);

    wipetest::watchFreedBlocks(macKey.data(), macKey.size());
    auto mac = p.deriveMacKey(secret);
    EXPECT_EQ(wipetest::stopWatching(), 0) << "a copy of the MAC key was freed without being wiped";
    ASSERT_TRUE(mac);
    wipetest::watchFreedBlocks(encKey.data(), encKey.size());
    auto cipher = p.deriveEncKey(secret);
    EXPECT_EQ(wipetest::stopWatching(), 0) << "a copy of the encryption key was freed without being wiped";
    ASSERT_TRUE(cipher);
    EXPECT_EQ(reported, 32u) << "both keys went to the cache";
    // The keys watched for are those derived: the MAC of a block under the known key agrees.
    auto known = crypto::createMac(crypto::MAC_AES128_CMAC, core::IntBuffer<uint8_t>(macKey));
    const std::vector<uint8_t> block(16, 0x01);
    EXPECT_EQ(mac->digest(block), known->digest(block));
}

TEST(WipedSmSecrets, SessionEndWipesTheKeysItsContextsKept)
{
    ASSERT_TRUE(g_opensslWatched) << "OpenSSL allocated before its free function could be watched";
    // The watch sees what OpenSSL frees without wiping.
    wipetest::watchFreedBlocks(kSessionEnc, sizeof kSessionEnc);
    OPENSSL_free(OPENSSL_memdup(kSessionEnc, sizeof kSessionEnc));
    EXPECT_EQ(wipetest::stopWatching(), 1);

    for (crypto::CipherType type : {crypto::CIPHER_AES_128, crypto::CIPHER_3DES_112}) {
        for (const unsigned char* watched : {kSessionEnc, kSessionMac}) {
            SCOPED_TRACE(std::string(type == crypto::CIPHER_AES_128 ? "AES" : "3DES") +
                         (watched == kSessionEnc ? " encryption key" : " MAC key"));
            RefusingCard card;
            pace::PaceEncapsulationLayer layer(&card);
            auto key = crypto::createCipherKey(type, crypto::MODE_CBC, 0,
                                               core::IntBuffer<uint8_t>(kSessionEnc, sizeof kSessionEnc));
            ASSERT_TRUE(key);
            layer.startSession();
            layer.setSessionKeys(
                std::make_unique<crypto::SymmetricCipher>(std::move(key)),
                crypto::createMac(type == crypto::CIPHER_AES_128 ? crypto::MAC_AES128_CMAC : crypto::MAC_ISO9797_ALG3,
                                  core::IntBuffer<uint8_t>(kSessionMac, sizeof kSessionMac)));
            // Commands with data key the session's contexts: the cipher's (cryptogram and, for AES, the IV from the
            // counter) and the MAC's.
            for (int i = 0; i < 3; ++i) {
                std::unique_ptr<ResponseApdu> r;
                ASSERT_EQ(
                    layer.transmit(CommandApduBuffer(0x00, 0xD6, 0x00, 0x00, Bytes(kPin, sizeof kPin), 0), r, false),
                    0);
                EXPECT_EQ(r->getSw(), 0x6982);
            }
            wipetest::watchFreedBlocks(watched, 16);
            layer.resetSession();
            EXPECT_EQ(wipetest::stopWatching(), 0) << "a session key was freed without being wiped";
            EXPECT_FALSE(layer.isSmSessionOpen());
        }
    }
}

namespace {

// A PACE nonce s and a mapping result of a test run, kept in no plain container.
constexpr unsigned char kNonce[16] = {0x6E, 0xC4, 0x19, 0xA7, 0x3B, 0x52, 0xF0, 0x8D,
                                      0x24, 0x9E, 0x61, 0xB5, 0x0A, 0xD7, 0x38, 0xCF};
constexpr unsigned char kDhMappingSecret[32] = {0x5D, 0x13, 0xA8, 0x72, 0xE4, 0x09, 0xC6, 0x3F, 0x91, 0x2B, 0x7E,
                                                0xD0, 0x45, 0xB8, 0x1C, 0x66, 0xF3, 0x0E, 0x87, 0x29, 0xAD, 0x54,
                                                0xC1, 0x7A, 0x38, 0xE6, 0x0B, 0x9F, 0x42, 0xD5, 0x17, 0x8C};

/// k * G on brainpoolP256r1, uncompressed, by OpenSSL: a valid mapping point H.
core::IntBuffer<uint8_t> brainpoolPoint(unsigned long k)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_brainpoolP256r1);
    EC_POINT* point = EC_POINT_new(group);
    BIGNUM* scalar = BN_new();
    BN_set_word(scalar, k);
    EC_POINT_mul(group, point, scalar, nullptr, nullptr, nullptr);
    core::IntBuffer<uint8_t> out(65);
    EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    BN_free(scalar);
    EC_POINT_free(point);
    EC_GROUP_free(group);
    return out;
}

}  // namespace

TEST(WipedSmSecrets, NonceAndMappingResultLeaveNoClearCopyBehind)
{
    ASSERT_TRUE(g_opensslWatched) << "OpenSSL allocated before its free function could be watched";
    const core::IntBuffer<uint8_t> nonce(kNonce, sizeof kNonce);
    const core::IntBuffer<uint8_t> point = brainpoolPoint(7);
    const core::IntBuffer<uint8_t> dhSecret(kDhMappingSecret, sizeof kDhMappingSecret);
    const struct
    {
        const char* name;
        const char* oid;
        int parameterId;
        const core::IntBuffer<uint8_t>& result;
    } mappings[] = {
        {"generic ECDH", "0.4.0.127.0.7.2.2.4.2.2", 13, point},
        {"generic DH", "0.4.0.127.0.7.2.2.4.1.2", 0, dhSecret},
        {"integrated ECDH", "0.4.0.127.0.7.2.2.4.4.2", 13, dhSecret},
    };
    for (const auto& m : mappings) {
        SCOPED_TRACE(m.name);
        pace::PaceProtocolInfo info;
        info.oid = m.oid;
        info.version = 2;
        info.parameterId = m.parameterId;
        auto mapping = pace::createMapping(info);
        ASSERT_TRUE(mapping);
        // The mapping's result: the whole point of the generic ECDH mapping, the first 32 bytes otherwise.
        for (const auto& [watched, length] :
             {std::pair{kNonce, sizeof kNonce},
              std::pair{m.result.data() + (m.result.size() == 65 ? 1 : 0), std::min<size_t>(m.result.size(), 64)}}) {
            wipetest::watchFreedBlocks(watched, length);
            const auto mapped = mapping->mapDomainParameters(nonce, m.result);
            EXPECT_EQ(wipetest::stopWatching(), 0)
                << (watched == kNonce ? "a copy of the nonce" : "a copy of the mapping result")
                << " was freed without being wiped";
            EXPECT_TRUE(mapped);
        }
    }
}

TEST(WipedSmSecrets, DecryptedNonceLeavesNoClearCopyBehind)
{
    // The card's encrypted nonce z = E(K_pi, s) for the CAN, by OpenSSL: K_pi is the first 16 bytes of
    // SHA-1(CAN || 00 00 00 03) (TR-03110 A.2.3, AES-128), the IV zero.
    const std::vector<uint8_t> can{'4', '8', '2', '9', '1', '5'};
    std::vector<uint8_t> input = can;
    input.insert(input.end(), {0, 0, 0, 3});
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha1(), nullptr);
    const unsigned char iv[16] = {};
    std::vector<uint8_t> encrypted(32);
    int n = 0, tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, digest, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, encrypted.data(), &n, kNonce, sizeof kNonce);
    EVP_EncryptFinal_ex(ctx, encrypted.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    encrypted.resize(static_cast<size_t>(n + tail));

    pace::PaceProtocolInfo info;
    info.oid = "0.4.0.127.0.7.2.2.4.2.2";
    info.version = 2;
    info.parameterId = 13;
    RefusingCard card;
    pace::PACE p(&card);
    p.setProtocol(info);
    wipetest::watchFreedBlocks(kNonce, sizeof kNonce);
    {
        const auto nonce = p.decryptNonce(2, core::IntBuffer<uint8_t>(can), encrypted);
        ASSERT_EQ(nonce.size(), sizeof kNonce);
        EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), kNonce)) << "the nonce openssl encrypted";
    }
    EXPECT_EQ(wipetest::stopWatching(), 0) << "a copy of the nonce was freed without being wiped";
}
