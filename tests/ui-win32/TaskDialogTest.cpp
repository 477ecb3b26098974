// The PIN-pad prompt's real task dialog under Wine with a display: the common controls' dialog shows the
// catalogue's title, instruction and content and a running progress bar; it closes through its own handle
// when the card operation ends, leaves a window of another owner with the same title alone, and the Cancel
// notice is closed by its own handle too. The card operation goes through the reader layer's PIN-pad controls
// to the virtual keypad of the simulated reader. With TESSEL_PROMPT_SHOTS set, the test pauses while each
// dialog is up so that the runner can take a screenshot of the display.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "DialogWindows.h"
#include "minidriver/ui/Localization.h"
#include "minidriver/ui/PinPadPrompt.h"
#include "minidriver/ui/SmartcardPinOperations.h"
#include "platform/StatusCodes.h"
#include "platform/pcsc/Pcsc.h"
#include "scframework/datamodel/Credential.h"
#include "scframework/iso7816/PinPad.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimPcsc.h"
#include "tools/virtual-pinpad/VirtualPinPad.h"

using namespace tessel::minidriver;
using scframework::datamodel::Credential;
using scframework::datamodel::PasswordCredential;
using scframework::datamodel::PinAttribute;
using tessel::cardsim::VirtualPinPad;
namespace iso = scframework::iso7816;
using namespace dialogtest;

namespace {

struct Settings : PromptSettings
{
    int languageNumber = 0;
    int language() const override { return languageNumber; }
    int32_t pinPadTimeoutDelay() const override { return 30; }
    int32_t credentialDisplayMode() const override { return 1; }
    int32_t bioDeviceCaptureTimeout() const override { return 0; }
};

class PinPadCard : public SmartcardPinOperations
{
public:
    SCARDHANDLE hCard = 0;
    DWORD authenticate(const Credential* credential, const scframework::core::ProtectedBuffer*, DWORD* triesLeft, bool,
                       std::unique_ptr<scframework::core::ProtectedBuffer>*, CancelHookHolder*, bool) override
    {
        std::vector<BYTE> apdu = {0x00, 0x20, 0x00, credential->_cardCredentialID, 0x08};
        apdu.resize(13, 0xFF);
        std::vector<BYTE> response;
        WORD sw = 0;
        const LONG rc = iso::pinPadVerify(hCard, apdu, iso::PinLengthInfo{4, 8, 8, 1}, response, sw, nullptr);
        if (rc != 0) return SCARD_E_UNEXPECTED;
        if (sw == 0x9000) return 0;
        if ((sw & 0xFFF0) == 0x63C0) {
            *triesLeft = sw & 0x0F;
            return SCARD_W_WRONG_CHV;
        }
        if (sw == 0x6400 || sw == 0x6401) return SCARD_W_CANCELLED_BY_USER;
        return SCARD_E_UNEXPECTED;
    }
    DWORD changePin(const Credential*, const scframework::core::ProtectedBuffer*,
                    const scframework::core::ProtectedBuffer*, DWORD*, CancelHookHolder*) override
    {
        return SCARD_E_UNEXPECTED;
    }
    DWORD unblockPin(const Credential*, const scframework::core::ProtectedBuffer*, DWORD*, CancelHookHolder*) override
    {
        return SCARD_E_UNEXPECTED;
    }
};

class TaskDialogOnScreen : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The hosts of the minidriver that show dialogs have the common controls loaded; under Wine, loading
        // them first on the dialog's thread while this thread enumerates windows can hang the process.
        INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
        std::string error;
        ASSERT_TRUE(tessel::cardsim::loadScenarioText(
            R"({"protocol": "T=1", "files": [{"path": "3F00", "type": "DF"}],
                "pins": [{"ref": "81", "value": "31323334FFFFFFFF", "tries": 3}]})",
            m_card, error))
            << error;
        m_pcsc.setPinPad(&pad);
        scframework::platform::setPcsc(&m_pcsc);
        SCARDCONTEXT context = 0;
        DWORD protocol = 0;
        ASSERT_EQ(0, scframework::platform::pcsc().establishContext(SCARD_SCOPE_USER, &context));
        ASSERT_EQ(0, scframework::platform::pcsc().connect(context, L"Simulated Reader 0", SCARD_SHARE_SHARED,
                                                           SCARD_PROTOCOL_T1, &card.hCard, &protocol));
        promptContext.localization = &texts;
        promptContext.settings = &settings;
    }
    void TearDown() override { scframework::platform::setPcsc(nullptr); }

    std::future<DWORD> verify()
    {
        return std::async(std::launch::async, [this] {
            return runPinPadOperation(promptContext, kPinPadVerify, &card, &pin, nullptr, true, nullptr, &attempts);
        });
    }

    Localization texts{Localization::builtIn()};
    Settings settings;
    PromptContext promptContext;
    VirtualPinPad pad;
    PinPadCard card;
    DWORD attempts = 0;
    PasswordCredential pin{0, 1, 0x81, "PIN", true, PinAttribute()};

