// The emulated minidriver files byte for byte, and the certificate files read back by openssl.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "TestPki.h"
#include "minidriver/card/CardFiles.h"
#include "platform/Minidriver.h"
#include "platform/StatusCodes.h"
#include "scframework/datamodel/CardProfile.h"
#include "scframework/datamodel/CertificateObject.h"

namespace {

using namespace tessel::minidriver;
namespace dm = scframework::datamodel;
using cardmodel_test::Bytes;

// The record the host reads cmapfile as.
static_assert(sizeof(CONTAINER_MAP_RECORD) == kCMapRecordSize);
// The name field is 40 two-byte characters, hence flags at 80. The two 16-bit sizes at 82 and 84
// end the record at 86 bytes. The tests below copy file bytes straight into this struct, so a
// different packing would make them read the wrong fields.
static_assert(offsetof(CONTAINER_MAP_RECORD, bFlags) == 80);
static_assert(offsetof(CONTAINER_MAP_RECORD, bReserved) == 81);
static_assert(offsetof(CONTAINER_MAP_RECORD, wSigKeySizeBits) == 82);
static_assert(offsetof(CONTAINER_MAP_RECORD, wKeyExchangeKeySizeBits) == 84);

// Builds a container as the file makers take it. Tests that don't look up certificates leave keyId
// empty.
SmartcardContainer container(uint8_t index, const char* name, uint8_t flags, uint32_t keySpec, uint32_t keySize,
                             Bytes keyId = {})
{
    SmartcardContainer c;
    c.index = index;
    // The length is capped at the label's size, and strlen leaves the terminator out, so a name
    // that fills the label ends up without one.
    std::memcpy(c.label, name, std::min(std::strlen(name), sizeof c.label));
    c.flags = flags;
    c.keySpec = keySpec;
    c.keySize = keySize;
    c.keyId = std::move(keyId);
    return c;
}

std::unique_ptr<dm::X509CertificateObject> certificate(const Bytes& id, const Bytes& value)
{
    auto object = std::make_unique<dm::X509CertificateObject>();
    object->id = id;
    object->value = value;
    return object;
}

// Puts all the certificates, as id and value pairs in the order given, into a single application.
// An empty value stands for a certificate that is listed but not yet read from the card.
dm::CardProfile profileWith(std::vector<std::pair<Bytes, Bytes>> certificates)
{
    dm::CardProfile profile;
    auto application = std::make_unique<dm::CardApplication>("app", Bytes{0xA0, 0x00, 0x00, 0x00, 0x63});
    for (auto& [id, value] : certificates) application->addCertificate(certificate(id, value));
    profile.applications.push_back(std::move(application));
    return profile;
}

TEST(CardFiles, CardAppsNamesTheOneApplication)
{
    // The four letters are padded with zeros to eight bytes.
    EXPECT_EQ(makeCardAppsContent(), (Bytes{'m', 's', 'c', 'p', 0, 0, 0, 0}));
}

// The freshness bytes must be reproducible from the card's content: equal input gives an equal
// file, and a changed last-update time gives another. The digest is recomputed by openssl, so the
// check doesn't lean on the code under test.
TEST(CardFiles, CacheFileFollowsCertificatesAndLastUpdate)
{
    auto profile = profileWith({{{0x01}, {0x30, 0x03, 0x02, 0x01, 0x05}}});
    const Bytes lastUpdate{0x20, 0x26, 0x12, 0x26};
    const Bytes first = makeCacheFileContent(&profile, lastUpdate, nullptr);
    ASSERT_EQ(first.size(), kCacheFileSize);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(first[1], 0);
    EXPECT_EQ(makeCacheFileContent(&profile, lastUpdate, nullptr), first) << "same card, same freshness";
    // Bytes 2..5 are the head of SHA-256 over the certificate then the last-update bytes.
    Bytes input{0x30, 0x03, 0x02, 0x01, 0x05};
    // The order matters to the digest: certificate value first, last-update bytes after it.
    input.insert(input.end(), lastUpdate.begin(), lastUpdate.end());
    const std::string path = cardmodel_test::writeTemp(input, "cardcf-input");
    int status = 0;
    const std::string digest = cardmodel_test::run("openssl dgst -sha256 -r " + path, status);
    ASSERT_EQ(status, 0);
    char expected[9] = {};
    // Four bytes print as eight hex digits, and the ninth place holds the terminator. With -r
    // openssl puts the digest at the start of the line, so its first eight characters can be
    // compared directly.
    std::snprintf(expected, sizeof expected, "%02x%02x%02x%02x", first[2], first[3], first[4], first[5]);
    EXPECT_EQ(digest.substr(0, 8), expected);

    // Only the last byte differs from the first call, 0x27 for 0x26.
    const Bytes changed = makeCacheFileContent(&profile, Bytes{0x20, 0x26, 0x12, 0x27}, nullptr);
    EXPECT_NE(changed, first) << "a new last-update time is a new freshness";
}

TEST(CardFiles, CacheFileReadsCertificatesWithoutValue)
{
    // Both profiles describe the same certificate, one with its value and one without. The reader
    // supplies the missing bytes, so the two files must be equal.
    auto stored = profileWith({{{0x01}, {0xAA, 0xBB}}});
    auto unread = profileWith({{{0x01}, {}}});
    int reads = 0;
    const Bytes viaReader = makeCacheFileContent(&unread, {}, [&](const dm::ObjectPath&) {
        ++reads;
        return Bytes{0xAA, 0xBB};
    });
    // One certificate without a value means exactly one read.
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(viaReader, makeCacheFileContent(&stored, {}, nullptr));
}

// A profile without certificates and a null profile are both accepted. Their first two bytes are
// fixed at 1 and 0, so the inequality at the end can only come from the bytes after them.
TEST(CardFiles, CacheFileWithoutAnythingToDigestIsRandom)
{
    dm::CardProfile empty;
    const Bytes a = makeCacheFileContent(&empty, {}, nullptr);
    const Bytes b = makeCacheFileContent(nullptr, {}, nullptr);
    ASSERT_EQ(a.size(), kCacheFileSize);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[1], 0);
    EXPECT_NE(a, b) << "two initialisations of a card without certificates must not share a freshness";
}

