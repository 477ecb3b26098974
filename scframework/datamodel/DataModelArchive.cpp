// Archive functions of every data-model class, the polymorphic registrations and the archive roots.
//
// Writing goes through cereal's own machinery (including its polymorphic pointer records). Reading
// polymorphic pointers is done here rather than by cereal: cereal's loader leaks the object when the
// stored type is registered but does not derive from the list's class, and it would accept a type
// from any list. The byte layout is the same either way.
#include "scframework/datamodel/DataModelArchive.h"

#include <bitset>
#include <cstdint>
#include <sstream>
#include <tuple>
#include <type_traits>
#include <utility>

#include <cereal/archives/binary.hpp>
#include <cereal/archives/json.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/base_class.hpp>
#include <cereal/types/list.hpp>
#include <cereal/types/map.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/set.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include "scframework/datamodel/BoundedBinaryInputArchive.h"

namespace scframework::datamodel {

namespace {

using cereal::make_nvp;

/// Archive functions of a class hierarchy must match only their own class: a function for a base
/// would otherwise also match every derived class and clash with the derived class's own.
template <class T, class U>
concept Exactly = std::is_same_v<T, U>;

// ---------------------------------------------------------------------------------------------
// Registered polymorphic names.

template <class T>
struct ArchiveName;

#define SC_DATAMODEL_ARCHIVE_NAME(Class)             \
    template <>                                      \
    struct ArchiveName<Class>                        \
    {                                                \
        static constexpr const char* value = #Class; \
    };
SC_DATAMODEL_ARCHIVE_NAME(OpaqueDataObject)
SC_DATAMODEL_ARCHIVE_NAME(CertificateObject)
SC_DATAMODEL_ARCHIVE_NAME(X509CertificateObject)
SC_DATAMODEL_ARCHIVE_NAME(CertificateAttributObject)
SC_DATAMODEL_ARCHIVE_NAME(SecretKeyObject)
SC_DATAMODEL_ARCHIVE_NAME(PrivateKeyObject)
SC_DATAMODEL_ARCHIVE_NAME(PublicKeyObject)
SC_DATAMODEL_ARCHIVE_NAME(EcPrivateKeyObject)
SC_DATAMODEL_ARCHIVE_NAME(RsaPrivateKeyObject)
SC_DATAMODEL_ARCHIVE_NAME(EcPublicKeyObject)
SC_DATAMODEL_ARCHIVE_NAME(RsaPublicKeyObject)
SC_DATAMODEL_ARCHIVE_NAME(Credential)
SC_DATAMODEL_ARCHIVE_NAME(PasswordCredential)
SC_DATAMODEL_ARCHIVE_NAME(BiometricCredential)
SC_DATAMODEL_ARCHIVE_NAME(ChallengeResponseCredential)
#undef SC_DATAMODEL_ARCHIVE_NAME

using RegisteredClasses =
    std::tuple<OpaqueDataObject, CertificateObject, X509CertificateObject, CertificateAttributObject, SecretKeyObject,
               PrivateKeyObject, PublicKeyObject, EcPrivateKeyObject, RsaPrivateKeyObject, EcPublicKeyObject,
               RsaPublicKeyObject, Credential, PasswordCredential, BiometricCredential, ChallengeResponseCredential>;

// ---------------------------------------------------------------------------------------------
// Consistency of a loaded object: code elsewhere dispatches on the stored type numbers, so a class
// must not claim a type that belongs to another class.

[[noreturn]] void inconsistent(const char* className, const char* member, int value)
{
    throw cereal::Exception(std::string("archive corrupt: ") + className + " with " + member + " " +
                            std::to_string(value));
}

template <class T>
void checkLoaded(const T& object)
{
    if constexpr (std::is_same_v<T, RsaPrivateKeyObject> || std::is_same_v<T, RsaPublicKeyObject>) {
        if (object._keyType != kKeyTypeRsa) inconsistent(ArchiveName<T>::value, "_keyType", object._keyType);
    } else if constexpr (std::is_same_v<T, EcPrivateKeyObject> || std::is_same_v<T, EcPublicKeyObject>) {
        if (object._keyType != kKeyTypeEc) inconsistent(ArchiveName<T>::value, "_keyType", object._keyType);
    } else if constexpr (std::is_same_v<T, PrivateKeyObject> || std::is_same_v<T, PublicKeyObject>) {
        // RSA and EC keys always have classes of their own.
        if (object._keyType == kKeyTypeRsa || object._keyType == kKeyTypeEc)
            inconsistent(ArchiveName<T>::value, "_keyType", object._keyType);
    } else if constexpr (std::is_same_v<T, PasswordCredential>) {
        if (object._secretType != kSecretPassword)
            inconsistent(ArchiveName<T>::value, "_secretType", object._secretType);
    } else if constexpr (std::is_same_v<T, ChallengeResponseCredential>) {
        if (object._secretType != kSecretChallengeResponse)
            inconsistent(ArchiveName<T>::value, "_secretType", object._secretType);
    } else if constexpr (std::is_same_v<T, BiometricCredential>) {
        if (!isBiometricSecretType(object._secretType))
            inconsistent(ArchiveName<T>::value, "_secretType", object._secretType);
    } else {
        (void)object;
    }
}

// ---------------------------------------------------------------------------------------------
// Bit sets. Binary: a type byte 3, then the bits packed from the top bit of the first byte down.
// Text: {"type": 0, "data": the bits as a number}. Reading also accepts the other stored types of
// cereal's bit-set encoding: 0 a 4-byte number, 1 an 8-byte number, 2 a string of '0' and '1'.

enum BitsetType : std::uint8_t { kBitsUlong = 0, kBitsUllong = 1, kBitsString = 2, kBitsPacked = 3 };

template <std::size_t N>
struct ArchivedBits
{
    std::bitset<N>* bits;
};

template <std::size_t N>
ArchivedBits<N> bitsOf(const std::bitset<N>& bits)
{
    // Writing only reads the bits.
    return ArchivedBits<N>{const_cast<std::bitset<N>*>(&bits)};
}

template <class Archive>
constexpr bool kBinaryArchive =
    cereal::traits::is_output_serializable<cereal::BinaryData<std::uint32_t>, Archive>::value ||
    cereal::traits::is_input_serializable<cereal::BinaryData<std::uint32_t>, Archive>::value;

template <class Archive, std::size_t N>
void save(Archive& ar, const ArchivedBits<N>& wrapper)
{
    const std::bitset<N>& bits = *wrapper.bits;
    if constexpr (kBinaryArchive<Archive>) {
        ar(make_nvp("type", static_cast<std::uint8_t>(kBitsPacked)));
        std::uint8_t chunk = 0;
        std::uint8_t mask = 0x80;
        for (std::size_t i = 0; i < N; ++i) {
            if (bits[i]) chunk |= mask;
            mask = static_cast<std::uint8_t>(mask >> 1);
            if (mask == 0) {
                ar(chunk);
                chunk = 0;
                mask = 0x80;
            }
        }
        if (mask != 0x80) ar(chunk);
    } else {
        static_assert(N <= 32, "bit sets of the data model fit a 32-bit number");
        ar(make_nvp("type", static_cast<std::uint8_t>(kBitsUlong)));
        ar(make_nvp("data", static_cast<std::uint64_t>(bits.to_ulong())));
    }
}

template <std::size_t N, class Number>
std::bitset<N> bitsFromNumber(Number number)
{
    std::bitset<N> bits;
    for (std::size_t i = 0; i < N && i < sizeof(Number) * 8; ++i)
        if ((number >> i) & 1u) bits.set(i);
    return bits;
}

template <class Archive, std::size_t N>
void load(Archive& ar, ArchivedBits<N>& wrapper)
{
    std::uint8_t type = 0;
    ar(make_nvp("type", type));
    std::bitset<N> bits;
    switch (type) {
        case kBitsUlong: {
            std::uint32_t number = 0;
            ar(make_nvp("data", number));
            bits = bitsFromNumber<N>(number);
            break;
        }
        case kBitsUllong: {
            std::uint64_t number = 0;
            ar(make_nvp("data", number));
            bits = bitsFromNumber<N>(number);
            break;
        }
        case kBitsString: {
            std::string text;
            ar(make_nvp("data", text));
            for (char c : text)
                if (c != '0' && c != '1')
                    throw cereal::Exception("archive corrupt: bit-set text holds a character other than 0 and 1");
            // The first N characters are used; the last of them is bit 0.
            const std::size_t used = text.size() < N ? text.size() : N;
            for (std::size_t i = 0; i < used; ++i)
                if (text[used - 1 - i] == '1') bits.set(i);
            break;
        }
        case kBitsPacked: {
            std::uint8_t chunk = 0;
            std::uint8_t mask = 0;
            for (std::size_t i = 0; i < N; ++i) {
                if (mask == 0) {
                    ar(chunk);
                    mask = 0x80;
                }
                if (chunk & mask) bits.set(i);
                mask = static_cast<std::uint8_t>(mask >> 1);
            }
            break;
        }
        default:
            throw cereal::Exception("archive corrupt: unknown bit-set type " + std::to_string(type));
    }
    *wrapper.bits = bits;
}

// ---------------------------------------------------------------------------------------------
// Polymorphic pointer records, read side. The write side is cereal's.

constexpr std::uint32_t kPolymorphicNameFollows = 0x80000000u;
constexpr std::uint32_t kPolymorphicDeclaredClass = 0x40000000u;

template <class T>
struct PolymorphicLoad
{
    std::unique_ptr<T>* ptr;
};

/// "ptr_wrapper": the valid byte and, when set, the object as `T`.
template <class T>
struct OwnedLoad
{
    std::unique_ptr<T>* ptr;
};

template <class Archive, class T>
void load(Archive& ar, OwnedLoad<T>& wrapper)
{
    std::uint8_t valid = 0;
    ar(make_nvp("valid", valid));
    if (valid == 0) {
        wrapper.ptr->reset();
        return;
    }
    auto object = std::make_unique<T>();
    ar(make_nvp("data", *object));
    checkLoaded(*object);
    *wrapper.ptr = std::move(object);
}

template <class Declared, class Dynamic, class Archive>
void loadAs(Archive& ar, std::unique_ptr<Declared>& out, const std::string& name)
{
    if constexpr (std::is_base_of_v<Declared, Dynamic>) {
        std::unique_ptr<Dynamic> object;
        OwnedLoad<Dynamic> wrapper{&object};
        ar(make_nvp("ptr_wrapper", wrapper));
        out = std::move(object);
    } else {
        (void)ar;
        (void)out;
        throw cereal::Exception("archive corrupt: a " + name + " where a " + ArchiveName<Declared>::value + " belongs");
    }
}

template <class Declared, class Archive, class... Classes>
bool loadByName(Archive& ar, std::unique_ptr<Declared>& out, const std::string& name, std::tuple<Classes...>*)
{
    bool found = false;
    auto attempt = [&](auto* tag) {
        using Dynamic = std::remove_pointer_t<decltype(tag)>;
        if (found || name != ArchiveName<Dynamic>::value) return;
        found = true;
        loadAs<Declared, Dynamic>(ar, out, name);
    };
    (attempt(static_cast<Classes*>(nullptr)), ...);
    return found;
}

template <class Archive, class T>
void load(Archive& ar, PolymorphicLoad<T>& wrapper)
{
    std::unique_ptr<T>& out = *wrapper.ptr;
    std::uint32_t id = 0;
    ar(make_nvp("polymorphic_id", id));
    if (id == 0) {
        out.reset();
        return;
    }
    if (id & kPolymorphicDeclaredClass) {
        OwnedLoad<T> owned{&out};
        ar(make_nvp("ptr_wrapper", owned));
        return;
    }
    std::string name;
    if (id & kPolymorphicNameFollows) {
        ar(make_nvp("polymorphic_name", name));
        ar.registerPolymorphicName(id, name);
    } else {
        name = ar.getPolymorphicName(id);
    }
    if (!loadByName<T>(ar, out, name, static_cast<RegisteredClasses*>(nullptr)))
        throw cereal::Exception("archive corrupt: unregistered polymorphic type \"" + name + "\"");
}

/// A list of owned polymorphic objects; null entries are dropped.
template <class T>
struct PolymorphicListLoad
{
    std::list<std::unique_ptr<T>>* list;
};

template <class Archive, class T>
void load(Archive& ar, PolymorphicListLoad<T>& wrapper)
{
    cereal::size_type count = 0;
    ar(cereal::make_size_tag(count));
    std::list<std::unique_ptr<T>> loaded;
    for (cereal::size_type i = 0; i < count; ++i) {
        std::unique_ptr<T> entry;
        PolymorphicLoad<T> record{&entry};
        ar(record);
        if (entry) loaded.push_back(std::move(entry));
    }
    *wrapper.list = std::move(loaded);
}

template <class T>
PolymorphicListLoad<T> polymorphicList(std::list<std::unique_ptr<T>>& list)
{
    return PolymorphicListLoad<T>{&list};
}

/// A vector or list of records, read element by element. cereal would size the container to the
/// stored count first; a count that passes the archive's check (one byte per element) could still
/// ask for far more memory than the input justifies when the elements are large.
template <class Container>
struct SequenceLoad
{
    Container* container;
};

template <class Archive, class Container>
void load(Archive& ar, SequenceLoad<Container>& wrapper)
{
    cereal::size_type count = 0;
    ar(cereal::make_size_tag(count));
    Container loaded;
    for (cereal::size_type i = 0; i < count; ++i) {
        typename Container::value_type element{};
        ar(element);
        loaded.push_back(std::move(element));
    }
    *wrapper.container = std::move(loaded);
}

template <class Container>
SequenceLoad<Container> sequence(Container& container)
{
    return SequenceLoad<Container>{&container};
}

}  // namespace

// The archive functions of the data-model classes live in their namespace, where cereal finds them.
using cereal::make_nvp;

// ---------------------------------------------------------------------------------------------
// Records.

template <class Archive>
void serialize(Archive& ar, AccessCondition& condition)
{
    ar(make_nvp("_acByte", condition._acByte), make_nvp("_credentialID", condition._credentialID),
       make_nvp("_credentialAltID", condition._credentialAltID));
}

template <class Archive>
void save(Archive& ar, const AccessConditionRule& rule)
{
    ar(make_nvp("_operations", bitsOf(rule._operations)), make_nvp("_accessCondition", rule._accessCondition));
}

template <class Archive>
void load(Archive& ar, AccessConditionRule& rule)
{
    ar(make_nvp("_operations", ArchivedBits<11>{&rule._operations}),
       make_nvp("_accessCondition", rule._accessCondition));
}

template <class Archive>
void save(Archive& ar, const ObjectPath& path)
{
    ar(make_nvp("adfList", path.adfList), make_nvp("id", path.id));
}

template <class Archive>
void load(Archive& ar, ObjectPath& path)
{
    ar(make_nvp("adfList", sequence(path.adfList)), make_nvp("id", path.id));
}

// ---------------------------------------------------------------------------------------------
// Data objects.

template <class Archive, Exactly<DataObject> T>
void save(Archive& ar, const T& object)
{
    ar(make_nvp("label", object.label), make_nvp("priv", object.priv), make_nvp("modifiable", object.modifiable),
       make_nvp("copyable", object.copyable), make_nvp("destroyable", object.destroyable),
       make_nvp("defaultCredentialId", object.defaultCredentialId), make_nvp("userConsent", object.userConsent),
       make_nvp("accessConditionRules", object.accessConditionRules), make_nvp("path", object.path),
       make_nvp("lifeCycleState", object.lifeCycleState), make_nvp("size", object.size));
}

template <class Archive, Exactly<DataObject> T>
void load(Archive& ar, T& object)
{
    ar(make_nvp("label", object.label), make_nvp("priv", object.priv), make_nvp("modifiable", object.modifiable),
       make_nvp("copyable", object.copyable), make_nvp("destroyable", object.destroyable),
       make_nvp("defaultCredentialId", object.defaultCredentialId), make_nvp("userConsent", object.userConsent),
       make_nvp("accessConditionRules", sequence(object.accessConditionRules)), make_nvp("path", object.path),
       make_nvp("lifeCycleState", object.lifeCycleState), make_nvp("size", object.size));
}

template <class Archive, Exactly<OpaqueDataObject> T>
void serialize(Archive& ar, T& object)
{
    ar(make_nvp("DataObject", cereal::base_class<DataObject>(&object)), make_nvp("application", object.application),
       make_nvp("value", object.value), make_nvp("applicationOID", object.applicationOID));
}

template <class Archive, Exactly<CertificateObject> T>
void serialize(Archive& ar, T& object)
{
    ar(make_nvp("DataObject", cereal::base_class<DataObject>(&object)), make_nvp("value", object.value),
       make_nvp("category", object.category));
}

template <class Archive, Exactly<X509CertificateObject> T>
void serialize(Archive& ar, T& object)
{
    ar(make_nvp("CertificateObject", cereal::base_class<CertificateObject>(&object)), make_nvp("id", object.id),
       make_nvp("_trusted", object._trusted), make_nvp("_storedInCard", object._storedInCard));
}

template <class Archive, Exactly<CertificateAttributObject> T>
void serialize(Archive& ar, T& object)
{
    ar(make_nvp("CertificateObject", cereal::base_class<CertificateObject>(&object)));
}

// ---------------------------------------------------------------------------------------------
// Keys. "_keyType" follows "id" in the archive, unlike the declaration order.

template <class Archive, Exactly<KeyObject> T>
void save(Archive& ar, const T& key)
{
    ar(make_nvp("DataObject", cereal::base_class<DataObject>(&key)), make_nvp("id", key.id),
       make_nvp("_keyType", key._keyType), make_nvp("keySize", key.keySize),
       make_nvp("keyOperations", bitsOf(key.keyOperations)), make_nvp("keyProperties", bitsOf(key.keyProperties)),
       make_nvp("keyOperationAccess", key.keyOperationAccess), make_nvp("keyGen", key.keyGen),
       make_nvp("allowedMechanisms", key.allowedMechanisms), make_nvp("startDate", key.startDate),
       make_nvp("endDate", key.endDate), make_nvp("native", key.native));
}

template <class Archive, Exactly<KeyObject> T>
void load(Archive& ar, T& key)
{
    ar(make_nvp("DataObject", cereal::base_class<DataObject>(&key)), make_nvp("id", key.id),
       make_nvp("_keyType", key._keyType), make_nvp("keySize", key.keySize),
       make_nvp("keyOperations", ArchivedBits<14>{&key.keyOperations}),
       make_nvp("keyProperties", ArchivedBits<5>{&key.keyProperties}),
       make_nvp("keyOperationAccess", key.keyOperationAccess), make_nvp("keyGen", key.keyGen),
       make_nvp("allowedMechanisms", key.allowedMechanisms), make_nvp("startDate", key.startDate),
       make_nvp("endDate", key.endDate), make_nvp("native", key.native));
}

template <class Archive, Exactly<PublicKeyObject> T>
void serialize(Archive& ar, T& key)
{
    ar(make_nvp("KeyObject", cereal::base_class<KeyObject>(&key)), make_nvp("_publicKeyInfo", key._publicKeyInfo));
}

template <class Archive, Exactly<PrivateKeyObject> T>
void serialize(Archive& ar, T& key)
{
    ar(make_nvp("KeyObject", cereal::base_class<KeyObject>(&key)), make_nvp("_publicKeyInfo", key._publicKeyInfo));
}

namespace {
/// Secret key material keeps its place in the layout but is written empty: archives end up in shared
/// memory that every process of the session can read.
const std::vector<unsigned char> kWithheld;
}  // namespace

/// Reads a stored secret value and wipes it: key material found in an archive is not taken over.
template <class Archive>
void discardSecret(Archive& ar, const char* name)
{
    std::vector<unsigned char> found;
    ar(make_nvp(name, found));
    wipeBytes(found);
}

template <class Archive, Exactly<SecretKeyObject> T>
void save(Archive& ar, const T& key)
{
    ar(make_nvp("KeyObject", cereal::base_class<KeyObject>(&key)), make_nvp("value", kWithheld));
}

template <class Archive, Exactly<SecretKeyObject> T>
void load(Archive& ar, T& key)
{
    ar(make_nvp("KeyObject", cereal::base_class<KeyObject>(&key)));
    discardSecret(ar, "value");
}

template <class Archive, Exactly<RsaPrivateKeyObject> T>
void save(Archive& ar, const T& key)
{
    ar(make_nvp("PrivateKeyObject", cereal::base_class<PrivateKeyObject>(&key)),
       make_nvp("publicModulus", key.publicModulus), make_nvp("publicExponent", key.publicExponent),
       make_nvp("primeP", kWithheld), make_nvp("primeQ", kWithheld), make_nvp("exponentP", kWithheld),
       make_nvp("exponentQ", kWithheld), make_nvp("coefficient", kWithheld));
}

template <class Archive, Exactly<RsaPrivateKeyObject> T>
void load(Archive& ar, T& key)
{
    ar(make_nvp("PrivateKeyObject", cereal::base_class<PrivateKeyObject>(&key)),
       make_nvp("publicModulus", key.publicModulus), make_nvp("publicExponent", key.publicExponent));
    for (const char* name : {"primeP", "primeQ", "exponentP", "exponentQ", "coefficient"}) discardSecret(ar, name);
}

template <class Archive, Exactly<EcPrivateKeyObject> T>
void save(Archive& ar, const T& key)
{
    ar(make_nvp("PrivateKeyObject", cereal::base_class<PrivateKeyObject>(&key)), make_nvp("ecParams", key.ecParams),
       make_nvp("value", kWithheld));
}

template <class Archive, Exactly<EcPrivateKeyObject> T>
void load(Archive& ar, T& key)
{
    ar(make_nvp("PrivateKeyObject", cereal::base_class<PrivateKeyObject>(&key)), make_nvp("ecParams", key.ecParams));
    discardSecret(ar, "value");
}

template <class Archive, Exactly<RsaPublicKeyObject> T>
void serialize(Archive& ar, T& key)
{
    ar(make_nvp("PublicKeyObject", cereal::base_class<PublicKeyObject>(&key)),
       make_nvp("publicModulus", key.publicModulus), make_nvp("publicExponent", key.publicExponent));
}

template <class Archive, Exactly<EcPublicKeyObject> T>
void serialize(Archive& ar, T& key)
{
    ar(make_nvp("PublicKeyObject", cereal::base_class<PublicKeyObject>(&key)), make_nvp("ecParams", key.ecParams),
       make_nvp("ecPoint", key.ecPoint));
}

// ---------------------------------------------------------------------------------------------
// Credentials: every class writes the common members itself, flat, in archive order.

/// `Cred` is Credential or const Credential: the same rows serve writing and reading.
template <class Archive, class Cred>
void credentialMembers(Archive& ar, Cred& c)
{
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

template <class Archive, Exactly<Credential> T>
void serialize(Archive& ar, T& credential)
{
    credentialMembers(ar, credential);
}

template <class Archive, Exactly<PasswordCredential> T>
void serialize(Archive& ar, T& credential)
{
    credentialMembers(ar, credential);
    ar(make_nvp("_pinAttribute", credential._pinAttribute));
}

template <class Archive, Exactly<BiometricCredential> T>
void save(Archive& ar, const T& credential)
{
    credentialMembers(ar, static_cast<const Credential&>(credential));
    ar(make_nvp("_bioInfoList", credential._bioInfoList));
}

template <class Archive, Exactly<BiometricCredential> T>
void load(Archive& ar, T& credential)
{
    credentialMembers(ar, credential);
    ar(make_nvp("_bioInfoList", sequence(credential._bioInfoList)));
}

template <class Archive, Exactly<ChallengeResponseCredential> T>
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

namespace {

void checkDepth(unsigned depth)
{
    if (depth >= DirectoryEntry::kMaxDepth)
        throw cereal::Exception("directory tree deeper than " + std::to_string(DirectoryEntry::kMaxDepth) + " levels");
}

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
    checkDepth(node.depth);
    const DirectoryEntry& dir = *node.dir;
    ar(make_nvp("name", dir.name), make_nvp("dirId", dir.dirId),
       make_nvp("contactAccessCondition", dir.contactAccessCondition),
       make_nvp("contactlessAccessCondition", dir.contactlessAccessCondition), make_nvp("files", dir.files),
       make_nvp("dirs", DirectoryMapSave{&dir.dirs, node.depth + 1}));
}

template <class Archive>
void save(Archive& ar, const DirectoryMapSave& map)
{
    ar(cereal::make_size_tag(static_cast<cereal::size_type>(map.dirs->size())));
    for (const auto& [key, dir] : *map.dirs) {
        DirectorySave child{&dir, map.depth};
        ar(cereal::make_map_item(key, child));
    }
}

template <class Archive>
void load(Archive& ar, DirectoryLoad& node)
{
    checkDepth(node.depth);
    DirectoryEntry& dir = *node.dir;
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
    map.dirs->clear();
    auto hint = map.dirs->begin();
    for (cereal::size_type i = 0; i < count; ++i) {
        std::string key;
        DirectoryEntry dir;
        DirectoryLoad child{&dir, map.depth};
        ar(cereal::make_map_item(key, child));
        // A repeated key keeps the first entry.
        hint = map.dirs->emplace_hint(hint, std::move(key), std::move(dir));
    }
}

}  // namespace

template <class Archive>
void save(Archive& ar, const DirectoryEntry& dir)
{
    save(ar, DirectorySave{&dir, 0});
}

template <class Archive>
void load(Archive& ar, DirectoryEntry& dir)
{
    DirectoryLoad node{&dir, 0};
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

template <class Archive>
void save(Archive& ar, const CardApplication& app)
{
    // The useful certificates are not archived.
    ar(make_nvp("name", app.name), make_nvp("aid", app.aid), make_nvp("localCredentials", app.localCredentials),
       make_nvp("privateKeys", app.privateKeys), make_nvp("publicKeys", app.publicKeys),
       make_nvp("secretKeys", app.secretKeys), make_nvp("certificates", app.certificates),
       make_nvp("trustedCertificates", app.trustedCertificates), make_nvp("opaqueDataObjects", app.opaqueDataObjects),
       make_nvp("cryptoMechanisms", app.cryptoMechanisms), make_nvp("technicalPath", app.technicalPath),
       make_nvp("path", app.path), make_nvp("root", app.root), make_nvp("readOnly", app.readOnly),
       make_nvp("credObjectCreationPolicy", app.credObjectCreationPolicy));
}

template <class Archive>
void load(Archive& ar, CardApplication& app)
{
    ar(make_nvp("name", app.name), make_nvp("aid", app.aid),
       make_nvp("localCredentials", polymorphicList(app.localCredentials)),
       make_nvp("privateKeys", polymorphicList(app.privateKeys)),
       make_nvp("publicKeys", polymorphicList(app.publicKeys)), make_nvp("secretKeys", polymorphicList(app.secretKeys)),
       make_nvp("certificates", polymorphicList(app.certificates)),
       make_nvp("trustedCertificates", polymorphicList(app.trustedCertificates)),
       make_nvp("opaqueDataObjects", polymorphicList(app.opaqueDataObjects)),
       make_nvp("cryptoMechanisms", app.cryptoMechanisms), make_nvp("technicalPath", app.technicalPath),
       make_nvp("path", app.path), make_nvp("root", app.root), make_nvp("readOnly", app.readOnly),
       make_nvp("credObjectCreationPolicy", app.credObjectCreationPolicy));
    app.usefulCertificates.clear();
}

namespace {

/// The applications: per entry the valid byte and the application; empty entries are dropped.
struct ApplicationListLoad
{
    CardProfile::ApplicationList* list;
};

template <class Archive>
void load(Archive& ar, ApplicationListLoad& wrapper)
{
    cereal::size_type count = 0;
    ar(cereal::make_size_tag(count));
    CardProfile::ApplicationList loaded;
    for (cereal::size_type i = 0; i < count; ++i) {
        std::unique_ptr<CardApplication> app;
        OwnedLoad<CardApplication> entry{&app};
        ar(make_nvp("ptr_wrapper", entry));
        if (app) loaded.push_back(std::move(app));
    }
    *wrapper.list = std::move(loaded);
}

}  // namespace

template <class Archive>
void save(Archive& ar, const CardProfile& profile)
{
    ar(make_nvp("label", profile.label), make_nvp("applications", profile.applications),
       make_nvp("globalCredentials", profile.globalCredentials), make_nvp("serialNumber", profile.serialNumber),
       make_nvp("manufacturerID", profile.manufacturerID), make_nvp("lastUpdatePath", profile.lastUpdatePath),
       make_nvp("lastUpdate", profile.lastUpdate), make_nvp("mechanismReference", profile.mechanismReference),
       make_nvp("profileGuid", profile.profileGuid), make_nvp("profileDescription", profile.profileDescription));
}

template <class Archive>
void load(Archive& ar, CardProfile& profile)
{
    ar(make_nvp("label", profile.label), make_nvp("applications", ApplicationListLoad{&profile.applications}),
       make_nvp("globalCredentials", polymorphicList(profile.globalCredentials)),
       make_nvp("serialNumber", profile.serialNumber), make_nvp("manufacturerID", profile.manufacturerID),
       make_nvp("lastUpdatePath", profile.lastUpdatePath), make_nvp("lastUpdate", profile.lastUpdate),
       make_nvp("mechanismReference", profile.mechanismReference), make_nvp("profileGuid", profile.profileGuid),
       make_nvp("profileDescription", profile.profileDescription));
    // Global credentials are unique by reference; the first of a repeated reference stays.
    std::list<std::unique_ptr<Credential>> unique;
    for (auto& credential : profile.globalCredentials) {
        bool seen = false;
        for (const auto& kept : unique) seen = seen || kept->_credentialID == credential->_credentialID;
        if (!seen) unique.push_back(std::move(credential));
    }
    profile.globalCredentials = std::move(unique);
}

// ---------------------------------------------------------------------------------------------
// Roots.

namespace {

template <class T>
void loadRoot(BoundedBinaryInputArchive& ar, T& object)
{
    try {
        ar(object);
    } catch (const cereal::Exception&) {
        throw;
    } catch (const std::exception& e) {
        throw cereal::Exception(std::string("archive corrupt: ") + e.what());
    }
    checkLoaded(object);
}

template <class T>
std::unique_ptr<T> loadWholeRange(const unsigned char* data, std::size_t size)
{
    auto object = std::make_unique<T>();
    BoundedBinaryInputArchive ar(data, size);
    loadRoot(ar, *object);
    if (ar.remaining() != 0)
        throw cereal::Exception("archive corrupt: " + std::to_string(ar.remaining()) + " bytes after the end");
    return object;
}

template <class T>
std::vector<unsigned char> saveRoot(const T& object)
{
    std::ostringstream stream(std::ios::out | std::ios::binary);
    {
        cereal::BinaryOutputArchive ar(stream);
        ar(object);
    }
    const std::string bytes = stream.str();
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

template <class T>
std::string saveJsonRoot(const T& object, const std::string& rootName)
{
    std::ostringstream stream;
    {
        cereal::JSONOutputArchive ar(stream);
        ar(make_nvp(rootName, object));
    }
    return stream.str();
}

/// Lets cereal write a borrowed object as an owned pointer record.
struct Borrowed
{
    template <class T>
    void operator()(T*) const noexcept
    {
    }
};

}  // namespace

std::vector<unsigned char> saveCardProfileBinary(const CardProfile& profile)
{
    return saveRoot(profile);
}

std::unique_ptr<CardProfile> loadCardProfileBinary(const unsigned char* data, std::size_t size)
{
    return loadWholeRange<CardProfile>(data, size);
}

std::unique_ptr<CardProfile> loadCardProfileBinary(const std::vector<unsigned char>& bytes)
{
    return loadWholeRange<CardProfile>(bytes.data(), bytes.size());
}

void saveCardProfileBinary(cereal::BinaryOutputArchive& archive, const CardProfile& profile)
{
    archive(profile);
}

void loadCardProfileBinary(BoundedBinaryInputArchive& archive, CardProfile& profile)
{
    CardProfile loaded;
    loadRoot(archive, loaded);
    profile = std::move(loaded);
}

std::vector<unsigned char> saveDirectoryEntryBinary(const DirectoryEntry& root)
{
    return saveRoot(root);
}

DirectoryEntry loadDirectoryEntryBinary(const unsigned char* data, std::size_t size)
{
    return std::move(*loadWholeRange<DirectoryEntry>(data, size));
}

DirectoryEntry loadDirectoryEntryBinary(const std::vector<unsigned char>& bytes)
{
    return loadDirectoryEntryBinary(bytes.data(), bytes.size());
}

std::string saveCardProfileJson(const CardProfile* profile)
{
    const std::unique_ptr<const CardProfile, Borrowed> owned(profile);
    return saveJsonRoot(owned, "cardContent");
}

std::string saveCredentialMapJson(const CredentialMap& credentials)
{
    // The map holds borrowed pointers; the archive writes owned ones, so it gets clones (which
    // carry every archived member).
    std::map<unsigned char, std::unique_ptr<Credential>> owned;
    for (const auto& [reference, credential] : credentials)
        owned.emplace(reference, credential ? credential->clone() : nullptr);
    return saveJsonRoot(owned, "credentialMap");
}

template <class T>
std::vector<unsigned char> saveBinary(const T& object)
{
    return saveRoot(object);
}

template <class T>
std::unique_ptr<T> loadBinary(const unsigned char* data, std::size_t size)
{
    return loadWholeRange<T>(data, size);
}

template <class T>
std::string saveJson(const T& object, const std::string& rootName)
{
    return saveJsonRoot(object, rootName);
}

#define SC_DATAMODEL_ARCHIVE_ROOT(Class)                                                  \
    template std::vector<unsigned char> saveBinary<Class>(const Class&);                  \
    template std::unique_ptr<Class> loadBinary<Class>(const unsigned char*, std::size_t); \
    template std::string saveJson<Class>(const Class&, const std::string&);
SC_DATAMODEL_ARCHIVE_ROOT(AccessCondition)
SC_DATAMODEL_ARCHIVE_ROOT(AccessConditionRule)
SC_DATAMODEL_ARCHIVE_ROOT(ObjectPath)
SC_DATAMODEL_ARCHIVE_ROOT(OpaqueDataObject)
SC_DATAMODEL_ARCHIVE_ROOT(CertificateObject)
SC_DATAMODEL_ARCHIVE_ROOT(X509CertificateObject)
SC_DATAMODEL_ARCHIVE_ROOT(CertificateAttributObject)
SC_DATAMODEL_ARCHIVE_ROOT(SecretKeyObject)
SC_DATAMODEL_ARCHIVE_ROOT(PrivateKeyObject)
SC_DATAMODEL_ARCHIVE_ROOT(PublicKeyObject)
SC_DATAMODEL_ARCHIVE_ROOT(RsaPrivateKeyObject)
SC_DATAMODEL_ARCHIVE_ROOT(EcPrivateKeyObject)
SC_DATAMODEL_ARCHIVE_ROOT(RsaPublicKeyObject)
SC_DATAMODEL_ARCHIVE_ROOT(EcPublicKeyObject)
SC_DATAMODEL_ARCHIVE_ROOT(Credential)
SC_DATAMODEL_ARCHIVE_ROOT(PasswordCredential)
SC_DATAMODEL_ARCHIVE_ROOT(BiometricCredential)
SC_DATAMODEL_ARCHIVE_ROOT(ChallengeResponseCredential)
SC_DATAMODEL_ARCHIVE_ROOT(PinAttribute)
SC_DATAMODEL_ARCHIVE_ROOT(BioInfo)
SC_DATAMODEL_ARCHIVE_ROOT(CryptoMechanism)
SC_DATAMODEL_ARCHIVE_ROOT(FileAccessConditions)
SC_DATAMODEL_ARCHIVE_ROOT(DirectoryAccessConditions)
SC_DATAMODEL_ARCHIVE_ROOT(FileEntry)
SC_DATAMODEL_ARCHIVE_ROOT(DirectoryEntry)
SC_DATAMODEL_ARCHIVE_ROOT(CardApplication)
SC_DATAMODEL_ARCHIVE_ROOT(CardProfile)
#undef SC_DATAMODEL_ARCHIVE_ROOT

}  // namespace scframework::datamodel

// The fifteen polymorphic classes under their bare names, with their base-derived relations.
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::OpaqueDataObject, "OpaqueDataObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::CertificateObject, "CertificateObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::X509CertificateObject, "X509CertificateObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::CertificateAttributObject, "CertificateAttributObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::SecretKeyObject, "SecretKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::PrivateKeyObject, "PrivateKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::PublicKeyObject, "PublicKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::EcPrivateKeyObject, "EcPrivateKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::RsaPrivateKeyObject, "RsaPrivateKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::EcPublicKeyObject, "EcPublicKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::RsaPublicKeyObject, "RsaPublicKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::Credential, "Credential")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::PasswordCredential, "PasswordCredential")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::BiometricCredential, "BiometricCredential")
CEREAL_REGISTER_TYPE_WITH_NAME(scframework::datamodel::ChallengeResponseCredential, "ChallengeResponseCredential")

CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::DataObject, scframework::datamodel::OpaqueDataObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::DataObject, scframework::datamodel::CertificateObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::CertificateObject,
                                     scframework::datamodel::X509CertificateObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::CertificateObject,
                                     scframework::datamodel::CertificateAttributObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::DataObject, scframework::datamodel::KeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::KeyObject, scframework::datamodel::SecretKeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::KeyObject, scframework::datamodel::PrivateKeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::KeyObject, scframework::datamodel::PublicKeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::PrivateKeyObject,
                                     scframework::datamodel::EcPrivateKeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::PrivateKeyObject,
                                     scframework::datamodel::RsaPrivateKeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::PublicKeyObject, scframework::datamodel::EcPublicKeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::PublicKeyObject,
                                     scframework::datamodel::RsaPublicKeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::Credential, scframework::datamodel::PasswordCredential)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::Credential, scframework::datamodel::BiometricCredential)
CEREAL_REGISTER_POLYMORPHIC_RELATION(scframework::datamodel::Credential,
                                     scframework::datamodel::ChallengeResponseCredential)
