// The card service through real PC/SC (pcscd, vsmartcard-vpcd and the simulator process), with the openssl
// command line as the peer that checks signatures against the public keys the service read and makes the
// cryptogram that the card deciphers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ServiceFlow.h"
#include "scframework/iso7816/SCardReader.h"
#include "tests/pcsc/SimulatorProcess.h"

using namespace cardtest;
using scframework::platform::pcsc;

namespace {

bool writeFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<unsigned char> readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class OpensslCommandPeer : public Peer
{
public:
    explicit OpensslCommandPeer(std::string dir) : m_dir(std::move(dir)) {}
    bool verify(const std::vector<unsigned char>& publicKey, const std::vector<unsigned char>& hash,
                const std::vector<unsigned char>& signature, bool rsa) override
    {
        if (!writeFile(m_dir + "/pub.der", publicKey) || !writeFile(m_dir + "/hash.bin", hash) ||
            !writeFile(m_dir + "/sig.bin", signature))
            return false;
        const std::string command = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + m_dir + "/pub.der -in " +
                                    m_dir + "/hash.bin -sigfile " + m_dir + "/sig.bin" +
                                    (rsa ? " -pkeyopt digest:sha256" : "") + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    std::vector<unsigned char> encrypt(const std::vector<unsigned char>& publicKey,
                                       const std::vector<unsigned char>& plain) override
    {
        if (!writeFile(m_dir + "/pub.der", publicKey) || !writeFile(m_dir + "/plain.bin", plain)) return {};
        const std::string command = "openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + m_dir + "/pub.der -in " +
                                    m_dir + "/plain.bin -out " + m_dir + "/cryptogram.bin >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return {};
        return readWhole(m_dir + "/cryptogram.bin");
    }

private:
    std::string m_dir;
};

struct Connection
{
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    LONG open()
    {
        const LONG rc = pcsc().establishContext(SCARD_SCOPE_USER, &context);
        if (rc != 0) return rc;
        return pcsc().connect(context, pcsctest::kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                              &card, &protocol);
    }
    ~Connection()
    {
        if (card) pcsc().disconnect(card, SCARD_LEAVE_CARD);
        if (context) pcsc().releaseContext(context);
    }
};

}  // namespace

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
        ASSERT_TRUE(writeFile(scenarioPath, std::vector<unsigned char>(text.begin(), text.end())));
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
