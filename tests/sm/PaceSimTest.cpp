// PACE and secure messaging against the simulated card whose card side is OpenPACE (libeac), in-process: every
// protocol the terminal offers runs to an open session, and protected commands give the card's plain answers.
#include <gtest/gtest.h>

#include "PaceFixture.h"
#include "scframework/iso7816/Apdu.h"

using namespace pacetest;
using scframework::iso7816::Bytes;
using scframework::iso7816::CommandApduBuffer;
using scframework::iso7816::ResponseApdu;
using scframework::pace::isDhMappingOid;
using scframework::pace::PaceStack;
using scframework::pace::SmConfiguration;

namespace {

struct Card
{
    tessel::cardsim::SimCard card;
    std::unique_ptr<tessel::cardsim::SimApduStack> stack;
    explicit Card(const std::string& scenario)
    {
        std::string error;
        EXPECT_TRUE(tessel::cardsim::loadScenarioText(scenario, card, error)) << error;
        stack = std::make_unique<tessel::cardsim::SimApduStack>(card);
    }
};

LONG send(scframework::iso7816::ApduStack& stack, const CommandApduBuffer& c, std::unique_ptr<ResponseApdu>& r)
{
    return stack.transmit(c, r, false);
}

const CommandApduBuffer kSelectApp(0x00, 0xA4, 0x04, 0x0C,
                                   Bytes(std::vector<uint8_t>{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53,
                                                              0x2D, 0x31, 0x35}),
                                   0);
const CommandApduBuffer kSelectFile(0x00, 0xA4, 0x02, 0x0C, Bytes(std::vector<uint8_t>{0x50, 0x32}), 0);

struct PaceRun
{
    const char* name;
    std::string protocol;
    int parameterId;
    int credentialType;
    std::string credential;
};

}  // namespace

TEST(PaceSim, EveryProtocolOpensASessionAndReadsUnderSecureMessaging)
{
    const PaceRun runs[] = {
        {"ECDH GM AES-128 brainpoolP256r1 CAN", kEcdhGmAes128, 13, 2, kCan},
        {"ECDH GM AES-128 brainpoolP256r1 PIN", kEcdhGmAes128, 13, 3, kPin},
        {"ECDH GM AES-128 brainpoolP256r1 PUK", kEcdhGmAes128, 13, 4, kPuk},
        {"ECDH GM AES-128 brainpoolP256r1 MRZ", kEcdhGmAes128, 13, 1, kMrz},
        {"ECDH GM AES-128 P-256 CAN", kEcdhGmAes128, 12, 2, kCan},
        {"ECDH GM AES-256 brainpoolP256r1 CAN", kEcdhGmAes256, 13, 2, kCan},
        {"ECDH GM AES-256 P-256 PIN", kEcdhGmAes256, 12, 3, kPin},
        {"ECDH GM AES-256 brainpoolP384r1 CAN", kEcdhGmAes256, 16, 2, kCan},
        {"DH GM AES-128 RFC 5114 2048/224 CAN", kDhGmAes128, 1, 2, kCan},
        {"DH GM AES-128 RFC 5114 2048/256 CAN", kDhGmAes128, 2, 2, kCan},
        {"DH GM AES-128 RFC 5114 1024/160 MRZ", kDhGmAes128, 0, 1, kMrz},
    };
    for (const PaceRun& run : runs) {
        SCOPED_TRACE(run.name);
        Card card(paceScenario(run.protocol, run.parameterId));
        PaceStack stack(card.stack.get());
        SmConfiguration config;
        config.credentialType = run.credentialType;
        config.credential = bytesOf(run.credential);
        stack.setSmConfiguration(&config);
        std::unique_ptr<ResponseApdu> r;
        // libeac takes the DH shared secret without its leading zero bytes, where the key derivation reads it
        // at the length of p (as PKCS #3 gives it): one DH run in 256 then fails at the token step. Such runs
        // are repeated, so that the test does not fail on this peer's quirk.
        int attempts = isDhMappingOid(run.protocol) ? 4 : 1;
        int established = -1;
        while (attempts-- > 0 && (established = stack.establish()) == 2) {
        }
        ASSERT_EQ(0, established);
        ASSERT_EQ(0, send(stack, kSelectApp, r));
        ASSERT_TRUE(stack.isSmSessionOpen());
        EXPECT_EQ(0x9000, r->getSw());
        ASSERT_EQ(0, send(stack, kSelectFile, r));
        EXPECT_EQ(0x9000, r->getSw());
        ASSERT_EQ(0, send(stack, CommandApduBuffer(0x00, 0xB0, 0x00, 0x00, Bytes(), 65536), r));
        // The card reached the end of the file before Ne bytes (ISO/IEC 7816-4: 6282), inside the protection.
        ASSERT_EQ(0x6282, r->getSw());
        ASSERT_EQ(700u, r->getNr());
        const Bytes data = r->getData();
        for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(i), data[i]) << i;
        // The same command in clear is refused by the card: the answers above really came under protection.
        stack.disableSm();
        ASSERT_EQ(0, send(stack, CommandApduBuffer(0x00, 0xB0, 0x00, 0x00, Bytes(), 16), r));
        EXPECT_EQ(0x6982, r->getSw());
    }
}
