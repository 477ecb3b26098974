// The card object's key containers: the container list made from the card profile and kept, numbered and
// named alike for every process of the session, in the session cache's virtual container map; the host's
// container map written back (renamed containers), the containers' public keys and the container counts.
#include <algorithm>
#include <cstdio>
#include <map>

#include "minidriver/cache/CacheManager.h"
#include "minidriver/card/KeyContainers.h"
#include "minidriver/card/SmartcardParts.h"
#include "minidriver/card/VirtualContainerMap.h"
#include "minidriver/context/ContextStore.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "platform/StatusCodes.h"
#include "platform/Text.h"
#include "scframework/card/CardService.h"
#include "scframework/datamodel/CertificateObject.h"
#include "scframework/datamodel/KeyObject.h"
#include "scframework/framework-crypto/CertificateHelper.h"
#include "scframework/framework-crypto/Hash.h"
#include "scframework/framework-crypto/PublicKeyInfo.h"
#include "scframework/pkcs15/Pkcs15Service.h"

namespace tessel::minidriver {

using smartcard_parts::ecKeySizeFromParams;
using smartcard_parts::guidText;
using smartcard_parts::isEcKey;

bool smartcard_parts::isEcKey(const dm::KeyObject& key)
{
    return key.getKeyType() == dm::kKeyTypeEc || dynamic_cast<const dm::EcPrivateKeyObject*>(&key) != nullptr;
}

uint32_t smartcard_parts::ecKeySizeFromParams(const Bytes& params)
{
    static const Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    static const Bytes p384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
    static const Bytes p521 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
    if (params == p256) return 256;
    if (params == p384) return 384;
    if (params == p521) return 521;
    return 0;
}

namespace {

/// The key spec of a key: RSA 2 signature-only, else 1; EC 3/4/5 signature-only, else 6/7/8 by size.
int containerKeySpec(uint32_t& keySize, bool rsa, bool signatureOnly, const dm::PrivateKeyObject& key)
{
    if (rsa) return signatureOnly ? AT_SIGNATURE : AT_KEYEXCHANGE;
    if (keySize == 0) {
        if (const auto* ec = dynamic_cast<const dm::EcPrivateKeyObject*>(&key))
            keySize = ecKeySizeFromParams(ec->getEcParams());
    }
    switch (keySize) {
        case 256:
            return signatureOnly ? 3 : 6;
        case 384:
            return signatureOnly ? 4 : 7;
        case 521:
            return signatureOnly ? 5 : 8;
        default:
            return -1;
    }
}

/// The DER SubjectPublicKeyInfo of an EC public point on the named curve of `params`; empty when the
/// curve is not one of the three or the point is not on it.
Bytes ecSubjectPublicKeyInfo(const Bytes& params, const Bytes& point)
{
    const uint32_t bits = ecKeySizeFromParams(params);
    if (bits == 0 || point.size() < 3 || point[0] != 0x04 || point.size() % 2 == 0) return {};
    return scframework::crypto::ecPublicKeyInfo(static_cast<int>(bits), point);
}

/// The access condition of the usage a container's key is listed for: its signature (9 when the key offers it,
/// else 2) for a signature-only key, else its decipher usage (8 or 5), else 1.
dm::AccessCondition usageCondition(const dm::PrivateKeyObject& key, bool signatureOnly)
{
    const auto& ops = key.keyOperations;
    int usage = 1;
    if (signatureOnly)
        usage = ops.test(9) ? 9 : 2;
    else if (ops.test(8))
        usage = 8;
    else if (ops.test(5))
        usage = 5;
    const auto access = key.keyOperationAccess;
    const auto it = access.find(usage);
    return it != access.end() ? it->second : dm::AccessCondition{};
}

/// The host's PIN ids of a condition's credential and alternate credential (the first of the map for each).
void setContainerPins(SmartcardContainer& c, const dm::AccessCondition& condition, const CredentialMap& credentials)
{
    bool pinFound = false, altFound = false;
    for (const auto& [pinId, credential] : credentials) {
        if (!credential) continue;
        if (!pinFound && credential->_credentialID == condition._credentialID && condition._credentialID != 0) {
            c.pinId = pinId;
            pinFound = true;
        }
        if (!altFound && credential->_credentialID == condition._credentialAltID && condition._credentialAltID != 0) {
            c.altPinId = pinId;
            altFound = true;
        }
        if (pinFound && altFound) break;
    }
}

}  // namespace

DWORD Smartcard::getContainerInfo(const std::vector<unsigned char>& keyId, ByteBuffer& out)
{
    out = ByteBuffer();
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    if (!findPrivateKey(keyId)) return SCARD_E_NO_KEY_CONTAINER;
    dm::CardProfile* profile = cardProfile();
    for (auto& app : profile->applications)
        for (auto& key : app->publicKeys) {
            if (key->id != keyId) continue;
            if (auto* rsa = dynamic_cast<dm::RsaPublicKeyObject*>(key.get()); rsa && !rsa->publicModulus.empty()) {
                // The key's own exponent: a key whose exponent is not 65537 keeps it.
                const Bytes exponent = rsa->publicExponent.empty() ? Bytes{1, 0, 1} : rsa->publicExponent;
                out = ByteBuffer(rsaSubjectPublicKeyInfo(rsa->publicModulus, exponent));
                return out.empty() ? SCARD_E_UNEXPECTED : 0;
            }
            if (auto* ec = dynamic_cast<dm::EcPublicKeyObject*>(key.get()); ec && !ec->ecPoint.empty()) {
                out = ByteBuffer(ecSubjectPublicKeyInfo(ec->ecParams, ec->ecPoint));
                if (!out.empty()) return 0;
            }
            if (!key->getPublicKeyInfo().empty()) {
                out = ByteBuffer(key->getPublicKeyInfo());
                return 0;
            }
        }
    // No public key object with material: the certificate's public key.
    dm::CertificateObject* cert = findCertificate(keyId);
    if (!cert) {
        // Without a certificate either (a key made by the minidriver): the public part read from the card's key.
        if (dm::PrivateKeyObject* privateKey = findPrivateKey(keyId); privateKey) {
            const auto* ec = dynamic_cast<const dm::EcPrivateKeyObject*>(privateKey);
            const bool isEc = isEcKey(*privateKey);
            Bytes material;
            const uint32_t code = m_pCardService->readPublicKey(privateKey->getPath(), isEc, material);
            if (code == 0 && !material.empty()) {
                out = ByteBuffer(isEc ? (ec ? ecSubjectPublicKeyInfo(ec->ecParams, material) : Bytes())
                                      : rsaSubjectPublicKeyInfo(material, {1, 0, 1}));
                if (!out.empty()) return 0;
            }
        }
        return 0;
    }
    Bytes der;
    const DWORD rc = getCertificate(cert, der);
    if (rc != 0) return rc;
    // The key's element as the certificate holds it; the blob made of it checks the key itself.
    const Bytes spki = scframework::crypto::certificatePublicKeyInfo(der.data(), der.size());
    if (spki.empty()) return SCARD_E_UNEXPECTED;
    out = ByteBuffer(spki);
    return 0;
}

namespace {

/// The container name of one container map record: its GUID field (40 UTF-16 characters) up to the first NUL, in
/// UTF-8; empty for a field without a NUL or with text that does not convert.
std::string cmapRecordName(const unsigned char* record)
{
    scframework::platform::WString field;
    for (size_t i = 0; i < 40; ++i) {
        const auto c = static_cast<WCHAR>(record[2 * i] | record[2 * i + 1] << 8);
        if (c == 0) {
            std::string name;
            return scframework::platform::utf16ToUtf8(field, name) ? name : std::string();
        }
        field.push_back(c);
    }
    return {};
}

}  // namespace

DWORD Smartcard::updateContainerMap(ContextStore& store, const Bytes& body)
{
    logInfo(g_pLogger.get(), L"\t\tupdateCMapFile");
    if (body.size() % kCMapRecordSize != 0) return SCARD_E_INVALID_PARAMETER;
    if (body.empty()) return 0;
    const size_t records = std::min<size_t>(body.size() / kCMapRecordSize, 256);
    DWORD rc = 0;
    for (size_t i = 0; i < records && rc == 0; ++i) {
        const std::string name = cmapRecordName(body.data() + i * kCMapRecordSize);
        if (name.empty()) continue;
        const auto index = static_cast<uint8_t>(i);
        std::string current;
        Bytes oldKeyId;
        // The key objects of a container are named after it: the bytes of its name are its key id.
        Bytes newKeyId;
        copyKeyId(newKeyId, Bytes(name.begin(), name.end()));
        bool empty = true;
        if (store.getContainer(index, oldKeyId, current, empty) == 0) {
            if (current.substr(0, 39) == name.substr(0, 39)) continue;
            if (!newKeyId.empty() && newKeyId != oldKeyId) {
                // A rename that the card refuses changes nothing and is the write's result: the host must not
                // take its container map as written when the card still names the keys as before.
                rc = updateContainerGuidKeyId(index, oldKeyId, newKeyId, name);
                logInfo(g_pLogger.get(), L"\t\t\tupdateContainerGuidKeyId return 0x%08X", rc);
                if (rc != 0) break;
                store.setContainerKeyId(index, newKeyId);
            }
            rc = createContainer(index, newKeyId, name);
        } else if (!newKeyId.empty()) {
            // A container without a key pair, named by the host.
            const DWORD added = store.setContainer(index, 0, 0, 0, name, newKeyId, {});
            logInfo(g_pLogger.get(), L"\t\t\tcreateContainer (empty) return 0x%08X", added);
        }
    }
    return rc;
}

DWORD Smartcard::updateContainerGuidKeyId(uint8_t index, const Bytes& oldKeyId, const Bytes& newKeyId,
                                          const std::string& name)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    dm::CardProfile* profile = cardProfile();
    if (!profile || !findPrivateKey(oldKeyId)) return SCARD_E_NO_KEY_CONTAINER;
    if (findPrivateKey(newKeyId)) return SCARD_E_UNEXPECTED;
    sc::PKCS15Service* p15 = pkcs15Service();
    dm::CardApplication* app = p15 ? p15->getApplication() : nullptr;
    if (!p15 || !app || m_pCardService->selectFile(app->getPath(), true) != 0) return SCARD_F_UNKNOWN_ERROR;
    // Each object is rewritten in its directory under the new id. A directory the card refuses part way (a write
    // of several commands) is written once more with the object's old id, and the directories already rewritten
    // are rewritten once more with theirs.
    const KeyIdWriter write = [&](dm::DataObject& object, const Bytes& id) -> DWORD {
        Bytes* held = nullptr;
        if (auto* key = dynamic_cast<dm::KeyObject*>(&object))
            held = &key->id;
        else if (auto* certificate = dynamic_cast<dm::X509CertificateObject*>(&object))
            held = &certificate->id;
        if (!held) return SCARD_E_UNEXPECTED;
        const Bytes previous = *held;
        *held = id;
        const uint32_t code = p15->updateObjectValue(&object, false);
        if (code != 0) {
            *held = previous;
            const uint32_t restored = p15->updateObjectValue(&object, false);
            logInfo(g_pLogger.get(), L"\tSmartcard::updateContainerGuidKeyId directory restored (return = 0x%08X)",
                    restored);
        }
        return toScardError(code);
    };
    const DWORD rc = updateKeyId(*profile, oldKeyId, newKeyId, write);
    logInfo(g_pLogger.get(), L"\tSmartcard::updateContainerGuidKeyId (index = %u, return = 0x%08X)",
            static_cast<unsigned>(index), rc);
    if (rc != 0) return rc;
    // The map keeps the name the host gave, which every process of the session then shows in cmapfile.
    renameVirtualContainer(index, newKeyId, name);
    return 0;
}

