// The IAS profile reader: the PKCS#15 reading of an IAS-ECC card together with the description of the files and
// directories the service created, kept in file FF00 of the application DF, and the card's administrator key.
#pragma once

#include <cstdint>
#include <memory>

#include "scframework/card/CardService.h"
#include "scframework/datamodel/CardProfile.h"
#include "scframework/pkcs15/ScPkcs15Profile.h"

namespace scframework::ias {

/// The label, credential number and card reference of the administrator key an IAS-ECC card holds without
/// declaring it among its authentication objects.
inline constexpr const char* kAdministratorKeyLabel = "Admin SOKEY";
inline constexpr uint8_t kAdministratorKeyId = 0xF2;
inline constexpr uint8_t kAdministratorKeyReference = 1;

class IasProfile : public card::ScPkcs15Profile
{
public:
    /// Adds the administrator key as a global credential and lets it unblock the global user PINs; false (and the
    /// profile untouched) when a global credential already has its number.
    bool addAdministratorKey(datamodel::CardProfile& profile) override;
    /// Reads the application's file-system description into its root directory; a description that does not
    /// decode leaves the directory as it is.
    uint32_t readExtraData(card::CardServiceInterface& service, datamodel::CardApplication& application) override;

protected:
    uint16_t fileSystemFileId = 0xFF00;
};

/// The card model of an IAS-ECC card read with an IasProfile; null when the card holds no PKCS#15 application the
/// builder accepts.
std::unique_ptr<datamodel::CardProfile> createIasProfile(card::CardServiceInterface& service);

}  // namespace scframework::ias
