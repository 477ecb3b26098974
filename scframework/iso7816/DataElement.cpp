// BER-TLV data elements: tag and length rules, encoders, and the element factories used by template rules.
#include "scframework/iso7816/DataElement.h"
#include "scframework/iso7816/TagConstants.h"

#include <cstring>

namespace scframework::iso7816 {

// Turns tags, lengths and values into BER-TLV bytes and back. Encoding takes two steps:
// getLength() sizes the buffer, then encode() writes through a bare pointer without knowing its
// end, so the two must agree for every element. A data object chains tag, length field and value.
// Reading measures the tag, then the length field, then the value, and reports malformed input as
// size 0, a null pointer or an empty optional.
Bytes DataElement::getEncoded() const
{
    Bytes out(getLength());
    if (out.size() > 0) encode(out.data());
    return out;
}

size_t ByteElement::encode(unsigned char* out) const
{
    out[0] = m_value;
    return 1;
}

size_t ShortElement::encode(unsigned char* out) const
{
    out[0] = static_cast<unsigned char>(m_value >> 8);
    out[1] = static_cast<unsigned char>(m_value);
    return 2;
}

size_t LongElement::encode(unsigned char* out) const
{
    // The shifts run 24, 16, 8, 0, so 0x01020304 is written as 01 02 03 04.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(m_value >> (24 - 8 * i));
    return 4;
}

// The magnitude of the value tells how many bytes the tag has; a rejected value returns parts with
// size 0. Class and constructed bit keep their positions in the first byte (masks 0xC0 and 0x20),
// so normalisedTag() can simply OR them back together.
BerTagParts decodeTagNumber(int32_t value)
{
    BerTagParts parts;
    if (value <= 0 || value > 0xFFFFFF) return parts;
    if (value < 0x100) {
        parts.tagClass = value & 0xC0;
        parts.constructed = value & 0x20;
        parts.number = value & 0x1F;
        parts.size = 1;
        return parts;
    }
    if (value < 0x10000) {
        const int first = value >> 8, second = value & 0xFF;
        // A two-byte tag needs all five low bits of the first byte set and the top bit of the
        // second clear. 0x5F2D passes and gives class 0x40, constructed 0 and number 0x2D.
        if ((first & 0x1F) != 0x1F || (second & 0x80) != 0) return parts;
        parts.tagClass = first & 0xC0;
        parts.constructed = first & 0x20;
        parts.number = second & 0x7F;
        parts.size = 2;
        return parts;
    }
    const int first = value >> 16, second = (value >> 8) & 0xFF, third = value & 0xFF;
    if ((first & 0x1F) != 0x1F || (second & 0x80) == 0 || (third & 0x80) != 0) return parts;
    parts.tagClass = first & 0xC0;
    parts.constructed = first & 0x20;
    // Each of the later bytes carries seven bits of the number: 0x7F8148 gives (1 << 7) | 0x48 =
    // 200.
    parts.number = ((second & 0x7F) << 7) | (third & 0x7F);
    parts.size = 3;
    return parts;
}

BerTagParts parseTagBytes(const unsigned char* bytes, size_t count)
{
    // At most three bytes keep the sum below within 24 bits, so the shift cannot overflow the
    // signed integer.
    if (!bytes || count == 0 || count > 3) return BerTagParts();
    int32_t value = 0;
    for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return decodeTagNumber(value);
}

// The input may run on past the tag, as only the continuation bits are followed. The result 0
// covers a tag that is cut off as well as one longer than three bytes. A first byte of 00 counts
// as a one-byte tag here, although decodeTagNumber() rejects it.
size_t berTagLength(const unsigned char* data, size_t length)
{
    if (!data || length == 0) return 0;
    if ((data[0] & 0x1F) != 0x1F) return 1;
    if (length >= 2 && (data[1] & 0x80) == 0) return 2;
    if (length >= 3 && (data[1] & 0x80) != 0 && (data[2] & 0x80) == 0) return 3;
    return 0;
}

// Reverses decodeTagNumber(); size 0 becomes 0, the value that BerTag treats as invalid.
static int32_t normalisedTag(const BerTagParts& parts)
{
    const int head = parts.tagClass | parts.constructed;
    switch (parts.size) {
        case 1:
            return head | parts.number;
        case 2:
            return ((head | 0x1F) << 8) | parts.number;
        case 3:
            // Number 200 with head 0x60 gives back 7F, then 0x80 | 1 = 81, then 48.
            return ((head | 0x1F) << 16) | ((0x80 | (parts.number >> 7)) << 8) | (parts.number & 0x7F);
        default:
            return 0;
    }
}

// A constructor cannot return a failure, so a bad value is stored as 0 and shows up through
// isValid().
BerTag::BerTag(int32_t value) : m_value(normalisedTag(decodeTagNumber(value))) {}

BerTag::BerTag(const unsigned char* bytes, size_t count) : m_value(normalisedTag(parseTagBytes(bytes, count))) {}

size_t BerTag::getLength() const
{
    // An invalid tag, held as 0, also counts as one byte and is encoded as a single 00.
    if (m_value < 0x100) return 1;
    if (m_value < 0x10000) return 2;
    return 3;
}

size_t BerTag::encode(unsigned char* out) const
{
    const size_t n = getLength();
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(m_value >> (8 * (n - 1 - i)));
    return n;
}

const unsigned char* BerTag::findValue(const unsigned char* data, size_t length) const
{
    const size_t tagSize = berTagLength(data, length);
    if (tagSize == 0) return nullptr;
    if (BerTag(data, tagSize) != *this) return nullptr;
    // The subtraction cannot wrap, because berTagLength() never returns more than length.
    const size_t lengthSize = berLengthFieldSize(data + tagSize, length - tagSize);
    if (lengthSize == 0) return nullptr;
    // For an empty value this may point just past the input, as with 5C 00, so it must not be read
    // before the value length is known.
    return data + tagSize + lengthSize;
}

std::unique_ptr<BerTag> createBerTag(const unsigned char* bytes, size_t count)
{
    // Parsing first lets the caller tell a bad tag by null instead of receiving a BerTag that
    // holds 0.
    if (parseTagBytes(bytes, count).size == 0) return nullptr;
    return std::make_unique<BerTag>(bytes, count);
}

size_t berLengthFieldSize(const unsigned char* data, size_t remaining)
{
    if (!data || remaining == 0) return 0;
    if (data[0] < 0x80) return 1;
    if (data[0] == 0x81 && remaining >= 2) return 2;
    if (data[0] == 0x82 && remaining >= 3) return 3;
    // Reached for 0x80, for 0x83 and above, and for a two- or three-byte field that the remaining
    // bytes cut short.
    return 0;
}

// The result 0 stands for an empty value and for a malformed field alike; createBerLength() keeps
// the two apart.
size_t decodeBerLength(const unsigned char* bytes, size_t size)
{
    const auto length = createBerLength(bytes, size);
    return length ? *length : 0;
}

std::optional<size_t> createBerLength(const unsigned char* bytes, size_t size)
{
    if (!bytes) return std::nullopt;
    if (size == 1 && bytes[0] < 0x80) return bytes[0];
    if (size == 2 && bytes[0] == 0x81) return bytes[1];
    // Longer forms than needed are accepted: 82 00 05 gives 5, just as 05 does.
    if (size == 3 && bytes[0] == 0x82) return (static_cast<size_t>(bytes[1]) << 8) | bytes[2];
    return std::nullopt;
}

// These thresholds must stay the same as those in encodeBerLength(), since buffers are sized here
// and filled there.
size_t berLengthSize(size_t n)
{
    if (n < 0x80) return 1;
    if (n < 0x100) return 2;
    return 3;
}

size_t encodeBerLength(size_t n, unsigned char* out)
{
    if (n < 0x80) {
        out[0] = static_cast<unsigned char>(n);
        return 1;
    }
    if (n < 0x100) {
        out[0] = 0x81;
        out[1] = static_cast<unsigned char>(n);
        return 2;
    }
    // Values of 64 KiB or more have no length form here; the field carries the low 16 bits.
    out[0] = 0x82;
    // A length of 300 (0x12C) is written as 82 01 2C.
    out[1] = static_cast<unsigned char>(n >> 8);
    out[2] = static_cast<unsigned char>(n);
    return 3;
}

void appendBerLength(std::vector<unsigned char>& out, size_t n)
{
    unsigned char field[3];
    const size_t size = encodeBerLength(n, field);
    out.insert(out.end(), field, field + size);
}

std::vector<unsigned char> encodeTlv(unsigned char tag, const std::vector<unsigned char>& value)
{
    std::vector<unsigned char> out;
    out.reserve(1 + berLengthSize(value.size()) + value.size());
    out.push_back(tag);
    appendBerLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

size_t DataObject::getLength() const
{
    const size_t valueLength = getValueLength();
    // A 200-byte value under a two-byte tag takes 2 + 2 + 200 = 204 bytes.
    return m_tag.getLength() + berLengthSize(valueLength) + valueLength;
}

size_t DataObject::encode(unsigned char* out) const
{
    size_t n = m_tag.encode(out);
    n += encodeBerLength(getValueLength(), out + n);
    // encodeValue() has to write exactly getValueLength() bytes, because the length field before
    // it already states that count.
    n += encodeValue(out + n);
    return n;
}

OctetString::OctetString(const unsigned char* data, size_t length)
{
    // A null pointer gives an empty string, whatever length says.
    if (data && length > 0) Bytes::operator=(Bytes(data, length));
}

OctetString::OctetString(const Bytes& bytes) : Bytes(bytes) {}

size_t OctetString::encode(unsigned char* out) const
{
    // memcpy must not be given a null pointer even for zero bytes, so an empty string skips it.
    if (size() > 0) std::memcpy(out, data(), size());
    return size();
}

ImplicitOctetString::ImplicitOctetString(const BerTag& tag, const unsigned char* data, size_t length)
    : DataObject(tag), m_value(data, length)
{
}

ImplicitOctetString::ImplicitOctetString(const BerTag& tag, const Bytes& bytes) : DataObject(tag), m_value(bytes) {}

TagList::TagList(const Bytes& tags) : ImplicitOctetString(tags::kTagList, tags) {}

DiscretionaryDo::DiscretionaryDo(const unsigned char* data, size_t length)
    : ImplicitOctetString(tags::kDiscretionaryData, data, length)
{
}

std::unique_ptr<ImplicitOctetString> createImplicitOctetString(const unsigned char* data, size_t length)
{
    if (!data) return nullptr;
    const size_t tagSize = berTagLength(data, length);
    if (tagSize == 0) return nullptr;
    auto tag = createBerTag(data, tagSize);
    // Catches a first byte of 00, which berTagLength() has let through.
    if (!tag) return nullptr;
    const size_t fieldSize = berLengthFieldSize(data + tagSize, length - tagSize);
    if (fieldSize == 0) return nullptr;
    const size_t valueLength = decodeBerLength(data + tagSize, fieldSize);
    // 53 02 AA BB passes, as 1 + 1 + 2 = 4; a trailing byte or a cut-off value breaks the
    // equality.
    if (tagSize + fieldSize + valueLength != length) return nullptr;
    return std::make_unique<ImplicitOctetString>(*tag, data + tagSize + fieldSize, valueLength);
}

// Unlike the byte and short factories, this one accepts any length and turns null input into an
// empty string.
std::unique_ptr<OctetString> createTypedOctetString(const unsigned char* value, size_t length)
{
    return std::make_unique<OctetString>(value, length);
}

std::unique_ptr<ByteElement> createTypedByteElement(const unsigned char* value, size_t length)
{
    if (!value || length != 1) return nullptr;
    return std::make_unique<ByteElement>(value[0]);
}

std::unique_ptr<ShortElement> createTypedShortElement(const unsigned char* value, size_t length)
{
    if (!value || length != 2) return nullptr;
    return std::make_unique<ShortElement>(static_cast<uint16_t>((value[0] << 8) | value[1]));
}

// Has the exact signature of DataElementFactory, which the typed version lacks because of its
// return type; the same goes for the two functions below.
std::unique_ptr<DataElement> createOctetString(const unsigned char* value, size_t length)
{
    return createTypedOctetString(value, length);
}

std::unique_ptr<DataElement> createByteElement(const unsigned char* value, size_t length)
{
    return createTypedByteElement(value, length);
}

std::unique_ptr<DataElement> createShortElement(const unsigned char* value, size_t length)
{
    return createTypedShortElement(value, length);
}

}  // namespace scframework::iso7816
