// Look-ups and changes of a context's container map beyond recording a container (CardDataContext.h):
// the operations the container functions and container properties use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Minidriver.h"

namespace tessel::minidriver {

/// SCARD_E_UNEXPECTED without a context, SCARD_E_NO_KEY_CONTAINER for an absent index.
DWORD md_removeContainer(PCARD_DATA pCardData, uint8_t index);
/// The entry's key id, name (empty unless it has 1 to 39 characters) and whether it is an empty
/// container (key size 0); without an entry: both emptied, empty true, SCARD_E_NO_KEY_CONTAINER.
DWORD md_getContainer(PCARD_DATA pCardData, uint8_t index, std::vector<unsigned char>& keyId, std::string& name,
                      bool& empty);
/// Replaces the cached public key; SCARD_E_UNEXPECTED without a context, SCARD_E_NO_KEY_CONTAINER for an
/// absent index.
DWORD md_setContainerPublicKey(PCARD_DATA pCardData, uint8_t index, const std::vector<unsigned char>& publicKey);
/// The first valid entry, in index order, with this key id; name is set to null first and then borrows the
/// entry's name. SCARD_E_NO_KEY_CONTAINER when none has it.
DWORD md_findContainerByKeyId(PCARD_DATA pCardData, const std::vector<unsigned char>& keyId, uint8_t& index,
                              const char** name);
/// True when the entry exists, holds a key and a cached public key with at least one non-zero byte.
bool isContainerPresent(PCARD_DATA pCardData, uint8_t index);

}  // namespace tessel::minidriver
