// The operations of the per-session card cache over its load and store primitives.
#include "scframework/cache/GlobalCache.h"

#include <chrono>
#include <stdexcept>

#include "platform/CredentialStore.h"
#include "scframework/cache/ValueCipher.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/core/Logger.h"
#include "scframework/core/StringUtils.h"
#include "scframework/framework-crypto/Hash.h"

namespace scframework::cache {

namespace {

// The length of a SHA-256 digest, which is also the length of the prefix that addCredential puts
// before a credential value. getCredential and isCredentialSet split or compare blobs at this
// offset, so changing it makes blobs already in the store unreadable.
constexpr std::size_t kDigestSize = 32;

// Overwrites before clearing, because clear() only sets the size to zero and leaves the old bytes
// in the vector's buffer. The order matters: after clear(), size() would be 0 and nothing would be
// overwritten.
void wipeBytes(std::vector<unsigned char>& bytes)
{
    core::secureZero(bytes.data(), bytes.size());
    bytes.clear();
}

// A fresh change id. The ids only need to differ from one change to the next, so when the generator
// fails the clock stands in rather than failing a change that has already been written.
std::vector<unsigned char> changeId(uint64_t now)
{
    try {
        return core::randomBytes(8);
    } catch (const std::exception&) {
        std::vector<unsigned char> id(8);
        // Spreads the 64-bit time over the bytes, lowest first: now = 0x0102 gives 02 01 00 00 00
        // 00 00 00. The fastest-changing byte is part of the id, so two changes in different
        // milliseconds get different ids.
        for (int i = 0; i < 8; ++i) id[static_cast<std::size_t>(i)] = static_cast<unsigned char>(now >> (8 * i));
        return id;
    }
}

// Only getAllData and getDataNames use this filter to keep the cache's own entry out of what
// callers enumerate. getData, addData and the other by-name operations do not check it, so they do
// reach the entry when given its name.
bool isOwnEntry(const std::string& name)
{
    return name == kCardIdentityEntry;
}

// Both are per thread, so a stall noted on one thread does not make another thread's span leave
// the cache alone.
thread_local unsigned t_scopeDepth = 0;
thread_local bool t_stalled = false;

}  // namespace

CacheCallScope::CacheCallScope()
{
    // Only the outermost span clears the flag. With two nested spans the depth goes 0, 1, 2, 1, 0;
    // a stall noted at depth 2 is still seen at depth 1 and is dropped when the depth is back at
    // 0.
    if (t_scopeDepth++ == 0) t_stalled = false;
}

CacheCallScope::~CacheCallScope()
{
    if (--t_scopeDepth == 0) t_stalled = false;
}

bool CacheCallScope::stalled()
{
    return t_stalled;
}

bool CacheCallScope::active()
{
    return t_scopeDepth != 0;
}

void CacheCallScope::noteStall()
{
    // Outside a span nothing would ever end the stall, so it is not recorded; otherwise the flag
    // would stay set until the thread next opened an outermost span.
    if (t_scopeDepth == 0) return;
    t_stalled = true;
}

GlobalCache::GlobalCache(std::shared_ptr<ValueCipher> cipher) : m_cipher(std::move(cipher)) {}

GlobalCache::~GlobalCache() = default;

bool GlobalCache::isValid()
{
    return false;
}

// Wall-clock time, which may be set back, so a later call can return a smaller number. Compare the
// results for difference rather than for order.
uint64_t GlobalCache::nowMilliseconds()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The key of a credential in the user's store: reader "R1" and name "PIN" give "R1_PIN". Writing,
// reading and deleting all build it here, so a change of the format would leave existing
// credentials out of reach.
std::string GlobalCache::credentialTarget(const std::string& reader, const std::string& name)
{
    return core::formatString("%s_%s", reader, name);
}

ReaderRecord* GlobalCache::findRecord(const std::string& reader)
{
    const auto it = m_readerRecords.find(reader);
    if (it == m_readerRecords.end()) return nullptr;
    // The caller gets a pointer through which it can alter the record without storing it, so the
    // record is marked in advance as possibly differing from the shared one.
    recordChanged(reader);
    return &it->second;
}

// The common course of the operations. The caller must already hold m_cacheLock. `work` runs on
// the freshly loaded record under the reader's lock and sets `changed` when the record has to be
// written. If the lock or the record cannot be had, `work` does not run at all and the error of
// onHeldRecord is returned, so output arguments filled inside `work` keep their old contents.
template <class Work>
uint32_t GlobalCache::frame(const std::string& reader, Work work)
{
    return onHeldRecord(reader, [&](ReaderRecord& record, ReaderHold& hold) {
        bool changed = false;
        const uint32_t result = work(record, changed);
        // `changed` decides on the write, not the result code. An operation that alters the record
        // and then returns an error without setting it, as removeCredential does when the store
        // refuses the deletion, relies on the other branch to have the shared record read again.
        if (changed) {
            storeReader(reader);
            // The global record is read, changed and written under its own lock, never with the reader's.
            hold.release();
            commit(reader);
        } else if (result != kCacheOk) {
            // A failed change may have left the record in memory half done.
            recordChanged(reader);
        }
        return result;
    });
}

// Publishes that a reader's record has changed. The global record is loaded again after taking the
// lock, so the new change id is applied on top of what other processes wrote in the meantime.
// Without the lock the id changes in memory only and nothing is stored.
void GlobalCache::commit(const std::string& reader)
{
    const bool owned = lockGlobal();
    loadGlobal();
    touchReader(reader);
    if (owned) {
        storeGlobal();
        unlockGlobal();
    }
}

namespace {

// The secure-messaging session's values are read and written around every command: their clear values are kept
// beside the sealed bytes they were sealed into or opened from.
bool isSessionEntry(const std::string& name)
{
    return name.rfind("sm.", 0) == 0;
}

}  // namespace

// The pointer refers into m_opened and is valid only until that vector grows or shrinks;
// keepOpened and forgetOpened can both do so.
GlobalCache::OpenedValue* GlobalCache::findOpened(const std::string& context)
{
    for (OpenedValue& entry : m_opened)
        if (entry.context == context) return &entry;
    return nullptr;
}

// Keeps one entry per context and replaces it in place, so the list does not grow with each new
// counter value. The sealed bytes are stored beside the clear ones because openValue uses them to
// tell whether the clear value still belongs to the record.
void GlobalCache::keepOpened(const std::string& context, const ProtectedValue& sealed, const Bytes& plain)
{
    OpenedValue* entry = findOpened(context);
    if (!entry) {
        m_opened.emplace_back();
        entry = &m_opened.back();
        entry->context = context;
    }
    entry->sealed = sealed.data;
    entry->length = sealed.length;
    entry->plain = core::IntBuffer<unsigned char>(plain);
}

void GlobalCache::forgetOpened(const std::string& reader)
{
    // The context built with an empty entry name serves as the prefix of all contexts of this
    // reader. This holds only as long as ValueCipher::context puts the entry name last.
    const std::string prefix = ValueCipher::context(reader, "");
    std::erase_if(m_opened, [&](const OpenedValue& entry) { return entry.context.rfind(prefix, 0) == 0; });
}

bool GlobalCache::sealValue(const std::string& reader, const std::string& name, const Bytes& value, ProtectedValue& out)
{
    // An empty value is represented as no sealed bytes and length 0, without calling the cipher;
    // openValue recognises exactly that form. Storing an empty value therefore succeeds even when
    // there is no cipher, while any other value fails without one.
    if (value.empty()) {
        out.wipe();
        out.length = 0;
        return true;
    }
    const std::string context = ValueCipher::context(reader, name);
    if (!m_cipher || !m_cipher->seal(value, context, out)) return false;
    if (isSessionEntry(name)) keepOpened(context, out, value);
    return true;
}

// Clears `out` first, so a caller never sees the previous contents as the result. An entry without
// bytes and with length 0 opens as an empty value and counts as success, which is different from a
// value that fails to open.
bool GlobalCache::openValue(const std::string& reader, const std::string& name, const ProtectedValue& in, Bytes& out)
{
    out.clear();
    if (in.data.empty() && in.length == 0) return true;
    const std::string context = ValueCipher::context(reader, name);
    const bool session = isSessionEntry(name);
    if (session) {
        // The very bytes this process sealed or opened last for the entry: the same value. Any other writer's
        // value has other bytes (each sealing draws a fresh nonce) and is opened.
        const OpenedValue* known = findOpened(context);
        // Comparing the sealed bytes makes a stale clear copy harmless. If setSMKeys seals the
        // first key and fails on the second, the kept copy belongs to bytes that never reached the
        // record; the comparison then fails and the stored bytes are opened by the cipher.
        if (known && known->length == in.length && known->sealed == in.data) {
            out.assign(known->plain.data(), known->plain.data() + known->plain.size());
            return true;
        }
    }
    if (!m_cipher || !m_cipher->open(in, context, out)) return false;
    if (session) keepOpened(context, in, out);
    return true;
}

// ---- data objects ---------------------------------------------------------------------------------------

uint32_t GlobalCache::addData(const std::string& reader, const std::string& name, const Bytes& value)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return frame(reader, [&](ReaderRecord& record, bool& changed) {
        // Sealed into a local first, so a failing cipher leaves an existing entry of that name
        // untouched. An existing entry is replaced, not refused. An empty value is stored as an
        // empty entry, which getData later returns with kCacheOk; updateData treats empty
        // differently.
        ProtectedValue sealed;
        if (!sealValue(reader, name, value, sealed)) return kCacheFailure;
        ProtectedValue& entry = record.dataObjects[name];
        entry.wipe();
        entry = std::move(sealed);
        changed = true;
        return kCacheOk;
    });
}

