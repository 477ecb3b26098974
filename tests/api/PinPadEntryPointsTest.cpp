// The PIN entry points with a PIN-pad reader, through the product's prompts: the edition's card object over the
// simulated Varesk card, whose reader has the virtual keypad; the prompts' dialogs are the headless back end over
// the system clock, as on Linux, so that the test reads what they showed and presses Cancel. A verification and a
// change on the pad show the dialog, succeed with the pad's PIN, report a wrong PIN with its tries, time out
// after PinPadTimeoutDelay and end on Cancel; an unblock runs its two dialogs. The biometric prompt is the
// product's too, reached with a card object that enables biometrics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedSmartcard.h"
#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/PinUi.h"
#include "minidriver/api/VareskCardFactory.h"
#include "platform/Registry.h"
#include "platform/StatusCodes.h"
#include "platform/dialogs/Clock.h"
#include "platform/dialogs/HeadlessDialogs.h"
#include "platform/pcsc/Pcsc.h"
#include "scframework/datamodel/Credential.h"
#include "tests/api/FirstReader.h"
#include "tests/api/HostAllocator.h"
#include "tests/api/RunFolder.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimPcsc.h"
#include "tools/virtual-pinpad/VirtualPinPad.h"

namespace tessel::minidriver::test {
namespace {

namespace fs = std::filesystem;
namespace pf = scframework::platform;
using tessel::cardsim::VirtualPinPad;
using namespace std::chrono_literals;

// The braces add no terminator, so the closing 0 is written out. The array is not const because
// the host's card data takes it as a writable string.
WCHAR g_cardName[] = {'V', 'a', 'r', 'e', 's', 'k', ' ', 'e', 'I', 'D', ' ', 'D', 'e', 'v', 'i', 'c', 'e', 0};
const std::wstring kCardKey = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Varesk eID Device";
// Flag bits for CardAuthenticateEx. They combine with OR, as in the last call of the biometric
// test, which asks for a session PIN without a dialog.
constexpr DWORD kSilent = 0x40, kGenerateSessionPin = 0x10000000;
// PIN ids as the entry points take them. The same number indexes m_abAuthenticated in the card
// context.
constexpr DWORD kUser = 1, kPuk = 3;

// The static local makes the folder on the first call and returns the same path afterwards, so the
// registry file and the card share one folder. The clean-up below is given this function, not a
// path.
std::string tempDir()
{
    static const std::string dir = tessel::test::makeRunFolder("pinpad");
    return dir;
}

// Writes the four raw bytes of the value under the card's key. ASSERT_EQ needs a void function and
// returns only from this helper: after a failed write the test is marked failed but carries on.
void setCardDword(const wchar_t* name, DWORD value)
{
    ASSERT_EQ(pf::registrySetValue(HKEY_LOCAL_MACHINE, kCardKey, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                   sizeof value),
              ERROR_SUCCESS);
}

/// The simulated Varesk card of personalise.py (user PIN 123456 padded to 8, PUK 12345678), made once.
const std::string& vareskScenario()
{
    // The lambda runs once per process. A failed personalisation is remembered as an empty string,
    // so each later SetUp stops at its first assertion instead of running the script again.
    static const std::string text = [] {
        const std::string dir = tempDir() + "/card";
        if (!tessel::test::personaliseVareskCard(dir)) return std::string();
        std::ifstream in(dir + "/scenario.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return text;
}

// The run's folder (registry store, the card) goes when the run ends.
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new tessel::test::RunFolderCleanup(tempDir));

// Each test gets a newly loaded card with full tries, a new pad and a new acquired context. A test
// first scripts the pad, then starts the entry point on another thread, and meanwhile works the
// pad and the dialogs from its own thread. The registry file is shared by the tests, so SetUp
// writes the settings again each time.
class PinPadEntryPoints : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ::setenv("TESSEL_REGISTRY_FILE", (tempDir() + "/hklm.reg").c_str(), 1);
        ::unsetenv("PKCS11_LANG");
        attachForTests(reinterpret_cast<HMODULE>(0x1000));
    }
    static void TearDownTestSuite() { pf::setPromptDialogs(nullptr); }
    void SetUp() override
    {
        // Checked before anything is allocated or installed. A fatal failure here skips the test
        // body, but TearDown still runs.
        ASSERT_FALSE(vareskScenario().empty()) << "personalise.py made no card";
        // Card, pad and PC/SC outlive the test: the reader watchers of the session may still wait in the PC/SC.
        static auto* kept = new std::vector<std::tuple<cardsim::SimCard*, VirtualPinPad*, cardsim::SimPcsc*>>();
        auto* card = new cardsim::SimCard();
        std::string error;
        ASSERT_TRUE(cardsim::loadScenarioText(vareskScenario(), *card, error)) << error;
        pad = new VirtualPinPad();
        // A reader of this process only: its shared cache entries meet no other run's.
        m_pcsc = new cardsim::SimPcsc(*card, L"PIN pad " + std::to_wstring(::getpid()));
        m_pcsc->setPinPad(pad);
        // The vector is itself on the heap and never deleted, so no destructor at exit takes these
        // objects from a watcher that is still waiting.
        kept->emplace_back(card, pad, m_pcsc);
        pf::setPcsc(m_pcsc);
        // Only the address of the fixture's member is passed on, so TearDown has to withdraw it
        // before the fixture is destroyed.
        pf::setPromptDialogs(&dialogs);
        setSmartcardFactory(&makeVareskSmartcard);
        // Null runners and a null probe leave the product's own prompts in charge, whatever
        // another test in the same process had installed.
        setPinPadRunner(nullptr);
        setBiometricRunner(nullptr);
        setPinPadProbe(nullptr);
        g_hModule = reinterpret_cast<HMODULE>(0x1000);
        // Some tests change these values, for example to a time-out of 1 or a disabled pad, and
        // the change stays in the registry file. Writing them here keeps the tests independent of
        // their order.
        setCardDword(L"EnablePinPad", 1);
        setCardDword(L"PinPadTimeoutDelay", 30);
        setCardDword(L"CredentialDisplayMode", 1);
        setCardDword(L"EnableCache", 0);

        tessel::test::ReaderConnection reader;
        ASSERT_TRUE(tessel::test::connectFirstReader(*m_pcsc, m_atr, sizeof m_atr, reader));
        // The card data needs the reader's handles and the real ATR length, so the connection has
        // to come first.
        m_cd = hostCardData(m_atr, reader.atrLength, g_cardName, reader.context, reader.card);
        ASSERT_EQ(CardAcquireContext(&m_cd, 0), SCARD_S_SUCCESS);
        // Reached only after a successful acquire. If an assertion above ends SetUp early,
        // TearDown finds false and does not delete a context that was never made.
        m_acquired = true;
    }
    void TearDown() override
    {
        // The context is deleted while the dialogs are still installed; they are withdrawn only
        // afterwards.
        if (m_acquired) {
            EXPECT_EQ(CardDeleteContext(&m_cd), SCARD_S_SUCCESS);
        }
        pf::setPromptDialogs(nullptr);
    }

