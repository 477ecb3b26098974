// The PIN-pad prompts against the simulated card behind a PIN-pad reader: the card operation goes through
// the reader layer's part 10 controls (feature list, verify and modify on the pad, abort) to the virtual
// keypad, which puts the typed PIN into the card's command. The dialogs are the headless back end on a
// virtual clock, so time-outs and the order of Cancel and completion are fixed by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "PinPadTestCard.h"
#include "PromptTestSupport.h"
#include "minidriver/ui/SmartcardPinOperations.h"
#include "platform/StatusCodes.h"
#include "platform/pcsc/Pcsc.h"
#include "scframework/datamodel/Credential.h"
#include "scframework/iso7816/PinPad.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimPcsc.h"
#include "tools/virtual-pinpad/VirtualPinPad.h"

using namespace tessel::minidriver;
using prompttest::PromptRig;
using scframework::datamodel::Credential;
using scframework::datamodel::PasswordCredential;
using scframework::datamodel::PinAttribute;
using tessel::cardsim::VirtualPinPad;
namespace iso = scframework::iso7816;

using prompttest::PinPadCard;

namespace {

// userTries sets how many tries the user PIN has left when the card is loaded: 1 means a single
// wrong entry uses it up, 0 means it is blocked from the start. The PUK keeps 3, and unblockedBy
// ties 81 to it for the unblock test. The FF padding matters because the card compares whole
// values: "1234" is 31 32 33 34 plus four FF bytes.
std::string scenario(int userTries)
{
    // PINs padded with FF to 8 bytes, as the PIN pad fills the template: 81 user PIN "1234", 82 PUK
    // "87654321".
    return R"({"protocol": "T=1", "files": [{"path": "3F00", "type": "DF"}],
      "pins": [{"ref": "81", "value": "31323334FFFFFFFF", "tries": )" +
           std::to_string(userTries) + R"(, "unblockedBy": "82"},
               {"ref": "82", "value": "3837363534333231", "tries": 3}]})";
}

// Puts a fresh simulated card behind a reader with a virtual PIN pad for each test. The reader
// holds references to the card and the pad, so the member order matters: members are destroyed in
// reverse, which takes m_pcsc down before m_card and pad.
class PinPadPrompt : public ::testing::Test
{
protected:
    // Three tries suit most of the tests; one that needs another count calls load again, which
    // replaces this card.
    void SetUp() override { load(3); }
    // The global PC/SC pointer refers to m_pcsc, which dies with the fixture, so it is cleared
    // while the object still exists.
    void TearDown() override { scframework::platform::setPcsc(nullptr); }

    // Can run twice in one test. A failed ASSERT here leaves load but not the test that called it,
    // so later failures in that test may just follow from this one.
    void load(int userTries)
    {
        // On a second call the installed reader is about to be replaced by the assignments below,
        // so the global pointer must let go of it first.
        scframework::platform::setPcsc(nullptr);
        m_card = std::make_unique<tessel::cardsim::SimCard>();
        std::string error;
        ASSERT_TRUE(tessel::cardsim::loadScenarioText(scenario(userTries), *m_card, error)) << error;
        m_pcsc = std::make_unique<tessel::cardsim::SimPcsc>(*m_card);
        m_pcsc->setPinPad(&pad);
        // Has to come before establishContext and connect, since both reach the simulated reader
        // through this global.
        scframework::platform::setPcsc(m_pcsc.get());
        SCARDCONTEXT context = 0;
        DWORD protocol = 0;
        ASSERT_EQ(0, scframework::platform::pcsc().establishContext(SCARD_SCOPE_USER, &context));
        // The handle goes straight into card.hCard; after a second load it belongs to the new
        // card.
        ASSERT_EQ(0, scframework::platform::pcsc().connect(context, L"Simulated Reader 0", SCARD_SHARE_SHARED,
                                                           SCARD_PROTOCOL_T1, &card.hCard, &protocol));
    }

    // Blocks until the prompt ends, so a test either queues the pad's entries beforehand or starts
    // this on another thread and steers it from its own. The tries land in the shared attempts
    // member, to be read once the result is there.
    DWORD run(int kind, const Credential* first, const Credential* second, bool dialog = true)
    {
        return runPinPadOperation(rig.context(), kind, &card, first, second, dialog, nullptr, &attempts);
    }

    // Gives the texts in the order they were shown. Comparing the whole vector also checks the
    // count, so an extra or missing message fails the test.
    std::vector<std::wstring> messageTexts() const
    {
        std::vector<std::wstring> out;
        for (auto& m : rig.dialogs.messages()) out.push_back(m.text);
        return out;
    }

