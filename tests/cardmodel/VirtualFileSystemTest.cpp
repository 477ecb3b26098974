// The virtual file table and the routing of file requests between it and the card.
#include <gtest/gtest.h>

#include "minidriver/card/VirtualFileSystem.h"
#include "platform/StatusCodes.h"
#include "scframework/datamodel/DataModelArchive.h"

namespace {

using namespace tessel::minidriver;
namespace dm = scframework::datamodel;

// Each row is one request with the route it must get. Neighbouring rows differ in few inputs, so
// they show what decides: cmapfile goes to the container map when written but to the virtual tree
// when read.
TEST(FileRouting, Table)
{
    const struct
    {
        const char* dir;
        const char* file;
        FileOperation op;
        uint32_t flags;
        bool virtualFs;
        // With this set, removing msroots is routed to ignoredRootStore instead of the virtual
        // tree. The write row has it set as well, yet still expects the card.
        bool noRootManagement;
        FileRoute route;
    } rows[] = {
        {"", "cardcf", FileOperation::read, 0x08, true, false, FileRoute::card},
        {"", "cardapps", FileOperation::read, 0x08, true, false, FileRoute::virtualTree},
        {"", "cardid", FileOperation::read, 0x08, true, false, FileRoute::card},
        {"", "cardid", FileOperation::read, 0x0E, false, false, FileRoute::card},        // emulated, no virtual FS
        {"", "CARDCF", FileOperation::read, 0x00, true, false, FileRoute::virtualTree},  // case-sensitive
        {"mscp", "cmapfile", FileOperation::write, 0, false, false, FileRoute::containerMap},
        {"mscp", "cmapfile", FileOperation::read, 0, false, false, FileRoute::virtualTree},
        {"mscp", "msroots", FileOperation::remove, 0, true, true, FileRoute::ignoredRootStore},
        {"mscp", "msroots", FileOperation::remove, 0, false, false, FileRoute::virtualTree},
        {"mscp", "msroots", FileOperation::write, 0, false, true, FileRoute::card},
        {"mscp", "kxc00", FileOperation::read, 0, true, false, FileRoute::virtualTree},
        {"other", "cardcf", FileOperation::read, 0, false, false, FileRoute::card},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.dir) + "/" + row.file);
        EXPECT_EQ(routeFile(row.dir, row.file, row.op, row.flags, row.virtualFs, row.noRootManagement), row.route);
    }
}

// The index is the hexadecimal number after the prefix, in either letter case: ksc0b gives 0x0b =
// 11 and kxc1F gives 0x1F = 31. A name can count as a certificate file and still have no index, as
// myksc01 and kxczz do; -1 reports that.
TEST(FileRouting, CertificateFileNames)
{
    const struct
    {
        const char* dir;
        const char* name;
        bool certificate;
        int index;
    } rows[] = {
        {"mscp", "kxc00", true, 0}, {"mscp", "ksc0b", true, 11},     {"mscp", "kxc1F", true, 31},
        {"mscp", "ksc", true, -1},  {"mscp", "myksc01", true, -1},   {"mscp", "kxczz", true, -1},
        {"", "kxc00", false, 0},    {"mscp", "cmapfile", false, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isCertificateFileName(row.dir, row.name), row.certificate);
        // The index of a row that is no certificate is never compared, so the 0 beside the root
        // directory's kxc00 has no meaning.
        if (row.certificate) {
            EXPECT_EQ(certificateFileIndex(row.name), row.index);
        }
    }
}