uint32_t GlobalCache::updateData(const std::string& reader, const std::string& name, const Bytes& value)
{
    // An empty value means removal here. The call has to come before the guard: removeData takes
    // m_cacheLock itself, and a std::mutex must not be locked twice by the same thread.
    if (value.empty()) return removeData(reader, name);
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return frame(reader, [&](ReaderRecord& record, bool& changed) {
        const auto it = record.dataObjects.find(name);
        // Only an existing entry is updated; a missing one is an error and is not created. The
        // result is kCacheFailure, whereas getData and removeData answer kCacheNotFound for the
        // same situation.
        if (it == record.dataObjects.end()) return kCacheFailure;
        ProtectedValue sealed;
        if (!sealValue(reader, name, value, sealed)) return kCacheFailure;
        it->second.wipe();
        it->second = std::move(sealed);
        changed = true;
        return kCacheOk;
    });
}

// When the entry is missing, `value` keeps what the caller passed in; when it exists but does not
// open, `value` has already been cleared. Callers should go by the result code, since an empty
// value with kCacheOk is a valid answer.
uint32_t GlobalCache::getData(const std::string& reader, const std::string& name, Bytes& value)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return frame(reader, [&](ReaderRecord& record, bool&) {
        const auto it = record.dataObjects.find(name);
        if (it == record.dataObjects.end()) return kCacheNotFound;
        // A value that does not open (another session's key, altered bytes) is no value: the caller reads
        // the card instead.
        if (!openValue(reader, name, it->second, value)) {
            core::logInfo(core::g_pLogger.get(),
                          L"GlobalCache::getData (reader = %hs, name = %hs): the value does not open; taken as absent",
                          reader, name);
            return kCacheNotFound;
        }
        return kCacheOk;
    });
}

