// The IAS-ECC card service over real PC/SC (pcscd, vsmartcard-vpcd and the simulator process) against the simulated
// Varesk card made by make-varesk.sh: the service loads the card's profile, reports the chip serial number of file
// D003 as the card identifier, maps the card's PINs, and reads files through the session cache.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "scframework/ias/IasService.h"
#include "scframework/ias/KalmCard.h"
#include "scframework/ias/KalmService.h"
#include "scframework/iso7816/SCardReader.h"
#include "tests/pcsc/SimulatorProcess.h"

using namespace scframework;
using scframework::card::ByteVector;
using scframework::platform::pcsc;

namespace {

const ByteVector kMainAid{0xA0, 0x00, 0x00, 0x00, 0x77, 0x01, 0x08, 0x00,
                          0x07, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x01, 0x00};
const ByteVector kSecondAid{0xE8, 0x28, 0xBD, 0x08, 0x0F, 0xF2, 0x50, 0x51, 0x58, 0x20, 0x41, 0x57, 0x50};

ByteVector fromHex(const std::string& text)
{
    ByteVector out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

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

/// The session cache as a map, so that a test sees what the service put there.
struct MapCache
{
    std::map<std::string, ByteVector> entries;
    card::CardCacheCallbacks callbacks()
    {
        card::CardCacheCallbacks c;
        c.remove = [this](const std::string& key) { entries.erase(key); };
        c.update = [this](const std::string& key, const ByteVector& value) { entries[key] = value; };
        c.add = [this](const std::string& key, const ByteVector& value) { entries.emplace(key, value); };
        c.get = [this](const std::string& key, ByteVector& out) {
            const auto it = entries.find(key);
            if (it == entries.end()) return false;
            out = it->second;
            return true;
        };
        return c;
    }
};

class VareskCardService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tessel-iasservice-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        const std::string script = pcsctest::envOr("TESSEL_MAKE_VARESK", "make-varesk.sh");
        ASSERT_EQ(std::system(("bash " + script + " " + m_dir + " >/dev/null").c_str()), 0);
        std::ifstream in(m_dir + "/expected.json");
        m_expected = nlohmann::json::parse(in);
        std::ifstream scenarioIn(m_dir + "/scenario.json");
        nlohmann::json scenario = nlohmann::json::parse(scenarioIn);
        scenario["commandLog"] = m_dir + "/commands.log";
        std::ofstream(m_dir + "/logged.json") << scenario.dump();
    }
    void TearDown() override
    {
        if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
    }

    size_t commandCount() { return readLines(m_dir + "/commands.log").size(); }

    std::string m_dir;
    nlohmann::json m_expected;
};

