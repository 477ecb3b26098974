// A PKCS#15 card personalised from openssl-made keys and certificates, read through real PC/SC: our
// mapping must find every label, identifier, path, usage and access rule the personalisation declared,
// must agree with OpenSC's pkcs15-tool field by field, and must write directory files that openssl
// parses and that read back to the same objects.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "scframework/pkcs15map/CiaInfo.h"
#include "tests/pcsc/SimulatorProcess.h"
#include "tests/pkcs15map/CardContent.h"

using namespace pkcs15test;
using scframework::platform::pcsc;

namespace {

// Returns what the command writes to standard output, and an empty string when the shell can't be
// started. The exit status is dropped, so callers judge by the text alone. Standard error is not
// captured here; a caller adds 2>&1 to see it or sends it to /dev/null to keep it out of the data.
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

// Binary mode keeps the bytes as given, with no newline translation, which is what lets writeBytes
// send DER through this function. The result is false when the file can't be opened.
bool writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

bool writeBytes(const std::string& path, const Bytes& bytes)
{
    // The iterator pair sets the length, so zero bytes inside the DER don't cut the string short.
    return writeText(path, std::string(bytes.begin(), bytes.end()));
}

// Owns one PC/SC context and one card handle for the length of a scope. open() must succeed before
// transmit() or readFile() is used, since both rely on the handle and on the protocol agreed
// there.
struct Card
{
    SCARDCONTEXT context = 0;
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;

    bool open()
    {
        // The context has to exist before a reader can be connected. If the connect then fails,
        // the context stays stored and the destructor still releases it.
        if (pcsc().establishContext(SCARD_SCOPE_USER, &context) != 0) return false;
        // Shared mode lets pkcs15-tool connect to the same card later in the test while this
        // handle is still open. Offering both protocols leaves the choice to the connection, and
        // transmit() must use the one reported back.
        return pcsc().connect(context, pcsctest::kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                              &handle, &protocol) == 0;
    }
    ~Card()
    {
        // The handle goes before the context it was opened in. Zero means the step was never
        // reached, so a half-finished open() is cleaned up correctly too.
        if (handle) pcsc().disconnect(handle, SCARD_LEAVE_CARD);
        if (context) pcsc().releaseContext(context);
    }

    // Sends one command and splits the two trailing status bytes off the reply. A reply of 01 02
    // 90 00 has length 4, gives sw = 0x90 << 8 | 0x00 = 0x9000 and returns 01 02. An empty result
    // with sw 0 means the exchange failed or the reply had no room for a status.
    Bytes transmit(const Bytes& command, uint16_t& sw)
    {
        // Large enough for the 256 data bytes and two status bytes of a short response.
        BYTE response[300];
        DWORD length = sizeof response;
        // Cleared first so that a failed exchange can't leave the status of an earlier command for
        // the caller to read as success.
        sw = 0;
        if (pcsc().transmit(handle, protocol, command.data(), static_cast<DWORD>(command.size()), response, &length) !=
                0 ||
            length < 2)
            return {};
        sw = static_cast<uint16_t>(response[length - 2] << 8 | response[length - 1]);
        return Bytes(response, response + length - 2);
    }

