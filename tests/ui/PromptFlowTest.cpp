// The prompts with card operations of the test's own: biometric verification with and without captured data,
// the PIN names of the display modes, and two prompts open at once, each closing only its own dialog.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "PromptTestSupport.h"
#include "minidriver/ui/SmartcardPinOperations.h"
#include "platform/StatusCodes.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/core/ProtectedBuffer.h"
#include "scframework/datamodel/Credential.h"

using namespace tessel::minidriver;
using prompttest::PromptRig;
using scframework::core::ProtectedBuffer;
using scframework::datamodel::Credential;
using scframework::datamodel::PasswordCredential;
using scframework::datamodel::PinAttribute;

namespace {

/// A card operation that waits at a gate the test opens, then answers `answer`.
class GateCard : public SmartcardPinOperations
{
public:
    // What authenticate returns when it is not cancelled. It is read without the lock, so a test
    // that changes it has to do so before starting the operation; 0 also lets the captured bytes
    // be handed over.
    DWORD answer = 0;
    std::vector<unsigned char> capture;

    GateCard()
    {
        static const unsigned char kCapture[] = {0x7F, 0x2E, 0x03, 0x81, 0x01, 0x5A};
        capture.assign(kCapture, kCapture + sizeof(kCapture));
    }
    // A plain bool, unlike the counters below: the tests read it after the prompt call has
    // returned, not while the operation runs.
    bool sawCaptureBuffer = false;
    // Goes up on entry, before the wait at the gate, so a test can poll it from its own thread to
    // learn that the operation has begun.
    std::atomic<int> calls{0};
    std::atomic<int> cancels{0};

    // The gate stays open once opened. Opening it before authenticate is called therefore works
    // too: the wait there finds its condition already true and returns at once.
    void open()
    {
        {
            // The flag changes under the mutex the waiter checks it with; otherwise the change
            // could fall between the waiter's check and its sleep, and the notification would be
            // lost.
            std::lock_guard<std::mutex> guard(m_mutex);
            m_bOpen = true;
        }
        m_changed.notify_all();
    }
    void openAtOnce() { open(); }

    // Places a cancel hook, waits for the gate or a cancel, withdraws the hook and then answers. A
    // cancelled call returns before it touches triesLeft or capturedData, so the caller's values
    // stay as they were.
    DWORD authenticate(const Credential*, const ProtectedBuffer*, DWORD* triesLeft, bool,
                       std::unique_ptr<ProtectedBuffer>* capturedData, CancelHookHolder* cancelHook, bool) override
    {
        ++calls;
        sawCaptureBuffer = capturedData != nullptr;
        auto hook = std::make_shared<Hook>(*this);
        if (cancelHook) {
            cancelHook->reset();
            cancelHook->set(hook);
        }
        bool cancelled = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate is checked again on each wake-up, so a spurious one does not end the
            // wait. The 20 seconds bound a test that fails before opening the gate: the future
            // from std::async blocks in its destructor until this call returns. When they run out
            // with neither flag set, the call goes on as if the gate had opened.
            m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_bOpen || m_bCancelled; });
            // Copied while the lock is held. If the gate was opened and the operation cancelled as
            // well, the cancel wins.
            cancelled = m_bCancelled;
        }
        if (cancelHook) cancelHook->set(nullptr);
        if (cancelled) return SCARD_W_CANCELLED_BY_USER;
        *triesLeft = 3;
        // The bytes are handed over when the caller passed a place for them and the answer is
        // success; otherwise the caller's pointer is left alone.
        if (capturedData && answer == 0) *capturedData = ProtectedBuffer::create(capture.data(), capture.size());
        return answer;
    }
    DWORD changePin(const Credential*, const ProtectedBuffer*, const ProtectedBuffer*, DWORD*,
                    CancelHookHolder*) override
    {
        return SCARD_E_UNEXPECTED;
    }
    // Fails at once, without the gate or the call counter. The unblock test recognises this code
    // as the prompt's result.
    DWORD unblockPin(const Credential*, const ProtectedBuffer*, DWORD*, CancelHookHolder*) override
    {
        return SCARD_E_UNEXPECTED;
    }

