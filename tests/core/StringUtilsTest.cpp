// Text, hexadecimal and string helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "scframework/core/StringUtils.h"

using namespace scframework::core;
using Bytes = std::vector<unsigned char>;

// Checks the text helpers against fixed inputs: hexadecimal, conversions between narrow, wide,
// UTF-8 and UTF-16 text, edits, formatting, times and random bytes. Refusal looks different by
// function: hexToBytes returns nothing, parseHexText returns false and empties its output, and the
// strict UTF decoders throw std::range_error. The time tests depend on the clock and on the
// process-wide time zone, so one retries at a second boundary and the other puts TZ back.
TEST(Hex, EncodeAndDecode)
{
    const Bytes b = {0x00, 0xAB, 0x10};
    // The separator stands between bytes and not after the last one; 0 means none.
    EXPECT_EQ(bytesToHex(b.data(), b.size(), ':'), "00:AB:10");
    EXPECT_EQ(bytesToHex(b.data(), b.size(), 0), "00AB10");
    EXPECT_EQ(vectorToHex(b, ' '), "00 AB 10");
    EXPECT_EQ(formatHexLower(b.data(), b.size()), "00ab10");
    EXPECT_EQ(intBufferToHex(IntBuffer<unsigned char>(b)), "00AB10");
    EXPECT_EQ(bytesToHex(nullptr, 0, ':'), "");
    EXPECT_EQ(intBufferToHex(IntBuffer<unsigned char>()), "");

    struct Case
    {
        std::string text;
        Bytes bytes;
    };
    // With an odd length the last digit becomes a byte of its own, so 00AB1 ends in 01 and is not
    // read as 0 0A B1. Bad text and empty text both give an empty result, so a caller cannot tell
    // them apart by it.
    const Case cases[] = {
        {"0aFF", {0x0A, 0xFF}},
        {"F", {0x0F}},
        {"12 3", {}},  // blanks are not skipped
        {"", {}},
        {"0123456789abcdefABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
        {"zz", {}},
        {"0g", {}},  // the second digit of a pair is checked too
        {"00AB1", {0x00, 0xAB, 0x01}},
        {"00AB1x", {}},  // a bad character after good pairs drops them all
        {std::string("0\0", 2), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hexToBytes(c.text), c.bytes);
    }
}

TEST(Text, WideningAndNarrowing)
{
    EXPECT_EQ(toWString("a\xE9\xFF"), std::wstring(L"a\u00E9\u00FF"));
    // Narrowing keeps code points up to 255 as single bytes and turns larger ones, such as U+20AC,
    // into a question mark.
    EXPECT_EQ(toNarrowString(L"a\u00E9\u20ACz"), "a\xE9?z");
    EXPECT_EQ(toNarrowString(toWString(std::string("\x01\x80\xFF", 3))), std::string("\x01\x80\xFF", 3));
    EXPECT_EQ(bytesToString({0x41, 0x00, 0x42}), std::string("A\0B", 3));
    EXPECT_EQ(stringToBytes(std::string("A\0B", 3)), (Bytes{0x41, 0x00, 0x42}));
    EXPECT_EQ(padLeft({0x01, 0x02}, 4), (Bytes{0x00, 0x00, 0x01, 0x02}));
    // Input longer than the wanted length comes back whole; nothing is cut off.
    EXPECT_EQ(padLeft({0x01, 0x02, 0x03}, 2), (Bytes{0x01, 0x02, 0x03}));
}

// The sample texts of RFC 3629, section 7, and the code point U+233B4 of the same section.
TEST(Text, Utf8RoundTripsWithThePublishedSamples)
{
    struct Case
    {
        std::wstring wide;
        std::string utf8;
    };
    const Case cases[] = {
        {L"A\u2262\u0391.", "\x41\xE2\x89\xA2\xCE\x91\x2E"},
        {L"\uD55C\uAD6D\uC5B4", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},
        {L"\u65E5\u672C\u8A9E", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {L"\U000233B4", "\xF0\xA3\x8E\xB4"},
        {L"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf8ToWString(c.utf8), c.wide);
        EXPECT_EQ(stringToWString(c.utf8), c.wide);
        EXPECT_EQ(wideToUtf8(c.wide), c.utf8);
        EXPECT_EQ(wstringToUtf8(c.wide), c.utf8);
        // Through the Windows interface's UTF-16 form and back.
        const scframework::platform::WString utf16 = wstringToUtf16(c.wide);
        EXPECT_EQ(utf16ToWString(utf16), c.wide);
        EXPECT_EQ(utf16ToUtf8(utf16), c.utf8);
        EXPECT_EQ(utf8ToUtf16(c.utf8), utf16);
    }
    // The supplementary character is a surrogate pair in UTF-16.
    const scframework::platform::WString pair = utf8ToUtf16("\xF0\xA3\x8E\xB4");
    ASSERT_EQ(pair.size(), 2u);
    // 0x233B4 less 0x10000 is 0x133B4. Its upper ten bits, 0x4C, are added to 0xD800 and its lower
    // ten, 0x3B4, to 0xDC00.
    EXPECT_EQ(pair[0], 0xD84C);
    EXPECT_EQ(pair[1], 0xDFB4);
}

TEST(Text, MalformedInputIsRejected)
{
    // Overlong, truncated, stray continuation, encoded surrogate, beyond U+10FFFF, invalid lead bytes.
    const char* badUtf8[] = {"\xC0\xAF",         "\xE0\x80\xAF",         "\xE2\x82", "\x80", "a\xBF", "\xED\xA0\x80",
                             "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xFE",     "\xFF"};
    for (const char* s : badUtf8) {
        SCOPED_TRACE(vectorToHex(stringToBytes(s)));
        EXPECT_THROW(utf8ToWString(s), std::range_error);
        EXPECT_THROW(utf8ToUtf16(s), std::range_error);
    }
    // EXPECT_THROW does not look at the message, so it is compared here; the loop above has
    // already shown that this input throws.
    try {
        utf8ToWString("\xC0\xAF");
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "bad conversion");
    }
    // Lone and misordered surrogates in UTF-16.
    const std::vector<scframework::platform::WString> badUtf16 = {
        {0xD800}, {0xDC00}, {0xDC00, 0xD800}, {u'a', 0xD800, u'b'}};
    for (const auto& s : badUtf16) {
        EXPECT_THROW(utf16ToWString(s), std::range_error);
        EXPECT_THROW(utf16ToUtf8(s), std::range_error);
    }
    // Only where wchar_t has 32 bits is wide text UTF-32, in which a surrogate value is no valid
    // character.
    if constexpr (sizeof(wchar_t) == 4) {
        const std::wstring surrogate(1, static_cast<wchar_t>(0xD800));
        EXPECT_EQ(wideToUtf8(surrogate), "");              // strict: empty
        EXPECT_EQ(wstringToUtf8(L"a" + surrogate), "a?");  // falls back to the narrowed text
        EXPECT_THROW(wstringToUtf16(surrogate), std::range_error);
    }
}

TEST(StringEdits, Table)
{
    std::string s = "aa";
    replaceAll(s, "a", "aa");
    // Each of the two letters is replaced once. The search has to continue behind the inserted
    // text, or it would find its own output and never end.
    EXPECT_EQ(s, "aaaa");
    s = "x.y.z";
    replaceAll(s, ".", "");
    EXPECT_EQ(s, "xyz");
    s = "unchanged";
    // An empty search text would match at every position, so it changes nothing.
    replaceAll(s, "", "boom");
    EXPECT_EQ(s, "unchanged");

    // Only ASCII letters change case; bytes from 0x80 up, here 0xE9, pass through.
    EXPECT_EQ(toUpper("abc-\xE9z"), "ABC-\xE9Z");
    EXPECT_EQ(toLower("ABC-\xC9Z"), "abc-\xC9z");
    EXPECT_EQ(removeChar("a-b-c", '-'), "abc");

    EXPECT_TRUE(containsString("", "abc"));
    EXPECT_TRUE(containsString("abc", ""));  // callers that must not accept this test the haystack first
    // The text to look for comes first and the text to search second.
    EXPECT_TRUE(containsString("\\lsass.exe", "c:\\windows\\system32\\lsass.exe"));
    EXPECT_FALSE(containsString("abcd", "abc"));
    EXPECT_FALSE(containsString("B", "abc"));

    // The length is given because construction from the plain literal would stop at the first
    // zero. The empty entry between A and B is skipped.
    const std::wstring multi(L"A\0\0B\0", 5);
    EXPECT_EQ(splitMultiString(multi), (std::vector<std::wstring>{L"A", L"B"}));
    // 17 is 8 + 1 + 8: the last entry has no closing zero and is still returned.
    EXPECT_EQ(splitMultiString(std::wstring(L"Reader 1\0Reader 2", 17)),
              (std::vector<std::wstring>{L"Reader 1", L"Reader 2"}));
    EXPECT_TRUE(splitMultiString(L"").empty());
}

TEST(Formatting, LongExpansionsAreComplete)
{
    const std::string big(5000, 'x');
    // The result must not be cut at the size of some fixed buffer.
    EXPECT_EQ(formatString("%s", big).size(), 5000u);
    EXPECT_EQ(formatString("%04X|%s|%08X", 0x1Fu, std::string("key"), 0xABCDEFu), "001F|key|00ABCDEF");
    EXPECT_EQ(formatWString(L"%ls and %i", L"wide", 5), L"wide and 5");
    EXPECT_EQ(formatWString(nullptr), L"");
    EXPECT_EQ(formatWString(L"%5000d", 1).size(), 5000u);
}

TEST(Time, FormattingAndTheUtcSuffix)
{
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so month 1 is February and the date is 29
    // February 2024.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 1;
    t.tm_mday = 29;
    t.tm_hour = 7;
    t.tm_min = 5;
    t.tm_sec = 9;
    EXPECT_EQ(formatTime(t, "%Y%m%d%H%M%SZ"), "20240229070509Z");
    EXPECT_EQ(formatTime(t, std::string(100, 'x')), "");  // does not fit in 80 bytes
    EXPECT_EQ(formatTime(t, ""), "");

    // A text ending in Z is UTC whatever the local zone is; other texts are local.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::time_t before = std::time(nullptr);
        const std::string utc = formatCurrentTime("%Y%m%d%H%M%SZ");
        const std::string local = formatCurrentTime("%Y%m%d%H%M%S");
        const std::time_t after = std::time(nullptr);
        // The two texts were made at slightly different moments; they can be compared with one
        // time value only if the second did not change in between.
        if (before != after) continue;  // a second boundary passed; try again
        EXPECT_EQ(utc, formatTime(toUtcTime(before), "%Y%m%d%H%M%SZ"));
        EXPECT_EQ(local, formatTime(toLocalTime(before), "%Y%m%d%H%M%S"));
        break;
    }
}

#ifndef _WIN32
TEST(Time, UtcSuffixIgnoresTheLocalZone)
{
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old ? old : "";
    // In a POSIX TZ value the offset is what must be added to local time to get UTC, hence the
    // minus sign for a zone in the east.
    setenv("TZ", "XYZ-5", 1);  // five hours east of UTC
    tzset();
    const std::time_t now = std::time(nullptr);
    const std::tm utc = toUtcTime(now);
    const std::tm local = toLocalTime(now);
    // Adding 24 covers a local day that is already the next one: 3 - 22 + 24 is 5.
    EXPECT_EQ((local.tm_hour - utc.tm_hour + 24) % 24, 5);
    const std::string text = formatCurrentTime("%HZ");
    EXPECT_EQ(text, formatTime(toUtcTime(std::time(nullptr)), "%HZ"));
    // An unset TZ and an empty one both leave saved empty, so the pointer decides whether to
    // restore or to unset.
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}
#endif

TEST(Random, BytesFromTheSystemGenerator)
{
    EXPECT_TRUE(randomBytes(0).empty());
    const auto a = randomBytes(32);
    const auto b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two equal draws of 32 random bytes have a chance of 1 in 2^256, so equality points to a
    // broken generator.
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(32, 0));
}

namespace {

TEST(HexText, SeparatorsSkippedOtherCharactersRefused)
{
    // Stricter than hexToBytes with an odd digit, which is refused here, but blanks, colons and
    // line feeds between pairs are skipped.
    struct Case
    {
        const char* text;
        bool ok;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"00 a1:FF\n7e", true, {0x00, 0xA1, 0xFF, 0x7E}},
        {"", true, {}},
        {"0", false, {}},
        {"0g", false, {}},
        {"12-34", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts non-empty to show that a refusal clears the output and that a success does not
        // append to it.
        std::vector<unsigned char> out{9};
        EXPECT_EQ(scframework::core::parseHexText(c.text, out), c.ok);
        EXPECT_EQ(out, c.bytes);
    }
}

}  // namespace
