// Splitting of Windows kernel-object names ("Local\", "Session\N\", "Global\") shared by both systems.
#include <cstdlib>

#include "platform/NamedMutex.h"
#include "platform/Process.h"

namespace scframework::platform {

// Writes session and global even when it then returns false; baseName changes only on success.
bool parseKernelObjectName(const std::string& name, DWORD& session, bool& global, std::string& baseName)
{
    global = false;
    session = kInvalidSessionId;
    std::string rest;
    if (name.rfind("Global\\", 0) == 0) {
        global = true;
        rest = name.substr(7);
    } else if (name.rfind("Local\\", 0) == 0) {
        session = processSessionId();
        rest = name.substr(6);
    } else if (name.rfind("Session\\", 0) == 0) {
        // The search starts behind the eight characters of the prefix: "Session\2\Foo" has its
        // slash at 9, number "2" and rest "Foo". Without a second slash the number stays empty and
        // is refused.
        const std::size_t slash = name.find('\\', 8);
        const std::string number = name.substr(8, slash == std::string::npos ? 0 : slash - 8);
        // Ten digits at most keep strtoull far from overflow.
        if (number.empty() || number.size() > 10 || number.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const unsigned long long value = std::strtoull(number.c_str(), nullptr, 10);
        if (value >= kInvalidSessionId) return false;
        session = static_cast<DWORD>(value);
        rest = name.substr(slash + 1);
    } else {
        session = processSessionId();
        rest = name;
    }
    // This also refuses "global\Foo": prefixes are case-sensitive, so it arrives whole with its
    // backslash.
    if (rest.empty() || rest.size() > MAX_PATH || rest.find('\\') != std::string::npos) return false;
    if (rest.find('\0') != std::string::npos) return false;
    baseName = rest;
    return true;
}

}  // namespace scframework::platform
