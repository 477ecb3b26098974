// Hex helpers for DER vector tables of the generated ASN.1 types.
#pragma once

#include <asn-incl.h>

#include <cctype>
#include <sstream>
#include <stdexcept>
#include <string>

namespace asn1test {

// White space is skipped, so vectors can be grouped by element. `hi` holds the first digit of a
// pair, or -1 between pairs, and "3 0" therefore still gives one octet. An odd number of digits
// throws instead of dropping the last one.
inline std::string fromHex(const std::string& hex)
{
    std::string out;
    int hi = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        // Letters count from 10 in either case: 'C' gives 12, while 'G' gives 16 and is refused
        // below.
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (v < 0 || v > 15) throw std::invalid_argument("bad hex");
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi * 16 + v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd hex");
    return out;
}

inline std::string toHex(const std::string& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The element type must be unsigned: a negative char would shift to a negative index. 0xA5
    // gives digits 10 and 5, "A5".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

/// Decodes `der` into `obj` and returns the number of octets the decoder consumed.
template <typename T>
SNACC::AsnLen decode(T& obj, const std::string& der)
{
    SNACC::AsnBuf in(der.data(), der.size());
    SNACC::AsnLen used = 0;
    obj.BDec(in, used);
    return used;
}

template <typename T>
SNACC::AsnLen decodeHex(T& obj, const std::string& hex)
{
    return decode(obj, fromHex(hex));
}

/// DER encoding of `obj` as bytes.
template <typename T>
std::string encode(const T& obj)
{
    SNACC::AsnBuf b;
    SNACC::AsnLen len = obj.BEnc(b);
    // Encoding leaves the buffer in writing mode; it has to be reset before GetSeg can read the
    // octets back.
    b.ResetMode();
    std::string out(len, '\0');
    if (len) b.GetSeg(out.data(), static_cast<long>(len));
    return out;
}

template <typename T>
std::string encodeHex(const T& obj)
{
    return toHex(encode(obj));
}

template <typename T>
std::string printed(const T& obj, unsigned short indent = 0)
{
    std::ostringstream os;
    obj.Print(os, indent);
    return os.str();
}

}  // namespace asn1test
