/*
 * Keeps the list of a card's key containers as one serialized value in a shared cache, with an
 * optional local copy that stands in when the cache fails. Each edit is a single read-modify-write
 * through the store's change call: the value is decoded, rebuilt from the card if it is unusable,
 * altered and encoded again. The encoder and decoder define one byte layout between them and have
 * to be changed together. The decoder rejects anything that does not fit this layout exactly, and
 * callers treat such a value as absent.
 */
#include "minidriver/card/VirtualContainerMap.h"

#include <algorithm>
#include <cstring>

#include "platform/StatusCodes.h"
#include "scframework/cache/GlobalCache.h"

namespace tessel::minidriver {

namespace cache = scframework::cache;

// Keys are the positions in the list, 0, 1, 2 and so on, held in one byte, so the list is expected
// to have at most 256 entries.
VirtualContainerMap buildVirtualContainerMap(const std::vector<SmartcardContainer>& containers)
{
    VirtualContainerMap map;
    uint8_t key = 0;
    for (const auto& container : containers) map[key++] = container;
    return map;
}

namespace {

// Writes the lowest byte first: 0x0102 in 4 bytes becomes 02 01 00 00. Reader::getInt reassembles
// in the same order, independent of the machine's byte order.
void putInt(Bytes& out, uint64_t value, size_t size)
{
    for (size_t i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void putBytes(Bytes& out, const std::vector<unsigned char>& bytes)
{
    // The length always takes 8 bytes, so an empty string still costs 8; kMinEntrySize counts on
    // that.
    putInt(out, bytes.size(), 8);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A bounds-checked cursor over a borrowed buffer, which must outlive it. The position never passes
// the end, so the size minus the position cannot wrap around. Comparing that remainder with the
// wanted size also avoids an overflowing sum.
class Reader
{
public:
    explicit Reader(const Bytes& in) : m_in(in) {}
    bool getInt(uint64_t& value, size_t size)
    {
        if (m_in.size() - m_pos < size) return false;
        value = 0;
        for (size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(m_in[m_pos + i]) << (8 * i);
        m_pos += size;
        return true;
    }
    // Reads as many bytes as the target type has, so each field's type must be as wide as what
    // encodeVirtualContainerMap writes for it.
    template <class T>
    bool get(T& value)
    {
        uint64_t raw = 0;
        if (!getInt(raw, sizeof(T))) return false;
        value = static_cast<T>(raw);
        return true;
    }
    bool getRaw(void* out, size_t size)
    {
        if (m_in.size() - m_pos < size) return false;
        std::memcpy(out, m_in.data() + m_pos, size);
        m_pos += size;
        return true;
    }
    bool getBytes(std::vector<unsigned char>& out)
    {
        uint64_t length = 0;
        // The length is checked against what is left before anything is copied. If it is too
        // large, the 8 length bytes are already consumed, so the caller has to give up, as the
        // decoder does.
        if (!getInt(length, 8) || length > m_in.size() - m_pos) return false;
        out.assign(m_in.begin() + static_cast<std::ptrdiff_t>(m_pos),
                   m_in.begin() + static_cast<std::ptrdiff_t>(m_pos + length));
        m_pos += static_cast<size_t>(length);
        return true;
    }
    bool atEnd() const { return m_pos == m_in.size(); }
    size_t left() const { return m_in.size() - m_pos; }

private:
    const Bytes& m_in;
    size_t m_pos = 0;
};

// The smallest encoded entry: key, index, name, flags, spec, size, two PIN ids, two empty byte
// strings, two prompt bytes and the mechanism.
constexpr size_t kMinEntrySize = 1 + 1 + 40 + 1 + 4 + 4 + 1 + 1 + 8 + 8 + 1 + 1 + 4;

}  // namespace

Bytes encodeVirtualContainerMap(const VirtualContainerMap& map)
{
    Bytes out;
    putInt(out, map.size(), 8);
    for (const auto& [key, entry] : map) {
        out.push_back(key);
        out.push_back(entry.index);
        // The name goes out as its whole fixed field, zero tail included, and so needs no length
        // in front.
        out.insert(out.end(), entry.label, entry.label + sizeof entry.label);
        out.push_back(entry.flags);
        putInt(out, entry.keySpec, 4);
        putInt(out, entry.keySize, 4);
        out.push_back(entry.pinId);
        out.push_back(entry.altPinId);
        putBytes(out, entry.keyId);
        putBytes(out, entry.secondId);
        out.push_back(entry.computeSignature);
        out.push_back(entry.secureMessaging);
        putInt(out, entry.mechanismOverride, 4);
    }
    return out;
}

bool decodeVirtualContainerMap(const Bytes& value, VirtualContainerMap& out)
{
    Reader reader(value);
    uint64_t count = 0;
    // Dividing instead of multiplying keeps a huge count from overflowing. With 160 bytes left and
    // entries of at least 75, at most 2 can be present, so a count of 3 fails before the loop
    // starts.
    if (!reader.getInt(count, 8) || count > reader.left() / kMinEntrySize) return false;
    VirtualContainerMap map;
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t key = 0;
        SmartcardContainer entry;
        if (!reader.get(key) || !reader.get(entry.index) || !reader.getRaw(entry.label, sizeof entry.label) ||
            !reader.get(entry.flags) || !reader.get(entry.keySpec) || !reader.get(entry.keySize) ||
            !reader.get(entry.pinId) || !reader.get(entry.altPinId) || !reader.getBytes(entry.keyId) ||
            !reader.getBytes(entry.secondId) || !reader.get(entry.computeSignature) ||
            !reader.get(entry.secureMessaging) || !reader.get(entry.mechanismOverride))
            return false;
        // A name without its terminator would be read past its field later on.
        if (std::memchr(entry.label, 0, sizeof entry.label) == nullptr) return false;
        // A key that occurs twice makes the whole value invalid rather than letting one entry win.
        if (!map.emplace(key, std::move(entry)).second) return false;
    }
    // Leftover bytes mean another layout. `out` is assigned only after this last check, so a
    // failed decode leaves it unchanged.
    if (!reader.atEnd()) return false;
    out = std::move(map);
    return true;
}

// Both pointers are borrowed and either may be null: without a cache the local copy is the store,
// and without a copy a cache failure is returned as an error.
CacheEntryStore::CacheEntryStore(cache::GlobalCache* cache, std::string reader, std::string entry, Bytes* local)
    : m_cache(cache), m_reader(std::move(reader)), m_entry(std::move(entry)), m_local(local)
{
}

DWORD CacheEntryStore::load(Bytes& value)
{
    // Reset on each call, so it describes the latest operation only. A call can return 0 and still
    // have a nonzero value here when the local copy stood in for a failing cache.
    m_bypassed = 0;
    const uint32_t status = m_cache ? m_cache->getData(m_reader, m_entry, value) : cache::kCacheFailure;
    if (status == cache::kCacheOk) {
        if (m_local) *m_local = value;
        return 0;
    }
    if (status == cache::kCacheNotFound) {
        // The copy follows the cache here too; otherwise a later cache failure would bring back an
        // entry that has been removed.
        if (m_local) m_local->clear();
        return SCARD_E_FILE_NOT_FOUND;
    }
    if (!m_local) return SCARD_F_UNKNOWN_ERROR;
    // Without a cache the copy is the store; with one, the copy stands in for it and the failure is told.
    if (m_cache) m_bypassed = SCARD_F_UNKNOWN_ERROR;
    if (m_local->empty()) return SCARD_E_FILE_NOT_FOUND;
    value = *m_local;
    return 0;
}

DWORD CacheEntryStore::change(const std::function<bool(Bytes& value)>& change)
{
    m_bypassed = 0;
    // Records whether the callback ran and asked for a write, which the cache's status alone does
    // not tell when the call fails.
    bool written = false;
    Bytes result;
    const uint32_t status = m_cache ? m_cache->changeData(m_reader, m_entry,
                                                          [&](Bytes& value, bool) {
                                                              written = change(value);
                                                              if (written) result = value;
                                                              return written;
                                                          })
                                    : cache::kCacheFailure;
    if (status == cache::kCacheOk) {
        // When the callback declines, the local copy stays as it was, and the call still succeeds.
        if (m_local && written) *m_local = std::move(result);
        return 0;
    }
    if (!m_local) return SCARD_F_UNKNOWN_ERROR;
    // The change is made on the local copy: from the shared value it already saw, or from the copy when the
    // cache was never reached.
    if (m_cache) m_bypassed = SCARD_F_UNKNOWN_ERROR;
    // The edit has already been applied to the shared value, so its result is kept instead of
    // running the edit again on an older copy.
    if (written) {
        *m_local = std::move(result);
        return 0;
    }
    // Also reached when the callback declined on the shared value, so `change` can run twice in
    // one call and must tolerate that.
    Bytes value = *m_local;
    if (change(value)) *m_local = std::move(value);
    return 0;
}

DWORD loadVirtualContainerMap(ContainerMapStore& store, VirtualContainerMap& out)
{
    Bytes value;
    const DWORD status = store.load(value);
    if (status != 0) return status;
    VirtualContainerMap map;
    // A value that decodes to no containers is reported like a missing one, and `out` is left
    // alone.
    if (!decodeVirtualContainerMap(value, map) || map.empty()) return SCARD_E_FILE_NOT_FOUND;
    out = std::move(map);
    return 0;
}

DWORD saveVirtualContainerMap(ContainerMapStore& store, const VirtualContainerMap& map)
{
    const Bytes encoded = encodeVirtualContainerMap(map);
    // The present value is ignored and replaced as a whole; edits that must respect it go through
    // changeVirtualContainerMap.
    return store.change([&](Bytes& value) {
        value = encoded;
        return true;
    });
}

// Decoding, editing and encoding all happen inside one store callback, so the edit works on the
// value the store supplies there and not on one loaded earlier. The result is written even if
// `edit` changed nothing, which also saves a map freshly built from the card. A null `fromCard`
// starts from an empty map.
DWORD changeVirtualContainerMap(ContainerMapStore& store, const ContainerListSource& fromCard,
                                const std::function<void(VirtualContainerMap&)>& edit)
{
    return store.change([&](Bytes& value) {
        VirtualContainerMap map;
        // An empty or undecodable value counts as none: the card is the source of truth.
        if (!decodeVirtualContainerMap(value, map) || map.empty())
            map = buildVirtualContainerMap(fromCard ? fromCard() : std::vector<SmartcardContainer>{});
        edit(map);
        value = encodeVirtualContainerMap(map);
        return true;
    });
}

DWORD addVirtualContainer(ContainerMapStore& store, const ContainerListSource& fromCard, uint8_t index,
                          const SmartcardContainer& entry)
{
    return changeVirtualContainerMap(store, fromCard,
                                     [&](VirtualContainerMap& map) { map.insert_or_assign(index, entry); });
}

DWORD renameVirtualContainer(ContainerMapStore& store, const ContainerListSource& fromCard, uint8_t index,
                             const Bytes& keyId, const std::string& name)
{
    return changeVirtualContainerMap(store, fromCard, [&](VirtualContainerMap& map) {
        auto it = map.find(index);
        // An unknown index leaves the entries as they are and does not create one.
        if (it == map.end()) return;
        // Clearing the field and copying at most 39 of its 40 bytes keeps a terminating zero,
        // without which the decoder would refuse the whole map. Longer names are cut.
        std::memset(it->second.label, 0, sizeof it->second.label);
        std::memcpy(it->second.label, name.data(), std::min<size_t>(name.size(), sizeof it->second.label - 1));
        it->second.keyId = keyId;
    });
}

DWORD removeVirtualContainer(ContainerMapStore& store, const ContainerListSource& fromCard, uint8_t index,
                             const Bytes& keyId)
{
    return changeVirtualContainerMap(store, fromCard, [&](VirtualContainerMap& map) {
        const auto it = map.find(index);
        // A given key id must match the stored one, so that a slot now holding another key is not
        // removed; an empty id removes whatever is in the slot.
        if (it != map.end() && (keyId.empty() || it->second.keyId == keyId)) map.erase(it);
    });
}

DWORD renumberVirtualContainerMap(ContainerMapStore& store, const std::vector<SmartcardContainer>& fresh)
{
    return store.change([&](Bytes& value) {
        VirtualContainerMap stored;
        // Without a readable stored map the numbering still goes ahead, only with the names that
        // come with `fresh`.
        if (!decodeVirtualContainerMap(value, stored)) stored.clear();
        VirtualContainerMap map = buildVirtualContainerMap(fresh);
        for (auto& slot : map) {
            auto& entry = slot.second;
            entry.index = slot.first;
            // Entries are matched by key id, not by position. A key stored in slot 3 that comes
            // second in `fresh` gets index 1 and keeps its stored name, while stored entries
            // without a counterpart in `fresh` disappear.
            const auto named = std::find_if(stored.begin(), stored.end(),
                                            [&](const auto& kept) { return kept.second.keyId == entry.keyId; });
            if (named != stored.end()) std::memcpy(entry.label, named->second.label, sizeof entry.label);
        }
        value = encodeVirtualContainerMap(map);
        return true;
    });
}

}  // namespace tessel::minidriver
