#pragma once
// Digests of whole files, read in pieces.
#include <string>
#include <vector>

namespace scframework::crypto {

/// SHA-256 of a whole file; false when it cannot be read. The file is hashed in pieces, so its size never
/// decides how much memory is taken.
bool sha256OfFile(const std::wstring& path, std::vector<unsigned char>& digest);

}  // namespace scframework::crypto
