// Creation over real PC/SC against a personalised simulated card with the IAS-ECC commands: data objects,
// certificates and generated key pairs reach the card, the directory files and the session cache, OpenSC reads
// them back and openssl checks what comes out of a key; a card that fails a later write gets the creation undone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "scframework/framework-crypto/Hash.h"
#include "scframework/iso7816/SCardReader.h"
#include "tests/card/MapCache.h"
#include "tests/pcsc/PcscConnection.h"
#include "tests/pcsc/SimulatorProcess.h"
#include "tests/pkcs15/IasBackedService.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimApduStack.h"
#include "tools/cardsim/SimCard.h"

using namespace scframework;
using p15test::IasBackedService;
using scframework::card::ByteVector;
using scframework::platform::pcsc;
namespace sc = scframework::card::service_code;

namespace {

// DER of the object identifier 1.2.840.10045.3.1.7 (P-256), the curve the simulated card generates on.
const ByteVector kP256{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// Every directory file gets this size, zero-filled, so that the directories grow without resizing. A new entry of
// a few dozen bytes then changes them in one UPDATE BINARY each.
constexpr unsigned kDirectorySize = 5 * 255;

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

ByteVector readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return ByteVector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const ByteVector& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using pcsctest::Connection;

using cardtest::MapCache;

/// The service over a reader to the simulator, with its profile loaded.
struct Session
{
    Connection connection;
    std::unique_ptr<iso7816::SCardReader> reader;
    std::unique_ptr<IasBackedService> service;
    bool open(MapCache* cache = nullptr)
    {
        if (connection.open() != 0) return false;
        reader = std::make_unique<iso7816::SCardReader>(connection.context, connection.card, 0, true);
        service = std::make_unique<IasBackedService>(reader.get());
        if (cache) service->setCacheCallbacks(cache->callbacks());
        return service->loadCardProfile() == 0;
    }
    datamodel::CardApplication& app()
    {
        static datamodel::CardApplication none;
        datamodel::CardProfile* profile = service->getCardProfile();
        return profile && profile->applications.size() == 1 ? *profile->applications.front() : none;
    }
};

class CreationOverPcsc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = pcsctest::personaliseCard("p15create", pcsctest::Personaliser::Pkcs15);
        ASSERT_FALSE(m_dir.empty()) << "personalise.py made no card";
        std::ifstream in(m_dir + "/scenario.json");
        m_scenario = nlohmann::json::parse(in);
        m_scenario["ias"] = nlohmann::json::object();
        for (auto& file : m_scenario["files"]) {
            const std::string path = file["path"];
            for (const char* directory : {"4402", "4403", "4404", "4405"})
                if (path == std::string("3F00/5015/") + directory) {
                    file["size"] = kDirectorySize;
                    file["fill"] = "00";
                }
        }
        std::ofstream conf(m_dir + "/opensc.conf");
        conf << "app default {\n  enable_default_driver = true;\n}\n";
    }
    void TearDown() override { pcsctest::removeCardFolder(m_dir); }

    std::string scenarioWith(const std::string& name, unsigned failingWrite = 0)
    {
        nlohmann::json scenario = m_scenario;
        scenario["commandLog"] = m_dir + "/" + name + ".log";
        if (failingWrite) scenario["failUpdateBinary"] = {{"nth", failingWrite}, {"sw", "6581"}};
        const std::string path = m_dir + "/" + name;
        std::ofstream(path) << scenario.dump();
        return path;
    }

    std::string dump() { return run("OPENSC_CONF=" + m_dir + "/opensc.conf pkcs15-tool --dump 2>&1"); }
    std::string opensc(const std::string& arguments)
    {
        return run("OPENSC_CONF=" + m_dir + "/opensc.conf pkcs15-tool " + arguments + " 2>/dev/null");
    }

    /// A self-signed certificate made by openssl, in DER.
    ByteVector makeCertificate()
    {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + m_dir +
            "/cert-key.pem -subj /CN=Created -days 2 -outform DER -out " + m_dir + "/cert.der 2>/dev/null");
        return readBytes(m_dir + "/cert.der");
    }

    std::string m_dir;
    nlohmann::json m_scenario;
};

