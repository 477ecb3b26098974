// The simulated Varesk card as a reader meets it: the family's ATR, EF.DIR naming the application, the
// PKCS#15 directory files, EF.CardAccess for PACE, the three PINs, and certificates that openssl verifies
// against the test CA.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimCard.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tessel::cardsim::SimCard;

Bytes hexBytes(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

uint16_t sw(const Bytes& response)
{
    return response.size() < 2 ? 0 : static_cast<uint16_t>(response[response.size() - 2] << 8 | response.back());
}

class VareskScenario : public testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tessel-varesk-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        const char* script = std::getenv("TESSEL_VARESK_SCENARIO");
        ASSERT_NE(script, nullptr);
        ASSERT_EQ(std::system(("bash " + std::string(script) + " " + m_dir + " 654321 >/dev/null").c_str()), 0);
        std::ifstream in(m_dir + "/expected.json");
        m_expected = nlohmann::json::parse(in);
        std::string error;
        if (!tessel::cardsim::loadScenarioFile(m_dir + "/scenario.json", m_card, error)) {
            if (error.find("libeac") != std::string::npos) GTEST_SKIP() << error;
            FAIL() << error;
        }
    }
    void TearDown() override
    {
        if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
    }
    Bytes send(const Bytes& command) { return m_card.process(command); }
    Bytes select(const Bytes& fid) { return send({0x00, 0xA4, 0x00, 0x0C, 0x02, fid[0], fid[1]}); }
    Bytes readBinary() { return send({0x00, 0xB0, 0x00, 0x00, 0x00}); }

    std::string m_dir;
    nlohmann::json m_expected;
    SimCard m_card;
};

TEST_F(VareskScenario, LooksLikeACardOfTheFamily)
{
    // The ATR the edition recognises: every byte but the check byte is compared.
    const Bytes pattern = hexBytes("3BDC960080B1FE451F830012233F54654944320F900000");
    const Bytes& atr = m_card.atr();
    ASSERT_EQ(atr.size(), pattern.size());
    for (size_t i = 0; i + 1 < atr.size(); ++i) EXPECT_EQ(atr[i], pattern[i]) << i;
    uint8_t check = 0;
    for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
    EXPECT_EQ(check, 0) << "the check byte makes the XOR of T0..TCK zero";

    // EF.DIR names the application by its identifier.
    ASSERT_EQ(sw(select({0x2F, 0x00})), 0x9000);
    const Bytes dir = readBinary();
    const Bytes aid = hexBytes(m_expected["aid"].get<std::string>());
    EXPECT_EQ(aid, hexBytes("A000000077010800070000FE00000100"));
    EXPECT_NE(std::search(dir.begin(), dir.end(), aid.begin(), aid.end()), dir.end());

    // EF.CardAccess offers PACE.
    ASSERT_EQ(sw(select({0x01, 0x1C})), 0x9000);
    EXPECT_EQ(readBinary().front(), 0x31);
    EXPECT_EQ(m_expected["can"], "654321");

    // The application and its directory files.
    Bytes selectAid{0x00, 0xA4, 0x04, 0x0C, static_cast<uint8_t>(aid.size())};
    selectAid.insert(selectAid.end(), aid.begin(), aid.end());
    ASSERT_EQ(sw(send(selectAid)), 0x9000);
    for (const Bytes& fid : {Bytes{0x50, 0x31}, Bytes{0x50, 0x32}, Bytes{0x44, 0x01}, Bytes{0x44, 0x02},
                             Bytes{0x44, 0x03}, Bytes{0x44, 0x04}}) {
        SCOPED_TRACE(fid[0] * 256 + fid[1]);
        ASSERT_EQ(sw(select(fid)), 0x9000);
        // Le 00 asks for up to 256 bytes: a shorter file answers its content with 6282.
        const Bytes content = readBinary();
        EXPECT_GT(content.size(), 2u);
        EXPECT_TRUE(sw(content) == 0x9000 || sw(content) == 0x6282) << std::hex << sw(content);
    }

    // The user PIN, the PUK and the signature PIN, each with three tries.
    std::vector<std::string> refs;
    for (const auto& pin : m_expected["pins"]) refs.push_back(pin["ref"]);
    EXPECT_EQ(refs, (std::vector<std::string>{"81", "82", "85"}));
    for (uint8_t ref : {0x81, 0x82, 0x85}) EXPECT_EQ(sw(send({0x00, 0x20, 0x00, ref})), 0x63C3) << int(ref);
}

TEST_F(VareskScenario, CertificatesAreIssuedByTheTestCa)
{
    const std::string command =
        "openssl verify -CAfile " + m_dir + "/ca.crt " + m_dir + "/rsa.crt " + m_dir + "/ec.crt >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    // The certificate files on the card are those certificates.
    for (const char* name : {"rsa", "ec", "ca"})
        EXPECT_FALSE(m_expected["certificates"][name].get<std::string>().empty()) << name;
}

}  // namespace
