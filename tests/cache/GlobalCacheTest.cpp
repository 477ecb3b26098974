// The session card cache in one process: data objects, credentials bound to the card, the secure-
// messaging state, card information, readers, and the sealing of values.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TestSession.h"
#include "platform/CredentialStore.h"
#include "scframework/cache/SharedMemoryCache.h"
#include "scframework/cache/SharedMemorySegment.h"
#include "scframework/cache/ValueCipher.h"

using namespace scframework::cache;
using Bytes = std::vector<unsigned char>;

namespace {

// The characters are copied without a terminating zero, so bytes("ABCDE") is five bytes long and
// the lengths checked below count the text alone.
Bytes bytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The key is one byte repeated kKeySize times. Two ciphers with the same fill open each other's
// values, and a different fill stands for the key of another logon session.
std::shared_ptr<ValueCipher> fixedCipher(unsigned char fill)
{
    return std::make_shared<ValueCipher>(Bytes(ValueCipher::kKeySize, fill));
}

}  // namespace

// The first half checks sizes and the round trip; the second takes one good sealed value and
// changes one thing at a time (context, key, bytes, length), so each refusal has a single cause.
TEST(ValueCipherTest, SealsAuthenticatesAndBindsTheContext)
{
    const auto cipher = fixedCipher(1);
    struct Case
    {
        // An empty value seals to no bytes at all, yet still opens to an empty value. Lengths 5
        // and 16 both fill one block and give 44 bytes, so an exact multiple of 16 gets no extra
        // block; 17 needs two blocks and gives 60.
        std::size_t length;
        std::size_t sealed;
    };
    // Nonce, the value padded to 16 bytes, tag.
    for (const Case c : {Case{0, 0}, Case{5, 12 + 16 + 16}, Case{16, 12 + 16 + 16}, Case{17, 12 + 32 + 16}}) {
        SCOPED_TRACE(c.length);
        const Bytes value(c.length, 0x42);
        ProtectedValue sealed;
        ASSERT_TRUE(cipher->seal(value, "R", sealed));
        EXPECT_EQ(c.sealed, sealed.data.size());
        // The true length is kept beside the sealed bytes, because the padding hides it: 5 and 16
        // seal to the same size.
        EXPECT_EQ(c.length, sealed.length);
        Bytes out;
        EXPECT_TRUE(cipher->open(sealed, "R", out));
        EXPECT_EQ(value, out);
    }
    ProtectedValue sealed;
    // The explicit length 3 keeps the zero byte and the letter after it. Built from the literal
    // alone, both strings would end at the zero and become "R", and the "another entry" case would
    // open.
    const std::string entryA("R\0a", 3);
    const std::string entryB("R\0b", 3);
    ASSERT_TRUE(cipher->seal(bytes("secret"), entryA, sealed));
    Bytes out = bytes("stale");
    struct Bad
    {
        const char* what;
        ProtectedValue value;
        std::string context;
        // The cipher that tries to open the value; it differs from the sealing one only in the
        // "another key" case.
        std::shared_ptr<ValueCipher> by;
    };
    ProtectedValue flipped = sealed;
    // "secret" seals to 44 bytes: nonce 0 to 11, padded value 12 to 27, tag 28 to 43. Byte 20
    // therefore lies in the encrypted value itself, and the tag no longer matches it.
    flipped.data[20] ^= 1;
    ProtectedValue longer = sealed;
    // The padded value holds 16 bytes, so 17 is the smallest recorded length that would read past
    // it.
    longer.length = 17;
    ProtectedValue truncated = sealed;
    // 20 bytes cannot hold even the nonce and the tag, which take 28 together.
    truncated.data.resize(20);
    const Bad cases[] = {
        {"another entry", sealed, entryB, cipher},
        {"another key (another user's process)", sealed, entryA, fixedCipher(2)},
        {"altered bytes", flipped, entryA, cipher},
        {"recorded length beyond the value", longer, entryA, cipher},
        {"truncated", truncated, entryA, cipher},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled again for each case, so that the empty result below shows that open() itself
        // cleared the buffer and not an earlier round.
        out = bytes("stale");
        EXPECT_FALSE(c.by->open(c.value, c.context, out));
        EXPECT_TRUE(out.empty()) << "no value comes out of a failed decryption";
    }
}