    /// SELECT by path from the MF (P1 08), then READ BINARY to the end of the file. Empty when not found.
    Bytes readFile(const Bytes& path)
    {
        // P2 0C asks the card for no file control information, so the status word alone tells
        // whether the file was found.
        Bytes select{0x00, 0xA4, 0x08, 0x0C};
        // Selection by path from the MF takes the path without the MF's own identifier. For 3F 00
        // 2F 00, skip is 2, the length byte becomes 2 and the data is 2F 00. A path that doesn't
        // start with 3F 00 is sent whole.
        const size_t skip = path.size() >= 2 && path[0] == 0x3F && path[1] == 0x00 ? 2 : 0;
        select.push_back(static_cast<uint8_t>(path.size() - skip));
        select.insert(select.end(), path.begin() + static_cast<long>(skip), path.end());
        uint16_t sw = 0;
        transmit(select, sw);
        if (sw != 0x9000) return {};
        Bytes content;
        for (;;) {
            // The offset is the number of bytes read so far, high byte in P1 and low byte in P2;
            // P1 can carry it while its top bit is clear, up to 0x7FFF. With 0xE0 (224) bytes per
            // read, the second command asks at 00 E0 and the third at 01 C0 (448).
            const Bytes read{0x00, 0xB0, static_cast<uint8_t>(content.size() >> 8),
                             static_cast<uint8_t>(content.size() & 0xFF), 0xE0};
            const Bytes data = transmit(read, sw);
            content.insert(content.end(), data.begin(), data.end());
            // Data is appended before this test, so the last, partial block is kept. A 300-byte
            // file gives 224 and then 76 bytes, and the short block ends the loop. Status 6282
            // reports that the end of the file came before the requested length, so its data
            // counts but nothing follows; another status other than 9000 stops the loop with what
            // was read until then.
            if ((sw != 0x9000 && sw != 0x6282) || data.size() < 0xE0 || sw == 0x6282) break;
        }
        return content;
    }
};

// A template because the members of CIOChoice have different types, while this code needs just
// choiceId, pathCid and path from them. A null pointer, objects stored in place of a path, or a
// path given in another form than a file identifier or path yields an empty result.
template <class PathOrObjects>
Bytes directoryPath(const PathOrObjects* p)
{
    if (!p || p->choiceId != PathOrObjects::pathCid || !p->path) return {};
    const auto& choice = p->path->efidOrTagChoice;
    if (choice.choiceId != scframework::iso7816_15::PathChoice::efidOrPathCid || !choice.efidOrPath) return {};
    // The length is passed explicitly because paths contain zero bytes, as in 3F 00.
    return Bytes(choice.efidOrPath->c_ustr(), choice.efidOrPath->c_ustr() + choice.efidOrPath->Len());
}

/// pkcs15-tool's output as blocks: the heading line and its "name: value" fields.
struct Block
{
    std::string heading;
    // A name that occurs twice in one block keeps its last value, because parseDump assigns
    // through the map's index operator.
    std::map<std::string, std::string> fields;
};

// Tells headings from fields by the first character: a tab marks a field of the latest heading,
// and anything else opens a new block. Blank lines are skipped and don't close a block.
std::vector<Block> parseDump(const std::string& text)
{
    std::vector<Block> blocks;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] != '\t') {
            blocks.push_back({line, {}});
            continue;
        }
        // A field before the first heading belongs to no block, and back() on an empty vector
        // would be undefined.
        if (blocks.empty()) continue;
        // Splitting at the first colon leaves later ones in the value: "Length : min_len:4,
        // max_len:8" becomes the name "Length" and the value "min_len:4, max_len:8".
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto trim = [](std::string s) {
            const size_t a = s.find_first_not_of(" \t");
            const size_t b = s.find_last_not_of(" \t\r");
            // Text made up of blanks has no first character to keep and becomes empty; without
            // this case the position arithmetic would run on npos.
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        };
        blocks.back().fields[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    return blocks;
}

// The heading must match in full, and the first match wins. The pointer refers into the caller's
// vector, so it holds as long as that vector is alive and unchanged. Callers assert on null before
// they read fields.
const Block* findBlock(const std::vector<Block>& blocks, const std::string& heading)
{
    for (const auto& b : blocks)
        if (b.heading == heading) return &b;
    return nullptr;
}

// hex() writes capitals while the tool's output is compared in small letters, so expected values
// pass through here first.
std::string lower(std::string s)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Two digits are the minimum, not the limit: 0x1 gives "[0x01]", 0x26 gives "[0x26]" and 0x204
// gives "[0x204]". Comparisons that cut the tool's text to six characters therefore rely on a
// value of at most 0xFF.
std::string bracketHex(unsigned long value)
{
    char text[16];
    std::snprintf(text, sizeof text, "[0x%02lX]", value);
    return text;
}

// The marker makes a missing field fail its comparison with a readable message, and keeps it
// distinct from a field that is present but empty.
std::string field(const Block& block, const std::string& name)
{
    const auto it = block.fields.find(name);
    return it == block.fields.end() ? std::string("<absent>") : it->second;
}

// The card's key access bits (the order pkcs15-tool prints) of data-model key properties.
unsigned long cardAccessFlags(const datamodel::KeyObject::KeyProperties& p)
{
    // Bits 1 and 2 change places between the data model and the card; the others keep their
    // position. The RSA key's 0x1D comes from model bits 0, 1, 3 and 4: 0x01 | 0x04 | 0x08 | 0x10.
    return (p.test(0) ? 0x01 : 0) | (p.test(2) ? 0x02 : 0) | (p.test(1) ? 0x04 : 0) | (p.test(3) ? 0x08 : 0) |
           (p.test(4) ? 0x10 : 0);
}