    /// CardAuthenticateEx without PIN data, on a thread of its own (the prompt's caller).
    std::future<DWORD> verifyOnPad(DWORD pinId, DWORD flags = 0)
    {
        // The entry point blocks until the pad or the dialog ends it, so it cannot run on the
        // test's thread. launch::async forces a real thread. The future's destructor waits for the
        // call, so even a test that returns early does not reach TearDown while the lambda still
        // uses m_cd and attempts.
        return std::async(std::launch::async, [this, pinId, flags] {
            return m_cd.pfnCardAuthenticateEx(&m_cd, pinId, flags, nullptr, 0, nullptr, nullptr, &attempts);
        });
    }
    /// CardChangeAuthenticatorEx without PIN data: a change (flags 2) or an unblock (flags 1).
    std::future<DWORD> changeOnPad(DWORD flags, DWORD authenticating, DWORD target)
    {
        // Both PIN pointers are null with length 0, which sends the entry to the pad. For a
        // change, authenticating and target are the same id; for an unblock the PUK authenticates
        // and the user PIN is the target.
        return std::async(std::launch::async, [this, flags, authenticating, target] {
            return m_cd.pfnCardChangeAuthenticatorEx(&m_cd, flags, authenticating, nullptr, 0, target, nullptr, 0, 0,
                                                     &attempts);
        });
    }
    // Presents a PIN as data on the calling thread, without the pad. The length leaves out the
    // terminator, so "123456" goes as 6 bytes. The tries go to a local, which leaves attempts as
    // the last pad call set it.
    DWORD verifyWith(DWORD pinId, const char* pin)
    {
        DWORD tries = 0;
        return m_cd.pfnCardAuthenticateEx(&m_cd, pinId, 0, reinterpret_cast<PBYTE>(const_cast<char*>(pin)),
                                          static_cast<DWORD>(std::char_traits<char>::length(pin)), nullptr, nullptr,
                                          &tries);
    }
    // Fifteen seconds is less than the usual dialog time-out of 30, so a call that ends only by
    // that time-out counts as a failure. The value returned then matches no status the tests
    // expect. Call it once per future, because get() empties it.
    static DWORD finish(std::future<DWORD>& result)
    {
        if (result.wait_for(15s) != std::future_status::ready) {
            ADD_FAILURE() << "the entry point did not return";
            return 0xFFFFFFFF;
        }
        return result.get();
    }
    /// Waits until the pad holds the user's entry (the dialog is up and the card operation reached the pad).
    void waitForEntry() { ASSERT_TRUE(pad->waitForHold()) << "the card operation never reached the pad"; }
    // Returns a copy of the record as it is now; later changes to the dialog do not show in it. An
    // index with no dialog gives a default record, so a missing dialog fails the text comparisons
    // instead of reading past the end.
    pf::HeadlessDialogs::DialogRecord dialog(size_t index)
    {
        const auto all = dialogs.dialogs();
        return index < all.size() ? all[index] : pf::HeadlessDialogs::DialogRecord{};
    }