// Each test gets a cache with a known key over the session's shared segments. Because key and
// session number are known, a test can open the same segments directly, or through a second cache
// object, and compare what it finds with what this cache reports.
class CacheTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Entries in the credential store are named after the reader (m_reader + "_PIN"), so the
        // session number in the name also keeps those of different test sessions apart.
        m_reader = "Test Reader " + std::to_string(m_session);
        m_cache = std::make_unique<SharedMemoryCache>(std::list<std::string>{m_reader}, m_session, fixedCipher(7));
        ASSERT_TRUE(m_cache->isValid());
    }
    void TearDown() override
    {
        // Credential values lie in the credential store and not in the segments, so they are
        // removed through the cache while it still exists. The results are ignored because a test
        // may have stored none.
        m_cache->removeCredential(m_reader, "CAN");
        m_cache->removeCredential(m_reader, "PIN");
        m_cache.reset();
        cachetest::removeSessionObjects(m_session);
    }
    // Decodes the global segment directly, past the cache, to see what other processes would see.
    // It takes no lock itself, so call it only while nothing else is writing.
    GlobalRecord globalRecord()
    {
        SharedMemorySegment segment(SharedMemoryCache::kGlobalSegmentName, m_session,
                                    SharedMemoryCache::kGlobalSegmentSize, true);
        GlobalRecord record;
        // EXPECT and not ASSERT: a fatal assertion returns without a value and does not compile in
        // a function that returns a record.
        EXPECT_TRUE(decodeRecord(segment.view(), segment.size(), record));
        segment.releaseWithoutWiping();  // a closing segment object would wipe the shared record
        return record;
    }

    uint32_t m_session = cachetest::testSession();
    std::string m_reader;
    std::unique_ptr<SharedMemoryCache> m_cache;
};

// Follows the status codes as much as the values: kCacheNotFound for a missing name of a known
// reader, kCacheNoRecord for a reader that was never added, kCacheFailure for an update that has
// nothing to change.
TEST_F(CacheTest, DataObjects)
{
    Bytes out;
    EXPECT_EQ(kCacheNotFound, m_cache->getData(m_reader, "!EF!3F00:2F00", out));
    EXPECT_EQ(kCacheOk, m_cache->addData(m_reader, "!EF!3F00:2F00", bytes("ABCDE")));
    EXPECT_EQ(kCacheOk, m_cache->getData(m_reader, "!EF!3F00:2F00", out));
    EXPECT_EQ(bytes("ABCDE"), out) << "exactly the value, not its padding";
    // An empty value can be stored and is then found with kCacheOk, which differs from being
    // absent. Only an update with an empty value removes the entry, as shown below.
    EXPECT_EQ(kCacheOk, m_cache->addData(m_reader, "empty", {}));
    out = bytes("x");
    EXPECT_EQ(kCacheOk, m_cache->getData(m_reader, "empty", out));
    EXPECT_TRUE(out.empty());

    EXPECT_EQ(kCacheFailure, m_cache->updateData(m_reader, "absent", bytes("v"))) << "update adds nothing";
    EXPECT_EQ(kCacheNotFound, m_cache->getData(m_reader, "absent", out));
    EXPECT_EQ(kCacheOk, m_cache->updateData(m_reader, "!EF!3F00:2F00", bytes("Z")));
    EXPECT_EQ(kCacheOk, m_cache->getData(m_reader, "!EF!3F00:2F00", out));
    EXPECT_EQ(bytes("Z"), out);
    EXPECT_EQ(kCacheOk, m_cache->updateData(m_reader, "empty", {})) << "an empty update removes";
    // With the entry gone, an empty update reports kCacheNotFound like a removal, whereas the
    // non-empty update of "absent" above reported kCacheFailure.
    EXPECT_EQ(kCacheNotFound, m_cache->updateData(m_reader, "empty", {}));

    // The list starts with an entry to show that getDataNames appends to what the caller passes
    // and does not clear it.
    std::vector<std::string> names{"kept"};
    EXPECT_EQ(kCacheOk, m_cache->getDataNames(m_reader, names));
    EXPECT_EQ((std::vector<std::string>{"kept", "!EF!3F00:2F00"}), names);
    std::unordered_map<std::string, Bytes> all{{"!EF!3F00:2F00", bytes("old")}};
    EXPECT_EQ(kCacheOk, m_cache->getAllData(m_reader, all));
    EXPECT_EQ(bytes("old"), all["!EF!3F00:2F00"]) << "a name already held keeps its value";
    EXPECT_EQ(kCacheOk, m_cache->removeData(m_reader, "!EF!3F00:2F00"));
    EXPECT_EQ(kCacheNotFound, m_cache->removeData(m_reader, "!EF!3F00:2F00"));

    EXPECT_EQ(kCacheNoRecord, m_cache->addData("Unknown Reader", "n", bytes("v")));
    EXPECT_EQ(kCacheNoRecord, m_cache->getData("Unknown Reader", "n", out));
}

