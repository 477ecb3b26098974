// What the card object hands a PIN-pad reader: the command templates of a padded and an unpadded PIN, the lengths
// and parameters it announces, and the reader's status words as the card object's results.
#include <gtest/gtest.h>

#include <vector>

#include "minidriver/card/PinPadCommands.h"
#include "platform/StatusCodes.h"
#include "scframework/datamodel/Credential.h"

namespace {

using namespace tessel::minidriver;
using scframework::datamodel::Credential;
using scframework::datamodel::PasswordCredential;
using scframework::datamodel::PinAttribute;
using Bytes = std::vector<BYTE>;

PasswordCredential pin(uint8_t reference, bool padded, uint8_t reserved, uint8_t minimum = 4)
{
    PinAttribute a;
    a.padded = padded;
    a.reservedSize = reserved;
    a.minSize = minimum;
    a.maxSize = 12;
    return PasswordCredential(0, 1, reference, "PIN", false, a);
}

Bytes field(std::initializer_list<BYTE> header, size_t ffs)
{
    Bytes out(header);
    out.insert(out.end(), ffs, 0xFF);
    return out;
}

TEST(PinPadCommands, TemplatesCarryFieldsOfFfOnlyForAPaddedPin)
{
    const PasswordCredential padded = pin(0x81, true, 8);
    EXPECT_EQ(pinPadVerifyApdu(padded), field({0x00, 0x20, 0x00, 0x81, 0x08}, 8));
    EXPECT_EQ(pinPadChangeApdu(padded), field({0x00, 0x24, 0x00, 0x81, 0x10}, 16));
    EXPECT_EQ(pinPadUnblockApdu(padded), field({0x00, 0x2C, 0x02, 0x81, 0x08}, 8));
    // The verification's reference is masked (bits 6 and 5 are not part of it); the others carry it whole.
    const PasswordCredential plain = pin(0xE5, false, 8);
    EXPECT_EQ(pinPadVerifyApdu(plain), (Bytes{0x00, 0x20, 0x00, 0x85}));
    EXPECT_EQ(pinPadChangeApdu(plain), (Bytes{0x00, 0x24, 0x00, 0xE5}));
    EXPECT_EQ(pinPadUnblockApdu(plain), (Bytes{0x00, 0x2C, 0x02, 0xE5}));
    // A change of two fields that do not fit one Lc byte keeps to what it holds.
    EXPECT_EQ(pinPadChangeApdu(pin(0x81, true, 200)).size(), 5u + 255u);
}

TEST(PinPadCommands, AVerificationAsksForFourDigitsAtLeastAndTheTimeOutFitsAByte)
{
    const PasswordCredential short_ = pin(0x81, true, 8, 2);
    const auto verify = pinPadLengths(short_, true);
    const auto change = pinPadLengths(short_, false);
    EXPECT_EQ(verify.minimum, 4);
    EXPECT_EQ(change.minimum, 2);
    EXPECT_EQ(verify.maximum, 12);
    EXPECT_EQ(verify.reserved, 8);
    EXPECT_EQ(verify.padded, 1);
    for (const auto& [seconds, byte] : std::vector<std::pair<int32_t, BYTE>>{{30, 30}, {0, 0}, {300, 255}, {-5, 0}}) {
        const auto p = pinPadParameters(seconds, 1036);
        EXPECT_EQ(p.timeout, byte) << seconds;
        EXPECT_EQ(p.timeout2, byte) << seconds;
        EXPECT_EQ(p.format, 0x82);
        EXPECT_EQ(p.languageId, 1036);
    }
}

TEST(PinPadCommands, StatusWordsOfTheReader)
{
    struct Case
    {
        WORD sw;
        DWORD triesBefore;
        DWORD result;
        DWORD triesAfter;
    };
    const Case cases[] = {
        {0x9000, 3, SCARD_S_SUCCESS, 3},
        {0x63C2, 2, SCARD_W_WRONG_CHV, 2},      // the card's count read back stands
        {0x63C2, 0xFF, SCARD_W_WRONG_CHV, 2},   // unknown: the status word tells it
        {0x63C1, 0, SCARD_W_WRONG_CHV, 1},      // zero is no count for a wrong PIN with tries left
        {0x63CF, 0xFF, SCARD_W_WRONG_CHV, 15},  // the highest count a status word carries
        {0x6983, 0xFF, SCARD_W_CHV_BLOCKED, 0xFF},
        {0x63C0, 0xFF, SCARD_W_CHV_BLOCKED, 0xFF},
        {0x6983, 0, SCARD_W_CHV_BLOCKED, 0},
        {0x6400, 0xFF, SCARD_W_CANCELLED_BY_USER, 0xFF},  // the pad's own time-out
        {0x6401, 3, SCARD_W_CANCELLED_BY_USER, 3},        // cancelled or aborted on the pad
        {0x6402, 3, SCARD_E_INVALID_PARAMETER, 3},        // the two new PINs differed
        {0x6403, 3, SCARD_E_INVALID_CHV, 3},              // a PIN of a length out of range
        {0x6A88, 3, SCARD_E_UNEXPECTED, 3},
    };
    for (const Case& c : cases) {
        DWORD tries = c.triesBefore;
        EXPECT_EQ(pinPadResult(c.sw, tries), c.result) << std::hex << c.sw;
        EXPECT_EQ(tries, c.triesAfter) << std::hex << c.sw;
    }
}

}  // namespace
