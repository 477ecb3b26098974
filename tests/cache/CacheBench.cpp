// A warm read of card data from the shared cache against the same read from the simulated card through
// real PC/SC and the transport stack, in one run. Prints figures; checks only that both reads agree.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include "../pcsc/SimulatorProcess.h"
#include "TestSession.h"
#include "scframework/cache/SharedMemoryCache.h"
#include "scframework/iso7816/CommandApdus.h"
#include "scframework/iso7816/SCardReader.h"

using namespace scframework::iso7816;
using scframework::platform::pcsc;
using Clock = std::chrono::steady_clock;

// Times one small card file read in two ways: by two exchanges with the simulated card, and by a
// lookup in the shared cache that was filled from that same card. A first card read, outside the
// timing, supplies the bytes to store; then both loops run in turn. The cache object lives in an
// inner block, so it is gone before the session's shared objects are removed, while the card
// connection stays open to the end. Failed or differing reads are counted and make the exit code
// 1.
int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    pcsctest::SimulatorProcess sim(pcsctest::scenario("basic-t1.json"));
    if (!pcsctest::waitForCard(true)) {
        std::fprintf(stderr, "cache_bench: no simulated card\n");
        return 1;
    }
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (pcsc().establishContext(SCARD_SCOPE_USER, &context) != 0 ||
        pcsc().connect(context, pcsctest::kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                       &protocol) != 0) {
        std::fprintf(stderr, "cache_bench: cannot connect\n");
        return 1;
    }
    SCardReader reader(context, card, nullptr, 1, true);
    ResponseAggregationLayer aggregation(&reader);

    // The card-side read: select EF.DIR, read its first bytes.
    std::unique_ptr<ResponseApdu> response;
    const SelectByFidCApdu select(0, 0, 0x0C, 0x2F00);
    const ReadBinaryCApdu read(false, Sfi(0), 0, 16);
    std::vector<unsigned char> fromCard;
    // Selects the file again on each call, so one card read costs two exchanges. The bytes are
    // replaced only after both exchanges answered 0x9000; on failure the earlier ones stay.
    auto readCard = [&]() -> bool {
        if (aggregation.transmit(select, response, true) != 0 || response->getSw() != 0x9000) return false;
        if (aggregation.transmit(read, response, true) != 0 || response->getSw() != 0x9000) return false;
        fromCard = response->getData().toVector();
        return true;
    };
    if (!readCard()) {
        std::fprintf(stderr, "cache_bench: the card read failed\n");
        return 1;
    }

    const uint32_t session = cachetest::testSession();
    const std::string readerName = "Virtual PCD 00 00";
    int failures = 0;
    double cardUs = 0;
    double cacheUs = 0;
    {
        scframework::cache::SharedMemoryCache cache({readerName}, session);
        // The record is stored under the reader's name and a key for the file; the timed lookup
        // must use the same pair to find it.
        if (cache.addData(readerName, "!EF!3F00:2F00", fromCard) != 0) return 1;
        std::vector<unsigned char> fromCache;
        // Only the second loop is timed; the result is its total divided by the rounds, in
        // microseconds for each read.
        auto measure = [&](auto&& once) {
            for (int i = 0; i < 50; ++i) once();  // warm up
            const auto begin = Clock::now();
            for (int i = 0; i < rounds; ++i) once();
            return std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / rounds;
        };
        cardUs = measure([&] {
            if (!readCard()) ++failures;
        });
        cacheUs = measure([&] {
            // The comparison is inside the timed call, so its cost is part of the cache figure. It
            // is made against the bytes of the latest successful card read, which the card loop
            // has just refreshed.
            if (cache.getData(readerName, "!EF!3F00:2F00", fromCache) != 0 || fromCache != fromCard) ++failures;
        });
    }
    // This comes after the block that held the cache, so no cache object of this process still
    // uses what is removed.
    cachetest::removeSessionObjects(session);
    std::printf("cache_bench: %d reads of %zu bytes of EF.DIR (SELECT + READ BINARY), simulated card over vpcd\n",
                rounds, fromCard.size());
    std::printf("  from the card (PC/SC, reader, response aggregation): %9.1f us/read\n", cardUs);
    std::printf("  warm, from the shared cache (segment load, unseal):  %9.1f us/read\n", cacheUs);
    // A value above 1 means that the cache is faster: 1000 us from the card and 50 us from the
    // cache give 20.0.
    std::printf("  ratio card / cache: %.1f (failures: %d)\n", cardUs / cacheUs, failures);
    pcsc().disconnect(card, SCARD_LEAVE_CARD);
    pcsc().releaseContext(context);
    return failures == 0 ? 0 : 1;
}
