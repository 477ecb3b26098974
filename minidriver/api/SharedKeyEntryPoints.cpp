// Shared-key establishment between a client context over the card and a server context without card,
// and the secure functions whose encrypted command blocks run on the card.
#include <cstring>
#include <new>
#include <optional>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/SessionKeyFrame.h"
#include "minidriver/api/SessionKeys.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "platform/pcsc/PcscCall.h"
#include "scframework/core/Logger.h"
#include "scframework/core/StringUtils.h"
#include "scframework/datamodel/Credential.h"
#include "scframework/framework-crypto/DHKey.h"
#include "scframework/framework-crypto/DomainParameter.h"
#include "scframework/framework-crypto/MLKEMKey.h"
#include "scframework/iso7816/SCardReader.h"
#include "scframework/iso7816/TransportLog.h"
#include "scframework/sm/DeviceAuthPPStack.h"

namespace tessel::minidriver {

using scframework::core::g_pLogger;
using scframework::core::logInfo;
using scframework::core::logInfoRaw;
using scframework::core::secureZero;
namespace crypto = scframework::crypto;

namespace {

constexpr int kProtocolKem = 1;
constexpr int kProtocolDeviceAuth = 2;
constexpr size_t kMaxPendingKey = 4096;
constexpr DWORD kReceiveBuffer = 4096;

int establishmentProtocol(const CardDataContext* context)
{
    const MinidriverSettings* settings = context ? context->settings() : nullptr;
    return settings ? settings->getSessionKeyEstablishmentProtocol() : 0;
}

uint8_t deviceAuthKeyId(const CardDataContext* context)
{
    const MinidriverSettings* settings = context ? context->settings() : nullptr;
    return settings ? settings->getDAPPKeyID() : 1;
}

/// Hands bytes to the host in a block of its allocator.
DWORD handOut(PCARD_DATA pCardData, const std::vector<unsigned char>& bytes, PBYTE* ppbOutput, PDWORD pcbOutput)
{
    PBYTE out = static_cast<PBYTE>(pCardData->pfnCspAlloc(bytes.empty() ? 1 : bytes.size()));
    if (!out) return SCARD_E_NO_MEMORY;
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    *ppbOutput = out;
    *pcbOutput = static_cast<DWORD>(bytes.size());
    return SCARD_S_SUCCESS;
}

/// A copy of the client's card profile in a block of the host's allocator (none for an empty profile).
DWORD copyProfile(PCARD_DATA pCardData, const std::vector<unsigned char>& profile, SessionKeyEntry& entry)
{
    if (profile.empty()) return SCARD_S_SUCCESS;
    entry.profileCopy = static_cast<BYTE*>(pCardData->pfnCspAlloc(profile.size()));
    if (!entry.profileCopy) return SCARD_E_NO_MEMORY;
    std::memcpy(entry.profileCopy, profile.data(), profile.size());
    entry.profileLength = static_cast<uint32_t>(profile.size());
    return SCARD_S_SUCCESS;
}

struct Round
{
    PCARD_DATA pCardData;
    SessionKeyFrame& frame;
    int protocol;
    const BYTE* input;
    DWORD inputLength;
    PBYTE* ppbOutput;
    PDWORD pcbOutput;
    PCARD_KEY_HANDLE phKey;
    uint64_t passedHandle;  // what *phKey held on entry
};

DWORD clientRound1(const Round& r)
{
    SmartcardInterface* card = nullptr;
    if (DWORD rc = r.frame.card(card)) return rc;
    if (!r.ppbOutput || !r.pcbOutput) return SCARD_E_INVALID_PARAMETER;
    ByteBuffer profile;
    card->serializeCardProfile(profile);
    SessionKeyEntry pending;
    pending.owner = r.frame.owner();
    pending.kind = SessionKeyKind::ClientPending;
    std::vector<unsigned char> publicKey;
    if (r.protocol == kProtocolKem) {
        logInfoRaw(g_pLogger.get(), L"\tRound 1 (Client): generating ML-KEM-1024 keypair");
        crypto::MLKEMKey key(crypto::MLKEM_1024);
        publicKey = key.getSubjectPublicKeyInfo().toVector();
        pending.pendingPrivateKey = key.getPrivateKeyInfo();
        if (publicKey.empty() || pending.pendingPrivateKey.empty() || pending.pendingPrivateKey.size() > kMaxPendingKey)
            return SCARD_E_UNEXPECTED;
    } else {
        logInfoRaw(g_pLogger.get(), L"\tRound 1 (Client)");
    }
    std::optional<std::vector<unsigned char>> message = buildKeyExchangeMessage(1, profile.toVector(), publicKey);
    if (!message) return SCARD_E_UNEXPECTED;
    DWORD rc = handOut(r.pCardData, *message, r.ppbOutput, r.pcbOutput);
    if (rc) return rc;
    // One establishment at a time per context: a new first round replaces this context's pending state.
    for (uint64_t old : session_keys::handlesOf(pending.owner, SessionKeyKind::ClientPending))
        session_keys::destroy(old, pending.owner, r.pCardData);
    session_keys::insert(std::move(pending));
    *r.phKey = 0;
    return SCARD_S_SUCCESS;
}

DWORD serverRound2Kem(const Round& r, const KeyExchangeParts& parts)
{
    if (parts.part2.empty()) return SCARD_E_INVALID_PARAMETER;
    std::unique_ptr<crypto::MLKEMPublicKey> publicKey;
    try {
        publicKey = crypto::createMLKEMPublicKeyFromSpki(SecretBytes(parts.part2));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        publicKey.reset();
    }
    if (!publicKey) return SCARD_E_INVALID_PARAMETER;
    // Pinned: a client key of a smaller parameter set is refused rather than followed down.
    if (publicKey->getMLKEMType() != crypto::MLKEM_1024) {
        logInfoRaw(g_pLogger.get(), L"\tML-KEM parameter set %hs refused: ML-KEM-1024 only",
                   publicKey->getParameterSetName());
        return SCARD_E_INVALID_PARAMETER;
    }
    crypto::MLKEMEncapsulation encapsulation = publicKey->encapsulate();
    if (encapsulation.ciphertext.empty() || encapsulation.sharedSecret.size() != 32) return SCARD_E_UNEXPECTED;
    SessionKeyEntry entry;
    entry.owner = r.frame.owner();
    entry.key = deriveSessionKey(encapsulation.sharedSecret, encapsulation.ciphertext, parts.part2, 32);
    encapsulation.sharedSecret.clear();
    if (entry.key.size() != 32) return SCARD_E_UNEXPECTED;
    entry.setUsableDefaults();
    DWORD rc = handOut(r.pCardData, encapsulation.ciphertext, r.ppbOutput, r.pcbOutput);
    if (rc) return rc;
    if ((rc = copyProfile(r.pCardData, parts.part1, entry))) return rc;
    *r.phKey = static_cast<CARD_KEY_HANDLE>(session_keys::insert(std::move(entry)));
    return SCARD_S_SUCCESS;
}

DWORD serverRound2DeviceAuth(const Round& r, const KeyExchangeParts& parts)
{
    logInfoRaw(g_pLogger.get(), L"\tRound 2 (Server): Generate DH Ephemeral Key");
    std::unique_ptr<crypto::DHKey> key = scframework::dapp::createDappDhKey();
    if (!key) return SCARD_E_UNEXPECTED;
    logInfoRaw(g_pLogger.get(), L"\tEphemeral DH key pair generated");
    SessionKeyEntry entry;
    entry.owner = r.frame.owner();
    entry.kind = SessionKeyKind::ServerPending;
    entry.pendingPrivateKey = key->getPrivateKeyInfo();
    // The client puts the value into MSE:Set KAT as it is: it has the length of the prime.
    const std::vector<unsigned char> publicValue = key->getPaddedPublicKey();
    if (entry.pendingPrivateKey.empty() || publicValue.empty() || entry.pendingPrivateKey.size() > kMaxPendingKey)
        return SCARD_E_UNEXPECTED;
    DWORD rc = handOut(r.pCardData, publicValue, r.ppbOutput, r.pcbOutput);
    if (rc) return rc;
    if ((rc = copyProfile(r.pCardData, parts.part1, entry))) return rc;
    *r.phKey = static_cast<CARD_KEY_HANDLE>(session_keys::insert(std::move(entry)));
    return SCARD_S_SUCCESS;
}

/// The server's pending entry of round 2: the one the host passes back in *phKey; a host that passes 0
/// gets the context's one pending entry when there is exactly one.
std::optional<SessionKeyEntry> serverPendingEntry(const Round& r)
{
    const uint64_t owner = r.frame.owner();
    if (r.passedHandle) {
        std::optional<SessionKeyEntry> entry = session_keys::find(r.passedHandle, owner);
        if (entry && entry->kind == SessionKeyKind::ServerPending) return entry;
        return std::nullopt;
    }
    const std::vector<uint64_t> pending = session_keys::handlesOf(owner, SessionKeyKind::ServerPending);
    if (pending.size() != 1) return std::nullopt;
    return session_keys::find(pending.front(), owner);
}

DWORD serverRound4(const Round& r, const KeyExchangeParts& parts)
{
    logInfoRaw(g_pLogger.get(), L"\tRound 4 (Server): Perform Key Agreement");
    std::optional<SessionKeyEntry> pending = serverPendingEntry(r);
    if (!pending || pending->pendingPrivateKey.empty() || pending->pendingPrivateKey.size() > kMaxPendingKey)
        return SCARD_E_UNEXPECTED;
    // No command is sent in this round: the stack only derives the keys.
    scframework::dapp::DeviceAuthPPStack stack(nullptr, false, deviceAuthKeyId(r.frame.context()));
    std::unique_ptr<crypto::DHKey> key = crypto::createDHKeyFromPrivateKeyInfo(pending->pendingPrivateKey);
    if (!key) return SCARD_E_UNEXPECTED;
    // The card's value is checked for the group's prime-order subgroup before it is used.
    std::vector<uint8_t> secret = scframework::dapp::computeDhSharedSecret(*key, parts.part2);
    if (secret.empty()) return SCARD_E_UNEXPECTED;
    std::vector<uint8_t> encKey, macKey;
    stack.deriveSessionKeyBytes(secret, encKey, macKey);
    secureZero(secret.data(), secret.size());
    SessionKeyEntry entry;
    entry.owner = r.frame.owner();
    entry.key = SecretBytes(encKey);
    entry.macKey = SecretBytes(macKey);
    secureZero(encKey.data(), encKey.size());
    secureZero(macKey.data(), macKey.size());
    if (entry.key.empty() || entry.key.size() > 32 || entry.macKey.empty() || entry.macKey.size() > 32)
        return SCARD_E_UNEXPECTED;
    entry.setUsableDefaults();
    DWORD rc = copyProfile(r.pCardData, parts.part1, entry);
    if (rc) return rc;
    const uint64_t handle = session_keys::insert(std::move(entry));
    session_keys::destroy(pending->handle, pending->owner, r.pCardData);
    *r.phKey = static_cast<CARD_KEY_HANDLE>(handle);
    return SCARD_S_SUCCESS;
}

DWORD serverRound(const Round& r)
{
    logInfoRaw(g_pLogger.get(), L"\tRound 2/4 (Server): Processing Public Key (%d bytes)",
               static_cast<int>(r.inputLength));
    std::optional<KeyExchangeParts> parts = parseKeyExchangeMessage(r.input, r.inputLength);
    if (r.protocol == kProtocolKem) {
        if (!r.ppbOutput || !r.pcbOutput || !parts) return SCARD_E_INVALID_PARAMETER;
        return serverRound2Kem(r, *parts);
    }
    if (!parts) return SCARD_E_INVALID_PARAMETER;
    if (!parts->part2.empty()) return serverRound4(r, *parts);
    if (!r.ppbOutput || !r.pcbOutput) return SCARD_E_INVALID_PARAMETER;
    return serverRound2DeviceAuth(r, *parts);
}

DWORD clientRound3(const Round& r)
{
    logInfoRaw(g_pLogger.get(), L"\tRound 3 (Client)");
    const uint64_t owner = r.frame.owner();
    const std::vector<uint64_t> handles = session_keys::handlesOf(owner, SessionKeyKind::ClientPending);
    if (handles.size() != 1) return SCARD_E_UNEXPECTED;
    std::optional<SessionKeyEntry> pending = session_keys::find(handles.front(), owner);
    if (!pending) return SCARD_E_UNEXPECTED;
    const std::vector<unsigned char> input(r.input, r.input + r.inputLength);
    SessionKeyEntry entry;
    entry.owner = owner;
    entry.setUsableDefaults();
    if (r.protocol == kProtocolKem) {
        if (pending->pendingPrivateKey.empty() || pending->pendingPrivateKey.size() > kMaxPendingKey)
            return SCARD_E_UNEXPECTED;
        std::unique_ptr<crypto::MLKEMKey> key = crypto::createMLKEMKeyFromPrivateKeyInfo(pending->pendingPrivateKey);
        if (!key || key->getMLKEMType() != crypto::MLKEM_1024) return SCARD_E_UNEXPECTED;
        if (input.size() != key->getCiphertextLength()) return SCARD_E_UNEXPECTED;
        const std::vector<unsigned char> publicKey = key->getSubjectPublicKeyInfo().toVector();
        SecretBytes secret = key->decapsulate(input);
        entry.key = deriveSessionKey(secret, input, publicKey, 32);
        secret.clear();
        if (entry.key.size() != 32) return SCARD_E_UNEXPECTED;
    } else {
        SmartcardInterface* card = nullptr;
        if (DWORD rc = r.frame.card(card)) return rc;
        if (!r.ppbOutput || !r.pcbOutput) return SCARD_E_INVALID_PARAMETER;
        // The server's value goes to the card only when it is an element of the group's prime-order subgroup.
        const crypto::DHParameter& group = crypto::dh2048_256();
        if (input.size() > group.p.byteCount() ||
            !crypto::isValidDHPublicValue(group, crypto::BigInteger::fromBytes(input.data(), input.size(), false))) {
            logInfoRaw(g_pLogger.get(), L"\tThe server's public value is not a valid group element");
            return SCARD_E_INVALID_PARAMETER;
        }
        ByteBuffer profile;
        card->serializeCardProfile(profile);
        logInfoRaw(g_pLogger.get(), L"\tRound 3: MSE:Set KAT + Get Data K.ICC");
        auto reader =
            scframework::iso7816::createSCardReader(r.pCardData->hSCardCtx, r.pCardData->hScard, nullptr, 1, false);
        if (!reader) return SCARD_E_UNEXPECTED;
        scframework::dapp::DeviceAuthPPStack stack(reader.get(), false, deviceAuthKeyId(r.frame.context()));
        // The card's key that DAPPKeyID names (1 unless set).
        // The card reads a field of the prime's length: a shorter value of a server that drops leading zero bytes
        // is the same number.
        const std::vector<unsigned char> value = scframework::core::padLeft(input, group.p.byteCount());
        if (!stack.protocol().sendMseSetKatWithPublicKey(value, stack.keyReference())) return SCARD_E_UNEXPECTED;
        const std::vector<uint8_t> cardKey = stack.getCardPublicKey();
        if (cardKey.empty()) return SCARD_E_UNEXPECTED;
        std::optional<std::vector<unsigned char>> message = buildKeyExchangeMessage(3, profile.toVector(), cardKey);
        if (!message) return SCARD_E_UNEXPECTED;
        DWORD rc = handOut(r.pCardData, *message, r.ppbOutput, r.pcbOutput);
        if (rc) return rc;
    }
    const uint64_t handle = session_keys::insert(std::move(entry));
    session_keys::destroy(pending->handle, owner, r.pCardData);
    *r.phKey = static_cast<CARD_KEY_HANDLE>(handle);
    return SCARD_S_SUCCESS;
}

}  // namespace

DWORD WINAPI CardGetSharedKeyHandle(PCARD_DATA pCardData, PBYTE pbInput, DWORD cbInput, PBYTE* ppbOutput,
                                    PDWORD pcbOutput, PCARD_KEY_HANDLE phKey)
{
    SessionKeyFrame frame(pCardData, L"CardGetSharedKeyHandle");
    // The server's fourth round names its pending entry by the handle its second round returned.
    const uint64_t passed = phKey ? static_cast<uint64_t>(*phKey) : 0;
    if (ppbOutput) *ppbOutput = nullptr;
    if (pcbOutput) *pcbOutput = 0;
    if (phKey) *phKey = 0;
    const auto entryLine = [&] {
        return entryText(L" (0x%p, cbInput=%d)", static_cast<void*>(pCardData), static_cast<int>(cbInput));
    };
    const auto arguments = [&]() -> DWORD {
        if ((!pbInput && cbInput) || (pbInput && !cbInput) || !phKey) return SCARD_E_INVALID_PARAMETER;
        return SCARD_S_SUCCESS;
    };
    const DWORD result = frame.run(entryLine, Prologue().checking(arguments), [&](EnteredCard& entered) -> DWORD {
        DWORD rc;
        CardDataContext* context = entered.context;
        const bool server = context->m_bNoCardMode != 0;
        const int protocol = establishmentProtocol(context);
        logInfoRaw(g_pLogger.get(), L"\tServer Mode %d, SessionKeyEstablishmentProtocol %d", server ? 1 : 0, protocol);
        if (protocol != kProtocolKem && protocol != kProtocolDeviceAuth) {
            logInfoRaw(g_pLogger.get(), L"\tSession Key Establishment Mode %d not supported", protocol);
            return SCARD_E_UNSUPPORTED_FEATURE;
        }
        const Round round{pCardData, frame, protocol, pbInput, cbInput, ppbOutput, pcbOutput, phKey, passed};
        try {
            if (!pbInput) return server ? SCARD_E_INVALID_PARAMETER : clientRound1(round);
            return server ? serverRound(round) : clientRound3(round);
        } catch (const std::bad_alloc&) {
            rc = SCARD_E_NO_MEMORY;
        } catch (...) {
            rc = SCARD_E_UNEXPECTED;  // a failed cryptographic step
        }
        return rc;
    });
    // A failed call hands nothing over: no handle, and no output block left with the host.
    if (result != SCARD_S_SUCCESS) {
        if (phKey) *phKey = 0;
        if (ppbOutput && *ppbOutput && pCardData && pCardData->pfnCspFree) {
            pCardData->pfnCspFree(*ppbOutput);
            *ppbOutput = nullptr;
            if (pcbOutput) *pcbOutput = 0;
        }
    }
    logInfoRaw(g_pLogger.get(), L"\thKey=0x%llX", static_cast<unsigned long long>(phKey ? *phKey : 0));
    return result;
}

namespace {

const WCHAR kAuthenticate[] = TESSEL_WSTR("Authenticate");
const WCHAR kChangeAuthenticator[] = TESSEL_WSTR("Change Authenticator");
const WCHAR kImportKeyPair[] = TESSEL_WSTR("Import Key Pair");

bool sameName(const WCHAR* a, const WCHAR* b)
{
    for (; *a && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

enum class SecureFunction { None, Authenticate, ChangeAuthenticator, ImportKeyPair };

SecureFunction secureFunctionOf(const WCHAR* name)
{
    if (!name) return SecureFunction::None;
    if (sameName(name, kAuthenticate)) return SecureFunction::Authenticate;
    if (sameName(name, kChangeAuthenticator)) return SecureFunction::ChangeAuthenticator;
    if (sameName(name, kImportKeyPair)) return SecureFunction::ImportKeyPair;
    return SecureFunction::None;
}

/// The processing status of an answer. A secure-messaging answer carries the card's status in its data
/// object 99 and an outer 9000; the inner one is what the command did. Its MAC is not checked here: the keys
/// are the server's, so the status read is only as trustworthy as the path to the card.
uint16_t effectiveStatus(const BYTE* answer, size_t length, bool protectedAnswer)
{
    const uint16_t outer = static_cast<uint16_t>((answer[length - 2] << 8) | answer[length - 1]);
    if (!protectedAnswer || outer != 0x9000) return outer;
    size_t pos = 0;
    const size_t end = length - 2;
    while (pos + 2 <= end) {
        const BYTE tag = answer[pos];
        size_t size = answer[pos + 1], header = 2;
        if (size == 0x81 && pos + 3 <= end) {
            size = answer[pos + 2];
            header = 3;
        } else if (size == 0x82 && pos + 4 <= end) {
            size = (static_cast<size_t>(answer[pos + 2]) << 8) | answer[pos + 3];
            header = 4;
        } else if (size >= 0x80) {
            break;
        }
        if (size > end - pos - header) break;
        if (tag == 0x99 && size == 2)
            return static_cast<uint16_t>((answer[pos + header] << 8) | answer[pos + header + 1]);
        pos += header + size;
    }
    return outer;
}

/// The user PIN's reference on the card, or -1 when the card object does not name it.
int userPinReference(const SessionKeyFrame& frame)
{
    SmartcardInterface* card = nullptr;
    if (frame.card(card)) return -1;
    CredentialMap credentials = card->getCredentialMap(false);
    auto it = credentials.find(ROLE_USER);
    if (it == credentials.end() || !it->second) return -1;
    return it->second->_cardCredentialID;
}

/// VERIFY (ISO/IEC 7816-4 INS 20, P1 00) of the given reference, as the last or only command of a chain.
bool isVerifyOf(const BYTE* header, size_t length, int reference)
{
    return reference >= 0 && length >= 4 && (header[0] & 0x10) == 0 && header[1] == 0x20 && header[2] == 0x00 &&
           header[3] == static_cast<BYTE>(reference);
}

}  // namespace

namespace {

/// The card's own protocol: T=0 cards get the T=0 control information.
DWORD activeProtocolOf(PCARD_DATA pCardData, scframework::iso7816::LoggerPcscTracer& tracer)
{
    namespace pf = scframework::platform;
    DWORD state = 0, activeProtocol = 0;
    if (pf::checkedPcsc({"SCardStatusW", &tracer}, &pf::Pcsc::status, pCardData->hScard, nullptr, nullptr, &state,
                        &activeProtocol, nullptr, nullptr) != 0 ||
        (activeProtocol != SCARD_PROTOCOL_T0 && activeProtocol != SCARD_PROTOCOL_T1))
        activeProtocol = SCARD_PROTOCOL_T1;
    return activeProtocol;
}

/// The command APDU a block carries: deciphered with the session key, or as given under device
/// authentication.
DWORD commandOf(int protocol, const SessionKeyEntry& entry, const CARD_ENCRYPTED_DATA& block, int j, int count,
                SecretBytes& command)
{
    if (protocol != kProtocolKem) {
        command = SecretBytes(block.pbEncryptedData, block.cbEncryptedData);
        return SCARD_S_SUCCESS;
    }
    if (!decryptSessionKeyData(entry, block.pbEncryptedData, block.cbEncryptedData, command)) {
        logInfoRaw(g_pLogger.get(), L"\t[ERROR] decrypt failed for block[%d]: 0x%08X", j, SCARD_E_UNEXPECTED);
        return SCARD_E_UNEXPECTED;
    }
    if (command.size() < 4) {
        logInfoRaw(g_pLogger.get(), L"\t[ERROR] Decrypted APDU too short: %d bytes", static_cast<int>(command.size()));
        return SCARD_E_UNEXPECTED;
    }
    logInfoRaw(g_pLogger.get(), L"\t[BLOCK %d/%d] Decrypted APDU: CLA=%02X INS=%02X P1=%02X P2=%02X, %d bytes", j + 1,
               count, command[0], command[1], command[2], command[3], static_cast<int>(command.size()));
    return SCARD_S_SUCCESS;
}

/// What the blocks gave: whether all answered OK, the tries a wrong PIN left, a VERIFY of the user PIN seen
/// answering 9000, and the result for the host.
struct BlockOutcome
{
    bool success = false;
    bool userPinVerified = false;
    DWORD attempts = 0;
    DWORD rc = SCARD_S_SUCCESS;
};

/// Sends the blocks one by one, up to the first answer that is not OK. A return other than success is an
/// error that ends the call before any output.
/// The longest block: one command APDU of the longest form (4-byte header, 3-byte Lc, 65535 data bytes, 3-byte Le),
/// with its AES padding. A longer block is refused before it is read.
constexpr DWORD kMaxEncryptedBlock = (4 + 3 + 65535 + 3) / 16 * 16 + 16;

DWORD sendBlocks(PCARD_DATA pCardData, scframework::iso7816::LoggerPcscTracer& tracer, DWORD activeProtocol,
                 int protocol, const SessionKeyEntry& entry, const CARD_ENCRYPTED_DATA* blocks, int count, int userPin,
                 BlockOutcome& out)
{
    namespace pf = scframework::platform;
    for (int j = 0; j < count; ++j) {
        const CARD_ENCRYPTED_DATA& block = blocks[j];
        if (!block.pbEncryptedData || !block.cbEncryptedData) {
            logInfoRaw(g_pLogger.get(), L"\t[ERROR] Empty encrypted block at index %d", j);
            return SCARD_E_INVALID_PARAMETER;
        }
        if (block.cbEncryptedData > kMaxEncryptedBlock) {
            logInfoRaw(g_pLogger.get(), L"\t[ERROR] Encrypted block at index %d longer than any command: %u bytes", j,
                       static_cast<unsigned>(block.cbEncryptedData));
            return SCARD_E_INVALID_PARAMETER;
        }
        logInfoRaw(g_pLogger.get(), L"\t[BLOCK %d/%d] Encrypted size: %d bytes", j + 1, count,
                   static_cast<int>(block.cbEncryptedData));
        SecretBytes command;
        if (DWORD rc = commandOf(protocol, entry, block, j, count, command)) return rc;
        SecretBytes answer(kReceiveBuffer);
        DWORD answerLength = kReceiveBuffer;
        const LONG sent =
            pf::checkedPcsc({"SCardTransmit", &tracer}, &pf::Pcsc::transmit, pCardData->hScard, activeProtocol,
                            command.data(), static_cast<DWORD>(command.size()), answer.data(), &answerLength);
        if (sent != 0) {
            logInfoRaw(g_pLogger.get(), L"\t[ERROR] SCardTransmit failed at block[%d]: 0x%08lX", j,
                       static_cast<unsigned long>(static_cast<DWORD>(sent)));
            return SCARD_E_UNEXPECTED;
        }
        if (answerLength < 2 || answerLength > kReceiveBuffer) {
            logInfoRaw(g_pLogger.get(), L"\t[ERROR] Response too short at block[%d]: %d bytes", j,
                       static_cast<int>(answerLength));
            return SCARD_E_UNEXPECTED;
        }
        logInfoRaw(g_pLogger.get(), L"\t[BLOCK %d/%d] Response: %d bytes, SW=%02X%02X", j + 1, count,
                   static_cast<int>(answerLength), answer[answerLength - 2], answer[answerLength - 1]);
        const bool protectedCommand = (command[0] & 0x0C) == 0x0C;
        const uint16_t sw = effectiveStatus(answer.data(), answerLength, protectedCommand);
        if (sw == 0x9000 || (sw >> 8) == 0x61) {
            logInfoRaw(g_pLogger.get(), L"\t[BLOCK %d/%d] OK", j + 1, count);
            if (sw == 0x9000 && isVerifyOf(command.data(), command.size(), userPin)) out.userPinVerified = true;
            continue;
        }
        if ((sw & 0xFFF0) == 0x63C0) {
            out.attempts = sw & 0x0F;
            logInfoRaw(g_pLogger.get(), L"\t[BLOCK %d/%d] PIN WRONG, %d attempts remaining", j + 1, count,
                       static_cast<int>(out.attempts));
            out.rc = SCARD_W_WRONG_CHV;
        } else {
            logInfoRaw(g_pLogger.get(), L"\t[BLOCK %d/%d] Unexpected SW %02X%02X", j + 1, count, sw >> 8, sw & 0xFF);
            out.rc = SCARD_E_UNEXPECTED;
        }
        return SCARD_S_SUCCESS;
    }
    out.success = true;
    return SCARD_S_SUCCESS;
}

/// Copies a response structure into the host's buffer when it gave one (ERROR_INSUFFICIENT_BUFFER when it
/// is too short); the needed length is reported either way.
template <class Response>
DWORD giveResponse(const Response& response, PBYTE pbOutput, DWORD cbOutput, PDWORD pdwOutputLen, DWORD rc)
{
    if (pdwOutputLen) *pdwOutputLen = sizeof(Response);
    if (!pbOutput) return rc;
    if (cbOutput < sizeof(Response)) return ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(pbOutput, &response, sizeof response);
    return rc;
}

/// The secure function's output and its effect on this context.
DWORD finishSecureFunction(PCARD_DATA pCardData, const SessionKeyFrame& frame, SecureFunction function,
                           const BlockOutcome& out, PBYTE pbOutput, DWORD cbOutput, PDWORD pdwOutputLen)
{
    DWORD rc = out.rc;
    switch (function) {
        case SecureFunction::Authenticate: {
            const CARD_AUTHENTICATE_RESPONSE response{CARD_AUTHENTICATE_RESPONSE_CURRENT_VERSION, 0, out.attempts};
            rc = giveResponse(response, pbOutput, cbOutput, pdwOutputLen, rc);
            // The user PIN counts as verified only when a VERIFY of it inside answered 9000: commands that
            // merely succeed prove nothing about the PIN. A failure clears it.
            if (out.success && out.userPinVerified)
                setPinAuthenticated(pCardData, ROLE_USER, true);
            else if (!out.success)
                setPinAuthenticated(pCardData, ROLE_USER, false);
            else
                logInfoRaw(g_pLogger.get(), L"\tNo VERIFY of the user PIN answered 9000: its state is unchanged");
            logInfoRaw(g_pLogger.get(), L"\t[RESULT] CARD_AUTHENTICATE_RESPONSE: success=%d, attempts=%d",
                       out.success ? 1 : 0, static_cast<int>(out.attempts));
            return rc;
        }
        case SecureFunction::ChangeAuthenticator: {
            const CARD_CHANGE_AUTHENTICATOR_RESPONSE response{CARD_CHANGE_AUTHENTICATOR_RESPONSE_CURRENT_VERSION,
                                                              out.attempts};
            rc = giveResponse(response, pbOutput, cbOutput, pdwOutputLen, rc);
            logInfoRaw(g_pLogger.get(), L"\t[RESULT] CARD_CHANGE_AUTHENTICATOR_RESPONSE: success=%d, attempts=%d",
                       out.success ? 1 : 0, static_cast<int>(out.attempts));
            return rc;
        }
        case SecureFunction::ImportKeyPair: {
            SmartcardInterface* card = nullptr;
            if (DWORD missing = frame.card(card)) return missing;
            card->removeReaderFromCache();
            logInfoRaw(g_pLogger.get(), L"\t[RESULT] CSF_IMPORT_KEYPAIR: %hs", out.success ? "success" : "failed");
            return rc;
        }
        case SecureFunction::None:
            break;
    }
    return rc;
}

}  // namespace

DWORD WINAPI CardProcessEncryptedData(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction,
                                      PCARD_ENCRYPTED_DATA pEncryptedData, DWORD cEncryptedData, PBYTE pbOutput,
                                      DWORD cbOutput, PDWORD pdwOutputLen, DWORD dwFlags)
{
    SessionKeyFrame frame(pCardData, L"CardProcessEncryptedData");
    if (pdwOutputLen) *pdwOutputLen = 0;
    const SecureFunction function = secureFunctionOf(pwszSecureFunction);
    const auto entryLine = [&] {
        return entryText(L" (0x%p, hKey=0x%llX, func=%ls, flags=0x%X)", static_cast<void*>(pCardData),
                         static_cast<unsigned long long>(hKey), textOrNull(pwszSecureFunction), dwFlags);
    };
    const auto arguments = [&]() -> DWORD {
        if (!hKey || function == SecureFunction::None || !pEncryptedData || !cEncryptedData || dwFlags > 1)
            return SCARD_E_INVALID_PARAMETER;
        return SCARD_S_SUCCESS;
    };
    const DWORD result = frame.run(entryLine, Prologue().checking(arguments), [&]() -> DWORD {
        DWORD rc;
        const int protocol = establishmentProtocol(frame.context());
        logInfoRaw(g_pLogger.get(), L"\tSessionKeyEstablishmentMode %d", protocol);
        if (protocol != kProtocolKem && protocol != kProtocolDeviceAuth) {
            logInfoRaw(g_pLogger.get(), L"\tSession Key Establishment Protocol %d not supported", protocol);
            return SCARD_E_UNSUPPORTED_FEATURE;
        }
        std::optional<SessionKeyEntry> entry = session_keys::find(hKey, frame.owner());
        if (!entry || entry->kind != SessionKeyKind::Final) {
            frame.logForeignKey(hKey);
            return SCARD_E_INVALID_HANDLE;
        }
        if (protocol == kProtocolKem && entry->key.empty()) {
            logInfoRaw(g_pLogger.get(), L"\tSession key has no key material loaded");
            return SCARD_E_UNEXPECTED;
        }
        scframework::iso7816::LoggerPcscTracer tracer(g_pLogger.get());
        const DWORD activeProtocol = activeProtocolOf(pCardData, tracer);
        const int userPin = function == SecureFunction::Authenticate ? userPinReference(frame) : -1;
        BlockOutcome outcome;
        if ((rc = sendBlocks(pCardData, tracer, activeProtocol, protocol, *entry, pEncryptedData,
                             static_cast<int>(cEncryptedData), userPin, outcome)))
            return rc;
        return finishSecureFunction(pCardData, frame, function, outcome, pbOutput, cbOutput, pdwOutputLen);
    });
    logInfoRaw(g_pLogger.get(), L"\tout=%d bytes", static_cast<int>(pdwOutputLen ? *pdwOutputLen : 0));
    return result;
}

DWORD WINAPI MDEncryptData(PCARD_DATA pCardData, CARD_KEY_HANDLE hKey, LPCWSTR pwszSecureFunction, PBYTE pbInput,
                           DWORD cbInput, DWORD dwFlags, PCARD_ENCRYPTED_DATA* ppEncryptedData, PDWORD pcEncryptedData)
{
    SessionKeyFrame frame(pCardData, L"MDEncryptData");
    if (ppEncryptedData) *ppEncryptedData = nullptr;
    if (pcEncryptedData) *pcEncryptedData = 0;
    const auto entryLine = [&] {
        return entryText(L" (0x%p, hKey=0x%llX, func=%ls, flags=0x%X)", static_cast<void*>(pCardData),
                         static_cast<unsigned long long>(hKey), textOrNull(pwszSecureFunction), dwFlags);
    };
    const auto arguments = [&]() -> DWORD {
        if (!hKey || secureFunctionOf(pwszSecureFunction) == SecureFunction::None || !pbInput || !cbInput ||
            !ppEncryptedData || !pcEncryptedData || dwFlags > 1)
            return SCARD_E_INVALID_PARAMETER;
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments), [&]() -> DWORD {
        const int protocol = establishmentProtocol(frame.context());
        logInfoRaw(g_pLogger.get(), L"\tSessionKeyEstablishmentProtocol %d", protocol);
        if (protocol != kProtocolKem && protocol != kProtocolDeviceAuth) {
            logInfoRaw(g_pLogger.get(), L"\tSession Key Establishment Protocol %d not supported", protocol);
            return SCARD_E_UNSUPPORTED_FEATURE;
        }
        logInfoRaw(g_pLogger.get(), L"\tServer Mode %d", static_cast<int>(frame.context()->m_bNoCardMode));
        std::optional<SessionKeyEntry> entry = session_keys::find(hKey, frame.owner());
        if (!entry) {
            frame.logForeignKey(hKey);
            return SCARD_E_INVALID_HANDLE;
        }
        if (entry->key.empty()) return SCARD_E_UNEXPECTED;
        if (entry->ivLength == 0) return SCARD_E_INVALID_PARAMETER;
        // This library produces no encrypted blocks: they are made where the session key's peer lives.
        return SCARD_E_UNEXPECTED;
    });
}

}  // namespace tessel::minidriver
