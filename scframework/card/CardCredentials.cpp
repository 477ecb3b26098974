// CardService: PIN status, the credential operations dispatched through the table of credential kinds, and
// the password and biometric operations behind them.
#include "scframework/card/CardService.h"

#include <ctime>

#include "platform/Locale.h"
#include "scframework/card/CredentialKinds.h"
#include "scframework/card/ServiceGuard.h"
#include "scframework/core/PinBlock.h"
#include "scframework/iso7816/BiometricTemplates.h"
#include "scframework/iso7816/PinPad.h"

namespace scframework::card {

using datamodel::BiometricCredential;
using datamodel::ChallengeResponseCredential;
using datamodel::Credential;
using datamodel::PasswordCredential;
using Secret = core::IntBuffer<unsigned char>;

namespace {
// Carries out the PIN and biometric operations of a card service, from a credential reference down
// to the card command. The public entry points run inside guardService and look the reference up
// in m_credentials, and the credential's kind picks the handler. The handlers check lengths, turn
// the secret into the block the card expects, send it and map the card's code with toServiceError.
// Some card codes lead to selecting an application or file and one repeat of the command, so a
// call can change what is selected on the card.
core::PinEncoding pinEncodingOf(const datamodel::PinAttribute& a)
{
    core::PinEncoding e;
    // Padding decides as much as the format does: an unpadded PIN, or format 1 or 2 with a padding
    // character other than 0xFF, falls through to plain ASCII.
    if (a.format == 0 && a.padded)
        e.encoding = core::kPinEncodingBcd;
    else if ((a.format == 1 || a.format == 2) && a.padded && a.paddingChar == 0xFF)
        e.encoding = core::kPinEncodingPadded;
    else
        e.encoding = core::kPinEncodingAscii;
    e.minLength = a.minSize;
    e.maxLength = a.maxSize;
    e.paddedLength = a.reservedSize;
    e.caseSensitive = a.caseSensitive ? 1 : 0;
    return e;
}

// A maxSize of 0 means no upper limit. With sizes 4 to 8, lengths 3 and 9 are outside; with 4 and
// 0, only lengths below 4 are.
bool lengthOutside(const datamodel::PinAttribute& a, size_t n)
{
    return n < a.minSize || (a.maxSize != 0 && n > a.maxSize);
}

/// The credential of a reference in the map; null when there is none.
Credential* credentialOf(const CredentialMap& credentials, uint8_t reference)
{
    const auto it = credentials.find(reference);
    // The map can also hold a null pointer, so callers test the result and treat both cases as an
    // unknown reference.
    return it == credentials.end() ? nullptr : it->second;
}

/// Runs an operation of the kind of the reference's credential; an unknown reference, like anything the kind
/// refuses, is an invalid parameter.
template <class Run, class... Args>
uint32_t onCredential(CardService& service, const CredentialMap& credentials, uint8_t reference,
                      CredentialOperation<Run> CredentialKind::*operation, Args&&... args)
{
    Credential* credential = credentialOf(credentials, reference);
    if (!credential) return service_code::kInvalidParameter;
    // The invalid-parameter code passed here is what comes back when the kind has no such
    // operation. The arguments are forwarded, so a secret moved in by the entry point moves on to
    // the handler.
    return runCredentialOperation(operation, service, *credential, service_code::kInvalidParameter,
                                  std::forward<Args>(args)...);
}

/// Whether the credential lies in a file or folder of its own, which must be selected before its status is read.
bool hasOwnPath(const Credential& credential)
{
    return !credential._path.adfList.empty() || credential._path.id != 0;
}

/// A new PIN's block: its characters checked against the format (kPinCharacters), then encoded.
uint32_t encodeNewPin(const Secret& clear, const datamodel::PinAttribute& a, Secret& block)
{
    // Only the ASCII numeric format is checked: there "12a4" is refused, while in the other
    // formats any character goes on to the encoder.
    if (a.format == datamodel::PinAttribute::kAsciiNumeric)
        for (unsigned char ch : clear)
            if (ch < '0' || ch > '9') return service_code::kPinCharacters;
    return core::encodePin(clear, block, pinEncodingOf(a)) ? service_code::kSuccess : service_code::kGenericFailure;
}

// Makes a new protected copy on each call, so a handler that repeats a command can protect the
// same block again.
SecretPtr protect(const Secret& clear)
{
    return core::ProtectedBuffer::create(clear.data(), clear.size());
}
}  // namespace

// Fills the status in one of three ways: a PIN-pad reader is asked for the counter first and the
// full status second, a PIN-pad-aware call on another reader asks for the counter only, and other
// calls read the full status. On the counter-only ways the verified flag, life cycle state and
// length limits keep the values the caller passed in.
uint32_t CardService::getPinStatus(uint8_t reference, PinInfo& info, bool pinPadAware)
{
    return guardService("getPinStatus", [&]() -> uint32_t {
        uint32_t result;
        iso7816::ApduStack* lower = lowerStack();
        if (pinPadAware && lower && iso7816::hasPinPad(lower->getCardHandle())) {
            // A PIN-pad reader: the counter alone, else the full status when that tells a usable count.
            if (queryPinRetries(reference, info.triesLeft) == service_code::kSuccess)
                return getPinPolicyState(reference, info.pinTimeFlag, info.pinInitialized);
            result = readPinInfo(reference, info);
            // A count of 1 to 254 is accepted whatever code readPinInfo returned, and the policy
            // state is then not read. 0xFF is the value readPinInfo leaves when the card gave no
            // count.
            if (info.triesLeft >= 1 && info.triesLeft <= 254) return service_code::kSuccess;
        } else if (pinPadAware) {
            result = queryPinRetries(reference, info.triesLeft);
        } else {
            result = readPinInfo(reference, info);
        }
        if (result != service_code::kSuccess) return result;
        return getPinPolicyState(reference, info.pinTimeFlag, info.pinInitialized);
    });
}

uint32_t CardService::readPinInfo(uint8_t reference, PinInfo& info)
{
    Credential* found = credentialOf(m_credentials, reference);
    if (!found) return service_code::kInvalidParameter;
    // Without a card this is a success that leaves info as it was passed in, whereas
    // queryPinRetries reports a failure.
    if (!m_card) return service_code::kSuccess;
    Credential& credential = *found;
    // Defaults for the case that the card tells nothing more; triesLeft 0xFF stands for no count.
    info.lifeCycleState = 2;
    info.verified = 0;
    info.firstLengthLimit = -1;
    info.secondLengthLimit = -1;
    info.triesLeft = 0xFF;
    uint8_t tries = 0xFF;
    uint32_t code = m_card->getReferenceDataStatus(credential._cardCredentialID, credential._secretType, tries);
    const bool hasPath = hasOwnPath(credential);
    // These codes are answered by selecting the application again, then the credential's own file
    // if it has one, and asking once more. kNotFound below needs the file selection alone.
    if (code == card_code::kConditionsOfUse || code == card_code::kWrongParameters ||
        code == card_code::kWrongPinLength) {
        selectApplication(true);
        if (hasPath) selectFile(credential._path, false);
        // Set back so that a count from the first attempt is not taken for the answer to the
        // second.
        tries = 0xFF;
        code = m_card->getReferenceDataStatus(credential._cardCredentialID, credential._secretType, tries);
    } else if (code == card_code::kNotFound) {
        if (hasPath) selectFile(credential._path, false);
        tries = 0xFF;
        code = m_card->getReferenceDataStatus(credential._cardCredentialID, credential._secretType, tries);
    }
    if (code == card_code::kSuccess) {
        // Success without a count means the PIN is verified. Success with a count, say 3, gives
        // triesLeft 3 and leaves verified at 0.
        if (tries == 0xFF)
            info.verified = 1;
        else
            info.triesLeft = tries;
    } else if (tries != 0xFF) {
        // A failing status can still carry a count, which is kept while the error is returned
        // below.
        info.triesLeft = tries;
    }
    return toServiceError(code);
}

// Asks for the counter alone and writes it straight into the caller's variable. Unlike readPinInfo
// it sets no starting value, and it selects again on kSelectionFailed where readPinInfo does so on
// kConditionsOfUse.
uint32_t CardService::queryPinRetries(uint8_t reference, uint8_t& tries)
{
    Credential* found = credentialOf(m_credentials, reference);
    if (!found) return service_code::kInvalidParameter;
    if (!m_card) return service_code::kGenericFailure;
    Credential& credential = *found;
    const bool hasPath = hasOwnPath(credential);
    uint32_t code = m_card->getReferenceDataStatus(credential._cardCredentialID, credential._secretType, tries);
    if (code == card_code::kSelectionFailed || code == card_code::kWrongParameters ||
        code == card_code::kWrongPinLength) {
        selectApplication(true);
        if (hasPath) selectFile(credential._path, false);
    } else if (code == card_code::kNotFound) {
        if (hasPath) selectFile(credential._path, false);
    } else {
        // Any other code, success included, is final; only the branches that selected something
        // reach the repeat below.
        return toServiceError(code);
    }
    return toServiceError(m_card->getReferenceDataStatus(credential._cardCredentialID, credential._secretType, tries));
}

uint32_t CardService::getPinPolicyState(uint8_t reference, uint8_t& first, uint8_t& second)
{
    Credential* credential = credentialOf(m_credentials, reference);
    if (!credential) return service_code::kInvalidParameter;
    // A kind without a policy state gives kGenericFailure here, not the invalid parameter that
    // onCredential uses, so it can be told from an unknown reference.
    return runCredentialOperation(&CredentialKind::policyState, *this, *credential, service_code::kGenericFailure,
                                  first, second);
}

// ---- credential operations, each through the kind of its credential

uint32_t CardService::authenticate(uint8_t reference, SecretPtr secret, uint8_t& triesLeft)
{
    return guardService("authenticate", [&]() -> uint32_t {
        // A missing secret is refused before the credential is looked up. The other entry points
        // that take secrets pass a null on, and handlers such as changePassword check it
        // themselves.
        if (!secret) return service_code::kInvalidParameter;
        return onCredential(*this, m_credentials, reference, &CredentialKind::authenticate, std::move(secret),
                            triesLeft);
    });
}

uint32_t CardService::deauthenticate(uint8_t reference)
{
    return guardService("deauthenticate", [&]() -> uint32_t {
        return onCredential(*this, m_credentials, reference, &CredentialKind::deauthenticate);
    });
}

uint32_t CardService::changeCredential(uint8_t reference, SecretPtr oldSecret, SecretPtr newSecret)
{
    return guardService("changeCredential", [&]() -> uint32_t {
        // Both secrets are moved, so this method holds neither once the handler runs.
        return onCredential(*this, m_credentials, reference, &CredentialKind::change, std::move(oldSecret),
                            std::move(newSecret));
    });
}

uint32_t CardService::changeBiometricData(uint8_t reference, SecretPtr first, SecretPtr second)
{
    return guardService("changeBiometricData", [&]() -> uint32_t {
        return onCredential(*this, m_credentials, reference, &CredentialKind::changeBiometricData, std::move(first),
                            std::move(second));
    });
}

uint32_t CardService::biometricOperation(uint8_t reference, SecretPtr argument)
{
    return guardService("biometricOperation", [&]() -> uint32_t {
        return onCredential(*this, m_credentials, reference, &CredentialKind::biometricOperation, std::move(argument));
    });
}

uint32_t CardService::resetRetryCounter(uint8_t reference)
{
    return guardService("resetRetryCounter", [&]() -> uint32_t {
        return onCredential(*this, m_credentials, reference, &CredentialKind::resetRetryCounter);
    });
}

uint32_t CardService::unblockCredential(uint8_t reference, SecretPtr newSecret)
{
    return guardService("unblockCredential", [&]() -> uint32_t {
        return onCredential(*this, m_credentials, reference, &CredentialKind::unblock, std::move(newSecret));
    });
}

// ---- PIN operations

uint32_t CardService::verifyPassword(PasswordCredential& credential, SecretPtr pin, uint8_t& triesLeft)
{
    const datamodel::PinAttribute& a = credential._pinAttribute;
    const core::PinEncoding encoding = pinEncodingOf(a);
    if (!m_card || !pin) return service_code::kGenericFailure;
    const size_t n = pin->size();
    // Checked before anything is sent, so a PIN of the wrong length costs none of the card's
    // tries.
    if (lengthOutside(a, n)) return service_code::kWrongPinLength;
    // Still needed after the length check, because a minSize of 0 lets an empty PIN through it.
    if (n == 0 || pin->empty()) return service_code::kGenericFailure;
    Secret block;
    {
        // The inner scope ends the life of the clear PIN before the card is asked; only the
        // encoded block is needed from there on.
        Secret clear;
        if (!pin->getData(clear)) return service_code::kGenericFailure;
        if (!core::encodePin(clear, block, encoding)) return service_code::kGenericFailure;
    }
    // Gives up this method's hold on the secret before the card command, which can take a while.
    pin.reset();
    uint32_t code = m_card->verifyPassword(credential._cardCredentialID, protect(block), triesLeft);
    // The card refused for its current state, so the secondary application is selected and the
    // same block is sent once more. The second answer is final and overwrites triesLeft.
    if (code == card_code::kConditionsOfUse) {
        selectSecondaryApplication(false);
        code = m_card->verifyPassword(credential._cardCredentialID, protect(block), triesLeft);
    }
    return toServiceError(code);
}

uint32_t CardService::verifyBiometric(BiometricCredential& credential, SecretPtr data, uint8_t& triesLeft)
{
    if (!m_card) return service_code::kGenericFailure;
    if (!data || data->size() == 0 || data->empty()) return service_code::kInvalidParameter;
    // Fingerprint templates only: the generic service knows no facial or iris template.
    if (credential._secretType != datamodel::kSecretBiometric &&
        credential._secretType != datamodel::kSecretBiometricOther)
        return service_code::kNotSupported;
    // Holds the template as written out again by the parser: the card gets this encoding, not the
    // caller's bytes, and data that does not parse as a fingerprint template never reaches it.
    Secret encoding;
    {
        Secret clear;
        if (!data->getData(clear)) return service_code::kGenericFailure;
        const std::unique_ptr<iso7816::BiometricDataTemplate> bdt =
            iso7816::parseBiometricDataTemplate(clear, iso7816::biometric_type::kFingerprint);
        if (!bdt) return service_code::kGenericFailure;
        encoding = bdt->getEncoded();
    }
    data.reset();
    uint32_t code = m_card->verifyBiometric(credential._cardCredentialID, protect(encoding), triesLeft);
    // Here wrong parameters cause the one repeat, after selecting the application, whereas
    // verifyPassword repeats on kConditionsOfUse.
    if (code == card_code::kWrongParameters) {
        selectApplication(true);
        code = m_card->verifyBiometric(credential._cardCredentialID, protect(encoding), triesLeft);
    }
    return toServiceError(code);
}

uint32_t CardService::authenticateChallengeResponse(ChallengeResponseCredential& credential, SecretPtr cryptogram,
                                                    uint8_t& triesLeft)
{
    if (!m_card) return service_code::kGenericFailure;
    // The cryptogram goes to the card as it is, without encoding or a repeat. It is lent as a
    // plain pointer, so this method keeps its hold on it until the call returns.
    return toServiceError(m_card->externalAuthenticate(credential._cardCredentialID, 0, cryptogram.get(), triesLeft));
}

uint32_t CardService::deauthenticatePassword(PasswordCredential& credential)
{
    if (!m_card) return service_code::kGenericFailure;
    // Withdraws the verified state on the card itself; no secret is needed and nothing in the
    // credential changes.
    return toServiceError(m_card->clearPasswordVerification(credential._cardCredentialID));
}

uint32_t CardService::deauthenticateBiometric(BiometricCredential& credential)
{
    if (!m_card) return service_code::kGenericFailure;
    return toServiceError(m_card->clearBiometricVerification(credential._cardCredentialID));
}

uint32_t CardService::changePassword(PasswordCredential& credential, SecretPtr oldPin, SecretPtr newPin)
{
    datamodel::PinAttribute& a = credential._pinAttribute;
    const core::PinEncoding encoding = pinEncodingOf(a);
    if (!m_card) return service_code::kGenericFailure;
    if (!oldPin || !newPin) return service_code::kInvalidParameter;
    // Both PINs are measured against the same limits, so an old PIN outside them is refused here,
    // before the card is asked.
    if (lengthOutside(a, oldPin->size()) || lengthOutside(a, newPin->size())) return service_code::kWrongPinLength;
    if (oldPin->empty() || newPin->empty()) return service_code::kGenericFailure;
    Secret newBlock, oldBlock;
    {
        Secret clear;
        if (!newPin->getData(clear)) return service_code::kGenericFailure;
        // Only the new PIN has its characters checked. The old one below goes straight to the
        // encoder, so the card decides whether it is right.
        if (const uint32_t code = encodeNewPin(clear, a, newBlock); code != service_code::kSuccess) return code;
    }
    bool oldEncoded = false;
    {
        Secret clear;
        // The result is kept and acted on after both secrets are let go; if the old PIN could not
        // be read or encoded, the card is not asked.
        oldEncoded = oldPin->getData(clear) && core::encodePin(clear, oldBlock, encoding);
    }
    oldPin.reset();
    newPin.reset();
    if (!oldEncoded) return service_code::kGenericFailure;
    const uint32_t result =
        toServiceError(m_card->changeReferenceData(credential._cardCredentialID, protect(oldBlock), protect(newBlock)));
    // Only a change the card accepted moves the PIN's change time; a refused one leaves the PIN as it was.
    if (result != service_code::kSuccess) return result;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    platform::localTime(now, local);
    a.lastChangeTime = local;
    // Writes the new change time to the card's directory, and its result is the method's result.
    // An error from here comes after the card has accepted the new PIN, so it does not mean that
    // the old one still holds.
    return updateAuthObjectDirectory(credential, 2);
}

uint32_t CardService::resetPasswordRetryCounter(PasswordCredential& credential)
{
    if (!m_card) return service_code::kGenericFailure;
    // Null means no new PIN: the counter alone is reset. unblockPassword uses the same command
    // with a new block.
    return toServiceError(m_card->resetRetryCounter(credential._cardCredentialID, nullptr));
}

uint32_t CardService::resetBiometricRetryCounter(BiometricCredential& credential)
{
    if (!m_card) return service_code::kGenericFailure;
    // As for passwords, null resets the counter without replacing the biometric data.
    return toServiceError(m_card->resetBiometricRetryCounter(credential._cardCredentialID, nullptr));
}

uint32_t CardService::unblockPassword(PasswordCredential& credential, SecretPtr newPin)
{
    const datamodel::PinAttribute& a = credential._pinAttribute;
    if (!m_card || !m_profile) return service_code::kGenericFailure;
    // Only for profile number 5 and a credential labelled exactly "User PIN" is the first
    // application's path selected beforehand. This comes before the new PIN is checked, so the
    // selection can change even when the PIN is then refused.
    if (profileNumberFromGuid(m_profile->getProfileGuid()) == 5 && credential._label == "User PIN") {
        const datamodel::CardApplication* app = getFirstApplication();
        if (app) selectFile(app->getPath(), true);
    }
    // Tested before the length, so an empty PIN gives kGenericFailure here, while verifyPassword
    // answers kWrongPinLength when minSize is above 0.
    if (!newPin || newPin->size() == 0 || newPin->empty()) return service_code::kGenericFailure;
    if (lengthOutside(a, newPin->size())) return service_code::kWrongPinLength;
    Secret block;
    {
        Secret clear;
        if (!newPin->getData(clear)) return service_code::kGenericFailure;
        // Passes the exact reason on, so the caller can tell forbidden characters from a failed
        // encoding.
        if (const uint32_t code = encodeNewPin(clear, a, block); code != service_code::kSuccess) return code;
    }
    newPin.reset();
    return toServiceError(m_card->resetRetryCounter(credential._cardCredentialID, protect(block)));
}

uint32_t CardService::unblockBiometric(BiometricCredential& credential, SecretPtr data)
{
    if (!m_card) return service_code::kGenericFailure;
    // Uses a card code sent through toServiceError, so missing data is reported just as if the
    // card had answered with a general failure.
    if (!data || data->empty()) return toServiceError(card_code::kGeneralFailure);
    Secret clear;
    if (!data->getData(clear)) return service_code::kGenericFailure;
    // The data is sent as given, without the template parsing that verifyBiometric does, so the
    // caller must supply it in the form the card expects.
    return toServiceError(m_card->resetBiometricRetryCounter(credential._cardCredentialID, protect(clear)));
}

}  // namespace scframework::card
