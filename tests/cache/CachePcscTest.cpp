// Card insertion and removal through real PC/SC (a private pcscd, vpcd and the simulated card) reach
// the cache manager through its reader watcher: removal drops everything cached for the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../pcsc/SimulatorProcess.h"
#include "TestSession.h"
#include "minidriver/cache/CacheManager.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "scframework/iso7816/ScReaderManager.h"

using namespace std::chrono;
using scframework::iso7816::ScEvent;
using scframework::iso7816::ScReaderManager;
using tessel::minidriver::CacheManager;
using Bytes = std::vector<unsigned char>;

namespace {

const std::string kReaderName = "Virtual PCD 00 00";

bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = steady_clock::now() + seconds(15);  // the machine may be busy
    while (steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

}  // namespace

TEST(CachePcsc, InsertionAndRemovalResetTheReadersRecord)
{
    const std::string store =
        (std::filesystem::temp_directory_path() / ("tessel-cache-pcsc-" + std::to_string(getpid()) + ".reg")).string();
    ::setenv("TESSEL_REGISTRY_FILE", store.c_str(), 1);
    tessel::minidriver::MinidriverSettings settings(L"Varesk eID Device");
    const uint32_t session = cachetest::testSession();
    // The private daemon may still be starting: its readers answer within a few seconds.
    ASSERT_TRUE(eventually([] { return pcsctest::waitForCard(false, 200); }));
    {
        ScReaderManager readers(nullptr);
        std::mutex eventsLock;
        std::vector<std::pair<std::string, ScEvent>> events;
        readers.addListener([&](const std::string& reader, ScEvent event) {
            std::lock_guard<std::mutex> lock(eventsLock);
            events.emplace_back(reader, event);
        });
        CacheManager manager(&readers, session, 0u, false, true, &settings);
        ASSERT_TRUE(manager.isValid());
        readers.startMonitoring(false, false);

        auto seen = [&](ScEvent event, std::size_t count) {
            return eventually([&] {
                std::lock_guard<std::mutex> lock(eventsLock);
                return static_cast<std::size_t>(
                           std::count(events.begin(), events.end(), std::make_pair(kReaderName, event))) >= count;
            });
        };
        // The watcher has listed the reader: a card inserted from now on is told as an insertion.
        ASSERT_TRUE(seen(ScEvent::ReaderAdded, 1));
        auto sim = std::make_unique<pcsctest::SimulatorProcess>(pcsctest::scenario("basic-t1.json"));
        // After the insertion the card model caches the card's data in the reader's record.
        ASSERT_TRUE(seen(ScEvent::CardInserted, 1));
        ASSERT_TRUE(manager.setCardInfo(kReaderName, 2, 0, {0xA0, 0x00}));
        ASSERT_TRUE(manager.addData(kReaderName, "!EF!3F00:2F00", Bytes{1, 2, 3}));
        ASSERT_TRUE(manager.setSMKeys(kReaderName, 1, Bytes(16, 0x11), 1, Bytes(16, 0x22)));

        sim->stop();
        ASSERT_TRUE(seen(ScEvent::CardRemoved, 1));
        Bytes out;
        EXPECT_TRUE(eventually([&] { return !manager.getData(kReaderName, "!EF!3F00:2F00", out); }));
        EXPECT_EQ(0, manager.getCardType(kReaderName));

        // The reader's next record (made at the next insertion) holds nothing of the last card.
        ASSERT_TRUE(manager.addReader(kReaderName));
        EXPECT_TRUE(manager.getLastUpdate(kReaderName, out));
        EXPECT_FALSE(manager.getData(kReaderName, "!EF!3F00:2F00", out));
        int encType = 0;
        int macType = 0;
        Bytes enc;
        Bytes mac;
        ASSERT_TRUE(manager.getSMKeys(kReaderName, encType, enc, macType, mac));
        EXPECT_TRUE(enc.empty());
        readers.stopMonitoring();
    }
    cachetest::removeSessionObjects(session);
    std::filesystem::remove(store);
}
