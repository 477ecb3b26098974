#include "minidriver/card/Smartcard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "minidriver/cache/CacheManager.h"
#include "minidriver/card/CardContextBridge.h"
#include "minidriver/card/KeyContainers.h"
#include "minidriver/card/RootStore.h"
#include "minidriver/card/VirtualContainerMap.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "minidriver/sm/SmApduStackMgr.h"
#include "platform/StatusCodes.h"
#include "platform/Text.h"
#include "scframework/card/CardService.h"
#include "scframework/card/ResultCodes.h"
#include "scframework/core/Logger.h"
#include "scframework/core/ProtectedBuffer.h"
#include "scframework/core/StringUtils.h"
#include "scframework/datamodel/CertificateObject.h"
#include "scframework/datamodel/DataModelArchive.h"
#include "scframework/datamodel/KeyObject.h"
#include "scframework/framework-crypto/CertificateHelper.h"
#include "scframework/framework-crypto/DomainParameter.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/Hash.h"
#include "scframework/framework-crypto/PublicKeyInfo.h"
#include "scframework/framework-crypto/RSAKey.h"
#include "scframework/framework-crypto/Random.h"
#include "scframework/iso7816/SCardReader.h"
#include "scframework/pkcs15/Pkcs15Service.h"
#include "scframework/pkcs15map/DerHelpers.h"
#include "scframework/pkcs15map/FileSystemValues.h"

namespace tessel::minidriver {

namespace dm = scframework::datamodel;
namespace sc = scframework::card;
using scframework::core::g_pLogger;
using scframework::core::logInfo;

namespace {

CardContextBridgeFactory g_bridgeFactory = nullptr;

std::string guidText(const unsigned char* b)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

bool isEcKey(const dm::KeyObject& key)
{
    return key.getKeyType() == dm::kKeyTypeEc || dynamic_cast<const dm::EcPrivateKeyObject*>(&key) != nullptr;
}

/// The key size of an EC key from its curve parameters (a DER object identifier); 0 when unknown.
uint32_t ecKeySizeFromParams(const Bytes& params)
{
    static const Bytes p256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    static const Bytes p384 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
    static const Bytes p521 = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
    if (params == p256) return 256;
    if (params == p384) return 384;
    if (params == p521) return 521;
    return 0;
}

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

}  // namespace

void setCardContextBridgeFactory(CardContextBridgeFactory factory)
{
    g_bridgeFactory = factory;
}

std::unique_ptr<CardContextBridge> cardContextBridge(PCARD_DATA pCardData)
{
    if (!g_bridgeFactory || !pCardData || !pCardData->pvVendorSpecific) return nullptr;
    return g_bridgeFactory(pCardData);
}

uint16_t pinPadLanguageId(unsigned languageIndex)
{
    static const uint16_t kIds[] = {1033, 1036, 1031, 1040, 3082, 2070, 1046, 1043, 1048, 1049,
                                    1061, 1045, 0,    6145, 1027, 1110, 1079, 0,    1035, 1053};
    return languageIndex < std::size(kIds) ? kIds[languageIndex] : 0;
}

DWORD toScardErrorCode(uint32_t code)
{
    if (code == 0) return 0;
    switch (code) {
        case 0xA0020000:
            return SCARD_E_UNEXPECTED;
        case 0xA0020001:
            return SCARD_E_FILE_NOT_FOUND;
        case 0xA0020003:
        case 0xA0020008:
        case 0xA0020009:
            return SCARD_W_SECURITY_VIOLATION;
        case 0xA0020005:
        case 0xA0020013:
            return SCARD_E_NO_MEMORY;
        case 0xA0020006:
            return SCARD_E_NO_ACCESS;
        case 0xA002000A:
            return SCARD_E_INVALID_PARAMETER;
        case 0xA002000B:
        case 0xA002000C:
        case 0xA002000D:
            return SCARD_W_WRONG_CHV;
        case 0xA002000F:
            return SCARD_W_CHV_BLOCKED;
        case 0xA0020011:
            return SCARD_E_UNSUPPORTED_FEATURE;
        case 0xA0020015:
            return SCARD_W_RESET_CARD;
        default:
            return SCARD_F_UNKNOWN_ERROR;
    }
}

Smartcard::Smartcard(SCARDCONTEXT hContext, SCARDHANDLE hCard, const MinidriverSettings* settings)
    : m_pSettings(settings)
{
    const bool reconnect = cardSetting(TESSEL_SETTING(CardReconnectAllowed));
    logInfo(g_pLogger.get(), L"\tSetting CardReconnectAllowed = %u", static_cast<unsigned>(reconnect));
    m_pReader = scframework::iso7816::createSCardReader(hContext, hCard, g_pLogger.get(), 1, reconnect);
    m_pReader->setDisableGetUid(policySetting(TESSEL_SETTING(DisableGetUIDForContactlessDetection)));
}

Smartcard::~Smartcard()
{
    m_pFileSystem.reset();
    m_pSmStackMgr.reset();
    m_pCardService.reset();
    m_pReader.reset();
}

bool Smartcard::cardSetting(const wchar_t* name, xmls::xBool MinidriverXmlConfiguration::*fileValue) const
{
    if (!m_pSettings) return false;
    return m_pSettings->readCardKeyBool(name, m_pSettings->configuration().*fileValue);
}

bool Smartcard::policySetting(const wchar_t* name, xmls::xBool MinidriverXmlConfiguration::*fileValue) const
{
    if (!m_pSettings) return false;
    return m_pSettings->readPolicyBool(name, m_pSettings->configuration().*fileValue);
}

std::string Smartcard::readerName() const
{
    return m_pReader ? m_pReader->getReaderName() : std::string();
}

Bytes Smartcard::insertionIdentity()
{
    // The counter changes with every insertion and removal; a restarted service counts again from the start,
    // which its instance tells; a card of another ATR is another card whatever the counter says.
    std::string text = "insertion/1\n" + scframework::platform::pcsc().serviceInstance() + "\n";
    uint32_t counter = 0;
    text += m_pReader && m_pReader->getEventCounter(counter) ? std::to_string(counter) : std::string("-");
    text += "\n";
    Bytes identity(text.begin(), text.end());
    if (m_pReader) {
        const Bytes atr = m_pReader->getAtr().toVector();
        identity.insert(identity.end(), atr.begin(), atr.end());
    }
    return identity;
}

void Smartcard::checkDecodeFaults()
{
    if (!m_pCardService || !m_pCardService->takeDecodeFaults() || !m_bDerivedDataShared) return;
    m_bDerivedDataShared = false;
    logInfo(g_pLogger.get(),
            L"Smartcard::checkDecodeFaults: the card gave content that does not decode; this "
            L"acquisition shares nothing it derived from it");
}

sc::PKCS15Service* Smartcard::pkcs15Service()
{
    return dynamic_cast<sc::PKCS15Service*>(m_pCardService.get());
}

dm::CardProfile* Smartcard::cardProfile()
{
    return m_pCardService ? m_pCardService->getCardProfile() : nullptr;
}

Bytes Smartcard::readCardFile(const dm::ObjectPath& path)
{
    Bytes out;
    if (!m_pCardService || m_pCardService->readFile(path, out, false, false) != 0) out.clear();
    return out;
}

dm::PrivateKeyObject* Smartcard::findPrivateKey(const Bytes& keyId)
{
    dm::CardProfile* profile = cardProfile();
    if (!profile || keyId.empty()) return nullptr;
    for (auto& app : profile->applications)
        for (auto& key : app->privateKeys)
            if (key->id == keyId) return key.get();
    return nullptr;
}

dm::CertificateObject* Smartcard::findCertificate(const Bytes& keyId)
{
    dm::CardProfile* profile = cardProfile();
    if (!profile || keyId.empty()) return nullptr;
    for (auto& app : profile->applications)
        for (auto& cert : app->certificates)
            if (dynamic_cast<dm::X509CertificateObject*>(cert.get()) && cert->getId() == keyId) return cert.get();
    return nullptr;
}

DWORD Smartcard::getCardIdentifier(ByteBuffer& out)
{
    out = ByteBuffer();
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    Bytes id;
    const uint32_t code = m_pCardService->getCardIdentifier(id);
    if (code != 0 || id.empty()) return toScardError(code);
    Bytes value(16, 0);
    if (id.size() <= 16)
        std::copy(id.begin(), id.end(), value.end() - static_cast<std::ptrdiff_t>(id.size()));
    else
        std::copy(id.begin(), id.begin() + 16, value.begin());
    out = ByteBuffer(value);
    if (m_bSsoCapable && isSsoEnabled() && m_pCacheManager && m_pCacheManager->isSsoValid()) {
        const std::string guid = guidText(value.data());
        m_pCacheManager->addSsoCardId(readerName(), guid, "SSO_GLOBAL_PIN");
        m_pCacheManager->addSsoCardId(readerName(), guid, "SSO_GLOBAL_BIO_FINGERPRINT");
    }
    return 0;
}

DWORD Smartcard::getCardIdGuidText(std::string& out)
{
    out.clear();
    ByteBuffer id;
    const DWORD rc = getCardIdentifier(id);
    if (rc != 0) return rc;
    if (id.size() == 16) out = guidText(id.data());
    return 0;
}

DWORD Smartcard::getCardSerialNumber(ByteBuffer& out)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    Bytes serial;
    int kind = 0;
    const int origin = m_pSettings ? m_pSettings->getSerialNumberOrigin() : 0;
    const uint32_t code = m_pCardService->getSerialNumber(serial, kind, origin);
    if (code != 0 || serial.empty()) return toScardError(code);
    int format = m_pSettings ? m_pSettings->getSerialNumberFormat() : 0;
    if (format == 0) format = kind;
    auto bcd = [](unsigned char b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; };
    if (format == 1) {
        if (serial.size() >= 4 && std::all_of(serial.begin(), serial.begin() + 4, bcd)) {
            Bytes rest = (serial[0] >> 4) == 9 ? Bytes(serial.begin() + 2, serial.end()) : serial;
            if (rest.size() > 8) rest.erase(rest.begin(), rest.end() - 8);
            out = ByteBuffer(rest);
        } else {
            out = ByteBuffer(Bytes(serial.begin(), serial.begin() + std::min<size_t>(16, serial.size())));
        }
    } else if (format == 2 || format == 3) {
        out = ByteBuffer(Bytes(serial.end() - std::min<std::ptrdiff_t>(16, serial.size()), serial.end()));
    }
    return 0;
}

