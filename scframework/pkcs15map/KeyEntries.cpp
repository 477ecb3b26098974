// Public-key and private-key directory entries.
#include "scframework/pkcs15map/KeyEntries.h"

#include "scframework/core/StringUtils.h"
#include "scframework/datamodel/MechanismIds.h"
#include "scframework/framework-crypto/DomainParameter.h"

namespace scframework::pkcs15map {

using namespace scframework::iso7816_15;
using datamodel::AccessCondition;
using datamodel::AccessConditionRule;
using datamodel::CredentialMap;
using datamodel::KeyObject;
using datamodel::ObjectPath;

namespace {

// Copies the content, so the result stays valid after the decoded entry is gone.
Bytes octets(const SNACC::AsnOcts& o)
{
    return Bytes(o.c_ustr(), o.c_ustr() + o.Len());
}

// The attributes every key kind reads alike, taken before the object is built.
struct CommonKey
{
    std::string label;
    bool priv = false;
    bool modifiable = false;
    // Stays true for an entry without access rules. As soon as a rule list is present, even an
    // empty one, readCommon demands a rule that grants deletion.
    bool destroyable = true;
    // Borrowed from the decoded entry, not owned: a CommonKey must not be used after the choice it
    // was read from is destroyed. Null when the entry names no credential.
    const SNACC::AsnOcts* authId = nullptr;
    unsigned char userConsent = 0;
    std::vector<AccessConditionRule> rules;
    Bytes id;
    KeyObject::KeyOperations operations;
    KeyObject::KeyProperties properties;
    bool local = false;
    int native = 0;
    // Tells a missing reference from a reference of 0. The path builders use 0 as the id in both
    // cases, but publicKeyPath lets a file identifier become the id only when no reference was
    // given.
    bool hasKeyReference = false;
    std::int64_t keyReference = 0;
    Bytes startDate;
    Bytes endDate;
    std::vector<std::uint32_t> mechanisms;
    int lifeCycleState = datamodel::DataObject::kNoLifeCycleState;
};

// Gathers what all key kinds share, so that each converter adds only its own value and parameters.
// The privateKey flag decides whether the life cycle is read, how access flags are mapped and how
// long a key reference may be. An integer that is too long raises the runtime's exception, and the
// entry decoders turn that into a null key.
CommonKey readCommon(const CommonObjectAttributes& coa, const CommonKeyAttributes& cka, const MechanismMap& map,
                     const CredentialList* credentials, bool privateKey)
{
    CommonKey c;
    if (coa.label) c.label = core::wstringToUtf8(*coa.label);
    if (coa.flags) {
        c.priv = bitSet(*coa.flags, 0);
        c.modifiable = bitSet(*coa.flags, 1);
    }
    if (coa.accessControlRules) {
        c.destroyable = false;
        // Bit 3 of the access mode is the delete right of ISO/IEC 7816-15. One rule that has it is
        // enough, whichever credential the rule asks for.
        for (const auto& rule : *coa.accessControlRules)
            if (bitSet(rule.accessMode, 3)) c.destroyable = true;
    }
    c.authId = coa.authId;
    if (coa.userConsent) c.userConsent = static_cast<unsigned char>(integerValue(*coa.userConsent, 1));
    accessRulesToAccessConditions(coa.accessControlRules, c.rules, credentials);
    if (privateKey && coa.currentLCS) {
        // The low byte is compared after the conversion to unsigned, so a negative status cannot
        // pass as a small one: -1 becomes 255, lies above 5 and counts as no state.
        const auto value = static_cast<std::uint64_t>(integerValue(*coa.currentLCS, 4)) & 0xFF;
        c.lifeCycleState = value <= 5 ? static_cast<int>(value) : datamodel::DataObject::kNoLifeCycleState;
    }
    c.id = octets(cka.iD);
    std::uint32_t word = 0;
    // The word must start at 0, because keyUsageFromBits only ORs bits into it.
    keyUsageFromBits(cka.usage, word);
    c.operations = KeyObject::KeyOperations(word);
    // Inverted storage: 1 means that the card explicitly said false, while true and an absent
    // field both give 0. writeCommonKeyAttributes turns it back with native != 1.
    c.native = cka.native && !static_cast<bool>(*cka.native) ? 1 : 0;
    if (cka.accessFlags) {
        const auto& flags = *cka.accessFlags;
        // A private key takes the full mapping. For a public key, property 2 needs card bit 1 set
        // and bit 3 clear, so a card that sets both leaves the property off; property 4 is copied
        // from bit 4.
        if (privateKey) {
            c.properties = keyAccessFromBits(flags);
        } else {
            // Public keys keep only what matters for a value anyone may read.
            c.properties.set(2, bitSet(flags, 1) && !bitSet(flags, 3));
            c.properties.set(4, bitSet(flags, 4));
        }
        c.local = c.properties.test(4);
    }
    if (cka.keyReference) {
        c.hasKeyReference = true;
        // A reference longer than the limit raises, so the entry is dropped instead of pointing at
        // another key. The path builders later keep the low 16 bits as the path id: a public
        // reference of 0x12345 becomes 0x2345.
        c.keyReference = integerValue(*cka.keyReference, privateKey ? 2 : 4);
    }
    c.startDate = asnStringBytes(cka.startDate);
    c.endDate = asnStringBytes(cka.endDate);
    if (cka.algReference) algReferencesToMechanisms(*cka.algReference, map, c.mechanisms);
    return c;
}

// Null for any alternative other than a path. The path builders then return the base path with the
// key reference as its id.
const Path* pathOf(const ReferencedValue& value)
{
    return value.choiceId == ReferencedValue::pathCid ? value.path : nullptr;
}

// Public keys: the value's file identifiers extend the base path; with `lastIsId` and no key reference,
// the last identifier becomes the path's id instead, and `fileId` tells that it did: the value lies in that file.
ObjectPath publicKeyPath(const ObjectPath& base, const CommonKey& c, const Path* path, bool lastIsId,
                         bool* fileId = nullptr)
{
    // Cleared before anything else, so that the early returns below report that no file identifier
    // became the id.
    if (fileId) *fileId = false;
    ObjectPath out(base.adfList, static_cast<std::uint16_t>(c.hasKeyReference ? c.keyReference : 0));
    if (!path || path->efidOrTagChoice.choiceId != PathChoice::efidOrPathCid || !path->efidOrTagChoice.efidOrPath)
        return out;
    const Bytes o = octets(*path->efidOrTagChoice.efidOrPath);
    if (o.empty()) return out;
    std::size_t i = 0;
    // Stops with one or two bytes left, which holds the last identifier back for the choice below.
    // For 50 15 44 01 the loop appends 5015 and leaves 4401. An odd length leaves a last component
    // of one byte.
    while (o.size() - i > 2) {
        out.adfList.emplace_back(o.begin() + i, o.begin() + i + 2);
        i += 2;
    }
    // With no key reference the id is free, so the 4401 of the example becomes id 0x4401. With a
    // reference the id is already taken, and 4401 is appended to the path as another component.
    if (lastIsId && !c.hasKeyReference) {
        std::uint16_t id = 0;
        for (; i < o.size(); ++i) id = static_cast<std::uint16_t>((id << 8) | o[i]);
        out.id = id;
        if (fileId) *fileId = true;
    } else {
        out.adfList.emplace_back(o.begin() + i, o.end());
    }
    return out;
}

// Cuts the octets into two-byte identifiers. The minimum keeps the last step inside the buffer
// when the length is odd: 3F 00 01 gives 3F00 and 01.
void appendComponents(const Bytes& o, ObjectPath& out)
{
    for (std::size_t i = 0; i < o.size(); i += 2)
        out.adfList.emplace_back(o.begin() + i, o.begin() + std::min(o.size(), i + 2));
}

// Private keys: every component of the value's path is appended; the key reference is the id.
ObjectPath privateKeyPath(const ObjectPath& base, const CommonKey& c, const Path* path)
{
    ObjectPath out(base.adfList, static_cast<std::uint16_t>(c.hasKeyReference ? c.keyReference : 0));
    if (!path) return out;
    const PathChoice& choice = path->efidOrTagChoice;
    if (choice.choiceId == PathChoice::efidOrPathCid && choice.efidOrPath) {
        appendComponents(octets(*choice.efidOrPath), out);
    } else if (choice.choiceId == PathChoice::appFileRefCid && choice.appFileRef) {
        // The application identifier goes in whole as a single component, whatever its length; the
        // file identifiers behind it are cut into pairs.
        out.adfList.push_back(octets(choice.appFileRef->aid));
        appendComponents(octets(choice.appFileRef->efidOrpath), out);
    }
    return out;
}

// Sets the fields that public and private keys have in common. It has to run before
// finishPublicKey, which reads the key type stored here. What one kind alone has, such as a
// modulus or curve, is left to the caller.
template <class Key>
void buildKey(Key& key, const CommonKey& c, const ObjectPath& path, int keyType)
{
    key.label = c.label;
    key.priv = c.priv;
    key.modifiable = c.modifiable;
    key.copyable = false;
    key.destroyable = c.destroyable;
    key.id = c.id;
    key.path = path;
    key.keyProperties = c.properties;
    key.setKeyOperations(c.operations);
    key._keyType = keyType;
}

// Consulted just for keys whose access flags say they were generated on the card (property 4); for
// other keys keyGen keeps the value the object was constructed with.
int keyGenFor(int keyType)
{
    switch (keyType) {
        case datamodel::kKeyTypeRsa:
            return 1;
        case datamodel::kKeyTypeEc:
            return 2;
        case datamodel::kKeyTypeGeneric:
            return 6;
        default:
            return 7;
    }
}

// Completes a public key after buildKey. The card's rules are stored as they were read: unlike for
// private keys, no default rules are added for usages that the card's rules leave out.
template <class Key>
void finishPublicKey(Key& key, const CommonKey& c)
{
    key.startDate = c.startDate;
    key.endDate = c.endDate;
    key.addAllowedMechanisms(c.mechanisms);
    std::int32_t last = 0;
    // The default credential is the last byte of the authentication id, without a lookup in the
    // credential list: 01 05 gives 5, and a missing or empty id gives 0. Private keys go through
    // the declared credentials instead, in buildPrivateKey.
    if (c.authId && c.authId->Len()) octsToInt(*c.authId, last);
    key.defaultCredentialId = static_cast<std::uint8_t>(last & 0xFF);
    key.userConsent = c.userConsent;
    key.native = c.native;
    key.setAccessConditionRules(c.rules);
    if (c.local) key.keyGen = keyGenFor(key._keyType);
}

// Minimal big-endian magnitude of a signed INTEGER's content.
Bytes magnitude(const SNACC::AsnInt& value)
{
    const unsigned char* p = value.c_str();
    Bytes bytes(p, p + value.length());
    if (!bytes.empty() && (bytes[0] & 0x80)) {
        // Two's complement: invert and add one.
        for (auto& b : bytes) b = static_cast<std::uint8_t>(~b);
        // The carry runs from the last byte forward and stops at the first byte that does not wrap
        // to 0. FF 01, which is -255, inverts to 00 FE and becomes 00 FF; the leading zero is then
        // dropped and FF remains.
        for (std::size_t i = bytes.size(); i-- > 0;)
            if (++bytes[i] != 0) break;
    }
    // All leading zeros go, so a value of 0 ends up as no bytes at all.
    std::size_t lead = 0;
    while (lead < bytes.size() && bytes[lead] == 0) ++lead;
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(lead), bytes.end());
}

}  // namespace