uint32_t GlobalCache::changeData(const std::string& reader, const std::string& name,
                                 const std::function<bool(Bytes& value, bool found)>& change)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return frame(reader, [&](ReaderRecord& record, bool& changed) {
        Bytes value;
        const auto it = record.dataObjects.find(name);
        // A value that does not open counts as absent, as in getData.
        const bool found = it != record.dataObjects.end() && openValue(reader, name, it->second, value);
        // `change` runs with m_cacheLock and the reader's lock held. It must not call an operation
        // of this cache, which would lock m_cacheLock again on the same thread, and it should be
        // short because other processes wait for the reader. Answering false ends with kCacheOk
        // and nothing written.
        if (!change(value, found)) return kCacheOk;
        ProtectedValue sealed;
        // A value that `change` left empty is stored as an empty entry; it does not remove the
        // entry as updateData would.
        if (!sealValue(reader, name, value, sealed)) return kCacheFailure;
        ProtectedValue& entry = record.dataObjects[name];
        entry.wipe();
        entry = std::move(sealed);
        changed = true;
        return kCacheOk;
    });
}

uint32_t GlobalCache::removeData(const std::string& reader, const std::string& name)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return frame(reader, [&](ReaderRecord& record, bool& changed) {
        const auto it = record.dataObjects.find(name);
        if (it == record.dataObjects.end()) return kCacheNotFound;
        it->second.wipe();
        record.dataObjects.erase(it);
        changed = true;
        return kCacheOk;
    });
}

