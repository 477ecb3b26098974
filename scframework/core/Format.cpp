// The formatter behind the logger and the string helpers: one parser, two argument sources.
#include "scframework/core/Format.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/Text.h"

namespace scframework::core {

namespace {

// One conversion in parsed form: parseSpec fills it, takeStarFields replaces the '*' values, and
// the formatters only read it or change a copy. run() makes a new one for each conversion, so no
// flag carries over.
struct Spec
{
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    bool widthFromArg = false;
    bool precisionFromArg = false;
    int width = 0;
    // -1 means that no precision was given, which differs from 0: for the value zero, "%d" prints
    // "0" and "%.0d" prints nothing.
    int precision = -1;
    char size = 0;  // 'H' hh, 'h', 'l', 'L' ll / I64 / L, 'z' size_t / I / j / t, 'w' wide
    char conversion = 0;
};

/// Text of any unit type turned into the output unit type. Narrow text is UTF-8; text that does not
/// decode is widened byte by byte (narrow) or unit by unit (UTF-16) instead of being lost.
template <class Out>
struct Emit;

template <>
struct Emit<wchar_t>
{
    static void narrow(std::wstring& out, const char* p, std::size_t n)
    {
        // Decoding goes to a scratch string, so a failed attempt leaves nothing half-written in
        // the output before the fallback runs.
        std::wstring w;
        if (scframework::platform::utf8ToWide(std::string_view(p, n), w)) {
            out += w;
        } else {
            // Without the step through unsigned char, a byte such as 0xE9 could be sign-extended
            // to 0xFFE9 instead of becoming 0x00E9.
            for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(p[i])));
        }
    }
    static void wide(std::wstring& out, const wchar_t* p, std::size_t n) { out.append(p, n); }
    static void utf16(std::wstring& out, const char16_t* p, std::size_t n)
    {
        std::wstring w;
        if (scframework::platform::utf16ToWide(std::basic_string_view<WCHAR>(reinterpret_cast<const WCHAR*>(p), n),
                                               w)) {
            out += w;
        } else {
            for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<wchar_t>(p[i]));
        }
    }
    static void codePoint(std::wstring& out, char32_t c)
    {
        if (sizeof(wchar_t) == 4 || c < 0x10000) {
            out.push_back(static_cast<wchar_t>(c));
        } else {
            // A code point beyond the BMP in 16-bit wide text needs a surrogate pair.
            const char32_t v = c - 0x10000;
            // Example: U+1F600 leaves v = 0xF600, whose upper bits 0x3D give 0xD83D and whose
            // lower ten bits 0x200 give 0xDE00.
            out.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
        }
    }
};

template <>
struct Emit<char>
{
    static void narrow(std::string& out, const char* p, std::size_t n) { out.append(p, n); }
    static void wide(std::string& out, const wchar_t* p, std::size_t n)
    {
        std::string s;
        if (scframework::platform::wideToUtf8(std::wstring_view(p, n), s)) {
            out += s;
        } else {
            // Each unit outside ASCII becomes one '?'. The cast to an unsigned type makes a
            // negative wchar_t compare as large instead of passing for ASCII.
            for (std::size_t i = 0; i < n; ++i)
                out.push_back(static_cast<std::uint32_t>(p[i]) < 0x80 ? static_cast<char>(p[i]) : '?');
        }
    }
    static void utf16(std::string& out, const char16_t* p, std::size_t n)
    {
        std::string s;
        if (scframework::platform::utf16ToUtf8(std::basic_string_view<WCHAR>(reinterpret_cast<const WCHAR*>(p), n),
                                               s)) {
            out += s;
        } else {
            for (std::size_t i = 0; i < n; ++i) out.push_back(p[i] < 0x80 ? static_cast<char>(p[i]) : '?');
        }
    }
    static void codePoint(std::string& out, char32_t c)
    {
        std::wstring w(1, static_cast<wchar_t>(c));
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (sizeof(wchar_t) == 4 || c < 0x10000) {
            wide(out, w.data(), 1);
        } else {
            out.push_back('?');
        }
    }
};

