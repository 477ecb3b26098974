// Creation, rebuilding and destruction of the per-card context, its PIN state and its trace dumps.
#include "minidriver/api/CardDataContext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "minidriver/api/Globals.h"
#include "minidriver/api/SessionKeys.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "platform/StatusCodes.h"
#include "platform/Text.h"
#include "platform/pcsc/PcscCall.h"
#include "scframework/core/Logger.h"
#include "scframework/core/StringUtils.h"
#include "scframework/framework-crypto/Hash.h"
#include "scframework/iso7816/SCardReader.h"
#include "scframework/iso7816/TransportLog.h"

namespace tessel::minidriver {

using scframework::core::g_pLogger;
using scframework::core::logInfo;
using scframework::core::logInfoRaw;

namespace {

// Null until setSmartcardFactory runs. While it is null, createContextSmartcard fails with
// SCARD_E_UNEXPECTED. It has no lock of its own, so it has to be installed before other threads
// start building card objects.
SmartcardFactory g_smartcardFactory = nullptr;

// Mixed with a record's address into its check value.
constexpr uint64_t kCheckSeed = 0x54657373656C4358ull;

// XOR ties the value to one address: a record at 0x1000 holds the seed with bit 12 flipped. A byte
// copy of a record at another address therefore does not pass isIntact.
uint64_t checkValueFor(const CardDataContext* record)
{
    return kCheckSeed ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record));
}

/// The records alive in this process. pvVendorSpecific comes from the host: it is looked up here before it
/// is dereferenced, so a forged or freed pointer is refused instead of used. Made on first use and never
/// destroyed, so that no start-up or exit order can leave it unconstructed.
struct LiveRecords
{
    // Guards the set alone. The state inside a record is serialised by that record's own
    // m_criticalSection.
    std::mutex mutex;
    std::unordered_set<const void*> records;
};

LiveRecords& liveRecords()
{
    static LiveRecords* const records = new LiveRecords;
    return *records;
}

}  // namespace

void setSmartcardFactory(SmartcardFactory factory)
{
    g_smartcardFactory = factory;
}

// Reads pCardData and its two allocator callbacks without checking them, so the caller must have
// done so, as createCardDataContext does. The containers keep using these callbacks for as long as
// the record lives.
CardDataContext::CardDataContext(PCARD_DATA pCardData)
    : m_store(HostAllocator<unsigned char>(pCardData->pfnCspAlloc, pCardData->pfnCspFree)),
      m_agreementMap(
          HostAllocator<std::pair<const uint8_t, AgreementEntry>>(pCardData->pfnCspAlloc, pCardData->pfnCspFree)),
      m_qwCheckValue(checkValueFor(this))
{
    m_qwSessionKeyOwner = newSessionKeyOwner();
    LiveRecords& live = liveRecords();
    std::lock_guard<std::mutex> lock(live.mutex);
    // Registration comes last: if an earlier step or the insertion itself throws, no address of a
    // half-built record stays in the set.
    live.records.insert(this);
}

CardDataContext::~CardDataContext()
{
    {
        // The address leaves the set before any member is torn down, so a lookup made from here on
        // reports the pointer as Foreign instead of handing out a dying record.
        LiveRecords& live = liveRecords();
        std::lock_guard<std::mutex> lock(live.mutex);
        live.records.erase(this);
    }
    // A store the compiler keeps although the object ends here: the memory goes back to the host.
    *static_cast<volatile uint64_t*>(&m_qwCheckValue) = 0;
    clear();
}

bool CardDataContext::isIntact() const
{
    return m_qwCheckValue == checkValueFor(this);
}

ContextState lookupContext(PCARD_DATA pCardData, CardDataContext** out)
{
    // Cleared before the first return, so a caller that ignores the returned state still sees null
    // unless the record is live.
    if (out) *out = nullptr;
    if (!pCardData || !pCardData->pvVendorSpecific) return ContextState::None;
    void* const candidate = pCardData->pvVendorSpecific;
    bool live = false;
    {
        LiveRecords& records = liveRecords();
        std::lock_guard<std::mutex> lock(records.mutex);
        // Compares the pointer value only and reads no memory behind it, which is what makes the
        // test possible on an arbitrary host pointer.
        live = records.records.count(candidate) != 0;
    }
    auto* record = static_cast<CardDataContext*>(candidate);
    // The order of the two tests matters: isIntact reads the record, so it may run only once the
    // set has confirmed the address.
    if (!live || !record->isIntact()) return ContextState::Foreign;
    if (out) *out = record;
    return ContextState::Live;
}

