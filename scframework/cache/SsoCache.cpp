// The single-sign-on cache over a named segment of the user's logon session.
#include "scframework/cache/SsoCache.h"

#include <chrono>

#include "scframework/cache/GlobalCache.h"
#include "scframework/cache/SharedMemorySegment.h"
#include "scframework/cache/ValueCipher.h"
#include "scframework/core/IpcMutex.h"
#include "scframework/core/StringUtils.h"

namespace scframework::cache {

namespace {

// Keeps credentials keyed by reader, card and name, sealed by a ValueCipher, and shares them
// between processes through a shared memory segment. The public methods take m_lock, call load()
// to bring the segment's record into m_record, work on that copy, and call store() after a change.
// load() and store() each take the cross-process mutex for themselves and expect m_lock to be held
// already once the object is in use, so they must not lock it again. With no valid segment or
// mutex both return at once and m_record alone serves.
constexpr uint32_t kLockTimeoutMs = 10000;

uint64_t nowMilliseconds()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

GlobalCacheSso::GlobalCacheSso(std::shared_ptr<ValueCipher> cipher) : m_cipher(std::move(cipher)) {}

GlobalCacheSso::~GlobalCacheSso()
{
    for (auto& entry : m_record.credentialsSso) entry.second.wipe();
}

// The base has no storage of its own to vouch for; SharedMemoryCacheSso overrides this with a real
// check.
bool GlobalCacheSso::isValid()
{
    return false;
}

// Reader "R", card "C1" and name "PIN" give "R_C1_PIN". The same text is the cipher context, so
// changing this format makes entries already stored both unfindable and unopenable.
std::string GlobalCacheSso::entryKey(const std::string& reader, const std::string& cardId, const std::string& name)
{
    return core::formatString("%s_%s_%s", reader, cardId, name);
}

uint32_t GlobalCacheSso::addSsoCredential(const std::string& reader, const std::string& cardId, const std::string& name,
                                          const std::vector<unsigned char>& value)
{
    if (reader.empty() || cardId.empty() || name.empty()) return kCacheNotFound;
    std::lock_guard<std::mutex> guard(m_lock);
    load();
    const std::string key = entryKey(reader, cardId, name);
    if (value.empty()) {
        store();
        return kCacheOk;
    }
    // Sealed into a local first: when sealing fails, the entry already stored under this key stays
    // as it was.
    ProtectedValue sealed;
    if (!m_cipher || !m_cipher->seal(value, key, sealed)) return kCacheFailure;
    ProtectedValue& entry = m_record.credentialsSso[key];
    // The old bytes are wiped before the assignment replaces them; for a new key this is an empty
    // entry.
    entry.wipe();
    entry = std::move(sealed);
    store();
    return kCacheOk;
}

uint32_t GlobalCacheSso::getSsoCredential(const std::string& reader, const std::string& cardId, const std::string& name,
                                          std::vector<unsigned char>& value)
{
    // Emptied before the first check, so no early return leaves the caller's earlier bytes in
    // place.
    value.clear();
    if (reader.empty() || cardId.empty() || name.empty()) return kCacheNotFound;
    std::lock_guard<std::mutex> guard(m_lock);
    load();
    const std::string key = entryKey(reader, cardId, name);
    const auto it = m_record.credentialsSso.find(key);
    if (it == m_record.credentialsSso.end() || it->second.data.empty()) return kCacheNotFound;
    // A value that does not open is never handed out.
    if (!m_cipher || !m_cipher->open(it->second, key, value)) return kCacheFailure;
    return kCacheOk;
}

// Looks for the key only and opens nothing, so true does not promise that getSsoCredential can
// open the value.
bool GlobalCacheSso::isSsoCredentialSet(const std::string& reader, const std::string& cardId, const std::string& name)
{
    if (reader.empty() || cardId.empty() || name.empty()) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    load();
    return m_record.credentialsSso.count(entryKey(reader, cardId, name)) != 0;
}

uint32_t GlobalCacheSso::removeSsoCredential(const std::string& reader, const std::string& cardId,
                                             const std::string& name)
{
    if (reader.empty() || cardId.empty() || name.empty()) return kCacheNotFound;
    std::lock_guard<std::mutex> guard(m_lock);
    load();
    const auto it = m_record.credentialsSso.find(entryKey(reader, cardId, name));
    // Removing an entry that is not there is still kCacheOk, and the segment is then not
    // rewritten.
    if (it != m_record.credentialsSso.end()) {
        it->second.wipe();
        m_record.credentialsSso.erase(it);
        store();
    }
    return kCacheOk;
}

uint32_t GlobalCacheSso::clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    load();
    if (!m_record.credentialsSso.empty()) {
        for (auto& entry : m_record.credentialsSso) entry.second.wipe();
        m_record.credentialsSso.clear();
        store();
    }
    return kCacheOk;
}

SharedMemoryCacheSso::SharedMemoryCacheSso(bool bOpenOnly, bool bOwner, uint32_t sessionId,
                                           std::shared_ptr<ValueCipher> cipher)
    : GlobalCacheSso(cipher ? std::move(cipher) : ValueCipher::forSession(sessionId)), m_bOwner(bOwner)
{
    // The segment comes first because the mutex is made only for a valid one.
    m_segment = std::make_unique<SharedMemorySegment>(kSegmentName, sessionId, kSegmentSize, false);
    m_segment->open(!bOpenOnly, nullptr);
    if (m_segment->isValid()) m_mutex = std::make_unique<core::IPCMutex>(kMutexName, sessionId);
    if (m_segment->isValid() && m_mutex && m_mutex->isValid()) {
        // False here means no usable record was found, so this object starts its own in memory;
        // nothing is written until a later store().
        if (!load()) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_record.version = 1;
            m_record.globalUid = nowMilliseconds();
        }
        return;
    }
    // Dropped together, so isValid() is false and load() and store() do nothing from here on.
    m_mutex.reset();
    m_segment.reset();
}