template <class Ch>
std::size_t boundedLength(const Ch* p, std::size_t limit)
{
    // The limit is tested before the unit is read, so with a precision the text needs no
    // terminator: "%.4s" reads at most four units.
    std::size_t n = 0;
    while (n < limit && p[n] != Ch(0)) ++n;
    return n;
}

template <class Ch>
void pad(std::basic_string<Ch>& out, std::size_t count, Ch c)
{
    out.append(count, c);
}

/// Places `body` into `out` honouring width and the left flag (padding with blanks).
template <class Ch>
void placeField(std::basic_string<Ch>& out, const std::basic_string<Ch>& body, const Spec& spec)
{
    // Width counts units of the output, not characters, and it is a minimum: a longer body is
    // never cut.
    const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
    if (body.size() >= width) {
        out += body;
    } else if (spec.left) {
        out += body;
        pad(out, width - body.size(), Ch(' '));
    } else {
        pad(out, width - body.size(), Ch(' '));
        out += body;
    }
}

template <class Ch>
void formatString(std::basic_string<Ch>& out, const FormatArg& a, const Spec& spec)
{
    std::basic_string<Ch> body;
    // Precision limits the units read from the source, before conversion, whereas width applies to
    // the converted text. "%.2s" on the UTF-8 bytes C3 A9 therefore takes both bytes and yields
    // one wide character.
    const std::size_t limit =
        spec.precision >= 0 ? static_cast<std::size_t>(spec.precision) : FormatArg::kUnknownLength;
    if (!a.pointer) {
        // The Windows runtime prints "(null)" for a null string; keep the same text.
        static const char kNull[] = "(null)";
        const std::size_t n = std::min<std::size_t>(limit, 6);
        for (std::size_t i = 0; i < n; ++i) body.push_back(static_cast<Ch>(kNull[i]));
    } else {
        std::size_t n = a.length;
        switch (a.kind) {
            case FormatArg::Kind::Narrow: {
                const char* p = static_cast<const char*>(a.pointer);
                // A known length is used up to the limit, zeros inside the text included; only an
                // unknown one is found by scanning for the terminator.
                n = n == FormatArg::kUnknownLength ? boundedLength(p, limit) : std::min(n, limit);
                Emit<Ch>::narrow(body, p, n);
                break;
            }
            case FormatArg::Kind::Wide: {
                const wchar_t* p = static_cast<const wchar_t*>(a.pointer);
                n = n == FormatArg::kUnknownLength ? boundedLength(p, limit) : std::min(n, limit);
                Emit<Ch>::wide(body, p, n);
                break;
            }
            default: {
                const char16_t* p = static_cast<const char16_t*>(a.pointer);
                n = n == FormatArg::kUnknownLength ? boundedLength(p, limit) : std::min(n, limit);
                Emit<Ch>::utf16(body, p, n);
                break;
            }
        }
    }
    placeField(out, body, spec);
}

