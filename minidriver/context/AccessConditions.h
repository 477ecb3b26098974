// The minidriver access conditions of files and directories to and from the data model's, as the context's file
// store and the card's file tree hold them.
#pragma once

#include <cstdint>

#include "platform/Minidriver.h"
#include "platform/WinTypes.h"
#include "scframework/datamodel/FileTree.h"

namespace tessel::minidriver {

/// The minidriver condition of a directory, decided by its createEF condition.
CARD_DIRECTORY_ACCESS_CONDITION toDirectoryAccessCondition(const scframework::datamodel::DirectoryAccessConditions& c);
/// The data-model conditions of a minidriver directory condition. A value that names no condition
/// gives "nobody" for all three: an unknown condition never opens a directory to everyone.
scframework::datamodel::DirectoryAccessConditions fromDirectoryAccessCondition(DWORD acl, uint8_t credentialId,
                                                                               uint8_t altCredentialId);
/// The minidriver condition of a file, decided by its read and update conditions.
CARD_FILE_ACCESS_CONDITION toFileAccessCondition(const scframework::datamodel::FileAccessConditions& c);
/// The data-model conditions of a minidriver file condition (the user role's credential ids). InvalidAc,
/// UnknownAc and any other value give "nobody" for all four.
scframework::datamodel::FileAccessConditions fromFileAccessCondition(DWORD acl, uint8_t credentialId,
                                                                     uint8_t altCredentialId);

}  // namespace tessel::minidriver
