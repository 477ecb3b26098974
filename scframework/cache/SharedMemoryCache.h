// The per-session card cache over named shared-memory segments: one global segment and one per reader,
// each with its named mutex.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "scframework/cache/GlobalCache.h"

namespace scframework::core {
class IPCMutex;
}

namespace scframework::cache {

class SharedMemorySegment;

/// The bytes of the record this process last decoded from a segment or wrote to it: while the segment still
/// starts with exactly these bytes, it holds that record.
struct SeenBytes
{
    bool known = false;
    std::vector<unsigned char> bytes;
    bool held = false;  // the record in this process's memory is the one these bytes hold
};

class SharedMemoryCache : public GlobalCache
{
public:
    static constexpr uint64_t kGlobalSegmentSize = 100000;
    static constexpr uint64_t kReaderSegmentSize = 10000000;
    static constexpr const char* kGlobalSegmentName = "Tessel_GlobalData";
    static constexpr const char* kGlobalMutexName = "Tessel_GlobalData_Mutex";
    static constexpr const char* kReaderSegmentPrefix = "Tessel_ReaderData_";
    static constexpr const char* kReaderMutexPrefix = "Tessel_Reader_Mutex_";
    /// Every wait on a cache mutex is bounded.
    static constexpr uint32_t kLockTimeoutMs = 10000;
    /// A holder that kept a cache mutex through a whole bounded wait is taken as stalled: for this long after,
    /// every process that finds it still holding goes without the cache at once rather than wait again; then a
    /// wait is tried once more. A holder that gives the mutex back ends it at once.
    static constexpr uint32_t kStalledHolderSkipMs = 60000;

    /// Opens or creates the session's segments (session 0xFFFFFFFF: the process's own) and the
    /// records of the given readers. The cipher defaults to the session's (ValueCipher::forSession).
    /// Throws std::runtime_error("Random bytes error") when a change id cannot be made.
    SharedMemoryCache(const std::list<std::string>& readerNames, uint32_t sessionId,
                      std::shared_ptr<ValueCipher> cipher = nullptr);
    /// Tears the segments down, each under its own mutex.
    ~SharedMemoryCache() override;

    bool isValid() override;
    bool loadReader(const std::string& reader) override;
    bool loadGlobal() override;
    void storeReader(const std::string& reader) override;
    void storeGlobal() override;
    void openReaderSegment(const std::string& reader) override;
    void closeReaderSegment(const std::string& reader) override;
    void recordChanged(const std::string& reader) override;

    void initialize();
    uint32_t sessionId() const { return m_sessionId; }
    /// Shortens the bound of the mutex waits (tests of a holder that never lets go).
    void setLockTimeoutForTests(uint32_t ms) { m_lockTimeoutMs = ms; }
    /// Shortens the time a stalled holder's mark is taken at its word (tests of the wait tried again after it).
    void setStalledHolderSkipForTests(uint32_t ms);

protected:
    bool lockReader(const std::string& reader) override;
    void unlockReader(const std::string& reader) override;
    bool lockGlobal() override;
    void unlockGlobal() override;

private:
    class Hold;
    /// Waits for a cache mutex within the bound; a wait that times out, or is skipped for a holder that another
    /// wait (of any process) found stalled, marks the caller's span stalled (CacheCallScope), and in a stalled
    /// span no wait is started at all.
    bool take(core::IPCMutex& mutex);

    uint32_t m_sessionId;
    uint32_t m_lockTimeoutMs = kLockTimeoutMs;
    uint32_t m_stalledHolderSkipMs = kStalledHolderSkipMs;
    std::mutex m_segmentLock;
    std::unique_ptr<SharedMemorySegment> m_globalSegment;
    std::unique_ptr<core::IPCMutex> m_globalMutex;
    std::unordered_map<std::string, std::unique_ptr<SharedMemorySegment>> m_readerSegments;
    std::unordered_map<std::string, std::unique_ptr<core::IPCMutex>> m_readerMutexes;
    SeenBytes m_globalSeen;
    GlobalRecord m_globalRecordSeen;
    std::unordered_map<std::string, SeenBytes> m_readerSeen;  // guarded by m_segmentLock
};

}  // namespace scframework::cache
