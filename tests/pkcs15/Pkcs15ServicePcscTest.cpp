// The PKCS#15 service over real PC/SC against a personalised simulated card: the profile is read from
// EF.DIR, EF.OD, CIAInfo and the directory files with each file read once, OpenSC's pkcs15-tool finds the
// same objects, and a rewritten directory file reads back the same way for both, while a card that
// refuses the write leaves file and cache as they were.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "scframework/iso7816/SCardReader.h"
#include "scframework/pkcs15/Pkcs15Service.h"
#include "scframework/pkcs15/ScPkcs15Profile.h"
#include "tests/card/MapCache.h"
#include "tests/pcsc/PcscConnection.h"
#include "tests/pcsc/SimulatorProcess.h"

using pcsctest::readLines;

using namespace scframework;
using scframework::card::ByteVector;
using scframework::platform::pcsc;

namespace {

// The card keeps EF.DIR in its MF and names no main application of its own: the service is made without one,
// so nothing re-selects an application away from the MF before EF.DIR is read.
const ByteVector kAid{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

/// What a command log shows: commands in all, and how often each file was selected and read from offset 0.
struct CommandCount
{
    size_t total = 0;
    size_t selects = 0;
    size_t reads = 0;
    std::map<std::string, size_t> fileSelections;  // SELECT of an elementary file, by its command bytes
    std::map<std::string, size_t> fileReads;       // READ BINARY at offset 0, by the SELECT before it
};

CommandCount countCommands(const std::vector<std::string>& lines)
{
    CommandCount count;
    std::string selected;
    for (const std::string& line : lines) {
        ++count.total;
        if (line.size() < 8) continue;
        const std::string ins = line.substr(2, 2);
        if (ins == "A4") {
            ++count.selects;
            selected = line.substr(4);
            // Selection by AID (P1 04) names the application, not a file.
            if (line.substr(4, 2) != "04") ++count.fileSelections[selected];
        } else if (ins == "B0") {
            ++count.reads;
            if (line.substr(4, 4) == "0000") ++count.fileReads[selected];
        }
    }
    return count;
}

using pcsctest::Connection;

using cardtest::MapCache;

class Pkcs15ServiceOverPcsc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = pcsctest::personaliseCard("p15service", pcsctest::Personaliser::Pkcs15);
        ASSERT_FALSE(m_dir.empty()) << "personalise.py made no card";
        std::ifstream in(m_dir + "/scenario.json");
        m_scenario = nlohmann::json::parse(in);
        std::ofstream conf(m_dir + "/opensc.conf");
        conf << "app default {\n  enable_default_driver = true;\n}\n";
    }
    void TearDown() override { pcsctest::removeCardFolder(m_dir); }

    /// A scenario file of the personalised card that logs its commands to `log` (and may fail a write).
    std::string scenarioWith(const std::string& name, const std::string& log, unsigned failingWrite = 0)
    {
        nlohmann::json scenario = m_scenario;
        scenario["commandLog"] = m_dir + "/" + log;
        if (failingWrite) scenario["failUpdateBinary"] = {{"nth", failingWrite}, {"sw", "6581"}};
        const std::string path = m_dir + "/" + name;
        std::ofstream(path) << scenario.dump();
        return path;
    }

    /// The commands of a log file with their order, for failure messages.
    std::string logText(const std::string& log)
    {
        std::string text;
        for (const std::string& line : readLines(m_dir + "/" + log)) text += line + "\n";
        return text;
    }

    std::string dump() { return run("OPENSC_CONF=" + m_dir + "/opensc.conf pkcs15-tool --dump 2>&1"); }

    std::string m_dir;
    nlohmann::json m_scenario;
};

datamodel::CardApplication& onlyApplication(card::PKCS15Service& service)
{
    static datamodel::CardApplication none;
    datamodel::CardProfile* profile = service.getCardProfile();
    if (!profile || profile->applications.size() != 1) return none;
    return *profile->applications.front();
}

