// The minidriver DLL as the smart-card providers load it, with the PIN-pad reader of the test winscard.dll and the
// simulated Varesk card behind it, on a display under Wine: CardAuthenticateEx without PIN data and
// CardChangeAuthenticatorEx show the product's task dialog (its window and texts read back here, a screenshot of
// each), succeed with the PIN typed on the pad, report a wrong PIN with its tries, time out after
// PinPadTimeoutDelay and end on Cancel. The keypad is TESSEL_WINSCARD_PINPAD: each operation takes its entries off
// its front, and a "hold" entry waits until TESSEL_WINSCARD_PINPAD_RELEASE gives it (tools/wine-winscard).
// TESSEL_MINIDRIVER names the DLL, TESSEL_SHOT_SUFFIX tells the screenshots of the two builds apart.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>
#include <winscard.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "DialogWindows.h"
#include "platform/Minidriver.h"
#include "platform/StatusCodes.h"

namespace {

using namespace dialogtest;
using namespace std::chrono_literals;

constexpr DWORD kUser = 1;
constexpr DWORD kSilent = 0x40;
const wchar_t kCardKey[] = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Varesk eID Device";
const wchar_t kTitle[] = L"PINPad Authentication";

LPVOID WINAPI hostAlloc(SIZE_T size)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}
LPVOID WINAPI hostReAlloc(LPVOID p, SIZE_T size)
{
    return HeapReAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, p, size);
}
void WINAPI hostFree(LPVOID p)
{
    if (p) HeapFree(GetProcessHeap(), 0, p);
}

void setCardDword(const wchar_t* name, DWORD value)
{
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kCardKey, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}

void keypad(const char* script)
{
    SetEnvironmentVariableA("TESSEL_WINSCARD_PINPAD", script);
}

