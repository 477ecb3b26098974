// AES-256-GCM sealing of cached values under the logon session's cache key.
#include "scframework/cache/ValueCipher.h"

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
#include "scframework/framework-crypto/Cipher.h"

namespace scframework::cache {

namespace {

// Seals and opens cached values with AES-256-GCM under one 32-byte key for each logon session.
// forSession() gets that key through sessionKey(), which reads it from the credential store or
// makes it, and hands one cipher to the callers of a session while the key is shared. seal() pads
// and encrypts a value and puts the nonce in front; open() checks the sizes, decrypts and cuts the
// padding off again. Both need the same context text, which is authenticated but not stored with
// the value.
std::vector<unsigned char> contextBytes(const std::string& context)
{
    return std::vector<unsigned char>(context.begin(), context.end());
}

// 64 MiB, which also keeps a value's length within the 32-bit length field of ProtectedValue.
constexpr std::size_t kMaxValue = 64u * 1024u * 1024u;

// The credential store's calls take plain vectors: this one is wiped on every way out.
struct WipedBytes
{
    std::vector<unsigned char> bytes;
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { core::secureZero(bytes.data(), bytes.size()); }
};

// Reads the session's key, or makes and stores it. Made under the key mutex so that two processes
// starting together agree on one key.
core::IntBuffer<unsigned char> sessionKey(uint32_t sessionId, bool& shared)
{
    shared = false;
    core::IPCMutex mutex(ValueCipher::kKeyMutex, sessionId);
    core::IPCMutexLock lock(mutex, 10000);
    // The store is read and written only while the mutex is owned. After a timeout the key made
    // below stays with this process, and shared stays false.
    if (lock.owns()) {
        // A stored key of another size counts as none and is replaced by a fresh one below.
        WipedBytes stored;
        if (platform::readCredential(ValueCipher::kKeyTarget, stored.bytes) &&
            stored.bytes.size() == ValueCipher::kKeySize) {
            shared = true;
            return core::IntBuffer<unsigned char>(stored.bytes);
        }
    }
    WipedBytes fresh;
    fresh.bytes.assign(ValueCipher::kKeySize, 0);
    // The empty result fails the size check in forSession(), which then returns null.
    if (!platform::secureRandomBytes(fresh.bytes.data(), fresh.bytes.size())) return {};
    // The key never outlives the logon session: it is not persisted to disk.
    if (lock.owns())
        shared = platform::writeCredential(ValueCipher::kKeyTarget, fresh.bytes,
                                           platform::CredentialPersistence::LogonSession);
    return core::IntBuffer<unsigned char>(fresh.bytes);
}

}  // namespace

std::shared_ptr<ValueCipher> ValueCipher::forSession(uint32_t sessionId)
{
    static std::mutex lock;
    // Weak pointers: the map does not keep a cipher alive. Once the last cache drops it, the next
    // call reads the key from the store again.
    static std::map<uint32_t, std::weak_ptr<ValueCipher>> ciphers;
    // Held through the whole lookup and creation, so two threads asking for one session cannot
    // each make a key.
    std::lock_guard<std::mutex> guard(lock);
    if (auto existing = ciphers[sessionId].lock()) return existing;
    bool shared = false;
    const core::IntBuffer<unsigned char> key = sessionKey(sessionId, shared);
    if (key.size() != kKeySize) return nullptr;
    std::shared_ptr<ValueCipher> cipher;
    try {
        cipher = std::make_shared<ValueCipher>(key);
    } catch (const std::exception&) {
    }
    // A key of this process alone is not remembered: the next cache asks the store again.
    if (cipher && shared) ciphers[sessionId] = cipher;
    return cipher;
}

ValueCipher::ValueCipher(const std::vector<unsigned char>& key) : ValueCipher(core::IntBuffer<unsigned char>(key)) {}

ValueCipher::ValueCipher(const core::IntBuffer<unsigned char>& key)
{
    if (key.size() != kKeySize) throw std::invalid_argument("cache key size");
    m_key = core::ProtectedBuffer::create(key.data(), key.size());
}

ValueCipher::~ValueCipher() = default;

// The zero byte keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise give
// the same text.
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
    // Rounds up to whole 16-byte blocks: 20 gives 35 / 16 * 16 = 32, while 16 stays 16.
    const std::size_t padded = (length + 15) / 16 * 16;
    core::IntBuffer<unsigned char> clear(padded);
    std::memcpy(clear.data(), plain, length);
    unsigned char nonce[kNonceSize];
    // A fresh nonce for each call, because GCM loses its protection when a nonce repeats under the
    // same key.
    if (!platform::secureRandomBytes(nonce, kNonceSize)) return false;
    std::vector<unsigned char> sealed(nonce, nonce + kNonceSize);
    try {
        const std::vector<unsigned char> body =
            crypto::aesGcmSeal(key, nonce, kNonceSize, contextBytes(context), clear.data(), padded);
        // The body is ciphertext plus tag; a 20-byte value gives 32 + 16, and 60 bytes in all with
        // the nonce.
        if (body.size() != padded + kTagSize) return false;
        sealed.insert(sealed.end(), body.begin(), body.end());
    } catch (const std::exception&) {
        return false;
    }
    // The caller's record is touched only now, after every step that can fail.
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
    // The smallest sealed value is one block: 12 + 16 + 16 = 44 bytes.
    if (total < kNonceSize + kTagSize + 16 || (total - kNonceSize - kTagSize) % 16 != 0 || total > kMaxValue ||
        context.size() > INT_MAX)
        return false;
    const std::size_t padded = total - kNonceSize - kTagSize;
    // The recorded length comes from shared memory too: it must fit the sealed bytes.
    if (sealed.length == 0 || sealed.length > padded || padded - sealed.length >= 16) return false;
    core::IntBuffer<unsigned char> key;
    if (!m_key || !m_key->getData(key) || key.size() != kKeySize) return false;
    core::IntBuffer<unsigned char> clear;
    try {
        clear = crypto::aesGcmOpen(key, sealed.data.data(), kNonceSize, contextBytes(context),
                                   sealed.data.data() + kNonceSize, padded + kTagSize);
    } catch (const std::exception&) {
        return false;
    }
    if (clear.size() != padded) return false;
    // Copies only the recorded length, which leaves the padding behind.
    out.assign(clear.data(), clear.data() + sealed.length);
    return true;
}

}  // namespace scframework::cache
