// The credential prompts of the stack manager with a clock moved by hand: the cached and configured values,
// the request interval, the helper's window and channel, the dialog, the prompt mutex's time-out and a card
// taken out while the user is being asked.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "PromptFixture.h"
#include "platform/Process.h"
#include "scframework/core/IpcMutex.h"
#include "scframework/core/Logger.h"

using namespace smtest;
using scframework::platform::UiHelperResult;
using tessel::minidriver::buildHelperReply;
using tessel::minidriver::InMemorySmCache;
using tessel::minidriver::paceCredentialName;
using tessel::minidriver::SmApduStackMgr;
using tessel::minidriver::SmManagerSettings;

namespace {

const std::string kReader = "Simulated Reader 0";

// Everything one prompt touches, freshly made for each case. The manager is declared last and so
// destroyed first, while the card stack, cache, clock and user interface it points to still exist.
struct Harness
{
    tessel::cardsim::SimCard card;
    tessel::cardsim::SimApduStack sim{card};
    PresenceStack* presence = nullptr;
    InMemorySmCache cache{session()};
    FakeClock clock;
    FakeUi ui;
    std::unique_ptr<SmApduStackMgr> manager;

    /// The process's own session: on Windows only the namespaces of existing sessions can hold the mutex.
    static unsigned session() { return scframework::platform::processSessionId(); }

    explicit Harness(SmManagerSettings settings = {}, bool withCache = true)
    {
        auto plain = std::make_unique<PresenceStack>(&sim);
        // Taken before the move below; the manager owns the stack afterwards, so the pointer is
        // valid while `manager` is.
        presence = plain.get();
        // No creator: the prompts are driven directly.
        manager = std::make_unique<SmApduStackMgr>(kReader, withCache ? &cache : nullptr, std::move(plain), 7, true,
                                                   nullptr, std::vector<uint8_t>{}, std::move(settings), &clock, &ui);
    }
    // Type 2 is the CAN, as the name table in the first test shows.
    bool promptCan(std::vector<uint8_t>& value) { return manager->promptPaceCredential(2, value, presence); }
};

// The entry timeout also bounds the real wait for the prompt mutex, so small values keep the tests
// short.
SmManagerSettings quick(int32_t entryTimeout = 4)
{
    SmManagerSettings s;
    s.entryTimeoutSeconds = entryTimeout;
    return s;
}

}  // namespace

TEST(SmPrompt, CredentialNamesAndTheRequestLayout)
{
    // The index is the password type. Types 0, 6 and 7 lie outside the named ones and give an
    // empty name.
    const char* names[] = {"", "MRZ", "CAN", "PIN", "PUK", "MRZ_INFO", "", ""};
    for (int type = 0; type < 8; ++type) EXPECT_EQ(names[type], paceCredentialName(type)) << type;
    const std::string longReader(300, 'R');
    const CredentialRequest r = CredentialRequest::build(1, longReader, "CAN", 0);
    // 256 bytes of request name, a flag at 256, 256 bytes of reader name from 257, which leaves
    // 513 to 768 for the credential name, and a last flag at 769.
    ASSERT_EQ(770u, r.bytes.size());
    // The 18 characters and the zero that ends them.
    EXPECT_EQ(0, std::memcmp(r.bytes.data(), "CREDENTIAL_REQUEST\0", 19));
    EXPECT_EQ(1, r.bytes[256]);
    // A name of 300 characters is cut to 255, so the field's last byte, at 257 + 255 = 512, stays
    // zero and ends the text.
    EXPECT_EQ(std::string(255, 'R'), r.readerName());
    EXPECT_EQ(0, r.bytes[257 + 255]);
    EXPECT_EQ("CAN", r.credentialName());
    EXPECT_EQ(0, r.bytes[769]);
    // The first argument of `build` lands in byte 256 and the last one in byte 769.
    EXPECT_EQ(1, CredentialRequest::build(0, "x", "PAIRING_CODE", 1).bytes[769]);
}