// The number is built from the inside out: digits, then zeros up to the precision, then the sign
// or base prefix, then zero fill, then blanks. Later steps depend on the lengths left by earlier
// ones, so the order matters.
template <class Ch>
void formatInteger(std::basic_string<Ch>& out, const FormatArg& a, const Spec& spec)
{
    char conv = spec.conversion;
    bool negative = false;
    unsigned long long magnitude = 0;
    const bool isSigned = conv == 'd' || conv == 'i';
    if (isSigned) {
        if ((a.kind == FormatArg::Kind::Signed || a.kind == FormatArg::Kind::Char) && a.sValue < 0) {
            negative = true;
            // Subtracting in unsigned arithmetic also handles the smallest long long, whose
            // negation would overflow; it gives 2 to the power 63.
            magnitude = 0ull - static_cast<unsigned long long>(a.sValue);
        } else {
            magnitude = a.uValue;
        }
    } else {
        // Widths 0 and 8 skip the mask below: 0 asks for all bits, and for 8 the shift by 64 would
        // be undefined.
        magnitude = a.uValue;
        // An unsigned letter shows a negative value in the width of its own type (-1 as int is FFFFFFFF).
        if (a.width > 0 && a.width < 8) magnitude &= (1ull << (a.width * 8)) - 1;
    }
    unsigned base = 10;
    const char* digits = "0123456789abcdef";
    if (conv == 'x') base = 16;
    if (conv == 'X') {
        base = 16;
        digits = "0123456789ABCDEF";
    }
    if (conv == 'o') base = 8;

    std::string number;
    // Zero leaves number empty here, which is how "%.0d" can print nothing; without a precision it
    // becomes "0" below.
    while (magnitude != 0) {
        number.insert(number.begin(), digits[magnitude % base]);
        magnitude /= base;
    }
    if (spec.precision >= 0) {
        if (number.size() < static_cast<std::size_t>(spec.precision))
            number.insert(0, static_cast<std::size_t>(spec.precision) - number.size(), '0');
    } else if (number.empty()) {
        number = "0";
    }
    std::string prefix;
    if (negative) {
        prefix = "-";
    } else if (isSigned && spec.plus) {
        prefix = "+";
    } else if (isSigned && spec.space) {
        prefix = " ";
    }
    // A plain "0" gets no base prefix. "%#x" with 255 gives "0xff", and "%#o" with 8 gives "010",
    // where the added 0 is part of the digits.
    if (spec.alternate && !number.empty() && number != "0") {
        if (conv == 'x') prefix += "0x";
        if (conv == 'X') prefix += "0X";
        if (conv == 'o' && number[0] != '0') number.insert(number.begin(), '0');
    }
    const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
    // The fill goes between prefix and digits: "%08d" with -42 gives "-0000042", not zeros before
    // the sign. A '-' flag or a precision turns it off, and placeField then pads with blanks.
    if (spec.zero && !spec.left && spec.precision < 0 && prefix.size() + number.size() < width)
        number.insert(0, width - prefix.size() - number.size(), '0');
    std::basic_string<Ch> body;
    for (char c : prefix) body.push_back(static_cast<Ch>(c));
    for (char c : number) body.push_back(static_cast<Ch>(c));
    placeField(out, body, spec);
}

template <class Ch>
void formatPointer(std::basic_string<Ch>& out, const FormatArg& a, const Spec& spec)
{
    // As the Windows runtime: upper-case hexadecimal, zero-padded to the pointer width, no "0x".
    const auto value = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(a.pointer));
    std::basic_string<Ch> body;
    for (int shift = static_cast<int>(sizeof(void*) * 8) - 4; shift >= 0; shift -= 4)
        body.push_back(static_cast<Ch>("0123456789ABCDEF"[(value >> shift) & 0xF]));
    placeField(out, body, spec);
}

template <class Ch>
void formatDouble(std::basic_string<Ch>& out, double value, const Spec& spec)
{
    // Rebuilds a format for snprintf, with width and precision passed as '*'. The size modifier is
    // left out: value is a double, and an 'L' would make snprintf read a long double.
    char fmt[32];
    int pos = 0;
    fmt[pos++] = '%';
    if (spec.left) fmt[pos++] = '-';
    if (spec.plus) fmt[pos++] = '+';
    if (spec.space) fmt[pos++] = ' ';
    if (spec.alternate) fmt[pos++] = '#';
    if (spec.zero) fmt[pos++] = '0';
    fmt[pos++] = '*';
    fmt[pos++] = '.';
    fmt[pos++] = '*';
    fmt[pos++] = spec.conversion;
    fmt[pos] = 0;
    // The caps keep the text inside the buffer: the largest double has 309 digits before the
    // point, so with a precision of 4096 "%f" needs about 4,400 of the 8,192 characters.
    const int width = spec.width > 0 ? std::min(spec.width, 4096) : 0;
    const int precision = spec.precision >= 0 ? std::min(spec.precision, 4096) : 6;
    char buffer[8192];
    const int n = std::snprintf(buffer, sizeof(buffer), fmt, width, precision, value);
    if (n <= 0) return;
    const std::size_t used = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof(buffer) - 1);
    for (std::size_t i = 0; i < used; ++i) out.push_back(static_cast<Ch>(buffer[i]));
}

