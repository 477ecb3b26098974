// Sealing of the values the caches keep in shared memory: AES-256-GCM under a key that only the
// session's user holds (kept in that user's credential store for the logon session).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/cache/CacheRecords.h"
#include "scframework/core/IntBuffer.h"

namespace scframework::core {
class ProtectedBuffer;
}

namespace scframework::cache {

/// Seals values into ProtectedValue records and opens them again. A sealed value is the 12-byte nonce,
/// the value zero-padded to a multiple of 16 bytes and encrypted, and the 16-byte tag; the context (the
/// reader and entry it belongs to) is authenticated with it, so a value cannot be moved to another
/// entry, and one sealed under another key (another user's process) or altered does not open.
class ValueCipher
{
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kNonceSize = 12;
    static constexpr std::size_t kTagSize = 16;
    /// Target of the key in the user's credential store; the mutex guards making it.
    static constexpr const char* kKeyTarget = "Tessel_CacheKey";
    static constexpr const char* kKeyMutex = "Tessel_CacheKey_Mutex";

    /// The cipher of the calling user's logon session, shared by every cache of the process. The key
    /// is read from the credential store, or made and stored there (under the session's key mutex) by
    /// the first process that needs it. When the store cannot be used, a key of this process alone is
    /// taken: what it seals then opens only here. Null only when no key can be made at all.
    static std::shared_ptr<ValueCipher> forSession(uint32_t sessionId);

    /// A cipher over the given key (kKeySize bytes). Throws std::runtime_error when it cannot be held.
    explicit ValueCipher(const std::vector<unsigned char>& key);
    explicit ValueCipher(const core::IntBuffer<unsigned char>& key);
    ~ValueCipher();
    ValueCipher(const ValueCipher&) = delete;
    ValueCipher& operator=(const ValueCipher&) = delete;

    /// Seals `length` bytes under the context. An empty value gives empty data and length 0. False (out
    /// unchanged) when the cipher or the random generator fails.
    bool seal(const unsigned char* plain, std::size_t length, const std::string& context, ProtectedValue& out) const;
    bool seal(const std::vector<unsigned char>& plain, const std::string& context, ProtectedValue& out) const
    {
        return seal(plain.data(), plain.size(), context, out);
    }

    /// Opens a sealed value into `out`. Empty data with length 0 gives an empty value. False, with `out`
    /// empty, when the data does not open (wrong key, altered, another context) or is shorter than
    /// its recorded length: a value that fails to decrypt is never handed out.
    bool open(const ProtectedValue& sealed, const std::string& context, std::vector<unsigned char>& out) const;

    /// The context string of an entry: the reader (or key) and the entry's name.
    static std::string context(const std::string& owner, const std::string& entry);

private:
    std::unique_ptr<core::ProtectedBuffer> m_key;
};

}  // namespace scframework::cache