DWORD Smartcard::getCacheFileContent(ByteBuffer& out)
{
    Bytes lastUpdate;
    dm::CardProfile* profile = nullptr;
    if (m_pCardService) {
        m_pCardService->getLastUpdate(lastUpdate, false);
        profile = m_pCardService->getCardProfile();
    }
    out = ByteBuffer(
        makeCacheFileContent(profile, lastUpdate, [this](const dm::ObjectPath& path) { return readCardFile(path); }));
    return 0;
}

DWORD Smartcard::getCardAppsContent(ByteBuffer& out)
{
    out = ByteBuffer(makeCardAppsContent());
    return 0;
}

DWORD Smartcard::buildCMapFile(PCARD_DATA pCardData, ByteBuffer& out)
{
    DWORD count = 0;
    getMaxContainerCount(count);
    out = ByteBuffer(Bytes(count * kCMapRecordSize, 0));
    auto bridge = cardContextBridge(pCardData);
    if (!bridge) return SCARD_E_UNEXPECTED;
    // The context's containers were taken from this card's container list when it was acquired.
    std::vector<SmartcardContainer> containers;
    getContainerList(containers, 0);
    std::vector<SmartcardContainer> present;
    for (const SmartcardContainer& c : containers) {
        Bytes keyId;
        if (bridge->containerKeyId(c.index, keyId)) present.push_back(c);
    }
    Bytes body;
    const DWORD rc = makeCMapFile(present, count, body);
    out = ByteBuffer(body);
    return rc;
}

