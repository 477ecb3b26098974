// CardService: selection, dispatch, cached reads, PIN operations and card cryptography of the generic service.
#include "scframework/card/CardService.h"

#include <cstdio>
#include <ctime>

#include "scframework/card/ServiceGuard.h"
#include "scframework/core/PinBlock.h"
#include "scframework/core/StringUtils.h"
#include "scframework/datamodel/DataModelArchive.h"
#include "scframework/framework-crypto/Random.h"
#include "scframework/iso7816/BiometricTemplates.h"
#include "scframework/iso7816/PinPad.h"
#include "scframework/iso7816/Templates.h"

namespace scframework::card {

using datamodel::BiometricCredential;
using datamodel::ChallengeResponseCredential;
using datamodel::Credential;
using datamodel::ObjectPath;
using datamodel::PasswordCredential;
using Secret = core::IntBuffer<unsigned char>;

namespace {
constexpr DWORD kResetCardDisposition = 1;  // SCARD_RESET_CARD

bool isBiometricKind(int type)
{
    return type == 1 || type == 3 || type == 4 || type == 6;
}

core::PinEncoding pinEncodingOf(const datamodel::PinAttribute& a)
{
    core::PinEncoding e;
    if (a.format == 0 && a.padded)
        e.encoding = core::kPinEncodingBcd;
    else if ((a.format == 1 || a.format == 2) && a.padded && a.paddingChar == 0xFF)
        e.encoding = core::kPinEncodingPadded;
    else
        e.encoding = core::kPinEncodingAscii;
    e.minLength = a.minSize;
    e.maxLength = a.maxSize;
    e.paddedLength = a.reservedSize;
    e.caseSensitive = a.caseSensitive ? 1 : 0;
    return e;
}

bool lengthOutside(const datamodel::PinAttribute& a, size_t n)
{
    return n < a.minSize || (a.maxSize != 0 && n > a.maxSize);
}

SecretPtr protect(const Secret& clear)
{
    return core::ProtectedBuffer::create(clear.data(), clear.size());
}

std::string hexText(const unsigned char* data, size_t n)
{
    std::string out;
    char hex[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", data[i]);
        out += hex;
    }
    return out;
}

/// The key-operation shape: input copied into a wiped buffer, output replaced only on success.
template <class Call>
uint32_t keyOperation(CardService& service, const ByteVector& input, ByteVector& out, Call call)
{
    if (!service.getCard()) return service_code::kGenericFailure;
    ByteVector copy(input);
    ByteVector result;
    const uint32_t code = call(copy, result);
    core::secureZero(copy.data(), copy.size());
    if (code == card_code::kSuccess) {
        core::secureZero(out.data(), out.size());
        out = std::move(result);
    }
    core::secureZero(result.data(), result.size());
    return service.toServiceError(code);
}
}  // namespace

CardService::CardService(iso7816::ApduStack* lower, const iso7816::Aid& mainAid, const iso7816::Aid& secondAid,
                         int profileId)
    : m_profileId(profileId), m_mainAid(mainAid), m_secondAid(secondAid), m_card(std::make_unique<Iso7816Card>(lower))
{
}

CardService::~CardService()
{
    m_credentials.clear();
    m_mechanisms.clear();
    m_cache = {};
    m_card.reset();
    m_profile.reset();
}

void CardService::installCardProfile(std::unique_ptr<datamodel::CardProfile> profile)
{
    m_credentials.clear();
    m_mechanisms.clear();
    m_defaultCredentials.clear();
    m_profile = std::move(profile);
    if (!m_profile) return;
    for (const auto& c : m_profile->globalCredentials)
        if (c) m_credentials.emplace(c->_credentialID, c.get());
    for (const auto& app : m_profile->applications) {
        if (!app) continue;
        for (const auto& c : app->localCredentials)
            if (c) m_credentials.emplace(c->_credentialID, c.get());
        for (const auto& [id, mechanism] : app->cryptoMechanisms) m_mechanisms.emplace(id, mechanism);
    }
}

uint32_t CardService::loadCardProfile()
{
    if (m_profile) return 0;
    if (std::unique_ptr<datamodel::CardProfile> builtin = builtinProfile()) {
        installCardProfile(std::move(builtin));
        return 0;
    }
    // No profile: the two PINs every card of the family has, local to the application, and the mechanisms of
    // its RSA and EC keys. Keys already in the maps are kept.
    datamodel::PinAttribute pin;
    pin.minSize = 4;
    pin.maxSize = 12;
    pin.reservedSize = 12;
    pin.format = datamodel::PinAttribute::kAsciiNumeric;
    pin.caseSensitive = true;
    pin.padded = true;
    pin.paddingChar = 0xFF;
    pin.initialized = true;
    pin.contextDependent = false;
    pin.changeDelay = 0;
    pin.lastChangeTime = core::toLocalTime(std::time(nullptr));
    const struct
    {
        int purpose;
        uint8_t id;
        const char* label;
    } defaults[] = {{0, 1, "User PIN"}, {3, 2, "Admin PIN"}};
    for (const auto& d : defaults) {
        if (m_credentials.count(d.id)) continue;
        m_defaultCredentials.push_back(
            std::make_unique<datamodel::PasswordCredential>(d.purpose, d.id, d.id, d.label, true, pin));
        m_credentials.emplace(d.id, m_defaultCredentials.back().get());
    }
    m_mechanisms.emplace(3u, datamodel::CryptoMechanism(1024, 2048, {0, 1, 3, 5}));
    m_mechanisms.emplace(0x1041u, datamodel::CryptoMechanism(384, 521, {3, 5}));
    return 0;
}

void CardService::getCacheKeyPrefix(std::string& out)
{
    const iso7816::Aid aid = getApplicationAid();
    out = hexText(aid.data(), aid.size());
}

uint32_t CardService::getPlatformName(std::string& out)
{
    return guardService("getPlatformName", [&]() -> uint32_t {
        out = platformName(getApplicationType(), m_profileId);
        return service_code::kSuccess;
    });
}

// ---- identity

void CardService::exportJson(int part, std::string& out)
{
    // An archive that cannot be written leaves no half text behind.
    const uint32_t rc = guardService("exportJson", [&]() -> uint32_t {
        if (part == 0)
            out = datamodel::saveCredentialMapJson(m_credentials);
        else if (part == 1)
            out = datamodel::saveCardProfileJson(m_profile.get());
        return service_code::kSuccess;
    });
    if (rc != service_code::kSuccess) out.clear();
}

uint32_t CardService::getCapabilities(CardCapabilities& out)
{
    return guardService("getCapabilities", [&]() -> uint32_t {
        out.firstLength = 256;
        out.flags[0] = 1;
        out.flags[1] = 0;
        out.flags[2] = 1;
        out.flags[3] = 1;
        out.count = 1;
        out.flag = 0;
        out.serviceKind = 3;
        if (m_card) {
            out.extendedLength = m_card->supportsExtendedLength() ? 1 : 0;
            out.selectByPath = m_card->supportsSelectByPath() ? 1 : 0;
            out.maxShortResponseLength = m_card->getMaxShortResponseLength();
            out.maxExtendedResponseLength = m_card->getMaxExtendedResponseLength();
            out.maxChallengeLength = m_card->getMaxChallengeLength();
        } else {
            out.extendedLength = 1;
            out.selectByPath = 0;
            out.maxShortResponseLength = 256;
            out.maxExtendedResponseLength = 65536;
            out.maxChallengeLength = 16;
        }
        return service_code::kSuccess;
    });
}

uint32_t CardService::getSerialNumber(ByteVector& out, int& kind, int)
{
    return guardService("getSerialNumber", [&]() -> uint32_t {
        if (m_serialNumber.empty()) return service_code::kNotImplemented;
        kind = m_serialNumberKind;
        out = m_serialNumber;
        return service_code::kSuccess;
    });
}

uint32_t CardService::getCardIdentifier(ByteVector& out)
{
    return guardService("getCardIdentifier", [&]() -> uint32_t {
        if (m_cardIdentifier.empty()) return service_code::kNotImplemented;
        out = m_cardIdentifier;
        return service_code::kSuccess;
    });
}

namespace {
/// Suspends secure messaging on a stack for a scope.
class SmSuspension
{
public:
    explicit SmSuspension(iso7816::ApduStack* stack) : m_stack(stack)
    {
        if (m_stack) m_stack->disableSm();
    }
    ~SmSuspension()
    {
        if (m_stack) m_stack->enableSm();
    }
    SmSuspension(const SmSuspension&) = delete;
    SmSuspension& operator=(const SmSuspension&) = delete;

private:
    iso7816::ApduStack* m_stack;
};
}  // namespace

uint32_t CardService::getPlatformVersion(int32_t& out)
{
    return guardService("getPlatformVersion", [&]() -> uint32_t {
        if (!m_card) return service_code::kGenericFailure;
        SmSuspension suspended(lowerStack());
        uint32_t result = selectAid(kCardManagerAid, true);
        if (result == service_code::kNotFound) result = selectAid(kCardManagerAidAlt, true);
        if (result == service_code::kSuccess) {
            ByteVector data;
            if (m_card->getData(0xDF64, data, false) == card_code::kSuccess) {
                if (data.size() == 3)
                    out = (data[0] << 16) | (data[1] << 8) | data[2];
                else if (data.size() == 2)
                    out = (data[0] << 8) | data[1];
            }
        }
        selectApplication(false);
        return result;
    });
}

uint32_t CardService::getCardIdentificationData(ByteVector& cplc, ByteVector& identification,
                                                ByteVector& commercialVersion)
{
    return guardService("getCardIdentificationData", [&]() -> uint32_t {
        if (!m_card) return service_code::kGenericFailure;
        SmSuspension suspended(lowerStack());
        auto fill = [this](const char* key, ByteVector& out, const std::function<uint32_t(ByteVector&)>& read) {
            if (m_cache.get) m_cache.get(key, out);
            if (!out.empty()) return;
            ByteVector data;
            if (read(data) != card_code::kSuccess) return;
            out = data;
            if (m_cache.add) m_cache.add(key, data);
        };
        fill("CPLC", cplc, [this](ByteVector& d) { return m_card->getCplcData(d); });
        fill("CardIdentificationData", identification,
             [this](ByteVector& d) { return m_card->getData(0xDF52, d, false); });
        fill("PlatformCommercialVersion", commercialVersion,
             [this](ByteVector& d) { return m_card->getData(0xDF66, d, false); });
        return service_code::kSuccess;
    });
}

namespace {
void fillText(std::optional<std::string>& member, const std::string& value)
{
    if (member && member->empty()) *member = value;
}
}  // namespace

uint32_t CardService::readIdentityData(IdentityData& r)
{
    return guardService("readIdentityData", [&]() -> uint32_t {
        fillText(r.dataSource, "ICAO");
        const bool wantsMrz = r.documentCode || r.documentType || r.issuingState || r.documentNumber ||
                              r.documentNumberWithOptionalData || r.dateOfBirth || r.sex || r.fullName || r.surname ||
                              r.givenNames || r.dateOfExpiry || r.nationality || r.optionalData || r.mrzText;
        if (wantsMrz) {
            ByteVector file;
            if (readFile(ObjectPath(0x0001), file, false, false) == service_code::kSuccess) {
                const std::string text = icao::parseDg1(file)->mrz;
                fillText(r.mrzText, text);
                icao::MrzData mrz;
                if (!text.empty() && mrz.parse(text)) {
                    fillText(r.documentCode, mrz.documentCode);
                    fillText(r.documentType, mrz.documentTypeName());
                    fillText(r.issuingState, mrz.issuingState);
                    fillText(r.documentNumber, mrz.documentNumber);
                    fillText(r.documentNumberWithOptionalData, mrz.documentNumber + mrz.optionalData);
                    fillText(r.optionalData, mrz.optionalData);
                    fillText(r.dateOfBirth, mrz.dateOfBirth);
                    if (mrz.sexCharacter != ' ') fillText(r.sex, std::string(1, mrz.sexCharacter));
                    fillText(r.dateOfExpiry, mrz.dateOfExpiry);
                    fillText(r.nationality, mrz.nationality);
                    fillText(r.surname, mrz.primaryIdentifier);
                    fillText(r.givenNames, mrz.secondaryIdentifier);
                    fillText(r.fullName, mrz.secondaryIdentifier + " " + mrz.primaryIdentifier);
                }
            }
        }
        // The image groups are read and decoded when asked for; the record keeps nothing of them.
        auto readGroup = [this](uint16_t fid) {
            ByteVector file;
            if (readFile(ObjectPath(fid), file, false, false) != service_code::kSuccess) return ByteVector();
            return file;
        };
        if (r.facialImage) icao::parseDg2(readGroup(0x0002));
        if (r.fingerprints) icao::parseDg3(readGroup(0x0003));
        if (r.irisImage) icao::parseDg4(readGroup(0x0004));
        if (r.displayedPortrait) icao::parseDg5(readGroup(0x0005));
        if (r.displayedSignature) icao::parseDg7(readGroup(0x0007));
        if (r.wantsAdditionalDetails()) icao::parseDg7(readGroup(0x000B));
        return service_code::kSuccess;
    });
}

// ---- versions

uint32_t CardService::getAppletVersion(int32_t& out)
{
    return guardService("getAppletVersion", [&]() -> uint32_t {
        std::string prefix;
        getCacheKeyPrefix(prefix);
        const std::string key = "!" + prefix + "!AppletVersion";
        ByteVector cached;
        if (m_cache.get && m_cache.get(key, cached) && cached.size() >= 4) {
            out = static_cast<int32_t>(uint32_t(cached[0]) | (uint32_t(cached[1]) << 8) | (uint32_t(cached[2]) << 16) |
                                       (uint32_t(cached[3]) << 24));
            return service_code::kSuccess;
        }
        if (m_appletVersion != 0) {
            out = m_appletVersion;
            return service_code::kSuccess;
        }
        if (!m_card) return service_code::kNotImplemented;
        uint32_t version = 0;
        uint32_t code = m_card->getAppletVersion(version);
        if (code == card_code::kGeneralFailure || code == card_code::kNotFound) {
            selectApplication(false);
            code = m_card->getAppletVersion(version);
        }
        if (code == card_code::kWrongParameters) {
            selectApplication(true);
            code = m_card->getAppletVersion(version);
        }
        if (code != card_code::kSuccess) return service_code::kNotImplemented;
        m_appletVersion = static_cast<int32_t>(version);
        out = m_appletVersion;
        if (m_cache.add)
            m_cache.add(key, {static_cast<unsigned char>(version), static_cast<unsigned char>(version >> 8),
                              static_cast<unsigned char>(version >> 16), static_cast<unsigned char>(version >> 24)});
        return service_code::kSuccess;
    });
}

namespace {
template <class Read>
uint32_t cachedVersion(CardService& service, const CardCacheCallbacks& cache, const char* name, ByteVector& out,
                       Read read)
{
    std::string prefix;
    service.getCacheKeyPrefix(prefix);
    const std::string key = "!" + prefix + "!" + name;
    ByteVector cached;
    if (cache.get && cache.get(key, cached) && !cached.empty()) {
        out = cached;
        return service_code::kSuccess;
    }
    Iso7816Card* card = service.getCard();
    if (!card) return service_code::kNotImplemented;
    ByteVector data;
    uint32_t code = read(*card, data);
    if (code == card_code::kGeneralFailure || code == card_code::kWrongParameters) {
        service.selectApplication(true);
        code = read(*card, data);
    }
    if (code != card_code::kSuccess) return service_code::kNotImplemented;
    out = data;
    if (cache.add) cache.add(key, data);
    return service_code::kSuccess;
}
}  // namespace

uint32_t CardService::getCommercialVersion(ByteVector& out)
{
    return guardService("getCommercialVersion", [&]() -> uint32_t {
        return cachedVersion(*this, m_cache, "CommencialVersion", out,
                             [](Iso7816Card& c, ByteVector& d) { return c.getCommercialVersion(d); });
    });
}

uint32_t CardService::getInternalVersion(ByteVector& out)
{
    return guardService("getInternalVersion", [&]() -> uint32_t {
        return cachedVersion(*this, m_cache, "InternalVersion", out,
                             [](Iso7816Card& c, ByteVector& d) { return c.getInternalVersion(d); });
    });
}

// ---- PIN status

uint32_t CardService::getPinStatus(uint8_t reference, PinInfo& info, bool pinPadAware)
{
    return guardService("getPinStatus", [&]() -> uint32_t {
        uint32_t result;
        iso7816::ApduStack* lower = lowerStack();
        if (pinPadAware && lower && iso7816::hasPinPad(lower->getCardHandle())) {
            // A PIN-pad reader: the counter alone, else the full status when that tells a usable count.
            if (queryPinRetries(reference, info.triesLeft) == service_code::kSuccess)
                return getPinPolicyState(reference, info.pinTimeFlag, info.pinInitialized);
            result = readPinInfo(reference, info);
            if (info.triesLeft >= 1 && info.triesLeft <= 254) return service_code::kSuccess;
        } else if (pinPadAware) {
            result = queryPinRetries(reference, info.triesLeft);
        } else {
            result = readPinInfo(reference, info);
        }
        if (result != service_code::kSuccess) return result;
        return getPinPolicyState(reference, info.pinTimeFlag, info.pinInitialized);
    });
}

uint32_t CardService::readPinInfo(uint8_t reference, PinInfo& info)
{
    const auto it = m_credentials.find(reference);
    if (it == m_credentials.end() || !it->second) return service_code::kInvalidParameter;
    if (!m_card) return service_code::kSuccess;
    Credential& credential = *it->second;
    info.lifeCycleState = 2;
    info.verified = 0;
    info.firstLengthLimit = -1;
    info.secondLengthLimit = -1;
    info.triesLeft = 0xFF;
    uint8_t tries = 0xFF;
    uint32_t code = m_card->getReferenceDataStatus(credential._cardCredentialID, credential._secretType, tries);
    const bool hasPath = !credential._path.adfList.empty() || credential._path.id != 0;
    if (code == card_code::kConditionsOfUse || code == card_code::kWrongParameters ||
        code == card_code::kWrongPinLength) {
        selectApplication(true);
        if (hasPath) selectFile(credential._path, false);
        tries = 0xFF;
        code = m_card->getReferenceDataStatus(credential._cardCredentialID, credential._secretType, tries);
    } else if (code == card_code::kNotFound) {
        if (hasPath) selectFile(credential._path, false);
        tries = 0xFF;
        code = m_card->getReferenceDataStatus(credential._cardCredentialID, credential._secretType, tries);
    }
    if (code == card_code::kSuccess) {
        if (tries == 0xFF)
            info.verified = 1;
        else
            info.triesLeft = tries;
    } else if (tries != 0xFF) {
        info.triesLeft = tries;
    }
    return toServiceError(code);
}

uint32_t CardService::queryPinRetries(uint8_t reference, uint8_t& tries)
{
    const auto it = m_credentials.find(reference);
    if (it == m_credentials.end() || !it->second) return service_code::kInvalidParameter;
    if (!m_card) return service_code::kGenericFailure;
    Credential& credential = *it->second;
    const bool hasPath = !credential._path.adfList.empty() || credential._path.id != 0;
    uint32_t code = m_card->getReferenceDataStatus(credential._cardCredentialID, credential._secretType, tries);
    if (code == card_code::kSelectionFailed || code == card_code::kWrongParameters ||
        code == card_code::kWrongPinLength) {
        selectApplication(true);
        if (hasPath) selectFile(credential._path, false);
    } else if (code == card_code::kNotFound) {
        if (hasPath) selectFile(credential._path, false);
    } else {
        return toServiceError(code);
    }
    return toServiceError(m_card->getReferenceDataStatus(credential._cardCredentialID, credential._secretType, tries));
}

uint32_t CardService::getPinPolicyState(uint8_t reference, uint8_t& first, uint8_t& second)
{
    const auto it = m_credentials.find(reference);
    if (it == m_credentials.end() || !it->second) return service_code::kInvalidParameter;
    Credential* credential = it->second;
    if (credential->_secretType == 0) {
        auto* password = dynamic_cast<PasswordCredential*>(credential);
        if (!password) return service_code::kGenericFailure;
        const datamodel::PinAttribute& a = password->_pinAttribute;
        second = a.initialized ? 1 : 0;
        if (a.neverChanged()) {
            first = 1;
        } else {
            std::tm changed = a.lastChangeTime;
            const std::time_t when = std::mktime(&changed);
            first = (a.initialized && a.changeDelay != 0 &&
                     when + static_cast<std::time_t>(a.changeDelay) * 86400 >= std::time(nullptr))
                        ? 1
                        : 0;
        }
        return service_code::kSuccess;
    }
    if (isBiometricKind(credential->_secretType)) {
        first = 0;
        second = 1;
        return service_code::kSuccess;
    }
    return service_code::kGenericFailure;
}

// ---- application selection

uint32_t CardService::selectApplication(bool bypassSm)
{
    return guardService("selectApplication", [&]() -> uint32_t {
        if (m_mainAid.empty() || !m_card) return service_code::kGenericFailure;
        iso7816::ApduStack* lower = lowerStack();
        const bool session = lower && lower->isSmSessionOpen();
        if (bypassSm && session) {
            lower->disableSm();
            const uint32_t code = m_card->selectByAid(m_mainAid);
            lower->enableSm();
            return toServiceError(code);
        }
        uint32_t code = m_card->selectByAid(m_mainAid);
        if (session && code == card_code::kWrongParameters) {
            lower->disableSm();
            code = m_card->selectByAid(m_mainAid);
            lower->enableSm();
        }
        return toServiceError(code);
    });
}

uint32_t CardService::selectAid(ByteVector aid, bool bypassSm)
{
    return guardService("selectAid", [&]() -> uint32_t {
        if (aid.empty() || !m_card) return service_code::kGenericFailure;
        const iso7816::Aid name(aid.data(), aid.size());
        iso7816::ApduStack* lower = lowerStack();
        if (bypassSm && lower && lower->isSmSessionOpen()) {
            lower->disableSm();
            uint32_t code = m_card->selectByAid(name);
            lower->enableSm();
            if (code == card_code::kSecureMessaging) code = m_card->selectByAid(name);
            return toServiceError(code);
        }
        return toServiceError(m_card->selectByAid(name));
    });
}

uint32_t CardService::selectAidOrReselect(ByteVector aid, bool bypassSm)
{
    return guardService("selectAidOrReselect", [&]() -> uint32_t {
        if (aid.empty() || !m_card) return service_code::kGenericFailure;
        const iso7816::Aid name(aid.data(), aid.size());
        iso7816::ApduStack* lower = lowerStack();
        uint32_t code;
        if (bypassSm && lower && lower->isSmSessionOpen()) {
            lower->disableSm();
            code = m_card->selectByAid(name);
            if (code == card_code::kNotFound) {
                selectApplication(false);
                code = m_card->selectByAid(name);
            }
            lower->enableSm();
        } else {
            code = m_card->selectByAid(name);
            if (code == card_code::kNotFound || code == card_code::kSelectionFailed) {
                selectApplication(true);
                code = m_card->selectByAid(name);
            }
        }
        return toServiceError(code);
    });
}

uint32_t CardService::selectSecondaryApplication(bool bypassSm)
{
    return guardService("selectSecondaryApplication", [&]() -> uint32_t {
        if (m_secondAid.empty()) return service_code::kGenericFailure;
        return selectAidOrReselect(ByteVector(m_secondAid.begin(), m_secondAid.end()), bypassSm);
    });
}

uint32_t CardService::selectMasterFile()
{
    return guardService("selectMasterFile", [&]() -> uint32_t {
        if (!m_card) return service_code::kGenericFailure;
        uint32_t code = m_card->selectMasterFile();
        if (code == card_code::kNotFound && !m_secondAid.empty()) {
            selectSecondaryApplication(false);
            code = m_card->selectMasterFile();
        }
        return toServiceError(code);
    });
}

// ---- files

uint32_t CardService::walkComponents(const ObjectPath& path, bool specialAid)
{
    uint32_t result = service_code::kGenericFailure;
    bool first = true;
    for (const auto& component : path.adfList) {
        if (component.empty()) continue;
        auto selectOnce = [&]() -> uint32_t {
            if (component.size() == 2) {
                const uint16_t fid = static_cast<uint16_t>((component[0] << 8) | component[1]);
                return fid == 0x3F00 ? m_card->selectMasterFile() : m_card->selectDedicatedFile(fid);
            }
            const iso7816::Aid name(component.data(), component.size());
            uint32_t code = m_card->selectByAid(name);
            if (specialAid && (code == card_code::kSelectionFailed || code == card_code::kNotFound)) {
                iso7816::ApduStack* lower = lowerStack();
                if (code == card_code::kSelectionFailed && lower && lower->isSmSessionOpen())
                    lower->reconnectCard(kResetCardDisposition);
                selectApplication(true);
                code = m_card->selectByAid(name);
            }
            return code;
        };
        uint32_t code = toServiceError(selectOnce());
        if (component.size() != 2 && code == service_code::kSecureMessaging) return code;
        if (code != service_code::kSuccess && first) {
            selectApplication(false);
            code = toServiceError(selectOnce());
        }
        if (code != service_code::kSuccess) return code;
        result = code;
        first = false;
    }
    return result;
}

namespace {
bool qualifiesForPathSelection(Iso7816Card& card, const ObjectPath& path)
{
    if (!card.supportsSelectByPath() || path.adfList.empty()) return false;
    const size_t elements = path.adfList.size() + (path.id != 0 ? 1 : 0);
    const auto& first = path.adfList.front();
    return elements >= 2 && first.size() >= 2 && first[0] == 0x3F && first[1] == 0x00;
}

ByteVector concatenated(const ObjectPath& path)
{
    ByteVector out;
    for (const auto& c : path.adfList) out.insert(out.end(), c.begin(), c.end());
    return out;
}
}  // namespace

uint32_t CardService::selectFile(const ObjectPath& path, bool directoryOnly)
{
    return guardService("selectFile", [&]() -> uint32_t {
        if (!m_card) return service_code::kGenericFailure;
        if (qualifiesForPathSelection(*m_card, path)) {
            ByteVector bytes = concatenated(path);
            size_t elements = path.adfList.size();
            if (!directoryOnly && path.id != 0) {
                bytes.push_back(static_cast<unsigned char>(path.id >> 8));
                bytes.push_back(static_cast<unsigned char>(path.id));
                ++elements;
            }
            if (elements >= 2) {
                uint32_t code = toServiceError(m_card->selectPath(bytes));
                if (code != service_code::kSuccess) {
                    selectApplication(false);
                    code = toServiceError(m_card->selectPath(bytes));
                }
                return code;
            }
        }
        const uint32_t walk = path.adfList.empty() ? service_code::kGenericFailure : walkComponents(path, true);
        if (directoryOnly)
            return walk == service_code::kSuccess || path.adfList.empty() ? service_code::kSuccess : walk;
        if (!path.adfList.empty() && walk != service_code::kSuccess) return walk;
        if (path.id == 0) return walk;
        return toServiceError(m_card->selectElementaryFile(path.id));
    });
}

uint32_t CardService::selectFileWithSize(const ObjectPath& path, size_t& size)
{
    return guardService("selectFileWithSize", [&]() -> uint32_t {
        size = kUnknownLength;
        if (!m_card) return service_code::kGenericFailure;
        ByteVector fcp;
        auto takeSize = [&]() {
            if (fcp.empty()) return;
            const std::unique_ptr<iso7816::Fcp> parsed = iso7816::parseFcp(iso7816::Bytes(fcp.data(), fcp.size()));
            if (parsed) size = parsed->fileSize;
        };
        if (qualifiesForPathSelection(*m_card, path)) {
            ByteVector bytes = concatenated(path);
            bytes.push_back(static_cast<unsigned char>(path.id >> 8));
            bytes.push_back(static_cast<unsigned char>(path.id));
            uint32_t code = toServiceError(m_card->selectPathWithFci(bytes, fcp));
            if (code != service_code::kSuccess) {
                selectApplication(false);
                code = toServiceError(m_card->selectPathWithFci(bytes, fcp));
            }
            if (code == service_code::kSuccess) takeSize();
            return code;
        }
        if (!path.adfList.empty()) {
            const uint32_t walk = walkComponents(path, false);
            if (walk != service_code::kSuccess) return walk;
        }
        const uint32_t code = m_card->selectFileWithFci(path.id, fcp);
        if (code == card_code::kSuccess) takeSize();
        return toServiceError(code);
    });
}

void CardService::forgetUndecodedFile(const ObjectPath& path)
{
    m_bDecodeFaults = true;
    if (m_cache.remove) m_cache.remove(fileCacheKey(path));
}

std::string CardService::fileCacheKey(const ObjectPath& path) const
{
    return buildFileCacheKey(path);
}

uint32_t CardService::readFile(const ObjectPath& path, ByteVector& out, bool bypassCacheRead, bool noCacheWrite)
{
    return guardService("readFile", [&]() -> uint32_t {
        const std::string key = fileCacheKey(path);
        if (m_cache.get && !bypassCacheRead) {
            ByteVector cached;
            if (m_cache.get(key, cached)) {
                out = std::move(cached);
                return service_code::kSuccess;
            }
        }
        if (!m_card) return service_code::kGenericFailure;
        size_t size = kUnknownLength;
        const uint32_t selected = selectFileWithSize(path, size);
        if (selected != service_code::kSuccess) {
            out.clear();
            return selected;
        }
        ByteVector bytes;
        const uint32_t code = toServiceError(m_card->readBinary(bytes, size));
        if (code != service_code::kSuccess) return code;
        out = bytes;
        if (!noCacheWrite && m_cache.add) m_cache.add(key, bytes);
        core::secureZero(bytes.data(), bytes.size());
        return service_code::kSuccess;
    });
}

uint32_t CardService::readPublicKey(const ObjectPath& keyPath, bool ellipticCurve, ByteVector& out)
{
    return guardService("readPublicKey", [&]() -> uint32_t {
        const uint32_t code = selectFile(keyPath, true);
        if (code != service_code::kSuccess) {
            out.clear();
            return code;
        }
        const uint8_t reference = static_cast<uint8_t>(keyPath.id);
        return ellipticCurve ? readEcPublicKey(reference, out) : readRsaPublicKey(reference, out);
    });
}

// ---- data objects

uint32_t CardService::getDataObject(uint32_t tag, ByteVector& out, bool tagListForm, bool bypassCache)
{
    return guardService("getDataObject", [&]() -> uint32_t {
        std::string prefix;
        getCacheKeyPrefix(prefix);
        char key[64];
        std::snprintf(key, sizeof key, "!%s!DO!%08X", prefix.c_str(), tag);
        if (m_cache.get && !bypassCache) {
            ByteVector cached;
            if (m_cache.get(key, cached) && !cached.empty()) {
                out = std::move(cached);
                return service_code::kSuccess;
            }
        }
        if (!m_card) return service_code::kGenericFailure;
        uint32_t code = m_card->getData(tag, out, !tagListForm);
        if (code == card_code::kWrongLength) {
            selectApplication(false);
            code = m_card->getData(tag, out, !tagListForm);
        }
        const uint32_t result = toServiceError(code);
        if (result == service_code::kSuccess && m_cache.add && out.size() > 2) m_cache.add(key, out);
        return result;
    });
}

uint32_t CardService::putDataObject(uint32_t tag, const ByteVector& data, bool rawField, bool ownTag)
{
    return guardService("putDataObject", [&]() -> uint32_t {
        if (!m_card) return service_code::kGenericFailure;
        uint32_t code = m_card->putData(tag, data, rawField, ownTag);
        if (code == card_code::kWrongLength) {
            selectApplication(false);
            code = m_card->putData(tag, data, rawField, false);
        }
        const uint32_t result = toServiceError(code);
        if (result != service_code::kSuccess) return result;
        std::string prefix;
        getCacheKeyPrefix(prefix);
        char key[64];
        std::snprintf(key, sizeof key, "!%s!DO!%08X", prefix.c_str(), tag);
        if (data.empty()) {
            if (m_cache.remove) m_cache.remove(key);
            return service_code::kSuccess;
        }
        if (!m_cache.add) return service_code::kSuccess;
        if (rawField) {
            m_cache.add(key, data);
            return service_code::kSuccess;
        }
        const iso7816::Bytes tagBytes = ownTag ? iso7816::BerTag(static_cast<int32_t>(tag)).getEncoded()
                                               : iso7816::Bytes(std::vector<unsigned char>{0x53});
        unsigned char lengthField[4];
        const size_t n = iso7816::encodeBerLength(data.size(), lengthField);
        ByteVector value(tagBytes.begin(), tagBytes.end());
        value.insert(value.end(), lengthField, lengthField + n);
        value.insert(value.end(), data.begin(), data.end());
        m_cache.add(key, value);
        return service_code::kSuccess;
    });
}

uint32_t CardService::generateRandom(ByteVector& out, size_t count)
{
    const uint32_t rc = guardService("generateRandom", [&]() -> uint32_t {
        out.assign(count, 0);
        if (count == 0) return service_code::kSuccess;
        core::IntBuffer<uint8_t> random = crypto::generateRandom(count);
        std::copy(random.begin(), random.end(), out.begin());
        return service_code::kSuccess;
    });
    // A failed request hands back no bytes, rather than zeros that look random.
    if (rc != service_code::kSuccess) out.clear();
    return rc;
}

// ---- credential dispatch

uint32_t CardService::authenticate(uint8_t reference, SecretPtr secret, uint8_t& triesLeft)
{
    return guardService("authenticate", [&]() -> uint32_t {
        const auto it = m_credentials.find(reference);
        if (it == m_credentials.end() || !it->second || !secret) return service_code::kInvalidParameter;
        Credential* c = it->second;
        if (c->_secretType == 0) {
            auto* p = dynamic_cast<PasswordCredential*>(c);
            return p ? verifyPassword(*p, std::move(secret), triesLeft) : service_code::kInvalidParameter;
        }
        if (isBiometricKind(c->_secretType)) {
            auto* b = dynamic_cast<BiometricCredential*>(c);
            return b ? verifyBiometric(*b, std::move(secret), triesLeft) : service_code::kInvalidParameter;
        }
        if (c->_secretType == 2) {
            auto* r = dynamic_cast<ChallengeResponseCredential*>(c);
            return r ? authenticateChallengeResponse(*r, std::move(secret), triesLeft)
                     : service_code::kInvalidParameter;
        }
        return service_code::kInvalidParameter;
    });
}

uint32_t CardService::deauthenticate(uint8_t reference)
{
    return guardService("deauthenticate", [&]() -> uint32_t {
        const auto it = m_credentials.find(reference);
        if (it == m_credentials.end() || !it->second) return service_code::kInvalidParameter;
        Credential* c = it->second;
        if (auto* p = dynamic_cast<PasswordCredential*>(c); p && c->_secretType == 0) return deauthenticatePassword(*p);
        if (auto* b = dynamic_cast<BiometricCredential*>(c); b && isBiometricKind(c->_secretType))
            return deauthenticateBiometric(*b);
        if (auto* r = dynamic_cast<ChallengeResponseCredential*>(c); r && c->_secretType == 2)
            return deauthenticateChallengeResponse(*r);
        return service_code::kInvalidParameter;
    });
}

uint32_t CardService::changeCredential(uint8_t reference, SecretPtr oldSecret, SecretPtr newSecret)
{
    return guardService("changeCredential", [&]() -> uint32_t {
        const auto it = m_credentials.find(reference);
        if (it == m_credentials.end() || !it->second) return service_code::kInvalidParameter;
        Credential* c = it->second;
        if (auto* p = dynamic_cast<PasswordCredential*>(c); p && c->_secretType == 0)
            return changePassword(*p, std::move(oldSecret), std::move(newSecret));
        if (isBiometricKind(c->_secretType)) return service_code::kNotImplemented;
        if (auto* r = dynamic_cast<ChallengeResponseCredential*>(c); r && c->_secretType == 2)
            return changeChallengeResponseKey(*r, std::move(newSecret));
        return service_code::kInvalidParameter;
    });
}

uint32_t CardService::changeBiometricData(uint8_t reference, SecretPtr first, SecretPtr second)
{
    return guardService("changeBiometricData", [&]() -> uint32_t {
        const auto it = m_credentials.find(reference);
        if (it == m_credentials.end() || !it->second) return service_code::kInvalidParameter;
        auto* b = dynamic_cast<BiometricCredential*>(it->second);
        if (!b || !isBiometricKind(it->second->_secretType)) return service_code::kInvalidParameter;
        return changeBiometric(*b, std::move(first), std::move(second));
    });
}

uint32_t CardService::biometricOperation(uint8_t reference, SecretPtr argument)
{
    return guardService("biometricOperation", [&]() -> uint32_t {
        const auto it = m_credentials.find(reference);
        if (it == m_credentials.end() || !it->second) return service_code::kInvalidParameter;
        auto* b = dynamic_cast<BiometricCredential*>(it->second);
        if (!b || !isBiometricKind(it->second->_secretType)) return service_code::kInvalidParameter;
        return biometricOperationImpl(*b, std::move(argument));
    });
}

uint32_t CardService::resetRetryCounter(uint8_t reference)
{
    return guardService("resetRetryCounter", [&]() -> uint32_t {
        const auto it = m_credentials.find(reference);
        if (it == m_credentials.end() || !it->second) return service_code::kInvalidParameter;
        Credential* c = it->second;
        if (auto* p = dynamic_cast<PasswordCredential*>(c); p && c->_secretType == 0)
            return resetPasswordRetryCounter(*p);
        if (auto* b = dynamic_cast<BiometricCredential*>(c); b && isBiometricKind(c->_secretType))
            return resetBiometricRetryCounter(*b);
        if (c->_secretType == 2) return service_code::kNotImplemented;
        return service_code::kInvalidParameter;
    });
}

uint32_t CardService::unblockCredential(uint8_t reference, SecretPtr newSecret)
{
    return guardService("unblockCredential", [&]() -> uint32_t {
        const auto it = m_credentials.find(reference);
        if (it == m_credentials.end() || !it->second) return service_code::kInvalidParameter;
        Credential* c = it->second;
        if (auto* p = dynamic_cast<PasswordCredential*>(c); p && c->_secretType == 0)
            return unblockPassword(*p, std::move(newSecret));
        if (auto* b = dynamic_cast<BiometricCredential*>(c); b && isBiometricKind(c->_secretType))
            return unblockBiometric(*b, std::move(newSecret));
        if (c->_secretType == 2) return service_code::kNotImplemented;
        return service_code::kInvalidParameter;
    });
}

// ---- PIN operations

uint32_t CardService::verifyPassword(PasswordCredential& credential, SecretPtr pin, uint8_t& triesLeft)
{
    const datamodel::PinAttribute& a = credential._pinAttribute;
    const core::PinEncoding encoding = pinEncodingOf(a);
    if (!m_card || !pin) return service_code::kGenericFailure;
    const size_t n = pin->size();
    if (lengthOutside(a, n)) return service_code::kWrongPinLength;
    if (n == 0 || pin->empty()) return service_code::kGenericFailure;
    Secret block;
    {
        Secret clear;
        if (!pin->getData(clear)) return service_code::kGenericFailure;
        if (!core::encodePin(clear, block, encoding)) return service_code::kGenericFailure;
    }
    pin.reset();
    uint32_t code = m_card->verifyPassword(credential._cardCredentialID, protect(block), triesLeft);
    if (code == card_code::kConditionsOfUse) {
        selectSecondaryApplication(false);
        code = m_card->verifyPassword(credential._cardCredentialID, protect(block), triesLeft);
    }
    return toServiceError(code);
}

uint32_t CardService::verifyBiometric(BiometricCredential& credential, SecretPtr data, uint8_t& triesLeft)
{
    if (!m_card) return service_code::kGenericFailure;
    if (!data || data->size() == 0 || data->empty()) return service_code::kInvalidParameter;
    if (credential._secretType != 1 && credential._secretType != 6) return service_code::kNotSupported;
    Secret encoding;
    {
        Secret clear;
        if (!data->getData(clear)) return service_code::kGenericFailure;
        const std::unique_ptr<iso7816::BiometricDataTemplate> bdt =
            iso7816::parseBiometricDataTemplate(clear, iso7816::biometric_type::kFingerprint);
        if (!bdt) return service_code::kGenericFailure;
        encoding = bdt->getEncoded();
    }
    data.reset();
    uint32_t code = m_card->verifyBiometric(credential._cardCredentialID, protect(encoding), triesLeft);
    if (code == card_code::kWrongParameters) {
        selectApplication(true);
        code = m_card->verifyBiometric(credential._cardCredentialID, protect(encoding), triesLeft);
    }
    return toServiceError(code);
}

uint32_t CardService::authenticateChallengeResponse(ChallengeResponseCredential& credential, SecretPtr cryptogram,
                                                    uint8_t& triesLeft)
{
    if (!m_card) return service_code::kGenericFailure;
    return toServiceError(m_card->externalAuthenticate(credential._cardCredentialID, 0, cryptogram.get(), triesLeft));
}

uint32_t CardService::deauthenticatePassword(PasswordCredential& credential)
{
    if (!m_card) return service_code::kGenericFailure;
    return toServiceError(m_card->clearPasswordVerification(credential._cardCredentialID));
}

uint32_t CardService::deauthenticateBiometric(BiometricCredential& credential)
{
    if (!m_card) return service_code::kGenericFailure;
    return toServiceError(m_card->clearBiometricVerification(credential._cardCredentialID));
}

uint32_t CardService::changePassword(PasswordCredential& credential, SecretPtr oldPin, SecretPtr newPin)
{
    datamodel::PinAttribute& a = credential._pinAttribute;
    const core::PinEncoding encoding = pinEncodingOf(a);
    if (!m_card) return service_code::kGenericFailure;
    if (!oldPin || !newPin) return service_code::kInvalidParameter;
    if (lengthOutside(a, oldPin->size()) || lengthOutside(a, newPin->size())) return service_code::kWrongPinLength;
    if (oldPin->empty() || newPin->empty()) return service_code::kGenericFailure;
    Secret newBlock, oldBlock;
    {
        Secret clear;
        if (!newPin->getData(clear)) return service_code::kGenericFailure;
        if (a.format == datamodel::PinAttribute::kAsciiNumeric)
            for (unsigned char ch : clear)
                if (ch < '0' || ch > '9') return service_code::kPinCharacters;
        if (!core::encodePin(clear, newBlock, encoding)) return service_code::kGenericFailure;
    }
    bool oldEncoded = false;
    {
        Secret clear;
        oldEncoded = oldPin->getData(clear) && core::encodePin(clear, oldBlock, encoding);
    }
    oldPin.reset();
    newPin.reset();
    if (!oldEncoded) return service_code::kGenericFailure;
    const uint32_t result =
        toServiceError(m_card->changeReferenceData(credential._cardCredentialID, protect(oldBlock), protect(newBlock)));
    // Only a change the card accepted moves the PIN's change time; a refused one leaves the PIN as it was.
    if (result != service_code::kSuccess) return result;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    a.lastChangeTime = local;
    return updateAuthObjectDirectory(credential, 2);
}

uint32_t CardService::resetPasswordRetryCounter(PasswordCredential& credential)
{
    if (!m_card) return service_code::kGenericFailure;
    return toServiceError(m_card->resetRetryCounter(credential._cardCredentialID, nullptr));
}

uint32_t CardService::resetBiometricRetryCounter(BiometricCredential& credential)
{
    if (!m_card) return service_code::kGenericFailure;
    return toServiceError(m_card->resetBiometricRetryCounter(credential._cardCredentialID, nullptr));
}

uint32_t CardService::unblockPassword(PasswordCredential& credential, SecretPtr newPin)
{
    const datamodel::PinAttribute& a = credential._pinAttribute;
    const core::PinEncoding encoding = pinEncodingOf(a);
    if (!m_card || !m_profile) return service_code::kGenericFailure;
    if (profileNumberFromGuid(m_profile->getProfileGuid()) == 5 && credential._label == "User PIN") {
        const datamodel::CardApplication* app = getFirstApplication();
        if (app) selectFile(app->getPath(), true);
    }
    if (!newPin || newPin->size() == 0 || newPin->empty()) return service_code::kGenericFailure;
    if (lengthOutside(a, newPin->size())) return service_code::kWrongPinLength;
    Secret block;
    {
        Secret clear;
        if (!newPin->getData(clear)) return service_code::kGenericFailure;
        if (a.format == datamodel::PinAttribute::kAsciiNumeric)
            for (unsigned char ch : clear)
                if (ch < '0' || ch > '9') return service_code::kPinCharacters;
        if (!core::encodePin(clear, block, encoding)) return service_code::kGenericFailure;
    }
    newPin.reset();
    return toServiceError(m_card->resetRetryCounter(credential._cardCredentialID, protect(block)));
}

uint32_t CardService::unblockBiometric(BiometricCredential& credential, SecretPtr data)
{
    if (!m_card) return service_code::kGenericFailure;
    if (!data || data->empty()) return toServiceError(card_code::kGeneralFailure);
    Secret clear;
    if (!data->getData(clear)) return service_code::kGenericFailure;
    return toServiceError(m_card->resetBiometricRetryCounter(credential._cardCredentialID, protect(clear)));
}

// ---- card cryptography

uint32_t CardService::internalAuthenticate(uint8_t keyReference, uint32_t mechanism, const ByteVector& input,
                                           ByteVector& out)
{
    return guardService("internalAuthenticate", [&]() -> uint32_t {
        if (isRsaMechanism(mechanism)) return internalAuthenticateRsa(keyReference, mechanism, input, out);
        if (mechanism >= 0x1041 && mechanism <= 0x104A)
            return internalAuthenticateEc(keyReference, mechanism, input, out);
        return service_code::kNotImplemented;
    });
}

uint32_t CardService::computeSignature(uint8_t keyReference, uint32_t mechanism, uint8_t option,
                                       const ByteVector& input, ByteVector& out)
{
    return guardService("computeSignature", [&]() -> uint32_t {
        if (isRsaMechanism(mechanism)) return computeSignatureRsa(keyReference, mechanism, option, input, out);
        if (mechanism >= 0x1041 && mechanism <= 0x1046)
            return computeSignatureEc(keyReference, mechanism, option, input, out);
        return service_code::kNotImplemented;
    });
}

namespace {
bool isSymmetricMechanism(uint32_t m)
{
    return m == 0x121 || m == 0x122 || m == 0x132 || m == 0x133 || m == 0x1081 || m == 0x1082;
}
}  // namespace

uint32_t CardService::decrypt(uint8_t keyReference, uint32_t mechanism, const ByteVector& input, ByteVector& out,
                              const ByteVector& cipherParameter)
{
    return guardService("decrypt", [&]() -> uint32_t {
        if (mechanism == 1 || mechanism == 3 || mechanism == 9 || (mechanism >= 0x80000001 && mechanism <= 0x80000004))
            return decryptRsa(keyReference, mechanism, input, out);
        if (isSymmetricMechanism(mechanism))
            return decryptSymmetric(keyReference, mechanism, cipherParameter, input, out);
        return service_code::kNotImplemented;
    });
}

uint32_t CardService::encrypt(uint8_t keyReference, uint32_t mechanism, const ByteVector& input, ByteVector& out,
                              const ByteVector& cipherParameter)
{
    return guardService("encrypt", [&]() -> uint32_t {
        if (isSymmetricMechanism(mechanism))
            return encryptSymmetric(keyReference, mechanism, cipherParameter, input, out);
        return service_code::kNotImplemented;
    });
}

uint32_t CardService::decipher(uint8_t keyReference, uint32_t mechanism, const ByteVector& input, ByteVector& out)
{
    return guardService("decipher", [&]() -> uint32_t {
        return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
            return m_card->decipher(keyReference, mechanism, in, result);
        });
    });
}