// Merges into `values` instead of replacing it: a name already present keeps the caller's value.
// Entries that do not open are left out without an error, so the map can hold fewer names than
// getDataNames lists.
uint32_t GlobalCache::getAllData(const std::string& reader, std::unordered_map<std::string, Bytes>& values)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return frame(reader, [&](ReaderRecord& record, bool&) {
        values.reserve(values.size() + record.dataObjects.size());
        for (const auto& [name, entry] : record.dataObjects) {
            if (isOwnEntry(name) || values.count(name)) continue;
            Bytes value;
            if (!openValue(reader, name, entry, value)) continue;
            values.emplace(name, std::move(value));
        }
        return kCacheOk;
    });
}

// Appends to `names` without clearing it. Nothing is opened here, so a listed name may still give
// kCacheNotFound in getData.
uint32_t GlobalCache::getDataNames(const std::string& reader, std::vector<std::string>& names)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return frame(reader, [&](ReaderRecord& record, bool&) {
        for (const auto& entry : record.dataObjects)
            if (!isOwnEntry(entry.first)) names.push_back(entry.first);
        return kCacheOk;
    });
}

void GlobalCache::resetRecord(const std::string& reader, ReaderRecord& record)
{
    recordChanged(reader);
    // The card's identity stays: the same insertion of the same card is still in the reader, only what was
    // cached of its content goes.
    ProtectedValue identity;
    // The identity is moved out before the loop below wipes every entry, and put back once the map
    // is empty. Without this, the next setCardIdentity for the same card would find no identity
    // and drop the whole record.
    if (const auto it = record.dataObjects.find(kCardIdentityEntry); it != record.dataObjects.end())
        identity = std::move(it->second);
    for (auto& entry : record.dataObjects) entry.second.wipe();
    record.dataObjects.clear();
    if (!identity.data.empty()) record.dataObjects[kCardIdentityEntry] = std::move(identity);
    record.cardType = 0;
    record.cardProfile = 0;
    record.applicationAid.clear();
    record.lastUpdate.clear();
    // Only the mark is cleared; the sealed keys, the counter and their lengths stay in the record.
    // emptyRecord is the one that removes them.
    record.sm.valid = 0;
    for (auto& entry : record.credentials) {
        // The value lives in the user's store and the record knows only the name, so it must be
        // deleted while the name is still at hand. After credentials.clear() there would be
        // nothing left to find it by.
        platform::deleteCredential(credentialTarget(reader, entry.first));
        entry.second.wipe();
    }
    record.credentials.clear();
}

uint32_t GlobalCache::resetReader(const std::string& reader)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return frame(reader, [&](ReaderRecord& record, bool& changed) {
        resetRecord(reader, record);
        changed = true;
        return kCacheOk;
    });
}

// Called again for the same card, this changes nothing and writes nothing. The comparison uses the
// opened identity, since sealing the same bytes twice gives different sealed bytes. `dropped`,
// when given, is set to false before the record is loaded, so it is defined on error returns too.
uint32_t GlobalCache::setCardIdentity(const std::string& reader, const Bytes& identity, bool* dropped)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    if (dropped) *dropped = false;
    return frame(reader, [&](ReaderRecord& record, bool& changed) {
        const auto it = record.dataObjects.find(kCardIdentityEntry);
        if (it != record.dataObjects.end()) {
            Bytes known;
            const bool same = openValue(reader, kCardIdentityEntry, it->second, known) && known == identity;
            wipeBytes(known);
            if (same) return kCacheOk;
        }
        // Another card (or one whose identity does not open): nothing of the old card may serve it, neither
        // its data nor its passwords nor its secure-messaging session.
        const bool held = it != record.dataObjects.end() || !record.dataObjects.empty() ||
                          !record.credentials.empty() || record.cardType != 0 || !record.sm.encKey.empty() ||
                          !record.sm.ssc.empty() || record.sm.valid != 0 || !record.lastUpdate.empty();
        if (held) {
            // emptyRecord also erases the old identity entry, so `it` is no longer valid after
            // this line and the new identity has to be inserted by name.
            emptyRecord(reader, record);
            if (dropped) *dropped = true;
        }
        ProtectedValue sealed;
        if (!sealValue(reader, kCardIdentityEntry, identity, sealed)) return kCacheFailure;
        record.dataObjects[kCardIdentityEntry] = std::move(sealed);
        changed = true;
        return kCacheOk;
    });
}

// ---- credentials ----------------------------------------------------------------------------------------

