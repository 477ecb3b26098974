// The card object's credentials: the PINs verified, changed and unblocked by the card service (or on the
// reader's PIN pad, SmartcardPinPad.cpp), their tries, the administrator's challenge, and the map of the
// host's PIN ids to the card's credentials.
#include <algorithm>
#include <memory>

#include "minidriver/card/SmartcardParts.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "platform/StatusCodes.h"
#include "scframework/card/CardService.h"
#include "scframework/core/ProtectedBuffer.h"
#include "scframework/datamodel/Credential.h"

namespace tessel::minidriver {

namespace {

/// A card command's own copy of a secret, which the card service takes over; false when the secret cannot be
/// read. The clear copy lives only inside this function.
bool freshSecret(const scframework::core::ProtectedBuffer& secret,
                 std::unique_ptr<scframework::core::ProtectedBuffer>& copy)
{
    std::vector<unsigned char> clear;
    if (!const_cast<scframework::core::ProtectedBuffer&>(secret).getData(clear)) return false;
    copy = scframework::core::ProtectedBuffer::create(clear.data(), clear.size());
    std::fill(clear.begin(), clear.end(), 0);
    return true;
}

}  // namespace

DWORD Smartcard::getRemainingAttempts(const dm::Credential* credential, CredentialStateInfo& state)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    if (!credential) return SCARD_E_INVALID_PARAMETER;
    sc::PinInfo info{};
    const uint32_t code = m_pCardService->getPinStatus(credential->_credentialID, info, false);
    if (code != 0) return toScardError(code);
    state.maxTries = info.maxTries;
    state.triesLeft = info.triesLeft;
    return 0;
}

DWORD Smartcard::authenticateFromCache(const dm::Credential* credential, bool& authenticated, bool)
{
    authenticated = false;
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    if (!credential) return SCARD_E_INVALID_PARAMETER;
    // The card's own security state: a verification that a reset or another application undid no longer counts.
    sc::PinInfo info{};
    const uint32_t code = m_pCardService->getPinStatus(credential->_credentialID, info, false);
    if (code != 0) return toScardError(code);
    // A PIN kept for single sign-on could verify it again; this card object keeps none (it is not
    // single-sign-on capable), so the card's answer stands.
    authenticated = info.verified != 0;
    return 0;
}

DWORD Smartcard::authenticate(const dm::Credential* credential, const scframework::core::ProtectedBuffer* pin,
                              DWORD* triesLeft, bool, ByteBuffer*, ByteBuffer*, bool skipPreselection)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    if (!credential) return SCARD_E_INVALID_PARAMETER;
    // Some cards verify a password only while their application is the selected one.
    if (!skipPreselection && credential->_secretType == dm::kSecretPassword &&
        policySetting(TESSEL_SETTING(ForceSelectAppletBeforeVerify)))
        m_pCardService->selectApplication(false);
    if (pinPadInUse(credential, pin != nullptr)) return runOnPinPad(*credential, PinPadOperation::verify, triesLeft);
    if (!pin) return SCARD_E_INVALID_PARAMETER;
    std::unique_ptr<scframework::core::ProtectedBuffer> secret;
    if (!freshSecret(*pin, secret)) return SCARD_E_UNEXPECTED;
    uint8_t tries = 0xFF;
    const uint32_t code = m_pCardService->authenticate(credential->_credentialID, std::move(secret), tries);
    // A card that answers a wrong secret without a counter (63 00) leaves the count unknown: the host is told
    // "unknown", not 255 tries.
    if (triesLeft) *triesLeft = tries == 0xFF ? 0xFFFFFFFFu : tries;
    return toScardError(code);
}

DWORD Smartcard::deauthenticate(const dm::Credential* credential)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    if (!credential) return SCARD_E_INVALID_PARAMETER;
    return toScardError(m_pCardService->deauthenticate(credential->_credentialID));
}

void Smartcard::reportTriesLeft(const dm::Credential& credential, DWORD* triesLeft)
{
    if (!triesLeft || !m_pCardService) return;
    // The card's counter after the command: a change refused for a wrong current PIN has used up one try.
    sc::PinInfo info{};
    if (m_pCardService->getPinStatus(credential._credentialID, info, true) == 0) *triesLeft = info.triesLeft;
}