// Containers are placed by their index and not by their position in the list. Unused slots stay
// zero, and a container that is not valid or whose index lies past the last record is left out
// without an error.
TEST(CardFiles, CMapFileRecordLayout)
{
    const std::vector<SmartcardContainer> containers{
        container(0, "{0a1b2c3d-0000-1111-2222-333344445555}", kContainerValid | kContainerDefault, 1, 2048),
        container(2, "sign", kContainerValid, 3, 256),
        container(3, "gone", 0, 1, 2048),
        container(25, "beyond", kContainerValid, 1, 2048),
    };
    Bytes file;
    // Index 25 does not fit in 20 records, yet the call still returns 0 and the file keeps its
    // full size.
    ASSERT_EQ(makeCMapFile(containers, 20, file), 0u);
    ASSERT_EQ(file.size(), 20 * kCMapRecordSize);

    struct Row
    {
        size_t index;
        const char16_t* name;
        uint8_t flags;
        uint16_t signatureBits;
        uint16_t exchangeBits;
    };
    // The key spec picks the size field: spec 1 fills the exchange size, spec 3 the signature
    // size, and the other stays zero. Flags 3 in row 0 is valid and default together.
    const Row rows[] = {
        {0, u"{0a1b2c3d-0000-1111-2222-333344445555}", 3, 0, 2048},
        {1, u"", 0, 0, 0},
        {2, u"sign", 1, 256, 0},
        {3, u"", 0, 0, 0},  // not valid: left zero
        {19, u"", 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.index);
        CONTAINER_MAP_RECORD record;
        // The record is copied out because a position in a byte vector need not be aligned for the
        // struct.
        std::memcpy(&record, file.data() + row.index * kCMapRecordSize, sizeof record);
        const std::u16string expected(row.name);
        std::u16string actual;
        // The bound of 40 ends the loop even if the name has no terminator.
        for (size_t i = 0; i < 40 && record.wszGuid[i] != 0; ++i) actual.push_back(char16_t(record.wszGuid[i]));
        EXPECT_EQ(actual, expected);
        for (size_t i = expected.size(); i < 40; ++i) EXPECT_EQ(record.wszGuid[i], 0) << "zero-filled at " << i;
        EXPECT_EQ(record.bFlags, row.flags);
        EXPECT_EQ(record.bReserved, 0);
        EXPECT_EQ(record.wSigKeySizeBits, row.signatureBits);
        EXPECT_EQ(record.wKeyExchangeKeySizeBits, row.exchangeBits);
    }
    // Little-endian key size at offset 84 of record 0: 2048 = 00 08.
    EXPECT_EQ(file[84], 0x00);
    EXPECT_EQ(file[85], 0x08);
}

