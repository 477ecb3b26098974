// The PIN-pad and biometric prompts.
//
// Each pass has three threads: the caller, which waits for the dialog and then for the card operation; the
// dialog's thread; and the card operation's thread, which the dialog starts once it exists. Everything the
// threads share lives in one PinPadRequest that each of them co-owns, and the card operation's result, the
// dialog's Cancel or time-out and the caller's final reading are decided under its one mutex: once the card
// operation has answered, its answer is the result (a verification that succeeded is never reported as
// cancelled); once the caller has taken the result, a late answer is dropped (an operation reported as
// cancelled or timed out never turns into a success afterwards). Every wait is bounded.
#include "minidriver/ui/PinPadPrompt.h"

#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "minidriver/ui/Localization.h"
#include "minidriver/ui/SmartcardPinOperations.h"
#include "platform/StatusCodes.h"
#include "platform/dialogs/Clock.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/core/Logger.h"
#include "scframework/core/ProtectedBuffer.h"
#include "scframework/core/StringUtils.h"
#include "scframework/datamodel/Credential.h"

namespace tessel::minidriver {

using scframework::core::formatWString;
using scframework::core::ProtectedBuffer;
using scframework::datamodel::Credential;
using scframework::datamodel::PasswordCredential;
using scframework::platform::Clock;
using scframework::platform::DialogCloser;
using scframework::platform::PromptDialogs;
using scframework::platform::TaskDialogEvents;
using scframework::platform::TaskDialogRequest;
using scframework::platform::TaskDialogTexts;
namespace message_box = scframework::platform::message_box;

namespace {

constexpr DWORD kNoAttempts = 0xFFFFFFFF;

std::wstring lookUp(const PromptContext& context, const char* key)
{
    const int language = context.settings ? context.settings->language() : 0;
    if (!context.localization) return Localization().getText(key, language);
    return context.localization->getText(key, language);
}

PromptDialogs& dialogsOf(const PromptContext& context)
{
    return context.dialogs ? *context.dialogs : scframework::platform::promptDialogs();
}

Clock& clockOf(const PromptContext& context)
{
    return context.clock ? *context.clock : scframework::platform::systemClock();
}

/// What the three threads of one pass share (a later pass gets a new one that carries the result and the
/// attempts of the previous pass).
struct PinPadRequest
{
    PinPadRequest(const PromptContext& c, PromptDialogs& d, Clock& k) : context(c), dialogs(d), clock(k) {}

    // Fixed for the pass.
    PromptContext context;
    PromptDialogs& dialogs;
    Clock& clock;
    TaskDialogRequest dialog;
    int kind = kPinPadVerify;
    SmartcardPinOperations* smartcard = nullptr;
    const Credential* firstCredential = nullptr;
    const Credential* secondCredential = nullptr;
    bool captureWanted = false;

    // Decided under the mutex.
    std::mutex mutex;
    std::condition_variable changed;
    bool operationStarted = false;
    bool operationFinished = false;
    bool dialogCreated = false;
    bool dialogEnded = false;
    bool sealed = false;  // the caller has taken the result
    DWORD operationResult = SCARD_E_UNEXPECTED;
    DWORD operationAttempts = kNoAttempts;
    DWORD dialogResult = 0;  // SCARD_E_TIMEOUT or SCARD_W_CANCELLED_BY_USER while the operation still ran
    std::unique_ptr<ProtectedBuffer> captured;

