// Card-profile builders: the generic builder that reads a card's PKCS#15 structures into a CardProfile,
// and the factory of built-in profiles for cards whose layout is fixed.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "scframework/card/CardService.h"
#include "scframework/datamodel/CardProfile.h"

namespace scframework::card {

class ScPkcs15Profile
{
public:
    ScPkcs15Profile() = default;
    ScPkcs15Profile(const ScPkcs15Profile&) = delete;
    ScPkcs15Profile& operator=(const ScPkcs15Profile&) = delete;
    virtual ~ScPkcs15Profile() = default;

    /// Reads one application into the profile; 0 when it is accepted.
    virtual uint32_t buildCardProfile(CardServiceInterface& service, datamodel::CardApplication& application,
                                      datamodel::CardProfile& profile, bool firstApplication);
    virtual void adjustApplication(CardServiceInterface& service, datamodel::CardApplication& application,
                                   datamodel::CardProfile* profile);
    virtual void addExtraObjects(CardServiceInterface&, datamodel::CardProfile*) {}
    virtual bool addAdministratorKey(datamodel::CardProfile&) { return false; }
    virtual uint32_t readExtraData(CardServiceInterface&, datamodel::CardApplication&) { return 0; }
    /// Reads the profile description file (GUID and description) of the first application.
    virtual uint32_t getDescription(CardServiceInterface& service, datamodel::CardApplication& application,
                                    datamodel::CardProfile& profile);

    /// The whole card: EF.DIR, then every application; null when no application is accepted.
    std::unique_ptr<datamodel::CardProfile> buildFromService(CardServiceInterface& service);

protected:
    /// Reads the application's authentication-object directories (AOD, then AOD+): their credentials join the
    /// application (local ones) or the profile (global ones) and come back in `credentials`; `localCredential`
    /// tells whether one was local.
    uint32_t readCredentials(CardServiceInterface& service, datamodel::CardApplication& application,
                             datamodel::CardProfile& profile,
                             std::vector<std::unique_ptr<datamodel::Credential>>& credentials, bool& localCredential);

    /// authId -> credential number, over every application of one build.
    std::map<std::vector<unsigned char>, unsigned char> authIdMap;
    /// seIdentifier -> authId of the object that declared it, filled together with authIdMap.
    std::map<unsigned char, std::vector<unsigned char>> keyReferenceMap;
    std::vector<std::unique_ptr<datamodel::CardApplication>> applications;
};

/// A profile read from the card with the generic builder; null when the card holds none.
std::unique_ptr<datamodel::CardProfile> createScPkcs15Profile(CardServiceInterface& service);
/// The fixed profile of a card-profile number, made without reading the card; null for other numbers.
std::unique_ptr<datamodel::CardProfile> createBuiltinProfile(int cardProfileNumber);

/// The fixed profile of the Almera eID card (card-profile number 5).
std::unique_ptr<datamodel::CardProfile> buildAlmeraProfile();

/// Names of the application's PKCS#15 files in its technical-path map.
namespace technical_path {
inline constexpr const char* kOd = "OD";
inline constexpr const char* kCiaInfo = "CIAinfo";
inline constexpr const char* kLastUpdate = "lastUpdate";
inline constexpr const char* kAod = "AOD";
inline constexpr const char* kAodPlus = "AOD+";
inline constexpr const char* kPrkd = "PrKD";
inline constexpr const char* kPukd = "PuKD";
inline constexpr const char* kCd = "CD";
inline constexpr const char* kTrustedCd = "TrustedCD";
inline constexpr const char* kUsefulCd = "UsefulCD";
inline constexpr const char* kDcod = "DCOD";
inline constexpr const char* kSkd = "SKD";
}  // namespace technical_path

}  // namespace scframework::card
