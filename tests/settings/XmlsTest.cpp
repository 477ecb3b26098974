// The XML mapping library: text conversions, mapping rules and refusal of malformed documents.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "minidriver/settings/MinidriverXmlConfiguration.h"
#include "scframework/settings/Xmls.h"

namespace {

using tessel::minidriver::MinidriverXmlConfiguration;

TEST(XmlsValues, IntegerTexts)
{
    // Parsing keeps the digits up to the first other character, so "12abc" gives 12 and "0x10"
    // gives the 0 before the x. Blanks in front and a sign are accepted, and a leading zero does
    // not mean octal. A number outside int32_t gives 0 instead of being clamped: 2147483648 is one
    // above the largest value.
    struct Case
    {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"-7", -7},
        {"2147483648", 0},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"0x10", 0},
        {"010", 10},
        {" 5 ", 5},
        {"+3", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        xmls::xInt v;
        v.text = c.text;
        EXPECT_EQ(v.value(), c.expected);
    }
    xmls::xInt v;
    // Assignment writes the decimal form into text, the same member that value() parses.
    v = -42;
    EXPECT_EQ(v.text, "-42");
}

TEST(XmlsValues, BooleanTexts)
{
    for (const char* t : {"true", "True", "TRUE", "tRuE"}) {
        xmls::xBool b;
        b.text = t;
        EXPECT_TRUE(b.value()) << t;
    }
    // Unlike an integer, a boolean is compared as a whole text, so a single blank on either side
    // already makes it false.
    for (const char* t : {"1", "yes", "", "false", " TRUE", "TRUE ", "TRUEX"}) {
        xmls::xBool b;
        b.text = t;
        EXPECT_FALSE(b.value()) << t;
    }
}

// The body is inserted without escaping, so callers must pass finished markup.
std::string doc(const std::string& body)
{
    return "<?xml version=\"1.0\"?>\n<Settings>" + body + "</Settings>";
}

TEST(XmlsMapping, PropertiesByExactName)
{
    MinidriverXmlConfiguration c;
    // "logpath" differs from LogPath only in case and the next element has no Name, so neither may
    // reach the field.
    ASSERT_TRUE(xmls::loadFromXmlText(doc("<Property Name=\"logpath\">x</Property>"
                                          "<Property>y</Property>"
                                          "<Property Name=\"PinPolicy\">1</Property>"
                                          "<Property Name=\"PinPolicy\">3</Property>"
                                          "<Property Name=\"LogLevel\"> 5 </Property>"
                                          "<Property Name=\"EnableCache\"> TRUE</Property>"
                                          "<Property Name=\"PinPadTimeoutDelay\"></Property>"
                                          "<Property Name=\"AllowUI\">   </Property>"
                                          "<!-- <Property Name=\"DisableSM\">true</Property> -->"
                                          "<Other><Property Name=\"EnableSSO\">true</Property></Other>"),
                                      c));
    EXPECT_EQ(c.LogPath.text, "");
    EXPECT_EQ(c.PinPolicy.value(), 3);  // the later one wins
    EXPECT_EQ(c.LogLevel.value(), 5);
    EXPECT_FALSE(c.EnableCache.value());         // blanks stay part of the text
    // The default is 30, so 0 shows that the empty text was really stored.
    EXPECT_EQ(c.PinPadTimeoutDelay.value(), 0);  // an empty element replaces the default
    EXPECT_FALSE(c.AllowUI.value());
    EXPECT_FALSE(c.DisableSM.value());  // comments have no effect
    EXPECT_FALSE(c.EnableSSO.value());  // only direct children are mapped
}

TEST(XmlsMapping, Collections)
{
    MinidriverXmlConfiguration c;
    // Every child element of the named collection becomes an item whatever its tag, so Service and
    // Anything both count. The Service under Other must not be added, which keeps the size at 2.
    ASSERT_TRUE(xmls::loadFromXmlText(doc("<Collection Name=\"ServiceAsUserApp\">"
                                          "<Service><Property Name=\"FileName\">a.exe</Property>"
                                          "<Property Name=\"SHA\">0A1B</Property></Service>"
                                          "<!-- a comment -->"
                                          "<Anything><Property Name=\"FileName\">b.exe</Property></Anything>"
                                          "</Collection>"
                                          "<Collection Name=\"Other\"><Service/></Collection>"),
                                      c));
    ASSERT_EQ(c.ServiceAsUserApp.size(), 2u);
    EXPECT_EQ(c.ServiceAsUserApp.at(0).FileName.text, "a.exe");
    EXPECT_EQ(c.ServiceAsUserApp.at(0).SHA.text, "0A1B");
    EXPECT_EQ(c.ServiceAsUserApp.at(1).FileName.text, "b.exe");
    EXPECT_EQ(c.ServiceAsUserApp.at(1).SHA.text, "");
}

TEST(XmlsMapping, RefusedDocumentsKeepDefaults)
{
    const std::string deep = std::string(1000, '<');
    std::string nested;
    // These tags are never closed, so the input is malformed as well as 5000 levels deep; loading
    // must return false without exhausting the stack.
    for (int i = 0; i < 5000; ++i) nested += "<a>";
    const std::string cases[] = {
        "",
        "<Root><Property Name=\"LogLevel\">6</Property></Root>",
        "<Settings></Settings>",
        "<Settings>text only</Settings>",
        "<Settings><Property Name=\"LogLevel\">6</Property>",  // not closed
        "<Settings><Property Name=\"LogLevel\">6</Property></Settings><",
        "<Settings>" + nested + "</Settings>",
        deep,
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        MinidriverXmlConfiguration c;
        EXPECT_FALSE(xmls::loadFromXmlText(text, c));
        // Several refused texts hold a complete LogLevel of 6. Reading 6 here would mean that a
        // document was partly applied before it was refused.
        EXPECT_EQ(c.LogLevel.value(), 0);
        EXPECT_EQ(c.PinPadTimeoutDelay.value(), 30);
    }
}

TEST(XmlsMapping, ByteOrderMarkAndFirstSettingsElement)
{
    MinidriverXmlConfiguration c;
    // The escape \xBF ends at '<' because that is no hexadecimal digit; a letter from a to f in
    // its place would be drawn into the escape.
    EXPECT_TRUE(xmls::loadFromXmlText("\xEF\xBB\xBF<Settings><Property Name=\"LogLevel\">4</Property></Settings>", c));
    EXPECT_EQ(c.LogLevel.value(), 4);
}

}  // namespace
