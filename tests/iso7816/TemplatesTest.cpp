// Template parser, dynamic authentication template, MSE:Set AT data and FCP parsing.
#include <gtest/gtest.h>

#include "TestHex.h"
#include "scframework/iso7816/Templates.h"

using namespace scframework::iso7816;
using testhex::buf;
using testhex::hex;
using testhex::norm;

// Feeds hex templates to the parsers and compares what the builders encode, byte for byte. The
// parsers return null for malformed input, and so does the template builder when a member was set
// twice. The MSE and General Authenticate builders are checked through the complete encoded
// command, so their header and length bytes are covered too.
TEST(DynamicAuthenticationTemplate, ParseCases)
{
    struct Case
    {
        const char* data;
        bool ok;
    } cases[] = {
        {"7C 0A 80 08 01 02 03 04 05 06 07 08", true},
        {"7C 00", true},
        {"7C 03 87 01 00", false},           // 87 has no rule
        {"7C 06 82 01 AA 82 01 BB", false},  // 82 twice
        {"7D 00", false},
        {"7C 05 80 08 01 02 03", false},  // member runs past the input
        {"7C 0A 80 08 01 02", false},     // outer length beyond the bytes received
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        auto t = parseDynamicAuthenticationTemplate(buf(c.data));
        EXPECT_EQ(t != nullptr, c.ok);
    }
    auto t = parseDynamicAuthenticationTemplate(buf("7C 0A 80 08 01 02 03 04 05 06 07 08"));
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->member(DynamicAuthenticationTemplate::M80), nullptr);
    EXPECT_EQ(hex(*t->member(DynamicAuthenticationTemplate::M80)), "0102030405060708");
    // A member that is absent from a valid template reads as empty.
    EXPECT_EQ(t->getCardEphemeralPublicKey().size(), 0u);
}

// The outer length 3 covers only 84 01 AA. The bytes 86 01 BB behind it do not make the parse
// fail, but their member stays empty.
TEST(DynamicAuthenticationTemplate, ContentStaysWithinTheOuterLength)
{
    // Bytes after the template are not read as members of it.
    auto t = parseDynamicAuthenticationTemplate(buf("7C 03 84 01 AA 86 01 BB"));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(hex(t->getCardEphemeralPublicKey()), "AA");
    EXPECT_EQ(t->getCardAuthenticationToken().size(), 0u);
}

// Member 83 is set before 81, yet 81 is encoded first. The outer length 0A is 6 bytes for 81 plus
// 4 for 83.
TEST(DynamicAuthenticationTemplateBuilder, EncodesInMemberOrder)
{
    DynamicAuthenticationTemplateBuilder b;
    b.setElement(DynamicAuthenticationTemplate::M83, buf("0102"));
    b.setElement(DynamicAuthenticationTemplate::M81, buf("AABBCCDD"));
    auto t = b.build();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(hex(t->getEncoded()), norm("7C 0A 81 04 AA BB CC DD 83 02 01 02"));

    DynamicAuthenticationTemplateBuilder twice;
    twice.setElement(DynamicAuthenticationTemplate::M85, buf("01"));
    twice.setElement(DynamicAuthenticationTemplate::M85, buf("02"));
    // A second value for the same member does not replace the first; it makes the build fail.
    EXPECT_EQ(twice.build(), nullptr);
}

TEST(DynamicAuthenticationTemplateBuilder, MseSetAtHasNoWrapperAndIsOneShot)
{
    DynamicAuthenticationTemplateBuilder b;
    const std::string oid = "04 00 7F 00 07 02 02 04 02 02";
    b.setElement(DynamicAuthenticationTemplate::M80, buf(oid));
    b.setReference(1);
    auto mse = b.buildMseSetPace();
    // The length 0F is 12 bytes for the 80 object plus 3 for the 83 object, with no 7C around
    // them.
    EXPECT_EQ(hex(encodeCommand(*mse)), norm("00 22 C1 A4 0F 80 0A " + oid + " 83 01 01"));
    // The first build used up the elements, so the second yields a command without data, not null.
    // A builder that was never filled behaves the same way.
    auto again = b.buildMseSetPace();
    EXPECT_EQ(again->getNc(), 0u);
    DynamicAuthenticationTemplateBuilder none;
    EXPECT_EQ(none.buildMseSetKat()->getNc(), 0u);
}

