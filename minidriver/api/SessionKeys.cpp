// The session-key table, its byte formats, and the key import, destruction and property entry points.
#include "minidriver/api/SessionKeys.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/ConversionHelpers.h"
#include "minidriver/api/EntryFrame.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/SessionKeyFrame.h"
#include "minidriver/card/Capabilities.h"
#include "platform/Random.h"
#include "scframework/core/Logger.h"
#include "scframework/framework-crypto/Cipher.h"
#include "scframework/framework-crypto/Kdf.h"

namespace tessel::minidriver {

using scframework::core::g_pLogger;
using scframework::core::logInfo;
using scframework::core::logInfoRaw;
using scframework::core::secureZero;

namespace {

// The same three texts serve as defaults for new entries and as the names that callers' strings
// are compared with, so a changed text changes both what is reported and what is accepted.
const WCHAR kCbc[] = TESSEL_WSTR("ChainingModeCBC");
const WCHAR kEcb[] = TESSEL_WSTR("ChainingModeECB");
const WCHAR kAes[] = TESSEL_WSTR("AES");

// Writes at most capacity - 1 characters and fills the rest with zeros, so the result is
// terminated and no tail of a longer earlier text stays behind. With capacity 32,
// "ChainingModeCBC" takes 15 places and the other 17 become 0. A null text gives an empty one.
void copyText(WCHAR* target, size_t capacity, const WCHAR* text)
{
    size_t i = 0;
    for (; text && text[i] && i + 1 < capacity; ++i) target[i] = text[i];
    for (; i < capacity; ++i) target[i] = 0;
}

// Exact and case-sensitive; a null matches nothing, not even another null. The loop stops at the
// first difference or at the end of a, and the last comparison decides: for "AES" and "AES2" it
// compares 0 with '2' and answers false.
bool sameText(const WCHAR* a, const WCHAR* b)
{
    if (!a || !b) return false;
    for (; *a && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

// Clears the key material and the IV but leaves profileCopy alone. removeKeepingProfile depends on
// that, because the block then belongs to the entry's successor.
void wipeEntry(SessionKeyEntry& entry)
{
    entry.pendingPrivateKey.clear();
    entry.key.clear();
    entry.macKey.clear();
    secureZero(entry.iv, sizeof entry.iv);
    entry.ivLength = 0;
}

// The profile block came from the host's allocator, so it has to go back through pfnCspFree and
// not through delete. It is wiped first, since its memory may not be touched after the free.
// Clearing the pointer and the length makes a second call do nothing.
void releaseProfile(SessionKeyEntry& entry, PCARD_DATA pCardData)
{
    if (entry.profileCopy && entry.profileLength) {
        secureZero(entry.profileCopy, entry.profileLength);
        if (pCardData && pCardData->pfnCspFree) pCardData->pfnCspFree(entry.profileCopy);
    }
    entry.profileCopy = nullptr;
    entry.profileLength = 0;
}

/// The table: one per process, its lock serialising every access across contexts.
class SessionKeyTable
{
public:
    ~SessionKeyTable()
    {
        // Profile copies of entries still present belong to hosts whose allocators may be gone: left alone.
        for (auto& [handle, entry] : m_entries) wipeEntry(entry);
    }

    // Not recursive: code that holds it must not call a session_keys function, which would lock it
    // again. freshHandle takes no lock itself and relies on its caller holding this one.
    std::mutex mutex;
    std::unordered_map<uint64_t, SessionKeyEntry> m_entries;

    /// A random handle that fits the host's key-handle type, never 0, never one in use. Random rather than
    /// counted: a handle is a name that another context or process cannot guess.
    uint64_t freshHandle()
    {
        // Draws again when the value is 0, which callers read as "no key", or is already in the
        // table.
        for (;;) {
            uint64_t value = 0;
            // As many random bytes as the handle type has, so the value survives the cast to
            // CARD_KEY_HANDLE unchanged in 32-bit and 64-bit builds alike. A wider value would be
            // cut there and no longer match its table entry.
            unsigned char bytes[sizeof(CARD_KEY_HANDLE)] = {};
            // Without random bytes the insertion ends in an exception; there is no fallback to a
            // predictable handle.
            if (!scframework::platform::secureRandomBytes(bytes, sizeof bytes)) throw std::bad_alloc();
            for (unsigned char b : bytes) value = (value << 8) | b;
            if (value != 0 && m_entries.find(value) == m_entries.end()) return value;
        }
    }
};

// Built on first use, which the language makes thread-safe, so the table does not depend on the
// initialisation order of other globals.
SessionKeyTable& table()
{
    static SessionKeyTable instance;
    return instance;
}

}  // namespace

// The capacities 32 and 64 must stay equal to the array sizes in SessionKeyEntry, because copyText
// fills its target up to the capacity it is given.
void SessionKeyEntry::setUsableDefaults()
{
    secureZero(iv, sizeof iv);
    ivLength = 16;
    copyText(chainingMode, 32, kCbc);
    copyText(algorithmName, 64, kAes);
}

// The result may point into the entry itself, so it is valid only as long as that entry lives and
// its mode is unchanged. With the copy that find returns, the copy has to outlive the pointer.
const WCHAR* chainingModeOf(const SessionKeyEntry& entry)
{
    return entry.chainingMode[0] ? entry.chainingMode : kCbc;
}

const WCHAR* algorithmNameOf(const SessionKeyEntry& entry)
{
    return entry.algorithmName[0] ? entry.algorithmName : kAes;
}

// Counts from 1 because SessionKeyFrame::owner() answers 0 while no context is entered; an id of 0
// would make such a frame match real entries. The atomic counter needs no table lock.
uint64_t newSessionKeyOwner()
{
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

namespace session_keys {

// Choosing the handle and storing the entry happen under one lock; otherwise two threads could
// settle on the same free value. The entry's owner must be set by the caller beforehand, as the
// later lookups compare it.
uint64_t insert(SessionKeyEntry entry)
{
    SessionKeyTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    entry.handle = t.freshHandle();
    const uint64_t handle = entry.handle;
    t.m_entries.emplace(handle, std::move(entry));
    return handle;
}

// The caller works on the copy without the lock, and the copy's keys stay usable even if another
// thread destroys the entry meanwhile. profileCopy is copied as a bare pointer, though: it still
// names the table entry's block and must not be freed through the copy. An unknown handle and one
// of another context give the same empty answer.
std::optional<SessionKeyEntry> find(uint64_t handle, uint64_t owner)
{
    SessionKeyTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.m_entries.find(handle);
    if (it == t.m_entries.end() || it->second.owner != owner) return std::nullopt;
    return it->second;
}

bool exists(uint64_t handle)
{
    SessionKeyTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.m_entries.count(handle) != 0;
}

// The callback runs with the table locked, so it must be short and must not call back into
// session_keys, which would deadlock. The reference it gets is not to be kept after it returns.
bool modify(uint64_t handle, uint64_t owner, const std::function<void(SessionKeyEntry&)>& change)
{
    SessionKeyTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.m_entries.find(handle);
    if (it == t.m_entries.end() || it->second.owner != owner) return false;
    change(it->second);
    return true;
}

// Lookup, owner check and removal share one lock, so of two threads destroying the same handle one
// gets true and the other false, and the profile is released once. The host's pfnCspFree is called
// while the lock is held.
bool destroy(uint64_t handle, uint64_t owner, PCARD_DATA pCardData)
{
    SessionKeyTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.m_entries.find(handle);
    if (it == t.m_entries.end() || it->second.owner != owner) return false;
    releaseProfile(it->second, pCardData);
    wipeEntry(it->second);
    t.m_entries.erase(it);
    return true;
}

// The profile pointer disappears with the entry without being freed, so the caller must already
// have it stored elsewhere, or the block can no longer be released.
bool removeKeepingProfile(uint64_t handle, uint64_t owner)
{
    SessionKeyTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.m_entries.find(handle);
    if (it == t.m_entries.end() || it->second.owner != owner) return false;
    wipeEntry(it->second);
    t.m_entries.erase(it);
    return true;
}

void destroyAllOf(uint64_t owner, PCARD_DATA pCardData)
{
    SessionKeyTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // erase invalidates the iterator it is given and returns the next one, so the loop steps
    // forward itself only when the entry stays.
    for (auto it = t.m_entries.begin(); it != t.m_entries.end();) {
        if (it->second.owner == owner) {
            releaseProfile(it->second, pCardData);
            wipeEntry(it->second);
            it = t.m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

// A snapshot in no particular order: another thread may remove an entry once the lock is released,
// so each handle still has to be looked up again with its owner.
std::vector<uint64_t> handlesOf(uint64_t owner, SessionKeyKind kind)
{
    SessionKeyTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::vector<uint64_t> out;
    for (const auto& [handle, entry] : t.m_entries)
        if (entry.owner == owner && entry.kind == kind) out.push_back(handle);
    return out;
}

size_t count()
{
    SessionKeyTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.m_entries.size();
}

}  // namespace session_keys

namespace {

// Assembled byte by byte, so p needs no alignment and the machine's byte order plays no part: 20
// 00 00 00 gives 32. The caller must have checked that four bytes are there.
uint32_t readLe32(const BYTE* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void appendLe32(std::vector<unsigned char>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

// The 12-byte header holds magic, version and key length, so a 32-byte key needs at least 44 bytes
// of input. Bytes after the key are ignored. A named length of 0 gives an empty buffer, which
// callers cannot tell from a refusal and need not: their length check rejects both.
SecretBytes parseKeyDataBlob(const BYTE* data, size_t length)
{
    if (!data || length < 12) return {};
    if (readLe32(data) != 0x4D42444B || readLe32(data + 4) != 1) return {};
    const uint32_t n = readLe32(data + 8);
    // Subtracting on the right cannot wrap, since length is at least 12 here. Adding 12 to n could
    // wrap for a huge n in a 32-bit build and let the copy run past the input.
    if (n > length - 12) return {};
    return SecretBytes(data + 12, n);
}

// Seven 32-bit little-endian fields make up the 28-byte header: magic, version, type, then offset
// and length of each part. With parts of 100 and 65 bytes the offsets are 28 and 128 and the whole
// message has 193 bytes.
std::optional<std::vector<unsigned char>> buildKeyExchangeMessage(uint32_t type,
                                                                  const std::vector<unsigned char>& part1,
                                                                  const std::vector<unsigned char>& part2)
{
    // Summed in 64 bits so that the sum itself cannot wrap. Once the total is known to fit 32
    // bits, every offset and length cast below fits as well.
    const uint64_t total = uint64_t{kKeyExchangeHeader} + part1.size() + part2.size();
    if (total > 0xFFFFFFFFu) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(static_cast<size_t>(total));
    appendLe32(out, kKeyExchangeMagic);
    appendLe32(out, 1);
    appendLe32(out, type);
    appendLe32(out, static_cast<uint32_t>(kKeyExchangeHeader));
    appendLe32(out, static_cast<uint32_t>(part1.size()));
    appendLe32(out, static_cast<uint32_t>(kKeyExchangeHeader + part1.size()));
    appendLe32(out, static_cast<uint32_t>(part2.size()));
    out.insert(out.end(), part1.begin(), part1.end());
    out.insert(out.end(), part2.begin(), part2.end());
    return out;
}

// Reads back what buildKeyExchangeMessage writes, but follows the offsets in the header instead of
// assuming the parts are adjacent: a gap between them is accepted. Empty parts are accepted too,
// and the type is handed on unchecked for the caller to judge.
std::optional<KeyExchangeParts> parseKeyExchangeMessage(const BYTE* data, size_t length)
{
    if (!data || length < kKeyExchangeHeader) return std::nullopt;
    if (readLe32(data) != kKeyExchangeMagic || readLe32(data + 4) != 1) return std::nullopt;
    // Widened to 64 bits so that the sums of offset and length below cannot wrap: 0xFFFFFFF0 +
    // 0x20 stays above any 32-bit length and is refused.
    const uint64_t offset1 = readLe32(data + 12), length1 = readLe32(data + 16);
    const uint64_t offset2 = readLe32(data + 20), length2 = readLe32(data + 24);
    if (offset1 < kKeyExchangeHeader || offset2 < kKeyExchangeHeader) return std::nullopt;
    if (offset1 + length1 > length || offset2 + length2 > length) return std::nullopt;
    // The first part must end before or where the second begins, which rules out overlapping and
    // swapped parts.
    if (offset1 + length1 > offset2) return std::nullopt;
    KeyExchangeParts parts;
    parts.type = readLe32(data + 8);
    parts.part1.assign(data + offset1, data + offset1 + length1);
    parts.part2.assign(data + offset2, data + offset2 + length2);
    return parts;
}

// The KDF context is contextA followed directly by contextB, so both ends of an establishment must
// pass the two in the same order to reach the same key.
SecretBytes deriveSessionKey(const SecretBytes& secret, const std::vector<unsigned char>& contextA,
                             const std::vector<unsigned char>& contextB, size_t length)
{
    static const char kLabel[] = "MD-SESSION-AES-256";
    // The array's closing zero is left out: the label is 18 bytes, not 19. Counting it in would
    // change every derived key.
    static const std::vector<unsigned char> label(kLabel, kLabel + sizeof kLabel - 1);
    std::vector<unsigned char> context = contextA;
    context.insert(context.end(), contextB.begin(), contextB.end());
    return scframework::crypto::kbkdfCounter(scframework::crypto::MAC_HMAC_SHA256, secret, label, context, length);
}

// The blocks carry no MAC and no counter: their format is each command APDU on its own, AES-encrypted with
// block padding (what the host's CNG or `openssl enc` makes), so a block that was altered or recorded and sent
// again is not recognised here. Altered blocks mostly fail the padding check; a replayed one is sent. What
// protects the commands beyond that is the card's own checks (the PIN itself; secure messaging in the
// device-authentication protocol, whose blocks carry the card's MAC and counter).
bool decryptSessionKeyData(const SessionKeyEntry& entry, const BYTE* input, size_t length, SecretBytes& plain)
{
    // Cleared before the first check, so a refusal cannot leave the caller with plaintext from an
    // earlier call.
    plain.clear();
    if (!sameText(algorithmNameOf(entry), kAes) || !input || length == 0 || length > 0x7FFFFFFF) return false;
    // CardSetKeyProperty stores a mode name without comparing it with these two, so this is where
    // an unknown one is turned away. An empty name counts as CBC through chainingModeOf.
    const bool cbc = sameText(chainingModeOf(entry), kCbc);
    const bool ecb = sameText(chainingModeOf(entry), kEcb);
    if (!cbc && !ecb) return false;
    scframework::crypto::CipherType type = scframework::crypto::CIPHER_AES_256;
    // The cipher follows from the key's byte length, as the algorithm name is plain "AES" for each
    // size. An entry without a usable key, such as one still pending, fails here.
    if (!scframework::crypto::aesCipherType(entry.key.size(), type)) return false;
    // Every block starts from the entry's IV: no chaining value runs from one block to the next.
    SecretBytes iv(16);
    // Copies at most 16 bytes whatever ivLength says, so neither buffer is overrun.
    std::memcpy(iv.data(), entry.iv, entry.ivLength < 16 ? entry.ivLength : 16);
    // Exceptions derived from std::exception, from creating the cipher or from decrypting, become
    // a plain false.
    try {
        // PKCS#7 padding, checked when the last block is taken off.
        const auto cipher = scframework::crypto::createSymmetricCipher(
            type, cbc ? scframework::crypto::MODE_CBC : scframework::crypto::MODE_ECB, 1, entry.key,
            cbc ? iv.data() : nullptr, cbc ? iv.size() : 0);
        if (!cipher) return false;
        plain = cipher->decrypt(input, length);
    } catch (const std::exception&) {
        plain.clear();
        return false;
    }
    return true;
}

// ---- the key import, destruction and property entry points ----

namespace {

// Lengths in bytes, for AES-128, AES-192 and AES-256. Both imports also rely on it to catch a blob
// that failed to parse, since that yields a key of length 0.
bool validAesLength(size_t n)
{
    return n == 16 || n == 24 || n == 32;
}

/// The output rule of the property getters.
DWORD writeProperty(const void* value, DWORD size, PBYTE pbData, DWORD cbData, PDWORD pdwDataLen)
{
    *pdwDataLen = size;
    // The needed size has already been stored, so both a query without a buffer and a call with
    // too small a one learn it. For "ChainingModeCBC" that is 32 bytes: a query succeeds with 32,
    // and a 20-byte buffer gets ERROR_INSUFFICIENT_BUFFER together with 32.
    if (!pbData) return SCARD_S_SUCCESS;
    if (cbData < size) return ERROR_INSUFFICIENT_BUFFER;
    if (size) std::memcpy(pbData, value, size);
    return SCARD_S_SUCCESS;
}

// Counts the closing zero and answers in bytes, as the property sizes do: "AES" gives (3 + 1) * 2
// = 8.
DWORD textBytes(const WCHAR* text)
{
    DWORD n = 0;
    while (text[n]) ++n;
    return (n + 1) * static_cast<DWORD>(sizeof(WCHAR));
}

}  // namespace

// Imports a key that the host passes in the clear: the blob is parsed directly and the card is not
// asked for, unlike in CardImportSessionKey.
DWORD WINAPI MDImportSessionKey(PCARD_DATA pCardData, LPCWSTR pwszBlobType, LPCWSTR pwszAlgId, PCARD_KEY_HANDLE phKey,
                                PBYTE pbInput, DWORD cbInput)
{
    SessionKeyFrame frame(pCardData, L"MDImportSessionKey");
    // Set before any check, so a refused call leaves 0 in the handle and no stale value that could
    // be taken for a key.
    if (phKey) *phKey = 0;
    const auto entryLine = [&] { return entryText(L" (0x%p)", static_cast<void*>(pCardData)); };
    const auto arguments = [&]() -> DWORD {
        if (!pwszBlobType || !pwszAlgId || !phKey || !pbInput || !cbInput) return SCARD_E_INVALID_PARAMETER;
        if (!sameText(pwszBlobType, TESSEL_WSTR("KeyDataBlob")) || !sameText(pwszAlgId, kAes))
            return SCARD_E_INVALID_PARAMETER;
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments), [&]() -> DWORD {
        // The blob's header names the key's length: a key longer than any AES key is refused before it is read, so
        // that a host's length that overstates its buffer never lets the copy run past it.
        const size_t named = cbInput >= 12 ? readLe32(pbInput + 8) : 0;
        SessionKeyEntry entry;
        // A named length above 32 leaves the key empty and runs into the same refusal as a bad
        // blob; the log then shows the named length, for example 48, and not 0. A named length of
        // 20 parses but fails the AES length check.
        if (named <= 32) entry.key = parseKeyDataBlob(pbInput, cbInput);
        if (!validAesLength(entry.key.size())) {
            logInfoRaw(g_pLogger.get(), L"\tInvalid AES key size: %zu", named > 32 ? named : entry.key.size());
            return SCARD_E_INVALID_PARAMETER;
        }
        // Read inside the work, after the frame has entered the context; before that owner() is 0
        // and the key would belong to nobody.
        entry.owner = frame.owner();
        entry.setUsableDefaults();
        copyText(entry.algorithmName, 64, pwszAlgId);
        *phKey = static_cast<CARD_KEY_HANDLE>(session_keys::insert(std::move(entry)));
        return SCARD_S_SUCCESS;
    });
}

// Imports a key that arrives encrypted for a container's key pair. The container is made ready and
// its PIN state checked, the card decrypts the input, and the answer must be a KeyDataBlob, which
// from there on is treated as in MDImportSessionKey.
DWORD WINAPI CardImportSessionKey(PCARD_DATA pCardData, BYTE bContainerIndex, LPVOID pPaddingInfo, LPCWSTR pwszBlobType,
                                  LPCWSTR pwszAlgId, PCARD_KEY_HANDLE phKey, PBYTE pbInput, DWORD cbInput,
                                  DWORD dwFlags)
{
    SessionKeyFrame frame(pCardData, L"CardImportSessionKey");
    if (phKey) *phKey = 0;
    const auto entryLine = [&] {
        return entryText(L" (0x%p, container=%d, flags=0x%08X)", static_cast<void*>(pCardData),
                         static_cast<int>(bContainerIndex), dwFlags);
    };
    const DWORD paddingBits = CARD_PADDING_NONE | CARD_PADDING_PKCS1 | CARD_PADDING_OAEP;
    const DWORD padding = dwFlags & paddingBits;
    const auto arguments = [&]() -> DWORD {
        if (!pwszBlobType || !pwszAlgId || !phKey || !pbInput || !cbInput) return SCARD_E_INVALID_PARAMETER;
        if (!sameText(pwszBlobType, TESSEL_WSTR("KeyDataBlob")) || !sameText(pwszAlgId, kAes))
            return SCARD_E_INVALID_PARAMETER;
        if (dwFlags & ~paddingBits) return SCARD_E_INVALID_PARAMETER;
        // Clearing the lowest set bit leaves something only when more than one padding flag was
        // given: 3 & 2 is 2 and is refused, 2 & 1 is 0 and passes. No flag at all passes too and
        // is handled like PKCS#1 below.
        if (padding & (padding - 1)) return SCARD_E_INVALID_PARAMETER;
        if (padding == CARD_PADDING_OAEP && !pPaddingInfo) return SCARD_E_INVALID_PARAMETER;
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments).card(), [&](EnteredCard& entered) -> DWORD {
        DWORD rc;
        SmartcardInterface* card = entered.card;
        CardDataContext* context = entered.context;
        // The container's public key is fetched from the card and recorded first when the
        // container does not count as present yet. A card error is returned as it is, while a
        // failure to record the key becomes SCARD_E_NO_KEY_CONTAINER.
        if (!isContainerPresent(pCardData, bContainerIndex)) {
            auto it = context->m_store.m_containerMap.find(bContainerIndex);
            if (it == context->m_store.m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
            const std::vector<unsigned char> keyId(it->second.keyId.begin(), it->second.keyId.end());
            ByteBuffer publicKey;
            if ((rc = card->getContainerInfo(keyId, publicKey))) return rc;
            if (md_setContainerPublicKey(pCardData, bContainerIndex, publicKey.data(), publicKey.size()))
                return SCARD_E_NO_KEY_CONTAINER;
        }
        // Looked up afresh because md_setContainerPublicKey may have run since the first lookup,
        // which moreover happens only on that path.
        auto it = context->m_store.m_containerMap.find(bContainerIndex);
        if (it == context->m_store.m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
        // keySize is in bits: a 2048-bit key allows at most 256 bytes of input.
        const ContainerEntry& container = it->second;
        // The key decrypts one block of its modulus length: a longer input is refused before it is read.
        if (cbInput > container.keySize / 8) return SCARD_E_INVALID_PARAMETER;
        // A pinId of 0 means that no PIN check is made here. The check comes before the card is
        // asked to decrypt.
        if (container.pinId && !isPinAuthenticated(pCardData, container.pinId, container.altPinId))
            return SCARD_W_SECURITY_VIOLATION;
        // Starts as the PKCS#1 case, which also covers a call without padding flags. The hash
        // matters for OAEP and stays 0 when the padding info names no algorithm.
        int paddingCode = 2, hash = 0;
        if (padding == CARD_PADDING_OAEP) {
            paddingCode = 3;
            const auto* info = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(pPaddingInfo);
            hash = info->pszAlgId ? hashTypeFromAlgorithmName(info->pszAlgId) : 0;
        } else if (padding == CARD_PADDING_NONE) {
            paddingCode = 6;
        }
        const std::vector<unsigned char> keyId(container.keyId.begin(), container.keyId.end());
        ByteBuffer answer;
        rc = card->decryptData(keyId, container.secureMessaging != 0, ByteBuffer(pbInput, cbInput), answer, paddingCode,
                               hash);
        if (rc) return rc;
        // Success with no data is treated as a failure, so the parser is not handed an empty
        // buffer.
        if (answer.empty()) return SCARD_E_UNEXPECTED;
        SessionKeyEntry entry;
        entry.key = parseKeyDataBlob(answer.data(), answer.size());
        // The blob checked here came out of the decryption, and a bad one is reported as
        // SCARD_E_UNEXPECTED, where MDImportSessionKey answers SCARD_E_INVALID_PARAMETER.
        if (!validAesLength(entry.key.size())) {
            logInfoRaw(g_pLogger.get(), L"\tUnexpected AES key length: %zu", entry.key.size());
            return SCARD_E_UNEXPECTED;
        }
        entry.owner = frame.owner();
        entry.setUsableDefaults();
        entry.containerIndex = bContainerIndex;
        entry.importFlags = dwFlags;
        *phKey = static_cast<CARD_KEY_HANDLE>(session_keys::insert(std::move(entry)));
        return SCARD_S_SUCCESS;
    });
}

DWORD WINAPI CardDestroyKey(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey)
{
    SessionKeyFrame frame(pCardData, L"CardDestroyKey");
    const auto entryLine = [&] {
        return entryText(L" (0x%p, hKey=0x%llX)", static_cast<void*>(pCardData), static_cast<unsigned long long>(hKey));
    };
    const auto arguments = [&]() -> DWORD { return !hKey ? SCARD_E_INVALID_PARAMETER : SCARD_S_SUCCESS; };
    return frame.run(entryLine, Prologue().checking(arguments), [&]() -> DWORD {
        // One call both checks the owner and removes the entry, so there is no gap between a
        // lookup and the removal. The host gets the same code for an unknown handle and for
        // another context's; just the log tells them apart.
        if (!session_keys::destroy(hKey, frame.owner(), pCardData)) {
            frame.logForeignKey(hKey);
            return SCARD_E_INVALID_PARAMETER;
        }
        return SCARD_S_SUCCESS;
    });
}

DWORD WINAPI CardGetAlgorithmProperty(PCARD_DATA pCardData, LPCWSTR pwszAlgId, LPCWSTR pwszProperty, PBYTE pbData,
                                      DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags)
{
    SessionKeyFrame frame(pCardData, L"CardGetAlgorithmProperty");
    if (pdwDataLen) *pdwDataLen = 0;
    const auto entryLine = [&] {
        return entryText(L" (0x%p, alg=%ls, prop=%ls, cbData=%u)", static_cast<void*>(pCardData), textOrNull(pwszAlgId),
                         textOrNull(pwszProperty), cbData);
    };
    const auto arguments = [&]() -> DWORD {
        // Buffer and size must be given together or both left out: null with 0 asks for the size,
        // while a null buffer with a size, or a buffer with size 0, is refused.
        if (!pwszAlgId || !pwszProperty || !pdwDataLen || dwFlags || (pbData == nullptr) != (cbData == 0))
            return SCARD_E_INVALID_PARAMETER;
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments), [&]() -> DWORD {
        // Known to the interface but not offered, hence a different code from that for an unknown
        // algorithm name.
        if (sameText(pwszAlgId, TESSEL_WSTR("3DES")) || sameText(pwszAlgId, TESSEL_WSTR("3DES_112")))
            return SCARD_E_UNSUPPORTED_FEATURE;
        if (!sameText(pwszAlgId, kAes)) return SCARD_E_INVALID_PARAMETER;
        if (sameText(pwszProperty, TESSEL_WSTR("Key Sizes"))) {
            // The fields of CARD_KEY_SIZES: version, then minimum, default, maximum and increment
            // in bits. Steps of 64 from 128 give 128, 192 and 256, the lengths validAesLength
            // accepts, so the two must change together.
            const uint32_t sizes[5] = {1, 128, 256, 256, 64};
            return writeProperty(sizes, sizeof sizes, pbData, cbData, pdwDataLen);
        }
        if (sameText(pwszProperty, TESSEL_WSTR("BlockLength"))) {
            const uint32_t block = 16;
            return writeProperty(&block, sizeof block, pbData, cbData, pdwDataLen);
        }
        if (sameText(pwszProperty, TESSEL_WSTR("KeyLengths"))) {
            // Minimum, maximum and increment in bits, the same range as above without version and
            // default.
            const uint32_t lengths[3] = {128, 256, 64};
            return writeProperty(lengths, sizeof lengths, pbData, cbData, pdwDataLen);
        }
        // The mode a new key starts with; a mode set on a particular key is reported by
        // CardGetKeyProperty.
        if (sameText(pwszProperty, TESSEL_WSTR("ChainingMode")))
            return writeProperty(kCbc, textBytes(kCbc), pbData, cbData, pdwDataLen);
        logInfoRaw(g_pLogger.get(), L"\tUnsupported property '%ls'", pwszProperty);
        return SCARD_E_INVALID_PARAMETER;
    });
}

DWORD WINAPI CardGetKeyProperty(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty, PBYTE pbData,
                                DWORD cbData, PDWORD pdwDataLen, DWORD dwFlags)
{
    SessionKeyFrame frame(pCardData, L"CardGetKeyProperty");
    if (pdwDataLen) *pdwDataLen = 0;
    const auto entryLine = [&] {
        return entryText(L" (0x%p, hKey=0x%llX, prop=%ls)", static_cast<void*>(pCardData),
                         static_cast<unsigned long long>(hKey), textOrNull(pwszProperty));
    };
    const auto arguments = [&]() -> DWORD {
        if (!hKey || !pwszProperty || !pdwDataLen || dwFlags || (pbData == nullptr) != (cbData == 0))
            return SCARD_E_INVALID_PARAMETER;
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments), [&]() -> DWORD {
        DWORD rc;
        // A private copy, so the properties below are read without the table lock and come from
        // one moment even if another thread changes the key.
        std::optional<SessionKeyEntry> entry = session_keys::find(hKey, frame.owner());
        if (!entry) {
            frame.logForeignKey(hKey);
            return SCARD_E_INVALID_HANDLE;
        }
        if (sameText(pwszProperty, TESSEL_WSTR("BlockLength"))) {
            const uint32_t block = 16;
            rc = writeProperty(&block, sizeof block, pbData, cbData, pdwDataLen);
            if (rc == 0 && pbData) logInfoRaw(g_pLogger.get(), L"\tBlock Length: %d", 16);
            return rc;
        }
        if (sameText(pwszProperty, TESSEL_WSTR("KeyLength")) || sameText(pwszProperty, TESSEL_WSTR("Length"))) {
            // From 0x20000000 bytes on, the length in bits would no longer fit 32 bits. A 32-byte
            // key gives 256.
            if (entry->key.size() >= 0x20000000) return SCARD_E_UNEXPECTED;
            const uint32_t bits = static_cast<uint32_t>(entry->key.size() * 8);
            rc = writeProperty(&bits, sizeof bits, pbData, cbData, pdwDataLen);
            if (rc == 0 && pbData) logInfoRaw(g_pLogger.get(), L"\tKey Length: %d bits", static_cast<int>(bits));
            return rc;
        }
        if (sameText(pwszProperty, TESSEL_WSTR("AlgorithmName"))) {
            const WCHAR* name = algorithmNameOf(*entry);
            return writeProperty(name, textBytes(name), pbData, cbData, pdwDataLen);
        }
        if (sameText(pwszProperty, TESSEL_WSTR("ChainingMode"))) {
            const WCHAR* mode = chainingModeOf(*entry);
            return writeProperty(mode, textBytes(mode), pbData, cbData, pdwDataLen);
        }
        // Reports the starting IV as it was set; decryption does not advance it. The length is
        // capped at the array's 16 bytes.
        if (sameText(pwszProperty, TESSEL_WSTR("IV")))
            return writeProperty(entry->iv, entry->ivLength > 16 ? 16 : entry->ivLength, pbData, cbData, pdwDataLen);
        return SCARD_E_INVALID_PARAMETER;
    });
}

DWORD WINAPI CardSetKeyProperty(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszProperty, PBYTE pbInput,
                                DWORD cbInput, DWORD dwFlags)
{
    SessionKeyFrame frame(pCardData, L"CardSetKeyProperty");
    const auto entryLine = [&] {
        return entryText(L" (0x%p, hKey=0x%llX, prop=%ls)", static_cast<void*>(pCardData),
                         static_cast<unsigned long long>(hKey), textOrNull(pwszProperty));
    };
    // Set by the argument check and read by the work, which therefore depends on the check having
    // run first.
    bool iv = false;
    const auto arguments = [&]() -> DWORD {
        if (!hKey || !pwszProperty || !pbInput || !cbInput || dwFlags) return SCARD_E_INVALID_PARAMETER;
        iv = sameText(pwszProperty, TESSEL_WSTR("IV"));
        const bool mode = sameText(pwszProperty, TESSEL_WSTR("ChainingMode"));
        if (!iv && !mode) return SCARD_E_INVALID_PARAMETER;
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments), [&]() -> DWORD {
        // Looked up for the error code and the log; the copy is dropped, and modify checks handle
        // and owner again under its own lock.
        if (!session_keys::find(hKey, frame.owner())) {
            frame.logForeignKey(hKey);
            return SCARD_E_INVALID_HANDLE;
        }
        if (iv) {
            if (cbInput != 16) return SCARD_E_INVALID_PARAMETER;
            session_keys::modify(hKey, frame.owner(), [&](SessionKeyEntry& e) {
                std::memcpy(e.iv, pbInput, 16);
                e.ivLength = 16;
            });
            logInfoRaw(g_pLogger.get(), L"\tIV set, %d bytes", 16);
            return SCARD_S_SUCCESS;
        }
        // WCHAR has two bytes, so an odd length cannot be text. 62 bytes are 31 characters, which
        // leaves the last of the 32 places at 0 and the text terminated even if the host sent no
        // closing zero: "ChainingModeCBC" may come as 30 or 32 bytes.
        if (cbInput % 2 != 0 || cbInput > 62) return SCARD_E_INVALID_PARAMETER;
        WCHAR text[32] = {};
        std::memcpy(text, pbInput, cbInput);
        // The name is stored as given; one that is neither CBC nor ECB makes decryptSessionKeyData
        // return false later.
        session_keys::modify(hKey, frame.owner(), [&](SessionKeyEntry& e) { copyText(e.chainingMode, 32, text); });
        logInfoRaw(g_pLogger.get(), L"\tChaining mode set: %ls", static_cast<const WCHAR*>(text));
        return SCARD_S_SUCCESS;
    });
}

}  // namespace tessel::minidriver
