// The key functions of the CARD_DATA table: signing, RSA decryption, key agreement and derivation, and
// the capability and key-size queries.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/ConversionHelpers.h"
#include "minidriver/api/CryptoHelpers.h"
#include "minidriver/api/EntryFrame.h"
#include "minidriver/api/EntryPointsPending.h"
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

constexpr ALG_ID kMd5 = 0x8003, kSha1 = 0x8004, kSha256 = 0x800C, kSha384 = 0x800D, kSha512 = 0x800E;

bool isName(LPCWSTR s, const char* text, bool ignoreCase = false)
{
    if (!s) return false;
    size_t i = 0;
    for (; text[i]; ++i) {
        WCHAR c = s[i];
        if (ignoreCase && c >= 'a' && c <= 'z') c = static_cast<WCHAR>(c - 'a' + 'A');
        if (c != static_cast<WCHAR>(text[i])) return false;
    }
    return s[i] == 0;
}

int hashOfAlg(ALG_ID alg)
{
    switch (alg) {
        case kMd5:
            return scframework::crypto::HASH_MD5;
        case kSha1:
            return scframework::crypto::HASH_SHA1;
        case kSha256:
            return scframework::crypto::HASH_SHA256;
        case kSha384:
            return scframework::crypto::HASH_SHA384;
        case kSha512:
            return scframework::crypto::HASH_SHA512;
        default:
            return -1;
    }
}