std::unique_ptr<datamodel::PublicKeyObject> toRsaPublicKeyObject(const PublicKeyObjectRSA& entry,
                                                                 const ObjectPath& base, const MechanismMap& mechanisms,
                                                                 const CredentialList* credentials)
{
    const CommonKey c = readCommon(entry.commonObjectAttributes, entry.classAttributes, mechanisms, credentials, false);
    const auto& type = entry.typeAttributes;
    // Read as at most four octets; a longer length raises and the entry yields no key. It is given
    // in bits and becomes the key size as it stands.
    const std::int64_t modulusLength = integerValue(type.modulusLength, 4);
    const auto& value = type.value;
    // The path for a key whose value stands in the entry itself: nothing to follow, so the base
    // path with the key reference as its id. An indirect value replaces it below.
    ObjectPath path(base.adfList, static_cast<std::uint16_t>(c.hasKeyReference ? c.keyReference : 0));
    bool direct = false;
    bool inFile = false;
    Bytes modulus, exponent;
    if (value.choiceId == RSAPublicKeyChoiceOjectValue::indirectCid && value.indirect) {
        path = publicKeyPath(base, c, pathOf(*value.indirect), true, &inFile);
    } else if (value.choiceId == RSAPublicKeyChoiceOjectValue::directCid && value.direct) {
        // Set for any direct value, also one that is not in the raw form; modulus and exponent
        // then stay empty, and encodePublicKeyEntry falls back to writing the path.
        direct = true;
        if (value.direct->choiceId == RSAPublicKeyChoice::rawCid && value.direct->raw) {
            const auto& raw = *value.direct->raw;
            // Keeps the INTEGER's content as it is, including a leading 00 that guards a set top
            // bit. setUnsignedInteger removes such zeros and puts back the one that is needed when
            // the key is written.
            modulus.assign(raw.modulus.c_str(), raw.modulus.c_str() + raw.modulus.length());
            // The conversion also serves as a limit: an exponent of more than four octets raises
            // and the entry is dropped. An exponent of 0 is left empty, which the encoder treats
            // as missing; 01 00 01 is kept as these three bytes.
            if (integerValue(raw.publicExponent, 4) != 0) exponent = magnitude(raw.publicExponent);
        }
    }
    auto key = std::make_unique<datamodel::RsaPublicKeyObject>();
    buildKey(*key, c, path, datamodel::kKeyTypeRsa);
    key->keySize = static_cast<std::uint32_t>(modulusLength);
    key->publicModulus = modulus;
    key->publicExponent = exponent;
    key->directValue = direct;
    key->valueInFile = inFile;
    finishPublicKey(*key, c);
    return key;
}