DWORD Smartcard::createContainer(uint8_t, const Bytes&, const std::string&)
{
    return 0;
}

DWORD Smartcard::getFreeSpaceBytes(DWORD& out)
{
    out = CARD_DATA_VALUE_UNKNOWN;
    return 0;
}

DWORD Smartcard::getContainerCount(DWORD& out)
{
    std::vector<SmartcardContainer> list;
    getContainerList(list, 0);
    out = static_cast<DWORD>(list.size());
    return 0;
}

DWORD Smartcard::getMaxContainerCount(DWORD& out)
{
    out = m_maxContainers;
    return 0;
}

DWORD Smartcard::getContainerProperty(const std::vector<unsigned char>& keyId, ByteBuffer& out)
{
    out = ByteBuffer();
    if (!m_pCardService || keyId.empty()) return SCARD_E_INVALID_PARAMETER;
    std::map<Bytes, Bytes> properties;
    if (m_pCardService->getContainerProperties(properties) != 0) return SCARD_E_INVALID_PARAMETER;
    const auto it = properties.find(keyId);
    if (it == properties.end() || it->second.empty()) return SCARD_E_INVALID_PARAMETER;
    out = ByteBuffer(it->second);
    return 0;
}

namespace {

/// The reader's container map in the session cache, with the card object's own copy standing in while the
/// cache cannot be had; null without a cache.
std::unique_ptr<CacheContainerMapStore> containerMapStore(CacheManager* cache, const std::string& reader, Bytes& copy,
                                                          bool shared)
{
    if (!cache || !cache->sharedCache() || reader.empty()) return nullptr;
    return std::make_unique<CacheContainerMapStore>(shared ? cache->sharedCache() : nullptr, reader, &copy);
}

/// The cache's answer, also when the card object's copy stood in for it.
void logCacheResult(const wchar_t* what, DWORD rc, const CacheEntryStore& store)
{
    logInfo(g_pLogger.get(), L"CacheManager::%ls %hs (return = 0x%08X)", what, kVirtualContainerMapEntry,
            rc ? rc : store.bypassedFailure());
}

}  // namespace

