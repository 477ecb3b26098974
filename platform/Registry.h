// Registry access: the Windows registry on Windows; on Linux a stand-in store in the REGEDIT4 `.reg`
// text format, one file per root, named by TESSEL_REGISTRY_FILE (HKEY_LOCAL_MACHINE) and
// TESSEL_REGISTRY_FILE_HKCU (HKEY_CURRENT_USER).
//
// Values travel as Windows stores them: a type and raw bytes, strings as UTF-16LE with their terminator.
// On Linux a store file, or a folder on its path, that users other than its owner and root could change
// is ignored, because machine policy must not be settable by every user.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/WinTypes.h"

#ifndef _WIN32
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#endif

namespace scframework::platform {

/// One registry value: its type (REG_*) and its data bytes exactly as stored.
struct RegistryValue
{
    DWORD type = REG_NONE;
    std::vector<unsigned char> data;
};

/// Reads one value of a key (an empty name is the key's default value). `viewFlags` are extra access
/// flags such as KEY_WOW64_64KEY (no meaning on Linux). Returns ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when
/// the key or value is missing, or another Win32 error.
LONG registryQueryValue(HKEY root, std::wstring_view keyPath, std::wstring_view valueName, DWORD viewFlags,
                        RegistryValue& out);

/// True when the key can be opened for reading.
bool registryKeyExists(HKEY root, std::wstring_view keyPath, DWORD viewFlags);

/// All values of a key in index order (name, value). ERROR_FILE_NOT_FOUND when the key is missing.
LONG registryEnumValues(HKEY root, std::wstring_view keyPath, DWORD viewFlags,
                        std::vector<std::pair<std::wstring, RegistryValue>>& out);

/// The names of the immediate subkeys of a key, in the order they were created. ERROR_FILE_NOT_FOUND
/// when the key is missing.
LONG registryEnumSubKeys(HKEY root, std::wstring_view keyPath, DWORD viewFlags, std::vector<std::wstring>& out);

/// Creates the key (with its parents) when missing and writes one value. On Linux the store file is
/// rewritten whole; a value that already holds the same data is not written again.
LONG registrySetValue(HKEY root, std::wstring_view keyPath, std::wstring_view valueName, DWORD type,
                      const unsigned char* data, std::size_t size);

/// Helpers for building string values: UTF-16LE bytes with the terminating NUL unit, as the registry
/// stores REG_SZ (and each entry of REG_MULTI_SZ, which ends with one more NUL unit). Text that is not
/// valid Unicode gives empty data.
std::vector<unsigned char> registryStringData(std::wstring_view text);
std::vector<unsigned char> registryMultiStringData(const std::vector<std::wstring>& entries);

/// Where the values of a root come from, as a diagnostic tool or a log line shows it.
struct RegistryStoreState
{
    enum class Source {
        System,   // Windows: the registry itself
        Missing,  // Linux: no store file; every value is absent
        Read,     // Linux: the store file was read
        Ignored,  // Linux: the store file was refused (`reason` says why); every value is absent
    };
    Source source = Source::System;
    std::string path;       // the store file (Linux)
    std::string reason;     // why it was ignored: an unsafe file or folder, or the malformed line
    std::size_t reads = 0;  // Linux: how often this process has opened the store file to read it
};

/// The state of a root's store now. On Linux every lookup looks at the store file's identity (one stat) and
/// reads and parses it again only when that has changed, so a change is seen at the next lookup.
RegistryStoreState registryStoreState(HKEY root);

/// Receives every problem of a store that is ignored, each once (Linux; the registry itself has none).
/// A problem found before a receiver is set is handed to it when it is set. The receiver is called with
/// the registry's own lock held, so it must not read the registry.
using RegistryNoticeSink = void (*)(const std::string& notice);
void setRegistryNoticeSink(RegistryNoticeSink sink);

/// Frees the stand-in's cached stores (Linux). They otherwise live to the end of the process, since a thread
/// of the library may still read settings while the static objects are destroyed; a library that is unloaded
/// with no such thread left calls this so that nothing it allocated outlives it. The next use makes them anew.
void releaseRegistryState();

}  // namespace scframework::platform