template <class Ch>
void formatChar(std::basic_string<Ch>& out, const FormatArg& a, const Spec& spec)
{
    std::basic_string<Ch> body;
    if (a.kind == FormatArg::Kind::Char && a.width == 1) {
        // A narrow character is one byte of narrow text.
        const char c = static_cast<char>(a.uValue);
        Emit<Ch>::narrow(body, &c, 1);
    } else {
        const unsigned long long v = a.uValue;
        Emit<Ch>::codePoint(body, v <= 0x10FFFF ? static_cast<char32_t>(v) : U'?');
    }
    placeField(out, body, spec);
}

/// Reads one conversion specification after a '%'. Returns false when the text ends inside it.
template <class Ch>
bool parseSpec(const Ch*& p, Spec& spec)
{
    // Flags may come in any order and repeat. A '0' counts as a flag only here, ahead of the
    // width: "%010d" sets zero and then reads width 10.
    for (;; ++p) {
        if (*p == Ch('-')) {
            spec.left = true;
        } else if (*p == Ch('+')) {
            spec.plus = true;
        } else if (*p == Ch(' ')) {
            spec.space = true;
        } else if (*p == Ch('#')) {
            spec.alternate = true;
        } else if (*p == Ch('0')) {
            spec.zero = true;
        } else {
            break;
        }
    }
    if (*p == Ch('*')) {
        spec.widthFromArg = true;
        ++p;
    } else {
        while (*p >= Ch('0') && *p <= Ch('9')) {
            // The test stops the growth at no more than 999999, so a long run of digits cannot
            // overflow int; the digits are still consumed.
            if (spec.width < 100000) spec.width = spec.width * 10 + static_cast<int>(*p - Ch('0'));
            ++p;
        }
    }
    if (*p == Ch('.')) {
        ++p;
        spec.precision = 0;
        if (*p == Ch('*')) {
            spec.precisionFromArg = true;
            ++p;
        } else {
            while (*p >= Ch('0') && *p <= Ch('9')) {
                if (spec.precision < 100000) spec.precision = spec.precision * 10 + static_cast<int>(*p - Ch('0'));
                ++p;
            }
        }
    }
    // Length modifiers of both runtimes: hh h l ll L w I I32 I64 z j t.
    if (*p == Ch('h')) {
        ++p;
        spec.size = 'h';
        if (*p == Ch('h')) {
            spec.size = 'H';
            ++p;
        }
    } else if (*p == Ch('l')) {
        ++p;
        spec.size = 'l';
        if (*p == Ch('l')) {
            spec.size = 'L';
            ++p;
        }
    } else if (*p == Ch('L')) {
        spec.size = 'L';
        ++p;
    } else if (*p == Ch('w')) {
        spec.size = 'w';
        ++p;
    } else if (*p == Ch('z') || *p == Ch('j') || *p == Ch('t')) {
        spec.size = 'z';
        ++p;
    } else if (*p == Ch('I')) {
        ++p;
        spec.size = 'z';
        if (p[0] == Ch('6') && p[1] == Ch('4')) {
            spec.size = 'L';
            p += 2;
        } else if (p[0] == Ch('3') && p[1] == Ch('2')) {
            spec.size = 0;
            p += 2;
        }
    }
    // The format ended inside the conversion; p stays on the terminator and run() stops there, so
    // the unfinished piece prints nothing.
    if (*p == Ch(0)) return false;
    spec.conversion = static_cast<std::uint32_t>(*p) < 0x80 ? static_cast<char>(*p) : '?';
    ++p;
    return true;
}

