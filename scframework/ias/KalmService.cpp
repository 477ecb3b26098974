// The Kalm card service: the IAS-ECC service with the Kalm card object and the applet's own operations.
#include "scframework/ias/KalmService.h"

#include "scframework/card/NationalReaders.h"
#include "scframework/card/ResultCodes.h"
#include "scframework/card/ServiceGuard.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/ias/KalmCard.h"
#include "scframework/ias/KalmProfile.h"
#include "scframework/iso7816/BiometricTemplates.h"
#include "scframework/pkcs15map/AuthObjects.h"

namespace scframework::kalm {

using card::ByteVector;
using card::guardService;
namespace service_code = card::service_code;
namespace card_code = card::card_code;
using Secret = core::IntBuffer<unsigned char>;

// The base class is constructed first over the same lower stack; the body then puts a KalmCard in
// as the service's card object. changeBiometric depends on that swap, since it casts the card
// object to KalmCard and answers kNotSupported when the cast fails.
KalmService::KalmService(iso7816::ApduStack* lower, const iso7816::Aid& mainAid, const iso7816::Aid& secondAid,
                         int profileId)
    : ias::IasService(lower, mainAid, secondAid, profileId)
{
    replaceCard(std::make_unique<KalmCard>(lower));
    m_serialNumberKind = 1;
}

uint32_t KalmService::getCapabilities(card::CardCapabilities& out)
{
    return guardService("getCapabilities", [&]() -> uint32_t {
        // The IAS-ECC values with the applet's limits, before the card's own answers replace the card's part.
        card::Iso7816Card* c = getCard();
        // Runs before the assignments below so that the applet's key-size limit and last number
        // stand over whatever the base class put in those fields.
        ias::IasService::getCapabilities(out);
        out.maxRsaKeySize = 4096;
        out.lastNumber = 1;
        // With no card object there is nothing to ask for a response length, so 65536 is reported;
        // with one, the value left by the base call stays.
        if (!c) out.maxExtendedResponseLength = 65536;
        return service_code::kSuccess;
    });
}

uint32_t KalmService::isCredentialChangeRequired(bool& out)
{
    return guardService("isCredentialChangeRequired", [&]() -> uint32_t {
        out = false;
        // The profile is loaded just when none is held. If it is still null afterwards, the answer
        // is false with a success code: without a profile no credential can demand a change.
        if (!getCardProfile()) loadCardProfile();
        datamodel::CardProfile* profile = getCardProfile();
        if (!profile) return service_code::kSuccess;
        for (const auto& credential : profile->globalCredentials) {
            if (!credential) continue;
            card::PinInfo info;
            // A credential whose status cannot be read is passed over, so it does not hide another
            // one that has to be changed. Life-cycle state 3 is the value that counts as a
            // required change.
            if (getPinStatus(credential->_credentialID, info, false) == service_code::kSuccess &&
                info.lifeCycleState == 3) {
                out = true;
                break;
            }
        }
        return service_code::kSuccess;
    });
}

namespace {
/// The CBEFF biometric type of a credential's kind of secret; 0 for a kind without one.
int biometricTypeOf(int secretType)
{
    // Kinds 1, 3 and 4 have a biometric type; others, 2 included, give 0, which verifyBiometric
    // and changeBiometric turn into kNotSupported before they send the card anything.
    // acceptsSubtype switches on the same three numbers, so a new kind has to be added in both
    // places.
    switch (secretType) {
        case 1:
            return iso7816::biometric_type::kFingerprint;
        case 3:
            return iso7816::biometric_type::kFacial;
        case 4:
            return iso7816::biometric_type::kIris;
        default:
            return 0;
    }
}

card::SecretPtr protect(const Secret& clear)
{
    return core::ProtectedBuffer::create(clear.data(), clear.size());
}

/// The card's encoding of the caller's biometric data template of that type; false when the data are no such
/// template. The clear copy lives only for the length of the call.
bool encodeBiometricData(core::ProtectedBuffer& data, int type, Secret& encoding)
{
    Secret clear;
    if (!data.getData(clear)) return false;
    // Parsing with the expected type and encoding the result again means that the card gets the
    // parser's form of the template, not the caller's raw bytes.
    const std::unique_ptr<iso7816::BiometricDataTemplate> bdt = iso7816::parseBiometricDataTemplate(clear, type);
    if (!bdt) return false;
    encoding = bdt->getEncoded();
    return true;
}
}  // namespace

uint32_t KalmService::verifyBiometric(datamodel::BiometricCredential& credential, card::SecretPtr data,
                                      uint8_t& triesLeft)
{
    return guardService("verifyBiometric", [&]() -> uint32_t {
        card::Iso7816Card* c = getCard();
        if (!c) return service_code::kGenericFailure;
        if (!data || data->empty()) return service_code::kInvalidParameter;
        const int type = biometricTypeOf(credential._secretType);
        if (type == 0) return service_code::kNotSupported;
        Secret encoding;
        if (!encodeBiometricData(*data, type, encoding)) return service_code::kGenericFailure;
        uint32_t code = c->verifyBiometric(credential._cardCredentialID, protect(encoding), triesLeft);
        // kWrongParameters is the one answer that leads to a second attempt; if it comes again, it
        // is returned like any other code. The encoding is wrapped anew because the first
        // protected buffer was handed over to the first call.
        if (code == card_code::kWrongParameters) {
            selectApplication(true);
            code = c->verifyBiometric(credential._cardCredentialID, protect(encoding), triesLeft);
        }
        return toServiceError(code);
    });
}

uint32_t KalmService::readIdentityData(card::IdentityData& record)
{
    return guardService("readIdentityData", [&]() -> uint32_t {
        const datamodel::CardProfile* profile = getCardProfile();
        // Unlike isCredentialChangeRequired, this does not load a profile: it has to be there
        // already. A missing profile gives kNotImplemented, a profile of another number
        // kNotSupported, so the caller can tell the two apart.
        if (!profile) return service_code::kNotImplemented;
        switch (card::profileNumberFromGuid(profile->profileGuid)) {
            case 5:
                return card::readDraviaIdentity(*this, record);
            case 12:
                return card::readKorsaIdentity(*this, record);
            default:
                return service_code::kNotSupported;
        }
    });
}

namespace {
/// Whether new reference data of that subtype suit the credential's kind: fingerprints 05-06, 09-0A, 0D-0E, 11-12
/// and 15-16, the face 00, the iris 01 or 02.
bool acceptsSubtype(int secretType, int subtype)
{
    switch (secretType) {
        case 1:
            // Two of every four values pass, counted from 05: 0A gives 5 % 4 = 1 and is accepted,
            // 0B gives 6 % 4 = 2 and is refused. The lower bound is needed because C++ keeps the
            // sign of a remainder: 04 would give -1, which is below 2.
            return subtype >= 0x05 && subtype <= 0x16 && (subtype - 0x05) % 4 < 2;
        case 3:
            return subtype == 0x00;
        case 4:
            return subtype == 0x01 || subtype == 0x02;
        default:
            return false;
    }
}
}  // namespace

// Works in two halves: first reading, checking and preparing in memory, then writing in the order
// template group, reference data, directory. Input that is refused or cannot be encoded thus ends
// the call before the card's data are changed.
uint32_t KalmService::changeBiometric(datamodel::BiometricCredential& credential, int subtype,
                                      core::ProtectedBuffer* data)
{
    return guardService("changeBiometric", [&]() -> uint32_t {
        // The template calls below need the KalmCard type; a null card object fails the cast too
        // and gives the same kNotSupported.
        auto* c = dynamic_cast<KalmCard*>(getCard());
        if (!c) return service_code::kNotSupported;
        if (!data || data->empty()) return service_code::kInvalidParameter;
        const int type = biometricTypeOf(credential._secretType);
        if (type == 0) return service_code::kNotSupported;
        if (!acceptsSubtype(credential._secretType, subtype)) return service_code::kInvalidParameter;

        uint32_t code = c->selectMasterFile();
        if (code != card_code::kSuccess) return toServiceError(code);
        std::unique_ptr<iso7816::BiometricInfoTemplateGroup> group;
        if ((code = c->readBiometricTemplate(group)) != card_code::kSuccess) return toServiceError(code);
        if (!group) return service_code::kGenericFailure;

        // The directory's list of templates, brought up to date with the new subtype.
        std::list<datamodel::BioInfo> list = credential.getBioInfoList();
        bool listChanged = false;
        // An empty list gets a first entry under the credential's own card reference. A lone entry
        // with subtype -1 names no subtype yet, so it is filled in rather than joined by a second
        // one. Otherwise the subtype is appended if no entry has it: a list with 05 grows when 09
        // comes and stays as it is when 05 comes again.
        if (list.empty()) {
            list.push_back({credential._cardCredentialID, type, subtype});
            listChanged = true;
        } else if (list.size() == 1 && list.front().bioSubType == -1) {
            list.front().bioType = type;
            list.front().bioSubType = subtype;
            listChanged = true;
        } else {
            bool known = false;
            for (const datamodel::BioInfo& info : list) known = known || info.bioSubType == subtype;
            if (!known) {
                list.push_back({list.front().referenceQualifier, type, subtype});
                listChanged = true;
            }
        }

        // The card's template for the type and subtype, or a new one with the lowest free reference.
        int reference = -1;
        for (const iso7816::BiometricDataTemplate& t : group->templates)
            if (t.type == type && t.subtype == subtype) {
                reference = t.reference;
                break;
            }
        const bool added = reference < 0;
        if (added) {
            // This changes just the group in memory; the card gets it from writeBiometricTemplate,
            // once the caller's data have been encoded.
            const iso7816::BiometricDataTemplate* fresh = group->addTemplate(type, subtype);
            if (!fresh) return service_code::kGenericFailure;
            reference = fresh->reference;
        }

        Secret encoding;
        if (!encodeBiometricData(*data, type, encoding)) return service_code::kGenericFailure;
        // The reference data go in whole 16-byte blocks, padded with zeros.
        Secret padded(encoding.data(), encoding.size());
        // 50 bytes leave a rest of 2 and grow by 14 to 64; 48 bytes leave none and stay. Without
        // the test for zero, a further block of zeros would be added.
        if (const size_t rest = padded.size() % 16; rest != 0) padded.resize(padded.size() + 16 - rest);

        // A new template has to be on the card before data are stored under its reference; when
        // the template was found there, the group is not written again.
        if (added && (code = c->writeBiometricTemplate(*group)) != card_code::kSuccess) return toServiceError(code);
        code = c->changeBiometricReferenceData(static_cast<uint8_t>(reference), protect(padded));
        if (code != card_code::kSuccess) return toServiceError(code);
        // The directory comes last, so it lists a new subtype after the card has taken its data;
        // with an unchanged list it is not even read.
        return listChanged ? updateAuthenticationObjects(credential, list) : service_code::kSuccess;
    });
}

uint32_t KalmService::updateAuthenticationObjects(datamodel::BiometricCredential& credential,
                                                  const std::list<datamodel::BioInfo>& bioInfos)
{
    datamodel::CardApplication* app = getFirstApplication();
    if (!app) return service_code::kSuccess;
    // Re-encodes one directory file; `written` tells whether its bytes changed (and so were written).
    auto rewrite = [&](const datamodel::ObjectPath& path, bool& written) -> uint32_t {
        written = false;
        ByteVector old;
        if (const uint32_t code = readFile(path, old, false, false); code != service_code::kSuccess) return code;
        const pkcs15map::Bytes updated =
            pkcs15map::updateAodfBiometricEntries(pkcs15map::Bytes(old.begin(), old.end()), credential, bioInfos);
        // A file that cannot be re-encoded is left as it is rather than overwritten with nothing.
        if (updated.empty()) return service_code::kGenericFailure;
        const ByteVector bytes(updated.begin(), updated.end());
        if (bytes == old) return service_code::kSuccess;
        written = true;
        return writeFile(path, bytes, 0, false, false);
    };
    const datamodel::ObjectPath plus = app->getTechnicalPath("AOD+");
    // A path with neither a file identifier nor an application list is taken as an absent file,
    // and the work goes on with AOD.
    if (plus.id != 0 || !plus.adfList.empty()) {
        bool written = false;
        const uint32_t code = rewrite(plus, written);
        // A failure or a change in AOD+ ends the call. AOD gets its turn when AOD+ came out byte
        // for byte the same, so at most one of the two files is written.
        if (code != service_code::kSuccess || written) return code;
    }
    bool written = false;
    return rewrite(app->getTechnicalPath("AOD"), written);
}

uint32_t KalmService::createSecretKeySdo(const datamodel::SecretKeyObject* key)
{
    return guardService("createSecretKeySdo", [&]() -> uint32_t {
        if (!getCard() || !key) return service_code::kInvalidParameter;
        // Same rule as KeyObjectWriter::keyReferenceOf: a path identifier of 0123 (hex) gives SDO
        // 03, and identifiers that differ just in higher bits share one SDO.
        const auto id = static_cast<uint8_t>(key->path.id & 0x1F);
        const ias::Bytes attributes = securityAttributes().compileSymmetricKeyAccessConditions(*key);
        const std::unique_ptr<ias::DOCPSymmetricKey> docp = ias::DOCPSymmetricKeyBuilder()
                                                                .setSdoClass(ias::sdo_class::kAesKey)
                                                                .setSdoId(id)
                                                                .setPrimarySecurityAttributes(attributes)
                                                                .setSecondarySecurityAttributes(attributes)
                                                                .build();
        if (!docp) return service_code::kGenericFailure;
        // The control parameters go first; the key value follows once the card has accepted them.
        if (const uint32_t code = putDataChunked(docp->encoded()); code != service_code::kSuccess) return code;
        // The key object carries a single value, so it is set as both the first and the second
        // key.
        const ias::Bytes value(key->value.data(), key->value.size());
        const std::unique_ptr<ias::DOUPSymmetricKeyData> doup = ias::DOUPSymmetricKeyBuilder()
                                                                    .setSdoClass(ias::sdo_class::kAesKey)
                                                                    .setSdoId(id)
                                                                    .setFirstKeyValue(value)
                                                                    .setSecondKeyValue(value)
                                                                    .build();
        if (!doup) return service_code::kGenericFailure;
        return putDataChunked(doup->encode());
    });
}

std::unique_ptr<datamodel::CardProfile> KalmService::buildContentWithProfile()
{
    return createKalmProfile(*this);
}

std::unique_ptr<card::CardServiceInterface> createKalmService(iso7816::ApduStack* lower, const iso7816::Aid& mainAid,
                                                              const iso7816::Aid& secondAid)
{
    return std::make_unique<KalmService>(lower, mainAid, secondAid, 0);
}

}  // namespace scframework::kalm