GlobalCache::Bytes GlobalCache::identityDigest(const std::string& reader, const ReaderRecord& record)
{
    // Computes SHA-256 over the reader name, a zero byte and the card identity. An empty result
    // means that no digest could be made, and callers must check the size before using it. When
    // there is no identity entry, the digest covers the reader name and the zero byte alone.
    Bytes identity;
    const auto it = record.dataObjects.find(kCardIdentityEntry);
    if (it != record.dataObjects.end()) openValue(reader, kCardIdentityEntry, it->second, identity);
    // The reader name is bound too, so a value stored for one reader never serves another.
    core::IntBuffer<unsigned char> input(reinterpret_cast<const unsigned char*>(reader.data()), reader.size());
    // The zero byte marks where the name ends. Without it, name "AB" with identity "C" and name
    // "A" with identity "BC" would both hash "ABC" and share a digest.
    input.push_back(0);
    input.append(identity.data(), identity.size());
    Bytes digest;
    try {
        digest = crypto::Sha256().digest(input).toVector();
    } catch (const std::exception&) {
        digest.clear();
    }
    if (digest.size() != kDigestSize) digest.clear();
    wipeBytes(identity);
    return digest;
}

uint32_t GlobalCache::addCredential(const std::string& reader, const std::string& name, const Bytes& value,
                                    bool /*persistMachine*/)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    if (name.empty()) return kCacheNotFound;
    return frame(reader, [&](ReaderRecord& record, bool& changed) {
        const std::string target = credentialTarget(reader, name);
        // An empty value is a request to delete. The name goes from the record in memory in either
        // case, but if the store refuses, `changed` stays false: the shared record keeps the name
        // and is read again on the next load.
        if (value.empty()) {
            const bool deleted = platform::deleteCredential(target);
            const auto it = record.credentials.find(name);
            if (it != record.credentials.end()) {
                it->second.wipe();
                record.credentials.erase(it);
            }
            if (!deleted) return kCacheFailure;
            changed = true;
            return kCacheOk;
        }
        // Stored as the digest of the card's identity followed by the value: it serves this card only.
        Bytes blob = identityDigest(reader, record);
        if (blob.size() != kDigestSize) return kCacheFailure;
        blob.insert(blob.end(), value.begin(), value.end());
        // The store is written before the record, so the record does not list a name whose value
        // could not be stored. A 4-byte value makes a blob of 36 bytes: 32 of digest and 4 of
        // value.
        const bool written = platform::writeCredential(target, blob, platform::CredentialPersistence::LogonSession);
        wipeBytes(blob);
        if (!written) return kCacheFailure;
        ProtectedValue& entry = record.credentials[name];
        entry.wipe();
        // Only the length is set; the entry's data stays empty because the value itself is in the
        // user's store.
        entry.length = static_cast<uint32_t>(value.size());
        changed = true;
        return kCacheOk;
    });
}

uint32_t GlobalCache::getCredential(const std::string& reader, const std::string& name, Bytes& value)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    if (name.empty()) return kCacheNotFound;
    return frame(reader, [&](ReaderRecord& record, bool&) {
        value.clear();
        const std::string target = credentialTarget(reader, name);
        Bytes blob;
        // The store is asked directly, without looking for the name in record.credentials.
        // isCredentialSet is stricter and wants the name in the record as well.
        if (!platform::readCredential(target, blob)) return kCacheNotFound;
        const Bytes digest = identityDigest(reader, record);
        // The blob must be longer than the digest, since one of exactly 32 bytes carries no value.
        // The size test also comes before the comparison, which reads 32 bytes from both buffers
        // and would run past the end of a shorter one.
        const bool bound = digest.size() == kDigestSize && blob.size() > kDigestSize &&
                           core::constantTimeEqual(blob.data(), digest.data(), kDigestSize);
        if (bound) value.assign(blob.begin() + kDigestSize, blob.end());
        wipeBytes(blob);
        if (!bound) {
            // Entered for another card (or stored in another form): it must not reach this card.
            platform::deleteCredential(target);
            return kCacheNotFound;
        }
        return value.empty() ? kCacheNotFound : kCacheOk;
    });
}