    // Runs on real time, so the time-out tests take as long as the delay they set.
    pf::HeadlessDialogs dialogs{pf::systemClock()};
    VirtualPinPad* pad = nullptr;
    // Written by the entry point's thread. Read it only after finish() has returned the result.
    DWORD attempts = 0;
    CARD_DATA m_cd{};

private:
    cardsim::SimPcsc* m_pcsc = nullptr;
    BYTE m_atr[36] = {};
    bool m_acquired = false;
};

TEST_F(PinPadEntryPoints, VerificationOnThePadShowsTheDialogAndSucceedsWithThePadsPin)
{
    // The hold is queued before the call starts, so the pad finds it when the card operation
    // arrives. It keeps the entry open until release(), which gives the test time to inspect the
    // dialog.
    pad->push(VirtualPinPad::hold());
    auto result = verifyOnPad(kUser);
    waitForEntry();
    ASSERT_TRUE(dialogs.waitForOpenDialog());
    const auto shown = dialog(0);
    EXPECT_EQ(shown.request.texts.windowTitle, L"PINPad Authentication");
    EXPECT_EQ(shown.request.texts.mainInstruction, L"PINPad Reader");
    EXPECT_EQ(shown.request.texts.content, L"Enter your PIN on the PINPad");
    // The registry value is in seconds and the dialog's in milliseconds: 30 becomes 30000.
    EXPECT_EQ(shown.request.timeoutMs, 30000u);
    // Ends the hold and supplies the digits as if they had been typed on the pad.
    pad->release(VirtualPinPad::digits("123456"));
    EXPECT_EQ(finish(result), SCARD_S_SUCCESS);
    EXPECT_EQ(pad->commandsSent(), 1u) << "one VERIFY, built by the pad from the card object's template";
    EXPECT_TRUE(dialogs.messages().empty());
    EXPECT_TRUE(dialogs.waitForNoOpenDialog());
    // The card holds the verification: a signature-free check is the PIN's state in the context.
    auto* context = static_cast<CardDataContext*>(m_cd.pvVendorSpecific);
    EXPECT_TRUE(context->m_abAuthenticated[kUser]);
}

TEST_F(PinPadEntryPoints, WrongPinOnThePadIsReportedWithItsTriesThenAskedAgain)
{
    // The wrong entry is used up by the first attempt and the hold by the second. waitForEntry()
    // therefore returns only once the error has been shown and the prompt has started again.
    pad->push(VirtualPinPad::digits("999999"));
    pad->push(VirtualPinPad::hold());
    auto result = verifyOnPad(kUser);
    waitForEntry();
    ASSERT_TRUE(dialogs.waitForDialogs(2));
    const auto messages = dialogs.messages();
    ASSERT_EQ(messages.size(), 1u);
    // One wrong entry leaves 2 tries. The correct PIN that follows restores the counter, which is
    // why the silent part below counts 2 and then 1 again.
    EXPECT_EQ(messages[0].text, L"A wrong PIN was presented to the card: 2 retries left");
    EXPECT_EQ(messages[0].caption, L"Authentication failed");
    EXPECT_EQ(messages[0].style, 0x1010u) << "system modal, error icon";
    pad->release(VirtualPinPad::digits("123456"));
    EXPECT_EQ(finish(result), SCARD_S_SUCCESS);

    // Without the dialog (a silent context) the wrong PIN comes back to the host with the card's tries.
    pad->push(VirtualPinPad::digits("999999"));
    // One entry is queued for each silent call, because a wrong PIN ends the call at once instead
    // of asking again.
    auto silent = verifyOnPad(kUser, kSilent);
    EXPECT_EQ(finish(silent), SCARD_W_WRONG_CHV);
    EXPECT_EQ(attempts, 2u);
    EXPECT_EQ(dialogs.dialogs().size(), 2u) << "no dialog in a silent context";
    pad->push(VirtualPinPad::digits("999999"));
    auto again = verifyOnPad(kUser, kSilent);
    EXPECT_EQ(finish(again), SCARD_W_WRONG_CHV);
    EXPECT_EQ(attempts, 1u);
}

TEST_F(PinPadEntryPoints, VerificationTimesOutAfterPinPadTimeoutDelayAndTheReaderIsAborted)
{
    // The context was acquired in SetUp with a delay of 30, yet the dialog shows 1000 ms: the
    // value is read when the prompt starts, not at acquire.
    setCardDword(L"PinPadTimeoutDelay", 1);
    pad->push(VirtualPinPad::hold());
    // Taken before the call starts, so the measured time includes the dialog's whole second and
    // the lower bound holds.
    const auto start = std::chrono::steady_clock::now();
    auto result = verifyOnPad(kUser);
    waitForEntry();
    // Nobody types: the dialog's time-out aborts the entry on the pad (which would otherwise wait a minute).
    EXPECT_EQ(finish(result), SCARD_W_CANCELLED_BY_USER);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 1000ms);
    EXPECT_LT(elapsed, 5000ms);
    const auto shown = dialog(0);
    EXPECT_EQ(shown.request.timeoutMs, 1000u);
    // The last timer tick lies past the limit, while the progress shown stops exactly at 1000.
    EXPECT_GT(shown.lastTimerMs, 1000u);
    EXPECT_EQ(shown.lastProgressMs, 1000u);
    EXPECT_FALSE(shown.open);
    // The entry ended before the pad had a PIN to send, so the card saw no VERIFY and no try was
    // used.
    EXPECT_EQ(pad->commandsSent(), 0u);
    auto* context = static_cast<CardDataContext*>(m_cd.pvVendorSpecific);
    EXPECT_FALSE(context->m_abAuthenticated[kUser]);
}

