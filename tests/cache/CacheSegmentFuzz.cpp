// Fuzz target: arbitrary bytes as the contents of the cache segments, read back by the decoders of
// every record kind and by the card cache's own load path (which clears a segment that does not decode).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "TestSession.h"
#include "scframework/cache/CacheRecords.h"
#include "scframework/cache/SharedMemoryCache.h"
#include "scframework/cache/SharedMemorySegment.h"
#include "scframework/cache/ValueCipher.h"

using namespace scframework::cache;

namespace {

const char* const kReader = "Fuzz Reader";

struct Harness
{
    uint32_t session = cachetest::testSession();
    std::unique_ptr<SharedMemoryCache> cache;
    std::unique_ptr<SharedMemorySegment> global;
    std::unique_ptr<SharedMemorySegment> reader;
    Harness()
    {
        auto cipher = std::make_shared<ValueCipher>(std::vector<unsigned char>(ValueCipher::kKeySize, 3));
        cache = std::make_unique<SharedMemoryCache>(std::list<std::string>{kReader}, session, cipher);
        global = std::make_unique<SharedMemorySegment>(SharedMemoryCache::kGlobalSegmentName, session,
                                                       SharedMemoryCache::kGlobalSegmentSize, true);
        reader = std::make_unique<SharedMemorySegment>(std::string(SharedMemoryCache::kReaderSegmentPrefix) + kReader,
                                                       session, SharedMemoryCache::kReaderSegmentSize, true);
    }
    ~Harness()
    {
        global->releaseWithoutWiping();
        reader->releaseWithoutWiping();
        cache.reset();
        cachetest::removeSessionObjects(session);
    }
};

template <class Record>
void roundTrip(const uint8_t* data, size_t size)
{
    Record record;
    if (!decodeRecord(data, size, record)) return;
    // What decodes re-encodes to bytes that decode again, to a record of the same encoded size (the maps'
    // order may differ: they are hash maps).
    const std::vector<unsigned char> again = encodeRecord(record);
    Record second;
    std::size_t consumed = 0;
    if (!decodeRecord(again.data(), again.size(), second, &consumed) || consumed != again.size() ||
        encodeRecord(second).size() != again.size())
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness harness;
    roundTrip<GlobalRecord>(data, size);
    roundTrip<ReaderRecord>(data, size);
    roundTrip<SsoRecord>(data, size);
    if (size == 0) return 0;

    // The first byte picks the segment the rest lands in.
    SharedMemorySegment& target = (data[0] & 1) ? *harness.reader : *harness.global;
    if (size - 1 > target.size()) return 0;
    if (size > 1)
        target.write(data + 1, size - 1);
    else
        target.clear();
    std::unordered_map<std::string, std::vector<unsigned char>> all;
    harness.cache->getAllData(kReader, all);
    int encType = 0;
    int macType = 0;
    std::vector<unsigned char> enc, mac, ssc, mcv;
    uint8_t valid = 0;
    harness.cache->getSMKeys(kReader, encType, enc, macType, mac);
    harness.cache->getSMParameters(kReader, valid, ssc, mcv);
    harness.cache->addData(kReader, "n", {1, 2, 3});
    return 0;
}