    CancelHookHolder cancelHook;
    DialogCloser dialogCloser;
    DialogCloser noticeCloser;
};

/// Records the card operation's answer (unless the caller has taken the result already) and closes the
/// operation's own dialog and Cancel notice, by their closers: no other window is touched.
DWORD completeCardOperation(const std::shared_ptr<PinPadRequest>& request, DWORD code, DWORD attempts,
                            std::unique_ptr<ProtectedBuffer> captured)
{
    {
        std::lock_guard<std::mutex> guard(request->mutex);
        if (!request->sealed) {
            request->operationResult = code;
            request->operationAttempts = attempts;
            request->captured = std::move(captured);
        }
        request->operationFinished = true;
    }
    request->changed.notify_all();
    request->dialogCloser.close();
    request->noticeCloser.close();
    return code;
}

DWORD carriedAttempts(const std::shared_ptr<PinPadRequest>& request)
{
    std::lock_guard<std::mutex> guard(request->mutex);
    return request->operationAttempts;
}

/// Verification on the PIN pad (or the sensor), with the captured data when it is wanted.
DWORD verifyPinThreadProc(const std::shared_ptr<PinPadRequest>& request)
{
    DWORD attempts = carriedAttempts(request);
    std::unique_ptr<ProtectedBuffer> captured;
    DWORD code = SCARD_E_UNEXPECTED;
    try {
        code =
            request->smartcard->authenticate(request->firstCredential, nullptr, &attempts, false,
                                             request->captureWanted ? &captured : nullptr, &request->cancelHook, false);
    } catch (const std::exception&) {
        code = SCARD_E_UNEXPECTED;
    }
    return completeCardOperation(request, code, attempts, std::move(captured));
}

DWORD changePinThreadProc(const std::shared_ptr<PinPadRequest>& request)
{
    DWORD attempts = carriedAttempts(request);
    DWORD code = SCARD_E_UNEXPECTED;
    try {
        code =
            request->smartcard->changePin(request->firstCredential, nullptr, nullptr, &attempts, &request->cancelHook);
    } catch (const std::exception&) {
        code = SCARD_E_UNEXPECTED;
    }
    return completeCardOperation(request, code, attempts, nullptr);
}

/// Reset and unblock alike: the second credential gets a new PIN typed twice on the pad.
DWORD unblockPinThreadProc(const std::shared_ptr<PinPadRequest>& request)
{
    DWORD attempts = carriedAttempts(request);
    DWORD code = SCARD_E_UNEXPECTED;
    try {
        code = request->smartcard->unblockPin(request->secondCredential, nullptr, &attempts, &request->cancelHook);
    } catch (const std::exception&) {
        code = SCARD_E_UNEXPECTED;
    }
    return completeCardOperation(request, code, attempts, nullptr);
}

/// The card operation of the request's kind, on its own thread.
void runCardOperation(const std::shared_ptr<PinPadRequest>& request)
{
    switch (request->kind) {
        case kPinPadVerify:
            verifyPinThreadProc(request);
            break;
        case kPinPadChange:
            changePinThreadProc(request);
            break;
        default:
            unblockPinThreadProc(request);
            break;
    }
}

bool startCardOperation(const std::shared_ptr<PinPadRequest>& state)
{
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->operationStarted = true;
    }
    try {
        std::thread([state] { runCardOperation(state); }).detach();
        return true;
    } catch (const std::exception&) {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->operationStarted = false;
        return false;
    }
}

/// The dialog's events: they start the card operation, move the progress bar, and record Cancel and the
/// time-out while the operation still runs.
class PassDialogEvents : public TaskDialogEvents
{
public:
    explicit PassDialogEvents(std::shared_ptr<PinPadRequest> state) : m_state(std::move(state)) {}

    void onCreated() override
    {
        {
            std::lock_guard<std::mutex> guard(m_state->mutex);
            m_state->dialogCreated = true;
        }
        // Only kinds with a card operation start one; without it the dialog has nothing to wait for.
        if (m_state->kind < kPinPadVerify || m_state->kind > kPinPadUnblock || !startCardOperation(m_state))
            m_state->dialogCloser.close();
    }

    void onTimer(DWORD elapsedMs) override
    {
        const DWORD timeoutMs = m_state->dialog.timeoutMs;
        if (timeoutMs == 0) return;
        m_state->dialogs.setProgress(elapsedMs < timeoutMs ? elapsedMs : timeoutMs);
        if (elapsedMs <= timeoutMs) return;
        if (recordWhileRunning(SCARD_E_TIMEOUT)) m_state->cancelHook.cancel(false);
        m_state->dialogCloser.close();
    }

    bool onCancel() override
    {
        {
            std::lock_guard<std::mutex> guard(m_state->mutex);
            if (m_state->operationFinished) return true;
        }
        // The card operation goes on while the notice is open; when it ends it closes the notice.
        m_state->dialogs.messageBox(nullptr, lookUp(m_state->context, "pinpad_cancel"),
                                    m_state->dialog.texts.windowTitle, message_box::kIconInformation,
                                    &m_state->noticeCloser);
        if (recordWhileRunning(SCARD_W_CANCELLED_BY_USER)) m_state->cancelHook.cancel(true);
        return true;
    }