DWORD Smartcard::addVirtualContainer(uint8_t, const SmartcardContainer&)
{
    auto store = containerMapStore(m_pCacheManager, readerName(), m_containerMapCopy, m_bDerivedDataShared);
    if (!store) return 0;
    // The profile holds the new key where the card's numbering gives it the host's index: the map is that
    // numbering, as every process that reads the card finds it.
    const DWORD rc = renumberVirtualContainerMap(*store, containersFromCard());
    logCacheResult(L"addData", rc, *store);
    return 0;
}

DWORD Smartcard::renameVirtualContainer(uint8_t index, const std::vector<unsigned char>& keyId, const std::string& name)
{
    auto store = containerMapStore(m_pCacheManager, readerName(), m_containerMapCopy, m_bDerivedDataShared);
    if (!store) return 0;
    const DWORD rc = tessel::minidriver::renameVirtualContainer(
        *store, [this] { return containersFromCard(); }, index, keyId, name);
    logCacheResult(L"addData", rc, *store);
    return 0;
}

DWORD Smartcard::removeVirtualContainer(uint8_t, const std::vector<unsigned char>&)
{
    auto store = containerMapStore(m_pCacheManager, readerName(), m_containerMapCopy, m_bDerivedDataShared);
    if (!store) return 0;
    // The keys after the one removed move up one place on the card, and so in every fresh read: the map follows.
    const DWORD rc = renumberVirtualContainerMap(*store, containersFromCard());
    logCacheResult(L"addData", rc, *store);
    return 0;
}

