// Internal to the data-model archives: the record shapes that several classes share (bit sets, owned and
// polymorphic pointer records, sequences read element by element, base-class members), the registered
// polymorphic names and the consistency checks of loaded objects.
//
// Pointer records are written and read here rather than by cereal's pointer support, in cereal's byte
// layout: that support registers classes and their relations from static constructors in every library
// that includes it, which every process that loads the library would pay for, and its polymorphic reader
// leaks the object when the stored type is registered but does not derive from the list's class, and
// accepts a type from any list.
#pragma once

#include <bitset>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <cereal/cereal.hpp>
#include <cereal/details/util.hpp>

#include "scframework/datamodel/CardProfile.h"
#include "scframework/datamodel/CertificateObject.h"
#include "scframework/datamodel/Credential.h"
#include "scframework/datamodel/DataObject.h"
#include "scframework/datamodel/KeyObject.h"

namespace scframework::datamodel::archive {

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

/// The fifteen classes that polymorphic records may hold, under their bare names.
using RegisteredClasses =
    std::tuple<OpaqueDataObject, CertificateObject, X509CertificateObject, CertificateAttributObject, SecretKeyObject,
               PrivateKeyObject, PublicKeyObject, EcPrivateKeyObject, RsaPrivateKeyObject, EcPublicKeyObject,
               RsaPublicKeyObject, Credential, PasswordCredential, BiometricCredential, ChallengeResponseCredential>;

// ---------------------------------------------------------------------------------------------
// Consistency of a loaded object: code elsewhere dispatches on the stored type numbers, so a class
// must not claim a type that belongs to another class.

[[noreturn]] inline void inconsistent(const char* className, const char* member, int value)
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

template <std::size_t N>
std::bitset<N> bitsFromText(const std::string& text)
{
    for (char c : text)
        if (c != '0' && c != '1')
            throw cereal::Exception("archive corrupt: bit-set text holds a character other than 0 and 1");
    // The first N characters are used; the last of them is bit 0.
    std::bitset<N> bits;
    const std::size_t used = text.size() < N ? text.size() : N;
    for (std::size_t i = 0; i < used; ++i)
        if (text[used - 1 - i] == '1') bits.set(i);
    return bits;
}

template <class Archive, std::size_t N>
std::bitset<N> loadPackedBits(Archive& ar)
{
    std::bitset<N> bits;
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
            bits = bitsFromText<N>(text);
            break;
        }
        case kBitsPacked:
            bits = loadPackedBits<Archive, N>(ar);
            break;
        default:
            throw cereal::Exception("archive corrupt: unknown bit-set type " + std::to_string(type));
    }
    *wrapper.bits = bits;
}

// ---------------------------------------------------------------------------------------------
// The members of a base class, in the derived class's own record under the base's name (the shape
// of cereal's base_class, without its registration of the two classes' relation).

template <class Base>
struct BaseMembers
{
    Base* base;
};

template <class Base, class Derived>
BaseMembers<Base> baseOf(const Derived* derived)
{
    static_assert(std::is_base_of_v<Base, Derived>, "a base of the class");
    // Writing only reads the members.
    return BaseMembers<Base>{const_cast<Base*>(static_cast<const Base*>(derived))};
}

template <class Archive, class Base>
void save(Archive& ar, const BaseMembers<Base>& members)
{
    const Base& base = *members.base;
    if constexpr (requires { save(ar, base); })
        save(ar, base);
    else
        serialize(ar, *members.base);
}

template <class Archive, class Base>
void load(Archive& ar, BaseMembers<Base>& members)
{
    if constexpr (requires { load(ar, *members.base); })
        load(ar, *members.base);
    else
        serialize(ar, *members.base);
}

// ---------------------------------------------------------------------------------------------
// Owned and polymorphic pointer records.

/// Bits of a stored "polymorphic_id": the name follows (its first use in the archive), or the object
/// is of the declared class itself; 0 is a null pointer.
inline constexpr std::uint32_t kPolymorphicNameFollows = 0x80000000u;
inline constexpr std::uint32_t kPolymorphicDeclaredClass = 0x40000000u;

/// "ptr_wrapper": the valid byte and, when set, the object as `T` (cereal's shape of the pointer).
template <class T>
struct OwnedSave
{
    const T* ptr;
};

template <class Archive, class T>
void save(Archive& ar, const OwnedSave<T>& wrapper)
{
    if (wrapper.ptr == nullptr) {
        ar(make_nvp("valid", static_cast<std::uint8_t>(0)));
        return;
    }
    ar(make_nvp("valid", static_cast<std::uint8_t>(1)));
    ar(make_nvp("data", *wrapper.ptr));
}

/// An owned pointer of a class that is not polymorphic: a record that holds its "ptr_wrapper".
template <class T>
struct OwnedRecordSave
{
    const T* ptr;
};

