// Fuzz target for the decoders of outside text: hexadecimal, UTF-8, UTF-16 and format strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "scframework/core/Format.h"
#include "scframework/core/StringUtils.h"

using namespace scframework::core;

namespace {

void check(bool condition)
{
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Hexadecimal: a result is either empty or the exact decoding, which encodes back to the input.
    const std::vector<unsigned char> bytes = hexToBytes(text);
    check(bytes.size() <= (size + 1) / 2);
    if (!bytes.empty() && size % 2 == 0) check(vectorToHex(bytes) == toUpper(text));

    // UTF-8: what decodes encodes back to the same bytes, through wide and UTF-16 text.
    try {
        const std::wstring wide = utf8ToWString(text);
        check(wideToUtf8(wide) == text);
        check(utf16ToUtf8(wstringToUtf16(wide)) == text);
    } catch (const std::range_error&) {
    }

    // UTF-16 from byte pairs.
    scframework::platform::WString units;
    for (size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<WCHAR>(data[i] | (data[i + 1] << 8)));
    try {
        const std::wstring wide = utf16ToWString(units);
        check(wstringToUtf16(wide) == units);
    } catch (const std::range_error&) {
    }

    // The input as a format string, narrow and wide, with arguments of every kind.
    const char shortText[2] = {'x', 'y'};  // not terminated: only a precision may bound it
    (void)formatNarrow(text.c_str(), 42, "str", L"wide", 3.5, nullptr, -1ll, 'c', std::string("s"));
    (void)formatWide(toWString(text).c_str(), 7u, std::wstring(L"w"), u"utf16", 2.5f, &size, L'x');
    (void)formatNarrow("%.*s", 2, shortText);
    return 0;
}
