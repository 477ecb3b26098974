// CardService: the profile and the credential and mechanism maps built from it, the identity and version
// data of the card, data objects, and the session cache in front of them.
#include "scframework/card/CardService.h"

#include <cstdio>
#include <ctime>

#include "scframework/card/CardMechanismIds.h"
#include "scframework/card/ServiceGuard.h"
#include "scframework/core/StringUtils.h"
#include "scframework/datamodel/DataModelArchive.h"
#include "scframework/framework-crypto/Random.h"
#include "scframework/iso7816/Templates.h"

namespace scframework::card {

using datamodel::ObjectPath;

namespace {
// Two upper-case digits per byte with no separator, so A0 00 0F becomes A0000F. The leading zeros
// keep different byte strings from yielding the same text.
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

/// The cache key of a data object of the service's application.
std::string dataObjectCacheKey(CardService& service, uint32_t tag)
{
    std::string prefix;
    service.getCacheKeyPrefix(prefix);
    // A 16-byte AID, the longest ISO 7816 allows, makes 32 digits; with the separators and eight
    // tag digits that is 45 characters, well within the buffer. Tag 0xDF52 is written as 0000DF52.
    char key[64];
    std::snprintf(key, sizeof key, "!%s!DO!%08X", prefix.c_str(), tag);
    return key;
}
}  // namespace

CardService::CardService(iso7816::ApduStack* lower, const iso7816::Aid& mainAid, const iso7816::Aid& secondAid,
                         int profileId)
    : m_profileId(profileId), m_mainAid(mainAid), m_secondAid(secondAid), m_card(std::make_unique<Iso7816Card>(lower))
{
}

// The credential map holds raw pointers into the profile and the default credentials, so it is
// emptied before its owners go. The cache callbacks are dropped before the card object is
// released.
CardService::~CardService()
{
    m_credentials.clear();
    m_mechanisms.clear();
    m_cache = {};
    m_card.reset();
    m_profile.reset();
}

// Replaces the profile and rebuilds both maps from it. The maps are emptied first because the
// credential map points into the objects released just after. A null profile leaves everything
// empty.
void CardService::installCardProfile(std::unique_ptr<datamodel::CardProfile> profile)
{
    m_credentials.clear();
    m_mechanisms.clear();
    m_defaultCredentials.clear();
    m_profile = std::move(profile);
    if (!m_profile) return;
    // emplace keeps the first entry for an id. Global credentials go in first, so an application's
    // local credential with the same id does not replace one; among applications the earlier wins.
    for (const auto& c : m_profile->globalCredentials)
        if (c) m_credentials.emplace(c->_credentialID, c.get());
    for (const auto& app : m_profile->applications) {
        if (!app) continue;
        for (const auto& c : app->localCredentials)
            if (c) m_credentials.emplace(c->_credentialID, c.get());
        for (const auto& [id, mechanism] : app->cryptoMechanisms) m_mechanisms.emplace(id, mechanism);
    }
}

// A profile already installed is kept, then a built-in one is tried, then defaults are made. The
// defaults leave m_profile null, so a later call comes through here again and must not add them
// twice.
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
        // Skipping a known id keeps m_defaultCredentials from growing with objects the map would
        // not take, both on a repeated call and when a credential with id 1 or 2 is already there.
        if (m_credentials.count(d.id)) continue;
        // The vector owns the credential and the map gets a raw pointer to it. Growing the vector
        // moves the owning pointers, not the credentials, so pointers taken earlier stay valid.
        m_defaultCredentials.push_back(
            std::make_unique<datamodel::PasswordCredential>(d.purpose, d.id, d.id, d.label, true, pin));
        m_credentials.emplace(d.id, m_defaultCredentials.back().get());
    }
    // emplace leaves an existing entry alone, so mechanisms registered earlier are not overwritten
    // by these defaults.
    m_mechanisms.emplace(mechanism_id::kRsaX509, datamodel::CryptoMechanism(1024, 2048, {0, 1, 3, 5}));
    m_mechanisms.emplace(mechanism_id::kEcdsa, datamodel::CryptoMechanism(384, 521, {3, 5}));
    return 0;
}

