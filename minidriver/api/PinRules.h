// The rules every PIN function of the CARD_DATA table shares: the keep-alive of a PIN call, the PIN policy,
// the credentials by PIN id, the card's verification call, the warnings, and the prompts' runners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/EntryFrame.h"
#include "minidriver/api/Globals.h"
#include "scframework/core/EventLog.h"
#include "scframework/core/Logger.h"
#include "scframework/core/ProtectedBuffer.h"
#include "scframework/iso7816/CardKeepAliveThread.h"

namespace scframework::datamodel {
class Credential;
}

namespace tessel::minidriver::pin {

using scframework::core::ProtectedBuffer;
using scframework::datamodel::Credential;

/// The tries-left output before the card has answered.
inline constexpr DWORD kNoTries = 0xFFFFFFFFu;
/// CARD_AUTHENTICATE_GENERATE_SESSION_PIN, CARD_AUTHENTICATE_SESSION_PIN and CARD_PIN_SILENT_CONTEXT.
inline constexpr DWORD kGenerateSessionPin = 0x10000000;
inline constexpr DWORD kSessionPin = 0x20000000;
inline constexpr DWORD kSilentContext = 0x00000040;

/// The longest PIN, PUK or administrator response the host may pass: a credential's length limits are one byte
/// each, and one verification command carries at most 255 bytes. Longer data is refused before it is read, so a
/// length the host gets wrong never makes a call read past the host's buffer.
inline constexpr DWORD kMaxPinLength = 255;
/// The most biometric data one verification command carries (an extended length field).
inline constexpr DWORD kMaxBiometricDataLength = 0xFFFF;

/// The role names of the role-named functions.
extern const WCHAR kUser[];
extern const WCHAR kAdmin[];

/// Runs the card keep-alive thread for the duration of a PIN call; declared before the frame, so it stops
/// after the exit line and after the entry lock is released.
struct KeepAlive
{
    std::unique_ptr<scframework::iso7816::CardKeepAliveThread> thread;
    void start(PCARD_DATA p)
    {
        if (p && p->hScard) thread = scframework::iso7816::CardKeepAliveThread::start(p->hScard);
    }
    ~KeepAlive()
    {
        if (thread) thread->stop();
    }
};

/// A role name for the entry line ("NULL" for none).
const WCHAR* roleText(const WCHAR* role);
/// The tries-left output set to "not known" before anything is checked, and named in the exit line (always:
/// whatever the result).
inline void startTriesLeft(EntryFrame& frame, PDWORD attempts, bool always = false)
{
    if (attempts) *attempts = kNoTries;
    frame.reportAttempts(attempts, always);
}

/// The PIN policy of the settings: bit 0 the credential's length limits, bit 1 digits only.
int32_t pinPolicy();
/// A wide string equal to an ASCII text.
bool isName(const WCHAR* s, const char* text);
/// "user" or "admin".
bool isRoleName(const WCHAR* s);
/// A refusal with its debug line.
DWORD refuse(DWORD rc, const wchar_t* text);
DWORD checkDigits(int32_t policy, const unsigned char* pin, size_t length);
DWORD checkLength(int32_t policy, const Credential* credential, size_t length);
DWORD checkPinPolicy(int32_t policy, const Credential* credential, const unsigned char* pin, size_t length);

std::unique_ptr<ProtectedBuffer> protect(const unsigned char* data, size_t length);
/// The credential of a PIN id; null when the map has none.
const Credential* credentialOf(const CredentialMap& map, DWORD pinId);
/// The card's credentials, with the biometric ones when the card uses them.
CredentialMap credentialsOf(SmartcardInterface* card);

/// A warning in the system's event log.
template <class... Args>
void warn(const wchar_t* format, const Args&... args)
{
    if (g_pEventLog) g_pEventLog->reportWarning(format, args...);
}

/// The warnings by role text and the tries-left report shared by the role-named functions.
void reportRole(DWORD rc, const WCHAR* role, PDWORD attempts, DWORD tries);

/// The authenticate call of the PIN functions: no outputs, the last flag false.
DWORD authenticate(SmartcardInterface* card, const Credential* credential, const ProtectedBuffer* data, DWORD* tries,
                   bool useSuppliedData = false);
/// A fresh challenge answered with a key: what proves a new challenge-response key on the card.
DWORD proveChallengeResponseKey(SmartcardInterface* card, const Credential* target, const ProtectedBuffer& key,
                                DWORD* tries);
/// A challenge from the card handed to the host; the record remembers that it was issued.
DWORD issueChallenge(PCARD_DATA pCardData, CardDataContext* context, SmartcardInterface* card, PBYTE* ppbChallengeData,
                     PDWORD pcbChallengeData);

/// Whether a prompt may be shown: not for a silent call, nor when the card's settings forbid it.
bool uiAllowed(CardDataContext* context, DWORD flags);
/// Whether a PIN without data is taken on the reader's PIN pad.
bool pinPadUse(CardDataContext* context, SmartcardInterface* card, const Credential* credential, bool noData);

}  // namespace tessel::minidriver::pin
