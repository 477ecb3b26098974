// The card service under PACE against the simulated card in-process (libeac as the card's PACE side): the same
// flow and results as in clear, a wrong password and a lost session.
#include <gtest/gtest.h>

#include "PaceFlows.h"

using namespace pacetest;

namespace {

class OpensslPeer : public cardtest::Peer
{
public:
    static EVP_PKEY* load(const std::vector<unsigned char>& der)
    {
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
        ok = ok && EVP_PKEY_verify(ctx, signature.data(), signature.size(), hash.data(), hash.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        return ok;
    }
    std::vector<unsigned char> encrypt(const std::vector<unsigned char>& publicKey,
                                       const std::vector<unsigned char>& plain) override
    {
        EVP_PKEY* key = load(publicKey);
        EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
        size_t n = 0;
        std::vector<unsigned char> out;
        if (ctx && EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size()) > 0) {
            out.resize(n);
            if (EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()) <= 0) out.clear();
            out.resize(n);
        }
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(key);
        return out;
    }
};

struct Sim
{
    tessel::cardsim::SimCard card;
    std::unique_ptr<tessel::cardsim::SimApduStack> stack;
    explicit Sim(const std::string& scenario)
    {
        std::string error;
        EXPECT_TRUE(tessel::cardsim::loadScenarioText(scenario, card, error)) << error;
        stack = std::make_unique<tessel::cardsim::SimApduStack>(card);
    }
};

}  // namespace

TEST(PaceServiceSim, WholeServiceFlowUnderSecureMessaging)
{
    cardtest::Keys keys;
    ASSERT_TRUE(cardtest::makeKeys(keys));
    OpensslPeer peer;
    for (const auto& [protocol, id] : {std::pair{kEcdhGmAes128, 13}, std::pair{kEcdhGmAes256, 12}}) {
        SCOPED_TRACE(protocol + " " + std::to_string(id));
        Sim sim(serviceScenario(keys, protocol, id));
        PaceChannel channel(sim.stack.get(), 2, kCan);
        cardtest::runServiceFlow(channel.stack, peer);
        EXPECT_TRUE(channel.stack.isSmSessionOpen());
        // Nothing but PACE, SELECT and EF.CardAccess went to the card in clear.
        for (const auto& c : sim.card.log())
            EXPECT_TRUE((c[0] & 0x0C) == 0x0C || c[1] == 0x22 || c[1] == 0x86 || c[1] == 0xA4 || c[1] == 0xB0)
                << std::hex << int(c[1]);
    }
    std::remove(keys.rsaPem.c_str());
    std::remove(keys.ecPem.c_str());
    rmdir(keys.dir.c_str());
}

TEST(PaceServiceSim, WrongPasswordFailsAtTheTokenStep)
{
    Sim sim(paceScenario(kEcdhGmAes128, 13));
    wrongPasswordFailsAtTheToken(*sim.stack);
    const auto& log = sim.card.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(0x86, log.back()[1]) << "the last command is the token step";
    EXPECT_EQ(0x00, log.back()[0]);
}

TEST(PaceServiceSim, LostSessionIsRunOnceAgainThenFailsCleanly)
{
    Sim sim(paceScenario(kEcdhGmAes128, 13));
    lostSessionIsRunOnceAgain(*sim.stack, [&] { sim.card.reset(); });
    const auto& log = sim.card.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(0x86, log.back()[1]) << "the failed re-run is the last thing the card saw: no command in clear";
}

// A card that offers domain parameters in EF.CardAccess which it then refuses (MSE:Set AT answered 6A80): the
// run fails at that step once; later commands of the stack fail at once, with no other run and nothing in clear.
TEST(PaceServiceSim, ProtocolStepRefusedByTheCardRunsOnce)
{
    std::string scenario = paceScenario(kEcdhGmAes128, 13);
    const std::string member = "\"pace\": {";
    scenario.insert(scenario.find(member) + member.size(), "\"refusedParameterIds\": [13], ");
    Sim sim(scenario);
    PaceChannel channel(sim.stack.get(), 2, kCan);
    std::unique_ptr<scframework::iso7816::ResponseApdu> r;
    for (int command = 0; command < 3; ++command) {
        SCOPED_TRACE(command);
        EXPECT_EQ(static_cast<LONG>(0x8010006A), channel.stack.transmit(selectPkcs15(), r, false));
        EXPECT_FALSE(channel.stack.isSmSessionOpen());
    }
    const auto& log = sim.card.log();
    size_t runs = 0;
    for (const auto& c : log) runs += c.size() > 3 && c[1] == 0x22 && c[2] == 0xC1 && c[3] == 0xA4;
    EXPECT_EQ(1u, runs);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(0x22, log.back()[1]) << "the refused MSE:Set AT is the last thing the card saw";
}

// A step whose command never reached the card (the card was reset under it) says nothing about the card: the
// next command runs PACE again, and it succeeds.
TEST(PaceServiceSim, ProtocolStepLostOnTheWayIsRunAgain)
{
    class ResetOnce : public tessel::cardsim::SimApduStack
    {
    public:
        using SimApduStack::SimApduStack;
        bool reset = false;
        LONG transmit(const scframework::iso7816::CommandApdu& command,
                      std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool holds) override
        {
            if (!reset && command.getIns() == 0x22) {
                reset = true;
                response.reset();
                return static_cast<LONG>(0x80100068);  // SCARD_W_RESET_CARD
            }
            return SimApduStack::transmit(command, response, holds);
        }
    };
    tessel::cardsim::SimCard card;
    std::string error;
    ASSERT_TRUE(tessel::cardsim::loadScenarioText(paceScenario(kEcdhGmAes128, 13), card, error)) << error;
    ResetOnce plain(card);
    PaceChannel channel(&plain, 2, kCan);
    std::unique_ptr<scframework::iso7816::ResponseApdu> r;
    EXPECT_EQ(static_cast<LONG>(0x8010006A), channel.stack.transmit(selectPkcs15(), r, false));
    ASSERT_TRUE(plain.reset);
    ASSERT_EQ(0, channel.stack.transmit(selectPkcs15(), r, false));
    ASSERT_TRUE(r);
    EXPECT_EQ(0x9000, r->getSw());
    EXPECT_TRUE(channel.stack.isSmSessionOpen());
}

