// Device authentication through real PC/SC (pcscd, vsmartcard-vpcd and the simulator process, whose side of the
// Diffie-Hellman agreement over the RFC 5114 2048/256 group, the key derivation and the secure messaging is
// computed with OpenSSL): over T=1 and T=0 a session opens and protected reads give the card's plain data; every
// kind of altered card answer is refused and opens no session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "scframework/iso7816/Apdu.h"
#include "scframework/iso7816/SCardReader.h"
#include "scframework/sm/DeviceAuthPPStack.h"
#include "tests/pcsc/SimulatorProcess.h"

using pcsctest::readLines;

using scframework::dapp::DAPP_ESTABLISH_FAILED;
using scframework::dapp::DAPP_ESTABLISH_OK;
using scframework::dapp::DeviceAuthPPStack;
using scframework::iso7816::Bytes;
using scframework::iso7816::CommandApduBuffer;
using scframework::iso7816::ResponseApdu;
using scframework::platform::pcsc;

namespace {

// Must stay equal to the "aid" text in scenario(), or the SELECT by name in readFile() finds no
// application.
const std::vector<uint8_t> kAid{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

// The JSON is joined without escaping, so no argument may hold a quote or a backslash. An empty
// tamper leaves the card's answers unaltered. Key reference 1 and the mandatory flag have to agree
// with what the test passes to DeviceAuthPPStack.
std::string scenario(const std::string& protocol, const std::string& tamper, bool mandatory, const std::string& log)
{
    return "{\"protocol\": \"" + protocol + "\", \"commandLog\": \"" + log +
           "\", \"deviceAuth\": {\"keyReference\": 1, \"smMandatory\": " + (mandatory ? "true" : "false") +
           ", \"tamper\": \"" + tamper +
           "\"}, \"files\": [{\"path\": \"3F00/5015\", \"type\": \"DF\", \"aid\": \"A000000063504B43532D3135\"},"
           "{\"path\": \"3F00/5015/5032\", \"type\": \"EF\", \"size\": 300}]}";
}

/// The simulator in the reader with a scenario, and a connection to it.
class Inserted
{
public:
    // The steps depend on each other: the scenario must exist before the simulator starts, and the
    // card must be present before connect. Failures are recorded with EXPECT because the ASSERT
    // macros return from the function, which a constructor does not allow.
    Inserted(const std::string& dir, const std::string& protocol, const std::string& tamper, bool mandatory = false)
        : m_log(dir + "/commands.log")
    {
        // Tests that insert several cards reuse one folder, and lines left from an earlier card
        // would spoil the counts.
        std::remove(m_log.c_str());
        const std::string path = dir + "/scenario.json";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the simulator is given its path.
        std::ofstream(path) << scenario(protocol, tamper, mandatory, m_log);
        m_simulator = std::make_unique<pcsctest::SimulatorProcess>(path);
        EXPECT_TRUE(pcsctest::waitForCard(true, 15000));
        EXPECT_EQ(0, pcsc().establishContext(SCARD_SCOPE_USER, &m_context));
        DWORD active = 0;
        // Both protocols are offered, so the one the scenario gives the card decides which is
        // used.
        EXPECT_EQ(0, pcsc().connect(m_context, pcsctest::kReader, SCARD_SHARE_SHARED,
                                    SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_card, &active));
        reader = std::make_unique<scframework::iso7816::SCardReader>(m_context, m_card, 0, false);
    }
    // Teardown runs against the order of setup: the reader goes before the card handle it was
    // given, the handle before its context, and the simulator stays until the connection is
    // closed. A handle still at 0 was never opened and is skipped.
    ~Inserted()
    {
        reader.reset();
        if (m_card) pcsc().disconnect(m_card, SCARD_LEAVE_CARD);
        if (m_context) pcsc().releaseContext(m_context);
        m_simulator.reset();
        std::remove(m_log.c_str());
    }
    /// The commands the card received, in hexadecimal.
    std::vector<std::string> commands() const { return readLines(m_log); }
    // Characters 2 and 3 of a log line are the INS byte, so "00CB..." is counted for "CB". The
    // comparison is case-sensitive, and the length check comes first because substr throws when
    // its start lies beyond the end of the line.
    size_t count(const std::string& insHex) const
    {
        size_t n = 0;
        for (const auto& line : commands()) n += line.size() >= 4 && line.substr(2, 2) == insHex;
        return n;
    }

    // Tests hand the raw pointer to their stack, so the Inserted object must be declared before
    // the stack and outlive it.
    std::unique_ptr<scframework::iso7816::SCardReader> reader;

private:
    std::string m_log;
    std::unique_ptr<pcsctest::SimulatorProcess> m_simulator;
    SCARDCONTEXT m_context = 0;
    SCARDHANDLE m_card = 0;
};

// Sends exactly three commands: SELECT by application name, SELECT of file 5032, and READ BINARY
// from offset 0. The counter values expected by the tests rest on that number. The status of the
// read is left to the caller, who must also check for a null response.
std::unique_ptr<ResponseApdu> readFile(scframework::iso7816::ApduStack& stack, size_t ne)
{
    std::unique_ptr<ResponseApdu> r;
    EXPECT_EQ(0, stack.transmit(CommandApduBuffer(0x00, 0xA4, 0x04, 0x0C, Bytes(kAid), 0), r, false));
    EXPECT_TRUE(r && r->getSw() == 0x9000);
    EXPECT_EQ(0, stack.transmit(CommandApduBuffer(0x00, 0xA4, 0x02, 0x0C, Bytes(std::vector<uint8_t>{0x50, 0x32}), 0),
                                r, false));
    EXPECT_TRUE(r && r->getSw() == 0x9000);
    EXPECT_EQ(0, stack.transmit(CommandApduBuffer(0x00, 0xB0, 0x00, 0x00, Bytes(), ne), r, false));
    return r;
}

// Only the last of the 16 bytes is set, so this expresses counters up to 255.
std::vector<uint8_t> ssc(uint8_t last)
{
    std::vector<uint8_t> out(16, 0);
    out[15] = last;
    return out;
}

}  // namespace

class DeviceAuthOverPcsc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/tessel-dapp-XXXXXX";
        // mkdtemp writes the final name over the X characters, so templ has to be a writable
        // array.
        ASSERT_NE(nullptr, mkdtemp(templ));
        m_dir = templ;
    }
    void TearDown() override
    {
        std::error_code error;
        std::filesystem::remove_all(m_dir, error);
    }
    std::string m_dir;
};

