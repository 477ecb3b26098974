// Files that carry settings: whether only trusted accounts can have written them, and reading them whole.
#pragma once

#include <cstddef>
#include <string>

namespace scframework::platform {

/// True when the file and every folder above it can be changed only by their owner and the
/// administrators, and the owner is an administrator account or the process's own user. On Linux:
/// owned by root or the effective user and not writable by group or others (root-owned sticky
/// folders such as /tmp pass). On Windows: the owner and the write, delete and permission rights of
/// the access-control lists. False with `why` set otherwise (also when the file cannot be examined).
bool isFileProtected(const std::string& path, std::string& why);

/// What readRegularFile found.
enum class RegularFileRead {
    Read,     // the whole file is in `content`
    Missing,  // nothing of that name (or a folder on the way is missing)
    Refused,  // something else is there: not a regular file, larger than allowed, or unreadable; `why` says which
};

/// Reads a whole regular file of at most `maxSize` bytes. The file is opened without blocking and examined
/// through the opened handle, so a FIFO, a device or a folder of that name is refused rather than waited
/// on. `content` is empty unless the result is Read.
RegularFileRead readRegularFile(const std::string& path, std::size_t maxSize, std::string& content, std::string& why);

}  // namespace scframework::platform
