// The key functions of the CARD_DATA table: signing, RSA decryption, key agreement and derivation, and
// the capability and key-size queries.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/CardMechanisms.h"
#include "minidriver/api/ConversionHelpers.h"
#include "minidriver/api/CryptoHelpers.h"
#include "minidriver/api/EntryFrame.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/Globals.h"
#include "minidriver/card/Capabilities.h"
#include "scframework/core/Logger.h"
#include "scframework/core/ProtectedBuffer.h"
#include "scframework/datamodel/Credential.h"

namespace tessel::minidriver {

using scframework::core::g_pLogger;
using scframework::core::logInfo;
using scframework::core::logInfoRaw;
using scframework::crypto::HashType;

namespace {

void reverseBytes(unsigned char* p, size_t n)
{
    std::reverse(p, p + n);
}

bool paddingSupported(DWORD type)
{
    return g_pCapabilities && g_pCapabilities->supportsPadding(type);
}

/// Fetches and caches the public key of a container whose key is not known yet.
DWORD loadKeyInfo(PCARD_DATA pCardData, SmartcardInterface* card, CardDataContext* context, BYTE index, bool always)
{
    if (isContainerPresent(pCardData, index)) return SCARD_S_SUCCESS;
    auto it = context->m_store.m_containerMap.find(index);
    if (it == context->m_store.m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
    if (!always && it->second.keySize != 0) return SCARD_S_SUCCESS;
    const std::vector<unsigned char> keyId(it->second.keyId.begin(), it->second.keyId.end());
    ByteBuffer publicKey;
    if (DWORD rc = card->getContainerInfo(keyId, publicKey)) return rc;
    return md_setContainerPublicKey(pCardData, index, publicKey.data(), publicKey.size());
}

bool virtualPinOf(SmartcardInterface* card, uint8_t pinId, uint8_t altPinId)
{
    if (!pinId) return false;
    const CredentialMap map = card->getCredentialMap(card->isBiometricEnabled());
    auto flag = [&map](uint8_t id) {
        auto it = map.find(id);
        return it != map.end() && it->second && it->second->_virtualPin;
    };
    if (flag(pinId)) return true;
    return altPinId >= 1 && altPinId <= 254 && flag(altPinId);
}

}  // namespace

DWORD WINAPI CardQueryCapabilities(PCARD_DATA pCardData, PCARD_CAPABILITIES pCardCapabilities)
{
    EntryFrame frame(pCardData, L"CardQueryCapabilities");
    const auto entryLine = [&] { return entryText(L"(pCardData = 0x%p)", static_cast<void*>(pCardData)); };
    const auto arguments = [&]() -> DWORD {
        if (!pCardCapabilities) return SCARD_E_INVALID_PARAMETER;
        if (pCardCapabilities->dwVersion >= 2) return ERROR_REVISION_MISMATCH;
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments), [&]() -> DWORD {
        pCardCapabilities->dwVersion = 1;
        pCardCapabilities->fCertificateCompression =
            g_pCapabilities && g_pCapabilities->supportsCertificateCompression() ? TRUE : FALSE;
        pCardCapabilities->fKeyGen = g_pCapabilities && g_pCapabilities->supportsKeyGeneration() ? TRUE : FALSE;
        logInfoRaw(g_pLogger.get(), L"\tCard Capabilities Version: %d", static_cast<int>(pCardCapabilities->dwVersion));
        logInfoRaw(g_pLogger.get(), L"\tCertificate Compression: %hs",
                   pCardCapabilities->fCertificateCompression ? "true" : "false");
        logInfoRaw(g_pLogger.get(), L"\tKey Generation: %hs", pCardCapabilities->fKeyGen ? "true" : "false");
        return SCARD_S_SUCCESS;
    });
}

DWORD WINAPI CardQueryKeySizes(PCARD_DATA pCardData, DWORD dwKeySpec, DWORD dwFlags, PCARD_KEY_SIZES pKeySizes)
{
    EntryFrame frame(pCardData, L"CardQueryKeySizes");
    const auto entryLine = [&] {
        return entryText(L" (pCardData = 0x%p, dwKeySpec = %d, dwFlags = 0x%08X)", static_cast<void*>(pCardData),
                         dwKeySpec, dwFlags);
    };
    const auto arguments = [&]() -> DWORD {
        if (dwFlags != 0 || dwKeySpec < 1 || dwKeySpec > 8 || !pKeySizes) return SCARD_E_INVALID_PARAMETER;
        if (pKeySizes->dwVersion >= 2) return ERROR_REVISION_MISMATCH;
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments).card(), [&](EnteredCard& entered) -> DWORD {
        SmartcardInterface* card = entered.card;
        if (DWORD rc = card->getKeySizes(dwKeySpec, pKeySizes)) return rc;
        auto* log = g_pLogger.get();
        logInfoRaw(log, L"\tkeySpec :  0x%.2X", dwKeySpec);
        logInfoRaw(log, L"\tDefaultBitlen : 0x%.2X", pKeySizes->dwDefaultBitlen);
        logInfoRaw(log, L"\tIncrementalBitlen : 0x%.2X", pKeySizes->dwIncrementalBitlen);
        logInfoRaw(log, L"\tMaximumBitlen : 0x%.2X", pKeySizes->dwMaximumBitlen);
        logInfoRaw(log, L"\tMinimumBitlen : 0x%.2X", pKeySizes->dwMinimumBitlen);
        logInfoRaw(log, L"\tVersion : 0x%.2X", pKeySizes->dwVersion);
        return SCARD_S_SUCCESS;
    });
}