void logForeignContext(PCARD_DATA pCardData)
{
    // A logging failure is swallowed, so that the caller can still return its own status code to
    // the host.
    try {
        logInfoRaw(g_pLogger.get(), L"\tpvVendorSpecific = 0x%p is not a context of this library: refused",
                   pCardData ? pCardData->pvVendorSpecific : nullptr);
    } catch (...) {
    }
}

CardDataContext* contextOf(PCARD_DATA pCardData)
{
    CardDataContext* record = nullptr;
    lookupContext(pCardData, &record);
    return record;
}

MinidriverSettings* CardDataContext::settings() const
{
    // The result can be null when neither the card nor the process has settings, so callers have
    // to test it.
    return m_pCardSettings ? m_pCardSettings.get() : g_pSettings.get();
}

// Called by the destructor. Unlike resetCardDataContext it also drops the reader name, but it
// leaves the handles and the authenticated flags as they are.
void CardDataContext::clear()
{
    for (uint32_t& link : m_adwLinkedPinId) link = 0;
    m_store.m_containerMap.clear();
    m_agreementMap.clear();
    m_pSmartcard.reset();
    m_store.clearFiles(true);
    m_sReaderName.clear();
    m_sReaderName.shrink_to_fit();
}

// Gives an empty string when no reader object can be made. It can also throw, which
// createCardDataContext catches and treats as an unknown name.
std::string readerNameOf(SCARDCONTEXT hContext, SCARDHANDLE hCard)
{
    // A temporary reader without logger: it neither disconnects the card nor releases the context.
    auto reader = scframework::iso7816::createSCardReader(hContext, hCard, nullptr, 1, false);
    return reader ? reader->getReaderName() : std::string();
}

// Makes the record only. The card object and the container map stay empty until
// createContextSmartcard is called.
DWORD createCardDataContext(PCARD_DATA pCardData, DWORD dwFlags)
{
    if (!pCardData || !pCardData->pfnCspAlloc || !pCardData->pfnCspFree) return SCARD_E_INVALID_PARAMETER;
    void* memory = pCardData->pfnCspAlloc(sizeof(CardDataContext));
    if (!memory) return SCARD_E_NO_MEMORY;
    CardDataContext* context = nullptr;
    try {
        // Placement new, because the memory belongs to the host's allocator. It must be given back
        // through pfnCspFree after an explicit destructor call, never with delete.
        context = new (memory) CardDataContext(pCardData);
    } catch (...) {
        pCardData->pfnCspFree(memory);
        // Whatever the constructor threw is reported as lack of memory, since no exception may
        // cross into the host. The raw block is freed without a destructor call because no object
        // came into being.
        return SCARD_E_NO_MEMORY;
    }
    context->m_hSCardCtx = pCardData->hSCardCtx;
    context->m_hScard = pCardData->hScard;
    try {
        context->m_sReaderName = readerNameOf(pCardData->hSCardCtx, pCardData->hScard);
    } catch (...) {
        // The name is not essential, so a failure here leaves it empty and the creation still
        // succeeds.
        context->m_sReaderName.clear();
    }
    // Only bit 0 of the flags is looked at. When set, followContextCard returns success at once
    // and never checks the card in the reader.
    context->m_bNoCardMode = (dwFlags & 1) ? 1 : 0;
    // Attached last, so contextOf finds the record only once its handles, name and mode are filled
    // in.
    pCardData->pvVendorSpecific = context;
    return SCARD_S_SUCCESS;
}

