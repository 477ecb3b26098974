// Text conversions, hexadecimal, string edits, time text and random bytes.
#include "scframework/core/StringUtils.h"

#include <algorithm>
#include <chrono>
#include <locale>
#include <mutex>
#include <stdexcept>

#include "platform/Random.h"

namespace scframework::core {

namespace {

// Both tables are indexed by half a byte, 0 to 15: byte 0x3A picks entries 3 and 10, giving "3A"
// here and "3a" from the lower-case table.
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

// Returns 0 to 15, or -1 for anything that is not a digit, so callers must test the sign before
// they shift or combine the result.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The strict converters below end here when the platform call reports failure, so a partly written
// output never reaches their callers.
[[noreturn]] void badConversion()
{
    throw std::range_error("bad conversion");
}

// The C runtime's localtime/gmtime share one static result; serialise our uses of them.
std::mutex& timeMutex()
{
    // Created on first use, which the language makes thread-safe, so start-up code in other files
    // can already convert times.
    static std::mutex m;
    return m;
}

}  // namespace

std::wstring toWString(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    // The step through unsigned char matters where char is signed: byte 0xE9 would otherwise be
    // sign-extended to a different wide character instead of U+00E9.
    for (char c : text) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return out;
}

std::wstring toWideString(const std::string& text)
{
    return toWString(text);
}

std::string toNarrowString(const std::wstring& text)
{
    const auto& facet = std::use_facet<std::ctype<wchar_t>>(std::locale::classic());
    // Output and input have the same length, one byte per wchar_t, so position i in one matches
    // position i in the other.
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        // The classic facet narrows only the basic set portably; Latin-1 values keep their value.
        if (static_cast<std::uint32_t>(c) <= 0xFF) {
            out[i] = static_cast<char>(static_cast<unsigned char>(c));
        } else {
            out[i] = facet.narrow(c, '?');
            // Drops narrowed bytes of 0x80 and above, so such a byte in the output can only come
            // from the wide character of the same value.
            if (out[i] != '?' && static_cast<unsigned char>(out[i]) >= 0x80) out[i] = '?';
        }
    }
    return out;
}

std::string wideToUtf8(const std::wstring& text)
{
    std::string out;
    // Empty input and failed conversion look the same to the caller.
    if (!platform::wideToUtf8(text, out)) return {};
    return out;
}

std::string wstringToUtf8(const std::wstring& text)
{
    std::string out;
    // The fallback is not UTF-8: 0xE9 comes out as the single byte E9, not as C3 A9.
    if (!platform::wideToUtf8(text, out)) return toNarrowString(text);
    return out;
}

std::wstring utf8ToWString(const std::string& text)
{
    std::wstring out;
    if (!platform::utf8ToWide(text, out)) badConversion();
    return out;
}

std::wstring stringToWString(const std::string& text)
{
    return utf8ToWString(text);
}

std::wstring utf16ToWString(platform::WStringView text)
{
    std::wstring out;
    if (!platform::utf16ToWide(text, out)) badConversion();
    return out;
}

platform::WString wstringToUtf16(std::wstring_view text)
{
    platform::WString out;
    if (!platform::wideToUtf16(text, out)) badConversion();
    return out;
}

std::string utf16ToUtf8(platform::WStringView text)
{
    std::string out;
    if (!platform::utf16ToUtf8(text, out)) badConversion();
    return out;
}

platform::WString utf8ToUtf16(std::string_view text)
{
    platform::WString out;
    if (!platform::utf8ToUtf16(text, out)) badConversion();
    return out;
}

std::string bytesToString(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::vector<unsigned char> stringToBytes(const std::string& text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

std::vector<unsigned char> padLeft(std::vector<unsigned char> bytes, std::size_t length)
{
    // The size test also keeps the unsigned subtraction from wrapping. 01 02 padded to 4 becomes
    // 00 00 01 02; longer input is never cut.
    if (bytes.size() < length) bytes.insert(bytes.begin(), length - bytes.size(), 0);
    return bytes;
}

std::string bytesToHex(const unsigned char* data, std::size_t length, char separator)
{
    std::string out;
    if (!data || length == 0) return out;
    out.reserve(length * (separator ? 3 : 2));
    for (std::size_t i = 0; i < length; ++i) {
        // Written before each byte except the first, so no separator trails: three bytes with ':'
        // give "01:02:03".
        if (i != 0 && separator != 0) out.push_back(separator);
        out.push_back(kUpperDigits[data[i] >> 4]);
        out.push_back(kUpperDigits[data[i] & 0x0F]);
    }
    return out;
}

std::string vectorToHex(const std::vector<unsigned char>& bytes, char separator)
{
    return bytesToHex(bytes.data(), bytes.size(), separator);
}

std::string intBufferToHex(const IntBuffer<unsigned char>& buffer)
{
    return bytesToHex(buffer.data(), buffer.size(), 0);
}

std::string formatHexLower(const unsigned char* data, std::size_t length)
{
    std::string out;
    if (!data || length == 0) return out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(kLowerDigits[data[i] >> 4]);
        out.push_back(kLowerDigits[data[i] & 0x0F]);
    }
    return out;
}

std::vector<unsigned char> hexToBytes(const std::string& hex)
{
    std::vector<unsigned char> out;
    out.reserve(hex.size() / 2 + 1);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexValue(hex[i]);
        if (high < 0) return {};
        // An odd last digit stands alone as a low half: "ABC" gives 0xAB, 0x0C. parseHexText
        // rejects such input instead.
        if (i + 1 == hex.size()) {
            out.push_back(static_cast<unsigned char>(high));
            break;
        }
        const int low = hexValue(hex[i + 1]);
        // Bytes already decoded are dropped, so bad text never yields a partial result.
        if (low < 0) return {};
        out.push_back(static_cast<unsigned char>((high << 4) | low));
    }
    return out;
}

