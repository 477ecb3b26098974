// The per-session card cache: what the minidriver and the card services learnt about the card in each
// reader (data objects, card type, secure-messaging session, credential names), shared by the
// processes of a session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "scframework/cache/CacheRecords.h"
#include "scframework/core/IntBuffer.h"

namespace scframework::cache {

class ValueCipher;

/// Framework result codes as the caches use them.
inline constexpr uint32_t kCacheOk = 0;
inline constexpr uint32_t kCacheFailure = 0xA0020000u;
inline constexpr uint32_t kCacheNotFound = 0xA0020001u;
inline constexpr uint32_t kCacheNoRecord = 0xA0020002u;  // the reader has no record

/// The cache's own data-object entry that binds a reader's record to the card in it.
inline constexpr const char* kCardIdentityEntry = "!CardIdentity";

/// The span of one caller's work with the shared cache (one minidriver call). Once a wait for one of the cache's
/// inter-process locks times out inside it, the rest of the span goes without the cache rather than waiting
/// again at every operation: a stalled lock holder costs a call one time-out, not one per operation. The next
/// span tries again (where a holder found stalled is marked beside its lock, a span of any process that finds
/// it still holding goes without the cache at once: SharedMemoryCache). Spans nest on a thread; the outermost
/// one starts and ends it.
class CacheCallScope
{
public:
    CacheCallScope();
    ~CacheCallScope();
    CacheCallScope(const CacheCallScope&) = delete;
    CacheCallScope& operator=(const CacheCallScope&) = delete;

    /// True when a lock wait of the calling thread's span timed out.
    static bool stalled();
    /// True within a span.
    static bool active();
    /// Records a timed-out wait: within a span, the cache is left alone until the span ends.
    static void noteStall();
};

/// Every operation refreshes the global record and the reader's record from shared state, works on
/// them, and on a change commits them back. A record is read, changed and written under one hold of
/// its inter-process lock, so concurrent processes never lose each other's changes. Values are sealed
/// with the session's ValueCipher; credential values go to the user's credential store, bound to the
/// identity of the card they were entered for, and only their names and lengths stay in the record.
class GlobalCache
{
public:
    using Bytes = std::vector<unsigned char>;

    virtual ~GlobalCache();

    virtual bool isValid();
    virtual uint32_t addData(const std::string& reader, const std::string& name, const Bytes& value);
    virtual uint32_t updateData(const std::string& reader, const std::string& name, const Bytes& value);
    virtual uint32_t getData(const std::string& reader, const std::string& name, Bytes& value);
    virtual uint32_t removeData(const std::string& reader, const std::string& name);
    /// Reads, changes and writes one data entry under a single hold of the reader's lock, so that a
    /// change made by another process between the read and the write is never lost. `change` gets the
    /// current value (empty and `found` false when absent) and answers whether to write it back; the
    /// result is kCacheOk, kCacheFailure (no lock, or a value that cannot be sealed or opened) or
    /// kCacheNoRecord.
    uint32_t changeData(const std::string& reader, const std::string& name,
                        const std::function<bool(Bytes& value, bool found)>& change);
    virtual uint32_t resetReader(const std::string& reader);
    virtual uint32_t getAllData(const std::string& reader, std::unordered_map<std::string, Bytes>& values);
    virtual uint32_t getDataNames(const std::string& reader, std::vector<std::string>& names);
    /// Credentials are kept for the logon session only, whatever persistMachine asks: a PIN or card
    /// password is never written to the machine's persistent store.
    virtual uint32_t addCredential(const std::string& reader, const std::string& name, const Bytes& value,
                                   bool persistMachine);
    virtual uint32_t getCredential(const std::string& reader, const std::string& name, Bytes& value);
    virtual bool isCredentialSet(const std::string& reader, const std::string& name);
    virtual uint32_t removeCredential(const std::string& reader, const std::string& name);
    virtual uint32_t removeCredentials(const std::string& name);
    virtual uint32_t removeAllReaders();
    virtual uint32_t removeReader(const std::string& reader);
    /// Throws std::runtime_error("Random bytes error") when the change id cannot be made.
    virtual uint32_t addReader(const std::string& reader);
    virtual bool loadReader(const std::string& reader) = 0;
    virtual bool loadGlobal() = 0;
    virtual void storeReader(const std::string& reader) = 0;
    virtual void storeGlobal() = 0;
    virtual void openReaderSegment(const std::string& reader) = 0;
    virtual void closeReaderSegment(const std::string& reader) = 0;
    /// Tells that the reader's record in memory may have changed without being stored: the next load reads the
    /// segment's record again rather than keep the one in memory.
    virtual void recordChanged(const std::string& /*reader*/) {}

    /// A key type of -1 keeps the stored type; an empty key keeps the stored key.
    uint32_t setSMKeys(const std::string& reader, int encKeyType, const Bytes& encKey, int macKeyType,
                       const Bytes& macKey);
    uint32_t getSMKeys(const std::string& reader, int& encKeyType, Bytes& encKey, int& macKeyType, Bytes& macKey);
    uint32_t setSMParameters(const std::string& reader, uint8_t valid, const Bytes& ssc, const Bytes& mcv);
    uint32_t getSMParameters(const std::string& reader, uint8_t& valid, Bytes& ssc, Bytes& mcv);
    uint32_t getCardInfo(const std::string& reader, uint32_t& cardType, uint32_t& cardProfile, Bytes& applicationAid);
    uint32_t setCardInfo(const std::string& reader, uint32_t cardType, uint32_t cardProfile,
                         const Bytes& applicationAid);
    /// Binds the reader's record to the card now in it (bytes that tell one insertion of one card from any
    /// other). When another card was recorded (or a record that names none holds anything), everything
    /// cached for the reader, its credentials and its secure-messaging session included, is dropped first;
    /// `dropped` then answers true.
    uint32_t setCardIdentity(const std::string& reader, const Bytes& identity, bool* dropped = nullptr);

