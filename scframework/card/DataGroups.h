// The cardholder record, the machine-readable zone parser and the ICAO data-group parsers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scframework/core/SecretString.h"
#include "scframework/iso7816/BiometricTemplates.h"
#include "scframework/iso7816/DataElement.h"

namespace scframework::card {

/// The cardholder record. A member is requested by engaging it (with an empty value); the services fill
/// only requested members.
struct IdentityData
{
    using Text = std::optional<std::string>;
    using WideText = std::optional<std::u16string>;
    Text dataSource, documentCode, documentType, issuingState, documentNumberWithOptionalData, documentNumber,
        optionalData, dateOfBirth, sex, dateOfExpiry, nationality, citizenship, fullName, surname, givenNames;
    WideText surnameWide, givenNamesWide;
    Text personalNumber, mrzText;
    bool facialImage = false, fingerprints = false, irisImage = false, displayedPortrait = false,
         displayedSignature = false;
    Text otherDetail1, otherDetail2, placeOfBirth, permanentAddress, permanentAddressSince, otherDetail3, otherDetail4,
        otherDetail5, otherDetail6, otherDetail7, otherDetail8, issuingAuthority, dateOfIssue, temporaryAddresses,
        foreignAddresses, temporaryAddressesSince, temporaryAddressesUntil, foreignAddressesSince,
        foreignAddressesUntil;

    /// True when any member of the additional-details data group is requested.
    bool wantsAdditionalDetails() const;
};

}  // namespace scframework::card

namespace scframework::icao {

/// A parsed machine-readable zone (TD1, TD2 or TD3).
struct MrzData
{
    /// The zone and every field of it are the holder's data, and the key seed is a PACE password: all held in
    /// storage that is wiped when it goes.
    using Text = core::SecretString;

    int format = 0;  ///< 0 unknown, 1 TD1, 2 TD2, 3 TD3
    Text documentCode, issuingState, nationality, documentNumber, dateOfBirth;
    char sexCharacter = ' ';
    int sex = 255;  ///< 1 'M', 2 'F', 255 otherwise
    Text dateOfExpiry;
    char documentNumberCheckDigit = ' ', dateOfBirthCheckDigit = ' ', dateOfExpiryCheckDigit = ' ',
         compositeCheckDigit = ' ';
    Text primaryIdentifier, secondaryIdentifier, optionalData;

    MrzData() = default;
    MrzData(const MrzData&) = default;
    MrzData& operator=(const MrzData&) = default;
    /// Short fields live inside the object: they are wiped with it.
    ~MrzData();

    /// True when a layout was recognised and parsed. Line ends (LF or CR LF) are dropped first.
    bool parse(std::string_view text);
    /// "Identity card", "Visa", "Passport" by the document code's first letter; empty otherwise.
    std::string documentTypeName() const;
    /// Document number, date of birth and date of expiry, each followed by its check digit.
    Text keySeedText() const;
};

/// Base of the data groups: only read, so they encode to nothing.
class DataGroup : public iso7816::DataElement
{
public:
    size_t getLength() const override { return 0; }
    size_t encode(unsigned char*) const override { return 0; }
};

class DG1 : public DataGroup
{
public:
    std::string mrz;
};

/// DG2 (face), DG3 (finger), DG4 (iris): the biometric data block and the information template group.
class BiometricDataGroup : public DataGroup
{
public:
    core::IntBuffer<unsigned char> data;  // wiped when the group goes
    std::unique_ptr<iso7816::BiometricInfoTemplateGroup> templates;
};
class DG2 : public BiometricDataGroup
{
};
class DG3 : public BiometricDataGroup
{
};
class DG4 : public BiometricDataGroup
{
};

/// DG5 (displayed portraits) and DG7 (displayed signatures).
class ImageDataGroup : public DataGroup
{
public:
    std::vector<std::vector<unsigned char>> images;
};
class DG5 : public ImageDataGroup
{
};
class DG7 : public ImageDataGroup
{
};

/// Always an object; its MRZ is empty when the bytes are not a DG1 (template 61 with 5F1F).
std::unique_ptr<DG1> parseDg1(const std::vector<unsigned char>& bytes);
/// Null when the template (75, 63 or 76 with 53 and 7F61) is not found.
std::unique_ptr<DG2> parseDg2(const std::vector<unsigned char>& bytes);
std::unique_ptr<DG3> parseDg3(const std::vector<unsigned char>& bytes);
std::unique_ptr<DG4> parseDg4(const std::vector<unsigned char>& bytes);
/// Null when the template (65 or 67 with 02 and the image elements) is not found.
std::unique_ptr<DG5> parseDg5(const std::vector<unsigned char>& bytes);
std::unique_ptr<DG7> parseDg7(const std::vector<unsigned char>& bytes);
/// The entry count of DG5 and DG7: one byte signed, two or three bytes as 16 bits, four or more as 32 bits.
int numberFromLeadingBytes(const unsigned char* bytes, size_t length);

}  // namespace scframework::icao