std::unique_ptr<datamodel::PublicKeyObject> toEcPublicKeyObject(const PublicKeyObjectEC& entry, const ObjectPath& base,
                                                                const MechanismMap& mechanisms,
                                                                const CredentialList* credentials)
{
    const CommonKey c = readCommon(entry.commonObjectAttributes, entry.classAttributes, mechanisms, credentials, false);
    const auto& type = entry.typeAttributes;
    Bytes params;
    // The parameters are encoded again and kept as DER, the form in which setEcKeyInfo takes them
    // when the entry is written. Key info of another alternative leaves them empty.
    if (type.keyInfo && type.keyInfo->choiceId == KeyInfoECPublicKey::paramsAndOpsCid && type.keyInfo->paramsAndOps)
        params = encodeDer(type.keyInfo->paramsAndOps->param);
    ObjectPath path(base.adfList, static_cast<std::uint16_t>(c.hasKeyReference ? c.keyReference : 0));
    bool direct = false;
    bool inFile = false;
    Bytes point;
    if (type.value.choiceId == ECPublicKeyChoiceOjectValue::indirectCid && type.value.indirect) {
        path = publicKeyPath(base, c, pathOf(*type.value.indirect), true, &inFile);
    } else if (type.value.choiceId == ECPublicKeyChoiceOjectValue::directCid && type.value.direct &&
               type.value.direct->choiceId == ECPublicKeyChoice::rawCid && type.value.direct->raw) {
        // Only a raw point counts as direct here, unlike RSA, where the direct alternative alone
        // sets the flag.
        direct = true;
        point = octets(*type.value.direct->raw);
    }
    auto key = std::make_unique<datamodel::EcPublicKeyObject>();
    buildKey(*key, c, path, datamodel::kKeyTypeEc);
    key->ecParams = params;
    key->ecPoint = point;
    key->directValue = direct;
    key->valueInFile = inFile;
    finishPublicKey(*key, c);
    return key;
}

