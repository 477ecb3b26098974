// The PIN functions of the CARD_DATA table: verification by role and by PIN id, challenges, session PINs,
// unblock and change, deauthentication.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/ConversionHelpers.h"
#include "minidriver/api/EntryFrame.h"
#include "minidriver/api/EntryPointsPending.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/PinUi.h"
#include "minidriver/api/SessionPin.h"
#include "minidriver/card/Capabilities.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "scframework/core/EventLog.h"
#include "scframework/core/Logger.h"
#include "scframework/core/ProtectedBuffer.h"
#include "scframework/datamodel/Credential.h"
#include "scframework/iso7816/ApduStack.h"
#include "scframework/iso7816/CardKeepAliveThread.h"
#include "scframework/iso7816/PinPad.h"

namespace tessel::minidriver {

using scframework::core::g_pLogger;
using scframework::core::logDebug;
using scframework::core::logInfo;
using scframework::core::ProtectedBuffer;
using scframework::datamodel::Credential;
using scframework::datamodel::PasswordCredential;

namespace {

constexpr DWORD kNoTries = 0xFFFFFFFFu;
constexpr DWORD kGenerateSessionPin = 0x10000000;
constexpr DWORD kSessionPin = 0x20000000;
constexpr DWORD kSilentContext = 0x00000040;

// ---- runners of the prompts ----

bool probePinPad(SCARDHANDLE hCard)
{
    return hCard && scframework::iso7816::hasPinPad(hCard);
}
PinPadRunner g_pinPadRunner = runPinPadPrompt;
BiometricRunner g_biometricRunner = runBiometricPrompt;
bool (*g_pinPadProbe)(SCARDHANDLE) = probePinPad;

// ---- shared PIN rules ----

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

int32_t pinPolicy()
{
    return g_pSettings ? g_pSettings->getPinPolicy() : 0;
}

bool isName(const WCHAR* s, const char* text)
{
    if (!s) return false;
    size_t i = 0;
    for (; text[i]; ++i)
        if (s[i] != static_cast<WCHAR>(text[i])) return false;
    return s[i] == 0;
}
bool isRoleName(const WCHAR* s)
{
    return isName(s, "user") || isName(s, "admin");
}

DWORD refuse(DWORD rc, const wchar_t* text)
{
    logDebug(g_pLogger.get(), text);
    return rc;
}

DWORD checkDigits(int32_t policy, const unsigned char* pin, size_t length)
{
    if (!(policy & 2)) return 0;
    for (size_t i = 0; i < length; ++i)
        if (pin[i] < '0' || pin[i] > '9')
            return refuse(SCARD_W_WRONG_CHV, L"\t\t =>> SCARD_W_WRONG_CHV (onlyNumeric)\n");
    return 0;
}
DWORD checkLength(int32_t policy, const Credential* credential, size_t length)
{
    if (!(policy & 1)) return 0;
    const auto* password = dynamic_cast<const PasswordCredential*>(credential);
    if (!password) return 0;
    if (length < password->_pinAttribute.minSize || length > password->_pinAttribute.maxSize)
        return refuse(SCARD_W_WRONG_CHV, L"\t\t =>> SCARD_W_WRONG_CHV (checkPinLengh)\n");
    return 0;
}
DWORD checkPinPolicy(int32_t policy, const Credential* credential, const unsigned char* pin, size_t length)
{
    if (DWORD rc = checkDigits(policy, pin, length)) return rc;
    return checkLength(policy, credential, length);
}

std::unique_ptr<ProtectedBuffer> protect(const unsigned char* data, size_t length)
{
    return ProtectedBuffer::create(data, length);
}

const Credential* credentialOf(const CredentialMap& map, DWORD pinId)
{
    if (pinId > 0xFF) return nullptr;
    auto it = map.find(static_cast<uint8_t>(pinId));
    return it == map.end() ? nullptr : it->second;
}

CredentialMap credentialsOf(SmartcardInterface* card)
{
    return card->getCredentialMap(card->isBiometricEnabled());
}

template <class... Args>
void warn(const wchar_t* format, const Args&... args)
{
    if (g_pEventLog) g_pEventLog->reportWarning(format, args...);
}

/// The warnings by role text and the tries-left report shared by the role-named functions.
void reportRole(DWORD rc, const WCHAR* role, PDWORD attempts, DWORD tries)
{
    if (rc == SCARD_W_CHV_BLOCKED) {
        warn(L"The %ls PIN is blocked.", role);
        if (attempts) *attempts = 0;
    } else if (rc == SCARD_W_WRONG_CHV) {
        warn(L"Authentication failed. A incorrect %ls PIN was entered", role);
        if (attempts) *attempts = tries;
    }
}

const WCHAR kUser[] = {'u', 's', 'e', 'r', 0};
const WCHAR kAdmin[] = {'a', 'd', 'm', 'i', 'n', 0};

/// The authenticate call of the PIN functions: no outputs, the last flag false.
DWORD authenticate(SmartcardInterface* card, const Credential* credential, const ProtectedBuffer* data, DWORD* tries,
                   bool useSuppliedData = false)
{
    return card->authenticate(credential, data, tries, useSuppliedData, nullptr, nullptr, false);
}

/// A fresh challenge answered with a key: what proves a new challenge-response key on the card.
DWORD proveChallengeResponseKey(SmartcardInterface* card, const Credential* target, const ProtectedBuffer& key,
                                DWORD* tries)
{
    std::vector<unsigned char> challenge(card->getChallengeLength());
    if (DWORD rc = card->getChallenge(challenge)) return rc;
    std::vector<unsigned char> response;
    if (DWORD rc = card->computeChallengeResponse(key, challenge, response)) return rc;
    auto proof = protect(response.data(), response.size());
    scframework::core::secureZero(response.data(), response.size());
    return authenticate(card, target, proof.get(), tries);
}

bool uiAllowed(CardDataContext* context, DWORD flags)
{
    if (flags & kSilentContext) return false;
    const MinidriverSettings* settings = context->settings();
    if (!settings) return true;
    return settings->readCardKeyBool(L"AllowUI", settings->configuration().AllowUI);
}

bool pinPadUse(CardDataContext* context, SmartcardInterface* card, const Credential* credential, bool noData)
{
    const MinidriverSettings* settings = context->settings();
    return credential && credential->_secretType == 0 && noData && settings && settings->getEnablePinPad() &&
           !card->isSmSessionOpen() && g_pinPadProbe(context->m_hScard);
}

}  // namespace

void setPinPadRunner(PinPadRunner runner)
{
    g_pinPadRunner = runner ? runner : runPinPadPrompt;
}
void setBiometricRunner(BiometricRunner runner)
{
    g_biometricRunner = runner ? runner : runBiometricPrompt;
}
void setPinPadProbe(bool (*probe)(SCARDHANDLE))
{
    g_pinPadProbe = probe ? probe : probePinPad;
}
DWORD runPinPadOperation(int operation, SmartcardInterface* card, const Credential* first, const Credential* second,
                         bool showDialog, SCARDHANDLE hCard, HWND parent, DWORD* triesLeft)
{
    return g_pinPadRunner(operation, card, first, second, showDialog, hCard, parent, triesLeft);
}
DWORD runBiometricVerification(SmartcardInterface* card, const Credential* credential, bool showDialog, HWND parent,
                               DWORD* triesLeft)
{
    return g_biometricRunner(card, credential, showDialog, parent, triesLeft);
}
bool readerHasPinPad(SCARDHANDLE hCard)
{
    return g_pinPadProbe(hCard);
}

// ---- by role ----

DWORD WINAPI CardAuthenticatePin(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                                 PDWORD pcAttemptsRemaining)
{
    KeepAlive keepAlive;
    EntryFrame frame(pCardData, L"CardAuthenticatePin");
    static const WCHAR kNull[] = {'N', 'U', 'L', 'L', 0};
    logInfo(g_pLogger.get(), L"===> CardAuthenticatePin(pCardData = 0x%p, %s, 0x%p, 0x%.8X)",
            static_cast<void*>(pCardData), pwszUserId ? pwszUserId : kNull, static_cast<void*>(pbPin), cbPin);
    const int32_t policy = pinPolicy();
    if (pcAttemptsRemaining) *pcAttemptsRemaining = kNoTries;
    frame.reportAttempts(pcAttemptsRemaining);
    return frame.run([&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        if (!isRoleName(pwszUserId) || !pbPin) return SCARD_E_INVALID_PARAMETER;
        if (cbPin == 0) return SCARD_W_WRONG_CHV;
        for (DWORD i = 0; i < cbPin; ++i)
            if (pbPin[i] < 0x20 || pbPin[i] > 0x7E) return SCARD_E_INVALID_PARAMETER;
        keepAlive.start(pCardData);
        if ((rc = frame.enter())) return rc;
        SmartcardInterface* card = getContextSmartcard(pCardData);
        if (!card) return SCARD_E_UNEXPECTED;
        const CredentialMap map = credentialsOf(card);
        if (map.empty()) return SCARD_E_UNEXPECTED;
        const DWORD pinId = roleFromUserName(pwszUserId);
        const Credential* credential = credentialOf(map, pinId);
        if (!credential) return SCARD_E_UNEXPECTED;
        if ((rc = checkPinPolicy(policy, credential, pbPin, cbPin))) return rc;
        auto pin = protect(pbPin, cbPin);
        DWORD tries = 0;
        rc = authenticate(card, credential, pin.get(), &tries);
        setPinAuthenticated(pCardData, pinId, rc == SCARD_S_SUCCESS);
        reportRole(rc, pwszUserId, pcAttemptsRemaining, tries);
        return rc;
    });
}

DWORD WINAPI CardDeauthenticate(PCARD_DATA pCardData, LPWSTR pwszUserId, DWORD dwFlags)
{
    EntryFrame frame(pCardData, L"CardDeauthenticate");
    static const WCHAR kNull[] = {'N', 'U', 'L', 'L', 0};
    logInfo(g_pLogger.get(), L"===> CardDeauthenticate (0x%p %s)", static_cast<void*>(pCardData),
            pwszUserId ? pwszUserId : kNull);
    return frame.run([&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        if (dwFlags != 0 || !isRoleName(pwszUserId)) return SCARD_E_INVALID_PARAMETER;
        if ((rc = frame.enter())) return rc;
        CardDataContext* context = frame.context();
        SmartcardInterface* card = getContextSmartcard(pCardData);
        if (!card) return SCARD_E_UNEXPECTED;
        const CredentialMap map = credentialsOf(card);
        if (map.empty()) return SCARD_E_UNEXPECTED;
        const bool user = isName(pwszUserId, "user");
        const DWORD pinId = user ? 1 : 2;
        const Credential* credential = credentialOf(map, pinId);
        if (!credential) return user ? SCARD_E_UNEXPECTED : SCARD_S_SUCCESS;
        const Credential* linked = nullptr;
        if (user) {
            const DWORD link = context->m_adwLinkedPinId[1];
            if (link >= 1 && link <= 7) linked = credentialOf(map, link);
        }
        context->m_abSessionPinIssued[pinId] = 0;
        rc = card->deauthenticate(credential);
        setPinAuthenticated(pCardData, pinId, false);
        if (linked) {
            const DWORD second = card->deauthenticate(linked);
            if (!rc) rc = second;
        }
        if (rc == SCARD_W_RESET_CARD) {
            setPinAuthenticated(pCardData, 0xFF, false);
            return SCARD_E_UNEXPECTED;
        }
        return rc;
    });
}

namespace {

DWORD issueChallenge(PCARD_DATA pCardData, CardDataContext* context, SmartcardInterface* card, PBYTE* ppbChallengeData,
                     PDWORD pcbChallengeData)
{
    std::vector<unsigned char> challenge(card->getChallengeLength());
    *pcbChallengeData = static_cast<DWORD>(challenge.size());
    DWORD rc = card->getChallenge(challenge);
    if (rc) return rc;
    // The card may answer with another length than announced: the host gets what it answered.
    *pcbChallengeData = static_cast<DWORD>(challenge.size());
    PBYTE out = static_cast<PBYTE>(pCardData->pfnCspAlloc(challenge.size() ? challenge.size() : 1));
    if (!out) return SCARD_E_NO_MEMORY;
    if (!challenge.empty()) std::memcpy(out, challenge.data(), challenge.size());
    *ppbChallengeData = out;
    context->m_bChallengeIssued = 1;
    return SCARD_S_SUCCESS;
}

}  // namespace

DWORD WINAPI CardGetChallenge(PCARD_DATA pCardData, PBYTE* ppbChallengeData, PDWORD pcbChallengeData)
{
    EntryFrame frame(pCardData, L"CardGetChallenge");
    logInfo(g_pLogger.get(), L"===> CardGetChallenge (0x%p, 0x%p, 0x%p)", static_cast<void*>(pCardData),
            static_cast<void*>(ppbChallengeData), static_cast<void*>(pcbChallengeData));
    return frame.run(
        [&]() -> DWORD {
            DWORD rc = frame.begin();
            if (rc) return rc;
            if (!ppbChallengeData || !pcbChallengeData) return SCARD_E_INVALID_PARAMETER;
            if (!g_pCapabilities || !g_pCapabilities->supportsGetChallenge()) return SCARD_E_UNSUPPORTED_FEATURE;
            if ((rc = frame.enter())) return rc;
            SmartcardInterface* card = getContextSmartcard(pCardData);
            if (!card) return SCARD_E_UNEXPECTED;
            return issueChallenge(pCardData, frame.context(), card, ppbChallengeData, pcbChallengeData);
        },
        false);
}

DWORD WINAPI CardAuthenticateChallenge(PCARD_DATA pCardData, PBYTE pbResponseData, DWORD cbResponseData,
                                       PDWORD pcAttemptsRemaining)
{
    EntryFrame frame(pCardData, L"CardAuthenticateChallenge");
    logInfo(g_pLogger.get(), L"===> CardAuthenticateChallenge (0x%p)", static_cast<void*>(pCardData));
    if (pcAttemptsRemaining) *pcAttemptsRemaining = kNoTries;
    frame.reportAttempts(pcAttemptsRemaining, true);
    return frame.run([&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        if (!pbResponseData || !cbResponseData) return SCARD_E_INVALID_PARAMETER;
        if (!g_pCapabilities || !g_pCapabilities->supportsChallengeResponse()) return SCARD_E_UNSUPPORTED_FEATURE;
        if ((rc = frame.enter())) return rc;
        if (!frame.context()->m_bChallengeIssued) return SCARD_W_WRONG_CHV;
        SmartcardInterface* card = getContextSmartcard(pCardData);
        if (!card) return SCARD_E_UNEXPECTED;
        const CredentialMap map = credentialsOf(card);
        const Credential* admin = credentialOf(map, 2);
        if (!admin) return SCARD_E_UNEXPECTED;
        auto response = protect(pbResponseData, cbResponseData);
        DWORD tries = 0;
        rc = authenticate(card, admin, response.get(), &tries);
        setPinAuthenticated(pCardData, 2, rc == SCARD_S_SUCCESS);
        reportRole(rc, kAdmin, pcAttemptsRemaining, tries);
        return rc;
    });
}

namespace {

/// The second PIN credential: the first PIN of the security officer, else the first global unblocking PIN.
const Credential* secondPinCredential(const CredentialMap& map)
{
    for (int purpose : {3, 4})
        for (const auto& [id, c] : map)
            if (c && c->_secretType == 0 && c->_secretPurpose == purpose) return c;
    return nullptr;
}

}  // namespace

DWORD WINAPI CardUnblockPin(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbAuthenticationData,
                            DWORD cbAuthenticationData, PBYTE pbNewPinData, DWORD cbNewPinData, DWORD cRetryCount,
                            DWORD dwFlags)
{
    KeepAlive keepAlive;
    EntryFrame frame(pCardData, L"CardUnblockPin");
    static const WCHAR kNull[] = {'N', 'U', 'L', 'L', 0};
    logInfo(g_pLogger.get(),
            L"===> CardUnblockPin(pCardData = 0x%p, pwszUserId = %s, cRetryCount = %d, dwFlags = 0x%.8X)",
            static_cast<void*>(pCardData), pwszUserId ? pwszUserId : kNull, cRetryCount, dwFlags);
    const int32_t policy = pinPolicy();
    return frame.run([&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        if (!pwszUserId)
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (pwszUserId BAD)\n");
        if (!pbAuthenticationData || !pbNewPinData)
            return refuse(SCARD_E_INVALID_PARAMETER,
                          L"\t\t =>> SCARD_E_INVALID_PARAMETER (pbAuthenticationData or pbNewPinData BAD)\n");
        if (!cbAuthenticationData || !cbNewPinData)
            return refuse(SCARD_E_INVALID_PARAMETER,
                          L"\t\t =>> SCARD_E_INVALID_PARAMETER (cbAuthenticationData or cbNewPinData BAD)\n");
        if (dwFlags != 1 && dwFlags != 2)
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (dwFlags BAD)\n");
        if (cRetryCount != 0)
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (cRetryCount UNSUPPORTED)\n");
        if (!isRoleName(pwszUserId))
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (pwszUserId BAD)\n");
        if (!g_pCapabilities || !g_pCapabilities->supportsPinUnblock() ||
            (dwFlags == 1 && !g_pCapabilities->supportsChallengeResponse()))
            return SCARD_E_UNSUPPORTED_FEATURE;
        keepAlive.start(pCardData);
        if ((rc = frame.enter())) return rc;
        CardDataContext* context = frame.context();
        SmartcardInterface* card = getContextSmartcard(pCardData);
        if (!card) return SCARD_E_UNEXPECTED;
        const CredentialMap map = credentialsOf(card);
        if (map.empty()) return SCARD_E_UNEXPECTED;
        const bool user = isName(pwszUserId, "user");
        const Credential* authenticating = dwFlags == 1 ? credentialOf(map, 2) : secondPinCredential(map);
        const Credential* target = user ? credentialOf(map, 1) : authenticating;
        if (!authenticating || !target) return SCARD_E_UNEXPECTED;
        if ((rc = checkPinPolicy(policy, target, pbNewPinData, cbNewPinData))) return rc;
        if (dwFlags == 1 && !context->m_bChallengeIssued)
            return refuse(SCARD_W_WRONG_CHV, L"\t\t =>> SCARD_W_WRONG_CHV (challengePerformed)\n");
        context->m_bChallengeIssued = 0;
        auto proof = protect(pbAuthenticationData, cbAuthenticationData);
        auto newPin = protect(pbNewPinData, cbNewPinData);
        DWORD tries = 0;
        rc = authenticate(card, authenticating, proof.get(), &tries);
        if (rc == SCARD_W_CHV_BLOCKED || rc == SCARD_W_WRONG_CHV) reportRole(rc, user ? kUser : kAdmin, nullptr, tries);
        if (rc) return rc;
        rc = card->unblockPin(target, newPin.get(), nullptr);
        card->deauthenticate(authenticating);
        return rc;
    });
}

DWORD WINAPI CardChangeAuthenticator(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbCurrentAuthenticator,
                                     DWORD cbCurrentAuthenticator, PBYTE pbNewAuthenticator, DWORD cbNewAuthenticator,
                                     DWORD cRetryCount, DWORD dwFlags, PDWORD pcAttemptsRemaining)
{
    KeepAlive keepAlive;
    EntryFrame frame(pCardData, L"CardChangeAuthenticator");
    static const WCHAR kNull[] = {'N', 'U', 'L', 'L', 0};
    logInfo(g_pLogger.get(),
            L"===> CardChangeAuthenticator(pCardData = 0x%p, %s, pbCurrentAuthenticator = %p, cbCurrentAuthenticator = "
            L"%d, pbNewAuthenticator = %p, cbNewAuthenticator = %d, cRetryCount = %d, dwFlags = %x)",
            static_cast<void*>(pCardData), pwszUserId ? pwszUserId : kNull, static_cast<void*>(pbCurrentAuthenticator),
            cbCurrentAuthenticator, static_cast<void*>(pbNewAuthenticator), cbNewAuthenticator, cRetryCount, dwFlags);
    const int32_t policy = pinPolicy();
    if (pcAttemptsRemaining) *pcAttemptsRemaining = kNoTries;
    frame.reportAttempts(pcAttemptsRemaining);
    return frame.run([&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        // Exactly one kind of authentication: both bits together name none.
        if (!isRoleName(pwszUserId) || !pbCurrentAuthenticator || !pbNewAuthenticator || !cbNewAuthenticator ||
            cRetryCount != 0 || (dwFlags != 1 && dwFlags != 2))
            return SCARD_E_INVALID_PARAMETER;
        if (!cbCurrentAuthenticator) return SCARD_W_WRONG_CHV;
        keepAlive.start(pCardData);
        if ((rc = frame.enter())) return rc;
        CardDataContext* context = frame.context();
        SmartcardInterface* card = getContextSmartcard(pCardData);
        if (!card) return SCARD_E_UNEXPECTED;
        const CredentialMap map = credentialsOf(card);
        if (map.empty()) return SCARD_E_UNEXPECTED;
        const bool user = isName(pwszUserId, "user");
        const DWORD pinId = user ? 1 : 2;
        DWORD tries = 0;
        if (dwFlags == 2) {
            const Credential* target = user ? credentialOf(map, 1) : secondPinCredential(map);
            if (!target) return SCARD_E_UNEXPECTED;
            if ((rc = checkDigits(policy, pbCurrentAuthenticator, cbCurrentAuthenticator))) return rc;
            if ((rc = checkDigits(policy, pbNewAuthenticator, cbNewAuthenticator))) return rc;
            if ((rc = checkLength(policy, target, cbCurrentAuthenticator))) return rc;
            if ((rc = checkLength(policy, target, cbNewAuthenticator))) return rc;
            auto current = protect(pbCurrentAuthenticator, cbCurrentAuthenticator);
            auto fresh = protect(pbNewAuthenticator, cbNewAuthenticator);
            rc = card->changePin(target, current.get(), fresh.get(), &tries);
            if (rc == SCARD_S_SUCCESS) {
                const DWORD verified = authenticate(card, target, fresh.get(), nullptr);
                setPinAuthenticated(pCardData, pinId, verified == SCARD_S_SUCCESS);
            } else {
                setPinAuthenticated(pCardData, pinId, false);
            }
            reportRole(rc, user ? kUser : kAdmin, pcAttemptsRemaining, tries);
            return rc;
        }
        if (!g_pCapabilities || !g_pCapabilities->supportsChallengeResponse()) return SCARD_E_UNSUPPORTED_FEATURE;
        if (!context->m_bChallengeIssued) return SCARD_W_WRONG_CHV;
        const Credential* admin = credentialOf(map, 2);
        const Credential* target = user ? credentialOf(map, 1) : admin;
        if (!admin || !target) return SCARD_E_UNEXPECTED;
        if ((rc = checkPinPolicy(policy, target, pbNewAuthenticator, cbNewAuthenticator))) return rc;
        auto response = protect(pbCurrentAuthenticator, cbCurrentAuthenticator);
        rc = authenticate(card, admin, response.get(), &tries);
        if (rc == SCARD_W_CHV_BLOCKED || rc == SCARD_W_WRONG_CHV) {
            reportRole(rc, kAdmin, pcAttemptsRemaining, tries);
            return rc;
        }
        if (rc) return rc;
        auto fresh = protect(pbNewAuthenticator, cbNewAuthenticator);
        if ((rc = card->changePin(target, nullptr, fresh.get(), &tries))) return rc;
        // The new value is proven by what it is: a PIN by its own verification, a key by a fresh challenge.
        // A PIN is never proven with a cryptogram computed from it.
        if (target->_secretType == scframework::datamodel::kSecretChallengeResponse)
            rc = proveChallengeResponseKey(card, target, *fresh, nullptr);
        else
            rc = authenticate(card, target, fresh.get(), nullptr);
        setPinAuthenticated(pCardData, pinId, rc == SCARD_S_SUCCESS);
        return rc;
    });
}

// ---- by PIN id ----

DWORD WINAPI CardGetChallengeEx(PCARD_DATA pCardData, PIN_ID PinId, PBYTE* ppbChallengeData, PDWORD pcbChallengeData,
                                DWORD dwFlags)
{
    EntryFrame frame(pCardData, L"CardGetChallengeEx");
    logInfo(g_pLogger.get(), L"===> CardGetChallengeEx (0x%p, 0x%.8X, 0x%p, 0x%p, 0x%.8X)",
            static_cast<void*>(pCardData), PinId, static_cast<void*>(ppbChallengeData),
            static_cast<void*>(pcbChallengeData), dwFlags);
    return frame.run(
        [&]() -> DWORD {
            DWORD rc = frame.begin();
            if (rc) return rc;
            if (!ppbChallengeData || !pcbChallengeData || dwFlags != 0) return SCARD_E_INVALID_PARAMETER;
            if (!g_pCapabilities || !g_pCapabilities->supportsGetChallenge()) return SCARD_E_UNSUPPORTED_FEATURE;
            if (PinId > 7) return SCARD_E_INVALID_PARAMETER;
            if ((rc = frame.enter())) return rc;
            SmartcardInterface* card = getContextSmartcard(pCardData);
            if (!card) return SCARD_E_UNEXPECTED;
            const CredentialMap map = credentialsOf(card);
            const Credential* credential = credentialOf(map, PinId);
            if (!credential || credential->_secretType != scframework::datamodel::kSecretChallengeResponse)
                return SCARD_E_INVALID_PARAMETER;
            return issueChallenge(pCardData, frame.context(), card, ppbChallengeData, pcbChallengeData);
        },
        false);
}

DWORD WINAPI CardDeauthenticateEx(PCARD_DATA pCardData, PIN_SET PinId, DWORD dwFlags)
{
    EntryFrame frame(pCardData, L"CardDeauthenticateEx");
    logInfo(g_pLogger.get(), L"===> CardDeauthenticateEx (pCardData = 0x%p, PinId = %d, dwFlags = 0x%.8X)",
            static_cast<void*>(pCardData), PinId, dwFlags);
    return frame.run([&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        if (dwFlags != 0) return SCARD_E_INVALID_PARAMETER;
        if ((rc = frame.enter())) return rc;
        CardDataContext* context = frame.context();
        SmartcardInterface* card = getContextSmartcard(pCardData);
        if (!card) return SCARD_E_UNEXPECTED;
        const CredentialMap map = credentialsOf(card);
        if (PinId == 0 || PinId > 255) return SCARD_E_INVALID_PARAMETER;
        DWORD kept = 0;
        for (DWORD n = 1; n <= 7; ++n) {
            if (!(PinId & (1u << n))) continue;
            context->m_abSessionPinIssued[n] = 0;
            const Credential* credential = credentialOf(map, n);
            const DWORD link = context->m_adwLinkedPinId[n];
            const Credential* linked = link >= 1 && link <= 7 ? credentialOf(map, link) : nullptr;
            if (credential) {
                const DWORD r = card->deauthenticate(credential);
                if (!kept) kept = r;
                setPinAuthenticated(pCardData, n, false);
            }
            if (linked) {
                const DWORD r = card->deauthenticate(linked);
                if (!kept) kept = r;
            }
        }
        if (kept == SCARD_W_RESET_CARD) {
            for (DWORD n = 1; n <= 7; ++n)
                if (PinId & (1u << n)) context->m_abSessionPinIssued[n] = 0;
            setPinAuthenticated(pCardData, 0xFF, false);
            return SCARD_E_UNEXPECTED;
        }
        return kept;
    });
}

DWORD WINAPI CardAuthenticateEx(PCARD_DATA pCardData, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData, DWORD cbPinData,
                                PBYTE* ppbSessionPin, PDWORD pcbSessionPin, PDWORD pcAttemptsRemaining)
{
    KeepAlive keepAlive;
    EntryFrame frame(pCardData, L"CardAuthenticateEx");
    logInfo(g_pLogger.get(),
            L"===> CardAuthenticateEx (0x%p, PinId = %d, dwFlags = 0x%.8X, pbPinData = 0x%p, cbPinData = %d, "
            L"ppbSessionPin = 0x%p, pcbSessionPin = 0x%p, pcAttemptsRemaining = 0x%p)",
            static_cast<void*>(pCardData), PinId, dwFlags, static_cast<void*>(pbPinData), cbPinData,
            static_cast<void*>(ppbSessionPin), static_cast<void*>(pcbSessionPin),
            static_cast<void*>(pcAttemptsRemaining));
    const int32_t policy = pinPolicy();
    if (ppbSessionPin) *ppbSessionPin = nullptr;
    if (pcbSessionPin) *pcbSessionPin = 0;
    frame.reportAttempts(pcAttemptsRemaining);
    return frame.run([&]() -> DWORD {
        if (frame.begin())
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (no pCardData)");
        if (dwFlags & 0xCFFFFFBFu)
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (invalid flags)");
        if ((dwFlags & kGenerateSessionPin) && (dwFlags & kSessionPin))
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (conflict flags sessionPin)");
        if ((dwFlags & kGenerateSessionPin) && (!ppbSessionPin || !pcbSessionPin))
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (no Data for sessionPin)");
        if (pcAttemptsRemaining) *pcAttemptsRemaining = kNoTries;
        keepAlive.start(pCardData);
        DWORD rc = frame.enter();
        if (rc == SCARD_E_INVALID_PARAMETER)
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (lock error)");
        if (rc) return rc;
        CardDataContext* context = frame.context();
        SmartcardInterface* card = getContextSmartcard(pCardData);
        if (!card) return SCARD_E_UNEXPECTED;

        std::unique_ptr<ProtectedBuffer> pin;
        if (pbPinData && cbPinData) pin = protect(pbPinData, cbPinData);
        DWORD effective = PinId, second = 0xFFFFFFFFu;
        if (pin && !(dwFlags & kSessionPin) && card->isPinPacket(pbPinData, cbPinData)) {
            bool packed = false;
            if (!card->extractPinPacket(pbPinData, cbPinData, effective, second, pin.get(), packed))
                return refuse(SCARD_E_INVALID_PARAMETER,
                              L"\t\t =>> SCARD_E_INVALID_PARAMETER (failed to extract Tessel Packet Pin)");
        }
        const CredentialMap map = credentialsOf(card);
        if (PinId < 1 || PinId > 7 || effective < 1 || effective > 7 ||
            (second != 0xFFFFFFFFu && (second < 1 || second > 7)))
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (invalid PinId)");
        if (PinId != effective && PinId != second)
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (Invalid PinId)");
        const Credential* credential = credentialOf(map, effective);
        if (!credential)
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (credential not found)");

        const MinidriverSettings* settings = context->settings();
        const bool padUse = pinPadUse(context, card, credential, !pbPinData);
        const bool bioUse =
            scframework::datamodel::isBiometricSecretType(credential->_secretType) && card->isBiometricEnabled();
        const bool smMode = settings && settings->getPinAuthenticationMode() == 2;
        const bool sessionBits = (dwFlags & (kGenerateSessionPin | kSessionPin)) != 0;
        const bool session = (bioUse || padUse || smMode || ((dwFlags & kSessionPin) && pbPinData)) && sessionBits;
        const bool noData = !pbPinData || !cbPinData;
        if (dwFlags == kSilentContext && noData && !bioUse && !padUse)
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (error with Silent Flag)");
        if ((dwFlags & kGenerateSessionPin) && !session) return SCARD_E_UNSUPPORTED_FEATURE;
        const bool ui = uiAllowed(context, dwFlags);

        DWORD tries = 0;
        bool generated = false;
        const int type = credential->_secretType;
        if (type == scframework::datamodel::kSecretChallengeResponse) {
            if (!pbPinData) return SCARD_E_INVALID_PARAMETER;
            if (!cbPinData || !context->m_bChallengeIssued) return SCARD_W_WRONG_CHV;
            rc = authenticate(card, credential, pin.get(), &tries);
        } else if (type == scframework::datamodel::kSecretNone) {
            rc = SCARD_S_SUCCESS;
        } else if (!session && type == 0 && padUse) {
            rc = runPinPadOperation(0, card, credential, nullptr, ui, pCardData->hScard, context->m_hParentWindow,
                                    &tries);
        } else if (!session && type == 0) {
            if (!pbPinData) return SCARD_E_INVALID_PARAMETER;
            if (!cbPinData) return SCARD_W_WRONG_CHV;
            if ((rc = checkPinPolicy(policy, credential, pbPinData, cbPinData))) return rc;
            rc = authenticate(card, credential, pin.get(), &tries);
        } else if (!session) {
            if (!(bioUse && pin && !sessionBits))
                return refuse(SCARD_E_INVALID_PARAMETER,
                              L"\t\t =>> SCARD_E_INVALID_PARAMETER (no autheticate action selected");
            logDebug(g_pLogger.get(), L"\t\t =>> authenticate bio template");
            rc = authenticate(card, credential, pin.get(), &tries, true);
        } else if (dwFlags & kGenerateSessionPin) {
            ByteBuffer cardId;
            if (card->getCardIdentifier(cardId)) return SCARD_E_UNEXPECTED;
            if (padUse)
                rc = runPinPadOperation(0, card, credential, nullptr, ui, pCardData->hScard, context->m_hParentWindow,
                                        &tries);
            else if (bioUse)
                rc = runBiometricVerification(card, credential, ui, context->m_hParentWindow, &tries);
            else {
                scframework::iso7816::ApduStack* stack = card->getApduStack();
                if (stack) stack->enableSm();
                if (!pin) return SCARD_E_INVALID_PARAMETER;
                if ((rc = checkPinPolicy(policy, credential, pbPinData, cbPinData))) return rc;
                rc = authenticate(card, credential, pin.get(), &tries);
            }
            if (rc == SCARD_S_SUCCESS) {
                std::vector<unsigned char> blob;
                encryptSessionPin(credential->_cardCredentialID, static_cast<uint8_t>(PinId), cardId, blob);
                PBYTE out = static_cast<PBYTE>(pCardData->pfnCspAlloc(blob.size()));
                if (!out) return SCARD_E_NO_MEMORY;
                std::memcpy(out, blob.data(), blob.size());
                *ppbSessionPin = out;
                *pcbSessionPin = static_cast<DWORD>(blob.size());
                context->m_abSessionPinIssued[PinId] = 1;
            }
            generated = true;
        } else {
            if (!pbPinData) {
                CredentialStateInfo state;
                if (card->getRemainingAttempts(credential, state) == SCARD_S_SUCCESS && state.triesLeft == 0)
                    return SCARD_W_CHV_BLOCKED;
                return SCARD_E_INVALID_PARAMETER;
            }
            if (!context->m_abSessionPinIssued[PinId]) {
                rc = SCARD_W_WRONG_CHV;
            } else {
                ByteBuffer cardId;
                if (card->getCardIdentifier(cardId)) return SCARD_E_UNEXPECTED;
                rc = decryptSessionPin(credential->_cardCredentialID, static_cast<uint8_t>(PinId), cardId, pbPinData,
                                       cbPinData);
                // The blob only says that this context saw a verification; the card must still hold it (a
                // reset or another application may have cleared its security state since).
                if (rc == SCARD_S_SUCCESS) {
                    bool verified = false;
                    if (card->authenticateFromCache(credential, verified, false) != SCARD_S_SUCCESS || !verified)
                        rc = SCARD_W_WRONG_CHV;
                }
            }
        }

        if (!generated) {
            if (second == 0xFFFFFFFFu) {
                setPinAuthenticated(pCardData, PinId, rc == SCARD_S_SUCCESS);
            } else {
                context->m_abAuthenticated[effective] = rc == SCARD_S_SUCCESS;
                context->m_abAuthenticated[second] = rc == SCARD_S_SUCCESS;
                if (rc == SCARD_S_SUCCESS) {
                    context->m_adwLinkedPinId[effective] = second;
                    context->m_adwLinkedPinId[second] = effective;
                    return SCARD_S_SUCCESS;
                }
            }
        }
        if (rc == SCARD_W_CHV_BLOCKED || rc == SCARD_W_WRONG_CHV) {
            const wchar_t* format = rc == SCARD_W_CHV_BLOCKED
                                        ? L"The PIN %d is blocked."
                                        : L"Authentication failed. A incorrect PIN %d was entered";
            warn(format, static_cast<int>(effective));
            if (PinId != effective) warn(format, static_cast<int>(PinId));
            if (pcAttemptsRemaining) *pcAttemptsRemaining = rc == SCARD_W_CHV_BLOCKED ? 0 : tries;
        }
        return rc;
    });
}

DWORD WINAPI CardChangeAuthenticatorEx(PCARD_DATA pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId,
                                       PBYTE pbAuthenticatingPinData, DWORD cbAuthenticatingPinData,
                                       PIN_ID dwTargetPinId, PBYTE pbTargetData, DWORD cbTargetData, DWORD cRetryCount,
                                       PDWORD pcAttemptsRemaining)
{
    KeepAlive keepAlive;
    EntryFrame frame(pCardData, L"CardChangeAuthenticatorEx");
    logInfo(g_pLogger.get(),
            L"===> CardChangeAuthenticatorEx(pCardData = 0x%p, dwAuthenticatingPinId = %d, dwFlags = 0x%.8X, "
            L"dwTargetPinId = %d, cbAuthenticatingPinData = 0x%.8X, cbTargetData = 0x%.8X, cRetryCount = 0x%.8X)",
            static_cast<void*>(pCardData), dwAuthenticatingPinId, dwFlags, dwTargetPinId, cbAuthenticatingPinData,
            cbTargetData, cRetryCount);
    const int32_t policy = pinPolicy();
    if (pcAttemptsRemaining) *pcAttemptsRemaining = kNoTries;
    frame.reportAttempts(pcAttemptsRemaining);
    return frame.run([&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        if ((dwFlags != 1 && dwFlags != 2) || (dwFlags == 1 && dwAuthenticatingPinId == dwTargetPinId) ||
            dwAuthenticatingPinId < 1 || dwAuthenticatingPinId > 7 || dwTargetPinId < 1 || dwTargetPinId > 7 ||
            cRetryCount != 0)
            return SCARD_E_INVALID_PARAMETER;
        keepAlive.start(pCardData);
        if ((rc = frame.enter())) return rc;
        CardDataContext* context = frame.context();
        SmartcardInterface* card = getContextSmartcard(pCardData);
        if (!card) return SCARD_E_UNEXPECTED;
        const CredentialMap map = credentialsOf(card);
        if (map.empty()) return SCARD_E_UNEXPECTED;
        const Credential* authenticating = credentialOf(map, dwAuthenticatingPinId);
        const Credential* target = credentialOf(map, dwTargetPinId);
        if (!authenticating || !target) return SCARD_E_INVALID_PARAMETER;
        const bool challengeResponse = authenticating->_secretType == scframework::datamodel::kSecretChallengeResponse;
        if (challengeResponse && !context->m_bChallengeIssued) return SCARD_W_WRONG_CHV;
        const MinidriverSettings* settings = context->settings();
        const bool padUse = !challengeResponse && authenticating->_secretType == 0 && target->_secretType == 0 &&
                            !pbAuthenticatingPinData && !pbTargetData && settings && settings->getEnablePinPad() &&
                            !card->isSmSessionOpen() && g_pinPadProbe(context->m_hScard);
        if (!padUse && (!pbAuthenticatingPinData || !pbTargetData)) return SCARD_E_INVALID_PARAMETER;
        if (!padUse && (!cbAuthenticatingPinData || !cbTargetData)) return SCARD_W_WRONG_CHV;
        std::unique_ptr<ProtectedBuffer> proof, fresh;
        if (pbAuthenticatingPinData && cbAuthenticatingPinData)
            proof = protect(pbAuthenticatingPinData, cbAuthenticatingPinData);
        if (pbTargetData && cbTargetData) fresh = protect(pbTargetData, cbTargetData);
        if (pbTargetData && target->_secretType == 0 && (rc = checkDigits(policy, pbTargetData, cbTargetData)))
            return rc;
        if (pbAuthenticatingPinData && authenticating->_secretType == 0 &&
            (rc = checkDigits(policy, pbAuthenticatingPinData, cbAuthenticatingPinData)))
            return rc;
        // The PIN pad takes the PINs itself: there are no lengths to check here.
        if (!padUse) {
            if ((rc = checkLength(policy, authenticating, cbAuthenticatingPinData))) return rc;
            if ((rc = checkLength(policy, target, cbTargetData))) return rc;
        }
        const HWND parent = context->m_hParentWindow;
        const SCARDHANDLE hCard = pCardData->hScard;
        DWORD tries = 0;
        if (dwFlags == 2) {
            context->m_abSessionPinIssued[dwTargetPinId] = 0;
            const bool reverify = settings && settings->getPinPadReauthenticationAfterChangePin();
            if (dwAuthenticatingPinId == dwTargetPinId) {
                if (padUse) {
                    rc = runPinPadOperation(1, card, target, nullptr, true, hCard, parent, &tries);
                    if (rc == SCARD_S_SUCCESS) {
                        if (!reverify) return SCARD_S_SUCCESS;
                        rc = runPinPadOperation(0, card, target, nullptr, true, hCard, parent, &tries);
                    }
                } else if (challengeResponse) {
                    if ((rc = authenticate(card, authenticating, proof.get(), &tries))) return rc;
                    if ((rc = card->changePin(target, nullptr, fresh.get(), &tries))) return rc;
                    rc = proveChallengeResponseKey(card, target, *fresh, &tries);
                } else {
                    rc = card->changePin(target, proof.get(), fresh.get(), &tries);
                    if (rc == SCARD_S_SUCCESS) rc = authenticate(card, target, fresh.get(), nullptr);
                }
            } else if (padUse) {
                rc = runPinPadOperation(0, card, authenticating, nullptr, true, hCard, parent, &tries);
                if (rc == SCARD_S_SUCCESS)
                    rc = runPinPadOperation(2, card, authenticating, target, true, hCard, parent, &tries);
                if (rc == SCARD_S_SUCCESS) {
                    if (!reverify) return SCARD_S_SUCCESS;
                    rc = runPinPadOperation(0, card, target, nullptr, true, hCard, parent, &tries);
                }
            } else {
                rc = authenticate(card, authenticating, proof.get(), &tries);
                if (rc == SCARD_S_SUCCESS) rc = card->changePin(target, nullptr, fresh.get(), nullptr);
                if (rc == SCARD_S_SUCCESS) rc = authenticate(card, target, fresh.get(), nullptr);
            }
            if (rc == SCARD_S_SUCCESS) {
                context->m_abAuthenticated[dwAuthenticatingPinId] = 1;
                const DWORD link = context->m_adwLinkedPinId[dwAuthenticatingPinId];
                if (link >= 1 && link <= 7) context->m_abAuthenticated[link] = 1;
                return SCARD_S_SUCCESS;
            }
        } else {
            if (padUse) {
                rc = runPinPadOperation(0, card, authenticating, nullptr, true, hCard, parent, &tries);
                if (rc == SCARD_S_SUCCESS)
                    rc = runPinPadOperation(3, card, authenticating, target, true, hCard, parent, &tries);
            } else {
                rc = authenticate(card, authenticating, proof.get(), &tries);
                if (rc == SCARD_S_SUCCESS) rc = card->unblockPin(target, fresh.get(), nullptr);
            }
            card->deauthenticate(authenticating);
        }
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
