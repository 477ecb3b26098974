// The settings' use of the platform layer: registry values, paths, environment and UI language.
#include "minidriver/settings/SettingsPlatform.h"

#include <cstdlib>

#include "platform/FileTrust.h"
#include "platform/Locale.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/StatusCodes.h"
#include "platform/Text.h"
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

// TEMPORARY until the platform helpers land: common application data and the separator search.
std::string commonAppDataPath()
{
    const char* v = secure_getenv("TESSEL_COMMON_APPDATA");
    return v ? std::string(v) : std::string("/var/lib");
}

size_t findLastPathSeparator(const std::string& path)
{
    if (path.empty()) return std::string::npos;
    return path.find_last_of("\\/");
}

bool isProtectedFile(const std::string& path, std::string& reason)
{
    return pf::isFileProtected(path, reason);
}

bool readDword(const std::wstring& keyPath, const std::wstring& valueName, bool view64, uint32_t& out)
{
    pf::RegistryValue value;
    if (pf::registryQueryValue(HKEY_LOCAL_MACHINE, keyPath, valueName, view64 ? KEY_WOW64_64KEY : 0, value) !=
        ERROR_SUCCESS)
        return false;
    // The value is read into a four-byte buffer whatever its type; a longer value does not fit.
    if (value.data.size() > 4) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < value.data.size(); ++i) v |= static_cast<uint32_t>(value.data[i]) << (8 * i);
    out = v;
    return true;
}

bool readString(const std::wstring& keyPath, const std::wstring& valueName, bool view64, std::wstring& out)
{
    pf::RegistryValue value;
    if (pf::registryQueryValue(HKEY_LOCAL_MACHINE, keyPath, valueName, view64 ? KEY_WOW64_64KEY : 0, value) !=
        ERROR_SUCCESS)
        return false;
    if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return false;
    if (value.data.size() < 2) return false;
    // The stored terminator is dropped; a text that does not decode counts as absent.
    const size_t units = value.data.size() / 2 - 1;
    pf::WString text;
    text.reserve(units);
    for (size_t i = 0; i < units; ++i)
        text.push_back(static_cast<WCHAR>(value.data[2 * i] | (value.data[2 * i + 1] << 8)));
    size_t nul = text.find(static_cast<WCHAR>(0));
    if (nul != pf::WString::npos) text.resize(nul);
    std::wstring wide;
    if (!pf::utf16ToWide(text, wide)) return false;
    out = wide;
    return true;
}

bool readMultiString(const std::wstring& keyPath, const std::wstring& valueName, std::vector<std::wstring>& out)
{
    // TEMPORARY until the platform helpers land.
    pf::RegistryValue value;
    if (pf::registryQueryValue(HKEY_LOCAL_MACHINE, keyPath, valueName, KEY_WOW64_64KEY, value) != ERROR_SUCCESS)
        return false;
    if (value.type != REG_MULTI_SZ) return false;
    pf::WString units;
    for (size_t i = 0; i + 1 < value.data.size(); i += 2)
        units.push_back(static_cast<WCHAR>(value.data[i] | (value.data[i + 1] << 8)));
    if (!units.empty()) units.pop_back();
    size_t start = 0;
    while (start < units.size()) {
        size_t end = units.find(static_cast<WCHAR>(0), start);
        if (end == pf::WString::npos) end = units.size();
        if (end > start) {
            std::wstring piece;
            if (pf::utf16ToWide(units.substr(start, end - start), piece)) out.push_back(piece);
        }
        start = end + 1;
    }
    return true;
}

std::string environmentString(const std::string& name)
{
    const char* value = std::getenv(name.empty() ? "LANG" : name.c_str());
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
