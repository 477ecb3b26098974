// The Dravia and Korsa data groups, decoded with their generated ASN.1 types.
#include "scframework/card/NationalReaders.h"

#include "dravia-eid.h"
#include "korsa-eid.h"
#include "scframework/core/StringUtils.h"

namespace scframework::card {

// Fills the cardholder record from national eID files. Each reader takes the members in groups,
// one group per file, and reads a file only when some member of its group holds a value on entry;
// that value, even an empty one, is the request. A decoded file then overwrites its members, while
// a failed one leaves them at their entry values. One decoded flag runs through all groups of a
// call, turns true at the first file that decodes, and decides at the end whether the data source
// may be set.
const ByteVector kDraviaDataAid = {0xE8, 0x28, 0xBD, 0x08, 0x0F, 0xA0, 0x00, 0x00,
                                   0x01, 0x67, 0x45, 0x44, 0x41, 0x54, 0x41};
const ByteVector kKorsaDataAid = {0xE8, 0x28, 0xBD, 0x08, 0x0F, 0xD2, 0x50, 0x47, 0x65, 0x6E, 0x65, 0x72, 0x69, 0x63};

// Handles both widths of wchar_t. Units up to 0xFFFF pass through unchanged, so surrogate pairs
// already present in 16-bit text stay pairs; only larger code points are split here.
std::u16string toUtf16(const std::wstring& text)
{
    std::u16string out;
    for (wchar_t wc : text) {
        const uint32_t c = static_cast<uint32_t>(wc);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            // Example: U+1F600 less 0x10000 is 0xF600; its upper bits give 0x3D and so 0xD83D, its
            // lower ten bits give 0x200 and so 0xDE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else if (c <= 0xFFFF) {
            out += static_cast<char16_t>(c);
        } else {
            // Values above 0x10FFFF have no UTF-16 form, so the replacement character takes their
            // place.
            out += u'\uFFFD';
        }
    }
    return out;
}

namespace {

/// Reads the file through the service's cache and decodes it; false on a missing file or bad data.
bool readDataGroupFile(CardService& service, const datamodel::ObjectPath& path, SNACC::AsnType& object, bool& decoded)
{
    ByteVector bytes;
    // An empty file counts as a missing one, so the decoder is not run on zero bytes.
    if (service.readFile(path, bytes, false, false) != service_code::kSuccess || bytes.empty()) return false;
    try {
        SNACC::AsnBuf in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        SNACC::AsnLen used = 0;
        object.BDec(in, used);
    } catch (...) {
        // Card data the decoder refuses: the members stay as they were.
        return false;
    }
    // Set only after a complete decode and not cleared on failure, so a later bad file cannot undo
    // an earlier success.
    decoded = true;
    return true;
}

datamodel::ObjectPath fileOf(const ByteVector& aid, uint16_t fid)
{
    return datamodel::ObjectPath({aid}, fid);
}

std::string utf8(const std::wstring& text)
{
    return core::wstringToUtf8(text);
}

template <class... Members>
bool anyRequested(const Members&... members)
{
    // Only the presence of a value counts: a member holding an empty string is still a request.
    return (members.has_value() || ...);
}

// Builds three parallel strings whose n-th pieces, split at "|||", belong to the same record. The
// list is dereferenced unchecked, so callers must rule out null first.
template <class SeqOf>
void residences(const SeqOf* list, IdentityData::Text& addresses, IdentityData::Text& since, IdentityData::Text& until)
{
    std::string a, s, u;
    bool first = true;
    for (const auto& record : *list) {
        if (!first) {
            a += "|||";
            s += "|||";
            u += "|||";
        }
        first = false;
        a += utf8(record.address);
        s += record.startDate;
        // A missing end date still fills its place: two records, the second open-ended, give the
        // first date followed by "|||---".
        u += record.endDate ? std::string(*record.endDate) : std::string("---");
    }
    // The outputs are assigned after the loop, so an exception during the conversion leaves them
    // as they were.
    addresses = a;
    since = s;
    until = u;
}

}  // namespace

