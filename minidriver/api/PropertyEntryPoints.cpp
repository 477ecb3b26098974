// CardGetProperty and CardSetProperty: the card's identity, capabilities, free space and PIN properties.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/CardProfileLookups.h"
#include "minidriver/api/ConversionHelpers.h"
#include "minidriver/api/CredentialHelpers.h"
#include "minidriver/api/EntryFrame.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/FileStore.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/Properties.h"
#include "minidriver/card/Capabilities.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "scframework/core/Logger.h"
#include "scframework/core/StringUtils.h"
#include "scframework/datamodel/Credential.h"
#include "scframework/iso7816/PinPad.h"

namespace tessel::minidriver {

using scframework::core::g_pLogger;
using scframework::core::logInfo;
using scframework::core::logInfoRaw;
namespace dm = scframework::datamodel;

namespace {

/// The card identifier, the body of `cardid`.
constexpr DWORD kCardIdentifierLength = 16;
/// The longest PIN context string the host may set: 1024 UTF-16 units, its terminator among them. It is a line
/// of the PIN prompt; a longer one is refused before it is read.
constexpr DWORD kMaxPinContextStringBytes = 2048;

// The loop stops at the first difference or at the end of the shorter name, and the last
// comparison is true only when both have ended. "Card" against "Card X" leaves a zero facing a
// space and so does not match. Case counts, and neither pointer may be null, so the entry points
// refuse a null name before any lookup.
bool sameName(LPCWSTR a, const WCHAR* b)
{
    for (; *a && *b; ++a, ++b)
        if (*a != *b) return false;
    return *a == *b;
}

// The entry line is built from the raw arguments, so a null name must be tolerated here and is
// written as the word NULL.
std::wstring propertyText(LPCWSTR name)
{
    if (!name) return L"NULL";
    std::wstring out;
    for (const WCHAR* p = name; *p; ++p) out.push_back(static_cast<wchar_t>(*p));
    return out;
}

// The result is null while no capabilities are held. Each caller has to test for that, and the
// property answers then fall back to zero, false or an empty text.
const Capabilities* caps()
{
    return g_pCapabilities.get();
}

// Without capabilities the card counts as writable, so CardSetProperty refuses with a security
// violation only when the capabilities say read-only.
bool readOnlyCard()
{
    return caps() && caps()->isReadOnly();
}

const char* trueFalse(bool value)
{
    return value ? "TRUE" : "FALSE";
}

// The host's buffer is a plain byte pointer that need not be aligned for a DWORD, hence the copy
// instead of a cast and assignment. The caller must have passed sized() first.
void putDword(PBYTE out, DWORD value)
{
    std::memcpy(out, &value, sizeof value);
}

// kSecretBiometricOther is outside this test: pinInformation reports it as an external PIN, but
// its cache policy and permissions follow the rules of the ordinary PINs. The pointer must not be
// null.
bool isBiometricKind(const dm::Credential* c)
{
    return c->_secretType == dm::kSecretBiometric || c->_secretType == dm::kSecretBiometricFacial ||
           c->_secretType == dm::kSecretBiometricIris;
}

// The credential map of the PIN properties; a card object without PINs is an unexpected state.
DWORD pinMap(SmartcardInterface* card, CredentialMap& map)
{
    // Biometric credentials are asked for only while the card object has them enabled, so a PIN
    // property sees the same set of PINs that pinList announces.
    map = card->getCredentialMap(card->isBiometricEnabled());
    return map.empty() ? SCARD_E_UNEXPECTED : SCARD_S_SUCCESS;
}

// The id comes straight from the host's dwFlags. The range test must precede the narrowing cast,
// or 0x101 would be cut to 1 and find the wrong PIN. Null means either no entry or an entry
// without a credential, and callers treat both as an invalid PIN id.
const dm::Credential* credentialOf(const CredentialMap& map, DWORD pinId)
{
    if (pinId > 0xFF) return nullptr;
    const auto it = map.find(static_cast<uint8_t>(pinId));
    return it == map.end() ? nullptr : it->second;
}

// One CardGetProperty call as the serving functions see it. It lives for that call only and owns
// nothing. CardGetProperty has already refused null pbData and pdwDataLen, so the functions use
// both untested, but cbData may be anything, zero included. The helpers below keep one order:
// report the size, compare it, and only then touch the buffer.
struct Request
{
    PCARD_DATA pCardData;
    CardDataContext* context;
    SmartcardInterface* card;
    PBYTE pbData;
    DWORD cbData;
    PDWORD pdwDataLen;
    DWORD dwFlags;

