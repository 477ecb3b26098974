// Key objects: public, private and secret keys with their RSA, EC, generic and other-generic kinds.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "scframework/datamodel/DataObject.h"

namespace scframework::datamodel {

/// Key types returned by KeyObject::getKeyType.
enum KeyType : int {
    kKeyTypeNotSet = 0,
    kKeyTypeRsa = 1,
    kKeyTypeEc = 2,
    kKeyTypeGeneric = 3,
    kKeyTypeOtherGeneric = 4,
    kKeyTypeAes = 5,
    kKeyTypeDes = 6,
};

/// A key with the attributes of a PKCS#15 key: identifier, size, allowed operations, protection
/// properties and, per operation, the access condition the card enforces.
///
/// `keyOperations` bits: 0 encipher, 1 decipher, 2 sign, 3 signRecover, 4 keyEncipher, 5 keyDecipher,
/// 6 verify, 7 verifyRecover, 8 derive, 9 nonRepudiation (10 to 13 unassigned).
/// `keyProperties` bits: 0 sensitive, 1 alwaysSensitive, 2 extractable, 3 neverExtractable, 4 local.
class KeyObject : public DataObject
{
public:
    using KeyOperations = std::bitset<14>;
    using KeyProperties = std::bitset<5>;
    using KeyOperationAccess = std::map<int, AccessCondition>;

    /// `native` of a key that was not read from the card.
    static constexpr int kNativeNotRead = 2;

    KeyObject(std::string objectLabel, bool isPrivate, bool isModifiable, bool isCopyable, bool isDestroyable);

    /// Stores the rules, then gives every operation that the rules cover and that already has an
    /// entry in `keyOperationAccess` the condition of the last rule covering it. Adds no entry.
    void setAccessConditionRules(const std::vector<AccessConditionRule>& rules) override;
    std::vector<unsigned char> getId() const override { return id; }
    virtual int getKeyType() const { return _keyType; }

    /// Stores the operations; when the object has no access rules, adds the password condition
    /// {0x01, 0, 0} for every set operation that has no entry yet.
    void setKeyOperations(const KeyOperations& operations);
    /// Stores the operations and adds `condition` for every set operation that has no entry yet.
    void setKeyOperations(const KeyOperations& operations, const AccessCondition& condition);

    KeyOperationAccess getKeyOperationAccess() const { return keyOperationAccess; }
    void setKeyOperationAccess(const KeyOperationAccess& access) { keyOperationAccess = access; }
    std::vector<std::uint32_t> getAllowedMechanisms() const { return allowedMechanisms; }
    /// Appends `mechanisms` to the allowed mechanisms.
    void addAllowedMechanisms(const std::vector<std::uint32_t>& mechanisms);
    std::vector<unsigned char> getStartDate() const { return startDate; }
    std::vector<unsigned char> getEndDate() const { return endDate; }

    std::vector<unsigned char> id;
    std::uint32_t keySize = 0;
    KeyOperations keyOperations;
    KeyProperties keyProperties;
    KeyOperationAccess keyOperationAccess;
    int keyGen = 0;
    std::vector<std::uint32_t> allowedMechanisms;
    std::vector<unsigned char> startDate;
    std::vector<unsigned char> endDate;
    int native = kNativeNotRead;
    /// Run-time only: the key's value lies in its directory entry rather than in a file of its own.
    bool directValue = false;
    /// Run-time only: the key's value lies in the file that the path's id names, and its directory entry gives
    /// no key reference (a public key kept in a file of the card).
    bool valueInFile = false;
    int _keyType = kKeyTypeNotSet;

protected:
    /// The members every key kind's full constructor sets alike: id, path, properties and operations.
    void setIdentity(const std::vector<unsigned char>& keyId, const ObjectPath& objectPath,
                     const KeyProperties& properties, const KeyOperations& operations);

    KeyObject() = default;
    KeyObject(const KeyObject&) = default;
    KeyObject& operator=(const KeyObject&) = default;
};

/// A public key; `_publicKeyInfo` is the DER SubjectPublicKeyInfo where known.
class PublicKeyObject : public KeyObject
{
public:
    PublicKeyObject() = default;
    PublicKeyObject(std::string objectLabel, bool isPrivate, bool isModifiable, bool isCopyable, bool isDestroyable);

    int getObjectType() const override { return kPublicKeyType; }
    std::vector<unsigned char> getPublicKeyInfo() const { return _publicKeyInfo; }

    std::vector<unsigned char> _publicKeyInfo;
    /// Run-time only: key-pair generation discards the new public key object instead of recording it.
    bool transient = false;
};

/// A private key with the minidriver's run-time container data (never archived).
class PrivateKeyObject : public KeyObject
{
public:
    static constexpr std::uint8_t kNone = 0xFF;

    /// Private, modifiable, copyable and destroyable: the state the archive loader fills.
    PrivateKeyObject();
    PrivateKeyObject(std::string objectLabel, bool isPrivate, bool isModifiable, bool isCopyable, bool isDestroyable);

    int getObjectType() const override { return kPrivateKeyType; }
    std::vector<unsigned char> getPublicKeyInfo() const { return _publicKeyInfo; }
    void setContainerName(const std::string& name) { containerName = name; }