// Works in a fixed order: detach the record, wait for its users, destroy its session keys, run the
// destructor, free the memory. The calling thread must not hold m_criticalSection: the mutex is
// recursive, so the wait would not stop it, and the mutex would be destroyed while locked.
DWORD deleteCardDataContext(PCARD_DATA pCardData)
{
    CardDataContext* context = nullptr;
    const ContextState state = lookupContext(pCardData, &context);
    // Not ours: left as it is, neither freed nor detached.
    if (state == ContextState::Foreign) {
        logForeignContext(pCardData);
        return SCARD_E_INVALID_HANDLE;
    }
    if (!context) return SCARD_E_INVALID_PARAMETER;
    // Detached before the wait, so that a call arriving on this CARD_DATA meanwhile finds no
    // record and does not queue for one about to go.
    pCardData->pvVendorSpecific = nullptr;
    // Waits until no other thread works inside the record.
    {
        // The inner block releases the lock again at once, because the mutex is a member and must
        // be unlocked when the destructor runs.
        const std::lock_guard<std::recursive_mutex> wait(context->m_criticalSection);
    }
    // The context's session keys go with it, wiped, their profile copies back to this host's allocator.
    session_keys::destroyAllOf(context->m_qwSessionKeyOwner, pCardData);
    PFN_CSP_FREE freeFunction = pCardData->pfnCspFree;
    context->~CardDataContext();
    if (freeFunction) freeFunction(context);
    return SCARD_S_SUCCESS;
}

// Drops what belongs to one card but keeps the record. The reader name, no-card mode, m_bCardLeft,
// card settings and session key owner survive, and callers rely on that: followContextCard manages
// m_bCardLeft itself and getContextSmartcard assigns the new reader name afterwards.
DWORD resetCardDataContext(PCARD_DATA pCardData)
{
    CardDataContext* context = contextOf(pCardData);
    if (!context) return SCARD_E_INVALID_PARAMETER;
    context->m_hSCardCtx = 0;
    context->m_hScard = 0;
    context->m_bChallengeIssued = 0;
    // Eight is the length of the three arrays, which are indexed by PIN id. A link of 0 means
    // none, as 0 is not an id that isPinId accepts.
    for (int i = 0; i < 8; ++i) {
        context->m_abAuthenticated[i] = 0;
        context->m_abSessionPinIssued[i] = 0;
        context->m_adwLinkedPinId[i] = 0;
    }
    context->m_store.m_containerMap.clear();
    context->m_agreementMap.clear();
    context->m_store.clearFiles();
    context->m_pSmartcard.reset();
    return SCARD_S_SUCCESS;
}

DWORD md_setContainer(PCARD_DATA pCardData, uint8_t index, uint32_t keySpec, uint32_t keySize, uint8_t pinId,
                      const std::string& name, const std::vector<unsigned char>& keyId,
                      const std::vector<unsigned char>& publicKey)
{
    CardDataContext* context = contextOf(pCardData);
    if (!context) return SCARD_E_UNEXPECTED;
    return context->m_store.setContainer(index, keySpec, keySize, pinId, name, keyId, publicKey);
}

DWORD md_removeContainer(PCARD_DATA pCardData, uint8_t index)
{
    CardDataContext* context = contextOf(pCardData);
    if (!context) return SCARD_E_UNEXPECTED;
    return context->m_store.removeContainer(index);
}

DWORD md_getContainer(PCARD_DATA pCardData, uint8_t index, std::vector<unsigned char>& keyId, std::string& name,
                      bool& empty)
{
    // The outputs get their empty values before the context is looked up, so they are defined on
    // the failure path too.
    keyId.clear();
    name.clear();
    empty = true;
    CardDataContext* context = contextOf(pCardData);
    if (!context) return SCARD_E_NO_KEY_CONTAINER;
    return context->m_store.getContainer(index, keyId, name, empty);
}

DWORD md_setContainerPublicKey(PCARD_DATA pCardData, uint8_t index, const unsigned char* data, size_t size)
{
    CardDataContext* context = contextOf(pCardData);
    if (!context) return SCARD_E_UNEXPECTED;
    return context->m_store.setContainerPublicKey(index, data, size);
}

DWORD md_findContainerByKeyId(PCARD_DATA pCardData, const std::vector<unsigned char>& keyId, uint8_t* index,
                              const char** name)
{
    // The name output is mandatory and is nulled before the search, so a failed call leaves no
    // stale pointer in it. The index pointer is passed on unchecked.
    if (!name) return SCARD_E_UNEXPECTED;
    *name = nullptr;
    CardDataContext* context = contextOf(pCardData);
    if (!context) return SCARD_E_UNEXPECTED;
    return context->m_store.findContainerByKeyId(keyId, index, name);
}

bool isContainerPresent(PCARD_DATA pCardData, uint8_t index)
{
    const CardDataContext* context = contextOf(pCardData);
    return context && context->m_store.isContainerPresent(index);
}

