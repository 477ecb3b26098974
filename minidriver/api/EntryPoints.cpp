// CardAcquireContext, CardDeleteContext and the file entry points of the CARD_DATA function table.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/ConversionHelpers.h"
#include "minidriver/api/EntryFrame.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/FileStore.h"
#include "minidriver/api/Globals.h"
#include "minidriver/card/Capabilities.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "platform/pcsc/PcscCall.h"
#include "scframework/core/Logger.h"
#include "scframework/core/StringUtils.h"
#include "scframework/iso7816/TransportLog.h"

namespace tessel::minidriver {

using scframework::core::g_pLogger;
using scframework::core::logInfo;
using scframework::core::logInfoRaw;
using scframework::core::logTrace;

namespace {

// Acquires and deletes card contexts and reads, writes, creates, deletes and lists the files and
// directories behind them. The file functions give an EntryFrame their argument checks, record
// checks and body, and the frame runs them in that order with the record locked. Rights are
// decided from the authentication flags in the record before file data is asked of the card.
// Changes go to the card first and to the host-side store second, so a refused card command leaves
// the store unchanged. CardAcquireContext comes before the rest: it makes the record and fills the
// function table.
constexpr DWORD kSupportedVersion = 7;

// Keeps a null name from reaching the %S conversion in the entry lines.
const char* orNull(const char* name)
{
    return name ? name : "NULL";
}

// File bodies that only a PIN holder may read are not written to the log; their size is.
bool bodyMayBeLogged(DWORD accessCondition)
{
    return accessCondition != UserWriteExecuteAc && accessCondition != UserReadWriteAc &&
           accessCondition != AdminReadWriteAc;
}

// Tests the log level before the hex text is built, so a quiet log costs no conversion of a large
// body.
void logBody(const wchar_t* hexFormat, DWORD accessCondition, const unsigned char* data, size_t size)
{
    auto* log = g_pLogger.get();
    if (!log || log->level() <= 3) return;
    if (bodyMayBeLogged(accessCondition))
        logInfoRaw(log, hexFormat, scframework::core::bytesToHex(data, size));
    else
        logInfoRaw(log, L"\t(protected file, %lu bytes)", static_cast<unsigned long>(size));
}

// The administrator counts as a user, and so does whoever has verified the PIN linked to entry 1.
// isPinId is tested before link is used as an index, which keeps the lookup inside the flag array.
bool userTest(const CardDataContext* c)
{
    const DWORD link = c->m_adwLinkedPinId[1];
    return c->m_abAuthenticated[ROLE_USER] || c->m_abAuthenticated[ROLE_ADMIN] ||
           (isPinId(link) && c->m_abAuthenticated[link]);
}

// Same scheme as userTest, but a verified user alone is not enough.
bool adminTest(const CardDataContext* c)
{
    const DWORD link = c->m_adwLinkedPinId[ROLE_ADMIN];
    return c->m_abAuthenticated[ROLE_ADMIN] || (isPinId(link) && c->m_abAuthenticated[link]);
}

// A file of the write-and-execute kind is refused even to a verified user or administrator.
// Conditions not named here are readable by everyone.
bool readAllowed(const CardDataContext* c, DWORD ac)
{
    switch (ac) {
        case AdminReadWriteAc:
            return adminTest(c);
        case UserReadWriteAc:
            return userTest(c);
        case UserWriteExecuteAc:
            return false;
        default:
            return true;
    }
}

// Writing or deleting a file that everyone reads but only the administrator may change, or that only
// the administrator uses, needs the administrator; the user test has run before.
bool changeAllowed(const CardDataContext* c, DWORD ac)
{
    // For the other conditions the earlier user test is the whole check, so this function must not
    // be used without requireUser before it.
    return (ac != EveryoneReadAdminWriteAc && ac != AdminReadWriteAc) || adminTest(c);
}

// InvalidAc needs its own refusal, since readAllowed would let it through by its default case.
bool infoAllowed(const CardDataContext* c, DWORD ac)
{
    if (ac == InvalidAc) return false;
    return readAllowed(c, ac);
}

// Without a capabilities object the limit is 65535 bytes.
DWORD maxFileSize()
{
    return g_pCapabilities ? g_pCapabilities->getMaxFileSize() : 0xFFFF;
}
// Without a capabilities object the card counts as writable.
bool readOnly()
{
    return g_pCapabilities && g_pCapabilities->isReadOnly();
}

/// The first record check of every function that writes, creates or deletes: a verified user.
DWORD requireUser(CardDataContext* context)
{
    return userTest(context) ? SCARD_S_SUCCESS : SCARD_W_SECURITY_VIOLATION;
}

/// A file about to be written or deleted.
struct FileChange
{
    // Filled by the record checks and read by the function's body afterwards, so names are
    // converted once and both steps work on the same file.
    std::string dir, name;
    DWORD accessCondition = 0;
};

/// The record checks of a change to a file: a verified user, the file, and the file's own change right decide
/// inside the record, before its card object is looked up.
auto fileChangeChecks(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, FileChange& change)
{
    // The pointers are captured by value but change by reference, so the caller's FileChange must
    // outlive the frame's run. It is filled in even when the last check then refuses.
    return [=, &change](CardDataContext* context) -> DWORD {
        if (DWORD rc = requireUser(context)) return rc;
        change.dir = toStoreName(pszDirectoryName);
        change.name = toStoreName(pszFileName);
        FileRecord* file = nullptr;
        if (DWORD rc = md_findFile(pCardData, change.dir, change.name, &file)) return rc;
        // The condition is copied rather than the record pointer kept, because the card object is
        // looked up between this check and the function's body.
        change.accessCondition = file->accessCondition;
        return changeAllowed(context, change.accessCondition) ? SCARD_S_SUCCESS : SCARD_W_SECURITY_VIOLATION;
    };
}

// Expects dwVersion to be negotiated already, since it decides how much of the caller's structure
// is written.
void fillFunctionTable(PCARD_DATA p)
{
    p->pfnCardDeleteContext = CardDeleteContext;
    p->pfnCardQueryCapabilities = CardQueryCapabilities;
    p->pfnCardAuthenticatePin = CardAuthenticatePin;
    p->pfnCardReadFile = CardReadFile;
    p->pfnCardEnumFiles = CardEnumFiles;
    p->pfnCardGetFileInfo = CardGetFileInfo;
    p->pfnCardQueryFreeSpace = CardQueryFreeSpace;
    p->pfnCardQueryKeySizes = CardQueryKeySizes;
    p->pfnCardGetContainerInfo = CardGetContainerInfo;
    p->pfnCardDeleteContainer = CardDeleteContainer;
    p->pfnCardCreateContainer = CardCreateContainer;
    p->pfnCardCreateDirectory = CardCreateDirectory;
    p->pfnCardDeleteDirectory = CardDeleteDirectory;
    p->pfnCardCreateFile = CardCreateFile;
    p->pfnCardWriteFile = CardWriteFile;
    p->pfnCardDeleteFile = CardDeleteFile;
    p->pfnCardGetChallenge = CardGetChallenge;
    p->pfnCardAuthenticateChallenge = CardAuthenticateChallenge;
    p->pfnCardDeauthenticate = CardDeauthenticate;
    p->pfnCardUnblockPin = CardUnblockPin;
    p->pfnCardChangeAuthenticator = CardChangeAuthenticator;
    p->pvUnused3 = nullptr;
    p->pvUnused4 = nullptr;
    p->pfnCardSignData = CardSignData;
    // A null entry tells the caller that the operation is not offered. Without a capabilities
    // object, both RSA decryption and key agreement are left out.
    p->pfnCardRSADecrypt = g_pCapabilities && g_pCapabilities->supportsRsaDecrypt() ? CardRSADecrypt : nullptr;
    p->pfnCardConstructDHAgreement =
        g_pCapabilities && g_pCapabilities->supportsKeyAgreement() ? CardConstructDHAgreement : nullptr;
    if (kSupportedVersion >= 5) {
        p->pfnCardDeriveKey = CardDeriveKey;
        p->pfnCardDestroyDHAgreement = CardDestroyDHAgreement;
    }
    // The later fields are written only when the negotiated version says that the structure has
    // them.
    if (p->dwVersion >= 6) {
        p->pfnCardGetChallengeEx = CardGetChallengeEx;
        p->pfnCardAuthenticateEx = CardAuthenticateEx;
        p->pfnCardChangeAuthenticatorEx = CardChangeAuthenticatorEx;
        p->pfnCardDeauthenticateEx = CardDeauthenticateEx;
        p->pfnCardGetContainerProperty = CardGetContainerProperty;
        p->pfnCardSetContainerProperty = CardSetContainerProperty;
        p->pfnCardGetProperty = CardGetProperty;
        p->pfnCardSetProperty = CardSetProperty;
    }
    if (p->dwVersion >= 7) {
        p->pfnMDImportSessionKey = MDImportSessionKey;
        p->pfnMDEncryptData = MDEncryptData;
        p->pfnCardImportSessionKey = CardImportSessionKey;
        p->pfnCardGetSharedKeyHandle = CardGetSharedKeyHandle;
        p->pfnCardGetAlgorithmProperty = CardGetAlgorithmProperty;
        p->pfnCardGetKeyProperty = CardGetKeyProperty;
        p->pfnCardSetKeyProperty = CardSetKeyProperty;
        p->pfnCardDestroyKey = CardDestroyKey;
        p->pfnCardProcessEncryptedData = CardProcessEncryptedData;
        p->pfnCardCreateContainerEx = CardCreateContainerEx;
    }
}

}  // namespace

// Walks the ATR's chain of interface bytes and accepts it only when the computed length equals
// cbAtr. For 3B 02 14 50, the second byte announces no interface bytes and two historical ones, so
// 2 + 2 = 4 matches.
DWORD checkAtrSyntax(const BYTE* pbAtr, DWORD cbAtr)
{
    // The upper limit also keeps the copy below inside the 32-byte array.
    if (!pbAtr || cbAtr < 2 || cbAtr > 32) return SCARD_E_INVALID_PARAMETER;
    BYTE atr[32];
    std::memcpy(atr, pbAtr, cbAtr);
    if (atr[0] != 0x3B && atr[0] != 0x3F) return SCARD_E_UNKNOWN_CARD;
    DWORD offset = 2;
    // The high half of the second byte flags which interface bytes follow; the low half counts the
    // historical bytes at the end.
    unsigned y = atr[1] >> 4;
    const unsigned historical = atr[1] & 0x0F;
    bool tck = false;
    for (;;) {
        // Bits 1, 2 and 4 each announce one byte, which is stepped over without looking at its
        // value. The bound is tested each time, so a truncated ATR is refused before any read past
        // its end.
        for (unsigned bit : {1u, 2u, 4u}) {
            if (!(y & bit)) continue;
            if (offset >= cbAtr) return SCARD_E_INVALID_PARAMETER;
            ++offset;
        }
        if (!(y & 8)) break;
        if (offset >= cbAtr) return SCARD_E_INVALID_PARAMETER;
        const BYTE td = atr[offset++];
        // Naming a protocol other than T=0 makes a check byte mandatory at the end. In 3B 80 80 01
        // 01, the bytes 80 and 01 form the chain, 01 sets tck, and 4 + 0 + 1 = 5 matches the
        // length.
        if (td & 0x0F) tck = true;
        y = td >> 4;
        if (y == 0) break;
    }
    // Both missing and surplus bytes fail here.
    if (offset + historical + (tck ? 1 : 0) != cbAtr) return SCARD_E_INVALID_PARAMETER;
    return SCARD_S_SUCCESS;
}

// Runs the deferred initialisation, checks the arguments, makes the record and its card object,
// loads the file system and publishes the function table last. Every failure after the record is
// adopted leads the frame to destroy it again.
DWORD WINAPI CardAcquireContext(PCARD_DATA pCardData, DWORD dwFlags)
{
    // One span for the deferred initialisation and the acquisition: a cache lock that stalls the one is not
    // waited for again by the other.
    scframework::cache::CacheCallScope cacheScope;
    logTrace(g_pLogger.get(), L">DllDeferredInit");
    try {
        // Runs before the frame takes the entry lock and outside its exception handling, so it
        // needs a handler of its own here. A failure returns without entry and exit lines.
        runDeferredInitOnce();
    } catch (...) {
        return SCARD_F_UNKNOWN_ERROR;
    }
    logTrace(g_pLogger.get(), L"<DllDeferredInit\r\n");

    // The entry lock is held for the whole acquisition, card input and output included.
    EntryFrame frame(pCardData, L"CardAcquireContext", EntryLock::WholeCall);
    // The line is written before pCardData has been checked, hence the null tests in it.
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, dwFlags = 0x%.8X, hSCard = 0x%p, hSCardCtx = 0x%p)",
                         static_cast<void*>(pCardData), dwFlags,
                         reinterpret_cast<void*>(pCardData ? pCardData->hScard : 0),
                         reinterpret_cast<void*>(pCardData ? pCardData->hSCardCtx : 0));
    };
    const bool noCard = dwFlags == CARD_SECURE_KEY_INJECTION_NO_CARD_MODE;
    // May read pCardData freely because the frame has refused a null one by then. The order of the
    // tests decides which error a caller with several wrong fields sees.
    const auto arguments = [&]() -> DWORD {
        if (!pCardData->pfnCspAlloc || !pCardData->pfnCspFree || !pCardData->pfnCspReAlloc)
            return SCARD_E_INVALID_PARAMETER;
        if (dwFlags != 0 && dwFlags != CARD_SECURE_KEY_INJECTION_NO_CARD_MODE) return SCARD_E_INVALID_PARAMETER;
        // The mode without a card serves key injection, which a read-only card cannot take.
        if (noCard && readOnly()) return SCARD_E_UNSUPPORTED_FEATURE;
        // Only the mode without a card may leave the handles and the ATR unset.
        if (!noCard) {
            if (!pCardData->hSCardCtx || !pCardData->hScard) return SCARD_E_INVALID_HANDLE;
            DWORD atrCheck = checkAtrSyntax(pCardData->pbAtr, pCardData->cbAtr);
            if (atrCheck) return atrCheck;
        }
        if (!pCardData->pwszCardName) return SCARD_E_INVALID_PARAMETER;
        // A caller below version 7 is refused, while a newer one is brought down to 7 in the body:
        // a request for 9 continues as 7.
        if (pCardData->dwVersion < kSupportedVersion) return ERROR_REVISION_MISMATCH;
        return SCARD_S_SUCCESS;
    };
    // The record does not exist before this call: no challenge flag to clear.
    return frame.run(
        entryLine, Prologue().checking(arguments).noRecord().withoutContextDump(),
        [&]() -> DWORD {
            logInfoRaw(g_pLogger.get(), L"\tRequestedversion = %lu", static_cast<unsigned long>(pCardData->dwVersion));
            if (pCardData->dwVersion > kSupportedVersion) pCardData->dwVersion = kSupportedVersion;
            logInfoRaw(g_pLogger.get(), L"\tNegotiated version = %lu",
                       static_cast<unsigned long>(pCardData->dwVersion));

            namespace pf = scframework::platform;
            scframework::iso7816::LoggerPcscTracer tracer(g_pLogger.get());
            // The handle may be zero in the mode without a card; there is then no connection to
            // query.
            if (pCardData->hScard) {
                WCHAR readers[256];
                DWORD readersLen = 256, state = 0, protocol = 0, atrLen = 32;
                BYTE atr[32];
                const LONG status = pf::checkedPcsc({"SCardStatusW", &tracer}, &pf::Pcsc::status, pCardData->hScard,
                                                    readers, &readersLen, &state, &protocol, atr, &atrLen);
                logInfo(g_pLogger.get(), L"CardAcquireContext::SCardStatus (Return = 0x%08X)",
                        static_cast<DWORD>(status));
                // Another user of the reader may have reset the card, and the handle then stays
                // unusable until it is reconnected. SCARD_LEAVE_CARD avoids a further reset. The
                // outcome is only logged, so a failed reconnection shows up in the card steps
                // below.
                if (static_cast<DWORD>(status) == SCARD_W_RESET_CARD) {
                    DWORD active = 0;
                    const LONG re = pf::checkedPcsc({"SCardReconnect", &tracer}, &pf::Pcsc::reconnect,
                                                    pCardData->hScard, SCARD_SHARE_SHARED,
                                                    SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &active);
                    logInfo(g_pLogger.get(),
                            L"CardAcquireContext::SCardReconnect (ActiveProtocol = %d / Return = 0x%08X)",
                            static_cast<int>(active), static_cast<DWORD>(re));
                }
            }
            // The card's registered name decides the registry key of its settings, for this card only.
            std::wstring cardKeyPath;
            if (pCardData->pbAtr && pCardData->cbAtr) {
                std::vector<std::wstring> cards;
                const LONG list = pf::checkedPcsc({"SCardListCardsW", &tracer}, &pf::Pcsc::listCards, 0,
                                                  pCardData->pbAtr, pCardData->cbAtr, cards);
                logInfo(g_pLogger.get(), L"CardAcquireContext::SCardListCards (Return = 0x%08X)",
                        static_cast<DWORD>(list));
                // The first registered name is taken when several match the ATR. With no match the
                // path stays empty, and the record gets no settings of its own.
                if (static_cast<DWORD>(list) == SCARD_S_SUCCESS && !cards.empty())
                    cardKeyPath = std::wstring(MinidriverSettings::kCardKeyRoot) + cards.front();
            }
            logInfoRaw(g_pLogger.get(), L"\t=> CertificationMode : %d",
                       g_pSettings && g_pSettings->getCertificationMode() ? 1 : 0);

            // Clears what the caller left in the field, so no earlier value is there when the new
            // record is made.
            pCardData->pvVendorSpecific = nullptr;
            DWORD step = createCardDataContext(pCardData, dwFlags);
            if (step) return step;
            // Held from here to the end of the call; the frame destroys the record when the call fails.
            frame.adopt(contextOf(pCardData));
            CardDataContext* context = frame.context();
            // Set before the card object is created, so the settings are already in the record at
            // that point.
            if (g_pSettings && !cardKeyPath.empty())
                context->m_pCardSettings = std::make_unique<MinidriverSettings>(*g_pSettings, cardKeyPath);
            step = createContextSmartcard(pCardData);
            if (step) return step;
            SmartcardInterface* card = nullptr;
            if ((step = frame.card(card))) return step;
            // Without a card there is no file system to load into the store.
            if (!noCard) {
                step = card->initFileSystem(context->m_store);
                if (step) return step;
            }
            // Comes last, so a failed acquisition leaves the caller's function pointers as they
            // were.
            fillFunctionTable(pCardData);
            return SCARD_S_SUCCESS;
        },
        false);
}