// Plays the cache that processes share: several tables may point at one store and meet only
// through its bytes. The two switches fail at different points: unreachable before the callback
// runs, failWrites after it.
class MemoryStore : public SharedEntryStore
{
public:
    DWORD load(Bytes& value) override
    {
        if (unreachable) return SCARD_F_UNKNOWN_ERROR;
        // A store without bytes counts as a cache nobody has written yet, which a table must be
        // able to tell from one it cannot reach.
        if (stored.empty()) return SCARD_E_FILE_NOT_FOUND;
        value = stored;
        return 0;
    }
    DWORD change(const std::function<bool(Bytes& value)>& change) override
    {
        if (unreachable) return SCARD_F_UNKNOWN_ERROR;
        // The callback edits a copy, so a declined or failed change leaves the stored bytes as
        // they were.
        Bytes value = stored;
        // False from the callback means there is nothing to save, which is a success and not an
        // error.
        if (!change(value)) return 0;
        // Tested after the callback, so the table has already done its part of the change when the
        // save fails.
        if (failWrites) return SCARD_F_UNKNOWN_ERROR;
        stored = value;
        return 0;
    }
    Bytes stored;
    bool failWrites = false;
    bool unreachable = false;  // the lock is never had: nothing is read or changed
};

const dm::FileAccessConditions kOpen = dm::FileAccessConditions::all(dm::AccessCondition::ALWAYS);
const dm::DirectoryAccessConditions kOpenDir = dm::DirectoryAccessConditions::all(dm::AccessCondition::ALWAYS);

// Two tables with separate trees over one store act as two processes. Whatever one sees of the
// other's work must have come through the store.
TEST(VirtualFileTable, FilesLiveInTheSharedCopy)
{
    MemoryStore store;
    dm::DirectoryEntry mine, theirs;
    VirtualFileTable a(&mine, &store), b(&theirs, &store);
    ASSERT_EQ(a.createDirectory("mscp", kOpenDir), 0u);
    ASSERT_EQ(a.createFile("mscp", "cmapfile", 86, kOpen), 0u);
    ASSERT_EQ(a.writeFile("mscp", "cmapfile", Bytes(86, 1)), 0u);
    Bytes read;
    // b has not called loadFromCache, so the read itself has to fetch the shared copy; b's own
    // tree started empty.
    ASSERT_EQ(b.readFile("mscp", "cmapfile", read), 0u) << "the other process sees the file";
    EXPECT_EQ(read, Bytes(86, 1));
    ASSERT_EQ(b.createFile("", "cardcf", 6, kOpen), 0u);
    // a never created cardcf, so the write must take in the shared copy before it looks the file
    // up.
    ASSERT_EQ(a.writeFile("", "cardcf", Bytes{1, 0, 0, 0, 0, 0}), 0u) << "made by the other process";
    // Decodes the stored bytes instead of asking a table, whose own tree could hide a loss. Had b
    // or a saved a stale tree, cmapfile would be gone here.
    EXPECT_NE(dm::loadDirectoryEntryBinary(store.stored).findFile("mscp", "cmapfile"), nullptr)
        << "a's write kept b's and its own files";
}

TEST(VirtualFileTable, ExistingFileIsKeptAndErrors)
{
    MemoryStore store;
    dm::DirectoryEntry root;
    VirtualFileTable table(&root, &store);
    ASSERT_EQ(table.createFile("", "f", 10, kOpen), 0u);
    ASSERT_EQ(table.writeFile("", "f", {1, 2}), 0u);
    // Creating a file that exists succeeds but changes nothing: the limit stays 10 instead of 99,
    // and the two bytes written before survive.
    ASSERT_EQ(table.createFile("", "f", 99, dm::FileAccessConditions::all(dm::AccessCondition::NEVER)), 0u);
    EXPECT_EQ(root.findFile("f")->fileMaxSize, 10u);
    EXPECT_EQ(root.findFile("f")->fileData, (Bytes{1, 2}));
    // A missing directory and a missing file have separate codes, and the directory is reported
    // first when both are absent.
    EXPECT_EQ(table.createFile("nodir", "f", 1, kOpen), SCARD_E_DIR_NOT_FOUND);
    EXPECT_EQ(table.deleteFile("nodir", "f"), SCARD_E_DIR_NOT_FOUND);
    EXPECT_EQ(table.deleteFile("", "g"), SCARD_E_FILE_NOT_FOUND);
    EXPECT_EQ(table.deleteDirectory("nodir"), SCARD_E_DIR_NOT_FOUND);
    Bytes out;
    EXPECT_EQ(table.readFile("", "g", out), SCARD_E_FILE_NOT_FOUND);
    // Writing does not create a file; createFile has to come first.
    EXPECT_EQ(table.writeFile("", "g", {}), SCARD_E_FILE_NOT_FOUND);
    // Without a tree the call fails even though the store is reachable and already holds f.
    VirtualFileTable none(nullptr, &store);
    EXPECT_EQ(none.createFile("", "f", 1, kOpen), SCARD_F_UNKNOWN_ERROR);
}

