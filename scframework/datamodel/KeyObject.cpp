// Key objects: operation maps, the mapping of access rules onto key operations, and key-material wiping.
#include "scframework/datamodel/KeyObject.h"

#include <utility>

namespace scframework::datamodel {

namespace {

// Key-operation bits (keyOperations) that the access modes of a rule govern.
enum : std::size_t {
    // These numbers index `keyOperations` and also serve as the int keys of `keyOperationAccess`,
    // so they must match the bit list in the header. Bits 3, 6 and 7 are absent because no access
    // mode maps to them: applying rules leaves their conditions alone.
    kEncipher = 0,
    kDecipher = 1,
    kSign = 2,
    kKeyEncipher = 4,
    kKeyDecipher = 5,
    kDerive = 8,
    kNonRepudiation = 9,
};

// Translates the access modes of one rule into key-operation bits. The modes add up: kPsoCds with
// kIntAuth yields bits 9 and 2. A rule with none of the five modes tested here yields an empty set
// and so changes no condition.
KeyObject::KeyOperations keyOperationsOfRule(const std::bitset<11>& modes, bool rsa)
{
    using Rule = AccessConditionRule;
    KeyObject::KeyOperations ops;
    if (modes[Rule::kPsoCds]) ops.set(kNonRepudiation);
    if (modes[Rule::kPsoDecipher]) {
        if (rsa) {
            // The one mode governs both deciphering data (bit 1) and deciphering a key (bit 5), so
            // the two operations receive the same condition.
            ops.set(kDecipher);
            ops.set(kKeyDecipher);
        } else {
            ops.set(kDerive);
        }
    }
    if (modes[Rule::kPsoEncipher]) {
        if (rsa) {
            ops.set(kEncipher);
            ops.set(kKeyEncipher);
        } else {
            // The same bit as for kPsoDecipher: a non-RSA rule with both modes still yields bit 8
            // alone.
            ops.set(kDerive);
        }
    }
    if (modes[Rule::kIntAuth]) ops.set(kSign);
    // Execute stands for every use of the key only when the rule names no specific operation.
    const bool specific =
        modes[Rule::kPsoCds] || modes[Rule::kPsoDecipher] || modes[Rule::kPsoEncipher] || modes[Rule::kIntAuth];
    if (modes[Rule::kExecute] && !specific) {
        // Execute alone gives bits 1, 2, 5 and 9 for RSA and bits 2, 8 and 9 otherwise; Execute
        // with kIntAuth gives bit 2 only. The encipher bits 0 and 4 are not reached through
        // Execute.
        if (rsa) {
            ops.set(kDecipher);
            ops.set(kSign);
            ops.set(kKeyDecipher);
            ops.set(kNonRepudiation);
        } else {
            ops.set(kSign);
            ops.set(kDerive);
            ops.set(kNonRepudiation);
        }
    }
    return ops;
}

}  // namespace

void wipeBytes(std::vector<unsigned char>& bytes)
{
    // Writes through a volatile pointer count as observable, so they stay even though nothing
    // reads the zeros afterwards. For an empty vector the loop does not run and the pointer is not
    // used.
    volatile unsigned char* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
    // Must follow the loop: clearing first would make size() 0 and leave the old bytes in the
    // buffer.
    bytes.clear();
}

KeyObject::KeyObject(std::string objectLabel, bool isPrivate, bool isModifiable, bool isCopyable, bool isDestroyable)
    : DataObject(std::move(objectLabel), isPrivate, isModifiable, isCopyable, isDestroyable)
{
}

// Later rules win. With RSA entries for bits 2 and 9, an Execute rule with condition X sets both
// to X (bits 1 and 5 have no entry and are passed over); a following kPsoCds rule with condition Y
// then changes bit 9 to Y, leaving 2 at X and 9 at Y.
void KeyObject::setAccessConditionRules(const std::vector<AccessConditionRule>& rules)
{
    // Comes first because the loop below reads the stored member, not the argument.
    DataObject::setAccessConditionRules(rules);
    // The key type must be set before the rules are: a type that is still kKeyTypeNotSet is mapped
    // like a non-RSA key.
    const bool rsa = getKeyType() == kKeyTypeRsa;
    for (const AccessConditionRule& rule : accessConditionRules) {
        const KeyOperations ops = keyOperationsOfRule(rule._operations, rsa);
        for (std::size_t bit = 0; bit < ops.size(); ++bit) {
            if (!ops[bit]) continue;
            auto entry = keyOperationAccess.find(static_cast<int>(bit));
            if (entry != keyOperationAccess.end()) entry->second = rule._accessCondition;
        }
    }
}

void KeyObject::setKeyOperations(const KeyOperations& operations)
{
    keyOperations = operations;
    // With rules present no default is added, and the rules themselves only update entries. The
    // map of such a key has to be filled by the overload with a condition or by
    // setKeyOperationAccess.
    if (!accessConditionRules.empty()) return;
    const AccessCondition password(AccessCondition::kPassword, 0, 0);
    // emplace leaves an existing entry as it is. Entries of operations that are no longer set are
    // not removed either.
    for (std::size_t bit = 0; bit < operations.size(); ++bit)
        if (operations[bit]) keyOperationAccess.emplace(static_cast<int>(bit), password);
}

void KeyObject::setKeyOperations(const KeyOperations& operations, const AccessCondition& condition)
{
    // Unlike the overload above, this one adds entries even when rules are stored, and it does not
    // apply those rules to the new entries.
    keyOperations = operations;
    for (std::size_t bit = 0; bit < operations.size(); ++bit)
        if (operations[bit]) keyOperationAccess.emplace(static_cast<int>(bit), condition);
}

void KeyObject::addAllowedMechanisms(const std::vector<std::uint32_t>& mechanisms)
{
    // Copy first: `mechanisms` may be this object's own vector.
    const std::vector<std::uint32_t> added = mechanisms;
    // Duplicates are kept: adding {6} to {1, 6} gives {1, 6, 6}.
    allowedMechanisms.insert(allowedMechanisms.end(), added.begin(), added.end());
}

PublicKeyObject::PublicKeyObject(std::string objectLabel, bool isPrivate, bool isModifiable, bool isCopyable,
                                 bool isDestroyable)
    : KeyObject(std::move(objectLabel), isPrivate, isModifiable, isCopyable, isDestroyable)
{
}

PrivateKeyObject::PrivateKeyObject()
{
    priv = true;
}

PrivateKeyObject::PrivateKeyObject(std::string objectLabel, bool isPrivate, bool isModifiable, bool isCopyable,
                                   bool isDestroyable)
    : KeyObject(std::move(objectLabel), isPrivate, isModifiable, isCopyable, isDestroyable)
{
}

SecretKeyObject::SecretKeyObject(std::string objectLabel, bool isPrivate, bool isModifiable, bool isCopyable,
                                 bool isDestroyable)
    : KeyObject(std::move(objectLabel), isPrivate, isModifiable, isCopyable, isDestroyable)
{
}

SecretKeyObject::~SecretKeyObject()
{
    wipeBytes(value);
}

RsaPublicKeyObject::RsaPublicKeyObject()
{
    _keyType = kKeyTypeRsa;
}

RsaPublicKeyObject::RsaPublicKeyObject(const std::vector<unsigned char>& keyId, const ObjectPath& objectPath,
                                       const KeyProperties& properties, const KeyOperations& operations,
                                       std::string objectLabel, bool isPrivate, bool isModifiable, bool isCopyable,
                                       bool isDestroyable)
    : PublicKeyObject(std::move(objectLabel), isPrivate, isModifiable, isCopyable, isDestroyable)
{
    // Runs before `_keyType` is set, which works because storing the operations and their default
    // conditions does not depend on the key type.
    setIdentity(keyId, objectPath, properties, operations);
    _keyType = kKeyTypeRsa;
}

EcPublicKeyObject::EcPublicKeyObject()
{
    _keyType = kKeyTypeEc;
}

EcPublicKeyObject::EcPublicKeyObject(const std::vector<unsigned char>& keyId, const ObjectPath& objectPath,
                                     const KeyProperties& properties, const KeyOperations& operations,
                                     const std::vector<unsigned char>& domainParameters, std::string objectLabel,
                                     bool isPrivate, bool isModifiable, bool isCopyable, bool isDestroyable)
    : PublicKeyObject(std::move(objectLabel), isPrivate, isModifiable, isCopyable, isDestroyable)
{
    setIdentity(keyId, objectPath, properties, operations);
    ecParams = domainParameters;
    _keyType = kKeyTypeEc;
}

RsaPrivateKeyObject::RsaPrivateKeyObject()
{
    _keyType = kKeyTypeRsa;
}

RsaPrivateKeyObject::RsaPrivateKeyObject(std::string objectLabel)
    : PrivateKeyObject(std::move(objectLabel), true, true, true, true)
{
    _keyType = kKeyTypeRsa;
}

RsaPrivateKeyObject::RsaPrivateKeyObject(const std::vector<unsigned char>& keyId, const ObjectPath& objectPath,
                                         const KeyProperties& properties, const KeyOperations& operations,
                                         std::string objectLabel, bool isPrivate, bool isModifiable, bool isCopyable,
                                         bool isDestroyable)
    : PrivateKeyObject(std::move(objectLabel), isPrivate, isModifiable, isCopyable, isDestroyable)
{
    setIdentity(keyId, objectPath, properties, operations);
    _keyType = kKeyTypeRsa;
}

// Only the private components are wiped; modulus and exponent are public. Each copy of the object
// owns its own vectors and wipes them in its own destructor. A private component added to the
// class needs a line here too.
RsaPrivateKeyObject::~RsaPrivateKeyObject()
{
    wipeBytes(primeP);
    wipeBytes(primeQ);
    wipeBytes(exponentP);
    wipeBytes(exponentQ);
    wipeBytes(coefficient);
}

EcPrivateKeyObject::EcPrivateKeyObject()
{
    _keyType = kKeyTypeEc;
}

EcPrivateKeyObject::EcPrivateKeyObject(const std::vector<unsigned char>& keyId, const ObjectPath& objectPath,
                                       const KeyProperties& properties, const KeyOperations& operations,
                                       const std::vector<unsigned char>& domainParameters, std::string objectLabel,
                                       bool isPrivate, bool isModifiable, bool isCopyable, bool isDestroyable)
    : PrivateKeyObject(std::move(objectLabel), isPrivate, isModifiable, isCopyable, isDestroyable)
{
    setIdentity(keyId, objectPath, properties, operations);
    ecParams = domainParameters;
    _keyType = kKeyTypeEc;
}

EcPrivateKeyObject::~EcPrivateKeyObject()
{
    wipeBytes(value);
}

// Goes through setKeyOperations rather than assigning the member, so a key built by a full
// constructor also receives the default password conditions for its operations.
void KeyObject::setIdentity(const std::vector<unsigned char>& keyId, const ObjectPath& objectPath,
                            const KeyProperties& properties, const KeyOperations& operations)
{
    id = keyId;
    path = objectPath;
    keyProperties = properties;
    setKeyOperations(operations);
}

}  // namespace scframework::datamodel
