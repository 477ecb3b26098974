// The PIN functions of the CARD_DATA table that name a PIN id: challenges, verification with session PINs,
// PIN packets, the PIN pad and biometrics, change and unblock, deauthentication.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/ConversionHelpers.h"
#include "minidriver/api/EntryFrame.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/PinRules.h"
#include "minidriver/api/PinUi.h"
#include "minidriver/api/SessionPin.h"
#include "minidriver/card/Capabilities.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "scframework/core/Logger.h"
#include "scframework/core/ProtectedBuffer.h"
#include "scframework/datamodel/Credential.h"
#include "scframework/iso7816/ApduStack.h"

namespace tessel::minidriver {

using namespace pin;
using scframework::core::g_pLogger;
using scframework::core::logDebug;
using scframework::core::logInfo;

// These functions address PINs by number and keep per-PIN state in the CardDataContext: whether a
// PIN is authenticated, whether a session PIN was issued for it, and which PIN it is linked to.
// CardAuthenticateEx collects a request in a PinVerification, resolves the PIN and its credential,
// and then verifies directly, issues a session PIN or accepts one. A PIN packet may verify two
// PINs and link them; CardDeauthenticateEx follows that link to end both.
// CardChangeAuthenticatorEx gathers its work in a PinChange and hands it to a helper for each kind
// of change or unblock. Challenge responses need a challenge issued beforehand.
DWORD WINAPI CardGetChallengeEx(PCARD_DATA pCardData, PIN_ID PinId, PBYTE* ppbChallengeData, PDWORD pcbChallengeData,
                                DWORD dwFlags)
{
    EntryFrame frame(pCardData, L"CardGetChallengeEx");
    const auto entryLine = [&] {
        return entryText(L" (0x%p, 0x%.8X, 0x%p, 0x%p, 0x%.8X)", static_cast<void*>(pCardData), PinId,
                         static_cast<void*>(ppbChallengeData), static_cast<void*>(pcbChallengeData), dwFlags);
    };
    const auto arguments = [&]() -> DWORD {
        if (!ppbChallengeData || !pcbChallengeData || dwFlags != 0) return SCARD_E_INVALID_PARAMETER;
        // Support is tested before the PIN number, so a card without challenges answers
        // SCARD_E_UNSUPPORTED_FEATURE even for a number out of range.
        if (!g_pCapabilities || !g_pCapabilities->supportsGetChallenge()) return SCARD_E_UNSUPPORTED_FEATURE;
        if (PinId > kLastPinId) return SCARD_E_INVALID_PARAMETER;
        return SCARD_S_SUCCESS;
    };
    return frame.run(
        entryLine, Prologue().checking(arguments).card(Credentials::MayBeEmpty),
        [&](EnteredCard& entered) -> DWORD {
            SmartcardInterface* card = entered.card;
            const CredentialMap& map = entered.credentials;
            const Credential* credential = credentialOf(map, PinId);
            // A challenge makes sense only for a credential that is proven by a response. A
            // password PIN, or a number without a credential, is refused before the card is asked
            // for one.
            if (!credential || credential->_secretType != scframework::datamodel::kSecretChallengeResponse)
                return SCARD_E_INVALID_PARAMETER;
            return issueChallenge(pCardData, entered.context, card, ppbChallengeData, pcbChallengeData);
        },
        false);
}

// Takes a set of PINs, not one number: bit n stands for PIN n, so 0x06 names PINs 1 and 2. The
// loop goes through the whole set even after an error.
DWORD WINAPI CardDeauthenticateEx(PCARD_DATA pCardData, PIN_SET PinId, DWORD dwFlags)
{
    EntryFrame frame(pCardData, L"CardDeauthenticateEx");
    const auto entryLine = [&] {
        return entryText(L" (pCardData = 0x%p, PinId = %d, dwFlags = 0x%.8X)", static_cast<void*>(pCardData), PinId,
                         dwFlags);
    };
    const auto arguments = [&]() -> DWORD { return dwFlags != 0 ? SCARD_E_INVALID_PARAMETER : SCARD_S_SUCCESS; };
    const auto prologue = Prologue().checking(arguments).card(Credentials::MayBeEmpty);
    return frame.run(entryLine, prologue, [&](EnteredCard& entered) -> DWORD {
        const auto& [context, card, map] = entered;
        // An empty set is refused, and so is a set with a bit above bit 7.
        if (PinId == 0 || PinId > 255) return SCARD_E_INVALID_PARAMETER;
        DWORD kept = 0;
        for (DWORD n = kFirstPinId; n <= kLastPinId; ++n) {
            if (!(PinId & (1u << n))) continue;
            // Cleared before the credential is looked up, so a session PIN ends even for a number
            // that has no credential.
            context->m_abSessionPinIssued[n] = 0;
            const Credential* credential = credentialOf(map, n);
            const DWORD link = context->m_adwLinkedPinId[n];
            // The linked PIN is deauthenticated although its own bit may be clear: with 1 and 3
            // linked, the set 0x02 also ends PIN 3 on the card. When both bits are set, each of
            // the two is asked twice.
            const Credential* linked = isPinId(link) ? credentialOf(map, link) : nullptr;
            if (credential) {
                const DWORD r = card->deauthenticate(credential);
                // Keeps the first error and goes on, so that one failing PIN does not leave the
                // later ones verified.
                if (!kept) kept = r;
                setPinAuthenticated(pCardData, n, false);
            }
            if (linked) {
                const DWORD r = card->deauthenticate(linked);
                if (!kept) kept = r;
            }
        }
        // A card reset affects every PIN, not only those in the set, so 0xFF is passed in place of
        // a number and the host gets SCARD_E_UNEXPECTED.
        if (kept == SCARD_W_RESET_CARD) {
            for (DWORD n = kFirstPinId; n <= kLastPinId; ++n)
                if (PinId & (1u << n)) context->m_abSessionPinIssued[n] = 0;
            setPinAuthenticated(pCardData, 0xFF, false);
            return SCARD_E_UNEXPECTED;
        }
        return kept;
    });
}

namespace {

/// The flags CardAuthenticateEx takes: CARD_AUTHENTICATE_GENERATE_SESSION_PIN, CARD_AUTHENTICATE_SESSION_PIN
/// and CARD_PIN_SILENT_CONTEXT.
constexpr DWORD kAuthenticateExFlagsRefused = 0xCFFFFFBFu;
/// No second PIN: the PIN data names one PIN only.
constexpr DWORD kNoSecondPin = 0xFFFFFFFFu;

/// One CardAuthenticateEx call: the request, the PIN it names, and how it is verified.
struct PinVerification
{
    PCARD_DATA pCardData;
    CardDataContext* context;
    SmartcardInterface* card;
    // The PIN that the host named. Session PINs are issued and checked under this number, also
    // when a packet puts another PIN into effective.
    PIN_ID pinId;
    DWORD flags;
    PBYTE pinData;
    DWORD pinLength;
    // Null when the host gave no data or a length of zero, so one test of this pointer covers
    // both.
    std::unique_ptr<ProtectedBuffer> pin = nullptr;
    // The PIN whose credential is used. It starts as pinId, and a packet may replace it.
    DWORD effective = 0;
    DWORD second = kNoSecondPin;
    const Credential* credential = nullptr;
    bool padUse = false;
    bool bioUse = false;
    // True when the flags ask to generate or to use a session PIN, whether or not this request can
    // do so.
    bool sessionBits = false;
    // True only when sessionBits is set and the request has a way to honour it. It decides between
    // verifyDirectly and the two session PIN functions.
    bool session = false;
    bool ui = false;
    int32_t policy = 0;
    DWORD tries = 0;
    /// Set once the card (or the session PIN) has answered: a refusal before that is returned as it is, with
    /// no PIN state changed and no warning.
    bool attempted = false;
};

/// The answer of a verification that was tried.
DWORD attempt(PinVerification& v, DWORD rc)
{
    // The argument rc is evaluated before this runs, so the card has already answered when the
    // mark is set. Leaving this wrapper out of a new path would skip both the recording of the
    // state and the warnings.
    v.attempted = true;
    return rc;
}

/// The flag checks made before the record is entered.
DWORD checkAuthenticateExFlags(DWORD flags, PBYTE* ppbSessionPin, PDWORD pcbSessionPin)
{
    // The complement of the mask is 0x30000040, the three bits that may be set. Flags of 0x80
    // leave 0x80 after the AND and are refused; 0x10000040 leaves zero and passes.
    if (flags & kAuthenticateExFlagsRefused)
        return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (invalid flags)");
    // One call either creates a session PIN from a real verification or presents one. It cannot do
    // both.
    if ((flags & kGenerateSessionPin) && (flags & kSessionPin))
        return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (conflict flags sessionPin)");
    // The output pointers are optional unless a session PIN is to be generated, since
    // verifyAndIssueSessionPin writes through both without a further test.
    if ((flags & kGenerateSessionPin) && (!ppbSessionPin || !pcbSessionPin))
        return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (no Data for sessionPin)");
    return SCARD_S_SUCCESS;
}

/// The PIN the data names (a PIN packet may name it and a second one) and its credential, and how it is to
/// be verified.
DWORD resolvePin(PinVerification& v)
{
    if (v.pinData && v.pinLength) v.pin = protect(v.pinData, v.pinLength);
    v.effective = v.pinId;
    // Data given as a session PIN is an encrypted blob, so it is not examined as a packet.
    if (v.pin && !(v.flags & kSessionPin) && v.card->isPinPacket(v.pinData, v.pinLength)) {
        bool packed = false;
        if (!v.card->extractPinPacket(v.pinData, v.pinLength, v.effective, v.second, v.pin.get(), packed))
            return refuse(SCARD_E_INVALID_PARAMETER,
                          L"\t\t =>> SCARD_E_INVALID_PARAMETER (failed to extract Tessel Packet Pin)");
    }
    // The map is local, but v.credential is used long after this function returns. It must
    // therefore point to an object that does not belong to the map.
    const CredentialMap map = credentialsOf(v.card);
    // Checked after the packet is read, because the packet supplies two of the numbers. From here
    // on they can be used as indexes into the per-PIN arrays of the context.
    if (!isPinId(v.pinId) || !isPinId(v.effective) || (v.second != kNoSecondPin && !isPinId(v.second)))
        return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (invalid PinId)");
    // The PIN that the host asked for must be one of those in the packet. For a request of PIN 1,
    // a packet with 3 and 1 passes (effective 3, second 1), while one with 3 and 4 is refused.
    if (v.pinId != v.effective && v.pinId != v.second)
        return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (Invalid PinId)");
    v.credential = credentialOf(map, v.effective);
    if (!v.credential)
        return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (credential not found)");

    const MinidriverSettings* settings = v.context->settings();
    // The pad is considered by whether a data pointer was given, not by its length.
    v.padUse = pinPadUse(v.context, v.card, v.credential, !v.pinData);
    v.bioUse = scframework::datamodel::isBiometricSecretType(v.credential->_secretType) && v.card->isBiometricEnabled();
    const bool smMode = settings && settings->getPinAuthenticationMode() == 2;
    v.sessionBits = (v.flags & (kGenerateSessionPin | kSessionPin)) != 0;
    // For generating, the PIN must come from biometrics or the pad, or the authentication mode
    // must be 2. Presenting a session PIN needs only its data. Example: the generate flag with
    // typed data, no pad, no biometrics and another mode gives false, and the test below then
    // answers SCARD_E_UNSUPPORTED_FEATURE.
    v.session = (v.bioUse || v.padUse || smMode || ((v.flags & kSessionPin) && v.pinData)) && v.sessionBits;
    const bool noData = !v.pinData || !v.pinLength;
    // The comparison is with the whole flag value, so this refusal applies when silence is the
    // only thing asked for. Without data, pad or biometrics there would be nothing to verify with.
    if (v.flags == kSilentContext && noData && !v.bioUse && !v.padUse)
        return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (error with Silent Flag)");
    if ((v.flags & kGenerateSessionPin) && !v.session) return SCARD_E_UNSUPPORTED_FEATURE;
    v.ui = uiAllowed(v.context, v.flags);
    return SCARD_S_SUCCESS;
}

/// A verification on the PIN pad of the reader.
DWORD verifyOnPinPad(PinVerification& v)
{
    return attempt(v, runPinPadOperation(0, v.card, v.credential, nullptr, v.ui, v.pCardData->hScard,
                                         v.context->m_hParentWindow, &v.tries));
}

/// A verification without a session PIN, by the credential's kind (a challenge-response or an empty credential
/// also when the flags ask for a session PIN).
DWORD verifyDirectly(PinVerification& v)
{
    // The order of the tests matters: each kind returns by itself, and what is left at the end is
    // neither a challenge response, an empty credential nor a password.
    const int type = v.credential->_secretType;
    if (type == scframework::datamodel::kSecretChallengeResponse) {
        // Missing data is a bad argument, but an empty response or one without an issued challenge
        // is a wrong one. Both return before attempt, so the recorded state of the PIN stays as it
        // was.
        if (!v.pinData) return SCARD_E_INVALID_PARAMETER;
        if (!v.pinLength || !v.context->m_bChallengeIssued) return SCARD_W_WRONG_CHV;
        return attempt(v, authenticate(v.card, v.credential, v.pin.get(), &v.tries));
    }
    // There is nothing to present to the card. The success still counts as an attempt, so
    // CardAuthenticateEx records the PIN as authenticated.
    if (type == scframework::datamodel::kSecretNone) return attempt(v, SCARD_S_SUCCESS);
    // Must stand before the data checks of a password, because the PIN is typed at the reader and
    // the request carries no data.
    if (type == scframework::datamodel::kSecretPassword && v.padUse) return verifyOnPinPad(v);
    if (type == scframework::datamodel::kSecretPassword) {
        if (!v.pinData) return SCARD_E_INVALID_PARAMETER;
        if (!v.pinLength) return SCARD_W_WRONG_CHV;
        if (DWORD rc = checkPinPolicy(v.policy, v.credential, v.pinData, v.pinLength)) return rc;
        return attempt(v, authenticate(v.card, v.credential, v.pin.get(), &v.tries));
    }
    // Biometric data is accepted here only without a session PIN flag. With such a flag and
    // biometrics in use, session is true and the request does not reach this function.
    if (!(v.bioUse && v.pin && !v.sessionBits))
        return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (no autheticate action selected");
    logDebug(g_pLogger.get(), L"\t\t =>> authenticate bio template");
    return attempt(v, authenticate(v.card, v.credential, v.pin.get(), &v.tries, true));
}

/// A verification that issues a session PIN: the blob, bound to the card, goes to the host.
DWORD verifyAndIssueSessionPin(PinVerification& v, PBYTE* ppbSessionPin, PDWORD pcbSessionPin)
{
    // Read before any verification: if the card cannot be identified, the call ends without
    // spending a try and without a verified PIN that has no session PIN.
    ByteBuffer cardId;
    if (v.card->getCardIdentifier(cardId)) return SCARD_E_UNEXPECTED;
    DWORD rc;
    if (v.padUse) {
        rc = verifyOnPinPad(v);
    } else if (v.bioUse) {
        rc = attempt(v, runBiometricVerification(v.card, v.credential, v.ui, v.context->m_hParentWindow, &v.tries));
    } else {
        // This branch is reached when neither the pad nor biometrics are used, which for a
        // generate request leaves authentication mode 2. Secure messaging is switched on before
        // the PIN is sent, so the order of these steps matters.
        scframework::iso7816::ApduStack* stack = v.card->getApduStack();
        if (stack) stack->enableSm();
        if (!v.pin) return SCARD_E_INVALID_PARAMETER;
        if ((rc = checkPinPolicy(v.policy, v.credential, v.pinData, v.pinLength))) return rc;
        rc = attempt(v, authenticate(v.card, v.credential, v.pin.get(), &v.tries));
    }
    if (rc != SCARD_S_SUCCESS) return rc;
    std::vector<unsigned char> blob;
    // The blob is tied to the credential, the PIN number and the card identifier.
    // verifyBySessionPin passes the same three, so a change to one call has to be made in the
    // other. The cast loses nothing, as resolvePin has checked the number.
    encryptSessionPin(v.credential->_cardCredentialID, static_cast<uint8_t>(v.pinId), cardId, blob);
    // The memory comes from the host's own allocator because the host is the one that frees it. If
    // it fails, the outputs keep the null and zero set at entry, and the PIN is not marked as
    // having a session PIN.
    PBYTE out = static_cast<PBYTE>(v.pCardData->pfnCspAlloc(blob.size()));
    if (!out) return SCARD_E_NO_MEMORY;
    std::memcpy(out, blob.data(), blob.size());
    *ppbSessionPin = out;
    *pcbSessionPin = static_cast<DWORD>(blob.size());
    // Set last, once the host holds the blob. verifyBySessionPin refuses any session PIN for this
    // number while the entry is zero.
    v.context->m_abSessionPinIssued[v.pinId] = 1;
    return SCARD_S_SUCCESS;
}

/// A verification by a session PIN this context issued.
DWORD verifyBySessionPin(PinVerification& v)
{
    // Without data there is nothing to check, but a PIN with no tries left is reported as blocked,
    // so the host learns the real cause. If the tries cannot be read, the answer is a bad
    // argument. Neither counts as an attempt.
    if (!v.pinData) {
        CredentialStateInfo state;
        if (v.card->getRemainingAttempts(v.credential, state) == SCARD_S_SUCCESS && state.triesLeft == 0)
            return SCARD_W_CHV_BLOCKED;
        return SCARD_E_INVALID_PARAMETER;
    }
    // A blob is accepted only in a context that issued one for this PIN and has not ended it since
    // by a deauthentication or a PIN change.
    if (!v.context->m_abSessionPinIssued[v.pinId]) return attempt(v, SCARD_W_WRONG_CHV);
    ByteBuffer cardId;
    if (v.card->getCardIdentifier(cardId)) return SCARD_E_UNEXPECTED;
    // Set before the decryption, so that a blob that fails to decrypt also clears the
    // authenticated state of the PIN.
    v.attempted = true;
    DWORD rc = decryptSessionPin(v.credential->_cardCredentialID, static_cast<uint8_t>(v.pinId), cardId, v.pinData,
                                 v.pinLength);
    // The blob only says that this context saw a verification; the card must still hold it (a reset or another
    // application may have cleared its security state since).
    if (rc == SCARD_S_SUCCESS) {
        bool verified = false;
        // Both the call and its answer must be positive. Otherwise the session PIN is reported as
        // wrong, and the host has to verify again.
        if (v.card->authenticateFromCache(v.credential, verified, false) != SCARD_S_SUCCESS || !verified)
            rc = SCARD_W_WRONG_CHV;
    }
    return rc;
}

/// The verified state of the PIN (and of the second PIN of a packet, the two then linked).
void recordVerification(const PinVerification& v, DWORD rc)
{
    // Without a packet pinId and effective are the same PIN, so recording one number is enough.
    if (v.second == kNoSecondPin) {
        setPinAuthenticated(v.pCardData, v.pinId, rc == SCARD_S_SUCCESS);
        return;
    }
    v.context->m_abAuthenticated[v.effective] = rc == SCARD_S_SUCCESS;
    v.context->m_abAuthenticated[v.second] = rc == SCARD_S_SUCCESS;
    // The link is written in both directions, so that deauthenticating either PIN finds the other:
    // after a packet with 1 and 3, entry 1 holds 3 and entry 3 holds 1. A failure marks both as
    // not authenticated and leaves earlier links in place.
    if (rc == SCARD_S_SUCCESS) {
        v.context->m_adwLinkedPinId[v.effective] = v.second;
        v.context->m_adwLinkedPinId[v.second] = v.effective;
    }
}

/// A wrong or blocked PIN: the warnings and the tries left.
void reportPinFailure(const PinVerification& v, DWORD rc, PDWORD pcAttemptsRemaining)
{
    // Other errors say nothing about the PIN, so they give no warning and leave the count of tries
    // alone.
    if (rc != SCARD_W_CHV_BLOCKED && rc != SCARD_W_WRONG_CHV) return;
    const wchar_t* format = rc == SCARD_W_CHV_BLOCKED ? L"The PIN %d is blocked."
                                                      : L"Authentication failed. A incorrect PIN %d was entered";
    warn(format, static_cast<int>(v.effective));
    // With a packet the host may have named the second PIN. Both numbers are then written, the one
    // verified and the one asked for.
    if (v.pinId != v.effective) warn(format, static_cast<int>(v.pinId));
    if (pcAttemptsRemaining) *pcAttemptsRemaining = rc == SCARD_W_CHV_BLOCKED ? 0 : v.tries;
}

}  // namespace

// Runs in three stages: resolvePin decides what is to be verified and how, one of three functions
// does it, and the result is recorded and reported only if an attempt took place.
DWORD WINAPI CardAuthenticateEx(PCARD_DATA pCardData, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData, DWORD cbPinData,
                                PBYTE* ppbSessionPin, PDWORD pcbSessionPin, PDWORD pcAttemptsRemaining)
{
    KeepAlive keepAlive;
    EntryFrame frame(pCardData, L"CardAuthenticateEx");
    // Cleared before any check, so every refusal leaves a null pointer and a zero length for the
    // host, not whatever was there before.
    if (ppbSessionPin) *ppbSessionPin = nullptr;
    if (pcbSessionPin) *pcbSessionPin = 0;
    frame.reportAttempts(pcAttemptsRemaining);
    const auto entryLine = [&] {
        return entryText(
            L" (0x%p, PinId = %d, dwFlags = 0x%.8X, pbPinData = 0x%p, cbPinData = %d, ppbSessionPin = 0x%p, "
            L"pcbSessionPin = 0x%p, pcAttemptsRemaining = 0x%p)",
            static_cast<void*>(pCardData), PinId, dwFlags, static_cast<void*>(pbPinData), cbPinData,
            static_cast<void*>(ppbSessionPin), static_cast<void*>(pcbSessionPin),
            static_cast<void*>(pcAttemptsRemaining));
    };
    const auto arguments = [&]() -> DWORD {
        if (DWORD rc = checkAuthenticateExFlags(dwFlags, ppbSessionPin, pcbSessionPin)) return rc;
        if (pcAttemptsRemaining) *pcAttemptsRemaining = kNoTries;
        // The card is kept awake from the first exchange on.
        keepAlive.start(pCardData);
        return SCARD_S_SUCCESS;
    };
    // Replaces the result of prologue steps to write a note. The Begin step answers
    // SCARD_E_INVALID_PARAMETER whatever rc was; later steps keep their code.
    const auto notes = [](PrologueStep step, DWORD rc) -> DWORD {
        if (step == PrologueStep::Begin)
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (no pCardData)");
        if (rc == SCARD_E_INVALID_PARAMETER)
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (lock error)");
        return rc;
    };
    // No credentials are requested from the prologue. resolvePin reads them itself, after the
    // packet has been opened.
    const auto prologue = Prologue().checking(arguments).card().noting(notes);
    return frame.run(entryLine, prologue, [&](EnteredCard& entered) -> DWORD {
        const int32_t policy = pinPolicy();
        DWORD rc;
        // The data is a PIN, a session PIN or an administrator response, or biometric data where the card takes it.
        const DWORD longest = entered.card->isBiometricEnabled() ? kMaxBiometricDataLength : kMaxPinLength;
        // The length is checked before the data is copied or searched for a packet. It is ignored
        // when the pointer is null, since the request then counts as having no data.
        if (pbPinData && cbPinData > longest)
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (invalid cbPinData)");
        // The values fill the first seven fields in their declared order, so reordering the fields
        // of PinVerification changes what is stored where.
        PinVerification v{pCardData, entered.context, entered.card, PinId, dwFlags, pbPinData, cbPinData};
        v.policy = policy;
        if ((rc = resolvePin(v))) return rc;
        const int type = v.credential->_secretType;
        // A challenge response or an empty credential is verified directly even when a session PIN
        // is asked for, and then none is issued: the outputs stay null and zero.
        const bool direct = !v.session || type == scframework::datamodel::kSecretChallengeResponse ||
                            type == scframework::datamodel::kSecretNone;
        const bool generate = !direct && (dwFlags & kGenerateSessionPin);
        if (direct)
            rc = verifyDirectly(v);
        else if (generate)
            rc = verifyAndIssueSessionPin(v, ppbSessionPin, pcbSessionPin);
        else
            rc = verifyBySessionPin(v);
        if (!v.attempted) return rc;
        // Issuing a session PIN does not record the PIN as authenticated here. Verifying directly
        // or with a session PIN does, or clears it on failure.
        if (!generate) {
            recordVerification(v, rc);
            if (v.second != kNoSecondPin && rc == SCARD_S_SUCCESS) return SCARD_S_SUCCESS;
        }
        reportPinFailure(v, rc, pcAttemptsRemaining);
        return rc;
    });
}

namespace {

/// The PIN-pad operations of runPinPadOperation.
enum PinPadOperation : int {
    kPadVerify = 0,
    kPadChangeOwn = 1,
    kPadChange = 2,
    kPadUnblock = 3,
};

/// One change or unblock of CardChangeAuthenticatorEx, once its PINs are checked.
struct PinChange
{
    SmartcardInterface* card;
    const Credential* authenticating;
    const Credential* target;
    // When true, the reader collects the PINs, and proof and fresh are both null.
    bool padUse;
    bool challengeResponse;
    // Whether a PIN changed on the pad has to be entered once more to verify it.
    bool reverify;
    // Borrowed, like fresh: the buffers belong to CardChangeAuthenticatorEx and must outlive this
    // object.
    const ProtectedBuffer* proof;
    const ProtectedBuffer* fresh;
    SCARDHANDLE hCard;
    HWND parent;
    // Holds the tries of the last step that was given this field. Steps that pass a null pointer
    // leave the earlier count in place.
    DWORD tries = 0;
    /// The result goes back as it is: no verified state is changed and no warning written.
    bool returnAsIs = false;
};

DWORD asIs(PinChange& c, DWORD rc)
{
    c.returnAsIs = true;
    return rc;
}

// The operation decides how many credentials are needed: a verification or a change of the PIN
// itself takes one, the others take the authenticating one first and the target second.
DWORD runPad(PinChange& c, int operation, const Credential* first, const Credential* second = nullptr)
{
    return runPinPadOperation(operation, c.card, first, second, true, c.hCard, c.parent, &c.tries);
}

/// The authenticating PIN verified on the pad, then the pad's operation on the target.
DWORD padAfterVerify(PinChange& c, int operation)
{
    const DWORD rc = runPad(c, kPadVerify, c.authenticating);
    // A failed verification ends the sequence, so the user is not asked for a new PIN that could
    // not be set.
    return rc == SCARD_S_SUCCESS ? runPad(c, operation, c.authenticating, c.target) : rc;
}

/// After a change on the pad: the new PIN verified on the pad too when the settings ask for it.
DWORD reverifyOnPad(PinChange& c, DWORD rc)
{
    if (rc != SCARD_S_SUCCESS) return rc;
    // The change worked but the new PIN was not verified, so the success goes back without marking
    // the PIN as authenticated.
    if (!c.reverify) return asIs(c, SCARD_S_SUCCESS);
    return runPad(c, kPadVerify, c.target);
}

/// The authenticating PIN verified with its proof; the tries left are its own.
DWORD verifyProof(PinChange& c)
{
    return authenticate(c.card, c.authenticating, c.proof, &c.tries);
}

/// After a change: the target verified with its new value.
DWORD verifyFresh(PinChange& c, DWORD rc)
{
    return rc == SCARD_S_SUCCESS ? authenticate(c.card, c.target, c.fresh, nullptr) : rc;
}

/// A PIN changed with itself as the proof.
DWORD changeOwnPin(PinChange& c)
{
    // One pad operation covers the old and the new PIN, so no separate verification comes first.
    if (c.padUse) return reverifyOnPad(c, runPad(c, kPadChangeOwn, c.target));
    if (c.challengeResponse) {
        DWORD rc;
        // A key has no current value to hand to changePin, so the response is verified first and
        // the change then relies on that. If either step fails, its code goes back without a
        // warning or a count of tries; a failure of the final proof is reported as usual.
        if ((rc = verifyProof(c))) return asIs(c, rc);
        if ((rc = c.card->changePin(c.target, nullptr, c.fresh, &c.tries))) return asIs(c, rc);
        return proveChallengeResponseKey(c.card, c.target, *c.fresh, &c.tries);
    }
    return verifyFresh(c, c.card->changePin(c.target, c.proof, c.fresh, &c.tries));
}

/// A PIN changed with another PIN as the proof.
DWORD changeOtherPin(PinChange& c)
{
    if (c.padUse) return reverifyOnPad(c, padAfterVerify(c, kPadChange));
    DWORD rc = verifyProof(c);
    // The null pointer for the tries keeps the count from verifyProof. If the change itself failed
    // with a wrong PIN code, the count would still be that of the authenticating PIN.
    if (rc == SCARD_S_SUCCESS) rc = c.card->changePin(c.target, nullptr, c.fresh, nullptr);
    return verifyFresh(c, rc);
}

/// A PIN unblocked with another PIN as the proof; the proving PIN is deauthenticated afterwards.
DWORD unblockWithPin(PinChange& c)
{
    DWORD rc;
    if (c.padUse) {
        rc = padAfterVerify(c, kPadUnblock);
    } else {
        rc = verifyProof(c);
        if (rc == SCARD_S_SUCCESS) rc = c.card->unblockPin(c.target, c.fresh, nullptr);
    }
    // Done after failures as well, also when the authenticating PIN was not verified. The result
    // is dropped so that the host gets the outcome of the unblock.
    c.card->deauthenticate(c.authenticating);
    return rc;
}

}  // namespace

// Checks the request, decides whether the pad takes the PINs, and passes a PinChange to
// changeOwnPin, changeOtherPin or unblockWithPin. Afterwards it updates the authenticated state
// for a change, and reports a wrong or blocked PIN under the label of the authenticating
// credential.
DWORD WINAPI CardChangeAuthenticatorEx(PCARD_DATA pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId,
                                       PBYTE pbAuthenticatingPinData, DWORD cbAuthenticatingPinData,
                                       PIN_ID dwTargetPinId, PBYTE pbTargetData, DWORD cbTargetData, DWORD cRetryCount,
                                       PDWORD pcAttemptsRemaining)
{
    KeepAlive keepAlive;
    EntryFrame frame(pCardData, L"CardChangeAuthenticatorEx");
    startTriesLeft(frame, pcAttemptsRemaining);
    const auto entryLine = [&] {
        return entryText(
            L"(pCardData = 0x%p, dwAuthenticatingPinId = %d, dwFlags = 0x%.8X, dwTargetPinId = %d, "
            L"cbAuthenticatingPinData = 0x%.8X, cbTargetData = 0x%.8X, cRetryCount = 0x%.8X)",
            static_cast<void*>(pCardData), dwAuthenticatingPinId, dwFlags, dwTargetPinId, cbAuthenticatingPinData,
            cbTargetData, cRetryCount);
    };
    const auto arguments = [&]() -> DWORD {
        // A PIN may be changed with itself as the proof, but not unblocked with itself: a blocked
        // PIN cannot be verified. Example: 1 and 1 passes for a change and is refused for an
        // unblock, while 2 and 1 passes for both.
        if ((dwFlags != PIN_CHANGE_FLAG_UNBLOCK && dwFlags != PIN_CHANGE_FLAG_CHANGEPIN) ||
            (dwFlags == PIN_CHANGE_FLAG_UNBLOCK && dwAuthenticatingPinId == dwTargetPinId) ||
            !isPinId(dwAuthenticatingPinId) || !isPinId(dwTargetPinId) || cRetryCount != 0 ||
            cbAuthenticatingPinData > kMaxPinLength || cbTargetData > kMaxPinLength)
            return SCARD_E_INVALID_PARAMETER;
        // The card is kept awake from the first exchange on.
        keepAlive.start(pCardData);
        return SCARD_S_SUCCESS;
    };
    const auto prologue = Prologue().checking(arguments).card(Credentials::Required);
    return frame.run(entryLine, prologue, [&](EnteredCard& entered) -> DWORD {
        const int32_t policy = pinPolicy();
        DWORD rc;
        const auto& [context, card, map] = entered;
        const Credential* authenticating = credentialOf(map, dwAuthenticatingPinId);
        const Credential* target = credentialOf(map, dwTargetPinId);
        if (!authenticating || !target) return SCARD_E_INVALID_PARAMETER;
        const bool challengeResponse = authenticating->_secretType == scframework::datamodel::kSecretChallengeResponse;
        if (challengeResponse && !context->m_bChallengeIssued) return SCARD_W_WRONG_CHV;
        const MinidriverSettings* settings = context->settings();
        // The pad is used only if both pointers are null, both credentials are passwords, the
        // setting allows it, the reader has a pad and no secure messaging session is open. If one
        // value is given and the other is not, this is false and the next test refuses the call.
        const bool padUse = !challengeResponse &&
                            authenticating->_secretType == scframework::datamodel::kSecretPassword &&
                            target->_secretType == scframework::datamodel::kSecretPassword &&
                            !pbAuthenticatingPinData && !pbTargetData && settings && settings->getEnablePinPad() &&
                            !card->isSmSessionOpen() && readerHasPinPad(context->m_hScard);
        if (!padUse && (!pbAuthenticatingPinData || !pbTargetData)) return SCARD_E_INVALID_PARAMETER;
        // A null pointer is a bad argument, but an empty value is treated as a wrong PIN. Past
        // this line, a request without the pad has both values.
        if (!padUse && (!cbAuthenticatingPinData || !cbTargetData)) return SCARD_W_WRONG_CHV;
        std::unique_ptr<ProtectedBuffer> proof, fresh;
        if (pbAuthenticatingPinData && cbAuthenticatingPinData)
            proof = protect(pbAuthenticatingPinData, cbAuthenticatingPinData);
        if (pbTargetData && cbTargetData) fresh = protect(pbTargetData, cbTargetData);
        // The digit rule concerns passwords only. A key or a challenge response is binary data and
        // would fail it.
        if (pbTargetData && target->_secretType == scframework::datamodel::kSecretPassword &&
            (rc = checkDigits(policy, pbTargetData, cbTargetData)))
            return rc;
        if (pbAuthenticatingPinData && authenticating->_secretType == scframework::datamodel::kSecretPassword &&
            (rc = checkDigits(policy, pbAuthenticatingPinData, cbAuthenticatingPinData)))
            return rc;
        // The PIN pad takes the PINs itself: there are no lengths to check here.
        if (!padUse) {
            if ((rc = checkLength(policy, authenticating, cbAuthenticatingPinData))) return rc;
            if ((rc = checkLength(policy, target, cbTargetData))) return rc;
        }
        // The fields are filled by position, so this list has to follow the order in PinChange.
        // The buffers it points to are locals above and live until the body returns.
        PinChange c{card,
                    authenticating,
                    target,
                    padUse,
                    challengeResponse,
                    settings && settings->getPinPadReauthenticationAfterChangePin(),
                    proof.get(),
                    fresh.get(),
                    pCardData->hScard,
                    context->m_hParentWindow};
        if (dwFlags == PIN_CHANGE_FLAG_CHANGEPIN) {
            // Cleared before the change is tried: a session PIN stands for the old value, so it
            // ends even if the change then fails.
            context->m_abSessionPinIssued[dwTargetPinId] = 0;
            rc = dwAuthenticatingPinId == dwTargetPinId ? changeOwnPin(c) : changeOtherPin(c);
            if (c.returnAsIs) return rc;
            if (rc == SCARD_S_SUCCESS) {
                // The authenticating PIN is marked, which is also the target when a PIN changes
                // itself. The PIN linked to it is marked as well, because a packet verified both
                // together.
                context->m_abAuthenticated[dwAuthenticatingPinId] = 1;
                const DWORD link = context->m_adwLinkedPinId[dwAuthenticatingPinId];
                if (isPinId(link)) context->m_abAuthenticated[link] = 1;
                return SCARD_S_SUCCESS;
            }
        } else {
            rc = unblockWithPin(c);
        }
        // The count belongs to the last step that reported one. It is returned for a wrong PIN
        // only, since a blocked PIN has zero tries left by definition.
        const DWORD tries = c.tries;
        if (rc == SCARD_W_CHV_BLOCKED) {
            warn(L"The PIN (%hs) is blocked.", authenticating->_label);
            if (pcAttemptsRemaining) *pcAttemptsRemaining = 0;
        } else if (rc == SCARD_W_WRONG_CHV) {
            warn(L"Authentication failed. A incorrect PIN (%hs) was entered", authenticating->_label);
            if (pcAttemptsRemaining) *pcAttemptsRemaining = tries;
        }
        return rc;
    });
}

}  // namespace tessel::minidriver