    std::vector<unsigned char> _publicKeyInfo;
    std::uint8_t keySpec = kNone;
    std::uint8_t containerIndex = kNone;
    std::string containerName;
};

/// A secret (symmetric) key; `value` holds the key where the card gives it.
class SecretKeyObject : public KeyObject
{
public:
    SecretKeyObject() = default;
    SecretKeyObject(std::string objectLabel, bool isPrivate, bool isModifiable, bool isCopyable, bool isDestroyable);
    SecretKeyObject(const SecretKeyObject&) = default;
    SecretKeyObject& operator=(const SecretKeyObject&) = default;
    ~SecretKeyObject() override;

    int getObjectType() const override { return kSecretKeyType; }
    std::vector<unsigned char> getValue() const { return value; }

    std::vector<unsigned char> value;
};

class RsaPublicKeyObject : public PublicKeyObject
{
public:
    RsaPublicKeyObject();
    RsaPublicKeyObject(const std::vector<unsigned char>& keyId, const ObjectPath& objectPath,
                       const KeyProperties& properties, const KeyOperations& operations, std::string objectLabel,
                       bool isPrivate, bool isModifiable, bool isCopyable, bool isDestroyable);

    std::vector<unsigned char> getPublicModulus() const { return publicModulus; }
    std::vector<unsigned char> getPublicExponent() const { return publicExponent; }

    std::vector<unsigned char> publicModulus;
    std::vector<unsigned char> publicExponent;
};

class EcPublicKeyObject : public PublicKeyObject
{
public:
    EcPublicKeyObject();
    EcPublicKeyObject(const std::vector<unsigned char>& keyId, const ObjectPath& objectPath,
                      const KeyProperties& properties, const KeyOperations& operations,
                      const std::vector<unsigned char>& domainParameters, std::string objectLabel, bool isPrivate,
                      bool isModifiable, bool isCopyable, bool isDestroyable);

    std::vector<unsigned char> getEcParams() const { return ecParams; }
    std::vector<unsigned char> getEcPoint() const { return ecPoint; }

    std::vector<unsigned char> ecParams;
    std::vector<unsigned char> ecPoint;
};

/// An RSA private key. The private components are wiped when the object is destroyed and are never
/// written to an archive (archives are cached in shared memory).
class RsaPrivateKeyObject : public PrivateKeyObject
{
public:
    RsaPrivateKeyObject();
    /// Private, modifiable, copyable and destroyable.
    explicit RsaPrivateKeyObject(std::string objectLabel);
    RsaPrivateKeyObject(const std::vector<unsigned char>& keyId, const ObjectPath& objectPath,
                        const KeyProperties& properties, const KeyOperations& operations, std::string objectLabel,
                        bool isPrivate, bool isModifiable, bool isCopyable, bool isDestroyable);
    RsaPrivateKeyObject(const RsaPrivateKeyObject&) = default;
    RsaPrivateKeyObject& operator=(const RsaPrivateKeyObject&) = default;
    ~RsaPrivateKeyObject() override;

    std::vector<unsigned char> getPublicModulus() const { return publicModulus; }
    std::vector<unsigned char> getPublicExponent() const { return publicExponent; }
    std::vector<unsigned char> getPrimeP() const { return primeP; }
    std::vector<unsigned char> getPrimeQ() const { return primeQ; }
    std::vector<unsigned char> getExponentP() const { return exponentP; }
    std::vector<unsigned char> getExponentQ() const { return exponentQ; }
    std::vector<unsigned char> getCoefficient() const { return coefficient; }

    std::vector<unsigned char> publicModulus;
    std::vector<unsigned char> publicExponent;
    std::vector<unsigned char> primeP;
    std::vector<unsigned char> primeQ;
    std::vector<unsigned char> exponentP;
    std::vector<unsigned char> exponentQ;
    std::vector<unsigned char> coefficient;
};

/// An EC private key. The private scalar `value` is wiped when the object is destroyed and is never
/// written to an archive.
class EcPrivateKeyObject : public PrivateKeyObject
{
public:
    EcPrivateKeyObject();
    EcPrivateKeyObject(const std::vector<unsigned char>& keyId, const ObjectPath& objectPath,
                       const KeyProperties& properties, const KeyOperations& operations,
                       const std::vector<unsigned char>& domainParameters, std::string objectLabel, bool isPrivate,
                       bool isModifiable, bool isCopyable, bool isDestroyable);
    EcPrivateKeyObject(const EcPrivateKeyObject&) = default;
    EcPrivateKeyObject& operator=(const EcPrivateKeyObject&) = default;
    ~EcPrivateKeyObject() override;

    std::vector<unsigned char> getEcParams() const { return ecParams; }
    std::vector<unsigned char> getValue() const { return value; }

    std::vector<unsigned char> ecParams;
    std::vector<unsigned char> value;
};

/// Key kinds without members of their own; they have no archived form.
class GenericPublicKeyObject : public PublicKeyObject
{
public:
    using PublicKeyObject::PublicKeyObject;
};
class OtherGenericPublicKeyObject : public PublicKeyObject
{
public:
    using PublicKeyObject::PublicKeyObject;
};
class GenericPrivateKeyObject : public PrivateKeyObject
{
public:
    using PrivateKeyObject::PrivateKeyObject;
};
class OtherGenericPrivateKeyObject : public PrivateKeyObject
{
public:
    using PrivateKeyObject::PrivateKeyObject;
};

/// Overwrites the bytes of `bytes` in a way the compiler cannot drop, then empties it.
void wipeBytes(std::vector<unsigned char>& bytes);

}  // namespace scframework::datamodel
