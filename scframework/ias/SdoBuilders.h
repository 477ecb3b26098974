// Builders of IAS-ECC security data objects and the compact access conditions (ISO/IEC 7816-4 compact format:
// an access-mode byte followed by one security-condition byte per paired mode bit that is set).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scframework/ias/SecurityDataObjects.h"

namespace scframework::ias {

/// Condition bytes of the compact format.
namespace condition {
// Zero has a second role: merge treats a zero condition as the free one that wins over the others.
constexpr uint8_t kAlways = 0x00;
constexpr uint8_t kNever = 0xFF;
/// Condition of a credential verified in security environment `se`.
constexpr uint8_t credential(uint8_t se)
{
    // Environment 1 gives 11 and environment 2 gives 12. The value must stay below 16, or the sum
    // leaves the range 10 to 1F.
    return static_cast<uint8_t>(0x10 + se);
}
/// Condition of the administrator authenticated in security environment `se`.
constexpr uint8_t administrator(uint8_t se)
{
    // Environment 1 gives 31; the same limit of 15 keeps the result within 30 to 3F.
    return static_cast<uint8_t>(0x30 + se);
}
}  // namespace condition

/// The access-mode byte followed by the condition of every pair whose bit is set, in pair order.
Bytes encodeCompactSecurityAttributes(uint8_t accessMode, const std::vector<std::pair<uint8_t, uint8_t>>& pairs);

/// One compact access-condition group.
class AccessConditions
{
public:
    virtual ~AccessConditions() = default;
    // Each concrete class passes its own bit list to encodeWith, since the stored conditions do
    // not say which mode bit they belong to.
    virtual Bytes encode() const = 0;
    uint8_t getAccessMode() const { return accessMode; }
    const std::vector<uint8_t>& getSecurityConditions() const { return securityConditions; }

protected:
    // Conditions arrive in the order of the concrete class's bit list, with an entry for unset
    // bits as well; encoding skips those.
    AccessConditions(uint8_t accessMode, std::vector<uint8_t> conditions)
        : accessMode(accessMode), securityConditions(std::move(conditions))
    {
    }
    Bytes encodeWith(const std::vector<uint8_t>& modeBits) const;
    uint8_t accessMode;
    std::vector<uint8_t> securityConditions;
};

namespace detail {
// Position i in a list names the mode bit of condition i, in both the builder and the finished
// group. The lists run from the highest bit down, and the bytes are written in that order, so
// reordering one changes the encoding.
inline const std::vector<uint8_t> kSixModeBits = {0x40, 0x20, 0x10, 0x08, 0x02, 0x01};
inline const std::vector<uint8_t> kRsaPublicModeBits = {0x40, 0x20, 0x08, 0x02, 0x01};
inline const std::vector<uint8_t> kEcPublicModeBits = {0x40, 0x08, 0x02, 0x01};
}  // namespace detail

// N must equal the length of Bits. It sizes the constructor's array, and buildAs reads it as
// kConditions when it copies the builder's conditions.
#define TESSEL_IAS_CONDITIONS(Name, Bits, N)                                                           \
    class Name : public AccessConditions                                                               \
    {                                                                                                  \
    public:                                                                                            \
        static constexpr size_t kConditions = N;                                                       \
        Name(uint8_t accessMode, const std::array<uint8_t, N>& conditions)                             \
            : AccessConditions(accessMode, std::vector<uint8_t>(conditions.begin(), conditions.end())) \
        {                                                                                              \
        }                                                                                              \
        Bytes encode() const override { return encodeWith(Bits); }                                     \
    }
TESSEL_IAS_CONDITIONS(EFAccessConditions, detail::kSixModeBits, 6);
TESSEL_IAS_CONDITIONS(RsaPrivateKeyAccessConditions, detail::kSixModeBits, 6);
TESSEL_IAS_CONDITIONS(EccPrivateKeyAccessConditions, detail::kSixModeBits, 6);
TESSEL_IAS_CONDITIONS(SymmetricKeyAccessConditions, detail::kSixModeBits, 6);
TESSEL_IAS_CONDITIONS(RsaPublicKeyAccessConditions, detail::kRsaPublicModeBits, 5);
TESSEL_IAS_CONDITIONS(EccPublicKeyAccessConditions, detail::kEcPublicModeBits, 4);
#undef TESSEL_IAS_CONDITIONS

/// Collects one access-condition group, mode bit by mode bit. `T` is the concrete builder.
template <class T>
class ACBuilder
{
public:
    virtual ~ACBuilder() = default;
    /// True when the builder holds nothing that needs a group of its own.
    virtual bool isDone() { return accessMode == initialMode; }
    // Returns the builder to its constructed state for another group. The bit list is const and
    // stays as it is.
    virtual void reset()
    {
        accessMode = initialMode;
        std::fill(conditions.begin(), conditions.end(), 0);
    }