uint32_t CardService::internalAuthenticateRsa(uint8_t keyReference, uint32_t mechanism, const ByteVector& input,
                                              ByteVector& out)
{
    return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
        return m_card->internalAuthenticate(keyReference, mechanism, in, result);
    });
}

uint32_t CardService::computeSignatureRsa(uint8_t keyReference, uint32_t mechanism, uint8_t option,
                                          const ByteVector& input, ByteVector& out)
{
    return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
        return m_card->computeDigitalSignature(keyReference, mechanism, option, in, result);
    });
}

uint32_t CardService::internalAuthenticateEc(uint8_t keyReference, uint32_t mechanism, const ByteVector& input,
                                             ByteVector& out)
{
    return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
        return m_card->internalAuthenticateEc(keyReference, mechanism, in, result);
    });
}

uint32_t CardService::computeSignatureEc(uint8_t keyReference, uint32_t mechanism, uint8_t option,
                                         const ByteVector& input, ByteVector& out)
{
    return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
        return m_card->computeDigitalSignatureEc(keyReference, mechanism, option, in, result);
    });
}

uint32_t CardService::decryptRsa(uint8_t keyReference, uint32_t mechanism, const ByteVector& input, ByteVector& out)
{
    return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
        return m_card->decipherRsa(keyReference, mechanism, in, result);
    });
}