TEST_F(CreationOverPcsc, CreatedObjectsReachDirectoryCacheAndOpenSC)
{
    const ByteVector certificateValue = makeCertificate();
    ASSERT_FALSE(certificateValue.empty());
    pcsctest::SimulatorProcess simulator(scenarioWith("create.json"));
    ASSERT_TRUE(pcsctest::waitForCard(true));
    MapCache cache;
    {
        Session session;
        ASSERT_TRUE(session.open(&cache));
        datamodel::CardApplication& app = session.app();
        ASSERT_EQ(app.opaqueDataObjects.size(), 2u);

        datamodel::OpaqueDataObject object(datamodel::ObjectPath(), "Tessel app", "Created data", false, true, false,
                                           true);
        object.value = {'c', 'r', 'e', 'a', 't', 'e', 'd'};
        ASSERT_EQ(session.service->createObject(&object, 0, nullptr), 0u);
        EXPECT_EQ(object.path, datamodel::ObjectPath({app.getAid()}, 0x3000));

        datamodel::X509CertificateObject certificate(ByteVector{0x45}, datamodel::ObjectPath(), "Created certificate",
                                                     false, false, true, false);
        certificate.value = certificateValue;
        ASSERT_EQ(session.service->createObject(&certificate, 0, nullptr), 0u);
        EXPECT_EQ(certificate.path, datamodel::ObjectPath({app.getAid()}, 0x3400));
        EXPECT_EQ(app.opaqueDataObjects.size(), 3u);
        EXPECT_EQ(app.certificates.size(), 4u);

        // The session cache holds what the card holds.
        for (const char* name : {"DCOD", "CD"}) {
            SCOPED_TRACE(name);
            const datamodel::ObjectPath path = app.getTechnicalPath(name);
            ByteVector onCard;
            ASSERT_EQ(session.service->readFile(path, onCard, true, true), 0u);
            EXPECT_EQ(cache.entries[card::buildFileCacheKey(path)], onCard);
        }
        EXPECT_EQ(cache.entries[card::buildFileCacheKey(object.path)], object.value);
    }
    {
        // A fresh service reads the card the same way.
        Session fresh;
        ASSERT_TRUE(fresh.open());
        datamodel::CardApplication& app = fresh.app();
        ASSERT_EQ(app.opaqueDataObjects.size(), 3u);
        EXPECT_EQ(app.opaqueDataObjects.back()->label, "Created data");
        ASSERT_EQ(app.certificates.size(), 4u);
        EXPECT_EQ(app.certificates.back()->label, "Created certificate");
    }
    const std::string openscDump = dump();
    EXPECT_NE(openscDump.find("Created data"), std::string::npos) << openscDump;
    EXPECT_NE(openscDump.find("X.509 Certificate [Created certificate]"), std::string::npos) << openscDump;
    // OpenSC reads the certificate's file, and openssl finds the certificate it made.
    const std::string pem = opensc("--read-certificate 45");
    std::ofstream(m_dir + "/read.pem") << pem;
    run("openssl x509 -in " + m_dir + "/read.pem -outform DER -out " + m_dir + "/read.der 2>/dev/null");
    EXPECT_EQ(readBytes(m_dir + "/read.der"), certificateValue) << pem;
}

TEST_F(CreationOverPcsc, FailedSecondWriteTakesTheObjectOffTheCard)
{
    // The first write is the object's file, the second the first piece of the data-object directory.
    pcsctest::SimulatorProcess simulator(scenarioWith("fail.json", 2));
    ASSERT_TRUE(pcsctest::waitForCard(true));
    MapCache cache;
    datamodel::ObjectPath created;
    ByteVector directoryBefore;
    std::string directoryKey;
    {
        Session session;
        ASSERT_TRUE(session.open(&cache));
        datamodel::CardApplication& app = session.app();
        directoryKey = card::buildFileCacheKey(app.getTechnicalPath("DCOD"));
        directoryBefore = cache.entries[directoryKey];
        datamodel::OpaqueDataObject object(datamodel::ObjectPath(), "Tessel app", "Created data", false, true, false,
                                           true);
        object.value = {'l', 'o', 's', 't'};
        EXPECT_NE(session.service->createObject(&object, 0, nullptr), 0u);
        created = object.path;
        EXPECT_EQ(app.opaqueDataObjects.size(), 2u);
        // The file is gone from the card and from the cache, and the directory's entry is unchanged.
        ByteVector content;
        EXPECT_EQ(session.service->readFile(created, content, true, true), sc::kNotFound);
        EXPECT_EQ(cache.entries.count(card::buildFileCacheKey(created)), 0u);
        EXPECT_EQ(cache.entries[directoryKey], directoryBefore);
    }
    {
        Session fresh;
        ASSERT_TRUE(fresh.open());
        EXPECT_EQ(fresh.app().opaqueDataObjects.size(), 2u);
    }
    EXPECT_EQ(dump().find("Created data"), std::string::npos);
}

