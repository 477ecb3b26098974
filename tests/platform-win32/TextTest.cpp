// The text conversions with Windows' 16-bit wchar_t, against MultiByteToWideChar and
// WideCharToMultiByte with their strict flags as the peer.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/Text.h"

namespace {

namespace pf = scframework::platform;

// The peer: UTF-8 to UTF-16 and back, refusing invalid input.
bool peerToWide(const std::string& in, std::wstring& out)
{
    out.clear();
    if (in.empty()) return true;
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<std::size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), out.data(), n) ==
           n;
}

bool peerToUtf8(const std::wstring& in, std::string& out)
{
    out.clear();
    if (in.empty()) return true;
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) return false;
    out.resize(static_cast<std::size_t>(n));
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), out.data(), n,
                               nullptr, nullptr) == n;
}

TEST(Win32Text, Utf8AgreesWithTheSystem)
{
    const std::string cases[] = {
        "",
        "Varesk eID",
        "\xC3\xA9t\xC3\xA9",      // é, two bytes
        "\xE2\x82\xAC 5",         // €, three bytes
        "\xF0\x9D\x84\x9E clef",  // U+1D11E: a surrogate pair in UTF-16
        "\xF4\x8F\xBF\xBF",       // U+10FFFF, the last code point
        std::string("a\0b", 3),   // an embedded NUL is text too
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        std::wstring ours, peer;
        ASSERT_TRUE(peerToWide(text, peer));
        ASSERT_TRUE(pf::utf8ToWide(text, ours));
        EXPECT_EQ(ours, peer);
        std::string back, peerBack;
        ASSERT_TRUE(pf::wideToUtf8(ours, back));
        ASSERT_TRUE(peerToUtf8(peer, peerBack));
        EXPECT_EQ(back, text);
        EXPECT_EQ(peerBack, text);
        // std::wstring is the Windows interface's UTF-16 here: the two wide forms are the same units.
        pf::WString utf16;
        ASSERT_TRUE(pf::utf8ToUtf16(text, utf16));
        EXPECT_EQ(std::wstring(utf16.begin(), utf16.end()), peer);
    }
}

TEST(Win32Text, MalformedTextIsRefused)
{
    const std::string badUtf8[] = {
        "\xC0\xAF",          // overlong '/'
        "\xE0\x80\xAF",      // overlong, three bytes
        "\xED\xA0\x80",      // an encoded surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xE2\x82",          // cut short
        "\x80",              // a lone continuation byte
    };
    for (const std::string& text : badUtf8) {
        SCOPED_TRACE(testing::Message() << "UTF-8 of " << text.size() << " bytes");
        std::wstring ours = L"stale", peer;
        EXPECT_FALSE(pf::utf8ToWide(text, ours));
        EXPECT_TRUE(ours.empty());
        EXPECT_FALSE(peerToWide(text, peer));
    }
    const std::wstring badWide[] = {
        std::wstring(1, static_cast<wchar_t>(0xD834)),                             // lone high surrogate
        std::wstring(1, static_cast<wchar_t>(0xDD1E)),                             // lone low surrogate
        std::wstring{static_cast<wchar_t>(0xDD1E), static_cast<wchar_t>(0xD834)},  // the pair reversed
        std::wstring{L'a', static_cast<wchar_t>(0xD834), L'b'},
    };
    for (const std::wstring& text : badWide) {
        SCOPED_TRACE(testing::Message() << "UTF-16 of " << text.size() << " units");
        std::string ours = "stale", peer;
        EXPECT_FALSE(pf::wideToUtf8(text, ours));
        EXPECT_TRUE(ours.empty());
        EXPECT_FALSE(peerToUtf8(text, peer));
    }
}

}  // namespace
