// The container functions of the CARD_DATA table: container information, creation by key generation or
// import, deletion, container properties and free space.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/EntryFrame.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/KeyBlobs.h"
#include "minidriver/api/Properties.h"
#include "minidriver/card/Capabilities.h"
#include "minidriver/card/CardFiles.h"
#include "scframework/core/Logger.h"
#include "scframework/core/StringUtils.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/RSAKey.h"

namespace tessel::minidriver {

using scframework::core::g_pLogger;
using scframework::core::IntBuffer;
using scframework::core::logInfo;
using scframework::core::logInfoRaw;

namespace {

bool isRsaKeySpec(DWORD keySpec)
{
    // Covers AT_KEYEXCHANGE (1) and AT_SIGNATURE (2), and also 0, which createContainer refuses
    // before it gets this far.
    return keySpec < 3;
}

// The signature slot of CONTAINER_INFO holds AT_SIGNATURE and the ECDSA keys; every other key spec goes to
// the key-exchange slot.
bool isSignatureSlot(DWORD keySpec)
{
    // 2 is AT_SIGNATURE and 3 to 5 are the ECDSA curves. That leaves 1 and the ECDH specs 6 to 8
    // for the key-exchange slot.
    return keySpec >= 2 && keySpec <= 5;
}

uint32_t maxContainers()
{
    // The fallback keeps the index checks bounded while no capabilities are loaded: indexes 0 to
    // 19 pass and 20 is refused.
    return g_pCapabilities ? g_pCapabilities->getMaxContainers() : 20;
}

bool readOnlyCard()
{
    // Without capabilities the card counts as writable here. createContainer does not rely on
    // that: it tests the pointer itself and refuses when it is null.
    return g_pCapabilities && g_pCapabilities->isReadOnly();
}

// The authenticated flag of a PIN id or of the PIN linked to it.
bool pinOrLinkAuthenticated(const CardDataContext* c, DWORD pinId)
{
    // The PIN id indexes the arrays unchecked, so callers must pass a valid one; here they pass
    // role constants. The link comes from data and is tested with isPinId before it is used as an
    // index. Only one link is followed, not a chain.
    if (c->m_abAuthenticated[pinId]) return true;
    const DWORD link = c->m_adwLinkedPinId[pinId];
    return isPinId(link) && c->m_abAuthenticated[link] != 0;
}

// Keys are made for the user: the user PIN must be verified and the administrator PIN must not be.
bool userRoleForKeys(const CardDataContext* c)
{
    // Both halves look through links. A session with the user PIN verified passes, but once the
    // administrator PIN, or the PIN linked to it, is verified too, the same session is refused.
    return pinOrLinkAuthenticated(c, ROLE_USER) && !pinOrLinkAuthenticated(c, ROLE_ADMIN);
}

// A host finds the card's containers through cmapfile: the context's copy follows a creation or a deletion at
// once, as the card object numbers and names the containers (the shared copy follows when the next context is
// acquired). A body that cannot be built leaves the copy as it is.
void followContainerMapFile(ContextStore& store, SmartcardInterface* card)
{
    // Nothing is reported to the caller. By now the key has been created or deleted on the card,
    // and a stale cmapfile copy must not turn that into a failed call.
    FileRecord* record = nullptr;
    if (store.findFile("mscp", "cmapfile", &record) != SCARD_S_SUCCESS || !record) return;
    ByteBuffer fresh;
    if (card->buildCMapFile(store, fresh) != SCARD_S_SUCCESS) return;
    const Bytes current(record->body.begin(), record->body.end());
    // The new body is worked out from the current one and the card's fresh one together, not taken
    // from the card alone. It is written only when it differs, so an unchanged map causes no
    // update.
    const Bytes next = reconcileCMapFile(current, fresh.toVector());
    if (next != current) store.updateFile("mscp", "cmapfile", next.data(), next.size());
}

// The keys after a deleted one move up one place among the card's keys, and so their containers do in every
// process that reads the card: the context's records and certificate files follow the card's numbering. Records
// without a key (named by the host, not yet created) stay where they are.
void followCardNumbering(PCARD_DATA pCardData, SmartcardInterface* card)
{
    CardDataContext* context = contextOf(pCardData);
    if (!context) return;
    // The card's list is the reference here. If it cannot be read, the records keep their old
    // indexes and the function ends quietly.
    std::vector<SmartcardContainer> list;
    if (card->getContainerList(list, 0) != SCARD_S_SUCCESS) return;
    auto& containers = context->m_store.m_containerMap;
    for (const SmartcardContainer& record : list) {
        // Finds the record that holds this key under another index. Key ids are compared with both
        // lengths known, so an id that is only a prefix of another does not match.
        auto moved = std::find_if(containers.begin(), containers.end(), [&](const auto& e) {
            return e.second.keySize != 0 && e.first != record.index &&
                   std::equal(e.second.keyId.begin(), e.second.keyId.end(), record.keyId.begin(), record.keyId.end());
        });
        // A record moves only into a free index, so none is overwritten. After key 1 of 0 to 3 is
        // deleted and its record removed, the card lists old key 2 at index 1: that record moves
        // to 1 and frees index 2 for old key 3. This chain works when the card lists its
        // containers in ascending order.
        if (moved == containers.end() || containers.count(record.index)) continue;
        // Index and key spec are copied first because erase invalidates the iterator, and both are
        // still needed to form the old and new certificate file names.
        const uint8_t from = moved->first;
        const DWORD keySpec = moved->second.keySpec;
        ContainerEntry entry = std::move(moved->second);
        containers.erase(moved);
        containers.emplace(record.index, std::move(entry));
        FileRecord* file = nullptr;
        const std::string oldName = certificateFileName(from, keySpec);
        if (md_findFile(pCardData, "mscp", oldName, &file) == SCARD_S_SUCCESS && file) {
            // The body and access condition are copied before the removal, since the file record
            // they are read from is removed by the next call. The file keeps its access condition
            // under the new name.
            const std::vector<unsigned char> body(file->body.begin(), file->body.end());
            const DWORD accessCondition = file->accessCondition;
            md_removeFile(pCardData, "mscp", oldName);
            md_addFile(pCardData, "mscp", certificateFileName(record.index, keySpec), accessCondition, body.data(),
                       body.size());
        }
    }
}

std::wstring propertyName(LPCWSTR name)
{
    // The name comes straight from the host and may be null. This text goes into the entry log
    // line only, so null is spelled out instead of being an error.
    if (!name) return L"NULL";
    std::wstring out;
    for (const WCHAR* p = name; *p; ++p) out.push_back(static_cast<wchar_t>(*p));
    return out;
}

bool sameName(LPCWSTR a, const WCHAR* b)
{
    for (; *a && *b; ++a, ++b)
        if (*a != *b) return false;
    // The loop ends at the first terminator, so this test demands that both names end together: a
    // name that is only the beginning of the other is not equal. Case matters. Neither pointer may
    // be null; the property functions reject a null name in their argument checks.
    return *a == *b;
}

// The public-key blob of a record's cached public key: empty when it does not decode or the key spec has
// no blob. The blob kept in the record when there is one.
std::vector<unsigned char> publicKeyBlobOf(const ContainerEntry& entry)
{
    if (!entry.publicKeyBlob.empty())
        return std::vector<unsigned char>(entry.publicKeyBlob.begin(), entry.publicKeyBlob.end());
    // The result depends on the key spec as well as the key, so the blob is built from both. An
    // empty result is not an error here; fillContainerInfo decides what the host gets for it.
    return publicKeyBlobFromSpki(entry.keySpec, entry.publicKey.data(), entry.publicKey.size());
}

// Keeps a blob just handed out in its record, so that it is made once per key. The record lives in the host's
// memory: when the host has none to spare the blob is simply made again next time. Called after the host's
// buffer was filled, so that the host's allocations keep their order.
void keepPublicKeyBlob(ContainerEntry& entry, const std::vector<unsigned char>& blob)
{
    // An empty blob is not kept, because empty is what marks a record that has none yet. A blob
    // already kept is left as it is.
    if (!entry.publicKeyBlob.empty() || blob.empty()) return;
    try {
        entry.publicKeyBlob.assign(blob.begin(), blob.end());
    } catch (const std::bad_alloc&) {
        entry.publicKeyBlob.clear();
    }
}

// Fetches the public key of a record from the card when the cache does not hold one. A card failure is
// the caller's result: a key that cannot be read is not reported as a container without keys.
DWORD refreshPublicKey(PCARD_DATA pCardData, const EntryFrame& frame, uint8_t index, bool viaSetter)
{
    // This is the only way out without touching the card: with a cached key, CardGetContainerInfo
    // is answered from memory.
    if (isContainerPresent(pCardData, index)) return SCARD_S_SUCCESS;
    SmartcardInterface* card = nullptr;
    if (DWORD rc = frame.card(card)) return rc;
    CardDataContext* context = contextOf(pCardData);
    if (!context) return SCARD_E_UNEXPECTED;
    // The key id is copied out, so the card call does not depend on the record staying in place.
    // With no record the id stays empty and the card is still asked, so a card error comes before
    // the missing-container result below.
    auto it = context->m_store.m_containerMap.find(index);
    std::vector<unsigned char> keyId;
    if (it != context->m_store.m_containerMap.end()) keyId.assign(it->second.keyId.begin(), it->second.keyId.end());
    ByteBuffer publicKey;
    const DWORD rc = card->getContainerInfo(keyId, publicKey);
    if (rc) return rc;
    // The record is looked up afresh after the card call instead of reusing the earlier iterator.
    // If there is none, the key just read has nowhere to go and the host is told that there is no
    // container.
    it = context->m_store.m_containerMap.find(index);
    if (it == context->m_store.m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
    // CardGetContainerProperty stores the key through the setter, CardGetContainerInfo writes it
    // straight into the record.
    if (viaSetter) return md_setContainerPublicKey(pCardData, index, publicKey.data(), publicKey.size());
    it->second.setPublicKey(publicKey.begin(), publicKey.end());
    return SCARD_S_SUCCESS;
}

// Puts the blob into the slot of the key spec. alwaysAllocate: the container property takes a buffer even
// for an empty blob.
DWORD fillContainerInfo(PCARD_DATA pCardData, DWORD keySpec, const std::vector<unsigned char>& blob,
                        PCONTAINER_INFO info, bool alwaysAllocate)
{
    // Both slots are cleared before anything can fail. The host's structure may hold leftover
    // values, and a pointer it did not get from this call must not look like a buffer to free.
    info->dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    info->cbSigPublicKey = 0;
    info->pbSigPublicKey = nullptr;
    info->cbKeyExPublicKey = 0;
    info->pbKeyExPublicKey = nullptr;
    const bool signature = isSignatureSlot(keySpec);
    // CardGetContainerInfo comes this way for a key without a blob: it succeeds with both sizes 0
    // and both pointers null.
    if (blob.empty() && !alwaysAllocate) {
        if (signature)
            logInfoRaw(g_pLogger.get(), L"\tpContainerInfo->pbSigPublicKey = %d", 0);
        else
            logInfoRaw(g_pLogger.get(), L"\tpContainerInfo->cbKeyExPublicKey = %d", 0);
        return SCARD_S_SUCCESS;
    }
    // The references pick the slot once, so the code below serves both. Key spec 3 (ECDSA P-256)
    // fills the signature fields and key spec 6 (ECDH P-256) the key-exchange fields; the other
    // pair stays cleared.
    DWORD& size = signature ? info->cbSigPublicKey : info->cbKeyExPublicKey;
    PBYTE& buffer = signature ? info->pbSigPublicKey : info->pbKeyExPublicKey;
    size = static_cast<DWORD>(blob.size());
    // The buffer must come from the host's allocator, because the host frees it. With an empty
    // blob this asks for zero bytes, and a null answer to that is also reported as out of memory.
    PBYTE out = static_cast<PBYTE>(pCardData->pfnCspAlloc(blob.size()));
    if (!out) return SCARD_E_NO_MEMORY;
    // The pointer of an empty vector may be null, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (!blob.empty()) std::memcpy(out, blob.data(), blob.size());
    buffer = out;
    if (signature)
        logInfoRaw(g_pLogger.get(), L"\tpContainerInfo->pbSigPublicKey = 0x%p, pContainerInfo->pbSigPublicKey = %d",
                   static_cast<void*>(out), static_cast<int>(size));
    else
        logInfoRaw(g_pLogger.get(), L"\tpContainerInfo->pbKeyExPublicKey = 0x%p, pContainerInfo->cbKeyExPublicKey = %d",
                   static_cast<void*>(out), static_cast<int>(size));
    if (!blob.empty())
        logInfoRaw(g_pLogger.get(), L"\tKEY BLOB : %hs", scframework::core::bytesToHex(blob.data(), blob.size()));
    return SCARD_S_SUCCESS;
}

// The private key of an import blob. The header is checked before the length it declares is trusted, and
// the decoder checks every value against that length.
DWORD keyFromImportBlob(DWORD keySpec, const BYTE* blob, std::unique_ptr<scframework::crypto::Key>& key,
                        std::vector<unsigned char>& publicKey, uint32_t& keySize)
{
    if (isRsaKeySpec(keySpec)) {
        // The host passes no length with the key data, so everything is read from the blob's own
        // header. In a CAPI private key blob the type is at offset 0, the algorithm at 4 and the
        // RSA magic at 8. All three must fit before the length is computed from the fields that
        // follow.
        const uint32_t algorithm = readLe32(blob + 4);
        if (blob[0] != kPrivateKeyBlob || (algorithm != kCalgRsaSign && algorithm != kCalgRsaKeyx) ||
            readLe32(blob + 8) != kRsaPrivateMagic)
            return SCARD_E_INVALID_PARAMETER;
        const size_t length = rsaPrivateKeyBlobLength(blob);
        if (length == 0) return SCARD_E_INVALID_PARAMETER;
        auto rsa = rsaPrivateKeyFromBlob(blob, length);
        if (!rsa) return SCARD_E_INVALID_PARAMETER;
        // The public key and size are taken while rsa still owns the key; after the move below it
        // is null. The size comes from the key itself and replaces the one the host gave.
        publicKey = rsa->getSubjectPublicKeyInfo().toVector();
        keySize = static_cast<uint32_t>(rsa->getBits());
        key = std::move(rsa);
        return SCARD_S_SUCCESS;
    }
    const uint32_t magic = readLe32(blob);
    // Accepts the BCrypt magics of both EC families, ECDSA and ECDH. For example, 0x32534345
    // (ECDSA P-256 private) masked with 0x534345 gives 0x534345 and passes the first test. The top
    // byte, where these magics differ by curve, is not looked at here; the curve is settled by the
    // bit-size comparison after decoding.
    if ((magic & 0x534345) != 0x534345 && (magic & 0x4B4345) != 0x4B4345) return SCARD_E_INVALID_PARAMETER;
    const size_t length = ecPrivateKeyBlobLength(blob);
    if (length == 0) return SCARD_E_INVALID_PARAMETER;
    auto ec = ecPrivateKeyFromBlob(blob, length);
    if (!ec) return SCARD_E_INVALID_PARAMETER;
    // A key on another curve than the key spec names would make a container whose key no blob can carry.
    if (static_cast<uint32_t>(ec->getBits()) != defaultKeySize(keySpec)) return SCARD_E_INVALID_PARAMETER;
    publicKey = ec->getSubjectPublicKeyInfo().toVector();
    keySize = static_cast<uint32_t>(ec->getBits());
    key = std::move(ec);
    return SCARD_S_SUCCESS;
}

// Shared body of the two creation functions. The extended flag selects the log text and whether
// PinId is checked and used. After the argument and role checks the key is made or imported on the
// card, a key it replaces is deleted, and only then do the context's record and cmapfile change. A
// failure on the card therefore leaves the records as they were.
DWORD createContainer(PCARD_DATA pCardData, const wchar_t* name, bool extended, BYTE bContainerIndex, DWORD dwFlags,
                      DWORD dwKeySpec, DWORD dwKeySize, PBYTE pbKeyData, PIN_ID PinId)
{
    EntryFrame frame(pCardData, name);
    const auto entryLine = [&] {
        if (extended)
            return entryText(L" pCardData = 0x%p, bContainerIndex = %d, dwKeySpec = %d, dwKeySize = %d, pinId = %d)",
                             static_cast<void*>(pCardData), static_cast<int>(bContainerIndex),
                             static_cast<int>(dwKeySpec), static_cast<int>(dwKeySize), static_cast<int>(PinId));
        return entryText(L"(pCardData = 0x%p, bContainerIndex = %d, dwFlags = 0x%.8X, dwKeySpec = %d, dwKeySize = %d)",
                         static_cast<void*>(pCardData), static_cast<int>(bContainerIndex), dwFlags,
                         static_cast<int>(dwKeySpec), static_cast<int>(dwKeySize));
    };
    const bool generate = dwFlags == CARD_CREATE_CONTAINER_KEY_GEN;
    const auto arguments = [&]() -> DWORD {
        // Malformed arguments are sorted out before the card's abilities are looked at, so a bad
        // key spec gives SCARD_E_INVALID_PARAMETER even on a read-only card.
        if (!generate && dwFlags != CARD_CREATE_CONTAINER_KEY_IMPORT) return SCARD_E_INVALID_PARAMETER;
        if (dwKeySpec < 1 || dwKeySpec > 8) return SCARD_E_INVALID_PARAMETER;
        // Only RSA needs a size from the host. An EC key spec already names its curve, so key spec
        // 3 with size 0 is accepted while key spec 1 with size 0 is not.
        if (dwKeySize == 0 && isRsaKeySpec(dwKeySpec)) return SCARD_E_INVALID_PARAMETER;
        if (!generate && !pbKeyData) return SCARD_E_INVALID_PARAMETER;
        if (extended && PinId > 8) return SCARD_E_INVALID_PARAMETER;
        // A host finds containers through cmapfile only: an index beyond its records is one no host would find.
        if (bContainerIndex >= maxContainers()) return SCARD_E_INVALID_PARAMETER;

        const Capabilities* caps = g_pCapabilities.get();
        // With no capabilities loaded nothing is known about the card, and creation is refused
        // just as on a read-only card.
        if (!caps || caps->isReadOnly()) return SCARD_E_UNSUPPORTED_FEATURE;
        if (extended && PinId != ROLE_USER && !caps->supportsAlternatePinContainers())
            return SCARD_E_UNSUPPORTED_FEATURE;
        // An EC key must pass two tests, the general one and that of its family: key spec 4 needs
        // ECC and ECDSA support, key spec 7 needs ECC and ECDH support.
        if (dwKeySpec >= 3 && !caps->supportsEccKeys()) return SCARD_E_UNSUPPORTED_FEATURE;
        if (dwKeySpec >= 3 && dwKeySpec <= 5 && !caps->supportsEcdsaKeys()) return SCARD_E_UNSUPPORTED_FEATURE;
        if (dwKeySpec >= 6 && !caps->supportsEcdhKeys()) return SCARD_E_UNSUPPORTED_FEATURE;
        if (!generate && !caps->supportsKeyImport()) return SCARD_E_UNSUPPORTED_FEATURE;
        if (generate && !caps->supportsKeyGeneration()) return SCARD_E_UNSUPPORTED_FEATURE;
        return SCARD_S_SUCCESS;
    };
    const auto keysRole = [](CardDataContext* context) -> DWORD {
        return userRoleForKeys(context) ? SCARD_S_SUCCESS : SCARD_W_SECURITY_VIOLATION;
    };
    const auto prologue = Prologue().checking(arguments).card(Credentials::NotNeeded, keysRole);
    return frame.run(entryLine, prologue, [&](EnteredCard& entered) -> DWORD {
        DWORD rc;
        SmartcardInterface* card = entered.card;

        const uint8_t pinId = static_cast<uint8_t>(extended ? PinId : ROLE_USER);
        // An empty container hands its name and key id to the new key; a keyed one stays until the new key
        // exists, so that a failed creation loses no key.
        std::vector<unsigned char> keyId, oldKeyId;
        std::string containerName;
        bool empty = true;
        DWORD oldKeySpec = 0;
        bool replacesKey = false;
        // Only a record that holds a key counts as a replacement. Its key id and spec are saved
        // because keyId is about to serve the new key, while deleting the old key and its
        // certificate file still needs the old values.
        if (md_getContainer(pCardData, bContainerIndex, keyId, containerName, empty) == SCARD_S_SUCCESS && !empty) {
            replacesKey = true;
            oldKeyId = keyId;
            oldKeySpec = frame.context()->m_store.m_containerMap.at(bContainerIndex).keySpec;
            keyId.clear();
            containerName.clear();
        }

        // Stays empty when the card generates the key; the record is then made without a public
        // key, and refreshPublicKey can read it from the card when a host asks. An import fills it
        // from the blob and sets keySize to the real size of the key.
        std::vector<unsigned char> publicKey;
        uint32_t keySize = dwKeySize;
        if (generate) {
            rc = card->generateContainerKey(bContainerIndex, dwKeySpec, dwKeySize, pinId, containerName, keyId);
        } else {
            std::unique_ptr<scframework::crypto::Key> key;
            if ((rc = keyFromImportBlob(dwKeySpec, pbKeyData, key, publicKey, keySize))) return rc;
            // The card gets a plain pointer. The key object remains owned by this block and is
            // destroyed at its end, so it does not outlive the import.
            rc = card->importContainerKey(bContainerIndex, dwKeySpec, keySize, pinId, key.get(), containerName, keyId);
        }
        if (rc) return rc;

        if (replacesKey) {
            // The replacement is whole or not at all: when the old key (with its certificates) cannot go, the new
            // one goes again and the container keeps its key.
            const DWORD old = card->deleteContainer(bContainerIndex, oldKeySpec, oldKeyId);
            if (old) {
                const DWORD undone = card->deleteContainer(bContainerIndex, dwKeySpec, keyId);
                logInfoRaw(g_pLogger.get(),
                           L"\tThe replaced key of container %d could not be deleted from the card (0x%08X), the new "
                           L"key was removed (0x%08X)",
                           static_cast<int>(bContainerIndex), old, undone);
                // The host gets the error of the failed deletion. The result of the undo is only
                // logged, and the context's record still describes the old key.
                return old;
            }
            // The old record goes before the new one is set. The certificate file name is formed
            // with the old key spec, since the new key may have another spec and so another file
            // name.
            md_removeContainer(pCardData, bContainerIndex);
            md_removeFile(pCardData, "mscp", certificateFileName(bContainerIndex, oldKeySpec));
        }
        rc = md_setContainer(pCardData, bContainerIndex, dwKeySpec, keySize, pinId, containerName, keyId, publicKey);
        // The map file follows only a record that was really set. A failed refresh does not change
        // the result of the creation.
        if (rc == SCARD_S_SUCCESS) followContainerMapFile(frame.context()->m_store, card);
        return rc;
    });
}

// The free-space record, shared by CardQueryFreeSpace and the "Free Space" card property.
DWORD computeFreeSpace(SmartcardInterface* card, PCARD_FREE_SPACE_INFO info)
{
    // All three fields start as unknown, so an early return on a card error leaves the host a
    // marked value and not whatever was in its memory.
    info->dwBytesAvailable = CARD_DATA_VALUE_UNKNOWN;
    info->dwKeyContainersAvailable = CARD_DATA_VALUE_UNKNOWN;
    info->dwMaxKeyContainers = CARD_DATA_VALUE_UNKNOWN;
    DWORD rc = card->getFreeSpaceBytes(info->dwBytesAvailable);
    if (rc) return rc;
    DWORD count = 0;
    if ((rc = card->getContainerCount(count))) return rc;
    // Nothing can be added to a read-only card, so its maximum is what it already holds: with 3
    // containers the host sees 0 available and 3 at most.
    if (readOnlyCard()) {
        info->dwKeyContainersAvailable = 0;
        info->dwMaxKeyContainers = count;
    } else {
        DWORD maximum = 0;
        rc = card->getMaxContainerCount(maximum);
        // The values are unsigned, so a plain subtraction would wrap: a maximum of 10 with 12
        // containers present would give 4294967294 available instead of 0. An error from the
        // maximum query is returned at the end, after the record has been filled and logged.
        info->dwKeyContainersAvailable = maximum > count ? maximum - count : 0;
        info->dwMaxKeyContainers = maximum;
    }
    logInfoRaw(g_pLogger.get(), L"\tFree space (in byte): 0x%.8X", info->dwBytesAvailable);
    logInfoRaw(g_pLogger.get(), L"\tNumber of key containers available: 0x%.2X", info->dwKeyContainersAvailable);
    logInfoRaw(g_pLogger.get(), L"\tNumber max of key containers: 0x%.2X", info->dwMaxKeyContainers);
    return rc;
}

}  // namespace

// The function it calls has internal linkage; this wrapper makes the same figures available to
// other source files.
DWORD freeSpaceOf(SmartcardInterface* card, PCARD_FREE_SPACE_INFO info)
{
    return computeFreeSpace(card, info);
}

DWORD WINAPI CardGetContainerInfo(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                                  PCONTAINER_INFO pContainerInfo)
{
    EntryFrame frame(pCardData, L"CardGetContainerInfo");
    const auto entryLine = [&] {
        // The log text reads fields of the host's structure, so it makes its own null test and
        // does not depend on the argument check below.
        return entryText(
            L"(pCardData = 0x%p, bContainerIndex = %d, dwFlags = 0x%.8X, cbSigPublicKey=%lu, cbKeyExPublicKey=%lu)",
            static_cast<void*>(pCardData), static_cast<int>(bContainerIndex), dwFlags,
            static_cast<unsigned long>(pContainerInfo ? pContainerInfo->cbSigPublicKey : 0),
            static_cast<unsigned long>(pContainerInfo ? pContainerInfo->cbKeyExPublicKey : 0));
    };
    const auto arguments = [&]() -> DWORD {
        if (!pContainerInfo || dwFlags != 0) return SCARD_E_INVALID_PARAMETER;
        // Only a newer version than this library knows is refused. Lower values, including 0 from
        // a zeroed structure, are accepted, and the current version is written on return.
        if (pContainerInfo->dwVersion > CONTAINER_INFO_CURRENT_VERSION) return ERROR_REVISION_MISMATCH;
        return SCARD_S_SUCCESS;
    };
    // The prologue asks for no card, unlike the property functions. The card is fetched inside
    // refreshPublicKey, and only when the public key is not cached.
    return frame.run(entryLine, Prologue().checking(arguments), [&]() -> DWORD {
        DWORD rc;
        if ((rc = refreshPublicKey(pCardData, frame, bContainerIndex, false))) return rc;
        CardDataContext* context = contextOf(pCardData);
        if (!context) return SCARD_E_UNEXPECTED;
        const auto it = context->m_store.m_containerMap.find(bContainerIndex);
        if (it == context->m_store.m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
        const std::vector<unsigned char> blob = publicKeyBlobOf(it->second);
        rc = fillContainerInfo(pCardData, it->second.keySpec, blob, pContainerInfo, false);
        if (rc == SCARD_S_SUCCESS) keepPublicKeyBlob(it->second, blob);
        return rc;
    });
}

DWORD WINAPI CardCreateContainer(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,
                                 DWORD dwKeySize, PBYTE pbKeyData)
{
    // ROLE_USER is what the shared body uses for a non-extended call in any case.
    return createContainer(pCardData, L"CardCreateContainer", false, bContainerIndex, dwFlags, dwKeySpec, dwKeySize,
                           pbKeyData, ROLE_USER);
}

DWORD WINAPI CardCreateContainerEx(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,
                                   DWORD dwKeySize, PBYTE pbKeyData, PIN_ID PinId)
{
    return createContainer(pCardData, L"CardCreateContainerEx", true, bContainerIndex, dwFlags, dwKeySpec, dwKeySize,
                           pbKeyData, PinId);
}

DWORD WINAPI CardDeleteContainer(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwReserved)
{
    EntryFrame frame(pCardData, L"CardDeleteContainer");
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, bContainerIndex = %d)", static_cast<void*>(pCardData),
                         static_cast<int>(bContainerIndex));
    };
    const auto arguments = [&]() -> DWORD {
        if (dwReserved != 0) return SCARD_E_INVALID_PARAMETER;
        if (readOnlyCard()) return SCARD_E_UNSUPPORTED_FEATURE;
        return SCARD_S_SUCCESS;
    };
    // A first, coarse test that needs no container record: at least one PIN must be verified.
    // Whether it is the right one for this container is decided in the body, where the record is
    // known.
    const auto anyPinVerified = [](CardDataContext* context) -> DWORD {
        for (DWORD pin = kFirstPinId; pin <= kLastPinId; ++pin)
            if (context->m_abAuthenticated[pin]) return SCARD_S_SUCCESS;
        return SCARD_W_SECURITY_VIOLATION;
    };
    const auto prologue = Prologue().checking(arguments).card(Credentials::NotNeeded, anyPinVerified);
    return frame.run(entryLine, prologue, [&](EnteredCard& entered) -> DWORD {
        DWORD rc;
        CardDataContext* context = entered.context;
        SmartcardInterface* card = entered.card;
        const auto it = context->m_store.m_containerMap.find(bContainerIndex);
        // Deleting a container that has no record succeeds without a call to the card, so a
        // repeated deletion is not an error.
        if (it == context->m_store.m_containerMap.end()) return SCARD_S_SUCCESS;
        // A key is deleted by whom may use it: its own PIN (or its alternate), or the user role that creates
        // keys; some other verified PIN is not enough.
        const ContainerEntry& entry = it->second;
        if (!isPinAuthenticated(pCardData, entry.pinId, entry.altPinId) && !userRoleForKeys(context))
            return SCARD_W_SECURITY_VIOLATION;
        // Copies, because entry refers into the map and is gone once the record is removed, while
        // the key spec is still needed for the certificate file name.
        const std::vector<unsigned char> keyId(entry.keyId.begin(), entry.keyId.end());
        const DWORD keySpec = entry.keySpec;
        // The card goes first. If it refuses, the record, certificate file and cmapfile are all
        // still in place and still describe the key.
        if ((rc = card->deleteContainer(bContainerIndex, keySpec, keyId))) return rc;
        rc = md_removeContainer(pCardData, bContainerIndex);
        if (rc != SCARD_S_SUCCESS) return rc;
        // Its certificates went with it.
        md_removeFile(pCardData, "mscp", certificateFileName(bContainerIndex, keySpec));
        // The order matters: the deleted record must be out of the map first, so that its index is
        // free for the key that moves up. The map file comes last, when the records have their
        // final indexes.
        followCardNumbering(pCardData, card);
        followContainerMapFile(context->m_store, card);
        return rc;
    });
}

