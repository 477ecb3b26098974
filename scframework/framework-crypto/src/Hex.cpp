// Hex text helpers of the crypto layer.
#include "scframework/framework-crypto/src/Hex.h"

namespace scframework::crypto::detail {

namespace {
// Turns hex text into bytes and back, one digit pair at a time with the high nibble first.
// digitValue() gives -1 for a non-digit, on which hexToBytes() drops what it has collected and
// returns empty, the same result as for empty text.
int digitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::vector<uint8_t> hexToBytes(const std::string& text)
{
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2 + 1);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digitValue(text[i]);
        if (hi < 0) return {};
        // Odd length: "ABC" gives AB 0C, so the lone digit is not shifted into the high nibble.
        if (i + 1 == text.size()) {
            out.push_back(static_cast<uint8_t>(hi));
            break;
        }
        int lo = digitValue(text[i + 1]);
        if (lo < 0) return {};
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string toHexUpper(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

}  // namespace scframework::crypto::detail
