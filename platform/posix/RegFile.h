// The `.reg` text format (REGEDIT4) behind the Linux registry stand-in: parsing and writing one store.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Registry.h"
#include "platform/WinTypes.h"

namespace scframework::platform::posix {

/// Limits for untrusted store files.
inline constexpr std::size_t kMaxRegFileSize = 4u * 1024u * 1024u;
inline constexpr std::size_t kMaxKeyNameLength = 255;      // one path component, as on Windows
inline constexpr std::size_t kMaxKeyPathLength = 2048;     // the whole key path below the root
inline constexpr std::size_t kMaxValueNameLength = 16383;  // as on Windows
inline constexpr std::size_t kMaxValueDataSize = 1024u * 1024u;

struct RegValueEntry
{
    std::wstring name;
    RegistryValue value;
};

struct RegKeyEntry
{
    std::wstring path;  // below the root, components joined with '\', as first written
    std::vector<RegValueEntry> values;
};

/// The keys of one root, in the order they first appear.
class RegStore
{
public:
    const RegKeyEntry* findKey(std::wstring_view path) const;
    RegKeyEntry& createKey(std::wstring_view path);
    void deleteKey(std::wstring_view path);  // the key and everything below it
    /// True when the key is present itself or has a descendant (parents exist implicitly).
    bool hasKey(std::wstring_view path) const;
    const std::vector<RegKeyEntry>& keys() const { return m_keys; }

    static const RegValueEntry* findValue(const RegKeyEntry& key, std::wstring_view name);
    static void setValue(RegKeyEntry& key, std::wstring_view name, const RegistryValue& value);
    static void deleteValue(RegKeyEntry& key, std::wstring_view name);

private:
    std::vector<RegKeyEntry> m_keys;
};

/// Folds a key path or value name for the registry's case-insensitive comparison.
std::wstring foldRegistryName(std::wstring_view name);

/// Normalises a key path below the root: no leading or trailing '\', no empty or over-long components.
/// False when the path is not a valid key path.
bool normaliseKeyPath(std::wstring_view in, std::wstring& out);

/// The root name as it heads a section ("HKEY_LOCAL_MACHINE"), empty for another root.
const wchar_t* rootName(HKEY root);

/// Parses a whole store file. Sections of other roots than `root` are skipped. Any malformed line
/// rejects the whole file: the result is false with `error` naming the line, and `store` is left empty.
bool parseRegFile(std::string_view text, HKEY root, RegStore& store, std::string& error);

/// Writes a store in the REGEDIT4 format that parseRegFile reads back.
std::string formatRegFile(const RegStore& store, HKEY root);

}  // namespace scframework::platform::posix
