// Lenient content decoder of the module's label string.
#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/asnutf8string2.h"

#include <cstddef>

namespace scframework::iso7816_15 {

namespace {

// Lead-octet rows: mask, value and number of continuation octets. Forms of four octets and more
// need more than 16 bits and are refused, so such text is read as ISO 8859-1.
struct LeadRow
{
    unsigned char mask;
    unsigned char value;
    int continuation;
};

constexpr LeadRow kRows[] = {
    {0x80, 0x00, 0}, {0xE0, 0xC0, 1}, {0xF0, 0xE0, 2}, {0xF8, 0xF0, 3}, {0xFC, 0xF8, 4}, {0xFE, 0xFC, 5},
};

bool decodeUtf8Bmp(const std::string& text, std::wstring& out)
{
    out.clear();
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const LeadRow* row = nullptr;
        for (const LeadRow& r : kRows) {
            if ((lead & r.mask) == r.value) {
                row = &r;
                break;
            }
        }
        if (row == nullptr || row->continuation > 2) return false;
        if (static_cast<std::size_t>(row->continuation) >= n - i) return false;
        unsigned long ch = lead & static_cast<unsigned char>(~row->mask);
        for (int k = 1; k <= row->continuation; ++k) {
            const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((c & 0xC0) != 0x80) return false;
            ch = (ch << 6) | (c & 0x3F);
        }
        out.push_back(static_cast<wchar_t>(ch));
        i += static_cast<std::size_t>(row->continuation) + 1;
    }
    return true;
}

// Segments of a constructed string may themselves be constructed; real encodings nest once at
// most, so a small bound costs nothing and keeps the recursion shallow.
constexpr unsigned kMaxSegmentNesting = 8;

// Joins the OCTET STRING segments of a constructed string whose content is len octets long and
// returns the octets consumed. Every segment length is checked against what is left.
SNACC::AsnLen joinSegments(const SNACC::AsnBuf& b, SNACC::AsnLen len, std::string& out, unsigned depth)
{
    FUNC("UTF8String2::BDecContent()");
    using namespace SNACC;
    if (depth > kMaxSegmentNesting)
        throw SnaccException(STACK_ENTRY, "constructed string nested too deeply", DECODE_ERROR);
    AsnLen used = 0;
    while (used < len) {
        const AsnTag tag = BDecTag(b, used);
        const AsnLen segLen = BDecLen(b, used);
        if (segLen == INDEFINITE_LEN || used > len || segLen > len - used)
            throw SnaccException(STACK_ENTRY, "length problem on decoding constructed string", DECODE_ERROR);
        if (tag == MAKE_TAG_ID(UNIV, PRIM, OCTETSTRING_TAG_CODE)) {
            if (segLen > 0) {
                std::string seg;
                b.GetSeg(seg, static_cast<long>(segLen));
                out += seg;
            }
            used += segLen;
        } else if (tag == MAKE_TAG_ID(UNIV, CONS, OCTETSTRING_TAG_CODE)) {
            used += joinSegments(b, segLen, out, depth + 1);
        } else {
            throw InvalidTagException("UTF8String2", static_cast<long>(tag), STACK_ENTRY);
        }
    }
    if (used != len) throw SnaccException(STACK_ENTRY, "length problem on decoding constructed string", DECODE_ERROR);
    return used;
}

}  // namespace

std::wstring UTF8String2::decodeLenient(const std::string& octets)
{
    // The value is read as zero-terminated text.
    const std::string text = octets.substr(0, octets.find('\0'));
    std::wstring value;
    if (decodeUtf8Bmp(text, value)) return value;
    value.clear();
    value.reserve(text.size());
    for (char c : text) value.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return value;
}

void UTF8String2::BDecContent(const SNACC::AsnBuf& b, SNACC::AsnTag tagId, SNACC::AsnLen elmtLen,
                              SNACC::AsnLen& bytesDecoded)
{
    FUNC("UTF8String2::BDecContent()");
    using SNACC::CONS;  // named by the runtime's tag macro
    try {
        erase();
        if (elmtLen == INDEFINITE_LEN || elmtLen > b.length())
            throw SNACC::MemoryException(elmtLen, "elmtLen requests for too much data", STACK_ENTRY);
        std::string octets;
        if (TAG_IS_CONS(tagId)) {
            bytesDecoded += joinSegments(b, elmtLen, octets, 0);
        } else if (elmtLen > 0) {
            b.GetSeg(octets, static_cast<long>(elmtLen));
            bytesDecoded += elmtLen;
        }
        assign(decodeLenient(octets));
    } catch (SNACC::SnaccException& e) {
        e.push(STACK_ENTRY);
        throw;
    }
}

}  // namespace scframework::iso7816_15