uint32_t CardService::encryptSymmetric(uint8_t keyReference, uint32_t mechanism, const ByteVector& parameter,
                                       const ByteVector& input, ByteVector& out)
{
    return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
        return m_card->encipherSymmetric(keyReference, mechanism, parameter, in, result);
    });
}

uint32_t CardService::decryptSymmetric(uint8_t keyReference, uint32_t mechanism, const ByteVector& parameter,
                                       const ByteVector& input, ByteVector& out)
{
    return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
        return m_card->decipherSymmetric(keyReference, mechanism, parameter, in, result);
    });
}

uint32_t CardService::readEcPublicKey(uint8_t keyReference, ByteVector& out)
{
    if (!m_card) return service_code::kGenericFailure;
    ByteVector key;
    const uint32_t code = m_card->readEcPublicKey(keyReference, key);
    if (code == card_code::kSuccess) out = key;
    return toServiceError(code);
}

uint32_t CardService::readRsaPublicKey(uint8_t keyReference, ByteVector& out)
{
    if (!m_card) return service_code::kGenericFailure;
    ByteVector key;
    const uint32_t code = m_card->readRsaPublicKey(keyReference, key);
    if (code == card_code::kSuccess) out = key;
    return toServiceError(code);
}

uint32_t CardService::generateRsaKeyPair(uint8_t keyReference)
{
    if (!m_card) return service_code::kGenericFailure;
    return toServiceError(m_card->generateRsaKeyPair(keyReference));
}