TEST_F(VareskCardService, LoadsTheProfileAndReportsTheSerialNumberOfFileD003)
{
    pcsctest::SimulatorProcess simulator(m_dir + "/logged.json");
    ASSERT_TRUE(pcsctest::waitForCard(true));
    Connection connection;
    ASSERT_EQ(0, connection.open());
    iso7816::SCardReader reader(connection.context, connection.card, 0, true);
    std::unique_ptr<card::CardServiceInterface> created = ias::createIasService(
        &reader, iso7816::Aid(kMainAid.data(), kMainAid.size()), iso7816::Aid(kSecondAid.data(), kSecondAid.size()));
    auto& service = dynamic_cast<ias::IasService&>(*created);
    MapCache cache;
    service.setCacheCallbacks(cache.callbacks());
    EXPECT_EQ(service.getApplicationType(), ias::kIasApplicationType);
    EXPECT_EQ(service.getProfileId(), 0);
    const iso7816::Aid aid = service.getApplicationAid();
    EXPECT_EQ(ByteVector(aid.begin(), aid.end()), kMainAid);

    ASSERT_EQ(service.loadCardProfile(), 0u);
    datamodel::CardProfile* profile = service.getCardProfile();
    ASSERT_NE(profile, nullptr);
    ASSERT_EQ(profile->applications.size(), 1u);
    EXPECT_EQ(profile->applications.front()->name, "Varesk test card");
    EXPECT_EQ(profile->applications.front()->privateKeys.size(), 2u);
    EXPECT_EQ(profile->applications.front()->certificates.size(), m_expected["certificates"].size());

    // The chip serial number without its 5A LL header, from the profile load and again from the cache.
    const ByteVector serial = fromHex(m_expected["serial"].get<std::string>());
    ByteVector identifier;
    ASSERT_EQ(service.getCardIdentifier(identifier), 0u);
    EXPECT_EQ(identifier, serial);
    ByteVector number;
    int kind = 0;
    ASSERT_EQ(service.getSerialNumber(number, kind, 0), 0u);
    EXPECT_EQ(number, serial);
    EXPECT_EQ(kind, 1);

    // Every PIN of the card is in the credential map under its label.
    std::set<std::string> labels;
    for (const auto& [reference, credential] : service.getCredentialMap()) labels.insert(credential->_label);
    for (const auto& pin : m_expected["pins"]) EXPECT_TRUE(labels.count(pin["label"].get<std::string>())) << pin;

    // A certificate file reads as openssl wrote it; the second read comes from the session cache.
    const datamodel::ObjectPath certificate({kMainAid}, 0x4301);
    ByteVector content;
    ASSERT_EQ(service.readFile(certificate, content, false, false), 0u);
    EXPECT_EQ(content, fromHex(m_expected["certificates"]["rsa"].get<std::string>()));
    const size_t before = commandCount();
    ByteVector again;
    ASSERT_EQ(service.readFile(certificate, again, false, false), 0u);
    EXPECT_EQ(again, content);
    EXPECT_EQ(commandCount(), before);

    ByteVector lastUpdate;
    const uint32_t last = service.getLastUpdate(lastUpdate, true);
    EXPECT_TRUE(last == 0u || last == card::service_code::kNotFound || last == card::service_code::kNotImplemented)
        << std::hex << last;

    // Random bytes come in 16-byte GET CHALLENGE blocks and are cut to the count asked for.
    ByteVector random;
    ASSERT_EQ(service.generateRandom(random, 17), 0u);
    EXPECT_EQ(random.size(), 17u);
    EXPECT_EQ(service.generateRandom(random, 0), card::service_code::kInvalidParameter);

    card::CardCapabilities capabilities;
    ASSERT_EQ(service.getCapabilities(capabilities), 0u);
    EXPECT_EQ(capabilities.maxRsaKeySize, 2048u);
    EXPECT_EQ(capabilities.lastNumber, 2u);
    EXPECT_EQ(capabilities.fileResize, 1);
}

TEST_F(VareskCardService, KalmServiceOverTheSameCardLoadsTheProfileToo)
{
    pcsctest::SimulatorProcess simulator(m_dir + "/logged.json");
    ASSERT_TRUE(pcsctest::waitForCard(true));
    Connection connection;
    ASSERT_EQ(0, connection.open());
    iso7816::SCardReader reader(connection.context, connection.card, 0, true);
    std::unique_ptr<card::CardServiceInterface> created = kalm::createKalmService(
        &reader, iso7816::Aid(kMainAid.data(), kMainAid.size()), iso7816::Aid(kSecondAid.data(), kSecondAid.size()));
    auto& service = dynamic_cast<kalm::KalmService&>(*created);
    EXPECT_EQ(service.getApplicationType(), kalm::kKalmApplicationType);
    EXPECT_NE(dynamic_cast<kalm::KalmCard*>(service.getCard()), nullptr);
    card::CardCapabilities capabilities;
    ASSERT_EQ(service.getCapabilities(capabilities), 0u);
    EXPECT_EQ(capabilities.maxRsaKeySize, 4096u);
    EXPECT_EQ(capabilities.lastNumber, 1u);
    EXPECT_EQ(capabilities.maxExtendedResponseLength, 65536u);
}

}  // namespace
