// BER-TLV data elements of ISO/IEC 7816-4: tags, lengths, byte-string and integer elements, data objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "scframework/core/IntBuffer.h"

namespace scframework::iso7816 {

using Bytes = core::IntBuffer<unsigned char>;

/// Anything that can write itself into bytes.
class DataElement
{
public:
    virtual ~DataElement() = default;
    /// Number of bytes that encode() writes.
    virtual size_t getLength() const = 0;
    /// Writes the encoding at out (getLength() bytes provided by the caller); returns the count.
    virtual size_t encode(unsigned char* out) const = 0;
    /// A buffer holding the encoding.
    Bytes getEncoded() const;
};

class ByteElement : public DataElement
{
public:
    explicit ByteElement(uint8_t value = 0) : m_value(value) {}
    size_t getLength() const override { return 1; }
    size_t encode(unsigned char* out) const override;
    uint8_t getValue() const { return m_value; }

private:
    uint8_t m_value;
};

class ShortElement : public DataElement
{
public:
    explicit ShortElement(uint16_t value = 0) : m_value(value) {}
    size_t getLength() const override { return 2; }
    size_t encode(unsigned char* out) const override;
    uint16_t getValue() const { return m_value; }

private:
    uint16_t m_value;
};

class LongElement : public DataElement
{
public:
    explicit LongElement(uint32_t value = 0) : m_value(value) {}
    size_t getLength() const override { return 4; }
    size_t encode(unsigned char* out) const override;
    uint32_t getValue() const { return m_value; }

private:
    uint32_t m_value;
};

/// Algorithm reference of MANAGE SECURITY ENVIRONMENT; P1 of the security commands.
class AlgorithmReference : public ByteElement
{
public:
    using ByteElement::ByteElement;
};
/// Key or PIN reference; P2 of the security commands.
class ReferenceDataQualifier : public ByteElement
{
public:
    using ByteElement::ByteElement;
};
/// Short EF identifier; 0 means none.
class Sfi : public ByteElement
{
public:
    using ByteElement::ByteElement;
};
/// Four-byte algorithm reference of MANAGE SECURITY ENVIRONMENT.
class AlgorithmLongReference : public LongElement
{
public:
    using LongElement::LongElement;
};

/// Class, constructed bit, number and size of a tag; size 0 marks an invalid tag.
struct BerTagParts
{
    int tagClass = 0;
    int constructed = 0;
    int number = 0;
    size_t size = 0;
};

BerTagParts decodeTagNumber(int32_t value);
BerTagParts parseTagBytes(const unsigned char* bytes, size_t count);
/// Size of the tag starting at data: 1 to 3, or 0 when there is no valid tag.
size_t berTagLength(const unsigned char* data, size_t length);

/// A BER tag of one to three bytes, held as the integer of its big-endian bytes.
class BerTag : public DataElement
{
public:
    explicit BerTag(int32_t value = 0);
    BerTag(const unsigned char* bytes, size_t count);
    size_t getLength() const override;
    size_t encode(unsigned char* out) const override;
    int32_t getValue() const { return m_value; }
    bool isValid() const { return m_value != 0; }
    bool operator==(const BerTag& other) const { return m_value == other.m_value; }
    bool operator!=(const BerTag& other) const { return m_value != other.m_value; }
    /// Position of the value when the TLV at data carries this tag with a well-formed length field, else null.
    /// The value length is not checked against length.
    const unsigned char* findValue(const unsigned char* data, size_t length) const;

private:
    int32_t m_value;
};

std::unique_ptr<BerTag> createBerTag(const unsigned char* bytes, size_t count);

/// Value of a length field of the given size (1, 2 or 3 bytes); 0 when the size does not match the form.
size_t decodeBerLength(const unsigned char* bytes, size_t size);
/// The length when size is 1, 2 or 3 and matches the form of the first byte.
std::optional<size_t> createBerLength(const unsigned char* bytes, size_t size);
/// Size of the length field at data (1, 2 or 3), or 0 when it is missing, malformed or cut off.
size_t berLengthFieldSize(const unsigned char* data, size_t remaining);
/// Size of the length field that encodes n.
size_t berLengthSize(size_t n);
/// Writes the length field for n; returns its size.
size_t encodeBerLength(size_t n, unsigned char* out);
/// Appends the length field for n.
void appendBerLength(std::vector<unsigned char>& out, size_t n);
/// A one-byte tag, the length field of the value and the value.
std::vector<unsigned char> encodeTlv(unsigned char tag, const std::vector<unsigned char>& value);

/// A tag-length-value object; subclasses supply the value.
class DataObject : public DataElement
{
public:
    explicit DataObject(const BerTag& tag) : m_tag(tag) {}
    size_t getLength() const override;
    size_t encode(unsigned char* out) const override;
    virtual size_t getValueLength() const = 0;
    virtual size_t encodeValue(unsigned char* out) const = 0;
    const BerTag& getTag() const { return m_tag; }

private:
    BerTag m_tag;
};

/// A byte string whose encoding is its bytes alone.
class OctetString : public Bytes, public DataElement
{
public:
    OctetString() = default;
    OctetString(const unsigned char* data, size_t length);
    explicit OctetString(const Bytes& bytes);
    size_t getLength() const override { return size(); }
    size_t encode(unsigned char* out) const override;
};

/// Application identifier (DF name).
class Aid : public OctetString
{
public:
    using OctetString::OctetString;
};
/// Concatenated two-byte file identifiers.
class Path : public OctetString
{
public:
    using OctetString::OctetString;
};

class ImplicitByteElement : public DataObject
{
public:
    ImplicitByteElement(const BerTag& tag, uint8_t value) : DataObject(tag), m_value(value) {}
    size_t getValueLength() const override { return 1; }
    size_t encodeValue(unsigned char* out) const override { return m_value.encode(out); }

private:
    ByteElement m_value;
};

class ImplicitShortElement : public DataObject
{
public:
    ImplicitShortElement(const BerTag& tag, uint16_t value) : DataObject(tag), m_value(value) {}
    size_t getValueLength() const override { return 2; }
    size_t encodeValue(unsigned char* out) const override { return m_value.encode(out); }

private:
    ShortElement m_value;
};

class ImplicitOctetString : public DataObject
{
public:
    ImplicitOctetString(const BerTag& tag, const unsigned char* data, size_t length);
    ImplicitOctetString(const BerTag& tag, const Bytes& bytes);
    size_t getValueLength() const override { return m_value.size(); }
    size_t encodeValue(unsigned char* out) const override { return m_value.encode(out); }
    OctetString getValue() const { return OctetString(m_value.data(), m_value.size()); }

protected:
    OctetString m_value;
};

/// Tag list data object (tag 5C).
class TagList : public ImplicitOctetString
{
public:
    explicit TagList(const Bytes& tags = Bytes());
    TagList(const TagList& other) = default;
};

/// Discretionary data object (tag 53).
class DiscretionaryDo : public ImplicitOctetString
{
public:
    DiscretionaryDo(const unsigned char* data, size_t length);
};

/// Reads exactly one TLV that fills the whole input; null otherwise.
std::unique_ptr<ImplicitOctetString> createImplicitOctetString(const unsigned char* data, size_t length);

/// Turns the value of a TLV into an element; null when the value does not fit the element.
using DataElementFactory = std::unique_ptr<DataElement> (*)(const unsigned char* value, size_t length);

std::unique_ptr<DataElement> createOctetString(const unsigned char* value, size_t length);
std::unique_ptr<DataElement> createByteElement(const unsigned char* value, size_t length);
std::unique_ptr<DataElement> createShortElement(const unsigned char* value, size_t length);
std::unique_ptr<OctetString> createTypedOctetString(const unsigned char* value, size_t length);
std::unique_ptr<ByteElement> createTypedByteElement(const unsigned char* value, size_t length);
std::unique_ptr<ShortElement> createTypedShortElement(const unsigned char* value, size_t length);

}  // namespace scframework::iso7816