SharedMemoryCacheSso::~SharedMemoryCacheSso()
{
    if (m_segment && m_mutex) {
        core::IPCMutexLock lock(*m_mutex, kLockTimeoutMs);
        // An owner keeps the segment (and its contents) for the life of the process; others wipe it
        // as they close it, under its lock.
        if (m_bOwner) {
            static auto* kept = new std::vector<std::unique_ptr<SharedMemorySegment>>();  // until the process ends
            static std::mutex keptLock;
            std::lock_guard<std::mutex> guard(keptLock);
            kept->push_back(std::move(m_segment));
        } else if (!lock.owns()) {
            m_segment->releaseWithoutWiping();
        }
        // Done while the lock is still held. For an owner the pointer was moved away above, so
        // nothing is closed here.
        m_segment.reset();
    }
    // The mutex goes only after the block above has ended, since the lock there refers to it.
    m_mutex.reset();
    m_segment.reset();
}

bool SharedMemoryCacheSso::isValid()
{
    return m_segment && m_segment->isValid() && m_mutex && m_mutex->getHandle() != nullptr;
}

bool SharedMemoryCacheSso::load()
{
    if (!isValid()) return false;
    core::IPCMutexLock lock(*m_mutex, kLockTimeoutMs);
    // Without the lock nothing is read; true keeps the caller from starting a record that would
    // overwrite another process's.
    if (!lock.owns()) return true;
    // Decoded into a local, so bytes that do not decode leave m_record untouched while the segment
    // is cleared.
    SsoRecord record;
    std::size_t consumed = 0;
    if (!decodeRecord(m_segment->view(), static_cast<std::size_t>(m_segment->size()), record, &consumed)) {
        m_segment->clear();
        return false;
    }
    m_segment->noteRecordEnd(consumed);
    m_record = std::move(record);
    return m_record.version != 0;
}

void SharedMemoryCacheSso::store()
{
    if (!isValid()) return;
    core::IPCMutexLock lock(*m_mutex, kLockTimeoutMs);
    if (!lock.owns()) return;
    const std::vector<unsigned char> bytes = encodeRecord(m_record);
    // A record that encodes to nothing or to more than the segment's size is not written, and the
    // segment keeps its previous content.
    if (!bytes.empty() && bytes.size() <= m_segment->size()) m_segment->write(bytes.data(), bytes.size());
}

}  // namespace scframework::cache
