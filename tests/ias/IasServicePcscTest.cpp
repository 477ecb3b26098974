// The IAS-ECC card service over real PC/SC (pcscd, vsmartcard-vpcd and the simulator process) against the simulated
// Varesk card made by make-varesk.sh: the service loads the card's profile, reports the chip serial number of file
// D003 as the card identifier, maps the card's PINs, and reads files through the session cache.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "scframework/ias/IasService.h"
#include "scframework/ias/KalmCard.h"
#include "scframework/ias/KalmService.h"
#include "scframework/iso7816/SCardReader.h"
#include "scframework/pkcs15map/FileSystemValues.h"
#include "tests/card/MapCache.h"
#include "tests/ias/OpensslPeer.h"
#include "tests/pcsc/PcscConnection.h"
#include "tests/pcsc/SimulatorProcess.h"

using pcsctest::readLines;

using namespace scframework;
using scframework::card::ByteVector;
using scframework::platform::pcsc;

using namespace iastest;

namespace {

const ByteVector kMainAid{0xA0, 0x00, 0x00, 0x00, 0x77, 0x01, 0x08, 0x00,
                          0x07, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x01, 0x00};
// Given to the services as their second AID. The loads still yield one application, and the
// service reports the main AID as its own.
const ByteVector kSecondAid{0xE8, 0x28, 0xBD, 0x08, 0x0F, 0xF2, 0x50, 0x51, 0x58, 0x20, 0x41, 0x57, 0x50};

// Reads two digits at a time, so "5A08" gives the bytes 5A and 08. A single digit left at the end
// is dropped, and std::stoul throws on a pair that does not start with a number.
ByteVector fromHex(const std::string& text)
{
    ByteVector out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Fetches one number of a key as big-endian bytes of minimal length: the exponent 65537 becomes 01
// 00 01. A parameter the key does not have leaves the pointer null and gives an empty vector.
ByteVector bn(EVP_PKEY* key, const char* name)
{
    BIGNUM* v = nullptr;
    EVP_PKEY_get_bn_param(key, name, &v);
    ByteVector out;
    if (v) {
        out.resize(static_cast<size_t>(BN_num_bytes(v)));
        BN_bn2bin(v, out.data());
        // OpenSSL allocated the number for the caller, who must release it. The clearing variant
        // also wipes it, since private values such as the primes pass through here.
        BN_clear_free(v);
    }
    return out;
}

struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Returns an empty pointer both when the file cannot be opened and when it holds no readable key.
// Callers assert on the result before using it.
Pkey readPrivateKey(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    return Pkey(key);
}

/// The DER OBJECT IDENTIFIER of P-256, as a key object's domain parameters name the curve.
const ByteVector kP256{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

using pcsctest::Connection;

/// The simulated card of a scenario file in vpcd's reader, and a reader over a connection to it.
struct CardInReader
{
    // The simulator process is started by the constructor, but the card is usable only once open()
    // has succeeded.
    explicit CardInReader(const std::string& scenario) : simulator(scenario) {}
    ::testing::AssertionResult open()
    {
        // The simulator needs a moment to present its card to the reader, so the connection is
        // attempted only after the card is seen. Returning an AssertionResult keeps the reason in
        // the output of the caller's ASSERT_TRUE.
        if (!pcsctest::waitForCard(true)) return ::testing::AssertionFailure() << "no card in the reader";
        if (const long rc = connection.open(); rc != 0)
            return ::testing::AssertionFailure() << "no connection to the card: " << rc;
        // Built last because it takes the context and card handles, which have their values only
        // after the connection is open.
        reader = std::make_unique<iso7816::SCardReader>(connection.context, connection.card, 0, true);
        return ::testing::AssertionSuccess();
    }
    // Members are destroyed in reverse order: the reader goes first, then the connection whose
    // handles it was given, and the simulator last. Reordering them would pull the card away under
    // an open connection.
    pcsctest::SimulatorProcess simulator;
    Connection connection;
    std::unique_ptr<iso7816::SCardReader> reader;
};

/// The IAS-ECC service of the Varesk card's two applications over a reader, its files cached in a map.
struct ServiceWithCache
{
    explicit ServiceWithCache(iso7816::SCardReader& reader)
        : service(&reader, iso7816::Aid(kMainAid.data(), kMainAid.size()),
                  iso7816::Aid(kSecondAid.data(), kSecondAid.size()), 0)
    {
        // Set before any load, so that the first profile load already fills the map.
        service.setCacheCallbacks(cache.callbacks());
    }
    // Declared before the service so that it is destroyed after it: the service holds callbacks
    // obtained from this map.
    cardtest::MapCache cache;
    ias::IasService service;
};

/// Read, update and deletion open to everyone.
datamodel::FileAccessConditions openToEveryone()
{
    datamodel::FileAccessConditions open;
    open.read = datamodel::AccessCondition(0x00, 0);
    open.update = datamodel::AccessCondition(0x00, 0);
    open.deletion = datamodel::AccessCondition(0x00, 0);
    return open;
}

using cardtest::MapCache;

// Makes a new card folder for each test, so files created or deleted by one test are not seen by
// another. Tests measure traffic by noting the length of the command log before an operation and
// looking at the lines after it.
class VareskCardService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = pcsctest::personaliseCard("iasservice", pcsctest::Personaliser::Varesk);
        ASSERT_FALSE(m_dir.empty()) << "make-varesk.sh made no card";
        std::ifstream in(m_dir + "/expected.json");
        m_expected = nlohmann::json::parse(in);
        std::ifstream scenarioIn(m_dir + "/scenario.json");
        nlohmann::json scenario = nlohmann::json::parse(scenarioIn);
        // The log setting goes into a copy named logged.json, and scenario.json remains as the
        // personaliser wrote it.
        scenario["commandLog"] = m_dir + "/commands.log";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a simulator opens it.
        std::ofstream(m_dir + "/logged.json") << scenario.dump();
    }
    void TearDown() override { pcsctest::removeCardFolder(m_dir); }

    // Reads the log anew on each call. The result serves both as a count and as the index of the
    // next command's line.
    size_t commandCount() { return readLines(m_dir + "/commands.log").size(); }

    std::string m_dir;
    nlohmann::json m_expected;
};

/// The SELECTs of files and the READ BINARYs of the command-log lines from `start` on that repeat one sent
/// before in the same directory (the directory is the last SELECT by AID or of the master file).
std::vector<std::string> repeatedFileCommands(const std::vector<std::string>& lines, size_t start)
{
    std::vector<std::string> repeated;
    std::set<std::string> seen;
    // A placeholder until the first directory SELECT is seen. Files selected before that are still
    // compared with one another.
    std::string directory = "?";
    std::string selected;
    for (size_t i = start; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // A line needs the four header bytes, eight hex digits, to be judged. Commands with a
        // class byte other than 00 are passed over.
        if (line.size() < 8 || line.compare(0, 2, "00") != 0) continue;
        const std::string ins = line.substr(2, 2);
        std::string key;
        // P1 of 04 is a SELECT by AID; the longer prefix is the SELECT of master file 3F00. Both
        // change the directory and are not counted, as returning to a directory is no repeated
        // file access.
        if (ins == "A4" && (line.substr(4, 2) == "04" || line.compare(0, 14, "00A4000C023F00") == 0)) {
            directory = line;
            // A directory change ends the current file selection. A READ BINARY that follows
            // directly is then not booked to the file selected before.
            selected.clear();
            continue;
        }
        if (ins == "A4") {
            // The directory is part of the key, so file 4401 selected in two different
            // applications counts as two files.
            selected = directory + " " + line;
            key = selected;
        } else if (ins == "B0" && !selected.empty()) {
            // The command line includes the offset, so the successive blocks of a long file give
            // different keys. Only the same block of the same file read again counts as a repeat.
            key = selected + " " + line;
        } else {
            continue;
        }
        // insert reports false when the key was there before, which makes this the second or a
        // later sending.
        if (!seen.insert(key).second) repeated.push_back(key);
    }
    return repeated;
}

// Runs three phases over one card: a load with an empty cache, a load by a second service with the
// filled cache, and reads outside a load. The command log shows what each of them sent.
TEST_F(VareskCardService, AProfileLoadSelectsAndReadsEachFileOnceAndALoadFromTheCacheSelectsNothing)
{
    CardInReader inserted(m_dir + "/logged.json");
    ASSERT_TRUE(inserted.open());
    iso7816::SCardReader& reader = *inserted.reader;
    const iso7816::Aid mainAid(kMainAid.data(), kMainAid.size());
    const iso7816::Aid secondAid(kSecondAid.data(), kSecondAid.size());
    MapCache cache;
    // Taken after the reader is open, so commands sent while connecting do not count towards the
    // load.
    const size_t cold = commandCount();
    {
        // The service ends with this block while the map lives on. What the next service knows can
        // then only come from the cache.
        ias::IasService service(&reader, mainAid, secondAid, 0);
        service.setCacheCallbacks(cache.callbacks());
        ASSERT_EQ(service.loadCardProfile(), 0u);
    }
    const std::vector<std::string> coldLines = readLines(m_dir + "/commands.log");
    for (const std::string& repeat : repeatedFileCommands(coldLines, cold)) ADD_FAILURE() << "sent twice: " << repeat;
    // One entry holds the list of missing files. Without it the next load would have to ask the
    // card for each of them again.
    EXPECT_EQ(cache.entries.count("!ABSENT!EF!"), 1u) << "the files found missing are listed in the cache";

    // A second service over the same cache: the files and their absence are known, no file is asked for.
    const size_t warm = commandCount();
    ias::IasService again(&reader, mainAid, secondAid, 0);
    again.setCacheCallbacks(cache.callbacks());
    ASSERT_EQ(again.loadCardProfile(), 0u);
    ASSERT_NE(again.getCardProfile(), nullptr);
    EXPECT_EQ(again.getCardProfile()->applications.size(), 1u);
    const std::vector<std::string> warmLines = readLines(m_dir + "/commands.log");
    // Characters 2 and 3 of a line are the instruction byte: A4 is SELECT and B0 READ BINARY.
    // Other commands are allowed in a cached load.
    for (size_t i = warm; i < warmLines.size(); ++i) {
        EXPECT_NE(warmLines[i].substr(2, 2), "A4") << warmLines[i];
        EXPECT_NE(warmLines[i].substr(2, 2), "B0") << warmLines[i];
    }

    // Outside a profile load nothing is remembered: a file read bypassing the cache goes to the card again.
    const size_t outside = commandCount();
    ByteVector content;
    // The two flags bypass the cache when reading and keep the result out of it when done, so each
    // call has to fetch the file itself.
    ASSERT_EQ(again.readFile(datamodel::ObjectPath({kMainAid}, 0x5031), content, true, true), 0u);
    ASSERT_EQ(again.readFile(datamodel::ObjectPath({kMainAid}, 0x5031), content, true, true), 0u);
    const std::vector<std::string> outsideLines = readLines(m_dir + "/commands.log");
    // Each of the two reads takes one READ BINARY, giving two. A single one would mean that the
    // second read was answered from memory.
    EXPECT_EQ(std::count_if(outsideLines.begin() + static_cast<std::ptrdiff_t>(outside), outsideLines.end(),
                            [](const std::string& l) { return l.compare(0, 4, "00B0") == 0; }),
              2);
}

TEST_F(VareskCardService, LoadsTheProfileAndReportsTheSerialNumberOfFileD003)
{
    CardInReader inserted(m_dir + "/logged.json");
    ASSERT_TRUE(inserted.open());
    iso7816::SCardReader& reader = *inserted.reader;
    std::unique_ptr<card::CardServiceInterface> created = ias::createIasService(
        &reader, iso7816::Aid(kMainAid.data(), kMainAid.size()), iso7816::Aid(kSecondAid.data(), kSecondAid.size()));
    // The factory returns only the general interface. The reference cast gives access to the IAS
    // calls and throws if the factory made another type.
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
    // Both the identifier and the serial-number call are compared with the same expected bytes, so
    // the two answers cannot drift apart.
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
    // Collecting the labels in a set makes the check independent of the references and of any
    // credentials the reader adds to those of the card.
    for (const auto& [reference, credential] : service.getCredentialMap()) labels.insert(credential->_label);
    for (const auto& pin : m_expected["pins"]) EXPECT_TRUE(labels.count(pin["label"].get<std::string>())) << pin;

    // A certificate file reads as openssl wrote it; the second read comes from the session cache.
    const datamodel::ObjectPath certificate({kMainAid}, 0x4301);
    ByteVector content;
    ASSERT_EQ(service.readFile(certificate, content, false, false), 0u);
    EXPECT_EQ(content, fromHex(m_expected["certificates"]["rsa"].get<std::string>()));
    // Marks the log after the first read. An unchanged count after the second shows that not even
    // a SELECT was sent for it.
    const size_t before = commandCount();
    ByteVector again;
    ASSERT_EQ(service.readFile(certificate, again, false, false), 0u);
    EXPECT_EQ(again, content);
    EXPECT_EQ(commandCount(), before);

    ByteVector lastUpdate;
    // The card need not keep a last-update file. Not found and not implemented are both accepted
    // answers, while any other error fails the test.
    const uint32_t last = service.getLastUpdate(lastUpdate, true);
    EXPECT_TRUE(last == 0u || last == card::service_code::kNotFound || last == card::service_code::kNotImplemented)
        << std::hex << last;

    // Random bytes come in 16-byte GET CHALLENGE blocks and are cut to the count asked for.
    ByteVector random;
    // Seventeen bytes need two blocks of sixteen, so 32 bytes are fetched and 15 of them dropped.
    // A count that is a multiple of 16 would not exercise the cut.
    ASSERT_EQ(service.generateRandom(random, 17), 0u);
    EXPECT_EQ(random.size(), 17u);
    // A request for no bytes is refused as an invalid parameter and does not succeed with an empty
    // result.
    EXPECT_EQ(service.generateRandom(random, 0), card::service_code::kInvalidParameter);

    card::CardCapabilities capabilities;
    ASSERT_EQ(service.getCapabilities(capabilities), 0u);
    EXPECT_EQ(capabilities.maxRsaKeySize, 2048u);
    EXPECT_EQ(capabilities.lastNumber, 2u);
    EXPECT_EQ(capabilities.fileResize, 1);
}

// Runs the Kalm service over the card used for the IAS tests. The values that differ, 4096-bit RSA
// against 2048 and a last number of 1 against 2, show that the capabilities come from the
// service's type and not from the card.
TEST_F(VareskCardService, KalmServiceOverTheSameCardLoadsTheProfileToo)
{
    CardInReader inserted(m_dir + "/logged.json");
    ASSERT_TRUE(inserted.open());
    iso7816::SCardReader& reader = *inserted.reader;
    std::unique_ptr<card::CardServiceInterface> created = kalm::createKalmService(
        &reader, iso7816::Aid(kMainAid.data(), kMainAid.size()), iso7816::Aid(kSecondAid.data(), kSecondAid.size()));
    auto& service = dynamic_cast<kalm::KalmService&>(*created);
    EXPECT_EQ(service.getApplicationType(), kalm::kKalmApplicationType);
    // The service must also have put the Kalm command set beneath itself, which the biometric
    // tests rely on when they cast to it.
    EXPECT_NE(dynamic_cast<kalm::KalmCard*>(service.getCard()), nullptr);
    card::CardCapabilities capabilities;
    ASSERT_EQ(service.getCapabilities(capabilities), 0u);
    EXPECT_EQ(capabilities.maxRsaKeySize, 4096u);
    EXPECT_EQ(capabilities.lastNumber, 1u);
    EXPECT_EQ(capabilities.maxExtendedResponseLength, 65536u);
}

}  // namespace