private:
    // Refers to the card without owning it, so the card must outlive any call of cancel. As a
    // nested type it may reach the card's private mutex and flags.
    struct Hook : CardOperationCancel
    {
        explicit Hook(GateCard& c) : card(c) {}
        void cancel() override
        {
            // The count is atomic and raised outside the lock. Cancel may come more than once for
            // one operation, which is why the tests ask for at least one.
            ++card.cancels;
            {
                std::lock_guard<std::mutex> guard(card.m_mutex);
                card.m_bCancelled = true;
            }
            card.m_changed.notify_all();
        }
        GateCard& card;
    };
    // Guards the two flags below; the condition variable signals a change of either. Neither flag
    // is ever cleared, so a card that was opened or cancelled does not wait again.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bOpen = false;
    bool m_bCancelled = false;
};

TEST(BiometricPrompt, ReturnsACopyOfTheCapturedData)
{
    PromptRig rig;
    GateCard card;
    // With the gate already open the prompt can run on the test's own thread; no second thread has
    // to let it finish.
    card.openAtOnce();
    Credential finger(1, 0, 5, 0x91, "Finger", true, 0, 0, {});
    DWORD attempts = 0;
    std::unique_ptr<ProtectedBuffer> captured;
    EXPECT_EQ(0u, runBiometricVerification(rig.context(), &card, &finger, true, nullptr, &attempts, &captured));
    EXPECT_TRUE(card.sawCaptureBuffer);
    // Has to stop the test on failure, since the pointer is dereferenced next.
    ASSERT_TRUE(captured);
    scframework::core::IntBuffer<unsigned char> bytes;
    ASSERT_TRUE(captured->getData(bytes));
    EXPECT_EQ(card.capture, std::vector<unsigned char>(bytes.data(), bytes.data() + bytes.size()));
    // The 3 is what GateCard writes to triesLeft, passed through to the caller.
    EXPECT_EQ(3u, attempts);
    const auto dialogs = rig.dialogs.dialogs();
    ASSERT_EQ(1u, dialogs.size());
    EXPECT_EQ(L"Biometric authentication", dialogs[0].request.texts.windowTitle);
    EXPECT_EQ(L"Please place your finger on the sensor", dialogs[0].request.texts.mainInstruction);
    EXPECT_TRUE(dialogs[0].request.texts.content.empty());
    EXPECT_EQ(0u, dialogs[0].request.timeoutMs);  // the biometric default: no progress bar, no timer
    EXPECT_EQ(0u, dialogs[0].timerEvents);
}

TEST(BiometricPrompt, WithoutABufferNoCaptureIsRequested)
{
    PromptRig rig;
    GateCard card;
    card.openAtOnce();
    Credential finger(1, 0, 5, 0x91, "Finger", true, 0, 0, {});
    DWORD attempts = 0;
    // Differs from the test above in two arguments: false, with which no dialog is recorded, and
    // the null buffer, which must reach the card as null.
    EXPECT_EQ(0u, runBiometricVerification(rig.context(), &card, &finger, false, nullptr, &attempts, nullptr));
    EXPECT_FALSE(card.sawCaptureBuffer);
    EXPECT_TRUE(rig.dialogs.dialogs().empty());
}

TEST(BiometricPrompt, CancelCallsTheCaptureHook)
{
    PromptRig rig;
    GateCard card;
    Credential finger(1, 0, 5, 0x91, "Finger", true, 0, 0, {});
    DWORD attempts = 0;
    std::unique_ptr<ProtectedBuffer> captured;
    // The prompt blocks until the cancel, so it runs on its own thread. The lambda captures the
    // locals by reference; result is declared after them and so destroyed first, and its
    // destructor waits for the thread.
    auto result = PromptRig::start(
        [&] { return runBiometricVerification(rig.context(), &card, &finger, true, nullptr, &attempts, &captured); });
    ASSERT_TRUE(rig.dialogs.waitForOpenDialog());
    while (card.calls == 0) std::this_thread::yield();
    ASSERT_TRUE(rig.dialogs.pressCancel());
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(SCARD_W_CANCELLED_BY_USER, result.get());
    EXPECT_GE(card.cancels.load(), 1);
    EXPECT_FALSE(captured);
}

