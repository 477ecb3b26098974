// Settings-file trust on Linux: owner and mode of the file and of every folder above it.
#include "platform/FileTrust.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "platform/posix/SafeFile.h"

namespace scframework::platform {

bool isFileProtected(const std::string& path, std::string& why)
{
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) {
        why = "cannot resolve " + path;
        return false;
    }
    struct stat st;
    if (::stat(resolved, &st) != 0) {
        why = "cannot examine " + path;
        return false;
    }
    if (!posix::isTrustedOwnerAndMode(st.st_uid, st.st_mode, S_ISDIR(st.st_mode))) {
        why = std::string(resolved) + " can be changed by other users";
        return false;
    }
    return posix::hasTrustedFolders(resolved, why);
}

}  // namespace scframework::platform