namespace {

/// The Varesk card with the IAS-ECC commands as well: key SDOs, key-pair generation, CREATE and DELETE FILE.
class VareskIasCardService : public VareskCardService
{
protected:
    void SetUp() override
    {
        // Comes first because it creates the folder and logged.json, both of which are used below.
        VareskCardService::SetUp();
        // Points the openssl helpers at this test's folder. They are called with bare file names
        // such as generated-rsa.pem.
        g_dir = m_dir;
        // Starts from logged.json and not from scenario.json, so the command log stays switched on
        // for these tests.
        std::ifstream in(m_dir + "/logged.json");
        nlohmann::json scenario = nlohmann::json::parse(in);
        scenario["ias"] = {
            {"keys", {{{"id", "01"}, {"pem", m_dir + "/rsa.pem"}}, {{"id", "02"}, {"pem", m_dir + "/ec.pem"}}}},
            {"pins", {{{"ref", "01"}, {"limit", 3}, {"tries", 3}}}}};
        std::ofstream(m_dir + "/ias.json") << scenario.dump();
        // These keys are made outside the card and are not part of its scenario. They exist only
        // to be imported through the service and to check its results afterwards.
        ASSERT_TRUE(
            run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + m_dir + "/import-rsa.pem"));
        ASSERT_TRUE(
            run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + m_dir + "/import-ec.pem"));
    }
};

