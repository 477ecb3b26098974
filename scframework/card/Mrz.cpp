// Machine-readable zones (ICAO 9303 TD1, TD2, TD3) and the ICAO data groups DG1, DG5 and DG7.
#include <algorithm>
#include <cctype>

#include "scframework/card/DataGroups.h"

namespace scframework::card {

// Splits the text of a travel document's machine-readable zone into fields and unpacks data groups
// from BER-TLV bytes. MrzData::parse drops line ends, picks a layout by length or, failing that,
// by the document code, and hands the text to that layout's parser, which cuts fields at fixed
// positions. The data-group functions share one TLV reader whose results point into the caller's
// bytes. parseDg1 returns the zone as unparsed text, so a caller passes it to MrzData::parse
// before asking for keySeedText. The method here is separate and tells whether at least one of a
// list of optional identity details is present.
bool IdentityData::wantsAdditionalDetails() const
{
    // The test is presence, not content. A newly added detail has no effect on the answer until it
    // joins this list.
    for (const Text* t : {&otherDetail1, &otherDetail2, &placeOfBirth, &permanentAddress, &permanentAddressSince,
                          &otherDetail3, &otherDetail4, &otherDetail5, &otherDetail6, &otherDetail7, &otherDetail8,
                          &temporaryAddresses, &foreignAddresses, &temporaryAddressesSince})
        if (t->has_value()) return true;
    return false;
}

}  // namespace scframework::card