TEST(CardFiles, CMapFileNameThatFillsTheFieldIsWrittenEmpty)
{
    // The field has 40 characters and the last must be zero, so 39 is the longest name that can be
    // stored. A label with no room for a terminator gives an empty name and not a shortened one,
    // and the call still succeeds.
    SmartcardContainer full = container(0, "", kContainerValid, 1, 2048);
    std::memset(full.label, 'x', sizeof full.label);
    SmartcardContainer longest = container(1, "", kContainerValid, 1, 2048);
    std::memset(longest.label, 'y', 39);
    Bytes file;
    ASSERT_EQ(makeCMapFile({full, longest}, 2, file), 0u);
    for (size_t i = 0; i < 80; ++i) EXPECT_EQ(file[i], 0) << i;
    // Characters take two bytes each, so the 39th starts at byte 76 of the record and the
    // terminator at byte 78.
    EXPECT_EQ(file[kCMapRecordSize + 2 * 38], 'y');
    EXPECT_EQ(file[kCMapRecordSize + 2 * 39], 0) << "terminated";
}

TEST(CardFiles, CMapFileRefusesBrokenNames)
{
    Bytes file;
    // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte. Besides the error
    // code, the output is still sized to both records and left all zero.
    EXPECT_EQ(makeCMapFile({container(0, "\xC3", kContainerValid, 1, 2048)}, 2, file), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(file, Bytes(2 * kCMapRecordSize, 0));
}

// cmapfile as an earlier process left it, kept in step with the containers on the card now: each row gives the
// containers of the stored body and of the card, and what the reconciled body must be.
TEST(CardFiles, CMapFileFollowsTheContainersOnTheCard)
{
    // Makes a whole file of four records. EXPECT is used because ASSERT cannot stand in a function
    // that returns a value.
    const auto body = [](std::vector<SmartcardContainer> containers) {
        Bytes out;
        EXPECT_EQ(makeCMapFile(containers, 4, out), 0u);
        return out;
    };
    const auto rsa = [](uint8_t index, uint8_t flags, const char* name = "rsa") {
        return container(index, name, flags, AT_KEYEXCHANGE, 2048);
    };
    // Spec 3 puts 256 in the signature size, while the RSA containers above fill the exchange
    // size, so a replaced key shows in the record.
    const auto ec = [](uint8_t index, uint8_t flags) { return container(index, "ec", flags, 3, 256); };
    // A record the host wrote for a container it named before the key was made: no key sizes.
    const auto named = [](uint8_t index) {
        // The zero key size is what tells this record from that of a deleted container: the first
        // must survive although the card has no such key, the second must go.
        return container(index, "{host-guid}", kContainerValid, AT_KEYEXCHANGE, 0);
    };
    const uint8_t valid = kContainerValid, chosen = kContainerValid | kContainerDefault;
    // The host's choice of default wins over the card's as long as its container exists. With the
    // default stored on 2 and the card's on 0, 2 keeps it; once 2 is deleted, 0 takes it over. In
    // the last row 3 records, 258 bytes, don't match the card's 344, so the stored body is dropped
    // whole.
    const struct
    {
        const char* what;
        Bytes stored, card, expected;
    } rows[] = {
        {"a container created since enters", body({rsa(0, chosen)}), body({rsa(0, chosen), ec(2, valid)}),
         body({rsa(0, chosen), ec(2, valid)})},
        {"a container deleted since goes", body({rsa(0, chosen), ec(2, valid)}), body({rsa(0, chosen)}),
         body({rsa(0, chosen)})},
        {"a container replaced takes the new key's record", body({rsa(1, chosen, "old")}), body({ec(1, chosen)}),
         body({ec(1, chosen)})},
        {"the host's default stays with its container", body({rsa(0, valid), ec(2, chosen)}),
         body({rsa(0, chosen), ec(2, valid)}), body({rsa(0, valid), ec(2, chosen)})},
        {"the default of a deleted container goes to the card's", body({rsa(0, valid), ec(2, chosen)}),
         body({rsa(0, chosen)}), body({rsa(0, chosen)})},
        {"a named container without a key stays", body({rsa(0, chosen), named(3)}), body({rsa(0, chosen)}),
         body({rsa(0, chosen), named(3)})},
        {"a body of another size is made anew", Bytes(86 * 3, 0), body({rsa(0, chosen)}), body({rsa(0, chosen)})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The stored body comes first and the card's second. Swapping them would keep deleted
        // containers and lose new ones.
        EXPECT_EQ(reconcileCMapFile(row.stored, row.card), row.expected);
    }
}

// The key spec chooses the prefix, kxc for 1, 6 and 8 and ksc for 2 to 5. The index follows as two
// lowercase hex digits, so 11 gives 0b and 255 gives ff.
TEST(CardFiles, CertificateFileNames)
{
    const struct
    {
        uint8_t index;
        uint32_t keySpec;
        const char* name;
    } rows[] = {{0, 1, "kxc00"}, {11, 2, "ksc0b"}, {10, 1, "kxc0a"}, {1, 3, "ksc01"},  {2, 4, "ksc02"},
                {3, 5, "ksc03"}, {4, 6, "kxc04"},  {5, 8, "kxc05"},  {255, 2, "kscff"}};
    for (const auto& row : rows) EXPECT_EQ(certificateFileName(row.index, row.keySpec), row.name);
}

TEST(CardFiles, CertificateFilesAreTheContainersCertificatesReadableByOpenssl)
{
    auto ca = cardmodel_test::issue("Tessel Test CA", true, nullptr, 1);
    auto user = cardmodel_test::issue("Alice Example", false, &ca, 2);
    // The key id ties a container to its certificate: 45 01 leads to the user's, 99 to the CA's.
    auto profile = profileWith({{{0x45, 0x01}, user.der}, {{0x99}, ca.der}});
    const std::vector<SmartcardContainer> containers{
        container(11, "signing", kContainerValid, 2, 256, {0x45, 0x01}),
        container(12, "later", kContainerValid, 1, 2048, {0x45, 0x01}),  // same key id: index 11 names it
        container(1, "stale", 0, 1, 2048, {0x99}),                       // not valid: no file
    };
    const auto files = makeCertificateFiles(profile, containers);
    // Three containers yield one file, because a certificate is written once, under the first
    // container that names it, and an invalid container gets none. The size is asserted before
    // files[0] is used.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "ksc0b");
    const std::string path = cardmodel_test::writeTemp(files[0].body, files[0].name);
    int status = 0;
    // Reading the body as DER shows that it is the bare certificate, and the subject shows that it
    // is the user's and not the CA's.
    const std::string subject = cardmodel_test::run("openssl x509 -inform DER -noout -subject -in " + path, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(subject.find("Alice Example"), std::string::npos) << subject;
    cardmodel_test::release(user);
    cardmodel_test::release(ca);
}

// Leading zero bytes are dropped, then the rest is filled with 0x20 or cut to 16 bytes. Three
// zeros therefore become 16 times 0x20, while an empty input stays empty and is not filled.
TEST(CardFiles, EditionCardIdentifier)
{
    const struct
    {
        Bytes in;
        Bytes out;
    } rows[] = {
        {{0x00, 0x00, 0x12, 0x34},
         {0x12, 0x34, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20}},
        {{0x00, 0x00, 0x00}, Bytes(16, 0x20)},
        {{}, {}},
        {Bytes(20, 0x41), Bytes(16, 0x41)},
    };
    for (const auto& row : rows) EXPECT_EQ(editionCardIdentifier(row.in), row.out);
}

TEST(CardFiles, EditionCacheFile)
{
    // Freshness takes bytes 2 to 5, so six bytes are the least that can be changed.
    const Bytes five{1, 0, 2, 3, 4};
    EXPECT_EQ(editionCacheFile(five), five) << "too short to carry freshness: unchanged";
    const Bytes card{0x01, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
    const Bytes shown = editionCacheFile(card);
    ASSERT_EQ(shown.size(), 6u);
    // The digest input is the card's four freshness bytes followed by four constant ones. The
    // first four bytes of its MD5 replace the freshness, so a change on the card still changes
    // what is shown, and the two leading bytes pass through untouched.
    const std::string path = cardmodel_test::writeTemp({0xDE, 0xAD, 0xBE, 0xEF, 0x19, 0x11, 0x11, 0x20}, "cf-md5");
    int status = 0;
    const std::string md5 = cardmodel_test::run("openssl dgst -md5 -r " + path, status);
    ASSERT_EQ(status, 0);
    char expected[9] = {};
    std::snprintf(expected, sizeof expected, "%02x%02x%02x%02x", shown[2], shown[3], shown[4], shown[5]);
    EXPECT_EQ(md5.substr(0, 8), expected);
    EXPECT_EQ(shown[0], 0x01);
    EXPECT_EQ(shown[1], 0x00);
}

}  // namespace