uint32_t CardService::generateEcKeyPair(uint8_t keyReference)
{
    if (!m_card) return service_code::kGenericFailure;
    return toServiceError(m_card->generateEcKeyPair(keyReference));
}

uint32_t CardService::deleteKeyOnCard(int objectKind, int keyType, ObjectPath path)
{
    if (!m_card) return service_code::kGenericFailure;
    const uint8_t reference = static_cast<uint8_t>(path.id);
    uint32_t code;
    if (objectKind == 5)
        code = m_card->eraseAsymmetricKey(reference, keyType, false, true);
    else if (objectKind == 6)
        code = m_card->eraseAsymmetricKey(reference, keyType, true, false);
    else if (objectKind == 7)
        code = m_card->eraseSecretKey(reference, keyType);
    else
        return service_code::kNotSupported;
    updateLastUpdate(path.adfList.empty() ? ByteVector() : path.adfList.front());
    return toServiceError(code);
}

// ---- profile objects

namespace {
void wipe(std::vector<unsigned char>& v)
{
    core::secureZero(v.data(), v.size());
    v.clear();
}
}  // namespace

bool CardService::addObjectToProfile(const datamodel::DataObject* object)
{
    if (!object) return true;
    datamodel::CardApplication* app =
        findApplication(object->path.adfList.empty() ? ByteVector() : object->path.adfList.front());
    if (!app) return false;
    const int kind = object->getObjectType();
    switch (kind) {
        case 0: {
            const auto* o = dynamic_cast<const datamodel::OpaqueDataObject*>(object);
            if (!o) return false;
            app->addOpaqueDataObject(std::make_unique<datamodel::OpaqueDataObject>(*o));
            return true;
        }
        case 1:
        case 3:
        case 4: {
            const auto* c = dynamic_cast<const datamodel::X509CertificateObject*>(object);
            if (!c) return false;
            auto copy = std::make_unique<datamodel::X509CertificateObject>(*c);
            if (kind == 1)
                app->addCertificate(std::move(copy));
            else if (kind == 3)
                app->addTrustedCertificate(std::move(copy));
            else
                app->addUsefulCertificate(std::move(copy));
            return true;
        }
        case 5: {
            if (const auto* k = dynamic_cast<const datamodel::RsaPublicKeyObject*>(object);
                k && k->getKeyType() == datamodel::kKeyTypeRsa) {
                app->addPublicKey(std::make_unique<datamodel::RsaPublicKeyObject>(*k));
                return true;
            }
            if (const auto* k = dynamic_cast<const datamodel::EcPublicKeyObject*>(object);
                k && k->getKeyType() == datamodel::kKeyTypeEc) {
                app->addPublicKey(std::make_unique<datamodel::EcPublicKeyObject>(*k));
                return true;
            }
            return false;
        }
        case 6: {
            if (const auto* k = dynamic_cast<const datamodel::RsaPrivateKeyObject*>(object);
                k && k->getKeyType() == datamodel::kKeyTypeRsa) {
                auto copy = std::make_unique<datamodel::RsaPrivateKeyObject>(*k);
                for (auto* secret :
                     {&copy->primeP, &copy->primeQ, &copy->exponentP, &copy->exponentQ, &copy->coefficient})
                    wipe(*secret);
                app->addPrivateKey(std::move(copy));
                return true;
            }
            if (const auto* k = dynamic_cast<const datamodel::EcPrivateKeyObject*>(object);
                k && k->getKeyType() == datamodel::kKeyTypeEc) {
                auto copy = std::make_unique<datamodel::EcPrivateKeyObject>(*k);
                wipe(copy->value);
                app->addPrivateKey(std::move(copy));
                return true;
            }
            return false;
        }
        case 7: {
            const auto* k = dynamic_cast<const datamodel::SecretKeyObject*>(object);
            if (!k) return false;
            auto copy = std::make_unique<datamodel::SecretKeyObject>(*k);
            // The profile is cached and shared across processes: the secret value stays on the card only.
            wipe(copy->value);
            app->addSecretKey(std::move(copy));
            return true;
        }
        default:
            return false;
    }
}

