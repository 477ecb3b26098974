// Loading archives that come back from shared memory: truncated, oversized, inconsistent and hostile
// inputs fail with cereal::Exception and leave the caller's objects untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

#include <cereal/archives/binary.hpp>
#include <sstream>

#include "scframework/datamodel/BoundedBinaryInputArchive.h"
#include "scframework/datamodel/DataModelArchive.h"
#include "tests/asn1/AllocationLimit.h"
#include "tests/datamodel/FixtureFile.h"
#include "tests/datamodel/TestObjects.h"

namespace scframework::datamodel {
namespace {

using testing::Bytes;

Bytes fixture(const std::string& name)
{
    return testing::readHexFixture(std::string(DATAMODEL_TEST_DATA) + "/" + name);
}

// Writes the lowest byte first by shifting, so the result does not depend on the byte order of the
// machine: a 16-bit 0x1041 gives 41 10.
template <class T>
Bytes little(T value)
{
    Bytes b(sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
    return b;
}
// The width is part of the name here and in the two functions below, because the type of the
// argument decides how many bytes little() writes: a bare 0 passed to it would give four.
Bytes u16(std::uint16_t v)
{
    return little(v);
}
Bytes u32(std::uint32_t v)
{
    return little(v);
}
Bytes u64(std::uint64_t v)
{
    return little(v);
}
// A text is an 8-byte length and then its characters, with no terminator, so "A" takes 9 bytes and
// an empty text 8.
Bytes str(const std::string& s)
{
    Bytes b = u64(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The largest 64-bit value. Adding a position to it or multiplying it by an element size wraps
// around, so it catches a limit check that does the sum before the comparison.
const std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

// The last two numbers are the counts of files and of subdirectories, in that order. The whole
// record is 8 + 2 + 18 + 8 + 8 = 44 bytes.
Bytes emptyDirectory()
{
    return cat({str(""), u16(0), Bytes(18, 0), u64(0), u64(0)});
}

/// One polymorphic pointer record: id, the name when given, the valid byte and the object's bytes.
Bytes entry(std::uint32_t id, std::optional<std::string> name, const Bytes& body)
{
    // Without a name nothing is written in its place, not even an empty text. The caller has to
    // match the two: an id with the high bit set is followed by a name, while 0x40000000 or a bare
    // number is not.
    return cat({u32(id), name ? str(*name) : Bytes{}, Bytes{0x01}, body});
}

/// The lists of an application in archive order, each as count plus entries.
struct Lists
{
    // Each list starts as a zero count, so a test sets only the list it is about. Designated
    // initialisers have to follow this order of declaration.
    Bytes local = u64(0), privateKeys = u64(0), publicKeys = u64(0), secretKeys = u64(0), certificates = u64(0),
          trusted = u64(0), opaque = u64(0);
};

Bytes one(const Bytes& record)
{
    return cat({u64(1), record});
}

// Builds the record by hand instead of saving an object, so that a test can put in values no real
// object would give. The order of the parts has to stay the one the loader reads, or the tests
// that expect a rejection would pass for the wrong reason.
Bytes application(const Lists& l, const Bytes& root = emptyDirectory())
{
    return cat({str("A"), str(""), l.local, l.privateKeys, l.publicKeys, l.secretKeys, l.certificates, l.trusted,
                l.opaque, u64(0), u64(0), u64(0), u16(0), root, Bytes{0x00}, u32(1)});
}

Bytes profile(const std::vector<Bytes>& applications, const Bytes& globals = u64(0),
              const Bytes& mechanismReference = u64(0))
{
    // The count is taken from the list, so it is right for each profile built here; tests that
    // need a wrong one write those bytes themselves. A valid byte of 1 goes before each
    // application.
    Bytes b = cat({str("P"), u64(applications.size())});
    for (const Bytes& app : applications) b = cat({b, Bytes{0x01}, app});
    return cat({b, globals, u64(0), str(""), u64(0), u16(0), u64(0), mechanismReference, str(""), str("")});
}

// Accepts a cereal::Exception from any point of the load. The bytes passed in should therefore be
// sound except for the one fault under test.
void expectRejected(const Bytes& bytes)
{
    EXPECT_THROW(loadCardProfileBinary(bytes), cereal::Exception);
}

TEST(ArchiveRobustness, EveryTruncationAndTrailingBytesAreRejected)
{
    for (const char* name : {"card_profile.hex", "card_profile_empty.hex"}) {
        SCOPED_TRACE(name);
        const Bytes full = fixture(name);
        // The full fixture has to load first; otherwise each shortened copy could be failing for a
        // reason that has nothing to do with the cut.
        ASSERT_NO_THROW(loadCardProfileBinary(full));
        for (std::size_t n = 0; n < full.size(); ++n) {
            SCOPED_TRACE(n);
            EXPECT_THROW(loadCardProfileBinary(full.data(), n), cereal::Exception);
        }
        // One extra zero byte is enough to fail, so a load has to use up its input exactly and
        // cannot stop after a complete profile.
        Bytes longer = full;
        longer.push_back(0);
        EXPECT_THROW(loadCardProfileBinary(longer), cereal::Exception);
    }
    const Bytes tree = fixture("directory_entry.hex");
    for (std::size_t n = 0; n < tree.size(); ++n)
        EXPECT_THROW(loadDirectoryEntryBinary(tree.data(), n), cereal::Exception) << n;
    EXPECT_THROW(loadCardProfileBinary(nullptr, 0), cereal::Exception);
}

TEST(ArchiveRobustness, OversizedLengthsAndCountsFailBeforeAllocating)
{
    struct Case
    {
        const char* what;
        Bytes bytes;
    };
    const Bytes x509 = fixture("x509_certificate.hex");
    // The values aim at different limits. A length of 73 with 72 bytes left is off by one. kHuge -
    // 7 is 2^64 - 8, which wraps to 0 when the 8 bytes of the length field are added. 2^62 wraps
    // to 0 when multiplied by an 8-byte element size.
    const Case cases[] = {
        {"label length", cat({u64(kHuge), Bytes(64, 0)})},
        {"label one byte longer than the rest", cat({u64(73), Bytes(72, 0)})},
        {"application count", cat({str(""), u64(std::uint64_t{1} << 62)})},
        {"credential count", cat({str(""), u64(0), u64(std::uint64_t{1} << 40), Bytes(80, 0)})},
        {"serial length", cat({str(""), u64(0), u64(0), u64(kHuge - 7)})},
        {"mechanism map count", profile({}, u64(0), u64(kHuge))},
        {"aid length", cat({str(""), u64(1), Bytes{0x01}, str("A"), u64(kHuge), Bytes(16, 0)})},
        {"polymorphic name length",
         profile({application(Lists{.certificates = one(cat({u32(0x80000001), u64(kHuge), x509}))})})},
        {"rule count in an object",
         profile({application(Lists{.opaque = one(cat({u32(0x40000000), Bytes{0x01}, str("L"), Bytes(6, 1),
                                                       u64(std::uint64_t{1} << 50)}))})})},
        {"file count in the root",
         profile({application(Lists{}, cat({str(""), u16(0), Bytes(18, 0), u64(kHuge), u64(0)}))})},
        {"path component count",
         profile({application(Lists{.certificates = one(cat({u32(0x40000000), Bytes{0x01}, str("C"), Bytes(6, 1),
                                                             u64(0), u64(std::uint64_t{1} << 33)}))})})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        expectRejected(c.bytes);
        // The time limit catches a loader that does end in the right exception, but only after
        // working through a huge count.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    // A count that the remaining bytes could hold, one byte per element, but whose elements are not there.
    const Bytes zeros(1 << 20, 0);
    // The count is 1048575 and 1048576 bytes follow, so a check that allows one byte per element
    // lets it pass, and the failure has to come from reading the elements. The size passed is 8
    // for the count plus the zeros.
    EXPECT_THROW(loadBinary<ObjectPath>(cat({u64(zeros.size() - 1), zeros}).data(), zeros.size() + 8),
                 cereal::Exception);
    EXPECT_THROW(loadBinary<BiometricCredential>(
                     cat({fixture("credential_empty.hex"), u64(zeros.size()), zeros}).data(), 59 + 8 + zeros.size()),
                 cereal::Exception);
    // Counts small enough to allocate, but far more than the bytes left: refused before anything of
    // their size is allocated.
    for (const std::uint64_t count : {std::uint64_t{1} << 16, std::uint64_t{1} << 20}) {
        SCOPED_TRACE(count);
        const Bytes path = cat({u64(count), Bytes(16, 0)});
        const Bytes templates = cat({fixture("credential_empty.hex"), u64(count), Bytes(16, 0)});
        // Created after the two inputs, so that their own buffers are not part of what it
        // measures.
        asn1test::AllocationWatch watch;
        EXPECT_THROW(loadBinary<ObjectPath>(path.data(), path.size()), cereal::Exception);
        EXPECT_THROW(loadBinary<BiometricCredential>(templates.data(), templates.size()), cereal::Exception);
        // 64 KiB is 65536 bytes. With the smaller count, 65536, reserving even one byte per
        // element would already reach the limit.
        EXPECT_LT(watch.largest(), std::size_t{64} << 10);
    }
    // The same holds for the virtual file system's table.
    EXPECT_THROW(loadDirectoryEntryBinary(cat({u64(kHuge)})), cereal::Exception);
    // Here the table is sound up to its one file, and the huge number is the count that ends that
    // file's record.
    EXPECT_THROW(loadDirectoryEntryBinary(cat({str("D"), u16(0), Bytes(18, 0), u64(1), str("f"), str("f"), u16(0),
                                               Bytes(24, 0), u32(0), u64(kHuge)})),
                 cereal::Exception);
}

TEST(ArchiveRobustness, PolymorphicRecordsMustNameARegisteredClassOfTheList)
{
    const Bytes publicKey = fixture("public_key.hex");
    const Bytes password = fixture("password_credential.hex");
    const Bytes rsa = fixture("rsa_private_key.hex");
    const Bytes x509 = fixture("x509_certificate.hex");
    struct Case
    {
        const char* what;
        Lists lists;
        bool accepted;
    };
    // The ids follow cereal's scheme: 0x80000001 names a class and gives it number 1, 0x40000000
    // means the class the list declares, and a bare number refers to a class named earlier. In the
    // last case number 1 is known, but it belongs to a PasswordCredential from the local list,
    // which is read before the certificates.
    const Case cases[] = {
        {"registered class of the list", Lists{.privateKeys = one(entry(0x80000001, "RsaPrivateKeyObject", rsa))},
         true},
        {"declared class", Lists{.publicKeys = one(entry(0x40000000, std::nullopt, publicKey))}, true},
        {"class without archived form",
         Lists{.publicKeys = one(entry(0x80000001, "GenericPublicKeyObject", publicKey))}, false},
        {"unknown name", Lists{.publicKeys = one(entry(0x80000001, "NoSuchObject", publicKey))}, false},
        {"credential among private keys", Lists{.privateKeys = one(entry(0x80000001, "PasswordCredential", password))},
         false},
        {"key among certificates", Lists{.certificates = one(entry(0x80000001, "RsaPrivateKeyObject", rsa))}, false},
        {"number never registered", Lists{.certificates = one(entry(0x00000007, std::nullopt, x509))}, false},
        {"number of another list's class",
         Lists{.local = one(entry(0x80000001, "PasswordCredential", password)),
               .certificates = one(entry(0x00000001, std::nullopt, x509))},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = profile({application(c.lists)});
        if (c.accepted)
            EXPECT_NO_THROW(loadCardProfileBinary(bytes));
        else
            expectRejected(bytes);
    }
}

TEST(ArchiveRobustness, StoredTypesMustMatchTheClass)
{
    // The key type is the byte right after the members common to all keys, so the length of that
    // head is its offset in each key fixture.
    const std::size_t keyTypeAt = fixture("common_key_head.hex").size();
    struct Case
    {
        const char* fixture;
        std::size_t offset;
        unsigned char value;
        std::function<void(const Bytes&)> load;
    };
    // The pointer carries only a type and is not dereferenced, which is why the null pointers in
    // the table are fine. The loader it returns drops the object, since only the exception
    // matters.
    auto as = [](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        return [](const Bytes& b) { loadBinary<T>(b.data(), b.size()); };
    };
    const Case cases[] = {
        {"rsa_private_key.hex", keyTypeAt, 2, as(static_cast<RsaPrivateKeyObject*>(nullptr))},
        {"rsa_public_key.hex", keyTypeAt, 0, as(static_cast<RsaPublicKeyObject*>(nullptr))},
        {"ec_public_key.hex", keyTypeAt, 1, as(static_cast<EcPublicKeyObject*>(nullptr))},
        {"ec_private_key.hex", keyTypeAt, 3, as(static_cast<EcPrivateKeyObject*>(nullptr))},
        {"private_key.hex", keyTypeAt, 1, as(static_cast<PrivateKeyObject*>(nullptr))},
        {"public_key.hex", keyTypeAt, 2, as(static_cast<PublicKeyObject*>(nullptr))},
        {"password_credential.hex", 16, 1, as(static_cast<PasswordCredential*>(nullptr))},
        {"biometric_credential.hex", 12, 0, as(static_cast<BiometricCredential*>(nullptr))},
        {"challenge_response_credential.hex", 17, 0, as(static_cast<ChallengeResponseCredential*>(nullptr))},
        // Booleans are 0 or 1: priv of a data object, _trusted of a certificate.
        {"opaque_data_object.hex", 12, 2, as(static_cast<OpaqueDataObject*>(nullptr))},
        {"x509_certificate.hex", fixture("x509_certificate.hex").size() - 2, 0x80,
         as(static_cast<X509CertificateObject*>(nullptr))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        Bytes bytes = fixture(c.fixture);
        // Shows that the fixture loads as it is, so the single byte changed below is what causes
        // the exception.
        ASSERT_NO_THROW(c.load(bytes));
        ASSERT_LT(c.offset, bytes.size());
        bytes[c.offset] = c.value;
        EXPECT_THROW(c.load(bytes), cereal::Exception);
    }
    // Inside a profile the whole load fails.
    Bytes rsa = fixture("rsa_private_key.hex");
    rsa[keyTypeAt] = 2;
    expectRejected(profile({application(Lists{.privateKeys = one(entry(0x80000001, "RsaPrivateKeyObject", rsa))})}));
}

TEST(ArchiveRobustness, BitSetStoredTypes)
{
    const Bytes condition = {0x02, 0x01, 0x03};
    struct Case
    {
        const char* what;
        Bytes operations;
        std::optional<unsigned long> bits;  // nullopt: rejected
    };
    // The first byte selects the form. In the packed form the highest bit of each byte comes
    // first: 0x80 in byte 0 is bit 0 and 0x40 in byte 1 is bit 9, together 0x201. In text the
    // leftmost character is the highest bit, and of a longer text only the first 11 characters
    // count, though the rest must still be 0 or 1.
    const Case cases[] = {
        {"packed", {0x03, 0x80, 0x40}, 0x201},
        {"4-byte number", cat({Bytes{0x00}, u32(0x201)}), 0x201},
        {"8-byte number", cat({Bytes{0x01}, u64(0x201)}), 0x201},
        {"number with bits above the set", cat({Bytes{0x00}, u32(0xFFFFFFFF)}), 0x7FF},
        {"text", cat({Bytes{0x02}, str("01000000001")}), 0x201},
        {"text longer than the set", cat({Bytes{0x02}, str("0100000000110")}), 0x201},
        {"text shorter than the set", cat({Bytes{0x02}, str("101")}), 0x5},
        {"text with another character", cat({Bytes{0x02}, str("0100000000x")}), std::nullopt},
        {"text with another character past the set", cat({Bytes{0x02}, str("010000000012")}), std::nullopt},
        {"unknown type", {0x04, 0x80, 0x40}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = cat({c.operations, condition});
        if (c.bits) {
            auto rule = loadBinary<AccessConditionRule>(bytes.data(), bytes.size());
            EXPECT_EQ(rule->_operations.to_ulong(), *c.bits);
            // The condition follows the operations directly, so reading it correctly shows that
            // the loader consumed exactly the bytes of the form it found.
            EXPECT_EQ(rule->_accessCondition, AccessCondition(0x02, 0x01, 0x03));
        } else {
            EXPECT_THROW(loadBinary<AccessConditionRule>(bytes.data(), bytes.size()), cereal::Exception);
        }
    }
}

Bytes directoryChain(std::size_t levels)
{
    // The record stops after a subdirectory count of 1 and the key "d", so whatever is appended
    // next is read as that subdirectory.
    const Bytes level = cat({str(""), u16(0), Bytes(18, 0), u64(0), u64(1), str("d")});
    Bytes bytes;
    bytes.reserve(levels * level.size() + 64);
    // Adds levels - 1 open records, and the empty directory closes the chain: three levels are two
    // open records and one empty one.
    for (std::size_t i = 1; i < levels; ++i) bytes.insert(bytes.end(), level.begin(), level.end());
    return cat({bytes, emptyDirectory()});
}

TEST(ArchiveRobustness, DirectoryDepthIsBounded)
{
    const std::size_t limit = DirectoryEntry::kMaxDepth;
    DirectoryEntry deepest = loadDirectoryEntryBinary(directoryChain(limit));
    // Counting starts at 1 because the root is a level too, which makes a chain of exactly the
    // limit the deepest tree that loads.
    std::size_t depth = 1;
    for (const DirectoryEntry* d = &deepest; !d->dirs.empty(); d = &d->dirs.begin()->second) ++depth;
    EXPECT_EQ(depth, limit);
    EXPECT_THROW(loadDirectoryEntryBinary(directoryChain(limit + 1)), cereal::Exception);
    // With this many levels the limit has to be checked on the way down; a loader that recursed
    // first and checked later could run out of stack.
    EXPECT_THROW(loadDirectoryEntryBinary(directoryChain(100000)), cereal::Exception);

    // A tree that could not be read back is not written either.
    DirectoryEntry tooDeep = loadDirectoryEntryBinary(directoryChain(limit));
    DirectoryEntry* leaf = &tooDeep;
    while (!leaf->dirs.empty()) leaf = &leaf->dirs.begin()->second;
    // The leaf sits at the limit, so one more directory below it makes the tree one level too deep
    // for the loader.
    leaf->addDirectory(DirectoryEntry("x", 1, {}, {}));
    EXPECT_THROW(saveDirectoryEntryBinary(tooDeep), cereal::Exception);
}

TEST(ArchiveRobustness, RepeatedKeysAndEmptyEntries)
{
    // A map with a repeated key keeps the first value.
    const Bytes mechanisms = cat({u64(2), u32(1), u32(0x1041), u32(1), u32(0x1050)});
    auto loaded = loadCardProfileBinary(profile({}, u64(0), mechanisms));
    EXPECT_EQ(loaded->mechanismReference, (std::map<std::uint32_t, std::uint32_t>{{1, 0x1041}}));

    const Bytes file = cat({str("f"), u16(7), Bytes(24, 0), u32(0), u64(0)});
    const Bytes otherFile = cat({str("g"), u16(8), Bytes(24, 0), u32(0), u64(0)});
    // Both files are stored under the key "f", the second with its own name "g" and id 8. The
    // second record still has to be read in full to reach the directory count behind it, even
    // though it is not kept.
    DirectoryEntry tree = loadDirectoryEntryBinary(
        cat({str(""), u16(0), Bytes(18, 0), u64(2), str("f"), file, str("f"), otherFile, u64(0)}));
    ASSERT_EQ(tree.files.size(), 1u);
    EXPECT_EQ(tree.files.at("f").fileId, 7);

    // Empty application entries and null objects are dropped; a repeated global reference keeps the first.
    const Bytes userPin = fixture("password_credential.hex");
    // Two kinds of null certificate are used: id 0, which ends the record, and a declared class
    // whose valid byte is 0. The globals hold a PIN, a null and the same PIN again, this time by
    // its number 1.
    Bytes withEmpty = profile({application(Lists{.certificates = cat({u64(2), u32(0), u32(0x40000000), Bytes{0x00}})})},
                              cat({u64(3), entry(0x80000001, "PasswordCredential", userPin), u32(0),
                                   entry(0x00000001, std::nullopt, userPin)}));
    // Append an empty application entry: patch the application count and insert its valid byte 0.
    Bytes patched = cat({str("P"), u64(2), Bytes{0x00}});
    // Skips the old label and count, 9 + 8 = 17 bytes, because the new head already holds the
    // label, the count 2 and the empty entry's valid byte.
    patched.insert(patched.end(), withEmpty.begin() + static_cast<long>(str("P").size() + 8), withEmpty.end());
    auto p = loadCardProfileBinary(patched);
    ASSERT_EQ(p->applications.size(), 1u);
    EXPECT_TRUE(p->applications.front()->certificates.empty());
    ASSERT_EQ(p->globalCredentials.size(), 1u);
    EXPECT_EQ(p->globalCredentials.front()->_credentialID, 1);
}

TEST(ArchiveRobustness, FileKeptUnderAnotherKeyIsRestoredUnderTheKey)
{
    DirectoryEntry root;
    // The map key and the file's own name differ on purpose; the archive has to keep both.
    root.files.emplace("alias", FileEntry("real", 5, 10, {}, {}));
    DirectoryEntry loaded = loadDirectoryEntryBinary(saveDirectoryEntryBinary(root));
    ASSERT_EQ(loaded.files.count("alias"), 1u);
    EXPECT_EQ(loaded.files.at("alias").name, "real");
    EXPECT_EQ(loaded.files.at("alias").fileMaxSize, 10u);
    EXPECT_EQ(loaded.contactAccessCondition, DirectoryAccessConditions::all(AccessCondition::NEVER));
}

TEST(ArchiveRobustness, UnregisteredKeyClassCannotBeWritten)
{
    CardProfile p("P");
    auto app = std::make_unique<CardApplication>("A");
    auto generic = std::make_unique<GenericPublicKeyObject>("g", false, true, true, true);
    generic->_keyType = kKeyTypeGeneric;
    app->addPublicKey(std::move(generic));
    p.addApplication(std::move(app), false);
    // The loader refuses this class by name as well, so failing on save keeps an archive from
    // being written that could not be read back.
    EXPECT_THROW(saveCardProfileBinary(p), cereal::Exception);
}

TEST(ArchiveRobustness, FailedLoadLeavesTheCallersProfileUntouched)
{
    const Bytes full = fixture("card_profile.hex");
    CardProfile target("kept");
    target.setSerialNumber({0x99});
    // Only the last byte is missing, so nearly all of the profile has been read when the load
    // fails. The target stays as it was only if the members are collected elsewhere and handed
    // over at the end.
    BoundedBinaryInputArchive truncated(full.data(), full.size() - 1);
    EXPECT_THROW(loadCardProfileBinary(truncated, target), cereal::Exception);
    EXPECT_EQ(target.label, "kept");
    EXPECT_EQ(target.serialNumber, Bytes{0x99});

    BoundedBinaryInputArchive whole(full.data(), full.size());
    loadCardProfileBinary(whole, target);
    EXPECT_EQ(target.label, "Varesk");
    // The load through an archive leaves the position just behind the profile, which is what lets
    // a caller read another record after it.
    EXPECT_EQ(whole.remaining(), 0u);
}

TEST(ArchiveRobustness, ProfilesEmbeddedInOneRecordShareTheTypeNumbers)
{
    std::ostringstream stream(std::ios::out | std::ios::binary);
    {
        cereal::BinaryOutputArchive out(stream);
        // Both saves go through the same archive, which remembers the class names it has written,
        // so the second profile refers to them by number.
        saveCardProfileBinary(out, *testing::makeCardProfile());
        saveCardProfileBinary(out, *testing::makeCardProfile());
    }
    const std::string text = stream.str();
    const Bytes bytes(text.begin(), text.end());
    const Bytes single = fixture("card_profile.hex");
    // The second profile names no class again, so it is shorter than the first.
    ASSERT_GT(bytes.size(), single.size());
    // The first profile is the same as one saved alone. The size check above keeps the comparison
    // inside the longer buffer.
    EXPECT_TRUE(std::equal(single.begin(), single.end(), bytes.begin()));
    EXPECT_LT(bytes.size() - single.size(), single.size());

    // One input archive has to serve both loads, because it holds the numbers that the first
    // profile registers and the second one uses.
    BoundedBinaryInputArchive in(bytes.data(), bytes.size());
    CardProfile first, second;
    loadCardProfileBinary(in, first);
    loadCardProfileBinary(in, second);
    EXPECT_EQ(in.remaining(), 0u);
    // Saved again, each into its own archive, both profiles name their classes afresh, so both
    // give the bytes of the single fixture.
    EXPECT_EQ(saveCardProfileBinary(first), single);
    EXPECT_EQ(saveCardProfileBinary(second), single);
    // A second profile alone, without the first that registered the numbers, does not load.
    EXPECT_THROW(loadCardProfileBinary(bytes.data() + single.size(), bytes.size() - single.size()), cereal::Exception);
}

}  // namespace
}  // namespace scframework::datamodel