// The global record holds an id for each reader. A write has to change that reader's id, while a
// lookup, even of a missing name, must leave both the ids and the global id as they were.
TEST_F(CacheTest, CommitsChangeTheIdsReadsWriteNothing)
{
    const GlobalRecord before = globalRecord();
    ASSERT_EQ(1u, before.readers.count(m_reader));
    Bytes out;
    m_cache->getData(m_reader, "n", out);
    const GlobalRecord unchanged = globalRecord();
    EXPECT_EQ(before.globalUid, unchanged.globalUid);
    EXPECT_EQ(before.readers, unchanged.readers);
    ASSERT_EQ(kCacheOk, m_cache->addData(m_reader, "n", bytes("v")));
    const GlobalRecord after = globalRecord();
    EXPECT_NE(before.readers.at(m_reader), after.readers.at(m_reader));
    // Only the reader's id must differ after the commit; the global id may stay the same but must
    // not go down.
    EXPECT_GE(after.globalUid, before.globalUid);
}

TEST_F(CacheTest, SecureMessagingState)
{
    // The types start at 99 to show that the call writes them even when no key is stored, while
    // the key buffers keep their content.
    int encType = 99;
    int macType = 99;
    Bytes enc = bytes("keep");
    Bytes mac = bytes("keep");
    ASSERT_EQ(kCacheOk, m_cache->getSMKeys(m_reader, encType, enc, macType, mac));
    EXPECT_EQ(bytes("keep"), enc) << "no stored key leaves the caller's buffers";
    EXPECT_EQ(0, encType);

    const Bytes key1(16, 0x11);
    const Bytes key2(32, 0x22);
    ASSERT_EQ(kCacheOk, m_cache->setSMKeys(m_reader, 3, key1, 4, key2));
    // A type of -1 and an empty key mean "leave as stored". Of the first call's 3, key1, 4, key2
    // only the 4 is replaced, which gives 3, key1, 5, key2.
    ASSERT_EQ(kCacheOk, m_cache->setSMKeys(m_reader, -1, {}, 5, {}));
    ASSERT_EQ(kCacheOk, m_cache->getSMKeys(m_reader, encType, enc, macType, mac));
    EXPECT_EQ(3, encType);
    EXPECT_EQ(5, macType);
    EXPECT_EQ(key1, enc);
    EXPECT_EQ(key2, mac);

    const Bytes ssc(16, 0x01);
    const Bytes mcv(8, 0x02);
    ASSERT_EQ(kCacheOk, m_cache->setSMParameters(m_reader, 1, ssc, mcv));
    uint8_t valid = 0;
    Bytes outSsc;
    Bytes outMcv;
    ASSERT_EQ(kCacheOk, m_cache->getSMParameters(m_reader, valid, outSsc, outMcv));
    EXPECT_EQ(1, valid);
    EXPECT_EQ(ssc, outSsc);
    EXPECT_EQ(mcv, outMcv);

    // No key, counter or chaining value lies in the segment in the clear.
    SharedMemorySegment segment(std::string(SharedMemoryCache::kReaderSegmentPrefix) + m_reader, m_session,
                                SharedMemoryCache::kReaderSegmentSize, true);
    ReaderRecord record;
    ASSERT_TRUE(decodeRecord(segment.view(), 100000, record));
    EXPECT_EQ(16u, record.sm.encKeyLength);
    // A 16-byte key sealed: nonce 12, one block of 16, tag 16, so 44 bytes; the length of 16 is
    // recorded separately.
    EXPECT_EQ(12u + 16 + 16, record.sm.encKey.size());
    // Searches the raw bytes for the sixteen 0x11 of key1, so the key would be found even outside
    // the fields that the record decodes to.
    EXPECT_EQ(std::string::npos, std::string(segment.view(), segment.view() + 100000).find(std::string(16, '\x11')));

    ASSERT_EQ(kCacheOk, m_cache->resetReader(m_reader));
    ASSERT_EQ(kCacheOk, m_cache->getSMParameters(m_reader, valid, outSsc, outMcv));
    EXPECT_EQ(0, valid) << "a reset keeps the session but does not resume it";
    ASSERT_EQ(kCacheOk, m_cache->getSMKeys(m_reader, encType, enc, macType, mac));
    EXPECT_EQ(key1, enc);
    ASSERT_EQ(kCacheOk, m_cache->setSMParameters(m_reader, 0, {}, mcv));
    // Filled beforehand because the getter leaves the buffer alone when no counter is stored; the
    // old counter coming back would overwrite the "x".
    outSsc = bytes("x");
    ASSERT_EQ(kCacheOk, m_cache->getSMParameters(m_reader, valid, outSsc, outMcv));
    EXPECT_EQ(bytes("x"), outSsc) << "an empty counter clears the stored one";
}