// Spells a rule the way pkcs15-tool prints it: operation names joined by commas, then a colon and
// the credential's identifier, then a semicolon. Mask 644 is 4 + 128 + 512, bits 2, 7 and 9, so
// with PIN 1 the text is "execute,pso_decrypt,int_auth:01;". A credential that isn't in the map
// leaves out the colon part.
std::string accessRuleText(const datamodel::AccessConditionRule& rule, const datamodel::CredentialMap& credentials)
{
    // The position in this table is the operation's bit number, so the order must follow the bits
    // of _operations, and the loop bound of 11 must follow the table's length.
    static const char* names[] = {"read",       "update",      "execute",     "delete",   "attribute", "pso_cds",
                                  "pso_verify", "pso_decrypt", "pso_encrypt", "int_auth", "ext_auth"};
    std::string text;
    for (size_t i = 0; i < 11; ++i)
        if (rule._operations.test(i)) text += std::string(text.empty() ? "" : ",") + names[i];
    const auto it = credentials.find(rule._accessCondition._credentialID);
    if (it != credentials.end()) text += ":" + lower(hex(it->second->_extendedID));
    return text + ";";
}

// Turns the tool's PEM output into DER so it can be compared byte for byte with the expected
// certificate. Text without a readable certificate gives an empty result, which then fails the
// comparison.
Bytes pemCertificate(const std::string& text)
{
    // The memory BIO reads straight from the string without copying it, so the text must stay
    // alive until the BIO is freed.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return {};
    // Starting from null makes i2d_X509 allocate the buffer itself, which is why it is released
    // with OPENSSL_free. A failed encoding gives a count of zero or less, and the range below is
    // then empty.
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

class Pkcs15CardOverPcsc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folder holds the simulator's scenario and the expected values, and the test later
        // puts its OpenSC configuration and DER files there as well. If it is empty, the fatal
        // assertion keeps the test body from running.
        m_dir = pcsctest::personaliseCard("pkcs15", pcsctest::Personaliser::Pkcs15);
        ASSERT_FALSE(m_dir.empty()) << "personalise.py made no card";
        std::ifstream in(m_dir + "/expected.json");
        m_expected = nlohmann::json::parse(in);
    }
    // Runs after the test body, when its simulator and card objects have already been destroyed.
    void TearDown() override { pcsctest::removeCardFolder(m_dir); }

    std::string m_dir;
    // Hexadecimal strings in the same letter case as hex() produces, since they are compared
    // directly: the RSA modulus, the EC point and the certificates by name.
    nlohmann::json m_expected;
};

