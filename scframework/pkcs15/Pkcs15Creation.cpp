// The PKCS#15 service's creation side: objects, keys, key pairs, files and directories made on the card, entered
// into the profile once the card accepted them, and taken off the card again when the directory rewrite fails.
#include "scframework/pkcs15/Pkcs15Service.h"

#include <iterator>
#include <optional>
#include <stdexcept>

#include "scframework/card/ServiceGuard.h"
#include "scframework/pkcs15/ScPkcs15Profile.h"
#include "scframework/pkcs15map/DerHelpers.h"

// After the mapping's headers: see the note on the ASN.1 runtime's import declarations there.
#include "scframework/core/IntBuffer.h"
#include "scframework/core/Logger.h"
#include "scframework/datamodel/DataModelArchive.h"
#include "scframework/framework-crypto/DomainParameter.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/Hash.h"
#include "scframework/framework-crypto/RSAKey.h"

namespace scframework::card {

using datamodel::CardApplication;
using datamodel::ObjectPath;

namespace {

using Octets = core::IntBuffer<uint8_t>;

const ByteVector kExponent65537{0x01, 0x00, 0x01};

ByteVector firstComponentOf(const ObjectPath& path)
{
    return path.adfList.empty() ? ByteVector() : path.adfList.front();
}

void logStep(const char* operation, const char* step, uint32_t code)
{
    core::logDebug(core::g_pLogger.get(), L"PKCS15Service::%hs - %hs (Return = 0x%08X)", operation, step, code);
}

ByteVector sha1(const ByteVector& data)
{
    crypto::Sha1 digest;
    return digest.digest(data);
}

/// The built-in curve named by a DER object identifier; none for an unknown or malformed one.
std::optional<crypto::NamedCurve> curveOf(const ByteVector& ecParams)
{
    if (ecParams.empty()) return std::nullopt;
    const std::string dotted = pkcs15map::oidDerToText(ecParams);
    if (dotted.empty()) return std::nullopt;
    return crypto::findNamedCurve(dotted);
}

/// The DER SubjectPublicKeyInfo of an uncompressed point 04 || X || Y on the curve; empty when the bytes are
/// not such a point.
ByteVector ecSubjectPublicKeyInfo(const crypto::NamedCurve& curve, const ByteVector& point)
{
    const size_t coordinate = (static_cast<size_t>(curve.bits) + 7) / 8;
    if (point.size() != 1 + 2 * coordinate || point[0] != 0x04) return {};
    const std::vector<uint8_t> x(point.begin() + 1, point.begin() + 1 + static_cast<long>(coordinate));
    const std::vector<uint8_t> y(point.begin() + 1 + static_cast<long>(coordinate), point.end());
    const auto key = crypto::createECPublicKey(curve, crypto::ECPoint(x, y));
    if (!key) return {};
    const Octets spki = key->getSubjectPublicKeyInfo();
    return ByteVector(spki.begin(), spki.end());
}

/// The SubjectPublicKeyInfo of the public half of an EC private value.
ByteVector ecPrivateSubjectPublicKeyInfo(const crypto::NamedCurve& curve, const ByteVector& value)
{
    Octets scalar(value.size());
    std::copy(value.begin(), value.end(), scalar.begin());
    const auto key = crypto::createECPrivateKey(curve, scalar);
    if (!key) return {};
    const Octets spki = key->getSubjectPublicKeyInfo();
    return ByteVector(spki.begin(), spki.end());
}

/// The SubjectPublicKeyInfo of an RSA modulus with the exponent 65537, whatever exponent an object holds: the
/// identifier of a key stays the same however its exponent was written down.
ByteVector rsaSubjectPublicKeyInfo(const ByteVector& modulus)
{
    Octets n(modulus.size());
    std::copy(modulus.begin(), modulus.end(), n.begin());
    Octets e(kExponent65537.size());
    std::copy(kExponent65537.begin(), kExponent65537.end(), e.begin());
    const auto key = crypto::createRSAPublicKey(n, e);
    if (!key) return {};
    const Octets spki = key->getSubjectPublicKeyInfo();
    return ByteVector(spki.begin(), spki.end());
}

/// The application identifier of a key path, appended from the current application when the path has none.
ByteVector ownerOf(PKCS15Service& service, ObjectPath& path)
{
    if (!path.adfList.empty()) return path.adfList.front();
    ByteVector aid;
    if (service.getApplicationIdentifier(aid)) path.adfList.push_back(aid);
    return aid;
}

/// A key path that names only its application gets the application's folder as the card's files name it (3F00
/// 5015), as the card's own key entries give it: other readers select that folder before they use the key
/// reference, and an entry with an empty path names no place of the card. Nothing changes when the application's
/// directory files are named relative to it.
void placeInApplicationFolder(PKCS15Service& service, ObjectPath& path)
{
    if (path.adfList.size() != 1) return;
    bool isFirst = false;
    const CardApplication* application = service.findApplication(path.adfList.front(), isFirst);
    if (!application || application->aid != path.adfList.front()) return;
    namespace tp = technical_path;
    for (const char* name : {tp::kPrkd, tp::kPukd, tp::kCd, tp::kDcod, tp::kAod}) {
        const ObjectPath file = application->getTechnicalPath(name);
        if (file.id != 0 && !file.adfList.empty() && file.adfList.front() == ByteVector{0x3F, 0x00}) {
            path.adfList.insert(path.adfList.end(), file.adfList.begin(), file.adfList.end());
            return;
        }
    }
}

}  // namespace

// ---- the creation hooks: the plain PKCS#15 card has no key format of its own

uint32_t PKCS15Service::createRsaPublicKeySdo(datamodel::RsaPublicKeyObject&)
{
    return service_code::kNotImplemented;
}

uint32_t PKCS15Service::createEcPublicKeySdo(datamodel::EcPublicKeyObject&)
{
    return service_code::kNotImplemented;
}

uint32_t PKCS15Service::createRsaPrivateKeySdo(datamodel::RsaPrivateKeyObject&, uint8_t, core::ProtectedBuffer*)
{
    return service_code::kNotImplemented;
}

uint32_t PKCS15Service::createEcPrivateKeySdo(datamodel::EcPrivateKeyObject&, uint8_t, core::ProtectedBuffer*)
{
    return service_code::kNotImplemented;
}

uint32_t PKCS15Service::prepareRsaKeyPair(datamodel::RsaPrivateKeyObject&, datamodel::RsaPublicKeyObject&)
{
    return service_code::kNotImplemented;
}

uint32_t PKCS15Service::prepareEcKeyPair(datamodel::EcPrivateKeyObject&, datamodel::EcPublicKeyObject&)
{
    return service_code::kNotImplemented;
}

uint32_t PKCS15Service::createSecretKeySdo(datamodel::SecretKeyObject&)
{
    return service_code::kNotImplemented;
}

uint32_t PKCS15Service::writeSecretKeyValue(datamodel::SecretKeyObject&)
{
    return service_code::kNotImplemented;
}

bool PKCS15Service::buildFileControlParameters(const datamodel::FileAccessConditions&, const ObjectPath&, uint16_t,
                                               ByteVector& out)
{
    out.clear();
    return false;
}

bool PKCS15Service::buildDirectoryControlParameters(const datamodel::DirectoryAccessConditions&, const ObjectPath&,
                                                    ByteVector& out)
{
    out.clear();
    return false;
}

// ---- the application worked in

CardApplication* PKCS15Service::getApplication()
{
    if (!m_profile) return nullptr;
    for (const auto& application : m_profile->applications)
        if (application && !application->readOnly) return application.get();
    return getFirstApplication();
}

bool PKCS15Service::getApplicationIdentifier(ByteVector& out)
{
    out.clear();
    const CardApplication* application = getApplication();
    if (!application) return false;
    out = application->aid;
    return true;
}

bool PKCS15Service::getApplicationPath(ObjectPath& out)
{
    out = ObjectPath();
    const CardApplication* application = getApplication();
    if (!application) return false;
    out = application->path;
    return true;
}

void PKCS15Service::loadCardProfileFromCache(const ByteVector& bytes)
{
    // The archive is read completely before anything is replaced, so a malformed one changes nothing.
    std::unique_ptr<datamodel::CardProfile> profile = datamodel::loadCardProfileBinary(bytes);
    if (!profile) throw std::invalid_argument("card profile archive");
    setCardProfile(std::move(profile));
}

// ---- files and directories

uint32_t PKCS15Service::createFileWithId(const ObjectPath& path, uint16_t size,
                                         const datamodel::AccessCondition conditions[4])
{
    return guardService("createFileWithId", [&]() -> uint32_t {
        if (!m_card) return service_code::kGenericFailure;
        if (const uint32_t code = selectFile(path, true); code != service_code::kSuccess) return code;
        datamodel::FileAccessConditions fileConditions;
        fileConditions.read = conditions[0];
        fileConditions.update = conditions[1];
        fileConditions.deletion = conditions[2];
        fileConditions.copyable = conditions[3];
        ByteVector fcp;
        // Without control parameters the card would be sent a CREATE FILE that says nothing of the file.
        if (!buildFileControlParameters(fileConditions, path, size, fcp)) {
            logStep("createFileWithId", "no control parameters", service_code::kNotSupported);
            return service_code::kNotSupported;
        }
        forgetAbsentFiles();
        const uint32_t code = toServiceError(m_card->createFile(fcp));
        if (code != service_code::kSuccess) logStep("createFileWithId", "CREATE FILE", code);
        return code;
    });
}

uint32_t PKCS15Service::createDirectory(datamodel::DirectoryEntry entry)
{
    return guardService("createDirectory", [&]() -> uint32_t {
        if (!m_card) return service_code::kGenericFailure;
        ObjectPath path;
        getApplicationPath(path);
        allocateDirectoryFileId(entry.dirId);
        // The control parameters name the new directory: the application's path with its identifier.
        path.id = entry.dirId;
        const datamodel::DirectoryAccessConditions conditions = entry.getContactAccessConditions();
        ByteVector fcp;
        if (!buildDirectoryControlParameters(conditions, path, fcp)) {
            logStep("createDirectory", "no control parameters", service_code::kNotSupported);
            return service_code::kNotSupported;
        }
        forgetAbsentFiles();
        const uint32_t code = toServiceError(m_card->createDirectory(fcp));
        if (code != service_code::kSuccess) {
            logStep("createDirectory", "CREATE FILE", code);
            return code;
        }
        if (CardApplication* application = getApplication()) application->root.addDirectory(entry);
        return service_code::kSuccess;
    });
}

uint32_t PKCS15Service::createFile(const ObjectPath& parent, datamodel::FileEntry entry)
{
    return guardService("createFile", [&]() -> uint32_t {
        if (!m_card) return service_code::kGenericFailure;
        // The size travels in two bytes of the control parameters: a larger file cannot be asked for.
        if (entry.fileMaxSize > 0xFFFF) return service_code::kDataTooLong;
        if (const uint32_t code = selectFile(parent, parent.id == 0); code != service_code::kSuccess) return code;
        const uint16_t directory = !parent.adfList.empty() && parent.adfList.back().size() == 2
                                       ? static_cast<uint16_t>(numberFromTrailingBytes(parent.adfList.back()))
                                       : 0;
        allocateFileId(directory, entry.fileId);
        ByteVector fcp;
        if (!buildFileControlParameters(entry.getContactAccessConditions(), ObjectPath(entry.fileId),
                                        static_cast<uint16_t>(entry.fileMaxSize), fcp)) {
            logStep("createFile", "no control parameters", service_code::kNotSupported);
            return service_code::kNotSupported;
        }
        forgetAbsentFiles();
        const uint32_t code = toServiceError(m_card->createFile(fcp));
        if (code != service_code::kSuccess) {
            logStep("createFile", "CREATE FILE", code);
            return code;
        }
        if (CardApplication* application = getApplication()) {
            if (directory == 0)
                application->root.addFile(entry);
            else if (datamodel::DirectoryEntry* sub = application->root.findDirectoryById(directory))
                sub->addFile(entry);
        }
        return service_code::kSuccess;
    });
}

uint32_t PKCS15Service::deleteFileFromApplication(const ObjectPath& path)
{
    return guardService("deleteFileFromApplication", [&]() -> uint32_t {
        const uint32_t code = deleteFile(path);
        if (code != service_code::kSuccess && code != service_code::kNotFound) return code;
        CardApplication* application = getApplication();
        if (!application || path.adfList.empty() || path.adfList.front() != application->aid) return code;
        uint16_t directory = 0;
        if (path.adfList.size() >= 2)
            directory = static_cast<uint16_t>(numberFromTrailingBytes(*std::next(path.adfList.begin())));
        datamodel::DirectoryEntry* holder =
            directory == 0 ? &application->root : application->root.findDirectoryById(directory);
        if (!holder) return code;
        for (auto it = holder->files.begin(); it != holder->files.end(); ++it)
            if (it->second.fileId == path.id) {
                holder->files.erase(it);
                break;
            }
        return code;
    });
}

uint32_t PKCS15Service::deleteDirectory(const ObjectPath& path)
{
    return guardService("deleteDirectory", [&]() -> uint32_t {
        if (!m_card) return service_code::kGenericFailure;
        const uint32_t selected = selectFile(path, false);
        const uint16_t directory =
            path.adfList.empty() ? 0 : static_cast<uint16_t>(numberFromTrailingBytes(path.adfList.back()));
        CardApplication* application = getApplication();
        if (selected == service_code::kNotFound) {
            // The card no longer has it: the model follows.
            if (application) application->root.removeDirectoryById(directory);
            return service_code::kNotFound;
        }
        if (selected != service_code::kSuccess) return selected;
        const uint32_t code = toServiceError(m_card->deleteDirectory());
        // A directory the card refused to delete is still there, files and all: the model keeps it.
        if ((code == service_code::kSuccess || code == service_code::kNotFound) && application)
            application->root.removeDirectoryById(directory);
        if (code != service_code::kSuccess) logStep("deleteDirectory", "DELETE FILE", code);
        return code;
    });
}

uint32_t PKCS15Service::writeObjectData(datamodel::DataObject& object, ByteVector data)
{
    return guardService("writeObjectData", [&]() -> uint32_t {
        datamodel::AccessCondition conditions[4];
        computeAccessConditions(object, conditions);
        if (data.size() > 0xFFFF) return service_code::kDataTooLong;
        const uint32_t created = createFileWithId(object.path, static_cast<uint16_t>(data.size()), conditions);
        if (created != service_code::kSuccess) {
            core::secureZero(data.data(), data.size());
            return created;
        }
        const uint32_t written = writeFile(object.path, data, kUnknownLength, false, false);
        core::secureZero(data.data(), data.size());
        if (written != service_code::kSuccess) {
            logStep("writeObjectData", "writeFile", written);
            deleteFile(object.path);
        }
        return written;
    });
}

namespace {

/// A file at an identifier the allocation found free is listed by no directory, so no reader reaches it: it is what
/// a creation cut short left behind (created, then neither written whole nor listed, the process killed or the card
/// taken out). It gives way to the new object's file, which could not be created over it.
void giveWayToNewFile(PKCS15Service& service, const ObjectPath& path)
{
    if (const uint32_t code = service.deleteFile(path); code != service_code::kSuccess)
        core::logDebug(core::g_pLogger.get(), L"PKCS15Service::createObject - file %04X left (Return = 0x%08X)",
                       static_cast<unsigned>(path.id), code);
}

}  // namespace

// ---- public keys in files

uint32_t PKCS15Service::writePublicKeyFile(datamodel::EcPublicKeyObject& key, const ByteVector& subjectPublicKeyInfo)
{
    if (subjectPublicKeyInfo.empty()) return service_code::kInvalidParameter;
    const ObjectPath keyPath = key.path;
    ObjectPath file = keyPath;
    file.id = static_cast<uint16_t>(0x4C00 | (keyPath.id & 0xFF));
    // A file an earlier key of the reference left behind gives way.
    deleteFile(file);
    key.path = file;
    const uint32_t code = writeObjectData(key, subjectPublicKeyInfo);
    if (code != service_code::kSuccess) {
        logStep("writePublicKeyFile", "public-key file", code);
        key.path = keyPath;
        return code;
    }
    key.valueInFile = true;
    key.directValue = false;
    return service_code::kSuccess;
}

void PKCS15Service::deletePublicKeyFile(const datamodel::KeyObject& key)
{
    if (key.getObjectType() != datamodel::kPublicKeyType || !key.valueInFile || key.path.id == 0) return;
    if (const uint32_t code = deleteFile(key.path); code != service_code::kSuccess)
        logStep("deletePublicKeyFile", "public-key file", code);
}

// ---- objects

uint32_t PKCS15Service::assignKeyReference(datamodel::KeyObject& key, ObjectPath& working)
{
    if (key.path.id != 0) {
        working = key.path;
    } else {
        registerKeyReference(key);
        if (key.path.id != 0) {
            working = key.path;
        } else {
            uint8_t reference = 0;
            if (!allocateKeyReference(key, reference)) return service_code::kGenericFailure;
            working.id = reference;
            key.path = working;
        }
    }
    placeInApplicationFolder(*this, working);
    key.path = working;
    return service_code::kSuccess;
}

uint32_t PKCS15Service::writeKeyOnCard(datamodel::KeyObject& key, int kind, uint8_t option,
                                       core::ProtectedBuffer* argument, ObjectPath& working, bool& sent)
{
    sent = false;
    const int keyType = key.getKeyType();
    if (auto* ecPublic = dynamic_cast<datamodel::EcPublicKeyObject*>(&key);
        ecPublic && kind == datamodel::kPublicKeyType && keyType == datamodel::kKeyTypeEc) {
        const auto curve = curveOf(ecPublic->ecParams);
        if (ecPublic->ecPoint.empty() || !curve) return service_code::kInvalidParameter;
        sent = true;
        uint32_t written = createEcPublicKeySdo(*ecPublic);
        const ByteVector spki = ecSubjectPublicKeyInfo(*curve, ecPublic->ecPoint);
        if (written == service_code::kSuccess && ecPublic->id.empty()) ecPublic->id = sha1(spki);
        // The card keeps the key in a security data object; readers find it in a file of its own.
        if (written == service_code::kSuccess) written = writePublicKeyFile(*ecPublic, spki);
        if (written == service_code::kSuccess) working = ecPublic->path;
        return written;
    }
    if (auto* rsaPublic = dynamic_cast<datamodel::RsaPublicKeyObject*>(&key);
        rsaPublic && kind == datamodel::kPublicKeyType && keyType == datamodel::kKeyTypeRsa) {
        if (rsaPublic->publicModulus.empty() || rsaPublic->publicExponent.empty())
            return service_code::kInvalidParameter;
        sent = true;
        const uint32_t written = createRsaPublicKeySdo(*rsaPublic);
        if (written == service_code::kSuccess && rsaPublic->id.empty())
            rsaPublic->id = sha1(rsaSubjectPublicKeyInfo(rsaPublic->publicModulus));
        rsaPublic->directValue = true;
        rsaPublic->valueInFile = false;
        return written;
    }
    if (auto* ecPrivate = dynamic_cast<datamodel::EcPrivateKeyObject*>(&key);
        ecPrivate && kind == datamodel::kPrivateKeyType && keyType == datamodel::kKeyTypeEc) {
        const auto curve = curveOf(ecPrivate->ecParams);
        if (!curve || ecPrivate->value.empty()) return service_code::kInvalidParameter;
        sent = true;
        const uint32_t written = createEcPrivateKeySdo(*ecPrivate, option, argument);
        if (written == service_code::kSuccess && ecPrivate->id.empty())
            ecPrivate->id = sha1(ecPrivateSubjectPublicKeyInfo(*curve, ecPrivate->value));
        return written;
    }
    if (auto* rsaPrivate = dynamic_cast<datamodel::RsaPrivateKeyObject*>(&key);
        rsaPrivate && kind == datamodel::kPrivateKeyType && keyType == datamodel::kKeyTypeRsa) {
        for (const ByteVector* part :
             {&rsaPrivate->publicModulus, &rsaPrivate->publicExponent, &rsaPrivate->primeP, &rsaPrivate->primeQ,
              &rsaPrivate->exponentP, &rsaPrivate->exponentQ, &rsaPrivate->coefficient})
            if (part->empty()) return service_code::kInvalidParameter;
        sent = true;
        const uint32_t written = createRsaPrivateKeySdo(*rsaPrivate, option, argument);
        if (written == service_code::kSuccess && rsaPrivate->id.empty())
            rsaPrivate->id = sha1(rsaSubjectPublicKeyInfo(rsaPrivate->publicModulus));
        return written;
    }
    return service_code::kNotImplemented;
}

uint32_t PKCS15Service::createObjectOnCard(datamodel::DataObject& object, uint8_t option,
                                           core::ProtectedBuffer* argument)
{
    if (!m_card) return service_code::kGenericFailure;
    ObjectPath working = object.path;
    if (working.adfList.empty()) getApplicationPath(working);
    uint32_t result = service_code::kSuccess;
    switch (object.getObjectType()) {
        case datamodel::kOpaqueDataObjectType: {
            auto* opaque = dynamic_cast<datamodel::OpaqueDataObject*>(&object);
            if (!opaque) return service_code::kGenericFailure;
            // With every identifier of the range taken the allocation names the range's end, which may be
            // another object's file: nothing is written over it.
            if (!allocateDataObjectFileId(working.id)) return service_code::kMemoryFull;
            giveWayToNewFile(*this, working);
            opaque->path = working;
            if (const uint32_t code = writeObjectData(*opaque, opaque->value); code != service_code::kSuccess)
                return code;
            break;
        }
        case datamodel::kCertificateType:
        case datamodel::kTrustedCertificateType:
        case datamodel::kUsefulCertificateType: {
            auto* certificate = dynamic_cast<datamodel::X509CertificateObject*>(&object);
            if (!certificate) return service_code::kGenericFailure;
            if (!allocateCertificateFileId(working, working.id)) return service_code::kMemoryFull;
            giveWayToNewFile(*this, working);
            certificate->path = working;
            if (const uint32_t code = writeObjectData(*certificate, certificate->value); code != service_code::kSuccess)
                return code;
            break;
        }
        case datamodel::kPublicKeyType:
        case datamodel::kPrivateKeyType: {
            auto* key = dynamic_cast<datamodel::KeyObject*>(&object);
            if (!key) return service_code::kGenericFailure;
            if (const uint32_t code = assignKeyReference(*key, working); code != service_code::kSuccess) return code;
            bool sent = false;
            result = writeKeyOnCard(*key, object.getObjectType(), option, argument, working, sent);
            if (sent && result != service_code::kSuccess) {
                logStep("createObject", "key object", result);
                removeKeyFromCard(object.getObjectType(), key->getKeyType(), working);
                return result;
            }
            // Material missing is refused at once; a key of no type the card takes is reported after all.
            if (!sent && result != service_code::kNotImplemented) return result;
            break;
        }
        case datamodel::kSecretKeyType: {
            auto* key = dynamic_cast<datamodel::SecretKeyObject*>(&object);
            if (!key) return service_code::kGenericFailure;
            uint8_t reference = 0;
            if (!allocateKeyReference(*key, reference)) return service_code::kGenericFailure;
            working = key->path;
            working.id = reference;
            key->path = working;
            key->id = {reference, static_cast<uint8_t>(key->getKeyType())};
            if (const uint32_t code = createSecretKeySdo(*key); code != service_code::kSuccess) {
                logStep("createObject", "secret key object", code);
                return code;
            }
            break;
        }
        default:
            // Certificate attribute objects and kinds without a directory are not created.
            result = service_code::kNotSupported;
            break;
    }
    if (result == service_code::kSuccess) {
        object.path = working;
        addObjectToProfile(&object);
    }
    updateLastUpdate(firstComponentOf(working));
    return result;
}

uint32_t PKCS15Service::createObject(datamodel::DataObject* object, uint8_t option, core::ProtectedBuffer* argument)
{
    return guardService("createObject", [&]() -> uint32_t {
        if (!object) return service_code::kGenericFailure;
        const ByteVector aid = firstComponentOf(object->path);
        const uint32_t created = createObjectOnCard(*object, option, argument);
        if (created != service_code::kSuccess) return created;
        const int kind = object->getObjectType();
        FileChange change(*this);
        const uint32_t rewritten = rewriteDirectoryFile(kind, aid, change);
        if (rewritten == service_code::kSuccess) {
            change.commit();
            return service_code::kSuccess;
        }
        logStep("createObject", "rewriteDirectoryFile", rewritten);
        // The directory gets its old content back and does not name the object: the card and the profile must not
        // hold it either.
        change.undo();
        if (kind >= datamodel::kOpaqueDataObjectType && kind <= datamodel::kUsefulCertificateType) {
            removeObjectFromCard(kind, object->path);
        } else if (kind >= datamodel::kPublicKeyType && kind <= datamodel::kSecretKeyType) {
            auto* key = dynamic_cast<datamodel::KeyObject*>(object);
            if (!key) return service_code::kGenericFailure;
            removeKeyFromCard(kind, key->getKeyType(), key->path);
        }
        return rewritten;
    });
}

// ---- key pairs

namespace {

/// Whatever half the card made before it failed is erased, so no half key pair is left behind.
void eraseKeyPair(Iso7816Card& card, uint8_t reference, int keyType)
{
    card.eraseAsymmetricKey(reference, keyType, false, true);
    card.eraseAsymmetricKey(reference, keyType, true, true);
}

}  // namespace

uint32_t PKCS15Service::generateEcKeyPairOnCard(datamodel::PrivateKeyObject& privateKey,
                                                datamodel::PublicKeyObject& publicKey, uint8_t reference,
                                                ByteVector& spki)
{
    auto* ecPrivate = dynamic_cast<datamodel::EcPrivateKeyObject*>(&privateKey);
    auto* ecPublic = dynamic_cast<datamodel::EcPublicKeyObject*>(&publicKey);
    if (!ecPrivate || !ecPublic) return service_code::kGenericFailure;
    const auto curve = curveOf(ecPublic->ecParams);
    if (!curve) return service_code::kInvalidParameter;
    ecPrivate->keySize = ecPublic->keySize = static_cast<uint32_t>(curve->bits);
    ecPrivate->ecParams = ecPublic->ecParams;
    if (const uint32_t code = prepareEcKeyPair(*ecPrivate, *ecPublic); code != service_code::kSuccess) return code;
    if (const uint32_t code = generateEcKeyPair(reference); code != service_code::kSuccess) {
        logStep("generateKeyPair", "generateEcKeyPair", code);
        eraseKeyPair(*m_card, reference, datamodel::kKeyTypeEc);
        return code;
    }
    ByteVector point;
    uint32_t read = readEcPublicKey(reference, point);
    if (read == service_code::kSuccess) {
        spki = ecSubjectPublicKeyInfo(*curve, point);
        // A point that is not on the curve is no public key: the read counts as failed.
        if (spki.empty())
            read = service_code::kGenericFailure;
        else
            ecPublic->ecPoint = point;
    }
    // The generated key stays on the card; its public part is unknown, so it enters no directory.
    if (read != service_code::kSuccess) logStep("generateKeyPair", "public key read back", read);
    return read;
}

uint32_t PKCS15Service::generateRsaKeyPairOnCard(datamodel::PrivateKeyObject& privateKey,
                                                 datamodel::PublicKeyObject& publicKey, uint8_t reference,
                                                 ByteVector& spki)
{
    auto* rsaPrivate = dynamic_cast<datamodel::RsaPrivateKeyObject*>(&privateKey);
    auto* rsaPublic = dynamic_cast<datamodel::RsaPublicKeyObject*>(&publicKey);
    if (!rsaPrivate || !rsaPublic) return service_code::kGenericFailure;
    rsaPrivate->keySize = rsaPublic->keySize;
    if (const uint32_t code = prepareRsaKeyPair(*rsaPrivate, *rsaPublic); code != service_code::kSuccess) return code;
    if (const uint32_t code = generateRsaKeyPair(reference); code != service_code::kSuccess) {
        logStep("generateKeyPair", "generateRsaKeyPair", code);
        eraseKeyPair(*m_card, reference, datamodel::kKeyTypeRsa);
        return code;
    }
    ByteVector modulus;
    uint32_t read = readRsaPublicKey(reference, modulus);
    if (read == service_code::kSuccess) {
        spki = rsaSubjectPublicKeyInfo(modulus);
        if (spki.empty()) {
            read = service_code::kGenericFailure;
        } else {
            rsaPrivate->publicModulus = rsaPublic->publicModulus = modulus;
            rsaPrivate->publicExponent = rsaPublic->publicExponent = kExponent65537;
        }
    }
    // The generated key stays on the card; its public part is unknown, so it enters no directory.
    if (read != service_code::kSuccess) logStep("generateKeyPair", "public key read back", read);
    return read;
}

uint32_t PKCS15Service::addGeneratedKeyPair(datamodel::PrivateKeyObject& privateKey,
                                            datamodel::PublicKeyObject& publicKey, uint8_t reference,
                                            const ByteVector& spki)
{
    const int keyType = privateKey.getKeyType();
    if (privateKey.id.empty()) privateKey.id = sha1(spki);
    publicKey.id = privateKey.id;
    privateKey._publicKeyInfo = spki;
    publicKey._publicKeyInfo = spki;
    ObjectPath path = privateKey.path;
    const ByteVector aid = ownerOf(*this, path);
    placeInApplicationFolder(*this, path);
    path.id = reference;
    publicKey.path = path;
    if (keyType == datamodel::kKeyTypeEc) {
        // Readers find the point and its curve in a file of its own.
        if (const uint32_t code = writePublicKeyFile(dynamic_cast<datamodel::EcPublicKeyObject&>(publicKey), spki);
            code != service_code::kSuccess) {
            eraseKeyPair(*m_card, reference, keyType);
            return code;
        }
    } else {
        // The modulus read back goes into the key's entry: the card keeps it in no file.
        publicKey.directValue = true;
        publicKey.valueInFile = false;
    }
    addObjectToProfile(&publicKey);
    privateKey.path = path;
    addObjectToProfile(&privateKey);
    updateLastUpdate(aid);
    return service_code::kSuccess;
}

uint32_t PKCS15Service::generateKeyPairOnCard(datamodel::PrivateKeyObject& privateKey,
                                              datamodel::PublicKeyObject& publicKey)
{
    if (!m_card) return service_code::kGenericFailure;
    const int keyType = privateKey.getKeyType();
    if (keyType != publicKey.getKeyType()) return service_code::kGenericFailure;
    // A reference the caller chose is kept; otherwise the first free one of the service's range.
    auto reference = static_cast<uint8_t>(privateKey.path.id);
    if (reference == 0 && !allocateKeyReference(privateKey, reference)) return service_code::kGenericFailure;
    for (datamodel::KeyObject* key :
         {static_cast<datamodel::KeyObject*>(&privateKey), static_cast<datamodel::KeyObject*>(&publicKey)}) {
        key->path.id = reference;
        key->native = 0;
        key->keyProperties.set(4);
        key->keyGen = keyType;
    }
    ByteVector spki;
    uint32_t read = service_code::kGenericFailure;
    if (keyType == datamodel::kKeyTypeEc)
        read = generateEcKeyPairOnCard(privateKey, publicKey, reference, spki);
    else if (keyType == datamodel::kKeyTypeRsa)
        read = generateRsaKeyPairOnCard(privateKey, publicKey, reference, spki);
    if (read != service_code::kSuccess) return read;
    return addGeneratedKeyPair(privateKey, publicKey, reference, spki);
}

uint32_t PKCS15Service::generateKeyPair(datamodel::PrivateKeyObject* privateKey, datamodel::PublicKeyObject* publicKey,
                                        uint8_t credentialReference, SecretPtr secret)
{
    return guardService("generateKeyPair", [&]() -> uint32_t {
        if (!privateKey || !publicKey) return service_code::kGenericFailure;
        const uint32_t generated = generateKeyPairOnCard(*privateKey, *publicKey);
        if (generated != service_code::kSuccess) return generated;
        const ByteVector aid = firstComponentOf(privateKey->path);
        auto removeBoth = [&] {
            removeKeyFromCard(datamodel::kPublicKeyType, publicKey->getKeyType(), publicKey->path);
            removeKeyFromCard(datamodel::kPrivateKeyType, privateKey->getKeyType(), privateKey->path);
        };
        if (privateKey->userConsent && secret) {
            uint8_t triesLeft = 0;
            const uint32_t verified = authenticate(credentialReference, std::move(secret), triesLeft);
            if (verified != service_code::kSuccess) {
                logStep("generateKeyPair", "authenticate", verified);
                removeBoth();
                return verified;
            }
        }
        // Both directories change together: a failure of either writes both back as they were. The public key's
        // entry goes first: a generation cut between the two leaves a public key that belongs to no private key,
        // which removeHalfMadeKeys takes away at the next key change, never a private key without its public one,
        // which no reader could tell from one of the card's own.
        FileChange change(*this);
        if (publicKey->transient) {
            // The caller keeps no public-key object on the card: only the private key is listed.
            removeKeyFromCard(datamodel::kPublicKeyType, publicKey->getKeyType(), publicKey->path);
        } else if (const uint32_t code = rewriteDirectoryFile(datamodel::kPublicKeyType, aid, change);
                   code != service_code::kSuccess) {
            logStep("generateKeyPair", "public-key directory", code);
            change.undo();
            removeBoth();
            return code;
        }
        if (const uint32_t code = rewriteDirectoryFile(datamodel::kPrivateKeyType, aid, change);
            code != service_code::kSuccess) {
            logStep("generateKeyPair", "private-key directory", code);
            change.undo();
            removeBoth();
            return code;
        }
        change.commit();
        return service_code::kSuccess;
    });
}

// ---- secret keys

uint32_t PKCS15Service::createSecretKeyOnCard(datamodel::SecretKeyObject& key)
{
    uint8_t reference = 0;
    if (!allocateKeyReference(key, reference)) return service_code::kGenericFailure;
    const int keyType = key.getKeyType();
    key.path.id = reference;
    key.id = {reference, static_cast<uint8_t>(keyType)};
    key.native = 0;
    key.keyProperties.set(4);
    if (keyType == 5) {
        key.keyGen = 8;
    } else if (keyType == 6) {
        switch (key.keySize) {
            case 8:
                key.keyGen = 9;
                break;
            case 16:
                key.keyGen = 10;
                break;
            case 24:
                key.keyGen = 11;
                break;
            default:
                return service_code::kGenericFailure;
        }
    }
    if (const uint32_t code = writeSecretKeyValue(key); code != service_code::kSuccess) {
        logStep("createSecretKey", "writeSecretKeyValue", code);
        return code;
    }
    const ByteVector aid = ownerOf(*this, key.path);
    addObjectToProfile(&key);
    updateLastUpdate(aid);
    return service_code::kSuccess;
}

uint32_t PKCS15Service::createSecretKey(datamodel::SecretKeyObject* key)
{
    return guardService("createSecretKey", [&]() -> uint32_t {
        if (!key) return service_code::kGenericFailure;
        const uint32_t created = createSecretKeyOnCard(*key);
        if (created != service_code::kSuccess) return created;
        FileChange change(*this);
        const uint32_t rewritten = rewriteDirectoryFile(datamodel::kSecretKeyType, firstComponentOf(key->path), change);
        if (rewritten != service_code::kSuccess) {
            logStep("createSecretKey", "secret-key directory", rewritten);
            change.undo();
            removeKeyFromCard(datamodel::kSecretKeyType, key->getKeyType(), key->path);
        } else {
            change.commit();
        }
        return rewritten;
    });
}

}  // namespace scframework::card