    PromptRig rig;
    VirtualPinPad pad;
    PinPadCard card;
    DWORD attempts = 0;
    // The third argument is the reference that must match the scenario: 0x81 here for the user PIN
    // and 0x82 below for the PUK.
    PasswordCredential userPin{0, 1, 0x81, "Card PIN", true, PinAttribute()};
    PasswordCredential puk{4, 2, 0x82, "Card PUK", true, PinAttribute()};

private:
    std::unique_ptr<tessel::cardsim::SimCard> m_card;
    std::unique_ptr<tessel::cardsim::SimPcsc> m_pcsc;
};

TEST_F(PinPadPrompt, ReaderAnnouncesItsPinPad)
{
    const auto features = iso::getPinPadFeatures(card.hCard);
    EXPECT_TRUE(iso::hasPinPad(card.hCard));
    EXPECT_EQ(1u, features.count(iso::pinpad_feature::kVerifyPinDirect));
    EXPECT_EQ(1u, features.count(iso::pinpad_feature::kModifyPinDirect));
    EXPECT_EQ(1u, features.count(iso::pinpad_feature::kAbort));
    // With aborting switched off, the abort call has to report an unsupported feature; the Cancel
    // tests below rely on this setting to keep an entry running.
    pad.setAbortable(false);
    EXPECT_EQ(static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE), iso::abortPinPad(card.hCard));
}

TEST_F(PinPadPrompt, VerifiesOnFirstPass)
{
    pad.push(VirtualPinPad::digits("1234"));
    EXPECT_EQ(0u, run(kPinPadVerify, &userPin, nullptr));
    const auto dialogs = rig.dialogs.dialogs();
    ASSERT_EQ(1u, dialogs.size());
    EXPECT_EQ(L"PINPad Authentication", dialogs[0].request.texts.windowTitle);
    EXPECT_EQ(L"PINPad Reader", dialogs[0].request.texts.mainInstruction);
    EXPECT_EQ(L"Enter your PIN on the PINPad", dialogs[0].request.texts.content);
    // The time-out in milliseconds; the virtual-time test below advances its clock against this
    // same value.
    EXPECT_EQ(30000u, dialogs[0].request.timeoutMs);
    // The end of the card operation closed the dialog, not a button or the time-out.
    EXPECT_TRUE(dialogs[0].closedByCloser);
    EXPECT_TRUE(rig.dialogs.messages().empty());
    EXPECT_EQ(1u, pad.commandsSent());
}

TEST_F(PinPadPrompt, WrongPinWithRetriesLeftShowsTheDialogAgain)
{
    // The first entry takes the tries from 3 to 2 and leads to a message and a second dialog; the
    // second entry succeeds without changing the reported 2.
    pad.push(VirtualPinPad::digits("9999"));
    pad.push(VirtualPinPad::digits("1234"));
    EXPECT_EQ(0u, run(kPinPadVerify, &userPin, nullptr));
    EXPECT_EQ(2u, rig.dialogs.dialogs().size());
    const auto messages = rig.dialogs.messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(L"A wrong PIN was presented to the card: 2 retries left", messages[0].text);
    EXPECT_EQ(L"Authentication failed", messages[0].caption);
    EXPECT_EQ(0x1010u, messages[0].style);  // system modal, error icon
    EXPECT_EQ(2u, attempts);                // the tries of the last pass that reported them
}

TEST_F(PinPadPrompt, EditionNamesUseTheirOwnRetriesText)
{
    // Display mode 2 changes both the retries message and the name in the dialog's content, which
    // becomes PIN1. The cancel key then ends the second pass without a message of its own, so one
    // text remains.
    rig.settings.displayMode = 2;
    pad.push(VirtualPinPad::digits("9999"));
    pad.push(VirtualPinPad::cancelKey());
    EXPECT_EQ(SCARD_W_CANCELLED_BY_USER, run(kPinPadVerify, &userPin, nullptr));
    EXPECT_EQ(std::vector<std::wstring>{L"The PIN you entered is invalid. Retries left: 2"}, messageTexts());
    EXPECT_EQ(L"Enter your PIN1 on the PINPad", rig.dialogs.dialogs()[0].request.texts.content);
}

