// Lenient label decoding, bounded nesting and directory-file splitting: what keeps hostile or
// sloppy card data from crashing the decoders or making whole files unreadable.
#include <gtest/gtest.h>

#include <new>

#include "DerTestSupport.h"
#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/NestingGuard.h"
#include "tests/asn1/AllocationLimit.h"

using namespace scframework::iso7816_15;
using namespace iso7816_15_test;

namespace {

Bytes withLength(std::uint8_t tag, const Bytes& content)
{
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else if (n < 0x10000) {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x83, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                               static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// not(not(...not(authId 01)...)) with the given number of nots, in definite form.
Bytes nestedNot(unsigned depth)
{
    Bytes condition = hex("04 01 01");
    for (unsigned i = 0; i < depth; ++i) condition = withLength(0xA0, condition);
    return condition;
}

// The same in indefinite form, cheap to build at any depth.
Bytes nestedNotIndefinite(std::size_t depth)
{
    Bytes condition;
    for (std::size_t i = 0; i < depth; ++i) condition.insert(condition.end(), {0xA0, 0x80});
    condition.insert(condition.end(), {0x04, 0x01, 0x01});
    condition.insert(condition.end(), 2 * depth, 0x00);
    return condition;
}

TEST(Iso7816_15Hardening, LabelDecodesUtf8OrLatin1)
{
    struct Case
    {
        const char* name;
        const char* element;
        std::wstring text;
    } cases[] = {
        {"UTF-8 two-octet form", "0C 03 48 C3 A9", L"H\u00E9"},
        {"UTF-8 three-octet form", "0C 04 41 E2 82 AC", L"A\u20AC"},
        {"invalid UTF-8 read as ISO 8859-1", "0C 02 48 E9", L"H\u00E9"},
        {"stray continuation octet", "0C 03 41 80 42", L"A\u0080B"},
        {"sequence cut off at the end", "0C 02 41 C3", L"A\u00C3"},
        {"four-octet form needs more than 16 bits", "0C 05 41 F0 9F 98 80", L"A\u00F0\u009F\u0098\u0080"},
        {"zero octet ends the text", "0C 03 61 00 62", L"a"},
        {"constructed form", "2C 08 04 02 48 C3 04 02 A9 21", L"H\u00E9!"},
        {"empty", "0C 00", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UTF8String2 label;
        const Bytes in = hex(c.element);
        ASSERT_TRUE(decodeEntry(in, label));
        EXPECT_EQ(std::wstring(label), c.text);
    }
    // Encoding is always UTF-8.
    UTF8String2 latin1;
    ASSERT_TRUE(decodeEntry(hex("0C 02 48 E9"), latin1));
    EXPECT_EQ(toHex(encode(latin1)), "0C 03 48 C3 A9");
    EXPECT_STREQ(latin1.typeName(), "UTF8String2");
}

TEST(Iso7816_15Hardening, LabelLengthBeyondDataIsAnError)
{
    UTF8String2 label;
    const Bytes shortText = hex("0C 05 41 42");
    SNACC::AsnBuf buf(reinterpret_cast<const char*>(shortText.data()), shortText.size());
    SNACC::AsnLen used = 0;
    try {
        label.BDec(buf, used);
        ADD_FAILURE() << "decoded";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_NE(std::string(e.what()).find("elmtLen requests for too much data"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(decodeEntry(hex("2C 04 04 05 41 42"), label));  // segment longer than its string
    EXPECT_FALSE(decodeEntry(hex("2C 03 02 01 00"), label));     // segment that is no OCTET STRING
}

// Cards that write ISO 8859-1 text must not lose their whole CIAInfo, application record or object.
TEST(Iso7816_15Hardening, Latin1TextKeepsTheEnclosingObject)
{
    CIAInfo info;
    ASSERT_TRUE(
        decodeEntry(hex("30 1A 02 01 00 0C 03 56 E9 6B 80 03 4E E9 65 03 01 00 A6 08 0C 06 50 72 6F 66 E9 6C"), info))
        << "manufacturer, label and profile name in ISO 8859-1";
    EXPECT_EQ(std::wstring(*info.manufacturerID), L"V\u00E9k");
    EXPECT_EQ(std::wstring(*info.label), L"N\u00E9e");
    ASSERT_NE(info.profileIndication, nullptr);
    ASSERT_EQ(info.profileIndication->size(), 1u);
    EXPECT_EQ(std::wstring(*info.profileIndication->front().profileName), L"Prof\u00E9l");

    CIAInfo issuer;
    ASSERT_TRUE(decodeEntry(hex("30 0C 02 01 00 03 01 00 83 01 E9 84 01 FC"), issuer));
    EXPECT_EQ(std::wstring(*issuer.issuerId), L"\u00E9");
    EXPECT_EQ(std::wstring(*issuer.holderId), L"\u00FC");

    DIRRecord dir;
    ASSERT_TRUE(decodeEntry(hex("61 0C 4F 05 A0 00 00 00 01 50 03 43 E9 45"), dir));
    EXPECT_EQ(std::wstring(*dir.label), L"C\u00E9E");

    CommonObjectAttributes attrs;
    ASSERT_TRUE(decodeEntry(hex("30 05 0C 03 50 49 CE"), attrs));
    EXPECT_EQ(std::wstring(*attrs.label), L"PI\u00CE");

    CommonDataContainerObjectAttributes container;
    ASSERT_TRUE(decodeEntry(hex("30 04 0C 02 E4 F6"), container));
    EXPECT_EQ(std::wstring(*container.applicationName), L"\u00E4\u00F6");
}

TEST(Iso7816_15Hardening, SecurityConditionNestingIsBounded)
{
    // Within the bound the nesting decodes and encodes back.
    const Bytes deepest = nestedNot(kMaxSecurityConditionDepth - 1);
    SecurityCondition ok;
    ASSERT_TRUE(decodeEntry(deepest, ok));
    EXPECT_EQ(toHex(encode(ok)), toHex(deepest));

    // One level more, and far more (a stack overflow without the bound), are decode errors.
    for (const Bytes& in : {nestedNot(kMaxSecurityConditionDepth), nestedNot(3000), nestedNotIndefinite(300000)}) {
        SCOPED_TRACE(in.size());
        SecurityCondition condition;
        SNACC::AsnBuf buf(reinterpret_cast<const char*>(in.data()), in.size());
        SNACC::AsnLen used = 0;
        EXPECT_THROW(condition.BDec(buf, used), SNACC::SnaccException);
    }

    // The bound counts and and or lists the same way, and resets after an error.
    Bytes list = hex("05 00");
    for (unsigned i = 0; i < 100; ++i) list = withLength(i % 2 ? 0xA1 : 0xA2, list);
    SecurityCondition condition;
    EXPECT_FALSE(decodeEntry(list, condition));
    SecurityCondition again;
    EXPECT_TRUE(decodeEntry(hex("A1 02 05 00"), again));
}

TEST(Iso7816_15Hardening, DeepRuleInDirectoryEntryIsRejectedAlone)
{
    // A PIN entry whose access rule nests deeply, between two good entries.
    Bytes deepRule = hex("03 02 07 80");
    const Bytes deepCondition = nestedNot(3000);
    deepRule.insert(deepRule.end(), deepCondition.begin(), deepCondition.end());
    const Bytes rules = withLength(0x30, withLength(0x30, deepRule));
    const Bytes coa = withLength(0x30, rules);
    Bytes content = coa;
    const Bytes rest = hex("30 03 04 01 01 A1 0E 30 0C 03 01 00 0A 01 01 02 01 04 02 01 08");
    content.insert(content.end(), rest.begin(), rest.end());
    const Bytes bad = withLength(0x30, content);
    const Bytes good = hex("30 17 30 00 30 03 04 01 01 A1 0E 30 0C 03 01 00 0A 01 01 02 01 04 02 01 08");

    Bytes file = good;
    file.insert(file.end(), bad.begin(), bad.end());
    file.insert(file.end(), good.begin(), good.end());
    const auto read = decodeDirectoryEntries<AuthenticationObjectChoice>(file);
    EXPECT_EQ(read.entries.size(), 2u);
    EXPECT_EQ(read.rejected, 1u);
    EXPECT_TRUE(read.split.complete());
}

TEST(Iso7816_15Hardening, SplittingSkipsFillerAndStopsAtBrokenData)
{
    struct Case
    {
        const char* name;
        const char* content;
        std::size_t entries;
        std::size_t unreadOffset;  ///< where reading stopped
    } cases[] = {
        {"no content", "", 0, 0},
        {"only filler", "00 FF FF 00", 0, 4},
        {"filler between and after", "30 00 00 00 FF 04 01 07 FF FF", 2, 10},
        {"indefinite element", "30 80 04 01 07 00 00 05 00", 2, 9},
        {"length beyond the data", "30 00 30 05 04 01", 1, 2},
        {"malformed inside, extent known", "30 02 04 05 30 00", 1, 6},
        {"indefinite without end", "30 80 04 01 07", 0, 0},
        {"length of five octets", "04 85 00 00 00 00 01 00", 0, 0},
        {"long tag number", "BF 81 01 00 30 00", 2, 6},
        {"tag number of more than four octets", "BF 81 81 81 81 01 00", 0, 0},
        {"inner element runs past its parent", "30 03 04 05 00", 0, 5},
        {"primitive indefinite", "04 80 00 00", 0, 0},
        {"indefinite holding a malformed element", "30 80 04 05 00 00", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes content = hex(c.content);
        const DirectorySplit split = splitDirectoryEntries(content);
        EXPECT_EQ(split.entries.size(), c.entries);
        EXPECT_EQ(split.unreadOffset, c.unreadOffset);
        EXPECT_EQ(split.unread, content.size() - c.unreadOffset);
    }
    // Nesting deeper than the bound is refused without recursing further.
    Bytes deep = hex("05 00");
    for (unsigned i = 0; i < 2000; ++i) deep = withLength(0x30, deep);
    EXPECT_EQ(berElementLength(deep.data(), deep.size()), 0u);
    const DirectorySplit deepSplit = splitDirectoryEntries(deep + hex("30 00"));
    EXPECT_EQ(deepSplit.malformed, 1u);  // left out, and the entry after it still read
    EXPECT_EQ(deepSplit.entries.size(), 1u);
    Bytes indefinite(200000, 0x00);
    for (std::size_t i = 0; i < 100000; ++i) {
        indefinite[2 * i] = 0x30;
        indefinite[2 * i + 1] = 0x80;
    }
    EXPECT_EQ(berElementLength(indefinite.data(), indefinite.size()), 0u);
}

// The object directory read as the other directory files are: a file padded with FF after its
// entries, or with an undecodable entry, keeps its good entries.
TEST(Iso7816_15Hardening, ObjectDirectoryKeepsGoodEntries)
{
    const Bytes padded = hex("A0 06 30 04 04 02 44 01 FF FF FF FF A4 06 30 04 04 02 44 04 FF FF FF FF FF FF");
    std::size_t rejected = 99;
    ODContent od = readObjectDirectory(padded, &rejected);
    EXPECT_EQ(rejected, 0u);
    ASSERT_EQ(od.size(), 2u);
    EXPECT_EQ(od.front().choiceId, CIOChoice::privateKeysCid);
    EXPECT_EQ(od.back().choiceId, CIOChoice::certificatesCid);

    // An unknown kind between two good entries is left out alone.
    od = readObjectDirectory(hex("A0 06 30 04 04 02 44 01 A9 02 30 00 A8 06 30 04 04 02 44 06"), &rejected);
    EXPECT_EQ(rejected, 1u);
    ASSERT_EQ(od.size(), 2u);
    EXPECT_EQ(od.back().choiceId, CIOChoice::authObjectsCid);
}

// An entry of an unknown kind in indefinite form, whose nested lengths run far past the data:
// refused before anything of that size is asked for, alone and in a file, where the good entry
// before it stays (reading stops at the broken entry).
TEST(Iso7816_15Hardening, FarLengthsInAnUnknownEntryAreRefusedBeforeAllocating)
{
    const char* const bodies[] = {
        "3084 7FFFFFFF 0084 7FFFFFF0",
        "3088 7FFFFFFFFFFFFFFF 0088 7FFFFFFFFFFFFFF0",
        "A080 3084 7FFFFFFF 0084 7FFFFFF0 0000",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        const Bytes unknown = hex(std::string("A9 80 ") + body + " 00 00");
        asn1test::AllocationWatch watch;
        try {
            CIOChoice alone;
            EXPECT_FALSE(decodeEntry(unknown, alone));
            std::size_t rejected = 0;
            const ODContent od = readObjectDirectory(
                hex("A0 06 30 04 04 02 44 01") + unknown + hex("A4 06 30 04 04 02 44 04"), &rejected);
            EXPECT_EQ(od.size(), 1u);
        } catch (const std::bad_alloc&) {
            ADD_FAILURE() << "the decoder asked for more than the limit";
        }
        EXPECT_LT(watch.largest(), std::size_t{1} << 20);
    }
}

}  // namespace
