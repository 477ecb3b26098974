// The pairing data of chip authentication: the stack's persistent-store callbacks keep it in the user's
// credential store under the card's identifier, and only that identifier in the session's cache; a name that is
// not a card identifier (the name of another credential of the user, say) is never read or written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "PromptFixture.h"
#include "minidriver/cache/CacheManager.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "minidriver/sm/CacheManagerSmView.h"
#include "platform/CredentialStore.h"
#include "scframework/sm/SmStackLayer.h"
#include "tests/cache/TestSession.h"

using namespace smtest;
using tessel::minidriver::CacheManager;
using tessel::minidriver::CacheManagerSmView;
using tessel::minidriver::InMemorySmCache;
using tessel::minidriver::MinidriverSettings;
using tessel::minidriver::SmApduStackMgr;
using tessel::minidriver::SmManagerSettings;
using Bytes = std::vector<uint8_t>;

namespace {

const std::string kReader = "Pairing Reader 0";

/// A chip-authentication stack that only keeps the callbacks it is given.
class RecordingStack : public scframework::iso7816::SmStackLayer
{
public:
    explicit RecordingStack(scframework::iso7816::ApduStack* lower) : SmStackLayer(lower) {}
    // Reports success at once without sending anything, so these tests exercise only what the
    // callbacks do.
    int establish() override { return 0; }
    void setPersistentStoreCallbacks(scframework::iso7816::PersistentStoreCallbacks callbacks) override
    {
        store = std::move(callbacks);
        installed = true;
    }
    // The tests call `first` to read a credential by name and `second` to write one.
    scframework::iso7816::PersistentStoreCallbacks store;
    // Set apart from `store`, so a test can tell that the setter was never called from callbacks
    // that merely arrived.
    bool installed = false;
};

// Hands the manager a recording stack where it asks for chip authentication, and keeps a plain
// pointer so that the test can reach the callbacks afterwards.
class ChipAuthCreator : public tessel::minidriver::SmartcardSmStackCreatorInterface
{
public:
    std::unique_ptr<scframework::iso7816::ApduStack> createPaceStack(scframework::iso7816::ApduStack*,
                                                                     scframework::pace::SmConfiguration*) override
    {
        return nullptr;
    }
    std::unique_ptr<scframework::iso7816::ApduStack> createChipAuthStack(
        scframework::iso7816::ApduStack* lower) override
    {
        auto stack = std::make_unique<RecordingStack>(lower);
        // The pointer is taken before ownership leaves with the return, so `made` is usable only
        // while the receiver keeps the stack alive.
        made = stack.get();
        return stack;
    }
    RecordingStack* made = nullptr;
};

/// A test-only identifier: distinct per process, so runs in parallel never meet.
std::string identifier()
{
    // Room for 16 characters and the terminating zero: 4 fixed ones, 8 for the process id and 4
    // for the constant.
    char text[17];
    // Process id 1234 (0x4D2) gives "A1C0000004D25EED". The text must stay hexadecimal and of even
    // length, or it would no longer count as a card identifier.
    std::snprintf(text, sizeof(text), "A1C0%08X%04X", static_cast<unsigned>(getpid()), 0x5EEDu);
    return text;
}

Bytes pairingData()
{
    Bytes data(48);
    // The cast keeps the low byte: 0xC3, 0xDE, 0xF9 and so on. As 29 is odd, the 48 values all
    // differ, which makes a chance match in shared memory very unlikely.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xC3 ^ (i * 29));
    return data;
}

/// Whether the bytes occur in any shared-memory object of the session (Linux: under /dev/shm).
bool inSessionSegments(uint32_t session, const Bytes& needle)
{
    // The dots on both sides keep session 1 from matching session 12: ".S1." does not occur in
    // ".S12.".
    const std::string tag = ".S" + std::to_string(session) + ".";
    std::error_code error;
    // With the error argument, a directory that cannot be opened yields no entries, and the
    // function then returns false.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("tessel-", 0) != 0 || name.find(tag) == std::string::npos) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // `char` may be signed, so a stored 0xC3 could compare as -61 against 195; the cast brings
        // both sides to the same range.
        if (std::search(content.begin(), content.end(), needle.begin(), needle.end(),
                        [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }) != content.end())
            return true;
    }
    return false;
}

}  // namespace

class PairingStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id in the file name keeps parallel runs apart. The variable is set before
        // the settings object is made, so that even a lookup during construction meets this test's
        // own file.
        m_store =
            (std::filesystem::temp_directory_path() / ("tessel-pairing-" + std::to_string(getpid()) + ".reg")).string();
        ::setenv("TESSEL_REGISTRY_FILE", m_store.c_str(), 1);
        m_settings = std::make_unique<MinidriverSettings>(L"Varesk eID Device");
        m_cacheManager =
            std::make_unique<CacheManager>(nullptr, cachetest::testSession(), 0u, false, false, m_settings.get());
        // A fatal failure here skips the test body, but `TearDown` still runs and has to cope with
        // members that were not yet created.
        ASSERT_TRUE(m_cacheManager->addReader(kReader));
        m_view = std::make_unique<CacheManagerSmView>(*m_cacheManager);
        // Clears what an aborted earlier run with the same process id may have left, so each test
        // starts without the credential.
        scframework::platform::deleteCredential(m_id);
    }
    void TearDown() override
    {
        // The order follows the pointers: the manager uses the view and the view uses the cache
        // manager, so the manager goes first. The reader is removed while the cache manager still
        // exists.
        m_manager.reset();
        scframework::platform::deleteCredential(m_id);
        m_cacheManager->removeReader(kReader);
        m_view.reset();
        m_cacheManager.reset();
        cachetest::removeSessionObjects(cachetest::testSession());
        std::error_code error;
        std::filesystem::remove(m_store, error);
    }
    RecordingStack& build(SmManagerSettings settings = SmManagerSettings{})
    {
        // The view, creator, clock and user interface are passed as plain pointers and remain the
        // fixture's; only the simulated stack is handed over.
        m_manager = std::make_unique<SmApduStackMgr>(kReader, m_view.get(),
                                                     std::make_unique<tessel::cardsim::SimApduStack>(m_card), 4, true,
                                                     &m_creator, Bytes{}, std::move(settings), &m_clock, &m_ui);
        EXPECT_NE(nullptr, m_creator.made);
        return *m_creator.made;
    }

    const std::string m_id = identifier();
    std::string m_store;
    tessel::cardsim::SimCard m_card;
    FakeClock m_clock;
    FakeUi m_ui;
    ChipAuthCreator m_creator;
    std::unique_ptr<MinidriverSettings> m_settings;
    std::unique_ptr<CacheManager> m_cacheManager;
    std::unique_ptr<CacheManagerSmView> m_view;
    // Declared last and so destroyed first, before the objects it points to, even if `TearDown`
    // did not reset it.
    std::unique_ptr<SmApduStackMgr> m_manager;
};

TEST_F(PairingStore, TheDataGoesToTheCredentialStoreAndOnlyTheIdentifierToTheCache)
{
    RecordingStack& stack = build();
    ASSERT_TRUE(stack.installed);
    const Bytes data = pairingData();
    stack.store.second(m_id, data);

    Bytes stored;
    ASSERT_TRUE(scframework::platform::readCredential(m_id, stored));
    EXPECT_EQ(data, stored);
    Bytes sicc;
    ASSERT_TRUE(m_cacheManager->getData(kReader, "sICC", sicc));
    // The cache holds the decoded identifier, not its text: 16 digits become 8 bytes.
    EXPECT_EQ(scframework::core::hexToBytes(m_id), sicc);
    // Searches the raw shared memory rather than asking the cache, so a copy under any other key
    // would be found as well.
    EXPECT_FALSE(inSessionSegments(cachetest::testSession(), data));

    // A later process of the user reads it back through its own stack.
    m_manager.reset();
    // Cleared so that the check in `build` proves a new stack was made and not the pointer to the
    // destroyed one found again.
    m_creator.made = nullptr;
    RecordingStack& later = build();
    // Starts with a marker byte, so the comparison cannot pass on a buffer the callback left
    // untouched.
    Bytes read{0xFF};
    later.store.first(m_id, read);
    EXPECT_EQ(data, read);

    EXPECT_TRUE(m_manager->deleteStoredCredential(m_id));
    // `read` still holds the pairing data here; after the deletion the callback has to empty it,
    // not just leave it alone.
    later.store.first(m_id, read);
    EXPECT_TRUE(read.empty());
}

TEST_F(PairingStore, NamesThatAreNotCardIdentifiersReachNoCredential)
{
    // A credential of the user that a card must not reach by naming it.
    const std::string victim = "Tessel_Pairing_Victim_" + std::to_string(getpid());
    const Bytes original{1, 2, 3};
    ASSERT_TRUE(scframework::platform::writeCredential(victim, original,
                                                       scframework::platform::CredentialPersistence::LogonSession));
    RecordingStack& stack = build();
    // Each name breaks one rule. The 130 digits are valid hexadecimal of even length, but decode
    // to 65 bytes, one more than allowed.
    const struct
    {
        const char* why;
        std::string name;
    } names[] = {
        {"another credential's name", victim},
        {"hexadecimal with a blank", "0A 1B"},
        {"an odd number of digits", "0A1"},
        {"empty", ""},
        {"longer than 64 bytes", std::string(130, 'A')},
        {"a path", "../0A1B"},
    };
    for (const auto& entry : names) {
        SCOPED_TRACE(entry.why);
        // The write has no result to check, so its refusal shows in the empty read below and in
        // the unchanged credential after the loop.
        stack.store.second(entry.name, {9, 9, 9});
        Bytes read{0xFF};
        stack.store.first(entry.name, read);
        EXPECT_TRUE(read.empty());
    }
    Bytes still;
    ASSERT_TRUE(scframework::platform::readCredential(victim, still));
    EXPECT_EQ(original, still);
    Bytes sicc;
    // A refused name must not leave an identifier in the cache either.
    EXPECT_FALSE(m_cacheManager->getData(kReader, "sICC", sicc));
    scframework::platform::deleteCredential(victim);

    // The manager's own methods apply the rule too, and report the refusal through their result.
    EXPECT_FALSE(m_manager->readStoredCredential("", still));
    EXPECT_FALSE(m_manager->deleteStoredCredential(""));
}

TEST_F(PairingStore, WithoutTheCredentialCacheNoStoreIsInstalled)
{
    SmManagerSettings settings;
    settings.enableCredentialCache = false;
    // `build` still expects a chip authentication stack, so the setting withholds just the
    // callbacks and not the stack.
    EXPECT_FALSE(build(std::move(settings)).installed);
}
