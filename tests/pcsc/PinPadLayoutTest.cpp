// Our PIN-pad structures byte for byte against pcsc-lite's packed structures of reader.h.
#include <gtest/gtest.h>

#include "PinPadLayoutReference.h"
#include "scframework/iso7816/PinPad.h"

using namespace scframework::iso7816;

// Builds each structure twice from the same values, once by our builder and once by the reference,
// and compares all bytes, so a shifted or swapped field shows.
TEST(PinPadLayout, MatchesReaderH)
{
    // A five-byte header and 16 filler bytes, matching its length byte 0x10.
    const std::vector<uint8_t> apdu = {0x00, 0x24, 0x00, 0x81, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case
    {
        PinLengthInfo lengths;
        BYTE timeout, timeout2;
        WORD language;
    } cases[] = {{{4, 8, 8, 1}, 10, 10, 0}, {{6, 20, 12, 0}, 30, 5, 0x0407}, {{0, 15, 0, 0}, 0, 0, 0xFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        // Makes a fresh object for each call, since the builders take the parameters as a
        // unique_ptr.
        auto params = [&] {
            auto p = std::make_unique<PinPadParameters>();
            p->timeout = c.timeout;
            p->timeout2 = c.timeout2;
            p->languageId = c.language;
            return p;
        };
        // The reference expects a maximum already capped at 15: 20 becomes 15, 8 stays 8.
        const uint8_t max15 = c.lengths.maximum > 15 ? 15 : c.lengths.maximum;
        pinpadref::Fields verify{c.timeout, c.timeout2, c.lengths.minimum, max15, 0, 1, 0, 0, 0, 0, c.language};
        EXPECT_EQ(buildVerifyPinStructure(apdu, c.lengths, params()), pinpadref::verifyStructure(verify, apdu));
        // A change asks for three entries, with messages 0, 1 and 2. The new PIN's offset is the
        // reserved length only for padded PINs.
        pinpadref::Fields change{c.timeout,
                                 c.timeout2,
                                 c.lengths.minimum,
                                 max15,
                                 3,
                                 3,
                                 0,
                                 1,
                                 2,
                                 static_cast<uint8_t>(c.lengths.padded ? c.lengths.reserved : 0),
                                 c.language};
        EXPECT_EQ(buildModifyPinStructure(apdu, false, c.lengths, params()), pinpadref::modifyStructure(change, apdu));
        // Unblocking has no old PIN to enter: two messages, 1 and 2, and offset 0 even when
        // padded.
        pinpadref::Fields unblock{c.timeout, c.timeout2, c.lengths.minimum, max15, 1, 2, 1, 2, 0, 0, c.language};
        EXPECT_EQ(buildModifyPinStructure(apdu, true, c.lengths, params()), pinpadref::modifyStructure(unblock, apdu));
    }
}