TEST_F(CacheTest, CardInformation)
{
    ASSERT_EQ(kCacheOk, m_cache->setCardInfo(m_reader, 2, 0, {0xA0, 0x00}));
    uint32_t type = 0;
    // Starts at a non-zero value so that reading back the stored profile 0 proves that it was
    // written.
    uint32_t profile = 9;
    Bytes aid;
    ASSERT_EQ(kCacheOk, m_cache->getCardInfo(m_reader, type, profile, aid));
    EXPECT_EQ(2u, type);
    EXPECT_EQ(0u, profile);
    EXPECT_EQ((Bytes{0xA0, 0x00}), aid);
}

// A process of another logon session (another key) shares the segments: what it sealed does not open here and
// counts as absent, so the card is read instead, and what this process stores in its place serves it.
TEST_F(CacheTest, AValueSealedUnderAnotherKeyIsAbsent)
{
    SharedMemoryCache other(std::list<std::string>{m_reader}, m_session, fixedCipher(8));
    ASSERT_EQ(kCacheOk, other.addData(m_reader, "!EF!3F00:2F00", bytes("theirs")));
    Bytes out;
    EXPECT_EQ(kCacheNotFound, m_cache->getData(m_reader, "!EF!3F00:2F00", out));
    EXPECT_TRUE(out.empty());
    // Starts as true, so the check below also fails if the callback never runs.
    bool sawValue = true;
    ASSERT_EQ(kCacheOk, m_cache->changeData(m_reader, "!EF!3F00:2F00", [&](Bytes& value, bool found) {
        sawValue = found || !value.empty();
        value = bytes("mine");
        return true;
    }));
    EXPECT_FALSE(sawValue) << "a change sees no value where one does not open";
    ASSERT_EQ(kCacheOk, m_cache->getData(m_reader, "!EF!3F00:2F00", out));
    EXPECT_EQ(bytes("mine"), out);
}

