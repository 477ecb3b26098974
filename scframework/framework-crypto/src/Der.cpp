// Minimal DER reading and writing.
#include "scframework/framework-crypto/src/Der.h"

namespace scframework::crypto::detail {

// Reads DER through a shrinking window of pointer and remaining count: next() checks one header
// against what is left, hands back a pointer into the caller's buffer rather than a copy, and
// steps past the content. expect() adds a tag test, readTwoElementSequence() runs a second reader
// over the content of the outer one, and derTlv() goes the other way and builds an element.
// Returned pointers last only as long as the input buffer.
bool DerReader::next(uint8_t& tag, const uint8_t*& content, size_t& length)
{
    if (m_n < 2) return false;
    tag = m_p[0];
    if ((tag & 0x1F) == 0x1F) return false;  // multi-byte tags do not occur in these structures
    size_t pos = 2;
    size_t len = m_p[1];
    if (len & 0x80) {
        size_t count = len & 0x7F;
        if (count == 0 || count > 4 || m_n < 2 + count) return false;  // indefinite or oversized
        len = 0;
        for (size_t i = 0; i < count; ++i) len = (len << 8) | m_p[2 + i];
        // 81 7F is refused because 127 fits the short form, 82 00 80 for its leading zero; 81 80
        // gives 128.
        if (len < 0x80 || (count > 1 && m_p[2] == 0)) return false;  // not minimal: not DER
        pos += count;
    }
    // pos is at most m_n here, so the subtraction cannot wrap, while pos + len could with a 32-bit
    // size_t.
    if (len > m_n - pos) return false;
    content = m_p + pos;
    length = len;
    m_p += pos + len;
    m_n -= pos + len;
    return true;
}

// A tag mismatch still consumes the element, since next() has already advanced.
bool DerReader::expect(uint8_t tag, const uint8_t*& content, size_t& length)
{
    uint8_t t = 0;
    return next(t, content, length) && t == tag;
}

bool readTwoElementSequence(const uint8_t* der, size_t length, uint8_t firstTag, DerContent& first, uint8_t secondTag,
                            DerContent& second)
{
    DerReader top(der, length);
    const uint8_t* sequence = nullptr;
    size_t sequenceLength = 0;
    if (!top.expect(0x30, sequence, sequenceLength) || !top.atEnd()) return false;
    DerReader parts(sequence, sequenceLength);
    return parts.expect(firstTag, first.data, first.length) && parts.expect(secondTag, second.data, second.length) &&
           parts.atEnd();
}

std::vector<uint8_t> derTlv(uint8_t tag, const uint8_t* content, size_t length)
{
    std::vector<uint8_t> out;
    out.reserve(length + 6);
    out.push_back(tag);
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
    } else {
        uint8_t bytes[4];
        int count = 0;
        // Low byte first, then written in reverse: 300 is stored as 2C 01 and comes out as 82 01
        // 2C.
        for (size_t l = length; l > 0; l >>= 8) bytes[count++] = static_cast<uint8_t>(l & 0xFF);
        out.push_back(static_cast<uint8_t>(0x80 | count));
        while (count > 0) out.push_back(bytes[--count]);
    }
    if (length > 0) out.insert(out.end(), content, content + length);
    return out;
}

}  // namespace scframework::crypto::detail
