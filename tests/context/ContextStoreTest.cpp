// The context store on its own: the file store's names and result codes, the container map's rules, and the
// host's allocator under all of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "minidriver/context/ContextStore.h"
#include "platform/StatusCodes.h"

namespace {

using namespace tessel::minidriver;
using Bytes = std::vector<unsigned char>;

// Holds each block countingAlloc has handed out and countingFree has not yet taken back, keyed by
// address with the requested size. The map uses the ordinary heap for its own nodes, so recording
// a block never re-enters countingAlloc.
std::map<void*, size_t> g_blocks;
// While true, countingAlloc returns null without recording anything. SetUp and TearDown both reset
// it, so a test that stops halfway cannot starve the next one.
bool g_refuse = false;

LPVOID WINAPI countingAlloc(SIZE_T size)
{
    if (g_refuse) return nullptr;
    // A request for 0 bytes becomes 1, because malloc(0) may return null and that would look like
    // a refusal. The map still records the size asked for.
    void* p = std::malloc(size ? size : 1);
    g_blocks[p] = size;
    return p;
}

void WINAPI countingFree(LPVOID p)
{
    g_blocks.erase(p);
    std::free(p);
}

class ContextStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Drops only the records, not the memory behind them, so that blocks left by an earlier
        // test do not count against this one.
        g_blocks.clear();
        g_refuse = false;
    }
    void TearDown() override { g_refuse = false; }
    HostAllocator<unsigned char> allocator() const
    {
        return HostAllocator<unsigned char>(&countingAlloc, &countingFree);
    }
};