datamodel::CardApplication* CardService::findApplication(const ByteVector& aid)
{
    if (!m_profile) return nullptr;
    for (const auto& app : m_profile->applications)
        if (app && app->aid == aid) return app.get();
    return nullptr;
}

namespace {
/// The lowest identifier of the range that `used` does not report; false (with the range's end) when none.
template <class Used>
bool firstFree(const IdRange& range, uint16_t& id, Used used)
{
    for (uint32_t candidate = range.first; candidate < range.last; ++candidate) {
        if (!used(static_cast<uint16_t>(candidate))) {
            id = static_cast<uint16_t>(candidate);
            return true;
        }
    }
    id = static_cast<uint16_t>(range.last);
    return false;
}
}  // namespace

bool CardService::allocateCertificateFileId(const ObjectPath& path, uint16_t& id)
{
    datamodel::CardApplication* app =
        path.adfList.empty() ? getFirstApplication() : findApplication(path.adfList.front());
    if (!app) return false;
    return firstFree(getCertificateFileIdRange(), id, [app](uint16_t candidate) {
        for (const auto* list : {&app->certificates, &app->trustedCertificates, &app->usefulCertificates})
            for (const auto& c : *list)
                if (c && c->path.id == candidate) return true;
        return false;
    });
}

bool CardService::allocateDirectoryFileId(uint16_t& id)
{
    datamodel::CardApplication* app = getFirstApplication();
    if (!app) return false;
    return firstFree(getDirectoryFileIdRange(), id, [app](uint16_t candidate) {
        for (const auto& [name, dir] : app->root.dirs)
            if (dir.dirId == candidate) return true;
        return false;
    });
}