std::unique_ptr<datamodel::PublicKeyObject> toGenericPublicKeyObject(const PublicKeyObjectGeneric& entry,
                                                                     const ObjectPath& base,
                                                                     const MechanismMap& mechanisms,
                                                                     const CredentialList* credentials)
{
    const CommonKey c = readCommon(entry.commonObjectAttributes, entry.classAttributes, mechanisms, credentials, false);
    const auto& value = entry.typeAttributes.value;
    // A generic key has no notion of a value in a file: publicKeyPath is called without lastIsId,
    // so every file identifier goes into the path and the id is the key reference or 0.
    ObjectPath path(base.adfList, static_cast<std::uint16_t>(c.hasKeyReference ? c.keyReference : 0));
    bool direct = false;
    if (value.choiceId == GenericPublicKeyChoiceObjectValue::indirectCid && value.indirect)
        path = publicKeyPath(base, c, pathOf(*value.indirect), false);
    else if (value.choiceId == GenericPublicKeyChoiceObjectValue::directCid && value.direct)
        direct = true;
    auto key = std::make_unique<datamodel::GenericPublicKeyObject>();
    buildKey(*key, c, path, datamodel::kKeyTypeGeneric);
    key->directValue = direct;
    finishPublicKey(*key, c);
    return key;
}

std::unique_ptr<datamodel::PublicKeyObject> toOtherGenericPublicKeyObject(const PublicKeyObjectOtherGeneric& entry,
                                                                          const ObjectPath& base,
                                                                          const MechanismMap& mechanisms,
                                                                          const CredentialList* credentials)
{
    const CommonKey c = readCommon(entry.commonObjectAttributes, entry.classAttributes, mechanisms, credentials, false);
    // No value is taken from this kind of entry: the key gets the base path, with the key
    // reference as its id, plus the common attributes.
    auto key = std::make_unique<datamodel::OtherGenericPublicKeyObject>();
    buildKey(*key, c, ObjectPath(base.adfList, static_cast<std::uint16_t>(c.hasKeyReference ? c.keyReference : 0)),
             datamodel::kKeyTypeOtherGeneric);
    finishPublicKey(*key, c);
    return key;
}

// Picks the converter by the decoded alternative. Null stands for an entry that is malformed,
// empty or of an unknown kind. Only the runtime's exceptions are turned into null; others, such as
// a failed allocation, pass to the caller.
std::unique_ptr<datamodel::PublicKeyObject> decodePublicKeyEntry(const Bytes& entry, const ObjectPath& base,
                                                                 const MechanismMap& mechanisms,
                                                                 const CredentialList* credentials)
{
    try {
        PublicKeyChoice choice;
        decodeDer(entry, choice);
        switch (choice.choiceId) {
            case PublicKeyChoice::publicRSAKeyCid:
                return choice.publicRSAKey ? toRsaPublicKeyObject(*choice.publicRSAKey, base, mechanisms, credentials)
                                           : nullptr;
            case PublicKeyChoice::publicECKeyCid:
                return choice.publicECKey ? toEcPublicKeyObject(*choice.publicECKey, base, mechanisms, credentials)
                                          : nullptr;
            case PublicKeyChoice::genericPublicKeyCid:
                return choice.genericPublicKey
                           ? toGenericPublicKeyObject(*choice.genericPublicKey, base, mechanisms, credentials)
                           : nullptr;
            case PublicKeyChoice::othergenericPublicKeyCid:
                return choice.othergenericPublicKey
                           ? toOtherGenericPublicKeyObject(*choice.othergenericPublicKey, base, mechanisms, credentials)
                           : nullptr;
            default:
                return nullptr;
        }
    } catch (const SNACC::SnaccException&) {
        return nullptr;
    }
}

namespace {

/// The entries of a directory file that decode, in file order.
template <class Keys, class Decode>
Keys decodeEntries(const Bytes& file, Decode decode)
{
    Keys keys;
    // The file is cut into elements before any is decoded, so an entry that cannot be converted
    // costs just itself and the entries after it are still read. The result can therefore hold
    // fewer keys than the file has entries, and positions in the two need not agree.
    for (const Bytes& object : splitDerObjects(file))
        if (auto key = decode(object)) keys.push_back(std::move(key));
    return keys;
}

}  // namespace

PublicKeys decodePukdf(const Bytes& file, const ObjectPath& base, const MechanismMap& mechanisms,
                       const CredentialList* credentials)
{
    return decodeEntries<PublicKeys>(
        file, [&](const Bytes& entry) { return decodePublicKeyEntry(entry, base, mechanisms, credentials); });
}

namespace {

}  // namespace