DWORD WINAPI CardGetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE pbData,
                                      DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags)
{
    // Set before any check, so that a call refused early reports a length of 0 and not a leftover
    // value.
    if (pdwDataLen) *pdwDataLen = 0;
    EntryFrame frame(pCardData, L"CardGetContainerProperty");
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, %s, bContainerIndex = %d )", static_cast<void*>(pCardData),
                         propertyName(wszProperty), static_cast<int>(bContainerIndex));
    };
    const auto arguments = [&]() -> DWORD {
        if (!pbData || !wszProperty || !pdwDataLen || dwFlags != 0) return SCARD_E_INVALID_PARAMETER;
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments).card(), [&](EnteredCard& entered) -> DWORD {
        DWORD rc;
        CardDataContext* context = entered.context;
        SmartcardInterface* card = entered.card;
        if (bContainerIndex >= maxContainers()) return SCARD_E_NO_KEY_CONTAINER;
        auto it = context->m_store.m_containerMap.find(bContainerIndex);
        if (it == context->m_store.m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
        const std::vector<unsigned char> keyId(it->second.keyId.begin(), it->second.keyId.end());

        // Reports the needed size even when the buffer is too small, so the host can ask again: a
        // 2-byte buffer for a DWORD property gives length 4 and ERROR_INSUFFICIENT_BUFFER. A
        // larger buffer than needed is accepted.
        auto sized = [&](DWORD size) {
            *pdwDataLen = size;
            return cbData < size ? static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER) : SCARD_S_SUCCESS;
        };
        if (sameName(wszProperty, CCP_CONTAINER_INFO)) {
            if ((rc = sized(sizeof(CONTAINER_INFO)))) return rc;
            auto* info = reinterpret_cast<PCONTAINER_INFO>(pbData);
            // The host's buffer is input as well as output here: it holds the version the host
            // expects. It may only be read after the size test above has shown that a whole
            // structure fits.
            if (info->dwVersion > CONTAINER_INFO_CURRENT_VERSION) return ERROR_REVISION_MISMATCH;
            info->dwVersion = CONTAINER_INFO_CURRENT_VERSION;
            if ((rc = refreshPublicKey(pCardData, frame, bContainerIndex, true))) return rc;
            // Looked up again because the refresh may have stored a key through the setter; the
            // iterator from before that call is not used any further.
            it = context->m_store.m_containerMap.find(bContainerIndex);
            if (it == context->m_store.m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
            const std::vector<unsigned char> blob = publicKeyBlobOf(it->second);
            rc = fillContainerInfo(pCardData, it->second.keySpec, blob, info, true);
            if (rc == SCARD_S_SUCCESS) keepPublicKeyBlob(it->second, blob);
            return rc;
        }
        if (sameName(wszProperty, CCP_PIN_IDENTIFIER)) {
            if ((rc = sized(sizeof(DWORD)))) return rc;
            const DWORD pinId = it->second.pinId;
            // Copied as bytes because pbData is a plain byte pointer that need not be aligned for
            // a DWORD.
            std::memcpy(pbData, &pinId, sizeof pinId);
            logInfoRaw(g_pLogger.get(), L"\tPIN Identifier : 0x%.2X", pinId);
            return SCARD_S_SUCCESS;
        }
        // On a card without this ability the alternate PIN name matches no branch and ends as an
        // invalid parameter, just like an unknown property.
        if (card->isPinPacketCapable() && sameName(wszProperty, CCP_PIN_IDENTIFIER_ALT)) {
            if ((rc = sized(sizeof(DWORD)))) return rc;
            const uint8_t alt = it->second.altPinId;
            // The one-byte marker 0xFF is widened to a full DWORD of ones, not to 255; a real id
            // such as 4 stays 4. The log line below shows the stored byte.
            const DWORD value = alt == 0xFF ? 0xFFFFFFFFu : alt;
            std::memcpy(pbData, &value, sizeof value);
            logInfoRaw(g_pLogger.get(), L"\tpinAltId : 0x%.2X", static_cast<unsigned>(alt));
            return SCARD_S_SUCCESS;
        }
        if (sameName(wszProperty, CCP_ASSOCIATED_ECDH_KEY)) {
            if ((rc = sized(1))) return rc;
            ByteBuffer associated;
            // Two steps: the card names the associated key by its key id, then the context's
            // records turn that id into a container index. If either fails, the data byte is not
            // written, although the length has already been set to 1.
            if ((rc = card->getContainerProperty(keyId, associated))) return rc;
            uint8_t index = 0;
            const char* name = nullptr;
            if ((rc = md_findContainerByKeyId(pCardData, associated.toVector(), &index, &name))) return rc;
            pbData[0] = index;
            logInfoRaw(g_pLogger.get(), L"\tAssociated ECDH Key Container : 0x%.2X", static_cast<unsigned>(index));
            return SCARD_S_SUCCESS;
        }
        return SCARD_E_INVALID_PARAMETER;
    });
}

