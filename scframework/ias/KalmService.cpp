// The Kalm card service: the IAS-ECC service with the Kalm card object and the applet's own operations.
#include "scframework/ias/KalmService.h"

#include "scframework/card/ResultCodes.h"
#include "scframework/card/ServiceGuard.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/ias/KalmCard.h"
#include "scframework/iso7816/BiometricTemplates.h"

namespace scframework::kalm {

using card::ByteVector;
using card::guardService;
namespace service_code = card::service_code;
namespace card_code = card::card_code;
using Secret = core::IntBuffer<unsigned char>;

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
        ias::IasService::getCapabilities(out);
        out.maxRsaKeySize = 4096;
        out.lastNumber = 1;
        if (!c) out.maxExtendedResponseLength = 65536;
        return service_code::kSuccess;
    });
}

uint32_t KalmService::isCredentialChangeRequired(bool& out)
{
    return guardService("isCredentialChangeRequired", [&]() -> uint32_t {
        out = false;
        if (!getCardProfile()) loadCardProfile();
        datamodel::CardProfile* profile = getCardProfile();
        if (!profile) return service_code::kSuccess;
        for (const auto& credential : profile->globalCredentials) {
            if (!credential) continue;
            card::PinInfo info;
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
        {
            Secret clear;
            if (!data->getData(clear)) return service_code::kGenericFailure;
            const std::unique_ptr<iso7816::BiometricDataTemplate> bdt =
                iso7816::parseBiometricDataTemplate(clear, type);
            if (!bdt) return service_code::kGenericFailure;
            encoding = bdt->getEncoded();
        }
        uint32_t code = c->verifyBiometric(credential._cardCredentialID, protect(encoding), triesLeft);
        if (code == card_code::kWrongParameters) {
            selectApplication(true);
            code = c->verifyBiometric(credential._cardCredentialID, protect(encoding), triesLeft);
        }
        return toServiceError(code);
    });
}

uint32_t KalmService::createSecretKeySdo(const datamodel::SecretKeyObject* key)
{
    return guardService("createSecretKeySdo", [&]() -> uint32_t {
        if (!getCard() || !key) return service_code::kInvalidParameter;
        const auto id = static_cast<uint8_t>(key->path.id & 0x1F);
        const ias::Bytes attributes = compileSymmetricKeyAccessConditions(*key);
        const std::unique_ptr<ias::DOCPSymmetricKey> docp = ias::DOCPSymmetricKeyBuilder()
                                                                .setSdoClass(ias::sdo_class::kAesKey)
                                                                .setSdoId(id)
                                                                .setPrimarySecurityAttributes(attributes)
                                                                .setSecondarySecurityAttributes(attributes)
                                                                .build();
        if (!docp) return service_code::kGenericFailure;
        if (const uint32_t code = putDataChunked(docp->encoded()); code != service_code::kSuccess) return code;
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

std::unique_ptr<card::CardServiceInterface> createKalmService(iso7816::ApduStack* lower, const iso7816::Aid& mainAid,
                                                              const iso7816::Aid& secondAid)
{
    return std::make_unique<KalmService>(lower, mainAid, secondAid, 0);
}

}  // namespace scframework::kalm
