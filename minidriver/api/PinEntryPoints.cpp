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
    if (pcAttemptsRemaining) *pcAttemptsRemaining = kNoTries;
    frame.reportAttempts(pcAttemptsRemaining);
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, %s, 0x%p, 0x%.8X)", static_cast<void*>(pCardData),
                         pwszUserId ? pwszUserId : kNull, static_cast<void*>(pbPin), cbPin);
    };
    return frame.run(entryLine, [&]() -> DWORD {
        const int32_t policy = pinPolicy();
        DWORD rc = frame.begin();
        if (rc) return rc;
        if (!isRoleName(pwszUserId) || !pbPin) return SCARD_E_INVALID_PARAMETER;
        if (cbPin == 0) return SCARD_W_WRONG_CHV;
        for (DWORD i = 0; i < cbPin; ++i)
            if (pbPin[i] < 0x20 || pbPin[i] > 0x7E) return SCARD_E_INVALID_PARAMETER;
        keepAlive.start(pCardData);
        EnteredCard entered;
        if ((rc = frame.enterCredentials(entered, Credentials::Required))) return rc;
        SmartcardInterface* card = entered.card;
        const CredentialMap& map = entered.credentials;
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
    const auto entryLine = [&] {
        return entryText(L" (0x%p %s)", static_cast<void*>(pCardData), pwszUserId ? pwszUserId : kNull);
    };
    return frame.run(entryLine, [&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        if (dwFlags != 0 || !isRoleName(pwszUserId)) return SCARD_E_INVALID_PARAMETER;
        EnteredCard entered;
        if ((rc = frame.enterCredentials(entered, Credentials::Required))) return rc;
        CardDataContext* context = entered.context;
        SmartcardInterface* card = entered.card;
        const CredentialMap& map = entered.credentials;
        const bool user = isName(pwszUserId, "user");
        const DWORD pinId = user ? 1 : 2;
        const Credential* credential = credentialOf(map, pinId);
        if (!credential) return user ? SCARD_E_UNEXPECTED : SCARD_S_SUCCESS;
        const Credential* linked = nullptr;
        if (user) {
            const DWORD link = context->m_adwLinkedPinId[1];
            if (isPinId(link)) linked = credentialOf(map, link);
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
    const auto entryLine = [&] {
        return entryText(L" (0x%p, 0x%p, 0x%p)", static_cast<void*>(pCardData), static_cast<void*>(ppbChallengeData),
                         static_cast<void*>(pcbChallengeData));
    };
    return frame.run(
        entryLine,
        [&]() -> DWORD {
            DWORD rc = frame.begin();
            if (rc) return rc;
            if (!ppbChallengeData || !pcbChallengeData) return SCARD_E_INVALID_PARAMETER;
            if (!g_pCapabilities || !g_pCapabilities->supportsGetChallenge()) return SCARD_E_UNSUPPORTED_FEATURE;
            EnteredCard entered;
            if ((rc = frame.enterCard(entered))) return rc;
            SmartcardInterface* card = entered.card;
            return issueChallenge(pCardData, frame.context(), card, ppbChallengeData, pcbChallengeData);
        },
        false);
}

DWORD WINAPI CardAuthenticateChallenge(PCARD_DATA pCardData, PBYTE pbResponseData, DWORD cbResponseData,
                                       PDWORD pcAttemptsRemaining)
{
    EntryFrame frame(pCardData, L"CardAuthenticateChallenge");
    if (pcAttemptsRemaining) *pcAttemptsRemaining = kNoTries;
    frame.reportAttempts(pcAttemptsRemaining, true);
    const auto entryLine = [&] { return entryText(L" (0x%p)", static_cast<void*>(pCardData)); };
    return frame.run(entryLine, [&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        if (!pbResponseData || !cbResponseData) return SCARD_E_INVALID_PARAMETER;
        if (!g_pCapabilities || !g_pCapabilities->supportsChallengeResponse()) return SCARD_E_UNSUPPORTED_FEATURE;
        if ((rc = frame.enter())) return rc;
        if (!frame.context()->m_bChallengeIssued) return SCARD_W_WRONG_CHV;
        SmartcardInterface* card = getContextSmartcard(pCardData);
        if (!card) return SCARD_E_UNEXPECTED;
        const CredentialMap map = credentialsOf(card);
        const Credential* admin = credentialOf(map, ROLE_ADMIN);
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
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, pwszUserId = %s, cRetryCount = %d, dwFlags = 0x%.8X)",
                         static_cast<void*>(pCardData), pwszUserId ? pwszUserId : kNull, cRetryCount, dwFlags);
    };
    return frame.run(entryLine, [&]() -> DWORD {
        const int32_t policy = pinPolicy();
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
        EnteredCard entered;
        if ((rc = frame.enterCredentials(entered, Credentials::Required))) return rc;
        CardDataContext* context = entered.context;
        SmartcardInterface* card = entered.card;
        const CredentialMap& map = entered.credentials;
        const bool user = isName(pwszUserId, "user");
        const Credential* authenticating = dwFlags == 1 ? credentialOf(map, ROLE_ADMIN) : secondPinCredential(map);
        const Credential* target = user ? credentialOf(map, ROLE_USER) : authenticating;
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
    if (pcAttemptsRemaining) *pcAttemptsRemaining = kNoTries;
    frame.reportAttempts(pcAttemptsRemaining);
    const auto entryLine = [&] {
        return entryText(
            L"(pCardData = 0x%p, %s, pbCurrentAuthenticator = %p, cbCurrentAuthenticator = %d, pbNewAuthenticator = "
            L"%p, cbNewAuthenticator = %d, cRetryCount = %d, dwFlags = %x)",
            static_cast<void*>(pCardData), pwszUserId ? pwszUserId : kNull, static_cast<void*>(pbCurrentAuthenticator),
            cbCurrentAuthenticator, static_cast<void*>(pbNewAuthenticator), cbNewAuthenticator, cRetryCount, dwFlags);
    };
    return frame.run(entryLine, [&]() -> DWORD {
        const int32_t policy = pinPolicy();
        DWORD rc = frame.begin();
        if (rc) return rc;
        // Exactly one kind of authentication: both bits together name none.
        if (!isRoleName(pwszUserId) || !pbCurrentAuthenticator || !pbNewAuthenticator || !cbNewAuthenticator ||
            cRetryCount != 0 || (dwFlags != 1 && dwFlags != 2))
            return SCARD_E_INVALID_PARAMETER;
        if (!cbCurrentAuthenticator) return SCARD_W_WRONG_CHV;
        keepAlive.start(pCardData);
        EnteredCard entered;
        if ((rc = frame.enterCredentials(entered, Credentials::Required))) return rc;
        CardDataContext* context = entered.context;
        SmartcardInterface* card = entered.card;
        const CredentialMap& map = entered.credentials;
        const bool user = isName(pwszUserId, "user");
        const DWORD pinId = user ? 1 : 2;
        DWORD tries = 0;
        if (dwFlags == 2) {
            const Credential* target = user ? credentialOf(map, ROLE_USER) : secondPinCredential(map);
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
        const Credential* admin = credentialOf(map, ROLE_ADMIN);
        const Credential* target = user ? credentialOf(map, ROLE_USER) : admin;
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
    const auto entryLine = [&] {
        return entryText(L" (0x%p, 0x%.8X, 0x%p, 0x%p, 0x%.8X)", static_cast<void*>(pCardData), PinId,
                         static_cast<void*>(ppbChallengeData), static_cast<void*>(pcbChallengeData), dwFlags);
    };
    return frame.run(
        entryLine,
        [&]() -> DWORD {
            DWORD rc = frame.begin();
            if (rc) return rc;
            if (!ppbChallengeData || !pcbChallengeData || dwFlags != 0) return SCARD_E_INVALID_PARAMETER;
            if (!g_pCapabilities || !g_pCapabilities->supportsGetChallenge()) return SCARD_E_UNSUPPORTED_FEATURE;
            if (PinId > kLastPinId) return SCARD_E_INVALID_PARAMETER;
            EnteredCard entered;
            if ((rc = frame.enterCredentials(entered, Credentials::MayBeEmpty))) return rc;
            SmartcardInterface* card = entered.card;
            const CredentialMap& map = entered.credentials;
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
    const auto entryLine = [&] {
        return entryText(L" (pCardData = 0x%p, PinId = %d, dwFlags = 0x%.8X)", static_cast<void*>(pCardData), PinId,
                         dwFlags);
    };
    return frame.run(entryLine, [&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        if (dwFlags != 0) return SCARD_E_INVALID_PARAMETER;
        EnteredCard entered;
        if ((rc = frame.enterCredentials(entered, Credentials::MayBeEmpty))) return rc;
        CardDataContext* context = entered.context;
        SmartcardInterface* card = entered.card;
        const CredentialMap& map = entered.credentials;
        if (PinId == 0 || PinId > 255) return SCARD_E_INVALID_PARAMETER;
        DWORD kept = 0;
        for (DWORD n = kFirstPinId; n <= kLastPinId; ++n) {
            if (!(PinId & (1u << n))) continue;
            context->m_abSessionPinIssued[n] = 0;
            const Credential* credential = credentialOf(map, n);
            const DWORD link = context->m_adwLinkedPinId[n];
            const Credential* linked = isPinId(link) ? credentialOf(map, link) : nullptr;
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
    PIN_ID pinId;
    DWORD flags;
    PBYTE pinData;
    DWORD pinLength;
    std::unique_ptr<ProtectedBuffer> pin = nullptr;
    DWORD effective = 0;
    DWORD second = kNoSecondPin;
    const Credential* credential = nullptr;
    bool padUse = false;
    bool bioUse = false;
    bool sessionBits = false;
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
    v.attempted = true;
    return rc;
}

/// The flag checks made before the record is entered.
DWORD checkAuthenticateExFlags(DWORD flags, PBYTE* ppbSessionPin, PDWORD pcbSessionPin)
{
    if (flags & kAuthenticateExFlagsRefused)
        return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (invalid flags)");
    if ((flags & kGenerateSessionPin) && (flags & kSessionPin))
        return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (conflict flags sessionPin)");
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
    if (v.pin && !(v.flags & kSessionPin) && v.card->isPinPacket(v.pinData, v.pinLength)) {
        bool packed = false;
        if (!v.card->extractPinPacket(v.pinData, v.pinLength, v.effective, v.second, v.pin.get(), packed))
            return refuse(SCARD_E_INVALID_PARAMETER,
                          L"\t\t =>> SCARD_E_INVALID_PARAMETER (failed to extract Tessel Packet Pin)");
    }
    const CredentialMap map = credentialsOf(v.card);
    if (!isPinId(v.pinId) || !isPinId(v.effective) || (v.second != kNoSecondPin && !isPinId(v.second)))
        return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (invalid PinId)");
    if (v.pinId != v.effective && v.pinId != v.second)
        return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (Invalid PinId)");
    v.credential = credentialOf(map, v.effective);
    if (!v.credential)
        return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (credential not found)");

    const MinidriverSettings* settings = v.context->settings();
    v.padUse = pinPadUse(v.context, v.card, v.credential, !v.pinData);
    v.bioUse = scframework::datamodel::isBiometricSecretType(v.credential->_secretType) && v.card->isBiometricEnabled();
    const bool smMode = settings && settings->getPinAuthenticationMode() == 2;
    v.sessionBits = (v.flags & (kGenerateSessionPin | kSessionPin)) != 0;
    v.session = (v.bioUse || v.padUse || smMode || ((v.flags & kSessionPin) && v.pinData)) && v.sessionBits;
    const bool noData = !v.pinData || !v.pinLength;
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
    const int type = v.credential->_secretType;
    if (type == scframework::datamodel::kSecretChallengeResponse) {
        if (!v.pinData) return SCARD_E_INVALID_PARAMETER;
        if (!v.pinLength || !v.context->m_bChallengeIssued) return SCARD_W_WRONG_CHV;
        return attempt(v, authenticate(v.card, v.credential, v.pin.get(), &v.tries));
    }
    if (type == scframework::datamodel::kSecretNone) return attempt(v, SCARD_S_SUCCESS);
    if (type == 0 && v.padUse) return verifyOnPinPad(v);
    if (type == 0) {
        if (!v.pinData) return SCARD_E_INVALID_PARAMETER;
        if (!v.pinLength) return SCARD_W_WRONG_CHV;
        if (DWORD rc = checkPinPolicy(v.policy, v.credential, v.pinData, v.pinLength)) return rc;
        return attempt(v, authenticate(v.card, v.credential, v.pin.get(), &v.tries));
    }
    if (!(v.bioUse && v.pin && !v.sessionBits))
        return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (no autheticate action selected");
    logDebug(g_pLogger.get(), L"\t\t =>> authenticate bio template");
    return attempt(v, authenticate(v.card, v.credential, v.pin.get(), &v.tries, true));
}

/// A verification that issues a session PIN: the blob, bound to the card, goes to the host.
DWORD verifyAndIssueSessionPin(PinVerification& v, PBYTE* ppbSessionPin, PDWORD pcbSessionPin)
{
    ByteBuffer cardId;
    if (v.card->getCardIdentifier(cardId)) return SCARD_E_UNEXPECTED;
    DWORD rc;
    if (v.padUse) {
        rc = verifyOnPinPad(v);
    } else if (v.bioUse) {
        rc = attempt(v, runBiometricVerification(v.card, v.credential, v.ui, v.context->m_hParentWindow, &v.tries));
    } else {
        scframework::iso7816::ApduStack* stack = v.card->getApduStack();
        if (stack) stack->enableSm();
        if (!v.pin) return SCARD_E_INVALID_PARAMETER;
        if ((rc = checkPinPolicy(v.policy, v.credential, v.pinData, v.pinLength))) return rc;
        rc = attempt(v, authenticate(v.card, v.credential, v.pin.get(), &v.tries));
    }
    if (rc != SCARD_S_SUCCESS) return rc;
    std::vector<unsigned char> blob;
    encryptSessionPin(v.credential->_cardCredentialID, static_cast<uint8_t>(v.pinId), cardId, blob);
    PBYTE out = static_cast<PBYTE>(v.pCardData->pfnCspAlloc(blob.size()));
    if (!out) return SCARD_E_NO_MEMORY;
    std::memcpy(out, blob.data(), blob.size());
    *ppbSessionPin = out;
    *pcbSessionPin = static_cast<DWORD>(blob.size());
    v.context->m_abSessionPinIssued[v.pinId] = 1;
    return SCARD_S_SUCCESS;
}

/// A verification by a session PIN this context issued.
DWORD verifyBySessionPin(PinVerification& v)
{
    if (!v.pinData) {
        CredentialStateInfo state;
        if (v.card->getRemainingAttempts(v.credential, state) == SCARD_S_SUCCESS && state.triesLeft == 0)
            return SCARD_W_CHV_BLOCKED;
        return SCARD_E_INVALID_PARAMETER;
    }
    if (!v.context->m_abSessionPinIssued[v.pinId]) return attempt(v, SCARD_W_WRONG_CHV);
    ByteBuffer cardId;
    if (v.card->getCardIdentifier(cardId)) return SCARD_E_UNEXPECTED;
    v.attempted = true;
    DWORD rc = decryptSessionPin(v.credential->_cardCredentialID, static_cast<uint8_t>(v.pinId), cardId, v.pinData,
                                 v.pinLength);
    // The blob only says that this context saw a verification; the card must still hold it (a reset or another
    // application may have cleared its security state since).
    if (rc == SCARD_S_SUCCESS) {
        bool verified = false;
        if (v.card->authenticateFromCache(v.credential, verified, false) != SCARD_S_SUCCESS || !verified)
            rc = SCARD_W_WRONG_CHV;
    }
    return rc;
}

/// The verified state of the PIN (and of the second PIN of a packet, the two then linked).
void recordVerification(const PinVerification& v, DWORD rc)
{
    if (v.second == kNoSecondPin) {
        setPinAuthenticated(v.pCardData, v.pinId, rc == SCARD_S_SUCCESS);
        return;
    }
    v.context->m_abAuthenticated[v.effective] = rc == SCARD_S_SUCCESS;
    v.context->m_abAuthenticated[v.second] = rc == SCARD_S_SUCCESS;
    if (rc == SCARD_S_SUCCESS) {
        v.context->m_adwLinkedPinId[v.effective] = v.second;
        v.context->m_adwLinkedPinId[v.second] = v.effective;
    }
}

/// A wrong or blocked PIN: the warnings and the tries left.
void reportPinFailure(const PinVerification& v, DWORD rc, PDWORD pcAttemptsRemaining)
{
    if (rc != SCARD_W_CHV_BLOCKED && rc != SCARD_W_WRONG_CHV) return;
    const wchar_t* format = rc == SCARD_W_CHV_BLOCKED ? L"The PIN %d is blocked."
                                                      : L"Authentication failed. A incorrect PIN %d was entered";
    warn(format, static_cast<int>(v.effective));
    if (v.pinId != v.effective) warn(format, static_cast<int>(v.pinId));
    if (pcAttemptsRemaining) *pcAttemptsRemaining = rc == SCARD_W_CHV_BLOCKED ? 0 : v.tries;
}

}  // namespace

DWORD WINAPI CardAuthenticateEx(PCARD_DATA pCardData, PIN_ID PinId, DWORD dwFlags, PBYTE pbPinData, DWORD cbPinData,
                                PBYTE* ppbSessionPin, PDWORD pcbSessionPin, PDWORD pcAttemptsRemaining)
{
    KeepAlive keepAlive;
    EntryFrame frame(pCardData, L"CardAuthenticateEx");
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
    return frame.run(entryLine, [&]() -> DWORD {
        const int32_t policy = pinPolicy();
        if (frame.begin())
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (no pCardData)");
        DWORD rc = checkAuthenticateExFlags(dwFlags, ppbSessionPin, pcbSessionPin);
        if (rc) return rc;
        if (pcAttemptsRemaining) *pcAttemptsRemaining = kNoTries;
        keepAlive.start(pCardData);
        EnteredCard entered;
        rc = frame.enterCard(entered);
        if (rc == SCARD_E_INVALID_PARAMETER)
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (lock error)");
        if (rc) return rc;
        PinVerification v{pCardData, entered.context, entered.card, PinId, dwFlags, pbPinData, cbPinData};
        v.policy = policy;
        if ((rc = resolvePin(v))) return rc;
        const int type = v.credential->_secretType;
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
    bool padUse;
    bool challengeResponse;
    bool reverify;
    const ProtectedBuffer* proof;
    const ProtectedBuffer* fresh;
    SCARDHANDLE hCard;
    HWND parent;
    DWORD tries = 0;
    /// The result goes back as it is: no verified state is changed and no warning written.
    bool returnAsIs = false;
};

DWORD asIs(PinChange& c, DWORD rc)
{
    c.returnAsIs = true;
    return rc;
}

DWORD runPad(PinChange& c, int operation, const Credential* first, const Credential* second = nullptr)
{
    return runPinPadOperation(operation, c.card, first, second, true, c.hCard, c.parent, &c.tries);
}

/// A PIN changed with itself as the proof.
DWORD changeOwnPin(PinChange& c)
{
    DWORD rc;
    if (c.padUse) {
        rc = runPad(c, kPadChangeOwn, c.target);
        if (rc != SCARD_S_SUCCESS) return rc;
        if (!c.reverify) return asIs(c, SCARD_S_SUCCESS);
        return runPad(c, kPadVerify, c.target);
    }
    if (c.challengeResponse) {
        if ((rc = authenticate(c.card, c.authenticating, c.proof, &c.tries))) return asIs(c, rc);
        if ((rc = c.card->changePin(c.target, nullptr, c.fresh, &c.tries))) return asIs(c, rc);
        return proveChallengeResponseKey(c.card, c.target, *c.fresh, &c.tries);
    }
    rc = c.card->changePin(c.target, c.proof, c.fresh, &c.tries);
    if (rc == SCARD_S_SUCCESS) rc = authenticate(c.card, c.target, c.fresh, nullptr);
    return rc;
}

/// A PIN changed with another PIN as the proof.
DWORD changeOtherPin(PinChange& c)
{
    DWORD rc;
    if (c.padUse) {
        rc = runPad(c, kPadVerify, c.authenticating);
        if (rc == SCARD_S_SUCCESS) rc = runPad(c, kPadChange, c.authenticating, c.target);
        if (rc != SCARD_S_SUCCESS) return rc;
        if (!c.reverify) return asIs(c, SCARD_S_SUCCESS);
        return runPad(c, kPadVerify, c.target);
    }
    rc = authenticate(c.card, c.authenticating, c.proof, &c.tries);
    if (rc == SCARD_S_SUCCESS) rc = c.card->changePin(c.target, nullptr, c.fresh, nullptr);
    if (rc == SCARD_S_SUCCESS) rc = authenticate(c.card, c.target, c.fresh, nullptr);
    return rc;
}

/// A PIN unblocked with another PIN as the proof; the proving PIN is deauthenticated afterwards.
DWORD unblockWithPin(PinChange& c)
{
    DWORD rc;
    if (c.padUse) {
        rc = runPad(c, kPadVerify, c.authenticating);
        if (rc == SCARD_S_SUCCESS) rc = runPad(c, kPadUnblock, c.authenticating, c.target);
    } else {
        rc = authenticate(c.card, c.authenticating, c.proof, &c.tries);
        if (rc == SCARD_S_SUCCESS) rc = c.card->unblockPin(c.target, c.fresh, nullptr);
    }
    c.card->deauthenticate(c.authenticating);
    return rc;
}

}  // namespace

DWORD WINAPI CardChangeAuthenticatorEx(PCARD_DATA pCardData, DWORD dwFlags, PIN_ID dwAuthenticatingPinId,
                                       PBYTE pbAuthenticatingPinData, DWORD cbAuthenticatingPinData,
                                       PIN_ID dwTargetPinId, PBYTE pbTargetData, DWORD cbTargetData, DWORD cRetryCount,
                                       PDWORD pcAttemptsRemaining)
{
    KeepAlive keepAlive;
    EntryFrame frame(pCardData, L"CardChangeAuthenticatorEx");
    if (pcAttemptsRemaining) *pcAttemptsRemaining = kNoTries;
    frame.reportAttempts(pcAttemptsRemaining);
    const auto entryLine = [&] {
        return entryText(
            L"(pCardData = 0x%p, dwAuthenticatingPinId = %d, dwFlags = 0x%.8X, dwTargetPinId = %d, "
            L"cbAuthenticatingPinData = 0x%.8X, cbTargetData = 0x%.8X, cRetryCount = 0x%.8X)",
            static_cast<void*>(pCardData), dwAuthenticatingPinId, dwFlags, dwTargetPinId, cbAuthenticatingPinData,
            cbTargetData, cRetryCount);
    };
    return frame.run(entryLine, [&]() -> DWORD {
        const int32_t policy = pinPolicy();
        DWORD rc = frame.begin();
        if (rc) return rc;
        if ((dwFlags != PIN_CHANGE_FLAG_UNBLOCK && dwFlags != PIN_CHANGE_FLAG_CHANGEPIN) ||
            (dwFlags == PIN_CHANGE_FLAG_UNBLOCK && dwAuthenticatingPinId == dwTargetPinId) ||
            !isPinId(dwAuthenticatingPinId) || !isPinId(dwTargetPinId) || cRetryCount != 0)
            return SCARD_E_INVALID_PARAMETER;
        keepAlive.start(pCardData);
        EnteredCard entered;
        if ((rc = frame.enterCredentials(entered, Credentials::Required))) return rc;
        CardDataContext* context = entered.context;
        SmartcardInterface* card = entered.card;
        const CredentialMap& map = entered.credentials;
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
            context->m_abSessionPinIssued[dwTargetPinId] = 0;
            rc = dwAuthenticatingPinId == dwTargetPinId ? changeOwnPin(c) : changeOtherPin(c);
            if (c.returnAsIs) return rc;
            if (rc == SCARD_S_SUCCESS) {
                context->m_abAuthenticated[dwAuthenticatingPinId] = 1;
                const DWORD link = context->m_adwLinkedPinId[dwAuthenticatingPinId];
                if (isPinId(link)) context->m_abAuthenticated[link] = 1;
                return SCARD_S_SUCCESS;
            }
        } else {
            rc = unblockWithPin(c);
        }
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
