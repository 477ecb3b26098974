// PACE runs against the simulated card (OpenPACE's card side) with one of the card's answers altered on its way
// to the terminal: a card token one bit off, the terminal's own mapping data sent back, a retry-counter warning
// to MSE:Set AT, and an ephemeral key that gives no shared secret. Each is the answer a single slip in the
// terminal's checks would let through.
#include <gtest/gtest.h>

#include <functional>

#include "PaceFixture.h"
#include "scframework/iso7816/Apdu.h"

using namespace pacetest;
using scframework::iso7816::ApduStack;
using scframework::iso7816::Bytes;
using scframework::iso7816::CommandApdu;
using scframework::iso7816::ResponseApdu;
using scframework::iso7816::ResponseApduBuffer;
using scframework::pace::PaceStack;
using scframework::pace::SmConfiguration;

namespace {

Bytes dataOf(const CommandApdu& c)
{
    Bytes data(c.getNc());
    if (!data.empty()) c.getData(data.data());
    return data;
}

/// Passes every command to the card and lets the test change the answer.
class AlteringLayer : public scframework::iso7816::ApduStackLayer
{
public:
    using Alter = std::function<void(const CommandApdu&, std::unique_ptr<ResponseApdu>&)>;
    AlteringLayer(ApduStack* lower, Alter alter) : ApduStackLayer(lower), m_alter(std::move(alter)) {}
    LONG transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool inTransaction) override
    {
        commands.push_back(dataOf(command));
        const LONG rc = lower->transmit(command, response, inTransaction);
        if (rc == 0 && response) m_alter(command, response);
        return rc;
    }
    std::vector<Bytes> commands;

private:
    Alter m_alter;
};

bool isGeneralAuthenticate(const CommandApdu& c, uint8_t tag)
{
    const Bytes data = dataOf(c);
    return c.getIns() == 0x86 && data.size() >= 3 && data[0] == 0x7C && data[2] == tag;
}

/// The offset of a data object's value inside a 7C template with short lengths; 0 when absent.
size_t valueOffset(const Bytes& data, uint8_t tag)
{
    if (data.size() < 2 || data[0] != 0x7C) return 0;
    for (size_t i = 2; i + 1 < data.size(); i += 2 + data[i + 1])
        if (data[i] == tag) return i + 2;
    return 0;
}

struct PaceRun
{
    tessel::cardsim::SimCard card;
    std::unique_ptr<tessel::cardsim::SimApduStack> sim;
    std::unique_ptr<AlteringLayer> altering;
    SmConfiguration config;
    std::unique_ptr<PaceStack> stack;
    PaceRun(int credentialType, const std::string& credential, AlteringLayer::Alter alter)
    {
        std::string error;
        EXPECT_TRUE(tessel::cardsim::loadScenarioText(paceScenario(kEcdhGmAes128, 13), card, error)) << error;
        sim = std::make_unique<tessel::cardsim::SimApduStack>(card);
        altering = std::make_unique<AlteringLayer>(sim.get(), std::move(alter));
        stack = std::make_unique<PaceStack>(altering.get());
        config.credentialType = credentialType;
        config.credential = bytesOf(credential);
        stack->setSmConfiguration(&config);
    }
    /// How many GENERAL AUTHENTICATE commands carried a data object of this tag (0: the empty template).
    size_t sentWith(uint8_t tag) const
    {
        size_t n = 0;
        for (const Bytes& data : altering->commands) {
            if (data.size() < 2 || data[0] != 0x7C) continue;
            if (tag == 0 ? data[1] == 0 : data.size() >= 3 && data[2] == tag) ++n;
        }
        return n;
    }
};

}  // namespace

TEST(PaceAlteredAnswers, UnalteredRunOpensTheSession)
{
    PaceRun run(2, kCan, [](const CommandApdu&, std::unique_ptr<ResponseApdu>&) {});
    EXPECT_EQ(0, run.stack->establish());
    EXPECT_TRUE(run.stack->isSmSessionOpen());
}

// The card's token (GENERAL AUTHENTICATE 4) is the MAC of the terminal's ephemeral key under the session's MAC
// key: with any one of its 64 bits flipped the card is not the one that knows the password.
TEST(PaceAlteredAnswers, CardTokenOneBitOffIsRefused)
{
    for (size_t byte = 0; byte < 8; ++byte) {
        const unsigned bit = static_cast<unsigned>((byte * 3) % 8);
        SCOPED_TRACE("byte " + std::to_string(byte) + ", bit " + std::to_string(bit));
        bool altered = false;
        PaceRun run(2, kCan, [&](const CommandApdu& c, std::unique_ptr<ResponseApdu>& r) {
            if (!isGeneralAuthenticate(c, 0x85) || r->getSw() != 0x9000) return;
            Bytes data = r->getData();
            const size_t at = valueOffset(data, 0x86);
            ASSERT_NE(at, 0u) << "the card's answer carries its token";
            ASSERT_EQ(data[at - 1], 8) << "an 8-byte token";
            data[at + byte] ^= static_cast<unsigned char>(1u << bit);
            r = std::make_unique<ResponseApduBuffer>(data, r->getSw());
            altered = true;
        });
        EXPECT_NE(0, run.stack->establish());
        EXPECT_TRUE(altered);
        EXPECT_FALSE(run.stack->isSmSessionOpen());
    }
}

