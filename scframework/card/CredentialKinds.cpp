// The rows of the credential-kind table: each entry calls the card service's operation for its kind, so that
// a derived service's own verification, change or unblocking takes effect.
#include "scframework/card/CredentialKinds.h"

#include <ctime>

#include "scframework/card/CardService.h"

namespace scframework::card {

using datamodel::BiometricCredential;
using datamodel::ChallengeResponseCredential;
using datamodel::Credential;
using datamodel::PasswordCredential;

namespace {
template <class Kind>
bool isA(const Credential& credential)
{
    return dynamic_cast<const Kind*>(&credential) != nullptr;
}

/// The credential as its kind's class; only for entries that need the object, which the caller checked.
template <class Kind>
Kind& as(Credential& credential)
{
    return static_cast<Kind&>(credential);
}

/// An operation the kind has but the card service does not carry out.
template <class... Args>
uint32_t notCarriedOut(CardService&, Credential&, Args...)
{
    return service_code::kNotImplemented;
}

bool isPasswordType(int secretType)
{
    return secretType == datamodel::kSecretPassword;
}

bool isChallengeResponseType(int secretType)
{
    return secretType == datamodel::kSecretChallengeResponse;
}

/// A password's policy: initialised as its attributes say; a change is pending while the change delay since
/// the last change runs (and always for a password never changed).
uint32_t passwordPolicyState(CardService&, Credential& credential, uint8_t& first, uint8_t& second)
{
    const datamodel::PinAttribute& a = as<PasswordCredential>(credential)._pinAttribute;
    second = a.initialized ? 1 : 0;
    if (a.neverChanged()) {
        first = 1;
        return service_code::kSuccess;
    }
    std::tm changed = a.lastChangeTime;
    const std::time_t when = std::mktime(&changed);
    first = (a.initialized && a.changeDelay != 0 &&
             when + static_cast<std::time_t>(a.changeDelay) * 86400 >= std::time(nullptr))
                ? 1
                : 0;
    return service_code::kSuccess;
}

/// A biometric reference has no change policy and counts as initialised.
uint32_t biometricPolicyState(CardService&, Credential&, uint8_t& first, uint8_t& second)
{
    first = 0;
    second = 1;
    return service_code::kSuccess;
}

constexpr CredentialKind kPassword = {
    .name = "password",
    .hasSecretType = isPasswordType,
    .isInstance = isA<PasswordCredential>,
    .authenticate = {[](CardService& s, Credential& c, SecretPtr pin, uint8_t& triesLeft) {
        return s.verifyPassword(as<PasswordCredential>(c), std::move(pin), triesLeft);
    }},
    .deauthenticate = {[](CardService& s, Credential& c) {
        return s.deauthenticatePassword(as<PasswordCredential>(c));
    }},
    .change = {[](CardService& s, Credential& c, SecretPtr oldPin, SecretPtr newPin) {
        return s.changePassword(as<PasswordCredential>(c), std::move(oldPin), std::move(newPin));
    }},
    .changeBiometricData = {},
    .biometricOperation = {},
    .resetRetryCounter = {[](CardService& s, Credential& c) {
        return s.resetPasswordRetryCounter(as<PasswordCredential>(c));
    }},
    .unblock = {[](CardService& s, Credential& c, SecretPtr newPin) {
        return s.unblockPassword(as<PasswordCredential>(c), std::move(newPin));
    }},
    .policyState = {passwordPolicyState},
};

constexpr CredentialKind kBiometric = {
    .name = "biometric",
    .hasSecretType = datamodel::isBiometricSecretType,
    .isInstance = isA<BiometricCredential>,
    .authenticate = {[](CardService& s, Credential& c, SecretPtr data, uint8_t& triesLeft) {
        return s.verifyBiometric(as<BiometricCredential>(c), std::move(data), triesLeft);
    }},
    .deauthenticate = {[](CardService& s, Credential& c) {
        return s.deauthenticateBiometric(as<BiometricCredential>(c));
    }},
    // New biometric reference data go through changeBiometricData, which knows the data's two parts.
    .change = {notCarriedOut<SecretPtr, SecretPtr>, false},
    .changeBiometricData = {[](CardService& s, Credential& c, SecretPtr first, SecretPtr second) {
        return s.changeBiometric(as<BiometricCredential>(c), std::move(first), std::move(second));
    }},
    .biometricOperation = {[](CardService& s, Credential& c, SecretPtr argument) {
        return s.biometricOperationImpl(as<BiometricCredential>(c), std::move(argument));
    }},
    .resetRetryCounter = {[](CardService& s, Credential& c) {
        return s.resetBiometricRetryCounter(as<BiometricCredential>(c));
    }},
    .unblock = {[](CardService& s, Credential& c, SecretPtr data) {
        return s.unblockBiometric(as<BiometricCredential>(c), std::move(data));
    }},
    .policyState = {biometricPolicyState, false},
};

constexpr CredentialKind kChallengeResponse = {
    .name = "challenge-response",
    .hasSecretType = isChallengeResponseType,
    .isInstance = isA<ChallengeResponseCredential>,
    .authenticate = {[](CardService& s, Credential& c, SecretPtr cryptogram, uint8_t& triesLeft) {
        return s.authenticateChallengeResponse(as<ChallengeResponseCredential>(c), std::move(cryptogram), triesLeft);
    }},
    .deauthenticate = {[](CardService& s, Credential& c) {
        return s.deauthenticateChallengeResponse(as<ChallengeResponseCredential>(c));
    }},
    // A key is replaced, not proven: the old secret plays no part.
    .change = {[](CardService& s, Credential& c, SecretPtr, SecretPtr newKey) {
        return s.changeChallengeResponseKey(as<ChallengeResponseCredential>(c), std::move(newKey));
    }},
    .changeBiometricData = {},
    .biometricOperation = {},
    // A key has no retry counter of its own to reset or unblock.
    .resetRetryCounter = {notCarriedOut<>, false},
    .unblock = {notCarriedOut<SecretPtr>, false},
    .policyState = {},
};

constexpr const CredentialKind* kKinds[] = {&kPassword, &kBiometric, &kChallengeResponse};
}  // namespace

const CredentialKind* findCredentialKind(int secretType)
{
    for (const CredentialKind* kind : kKinds)
        if (kind->hasSecretType(secretType)) return kind;
    return nullptr;
}

}  // namespace scframework::card
