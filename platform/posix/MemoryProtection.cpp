// Memory protection on Linux: AES-256-CBC without padding over whole 16-byte blocks, in place, with a
// fixed IV, under a per-process random key. Like CryptProtectMemory it is deterministic within the
// process and meaningless outside it; it keeps secrets out of swap, dumps and stray copies in the clear.
#include "platform/MemoryProtection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/Random.h"

namespace scframework::platform {

namespace {

constexpr std::size_t kKeySize = 32;

struct KeyPage
{
    unsigned char* key = nullptr;
    bool ready = false;
};

KeyPage& keyPage()
{
    static KeyPage page;
    static std::once_flag once;
    std::call_once(once, [] {
        const long pageSize = sysconf(_SC_PAGESIZE);
        const std::size_t size = pageSize > 0 ? static_cast<std::size_t>(pageSize) : 4096;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        // Locking can fail under a small RLIMIT_MEMLOCK; the key still works, it may then be swapped.
        mlock(p, size);
        madvise(p, size, MADV_DONTDUMP);
        page.key = static_cast<unsigned char*>(p);
        page.ready = secureRandomBytes(page.key, kKeySize);
    });
    return page;
}

/// The cipher, fetched from OpenSSL's provider once: a fetch walks the provider's whole name map, and protecting
/// a value is frequent (a secure-messaging session's counter is sealed at every step), so fetching it at every
/// use cost more than the encryption itself.
const EVP_CIPHER* memoryCipher()
{
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};

bool transform(void* data, std::size_t size, bool encrypt) noexcept
{
    if (!data || size == 0 || size % kMemoryProtectionBlockSize != 0 || size > static_cast<std::size_t>(INT_MAX))
        return false;
    const KeyPage& page = keyPage();
    const EVP_CIPHER* cipher = memoryCipher();
    if (!page.ready || !cipher) return false;

    static const unsigned char iv[16] = {};
    // EVP_CIPHER_CTX_free cleanses the key schedule, on every way out.
    const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> holder(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX* ctx = holder.get();
    if (!ctx) return false;
    auto* bytes = static_cast<unsigned char*>(data);
    int outLength = 0;
    int finalLength = 0;
    // The cipher writes its output to the same place it reads from; CBC decryption in place is safe in
    // OpenSSL because it keeps the previous ciphertext block before overwriting it.
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, page.key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, bytes, &outLength, bytes, static_cast<int>(size)) == 1 &&
              static_cast<std::size_t>(outLength) == size &&
              EVP_CipherFinal_ex(ctx, bytes + outLength, &finalLength) == 1 && finalLength == 0;
    return ok;
}

}  // namespace

bool protectMemory(void* data, std::size_t size) noexcept
{
    return transform(data, size, true);
}

bool unprotectMemory(void* data, std::size_t size) noexcept
{
    return transform(data, size, false);
}

}  // namespace scframework::platform