DWORD Smartcard::addCardFiles(PCARD_DATA pCardData)
{
    dm::CardProfile* profile = cardProfile();
    if (!profile) return 0;
    auto bridge = cardContextBridge(pCardData);
    if (!bridge) return SCARD_E_INVALID_PARAMETER;
    const bool virtualFs = m_pSettings && m_pSettings->getEnableVirtualFileSystem();
    sc::PKCS15Service* p15 = pkcs15Service();
    auto readValue = [&](const dm::ObjectPath& path, Bytes& body) -> uint32_t {
        if (!p15) return sc::service_code::kNotImplemented;
        return p15->readFileValue(path, body, false);
    };
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    for (auto& app : profile->applications) {
        for (auto& [name, file] : app->root.files) {
            Bytes body;
            if (file.fileId == 0 && virtualFs)
                body = file.fileData;
            else {
                dm::ObjectPath path = app->aid.empty() ? app->getPath() : dm::ObjectPath({app->aid}, file.fileId);
                path.id = file.fileId;
                readValue(path, body);
            }
            const DWORD rc =
                bridge->addFile("", lower(name), bridge->toFileAccessCondition(file.contactAccessCondition), body);
            if (rc != 0) return rc;
        }
        for (auto& [dirName, dir] : app->root.dirs) {
            DWORD rc =
                bridge->addDirectory(lower(dirName), bridge->toDirectoryAccessCondition(dir.contactAccessCondition));
            if (rc != 0) return rc;
            for (auto& [name, file] : dir.files) {
                Bytes body;
                bool add = true;
                if (file.fileId == 0 && virtualFs)
                    body = file.fileData;
                else if (lower(dirName) == "mscp") {
                    add = virtualFs || name == "cmapfile";
                    body = file.fileData;
                } else {
                    dm::ObjectPath path(
                        {app->aid, {static_cast<unsigned char>(dir.dirId >> 8), static_cast<unsigned char>(dir.dirId)}},
                        file.fileId);
                    const uint32_t code = readValue(path, body);
                    if (code == 0xA0020009)
                        body.clear();
                    else if (code == 0xA0020000 || code == 0xA0020001) {
                        add = virtualFs;
                        body = file.fileData;
                    } else if (code != 0)
                        add = false;
                }
                if (!add) continue;
                rc = bridge->addFile(lower(dirName), lower(name),
                                     bridge->toFileAccessCondition(file.contactAccessCondition), body);
                if (rc != 0) return rc;
            }
        }
    }
    return 0;
}

DWORD Smartcard::addCertificateFiles(PCARD_DATA pCardData)
{
    dm::CardProfile* profile = cardProfile();
    if (!profile) return 0;
    auto bridge = cardContextBridge(pCardData);
    if (!bridge) return SCARD_E_INVALID_PARAMETER;
    std::vector<SmartcardContainer> containers;
    getContainerList(containers, 0);
    std::vector<SmartcardContainer> present;
    for (const SmartcardContainer& c : containers) {
        Bytes keyId;
        if ((c.flags & kContainerValid) && bridge->containerKeyId(c.index, keyId)) {
            SmartcardContainer copy = c;
            copy.keyId = keyId;
            present.push_back(copy);
        }
    }
    for (const CertificateFile& file : makeCertificateFiles(*profile, present)) {
        const DWORD rc = bridge->addFile("mscp", file.name, kEveryoneReadUserWrite, file.body);
        if (rc != 0) return rc;
    }
    return 0;
}

DWORD Smartcard::createDirectory(PCARD_DATA pCardData, std::string dirName, DWORD accessCondition)
{
    return m_pFileSystem ? m_pFileSystem->createDirectory(pCardData, dirName, accessCondition) : SCARD_F_UNKNOWN_ERROR;
}

DWORD Smartcard::deleteDirectory(PCARD_DATA pCardData, std::string dirName)
{
    return m_pFileSystem ? m_pFileSystem->deleteDirectory(pCardData, dirName) : SCARD_F_UNKNOWN_ERROR;
}

DWORD Smartcard::createFile(PCARD_DATA pCardData, std::string dirName, std::string fileName, DWORD initialSize,
                            DWORD accessCondition)
{
    return m_pFileSystem ? m_pFileSystem->createFile(pCardData, dirName, fileName, initialSize, accessCondition)
                         : SCARD_F_UNKNOWN_ERROR;
}

DWORD Smartcard::deleteFile(PCARD_DATA pCardData, std::string dirName, std::string fileName)
{
    return m_pFileSystem ? m_pFileSystem->deleteFile(pCardData, dirName, fileName) : SCARD_F_UNKNOWN_ERROR;
}

DWORD Smartcard::readFile(PCARD_DATA pCardData, std::string dirName, std::string fileName, ByteBuffer& out)
{
    return m_pFileSystem ? m_pFileSystem->readFile(pCardData, dirName, fileName, out) : SCARD_F_UNKNOWN_ERROR;
}

DWORD Smartcard::writeFile(PCARD_DATA pCardData, std::string dirName, std::string fileName, const ByteBuffer& data)
{
    return m_pFileSystem ? m_pFileSystem->writeFile(pCardData, dirName, fileName, data) : SCARD_F_UNKNOWN_ERROR;
}