TEST(BiometricPrompt, CaptureTimeOutCancelsTheCapture)
{
    PromptRig rig;
    rig.settings.bioTimeout = 5;
    GateCard card;
    Credential finger(1, 0, 5, 0x91, "Finger", true, 0, 0, {});
    DWORD attempts = 0;
    auto result = PromptRig::start(
        [&] { return runBiometricVerification(rig.context(), &card, &finger, true, nullptr, &attempts, nullptr); });
    ASSERT_TRUE(rig.dialogs.waitForOpenDialog());
    while (card.calls == 0) std::this_thread::yield();
    // Up to 51 steps of 200 ms virtual time, with at most about 2 ms of real waiting before each.
    // The gate stays shut, so the time-out has to end the capture.
    ASSERT_TRUE(rig.advanceUntilReady(result, 200, 10000));
    EXPECT_EQ(SCARD_W_CANCELLED_BY_USER, result.get());
    EXPECT_GE(card.cancels.load(), 1);  // on the time-out, and again when the dialog goes while it runs
}

// Two operations with the same window title at once: the one that finishes closes its own dialog, and the
// other stays open until its own operation ends.
TEST(PinPadPromptWindows, EachOperationClosesOnlyItsOwnDialog)
{
    PromptRig rig;
    GateCard first, second;
    PasswordCredential pin(0, 1, 0x81, "PIN", true, PinAttribute());
    DWORD attempts1 = 0, attempts2 = 0;
    auto one = PromptRig::start([&] {
        return runPinPadOperation(rig.context(), kPinPadVerify, &first, &pin, nullptr, true, nullptr, &attempts1);
    });
    // Waiting here before the second prompt starts fixes the order: dialogs[0] belongs to first
    // and dialogs[1] to second.
    ASSERT_TRUE(rig.dialogs.waitForDialogs(1));
    auto two = PromptRig::start([&] {
        return runPinPadOperation(rig.context(), kPinPadVerify, &second, &pin, nullptr, true, nullptr, &attempts2);
    });
    ASSERT_TRUE(rig.dialogs.waitForDialogs(2));
    first.open();
    ASSERT_EQ(std::future_status::ready, one.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0u, one.get());
    auto dialogs = rig.dialogs.dialogs();
    ASSERT_EQ(2u, dialogs.size());
    // Equal titles are the point of the test: a dialog looked up by its title could be the wrong
    // one.
    EXPECT_EQ(dialogs[0].request.texts.windowTitle, dialogs[1].request.texts.windowTitle);
    EXPECT_FALSE(dialogs[0].open);
    EXPECT_TRUE(dialogs[1].open);
    second.open();
    ASSERT_EQ(std::future_status::ready, two.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(0u, two.get());
}

// One row of the name table: mode goes into the settings, purpose into the credential, and second
// tells whether the name is asked for the operation's second credential.
struct NameCase
{
    int mode;
    int purpose;
    bool second;
    const wchar_t* name;
};

TEST(PinPadPromptNames, DisplayModes)
{
    // In mode 2 the name depends on the position too: purpose 0 gives PIN1 as first credential and
    // nothing as second, purpose 3 the reverse. In mode 1, purpose 5 has no name of its own here
    // and gives plain PIN.
    const NameCase cases[] = {
        {1, 0, false, L"PIN"},
        {1, 1, false, L"Signature PIN"},
        {1, 2, true, L"Signature PUK"},
        {1, 3, false, L"Administrator PIN"},
        {1, 4, true, L"PUK"},
        {1, 7, true, L"Digital signature PIN"},
        {1, 8, false, L"Digital signature PUK"},
        {1, 5, false, L"PIN"},
        {2, 0, false, L"PIN1"},
        {2, 0, true, L""},  // the second credential's PIN1 has purpose 3
        {2, 3, true, L"PIN1"},
        {2, 3, false, L""},
        {2, 1, true, L"PIN2"},
        {2, 4, false, L"PUK"},
        {2, 7, false, L""},
        {0, 4, false, L"Carte \u00e9tudiant"},  // the card's own label, UTF-8
        {5, 1, true, L"Carte \u00e9tudiant"},
    };
    PromptRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.purpose) + (c.second ? " second" : " first"));
        rig.settings.displayMode = c.mode;
        // The label is given as UTF-8 bytes. The \xa9 escape ends where it should because the t
        // after it is not a hex digit.
        PasswordCredential credential(c.purpose, 1, 0x81, "Carte \xc3\xa9tudiant", true, PinAttribute());
        EXPECT_EQ(std::wstring(c.name), promptCredentialName(rig.context(), &credential, c.second));
    }
    EXPECT_EQ(L"", promptCredentialName(rig.context(), nullptr, false));
}