// Uses the frame without a prologue: it holds the entry lock throughout but does not enter the
// record's critical section, which goes away with the record.
DWORD WINAPI CardDeleteContext(PCARD_DATA pCardData)
{
    EntryFrame frame(pCardData, L"CardDeleteContext", EntryLock::WholeCall);
    // Deleting works also after the module was detached, and uses no challenge flag.
    return frame.run(
        [&] {
            return entryText(L"(pCardData = 0x%p pCardData->hScard = 0x%p pCardData->hSCardCtx = 0x%p)",
                             static_cast<void*>(pCardData), reinterpret_cast<void*>(pCardData ? pCardData->hScard : 0),
                             reinterpret_cast<void*>(pCardData ? pCardData->hSCardCtx : 0));
        },
        [&]() -> DWORD {
            // With no prologue to do it, the null test belongs here, before the dump reads the
            // structure.
            if (!pCardData) return SCARD_E_INVALID_PARAMETER;
            if (currentLogLevel() != 0) dumpCardData(pCardData, true);
            const DWORD rc = deleteCardDataContext(pCardData);
            // A record that is not one of ours is refused; a missing one is no error.
            return rc == SCARD_E_INVALID_HANDLE ? rc : SCARD_S_SUCCESS;
        },
        false);
}

// Answers from the body held in the store and goes to the card only when that is empty. The read
// right is tested first in both cases, so a body already in memory is guarded like one on the
// card.
DWORD WINAPI CardReadFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags,
                          PBYTE* ppbData, PDWORD pcbData)
{
    EntryFrame frame(pCardData, L"CardReadFile");
    // Cleared before any check, so every refusal leaves a null pointer and a zero size with the
    // caller.
    if (ppbData) *ppbData = nullptr;
    if (pcbData) *pcbData = 0;
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, pszDirectoryName = %S, pszFileName = %S, dwFlags = 0x%.8X, hCard = 0x%p)",
                         static_cast<void*>(pCardData), orNull(pszDirectoryName), orNull(pszFileName), dwFlags,
                         reinterpret_cast<void*>(pCardData ? pCardData->hScard : 0));
    };
    const auto arguments = [&]() -> DWORD {
        if (!ppbData || !pcbData || dwFlags != 0 || !pszFileName || !*pszFileName) return SCARD_E_INVALID_PARAMETER;
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments).card(), [&](EnteredCard& entered) -> DWORD {
        DWORD rc;
        SmartcardInterface* card = entered.card;
        const std::string dir = toStoreName(pszDirectoryName), name = toStoreName(pszFileName);
        FileRecord* file = nullptr;
        if ((rc = md_findFile(pCardData, dir, name, &file))) return rc;
        if (!readAllowed(frame.context(), file->accessCondition)) return SCARD_W_SECURITY_VIOLATION;
        // An empty body means either not loaded yet or really empty. The two are not told apart,
        // so an empty file is read from the card on each call.
        if (file->body.empty()) {
            ByteBuffer data;
            if ((rc = card->readFile(entered.context->m_store, dir, name, data))) return rc;
            // Passing file again lets the update hand back the record that now holds the body,
            // which the code below reads.
            if ((rc = md_updateFile(pCardData, dir, name, data.data(), data.size(), &file))) return rc;
        }
        // An empty file is a success with a null pointer and size 0; nothing is allocated for it.
        if (!file->body.empty()) {
            // The copy comes from the caller's own allocator because the caller releases it. The
            // outputs are set only once this has succeeded.
            PBYTE out = static_cast<PBYTE>(pCardData->pfnCspAlloc(file->body.size()));
            if (!out) return SCARD_E_NO_MEMORY;
            std::memcpy(out, file->body.data(), file->body.size());
            *ppbData = out;
        }
        *pcbData = static_cast<DWORD>(file->body.size());
        if (file->body.empty())
            logInfoRaw(g_pLogger.get(), L"\t{Empty file}");
        else if (bodyMayBeLogged(file->accessCondition))
            logInfoRaw(g_pLogger.get(), L"\tDATA READ (size : %lu): %hs", static_cast<unsigned long>(file->body.size()),
                       scframework::core::bytesToHex(file->body.data(), file->body.size()));
        else
            logInfoRaw(g_pLogger.get(), L"\tDATA READ (size : %lu): (protected file)",
                       static_cast<unsigned long>(file->body.size()));
        return SCARD_S_SUCCESS;
    });
}

