// The label string of the PKCS#15 module: UTF-8 when the octets are valid UTF-8, otherwise the
// whole label as ISO 8859-1; lengths are checked against the data.
#include <gtest/gtest.h>

#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/asnutf8string2.h"
#include "tests/asn1-modules/Der.h"

using namespace asn1mod;
using scframework::iso7816_15::UTF8String2;

TEST(LabelString, Utf8OrLatin1AsAWhole)
{
    const struct
    {
        const char* der;
        std::u32string expected;
    } cases[] = {
        {"0C05 436166C3A9", U"Caf\u00E9"},                                  // UTF-8
        {"0C04 436166E9", U"Caf\u00E9"},                                    // ISO 8859-1 by the fallback
        {"0C03 4142C3", U"AB\u00C3"},                                       // a lone lead octet at the end
        {"0C05 41C3A942E9", U"A\u00C3\u00A9B\u00E9"},                       // one bad octet: the whole label
        {"0C03 410042", U"A"},                                              // a zero octet ends the text
        {"0C07 41FC8080808080", U"A\u00FC\u0080\u0080\u0080\u0080\u0080"},  // six-octet form
        {"2C08 0402C3A9 0402C3A9", U"\u00E9\u00E9"},                        // constructed: segments joined
        {"0C00", U""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.der);
        UTF8String2 s;
        EXPECT_EQ(decodeHex(s, c.der), fromHex(c.der).size());
        std::u32string got;
        for (wchar_t w : s) got.push_back(static_cast<char32_t>(w));
        EXPECT_EQ(got, c.expected);
    }
    UTF8String2 s;
    EXPECT_STREQ(s.typeName(), "UTF8String2");
    std::unique_ptr<SNACC::AsnType> clone(UTF8String2(std::wstring(L"x")).Clone());
    EXPECT_STREQ(clone->typeName(), "UTF8String2");
}

TEST(LabelString, LengthsAreChecked)
{
    for (const char* der : {"0C05 4142", "0C80 4142 0000", "2C80 04014100 0000", "2C06 0405414243"}) {
        SCOPED_TRACE(der);
        UTF8String2 s;
        EXPECT_THROW(decodeHex(s, der), SNACC::SnaccException);
    }
    try {
        UTF8String2 s;
        decodeHex(s, "0C05 4142");
    } catch (const SNACC::SnaccException& e) {
        EXPECT_NE(std::string(e.what()).find("elmtLen requests for too much data"), std::string::npos) << e.what();
    }
}