    /// Sets the mode bit of position i with its condition.
    T& set(size_t i, uint8_t condition)
    {
        // at() throws std::out_of_range for a bad position before anything is changed. The bit is
        // added with OR, so the initial 0x80 survives.
        accessMode = static_cast<uint8_t>(accessMode | modeBits.at(i));
        conditions.at(i) = condition;
        return static_cast<T&>(*this);
    }

    /// Takes over from `other` what can share this group; true when anything moved.
    bool merge(T& other)
    {
        // Walks both builders position by position, which works because two builders of the same
        // type share one bit list. Take mode 0x02 with 11 here: 12 in the other group conflicts
        // and stays there, 11 is absorbed, and 00 moves over and makes this condition 00. The
        // initial mode 0x80 is in no bit list, so neither group loses it.
        bool moved = false;
        for (size_t i = 0; i < modeBits.size(); ++i) {
            const uint8_t m = modeBits[i];
            if (!(other.accessMode & m)) continue;
            uint8_t& a = conditions[i];
            uint8_t& b = other.conditions[i];
            // The bit is not used here yet, so it is taken over with its condition unchanged.
            if (!(accessMode & m)) {
                accessMode = static_cast<uint8_t>(accessMode | m);
                a = b;
            } else if (a != 0 && b != 0 && a != b) {
                continue;  // conflicting conditions stay in the other group
            } else if (a == 0 || b == 0) {
                a = 0;  // free in one of the two
            }
            // Reached for moved and absorbed bits alike. Clearing the bit in the other group lets
            // its isDone() turn true once nothing is left.
            other.accessMode = static_cast<uint8_t>(other.accessMode & ~m);
            b = 0;
            moved = true;
        }
        return moved;
    }