TEST_F(PinPadEntryPoints, CancelShowsTheNoticeAndEndsTheEntryOnThePad)
{
    pad->push(VirtualPinPad::hold());
    auto result = verifyOnPad(kUser);
    waitForEntry();
    // Cancel in the dialog brings up the notice and also ends the held entry; the test never calls
    // release().
    ASSERT_TRUE(dialogs.pressCancel());
    EXPECT_EQ(finish(result), SCARD_W_CANCELLED_BY_USER);
    const auto messages = dialogs.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, L"Please use the cancel button on the PINpad to abort the operation.");
    EXPECT_EQ(messages[0].caption, L"PINPad Authentication");
    EXPECT_TRUE(dialog(0).cancelled);
    EXPECT_EQ(pad->commandsSent(), 0u);
}

TEST_F(PinPadEntryPoints, ChangeOnThePadThenTheNewPinIsVerifiedOnIt)
{
    // The pad takes the current PIN, the new PIN and its repetition for the change. The hold
    // queued next belongs to the verification that follows, so the change is already done when
    // waitForEntry() returns.
    for (const char* entry : {"123456", "246810", "246810"}) pad->push(VirtualPinPad::digits(entry));
    pad->push(VirtualPinPad::hold());
    auto result = changeOnPad(2, kUser, kUser);
    waitForEntry();  // the verification after the change
    ASSERT_TRUE(dialogs.waitForDialogs(2));
    EXPECT_EQ(dialog(0).request.texts.content,
              L"Enter your  PIN on the PINPad and then the new PIN twice on the PINPad");
    EXPECT_EQ(dialog(0).request.texts.windowTitle, L"PINPad Authentication");
    EXPECT_EQ(dialog(1).request.texts.content, L"Enter your PIN on the PINPad");
    pad->release(VirtualPinPad::digits("246810"));
    EXPECT_EQ(finish(result), SCARD_S_SUCCESS);
    EXPECT_TRUE(dialogs.messages().empty());
    EXPECT_EQ(verifyWith(kUser, "246810"), SCARD_S_SUCCESS) << "the card took the pad's new PIN";
    // The refused old PIN costs a try, which matters to no other test because each one loads its
    // own card.
    EXPECT_EQ(verifyWith(kUser, "123456"), SCARD_W_WRONG_CHV);
}