namespace {

/// A fresh random GUID in the container-name form; empty when no random bytes can be had.
std::string newContainerGuid()
{
    unsigned char b[16];
    try {
        scframework::crypto::generateRandom(b, sizeof b);
    } catch (const std::exception&) {
        return {};
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return guidText(b);
}

/// The big-endian bytes of a number, left-padded with zeros to `size` (longer numbers stay as they are).
Bytes padLeft(const scframework::core::IntBuffer<uint8_t>& value, size_t size)
{
    Bytes out = value.toVector();
    if (out.size() < size) out.insert(out.begin(), size - out.size(), 0);
    return out;
}

/// A key reference of the service's range that no key of the application uses, whatever its type: the card's
/// own keys are listed with or without the card's bit 8 (1 for 0x81), and a new key must never land on one of
/// them. 0 when the range is full.
uint16_t freeKeyReference(sc::PKCS15Service& service, const dm::CardApplication& app)
{
    const sc::IdRange range = service.getKeyReferenceRange();
    for (uint32_t candidate = range.first; candidate <= range.last && candidate <= 0xFF; ++candidate) {
        bool used = false;
        for (const auto& k : app.privateKeys) used = used || (k && (k->path.id & 0x7F) == (candidate & 0x7F));
        for (const auto& k : app.publicKeys) used = used || (k && (k->path.id & 0x7F) == (candidate & 0x7F));
        if (!used && candidate != 0) return static_cast<uint16_t>(candidate);
    }
    return 0;
}

DWORD creationResult(uint32_t code)
{
    if (code == 0) return 0;
    if (code == 0xA0020009) return SCARD_W_SECURITY_VIOLATION;
    return SCARD_F_UNKNOWN_ERROR;
}

}  // namespace

DWORD Smartcard::prepareNewContainer(uint8_t pinId, std::string& name, uint8_t& credentialId, uint8_t& altCredentialId,
                                     dm::CardApplication*& app)
{
    app = nullptr;
    if (name.empty()) name = newContainerGuid();
    if (const DWORD rc = getCredentialIds(pinId, credentialId, altCredentialId)) return rc;
    sc::PKCS15Service* p15 = pkcs15Service();
    if (!m_pCardService || !p15) return SCARD_F_UNKNOWN_ERROR;
    app = p15->getApplication();
    if (!app) return SCARD_F_UNKNOWN_ERROR;
    if (m_pCardService->selectFile(app->getPath(), true) != 0) return SCARD_F_UNKNOWN_ERROR;
    return 0;
}

void Smartcard::recordNewContainer(uint8_t index, DWORD keySpec, uint32_t keySize, uint8_t pinId,
                                   const dm::PrivateKeyObject& key, std::string& name,
                                   std::vector<unsigned char>& keyId)
{
    keyId = key.id;
    buildContainerLabel(name, key.getLabel());
    SmartcardContainer entry;
    entry.index = index;
    std::snprintf(entry.label, sizeof entry.label, "%.39s", name.c_str());
    entry.flags = kContainerValid;
    entry.keySpec = keySpec;
    entry.keySize = keySize;
    entry.pinId = pinId;
    entry.altPinId = 0xFF;
    entry.keyId = keyId;
    addVirtualContainer(index, entry);
}

DWORD Smartcard::generateContainerKey(uint8_t index, DWORD keySpec, DWORD keySize, uint8_t pinId, std::string& name,
                                      std::vector<unsigned char>& keyId)
{
    NewKeyUsages usages;
    if (!newKeyUsages(keySpec, false, usages)) return SCARD_E_INVALID_PARAMETER;
    uint8_t credentialId = 0, altCredentialId = 0;
    dm::CardApplication* app = nullptr;
    if (const DWORD rc = prepareNewContainer(pinId, name, credentialId, altCredentialId, app)) return rc;
    const bool rsa = keySpec <= AT_SIGNATURE;
    std::unique_ptr<dm::PrivateKeyObject> privateKey;
    std::unique_ptr<dm::PublicKeyObject> publicKey;
    if (rsa) {
        auto priv = std::make_unique<dm::RsaPrivateKeyObject>();
        auto pub = std::make_unique<dm::RsaPublicKeyObject>();
        priv->publicExponent = pub->publicExponent = {0x01, 0x00, 0x01};
        privateKey = std::move(priv);
        publicKey = std::move(pub);
    } else {
        auto priv = std::make_unique<dm::EcPrivateKeyObject>();
        auto pub = std::make_unique<dm::EcPublicKeyObject>();
        priv->ecParams = pub->ecParams = curveOfKeySpec(keySpec);
        privateKey = std::move(priv);
        publicKey = std::move(pub);
    }
    describeNewContainerKey(*privateKey, true, usages.privateUsage, usages.pinModes, credentialId, altCredentialId,
                            name, keySize);
    describeNewContainerKey(*publicKey, false, usages.publicUsage, 0, credentialId, altCredentialId, name, keySize);
    const uint16_t reference = freeKeyReference(*pkcs15Service(), *app);
    if (reference == 0) return SCARD_E_NO_MEMORY;
    privateKey->path = publicKey->path = dm::ObjectPath({app->aid}, reference);
    privateKey->containerIndex = index;
    privateKey->keySpec = static_cast<uint8_t>(keySpec);
    privateKey->containerName = name;
    if (!keyId.empty()) privateKey->id = publicKey->id = keyId;
    // The card profile takes copies of both objects once the card made the pair.
    const uint32_t code = pkcs15Service()->generateKeyPair(privateKey.get(), publicKey.get(), credentialId, nullptr);
    logInfo(g_pLogger.get(), L"\tSmartcard::generateContainerKey (key spec = %u, return = 0x%08X)",
            static_cast<unsigned>(keySpec), code);
    if (code == 0xA0020011) return SCARD_E_UNSUPPORTED_FEATURE;
    if (code != 0) return creationResult(code);
    recordNewContainer(index, keySpec, privateKey->keySize ? privateKey->keySize : keySize, pinId, *privateKey, name,
                       keyId);
    return 0;
}

DWORD Smartcard::importContainerKey(uint8_t index, DWORD keySpec, DWORD, uint8_t pinId,
                                    const scframework::crypto::Key* key, std::string& name,
                                    std::vector<unsigned char>& keyId)
{
    namespace crypto = scframework::crypto;
    NewKeyUsages usages;
    if (!key || !newKeyUsages(keySpec, true, usages)) return SCARD_E_INVALID_PARAMETER;
    const bool rsa = keySpec <= AT_SIGNATURE;
    const auto* rsaKey = dynamic_cast<const crypto::RSAKey*>(key);
    const auto* ecKey = dynamic_cast<const crypto::ECKey*>(key);
    if (rsa ? !rsaKey : !ecKey) return SCARD_E_INVALID_PARAMETER;
    uint8_t credentialId = 0, altCredentialId = 0;
    dm::CardApplication* app = nullptr;
    if (const DWORD rc = prepareNewContainer(pinId, name, credentialId, altCredentialId, app)) return rc;

    std::unique_ptr<dm::PrivateKeyObject> privateKey;
    std::unique_ptr<dm::PublicKeyObject> publicKey;
    uint32_t bits = 0;
    Bytes publicKeyInfo;
    if (rsa) {
        bits = static_cast<uint32_t>(rsaKey->getBits());
        RsaImportFields fields;
        if (!makeRsaImportFields(bits, rsaKey->getModulus().toVector(), rsaKey->getPublicExponent().toVector(),
                                 rsaKey->getPrime1().toVector(), rsaKey->getPrime2().toVector(),
                                 rsaKey->getExponent1().toVector(), rsaKey->getExponent2().toVector(),
                                 rsaKey->getCoefficient().toVector(), fields))
            return SCARD_E_INVALID_PARAMETER;
        auto priv = std::make_unique<dm::RsaPrivateKeyObject>();
        auto pub = std::make_unique<dm::RsaPublicKeyObject>();
        priv->publicModulus = pub->publicModulus = fields.modulus;
        // The key keeps its own exponent: with another one its signatures would not verify.
        priv->publicExponent = pub->publicExponent = fields.publicExponent;
        priv->primeP = fields.primeP;
        priv->primeQ = fields.primeQ;
        priv->exponentP = fields.exponentP;
        priv->exponentQ = fields.exponentQ;
        priv->coefficient = fields.coefficient;
        scframework::core::secureZero(fields.primeP.data(), fields.primeP.size());
        scframework::core::secureZero(fields.primeQ.data(), fields.primeQ.size());
        scframework::core::secureZero(fields.exponentP.data(), fields.exponentP.size());
        scframework::core::secureZero(fields.exponentQ.data(), fields.exponentQ.size());
        scframework::core::secureZero(fields.coefficient.data(), fields.coefficient.size());
        publicKeyInfo = rsaSubjectPublicKeyInfo(fields.modulus, fields.publicExponent);
        privateKey = std::move(priv);
        publicKey = std::move(pub);
    } else {
        bits = static_cast<uint32_t>(ecKey->getBits());
        const Bytes curve = curveOfKeySpec(keySpec);
        if (ecKeySizeFromParams(curve) != bits) return SCARD_E_INVALID_PARAMETER;
        auto priv = std::make_unique<dm::EcPrivateKeyObject>();
        auto pub = std::make_unique<dm::EcPublicKeyObject>();
        priv->ecParams = pub->ecParams = curve;
        priv->value = padLeft(ecKey->getPrivateValue(), (bits + 7) / 8);
        pub->ecPoint = ecKey->getPublicKey();
        publicKeyInfo = ecKey->getSubjectPublicKeyInfo().toVector();
        privateKey = std::move(priv);
        publicKey = std::move(pub);
    }
    describeNewContainerKey(*privateKey, true, usages.privateUsage, usages.pinModes, credentialId, altCredentialId,
                            name, bits);
    describeNewContainerKey(*publicKey, false, usages.publicUsage, 0, credentialId, altCredentialId, name, bits);
    const uint16_t reference = freeKeyReference(*pkcs15Service(), *app);
    if (reference == 0) return SCARD_E_NO_MEMORY;
    privateKey->path = dm::ObjectPath({app->aid}, reference);
    privateKey->containerIndex = index;
    privateKey->keySpec = static_cast<uint8_t>(keySpec);
    privateKey->containerName = name;
    privateKey->_publicKeyInfo = publicKey->_publicKeyInfo = publicKeyInfo;
    if (!keyId.empty()) privateKey->id = publicKey->id = keyId;

    sc::PKCS15Service* p15 = pkcs15Service();
    dm::PrivateKeyObject* priv = privateKey.get();
    dm::PublicKeyObject* pub = publicKey.get();
    // The card profile keeps copies without the private material; the objects here are wiped when done.
    struct WipePrivate
    {
        dm::PrivateKeyObject* key;
        ~WipePrivate()
        {
            auto zero = [](Bytes& b) { scframework::core::secureZero(b.data(), b.size()); };
            if (auto* r = dynamic_cast<dm::RsaPrivateKeyObject*>(key))
                for (Bytes* b : {&r->primeP, &r->primeQ, &r->exponentP, &r->exponentQ, &r->coefficient}) zero(*b);
            if (auto* e = dynamic_cast<dm::EcPrivateKeyObject*>(key)) zero(e->value);
        }
    } wipePrivate{priv};
    ImportSteps steps;
    steps.createPrivateKey = [&]() -> DWORD {
        const uint32_t code = p15->createObject(priv, 0, nullptr);
        logInfo(g_pLogger.get(), L"\tSmartcard::importContainerKey private key (return = 0x%08X)", code);
        return creationResult(code);
    };
    steps.createPublicKey = [&]() -> DWORD {
        pub->id = priv->id;
        pub->path = priv->path;
        const uint32_t code = p15->createObject(pub, 0, nullptr);
        logInfo(g_pLogger.get(), L"\tSmartcard::importContainerKey public key (return = 0x%08X)", code);
        return creationResult(code);
    };
    steps.removePrivateKey = [&]() -> DWORD {
        const uint32_t code = p15->removeKeyObject(dm::kPrivateKeyType, priv->getKeyType(), priv->path);
        logInfo(g_pLogger.get(), L"\tSmartcard::importContainerKey private key removed (return = 0x%08X)", code);
        return creationResult(code);
    };
    const DWORD rc = runImport(steps);
    if (rc != 0) return rc;
    recordNewContainer(index, keySpec, bits, pinId, *priv, name, keyId);
    return 0;
}

DWORD Smartcard::deleteContainer(uint8_t index, DWORD keySpec, const std::vector<unsigned char>& keyId)
{
    sc::PKCS15Service* p15 = pkcs15Service();
    dm::CardApplication* app = p15 ? p15->getApplication() : nullptr;
    if (!m_pCardService || !p15 || !app) return SCARD_F_UNKNOWN_ERROR;
    if (m_pCardService->selectFile(app->getPath(), true) != 0) return SCARD_F_UNKNOWN_ERROR;
    const int keyType = keySpec <= AT_SIGNATURE ? dm::kKeyTypeRsa : dm::kKeyTypeEc;
    dm::PrivateKeyObject* privateKey = findPrivateKey(keyId);
    dm::PublicKeyObject* publicKey = nullptr;
    if (dm::CardProfile* profile = cardProfile(); profile && !keyId.empty())
        for (auto& a : profile->applications)
            for (auto& k : a->publicKeys)
                if (!publicKey && k->id == keyId) publicKey = k.get();
    uint32_t code = 0;
    if (privateKey) code = p15->removeKeyObject(dm::kPrivateKeyType, keyType, privateKey->getPath());
    if (publicKey) {
        const uint32_t second = p15->removeKeyObject(dm::kPublicKeyType, keyType, publicKey->getPath());
        if (code == 0) code = second;
    }
    logInfo(g_pLogger.get(), L"\tSmartcard::deleteContainer (index = %u, return = 0x%08X)",
            static_cast<unsigned>(index), code);
    if (code == 0xA0020009) return SCARD_W_SECURITY_VIOLATION;
    if (code != 0) return SCARD_F_UNKNOWN_ERROR;
    // Only this key's entry: when the key was replaced, the index already names its successor.
    removeVirtualContainer(index, keyId);
    return 0;
}

namespace {

/// A card command's own copy of a secret, which the card service takes over; false when the secret cannot be
/// read. The clear copy lives only inside this function.
bool freshSecret(const scframework::core::ProtectedBuffer& secret,
                 std::unique_ptr<scframework::core::ProtectedBuffer>& copy)
{
    std::vector<unsigned char> clear;
    if (!const_cast<scframework::core::ProtectedBuffer&>(secret).getData(clear)) return false;
    copy = scframework::core::ProtectedBuffer::create(clear.data(), clear.size());
    std::fill(clear.begin(), clear.end(), 0);
    return true;
}

}  // namespace

DWORD Smartcard::getRemainingAttempts(const dm::Credential* credential, CredentialStateInfo& state)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    if (!credential) return SCARD_E_INVALID_PARAMETER;
    sc::PinInfo info{};
    const uint32_t code = m_pCardService->getPinStatus(credential->_credentialID, info, false);
    if (code != 0) return toScardError(code);
    state.maxTries = info.maxTries;
    state.triesLeft = info.triesLeft;
    return 0;
}