// Fills a freshly constructed pair of attribute sets. The optional fields are owning pointers
// overwritten with new objects, so calling this twice on one entry would leak the first ones;
// newKeyEntry allocates an entry for each call. It mirrors readCommon, so a change to one usually
// needs its counterpart in the other.
void writeCommonKeyAttributes(const KeyObject& key, const std::string& label, const MechanismMap& mechanisms,
                              const CredentialMap& credentials, CommonObjectAttributes& coa, CommonKeyAttributes& cka)
{
    coa.label = new UTF8String2(label);
    coa.flags = new CommonObjectFlags;
    // Sized for three flags, of which the first two come from the key; no value is set for the
    // third.
    coa.flags->SetSize(3);
    if (key.priv) coa.flags->SetBit(0);
    if (key.modifiable) coa.flags->SetBit(1);
    // The authentication id is written from the credential's extended id. A credential that is
    // unknown, null or has no extended id leaves the field out, and a reader then takes the key's
    // default credential as 0.
    const auto holder = credentials.find(key.defaultCredentialId);
    if (holder != credentials.end() && holder->second && !holder->second->_extendedID.empty()) {
        const Bytes& id = holder->second->_extendedID;
        coa.authId = new SNACC::AsnOcts(reinterpret_cast<const char*>(id.data()), id.size());
    }
    if (key.userConsent != 0) coa.userConsent = new CommonObjectAttributes::UserConsent(key.userConsent);
    accessConditionsToAccessRules(key.accessConditionRules, coa.accessControlRules, credentials);
    const Bytes id = key.getId();
    cka.iD.Set(reinterpret_cast<const char*>(id.data()), id.size());
    keyUsageToBits(key.keyOperations, cka.usage);
    cka.accessFlags = new KeyAccessFlags;
    keyAccessToBits(key.keyProperties, *cka.accessFlags);
    delete cka.native;  // the constructor holds the default
    cka.native = new SNACC::AsnBool(key.native != 1);
    // Left out for a key without mechanisms. The presence of the field matters beyond its content:
    // buildPrivateKey fills in a card's single mechanism only when the field is absent.
    if (!key.allowedMechanisms.empty()) {
        cka.algReference = new CommonKeyAttributesSeqOf;
        mechanismsToAlgReferences(key.allowedMechanisms, mechanisms, *cka.algReference);
    }
    // Each pair holds the date text and the address of the field to fill, so one loop serves both
    // dates. Text that is not a valid time is dropped with its object, since an empty time must
    // not be encoded; the key is still written.
    for (auto [date, target] : {std::pair{&key.startDate, &cka.startDate}, std::pair{&key.endDate, &cka.endDate}}) {
        if (date->empty()) continue;
        *target = new SNACC::GeneralizedTime;
        if (!bytesToGeneralizedTime(*date, *target)) {
            delete *target;
            *target = nullptr;
        }
    }
    // Written even for id 0. For a public key whose value lies in a file, dropKeyReferenceOfFile
    // takes it out again afterwards.
    cka.keyReference = new SNACC::AsnInt(static_cast<AsnIntType>(key.path.id));
}

// An object without a state gets no field, which readCommon reads back as no state. Called for RSA
// and EC private keys, after newKeyEntry has created the attributes.
void writeLifeCycle(const datamodel::DataObject& object, CommonObjectAttributes& coa)
{
    if (object.lifeCycleState != datamodel::DataObject::kNoLifeCycleState)
        coa.currentLCS = new LifeCycleStatus(object.lifeCycleState);
}

namespace {

/// A new entry of a key choice with its common attributes written.
template <class Entry>
Entry& newKeyEntry(Entry*& slot, const KeyObject& key, const std::string& label, const MechanismMap& mechanisms,
                   const CredentialMap& credentials)
{
    // The slot is a pointer inside the choice, which owns the new entry from here on. The caller
    // must set the matching choiceId as well, because the choice encodes the alternative that the
    // id names.
    slot = new Entry;
    writeCommonKeyAttributes(key, label, mechanisms, credentials, slot->commonObjectAttributes, slot->classAttributes);
    return *slot;
}

// The value's path: the key's path without its id (that travels as the key reference), or with it when the value
// lies in the file the id names.
Path* keyValuePath(const KeyObject& key, const ObjectPath& base)
{
    ObjectPath copy = key.path;
    if (!key.valueInFile) copy.id = 0;
    auto* path = new Path;
    objectPathToPath(copy, base, *path);
    return path;
}

// Fills a reference that already exists as a member of the entry; keyValueReference is the variant
// for optional values, which must be allocated.
void setKeyValuePath(ReferencedValue& value, const KeyObject& key, const ObjectPath& base)
{
    value.choiceId = ReferencedValue::pathCid;
    value.path = keyValuePath(key, base);
}

// The caller takes ownership; here the result goes straight into the choice that holds it.
ReferencedValue* keyValueReference(const KeyObject& key, const ObjectPath& base)
{
    auto* value = new ReferencedValue;
    setKeyValuePath(*value, key, base);
    return value;
}

/// The curve of an EC key's entry.
void setEcKeyInfo(const Bytes& ecParams, KeyInfoECPublicKey*& keyInfo)
{
    keyInfo = new KeyInfoECPublicKey;
    setEcKeyInfoCurve(ecParams, *keyInfo);
}

// A value kept in a file is named by the file's path alone, as the card wrote it: a key reference beside it would
// make readers take the path's last identifier for the key's folder.
void dropKeyReferenceOfFile(const KeyObject& key, CommonKeyAttributes& cka)
{
    // Has to run after newKeyEntry, which writes the reference. Without it, publicKeyPath takes
    // the last identifier as the id again and reports the value as lying in a file, so the key
    // survives being written and read.
    if (!key.valueInFile) return;
    delete cka.keyReference;
    cka.keyReference = nullptr;
}

std::string labelOr(const KeyObject& key, const char* fallback)
{
    return key.label.empty() ? std::string(fallback) : key.label;
}

void setUnsignedInteger(SNACC::AsnInt& out, const Bytes& magnitudeBytes)
{
    // Stops one byte before the end, so the value 0 keeps its single 00 octet.
    std::size_t lead = 0;
    while (lead + 1 < magnitudeBytes.size() && magnitudeBytes[lead] == 0) ++lead;
    Bytes content(magnitudeBytes.begin() + static_cast<std::ptrdiff_t>(lead), magnitudeBytes.end());
    // Restores the sign octet that a large magnitude needs: 00 00 C1 is cut to C1, which would
    // read as negative, and goes out as 00 C1. 7F needs no extra octet.
    if (!content.empty() && (content[0] & 0x80)) content.insert(content.begin(), 0x00);
    setIntegerContent(out, content);
}

}  // namespace