    /// The in-process cache lock, for the cache manager's direct use of a record.
    std::mutex& cacheLock() { return m_cacheLock; }
    /// With the cache lock held: the reader's record in memory (after loadGlobal and loadReader), or null. The
    /// record may be changed through it: the next load reads the segment again.
    ReaderRecord* findRecord(const std::string& reader);
    /// With the cache lock held: reads, changes and writes one field of the reader's record under one
    /// hold of its lock. kCacheNoRecord without record, kCacheFailure when the lock is not obtained. `work`
    /// answers true when it changed the record (it is then written), false when it left it as it was.
    template <class Work>
    uint32_t withRecord(const std::string& reader, Work work);
    /// The in-memory global last-change time; read with the cache lock held.
    uint64_t globalUid() const { return m_global.globalUid; }

protected:
    explicit GlobalCache(std::shared_ptr<ValueCipher> cipher);

    void createReaderRecord(const std::string& reader);
    void touchReader(const std::string& reader);
    /// Hold the reader's (or the global) inter-process lock for the length of one operation; the
    /// lock is recursive, so the loads and stores inside take it again. False when it cannot be had.
    virtual bool lockReader(const std::string& reader) = 0;
    virtual void unlockReader(const std::string& reader) = 0;
    virtual bool lockGlobal() = 0;
    virtual void unlockGlobal() = 0;

    /// Empties a record as removeReader does (credentials deleted from the store).
    void emptyRecord(const std::string& reader, ReaderRecord& record);
    /// Drops what is cached for the card: data objects, card information, credentials; the secure-
    /// messaging session is marked not to be resumed.
    void resetRecord(const std::string& reader, ReaderRecord& record);

    static uint64_t nowMilliseconds();

    std::mutex m_cacheLock;
    GlobalRecord m_global;
    std::unordered_map<std::string, ReaderRecord> m_readerRecords;
    std::vector<std::string> m_readerNames;
    std::shared_ptr<ValueCipher> m_cipher;

private:
    class ReaderHold;
    /// A secure-messaging value in the clear with the sealed bytes it belongs to (its context: reader and entry).
    struct OpenedValue
    {
        std::string context;
        Bytes sealed;
        uint32_t length = 0;
        core::IntBuffer<unsigned char> plain;
    };
    OpenedValue* findOpened(const std::string& context);
    void keepOpened(const std::string& context, const ProtectedValue& sealed, const Bytes& plain);
    /// Drops the clear values kept for the reader's entries (its session ends with its record).
    void forgetOpened(const std::string& reader);
    std::vector<OpenedValue> m_opened;  // with the cache lock held

    /// Loads the records and hands `work` the reader's record with its lock held (the hold comes along,
    /// to be released early); kCacheFailure without the lock, kCacheNoRecord without record.
    template <class Work>
    uint32_t onHeldRecord(const std::string& reader, Work work);
    template <class Work>
    uint32_t frame(const std::string& reader, Work work);
    void commit(const std::string& reader);
    bool sealValue(const std::string& reader, const std::string& name, const Bytes& value, ProtectedValue& out);
    bool openValue(const std::string& reader, const std::string& name, const ProtectedValue& in, Bytes& out);
    /// Opens the two sealed values of a pair, either of which may be absent (its output then stays as it
    /// was). On a failure no output changes and no plain copy is left.
    bool openPair(const std::string& reader, const std::string& firstName, const ProtectedValue& first, Bytes& firstOut,
                  const std::string& secondName, const ProtectedValue& second, Bytes& secondOut);
    Bytes identityDigest(const std::string& reader, const ReaderRecord& record);
    static std::string credentialTarget(const std::string& reader, const std::string& name);
};

/// Holds a reader's inter-process lock for a scope.
class GlobalCache::ReaderHold
{
public:
    ReaderHold(GlobalCache& cache, const std::string& reader)
        : m_cache(cache), m_reader(reader), m_owned(cache.lockReader(reader))
    {
    }
    ~ReaderHold() { release(); }
    ReaderHold(const ReaderHold&) = delete;
    ReaderHold& operator=(const ReaderHold&) = delete;
    bool owns() const { return m_owned; }
    void release()
    {
        if (m_owned) m_cache.unlockReader(m_reader);
        m_owned = false;
    }

private:
    GlobalCache& m_cache;
    std::string m_reader;
    bool m_owned;
};

template <class Work>
uint32_t GlobalCache::onHeldRecord(const std::string& reader, Work work)
{
    loadGlobal();
    ReaderHold hold(*this, reader);
    if (!hold.owns()) return kCacheFailure;
    loadReader(reader);
    const auto it = m_readerRecords.find(reader);
    if (it == m_readerRecords.end()) return kCacheNoRecord;
    return work(it->second, hold);
}

template <class Work>
uint32_t GlobalCache::withRecord(const std::string& reader, Work work)
{
    return onHeldRecord(reader, [&](ReaderRecord& record, ReaderHold&) {
        if (work(record)) storeReader(reader);
        return kCacheOk;
    });
}

}  // namespace scframework::cache
