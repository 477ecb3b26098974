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

/// What the open dialog shows: its caption and the texts of its heading, text and label.
struct Shown
{
    std::wstring caption, mainTitle, text, label;
    bool entryFocused = false;
};

std::wstring textOf(HWND window)
{
    wchar_t buffer[256] = {};
    GetWindowTextW(window, buffer, 256);
    return buffer;
}

/// Waits until a visible window with the caption is on screen, reads its texts, then tells the runner
/// (NAME.ready), which takes the picture and sends its keys.
Shown announceWhenShown(const std::wstring& caption, const std::string& name)
{
    Shown shown;
    HWND w = nullptr;
    for (int i = 0; i < 200; ++i) {
        w = FindWindowW(nullptr, caption.c_str());
        if (w && IsWindowVisible(w)) break;
        w = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Let the window paint, and its focus timer (one second) bring it forward, before the picture.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    if (w) {
        shown.caption = textOf(w);
        shown.mainTitle = textOf(GetDlgItem(w, 1004));
        shown.text = textOf(GetDlgItem(w, 1005));
        shown.label = textOf(GetDlgItem(w, 1003));
        GUITHREADINFO gui{};
        gui.cbSize = sizeof gui;
        shown.entryFocused =
            GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &gui) && gui.hwndFocus == GetDlgItem(w, 1001);
    }
    const char* folder = std::getenv("TESSEL_DIALOG_SHOTS");
    if (folder) {
        const std::string base = std::string(folder) + "\\" + name;
        std::ofstream(base + ".ready") << name;
    }
    return shown;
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
    const std::wstring caption = L"[Tessel] " + texts.getText("windows_security", 0);
    auto shown = std::async(std::launch::async, announceWhenShown, caption, "credential-dialog-can");
    scframework::core::IntBuffer<uint8_t> value;
    // The runner presses Enter on the empty entry first (ignored: the dialog stays open), then types the CAN.
    const PinDialog::Result result = dialog.show(value);
    const Shown seen = shown.get();
    ASSERT_EQ(PinDialog::OK, result);
    EXPECT_EQ((std::vector<uint8_t>{'1', '2', '3', '4', '5', '6'}), value.toVector());
    EXPECT_EQ(L"[Tessel] Windows Security", seen.caption);
    EXPECT_EQ(L"Smart Card", seen.mainTitle);
    EXPECT_EQ(L"Please enter the code printed on your card", seen.text);
    EXPECT_EQ(L"CAN", seen.label);
    EXPECT_TRUE(seen.entryFocused);
}

TEST(PinDialogWine, EscapeCancelsAndHandsOutNothing)
{
    const Localization texts = Localization::builtInTexts();
    PinDialog dialog = catalogueDialog(texts, 0, "smartcard_pairing_request");
    const std::wstring caption = L"[Tessel] " + texts.getText("windows_security", 0);
    auto shown = std::async(std::launch::async, announceWhenShown, caption, "credential-dialog-cancel");
    scframework::core::IntBuffer<uint8_t> value;
    // The runner types digits, then Escape: nothing of them comes out.
    const PinDialog::Result result = dialog.show(value);
    const Shown seen = shown.get();
    EXPECT_EQ(PinDialog::CANCELLED, result);
    EXPECT_EQ(L"Smartcard Pairing Request", seen.label);
    EXPECT_TRUE(value.empty());
}