TEST_F(PinPadEntryPoints, ChangeWithAWrongCurrentPinReportsTheTriesAndEndsOnThePadsCancel)
{
    // The new PIN is scripted twice even though the current one is wrong: all three entries are
    // taken before the card judges the first. The cancel key is then left for the second dialog.
    for (const char* entry : {"999999", "246810", "246810"}) pad->push(VirtualPinPad::digits(entry));
    pad->push(VirtualPinPad::cancelKey());
    auto result = changeOnPad(2, kUser, kUser);
    EXPECT_EQ(finish(result), SCARD_W_CANCELLED_BY_USER);
    const auto messages = dialogs.messages();
    // The one message is the wrong PIN. Cancel on the pad itself adds no notice, unlike Cancel in
    // the dialog.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, L"A wrong PIN was presented to the card: 2 retries left");
    EXPECT_EQ(messages[0].caption, L"PIN modification failed");
    EXPECT_EQ(dialogs.dialogs().size(), 2u) << "the dialog came back after the wrong PIN";
    EXPECT_EQ(verifyWith(kUser, "123456"), SCARD_S_SUCCESS) << "the PIN is unchanged";
}

TEST_F(PinPadEntryPoints, ChangeTimesOutAndCancels)
{
    setCardDword(L"PinPadTimeoutDelay", 1);
    pad->push(VirtualPinPad::hold());
    auto timedOut = changeOnPad(2, kUser, kUser);
    EXPECT_EQ(finish(timedOut), SCARD_W_CANCELLED_BY_USER);
    EXPECT_GT(dialog(0).lastTimerMs, 1000u);

    // With the delay back at 30 seconds, Cancel and not the time-out ends the second call. Both
    // calls use the same context.
    setCardDword(L"PinPadTimeoutDelay", 30);
    pad->push(VirtualPinPad::hold());
    auto cancelled = changeOnPad(2, kUser, kUser);
    waitForEntry();
    ASSERT_TRUE(dialogs.pressCancel());
    EXPECT_EQ(finish(cancelled), SCARD_W_CANCELLED_BY_USER);
    // Counts both calls: neither the time-out nor Cancel let a command reach the card.
    EXPECT_EQ(pad->commandsSent(), 0u);
    EXPECT_EQ(verifyWith(kUser, "123456"), SCARD_S_SUCCESS);
}

