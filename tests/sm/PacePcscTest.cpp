// PACE through real PC/SC (pcscd, vsmartcard-vpcd and the simulator process with libeac as the card's PACE
// side): every protocol and password kind, the card service's whole flow under secure messaging with the openssl
// command line as its peer, a wrong password and a card reset in the middle of a session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "PaceFlows.h"
#include "scframework/iso7816/SCardReader.h"
#include "tests/card/OpensslCommandPeer.h"
#include "tests/pcsc/PcscConnection.h"
#include "tests/pcsc/SimulatorProcess.h"

using namespace pacetest;
using scframework::platform::pcsc;

namespace {

std::string tempDir()
{
    // mkdtemp overwrites the six X characters in place, so the template must be a writable array
    // and not a pointer to a literal. A failure gives an empty string, which SetUp asserts
    // against.
    char templ[] = "/tmp/tessel-pace-XXXXXX";
    return mkdtemp(templ) ? std::string(templ) : std::string();
}

bool writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

using pcsctest::Connection;

/// The simulator with a scenario, and a reader connected to it.
struct Inserted
{
    // Members are destroyed in reverse order: the reader goes first, then the connection whose
    // handles it was given, and the simulator last. Keep this order when adding members.
    std::unique_ptr<pcsctest::SimulatorProcess> simulator;
    Connection connection;
    std::unique_ptr<scframework::iso7816::SCardReader> reader;
    // The scenario must be on disk before the simulator starts with its path, and the card must be
    // present before the connection is opened. ASSERT macros return from the function and do not
    // compile in a constructor, so a failed step is recorded and construction goes on.
    Inserted(const std::string& dir, const std::string& scenario)
    {
        const std::string path = dir + "/scenario.json";
        EXPECT_TRUE(writeText(path, scenario));
        simulator = std::make_unique<pcsctest::SimulatorProcess>(path);
        EXPECT_TRUE(pcsctest::waitForCard(true));
        EXPECT_EQ(0, connection.open());
        reader = std::make_unique<scframework::iso7816::SCardReader>(connection.context, connection.card, 0, true);
    }
};

struct PaceRun
{
    const char* name;
    std::string protocol;
    int parameterId;
    // 1 stands for the MRZ, 2 for the CAN and 3 for the PIN, as the rows of the table below pair
    // them with their credentials.
    int credentialType;
    std::string credential;
};

}  // namespace

class PaceOverPcsc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = tempDir();
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the files go first. Names a test never created
        // make std::remove fail, which is ignored.
        for (const char* name :
             {"scenario.json", "rsa.pem", "ec.pem", "pub.der", "hash.bin", "sig.bin", "plain.bin", "cryptogram.bin"})
            std::remove((m_dir + "/" + name).c_str());
        rmdir(m_dir.c_str());
    }
    std::string m_dir;
};