DWORD Smartcard::authenticateFromCache(const dm::Credential* credential, bool& authenticated, bool)
{
    authenticated = false;
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    if (!credential) return SCARD_E_INVALID_PARAMETER;
    // The card's own security state: a verification that a reset or another application undid no longer counts.
    sc::PinInfo info{};
    const uint32_t code = m_pCardService->getPinStatus(credential->_credentialID, info, false);
    if (code != 0) return toScardError(code);
    // A PIN kept for single sign-on could verify it again; this card object keeps none (it is not
    // single-sign-on capable), so the card's answer stands.
    authenticated = info.verified != 0;
    return 0;
}

DWORD Smartcard::authenticate(const dm::Credential* credential, const scframework::core::ProtectedBuffer* pin,
                              DWORD* triesLeft, bool, ByteBuffer*, ByteBuffer*, bool skipPreselection)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    if (!credential) return SCARD_E_INVALID_PARAMETER;
    // Some cards verify a password only while their application is the selected one.
    if (!skipPreselection && credential->_secretType == dm::kSecretPassword &&
        policySetting(TESSEL_SETTING(ForceSelectAppletBeforeVerify)))
        m_pCardService->selectApplication(false);
    if (pinPadInUse(credential, pin != nullptr)) return runOnPinPad(*credential, PinPadOperation::verify, triesLeft);
    if (!pin) return SCARD_E_INVALID_PARAMETER;
    std::unique_ptr<scframework::core::ProtectedBuffer> secret;
    if (!freshSecret(*pin, secret)) return SCARD_E_UNEXPECTED;
    uint8_t tries = 0xFF;
    const uint32_t code = m_pCardService->authenticate(credential->_credentialID, std::move(secret), tries);
    // A card that answers a wrong secret without a counter (63 00) leaves the count unknown: the host is told
    // "unknown", not 255 tries.
    if (triesLeft) *triesLeft = tries == 0xFF ? 0xFFFFFFFFu : tries;
    return toScardError(code);
}

