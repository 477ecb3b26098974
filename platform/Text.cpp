// Strict UTF-8 / UTF-16 / UTF-32 conversions shared by both systems.
#include "platform/Text.h"

#include <cstdint>

namespace scframework::platform {

namespace {

// Converts text by pairing one decoder with one encoder, passing a single code point between them
// at a time. The public functions differ only in the pair they hand to convert, which owns the
// position and the output. Decoders do all the checking and move the position only on success;
// encoders trust the code point they get. A new decoder must therefore reject surrogates and
// values above this limit itself.
constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool isSurrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

// Decodes one code point from UTF-8 at `pos`; false for any malformed sequence (RFC 3629).
bool decodeUtf8(std::string_view in, std::size_t& pos, char32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(in[pos]);
    if (b0 < 0x80) {
        cp = b0;
        ++pos;
        return true;
    }
    std::size_t extra;
    char32_t minimum;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        minimum = 0x10000;
    } else {
        return false;
    }
    // The sequence takes extra + 1 bytes, so at least that many must remain. The subtraction
    // cannot wrap, because convert calls with pos below the size.
    if (in.size() - pos <= extra) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
        const auto b = static_cast<unsigned char>(in[pos + i]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach. The upper limit is needed because four bytes can carry values up to 0x1FFFFF.
    if (cp < minimum || cp > kMaxCodePoint || isSurrogate(cp)) return false;
    pos += extra + 1;
    return true;
}

void encodeUtf8(char32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one code point from UTF-16 units (any 16-bit unit type).
template <class Unit>
bool decodeUtf16(std::basic_string_view<Unit> in, std::size_t& pos, char32_t& cp)
{
    const char32_t u0 = static_cast<char16_t>(in[pos]);
    if (!isSurrogate(u0)) {
        cp = u0;
        ++pos;
        return true;
    }
    // A low surrogate cannot come first, and a high one needs a unit after it.
    if (u0 >= 0xDC00 || pos + 1 >= in.size()) return false;
    const char32_t u1 = static_cast<char16_t>(in[pos + 1]);
    if (u1 < 0xDC00 || u1 > 0xDFFF) return false;
    // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((u0 - 0xD800) << 10) + (u1 - 0xDC00);
    pos += 2;
    return true;
}

template <class Unit>
void encodeUtf16(char32_t cp, std::basic_string<Unit>& out)
{
    if (cp < 0x10000) {
        out.push_back(static_cast<Unit>(cp));
    } else {
        // Removing the offset leaves at most 20 bits, ten for each surrogate; 0x1F600 becomes
        // 0xF600, split into D83D and DE00.
        cp -= 0x10000;
        out.push_back(static_cast<Unit>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<Unit>(0xDC00 + (cp & 0x3FF)));
    }
}

// Reads one code point from a std::wstring, which is UTF-16 or UTF-32 by platform.
bool decodeWide(std::wstring_view in, std::size_t& pos, char32_t& cp)
{
    if constexpr (sizeof(wchar_t) == 2) {
        return decodeUtf16<wchar_t>(in, pos, cp);
    } else {
        cp = static_cast<char32_t>(in[pos]);
        // Where wchar_t is signed, a negative value turns into a huge one in the cast and fails
        // the limit check.
        if (cp > kMaxCodePoint || isSurrogate(cp)) return false;
        ++pos;
        return true;
    }
}

void encodeWide(char32_t cp, std::wstring& out)
{
    if constexpr (sizeof(wchar_t) == 2)
        encodeUtf16<wchar_t>(cp, out);
    else
        out.push_back(static_cast<wchar_t>(cp));
}

// Runs a decoder over the whole input and an encoder for each code point; clears the output on failure.
template <class In, class Out, class Decode, class Encode>
bool convert(In in, Out& out, Decode decode, Encode encode)
{
    // The output is emptied before the input is read, so the input must not be a view of the
    // output string.
    out.clear();
    std::size_t pos = 0;
    char32_t cp = 0;
    // The decoders read in[pos] without a check and rely on this condition. Each success advances
    // the position by at least one, so the loop ends.
    while (pos < in.size()) {
        if (!decode(in, pos, cp)) {
            out.clear();
            return false;
        }
        encode(cp, out);
    }
    return true;
}

}  // namespace

bool utf8ToWide(std::string_view in, std::wstring& out)
{
    return convert(in, out, decodeUtf8, encodeWide);
}

bool wideToUtf8(std::wstring_view in, std::string& out)
{
    return convert(in, out, decodeWide, encodeUtf8);
}

bool utf16ToWide(WStringView in, std::wstring& out)
{
    return convert(in, out, decodeUtf16<WCHAR>, encodeWide);
}

bool wideToUtf16(std::wstring_view in, WString& out)
{
    return convert(in, out, decodeWide, encodeUtf16<WCHAR>);
}

bool utf8ToUtf16(std::string_view in, WString& out)
{
    return convert(in, out, decodeUtf8, encodeUtf16<WCHAR>);
}

bool utf16ToUtf8(WStringView in, std::string& out)
{
    return convert(in, out, decodeUtf16<WCHAR>, encodeUtf8);
}

std::size_t utf16Length(const WCHAR* text, std::size_t maxLength) noexcept
{
    if (!text) return 0;
    std::size_t n = 0;
    while (n < maxLength && text[n] != 0) ++n;
    return n;
}

}  // namespace scframework::platform
