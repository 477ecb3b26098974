// Device authentication against the simulated card, whose side of the key agreement, key derivation and
// secure messaging is computed with OpenSSL: a session opens and protected commands give the card's plain
// answers; a card answer that is altered in any of the ways below never opens a session.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "scframework/framework-crypto/DHKey.h"
#include "scframework/iso7816/Apdu.h"
#include "scframework/sm/DeviceAuthPPStack.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimApduStack.h"

using scframework::dapp::DAPP_ESTABLISH_FAILED;
using scframework::dapp::DAPP_ESTABLISH_OK;
using scframework::dapp::DeviceAuthPPStack;
using scframework::iso7816::Bytes;
using scframework::iso7816::CommandApduBuffer;
using scframework::iso7816::ResponseApdu;

namespace {

const std::vector<uint8_t> kAid{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

std::string scenario(const std::string& tamper, bool mandatory = false)
{
    return "{\"protocol\": \"T=1\", \"deviceAuth\": {\"keyReference\": 1, \"smMandatory\": " +
           std::string(mandatory ? "true" : "false") + ", \"tamper\": \"" + tamper +
           "\"}, \"files\": [{\"path\": \"3F00/5015\", \"type\": \"DF\", \"aid\": \"A000000063504B43532D3135\"},"
           "{\"path\": \"3F00/5015/5032\", \"type\": \"EF\", \"size\": 300}]}";
}

struct Card
{
    tessel::cardsim::SimCard card;
    std::unique_ptr<tessel::cardsim::SimApduStack> stack;
    explicit Card(const std::string& text)
    {
        std::string error;
        EXPECT_TRUE(tessel::cardsim::loadScenarioText(text, card, error)) << error;
        stack = std::make_unique<tessel::cardsim::SimApduStack>(card);
    }
    size_t count(uint8_t ins) const
    {
        size_t n = 0;
        for (const auto& c : card.log()) n += c.size() > 1 && c[1] == ins;
        return n;
    }
};

/// Selects the application and reads the file's first bytes through the stack; the read's response.
std::unique_ptr<ResponseApdu> readFile(scframework::iso7816::ApduStack& stack)
{
    std::unique_ptr<ResponseApdu> r;
    EXPECT_EQ(0, stack.transmit(CommandApduBuffer(0x00, 0xA4, 0x04, 0x0C, Bytes(kAid), 0), r, false));
    EXPECT_EQ(0, stack.transmit(CommandApduBuffer(0x00, 0xA4, 0x02, 0x0C, Bytes(std::vector<uint8_t>{0x50, 0x32}), 0),
                                r, false));
    EXPECT_TRUE(r && r->getSw() == 0x9000);
    EXPECT_EQ(0, stack.transmit(CommandApduBuffer(0x00, 0xB0, 0x00, 0x00, Bytes(), 16), r, false));
    return r;
}

std::vector<uint8_t> ssc(uint8_t last)
{
    std::vector<uint8_t> out(16, 0);
    out[15] = last;
    return out;
}

}  // namespace

TEST(DeviceAuthSim, SessionOpensAndProtectedCommandsGiveThePlainAnswers)
{
    Card card(scenario(""));
    DeviceAuthPPStack stack(card.stack.get(), false, 1);
    ASSERT_FALSE(stack.isSmSessionOpen());
    ASSERT_EQ(DAPP_ESTABLISH_OK, stack.establish());
    ASSERT_TRUE(stack.isSmSessionOpen());
    // Installed at 00..01: the step before the first command MAC gives 00..02, which the card checks.
    EXPECT_EQ(ssc(1), stack.getSsc());
    const size_t before = card.card.log().size();
    auto r = readFile(stack);
    ASSERT_TRUE(r);
    EXPECT_EQ(0x9000, r->getSw());
    const std::vector<uint8_t> data = r->getData().toVector();
    ASSERT_EQ(16u, data.size());
    for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(i), data[i]);
    // Three commands, each with its answer: six steps.
    EXPECT_EQ(ssc(7), stack.getSsc());
    for (size_t i = before; i < card.card.log().size(); ++i) EXPECT_EQ(0x0C, card.card.log()[i][0] & 0x0C);
}