// Replaces the whole body of an existing file; fileChangeChecks refuses one that is not there.
DWORD WINAPI CardWriteFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags, PBYTE pbData,
                           DWORD cbData)
{
    EntryFrame frame(pCardData, L"CardWriteFile");
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, pszDirectoryName = %S, pszFileName = %S, dwFlags = 0x%.8X, hCard = 0x%p)",
                         static_cast<void*>(pCardData), orNull(pszDirectoryName), orNull(pszFileName), dwFlags,
                         reinterpret_cast<void*>(pCardData ? pCardData->hScard : 0));
    };
    const auto arguments = [&]() -> DWORD {
        // An empty write still needs a non-null pbData; cbData of 0 then empties the file.
        if (!pbData || dwFlags != 0 || !pszFileName || !*pszFileName) return SCARD_E_INVALID_PARAMETER;
        // The size is tested before the read-only state, so an oversized write to a read-only card
        // reports the size.
        if (cbData > maxFileSize()) return SCARD_E_WRITE_TOO_MANY;
        if (readOnly()) return SCARD_E_UNSUPPORTED_FEATURE;
        return SCARD_S_SUCCESS;
    };
    // Lives in this function, outside the lambdas, because the checks hold a reference to it while
    // the frame runs.
    FileChange change;
    const auto prologue = Prologue().checking(arguments).card(
        Credentials::NotNeeded, fileChangeChecks(pCardData, pszDirectoryName, pszFileName, change));
    return frame.run(entryLine, prologue, [&](EnteredCard& entered) -> DWORD {
        DWORD rc;
        const std::string& dir = change.dir;
        const std::string& name = change.name;
        const DWORD ac = change.accessCondition;
        SmartcardInterface* card = entered.card;
        FileRecord* file = nullptr;
        if (cbData == 0)
            logInfoRaw(g_pLogger.get(), L"\tNO DATA");
        else
            logBody(L"\tDATA TO WRITE : %hs", ac, pbData, cbData);
        ByteBuffer data(pbData, cbData);
        // The card decides first. If it refuses, the store keeps the old body and later reads
        // still agree with the card.
        if ((rc = card->writeFile(entered.context->m_store, dir, name, data))) return rc;
        if ((rc = md_updateFile(pCardData, dir, name, pbData, cbData, &file))) return rc;
        if (cbData == 0)
            logInfoRaw(g_pLogger.get(), L"\t{Empty file}");
        else
            logBody(L"\tDATA WRITTEN : %hs", ac, file->body.data(), file->body.size());
        return SCARD_S_SUCCESS;
    });
}

