// The two result-code spaces of the card layer: card codes (what a card object reports for a status word)
// and service codes (what a card service reports). Both carry the prefix 0xA002 and the same numbers mean
// different things in each, so they live in two namespaces and cross only through toServiceError.
#pragma once

#include <cstdint>

namespace scframework::card {

/// Codes returned by Iso7816Card and its derived classes.
namespace card_code {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kGeneralFailure = 0xA0020000;
constexpr uint32_t kNotFound = 0xA0020001;
constexpr uint32_t kAlreadyExists = 0xA0020002;
constexpr uint32_t kConditionsOfUse = 0xA0020003;
constexpr uint32_t kSelectionFailed = 0xA0020004;
constexpr uint32_t kFileInvalidated = 0xA0020005;
constexpr uint32_t kNoCurrentEf = 0xA0020006;
constexpr uint32_t kUnknown07 = 0xA0020007;
constexpr uint32_t kSecurityIssue = 0xA0020008;
constexpr uint32_t kSecureMessaging = 0xA0020009;
constexpr uint32_t kSecurityStatus = 0xA002000A;
constexpr uint32_t kWrongParameters = 0xA002000B;
constexpr uint32_t kUnknown0C = 0xA002000C;
constexpr uint32_t kWrongPin = 0xA002000D;
constexpr uint32_t kWrongPinLength = 0xA002000E;
constexpr uint32_t kBlocked = 0xA002000F;
constexpr uint32_t kMemoryFull = 0xA0020010;
constexpr uint32_t kNotSupported = 0xA0020011;
constexpr uint32_t kNotImplemented = 0xA0020012;
constexpr uint32_t kUnknown13 = 0xA0020013;
constexpr uint32_t kWrongLength = 0xA0020014;
constexpr uint32_t kCardReset = 0xA0020017;
/// An unlisted status word: the prefix plus the word.
constexpr uint32_t fromStatusWord(uint16_t sw)
{
    return kGeneralFailure + sw;
}
}  // namespace card_code

/// Codes returned by every CardServiceInterface operation.
namespace service_code {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kGenericFailure = 0xA0020000;
constexpr uint32_t kNotFound = 0xA0020001;
constexpr uint32_t kAlreadyExists = 0xA0020002;
constexpr uint32_t kConditionsOfUse = 0xA0020003;
constexpr uint32_t kSelectionFailed = 0xA0020004;
constexpr uint32_t kCode05 = 0xA0020005;
constexpr uint32_t kKeyValueNotWritable = 0xA0020006;
constexpr uint32_t kSecureMessaging = 0xA0020007;
constexpr uint32_t kCode08 = 0xA0020008;
constexpr uint32_t kSecurityStatus = 0xA0020009;
constexpr uint32_t kInvalidParameter = 0xA002000A;
constexpr uint32_t kWrongPin = 0xA002000B;
constexpr uint32_t kWrongPinLength = 0xA002000C;
constexpr uint32_t kPinCharacters = 0xA002000D;
constexpr uint32_t kBlocked = 0xA002000F;
constexpr uint32_t kMemoryFull = 0xA0020010;
constexpr uint32_t kNotSupported = 0xA0020011;
constexpr uint32_t kNotImplemented = 0xA0020012;
constexpr uint32_t kCode13 = 0xA0020013;
constexpr uint32_t kDataTooLong = 0xA0020014;
constexpr uint32_t kCardReset = 0xA0020015;
}  // namespace service_code

/// Status word to card code: the fixed table; unlisted words give the prefix plus the word.
uint32_t statusWordToCardCode(uint16_t sw);

/// Status word of a PIN command to card code and tries left. Only 63Cx counts as "wrong PIN with x tries
/// left"; tries are left untouched where the word says nothing about them.
uint32_t pinStatusWordToCardCode(uint16_t sw, uint8_t& triesLeft);

/// Card code to service code; every unlisted value gives the generic failure.
uint32_t cardCodeToServiceCode(uint32_t cardCode);

}  // namespace scframework::card
