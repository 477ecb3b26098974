// Directory rewrites of the main-road card (the simulated Varesk card of make-varesk.sh, read and written by the
// IAS-ECC card service over real PC/SC) are all or nothing: for every change that rewrites a directory (key pairs
// generated, keys imported, a certificate, a trusted root and a data object created, each of them removed again) the
// card refuses each UPDATE BINARY of the directory files in turn, then each resize and each CREATE FILE. After every
// refusal the call reports the card's answer, the directory files are byte for byte what they were, openssl reads each
// as DER, OpenSC's pkcs15-tool reads the card as before, and the profile and the session cache are as before. One
// simulator serves the whole table: the cases arm their refusal through its fault file. The card's own entries keep
// their bytes through every rewrite, and what this system creates reads in OpenSC as on the card. A PIN change's time,
// written into the authentication directory, is refused in the same way.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scframework/card/ResultCodes.h"
#include "scframework/core/Logger.h"
#include "scframework/ias/IasService.h"
#include "scframework/iso7816/SCardReader.h"
#include "tests/card/MapCache.h"
#include "tests/pcsc/PcscConnection.h"
#include "tests/pcsc/SimulatorProcess.h"

using namespace scframework;
using scframework::card::ByteVector;
namespace sc = scframework::card::service_code;
namespace dm = scframework::datamodel;