TEST_F(PinPadPrompt, NoTriesLeftEndsWithWrongPinEvenForAChange)
{
    // A change takes three entries: the old PIN, then the new one twice. The wrong old PIN uses
    // the single try, so the result is a wrong PIN with 0 left, a message without a count and no
    // second dialog.
    load(1);
    pad.push(VirtualPinPad::digits("9999"));
    pad.push(VirtualPinPad::digits("5678"));
    pad.push(VirtualPinPad::digits("5678"));
    EXPECT_EQ(SCARD_W_WRONG_CHV, run(kPinPadChange, &userPin, nullptr));
    EXPECT_EQ(0u, attempts);
    EXPECT_EQ(1u, rig.dialogs.dialogs().size());
    const auto messages = rig.dialogs.messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(L"A wrong PIN was presented to the card", messages[0].text);
    EXPECT_EQ(L"Authentication failed", messages[0].caption);
    EXPECT_EQ(L"Enter your  PIN on the PINPad and then the new PIN twice on the PINPad",
              rig.dialogs.dialogs()[0].request.texts.content);
}

TEST_F(PinPadPrompt, BlockedPinStopsAtOnce)
{
    // No tries are left before the test begins, so even the right PIN is refused. The result is
    // blocked, unlike the wrong PIN reported when the last try is used up during the operation.
    load(0);
    pad.push(VirtualPinPad::digits("1234"));
    EXPECT_EQ(SCARD_W_CHV_BLOCKED, run(kPinPadVerify, &userPin, nullptr));
    EXPECT_EQ(std::vector<std::wstring>{L"PIN is blocked"}, messageTexts());
    EXPECT_EQ(L"Authentication failed", rig.dialogs.messages()[0].caption);
    EXPECT_EQ(1u, rig.dialogs.dialogs().size());
}

TEST_F(PinPadPrompt, LengthOutOfRangeNamesTheLimitsAndAsksAgain)
{
    pad.push(VirtualPinPad::digits("12"));
    pad.push(VirtualPinPad::digits("1234"));
    EXPECT_EQ(0u, run(kPinPadVerify, &userPin, nullptr));
    EXPECT_EQ(std::vector<std::wstring>{L"The PIN entered is too short or too long. Please enter at least 4 numbers "
                                        L"and not more than 12 numbers."},
              messageTexts());
    EXPECT_EQ(0u + 1u, pad.commandsSent());  // the short PIN never reached the card
}

TEST_F(PinPadPrompt, LengthErrorWithoutPasswordCredentialIsUnknownError)
{
    // Same reference as the user PIN, but not a PasswordCredential, so there are no length limits
    // to name. The length error then ends the operation after one dialog instead of asking again.
    Credential plain(0, 0, 1, 0x81, "plain", true, 0, 0, {});
    pad.push(VirtualPinPad::digits("12"));
    EXPECT_EQ(SCARD_F_UNKNOWN_ERROR, run(kPinPadVerify, &plain, nullptr));
    EXPECT_TRUE(rig.dialogs.messages().empty());
    EXPECT_EQ(1u, rig.dialogs.dialogs().size());
}

TEST_F(PinPadPrompt, MismatchOfTheNewPinsAsksAgainThenTheChangeHolds)
{
    // Two passes of three entries. In the first, 5678 and 5679 differ and the card keeps 1234,
    // which is why the second pass has to start with the old PIN again.
    for (const char* entry : {"1234", "5678", "5679", "1234", "5678", "5678"}) pad.push(VirtualPinPad::digits(entry));
    EXPECT_EQ(0u, run(kPinPadChange, &userPin, nullptr));
    EXPECT_EQ(std::vector<std::wstring>{L"The two new PIN entries do not match"}, messageTexts());
    EXPECT_EQ(L"PIN modification failed", rig.dialogs.messages()[0].caption);
    // The card took the new PIN: it verifies, the old one does not.
    pad.push(VirtualPinPad::digits("5678"));
    EXPECT_EQ(0u, run(kPinPadVerify, &userPin, nullptr, false));
    pad.push(VirtualPinPad::digits("1234"));
    // Without the dialog a wrong PIN is returned at once instead of being asked for again, so one
    // queued entry is enough.
    EXPECT_EQ(SCARD_W_WRONG_CHV, run(kPinPadVerify, &userPin, nullptr, false));
}

TEST_F(PinPadPrompt, UnblockAfterThePukWasVerified)
{
    // The PUK must be verified first, as an operation of its own. The unblock then passes no first
    // credential and the user PIN as the second, and the pad takes just the new PIN twice.
    pad.push(VirtualPinPad::digits("87654321"));
    EXPECT_EQ(0u, run(kPinPadVerify, &puk, nullptr));
    pad.push(VirtualPinPad::digits("2468"));
    pad.push(VirtualPinPad::digits("2468"));
    EXPECT_EQ(0u, run(kPinPadUnblock, nullptr, &userPin));
    // The record of dialogs grows over the runs of a test: index 0 is the PUK verification, index
    // 1 the unblock.
    EXPECT_EQ(L"Enter your new PIN twice on the PINPad", rig.dialogs.dialogs()[1].request.texts.content);
    pad.push(VirtualPinPad::digits("2468"));
    EXPECT_EQ(0u, run(kPinPadVerify, &userPin, nullptr, false));
}