bool GlobalCache::isCredentialSet(const std::string& reader, const std::string& name)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    if (name.empty()) return false;
    bool set = false;
    frame(reader, [&](ReaderRecord& record, bool&) {
        // The result of frame() is dropped, so a lock that is not obtained, a missing record and
        // an unknown name all leave `set` false. Unlike getCredential, this query leaves a blob
        // bound to another card in the store.
        if (!record.credentials.count(name)) return kCacheOk;
        Bytes blob;
        if (platform::readCredential(credentialTarget(reader, name), blob)) {
            const Bytes digest = identityDigest(reader, record);
            set = digest.size() == kDigestSize && blob.size() > kDigestSize &&
                  core::constantTimeEqual(blob.data(), digest.data(), kDigestSize);
        }
        wipeBytes(blob);
        return kCacheOk;
    });
    return set;
}

uint32_t GlobalCache::removeCredential(const std::string& reader, const std::string& name)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    if (name.empty()) return kCacheNotFound;
    return frame(reader, [&](ReaderRecord& record, bool& changed) {
        const auto it = record.credentials.find(name);
        if (it == record.credentials.end()) return kCacheNotFound;
        const bool deleted = platform::deleteCredential(credentialTarget(reader, name));
        it->second.wipe();
        record.credentials.erase(it);
        // The entry is already gone from memory here, but `changed` is still false, so the shared
        // record keeps the name and a later call can try the deletion again.
        if (!deleted) return kCacheFailure;
        changed = true;
        return kCacheOk;
    });
}

uint32_t GlobalCache::removeCredentials(const std::string& name)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    if (name.empty()) return kCacheNotFound;
    loadGlobal();
    std::vector<std::string> readers;
    // The names are copied first because loadReader runs inside the loop and may alter
    // m_readerRecords, which would invalidate an iterator over it.
    for (const auto& entry : m_readerRecords) readers.push_back(entry.first);
    for (const std::string& reader : readers) {
        bool changed = false;
        {
            // Each reader is locked for its own turn only, and every `continue` below releases it
            // through the destructor. A reader whose lock cannot be had is passed over, and the
            // call still returns kCacheOk.
            ReaderHold hold(*this, reader);
            if (!hold.owns()) continue;
            loadReader(reader);
            ReaderRecord* record = findRecord(reader);
            if (!record) continue;
            const auto it = record->credentials.find(name);
            if (it == record->credentials.end()) continue;
            platform::deleteCredential(credentialTarget(reader, name));
            it->second.wipe();
            record->credentials.erase(it);
            storeReader(reader);
            changed = true;
        }
        if (changed) touchReader(reader);
    }
    if (lockGlobal()) {
        storeGlobal();
        unlockGlobal();
    }
    return kCacheOk;
}

bool GlobalCache::openPair(const std::string& reader, const std::string& firstName, const ProtectedValue& first,
                           Bytes& firstOut, const std::string& secondName, const ProtectedValue& second,
                           Bytes& secondOut)
{
    // A value counts as present only with both bytes and a length. Absent ones are not opened and
    // their output is left alone, so callers that need to tell "absent" from "old contents" should
    // pass in empty buffers.
    const bool hasFirst = !first.data.empty() && first.length != 0;
    const bool hasSecond = !second.data.empty() && second.length != 0;
    Bytes firstPlain;
    Bytes secondPlain;
    if (hasFirst && !openValue(reader, firstName, first, firstPlain)) return false;
    if (hasSecond && !openValue(reader, secondName, second, secondPlain)) {
        wipeBytes(firstPlain);
        return false;
    }
    // Nothing is handed out until both values have opened, so a caller never gets a new key with
    // an old partner. The old output is wiped first, because a move assignment would release its
    // buffer without overwriting it.
    if (hasFirst) {
        wipeBytes(firstOut);
        firstOut = std::move(firstPlain);
    }
    if (hasSecond) {
        wipeBytes(secondOut);
        secondOut = std::move(secondPlain);
    }
    return true;
}

// ---- secure messaging and card information ------------------------------------------------------------

