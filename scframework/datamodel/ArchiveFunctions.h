// Internal to the data-model archives: the archive functions of every data-model class and record, in
// the classes' namespace, where cereal finds them. The same functions serve the binary and the JSON
// archives; the roots that instantiate them are in DataModelArchive.cpp (binary) and
// DataModelArchiveJson.cpp (JSON).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <cereal/cereal.hpp>
#include <cereal/types/list.hpp>
#include <cereal/types/map.hpp>
#include <cereal/types/set.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include "scframework/datamodel/AccessCondition.h"
#include "scframework/datamodel/ArchiveRecords.h"
#include "scframework/datamodel/CardProfile.h"
#include "scframework/datamodel/Credential.h"
#include "scframework/datamodel/FileTree.h"
#include "scframework/datamodel/KeyObject.h"

namespace scframework::datamodel {

using cereal::make_nvp;

// ---------------------------------------------------------------------------------------------
// Records.

template <class Archive>
void serialize(Archive& ar, AccessCondition& condition)
{
    // The order of these rows is the binary layout, because cereal's binary archives drop the
    // names and store only the values. The names show up in the JSON. Moving, inserting or
    // removing a row therefore changes how stored binary archives are read.
    ar(make_nvp("_acByte", condition._acByte), make_nvp("_credentialID", condition._credentialID),
       make_nvp("_credentialAltID", condition._credentialAltID));
}

// Writing and reading are separate here because the bit set goes through an ArchivedBits wrapper:
// bitsOf makes one from a const bit set, while load needs one that points at the member it will
// fill.
template <class Archive>
void save(Archive& ar, const AccessConditionRule& rule)
{
    // In binary the 11 operation bits take a type byte and two packed bytes. With only bits 0 and
    // 10 set the bytes are 3, 0x80 and 0x20; the JSON instead holds type 0 and the number 1025.
    ar(make_nvp("_operations", archive::bitsOf(rule._operations)), make_nvp("_accessCondition", rule._accessCondition));
}

template <class Archive>
void load(Archive& ar, AccessConditionRule& rule)
{
    // The 11 has to equal the size of the member's bit set, since the wrapper holds a
    // std::bitset<11>*; a different size does not compile. The member is assigned only after all
    // its bits have been read.
    ar(make_nvp("_operations", archive::ArchivedBits<11>{&rule._operations}),
       make_nvp("_accessCondition", rule._accessCondition));
}

// cereal's own container support writes adfList as a count followed by the elements, which is the
// form that the reading side takes apart one element at a time.
template <class Archive>
void save(Archive& ar, const ObjectPath& path)
{
    ar(make_nvp("adfList", path.adfList), make_nvp("id", path.id));
}

template <class Archive>
void load(Archive& ar, ObjectPath& path)
{
    // sequence() collects the elements in a local container and moves it into adfList at the end,
    // so a read that fails halfway through the list leaves the former adfList in place.
    ar(make_nvp("adfList", archive::sequence(path.adfList)), make_nvp("id", path.id));
}

// ---------------------------------------------------------------------------------------------
// Data objects.

template <class Archive, archive::Exactly<DataObject> T>
void save(Archive& ar, const T& object)
{
    // This record is embedded by the derived classes under the name "DataObject", through
    // archive::baseOf. A new row here thus shifts the binary layout of every data object,
    // certificate and key class, and has to be added to load at the same position.
    ar(make_nvp("label", object.label), make_nvp("priv", object.priv), make_nvp("modifiable", object.modifiable),
       make_nvp("copyable", object.copyable), make_nvp("destroyable", object.destroyable),
       make_nvp("defaultCredentialId", object.defaultCredentialId), make_nvp("userConsent", object.userConsent),
       make_nvp("accessConditionRules", object.accessConditionRules), make_nvp("path", object.path),
       make_nvp("lifeCycleState", object.lifeCycleState), make_nvp("size", object.size));
}

template <class Archive, archive::Exactly<DataObject> T>
void load(Archive& ar, T& object)
{
    // Same rows and order as in save; only accessConditionRules differs, being built up rule by
    // rule instead of being sized to the stored count. The other members are overwritten as they
    // are read, so an exception leaves the object partly loaded.
    ar(make_nvp("label", object.label), make_nvp("priv", object.priv), make_nvp("modifiable", object.modifiable),
       make_nvp("copyable", object.copyable), make_nvp("destroyable", object.destroyable),
       make_nvp("defaultCredentialId", object.defaultCredentialId), make_nvp("userConsent", object.userConsent),
       make_nvp("accessConditionRules", archive::sequence(object.accessConditionRules)), make_nvp("path", object.path),
       make_nvp("lifeCycleState", object.lifeCycleState), make_nvp("size", object.size));
}

// One function serves both directions because baseOf returns a wrapper with a save and a load of
// its own, and the archive picks the matching one. The Exactly constraint keeps this template from
// also accepting a class derived from T's class.
template <class Archive, archive::Exactly<OpaqueDataObject> T>
void serialize(Archive& ar, T& object)
{
    // The base record comes first, so the common members precede the class's own in the binary
    // archive.
    ar(make_nvp("DataObject", archive::baseOf<DataObject>(&object)), make_nvp("application", object.application),
       make_nvp("value", object.value), make_nvp("applicationOID", object.applicationOID));
}

template <class Archive, archive::Exactly<CertificateObject> T>
void serialize(Archive& ar, T& object)
{
    ar(make_nvp("DataObject", archive::baseOf<DataObject>(&object)), make_nvp("value", object.value),
       make_nvp("category", object.category));
}

template <class Archive, archive::Exactly<X509CertificateObject> T>
void serialize(Archive& ar, T& object)
{
    // Nesting goes one level per class: the CertificateObject record holds the DataObject record
    // in turn. Naming DataObject here directly would skip value and category.
    ar(make_nvp("CertificateObject", archive::baseOf<CertificateObject>(&object)), make_nvp("id", object.id),
       make_nvp("_trusted", object._trusted), make_nvp("_storedInCard", object._storedInCard));
}

template <class Archive, archive::Exactly<CertificateAttributObject> T>
void serialize(Archive& ar, T& object)
{
    // The class adds no members to the archive. The nested record still keeps the JSON shape in
    // line with the other certificate classes.
    ar(make_nvp("CertificateObject", archive::baseOf<CertificateObject>(&object)));
}

// ---------------------------------------------------------------------------------------------
// Keys. "_keyType" follows "id" in the archive, unlike the declaration order.

template <class Archive, archive::Exactly<KeyObject> T>
void save(Archive& ar, const T& key)
{
    // keyOperations has 14 bits and keyProperties 5, so in binary they take a type byte plus two
    // bytes and a type byte plus one byte. Every key class embeds this record, directly or through
    // its public or private base.
    ar(make_nvp("DataObject", archive::baseOf<DataObject>(&key)), make_nvp("id", key.id),
       make_nvp("_keyType", key._keyType), make_nvp("keySize", key.keySize),
       make_nvp("keyOperations", archive::bitsOf(key.keyOperations)),
       make_nvp("keyProperties", archive::bitsOf(key.keyProperties)),
       make_nvp("keyOperationAccess", key.keyOperationAccess), make_nvp("keyGen", key.keyGen),
       make_nvp("allowedMechanisms", key.allowedMechanisms), make_nvp("startDate", key.startDate),
       make_nvp("endDate", key.endDate), make_nvp("native", key.native));
}

template <class Archive, archive::Exactly<KeyObject> T>
void load(Archive& ar, T& key)
{
    // The stored _keyType is taken over here without a comparison. When the key is read through an
    // OwnedLoad record, checkLoaded compares it with the concrete class after the whole object has
    // been read, for example that an RsaPrivateKeyObject carries kKeyTypeRsa.
    ar(make_nvp("DataObject", archive::baseOf<DataObject>(&key)), make_nvp("id", key.id),
       make_nvp("_keyType", key._keyType), make_nvp("keySize", key.keySize),
       make_nvp("keyOperations", archive::ArchivedBits<14>{&key.keyOperations}),
       make_nvp("keyProperties", archive::ArchivedBits<5>{&key.keyProperties}),
       make_nvp("keyOperationAccess", key.keyOperationAccess), make_nvp("keyGen", key.keyGen),
       make_nvp("allowedMechanisms", key.allowedMechanisms), make_nvp("startDate", key.startDate),
       make_nvp("endDate", key.endDate), make_nvp("native", key.native));
}

template <class Archive, archive::Exactly<PublicKeyObject> T>
void serialize(Archive& ar, T& key)
{
    ar(make_nvp("KeyObject", archive::baseOf<KeyObject>(&key)), make_nvp("_publicKeyInfo", key._publicKeyInfo));
}

template <class Archive, archive::Exactly<PrivateKeyObject> T>
void serialize(Archive& ar, T& key)
{
    // The RSA and EC private key classes embed this record as "PrivateKeyObject" and add their own
    // members after it, so _publicKeyInfo comes before their key values in the archive.
    ar(make_nvp("KeyObject", archive::baseOf<KeyObject>(&key)), make_nvp("_publicKeyInfo", key._publicKeyInfo));
}

// Secret key material keeps its place in the layout but is written empty: archives end up in shared
// memory that every process of the session can read.

/// Reads a stored secret value and wipes it: key material found in an archive is not taken over.
template <class Archive>
void discardSecret(Archive& ar, const char* name)
{
    // The value has to be read even though it is dropped: a binary archive has no names to skip
    // by, so leaving it out would make the next member start in the middle of this one. A local
    // buffer receives the bytes, and no member of the key is touched.
    std::vector<unsigned char> found;
    ar(make_nvp(name, found));
    // The wipe has to happen while the vector still holds the bytes; its destructor frees the
    // memory without clearing it.
    wipeBytes(found);
}

template <class Archive, archive::Exactly<SecretKeyObject> T>
void save(Archive& ar, const T& key)
{
    // An empty vector is written as a zero count with no bytes after it, which is the same shape
    // as a filled value and so can be read by discardSecret.
    const std::vector<unsigned char> withheld;
    ar(make_nvp("KeyObject", archive::baseOf<KeyObject>(&key)), make_nvp("value", withheld));
}

template <class Archive, archive::Exactly<SecretKeyObject> T>
void load(Archive& ar, T& key)
{
    ar(make_nvp("KeyObject", archive::baseOf<KeyObject>(&key)));
    // A separate call on the archive reads on from where the previous one stopped, just as a
    // further row in the same call would. No secret member of the key is assigned, so it keeps
    // whatever it held before the load.
    discardSecret(ar, "value");
}

template <class Archive, archive::Exactly<RsaPrivateKeyObject> T>
void save(Archive& ar, const T& key)
{
    const std::vector<unsigned char> withheld;
    // The modulus and public exponent are written in full. The five private components each get an
    // empty value, which keeps five places in the layout for load to step over.
    ar(make_nvp("PrivateKeyObject", archive::baseOf<PrivateKeyObject>(&key)),
       make_nvp("publicModulus", key.publicModulus), make_nvp("publicExponent", key.publicExponent),
       make_nvp("primeP", withheld), make_nvp("primeQ", withheld), make_nvp("exponentP", withheld),
       make_nvp("exponentQ", withheld), make_nvp("coefficient", withheld));
}

template <class Archive, archive::Exactly<RsaPrivateKeyObject> T>
void load(Archive& ar, T& key)
{
    ar(make_nvp("PrivateKeyObject", archive::baseOf<PrivateKeyObject>(&key)),
       make_nvp("publicModulus", key.publicModulus), make_nvp("publicExponent", key.publicExponent));
    // The names must stay in the order in which save writes them, with one entry per withheld
    // value. In binary it is the number of reads that keeps the position right; a missing entry
    // would leave the reader one value behind for whatever follows the key.
    for (const char* name : {"primeP", "primeQ", "exponentP", "exponentQ", "coefficient"}) discardSecret(ar, name);
}

template <class Archive, archive::Exactly<EcPrivateKeyObject> T>
void save(Archive& ar, const T& key)
{
    const std::vector<unsigned char> withheld;
    // The curve parameters are kept, and only the private value is withheld.
    ar(make_nvp("PrivateKeyObject", archive::baseOf<PrivateKeyObject>(&key)), make_nvp("ecParams", key.ecParams),
       make_nvp("value", withheld));
}

template <class Archive, archive::Exactly<EcPrivateKeyObject> T>
void load(Archive& ar, T& key)
{
    ar(make_nvp("PrivateKeyObject", archive::baseOf<PrivateKeyObject>(&key)), make_nvp("ecParams", key.ecParams));
    discardSecret(ar, "value");
}

template <class Archive, archive::Exactly<RsaPublicKeyObject> T>
void serialize(Archive& ar, T& key)
{
    // Everything in a public key is written as it is, so a single function covers both directions
    // and no value has to be held back or discarded.
    ar(make_nvp("PublicKeyObject", archive::baseOf<PublicKeyObject>(&key)),
       make_nvp("publicModulus", key.publicModulus), make_nvp("publicExponent", key.publicExponent));
}

template <class Archive, archive::Exactly<EcPublicKeyObject> T>
void serialize(Archive& ar, T& key)
{
    ar(make_nvp("PublicKeyObject", archive::baseOf<PublicKeyObject>(&key)), make_nvp("ecParams", key.ecParams),
       make_nvp("ecPoint", key.ecPoint));
}

// ---------------------------------------------------------------------------------------------
// Credentials: every class writes the common members itself, flat, in archive order.

/// `Cred` is Credential or const Credential: the same rows serve writing and reading.
template <class Archive, class Cred>
void credentialMembers(Archive& ar, Cred& c)
{
    // Called with a derived credential, Cred is deduced as that class and the inherited members
    // are reached through it. The rows land directly in the caller's record rather than in a
    // nested one, unlike the base records of the data objects. A change here alters the layout of
    // all four credential classes.
    ar(make_nvp("_label", c._label), make_nvp("_secretType", c._secretType),
       make_nvp("_secretPurpose", c._secretPurpose), make_nvp("_unblockMode", c._unblockMode),
       make_nvp("_credentialID", c._credentialID), make_nvp("_extendedID", c._extendedID),
       make_nvp("_cardCredentialID", c._cardCredentialID), make_nvp("_unblockCredentialIDs", c._unblockCredentialIDs),
       make_nvp("_changeCredentialID", c._changeCredentialID), make_nvp("_virtualPin", c._virtualPin),
       make_nvp("_local", c._local), make_nvp("_se", c._se), make_nvp("_useRequiredSM", c._useRequiredSM),
       make_nvp("_changeRequiredSM", c._changeRequiredSM), make_nvp("_resetRequiredSM", c._resetRequiredSM),
       make_nvp("_lifeCycleState", c._lifeCycleState), make_nvp("_path", c._path));
}

template <class Archive>
void serialize(Archive& ar, PinAttribute& pin)
{
    ar(make_nvp("minSize", pin.minSize), make_nvp("maxSize", pin.maxSize), make_nvp("reservedSize", pin.reservedSize),
       make_nvp("format", pin.format), make_nvp("caseSensitive", pin.caseSensitive), make_nvp("padded", pin.padded),
       make_nvp("paddingChar", pin.paddingChar), make_nvp("initialized", pin.initialized),
       make_nvp("contextDependent", pin.contextDependent), make_nvp("changeDelay", pin.changeDelay));
}

template <class Archive>
void serialize(Archive& ar, BioInfo& info)
{
    ar(make_nvp("referenceQualifier", info.referenceQualifier), make_nvp("bioType", info.bioType),
       make_nvp("bioSubType", info.bioSubType));
}

template <class Archive, archive::Exactly<Credential> T>
void serialize(Archive& ar, T& credential)
{
    credentialMembers(ar, credential);
}

template <class Archive, archive::Exactly<PasswordCredential> T>
void serialize(Archive& ar, T& credential)
{
    // The common members have to come first in each credential class; the class's own rows follow
    // them in the same flat record.
    credentialMembers(ar, credential);
    ar(make_nvp("_pinAttribute", credential._pinAttribute));
}

template <class Archive, archive::Exactly<BiometricCredential> T>
void save(Archive& ar, const T& credential)
{
    // The object is const here, so Cred becomes const Credential and the rows can only be written
    // from.
    credentialMembers(ar, static_cast<const Credential&>(credential));
    ar(make_nvp("_bioInfoList", credential._bioInfoList));
}

template <class Archive, archive::Exactly<BiometricCredential> T>
void load(Archive& ar, T& credential)
{
    credentialMembers(ar, credential);
    // Reading the list through sequence() is what sets this apart from save, and the reason why
    // the class has no single serialize. The loaded list replaces the old one only once all its
    // entries have been read.
    ar(make_nvp("_bioInfoList", archive::sequence(credential._bioInfoList)));
}

template <class Archive, archive::Exactly<ChallengeResponseCredential> T>
void serialize(Archive& ar, T& credential)
{
    credentialMembers(ar, credential);
    ar(make_nvp("keyId", credential.keyId), make_nvp("keyAlgoID", credential.keyAlgoID),
       make_nvp("keySize", credential.keySize));
}

// ---------------------------------------------------------------------------------------------
// File tree. The depth of nesting is bounded on both sides, so that a hostile archive cannot run
// the reader out of stack and no tree is written that could not be read back.

template <class Archive>
void serialize(Archive& ar, FileAccessConditions& conditions)
{
    ar(make_nvp("read", conditions.read), make_nvp("update", conditions.update),
       make_nvp("deletion", conditions.deletion), make_nvp("copyable", conditions.copyable));
}

template <class Archive>
void serialize(Archive& ar, DirectoryAccessConditions& conditions)
{
    ar(make_nvp("deletion", conditions.deletion), make_nvp("createEF", conditions.createEF),
       make_nvp("createDF", conditions.createDF));
}

template <class Archive>
void serialize(Archive& ar, FileEntry& file)
{
    ar(make_nvp("name", file.name), make_nvp("fileId", file.fileId),
       make_nvp("contactAccessCondition", file.contactAccessCondition),
       make_nvp("contactlessAccessCondition", file.contactlessAccessCondition),
       make_nvp("fileMaxSize", file.fileMaxSize), make_nvp("fileData", file.fileData));
}

namespace archive {

// The root has depth 0, so the allowed depths are 0 to kMaxDepth - 1, which makes kMaxDepth levels
// including the root. Both directions use this one test, which keeps the limits for writing and
// reading equal.
inline void checkDepth(unsigned depth)
{
    if (depth >= DirectoryEntry::kMaxDepth)
        throw cereal::Exception("directory tree deeper than " + std::to_string(DirectoryEntry::kMaxDepth) + " levels");
}

// cereal hands an archive function only the archive and the object, so the depth travels next to a
// pointer to the directory. The wrappers own nothing; what they point at must live until the
// archive call returns.
struct DirectorySave
{
    const DirectoryEntry* dir;
    unsigned depth;
};
struct DirectoryLoad
{
    DirectoryEntry* dir;
    unsigned depth;
};
// Here depth is that of the directories inside the map, already one more than that of the
// directory holding the map.
struct DirectoryMapSave
{
    const std::map<std::string, DirectoryEntry>* dirs;
    unsigned depth;
};
struct DirectoryMapLoad
{
    std::map<std::string, DirectoryEntry>* dirs;
    unsigned depth;
};

template <class Archive>
void save(Archive& ar, const DirectorySave& node)
{
    // The test comes before the node writes anything, but the directories above it have already
    // written their fields. A tree that is too deep thus leaves an incomplete archive behind the
    // exception.
    checkDepth(node.depth);
    const DirectoryEntry& dir = *node.dir;
    // Writing recurses from here through DirectoryMapSave and back to DirectorySave for each
    // child, with the depth raised by one per level. Passing dir.dirs directly would use the
    // DirectoryEntry functions instead, which start again at depth 0.
    ar(make_nvp("name", dir.name), make_nvp("dirId", dir.dirId),
       make_nvp("contactAccessCondition", dir.contactAccessCondition),
       make_nvp("contactlessAccessCondition", dir.contactlessAccessCondition), make_nvp("files", dir.files),
       make_nvp("dirs", DirectoryMapSave{&dir.dirs, node.depth + 1}));
}

template <class Archive>
void save(Archive& ar, const DirectoryMapSave& map)
{
    // A count and then one key and value item per entry is the form that cereal gives a std::map.
    // The entries come out in ascending key order.
    ar(cereal::make_size_tag(static_cast<cereal::size_type>(map.dirs->size())));
    for (const auto& [key, dir] : *map.dirs) {
        // The depth is passed on unchanged, because it was raised when the map wrapper was made.
        // Raising it again would halve the permitted nesting.
        DirectorySave child{&dir, map.depth};
        ar(cereal::make_map_item(key, child));
    }
}

template <class Archive>
void load(Archive& ar, DirectoryLoad& node)
{
    // Testing before the fields are read stops the recursion at the limit, whatever the archive
    // holds further down.
    checkDepth(node.depth);
    DirectoryEntry& dir = *node.dir;
    // The fields go straight into the target, in the order used by save. For a child that target
    // is a local entry of the map loader, and for the root it is the caller's object.
    ar(make_nvp("name", dir.name), make_nvp("dirId", dir.dirId),
       make_nvp("contactAccessCondition", dir.contactAccessCondition),
       make_nvp("contactlessAccessCondition", dir.contactlessAccessCondition), make_nvp("files", dir.files),
       make_nvp("dirs", DirectoryMapLoad{&dir.dirs, node.depth + 1}));
}

template <class Archive>
void load(Archive& ar, DirectoryMapLoad& map)
{
    cereal::size_type count = 0;
    ar(cereal::make_size_tag(count));
    // Entries from before the load must not mix with the stored ones. Since the map is filled in
    // place, a read that fails later leaves it with the entries completed so far.
    map.dirs->clear();
    // The hint only speeds up insertion for keys that arrive in sorted order, as save writes them.
    // Keys in another order still end up in the right place.
    auto hint = map.dirs->begin();
    // The count only limits the loop and reserves nothing, so memory grows with the entries
    // actually read. If the count exceeds the data present, the read of the next entry throws.
    for (cereal::size_type i = 0; i < count; ++i) {
        std::string key;
        DirectoryEntry dir;
        // The child wrapper points at the local dir, so reading the item below fills key and dir
        // together. Both are complete before they are moved into the map.
        DirectoryLoad child{&dir, map.depth};
        ar(cereal::make_map_item(key, child));
        // A repeated key keeps the first entry.
        hint = map.dirs->emplace_hint(hint, std::move(key), std::move(dir));
    }
}

}  // namespace archive

template <class Archive>
void save(Archive& ar, const DirectoryEntry& dir)
{
    // save is called directly rather than through ar(...), so the wrapper adds no record level of
    // its own in the JSON. The function is found by argument-dependent lookup, as DirectorySave
    // lives in the archive namespace.
    save(ar, archive::DirectorySave{&dir, 0});
}

template <class Archive>
void load(Archive& ar, DirectoryEntry& dir)
{
    // The wrapper needs a name because load takes it by non-const reference, to which a temporary
    // does not bind.
    archive::DirectoryLoad node{&dir, 0};
    load(ar, node);
}

// ---------------------------------------------------------------------------------------------
// Card profile.

template <class Archive>
void serialize(Archive& ar, CryptoMechanism& mechanism)
{
    ar(make_nvp("minKeySize", mechanism.minKeySize), make_nvp("maxKeySize", mechanism.maxKeySize),
       make_nvp("mechanismCapabilities", mechanism.mechanismCapabilities));
}

// The fields of an application that are archived, the same both ways (App is const when saving).
template <class Archive, class App>
requires std::is_same_v<std::remove_const_t<App>, CardApplication>
void applicationFields(Archive& ar, App& app)
{
    // The constness of app selects the overload of polymorphicList: a const list gives the writing
    // wrapper, a non-const one the reading wrapper. Each list also fixes the declared class of its
    // entries, so on reading, a registered class that does not derive from it is rejected with an
    // exception. Null entries are dropped on reading.
    ar(make_nvp("name", app.name), make_nvp("aid", app.aid),
       make_nvp("localCredentials", archive::polymorphicList(app.localCredentials)),
       make_nvp("privateKeys", archive::polymorphicList(app.privateKeys)),
       make_nvp("publicKeys", archive::polymorphicList(app.publicKeys)),
       make_nvp("secretKeys", archive::polymorphicList(app.secretKeys)),
       make_nvp("certificates", archive::polymorphicList(app.certificates)),
       make_nvp("trustedCertificates", archive::polymorphicList(app.trustedCertificates)),
       make_nvp("opaqueDataObjects", archive::polymorphicList(app.opaqueDataObjects)),
       make_nvp("cryptoMechanisms", app.cryptoMechanisms), make_nvp("technicalPath", app.technicalPath),
       make_nvp("path", app.path), make_nvp("root", app.root), make_nvp("readOnly", app.readOnly),
       make_nvp("credObjectCreationPolicy", app.credObjectCreationPolicy));
}

template <class Archive>
void save(Archive& ar, const CardApplication& app)
{
    // The useful certificates are not archived.
    applicationFields(ar, app);
}

template <class Archive>
void load(Archive& ar, CardApplication& app)
{
    applicationFields(ar, app);
    // As these certificates are not in the archive, an application that already held some would
    // otherwise keep them alongside newly loaded content that they do not belong to.
    app.usefulCertificates.clear();
}

namespace archive {

/// The applications: per entry the valid byte and the application; empty entries are dropped.
struct ApplicationListLoad
{
    CardProfile::ApplicationList* list;
};

template <class Archive>
void load(Archive& ar, ApplicationListLoad& wrapper)
{
    // The applications are gathered in a local list, and the profile's list is replaced only after
    // the last entry, so a failed read leaves the former applications untouched.
    cereal::size_type count = 0;
    ar(cereal::make_size_tag(count));
    CardProfile::ApplicationList loaded;
    for (cereal::size_type i = 0; i < count; ++i) {
        std::unique_ptr<CardApplication> app;
        OwnedLoad<CardApplication> entry{&app};
        // OwnedRecordSave puts a record around "ptr_wrapper" when writing. That record takes no
        // bytes in binary, so the valid byte is the next thing to read here.
        ar(make_nvp("ptr_wrapper", entry));
        // With a count of 3 and a valid byte of 0 in the second entry, the list ends up with two
        // applications. Later code in this file can rely on the entries being non-null.
        if (app) loaded.push_back(std::move(app));
    }
    *wrapper.list = std::move(loaded);
}

}  // namespace archive

template <class Archive>
void save(Archive& ar, const CardProfile& profile)
{
    // Applications are written without a class name, since they are all exactly CardApplication: a
    // count, then a valid byte and the object for each. Credentials may be of several classes and
    // so go through polymorphic records, which store the class.
    ar(make_nvp("label", profile.label),
       make_nvp("applications", archive::OwnedListSave<CardApplication>{&profile.applications}),
       make_nvp("globalCredentials", archive::polymorphicList(profile.globalCredentials)),
       make_nvp("serialNumber", profile.serialNumber), make_nvp("manufacturerID", profile.manufacturerID),
       make_nvp("lastUpdatePath", profile.lastUpdatePath), make_nvp("lastUpdate", profile.lastUpdate),
       make_nvp("mechanismReference", profile.mechanismReference), make_nvp("profileGuid", profile.profileGuid),
       make_nvp("profileDescription", profile.profileDescription));
}

template <class Archive>
void load(Archive& ar, CardProfile& profile)
{
    // The rows must keep the order used in save. Members are replaced one after another, so an
    // exception partway leaves a mixture of loaded and former values in the profile.
    ar(make_nvp("label", profile.label), make_nvp("applications", archive::ApplicationListLoad{&profile.applications}),
       make_nvp("globalCredentials", archive::polymorphicList(profile.globalCredentials)),
       make_nvp("serialNumber", profile.serialNumber), make_nvp("manufacturerID", profile.manufacturerID),
       make_nvp("lastUpdatePath", profile.lastUpdatePath), make_nvp("lastUpdate", profile.lastUpdate),
       make_nvp("mechanismReference", profile.mechanismReference), make_nvp("profileGuid", profile.profileGuid),
       make_nvp("profileDescription", profile.profileDescription));
    // Global credentials are unique by reference; the first of a repeated reference stays.
    std::list<std::unique_ptr<Credential>> unique;
    // Dereferencing the entries needs no null test, because the reader of polymorphic lists has
    // dropped the null ones. Entries moved to unique leave a null pointer behind, but the loop
    // does not come back to them.
    for (auto& credential : profile.globalCredentials) {
        bool seen = false;
        // Each credential is compared with those already kept, so the order of the archive
        // decides: references 1, 2, 1 keep the first two entries and leave out the third. The work
        // grows with the square of the list's length.
        for (const auto& kept : unique) seen = seen || kept->_credentialID == credential->_credentialID;
        if (!seen) unique.push_back(std::move(credential));
    }
    // Replacing the list destroys the repeated credentials, which were still owned by the old one.
    profile.globalCredentials = std::move(unique);
}

}  // namespace scframework::datamodel

/// Every class and record that is archived on its own (saveBinary, loadBinary, saveJson), as X(Class).
#define SC_DATAMODEL_ARCHIVED_CLASSES(X) \
    X(AccessCondition)                   \
    X(AccessConditionRule)               \
    X(ObjectPath)                        \
    X(OpaqueDataObject)                  \
    X(CertificateObject)                 \
    X(X509CertificateObject)             \
    X(CertificateAttributObject)         \
    X(SecretKeyObject)                   \
    X(PrivateKeyObject)                  \
    X(PublicKeyObject)                   \
    X(RsaPrivateKeyObject)               \
    X(EcPrivateKeyObject)                \
    X(RsaPublicKeyObject)                \
    X(EcPublicKeyObject)                 \
    X(Credential)                        \
    X(PasswordCredential)                \
    X(BiometricCredential)               \
    X(ChallengeResponseCredential)       \
    X(PinAttribute)                      \
    X(BioInfo)                           \
    X(CryptoMechanism)                   \
    X(FileAccessConditions)              \
    X(DirectoryAccessConditions)         \
    X(FileEntry)                         \
    X(DirectoryEntry)                    \
    X(CardApplication)                   \
    X(CardProfile)