    /// Writes the size; ERROR_INSUFFICIENT_BUFFER when the caller's buffer is smaller.
    DWORD sized(DWORD size) const
    {
        *pdwDataLen = size;
        // The size is stored before this comparison, so a host that offers 2 bytes for a DWORD
        // gets ERROR_INSUFFICIENT_BUFFER and learns that 4 are needed.
        return cbData < size ? static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER) : SCARD_S_SUCCESS;
    }
    DWORD value(DWORD v) const
    {
        const DWORD rc = sized(sizeof(DWORD));
        if (!rc) putDword(pbData, v);
        return rc;
    }
    // Writes UTF-16 little-endian whatever the width of wchar_t: "AB" becomes 41 00 42 00 with a
    // reported size of 4. No terminator is added, and zeros inside the string are copied like
    // other units, so the text must already hold whatever terminators the host is to see. An empty
    // text succeeds with size 0.
    DWORD text(const std::wstring& t) const
    {
        const DWORD rc = sized(static_cast<DWORD>(2 * t.size()));
        if (rc) return rc;
        for (size_t i = 0; i < t.size(); ++i) {
            const auto unit = static_cast<uint16_t>(t[i]);
            pbData[2 * i] = static_cast<BYTE>(unit & 0xFF);
            pbData[2 * i + 1] = static_cast<BYTE>(unit >> 8);
        }
        return SCARD_S_SUCCESS;
    }
};

// Does not go through pinMap: a card object without PINs yields an empty set and success here,
// where the other standard PIN properties report an unexpected state.
DWORD pinList(const Request& r)
{
    const bool withBiometric = r.card->isBiometricEnabled();
    const CredentialMap map = r.card->getCredentialMap(withBiometric);
    DWORD rc = r.sized(sizeof(PIN_SET));
    if (rc) return rc;
    PIN_SET set = 0;
    std::string listed;
    for (const auto& [pinId, credential] : map) {
        // A PIN_SET is 32 bits wide with one bit for each PIN id, so an id of 32 or more has no
        // place in it. PINs 1 and 2 together give 0x00000006.
        if (!credential || pinId >= 32) continue;
        if (isBiometricKind(credential) && !r.card->isBiometricEnabled()) continue;
        set |= CREATE_PIN_SET(pinId);
        char number[8];
        std::snprintf(number, sizeof number, " %02i", static_cast<int>(pinId));
        listed += number;
    }
    putDword(r.pbData, set);
    if (set) logInfoRaw(g_pLogger.get(), L"\tPin List: %hs", listed);
    return SCARD_S_SUCCESS;
}

// The set names who may change this PIN. The PIN behind the change credential is taken first; when
// that lookup yields 0, the PIN's own credential number is looked up instead. 0xFF is not retried
// and, like an id without a bit in the set, gives an empty permission. A result of PIN 1 gives
// 0x2.
PIN_SET changePermission(const CredentialMap& map, const dm::Credential* c)
{
    unsigned char id = pinIdForCredentialId(map, c->_changeCredentialID);
    if (id == 0) id = pinIdForCredentialId(map, c->_credentialID);
    return id == 0xFF || id >= 32 ? 0 : CREATE_PIN_SET(id);
}

// Only the PINs that the card names as unblocking credentials may unblock; a PIN without one cannot be
// unblocked, and is not announced as unblocking itself.
PIN_SET unblockPermission(const CredentialMap& map, const dm::Credential* c)
{
    const auto& list = c->_unblockCredentialIDs;
    PIN_SET set = 0;
    if (list.empty()) return 0;
    // One zero anywhere voids the whole list: {3, 0} permits nobody, although 3 alone might name a
    // PIN.
    for (unsigned char n : list)
        if (n == 0) return 0;
    auto listed = [&](unsigned char n) { return std::find(list.begin(), list.end(), n) != list.end(); };
    // The administrator is matched through its own map entry, so its bit does not depend on which
    // PIN the lookup below returns for the same credential number. The null test is needed because
    // a map entry may lack a credential.
    const auto admin = map.find(ROLE_ADMIN);
    if (admin != map.end() && admin->second && listed(admin->second->_credentialID)) set |= CREATE_PIN_SET(ROLE_ADMIN);
    // Bits are only added, so a number listed twice, or the administrator found again, changes
    // nothing. Numbers that lead to no usable PIN id are passed over without spoiling the rest of
    // the list.
    for (unsigned char n : list) {
        const unsigned char id = pinIdForCredentialId(map, n);
        if (id != 0xFF && id < 32) set |= CREATE_PIN_SET(id);
    }
    return set;
}

// dwFlags carries the PIN id. The checks run in a fixed order: PINs present, buffer size,
// structure version, then the id, so a host with a short buffer learns the size even if its PIN id
// is bad. Nothing is written to the buffer until the whole record is decided, so a refused call
// leaves the host's record as it was.
DWORD pinInformation(const Request& r)
{
    CredentialMap map;
    DWORD rc = pinMap(r.card, map);
    if (rc) return rc;
    if ((rc = r.sized(sizeof(PIN_INFO)))) return rc;
    PIN_INFO info;
    // The buffer is input as well as output: the host states the version it expects in it. Reading
    // it is allowed only after sized() has confirmed that a whole PIN_INFO is there.
    std::memcpy(&info, r.pbData, sizeof info);
    if (info.dwVersion != PIN_INFO_CURRENT_VERSION) return ERROR_REVISION_MISMATCH;
    const MinidriverSettings* settings = r.context->settings();
    const DWORD pinId = r.dwFlags;
    // ROLE_EVERYONE needs no credential on the card and is answered below with fixed values,
    // except in certification mode, where it is refused like an unknown PIN.
    if (pinId == ROLE_EVERYONE && settings && settings->getCertificationMode()) return SCARD_E_INVALID_PARAMETER;
    if (pinId >= MAX_PINS) return SCARD_E_INVALID_PARAMETER;
    info.PinCachePolicy.dwVersion = PIN_CACHE_POLICY_CURRENT_VERSION;
    if (pinId == ROLE_EVERYONE) {
        info.PinType = EmptyPinType;
        info.PinPurpose = AuthenticationPin;
        info.PinCachePolicy.PinCachePolicyType = PinCacheNone;
        info.PinCachePolicy.dwPinCachePolicyInfo = 0;
        info.dwChangePermission = 0;
        info.dwUnblockPermission = 0;
    } else {
        const dm::Credential* c = credentialOf(map, pinId);
        if (!c) return SCARD_E_INVALID_PARAMETER;
        // A biometric PIN that exists but is switched off gets its own code, so the host can tell
        // it from a PIN id that is not on the card.
        if (c->_secretType == dm::kSecretBiometric && !r.card->isBiometricEnabled()) return SCARD_E_INVALID_TARGET;
        switch (c->_secretType) {
            case dm::kSecretBiometric:
            case dm::kSecretBiometricFacial:
            case dm::kSecretBiometricIris:
            case dm::kSecretBiometricOther:
                info.PinType = ExternalPinType;
                break;
            case dm::kSecretChallengeResponse:
                info.PinType = ChallengeResponsePinType;
                break;
            case dm::kSecretNone:
                info.PinType = EmptyPinType;
                break;
            default:
                info.PinType = AlphaNumericPinType;
                // An ordinary PIN becomes external when it is to be typed on the reader. All three
                // conditions must hold: the setting allows it, no SM session is open, and the
                // reader has a PIN pad. The reader is asked last, so it is not queried when the
                // first two already decide.
                if (settings && settings->getEnablePinPad() && !r.card->isSmSessionOpen() &&
                    scframework::iso7816::hasPinPad(r.pCardData->hScard))
                    info.PinType = ExternalPinType;
        }
        info.PinCachePolicy.dwPinCachePolicyInfo = 0;
        // The purpose decides both what the host is told the PIN is for and how long it may keep
        // it. Purpose 1 is prompted for each time, the administrator, signature and unblock
        // purposes are not cached, and only the default case looks at the configured timeout.
        switch (c->_secretPurpose) {
            case 1:
                info.PinPurpose = NonRepudiationPin;
                info.PinCachePolicy.PinCachePolicyType = PinCacheAlwaysPrompt;
                break;
            case 3:
                info.PinPurpose = AdministratorPin;
                info.PinCachePolicy.PinCachePolicyType = PinCacheNone;
                break;
            case 7:
                info.PinPurpose = DigitalSignaturePin;
                info.PinCachePolicy.PinCachePolicyType = PinCacheNone;
                break;
            case 2:
            case 4:
            case 8:
                info.PinPurpose = UnblockOnlyPin;
                info.PinCachePolicy.PinCachePolicyType = PinCacheNone;
                break;
            default: {
                info.PinPurpose = AuthenticationPin;
                // A timeout of 300 is reported as PinCacheTimed with 300 as policy info; 0, or no
                // settings at all, is reported as PinCacheNormal with 0.
                const int32_t timeout = settings ? settings->getPinTimeout() : 0;
                info.PinCachePolicy.PinCachePolicyType = timeout != 0 ? PinCacheTimed : PinCacheNormal;
                info.PinCachePolicy.dwPinCachePolicyInfo = timeout != 0 ? static_cast<DWORD>(timeout) : 0;
            }
        }
        const bool biometric = isBiometricKind(c);
        // Has to follow the switch, because it replaces the cache type that the purpose has just
        // chosen. A biometric PIN also gets empty change and unblock permissions, whatever
        // credential numbers the card lists for it.
        if (biometric) info.PinCachePolicy.PinCachePolicyType = PinCacheNormal;
        info.dwChangePermission = biometric ? 0 : changePermission(map, c);
        info.dwUnblockPermission = biometric ? 0 : unblockPermission(map, c);
    }
    // The copy ends where dwFlags begins, so that member and anything after it in the host's
    // buffer are not written.
    std::memcpy(r.pbData, &info, offsetof(PIN_INFO, dwFlags));
    auto* log = g_pLogger.get();
    logInfoRaw(log, L"\tPIN Type             : %hs", pinTypeText(info.PinType));
    logInfoRaw(log, L"\tPIN Purpose          : %hs", pinPurposeText(info.PinPurpose));
    logInfoRaw(log, L"\tPIN Change permitted : %hs (%d)", trueFalse(info.dwChangePermission != 0),
               static_cast<int>(info.dwChangePermission));
    logInfoRaw(log, L"\tPIN Unblock permitted: %hs (%d)", trueFalse(info.dwUnblockPermission != 0),
               static_cast<int>(info.dwUnblockPermission));
    logInfoRaw(log, L"\tPIN Cache Version    : %lu", static_cast<unsigned long>(info.PinCachePolicy.dwVersion));
    logInfoRaw(log, L"\tPIN Cache Mode       : %hs", pinCachePolicyText(info.PinCachePolicy.PinCachePolicyType));
    logInfoRaw(log, L"\tPIN Cache Policy Info: %lu",
               static_cast<unsigned long>(info.PinCachePolicy.dwPinCachePolicyInfo));
    return SCARD_S_SUCCESS;
}

// credentialOf is asked first, so the authentication state is queried only for ids that have a
// credential. With PIN 1 authenticated and PIN 2 not, the set is 0x2.
DWORD authenticatedState(const Request& r)
{
    CredentialMap map;
    DWORD rc = pinMap(r.card, map);
    if (rc) return rc;
    if ((rc = r.sized(sizeof(PIN_SET)))) return rc;
    PIN_SET set = 0;
    for (DWORD pinId = 0; pinId < MAX_PINS; ++pinId)
        if (credentialOf(map, pinId) && isPinAuthenticated(r.pCardData, pinId, 0xFF)) set |= CREATE_PIN_SET(pinId);
    putDword(r.pbData, set);
    logInfoRaw(g_pLogger.get(), L"\t PIN Authenticated State : 0x%08X", set);
    return SCARD_S_SUCCESS;
}

// The PIN id is checked before the buffer size, the reverse of pinInformation, so a bad id is
// reported even when the buffer is too small.
DWORD pinStrengthVerify(const Request& r)
{
    CredentialMap map;
    DWORD rc = pinMap(r.card, map);
    if (rc) return rc;
    const dm::Credential* c = isPinId(r.dwFlags) ? credentialOf(map, r.dwFlags) : nullptr;
    if (!c) return SCARD_E_INVALID_PARAMETER;
    if ((rc = r.sized(sizeof(DWORD)))) return rc;
    const MinidriverSettings* settings = r.context->settings();
    DWORD strength = settings && settings->getPinAuthenticationMode() == 2 ? CARD_PIN_STRENGTH_SESSION_PIN
                                                                           : CARD_PIN_STRENGTH_PLAINTEXT;
    // Added to the strength already chosen, not put in its place: a biometric PIN outside
    // authentication mode 2 reports plain text and session PIN together, 0x1 | 0x2 = 0x3.
    if (isBiometricKind(c)) strength |= CARD_PIN_STRENGTH_SESSION_PIN;
    putDword(r.pbData, strength);
    logInfoRaw(g_pLogger.get(), L"\t PIN Strength Verify: %hs %d", pinStrengthText(strength),
               static_cast<int>(strength));
    return SCARD_S_SUCCESS;
}

// Condenses secret type and purpose into the one number of dwCredentialType. Challenge-response is
// tested first and ignores the purpose; a password is told apart by purpose, so purpose 3 gives 2
// and an unlisted purpose gives 0. The biometric kinds get a number only with purpose 0: iris
// gives 5, but iris with purpose 1 falls through to 0xFFFFFFFF, the mark for no value.
DWORD credentialType(const dm::Credential* c)
{
    const int type = c->_secretType, purpose = c->_secretPurpose;
    if (type == dm::kSecretChallengeResponse) return 10;
    if (type == dm::kSecretPassword) {
        switch (purpose) {
            case 0:
                return 0;
            case 1:
                return 3;
            case 2:
                return 4;
            case 3:
            case 4:
                return 2;
            default:
                return 0;
        }
    }
    if (purpose == 0) {
        if (type == dm::kSecretBiometric) return 1;
        if (type == dm::kSecretBiometricIris) return 5;
        if (type == dm::kSecretBiometricFacial) return 6;
    }
    return 0xFFFFFFFFu;
}

// Serves two record sizes, 32 bytes for version 1 and 36 for version 2, chosen by the version the
// host writes in the first DWORD. It does not use pinMap, so a card object without PINs ends as an
// invalid PIN id here. The buffer is written once, at the end, after every check has passed.
DWORD pinInformationExtended(const Request& r)
{
    CredentialMap map = r.card->getCredentialMap(r.card->isBiometricEnabled());
    TesselPinInfoExtended info;
    std::memset(&info, 0, sizeof info);
    DWORD hostVersion = 0;
    if (r.cbData >= 4) std::memcpy(&hostVersion, r.pbData, 4);
    // The size is reported on the error paths too. A version 1 host with 20 bytes is told 32; a
    // version 2 host with 32 bytes is told 36; a buffer under 4 bytes, too short to hold a
    // version, is told 36. All three then get ERROR_INSUFFICIENT_BUFFER.
    const DWORD size = r.cbData >= 4 && hostVersion == 1 ? 32 : 36;
    *r.pdwDataLen = size;
    if (r.cbData < 32 || (r.cbData < 36 && hostVersion == 2)) return ERROR_INSUFFICIENT_BUFFER;
    // Tested after the size, so an unknown version in a buffer of at least 32 bytes is a revision
    // mismatch, while in a shorter one it is still an insufficient buffer.
    if (hostVersion != 1 && hostVersion != 2) return ERROR_REVISION_MISMATCH;
    const dm::Credential* c = isPinId(r.dwFlags) ? credentialOf(map, r.dwFlags) : nullptr;
    if (!c) return SCARD_E_INVALID_PARAMETER;
    const bool withLifeCycle = hostVersion == 2 && r.cbData >= 36;
    info.dwVersion = r.cbData == 32 ? 1 : hostVersion;
    // Every field starts as 0xFFFFFFFF, which tells the host that no value is known. What the
    // steps below do not fill keeps that mark, such as the counters of a challenge-response
    // credential.
    info.dwCredentialType = info.uBiometricType = info.uBiometricSubType = 0xFFFFFFFFu;
    info.uTryMaxCounter = info.uTryLeft = info.dwUsageMaxCounter = info.dwUsageRemaining = 0xFFFFFFFFu;
    info.dwLifeCycle = 0xFFFFFFFFu;
    info.dwCredentialType = credentialType(c);
    const bool biometric = isBiometricKind(c);
    if (biometric) {
        // Unlike in credentialType, the purpose plays no part here, so a biometric credential with
        // another purpose still reports its kind although dwCredentialType stays at 0xFFFFFFFF.
        info.uBiometricType = c->_secretType == dm::kSecretBiometric       ? 1
                              : c->_secretType == dm::kSecretBiometricIris ? 5
                                                                           : 6;
        info.uBiometricSubType = biometricTypeFlags(c);
    }
    if (c->_secretType == dm::kSecretPassword || biometric) {
        CredentialStateInfo state;
        const DWORD rc = r.card->getRemainingAttempts(c, state);
        if (rc) {
            // A password whose counters cannot be read fails the whole property. A biometric
            // credential without subtype flags is let through instead, with its counters left at
            // 0xFFFFFFFF.
            if (!biometric || info.uBiometricSubType != 0) return rc;
        } else {
            info.uTryMaxCounter = state.maxTries;
            info.uTryLeft = state.triesLeft;
            // 0xFFFF is not passed on as a count of 65535; the field keeps 0xFFFFFFFF instead. A
            // life cycle of 6 is held back in the same way below.
            if (state.maxUsage != 0xFFFF) info.dwUsageMaxCounter = state.maxUsage;
            if (state.usageLeft != 0xFFFF) info.dwUsageRemaining = state.usageLeft;
            if (withLifeCycle && state.lifeCycle != 6) info.dwLifeCycle = state.lifeCycle;
        }
    }
    // 32 bytes are the eight DWORDs before dwLifeCycle. A version 1 host with a larger buffer
    // therefore finds its remaining bytes unchanged.
    std::memcpy(r.pbData, &info, withLifeCycle ? 36 : 32);
    auto* log = g_pLogger.get();
    logInfoRaw(log, L"\tPIN EXT dwCredentialType : %d", static_cast<int>(info.dwCredentialType));
    logInfoRaw(log, L"\tPIN EXT uBiometricType   : 0x%08X", info.uBiometricType);
    logInfoRaw(log, L"\tPIN EXT uBiometricSubType: 0x%08X", info.uBiometricSubType);
    logInfoRaw(log, L"\tPIN EXT uTryMaxCounter   : %d", static_cast<int>(info.uTryMaxCounter));
    logInfoRaw(log, L"\tPIN EXT uTryLeft         : %d", static_cast<int>(info.uTryLeft));
    logInfoRaw(log, L"\tPIN EXT dwUsageMaxCounter: %d", static_cast<int>(info.dwUsageMaxCounter));
    logInfoRaw(log, L"\tPIN EXT dwUsageRemaining : %d", static_cast<int>(info.dwUsageRemaining));
    if (hostVersion == 2) logInfoRaw(log, L"\tPIN EXT dwLifeCycle      : %d", static_cast<int>(info.dwLifeCycle));
    return SCARD_S_SUCCESS;
}

// More than a query: it tries to authenticate the PIN from the cache and records the outcome with
// setPinAuthenticated, so asking for this property can change the PIN's recorded state.
DWORD pinAuthenticatedSso(const Request& r)
{
    DWORD rc = r.sized(sizeof(PIN_SET));
    if (rc) return rc;
    if (!isPinId(r.dwFlags)) return SCARD_E_INVALID_PARAMETER;
    const CredentialMap map = r.card->getCredentialMap(r.card->isBiometricEnabled());
    const dm::Credential* c = credentialOf(map, r.dwFlags);
    if (!c) return SCARD_E_INVALID_PARAMETER;
    bool authenticated = false;
    rc = r.card->authenticateFromCache(c, authenticated, true);
    const PIN_SET set = authenticated ? CREATE_PIN_SET(r.dwFlags) : 0;
    // The outcome is recorded and the set written even when the attempt returned an error; that
    // error is then the result of the call. The host must look at the return code as well as at
    // the set, which holds the bit of the asked PIN or nothing.
    setPinAuthenticated(r.pCardData, r.dwFlags, authenticated);
    putDword(r.pbData, set);
    logInfoRaw(g_pLogger.get(), L"\t PIN Authenticated State Tessel (pinId : %u) : 0x%08X",
               static_cast<unsigned>(r.dwFlags), set);
    return rc;
}

DWORD cardIdentifier(const Request& r)
{
    FileRecord* file = nullptr;
    if (md_findFile(r.pCardData, "", szCARD_IDENTIFIER_FILE, &file) != SCARD_S_SUCCESS || !file)
        return SCARD_E_FILE_NOT_FOUND;
    // A body not read yet comes from the card, as CardReadFile would fetch it: an identifier that is merely
    // not loaded is not an empty one.
    if (file->body.empty()) {
        // The update is given the address of the record pointer, and all that follows uses the
        // record through it. If the card cannot deliver the file, the body stays empty and the
        // property answers success with length 0.
        ByteBuffer data;
        if (r.card->readFile(r.context->m_store, "", szCARD_IDENTIFIER_FILE, data) == SCARD_S_SUCCESS && !data.empty())
            md_updateFile(r.pCardData, "", szCARD_IDENTIFIER_FILE, data.data(), data.size(), &file);
    }
    const DWORD rc = r.sized(static_cast<DWORD>(file->body.size()));
    if (rc) return rc;
    if (file->body.empty()) {
        logInfoRaw(g_pLogger.get(), L"\tERROR Card Identifier can not retreived");
        return SCARD_S_SUCCESS;
    }
    std::memcpy(r.pbData, file->body.data(), file->body.size());
    logInfoRaw(g_pLogger.get(), L"\tCard Identifier: %hs",
               scframework::core::bytesToHex(file->body.data(), file->body.size()));
    return SCARD_S_SUCCESS;
}

// A value under the card's own registry key wins over the configuration, and without settings the
// mode is 0.
DWORD cacheMode(const Request& r)
{
    const DWORD rc = r.sized(sizeof(DWORD));
    if (rc) return rc;
    DWORD mode = 0;
    bool found = false;
    const MinidriverSettings* settings = r.context->settings();
    if (settings && !settings->cardKeyPath().empty()) {
        scframework::platform::RegistryValue value;
        if (scframework::platform::registryQueryValue(HKEY_LOCAL_MACHINE, settings->cardKeyPath(),
                                                      L"MinidriverCacheMode", 0, value) == ERROR_SUCCESS &&
            value.data.size() >= 4) {
            std::memcpy(&mode, value.data.data(), 4);
            // A separate flag is needed because 0 can be a stored mode: testing the mode itself
            // would let the configuration override a registry value of 0.
            found = true;
        }
    }
    if (!found && settings) mode = static_cast<DWORD>(settings->configuration().MinidriverCacheMode.value());
    putDword(r.pbData, mode);
    logInfoRaw(g_pLogger.get(), L"\tCache Mode: %hs %d", cacheModeText(mode), static_cast<int>(mode));
    return SCARD_S_SUCCESS;
}

DWORD serialNumber(const Request& r)
{
    ByteBuffer serial;
    DWORD rc;
    // The serial number has to be fetched before the size can be reported, since its length is
    // known only from the card. A failing read therefore leaves the host's length untouched.
    if ((rc = r.card->getCardSerialNumber(serial))) return rc;
    if ((rc = r.sized(static_cast<DWORD>(serial.size())))) return rc;
    if (!serial.empty()) std::memcpy(r.pbData, serial.data(), serial.size());
    logInfoRaw(g_pLogger.get(), L"\tCard Serial: %hs", scframework::core::bytesToHex(serial.data(), serial.size()));
    return SCARD_S_SUCCESS;
}

// dwFlags is the key specification. The host's record, its version included, is handed to
// getKeySizes as a copy, and the buffer is overwritten only when that call succeeds.
DWORD keySizes(const Request& r)
{
    auto* log = g_pLogger.get();
    DWORD rc;
    if ((rc = r.sized(sizeof(CARD_KEY_SIZES)))) return rc;
    CARD_KEY_SIZES sizes;
    std::memcpy(&sizes, r.pbData, sizeof sizes);
    if ((rc = r.card->getKeySizes(r.dwFlags, &sizes))) return rc;
    std::memcpy(r.pbData, &sizes, sizeof sizes);
    logInfoRaw(log, L"\tkeySpec :  0x%.2X", r.dwFlags);
    logInfoRaw(log, L"\tDefaultBitlen : 0x%.2X", sizes.dwDefaultBitlen);
    logInfoRaw(log, L"\tIncrementalBitlen : 0x%.2X", sizes.dwIncrementalBitlen);
    logInfoRaw(log, L"\tMaximumBitlen : 0x%.2X", sizes.dwMaximumBitlen);
    logInfoRaw(log, L"\tMinimumBitlen : 0x%.2X", sizes.dwMinimumBitlen);
    logInfoRaw(log, L"\tVersion : 0x%.2X", sizes.dwVersion);
    return SCARD_S_SUCCESS;
}

DWORD readOnly(const Request& r)
{
    if (DWORD rc = r.value(readOnlyCard() ? 1 : 0)) return rc;
    logInfoRaw(g_pLogger.get(), L"\tRead Only: %hs", trueFalse(readOnlyCard()));
    return SCARD_S_SUCCESS;
}

// The change and unblock strengths stay in the table so that the host hears that the feature is
// unsupported; without an entry they would be answered as unknown names. No length is written.
DWORD refusedStrength(const Request&)
{
    return SCARD_E_UNSUPPORTED_FEATURE;
}

DWORD freeSpace(const Request& r)
{
    if (DWORD rc = r.sized(sizeof(CARD_FREE_SPACE_INFO))) return rc;
    CARD_FREE_SPACE_INFO info;
    std::memcpy(&info, r.pbData, sizeof info);
    // Older version numbers, 0 included, are accepted and answered as the current version; only a
    // newer one is refused. The version must be set here because freeSpaceOf leaves it alone.
    if (info.dwVersion > CARD_FREE_SPACE_INFO_CURRENT_VERSION) return ERROR_REVISION_MISMATCH;
    info.dwVersion = CARD_FREE_SPACE_INFO_CURRENT_VERSION;
    const DWORD rc = freeSpaceOf(r.card, &info);
    // Copied back before the result is looked at, so the host's record is rewritten even when
    // freeSpaceOf fails.
    std::memcpy(r.pbData, &info, sizeof info);
    return rc;
}

// The host's version is not consulted, unlike for free space: the record is built from zeros and
// sent in the current version. Without capabilities both features read as absent.
DWORD capabilities(const Request& r)
{
    const Capabilities* c = caps();
    auto* log = g_pLogger.get();
    if (DWORD rc = r.sized(sizeof(CARD_CAPABILITIES))) return rc;
    CARD_CAPABILITIES out{};
    out.dwVersion = CARD_CAPABILITIES_CURRENT_VERSION;
    out.fCertificateCompression = c && c->supportsCertificateCompression() ? 1 : 0;
    out.fKeyGen = c && c->supportsKeyGeneration() ? 1 : 0;
    std::memcpy(r.pbData, &out, sizeof out);
    logInfoRaw(log, L"\tCard Capabilities Version: %d", static_cast<int>(out.dwVersion));
    logInfoRaw(log, L"\tCertificate Compression: %hs", out.fCertificateCompression ? "true" : "false");
    logInfoRaw(log, L"\tKey Generation: %hs", out.fKeyGen ? "true" : "false");
    return SCARD_S_SUCCESS;
}

DWORD x509Enrollment(const Request& r)
{
    const Capabilities* c = caps();
    const bool enrollment = c && c->supportsX509Enrollment();
    if (DWORD rc = r.value(enrollment ? 1 : 0)) return rc;
    logInfoRaw(g_pLogger.get(), L"\tx509 Enrollment: %hs", trueFalse(enrollment));
    return SCARD_S_SUCCESS;
}

DWORD keyImportSupport(const Request& r)
{
    const Capabilities* c = caps();
    auto* log = g_pLogger.get();
    const bool import = c && c->supportsKeyImport();
    // Import is announced as all four kinds or none, 0xF or 0, because the capabilities hold a
    // single answer for it.
    const DWORD bits = import ? (CARD_KEY_IMPORT_PLAIN_TEXT | CARD_KEY_IMPORT_RSA_KEYEST | CARD_KEY_IMPORT_ECC_KEYEST |
                                 CARD_KEY_IMPORT_SHARED_SYMMETRIC)
                              : 0;
    if (DWORD rc = r.value(bits)) return rc;
    logInfoRaw(log, L"\tKey Import Support: %hs", trueFalse(import));
    logInfoRaw(log, L"\t  - Plain Text Import:     %hs", trueFalse(bits & CARD_KEY_IMPORT_PLAIN_TEXT));
    logInfoRaw(log, L"\t  - RSA Key Establish:     %hs", trueFalse(bits & CARD_KEY_IMPORT_RSA_KEYEST));
    logInfoRaw(log, L"\t  - ECC Key Establish:     %hs", trueFalse(bits & CARD_KEY_IMPORT_ECC_KEYEST));
    logInfoRaw(log, L"\t  - Shared Symmetric:      %hs", trueFalse(bits & CARD_KEY_IMPORT_SHARED_SYMMETRIC));
    return SCARD_S_SUCCESS;
}

// dwFlags selects the operation and has no default, so 0 is an invalid parameter. The length is
// not written in that case.
DWORD enumAlgorithms(const Request& r)
{
    const Capabilities* c = caps();
    if (r.dwFlags == CARD_CIPHER_OPERATION) return r.text(c ? c->getCipherAlgorithms() : L"");
    if (r.dwFlags == CARD_ASYMMETRIC_OPERATION) return r.text(c ? c->getAsymmetricAlgorithms() : L"");
    return SCARD_E_INVALID_PARAMETER;
}

DWORD paddingSchemes(const Request& r)
{
    const Capabilities* c = caps();
    // Checking the size first makes a short buffer win over a bad operation. value() repeats the
    // same check harmlessly.
    if (DWORD rc = r.sized(sizeof(DWORD))) return rc;
    if (r.dwFlags == CARD_CIPHER_OPERATION) return r.value(c ? c->getCipherPaddingSchemes() : 0);
    if (r.dwFlags == CARD_ASYMMETRIC_OPERATION) return r.value(c ? c->getAsymmetricPaddingSchemes() : 0);
    return SCARD_E_INVALID_PARAMETER;
}

DWORD chainingModes(const Request& r)
{
    const Capabilities* c = caps();
    return r.text(c ? c->getChainingModes() : L"");
}

bool always(const Request&)
{
    return true;
}

bool pinPacketCapable(const Request& r)
{
    return r.card->isPinPacketCapable();
}

// Both parts must hold: a card object that could do single sign-on but has it switched off hides
// the property as if its name were unknown.
bool ssoInForce(const Request& r)
{
    return r.card->isSsoCapable() && r.card->isSsoEnabled();
}

/// The card properties this library serves, each with its answer; a property whose card object does not offer
/// it (a vendor packet without PIN packets, the SSO state without single sign-on) is an unknown name.
const struct
{
    const WCHAR* name;
    // Called only after offered has said yes, with the pointers and flags already checked by
    // CardGetProperty; its return value is the result of the property.
    DWORD (*serve)(const Request&);
    bool (*offered)(const Request&);
} kProperties[] = {
    {CP_CARD_GUID, cardIdentifier, always},
    {CP_CARD_SERIAL_NO, serialNumber, always},
    {CP_CARD_KEYSIZES, keySizes, always},
    {CP_CARD_READ_ONLY, readOnly, always},
    {CP_CARD_CACHE_MODE, cacheMode, always},
    {CP_CARD_LIST_PINS, pinList, always},
    {CP_CARD_PIN_INFO, pinInformation, always},
    {CP_CARD_PIN_INFO_EXTENDED_TESSEL, pinInformationExtended, pinPacketCapable},
    {CP_CARD_AUTHENTICATED_STATE, authenticatedState, always},
    {CP_CARD_PIN_AUTHENTICATED_SSO_TESSEL, pinAuthenticatedSso, ssoInForce},
    {CP_CARD_PIN_STRENGTH_VERIFY, pinStrengthVerify, always},
    {CP_CARD_PIN_STRENGTH_CHANGE, refusedStrength, always},
    {CP_CARD_PIN_STRENGTH_UNBLOCK, refusedStrength, always},
    {CP_CARD_FREE_SPACE, freeSpace, always},
    {CP_CARD_CAPABILITIES, capabilities, always},
    {CP_SUPPORTS_WIN_X509_ENROLLMENT, x509Enrollment, always},
    {CP_KEY_IMPORT_SUPPORT, keyImportSupport, always},
    {CP_ENUM_ALGORITHMS, enumAlgorithms, always},
    {CP_PADDING_SCHEMES, paddingSchemes, always},
    {CP_CHAINING_MODES, chainingModes, always},
};

// The first entry with the name decides. A property that is not offered gets the same code as an
// unknown name, so the host cannot tell the two apart.
DWORD serveProperty(const Request& r, LPCWSTR name)
{
    for (const auto& property : kProperties)
        if (sameName(name, property.name)) return property.offered(r) ? property.serve(r) : SCARD_E_INVALID_PARAMETER;
    return SCARD_E_INVALID_PARAMETER;
}

// These are the properties for which dwFlags may be nonzero, as a PIN id, a key specification or
// an operation. A new property that reads dwFlags must be added here as well as to kProperties, or
// each nonzero value is refused before its function runs. The two refused strengths are listed so
// that a PIN id does not hide their own answer.
bool flagsAllowed(LPCWSTR name)
{
    for (const WCHAR* allowed : {CP_CARD_KEYSIZES, CP_CARD_PIN_INFO, CP_CARD_PIN_INFO_EXTENDED_TESSEL,
                                 CP_CARD_PIN_AUTHENTICATED_SSO_TESSEL, CP_CARD_PIN_STRENGTH_VERIFY, CP_ENUM_ALGORITHMS,
                                 CP_PADDING_SCHEMES, CP_CARD_PIN_STRENGTH_CHANGE, CP_CARD_PIN_STRENGTH_UNBLOCK})
        if (sameName(name, allowed)) return true;
    return false;
}

bool isOneOf(LPCWSTR name, std::initializer_list<const WCHAR*> names)
{
    for (const WCHAR* n : names)
        if (sameName(name, n)) return true;
    return false;
}

}  // namespace