uint32_t GlobalCache::setSMKeys(const std::string& reader, int encKeyType, const Bytes& encKey, int macKeyType,
                                const Bytes& macKey)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return frame(reader, [&](ReaderRecord& record, bool& changed) {
        ProtectedValue enc;
        ProtectedValue mac;
        // Both keys are sealed before anything changes, so a failure leaves the record as it was.
        if (!encKey.empty() && !sealValue(reader, "sm.encKey", encKey, enc)) return kCacheFailure;
        if (!macKey.empty() && !sealValue(reader, "sm.macKey", macKey, mac)) return kCacheFailure;
        // From here on nothing can fail. Each type and key is replaced on its own, and sm.valid is
        // not touched; that mark is set through setSMParameters.
        SmSessionState& sm = record.sm;
        if (encKeyType != -1) sm.encKeyType = static_cast<uint32_t>(encKeyType);
        if (!encKey.empty()) {
            wipeBytes(sm.encKey);
            sm.encKey = std::move(enc.data);
            sm.encKeyLength = enc.length;
        }
        if (macKeyType != -1) sm.macKeyType = static_cast<uint32_t>(macKeyType);
        if (!macKey.empty()) {
            wipeBytes(sm.macKey);
            sm.macKey = std::move(mac.data);
            sm.macKeyLength = mac.length;
        }
        changed = true;
        return kCacheOk;
    });
}

uint32_t GlobalCache::getSMKeys(const std::string& reader, int& encKeyType, Bytes& encKey, int& macKeyType,
                                Bytes& macKey)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return frame(reader, [&](ReaderRecord& record, bool&) {
        const SmSessionState& sm = record.sm;
        if (!openPair(reader, "sm.encKey", ProtectedValue{sm.encKey, sm.encKeyLength}, encKey, "sm.macKey",
                      ProtectedValue{sm.macKey, sm.macKeyLength}, macKey))
            return kCacheFailure;
        // The types are set only after both keys have opened, so on kCacheFailure all four outputs
        // are as the caller passed them.
        encKeyType = static_cast<int>(sm.encKeyType);
        macKeyType = static_cast<int>(sm.macKeyType);
        return kCacheOk;
    });
}

uint32_t GlobalCache::setSMParameters(const std::string& reader, uint8_t valid, const Bytes& ssc, const Bytes& mcv)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return frame(reader, [&](ReaderRecord& record, bool& changed) {
        ProtectedValue counter;
        ProtectedValue chaining;
        if (!ssc.empty() && !sealValue(reader, "sm.ssc", ssc, counter)) return kCacheFailure;
        if (!mcv.empty() && !sealValue(reader, "sm.mcv", mcv, chaining)) return kCacheFailure;
        SmSessionState& sm = record.sm;
        sm.valid = valid;
        // Unlike in setSMKeys, an empty argument does not keep the stored value: `counter` or
        // `chaining` is then still empty and replaces it. Passing both empty clears the counter
        // and the chaining value.
        wipeBytes(sm.ssc);
        sm.ssc = std::move(counter.data);
        sm.sscLength = counter.length;
        wipeBytes(sm.mcv);
        sm.mcv = std::move(chaining.data);
        sm.mcvLength = chaining.length;
        changed = true;
        return kCacheOk;
    });
}

uint32_t GlobalCache::getSMParameters(const std::string& reader, uint8_t& valid, Bytes& ssc, Bytes& mcv)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return frame(reader, [&](ReaderRecord& record, bool&) {
        const SmSessionState& sm = record.sm;
        if (!openPair(reader, "sm.ssc", ProtectedValue{sm.ssc, sm.sscLength}, ssc, "sm.mcv",
                      ProtectedValue{sm.mcv, sm.mcvLength}, mcv))
            return kCacheFailure;
        valid = sm.valid;
        return kCacheOk;
    });
}

uint32_t GlobalCache::getCardInfo(const std::string& reader, uint32_t& cardType, uint32_t& cardProfile,
                                  Bytes& applicationAid)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return frame(reader, [&](ReaderRecord& record, bool&) {
        // The card information is kept in the record as it is, without sealValue, so reading it
        // needs no cipher. A record in which it was never set also answers kCacheOk.
        cardType = record.cardType;
        cardProfile = record.cardProfile;
        applicationAid = record.applicationAid;
        return kCacheOk;
    });
}

uint32_t GlobalCache::setCardInfo(const std::string& reader, uint32_t cardType, uint32_t cardProfile,
                                  const Bytes& applicationAid)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    return frame(reader, [&](ReaderRecord& record, bool& changed) {
        record.cardType = cardType;
        record.cardProfile = cardProfile;
        record.applicationAid = applicationAid;
        changed = true;
        return kCacheOk;
    });
}

// ---- readers --------------------------------------------------------------------------------------------

void GlobalCache::createReaderRecord(const std::string& reader)
{
    ReaderRecord record;
    record.version = 1;
    record.readerName = reader;
    // emplace does not overwrite, so a record already in memory under this name would stay.
    // addReader calls this only when loadReader found none, and with the reader's lock held for
    // the store that follows.
    m_readerRecords.emplace(reader, std::move(record));
    storeReader(reader);
}

