// The PIN-pad prompts under Wine through the PC/SC of the system: winscard.dll (the test one, whose reader has
// a PIN pad) takes the part 10 controls of the reader layer, lets the keypad script of TESSEL_WINSCARD_PINPAD
// type the PIN into the command and sends it over loopback to the Linux simulator. The dialogs are the
// headless back end over the system clock.
#include <windows.h>

#include <gtest/gtest.h>

#include "../ui/PinPadTestCard.h"
#include "minidriver/ui/Localization.h"
#include "minidriver/ui/PinPadPrompt.h"
#include "platform/dialogs/Clock.h"
#include "platform/dialogs/HeadlessDialogs.h"
#include "platform/pcsc/Pcsc.h"

using namespace tessel::minidriver;
using scframework::datamodel::PasswordCredential;
using scframework::datamodel::PinAttribute;

namespace {

struct Settings : PromptSettings
{
    int language() const override { return 0; }
    int32_t pinPadTimeoutDelay() const override { return 30; }
    int32_t credentialDisplayMode() const override { return 1; }
    int32_t bioDeviceCaptureTimeout() const override { return 0; }
};

class PinPadOverWinscard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto& pcsc = scframework::platform::pcsc();
        ASSERT_EQ(0, pcsc.establishContext(SCARD_SCOPE_USER, &m_context));
        DWORD protocol = 0;
        ASSERT_EQ(0, pcsc.connect(m_context, L"Virtual PCD 00 00", SCARD_SHARE_SHARED,
                                  SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card.hCard, &protocol));
        card.placeAbortHook = false;
        context.localization = &texts;
        context.settings = &settings;
        context.dialogs = &dialogs;
    }
    void TearDown() override
    {
        SetEnvironmentVariableA("TESSEL_WINSCARD_PINPAD", nullptr);
        scframework::platform::pcsc().disconnect(card.hCard, SCARD_RESET_CARD);
        scframework::platform::pcsc().releaseContext(m_context);
    }
    static void keypad(const char* script) { SetEnvironmentVariableA("TESSEL_WINSCARD_PINPAD", script); }

    DWORD run(int kind, bool dialog)
    {
        return runPinPadOperation(context, kind, &card, &pin, &pin, dialog, nullptr, &attempts);
    }

    Localization texts{Localization::builtIn()};
    Settings settings;
    scframework::platform::HeadlessDialogs dialogs{scframework::platform::systemClock()};
    PromptContext context;
    prompttest::PinPadCard card;
    PasswordCredential pin{0, 1, 0x81, "PIN", true, PinAttribute()};
    DWORD attempts = 0;

private:
    SCARDCONTEXT m_context = 0;
};

TEST_F(PinPadOverWinscard, NoPinPadWithoutTheKeypad)
{
    EXPECT_FALSE(scframework::iso7816::hasPinPad(card.hCard));
}

TEST_F(PinPadOverWinscard, VerifyChangeAndTheirErrors)
{
    keypad("1234");
    EXPECT_TRUE(scframework::iso7816::hasPinPad(card.hCard));
    EXPECT_EQ(0u, run(kPinPadVerify, false));
    keypad("9999");
    EXPECT_EQ(SCARD_W_WRONG_CHV, run(kPinPadVerify, false));
    EXPECT_EQ(2u, attempts);
    keypad("cancel");
    EXPECT_EQ(SCARD_W_CANCELLED_BY_USER, run(kPinPadVerify, true));
    keypad("1234,5678,5679");
    const DWORD mismatch = runPinPadOperation(context, kPinPadChange, &card, &pin, nullptr, false, nullptr, &attempts);
    EXPECT_EQ(SCARD_E_UNEXPECTED, mismatch);  // a change needs the dialog
    keypad("1234,5678,5678");
    EXPECT_EQ(0u, run(kPinPadChange, true));
    keypad("5678");
    EXPECT_EQ(0u, run(kPinPadVerify, false));
    keypad("timeout");
    EXPECT_EQ(SCARD_W_CANCELLED_BY_USER, run(kPinPadVerify, false));
    const auto messages = dialogs.messages();
    EXPECT_TRUE(messages.empty());
}

}  // namespace