    // Starts at the initial mode and gains bits through set() and merge().
    uint8_t accessMode;
    // Being const, this list rules out assigning one builder to another; reset() is the way to
    // reuse one.
    const std::vector<uint8_t> modeBits;
    // Same length as modeBits. An entry counts only while its bit is set in accessMode, so a 0
    // under an unset bit does not mean "always".
    std::vector<uint8_t> conditions;

protected:
    // Members are initialised in declaration order, so modeBits is filled before its size is taken
    // for conditions. The name initialMode means the parameter throughout this list, not the
    // member that is set last.
    ACBuilder(uint8_t initialMode, std::vector<uint8_t> bits)
        : accessMode(initialMode), modeBits(std::move(bits)), conditions(modeBits.size(), 0), initialMode(initialMode)
    {
    }
    template <class R>
    std::unique_ptr<R> buildAs() const
    {
        // The array has a fixed size while the vector does not, so the builder's bit list must not
        // be longer than the result's kConditions.
        std::array<uint8_t, R::kConditions> c{};
        std::copy(conditions.begin(), conditions.end(), c.begin());
        return std::make_unique<R>(accessMode, c);
    }

private:
    uint8_t initialMode;
};

// Bits must be the same list that the Result class encodes with; otherwise conditions would end up
// under the wrong mode bits.
#define TESSEL_IAS_AC_BUILDER(Name, Mode, Bits, Result)                     \
    class Name : public ACBuilder<Name>                                     \
    {                                                                       \
    public:                                                                 \
        Name() : ACBuilder<Name>(Mode, Bits) {}                             \
        std::unique_ptr<Result> build() const { return buildAs<Result>(); } \
    }
// Files start from mode 0x00 and the key builders from 0x80, so an empty file group encodes as 00
// and an empty key group as 80.
TESSEL_IAS_AC_BUILDER(ACFileBuilder, 0x00, detail::kSixModeBits, EFAccessConditions);
TESSEL_IAS_AC_BUILDER(ACRsaPrivateKeyBuilder, 0x80, detail::kSixModeBits, RsaPrivateKeyAccessConditions);
TESSEL_IAS_AC_BUILDER(ACEccPrivateKeyBuilder, 0x80, detail::kSixModeBits, EccPrivateKeyAccessConditions);
TESSEL_IAS_AC_BUILDER(ACSymmetricKeyBuilder, 0x80, detail::kSixModeBits, SymmetricKeyAccessConditions);
TESSEL_IAS_AC_BUILDER(ACRsaPublicKeyBuilder, 0x80, detail::kRsaPublicModeBits, RsaPublicKeyAccessConditions);
TESSEL_IAS_AC_BUILDER(ACEccPublicKeyBuilder, 0x80, detail::kEcPublicModeBits, EccPublicKeyAccessConditions);
#undef TESSEL_IAS_AC_BUILDER

/// Holds the control parameters of one SDO. `T` is the concrete builder.
template <class T>
class DOCPBuilder
{
public:
    using Self = T;
    virtual ~DOCPBuilder() = default;
// Defines a setter that takes its value by copy, moves it into the member and returns the concrete
// builder, so calls can be chained in any order. The class using it must define Self.
#define TESSEL_IAS_SETTER(Setter, Member, Type) \
    Self& Setter(Type value)                    \
    {                                           \
        Member = std::move(value);              \
        return static_cast<Self&>(*this);       \
    }
    TESSEL_IAS_SETTER(setSdoClass, sdoClass, uint8_t)
    TESSEL_IAS_SETTER(setSdoId, sdoId, uint8_t)
    TESSEL_IAS_SETTER(setSize, size, uint16_t)
    TESSEL_IAS_SETTER(setTryLimit, tryLimit, uint8_t)
    TESSEL_IAS_SETTER(setTriesRemaining, triesRemaining, uint8_t)
    TESSEL_IAS_SETTER(setCounterLimit, counterLimit, uint16_t)
    TESSEL_IAS_SETTER(setCounterRemaining, counterRemaining, uint16_t)
    TESSEL_IAS_SETTER(setUserConsent, userConsent, uint8_t)
    TESSEL_IAS_SETTER(setLabel, label, std::string)
    TESSEL_IAS_SETTER(setPrimarySecurityAttributes, primarySecurityAttributes, Bytes)
    TESSEL_IAS_SETTER(setSecondarySecurityAttributes, secondarySecurityAttributes, Bytes)
    TESSEL_IAS_SETTER(setProprietaryTemplate, proprietaryTemplate, Bytes)
    TESSEL_IAS_SETTER(setProprietaryData, proprietaryData, Bytes)

