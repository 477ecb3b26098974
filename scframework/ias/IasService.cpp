// The IAS-ECC card service: serial number, profile loading, random bytes, PIN status, identifier ranges and key
// references, file and directory creation with the description file kept, and the key SDOs.
#include "scframework/ias/IasService.h"

#include "scframework/card/ResultCodes.h"
#include "scframework/card/ServiceGuard.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/ias/IasProfile.h"
#include "scframework/pkcs15/ScPkcs15Profile.h"
#include "scframework/pkcs15map/FileSystemValues.h"

namespace scframework::ias {

using card::ByteVector;
using card::guardService;
using datamodel::ObjectPath;
namespace service_code = card::service_code;
namespace card_code = card::card_code;

IasService::IasService(iso7816::ApduStack* lower, const iso7816::Aid& mainAid, const iso7816::Aid& secondAid,
                       int profileId)
    : card::PKCS15Service(lower, mainAid, secondAid, profileId)
{
    // The PKCS#15 card object made by the base goes; the IAS-ECC one talks to the same stack.
    replaceCard(std::make_unique<IasCard>(lower));
    m_serialNumberKind = 1;
}

IasCard* IasService::iasCard()
{
    return dynamic_cast<IasCard*>(getCard());
}

uint32_t IasService::getCapabilities(card::CardCapabilities& out)
{
    return guardService("getCapabilities", [&]() -> uint32_t {
        card::setBaseCapabilities(out);
        out.twoFlags[0] = 0;
        out.twoFlags[1] = 0;
        out.extendedLength = 0;
        out.fileResize = 1;
        out.selectByPath = 0;
        out.serviceKind = 2;
        out.maxShortResponseLength = 256;
        out.maxExtendedResponseLength = 256;
        out.maxRsaKeySize = 2048;
        out.maxEcKeySize = 521;
        out.maxChallengeLength = 16;
        out.lastNumber = 2;
        if (card::Iso7816Card* c = getCard()) {
            out.extendedLength = c->supportsExtendedLength() ? 1 : 0;
            out.maxShortResponseLength = c->getMaxShortResponseLength();
            out.maxExtendedResponseLength = c->getMaxExtendedResponseLength();
            out.fileResize = c->supportsFileResize() ? 1 : 0;
            out.selectByPath = c->supportsSelectByPath() ? 1 : 0;
            out.maxChallengeLength = c->getMaxChallengeLength();
        }
        return service_code::kSuccess;
    });
}

namespace {
/// The serial number a D003 content holds: without its header when it is wrapped as 5A LL ... or as an
/// octet string 04 LL ..., else the whole content. `whole` is false for a 5A header whose length is not the
/// content's: an answer cut short or garbled, used for this acquisition only.
ByteVector serialNumberOf(const ByteVector& content, bool* whole = nullptr)
{
    const bool wrapped =
        content.size() > 2 && (content[0] == 0x5A || (content[0] == 0x04 && content[1] == content.size() - 2));
    if (whole) *whole = !wrapped || content[1] == content.size() - 2;
    return wrapped ? ByteVector(content.begin() + 2, content.end()) : content;
}
}  // namespace

// Whichever read of D003 comes first, the card gets one identifier: the header is taken off here too, so the
// identifier does not depend on whether the profile load could reach the file.
uint32_t IasService::readSerialNumberFile()
{
    ByteVector content;
    const ObjectPath file(kSerialNumberFile);
    if (readFile(file, content, false, false) != service_code::kSuccess) {
        selectMasterFile();
        if (readFile(file, content, false, false) != service_code::kSuccess) {
            selectApplication(false);
            if (readFile(file, content, false, false) != service_code::kSuccess) return service_code::kNotImplemented;
        }
    }
    bool whole = true;
    m_serialNumber = serialNumberOf(content, &whole);
    if (!whole) forgetUndecodedFile(file);
    return service_code::kSuccess;
}

uint32_t IasService::getSerialNumber(ByteVector& out, int& kind, int request)
{
    return guardService("getSerialNumber", [&]() -> uint32_t {
        kind = m_serialNumberKind;
        if (request == 3 && getCardProfile()) m_serialNumber = getCardProfile()->serialNumber;
        if (m_serialNumber.empty()) {
            if (const uint32_t code = readSerialNumberFile(); code != service_code::kSuccess) return code;
        }
        out = m_serialNumber;
        return service_code::kSuccess;
    });
}

uint32_t IasService::getCardIdentifier(ByteVector& out)
{
    return guardService("getCardIdentifier", [&]() -> uint32_t {
        if (m_serialNumber.empty()) {
            if (const uint32_t code = readSerialNumberFile(); code != service_code::kSuccess) return code;
        }
        out = m_serialNumber;
        return service_code::kSuccess;
    });
}

uint32_t IasService::loadCardProfile()
{
    return guardService("loadCardProfile", [&]() -> uint32_t {
        const ProfileLoadScope scope(*this);
        // The reads of 2F01 and D003 fill the file cache; their results decide nothing further. The master
        // file's files come first, the application's after the profile (which starts with EF.DIR in the master
        // file and ends in the application), so that each directory is selected once and no file twice. They
        // are named from their directory: what the caches know sends nothing to the card.
        const ByteVector master{0x3F, 0x00};
        const ByteVector application(m_mainAid.begin(), m_mainAid.end());
        ByteVector content;
        const uint32_t code = readFile(ObjectPath({master}, 0x2F01), content, false, false);
        const bool infoMissing = code == service_code::kNotFound || code == service_code::kInvalidParameter;
        auto readSerial = [&](const ByteVector& directory) {
            ByteVector serial;
            const ObjectPath path({directory}, kSerialNumberFile);
            if (readFile(path, serial, false, false) == service_code::kSuccess && !serial.empty()) {
                bool whole = true;
                m_serialNumber = serialNumberOf(serial, &whole);
                if (!whole) forgetUndecodedFile(path);
            }
        };
        readSerial(master);
        if (IasCard* c = iasCard()) c->detectExtendedLength();
        std::unique_ptr<datamodel::CardProfile> profile = card::createBuiltinProfile(m_profileId);
        if (!profile) profile = buildContentWithProfile();
        if (!application.empty()) {
            if (infoMissing) readFile(ObjectPath({application}, 0x2F01), content, false, false);
            if (m_serialNumber.empty()) readSerial(application);
        }
        if (profile) {
            setCardProfile(std::move(profile));
            return service_code::kSuccess;
        }
        return PKCS15Service::loadCardProfile();
    });
}

std::unique_ptr<datamodel::CardProfile> IasService::buildContentWithProfile()
{
    return createIasProfile(*this);
}

uint32_t IasService::generateRandom(ByteVector& out, size_t count)
{
    return guardService("generateRandom", [&]() -> uint32_t {
        if (count == 0) return service_code::kInvalidParameter;
        out.assign(count, 0);
        card::Iso7816Card* c = getCard();
        if (!c) return service_code::kNotSupported;
        ByteVector all;
        all.reserve(count + 16);
        for (size_t block = 0; block < (count + 15) / 16; ++block) {
            ByteVector piece(16);
            if (c->getChallenge(piece, 16) != card_code::kSuccess) {
                core::secureZero(all.data(), all.size());
                return service_code::kGenericFailure;
            }
            all.insert(all.end(), piece.begin(), piece.end());
        }
        for (size_t i = 0; i < count && i < all.size(); ++i) out[i] = all[i];
        core::secureZero(all.data(), all.size());
        return service_code::kSuccess;
    });
}

uint32_t IasService::getChallenge(uint8_t reference, ByteVector& out)
{
    return guardService("getChallenge", [&]() -> uint32_t {
        const auto it = m_credentials.find(reference);
        if (it == m_credentials.end() || !it->second) return service_code::kInvalidParameter;
        card::Iso7816Card* c = getCard();
        if (!c) return service_code::kGenericFailure;
        const auto* response = dynamic_cast<const datamodel::ChallengeResponseCredential*>(it->second);
        const uint32_t algorithm =
            response && response->keyAlgoID == datamodel::ChallengeResponseCredential::kAlgorithmAes ? 0x0F : 0x9C;
        if (out.empty()) out.resize(c->getMaxChallengeLength());
        return c->getChallengeForKey(it->second->_cardCredentialID, algorithm, out) == card_code::kSuccess
                   ? service_code::kSuccess
                   : service_code::kGenericFailure;
    });
}

uint32_t IasService::readPinInfo(uint8_t reference, card::PinInfo& info)
{
    return guardService("readPinInfo", [&]() -> uint32_t {
        info.firstLengthLimit = -1;
        info.secondLengthLimit = -1;
        const auto it = m_credentials.find(reference);
        if (it == m_credentials.end() || !it->second) return service_code::kInvalidParameter;
        IasCard* c = iasCard();
        if (!c) return service_code::kGenericFailure;
        datamodel::Credential& credential = *it->second;
        uint32_t result = CardService::readPinInfo(reference, info);
        bool biometric = false;
        switch (credential._secretType) {
            case 0: {
                const datamodel::CardProfile* profile = getCardProfile();
                if (profile && card::profileNumberFromGuid(profile->profileGuid) == 5) {
                    if (!credential._local) result = selectMasterFile();
                    if (result != service_code::kSuccess) return toServiceError(card_code::kGeneralFailure);
                }
                break;
            }
            case 1:
            case 3:
            case 4:
                biometric = true;
                break;
            default:
                return result;
        }
        uint8_t tries = 0;
        uint8_t limit = 0;
        uint16_t counterRemaining = 0;
        uint16_t counterLimit = 0;
        uint8_t lifeCycle = 0;
        auto ask = [&]() {
            return biometric ? c->getResetCodeSdoInfo(credential._cardCredentialID, tries, limit, counterRemaining,
                                                      counterLimit, lifeCycle)
                             : c->getPinSdoInfo(credential._cardCredentialID, tries, limit, counterRemaining,
                                                counterLimit, lifeCycle);
        };
        uint32_t code = ask();
        if (code == card_code::kNotFound) {
            selectMasterFile();
            selectFile(credential._path, true);
            code = ask();
        }
        if (code != card_code::kSuccess) return toServiceError(code);
        info.triesLeft = tries;
        info.maxTries = limit;
        info.firstLengthLimit = static_cast<int16_t>(counterLimit);
        info.secondLengthLimit = static_cast<int16_t>(counterRemaining);
        if (lifeCycle == 0x04)
            info.lifeCycleState = 3;
        else if (lifeCycle == 0x05)
            info.lifeCycleState = 2;
        else if (lifeCycle == 0x0C)
            info.lifeCycleState = 4;
        return result;
    });
}

// ---- identifier ranges and key references

namespace {
ByteVector firstComponent(const ObjectPath& path)
{
    return path.adfList.empty() ? ByteVector() : path.adfList.front();
}

// The card sets bit 8 of a key's reference while a directory file may list the key without it (1 for the card's
// 0x81): both name the same SDO, so the SDO number is compared.
template <class List>
bool usedBy(const List& keys, uint16_t candidate, int keyType)
{
    for (const auto& key : keys)
        if (key && (key->path.id & 0x1F) == (candidate & 0x1F) && key->getKeyType() == keyType) return true;
    return false;
}
}  // namespace

bool IasService::allocateKeyReference(const datamodel::KeyObject& key, uint8_t& out)
{
    bool first = false;
    datamodel::CardApplication* app = findApplication(firstComponent(key.path), first);
    if (!app) return false;
    const int type = key.getKeyType();
    card::IdRange range;
    bool secret = false;
    if (type == 1 || type == 2)
        range = getKeyReferenceRange();
    else if (type == 5 || type == 6) {
        range = getSecretKeyReferenceRange();
        secret = true;
    } else
        return false;
    const bool empty = secret ? app->secretKeys.empty() : (app->publicKeys.empty() && app->privateKeys.empty());
    if (empty) {
        out = static_cast<uint8_t>(range.first);
        return true;
    }
    for (uint32_t candidate = range.first; candidate <= range.last; ++candidate) {
        const auto id = static_cast<uint16_t>(candidate);
        const bool used = secret ? usedBy(app->secretKeys, id, type)
                                 : (usedBy(app->publicKeys, id, type) || usedBy(app->privateKeys, id, type));
        if (!used) {
            out = static_cast<uint8_t>(candidate);
            return true;
        }
    }
    return false;
}

void IasService::registerKeyReference(datamodel::KeyObject& key)
{
    bool first = false;
    datamodel::CardApplication* app = findApplication(firstComponent(key.path), first);
    if (!app) return;
    const std::vector<unsigned char> id = key.getId();
    auto takeFrom = [&](const auto& list) {
        for (const auto& partner : list)
            if (partner && partner->getId() == id) {
                key.path = partner->path;
                // A public key this system made lies in a file of its own, "4Cxx" for the key reference xx: the
                // private key takes the reference, not the file.
                if (partner->valueInFile && (partner->path.id & 0xFF00) == 0x4C00)
                    key.path.id = static_cast<uint16_t>(partner->path.id & 0xFF);
            }
    };
    if (key.getObjectType() == datamodel::kPrivateKeyType)
        takeFrom(app->publicKeys);
    else if (key.getObjectType() == datamodel::kPublicKeyType)
        takeFrom(app->privateKeys);
}

std::unique_ptr<card::CardServiceInterface> createIasService(iso7816::ApduStack* lower, const iso7816::Aid& mainAid,
                                                             const iso7816::Aid& secondAid)
{
    return std::make_unique<IasService>(lower, mainAid, secondAid, 0);
}

}  // namespace scframework::ias
