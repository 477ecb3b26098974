// A second process for the cache tests: runs one cache operation on the session's shared cache (or holds
// a reader's lock) and prints the result, so that separate processes share and contend for the cache.
//
// Usage: cache_peer SESSION READER COMMAND [ARGUMENTS]
//   put NAME VALUE | get NAME | putmany PREFIX COUNT | names | setsm | getsm | addcred NAME VALUE |
//   credset NAME | getcred NAME | hold SECONDS
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scframework/cache/SharedMemoryCache.h"
#include "scframework/core/IpcMutex.h"
#include "scframework/core/StringUtils.h"

using namespace scframework::cache;

int main(int argc, char** argv)
{
    if (argc < 4) return 2;
    const auto session = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0));
    const std::string reader = argv[2];
    const std::string command = argv[3];
    auto arg = [&](int i) { return std::string(argc > i ? argv[i] : ""); };
    auto bytes = [](const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); };

    if (command == "hold") {
        scframework::core::IPCMutex mutex(std::string(SharedMemoryCache::kReaderMutexPrefix) + reader, session);
        // As the cache takes it: its holds are counted beside the mutex, so that waiters tell one from the next.
        mutex.shareStalledHolders(SharedMemoryCache::kStalledHolderSkipMs);
        if (!mutex.lock(10000)) return 3;
        std::printf("held\n");
        std::fflush(stdout);
        sleep(static_cast<unsigned>(std::atoi(arg(4).c_str())));
        return 0;
    }

    SharedMemoryCache cache({reader}, session);
    if (!cache.isValid()) return 4;
    uint32_t rc = kCacheOk;
    if (command == "put") {
        rc = cache.addData(reader, arg(4), bytes(arg(5)));
    } else if (command == "get") {
        std::vector<unsigned char> out;
        rc = cache.getData(reader, arg(4), out);
        if (rc == kCacheOk) std::printf("%s\n", std::string(out.begin(), out.end()).c_str());
    } else if (command == "putmany") {
        const int count = std::atoi(arg(5).c_str());
        for (int i = 0; i < count && rc == kCacheOk; ++i)
            rc = cache.addData(reader, arg(4) + std::to_string(i), bytes("v" + std::to_string(i)));
    } else if (command == "names") {
        std::vector<std::string> names;
        rc = cache.getDataNames(reader, names);
        std::printf("%zu\n", names.size());
    } else if (command == "setsm") {
        rc = cache.setSMKeys(reader, 1, std::vector<unsigned char>(16, 0x11), 2, std::vector<unsigned char>(16, 0x22));
        if (rc == kCacheOk)
            rc = cache.setSMParameters(reader, 1, std::vector<unsigned char>(16, 0x33), std::vector<unsigned char>{});
    } else if (command == "getsm") {
        int encType = 0;
        int macType = 0;
        std::vector<unsigned char> enc, mac, ssc, mcv;
        uint8_t valid = 0;
        rc = cache.getSMKeys(reader, encType, enc, macType, mac);
        if (rc == kCacheOk) rc = cache.getSMParameters(reader, valid, ssc, mcv);
        if (rc == kCacheOk)
            std::printf("%d %s %d %s %u %s\n", encType, scframework::core::vectorToHex(enc).c_str(), macType,
                        scframework::core::vectorToHex(mac).c_str(), valid,
                        scframework::core::vectorToHex(ssc).c_str());
    } else if (command == "addcred") {
        rc = cache.addCredential(reader, arg(4), bytes(arg(5)), false);
    } else if (command == "credset") {
        std::printf("%d\n", cache.isCredentialSet(reader, arg(4)) ? 1 : 0);
    } else if (command == "getcred") {
        std::vector<unsigned char> out;
        rc = cache.getCredential(reader, arg(4), out);
        if (rc == kCacheOk) std::printf("%s\n", std::string(out.begin(), out.end()).c_str());
    } else {
        return 2;
    }
    if (rc != kCacheOk) std::printf("rc=%08X\n", rc);
    std::fflush(stdout);
    // The cache object is left to the process's end: closing it would wipe the shared segments, and the
    // point of this program is that the next process still finds them.
    std::_Exit(rc == kCacheOk ? 0 : 1);
}