TEST_F(PinPadPrompt, OtherKindsWithoutTheDialogRunNothing)
{
    for (int kind : {kPinPadChange, kPinPadReset, kPinPadUnblock}) {
        SCOPED_TRACE(kind);
        // Reset on each round, so that the 0xFFFFFFFF below proves this call wrote it and not the
        // one before.
        attempts = 0;
        EXPECT_EQ(SCARD_E_UNEXPECTED, run(kind, &userPin, &userPin, false));
        EXPECT_EQ(0xFFFFFFFFu, attempts);
    }
    // Nothing was queued on the pad, and the refusal has to come before the pad is asked for
    // anything.
    EXPECT_EQ(0u, pad.operations());
    EXPECT_TRUE(rig.dialogs.dialogs().empty());
}

TEST_F(PinPadPrompt, CancelAbortsTheEntryOnTheReader)
{
    // A held entry stays open until it is released or aborted, so the prompt runs on another
    // thread while this one plays the user.
    pad.push(VirtualPinPad::hold());
    auto result = PromptRig::start([&] { return run(kPinPadVerify, &userPin, nullptr); });
    // Cancel must meet an entry already running on the pad; pressed earlier, it would test a
    // different order of events.
    ASSERT_TRUE(pad.waitForHold());
    ASSERT_TRUE(rig.dialogs.pressCancel());
    // A bounded wait in real time: a prompt that hangs fails here instead of blocking in get().
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(SCARD_W_CANCELLED_BY_USER, result.get());
    const auto messages = rig.dialogs.messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(L"Please use the cancel button on the PINpad to abort the operation.", messages[0].text);
    EXPECT_EQ(L"PINPad Authentication", messages[0].caption);
    EXPECT_EQ(nullptr, messages[0].owner);
    EXPECT_TRUE(rig.dialogs.dialogs()[0].cancelled);
    EXPECT_EQ(0u, pad.commandsSent());
}

// The user presses Cancel, but the reader cannot abort and the user finishes the entry on the pad: the card
// verified the PIN, and that is what is reported.
TEST_F(PinPadPrompt, CompletionAfterCancelOnAReaderThatCannotAbortIsReportedAsVerified)
{
    pad.setAbortable(false);
    pad.push(VirtualPinPad::hold());
    auto result = PromptRig::start([&] { return run(kPinPadVerify, &userPin, nullptr); });
    ASSERT_TRUE(pad.waitForHold());
    ASSERT_TRUE(rig.dialogs.pressCancel());
    // The digits are released after the dialog has gone, which fixes the order: Cancel first,
    // completion second.
    ASSERT_TRUE(rig.dialogs.waitForNoOpenDialog());
    pad.release(VirtualPinPad::digits("1234"));
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0u, result.get());
}

// The card operation completes while the Cancel notice is still open: the notice is closed through its own
// handle, and the success stands.
TEST_F(PinPadPrompt, CompletionWhileTheCancelNoticeIsOpenIsReportedAsVerified)
{
    pad.setAbortable(false);
    // Keeps the notice open as if the user had not answered it, so the card operation can finish
    // while it is still on display.
    rig.dialogs.holdMessageBoxes(true);
    pad.push(VirtualPinPad::hold());
    auto result = PromptRig::start([&] { return run(kPinPadVerify, &userPin, nullptr); });
    ASSERT_TRUE(pad.waitForHold());
    ASSERT_TRUE(rig.dialogs.pressCancel());
    ASSERT_TRUE(rig.dialogs.waitForMessageBoxes(1));
    pad.release(VirtualPinPad::digits("1234"));
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0u, result.get());
    const auto messages = rig.dialogs.messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_TRUE(messages[0].closedByCloser);
}

