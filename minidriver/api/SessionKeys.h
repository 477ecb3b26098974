// The session keys of interface version 7: the process-wide table of keys named by key handles, each
// bound to the context that made it, and the byte formats the key functions read and write.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/Minidriver.h"
#include "scframework/core/IntBuffer.h"

namespace tessel::minidriver {

using SecretBytes = scframework::core::IntBuffer<unsigned char>;

/// What an entry of the table is in the life of a key.
enum class SessionKeyKind : uint8_t {
    Final,          ///< a usable key (imported, or the end of an establishment)
    ClientPending,  ///< a client's state between its first and its second round
    ServerPending,  ///< a server's state between its second and its fourth round
};

/// One key. Key material is held in zeroising buffers; copies handed out of the table wipe themselves.
struct SessionKeyEntry
{
    uint64_t handle = 0;
    /// The context that made the entry: only it may use, change or destroy the entry.
    uint64_t owner = 0;
    SessionKeyKind kind = SessionKeyKind::Final;
    SecretBytes pendingPrivateKey;  // DER PKCS#8 kept between rounds
    SecretBytes key;
    SecretBytes macKey;
    uint8_t iv[16] = {};
    uint32_t ivLength = 0;
    WCHAR chainingMode[32] = {};
    WCHAR algorithmName[64] = {};
    uint8_t containerIndex = 0;
    uint32_t importFlags = 0;
    /// The client's card profile (server entries): a block of the host's allocator, freed when the entry goes.
    BYTE* profileCopy = nullptr;
    uint32_t profileLength = 0;

    /// IV length 16 of zeros, "ChainingModeCBC", algorithm "AES": the form of every usable key.
    void setUsableDefaults();
};

/// The name texts an empty field stands for.
const WCHAR* chainingModeOf(const SessionKeyEntry& entry);
const WCHAR* algorithmNameOf(const SessionKeyEntry& entry);

/// Table operations. Every access is serialised across contexts; entries leave the table only as copies.
namespace session_keys {

/// Stores the entry under a fresh handle and returns it (the entry's handle member is set to it).
uint64_t insert(SessionKeyEntry entry);
/// A copy of the entry when it exists and belongs to `owner`.
std::optional<SessionKeyEntry> find(uint64_t handle, uint64_t owner);
/// Whether a handle names an entry of any context (for the log of a refused use).
bool exists(uint64_t handle);
/// Runs `change` on the entry in place when it exists and belongs to `owner`; false otherwise.
bool modify(uint64_t handle, uint64_t owner, const std::function<void(SessionKeyEntry&)>& change);
/// Removes, wipes and releases the entry (its profile copy with the CARD_DATA's pfnCspFree); false when
/// the entry does not exist or belongs to another context.
bool destroy(uint64_t handle, uint64_t owner, PCARD_DATA pCardData);
/// The same as destroy without releasing the profile copy: for an entry replaced by its successor, which
/// has taken the profile copy over.
bool removeKeepingProfile(uint64_t handle, uint64_t owner);
/// Destroys every entry of a context (at its end).
void destroyAllOf(uint64_t owner, PCARD_DATA pCardData);
/// The handles of a context's entries of one kind.
std::vector<uint64_t> handlesOf(uint64_t owner, SessionKeyKind kind);
/// Number of entries (tests).
size_t count();

}  // namespace session_keys

/// A fresh owner id for a context: never 0, never repeated in the process.
uint64_t newSessionKeyOwner();

/// The key of a CNG "KeyDataBlob" (magic 0x4D42444B, version 1, length, key); empty for any other input.
SecretBytes parseKeyDataBlob(const BYTE* data, size_t length);

/// The message a client hands to the server between the rounds of a key establishment.
struct KeyExchangeParts
{
    uint32_t type = 0;
    std::vector<unsigned char> part1;  // the client's card profile
    std::vector<unsigned char> part2;  // the client's public key, or the card's
};
inline constexpr uint32_t kKeyExchangeMagic = 0x4B455830;
inline constexpr size_t kKeyExchangeHeader = 28;
/// The message bytes; nothing when the parts would not fit the 32-bit lengths.
std::optional<std::vector<unsigned char>> buildKeyExchangeMessage(uint32_t type,
                                                                  const std::vector<unsigned char>& part1,
                                                                  const std::vector<unsigned char>& part2);
/// The parts of a message the server accepts (every offset and length checked); nothing otherwise.
std::optional<KeyExchangeParts> parseKeyExchangeMessage(const BYTE* data, size_t length);

/// SP 800-108 counter mode with HMAC-SHA-256 under the label "MD-SESSION-AES-256"; empty on failure.
SecretBytes deriveSessionKey(const SecretBytes& secret, const std::vector<unsigned char>& contextA,
                             const std::vector<unsigned char>& contextB, size_t length);

/// Decrypts one block under the entry's key, chaining mode and IV with PKCS#7 padding; false on failure.
bool decryptSessionKeyData(const SessionKeyEntry& entry, const BYTE* input, size_t length, SecretBytes& plain);

}  // namespace tessel::minidriver