// A key is addressed like a file: the application's AID is the directory and the key reference
// takes the place of the file identifier.
datamodel::ObjectPath keyPath(const ByteVector& aid, uint16_t reference)
{
    return datamodel::ObjectPath({aid}, reference);
}

// The salt of 32 bytes has the length of the SHA-256 digest. The card has to sign with the same
// salt length for openssl to accept the signature.
const std::string kPssOptions = "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256";

/// Signs fresh hashes with the key through the service and checks them with openssl: PKCS#1 with SHA-256 (and PSS
/// when the card has it) for RSA, ECDSA for EC.
void checkSignature(ias::IasService& service, uint8_t reference, bool ec, const std::string& keyFile, bool publicKey,
                    bool pss)
{
    // A fresh hash for each call, so a signature kept from an earlier key or block cannot pass.
    // The service receives the finished digest, and openssl is handed the same digest to verify.
    const ByteVector hash = sha256(randomBytes(40));
    ByteVector signature;
    ASSERT_EQ(service.computeSignature(reference, ec ? 0x1041 : 0x40, 0, hash, signature), 0u);
    if (ec) {
        // openssl expects an ECDSA signature as a DER sequence of two integers. A first byte of 30
        // shows that the service has wrapped the values this way.
        ASSERT_EQ(signature.at(0), 0x30) << "DER";
    }
    EXPECT_TRUE(opensslVerifies(keyFile, publicKey, hash, signature, ec ? "" : "-pkeyopt digest:sha256"));
    // The hash of the hash is a valid digest of the right length but the wrong one. The check
    // guards against a peer that accepts anything, which would make the positive check worthless.
    EXPECT_FALSE(opensslVerifies(keyFile, publicKey, sha256(hash), signature, ec ? "" : "-pkeyopt digest:sha256"))
        << "the peer refuses another hash";
    if (ec || !pss) return;
    ByteVector pssSignature;
    ASSERT_EQ(service.computeSignature(reference, 0x43, 0, hash, pssSignature), 0u);
    EXPECT_TRUE(opensslVerifies(keyFile, publicKey, hash, pssSignature, kPssOptions)) << "PSS";
    EXPECT_FALSE(opensslVerifies(keyFile, publicKey, sha256(hash), pssSignature, kPssOptions));
    // A PKCS#1 signature tried under the PSS options has to fail. This proves that the options
    // reach openssl and that the acceptance above was really for PSS.
    EXPECT_FALSE(opensslVerifies(keyFile, publicKey, hash, signature, kPssOptions)) << "PKCS#1 is no PSS signature";
}

void checkDecipher(ias::IasService& service, uint8_t reference, const std::string& keyFile, bool publicKey)
{
    // 48 bytes are far fewer than the 256 of the modulus, so the result is equal only if the
    // service also strips the padding.
    const ByteVector plain = randomBytes(48);
    const ByteVector cryptogram = opensslEncrypts(keyFile, publicKey, plain);
    // An RSA cryptogram is as long as the modulus: 2048 bits are 256 bytes.
    ASSERT_EQ(cryptogram.size(), 256u);
    ByteVector deciphered;
    ASSERT_EQ(service.decrypt(reference, 1, cryptogram, deciphered, {}), 0u);
    EXPECT_EQ(deciphered, plain);
}