// A cache that cannot be written (a damaged segment, a stalled lock) must not fail the host's call: the change
// holds in this process's tree and the shared copy stays as it was.
TEST(VirtualFileTable, AFailedSaveKeepsTheChangeHereAndChangesNothingShared)
{
    MemoryStore store;
    dm::DirectoryEntry root;
    VirtualFileTable table(&root, &store);
    ASSERT_EQ(table.createFile("", "f", 1, kOpen), 0u);
    // Taken after the create and before writes start to fail, so it holds f without the 9.
    const Bytes before = store.stored;
    store.failWrites = true;
    EXPECT_EQ(table.writeFile("", "f", {9}), 0u);
    EXPECT_EQ(table.saveToCache(), 0u);
    EXPECT_EQ(store.stored, before);
    Bytes out;
    // The store can still be read and has the older f. Getting 9 back shows that a read does not
    // let that older copy overwrite a change that could not be saved.
    ASSERT_EQ(table.readFile("", "f", out), 0u);
    EXPECT_EQ(out, Bytes{9});
}

TEST(VirtualFileTable, ACacheThatCannotBeHadServesAsNoCache)
{
    MemoryStore store;
    store.unreachable = true;
    dm::DirectoryEntry root;
    VirtualFileTable table(&root, &store);
    // The store answers SCARD_F_UNKNOWN_ERROR, but the table reports success and works on its own
    // tree from here on.
    EXPECT_EQ(table.loadFromCache(), 0u);
    ASSERT_EQ(table.createDirectory("mscp", kOpenDir), 0u);
    ASSERT_EQ(table.createFile("mscp", "cmapfile", 2, kOpen), 0u);
    ASSERT_EQ(table.writeFile("mscp", "cmapfile", Bytes{1, 2}), 0u);
    Bytes out;
    ASSERT_EQ(table.readFile("mscp", "cmapfile", out), 0u);
    EXPECT_EQ(out, (Bytes{1, 2}));
    // Shows that the bytes read above can only have come from the local tree.
    EXPECT_TRUE(store.stored.empty());
}

TEST(VirtualFileTable, SharedCopyReplacesTheTreeAndBrokenCopyIsRefused)
{
    MemoryStore store;
    dm::DirectoryEntry other;
    other.addFile(dm::FileEntry("shared", 0, 0, kOpen, kOpen));
    store.stored = dm::saveDirectoryEntryBinary(other);
    dm::DirectoryEntry root;
    root.addFile(dm::FileEntry("old", 0, 0, kOpen, kOpen));
    VirtualFileTable table(&root, &store);
    ASSERT_EQ(table.loadFromCache(), 0u);
    // Loading replaces the tree and does not merge: an entry the shared copy lacks disappears.
    EXPECT_EQ(root.findFile("old"), nullptr);
    EXPECT_NE(root.findFile("shared"), nullptr);
    store.stored = {0x01, 0x02, 0x03};
    // Unlike an unreachable cache, one that was read but does not decode is reported to the
    // caller.
    EXPECT_EQ(table.loadFromCache(), SCARD_E_INVALID_PARAMETER);
    EXPECT_NE(root.findFile("shared"), nullptr) << "a copy that does not decode leaves the tree";
    // With synchronisation on, the create below would save the tree and the cleared store would
    // not stay empty.
    table.setCacheSync(false);
    store.stored.clear();
    ASSERT_EQ(table.createFile("", "local", 1, kOpen), 0u);
    EXPECT_TRUE(store.stored.empty()) << "without synchronisation nothing is written";
}

}  // namespace