TEST_F(DeviceAuthOverPcsc, ASessionOpensAndProtectedReadsGiveThePlainData)
{
    for (const char* protocol : {"T=1", "T=0"}) {
        SCOPED_TRACE(protocol);
        Inserted card(m_dir, protocol, "");
        DeviceAuthPPStack stack(card.reader.get(), false, 1);
        scframework::pace::SmConfiguration configuration;
        configuration.aid = kAid;
        stack.setSmConfiguration(&configuration);
        ASSERT_EQ(DAPP_ESTABLISH_OK, stack.establish());
        ASSERT_TRUE(stack.isSmSessionOpen());
        EXPECT_EQ(ssc(1), stack.getSsc());
        // Everything logged so far belongs to the key agreement, which travels in clear; the check
        // for protected commands starts at this index.
        const size_t setup = card.commands().size();
        auto r = readFile(stack, 32);
        ASSERT_TRUE(r);
        EXPECT_EQ(0x9000, r->getSw());
        const std::vector<uint8_t> data = r->getData().toVector();
        ASSERT_EQ(32u, data.size());
        // The simulated file holds at each offset the low byte of that offset.
        for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(static_cast<uint8_t>(i), data[i]);
        // The counter starts at 1 and steps once for each command and once for each answer: 1 + 3
        // * 2 = 7.
        EXPECT_EQ(ssc(7), stack.getSsc());
        // What crossed the reader after the key agreement: protected commands only (T=0 adds the GET RESPONSEs of
        // the protected answers, which carry no command data).
        const std::vector<std::string> commands = card.commands();
        ASSERT_GT(commands.size(), setup);
        for (size_t i = setup; i < commands.size(); ++i) {
            const std::string& line = commands[i];
            if (line.substr(2, 2) == "C0") continue;
            // Both bits of 0x0C in the class byte mark secure messaging: a class of 0x0C passes,
            // while a plain 0x00 gives 0 and fails.
            EXPECT_EQ(0x0Cu, std::stoul(line.substr(0, 2), nullptr, 16) & 0x0Cu) << line;
        }
    }
}

TEST_F(DeviceAuthOverPcsc, MandatorySecureMessagingStepsTheCounterThreeTimesPerCommand)
{
    Inserted card(m_dir, "T=1", "", true);
    DeviceAuthPPStack stack(card.reader.get(), true, 1);
    ASSERT_EQ(DAPP_ESTABLISH_OK, stack.establish());
    auto r = readFile(stack, 16);
    ASSERT_TRUE(r);
    EXPECT_EQ(0x9000, r->getSw());
    // Starting from 1, three commands at three steps each give 1 + 3 * 3 = 10.
    EXPECT_EQ(ssc(10), stack.getSsc());
}

TEST_F(DeviceAuthOverPcsc, AlteredCardAnswersAreRefused)
{
    const struct
    {
        const char* tamper;
        const char* what;
    } cases[] = {
        {"mseError", "MSE:Set KAT answered 6A80"},
        {"status", "the card's value with status word 6282"},
        {"tag", "the card's value under tag 93 instead of 91"},
        {"one", "y = 1"},
        {"pMinusOne", "y = p - 1"},
        {"outsideSubgroup", "y = 2, outside the prime-order subgroup"},
        {"length", "a length beyond the answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Inserted card(m_dir, "T=1", c.tamper);
        DeviceAuthPPStack stack(card.reader.get(), false, 1);
        // Each alteration must make establish() itself fail, before any session keys are in use.
        EXPECT_EQ(DAPP_ESTABLISH_FAILED, stack.establish());
        EXPECT_FALSE(stack.isSmSessionOpen());
        // A card that refuses the announced value is not asked for its own.
        EXPECT_EQ(std::string(c.tamper) == "mseError" ? 0u : 1u, card.count("CB"));
    }
}

TEST_F(DeviceAuthOverPcsc, AProtectedAnswerWithAWrongMacIsNotTaken)
{
    Inserted card(m_dir, "T=1", "mac");
    DeviceAuthPPStack stack(card.reader.get(), false, 1);
    // This alteration touches only protected answers, so the key agreement still succeeds.
    ASSERT_EQ(DAPP_ESTABLISH_OK, stack.establish());
    std::unique_ptr<ResponseApdu> r;
    ASSERT_EQ(0, stack.transmit(CommandApduBuffer(0x00, 0xA4, 0x04, 0x0C, Bytes(kAid), 0), r, false));
    ASSERT_TRUE(r);
    // The refusal arrives as a status word while transmit() still returns 0, so a caller has to
    // check both.
    EXPECT_EQ(0x6988, r->getSw());
}
