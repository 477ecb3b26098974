// Biometric data templates and information template groups (ISO/IEC 7816-11).
#include <gtest/gtest.h>

#include "TestHex.h"
#include "scframework/iso7816/BiometricTemplates.h"

using namespace scframework::iso7816;
using testhex::buf;
using testhex::hex;
using testhex::norm;

namespace {
// The lengths add up by hand: the header content is 3 + 3 + 4 + 4 = 14 bytes (0E), and the
// template content is 3 + 2 + 14 = 19 (13). kBit2 differs only in the value of 83, the reference,
// so both have the same size of 22 bytes.
const std::string kBit1 = "7F60 13 8301 01 A10E 8101 08 8201 00 8702 0101 8802 0005";
const std::string kBit2 = "7F60 13 8301 02 A10E 8101 08 8201 00 8702 0101 8802 0005";
}  // namespace

TEST(BiometricDataTemplate, ParseAndEncodeByType)
{
    // Type 8 reads bare bytes as minutiae of three bytes each, so six bytes give two. They land in
    // minutiae while data stays empty, and encoding wraps them as 81 inside 7F2E.
    auto finger = parseBiometricDataTemplate(buf("01 02 03 04 05 06"), 8);
    ASSERT_NE(finger, nullptr);
    EXPECT_EQ(finger->minutiae.size(), 2u);
    EXPECT_EQ(finger->data.size(), 0u);
    EXPECT_EQ(hex(finger->getEncoded()), norm("7F2E 08 81 06 01 02 03 04 05 06"));
    // Four bytes are one whole minutia and one left over; the remainder neither counts as a
    // minutia nor makes the parse fail.
    auto partial = parseBiometricDataTemplate(buf("01 02 03 04"), 8);
    EXPECT_EQ(partial->minutiae.size(), 1u);

    struct Case
    {
        const char* data;
        // Input that does not start with 7F2E is held as it stands. The last case has a correct
        // outer length (5 + 3 = 8), so it is the second 5F2E that makes the parser refuse it.
        const char* held;  // nullptr: no template
    } cases[] = {{"7F2E 05 5F2E 02 AA BB", "AA BB"},
                 {"AA BB CC", "AA BB CC"},
                 {"7F2E 00", nullptr},
                 {"7F2E 09 5F2E 02 AA BB", nullptr},  // outer length beyond the data
                 {"7F2E 08 5F2E 02 AA BB 5F2E 00", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        auto face = parseBiometricDataTemplate(buf(c.data), 2);
        if (!c.held) {
            EXPECT_EQ(face, nullptr);
            continue;
        }
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(hex(face->data), norm(c.held));
    }
    EXPECT_EQ(hex(parseBiometricDataTemplate(buf("7F2E 05 5F2E 02 AA BB"), 2)->getEncoded()), norm("7F2E055F2E02AABB"));
    EXPECT_EQ(parseBiometricDataTemplate(buf("AA"), 4), nullptr);
}

TEST(BiometricInfoTemplateGroup, ReferencesAndEncoding)
{
    // The group length 2F is 47: 3 bytes for the count object 02 and 2 * 22 for the templates. A
    // wrong sum here would test the length check instead of the references.
    auto group = parseBiometricInfoTemplateGroup(buf("7F61 2F 0201 02" + kBit1 + kBit2), false, false, false, 8);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->templates.size(), 2u);
    EXPECT_EQ(group->templates.front().formatOwner, 0x0101);
    // The new reference is one above the highest parsed one, 2 + 1 = 3. Both parsed templates,
    // also of type 8, are gone afterwards, so the encoded count drops to 01 and the group length
    // to 3 + 22 = 25 (19).
    auto* created = group->createTemplate(8, 0);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->reference, 3);
    EXPECT_EQ(group->templates.size(), 1u);
    EXPECT_EQ(hex(group->getEncoded()),
              norm("7F61 19 0201 01 7F60 13 8301 03 A10E 8101 08 8201 00 8702 0101 8802 0005"));
    BiometricInfoTemplateGroup empty;
    // With nothing in the group, references start at 1. The format owner follows the type: 001D
    // for type 2, while type 8 got 0101 above. Type 4 is refused with a null pointer.
    EXPECT_EQ(empty.createTemplate(2, 0)->reference, 1);
    EXPECT_EQ(empty.templates.front().formatOwner, 0x001D);
    EXPECT_EQ(empty.createTemplate(4, 0), nullptr);

    // Two readable BITs although the count says three; the header lacks 88 in a third, which is skipped.
    const std::string bad = "7F60 0F 8301 04 A10A 8101 08 8201 00 8702 0101";
    // The lengths inside the incomplete template are consistent (3 + 2 + 10 = 0F), so the parser
    // can step over it and still reach kBit2. The input starts at the count, without the 7F61
    // wrapper, hence the true flag.
    auto three = parseBiometricInfoTemplateGroup(buf("0201 03" + kBit1 + bad + kBit2), true, false, false, 8);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->templates.size(), 2u);
}

TEST(BiometricInfoTemplate, OptionalTypeAndHeaderFields)
{
    const std::string content = "8301 05 A11D 8002 0102 8201 01 8603 414243 8702 001D 8802 4631 B107 8102 0A0B 8201 00";
    auto t = buildBiometricDataTemplate(buf(content), true, false, 16);
    ASSERT_NE(t, nullptr);
    // The header has no 81 of its own, so the type comes from the last argument. The 81 nested in
    // B1 is not mistaken for it: its two bytes become the algorithm parameters 0A and 0B.
    EXPECT_EQ(t->type, 16);
    // Tag 82 also occurs twice; the subtype is the header's 01, not the 00 inside B1.
    EXPECT_EQ(t->subtype, 1);
    EXPECT_EQ(t->reference, 5);
    EXPECT_EQ(t->headerVersion, 0x0102);
    EXPECT_EQ(t->creator, "ABC");
    EXPECT_EQ(t->algorithmParameter1, 0x0A);
    EXPECT_EQ(t->algorithmParameter2, 0x0B);
    EXPECT_EQ(buildBiometricDataTemplate(buf(content), false, false, 16), nullptr);  // type mandatory, absent
    EXPECT_EQ(buildBiometricDataTemplate(buf("8301 05"), true, true, 8), nullptr);   // no header
}
