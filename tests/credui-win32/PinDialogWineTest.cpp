// The credential dialog as a real window under Wine on a virtual display: the runner script types a CAN into
// it (xdotool) and presses Escape on the second one. Before each key press the test tells the runner that the
// dialog is on screen, and the runner keeps a screenshot of it.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "minidriver/credui/PinDialog.h"
#include "minidriver/ui/Localization.h"

using tessel::minidriver::Localization;
using tessel::minidriver::PinDialog;

namespace {

/// Waits until a visible window with the title is on screen, then tells the runner (NAME.ready) and waits
/// for its NAME.done: the runner has taken the picture and sent its keys.
void announceWhenShown(const std::wstring& title, const std::string& name)
{
    for (int i = 0; i < 200; ++i) {
        HWND w = FindWindowW(nullptr, title.c_str());
        if (w && IsWindowVisible(w)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Let the window paint before the picture.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const char* folder = std::getenv("TESSEL_DIALOG_SHOTS");
    if (!folder) return;
    const std::string base = std::string(folder) + "\\" + name;
    std::ofstream(base + ".ready") << name;
}

PinDialog catalogueDialog(const Localization& texts, int language, const std::string& textKey)
{
    return PinDialog(texts.getText("windows_security", language), texts.getText("smart_card", language),
                     texts.getText("enter_shared_secret", language), texts.getText(textKey, language));
}

}  // namespace

TEST(PinDialogWine, TakesACanTypedOnTheDisplay)
{
    const Localization texts = Localization::builtInTexts();
    PinDialog dialog = catalogueDialog(texts, 0, "CAN");
    std::thread announcer(announceWhenShown, texts.getText("windows_security", 0), "credential-dialog-can");
    scframework::core::IntBuffer<uint8_t> value;
    const PinDialog::Result result = dialog.show(value);
    announcer.join();
    ASSERT_EQ(PinDialog::OK, result);
    EXPECT_EQ((std::vector<uint8_t>{'1', '2', '3', '4', '5', '6'}), value.toVector());
}

TEST(PinDialogWine, EscapeCancelsAndHandsOutNothing)
{
    const Localization texts = Localization::builtInTexts();
    PinDialog dialog = catalogueDialog(texts, 0, "smartcard_pairing_request");
    std::thread announcer(announceWhenShown, texts.getText("windows_security", 0), "credential-dialog-cancel");
    scframework::core::IntBuffer<uint8_t> value;
    const PinDialog::Result result = dialog.show(value);
    announcer.join();
    EXPECT_EQ(PinDialog::CANCELLED, result);
    EXPECT_TRUE(value.empty());
}
