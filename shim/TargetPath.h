// Builds the full path of the shim's target library from the shim's own path: the shim's folder, with
// its trailing separator, followed by the target file name. Written without any runtime library call,
// because the Windows shim links against nothing but Kernel32.
#pragma once

#include <cstddef>

namespace tessel::shim {

/// Writes `folder of modulePath` + `fileName` + NUL into `out` (room for `capacity` characters).
/// The folder ends at the last '\' or '/' of the first `moduleLength` characters of `modulePath` and keeps
/// that separator. Returns false, with `out` holding an empty string when it has room for one, when the
/// module path has no separator or the whole path and its NUL do not fit: a cut path is never produced.
template <class Char>
bool buildTargetPath(const Char* modulePath, std::size_t moduleLength, const Char* fileName, Char* out,
                     std::size_t capacity) noexcept
{
    if (out && capacity > 0) out[0] = Char(0);
    if (!modulePath || !fileName || !out) return false;

    std::size_t folderLength = 0;  // up to and including the last separator
    for (std::size_t i = moduleLength; i > 0; --i) {
        const Char c = modulePath[i - 1];
        if (c == Char('\\') || c == Char('/')) {
            folderLength = i;
            break;
        }
    }
    if (folderLength == 0) return false;

    std::size_t nameLength = 0;
    while (fileName[nameLength] != Char(0)) {
        ++nameLength;
        if (nameLength >= capacity) return false;
    }
    if (nameLength == 0 || folderLength >= capacity || nameLength >= capacity - folderLength) return false;

    for (std::size_t i = 0; i < folderLength; ++i) out[i] = modulePath[i];
    for (std::size_t i = 0; i < nameLength; ++i) out[folderLength + i] = fileName[i];
    out[folderLength + nameLength] = Char(0);
    return true;
}

}  // namespace tessel::shim