// Credential values live in the user's credential store, bound to the card; the record keeps names and
// lengths only.
TEST_F(CacheTest, CredentialsAreBoundToTheCard)
{
    ASSERT_EQ(kCacheOk, m_cache->setCardIdentity(m_reader, bytes("card-1")));
    // An empty credential name is refused with kCacheNotFound, and nothing is stored.
    EXPECT_EQ(kCacheNotFound, m_cache->addCredential(m_reader, "", bytes("1234"), false));
    ASSERT_EQ(kCacheOk, m_cache->addCredential(m_reader, "CAN", bytes("123456"), true));
    EXPECT_TRUE(m_cache->isCredentialSet(m_reader, "CAN"));
    Bytes out;
    ASSERT_EQ(kCacheOk, m_cache->getCredential(m_reader, "CAN", out));
    EXPECT_EQ(bytes("123456"), out);
    {
        // The record pointer leads into the cache's own data, so it is used only under the cache
        // lock. The block releases the lock before the next cache calls, since a std::mutex cannot
        // be locked twice by one thread.
        std::lock_guard<std::mutex> guard(m_cache->cacheLock());
        m_cache->loadReader(m_reader);
        const ReaderRecord* record = m_cache->findRecord(m_reader);
        ASSERT_TRUE(record);
        ASSERT_EQ(1u, record->credentials.count("CAN"));
        EXPECT_TRUE(record->credentials.at("CAN").data.empty());
        // Six is the length of "123456"; the record knows that a value exists and how long it is,
        // but its data stays empty.
        EXPECT_EQ(6u, record->credentials.at("CAN").length);
    }
    // The same card again keeps everything; another card drops it.
    ASSERT_EQ(kCacheOk, m_cache->setCardIdentity(m_reader, bytes("card-1")));
    EXPECT_TRUE(m_cache->isCredentialSet(m_reader, "CAN"));
    ASSERT_EQ(kCacheOk, m_cache->addData(m_reader, "CPLC", bytes("old card")));
    ASSERT_EQ(kCacheOk, m_cache->setCardIdentity(m_reader, bytes("card-2")));
    // Changing the identity from card-1 to card-2 drops both the credential and the data object,
    // so nothing read from the old card is answered for the new one.
    EXPECT_FALSE(m_cache->isCredentialSet(m_reader, "CAN"));
    EXPECT_EQ(kCacheNotFound, m_cache->getCredential(m_reader, "CAN", out));
    EXPECT_EQ(kCacheNotFound, m_cache->getData(m_reader, "CPLC", out));
    std::vector<std::string> names;
    m_cache->getDataNames(m_reader, names);
    EXPECT_TRUE(names.empty()) << "the cache's own identity entry is not a data object of the card";
}

// Reading is what enforces the binding. The planted 40 bytes leave room for the 32 bytes of
// binding and an 8-byte value, so the entry is refused because its binding does not match card-1,
// not because it is too short.
TEST_F(CacheTest, ACredentialOfAnotherCardIsNotHandedOut)
{
    ASSERT_EQ(kCacheOk, m_cache->setCardIdentity(m_reader, bytes("card-1")));
    // Left in the store for this reader while another card was in it.
    ASSERT_TRUE(scframework::platform::writeCredential(m_reader + "_PIN", Bytes(40, 0x31),
                                                       scframework::platform::CredentialPersistence::LogonSession));
    Bytes out;
    EXPECT_EQ(kCacheNotFound, m_cache->getCredential(m_reader, "PIN", out));
    EXPECT_TRUE(out.empty());
    Bytes gone;
    EXPECT_FALSE(scframework::platform::readCredential(m_reader + "_PIN", gone)) << "and it is deleted";
}

