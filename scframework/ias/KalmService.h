// The card service of the Kalm applet, the IAS-ECC variant: an IasService over a KalmCard with the applet's
// larger limits, the check for PINs that must be changed, biometric verification and symmetric-key SDOs.
#pragma once

#include <list>
#include <memory>

#include "scframework/ias/IasService.h"

namespace scframework::kalm {

/// The application-type number of the Kalm applet among the card services' application types ("kalm").
constexpr int kKalmApplicationType = 7;

class KalmService : public ias::IasService
{
public:
    /// An IAS-ECC service whose card object is a KalmCard over the same lower stack.
    KalmService(iso7816::ApduStack* lower, const iso7816::Aid& mainAid, const iso7816::Aid& secondAid, int profileId);
    ~KalmService() override = default;

    int getApplicationType() override { return kKalmApplicationType; }
    uint32_t getCapabilities(card::CardCapabilities& out) override;
    /// True when some credential's PIN status says it must be changed first; loads the profile when none is.
    uint32_t isCredentialChangeRequired(bool& out) override;
    /// VERIFY of a biometric data template of the credential's kind, once more after re-selecting the application.
    uint32_t verifyBiometric(datamodel::BiometricCredential& credential, card::SecretPtr data,
                             uint8_t& triesLeft) override;
    /// The identity data of the Dravia (card profile 5) or Korsa (12) eID profile.
    uint32_t readIdentityData(card::IdentityData& record) override;
    using ias::IasService::changeBiometric;
    /// New reference data of a subtype of the credential's biometric kind: the card's template group gains a
    /// template for it when it has none, and the authentication-object directory lists it.
    virtual uint32_t changeBiometric(datamodel::BiometricCredential& credential, int subtype,
                                     core::ProtectedBuffer* data);
    /// Rewrites the credential's biometric entries of the directory file "AOD+", else "AOD", from the list; a file
    /// whose bytes come out unchanged is not written.
    uint32_t updateAuthenticationObjects(datamodel::BiometricCredential& credential,
                                         const std::list<datamodel::BioInfo>& bioInfos);
    /// The DOCP and DOUP of an AES key SDO (class 8B) holding the key object's value.
    // The card-service hook taking a reference stays visible beside the Kalm form.
    using ias::IasService::createSecretKeySdo;
    virtual uint32_t createSecretKeySdo(const datamodel::SecretKeyObject* key);
    /// The card model read with the Kalm profile reader (the IAS reading with the applet's profile rules).
    std::unique_ptr<datamodel::CardProfile> buildContentWithProfile() override;
};

/// A new Kalm service over the lower stack with the two AIDs and card-profile id 0.
std::unique_ptr<card::CardServiceInterface> createKalmService(iso7816::ApduStack* lower, const iso7816::Aid& mainAid,
                                                              const iso7816::Aid& secondAid);

}  // namespace scframework::kalm
