// Special folders on Linux.
#include "platform/Folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/Text.h"

namespace scframework::platform {

namespace {

// Maps Windows folder identifiers to Linux directories. An environment variable wins when it holds
// an absolute path; otherwise a fixed folder or one below the home folder is used. An unknown
// identifier, a missing home folder or a failed text conversion gives an empty string.
std::string homeFolder()
{
    // The account database is asked for the effective user, so HOME has no influence.
    const passwd* pw = getpwuid(geteuid());
    if (pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
    return {};
}

// An environment folder counts only when it is an absolute path.
std::string fromEnvironment(const char* name)
{
    // secure_getenv returns null in a set-user-ID process, so the defaults apply there.
    const char* value = secure_getenv(name);
    return (value && value[0] == '/') ? std::string(value) : std::string();
}

}  // namespace

std::wstring specialFolderPath(int csidl)
{
    std::string path;
    switch (csidl) {
        case CSIDL_COMMON_APPDATA:
            path = fromEnvironment("TESSEL_COMMON_APPDATA");
            if (path.empty()) path = "/etc";
            break;
        case CSIDL_APPDATA:
            path = fromEnvironment("XDG_CONFIG_HOME");
            if (path.empty() && !homeFolder().empty()) path = homeFolder() + "/.config";
            break;
        case CSIDL_LOCAL_APPDATA:
            path = fromEnvironment("XDG_DATA_HOME");
            if (path.empty() && !homeFolder().empty()) path = homeFolder() + "/.local/share";
            break;
        default:
            return {};
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::wstring out;
    if (!utf8ToWide(path, out)) return {};
    return out;
}

}  // namespace scframework::platform
