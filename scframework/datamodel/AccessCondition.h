// Access conditions, access rules and object paths: the small value records every data object carries.
#pragma once

#include <bitset>
#include <cstdint>
#include <list>
#include <utility>
#include <vector>

namespace scframework::datamodel {

/// The condition under which an operation is allowed: a code and up to two credential references.
///
/// Codes of `_acByte`: 0x00 everyone, 0x01 one password credential (`_credentialID`), 0x02 the user
/// (`_credentialID`, or the biometric `_credentialAltID` when not 0), 0x06 the administrator,
/// 0x0A one biometric credential (`_credentialID`), 0xFF nobody.
class AccessCondition
{
public:
    static constexpr std::uint8_t kEveryone = 0x00;
    static constexpr std::uint8_t kPassword = 0x01;
    static constexpr std::uint8_t kUser = 0x02;
    static constexpr std::uint8_t kAdministrator = 0x06;
    static constexpr std::uint8_t kBiometric = 0x0A;
    static constexpr std::uint8_t kNobody = 0xFF;

    /// Everyone, without a condition (code 0x00).
    static const AccessCondition ALWAYS;
    /// Nobody: the operation is never allowed (code 0xFF).
    static const AccessCondition NEVER;

    constexpr AccessCondition() = default;
    constexpr AccessCondition(std::uint8_t acByte, std::uint8_t credentialId, std::uint8_t credentialAltId = 0)
        : _acByte(acByte), _credentialID(credentialId), _credentialAltID(credentialAltId)
    {
    }
    constexpr AccessCondition(const AccessCondition&) = default;
    constexpr AccessCondition(AccessCondition&&) = default;
    constexpr AccessCondition& operator=(const AccessCondition&) = default;
    constexpr AccessCondition& operator=(AccessCondition&&) = default;
    constexpr virtual ~AccessCondition() = default;

    constexpr bool operator==(const AccessCondition& other) const
    {
        return _acByte == other._acByte && _credentialID == other._credentialID &&
               _credentialAltID == other._credentialAltID;
    }

    std::uint8_t _acByte = 0;
    std::uint8_t _credentialID = 0;
    std::uint8_t _credentialAltID = 0;
};

/// One access rule of an object: the operations it governs and the condition they need.
/// Bit n of `_operations` is the access mode n: 0 read, 1 update, 2 execute, 3 delete, 4 attribute,
/// 5 pso-cds, 6 pso-verif, 7 pso-decipher, 8 pso-encipher, 9 int-auth, 10 ext-auth.
struct AccessConditionRule
{
    enum Operation : std::size_t {
        kRead = 0,
        kUpdate = 1,
        kExecute = 2,
        kDelete = 3,
        kAttribute = 4,
        kPsoCds = 5,
        kPsoVerif = 6,
        kPsoDecipher = 7,
        kPsoEncipher = 8,
        kIntAuth = 9,
        kExtAuth = 10,
    };

    std::bitset<11> _operations;
    AccessCondition _accessCondition;

    bool operator==(const AccessConditionRule& other) const
    {
        return _operations == other._operations && _accessCondition == other._accessCondition;
    }
};

/// A file on the card: the components to select first (outermost first: application identifiers or
/// file-identifier paths) and the file identifier (0 when the path names no file).
struct ObjectPath
{
    ObjectPath() = default;
    explicit ObjectPath(std::uint16_t fileId) : id(fileId) {}
    ObjectPath(std::list<std::vector<unsigned char>> components, std::uint16_t fileId)
        : adfList(std::move(components)), id(fileId)
    {
    }
    ObjectPath(const ObjectPath&) = default;
    ObjectPath(ObjectPath&&) = default;
    ObjectPath& operator=(const ObjectPath&) = default;
    ObjectPath& operator=(ObjectPath&&) = default;

    /// No components and identifier 0.
    bool isEmpty() const { return id == 0 && adfList.empty(); }

    /// Same identifier, same number of components and, pairwise, the same bytes.
    bool equals(const ObjectPath& other) const;
    bool operator==(const ObjectPath& other) const { return equals(other); }

    std::list<std::vector<unsigned char>> adfList;
    std::uint16_t id = 0;
};

}  // namespace scframework::datamodel
