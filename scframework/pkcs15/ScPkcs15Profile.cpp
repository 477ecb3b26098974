// The generic card-profile builder: EF.DIR gives the applications, each application's EF.OD and CIAInfo
// give its directory files, and the mapping's decoders turn those into credentials, keys, certificates
// and data objects.
// The ASN.1 runtime first: a Windows header that the card service's header brings defines WIN32, after which
// the runtime's headers declare their symbols as imported from a DLL (the runtime is linked statically).
#include "scframework/pkcs15map/DerHelpers.h"

#include "scframework/pkcs15/ScPkcs15Profile.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "scframework/card/ResultCodes.h"
#include "scframework/pkcs15map/AuthObjects.h"
#include "scframework/pkcs15map/CertificateEntries.h"
#include "scframework/pkcs15map/CiaInfo.h"
#include "scframework/pkcs15map/ContainerEntries.h"
#include "scframework/pkcs15map/KeyEntries.h"

// After the mapping's headers: see the note on the ASN.1 runtime's import declarations there.
#include "scframework/core/StringUtils.h"

namespace scframework::card {

using datamodel::CardApplication;
using datamodel::CardProfile;
using datamodel::ObjectPath;
namespace tp = technical_path;
namespace asn = scframework::iso7816_15;

namespace {

constexpr uint32_t kSecurityNotSatisfied = service_code::kSecurityStatus;
const char* const kIdApplication = "ID Application";
const char* const kCardLabel = "PKCS#15 eID Card";
constexpr int kNonRepudiationBit = 9;
constexpr unsigned kSignatureFlagIndex = 7;

bool tolerated(uint32_t code)
{
    return code == service_code::kSuccess || code == service_code::kNotFound || code == kSecurityNotSatisfied;
}

/// Reads a directory or information file, one that the card's own directories name (EF.DIR the application,
/// whose EF.OD and CIAInfo every PKCS#15 application holds; EF.OD the others); a tolerated failure gives empty
/// content and 0 ("treated as absent"). That such a file is missing (or any other refusal, which the service
/// notes itself), or content that does not split into whole DER elements (an answer cut short or garbled), is
/// a fault of this read: what decodes of it is used for this load, but nothing derived from it is shared.
uint32_t readTolerated(CardServiceInterface& service, const ObjectPath& path, ByteVector& out)
{
    out.clear();
    const uint32_t code = service.readFile(path, out, false, false);
    if (code != service_code::kSuccess) out.clear();
    if (code == service_code::kSuccess && !pkcs15map::derObjectsWhole(out)) service.forgetUndecodedFile(path);
    if (code == service_code::kNotFound) service.noteReadFault(path);
    return tolerated(code) ? service_code::kSuccess : code;
}

ObjectPath applicationFile(const CardApplication& application, uint16_t id)
{
    ObjectPath path = application.getPath();
    path.id = id;
    return path;
}

/// The card path of a directory entry resolved against the application's path; empty when unusable.
template <class PathOrObjects>
bool directoryPath(const PathOrObjects* entry, const CardApplication& application, ObjectPath& out)
{
    if (!entry || entry->choiceId != PathOrObjects::pathCid || !entry->path) return false;
    ObjectPath path = application.getPath();
    bool understood = false;
    pkcs15map::pathToIsoPath(entry->path, path, understood);
    if (!understood) return false;
    out = path;
    return true;
}

bool hasPassword(const CardProfile& profile, int purpose)
{
    return std::any_of(profile.globalCredentials.begin(), profile.globalCredentials.end(), [&](const auto& c) {
        return c && dynamic_cast<const datamodel::PasswordCredential*>(c.get()) && c->_secretPurpose == purpose;
    });
}

datamodel::ChallengeResponseCredential* administratorKey(const CardProfile& profile)
{
    for (const auto& c : profile.globalCredentials)
        if (auto* key = dynamic_cast<datamodel::ChallengeResponseCredential*>(c.get());
            key && key->_secretPurpose == datamodel::kPurposeSecurityOfficer)
            return key;
    return nullptr;
}

}  // namespace

uint32_t ScPkcs15Profile::getDescription(CardServiceInterface& service, CardApplication& application,
                                         CardProfile& profile)
{
    ObjectPath path({application.getAid()}, 0xEE00);
    ByteVector content;
    const uint32_t code = service.readFile(path, content, false, false);
    if (code != service_code::kSuccess || content.empty()) return code;
    try {
        const nlohmann::json json = nlohmann::json::parse(std::string(content.begin(), content.end()));
        if (!json.is_null()) {
            if (json.contains("guid") && !json["guid"].is_null()) profile.profileGuid = json["guid"].get<std::string>();
            if (json.contains("description") && !json["description"].is_null()) {
                std::string text = json["description"].get<std::string>();
                std::transform(text.begin(), text.end(), text.begin(),
                               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                profile.profileDescription = text;
            }
        }
    } catch (const nlohmann::json::exception&) {
        // A description that is not the expected JSON is ignored; the application is still built, from a
        // read that no other process takes over.
        service.forgetUndecodedFile(path);
    }
    return code;
}

void ScPkcs15Profile::adjustApplication(CardServiceInterface&, CardApplication& application, CardProfile* profile)
{
    if (profile && profileNumberFromGuid(profile->profileGuid) == 3) application.credObjectCreationPolicy = 2;
}

namespace {

/// Reads the application's EF.OD and CIAInfo (both must hold something) and names them in its technical
/// paths; what of CIAInfo decodes before a fault is used.
uint32_t readApplicationInfo(CardServiceInterface& service, CardApplication& application, ByteVector& od,
                             asn::CIAInfo& ciaInfo)
{
    ByteVector ciaInfoBytes;
    if (const uint32_t code = readTolerated(service, applicationFile(application, 0x5031), od); code) return code;
    if (od.empty()) {
        service.noteReadFault(applicationFile(application, 0x5031));
        return service_code::kGenericFailure;
    }
    if (const uint32_t code = readTolerated(service, applicationFile(application, 0x5032), ciaInfoBytes); code)
        return code;
    if (ciaInfoBytes.empty()) {
        service.noteReadFault(applicationFile(application, 0x5032));
        return service_code::kGenericFailure;
    }
    try {
        pkcs15map::decodeDer(ciaInfoBytes, ciaInfo);
    } catch (const SNACC::SnaccException&) {
        // What decoded before the fault is used.
    }
    application.setTechnicalPath(tp::kOd, applicationFile(application, 0x5031));
    application.setTechnicalPath(tp::kCiaInfo, applicationFile(application, 0x5032));
    return service_code::kSuccess;
}

/// The last-update time of CIAInfo: kept in it, or in a file it names (which is read for the first
/// application).
void applyLastUpdate(CardServiceInterface& service, const asn::LastUpdate& lastUpdate, CardApplication& application,
                     CardProfile& profile, bool firstApplication)
{
    if (lastUpdate.choiceId == asn::LastUpdate::generalizedTimeCid) {
        const ByteVector time = pkcs15map::asnStringBytes(lastUpdate.generalizedTime);
        if (firstApplication && !time.empty()) profile.lastUpdate = time;
        return;
    }
    if (lastUpdate.choiceId != asn::LastUpdate::referencedTimeCid || !lastUpdate.referencedTime ||
        lastUpdate.referencedTime->choiceId != asn::ReferencedValue::pathCid)
        return;
    ObjectPath path = application.getPath();
    bool understood = false;
    pkcs15map::pathToIsoPath(lastUpdate.referencedTime->path, path, understood);
    if (!understood) return;
    if (path.adfList.empty()) path.adfList.push_back(application.getAid());
    if (path.isEmpty()) return;
    application.setTechnicalPath(tp::kLastUpdate, path);
    ByteVector content;
    service.readFile(path, content, false, false);
    if (!content.empty() && firstApplication) {
        profile.lastUpdate = content;
        profile.lastUpdatePath = path;
    }
}

/// The card's identity and the application's name and write protection from CIAInfo.
void applyCiaInfo(CardServiceInterface& service, const asn::CIAInfo& ciaInfo, CardApplication& application,
                  CardProfile& profile, bool firstApplication)
{
    if (ciaInfo.serialNumber && ciaInfo.serialNumber->Len() > 0)
        profile.serialNumber.assign(ciaInfo.serialNumber->c_ustr(),
                                    ciaInfo.serialNumber->c_ustr() + ciaInfo.serialNumber->Len());
    if (ciaInfo.manufacturerID && !ciaInfo.manufacturerID->empty())
        profile.manufacturerID = core::wstringToUtf8(*ciaInfo.manufacturerID);
    if (ciaInfo.label && !ciaInfo.label->empty()) application.name = core::wstringToUtf8(*ciaInfo.label);
    application.readOnly = pkcs15map::bitSet(ciaInfo.cardflags, 0);
    if (ciaInfo.lastUpdate) applyLastUpdate(service, *ciaInfo.lastUpdate, application, profile, firstApplication);
}

/// Names the directory files that EF.OD lists in the application's technical paths; false when EF.OD does not
/// decode.
bool readObjectDirectory(const ByteVector& od, CardApplication& application)
{
    // EF.OD is a bare series of CIOChoice records: read it as an indefinite-length SEQUENCE OF.
    ByteVector wrapped(od.size() + 4, 0x00);
    wrapped[0] = 0x30;
    wrapped[1] = 0x80;
    std::copy(od.begin(), od.end(), wrapped.begin() + 2);
    asn::ODContent odContent;
    try {
        pkcs15map::decodeDer(wrapped, odContent);
    } catch (const SNACC::SnaccException&) {
        return false;
    }
    int authRecords = 0;
    for (const asn::CIOChoice& choice : odContent) {
        ObjectPath path;
        const char* name = nullptr;
        bool found = false;
        switch (choice.choiceId) {
            case asn::CIOChoice::privateKeysCid:
                name = tp::kPrkd, found = directoryPath(choice.privateKeys, application, path);
                break;
            case asn::CIOChoice::publicKeysCid:
                name = tp::kPukd, found = directoryPath(choice.publicKeys, application, path);
                break;
            case asn::CIOChoice::secretKeysCid:
                name = tp::kSkd, found = directoryPath(choice.secretKeys, application, path);
                break;
            case asn::CIOChoice::certificatesCid:
                name = tp::kCd, found = directoryPath(choice.certificates, application, path);
                break;
            case asn::CIOChoice::trustedCertificatesCid:
                name = tp::kTrustedCd, found = directoryPath(choice.trustedCertificates, application, path);
                break;
            case asn::CIOChoice::usefulCertificatesCid:
                name = tp::kUsefulCd, found = directoryPath(choice.usefulCertificates, application, path);
                break;
            case asn::CIOChoice::dataContainerObjectsCid:
                name = tp::kDcod, found = directoryPath(choice.dataContainerObjects, application, path);
                break;
            case asn::CIOChoice::authObjectsCid:
                found = directoryPath(choice.authObjects, application, path);
                if (found) name = authRecords == 0 ? tp::kAod : authRecords == 1 ? tp::kAodPlus : nullptr;
                if (found) ++authRecords;
                break;
            default:
                break;
        }
        // setTechnicalPath keeps the first record of a kind.
        if (found && name) application.setTechnicalPath(name, path);
    }
    return true;
}

/// The objects of an application's directory files, read before they join the application.
struct ApplicationObjects
{
    pkcs15map::PrivateKeys privateKeys;
    pkcs15map::PublicKeys publicKeys;
    pkcs15map::Certificates certificates;
    pkcs15map::Certificates trusted;
    pkcs15map::Certificates useful;
    pkcs15map::SecretKeys secretKeys;

    void moveInto(CardApplication& application)
    {
        for (auto& k : publicKeys) application.addPublicKey(std::move(k));
        for (auto& k : privateKeys) application.addPrivateKey(std::move(k));
        for (auto& c : certificates) application.addCertificate(std::move(c));
        for (auto& c : trusted) application.addTrustedCertificate(std::move(c));
        for (auto& c : useful) application.addUsefulCertificate(std::move(c));
        for (auto& k : secretKeys) application.addSecretKey(std::move(k));
    }
};

/// Reads the key and certificate directories of the application; trusted and useful certificates are marked
/// as such.
uint32_t readApplicationObjects(CardServiceInterface& service, const CardApplication& application,
                                const pkcs15map::MechanismMap& references, const pkcs15map::Credentials& credentials,
                                const pkcs15map::CredentialList& credentialList, ApplicationObjects& objects)
{
    const ObjectPath base = application.getPath();
    ByteVector content;
    if (const uint32_t code = readTolerated(service, application.getTechnicalPath(tp::kPrkd), content); code)
        return code;
    objects.privateKeys = pkcs15map::decodePrkdf(content, base, references, &credentialList);
    if (const uint32_t code = readTolerated(service, application.getTechnicalPath(tp::kPukd), content); code)
        return code;
    objects.publicKeys = pkcs15map::decodePukdf(content, base, references, &credentialList);
    if (const uint32_t code = readTolerated(service, application.getTechnicalPath(tp::kCd), content); code) return code;
    objects.certificates = pkcs15map::decodeCdf(content, base, &credentialList);
    if (const ObjectPath path = application.getTechnicalPath(tp::kTrustedCd); path.id != 0) {
        if (const uint32_t code = readTolerated(service, path, content); code) return code;
        objects.trusted = pkcs15map::decodeCdf(content, base, &credentialList);
        for (auto& c : objects.trusted) {
            c->setTrusted(true);
            c->setCategory(datamodel::CertificateObject::kTrustedCategory);
        }
    }
    if (const ObjectPath path = application.getTechnicalPath(tp::kUsefulCd); path.id != 0) {
        if (const uint32_t code = readTolerated(service, path, content); code) return code;
        objects.useful = pkcs15map::decodeCdf(content, base, &credentialList);
        for (auto& c : objects.useful) c->setCategory(datamodel::CertificateObject::kUsefulCategory);
    }
    if (const ObjectPath path = application.getTechnicalPath(tp::kSkd); path.id != 0) {
        if (const uint32_t code = readTolerated(service, path, content); code) return code;
        objects.secretKeys = pkcs15map::decodeSkdf(content, base, references, credentials);
    }
    return service_code::kSuccess;
}

/// An administrator key that the card itself declares learns its card reference and size from the secret key
/// of the same identifier.
void completeAdministratorKeys(CardProfile& profile, const pkcs15map::SecretKeys& secretKeys)
{
    for (const auto& c : profile.globalCredentials) {
        auto* key = dynamic_cast<datamodel::ChallengeResponseCredential*>(c.get());
        if (!key) continue;
        for (const auto& secret : secretKeys) {
            if (secret->getId() != key->keyId) continue;
            key->_cardCredentialID = static_cast<uint8_t>(secret->path.id & 0xFF);
            key->keySize = secret->keySize;
            key->keyAlgoID = secret->getKeyType();
        }
    }
}

bool hasSignatureKey(const pkcs15map::PrivateKeys& privateKeys)
{
    return std::any_of(privateKeys.begin(), privateKeys.end(),
                       [](const auto& k) { return k->keyOperations.test(kNonRepudiationBit); });
}

/// The virtual "Signature PIN": the user PIN under another number (`number`), which the signature keys' access
/// rules then name. Nothing without a user PIN.
void addSignaturePin(const CardProfile& profile, CardApplication& application, pkcs15map::PrivateKeys& privateKeys,
                     uint8_t number)
{
    datamodel::PasswordCredential* userPin = nullptr;
    for (const auto& c : profile.globalCredentials)
        if (auto* p = dynamic_cast<datamodel::PasswordCredential*>(c.get());
            p && p->_secretPurpose == datamodel::kPurposeUserPin) {
            userPin = p;
            break;
        }
    if (!userPin) return;
    auto pin =
        std::make_unique<datamodel::PasswordCredential>(datamodel::kPurposeLocalPin, number, userPin->_cardCredentialID,
                                                        "Signature PIN", false, userPin->_pinAttribute);
    pin->_virtualPin = true;
    const uint8_t id = pin->_credentialID;
    application.addLocalCredential(std::move(pin));
    for (auto& k : privateKeys) {
        if (!k->keyOperations.test(kNonRepudiationBit)) continue;
        auto access = k->getKeyOperationAccess();
        const auto it = access.find(kNonRepudiationBit);
        if (it == access.end()) continue;
        it->second._acByte = 1;
        it->second._credentialID = id;
        it->second._credentialAltID = 0;
        k->setKeyOperationAccess(access);
    }
}

}  // namespace

uint32_t ScPkcs15Profile::readCredentials(CardServiceInterface& service, CardApplication& application,
                                          CardProfile& profile, pkcs15map::Credentials& credentials,
                                          bool& localCredential)
{
    ByteVector aod;
    ByteVector aodPlus;
    if (const uint32_t code = readTolerated(service, application.getTechnicalPath(tp::kAod), aod); code) return code;
    const ObjectPath aodPlusPath = application.getTechnicalPath(tp::kAodPlus);
    if (aodPlusPath.id != 0)
        if (const uint32_t code = readTolerated(service, aodPlusPath, aodPlus); code) return code;

    pkcs15map::indexAuthObjects(aod, authIdMap, keyReferenceMap);
    pkcs15map::indexAuthObjects(aodPlus, authIdMap, keyReferenceMap);

    const ObjectPath base = application.getPath();
    credentials = pkcs15map::decodeAodf(aod, authIdMap, keyReferenceMap, base);
    if (!aodPlus.empty())
        for (auto& c : pkcs15map::decodeAodf(aodPlus, authIdMap, keyReferenceMap, base))
            credentials.push_back(std::move(c));
    localCredential = false;
    for (const auto& c : credentials) {
        if (!c) continue;
        if (c->_local) {
            application.addLocalCredential(c->clone());
            localCredential = true;
        } else {
            profile.addGlobalCredential(c->clone());
        }
    }
    return service_code::kSuccess;
}

uint32_t ScPkcs15Profile::buildCardProfile(CardServiceInterface& service, CardApplication& application,
                                           CardProfile& profile, bool firstApplication)
{
    CardCapabilities capabilities;
    if (const uint32_t code = service.getCapabilities(capabilities); code != service_code::kSuccess) return code;

    if (firstApplication) {
        const uint32_t code = getDescription(service, application, profile);
        if (code != service_code::kSuccess && code != service_code::kNotFound &&
            code != service_code::kConditionsOfUse && code != kSecurityNotSatisfied)
            return code;
    }

    ByteVector od;
    asn::CIAInfo ciaInfo;
    if (const uint32_t code = readApplicationInfo(service, application, od, ciaInfo); code) return code;
    applyCiaInfo(service, ciaInfo, application, profile, firstApplication);

    const pkcs15map::MechanismMap references = pkcs15map::readAlgorithmReferences(ciaInfo.supportedAlgorithms);
    if (!application.readOnly && profile.mechanismReference.empty()) profile.mechanismReference = references;
    application.mergeCryptoMechanisms(
        pkcs15map::buildMechanisms(ciaInfo, static_cast<std::int64_t>(capabilities.maxEcKeySize),
                                   static_cast<std::int64_t>(capabilities.maxRsaKeySize)));

    if (!readObjectDirectory(od, application)) return service_code::kGenericFailure;

    pkcs15map::Credentials credentials;
    bool localCredential = false;
    if (const uint32_t code = readCredentials(service, application, profile, credentials, localCredential); code)
        return code;
    const pkcs15map::CredentialList credentialList = pkcs15map::credentialList(credentials);

    const bool administratorPresent = administratorKey(profile) != nullptr;
    if (!administratorPresent && capabilities.firstLength >= 0x100 && (capabilities.firstLength & 0xFF) == 0)
        addAdministratorKey(profile);

    ApplicationObjects objects;
    if (const uint32_t code =
            readApplicationObjects(service, application, references, credentials, credentialList, objects);
        code)
        return code;
    if (administratorPresent) completeAdministratorKeys(profile, objects.secretKeys);

    // A card whose signature key has no PIN of its own signs under a virtual "Signature PIN" that is the
    // user PIN under another number.
    if (!localCredential && !hasPassword(profile, datamodel::kPurposeLocalPin) &&
        hasSignatureKey(objects.privateKeys) && service.getSettings().flags[kSignatureFlagIndex] == 0)
        addSignaturePin(profile, application, objects.privateKeys, static_cast<uint8_t>(authIdMap.size() + 15));
    objects.moveInto(application);

    if (const ObjectPath path = application.getTechnicalPath(tp::kDcod); path.id != 0) {
        ByteVector content;
        if (const uint32_t code = readTolerated(service, path, content); code) return code;
        const ObjectPath base = application.getPath();
        for (auto& d : pkcs15map::decodeDodf(content, base, credentials)) application.addOpaqueDataObject(std::move(d));
    }

    if (!firstApplication) return service_code::kSuccess;
    const uint32_t extra = readExtraData(service, application);
    adjustApplication(service, application, &profile);
    return extra == service_code::kNotFound || extra == kSecurityNotSatisfied ? service_code::kSuccess : extra;
}

std::unique_ptr<CardProfile> ScPkcs15Profile::buildFromService(CardServiceInterface& service)
{
    auto profile = std::make_unique<CardProfile>(kCardLabel);
    ByteVector dir;
    uint32_t code = service.readFile(ObjectPath(0x2F00), dir, false, false);
    if (code != service_code::kSuccess || dir.size() < 5) {
        if (service.selectApplication(false) != service_code::kSuccess) service.selectApplication(true);
        dir.clear();
        code = service.readFile(ObjectPath(0x2F00), dir, false, false);
        // A card left inside a directory by an earlier user: EF.DIR lives in the MF.
        if (code != service_code::kSuccess && service.selectMasterFile() == service_code::kSuccess) {
            dir.clear();
            code = service.readFile(ObjectPath(0x2F00), dir, false, false);
        }
        if (code != service_code::kSuccess) return nullptr;
    }
    applications = pkcs15map::decodeDirRecords(dir);
    // An EF.DIR that does not parse whole into application records is an answer garbled or cut short, not the
    // card's list of applications; so is one naming an application that cannot be read (below).
    bool dirFault = !pkcs15map::derObjectsWhole(dir) || applications.size() != pkcs15map::splitDerObjects(dir).size();

    bool first = true;
    for (auto& application : applications) {
        if (!application || application->name == kIdApplication) continue;
        // A dropped application must leave none of its objects behind: it is built into a scratch
        // profile whose card-wide results are taken over only when it is accepted.
        CardProfile scratch;
        scratch.label = profile->label;
        scratch.serialNumber = profile->serialNumber;
        scratch.manufacturerID = profile->manufacturerID;
        scratch.lastUpdate = profile->lastUpdate;
        scratch.lastUpdatePath = profile->lastUpdatePath;
        scratch.mechanismReference = profile->mechanismReference;
        scratch.profileGuid = profile->profileGuid;
        scratch.profileDescription = profile->profileDescription;
        for (const auto& c : profile->globalCredentials) scratch.globalCredentials.push_back(c->clone());
        const auto numbers = authIdMap;
        const auto seIds = keyReferenceMap;
        if (buildCardProfile(service, *application, scratch, first) != service_code::kSuccess) {
            dirFault = true;
            authIdMap = numbers;
            keyReferenceMap = seIds;
            application.reset();
            service.selectSecondaryApplication(false);
            continue;
        }
        scratch.applications = std::move(profile->applications);
        *profile = std::move(scratch);
        const bool atFront =
            !first && (application->name.empty() || application->name.find("Kovla") != std::string::npos);
        if (first) profile->label = application->name;
        profile->addApplication(std::move(application), atFront);
        first = false;
    }
    applications.clear();
    if (dirFault) service.forgetUndecodedFile(ObjectPath(0x2F00));
    if (first) return nullptr;
    addExtraObjects(service, profile.get());
    return profile;
}

std::unique_ptr<CardProfile> createScPkcs15Profile(CardServiceInterface& service)
{
    ScPkcs15Profile builder;
    return builder.buildFromService(service);
}

std::unique_ptr<CardProfile> createBuiltinProfile(int cardProfileNumber)
{
    return cardProfileNumber == 5 ? buildAlmeraProfile() : nullptr;
}

}  // namespace scframework::card
