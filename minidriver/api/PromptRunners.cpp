// The product's PIN-pad and biometric prompts: the user-interface layer's prompts with the process's text
// catalogue, its settings and its dialogs, over the card object's PIN operations.
#include <memory>
#include <optional>

#include "minidriver/api/Globals.h"
#include "minidriver/api/PinUi.h"
#include "minidriver/settings/MinidriverPromptSettings.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "minidriver/ui/Localization.h"
#include "minidriver/ui/PinPadPrompt.h"
#include "minidriver/ui/SmartcardPinOperations.h"
#include "platform/StatusCodes.h"
#include "scframework/core/ProtectedBuffer.h"

namespace tessel::minidriver {

using scframework::core::ProtectedBuffer;
using scframework::datamodel::Credential;

namespace {

/// The card object's PIN operations as the prompts run them: with no PIN the card object uses the reader's PIN
/// pad (or sensor), and while it works it keeps the reader's abort in the prompt's cancel holder.
class CardPromptOperations : public SmartcardPinOperations
{
public:
    explicit CardPromptOperations(SmartcardInterface* card) : m_card(card) {}

    DWORD authenticate(const Credential* credential, const ProtectedBuffer* pin, DWORD* triesLeft, bool useSuppliedData,
                       std::unique_ptr<ProtectedBuffer>* capturedData, CancelHookHolder* cancelHook, bool flag) override
    {
        HookScope scope(m_card, cancelHook);
        ByteBuffer captured;
        const DWORD rc = m_card->authenticate(credential, pin, triesLeft, useSuppliedData,
                                              capturedData ? &captured : nullptr, nullptr, flag);
        if (capturedData && !captured.empty())
            *capturedData = ProtectedBuffer::create(captured.data(), captured.size());
        return rc;
    }
    DWORD changePin(const Credential* credential, const ProtectedBuffer* currentPin, const ProtectedBuffer* newPin,
                    DWORD* triesLeft, CancelHookHolder* cancelHook) override
    {
        HookScope scope(m_card, cancelHook);
        return m_card->changePin(credential, currentPin, newPin, triesLeft);
    }
    DWORD unblockPin(const Credential* credential, const ProtectedBuffer* newPin, DWORD* triesLeft,
                     CancelHookHolder* cancelHook) override
    {
        HookScope scope(m_card, cancelHook);
        return m_card->unblockPin(credential, newPin, triesLeft);
    }

private:
    /// The holder is the card object's for the time of one operation, on the thread that runs it.
    class HookScope
    {
    public:
        HookScope(SmartcardInterface* card, CancelHookHolder* holder) : m_card(card)
        {
            m_card->setCancelHookHolder(holder);
        }
        ~HookScope() { m_card->setCancelHookHolder(nullptr); }
        HookScope(const HookScope&) = delete;
        HookScope& operator=(const HookScope&) = delete;

    private:
        SmartcardInterface* m_card;
    };

    SmartcardInterface* m_card;
};

/// The texts, settings and dialogs of this process; the settings are read at the moment each is needed.
struct ProcessPromptContext
{
    ProcessPromptContext()
    {
        if (g_pSettings) settings.emplace(*g_pSettings);
        context.localization = g_pLocalization.get();
        context.settings = settings ? &*settings : nullptr;
    }
    std::optional<MinidriverPromptSettings> settings;
    PromptContext context;
};

}  // namespace

DWORD runPinPadPrompt(int operation, SmartcardInterface* card, const Credential* first, const Credential* second,
                      bool showDialog, SCARDHANDLE, HWND parent, DWORD* triesLeft)
{
    if (!card || !triesLeft) return SCARD_E_UNEXPECTED;
    ProcessPromptContext process;
    CardPromptOperations operations(card);
    return runPinPadOperation(process.context, operation, &operations, first, second, showDialog, parent, triesLeft);
}

DWORD runBiometricPrompt(SmartcardInterface* card, const Credential* credential, bool showDialog, HWND parent,
                         DWORD* triesLeft)
{
    if (!card || !triesLeft) return SCARD_E_UNEXPECTED;
    ProcessPromptContext process;
    CardPromptOperations operations(card);
    // The session PIN carries no secret, so nothing captured is asked for.
    return runBiometricVerification(process.context, &operations, credential, showDialog, parent, triesLeft, nullptr);
}

}  // namespace tessel::minidriver