// Files and directories of the root share one set of names, so the record checks look for a clash
// with both kinds.
DWORD WINAPI CardCreateFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                            DWORD cbInitialCreationSize, CARD_FILE_ACCESS_CONDITION AccessCondition)
{
    EntryFrame frame(pCardData, L"CardCreateFile");
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, pszDirectoryName = %S, pszFileName = %S, AccessCondition = %d)",
                         static_cast<void*>(pCardData), orNull(pszDirectoryName), orNull(pszFileName),
                         static_cast<int>(AccessCondition));
    };
    const auto arguments = [&]() -> DWORD {
        // Names have at most 8 characters: abcdefgh passes, abcdefghi does not. The null and empty
        // tests must come before strlen.
        if (!pszFileName || !*pszFileName || std::strlen(pszFileName) > 8 || !isValidFileName(pszFileName))
            return SCARD_E_INVALID_PARAMETER;
        if (cbInitialCreationSize > maxFileSize()) return SCARD_E_INVALID_PARAMETER;
        if (readOnly()) return SCARD_E_UNSUPPORTED_FEATURE;
        return SCARD_S_SUCCESS;
    };
    std::string dir, name;
    const auto records = [&](CardDataContext* context) -> DWORD {
        if (DWORD r = requireUser(context)) return r;
        dir = toStoreName(pszDirectoryName);
        name = toStoreName(pszFileName);
        // Here not found is the wanted answer. Success means that the name is taken, and any other
        // code is passed on as it is.
        const DWORD found = md_findFile(pCardData, dir, name);
        if (found == SCARD_S_SUCCESS) return ERROR_FILE_EXISTS;
        if (found != SCARD_E_FILE_NOT_FOUND) return found;
        // Inside a directory, that directory must exist and may demand the administrator. In the
        // root, the name must not belong to a directory.
        if (!dir.empty()) {
            DirectoryRecord* d = nullptr;
            if (DWORD r = md_findDirectory(pCardData, dir, &d)) return r;
            if (d->accessCondition == AdminCreateDeleteDirAc && !adminTest(context)) return SCARD_W_SECURITY_VIOLATION;
        } else if (md_findDirectory(pCardData, name) == SCARD_S_SUCCESS) {
            return ERROR_FILE_EXISTS;
        }
        return SCARD_S_SUCCESS;
    };
    const auto prologue = Prologue().checking(arguments).card(Credentials::NotNeeded, records);
    return frame.run(entryLine, prologue, [&](EnteredCard& entered) -> DWORD {
        SmartcardInterface* card = entered.card;
        if (DWORD rc = card->createFile(entered.context->m_store, dir, name, cbInitialCreationSize, AccessCondition))
            return rc;
        // The record starts with an empty body whatever the initial size, which goes to the card
        // only. The first read therefore fetches the content from there.
        return md_addFile(pCardData, dir, name, AccessCondition, nullptr, 0);
    });
}

