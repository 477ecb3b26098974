// Whether a file that carries settings can only have been written by trusted accounts.
#pragma once

#include <string>

namespace scframework::platform {

/// True when the file and every folder above it can be changed only by their owner and the
/// administrators, and the owner is an administrator account or the process's own user. On Linux:
/// owned by root or the effective user and not writable by group or others (root-owned sticky
/// folders such as /tmp pass). On Windows: the owner and the write, delete and permission rights of
/// the access-control lists. False with `why` set otherwise (also when the file cannot be examined).
bool isFileProtected(const std::string& path, std::string& why);

}  // namespace scframework::platform
