// The IAS profile reader over the PKCS#15 profile builder and the file-system description decoder.
#include "scframework/ias/IasProfile.h"

#include "scframework/card/ResultCodes.h"
#include "scframework/ias/IasService.h"
#include "scframework/pkcs15/ScPkcs15Profile.h"
#include "scframework/pkcs15map/FileSystemValues.h"

namespace scframework::ias {

std::unique_ptr<datamodel::CardProfile> createIasProfile(card::CardServiceInterface& service)
{
    const iso7816::Aid aid = service.getApplicationAid();
    datamodel::ObjectPath description(kFileSystemDescriptionFile);
    if (!aid.empty()) description.adfList.push_back(card::ByteVector(aid.begin(), aid.end()));
    // The profile first: it starts with EF.DIR in the master file, the description is then read beside the
    // application's other files.
    std::unique_ptr<datamodel::CardProfile> profile = card::createScPkcs15Profile(service);
    if (!profile || profile->applications.empty()) return nullptr;
    card::ByteVector content;
    if (service.readFile(description, content, false, false) != card::service_code::kSuccess || content.empty())
        return nullptr;
    datamodel::DirectoryEntry root = profile->applications.front()->root;
    if (!pkcs15map::decodeFileSystem(content, root)) return nullptr;
    profile->applications.front()->root = std::move(root);
    return profile;
}

}  // namespace scframework::ias