// Dropping a credential has to clear two places, the name in the record and the value in the
// credential store, so after the reset both are checked.
TEST_F(CacheTest, ResetAndRemoveDropCredentials)
{
    ASSERT_EQ(kCacheOk, m_cache->addCredential(m_reader, "PIN", bytes("1234"), false));
    ASSERT_EQ(kCacheOk, m_cache->resetReader(m_reader));
    Bytes out;
    EXPECT_FALSE(m_cache->isCredentialSet(m_reader, "PIN"));
    EXPECT_FALSE(scframework::platform::readCredential(m_reader + "_PIN", out));

    ASSERT_EQ(kCacheOk, m_cache->addCredential(m_reader, "PIN", bytes("1234"), false));
    ASSERT_EQ(kCacheOk, m_cache->removeCredentials("PIN"));
    EXPECT_FALSE(m_cache->isCredentialSet(m_reader, "PIN"));
    EXPECT_EQ(kCacheNotFound, m_cache->removeCredential(m_reader, "PIN"));

    ASSERT_EQ(kCacheOk, m_cache->setSMKeys(m_reader, 1, Bytes(16, 1), 1, Bytes(16, 2)));
    ASSERT_EQ(kCacheOk, m_cache->removeReader(m_reader));
    EXPECT_EQ(kCacheNoRecord, m_cache->removeReader("Never Seen"));
    // Removing a reader takes it out of the global record as well, and addReader below enters it
    // again.
    EXPECT_EQ(0u, globalRecord().readers.count(m_reader));
    int t1 = 0;
    int t2 = 0;
    Bytes enc;
    Bytes mac;
    // The emptied record stays in memory, but its segment is closed.
    EXPECT_EQ(kCacheOk, m_cache->getSMKeys(m_reader, t1, enc, t2, mac));
    EXPECT_TRUE(enc.empty());
    EXPECT_EQ(kCacheOk, m_cache->addReader(m_reader));
    EXPECT_EQ(1u, globalRecord().readers.count(m_reader));
}

TEST_F(CacheTest, ACorruptReaderSegmentIsClearedAndRewritten)
{
    ASSERT_EQ(kCacheOk, m_cache->addData(m_reader, "n", bytes("v")));
    {
        SharedMemorySegment segment(std::string(SharedMemoryCache::kReaderSegmentPrefix) + m_reader, m_session,
                                    SharedMemoryCache::kReaderSegmentSize, true);
        std::memset(segment.view() + 4, 0xFF, 8);  // the reader name's length runs past the end
        Bytes out;
        // This read finds the damage, clears the segment and answers from the record held in
        // memory.
        EXPECT_EQ(kCacheOk, m_cache->getData(m_reader, "n", out)) << "this process's record stays";
        EXPECT_EQ(std::vector<unsigned char>(64, 0), segment.read(64)) << "the segment was cleared";
        ASSERT_EQ(kCacheOk, m_cache->addData(m_reader, "m", bytes("w")));
        ReaderRecord record;
        ASSERT_TRUE(decodeRecord(segment.view(), 100000, record));
        EXPECT_TRUE(record.present());
        // Both entries are there although only "m" was added after the clearing: the write puts
        // out the whole record from memory, including "n".
        EXPECT_EQ(2u, record.dataObjects.size());
        segment.releaseWithoutWiping();
    }
}