TEST(DeviceAuthSim, TheAnnouncedValueAndKeyReferenceAreTheCardsToCheck)
{
    Card card(scenario(""));
    DeviceAuthPPStack wrongReference(card.stack.get(), false, 2);
    EXPECT_EQ(DAPP_ESTABLISH_FAILED, wrongReference.establish());
    EXPECT_FALSE(wrongReference.isSmSessionOpen());
    EXPECT_EQ(0u, card.count(0xCB));
    // The stack refuses to announce an empty value; the card refuses values OpenSSL finds outside the group.
    EXPECT_FALSE(wrongReference.protocol().sendMseSetKatWithPublicKey({}));
    EXPECT_FALSE(wrongReference.protocol().sendMseSetKatWithPublicKey({0x01}));
}

TEST(DeviceAuthSim, AlteredCardAnswersAreRefused)
{
    const char* tampers[] = {"mseError", "status", "tag", "one", "pMinusOne", "outsideSubgroup", "length"};
    for (const char* tamper : tampers) {
        SCOPED_TRACE(tamper);
        Card card(scenario(tamper));
        DeviceAuthPPStack stack(card.stack.get(), false, 1);
        EXPECT_EQ(DAPP_ESTABLISH_FAILED, stack.establish());
        EXPECT_FALSE(stack.isSmSessionOpen());
        // Without a session the commands travel in clear, and the stack has not taken the card's value.
        auto r = readFile(stack);
        ASSERT_TRUE(r);
        EXPECT_EQ(0x9000, r->getSw());
        if (std::string(tamper) == "mseError") {
            EXPECT_EQ(0u, card.count(0xCB));
        }
    }
}

TEST(DeviceAuthSim, AProtectedAnswerWithAWrongMacIsNotTaken)
{
    Card card(scenario("mac"));
    DeviceAuthPPStack stack(card.stack.get(), false, 1);
    ASSERT_EQ(DAPP_ESTABLISH_OK, stack.establish());
    std::unique_ptr<ResponseApdu> r;
    ASSERT_EQ(0, stack.transmit(CommandApduBuffer(0x00, 0xA4, 0x04, 0x0C, Bytes(kAid), 0), r, false));
    ASSERT_TRUE(r);
    EXPECT_EQ(0x6988, r->getSw());
}

TEST(DeviceAuthSim, MandatorySecureMessagingLeavesOutLeObjectsAndStepsThreeTimes)
{
    Card card(scenario("", true));
    DeviceAuthPPStack stack(card.stack.get(), true, 1);
    EXPECT_TRUE(stack.isSmMandatory());
    ASSERT_EQ(DAPP_ESTABLISH_OK, stack.establish());
    const size_t before = card.card.log().size();
    auto r = readFile(stack);
    ASSERT_TRUE(r);
    EXPECT_EQ(0x9000, r->getSw());
    // Without DO 97 the card cannot know Le and answers as much as a short command may carry.
    EXPECT_EQ(256u, r->getData().size());
    EXPECT_EQ(ssc(10), stack.getSsc());
    // The protected READ BINARY: 8E only (no cryptogram, no DO 97).
    const auto& read = card.card.log().back();
    ASSERT_GT(card.card.log().size(), before);
    ASSERT_GE(read.size(), 6u);
    EXPECT_EQ(0x8E, read[5]);
}

TEST(DeviceAuthSim, SessionKeysAreSha256OfTheSecretAndCounter)
{
    // An independent digest of the key derivation: SHA-256(secret || 00 00 00 01) and (|| 00 00 00 02).
    Card card(scenario(""));
    DeviceAuthPPStack stack(card.stack.get(), false, 1);
    std::vector<uint8_t> secret(256);
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> enc, mac;
    stack.deriveSessionKeyBytes(secret, enc, mac);
    for (uint8_t counter : {1, 2}) {
        std::vector<uint8_t> input = secret;
        input.insert(input.end(), {0, 0, 0, counter});
        std::vector<uint8_t> digest(32);
        unsigned int n = 0;
        EVP_Digest(input.data(), input.size(), digest.data(), &n, EVP_sha256(), nullptr);
        EXPECT_EQ(digest, counter == 1 ? enc : mac);
    }
}