    void onDestroyed() override
    {
        bool running = false;
        {
            std::lock_guard<std::mutex> guard(m_state->mutex);
            running = m_state->operationStarted && !m_state->operationFinished;
        }
        // A time-out has aborted the entry already: a second abort would reach whatever runs on the pad next.
        if (running && m_state->cancelHook.holdsHook() && !m_state->cancelHook.cancelRequested())
            m_state->cancelHook.cancel(true);
    }

private:
    /// Records the dialog's code unless the card operation has answered already; true when it still runs.
    bool recordWhileRunning(DWORD code)
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        if (m_state->operationFinished) return false;
        if (m_state->dialogResult == 0) m_state->dialogResult = code;
        return true;
    }

    std::shared_ptr<PinPadRequest> m_state;
};

/// Waits (bounded) for the card operation, cancels it when it overruns, and takes the pass's result.
void finishPass(const std::shared_ptr<PinPadRequest>& state, const PromptWaitLimits& limits, DWORD& result,
                DWORD& attempts, std::unique_ptr<ProtectedBuffer>* captured)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    auto finished = [&] { return !state->operationStarted || state->operationFinished; };
    if (!state->clock.waitFor(lock, state->changed, limits.operationGraceMs, finished)) {
        if (state->dialogResult == 0) state->dialogResult = SCARD_E_TIMEOUT;
        lock.unlock();
        state->cancelHook.cancel(false);
        lock.lock();
        state->clock.waitFor(lock, state->changed, limits.operationGraceMs, finished);
    }
    state->sealed = true;
    if (state->operationStarted && state->operationFinished) {
        result = state->operationResult;
        attempts = state->operationAttempts;
        if (captured) *captured = std::move(state->captured);
    } else if (state->operationStarted) {
        // The operation never answered: it is reported as what ended it, and whatever it answers later
        // is dropped.
        result = state->dialogResult ? state->dialogResult : SCARD_E_TIMEOUT;
    }
}

std::shared_ptr<PinPadRequest> newPass(const PromptContext& context, const TaskDialogRequest& dialog, int kind,
                                       SmartcardPinOperations* smartcard, const Credential* first,
                                       const Credential* second, bool captureWanted, DWORD attempts)
{
    auto state = std::make_shared<PinPadRequest>(context, dialogsOf(context), clockOf(context));
    state->dialog = dialog;
    state->kind = kind;
    state->smartcard = smartcard;
    state->firstCredential = first;
    state->secondCredential = second;
    state->captureWanted = captureWanted;
    state->operationAttempts = attempts;
    return state;
}

/// One pass without a dialog.
void runSilentPass(const std::shared_ptr<PinPadRequest>& state, const PromptWaitLimits& limits, DWORD& result,
                   DWORD& attempts, std::unique_ptr<ProtectedBuffer>* captured)
{
    if (!startCardOperation(state)) return;
    const uint64_t timeoutMs = state->dialog.timeoutMs;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->clock.waitFor(lock, state->changed, timeoutMs ? timeoutMs : limits.dialogWithoutTimeoutMs,
                             [&] { return state->operationFinished; });
    }
    finishPass(state, limits, result, attempts, captured);
}

/// The dialog's thread: shows the task dialog until it closes; returns the dialog call's HRESULT.
HRESULT taskDialogThreadProc(const std::shared_ptr<PinPadRequest>& request, TaskDialogEvents& events)
{
    const HRESULT hr = request->dialogs.runTaskDialog(request->dialog, events, request->dialogCloser);
    {
        std::lock_guard<std::mutex> guard(request->mutex);
        request->dialogEnded = true;
    }
    request->changed.notify_all();
    return hr;
}

/// One pass under the dialog: shows it on its own thread, waits for it and then for the card operation.
void runDialogPass(const std::shared_ptr<PinPadRequest>& state, const PromptWaitLimits& limits, DWORD& result,
                   DWORD& attempts, std::unique_ptr<ProtectedBuffer>* captured)
{
    auto events = std::make_shared<PassDialogEvents>(state);
    try {
        std::thread([state, events] { taskDialogThreadProc(state, *events); }).detach();
    } catch (const std::exception&) {
        return;  // no dialog, so no card operation: the result stays as it was
    }
    const uint64_t timeoutMs = state->dialog.timeoutMs;
    const uint64_t dialogLimit =
        timeoutMs ? timeoutMs + limits.operationGraceMs : limits.dialogWithoutTimeoutMs + limits.operationGraceMs;
    std::unique_lock<std::mutex> lock(state->mutex);
    auto ended = [&] { return state->dialogEnded; };
    if (!state->clock.waitFor(lock, state->changed, dialogLimit, ended)) {
        // The dialog stayed too long: it is ended like a time-out.
        if (!state->operationFinished && state->dialogResult == 0) state->dialogResult = SCARD_E_TIMEOUT;
        lock.unlock();
        state->cancelHook.cancel(false);
        state->dialogCloser.close();
        lock.lock();
        state->clock.waitFor(lock, state->changed, limits.operationGraceMs, ended);
    }
    const bool shown = state->dialogCreated;
    lock.unlock();
    if (!shown) {
        // The system could not show the dialog (no common controls version 6, no desktop): the card operation
        // still runs, without it, rather than the prompt failing without ever asking the card.
        runSilentPass(state, limits, result, attempts, captured);
        return;
    }
    finishPass(state, limits, result, attempts, captured);
}

