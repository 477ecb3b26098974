// The IAS profile reader: the PKCS#15 reading of an IAS-ECC card together with the description of the files and
// directories the service created, kept in file FF00 of the application DF.
#pragma once

#include <memory>

#include "scframework/card/CardService.h"
#include "scframework/datamodel/CardProfile.h"

namespace scframework::ias {

/// The card model of an IAS-ECC card that carries a file-system description, or null when it has none (its
/// PKCS#15 reading is then left to the PKCS#15 service) or when the description cannot be read whole: a tree
/// missing entries must not become the model that the next rewrite of the description is made from.
std::unique_ptr<datamodel::CardProfile> createIasProfile(card::CardServiceInterface& service);

}  // namespace scframework::ias
