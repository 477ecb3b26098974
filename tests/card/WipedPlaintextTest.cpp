// Decrypted data from the card never reaches the heap's free list in the clear: the freed-block watcher replaces the
// global allocation functions and looks for a marker plaintext in every block that is given back.
#include <gtest/gtest.h>

#include "scframework/card/CardService.h"
#include "scframework/card/Iso7816Card.h"
#include "scframework/core/IntBuffer.h"
#include "tests/core/FreedBlockWatch.h"
#include "tests/iso7816/StubApduStack.h"

namespace {

// The plaintext the card answers with; no test data holds it in a plain container.
constexpr unsigned char kMarker[16] = {0xC3, 0x5A, 0x17, 0xE9, 0x42, 0x8D, 0x6B, 0xF0,
                                       0x1E, 0xA7, 0x39, 0xD4, 0x75, 0x0C, 0xBE, 0x63};

/// Answers MSE SET with 9000 and the decipher command with the marker; the answer is built from a constant
/// array straight into the response buffer (which wipes itself).
class DecipheringCard : public isotest::StubApduStack
{
public:
    LONG transmit(const scframework::iso7816::CommandApdu& command,
                  std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool) override
    {
        if (command.getIns() == 0x22)
            response = std::make_unique<scframework::iso7816::ResponseApduBuffer>(nullptr, 0, 0x9000);
        else
            response = std::make_unique<scframework::iso7816::ResponseApduBuffer>(kMarker, sizeof kMarker, 0x9000);
        return 0;
    }
};

}  // namespace

TEST(WipedPlaintext, DecipheredDataLeavesNoClearCopyBehind)
{
    DecipheringCard stack;
    const std::vector<unsigned char> cryptogram(32, 0x11);
    {
        SCOPED_TRACE("card object");
        scframework::card::Iso7816Card card(&stack);
        scframework::card::ByteVector out;
        wipetest::watchFreedBlocks(kMarker, sizeof kMarker);
        const uint32_t code = card.decipher(0x01, 0x1050, cryptogram, out);
        EXPECT_EQ(wipetest::stopWatching(), 0) << "a copy of the plaintext was freed without being wiped";
        ASSERT_EQ(code, 0u);
        ASSERT_EQ(out.size(), sizeof kMarker);
        scframework::core::secureZero(out.data(), out.size());
    }
    {
        SCOPED_TRACE("card service");
        scframework::card::CardService service(&stack, scframework::iso7816::Aid(), scframework::iso7816::Aid(), 0);
        scframework::card::ByteVector out;
        wipetest::watchFreedBlocks(kMarker, sizeof kMarker);
        const uint32_t code = service.decipher(0x01, 0x1050, cryptogram, out);
        EXPECT_EQ(wipetest::stopWatching(), 0) << "a copy of the plaintext was freed without being wiped";
        ASSERT_EQ(code, 0u);
        ASSERT_EQ(out.size(), sizeof kMarker);
        scframework::core::secureZero(out.data(), out.size());
    }
}
