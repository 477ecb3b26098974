// The PIN-pad and biometric prompts: the card operation runs on a thread of its own while a task dialog
// tells the user what to do on the reader, shows the time-out on a progress bar and offers Cancel; errors of
// the PIN-pad flow are reported in message boxes, and the dialog comes back while the card reports tries left.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/WinTypes.h"
#include "platform/dialogs/PromptDialogs.h"

namespace scframework::core {
class ProtectedBuffer;
}
namespace scframework::datamodel {
class Credential;
}
namespace scframework::platform {
class Clock;
}

namespace tessel::minidriver {

class Localization;
class SmartcardPinOperations;

/// The operation kinds of a PIN-pad request.
enum PinPadOperationKind : int {
    kPinPadVerify = 0,
    kPinPadChange = 1,
    kPinPadReset = 2,
    kPinPadUnblock = 3,
};

/// The settings the prompts read, each at the moment it is needed.
class PromptSettings
{
public:
    virtual ~PromptSettings() = default;
    /// The user-interface language number of this moment.
    virtual int language() const = 0;
    /// Seconds; 0 means no time-out.
    virtual int32_t pinPadTimeoutDelay() const = 0;
    /// 1 names PINs by purpose, 2 by the edition's names, any other value by the card's labels.
    virtual int32_t credentialDisplayMode() const = 0;
    /// Seconds of the biometric capture; 0 means no time-out.
    virtual int32_t bioDeviceCaptureTimeout() const = 0;
};

/// Where the prompts take their texts, settings, dialogs and time from. Null dialogs and clock mean the
/// process's dialogs and the system clock.
struct PromptContext
{
    const Localization* localization = nullptr;
    const PromptSettings* settings = nullptr;
    scframework::platform::PromptDialogs* dialogs = nullptr;
    scframework::platform::Clock* clock = nullptr;
};

/// Bounds of the waits (milliseconds): no thread of a prompt is waited for without limit.
struct PromptWaitLimits
{
    /// How long a dialog without a time-out may stay open before the prompt ends it.
    uint64_t dialogWithoutTimeoutMs = 10 * 60 * 1000;
    /// How long past its time-out (or past the end of the dialog) a card operation may run before it is
    /// cancelled, and again before the prompt gives up on it.
    uint64_t operationGraceMs = 60 * 1000;
};

/// Verifies (kind 0), changes (1), resets (2) or unblocks (3) a PIN on the reader's PIN pad. Verify and
/// change use the first credential, reset and unblock the second. `attemptsRemaining` (never null) receives
/// the tries left after every pass. Returns the PC/SC status code of the operation.
DWORD runPinPadOperation(const PromptContext& context, int kind, SmartcardPinOperations* smartcard,
                         const scframework::datamodel::Credential* firstCredential,
                         const scframework::datamodel::Credential* secondCredential, bool showDialog, HWND parent,
                         DWORD* attemptsRemaining, const PromptWaitLimits& limits = {});

/// Verifies a biometric credential on the reader's sensor. When `capturedData` is given it receives a copy
/// of the captured data; otherwise no capture is requested.
DWORD runBiometricVerification(const PromptContext& context, SmartcardPinOperations* smartcard,
                               const scframework::datamodel::Credential* credential, bool showDialog, HWND parent,
                               DWORD* attemptsRemaining,
                               std::unique_ptr<scframework::core::ProtectedBuffer>* capturedData,
                               const PromptWaitLimits& limits = {});

/// The name a PIN has in the prompts' texts (empty for a null credential); `second` selects the second
/// credential's column of the edition's names.
std::wstring promptCredentialName(const PromptContext& context, const scframework::datamodel::Credential* credential,
                                  bool second);

}  // namespace tessel::minidriver
