// PC/SC part 10 PIN-pad structures and keypad calls over a scripted reader.
#include <gtest/gtest.h>

#include "TestHex.h"
#include "platform/pcsc/ScriptedPcsc.h"
#include "scframework/iso7816/PinPad.h"

using namespace scframework::iso7816;
using scframework::platform::ScriptedPcsc;
using testhex::hex;
using testhex::norm;

namespace {
// The APDU has 13 bytes: four of header, Lc 08 and eight of FF filler. That total is the 0D000000
// at the end of the expected fixed parts below.
const std::vector<BYTE> kApdu = {0x00, 0x20, 0x00, 0x81, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class PinPadTest : public ::testing::Test
{
protected:
    void SetUp() override { pcsc.install(); }
    ScriptedPcsc pcsc;
    // Control codes in call order. hasPinPad sends controls too, so a test clears this list before
    // the call it wants to observe.
    std::vector<DWORD> codes;
    // Replaces any earlier script. The strings are captured by value because the handler runs
    // after this function has returned. Every code other than the feature request gets the same
    // keypad answer, so START and FINISH cannot be told apart by their answers.
    void reader(const std::string& features, const std::string& keypadAnswer)
    {
        pcsc.onControl = [this, features, keypadAnswer](DWORD code, const std::vector<BYTE>&, std::vector<BYTE>& out) {
            codes.push_back(code);
            out = ScriptedPcsc::fromHex(code == kGetFeatureRequest ? features : keypadAnswer);
            return LONG(0);
        };
    }
};
}  // namespace

TEST(PinPadStructures, VerifyAndModifyLayouts)
{
    const PinLengthInfo lengths{4, 20, 8, 1};
    // The maximum of 20 is capped at 15, giving 0F beside the minimum 04. Without parameters both
    // timeouts are 0A, ten seconds.
    EXPECT_EQ(hex(buildVerifyPinStructure(kApdu, lengths, nullptr).data(), 19),
              norm("0A 0A 82 00 00 0F 04 02 01 0000 00 000000 0D000000"));
    auto params = std::make_unique<PinPadParameters>();
    params->timeout = 30;
    params->timeout2 = 15;
    params->format = 0x01;  // not used: the format byte is always 82
    params->languageId = 0x0409;
    const auto unblock = buildModifyPinStructure(kApdu, true, lengths, std::move(params));
    // Multi-byte numbers are stored low byte first: language 0409 becomes 0904. Unblocking asks
    // for no current PIN, so it has confirmation 01, two messages and the new PIN at offset 0.
    EXPECT_EQ(hex(unblock.data(), 24), norm("1E 0F 82 00 00 00 00 0F04 01 02 02 0904 01 02 00 000000 0D000000"));
    const auto change = buildModifyPinStructure(kApdu, false, lengths, nullptr);
    // A change also asks for the current PIN: confirmation 03, three messages, and the new PIN at
    // offset 08, behind the old PIN's eight bytes.
    EXPECT_EQ(hex(change.data(), 24), norm("0A 0A 82 00 00 00 08 0F04 03 02 03 0000 00 01 02 000000 0D000000"));
    EXPECT_EQ(hex(change.data() + 24, kApdu.size()), hex(kApdu.data(), kApdu.size()));
}

TEST_F(PinPadTest, FeaturesAndCallsPerReaderKind)
{
    // VERIFY_PIN_DIRECT only: one control call for the verification.
    reader("06 04 42 33 00 06", "90 00");
    EXPECT_TRUE(hasPinPad(1));
    std::vector<BYTE> response;
    WORD sw = 0;
    codes.clear();
    ASSERT_EQ(pinPadVerify(1, kApdu, PinLengthInfo{4, 8, 8, 1}, response, sw, nullptr), 0);
    EXPECT_EQ(sw, 0x9000);
    // The verification asks for the feature list itself before using the code found there; codes
    // in that list are big-endian.
    EXPECT_EQ(codes, (std::vector<DWORD>{kGetFeatureRequest, 0x42330006}));
    // START and FINISH: two calls.
    reader("01 04 42 33 00 01 02 04 42 33 00 02", "63 C2");
    codes.clear();
    // The return value is 0 although 63C2 is no success: it tells whether the keypad call worked,
    // and the card's verdict is in sw alone.
    ASSERT_EQ(pinPadVerify(1, kApdu, PinLengthInfo{4, 8, 8, 1}, response, sw, nullptr), 0);
    EXPECT_EQ(sw, 0x63C2);
    EXPECT_EQ(codes, (std::vector<DWORD>{kGetFeatureRequest, 0x42330001, 0x42330002}));
    // A keypad answer without a status word is an error.
    reader("06 04 42 33 00 06", "90");
    EXPECT_EQ(static_cast<DWORD>(pinPadVerify(1, kApdu, PinLengthInfo{4, 8, 8, 1}, response, sw, nullptr)),
              SCARD_F_UNKNOWN_ERROR);
}

TEST_F(PinPadTest, MalformedFeatureAnswersGiveNoPinPad)
{
    // The first four are empty, cut short or have a length other than 4. The last is well formed,
    // but its tag 12 offers no PIN verification.
    for (const char* answer : {"", "06 04 42 33 00", "06", "06 05 01 02 03 04 05", "12 04 00 00 00 01"}) {
        SCOPED_TRACE(answer);
        reader(answer, "90 00");
        EXPECT_FALSE(hasPinPad(1));
    }
    reader("06 04 42 33 00 06 06 04 42 33 00 07", "");
    EXPECT_EQ(getPinPadFeatures(1).at(6), 0x42330007u);  // a repeated tag replaces the earlier code
    pcsc.onControl = nullptr;
    EXPECT_TRUE(getPinPadFeatures(1).empty());
}