    uint8_t sdoClass = 0, sdoId = 0;
    // Written as the two-byte element 80, even when it is 0.
    uint16_t size = 0;
    // DOCP::encoded writes these two for symmetric keys alone, and then also when they are 0.
    uint8_t tryLimit = 0, triesRemaining = 0;
    // A counter left at 0 is omitted from the encoding.
    uint16_t counterLimit = 0, counterRemaining = 0;
    // Reaches the encoding of private keys only.
    uint8_t userConsent = 0;
    std::string label;
    // The two security attributes are written even when empty, as zero-length elements; the two
    // proprietary values are left out when empty.
    Bytes primarySecurityAttributes, secondarySecurityAttributes, proprietaryTemplate, proprietaryData;

protected:
    // The class given here replaces the member's default of 0, and setSdoClass can still change it
    // afterwards.
    explicit DOCPBuilder(uint8_t cls) : sdoClass(cls) {}
    template <class R>
    std::unique_ptr<R> buildAs() const
    {
        // Arguments go by position, and neighbours such as tryLimit and triesRemaining share a
        // type, so the compiler would not notice a swap. The order must follow the result's
        // constructor.
        return std::make_unique<R>(sdoClass, sdoId, label, tryLimit, triesRemaining, counterLimit, counterRemaining,
                                   userConsent, size, primarySecurityAttributes, secondarySecurityAttributes,
                                   proprietaryTemplate, proprietaryData);
    }
};

// Ties an SDO class to its result type, so a new builder starts with the right class and needs
// just an identifier.
#define TESSEL_IAS_DOCP_BUILDER(Name, Class, Result)                        \
    class Name : public DOCPBuilder<Name>                                   \
    {                                                                       \
    public:                                                                 \
        Name() : DOCPBuilder<Name>(Class) {}                                \
        std::unique_ptr<Result> build() const { return buildAs<Result>(); } \
    }
TESSEL_IAS_DOCP_BUILDER(DOCPRsaPublicKeyBuilder, sdo_class::kRsaPublicKey, DOCPRsaPublicKey);
TESSEL_IAS_DOCP_BUILDER(DOCPRsaPrivateKeyBuilder, sdo_class::kRsaPrivateKey, DOCPRsaPrivateKey);
TESSEL_IAS_DOCP_BUILDER(DOCPEcPublicKeyBuilder, sdo_class::kEcPublicKey, DOCPEcPublicKey);
TESSEL_IAS_DOCP_BUILDER(DOCPEcPrivateKeyBuilder, sdo_class::kEcPrivateKey, DOCPEcPrivateKey);
// Starts with the AES class, whereas DOUPSymmetricKeyBuilder starts with the triple DES one.
TESSEL_IAS_DOCP_BUILDER(DOCPSymmetricKeyBuilder, sdo_class::kAesKey, DOCPSymmetricKey);
#undef TESSEL_IAS_DOCP_BUILDER

/// Holds the class and identifier of one SDO's usage parameters. `T` is the concrete builder.
template <class T>
class DOUPBuilder
{
public:
    using Self = T;
    virtual ~DOUPBuilder() = default;
    TESSEL_IAS_SETTER(setSdoClass, sdoClass, uint8_t)
    TESSEL_IAS_SETTER(setSdoId, sdoId, uint8_t)
    uint8_t sdoClass = 0, sdoId = 0;

protected:
    DOUPBuilder() = default;
};

/// Adds the algorithm identifier of a key.
template <class T>
class DOUPKeyBuilder : public DOUPBuilder<T>
{
public:
    using Self = T;
    // Self is declared again in this template because names from a base that depends on T are not
    // found by plain lookup.
    TESSEL_IAS_SETTER(setAlgorithmReference, algorithmReference, Bytes)
    Bytes algorithmReference;

protected:
    // The base depends on T, so sdoClass has to be reached through this->.
    explicit DOUPKeyBuilder(uint8_t cls) { this->sdoClass = cls; }
};

class DOUPRsaPublicKeyBuilder : public DOUPKeyBuilder<DOUPRsaPublicKeyBuilder>
{
public:
    using Self = DOUPRsaPublicKeyBuilder;
    DOUPRsaPublicKeyBuilder() : DOUPKeyBuilder(sdo_class::kRsaPublicKey) {}
    TESSEL_IAS_SETTER(setModulus, modulus, Bytes)
    TESSEL_IAS_SETTER(setPublicExponent, publicExponent, Bytes)
    Bytes modulus, publicExponent;
    std::unique_ptr<DOUPRsaPublicKey> build() const;
};

class DOUPRsaPrivateKeyBuilder : public DOUPKeyBuilder<DOUPRsaPrivateKeyBuilder>
{
public:
    using Self = DOUPRsaPrivateKeyBuilder;
    DOUPRsaPrivateKeyBuilder() : DOUPKeyBuilder(sdo_class::kRsaPrivateKey) {}
    // The five private values are independent byte strings; nothing here checks that they are
    // present or fit together.
    TESSEL_IAS_SETTER(setPrimeP, primeP, Bytes)
    TESSEL_IAS_SETTER(setPrimeQ, primeQ, Bytes)
    TESSEL_IAS_SETTER(setExponentP, exponentP, Bytes)
    TESSEL_IAS_SETTER(setExponentQ, exponentQ, Bytes)
    TESSEL_IAS_SETTER(setCoefficient, coefficient, Bytes)
    Bytes primeP, primeQ, exponentP, exponentQ, coefficient;
    std::unique_ptr<DOUPRsaPrivateKey> build() const;
};

// Shared by both EC builders. The setters write into the members inherited from DOUPEcDomain, so a
// class using the macro must derive from it.
#define TESSEL_IAS_EC_DOMAIN_SETTERS                        \
    TESSEL_IAS_SETTER(setCurveOid, curveOid, Bytes)         \
    TESSEL_IAS_SETTER(setPrime, prime, Bytes)               \
    TESSEL_IAS_SETTER(setCoefficientA, coefficientA, Bytes) \
    TESSEL_IAS_SETTER(setCoefficientB, coefficientB, Bytes) \
    TESSEL_IAS_SETTER(setGenerator, generator, Bytes)       \
    TESSEL_IAS_SETTER(setOrder, order, Bytes)               \
    TESSEL_IAS_SETTER(setCofactor, cofactor, Bytes)

// Combines the key fields of one base with the curve parameters of the other, so both can be set
// in one chain of calls.
class DOUPEcPublicKeyBuilder : public DOUPKeyBuilder<DOUPEcPublicKeyBuilder>, public DOUPEcDomain
{
public:
    using Self = DOUPEcPublicKeyBuilder;
    DOUPEcPublicKeyBuilder() : DOUPKeyBuilder(sdo_class::kEcPublicKey) {}
    TESSEL_IAS_EC_DOMAIN_SETTERS
    TESSEL_IAS_SETTER(setPublicPoint, publicPoint, Bytes)
    Bytes publicPoint;
    std::unique_ptr<DOUPEccPublicKey> build() const;

private:
    // Views this builder as its curve part alone, which is the form the key constructor takes.
    const DOUPEcDomain& domain() const { return *this; }
};

class DOUPEcPrivateKeyBuilder : public DOUPKeyBuilder<DOUPEcPrivateKeyBuilder>, public DOUPEcDomain
{
public:
    using Self = DOUPEcPrivateKeyBuilder;
    DOUPEcPrivateKeyBuilder() : DOUPKeyBuilder(sdo_class::kEcPrivateKey) {}
    TESSEL_IAS_EC_DOMAIN_SETTERS
    TESSEL_IAS_SETTER(setPrivateValue, privateValue, Bytes)
    Bytes privateValue;
    std::unique_ptr<DOUPEccPrivateKey> build() const;

private:
    const DOUPEcDomain& domain() const { return *this; }
};
#undef TESSEL_IAS_EC_DOMAIN_SETTERS

/// Symmetric key values; class 8A (triple DES) unless set to 8B (AES).
class DOUPSymmetricKeyBuilder : public DOUPKeyBuilder<DOUPSymmetricKeyBuilder>
{
public:
    using Self = DOUPSymmetricKeyBuilder;
    DOUPSymmetricKeyBuilder() : DOUPKeyBuilder(sdo_class::kDesKey) {}
    TESSEL_IAS_SETTER(setFirstKeyValue, firstKeyValue, Bytes)
    TESSEL_IAS_SETTER(setSecondKeyValue, secondKeyValue, Bytes)
    Bytes firstKeyValue, thirdKeyValue, secondKeyValue;
    std::unique_ptr<DOUPSymmetricKeyData> build() const;
};
#undef TESSEL_IAS_SETTER

}  // namespace scframework::ias