/// Waits (at most 10 s) until the pad waits for the user at a held entry.
bool padHolding()
{
    for (int waited = 0; waited < 10000; waited += 20) {
        char value[4];
        if (GetEnvironmentVariableA("TESSEL_WINSCARD_PINPAD_HOLDING", value, sizeof value) > 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

/// What the user types at the held entry.
void typeOnPad(const char* entry)
{
    ASSERT_TRUE(padHolding()) << "the card operation never reached the pad";
    SetEnvironmentVariableA("TESSEL_WINSCARD_PINPAD_RELEASE", entry);
}

std::string shot(const std::string& name)
{
    const char* suffix = std::getenv("TESSEL_SHOT_SUFFIX");
    return suffix ? name + "-" + suffix : name;
}

/// The product's task dialog: its title, and a main instruction among its children.
bool isPromptDialog(HWND hwnd)
{
    return windowText(hwnd) == kTitle && contains(childrenOf(hwnd).texts, L"PINPad Reader");
}

/// A message box of the prompts: its caption and a text among its children.
auto messageBox(const std::wstring& caption, const std::wstring& text)
{
    return [caption, text](HWND hwnd) { return windowText(hwnd) == caption && contains(childrenOf(hwnd).texts, text); };
}

class PinPadProduct : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The hosts that show dialogs have the common controls loaded (see TaskDialogTest).
        INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&controls);
    }
    void SetUp() override
    {
        const char* path = std::getenv("TESSEL_MINIDRIVER");
        ASSERT_NE(path, nullptr) << "TESSEL_MINIDRIVER names the DLL";
        m_library = LoadLibraryA(path);
        ASSERT_NE(m_library, nullptr) << path;
        auto acquire = reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(
            reinterpret_cast<void*>(GetProcAddress(m_library, "CardAcquireContext")));
        ASSERT_NE(acquire, nullptr);
        setCardDword(L"EnablePinPad", 1);
        setCardDword(L"PinPadTimeoutDelay", 30);
        keypad("timeout");
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context), SCARD_S_SUCCESS);
        DWORD protocol = 0;
        ASSERT_EQ(SCardConnectW(m_context, L"Virtual PCD 00 00", SCARD_SHARE_SHARED,
                                SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_card, &protocol),
                  SCARD_S_SUCCESS);
        DWORD atrLength = sizeof m_atr, state = 0, readerLength = 0;
        ASSERT_EQ(SCardStatusW(m_card, nullptr, &readerLength, &state, &protocol, m_atr, &atrLength), SCARD_S_SUCCESS);
        m_cd.dwVersion = 7;
        m_cd.pbAtr = m_atr;
        m_cd.cbAtr = atrLength;
        m_cd.pwszCardName = m_cardName;
        m_cd.pfnCspAlloc = hostAlloc;
        m_cd.pfnCspReAlloc = hostReAlloc;
        m_cd.pfnCspFree = hostFree;
        m_cd.hSCardCtx = m_context;
        m_cd.hScard = m_card;
        // The providers call the minidriver inside their transaction.
        ASSERT_EQ(SCardBeginTransaction(m_card), SCARD_S_SUCCESS);
        ASSERT_EQ(acquire(&m_cd, 0), SCARD_S_SUCCESS);
        m_acquired = true;
    }
    void TearDown() override
    {
        if (m_acquired) {
            EXPECT_EQ(m_cd.pfnCardDeleteContext(&m_cd), SCARD_S_SUCCESS);
        }
        if (m_card) {
            SCardEndTransaction(m_card, SCARD_LEAVE_CARD);
            SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        }
        if (m_context) SCardReleaseContext(m_context);
        SetEnvironmentVariableA("TESSEL_WINSCARD_PINPAD_RELEASE", nullptr);
        SetEnvironmentVariableA("TESSEL_WINSCARD_PINPAD_HOLDING", nullptr);
        keypad("timeout");
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kCardKey, L"PinPadTimeoutDelay");
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kCardKey, L"EnablePinPad");
    }

    std::future<DWORD> verifyOnPad(DWORD flags = 0)
    {
        return std::async(std::launch::async, [this, flags] {
            return m_cd.pfnCardAuthenticateEx(&m_cd, kUser, flags, nullptr, 0, nullptr, nullptr, &attempts);
        });
    }
    std::future<DWORD> changeOnPad()
    {
        return std::async(std::launch::async, [this] {
            return m_cd.pfnCardChangeAuthenticatorEx(&m_cd, 2, kUser, nullptr, 0, kUser, nullptr, 0, 0, &attempts);
        });
    }
    DWORD verifyWith(const char* pin)
    {
        DWORD tries = 0;
        return m_cd.pfnCardAuthenticateEx(&m_cd, kUser, 0, reinterpret_cast<PBYTE>(const_cast<char*>(pin)),
                                          static_cast<DWORD>(strlen(pin)), nullptr, nullptr, &tries);
    }
    DWORD changeWith(const char* current, const char* next)
    {
        DWORD tries = 0;
        return m_cd.pfnCardChangeAuthenticatorEx(
            &m_cd, 2, kUser, reinterpret_cast<PBYTE>(const_cast<char*>(current)), static_cast<DWORD>(strlen(current)),
            kUser, reinterpret_cast<PBYTE>(const_cast<char*>(next)), static_cast<DWORD>(strlen(next)), 0, &tries);
    }
    static DWORD finish(std::future<DWORD>& result, std::chrono::seconds limit = 15s)
    {
        if (result.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "the entry point did not return";
            return 0xFFFFFFFF;
        }
        return result.get();
    }
    /// The prompt's dialog, with its texts checked: the content, the progress bar over the time-out.
    HWND promptShowing(const std::wstring& content, HWND except = nullptr)
    {
        HWND dialog = waitForDialogWhere(isPromptDialog, except);
        if (!dialog) {
            ADD_FAILURE() << "no PIN-pad dialog";
            return nullptr;
        }
        const Children children = childrenOf(dialog);
        EXPECT_TRUE(contains(children.texts, content));
        EXPECT_NE(children.progress, nullptr) << "the time-out's progress bar";
        return dialog;
    }
    static void pressOk(HWND box) { PostMessageW(box, WM_COMMAND, IDOK, 0); }

    DWORD attempts = 0;

private:
    HMODULE m_library = nullptr;
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_card = 0;
    BYTE m_atr[36] = {};
    WCHAR m_cardName[18] = L"Varesk eID Device";
    CARD_DATA m_cd{};
    bool m_acquired = false;
};