/// Through the service's key operations: an RSA and an EC pair generated on the card at 0x83 and 0x84, and the
/// openssl-made keys of the directory imported at 0x85 and 0x86, each signing (and the RSA keys deciphering).
void serviceKeyFlow(ias::IasService& service, const ByteVector& aid, const std::string& dir, bool pss)
{
    {
        SCOPED_TRACE("RSA pair generated on the card");
        datamodel::RsaPrivateKeyObject privateKey;
        datamodel::RsaPublicKeyObject publicKey;
        // Both halves of the pair share one path, so the key that signs and the public key read
        // back later belong to the same reference.
        privateKey.path = publicKey.path = keyPath(aid, 0x83);
        privateKey.keySize = publicKey.keySize = 2048;
        // Prepares the key objects for the given size and reference. The generation call below
        // names only the reference, so this has to come before it.
        ASSERT_EQ(service.prepareRsaKeyPair(&privateKey, &publicKey), 0u);
        ASSERT_EQ(service.generateRsaKeyPair(0x83), 0u);
        ByteVector modulus;
        // The public key comes from the card and not from the host's object, whose modulus was
        // never filled in. A signature that verifies therefore ties the private key on the card to
        // the value it reports.
        ASSERT_EQ(service.readRsaPublicKey(0x83, modulus), 0u);
        ASSERT_EQ(modulus.size(), 256u);
        // With a modulus and no point the helper writes an RSA key; the EC block passes them the
        // other way round. An empty path means that no file was made.
        const std::string pem = writePublicKey("generated-rsa.pem", modulus, {});
        ASSERT_FALSE(pem.empty());
        checkSignature(service, 0x83, false, pem, true, pss);
        checkDecipher(service, 0x83, pem, true);
    }
    {
        SCOPED_TRACE("EC pair generated on the card");
        datamodel::EcPrivateKeyObject privateKey;
        datamodel::EcPublicKeyObject publicKey;
        privateKey.path = publicKey.path = keyPath(aid, 0x84);
        privateKey.keySize = publicKey.keySize = 256;
        // An EC key needs its curve as well as its size, since 256 bits alone do not name one.
        // Both halves get the same identifier.
        privateKey.ecParams = publicKey.ecParams = kP256;
        ASSERT_EQ(service.prepareEcKeyPair(&privateKey, &publicKey), 0u);
        ASSERT_EQ(service.generateEcKeyPair(0x84), 0u);
        ByteVector point;
        ASSERT_EQ(service.readEcPublicKey(0x84, point), 0u);
        // An uncompressed P-256 point is one format byte and two coordinates of 32 bytes each, 65
        // in all.
        ASSERT_EQ(point.size(), 65u);
        const std::string pem = writePublicKey("generated-ec.pem", {}, point);
        ASSERT_FALSE(pem.empty());
        checkSignature(service, 0x84, true, pem, true, pss);
    }
    {
        SCOPED_TRACE("RSA key imported from openssl");
        Pkey key = readPrivateKey(dir + "/import-rsa.pem");
        ASSERT_TRUE(key);
        datamodel::RsaPublicKeyObject publicKey;
        datamodel::RsaPrivateKeyObject privateKey;
        publicKey.path = privateKey.path = keyPath(aid, 0x85);
        publicKey.keySize = privateKey.keySize = 2048;
        publicKey.publicModulus = bn(key.get(), OSSL_PKEY_PARAM_RSA_N);
        publicKey.publicExponent = bn(key.get(), OSSL_PKEY_PARAM_RSA_E);
        // The private key goes in as its two primes, their two exponents and the coefficient, the
        // form used with the Chinese remainder theorem. The private exponent itself is not passed.
        privateKey.primeP = bn(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
        privateKey.primeQ = bn(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
        privateKey.exponentP = bn(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
        privateKey.exponentQ = bn(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
        privateKey.coefficient = bn(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        // The public half is created first in both import blocks, and the private half follows
        // under the same path.
        ASSERT_EQ(service.createRsaPublicKeySdo(&publicKey), 0u);
        ASSERT_EQ(service.createRsaPrivateKeySdo(&privateKey, 0, nullptr), 0u);
        // The file holds the private key this time, hence false for the public-key flag. openssl
        // then derives the public half it needs for the check.
        checkSignature(service, 0x85, false, dir + "/import-rsa.pem", false, pss);
        checkDecipher(service, 0x85, dir + "/import-rsa.pem", false);
    }
    {
        SCOPED_TRACE("EC key imported from openssl, with the curve's domain parameters");
        Pkey key = readPrivateKey(dir + "/import-ec.pem");
        ASSERT_TRUE(key);
        datamodel::EcPublicKeyObject publicKey;
        datamodel::EcPrivateKeyObject privateKey;
        publicKey.path = privateKey.path = keyPath(aid, 0x86);
        publicKey.keySize = privateKey.keySize = 256;
        publicKey.ecParams = privateKey.ecParams = kP256;
        privateKey.value = bn(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
        // Room for the longest form expected, an uncompressed point. The call reports the true
        // length, and the vector is cut to it before use.
        ByteVector point(65);
        size_t length = 0;
        ASSERT_EQ(
            EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length),
            1);
        point.resize(length);
        publicKey.ecPoint = point;
        ASSERT_EQ(service.createEcPublicKeySdo(&publicKey), 0u);
        ASSERT_EQ(service.createEcPrivateKeySdo(&privateKey, 0, nullptr), 0u);
        checkSignature(service, 0x86, true, dir + "/import-ec.pem", false, pss);
    }
}

// Runs the whole key flow on the IAS card after a profile load, once a probe has shown that free
// references can be found. PSS is left out here and is checked with the Kalm card.
TEST_F(VareskIasCardService, GeneratedAndImportedKeysSignAndDecipherCheckedByOpenssl)
{
    CardInReader inserted(m_dir + "/ias.json");
    ASSERT_TRUE(inserted.open());
    iso7816::SCardReader& reader = *inserted.reader;
    ias::IasService service(&reader, iso7816::Aid(kMainAid.data(), kMainAid.size()),
                            iso7816::Aid(kSecondAid.data(), kSecondAid.size()), 0);
    ASSERT_EQ(service.loadCardProfile(), 0u);

    // A key reference from the service's range, free among the application's keys of that type.
    datamodel::RsaPrivateKeyObject probe;
    // Names the application only; the reference of 0 is not a request for a certain key. The type
    // of the object tells the service which keys to look among.
    probe.path = keyPath(kMainAid, 0);
    uint8_t allocated = 0;
    // The call only finds a number. The key flow below uses its own fixed references, 83 to 86,
    // which also lie in the range tested here.
    ASSERT_TRUE(service.allocateKeyReference(probe, allocated));
    EXPECT_GE(allocated, 0x81);
    EXPECT_LE(allocated, 0x9F);

    serviceKeyFlow(service, kMainAid, m_dir, false);
    {
        SCOPED_TRACE("a curve that is no named curve is refused before anything is sent");
        datamodel::EcPublicKeyObject publicKey;
        publicKey.path = keyPath(kMainAid, 0x87);
        publicKey.ecParams = {0x06, 0x03, 0x2A, 0x03, 0x04};
        const size_t before = commandCount();
        EXPECT_EQ(service.createEcPublicKeySdo(&publicKey), card::service_code::kInvalidParameter);
        // The log has not grown, so the curve was judged on the host and the card's state is
        // untouched.
        EXPECT_EQ(commandCount(), before);
    }
}

/// The files and directories the service lists in the application's description file FF00.
datamodel::DirectoryEntry describedTree(ias::IasService& service)
{
    ByteVector content;
    // Stays empty when the read fails. A test that expects an entry then fails on the missing
    // name, so the checks for presence need no separate check of the read.
    datamodel::DirectoryEntry root;
    // Bypasses the cache in both directions: the tests want the description as the card now holds
    // it, and reading it must not alter what the service has cached.
    if (service.readFile(datamodel::ObjectPath({kMainAid}, ias::kFileSystemDescriptionFile), content, true, true) == 0)
        pkcs15map::decodeFileSystem(content, root);
    return root;
}

// Follows two files and a directory from creation to removal. After each step the description on
// the card is read again, as it has to change together with the files themselves.
TEST_F(VareskIasCardService, FilesAndDirectoriesAreCreatedAndDeletedWithTheDescriptionKept)
{
    CardInReader inserted(m_dir + "/ias.json");
    ASSERT_TRUE(inserted.open());
    ServiceWithCache loaded(*inserted.reader);
    ias::IasService& service = loaded.service;
    MapCache& cache = loaded.cache;
    ASSERT_EQ(service.loadCardProfile(), 0u);

    const datamodel::FileAccessConditions open = openToEveryone();
    // Names the application as the place of creation. The file identifier is 0 because the service
    // assigns one to the new file.
    const datamodel::ObjectPath application({kMainAid}, 0);

    EXPECT_EQ(cache.entries.count("!ABSENT!EF!"), 1u) << "the load listed the files it found missing";
    // The card's description already lists the minidriver's own files; each creation adds its file to it.
    const size_t already = describedTree(service).files.size();
    ASSERT_EQ(service.createFile(application, datamodel::FileEntry("notes", 1, 64, open, open)), 0u);
    // The list of missing files may name the identifier just created. Kept, it would make later
    // loads skip a file that now exists.
    EXPECT_EQ(cache.entries.count("!ABSENT!EF!"), 0u) << "a file created on the card drops the list";
    datamodel::DirectoryEntry tree = describedTree(service);
    ASSERT_EQ(tree.files.count("notes"), 1u);
    const uint16_t notesId = tree.files.at("notes").fileId;
    // The first file created gets FD00 and the second FD01, which is how the second is addressed
    // further down without looking it up. Directories are numbered apart, from FC00.
    EXPECT_EQ(notesId, 0xFD00);
    const datamodel::ObjectPath notes({kMainAid}, notesId);
    const ByteVector body = randomBytes(64);
    ASSERT_EQ(service.writeFile(notes, body, 0, false, false), 0u);
    ByteVector read;
    // Read past the cache, so the comparison proves what the card stored and not what the service
    // remembered writing.
    ASSERT_EQ(service.readFile(notes, read, true, true), 0u);
    EXPECT_EQ(read, body);

    ASSERT_EQ(service.createFile(application, datamodel::FileEntry("more", 1, 32, open, open)), 0u);
    ASSERT_EQ(service.createDirectory(datamodel::DirectoryEntry(
                  "folder", 0, datamodel::DirectoryAccessConditions::all(datamodel::AccessCondition(0x00, 0)), {})),
              0u);
    tree = describedTree(service);
    EXPECT_EQ(tree.files.size(), already + 2);
    ASSERT_EQ(tree.dirs.count("folder"), 1u);
    EXPECT_EQ(tree.dirs.at("folder").dirId, 0xFC00);

    {
        SCOPED_TRACE("conditions the card cannot express: no CREATE FILE at all");
        // Starts from conditions the card accepts and changes only read and update, so the refusal
        // can be traced to these two.
        datamodel::FileAccessConditions refused = open;
        refused.read = datamodel::AccessCondition(0x02, 0);
        refused.update = datamodel::AccessCondition(0xFF, 0);
        const size_t before = readLines(m_dir + "/commands.log").size();
        EXPECT_EQ(service.createFile(application, datamodel::FileEntry("refused", 1, 32, refused, refused)),
                  card::service_code::kInvalidParameter);
        const std::vector<std::string> lines = readLines(m_dir + "/commands.log");
        // E0 is CREATE FILE. Other commands may be sent before the refusal, so the count of lines
        // is not compared, only the absence of this one.
        for (size_t i = before; i < lines.size(); ++i) EXPECT_NE(lines[i].substr(2, 2), "E0") << lines[i];
        // The description must not list a file that was never created, so the refusal has to come
        // before the entry is written as well.
        EXPECT_EQ(describedTree(service).files.count("refused"), 0u);
    }

    // Deleting a file takes it out of the description; so does deleting the last of ours.
    ASSERT_EQ(service.deleteFileFromApplication(notes), 0u);
    EXPECT_NE(service.readFile(notes, read, true, true), 0u) << "gone from the card";
    tree = describedTree(service);
    EXPECT_EQ(tree.files.count("notes"), 0u);
    // Of the two files added, only "more" is left beside the ones the description listed at the
    // start.
    EXPECT_EQ(tree.files.size(), already + 1);
    // FD01 is the file "more". With it gone, the description has to return to its original entries
    // and must not itself be removed.
    ASSERT_EQ(service.deleteFileFromApplication(datamodel::ObjectPath({kMainAid}, 0xFD01)), 0u);
    tree = describedTree(service);
    EXPECT_EQ(tree.files.size(), already);
    EXPECT_EQ(tree.files.count("more"), 0u);
    EXPECT_EQ(service.deleteFileFromApplication(datamodel::ObjectPath(0)), 0u) << "no identifier: nothing to do";

    // The directory is a step of the path, as two bytes after the AID, and the file identifier is
    // 0. A file is named the other way round, with its number as the identifier.
    ASSERT_EQ(service.deleteDirectory(datamodel::ObjectPath({kMainAid, {0xFC, 0x00}}, 0)), 0u);
    EXPECT_TRUE(describedTree(service).dirs.empty());
}

// The service has to tell a description that is missing or empty from one that exists but cannot
// be decoded. In the second case both creations must fail before the card is changed at all.
TEST_F(VareskIasCardService, ADescriptionTheCardHoldsButNobodyCanReadWholeIsNeverWrittenOver)
{
    // FF00 holding a sequence whose stated length runs past the file: the entries it may hold are unknown, and a
    // description rewritten from what could be read would drop them for good.
    const std::string broken = "3082010030";
    {
        // The broken content 30 82 01 00 30 is a sequence whose two length bytes announce 256
        // bytes, while a single byte follows.
        std::ifstream in(m_dir + "/ias.json");
        nlohmann::json scenario = nlohmann::json::parse(in);
        // Taken by reference so that the change lands in the scenario that is written out. The
        // path is matched by its ending, whatever the application's directory is.
        for (auto& file : scenario["files"])
            if (file["path"].get<std::string>().ends_with("/FF00")) file["data"] = broken;
        std::ofstream(m_dir + "/broken.json") << scenario.dump();
    }
    CardInReader inserted(m_dir + "/broken.json");
    ASSERT_TRUE(inserted.open());
    ServiceWithCache loaded(*inserted.reader);
    ias::IasService& service = loaded.service;
    // An unreadable description does not stop the card from being used: the profile still loads,
    // and only changes that would rewrite the file are refused.
    ASSERT_EQ(service.loadCardProfile(), 0u);

    const datamodel::FileAccessConditions open = openToEveryone();
    const datamodel::ObjectPath application({kMainAid}, 0);
    // Marked after the load, so the lines examined below come only from the two refused creations.
    const size_t before = readLines(m_dir + "/commands.log").size();
    EXPECT_NE(service.createFile(application, datamodel::FileEntry("notes", 1, 64, open, open)), 0u);
    EXPECT_NE(service.createDirectory(datamodel::DirectoryEntry(
                  "folder", 0, datamodel::DirectoryAccessConditions::all(datamodel::AccessCondition(0x00, 0)), {})),
              0u);
    const std::vector<std::string> lines = readLines(m_dir + "/commands.log");
    for (size_t i = before; i < lines.size(); ++i) {
        // E0 creates a file or directory and D6 is UPDATE BINARY. Checking both shows that the
        // refusal leaves neither a new file without an entry nor a rewritten description.
        EXPECT_NE(lines[i].substr(2, 2), "E0") << "nothing is created: " << lines[i];
        EXPECT_NE(lines[i].substr(2, 2), "D6") << "nothing is written: " << lines[i];
    }
    ByteVector content;
    ASSERT_EQ(service.readFile(datamodel::ObjectPath({kMainAid}, ias::kFileSystemDescriptionFile), content, true, true),
              0u);
    const ByteVector brokenBytes{0x30, 0x82, 0x01, 0x00, 0x30};
    // The comparison below walks over five bytes of the content, so the length is asserted first.
    // Anything the card returns after them is left out of the comparison.
    ASSERT_GE(content.size(), brokenBytes.size());
    EXPECT_TRUE(std::equal(brokenBytes.begin(), brokenBytes.end(), content.begin()))
        << "the card's description is as it was";
}

/// The Kalm card of make-ias-scenario.sh, with a fingerprint reference template under reference 81 and a command log.
class KalmCardService : public ::testing::Test
{
protected:
    // Makes the card with a shell script, then adds what the biometric tests need and writes the
    // result as a file of its own. kalm.json itself is not altered.
    void SetUp() override
    {
        char pattern[] = "/tmp/tessel-kalmservice-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        g_dir = m_dir;
        const std::string script = pcsctest::envOr("TESSEL_MAKE_IAS", "make-ias-scenario.sh");
        ASSERT_TRUE(run("bash " + script + " " + m_dir));
        std::ifstream in(m_dir + "/kalm.json");
        nlohmann::json scenario = nlohmann::json::parse(in);
        scenario["commandLog"] = m_dir + "/commands.log";
        // The template the card holds: a biometric data template 7F2E with the minutiae in 81, as the service sends
        // a fingerprint sample.
        std::string reference = "7F2E148112";
        // The lengths in the prefix are fixed for six minutiae: hex 12 is their 18 bytes, and hex
        // 14 is 20, those 18 with their own two-byte header. A sample of another size needs both
        // numbers changed.
        for (const uint8_t b : kMinutiae) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", b);
            reference += two;
        }
        // The limit of 5 is what the test's count of remaining tries starts from.
        scenario["ias"]["biometrics"] = {{{"ref", "81"}, {"template", reference}, {"limit", 5}}};
        scenario["ias"]["biometricGroup"] = "7F6103020100";  // no templates yet
        std::ofstream(m_dir + "/kalm-logged.json") << scenario.dump();
    }
    // The guard matters when the directory could not be made: with an empty name there is nothing
    // to remove.
    void TearDown() override
    {
        if (!m_dir.empty()) run("rm -rf " + m_dir);
    }
    size_t commandCount() { return readLines(m_dir + "/commands.log").size(); }
    /// The instruction bytes of the commands logged since `from`.
    std::vector<std::string> instructionsSince(size_t from)
    {
        // The lines are read once and only the second byte of each is kept. The tests can then
        // count an instruction whatever its parameters and data.
        const std::vector<std::string> lines = readLines(m_dir + "/commands.log");
        std::vector<std::string> out;
        for (size_t i = from; i < lines.size(); ++i) out.push_back(lines[i].substr(2, 2));
        return out;
    }

    /// Six minutiae of three bytes: the fingerprint sample that matches the card's reference.
    const ByteVector kMinutiae{0x10, 0x20, 0x30, 0x11, 0x21, 0x31, 0x12, 0x22, 0x32,
                               0x13, 0x23, 0x33, 0x14, 0x24, 0x34, 0x15, 0x25, 0x35};
    const ByteVector kKalmAid = fromHex("E828BD080FA000000167455349474E");
    std::string m_dir;
};

// Wraps sample bytes in the protected buffer the service's biometric calls take. An empty vector
// gives a buffer of length 0, which the empty-sample check uses.
card::SecretPtr secret(const ByteVector& bytes)
{
    return core::ProtectedBuffer::create(bytes.data(), bytes.size());
}

// Keeps one service for all the blocks, so each one also runs in the state the previous ones left
// on the card. The order matters: the symmetric keys come before the key pairs to show that their
// security environment does not linger.
TEST_F(KalmCardService, BiometricVerificationSymmetricKeysAndKeyPairsCheckedByOpenssl)
{
    CardInReader inserted(m_dir + "/kalm-logged.json");
    ASSERT_TRUE(inserted.open());
    iso7816::SCardReader& reader = *inserted.reader;
    std::unique_ptr<card::CardServiceInterface> created =
        kalm::createKalmService(&reader, iso7816::Aid(kKalmAid.data(), kKalmAid.size()), iso7816::Aid());
    auto& service = dynamic_cast<kalm::KalmService&>(*created);
    // Only the application is selected and no profile is loaded, so the credentials below are
    // built by hand and not taken from the card's directory.
    ASSERT_EQ(service.selectApplication(true), 0u);

    {
        SCOPED_TRACE("biometric verification of a fingerprint sample");
        datamodel::BiometricCredential finger(1, 0, 0x81, 0x81, "Fingerprint", false);
        // A value the card cannot report with a limit of 5, so the 4 seen afterwards must have
        // been written by the call.
        uint8_t tries = 0xFF;
        ByteVector wrong = kMinutiae;
        // Flips a single bit of the fifth byte. The length stays valid, and the refusal must come
        // from the card's comparison.
        wrong[4] ^= 0x01;
        EXPECT_NE(service.verifyBiometric(finger, secret(wrong), tries), 0u);
        // One failed attempt out of the limit of 5 leaves 4.
        EXPECT_EQ(tries, 4);
        EXPECT_EQ(service.verifyBiometric(finger, secret(kMinutiae), tries), 0u);
        // The service sends whole minutiae only: a trailing partial one is no part of the sample.
        ByteVector trailing = kMinutiae;
        // Nineteen bytes are six minutiae of three and one byte over. The service sends the first
        // eighteen, which match the reference.
        trailing.push_back(0x77);
        EXPECT_EQ(service.verifyBiometric(finger, secret(trailing), tries), 0u);
        // Without a single whole minutia there is nothing to send, so the parameter is refused and
        // no attempt is made with it.
        EXPECT_EQ(service.verifyBiometric(finger, secret({}), tries), card::service_code::kInvalidParameter);
        datamodel::BiometricCredential other(2, 0, 0x82, 0x82, "Other", false);
        const size_t before = commandCount();
        EXPECT_EQ(service.verifyBiometric(other, secret(kMinutiae), tries), card::service_code::kNotSupported);
        EXPECT_EQ(commandCount(), before) << "a kind without a biometric type sends nothing";
    }
    {
        SCOPED_TRACE("new reference data: the template group gains a template, which the new sample matches");
        datamodel::BiometricCredential finger(1, 0, 0x81, 0x81, "Fingerprint", false);
        // Seven minutiae of three bytes, a different count from the sample stored at the start.
        const ByteVector minutiae = randomBytes(21);
        auto data = secret(minutiae);
        size_t before = commandCount();
        // Subtype 7 is refused while 6 is accepted below, and missing data are refused even with a
        // good subtype. The unchanged log shows that both are judged on the host.
        EXPECT_EQ(service.changeBiometric(finger, 0x07, data.get()), card::service_code::kInvalidParameter);
        EXPECT_EQ(service.changeBiometric(finger, 0x06, nullptr), card::service_code::kInvalidParameter);
        EXPECT_EQ(commandCount(), before) << "refused before anything is sent";

        ASSERT_EQ(service.changeBiometric(finger, 0x06, data.get()), 0u);
        std::vector<std::string> sent = instructionsSince(before);
        // DB is PUT DATA, which stores the changed template group; instruction 25 is sent once for
        // each accepted change. Counting them apart shows which of the two steps took place.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "DB"), 1) << "the group written once";
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "25"), 1);
        std::unique_ptr<iso7816::BiometricInfoTemplateGroup> group;
        // The group is read back from the card through the Kalm command set, so the checks do not
        // rest on what the service believes it wrote.
        ASSERT_EQ(dynamic_cast<kalm::KalmCard&>(*service.getCard()).readBiometricTemplate(group), 0u);
        ASSERT_TRUE(group);
        ASSERT_EQ(group->templates.size(), 1u);
        // The credential's kind was given as 1 and the card's template carries type 8: the service
        // translates between the two numberings. The subtype is passed on as it was given.
        EXPECT_EQ(group->templates.front().type, 8);
        EXPECT_EQ(group->templates.front().subtype, 6);
        EXPECT_EQ(group->templates.front().reference, 1) << "the lowest free reference";
        // The card keeps the data under the template's reference, zero-padded to whole blocks.
        datamodel::BiometricCredential byTemplate(1, 0, 0x01, 0x01, "Template 1", false);
        uint8_t tries = 0;
        EXPECT_EQ(service.verifyBiometric(byTemplate, secret(minutiae), tries), 0u);

        // The same subtype again: the group already has its template and is not written.
        before = commandCount();
        // New random data under the same subtype, so that a replacement can be told from data left
        // as they were.
        auto again = secret(randomBytes(21));
        ASSERT_EQ(service.changeBiometric(finger, 0x06, again.get()), 0u);
        sent = instructionsSince(before);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "DB"), 0);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "25"), 1);
        // The template reference is the same as before, so the refusal shows that the new data
        // went under the existing reference and not under a second one.
        EXPECT_NE(service.verifyBiometric(byTemplate, secret(minutiae), tries), 0u) << "the old data are replaced";
        ASSERT_EQ(service.selectApplication(true), 0u);
    }
    {
        SCOPED_TRACE("an AES key SDO, enciphering and deciphering as openssl enc does");
        datamodel::SecretKeyObject key;
        // The object's path carries 0107, while the encrypt and decrypt calls below name the key
        // by its low byte, 07.
        key.path = keyPath(kKalmAid, 0x0107);
        key.value = randomBytes(16);
        ASSERT_EQ(service.createSecretKeySdo(&key), 0u);
        // Four whole AES blocks. openssl is told not to pad, so the plain text has to be a
        // multiple of 16 bytes and the cryptogram has the same length.
        const ByteVector iv = randomBytes(16), plain = randomBytes(64);
        writeWhole(m_dir + "/aes-plain.bin", plain);
        auto hexText = [](const ByteVector& bytes) {
            std::string text;
            char two[3];
            for (const uint8_t b : bytes) {
                std::snprintf(two, sizeof two, "%02X", b);
                text += two;
            }
            return text;
        };
        // The host enciphers the same text with the same key and vector. An exact comparison is
        // possible because CBC gives one fixed result for given inputs.
        ASSERT_TRUE(run("openssl enc -aes-128-cbc -nopad -K " + hexText(key.value) + " -iv " + hexText(iv) + " -in " +
                        m_dir + "/aes-plain.bin -out " + m_dir + "/aes-cipher.bin"));
        const ByteVector expected = readWhole(m_dir + "/aes-cipher.bin");
        ASSERT_EQ(expected.size(), 64u);
        ByteVector out;
        ASSERT_EQ(service.encrypt(0x07, 0x1082, plain, out, iv), 0u);
        // The card's answer is one indicator byte followed by the 64 bytes of cryptogram. The
        // service hands it on whole, so a caller has to skip the first byte.
        ASSERT_EQ(out.size(), 65u);
        EXPECT_EQ(out[0], 0x01) << "padding indicator";
        EXPECT_EQ(ByteVector(out.begin() + 1, out.end()), expected);
        ByteVector back;
        // Deciphering takes the bare cryptogram made by openssl, without the indicator byte that
        // encrypting returned. The two calls are therefore not a direct round trip.
        ASSERT_EQ(service.decrypt(0x07, 0x1082, expected, back, iv), 0u);
        EXPECT_EQ(back, plain);
    }
    // The RSA and EC operations after the symmetric ones: nothing of the symmetric environment is left behind.
    serviceKeyFlow(service, kKalmAid, m_dir, true);

    card::CardCapabilities capabilities;
    ASSERT_EQ(service.getCapabilities(capabilities), 0u);
    EXPECT_EQ(capabilities.maxExtendedResponseLength, 65536u);
    EXPECT_EQ(capabilities.extendedLength, 1);
}