// Cancel is pressed, the abort reaches the reader and the entry ends as cancelled: never as verified, even
// though the user's digits arrive afterwards.
TEST_F(PinPadPrompt, CancelledEntryIsNeverReportedAsVerified)
{
    rig.dialogs.holdMessageBoxes(true);
    pad.push(VirtualPinPad::hold());
    auto result = PromptRig::start([&] { return run(kPinPadVerify, &userPin, nullptr); });
    ASSERT_TRUE(pad.waitForHold());
    ASSERT_TRUE(rig.dialogs.pressCancel());
    ASSERT_TRUE(rig.dialogs.waitForMessageBoxes(1));
    rig.dialogs.releaseMessageBoxes();
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    // The result is already settled when these digits arrive; no command may reach the card
    // because of them.
    pad.release(VirtualPinPad::digits("1234"));
    EXPECT_EQ(SCARD_W_CANCELLED_BY_USER, result.get());
    EXPECT_EQ(0u, pad.commandsSent());
    EXPECT_EQ(1, card.finished.load());
}

TEST_F(PinPadPrompt, TimeOutInVirtualTimeCancelsTheEntryOnTheReader)
{
    pad.push(VirtualPinPad::hold());
    auto result = PromptRig::start([&] { return run(kPinPadVerify, &userPin, nullptr); });
    ASSERT_TRUE(pad.waitForHold());
    // Both threads must be waiting on the virtual clock before it moves; one that began to wait
    // later would count from a later start and miss the time-out.
    ASSERT_TRUE(rig.clock.waitForWaiters(2));  // the dialog's loop and the caller
    // The steps add up to 10000, 30000 and 30200 ms. The prompt must still be open at exactly
    // 30000 and end at 30200. The short real waits give its threads a chance to end too early.
    rig.clock.advance(10000);
    EXPECT_NE(std::future_status::ready, result.wait_for(std::chrono::milliseconds(50)));
    rig.clock.advance(20000);  // exactly the time-out: not yet past it
    EXPECT_NE(std::future_status::ready, result.wait_for(std::chrono::milliseconds(50)));
    rig.clock.advance(200);
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    // The dialog recorded the time-out; the PIN pad's own answer (aborted) replaced it.
    EXPECT_EQ(SCARD_W_CANCELLED_BY_USER, result.get());
    const auto dialogs = rig.dialogs.dialogs();
    ASSERT_EQ(1u, dialogs.size());
    // Progress stops at the time-out, while the timer has already seen a later time, which is what
    // ended the dialog.
    EXPECT_EQ(30000u, dialogs[0].lastProgressMs);
    EXPECT_GT(dialogs[0].lastTimerMs, 30000u);
    EXPECT_TRUE(dialogs[0].closedByCloser);
    EXPECT_TRUE(rig.dialogs.messages().empty());
}

// A reader that neither aborts nor answers: the prompt waits a bounded time past the time-out, then reports
// the time-out; the answer that comes later is dropped.
TEST_F(PinPadPrompt, WaitsAreBoundedWhenTheReaderNeverAnswers)
{
    pad.setAbortable(false);
    pad.push(VirtualPinPad::hold());
    PromptWaitLimits limits;
    // The time the prompt still waits for the card operation after its own time-out. It ends near
    // 30000 + 5000 ms of virtual time, well within the 60000 allowed below.
    limits.operationGraceMs = 5000;
    auto result = PromptRig::start([&] {
        return runPinPadOperation(rig.context(), kPinPadVerify, &card, &userPin, nullptr, true, nullptr, &attempts,
                                  limits);
    });
    ASSERT_TRUE(pad.waitForHold());
    ASSERT_TRUE(rig.advanceUntilReady(result, 100, 60000));
    EXPECT_EQ(SCARD_E_TIMEOUT, result.get());
    // The late answer (a success) changes nothing that was reported.
    pad.release(VirtualPinPad::digits("1234"));
    // The operation is still running on the fixture's card and pad after the prompt has returned.
    // This waits up to 1000 times 5 ms for it to finish, before teardown takes those objects away.
    for (int i = 0; i < 1000 && card.finished == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(1, card.finished.load());
}

TEST_F(PinPadPrompt, TextsFollowTheLanguageOfTheMoment)
{
    // Language 1 has to reach both the dialog and the message. The pad's own time-out ends the
    // second pass and is reported as a cancellation by the user.
    rig.settings.languageNumber = 1;  // FR_FR
    pad.push(VirtualPinPad::digits("9999"));
    pad.push(VirtualPinPad::padTimeout());
    EXPECT_EQ(SCARD_W_CANCELLED_BY_USER, run(kPinPadVerify, &userPin, nullptr));
    const auto dialogs = rig.dialogs.dialogs();
    ASSERT_EQ(2u, dialogs.size());
    EXPECT_EQ(L"Authentification sur le clavier", dialogs[0].request.texts.windowTitle);
    EXPECT_EQ(L"Un code PIN erroné a été présenté à la carte : 2 essais restants", messageTexts().at(0));
}

}  // namespace
