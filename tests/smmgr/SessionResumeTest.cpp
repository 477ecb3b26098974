// The manager builds the PACE stack from the shared cache: a first manager runs PACE against the simulated
// card (OpenPACE as the card) and caches EF.CardAccess, the session keys and the counter; a second manager,
// standing for a second process of the session, takes the session over without a new PACE run.
#include <gtest/gtest.h>

#include <cstdio>

#include "PromptFixture.h"
#include "tests/sm/PaceFixture.h"

using namespace smtest;
using scframework::iso7816::Bytes;
using scframework::iso7816::CommandApduBuffer;
using scframework::iso7816::ResponseApdu;
using tessel::minidriver::DefaultSmStackCreator;
using tessel::minidriver::InMemorySmCache;
using tessel::minidriver::SmApduStackMgr;
using tessel::minidriver::SmManagerSettings;

namespace {

const std::string kReader = "Simulated Reader 0";
const std::vector<uint8_t> kAid{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

// What the card saw in a stretch of its log; tells a fresh PACE run from a session taken over.
struct Counts
{
    size_t apdus = 0, generalAuthenticate = 0, cardAccessReads = 0;
};

Counts countSince(const tessel::cardsim::SimCard& card, size_t from)
{
    Counts c;
    const auto& log = card.log();
    // `from` is the log's size noted earlier, so only commands received since then are counted.
    for (size_t i = from; i < log.size(); ++i) {
        ++c.apdus;
        // Byte 1 is the instruction; 0x86 is GENERAL AUTHENTICATE, which carries the steps of
        // PACE.
        if (log[i].size() > 1 && log[i][1] == 0x86) ++c.generalAuthenticate;
        // In a short SELECT the data starts at byte 5, after the header and the length; 01 1C is
        // the identifier of EF.CardAccess. The size check keeps shorter commands from being read
        // past their end.
        if (log[i].size() > 6 && log[i][1] == 0xA4 && log[i][5] == 0x01 && log[i][6] == 0x1C) ++c.cardAccessReads;
    }
    return c;
}

/// Selects the application and file and reads 16 bytes; the read's status word.
uint16_t readFile(scframework::iso7816::ApduStack& stack)
{
    std::unique_ptr<ResponseApdu> r;
    // A transport error or a missing response gives 0, which is no status word a card returns. The
    // status words of the two selections are not examined; the read decides.
    if (stack.transmit(CommandApduBuffer(0x00, 0xA4, 0x04, 0x0C, Bytes(kAid), 0), r, false) != 0 || !r) return 0;
    if (stack.transmit(CommandApduBuffer(0x00, 0xA4, 0x02, 0x0C, Bytes(std::vector<uint8_t>{0x50, 0x32}), 0), r,
                       false) != 0 ||
        !r)
        return 0;
    if (stack.transmit(CommandApduBuffer(0x00, 0xB0, 0x00, 0x00, Bytes(), 16), r, false) != 0 || !r) return 0;
    // Success with other than 16 bytes counts as failure too, so 0x9000 from this function means
    // that the content really came back.
    return r->getData().size() == 16 ? r->getSw() : 0;
}

std::unique_ptr<SmApduStackMgr> makeManager(tessel::cardsim::SimCard& card, InMemorySmCache& cache,
                                            DefaultSmStackCreator& creator, FakeClock& clock, FakeUi& ui,
                                            bool withDefaultCan)
{
    SmManagerSettings settings;
    if (withDefaultCan) settings.defaultCanValue = Secret(pacetest::bytesOf(pacetest::kCan));
    // Each manager gets its own plain stack over the same card, like two processes with separate
    // connections. Cache, creator, clock and user interface are only pointed to and must outlive
    // the manager.
    return std::make_unique<SmApduStackMgr>(kReader, &cache, std::make_unique<tessel::cardsim::SimApduStack>(card), 7,
                                            true, &creator, kAid, std::move(settings), &clock, &ui);
}

}  // namespace

TEST(SmSessionResume, ASecondManagerTakesTheCachedSessionOver)
{
    tessel::cardsim::SimCard card;
    std::string error;
    ASSERT_TRUE(tessel::cardsim::loadScenarioText(pacetest::paceScenario(pacetest::kEcdhGmAes128, 13), card, error))
        << error;
    // The one object both managers share; what the second knows of the session can only come from
    // here.
    InMemorySmCache cache(3);
    DefaultSmStackCreator creator;
    FakeClock clock;
    FakeUi ui;

    auto first = makeManager(card, cache, creator, clock, ui, true);
    size_t mark = card.log().size();
    ASSERT_EQ(0x9000, readFile(*first->getApduStack()));
    const Counts firstCounts = countSince(card, mark);
    // PACE needs four such commands: fetching the nonce, mapping it, agreeing on the key and
    // exchanging the tokens. They are counted after the manager was made, so the run starts with
    // the first command and not in the constructor.
    EXPECT_GE(firstCounts.generalAuthenticate, 4u);
    std::vector<uint8_t> cardAccess;
    EXPECT_EQ(0, cache.getData(kReader, "EF_CARD_ACCESS", cardAccess));
    EXPECT_FALSE(cardAccess.empty());
    Secret cachedCan;
    EXPECT_EQ(0, cache.getCredential(kReader, "CAN", cachedCan));
    // The CAN is cached, but nothing asked for it to be kept beyond the session.
    EXPECT_EQ(0, cache.persistRequests());

    // The second process has no CAN configured and nobody to ask: it can only take the session over.
    auto second = makeManager(card, cache, creator, clock, ui, false);
    // The configuration is filled from the cache as soon as the manager exists, before it sends
    // its first command.
    EXPECT_EQ(cardAccess, second->configuration().cardAccess);
    mark = card.log().size();
    ASSERT_EQ(0x9000, readFile(*second->getApduStack()));
    const Counts secondCounts = countSince(card, mark);
    EXPECT_EQ(0u, secondCounts.generalAuthenticate);
    EXPECT_EQ(0u, secondCounts.cardAccessReads);
    // Just the two selections and the read, so resuming costs no command of its own.
    EXPECT_EQ(3u, secondCounts.apdus);
    EXPECT_TRUE(ui.dialogs.empty());

    // And the first goes on after the second, from the counter the second left in the cache.
    mark = card.log().size();
    // Secure messaging ties each command to the counter. Had the first manager gone on from its
    // own old value, the card's check would fail, so it has to take up the cached one again.
    ASSERT_EQ(0x9000, readFile(*first->getApduStack()));
    EXPECT_EQ(0u, countSince(card, mark).generalAuthenticate);

    std::printf("APDUs: first process %zu (%zu GENERAL AUTHENTICATE), second process %zu (%zu GENERAL AUTHENTICATE)\n",
                firstCounts.apdus, firstCounts.generalAuthenticate, secondCounts.apdus,
                secondCounts.generalAuthenticate);
}

TEST(SmSessionResume, TheLogonInterfaceGetsNoPromptAndNoSession)
{
    tessel::cardsim::SimCard card;
    std::string error;
    ASSERT_TRUE(tessel::cardsim::loadScenarioText(pacetest::paceScenario(pacetest::kEcdhGmAes128, 13), card, error))
        << error;
    InMemorySmCache cache(3);
    DefaultSmStackCreator creator;
    FakeClock clock;
    FakeUi ui;
    // The dialog would give the right CAN if it were shown, so the failure below comes from
    // `noPromptProcess` alone.
    ui.dialogAnswer = pacetest::kCan;
    SmManagerSettings settings;
    settings.noPromptProcess = true;
    SmApduStackMgr manager(kReader, &cache, std::make_unique<tessel::cardsim::SimApduStack>(card), 7, true, &creator,
                           kAid, std::move(settings), &clock, &ui);
    std::unique_ptr<ResponseApdu> r;
    // 0x8010006A is the PC/SC code for a security violation; the command fails instead of going
    // out unprotected.
    EXPECT_EQ(static_cast<LONG>(0x8010006A),
              manager.getApduStack()->transmit(CommandApduBuffer(0x00, 0xA4, 0x04, 0x0C, Bytes(kAid), 0), r, false));
    EXPECT_TRUE(ui.dialogs.empty());
}

TEST(SmSessionResume, WithoutSecureMessagingOrACreatorThePlainStackIsUsed)
{
    tessel::cardsim::SimCard card;
    InMemorySmCache cache(3);
    FakeClock clock;
    FakeUi ui;
    auto plain = std::make_unique<tessel::cardsim::SimApduStack>(card);
    // Noted before the move, to check below that the manager returns this very object and not a
    // wrapper around it.
    auto* raw = plain.get();
    // Secure messaging is switched off here; the second manager has it on but gets no creator.
    // Either condition alone is enough for the plain stack.
    SmApduStackMgr off(kReader, &cache, std::move(plain), 7, false, nullptr, {}, SmManagerSettings{}, &clock, &ui);
    EXPECT_EQ(raw, off.getApduStack());
    auto plain2 = std::make_unique<tessel::cardsim::SimApduStack>(card);
    raw = plain2.get();
    SmApduStackMgr noCreator(kReader, &cache, std::move(plain2), 4, true, nullptr, {}, SmManagerSettings{}, &clock,
                             &ui);
    EXPECT_EQ(raw, noCreator.getApduStack());
}
