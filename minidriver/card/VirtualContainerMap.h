// The container list of a reader's card, kept in the session's shared data cache so that every
// process of the session numbers and names the containers alike. Changes are made as one read,
// change and write under the reader's cache lock, and a write that fails is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "minidriver/card/SmartcardInterface.h"

namespace scframework::cache {
class GlobalCache;
}

namespace tessel::minidriver {

using Bytes = std::vector<unsigned char>;
using VirtualContainerMap = std::map<uint8_t, SmartcardContainer>;

inline constexpr char kVirtualContainerMapEntry[] = "VIRTUAL_CONTAINER_MAP";

/// Keys 0, 1, 2 ... in list order.
VirtualContainerMap buildVirtualContainerMap(const std::vector<SmartcardContainer>& containers);

/// The cache value: an 8-byte entry count, then per entry its key, index, the 40 name bytes, flags,
/// key spec, key size, the two PIN ids, the key id and the second id (each an 8-byte length and the
/// bytes), the two prompt bytes and the on-card hash mechanism; little-endian.
Bytes encodeVirtualContainerMap(const VirtualContainerMap& map);
/// False for a value that is cut short, has bytes left over or announces more than it holds.
bool decodeVirtualContainerMap(const Bytes& value, VirtualContainerMap& out);

/// One entry of a reader's data in the shared cache (the container map, the virtual file table), or
/// a stand-in in tests.
class SharedEntryStore
{
public:
    virtual ~SharedEntryStore() = default;
    /// 0 with the value; SCARD_E_FILE_NOT_FOUND when there is none.
    virtual DWORD load(Bytes& value) = 0;
    /// Runs `change` on the stored value (empty when there is none) with the store locked against
    /// every other process, and writes the value back when `change` answers true. 0, or the failure.
    virtual DWORD change(const std::function<bool(Bytes& value)>& change) = 0;
};

using ContainerMapStore = SharedEntryStore;

/// A named entry of one reader's data in the shared cache. With a local copy (owned by the card object) the
/// entry survives a cache that cannot be had: every value read or written is kept there too, and while the
/// cache fails (a damaged or foreign segment, a stalled lock) the copy serves and takes the changes, so that
/// the process goes on as without a cache; the failure is still answered, for the caller's log. Without a
/// cache (null) the local copy alone is the store.
class CacheEntryStore : public SharedEntryStore
{
public:
    CacheEntryStore(scframework::cache::GlobalCache* cache, std::string reader, std::string entry,
                    Bytes* local = nullptr);
    DWORD load(Bytes& value) override;
    DWORD change(const std::function<bool(Bytes& value)>& change) override;
    /// The failure of the last operation, when the local copy stood in for the cache (0: none).
    DWORD bypassedFailure() const { return m_bypassed; }

private:
    scframework::cache::GlobalCache* m_cache;
    std::string m_reader;
    std::string m_entry;
    Bytes* m_local;
    DWORD m_bypassed = 0;
};

/// The container map of one reader (entry "VIRTUAL_CONTAINER_MAP").
class CacheContainerMapStore : public CacheEntryStore
{
public:
    CacheContainerMapStore(scframework::cache::GlobalCache* cache, std::string reader, Bytes* local = nullptr)
        : CacheEntryStore(cache, std::move(reader), kVirtualContainerMapEntry, local)
    {
    }
};

/// The map from the store: 0; SCARD_E_FILE_NOT_FOUND when there is none, it is empty or it does not
/// decode (the caller rebuilds it from the card); another failure of the store as it came.
DWORD loadVirtualContainerMap(ContainerMapStore& store, VirtualContainerMap& out);

/// Writes the whole map. 0, or the store's failure.
DWORD saveVirtualContainerMap(ContainerMapStore& store, const VirtualContainerMap& map);

/// Builds the map from the card when the store has none.
using ContainerListSource = std::function<std::vector<SmartcardContainer>()>;

/// One change of the map, read and written under the store's lock: the stored map (or, when there is
/// none, the one built from `fromCard`) is handed to `edit` and written back. 0, or the store's failure.
DWORD changeVirtualContainerMap(ContainerMapStore& store, const ContainerListSource& fromCard,
                                const std::function<void(VirtualContainerMap&)>& edit);

/// Changes of one entry. Add puts the new key's entry at `index`, in place of what the
/// map held there: a container is replaced by creating the new key first and deleting the old one after,
/// so the old entry must not outlive its key. Rename cuts the name to 39 characters and sets the key id.
/// Remove erases the entry at `index` when it names the key `keyId` (any key when `keyId` is empty), so
/// that deleting a replaced key leaves its successor's entry in place.
DWORD addVirtualContainer(ContainerMapStore& store, const ContainerListSource& fromCard, uint8_t index,
                          const SmartcardContainer& entry);
DWORD renameVirtualContainer(ContainerMapStore& store, const ContainerListSource& fromCard, uint8_t index,
                             const Bytes& keyId, const std::string& name);
DWORD removeVirtualContainer(ContainerMapStore& store, const ContainerListSource& fromCard, uint8_t index,
                             const Bytes& keyId = {});

/// After a key was added or removed: the map becomes the card's own numbering of `fresh` (the containers as a
/// fresh read of the card lists them), so that a process without the map numbers every container alike. A
/// container the stored map knows by its key id keeps the name it has there (a host may have renamed it).
DWORD renumberVirtualContainerMap(ContainerMapStore& store, const std::vector<SmartcardContainer>& fresh);

}  // namespace tessel::minidriver
