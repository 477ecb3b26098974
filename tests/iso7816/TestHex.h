// Hex helpers for the transport tests.
#pragma once

#include <string>
#include <vector>

#include "scframework/iso7816/DataElement.h"

namespace testhex {

// Converts between hex text and bytes so that tests can write and compare encodings as readable
// strings. Text goes through bytes(), which skips whatever is not a hex digit, and hex() turns
// bytes back into upper case, so norm() can chain the two to make differently spaced texts
// comparable.
inline std::vector<unsigned char> bytes(const std::string& hex)
{
    std::vector<unsigned char> out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        // A negative value means no digit is waiting. Separators do not reset it, so "5 F" still
        // gives 5F.
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high * 16 + v));
            high = -1;
        }
    }
    // An unpaired last digit is dropped: "ABC" gives only AB.
    return out;
}

inline scframework::iso7816::Bytes buf(const std::string& hex)
{
    return scframework::iso7816::Bytes(bytes(hex));
}

inline std::string hex(const unsigned char* p, size_t n)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

inline std::string hex(const scframework::iso7816::Bytes& b)
{
    return hex(b.data(), b.size());
}

/// Upper-case hex without separators of a spaced hex text.
inline std::string norm(const std::string& spaced)
{
    const auto b = bytes(spaced);
    return hex(b.data(), b.size());
}

inline std::string repeat(const std::string& byteHex, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += byteHex;
    return s;
}

}  // namespace testhex