/// The public part of a generated key as openssl sees it, and a signature of the card checked by openssl.
struct PeerCheck
{
    std::string dir;
    std::string pubkeyText;
    /// SHA-1 of the SubjectPublicKeyInfo as openssl re-encodes it.
    ByteVector spkiDigest(const ByteVector& spki)
    {
        writeBytes(dir + "/spki.der", spki);
        pubkeyText = run("openssl pkey -pubin -inform DER -in " + dir + "/spki.der -text -noout 2>&1");
        run("openssl pkey -pubin -inform DER -in " + dir + "/spki.der -outform DER -out " + dir + "/spki2.der");
        const std::string hex = run("openssl dgst -sha1 -r " + dir + "/spki2.der");
        ByteVector out;
        for (size_t i = 0; i + 1 < hex.size() && hex[i] != ' '; i += 2)
            out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    }
    bool verifies(const ByteVector& input, const ByteVector& signature, const std::string& options = "")
    {
        writeBytes(dir + "/input.bin", input);
        writeBytes(dir + "/signature.bin", signature);
        const std::string out = run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + dir + "/spki.der -in " +
                                    dir + "/input.bin -sigfile " + dir + "/signature.bin" + options + " 2>&1");
        return out.find("Verified Successfully") != std::string::npos;
    }
};

TEST_F(CreationOverPcsc, GeneratedKeyPairsSignForOpenSSL)
{
    pcsctest::SimulatorProcess simulator(scenarioWith("generate.json"));
    ASSERT_TRUE(pcsctest::waitForCard(true));
    PeerCheck peer{m_dir, {}};
    ByteVector ecId;
    ByteVector rsaId;
    {
        Session session;
        ASSERT_TRUE(session.open());
        datamodel::CardApplication& app = session.app();

        datamodel::EcPrivateKeyObject ecPrivate;
        ecPrivate.label = "Generated EC key";
        ecPrivate.priv = true;
        datamodel::EcPublicKeyObject ecPublic;
        ecPublic.label = "Generated EC key";
        ecPublic.ecParams = kP256;
        ASSERT_EQ(session.service->generateKeyPair(&ecPrivate, &ecPublic, 0, nullptr), 0u);
        EXPECT_EQ(ecPrivate.keySize, 256u);
        EXPECT_EQ(ecPrivate.ecParams, kP256);
        // The key lies in the application's folder, as the card's own keys do: other readers select it there.
        EXPECT_EQ(ecPrivate.path, datamodel::ObjectPath({app.getAid(), {0x3F, 0x00}, {0x50, 0x15}}, 0x84));
        // The public key lies in a file of its own beside it, 4C and the key reference, as a SubjectPublicKeyInfo.
        EXPECT_EQ(ecPublic.path, datamodel::ObjectPath({app.getAid(), {0x3F, 0x00}, {0x50, 0x15}}, 0x4C84));
        EXPECT_TRUE(ecPublic.valueInFile);
        EXPECT_EQ(ecPublic._publicKeyInfo, ecPrivate._publicKeyInfo);
        EXPECT_TRUE(ecPrivate.keyProperties.test(4));
        EXPECT_EQ(ecPrivate.native, 0);
        // The identifier is the SHA-1 of the SubjectPublicKeyInfo, as openssl computes it.
        EXPECT_EQ(ecPrivate.id, peer.spkiDigest(ecPrivate._publicKeyInfo)) << peer.pubkeyText;
        EXPECT_EQ(ecPublic.id, ecPrivate.id);
        EXPECT_NE(peer.pubkeyText.find("prime256v1"), std::string::npos) << peer.pubkeyText;
        const ByteVector digest = crypto::Sha256().digest(ByteVector{'s', 'i', 'g', 'n', ' ', 'm', 'e'});
        ByteVector signature;
        ASSERT_EQ(
            session.service->computeSignature(static_cast<uint8_t>(ecPrivate.path.id), 0x1041, 0, digest, signature),
            0u);
        EXPECT_TRUE(peer.verifies(digest, signature));
        ByteVector other = digest;
        other[0] ^= 0x01;
        EXPECT_FALSE(peer.verifies(other, signature)) << "openssl accepts anything";
        ecId = ecPrivate.id;

        datamodel::RsaPrivateKeyObject rsaPrivate;
        rsaPrivate.label = "Generated RSA key";
        rsaPrivate.priv = true;
        datamodel::RsaPublicKeyObject rsaPublic;
        rsaPublic.label = "Generated RSA key";
        rsaPublic.keySize = 2048;
        ASSERT_EQ(session.service->generateKeyPair(&rsaPrivate, &rsaPublic, 0, nullptr), 0u);
        EXPECT_EQ(rsaPrivate.keySize, 2048u);
        EXPECT_EQ(rsaPrivate.publicExponent, (ByteVector{0x01, 0x00, 0x01}));
        EXPECT_EQ(rsaPublic.publicModulus, rsaPrivate.publicModulus);
        EXPECT_EQ(rsaPrivate.id, peer.spkiDigest(rsaPrivate._publicKeyInfo)) << peer.pubkeyText;
        EXPECT_NE(peer.pubkeyText.find("2048 bit"), std::string::npos) << peer.pubkeyText;
        // PKCS#1 v1.5 over the SHA-256 digest, checked by openssl against the read-back key.
        ASSERT_EQ(
            session.service->computeSignature(static_cast<uint8_t>(rsaPrivate.path.id), 0x40, 0, digest, signature),
            0u);
        EXPECT_EQ(signature.size(), 256u);
        EXPECT_TRUE(peer.verifies(digest, signature, " -pkeyopt digest:sha256"));
        rsaId = rsaPrivate.id;
        EXPECT_EQ(app.privateKeys.size(), 4u);
        EXPECT_EQ(app.publicKeys.size(), 4u);
        // The profile's copy of a private key holds no private material.
        for (const auto& key : app.privateKeys) {
            if (const auto* rsa = dynamic_cast<const datamodel::RsaPrivateKeyObject*>(key.get())) {
                EXPECT_TRUE(rsa->primeP.empty());
            }
        }
    }
    {
        Session fresh;
        ASSERT_TRUE(fresh.open());
        datamodel::CardApplication& app = fresh.app();
        ASSERT_EQ(app.privateKeys.size(), 4u);
        std::map<std::string, ByteVector> ids;
        for (const auto& key : app.privateKeys) ids[key->label] = key->id;
        EXPECT_EQ(ids["Generated EC key"], ecId);
        EXPECT_EQ(ids["Generated RSA key"], rsaId);
    }
    const std::string openscDump = dump();
    EXPECT_NE(openscDump.find("Private EC Key [Generated EC key]"), std::string::npos) << openscDump;
    EXPECT_NE(openscDump.find("Private RSA Key [Generated RSA key]"), std::string::npos) << openscDump;
    // OpenSC reads both public keys, the EC one with its curve, as openssl wrote their SubjectPublicKeyInfo.
    for (const ByteVector& id : {ecId, rsaId}) {
        std::string text;
        for (unsigned char b : id) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            text += two;
        }
        std::ofstream(m_dir + "/read-pub.pem") << opensc("--read-public-key " + text);
        run("openssl pkey -pubin -in " + m_dir + "/read-pub.pem -outform DER -out " + m_dir + "/read-pub.der 2>&1");
        PeerCheck check{m_dir, {}};
        EXPECT_EQ(check.spkiDigest(readBytes(m_dir + "/read-pub.der")), id) << text;
    }
}

