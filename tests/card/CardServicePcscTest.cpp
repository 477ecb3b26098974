// The card service through real PC/SC (pcscd, vsmartcard-vpcd and the simulator process), with the openssl
// command line as the peer that checks signatures against the public keys the service read and makes the
// cryptogram that the card deciphers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ServiceFlow.h"
#include "scframework/iso7816/SCardReader.h"
#include "tests/card/OpensslCommandPeer.h"
#include "tests/pcsc/PcscConnection.h"
#include "tests/pcsc/SimulatorProcess.h"

using namespace cardtest;
using scframework::platform::pcsc;

using pcsctest::Connection;

TEST(CardServiceOverPcsc, WholeFlowWithOpensslAsPeer)
{
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    Keys keys;
    ASSERT_TRUE(makeKeys(keys));
    OpensslCommandPeer peer(keys.dir);
    for (const char* protocol : {"T=1", "T=0"}) {
        SCOPED_TRACE(protocol);
        std::string text = scenarioText(keys);
        text.replace(text.find("\"T=1\""), 5, std::string("\"") + protocol + "\"");
        const std::string scenarioPath = keys.dir + "/scenario.json";
        ASSERT_TRUE(writeFileBytes(scenarioPath, std::vector<unsigned char>(text.begin(), text.end())));
        pcsctest::SimulatorProcess simulator(scenarioPath);
        ASSERT_TRUE(pcsctest::waitForCard(true));
        Connection connection;
        ASSERT_EQ(0, connection.open());
        scframework::iso7816::SCardReader reader(connection.context, connection.card, 0, true);
        runServiceFlow(reader, peer);
    }
    for (const char* name :
         {"rsa.pem", "ec.pem", "scenario.json", "pub.der", "hash.bin", "sig.bin", "plain.bin", "cryptogram.bin"})
        std::remove((keys.dir + "/" + name).c_str());
    rmdir(keys.dir.c_str());
}