TEST_F(Pkcs15CardOverPcsc, MapsTheCardAndAgreesWithOpenSC)
{
    // Declared before the card so that it is destroyed after it: the card disconnects while the
    // simulator object still exists.
    pcsctest::SimulatorProcess simulator(m_dir + "/scenario.json");
    // The connection in open() needs a card in the reader, so the test waits for it first.
    ASSERT_TRUE(pcsctest::waitForCard(true));
    Card card;
    ASSERT_TRUE(card.open());

    // The application through EF.DIR, its directories through the object directory.
    const Bytes dir = card.readFile({0x3F, 0x00, 0x2F, 0x00});
    // The same EF.DIR bytes are decoded twice: as the raw record, which supplies the application's
    // path, and below through the mapping, which supplies its name and AID.
    scframework::iso7816_15::DIRRecord record;
    ASSERT_NO_THROW(pkcs15map::decodeDer(dir, record));
    ASSERT_NE(record.path, nullptr);
    const Bytes appPath(record.path->c_ustr(), record.path->c_ustr() + record.path->Len());
    const auto applications = pkcs15map::decodeDirRecords(dir);
    ASSERT_EQ(applications.size(), 1u);
    EXPECT_EQ(applications[0]->name, "Tessel PKCS-15");
    EXPECT_EQ(hex(applications[0]->getAid()), "A000000063504B43532D3135");
    // Builds a full path by appending a file identifier to the application's path. It copies
    // appPath on each call, so that stays unchanged.
    auto under = [&appPath](std::initializer_list<uint8_t> fid) {
        Bytes p = appPath;
        p.insert(p.end(), fid);
        return p;
    };
    Application app;
    // 5031 is the object directory file of PKCS#15. Its entries are DER elements placed one after
    // another, so they must be split before each is decoded as one choice that points to a
    // directory file.
    for (const Bytes& object : pkcs15map::splitDerObjects(card.readFile(under({0x50, 0x31})))) {
        scframework::iso7816_15::CIOChoice choice;
        ASSERT_NO_THROW(pkcs15map::decodeDer(object, choice));
        using C = scframework::iso7816_15::CIOChoice;
        switch (choice.choiceId) {
            case C::authObjectsCid:
                app.aodf = card.readFile(directoryPath(choice.authObjects));
                break;
            case C::privateKeysCid:
                app.prkdf = card.readFile(directoryPath(choice.privateKeys));
                break;
            case C::publicKeysCid:
                app.pukdf = card.readFile(directoryPath(choice.publicKeys));
                break;
            case C::certificatesCid:
                app.cdf = card.readFile(directoryPath(choice.certificates));
                break;
            case C::dataContainerObjectsCid:
                app.dodf = card.readFile(directoryPath(choice.dataContainerObjects));
                break;
            // Other kinds of object have no place in Application and are passed over.
            default:
                break;
        }
    }
    ASSERT_FALSE(app.aodf.empty());
    ASSERT_FALSE(app.prkdf.empty());
    // Maps the directory files collected above, so it has to come after the loop that fills them.
    app.map();

    // What the personalisation declared.
    ASSERT_EQ(app.credentials.size(), 4u);
    struct Pin
    {
        const char* label;
        int purpose;
        int id;
        int card;
        bool local;
        int se;
    };
    // The rows follow the order of the entries in the card's directory. The id column is checked
    // twice, as the numeric credential identifier and as the single byte of the extended one.
    const Pin pins[] = {{"User PIN", 1, 1, 0x81, true, 1},
                        {"User PUK", 2, 2, 0x82, true, 0},
                        {"Security Officer PIN", 3, 3, 0x83, false, 0}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(pins[i].label);
        // The list holds different kinds of credential behind one pointer type. The cast gives
        // null for a wrong kind, and the assertion then stops the test before the pointer is used.
        auto* p = dynamic_cast<datamodel::PasswordCredential*>(app.credentials[i].get());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->_label, pins[i].label);
        EXPECT_EQ(p->_secretPurpose, pins[i].purpose);
        EXPECT_EQ(p->_credentialID, pins[i].id);
        EXPECT_EQ(p->_extendedID, Bytes{static_cast<uint8_t>(pins[i].id)});
        EXPECT_EQ(p->_cardCredentialID, pins[i].card);
        EXPECT_EQ(p->_local, pins[i].local);
        EXPECT_EQ(p->_se, pins[i].se);
        EXPECT_EQ(p->_pinAttribute.minSize, 4);
        EXPECT_EQ(p->_pinAttribute.maxSize, 8);
        EXPECT_EQ(p->_pinAttribute.reservedSize, 8);
        EXPECT_EQ(p->_pinAttribute.format, 1);
        EXPECT_TRUE(p->_pinAttribute.padded);
        EXPECT_EQ(p->_pinAttribute.paddingChar, 0xFF);
        EXPECT_TRUE(p->_pinAttribute.initialized);
        EXPECT_EQ(core::formatTime(p->_pinAttribute.lastChangeTime, "%Y%m%d%H%M%S"), "20240131120000");
    }
    auto* bio = dynamic_cast<datamodel::BiometricCredential*>(app.credentials[3].get());
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(bio->_label, "Fingerprint");
    EXPECT_EQ(bio->_secretType, datamodel::kSecretBiometric);
    EXPECT_EQ(bio->_credentialID, 4);
    EXPECT_EQ(bio->_cardCredentialID, 0x11);
    ASSERT_EQ(bio->_bioInfoList.size(), 1u);
    EXPECT_EQ(bio->_bioInfoList.front(), (datamodel::BioInfo{0x91, 8, 5}));

    // New biometric templates written into the card's directory read back as written; the other
    // entries keep their bytes.
    const Bytes rewrittenBio = pkcs15map::updateAodfBiometricEntries(app.aodf, *bio, {{0x92, 2, 3}});
    ASSERT_FALSE(rewrittenBio.empty());
    const auto beforeEntries = pkcs15map::splitDerObjects(app.aodf);
    const auto afterEntries = pkcs15map::splitDerObjects(rewrittenBio);
    ASSERT_EQ(afterEntries.size(), beforeEntries.size());
    // Stops before the last entry, the biometric one that was rewritten. Writing i + 1 on the left
    // avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < afterEntries.size(); ++i) EXPECT_EQ(afterEntries[i], beforeEntries[i]);
    // Decoded with the same numbers, security environment identifiers and base as the card's own
    // directory, so the differences come from the rewritten entry.
    const auto bioAgain = pkcs15map::decodeAodf(rewrittenBio, app.numbers, app.seIds, app.base);
    auto* face = dynamic_cast<datamodel::BiometricCredential*>(bioAgain.back().get());
    ASSERT_NE(face, nullptr);
    // The same entry with another template now decodes to another secret type: {0x91, 8, 5} gave
    // the general biometric one, {0x92, 2, 3} gives the facial one.
    EXPECT_EQ(face->_secretType, datamodel::kSecretBiometricFacial);
    EXPECT_EQ(face->_bioInfoList, (std::list<datamodel::BioInfo>{{0x92, 2, 3}}));

    // ecParams is expected to hold the complete DER element, tag and length included.
    const Bytes p256{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    ASSERT_EQ(app.privateKeys.size(), 2u);
    const auto& rsa = *app.privateKeys[0];
    EXPECT_EQ(rsa.label, "RSA key");
    EXPECT_TRUE(rsa.priv);
    EXPECT_EQ(rsa.id, Bytes{0xA1});
    EXPECT_EQ(rsa.keySize, 2048u);
    // Compared further down with the Usage value OpenSC prints, so the bits are those of the
    // PKCS#15 key usage flags: 0x26 is 0x02 decrypt, 0x04 sign and 0x20 unwrap.
    EXPECT_EQ(rsa.keyOperations.to_ulong(), 0x26u);
    EXPECT_EQ(cardAccessFlags(rsa.keyProperties), 0x1Du);
    EXPECT_EQ(rsa.keyGen, 1);
    EXPECT_EQ(rsa.defaultCredentialId, 1);
    // A private key's path.id is the key reference, not a file identifier, so the path is written
    // without it. Public keys stored in files pass true, which appends the identifier: 3F005015
    // and 4C02 become 3F0050154C02.
    EXPECT_EQ(pathHex(rsa.path, false), "3F005015");
    EXPECT_EQ(rsa.path.id, 1);
    EXPECT_FALSE(rsa.destroyable);
    EXPECT_EQ(rulesText(rsa.accessConditionRules), "[644:1,1,1]");  // execute, pso-decipher, int-auth by PIN 1
    // A cast to a reference throws std::bad_cast when the object is of another class, which fails
    // the test at this point.
    const auto& ec = dynamic_cast<const datamodel::EcPrivateKeyObject&>(*app.privateKeys[1]);
    EXPECT_EQ(ec.label, "EC key");
    EXPECT_EQ(ec.keySize, 256u);
    EXPECT_EQ(ec.ecParams, p256);
    EXPECT_EQ(ec.keyOperations.to_ulong(), 0x204u);
    EXPECT_EQ(ec.path.id, 2);
    EXPECT_EQ(rulesText(ec.accessConditionRules), "[36:1,1,1]");  // execute, pso-cds by PIN 1

    ASSERT_EQ(app.publicKeys.size(), 2u);
    const auto& rsaPublic = dynamic_cast<const datamodel::RsaPublicKeyObject&>(*app.publicKeys[0]);
    EXPECT_TRUE(rsaPublic.directValue);
    // A DER INTEGER is signed. The top bit of a 2048-bit modulus is set, so the encoding puts a
    // zero byte in front, and the mapping is expected to keep it.
    EXPECT_EQ(hex(rsaPublic.publicModulus), "00" + m_expected["modulus"].get<std::string>());
    EXPECT_EQ(hex(rsaPublic.publicExponent), "010001");
    EXPECT_EQ(rsaPublic.keyOperations.to_ulong(), 0x51u);
    const auto& ecPublic = dynamic_cast<const datamodel::EcPublicKeyObject&>(*app.publicKeys[1]);
    EXPECT_EQ(ecPublic.ecParams, p256);
    EXPECT_EQ(pathHex(ecPublic.path, true), "3F0050154C02");
    // The file holds the key's SubjectPublicKeyInfo, which ends with the point.
    const Bytes pointFile = card.readFile({0x3F, 0x00, 0x50, 0x15, 0x4C, 0x02});
    // An uncompressed P-256 point is one leading byte and two coordinates of 32 bytes, 65 in
    // total. The check also keeps end() - 65 inside the buffer.
    ASSERT_GE(pointFile.size(), 65u);
    EXPECT_EQ(hex(Bytes(pointFile.end() - 65, pointFile.end())), m_expected["ecPoint"].get<std::string>());

    ASSERT_EQ(app.certificates.size(), 3u);
    const char* certNames[] = {"rsa", "ec", "ca"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(certNames[i]);
        const auto& c = *app.certificates[i];
        EXPECT_TRUE(c.copyable);
        // The CA certificate, third in the list, is the one that must be marked as trusted.
        EXPECT_EQ(c.isTrusted(), i == 2);
        // The certificate lies where the mapped path says.
        Bytes path;
        // The mapped path keeps the directories as a list and the file identifier as a number, so
        // the number is split into high and low byte: 0x4C02 would become 4C 02.
        for (const auto& component : c.path.adfList) path.insert(path.end(), component.begin(), component.end());
        path.push_back(static_cast<uint8_t>(c.path.id >> 8));
        path.push_back(static_cast<uint8_t>(c.path.id));
        EXPECT_EQ(hex(card.readFile(path)), m_expected["certificates"][certNames[i]].get<std::string>());
    }

    ASSERT_EQ(app.dataObjects.size(), 2u);
    EXPECT_EQ(app.dataObjects[0]->application, "Tessel app");
    EXPECT_EQ(pkcs15map::oidDerToText(app.dataObjects[0]->applicationOID), "1.3.6.1.4.1.99999.1");
    // Mask 1 is read and mask 2 is update, by the bit order in accessRuleText. The first object
    // names no credential for reading and the user PIN for updating; the second needs the user PIN
    // for reading and credential 3, the security officer PIN, for updating.
    EXPECT_EQ(rulesText(app.dataObjects[0]->accessConditionRules), "[1:0,0,0][2:1,1,1]");
    EXPECT_EQ(rulesText(app.dataObjects[1]->accessConditionRules), "[1:1,1,1][2:1,3,3]");
    EXPECT_TRUE(app.dataObjects[1]->priv);

    // OpenSC, through the same pcscd, field by field.
    const std::string conf = m_dir + "/opensc.conf";
    // The environment variable points the tool at this file, so the result doesn't depend on the
    // machine's own configuration. The setting allows OpenSC's default driver to take a card that
    // no specific driver recognises.
    ASSERT_TRUE(writeText(conf, "app default {\n  enable_default_driver = true;\n}\n"));
    const std::string env = "OPENSC_CONF=" + conf + " ";
    // Messages from standard error become headings without fields, which the exact heading lookups
    // don't ask for.
    const auto dump = parseDump(run(env + "pkcs15-tool --dump 2>&1"));
    const auto pinList = parseDump(run(env + "pkcs15-tool --list-pins 2>&1"));
    const auto map = app.credentialMap();
    // Indexed by the PIN attribute's format, so the order matters: the card's PINs have format 1
    // and must show as "ascii-numeric".
    static const char* types[] = {"bcd", "ascii-numeric", "utf8", "half-nibble-bcd", "iso9564-1"};
    // Both commands print PINs in the same block form, so the same checks run over each output.
    // The list holds pointers, which avoids copying the blocks.
    for (const auto* blocks : {&dump, &pinList}) {
        for (const auto& credential : app.credentials) {
            auto* p = dynamic_cast<const datamodel::PasswordCredential*>(credential.get());
            if (!p) continue;
            SCOPED_TRACE(p->_label);
            const Block* b = findBlock(*blocks, "PIN [" + p->_label + "]");
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(field(*b, "ID"), lower(hex(p->_extendedID)));
            const auto& a = p->_pinAttribute;
            char length[64];
            std::snprintf(length, sizeof length, "min_len:%d, max_len:%d, stored_len:%d", a.minSize, a.maxSize,
                          a.reservedSize);
            EXPECT_EQ(field(*b, "Length"), length);
            char reference[32];
            // Decimal first and then hexadecimal: the user PIN's reference 0x81 becomes "129
            // (0x81)".
            std::snprintf(reference, sizeof reference, "%d (0x%02X)", p->_cardCredentialID, p->_cardCredentialID);
            EXPECT_EQ(field(*b, "Reference"), reference);
            EXPECT_EQ(field(*b, "Type"), types[a.format]);
            char pad[8];
            std::snprintf(pad, sizeof pad, "0x%02X", a.paddingChar);
            EXPECT_EQ(field(*b, "Pad char"), pad);
            const bool unblocking = p->_secretPurpose == datamodel::kPurposeLocalUnblock ||
                                    p->_secretPurpose == datamodel::kPurposeGlobalUnblock;
            // Rebuilds the card's PIN flags from the mapped attributes. The user PIN is local,
            // initialised and padded, which gives 0x02 | 0x10 | 0x20 = 0x32, plus 0x01 if it is
            // case-sensitive.
            const unsigned long flags = (a.caseSensitive ? 0x01 : 0) | (p->_local ? 0x02 : 0) |
                                        (a.initialized ? 0x10 : 0) | (a.padded ? 0x20 : 0) | (unblocking ? 0x40 : 0) |
                                        (p->_secretPurpose == datamodel::kPurposeSecurityOfficer ? 0x80 : 0);
            // Six characters are the bracketed value with two digits, as in "[0x32]". Whatever the
            // tool prints after it is not compared.
            EXPECT_EQ(field(*b, "Flags").substr(0, 6), bracketHex(flags));
        }
    }
    for (const auto& key : app.privateKeys) {
        SCOPED_TRACE(key->label);
        const Block* b = findBlock(
            dump, std::string(key->_keyType == 1 ? "Private RSA Key [" : "Private EC Key [") + key->label + "]");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(field(*b, "Object Flags").substr(0, 6), bracketHex((key->priv ? 1 : 0) | (key->modifiable ? 2 : 0)));
        // Usage can need three digits, so the cut follows the expected text: "[0x204]" for the EC
        // key is seven characters, where a fixed six would lose the bracket.
        EXPECT_EQ(field(*b, "Usage").substr(0, bracketHex(key->keyOperations.to_ulong()).size()),
                  bracketHex(key->keyOperations.to_ulong()));
        EXPECT_EQ(field(*b, "Access Flags").substr(0, 6), bracketHex(cardAccessFlags(key->keyProperties)));
        EXPECT_EQ(field(*b, "ID"), lower(hex(key->id)));
        EXPECT_EQ(field(*b, "Path"), lower(pathHex(key->path, false)));
        char ref[32];
        std::snprintf(ref, sizeof ref, "%d (0x%02X)", key->path.id, key->path.id);
        EXPECT_EQ(field(*b, "Key ref"), ref);
        // The model's field counts the other way round: zero means the key is native to the card.
        EXPECT_EQ(field(*b, "Native"), key->native == 0 ? "yes" : "no");
        // at() throws when the key names a credential that wasn't mapped, so a dangling reference
        // fails the test.
        EXPECT_EQ(field(*b, "Auth ID"), lower(hex(map.at(key->defaultCredentialId)->_extendedID)));
        if (key->_keyType == 1) {
            EXPECT_EQ(field(*b, "ModLength"), std::to_string(key->keySize));
        }
        // OpenSC prints the card's own rules; ours add the defaults after them.
        if (b->fields.count("Access Rules")) {
            std::string rules;
            for (const auto& rule : key->accessConditionRules) {
                rules += accessRuleText(rule, map);
                // Rules are added until the text is as long as the tool's, which leaves out the
                // defaults at the end. If the card's rules differ in content or order, the
                // comparison after the loop still fails.
                if (rules.size() >= field(*b, "Access Rules").size()) break;
            }
            EXPECT_EQ(field(*b, "Access Rules"), rules);
        }
    }
    for (const auto& key : app.publicKeys) {
        SCOPED_TRACE(key->label);
        const Block* b = findBlock(
            dump, std::string(key->_keyType == 1 ? "Public RSA Key [" : "Public EC Key [") + key->label + "]");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(field(*b, "Usage").substr(0, bracketHex(key->keyOperations.to_ulong()).size()),
                  bracketHex(key->keyOperations.to_ulong()));
        EXPECT_EQ(field(*b, "Access Flags").substr(0, 6), bracketHex(cardAccessFlags(key->keyProperties)));
        EXPECT_EQ(field(*b, "ID"), lower(hex(key->id)));
        // The tool prints DirectValue for a key held in the directory entry itself. Its presence
        // must agree with the mapping, and the path is compared just for keys that lie in a file.
        EXPECT_EQ(b->fields.count("DirectValue") == 1, key->directValue);
        if (!key->directValue) {
            EXPECT_EQ(field(*b, "Path"), lower(pathHex(key->path, true)));
        }
        if (key->_keyType == 1) {
            EXPECT_EQ(field(*b, "ModLength"), std::to_string(key->keySize));
        }
    }
    for (const auto& c : app.certificates) {
        SCOPED_TRACE(c->label);
        const Block* b = findBlock(dump, "X.509 Certificate [" + c->label + "]");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(field(*b, "Object Flags").substr(0, 6), bracketHex((c->priv ? 1 : 0) | (c->modifiable ? 2 : 0)));
        EXPECT_EQ(field(*b, "Authority"), c->isTrusted() ? "yes" : "no");
        EXPECT_EQ(field(*b, "Path"), lower(pathHex(c->path, true)));
        EXPECT_EQ(field(*b, "ID"), lower(hex(c->id)));
        // Reads the certificate through OpenSC's own file access, looked up by identifier.
        // Standard error is discarded so that the PEM text stands alone.
        const Bytes read = pemCertificate(run(env + "pkcs15-tool --read-certificate " + hex(c->id) + " 2>/dev/null"));
        // Selects the expected certificate from mapped properties: trusted means the CA, otherwise
        // identifier A1 means the RSA certificate and the rest the EC one.
        EXPECT_EQ(hex(read), m_expected["certificates"][c->isTrusted() ? "ca" : (c->id == Bytes{0xA1} ? "rsa" : "ec")]
                                 .get<std::string>());
    }
    for (const auto& d : app.dataObjects) {
        SCOPED_TRACE(d->label);
        const Block* b = findBlock(dump, "Data object '" + d->label + "'");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(field(*b, "applicationName"), d->application);
        EXPECT_EQ(field(*b, "applicationOID"), pkcs15map::oidDerToText(d->applicationOID));
        EXPECT_EQ(field(*b, "Path"), lower(pathHex(d->path, true)));
    }

    // Rewritten directory files: openssl parses them, and they map to the same objects again.
    const Application again = app.rewritten();
    // The pairs hold pointers into the rewritten application, so it must stay alive during the
    // loop. The names also serve as file names and as trace labels.
    for (const auto& [name, bytes] :
         {std::pair{"aodf", &again.aodf}, std::pair{"prkdf", &again.prkdf}, std::pair{"pukdf", &again.pukdf},
          std::pair{"cdf", &again.cdf}, std::pair{"dodf", &again.dodf}}) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(bytes->empty());
        const std::string file = m_dir + "/" + name + ".der";
        ASSERT_TRUE(writeBytes(file, *bytes));
        // Each entry on its own: asn1parse reads one element per run.
        size_t offset = 0;
        for (const Bytes& entry : pkcs15map::splitDerObjects(*bytes)) {
            // Entries lie back to back, so the offset is the sum of the sizes before: with entries
            // of 60 and 80 bytes, the second run gets -offset 60 -length 80. The first run needs
            // no offset.
            const std::string from = offset ? " -offset " + std::to_string(offset) : std::string();
            EXPECT_EQ(std::system(("openssl asn1parse -inform DER -in " + file + from + " -length " +
                                   std::to_string(entry.size()) + " >/dev/null 2>&1")
                                      .c_str()),
                      0);
            offset += entry.size();
        }
        // The entries together must cover the whole file, which shows that the split left no bytes
        // out.
        EXPECT_EQ(offset, bytes->size());
    }
    // The summaries compare the objects mapped from the card with those mapped from the rewritten
    // files, so a property lost in writing shows up here if the summary includes it.
    EXPECT_EQ(again.summary(), app.summary());
}

}  // namespace