// Handle 0 asks for a new entry. A nonzero handle that names no entry also gets a new one, and the
// handle passed back may then differ from the one passed in. The secret must not point into the
// entry being replaced, since its old bytes are overwritten before the copy.
DWORD md_addAgreement(PCARD_DATA pCardData, uint8_t& handle, const unsigned char* secret, size_t size,
                      uint32_t secretLength)
{
    CardDataContext* context = contextOf(pCardData);
    if (!context) return SCARD_E_UNEXPECTED;
    auto& map = context->m_agreementMap;
    auto it = handle ? map.find(handle) : map.end();
    if (it == map.end()) {
        uint8_t chosen = 0;
        // Tries the number after the current count first, which is free as long as nothing was
        // removed: with 1, 2 and 3 in use it picks 4. With only 1 and 3 left the guess is 3, which
        // is taken, so the scan below finds 2.
        if (map.size() < 255 && !map.count(static_cast<uint8_t>(map.size() + 1))) {
            chosen = static_cast<uint8_t>(map.size() + 1);
        } else {
            for (unsigned h = 1; h <= 255 && !chosen; ++h)
                if (!map.count(static_cast<uint8_t>(h))) chosen = static_cast<uint8_t>(h);
        }
        // Handles start at 1, so 0 still standing here means that 1 to 255 are in use.
        if (!chosen) return SCARD_E_NO_MEMORY;
        it = map.emplace(chosen, AgreementEntry(context->allocator())).first;
        handle = chosen;
    }
    // The old bytes are wiped before they go back to the host.
    std::fill(it->second.secret.begin(), it->second.secret.end(), 0);
    it->second.secret.assign(secret, secret + size);
    it->second.secretLength = secretLength;
    return SCARD_S_SUCCESS;
}

// Expects 32 hex digits with no braces or dashes, so the output of formatGuidText cannot be fed
// back in. Text with too few digits converts fewer than 11 fields and gives a value with valid
// unset.
GuidValue parseGuidText(const std::string& text)
{
    GuidValue g;
    unsigned char d4[8];
    // The widths split the digits 8-4-4 and then eight pairs. The last eight bytes go to a local
    // array first and are copied only when the whole text matched.
    if (std::sscanf(text.c_str(), "%8x%4hx%4hx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &g.data1, &g.data2, &g.data3,
                    &d4[0], &d4[1], &d4[2], &d4[3], &d4[4], &d4[5], &d4[6], &d4[7]) == 11) {
        for (int i = 0; i < 8; ++i) g.data4[i] = d4[i];
        g.valid = true;
        return g;
    }
    return GuidValue();
}

