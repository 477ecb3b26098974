// Registry access on Windows: the registry itself. Key paths are given as on Linux (leading and
// trailing backslashes ignored); names with an embedded NUL are refused rather than cut.
#include "platform/Registry.h"

#include <windows.h>

#include <limits>
#include <string>

#include "platform/StatusCodes.h"

namespace scframework::platform {

namespace {

// Reads, lists and writes registry values through key handles that live no longer than one call.
// Each operation first cleans the key path, then opens or creates the key under the given root,
// and Key closes the handle on every way out, early error returns included. System error codes go
// back to the caller unchanged, except that the existence check reduces them to a bool. Reading a
// value and the comparison before a write share queryOpenKey. No state is kept between calls, so
// they can come in any order.
class Key
{
public:
    Key() = default;
    ~Key()
    {
        if (m_key) RegCloseKey(m_key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return m_key; }
    HKEY* out() { return &m_key; }

private:
    HKEY m_key = nullptr;
};

// The system calls take zero-terminated text, so a name holding a NUL would silently address a
// different, shorter name.
bool hasNul(std::wstring_view text)
{
    return text.find(L'\0') != std::wstring_view::npos;
}

bool keyPathText(std::wstring_view in, std::wstring& out)
{
    while (!in.empty() && in.front() == L'\\') in.remove_prefix(1);
    while (!in.empty() && in.back() == L'\\') in.remove_suffix(1);
    if (hasNul(in)) return false;
    out.assign(in);
    return true;
}

// Reads one value of an open key, growing the buffer while the value grows under us.
LONG queryOpenKey(HKEY key, const std::wstring& name, RegistryValue& out)
{
    DWORD type = REG_NONE;
    DWORD size = 0;
    // With no buffer the call reports just the type and the size in bytes; a missing value fails
    // here and skips the loop.
    LONG rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 8; ++attempt) {
        std::vector<unsigned char> data(size);
        DWORD got = size;
        rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, size ? data.data() : nullptr, &got);
        if (rc == ERROR_MORE_DATA) {
            rc = ERROR_SUCCESS;
            // The reported size is used if it is larger; otherwise the buffer grows by itself, so
            // each retry has more room: 100 bytes become 216.
            size = got > size ? got : size * 2 + 16;
            continue;
        }
        if (rc != ERROR_SUCCESS) break;
        data.resize(got);
        out.type = type;
        out.data = std::move(data);
        return ERROR_SUCCESS;
    }
    // Success here means that all eight attempts found the buffer too small, so the caller gets
    // ERROR_MORE_DATA and out stays untouched.
    return rc == ERROR_SUCCESS ? ERROR_MORE_DATA : rc;
}

}  // namespace

LONG registryQueryValue(HKEY root, std::wstring_view keyPath, std::wstring_view valueName, DWORD viewFlags,
                        RegistryValue& out)
{
    // Cleared first, so that a failed query never leaves an earlier result in out.
    out = RegistryValue();
    std::wstring path;
    if (!keyPathText(keyPath, path) || hasNul(valueName)) return ERROR_FILE_NOT_FOUND;
    Key key;
    LONG rc = RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | viewFlags, key.out());
    if (rc != ERROR_SUCCESS) return rc;
    return queryOpenKey(key.get(), std::wstring(valueName), out);
}

// Any failure to open counts as absent, so a key that exists but denies read access also gives
// false.
bool registryKeyExists(HKEY root, std::wstring_view keyPath, DWORD viewFlags)
{
    std::wstring path;
    if (!keyPathText(keyPath, path)) return false;
    Key key;
    return RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | viewFlags, key.out()) == ERROR_SUCCESS;
}

