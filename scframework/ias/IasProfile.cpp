// The IAS profile reader over the PKCS#15 profile builder and the file-system description decoder.
#include "scframework/ias/IasProfile.h"

#include <algorithm>

#include "scframework/card/ResultCodes.h"
#include "scframework/pkcs15map/FileSystemValues.h"

namespace scframework::ias {

bool IasProfile::addAdministratorKey(datamodel::CardProfile& profile)
{
    // A credential of the same number would keep its place and the user PINs would name it as their unblocker.
    const bool taken = std::any_of(profile.globalCredentials.begin(), profile.globalCredentials.end(),
                                   [](const auto& c) { return c && c->_credentialID == kAdministratorKeyId; });
    if (taken) return false;
    auto key = std::make_unique<datamodel::ChallengeResponseCredential>(datamodel::kPurposeSecurityOfficer,
                                                                        kAdministratorKeyId, kAdministratorKeyReference,
                                                                        kAdministratorKeyLabel, false);
    key->_changeCredentialID = kAdministratorKeyId;
    key->_unblockCredentialIDs = {0x00};
    for (const auto& c : profile.globalCredentials)
        if (c && dynamic_cast<const datamodel::PasswordCredential*>(c.get()) &&
            c->_secretPurpose == datamodel::kPurposeUserPin)
            c->_unblockCredentialIDs.push_back(kAdministratorKeyId);
    return profile.addGlobalCredential(std::move(key));
}

uint32_t IasProfile::readExtraData(card::CardServiceInterface& service, datamodel::CardApplication& application)
{
    const datamodel::ObjectPath description({application.getAid()}, fileSystemFileId);
    card::ByteVector content;
    const uint32_t code = service.readFile(description, content, false, false);
    // No description: this load goes without it, and nothing built from the tree it lacks may serve another
    // process. No directory of the card says that the file is absent, so a card that answers so now may hold it
    // at the next try.
    if (code != card::service_code::kSuccess) service.noteReadFault(description);
    if (code != card::service_code::kSuccess || content.empty()) return code;
    // Taken over whole or not at all: a tree missing entries would be what the next rewrite of the description
    // is made from.
    datamodel::DirectoryEntry root = application.root;
    if (pkcs15map::decodeFileSystem(content, root))
        application.root = std::move(root);
    else
        service.forgetUndecodedFile(description);
    return code;
}

std::unique_ptr<datamodel::CardProfile> createIasProfile(card::CardServiceInterface& service)
{
    IasProfile builder;
    return builder.buildFromService(service);
}

}  // namespace scframework::ias