namespace {

const ByteVector kMainAid{0xA0, 0x00, 0x00, 0x00, 0x77, 0x01, 0x08, 0x00,
                          0x07, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x01, 0x00};
const ByteVector kSecondAid{0xE8, 0x28, 0xBD, 0x08, 0x0F, 0xF2, 0x50, 0x51, 0x58, 0x20, 0x41, 0x57, 0x50};
const ByteVector kP256{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// The card's directory files by their names in the application's technical paths.
const char* const kDirectories[] = {"OD", "AOD", "PrKD", "PuKD", "CD", "DCOD"};
// The simulated card's refusal: "not enough memory", which the service reports as memory full.
const char* const kRefusal = "6A84";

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

void writeBytes(const std::string& path, const ByteVector& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

ByteVector withoutPadding(ByteVector bytes)
{
    while (!bytes.empty() && bytes.back() == 0x00) bytes.pop_back();
    return bytes;
}

std::string hex(const ByteVector& bytes)
{
    std::string out;
    char two[3];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        out += two;
    }
    return out;
}

struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

ByteVector bn(EVP_PKEY* key, const char* name)
{
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key, name, &value);
    ByteVector out;
    if (value) {
        out.resize(static_cast<size_t>(BN_num_bytes(value)));
        BN_bn2bin(value, out.data());
        BN_clear_free(value);
    }
    return out;
}

/// What the table compares before and after a refused change.
struct CardState
{
    std::map<std::string, ByteVector> directories;  // the files' content on the card, padding included
    std::map<uint16_t, ByteVector> keyFiles;        // the public-key files of new keys the card holds
    std::string opensc;                             // pkcs15-tool --dump
    size_t privateKeys = 0, publicKeys = 0, certificates = 0, dataObjects = 0;
};

class DirectoryRewrites : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = pcsctest::personaliseCard("rewrite", pcsctest::Personaliser::Varesk, "card");
        ASSERT_FALSE(m_dir.empty()) << "make-varesk.sh made no card";
        std::ifstream in(m_dir + "/card/scenario.json");
        nlohmann::json scenario = nlohmann::json::parse(in);
        scenario["faultFile"] = m_dir + "/fault";
        // Commands of 255 bytes, as the card object sends them under secure messaging: a directory is written in
        // pieces, so that a refusal can come after part of it is written.
        scenario["ias"]["extendedLength"] = false;
        std::ofstream(m_dir + "/scenario.json") << scenario.dump();
        std::ofstream(m_dir + "/opensc.conf") << "app default {\n  enable_default_driver = true;\n}\n";
        ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + m_dir +
                               "/import-rsa.pem 2>/dev/null && openssl genpkey -algorithm EC -pkeyopt "
                               "ec_paramgen_curve:P-256 -out " +
                               m_dir + "/import-ec.pem 2>/dev/null && openssl req -x509 -new -key " + m_dir +
                               "/import-ec.pem -subj /CN=Enrolled -days 2 -outform DER -out " + m_dir +
                               "/cert.der 2>/dev/null")
                                  .c_str()),
                  0);
        std::ifstream certificate(m_dir + "/cert.der", std::ios::binary);
        m_certificate.assign(std::istreambuf_iterator<char>(certificate), std::istreambuf_iterator<char>());
    }
    void TearDown() override { pcsctest::removeCardFolder(m_dir); }

    bool open()
    {
        if (!pcsctest::waitForCard(true) || m_connection.open() != 0) return false;
        m_reader = std::make_unique<iso7816::SCardReader>(m_connection.context, m_connection.card, 0, true);
        m_service = std::make_unique<ias::IasService>(m_reader.get(), iso7816::Aid(kMainAid.data(), kMainAid.size()),
                                                      iso7816::Aid(kSecondAid.data(), kSecondAid.size()), 0);
        m_service->setCacheCallbacks(m_cache.callbacks());
        return m_service->loadCardProfile() == 0 && app() != nullptr;
    }
    dm::CardApplication* app()
    {
        dm::CardProfile* profile = m_service->getCardProfile();
        return profile && !profile->applications.empty() ? profile->applications.front().get() : nullptr;
    }

    /// Arms the card's refusal of the n-th command of a kind (0: none) among those on the files `fids` (all files
    /// when empty); each case writes a new file.
    void arm(const std::string& command, unsigned nth, const std::vector<uint16_t>& fids)
    {
        std::ofstream fault(m_dir + "/fault");
        fault << "# case " << ++m_cases << "\n";
        if (nth == 0) return;
        fault << command << " " << nth << " " << kRefusal;
        for (uint16_t id : fids) {
            char fid[5];
            std::snprintf(fid, sizeof fid, "%04X", id);
            fault << " " << fid;
        }
        fault << "\n";
    }
    std::vector<uint16_t> directoryFiles()
    {
        std::vector<uint16_t> fids;
        for (const char* name : kDirectories) fids.push_back(app()->getTechnicalPath(name).id);
        return fids;
    }
    /// The files this system gives the EC public keys it makes: 4C and the key reference, for each reference of the
    /// service's range.
    std::vector<uint16_t> keyFiles()
    {
        std::vector<uint16_t> fids;
        const card::IdRange range = m_service->getKeyReferenceRange();
        for (uint32_t reference = range.first; reference <= range.last && reference <= 0xFF; ++reference)
            fids.push_back(static_cast<uint16_t>(0x4C00 | reference));
        return fids;
    }

    std::string dump()
    {
        return run("OPENSC_CONF=" + m_dir + "/opensc.conf pkcs15-tool --dump 2>&1 | grep -v 'Using reader'");
    }

    CardState state()
    {
        CardState s;
        for (const char* name : kDirectories) {
            ByteVector content;
            EXPECT_EQ(m_service->readFile(app()->getTechnicalPath(name), content, true, true), 0u) << name;
            s.directories[name] = content;
        }
        for (uint16_t fid : keyFiles()) {
            ByteVector content;
            const dm::ObjectPath path({kMainAid, {0x3F, 0x00}, {0x50, 0x15}}, fid);
            if (m_service->readFile(path, content, true, true) == 0) s.keyFiles[fid] = content;
        }
        s.opensc = dump();
        s.privateKeys = app()->privateKeys.size();
        s.publicKeys = app()->publicKeys.size();
        s.certificates = app()->certificates.size();
        s.dataObjects = app()->opaqueDataObjects.size();
        return s;
    }

    /// The public key OpenSC reads for an identifier, as the DER SubjectPublicKeyInfo openssl writes of it; empty
    /// when either cannot read it.
    ByteVector openscPublicKey(const ByteVector& id)
    {
        std::string text = hex(id);
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string pem = m_dir + "/opensc-" + text + ".pem";
        run("OPENSC_CONF=" + m_dir + "/opensc.conf pkcs15-tool --read-public-key " + text + " >" + pem + " 2>&1");
        return spkiOf(pem, true);
    }
    /// The DER SubjectPublicKeyInfo of a PEM key file (private, or public with `isPublic`), as openssl writes it.
    ByteVector spkiOf(const std::string& pem, bool isPublic = false)
    {
        const std::string der = pem + ".der";
        std::remove(der.c_str());
        run("openssl pkey " + std::string(isPublic ? "-pubin " : "") + "-in " + pem + " -pubout -outform DER -out " +
            der + " 2>/dev/null");
        std::ifstream in(der, std::ios::binary);
        return ByteVector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static ByteVector sha1(const ByteVector& data)
    {
        ByteVector out(SHA_DIGEST_LENGTH);
        SHA1(data.data(), data.size(), out.data());
        return out;
    }

    /// Every directory file reads as DER in openssl; the names of those that do not.
    std::string notDer(const CardState& s)
    {
        std::string bad;
        for (const auto& [name, content] : s.directories) {
            const std::string file = m_dir + "/" + name + ".der";
            writeBytes(file, content);
            if (std::system(("openssl asn1parse -inform DER -in " + file + " >/dev/null 2>&1").c_str()) != 0)
                bad += name + std::string(" ");
        }
        return bad;
    }

    /// The card, the profile and the cache as they were before a refused change.
    void expectUnchanged(const CardState& before)
    {
        const CardState after = state();
        for (const auto& [name, content] : before.directories)
            EXPECT_EQ(hex(after.directories.at(name)), hex(content)) << name;
        // No public-key file of a key the card refused is left behind.
        EXPECT_EQ(after.keyFiles, before.keyFiles);
        EXPECT_EQ(notDer(after), "");
        EXPECT_EQ(after.opensc, before.opensc);
        EXPECT_EQ(after.privateKeys, before.privateKeys);
        EXPECT_EQ(after.publicKeys, before.publicKeys);
        EXPECT_EQ(after.certificates, before.certificates);
        EXPECT_EQ(after.dataObjects, before.dataObjects);
        for (const char* name : kDirectories) {
            const auto cached = m_cache.entries.find(card::buildFileCacheKey(app()->getTechnicalPath(name)));
            if (cached != m_cache.entries.end()) {
                EXPECT_EQ(hex(cached->second), hex(after.directories.at(name))) << name;
            }
        }
    }

    /// One row of the table: the change refused at each command of each kind in turn until it goes through.
    /// Between the kinds the change is undone, and the next kind starts from the card as it was.
    struct Row
    {
        std::string name;
        // "updateBinary" and "resize" of the directory files, "createFile" of any file, "keyFileWrite" (UPDATE
        // BINARY) of a new key's public-key file
        std::vector<std::string> refusals;
        std::function<uint32_t()> change;
        std::function<void()> undo;
    };
    void runRow(const Row& row)
    {
        for (size_t k = 0; k < row.refusals.size(); ++k) {
            const std::string& kind = row.refusals[k];
            const std::string command = kind == "keyFileWrite" ? "updateBinary" : kind;
            const std::vector<uint16_t> fids = kind == "keyFileWrite" ? keyFiles()
                                               : kind == "createFile" ? std::vector<uint16_t>()
                                                                      : directoryFiles();
            const CardState before = state();
            ASSERT_EQ(notDer(before), "");
            unsigned refused = 0;
            for (unsigned nth = 1;; ++nth) {
                SCOPED_TRACE(row.name + ": " + kind + " " + std::to_string(nth) + " refused");
                ASSERT_LT(nth, 40u) << "the change never goes through";
                arm(command, nth, fids);
                const uint32_t code = row.change();
                arm(command, 0, {});
                if (code == 0) break;
                ++refused;
                // The card's answer: memory full, or for CREATE FILE the card layer's general failure.
                EXPECT_EQ(code, command == "createFile" ? sc::kGenericFailure : sc::kMemoryFull);
                expectUnchanged(before);
                if (::testing::Test::HasFailure()) return;
            }
            std::printf("%s: %u refusals of %s, each undone\n", row.name.c_str(), refused, kind.c_str());
            EXPECT_GT(refused, 0u) << row.name << ": no " << kind << " to refuse";
            m_refused += refused;
            if (k + 1 < row.refusals.size()) {
                row.undo();
                const CardState undone = state();
                for (const auto& [name, content] : before.directories)
                    EXPECT_EQ(hex(withoutPadding(undone.directories.at(name))), hex(withoutPadding(content))) << name;
                EXPECT_EQ(undone.keyFiles, before.keyFiles);
                EXPECT_EQ(undone.opensc, before.opensc);
            }
        }
    }

    uint8_t userPin()
    {
        for (const auto& [id, credential] : m_service->getCredentialMap())
            if (credential && credential->_label == "User PIN") return id;
        return 0;
    }
    /// A key as the minidriver describes a new container's key: signing under the user PIN.
    void describe(dm::KeyObject& key, bool isPrivate, const std::string& label)
    {
        const dm::AccessCondition user(dm::AccessCondition::kUser, userPin(), 0);
        key.label = label;
        key.priv = isPrivate;
        key.modifiable = false;
        key.copyable = false;
        key.keyProperties = dm::KeyObject::KeyProperties(isPrivate ? 0x0B : 0x04);
        if (isPrivate) key.defaultCredentialId = userPin();
        key.keyOperations = dm::KeyObject::KeyOperations(isPrivate ? 0x004 : 0x040);
        if (isPrivate) key.keyOperationAccess[2] = user;
        key.path = dm::ObjectPath({kMainAid}, 0);
    }

    /// The application's object of `list` with the label.
    template <class List>
    auto* find(List& list, const std::string& label)
    {
        for (auto& object : list)
            if (object->label == label) return object.get();
        return static_cast<decltype(list.front().get())>(nullptr);
    }

    std::string m_dir;
    ByteVector m_certificate;
    cardtest::MapCache m_cache;
    pcsctest::Connection m_connection;
    std::unique_ptr<iso7816::SCardReader> m_reader;
    std::unique_ptr<ias::IasService> m_service;
    unsigned m_cases = 0;
    unsigned m_refused = 0;
};

