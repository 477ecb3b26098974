// Version strings on Windows: the module's version resource (GetFileVersionInfoW / VerQueryValueW),
// read in its first translation.
#include "platform/VersionInfo.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "platform/Process.h"

namespace scframework::platform {

bool queryVersionString(HMODULE module, std::wstring_view name, std::wstring& value)
{
    value.clear();
    if (name.empty() || name.find(L'\0') != std::wstring_view::npos || name.size() > 256) return false;
    const std::wstring path = modulePath(module);
    if (path.empty()) return false;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return false;
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return false;

    void* translation = nullptr;
    UINT translationSize = 0;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &translation, &translationSize) || !translation ||
        translationSize < 2 * sizeof(WORD))
        return false;
    const WORD* pair = static_cast<const WORD*>(translation);
    wchar_t block[40];
    std::swprintf(block, sizeof(block) / sizeof(block[0]), L"\\StringFileInfo\\%04x%04x\\", pair[0], pair[1]);
    const std::wstring query = block + std::wstring(name);

    void* text = nullptr;
    UINT length = 0;  // in characters, the terminator included where there is one
    if (!VerQueryValueW(data.data(), query.c_str(), &text, &length) || !text) return false;
    const wchar_t* chars = static_cast<const wchar_t*>(text);
    // The value ends at the reported length or at its first NUL, whichever comes first; it never
    // reaches beyond the resource block.
    const wchar_t* end = reinterpret_cast<const wchar_t*>(data.data() + data.size());
    std::size_t n = 0;
    while (n < length && chars + n < end && chars[n] != L'\0') ++n;
    value.assign(chars, n);
    return true;
}

}  // namespace scframework::platform