// The record is removed only after the card has deleted the file, so a failure on the card leaves
// it listed.
DWORD WINAPI CardDeleteFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags)
{
    EntryFrame frame(pCardData, L"CardDeleteFile");
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, pszDirectoryName = %S, pszFileName = %S)", static_cast<void*>(pCardData),
                         orNull(pszDirectoryName), orNull(pszFileName));
    };
    const auto arguments = [&]() -> DWORD {
        if (dwFlags != 0 || !pszFileName || !*pszFileName) return SCARD_E_INVALID_PARAMETER;
        if (readOnly()) return SCARD_E_UNSUPPORTED_FEATURE;
        return SCARD_S_SUCCESS;
    };
    FileChange change;
    const auto prologue = Prologue().checking(arguments).card(
        Credentials::NotNeeded, fileChangeChecks(pCardData, pszDirectoryName, pszFileName, change));
    return frame.run(entryLine, prologue, [&](EnteredCard& entered) -> DWORD {
        if (DWORD rc = entered.card->deleteFile(entered.context->m_store, change.dir, change.name)) return rc;
        return md_removeFile(pCardData, change.dir, change.name);
    });
}

// Any verified user may create a directory here; the access condition given applies to later
// changes in it.
DWORD WINAPI CardCreateDirectory(PCARD_DATA pCardData, LPSTR pszDirectoryName,
                                 CARD_DIRECTORY_ACCESS_CONDITION AccessCondition)
{
    EntryFrame frame(pCardData, L"CardCreateDirectory");
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, pszDirectoryName = %S, AccessCondition = %d)",
                         static_cast<void*>(pCardData), orNull(pszDirectoryName), static_cast<int>(AccessCondition));
    };
    const auto arguments = [&]() -> DWORD {
        if (!pszDirectoryName || !*pszDirectoryName || std::strlen(pszDirectoryName) > 8 ||
            !isValidFileName(pszDirectoryName))
            return SCARD_E_INVALID_PARAMETER;
        if (readOnly()) return SCARD_E_UNSUPPORTED_FEATURE;
        return SCARD_S_SUCCESS;
    };
    std::string dir;
    const auto records = [&](CardDataContext* context) -> DWORD {
        if (DWORD r = requireUser(context)) return r;
        dir = toStoreName(pszDirectoryName);
        if (md_findDirectory(pCardData, dir) == SCARD_S_SUCCESS) return ERROR_FILE_EXISTS;
        // The counterpart of the test in CardCreateFile: a file in the root with this name blocks
        // the directory.
        if (md_findFile(pCardData, "", dir) == SCARD_S_SUCCESS) return ERROR_FILE_EXISTS;
        return SCARD_S_SUCCESS;
    };
    const auto prologue = Prologue().checking(arguments).card(Credentials::NotNeeded, records);
    return frame.run(entryLine, prologue, [&](EnteredCard& entered) -> DWORD {
        if (DWORD rc = entered.card->createDirectory(dir, AccessCondition)) return rc;
        return md_addDirectory(pCardData, dir, AccessCondition);
    });
}