TEST_F(CreationOverPcsc, FailedKeyDirectoryWriteRemovesBothKeys)
{
    // The public key's file takes the first write and the public-key directory the second; the private-key
    // directory's write fails.
    pcsctest::SimulatorProcess simulator(scenarioWith("keyfail.json", 3));
    ASSERT_TRUE(pcsctest::waitForCard(true));
    {
        Session session;
        ASSERT_TRUE(session.open());
        datamodel::EcPrivateKeyObject ecPrivate;
        ecPrivate.label = "Lost key";
        datamodel::EcPublicKeyObject ecPublic;
        ecPublic.label = "Lost key";
        ecPublic.ecParams = kP256;
        EXPECT_NE(session.service->generateKeyPair(&ecPrivate, &ecPublic, 0, nullptr), 0u);
        bool publicErased = false, privateErased = false;
        for (const auto& e : session.service->erasures) {
            // The public key is named by its file, 4C and the key reference.
            publicErased |= e.kind == 5 && (e.reference & 0xFF) == 0x84;
            privateErased |= e.kind == 6 && e.reference == 0x84;
        }
        EXPECT_TRUE(publicErased);
        EXPECT_TRUE(privateErased);
        EXPECT_EQ(session.app().privateKeys.size(), 2u);
        EXPECT_EQ(session.app().publicKeys.size(), 2u);
        // The card has no key there any more.
        ByteVector point;
        EXPECT_NE(session.service->readEcPublicKey(0x84, point), 0u);
        // Nor the file of its public key.
        ByteVector file;
        EXPECT_EQ(session.service->readFile(
                      datamodel::ObjectPath({session.app().aid, {0x3F, 0x00}, {0x50, 0x15}}, 0x4C84), file, true, true),
                  sc::kNotFound);
    }
    {
        Session fresh;
        ASSERT_TRUE(fresh.open());
        EXPECT_EQ(fresh.app().privateKeys.size(), 2u);
        EXPECT_EQ(fresh.app().publicKeys.size(), 2u);
    }
    EXPECT_EQ(dump().find("Lost key"), std::string::npos);
}

