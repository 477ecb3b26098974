// DER building and checking helpers of the module tests: TLVs and OIDs built from parts, so that
// every hand-made vector has its lengths computed, not counted by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/asn1/DerTest.h"

namespace asn1mod {

using asn1test::decode;
using asn1test::decodeHex;
using asn1test::encode;
using asn1test::encodeHex;
using asn1test::fromHex;
using asn1test::printed;
using asn1test::toHex;

/// A definite-length TLV with the identifier octets `tagHex` around `content` (octets).
inline std::string tlv(const std::string& tagHex, const std::string& content)
{
    std::string out = fromHex(tagHex);
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<char>(n));
    } else {
        std::string len;
        for (std::size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(0x80 | len.size()));
        out += len;
    }
    return out + content;
}

inline std::string tlvHex(const std::string& tagHex, const std::string& contentHex)
{
    return tlv(tagHex, fromHex(contentHex));
}

/// The OBJECT IDENTIFIER element (06) of dotted text.
inline std::string oid(const std::string& dotted)
{
    std::vector<unsigned long> arcs;
    std::stringstream ss(dotted);
    std::string part;
    while (std::getline(ss, part, '.')) arcs.push_back(std::stoul(part));
    std::string content;
    auto put = [&](unsigned long v) {
        std::string b(1, static_cast<char>(v & 0x7F));
        while (v >>= 7) b.insert(b.begin(), static_cast<char>(0x80 | (v & 0x7F)));
        content += b;
    };
    put(arcs.at(0) * 40 + arcs.at(1));
    for (std::size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
    return tlv("06", content);
}

inline std::string integer(unsigned v)
{
    std::string c;
    do {
        c.insert(c.begin(), static_cast<char>(v & 0xFF));
        v >>= 8;
    } while (v);
    if (static_cast<unsigned char>(c[0]) & 0x80) c.insert(c.begin(), '\0');
    return tlv("02", c);
}

inline std::string dotted(const SNACC::AsnOid& o)
{
    return std::string(static_cast<const char*>(o));
}

inline long intOf(const SNACC::AsnInt& i)
{
    return static_cast<long>(i);
}

inline std::string octets(const SNACC::AsnOcts& o)
{
    return std::string(o.c_str(), o.Len());
}

/// Decodes `der` into T, expects every octet used, and expects the re-encoding to give `der` back.
template <typename T>
void expectRoundTrip(const std::string& der, T* out = nullptr)
{
    SCOPED_TRACE(toHex(der));
    T local;
    T& obj = out ? *out : local;
    try {
        EXPECT_EQ(decode(obj, der), der.size());
        EXPECT_EQ(encodeHex(obj), toHex(der));
    } catch (const SNACC::SnaccException& e) {
        ADD_FAILURE() << "exception " << e.m_errorCode << ": " << e.what();
    }
}

/// Expects decoding `der` as T to throw with `code` and, when given, the message and function text.
template <typename T>
void expectDecodeError(const std::string& der, long code, const char* what = nullptr, const char* function = nullptr)
{
    SCOPED_TRACE(toHex(der));
    T obj;
    try {
        decode(obj, der);
        ADD_FAILURE() << "decoded";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_EQ(e.m_errorCode, code) << e.what();
        if (what) {
            EXPECT_STREQ(e.what(), what);
        }
        if (function) {
            EXPECT_STREQ(e.getCallStack()[0].function, function);
        }
    }
}

/// Whether the openssl command line is there (tests that use it as a peer skip otherwise).
inline bool haveOpenssl()
{
    return std::system("openssl version >/dev/null 2>&1") == 0;
}

/// Runs `openssl asn1parse` on `der` and returns its output; empty when it refused the data.
inline std::string asn1parse(const std::string& der)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "asn1mod-XXXXXX").string();
    char* path = pattern.data();
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    {
        std::ofstream f(path, std::ios::binary);
        f << der;
    }
    std::string out;
    const std::string cmd = std::string("openssl asn1parse -inform DER -in '") + path + "' 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        if (pclose(p) != 0) out.clear();
    }
    std::remove(path);
    return out;
}

}  // namespace asn1mod
