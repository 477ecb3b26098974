// Byte layout of the cache records: hand-written encodings from the record tables against the encoder and
// the bounded decoder, and decoding of segments that do not hold a well-formed record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scframework/cache/CacheRecords.h"
#include "scframework/core/StringUtils.h"

using namespace scframework::cache;
using Bytes = std::vector<unsigned char>;

namespace {

Bytes hex(const std::string& text)
{
    Bytes out;
    EXPECT_TRUE(scframework::core::parseHexText(text, out)) << text;
    return out;
}

std::string toHex(const Bytes& bytes)
{
    return scframework::core::vectorToHex(bytes);
}

// u64 little-endian of a small count, as the layout writes lengths and counts.
std::string u64(unsigned n)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%02X00000000000000", n);
    return text;
}

}  // namespace

TEST(CacheRecordLayout, GlobalRecordOfOneReaderIs45Bytes)
{
    GlobalRecord record;
    record.version = 1;
    record.globalUid = 0x0000018A2B3C4D5Eull;
    record.readers["A"] = hex("0102030405060708");
    const Bytes expected = hex("01000000 5E4D3C2B8A010000" + u64(1) + u64(1) + "41" + u64(8) + "0102030405060708");
    ASSERT_EQ(45u, expected.size());
    EXPECT_EQ(toHex(expected), toHex(encodeRecord(record)));

    GlobalRecord decoded;
    std::size_t consumed = 0;
    ASSERT_TRUE(decodeRecord(expected.data(), expected.size(), decoded, &consumed));
    EXPECT_EQ(45u, consumed);
    EXPECT_EQ(1u, decoded.version);
    EXPECT_EQ(record.globalUid, decoded.globalUid);
    EXPECT_EQ(record.readers, decoded.readers);
}

TEST(CacheRecordLayout, FreshReaderRecordIs110BytesAndTheName)
{
    for (const std::string& name : {std::string("R"), std::string("ACME Card Reader 0"), std::string(300, 'x')}) {
        SCOPED_TRACE(name.size());
        ReaderRecord record;
        record.version = 1;
        record.readerName = name;
        EXPECT_EQ(110 + name.size(), encodeRecord(record).size());
    }
}

// Every field of the reader record at its place; the secure-messaging state shows its odd order (the MAC
// key type after the encryption key's length).
TEST(CacheRecordLayout, ReaderRecordFieldByField)
{
    ReaderRecord record;
    record.version = 1;
    record.readerName = "R";
    record.cardType = 2;
    record.cardProfile = 3;
    record.applicationAid = hex("A000");
    record.sm.valid = 1;
    record.sm.encKeyType = 0x11;
    record.sm.encKey = hex("AA");
    record.sm.encKeyLength = 0x21;
    record.sm.macKeyType = 0x12;
    record.sm.macKey = hex("BBCC");
    record.sm.macKeyLength = 0x22;
    record.sm.ssc = hex("DD");
    record.sm.sscLength = 0x23;
    record.sm.mcvLength = 0x24;
    record.enteringCredential = 1;
    record.lastUpdate = hex("77");
    record.dataObjects["X"] = ProtectedValue{hex("5051"), 5};
    const std::string expected = "01000000" + u64(1) + "52" +                    // version, reader name
                                 "02000000 03000000" + u64(2) + "A000" +         // card type, profile, AID
                                 "01 11000000" + u64(1) + "AA 21000000" +        // valid, enc key type, key, length
                                 "12000000" + u64(2) + "BBCC 22000000" +         // MAC key type, key, length
                                 u64(1) + "DD 23000000" + u64(0) + "24000000" +  // counter, chaining value
                                 "01" + u64(1) + "77" +                          // entering a credential, last update
                                 u64(1) + u64(1) + "58" + u64(2) + "5051 05000000" +  // data objects
                                 u64(0);                                              // credentials
    EXPECT_EQ(toHex(hex(expected)), toHex(encodeRecord(record)));

    const Bytes bytes = hex(expected);
    ReaderRecord decoded;
    ASSERT_TRUE(decodeRecord(bytes.data(), bytes.size(), decoded));
    EXPECT_EQ(toHex(bytes), toHex(encodeRecord(decoded)));
    EXPECT_EQ(0x12u, decoded.sm.macKeyType);
    EXPECT_EQ(5u, decoded.dataObjects["X"].length);
}