uint32_t readDraviaIdentity(CardService& service, IdentityData& r)
{
    bool decoded = false;
    if (anyRequested(r.fullName, r.givenNames, r.surname, r.givenNamesWide, r.surnameWide, r.dateOfBirth, r.sex,
                     r.personalNumber, r.citizenship)) {
        draviaeid::DG01 dg;
        if (readDataGroupFile(service, fileOf(kDraviaDataAid, 0x0101), dg, decoded)) {
            r.givenNames = utf8(dg.firstName);
            r.surname = utf8(dg.lastName);
            r.givenNamesWide = toUtf16(dg.firstName);
            r.surnameWide = toUtf16(dg.lastName);
            // Must follow the two assignments above, since it dereferences both members.
            r.fullName = *r.givenNames + " " + *r.surname;
            r.dateOfBirth = std::string(dg.dateOfBirth);
            r.sex = std::string(dg.gender);
            r.personalNumber = std::string(dg.cardHolderPID);
            r.citizenship = utf8(dg.citizenship);
        }
    }
    if (anyRequested(r.placeOfBirth)) {
        draviaeid::DG02 dg;
        if (readDataGroupFile(service, fileOf(kDraviaDataAid, 0x0102), dg, decoded))
            r.placeOfBirth = utf8(dg.placeOfBirth);
    }
    if (anyRequested(r.documentNumber, r.dateOfIssue, r.dateOfExpiry, r.issuingAuthority)) {
        draviaeid::DG04 dg;
        if (readDataGroupFile(service, fileOf(kDraviaDataAid, 0x0104), dg, decoded)) {
            r.documentNumber = utf8(dg.documentSerialNo);
            r.dateOfIssue = std::string(dg.issuingDate);
            r.dateOfExpiry = std::string(dg.expiryDate);
            r.issuingAuthority = utf8(dg.issuingAuthority);
        }
    }
    if (anyRequested(r.permanentAddress, r.permanentAddressSince)) {
        draviaeid::DG06 dg;
        if (readDataGroupFile(service, fileOf(kDraviaDataAid, 0x0106), dg, decoded)) {
            r.permanentAddress = utf8(dg.permanentResidence);
            // A missing start date gives an empty string, not the "---" used for end dates in the
            // residence lists.
            r.permanentAddressSince = dg.startDate ? std::string(*dg.startDate) : std::string();
        }
    }
    if (anyRequested(r.temporaryAddresses, r.temporaryAddressesSince, r.temporaryAddressesUntil)) {
        draviaeid::DG07 dg;
        // The decoded flag is set before the list is tested, so a file without residences leaves
        // the three members alone yet still counts for the data source.
        if (readDataGroupFile(service, fileOf(kDraviaDataAid, 0x0107), dg, decoded) && dg.temporaryResidences &&
            !dg.temporaryResidences->empty())
            residences(dg.temporaryResidences, r.temporaryAddresses, r.temporaryAddressesSince,
                       r.temporaryAddressesUntil);
    }
    if (anyRequested(r.foreignAddresses, r.foreignAddressesSince, r.foreignAddressesUntil)) {
        draviaeid::DG08 dg;
        if (readDataGroupFile(service, fileOf(kDraviaDataAid, 0x0108), dg, decoded) && dg.externalResidences &&
            !dg.externalResidences->empty())
            residences(dg.externalResidences, r.foreignAddresses, r.foreignAddressesSince, r.foreignAddressesUntil);
    }
    // Fills the source only if it was requested and is still empty; a name already entered stays.
    if (r.dataSource && r.dataSource->empty() && decoded) r.dataSource = "EID";
    return service_code::kSuccess;
}

uint32_t readKorsaIdentity(CardService& service, IdentityData& r)
{
    bool decoded = false;
    if (anyRequested(r.documentNumber, r.givenNames, r.surname, r.personalNumber, r.givenNamesWide, r.surnameWide)) {
        korsaeid::DGInfoFile file;
        if (readDataGroupFile(service, fileOf(kKorsaDataAid, 0x5001), file, decoded)) {
            // The narrow members take the Latin spelling and the wide ones the Korsan spelling,
            // whereas the Dravia reader derives both from one text.
            r.givenNames = utf8(file.givenName.latin);
            r.surname = utf8(file.surname.latin);
            r.givenNamesWide = toUtf16(file.givenName.korsan);
            r.surnameWide = toUtf16(file.surname.korsan);
            r.documentNumber = utf8(file.documentNumber);
            r.personalNumber = utf8(file.psn);
        }
    }
    // Unlike the Dravia reader, this also replaces any source that is three characters long; other
    // non-empty lengths are kept.
    if (r.dataSource && (r.dataSource->empty() || r.dataSource->size() == 3) && decoded) r.dataSource = "EID";
    return service_code::kSuccess;
}

}  // namespace scframework::card
