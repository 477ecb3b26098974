// ENVELOPE slices of long T=0 commands and historical bytes of ATRs (ISO/IEC 7816-3 clause 8.2).
#include <gtest/gtest.h>

#include "TestHex.h"
#include "scframework/iso7816/Envelope.h"

using namespace scframework::iso7816;
using testhex::buf;
using testhex::hex;
using testhex::norm;
using testhex::repeat;

// Each command is encoded, cut into slices of at most 255 bytes and closed by an empty envelope.
// Joining the slices must give back the encoded command byte for byte, header and length fields
// included.
TEST(Envelope, SlicesOfTheEncodedCommand)
{
    struct Case
    {
        size_t nc;
        size_t ne;
        // The marker follows even when the last slice is exactly full, as with 255 bytes. A
        // command without data or Le is its four header bytes alone.
        std::vector<size_t> slices;  // data lengths, the empty end marker included
    } cases[] = {
        {300, 256, {255, 54, 0}},  // 4 + 3 + 300 + 2 = 309 bytes
        {250, 0, {255, 0}},        // 4 + 1 + 250 = 255 bytes
        {251, 0, {255, 1, 0}},     // 256 bytes
        {0, 0, {4, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nc);
        CommandApduBuffer command(0x00, 0x2A, 0x9E, 0x9A, Bytes(c.nc), c.ne);
        const auto envelopes = splitIntoEnvelopes(command);
        // This has to stop the test on a mismatch, because the loop below indexes slices by the
        // envelope's position.
        ASSERT_EQ(envelopes.size(), c.slices.size());
        size_t i = 0;
        Bytes joined;
        for (const auto& e : envelopes) {
            EXPECT_EQ(e.getIns(), 0xC2);
            EXPECT_EQ(e.getCla(), 0x00);
            EXPECT_EQ(e.getNe(), 0u);
            EXPECT_EQ(e.getNc(), c.slices[i++]);
            Bytes d(e.getNc());
            e.getData(d.data());
            joined = Bytes(testhex::bytes(hex(joined) + hex(d)));
        }
        EXPECT_EQ(hex(joined), hex(encodeCommand(command)));
    }
    CommandApduBuffer big(0x00, 0x2A, 0x9E, 0x9A, buf(repeat("AB", 300)), 256);
    // Seven bytes are 14 hex digits: the header, then 00 and 012C, the extended form of Lc for 300
    // bytes. Le then takes two bytes, 0100 for 256.
    EXPECT_EQ(hex(encodeCommand(big)).substr(0, 14), norm("00 2A 9E 9A 00 01 2C"));
    EXPECT_EQ(hex(encodeCommand(big)).substr(hex(encodeCommand(big)).size() - 4), "0100");
}

TEST(Envelope, SecretSlicesAreHiddenAndTheEndMarkerIsNot)
{
    // INS 20 without the flag: the slices are still marked, since their own INS is C2.
    CommandApduBuffer verify(0x00, 0x20, 0x00, 0x81, Bytes(300));
    // The encoding has 4 + 3 + 300 = 307 bytes before any Le: one full slice, a remainder and the
    // marker, which carries no data to hide.
    const auto envelopes = splitIntoEnvelopes(verify);
    ASSERT_EQ(envelopes.size(), 3u);
    EXPECT_TRUE(envelopes.front().isCommandDataSensitive());
    EXPECT_FALSE(envelopes.back().isCommandDataSensitive());
}

TEST(Atr, HistoricalBytes)
{
    // The low half of the second byte counts the historical bytes and the high half announces
    // interface bytes. In 3B 8C, 8 announces 80, which in turn announces 01, and C gives 12
    // historical bytes. One further byte, the place of the check byte, may be present or absent,
    // but two make the result empty. In 3F 13, the byte 11 is an interface byte and is left out.
    struct Case
    {
        const char* atr;
        const char* historical;
    } cases[] = {
        {"3B 02 14 50", "14 50"},
        {"3B 02 14 50 77", "14 50"},
        {"3B 8C 80 01 50 41 43 45 20 54 45 53 54 20 30 31 2A", "50 41 43 45 20 54 45 53 54 20 30 31"},
        {"3B 8C 80 01 50 41 43 45 20 54 45 53 54 20 30 31", "50 41 43 45 20 54 45 53 54 20 30 31"},
        {"3A 02 14 50", ""},
        {"3B", ""},
        {"", ""},
        {"3B 02 14 50 77 88", ""},
        {"3B 80", ""},  // TD1 announced but missing
        {"3B F0 11 22 33", ""},
        {"3F 13 11 22 33 44", "22 33 44"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.atr);
        EXPECT_EQ(hex(Atr(buf(c.atr)).getHistoricalBytes()), norm(c.historical));
    }
}
