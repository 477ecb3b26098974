// Flows that run over any stack reaching the simulated card with PACE: the card service's whole flow under
// secure messaging, a wrong password, and a session lost through a card reset.
#pragma once

#include <functional>

#include "PaceFixture.h"
#include "tests/card/ServiceFlow.h"

namespace pacetest {

/// The card service's scenario (keys made by OpenSSL) under PACE, with every command refused in clear.
inline std::string serviceScenario(const cardtest::Keys& keys, const std::string& protocol, int parameterId)
{
    std::string text = cardtest::scenarioText(keys);
    return "{" + paceMember(protocol, parameterId) + "," + text.substr(1);
}

/// A PACE stack with a CAN configuration over the plain stack.
struct PaceChannel
{
    scframework::pace::SmConfiguration config;
    scframework::pace::PaceStack stack;
    PaceChannel(scframework::iso7816::ApduStack* plain, int type, const std::string& credential) : stack(plain)
    {
        config.credentialType = type;
        config.credential = bytesOf(credential);
        stack.setSmConfiguration(&config);
    }
};

inline const scframework::iso7816::CommandApduBuffer& selectPkcs15()
{
    static const scframework::iso7816::CommandApduBuffer command(0x00, 0xA4, 0x04, 0x0C,
                                                                 scframework::iso7816::Bytes(cardtest::kPkcs15Aid), 0);
    return command;
}

/// A wrong CAN: the card rejects the terminal's token and the command is not sent.
inline void wrongPasswordFailsAtTheToken(scframework::iso7816::ApduStack& plain)
{
    PaceChannel channel(&plain, 2, "654321");
    std::vector<uint8_t> cached;
    int stored = -1;
    channel.stack.setCredentialCacheCallbacks({[](int, std::vector<uint8_t>&) {},
                                               [&](int type, const std::vector<uint8_t>& value) {
                                                   stored = type;
                                                   cached = value;
                                               }});
    int refused = -1;
    channel.stack.setPasswordRefusedCallback([&](int type) { refused = type; });
    std::unique_ptr<scframework::iso7816::ResponseApdu> r;
    EXPECT_EQ(static_cast<LONG>(0x8010006A), channel.stack.transmit(selectPkcs15(), r, false));
    EXPECT_FALSE(channel.stack.isSmSessionOpen());
    EXPECT_EQ(2, stored) << "the failed password is discarded from the cache";
    EXPECT_TRUE(cached.empty());
    EXPECT_EQ(2, refused) << "the owner hears that the card refused the CAN";
}

/// After a card reset the session is run again once; when that run fails, the command fails and is not sent.
inline void lostSessionIsRunOnceAgain(scframework::iso7816::ApduStack& plain, const std::function<void()>& resetCard)
{
    PaceChannel channel(&plain, 2, kCan);
    std::unique_ptr<scframework::iso7816::ResponseApdu> r;
    ASSERT_EQ(0, channel.stack.transmit(selectPkcs15(), r, false));
    ASSERT_EQ(0x9000, r->getSw());
    resetCard();
    ASSERT_EQ(0, channel.stack.transmit(selectPkcs15(), r, false));
    EXPECT_EQ(0x9000, r->getSw());
    EXPECT_TRUE(channel.stack.isSmSessionOpen());
    // The password no longer works (as when the card was exchanged): the re-run fails cleanly.
    channel.config.credential = bytesOf("000000");
    resetCard();
    EXPECT_EQ(static_cast<LONG>(0x8010006A), channel.stack.transmit(selectPkcs15(), r, false));
    EXPECT_FALSE(channel.stack.isSmSessionOpen());
}

}  // namespace pacetest
