// Container-map operations of the container functions.
#include "minidriver/api/ContainerMap.h"

#include <algorithm>
#include <cstring>

#include "minidriver/api/CardDataContext.h"
#include "platform/StatusCodes.h"

namespace tessel::minidriver {

// Works on the container map inside the per-card context, keyed by container index. Each function
// resolves the context from the CARD_DATA pointer first, then uses find, erase or a walk over the
// map, so asking for an absent index creates nothing. An entry must already be recorded before its
// public key can be set.
DWORD md_removeContainer(PCARD_DATA pCardData, uint8_t index)
{
    CardDataContext* context = contextOf(pCardData);
    if (!context) return SCARD_E_UNEXPECTED;
    if (context->m_containerMap.erase(index) == 0) return SCARD_E_NO_KEY_CONTAINER;
    return SCARD_S_SUCCESS;
}

DWORD md_getContainer(PCARD_DATA pCardData, uint8_t index, std::vector<unsigned char>& keyId, std::string& name,
                      bool& empty)
{
    keyId.clear();
    name.clear();
    empty = true;
    CardDataContext* context = contextOf(pCardData);
    if (!context) return SCARD_E_NO_KEY_CONTAINER;
    const auto it = context->m_containerMap.find(index);
    if (it == context->m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
    const ContainerEntry& entry = it->second;
    // The length is bounded by the field, so a name that fills it without a terminator is not read
    // past its end.
    name.assign(entry.name, strnlen(entry.name, sizeof entry.name));
    if (name.size() > 39) name.clear();
    keyId.assign(entry.keyId.begin(), entry.keyId.end());
    empty = entry.keySize == 0;
    return SCARD_S_SUCCESS;
}

DWORD md_setContainerPublicKey(PCARD_DATA pCardData, uint8_t index, const std::vector<unsigned char>& publicKey)
{
    CardDataContext* context = contextOf(pCardData);
    if (!context) return SCARD_E_UNEXPECTED;
    const auto it = context->m_containerMap.find(index);
    if (it == context->m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
    // The key size is left as it was: while it is 0, isContainerPresent still answers false.
    it->second.publicKey.assign(publicKey.begin(), publicKey.end());
    return SCARD_S_SUCCESS;
}

DWORD md_findContainerByKeyId(PCARD_DATA pCardData, const std::vector<unsigned char>& keyId, uint8_t& index,
                              const char** name)
{
    if (!name) return SCARD_E_UNEXPECTED;
    *name = nullptr;
    CardDataContext* context = contextOf(pCardData);
    if (!context) return SCARD_E_UNEXPECTED;
    for (const auto& [i, entry] : context->m_containerMap) {
        if (!(entry.flags & CONTAINER_MAP_VALID_CONTAINER)) continue;
        // Sizes are compared first because std::equal reads as many entry bytes as keyId has.
        if (entry.keyId.size() != keyId.size() || !std::equal(keyId.begin(), keyId.end(), entry.keyId.begin()))
            continue;
        // Set only on a match; after a failure index keeps the caller's value.
        index = i;
        *name = entry.name;
        return SCARD_S_SUCCESS;
    }
    return SCARD_E_NO_KEY_CONTAINER;
}

bool isContainerPresent(PCARD_DATA pCardData, uint8_t index)
{
    const CardDataContext* context = contextOf(pCardData);
    if (!context) return false;
    const auto it = context->m_containerMap.find(index);
    if (it == context->m_containerMap.end() || it->second.keySize == 0) return false;
    const auto& key = it->second.publicKey;
    // any_of is false for an empty range, so a key not cached yet and an all-zero one both count
    // as absent.
    return std::any_of(key.begin(), key.end(), [](unsigned char b) { return b != 0; });
}

}  // namespace tessel::minidriver
