// Windows types and records, status codes, text conversion, process identity and random bytes.
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/Minidriver.h"
#include "platform/Process.h"
#include "platform/Random.h"
#include "platform/StatusCodes.h"
#include "platform/Text.h"

using namespace scframework::platform;

namespace {

// These tests hold the platform functions against fixed values and, where there is one, an
// independent peer: getpid for the process id and glibc's iconv for UTF-8 decoding. The text tests
// cover all six directions between UTF-8, UTF-16 and wide strings. On Linux wchar_t has 32 bits,
// so a character above U+FFFF is one wide unit but two UTF-16 units. Each test builds its own
// data, so their order does not matter.
TEST(StatusCodes, WindowsValuesAndNames)
{
    // pcsc-lite gives SCARD_E_UNSUPPORTED_FEATURE 0x8010001F; Windows hosts expect 0x80100022.
    EXPECT_EQ(0x80100022u, SCARD_E_UNSUPPORTED_FEATURE);
    // This is the number pcsc-lite uses for the unsupported feature, so mixing the two sets would
    // report one error as the other.
    EXPECT_EQ(0x8010001Fu, SCARD_E_UNEXPECTED);
    EXPECT_EQ(0x8010006Bu, SCARD_W_WRONG_CHV);
    EXPECT_EQ(0x51Au, ERROR_REVISION_MISMATCH);
    EXPECT_EQ(static_cast<HRESULT>(0x80090004u), NTE_BAD_LEN);
    EXPECT_STREQ("SCARD_E_UNSUPPORTED_FEATURE", scardErrorName(SCARD_E_UNSUPPORTED_FEATURE));
    // Zero is also ERROR_SUCCESS; the smart card name is the one given.
    EXPECT_STREQ("SCARD_S_SUCCESS", scardErrorName(SCARD_S_SUCCESS));
    EXPECT_STREQ("SCARD_W_CHV_BLOCKED", scardErrorName(0x8010006C));
    EXPECT_STREQ("ERROR_INSUFFICIENT_BUFFER", scardErrorName(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_STREQ("NTE_BAD_SIGNATURE", scardErrorName(static_cast<DWORD>(NTE_BAD_SIGNATURE)));
    // A code without a name gives a fixed text and not null, so the result can go straight into a
    // message.
    EXPECT_STREQ("UNKNOWN_ERROR", scardErrorName(0x80100FFF));
}

TEST(Minidriver, WideLiteralsAndPinSets)
{
    const WString name = CP_CARD_PIN_INFO;
    std::string narrow;
    ASSERT_TRUE(utf16ToUtf8(name, narrow));
    EXPECT_EQ("PIN Information", narrow);
    PIN_SET set = PIN_SET_NONE;
    // The role is a bit position: ROLE_ADMIN is 2, so the set becomes 1 << 2 = 4. The macro
    // changes its argument in place.
    SET_PIN(set, ROLE_ADMIN);
    EXPECT_EQ(4u, set);
    EXPECT_TRUE(IS_PIN_SET(set, ROLE_ADMIN));
    EXPECT_FALSE(IS_PIN_SET(set, ROLE_USER));
    CLEAR_PIN(set, ROLE_ADMIN);
    EXPECT_EQ(0u, set);
}

// Takes bare units because a u"" literal cannot spell an unpaired surrogate, which the malformed
// cases need.
std::u16string u16(const std::vector<uint16_t>& units)
{
    return std::u16string(units.begin(), units.end());
}

TEST(Text, ConversionsAcceptWellFormedText)
{
    // Each row is one text in three encodings. For U+1F600, taking off 0x10000 leaves 0xF600; its
    // upper ten bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
    struct Case
    {
        std::string utf8;
        std::u16string utf16;
        std::wstring wide;
    } cases[] = {
        {"", u"", L""},
        {"Varesk eID Device", u"Varesk eID Device", L"Varesk eID Device"},
        {"\xC3\xBC", u16({0x00FC}), L"\u00FC"},
        {"\xE2\x82\xAC", u16({0x20AC}), L"\u20AC"},
        {"\xEF\xBF\xBF", u16({0xFFFF}), L"\uFFFF"},
        {"\xF0\x9F\x98\x80", u16({0xD83D, 0xDE00}), L"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", u16({0xDBFF, 0xDFFF}), L"\U0010FFFF"},
        {std::string("a\0b", 3), u16({'a', 0, 'b'}), std::wstring(L"a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        // Each of these outputs is filled twice, so a conversion that appended instead of
        // replacing would fail. The inputs come from the table and not from an earlier result, so
        // two opposite errors cannot cancel out.
        std::wstring wide;
        WString utf16;
        std::string utf8;
        ASSERT_TRUE(utf8ToWide(c.utf8, wide));
        EXPECT_EQ(c.wide, wide);
        ASSERT_TRUE(utf8ToUtf16(c.utf8, utf16));
        EXPECT_EQ(c.utf16, utf16);
        ASSERT_TRUE(wideToUtf8(c.wide, utf8));
        EXPECT_EQ(c.utf8, utf8);
        ASSERT_TRUE(wideToUtf16(c.wide, utf16));
        EXPECT_EQ(c.utf16, utf16);
        ASSERT_TRUE(utf16ToWide(c.utf16, wide));
        EXPECT_EQ(c.wide, wide);
        ASSERT_TRUE(utf16ToUtf8(c.utf16, utf8));
        EXPECT_EQ(c.utf8, utf8);
    }
}

TEST(Text, ConversionsRejectMalformedText)
{
    const char* badUtf8[] = {
        "\x80",              // lone continuation byte
        "\xC3",              // truncated
        "\xE2\x82",          // truncated
        "\xC0\xAF",          // overlong '/'
        "\xE0\x80\xAF",      // overlong
        "\xF0\x80\x80\xAF",  // overlong
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF8\x88\x80\x80\x80",
        "\xFF",
        "ok\xC3\x28",  // bad continuation after good text
    };
    for (const char* s : badUtf8) {
        SCOPED_TRACE(s);
        // The old content makes the check below meaningful: a refusal must empty the output, even
        // when good text came before the bad bytes, as in the last case.
        std::wstring wide = L"keep";
        WString utf16;
        EXPECT_FALSE(utf8ToWide(s, wide));
        EXPECT_TRUE(wide.empty());
        EXPECT_FALSE(utf8ToUtf16(s, utf16));
    }
    // A high surrogate at the end, a low one alone, a high one after good text, a high one before
    // a letter, and a pair in the wrong order.
    const std::u16string badUtf16[] = {u16({0xD800}), u16({0xDC00}), u16({'a', 0xD83D}), u16({0xD83D, 'a'}),
                                       u16({0xDE00, 0xD83D})};
    for (const auto& s : badUtf16) {
        std::string utf8;
        std::wstring wide;
        EXPECT_FALSE(utf16ToUtf8(s, utf8));
        EXPECT_FALSE(utf16ToWide(s, wide));
    }
    // With 32-bit units a surrogate has no meaning in a wide string, and 0x110000 is one past the
    // last code point.
    const std::wstring badWide[] = {std::wstring(1, static_cast<wchar_t>(0xD800)),
                                    std::wstring(1, static_cast<wchar_t>(0x110000))};
    for (const auto& s : badWide) {
        std::string utf8;
        WString utf16;
        EXPECT_FALSE(wideToUtf8(s, utf8));
        EXPECT_FALSE(wideToUtf16(s, utf16));
    }
}

// glibc's iconv as an independent decoder: random byte strings must be accepted or refused alike and,
// when accepted, give the same UTF-16.
TEST(Text, AgreesWithIconv)
{
    // The byte order is named because plain "UTF-16" makes glibc write a byte order mark first,
    // which would spoil the comparison.
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    ASSERT_NE(reinterpret_cast<iconv_t>(-1), cd);
    // The fixed seed gives the same inputs in every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    // Mostly lead bytes and the edges of continuation ranges, such as 0x9F and 0xA0 after 0xE0 or
    // 0xED. Bytes drawn evenly from all 256 would seldom form a valid long sequence.
    const unsigned char alphabet[] = {'a',  0x7F, 0x80, 0xBF, 0xC2, 0xC3, 0xDF, 0xE0, 0xE2, 0xED, 0xEF,
                                      0xF0, 0xF4, 0xF5, 0x9F, 0xA0, 0x8F, 0x90, 0x82, 0xAC, 0xFF};
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string in;
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) in.push_back(static_cast<char>(alphabet[rng() % sizeof(alphabet)]));
        WString ours;
        const bool ok = utf8ToUtf16(in, ours);

        // Puts the shared descriptor back in its initial state, so that a refused input cannot
        // affect this round.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // Six input bytes give at most six units, or 12 bytes, so iconv never refuses for lack of
        // room.
        std::vector<char> out(64);
        char* src = in.data();
        size_t srcLeft = in.size();
        char* dst = out.data();
        size_t dstLeft = out.size();
        // A sequence cut short at the end also returns -1, so it counts as refused, just as
        // utf8ToUtf16 must treat it.
        const bool peerOk = iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1) && srcLeft == 0;
        ASSERT_EQ(peerOk, ok) << testing::PrintToString(in);
        if (!ok) continue;
        ++accepted;
        std::u16string peer;
        // iconv has moved dst to the end of its output. The low byte comes first: AC 20 gives
        // 0x20AC. The casts keep a signed char 0xAC from spreading ones into the high byte.
        for (char* p = out.data(); p + 1 < dst; p += 2)
            peer.push_back(
                static_cast<char16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8)));
        EXPECT_EQ(peer, ours);
    }
    iconv_close(cd);
    EXPECT_GT(accepted, 300);  // enough well-formed inputs to compare the outputs
}