// The counterpart of decodePublicKeyEntry. For each kind it selects the alternative, lets
// newKeyEntry write the common attributes and then adds the value, either directly or by path. A
// key type that is not listed gives empty bytes, which a caller must not store as an entry.
Bytes encodePublicKeyEntry(const datamodel::PublicKeyObject& key, const ObjectPath& base,
                           const MechanismMap& mechanisms, const CredentialMap& credentials)
{
    PublicKeyChoice choice;
    switch (key.getKeyType()) {
        case datamodel::kKeyTypeRsa: {
            // The reported key type and the object's class must agree; a mismatch makes the
            // reference cast throw std::bad_cast.
            const auto& rsa = dynamic_cast<const datamodel::RsaPublicKeyObject&>(key);
            choice.choiceId = PublicKeyChoice::publicRSAKeyCid;
            auto& e = newKeyEntry(choice.publicRSAKey, key, labelOr(key, "an RSA public key"), mechanisms, credentials);
            auto& value = e.typeAttributes.value;
            // The raw form needs both integers; without them the key is written by its path. A key whose integers
            // the model holds and that no file of the card carries is written with them: its path would name only
            // the key's folder, where no reader finds the public key.
            const bool complete = !rsa.publicModulus.empty() && !rsa.publicExponent.empty();
            // With both integers present, only a key whose value lies in a file and that was not
            // read as direct goes by path. A missing modulus or exponent forces the path, even for
            // a key marked direct.
            if (complete && (key.directValue || !key.valueInFile)) {
                value.choiceId = RSAPublicKeyChoiceOjectValue::directCid;
                value.direct = new RSAPublicKeyChoice;
                value.direct->choiceId = RSAPublicKeyChoice::rawCid;
                value.direct->raw = new P15RSAPublicKey;
                setUnsignedInteger(value.direct->raw->modulus, rsa.publicModulus);
                setUnsignedInteger(value.direct->raw->publicExponent, rsa.publicExponent);
            } else {
                value.choiceId = RSAPublicKeyChoiceOjectValue::indirectCid;
                value.indirect = keyValueReference(key, base);
                dropKeyReferenceOfFile(key, e.classAttributes);
            }
            e.typeAttributes.modulusLength = SNACC::AsnInt(static_cast<AsnIntType>(key.keySize));
            break;
        }
        case datamodel::kKeyTypeEc: {
            const auto& ec = dynamic_cast<const datamodel::EcPublicKeyObject&>(key);
            choice.choiceId = PublicKeyChoice::publicECKeyCid;
            auto& e = newKeyEntry(choice.publicECKey, key, labelOr(key, "an ECC public key"), mechanisms, credentials);
            auto& value = e.typeAttributes.value;
            // As for RSA: a point the model holds that no file carries goes into the entry.
            if (key.directValue || (!ec.ecPoint.empty() && !key.valueInFile)) {
                // The direct mark alone is enough here, whereas RSA also asks for the integers: a
                // key read with a raw point is written in the same form again.
                value.choiceId = ECPublicKeyChoiceOjectValue::directCid;
                value.direct = new ECPublicKeyChoice;
                value.direct->choiceId = ECPublicKeyChoice::rawCid;
                value.direct->raw =
                    new SNACC::AsnOcts(reinterpret_cast<const char*>(ec.ecPoint.data()), ec.ecPoint.size());
            } else {
                value.choiceId = ECPublicKeyChoiceOjectValue::indirectCid;
                value.indirect = keyValueReference(key, base);
                dropKeyReferenceOfFile(key, e.classAttributes);
            }
            setEcKeyInfo(ec.ecParams, e.typeAttributes.keyInfo);
            break;
        }
        case datamodel::kKeyTypeGeneric: {
            choice.choiceId = PublicKeyChoice::genericPublicKeyCid;
            auto& e = newKeyEntry(choice.genericPublicKey, key, labelOr(key, "a generic public key"), mechanisms,
                                  credentials);
            // The data model keeps no direct value of a generic key, so it is always written by its path.
            e.typeAttributes.value.choiceId = GenericPublicKeyChoiceObjectValue::indirectCid;
            e.typeAttributes.value.indirect = keyValueReference(key, base);
            break;
        }
        case datamodel::kKeyTypeOtherGeneric: {
            choice.choiceId = PublicKeyChoice::othergenericPublicKeyCid;
            auto& e = newKeyEntry(choice.othergenericPublicKey, key, labelOr(key, "an other generic public key"),
                                  mechanisms, credentials);
            // This kind's type attributes are themselves the reference, so it is filled in place
            // and nothing is allocated for it.
            setKeyValuePath(e.typeAttributes, key, base);
            break;
        }
        default:
            return {};
    }
    return encodeDer(choice);
}

// Gives usages without a rule from the card a rule of their own, so that they are tied to a
// credential. Credential 0 stands for everyone and 0xFF for nobody; any other number means the
// user with that credential. Existing rules are neither changed nor removed.
void addDefaultKeyRules(const KeyObject::KeyOperations& operations, unsigned char credential,
                        std::vector<AccessConditionRule>& rules)
{
    AccessCondition condition;
    if (credential == 0)
        condition = AccessCondition(AccessCondition::kEveryone, 0, 0);
    else if (credential == 0xFF)
        condition = AccessCondition(AccessCondition::kNobody, 0xFF, 0);
    else
        condition = AccessCondition(AccessCondition::kUser, credential, 0);
    // Looks at the live list, so it also sees rules added a moment ago. Operations 1, 5 and 8
    // share kPsoDecipher: with all three set and no rule from the card, the first adds the rule
    // and the other two find it covered.
    auto covered = [&rules](std::size_t bit) {
        for (const auto& rule : rules)
            if (rule._operations.test(bit)) return true;
        return false;
    };
    auto add = [&](std::size_t bit) {
        // A default rule carries the general execute bit along with the specific operation.
        AccessConditionRule rule;
        rule._operations.set(AccessConditionRule::kExecute);
        rule._operations.set(bit);
        rule._accessCondition = condition;
        rules.push_back(rule);
    };
    using R = AccessConditionRule;
    // Operation 9 decides what signing means. Operation 2 alone asks for kIntAuth; together with 9
    // it asks for kPsoCds, and so does 9 without 2. When both are set, the later test finds the
    // rule already there and adds no second one.
    const bool nonRepudiation = operations.test(9);
    if (operations.test(1) && !covered(R::kPsoDecipher)) add(R::kPsoDecipher);
    if (operations.test(5) && !covered(R::kPsoDecipher)) add(R::kPsoDecipher);
    if (operations.test(2) && !nonRepudiation && !covered(R::kIntAuth)) add(R::kIntAuth);
    if (operations.test(2) && nonRepudiation && !covered(R::kPsoCds)) add(R::kPsoCds);
    if (nonRepudiation && !covered(R::kPsoCds)) add(R::kPsoCds);
    if (operations.test(8) && !covered(R::kPsoDecipher)) add(R::kPsoDecipher);
}