std::vector<SmartcardContainer> Smartcard::containersFromCard()
{
    std::vector<SmartcardContainer> list;
    getContainerList(list, 1);
    return list;
}

DWORD Smartcard::getContainerList(std::vector<SmartcardContainer>& out, int rebuild)
{
    out.clear();
    auto store =
        rebuild ? nullptr : containerMapStore(m_pCacheManager, readerName(), m_containerMapCopy, m_bDerivedDataShared);
    if (store) {
        // Every process of the session numbers and names the containers alike: the cached map first.
        VirtualContainerMap map;
        const DWORD rc = loadVirtualContainerMap(*store, map);
        logCacheResult(L"getData", rc, *store);
        if (rc == 0 && !map.empty()) {
            // A container whose key the card no longer lists is what a deletion cut short left in the map (the
            // process killed, or the card taken out, after the key's entry went): it is no container any more.
            bool stale = false;
            for (const auto& [key, entry] : map) {
                if (entry.keyId.empty() || findPrivateKey(entry.keyId))
                    out.push_back(entry);
                else
                    stale = true;
            }
            if (stale) {
                const DWORD saved = saveVirtualContainerMap(*store, buildVirtualContainerMap(out));
                logCacheResult(L"addData", saved, *store);
            }
            if (!out.empty()) return 0;
        }
    }
    buildContainerList(out);
    if (store) {
        const DWORD rc = saveVirtualContainerMap(*store, buildVirtualContainerMap(out));
        logCacheResult(L"addData", rc, *store);
    }
    return 0;
}