void GlobalCache::touchReader(const std::string& reader)
{
    const uint64_t now = nowMilliseconds();
    const auto it = m_global.readers.find(reader);
    // Only a listed reader gets a new id; an unlisted one is not added. globalUid changes either
    // way. Only memory is altered here, and the caller stores the global record under its lock.
    if (it != m_global.readers.end()) it->second = changeId(now);
    m_global.globalUid = now;
}

uint32_t GlobalCache::addReader(const std::string& reader)
{
    // A record needs a reader name (one without is no record), so a nameless reader gets none.
    if (reader.empty()) return kCacheOk;
    std::lock_guard<std::mutex> guard(m_cacheLock);
    loadGlobal();
    if (m_global.readers.count(reader)) return kCacheOk;
    openReaderSegment(reader);
    bool made = false;
    {
        // The hold covers both the look and the creation, so two processes adding the same reader
        // cannot both find no record and create one. It ends with this block, before the global
        // lock is taken.
        ReaderHold hold(*this, reader);
        if (!hold.owns()) return kCacheOk;
        if (!loadReader(reader)) {
            createReaderRecord(reader);
            made = true;
        }
    }
    if (made) {
        // Drawn before lockGlobal, so that the exception it may throw leaves no global lock
        // behind.
        std::vector<unsigned char> id = core::randomBytes(8);
        const bool owned = lockGlobal();
        loadGlobal();
        // The entry has to exist before touchReader, which gives ids to listed readers only.
        m_global.readers[reader] = std::move(id);
        touchReader(reader);
        if (owned) {
            storeGlobal();
            unlockGlobal();
        }
    }
    return kCacheOk;
}

void GlobalCache::emptyRecord(const std::string& reader, ReaderRecord& record)
{
    forgetOpened(reader);
    resetRecord(reader, record);
    // resetRecord deliberately keeps the identity entry, so it is removed here afterwards. The
    // record must not stay bound to a card once its content belongs to none.
    if (const auto it = record.dataObjects.find(kCardIdentityEntry); it != record.dataObjects.end()) {
        it->second.wipe();
        record.dataObjects.erase(it);
    }
    SmSessionState& sm = record.sm;
    sm.encKeyType = 0;
    sm.macKeyType = 0;
    wipeBytes(sm.encKey);
    wipeBytes(sm.macKey);
    wipeBytes(sm.ssc);
    wipeBytes(sm.mcv);
    sm.encKeyLength = sm.macKeyLength = sm.sscLength = sm.mcvLength = 0;
}

uint32_t GlobalCache::removeReader(const std::string& reader)
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    loadGlobal();
    ReaderRecord* record = findRecord(reader);
    const bool listed = m_global.readers.count(reader) != 0;
    // Being either in memory or in the global list is enough for removal; the error is returned
    // only when the reader is in neither.
    if (!record && !listed) return kCacheNoRecord;
    {
        ReaderHold hold(*this, reader);
        if (record) emptyRecord(reader, *record);
        if (hold.owns()) storeReader(reader);
    }
    const bool owned = lockGlobal();
    loadGlobal();
    // Wanted for globalUid here; the id it gives the reader disappears with the erase on the next
    // line.
    touchReader(reader);
    m_global.readers.erase(reader);
    if (owned) {
        storeGlobal();
        unlockGlobal();
    }
    closeReaderSegment(reader);
    return kCacheOk;
}

uint32_t GlobalCache::removeAllReaders()
{
    std::lock_guard<std::mutex> guard(m_cacheLock);
    loadGlobal();
    std::vector<std::string> readers;
    // The names are collected first, since closeReaderSegment is called within the loop and may
    // alter the map.
    for (auto& entry : m_readerRecords) readers.push_back(entry.first);
    for (const std::string& reader : readers) {
        {
            ReaderHold hold(*this, reader);
            emptyRecord(reader, m_readerRecords[reader]);
            if (hold.owns()) storeReader(reader);
        }
        closeReaderSegment(reader);
    }
    const bool owned = lockGlobal();
    loadGlobal();
    m_global.readers.clear();
    if (owned) {
        storeGlobal();
        unlockGlobal();
    }
    return kCacheOk;
}

}  // namespace scframework::cache
