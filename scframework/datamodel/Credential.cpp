// Credentials: construction, cloning and the look-ups over the card service's credential map.
#include "scframework/datamodel/Credential.h"

#include <utility>

namespace scframework::datamodel {

// The types are compared one by one, not as a range, so a new biometric type counts only once it
// is added here. Unknown values give false.
bool isBiometricSecretType(int secretType)
{
    return secretType == kSecretBiometric || secretType == kSecretBiometricFacial ||
           secretType == kSecretBiometricIris || secretType == kSecretBiometricOther;
}

// Fields without a parameter, such as `_extendedID`, `_path` and the secure messaging
// requirements, are not set here and have to be assigned afterwards.
Credential::Credential(int secretType, int secretPurpose, std::uint8_t credentialId, std::uint8_t cardCredentialId,
                       std::string label, bool local, int unblockMode, std::uint8_t changeCredentialId,
                       const std::vector<unsigned char>& unblockCredentialIds)
    : _label(std::move(label)),
      _secretType(secretType),
      _secretPurpose(secretPurpose),
      _unblockMode(unblockMode),
      _credentialID(credentialId),
      _cardCredentialID(cardCredentialId),
      _changeCredentialID(changeCredentialId),
      _unblockCredentialIDs(unblockCredentialIds),
      _local(local)
{
}

// Copies the base part only and overwrites each listed field of `target`. The `clone` methods
// build on it and then add their own members. A new base field must be added here, or clones
// silently lose it.
void Credential::copyCredentialTo(Credential& target) const
{
    target._label = _label;
    target._secretType = _secretType;
    target._secretPurpose = _secretPurpose;
    target._unblockMode = _unblockMode;
    target._credentialID = _credentialID;
    target._extendedID = _extendedID;
    target._cardCredentialID = _cardCredentialID;
    target._changeCredentialID = _changeCredentialID;
    target._unblockCredentialIDs = _unblockCredentialIDs;
    target._local = _local;
    target._virtualPin = _virtualPin;
    target._useRequiredSM = _useRequiredSM;
    target._changeRequiredSM = _changeRequiredSM;
    target._resetRequiredSM = _resetRequiredSM;
    target._se = _se;
    target._lifeCycleState = _lifeCycleState;
    target._path = _path;
}

// Builds a plain Credential. A derived class needs its own `clone`, or its copy would lose both
// its extra members and its dynamic type, which the password look-ups test.
std::unique_ptr<Credential> Credential::clone() const
{
    auto copy = std::make_unique<Credential>();
    copyCredentialTo(*copy);
    return copy;
}

PinAttribute::PinAttribute() = default;

// An all-zero time serves as the "never" mark. It cannot collide with a real date, since `tm_mday`
// runs from 1: even 1 January 1900 at midnight has `tm_mday` 1.
bool PinAttribute::neverChanged() const
{
    const std::tm& t = lastChangeTime;
    return t.tm_sec == 0 && t.tm_min == 0 && t.tm_hour == 0 && t.tm_mday == 0 && t.tm_mon == 0 && t.tm_year == 0 &&
           t.tm_wday == 0 && t.tm_yday == 0 && t.tm_isdst == 0;
}

// The time is compared by field because `std::tm` has no equality operator and may carry padding
// or platform-specific members. Nothing is normalized: 10:60 and 11:00 count as different.
bool PinAttribute::operator==(const PinAttribute& other) const
{
    const std::tm& a = lastChangeTime;
    const std::tm& b = other.lastChangeTime;
    const bool sameTime = a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour &&
                          a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year &&
                          a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst;
    return sameTime && minSize == other.minSize && maxSize == other.maxSize && reservedSize == other.reservedSize &&
           format == other.format && caseSensitive == other.caseSensitive && padded == other.padded &&
           paddingChar == other.paddingChar && initialized == other.initialized &&
           contextDependent == other.contextDependent && changeDelay == other.changeDelay;
}

// The type is fixed to `kSecretPassword`, so the stored type agrees with the class, as
// `firstPassword` requires. Unblock mode and change credential are 0, and there are no unblock
// credentials.
PasswordCredential::PasswordCredential(int secretPurpose, std::uint8_t credentialId, std::uint8_t cardCredentialId,
                                       std::string label, bool local, const PinAttribute& pinAttribute)
    : Credential(kSecretPassword, secretPurpose, credentialId, cardCredentialId, std::move(label), local, 0, 0, {}),
      _pinAttribute(pinAttribute)
{
}

std::unique_ptr<Credential> PasswordCredential::clone() const
{
    auto copy = std::make_unique<PasswordCredential>();
    copyCredentialTo(*copy);
    copy->_pinAttribute = _pinAttribute;
    return copy;
}

// Starts with the general biometric type; the other constructor lets the caller pick a more
// specific one.
BiometricCredential::BiometricCredential()
{
    _secretType = kSecretBiometric;
}

// `secretType` is stored unchecked, so the caller must pass one that `isBiometricSecretType`
// accepts.
BiometricCredential::BiometricCredential(int secretType, int secretPurpose, std::uint8_t credentialId,
                                         std::uint8_t cardCredentialId, std::string label, bool local)
    : Credential(secretType, secretPurpose, credentialId, cardCredentialId, std::move(label), local, 0, 0, {})
{
}

std::unique_ptr<Credential> BiometricCredential::clone() const
{
    auto copy = std::make_unique<BiometricCredential>();
    // Replaces the type set by the default constructor, so a facial credential stays facial in the
    // copy.
    copyCredentialTo(*copy);
    copy->_bioInfoList = _bioInfoList;
    return copy;
}

// The defaults are exactly the type and purpose that `findChallengeResponseCredential` looks for,
// so a default-built object can be found by it. One built with another purpose is passed over.
ChallengeResponseCredential::ChallengeResponseCredential()
{
    _secretType = kSecretChallengeResponse;
    _secretPurpose = kPurposeSecurityOfficer;
}

ChallengeResponseCredential::ChallengeResponseCredential(int secretPurpose, std::uint8_t credentialId,
                                                         std::uint8_t cardCredentialId, std::string label, bool local)
    : Credential(kSecretChallengeResponse, secretPurpose, credentialId, cardCredentialId, std::move(label), local, 0, 0,
                 {})
{
}

std::unique_ptr<Credential> ChallengeResponseCredential::clone() const
{
    auto copy = std::make_unique<ChallengeResponseCredential>();
    copyCredentialTo(*copy);
    // The key fields belong to this class, so `copyCredentialTo` does not carry them and they are
    // copied here.
    copy->keyId = keyId;
    copy->keyAlgoID = keyAlgoID;
    copy->keySize = keySize;
    return copy;
}

namespace {

// The first password credential of `purpose`. A credential that claims the password type without
// being a PasswordCredential (a plain Credential restored from a cache, say) is not one.
PasswordCredential* firstPassword(const CredentialMap& credentials, int purpose)
{
    // The map's iteration order decides which of several matches is returned. Null entries are
    // skipped. The result points to the map's own object, so it must not be used once that object
    // is destroyed.
    for (const auto& [reference, credential] : credentials) {
        (void)reference;
        if (credential == nullptr) continue;
        if (credential->_secretType != kSecretPassword || credential->_secretPurpose != purpose) continue;
        // A failed cast moves on instead of ending the search: if a plain Credential with matching
        // type and purpose precedes a real PasswordCredential, the second is returned.
        if (auto* password = dynamic_cast<PasswordCredential*>(credential)) return password;
    }
    return nullptr;
}

}  // namespace

PasswordCredential* findPasswordCredential(const CredentialMap& credentials)
{
    return firstPassword(credentials, kPurposeUserPin);
}

PasswordCredential* findAdminPasswordCredential(const CredentialMap& credentials)
{
    // The purpose outranks the map order: a security officer password wins even when a global
    // unblock password comes earlier. The second pass runs only if the first finds nothing, and it
    // may return null too.
    if (PasswordCredential* officer = firstPassword(credentials, kPurposeSecurityOfficer)) return officer;
    return firstPassword(credentials, kPurposeGlobalUnblock);
}

// Follows the admin look-up, including its fallback and its null result, so a change to that order
// changes this one as well.
PasswordCredential* findSignaturePasswordCredential(const CredentialMap& credentials)
{
    return findAdminPasswordCredential(credentials);
}

Credential* findChallengeResponseCredential(const CredentialMap& credentials)
{
    for (const auto& [reference, credential] : credentials) {
        (void)reference;
        if (credential == nullptr) continue;
        // Only the stored type and purpose are tested, without a cast, so a plain Credential can
        // match as well. A caller that needs `keyId` or `keySize` has to check the dynamic type
        // first.
        if (credential->_secretType == kSecretChallengeResponse &&
            credential->_secretPurpose == kPurposeSecurityOfficer)
            return credential;
    }
    return nullptr;
}

Credential* findCredentialByExtendedId(const std::vector<Credential*>& credentials,
                                       std::vector<unsigned char> extendedId)
{
    for (Credential* credential : credentials) {
        if (credential == nullptr) continue;
        // An empty `extendedId` matches the first credential whose own extended identifier is
        // empty, so a caller without an identifier should not search with it. For duplicates, the
        // earliest in the vector wins.
        if (credential->_extendedID.size() == extendedId.size() && credential->_extendedID == extendedId)
            return credential;
    }
    return nullptr;
}

}  // namespace scframework::datamodel