namespace {

namespace mechanism = datamodel::mechanism;

// Decides whether a card's single mechanism may be assumed for a key that names none. It must suit
// the key type, so that an EC key is not given an RSA mechanism. Kinds other than RSA and EC
// accept nothing.
bool acceptedSingleMechanism(int keyType, std::uint32_t m)
{
    if (keyType == datamodel::kKeyTypeRsa)
        return m == 1 || (m >= 3 && m <= 9) || m == 13 || m == 14 || (m >= 64 && m <= 71) || (m >= 96 && m <= 103) ||
               (m >= 0x80000001u && m <= 0x80000004u);
    // The ECDSA family (with the SHA-2 and SHA-3 digests) and ECDH key derivation.
    if (keyType == datamodel::kKeyTypeEc)
        return (m >= mechanism::kEcdsa && m <= mechanism::kEcdsaSha3_512) || m == mechanism::kEcdh1Derive;
    return false;
}

// Takes over a key in which the caller has set what its kind alone has, and completes it from the
// common attributes. The path must already be built. Rules are settled before they are stored,
// because the defaults depend on both the key's usages and its credential.
template <class Key>
std::unique_ptr<datamodel::PrivateKeyObject> buildPrivateKey(std::unique_ptr<Key> key, const CommonKey& c,
                                                             const ObjectPath& path, int keyType,
                                                             const CommonKeyAttributes& cka,
                                                             const MechanismMap& mechanisms,
                                                             const CredentialList* credentials)
{
    buildKey(*key, c, path, keyType);
    // Two numbers, because an unknown holder needs different values: the key's default credential
    // stays 0, while the default rules get 0xFF and so allow nobody. Without an authentication id
    // both stay 0, and the default rules are open to everyone.
    unsigned char credentialId = 0;
    unsigned char ruleCredential = 0;
    if (c.authId) {
        datamodel::Credential* holder =
            credentials ? datamodel::findCredentialByExtendedId(*credentials, octets(*c.authId)) : nullptr;
        if (holder) {
            credentialId = holder->_credentialID;
            ruleCredential = credentialId;
        } else {
            // A key protected by a credential the card does not declare must not become usable by anyone.
            ruleCredential = 0xFF;
        }
    }
    // Starts from the card's own rules, so that addDefaultKeyRules fills only the gaps they leave.
    std::vector<AccessConditionRule> rules = c.rules;
    addDefaultKeyRules(c.operations, ruleCredential, rules);
    key->setAccessConditionRules(rules);
    key->defaultCredentialId = credentialId;
    key->userConsent = c.userConsent;
    key->native = c.native;
    key->startDate = c.startDate;
    key->endDate = c.endDate;
    std::vector<std::uint32_t> allowed = c.mechanisms;
    // Tests for the field itself, not for an empty mechanism list. An entry whose references are
    // all unknown to the map did state its algorithms, so nothing is assumed for it. With several
    // mechanisms on the card there would be no telling which one is meant.
    if (!cka.algReference && mechanisms.size() == 1 && acceptedSingleMechanism(keyType, mechanisms.begin()->second))
        allowed.push_back(mechanisms.begin()->second);
    key->addAllowedMechanisms(allowed);
    key->lifeCycleState = c.lifeCycleState;
    if (c.local) key->keyGen = keyGenFor(keyType);
    return key;
}

}  // namespace