namespace {

/// The signing flags a caller may set: CARD_BUFFER_SIZE_ONLY, CARD_PADDING_INFO_PRESENT, CRYPT_NOHASHOID and
/// the padding-type bits.
constexpr DWORD kSigningFlagsRefused = 0x9FFFFFF0u;

/// The request checks made before the record is entered.
DWORD checkSignInfo(PCARD_SIGNING_INFO pInfo)
{
    if (!pInfo) return SCARD_E_INVALID_PARAMETER;
    logInfoRaw(g_pLogger.get(),
               L"\tpInfo->bContainerIndex = %d, pInfo->cbData = %d, pInfo->dwKeySpec = %d, pInfo->dwSigningFlags = "
               L"0x%.8X, pInfo->aiHashAlg = 0x%.8X, pInfo->dwPaddingType = %d",
               static_cast<int>(pInfo->bContainerIndex), pInfo->cbData, pInfo->dwKeySpec, pInfo->dwSigningFlags,
               pInfo->aiHashAlg, pInfo->dwPaddingType);
    if (pInfo->dwVersion == 0) pInfo->dwVersion = 2;
    if (pInfo->dwVersion > 2) {
        pInfo->dwVersion = 2;
        return ERROR_REVISION_MISMATCH;
    }
    if (pInfo->dwKeySpec < 1 || pInfo->dwKeySpec > 8 || (pInfo->aiHashAlg != 0 && hashOfAlg(pInfo->aiHashAlg) < 0) ||
        !pInfo->pbData || !pInfo->cbData || (pInfo->dwSigningFlags & kSigningFlagsRefused))
        return SCARD_E_INVALID_PARAMETER;
    return SCARD_S_SUCCESS;
}

/// The most data a key signs: an RSA key one block of its modulus length (a hash with its DigestInfo, or a
/// block the host padded), an EC key the longest hash (SHA-512). Longer data is refused before it is read.
size_t maxSignInput(const ContainerEntry& entry)
{
    return keyKindOf(entry.keySpec) == KeyKind::Rsa ? entry.keySize / 8 : 64;
}

/// One signature: the request, the container's key and what is chosen for the card call.
struct Signing
{
    PCARD_SIGNING_INFO info;
    const ContainerEntry* entry;
    bool rsa;
    bool computeSignature;
    bool sizeOnly;
    bool paddingInfo;
    const BCRYPT_PKCS1_PADDING_INFO* pkcs1;
    ByteBuffer data;
    uint32_t mechanism = scframework::datamodel::mechanism::kRsaPkcs;
    size_t resultSize = 0;
    bool hostPadding = false;
    const wchar_t* padLine =
        L"\tpfnCspPadData  for sign with CARD_PADDING_INFO_PRESENT returned 0x%.8X, cbPaddedBuffer = %d";
};

/// An RSA signature the card does not format itself gets the DigestInfo of its hash in front.
DWORD addDigestInfo(Signing& s)
{
    const PCARD_SIGNING_INFO pInfo = s.info;
    int prefixHash = kNoHash;
    if (s.paddingInfo && pInfo->dwPaddingType == CARD_PADDING_PKCS1 && s.pkcs1 && s.pkcs1->pszAlgId) {
        prefixHash = hashOfName(s.pkcs1->pszAlgId);
        if (prefixHash < 0) return SCARD_E_UNSUPPORTED_FEATURE;
    } else if (pInfo->aiHashAlg) {
        prefixHash = hashOfAlg(pInfo->aiHashAlg);
    }
    if (s.rsa && !(pInfo->dwSigningFlags & CRYPT_NOHASHOID) && prefixHash >= 0 &&
        !(s.computeSignature && paddingSupported(pInfo->dwPaddingType))) {
        const auto& prefix = digestInfoPrefix(static_cast<HashType>(prefixHash));
        ByteBuffer prefixed(prefix.size() + s.data.size());
        std::memcpy(prefixed.data(), prefix.data(), prefix.size());
        std::memcpy(prefixed.data() + prefix.size(), s.data.data(), s.data.size());
        s.data = prefixed;
    }
    return SCARD_S_SUCCESS;
}

/// The request fits the container's key: its key spec names that key, and every hash it names (by ALG_ID, or
/// by the padding information's algorithm where the signature takes it from there) is as long as the data. A
/// block of another length is no hash of that algorithm: a DigestInfo or a hash mechanism would name what it
/// is not, and another key than the host asked for would sign it.
DWORD checkRequestFitsKey(const Signing& s)
{
    const PCARD_SIGNING_INFO pInfo = s.info;
    if (!signingKeySpecFits(pInfo->dwKeySpec, s.rsa ? KeyKind::Rsa : KeyKind::Ec, s.entry->keySize))
        return SCARD_E_INVALID_PARAMETER;
    const auto differs = [pInfo](const HashAlgorithm* row) { return row && row->length != pInfo->cbData; };
    if (differs(hashByAlgId(pInfo->aiHashAlg))) return SCARD_E_INVALID_PARAMETER;
    // The padding information is read only where the signature reads it: with CARD_PADDING_INFO_PRESENT for
    // PKCS #1 and PSS, and for an RSA request that names no ALG_ID.
    const bool pkcs1Named = s.paddingInfo && pInfo->dwPaddingType == CARD_PADDING_PKCS1;
    const bool pssNamed = s.paddingInfo && pInfo->dwPaddingType == CARD_PADDING_PSS;
    const bool mechanismNamed = s.rsa && pInfo->aiHashAlg == 0 && pInfo->dwVersion >= 2;
    if (!s.pkcs1 || !(pkcs1Named || pssNamed || mechanismNamed) || !s.pkcs1->pszAlgId) return SCARD_S_SUCCESS;
    const LPCWSTR name = s.pkcs1->pszAlgId;
    if ((pkcs1Named && differs(hashByName(name))) || (pssNamed && differs(pssHashByName(name))) ||
        (mechanismNamed && differs(hashByName(name, true))))
        return SCARD_E_INVALID_PARAMETER;
    return SCARD_S_SUCCESS;
}

/// The card mechanism and the signature's size, from the mechanism table.
void chooseMechanism(Signing& s)
{
    const PCARD_SIGNING_INFO pInfo = s.info;
    const uint32_t keySize = s.entry->keySize;
    if (!s.rsa) {
        const CardMechanism& row =
            cardMechanism(KeyKind::Ec, SignPadding::None, s.computeSignature ? ecCardHash(keySize) : kNoHash);
        s.mechanism = row.mechanism;
        s.resultSize = signatureSize(row.size, keySize);
        return;
    }
    int hash = pInfo->aiHashAlg ? hashOfAlg(pInfo->aiHashAlg) : kNoHash;
    if (hash < 0 && s.pkcs1 && s.pkcs1->pszAlgId && pInfo->dwVersion >= 2) hash = hashOfName(s.pkcs1->pszAlgId, true);
    const bool pss = pInfo->dwPaddingType == CARD_PADDING_PSS;
    const bool pkcs1 = pInfo->dwPaddingType == 0 || pInfo->dwPaddingType == CARD_PADDING_PKCS1;
    // PKCS #1 names its hash to the card only when the card computes the signature; any other padding signs
    // the block it is given.
    const int cardHash = pss || (pkcs1 && s.computeSignature) ? hash : kNoHash;
    const CardMechanism& row = cardMechanism(KeyKind::Rsa, pss ? SignPadding::Pss : SignPadding::Pkcs1, cardHash);
    s.mechanism = row.mechanism;
    s.resultSize = signatureSize(row.size, keySize);
}

/// The padding information the host gave, and whether the host pads the block.
DWORD checkPadding(Signing& s)
{
    const PCARD_SIGNING_INFO pInfo = s.info;
    if (!s.paddingInfo) {
        s.hostPadding = s.rsa && !paddingSupported(pInfo->dwPaddingType) && !s.computeSignature;
        return SCARD_S_SUCCESS;
    }
    switch (pInfo->dwPaddingType) {
        case CARD_PADDING_NONE:
            return SCARD_S_SUCCESS;
        case CARD_PADDING_PKCS1:
            logInfoRaw(g_pLogger.get(), L"\tCARD_PADDING_PKCS1 case. pInfo->pPaddingInfo = %p", pInfo->pPaddingInfo);
            if (s.pkcs1 && s.pkcs1->pszAlgId) logInfoRaw(g_pLogger.get(), L"\tpszAlgId = %s", s.pkcs1->pszAlgId);
            s.hostPadding = s.rsa && !paddingSupported(CARD_PADDING_PKCS1) && !s.computeSignature;
            return SCARD_S_SUCCESS;
        case CARD_PADDING_PSS: {
            const auto* pss = static_cast<const BCRYPT_PSS_PADDING_INFO*>(pInfo->pPaddingInfo);
            if ((pInfo->dwKeySpec != AT_KEYEXCHANGE && pInfo->dwKeySpec != AT_SIGNATURE) || !pss)
                return SCARD_E_INVALID_PARAMETER;
            if (!pss->pszAlgId) return SCARD_E_UNSUPPORTED_FEATURE;
            const HashAlgorithm* hash = pssHashByName(pss->pszAlgId);
            if (!hash) return SCARD_E_UNSUPPORTED_FEATURE;
            if (pss->cbSalt != hash->length) return SCARD_E_INVALID_PARAMETER;
            s.hostPadding = s.rsa && !paddingSupported(CARD_PADDING_PSS) && !s.computeSignature;
            s.padLine = L"\tpfnCspPadData for sign with CARD_PADDING_INFO_PRESENT returned 0x%.8X, cbPaddedBuffer = %d";
            return SCARD_S_SUCCESS;
        }
        default:
            return SCARD_E_INVALID_PARAMETER;
    }
}

/// The host's padding of the block to the modulus length, reversed into the card's byte order.
DWORD padOnHost(PCARD_DATA pCardData, Signing& s)
{
    const size_t width = s.entry->keySize / 8;
    if (!pCardData->pfnCspPadData) return SCARD_E_UNEXPECTED;
    DWORD padded = 0;
    PBYTE block = nullptr;
    const DWORD r = pCardData->pfnCspPadData(s.info, static_cast<DWORD>(width), &padded, &block);
    logInfoRaw(g_pLogger.get(), s.padLine, r, padded);
    if (r) return SCARD_E_UNEXPECTED;
    // A block longer than the key cannot be signed with it: refused, never cut or written past.
    if (!block || padded > width) {
        if (block) {
            scframework::core::secureZero(block, padded);
            pCardData->pfnCspFree(block);
        }
        return SCARD_E_INVALID_PARAMETER;
    }
    ByteBuffer full(width);
    std::memcpy(full.data(), s.data.data(), std::min(width, s.data.size()));
    std::memcpy(full.data(), block, padded);
    reverseBytes(full.data(), full.size());
    s.data = full;
    pCardData->pfnCspFree(block);
    return SCARD_S_SUCCESS;
}

/// The card's answer in the host's form: an RSA signature reversed, an ECDSA one as r and s.
DWORD hostSignature(const Signing& s, const ByteBuffer& result, std::vector<unsigned char>& signature)
{
    if (s.rsa) {
        // An RSA signature is exactly as long as the modulus: an answer of any other length (a bare status
        // word among them) is no signature of this key.
        if (result.size() != s.resultSize) return SCARD_E_UNEXPECTED;
        signature = result.toVector();
        reverseBytes(signature.data(), signature.size());
        return SCARD_S_SUCCESS;
    }
    auto ecdsa = EcdsaSignature::fromDer(result.data(), result.size());
    if (!ecdsa) return SCARD_E_UNEXPECTED;
    // r and s lie below the curve's order, so each fits the field length, which sizes the host's form of the
    // signature whatever the lengths of the two numbers.
    const size_t field = s.resultSize / 2;
    if (ecdsa->r.size() > field || ecdsa->s.size() > field) return SCARD_E_UNEXPECTED;
    ecdsa->componentSize = field;
    signature = ecdsa->toRaw();
    return SCARD_S_SUCCESS;
}

/// The card call: the mechanism a container names instead, the digest fitted to an EC key, the signature.
DWORD signOnCard(SmartcardInterface* card, Signing& s, bool virtualPin, std::vector<unsigned char>& signature)
{
    const ContainerEntry& entry = *s.entry;
    bool onCard = false;
    if (entry.mechanismOverride != 0) {
        onCard = g_pCapabilities && g_pCapabilities->supportsOnCardDigestInfo();
        if (entry.mechanismOverride != scframework::datamodel::mechanism::kRsaPkcs)
            s.mechanism = entry.mechanismOverride;
    }
    if (!s.rsa && !onCard) {
        const std::vector<unsigned char> fitted = fitHashToKeySize(
            s.data.toVector(), entry.keySize, g_pCapabilities && g_pCapabilities->useUnpaddedP521Digest());
        s.data = ByteBuffer(fitted);
    }
    const std::vector<unsigned char> keyId(entry.keyId.begin(), entry.keyId.end());
    ByteBuffer result;
    if (DWORD rc = card->signData(keyId, s.mechanism, s.computeSignature, entry.secureMessaging != 0, onCard,
                                  virtualPin, s.data, result))
        return rc;
    return hostSignature(s, result, signature);
}

/// A copy of the bytes in the host's allocation; nothing for no bytes.
DWORD giveToHost(PCARD_DATA pCardData, const std::vector<unsigned char>& bytes, PBYTE* out)
{
    if (bytes.empty()) return SCARD_S_SUCCESS;
    PBYTE copy = static_cast<PBYTE>(pCardData->pfnCspAlloc(bytes.size()));
    if (!copy) return SCARD_E_NO_MEMORY;
    std::memcpy(copy, bytes.data(), bytes.size());
    *out = copy;
    return SCARD_S_SUCCESS;
}

}  // namespace