std::wstring purposeName(const PromptContext& context, int purpose)
{
    switch (purpose) {
        case 1:
            return lookUp(context, "signature_pin");
        case 2:
            return lookUp(context, "signature_puk");
        case 3:
            return lookUp(context, "administrator_pin");
        case 4:
            return lookUp(context, "puk");
        case 7:
            return lookUp(context, "digital_signature_pin");
        case 8:
            return lookUp(context, "digital_signature_puk");
        default:
            return lookUp(context, "pin");
    }
}

std::wstring editionName(const PromptContext& context, int purpose, bool second)
{
    if (purpose == (second ? 3 : 0)) return lookUp(context, "varesk_pin1");
    if (purpose == 1) return lookUp(context, "varesk_pin2");
    if (purpose == 4) return lookUp(context, "puk");
    return {};
}

DWORD timeoutMsOf(int32_t seconds)
{
    if (seconds <= 0) return 0;
    // A time-out beyond what a DWORD of milliseconds holds is taken as the largest it can hold.
    const uint64_t ms = static_cast<uint64_t>(seconds) * 1000u;
    return ms > std::numeric_limits<DWORD>::max() ? std::numeric_limits<DWORD>::max() : static_cast<DWORD>(ms);
}

/// What the user is shown goes to the log as well: it tells which texts a prompt chose (language, the PIN's
/// name) when a user reports what they saw. No text of a prompt holds a secret.
void logDialog(const TaskDialogRequest& dialog)
{
    scframework::core::logInfo(scframework::core::g_pLogger.get(), L"PinPadPrompt: task dialog \"%s\": %s",
                               dialog.texts.windowTitle, dialog.texts.content);
}

void showError(const PromptContext& context, HWND parent, const std::wstring& text, const std::wstring& caption)
{
    scframework::core::logInfo(scframework::core::g_pLogger.get(), L"PinPadPrompt: message box \"%s\": %s", caption,
                               text);
    dialogsOf(context).messageBox(parent, text, caption, message_box::kSystemModal | message_box::kIconError);
}

}  // namespace

std::wstring promptCredentialName(const PromptContext& context, const Credential* credential, bool second)
{
    if (!credential) return {};
    const int32_t mode = context.settings ? context.settings->credentialDisplayMode() : 1;
    if (mode == 1) return purposeName(context, credential->_secretPurpose);
    if (mode == 2) return editionName(context, credential->_secretPurpose, second);
    try {
        return scframework::core::utf8ToWString(credential->_label);
    } catch (const std::exception&) {
        return {};  // a label that is not UTF-8 is not shown
    }
}

