// The Windows-dialect formatter: the same text on both systems, whatever the argument's real type.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/WinTypes.h"
#include "scframework/core/Format.h"

using scframework::core::formatNarrow;
using scframework::core::formatWide;

namespace {

// Integer conversions checked against the C library's narrow printf, which agrees with the Windows runtime
// for these letters and flags.
template <class T>
std::string peer(const char* fmt, T value)
{
    char buf[128];
    std::snprintf(buf, sizeof(buf), fmt, value);
    return buf;
}

}  // namespace

TEST(Format, IntegersMatchThePrintfPeer)
{
    const char* formats[] = {"%d",   "%5d",  "%-5d|", "%05d", "%+d", "% d", "%.3d", "%x",     "%X",
                             "%08x", "%08X", "%#x",   "%#X",  "%o",  "%#o", "%u",   "%10.4d", "%-08d|"};
    const int values[] = {0, 1, -1, 42, -42, 255, 0x1a2c, INT_MAX, INT_MIN};
    for (const char* f : formats) {
        for (int v : values) {
            SCOPED_TRACE(std::string(f) + " " + std::to_string(v));
            EXPECT_EQ(formatNarrow(f, v), peer(f, v));
        }
    }
    EXPECT_EQ(formatNarrow("%llu %lld", ULLONG_MAX, LLONG_MIN),
              peer("%llu", ULLONG_MAX) + " " + peer("%lld", LLONG_MIN));
}

TEST(Format, UnsignedLettersUseTheArgumentsOwnWidth)
{
    // A negative HRESULT-like LONG prints as eight digits, as on Windows (not sixteen).
    const LONG rc = static_cast<LONG>(0x80100069u);
    EXPECT_EQ(formatWide(L"(Return = 0x%08X)", rc), L"(Return = 0x80100069)");
    EXPECT_EQ(formatWide(L"%x", static_cast<short>(-1)), L"ffff");
    EXPECT_EQ(formatWide(L"%u", static_cast<DWORD>(4000000000u)), L"4000000000");
    EXPECT_EQ(formatWide(L"%02X", static_cast<BYTE>(0xA)), L"0A");
    EXPECT_EQ(formatWide(L"%hhx", 0x1234), L"34");
    EXPECT_EQ(formatWide(L"%hd", 0x18000), L"-32768");
}

TEST(Format, StringsConvertByTheirRealType)
{
    const std::string narrow = "lsass.exe";
    const std::wstring wide = L"Varesk";
    const WCHAR utf16[] = {u'P', u'I', u'N', 0};
    // Every string letter of the Windows dialect, with every string type.
    EXPECT_EQ(formatWide(L"%hs|%ls|%s|%S", narrow, wide, utf16, "x"), L"lsass.exe|Varesk|PIN|x");
    EXPECT_EQ(formatWide(L"%S", L"wide for S"), L"wide for S");
    EXPECT_EQ(formatNarrow("%s|%S|%ls|%hs", L"w", "n", std::u16string(u"u"), std::string_view("v")), "w|n|u|v");
    EXPECT_EQ(formatWide(L"%hs|%hs", u8"\u00e9", std::u8string(u8"\u20ac")), L"\u00e9|\u20ac");
    EXPECT_EQ(formatWide(L"%hs", static_cast<const char*>(nullptr)), L"(null)");
    // Precision bounds what is read: a buffer without terminator is safe with %.*hs.
    const char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(formatWide(L"[%.*hs]", 2, unterminated), L"[ab]");
    EXPECT_EQ(formatWide(L"[%.3hs]", unterminated), L"[abc]");
    EXPECT_EQ(formatWide(L"[%hs]", unterminated), L"[abc]");  // an array is bounded by its extent
    EXPECT_EQ(formatWide(L"[%6hs][%-6ls]", "ab", L"cd"), L"[    ab][cd    ]");
    EXPECT_EQ(formatWide(L"[%*s]", -4, "ab"), L"[ab  ]");
}

TEST(Format, NonAsciiTextSurvivesEveryPath)
{
    // U+00E9 and U+20AC from UTF-8, from wide and from UTF-16 (the Windows interface) text.
    EXPECT_EQ(formatWide(L"%hs", "\xC3\xA9\xE2\x82\xAC"), L"\u00E9\u20AC");
    EXPECT_EQ(formatNarrow("%ls", L"\u00E9\u20AC"), "\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(formatNarrow("%ls", std::u16string(u"\u00E9\U0001F600")), "\xC3\xA9\xF0\x9F\x98\x80");
    // Narrow bytes that are not UTF-8 are widened one by one rather than dropped.
    EXPECT_EQ(formatWide(L"%hs", "a\xFF"), L"a\u00FF");
}

TEST(Format, CharactersPointersAndOddSpecs)
{
    EXPECT_EQ(formatWide(L"%c%c%C", 'A', L'\u00E9', 'z'), L"A\u00E9z");
    EXPECT_EQ(formatWide(L"100%%"), L"100%");
    EXPECT_EQ(formatWide(L"%p", reinterpret_cast<void*>(0x1234)),
              sizeof(void*) == 8 ? L"0000000000001234" : L"00001234");
    EXPECT_EQ(formatWide(L"%p", nullptr), std::wstring(sizeof(void*) * 2, L'0'));
    // Missing arguments print nothing, surplus ones are ignored, %n writes nothing, a cut spec ends.
    EXPECT_EQ(formatWide(L"a%db%sc"), L"abc");
    EXPECT_EQ(formatWide(L"%d", 1, 2, 3), L"1");
    int target = 7;
    EXPECT_EQ(formatWide(L"x%ny", &target), L"xy");
    EXPECT_EQ(target, 7);
    EXPECT_EQ(formatWide(L"tail %08", 5), L"tail ");
    EXPECT_EQ(formatWide(nullptr, 5), L"");
    // A number for a string letter prints as a number instead of being read as a pointer.
    EXPECT_EQ(formatWide(L"%s", 12), L"12");
    EXPECT_EQ(formatNarrow("%.2f %e", 3.14159, 1.5), peer("%.2f", 3.14159) + " " + peer("%e", 1.5));
    EXPECT_EQ(formatWide(L"%I64u %Iu %zu", 1ull << 40, static_cast<size_t>(7), static_cast<size_t>(8)),
              L"1099511627776 7 8");
    EXPECT_EQ(formatWide(L"%d", true), L"1");
    // A char prints with its sign for %d, as an 8-bit value for %x, as itself for %c.
    const char c = static_cast<char>(0xAB);
    EXPECT_EQ(formatNarrow("%d %x %c", 'A', c, 'z'), "65 ab z");
    EXPECT_EQ(formatNarrow("%d", c), peer("%d", c));
}

namespace {
std::wstring viaVaList(const wchar_t* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::wstring out = scframework::core::formatWideVa(fmt, ap);
    va_end(ap);
    return out;
}
}  // namespace

TEST(Format, VariableArgumentListFollowsTheWindowsLetters)
{
    EXPECT_EQ(viaVaList(L"%s|%ls|%hs|%S|%d|%08X|%lld|%c|%hc", L"w1", L"w2", "n1", "n2", -3, 0xBEEFu, -5ll, L'x', 'y'),
              L"w1|w2|n1|n2|-3|0000BEEF|-5|x|y");
    EXPECT_EQ(viaVaList(L"%.*hs|%*d", 2, "abc", 4, 7), L"ab|   7");
}