TEST(DeviceAuthSim, TheSessionKeyStepsWorkOneByOne)
{
    // The minidriver's session-key functions: no session, only the steps.
    Card card(scenario(""));
    const std::unique_ptr<DeviceAuthPPStack> made =
        scframework::dapp::createDeviceAuthPPStack(card.stack.get(), false, 1);
    ASSERT_TRUE(made);
    DeviceAuthPPStack& stack = *made;
    auto key = scframework::dapp::createDappDhKey();
    ASSERT_TRUE(key);
    ASSERT_TRUE(stack.protocol().sendMseSetKatWithPublicKey(key->getPublicKey()));
    const std::vector<uint8_t> cardKey = stack.getCardPublicKey();
    ASSERT_FALSE(cardKey.empty());
    const std::vector<uint8_t> secret = scframework::dapp::computeDhSharedSecret(*key, cardKey);
    EXPECT_EQ(256u, secret.size());
    EXPECT_TRUE(scframework::dapp::computeDhSharedSecret(*key, {0x01}).empty());
    EXPECT_FALSE(stack.isSmSessionOpen());
}

TEST(DeviceAuthSim, AConfiguredApplicationIsSelectedFirst)
{
    Card card(scenario(""));
    DeviceAuthPPStack stack(card.stack.get(), false, 1);
    scframework::pace::SmConfiguration config;
    config.aid = kAid;
    stack.setSmConfiguration(&config);
    ASSERT_EQ(DAPP_ESTABLISH_OK, stack.establish());
    const auto& log = card.card.log();
    ASSERT_GE(log.size(), 3u);
    std::vector<uint8_t> select{0x00, 0xA4, 0x04, 0x0C, static_cast<uint8_t>(kAid.size())};
    select.insert(select.end(), kAid.begin(), kAid.end());
    EXPECT_EQ(select, log[0]);
    EXPECT_EQ(0x22, log[1][1]);
    EXPECT_EQ(0xCB, log[2][1]);
}

// About one value in 256 is a number below 2^2040. Both sides still send it as 256 bytes: the terminal in
// MSE:Set KAT, the card in its GET DATA answer; the secret from such a value has that length too.
TEST(DeviceAuthSim, ValuesWithALeadingZeroByteKeepThePrimesLength)
{
    Card card(scenario(""));
    DeviceAuthPPStack stack(card.stack.get(), false, 1);
    const std::vector<uint8_t> keyHeader{0x91, 0x82, 0x01, 0x00};
    bool terminalZero = false, cardZero = false;
    for (int i = 0; i < 6000 && !(terminalZero && cardZero); ++i) {
        SCOPED_TRACE(i);
        std::unique_ptr<scframework::crypto::DHKey> key = scframework::dapp::createDappDhKey();
        ASSERT_TRUE(key);
        ASSERT_TRUE(stack.protocol().sendMseSetKat(1, *key));
        const std::vector<uint8_t>& mse = card.card.log().back();
        ASSERT_GE(mse.size(), keyHeader.size() + 256);
        const auto value = mse.end() - 256;
        ASSERT_TRUE(std::equal(keyHeader.begin(), keyHeader.end(), value - 4)) << "a 256-byte field at the end";
        terminalZero = terminalZero || *value == 0;
        const std::vector<uint8_t> cardValue = stack.protocol().getCardPublicKey();
        ASSERT_EQ(cardValue.size(), 256u);
        cardZero = cardZero || cardValue[0] == 0;
        ASSERT_EQ(scframework::dapp::computeDhSharedSecret(*key, cardValue).size(), 256u);
    }
    EXPECT_TRUE(terminalZero) << "no terminal value with a leading zero byte";
    EXPECT_TRUE(cardZero) << "no card value with a leading zero byte";
}
