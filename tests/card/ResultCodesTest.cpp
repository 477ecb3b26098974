// Status words to card codes, PIN status words to card codes and tries, card codes to service codes.
#include <gtest/gtest.h>

#include "scframework/card/ResultCodes.h"

using namespace scframework::card;

// Three tables are run through the conversion functions row by row. The first two start from the
// 16-bit status word of a card, the third from the 32-bit card codes that these conversions give,
// so together they fix the road from a status word to the code a service returns. A failed row is
// named in hex by its trace and does not stop the rows after it.
TEST(StatusWordTable, EveryListedWordAndTheFallback)
{
    struct Case
    {
        uint16_t sw;
        uint32_t code;
    };
    // Many words share one code, for example 6A82, 6A83 and 6A88, so the word cannot be found
    // again from a listed code. An unlisted word is added to A0020000: 6A87 becomes A0026A87. That
    // holds for 63C2 too, since the tries counter is read only by the PIN conversion tested next.
    const Case cases[] = {
        {0x9000, 0},
        {0x6200, 0},
        {0x6283, 0xA0020005},
        {0x6285, 0xA0020005},
        {0x6300, 0xA002000D},
        {0x6600, 0xA0020008},
        {0x6700, 0xA0020014},
        {0x6800, 0xA002000B},
        {0x6881, 0xA002000B},
        {0x6883, 0xA002000B},
        {0x6882, 0xA0020009},
        {0x6982, 0xA002000A},
        {0x6983, 0xA002000F},
        {0x6985, 0xA0020003},
        {0x6986, 0xA0020006},
        {0x6987, 0xA0020009},
        {0x6988, 0xA0020009},
        {0x6999, 0xA0020004},
        {0x6A00, 0xA002000B},
        {0x6A80, 0xA002000B},
        {0x6A86, 0xA002000B},
        {0x6B00, 0xA002000B},
        {0x6D00, 0xA002000B},
        {0x6E00, 0xA002000B},
        {0x6A81, 0xA0020011},
        {0x6A82, 0xA0020001},
        {0x6A83, 0xA0020001},
        {0x6A88, 0xA0020001},
        {0x6A84, 0xA0020010},
        {0x6A89, 0xA0020002},
        {0x6A8A, 0xA0020002},
        // Unlisted words carry the word itself.
        {0x6A87, 0xA0026A87},
        {0x6C10, 0xA0026C10},
        {0x6110, 0xA0026110},
        {0x63C2, 0xA00263C2},
        {0x6BC2, 0xA0026BC2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.sw);
        EXPECT_EQ(c.code, statusWordToCardCode(c.sw));
    }
}

TEST(PinStatusWordTable, TriesOnlyFromTheCounterForm)
{
    struct Case
    {
        uint16_t sw;
        uint32_t code;
        uint8_t tries;  // 0x77 = left untouched
    };
    // For 63Cx the tries are the last hex digit, so 63CF gives 15. The blocked words 6983 and 6984
    // give 0, while 9000 and 6300 carry no counter and give FF. 6700 has another code here than in
    // the general table, A002000E instead of A0020014. The last four words contain all the bits of
    // 63C0, for example 6BC2 & 63C0 = 63C0, so the first three digits must be compared as a whole.
    const Case cases[] = {
        {0x9000, 0, 0xFF},
        {0x63C0, 0xA002000F, 0},
        {0x6983, 0xA002000F, 0},
        {0x6984, 0xA002000F, 0},
        {0x63C1, 0xA002000D, 1},
        {0x63C2, 0xA002000D, 2},
        {0x63CF, 0xA002000D, 15},
        {0x6300, 0xA002000D, 0xFF},
        {0x6700, 0xA002000E, 0x77},
        {0x6982, 0xA002000A, 0x77},
        // Words that merely share the bits of 63C0 are not tries counters.
        {0x6BC2, 0xA0026BC2, 0x77},
        {0x6FC5, 0xA0026FC5, 0x77},
        {0x67C3, 0xA00267C3, 0x77},
        {0xE3C1, 0xA002E3C1, 0x77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.sw);
        // Set anew for each row to a value that no conversion gives, so that an untouched variable
        // can be told from one set to 0 or FF.
        uint8_t tries = 0x77;
        EXPECT_EQ(c.code, pinStatusWordToCardCode(c.sw, tries));
        EXPECT_EQ(c.tries, tries);
    }
}

TEST(CardToServiceCodes, CompleteTable)
{
    struct Case
    {
        uint32_t card;
        uint32_t service;
    };
    // Only 0 stays a success. Most codes have a service code of the same meaning, but 0xA002000C
    // joins the wrong parameters. A raw status word such as 9000 is no card code and ends as the
    // generic failure, so it has to go through statusWordToCardCode first. A0026A87, the fallback
    // code of an unlisted word, loses that word here.
    const Case cases[] = {
        {0, 0},
        {card_code::kNotFound, service_code::kNotFound},
        {card_code::kAlreadyExists, service_code::kAlreadyExists},
        {card_code::kConditionsOfUse, service_code::kConditionsOfUse},
        {card_code::kSelectionFailed, service_code::kSelectionFailed},
        {0xA0020007, 0xA0020005},
        {card_code::kSecurityIssue, 0xA0020006},
        {card_code::kSecureMessaging, service_code::kSecureMessaging},
        {card_code::kSecurityStatus, service_code::kSecurityStatus},
        {card_code::kWrongParameters, service_code::kInvalidParameter},
        {0xA002000C, service_code::kInvalidParameter},
        {card_code::kWrongPin, service_code::kWrongPin},
        {card_code::kWrongPinLength, service_code::kWrongPinLength},
        {card_code::kBlocked, service_code::kBlocked},
        {card_code::kMemoryFull, service_code::kMemoryFull},
        {card_code::kNotSupported, service_code::kNotSupported},
        {card_code::kNotImplemented, service_code::kNotImplemented},
        {0xA0020013, 0xA0020013},
        {card_code::kCardReset, service_code::kCardReset},
        // Everything else collapses to the generic failure.
        {card_code::kGeneralFailure, 0xA0020000},
        {card_code::kFileInvalidated, 0xA0020000},
        {card_code::kNoCurrentEf, 0xA0020000},
        {card_code::kWrongLength, 0xA0020000},
        {0xA0020015, 0xA0020000},
        {0xA0020016, 0xA0020000},
        {0xA0026A87, 0xA0020000},
        {0x9000, 0xA0020000},
        {0x8010006A, 0xA0020000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.card);
        EXPECT_EQ(c.service, cardCodeToServiceCode(c.card));
    }
}