TEST_F(CreationOverPcsc, KeyNeedingConsentIsRemovedWhenThePinIsWrong)
{
    pcsctest::SimulatorProcess simulator(scenarioWith("consent.json"));
    ASSERT_TRUE(pcsctest::waitForCard(true));
    Session session;
    ASSERT_TRUE(session.open());
    const datamodel::Credential* pin = nullptr;
    for (const auto& [id, credential] : session.service->getCredentialMap())
        if (credential->_label == "User PIN") pin = credential;
    ASSERT_NE(pin, nullptr);
    datamodel::EcPrivateKeyObject ecPrivate;
    ecPrivate.label = "Consent key";
    ecPrivate.userConsent = 1;
    datamodel::EcPublicKeyObject ecPublic;
    ecPublic.label = "Consent key";
    ecPublic.ecParams = kP256;
    const std::string wrong = "9999";
    auto secret = core::ProtectedBuffer::create(reinterpret_cast<const unsigned char*>(wrong.data()), wrong.size());
    EXPECT_EQ(session.service->generateKeyPair(&ecPrivate, &ecPublic, pin->_credentialID, std::move(secret)),
              sc::kWrongPin);
    EXPECT_EQ(session.app().privateKeys.size(), 2u);
    EXPECT_EQ(session.app().publicKeys.size(), 2u);
    ByteVector point;
    EXPECT_NE(session.service->readEcPublicKey(0x84, point), 0u);
    EXPECT_EQ(dump().find("Consent key"), std::string::npos);
}

TEST_F(CreationOverPcsc, DroppedApplicationLeavesNothingOfItselfInTheProfile)
{
    // A second application behind the first: its CIAInfo names another serial number, and its object directory
    // does not decode, so the application is dropped after its CIAInfo was read.
    nlohmann::json scenario = m_scenario;
    const ByteVector secondAid{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x36};
    std::string dirHex;
    std::string ciaInfoHex;
    for (const auto& file : scenario["files"]) {
        if (file["path"] == "3F00/2F00") dirHex = file["data"];
        if (file["path"] == "3F00/5015/5032") ciaInfoHex = file["data"];
    }
    ASSERT_FALSE(dirHex.empty());
    const std::string serial = "0123456789ABCDEF";
    const size_t at = ciaInfoHex.find(serial);
    ASSERT_NE(at, std::string::npos);
    std::string otherCiaInfo = ciaInfoHex;
    otherCiaInfo.replace(at, serial.size(), "FEDCBA9876543210");
    // 61 1D: 4F application identifier, 50 label "Dropped", 51 path 3F00 5016.
    dirHex += "611D4F0CA000000063504B43532D3136500744726F7070656451043F005016";
    for (auto& file : scenario["files"])
        if (file["path"] == "3F00/2F00") file["data"] = dirHex;
    scenario["files"].push_back({{"path", "3F00/5016"}, {"type", "DF"}, {"aid", "A000000063504B43532D3136"}});
    scenario["files"].push_back({{"path", "3F00/5016/5031"}, {"type", "EF"}, {"data", "A80A3008"}});
    scenario["files"].push_back({{"path", "3F00/5016/5032"}, {"type", "EF"}, {"data", otherCiaInfo}});

    tessel::cardsim::SimCard simCard;
    std::string error;
    ASSERT_TRUE(tessel::cardsim::loadScenarioText(scenario.dump(), simCard, error)) << error;
    tessel::cardsim::SimApduStack stack{simCard};
    card::PKCS15Service service(&stack, iso7816::Aid(), iso7816::Aid(), 0);
    ASSERT_EQ(service.loadCardProfile(), 0u);
    // The dropped application was built as far as its object directory: the card was asked to select it.
    bool secondSelected = false;
    for (const auto& command : simCard.log())
        secondSelected |=
            std::search(command.begin(), command.end(), secondAid.begin(), secondAid.end()) != command.end();
    EXPECT_TRUE(secondSelected);
    const datamodel::CardProfile* profile = service.getCardProfile();
    ASSERT_NE(profile, nullptr);
    ASSERT_EQ(profile->applications.size(), 1u);
    EXPECT_EQ(profile->applications.front()->getAid(),
              (ByteVector{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35}));
    EXPECT_EQ(profile->serialNumber, (ByteVector{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(profile->label, "Tessel test card");
    EXPECT_EQ(service.getCredentialMap().size(), 4u);
}

}  // namespace