/// Takes a '*' width and precision from the arguments; false when the arguments run out.
template <class Next>
bool takeStarFields(Spec& spec, Next& next)
{
    FormatArg star;
    if (spec.widthFromArg) {
        // Width comes before precision and both before the value, the order in which C passes
        // them. Only the captured source can run out; the one in formatVa always answers true.
        if (!next(spec, 1, star)) return false;
        const long long w = star.sValue;
        if (w < 0) {
            spec.left = true;
            // A negative width means left-aligned: -8 gives width 8 with the left flag. Clamping
            // comes before the negation, so the result fits an int.
            spec.width = w < -100000 ? 100000 : static_cast<int>(-w);
        } else {
            spec.width = w > 100000 ? 100000 : static_cast<int>(w);
        }
    }
    if (spec.precisionFromArg) {
        if (!next(spec, 1, star)) return false;
        const long long pr = star.sValue;
        spec.precision = pr < 0 ? -1 : (pr > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(pr));
    }
    return true;
}

/// The conversion letters that print an argument; any other letter prints nothing and takes no argument.
bool printsArgument(char c)
{
    return c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o' || c == 'c' || c == 'C' || c == 's' ||
           c == 'S' || c == 'p' || c == 'e' || c == 'E' || c == 'f' || c == 'F' || c == 'g' || c == 'G' || c == 'a' ||
           c == 'A' || c == 'Z';
}

bool isFloatingConversion(char c)
{
    return c == 'e' || c == 'E' || c == 'f' || c == 'F' || c == 'g' || c == 'G' || c == 'a' || c == 'A';
}

/// A pointer given to an integer conversion: its address as an unsigned number (hexadecimal unless the
/// conversion names another unsigned form).
template <class Ch>
void formatPointerAsInteger(std::basic_string<Ch>& out, const FormatArg& a, const Spec& spec)
{
    Spec s = spec;
    if (s.conversion != 'x' && s.conversion != 'X' && s.conversion != 'o' && s.conversion != 'u') s.conversion = 'X';
    FormatArg v;
    v.kind = FormatArg::Kind::Unsigned;
    v.uValue = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(a.pointer));
    v.width = sizeof(void*);
    formatInteger(out, v, s);
}

/// An integer under an integer or string conversion; a string letter shows it in decimal.
template <class Ch>
void formatIntegerValue(std::basic_string<Ch>& out, const FormatArg& a, const Spec& spec)
{
    const char c = spec.conversion;
    Spec s = spec;
    if (c == 's' || c == 'S' || c == 'Z') {
        s.conversion = a.kind == FormatArg::Kind::Signed ? 'd' : 'u';
        // A string precision limits length, while an integer one adds zeros, so it is cleared:
        // "%.3s" with 7 prints "7", not "007".
        s.precision = -1;
    }
    FormatArg v = a;
    // hh and h narrow the shown value as the C runtimes do.
    if (spec.size == 'H') v.width = std::min(v.width, 1u);
    if (spec.size == 'h') v.width = std::min(v.width, 2u);
    if (v.width == 1 || v.width == 2) {
        const unsigned long long mask = (1ull << (v.width * 8)) - 1;
        const unsigned long long bits = v.uValue & mask;
        const bool wasSigned = v.kind == FormatArg::Kind::Signed || (v.kind == FormatArg::Kind::Char && v.sValue < 0);
        v.uValue = bits;
        // Restores the sign when the top remaining bit is set: a signed 200 under "%hhd" leaves
        // bits 0xC8, and 200 - 255 - 1 = -56. An unsigned 200 stays 200, and 300 leaves 0x2C,
        // which is 44.
        if (wasSigned && (bits >> (v.width * 8 - 1)))
            v.sValue = static_cast<long long>(bits) - static_cast<long long>(mask) - 1;
        else
            v.sValue = static_cast<long long>(bits);
        if (s.conversion == 'd' || s.conversion == 'i') v.kind = FormatArg::Kind::Signed;
    }
    formatInteger(out, v, s);
}