/// The generic PKCS#15 card of personalise.py, whose directory lists a fingerprint, as a Kalm applet with an empty
/// biometric information template group.
class KalmPkcs15CardService : public KalmCardService
{
protected:
    void SetUp() override
    {
        // The base class makes the folder that everything below writes into, and later removes it
        // together with the second card made here.
        KalmCardService::SetUp();
        const std::string script = pcsctest::envOr("TESSEL_PERSONALISE", "personalise.py");
        // The second card gets a subfolder of its own, so its scenario.json does not mix with the
        // files of the first card.
        ASSERT_TRUE(run("python3 " + script + " " + m_dir + "/p15"));
        std::ifstream in(m_dir + "/p15/scenario.json");
        nlohmann::json scenario = nlohmann::json::parse(in);
        // The four bytes put in front are the letters "Kalm" in ASCII. The card's own historical
        // bytes follow unchanged.
        scenario["historical"] = "4B616C6D" + scenario["historical"].get<std::string>();
        // Sets the whole "ias" section, so this card starts with no template in its group,
        // although its PKCS#15 directory already lists a fingerprint.
        scenario["ias"] = {{"biometricGroup", "7F6103020100"}};
        scenario["commandLog"] = m_dir + "/commands.log";
        std::ofstream(m_dir + "/kalm-p15.json") << scenario.dump();
    }
    // The registered identifier of PKCS#15 applications: five bytes for the provider, then the
    // ASCII letters "PKCS-15".
    const ByteVector kPkcs15Aid = fromHex("A000000063504B43532D3135");
};

