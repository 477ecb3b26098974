// Special folders on Windows: SHGetSpecialFolderPathW, never creating a missing folder.
#include "platform/Folders.h"

#include <windows.h>
// shlobj.h needs the types of windows.h.
#include <shlobj.h>

namespace scframework::platform {

std::wstring specialFolderPath(int csidl)
{
    switch (csidl) {
        case CSIDL_APPDATA:
        case CSIDL_LOCAL_APPDATA:
        case CSIDL_COMMON_APPDATA:
            break;
        default:
            return {};
    }
    wchar_t path[MAX_PATH + 1] = {};
    if (!SHGetSpecialFolderPathW(nullptr, path, csidl, FALSE)) return {};
    path[MAX_PATH] = L'\0';
    return std::wstring(path);
}

}  // namespace scframework::platform