/// An integer or character argument under any conversion that prints one.
template <class Ch>
void formatIntegerOrChar(std::basic_string<Ch>& out, const FormatArg& a, const Spec& spec)
{
    const char c = spec.conversion;
    if (c == 'c' || c == 'C') {
        formatChar(out, a, spec);
    } else if (isFloatingConversion(c)) {
        // The integer is converted by value, so "%.1f" with 3 prints "3.0"; its bits are never
        // read as a double.
        formatDouble(out,
                     a.kind == FormatArg::Kind::Signed ? static_cast<double>(a.sValue) : static_cast<double>(a.uValue),
                     spec);
    } else if (c == 'p') {
        Spec s = spec;
        s.conversion = 'X';
        s.zero = true;
        s.width = static_cast<int>(sizeof(void*) * 2);
        FormatArg v = a;
        // Width 0 switches off the mask in formatInteger, so all 64 bits of the value count. The
        // zero fill set above pads a shorter value to pointer size, unless a '-' flag or a
        // precision was given.
        v.width = 0;
        formatInteger(out, v, s);
    } else {
        formatIntegerValue(out, a, spec);
    }
}

/// One argument under its conversion; an argument of another kind than the letter asks for is shown in the
/// nearest form of its own kind.
template <class Ch>
void formatArgument(std::basic_string<Ch>& out, const FormatArg& a, const Spec& spec)
{
    const char c = spec.conversion;
    // The argument's own kind is tested before the letter, so a mismatched captured argument is
    // not read as another type: "%d" with a text prints the text, and "%s" with 5 prints "5".
    switch (a.kind) {
        case FormatArg::Kind::Narrow:
        case FormatArg::Kind::Wide:
        case FormatArg::Kind::Utf16:
            if (c == 'p') {
                formatPointer(out, a, spec);
            } else {
                formatString(out, a, spec);
            }
            break;
        case FormatArg::Kind::Pointer:
            if (c == 'p' || c == 's' || c == 'S' || c == 'Z') {
                formatPointer(out, a, spec);
            } else {
                formatPointerAsInteger(out, a, spec);
            }
            break;
        case FormatArg::Kind::Double:
            if (isFloatingConversion(c)) {
                formatDouble(out, a.dValue, spec);
            } else {
                Spec s = spec;
                s.conversion = 'g';
                formatDouble(out, a.dValue, s);
            }
            break;
        default:
            formatIntegerOrChar(out, a, spec);
            break;
    }
}

/// The shared loop: `next(spec, role)` yields the argument for a field (role 0) or a '*' (role 1).
template <class Ch, class Next>
std::basic_string<Ch> run(const Ch* format, Next&& next)
{
    std::basic_string<Ch> out;
    if (!format) return out;
    const Ch* p = format;
    while (*p) {
        if (*p != Ch('%')) {
            out.push_back(*p++);
            continue;
        }
        ++p;
        // Only two adjacent percent signs print one. In "%5%" the second sign is taken as an
        // unknown letter and nothing is printed.
        if (*p == Ch('%')) {
            out.push_back(Ch('%'));
            ++p;
            continue;
        }
        Spec spec;
        if (!parseSpec(p, spec)) break;
        // When the arguments run out, the field prints nothing but the text after it is still
        // copied.
        if (!takeStarFields(spec, next)) continue;
        if (spec.conversion == 'n') {
            // Never write through an argument.
            FormatArg ignored;
            // The argument is taken all the same, so the ones after it stay matched to their
            // fields.
            next(spec, 0, ignored);
            continue;
        }
        if (!printsArgument(spec.conversion)) continue;
        FormatArg a;
        if (!next(spec, 0, a)) continue;
        formatArgument(out, a, spec);
    }
    return out;
}

template <class Ch>
std::basic_string<Ch> formatCaptured(const Ch* format, const FormatArg* args, std::size_t count)
{
    std::size_t index = 0;
    // Arguments are handed out in order to values and '*' fields alike; extra ones are ignored.
    // Once index reaches count, each later field stays empty.
    return run(format, [&](const Spec&, int, FormatArg& a) {
        if (index >= count) return false;
        a = args[index++];
        return true;
    });
}