// Returns the first biometric credential in the map, or null. The pointer is only borrowed from
// the service, so it must not be used after the service is gone.
datamodel::BiometricCredential* fingerprintOf(card::CardServiceInterface& service)
{
    for (const auto& [reference, credential] : service.getCredentialMap())
        if (auto* bio = dynamic_cast<datamodel::BiometricCredential*>(credential)) return bio;
    return nullptr;
}

// Loads one card with both readings and checks that each adds only its own credentials: F6 to FF
// for the Kalm service, F2 for the IAS service.
TEST_F(KalmPkcs15CardService, ProfileDescriptionOfProfileElevenGivesTheOrganisationKeysToTheKalmReadingOnly)
{
    // The description file of the application, its GUID in lower case: the profile-GUID number 11.
    std::ifstream in(m_dir + "/kalm-p15.json");
    nlohmann::json scenario = nlohmann::json::parse(in);
    const std::string description =
        nlohmann::json{{"guid", "669ee171-6398-4d5d-86d5-bc273e8f8f7e"}, {"description", "Org card"}}.dump();
    std::string hex;
    // Two digits for each byte, with the byte taken as unsigned. A negative char would be widened
    // and print more than two digits.
    for (const unsigned char c : description) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", c);
        hex += two;
    }
    scenario["files"].push_back({{"path", "3F00/5015/EE00"}, {"type", "EF"}, {"data", hex}});
    std::ofstream(m_dir + "/kalm-org.json") << scenario.dump();
    CardInReader inserted(m_dir + "/kalm-org.json");
    ASSERT_TRUE(inserted.open());
    iso7816::SCardReader& reader = *inserted.reader;
    const iso7816::Aid aid(kPkcs15Aid.data(), kPkcs15Aid.size());
    // Built of seven leading bytes and the ASCII letters "Identity". The card has no such
    // application; the reader adds it because of the GUID.
    const ByteVector organisationAid = fromHex("E828BD080FD2504964656E74697479");

    std::unique_ptr<card::CardServiceInterface> created = kalm::createKalmService(&reader, aid, iso7816::Aid());
    auto& service = dynamic_cast<kalm::KalmService&>(*created);
    ASSERT_EQ(service.loadCardProfile(), 0u);
    const datamodel::CardProfile* profile = service.getCardProfile();
    ASSERT_NE(profile, nullptr);
    // The file says "Org card". The profile reports the description in upper case, so a comparison
    // with the file's own text would fail.
    EXPECT_EQ(profile->profileDescription, "ORG CARD");
    ASSERT_EQ(profile->applications.size(), 2u);
    EXPECT_EQ(profile->applications.front()->getAid(), kPkcs15Aid);
    EXPECT_EQ(profile->applications.back()->name, "ORG ADF");
    EXPECT_EQ(profile->applications.back()->getAid(), organisationAid);
    const card::CredentialMap& credentials = service.getCredentialMap();
    // The counter is wider than the one-byte identifier on purpose: a uint8_t cannot exceed FF, so
    // the loop condition would stay true for ever.
    for (unsigned id = 0xF6; id <= 0xFF; ++id) EXPECT_EQ(credentials.count(static_cast<uint8_t>(id)), 1u) << id;
    EXPECT_EQ(credentials.count(0xF2), 0u) << "no administrator key of the reader's own";
    EXPECT_NE(fingerprintOf(service), nullptr) << "the card's own credentials are all there";

    // The IAS reading of the same card: the administrator key, no organisation keys.
    ias::IasService plain(&reader, aid, iso7816::Aid(), 0);
    // The same card and reader serve a second service, so whatever differs from the checks above
    // comes from the reading alone.
    ASSERT_EQ(plain.loadCardProfile(), 0u);
    ASSERT_NE(plain.getCardProfile(), nullptr);
    EXPECT_EQ(plain.getCardProfile()->applications.size(), 1u);
    EXPECT_EQ(plain.getCredentialMap().count(0xF2), 1u);
    EXPECT_EQ(plain.getCredentialMap().count(0xF6), 0u);
}

