// Text conversions, hexadecimal, formatting, string edits, time text and random bytes shared by every layer.
//
// Narrow text is UTF-8 on Linux (the ANSI code page where a function says so on Windows); std::wstring is
// wchar_t text (UTF-32 on Linux, UTF-16 on Windows); the Windows interface's WCHAR text (UTF-16) is
// converted with the utf16 helpers below.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Text.h"
#include "scframework/core/Format.h"
#include "scframework/core/IntBuffer.h"

namespace scframework::core {

// ---- Character conversions ------------------------------------------------------------------------------

/// Each byte becomes the wide character of the same unsigned value (Latin-1 widening, no decoding).
std::wstring toWString(const std::string& text);
/// The same as toWString: the inverse of toNarrowString for characters up to 0xFF.
std::wstring toWideString(const std::string& text);

/// Each character narrowed through the classic locale: values up to 0xFF keep their value, others give '?'.
std::string toNarrowString(const std::wstring& text);

/// Strict UTF-8 form of the wide text; empty when the text does not convert (a lone surrogate).
std::string wideToUtf8(const std::wstring& text);

/// UTF-8 form of the wide text; when it does not convert, toNarrowString of it instead.
std::string wstringToUtf8(const std::wstring& text);

/// Decodes UTF-8; malformed input (overlong, truncated, surrogates, beyond U+10FFFF) throws
/// std::range_error("bad conversion").
std::wstring utf8ToWString(const std::string& text);
/// The same as utf8ToWString (a separate entry for the text catalogue).
std::wstring stringToWString(const std::string& text);

/// Windows-interface UTF-16 text (WCHAR) to and from wide and UTF-8 text; malformed input throws
/// std::range_error("bad conversion").
std::wstring utf16ToWString(platform::WStringView text);
platform::WString wstringToUtf16(std::wstring_view text);
std::string utf16ToUtf8(platform::WStringView text);
platform::WString utf8ToUtf16(std::string_view text);

std::string bytesToString(const std::vector<unsigned char>& bytes);
std::vector<unsigned char> stringToBytes(const std::string& text);

/// Zero bytes put in front of `bytes` up to `length` (big-endian numbers keep their value); unchanged
/// when it is already as long.
std::vector<unsigned char> padLeft(std::vector<unsigned char> bytes, std::size_t length);

// ---- Hexadecimal ----------------------------------------------------------------------------------------

/// Upper-case hexadecimal, two digits per byte; `separator` between bytes when it is not 0.
std::string bytesToHex(const unsigned char* data, std::size_t length, char separator = 0);
std::string vectorToHex(const std::vector<unsigned char>& bytes, char separator = 0);
std::string intBufferToHex(const IntBuffer<unsigned char>& buffer);
/// Lower-case hexadecimal, two digits per byte, no separator.
std::string formatHexLower(const unsigned char* data, std::size_t length);

/// Pairs of digits 0-9, A-F, a-f, high digit first; an odd last digit gives one byte of value 0 to 15.
/// Any other character (blanks included) gives an empty result.
std::vector<unsigned char> hexToBytes(const std::string& hex);

/// Hexadecimal text as written by people and test vectors: blanks, tabs, line ends and ':' between the
/// digits are skipped. False (and `out` empty) for any other character or an odd number of digits.
bool parseHexText(const std::string& text, std::vector<unsigned char>& out);

// ---- Formatting -----------------------------------------------------------------------------------------

/// printf-style formatting into a string, in the Windows dialect and type-safe (see Format.h).
template <class... Args>
std::string formatString(const std::string& format, const Args&... args)
{
    return formatNarrow(format.c_str(), args...);
}

/// The wide counterpart; a null format gives an empty string.
template <class... Args>
std::wstring formatWString(const wchar_t* format, const Args&... args)
{
    return formatWide(format, args...);
}

/// For C variable-argument callers: here the format letters decide the argument types.
std::wstring formatWStringV(const wchar_t* format, va_list args);

// ---- String edits ---------------------------------------------------------------------------------------

/// Replaces every occurrence, continuing after each inserted replacement; an empty pattern changes nothing.
void replaceAll(std::string& subject, const std::string& pattern, const std::string& replacement);
/// ASCII letters only change (the classic locale).
std::string toUpper(const std::string& text);
std::string toLower(const std::string& text);
/// True when the needle is empty, when the haystack is empty, or when the haystack contains the needle
/// (case-sensitive). Callers that must not accept an empty haystack (an unreadable path) test it first.
bool containsString(const std::string& needle, const std::string& haystack);
std::string removeChar(const std::string& text, char c);
/// The non-empty pieces between NUL characters, in order.
std::vector<std::wstring> splitMultiString(const std::wstring& text);

// ---- Time and randomness --------------------------------------------------------------------------------

/// The current time written with strftime into at most 80 bytes; empty when it does not fit. A format
/// ending in 'Z' (such as "%Y%m%d%H%M%SZ", a generalized time) is written in UTC, every other in local time.
std::string formatCurrentTime(const std::string& format);
/// The same for a given broken-down time (used as given, no zone conversion).
std::string formatTime(const std::tm& time, const std::string& format);
/// Thread-safe conversions of a time to broken-down local time and UTC.
std::tm toLocalTime(std::time_t t);
std::tm toUtcTime(std::time_t t);

/// n bytes from the operating system's secure generator; throws std::runtime_error("Random bytes error")
/// when the generator fails.
std::vector<unsigned char> randomBytes(std::size_t n);

}  // namespace scframework::core