DWORD Smartcard::deauthenticate(const dm::Credential* credential)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    if (!credential) return SCARD_E_INVALID_PARAMETER;
    return toScardError(m_pCardService->deauthenticate(credential->_credentialID));
}

void Smartcard::reportTriesLeft(const dm::Credential& credential, DWORD* triesLeft)
{
    if (!triesLeft || !m_pCardService) return;
    // The card's counter after the command: a change refused for a wrong current PIN has used up one try.
    sc::PinInfo info{};
    if (m_pCardService->getPinStatus(credential._credentialID, info, true) == 0) *triesLeft = info.triesLeft;
}

DWORD Smartcard::changePin(const dm::Credential* credential, const scframework::core::ProtectedBuffer* currentPin,
                           const scframework::core::ProtectedBuffer* newPin, DWORD* triesLeft)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    if (pinPadInUse(credential, currentPin != nullptr))
        return runOnPinPad(*credential, PinPadOperation::change, triesLeft);
    if (!credential || !currentPin || !newPin) return SCARD_E_INVALID_PARAMETER;
    std::unique_ptr<scframework::core::ProtectedBuffer> first, second;
    if (!freshSecret(*currentPin, first) || !freshSecret(*newPin, second)) return SCARD_E_UNEXPECTED;
    const uint32_t code =
        m_pCardService->changeCredential(credential->_credentialID, std::move(first), std::move(second));
    reportTriesLeft(*credential, triesLeft);
    return toScardError(code);
}

DWORD Smartcard::unblockPin(const dm::Credential* credential, const scframework::core::ProtectedBuffer* newPin,
                            DWORD* triesLeft)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    if (pinPadInUse(credential, newPin != nullptr))
        return runOnPinPad(*credential, PinPadOperation::unblock, triesLeft);
    if (!credential || !newPin) return SCARD_E_INVALID_PARAMETER;
    std::unique_ptr<scframework::core::ProtectedBuffer> secret;
    if (!freshSecret(*newPin, secret)) return SCARD_E_UNEXPECTED;
    const uint32_t code = m_pCardService->unblockCredential(credential->_credentialID, std::move(secret));
    reportTriesLeft(*credential, triesLeft);
    return toScardError(code);
}

DWORD Smartcard::getChallenge(std::vector<unsigned char>& challenge)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    if (challenge.empty()) challenge.assign(getChallengeLength(), 0);
    // The challenge belongs to the administrator's key on the card; without one it is plain card randomness.
    const CredentialMap map = getCredentialMap(isBiometricEnabled());
    const auto admin = map.find(2);
    if (admin != map.end() && admin->second)
        return toScardError(m_pCardService->getChallenge(admin->second->_credentialID, challenge));
    return toScardError(m_pCardService->generateRandom(challenge, challenge.size()));
}

DWORD Smartcard::computeChallengeResponse(const scframework::core::ProtectedBuffer&, const std::vector<unsigned char>&,
                                          std::vector<unsigned char>& response)
{
    response.clear();
    return SCARD_E_UNSUPPORTED_FEATURE;
}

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

