// Hex text helpers of the crypto layer (strict: any non-hex character gives no bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scframework::crypto::detail {

/// Two digits per byte; a lone last digit becomes one byte of 0 to 15; any other character: empty.
std::vector<uint8_t> hexToBytes(const std::string& text);
/// Upper-case hex, two digits per byte.
std::string toHexUpper(const uint8_t* data, size_t length);

}  // namespace scframework::crypto::detail