TEST(GeneralAuthenticateBuilder, TemplateOrReadyData)
{
    GeneralAuthenticateCApduBuilder b;
    b.setTerminalEphemeralPublicKey(testhex::bytes("0411").data(), 2);
    b.setChaining(true);
    // Chaining turns the class byte into 10. The key sits in 83 inside 7C, and the last 00 is Le.
    EXPECT_EQ(hex(encodeCommand(*b.build())), norm("10 86 00 00 06 7C 04 83 02 04 11 00"));
    GeneralAuthenticateCApduBuilder first;
    // Ready data is sent as given, without another 7C around it.
    first.setCommandData(buf("7C 00"));
    EXPECT_EQ(hex(encodeCommand(*first.build())), norm("00 86 00 00 02 7C 00 00"));
}

TEST(Fcp, ParseCases)
{
    auto fcp = parseFcp(buf("62 0E 80 02 01 00 82 01 01 83 02 50 31 88 01 08"));
    ASSERT_NE(fcp, nullptr);
    EXPECT_EQ(fcp->fileSize, 0x0100);
    // No 81 object is present, so the field stays 0.
    EXPECT_EQ(fcp->totalFileSize, 0);
    EXPECT_EQ(fcp->fileDescriptor, 0x01);
    EXPECT_EQ(fcp->fileId, 0x5031);
    auto empty = parseFcp(buf("62 00"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->fileId, 0);
    // In order: a two-byte 82, a wrong outer tag, no input, the unknown tag 87, an 83 cut off
    // after its length, an outer length beyond the input, a one-byte 80, and a tag without length.
    for (const char* bad : {"62 04 82 02 41 21", "6F 00", "", "62 03 87 01 00", "62 06 83 02 50 31 83 02",
                            "62 10 80 02 01 00", "62 03 80 01 01", "62"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parseFcp(buf(bad)), nullptr);
    }
}

TEST(TemplateBuilder, MinimumOccurrenceAndTypedTake)
{
    TemplateBuilder b;
    b.setTemplateTag(BerTag(0x70));
    // The two numbers are the minimum and maximum occurrences. The tag 80 is required once, so
    // input holding only 81 is refused. A maximum of 0 sets no limit, as the three 81 objects
    // further down show.
    b.registerTag(BerTag(0x80), 1, 1, &createByteElement);
    b.registerTag(BerTag(0x81), 0, 0, &createOctetString);
    EXPECT_FALSE(b.parse(testhex::bytes("70 03 81 01 AA").data(), 5));
    TemplateBuilder ok;
    ok.registerTag(BerTag(0x80), 1, 1, &createByteElement);
    ok.registerTag(BerTag(0x81), 0, 0, &createOctetString);
    const auto data = testhex::bytes("80 01 05 81 01 AA 81 00 81 01 BB");
    // Takes the members directly, without an outer tag and length.
    ASSERT_TRUE(ok.parseContent(data.data(), data.size()));
    EXPECT_EQ(ok.takeOctetString(BerTag(0x80)), nullptr);  // wrong class is discarded
    // Values are handed out in input order and each call uses one up: AA, then the empty one, then
    // BB. After that the default EE is returned.
    EXPECT_EQ(hex(*ok.takeOctetString(BerTag(0x81))), "AA");
    EXPECT_EQ(hex(ok.getValue(BerTag(0x81))), "");  // the empty occurrence
    EXPECT_EQ(hex(ok.getValue(BerTag(0x81))), "BB");
    EXPECT_EQ(hex(ok.getValue(BerTag(0x81), buf("EE"))), "EE");
}
