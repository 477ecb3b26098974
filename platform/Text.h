// Strict conversions between UTF-8 (narrow), UTF-16 (WCHAR, the Windows interface) and std::wstring.
//
// std::wstring is UTF-16 on Windows and UTF-32 on Linux. Every conversion rejects malformed input
// (overlong or truncated UTF-8, lone or misordered surrogates, code points above U+10FFFF) instead of
// guessing: the functions return false and leave the output empty.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/WinTypes.h"

namespace scframework::platform {

/// Text in the Windows wide encoding (UTF-16), as carried by LPWSTR / LPCWSTR.
using WString = std::basic_string<WCHAR>;
using WStringView = std::basic_string_view<WCHAR>;

bool utf8ToWide(std::string_view in, std::wstring& out);
bool wideToUtf8(std::wstring_view in, std::string& out);
bool utf16ToWide(WStringView in, std::wstring& out);
bool wideToUtf16(std::wstring_view in, WString& out);
bool utf8ToUtf16(std::string_view in, WString& out);
bool utf16ToUtf8(WStringView in, std::string& out);

/// Length of a NUL-terminated WCHAR string, reading at most `maxLength` units; returns `maxLength`
/// when no NUL was found within them. A null pointer has length 0.
std::size_t utf16Length(const WCHAR* text, std::size_t maxLength) noexcept;

/// A view of a NUL-terminated WCHAR string of at most `maxLength` units (empty for a null pointer).
inline WStringView utf16View(const WCHAR* text, std::size_t maxLength)
{
    if (!text) return WStringView();
    return WStringView(text, utf16Length(text, maxLength));
}

}  // namespace scframework::platform