// A card that answers GENERAL AUTHENTICATE 2 with the terminal's own mapping data would make the generic mapping's
// shared point one that the terminal alone computed: the run ends at the mapping, before the key agreement.
TEST(PaceAlteredAnswers, CardMappingDataEqualToOursAreRefused)
{
    PaceRun run(2, kCan, [](const CommandApdu& c, std::unique_ptr<ResponseApdu>& r) {
        if (!isGeneralAuthenticate(c, 0x81)) return;
        const Bytes sent = dataOf(c);
        const size_t at = valueOffset(sent, 0x81);
        ASSERT_NE(at, 0u);
        std::vector<unsigned char> echoed{0x7C, static_cast<unsigned char>(sent[at - 1] + 2), 0x82, sent[at - 1]};
        echoed.insert(echoed.end(), sent.begin() + static_cast<std::ptrdiff_t>(at),
                      sent.begin() + static_cast<std::ptrdiff_t>(at + sent[at - 1]));
        r = std::make_unique<ResponseApduBuffer>(Bytes(echoed), 0x9000);
    });
    EXPECT_EQ(scframework::pace::ESTABLISH_PROTOCOL_STEP, run.stack->establish());
    EXPECT_EQ(run.sentWith(0x81), 1u);
    EXPECT_EQ(run.sentWith(0x83), 0u) << "no key agreement after the refused mapping";
    EXPECT_FALSE(run.stack->isSmSessionOpen());
}

// MSE:Set AT answered with a warning that carries the PIN's retry counter (63C2) is no failure: the run goes on
// and opens the session with the PIN.
TEST(PaceAlteredAnswers, RetryCounterWarningToSetAtGoesOn)
{
    PaceRun run(3, kPin, [](const CommandApdu& c, std::unique_ptr<ResponseApdu>& r) {
        if (c.getIns() == 0x22 && c.getP1() == 0xC1 && c.getP2() == 0xA4 && r->getSw() == 0x9000)
            r = std::make_unique<ResponseApduBuffer>(Bytes(), 0x63C2);
    });
    EXPECT_EQ(0, run.stack->establish());
    EXPECT_EQ(run.sentWith(0x00), 1u) << "GENERAL AUTHENTICATE 1 followed";
    EXPECT_TRUE(run.stack->isSmSessionOpen());
}

// A key agreement that yields no shared secret (the card's ephemeral point, GENERAL AUTHENTICATE 3, one bit off
// the curve) is run afresh from MSE:Set AT, up to three times: failing three times and then good, the fourth run
// opens the session; failing every time, the fourth failure ends the establishment.
TEST(PaceAlteredAnswers, KeyAgreementWithoutSecretRunsAtMostFourTimes)
{
    const struct
    {
        const char* why;
        int failures;
        int result;
        bool open;
    } cases[] = {
        {"three runs without a secret, then a good one", 3, scframework::pace::ESTABLISH_OK, true},
        {"no secret in any run", 1000, scframework::pace::ESTABLISH_PROTOCOL_STEP, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        int setAt = 0, spoiled = 0;
        PaceRun run(2, kCan, [&](const CommandApdu& command, std::unique_ptr<ResponseApdu>& r) {
            if (command.getIns() == 0x22 && command.getP1() == 0xC1 && command.getP2() == 0xA4) ++setAt;
            if (!isGeneralAuthenticate(command, 0x83) || r->getSw() != 0x9000 || spoiled >= c.failures) return;
            Bytes data = r->getData();
            const size_t at = valueOffset(data, 0x84);
            ASSERT_NE(at, 0u) << "the card's answer carries its ephemeral key";
            data[at + data[at - 1] - 1] ^= 1;  // the last byte of y
            r = std::make_unique<ResponseApduBuffer>(data, r->getSw());
            ++spoiled;
        });
        EXPECT_EQ(c.result, run.stack->establish());
        EXPECT_EQ(setAt, 4) << "MSE:Set AT of each run";
        EXPECT_EQ(run.sentWith(0x83), 4u) << "the key agreement of each run";
        EXPECT_EQ(run.stack->isSmSessionOpen(), c.open);
    }
}
