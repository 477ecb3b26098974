// The minidriver access conditions to and from the data model's.
#include "minidriver/context/AccessConditions.h"

namespace tessel::minidriver {

namespace {

using scframework::datamodel::AccessCondition;

AccessCondition userCondition(uint8_t credentialId, uint8_t altCredentialId)
{
    // An alternative id equal to the main one adds nothing and is stored as 0, meaning none: ids 1
    // and 3 keep 3, while 1 and 1 or 1 and 0 give 0.
    const uint8_t alt = (altCredentialId != 0 && altCredentialId != credentialId) ? altCredentialId : 0;
    return AccessCondition(AccessCondition::kUser, credentialId, alt);
}

// These three name no credential and can be shared constants; a user condition depends on the ids
// passed in and is built per call.
const AccessCondition kEveryone(AccessCondition::kEveryone, 0);
const AccessCondition kAdmin(AccessCondition::kAdministrator, 0);
const AccessCondition kNobody(AccessCondition::kNobody, 0);

}  // namespace

CARD_DIRECTORY_ACCESS_CONDITION toDirectoryAccessCondition(const scframework::datamodel::DirectoryAccessConditions& c)
{
    switch (c.createEF._acByte) {
        case AccessCondition::kUser:
            return UserCreateDeleteDirAc;
        case AccessCondition::kAdministrator:
            return AdminCreateDeleteDirAc;
        // Everyone and nobody both end here, as neither has a directory value of its own in this
        // mapping.
        default:
            return InvalidDirAc;
    }
}

scframework::datamodel::DirectoryAccessConditions fromDirectoryAccessCondition(DWORD acl, uint8_t credentialId,
                                                                               uint8_t altCredentialId)
{
    using scframework::datamodel::DirectoryAccessConditions;
    switch (acl) {
        case UserCreateDeleteDirAc:
            return DirectoryAccessConditions::all(userCondition(credentialId, altCredentialId));
        case AdminCreateDeleteDirAc:
            return DirectoryAccessConditions::all(kAdmin);
        default:
            return DirectoryAccessConditions::all(kNobody);
    }
}

CARD_FILE_ACCESS_CONDITION toFileAccessCondition(const scframework::datamodel::FileAccessConditions& c)
{
    // Only these two conditions are compared, and the pair must match exactly. Read by user with
    // update by administrator, for example, matches no line and gives InvalidAc instead of the
    // nearest value.
    const uint8_t read = c.read._acByte, update = c.update._acByte;
    if (read == AccessCondition::kEveryone && update == AccessCondition::kUser) return EveryoneReadUserWriteAc;
    if (read == AccessCondition::kEveryone && update == AccessCondition::kAdministrator)
        return EveryoneReadAdminWriteAc;
    // Nobody may read here, which is what separates this value from UserReadWriteAc: the update
    // condition is the user in both.
    if (read == AccessCondition::kNobody && update == AccessCondition::kUser) return UserWriteExecuteAc;
    if (read == AccessCondition::kUser && update == AccessCondition::kUser) return UserReadWriteAc;
    if (read == AccessCondition::kAdministrator && update == AccessCondition::kAdministrator) return AdminReadWriteAc;
    return InvalidAc;
}

scframework::datamodel::FileAccessConditions fromFileAccessCondition(DWORD acl, uint8_t credentialId,
                                                                     uint8_t altCredentialId)
{
    // The credential ids reach the result only in the three cases that involve the user; the
    // administrator cases and the default ignore them.
    const AccessCondition user = userCondition(credentialId, altCredentialId);
    switch (acl) {
        case EveryoneReadUserWriteAc:
            return {kEveryone, user, user, kEveryone};
        case UserWriteExecuteAc:
            return {kNobody, user, user, kNobody};
        case EveryoneReadAdminWriteAc:
            return {kEveryone, kAdmin, kAdmin, kEveryone};
        case UserReadWriteAc:
            return {user, user, user, user};
        case AdminReadWriteAc:
            return {kAdmin, kAdmin, kAdmin, kAdmin};
        // Falling back to nobody keeps an unrecognised value closed, so a new condition stays
        // inaccessible until it gets its own case here and in toFileAccessCondition().
        default:
            return scframework::datamodel::FileAccessConditions::all(kNobody);
    }
}

}  // namespace tessel::minidriver