bool CardService::allocateFileId(uint16_t parentDirectoryId, uint16_t& id)
{
    datamodel::CardApplication* app = getFirstApplication();
    if (!app) return false;
    const datamodel::DirectoryEntry* dir = &app->root;
    if (parentDirectoryId != 0) {
        dir = nullptr;
        for (const auto& [name, sub] : app->root.dirs)
            if (sub.dirId == parentDirectoryId) {
                dir = &sub;
                break;
            }
        if (!dir) return false;
    }
    return firstFree(getFileIdRange(), id, [dir](uint16_t candidate) {
        for (const auto& [name, file] : dir->files)
            if (file.fileId == candidate) return true;
        return false;
    });
}

datamodel::CardApplication* CardService::getFirstApplication()
{
    if (!m_profile || m_profile->applications.empty()) return nullptr;
    return m_profile->applications.front().get();
}

bool CardService::allocateDataObjectFileId(uint16_t& id)
{
    datamodel::CardApplication* app = getFirstApplication();
    if (!app) return false;
    return firstFree(getDataObjectFileIdRange(), id, [app](uint16_t candidate) {
        for (const auto& object : app->opaqueDataObjects)
            if (object && object->path.id == candidate) return true;
        return false;
    });
}

void CardService::computeAccessConditions(const datamodel::DataObject& object, datamodel::AccessCondition out[4])
{
    const datamodel::AccessCondition read(object.priv ? 2 : 0, 0, 0);
    const datamodel::AccessCondition admin(6, 0, 0);
    out[0] = read;
    out[1] = object.modifiable ? read : admin;
    out[2] = object.destroyable ? read : admin;
    out[3] = object.copyable ? read : admin;
}

}  // namespace scframework::card