DWORD WINAPI CardSetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE pbData,
                                      DWORD cbDataLen, DWORD dwFlags)
{
    (void)cbDataLen;
    EntryFrame frame(pCardData, L"CardSetContainerProperty");
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, %s, bContainerIndex = %d)", static_cast<void*>(pCardData),
                         propertyName(wszProperty), static_cast<int>(bContainerIndex));
    };
    const auto arguments = [&]() -> DWORD {
        if (!wszProperty || !pbData || dwFlags != 0) return SCARD_E_INVALID_PARAMETER;
        // On a read-only card the two known names are reported as unsupported at once, before the
        // container is looked up. Any other name goes on to the checks in the body.
        const bool known = sameName(wszProperty, CCP_PIN_IDENTIFIER) || sameName(wszProperty, CCP_ASSOCIATED_ECDH_KEY);
        if (readOnlyCard() && known) return SCARD_E_UNSUPPORTED_FEATURE;
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments).card(), [&]() -> DWORD {
        CardDataContext* context = contextOf(pCardData);
        if (!context) return SCARD_E_UNEXPECTED;
        // The container is checked before the property name, so a missing container gives
        // SCARD_E_NO_KEY_CONTAINER whatever name was asked for.
        if (bContainerIndex >= maxContainers() || !context->m_store.m_containerMap.count(bContainerIndex))
            return SCARD_E_NO_KEY_CONTAINER;
        // No property is changed by this function. The ECDH association is reported as
        // unsupported, and every other name, the PIN identifier included, as an invalid parameter.
        if (sameName(wszProperty, CCP_ASSOCIATED_ECDH_KEY)) return SCARD_E_UNSUPPORTED_FEATURE;
        return SCARD_E_INVALID_PARAMETER;
    });
}

DWORD WINAPI CardQueryFreeSpace(PCARD_DATA pCardData, DWORD dwFlags, PCARD_FREE_SPACE_INFO pCardFreeSpaceInfo)
{
    EntryFrame frame(pCardData, L"CardQueryFreeSpace");
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, dwFlags = 0x%08X)", static_cast<void*>(pCardData), dwFlags);
    };
    const auto arguments = [&]() -> DWORD {
        if (!pCardFreeSpaceInfo || dwFlags != 0) return SCARD_E_INVALID_PARAMETER;
        // Versions 0 and 1 pass. For a higher one the supported version is written back along with
        // the error, so the host can learn which version to ask for.
        if (pCardFreeSpaceInfo->dwVersion >= 2) {
            pCardFreeSpaceInfo->dwVersion = CARD_FREE_SPACE_INFO_CURRENT_VERSION;
            return ERROR_REVISION_MISMATCH;
        }
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments).card(),
                     [&](EnteredCard& entered) -> DWORD { return computeFreeSpace(entered.card, pCardFreeSpaceInfo); });
}

}  // namespace tessel::minidriver