// The arguments are checked through the frame's prologue, and the body then packs the entered
// context and card into a Request for serveProperty. The two lambdas capture by reference, which
// holds because run() is called while the arguments are still in scope.
DWORD WINAPI CardGetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbData, PDWORD pdwDataLen,
                             DWORD dwFlags)
{
    EntryFrame frame(pCardData, L"CardGetProperty");
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, %s, dwFlags = 0x%.8X, pbData = 0x%p, cbData = %d, pdwDataLen = 0x%p)",
                         static_cast<void*>(pCardData), propertyText(wszProperty), dwFlags, static_cast<void*>(pbData),
                         static_cast<int>(cbData), static_cast<void*>(pdwDataLen));
    };
    const auto arguments = [&]() -> DWORD {
        // pbData must be given even when the host only wants the size; it asks with a valid
        // pointer and a small cbData, and reads the needed length from pdwDataLen.
        if (!wszProperty || !pbData || !pdwDataLen) return SCARD_E_INVALID_PARAMETER;
        if (dwFlags != 0 && !flagsAllowed(wszProperty)) return SCARD_E_INVALID_PARAMETER;
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments).card(), [&](EnteredCard& entered) -> DWORD {
        CardDataContext* context = entered.context;
        SmartcardInterface* card = entered.card;
        // Cleared before the property is served, so even a query that then fails resets it.
        // CardSetProperty leaves it alone.
        context->m_bChallengeIssued = 0;
        const Request request{pCardData, context, card, pbData, cbData, pdwDataLen, dwFlags};
        return serveProperty(request, wszProperty);
    });
}