std::string formatGuidText(const GuidValue& g)
{
    if (!g.valid) return std::string();
    char text[40];
    // The text is 38 characters long, braces included, and takes 39 bytes with its terminator,
    // which fits the buffer of 40.
    std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned long>(g.data1), g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                  g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

namespace {

// Names the imported containers: a GUID of the key id, label and card identifier, or the label with a
// number added when it repeats.
void importContainers(CardDataContext* context, SmartcardInterface* card)
{
    std::vector<SmartcardContainer> list;
    card->getContainerList(list, 0);
    const bool useGuid = g_pSettings && g_pSettings->getUseGuidAsContainerName();
    ByteBuffer cardId;
    // The card identifier is read only for GUID names, where it makes the same key id and label
    // give different names on different cards.
    if (useGuid) card->getCardIdentifier(cardId);
    for (const SmartcardContainer& record : list) {
        ContainerEntry entry(context->allocator());
        entry.flags = record.flags;
        entry.keySize = record.keySize;
        entry.keySpec = record.keySpec;
        entry.pinId = record.pinId;
        entry.altPinId = record.altPinId;
        entry.computeSignature = record.computeSignature;
        entry.secureMessaging = record.secureMessaging;
        entry.mechanismOverride = record.mechanismOverride;
        entry.keyId.assign(record.keyId.begin(), record.keyId.end());
        std::string name;
        if (useGuid) {
            auto md5 = scframework::crypto::createHash(scframework::crypto::HASH_MD5);
            md5->update(record.keyId);
            // The hash takes 39 bytes of the label whatever its length, so bytes after a
            // terminator count too. Changing this length would rename existing containers.
            md5->update(reinterpret_cast<const uint8_t*>(record.label), 39);
            md5->update(cardId.data(), cardId.size());
            uint8_t digest[16];
            md5->final(digest, sizeof digest);
            // The 16 digest bytes become 32 hex digits, which is exactly the form parseGuidText
            // accepts, and come back as braced GUID text.
            name = formatGuidText(parseGuidText(scframework::core::bytesToHex(digest, sizeof digest)));
        } else {
            // Bounded by strnlen because the label may fill its 39 bytes without a terminator.
            const std::string label(record.label, strnlen(record.label, 39));
            std::string candidate = label.substr(0, 38);
            // Cut to 35 characters so that a space and a number of up to two digits still fit in
            // 38. Three containers labelled Key become Key, Key 1 and Key 2.
            const std::string base = label.substr(0, 35);
            for (int n = 1;; ++n) {
                bool taken = false;
                // Compares with the names already in the map, including those added earlier in
                // this loop, so the order of the card's list decides which container keeps the
                // plain label.
                for (const auto& [i, e] : context->m_store.m_containerMap)
                    if (std::strncmp(e.name, candidate.c_str(), 39) == 0) taken = true;
                if (!taken) break;
                candidate = base + " " + std::to_string(n);
            }
            name = candidate;
        }
        std::snprintf(entry.name, sizeof entry.name, "%.39s", name.c_str());
        // emplace does not overwrite: if the index is already in the map, the earlier entry stays.
        // The map therefore has to be empty before an import for the new card's records to take
        // effect.
        context->m_store.m_containerMap.emplace(record.index, std::move(entry));
    }
    // Looks at the final map, not the card's list, so it applies when exactly one entry exists
    // after the import.
    if (context->m_store.m_containerMap.size() == 1) context->m_store.m_containerMap.begin()->second.flags |= 2;
}

}  // namespace

// Does not empty the container map itself, so the paths that rebuild a context call
// resetCardDataContext first. The file store is not filled here either; the callers shown follow
// up with initFileSystem.
DWORD createContextSmartcard(PCARD_DATA pCardData)
{
    CardDataContext* context = contextOf(pCardData);
    if (!context) return SCARD_E_INVALID_PARAMETER;
    // The handles are recorded before the build, even if it fails. getContextSmartcard compares
    // against them later to notice that the host has passed new ones.
    context->m_hSCardCtx = pCardData->hSCardCtx;
    context->m_hScard = pCardData->hScard;
    context->m_pSmartcard.reset();
    if (g_smartcardFactory) context->m_pSmartcard = g_smartcardFactory(pCardData->hSCardCtx, pCardData->hScard);
    if (!context->m_pSmartcard || !context->m_pSmartcard->isValid()) {
        // An object that reports itself invalid is dropped at once, so a non-null m_pSmartcard
        // means that the build got past this check.
        context->m_pSmartcard.reset();
        return SCARD_E_UNEXPECTED;
    }
    importContainers(context, context->m_pSmartcard.get());
    return SCARD_S_SUCCESS;
}

SmartcardInterface* getContextSmartcard(PCARD_DATA pCardData)
{
    CardDataContext* context = contextOf(pCardData);
    // A context without a card object gives null even when the handles have changed: this function
    // replaces an existing object but never makes the first one.
    if (!context || !context->m_pSmartcard) return nullptr;
    if (pCardData->hScard == context->m_hScard && pCardData->hSCardCtx == context->m_hSCardCtx)
        return context->m_pSmartcard.get();
    // New handles: the card object is rebuilt and every PIN state of the context is lost.
    std::string readerName = readerNameOf(pCardData->hSCardCtx, pCardData->hScard);
    resetCardDataContext(pCardData);
    createContextSmartcard(pCardData);
    context->m_sReaderName = readerName;
    if (context->m_pSmartcard) context->m_pSmartcard->initFileSystem(context->m_store);
    // Null when the rebuild failed, since createContextSmartcard has then dropped the object.
    return context->m_pSmartcard.get();
}

DWORD followContextCard(PCARD_DATA pCardData)
{
    CardDataContext* context = contextOf(pCardData);
    if (!context || context->m_bNoCardMode) return SCARD_S_SUCCESS;
    // Once the card is known to have left, this check is skipped and each call goes straight to
    // the attempt to rebuild, until one succeeds.
    if (!context->m_bCardLeft) {
        // A context whose card object was never built counts as success: there is nothing that
        // could belong to another card.
        if (!context->m_pSmartcard || context->m_pSmartcard->isBuiltForCardInReader()) return SCARD_S_SUCCESS;
        logInfo(g_pLogger.get(),
                L"CardDataContext: the card in the reader is not the one this context was built "
                L"for; what it held of that card is dropped");
        resetCardDataContext(pCardData);
        context->m_bCardLeft = true;
    }
    // A handle that still reports the card gone (not reconnected yet) reaches no card to build for.
    DWORD state = 0, protocol = 0;
    namespace pf = scframework::platform;
    scframework::iso7816::LoggerPcscTracer tracer(g_pLogger.get());
    // Only the status code matters here. The name and ATR buffers are null, and the state and
    // protocol values are not used.
    const LONG status = pf::checkedPcsc({"SCardStatusW", &tracer}, &pf::Pcsc::status, pCardData->hScard, nullptr,
                                        nullptr, &state, &protocol, nullptr, nullptr);
    if (status != SCARD_S_SUCCESS) return SCARD_W_REMOVED_CARD;
    std::string readerName = readerNameOf(pCardData->hSCardCtx, pCardData->hScard);
    DWORD rc = createContextSmartcard(pCardData);
    context->m_sReaderName = readerName;
    // The card object may be dereferenced here because a successful createContextSmartcard leaves
    // a valid one behind.
    if (rc == SCARD_S_SUCCESS) rc = context->m_pSmartcard->initFileSystem(context->m_store);
    if (rc != SCARD_S_SUCCESS) {
        // Nothing half-built answers, and the next call builds again. For the host the card it acquired is gone
        // (it acquires the new one afresh), whatever stopped this build.
        resetCardDataContext(pCardData);
        logInfo(g_pLogger.get(), L"CardDataContext: the card now in the reader could not be read (0x%08X)", rc);
        return SCARD_W_REMOVED_CARD;
    }
    // Cleared only after both the card object and the file system are in place, so a failure
    // before this point keeps the context in its retry state.
    context->m_bCardLeft = false;
    logInfo(g_pLogger.get(), L"CardDataContext: built anew for the card now in the reader");
    return SCARD_S_SUCCESS;
}

// True when either PIN id counts as authenticated, by its own flag or by that of the PIN it is
// linked to. An id outside the valid range is treated as not authenticated.
bool isPinAuthenticated(PCARD_DATA pCardData, DWORD pinId, DWORD altPinId)
{
    const CardDataContext* c = contextOf(pCardData);
    if (!c) return false;
    // Indexes the arrays directly, so callers test the id with isPinId first. One link is
    // followed, not a chain: if PIN 3 links to PIN 1 and only PIN 1 is authenticated, PIN 3 counts
    // as authenticated as well.
    auto flagOf = [c](DWORD id) {
        if (c->m_abAuthenticated[id]) return true;
        const DWORD link = c->m_adwLinkedPinId[id];
        return isPinId(link) && c->m_abAuthenticated[link] != 0;
    };
    if (isPinId(pinId) && flagOf(pinId)) return true;
    if (altPinId == 0xFF || altPinId == 0xFFFFFFFFu || !isPinId(altPinId)) return false;
    return flagOf(altPinId);
}

void setPinAuthenticated(PCARD_DATA pCardData, DWORD pinId, bool value)
{
    CardDataContext* c = contextOf(pCardData);
    if (!c) return;
    // Both values address every PIN and always clear, even when value is true. The links go too,
    // while the session PIN marks stay.
    if (pinId == 0xFFFFFFFFu || pinId == 0xFF) {
        for (int i = 0; i < 8; ++i) {
            c->m_abAuthenticated[i] = 0;
            c->m_adwLinkedPinId[i] = 0;
        }
        return;
    }
    if (!isPinId(pinId)) return;
    c->m_abAuthenticated[pinId] = value ? 1 : 0;
    const DWORD link = c->m_adwLinkedPinId[pinId];
    // The linked PIN follows the change. With PIN 3 linked to PIN 1, setting either value on 3
    // writes it to both; clearing also cuts the link in both directions, so a later login to one
    // no longer vouches for the other.
    if (isPinId(link)) {
        c->m_abAuthenticated[link] = value ? 1 : 0;
        if (!value) {
            c->m_adwLinkedPinId[pinId] = 0;
            c->m_adwLinkedPinId[link] = 0;
        }
    }
}

void dumpCardDataContext(const CardDataContext* context)
{
    if (!context) return;
    auto* log = g_pLogger.get();
    logInfoRaw(log, L"\tContainer Map:");
    // An entry with key size 0 is shown as empty: the slot is in the map but has no key size
    // recorded.
    for (const auto& [index, entry] : context->m_store.m_containerMap)
        logInfoRaw(log, L"\t\t%d\t%hs (flags : 0x%02X, Empty : %u)", static_cast<int>(index), entry.name,
                   static_cast<unsigned>(entry.flags), entry.keySize == 0 ? 1u : 0u);
    logInfoRaw(log, L"\tDir List:");
    for (const DirectoryRecord& dir : context->m_store.m_rootDirectory.directories) {
        logInfoRaw(log, L"\t\t%hs", dir.name.text);
        for (const FileRecord& file : dir.files) logInfoRaw(log, L"\t\t\t%hs", file.name.text);
    }
    logInfoRaw(log, L"\tFiles List:");
    for (const FileRecord& file : context->m_store.m_rootDirectory.files) logInfoRaw(log, L"\t\t%hs", file.name.text);
}

void dumpCardData(PCARD_DATA pCardData, bool withContext)
{
    auto* log = g_pLogger.get();
    // The dump queries the reader and builds strings, so it stops here unless the log level is
    // above 3.
    if (!log || log->level() <= 3 || !pCardData) return;
    static const wchar_t kRule[] = L"\t--------------------------------------------------------------------------";
    logInfoRaw(log, kRule);
    logInfoRaw(log, L"\tpCardData->dwVersion = 0x%.8X, pCardData->hScard = 0x%p, pCardData->hSCardCtx = 0x%p",
               pCardData->dwVersion, reinterpret_cast<const void*>(pCardData->hScard),
               reinterpret_cast<const void*>(pCardData->hSCardCtx));
    std::string atr = "Invalid ATR";
    // The length is checked before the bytes are read, because the count comes from the host.
    // Outside 1 to 36 the placeholder text is logged instead.
    if (pCardData->pbAtr && pCardData->cbAtr >= 1 && pCardData->cbAtr <= 36)
        atr = scframework::core::bytesToHex(pCardData->pbAtr, pCardData->cbAtr);
    static const WCHAR kNone[] = {0};
    // Gives the format string an empty text in place of a null pointer.
    const WCHAR* cardName = pCardData->pwszCardName ? pCardData->pwszCardName : kNone;
    logInfoRaw(log, L"\tpCardData->pwszCardName = %s, pCardData->cbAtr = %d, pCardData->pbAtr = %hs", cardName,
               static_cast<int>(pCardData->cbAtr), atr);
    logInfoRaw(log, L"\tpCardData->pvVendorSpecific = 0x%p", pCardData->pvVendorSpecific);
    if (pCardData->hScard && pCardData->hSCardCtx) {
        BYTE name[1024];
        DWORD size = sizeof name;
        namespace pf = scframework::platform;
        scframework::iso7816::LoggerPcscTracer tracer(g_pLogger.get());
        // A name that does not fit the 1024 bytes makes the query fail, and the line is then left
        // out.
        if (pf::checkedPcsc({"SCardGetAttrib", &tracer}, &pf::Pcsc::getAttrib, pCardData->hScard,
                            SCARD_ATTR_DEVICE_FRIENDLY_NAME_W, name, &size) == SCARD_S_SUCCESS) {
            scframework::platform::WString friendly;
            // Joins byte pairs, low byte first, into UTF-16 units: 0x41 0x00 gives the letter A.
            // The bound i + 1 < size ignores an odd last byte, and the loop ends at a zero unit or
            // at the returned size, so a missing terminator does no harm.
            for (DWORD i = 0; i + 1 < size; i += 2) {
                WCHAR unit = static_cast<WCHAR>(name[i] | (name[i + 1] << 8));
                if (!unit) break;
                friendly.push_back(unit);
            }
            logInfoRaw(log, L"\tReader Name = %s", friendly.c_str());
        }
        // Inside the handle test, so a CARD_DATA without both handles gets no context dump either.
        if (withContext) dumpCardDataContext(contextOf(pCardData));
    }
    logInfoRaw(log, kRule);
}

}  // namespace tessel::minidriver