TEST_F(Pkcs15ServiceOverPcsc, LoadsTheProfileReadingEachFileOnceAndAgreesWithOpenSC)
{
    std::vector<std::string> loadCommands;
    {
        pcsctest::SimulatorProcess simulator(scenarioWith("ours.json", "ours.log"));
        ASSERT_TRUE(pcsctest::waitForCard(true));
        Connection connection;
        ASSERT_EQ(0, connection.open());
        iso7816::SCardReader reader(connection.context, connection.card, 0, true);
        card::PKCS15Service service(&reader, iso7816::Aid(), iso7816::Aid(), 0);
        ASSERT_EQ(service.loadCardProfile(), 0u) << logText("ours.log");
        loadCommands = readLines(m_dir + "/ours.log");

        datamodel::CardProfile* profile = service.getCardProfile();
        ASSERT_NE(profile, nullptr);
        ASSERT_EQ(profile->applications.size(), 1u);
        const datamodel::CardApplication& app = *profile->applications.front();
        // The CIAInfo label replaces the EF.DIR name while the application is built; the card takes it.
        EXPECT_EQ(app.name, "Tessel test card");
        EXPECT_EQ(profile->label, "Tessel test card");
        EXPECT_EQ(app.getAid(), kAid);
        EXPECT_FALSE(app.readOnly);
        ByteVector serial;
        int kind = -1;
        ASSERT_EQ(service.getSerialNumber(serial, kind, 0), 0u);
        EXPECT_EQ(serial, (ByteVector{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
        std::string text;
        ASSERT_EQ(service.getManufacturer(text), 0u);
        EXPECT_EQ(text, "Tessel");
        ASSERT_EQ(service.getCardName(text), 0u);
        EXPECT_EQ(text, "Tessel test card");

        struct Expected
        {
            const char* name;
            uint16_t id;
        };
        for (const Expected& e : {Expected{"OD", 0x5031},
                                  {"CIAinfo", 0x5032},
                                  {"AOD", 0x4401},
                                  {"PrKD", 0x4402},
                                  {"PuKD", 0x4403},
                                  {"CD", 0x4404},
                                  {"DCOD", 0x4405}}) {
            SCOPED_TRACE(e.name);
            EXPECT_EQ(app.getTechnicalPath(e.name).id, e.id);
        }
        EXPECT_TRUE(app.getTechnicalPath("TrustedCD").isEmpty());
        EXPECT_TRUE(app.getTechnicalPath("AOD+").isEmpty());

        // Three passwords and the fingerprint; no virtual signature PIN (the application has local PINs).
        EXPECT_EQ(service.getCredentialMap().size(), 4u);
        std::set<std::string> labels;
        for (const auto& [id, credential] : service.getCredentialMap()) labels.insert(credential->_label);
        EXPECT_EQ(labels, (std::set<std::string>{"User PIN", "User PUK", "Security Officer PIN", "Fingerprint"}));
        ASSERT_EQ(app.privateKeys.size(), 2u);
        ASSERT_EQ(app.publicKeys.size(), 2u);
        ASSERT_EQ(app.certificates.size(), 3u);
        ASSERT_EQ(app.opaqueDataObjects.size(), 2u);
        EXPECT_TRUE(app.trustedCertificates.empty());
        EXPECT_TRUE(app.secretKeys.empty());
        EXPECT_FALSE(app.cryptoMechanisms.empty() && !service.getMechanisms().empty());

        const std::string openscDump = dump();
        ASSERT_NE(openscDump.find("PKCS#15 Card"), std::string::npos) << openscDump;
        for (const auto& key : app.privateKeys)
            EXPECT_NE(openscDump.find(key->label + "]"), std::string::npos) << key->label;
        for (const auto& key : app.publicKeys)
            EXPECT_NE(openscDump.find(key->label + "]"), std::string::npos) << key->label;
        for (const auto& certificate : app.certificates)
            EXPECT_NE(openscDump.find("X.509 Certificate [" + certificate->label + "]"), std::string::npos);
        for (const auto& object : app.opaqueDataObjects)
            EXPECT_NE(openscDump.find(object->label), std::string::npos) << object->label;
        EXPECT_EQ(occurrences(openscDump, "Private RSA Key [") + occurrences(openscDump, "Private EC Key ["),
                  app.privateKeys.size());
        EXPECT_EQ(occurrences(openscDump, "X.509 Certificate ["), app.certificates.size());
        EXPECT_EQ(occurrences(openscDump, "PIN ["), 3u);
    }
    const CommandCount ours = countCommands(loadCommands);
    for (const auto& [select, reads] : ours.fileReads) EXPECT_EQ(reads, 1u) << "file read twice: " << select;
    for (const auto& [select, times] : ours.fileSelections)
        EXPECT_EQ(times, 1u) << "file selected twice: " << select << "\n" << logText("ours.log");

    // OpenSC alone on a fresh card, for the comparison.
    {
        pcsctest::SimulatorProcess simulator(scenarioWith("opensc.json", "opensc.log"));
        ASSERT_TRUE(pcsctest::waitForCard(true));
        ASSERT_NE(dump().find("PKCS#15 Card"), std::string::npos);
    }
    const CommandCount opensc = countCommands(readLines(m_dir + "/opensc.log"));
    std::printf(
        "profile load: %zu commands (%zu SELECT, %zu READ BINARY); pkcs15-tool --dump: %zu commands "
        "(%zu SELECT, %zu READ BINARY)\n",
        ours.total, ours.selects, ours.reads, opensc.total, opensc.selects, opensc.reads);
    RecordProperty("profileLoadCommands", static_cast<int>(ours.total));
    RecordProperty("openscDumpCommands", static_cast<int>(opensc.total));
}

TEST_F(Pkcs15ServiceOverPcsc, RewrittenDirectoryReadsBackForUsAndOpenSC)
{
    pcsctest::SimulatorProcess simulator(scenarioWith("rewrite.json", "rewrite.log"));
    ASSERT_TRUE(pcsctest::waitForCard(true));
    MapCache cache;
    {
        Connection connection;
        ASSERT_EQ(0, connection.open());
        iso7816::SCardReader reader(connection.context, connection.card, 0, true);
        card::PKCS15Service service(&reader, iso7816::Aid(), iso7816::Aid(), 0);
        service.setCacheCallbacks(cache.callbacks());
        ASSERT_EQ(service.loadCardProfile(), 0u);
        datamodel::CardApplication& app = onlyApplication(service);
        ASSERT_EQ(app.opaqueDataObjects.size(), 2u);
        const std::string key = card::buildFileCacheKey(app.getTechnicalPath("DCOD"));
        ASSERT_EQ(cache.entries.count(key), 1u);
        const ByteVector before = cache.entries[key];

        // One data object fewer: the directory shrinks, and what lay behind its new end must not survive.
        app.opaqueDataObjects.pop_back();
        ASSERT_EQ(service.rewriteDirectoryFile(0, {}), 0u);
        const ByteVector after = cache.entries[key];
        ASSERT_EQ(after.size(), before.size());
        const ByteVector entry(after.begin(), after.begin() + static_cast<long>(after[1] + 2));
        EXPECT_EQ(ByteVector(before.begin(), before.begin() + static_cast<long>(entry.size())), entry);
        for (size_t i = entry.size(); i < after.size(); ++i) EXPECT_EQ(after[i], 0) << i;

        // A kind without directory file is refused without touching the card.
        EXPECT_NE(service.rewriteDirectoryFile(8, {}), 0u);
    }
    const std::string openscDump = dump();
    EXPECT_NE(openscDump.find("Tessel data"), std::string::npos) << openscDump;
    EXPECT_EQ(openscDump.find("Tessel private data"), std::string::npos) << openscDump;
    {
        Connection connection;
        ASSERT_EQ(0, connection.open());
        iso7816::SCardReader reader(connection.context, connection.card, 0, true);
        card::PKCS15Service fresh(&reader, iso7816::Aid(), iso7816::Aid(), 0);
        ASSERT_EQ(fresh.loadCardProfile(), 0u);
        datamodel::CardApplication& app = onlyApplication(fresh);
        ASSERT_EQ(app.opaqueDataObjects.size(), 1u);
        EXPECT_EQ(app.opaqueDataObjects.front()->label, "Tessel data");
        EXPECT_EQ(app.certificates.size(), 3u);
    }
}

TEST_F(Pkcs15ServiceOverPcsc, RefusedWriteKeepsFileAndCache)
{
    pcsctest::SimulatorProcess simulator(scenarioWith("refuse.json", "refuse.log", 1));
    ASSERT_TRUE(pcsctest::waitForCard(true));
    MapCache cache;
    {
        Connection connection;
        ASSERT_EQ(0, connection.open());
        iso7816::SCardReader reader(connection.context, connection.card, 0, true);
        card::PKCS15Service service(&reader, iso7816::Aid(), iso7816::Aid(), 0);
        service.setCacheCallbacks(cache.callbacks());
        ASSERT_EQ(service.loadCardProfile(), 0u);
        datamodel::CardApplication& app = onlyApplication(service);
        const std::string key = card::buildFileCacheKey(app.getTechnicalPath("DCOD"));
        const ByteVector before = cache.entries[key];
        app.opaqueDataObjects.pop_back();
        const uint32_t code = service.rewriteDirectoryFile(0, {});
        EXPECT_NE(code, 0u);
        EXPECT_EQ(cache.entries[key], before);
    }
    const std::string openscDump = dump();
    EXPECT_NE(openscDump.find("Tessel private data"), std::string::npos) << openscDump;
}

TEST_F(Pkcs15ServiceOverPcsc, ObjectValueAndDirectoryFollowTheCardOrReportItsFailure)
{
    for (unsigned failingWrite : {0u, 2u}) {
        SCOPED_TRACE(failingWrite);
        pcsctest::SimulatorProcess simulator(scenarioWith("update.json", "update.log", failingWrite));
        ASSERT_TRUE(pcsctest::waitForCard(true));
        MapCache cache;
        Connection connection;
        ASSERT_EQ(0, connection.open());
        iso7816::SCardReader reader(connection.context, connection.card, 0, true);
        card::PKCS15Service service(&reader, iso7816::Aid(), iso7816::Aid(), 0);
        service.setCacheCallbacks(cache.callbacks());
        ASSERT_EQ(service.loadCardProfile(), 0u);
        datamodel::CardApplication& app = onlyApplication(service);
        ASSERT_EQ(app.opaqueDataObjects.size(), 2u);
        datamodel::OpaqueDataObject& object = *app.opaqueDataObjects.front();
        const ByteVector before = [&] {
            ByteVector out;
            service.readFile(object.path, out, true, true);
            return out;
        }();
        ASSERT_FALSE(before.empty());
        object.value.assign(before.size(), 0x5A);
        // A label no longer than the old one: this card cannot make a file larger.
        object.label = "New data";
        const uint32_t code = service.updateObjectValue(&object, true);
        ByteVector value;
        ASSERT_EQ(service.readFile(object.path, value, true, true), 0u);
        const std::string openscDump = dump();
        if (failingWrite == 0) {
            // Value and directory are written: OpenSC finds the new label.
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(value, object.value);
            EXPECT_EQ(cache.entries[card::buildFileCacheKey(object.path)], object.value);
            EXPECT_NE(openscDump.find("New data"), std::string::npos) << openscDump;
        } else {
            // The directory write (the second write) fails: the failure is reported, and the value written
            // before it is written back, so that value and entry stay as they were.
            EXPECT_NE(code, 0u);
            EXPECT_EQ(value, before);
            EXPECT_EQ(cache.entries[card::buildFileCacheKey(object.path)], before);
            EXPECT_EQ(openscDump.find("New data"), std::string::npos) << openscDump;
        }
    }
}

TEST_F(Pkcs15ServiceOverPcsc, CardLabelAndLastUpdateTimeGoThroughCiaInfo)
{
    pcsctest::SimulatorProcess simulator(scenarioWith("label.json", "label.log"));
    ASSERT_TRUE(pcsctest::waitForCard(true));
    {
        Connection connection;
        ASSERT_EQ(0, connection.open());
        iso7816::SCardReader reader(connection.context, connection.card, 0, true);
        card::PKCS15Service service(&reader, iso7816::Aid(), iso7816::Aid(), 0);
        ASSERT_EQ(service.loadCardProfile(), 0u);
        // This CIAInfo holds no time and names no file for it.
        ByteVector time;
        EXPECT_EQ(service.getLastUpdate(time, true), card::service_code::kNotImplemented);
        // Nothing to stamp: nothing is written, and the profile keeps no time the card does not hold.
        EXPECT_EQ(service.updateLastUpdate({}), 0u);
        EXPECT_TRUE(service.getCardProfile()->lastUpdate.empty());
        for (const std::string& line : readLines(m_dir + "/label.log")) EXPECT_NE(line.substr(0, 4), "00D6") << line;
        // A label of the same length fits.
        ASSERT_EQ(service.setCardLabel("Tessel demo card"), 0u);
        std::string name;
        service.getCardName(name);
        EXPECT_EQ(name, "Tessel demo card");
        EXPECT_EQ(onlyApplication(service).name, "Tessel demo card");
    }
    EXPECT_NE(dump().find("PKCS#15 Card [Tessel demo card]"), std::string::npos);
}

TEST_F(Pkcs15ServiceOverPcsc, ObjectTheCardKeepsStaysInTheModel)
{
    pcsctest::SimulatorProcess simulator(scenarioWith("remove.json", "remove.log"));
    ASSERT_TRUE(pcsctest::waitForCard(true));
    Connection connection;
    ASSERT_EQ(0, connection.open());
    iso7816::SCardReader reader(connection.context, connection.card, 0, true);
    card::PKCS15Service service(&reader, iso7816::Aid(), iso7816::Aid(), 0);
    ASSERT_EQ(service.loadCardProfile(), 0u);
    datamodel::CardApplication& app = onlyApplication(service);
    const datamodel::ObjectPath path = app.opaqueDataObjects.back()->path;
    // This card has no DELETE FILE: the object stays in the model and in the directory.
    EXPECT_NE(service.removeObject(0, path), 0u);
    EXPECT_EQ(app.opaqueDataObjects.size(), 2u);
    EXPECT_NE(service.removeKeyObject(6, datamodel::kKeyTypeRsa, app.privateKeys.front()->path), 0u);
    EXPECT_EQ(app.privateKeys.size(), 2u);
    EXPECT_NE(dump().find("Tessel private data"), std::string::npos);
}

}  // namespace
