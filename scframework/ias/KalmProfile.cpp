// The Kalm profile reader: the profile-specific PIN rules and organisation keys over the IAS profile reading.
#include "scframework/ias/KalmProfile.h"

#include <cstdint>

namespace scframework::kalm {

namespace {

struct OrganisationKey
{
    const char* label;
    // These identifiers run without a gap while the card references skip one, so neither can be
    // computed from the other: ORG2 pairs 0xF7 with 0x83, ORG3 pairs 0xF8 with 0x85.
    uint8_t credentialId;
    uint8_t cardReference;
};

// The card references run from 0x82 to 0x8C, leaving out 0x84.
constexpr OrganisationKey kOrganisationKeys[] = {
    {"ORG1 KEY", 0xF6, 0x82}, {"ORG2 KEY", 0xF7, 0x83},  {"ORG3 KEY", 0xF8, 0x85}, {"ORG4 KEY", 0xF9, 0x86},
    {"ORG5 KEY", 0xFA, 0x87}, {"ORG6 KEY", 0xFB, 0x88},  {"ORG7 KEY", 0xFC, 0x89}, {"ORG8 KEY", 0xFD, 0x8A},
    {"ORG9 KEY", 0xFE, 0x8B}, {"ORG10 KEY", 0xFF, 0x8C},
};

// Equal minimum and maximum make the length exact. Credentials that are not passwords fail the
// cast and stay unchanged.
void setLengths(datamodel::Credential& credential, uint8_t length)
{
    auto* password = dynamic_cast<datamodel::PasswordCredential*>(&credential);
    if (!password) return;
    password->_pinAttribute.minSize = length;
    password->_pinAttribute.maxSize = length;
    password->_pinAttribute.format = datamodel::PinAttribute::kAsciiNumeric;
}

// Local PINs inside applications get 6 digits; among the global credentials the user PIN gets 4
// and the advanced signature PIN 6. Other purposes keep the values already in the profile, and
// null entries are skipped.
void applyFixedPinLengths(datamodel::CardProfile& profile)
{
    for (const auto& application : profile.applications) {
        if (!application) continue;
        for (const auto& c : application->localCredentials)
            if (c && c->_secretPurpose == datamodel::kPurposeLocalPin) setLengths(*c, 6);
    }
    for (const auto& c : profile.globalCredentials) {
        if (!c) continue;
        if (c->_secretPurpose == datamodel::kPurposeUserPin) setLengths(*c, 4);
        if (c->_secretPurpose == datamodel::kPurposeAdvancedSignaturePin) setLengths(*c, 6);
    }
}

void addOrganisationApplication(datamodel::CardProfile& profile)
{
    auto application =
        std::make_unique<datamodel::CardApplication>(kOrganisationApplicationName, organisationApplicationAid());
    for (const OrganisationKey& key : kOrganisationKeys) {
        auto credential = std::make_unique<datamodel::ChallengeResponseCredential>(
            datamodel::kPurposeUserPin, key.credentialId, key.cardReference, key.label, true);
        credential->keyAlgoID = datamodel::ChallengeResponseCredential::kAlgorithmAes;
        // Ownership passes from credential to application and then to the profile, so neither
        // pointer may be used after its move.
        application->addLocalCredential(std::move(credential));
    }
    profile.addApplication(std::move(application), false);
}

}  // namespace

std::vector<unsigned char> organisationApplicationAid()
{
    // Seven fixed bytes and the eight letters make 15 bytes, within the 16 allowed for an
    // application identifier.
    return {0xE8, 0x28, 0xBD, 0x08, 0x0F, 0xD2, 0x50, 'I', 'd', 'e', 'n', 't', 'i', 't', 'y'};
}

void KalmProfile::addExtraObjects(card::CardServiceInterface&, datamodel::CardProfile* profile)
{
    if (!profile) return;
    switch (card::profileNumberFromGuid(profile->profileGuid)) {
        case 5:
            applyFixedPinLengths(*profile);
            break;
        case 11:
            // A profile in which no application was found is left empty, without the organisation
            // keys.
            if (!profile->applications.empty()) addOrganisationApplication(*profile);
            break;
        default:
            break;
    }
}

std::unique_ptr<datamodel::CardProfile> createKalmProfile(card::CardServiceInterface& service)
{
    KalmProfile builder;
    return builder.buildFromService(service);
}

}  // namespace scframework::kalm
