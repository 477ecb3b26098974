// The card service's whole road against the simulated card: a scenario with keys made by OpenSSL, and one
// flow of selection, cached reads, PIN verification, change, blocking and unblocking, signatures,
// decipherment and key agreement. The flow runs in-process and through real PC/SC; a peer checks the
// cryptographic results (OpenSSL in-process, or the openssl command line).
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>
#include <string>

#include "ScriptedApduStack.h"
#include "scframework/card/CardService.h"

namespace cardtest {

using namespace scframework::card;
using namespace scframework::datamodel;

// Makes keys, describes a card that holds them, and drives one card service through its operations
// on that card. A caller runs makeKeys, loads the card from scenarioText, and passes a stack that
// reaches it to runServiceFlow with a peer that does the opposite half of the cryptography. The
// steps of the flow share one session: the public keys read first serve the later checks, and PIN
// state, tries and PIN value carry over from step to step. Moving a step therefore changes what
// the following ones must expect.
inline const std::vector<unsigned char> kPkcs15Aid = fromHex("A000000063504B43532D3135");
// The scenario gives this key to the card and the flow answers the challenge with it, so both
// sides must use the same constant. Its 16 bytes are an AES-128 key.
inline const std::vector<unsigned char> kAdminKey = fromHex("000102030405060708090A0B0C0D0E0F");

// The scenario names the PEM files by path, so they must still exist when it is loaded.
struct Keys
{
    std::string dir;
    std::string rsaPem, ecPem;
    std::vector<unsigned char> rsaPublic, ecPublic;  // DER SubjectPublicKeyInfo
};

inline std::vector<unsigned char> publicDer(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    // With a null pointer OpenSSL allocates the buffer itself, so it is released with
    // OPENSSL_free. A failure gives a length of zero or less and thus an empty vector.
    const int n = i2d_PUBKEY(key, &der);
    std::vector<unsigned char> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// Writes the private key as PEM without encryption, as no cipher is given. The file is closed
// whether or not the write succeeds.
inline bool writeKey(EVP_PKEY* key, const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    return ok;
}

/// Makes an RSA-2048 and a P-256 key in a fresh folder.
inline bool makeKeys(Keys& keys)
{
    // mkdtemp writes the folder's name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char templ[] = "/tmp/tessel-cardsvc-XXXXXX";
    if (!mkdtemp(templ)) return false;
    keys.dir = templ;
    keys.rsaPem = keys.dir + "/rsa.pem";
    keys.ecPem = keys.dir + "/ec.pem";
    // The function takes variable arguments and reads the RSA size as a size_t; a plain int would
    // have the wrong width.
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    // The chain stops at the first failure, so writeKey does not get a null key.
    const bool ok = rsa && ec && writeKey(rsa, keys.rsaPem) && writeKey(ec, keys.ecPem);
    if (ok) {
        keys.rsaPublic = publicDer(rsa);
        keys.ecPublic = publicDer(ec);
    }
    // Freeing a null key does nothing, so these two calls also serve the failed case.
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(ec);
    return ok;
}

inline std::string scenarioText(const Keys& keys)
{
    std::string dataObject = "DF660B00000000000001020000";
    // PIN values are the hex of their characters: 31323334 is "1234". Both keys need PIN 81, which
    // is why the flow verifies it before signing, and PIN 81 can be unblocked by 82. References,
    // tries and the length of 700 are repeated in flowProfile and in the checks of the flow, so
    // they have to change together.
    return std::string("{\"protocol\": \"T=1\", \"files\": [") +
           "{\"path\": \"3F00/5015\", \"type\": \"DF\", \"aid\": \"A000000063504B43532D3135\"}," +
           "{\"path\": \"3F00/5015/4401\", \"type\": \"EF\", \"data\": \"" +
           toHex(keys.rsaPublic.data(), keys.rsaPublic.size()) + "\"}," +
           "{\"path\": \"3F00/5015/4402\", \"type\": \"EF\", \"data\": \"" +
           toHex(keys.ecPublic.data(), keys.ecPublic.size()) + "\"}," +
           "{\"path\": \"3F00/5015/5032\", \"type\": \"EF\", \"size\": 700}]," +
           "\"pins\": [{\"ref\": \"81\", \"value\": \"31323334\", \"tries\": 3, \"unblockedBy\": \"82\"}," +
           "{\"ref\": \"82\", \"value\": \"3132333435363738\", \"tries\": 3}]," +
           "\"keys\": [{\"ref\": \"01\", \"pem\": \"" + keys.rsaPem +
           "\", \"pin\": \"81\"}, {\"ref\": \"02\", \"pem\": \"" + keys.ecPem + "\", \"pin\": \"81\"}]," +
           "\"dataObjects\": [{\"tag\": \"DF66\", \"value\": \"" + dataObject + "\"}]," + "\"adminKey\": {\"aes\": \"" +
           toHex(kAdminKey.data(), kAdminKey.size()) + "\"}}";
}

/// Checks signatures and makes cryptograms with the public keys the service read.
class Peer
{
public:
    virtual ~Peer() = default;
    // The hash is already computed and must not be hashed again. An RSA signature is passed as the
    // card gave it; an ECDSA one must first go through rawToDer.
    virtual bool verify(const std::vector<unsigned char>& publicKey, const std::vector<unsigned char>& hash,
                        const std::vector<unsigned char>& derSignature, bool rsa) = 0;
    virtual std::vector<unsigned char> encrypt(const std::vector<unsigned char>& publicKey,
                                               const std::vector<unsigned char>& plain) = 0;
};

/// Counts the commands that reach the stack below.
class CountingLayer : public scframework::iso7816::ApduStackLayer
{
public:
    using ApduStackLayer::ApduStackLayer;
    size_t count = 0;
    LONG transmit(const scframework::iso7816::CommandApdu& command,
                  std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool holds) override
    {
        // Counted before the command is passed on, so a command that fails below counts too.
        ++count;
        return lower->transmit(command, response, holds);
    }
};

// The characters go in without a terminating zero, so "1234" is the four bytes that the scenario
// stores for the PIN.
inline SecretPtr secretOf(const std::string& text)
{
    return scframework::core::ProtectedBuffer::create(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

inline std::vector<unsigned char> sha256(const std::string& text)
{
    std::vector<unsigned char> out(32);
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

/// r || s to a DER ECDSA signature.
inline std::vector<unsigned char> rawToDer(const std::vector<unsigned char>& raw)
{
    const int half = static_cast<int>(raw.size() / 2);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature object takes over both numbers, so freeing it frees them as well. For P-256
    // the raw form has 64 bytes, the first 32 for r and the last 32 for s.
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), half, nullptr), BN_bin2bn(raw.data() + half, half, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &der);
    std::vector<unsigned char> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// Makes a fresh key pair and derives the secret from its private half and the card's public key.
// The public point is handed out, so that the card can reach the same secret from its own private
// key.
inline std::vector<unsigned char> ecdhWith(const std::vector<unsigned char>& cardPublic,
                                           std::vector<unsigned char>& ownPoint)
{
    // d2i_PUBKEY moves the pointer it is given, so it gets a copy.
    const unsigned char* p = cardPublic.data();
    EVP_PKEY* card = d2i_PUBKEY(nullptr, &p, static_cast<long>(cardPublic.size()));
    EVP_PKEY* own = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    // An uncompressed P-256 point takes 65 bytes, one for the form and 32 for each coordinate, so
    // 80 are enough.
    unsigned char point[80];
    size_t pointLength = 0;
    EVP_PKEY_get_octet_string_param(own, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLength);
    ownPoint.assign(point, point + pointLength);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    size_t n = 0;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, card);
    // The first call, without a buffer, only gives the length; the second one fills the buffer
    // made from it.
    EVP_PKEY_derive(ctx, nullptr, &n);
    std::vector<unsigned char> secret(n);
    EVP_PKEY_derive(ctx, secret.data(), &n);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(own);
    EVP_PKEY_free(card);
    return secret;
}

inline std::vector<unsigned char> aesEcb(const std::vector<unsigned char>& key, const std::vector<unsigned char>& in)
{
    std::vector<unsigned char> out(in.size() + 16);
    int n = 0, tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    // Without padding the input must be a multiple of 16 bytes and the output is as long as the
    // input. With padding the 16-byte challenge would give 32 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// The second argument of each credential is the number by which the flow calls it: 1 for the PIN,
// 2 for the PUK, 3 for the administrator key. The third is the reference on the card, and 0x81 and
// 0x82 must match the pins in scenarioText.
inline std::unique_ptr<CardProfile> flowProfile()
{
    auto profile = std::make_unique<CardProfile>("flow");
    PinAttribute plain;
    plain.padded = false;
    plain.reservedSize = 0;
    profile->addGlobalCredential(std::make_unique<PasswordCredential>(0, 1, 0x81, "User PIN", false, plain));
    PinAttribute puk = plain;
    // The PUK shares the unpadded form of the PIN but has eight digits as its minimum, the length
    // of the value on the card.
    puk.minSize = 8;
    profile->addGlobalCredential(std::make_unique<PasswordCredential>(0, 2, 0x82, "PUK", false, puk));
    profile->addGlobalCredential(std::make_unique<ChallengeResponseCredential>(3, 3, 0x01, "Admin key", false));
    return profile;
}

/// The whole flow over a stack that reaches the simulated card with scenarioText(keys).
inline void runServiceFlow(scframework::iso7816::ApduStack& stack, Peer& peer)
{
    // Sits between the service and the real stack, so the flow can tell a cached read from one
    // that reaches the card.
    CountingLayer counter(&stack);
    CardService service(&counter, scframework::iso7816::Aid(kPkcs15Aid.data(), kPkcs15Aid.size()),
                        scframework::iso7816::Aid(), 1);
    service.installCardProfile(flowProfile());
    std::map<std::string, ByteVector> cache;
    // Both storing callbacks overwrite an entry that is already there. The last one returns false
    // for an unknown key, which tells the service that it has to read the card.
    service.setCacheCallbacks({[&](const std::string& k) { cache.erase(k); },
                               [&](const std::string& k, const ByteVector& v) { cache[k] = v; },
                               [&](const std::string& k, const ByteVector& v) { cache[k] = v; },
                               [&](const std::string& k, ByteVector& out) {
                                   const auto it = cache.find(k);
                                   if (it == cache.end()) return false;
                                   out = it->second;
                                   return true;
                               }});
    const std::list<std::vector<unsigned char>> app{kPkcs15Aid};

    ASSERT_EQ(0u, service.selectApplication(false));
    ByteVector rsaPublic, ecPublic, large;
    ASSERT_EQ(0u, service.readFile(ObjectPath(app, 0x4401), rsaPublic, false, false));
    ASSERT_EQ(0u, service.readFile(ObjectPath(app, 0x4402), ecPublic, false, false));
    // A short answer carries at most 256 bytes, so this file of 700 shows that longer contents
    // arrive complete.
    ASSERT_EQ(0u, service.readFile(ObjectPath(app, 0x5032), large, false, false));
    EXPECT_EQ(700u, large.size());
    // Taken after the first read has filled the cache; an unchanged count then shows that the
    // second read sent no command.
    const size_t before = counter.count;
    ByteVector again;
    ASSERT_EQ(0u, service.readFile(ObjectPath(app, 0x4401), again, false, false));
    EXPECT_EQ(before, counter.count) << "a second read goes to the card";
    EXPECT_EQ(rsaPublic, again);

    int32_t version = 0;
    EXPECT_EQ(0u, service.getAppletVersion(version));
    // The bytes 01 02 in the data object of scenarioText come back as this number.
    EXPECT_EQ(0x0102, version);

    // Wrong PIN with the tries left, then the right one.
    uint8_t tries = 0;
    EXPECT_EQ(service_code::kWrongPin, service.authenticate(1, secretOf("9999"), tries));
    // The scenario starts with 3 tries and one was used.
    EXPECT_EQ(2, tries);
    EXPECT_EQ(0u, service.authenticate(1, secretOf("1234"), tries));
    PinInfo info{};
    EXPECT_EQ(0u, service.getPinStatus(1, info, false));
    EXPECT_EQ(1, info.verified);

    // Signatures, checked by the peer against the keys the service read.
    const std::vector<unsigned char> hash = sha256("the data to sign");
    ByteVector signature;
    ASSERT_EQ(0u, service.computeSignature(1, 64, 0, hash, signature));
    // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
    EXPECT_EQ(256u, signature.size());
    EXPECT_TRUE(peer.verify(rsaPublic, hash, signature, true));
    ByteVector ecSignature;
    ASSERT_EQ(0u, service.computeSignature(2, 0x1044, 0, hash, ecSignature));
    EXPECT_EQ(64u, ecSignature.size());
    EXPECT_TRUE(peer.verify(ecPublic, hash, rawToDer(ecSignature), false));
    // One flipped bit in the hash must make the check fail; this shows that the peer does not
    // simply accept every signature.
    std::vector<unsigned char> tampered = hash;
    tampered[0] ^= 1;
    EXPECT_FALSE(peer.verify(ecPublic, tampered, rawToDer(ecSignature), false));

    // Decipherment of what the peer encrypted, and key agreement.
    const std::vector<unsigned char> plain = fromHex("53656372657420666F72207468652063617264");
    const std::vector<unsigned char> cryptogram = peer.encrypt(rsaPublic, plain);
    // A peer that fails may return an empty vector, so the size is checked before the card gets
    // the cryptogram.
    ASSERT_EQ(256u, cryptogram.size());
    ByteVector decrypted;
    ASSERT_EQ(0u, service.decrypt(1, 1, cryptogram, decrypted, {}));
    EXPECT_EQ(plain, decrypted);
    std::vector<unsigned char> ownPoint;
    // Each side uses its own private key and the other's public point, so the two secrets are
    // equal only if the card works with the private key that belongs to ecPublic.
    const std::vector<unsigned char> shared = ecdhWith(ecPublic, ownPoint);
    ByteVector agreed;
    ASSERT_EQ(0u, service.decipher(2, 0x1050, ownPoint, agreed));
    EXPECT_EQ(shared, agreed);

    // Change, then block with the last try, then unblock with the PUK's session.
    EXPECT_EQ(0u, service.changeCredential(1, secretOf("1234"), secretOf("5678")));
    // The right PIN restores the counter to 3, which is why the next wrong one leaves 2.
    EXPECT_EQ(0u, service.authenticate(1, secretOf("5678"), tries));
    EXPECT_EQ(service_code::kWrongPin, service.authenticate(1, secretOf("0000"), tries));
    EXPECT_EQ(2, tries);
    EXPECT_EQ(service_code::kWrongPin, service.authenticate(1, secretOf("0000"), tries));
    EXPECT_EQ(1, tries);
    // The third wrong PIN in a row reports the block itself and no longer a wrong PIN. After that
    // even the right value, 5678, is refused.
    EXPECT_EQ(service_code::kBlocked, service.authenticate(1, secretOf("0000"), tries));
    EXPECT_EQ(0, tries);
    EXPECT_EQ(service_code::kBlocked, service.authenticate(1, secretOf("5678"), tries));
    ByteVector refused;
    // Key 1 is bound to the blocked PIN, so signing is refused and the output stays empty.
    EXPECT_EQ(service_code::kSecurityStatus, service.computeSignature(1, 64, 0, hash, refused));
    EXPECT_TRUE(refused.empty());
    // Unblocking is refused until the PUK has been verified in this session, so the same call
    // succeeds only after the next step. It also sets the new PIN, and 5678 is no longer used.
    EXPECT_EQ(service_code::kSecurityStatus, service.unblockCredential(1, secretOf("4321")));
    EXPECT_EQ(0u, service.authenticate(2, secretOf("12345678"), tries));
    EXPECT_EQ(0u, service.unblockCredential(1, secretOf("4321")));
    EXPECT_EQ(0u, service.authenticate(1, secretOf("4321"), tries));
    EXPECT_EQ(0u, service.deauthenticate(1));
    // Cleared so that nothing is left from the earlier query; the 3 tries checked below can then
    // come only from this call.
    info = PinInfo{};
    EXPECT_EQ(0u, service.getPinStatus(1, info, false));
    EXPECT_EQ(0, info.verified);
    EXPECT_EQ(3, info.triesLeft);

    // The administrator key answers a challenge of the card.
    ByteVector challenge;
    // Sixteen bytes are exactly one AES block, as aesEcb needs. The answer belongs to this
    // challenge, so it is computed and sent before another one is requested.
    ASSERT_EQ(0u, service.getCard()->getChallenge(challenge, 16));
    ASSERT_EQ(16u, challenge.size());
    const std::vector<unsigned char> response = aesEcb(kAdminKey, challenge);
    EXPECT_EQ(0u, service.authenticate(3, scframework::core::ProtectedBuffer::create(response.data(), response.size()),
                                       tries));
}

}  // namespace cardtest