TEST(PaceServiceSim, SecondStackTakesTheCachedSessionOver)
{
    // Two stacks for one reader (two processes of a session) share keys and counter through the callbacks.
    Sim sim(paceScenario(kEcdhGmAes128, 13));
    struct Cache
    {
        int encType = -1, macType = -1;
        std::vector<uint8_t> encKey, macKey, ssc;
        bool valid = false;
    } cache;
    auto install = [&](scframework::pace::PaceStack& stack) {
        stack.setSmKeysCallbacks({[&](int& et, std::vector<uint8_t>& ek, int& mt, std::vector<uint8_t>& mk) {
                                      et = cache.encType;
                                      ek = cache.encKey;
                                      mt = cache.macType;
                                      mk = cache.macKey;
                                  },
                                  [&](int et, const std::vector<uint8_t>& ek, int mt, const std::vector<uint8_t>& mk) {
                                      if (et != -1) cache.encType = et, cache.encKey = ek;
                                      if (mt != -1) cache.macType = mt, cache.macKey = mk;
                                  }});
        stack.setSmParametersCallbacks({[&](bool& valid, std::vector<uint8_t>& ssc, std::vector<uint8_t>&) {
                                            valid = cache.valid;
                                            if (!cache.ssc.empty()) ssc = cache.ssc;
                                        },
                                        [&](bool valid, const std::vector<uint8_t>& ssc, const std::vector<uint8_t>&) {
                                            cache.valid = valid;
                                            cache.ssc = ssc;
                                        }});
    };
    PaceChannel first(sim.stack.get(), 2, kCan);
    install(first.stack);
    std::unique_ptr<scframework::iso7816::ResponseApdu> r;
    ASSERT_EQ(0, first.stack.transmit(selectPkcs15(), r, false));
    ASSERT_EQ(0x9000, r->getSw());
    ASSERT_TRUE(cache.valid);
    const size_t runs = sim.card.log().size();

    PaceChannel second(sim.stack.get(), 2, "000000");  // a wrong password: no PACE run may happen
    install(second.stack);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, second.stack.transmit(selectPkcs15(), r, false));
        EXPECT_EQ(0x9000, r->getSw());
        ASSERT_EQ(0, first.stack.transmit(selectPkcs15(), r, false));
        EXPECT_EQ(0x9000, r->getSw());
    }
    EXPECT_EQ(runs + 6, sim.card.log().size()) << "both stacks went on in the one session";

    // Other keys in the cache (of the same kinds and lengths): the stack takes them, not the ones it has in force,
    // so the card refuses the command and a new run follows; with the old keys the command would just pass.
    for (auto* key : {&cache.encKey, &cache.macKey}) {
        SCOPED_TRACE(key == &cache.encKey ? "encryption key" : "MAC key");
        ASSERT_FALSE(key->empty());
        (*key)[0] ^= 0x01;
        const size_t before = sim.card.log().size();
        ASSERT_EQ(0, first.stack.transmit(selectPkcs15(), r, false));
        EXPECT_EQ(0x9000, r->getSw());
        EXPECT_GT(sim.card.log().size(), before + 2) << "the command was refused and PACE run again";
        const size_t after = sim.card.log().size();
        ASSERT_EQ(0, first.stack.transmit(selectPkcs15(), r, false));
        EXPECT_EQ(after + 1, sim.card.log().size()) << "then the new session's keys serve again";
    }
}

TEST(PaceServiceSim, PasswordChoiceAndBadMrz)
{
    {
        // MRZ text that does not parse: refused after EF.CardAccess, before any PACE command.
        Sim sim(paceScenario(kEcdhGmAes128, 13));
        PaceChannel channel(sim.stack.get(), 1, "not an MRZ");
        std::unique_ptr<scframework::iso7816::ResponseApdu> r;
        EXPECT_EQ(static_cast<LONG>(0x8010006A), channel.stack.transmit(selectPkcs15(), r, false));
        for (const auto& c : sim.card.log()) EXPECT_TRUE(c[1] == 0xA4 || c[1] == 0xB0) << std::hex << int(c[1]);
    }
    {
        // No password configured: the cache is asked, then the user; the value that worked is cached.
        Sim sim(paceScenario(kEcdhGmAes128, 13));
        PaceChannel channel(sim.stack.get(), 2, "");
        std::vector<int> asked;
        std::vector<uint8_t> stored;
        channel.stack.setCredentialCacheCallbacks({[&](int type, std::vector<uint8_t>&) { asked.push_back(type); },
                                                   [&](int, const std::vector<uint8_t>& v) { stored = v; }});
        channel.stack.setCredentialProvider(
            [&](int type, std::vector<uint8_t>& value, scframework::iso7816::ApduStack*) {
                EXPECT_EQ(2, type);
                value = bytesOf(kCan);
                return true;
            });
        std::unique_ptr<scframework::iso7816::ResponseApdu> r;
        ASSERT_EQ(0, channel.stack.transmit(selectPkcs15(), r, false));
        EXPECT_EQ(0x9000, r->getSw());
        EXPECT_EQ(std::vector<int>{2}, asked);
        EXPECT_EQ(bytesOf(kCan), stored);
        EXPECT_EQ(bytesOf(kCan), channel.config.credential);
    }
}
