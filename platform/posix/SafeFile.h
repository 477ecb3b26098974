// Trust checks for files that carry machine or user policy on Linux (the registry stand-in's stores).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace scframework::platform::posix {

/// True when a file system object may only be changed by root and the process's effective user:
/// owned by one of them and not writable by group or others. A world-writable directory with the
/// sticky bit (such as /tmp) passes when root owns it, because others cannot replace its entries.
bool isTrustedOwnerAndMode(uid_t owner, mode_t mode, bool isDirectory);

/// Checks every folder of an absolute, resolved path (not the last component) with isTrustedOwnerAndMode.
/// `why` names the first folder that fails.
bool hasTrustedFolders(const std::string& resolvedPath, std::string& why);

/// Reads a whole trusted regular file of at most `maxSize` bytes: the path is resolved, its folders
/// checked, the file opened without following a final link and the opened file itself checked.
/// Returns false with `why` set when the file is missing, untrusted, too large or unreadable. `identity`
/// receives device, inode, size, modification and status-change time of what was read, so callers can cache
/// it. The status-change time moves with every write and with every change of owner or mode, and no user can
/// set it back, so a file whose identity is unchanged holds what it held and is as trusted as it was.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};
bool readTrustedFile(const std::string& path, std::size_t maxSize, std::string& content, FileIdentity& identity,
                     std::string& why);

/// The identity of what `path` names now (links followed), by one stat and without any trust check: for
/// telling whether a file read through readTrustedFile is still the same. False when nothing there can be
/// looked at.
bool currentIdentity(const std::string& path, FileIdentity& identity);

/// Replaces a file's content atomically (temporary file in the same folder, then rename) with mode 0600.
/// The folder must pass the trust check. False with `why` on failure.
bool writeFileAtomically(const std::string& path, const std::string& content, std::string& why);

}  // namespace scframework::platform::posix