bool parseHexText(const std::string& text, std::vector<unsigned char>& out)
{
    out.clear();
    // Holds the first digit of a pair until its partner arrives, -1 when none is waiting. It
    // survives skipped characters, so "A B" gives 0xAB.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':') continue;
        const int v = hexValue(c);
        if (v < 0) {
            out.clear();
            return false;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>((high << 4) | v));
            high = -1;
        }
    }
    // A digit still waiting means an odd count, so "0A 1" fails and loses its 0A too. Text without
    // digits succeeds with an empty output.
    if (high >= 0) out.clear();
    return high < 0;
}

std::wstring formatWStringV(const wchar_t* format, va_list args)
{
    return formatWideVa(format, args);
}

void replaceAll(std::string& subject, const std::string& pattern, const std::string& replacement)
{
    // find matches an empty pattern at every position, so the loop below would never end.
    if (pattern.empty()) return;
    std::size_t pos = 0;
    while ((pos = subject.find(pattern, pos)) != std::string::npos) {
        subject.replace(pos, pattern.size(), replacement);
        // Steps over the inserted text. Replacing "a" by "aa" would otherwise find its own output
        // again for ever.
        pos += replacement.size();
    }
}

std::string toUpper(const std::string& text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string toLower(const std::string& text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool containsString(const std::string& needle, const std::string& haystack)
{
    // Must precede the length test, which would answer false for an empty haystack.
    if (needle.empty() || haystack.empty()) return true;
    if (haystack.size() < needle.size()) return false;
    return haystack.find(needle) != std::string::npos;
}

std::string removeChar(const std::string& text, char c)
{
    std::string out;
    out.reserve(text.size());
    for (char x : text)
        if (x != c) out.push_back(x);
    return out;
}

std::vector<std::wstring> splitMultiString(const std::wstring& text)
{
    std::vector<std::wstring> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nul = text.find(L'\0', start);
        // The last piece needs no terminator; start then passes the end and the loop stops. "ab",
        // NUL, NUL, "cd" gives "ab" and "cd".
        if (nul == std::wstring::npos) nul = text.size();
        if (nul > start) out.emplace_back(text, start, nul - start);
        start = nul + 1;
    }
    return out;
}

std::tm toLocalTime(std::time_t t)
{
    std::lock_guard<std::mutex> lock(timeMutex());
    std::tm result{};
    // Copied while the lock is held, because the next call overwrites the shared result. If the
    // time cannot be converted, all fields stay zero, recognisable by tm_mday 0.
    if (const std::tm* p = std::localtime(&t)) result = *p;
    return result;
}

std::tm toUtcTime(std::time_t t)
{
    std::lock_guard<std::mutex> lock(timeMutex());
    std::tm result{};
    if (const std::tm* p = std::gmtime(&t)) result = *p;
    return result;
}

std::string formatTime(const std::tm& time, const std::string& format)
{
    char buffer[80];
    if (format.empty()) return {};
    // Returns 0 when the text and its NUL exceed the buffer, so 79 characters is the longest
    // result; the buffer contents are then unspecified and must not be read.
    const std::size_t n = std::strftime(buffer, sizeof(buffer), format.c_str(), &time);
    if (n == 0) return {};
    return std::string(buffer, n);
}

std::string formatCurrentTime(const std::string& format)
{
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    // A trailing 'Z' declares the text to be UTC (generalized time), so it must not carry local time.
    const bool utc = !format.empty() && format.back() == 'Z';
    // Only the last character decides, so a format ending in the specifier %Z also selects UTC.
    return formatTime(utc ? toUtcTime(now) : toLocalTime(now), format);
}

std::vector<unsigned char> randomBytes(std::size_t n)
{
    std::vector<unsigned char> out(n);
    // The vector starts as zeros, so a generator failure has to throw; otherwise predictable bytes
    // would pass for random ones.
    if (n != 0 && !platform::secureRandomBytes(out.data(), n)) throw std::runtime_error("Random bytes error");
    return out;
}

}  // namespace scframework::core