TEST_F(DirectoryRewrites, EveryRefusedWriteLeavesTheCardAsItWas)
{
    pcsctest::SimulatorProcess simulator(m_dir + "/scenario.json");
    ASSERT_TRUE(open());
    const CardState initial = state();
    ASSERT_EQ(notDer(initial), "");
    ASSERT_NE(initial.opensc.find("Public EC Key [EC public key]"), std::string::npos) << initial.opensc;
    // A directory that shrinks keeps its size, so the resize of each directory is refused the first time it
    // grows; the later changes find room in it.
    const std::vector<std::string> growing{"resize", "updateBinary"};
    const std::vector<std::string> writing{"updateBinary"};
    const std::vector<std::string> fileCreation{"resize", "createFile", "updateBinary"};
    // An EC public key goes into a file of its own, which is created and written before the directory.
    const std::vector<std::string> ecPublic{"createFile", "keyFileWrite", "updateBinary"};

    auto removeKeys = [&](const std::string& label) {
        for (dm::PrivateKeyObject* key = find(app()->privateKeys, label); key; key = find(app()->privateKeys, label))
            ASSERT_EQ(m_service->removeKeyObject(6, key->getKeyType(), key->path), 0u);
        for (dm::PublicKeyObject* key = find(app()->publicKeys, label); key; key = find(app()->publicKeys, label))
            ASSERT_EQ(m_service->removeKeyObject(5, key->getKeyType(), key->path), 0u);
    };
    auto generate = [&](bool rsa, const std::string& label) -> uint32_t {
        std::unique_ptr<dm::PrivateKeyObject> privateKey;
        std::unique_ptr<dm::PublicKeyObject> publicKey;
        if (rsa) {
            privateKey = std::make_unique<dm::RsaPrivateKeyObject>();
            auto pub = std::make_unique<dm::RsaPublicKeyObject>();
            pub->publicExponent = {0x01, 0x00, 0x01};
            publicKey = std::move(pub);
        } else {
            auto priv = std::make_unique<dm::EcPrivateKeyObject>();
            auto pub = std::make_unique<dm::EcPublicKeyObject>();
            priv->ecParams = pub->ecParams = kP256;
            privateKey = std::move(priv);
            publicKey = std::move(pub);
        }
        describe(*privateKey, true, label);
        describe(*publicKey, false, label);
        privateKey->keySize = publicKey->keySize = rsa ? 2048 : 256;
        return m_service->generateKeyPair(privateKey.get(), publicKey.get(), 0, nullptr);
    };
    Pkey rsaKey, ecKey;
    {
        FILE* f = std::fopen((m_dir + "/import-rsa.pem").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        rsaKey.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
        std::fclose(f);
        f = std::fopen((m_dir + "/import-ec.pem").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ecKey.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
        std::fclose(f);
        ASSERT_TRUE(rsaKey && ecKey);
    }
    // The import of a key, as the minidriver does it: the private key, then its public key under its path.
    dm::ObjectPath importedRsa, importedEc;
    auto importPrivate = [&](bool rsa, const std::string& label) -> uint32_t {
        std::unique_ptr<dm::PrivateKeyObject> key;
        if (rsa) {
            auto k = std::make_unique<dm::RsaPrivateKeyObject>();
            k->publicModulus = bn(rsaKey.get(), OSSL_PKEY_PARAM_RSA_N);
            k->publicExponent = bn(rsaKey.get(), OSSL_PKEY_PARAM_RSA_E);
            k->primeP = bn(rsaKey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
            k->primeQ = bn(rsaKey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
            k->exponentP = bn(rsaKey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
            k->exponentQ = bn(rsaKey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
            k->coefficient = bn(rsaKey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
            key = std::move(k);
        } else {
            auto k = std::make_unique<dm::EcPrivateKeyObject>();
            k->ecParams = kP256;
            k->value = bn(ecKey.get(), OSSL_PKEY_PARAM_PRIV_KEY);
            key = std::move(k);
        }
        describe(*key, true, label);
        key->keySize = rsa ? 2048 : 256;
        const uint32_t code = m_service->createObject(key.get(), 0, nullptr);
        if (code == 0) (rsa ? importedRsa : importedEc) = key->path;
        return code;
    };
    auto importPublic = [&](bool rsa, const std::string& label) -> uint32_t {
        std::unique_ptr<dm::PublicKeyObject> key;
        const dm::PrivateKeyObject* partner = find(app()->privateKeys, label);
        if (!partner) return sc::kNotFound;
        if (rsa) {
            auto k = std::make_unique<dm::RsaPublicKeyObject>();
            k->publicModulus = bn(rsaKey.get(), OSSL_PKEY_PARAM_RSA_N);
            k->publicExponent = bn(rsaKey.get(), OSSL_PKEY_PARAM_RSA_E);
            key = std::move(k);
        } else {
            auto k = std::make_unique<dm::EcPublicKeyObject>();
            k->ecParams = kP256;
            ByteVector point(65);
            size_t length = 0;
            EVP_PKEY_get_octet_string_param(ecKey.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length);
            point.resize(length);
            k->ecPoint = point;
            key = std::move(k);
        }
        describe(*key, false, label);
        key->keySize = rsa ? 2048 : 256;
        key->id = partner->id;
        key->path = partner->path;
        return m_service->createObject(key.get(), 0, nullptr);
    };
    auto createCertificate = [&]() -> uint32_t {
        dm::X509CertificateObject certificate(ByteVector{0x45}, dm::ObjectPath(), "Enrolled certificate", false, false,
                                              true, true);
        certificate.value = m_certificate;
        return m_service->createObject(&certificate, 0, nullptr);
    };
    // A trusted root, as a write of msroots adds one: it shares the card's certificate directory.
    auto createRoot = [&]() -> uint32_t {
        dm::X509CertificateObject root(ByteVector{0x46}, dm::ObjectPath(), "Added root", false, false, true, true);
        root.category = dm::CertificateObject::kTrustedCategory;
        root.setTrusted(true);
        root.value = m_certificate;
        return m_service->createObject(&root, 0, nullptr);
    };
    auto removeRoot = [&]() -> uint32_t {
        for (auto* list : {&app()->trustedCertificates, &app()->certificates})
            if (dm::CertificateObject* root = find(*list, "Added root"))
                return m_service->removeObject(root->getObjectType(), root->path);
        return sc::kNotFound;
    };
    auto createData = [&]() -> uint32_t {
        dm::OpaqueDataObject object(dm::ObjectPath(), "Tessel app", "Created data", false, true, false, true);
        object.value = {'c', 'r', 'e', 'a', 't', 'e', 'd'};
        return m_service->createObject(&object, 0, nullptr);
    };
    auto removeCertificate = [&]() -> uint32_t {
        dm::CertificateObject* certificate = find(app()->certificates, "Enrolled certificate");
        return certificate ? m_service->removeObject(1, certificate->path) : sc::kNotFound;
    };
    auto removeData = [&]() -> uint32_t {
        dm::OpaqueDataObject* object = find(app()->opaqueDataObjects, "Created data");
        return object ? m_service->removeObject(0, object->path) : sc::kNotFound;
    };
    auto removeKey = [&](int kind, const std::string& label) -> uint32_t {
        dm::KeyObject* key = kind == 6 ? static_cast<dm::KeyObject*>(find(app()->privateKeys, label))
                                       : static_cast<dm::KeyObject*>(find(app()->publicKeys, label));
        return key ? m_service->removeKeyObject(kind, key->getKeyType(), key->path) : sc::kNotFound;
    };

    const std::vector<Row> rows{
        {"RSA key pair generated", growing, [&] { return generate(true, "Generated RSA"); },
         [&] { removeKeys("Generated RSA"); }},
        {"EC key pair generated", ecPublic, [&] { return generate(false, "Generated EC"); },
         [&] { removeKeys("Generated EC"); }},
        {"RSA private key imported", writing, [&] { return importPrivate(true, "Imported RSA"); }, {}},
        {"its public key", writing, [&] { return importPublic(true, "Imported RSA"); }, {}},
        {"EC private key imported", writing, [&] { return importPrivate(false, "Imported EC"); }, {}},
        {"its public key", ecPublic, [&] { return importPublic(false, "Imported EC"); },
         [&] { ASSERT_EQ(removeKey(5, "Imported EC"), 0u); }},
        {"certificate created", fileCreation, createCertificate, [&] { ASSERT_EQ(removeCertificate(), 0u); }},
        {"data object created", fileCreation, createData, [&] { ASSERT_EQ(removeData(), 0u); }},
        {"trusted root created", fileCreation, createRoot, [&] { ASSERT_EQ(removeRoot(), 0u); }},
        {"certificate removed", writing, removeCertificate, {}},
        {"trusted root removed", writing, removeRoot, {}},
        {"data object removed", writing, removeData, {}},
        {"generated RSA private key removed", writing, [&] { return removeKey(6, "Generated RSA"); }, {}},
        {"generated RSA public key removed", writing, [&] { return removeKey(5, "Generated RSA"); }, {}},
        {"generated EC private key removed", writing, [&] { return removeKey(6, "Generated EC"); }, {}},
        {"generated EC public key removed", writing, [&] { return removeKey(5, "Generated EC"); }, {}},
        {"imported RSA public key removed", writing, [&] { return removeKey(5, "Imported RSA"); }, {}},
        {"imported RSA private key removed", writing, [&] { return removeKey(6, "Imported RSA"); }, {}},
        {"imported EC public key removed", writing, [&] { return removeKey(5, "Imported EC"); }, {}},
        {"imported EC private key removed", writing, [&] { return removeKey(6, "Imported EC"); }, {}},
    };
    for (const Row& row : rows) {
        if (row.name == "certificate removed") {
            // Everything created: the card's own entries kept their bytes, and OpenSC reads the new keys' values
            // and folders as the card holds them.
            const CardState full = state();
            EXPECT_EQ(notDer(full), "");
            for (const char* name : {"PrKD", "PuKD", "CD"}) {
                const std::string was = hex(withoutPadding(initial.directories.at(name)));
                EXPECT_EQ(hex(full.directories.at(name)).compare(0, was.size(), was), 0) << name;
            }
            const std::string keys = run("OPENSC_CONF=" + m_dir + "/opensc.conf pkcs15-tool --list-keys 2>&1");
            size_t inFolder = 0;
            for (size_t at = keys.find("3f005015"); at != std::string::npos; at = keys.find("3f005015", at + 1))
                ++inFolder;
            EXPECT_EQ(inFolder, app()->privateKeys.size()) << keys;
            // Every public key reads in OpenSC as a key openssl takes, the new ones as the key their identifier
            // (the SHA-1 of the SubjectPublicKeyInfo) names.
            for (const auto& key : app()->publicKeys) {
                const ByteVector spki = openscPublicKey(key->id);
                EXPECT_FALSE(spki.empty()) << key->label;
                if (key->id.size() == 20) {
                    EXPECT_EQ(hex(sha1(spki)), hex(key->id)) << key->label;
                }
            }
            ASSERT_FALSE(::testing::Test::HasFailure());
        }
        runRow(row);
        ASSERT_FALSE(::testing::Test::HasFailure()) << row.name;
    }
    std::printf("%u cases, %u refusals undone\n", m_cases, m_refused);
    RecordProperty("refusalsUndone", static_cast<int>(m_refused));
    EXPECT_GE(m_refused, 20u);

    // Everything removed again: the card's directories hold what they held at first, and OpenSC and a fresh
    // service see the card as it was.
    const CardState last = state();
    for (const auto& [name, content] : initial.directories)
        EXPECT_EQ(hex(withoutPadding(last.directories.at(name))), hex(withoutPadding(content))) << name;
    EXPECT_EQ(last.opensc, initial.opensc);
    // No file of a new EC public key is left behind.
    EXPECT_TRUE(last.keyFiles.empty());
    m_service.reset();
    m_reader.reset();
    pcsctest::Connection fresh;
    ASSERT_EQ(fresh.open(), 0);
    iso7816::SCardReader reader(fresh.context, fresh.card, 0, true);
    ias::IasService service(&reader, iso7816::Aid(kMainAid.data(), kMainAid.size()),
                            iso7816::Aid(kSecondAid.data(), kSecondAid.size()), 0);
    ASSERT_EQ(service.loadCardProfile(), 0u);
    const dm::CardApplication& application = *service.getCardProfile()->applications.front();
    EXPECT_EQ(application.privateKeys.size(), initial.privateKeys);
    EXPECT_EQ(application.publicKeys.size(), initial.publicKeys);
    EXPECT_EQ(application.certificates.size(), initial.certificates);
    EXPECT_EQ(application.opaqueDataObjects.size(), initial.dataObjects);
}

TEST_F(DirectoryRewrites, ARefusedWriteOfThePinChangeTimeLeavesTheAuthenticationDirectoryAsItWas)
{
    // A PIN change the card accepted records its time in the PIN's entry. The card refusing each write of that
    // directory in turn: it keeps its old bytes, openssl reads it, OpenSC reads the card as before; the change that
    // goes through writes the new time, which OpenSC reads.
    pcsctest::SimulatorProcess simulator(m_dir + "/scenario.json");
    ASSERT_TRUE(open());
    dm::PasswordCredential* pin = nullptr;
    for (const auto& [id, credential] : m_service->getCredentialMap())
        if (credential && credential->_label == "User PIN") pin = dynamic_cast<dm::PasswordCredential*>(credential);
    ASSERT_NE(pin, nullptr);
    const std::string before = dump();
    ASSERT_NE(before.find("User PIN"), std::string::npos) << before;
    ByteVector initial;
    ASSERT_EQ(m_service->readFile(app()->getTechnicalPath("AOD"), initial, true, true), 0u);
    const std::vector<uint16_t> aod{app()->getTechnicalPath("AOD").id};
    // Each refusal leaves the directory as it was, and the log tells of it (the change itself succeeds).
    const std::string logDir = m_dir + "/logs";
    ASSERT_EQ(std::system(("mkdir -p " + logDir).c_str()), 0);
    scframework::core::g_pLogger =
        std::make_unique<scframework::core::Logger>(std::wstring(logDir.begin(), logDir.end()), 6);
    const auto logText = [&] {
        const std::wstring path = scframework::core::g_pLogger->filePath();
        std::ifstream in(std::string(path.begin(), path.end()), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const auto told = [](const std::string& text) {
        const std::string line = "the directory is left as it was: the card refused the rewrite";
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    unsigned refused = 0;
    for (unsigned nth = 1;; ++nth) {
        SCOPED_TRACE("UPDATE BINARY " + std::to_string(nth) + " refused");
        ASSERT_LT(nth, 10u) << "the new time never reaches the card";
        std::tm time{};
        time.tm_year = 130 + static_cast<int>(nth);  // a year the card's entry does not hold
        time.tm_mon = 4;
        time.tm_mday = 17;
        time.tm_hour = 9;
        pin->_pinAttribute.lastChangeTime = time;
        arm("updateBinary", nth, aod);
        // The PIN is changed whatever becomes of its time: the call does not fail for it.
        EXPECT_EQ(m_service->updateAuthObjectDirectory(*pin, 2), 0u);
        arm("updateBinary", 0, {});
        const CardState after = state();
        if (after.directories.at("AOD") != initial) {
            EXPECT_EQ(notDer(after), "");
            const std::string year = std::to_string(2030 + nth);
            const std::string pins = run("OPENSC_CONF=" + m_dir + "/opensc.conf pkcs15-tool --list-pins 2>&1");
            EXPECT_NE(pins.find("User PIN"), std::string::npos) << pins;
            ByteVector written = after.directories.at("AOD");
            const std::string text(written.begin(), written.end());
            EXPECT_NE(text.find(year + "0517"), std::string::npos) << hex(written);
            break;
        }
        ++refused;
        EXPECT_EQ(told(logText()), refused);
        EXPECT_EQ(notDer(after), "");
        EXPECT_EQ(after.opensc, before);
    }
    EXPECT_EQ(told(logText()), refused) << "the rewrite that went through is not a directory left as it was";
    scframework::core::g_pLogger.reset();
    std::printf("PIN change time: %u refusals of updateBinary, each undone (%zu bytes)\n", refused, initial.size());
    // The directory is written whole in pieces of 255 bytes: a refusal of any of them leaves the old bytes, the
    // pieces before it written back.
    EXPECT_GT(initial.size(), 255u);
    EXPECT_EQ(refused, (initial.size() + 254) / 255);
}

/// DER built by openssl's generator from a configuration.
ByteVector generated(const std::string& dir, const std::string& name, const std::string& configuration)
{
    const std::string conf = dir + "/" + name + ".cnf";
    const std::string der = dir + "/" + name + ".der";
    std::ofstream(conf) << configuration;
    if (std::system(("openssl asn1parse -genconf " + conf + " -out " + der + " -noout >/dev/null 2>&1").c_str()) != 0)
        return {};
    std::ifstream in(der, std::ios::binary);
    return ByteVector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(DirectoryRewrites, EntriesTheSystemCannotReadOrWriteBackKeepTheirPlaceAndBytes)
{
    // Behind the card's two public keys: an entry of a kind this system does not read (context tag 7), and an EC key
    // whose domain parameters are given by reference, which it reads but cannot write back.
    const std::string body =
        "[top]\nf0=SEQUENCE:coa\nf1=SEQUENCE:cka\nf2=EXPLICIT:1,SEQUENCE:attr\n"
        "[cka]\nf0=FORMAT:HEX,OCTETSTRING:A7\nf1=FORMAT:BITLIST,BITSTRING:6\n"
        "[attr]\nf0=SEQUENCE:path\nf1=INT:5\n[path]\nf0=FORMAT:HEX,OCTETSTRING:3F0050154C02\n";
    const ByteVector unknown =
        generated(m_dir, "unknown", "asn1=IMPLICIT:7,SEQUENCE:top\n" + body + "[coa]\nf0=UTF8:Unknown kind\n");
    const ByteVector byReference =
        generated(m_dir, "reference", "asn1=IMPLICIT:0,SEQUENCE:top\n" + body + "[coa]\nf0=UTF8:By reference\n");
    ASSERT_FALSE(unknown.empty());
    ASSERT_FALSE(byReference.empty());
    std::ifstream in(m_dir + "/scenario.json");
    nlohmann::json scenario = nlohmann::json::parse(in);
    ByteVector cardKeys;
    for (auto& file : scenario["files"])
        if (file["path"] == "3F00/5015/4403") {
            const std::string text = file["data"];
            for (size_t i = 0; i + 1 < text.size(); i += 2)
                cardKeys.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
            file["data"] = text + hex(unknown) + hex(byReference);
        }
    ASSERT_FALSE(cardKeys.empty());
    scenario["commandLog"] = m_dir + "/commands.log";
    std::ofstream(m_dir + "/kept.json") << scenario.dump();
    pcsctest::SimulatorProcess simulator(m_dir + "/kept.json");
    ASSERT_TRUE(open());
    ASSERT_EQ(app()->publicKeys.size(), 3u);
    const CardState initial = state();
    EXPECT_NE(initial.opensc.find("Public EC Key [EC public key]"), std::string::npos) << initial.opensc;

    // Nothing changed: no directory is written, whatever the system would write for the card's entries.
    const size_t before = pcsctest::readLines(m_dir + "/commands.log").size();
    for (int kind : {0, 1, 5, 6}) EXPECT_EQ(m_service->rewriteDirectoryFile(kind, {}), 0u) << kind;
    const std::vector<std::string> commands = pcsctest::readLines(m_dir + "/commands.log");
    for (size_t i = before; i < commands.size(); ++i)
        EXPECT_NE(commands[i].substr(2, 2), "D6") << "written: " << commands[i];

    // A new key pair: its entry follows the card's own, which keep their bytes, and the two entries kept as they are
    // stay behind it; OpenSC reads the card's EC key from its file and the new key's value from its entry.
    auto privateKey = std::make_unique<dm::EcPrivateKeyObject>();
    auto publicKey = std::make_unique<dm::EcPublicKeyObject>();
    privateKey->ecParams = publicKey->ecParams = kP256;
    describe(*privateKey, true, "New EC key");
    describe(*publicKey, false, "New EC key");
    ASSERT_EQ(m_service->generateKeyPair(privateKey.get(), publicKey.get(), 0, nullptr), 0u);
    ByteVector pukdf;
    ASSERT_EQ(m_service->readFile(app()->getTechnicalPath("PuKD"), pukdf, true, true), 0u);
    pukdf = withoutPadding(pukdf);
    ByteVector tail = unknown;
    tail.insert(tail.end(), byReference.begin(), byReference.end());
    ASSERT_GT(pukdf.size(), cardKeys.size() + tail.size());
    EXPECT_EQ(hex(ByteVector(pukdf.begin(), pukdf.begin() + static_cast<long>(cardKeys.size()))), hex(cardKeys));
    EXPECT_EQ(hex(ByteVector(pukdf.end() - static_cast<long>(tail.size()), pukdf.end())), hex(tail));
    EXPECT_EQ(notDer(state()), "");
    const std::string listed =
        run("OPENSC_CONF=" + m_dir + "/opensc.conf pkcs15-tool --list-public-keys --list-keys 2>&1");
    EXPECT_NE(listed.find("Public EC Key [New EC key]"), std::string::npos) << listed;
    EXPECT_NE(listed.find("Private EC Key [New EC key]"), std::string::npos) << listed;
    EXPECT_EQ(hex(openscPublicKey({0xA2})), hex(spkiOf(m_dir + "/card/ec.pem")));
    EXPECT_EQ(hex(openscPublicKey(publicKey->id)), hex(publicKey->_publicKeyInfo));

    // Removed again: the directory holds what it held, OpenSC sees the card as it was, a fresh reading finds the
    // card's three readable keys.
    ASSERT_EQ(m_service->removeKeyObject(6, datamodel::kKeyTypeEc, privateKey->path), 0u);
    ASSERT_EQ(m_service->removeKeyObject(5, datamodel::kKeyTypeEc, publicKey->path), 0u);
    const CardState last = state();
    for (const auto& [name, content] : initial.directories)
        EXPECT_EQ(hex(withoutPadding(last.directories.at(name))), hex(withoutPadding(content))) << name;
    EXPECT_EQ(last.opensc, initial.opensc);
    EXPECT_EQ(app()->publicKeys.size(), 3u);
}

}  // namespace