TEST_F(PaceOverPcsc, EveryProtocolAndPasswordOpensASession)
{
    // The OID fixes the mapping and the cipher, while the parameter picks the group: under the
    // same ECDH OID, 13 is brainpoolP256r1 and 12 is P-256.
    const PaceRun runs[] = {
        {"ECDH GM AES-128 brainpoolP256r1 CAN", kEcdhGmAes128, 13, 2, kCan},
        {"ECDH GM AES-128 brainpoolP256r1 PIN", kEcdhGmAes128, 13, 3, kPin},
        {"ECDH GM AES-128 brainpoolP256r1 MRZ", kEcdhGmAes128, 13, 1, kMrz},
        {"ECDH GM AES-128 P-256 CAN", kEcdhGmAes128, 12, 2, kCan},
        {"ECDH GM AES-256 brainpoolP256r1 PIN", kEcdhGmAes256, 13, 3, kPin},
        {"ECDH GM AES-256 P-256 MRZ", kEcdhGmAes256, 12, 1, kMrz},
        {"DH GM AES-128 RFC 5114 2048/224 CAN", kDhGmAes128, 1, 2, kCan},
        {"DH GM AES-128 RFC 5114 2048/256 PIN", kDhGmAes128, 2, 3, kPin},
    };
    for (const PaceRun& run : runs) {
        SCOPED_TRACE(run.name);
        // Each row gets a new simulator and connection, and its scenario overwrites the previous
        // one. The channel is declared after the card, so it is destroyed while its reader still
        // exists.
        Inserted card(m_dir, paceScenario(run.protocol, run.parameterId));
        PaceChannel channel(card.reader.get(), run.credentialType, run.credential);
        // libeac drops the leading zero bytes of a DH shared secret (see the in-process test): such runs repeat.
        int attempts = scframework::pace::isDhMappingOid(run.protocol) ? 4 : 1;
        int established = -1;
        // Only result 2 is tried again; any other ends the loop at once. With four attempts, the
        // results 2, 2, 0 stop after the third run with established at 0. With one attempt, a 2
        // stays in established and fails the assertion below.
        while (attempts-- > 0 && (established = channel.stack.establish()) == 2) {
        }
        ASSERT_EQ(0, established);
        std::unique_ptr<scframework::iso7816::ResponseApdu> r;
        ASSERT_EQ(0, channel.stack.transmit(selectPkcs15(), r, false));
        EXPECT_EQ(0x9000, r->getSw());
        // P1 02 selects an elementary file under the current DF, so the application has to be
        // selected first.
        const scframework::iso7816::CommandApduBuffer selectFile(
            0x00, 0xA4, 0x02, 0x0C, scframework::iso7816::Bytes(std::vector<uint8_t>{0x50, 0x32}), 0);
        ASSERT_EQ(0, channel.stack.transmit(selectFile, r, false));
        // The requested length is far above the file's 700 bytes, so the count shows that the
        // whole file came through secure messaging and that the read ended with it.
        ASSERT_EQ(0, channel.stack.transmit(scframework::iso7816::CommandApduBuffer(0x00, 0xB0, 0x00, 0x00, {}, 65536),
                                            r, false));
        EXPECT_EQ(700u, r->getNr());
    }
}

TEST_F(PaceOverPcsc, ServiceFlowUnderSecureMessagingGivesTheClearResults)
{
    // The skip comes before the keys are made, so it leaves no key directory behind.
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    cardtest::Keys keys;
    ASSERT_TRUE(cardtest::makeKeys(keys));
    cardtest::OpensslCommandPeer peer(keys.dir);
    {
        // This scope ends the channel, the connection and the simulator before the key files are
        // removed.
        Inserted card(m_dir, serviceScenario(keys, kEcdhGmAes128, 13));
        PaceChannel channel(card.reader.get(), 2, kCan);
        cardtest::runServiceFlow(channel.stack, peer);
        EXPECT_TRUE(channel.stack.isSmSessionOpen());
    }
    // The keys live in a directory of their own, which TearDown does not know. scenario.json is
    // missing from this list because it lies in m_dir.
    for (const char* name : {"rsa.pem", "ec.pem", "pub.der", "hash.bin", "sig.bin", "plain.bin", "cryptogram.bin"})
        std::remove((keys.dir + "/" + name).c_str());
    rmdir(keys.dir.c_str());
}

TEST_F(PaceOverPcsc, WrongPasswordFailsAtTheTokenStep)
{
    Inserted card(m_dir, paceScenario(kEcdhGmAes128, 13));
    // The flow configures the CAN 654321 while the scenario's card holds 123456.
    wrongPasswordFailsAtTheToken(*card.reader);
}

TEST_F(PaceOverPcsc, CardResetIsRecoveredOnceThenFailsCleanly)
{
    Inserted card(m_dir, paceScenario(kEcdhGmAes128, 13));
    // The flow calls this twice: after the first reset the right CAN opens a new session, after
    // the second the changed one fails. The reset goes through the reader beneath the PACE stack,
    // so the stack is not told of it by this call.
    lostSessionIsRunOnceAgain(*card.reader, [&] { EXPECT_EQ(0, card.reader->reconnectCard(SCARD_RESET_CARD)); });
}
