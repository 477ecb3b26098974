// Secret-key and data-container directory entries.
#include "scframework/pkcs15map/ContainerEntries.h"

#include "scframework/core/StringUtils.h"
#include "scframework/pkcs15map/KeyEntries.h"

namespace scframework::pkcs15map {

using namespace scframework::iso7816_15;
using datamodel::ObjectPath;

namespace {

// Copies the content octets into an owned buffer, because the decoded ASN.1 entry is gone once
// decoding returns while the data model keeps the bytes.
Bytes octets(const SNACC::AsnOcts& o)
{
    return Bytes(o.c_ustr(), o.c_ustr() + o.Len());
}

// Looks for one rule whose access mode has bit 3 set. An entry without a rule list counts as
// deletable, but a list that is present and empty, or whose rules all lack bit 3, does not.
bool grantsDelete(const CommonObjectAttributes& coa)
{
    if (!coa.accessControlRules) return true;
    for (const auto& rule : *coa.accessControlRules)
        if (bitSet(rule.accessMode, 3)) return true;
    return false;
}

// Writes the same bits that toOpaqueDataObject reads back: bit 0 for private, bit 1 for
// modifiable. It expects a freshly made `coa`, since the label and flags pointers are simply
// overwritten.
void writeLabelAndFlags(const datamodel::DataObject& object, CommonObjectAttributes& coa)
{
    coa.label = new UTF8String2(object.label);
    coa.flags = new CommonObjectFlags;
    coa.flags->SetSize(3);
    if (object.priv) coa.flags->SetBit(0);
    if (object.modifiable) coa.flags->SetBit(1);
}

// These texts serve both directions: toSecretKeyObject compares them with the output of
// oidDerToText, and encodeSecretKeyEntry builds the key type from them. They must keep the plain
// dotted form or the comparison fails.
constexpr const char* kTripleDes = "1.3.36.3.1.3";
constexpr const char* kDes = "1.3.36.3.1.1";
constexpr const char* kAes = "2.16.840.1.101.3.4.1";

}  // namespace

// Null owners are left out, so an index in the list need not match one in the vector. The pointers
// are borrowed and the list must not outlive `credentials`.
CredentialList credentialList(const Credentials& credentials)
{
    CredentialList list;
    for (const auto& credential : credentials)
        if (credential) list.push_back(credential.get());
    return list;
}

// Lets the exception of integerValue through when a number in the entry is too long.
// decodeSecretKeyEntry turns that into null; a direct caller has to handle it.
std::unique_ptr<datamodel::SecretKeyObject> toSecretKeyObject(const GenericSecretKey& entry,
                                                              const ObjectPath& applicationPath,
                                                              const MechanismMap& mechanisms,
                                                              const Credentials& credentials)
{
    const CommonObjectAttributes& coa = entry.commonObjectAttributes;
    const CommonKeyAttributes& cka = entry.classAttributes;
    const CredentialList list = credentialList(credentials);
    auto key = std::make_unique<datamodel::SecretKeyObject>(
        coa.label ? core::wstringToUtf8(*coa.label) : std::string(), coa.flags && bitSet(*coa.flags, 0),
        coa.flags && bitSet(*coa.flags, 1), false, grantsDelete(coa));
    if (coa.authId) {
        if (datamodel::Credential* holder = datamodel::findCredentialByExtendedId(list, octets(*coa.authId)))
            key->defaultCredentialId = holder->_credentialID;
    }
    // One octet is the limit, so the largest count is 127: 128 is encoded as 00 80, makes
    // integerValue throw and costs the whole entry.
    if (coa.userConsent) key->userConsent = static_cast<std::uint8_t>(integerValue(*coa.userConsent, 1));
    std::vector<datamodel::AccessConditionRule> rules;
    accessRulesToAccessConditions(coa.accessControlRules, rules, &list);
    key->path = applicationPath;
    // The path is the application's with only the id replaced, by the key reference or by 0 when
    // the entry has none.
    key->path.id = cka.keyReference ? static_cast<std::uint16_t>(integerValue(*cka.keyReference, 2)) : 0;
    key->id = octets(cka.iD);
    const std::string type = oidDerToText(encodeDer(entry.typeAttributes.keyType));
    std::uint32_t defaultSize = 0;
    // The type also decides the size used when keyLen is missing. AES allows several sizes and so
    // gets no default; an OID that is unknown or unreadable is treated as DES, also without a
    // default.
    if (type == kTripleDes) {
        key->_keyType = datamodel::kKeyTypeDes;
        defaultSize = 192;
    } else if (type == kDes) {
        key->_keyType = datamodel::kKeyTypeDes;
        defaultSize = 64;
    } else if (type == kAes) {
        key->_keyType = datamodel::kKeyTypeAes;
    } else {
        key->_keyType = datamodel::kKeyTypeDes;
    }
    std::uint32_t size = 0;
    if (entry.subClassAttributes && entry.subClassAttributes->keyLen)
        size = static_cast<std::uint32_t>(integerValue(*entry.subClassAttributes->keyLen, 8));
    // A keyLen of 0 counts as missing: a triple-DES entry then gets 192, while an explicit 128
    // stays 128.
    key->keySize = size != 0 ? size : defaultSize;
    if (cka.accessFlags) key->keyProperties = keyAccessFromBits(*cka.accessFlags);
    std::vector<std::uint32_t> allowed;
    if (cka.algReference) algReferencesToMechanisms(*cka.algReference, mechanisms, allowed);
    key->addAllowedMechanisms(allowed);
    key->startDate = asnStringBytes(cka.startDate);
    key->endDate = asnStringBytes(cka.endDate);
    key->native = cka.native && !static_cast<bool>(*cka.native) ? 1 : 0;
    key->setAccessConditionRules(rules);
    // keyUsageFromBits only ORs bits in, so the word has to start at 0.
    std::uint32_t word = 0;
    keyUsageFromBits(cka.usage, word);
    key->setKeyOperations(datamodel::KeyObject::KeyOperations(word));
    // Needs the type, size and properties settled above. AES gives 8; otherwise size 64 gives 9,
    // 128 gives 10 and any other size, such as the 192 default or an unknown 0, gives 11.
    if (key->keyProperties.test(4)) {
        if (key->_keyType == datamodel::kKeyTypeAes)
            key->keyGen = 8;
        else
            key->keyGen = key->keySize == 64 ? 9 : key->keySize == 128 ? 10 : 11;
    }
    return key;
}

// Another alternative of the choice, or an entry the ASN.1 runtime rejects, gives null, so one bad
// entry does not stop decodeSkdf. Exceptions of other types still pass.
std::unique_ptr<datamodel::SecretKeyObject> decodeSecretKeyEntry(const Bytes& entry, const ObjectPath& applicationPath,
                                                                 const MechanismMap& mechanisms,
                                                                 const Credentials& credentials)
{
    try {
        SecretKeyChoice choice;
        decodeDer(entry, choice);
        if (choice.choiceId != SecretKeyChoice::genericSecretKeyCid || !choice.genericSecretKey) return nullptr;
        return toSecretKeyObject(*choice.genericSecretKey, applicationPath, mechanisms, credentials);
    } catch (const SNACC::SnaccException&) {
        return nullptr;
    }
}

// splitDerObjects also restores entries hidden by an interrupted rewrite. Null results are
// dropped, so positions here need not match those in the file.
SecretKeys decodeSkdf(const Bytes& file, const ObjectPath& applicationPath, const MechanismMap& mechanisms,
                      const Credentials& credentials)
{
    SecretKeys keys;
    for (const Bytes& object : splitDerObjects(file))
        if (auto key = decodeSecretKeyEntry(object, applicationPath, mechanisms, credentials))
            keys.push_back(std::move(key));
    return keys;
}

Bytes encodeSecretKeyEntry(const datamodel::SecretKeyObject& key, const MechanismMap& mechanisms,
                           const datamodel::CredentialMap& credentials)
{
    SecretKeyChoice choice;
    choice.choiceId = SecretKeyChoice::genericSecretKeyCid;
    choice.genericSecretKey = new GenericSecretKey;
    GenericSecretKey& e = *choice.genericSecretKey;
    writeCommonKeyAttributes(key, key.label, mechanisms, credentials, e.commonObjectAttributes, e.classAttributes);
    writeLifeCycle(key, e.commonObjectAttributes);
    e.subClassAttributes = new CommonSecretKeyAttributes;
    // The length is written even when the size is 0, which toSecretKeyObject reads as missing.
    e.subClassAttributes->keyLen = new SNACC::AsnInt(static_cast<AsnIntType>(key.keySize));
    const char* type = nullptr;
    if (key.getKeyType() == datamodel::kKeyTypeAes) type = kAes;
    // Only a size of 64 selects single DES; 128 and 192 both become triple DES.
    if (key.getKeyType() == datamodel::kKeyTypeDes) type = key.keySize == 64 ? kDes : kTripleDes;
    if (type) e.typeAttributes.keyType = SNACC::AsnOid(type);
    return encodeDer(choice);
}

std::unique_ptr<datamodel::OpaqueDataObject> toOpaqueDataObject(const DataContainerObjectDO& entry,
                                                                const ObjectPath& applicationPath,
                                                                const Credentials& credentials)
{
    const CommonObjectAttributes& coa = entry.commonObjectAttributes;
    const CommonDataContainerObjectAttributes& cls = entry.classAttributes;
    const CredentialList list = credentialList(credentials);
    ObjectPath path = applicationPath;
    bool understood = false;
    pathToIsoPath(&entry.typeAttributes, path, understood);
    auto object = std::make_unique<datamodel::OpaqueDataObject>(
        path, cls.applicationName ? core::toNarrowString(*cls.applicationName) : std::string(),
        coa.label ? core::wstringToUtf8(*coa.label) : std::string(), coa.flags && bitSet(*coa.flags, 0),
        coa.flags && bitSet(*coa.flags, 1), true, grantsDelete(coa));
    // Unlike for a secret key, the credential and the consent count are fixed here and not taken
    // from the entry.
    object->defaultCredentialId = 0;
    object->userConsent = 0;
    object->lifeCycleState = datamodel::DataObject::kNoLifeCycleState;
    // The OID is kept as complete DER, tag and length included, because encodeDataObjectEntry
    // decodes it from that form. An empty OID counts as absent.
    if (cls.applicationOID && cls.applicationOID->Len() != 0) object->applicationOID = encodeDer(*cls.applicationOID);
    std::vector<datamodel::AccessConditionRule> rules;
    accessRulesToAccessConditions(coa.accessControlRules, rules, &list);
    object->setAccessConditionRules(rules);
    return object;
}

// Errors of the ASN.1 runtime become null, so that decodeDodf can pass over the entry and read on.
std::unique_ptr<datamodel::OpaqueDataObject> decodeDataObjectEntry(const Bytes& entry,
                                                                   const ObjectPath& applicationPath,
                                                                   const Credentials& credentials)
{
    try {
        DataContainerObjectChoice choice;
        decodeDer(entry, choice);
        if (!choice.opaqueDO) return nullptr;
        return toOpaqueDataObject(*choice.opaqueDO, applicationPath, credentials);
    } catch (const SNACC::SnaccException&) {
        return nullptr;
    }
}

DataObjects decodeDodf(const Bytes& file, const ObjectPath& applicationPath, const Credentials& credentials)
{
    DataObjects objects;
    for (const Bytes& object : splitDerObjects(file))
        if (auto data = decodeDataObjectEntry(object, applicationPath, credentials)) objects.push_back(std::move(data));
    return objects;
}

// Encodes the bare object, with no choice around it as encodeSecretKeyEntry has. An empty
// application name or OID is omitted, and toOpaqueDataObject turns the missing field back into an
// empty value.
Bytes encodeDataObjectEntry(const datamodel::OpaqueDataObject& object, const ObjectPath& applicationPath,
                            const datamodel::CredentialMap& credentials)
{
    DataContainerObjectDO entry;
    writeLabelAndFlags(object, entry.commonObjectAttributes);
    accessConditionsToAccessRules(object.accessConditionRules, entry.commonObjectAttributes.accessControlRules,
                                  credentials);
    if (!object.application.empty()) entry.classAttributes.applicationName = new UTF8String2(object.application);
    if (!object.applicationOID.empty()) {
        entry.classAttributes.applicationOID = new SNACC::AsnOid;
        decodeDer(object.applicationOID, *entry.classAttributes.applicationOID);
    }
    objectPathToPath(object.path, applicationPath, entry.typeAttributes);
    return encodeDer(entry);
}

}  // namespace scframework::pkcs15map
