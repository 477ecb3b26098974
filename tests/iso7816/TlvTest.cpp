// BER-TLV tags, lengths and data objects against the encodings of ISO/IEC 7816-4 clause 5.2.
#include <gtest/gtest.h>

#include "TestHex.h"
#include "scframework/iso7816/DataElement.h"
#include "scframework/iso7816/TagConstants.h"

using namespace scframework::iso7816;
using testhex::buf;
using testhex::hex;
using testhex::norm;

// Checks tag, length and data object code in both directions, from raw bytes to objects and from
// objects to expected hex. Malformed input is part of most tables, and its failure shows as 0,
// null or an empty optional depending on the function called. Sizes are passed separately from the
// data, which lets a test cut an encoding short without building another one.
TEST(BerTag, TagLengthOfLeadingBytes)
{
    struct Case
    {
        const char* bytes;
        size_t expected;
    } cases[] = {
        {"5F2E", 2}, {"7F4C", 2}, {"1F8101", 3}, {"5F", 0}, {"1F81", 0}, {"1F8181", 0}, {"", 0}, {"80", 1}, {"9F01", 2},
    };
    // A first byte whose low five bits are all set continues into the next one, and a set top bit
    // there continues further. So 1F 81 01 has length 3, while 1F 81 is incomplete and 1F 81 81
    // would need a fourth byte; both give 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto b = testhex::bytes(c.bytes);
        EXPECT_EQ(berTagLength(b.data(), b.size()), c.expected);
    }
}

TEST(BerTag, ConstructionNormalisesAndValidates)
{
    const auto leadingZero = testhex::bytes("005C");
    // Leading zero bytes are dropped, so 00 5C equals the one-byte tag.
    EXPECT_EQ(BerTag(leadingZero.data(), 2), BerTag(0x5C));
    const auto badSecond = testhex::bytes("7F80");
    // The second byte 80 has no number bits set, which is not allowed at the start of a long tag
    // number. The constructor still yields an object that reports itself invalid, while the
    // factory returns null.
    EXPECT_FALSE(BerTag(badSecond.data(), 2).isValid());
    EXPECT_EQ(createBerTag(badSecond.data(), 2), nullptr);
    // This value needs four bytes, one more than a tag may have.
    EXPECT_FALSE(BerTag(0x1000000).isValid());
    EXPECT_EQ(hex(BerTag(0x5F2E).getEncoded()), "5F2E");
    EXPECT_EQ(BerTag(0x5F2E).getLength(), 2u);
    EXPECT_EQ(hex(BerTag(0x1F8101).getEncoded()), "1F8101");
    // Each byte after the first adds seven bits: 81 gives 1 and 01 gives 1, so the number is 1 *
    // 128 + 1 = 0x81.
    const BerTagParts parts = decodeTagNumber(0x1F8101);
    EXPECT_EQ(parts.size, 3u);
    EXPECT_EQ(parts.number, 0x81);
}

TEST(BerLength, ReaderAndWriterForms)
{
    struct Case
    {
        size_t valueLength;
        const char* field;
    } cases[] = {{127, "7F"}, {128, "8180"}, {255, "81FF"}, {256, "820100"}, {0, "00"}};
    // The object encoder, appendBerLength() and encodeTlv() have to agree on every length. The
    // values sit on the borders where the field grows, such as 127 as 7F and 128 as 81 80.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.valueLength);
        ImplicitOctetString object(BerTag(0x53), Bytes(c.valueLength));
        const Bytes encoded = object.getEncoded();
        const std::string field = norm(c.field);
        // The first two hex digits are the one-byte tag 53.
        EXPECT_EQ(hex(encoded).substr(2, field.size()), field);
        EXPECT_EQ(encoded.size(), 1 + field.size() / 2 + c.valueLength);
        // The byte already present shows that the length is appended and nothing is overwritten.
        std::vector<unsigned char> appended{0xAA};
        appendBerLength(appended, c.valueLength);
        EXPECT_EQ(hex(appended), "AA" + field);
        EXPECT_EQ(hex(encodeTlv(0x53, std::vector<unsigned char>(c.valueLength))), hex(encoded));
    }
    const auto l8105 = testhex::bytes("8105"), l820005 = testhex::bytes("820005");
    // The reader accepts longer forms than the writer produces: 81 05 and 82 00 05 both mean 5. A
    // failed read would show up as 0.
    EXPECT_EQ(createBerLength(l8105.data(), 2).value_or(0), 5u);
    EXPECT_EQ(createBerLength(l820005.data(), 3).value_or(0), 5u);
    for (const char* bad : {"80", "83", "84"}) {
        const auto b = testhex::bytes(bad);
        EXPECT_FALSE(createBerLength(b.data(), 1).has_value()) << bad;
        EXPECT_EQ(berLengthFieldSize(b.data(), 1), 0u) << bad;
    }
    EXPECT_EQ(berLengthFieldSize(l8105.data(), 1), 0u);  // cut off
    // cut off inside a three-octet length: 82 and one of its two octets
    EXPECT_EQ(berLengthFieldSize(l820005.data(), 2), 0u);
    EXPECT_FALSE(createBerLength(l820005.data(), 2).has_value());
}