TEST(SmPrompt, HelperRepliesOfAnotherFormAreRefused)
{
    Secret value;
    const std::vector<uint8_t> good = buildHelperReply(false, reinterpret_cast<const uint8_t*>("123456"), 6);
    EXPECT_TRUE(tessel::minidriver::parseHelperReply(good.data(), good.size(), value));
    EXPECT_EQ(6u, value.size());
    // Empty, too short, a length of 7 with one byte following, an unknown first byte, a first byte
    // of 1 together with a value, and a length far beyond the reply.
    const std::vector<std::vector<uint8_t>> bad = {
        {}, {0, 0}, {0, 0, 7, '1'}, {2, 0, 1, '1'}, {1, 0, 1, '1'}, {0, 0xFF, 0xFF, '1'}};
    for (const auto& reply : bad) {
        SCOPED_TRACE(reply.size());
        EXPECT_FALSE(tessel::minidriver::parseHelperReply(reply.data(), reply.size(), value));
        // Before the first round `value` still holds the six digits parsed above, so a refusal
        // must also clear the output.
        EXPECT_TRUE(value.empty());
    }
}

TEST(SmPrompt, CachedValueAndConfiguredCanNeedNoPrompt)
{
    {
        Harness h;
        h.cache.addCredential(kReader, "CAN", Secret(bytes("112233")), false);
        std::vector<uint8_t> value;
        EXPECT_TRUE(h.promptCan(value));
        EXPECT_EQ(bytes("112233"), value);
        // The window search is the first step towards the user; a count of 0 shows that the cached
        // value ended the prompt before it.
        EXPECT_EQ(0, h.ui.windowSearches);
    }
    {
        SmManagerSettings s;
        s.defaultCanValue = Secret(bytes("654321"));
        Harness h(std::move(s));
        std::vector<uint8_t> value;
        EXPECT_TRUE(h.promptCan(value));
        EXPECT_EQ(bytes("654321"), value);
        EXPECT_EQ(0, h.ui.windowSearches);
        EXPECT_TRUE(h.ui.dialogs.empty());
        // The configured value is for the CAN only.
        value.clear();
        // Type 3 is the PIN. With no cached value, no helper and a dialog that is cancelled,
        // nothing is left to supply one.
        EXPECT_FALSE(h.manager->promptPaceCredential(3, value, h.presence));
    }
}

TEST(SmPrompt, ASecondPromptWithinTheIntervalIsNotShown)
{
    Harness h(quick());
    std::vector<uint8_t> value;
    // The cancelled dialog also starts the request interval.
    EXPECT_FALSE(h.promptCan(value));  // the dialog is cancelled
    ASSERT_EQ(1u, h.ui.dialogs.size());
    // Exactly 10 seconds still lie within the interval; one second more, 11 in all, lets the next
    // prompt through.
    h.clock.advanceSeconds(10);
    EXPECT_FALSE(h.promptCan(value));
    EXPECT_EQ(1u, h.ui.dialogs.size());
    h.clock.advanceSeconds(1);
    h.ui.dialogAnswer = "777888";
    EXPECT_TRUE(h.promptCan(value));
    EXPECT_EQ(bytes("777888"), value);
    EXPECT_EQ(2u, h.ui.dialogs.size());
    // The dialog's texts are the catalogue's.
    EXPECT_EQ(L"Windows Security", h.ui.dialogs.back().title);
    EXPECT_EQ(L"Smart Card", h.ui.dialogs.back().mainTitle);
    EXPECT_EQ(L"Please enter the code printed on your card", h.ui.dialogs.back().text);
    // What the dialog gave is cached for the session, never for the machine.
    Secret cached;
    // The cache returns 0 for success, so this says that the value was found.
    EXPECT_EQ(0, h.cache.getCredential(kReader, "CAN", cached));
    EXPECT_EQ(0, h.cache.persistRequests());
}

TEST(SmPrompt, HelperWindowAnswersThroughTheCache)
{
    Harness h(quick());
    h.ui.window = true;
    h.ui.onWindowRequest = [&](const CredentialRequest& r) {
        // Byte 256 is 0 in a request to the helper's window and 1 in a request over the helper's
        // channel.
        EXPECT_EQ(0, r.bytes[256]);
        EXPECT_EQ(kReader, r.readerName());
        // The reader must be marked before the request goes out, as the mark is checked here while
        // sending is still under way.
        EXPECT_TRUE(h.cache.isEnteringCredential(kReader));
    };
    // The helper answers after three rounds of polling.
    h.clock.onSleep = [&](int n) {
        // The value arrives during the third sleep and the count stays at 3, so the cache is
        // looked at after each round and no further sleep follows.
        if (n == 3) h.cache.addCredential(kReader, "CAN", Secret(bytes("246810")), false);
    };
    std::vector<uint8_t> value;
    EXPECT_TRUE(h.promptCan(value));
    EXPECT_EQ(bytes("246810"), value);
    EXPECT_EQ(3, h.clock.sleeps);
    EXPECT_TRUE(h.ui.dialogs.empty());
}