TEST(CacheRecordLayout, SsoRecord)
{
    SsoRecord record;
    record.version = 1;
    record.globalUid = 2;
    record.credentialsSso["K"] = ProtectedValue{hex("01"), 1};
    EXPECT_EQ(toHex(hex("01000000" + u64(2) + u64(1) + u64(1) + "4B" + u64(1) + "01 01000000")),
              toHex(encodeRecord(record)));
}

TEST(CacheRecordLayout, ZeroSegmentsHoldNoRecord)
{
    const Bytes zeros(200, 0);
    GlobalRecord global;
    std::size_t consumed = 0;
    ASSERT_TRUE(decodeRecord(zeros.data(), zeros.size(), global, &consumed));
    EXPECT_EQ(20u, consumed);
    EXPECT_EQ(0u, global.version);
    ReaderRecord reader;
    ASSERT_TRUE(decodeRecord(zeros.data(), zeros.size(), reader, &consumed));
    EXPECT_EQ(110u, consumed);
    EXPECT_FALSE(reader.present());
    SsoRecord sso;
    ASSERT_TRUE(decodeRecord(zeros.data(), zeros.size(), sso, &consumed));
    EXPECT_EQ(20u, consumed);
}

// Lengths and counts come from memory other processes write: each is checked against what remains.
TEST(CacheRecordLayout, MalformedSegments)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        bool decodes;
    };
    const Case cases[] = {
        {"truncated header", "01000000 5E4D", false},
        {"reader count beyond the end", "01000000" + u64(0) + "FFFFFFFFFFFFFF7F", false},
        {"name length beyond the end", "01000000" + u64(0) + u64(1) + "FFFFFFFF00000000", false},
        {"count 2 with one entry, then zeros: the zero fill reads as entries",
         "01000000" + u64(0) + u64(2) + u64(1) + "41" + u64(1) + "09" + std::string(40, '0'), true},
        {"count 2 with one entry at the very end", "01000000" + u64(0) + u64(2) + u64(1) + "41" + u64(1) + "09", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = hex(c.bytes);
        GlobalRecord record;
        record.version = 7;
        EXPECT_EQ(c.decodes, decodeRecord(bytes.data(), bytes.size(), record));
        if (!c.decodes) {
            EXPECT_EQ(7u, record.version) << "a failed decode leaves the record as it was";
        }
    }
}

TEST(CacheRecordLayout, RepeatedNameKeepsTheFirstEntry)
{
    const Bytes bytes =
        hex("01000000" + u64(0) + u64(2) + u64(1) + "41" + u64(1) + "01" + u64(1) + "41" + u64(1) + "02");
    GlobalRecord record;
    ASSERT_TRUE(decodeRecord(bytes.data(), bytes.size(), record));
    ASSERT_EQ(1u, record.readers.size());
    EXPECT_EQ(Bytes{1}, record.readers["A"]);
}

TEST(CacheRecordLayout, HugeReaderRecordLengthsFailWithoutAllocating)
{
    // A data-object value that claims 2^62 bytes in a small segment.
    ReaderRecord fresh;
    fresh.version = 1;
    fresh.readerName = "R";
    Bytes bytes = encodeRecord(fresh);
    bytes.resize(bytes.size() - 16);  // drop the two empty map counts
    const Bytes tail = hex(u64(1) + u64(1) + "58" + "0000000000000040");
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    bytes.resize(bytes.size() + 64, 0);
    ReaderRecord record;
    EXPECT_FALSE(decodeRecord(bytes.data(), bytes.size(), record));
}