DWORD WINAPI CardSignData(PCARD_DATA pCardData, PCARD_SIGNING_INFO pInfo)
{
    EntryFrame frame(pCardData, L"CardSignData");
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, pInfo = 0x%p)", static_cast<void*>(pCardData), static_cast<void*>(pInfo));
    };
    const auto arguments = [&]() -> DWORD { return checkSignInfo(pInfo); };
    return frame.run(entryLine, Prologue().checking(arguments).card(), [&](EnteredCard& entered) -> DWORD {
        DWORD rc;
        const BYTE index = pInfo->bContainerIndex;
        if ((rc = loadKeyInfo(pCardData, entered.card, entered.context, index, false))) return rc;
        auto it = entered.context->m_store.m_containerMap.find(index);
        if (it == entered.context->m_store.m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
        const ContainerEntry& entry = it->second;
        if (pInfo->cbData > maxSignInput(entry)) return SCARD_E_INVALID_PARAMETER;
        const DWORD flags = pInfo->dwSigningFlags;
        Signing s{pInfo,
                  &entry,
                  keyKindOf(entry.keySpec) == KeyKind::Rsa,
                  entry.computeSignature != 0,
                  (flags & CARD_BUFFER_SIZE_ONLY) != 0,
                  (flags & CARD_PADDING_INFO_PRESENT) != 0,
                  static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(pInfo->pPaddingInfo),
                  ByteBuffer(pInfo->pbData, pInfo->cbData)};
        if ((rc = checkRequestFitsKey(s))) return rc;
        bool virtualPin = false;
        if (entry.pinId) {
            if (!s.sizeOnly && !isPinAuthenticated(pCardData, entry.pinId, entry.altPinId))
                return SCARD_W_SECURITY_VIOLATION;
            virtualPin = virtualPinOf(entered.card, entry.pinId, entry.altPinId);
        }
        if ((rc = addDigestInfo(s))) return rc;
        chooseMechanism(s);
        if ((rc = checkPadding(s))) return rc;
        if (s.hostPadding && (rc = padOnHost(pCardData, s))) return rc;
        if (s.sizeOnly) {
            pInfo->cbSignedData = static_cast<DWORD>(s.resultSize);
            return SCARD_S_SUCCESS;
        }
        std::vector<unsigned char> signature;
        if ((rc = signOnCard(entered.card, s, virtualPin, signature))) return rc;
        pInfo->cbSignedData = static_cast<DWORD>(signature.size());
        return giveToHost(pCardData, signature, &pInfo->pbSignedData);
    });
}

