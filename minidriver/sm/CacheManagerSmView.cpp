// The stack manager's cache over the session cache manager. Plain copies of passwords and keys exist only for
// the moment of a call and are wiped before it returns.
#include "minidriver/sm/CacheManagerSmView.h"

#include "minidriver/cache/CacheManager.h"
#include "scframework/cache/GlobalCache.h"

namespace tessel::minidriver {

namespace {

using Bytes = std::vector<unsigned char>;

constexpr LONG kOk = 0;
// The caches' "not found": nothing stored, no record of the reader, or caching disabled.
constexpr LONG kNotFound = static_cast<LONG>(scframework::cache::kCacheNotFound);

void wipe(Bytes& bytes)
{
    scframework::core::secureZero(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace

unsigned CacheManagerSmView::sessionId() const
{
    return m_manager.sessionId();
}

LONG CacheManagerSmView::getData(const std::string& reader, const std::string& name, std::vector<uint8_t>& data)
{
    Bytes value;
    if (!m_manager.getData(reader, name, value)) return kNotFound;
    data = std::move(value);
    return kOk;
}

LONG CacheManagerSmView::addData(const std::string& reader, const std::string& name, const std::vector<uint8_t>& data)
{
    return m_manager.addData(reader, name, data) ? kOk : static_cast<LONG>(scframework::cache::kCacheFailure);
}

// The value comes from the user's credential store and is copied straight into the wiping buffer.
LONG CacheManagerSmView::getCredential(const std::string& reader, const std::string& name,
                                       scframework::core::IntBuffer<uint8_t>& value)
{
    value.clear();
    Bytes plain;
    const bool found = m_manager.getCredential(reader, name, plain) && !plain.empty();
    if (found) value.assign(plain.data(), plain.size());
    wipe(plain);
    return found ? kOk : kNotFound;
}

// Kept for the logon session only: a password is never stored for the machine, whatever is asked.
LONG CacheManagerSmView::addCredential(const std::string& reader, const std::string& name,
                                       const scframework::core::IntBuffer<uint8_t>& value, bool /*persistForMachine*/)
{
    // The byte form keeps the value for the logon session; an empty value deletes the credential.
    Bytes plain(value.data(), value.data() + value.size());
    const bool stored = m_manager.addCredential(reader, name, plain);
    wipe(plain);
    return stored ? kOk : static_cast<LONG>(scframework::cache::kCacheFailure);
}

bool CacheManagerSmView::isCredentialSet(const std::string& reader, const std::string& name)
{
    return m_manager.isCredentialSet(reader, name);
}

void CacheManagerSmView::enteringCredential(const std::string& reader, bool entering)
{
    if (entering) {
        m_manager.enteringCredential(reader);
        return;
    }
    // The helper program's process clears the flag when the user has answered; the cache manager itself only
    // ever sets it, so the record's field is cleared here as the manager sets it.
    scframework::cache::GlobalCache* cache = m_manager.sharedCache();
    if (!cache) return;
    std::lock_guard<std::mutex> guard(cache->cacheLock());
    cache->withRecord(reader, [](scframework::cache::ReaderRecord& record) {
        if (record.enteringCredential == 0) return false;
        record.enteringCredential = 0;
        return true;
    });
}

bool CacheManagerSmView::isEnteringCredential(const std::string& reader)
{
    return m_manager.isEnteringCredential(reader);
}

void CacheManagerSmView::getSMKeys(const std::string& reader, int& encType, std::vector<uint8_t>& encKey, int& macType,
                                   std::vector<uint8_t>& macKey)
{
    int enc = encType;
    int mac = macType;
    Bytes encBytes;
    Bytes macBytes;
    if (m_manager.getSMKeys(reader, enc, encBytes, mac, macBytes)) {
        // Only what the cache holds replaces the caller's values: a key that is not stored leaves its output and
        // its type as they were (the record's type of a key never set means nothing).
        if (!encBytes.empty()) {
            scframework::core::secureZero(encKey.data(), encKey.size());
            encKey = encBytes;
            encType = enc;
        }
        if (!macBytes.empty()) {
            scframework::core::secureZero(macKey.data(), macKey.size());
            macKey = macBytes;
            macType = mac;
        }
    }
    wipe(encBytes);
    wipe(macBytes);
}

void CacheManagerSmView::setSMKeys(const std::string& reader, int encType, const std::vector<uint8_t>& encKey,
                                   int macType, const std::vector<uint8_t>& macKey)
{
    m_manager.setSMKeys(reader, encType, encKey, macType, macKey);
}

void CacheManagerSmView::getSMParameters(const std::string& reader, bool& valid, std::vector<uint8_t>& ssc,
                                         std::vector<uint8_t>& chainingValue)
{
    uint8_t flag = valid ? 1 : 0;
    Bytes counter;
    Bytes chaining;
    if (m_manager.getSMParameters(reader, flag, counter, chaining)) {
        valid = flag != 0;
        if (!counter.empty()) {
            scframework::core::secureZero(ssc.data(), ssc.size());
            ssc = counter;
        }
        if (!chaining.empty()) chainingValue = chaining;
    }
    wipe(counter);
    wipe(chaining);
}

void CacheManagerSmView::setSMParameters(const std::string& reader, bool valid, const std::vector<uint8_t>& ssc,
                                         const std::vector<uint8_t>& chainingValue)
{
    m_manager.setSMParameters(reader, valid ? 1 : 0, ssc, chainingValue);
}

}  // namespace tessel::minidriver
