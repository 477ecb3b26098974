// AES-256-GCM sealing of cached values under the logon session's cache key.
#include "scframework/cache/ValueCipher.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/CredentialStore.h"
#include "platform/Random.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/core/IpcMutex.h"
#include "scframework/core/ProtectedBuffer.h"

namespace scframework::cache {

namespace {

struct CipherContext
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

constexpr std::size_t kMaxValue = 64u * 1024u * 1024u;

// Reads the session's key, or makes and stores it. Made under the key mutex so that two processes
// starting together agree on one key.
std::vector<unsigned char> sessionKey(uint32_t sessionId, bool& shared)
{
    shared = false;
    std::vector<unsigned char> key;
    core::IPCMutex mutex(ValueCipher::kKeyMutex, sessionId);
    core::IPCMutexLock lock(mutex, 10000);
    if (lock.owns()) {
        if (platform::readCredential(ValueCipher::kKeyTarget, key) && key.size() == ValueCipher::kKeySize) {
            shared = true;
            return key;
        }
        core::secureZero(key.data(), key.size());
        key.assign(ValueCipher::kKeySize, 0);
        if (!platform::secureRandomBytes(key.data(), key.size())) return {};
        // The key never outlives the logon session: it is not persisted to disk.
        shared = platform::writeCredential(ValueCipher::kKeyTarget, key, platform::CredentialPersistence::LogonSession);
        return key;
    }
    key.assign(ValueCipher::kKeySize, 0);
    if (!platform::secureRandomBytes(key.data(), key.size())) return {};
    return key;
}

}  // namespace

std::shared_ptr<ValueCipher> ValueCipher::forSession(uint32_t sessionId)
{
    static std::mutex lock;
    static std::map<uint32_t, std::weak_ptr<ValueCipher>> ciphers;
    std::lock_guard<std::mutex> guard(lock);
    if (auto existing = ciphers[sessionId].lock()) return existing;
    bool shared = false;
    std::vector<unsigned char> key = sessionKey(sessionId, shared);
    if (key.size() != kKeySize) return nullptr;
    std::shared_ptr<ValueCipher> cipher;
    try {
        cipher = std::make_shared<ValueCipher>(key);
    } catch (const std::exception&) {
    }
    core::secureZero(key.data(), key.size());
    // A key of this process alone is not remembered: the next cache asks the store again.
    if (cipher && shared) ciphers[sessionId] = cipher;
    return cipher;
}

ValueCipher::ValueCipher(const std::vector<unsigned char>& key)
{
    if (key.size() != kKeySize) throw std::invalid_argument("cache key size");
    m_key = core::ProtectedBuffer::create(key.data(), key.size());
}

ValueCipher::~ValueCipher() = default;

std::string ValueCipher::context(const std::string& owner, const std::string& entry)
{
    std::string text = owner;
    text.push_back('\0');
    text += entry;
    return text;
}

bool ValueCipher::seal(const unsigned char* plain, std::size_t length, const std::string& context,
                       ProtectedValue& out) const
{
    if (length == 0) {
        out.wipe();
        out.length = 0;
        return true;
    }
    if (!plain || length > kMaxValue || context.size() > INT_MAX) return false;
    core::IntBuffer<unsigned char> key;
    if (!m_key || !m_key->getData(key) || key.size() != kKeySize) return false;
    const std::size_t padded = (length + 15) / 16 * 16;
    core::IntBuffer<unsigned char> clear(padded);
    std::memcpy(clear.data(), plain, length);
    std::vector<unsigned char> sealed(kNonceSize + padded + kTagSize);
    if (!platform::secureRandomBytes(sealed.data(), kNonceSize)) return false;
    CipherContext c;
    int n = 0;
    const bool ok =
        c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), sealed.data()) == 1 &&
        EVP_EncryptUpdate(c.ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(context.data()),
                          static_cast<int>(context.size())) == 1 &&
        EVP_EncryptUpdate(c.ctx, sealed.data() + kNonceSize, &n, clear.data(), static_cast<int>(padded)) == 1 &&
        static_cast<std::size_t>(n) == padded &&
        EVP_EncryptFinal_ex(c.ctx, sealed.data() + kNonceSize + padded, &n) == 1 && n == 0 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            sealed.data() + kNonceSize + padded) == 1;
    if (!ok) return false;
    out.wipe();
    out.data = std::move(sealed);
    out.length = static_cast<uint32_t>(length);
    return true;
}

bool ValueCipher::open(const ProtectedValue& sealed, const std::string& context, std::vector<unsigned char>& out) const
{
    out.clear();
    if (sealed.data.empty()) return sealed.length == 0;
    const std::size_t total = sealed.data.size();
    if (total < kNonceSize + kTagSize + 16 || (total - kNonceSize - kTagSize) % 16 != 0 || total > kMaxValue ||
        context.size() > INT_MAX)
        return false;
    const std::size_t padded = total - kNonceSize - kTagSize;
    // The recorded length comes from shared memory too: it must fit the sealed bytes.
    if (sealed.length == 0 || sealed.length > padded || padded - sealed.length >= 16) return false;
    core::IntBuffer<unsigned char> key;
    if (!m_key || !m_key->getData(key) || key.size() != kKeySize) return false;
    core::IntBuffer<unsigned char> clear(padded);
    std::vector<unsigned char> tag(sealed.data.end() - kTagSize, sealed.data.end());
    CipherContext c;
    int n = 0;
    const bool ok =
        c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), sealed.data.data()) == 1 &&
        EVP_DecryptUpdate(c.ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(context.data()),
                          static_cast<int>(context.size())) == 1 &&
        EVP_DecryptUpdate(c.ctx, clear.data(), &n, sealed.data.data() + kNonceSize, static_cast<int>(padded)) == 1 &&
        static_cast<std::size_t>(n) == padded &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(c.ctx, clear.data() + padded, &n) == 1;
    if (!ok) return false;
    out.assign(clear.data(), clear.data() + sealed.length);
    return true;
}

}  // namespace scframework::cache
