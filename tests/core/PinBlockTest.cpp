// PIN blocks for the card's VERIFY and PIN-change commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scframework/core/PinBlock.h"
#include "scframework/core/StringUtils.h"

using namespace scframework::core;

namespace {

// Encodes PIN texts with encodePin and compares the blocks, as hexadecimal, with a table of
// encodings 0, 16, 32 and 48 and of refused input. pinOf puts the text into the buffer type that
// encodePin takes and enc fills in the rules. Each row runs through both output types, a vector
// and an IntBuffer, which have to agree. The last test shows that upper-casing does not reach the
// caller's PIN.
IntBuffer<unsigned char> pinOf(const std::string& text)
{
    return IntBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The values are narrowed to 8 bits, so they have to stay below 256. Without the last argument
// letters are upper-cased.
PinEncoding enc(int encoding, int minLength, int maxLength, int paddedLength, int caseSensitive = 0)
{
    PinEncoding e;
    e.encoding = encoding;
    e.minLength = static_cast<std::uint8_t>(minLength);
    e.maxLength = static_cast<std::uint8_t>(maxLength);
    e.paddedLength = static_cast<std::uint8_t>(paddedLength);
    e.caseSensitive = static_cast<std::uint8_t>(caseSensitive);
    return e;
}

}  // namespace

TEST(PinBlock, Encodings)
{
    struct Case
    {
        const char* what;
        std::string pin;
        PinEncoding encoding;
        const char* block;  // hex; nullptr when refused
    };
    // BCD without a padded length still takes one byte per digit: 12345 gives the five bytes 12 34
    // 5F FF FF. The colon is 0x3A, so its low nibble comes out as A.
    const Case cases[] = {
        {"plain, padded with FF", "1234", enc(0, 4, 8, 8), "31323334FFFFFFFF"},
        {"plain, no padding", "12", enc(0, 1, 8, 0), "3132"},
        {"plain, upper-cased", "ab1", enc(0, 1, 8, 0), "414231"},
        {"plain, case kept", "ab1", enc(0, 1, 8, 0, 1), "616231"},
        {"padded, upper-cased", "abc", enc(16, 1, 8, 6), "414243FFFFFF"},
        {"padded, case kept", "abc", enc(16, 1, 8, 6, 1), "616263FFFFFF"},
        {"padded, exactly full", "123456", enc(16, 1, 8, 6), "313233343536"},
        {"padded, longer than the block is refused", "1234567", enc(16, 1, 8, 6), nullptr},
        {"BCD, odd length", "12345", enc(32, 1, 8, 0), "12345FFFFF"},
        {"BCD, even length, padded", "1234", enc(32, 1, 8, 8), "1234FFFFFFFFFFFF"},
        {"BCD uses the low nibbles only", "12:4", enc(32, 1, 8, 0), "12A4FFFF"},
        // EMV's plaintext offline PIN block and ISO 9564-1 format 2: 2, length, digits, F filler.
        {"format 2, four digits", "1234", enc(48, 4, 12, 8), "241234FFFFFFFFFF"},
        {"format 2, odd length", "12345", enc(48, 4, 12, 8), "2512345FFFFFFFFF"},
        {"format 2, twelve digits", "123456789012", enc(48, 4, 12, 8), "2C123456789012FF"},
        {"format 2, fourteen digits fill the block", "12345678901234", enc(48, 1, 20, 8), "2E12345678901234"},
        {"format 2, more than 14 digits", "123456789012345", enc(48, 1, 20, 8), nullptr},
        {"too short", "123", enc(0, 4, 8, 8), nullptr},
        {"too long", "123456789", enc(0, 4, 8, 8), nullptr},
        {"maximum 0 refuses all", "1", enc(0, 0, 0, 8), nullptr},
        {"empty", "", enc(0, 0, 8, 8), nullptr},
        {"unknown encoding", "1234", enc(8, 4, 8, 8), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old byte must not survive: success replaces it and a refusal leaves the vector
        // empty.
        std::vector<unsigned char> out = {0x99};
        const bool ok = encodePin(pinOf(c.pin), out, c.encoding);
        EXPECT_EQ(ok, c.block != nullptr);
        if (c.block) {
            EXPECT_EQ(vectorToHex(out), c.block);
        } else {
            EXPECT_TRUE(out.empty());
        }
        IntBuffer<unsigned char> zeroised;
        EXPECT_EQ(encodePin(pinOf(c.pin), zeroised, c.encoding), ok);
        if (c.block) {
            EXPECT_EQ(intBufferToHex(zeroised), c.block);
        }
    }
}

TEST(PinBlock, TheInputIsNotChanged)
{
    const IntBuffer<unsigned char> pin = pinOf("abcd");
    std::vector<unsigned char> out;
    // Case is not kept here, so the encoder has letters to change; "abcd" has to stay lower case
    // in the input all the same.
    ASSERT_TRUE(encodePin(pin, out, enc(0, 1, 8, 0)));
    EXPECT_EQ(bytesToString(pin.toVector()), "abcd");
}