TEST_F(PinPadProduct, VerificationShowsTheDialogAndSucceedsWithThePadsPin)
{
    keypad("hold");
    auto result = verifyOnPad();
    HWND dialog = promptShowing(L"Enter your PIN on the PINPad");
    ASSERT_NE(dialog, nullptr);
    // The bar runs over PinPadTimeoutDelay (30 s) in milliseconds.
    std::this_thread::sleep_for(1200ms);
    HWND progress = childrenOf(dialog).progress;
    PBRANGE range{};
    SendMessageW(progress, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(range.iLow, 0);
    EXPECT_EQ(range.iHigh, 30000);
    EXPECT_GT(SendMessageW(progress, PBM_GETPOS, 0, 0), 500);
    screenshot(shot("product-verify"));
    typeOnPad("123456");
    EXPECT_EQ(finish(result), SCARD_S_SUCCESS);
    EXPECT_FALSE(IsWindow(dialog));
}

TEST_F(PinPadProduct, WrongPinIsReportedWithItsTriesThenTheDialogComesBack)
{
    keypad("999999,hold");
    auto result = verifyOnPad();
    HWND box = waitForDialogWhere(
        messageBox(L"Authentication failed", L"A wrong PIN was presented to the card: 2 retries left"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_TOPMOST) << "system modal";
    screenshot(shot("product-wrong-pin"));
    pressOk(box);
    ASSERT_NE(promptShowing(L"Enter your PIN on the PINPad", box), nullptr);
    typeOnPad("123456");
    EXPECT_EQ(finish(result), SCARD_S_SUCCESS);

    // A silent context shows nothing and hands the wrong PIN and the card's tries to the host.
    keypad("999999");
    auto silent = verifyOnPad(kSilent);
    EXPECT_EQ(finish(silent), SCARD_W_WRONG_CHV);
    EXPECT_EQ(attempts, 2u);
    EXPECT_EQ(verifyWith("123456"), SCARD_S_SUCCESS);
}

TEST_F(PinPadProduct, VerificationTimesOutAfterPinPadTimeoutDelay)
{
    setCardDword(L"PinPadTimeoutDelay", 2);
    keypad("hold");
    const auto start = std::chrono::steady_clock::now();
    auto result = verifyOnPad();
    HWND dialog = promptShowing(L"Enter your PIN on the PINPad");
    EXPECT_EQ(finish(result), SCARD_W_CANCELLED_BY_USER);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 2000ms);
    EXPECT_LT(elapsed, 8000ms);
    EXPECT_FALSE(IsWindow(dialog));
}

TEST_F(PinPadProduct, CancelShowsTheNoticeAndEndsTheEntryOnThePad)
{
    keypad("hold");
    auto result = verifyOnPad();
    HWND dialog = promptShowing(L"Enter your PIN on the PINPad");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(padHolding());
    const auto start = std::chrono::steady_clock::now();
    PostMessageW(dialog, TDM_CLICK_BUTTON, IDCANCEL, 0);
    HWND notice = waitForDialogWhere(
        messageBox(kTitle, L"Please use the cancel button on the PINpad to abort the operation."), dialog);
    ASSERT_NE(notice, nullptr);
    screenshot(shot("product-cancel-notice"));
    pressOk(notice);
    // The reader's abort ends the entry at once (it would hold for the whole time-out otherwise).
    EXPECT_EQ(finish(result), SCARD_W_CANCELLED_BY_USER);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(IsWindow(dialog));
}

TEST_F(PinPadProduct, ChangeShowsTheDialogThenTheNewPinIsVerifiedOnThePad)
{
    keypad("hold,246810,246810,hold");
    auto result = changeOnPad();
    HWND change = promptShowing(L"Enter your  PIN on the PINPad and then the new PIN twice on the PINPad");
    ASSERT_NE(change, nullptr);
    screenshot(shot("product-change"));
    typeOnPad("123456");
    // After the change the new PIN is verified on the pad (PinPadReauthenticationAfterChangePin).
    HWND verify = waitForDialogWhere(
        [change](HWND hwnd) {
            return hwnd != change && isPromptDialog(hwnd) &&
                   contains(childrenOf(hwnd).texts, L"Enter your PIN on the PINPad");
        },
        nullptr);
    ASSERT_NE(verify, nullptr);
    typeOnPad("246810");
    EXPECT_EQ(finish(result), SCARD_S_SUCCESS);
    EXPECT_EQ(verifyWith("246810"), SCARD_S_SUCCESS) << "the card took the new PIN";
    EXPECT_EQ(changeWith("246810", "123456"), SCARD_S_SUCCESS);
}

TEST_F(PinPadProduct, ChangeWithAWrongCurrentPinReportsTheTriesThenEndsOnThePadsCancel)
{
    keypad("999999,111111,111111,cancel");
    auto result = changeOnPad();
    HWND box = waitForDialogWhere(
        messageBox(L"PIN modification failed", L"A wrong PIN was presented to the card: 2 retries left"));
    ASSERT_NE(box, nullptr);
    screenshot(shot("product-change-wrong-pin"));
    pressOk(box);
    EXPECT_EQ(finish(result), SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(verifyWith("123456"), SCARD_S_SUCCESS) << "the PIN is unchanged";
}

TEST_F(PinPadProduct, ChangeTimesOutAndEndsOnCancel)
{
    setCardDword(L"PinPadTimeoutDelay", 2);
    keypad("hold");
    const auto start = std::chrono::steady_clock::now();
    auto timedOut = changeOnPad();
    ASSERT_NE(promptShowing(L"and then the new PIN twice on the PINPad"), nullptr);
    EXPECT_EQ(finish(timedOut), SCARD_W_CANCELLED_BY_USER);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2000ms);

    setCardDword(L"PinPadTimeoutDelay", 30);
    keypad("hold");
    auto cancelled = changeOnPad();
    HWND dialog = promptShowing(L"and then the new PIN twice on the PINPad");
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(padHolding());
    PostMessageW(dialog, TDM_CLICK_BUTTON, IDCANCEL, 0);
    HWND notice = waitForDialogWhere(messageBox(kTitle, L"Please use the cancel button on the PINpad"), dialog);
    ASSERT_NE(notice, nullptr);
    pressOk(notice);
    EXPECT_EQ(finish(cancelled), SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(verifyWith("123456"), SCARD_S_SUCCESS);
}

}  // namespace
