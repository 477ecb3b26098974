// The settings' use of the platform layer: registry values, paths, environment and UI language.
#include "minidriver/settings/SettingsPlatform.h"

#include <cstdlib>

#include "platform/FileTrust.h"
#include "platform/Locale.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/StatusCodes.h"
#include "platform/Text.h"
#include "scframework/core/PlatformHelpers.h"
#include "scframework/core/StringUtils.h"

namespace tessel::minidriver::settingsplatform {

namespace pf = scframework::platform;
namespace core = scframework::core;

std::string processPath()
{
    return core::toNarrowString(pf::processPath());
}

std::string ownModulePath()
{
    return core::toNarrowString(pf::modulePath(pf::ownModule()));
}

std::string commonAppDataPath()
{
    return core::getCommonAppDataPath();
}

size_t findLastPathSeparator(const std::string& path)
{
    return core::findLastPathSeparator(path);
}

bool isProtectedFile(const std::string& path, std::string& reason)
{
    return pf::isFileProtected(path, reason);
}

// Writes out only on success, so a value the caller put there beforehand survives a missing or
// oversized registry value.
bool readDword(const std::wstring& keyPath, const std::wstring& valueName, bool view64, uint32_t& out)
{
    pf::RegistryValue value;
    // KEY_WOW64_64KEY makes a 32-bit process read the 64-bit registry view instead of the
    // redirected one; 0 keeps the process's default view.
    if (pf::registryQueryValue(HKEY_LOCAL_MACHINE, keyPath, valueName, view64 ? KEY_WOW64_64KEY : 0, value) !=
        ERROR_SUCCESS)
        return false;
    // The value is read into a four-byte buffer whatever its type; a longer value does not fit.
    if (value.data.size() > 4) return false;
    uint32_t v = 0;
    // Joins the bytes lowest first: 2C 01 00 00 gives 0x2C + 0x100 = 300. Missing high bytes count
    // as zero, so an empty value succeeds with 0. The cast comes before the shift so that a top
    // byte of 0x80 or more is not shifted into a sign bit.
    for (size_t i = 0; i < value.data.size(); ++i) v |= static_cast<uint32_t>(value.data[i]) << (8 * i);
    out = v;
    return true;
}

bool readString(const std::wstring& keyPath, const std::wstring& valueName, bool view64, std::wstring& out)
{
    return core::readRegistryString(keyPath, valueName, out, view64 ? KEY_WOW64_64KEY : 0);
}

bool readMultiString(const std::wstring& keyPath, const std::wstring& valueName, std::vector<std::wstring>& out)
{
    // Takes no view flag, unlike the two readers above, so callers cannot ask for the 64-bit view
    // here.
    return core::readRegistryMultiString(keyPath, valueName, out);
}

std::string environmentString(const std::string& name)
{
    const char* value = std::getenv(name.empty() ? "LANG" : name.c_str());
    // getenv returns null for an unset variable, which std::string must not be built from; unset
    // and empty therefore look the same to the caller.
    return value ? std::string(value) : std::string();
}

uint16_t userDefaultUILanguage()
{
    return pf::userDefaultUILanguage();
}

uint16_t systemDefaultUILanguage()
{
    return pf::systemDefaultUILanguage();
}

std::string toNarrowString(const std::wstring& text)
{
    return core::toNarrowString(text);
}

std::string wideToUtf8(const std::wstring& text)
{
    return core::wideToUtf8(text);
}

std::wstring toWString(const std::string& text)
{
    return core::toWString(text);
}

}  // namespace tessel::minidriver::settingsplatform