TEST_F(PinPadEntryPoints, UnblockOnThePadVerifiesThePukThenTakesTheNewPinTwice)
{
    // The first dialog uses the PUK entry and the second uses both entries of the new PIN. Nothing
    // is held, so the call runs through without help from the test.
    for (const char* entry : {"12345678", "135790", "135790"}) pad->push(VirtualPinPad::digits(entry));
    auto result = changeOnPad(1, kPuk, kUser);
    EXPECT_EQ(finish(result), SCARD_S_SUCCESS);
    ASSERT_EQ(dialogs.dialogs().size(), 2u);
    EXPECT_EQ(dialog(0).request.texts.content, L"Enter your PUK on the PINPad");
    EXPECT_EQ(dialog(1).request.texts.content, L"Enter your new PIN twice on the PINPad");
    EXPECT_EQ(verifyWith(kUser, "135790"), SCARD_S_SUCCESS);
}

TEST_F(PinPadEntryPoints, NoPadWithoutEnablePinPadNorWithAPinGiven)
{
    // With the pad disabled and no PIN data there is nothing to verify with, so the call is
    // refused as an invalid parameter.
    setCardDword(L"EnablePinPad", 0);
    auto result = verifyOnPad(kUser);
    EXPECT_EQ(finish(result), SCARD_E_INVALID_PARAMETER);
    setCardDword(L"EnablePinPad", 1);
    EXPECT_EQ(verifyWith(kUser, "123456"), SCARD_S_SUCCESS);
    // Covers both calls above: PIN data passed by the host is used directly even while the pad is
    // enabled.
    EXPECT_EQ(pad->operations(), 0u);
    EXPECT_TRUE(dialogs.dialogs().empty());
}

// ---- the biometric prompt of the product, with a card object that enables biometrics ----

/// The scripted card with a fingerprint credential under PIN id 5, whose sensor "reads" on whichever thread
/// the prompt runs it.
class BiometricCard : public ScriptedSmartcard
{
public:
    // Static because the factory creates the card object and the test never holds a pointer to it.
    // The prompt's thread writes these, and the test reads them after the entry point has
    // returned.
    static inline std::thread::id sensorThread;
    static inline int sensorReads = 0;

    bool isBiometricEnabled() override { return true; }
    CredentialMap getCredentialMap(bool withBiometric) override
    {
        CredentialMap map = ScriptedSmartcard::getCredentialMap(withBiometric);
        // The map holds a plain pointer. The credential is a static object, so it outlives every
        // map and card.
        if (withBiometric) map[5] = &finger();
        return map;
    }
    DWORD authenticate(const scframework::datamodel::Credential* credential,
                       const scframework::core::ProtectedBuffer* pin, DWORD* triesLeft, bool useSuppliedData,
                       ByteBuffer* out1, ByteBuffer* out2, bool flag) override
    {
        // Compares addresses, not contents: only the object that getCredentialMap() handed out
        // counts as the fingerprint. PINs go on to the scripted card.
        if (credential != &finger())
            return ScriptedSmartcard::authenticate(credential, pin, triesLeft, useSuppliedData, out1, out2, flag);
        sensorThread = std::this_thread::get_id();
        ++sensorReads;
        // A fingerprint comes without PIN data, so a call that passes a PIN is refused.
        return pin ? SCARD_E_INVALID_PARAMETER : SCARD_S_SUCCESS;
    }
    DWORD getCardIdentifier(ByteBuffer& out) override
    {
        const unsigned char id[16] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                      0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
        out.assign(id, sizeof id);
        return 0;
    }
    // One object per process, so the pointer in the map and the one compared in authenticate() are
    // the same.
    static scframework::datamodel::BiometricCredential& finger()
    {
        static scframework::datamodel::BiometricCredential c(scframework::datamodel::kSecretBiometric, 0, 9, 0x91,
                                                             "Fingerprint", false);
        return c;
    }
};

