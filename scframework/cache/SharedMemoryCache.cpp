// Loading and storing the cache records through the session's named segments and mutexes.
#include "scframework/cache/SharedMemoryCache.h"

#include <cstring>

#include "scframework/cache/SharedMemorySegment.h"
#include "scframework/cache/ValueCipher.h"
#include "scframework/core/IpcMutex.h"
#include "scframework/core/Logger.h"
#include "scframework/core/StringUtils.h"

namespace scframework::cache {

namespace {

// The segment functions below run with the segment's mutex held. A record is decoded where it lies, with every
// length checked against the segment's end.

// True when the segment starts with the bytes of the record last seen in it: the record there is then that one
// (decoding is a function of those bytes alone), and need not be decoded again. Another process's change (any
// byte of the record) always shows as a difference, so what was seen is never taken for a changed record.
bool holdsSeen(const SharedMemorySegment& segment, const SeenBytes& seen)
{
    return seen.known && !seen.bytes.empty() && seen.bytes.size() <= segment.size() &&
           std::memcmp(segment.view(), seen.bytes.data(), seen.bytes.size()) == 0;
}

// Decodes the segment's record into `record`; `seen` then holds its bytes.
template <class Record>
bool decodeSegment(SharedMemorySegment& segment, SeenBytes& seen, Record& record)
{
    seen.known = false;
    seen.held = false;
    std::size_t consumed = 0;
    if (!decodeRecord(segment.view(), static_cast<std::size_t>(segment.size()), record, &consumed)) return false;
    segment.noteRecordEnd(consumed);
    seen.bytes.assign(segment.view(), segment.view() + consumed);
    seen.known = true;
    return true;
}

// Writes the record's encoding; on success `seen` holds it, and the record in memory is the one written.
template <class Record>
void encodeToSegment(SharedMemorySegment& segment, const Record& record, SeenBytes& seen)
{
    seen.held = false;
    std::vector<unsigned char> bytes = encodeRecord(record);
    // A record that does not fit is not written: the segment keeps the last one that did.
    if (bytes.empty() || bytes.size() > segment.size()) return;
    if (segment.write(bytes.data(), bytes.size()) != SharedMemorySegment::kDone) {
        seen.known = false;
        return;
    }
    seen.bytes = std::move(bytes);
    seen.known = true;
    seen.held = true;
}

}  // namespace

/// Holds a cache mutex for a scope, taken through SharedMemoryCache::take.
class SharedMemoryCache::Hold
{
public:
    Hold(SharedMemoryCache& cache, core::IPCMutex& mutex) : m_mutex(mutex), m_owned(cache.take(mutex)) {}
    ~Hold()
    {
        if (m_owned) m_mutex.unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool owns() const { return m_owned; }

private:
    core::IPCMutex& m_mutex;
    bool m_owned;
};

bool SharedMemoryCache::take(core::IPCMutex& mutex)
{
    if (CacheCallScope::stalled()) return false;
    if (mutex.lock(m_lockTimeoutMs)) return true;
    if (mutex.lastWaitResult() == WAIT_TIMEOUT) {
        if (CacheCallScope::active() && mutex.lastWaitSkipped())
            core::logInfo(core::g_pLogger.get(),
                          L"SharedMemoryCache: %hs is held by a holder found stalled %u ms ago, not waited for; "
                          L"this call goes on without the cache",
                          mutex.getName(), mutex.lastStallAgeMs());
        else if (CacheCallScope::active())
            core::logInfo(core::g_pLogger.get(),
                          L"SharedMemoryCache: %hs not had within %u ms; this call goes on "
                          L"without the cache",
                          mutex.getName(), m_lockTimeoutMs);
        CacheCallScope::noteStall();
    }
    return false;
}

void SharedMemoryCache::setStalledHolderSkipForTests(uint32_t ms)
{
    m_stalledHolderSkipMs = ms;
    if (m_globalMutex) m_globalMutex->shareStalledHolders(ms);
    std::lock_guard<std::mutex> guard(m_segmentLock);
    for (auto& entry : m_readerMutexes) entry.second->shareStalledHolders(ms);
}

SharedMemoryCache::SharedMemoryCache(const std::list<std::string>& readerNames, uint32_t sessionId,
                                     std::shared_ptr<ValueCipher> cipher)
    : GlobalCache(cipher ? std::move(cipher) : ValueCipher::forSession(sessionId)), m_sessionId(sessionId)
{
    m_readerNames.assign(readerNames.begin(), readerNames.end());
    m_globalSegment = std::make_unique<SharedMemorySegment>(kGlobalSegmentName, sessionId, kGlobalSegmentSize, true);
    m_globalMutex = std::make_unique<core::IPCMutex>(kGlobalMutexName, sessionId);
    m_globalMutex->shareStalledHolders(m_stalledHolderSkipMs);
    loadGlobal();
    initialize();
    std::vector<std::string> readers;
    {
        std::lock_guard<std::mutex> guard(m_cacheLock);
        for (const auto& entry : m_global.readers) readers.push_back(entry.first);
    }
    for (const std::string& reader : readers) {
        openReaderSegment(reader);
        std::lock_guard<std::mutex> guard(m_cacheLock);
        if (!lockReader(reader)) continue;
        if (!loadReader(reader)) createReaderRecord(reader);
        unlockReader(reader);
    }
}

SharedMemoryCache::~SharedMemoryCache()
{
    std::vector<std::string> readers;
    {
        std::lock_guard<std::mutex> guard(m_segmentLock);
        for (const auto& entry : m_readerSegments) readers.push_back(entry.first);
    }
    for (const std::string& reader : readers) closeReaderSegment(reader);
    if (m_globalMutex && m_globalSegment) {
        // Tearing the segment down zeroes it for every process: that write happens under its lock too.
        Hold lock(*this, *m_globalMutex);
        if (!lock.owns()) m_globalSegment->releaseWithoutWiping();
        m_globalSegment.reset();
    }
    m_globalSegment.reset();
    m_globalMutex.reset();
}

void SharedMemoryCache::initialize()
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    const bool owned = lockGlobal();
    if (owned) loadGlobal();
    m_global.version = 1;
    m_global.globalUid = nowMilliseconds();
    bool added = false;
    try {
        for (const std::string& reader : m_readerNames) {
            if (m_global.readers.count(reader)) continue;
            m_global.readers[reader] = core::randomBytes(8);
            added = true;
        }
    } catch (...) {
        if (owned) unlockGlobal();
        throw;
    }
    if (owned) {
        if (added) storeGlobal();
        unlockGlobal();
    }
}

bool SharedMemoryCache::isValid()
{
    return m_globalSegment && m_globalMutex && m_globalSegment->isValid() && m_globalMutex->getHandle() != nullptr;
}

bool SharedMemoryCache::lockGlobal()
{
    return m_globalMutex && take(*m_globalMutex);
}

void SharedMemoryCache::unlockGlobal()
{
    if (m_globalMutex) m_globalMutex->unlock();
}

bool SharedMemoryCache::lockReader(const std::string& reader)
{
    std::lock_guard<std::mutex> guard(m_segmentLock);
    const auto it = m_readerMutexes.find(reader);
    // No segment of this reader is open here: there is nothing shared to guard.
    if (it == m_readerMutexes.end() || !m_readerSegments.count(reader)) return true;
    return take(*it->second);
}

void SharedMemoryCache::unlockReader(const std::string& reader)
{
    std::lock_guard<std::mutex> guard(m_segmentLock);
    const auto it = m_readerMutexes.find(reader);
    if (it != m_readerMutexes.end()) it->second->unlock();
}

bool SharedMemoryCache::loadGlobal()
{
    if (!m_globalMutex || !m_globalSegment || !m_globalSegment->isMapped()) return true;
    Hold lock(*this, *m_globalMutex);
    // Without the lock nothing is read, and the answer keeps callers from starting a fresh record that
    // would overwrite another process's.
    if (!lock.owns()) return true;
    if (holdsSeen(*m_globalSegment, m_globalSeen)) {
        // The global record is small and changed in memory by many operations: the one seen is copied in.
        m_globalSegment->noteRecordEnd(m_globalSeen.bytes.size());
        m_global = m_globalRecordSeen;
        return m_global.version != 0;
    }
    GlobalRecord record;
    if (!decodeSegment(*m_globalSegment, m_globalSeen, record)) {
        core::logInfo(core::g_pLogger.get(),
                      L"SharedMemoryCache::loadGlobal: the segment holds no record that "
                      L"decodes; cleared");
        m_globalSegment->clear();
        return false;
    }
    m_globalRecordSeen = record;
    m_global = std::move(record);
    return m_global.version != 0;
}

void SharedMemoryCache::storeGlobal()
{
    if (!m_globalMutex || !m_globalSegment || !m_globalSegment->isMapped()) return;
    Hold lock(*this, *m_globalMutex);
    if (!lock.owns()) return;
    encodeToSegment(*m_globalSegment, m_global, m_globalSeen);
    if (m_globalSeen.held) m_globalRecordSeen = m_global;
}

bool SharedMemoryCache::loadReader(const std::string& reader)
{
    std::lock_guard<std::mutex> guard(m_segmentLock);
    const auto segment = m_readerSegments.find(reader);
    const auto mutex = m_readerMutexes.find(reader);
    if (segment == m_readerSegments.end() || mutex == m_readerMutexes.end() || !segment->second->isMapped())
        return true;
    Hold lock(*this, *mutex->second);
    if (!lock.owns()) return true;
    SeenBytes& seen = m_readerSeen[reader];
    // Unchanged since this process last read or wrote it, and the record in memory is still that one.
    if (seen.held && m_readerRecords.count(reader) && holdsSeen(*segment->second, seen)) {
        segment->second->noteRecordEnd(seen.bytes.size());
        return true;
    }
    ReaderRecord record;
    if (!decodeSegment(*segment->second, seen, record)) {
        core::logInfo(
            core::g_pLogger.get(),
            L"SharedMemoryCache::loadReader (reader = %hs): the segment holds no record that decodes; cleared", reader);
        segment->second->clear();
        return false;
    }
    if (!record.present()) return false;
    m_readerRecords[reader] = std::move(record);
    seen.held = true;
    return true;
}

void SharedMemoryCache::storeReader(const std::string& reader)
{
    const auto record = m_readerRecords.find(reader);
    if (record == m_readerRecords.end()) return;
    std::lock_guard<std::mutex> guard(m_segmentLock);
    const auto segment = m_readerSegments.find(reader);
    const auto mutex = m_readerMutexes.find(reader);
    if (segment == m_readerSegments.end() || mutex == m_readerMutexes.end() || !segment->second->isMapped()) return;
    Hold lock(*this, *mutex->second);
    SeenBytes& seen = m_readerSeen[reader];
    if (lock.owns())
        encodeToSegment(*segment->second, record->second, seen);
    else
        seen.held = false;
}

void SharedMemoryCache::recordChanged(const std::string& reader)
{
    std::lock_guard<std::mutex> guard(m_segmentLock);
    const auto it = m_readerSeen.find(reader);
    if (it != m_readerSeen.end()) it->second.held = false;
}

void SharedMemoryCache::openReaderSegment(const std::string& reader)
{
    std::lock_guard<std::mutex> guard(m_segmentLock);
    if (m_readerSegments.count(reader)) return;
    // The reader's name becomes part of kernel-object names: the platform layer escapes it there.
    m_readerSegments[reader] = std::make_unique<SharedMemorySegment>(
        core::formatString("%s%s", kReaderSegmentPrefix, reader), m_sessionId, kReaderSegmentSize, true);
    auto mutex = std::make_unique<core::IPCMutex>(core::formatString("%s%s", kReaderMutexPrefix, reader), m_sessionId);
    mutex->shareStalledHolders(m_stalledHolderSkipMs);
    m_readerMutexes[reader] = std::move(mutex);
}

void SharedMemoryCache::closeReaderSegment(const std::string& reader)
{
    std::lock_guard<std::mutex> guard(m_segmentLock);
    auto segment = m_readerSegments.find(reader);
    auto mutex = m_readerMutexes.find(reader);
    if (segment != m_readerSegments.end()) {
        if (mutex != m_readerMutexes.end()) {
            // Destroying the segment zeroes it for every process: only while owning its mutex.
            Hold lock(*this, *mutex->second);
            if (!lock.owns()) segment->second->releaseWithoutWiping();
            segment->second.reset();
        }
        m_readerSegments.erase(segment);
    }
    m_readerSeen.erase(reader);
    if (mutex != m_readerMutexes.end()) m_readerMutexes.erase(mutex);
}

}  // namespace scframework::cache