template <class Archive, class T>
void save(Archive& ar, const OwnedRecordSave<T>& wrapper)
{
    ar(make_nvp("ptr_wrapper", OwnedSave<T>{wrapper.ptr}));
}

/// A list of owned objects of a class that is not polymorphic: the count, then one record each.
template <class T>
struct OwnedListSave
{
    const std::list<std::unique_ptr<T>>* list;
};

template <class Archive, class T>
void save(Archive& ar, const OwnedListSave<T>& wrapper)
{
    ar(cereal::make_size_tag(static_cast<cereal::size_type>(wrapper.list->size())));
    for (const std::unique_ptr<T>& entry : *wrapper.list) ar(OwnedRecordSave<T>{entry.get()});
}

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

/// A pointer of declared class `T` as a polymorphic record: "polymorphic_id" 0 for none; the declared-class
/// bit and the object when it is a `T` itself; else the id of its class's name in this archive (with the
/// name the first time), then the object as its own class, which must be one of the registered classes.
template <class T>
struct PolymorphicSave
{
    const T* ptr;
};

template <class Archive>
void saveClassName(Archive& ar, const char* name)
{
    const std::uint32_t id = ar.registerPolymorphicType(name);
    ar(make_nvp("polymorphic_id", id));
    if (id & kPolymorphicNameFollows) {
        const std::string text(name);
        ar(make_nvp("polymorphic_name", text));
    }
}

template <class Declared, class Archive, class... Classes>
bool saveByClass(Archive& ar, const Declared& object, std::tuple<Classes...>*)
{
    bool saved = false;
    auto attempt = [&](auto* tag) {
        using Dynamic = std::remove_pointer_t<decltype(tag)>;
        if constexpr (std::is_base_of_v<Declared, Dynamic> && !std::is_same_v<Declared, Dynamic>) {
            if (saved || typeid(object) != typeid(Dynamic)) return;
            saved = true;
            saveClassName(ar, ArchiveName<Dynamic>::value);
            ar(make_nvp("ptr_wrapper", OwnedSave<Dynamic>{static_cast<const Dynamic*>(&object)}));
        } else {
            (void)tag;
        }
    };
    (attempt(static_cast<Classes*>(nullptr)), ...);
    return saved;
}

template <class Archive, class T>
void save(Archive& ar, const PolymorphicSave<T>& wrapper)
{
    const T* object = wrapper.ptr;
    if (object == nullptr) {
        ar(make_nvp("polymorphic_id", static_cast<std::uint32_t>(0)));
        return;
    }
    if (typeid(*object) == typeid(T)) {
        ar(make_nvp("polymorphic_id", kPolymorphicDeclaredClass));
        ar(make_nvp("ptr_wrapper", OwnedSave<T>{object}));
        return;
    }
    if (!saveByClass(ar, *object, static_cast<RegisteredClasses*>(nullptr)))
        throw cereal::Exception("Trying to save an unregistered polymorphic type (" +
                                cereal::util::demangle(typeid(*object).name()) + ").");
}

template <class T>
struct PolymorphicLoad
{
    std::unique_ptr<T>* ptr;
};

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

/// A list of owned polymorphic objects: the count, then one polymorphic record each.
template <class T>
struct PolymorphicListSave
{
    const std::list<std::unique_ptr<T>>* list;
};

template <class Archive, class T>
void save(Archive& ar, const PolymorphicListSave<T>& wrapper)
{
    ar(cereal::make_size_tag(static_cast<cereal::size_type>(wrapper.list->size())));
    for (const std::unique_ptr<T>& entry : *wrapper.list) ar(PolymorphicSave<T>{entry.get()});
}

/// A list of owned polymorphic objects, read; null entries are dropped.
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
PolymorphicListSave<T> polymorphicList(const std::list<std::unique_ptr<T>>& list)
{
    return PolymorphicListSave<T>{&list};
}

template <class T>
PolymorphicListLoad<T> polymorphicList(std::list<std::unique_ptr<T>>& list)
{
    return PolymorphicListLoad<T>{&list};
}

/// A map of owned polymorphic objects: the count, then per entry {"key", "value"} with the value as a
/// polymorphic record.
template <class Key, class T>
struct PolymorphicMapSave
{
    const std::map<Key, std::unique_ptr<T>>* map;
};

template <class Archive, class Key, class T>
void save(Archive& ar, const PolymorphicMapSave<Key, T>& wrapper)
{
    ar(cereal::make_size_tag(static_cast<cereal::size_type>(wrapper.map->size())));
    for (const auto& [key, value] : *wrapper.map) ar(cereal::make_map_item(key, PolymorphicSave<T>{value.get()}));
}

// ---------------------------------------------------------------------------------------------
// Sequences.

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

}  // namespace scframework::datamodel::archive
