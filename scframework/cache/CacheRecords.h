// The records the shared caches keep in their segments, in a fixed byte layout that 32-bit and 64-bit
// processes share: little-endian integers, strings and byte strings as a 64-bit length and the bytes,
// maps as a 64-bit count and their entries; no names, headers, padding or checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace scframework::cache {

/// A cached value: `data` holds it sealed (see ValueCipher), `length` its length in the clear. In the
/// "credentials" map `data` is empty and `length` is that of the value kept in the credential store.
struct ProtectedValue
{
    std::vector<unsigned char> data;
    uint32_t length = 0;
    /// Overwrites the sealed bytes with zeros and empties them.
    void wipe();
};

using ProtectedMap = std::unordered_map<std::string, ProtectedValue>;

/// The secure-messaging session of the card in a reader. Note the order: each key type comes before
/// its key, and the MAC key type after the encryption key's length.
struct SmSessionState
{
    uint8_t valid = 0;
    uint32_t encKeyType = 0;
    std::vector<unsigned char> encKey;
    uint32_t encKeyLength = 0;
    uint32_t macKeyType = 0;
    std::vector<unsigned char> macKey;
    uint32_t macKeyLength = 0;
    std::vector<unsigned char> ssc;
    uint32_t sscLength = 0;
    std::vector<unsigned char> mcv;
    uint32_t mcvLength = 0;
};

/// One per session, in "Tessel_GlobalData".
struct GlobalRecord
{
    uint32_t version = 0;
    uint64_t globalUid = 0;  // milliseconds since 1970 of the last committed change
    std::unordered_map<std::string, std::vector<unsigned char>> readers;  // reader -> 8-byte change id
};

/// One per reader, in "Tessel_ReaderData_" + reader name.
struct ReaderRecord
{
    uint32_t version = 0;
    std::string readerName;
    uint32_t cardType = 0;
    uint32_t cardProfile = 0;
    std::vector<unsigned char> applicationAid;
    SmSessionState sm;
    uint8_t enteringCredential = 0;
    std::vector<unsigned char> lastUpdate;
    ProtectedMap dataObjects;
    ProtectedMap credentials;
    /// Holds a record: version non-zero and a reader name.
    bool present() const { return version != 0 && !readerName.empty(); }
};

/// One per user and logon session, in "Tessel_GlobalSSOData".
struct SsoRecord
{
    uint32_t version = 0;
    uint64_t globalUid = 0;
    ProtectedMap credentialsSso;
};

/// Encodes a record. Throws only on allocation failure.
std::vector<unsigned char> encodeRecord(const GlobalRecord& record);
std::vector<unsigned char> encodeRecord(const ReaderRecord& record);
std::vector<unsigned char> encodeRecord(const SsoRecord& record);

/// Decodes one record from the start of [data, data + size); bytes after it are not looked at. Every
/// length and count is checked against the bytes that remain before it is used. False (record
/// unchanged) when the bytes do not decode. `consumed` receives the record's encoded length. Where a
/// map names an entry twice, the first is kept.
bool decodeRecord(const unsigned char* data, std::size_t size, GlobalRecord& record, std::size_t* consumed = nullptr);
bool decodeRecord(const unsigned char* data, std::size_t size, ReaderRecord& record, std::size_t* consumed = nullptr);
bool decodeRecord(const unsigned char* data, std::size_t size, SsoRecord& record, std::size_t* consumed = nullptr);

}  // namespace scframework::cache