// The application's AID in hex separates the cache entries of different applications, so the same
// tag or version name in two of them does not collide.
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

void setBaseCapabilities(CardCapabilities& out)
{
    out.firstLength = 256;
    out.flags[0] = 1;
    out.flags[1] = 0;
    out.flags[2] = 1;
    out.flags[3] = 1;
    out.count = 1;
    out.flag = 0;
}

// Part 0 writes the credential map and part 1 the profile. Another value counts as success and
// leaves out as the caller passed it.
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

// The common values are set first and then completed from the card object. Reading these limits
// still succeeds without a card, with fixed values in their place.
uint32_t CardService::getCapabilities(CardCapabilities& out)
{
    return guardService("getCapabilities", [&]() -> uint32_t {
        setBaseCapabilities(out);
        out.serviceKind = 3;
        if (m_card) {
            out.extendedLength = m_card->supportsExtendedLength() ? 1 : 0;
            out.selectByPath = m_card->supportsSelectByPath() ? 1 : 0;
            out.maxShortResponseLength = m_card->getMaxShortResponseLength();
            out.maxExtendedResponseLength = m_card->getMaxExtendedResponseLength();
            out.maxChallengeLength = m_card->getMaxChallengeLength();
        } else {
            // Without a card object the response limits are those of the ISO 7816 length fields:
            // 256 bytes for a short Le and 65536 for an extended one.
            out.extendedLength = 1;
            out.selectByPath = 0;
            out.maxShortResponseLength = 256;
            out.maxExtendedResponseLength = 65536;
            out.maxChallengeLength = 16;
        }
        return service_code::kSuccess;
    });
}

// Sends nothing to the card: it hands out the stored number with its kind, and kNotImplemented
// tells the caller that none has been stored. The last parameter is ignored.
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
    // Pairs disableSm with enableSm through the scope, so an early return or an exception also
    // switches secure messaging back on. A null stack makes both steps do nothing.
    explicit SmSuspension(iso7816::ApduStack* stack) : m_stack(stack)
    {
        if (m_stack) m_stack->disableSm();
    }
    ~SmSuspension()
    {
        if (m_stack) m_stack->enableSm();
    }
    // A copy would call enableSm from its own destructor and end the suspension while the original
    // scope is still running.
    SmSuspension(const SmSuspension&) = delete;
    SmSuspension& operator=(const SmSuspension&) = delete;

private:
    iso7816::ApduStack* m_stack;
};
}  // namespace

// Leaves the application to ask the card manager for its version, then returns to it. The result
// reflects the card manager selection alone: if the data object is missing or has an unexpected
// length, out keeps the caller's value.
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
                // The bytes are packed high byte first: 03 00 05 gives 0x030005, and the two-byte
                // form 03 00 gives 0x0300. Versions of different lengths are therefore not
                // directly comparable.
                if (data.size() == 3)
                    out = (data[0] << 16) | (data[1] << 8) | data[2];
                else if (data.size() == 2)
                    out = (data[0] << 8) | data[1];
            }
        }
        // Whatever happened above, the card manager may now be the selected application, and later
        // commands expect the main one. Its code is ignored so that result still describes the
        // version query.
        selectApplication(false);
        return result;
    });
}

