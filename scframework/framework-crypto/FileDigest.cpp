/*
 * Hashes a file's contents with SHA-256 through a 64 KiB buffer. The output is cleared first and
 * assigned only after the last step succeeds, so a false result leaves it empty.
 */
#include "scframework/framework-crypto/FileDigest.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/Text.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/Hash.h"

namespace scframework::crypto {

bool sha256OfFile(const std::wstring& path, std::vector<unsigned char>& digest)
{
    digest.clear();
    std::filesystem::path fsPath;
    if constexpr (sizeof(wchar_t) == 4) {
        std::string utf8;
        if (!platform::wideToUtf8(path, utf8)) return false;
        fsPath = utf8;
    } else {
        fsPath = path;
    }
    std::ifstream in(fsPath, std::ios::binary);
    if (!in) return false;
    try {
        Sha256 hash;
        hash.init();
        IntBuffer<unsigned char> chunk(64 * 1024);
        // A short last read sets the stream's fail state but still delivers bytes, so gcount
        // decides what is hashed. A file of 100000 bytes gives 65536, then 34464.
        while (in) {
            in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
            const std::streamsize got = in.gcount();
            if (got > 0) hash.update(chunk.data(), static_cast<std::size_t>(got));
        }
        // End of file also stops the loop; only bad() marks a real read error.
        if (in.bad()) return false;
        std::vector<unsigned char> value(hash.getDigestSize());
        hash.final(value.data(), value.size());
        digest = std::move(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace scframework::crypto
