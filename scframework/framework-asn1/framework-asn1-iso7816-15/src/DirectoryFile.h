// Reading the directory files of a card's cryptographic information application: splitting their
// content into single encoded entries and decoding the entries one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/cryptographicinformationframework.h"

namespace scframework::iso7816_15 {

/// Deepest nesting of constructed elements accepted inside one directory entry. Real entries
/// stay well below ten levels; the bound keeps hostile card data from exhausting the stack of
/// the recursive decoders.
constexpr unsigned kMaxEntryNesting = 32;

/// Returns the number of octets of the complete BER element at the start of data (tag, length,
/// content; indefinite lengths followed to their end-of-contents), or 0 when the element is
/// malformed, runs past size or nests deeper than kMaxEntryNesting.
std::size_t berElementLength(const std::uint8_t* data, std::size_t size);

/// The entries found in a directory file's content.
struct DirectorySplit
{
    std::vector<std::vector<std::uint8_t>> entries;  ///< complete encodings, in file order
    std::size_t malformed = 0;                       ///< elements left out: malformed inside, or nesting too deeply
    std::size_t unreadOffset = 0;                    ///< where reading stopped: the content's size when all was read
    std::size_t unread = 0;                          ///< octets from unreadOffset on that form no element

    bool complete() const { return unread == 0; }
};

/// Splits directory-file content (encodings one after another, no enclosing tag) into single
/// elements. Filler octets 00 and FF between and after the elements are skipped. An element whose
/// definite length fits but whose inside is malformed or nests too deeply is left out (counted in
/// malformed). Reading stops at the first octets whose extent cannot be told, since no later
/// boundary can be trusted.
DirectorySplit splitDirectoryEntries(const std::uint8_t* data, std::size_t size);
inline DirectorySplit splitDirectoryEntries(const std::vector<std::uint8_t>& content)
{
    return splitDirectoryEntries(content.data(), content.size());
}

/// Decodes one complete encoding with T's BDec. Returns false, leaving value in an unspecified
/// state, when the decoder throws or does not consume exactly the given octets.
template <class T>
bool decodeEntry(const std::vector<std::uint8_t>& encoding, T& value)
{
    try {
        SNACC::AsnBuf buf(reinterpret_cast<const char*>(encoding.data()), encoding.size());
        SNACC::AsnLen used = 0;
        value.BDec(buf, used);
        return used == encoding.size();
    } catch (const std::exception&) {
        return false;
    }
}

/// The decoded entries of one directory file.
template <class T>
struct DirectoryEntries
{
    std::vector<T> entries;    ///< the entries that decoded, in file order
    std::size_t rejected = 0;  ///< elements left out: malformed, or not decodable as T
    DirectorySplit split;      ///< how the content was split
};

/// Decodes every entry of a directory file as T (PrivateKeyChoice, CertificateChoice, ... or
/// CIOChoice for the object directory). An entry that fails to decode is left out and the others
/// are kept, in file order.
template <class T>
DirectoryEntries<T> decodeDirectoryEntries(const std::uint8_t* data, std::size_t size)
{
    DirectoryEntries<T> result;
    result.split = splitDirectoryEntries(data, size);
    result.rejected = result.split.malformed;
    for (const auto& encoding : result.split.entries) {
        T value;
        if (decodeEntry(encoding, value))
            result.entries.push_back(value);
        else
            ++result.rejected;
    }
    return result;
}
template <class T>
DirectoryEntries<T> decodeDirectoryEntries(const std::vector<std::uint8_t>& content)
{
    return decodeDirectoryEntries<T>(content.data(), content.size());
}

/// Reads the object directory file. Its entries are read like those of the other directory files
/// (filler skipped, a bad entry left out), then gathered into one ODContent in file order.
ODContent readObjectDirectory(const std::vector<std::uint8_t>& content, std::size_t* rejected = nullptr);

}  // namespace scframework::iso7816_15