// The three items are independent: one that cannot be read stays empty while the others are still
// filled, and the method returns success. Callers must test each vector, not the code.
uint32_t CardService::getCardIdentificationData(ByteVector& cplc, ByteVector& identification,
                                                ByteVector& commercialVersion)
{
    return guardService("getCardIdentificationData", [&]() -> uint32_t {
        if (!m_card) return service_code::kGenericFailure;
        SmSuspension suspended(lowerStack());
        auto fill = [this](const char* key, ByteVector& out, const std::function<uint32_t(ByteVector&)>& read) {
            // The cache writes straight into the caller's vector. A vector that is not empty
            // afterwards is taken as done, including one the caller passed in already filled.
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
void fillText(std::optional<std::string>& member, std::string_view value)
{
    // The caller asked for the cardholder's data in its record: a copy is made there only.
    if (member && member->empty()) *member = value;
}
}  // namespace

// The optional members are both request and result: an engaged, empty one is filled, while an
// unset one or one with text is left alone. Unreadable data does not turn into an error code, so
// empty members are how the caller learns of it.
uint32_t CardService::readIdentityData(IdentityData& r)
{
    return guardService("readIdentityData", [&]() -> uint32_t {
        fillText(r.dataSource, "ICAO");
        const bool wantsMrz = r.documentCode || r.documentType || r.issuingState || r.documentNumber ||
                              r.documentNumberWithOptionalData || r.dateOfBirth || r.sex || r.fullName || r.surname ||
                              r.givenNames || r.dateOfExpiry || r.nationality || r.optionalData || r.mrzText;
        // The machine-readable zone is a single file, so it is read once if at least one of its
        // fields is wanted and skipped otherwise.
        if (wantsMrz) {
            ByteVector file;
            if (readFile(ObjectPath(0x0001), file, false, false) == service_code::kSuccess) {
                const std::string text = icao::parseDg1(file)->mrz;
                // The raw text is stored before parsing, so the caller gets it even when the
                // parser rejects it and the single fields stay empty.
                fillText(r.mrzText, text);
                icao::MrzData mrz;
                if (!text.empty() && mrz.parse(text)) {
                    fillText(r.documentCode, mrz.documentCode);
                    fillText(r.documentType, mrz.documentTypeName());
                    fillText(r.issuingState, mrz.issuingState);
                    fillText(r.documentNumber, mrz.documentNumber);
                    // The two parts are joined without a separator: number AB1234567 with optional
                    // data 99 gives AB123456799.
                    fillText(r.documentNumberWithOptionalData, mrz.documentNumber + mrz.optionalData);
                    fillText(r.optionalData, mrz.optionalData);
                    fillText(r.dateOfBirth, mrz.dateOfBirth);
                    // A blank character means no sex was stated, and the member is then left empty
                    // instead of holding a space.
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
            // A group that cannot be read becomes an empty vector, so one failed file does not
            // stop the groups after it.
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
        // Fewer than four cached bytes cannot hold a version, so such an entry is treated as a
        // miss and the lookup goes on to the member and then the card.
        if (m_cache.get && m_cache.get(key, cached) && cached.size() >= 4) {
            // Low byte first, mirroring the write below: 02 01 00 00 gives 0x00000102. The casts
            // to uint32_t keep a high byte of 0x80 or more from being shifted into the sign of an
            // int.
            out = static_cast<int32_t>(uint32_t(cached[0]) | (uint32_t(cached[1]) << 8) | (uint32_t(cached[2]) << 16) |
                                       (uint32_t(cached[3]) << 24));
            return service_code::kSuccess;
        }
        // Zero means that no version has been read yet, so a card that reports version 0 is asked
        // again unless the cache answers.
        if (m_appletVersion != 0) {
            out = m_appletVersion;
            return service_code::kSuccess;
        }
        if (!m_card) return service_code::kNotImplemented;
        uint32_t version = 0;
        uint32_t code = m_card->getAppletVersion(version);
        // These codes suggest that another application is selected, so the main one is selected
        // and the query repeated.
        if (code == card_code::kGeneralFailure || code == card_code::kNotFound) {
            selectApplication(false);
            code = m_card->getAppletVersion(version);
        }
        // A separate test rather than an else, because the repeated query may itself answer
        // kWrongParameters. The selection then bypasses secure messaging, so up to three queries
        // are possible.
        if (code == card_code::kWrongParameters) {
            selectApplication(true);
            code = m_card->getAppletVersion(version);
        }
        // Card errors are all folded into kNotImplemented here; a caller cannot tell a missing
        // command from a failed transmission.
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
// Shared path of the two version getters: cache first, then the card through read, with one repeat
// after reselecting the application. out is written only on success, and the name becomes part of
// the cache key, so it must differ per caller.
template <class Read>
uint32_t cachedVersion(CardService& service, const CardCacheCallbacks& cache, const char* name, ByteVector& out,
                       Read read)
{
    std::string prefix;
    service.getCacheKeyPrefix(prefix);
    const std::string key = "!" + prefix + "!" + name;
    ByteVector cached;
    // An empty entry is not accepted as a version, even if the callback reports a hit.
    if (cache.get && cache.get(key, cached) && !cached.empty()) {
        out = cached;
        return service_code::kSuccess;
    }
    Iso7816Card* card = service.getCard();
    if (!card) return service_code::kNotImplemented;
    ByteVector data;
    uint32_t code = read(*card, data);
    if (code == card_code::kGeneralFailure || code == card_code::kWrongParameters) {
        // The reselection bypasses an open secure messaging session. Its own result is not
        // examined, since the second read shows whether it helped.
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

// ---- data objects

uint32_t CardService::getDataObject(uint32_t tag, ByteVector& out, bool tagListForm, bool bypassCache)
{
    // A cached object is returned without a card command unless bypassCache is set. That flag
    // affects the lookup only: a fresh answer is still written to the cache and replaces what was
    // there.
    return guardService("getDataObject", [&]() -> uint32_t {
        const std::string key = dataObjectCacheKey(*this, tag);
        if (m_cache.get && !bypassCache) {
            ByteVector cached;
            if (m_cache.get(key, cached) && !cached.empty()) {
                out = std::move(cached);
                return service_code::kSuccess;
            }
        }
        if (!m_card) return service_code::kGenericFailure;
        uint32_t code = m_card->getData(tag, out, !tagListForm);
        // A kWrongLength answer is met with one reselection of the main application and one repeat
        // of the same request.
        if (code == card_code::kWrongLength) {
            selectApplication(false);
            code = m_card->getData(tag, out, !tagListForm);
        }
        const uint32_t result = toServiceError(code);
        // Two bytes are no more than a tag and a zero length, such as 53 00, so an object without
        // content is not cached and will be asked for again.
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
        // The cache is touched only after the card has accepted the data, so a refused write
        // leaves the earlier entry in place.
        if (result != service_code::kSuccess) return result;
        const std::string key = dataObjectCacheKey(*this, tag);
        // Writing nothing empties the object, so its entry is removed rather than replaced by an
        // empty one.
        if (data.empty()) {
            if (m_cache.remove) m_cache.remove(key);
            return service_code::kSuccess;
        }
        if (!m_cache.add) return service_code::kSuccess;
        // Raw data is cached exactly as it was given, without the tag and length built below.
        if (rawField) {
            m_cache.add(key, data);
            return service_code::kSuccess;
        }
        // The cached value gets a tag and length in front, because getDataObject returns cached
        // bytes as they are. Without an own tag, 01 02 03 is stored as 53 03 01 02 03.
        const iso7816::Bytes tagBytes = ownTag ? iso7816::BerTag(static_cast<int32_t>(tag)).getEncoded()
                                               : iso7816::Bytes(std::vector<unsigned char>{0x53});
        // Four bytes are enough for BER lengths up to 0xFFFFFF, written as 83 and three bytes; 200
        // bytes of data need two, 81 C8.
        unsigned char lengthField[4];
        const size_t n = iso7816::encodeBerLength(data.size(), lengthField);
        ByteVector value(tagBytes.begin(), tagBytes.end());
        value.insert(value.end(), lengthField, lengthField + n);
        value.insert(value.end(), data.begin(), data.end());
        m_cache.add(key, value);
        return service_code::kSuccess;
    });
}

// The bytes come from the framework's crypto module, not from the card, so this works without a
// card object. A count of 0 succeeds with an empty vector and does not call the generator.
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

}  // namespace scframework::card
