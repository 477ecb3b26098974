// PIN block encoding: plain, padded, packed BCD and ISO 9564 format 2.
#include "scframework/core/PinBlock.h"

#include <algorithm>

namespace scframework::core {

namespace {

constexpr std::size_t kFormat2BlockLength = 8;
constexpr std::size_t kFormat2MaxDigits = 14;

unsigned char upper(unsigned char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

void packBcd(const IntBuffer<unsigned char>& digits, unsigned char* out)
{
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; i += 2) {
        const unsigned char high = digits[i] & 0x0F;
        const unsigned char low = (i + 1 < n) ? (digits[i + 1] & 0x0F) : 0x0F;
        out[i / 2] = static_cast<unsigned char>((high << 4) | low);
    }
}

/// The block in `block` (zeroising); false for a refused PIN or encoding.
bool build(const IntBuffer<unsigned char>& pin, IntBuffer<unsigned char>& block, const PinEncoding& e)
{
    block.clear();
    const std::size_t n = pin.size();
    if (n == 0 || n < e.minLength || n > e.maxLength) return false;

    // The working copy is an IntBuffer, so the upper-cased PIN is wiped when it goes.
    IntBuffer<unsigned char> work(pin);
    if (e.caseSensitive == 0 && (e.encoding == kPinEncodingAscii || e.encoding == kPinEncodingPadded)) {
        for (auto& c : work) c = upper(c);
    }

    switch (e.encoding) {
        case kPinEncodingAscii:
            block.resize(std::max<std::size_t>(n, e.paddedLength));
            std::fill(block.begin(), block.end(), 0xFF);
            std::copy(work.begin(), work.end(), block.begin());
            return true;
        case kPinEncodingPadded:
            // A PIN that does not fit the fixed block is refused: cutting it would send another PIN.
            if (n > e.paddedLength) return false;
            block.resize(e.paddedLength);
            std::fill(block.begin(), block.end(), 0xFF);
            std::copy(work.begin(), work.end(), block.begin());
            return true;
        case kPinEncodingBcd:
            block.resize(std::max<std::size_t>(n, e.paddedLength));
            std::fill(block.begin(), block.end(), 0xFF);
            packBcd(work, block.data());
            return true;
        case kPinEncodingIso9564Format2:
            if (n > kFormat2MaxDigits) return false;
            block.resize(std::max<std::size_t>(kFormat2BlockLength, e.paddedLength));
            std::fill(block.begin(), block.end(), 0xFF);
            block[0] = static_cast<unsigned char>(0x20 | n);
            packBcd(work, block.data() + 1);
            return true;
        default:
            return false;
    }
}

}  // namespace

bool encodePin(const IntBuffer<unsigned char>& pin, IntBuffer<unsigned char>& out, PinEncoding encoding)
{
    return build(pin, out, encoding);
}

bool encodePin(const IntBuffer<unsigned char>& pin, std::vector<unsigned char>& out, PinEncoding encoding)
{
    IntBuffer<unsigned char> block;
    secureZero(out.data(), out.size());
    out.clear();
    if (!build(pin, block, encoding)) return false;
    out.assign(block.begin(), block.end());
    return true;
}

}  // namespace scframework::core
