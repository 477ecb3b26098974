// The PIN rules the PIN functions share, and the runners of the PIN-pad and biometric prompts.
#include "minidriver/api/PinRules.h"

#include <cstring>
#include <vector>

#include "minidriver/api/PinUi.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "platform/StatusCodes.h"
#include "scframework/core/Logger.h"
#include "scframework/datamodel/Credential.h"
#include "scframework/iso7816/PinPad.h"

namespace tessel::minidriver {

using scframework::core::g_pLogger;
using scframework::core::logDebug;
using scframework::datamodel::Credential;
using scframework::datamodel::PasswordCredential;

namespace {

// Gathers the checks and card calls behind PIN verification, and routes PIN-pad and biometric
// prompts through replaceable function pointers. The setters swap those pointers, and the run
// functions and the reader probe call whatever is installed at that moment. Below them, helpers
// test a PIN against the policy bits, find its credential in the card's map, decide whether a
// prompt or the reader's PIN pad may be used, and turn the card's result into a warning and a
// tries count. Challenge-response comes in two forms: one answers the card's challenge here with a
// key, the other hands the challenge to the host and marks the context.
bool probePinPad(SCARDHANDLE hCard)
{
    return hCard && scframework::iso7816::hasPinPad(hCard);
}
// These pointers are called without a null check; that holds because they start with a function
// and the setters replace null with the default.
PinPadRunner g_pinPadRunner = runPinPadPrompt;
BiometricRunner g_biometricRunner = runBiometricPrompt;
bool (*g_pinPadProbe)(SCARDHANDLE) = probePinPad;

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

namespace pin {

const WCHAR kUser[] = {'u', 's', 'e', 'r', 0};
const WCHAR kAdmin[] = {'a', 'd', 'm', 'i', 'n', 0};

const WCHAR* roleText(const WCHAR* role)
{
    static const WCHAR kNull[] = {'N', 'U', 'L', 'L', 0};
    return role ? role : kNull;
}

int32_t pinPolicy()
{
    // Without settings the policy is 0, which makes both the digit and the length check pass.
    return g_pSettings ? g_pSettings->getPinPolicy() : 0;
}

bool isName(const WCHAR* s, const char* text)
{
    if (!s) return false;
    size_t i = 0;
    // A shorter string stops here too: its terminating zero differs from the text's next
    // character, so nothing beyond its end is read.
    for (; text[i]; ++i)
        if (s[i] != static_cast<WCHAR>(text[i])) return false;
    // The text is used up, so a longer string such as "users" against "user" fails here.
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
    // Bit 1 is the value 2: policies 2 and 3 check digits, policy 1 does not. An empty PIN passes
    // this check, leaving its length to checkLength.
    if (!(policy & 2)) return 0;
    for (size_t i = 0; i < length; ++i)
        if (pin[i] < '0' || pin[i] > '9')
            return refuse(SCARD_W_WRONG_CHV, L"\t\t =>> SCARD_W_WRONG_CHV (onlyNumeric)\n");
    return 0;
}
DWORD checkLength(int32_t policy, const Credential* credential, size_t length)
{
    if (!(policy & 1)) return 0;
    // The cast gives null for a null credential as well as for another credential type; neither
    // has length limits to apply, so the PIN passes.
    const auto* password = dynamic_cast<const PasswordCredential*>(credential);
    if (!password) return 0;
    // Both limits are inclusive: with minSize 4 and maxSize 8, lengths 4 and 8 pass, 3 and 9 are
    // refused.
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
    // The map is keyed by one byte. Without this test the cast would turn id 0x101 into 0x01 and
    // return another PIN's credential.
    if (pinId > 0xFF) return nullptr;
    auto it = map.find(static_cast<uint8_t>(pinId));
    return it == map.end() ? nullptr : it->second;
}

CredentialMap credentialsOf(SmartcardInterface* card)
{
    return card->getCredentialMap(card->isBiometricEnabled());
}

void reportRole(DWORD rc, const WCHAR* role, PDWORD attempts, DWORD tries)
{
    // Results other than blocked and wrong PIN leave the caller's count as it was, so a value set
    // beforehand survives.
    if (rc == SCARD_W_CHV_BLOCKED) {
        warn(L"The %ls PIN is blocked.", role);
        if (attempts) *attempts = 0;
    } else if (rc == SCARD_W_WRONG_CHV) {
        warn(L"Authentication failed. A incorrect %ls PIN was entered", role);
        if (attempts) *attempts = tries;
    }
}

DWORD authenticate(SmartcardInterface* card, const Credential* credential, const ProtectedBuffer* data, DWORD* tries,
                   bool useSuppliedData)
{
    return card->authenticate(credential, data, tries, useSuppliedData, nullptr, nullptr, false);
}

DWORD proveChallengeResponseKey(SmartcardInterface* card, const Credential* target, const ProtectedBuffer& key,
                                DWORD* tries)
{
    std::vector<unsigned char> challenge(card->getChallengeLength());
    if (DWORD rc = card->getChallenge(challenge)) return rc;
    std::vector<unsigned char> response;
    if (DWORD rc = card->computeChallengeResponse(key, challenge, response)) return rc;
    auto proof = protect(response.data(), response.size());
    // The plain response is wiped once the protected buffer has been made from it; freeing the
    // vector alone would leave the bytes in memory.
    scframework::core::secureZero(response.data(), response.size());
    return authenticate(card, target, proof.get(), tries);
}

bool uiAllowed(CardDataContext* context, DWORD flags)
{
    // The silent flag is tested first, so no setting can bring a prompt back for such a call.
    if (flags & kSilentContext) return false;
    const MinidriverSettings* settings = context->settings();
    if (!settings) return true;
    return settings->readCardKeyBool(L"AllowUI", settings->configuration().AllowUI);
}

bool pinPadUse(CardDataContext* context, SmartcardInterface* card, const Credential* credential, bool noData)
{
    const MinidriverSettings* settings = context->settings();
    // The order matters: the credential and settings are tested for null before use, and the
    // reader is probed only once the other conditions hold.
    return credential && credential->_secretType == scframework::datamodel::kSecretPassword && noData && settings &&
           settings->getEnablePinPad() && !card->isSmSessionOpen() && readerHasPinPad(context->m_hScard);
}

DWORD issueChallenge(PCARD_DATA pCardData, CardDataContext* context, SmartcardInterface* card, PBYTE* ppbChallengeData,
                     PDWORD pcbChallengeData)
{
    std::vector<unsigned char> challenge(card->getChallengeLength());
    *pcbChallengeData = static_cast<DWORD>(challenge.size());
    DWORD rc = card->getChallenge(challenge);
    if (rc) return rc;
    // The card may answer with another length than announced: the host gets what it answered.
    *pcbChallengeData = static_cast<DWORD>(challenge.size());
    // An empty challenge still asks for one byte, so a null result means that memory ran out and
    // not that the size was zero.
    PBYTE out = static_cast<PBYTE>(pCardData->pfnCspAlloc(challenge.size() ? challenge.size() : 1));
    if (!out) return SCARD_E_NO_MEMORY;
    if (!challenge.empty()) std::memcpy(out, challenge.data(), challenge.size());
    *ppbChallengeData = out;
    // Set only after the host has its buffer; a failed card call or allocation returns earlier and
    // leaves the mark unchanged.
    context->m_bChallengeIssued = 1;
    return SCARD_S_SUCCESS;
}

}  // namespace pin

}  // namespace tessel::minidriver