DWORD Smartcard::changePin(const dm::Credential* credential, const scframework::core::ProtectedBuffer* currentPin,
                           const scframework::core::ProtectedBuffer* newPin, DWORD* triesLeft)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    if (pinPadInUse(credential, currentPin != nullptr))
        return runOnPinPad(*credential, PinPadOperation::change, triesLeft);
    if (!credential || !currentPin || !newPin) return SCARD_E_INVALID_PARAMETER;
    std::unique_ptr<scframework::core::ProtectedBuffer> first, second;
    if (!freshSecret(*currentPin, first) || !freshSecret(*newPin, second)) return SCARD_E_UNEXPECTED;
    const uint32_t code =
        m_pCardService->changeCredential(credential->_credentialID, std::move(first), std::move(second));
    reportTriesLeft(*credential, triesLeft);
    return toScardError(code);
}

DWORD Smartcard::unblockPin(const dm::Credential* credential, const scframework::core::ProtectedBuffer* newPin,
                            DWORD* triesLeft)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    if (pinPadInUse(credential, newPin != nullptr))
        return runOnPinPad(*credential, PinPadOperation::unblock, triesLeft);
    if (!credential || !newPin) return SCARD_E_INVALID_PARAMETER;
    std::unique_ptr<scframework::core::ProtectedBuffer> secret;
    if (!freshSecret(*newPin, secret)) return SCARD_E_UNEXPECTED;
    const uint32_t code = m_pCardService->unblockCredential(credential->_credentialID, std::move(secret));
    reportTriesLeft(*credential, triesLeft);
    return toScardError(code);
}

DWORD Smartcard::getChallenge(std::vector<unsigned char>& challenge)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    if (challenge.empty()) challenge.assign(getChallengeLength(), 0);
    // The challenge belongs to the administrator's key on the card; without one it is plain card randomness.
    const CredentialMap map = getCredentialMap(isBiometricEnabled());
    const auto admin = map.find(2);
    if (admin != map.end() && admin->second)
        return toScardError(m_pCardService->getChallenge(admin->second->_credentialID, challenge));
    return toScardError(m_pCardService->generateRandom(challenge, challenge.size()));
}

DWORD Smartcard::computeChallengeResponse(const scframework::core::ProtectedBuffer&, const std::vector<unsigned char>&,
                                          std::vector<unsigned char>& response)
{
    response.clear();
    return SCARD_E_UNSUPPORTED_FEATURE;
}

CredentialMap Smartcard::getCredentialMap(bool)
{
    CredentialMap map;
    if (!m_pCardService) return map;
    const auto& credentials = m_pCardService->getCredentialMap();
    dm::PasswordCredential* user = dm::findPasswordCredential(credentials);
    dm::Credential* admin = dm::findChallengeResponseCredential(credentials);
    if (user) map[1] = user;
    if (admin) map[2] = admin;
    uint8_t next = 3;
    for (const auto& [reference, credential] : credentials) {
        if (next > 8) break;
        if (!credential || credential == user || credential == admin) continue;
        if (credential->_secretType != dm::kSecretPassword) continue;
        map[next++] = credential;
    }
    return map;
}

size_t Smartcard::getChallengeLength()
{
    // An AES administrator key answers a challenge of one AES block.
    const CredentialMap map = getCredentialMap(isBiometricEnabled());
    const auto admin = map.find(2);
    const auto* key =
        admin != map.end() ? dynamic_cast<const dm::ChallengeResponseCredential*>(admin->second) : nullptr;
    return key && key->keyAlgoID == dm::ChallengeResponseCredential::kAlgorithmAes ? 16 : 8;
}

DWORD Smartcard::getCredentialIds(uint8_t pinId, uint8_t& credentialId, uint8_t& altCredentialId)
{
    credentialId = 0;
    altCredentialId = 0;
    const CredentialMap map = getCredentialMap(true);
    if (map.empty()) return SCARD_E_UNEXPECTED;
    const auto it = map.find(pinId);
    if (it != map.end() && it->second) credentialId = it->second->_credentialID;
    return 0;
}

}  // namespace tessel::minidriver