namespace scframework::icao {

namespace {

// Every piece of the zone is text of the holder: kept in storage that is wiped when it goes.
using Text = MrzData::Text;

/// Characters [from, from + n) of text, fewer when the text ends first.
Text part(const Text& text, size_t from, size_t n)
{
    // substr throws when its start lies beyond the end, so a start outside the text is answered
    // with an empty piece instead.
    return from < text.size() ? text.substr(from, n) : Text();
}

// Reads past the end give a blank, so callers can test a character without checking the length
// first.
char at(const Text& text, size_t i)
{
    return i < text.size() ? text[i] : ' ';
}

Text fillersToBlanks(Text s)
{
    std::replace(s.begin(), s.end(), '<', ' ');
    return s;
}

// A double filler divides the two identifiers and a single one divides words within them.
// "DOE<<ANNA<MARIA<<<" gives primary "DOE" and secondary "ANNA MARIA", because the next double
// filler ends the second part and cuts off the padding.
void parseNames(const Text& field, MrzData& mrz)
{
    const size_t split = field.find("<<");
    if (split == Text::npos) {
        mrz.primaryIdentifier = fillersToBlanks(field);
        mrz.secondaryIdentifier.clear();  // a field without the separator holds no given names
        return;
    }
    mrz.primaryIdentifier = fillersToBlanks(field.substr(0, split));
    const size_t end = field.find("<<", split + 2);
    mrz.secondaryIdentifier =
        fillersToBlanks(field.substr(split + 2, end == Text::npos ? Text::npos : end - split - 2));
}

void setSex(MrzData& mrz, char c)
{
    mrz.sexCharacter = c;
    // M gives 1 and F gives 2; every other character, the filler included, gives 255. The raw
    // character is kept beside the number.
    mrz.sex = c == 'M' ? 1 : c == 'F' ? 2 : 255;
}

/// Text of the line from `from` up to the first filler after it (or the end of the line).
Text upToFiller(const Text& line, size_t from)
{
    if (from >= line.size()) return {};
    const size_t end = line.find('<', from);
    return line.substr(from, end == Text::npos ? Text::npos : end - from);
}

// Three lines of 30 characters stand back to back. The size test must come first, since the fixed
// substr and index accesses below rely on 90 characters; anything beyond them is ignored.
bool parseTd1(const Text& t, MrzData& m)
{
    if (t.size() < 90) return false;
    const Text l1 = t.substr(0, 30), l2 = t.substr(30, 30), l3 = t.substr(60, 30);
    m.issuingState = l1.substr(2, 3);
    // Fillers that pad a short number stay in the field, so keySeedText joins it exactly as it is
    // printed.
    m.documentNumber = l1.substr(5, 9);
    m.documentNumberCheckDigit = l1[14];
    if (m.documentNumberCheckDigit == '<') {
        // Extended document number: the rest runs on in the optional data, its check digit last.
        const Text more = upToFiller(l1, 15);
        // With "1237" after the filler, "123" is appended to the nine characters already taken and
        // '7' becomes the check digit. These characters belong to the number, so they are not also
        // reported as optional data.
        if (!more.empty()) {
            m.documentNumber += more.substr(0, more.size() - 1);
            m.documentNumberCheckDigit = more.back();
            m.optionalData.clear();
        }
    } else {
        m.optionalData = upToFiller(l1, 15);
    }
    m.dateOfBirth = l2.substr(0, 6);
    m.dateOfBirthCheckDigit = l2[6];
    setSex(m, l2[7]);
    m.dateOfExpiry = l2.substr(8, 6);
    m.dateOfExpiryCheckDigit = l2[14];
    m.nationality = l2.substr(15, 3);
    parseNames(l3, m);
    return true;
}

/// The fields TD2 and TD3 place alike: the issuing state and the names on the first line, the document number,
/// nationality, birth date, sex and expiry date at the start of the second.
void parseTwoLineFields(const Text& l1, const Text& l2, const Text& names, MrzData& m)
{
    m.issuingState = l1.substr(2, 3);
    parseNames(names, m);
    // The second line is cut at 0-8 number, 9 its digit, 10-12 nationality, 13-18 birth date, 19
    // its digit, 20 sex, 21-26 expiry date and 27 its digit. It therefore needs at least 28
    // characters; the callers pass 36 or 44.
    m.documentNumber = l2.substr(0, 9);
    m.documentNumberCheckDigit = l2[9];
    m.nationality = l2.substr(10, 3);
    m.dateOfBirth = l2.substr(13, 6);
    m.dateOfBirthCheckDigit = l2[19];
    setSex(m, l2[20]);
    m.dateOfExpiry = l2.substr(21, 6);
    m.dateOfExpiryCheckDigit = l2[27];
}

// Two lines of 36 characters, with the names filling the 31 that follow the first five of line
// one.
bool parseTd2(const Text& t, MrzData& m)
{
    if (t.size() < 72) return false;
    const Text l1 = t.substr(0, 36), l2 = t.substr(36, 36);
    parseTwoLineFields(l1, l2, l1.substr(5), m);
    Text optional = l2.substr(28, 7);
    // Fillers are removed wherever they stand, not just at the end, so "12<3<<<" becomes "123".
    optional.erase(std::remove(optional.begin(), optional.end(), '<'), optional.end());
    m.optionalData = optional;
    m.compositeCheckDigit = l2[35];
    // A filler in place of the check digit means the number continues in the optional data. This
    // runs after the fillers are gone, so the last character left is the real check digit: "1237"
    // adds "123" to the number and leaves '7' as the digit.
    if (m.documentNumberCheckDigit == '<' && !m.optionalData.empty()) {
        m.documentNumber += m.optionalData.substr(0, m.optionalData.size() - 1);
        m.documentNumberCheckDigit = m.optionalData.back();
        m.optionalData.clear();
    }
    return true;
}

// Two lines of 44 characters; the names take the remaining 39 of the first line.
bool parseTd3(const Text& t, MrzData& m)
{
    if (t.size() < 88) return false;
    const Text l1 = t.substr(0, 44), l2 = t.substr(44, 44);
    parseTwoLineFields(l1, l2, l1.substr(5, 39), m);
    return true;
}

}  // namespace

bool MrzData::parse(std::string_view input)
{
    // Line ends are not part of the zone, whether LF or CR LF.
    Text text;
    // The cast to unsigned char matters below: toupper has undefined behaviour for negative
    // values, which plain char can hold for bytes above 0x7F.
    text.reserve(input.size());
    for (char c : input)
        if (c != '\n' && c != '\r') text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Set before the layout is known because the fallback below reads it. It keeps its value even
    // when parsing then fails.
    documentCode = part(text, 0, 2);
    int layout = 0;
    // An exact length outranks the document code, so an 88-character zone starting with 'V' is
    // read as layout 3.
    if (text.size() == 90)
        layout = 1;
    else if (text.size() == 72)
        layout = 2;
    else if (text.size() == 88)
        layout = 3;
    else if (!documentCode.empty()) {
        // Other lengths are judged by the first letter. A 95-character text starting with 'I' is
        // read as layout 1 and its last five characters are ignored, while 80 characters starting
        // with 'P' select layout 3 and fail its size test.
        const char c = documentCode[0];
        if (c == 'A' || c == 'C' || c == 'I' || c == 'V')
            layout = 1;
        else if (c == 'P')
            layout = 3;
    }
    // Stored before the fields are read, so a nonzero format does not prove success; the return
    // value does.
    format = layout;
    switch (layout) {
        case 1:
            return parseTd1(text, *this);
        case 2:
            return parseTd2(text, *this);
        case 3:
            return parseTd3(text, *this);
        default:
            return false;
    }
}

// Codes starting with 'A' or 'C' can select a layout in parse but have no name here, and neither
// does an empty code; they give an empty string.
std::string MrzData::documentTypeName() const
{
    switch (at(documentCode, 0)) {
        case 'I':
            return "Identity card";
        case 'V':
            return "Visa";
        case 'P':
            return "Passport";
        default:
            return {};
    }
}

MrzData::~MrzData()
{
    for (Text* t : {&documentCode, &issuingState, &nationality, &documentNumber, &dateOfBirth, &dateOfExpiry,
                    &primaryIdentifier, &secondaryIdentifier, &optionalData})
        core::wipeString(*t);
    core::secureZero(&documentNumberCheckDigit, 1);
    core::secureZero(&dateOfBirthCheckDigit, 1);
    core::secureZero(&dateOfExpiryCheckDigit, 1);
}

// The order and the check digits are part of the seed, so the fields must come from a successful
// parse. A nine-character document number gives 9+1+6+1+6+1 = 24 characters; an extended number
// makes it longer.
Text MrzData::keySeedText() const
{
    return documentNumber + documentNumberCheckDigit + dateOfBirth + dateOfBirthCheckDigit + dateOfExpiry +
           dateOfExpiryCheckDigit;
}

// ---- data groups

namespace {

// A view that owns nothing: value points into the parsed buffer, which must outlive it.
struct Tlv
{
    int32_t tag = 0;
    const unsigned char* value = nullptr;
    size_t length = 0;
    size_t total = 0;  // tag, length and value
};

/// One TLV at data, every length checked against the bytes present.
bool readTlv(const unsigned char* data, size_t available, Tlv& out)
{
    const size_t tagSize = iso7816::berTagLength(data, available);
    // At least one byte must follow the tag, or there is no length field to read.
    if (tagSize == 0 || tagSize >= available) return false;
    const size_t lengthSize = iso7816::berLengthFieldSize(data + tagSize, available - tagSize);
    if (lengthSize == 0) return false;
    const size_t length = iso7816::decodeBerLength(data + tagSize, lengthSize);
    const size_t header = tagSize + lengthSize;
    // Comparing with the remaining bytes, rather than adding header and length, keeps a huge
    // length from wrapping around. With 5 bytes available and a 2-byte header, a length of 4
    // exceeds the 3 left and is refused.
    if (length > available - header) return false;
    out.tag = iso7816::BerTag(data, tagSize).getValue();
    out.value = data + header;
    out.length = length;
    out.total = header + length;
    return true;
}

/// The value of the outer template when the bytes start with it.
bool outer(const std::vector<unsigned char>& bytes, int32_t tag, Tlv& tlv)
{
    // Bytes that follow the template are tolerated; only its start and tag are checked.
    return !bytes.empty() && readTlv(bytes.data(), bytes.size(), tlv) && tlv.tag == tag;
}

/// The elements of a constructed TLV's value, in order; false when one of them does not fit.
bool readElements(const Tlv& group, std::vector<Tlv>& elements)
{
    for (size_t pos = 0; pos < group.length;) {
        Tlv e;
        if (!readTlv(group.value + pos, group.length - pos, e)) return false;
        elements.push_back(e);
        // Tag and length fields are both nonzero in size, so total is at least 2 and the loop
        // always advances. An empty group gives no elements and succeeds.
        pos += e.total;
    }
    return true;
}

template <class Group>
std::unique_ptr<Group> parseImages(const std::vector<unsigned char>& bytes, int32_t templateTag, int32_t imageTag)
{
    Tlv group;
    if (!outer(bytes, templateTag, group)) return nullptr;
    std::vector<Tlv> elements;
    if (!readElements(group, elements)) return nullptr;
    // The count element is mandatory but may stand anywhere, since the image search below starts
    // again from the first element.
    const auto count = std::find_if(elements.begin(), elements.end(), [](const Tlv& e) { return e.tag == 0x02; });
    if (count == elements.end()) return nullptr;
    auto result = std::make_unique<Group>();
    const int announced = numberFromLeadingBytes(count->value, count->length);
    // The count comes from the card: it never leads past the image elements that are there.
    size_t next = 0;
    // An announced 3 with two images present yields two, and an announced 1 yields only the first.
    // A zero or negative count yields an empty list, not a null result.
    for (int i = 0; i < announced; ++i) {
        while (next < elements.size() && elements[next].tag != imageTag) ++next;
        if (next == elements.size()) break;
        result->images.emplace_back(elements[next].value, elements[next].value + elements[next].length);
        ++next;
    }
    return result;
}

template <class Group>
std::unique_ptr<Group> parseBiometric(const std::vector<unsigned char>& bytes, int32_t templateTag, int defaultType)
{
    Tlv group;
    if (!outer(bytes, templateTag, group)) return nullptr;
    const Tlv* data = nullptr;
    const Tlv* info = nullptr;
    std::vector<Tlv> elements;
    if (!readElements(group, elements)) return nullptr;
    for (const Tlv& e : elements) {
        // The first element of each tag wins, in either order. The pointers refer into the vector,
        // which must not grow after this point.
        if (e.tag == 0x53 && !data) data = &e;
        if (e.tag == 0x7F61 && !info) info = &e;
    }
    if (!data || !info) return nullptr;
    auto result = std::make_unique<Group>();
    result->data.assign(data->value, data->length);
    result->templates = iso7816::parseBiometricInfoTemplateGroup(iso7816::Bytes(info->value, info->length), true, true,
                                                                 true, defaultType);
    return result;
}

}  // namespace

std::unique_ptr<DG2> parseDg2(const std::vector<unsigned char>& bytes)
{
    return parseBiometric<DG2>(bytes, 0x75, iso7816::biometric_type::kFacial);
}

std::unique_ptr<DG3> parseDg3(const std::vector<unsigned char>& bytes)
{
    return parseBiometric<DG3>(bytes, 0x63, iso7816::biometric_type::kFingerprint);
}

std::unique_ptr<DG4> parseDg4(const std::vector<unsigned char>& bytes)
{
    return parseBiometric<DG4>(bytes, 0x76, iso7816::biometric_type::kIris);
}

// A single byte is read as signed, so 0xFF gives -1 and parseImages takes no images. Two bytes are
// big-endian and unsigned: 01 2C gives 300. From four bytes on, the first four count, widened to
// uint32_t so that the top byte is not shifted into a sign bit.
int numberFromLeadingBytes(const unsigned char* bytes, size_t length)
{
    if (!bytes || length == 0) return 0;
    if (length == 1) return static_cast<int8_t>(bytes[0]);
    if (length < 4) return (bytes[0] << 8) | bytes[1];
    return static_cast<int>((uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
                            bytes[3]);
}

// Unlike the other data-group parsers, this one never returns null: a wrong template or a missing
// zone leaves mrz as constructed. It walks the elements itself and stops at the zone, so a
// malformed element after it does no harm.
std::unique_ptr<DG1> parseDg1(const std::vector<unsigned char>& bytes)
{
    auto dg1 = std::make_unique<DG1>();
    Tlv group;
    if (!outer(bytes, 0x61, group)) return dg1;
    for (size_t pos = 0; pos < group.length;) {
        Tlv e;
        if (!readTlv(group.value + pos, group.length - pos, e)) break;
        if (e.tag == 0x5F1F) {
            dg1->mrz.assign(reinterpret_cast<const char*>(e.value), e.length);
            break;
        }
        pos += e.total;
    }
    return dg1;
}

std::unique_ptr<DG5> parseDg5(const std::vector<unsigned char>& bytes)
{
    return parseImages<DG5>(bytes, 0x65, 0x5F40);
}

std::unique_ptr<DG7> parseDg7(const std::vector<unsigned char>& bytes)
{
    return parseImages<DG7>(bytes, 0x67, 0x5F43);
}

}  // namespace scframework::icao
