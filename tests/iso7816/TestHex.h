// Hex helpers for the transport tests.
#pragma once

#include <string>
#include <vector>

#include "scframework/core/StringUtils.h"
#include "scframework/iso7816/DataElement.h"

namespace testhex {

inline std::vector<unsigned char> bytes(const std::string& hex)
{
    std::vector<unsigned char> out;
    scframework::core::parseHexText(hex, out);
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
