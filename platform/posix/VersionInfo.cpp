// Version strings on Linux: the compiled-in values stand for the version resource of the module that
// carries this code (the minidriver library, or a program that links the platform statically).
#include "platform/VersionInfo.h"

#include "platform/Process.h"
#include "platform/Text.h"

namespace scframework::platform {

bool queryVersionString(HMODULE module, std::wstring_view name, std::wstring& value)
{
    const std::wstring own = modulePath(ownModule());
    if (own.empty() || modulePath(module) != own) return false;
    const BuildVersion& v = buildVersion();
    const char* text = nullptr;
    if (name == L"ProductName")
        text = v.productName;
    else if (name == L"ProductVersion")
        text = v.productVersion;
    else if (name == L"FileVersion")
        text = v.fileVersion;
    if (!text) return false;
    return utf8ToWide(text, value);
}

}  // namespace scframework::platform
