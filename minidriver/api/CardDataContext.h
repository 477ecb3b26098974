// The per-card context that the host keeps in CARD_DATA.pvVendorSpecific: handles, PIN state,
// container and agreement maps, the file store and the card object, serialised by a critical section.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "minidriver/api/FileStore.h"
#include "minidriver/card/SmartcardInterface.h"
#include "minidriver/context/ContextStore.h"
#include "minidriver/context/HostAllocator.h"
#include "platform/Minidriver.h"

namespace tessel::minidriver {

class MinidriverSettings;

/// The PIN ids a card may name (PIN_ID): ROLE_USER and ROLE_ADMIN first; ROLE_EVERYONE (0) needs no PIN and
/// MAX_PINS bounds the others.
inline constexpr DWORD kFirstPinId = ROLE_USER;
inline constexpr DWORD kLastPinId = MAX_PINS - 1;
inline constexpr bool isPinId(DWORD id)
{
    return id >= kFirstPinId && id <= kLastPinId;
}

struct AgreementEntry
{
    explicit AgreementEntry(const HostAllocator<unsigned char>& a) : secret(a) {}
    HostVector<unsigned char> secret;
    uint32_t secretLength = 0;
};

class CardDataContext
{
public:
    explicit CardDataContext(PCARD_DATA pCardData);
    ~CardDataContext();
    CardDataContext(const CardDataContext&) = delete;
    CardDataContext& operator=(const CardDataContext&) = delete;

    /// Releases the members: links, maps, card object, file store, reader name.
    void clear();

    SCARDCONTEXT m_hSCardCtx = 0;
    SCARDHANDLE m_hScard = 0;
    std::string m_sReaderName;
    std::atomic<uint8_t> m_bChallengeIssued{0};
    uint8_t m_abAuthenticated[8] = {};
    uint8_t m_abSessionPinIssued[8] = {};
    uint8_t m_bNoCardMode = 0;
    /// The card this record was built for left its reader while the host's handle reached no other card: the
    /// record holds nothing of it any more, and each call tries to build it anew for the card the handle reaches.
    bool m_bCardLeft = false;
    uint32_t m_adwLinkedPinId[8] = {};
    /// The file store and the container map (m_store.m_rootDirectory, m_store.m_containerMap): the card object is
    /// handed it with each call that reads or fills them, and never keeps it.
    ContextStore m_store;
    HostMap<uint8_t, AgreementEntry> m_agreementMap;
    std::unique_ptr<SmartcardInterface> m_pSmartcard;
    HWND m_hParentWindow = nullptr;
    std::wstring m_wsPinContextString;
    /// The settings under the card's registered name, for this card only (null: the process-wide ones).
    std::unique_ptr<MinidriverSettings> m_pCardSettings;
    /// The owner id of the session keys this context makes: they serve this context only.
    uint64_t m_qwSessionKeyOwner = 0;
    /// A critical section is recursive for its owning thread.
    std::recursive_mutex m_criticalSection;

    HostAllocator<unsigned char> allocator() const { return m_store.allocator(); }
    /// The settings this card reads.
    MinidriverSettings* settings() const;
    /// Whether the check value still matches this record (it is cleared when the record is destroyed).
    bool isIntact() const;

private:
    /// A value derived from the record's own address, written by the constructor and wiped by the destructor.
    uint64_t m_qwCheckValue;
};

/// What a CARD_DATA's pvVendorSpecific holds.
enum class ContextState {
    None,     ///< NULL: no record (yet, or any more)
    Live,     ///< a record of this library, alive and intact
    Foreign,  ///< something else: forged, freed, or overwritten; never dereferenced
};

/// Looks pvVendorSpecific up among the live records of this process before it is used; out is set only
/// for a live record.
ContextState lookupContext(PCARD_DATA pCardData, CardDataContext** out);
/// The log line of a refused pvVendorSpecific, with its value.
void logForeignContext(PCARD_DATA pCardData);

/// The record of a CARD_DATA, or null when there is none or pvVendorSpecific is not one of ours.
CardDataContext* contextOf(PCARD_DATA pCardData);

/// Builds the card object for the handles of a context: installed by the library (the card model) or by
/// a test build (a scripted card).
using SmartcardFactory = std::unique_ptr<SmartcardInterface> (*)(SCARDCONTEXT hContext, SCARDHANDLE hCard);
void setSmartcardFactory(SmartcardFactory factory);

DWORD createCardDataContext(PCARD_DATA pCardData, DWORD dwFlags);
DWORD deleteCardDataContext(PCARD_DATA pCardData);
DWORD resetCardDataContext(PCARD_DATA pCardData);
DWORD createContextSmartcard(PCARD_DATA pCardData);
SmartcardInterface* getContextSmartcard(PCARD_DATA pCardData);
/// Keeps the record to the card in the reader, before any entry point answers from it: when the card its
/// object was built for is no longer there (taken out, swapped for another, of the same ATR or not), everything
/// the record holds of that card goes (file store, containers, agreements, PIN and session-PIN states, the card
/// object), and the record is built anew for the card the host's handle reaches now. SCARD_W_REMOVED_CARD while
/// the handle reaches no card (until the host reconnects it or passes another) or the new card cannot be read;
/// the next call then tries again.
DWORD followContextCard(PCARD_DATA pCardData);

/// The reader name (UTF-8) of a card handle; empty when SCardStatusW fails.
std::string readerNameOf(SCARDCONTEXT hContext, SCARDHANDLE hCard);

bool isPinAuthenticated(PCARD_DATA pCardData, DWORD pinId, DWORD altPinId);
void setPinAuthenticated(PCARD_DATA pCardData, DWORD pinId, bool value);

/// The CARD_DATA dump written by the entry points when logging is on.
void dumpCardData(PCARD_DATA pCardData, bool withContext);
void dumpCardDataContext(const CardDataContext* context);

/// The container map operations by CARD_DATA: each is the context store's, for a record without a context of this
/// library SCARD_E_UNEXPECTED (md_getContainer: SCARD_E_NO_KEY_CONTAINER, isContainerPresent: false).
DWORD md_setContainer(PCARD_DATA pCardData, uint8_t index, uint32_t keySpec, uint32_t keySize, uint8_t pinId,
                      const std::string& name, const std::vector<unsigned char>& keyId,
                      const std::vector<unsigned char>& publicKey);
DWORD md_removeContainer(PCARD_DATA pCardData, uint8_t index);
DWORD md_getContainer(PCARD_DATA pCardData, uint8_t index, std::vector<unsigned char>& keyId, std::string& name,
                      bool& empty);
DWORD md_setContainerPublicKey(PCARD_DATA pCardData, uint8_t index, const unsigned char* data, size_t size);
DWORD md_findContainerByKeyId(PCARD_DATA pCardData, const std::vector<unsigned char>& keyId, uint8_t* index,
                              const char** name);
bool isContainerPresent(PCARD_DATA pCardData, uint8_t index);
/// Stores an agreement secret (already protected) under the handle passed in when it names an entry, else
/// under a free handle 1 to 255 passed back. When every handle is taken the call fails with
/// SCARD_E_NO_MEMORY: a live secret is never replaced by a new agreement.
DWORD md_addAgreement(PCARD_DATA pCardData, uint8_t& handle, const unsigned char* secret, size_t size,
                      uint32_t secretLength);

/// The GUID text form of container names and card identifiers.
struct GuidValue
{
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};
    bool valid = false;
};
GuidValue parseGuidText(const std::string& text);
std::string formatGuidText(const GuidValue& guid);

}  // namespace tessel::minidriver
