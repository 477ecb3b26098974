// The card service against the simulated card in-process, with OpenSSL as the peer that checks the results.
#include <gtest/gtest.h>

#include "ServiceFlow.h"
#include "scframework/iso7816/SCardReader.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimApduStack.h"
#include "tools/cardsim/SimPcsc.h"

using namespace cardtest;

namespace {
// Runs one service flow twice against a simulated card in the same process, once with T=1 straight
// behind an APDU stack and once with T=0 through the real reader class over a simulated PC/SC
// layer. The peer class stands outside the service: it takes the public key bytes that the flow
// hands it, checks signatures and makes cryptograms with OpenSSL, so the checks do not rely on the
// service's own code.
class OpensslPeer : public Peer
{
public:
    static EVP_PKEY* load(const std::vector<unsigned char>& der)
    {
        // d2i_PUBKEY moves the pointer it is given past the bytes it read, so it gets a local copy
        // of the vector's pointer; the caller frees the returned key.
        const unsigned char* p = der.data();
        return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    }
    bool verify(const std::vector<unsigned char>& publicKey, const std::vector<unsigned char>& hash,
                const std::vector<unsigned char>& signature, bool rsa) override
    {
        EVP_PKEY* key = load(publicKey);
        EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
        bool ok = ctx && EVP_PKEY_verify_init(ctx) > 0;
        if (ok && rsa)
            ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                 EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0;
        // A result of 1 means a valid signature; 0 is a mismatch and a negative value an error, so
        // a test for non-zero would accept errors.
        ok = ok && EVP_PKEY_verify(ctx, signature.data(), signature.size(), hash.data(), hash.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        return ok;
    }
    std::vector<unsigned char> encrypt(const std::vector<unsigned char>& publicKey,
                                       const std::vector<unsigned char>& plain) override
    {
        EVP_PKEY* key = load(publicKey);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        size_t n = 0;
        std::vector<unsigned char> out;
        // The first call with a null buffer yields the largest output size, the second the actual
        // length, hence the second resize.
        if (EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size()) > 0) {
            out.resize(n);
            if (EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()) > 0)
                out.resize(n);
            else
                out.clear();
        }
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        return out;
    }
};
}  // namespace

TEST(CardServiceOnSimulatedCard, WholeFlowInProcess)
{
    Keys keys;
    ASSERT_TRUE(makeKeys(keys));
    OpensslPeer peer;
    {
        SCOPED_TRACE("T=1 behind the APDU stack");
        tessel::cardsim::SimCard card;
        std::string error;
        ASSERT_TRUE(tessel::cardsim::loadScenarioText(scenarioText(keys), card, error)) << error;
        tessel::cardsim::SimApduStack stack(card);
        runServiceFlow(stack, peer);
    }
    {
        // T=0 through the real reader: GET RESPONSE and ENVELOPE come from its rules.
        SCOPED_TRACE("T=0 behind the reader");
        tessel::cardsim::SimCard card;
        std::string error;
        ASSERT_TRUE(tessel::cardsim::loadScenarioText(scenarioText(keys), card, error)) << error;
        card.setProtocol(tessel::cardsim::SimCard::Protocol::T0);
        tessel::cardsim::SimPcsc pcsc(card);
        scframework::platform::setPcsc(&pcsc);
        {
            // The inner scope ends the reader before the simulated PC/SC is taken away, so its
            // destructor still finds it.
            scframework::iso7816::SCardReader reader(1, 1, 1, true);
            runServiceFlow(reader, peer);
        }
        scframework::platform::setPcsc(nullptr);
    }
    std::remove(keys.rsaPem.c_str());
    std::remove(keys.ecPem.c_str());
    rmdir(keys.dir.c_str());
}