// Ignores both handles, so the test can pass the placeholders 1 and 2 in its card data.
std::unique_ptr<SmartcardInterface> makeBiometricCard(SCARDCONTEXT, SCARDHANDLE)
{
    return std::make_unique<BiometricCard>();
}

// Runs outside the fixture, with its own registry file setting, attach, dialogs and scripted card,
// so it also works when run alone.
TEST(BiometricPrompt, TheProductsPromptRunsTheSensorOnItsOwnThreadUnderItsDialog)
{
    ::setenv("TESSEL_REGISTRY_FILE", (tempDir() + "/hklm.reg").c_str(), 1);
    attachForTests(reinterpret_cast<HMODULE>(0x1000));
    g_hModule = reinterpret_cast<HMODULE>(0x1000);
    pf::HeadlessDialogs dialogs{pf::systemClock()};
    pf::setPromptDialogs(&dialogs);
    freshScriptedPcsc();
    resetScriptedCard();
    setSmartcardFactory(&makeBiometricCard);
    setBiometricRunner(nullptr);
    setCardDword(L"BioDeviceCaptureTimeout", 7);
    BYTE atr[] = {0x3B, 0x02, 0x14, 0x50};
    WCHAR name[] = {'V', 'a', 'r', 'e', 's', 'k', 0};
    CARD_DATA cd = hostCardData(atr, sizeof atr, name, 1, 2);
    ASSERT_EQ(CardAcquireContext(&cd, 0), SCARD_S_SUCCESS);
    // Reset after the acquire, so the counts below belong to the two authentications only.
    BiometricCard::sensorReads = 0;
    PBYTE blob = nullptr;
    DWORD size = 0, tries = 0;
    EXPECT_EQ(cd.pfnCardAuthenticateEx(&cd, 5, kGenerateSessionPin, nullptr, 0, &blob, &size, &tries), SCARD_S_SUCCESS);
    EXPECT_GE(size, 48u) << "a session PIN for the fingerprint";
    // The session PIN is handed over in memory the caller must free. It is freed here because the
    // second call reuses the pointer.
    hostFree(blob);
    EXPECT_EQ(BiometricCard::sensorReads, 1);
    EXPECT_NE(BiometricCard::sensorThread, std::this_thread::get_id()) << "the sensor ran on the prompt's thread";
    const auto shown = dialogs.dialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].request.texts.windowTitle, L"Biometric authentication");
    EXPECT_EQ(shown[0].request.texts.mainInstruction, L"Please place your finger on the sensor");
    EXPECT_TRUE(shown[0].request.texts.content.empty());
    EXPECT_EQ(shown[0].request.timeoutMs, 7000u) << "BioDeviceCaptureTimeout of the card's key";
    EXPECT_TRUE(shown[0].closedByCloser) << "the card operation ended the dialog";

    // A silent context: the sensor without the dialog.
    EXPECT_EQ(cd.pfnCardAuthenticateEx(&cd, 5, kGenerateSessionPin | kSilent, nullptr, 0, &blob, &size, &tries),
              SCARD_S_SUCCESS);
    hostFree(blob);
    EXPECT_EQ(BiometricCard::sensorReads, 2);
    // Still the one dialog from the first call, although the sensor has now been read twice.
    EXPECT_EQ(dialogs.dialogs().size(), 1u);
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
    // The dialogs are local to this test, so the global pointer to them is cleared before they go
    // out of scope.
    pf::setPromptDialogs(nullptr);
}

}  // namespace
}  // namespace tessel::minidriver::test
