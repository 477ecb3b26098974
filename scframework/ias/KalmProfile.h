// The profile reader of the Kalm applet: the IAS profile reading with the PIN rules and the organisation keys that
// kinds of card (named by the profile-GUID number of the profile description) carry without declaring them.
#pragma once

#include <memory>
#include <vector>

#include "scframework/card/CardService.h"
#include "scframework/datamodel/CardProfile.h"
#include "scframework/ias/IasProfile.h"

namespace scframework::kalm {

/// The name of the application that holds the organisation keys.
inline constexpr const char* kOrganisationApplicationName = "ORG ADF";

class KalmProfile : public ias::IasProfile
{
public:
    /// Profile-GUID number 5: fixed PIN lengths; number 11: the organisation keys' application appended.
    void addExtraObjects(card::CardServiceInterface& service, datamodel::CardProfile* profile) override;
    /// A Kalm card is given no administrator key of the builder's own.
    bool addAdministratorKey(datamodel::CardProfile&) override { return false; }
};

/// The AID of the organisation keys' application: E8 28 BD 08 0F D2 50 and the ASCII text "Identity".
std::vector<unsigned char> organisationApplicationAid();

/// The card model of a Kalm card read with a KalmProfile; null when the card holds no PKCS#15 application the
/// builder accepts.
std::unique_ptr<datamodel::CardProfile> createKalmProfile(card::CardServiceInterface& service);

}  // namespace scframework::kalm