// Removes only an empty directory; the files in it have to be deleted one by one before.
DWORD WINAPI CardDeleteDirectory(PCARD_DATA pCardData, LPSTR pszDirectoryName)
{
    EntryFrame frame(pCardData, L"CardDeleteDirectory");
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, pszDirectoryName = %S)", static_cast<void*>(pCardData),
                         orNull(pszDirectoryName));
    };
    const auto arguments = [&]() -> DWORD {
        if (!pszDirectoryName || !*pszDirectoryName) return SCARD_E_INVALID_PARAMETER;
        if (readOnly()) return SCARD_E_UNSUPPORTED_FEATURE;
        return SCARD_S_SUCCESS;
    };
    std::string dir;
    const auto records = [&](CardDataContext* context) -> DWORD {
        if (DWORD r = requireUser(context)) return r;
        dir = toStoreName(pszDirectoryName);
        DirectoryRecord* d = nullptr;
        if (md_findDirectory(pCardData, dir, &d) != SCARD_S_SUCCESS) return SCARD_E_DIR_NOT_FOUND;
        // Tested before the administrator's right, so a plain user learns that the directory is
        // not empty before being refused for lack of rights.
        if (!d->files.empty()) return ERROR_DIR_NOT_EMPTY;
        if (d->accessCondition == AdminCreateDeleteDirAc && !adminTest(context)) return SCARD_W_SECURITY_VIOLATION;
        return SCARD_S_SUCCESS;
    };
    const auto prologue = Prologue().checking(arguments).card(Credentials::NotNeeded, records);
    return frame.run(entryLine, prologue, [&](EnteredCard& entered) -> DWORD {
        if (DWORD rc = entered.card->deleteDirectory(dir)) return rc;
        return md_removeDirectory(pCardData, dir);
    });
}

