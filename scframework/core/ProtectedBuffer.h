// A secret (PIN, session PIN, key material) kept encrypted in memory and decrypted only for a copy-out.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "scframework/core/IntBuffer.h"

namespace scframework::core {

/// Holds a copy of a secret padded with zeros to a multiple of 16 bytes and encrypted in place with the
/// process-bound memory protection (CryptProtectMemory, same-process). Secrets travel as
/// std::unique_ptr<ProtectedBuffer>; the last owner's release wipes the storage.
///
/// Protection failures are never hidden: create() throws when the secret cannot be protected, and
/// getData() answers false with an empty output when the secret cannot be recovered, so ciphertext is
/// never handed out in place of the secret.
class ProtectedBuffer
{
public:
    /// A new buffer holding `length` bytes of `data`; an empty buffer for a null pointer or a length of 0.
    /// Throws std::bad_alloc, or std::runtime_error("CryptProtectMemory error") when protection fails
    /// (the plaintext copy is wiped first).
    static std::unique_ptr<ProtectedBuffer> create(const unsigned char* data, const std::size_t& length);

    ~ProtectedBuffer();
    ProtectedBuffer(const ProtectedBuffer&) = delete;
    ProtectedBuffer& operator=(const ProtectedBuffer&) = delete;

    /// Empties `out` (a plain vector: its old bytes are not wiped) and copies the secret into it.
    /// True with the secret (or with nothing for an empty buffer); false with `out` empty when the secret
    /// could not be decrypted. When the secret cannot be encrypted again after the copy, the copy is
    /// still handed out, the stored secret is wiped and later copy-outs answer false.
    [[nodiscard]] bool getData(std::vector<unsigned char>& out);

    /// The same into a zeroising buffer, which is wiped and emptied first.
    [[nodiscard]] bool getData(IntBuffer<unsigned char>& out);

    /// Wipes the stored bytes and makes the buffer empty (capacity kept).
    void clear() noexcept;

    /// The length of the secret itself.
    std::size_t size() const noexcept { return m_size; }
    /// True when no secret is held (recorded length 0 or no bytes).
    bool empty() const noexcept { return m_size == 0 || m_data.empty(); }
    /// The padded, encrypted length (a multiple of 16).
    std::size_t storedSize() const noexcept { return m_data.size(); }

private:
    ProtectedBuffer() = default;
    // Decrypts in place, hands the plaintext to `copy`, encrypts again.
    template <class Copy>
    bool copyOut(Copy copy);
    /// getData for either kind of output buffer.
    template <class Buffer>
    bool fill(Buffer& out);

    std::vector<unsigned char> m_data;
    std::size_t m_size = 0;
    bool m_bLost = false;  // the stored secret was wiped after a failed re-protection
};

namespace detail {
/// The memory-protection calls ProtectedBuffer uses; tests replace them to exercise the failure paths.
struct MemoryProtector
{
    bool (*protect)(void* data, std::size_t size) noexcept;
    bool (*unprotect)(void* data, std::size_t size) noexcept;
};
MemoryProtector& memoryProtector() noexcept;
}  // namespace detail

}  // namespace scframework::core