TEST(SmPrompt, AHelperWindowThatNeverAnswersIsGivenUpAfterHalfTheEntryTimeout)
{
    Harness h(quick(9));
    h.ui.window = true;
    std::vector<uint8_t> value;
    EXPECT_FALSE(h.promptCan(value));
    // (9 / 2) seconds in rounds of 250 ms.
    EXPECT_EQ(16, h.clock.sleeps);
    EXPECT_EQ(4000u, h.clock.ms);
    // The interval counts from the end of the wait, 1'700'000'004, and not from its start.
    EXPECT_EQ(h.clock.nowSeconds(), h.manager->lastPromptTime());
}

TEST(SmPrompt, ACardTakenOutWhileTheHelperAsksEndsThePrompt)
{
    // Half of 60 seconds would allow 120 rounds, so stopping after 2 can only come from the
    // removed card.
    Harness h(quick(60));
    h.ui.window = true;
    h.clock.onSleep = [&](int n) {
        if (n == 2) *h.presence->present = false;
    };
    std::vector<uint8_t> value;
    EXPECT_FALSE(h.promptCan(value));
    EXPECT_EQ(2, h.clock.sleeps);
    // The prompt mutex was given back: another thread takes it at once.
    scframework::core::IPCMutex other(SmApduStackMgr::kPromptMutexName, Harness::session());
    bool taken = false;
    std::thread t([&] {
        // Tried on a second thread, because a mutex may be granted again to a thread that already
        // owns it. With a time-out of 0 the attempt does not wait.
        taken = other.lock(0);
        if (taken) other.unlock();
    });
    // `taken` is a plain bool, so it may be read only after the join.
    t.join();
    EXPECT_TRUE(taken);
    // And without a card nobody is asked at all.
    h.clock.advanceSeconds(100);
    const int searches = h.ui.windowSearches;
    EXPECT_FALSE(h.promptCan(value));
    EXPECT_EQ(searches, h.ui.windowSearches);
}

