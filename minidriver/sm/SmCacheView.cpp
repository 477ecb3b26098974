// The in-memory cache: data objects in clear (they are card data), passwords and keys protected.
#include "minidriver/sm/SmCacheView.h"

namespace tessel::minidriver {

namespace {

// Keeps a session's card data, credentials, secure-messaging keys and counters in maps of this
// process. Data objects and credentials are found by reader and name together, while keys,
// counters and the entering flag belong to the reader alone. Credentials and keys pass through
// ProtectedBuffer and are opened just for the copy handed out; data objects and counters stay
// plain vectors. Every operation that touches a map holds the one mutex, so callers on several
// threads can share an instance. Results are copies, not references into the maps.
constexpr LONG kNotFound = static_cast<LONG>(0x80100001);

std::unique_ptr<scframework::core::ProtectedBuffer> protect(const std::vector<uint8_t>& bytes)
{
    return scframework::core::ProtectedBuffer::create(bytes.data(), bytes.size());
}

// A missing buffer and one that cannot be opened both come back empty, which getSMKeys takes as a
// key that is not stored.
std::vector<uint8_t> reveal(scframework::core::ProtectedBuffer* buffer)
{
    std::vector<uint8_t> out;
    if (buffer && !buffer->getData(out)) out.clear();
    return out;
}

}  // namespace

unsigned InMemorySmCache::sessionId() const
{
    return m_session;
}

LONG InMemorySmCache::getData(const std::string& reader, const std::string& name, std::vector<uint8_t>& data)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_data.find({reader, name});
    if (it == m_data.end()) return kNotFound;
    data = it->second;
    return 0;
}

LONG InMemorySmCache::addData(const std::string& reader, const std::string& name, const std::vector<uint8_t>& data)
{
    std::lock_guard lock(m_mutex);
    m_data[{reader, name}] = data;
    return 0;
}

LONG InMemorySmCache::getCredential(const std::string& reader, const std::string& name,
                                    scframework::core::IntBuffer<uint8_t>& value)
{
    std::lock_guard lock(m_mutex);
    // Cleared before the lookup, so a miss does not leave the caller holding an earlier
    // credential.
    value.clear();
    const auto it = m_credentials.find({reader, name});
    if (it == m_credentials.end() || !it->second || it->second->empty()) return kNotFound;
    return it->second->getData(value) ? 0 : kNotFound;
}

LONG InMemorySmCache::addCredential(const std::string& reader, const std::string& name,
                                    const scframework::core::IntBuffer<uint8_t>& value, bool persistForMachine)
{
    std::lock_guard lock(m_mutex);
    // Nothing here outlives the process; the request is merely counted, for an empty value too.
    if (persistForMachine) ++m_persistRequests;
    // A stored value and a removal both end the entering state, so a caller polling
    // isEnteringCredential sees the flag fall in either case.
    m_entering[reader] = false;
    if (value.empty()) {
        m_credentials.erase({reader, name});
        return 0;
    }
    m_credentials[{reader, name}] = scframework::core::ProtectedBuffer::create(value.data(), value.size());
    return 0;
}

bool InMemorySmCache::isCredentialSet(const std::string& reader, const std::string& name)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_credentials.find({reader, name});
    return it != m_credentials.end() && it->second && !it->second->empty();
}

void InMemorySmCache::enteringCredential(const std::string& reader, bool entering)
{
    std::lock_guard lock(m_mutex);
    m_entering[reader] = entering;
}

bool InMemorySmCache::isEnteringCredential(const std::string& reader)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_entering.find(reader);
    return it != m_entering.end() && it->second;
}

void InMemorySmCache::getSMKeys(const std::string& reader, int& encType, std::vector<uint8_t>& encKey, int& macType,
                                std::vector<uint8_t>& macKey)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_keys.find(reader);
    if (it == m_keys.end()) return;
    // A key that is not stored leaves its output and type as they were.
    if (std::vector<uint8_t> enc = reveal(it->second.enc.get()); !enc.empty()) {
        encType = it->second.encType;
        // The move below releases the old buffer without erasing it, so the caller's previous key
        // is wiped first.
        scframework::core::secureZero(encKey.data(), encKey.size());
        encKey = std::move(enc);
    }
    if (std::vector<uint8_t> mac = reveal(it->second.mac.get()); !mac.empty()) {
        macType = it->second.macType;
        scframework::core::secureZero(macKey.data(), macKey.size());
        macKey = std::move(mac);
    }
}

void InMemorySmCache::setSMKeys(const std::string& reader, int encType, const std::vector<uint8_t>& encKey, int macType,
                                const std::vector<uint8_t>& macKey)
{
    std::lock_guard lock(m_mutex);
    Keys& keys = m_keys[reader];
    // Type -1 with an empty key means this half is not carried: a call with encType 2, an
    // encryption key, macType -1 and an empty MAC key replaces the first half and leaves the
    // stored MAC key alone.
    if (encType != -1 || !encKey.empty()) {
        keys.encType = encType;
        keys.enc = protect(encKey);
    }
    if (macType != -1 || !macKey.empty()) {
        keys.macType = macType;
        keys.mac = protect(macKey);
    }
}

void InMemorySmCache::getSMParameters(const std::string& reader, bool& valid, std::vector<uint8_t>& ssc,
                                      std::vector<uint8_t>& chainingValue)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_parameters.find(reader);
    if (it == m_parameters.end()) return;
    // The flag is overwritten as soon as the reader has an entry, whereas an empty counter or
    // chaining value leaves the caller's own in place.
    valid = it->second.valid;
    if (!it->second.ssc.empty()) ssc = it->second.ssc;
    if (!it->second.chaining.empty()) chainingValue = it->second.chaining;
}

void InMemorySmCache::setSMParameters(const std::string& reader, bool valid, const std::vector<uint8_t>& ssc,
                                      const std::vector<uint8_t>& chainingValue)
{
    std::lock_guard lock(m_mutex);
    Parameters& p = m_parameters[reader];
    p.valid = valid;
    // As the shared cache does: an empty counter or chaining value clears the stored one, so that a counter of an
    // earlier session never serves the session just opened.
    scframework::core::secureZero(p.ssc.data(), p.ssc.size());
    p.ssc = ssc;
    p.chaining = chainingValue;
}

}  // namespace tessel::minidriver
