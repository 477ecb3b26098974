// The simulated card's security commands at the byte level: PIN counters and blocking, unblocking rules,
// data objects, the security environment and the access rule of the keys.
#include <gtest/gtest.h>

#include "ScriptedApduStack.h"
#include "tools/cardsim/Scenario.h"

using cardtest::fromHex;
using cardtest::toHex;

// The steps share one card and run in order, so an answer depends on the state the earlier
// commands left. Moving or dropping a step changes the answers expected after it.
TEST(SimulatedCardSecurity, CommandsAndAnswers)
{
    tessel::cardsim::SimCard card;
    std::string error;
    // PIN 81 is "1234" in ASCII hex with two tries, and PIN 82 is the one that unblocks it. ASSERT
    // stops here with the loader's message, since without the scenario the later answers would
    // mean nothing.
    ASSERT_TRUE(tessel::cardsim::loadScenarioText(
        R"({"pins": [{"ref": "81", "value": "31323334", "tries": 2, "unblockedBy": "82"},
                     {"ref": "82", "value": "3838383838383838", "tries": 3}],
            "dataObjects": [{"tag": "DF66", "value": "0102"}]})",
        card, error))
        << error;
    struct Step
    {
        const char* command;
        // Data and status word in hex, where spaces are ignored. Null marks an answer whose data
        // cannot be predicted, so only its length and status are checked.
        const char* answer;
        const char* comment;
    };
    // The low digit of 63Cx is the number of tries left: 63C2 falls to 63C1 after one wrong PIN,
    // and a right one restores it. After 63C0 even the right PIN gets 6983, until PIN 82 has been
    // verified and 002C sets a new value.
    const Step steps[] = {
        {"00200081", "63C2", "status: two tries"},
        {"002000810439393939", "63C1", "wrong PIN"},
        {"002000810431323334", "9000", "right PIN resets the counter"},
        {"00200081", "9000", "status: verified"},
        {"0020FF81", "9000", "verification cleared"},
        {"00200081", "63C2", "status again"},
        {"002000810439393939", "63C1", "wrong"},
        {"002000810439393939", "63C0", "wrong, blocked"},
        {"002000810431323334", "6983", "blocked even with the right PIN"},
        {"002C02810435353535", "6982", "unblock needs the PUK's session"},
        {"00200082083838383838383838", "9000", "PUK"},
        {"002C02810435353535", "9000", "new PIN"},
        {"002000810435353535", "9000", "the new PIN works"},
        {"00240081083535353531313131", "9000", "change"},
        {"00240081083535353531313131", "63C1", "old PIN no longer right"},
        {"00200083", "6A88", "no such PIN"},
        {"00CADF6600", "01029000", "GET DATA direct"},
        {"00DB3FFF085C02DF6753020A0B", "9000", "PUT DATA with a tag list"},
        {"00CB3FFF045C02DF6700", "0A0B9000", "GET DATA with a tag list"},
        {"00CB3FFF045C02DF6800", "6A88", "absent"},
        {"002241B6068001428401 01", "6A88", "no key 01"},
        {"0084000008", nullptr, "eight random bytes"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.comment);
        const auto answer = card.process(fromHex(s.command));
        if (s.answer) {
            std::string want;
            for (const char* p = s.answer; *p; ++p)
                if (*p != ' ') want += *p;
            EXPECT_EQ(want, toHex(answer.data(), answer.size()));
        } else {
            // Eight random bytes and the two status bytes make ten. The size is asserted first
            // because the next line reads at offset 8.
            ASSERT_EQ(10u, answer.size());
            EXPECT_EQ("9000", toHex(answer.data() + 8, 2));
        }
    }
    // A reset drops the verification states.
    EXPECT_EQ("9000", toHex(card.process(fromHex("002000810431313131")).data(), 2));
    // The PIN is 31313131 since the change step. Verifying it just before also refilled the
    // counter that the old PIN had lowered to one, so 63C2 after the reset shows a lost
    // verification and a full counter.
    card.reset();
    const auto status = card.process(fromHex("00200081"));
    EXPECT_EQ("63C2", toHex(status.data(), status.size()));
}