// Works from the store alone: its prologue enters the record but asks for no card object. The
// result is a multi-string, each name ending in a zero and one more zero closing the list.
DWORD WINAPI CardEnumFiles(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR* pmszFileNames, LPDWORD pdwcbFileName,
                           DWORD dwFlags)
{
    EntryFrame frame(pCardData, L"CardEnumFiles");
    if (pmszFileNames) *pmszFileNames = nullptr;
    if (pdwcbFileName) *pdwcbFileName = 0;
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, pszDirectoryName = %S, dwFlags = 0x%.8X)", static_cast<void*>(pCardData),
                         orNull(pszDirectoryName), dwFlags);
    };
    const auto arguments = [&]() -> DWORD {
        if (dwFlags != 0 || !pdwcbFileName || !pmszFileNames) return SCARD_E_INVALID_PARAMETER;
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments), [&]() -> DWORD {
        const std::string dir = toStoreName(pszDirectoryName);
        // An empty directory name stands for the root, whose files are the starting choice.
        const HostVector<FileRecord>* files = &frame.context()->m_store.m_rootDirectory.files;
        if (!dir.empty()) {
            DirectoryRecord* d = nullptr;
            if (md_findDirectory(pCardData, dir, &d) != SCARD_S_SUCCESS) return SCARD_E_DIR_NOT_FOUND;
            files = &d->files;
        }
        // A directory without files is reported as an error, not as an empty list.
        if (files->empty()) return SCARD_E_FILE_NOT_FOUND;
        // Listed by name: the store's order depends on how it was filled (from the card, or from what another
        // process left in the shared cache), and a directory must list alike either way.
        std::vector<const char*> sorted;
        sorted.reserve(files->size());
        // Starts at 1 for the closing zero. Two names of six characters need 1 + 7 + 7 = 15 bytes.
        size_t size = 1;
        for (const FileRecord& f : *files) {
            // Only pointers into the store are collected. They stay valid because the record's
            // critical section is held and nothing here changes the store.
            sorted.push_back(f.name.text);
            size += std::strlen(f.name.text) + 1;
        }
        std::sort(sorted.begin(), sorted.end(), [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
        char* out = static_cast<char*>(pCardData->pfnCspAlloc(size));
        if (!out) return SCARD_E_NO_MEMORY;
        // Supplies all the terminators at once, so the loop below copies only the characters and
        // steps over one byte after each name.
        std::memset(out, 0, size);
        size_t pos = 0;
        for (const char* name : sorted) {
            const size_t n = std::strlen(name);
            std::memcpy(out + pos, name, n);
            pos += n + 1;
        }
        *pmszFileNames = out;
        *pdwcbFileName = static_cast<DWORD>(size);
        logInfoRaw(g_pLogger.get(), L"\tFILES NAME (size : %lu): %hs", static_cast<unsigned long>(size),
                   scframework::core::bytesToHex(reinterpret_cast<const unsigned char*>(out), size));
        return SCARD_S_SUCCESS;
    });
}

