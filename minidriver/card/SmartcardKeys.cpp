// The card object's keys: the containers' key pairs generated on the card or imported into it, and deleted;
// the key sizes the card offers; and the operations with a container's private key (signature, decryption,
// key agreement).
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>

#include "minidriver/card/KeyContainers.h"
#include "minidriver/card/SmartcardParts.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "platform/StatusCodes.h"
#include "scframework/card/CardService.h"
#include "scframework/core/StringUtils.h"
#include "scframework/datamodel/CardProfile.h"
#include "scframework/datamodel/CertificateObject.h"
#include "scframework/datamodel/KeyObject.h"
#include "scframework/datamodel/MechanismIds.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/RSAKey.h"
#include "scframework/framework-crypto/Random.h"
#include "scframework/pkcs15/Pkcs15Service.h"

namespace tessel::minidriver {

namespace crypto = scframework::crypto;
using smartcard_parts::ecKeySizeFromParams;
using smartcard_parts::guidText;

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

/// The X.509 certificates that name a key, in every application.
std::vector<dm::X509CertificateObject*> certificatesOfKey(dm::CardProfile* profile, const Bytes& keyId)
{
    std::vector<dm::X509CertificateObject*> out;
    if (!profile || keyId.empty()) return out;
    for (auto& app : profile->applications)
        for (auto& certificate : app->certificates)
            if (auto* x509 = dynamic_cast<dm::X509CertificateObject*>(certificate.get()); x509 && x509->id == keyId)
                out.push_back(x509);
    return out;
}

/// Writes removed certificates back to the card, when the removal they were part of could not go through.
void restoreCertificates(sc::PKCS15Service& p15, std::vector<std::unique_ptr<dm::X509CertificateObject>>& removed)
{
    for (auto& certificate : removed) {
        const uint32_t code = p15.createObject(certificate.get(), 0, nullptr);
        logInfo(g_pLogger.get(), L"\tSmartcard::deleteContainer certificate restored (return = 0x%08X)", code);
    }
    removed.clear();
}

DWORD creationResult(uint32_t code)
{
    if (code == 0) return 0;
    if (code == 0xA0020009) return SCARD_W_SECURITY_VIOLATION;
    return SCARD_F_UNKNOWN_ERROR;
}

/// A new container's pair of key objects, as the card is to hold them.
struct NewKeyPair
{
    std::unique_ptr<dm::PrivateKeyObject> privateKey;
    std::unique_ptr<dm::PublicKeyObject> publicKey;
};

/// What a new container's key is: where it goes, for which credentials, with which name and id.
struct NewContainerKey
{
    uint8_t index = 0;
    DWORD keySpec = 0;
    uint32_t keySize = 0;
    uint8_t credentialId = 0;
    uint8_t altCredentialId = 0;
    std::string name;
    /// The key id the host chose; empty: the card's own.
    Bytes keyId;
};

/// The pair a generation asks the card for: RSA with the exponent 65537, or EC on the curve of the key spec.
NewKeyPair generatedKeyPair(DWORD keySpec)
{
    NewKeyPair pair;
    if (keySpec <= AT_SIGNATURE) {
        auto priv = std::make_unique<dm::RsaPrivateKeyObject>();
        auto pub = std::make_unique<dm::RsaPublicKeyObject>();
        priv->publicExponent = pub->publicExponent = {0x01, 0x00, 0x01};
        pair.privateKey = std::move(priv);
        pair.publicKey = std::move(pub);
    } else {
        auto priv = std::make_unique<dm::EcPrivateKeyObject>();
        auto pub = std::make_unique<dm::EcPublicKeyObject>();
        priv->ecParams = pub->ecParams = curveOfKeySpec(keySpec);
        pair.privateKey = std::move(priv);
        pair.publicKey = std::move(pub);
    }
    return pair;
}

/// The pair of an imported RSA key with its size and public key info; false for parts that make no key.
bool importedRsaKeyPair(const crypto::RSAKey& key, NewKeyPair& pair, uint32_t& bits, Bytes& publicKeyInfo)
{
    bits = static_cast<uint32_t>(key.getBits());
    RsaImportFields fields;
    if (!makeRsaImportFields(bits, key.getModulus().toVector(), key.getPublicExponent().toVector(),
                             key.getPrime1().toVector(), key.getPrime2().toVector(), key.getExponent1().toVector(),
                             key.getExponent2().toVector(), key.getCoefficient().toVector(), fields))
        return false;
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
    pair.privateKey = std::move(priv);
    pair.publicKey = std::move(pub);
    return true;
}

/// The pair of an imported EC key with its size and public key info; false for a key not on the curve of the
/// key spec.
bool importedEcKeyPair(DWORD keySpec, const crypto::ECKey& key, NewKeyPair& pair, uint32_t& bits, Bytes& publicKeyInfo)
{
    bits = static_cast<uint32_t>(key.getBits());
    const Bytes curve = curveOfKeySpec(keySpec);
    if (ecKeySizeFromParams(curve) != bits) return false;
    auto priv = std::make_unique<dm::EcPrivateKeyObject>();
    auto pub = std::make_unique<dm::EcPublicKeyObject>();
    priv->ecParams = pub->ecParams = curve;
    priv->value = padLeft(key.getPrivateValue(), (bits + 7) / 8);
    pub->ecPoint = key.getPublicKey();
    publicKeyInfo = key.getSubjectPublicKeyInfo().toVector();
    pair.privateKey = std::move(priv);
    pair.publicKey = std::move(pub);
    return true;
}

/// What generation and import describe alike in a new pair: both objects' usages, credentials, label and size;
/// a key reference of the application that no key uses, as both objects' path; the container's index, key spec
/// and name; the key id the host chose. False when the application has no free key reference.
bool describeNewKeyPair(NewKeyPair& pair, const NewKeyUsages& usages, const NewContainerKey& key,
                        sc::PKCS15Service& service, const dm::CardApplication& app)
{
    dm::PrivateKeyObject& priv = *pair.privateKey;
    dm::PublicKeyObject& pub = *pair.publicKey;
    describeNewContainerKey(priv, true, usages.privateUsage, usages.pinModes, key.credentialId, key.altCredentialId,
                            key.name, key.keySize);
    describeNewContainerKey(pub, false, usages.publicUsage, 0, key.credentialId, key.altCredentialId, key.name,
                            key.keySize);
    const uint16_t reference = freeKeyReference(service, app);
    if (reference == 0) return false;
    priv.path = pub.path = dm::ObjectPath({app.aid}, reference);
    priv.containerIndex = key.index;
    priv.keySpec = static_cast<uint8_t>(key.keySpec);
    priv.containerName = key.name;
    if (!key.keyId.empty()) priv.id = pub.id = key.keyId;
    return true;
}

/// Wipes the private material of a key object when it goes out of scope: the card profile keeps copies without
/// it, the objects an import fills are wiped when done.
struct WipePrivateKey
{
    dm::PrivateKeyObject* key;
    ~WipePrivateKey()
    {
        auto zero = [](Bytes& b) { scframework::core::secureZero(b.data(), b.size()); };
        if (auto* r = dynamic_cast<dm::RsaPrivateKeyObject*>(key))
            for (Bytes* b : {&r->primeP, &r->primeQ, &r->exponentP, &r->exponentQ, &r->coefficient}) zero(*b);
        if (auto* e = dynamic_cast<dm::EcPrivateKeyObject*>(key)) zero(e->value);
    }
};

/// Creates an imported pair on the card: the public key, then the private one under its id and path (its key
/// reference); the public key is removed again when the private one cannot be created.
DWORD createImportedPair(sc::PKCS15Service& p15, dm::PrivateKeyObject& priv, dm::PublicKeyObject& pub)
{
    ImportSteps steps;
    steps.createPublicKey = [&]() -> DWORD {
        const uint32_t code = p15.createObject(&pub, 0, nullptr);
        logInfo(g_pLogger.get(), L"\tSmartcard::importContainerKey public key (return = 0x%08X)", code);
        return creationResult(code);
    };
    steps.createPrivateKey = [&]() -> DWORD {
        // The key reference stays the one both objects were given (an EC public key's path names its file).
        priv.id = pub.id;
        const uint32_t code = p15.createObject(&priv, 0, nullptr);
        logInfo(g_pLogger.get(), L"\tSmartcard::importContainerKey private key (return = 0x%08X)", code);
        return creationResult(code);
    };
    steps.removePublicKey = [&]() -> DWORD {
        const uint32_t code = p15.removeKeyObject(dm::kPublicKeyType, pub.getKeyType(), pub.path);
        logInfo(g_pLogger.get(), L"\tSmartcard::importContainerKey public key removed (return = 0x%08X)", code);
        return creationResult(code);
    };
    return runImport(steps);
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
    // What an earlier key change cut short left goes before its key reference is given out again.
    if (const uint32_t code = p15->removeHalfMadeKeys(); code != 0) return creationResult(code);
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
    if (const DWORD rc = checkNewContainerIndex(index)) return rc;
    NewContainerKey key{index, keySpec, keySize, 0, 0, {}, keyId};
    dm::CardApplication* app = nullptr;
    if (const DWORD rc = prepareNewContainer(pinId, name, key.credentialId, key.altCredentialId, app)) return rc;
    key.name = name;
    NewKeyPair pair = generatedKeyPair(keySpec);
    if (!describeNewKeyPair(pair, usages, key, *pkcs15Service(), *app)) return SCARD_E_NO_MEMORY;
    // The card profile takes copies of both objects once the card made the pair.
    const uint32_t code =
        pkcs15Service()->generateKeyPair(pair.privateKey.get(), pair.publicKey.get(), key.credentialId, nullptr);
    logInfo(g_pLogger.get(), L"\tSmartcard::generateContainerKey (key spec = %u, return = 0x%08X)",
            static_cast<unsigned>(keySpec), code);
    if (code == 0xA0020011) return SCARD_E_UNSUPPORTED_FEATURE;
    if (code != 0) return creationResult(code);
    const dm::PrivateKeyObject& made = *pair.privateKey;
    if (const DWORD rc = placeNewContainerKey(index, keySpec, made.id)) return rc;
    recordNewContainer(index, keySpec, made.keySize ? made.keySize : keySize, pinId, made, name, keyId);
    return 0;
}

DWORD Smartcard::importContainerKey(uint8_t index, DWORD keySpec, DWORD, uint8_t pinId,
                                    const scframework::crypto::Key* key, std::string& name,
                                    std::vector<unsigned char>& keyId)
{
    NewKeyUsages usages;
    if (!key || !newKeyUsages(keySpec, true, usages)) return SCARD_E_INVALID_PARAMETER;
    const bool rsa = keySpec <= AT_SIGNATURE;
    const auto* rsaKey = dynamic_cast<const crypto::RSAKey*>(key);
    const auto* ecKey = dynamic_cast<const crypto::ECKey*>(key);
    if (rsa ? !rsaKey : !ecKey) return SCARD_E_INVALID_PARAMETER;
    if (const DWORD rc = checkNewContainerIndex(index)) return rc;
    NewContainerKey container{index, keySpec, 0, 0, 0, {}, keyId};
    dm::CardApplication* app = nullptr;
    if (const DWORD rc = prepareNewContainer(pinId, name, container.credentialId, container.altCredentialId, app))
        return rc;
    container.name = name;

    NewKeyPair pair;
    Bytes publicKeyInfo;
    const bool made = rsa ? importedRsaKeyPair(*rsaKey, pair, container.keySize, publicKeyInfo)
                          : importedEcKeyPair(keySpec, *ecKey, pair, container.keySize, publicKeyInfo);
    if (!made) return SCARD_E_INVALID_PARAMETER;
    const WipePrivateKey wipe{pair.privateKey.get()};
    if (!describeNewKeyPair(pair, usages, container, *pkcs15Service(), *app)) return SCARD_E_NO_MEMORY;
    pair.privateKey->_publicKeyInfo = pair.publicKey->_publicKeyInfo = publicKeyInfo;
    if (const DWORD rc = createImportedPair(*pkcs15Service(), *pair.privateKey, *pair.publicKey)) return rc;
    if (const DWORD rc = placeNewContainerKey(index, keySpec, pair.privateKey->id)) return rc;
    recordNewContainer(index, keySpec, container.keySize, pinId, *pair.privateKey, name, keyId);
    return 0;
}

DWORD Smartcard::checkNewContainerIndex(uint8_t index)
{
    if (index >= m_maxContainers) return SCARD_E_INVALID_PARAMETER;
    // The key in place of a container's replaces it, one after the last is appended; any further and a fresh read
    // of the card would number it as the next after the last.
    if (index > containersFromCard().size()) return SCARD_E_INVALID_PARAMETER;
    return 0;
}

DWORD Smartcard::placeNewContainerKey(uint8_t index, DWORD keySpec, const std::vector<unsigned char>& keyId)
{
    sc::PKCS15Service* p15 = pkcs15Service();
    dm::CardProfile* profile = cardProfile();
    if (!p15 || !profile) return SCARD_F_UNKNOWN_ERROR;
    const std::vector<SmartcardContainer> list = containersFromCard();
    const auto made =
        std::find_if(list.begin(), list.end(), [&](const SmartcardContainer& c) { return c.keyId == keyId; });
    if (made != list.end() && made->index == index) return 0;
    // The key takes the place of the one now numbered `index`, which moves one on (and is then deleted by the
    // replacement); both must lie in the same application's list.
    dm::CardApplication* app = nullptr;
    dm::CardApplication::OwnedList<dm::PrivateKeyObject>::iterator key, successor;
    if (made != list.end() && made->index > index) {
        const Bytes& successorId = list[index].keyId;
        for (auto& a : profile->applications) {
            auto k = std::find_if(a->privateKeys.begin(), a->privateKeys.end(),
                                  [&](const auto& p) { return p && p->id == keyId; });
            auto s = std::find_if(a->privateKeys.begin(), a->privateKeys.end(),
                                  [&](const auto& p) { return p && p->id == successorId; });
            if (k != a->privateKeys.end() && s != a->privateKeys.end()) {
                app = a.get();
                key = k;
                successor = s;
                break;
            }
        }
    }
    uint32_t code = 0xA0020000;
    if (app) {
        const auto next = std::next(key);
        app->privateKeys.splice(successor, app->privateKeys, key);
        code = p15->rewriteDirectoryFile(dm::kPrivateKeyType, app->aid);
        logInfo(g_pLogger.get(), L"\tSmartcard::placeNewContainerKey (index = %u, return = 0x%08X)",
                static_cast<unsigned>(index), code);
        if (code == 0) return 0;
        app->privateKeys.splice(next, app->privateKeys, key);
    }
    // A key no process would number as asked is not kept.
    const uint32_t removed = removeContainerKeys(keySpec, keyId);
    logInfo(g_pLogger.get(), L"\tSmartcard::placeNewContainerKey new key removed (return = 0x%08X)", removed);
    return app ? creationResult(code) : SCARD_E_INVALID_PARAMETER;
}

uint32_t Smartcard::removeContainerKeys(DWORD keySpec, const std::vector<unsigned char>& keyId)
{
    sc::PKCS15Service* p15 = pkcs15Service();
    if (!p15) return 0xA0020000;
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
    return code;
}

DWORD Smartcard::deleteContainer(uint8_t index, DWORD keySpec, const std::vector<unsigned char>& keyId)
{
    sc::PKCS15Service* p15 = pkcs15Service();
    dm::CardApplication* app = p15 ? p15->getApplication() : nullptr;
    if (!m_pCardService || !p15 || !app) return SCARD_F_UNKNOWN_ERROR;
    if (m_pCardService->selectFile(app->getPath(), true) != 0) return SCARD_F_UNKNOWN_ERROR;
    if (p15->removeHalfMadeKeys() == 0xA0020009) return SCARD_W_SECURITY_VIOLATION;
    // The container's certificates go first, each taken whole (entry and file): a certificate left behind would
    // name a key that no container shows, where no host could reach it. Certificates can be written again,
    // keys cannot: when the keys stay, the certificates are put back.
    std::vector<std::unique_ptr<dm::X509CertificateObject>> removed;
    uint32_t code = 0;
    for (dm::X509CertificateObject* certificate : certificatesOfKey(cardProfile(), keyId)) {
        Bytes der;
        if (getCertificate(certificate, der) != 0) {
            code = 0xA0020000;
            break;
        }
        auto copy = std::make_unique<dm::X509CertificateObject>(*certificate);
        copy->setValue(der);
        code = p15->removeObject(certificate->getObjectType(), certificate->getPath());
        logInfo(g_pLogger.get(), L"\tSmartcard::deleteContainer certificate removed (return = 0x%08X)", code);
        if (code != 0) break;
        removed.push_back(std::move(copy));
    }
    if (code == 0) code = removeContainerKeys(keySpec, keyId);
    logInfo(g_pLogger.get(), L"\tSmartcard::deleteContainer (index = %u, return = 0x%08X)",
            static_cast<unsigned>(index), code);
    if (code != 0) restoreCertificates(*p15, removed);
    if (code == 0xA0020009) return SCARD_W_SECURITY_VIOLATION;
    if (code != 0) return SCARD_F_UNKNOWN_ERROR;
    removeVirtualContainer(index, keyId);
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
        const auto it = mechanisms.find(dm::mechanism::kRsaPkcs);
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
        const auto it = mechanisms.find(dm::mechanism::kEcdsa);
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
    uint32_t mechanism = paddingKind == 0 ? dm::mechanism::kRsaX509 : dm::mechanism::kRsaPkcs;
    if (paddingKind == 3) {
        switch (hashType) {
            case 0:
                mechanism = dm::mechanism::kRsaOaepSha1;
                break;
            case 2:
                mechanism = dm::mechanism::kRsaOaepSha256;
                break;
            case 3:
                mechanism = dm::mechanism::kRsaOaepSha384;
                break;
            case 4:
                mechanism = dm::mechanism::kRsaOaepSha512;
                break;
            default:
                mechanism = dm::mechanism::kRsaPkcsOaep;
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
    const uint32_t code = m_pCardService->decipher(static_cast<uint8_t>(path.id & 0xFF), dm::mechanism::kEcdh1Derive,
                                                   peerPoint.toVector(), shared);
    if (code != 0) return toScardError(code);
    secret = ByteBuffer(shared);
    scframework::core::secureZero(shared.data(), shared.size());
    return 0;
}

}  // namespace tessel::minidriver
