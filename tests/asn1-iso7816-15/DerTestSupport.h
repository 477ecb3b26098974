// Hex, encode and decode helpers shared by the tests of the generated cryptographic information types.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/DirectoryFile.h"

namespace iso7816_15_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::string toHex(const Bytes& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out.push_back(' ');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

/// DER of a value through its BEnc.
template <class T>
Bytes encode(const T& value)
{
    SNACC::AsnBuf buf;
    value.BEnc(buf);
    buf.ResetMode();
    Bytes out(buf.length());
    if (!out.empty()) buf.GetUSeg(out.data(), static_cast<long>(out.size()));
    return out;
}

/// Outcome of decoding one encoding and, when that worked, encoding the value again.
struct RoundTrip
{
    bool decoded = false;
    SNACC::AsnLen used = 0;
    Bytes reencoded;
    std::string error;  ///< what() of the exception that stopped decoding or encoding
};

template <class T>
RoundTrip roundTrip(const Bytes& in, T* keep = nullptr)
{
    RoundTrip r;
    T value;
    try {
        SNACC::AsnBuf buf(reinterpret_cast<const char*>(in.data()), in.size());
        value.BDec(buf, r.used);
        r.decoded = true;
        r.reencoded = encode(value);
    } catch (const SNACC::SnaccException& e) {
        r.error = e.what();
    }
    if (keep != nullptr) *keep = value;
    return r;
}

template <class T>
T decodeOrThrow(const Bytes& in)
{
    T value;
    SNACC::AsnBuf buf(reinterpret_cast<const char*>(in.data()), in.size());
    SNACC::AsnLen used = 0;
    value.BDec(buf, used);
    return value;
}

inline SNACC::AsnOcts octs(const Bytes& bytes)
{
    return SNACC::AsnOcts(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline Bytes bytesOf(const SNACC::AsnOcts& o)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(o.c_ustr());
    return Bytes(p, p + o.Len());
}

/// Reads a hexadecimal test-data file of this folder's data directory.
inline Bytes dataFile(const std::string& name)
{
    std::ifstream in(std::string(ISO7816_15_TEST_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return hex(text.str());
}

}  // namespace iso7816_15_test
