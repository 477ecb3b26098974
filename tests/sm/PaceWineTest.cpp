// PACE and a protected file read from the Windows build, under Wine: the test winscard.dll carries the commands
// to the Linux simulator (libeac as the card's PACE side). Run by pace_over_wine.sh, which starts the simulator.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/pcsc/Pcsc.h"
#include "scframework/iso7816/SCardReader.h"
#include "scframework/sm/PaceStack.h"
#include "tests/pcsc/PcscConnection.h"

using namespace scframework::iso7816;
using scframework::platform::pcsc;

namespace {

using pcsctest::Connection;

const CommandApduBuffer kSelectApp(0x00, 0xA4, 0x04, 0x0C,
                                   Bytes(std::vector<uint8_t>{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53,
                                                              0x2D, 0x31, 0x35}),
                                   0);
const CommandApduBuffer kSelectFile(0x00, 0xA4, 0x02, 0x0C, Bytes(std::vector<uint8_t>{0x50, 0x32}), 0);

}  // namespace

TEST(PaceUnderWine, PaceThenProtectedRead)
{
    if (!std::getenv("TESSEL_WINSCARD_PORT")) GTEST_SKIP() << "no simulator (run through pace_over_wine.sh)";
    for (const auto& [type, credential] : {std::pair{2, std::string("123456")}, std::pair{3, std::string("271828")}}) {
        SCOPED_TRACE(type);
        Connection connection;
        ASSERT_EQ(0, connection.open());
        SCardReader reader(connection.context, connection.card, 0, true);
        scframework::pace::PaceStack stack(&reader);
        scframework::pace::SmConfiguration config;
        config.credentialType = type;
        config.credential.assign(credential.begin(), credential.end());
        stack.setSmConfiguration(&config);
        std::unique_ptr<ResponseApdu> r;
        ASSERT_EQ(0, stack.transmit(kSelectApp, r, false));
        ASSERT_TRUE(stack.isSmSessionOpen());
        ASSERT_EQ(0x9000, r->getSw());
        ASSERT_EQ(0, stack.transmit(kSelectFile, r, false));
        ASSERT_EQ(0x9000, r->getSw());
        ASSERT_EQ(0, stack.transmit(CommandApduBuffer(0x00, 0xB0, 0x00, 0x00, Bytes(), 65536), r, false));
        ASSERT_EQ(700u, r->getNr());
        const Bytes data = r->getData();
        for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(i), data[i]) << i;
        // In clear the card refuses the read: the answer above came under protection.
        stack.disableSm();
        ASSERT_EQ(0, stack.transmit(CommandApduBuffer(0x00, 0xB0, 0x00, 0x00, Bytes(), 16), r, false));
        EXPECT_EQ(0x6982, r->getSw());
    }
    // A wrong password: the command is refused without being sent.
    Connection connection;
    ASSERT_EQ(0, connection.open());
    SCardReader reader(connection.context, connection.card, 0, true);
    scframework::pace::PaceStack stack(&reader);
    scframework::pace::SmConfiguration config;
    config.credentialType = 2;
    config.credential = {'6', '5', '4', '3', '2', '1'};
    stack.setSmConfiguration(&config);
    std::unique_ptr<ResponseApdu> r;
    EXPECT_EQ(static_cast<LONG>(0x8010006A), stack.transmit(kSelectApp, r, false));
}