// Reports size and access condition. The size is taken from the body in the store, so a file not
// loaded yet is read from the card first.
DWORD WINAPI CardGetFileInfo(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                             PCARD_FILE_INFO pCardFileInfo)
{
    EntryFrame frame(pCardData, L"CardGetFileInfo");
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, pszDirectoryName = %S, pszFileName = %S)", static_cast<void*>(pCardData),
                         orNull(pszDirectoryName), orNull(pszFileName));
    };
    const auto arguments = [&]() -> DWORD {
        if (!pCardFileInfo) return SCARD_E_INVALID_PARAMETER;
        // Versions 0 and 1 are accepted. For a higher one the supported version is written back,
        // so the caller can ask again with it.
        if (pCardFileInfo->dwVersion >= 2) {
            pCardFileInfo->dwVersion = 1;
            return ERROR_REVISION_MISMATCH;
        }
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments).card(), [&](EnteredCard& entered) -> DWORD {
        DWORD rc;
        SmartcardInterface* card = entered.card;
        // This test sits in the body, so a wrong structure version or a record that cannot be
        // entered is reported before a missing name.
        if (!pszFileName || !*pszFileName) return SCARD_E_INVALID_PARAMETER;
        const std::string dir = toStoreName(pszDirectoryName), name = toStoreName(pszFileName);
        FileRecord* file = nullptr;
        if ((rc = md_findFile(pCardData, dir, name, &file))) return rc;
        if (!infoAllowed(frame.context(), file->accessCondition)) return SCARD_W_SECURITY_VIOLATION;
        // Kept apart from rc because a failed read does not end the call: the structure is still
        // filled in, with size 0, and the card's error is returned along with it.
        DWORD result = SCARD_S_SUCCESS;
        if (file->body.empty()) {
            ByteBuffer data;
            result = card->readFile(entered.context->m_store, dir, name, data);
            if (result == SCARD_S_SUCCESS && data.size())
                md_updateFile(pCardData, dir, name, data.data(), data.size(), &file);
        }
        pCardFileInfo->dwVersion = 1;
        pCardFileInfo->cbFileSize = static_cast<DWORD>(file->body.size());
        pCardFileInfo->AccessCondition = static_cast<CARD_FILE_ACCESS_CONDITION>(file->accessCondition);
        logInfoRaw(g_pLogger.get(), L"\tcbFileSize = 0x%.8X, AccessCondition = 0x%.8X", pCardFileInfo->cbFileSize,
                   static_cast<DWORD>(pCardFileInfo->AccessCondition));
        return result;
    });
}

}  // namespace tessel::minidriver