// Each process keeps the record it last read or wrote and the secure-messaging values it last sealed or opened; a
// second cache object over the same segments stands for another process. Whatever the other one changes between
// two of our operations, even to a value of the same length, the next operation here sees it.
TEST_F(CacheTest, AChangeByAnotherProcessIsAlwaysSeen)
{
    // The same fill byte gives the same key, so this cache opens what the first one sealed, unlike
    // the one with fill 8 above.
    SharedMemoryCache other(std::list<std::string>{m_reader}, m_session, fixedCipher(7));
    ASSERT_TRUE(other.isValid());
    const Bytes mcv;
    uint8_t valid = 0;
    Bytes ssc;
    Bytes unused;
    Bytes counter(16, 0x00);
    // The counter stepped in turn by the two processes, as two hosts share one session between their commands.
    for (int step = 1; step <= 6; ++step) {
        SCOPED_TRACE(step);
        SharedMemoryCache& writer = step % 2 ? static_cast<SharedMemoryCache&>(*m_cache) : other;
        SharedMemoryCache& reader = step % 2 ? other : static_cast<SharedMemoryCache&>(*m_cache);
        // Only the last byte changes from step to step. The record keeps its size, so a change
        // could not be noticed by length alone.
        counter[15] = static_cast<unsigned char>(step);
        ASSERT_EQ(kCacheOk, writer.setSMParameters(m_reader, 1, counter, mcv));
        ASSERT_EQ(kCacheOk, writer.getSMParameters(m_reader, valid, ssc, unused));
        EXPECT_EQ(counter, ssc) << "the writer reads back its own step";
        // Emptied because a getter that finds no counter leaves the buffer as it is, and the
        // writer's value left in it would pass for the reader's.
        ssc.clear();
        ASSERT_EQ(kCacheOk, reader.getSMParameters(m_reader, valid, ssc, unused));
        EXPECT_EQ(counter, ssc) << "the other process's step is seen";
        EXPECT_EQ(1, valid);
    }
    // The session ended by the other process: seen here at once.
    ASSERT_EQ(kCacheOk, other.setSMParameters(m_reader, 0, counter, mcv));
    ASSERT_EQ(kCacheOk, m_cache->getSMParameters(m_reader, valid, ssc, unused));
    EXPECT_EQ(0, valid);

    // A data object replaced by one of the same length, and one added: the record is read again.
    Bytes out;
    ASSERT_EQ(kCacheOk, m_cache->addData(m_reader, "n", bytes("first")));
    ASSERT_EQ(kCacheOk, m_cache->getData(m_reader, "n", out));
    // "first" and "other" are both five bytes long, so the replaced object seals to the same size.
    ASSERT_EQ(kCacheOk, other.updateData(m_reader, "n", bytes("other")));
    ASSERT_EQ(kCacheOk, m_cache->getData(m_reader, "n", out));
    EXPECT_EQ(bytes("other"), out);
    ASSERT_EQ(kCacheOk, other.addData(m_reader, "m", bytes("added")));
    ASSERT_EQ(kCacheOk, m_cache->getData(m_reader, "m", out));
    EXPECT_EQ(bytes("added"), out);
    // The other process's change is not lost by a change here right after.
    ASSERT_EQ(kCacheOk, m_cache->addData(m_reader, "k", bytes("ours")));
    // Adding "k" must start from the current shared record. Written from an older copy in memory,
    // it would have erased the "m" that the other cache added.
    ASSERT_EQ(kCacheOk, other.getData(m_reader, "m", out));
    EXPECT_EQ(bytes("added"), out);
    ASSERT_EQ(kCacheOk, other.getData(m_reader, "k", out));
    EXPECT_EQ(bytes("ours"), out);
}

// The counter's sealed bytes altered in the segment (the record still decodes): the altered value does not open and
// is not answered from what this process sealed before.
TEST_F(CacheTest, AnAlteredCounterIsNotAnsweredFromMemory)
{
    const Bytes counter(16, 0x05);
    ASSERT_EQ(kCacheOk, m_cache->setSMParameters(m_reader, 1, counter, {}));
    uint8_t valid = 0;
    Bytes ssc;
    Bytes unused;
    // This read makes sure that the counter is one this process has both sealed and read back, so
    // an answer from memory would be possible when the segment is altered.
    ASSERT_EQ(kCacheOk, m_cache->getSMParameters(m_reader, valid, ssc, unused));
    ASSERT_EQ(counter, ssc);
    SharedMemorySegment segment(std::string(SharedMemoryCache::kReaderSegmentPrefix) + m_reader, m_session,
                                SharedMemoryCache::kReaderSegmentSize, true);
    ReaderRecord record;
    std::size_t length = 0;
    ASSERT_TRUE(decodeRecord(segment.view(), 100000, record, &length));
    ASSERT_FALSE(record.sm.ssc.empty());
    record.sm.ssc.back() ^= 0x01;  // the tag's last byte
    const Bytes altered = encodeRecord(record);
    // Flipping a bit must not change the encoded size; the copy below then replaces exactly the
    // old record and the segment still decodes.
    ASSERT_EQ(length, altered.size());
    std::memcpy(segment.view(), altered.data(), altered.size());
    ssc.clear();
    // A counter that does not open is reported as a failure, while a data object that does not
    // open counts as absent.
    EXPECT_EQ(kCacheFailure, m_cache->getSMParameters(m_reader, valid, ssc, unused));
    EXPECT_TRUE(ssc.empty());
    segment.releaseWithoutWiping();
}