// A biometric change touches two places, the template group in the card and the fingerprint's
// entry in the directory file. The test makes one change that needs both and one that needs only
// the first.
TEST_F(KalmPkcs15CardService, NewBiometricReferenceDataListedInTheDirectoryFile)
{
    CardInReader inserted(m_dir + "/kalm-p15.json");
    ASSERT_TRUE(inserted.open());
    iso7816::SCardReader& reader = *inserted.reader;
    const iso7816::Aid aid(kPkcs15Aid.data(), kPkcs15Aid.size());
    std::unique_ptr<card::CardServiceInterface> created = kalm::createKalmService(&reader, aid, iso7816::Aid());
    auto& service = dynamic_cast<kalm::KalmService&>(*created);
    ASSERT_EQ(service.loadCardProfile(), 0u);
    datamodel::BiometricCredential* finger = fingerprintOf(service);
    ASSERT_NE(finger, nullptr);
    // The starting point is a single entry of type 8 and subtype 5. This list is what decides
    // later whether the directory file has to be written.
    ASSERT_EQ(finger->_bioInfoList, (std::list<datamodel::BioInfo>{{0x91, 8, 5}}));

    // A new subtype: the card's group gains its template and the directory file lists it beside the old one.
    auto data = secret(randomBytes(30));
    ASSERT_EQ(service.changeBiometric(*finger, 0x06, data.get()), 0u);
    // The directory file on the card is now ahead of the loaded profile. A caller that needs the
    // new list has to load the profile again.
    EXPECT_EQ(finger->_bioInfoList.size(), 1u) << "the credential in memory stays as it was";
    {
        // A new service with no cache callbacks set, so the credential it reports is decoded
        // afresh from the directory file on the card.
        std::unique_ptr<card::CardServiceInterface> again = kalm::createKalmService(&reader, aid, iso7816::Aid());
        ASSERT_EQ(dynamic_cast<kalm::KalmService&>(*again).loadCardProfile(), 0u);
        datamodel::BiometricCredential* reread = fingerprintOf(*again);
        ASSERT_NE(reread, nullptr);
        // The new entry comes after the old one and has the same first value and type; only the
        // subtype differs. The label is compared as well, since rewriting the entry must keep its
        // other fields.
        EXPECT_EQ(reread->_bioInfoList, (std::list<datamodel::BioInfo>{{0x91, 8, 5}, {0x91, 8, 6}}));
        EXPECT_EQ(reread->_label, finger->_label);
    }

    // A subtype the list has: the card gets the data, the directory file is not written.
    ASSERT_EQ(service.selectApplication(true), 0u);
    // Marked after the application is selected again, so the commands counted below belong to the
    // change alone.
    const size_t before = commandCount();
    // Subtype 5 is in the credential's list, but the card's group, empty at the start, does not
    // have it yet. The two are checked independently, so the group still gains a template.
    ASSERT_EQ(service.changeBiometric(*finger, 0x05, data.get()), 0u);
    const std::vector<std::string> sent = instructionsSince(before);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "25"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "D6"), 0) << "no UPDATE BINARY";
    std::unique_ptr<iso7816::BiometricInfoTemplateGroup> group;
    ASSERT_EQ(dynamic_cast<kalm::KalmCard&>(*service.getCard()).readBiometricTemplate(group), 0u);
    ASSERT_TRUE(group);
    // The templates stand in the order they were added. Subtype 6 came first and took reference 1,
    // so subtype 5 gets 2, the lowest number still free.
    ASSERT_EQ(group->templates.size(), 2u);
    EXPECT_EQ(group->templates.front().subtype, 6);
    EXPECT_EQ(group->templates.back().subtype, 5);
    EXPECT_EQ(group->templates.back().reference, 2);
}

}  // namespace