/// Whether a string letter means wide text in a format of unit type Ch (the Windows rule).
template <class Ch>
bool stringIsWide(const Spec& spec)
{
    // The size decides first: hs is narrow and ls or ws wide in both formats. Otherwise the letter
    // does: "%s" is wide in a wide format and narrow in a narrow one, and "%S" is the reverse.
    if (spec.size == 'h') return false;
    if (spec.size == 'l' || spec.size == 'w') return true;
    const bool upper = spec.conversion == 'S' || spec.conversion == 'C';
    return std::is_same_v<Ch, wchar_t> ? !upper : upper;
}

template <class Ch>
std::basic_string<Ch> formatVa(const Ch* format, va_list args)
{
    va_list ap;
    // Reading goes through a copy, so the caller's list is not advanced; the copy needs its own
    // va_end, and the caller still ends the original.
    va_copy(ap, args);
    // The format alone says what type to read here, so the caller's arguments must match its
    // letters and sizes; a mismatch makes this read and the later ones undefined. Captured
    // arguments carry their kind, these do not.
    std::basic_string<Ch> out = run(format, [&](const Spec& spec, int role, FormatArg& a) {
        if (role == 1) {
            // A '*' is always passed as int, whatever size the conversion names.
            a = detail::makeFormatArg(va_arg(ap, int));
            return true;
        }
        switch (spec.conversion) {
            case 's':
            case 'S':
                if (stringIsWide<Ch>(spec)) {
                    a = detail::makeFormatArg(va_arg(ap, const wchar_t*));
                } else {
                    a = detail::makeFormatArg(va_arg(ap, const char*));
                }
                return true;
            case 'Z':
                a = detail::makeFormatArg(va_arg(ap, const void*));
                return true;
            case 'c':
            case 'C':
                if (stringIsWide<Ch>(spec)) {
                    // wint_t is 16 bits on Windows and arrives promoted to int.
                    using WideCharArg = std::conditional_t<(sizeof(wint_t) < sizeof(int)), int, wint_t>;
                    a = detail::makeFormatArg(static_cast<wchar_t>(va_arg(ap, WideCharArg)));
                } else {
                    a = detail::makeFormatArg(static_cast<char>(va_arg(ap, int)));
                }
                return true;
            case 'p':
            case 'n':
                a = detail::makeFormatArg(va_arg(ap, const void*));
                return true;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                a = detail::makeFormatArg(va_arg(ap, double));
                return true;
            default:
                break;
        }
        const bool isSigned = spec.conversion == 'd' || spec.conversion == 'i';
        // The size must name the type that was passed: long has 4 bytes on Windows and 8 on 64-bit
        // Linux, so a 64-bit value needs ll or I64 to be read whole on both.
        switch (spec.size) {
            case 'l':
                a = isSigned ? detail::makeFormatArg(va_arg(ap, long))
                             : detail::makeFormatArg(va_arg(ap, unsigned long));
                break;
            case 'L':
                a = isSigned ? detail::makeFormatArg(va_arg(ap, long long))
                             : detail::makeFormatArg(va_arg(ap, unsigned long long));
                break;
            case 'z':
                a = isSigned ? detail::makeFormatArg(va_arg(ap, std::ptrdiff_t))
                             : detail::makeFormatArg(va_arg(ap, std::size_t));
                break;
            // hh and h land here too, since char and short arrive promoted to int;
            // formatIntegerValue narrows them later.
            default:
                a = isSigned ? detail::makeFormatArg(va_arg(ap, int)) : detail::makeFormatArg(va_arg(ap, unsigned int));
                break;
        }
        return true;
    });
    va_end(ap);
    return out;
}

}  // namespace

// A null format gives an empty string. args has to hold count entries, and the text they point to
// must live until this returns.
std::wstring formatWideArgs(const wchar_t* format, const FormatArg* args, std::size_t count)
{
    return formatCaptured(format, args, count);
}

std::string formatNarrowArgs(const char* format, const FormatArg* args, std::size_t count)
{
    return formatCaptured(format, args, count);
}

std::wstring formatWideVa(const wchar_t* format, va_list args)
{
    return formatVa(format, args);
}

std::string formatNarrowVa(const char* format, va_list args)
{
    return formatVa(format, args);
}

}  // namespace scframework::core