DWORD WINAPI CardRSADecrypt(PCARD_DATA pCardData, PCARD_RSA_DECRYPT_INFO pInfo)
{
    EntryFrame frame(pCardData, L"CardRSADecrypt");
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, pInfo = %p)", static_cast<void*>(pCardData), static_cast<void*>(pInfo));
    };
    const auto arguments = [&]() -> DWORD {
        if (!pInfo) return SCARD_E_INVALID_PARAMETER;
        logInfoRaw(
            g_pLogger.get(),
            L"\tpInfo->bContainerIndex = %d, pInfo->dwKeySpec = %d, pInfo->dwPaddingType = %d, pInfo->cbData = %d",
            static_cast<int>(pInfo->bContainerIndex), pInfo->dwKeySpec, pInfo->dwPaddingType, pInfo->cbData);
        if (pInfo->dwKeySpec != 1 || !pInfo->pbData || !pInfo->cbData) return SCARD_E_INVALID_PARAMETER;
        if (pInfo->dwVersion == 0) pInfo->dwVersion = 1;
        if (pInfo->dwVersion > 2 || (pInfo->dwVersion < 2 && pCardData->dwVersion == 7)) return ERROR_REVISION_MISMATCH;
        return SCARD_S_SUCCESS;
    };
    return frame.run(entryLine, Prologue().checking(arguments).card(), [&](EnteredCard& entered) -> DWORD {
        DWORD rc;
        CardDataContext* context = entered.context;
        SmartcardInterface* card = entered.card;
        const BYTE index = pInfo->bContainerIndex;
        if ((rc = loadKeyInfo(pCardData, card, context, index, true))) return rc;
        auto it = context->m_store.m_containerMap.find(index);
        if (it == context->m_store.m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
        const ContainerEntry& entry = it->second;
        // Only an RSA key decrypts here: the block of any other key is refused before it reaches the card.
        if (keyKindOf(entry.keySpec) != KeyKind::Rsa) return SCARD_E_INVALID_PARAMETER;
        if (entry.pinId && !isPinAuthenticated(pCardData, entry.pinId, entry.altPinId))
            return SCARD_W_SECURITY_VIOLATION;
        if (pInfo->cbData != entry.keySize / 8) return SCARD_E_INSUFFICIENT_BUFFER;
        ByteBuffer input(pInfo->pbData, pInfo->cbData);
        reverseBytes(input.data(), input.size());
        const int paddingKind = pInfo->dwPaddingType == CARD_PADDING_NONE   ? 0
                                : pInfo->dwPaddingType == CARD_PADDING_OAEP ? 3
                                                                            : 2;
        const auto* oaep = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(pInfo->pPaddingInfo);
        const int hash = oaep && oaep->pszAlgId ? hashTypeFromAlgorithmName(oaep->pszAlgId) : 0;
        const std::vector<unsigned char> keyId(entry.keyId.begin(), entry.keyId.end());
        ByteBuffer output;
        rc = card->decryptData(keyId, entry.secureMessaging != 0, input, output, paddingKind, hash);
        if (output.empty()) return SCARD_E_UNEXPECTED;
        if (rc) return rc;
        logInfoRaw(g_pLogger.get(), L"\tpInfo->cbData = %d", pInfo->cbData);
        // The host's buffer holds the block: a longer answer cannot be a plaintext of this key.
        if (output.size() > pInfo->cbData) return SCARD_E_UNEXPECTED;
        reverseBytes(output.data(), output.size());
        const DWORD cbData = pInfo->cbData;
        std::memcpy(pInfo->pbData, output.data(), output.size());
        if (pInfo->dwPaddingType != 0 && output.size() == cbData) {
            if (!pCardData->pfnCspUnpadData) return SCARD_E_UNEXPECTED;
            DWORD unpadded = 0;
            PBYTE plain = nullptr;
            const DWORD r = pCardData->pfnCspUnpadData(pInfo, &unpadded, &plain);
            logInfoRaw(g_pLogger.get(), L"\tpfnCspUnpadData returned 0x%.8X, cbUnPaddedBuffer = %d", r, unpadded);
            if (r || (unpadded && !plain) || unpadded > cbData) {
                if (plain) pCardData->pfnCspFree(plain);
                scframework::core::secureZero(pInfo->pbData, cbData);
                return SCARD_E_UNEXPECTED;
            }
            if (unpadded) std::memcpy(pInfo->pbData, plain, unpadded);
            scframework::core::secureZero(pInfo->pbData + unpadded, cbData - unpadded);
            pInfo->cbData = unpadded;
            if (plain) {
                scframework::core::secureZero(plain, unpadded);
                pCardData->pfnCspFree(plain);
            }
            return SCARD_S_SUCCESS;
        }
        // Behind a plaintext the card unpadded, the host's buffer keeps nothing of the block it carried.
        scframework::core::secureZero(pInfo->pbData + output.size(), cbData - output.size());
        pInfo->cbData = static_cast<DWORD>(output.size());
        return SCARD_S_SUCCESS;
    });
}