TEST(Text, BoundedLength)
{
    const WCHAR text[] = {'a', 'b', 'c', 0, 'd'};
    // The limit may exceed the array's five units here because the scan stops at the NUL at index
    // 3.
    EXPECT_EQ(3u, utf16Length(text, 10));
    // The limit is reached before any NUL, so the text need not be terminated within it.
    EXPECT_EQ(2u, utf16Length(text, 2));
    EXPECT_EQ(0u, utf16Length(nullptr, 10));
    EXPECT_EQ(WString(u"abc"), WString(utf16View(text, 10)));
    EXPECT_TRUE(utf16View(nullptr, 4).empty());
}

TEST(Process, Identity)
{
    EXPECT_EQ(static_cast<DWORD>(getpid()), processId());
    EXPECT_NE(0u, threadId());
    const std::wstring exe = processPath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(L'/', exe[0]);
    // This ties the test to the name of its executable; renaming the program breaks it.
    EXPECT_NE(std::wstring::npos, exe.find(L"platform_basics_test"));
    EXPECT_EQ(exe, modulePath(nullptr));
    // This test links the platform statically, so its own module is the executable.
    EXPECT_NE(nullptr, ownModule());
    EXPECT_EQ(exe, modulePath(ownModule()));
    EXPECT_EQ(nullptr, moduleFromAddress(nullptr));
    EXPECT_EQ(L"/a/b", parentFolder(L"/a/b/c.so"));
    // Backslashes separate folders on Linux too, so Windows paths can be split here.
    EXPECT_EQ(L"C:\\Windows", parentFolder(L"C:\\Windows\\lsass.exe"));
    EXPECT_EQ(L"", parentFolder(L"lsass.exe"));
    // The root keeps its slash; an empty result would look like a bare file name, as in the line
    // above.
    EXPECT_EQ(L"/", parentFolder(L"/init"));
    // Another loaded module: the C library, by a function no sanitizer replaces.
    const std::wstring libc = modulePath(moduleFromAddress(reinterpret_cast<const void*>(&gnu_get_libc_version)));
    // at(0) throws on an empty path, so a failed lookup fails the test here.
    EXPECT_EQ(L'/', libc.at(0));
    EXPECT_NE(std::wstring::npos, libc.find(L"libc"));
    EXPECT_NE(kInvalidSessionId, processSessionId());
    EXPECT_EQ(kInvalidSessionId, threadSessionId());
}

TEST(Random, FillsBuffers)
{
    std::vector<unsigned char> a(64), b(64);
    ASSERT_TRUE(secureRandomBytes(a.data(), a.size()));
    ASSERT_TRUE(secureRandomBytes(b.data(), b.size()));
    // Equal buffers would mean a source that repeats itself or writes nothing, since both start as
    // zeros; 64 random bytes agree by chance about once in 2^512.
    EXPECT_NE(a, b);
    EXPECT_TRUE(secureRandomBytes(nullptr, 0));
    EXPECT_FALSE(secureRandomBytes(nullptr, 1));
}

}  // namespace