DWORD Smartcard::updateContainerMap(PCARD_DATA pCardData, const Bytes& body)
{
    logInfo(g_pLogger.get(), L"\t\tupdateCMapFile");
    if (body.size() % kCMapRecordSize != 0) return SCARD_E_INVALID_PARAMETER;
    if (body.empty()) return 0;
    auto bridge = cardContextBridge(pCardData);
    if (!bridge) return SCARD_E_UNEXPECTED;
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
        if (bridge->container(index, current, oldKeyId)) {
            if (current.substr(0, 39) == name.substr(0, 39)) continue;
            if (!newKeyId.empty() && newKeyId != oldKeyId) {
                // A rename that the card refuses changes nothing and is the write's result: the host must not
                // take its container map as written when the card still names the keys as before.
                rc = updateContainerGuidKeyId(index, oldKeyId, newKeyId, name);
                logInfo(g_pLogger.get(), L"\t\t\tupdateContainerGuidKeyId return 0x%08X", rc);
                if (rc != 0) break;
                bridge->setContainerKeyId(index, newKeyId);
            }
            rc = createContainer(index, newKeyId, name);
        } else if (!newKeyId.empty()) {
            const DWORD added = bridge->addEmptyContainer(index, name, newKeyId);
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

DWORD Smartcard::getKeySizes(DWORD keySpec, PCARD_KEY_SIZES out)
{
    if (!out) return SCARD_E_INVALID_PARAMETER;
    out->dwVersion = CARD_KEY_SIZES_CURRENT_VERSION;
    out->dwMinimumBitlen = out->dwDefaultBitlen = out->dwMaximumBitlen = out->dwIncrementalBitlen = 0;
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    const sc::MechanismMap& mechanisms = m_pCardService->getMechanisms();
    if (keySpec <= AT_SIGNATURE) {
        const auto it = mechanisms.find(1);
        if (it == mechanisms.end()) return SCARD_E_INVALID_PARAMETER;
        uint32_t minimum = it->second.minKeySize;
        if (cardSetting(TESSEL_SETTING(DisableDeprecatedCryptographicAlgorithms)) && minimum < 2048) minimum = 2048;
        out->dwMinimumBitlen = minimum;
        out->dwMaximumBitlen = it->second.maxKeySize;
        out->dwDefaultBitlen = it->second.maxKeySize < 2048 ? 1024 : 2048;
        out->dwIncrementalBitlen = 1024;
        return 0;
    }
    if (keySpec <= 8) {
        const auto it = mechanisms.find(0x1041);
        if (it == mechanisms.end()) return SCARD_E_INVALID_PARAMETER;
        static const DWORD kEcSizes[] = {256, 384, 521};
        const DWORD size = kEcSizes[(keySpec - 3) % 3];
        if (it->second.maxKeySize < size) return SCARD_E_UNSUPPORTED_FEATURE;
        out->dwMinimumBitlen = out->dwDefaultBitlen = out->dwMaximumBitlen = size;
        out->dwIncrementalBitlen = 1;
        return 0;
    }
    return SCARD_E_INVALID_PARAMETER;
}

void Smartcard::enableSecureMessaging()
{
    if (auto* stack = getApduStack()) stack->enableSm();
}

DWORD Smartcard::beginKeyOperation(const Bytes& keyId, KeySelection selection, bool secureMessaging,
                                   dm::ObjectPath& path)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    dm::PrivateKeyObject* key = findPrivateKey(keyId);
    if (!key) return SCARD_E_NO_KEY_CONTAINER;
    path = key->getPath();
    if (selection == KeySelection::required) {
        if (const uint32_t code = m_pCardService->selectFile(path, true)) return toScardError(code);
    } else if (path.adfList.size() > 1) {
        m_pCardService->selectFile(path, true);
    }
    if (secureMessaging) enableSecureMessaging();
    return 0;
}

DWORD Smartcard::signData(const std::vector<unsigned char>& keyId, DWORD mechanism, bool computeSignature,
                          bool secureMessaging, bool onCard, bool alwaysSelect, const ByteBuffer& data, ByteBuffer& out)
{
    dm::ObjectPath path;
    const KeySelection selection = !computeSignature || alwaysSelect ? KeySelection::required : KeySelection::nested;
    if (const DWORD rc = beginKeyOperation(keyId, selection, secureMessaging, path)) return rc;
    const auto reference = static_cast<uint8_t>(path.id & 0xFF);
    Bytes signature;
    const uint32_t code =
        computeSignature
            ? m_pCardService->computeSignature(reference, mechanism, onCard ? 1 : 0, data.toVector(), signature)
            : m_pCardService->internalAuthenticate(reference, mechanism, data.toVector(), signature);
    logInfo(g_pLogger.get(), L"\tSmartcard::signData (mechanism = %u, key reference = 0x%02X, return = 0x%08X)",
            static_cast<unsigned>(mechanism), static_cast<unsigned>(reference), code);
    if (code != 0) return toScardError(code);
    out = ByteBuffer(signature);
    return 0;
}

DWORD Smartcard::decryptData(const std::vector<unsigned char>& keyId, bool secureMessaging, const ByteBuffer& input,
                             ByteBuffer& out, int paddingKind, int hashType)
{
    dm::ObjectPath path;
    if (const DWORD rc = beginKeyOperation(keyId, KeySelection::required, secureMessaging, path)) return rc;
    // A block without padding is deciphered whole (CKM_RSA_X_509): the PKCS #1 mechanism would have the card
    // look for padding that is not there.
    uint32_t mechanism = paddingKind == 0 ? 3 : 1;
    if (paddingKind == 3) {
        switch (hashType) {
            case 0:
                mechanism = 0x80000001;
                break;
            case 2:
                mechanism = 0x80000002;
                break;
            case 3:
                mechanism = 0x80000003;
                break;
            case 4:
                mechanism = 0x80000004;
                break;
            default:
                mechanism = 9;
                break;
        }
    }
    Bytes plain;
    const uint32_t code =
        m_pCardService->decrypt(static_cast<uint8_t>(path.id & 0xFF), mechanism, input.toVector(), plain, Bytes());
    if (code != 0) return toScardError(code);
    out = ByteBuffer(plain);
    scframework::core::secureZero(plain.data(), plain.size());
    return 0;
}

DWORD Smartcard::constructDHAgreement(const std::vector<unsigned char>& keyId, bool secureMessaging,
                                      const ByteBuffer& peerPoint, ByteBuffer& secret)
{
    dm::ObjectPath path;
    if (const DWORD rc = beginKeyOperation(keyId, KeySelection::required, secureMessaging, path)) return rc;
    Bytes shared;
    const uint32_t code =
        m_pCardService->decipher(static_cast<uint8_t>(path.id & 0xFF), 0x1050, peerPoint.toVector(), shared);
    if (code != 0) return toScardError(code);
    secret = ByteBuffer(shared);
    scframework::core::secureZero(shared.data(), shared.size());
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

/// The reader's container map in the session cache; null without a cache.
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

DWORD Smartcard::addVirtualContainer(uint8_t index, const SmartcardContainer& entry)
{
    auto store = containerMapStore(m_pCacheManager, readerName(), m_containerMapCopy, m_bDerivedDataShared);
    if (!store) return 0;
    // A map made from the card here already lists the new key (the profile holds it): it gets only the index the
    // host chose, not a second one from the card's numbering.
    auto fromCard = [this, &entry] {
        std::vector<SmartcardContainer> list = containersFromCard();
        std::erase_if(list, [&](const SmartcardContainer& c) { return c.keyId == entry.keyId; });
        return list;
    };
    const DWORD rc = tessel::minidriver::addVirtualContainer(*store, fromCard, index, entry);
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

DWORD Smartcard::removeVirtualContainer(uint8_t index, const std::vector<unsigned char>& keyId)
{
    auto store = containerMapStore(m_pCacheManager, readerName(), m_containerMapCopy, m_bDerivedDataShared);
    if (!store) return 0;
    const DWORD rc = tessel::minidriver::removeVirtualContainer(
        *store, [this] { return containersFromCard(); }, index, keyId);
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
            for (const auto& [key, entry] : map) out.push_back(entry);
            return 0;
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
            int usage = 1;
            if (signatureOnly)
                usage = ops.test(9) ? 9 : 2;
            else if (ops.test(8))
                usage = 8;
            else if (ops.test(5))
                usage = 5;
            const auto access = key->keyOperationAccess;
            const auto it = access.find(usage);
            const dm::AccessCondition condition = it != access.end() ? it->second : dm::AccessCondition{};
            bool pinFound = false, altFound = false;
            for (const auto& [pinId, credential] : credentials) {
                if (!credential) continue;
                if (!pinFound && credential->_credentialID == condition._credentialID && condition._credentialID != 0) {
                    c.pinId = pinId;
                    pinFound = true;
                }
                if (!altFound && credential->_credentialID == condition._credentialAltID &&
                    condition._credentialAltID != 0) {
                    c.altPinId = pinId;
                    altFound = true;
                }
                if (pinFound && altFound) break;
            }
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

CredentialMap Smartcard::getCredentialMap(bool)
{
    CredentialMap map;
    if (!m_pCardService) return map;
    const auto& credentials = m_pCardService->getCredentialMap();
    dm::PasswordCredential* user = dm::findPasswordCredential(credentials);
    dm::Credential* admin = dm::findChallengeResponseCredential(credentials);
    if (user) map[1] = user;
    if (admin) map[2] = admin;
    uint8_t next = 3;
    for (const auto& [reference, credential] : credentials) {
        if (next > 8) break;
        if (!credential || credential == user || credential == admin) continue;
        if (credential->_secretType != dm::kSecretPassword) continue;
        map[next++] = credential;
    }
    return map;
}

size_t Smartcard::getChallengeLength()
{
    // An AES administrator key answers a challenge of one AES block.
    const CredentialMap map = getCredentialMap(isBiometricEnabled());
    const auto admin = map.find(2);
    const auto* key =
        admin != map.end() ? dynamic_cast<const dm::ChallengeResponseCredential*>(admin->second) : nullptr;
    return key && key->keyAlgoID == dm::ChallengeResponseCredential::kAlgorithmAes ? 16 : 8;
}

DWORD Smartcard::initFileSystem(PCARD_DATA pCardData)
{
    if (!m_pFileSystem || !pCardData || !pCardData->pvVendorSpecific) return SCARD_F_UNKNOWN_ERROR;
    try {
        return m_pFileSystem->initFileSystem(pCardData);
    } catch (...) {
        // Cached card data that could not be used: dropped, then the files are made from the card.
        if (m_pReader && m_pCacheManager) m_pCacheManager->removeReader(readerName());
    }
    return m_pFileSystem->initFileSystem(pCardData);
}

void Smartcard::setHandles(SCARDCONTEXT hContext, SCARDHANDLE hCard)
{
    if (m_pReader) m_pReader->setHandles(hContext, hCard);
    if (auto* stack = getApduStack()) stack->setHandles(hContext, hCard);
}

scframework::iso7816::ApduStack* Smartcard::getApduStack()
{
    return m_pSmStackMgr ? m_pSmStackMgr->getApduStack() : nullptr;
}

bool Smartcard::hasRootCertificates()
{
    return tessel::minidriver::hasRootCertificates(cardProfile());
}

bool Smartcard::isSmSessionOpen()
{
    auto* stack = getApduStack();
    return stack && stack->isSmSessionOpen();
}

bool Smartcard::isBiometricEnabled()
{
    return m_pSettings && m_pSettings->getEnableBiometric();
}

bool Smartcard::isPinSubstitutedWithBio()
{
    return isBiometricEnabled() && cardSetting(TESSEL_SETTING(SubstitutePinWithBio));
}

bool Smartcard::isSsoEnabled()
{
    return m_bSsoCapable && m_pSettings && m_pSettings->getEnableSSO();
}

bool Smartcard::useCertKeyUsageForKeySpec()
{
    return policySetting(TESSEL_SETTING(ForceContainerKeySpecFromCertKeyUsage));
}

DWORD Smartcard::getCredentialIds(uint8_t pinId, uint8_t& credentialId, uint8_t& altCredentialId)
{
    credentialId = 0;
    altCredentialId = 0;
    const CredentialMap map = getCredentialMap(true);
    if (map.empty()) return SCARD_E_UNEXPECTED;
    const auto it = map.find(pinId);
    if (it != map.end() && it->second) credentialId = it->second->_credentialID;
    return 0;
}

DWORD Smartcard::getCardFeatures(CardFeatures& out)
{
    if (m_pCardService) {
        sc::CardCapabilities capabilities;
        m_pCardService->getCapabilities(capabilities);
        out.keyGeneration = capabilities.flags[0] != 0;
    }
    return 0;
}

void Smartcard::serializeCardProfile(ByteBuffer& out)
{
    out = ByteBuffer();
    dm::CardProfile* profile = cardProfile();
    if (!profile) return;
    out = ByteBuffer(dm::saveCardProfileBinary(*profile));
}

void Smartcard::removeReaderFromCache()
{
    if (m_pCacheManager && m_pReader) m_pCacheManager->removeReader(readerName());
}

DWORD Smartcard::getCertificate(dm::CertificateObject* certificate, Bytes& out)
{
    out.clear();
    if (!certificate) return SCARD_E_FILE_NOT_FOUND;
    if (certificate->value.empty()) {
        if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
        Bytes raw;
        const uint32_t code = m_pCardService->readFile(certificate->getPath(), raw, false, false);
        if (code != 0) return toScardError(code);
        certificate->setValue(raw);
    }
    out = certificate->value;
    return 0;
}

DWORD Smartcard::buildRootStore(Bytes& out)
{
    return tessel::minidriver::buildRootStore(
        cardProfile(), [this](const dm::ObjectPath& path) { return readCardFile(path); }, out);
}

uint8_t Smartcard::checkKeyTypeConstraint(uint8_t flag, const std::vector<unsigned char>&)
{
    return cardSetting(TESSEL_SETTING(DisableKeyTypeConstraint)) ? 0 : flag;
}

}  // namespace tessel::minidriver
