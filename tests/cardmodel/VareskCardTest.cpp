// The edition card object's own rules: the family's ATR under its mask, the secure-messaging decision, and the
// administrator's AES challenge response, checked against an independent computation with OpenSSL's CMAC.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <vector>

#include "minidriver/card/VareskSmartcard.h"
#include "platform/StatusCodes.h"

namespace {

using namespace tessel::minidriver;
using Bytes = std::vector<unsigned char>;

// Checks plain functions of the card object without any card or reader: the ATR match, the two
// secure-messaging decisions and the AES challenge response. The decisions are driven by tables of
// settings with the answer in the last column. For the response, opensslCbc and opensslCmac
// recompute what aesChallengeResponse should deliver: the padded input encrypted, followed by a
// MAC over that ciphertext.
Bytes fromHex(const char* hex)
{
    Bytes out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

TEST(VareskCard, AtrOfTheFamilyMatchesWhateverItsCheckByte)
{
    Bytes atr = fromHex("3BDC960080B1FE451F830012233F54654944320F9000C3");
    EXPECT_TRUE(matchAtrWithMask(atr));
    // The last byte changes from C3 to 00 and the ATR still matches, so the mask ignores that
    // position.
    atr.back() = 0x00;
    EXPECT_TRUE(matchAtrWithMask(atr));
    // One flipped bit in a position the mask does cover. The altered last byte stays, but the
    // check before has shown that it does not matter.
    atr[5] ^= 0x01;
    EXPECT_FALSE(matchAtrWithMask(atr));
    // The same ATR without its last byte, 22 bytes instead of 23: the length must agree even
    // though the value of that byte is ignored.
    EXPECT_FALSE(matchAtrWithMask(fromHex("3BDC960080B1FE451F830012233F54654944320F9000")));
    EXPECT_FALSE(matchAtrWithMask({}));
}

TEST(VareskCard, SecureMessagingFollowsTheCardUnlessForcedAndTheProbeFollowsTheSettings)
{
    // In these rows a probe takes place if nothing is cached, disable is off, and either force is
    // set or the card is contactless with contactlessOnly set. The second and third rows differ
    // only in contactlessOnly, and the answer turns from true to false.
    struct Case
    {
        bool cached, disable, contactless, force, contactlessOnly, probe;
    };
    // Whether EF.CardAccess is asked for: DisableSM ends the probe, also over the air and against EnableForceSM;
    // a cached "on" needs no probe.
    const Case probes[] = {
        {false, false, false, false, true, false}, {false, false, true, false, true, true},
        {false, false, true, false, false, false}, {false, false, false, true, false, true},
        {false, true, true, false, true, false},   {false, true, false, true, true, false},
        {true, false, true, true, true, false},
    };
    for (const Case& c : probes) {
        SmDecisionInputs in;
        in.cachedSecureMessaging = c.cached;
        in.disableSm = c.disable;
        in.contactless = c.contactless;
        in.enableForceSm = c.force;
        in.enableSmContactlessOnly = c.contactlessOnly;
        EXPECT_EQ(probeForSecureMessaging(in), c.probe)
            << c.cached << c.disable << c.contactless << c.force << c.contactlessOnly;
    }
    struct Decision
    {
        bool cached, pace, force, expected;
    };
    // The card's word, a cached "on", or EnableForceSM (which DisableSM does not outweigh: it only ends the probe).
    const Decision decisions[] = {
        {false, false, false, false},
        {false, true, false, true},
        {true, false, false, true},
        {false, false, true, true},
    };
    for (const Decision& d : decisions) {
        SmDecisionInputs in;
        in.cachedSecureMessaging = d.cached;
        in.cardOffersPace = d.pace;
        in.enableForceSm = d.force;
        // Set in every row, so the three rows that expect true hold in spite of it.
        in.disableSm = true;
        EXPECT_EQ(decideSecureMessaging(in), d.expected) << d.cached << d.pace << d.force;
    }
}

// The cipher is named after the key's length, so a key of 24 bytes gives a CMAC with AES-192. On
// failure the result is empty, which makes the caller's comparison fail instead of matching by
// chance.
Bytes opensslCmac(const Bytes& key, const Bytes& data)
{
    const char* cipher = key.size() == 16 ? "AES-128-CBC" : key.size() == 24 ? "AES-192-CBC" : "AES-256-CBC";
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
                           OSSL_PARAM_construct_end()};
    // A CMAC is one AES block long, 16 bytes for each of the three key lengths.
    Bytes out(16);
    size_t n = 0;
    const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                    EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok) out.clear();
    return out;
}

// Encrypts with an all-zero start vector and without padding, so the data must already be a whole
// number of 16-byte blocks.
Bytes opensslCbc(const Bytes& key, const Bytes& data)
{
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 24 ? EVP_aes_192_cbc()
                                                  : EVP_aes_256_cbc();
    const unsigned char iv[16] = {};
    Bytes out(data.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

TEST(VareskCard, AesChallengeResponseOfEachKeyLengthUsesTheMacOfThatLength)
{
    const Bytes challenge = fromHex("0102030405060708");
    const Bytes cardId = fromHex("00112233445566778899AABBCCDDEEFF");
    // The challenge, the last 8 bytes of the identifier, 80 and zeros to a whole block.
    Bytes padded = challenge;
    // Traced: 8 challenge bytes and 8 identifier bytes make 16, the 0x80 makes 17, and zeros fill
    // up to 32. With the 16-byte tag the expected response is 48 bytes long.
    padded.insert(padded.end(), cardId.end() - 8, cardId.end());
    padded.push_back(0x80);
    while (padded.size() % 16) padded.push_back(0);
    for (size_t length : {16u, 24u, 32u}) {
        Bytes key(length);
        // Every key byte differs from the others, so a key that was cut or reordered would give
        // another result.
        for (size_t i = 0; i < length; ++i) key[i] = static_cast<unsigned char>(0x40 + i);
        Bytes response;
        // The declared size is in bits, 128, 192 or 256, while the key itself is counted in bytes.
        ASSERT_EQ(aesChallengeResponse(key, static_cast<uint32_t>(length * 8), challenge, cardId, response), 0u)
            << length;
        Bytes expected = opensslCbc(key, padded);
        // The MAC is taken over the ciphertext, not over the padded input, and uses the same key.
        const Bytes tag = opensslCmac(key, expected);
        expected.insert(expected.end(), tag.begin(), tag.end());
        EXPECT_EQ(response, expected) << length;
    }
}

TEST(VareskCard, AesChallengeResponseRefusesKeysOfAnotherLength)
{
    const Bytes challenge(8, 1), cardId(16, 2);
    // Not empty at the start, so the check below shows that a refusal clears the output.
    Bytes response{9};
    EXPECT_EQ(aesChallengeResponse(Bytes(20, 3), 0, challenge, cardId, response),
              static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
    EXPECT_TRUE(response.empty());
    // A key whose bytes do not match the size the card declares for it.
    EXPECT_EQ(aesChallengeResponse(Bytes(16, 3), 256, challenge, cardId, response),
              static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
    EXPECT_TRUE(response.empty());
}

}  // namespace
