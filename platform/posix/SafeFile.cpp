// Trust checks and atomic replacement for policy files on Linux.
#include "platform/posix/SafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace scframework::platform::posix {

namespace {

// Reads and replaces policy files only where root and the effective user alone can change them. A
// read resolves links first, then checks each folder of the resolved path, opens the file and
// checks the open descriptor, so the checks and the returned identity describe the very object
// being read. A write resolves and checks the folder only, then renames a finished temporary file
// over the target. No state is kept between calls; failures come back as false, with a reason in
// `why` except from the plain identity lookup.
bool resolve(const std::string& path, std::string& resolved, std::string& why)
{
    if (path.empty()) {
        why = "no path";
        return false;
    }
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer)) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    resolved = buffer;
    return true;
}

// Folds seconds and nanoseconds into one number, so 2 s and 5 ns become 2000000005, and two
// changes within the same second can still differ.
FileIdentity identityOf(const struct stat& st)
{
    FileIdentity identity;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = st.st_size;
    identity.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    identity.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return identity;
}

bool checkOpenedFile(int fd, const std::string& path, FileIdentity& identity, std::string& why)
{
    struct stat st
    {
    };
    if (fstat(fd, &st) != 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = path + ": not a regular file";
        return false;
    }
    if (!isTrustedOwnerAndMode(st.st_uid, st.st_mode, false)) {
        why = path + ": may be changed by other users";
        return false;
    }
    identity = identityOf(st);
    return true;
}

bool openTrusted(const std::string& path, int& fd, std::string& resolved, FileIdentity& identity, std::string& why)
{
    if (!resolve(path, resolved, why)) return false;
    if (!hasTrustedFolders(resolved, why)) return false;
    // The path is already resolved, so a link found here appeared afterwards and O_NOFOLLOW makes
    // the open fail. O_NONBLOCK keeps a FIFO without a writer from blocking the open; the
    // regular-file check then refuses it.
    fd = open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        why = resolved + ": " + std::strerror(errno);
        return false;
    }
    if (!checkOpenedFile(fd, resolved, identity, why)) {
        close(fd);
        fd = -1;
        return false;
    }
    return true;
}

}  // namespace

bool isTrustedOwnerAndMode(uid_t owner, mode_t mode, bool isDirectory)
{
    const bool trustedOwner = owner == 0 || owner == geteuid();
    if (!trustedOwner) return false;
    if ((mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    // Root's /tmp with mode 1777 passes as a directory, while a root-owned 0775 folder without the
    // sticky bit fails, as does a group-writable file.
    return isDirectory && (mode & S_ISVTX) != 0 && owner == 0;
}

// Expects a path already resolved, since lstat reports a link as not being a folder. For
// "/etc/tessel/registry.reg" the last slash is at 11, so "/", "/etc" and "/etc/tessel" are
// checked; for "/registry.reg" the loop adds nothing and only "/" is.
bool hasTrustedFolders(const std::string& resolvedPath, std::string& why)
{
    if (resolvedPath.empty() || resolvedPath[0] != '/') {
        why = resolvedPath + ": not an absolute path";
        return false;
    }
    std::size_t end = resolvedPath.find_last_of('/');
    std::vector<std::string> folders;
    folders.push_back("/");
    for (std::size_t pos = 1; pos < end;) {
        std::size_t next = resolvedPath.find('/', pos);
        if (next == std::string::npos || next > end) next = end;
        folders.push_back(resolvedPath.substr(0, next));
        pos = next + 1;
    }
    for (const std::string& folder : folders) {
        struct stat st
        {
        };
        if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            why = folder + ": not a folder";
            return false;
        }
        if (!isTrustedOwnerAndMode(st.st_uid, st.st_mode, true)) {
            why = folder + ": may be changed by other users";
            return false;
        }
    }
    return true;
}

bool readTrustedFile(const std::string& path, std::size_t maxSize, std::string& content, FileIdentity& identity,
                     std::string& why)
{
    content.clear();
    int fd = -1;
    std::string resolved;
    if (!openTrusted(path, fd, resolved, identity, why)) return false;
    bool ok = true;
    if (identity.size < 0 || static_cast<unsigned long long>(identity.size) > maxSize) {
        why = resolved + ": file too large";
        ok = false;
    }
    if (ok) {
        content.resize(static_cast<std::size_t>(identity.size));
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = read(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // The file may shrink between fstat and read; what was read is what counts.
        content.resize(done);
        // Probes for one byte past the size seen by fstat: a file that grew meanwhile is refused
        // instead of being returned cut short.
        char extra = 0;
        if (read(fd, &extra, 1) > 0) {
            why = resolved + ": file grew while being read";
            ok = false;
        }
    }
    close(fd);
    if (!ok) content.clear();
    return ok;
}

bool currentIdentity(const std::string& path, FileIdentity& identity)
{
    struct stat st
    {
    };
    if (path.empty() || stat(path.c_str(), &st) != 0) return false;
    identity = identityOf(st);
    return true;
}

bool writeFileAtomically(const std::string& path, const std::string& content, std::string& why)
{
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    std::string resolvedFolder;
    if (!resolve(folder, resolvedFolder, why)) return false;
    // Without a slash, npos + 1 wraps to 0 and the whole path is the file name. A link in the last
    // component is not resolved, so the rename replaces the link itself.
    const std::string target = resolvedFolder + (resolvedFolder == "/" ? "" : "/") + path.substr(slash + 1);
    if (!hasTrustedFolders(target, why)) return false;

    // The temporary file sits beside the target because rename is atomic only within one file
    // system. mkostemp overwrites the X's in place, hence the writable, null-terminated buffer.
    std::string temp = target + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        why = target + ": " + std::strerror(errno);
        return false;
    }
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    // Data is flushed before the rename, so that a crash does not leave the target's name on
    // content that never reached the disk.
    if (ok) ok = fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) ok = rename(name.data(), target.c_str()) == 0;
    if (!ok) {
        why = target + ": " + std::strerror(errno);
        // The target still holds its old content here; only the temporary file is removed.
        unlink(name.data());
    }
    return ok;
}

}  // namespace scframework::platform::posix