TEST(PinPadPromptNames, UnblockContentCarriesTheSecondName)
{
    PromptRig rig;
    GateCard card;  // its unblock answers at once
    // Purpose 7 as second credential in the rig's default mode 1 gives "Digital signature PIN", as
    // in the table above; the label "Sig" is not used.
    PasswordCredential signature(7, 3, 0x83, "Sig", true, PinAttribute());
    DWORD attempts = 0;
    EXPECT_EQ(SCARD_E_UNEXPECTED,
              runPinPadOperation(rig.context(), kPinPadUnblock, &card, nullptr, &signature, true, nullptr, &attempts));
    const auto dialogs = rig.dialogs.dialogs();
    ASSERT_EQ(1u, dialogs.size());
    EXPECT_EQ(L"Enter your new Digital signature PIN twice on the PINPad", dialogs[0].request.texts.content);
    // In mode 2 a second credential of purpose 0 has an empty name, so the text expected below has
    // two spaces where the name would stand.
    rig.settings.displayMode = 2;
    PasswordCredential userPin(0, 1, 0x81, "PIN", true, PinAttribute());
    runPinPadOperation(rig.context(), kPinPadReset, &card, nullptr, &userPin, true, nullptr, &attempts);
    // The rig's list keeps dialogs that have closed, so this second prompt is at index 1.
    EXPECT_EQ(L"Enter your new  twice on the PINPad", rig.dialogs.dialogs().at(1).request.texts.content);
}

}  // namespace

namespace {

/// A system that cannot show a task dialog (no common controls version 6, no desktop).
class NoDialogs : public scframework::platform::PromptDialogs
{
public:
    // Returns the failure at once and calls neither the events nor the closer, so the prompt gets
    // no callback from a dialog that could start or end the card operation.
    HRESULT runTaskDialog(const scframework::platform::TaskDialogRequest&, scframework::platform::TaskDialogEvents&,
                          scframework::platform::DialogCloser&) override
    {
        return static_cast<HRESULT>(0x8007007F);  // HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)
    }
    void setProgress(DWORD) override {}
    int messageBox(HWND, const std::wstring&, const std::wstring&, UINT, scframework::platform::DialogCloser*) override
    {
        return 1;
    }
};

TEST(PinPadPromptWindows, WithoutADialogTheCardOperationStillRuns)
{
    PromptRig rig;
    NoDialogs none;
    auto context = rig.context();
    // Replaces the dialogs in this copy of the context alone; settings, texts and clock are still
    // the rig's.
    context.dialogs = &none;
    GateCard card;
    card.openAtOnce();
    PasswordCredential pin(0, 1, 0x81, "PIN", true, PinAttribute());
    DWORD attempts = 0;
    EXPECT_EQ(0u, runPinPadOperation(context, kPinPadVerify, &card, &pin, nullptr, true, nullptr, &attempts));
    // Exactly one call: the missing dialog makes the prompt neither skip the operation nor run it
    // again.
    EXPECT_EQ(1, card.calls.load());
}

}  // namespace