void Smartcard::buildContainerList(std::vector<SmartcardContainer>& out)
{
    out.clear();
    dm::CardProfile* profile = cardProfile();
    if (!profile) return;
    const CredentialMap credentials = getCredentialMap(isBiometricEnabled());
    ByteBuffer cardId;
    uint8_t counter = 0;
    for (auto& app : profile->applications) {
        for (auto& key : app->privateKeys) {
            const auto& ops = key->keyOperations;
            const bool signatureOnly = !ops.test(1) && !ops.test(8) && !ops.test(5);
            uint32_t size = key->keySize;
            const bool rsa = !isEcKey(*key);
            const int spec = containerKeySpec(size, rsa, checkKeyTypeConstraint(signatureOnly, key->id) != 0, *key);
            if (spec < 0) continue;
            SmartcardContainer c;
            c.keySpec = static_cast<uint32_t>(spec);
            c.keySize = size;
            c.keyId = key->id;
            std::string name;
            buildContainerLabel(name, key->getLabel());
            if (name.empty()) {
                if (cardId.empty()) getCardIdentifier(cardId);
                auto md5 = scframework::crypto::createHash(scframework::crypto::HASH_MD5);
                md5->update(key->id);
                md5->update(cardId.data(), cardId.size());
                uint8_t digest[16];
                md5->final(digest, sizeof digest);
                name = guidText(digest);
            }
            std::snprintf(c.label, sizeof c.label, "%.39s", name.c_str());
            uint8_t index = 0, flags = 0;
            DWORD presetSpec = 0;
            if (getPresetContainerInfo(key->id, index, presetSpec, flags)) {
                c.index = index;
                c.keySpec = presetSpec;
                c.flags = flags;
            } else {
                c.index = counter;
                if (counter == 0) c.flags |= kContainerDefault;
                ++counter;
            }
            c.flags |= kContainerValid;
            if (!cardSetting(TESSEL_SETTING(DisableSignatureOnCardHash)) && key->allowedMechanisms.size() == 1)
                c.mechanismOverride = key->allowedMechanisms.front();
            setContainerPins(c, usageCondition(*key, signatureOnly), credentials);
            if (useCertKeyUsageForKeySpec()) {
                const scframework::crypto::CertificateHelper certificate = containerCertificate(key->id);
                if (certificate.hasKeyUsage()) c.keySpec = keySpecFromKeyUsage(c.keySpec, certificate.getKeyUsage());
            }
            out.push_back(c);
        }
    }
    // Windows logon takes the default container: the one whose certificate is made for smart-card logon.
    if (!out.empty() && policySetting(TESSEL_SETTING(UseWinlogonCertificateAsDefaultContainer)))
        for (const SmartcardContainer& c : out)
            if (hasSmartcardLogonUsage(containerCertificate(c.keyId).getExtendedKeyUsage())) {
                makeDefaultContainer(out, c.index);
                break;
            }
    keepSingleDefault(out);
}

scframework::crypto::CertificateHelper Smartcard::containerCertificate(const Bytes& keyId)
{
    Bytes der;
    if (dm::CertificateObject* certificate = findCertificate(keyId)) getCertificate(certificate, der);
    return scframework::crypto::CertificateHelper::load(der);
}

}  // namespace tessel::minidriver