TEST(SmPrompt, TheHelperChannelAnswerIsTakenFromTheReply)
{
    struct Case
    {
        const char* name;
        UiHelperResult result;
        std::vector<uint8_t> reply;
        bool expectValue;
    };
    const Case cases[] = {
        {"answered", UiHelperResult::Answered, buildHelperReply(false, reinterpret_cast<const uint8_t*>("135790"), 6),
         true},
        {"cancelled", UiHelperResult::Answered, buildHelperReply(true, nullptr, 0), false},
        {"more than the buffer", UiHelperResult::MoreData, std::vector<uint8_t>(1024, 0), false},
        {"not the helper", UiHelperResult::UntrustedServer, {}, false},
        {"no helper", UiHelperResult::NoServer, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, or the interval started by one would suppress the prompt of
        // the next.
        Harness h(quick());
        h.ui.helperResult = c.result;
        h.ui.helperReply = c.reply;
        std::vector<uint8_t> value;
        EXPECT_EQ(c.expectValue, h.promptCan(value));
        // No helper window exists here, so each case goes to the channel, and asks it once
        // whatever the result.
        ASSERT_EQ(1u, h.ui.helperRequests.size());
        EXPECT_EQ(1, h.ui.helperRequests[0].bytes[256]);
        if (c.expectValue) {
            EXPECT_EQ(bytes("135790"), value);
            EXPECT_TRUE(h.ui.dialogs.empty());
        } else {
            // Without a value from the helper the dialog is the last way.
            EXPECT_EQ(1u, h.ui.dialogs.size());
        }
        // A password from the helper is not put into the cache by the prompt.
        EXPECT_FALSE(h.cache.isCredentialSet(kReader, "CAN"));
    }
}

TEST(SmPrompt, WithCachingOffPacePasswordsGetNoPromptButPairingCodesGetTheDialog)
{
    SmManagerSettings s = quick();
    s.enableCredentialCache = false;
    Harness h(std::move(s));
    h.ui.dialogAnswer = "4242";
    std::vector<uint8_t> value;
    EXPECT_FALSE(h.promptCan(value));
    EXPECT_EQ(0, h.ui.windowSearches);
    EXPECT_TRUE(h.ui.dialogs.empty());
    // Passes the interval, in case the refused prompt started one, so the pairing code is judged
    // on its own.
    h.clock.advanceSeconds(11);
    EXPECT_TRUE(h.manager->promptPairingCode(value, h.presence));
    EXPECT_EQ(bytes("4242"), value);
    ASSERT_EQ(1u, h.ui.dialogs.size());
    EXPECT_EQ(L"Smartcard Pairing Request", h.ui.dialogs[0].label);
    // Pairing codes are kept although caching is off, under a name that includes the reader:
    // "PAIRING_CODE_Simulated Reader 0".
    EXPECT_TRUE(h.cache.isCredentialSet(kReader, "PAIRING_CODE_" + kReader));
}

TEST(SmPrompt, PinsAndPuksAreNeverKeptBeyondTheSession)
{
    // Types 3 and 4 are the PIN and the PUK.
    for (int type : {3, 4}) {
        SCOPED_TRACE(type);
        Harness h(quick());
        h.ui.dialogAnswer = "271828";
        std::vector<uint8_t> value;
        EXPECT_TRUE(h.manager->promptPaceCredential(type, value, h.presence));
        EXPECT_EQ(0, h.cache.persistRequests());
    }
}

TEST(SmPrompt, ThePromptMutexHeldElsewhereTimesOut)
{
    Harness h(quick(1));
    scframework::core::IPCMutex other(SmApduStackMgr::kPromptMutexName, Harness::session());
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        // The lock is taken and given back on this thread, since a mutex belongs to the thread
        // that locked it.
        held = other.lock(1000);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (held) other.unlock();
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<uint8_t> value;
    // Real time, because the wait for the mutex does not go through the fake clock.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(h.promptCan(value));
    const auto waited = std::chrono::steady_clock::now() - start;
    release = true;
    holder.join();
    // The time-out is one second; 100 ms of slack allow for coarse timers.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_EQ(0, h.ui.windowSearches);
    EXPECT_TRUE(h.ui.dialogs.empty());
    // A wait that timed out counts as a prompt and starts the interval too.
    EXPECT_EQ(h.clock.nowSeconds(), h.manager->lastPromptTime());
}

TEST(SmPrompt, NoPasswordReachesTheLog)
{
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("tessel-smmgr-log-" + std::to_string(scframework::platform::processId()));
    fs::create_directories(dir);
    const std::string d = dir.string();
    scframework::core::g_pLogger = std::make_unique<scframework::core::Logger>(std::wstring(d.begin(), d.end()), 6);
    {
        // The block ends before the logger is reset, so whatever the manager logs while being
        // destroyed is searched as well.
        SmManagerSettings s = quick();
        s.defaultCanValue = Secret(bytes("975310"));
        Harness h(std::move(s));
        std::vector<uint8_t> value;
        // The three values come in by different ways: the configuration, the dialog and the
        // helper's channel.
        EXPECT_TRUE(h.promptCan(value));
        h.ui.dialogAnswer = "864201";
        // Succeeds without moving the clock, so using the configured CAN did not start the
        // interval; the dialog does, hence the 11 seconds below.
        EXPECT_TRUE(h.manager->promptPaceCredential(3, value, h.presence));
        h.clock.advanceSeconds(11);
        h.ui.helperResult = UiHelperResult::Answered;
        h.ui.helperReply = buildHelperReply(false, reinterpret_cast<const uint8_t*>("531864"), 6);
        EXPECT_TRUE(h.manager->promptPaceCredential(4, value, h.presence));
    }
    // Destroying the logger first makes sure that its file is complete when it is read.
    scframework::core::g_pLogger.reset();
    std::string all;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ++files;
    }
    // Removed before the checks, so a failing one leaves no directory behind.
    fs::remove_all(dir);
    ASSERT_EQ(1u, files);
    // Proves that the dialog's entry was logged at all; in an empty log the searches below would
    // pass without meaning.
    EXPECT_NE(std::string::npos, all.find("Credential SM entered with DialogUI"));
    // Narrow or UTF-16, with or without the zero bytes between the digits.
    std::string squeezed;
    for (char c : all)
        if (c != 0) squeezed.push_back(c);
    for (const char* secret : {"975310", "864201", "531864"})
        EXPECT_EQ(std::string::npos, squeezed.find(secret)) << secret;
}
