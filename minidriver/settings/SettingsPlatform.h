// What the settings need of the platform and the core helpers, in one place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessel::minidriver::settingsplatform {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

std::string processPath();
std::string ownModulePath();
std::string commonAppDataPath();
size_t findLastPathSeparator(const std::string& path);

/// True when only the file's owner (root or this process's user) and the administrators can change
/// the file and every folder above it; otherwise false with the reason.
bool isProtectedFile(const std::string& path, std::string& reason);

/// A value of at most four bytes under HKEY_LOCAL_MACHINE\keyPath, whatever its type; a longer value
/// counts as absent.
bool readDword(const std::wstring& keyPath, const std::wstring& valueName, bool view64, uint32_t& out);
/// A REG_SZ or REG_EXPAND_SZ value of at least one 16-bit unit, without its terminator.
bool readString(const std::wstring& keyPath, const std::wstring& valueName, bool view64, std::wstring& out);
/// A REG_MULTI_SZ value, or the "name;data" pairs of a subkey of that name.
bool readMultiString(const std::wstring& keyPath, const std::wstring& valueName, std::vector<std::wstring>& out);

/// The environment variable's value, or empty when unset; an empty name is taken as "LANG".
std::string environmentString(const std::string& name);

uint16_t userDefaultUILanguage();
uint16_t systemDefaultUILanguage();

std::string toNarrowString(const std::wstring& text);
std::string wideToUtf8(const std::wstring& text);
/// Each byte widened to one wide character, with no decoding.
std::wstring toWString(const std::string& text);

}  // namespace tessel::minidriver::settingsplatform
