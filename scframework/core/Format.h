// Type-safe printf-style formatting in the Windows dialect, identical on both systems.
//
// The format letters follow the Windows C runtime ("%hs" narrow text, "%ls"/"%s" wide text in a wide
// format, "%S" the other width, %d %i %u %x %X %o %c %p %e %f %g, flags, widths, precisions and '*').
// The arguments are captured with their real C++ type, so a string argument is converted by what it is
// (const char*, const wchar_t*, const WCHAR*, std::string, std::wstring and their views), never by
// what the letter claims; a number given for a string letter prints as a number. A missing argument
// prints nothing, surplus arguments are ignored, and %n writes nothing.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace scframework::core {

/// One captured argument of a format call. Strings are borrowed for the duration of the call.
struct FormatArg
{
    enum class Kind { Signed, Unsigned, Char, Double, Pointer, Narrow, Wide, Utf16 };
    Kind kind = Kind::Signed;
    unsigned width = 0;  // bytes of the original integer, for %x/%u of a negative value
    long long sValue = 0;
    unsigned long long uValue = 0;
    double dValue = 0;
    const void* pointer = nullptr;  // pointer value, or the string's first unit
    std::size_t length = 0;         // string length in units; kUnknownLength for a NUL-terminated one
    static constexpr std::size_t kUnknownLength = static_cast<std::size_t>(-1);
};

namespace detail {

template <class T>
FormatArg makeFormatArg(const T& value)
{
    FormatArg a;
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        a.kind = FormatArg::Kind::Signed;
        a.width = sizeof(int);
        a.sValue = value ? 1 : 0;
        a.uValue = static_cast<unsigned long long>(a.sValue);
    } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, wchar_t> || std::is_same_v<U, char16_t> ||
                         std::is_same_v<U, char32_t> || std::is_same_v<U, char8_t>) {
        a.kind = FormatArg::Kind::Char;
        a.width = sizeof(U);
        a.uValue = static_cast<unsigned long long>(static_cast<std::make_unsigned_t<U>>(value));
        if constexpr (std::is_same_v<U, char>) a.width = 1;
        a.sValue = static_cast<long long>(value);  // keeps the sign of a signed char type for %d
    } else if constexpr (std::is_enum_v<U>) {
        return makeFormatArg(static_cast<std::underlying_type_t<U>>(value));
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        a.kind = FormatArg::Kind::Signed;
        a.width = sizeof(U);
        a.sValue = static_cast<long long>(value);
        a.uValue = static_cast<unsigned long long>(a.sValue);
    } else if constexpr (std::is_integral_v<U>) {
        a.kind = FormatArg::Kind::Unsigned;
        a.width = sizeof(U);
        a.uValue = static_cast<unsigned long long>(value);
        a.sValue = static_cast<long long>(a.uValue);
    } else if constexpr (std::is_floating_point_v<U>) {
        a.kind = FormatArg::Kind::Double;
        a.dValue = static_cast<double>(value);
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
        a.kind = FormatArg::Kind::Pointer;
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                         std::is_same_v<U, std::u8string> || std::is_same_v<U, std::u8string_view>) {
        a.kind = FormatArg::Kind::Narrow;
        a.pointer = value.data();
        a.length = value.size();
    } else if constexpr (std::is_same_v<U, std::wstring> || std::is_same_v<U, std::wstring_view>) {
        a.kind = FormatArg::Kind::Wide;
        a.pointer = value.data();
        a.length = value.size();
    } else if constexpr (std::is_same_v<U, std::u16string> || std::is_same_v<U, std::u16string_view>) {
        a.kind = FormatArg::Kind::Utf16;
        a.pointer = value.data();
        a.length = value.size();
    } else if constexpr (std::is_pointer_v<U>) {
        using P = std::remove_cv_t<std::remove_pointer_t<U>>;
        a.pointer = static_cast<const void*>(value);
        a.length = FormatArg::kUnknownLength;
        if constexpr (std::is_same_v<P, char> || std::is_same_v<P, char8_t>) {
            a.kind = FormatArg::Kind::Narrow;
        } else if constexpr (std::is_same_v<P, wchar_t>) {
            a.kind = FormatArg::Kind::Wide;
        } else if constexpr (std::is_same_v<P, char16_t>) {
            a.kind = FormatArg::Kind::Utf16;
        } else {
            a.kind = FormatArg::Kind::Pointer;
        }
    } else if constexpr (std::is_array_v<U>) {
        FormatArg p = makeFormatArg(static_cast<const std::remove_extent_t<U>*>(value));
        if (p.kind != FormatArg::Kind::Pointer) {
            // A character array is read up to its first NUL but never beyond its own extent.
            std::size_t n = 0;
            while (n < std::extent_v<U> && value[n] != 0) ++n;
            p.length = n;
        }
        return p;
    } else {
        static_assert(!sizeof(T*), "this argument type cannot be formatted");
    }
    return a;
}

}  // namespace detail

/// Formats with already captured arguments; the format may be null (empty result).
std::wstring formatWideArgs(const wchar_t* format, const FormatArg* args, std::size_t count);
std::string formatNarrowArgs(const char* format, const FormatArg* args, std::size_t count);

/// Formats a C variable-argument list. Here the letters decide the argument types, as in the Windows
/// runtime: in a wide format "%s"/"%ls"/"%ws" is const wchar_t*, "%hs"/"%S" const char*; in a narrow
/// format "%s"/"%hs" is const char*, "%S"/"%ls"/"%ws" const wchar_t*. Prefer the variadic templates.
std::wstring formatWideVa(const wchar_t* format, va_list args);
std::string formatNarrowVa(const char* format, va_list args);

/// Variadic front ends: formatWide(L"%hs=%08X", name, value).
template <class... Args>
std::wstring formatWide(const wchar_t* format, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        return formatWideArgs(format, nullptr, 0);
    } else {
        const FormatArg captured[] = {detail::makeFormatArg(args)...};
        return formatWideArgs(format, captured, sizeof...(Args));
    }
}

template <class... Args>
std::string formatNarrow(const char* format, const Args&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        return formatNarrowArgs(format, nullptr, 0);
    } else {
        const FormatArg captured[] = {detail::makeFormatArg(args)...};
        return formatNarrowArgs(format, captured, sizeof...(Args));
    }
}

}  // namespace scframework::core