private:
    tessel::cardsim::SimCard m_card;
    tessel::cardsim::SimPcsc m_pcsc{m_card};
};

TEST_F(TaskDialogOnScreen, ShowsTheCatalogueTextsAndTheProgressBarInTwoLanguages)
{
    struct Case
    {
        int language;
        const char* shot;
    };
    for (const Case c : {Case{0, "pinpad-en-us"}, Case{1, "pinpad-fr-fr"}}) {
        SCOPED_TRACE(c.shot);
        settings.languageNumber = c.language;
        pad.push(VirtualPinPad::hold());
        auto result = verify();
        HWND dialog = waitForDialog();
        ASSERT_NE(nullptr, dialog);
        EXPECT_EQ(texts.getText("pinpad_dlg_title", c.language), windowText(dialog));
        // Let the progress bar move past its start before looking at it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const Children children = childrenOf(dialog);
        EXPECT_TRUE(contains(children.texts, texts.getText("pinpad_main_instruction", c.language)));
        const std::wstring content = texts.getText("pinpad_authentication_content", c.language);
        const std::wstring name = texts.getText("pin", c.language);
        EXPECT_TRUE(contains(children.texts, content.substr(0, content.find(L"%ls")) + name));
        ASSERT_NE(nullptr, children.progress);
        PBRANGE range{};
        SendMessageW(children.progress, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
        EXPECT_EQ(0, range.iLow);
        EXPECT_EQ(30000, range.iHigh);
        const LRESULT position = SendMessageW(children.progress, PBM_GETPOS, 0, 0);
        EXPECT_GT(position, 500);
        EXPECT_LT(position, 30000);
        screenshot(c.shot);
        pad.release(VirtualPinPad::digits("1234"));
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
        EXPECT_EQ(0u, result.get());
        EXPECT_FALSE(IsWindow(dialog));
    }
}

// A window of someone else that carries the prompt's title stays open; the Cancel notice is closed through its
// own handle when the card operation ends while it is shown, and the verification that succeeded stands.
TEST_F(TaskDialogOnScreen, ClosesOnlyItsOwnWindows)
{
    const std::wstring title = texts.getText("pinpad_dlg_title", 0);
    HWND decoy = CreateWindowExW(0, L"STATIC", title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 200, 80,
                                 nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(nullptr, decoy);
    pad.setAbortable(false);
    pad.push(VirtualPinPad::hold());
    auto result = verify();
    HWND dialog = waitForDialog();
    ASSERT_NE(nullptr, dialog);
    // The user presses Cancel: the notice appears while the entry on the pad goes on.
    PostMessageW(dialog, TDM_CLICK_BUTTON, IDCANCEL, 0);
    HWND notice = waitForDialog(dialog);
    ASSERT_NE(nullptr, notice);
    EXPECT_EQ(title, windowText(notice));
    EXPECT_TRUE(contains(childrenOf(notice).texts, texts.getText("pinpad_cancel", 0)));
    screenshot("pinpad-cancel-notice");
    pad.release(VirtualPinPad::digits("1234"));
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0u, result.get());
    EXPECT_FALSE(IsWindow(notice));
    EXPECT_FALSE(IsWindow(dialog));
    // Pump the decoy's queue: a WM_CLOSE sent to it would be handled here.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    EXPECT_TRUE(IsWindow(decoy));
    DestroyWindow(decoy);
}

TEST_F(TaskDialogOnScreen, WrongPinMessageBoxThenTheDialogAgain)
{
    pad.push(VirtualPinPad::digits("9999"));
    pad.push(VirtualPinPad::hold());
    auto result = verify();
    HWND box = nullptr;
    for (int i = 0; i < 500 && !box; ++i) {
        for (HWND hwnd : ownDialogs())
            if (contains(childrenOf(hwnd).texts, L"2 retries left")) box = hwnd;
        if (!box) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(nullptr, box);
    EXPECT_EQ(texts.getText("authentication_failed", 0), windowText(box));
    EXPECT_TRUE(GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_TOPMOST);  // system modal
    screenshot("pinpad-wrong-pin");
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(pad.waitForHold());
    pad.release(VirtualPinPad::digits("1234"));
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0u, result.get());
}

}  // namespace
