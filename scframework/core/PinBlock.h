// PIN blocks as cards expect them in VERIFY, CHANGE REFERENCE DATA and RESET RETRY COUNTER.
#pragma once

#include <cstdint>
#include <vector>

#include "scframework/core/IntBuffer.h"

namespace scframework::core {

/// How a credential's PIN becomes the block sent to the card (an 8-byte value passed by value).
struct PinEncoding
{
    /// 0 plain characters, 16 characters padded to paddedLength, 32 packed BCD,
    /// 48 ISO 9564 format 2 (control nibble 2, length nibble, BCD digits, F filler).
    std::int32_t encoding = 0;
    std::uint8_t minLength = 0;      ///< smallest accepted PIN length in characters
    std::uint8_t maxLength = 0;      ///< largest accepted PIN length in characters
    std::uint8_t paddedLength = 0;   ///< block length for encoding 16; the smallest block length otherwise
    std::uint8_t caseSensitive = 0;  ///< 0: letters are upper-cased first (encodings 0 and 16)
};
static_assert(sizeof(PinEncoding) == 8, "PinEncoding is an 8-byte value");

inline constexpr std::int32_t kPinEncodingAscii = 0;
inline constexpr std::int32_t kPinEncodingPadded = 16;
inline constexpr std::int32_t kPinEncodingBcd = 32;
inline constexpr std::int32_t kPinEncodingIso9564Format2 = 48;

/// Builds the PIN block. False, with the output emptied, when the PIN is empty, shorter than minLength,
/// longer than maxLength, longer than the block of encoding 16 (it is refused, never cut), longer than
/// the 14 digits a format-2 block holds, or the encoding is unknown. Nothing is logged. The caller
/// wipes the output after use; the overload with an IntBuffer output does that by itself.
bool encodePin(const IntBuffer<unsigned char>& pin, std::vector<unsigned char>& out, PinEncoding encoding);
bool encodePin(const IntBuffer<unsigned char>& pin, IntBuffer<unsigned char>& out, PinEncoding encoding);

}  // namespace scframework::core