std::unique_ptr<datamodel::PrivateKeyObject> decodePrivateKeyEntry(const Bytes& entry, const ObjectPath& base,
                                                                   const MechanismMap& mechanisms,
                                                                   const CredentialList* credentials)
{
    // Every kind reads its common attributes and completes the key alike; the kinds differ in what they add.
    auto common = [&](const auto& e) {
        return readCommon(e.commonObjectAttributes, e.classAttributes, mechanisms, credentials, true);
    };
    // The common attributes still point into the decoded choice through authId, so this must be
    // called while the choice is alive, as it is inside the try block.
    auto complete = [&](auto key, const auto& e, const CommonKey& c, const Path* path, int keyType) {
        return buildPrivateKey(std::move(key), c, privateKeyPath(base, c, path), keyType, e.classAttributes, mechanisms,
                               credentials);
    };
    try {
        PrivateKeyChoice choice;
        decodeDer(entry, choice);
        switch (choice.choiceId) {
            case PrivateKeyChoice::privateRSAKeyCid: {
                if (!choice.privateRSAKey) return nullptr;
                const auto& e = *choice.privateRSAKey;
                const CommonKey c = common(e);
                const std::int64_t modulusLength = integerValue(e.typeAttributes.modulusLength, 4);
                auto key = std::make_unique<datamodel::RsaPrivateKeyObject>();
                key->keySize = static_cast<std::uint32_t>(modulusLength);
                // An RSA entry holds its path directly, while the other kinds hold a reference
                // that may be something else than a path and go through pathOf.
                return complete(std::move(key), e, c, &e.typeAttributes.value, datamodel::kKeyTypeRsa);
            }
            case PrivateKeyChoice::privateECKeyCid: {
                if (!choice.privateECKey) return nullptr;
                const auto& e = *choice.privateECKey;
                const CommonKey c = common(e);
                auto key = std::make_unique<datamodel::EcPrivateKeyObject>();
                const auto* info = e.typeAttributes.keyInfo;
                if (info && info->choiceId == KeyInfoECPublicKey::paramsAndOpsCid && info->paramsAndOps)
                    key->ecParams = encodeDer(info->paramsAndOps->param);
                // The entry is not asked for a size; it follows from the curve, so a 256-bit curve
                // gives 256. Parameters that are missing, not an object identifier or of an
                // unknown curve give 0, and the key is still returned.
                const auto curve = crypto::findNamedCurve(oidDerToText(key->ecParams));
                key->keySize = curve && !key->ecParams.empty() ? static_cast<std::uint32_t>(curve->bits) : 0;
                return complete(std::move(key), e, c, pathOf(e.typeAttributes.value), datamodel::kKeyTypeEc);
            }
            case PrivateKeyChoice::genericPrivateKeyCid: {
                if (!choice.genericPrivateKey) return nullptr;
                const auto& e = *choice.genericPrivateKey;
                return complete(std::make_unique<datamodel::GenericPrivateKeyObject>(), e, common(e),
                                pathOf(e.typeAttributes.value), datamodel::kKeyTypeGeneric);
            }
            case PrivateKeyChoice::othergenericPrivateKeyCid: {
                if (!choice.othergenericPrivateKey) return nullptr;
                const auto& e = *choice.othergenericPrivateKey;
                return complete(std::make_unique<datamodel::OtherGenericPrivateKeyObject>(), e, common(e),
                                pathOf(e.typeAttributes), datamodel::kKeyTypeOtherGeneric);
            }
            default:
                return nullptr;
        }
    } catch (const SNACC::SnaccException&) {
        return nullptr;
    }
}

// Behaves like decodePukdf: entries that do not convert are left out, and the rest keep the file's
// order.
PrivateKeys decodePrkdf(const Bytes& file, const ObjectPath& base, const MechanismMap& mechanisms,
                        const CredentialList* credentials)
{
    return decodeEntries<PrivateKeys>(
        file, [&](const Bytes& entry) { return decodePrivateKeyEntry(entry, base, mechanisms, credentials); });
}

// The counterpart of decodePrivateKeyEntry. No key value is written, only where the key lies: the
// path goes into the value and the id into the key reference, which stays in place for all private
// keys. An unlisted key type gives empty bytes.
Bytes encodePrivateKeyEntry(const datamodel::PrivateKeyObject& key, const ObjectPath& base,
                            const MechanismMap& mechanisms, const CredentialMap& credentials)
{
    PrivateKeyChoice choice;
    switch (key.getKeyType()) {
        case datamodel::kKeyTypeRsa: {
            (void)dynamic_cast<const datamodel::RsaPrivateKeyObject&>(key);
            choice.choiceId = PrivateKeyChoice::privateRSAKeyCid;
            // The label is passed as it is, even when empty; the generic kinds below get a
            // fallback text.
            auto& e = newKeyEntry(choice.privateRSAKey, key, key.label, mechanisms, credentials);
            writeLifeCycle(key, e.commonObjectAttributes);
            // Works on a copy because the key is const. The id is cleared since the key reference
            // already carries it, and privateKeyPath would append it as one more path component
            // when reading.
            ObjectPath copy = key.path;
            copy.id = 0;
            objectPathToPath(copy, base, e.typeAttributes.value);
            e.typeAttributes.modulusLength = SNACC::AsnInt(static_cast<AsnIntType>(key.keySize));
            break;
        }
        case datamodel::kKeyTypeEc: {
            const auto& ec = dynamic_cast<const datamodel::EcPrivateKeyObject&>(key);
            choice.choiceId = PrivateKeyChoice::privateECKeyCid;
            auto& e = newKeyEntry(choice.privateECKey, key, key.label, mechanisms, credentials);
            writeLifeCycle(key, e.commonObjectAttributes);
            setKeyValuePath(e.typeAttributes.value, key, base);
            // Needed for more than completeness: decodePrivateKeyEntry derives the key size from
            // this curve.
            setEcKeyInfo(ec.ecParams, e.typeAttributes.keyInfo);
            break;
        }
        case datamodel::kKeyTypeGeneric: {
            choice.choiceId = PrivateKeyChoice::genericPrivateKeyCid;
            auto& e = newKeyEntry(choice.genericPrivateKey, key, labelOr(key, "a generic private key"), mechanisms,
                                  credentials);
            setKeyValuePath(e.typeAttributes.value, key, base);
            break;
        }
        case datamodel::kKeyTypeOtherGeneric: {
            choice.choiceId = PrivateKeyChoice::othergenericPrivateKeyCid;
            auto& e = newKeyEntry(choice.othergenericPrivateKey, key, labelOr(key, "an other generic private key"),
                                  mechanisms, credentials);
            setKeyValuePath(e.typeAttributes, key, base);
            break;
        }
        default:
            return {};
    }
    return encodeDer(choice);
}

}  // namespace scframework::pkcs15map