int hashOfName(LPCWSTR name, bool ignoreCase)
{
    if (isName(name, "MD5", ignoreCase)) return scframework::crypto::HASH_MD5;
    if (isName(name, "SHA1", ignoreCase)) return scframework::crypto::HASH_SHA1;
    if (isName(name, "SHA256", ignoreCase)) return scframework::crypto::HASH_SHA256;
    if (isName(name, "SHA384", ignoreCase)) return scframework::crypto::HASH_SHA384;
    if (isName(name, "SHA512", ignoreCase)) return scframework::crypto::HASH_SHA512;
    return -1;
}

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
    auto it = context->m_containerMap.find(index);
    if (it == context->m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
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
    logInfo(g_pLogger.get(), L"===> CardQueryCapabilities(pCardData = 0x%p)", static_cast<void*>(pCardData));
    return frame.run([&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        if (!pCardCapabilities) return SCARD_E_INVALID_PARAMETER;
        if (pCardCapabilities->dwVersion >= 2) return ERROR_REVISION_MISMATCH;
        if ((rc = frame.enter())) return rc;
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
    logInfo(g_pLogger.get(), L"===> CardQueryKeySizes (pCardData = 0x%p, dwKeySpec = %d, dwFlags = 0x%08X)",
            static_cast<void*>(pCardData), dwKeySpec, dwFlags);
    return frame.run([&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        if (dwFlags != 0 || dwKeySpec < 1 || dwKeySpec > 8 || !pKeySizes) return SCARD_E_INVALID_PARAMETER;
        if (pKeySizes->dwVersion >= 2) return ERROR_REVISION_MISMATCH;
        if ((rc = frame.enter())) return rc;
        SmartcardInterface* card = getContextSmartcard(pCardData);
        if (!card) return SCARD_E_UNEXPECTED;
        if ((rc = card->getKeySizes(dwKeySpec, pKeySizes))) return rc;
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

DWORD WINAPI CardSignData(PCARD_DATA pCardData, PCARD_SIGNING_INFO pInfo)
{
    EntryFrame frame(pCardData, L"CardSignData");
    logInfo(g_pLogger.get(), L"===> CardSignData(pCardData = 0x%p, pInfo = 0x%p)", static_cast<void*>(pCardData),
            static_cast<void*>(pInfo));
    return frame.run([&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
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
        const DWORD flags = pInfo->dwSigningFlags;
        if (pInfo->dwKeySpec < 1 || pInfo->dwKeySpec > 8 ||
            (pInfo->aiHashAlg != 0 && hashOfAlg(pInfo->aiHashAlg) < 0) || !pInfo->pbData || !pInfo->cbData ||
            (flags & 0x9FFFFFF0u))
            return SCARD_E_INVALID_PARAMETER;
        if ((rc = frame.enter())) return rc;
        CardDataContext* context = frame.context();
        SmartcardInterface* card = getContextSmartcard(pCardData);
        if (!card) return SCARD_E_UNEXPECTED;
        const BYTE index = pInfo->bContainerIndex;
        if ((rc = loadKeyInfo(pCardData, card, context, index, false))) return rc;
        auto it = context->m_containerMap.find(index);
        if (it == context->m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
        const ContainerEntry& entry = it->second;
        const std::vector<unsigned char> keyId(entry.keyId.begin(), entry.keyId.end());
        const uint32_t keySize = entry.keySize;
        const bool rsa = entry.keySpec < 3;
        const bool computeSignature = entry.computeSignature != 0;
        const bool sizeOnly = (flags & CARD_BUFFER_SIZE_ONLY) != 0;
        const bool paddingInfo = (flags & CARD_PADDING_INFO_PRESENT) != 0;
        bool virtualPin = false;
        if (entry.pinId) {
            if (!sizeOnly && !isPinAuthenticated(pCardData, entry.pinId, entry.altPinId))
                return SCARD_W_SECURITY_VIOLATION;
            virtualPin = virtualPinOf(card, entry.pinId, entry.altPinId);
        }
        const auto* pkcs1 = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(pInfo->pPaddingInfo);
        int prefixHash = -1;
        if (paddingInfo && pInfo->dwPaddingType == CARD_PADDING_PKCS1 && pkcs1 && pkcs1->pszAlgId) {
            prefixHash = hashOfName(pkcs1->pszAlgId, false);
            if (prefixHash < 0) return SCARD_E_UNSUPPORTED_FEATURE;
        } else if (pInfo->aiHashAlg) {
            prefixHash = hashOfAlg(pInfo->aiHashAlg);
        }
        ByteBuffer data(pInfo->pbData, pInfo->cbData);
        if (rsa && !(flags & CRYPT_NOHASHOID) && prefixHash >= 0 &&
            !(computeSignature && paddingSupported(pInfo->dwPaddingType))) {
            const auto& prefix = digestInfoPrefix(static_cast<HashType>(prefixHash));
            ByteBuffer prefixed(prefix.size() + data.size());
            std::memcpy(prefixed.data(), prefix.data(), prefix.size());
            std::memcpy(prefixed.data() + prefix.size(), data.data(), data.size());
            data = prefixed;
        }
        DWORD mechanism = 1;
        size_t resultSize;
        if (rsa) {
            resultSize = keySize / 8;
            int hash = pInfo->aiHashAlg ? hashOfAlg(pInfo->aiHashAlg) : -1;
            if (hash < 0 && pkcs1 && pkcs1->pszAlgId && pInfo->dwVersion >= 2) hash = hashOfName(pkcs1->pszAlgId, true);
            if (pInfo->dwPaddingType == 0 || pInfo->dwPaddingType == CARD_PADDING_PKCS1) {
                if (computeSignature) {
                    switch (hash) {
                        case scframework::crypto::HASH_SHA1:
                            mechanism = 6;
                            break;
                        case scframework::crypto::HASH_SHA256:
                            mechanism = 0x40;
                            break;
                        case scframework::crypto::HASH_SHA384:
                            mechanism = 0x41;
                            break;
                        case scframework::crypto::HASH_SHA512:
                            mechanism = 0x42;
                            break;
                        default:
                            break;
                    }
                }
            } else if (pInfo->dwPaddingType == CARD_PADDING_PSS) {
                mechanism = 13;
                switch (hash) {
                    case scframework::crypto::HASH_SHA1:
                        mechanism = 14;
                        break;
                    case scframework::crypto::HASH_SHA256:
                        mechanism = 0x43;
                        break;
                    case scframework::crypto::HASH_SHA384:
                        mechanism = 0x44;
                        break;
                    case scframework::crypto::HASH_SHA512:
                        mechanism = 0x45;
                        break;
                    default:
                        break;
                }
            }
        } else {
            resultSize = 2 * ((keySize + 7) / 8);
            mechanism = 0x1041;
            if (computeSignature)
                mechanism = keySize == 256 ? 0x1044 : keySize == 384 ? 0x1045 : keySize == 521 ? 0x1046 : 0x1042;
        }
        bool hostPadding = false;
        const wchar_t* padLine =
            L"\tpfnCspPadData  for sign with CARD_PADDING_INFO_PRESENT returned 0x%.8X, cbPaddedBuffer = %d";
        if (paddingInfo) {
            switch (pInfo->dwPaddingType) {
                case CARD_PADDING_NONE:
                    break;
                case CARD_PADDING_PKCS1:
                    logInfoRaw(g_pLogger.get(), L"\tCARD_PADDING_PKCS1 case. pInfo->pPaddingInfo = %p",
                               pInfo->pPaddingInfo);
                    if (pkcs1 && pkcs1->pszAlgId) logInfoRaw(g_pLogger.get(), L"\tpszAlgId = %s", pkcs1->pszAlgId);
                    hostPadding = rsa && !paddingSupported(CARD_PADDING_PKCS1) && !computeSignature;
                    break;
                case CARD_PADDING_PSS: {
                    const auto* pss = static_cast<const BCRYPT_PSS_PADDING_INFO*>(pInfo->pPaddingInfo);
                    if ((pInfo->dwKeySpec != 1 && pInfo->dwKeySpec != 2) || !pss) return SCARD_E_INVALID_PARAMETER;
                    if (!pss->pszAlgId) return SCARD_E_UNSUPPORTED_FEATURE;
                    ULONG length = 0;
                    if (isName(pss->pszAlgId, "SHA1"))
                        length = 20;
                    else if (isName(pss->pszAlgId, "SHA224"))
                        length = 28;
                    else if (isName(pss->pszAlgId, "SHA256"))
                        length = 32;
                    else if (isName(pss->pszAlgId, "SHA384"))
                        length = 48;
                    else if (isName(pss->pszAlgId, "SHA512"))
                        length = 64;
                    else
                        return SCARD_E_UNSUPPORTED_FEATURE;
                    if (pss->cbSalt != length) return SCARD_E_INVALID_PARAMETER;
                    hostPadding = rsa && !paddingSupported(CARD_PADDING_PSS) && !computeSignature;
                    padLine =
                        L"\tpfnCspPadData for sign with CARD_PADDING_INFO_PRESENT returned 0x%.8X, cbPaddedBuffer = %d";
                    break;
                }
                default:
                    return SCARD_E_INVALID_PARAMETER;
            }
        } else {
            hostPadding = rsa && !paddingSupported(pInfo->dwPaddingType) && !computeSignature;
        }
        if (hostPadding) {
            const size_t width = keySize / 8;
            if (!pCardData->pfnCspPadData) return SCARD_E_UNEXPECTED;
            DWORD padded = 0;
            PBYTE block = nullptr;
            const DWORD r = pCardData->pfnCspPadData(pInfo, static_cast<DWORD>(width), &padded, &block);
            logInfoRaw(g_pLogger.get(), padLine, r, padded);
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
            std::memcpy(full.data(), data.data(), std::min(width, data.size()));
            std::memcpy(full.data(), block, padded);
            reverseBytes(full.data(), full.size());
            data = full;
            pCardData->pfnCspFree(block);
        }
        if (sizeOnly) {
            pInfo->cbSignedData = static_cast<DWORD>(resultSize);
            return SCARD_S_SUCCESS;
        }
        bool onCard = false;
        if (entry.mechanismOverride != 0) {
            onCard = g_pCapabilities && g_pCapabilities->supportsOnCardDigestInfo();
            if (entry.mechanismOverride != 1) mechanism = entry.mechanismOverride;
        }
        if (!rsa && !onCard) {
            const std::vector<unsigned char> fitted =
                fitHashToKeySize(data.toVector(), keySize, g_pCapabilities && g_pCapabilities->useUnpaddedP521Digest());
            data = ByteBuffer(fitted);
        }
        ByteBuffer result;
        if ((rc = card->signData(keyId, mechanism, computeSignature, entry.secureMessaging != 0, onCard, virtualPin,
                                 data, result)))
            return rc;
        std::vector<unsigned char> signature;
        if (rsa) {
            // An RSA signature is exactly as long as the modulus: an answer of any other length (a bare status
            // word among them) is no signature of this key.
            if (result.size() != resultSize) return SCARD_E_UNEXPECTED;
            signature = result.toVector();
            reverseBytes(signature.data(), signature.size());
        } else {
            auto ecdsa = EcdsaSignature::fromDer(result.data(), result.size());
            if (!ecdsa) return SCARD_E_UNEXPECTED;
            // r and s lie below the curve's order, so each fits the field length, which sizes the host's form of
            // the signature whatever the lengths of the two numbers.
            const size_t field = resultSize / 2;
            if (ecdsa->r.size() > field || ecdsa->s.size() > field) return SCARD_E_UNEXPECTED;
            ecdsa->componentSize = field;
            signature = ecdsa->toRaw();
        }
        pInfo->cbSignedData = static_cast<DWORD>(signature.size());
        if (signature.empty()) return SCARD_S_SUCCESS;
        PBYTE out = static_cast<PBYTE>(pCardData->pfnCspAlloc(signature.size()));
        if (!out) return SCARD_E_NO_MEMORY;
        std::memcpy(out, signature.data(), signature.size());
        pInfo->pbSignedData = out;
        return SCARD_S_SUCCESS;
    });
}

DWORD WINAPI CardRSADecrypt(PCARD_DATA pCardData, PCARD_RSA_DECRYPT_INFO pInfo)
{
    EntryFrame frame(pCardData, L"CardRSADecrypt");
    logInfo(g_pLogger.get(), L"===> CardRSADecrypt(pCardData = 0x%p, pInfo = %p)", static_cast<void*>(pCardData),
            static_cast<void*>(pInfo));
    return frame.run([&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        if (!pInfo) return SCARD_E_INVALID_PARAMETER;
        logInfoRaw(
            g_pLogger.get(),
            L"\tpInfo->bContainerIndex = %d, pInfo->dwKeySpec = %d, pInfo->dwPaddingType = %d, pInfo->cbData = %d",
            static_cast<int>(pInfo->bContainerIndex), pInfo->dwKeySpec, pInfo->dwPaddingType, pInfo->cbData);
        if (pInfo->dwKeySpec != 1 || !pInfo->pbData || !pInfo->cbData) return SCARD_E_INVALID_PARAMETER;
        if (pInfo->dwVersion == 0) pInfo->dwVersion = 1;
        if (pInfo->dwVersion > 2 || (pInfo->dwVersion < 2 && pCardData->dwVersion == 7)) return ERROR_REVISION_MISMATCH;
        if ((rc = frame.enter())) return rc;
        CardDataContext* context = frame.context();
        SmartcardInterface* card = getContextSmartcard(pCardData);
        if (!card) return SCARD_E_UNEXPECTED;
        const BYTE index = pInfo->bContainerIndex;
        if ((rc = loadKeyInfo(pCardData, card, context, index, true))) return rc;
        auto it = context->m_containerMap.find(index);
        if (it == context->m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
        const ContainerEntry& entry = it->second;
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
    std::vector<unsigned char> stored((secret.size() + 15) / 16 * 16, 0);
    if (!secret.empty()) std::memcpy(stored.data(), secret.data(), secret.size());
    if (!stored.empty() && !scframework::core::detail::memoryProtector().protect(stored.data(), stored.size())) {
        scframework::core::secureZero(stored.data(), stored.size());
        throw std::runtime_error("CryptProtectMemory error");
    }
    return stored;
}

bool anyPinAuthenticated(const CardDataContext* c)
{
    for (int i = 1; i <= 7; ++i)
        if (c->m_abAuthenticated[i]) return true;
    return false;
}

}  // namespace

DWORD WINAPI CardConstructDHAgreement(PCARD_DATA pCardData, PCARD_DH_AGREEMENT_INFO pAgreementInfo)
{
    EntryFrame frame(pCardData, L"CardConstructDHAgreement");
    logInfo(g_pLogger.get(), L"===> CardConstructDHAgreement (pCardData = 0x%p, pAgreementInfo = 0x%p)",
            static_cast<void*>(pCardData), static_cast<void*>(pAgreementInfo));
    return frame.run([&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        PCARD_DH_AGREEMENT_INFO info = pAgreementInfo;
        if (!info || !info->pbPublicKey || !info->dwPublicKey || info->dwFlags != 0) return SCARD_E_INVALID_PARAMETER;
        if (info->dwVersion > 2 || (info->dwVersion < 2 && pCardData->dwVersion == 7)) return ERROR_REVISION_MISMATCH;
        if (!g_pCapabilities || info->bContainerIndex >= g_pCapabilities->getMaxContainers())
            return SCARD_E_NO_KEY_CONTAINER;
        if ((rc = frame.enter())) return rc;
        CardDataContext* context = frame.context();
        SmartcardInterface* card = getContextSmartcard(pCardData);
        if (!card) return SCARD_E_UNEXPECTED;
        auto it = context->m_containerMap.find(info->bContainerIndex);
        if (it == context->m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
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
    logInfo(g_pLogger.get(), L"===> CardDestroyDHAgreement (pCardData = 0x%p)", static_cast<void*>(pCardData));
    return frame.run([&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        if (dwFlags != 0) return SCARD_E_INVALID_PARAMETER;
        if ((rc = frame.enter())) return rc;
        CardDataContext* context = frame.context();
        if (!anyPinAuthenticated(context)) return SCARD_W_SECURITY_VIOLATION;
        auto it = context->m_agreementMap.find(bSecretAgreementIndex);
        if (it == context->m_agreementMap.end()) return SCARD_E_INVALID_PARAMETER;
        context->m_agreementMap.erase(it);
        return SCARD_S_SUCCESS;
    });
}

DWORD WINAPI CardDeriveKey(PCARD_DATA pCardData, PCARD_DERIVE_KEY pAgreementInfo)
{
    EntryFrame frame(pCardData, L"CardDeriveKey");
    logInfo(g_pLogger.get(), L"===> CardDeriveKey (pCardData = 0x%p, pAgreementInfo = 0x%p)",
            static_cast<void*>(pCardData), static_cast<void*>(pAgreementInfo));
    return frame.run([&]() -> DWORD {
        DWORD rc = frame.begin();
        if (rc) return rc;
        PCARD_DERIVE_KEY info = pAgreementInfo;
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
        if ((info->dwFlags & 0xDEFFFFFEu) || !info->pwszKDF) return SCARD_E_INVALID_PARAMETER;
        size_t nameLength = 0;
        while (nameLength <= 16 && info->pwszKDF[nameLength]) ++nameLength;
        if (nameLength == 0 || nameLength > 16) return SCARD_E_INVALID_PARAMETER;
        KdfInput in;
        if (isName(info->pwszKDF, "HASH"))
            in.kind = KdfKind::Hash;
        else if (isName(info->pwszKDF, "HMAC"))
            in.kind = KdfKind::Hmac;
        else if (isName(info->pwszKDF, "TLS_PRF"))
            in.kind = KdfKind::TlsPrf;
        else if (isName(info->pwszKDF, "SP800_56A_CONCAT"))
            in.kind = KdfKind::Concat;
        else
            return SCARD_E_INVALID_PARAMETER;
        bool hashGiven = false;
        std::vector<unsigned char> algorithmId, partyU, partyV, suppPub, suppPriv;
        auto* log = g_pLogger.get();
        if (info->pParameterList) {
            const auto* list = static_cast<const BCryptBufferDesc*>(info->pParameterList);
            if (list->ulVersion != 0) return SCARD_E_INVALID_PARAMETER;
            if (list->cBuffers && !list->pBuffers) return SCARD_E_INVALID_PARAMETER;
            for (ULONG i = 0; i < list->cBuffers; ++i) {
                const BCryptBuffer& b = list->pBuffers[i];
                if (b.cbBuffer && !b.pvBuffer) return SCARD_E_INVALID_PARAMETER;
                const auto* bytes = static_cast<const unsigned char*>(b.pvBuffer);
                std::vector<unsigned char> value(bytes, bytes + (bytes ? b.cbBuffer : 0));
                const int cb = static_cast<int>(b.cbBuffer);
                switch (b.BufferType) {
                    case 0: {
                        // A wide string within its buffer: read no further than cbBuffer.
                        std::vector<WCHAR> name(b.cbBuffer / sizeof(WCHAR) + 1, 0);
                        if (bytes) std::memcpy(name.data(), bytes, (b.cbBuffer / sizeof(WCHAR)) * sizeof(WCHAR));
                        const int h = hashOfName(name.data(), false);
                        in.hash = h < 0 ? scframework::crypto::HASH_SHA1 : static_cast<HashType>(h);
                        hashGiven = true;
                        static const int hashNumbers[] = {9, 0, 11, 12, 13};
                        const int slot = in.hash == scframework::crypto::HASH_MD5 ? -1
                                         : static_cast<int>(in.hash) <= 4         ? static_cast<int>(in.hash)
                                                                                  : 0;
                        int number = slot < 0 ? 8 : hashNumbers[slot];
                        if (number == 0) number = 9;
                        if (in.kind == KdfKind::Hmac)
                            number += 10;
                        else if (in.kind == KdfKind::TlsPrf)
                            number = 23;
                        else if (in.kind == KdfKind::Concat)
                            number += 16;
                        logInfoRaw(log, L"\tKDF_HASH_ALGORITHM (kdf = %d)", number);
                        break;
                    }
                    case 1:
                        logInfoRaw(log, L"\tKDF_SECRET_PREPEND (buffer->cbBuffer = %d)", cb);
                        in.prepend.insert(in.prepend.end(), value.begin(), value.end());
                        break;
                    case 2:
                        logInfoRaw(log, L"\tKDF_SECRET_APPEND (buffer->cbBuffer = %d)", cb);
                        in.append.insert(in.append.end(), value.begin(), value.end());
                        break;
                    case 3:
                        logInfoRaw(log, L"\tKDF_HMAC_KEY (buffer->cbBuffer = %d)", cb);
                        if (!(info->dwFlags & 1)) {
                            in.hmacKey = value;
                            in.hmacKeyGiven = true;
                        }
                        break;
                    case 4:
                        logInfoRaw(log, L"\tKDF_TLS_PRF_LABEL (buffer->cbBuffer = %d)", cb);
                        in.label = value;
                        break;
                    case 5:
                        logInfoRaw(log, L"\tKDF_TLS_PRF_SEED (buffer->cbBuffer = %d)", cb);
                        in.seed = value;
                        break;
                    case 6:
                        logInfoRaw(log, L"\tKDF_SECRET_HANDLE (buffer->cbBuffer = %d)", cb);
                        logInfoRaw(log, L"\tKDF_SECRET_HANDLE (buffer->pvBuffer = %p)", b.pvBuffer);
                        break;
                    case 7:
                        if (b.cbBuffer < 4) return SCARD_E_INVALID_PARAMETER;
                        std::memcpy(&in.tlsProtocol, bytes, 4);
                        logInfoRaw(log, L"\tKDF_TLS_PRF_PROTOCOL = %d", static_cast<int>(in.tlsProtocol));
                        break;
                    case 8:
                        logInfoRaw(log, L"\tKDF_ALGORITHMID (buffer->cbBuffer = %d)", cb);
                        algorithmId = value;
                        break;
                    case 9:
                        logInfoRaw(log, L"\tKDF_PARTYUINFO (buffer->cbBuffer = %d)", cb);
                        partyU = value;
                        break;
                    case 10:
                        logInfoRaw(log, L"\tKDF_PARTYVINFO (buffer->cbBuffer = %d)", cb);
                        partyV = value;
                        break;
                    case 11:
                        logInfoRaw(log, L"\tSUPPPUBINFO (buffer->cbBuffer = %d)", cb);
                        suppPub = value;
                        break;
                    case 12:
                        logInfoRaw(log, L"\tSUPPPRIVINFO (buffer->cbBuffer = %d)", cb);
                        suppPriv = value;
                        break;
                    default:
                        return SCARD_E_INVALID_PARAMETER;
                }
            }
        }
        if (in.kind == KdfKind::TlsPrf && (in.label.empty() || in.seed.empty())) return SCARD_E_INVALID_PARAMETER;
        if (in.kind == KdfKind::Concat) {
            for (const auto* part : {&algorithmId, &partyU, &partyV, &suppPub, &suppPriv})
                in.otherInfo.insert(in.otherInfo.end(), part->begin(), part->end());
        }
        if ((rc = frame.enter())) return rc;
        CardDataContext* context = frame.context();
        const DWORD adminLink = context->m_adwLinkedPinId[2];
        if (context->m_abAuthenticated[2] ||
            (adminLink >= 1 && adminLink <= 7 && context->m_abAuthenticated[adminLink]) ||
            !anyPinAuthenticated(context))
            return SCARD_W_SECURITY_VIOLATION;
        auto it = context->m_agreementMap.find(info->bSecretAgreementIndex);
        if (it == context->m_agreementMap.end()) return SCARD_E_INVALID_PARAMETER;
        if (it->second.secret.empty()) return SCARD_E_UNEXPECTED;
        ByteBuffer z(it->second.secret.size());
        std::memcpy(z.data(), it->second.secret.data(), z.size());
        if (!scframework::core::detail::memoryProtector().unprotect(z.data(), z.size())) return SCARD_E_UNEXPECTED;
        if (it->second.secretLength > z.size()) return SCARD_E_UNEXPECTED;
        z.resize(it->second.secretLength);
        if (in.kind == KdfKind::Concat && !hashGiven)
            in.hash = z.size() == 48   ? scframework::crypto::HASH_SHA384
                      : z.size() == 66 ? scframework::crypto::HASH_SHA512
                                       : scframework::crypto::HASH_SHA256;
        const bool sizeOnly = (info->dwFlags & CARD_BUFFER_SIZE_ONLY) != 0;
        ByteBuffer derived;
        bool derivedOk = false;
        try {
            derivedOk = deriveKeyMaterial(in, z, sizeOnly, derived);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            derivedOk = false;
        }
        if (!derivedOk) return SCARD_E_UNEXPECTED;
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
