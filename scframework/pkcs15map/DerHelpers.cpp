// DER, OID, time, integer and bit-string helpers of the PKCS#15 converters.
#include "scframework/pkcs15map/DerHelpers.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "scframework/core/StringUtils.h"
#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/DirectoryFile.h"

namespace scframework::pkcs15map {

using namespace scframework::iso7816_15;

// The runtime encodes into its own segmented buffer. ResetMode has to come before the bytes are
// taken, as it switches that buffer to reading; the segments are then copied into one contiguous
// block.
Bytes encodeDer(const SNACC::AsnType& object)
{
    SNACC::AsnBuf buf;
    object.BEnc(buf);
    buf.ResetMode();
    const unsigned long length = buf.length();
    Bytes out(length);
    if (length) buf.GetUSeg(out.data(), static_cast<long>(length));
    return out;
}

std::unique_ptr<Bytes> cloneBytes(const Bytes& bytes)
{
    return std::make_unique<Bytes>(bytes);
}

Bytes oidTextToDer(const std::string& text)
{
    SNACC::AsnOid oid(text.c_str());
    return encodeDer(oid);
}

// Returns an empty text for anything it cannot read: a wrong tag, an empty or indefinite length, a
// length beyond the buffer or a subidentifier over 64 bits. Bytes behind the element are ignored.
std::string oidDerToText(const Bytes& der)
{
    // Read by hand rather than through the runtime: the text is built from card data and must never
    // raise, and subidentifiers of any size must not overflow.
    if (der.size() < 2 || der[0] != 0x06) return {};
    std::size_t i = 1;
    std::size_t length = der[i++];
    if (length == 0x80 || length == 0) return {};
    // In the long form the low seven bits count the length octets that follow. At most four are
    // accepted, so the sum cannot overflow, and the count is checked against the bytes left before
    // they are read.
    if (length > 0x80) {
        const std::size_t count = length & 0x7F;
        if (count > 4 || count > der.size() - i) return {};
        length = 0;
        for (std::size_t k = 0; k < count; ++k) length = (length << 8) | der[i++];
        if (length == 0) return {};
    }
    if (length > der.size() - i) return {};
    const std::size_t end = i + length;
    std::string text;
    bool first = true;
    while (i < end) {
        std::uint64_t value = 0;
        bool more = true;
        while (i < end && more) {
            // Tested before the shift: a larger value would lose its top bits when moved up by
            // seven.
            if (value > (UINT64_MAX >> 7)) return {};
            value = (value << 7) | (der[i] & 0x7F);
            more = (der[i] & 0x80) != 0;
            ++i;
        }
        if (first) {
            // The first subidentifier packs two arcs as 40 * a + b, with a at most 2. So 0x2A (42)
            // gives 1.2 and 0x60 (96) gives 2.16; without the cap, 88 37 (1079) would give 26.39
            // where 2.999 is meant.
            std::uint64_t a = value / 40;
            if (a > 2) a = 2;
            text = std::to_string(a) + "." + std::to_string(value - 40 * a);
            first = false;
        } else {
            text += "." + std::to_string(value);
        }
    }
    return text;
}

// Removes a one-byte tag and a one-byte length without looking at them, so it fits only elements
// with up to 127 content bytes; with a longer length form, length octets would stay in front of
// the content.
Bytes stripTwoByteHeader(const Bytes& bytes)
{
    if (bytes.size() < 2) throw std::length_error("stripTwoByteHeader: fewer than two bytes");
    return Bytes(bytes.begin() + 2, bytes.end());
}

Bytes asnStringBytes(const SNACC::GeneralizedTime* time)
{
    if (!time) return {};
    return Bytes(time->begin(), time->end());
}

namespace {

// Also serves as the length check: text that ends before from + count gives false, so callers may
// index that range after a true result.
bool allDigits(const Bytes& text, std::size_t from, std::size_t count)
{
    if (text.size() < from + count) return false;
    for (std::size_t k = from; k < from + count; ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    return true;
}

// Does no checking; the caller must have passed both positions through allDigits first.
int twoDigits(const std::string& text, std::size_t at)
{
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// YYYYMMDDHHMM[SS] with calendar ranges; the rest (fraction, zone) is checked only for its characters.
bool plausibleGeneralizedTime(const Bytes& text)
{
    if (!allDigits(text, 0, 12)) return false;
    const std::string s(text.begin(), text.end());
    const int year = std::atoi(s.substr(0, 4).c_str());
    const int month = twoDigits(s, 4);
    const int day = twoDigits(s, 6);
    const int hour = twoDigits(s, 8);
    const int minute = twoDigits(s, 10);
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
    // The table allows 29 days in February, and this line takes the 29th back outside leap years:
    // 2000 and 2024 pass, 1900 and 2023 do not.
    if (month == 2 && day == 29 && !((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return false;
    if (hour > 23 || minute > 59) return false;
    std::size_t i = 12;
    // Seconds are optional. When two digits follow they must be at most 60, which admits a leap
    // second; a single stray digit is not consumed and ends in the final false.
    if (allDigits(text, 12, 2)) {
        if (twoDigits(s, 12) > 60) return false;
        i = 14;
    }
    if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        ++i;
        const std::size_t digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        // A decimal sign needs at least one digit after it.
        if (i == digits) return false;
    }
    if (i == text.size()) return true;
    // Z must be the last character. An offset needs exactly two or four digits up to the end of
    // the text, and their range is not checked.
    if (text[i] == 'Z') return i + 1 == text.size();
    if (text[i] == '+' || text[i] == '-')
        return (text.size() == i + 5 && allDigits(text, i + 1, 4)) ||
               (text.size() == i + 3 && allDigits(text, i + 1, 2));
    return false;
}

}  // namespace

// Wraps the checked text in a DER element and lets the runtime decode it. `time` is assigned only
// after that succeeds, so on false it keeps its earlier value.
bool bytesToGeneralizedTime(Bytes text, SNACC::GeneralizedTime* time)
{
    if (!time || text.empty() || !plausibleGeneralizedTime(text)) return false;
    // Tag 18 and a definite length in the short or long form, whatever the text's length.
    Bytes der{0x18};
    const std::size_t n = text.size();
    if (n < 0x80) {
        der.push_back(static_cast<std::uint8_t>(n));
    } else {
        Bytes len;
        // Inserting at the front puts the low byte last, giving the big-endian order of DER. A
        // text of 200 characters gets the header 18 81 C8.
        for (std::size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(v & 0xFF));
        der.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
        der.insert(der.end(), len.begin(), len.end());
    }
    der.insert(der.end(), text.begin(), text.end());
    try {
        SNACC::GeneralizedTime decoded;
        decodeDer(der, decoded);
        *time = decoded;
        return true;
    } catch (const SNACC::SnaccException&) {
        return false;
    }
}

// Needs fourteen digits and at least one more character, such as the Z. Fraction and zone are not
// evaluated: the fields hold the digits as written. On false `out` is unchanged.
bool generalizedTimeToTm(SNACC::GeneralizedTime time, std::tm& out)
{
    const Bytes text(time.begin(), time.end());
    if (text.size() < 15 || !allDigits(text, 0, 14)) return false;
    const std::string s(text.begin(), text.end());
    const int year = std::atoi(s.substr(0, 4).c_str());
    const int month = twoDigits(s, 4), day = twoDigits(s, 6);
    const int hour = twoDigits(s, 8), minute = twoDigits(s, 10), second = twoDigits(s, 12);
    // All zero is how cards say "never changed": keep it representable.
    const bool allZero = year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0;
    // Only the fourteen digits are passed on, so what follows them is not judged. All zeros would
    // fail on month 0, hence the exception, and come out as tm_year -1900, tm_mon -1 and tm_mday
    // 0.
    if (!allZero && !plausibleGeneralizedTime(Bytes(text.begin(), text.begin() + 14))) return false;
    std::tm result{};
    result.tm_year = year - 1900;
    result.tm_mon = month - 1;
    result.tm_mday = day;
    result.tm_hour = hour;
    result.tm_min = minute;
    result.tm_sec = second;
    result.tm_isdst = core::toLocalTime(std::time(nullptr)).tm_isdst;
    out = result;
    return true;
}

void octsToBytes(const SNACC::AsnOcts& octs, Bytes& out)
{
    out.assign(octs.c_ustr(), octs.c_ustr() + octs.Len());
}

// Empty input returns early and leaves `out` as it was, so pass a fresh object when empty content
// matters.
void bytesToOcts(const Bytes& bytes, SNACC::AsnOcts& out)
{
    if (bytes.empty()) return;
    out.Set(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads the octets as big-endian. With more than four, only the last four remain, and a set top
// bit gives a negative result: FF FF FF FF becomes -1.
void octsToInt(const SNACC::AsnOcts& octs, std::int32_t& out)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < octs.Len(); ++i) value = (value << 8) | octs.c_ustr()[i];
    out = static_cast<std::int32_t>(value);
}

// Writes the shortest big-endian form, so 0x012C becomes 01 2C. Zero produces no octets, and
// bytesToOcts then leaves `out` untouched.
void intToOcts(std::uint32_t v, SNACC::AsnOcts& out)
{
    Bytes octets;
    if (v > 0xFFFFFF) octets.push_back(static_cast<std::uint8_t>(v >> 24));
    if (v >= 0x10000) octets.push_back(static_cast<std::uint8_t>(v >> 16));
    if (v >= 0x100) octets.push_back(static_cast<std::uint8_t>(v >> 8));
    if (v != 0) octets.push_back(static_cast<std::uint8_t>(v));
    bytesToOcts(octets, out);
}

// Keeps the leading zero, unlike intToOcts: 5 becomes 00 05.
void shortToOcts(std::uint16_t value, SNACC::AsnOcts& out)
{
    const char octets[2] = {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
    out.Set(octets, 2);
}

// Differs from octsToInt for large values: it stops at INT_MAX and does not wrap, so 80 00 00 00
// gives 2147483647 here and a negative number there. Empty input gives 0.
int octsHexToInt(const SNACC::AsnOcts& octs)
{
    const std::string hex = core::bytesToHex(octs.c_ustr(), octs.Len());
    if (hex.empty()) return 0;
    const long value = std::strtol(hex.c_str(), nullptr, 16);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Checks that the buffer starts with a readable element. Bytes behind that element are not looked
// at.
void requireElement(const Bytes& bytes)
{
    if (iso7816_15::berElementLength(bytes.data(), bytes.size()) == 0)
        throw SNACC::SnaccException(__FILE__, __LINE__, "requireElement", "malformed element", DECODE_ERROR);
}

void setIntegerContent(SNACC::AsnInt& out, const Bytes& content)
{
    out = SNACC::AsnInt(reinterpret_cast<const char*>(content.data()), content.size(), false);
}

// A bit beyond the string's length counts as clear. DER drops trailing zero bits of named bit
// lists, so short strings are normal and must not be indexed directly.
bool bitSet(const SNACC::AsnBits& bits, std::size_t bit)
{
    return bit < bits.BitLen() && bits.GetBit(bit);
}

void keyUsageToBits(const KeyOperationBits& operations, KeyUsageFlags& out)
{
    out.clear();
    out.SetSize(10);
    for (std::size_t i = 0; i < 10; ++i)
        if (operations.test(i)) out.SetBit(i);
}

// Adds to `word` and never clears a bit, so the caller supplies the starting value.
void keyUsageFromBits(const KeyUsageFlags& flags, std::uint32_t& word)
{
    for (std::size_t i = 0; i < 10; ++i)
        if (bitSet(flags, i)) word |= 1u << i;
}

// Properties 1 and 2 trade places: property 2 goes to flag 1 and property 1 to flag 2.
// keyAccessFromBits makes the same swap, so a round trip returns the same set; change both
// together.
void keyAccessToBits(const KeyPropertyBits& properties, KeyAccessFlags& out)
{
    out.clear();
    out.SetSize(5);
    if (properties.test(0)) out.SetBit(0);
    if (properties.test(2)) out.SetBit(1);
    if (properties.test(1)) out.SetBit(2);
    if (properties.test(3)) out.SetBit(3);
    if (properties.test(4)) out.SetBit(4);
}

KeyPropertyBits keyAccessFromBits(const KeyAccessFlags& flags)
{
    KeyPropertyBits properties;
    properties.set(0, bitSet(flags, 0));
    properties.set(2, bitSet(flags, 1));
    properties.set(1, bitSet(flags, 2));
    properties.set(3, bitSet(flags, 3));
    properties.set(4, bitSet(flags, 4));
    return properties;
}

// Reads a big-endian two's complement number of at most maxOctets, and throws when it is longer.
// The limit counts a leading zero too: 128 is 00 80 and needs two octets. Callers must not pass
// more than 8, the width of the result.
std::int64_t integerValue(const SNACC::AsnInt& value, std::size_t maxOctets)
{
    const long n = value.length();
    if (n < 0 || static_cast<std::size_t>(n) > maxOctets)
        throw SNACC::SnaccException(__FILE__, __LINE__, "integerValue", "integer is too big for conversion to type",
                                    INTEGER_ERROR);
    const unsigned char* p = value.c_str();
    if (n == 0) return 0;
    // Starting at -1 extends the sign: FF 7F goes from -1 to -1 and then to -129. The shift is
    // done unsigned because shifting a negative value is not well defined in older C++ standards.
    std::int64_t result = (p[0] & 0x80) ? -1 : 0;
    for (long i = 0; i < n; ++i) result = static_cast<std::int64_t>((static_cast<std::uint64_t>(result) << 8) | p[i]);
    return result;
}

// Turns the map round to find a reference for each mechanism. When several references share a
// mechanism, the last one visited is used. Mechanisms the map does not hold are left out, so the
// output may be shorter than the input.
void mechanismsToAlgReferences(const std::vector<std::uint32_t>& mechanisms, const MechanismMap& map,
                               CommonKeyAttributesSeqOf& out)
{
    std::map<std::uint32_t, std::uint32_t> inverted;
    for (const auto& [reference, mechanism] : map) inverted[mechanism] = reference;
    for (std::uint32_t mechanism : mechanisms) {
        const auto it = inverted.find(mechanism);
        if (it == inverted.end()) continue;
        out.push_back(Reference(static_cast<AsnIntType>(it->second)));
    }
}

// Appends to `out` in the order of the references and skips those missing from the map. A
// reference longer than four octets makes integerValue throw.
void algReferencesToMechanisms(const CommonKeyAttributesSeqOf& references, const MechanismMap& map,
                               std::vector<std::uint32_t>& out)
{
    for (const auto& reference : references) {
        const auto value = static_cast<std::uint32_t>(integerValue(reference, 4));
        const auto it = map.find(value);
        if (it != map.end()) out.push_back(it->second);
    }
}

// Passes the listed numbers through, folds 103 into 8 and gives -1 for the rest, such as 2 or 10.
// The signed 64-bit result keeps -1 apart from every 32-bit input.
std::int64_t toMechanismId(std::uint32_t a)
{
    if (a <= 1 || (a >= 3 && a <= 9) || a == 13 || a == 14 || (a >= 64 && a <= 71) || (a >= 96 && a <= 102) ||
        (a >= 4160 && a <= 4170) || a == 4176)
        return a;
    if (a == 103) return 8;
    return -1;
}

void setEcKeyInfoCurve(const Bytes& curveOidDer, KeyInfoECPublicKey& out)
{
    SNACC::AsnOid oid;
    // Decoding comes before the allocations and before `out` is touched, so bytes that are not an
    // OID raise an error with nothing changed. The new parameter objects are then handed to `out`.
    decodeDer(curveOidDer, oid);
    const Bytes element = encodeDer(oid);
    auto* params = new PublicECParamAndOps;
    SNACC::AsnBuf* any = new SNACC::AsnBuf;
    any->PutSegRvs(reinterpret_cast<const char*>(element.data()), element.size());
    any->ResetMode();
    params->param.anyBuf = any;
    out.choiceId = KeyInfoECPublicKey::paramsAndOpsCid;
    out.paramsAndOps = params;
}

// True when the content consists of readable elements and filler up to its end, or up to the first
// filler byte if it ends with a copy. Unlike splitPlain, it also examines a remainder of one or
// two bytes.
bool derObjectsWhole(const Bytes& content)
{
    std::size_t at = 0;
    // A file that ends with the copy of a rewrite is read up to its end marker.
    KeptDirectoryEntries kept;
    const bool marked = keptDirectoryEntries(content, kept);
    for (;;) {
        if (marked && at < content.size() && (content[at] == 0x00 || content[at] == 0xFF)) return true;
        while (at < content.size() && (content[at] == 0x00 || content[at] == 0xFF)) ++at;
        if (at == content.size()) return true;
        const std::size_t length = iso7816_15::berElementLength(content.data() + at, content.size() - at);
        if (length == 0) return false;
        at += length;
    }
}

std::vector<Bytes> splitDerObjects(const Bytes& content)
{
    std::size_t end = 0;
    return splitDerObjects(content, end);
}

namespace {

/// The elements from the start up to the first element that cannot be read or fewer than 3 bytes; filler 00/FF
/// is skipped, unless `toMarker`: then the first filler byte ends the content.
std::vector<Bytes> splitPlain(const Bytes& content, std::size_t& end, bool toMarker)
{
    std::vector<Bytes> objects;
    std::size_t at = 0;
    for (;;) {
        if (toMarker && at < content.size() && (content[at] == 0x00 || content[at] == 0xFF)) break;
        while (at < content.size() && (content[at] == 0x00 || content[at] == 0xFF)) ++at;
        if (content.size() - at < 3) break;
        const std::size_t length = iso7816_15::berElementLength(content.data() + at, content.size() - at);
        if (length == 0) break;
        objects.emplace_back(content.begin() + at, content.begin() + at + length);
        at += length;
    }
    // With `toMarker` this is the position of the marker itself; otherwise filler before the
    // stopping point has already been skipped.
    end = at;
    return objects;
}

}  // namespace

// Recognises the copy from the back: two mark bytes, before them the length and the start as
// 16-bit big-endian numbers, then the copied entries and two guard bytes in front. `out` is filled
// only when all of it fits.
bool keptDirectoryEntries(const Bytes& content, KeptDirectoryEntries& out)
{
    const std::size_t n = content.size();
    if (n < kKeptEntriesTrailer || content[n - 2] != kKeptEntriesMark[0] || content[n - 1] != kKeptEntriesMark[1])
        return false;
    const std::size_t start = (static_cast<std::size_t>(content[n - 6]) << 8) | content[n - 5];
    const std::size_t length = (static_cast<std::size_t>(content[n - 4]) << 8) | content[n - 3];
    if (length > n - kKeptEntriesTrailer) return false;
    // With 300 bytes, a trailer of 6 and a length of 80, the copy begins at 214 and its guard at
    // 212.
    const std::size_t at = n - kKeptEntriesTrailer - length;
    // The four bytes leave room for a two-byte end marker at `start` and for the guard. The test
    // must come first, as it also keeps at - 2 from going below zero.
    if (start + 4 > at || content[at - 2] != kKeptEntriesGuard[0] || content[at - 1] != kKeptEntriesGuard[1])
        return false;
    out.start = start;
    out.at = at;
    out.entries.assign(content.begin() + static_cast<std::ptrdiff_t>(at),
                       content.begin() + static_cast<std::ptrdiff_t>(at + length));
    return true;
}

std::vector<Bytes> splitDerObjects(const Bytes& content, std::size_t& end)
{
    // A file that ends with the copy of a rewrite (KeptDirectoryEntries) is a directory rewritten in several
    // commands: its entries end at the first end marker (OpenSC's reading), since the copy lies behind it.
    KeptDirectoryEntries kept;
    const bool marked = keptDirectoryEntries(content, kept);
    std::vector<Bytes> objects = splitPlain(content, end, marked);
    // A rewrite cut short after its end marker hid the entries from its start on: the marker stands where the copy
    // says the change began, and bytes that are not padding follow it. The entries are read from the copy.
    if (!marked || end + 2 > content.size() || content[end] != 0x00 || content[end + 1] != 0x00 || kept.start != end ||
        kept.entries.empty())
        return objects;
    // Scans from behind the end marker up to the guard. With the marker at 100 and the copy at 214
    // these are bytes 102 to 211; if all are zero, the entries found so far are the complete list.
    const bool cut = std::any_of(content.begin() + static_cast<std::ptrdiff_t>(end + 2),
                                 content.begin() + static_cast<std::ptrdiff_t>(kept.at - 2),
                                 [](unsigned char b) { return b != 0x00; });
    if (!cut) return objects;
    std::size_t keptEnd = 0;
    std::vector<Bytes> more = splitPlain(kept.entries, keptEnd, true);
    // The copy is used only if it splits without a remainder; otherwise just the entries before
    // the marker are returned. `end` stays at the marker in both cases.
    if (keptEnd != kept.entries.size()) return objects;
    for (Bytes& entry : more) objects.push_back(std::move(entry));
    return objects;
}

}  // namespace scframework::pkcs15map