LONG registryEnumValues(HKEY root, std::wstring_view keyPath, DWORD viewFlags,
                        std::vector<std::pair<std::wstring, RegistryValue>>& out)
{
    out.clear();
    std::wstring path;
    if (!keyPathText(keyPath, path)) return ERROR_FILE_NOT_FOUND;
    Key key;
    LONG rc = RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | viewFlags, key.out());
    if (rc != ERROR_SUCCESS) return rc;
    // maxName counts characters without the terminator, hence the + 1 on the name buffer below;
    // maxData counts bytes.
    DWORD count = 0, maxName = 0, maxData = 0;
    rc = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName, &maxData,
                          nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    for (DWORD index = 0;; ++index) {
        // Sizes from the key's information, grown when a value changed since.
        std::wstring name(maxName + 1, L'\0');
        std::vector<unsigned char> data(maxData);
        // Both lengths are set anew in each round, because the call overwrites them with the sizes
        // of the value it returned.
        DWORD nameLength = maxName + 1;
        DWORD dataSize = maxData;
        DWORD type = REG_NONE;
        rc = RegEnumValueW(key.get(), index, name.data(), &nameLength, nullptr, &type,
                           data.empty() ? nullptr : data.data(), &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc == ERROR_MORE_DATA) {
            if (maxName >= 16383 && maxData >= (1u << 30)) return rc;
            // The name length goes straight to its upper bound, while the data size follows what
            // the call reported. With maxName 5 and maxData 8, a value of 20 bytes leads to 16383
            // and 20.
            maxName = maxName < 16383 ? 16383 : maxName;
            maxData = dataSize > maxData ? dataSize : maxData * 2 + 16;
            // Cancels the loop's increment so the same value is read again; at index 0 the
            // unsigned wrap to the maximum is undone by the ++.
            --index;
            continue;
        }
        // Values gathered before the failure remain in out, so its content is complete only with
        // ERROR_SUCCESS.
        if (rc != ERROR_SUCCESS) return rc;
        name.resize(nameLength);
        data.resize(dataSize);
        RegistryValue value;
        value.type = type;
        value.data = std::move(data);
        out.emplace_back(std::move(name), std::move(value));
    }
    return ERROR_SUCCESS;
}

LONG registryEnumSubKeys(HKEY root, std::wstring_view keyPath, DWORD viewFlags, std::vector<std::wstring>& out)
{
    out.clear();
    std::wstring path;
    if (!keyPathText(keyPath, path)) return ERROR_FILE_NOT_FOUND;
    Key key;
    LONG rc = RegOpenKeyExW(root, path.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | viewFlags, key.out());
    if (rc != ERROR_SUCCESS) return rc;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];  // key names are at most 255 characters
        // In: room including the terminator. Out: the length without it, so it has to be reset for
        // each key.
        DWORD length = 256;
        rc = RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) return rc;
        out.emplace_back(name, length);
    }
    return ERROR_SUCCESS;
}

LONG registrySetValue(HKEY root, std::wstring_view keyPath, std::wstring_view valueName, DWORD type,
                      const unsigned char* data, std::size_t size)
{
    std::wstring path;
    // Unlike the reading functions, writing refuses an empty path, so no value is ever set
    // directly on the root.
    if (!keyPathText(keyPath, path) || path.empty() || hasNul(valueName)) return ERROR_INVALID_PARAMETER;
    if (size > std::numeric_limits<DWORD>::max() || (size && !data)) return ERROR_INVALID_PARAMETER;
    Key key;
    // Creates the key if it is missing and opens it otherwise. The query right is there for the
    // comparison below.
    LONG rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | KEY_QUERY_VALUE,
                              nullptr, key.out(), nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    const std::wstring name(valueName);
    // A value that already holds the same data is not written again, as on Linux.
    RegistryValue current;
    // Type, size and bytes must all match to skip the write; if the read fails, as for a new
    // value, the write goes ahead.
    if (queryOpenKey(key.get(), name, current) == ERROR_SUCCESS && current.type == type &&
        current.data.size() == size && (size == 0 || std::equal(data, data + size, current.data.begin())))
        return ERROR_SUCCESS;
    return RegSetValueExW(key.get(), name.c_str(), 0, type, size ? data : nullptr, static_cast<DWORD>(size));
}

// The system itself holds the registry, so there is no store of our own to describe, report on or
// release here.
RegistryStoreState registryStoreState(HKEY)
{
    return {};
}

void setRegistryNoticeSink(RegistryNoticeSink) {}

void releaseRegistryState() {}

}  // namespace scframework::platform
