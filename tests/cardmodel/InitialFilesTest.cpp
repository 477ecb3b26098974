// The emulated files placed at acquisition: which ones, in the context's store and the shared tree.
#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include "minidriver/card/CardFiles.h"
#include "minidriver/card/InitialFiles.h"
#include "platform/Minidriver.h"
#include "platform/StatusCodes.h"
#include "scframework/datamodel/DataModelArchive.h"

namespace {

using namespace tessel::minidriver;
namespace dm = scframework::datamodel;

// Keeps the context's files in maps whose key is the directory, a slash and the name. The root
// directory is the empty string, so a root file is found under "/cardapps" and one in mscp under
// "mscp/cmapfile"; the tests look entries up by these keys.
class FakeContextStore : public ContextFileStore
{
public:
    DWORD findFile(const std::string& dir, const std::string& name) override
    {
        // The root needs no entry in dirs, but any other directory must have been added first. A
        // missing directory and a missing file give different codes, as the caller may have to
        // create the directory before the file.
        if (!dir.empty() && !dirs.count(dir)) return SCARD_E_DIR_NOT_FOUND;
        return files.count(dir + "/" + name) ? 0 : SCARD_E_FILE_NOT_FOUND;
    }
    DWORD addFile(const std::string& dir, const std::string& name, DWORD ac, const Bytes& body) override
    {
        // An empty failAdd, the default, matches no named file. When it does match, the method
        // returns before either map is touched, so a refused file leaves no trace.
        if (failAdd == name) return SCARD_E_WRITE_TOO_MANY;
        files[dir + "/" + name] = body;
        conditions[dir + "/" + name] = ac;
        return 0;
    }
    DWORD updateFile(const std::string& dir, const std::string& name, const Bytes& body) override
    {
        // Only this path counts in updates, which lets a test tell a file that was replaced from
        // one that was added. It does not ask whether the file exists.
        files[dir + "/" + name] = body;
        ++updates;
        return 0;
    }
    DWORD addDirectory(const std::string& dir, DWORD) override
    {
        dirs[dir] = true;
        return 0;
    }
    std::map<std::string, Bytes> files;
    std::map<std::string, DWORD> conditions;
    std::map<std::string, bool> dirs;
    std::string failAdd;
    int updates = 0;
};

// Holds the serialised shared tree as a single value in memory. Empty bytes mean that nothing was
// stored yet, which load reports as SCARD_E_FILE_NOT_FOUND.
class MemoryStore : public SharedEntryStore
{
public:
    DWORD load(Bytes& value) override
    {
        if (stored.empty()) return SCARD_E_FILE_NOT_FOUND;
        value = stored;
        return 0;
    }
    DWORD change(const std::function<bool(Bytes& value)>& change) override
    {
        // The callback edits a copy. If it returns false, or if the write is set to fail, the
        // stored value stays as it was and writes does not move; a declined change still counts as
        // success.
        Bytes value = stored;
        if (!change(value)) return 0;
        if (failWrites) return SCARD_F_UNKNOWN_ERROR;
        stored = value;
        ++writes;
        return 0;
    }
    Bytes stored;
    bool failWrites = false;
    int writes = 0;
};

InitialFileSources sources(uint32_t flags)
{
    InitialFileSources s;
    s.emulationFlags = flags;
    // The comma operator assigns the content first and then yields the status, so the lambda's
    // return type is DWORD. The other sources are written the same way.
    s.cardApps = [](Bytes& out) { return out = makeCardAppsContent(), DWORD(0); };
    s.cacheFile = [](Bytes& out) { return out = Bytes{1, 0, 9, 9, 9, 9}, DWORD(0); };
    // Twenty bytes are longer than the 16-byte form of the card id, so a test can see the cut.
    s.cardId = [](Bytes& out) { return out = Bytes(20, 0x11), DWORD(0); };
    s.cmapFile = [](Bytes& out) { return out = Bytes(86, 0), DWORD(0); };
    s.hasRootCertificates = [] { return true; };
    s.fileConditions = [](DWORD) { return dm::FileAccessConditions::all(dm::AccessCondition::ALWAYS); };
    s.directoryConditions = [](DWORD) { return dm::DirectoryAccessConditions::all(dm::AccessCondition::ALWAYS); };
    return s;
}

TEST(InitialFiles, TheEditionKeepsOnlyCardappsVirtual)
{
    MemoryStore shared;
    dm::DirectoryEntry root;
    // The table is given pointers to the tree and to the shared store. Both are declared before it
    // and so are destroyed after it.
    VirtualFileTable table(&root, &shared);
    FakeContextStore store;
    // Only the cardapps flag is set. The sources could also supply cardcf and cardid, yet those
    // must stay out, while cmapfile and msroots are placed without a flag of their own.
    ASSERT_EQ(fillInitialFiles(table, root, store, sources(kEmulateCardApps)), 0u);
    EXPECT_EQ(store.files.count("/cardapps"), 1u);
    EXPECT_EQ(store.files.count("/cardcf"), 0u);
    EXPECT_EQ(store.files.count("/cardid"), 0u);
    EXPECT_EQ(store.files.count("mscp/cmapfile"), 1u);
    EXPECT_EQ(store.files.count("mscp/msroots"), 1u);
    EXPECT_EQ(store.conditions["/cardapps"], kEveryoneReadAdminWrite);
    EXPECT_EQ(store.conditions["mscp/cmapfile"], kEveryoneReadUserWrite);
    EXPECT_EQ(shared.writes, 1) << "the tree is written once, at the end";
    // The tree is decoded from the stored bytes instead of being looked up in root, so this checks
    // what another process would read.
    const dm::DirectoryEntry saved = dm::loadDirectoryEntryBinary(shared.stored);
    ASSERT_NE(saved.findFile("cardapps"), nullptr);
    EXPECT_EQ(saved.findFile("cardapps")->fileData, makeCardAppsContent());
    ASSERT_NE(saved.findFile("mscp", "cmapfile"), nullptr);
    EXPECT_NE(saved.findFile("mscp", "msroots"), nullptr);
}

TEST(InitialFiles, StoredCardappsIsKeptAndTheOthersAreRecomputed)
{
    MemoryStore shared;
    dm::DirectoryEntry root;
    dm::FileEntry apps("cardapps", 0, 8, {}, {});
    // These bytes differ from what the cardapps source returns, so recomputing the file would show
    // in the last check.
    apps.fileData = {1, 2, 3};
    root.addFile(apps);
    VirtualFileTable table(&root, &shared);
    FakeContextStore store;
    // An entry with an empty body is enough for findFile to report the file as present, which
    // sends cardcf down the update path instead of the add path.
    store.files["/cardcf"] = {};
    auto s = sources(kEmulateCardApps | kEmulateCacheFile | kEmulateCardId);
    s.cardIdSixteenBytes = true;
    s.rootPropagation = false;
    ASSERT_EQ(fillInitialFiles(table, root, store, s), 0u);
    EXPECT_EQ(store.files.count("/cardapps"), 0u) << "left as the card files put it";
    EXPECT_EQ(store.files["/cardcf"], (Bytes{1, 0, 9, 9, 9, 9}));
    EXPECT_EQ(store.updates, 1) << "cardcf was there: updated";
    EXPECT_EQ(store.files["/cardid"], Bytes(16, 0x11)) << "cut to 16 bytes";
    EXPECT_EQ(store.files.count("mscp/msroots"), 0u) << "root propagation off";
    EXPECT_EQ(root.findFile("cardapps")->fileData, (Bytes{1, 2, 3}));
}

// An earlier process left cmapfile in the shared tree; a container made since (by any process) enters it, in the
// context's store and in the tree.
TEST(InitialFiles, StoredCmapfileFollowsTheContainersOnTheCard)
{
    const auto body = [](std::vector<SmartcardContainer> containers) {
        // A gtest ASSERT can only stand in a function returning void, so a failure inside this
        // value-returning lambda is recorded with EXPECT and the test goes on.
        Bytes out;
        EXPECT_EQ(makeCMapFile(containers, 3, out), 0u);
        return out;
    };
    SmartcardContainer first, made;
    std::snprintf(first.label, sizeof first.label, "first");
    first.flags = kContainerValid | kContainerDefault;
    first.keySpec = AT_KEYEXCHANGE;
    first.keySize = 2048;
    // The second container copies the first, then takes index 2, which leaves index 1 unused, and
    // drops the default flag so that only the first one carries it.
    made = first;
    made.index = 2;
    made.flags = kContainerValid;
    std::snprintf(made.label, sizeof made.label, "made since");
    // Both bodies come from the same encoder, so the stored and the current map differ only by the
    // added container and can be compared byte for byte.
    const Bytes stored = body({first}), onCard = body({first, made});

    MemoryStore shared;
    dm::DirectoryEntry root;
    dm::DirectoryEntry mscp("mscp", 0, {}, {});
    dm::FileEntry cmapfile("cmapfile", 0, 86 * 3, {}, {});
    cmapfile.fileData = stored;
    mscp.addFile(cmapfile);
    root.addDirectory(mscp);
    VirtualFileTable table(&root, &shared);
    FakeContextStore store;
    // Without this entry findFile would answer that the directory is missing, although the file
    // itself is in the map.
    store.dirs["mscp"] = true;
    store.files["mscp/cmapfile"] = stored;
    auto s = sources(kEmulateCardApps);
    s.cmapFile = [&](Bytes& out) { return out = onCard, DWORD(0); };
    ASSERT_EQ(fillInitialFiles(table, root, store, s), 0u);
    EXPECT_EQ(store.files["mscp/cmapfile"], onCard) << "the context's copy";
    EXPECT_EQ(root.findFile("mscp", "cmapfile")->fileData, onCard) << "the shared tree";
    // This is the third copy to check, after the context's file and the tree in memory: the bytes
    // written to the shared store must hold the new map too.
    const dm::DirectoryEntry saved = dm::loadDirectoryEntryBinary(shared.stored);
    ASSERT_NE(saved.findFile("mscp", "cmapfile"), nullptr);
    EXPECT_EQ(saved.findFile("mscp", "cmapfile")->fileData, onCard);
}

TEST(InitialFiles, FailuresAreReturned)
{
    {
        MemoryStore shared;
        dm::DirectoryEntry root;
        VirtualFileTable table(&root, &shared);
        FakeContextStore store;
        // The refusal meets a file in mscp, after the root files were handled. Its status must
        // come back unchanged, and the shared store must not receive a half-filled tree.
        store.failAdd = "cmapfile";
        EXPECT_EQ(fillInitialFiles(table, root, store, sources(kEmulateCardApps)), SCARD_E_WRITE_TOO_MANY);
        EXPECT_EQ(shared.writes, 0);
        EXPECT_FALSE(table.cacheSync()) << "the tree is not shared until an initialisation completes";
    }
    {
        MemoryStore shared;
        // With this set, change still runs the callback but returns an error instead of storing,
        // so the tree in memory is filled while the shared copy is not.
        shared.failWrites = true;
        dm::DirectoryEntry root;
        VirtualFileTable table(&root, &shared);
        FakeContextStore store;
        EXPECT_EQ(fillInitialFiles(table, root, store, sources(kEmulateCardApps)), 0u)
            << "a cache that cannot be written does not fail the acquisition";
        EXPECT_NE(root.findDirectory("mscp"), nullptr) << "the files stand in the tree here";
    }
    {
        MemoryStore shared;
        dm::DirectoryEntry root;
        VirtualFileTable table(&root, &shared);
        FakeContextStore store;
        auto s = sources(kEmulateCacheFile);
        s.cacheFile = [](Bytes&) { return DWORD(SCARD_E_UNEXPECTED); };
        EXPECT_EQ(fillInitialFiles(table, root, store, s), SCARD_E_UNEXPECTED);
        // The files of mscp need no flag, so an empty store shows that the failing source ended
        // the filling before they were reached.
        EXPECT_TRUE(store.files.empty());
    }
}

}  // namespace