namespace {

// The agreement secrets are kept as ProtectedBuffer keeps its secrets: zero-padded to 16 bytes and encrypted
// with the process-bound memory protection.
std::vector<unsigned char> protectSecret(const ByteBuffer& secret)
{
    // Made at its padded size at once: no reallocation leaves a copy of the secret behind. The copy's length is
    // bounded by the padded size, which is never less (the compiler cannot see that through the rounding).
    std::vector<unsigned char> stored((secret.size() + 15) / 16 * 16, 0);
    if (!secret.empty()) std::memcpy(stored.data(), secret.data(), std::min(secret.size(), stored.size()));
    if (!stored.empty() && !scframework::core::detail::memoryProtector().protect(stored.data(), stored.size())) {
        scframework::core::secureZero(stored.data(), stored.size());
        throw std::runtime_error("CryptProtectMemory error");
    }
    return stored;
}

/// The frame of the two agreement functions: their entry lines name the agreement record.
template <class Prologue, class Work>
DWORD runAgreementFunction(PCARD_DATA pCardData, const wchar_t* name, void* pAgreementInfo, Prologue prologue,
                           Work&& work)
{
    EntryFrame frame(pCardData, name);
    const auto entryLine = [&] {
        return entryText(L" (pCardData = 0x%p, pAgreementInfo = 0x%p)", static_cast<void*>(pCardData), pAgreementInfo);
    };
    return frame.run(entryLine, std::move(prologue), std::forward<Work>(work));
}

bool anyPinAuthenticated(const CardDataContext* c)
{
    for (DWORD i = kFirstPinId; i <= kLastPinId; ++i)
        if (c->m_abAuthenticated[i]) return true;
    return false;
}

}  // namespace