// The declared length must end exactly at the end of the input. One value byte too few, one too
// many, or a length field that is cut off makes the factory return null.
TEST(ImplicitOctetString, ExactlyOneTlvFillingTheInput)
{
    struct Case
    {
        const char* input;
        bool ok;
    } cases[] = {
        {"53 03 01 02 03", true},  {"53 03 01 02", false},  {"53 03 01 02 03 04", false}, {"53", false},
        {"53 83 00 00 01", false}, {"5F2E 02 AA BB", true}, {"53 82 00", false},          {"5F2E 82 00", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto b = testhex::bytes(c.input);
        auto parsed = createImplicitOctetString(b.data(), b.size());
        EXPECT_EQ(parsed != nullptr, c.ok);
        if (parsed) {
            // Encoding the parsed object must reproduce the input.
            EXPECT_EQ(hex(parsed->getEncoded()), norm(c.input));
        }
    }
}

TEST(DataElements, FactoriesAndFixedObjects)
{
    const auto two = testhex::bytes("0102");
    // The fixed-size factories take only their exact size, one byte here and two for the short
    // element.
    EXPECT_EQ(createByteElement(two.data(), 2), nullptr);
    EXPECT_EQ(createShortElement(two.data(), 1), nullptr);
    // A null pointer with length 0 is valid input and gives an empty object, not a failure.
    auto empty = createOctetString(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->getLength(), 0u);
    // These elements encode their value alone, high byte first; the implicit and list objects
    // below add a tag and a length.
    EXPECT_EQ(hex(ShortElement(0x1234).getEncoded()), "1234");
    EXPECT_EQ(hex(LongElement(0x01020304).getEncoded()), "01020304");
    EXPECT_EQ(hex(TagList(buf("5F1F7F60")).getEncoded()), "5C045F1F7F60");
    EXPECT_EQ(hex(TagList().getEncoded()), "5C00");
    EXPECT_EQ(hex(DiscretionaryDo(two.data(), 2).getEncoded()), "53020102");
    EXPECT_EQ(hex(ImplicitShortElement(BerTag(0x80), 0x0100).getEncoded()), "80020100");
}

TEST(BerTag, FindValue)
{
    const auto data = testhex::bytes("7C 03 80 01 AA");
    // The result points into the caller's buffer, just past the tag and the length byte. Another
    // tag or a missing length gives null.
    EXPECT_EQ(BerTag(0x7C).findValue(data.data(), data.size()), data.data() + 2);
    const auto other = testhex::bytes("7D 03 80 01 AA");
    EXPECT_EQ(BerTag(0x7C).findValue(other.data(), other.size()), nullptr);
    const auto noLength = testhex::bytes("7C");
    EXPECT_EQ(BerTag(0x7C).findValue(noLength.data(), noLength.size()), nullptr);
}

namespace {

TEST(TagConstants, ValuesInConstructionOrder)
{
    using namespace scframework::iso7816::tags;
    const scframework::iso7816::BerTag* order[] = {
        &kBiometricDataTemplate,      &kBiometricData, &kBiometricUnused95,
        &kBiometricInfoTemplateGroup, &kInteger,       &kDynamicAuthentication};
    const int32_t values[] = {0x7F2E, 0x81, 0x95, 0x7F61, 0x02, 0x7C};
    // The bound has to match the length of both arrays above.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(order[i]->getValue(), values[i]);
    const int32_t members[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x67, 0x91, 0x7F4C, 0x65};
    // Positions count as well as values: index 7 is 0x67 and index 9 the two-byte 0x7F4C.
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(kDynamicAuthenticationMembers[i].getValue(), members[i]);
    EXPECT_EQ(kTagList.getValue(), 0x5C);
    EXPECT_EQ(kDiscretionaryData.getValue(), 0x53);
    EXPECT_EQ(kOffsetData.getValue(), 0x54);
    unsigned char out[4];
    // The return value is the number of bytes written, high byte first.
    ASSERT_EQ(kBiometricInfoTemplateGroup.encode(out), 2u);
    EXPECT_EQ(out[0], 0x7F);
    EXPECT_EQ(out[1], 0x61);
}

}  // namespace