DWORD runPinPadOperation(const PromptContext& context, int kind, SmartcardPinOperations* smartcard,
                         const Credential* firstCredential, const Credential* secondCredential, bool showDialog,
                         HWND parent, DWORD* attemptsRemaining, const PromptWaitLimits& limits)
{
    TaskDialogRequest dialog;
    dialog.parent = parent;
    dialog.texts.windowTitle = lookUp(context, "pinpad_dlg_title");
    dialog.texts.mainInstruction = lookUp(context, "pinpad_main_instruction");
    dialog.timeoutMs = timeoutMsOf(context.settings ? context.settings->pinPadTimeoutDelay() : 30);
    const std::wstring firstName = promptCredentialName(context, firstCredential, false);
    const std::wstring secondName = promptCredentialName(context, secondCredential, true);

    std::wstring failureCaption;
    if (kind == kPinPadChange) {
        failureCaption = lookUp(context, "pin_modification_failed");
        dialog.texts.content = formatWString(lookUp(context, "pinpad_change_content").c_str(), firstName, firstName);
    } else if (kind == kPinPadReset || kind == kPinPadUnblock) {
        failureCaption = lookUp(context, "pin_unblock_failed");
        dialog.texts.content = formatWString(lookUp(context, "pinpad_unblock_content").c_str(), secondName);
    } else {
        failureCaption = lookUp(context, "authentication_failed");
        dialog.texts.content = formatWString(lookUp(context, "pinpad_authentication_content").c_str(), firstName);
    }

    DWORD result = SCARD_E_UNEXPECTED;
    DWORD attempts = kNoAttempts;

    if (!showDialog) {
        if (kind == kPinPadVerify && smartcard) {
            auto state = newPass(context, dialog, kind, smartcard, firstCredential, secondCredential, false, attempts);
            runSilentPass(state, limits, result, attempts, nullptr);
        }
        *attemptsRemaining = attempts;
        return result;
    }

    while (attempts != 0) {
        if (!smartcard) break;
        auto state = newPass(context, dialog, kind, smartcard, firstCredential, secondCredential, false, attempts);
        logDialog(dialog);
        runDialogPass(state, limits, result, attempts, nullptr);
        *attemptsRemaining = attempts;

        bool again = false;
        switch (result) {
            case SCARD_E_INVALID_PARAMETER:
                showError(context, parent, lookUp(context, "new_pin_not_match"), failureCaption);
                again = true;
                break;
            case SCARD_E_INVALID_CHV:
                if (auto password = dynamic_cast<const PasswordCredential*>(firstCredential)) {
                    showError(context, parent,
                              formatWString(lookUp(context, "pin_size_format_incorrect").c_str(),
                                            static_cast<int>(password->_pinAttribute.minSize),
                                            static_cast<int>(password->_pinAttribute.maxSize)),
                              failureCaption);
                    again = true;
                } else {
                    result = SCARD_F_UNKNOWN_ERROR;
                }
                break;
            case SCARD_W_WRONG_CHV:
                if (attempts == 0) {
                    showError(context, parent, lookUp(context, "pin_wrong"), lookUp(context, "authentication_failed"));
                } else {
                    const int32_t mode = context.settings ? context.settings->credentialDisplayMode() : 1;
                    const char* key = mode == 2 ? "pin_wrong_retries_left_vk" : "pin_wrong_retries_left";
                    showError(context, parent, formatWString(lookUp(context, key).c_str(), attempts), failureCaption);
                    again = true;
                }
                break;
            case SCARD_W_CHV_BLOCKED:
                showError(context, parent, formatWString(lookUp(context, "pin_blocked").c_str(), firstName),
                          failureCaption);
                break;
            default:
                break;
        }
        if (!again) break;
    }
    return result;
}

DWORD runBiometricVerification(const PromptContext& context, SmartcardPinOperations* smartcard,
                               const Credential* credential, bool showDialog, HWND parent, DWORD* attemptsRemaining,
                               std::unique_ptr<ProtectedBuffer>* capturedData, const PromptWaitLimits& limits)
{
    TaskDialogRequest dialog;
    dialog.parent = parent;
    dialog.texts.windowTitle = lookUp(context, "biometric_authentication");
    dialog.texts.mainInstruction = lookUp(context, "place_finger_on_sensor");
    dialog.timeoutMs = timeoutMsOf(context.settings ? context.settings->bioDeviceCaptureTimeout() : 0);

    DWORD result = SCARD_E_UNEXPECTED;
    DWORD attempts = kNoAttempts;
    std::unique_ptr<ProtectedBuffer> captured;
    if (smartcard) {
        auto state =
            newPass(context, dialog, kPinPadVerify, smartcard, credential, nullptr, capturedData != nullptr, attempts);
        if (showDialog) {
            logDialog(dialog);
            runDialogPass(state, limits, result, attempts, &captured);
        } else {
            runSilentPass(state, limits, result, attempts, &captured);
        }
    }
    if (capturedData && captured) {
        // A copy with the real length; the request's own copy is wiped when it goes.
        scframework::core::IntBuffer<unsigned char> bytes;
        if (captured->getData(bytes)) *capturedData = ProtectedBuffer::create(bytes.data(), bytes.size());
    }
    *attemptsRemaining = attempts;
    return result;
}

}  // namespace tessel::minidriver
