// Memory-encrypted secrets over the platform's process-bound memory protection.
#include "scframework/core/ProtectedBuffer.h"

#include <cstring>
#include <stdexcept>

#include "platform/MemoryProtection.h"
#include "scframework/core/Logger.h"

namespace scframework::core {

namespace detail {
MemoryProtector& memoryProtector() noexcept
{
    static MemoryProtector protector{&platform::protectMemory, &platform::unprotectMemory};
    return protector;
}
}  // namespace detail

namespace {

constexpr std::size_t kBlock = platform::kMemoryProtectionBlockSize;

std::size_t paddedLength(std::size_t length)
{
    return (length + kBlock - 1) / kBlock * kBlock;
}

}  // namespace

std::unique_ptr<ProtectedBuffer> ProtectedBuffer::create(const unsigned char* data, const std::size_t& length)
{
    std::unique_ptr<ProtectedBuffer> buffer(new ProtectedBuffer());
    if (!data || length == 0) return buffer;
    if (length > static_cast<std::size_t>(-1) - kBlock) throw std::bad_alloc();
    // Reserve the padded size first, so that no plaintext is left behind in a block given up while growing.
    buffer->m_data.reserve(paddedLength(length));
    buffer->m_data.assign(data, data + length);
    buffer->m_data.resize(paddedLength(length), 0);
    buffer->m_size = length;
    if (!detail::memoryProtector().protect(buffer->m_data.data(), buffer->m_data.size())) {
        buffer->clear();
        logDebug(g_pLogger.get(), L"ProtectedBuffer::create: CryptProtectMemory failed");
        throw std::runtime_error("CryptProtectMemory error");
    }
    return buffer;
}

ProtectedBuffer::~ProtectedBuffer()
{
    secureZero(m_data.data(), m_data.size());
    m_size = 0;
}

void ProtectedBuffer::clear() noexcept
{
    if (!m_data.empty()) secureZero(m_data.data(), m_data.size());
    m_size = 0;
    m_data.clear();
}

template <class Copy>
bool ProtectedBuffer::copyOut(Copy copy)
{
    if (m_bLost) return false;
    if (m_size == 0 || m_data.empty()) return true;
    if (!detail::memoryProtector().unprotect(m_data.data(), m_data.size())) {
        logDebug(g_pLogger.get(), L"ProtectedBuffer::getData: CryptUnprotectMemory failed");
        return false;
    }
    copy(m_data.data(), m_size);
    if (!detail::memoryProtector().protect(m_data.data(), m_data.size())) {
        // The plaintext must not stay in the buffer: give it up rather than keep it in the clear.
        logDebug(g_pLogger.get(), L"ProtectedBuffer::getData: CryptProtectMemory failed, secret wiped");
        clear();
        m_bLost = true;
    }
    return true;
}

// The output is sized before the secret is decrypted, so an allocation failure cannot leave the
// plaintext in the buffer; the copy itself cannot fail.
template <class Buffer>
bool ProtectedBuffer::fill(Buffer& out)
{
    out.clear();
    if (m_bLost) return false;
    out.resize(m_size);
    const bool ok = copyOut([&](const unsigned char* p, std::size_t n) { std::memcpy(out.data(), p, n); });
    if (!ok) out.clear();
    return ok;
}

bool ProtectedBuffer::getData(std::vector<unsigned char>& out)
{
    return fill(out);
}

bool ProtectedBuffer::getData(IntBuffer<unsigned char>& out)
{
    return fill(out);
}

}  // namespace scframework::core
