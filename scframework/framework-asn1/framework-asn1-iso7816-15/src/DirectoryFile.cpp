// Splitting and decoding of directory-file content.
#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/DirectoryFile.h"

namespace scframework::iso7816_15 {

namespace {

bool isFiller(std::uint8_t octet)
{
    return octet == 0x00 || octet == 0xFF;
}

// Reads the tag and length octets of the element at p (n >= 1 octets): i comes back at its content,
// with either `indefinite` set or a definite `length` that fits in what is left. False when malformed.
bool readHeader(const std::uint8_t* p, std::size_t n, std::size_t& i, bool& indefinite, std::size_t& length)
{
    i = 1;
    if ((p[0] & 0x1F) == 0x1F) {
        // High tag number: up to four further octets, the last without bit 8.
        std::size_t count = 0;
        for (;;) {
            if (i >= n || ++count > 4) return false;
            if ((p[i++] & 0x80) == 0) break;
        }
    }
    if (i >= n) return false;
    const std::uint8_t first = p[i++];
    indefinite = first == 0x80;
    if (indefinite) return true;
    length = first;
    if (first > 0x80) {
        const std::size_t count = first & 0x7Fu;
        if (count > 4 || count > n - i) return false;
        length = 0;
        for (std::size_t k = 0; k < count; ++k) length = (length << 8) | p[i++];
    }
    return length <= n - i;
}

// Length of the element at p (at most n octets), 0 when malformed. depth counts the constructed
// elements around it; the recursion is bounded by kMaxEntryNesting.
std::size_t elementLength(const std::uint8_t* p, std::size_t n, unsigned depth)
{
    if (depth > kMaxEntryNesting || n < 2) return 0;
    const bool constructed = (p[0] & 0x20) != 0;
    std::size_t i = 0;
    std::size_t length = 0;
    bool indefinite = false;
    if (!readHeader(p, n, i, indefinite, length)) return 0;
    if (indefinite) {
        if (!constructed) return 0;
        for (;;) {
            if (n - i >= 2 && p[i] == 0x00 && p[i + 1] == 0x00) return i + 2;
            const std::size_t inner = elementLength(p + i, n - i, depth + 1);
            if (inner == 0) return 0;
            i += inner;
        }
    }
    if (constructed) {
        std::size_t j = 0;
        while (j < length) {
            const std::size_t inner = elementLength(p + i + j, length - j, depth + 1);
            if (inner == 0) return 0;
            j += inner;
        }
    }
    return i + length;
}

// Octets of the element at p judged by its tag and definite length alone, 0 when those do not fit.
std::size_t outerExtent(const std::uint8_t* p, std::size_t n)
{
    if (n < 2) return 0;
    std::size_t i = 0;
    std::size_t length = 0;
    bool indefinite = false;
    if (!readHeader(p, n, i, indefinite, length) || indefinite) return 0;
    return i + length;
}

}  // namespace

std::size_t berElementLength(const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr) return 0;
    return elementLength(data, size, 0);
}

DirectorySplit splitDirectoryEntries(const std::uint8_t* data, std::size_t size)
{
    DirectorySplit split;
    std::size_t pos = 0;
    while (pos < size) {
        if (isFiller(data[pos])) {
            ++pos;
            continue;
        }
        const std::size_t length = berElementLength(data + pos, size - pos);
        if (length != 0) {
            split.entries.emplace_back(data + pos, data + pos + length);
            pos += length;
            continue;
        }
        // A definite length still tells where the next entry starts, even when what lies inside
        // is malformed or nests too deeply: that entry is left out and reading goes on.
        const std::size_t extent = outerExtent(data + pos, size - pos);
        if (extent == 0) break;
        ++split.malformed;
        pos += extent;
    }
    split.unreadOffset = pos;
    split.unread = size - pos;
    return split;
}

ODContent readObjectDirectory(const std::vector<std::uint8_t>& content, std::size_t* rejected)
{
    const DirectoryEntries<CIOChoice> read = decodeDirectoryEntries<CIOChoice>(content);
    ODContent od;
    for (const CIOChoice& entry : read.entries) od.push_back(entry);
    if (rejected != nullptr) *rejected = read.rejected;
    return od;
}

}  // namespace scframework::iso7816_15