// Three properties can really be set: the parent window and the PIN context string, which are kept
// in the context, and the card identifier, which is written to the card. All others are refused,
// with a code that depends on the name, the flags and whether the card is read-only.
DWORD WINAPI CardSetProperty(PCARD_DATA pCardData, LPCWSTR wszProperty, PBYTE pbData, DWORD cbDataLen, DWORD dwFlags)
{
    EntryFrame frame(pCardData, L"CardSetProperty");
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, %s, dwFlags = 0x%.8X, cbDataLen = %d)", static_cast<void*>(pCardData),
                         propertyText(wszProperty), dwFlags, static_cast<int>(cbDataLen));
    };
    const auto arguments = [&]() -> DWORD {
        if (!wszProperty) return SCARD_E_INVALID_PARAMETER;
        // This test comes before the one on the flags, so a property that can only be read is
        // reported as unsupported whatever dwFlags holds.
        if (isOneOf(wszProperty, {CP_CARD_FREE_SPACE, CP_CARD_CAPABILITIES, CP_CARD_KEYSIZES, CP_CARD_LIST_PINS,
                                  CP_CARD_AUTHENTICATED_STATE, CP_KEY_IMPORT_SUPPORT, CP_ENUM_ALGORITHMS,
                                  CP_PADDING_SCHEMES, CP_CHAINING_MODES, CP_CARD_SERIAL_NO}))
            return SCARD_E_UNSUPPORTED_FEATURE;
        if (dwFlags != 0 && !isOneOf(wszProperty, {CP_CARD_PIN_INFO, CP_CARD_PIN_STRENGTH_VERIFY}))
            return SCARD_E_INVALID_PARAMETER;
        // Names that touch the card and are therefore subject to its read-only state. Only the
        // card identifier is written in the body; the other four end in its last line as
        // unsupported, or here as a security violation on a read-only card.
        const bool refusable = isOneOf(wszProperty, {CP_CARD_CACHE_MODE, CP_SUPPORTS_WIN_X509_ENROLLMENT, CP_CARD_GUID,
                                                     CP_CARD_PIN_INFO, CP_CARD_PIN_STRENGTH_VERIFY});
        if (!refusable && !isOneOf(wszProperty, {CP_PARENT_WINDOW, CP_PIN_CONTEXT_STRING}))
            return SCARD_E_INVALID_PARAMETER;
        // The window and the context string skip this test and can be set on a read-only card too,
        // since they change nothing on it.
        if (refusable && readOnlyCard()) return SCARD_W_SECURITY_VIOLATION;
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments).card(), [&](EnteredCard& entered) -> DWORD {
        DWORD rc;
        CardDataContext* context = entered.context;
        SmartcardInterface* card = entered.card;
        if (sameName(wszProperty, CP_PARENT_WINDOW)) {
            // cbDataLen must be exactly the size of a handle, as the copy below reads that many
            // bytes.
            if (cbDataLen != sizeof(HWND) || !pbData) return SCARD_E_INVALID_PARAMETER;
            HWND window = nullptr;
            std::memcpy(&window, pbData, sizeof window);
            // A null handle passes without the window test and clears the parent window set
            // earlier.
            if (window && !scframework::platform::isWindowHandle(window)) return SCARD_E_INVALID_PARAMETER;
            context->m_hParentWindow = window;
            return SCARD_S_SUCCESS;
        }
        if (sameName(wszProperty, CP_PIN_CONTEXT_STRING)) {
            // The limit is applied only when there is data. A null pbData clears the string,
            // whatever length comes with it.
            if (pbData && cbDataLen > kMaxPinContextStringBytes) return SCARD_E_INVALID_PARAMETER;
            // The units below are appended, so without this the new string would follow the old
            // one.
            context->m_wsPinContextString.clear();
            if (pbData) {
                // Up to its terminating zero, and never past the length the host gives (none for a length of 0).
                for (size_t i = 0; i + 1 < cbDataLen; i += 2) {
                    // Each unit is put together from two bytes, low byte first, so the buffer
                    // needs no alignment: 41 00 gives 0x0041. The loop bound leaves out an odd
                    // last byte, so a length of 5 yields at most two units.
                    const auto unit = static_cast<wchar_t>(pbData[i] | (pbData[i + 1] << 8));
                    if (!unit) break;
                    context->m_wsPinContextString.push_back(unit);
                }
            }
            return SCARD_S_SUCCESS;
        }
        if (sameName(wszProperty, CP_CARD_GUID)) {
            // The card identifier is 16 bytes: a longer one is refused before it is read.
            if (!pbData || cbDataLen == 0 || cbDataLen > kCardIdentifierLength) return SCARD_E_INVALID_PARAMETER;
            // Only an authenticated administrator may replace the identifier. The test comes
            // before the write, so a refusal leaves both the card and the file record unchanged.
            if (!isPinAuthenticated(pCardData, ROLE_ADMIN, 0xFF)) return SCARD_W_SECURITY_VIOLATION;
            const ByteBuffer bytes(pbData, cbDataLen);
            // The card is written first and the file record after it, so a failed write does not
            // leave a record with an identifier that the card never took.
            if ((rc = card->writeFile(context->m_store, "", szCARD_IDENTIFIER_FILE, bytes))) return rc;
            if (md_findFile(pCardData, "", szCARD_IDENTIFIER_FILE) != SCARD_S_SUCCESS) return SCARD_E_FILE_NOT_FOUND;
            return md_updateFile(pCardData, "", szCARD_IDENTIFIER_FILE, pbData, cbDataLen);
        }
        // Reached by the cache mode, enrollment, PIN information and PIN strength properties,
        // which pass the argument check on a writable card but have no setter.
        return SCARD_E_UNSUPPORTED_FEATURE;
    });
}

}  // namespace tessel::minidriver
