// Status-word tables of the card layer and the one conversion from card codes to service codes.
#include "scframework/card/ResultCodes.h"

#include <array>
#include <utility>

namespace scframework::card {

namespace {
// Translates card status words in two steps, first to a card code and then to a service code, each
// by a linear search of a constant table. PIN commands enter through their own function, which
// settles the words with a PIN meaning and passes the rest to the general table. Unlisted values
// fare differently: the first step keeps the word inside the code, the second reduces them to one
// generic failure.
struct SwEntry
{
    uint16_t sw;
    uint32_t code;
};

// Words match exactly, so 0x6200 is success while 0x6283 is not. Keep the array size equal to the
// number of rows: a spare row would be zero-filled and turn the word 0x0000 into success.
constexpr std::array<SwEntry, 31> kStatusWords = {{
    {0x9000, card_code::kSuccess},         {0x6200, card_code::kSuccess},         {0x6283, card_code::kFileInvalidated},
    {0x6285, card_code::kFileInvalidated}, {0x6300, card_code::kWrongPin},        {0x6600, card_code::kSecurityIssue},
    {0x6700, card_code::kWrongLength},     {0x6800, card_code::kWrongParameters}, {0x6881, card_code::kWrongParameters},
    {0x6883, card_code::kWrongParameters}, {0x6882, card_code::kSecureMessaging}, {0x6982, card_code::kSecurityStatus},
    {0x6983, card_code::kBlocked},         {0x6985, card_code::kConditionsOfUse}, {0x6986, card_code::kNoCurrentEf},
    {0x6987, card_code::kSecureMessaging}, {0x6988, card_code::kSecureMessaging}, {0x6999, card_code::kSelectionFailed},
    {0x6A00, card_code::kWrongParameters}, {0x6A80, card_code::kWrongParameters}, {0x6A86, card_code::kWrongParameters},
    {0x6B00, card_code::kWrongParameters}, {0x6D00, card_code::kWrongParameters}, {0x6E00, card_code::kWrongParameters},
    {0x6A81, card_code::kNotSupported},    {0x6A82, card_code::kNotFound},        {0x6A83, card_code::kNotFound},
    {0x6A88, card_code::kNotFound},        {0x6A84, card_code::kMemoryFull},      {0x6A89, card_code::kAlreadyExists},
    {0x6A8A, card_code::kAlreadyExists},
}};

// Card codes without a row, such as kFileInvalidated, kNoCurrentEf and kWrongLength, end as the
// generic failure.
constexpr std::array<std::pair<uint32_t, uint32_t>, 19> kCardToService = {{
    {card_code::kSuccess, service_code::kSuccess},
    {card_code::kNotFound, service_code::kNotFound},
    {card_code::kAlreadyExists, service_code::kAlreadyExists},
    {card_code::kConditionsOfUse, service_code::kConditionsOfUse},
    {card_code::kSelectionFailed, service_code::kSelectionFailed},
    {card_code::kUnknown07, service_code::kCode05},
    {card_code::kSecurityIssue, service_code::kKeyValueNotWritable},
    {card_code::kSecureMessaging, service_code::kSecureMessaging},
    {card_code::kSecurityStatus, service_code::kSecurityStatus},
    {card_code::kWrongParameters, service_code::kInvalidParameter},
    {card_code::kUnknown0C, service_code::kInvalidParameter},
    {card_code::kWrongPin, service_code::kWrongPin},
    {card_code::kWrongPinLength, service_code::kWrongPinLength},
    {card_code::kBlocked, service_code::kBlocked},
    {card_code::kMemoryFull, service_code::kMemoryFull},
    {card_code::kNotSupported, service_code::kNotSupported},
    {card_code::kNotImplemented, service_code::kNotImplemented},
    {card_code::kUnknown13, service_code::kCode13},
    {card_code::kCardReset, service_code::kCardReset},
}};
}  // namespace

uint32_t statusWordToCardCode(uint16_t sw)
{
    for (const auto& e : kStatusWords)
        if (e.sw == sw) return e.code;
    // Example: 0x6F00 is not listed and becomes 0xA0026F00, so the word can still be read from the
    // code.
    return card_code::fromStatusWord(sw);
}

uint32_t pinStatusWordToCardCode(uint16_t sw, uint8_t& triesLeft)
{
    if (sw == 0x9000) {
        // 0xFF means no count is known; the counter form cannot produce it, as it ends at 15.
        triesLeft = 0xFF;
        return card_code::kSuccess;
    }
    // Must come before the mask test, which would match 0x63C0 too and report a wrong PIN instead
    // of a blocked one.
    if (sw == 0x63C0 || sw == 0x6983 || sw == 0x6984) {
        triesLeft = 0;
        return card_code::kBlocked;
    }
    // Only the counter form 63Cx carries tries left; a bit mask would also take words such as 6BC2 or 6FC5.
    if ((sw & 0xFFF0) == 0x63C0) {
        // Example: 0x63C2 gives a wrong PIN with 2 tries left.
        triesLeft = static_cast<uint8_t>(sw & 0x0F);
        return card_code::kWrongPin;
    }
    if (sw == 0x6300) {
        triesLeft = 0xFF;
        return card_code::kWrongPin;
    }
    // Handled here because the general table gives kWrongLength for this word, which has no
    // service code of its own.
    if (sw == 0x6700) return card_code::kWrongPinLength;
    // The tries counter keeps the caller's value on this path, so it should be set before the
    // call.
    return statusWordToCardCode(sw);
}

uint32_t cardCodeToServiceCode(uint32_t cardCode)
{
    // Numbers must not be passed across unconverted: a wrong PIN is 0xA002000D as a card code but
    // 0xA002000B as a service code.
    for (const auto& [card, service] : kCardToService)
        if (card == cardCode) return service;
    return service_code::kGenericFailure;
}

}  // namespace scframework::card
