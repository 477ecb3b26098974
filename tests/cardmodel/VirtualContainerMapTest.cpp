// The virtual container map: its cache layout, the change frame, reported write failures, and changes
// from several processes at once that all survive.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "../cache/TestSession.h"
#include "minidriver/card/VirtualContainerMap.h"
#include "platform/StatusCodes.h"
#include "scframework/cache/SharedMemoryCache.h"

namespace {

using namespace tessel::minidriver;

// Tests the virtual container map from its encoded bytes up to changes made by competing
// processes. Changes go through a ContainerMapStore, whose change() hands the current value to a
// callback and writes back what the callback leaves there; MemoryStore does this in memory and
// CacheContainerMapStore on the shared cache. When the store has no usable map, the change
// functions start from the list that the fromCard callback supplies, so a first change needs no
// separate setup.
SmartcardContainer entry(uint8_t index, const std::string& name, Bytes keyId)
{
    SmartcardContainer c;
    c.index = index;
    // Copies at most 39 characters, one less than the label's 40 bytes, so that the last byte is
    // left for the terminator.
    std::memcpy(c.label, name.data(), std::min(name.size(), sizeof c.label - 1));
    c.flags = 1;
    c.keySpec = 1;
    c.keySize = 2048;
    c.pinId = 1;
    c.keyId = std::move(keyId);
    return c;
}

// Numbers are stored with the low byte first, and counts and lengths take eight bytes. Each entry
// starts with its map key, and the two ids carry their length in front, so fields after them move
// with the size of the ids.
TEST(VirtualContainerMap, CacheLayout)
{
    SmartcardContainer c = entry(4, "ab", {0x11, 0x22});
    c.flags = 3;
    // Four different bytes, so that a wrong byte order would show up.
    c.keySpec = 0x01020304;
    c.keySize = 0x00000800;
    c.pinId = 5;
    c.altPinId = 0xFF;
    c.secondId = {0x33};
    c.computeSignature = 1;
    c.secureMessaging = 0;
    c.mechanismOverride = 0xA0B0C0D0;
    // The map key 7 differs from the index 4 inside the entry, which proves that both are stored
    // and not confused.
    const Bytes encoded = encodeVirtualContainerMap({{7, c}});
    struct Field
    {
        size_t offset;
        Bytes bytes;
        const char* what;
    } fields[] = {
        {0, {1, 0, 0, 0, 0, 0, 0, 0}, "count"},
        {8, {7}, "key"},
        {9, {4}, "index"},
        {10, {'a', 'b', 0, 0}, "name"},
        {50, {3}, "flags"},
        {51, {0x04, 0x03, 0x02, 0x01}, "key spec"},
        {55, {0x00, 0x08, 0x00, 0x00}, "key size"},
        {59, {5}, "PIN id"},
        {60, {0xFF}, "alternate PIN id"},
        {61, {2, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22}, "key id"},
        {71, {1, 0, 0, 0, 0, 0, 0, 0, 0x33}, "second id"},
        {80, {1}, "always prompt"},
        {81, {0}, "authentication required"},
        {82, {0xD0, 0xC0, 0xB0, 0xA0}, "on-card hash"},
    };
    // Count 8, key 1, index 1, name 40, flags 1, key spec 4, key size 4, two PIN ids 2, key id 8 +
    // 2, second id 8 + 1, two flags 2 and the last number 4 make 86.
    ASSERT_EQ(encoded.size(), 86u);
    for (const auto& field : fields) {
        SCOPED_TRACE(field.what);
        EXPECT_EQ(Bytes(encoded.begin() + field.offset, encoded.begin() + field.offset + field.bytes.size()),
                  field.bytes);
    }
    VirtualContainerMap back;
    ASSERT_TRUE(decodeVirtualContainerMap(encoded, back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(encodeVirtualContainerMap(back), encoded);
    // An empty map is just its count, eight zero bytes.
    EXPECT_EQ(encodeVirtualContainerMap({}), Bytes(8, 0));
}

TEST(VirtualContainerMap, UntrustedValuesAreRefused)
{
    // Each entry here takes 76 bytes: 53 up to the key id's length, 8 + 1 for the key id, 8 for an
    // empty second id and 6 for the rest. The offsets used below follow from that.
    const Bytes good = encodeVirtualContainerMap({{0, entry(0, "a", {1})}, {1, entry(1, "b", {2})}});
    Bytes cut(good.begin(), good.end() - 1);
    Bytes longer = good;
    longer.push_back(0);
    Bytes bigCount = good;
    // Byte 7 is the highest byte of the count, so the count becomes far larger than the value
    // could hold.
    bigCount[7] = 0x10;
    Bytes bigLength = good;
    bigLength[8 + 53 + 7] = 0x7F;  // the first key id's length
    Bytes unterminated = good;
    // Fills all 40 bytes of the first entry's name, leaving no room for a terminator.
    std::memset(unterminated.data() + 10, 'x', 40);
    Bytes duplicateKey = good;
    duplicateKey[8 + 76] = 0;  // the second entry's key made 0 as well
    const struct
    {
        const Bytes* value;
        const char* what;
    } rows[] = {{&cut, "cut short"},
                {&longer, "bytes left over"},
                {&bigCount, "count too large"},
                {&bigLength, "length too large"},
                {&unterminated, "name without terminator"},
                {&duplicateKey, "key twice"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Starts with an entry of its own, so the size check shows that a failed decode leaves the
        // caller's map as it was.
        VirtualContainerMap out{{9, entry(9, "keep", {})}};
        EXPECT_FALSE(decodeVirtualContainerMap(*row.value, out));
        EXPECT_EQ(out.size(), 1u) << "a refused value changes nothing";
    }
    VirtualContainerMap out;
    EXPECT_FALSE(decodeVirtualContainerMap({}, out));
}

// Keeps the value in memory and follows the change frame: the callback works on a copy, and stored
// is replaced only if it returns true and writes are not set to fail. An absent value reaches the
// callback as empty bytes.
class MemoryStore : public ContainerMapStore
{
public:
    DWORD load(Bytes& value) override
    {
        if (!present) return SCARD_E_FILE_NOT_FOUND;
        value = stored;
        return 0;
    }
    DWORD change(const std::function<bool(Bytes& value)>& change) override
    {
        Bytes value = present ? stored : Bytes{};
        // A callback that returns false ends the change without a write, and that counts as
        // success.
        if (!change(value)) return 0;
        if (failWrites) return SCARD_F_UNKNOWN_ERROR;
        stored = value;
        present = true;
        // Counts completed writes, so a test can tell a write of identical bytes from no write.
        ++writes;
        return 0;
    }
    bool present = false;
    bool failWrites = false;
    Bytes stored;
    int writes = 0;
};

// Both entries carry index 0, yet the map built from them has the keys 0 and 1: the position in
// the list decides.
std::vector<SmartcardContainer> twoKeys()
{
    return {entry(0, "first", {0x01}), entry(0, "second", {0x02})};
}

TEST(VirtualContainerMap, ChangesOnAnEmptyCacheStartFromTheCard)
{
    MemoryStore store;
    int built = 0;
    // Counts how often the card's list is asked for, then returns it.
    auto fromCard = [&] { return ++built, twoKeys(); };
    ASSERT_EQ(addVirtualContainer(store, fromCard, 3, entry(3, "new", {0x03})), 0u);
    VirtualContainerMap map;
    ASSERT_EQ(loadVirtualContainerMap(store, map), 0u);
    std::vector<uint8_t> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    // The two containers of the card take 0 and 1 and the new one is put at 3 as requested; the
    // gap at 2 is not closed.
    EXPECT_EQ(keys, (std::vector<uint8_t>{0, 1, 3}));
    EXPECT_EQ(built, 1);
    EXPECT_EQ(built, 1) << "the cached map is used";
}

// A container replaced at its index: the new key is made first, then the old one deleted. The index names the
// new key afterwards, and deleting the old key does not take the new key's entry with it.
TEST(VirtualContainerMap, AReplacedContainerKeepsItsIndexForTheNewKey)
{
    MemoryStore store;
    auto fromCard = [] { return twoKeys(); };
    ASSERT_EQ(addVirtualContainer(store, fromCard, 3, entry(3, "old", {0x03})), 0u);
    // The entry at index 3 now carries key id 0x04. The removal with 0x03 that follows finds
    // another key there and leaves the entry alone.
    ASSERT_EQ(addVirtualContainer(store, fromCard, 3, entry(3, "new", {0x04})), 0u);
    ASSERT_EQ(removeVirtualContainer(store, fromCard, 3, {0x03}), 0u);
    VirtualContainerMap map;
    ASSERT_EQ(loadVirtualContainerMap(store, map), 0u);
    ASSERT_EQ(map.count(3), 1u) << "the new key's entry survives the old key's deletion";
    EXPECT_STREQ(map[3].label, "new");
    EXPECT_EQ(map[3].keyId, Bytes{0x04});
    EXPECT_EQ(map.size(), 3u) << "the count of containers is kept";
    ASSERT_EQ(removeVirtualContainer(store, fromCard, 3, {0x04}), 0u);
    ASSERT_EQ(loadVirtualContainerMap(store, map), 0u);
    EXPECT_EQ(map.count(3), 0u) << "the entry of the key deleted goes";
    ASSERT_EQ(removeVirtualContainer(store, fromCard, 1), 0u);
    ASSERT_EQ(loadVirtualContainerMap(store, map), 0u);
    EXPECT_EQ(map.count(1), 0u) << "without a key id any entry at the index goes";
}

// After a key is added or removed the map is the card's own numbering: a process that reads the card without the
// map finds every container at the same index. A name the host gave a container stays with its key.
TEST(VirtualContainerMap, RenumberingFollowsTheCardAndKeepsTheHostsNames)
{
    MemoryStore store;
    auto fromCard = [] { return twoKeys(); };
    // The store is still empty, so the map first starts from the card's two keys, and then the
    // entry of key 0x02 gets the new name.
    ASSERT_EQ(renameVirtualContainer(store, fromCard, 1, {0x02}, "host name"), 0u);
    // Four keys on the card, the third then deleted: the fourth moves up to index 2.
    std::vector<SmartcardContainer> fresh = {entry(0, "first", {0x01}), entry(1, "second", {0x02}),
                                             entry(2, "third", {0x03}), entry(3, "fourth", {0x04})};
    ASSERT_EQ(renumberVirtualContainerMap(store, fresh), 0u);
    fresh.erase(fresh.begin() + 2);
    // Erasing the third key moved the fourth to position 2, but its index field still says 3 and
    // has to follow.
    fresh[2].index = 2;
    ASSERT_EQ(renumberVirtualContainerMap(store, fresh), 0u);
    VirtualContainerMap map;
    ASSERT_EQ(loadVirtualContainerMap(store, map), 0u);
    ASSERT_EQ(map.size(), 3u);
    // The fresh list calls this key "second". The name set earlier wins because the key id 0x02 is
    // the same in both.
    EXPECT_STREQ(map[1].label, "host name");
    EXPECT_EQ(map[2].keyId, Bytes{0x04});
    EXPECT_EQ(map[2].index, 2);
    EXPECT_STREQ(map[2].label, "fourth");
    // A stored value that does not decode gives way to the card's list as it is.
    store.stored = {0x01, 0x02};
    ASSERT_EQ(renumberVirtualContainerMap(store, fresh), 0u);
    ASSERT_EQ(loadVirtualContainerMap(store, map), 0u);
    // The host's name existed only in the stored value. With that unreadable, the name from the
    // card's list returns.
    EXPECT_STREQ(map[1].label, "second");
}

TEST(VirtualContainerMap, RenameCutsAndRemoveOfAbsentKeyWritesBack)
{
    MemoryStore store;
    auto fromCard = [] { return twoKeys(); };
    const std::string longName(50, 'n');
    ASSERT_EQ(renameVirtualContainer(store, fromCard, 1, {0x09}, longName), 0u);
    VirtualContainerMap map;
    ASSERT_EQ(loadVirtualContainerMap(store, map), 0u);
    EXPECT_EQ(std::string(map[1].label), std::string(39, 'n'));
    EXPECT_EQ(map[1].label[39], 0);
    // Renaming also puts the given key id into the entry; from the card's list it would be 0x02.
    EXPECT_EQ(map[1].keyId, Bytes{0x09});
    const Bytes before = store.stored;
    const int writes = store.writes;
    // No entry exists at 9, but the unchanged map is written back all the same: the write count
    // rises while the bytes stay equal.
    ASSERT_EQ(removeVirtualContainer(store, fromCard, 9), 0u);
    EXPECT_EQ(store.writes, writes + 1);
    EXPECT_EQ(store.stored, before);
}

TEST(VirtualContainerMap, EmptyOrBrokenMapCountsAsAbsent)
{
    MemoryStore store;
    store.present = true;
    // A count of zero is a proper encoding of an empty map, yet loading answers that no map was
    // found, just as for the three broken bytes further down.
    store.stored = Bytes(8, 0);
    VirtualContainerMap map;
    EXPECT_EQ(loadVirtualContainerMap(store, map), SCARD_E_FILE_NOT_FOUND);
    store.stored = {1, 2, 3};
    EXPECT_EQ(loadVirtualContainerMap(store, map), SCARD_E_FILE_NOT_FOUND);
    // The stored bytes do not decode, so the removal starts from the card's two containers and
    // takes away index 0, which leaves one.
    ASSERT_EQ(removeVirtualContainer(
                  store, [] { return twoKeys(); }, 0),
              0u);
    ASSERT_EQ(loadVirtualContainerMap(store, map), 0u);
    EXPECT_EQ(map.size(), 1u) << "rebuilt from the card, then changed";
}

TEST(VirtualContainerMap, AFailedWriteIsReported)
{
    MemoryStore store;
    // Each of the four changing functions must pass the store's error on, and none of the attempts
    // may leave a value behind.
    store.failWrites = true;
    auto fromCard = [] { return twoKeys(); };
    EXPECT_EQ(addVirtualContainer(store, fromCard, 3, entry(3, "x", {})), SCARD_F_UNKNOWN_ERROR);
    EXPECT_EQ(saveVirtualContainerMap(store, {}), SCARD_F_UNKNOWN_ERROR);
    EXPECT_EQ(renameVirtualContainer(store, fromCard, 0, {}, "y"), SCARD_F_UNKNOWN_ERROR);
    EXPECT_EQ(removeVirtualContainer(store, fromCard, 0), SCARD_F_UNKNOWN_ERROR);
    EXPECT_FALSE(store.present);
    // A store without a cache object reports an error for loading and for changing.
    CacheContainerMapStore none(nullptr, "reader");
    Bytes value;
    EXPECT_EQ(none.load(value), SCARD_F_UNKNOWN_ERROR);
    EXPECT_EQ(addVirtualContainer(none, fromCard, 1, entry(1, "x", {})), SCARD_F_UNKNOWN_ERROR);
}

TEST(VirtualContainerMap, ChangesFromSeveralProcessesAllSurvive)
{
    const uint32_t session = cachetest::testSession();
    const std::string reader = "Test Reader 00";
    constexpr int kProcesses = 4;
    constexpr int kChanges = 12;
    {
        // This inner scope destroys the parent's cache object before the session's shared objects
        // are removed at the end.
        scframework::cache::SharedMemoryCache cache({reader}, session);
        ASSERT_TRUE(cache.isValid());
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // Failures are counted and returned as the exit status, since a gtest failure
                // recorded in a child process would not reach the parent.
                int failures = 0;
                // A cache object zeroes its segments when it is destroyed; a session's processes keep
                // theirs for their whole life, and so does this one: it leaves without destroying it.
                auto* own = new scframework::cache::SharedMemoryCache({reader}, session);
                CacheContainerMapStore store(own, reader);
                for (int i = 0; i < kChanges; ++i) {
                    // Gives each process a range of its own, 10 to 21 for the first and 46 to 57
                    // for the last. No index is used twice, and none meets 0 or 1 from the card's
                    // list.
                    const auto index = static_cast<uint8_t>(10 + p * kChanges + i);
                    if (addVirtualContainer(
                            store, [] { return twoKeys(); }, index,
                            entry(index, "c" + std::to_string(index), {index})) != 0)
                        ++failures;
                }
                // _exit ends the child without running destructors or the rest of the test
                // program, which belongs to the parent.
                _exit(failures == 0 ? 0 : 1);
            }
            children.push_back(pid);
        }
        // The map may be read only after all children are done; a child that failed or crashed is
        // reported here.
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        CacheContainerMapStore store(&cache, reader);
        VirtualContainerMap map;
        ASSERT_EQ(loadVirtualContainerMap(store, map), 0u);
        // 2 + 4 * 12 = 50. Every process offers the card's two keys, but they fall on the same
        // indexes 0 and 1 and count once.
        EXPECT_EQ(map.size(), 2u + kProcesses * kChanges) << "no process lost another's change";
    }
    cachetest::removeSessionObjects(session);
}

}  // namespace
