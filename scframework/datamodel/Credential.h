// Credentials: PINs and unblocking codes, biometric references and challenge-response keys, with look-ups.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scframework/datamodel/AccessCondition.h"

namespace scframework::datamodel {

/// Kinds of secret (`_secretType`). 1, 3, 4 and 6 are all biometric.
enum SecretType : int {
    kSecretPassword = 0,
    kSecretBiometric = 1,
    kSecretChallengeResponse = 2,
    kSecretBiometricFacial = 3,
    kSecretBiometricIris = 4,
    kSecretNone = 5,
    kSecretBiometricOther = 6,
};

/// Purposes of a credential (`_secretPurpose`).
enum SecretPurpose : int {
    kPurposeUserPin = 0,
    kPurposeLocalPin = 1,
    kPurposeLocalUnblock = 2,
    kPurposeSecurityOfficer = 3,
    kPurposeGlobalUnblock = 4,
    kPurposeAdvancedSignaturePin = 7,
    kPurposeAdvancedSignatureUnblock = 8,
};

/// True for the biometric secret types 1, 3, 4 and 6.
bool isBiometricSecretType(int secretType);

/// Base of the objects a credential may own beside its own members (neither archived nor cloned).
class CredentialExtension
{
public:
    virtual ~CredentialExtension() = default;
};

/// A credential of the card. Not a DataObject; heap objects owned through std::unique_ptr.
class Credential
{
public:
    static constexpr int kNoLifeCycleState = 6;

    /// Empty label, local, references 0, purpose 0, secret type 0: the state the archive loader fills.
    Credential() = default;
    Credential(int secretType, int secretPurpose, std::uint8_t credentialId, std::uint8_t cardCredentialId,
               std::string label, bool local, int unblockMode, std::uint8_t changeCredentialId,
               const std::vector<unsigned char>& unblockCredentialIds);
    Credential(const Credential&) = delete;
    Credential& operator=(const Credential&) = delete;
    virtual ~Credential() = default;

    /// A new, independent copy of the complete object, without extension objects.
    virtual std::unique_ptr<Credential> clone() const;

    std::vector<unsigned char> getExtendedID() const { return _extendedID; }

    std::string _label;
    int _secretType = kSecretPassword;
    int _secretPurpose = kPurposeUserPin;
    int _unblockMode = 0;
    std::uint8_t _credentialID = 0;
    std::vector<unsigned char> _extendedID;
    std::uint8_t _cardCredentialID = 0;
    /// 0: no credential needed to change this one; 0xFF: changing is disabled.
    std::uint8_t _changeCredentialID = 0;
    std::vector<unsigned char> _unblockCredentialIDs;
    std::vector<std::unique_ptr<CredentialExtension>> _extensions;
    bool _local = true;
    bool _virtualPin = false;
    bool _useRequiredSM = false;
    bool _changeRequiredSM = false;
    bool _resetRequiredSM = false;
    std::uint8_t _se = 0;
    int _lifeCycleState = kNoLifeCycleState;
    ObjectPath _path;

protected:
    /// Copies every archived member of Credential into `target`.
    void copyCredentialTo(Credential& target) const;
};

/// The format of a password.
struct PinAttribute
{
    /// ISO 7816-15 password types of `format`.
    enum Format : int { kBcd = 0, kAsciiNumeric = 1, kUtf8 = 2, kHalfNibble = 3, kIso9564_1 = 4 };

    PinAttribute();

    /// True when the last-change time is all zero: the password has never been changed.
    bool neverChanged() const;
    bool operator==(const PinAttribute& other) const;

    std::uint8_t minSize = 4;
    std::uint8_t maxSize = 12;
    std::uint8_t reservedSize = 12;
    int format = kAsciiNumeric;
    bool caseSensitive = true;
    bool padded = true;
    std::uint8_t paddingChar = 0xFF;
    bool initialized = true;
    bool contextDependent = false;
    /// Time of the last change as the card gave it; all fields zero means never (also the default).
    /// Not archived.
    std::tm lastChangeTime{};
    /// Days after the last change before the PIN policy applies (0: none).
    std::uint32_t changeDelay = 0;
};

/// A password credential (PIN or unblocking code), secret type 0.
class PasswordCredential : public Credential
{
public:
    PasswordCredential() = default;
    PasswordCredential(int secretPurpose, std::uint8_t credentialId, std::uint8_t cardCredentialId, std::string label,
                       bool local, const PinAttribute& pinAttribute);

    std::unique_ptr<Credential> clone() const override;

    PinAttribute _pinAttribute;
};

/// One biometric template of a reference; -1 where the card gives no value.
struct BioInfo
{
    int referenceQualifier = -1;
    int bioType = -1;
    int bioSubType = -1;

    bool operator==(const BioInfo& other) const = default;
};

/// A biometric reference with one entry per template.
class BiometricCredential : public Credential
{
public:
    BiometricCredential();
    BiometricCredential(int secretType, int secretPurpose, std::uint8_t credentialId, std::uint8_t cardCredentialId,
                        std::string label, bool local);

    std::unique_ptr<Credential> clone() const override;

    std::list<BioInfo> getBioInfoList() const { return _bioInfoList; }
    void copyBioInfoList(const std::list<BioInfo>& list) { _bioInfoList = list; }

    std::list<BioInfo> _bioInfoList;
};

/// A challenge-response key credential (the administrator key), secret type 2.
class ChallengeResponseCredential : public Credential
{
public:
    static constexpr int kAlgorithmAes = 5;
    static constexpr int kAlgorithmTripleDes = 6;

    ChallengeResponseCredential();
    ChallengeResponseCredential(int secretPurpose, std::uint8_t credentialId, std::uint8_t cardCredentialId,
                                std::string label, bool local);

    std::unique_ptr<Credential> clone() const override;

    std::vector<unsigned char> getKeyId() const { return keyId; }

    std::vector<unsigned char> keyId;
    int keyAlgoID = kAlgorithmTripleDes;
    std::uint32_t keySize = 0;
};

/// The card service's map from credential reference to credential (non-owning).
using CredentialMap = std::map<unsigned char, Credential*>;

/// The user PIN: the first PasswordCredential (in key order) with secret type 0 and purpose 0.
PasswordCredential* findPasswordCredential(const CredentialMap& credentials);
/// The first PasswordCredential with secret type 0 and purpose 3; failing that, with purpose 4.
PasswordCredential* findAdminPasswordCredential(const CredentialMap& credentials);
/// The same look-up as findAdminPasswordCredential, under the name the card services use.
PasswordCredential* findSignaturePasswordCredential(const CredentialMap& credentials);
/// The administrator key: the first credential with secret type 2 and purpose 3.
Credential* findChallengeResponseCredential(const CredentialMap& credentials);
/// The first credential whose `_extendedID` has exactly the bytes `extendedId`; null entries are skipped.
Credential* findCredentialByExtendedId(const std::vector<Credential*>& credentials,
                                       std::vector<unsigned char> extendedId);

}  // namespace scframework::datamodel