// Names are cut to 8 characters both when stored and when looked up, and the cut names must then
// be equal. "longername" is kept as "longerna" and still found by its full name, while "cmap" is
// only a prefix of "cmapfile" and misses.
TEST_F(ContextStoreTest, FilesAreFoundByTheirFirstEightCharactersAndEachMissTellsWhatIsMissing)
{
    ContextStore store(allocator());
    const Bytes body{1, 2, 3};
    ASSERT_EQ(store.addDirectory("mscp", UserCreateDeleteDirAc), 0u);
    ASSERT_EQ(store.addFile("mscp", "cmapfile", EveryoneReadUserWriteAc, body.data(), body.size()), 0u);
    ASSERT_EQ(store.addFile("", "longername", EveryoneReadAdminWriteAc, nullptr, 0), 0u);
    struct Case
    {
        const char* what;
        std::string dir, file;
        DWORD expected;
    };
    const Case cases[] = {
        {"stored whole", "mscp", "cmapfile", 0},
        {"a longer name matches its first 8 characters", "mscp", "cmapfile.bak", 0},
        {"a name stored cut to 8 characters", "", "longername", 0},
        {"a shorter name does not match", "mscp", "cmap", SCARD_E_FILE_NOT_FOUND},
        {"no such file", "mscp", "kxc00", SCARD_E_FILE_NOT_FOUND},
        {"no such directory", "nodir", "cmapfile", SCARD_E_DIR_NOT_FOUND},
        {"a directory is not a root file", "", "mscp", SCARD_E_FILE_NOT_FOUND},
        {"no file name", "mscp", "", SCARD_E_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at null for every row, so a pointer from an earlier hit cannot hide a miss that
        // leaves the output unset.
        FileRecord* found = nullptr;
        EXPECT_EQ(store.findFile(c.dir, c.file, &found), c.expected);
        EXPECT_EQ(found != nullptr, c.expected == 0);
    }
    EXPECT_EQ(store.findDirectory(""), static_cast<DWORD>(SCARD_E_INVALID_PARAMETER));
    EXPECT_EQ(store.findDirectory("nodir"), static_cast<DWORD>(SCARD_E_DIR_NOT_FOUND));

    // Duplicates are treated differently: a second file of the same name is an error, while a
    // second directory reports success and changes nothing, neither its files nor its access
    // condition.
    EXPECT_EQ(store.addFile("mscp", "cmapfile", UserReadWriteAc, nullptr, 0), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(store.addFile("nodir", "f", UserReadWriteAc, nullptr, 0), static_cast<DWORD>(SCARD_E_DIR_NOT_FOUND));
    EXPECT_EQ(store.addDirectory("mscp", AdminCreateDeleteDirAc), 0u) << "an existing directory is kept";
    FileRecord* file = nullptr;
    ASSERT_EQ(store.findFile("mscp", "cmapfile", &file), 0u);
    EXPECT_EQ(Bytes(file->body.begin(), file->body.end()), body) << "with its files";
    EXPECT_EQ(file->accessCondition, static_cast<DWORD>(EveryoneReadUserWriteAc)) << "the first one stays";
    EXPECT_EQ(store.m_rootDirectory.directories.front().accessCondition, static_cast<DWORD>(UserCreateDeleteDirAc));

    // Null data with length 0 empties the body but keeps the record, so the file can still be
    // found afterwards.
    ASSERT_EQ(store.updateFile("mscp", "cmapfile", nullptr, 0, &file), 0u);
    EXPECT_TRUE(file->body.empty()) << "an empty body: the next read goes to the card";
    EXPECT_EQ(store.removeFile("mscp", "kxc00"), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND));
    EXPECT_EQ(store.removeDirectory("nodir"), static_cast<DWORD>(SCARD_E_DIR_NOT_FOUND));
    EXPECT_EQ(store.removeDirectory("mscp"), 0u);
    // The result names the directory, not the file, as the missing part. The output pointer is
    // left out here, since a caller may want only the result code.
    EXPECT_EQ(store.findFile("mscp", "cmapfile"), static_cast<DWORD>(SCARD_E_DIR_NOT_FOUND)) << "gone with it";
}

TEST_F(ContextStoreTest, TheFirstContainerIsTheDefaultAndOnlyValidOnesAreFoundByKeyId)
{
    ContextStore store(allocator());
    // Arguments three and four are the key size and the flags. Size 0 lets the store pick one from
    // the key type. Flags go in as 1 and come out as 3 for the first container, because the
    // default bit 2 is added; the second keeps 1.
    ASSERT_EQ(store.setContainer(0, AT_KEYEXCHANGE, 0, 1, "first", {0x40}, {0x30, 0x01}), 0u);
    ASSERT_EQ(store.setContainer(1, 3, 0, 1, "second", {0x41}, {0, 0}), 0u);
    EXPECT_EQ(store.m_containerMap.at(0).flags, 3) << "valid and the default";
    EXPECT_EQ(store.m_containerMap.at(1).flags, 1);
    EXPECT_EQ(store.m_containerMap.at(0).keySize, 2048u) << "RSA without a size";
    EXPECT_EQ(store.m_containerMap.at(1).keySize, 256u) << "P-256 without a size";
    EXPECT_TRUE(store.isContainerPresent(0));
    EXPECT_FALSE(store.isContainerPresent(1)) << "a public key of zeros is none";

    // The starting value 0xFF is not an index used here, so reading 1 afterwards proves that the
    // call wrote it.
    uint8_t index = 0xFF;
    const char* name = nullptr;
    ASSERT_EQ(store.findContainerByKeyId({0x41}, &index, &name), 0u);
    EXPECT_EQ(index, 1);
    EXPECT_STREQ(name, "second");
    // Clears the valid bit directly in the map. The entry and its key id remain, yet the lookup
    // must now skip it and also reset the name left over from the previous hit.
    store.m_containerMap.at(1).flags = 0;
    EXPECT_EQ(store.findContainerByKeyId({0x41}, &index, &name), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
    EXPECT_EQ(name, nullptr);

    // Filled with leftovers on purpose: a failed getContainer has to clear all its outputs and
    // report the container as empty.
    Bytes keyId{9};
    std::string text = "left";
    bool empty = false;
    EXPECT_EQ(store.getContainer(7, keyId, text, empty), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
    EXPECT_TRUE(keyId.empty() && text.empty() && empty) << "nothing left of what the caller passed";
    EXPECT_FALSE(store.containerKeyId(7, keyId));
    // Setting a key id changes an existing entry only; it does not create container 7.
    EXPECT_FALSE(store.setContainerKeyId(7, {1}));
    // Only the key id changes from 0x40 to 0x50; the name "first" is read back untouched below.
    ASSERT_TRUE(store.setContainerKeyId(0, {0x50}));
    ASSERT_EQ(store.getContainer(0, keyId, text, empty), 0u);
    EXPECT_EQ(keyId, Bytes{0x50});
    EXPECT_EQ(text, "first");
    EXPECT_FALSE(empty);
    EXPECT_EQ(store.removeContainer(0), 0u);
    EXPECT_EQ(store.removeContainer(0), static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
}

TEST_F(ContextStoreTest, EveryByteComesFromTheHostAndGoesBackToIt)
{
    {
        // Lives in an inner scope so that its destructor has returned its blocks before the map is
        // checked at the end.
        ContextStore store(allocator());
        const Bytes body(64, 0xAB);
        ASSERT_EQ(store.addDirectory("mscp", UserCreateDeleteDirAc), 0u);
        ASSERT_EQ(store.addFile("mscp", "kxc00", EveryoneReadUserWriteAc, body.data(), body.size()), 0u);
        ASSERT_EQ(store.setContainer(0, AT_KEYEXCHANGE, 2048, 1, "c", {0x40}, body), 0u);
        // Without this check the final one would also pass for a store that never used the host's
        // functions.
        EXPECT_FALSE(g_blocks.empty());
        store.clearFiles(true);
        ASSERT_EQ(store.findDirectory("mscp"), static_cast<DWORD>(SCARD_E_DIR_NOT_FOUND));

        // The refusal must surface as bad_alloc from addFile, and the lookup below shows that the
        // root gained no entry from the failed call.
        g_refuse = true;
        EXPECT_THROW(store.addFile("", "cardid", EveryoneReadAdminWriteAc, body.data(), body.size()), std::bad_alloc)
            << "a host that gives no memory";
        g_refuse = false;
        EXPECT_EQ(store.findFile("", "cardid"), static_cast<DWORD>(SCARD_E_FILE_NOT_FOUND)) << "and nothing half-added";
    }
    EXPECT_TRUE(g_blocks.empty()) << g_blocks.size() << " blocks not given back";
}

}  // namespace