DWORD WINAPI CardConstructDHAgreement(PCARD_DATA pCardData, PCARD_DH_AGREEMENT_INFO pAgreementInfo)
{
    PCARD_DH_AGREEMENT_INFO info = pAgreementInfo;
    const auto arguments = [&]() -> DWORD {
        if (!info || !info->pbPublicKey || !info->dwPublicKey || info->dwFlags != 0) return SCARD_E_INVALID_PARAMETER;
        if (info->dwVersion > 2 || (info->dwVersion < 2 && pCardData->dwVersion == 7)) return ERROR_REVISION_MISMATCH;
        if (!g_pCapabilities || info->bContainerIndex >= g_pCapabilities->getMaxContainers())
            return SCARD_E_NO_KEY_CONTAINER;
        return SCARD_S_SUCCESS;
    };
    return runAgreementFunction(
        pCardData, L"CardConstructDHAgreement", pAgreementInfo, Prologue().checking(arguments).card(),
        [&](EnteredCard& entered) -> DWORD {
            DWORD rc;
            CardDataContext* context = entered.context;
            SmartcardInterface* card = entered.card;
            auto it = context->m_store.m_containerMap.find(info->bContainerIndex);
            if (it == context->m_store.m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
            const ContainerEntry& entry = it->second;
            if (entry.keySpec != 0 && (entry.keySpec < 6 || entry.keySpec > 8)) return SCARD_E_INVALID_PARAMETER;
            if (info->dwPublicKey <= 8) {
                logInfoRaw(g_pLogger.get(), L"\tdwPublicKey=%u too small (min=%u+1)", info->dwPublicKey, 8u);
                return SCARD_E_INVALID_PARAMETER;
            }
            const unsigned bits = entry.keySpec == 6   ? 256
                                  : entry.keySpec == 7 ? 384
                                  : entry.keySpec == 8 ? 521
                                                       : entry.keySize;
            ByteBuffer point;
            if ((rc = peerPointFromBlob(info->pbPublicKey, info->dwPublicKey, bits, point))) return rc;
            if (entry.pinId && !isPinAuthenticated(pCardData, entry.pinId, entry.altPinId))
                return SCARD_W_SECURITY_VIOLATION;
            info->bSecretAgreementIndex = 0;
            const std::vector<unsigned char> keyId(entry.keyId.begin(), entry.keyId.end());
            ByteBuffer secret;
            if ((rc = card->constructDHAgreement(keyId, entry.secureMessaging != 0, point, secret))) return rc;
            std::vector<unsigned char> stored = protectSecret(secret);
            uint8_t handle = 0;
            rc = md_addAgreement(pCardData, handle, stored.data(), stored.size(), static_cast<uint32_t>(secret.size()));
            scframework::core::secureZero(stored.data(), stored.size());
            if (rc) return rc;
            info->bSecretAgreementIndex = handle;
            logInfoRaw(g_pLogger.get(), L"\tSecretAgreementIndex: %d", static_cast<int>(handle));
            return SCARD_S_SUCCESS;
        });
}

DWORD WINAPI CardDestroyDHAgreement(PCARD_DATA pCardData, BYTE bSecretAgreementIndex, DWORD dwFlags)
{
    EntryFrame frame(pCardData, L"CardDestroyDHAgreement");
    const auto entryLine = [&] { return entryText(L" (pCardData = 0x%p)", static_cast<void*>(pCardData)); };
    const auto arguments = [&]() -> DWORD { return dwFlags != 0 ? SCARD_E_INVALID_PARAMETER : SCARD_S_SUCCESS; };
    return frame.run(entryLine, Prologue().checking(arguments), [&](EnteredCard& entered) -> DWORD {
        CardDataContext* context = entered.context;
        if (!anyPinAuthenticated(context)) return SCARD_W_SECURITY_VIOLATION;
        auto it = context->m_agreementMap.find(bSecretAgreementIndex);
        if (it == context->m_agreementMap.end()) return SCARD_E_INVALID_PARAMETER;
        context->m_agreementMap.erase(it);
        return SCARD_S_SUCCESS;
    });
}

namespace {

/// The derivation flags a caller may set: KDF_USE_SECRET_AS_HMAC_KEY_FLAG, CARD_RETURN_KEY_HANDLE and
/// CARD_BUFFER_SIZE_ONLY.
constexpr DWORD kDeriveFlagsRefused = 0xDEFFFFFEu;
constexpr DWORD kUseSecretAsHmacKey = 0x1;
/// The longest KDF name the host may give, in characters.
constexpr size_t kKdfNameMax = 16;

// The BCrypt buffer types of a key derivation's parameter list (KDF_...).
enum KdfBuffer : ULONG {
    kKdfHashAlgorithm = 0,
    kKdfSecretPrepend = 1,
    kKdfSecretAppend = 2,
    kKdfHmacKey = 3,
    kKdfTlsPrfLabel = 4,
    kKdfTlsPrfSeed = 5,
    kKdfSecretHandle = 6,
    kKdfTlsPrfProtocol = 7,
    kKdfAlgorithmId = 8,
    kKdfPartyUInfo = 9,
    kKdfPartyVInfo = 10,
    kKdfSuppPubInfo = 11,
    kKdfSuppPrivInfo = 12,
};

struct KdfName
{
    const char* name;
    KdfKind kind;
};
constexpr KdfName kKdfNames[] = {
    {"HASH", KdfKind::Hash},
    {"HMAC", KdfKind::Hmac},
    {"TLS_PRF", KdfKind::TlsPrf},
    {"SP800_56A_CONCAT", KdfKind::Concat},
};

/// What a derivation's request gives: the KDF input, and the parts of SP 800-56A's other information.
struct KdfRequest
{
    KdfInput in;
    bool hashGiven = false;
    std::vector<unsigned char> algorithmId, partyU, partyV, suppPub, suppPriv;
};

/// The KDF name (at most kKdfNameMax characters) as a kind.
DWORD readKdfName(LPCWSTR name, KdfKind& kind)
{
    size_t nameLength = 0;
    while (nameLength <= kKdfNameMax && name[nameLength]) ++nameLength;
    if (nameLength == 0 || nameLength > kKdfNameMax) return SCARD_E_INVALID_PARAMETER;
    for (const KdfName& row : kKdfNames) {
        if (isAsciiName(name, row.name)) {
            kind = row.kind;
            return SCARD_S_SUCCESS;
        }
    }
    return SCARD_E_INVALID_PARAMETER;
}

/// KDF_HASH_ALGORITHM: a wide name read no further than its buffer (SHA-1 for one not known). The log names
/// the derivation by the number CNG's KDF list gives it.
void readKdfHash(const BCryptBuffer& b, KdfRequest& r)
{
    const auto* bytes = static_cast<const unsigned char*>(b.pvBuffer);
    std::vector<WCHAR> name(b.cbBuffer / sizeof(WCHAR) + 1, 0);
    if (bytes) std::memcpy(name.data(), bytes, (b.cbBuffer / sizeof(WCHAR)) * sizeof(WCHAR));
    const int h = hashOfName(name.data());
    r.in.hash = h < 0 ? scframework::crypto::HASH_SHA1 : static_cast<HashType>(h);
    r.hashGiven = true;
    static const int hashNumbers[] = {9, 0, 11, 12, 13};
    const int slot = r.in.hash == scframework::crypto::HASH_MD5 ? -1
                     : static_cast<int>(r.in.hash) <= 4         ? static_cast<int>(r.in.hash)
                                                                : 0;
    int number = slot < 0 ? 8 : hashNumbers[slot];
    if (number == 0) number = 9;
    if (r.in.kind == KdfKind::Hmac)
        number += 10;
    else if (r.in.kind == KdfKind::TlsPrf)
        number = 23;
    else if (r.in.kind == KdfKind::Concat)
        number += 16;
    logInfoRaw(g_pLogger.get(), L"\tKDF_HASH_ALGORITHM (kdf = %d)", number);
}

using KdfValue = const std::vector<unsigned char>&;

/// One kind of buffer of the parameter list: its type, its log line (with the buffer's length; none for a
/// kind that logs what it read), and where its value goes in the request.
struct KdfParameter
{
    ULONG type;
    const wchar_t* line;
    DWORD (*read)(const BCryptBuffer& b, KdfValue value, DWORD flags, KdfRequest& r);
};

/// The buffer's value as a part of the request, as a part of the KDF input, or added to a part of the input.
template <auto Part>
DWORD takeValue(const BCryptBuffer&, KdfValue value, DWORD, KdfRequest& r)
{
    r.*Part = value;
    return SCARD_S_SUCCESS;
}
template <auto Part>
DWORD takeInput(const BCryptBuffer&, KdfValue value, DWORD, KdfRequest& r)
{
    r.in.*Part = value;
    return SCARD_S_SUCCESS;
}
template <auto Part>
DWORD addToInput(const BCryptBuffer&, KdfValue value, DWORD, KdfRequest& r)
{
    auto& part = r.in.*Part;
    part.insert(part.end(), value.begin(), value.end());
    return SCARD_S_SUCCESS;
}

constexpr KdfParameter kKdfParameters[] = {
    {kKdfHashAlgorithm, nullptr,
     [](const BCryptBuffer& b, KdfValue, DWORD, KdfRequest& r) -> DWORD {
         readKdfHash(b, r);
         return SCARD_S_SUCCESS;
     }},
    {kKdfSecretPrepend, L"\tKDF_SECRET_PREPEND (buffer->cbBuffer = %d)", addToInput<&KdfInput::prepend>},
    {kKdfSecretAppend, L"\tKDF_SECRET_APPEND (buffer->cbBuffer = %d)", addToInput<&KdfInput::append>},
    // With KDF_USE_SECRET_AS_HMAC_KEY_FLAG the secret is the key, whatever key the list gives.
    {kKdfHmacKey, L"\tKDF_HMAC_KEY (buffer->cbBuffer = %d)",
     [](const BCryptBuffer&, KdfValue value, DWORD flags, KdfRequest& r) -> DWORD {
         if (!(flags & kUseSecretAsHmacKey)) {
             r.in.hmacKey = value;
             r.in.hmacKeyGiven = true;
         }
         return SCARD_S_SUCCESS;
     }},
    {kKdfTlsPrfLabel, L"\tKDF_TLS_PRF_LABEL (buffer->cbBuffer = %d)", takeInput<&KdfInput::label>},
    {kKdfTlsPrfSeed, L"\tKDF_TLS_PRF_SEED (buffer->cbBuffer = %d)", takeInput<&KdfInput::seed>},
    {kKdfSecretHandle, L"\tKDF_SECRET_HANDLE (buffer->cbBuffer = %d)",
     [](const BCryptBuffer& b, KdfValue, DWORD, KdfRequest&) -> DWORD {
         logInfoRaw(g_pLogger.get(), L"\tKDF_SECRET_HANDLE (buffer->pvBuffer = %p)", b.pvBuffer);
         return SCARD_S_SUCCESS;
     }},
    {kKdfTlsPrfProtocol, nullptr,
     [](const BCryptBuffer& b, KdfValue, DWORD, KdfRequest& r) -> DWORD {
         if (b.cbBuffer < 4) return SCARD_E_INVALID_PARAMETER;
         std::memcpy(&r.in.tlsProtocol, b.pvBuffer, 4);
         logInfoRaw(g_pLogger.get(), L"\tKDF_TLS_PRF_PROTOCOL = %d", static_cast<int>(r.in.tlsProtocol));
         return SCARD_S_SUCCESS;
     }},
    {kKdfAlgorithmId, L"\tKDF_ALGORITHMID (buffer->cbBuffer = %d)", takeValue<&KdfRequest::algorithmId>},
    {kKdfPartyUInfo, L"\tKDF_PARTYUINFO (buffer->cbBuffer = %d)", takeValue<&KdfRequest::partyU>},
    {kKdfPartyVInfo, L"\tKDF_PARTYVINFO (buffer->cbBuffer = %d)", takeValue<&KdfRequest::partyV>},
    {kKdfSuppPubInfo, L"\tSUPPPUBINFO (buffer->cbBuffer = %d)", takeValue<&KdfRequest::suppPub>},
    {kKdfSuppPrivInfo, L"\tSUPPPRIVINFO (buffer->cbBuffer = %d)", takeValue<&KdfRequest::suppPriv>},
};

/// The longest buffer of a parameter list. Each is a hash name, a key, a label, a seed or a part of the other
/// information, all far shorter: a longer one is refused before it is read.
constexpr ULONG kMaxKdfParameter = 0xFFFF;

/// One buffer of the parameter list: its value, its row, then what the row does with it. A type the table
/// does not name is refused.
DWORD readKdfBuffer(const BCryptBuffer& b, DWORD flags, KdfRequest& r)
{
    if (b.cbBuffer && !b.pvBuffer) return SCARD_E_INVALID_PARAMETER;
    if (b.cbBuffer > kMaxKdfParameter) return SCARD_E_INVALID_PARAMETER;
    const auto* bytes = static_cast<const unsigned char*>(b.pvBuffer);
    const std::vector<unsigned char> value(bytes, bytes + (bytes ? b.cbBuffer : 0));
    for (const KdfParameter& row : kKdfParameters) {
        if (row.type != b.BufferType) continue;
        if (row.line) logInfoRaw(g_pLogger.get(), row.line, static_cast<int>(b.cbBuffer));
        return row.read(b, value, flags, r);
    }
    return SCARD_E_INVALID_PARAMETER;
}

/// The request checks made before the record is entered: version, flags, KDF name and parameter list.
DWORD readDeriveRequest(PCARD_DERIVE_KEY info, KdfRequest& r)
{
    if (!info) return SCARD_E_INVALID_PARAMETER;
    static const WCHAR kNull[] = {'N', 'U', 'L', 'L', 0};
    logInfoRaw(g_pLogger.get(),
               L"\tpAgreementInfo->dwVersion = %d, pAgreementInfo->bSecretAgreementIndex = 0x%X, "
               L"pAgreementInfo->dwFlags = 0x%X, pAgreementInfo->pwszKDF = %s",
               info->dwVersion, static_cast<unsigned>(info->bSecretAgreementIndex), info->dwFlags,
               info->pwszKDF ? info->pwszKDF : kNull);
    if (info->dwVersion >= 2 && info->pwszAlgId)
        logInfoRaw(g_pLogger.get(), L"\tpAgreementInfo->pwszAlgId = %s", info->pwszAlgId);
    if (info->dwVersion != 1 && info->dwVersion != 2) return ERROR_REVISION_MISMATCH;
    if ((info->dwFlags & kDeriveFlagsRefused) || !info->pwszKDF) return SCARD_E_INVALID_PARAMETER;
    if (DWORD rc = readKdfName(info->pwszKDF, r.in.kind)) return rc;
    if (info->pParameterList) {
        const auto* list = static_cast<const BCryptBufferDesc*>(info->pParameterList);
        if (list->ulVersion != 0) return SCARD_E_INVALID_PARAMETER;
        if (list->cBuffers && !list->pBuffers) return SCARD_E_INVALID_PARAMETER;
        for (ULONG i = 0; i < list->cBuffers; ++i)
            if (DWORD rc = readKdfBuffer(list->pBuffers[i], info->dwFlags, r)) return rc;
    }
    if (r.in.kind == KdfKind::TlsPrf && (r.in.label.empty() || r.in.seed.empty())) return SCARD_E_INVALID_PARAMETER;
    if (r.in.kind == KdfKind::Concat) {
        for (const auto* part : {&r.algorithmId, &r.partyU, &r.partyV, &r.suppPub, &r.suppPriv})
            r.in.otherInfo.insert(r.in.otherInfo.end(), part->begin(), part->end());
    }
    return SCARD_S_SUCCESS;
}

/// A derivation needs a user PIN verified, and neither the administrator nor a PIN linked to it.
bool derivationAllowed(const CardDataContext* context)
{
    const DWORD adminLink = context->m_adwLinkedPinId[ROLE_ADMIN];
    return !context->m_abAuthenticated[ROLE_ADMIN] && !(isPinId(adminLink) && context->m_abAuthenticated[adminLink]) &&
           anyPinAuthenticated(context);
}

/// The agreement's secret, out of its memory protection and cut to its length.
DWORD agreementSecret(CardDataContext* context, BYTE index, ByteBuffer& z)
{
    auto it = context->m_agreementMap.find(index);
    if (it == context->m_agreementMap.end()) return SCARD_E_INVALID_PARAMETER;
    if (it->second.secret.empty()) return SCARD_E_UNEXPECTED;
    z = ByteBuffer(it->second.secret.size());
    std::memcpy(z.data(), it->second.secret.data(), z.size());
    if (!scframework::core::detail::memoryProtector().unprotect(z.data(), z.size())) return SCARD_E_UNEXPECTED;
    if (it->second.secretLength > z.size()) return SCARD_E_UNEXPECTED;
    z.resize(it->second.secretLength);
    return SCARD_S_SUCCESS;
}

/// The derivation itself; a KDF that fails (other than for memory) is SCARD_E_UNEXPECTED.
DWORD derive(KdfRequest& r, const ByteBuffer& z, bool sizeOnly, ByteBuffer& derived)
{
    // SP 800-56A without a named hash takes the one of the secret's curve size.
    if (r.in.kind == KdfKind::Concat && !r.hashGiven)
        r.in.hash = z.size() == 48   ? scframework::crypto::HASH_SHA384
                    : z.size() == 66 ? scframework::crypto::HASH_SHA512
                                     : scframework::crypto::HASH_SHA256;
    bool derivedOk = false;
    try {
        derivedOk = deriveKeyMaterial(r.in, z, sizeOnly, derived);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        derivedOk = false;
    }
    return derivedOk ? SCARD_S_SUCCESS : SCARD_E_UNEXPECTED;
}

}  // namespace

DWORD WINAPI CardDeriveKey(PCARD_DATA pCardData, PCARD_DERIVE_KEY pAgreementInfo)
{
    PCARD_DERIVE_KEY info = pAgreementInfo;
    KdfRequest request;
    const auto arguments = [&]() -> DWORD { return readDeriveRequest(info, request); };
    const auto prologue = Prologue().checking(arguments);
    return runAgreementFunction(pCardData, L"CardDeriveKey", pAgreementInfo, prologue,
                                [&](EnteredCard& entered) -> DWORD {
                                    DWORD rc;
                                    CardDataContext* context = entered.context;
                                    if (!derivationAllowed(context)) return SCARD_W_SECURITY_VIOLATION;
                                    ByteBuffer z;
                                    if ((rc = agreementSecret(context, info->bSecretAgreementIndex, z))) return rc;
                                    const bool sizeOnly = (info->dwFlags & CARD_BUFFER_SIZE_ONLY) != 0;
                                    ByteBuffer derived;
                                    if ((rc = derive(request, z, sizeOnly, derived))) return rc;
                                    info->cbDerivedKey = static_cast<DWORD>(derived.size());
                                    if (sizeOnly || derived.empty()) return SCARD_S_SUCCESS;
                                    PBYTE out = static_cast<PBYTE>(pCardData->pfnCspAlloc(derived.size()));
                                    if (!out) return SCARD_E_NO_MEMORY;
                                    std::memcpy(out, derived.data(), derived.size());
                                    info->pbDerivedKey = out;
                                    return SCARD_S_SUCCESS;
                                });
}

}  // namespace tessel::minidriver
