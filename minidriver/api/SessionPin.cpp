// AES-256-GCM session PINs under a key made at random once per process.
#include "minidriver/api/SessionPin.h"

#include <openssl/evp.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/StatusCodes.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/core/StringUtils.h"
#include "scframework/framework-crypto/OsslHolders.h"

namespace tessel::minidriver {

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kHeaderSize = 32;
constexpr size_t kTagSize = 16;
constexpr size_t kBlobSize = kNonceSize + kHeaderSize + kTagSize;

int64_t systemNow()
{
    return static_cast<int64_t>(std::time(nullptr));
}
int64_t (*g_now)() = systemNow;

// The process's session-PIN key: random, never written anywhere, alive until the process ends.
const unsigned char* sessionKey()
{
    static unsigned char key[32];
    static std::once_flag made;
    std::call_once(made, [] {
        std::vector<unsigned char> bytes = scframework::core::randomBytes(sizeof key);
        std::memcpy(key, bytes.data(), sizeof key);
        scframework::core::secureZero(bytes.data(), bytes.size());
    });
    return key;
}

void buildHeader(unsigned char* header, int64_t now, const ByteBuffer& cardIdentifier, uint8_t cardReference,
                 uint8_t pinId)
{
    std::memset(header, 0, kHeaderSize);
    uint64_t t = static_cast<uint64_t>(now);
    for (int i = 0; i < 8; ++i) header[i] = static_cast<unsigned char>(t >> (8 * i));
    std::memcpy(header + 8, cardIdentifier.data(), std::min<size_t>(16, cardIdentifier.size()));
    header[24] = cardReference;
    header[25] = pinId;
}

}  // namespace

void setSessionPinClock(int64_t (*now)())
{
    g_now = now ? now : systemNow;
}

void encryptSessionPin(uint8_t cardReference, uint8_t pinId, const ByteBuffer& cardIdentifier,
                       std::vector<unsigned char>& sessionPin)
{
    unsigned char header[kHeaderSize];
    buildHeader(header, g_now(), cardIdentifier, cardReference, pinId);
    std::vector<unsigned char> blob(kBlobSize);
    const std::vector<unsigned char> nonce = scframework::core::randomBytes(kNonceSize);
    std::memcpy(blob.data(), nonce.data(), kNonceSize);
    scframework::crypto::CipherCtxHolder ctx(EVP_CIPHER_CTX_new());
    int length = 0, tail = 0;
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, sessionKey(), blob.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), blob.data() + kNonceSize, &length, header, kHeaderSize) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), blob.data() + kNonceSize + length, &tail) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, blob.data() + kNonceSize + kHeaderSize) == 1;
    scframework::core::secureZero(header, sizeof header);
    if (!ok) throw std::runtime_error("session PIN encryption error");
    sessionPin = std::move(blob);
}

DWORD decryptSessionPin(uint8_t cardReference, uint8_t pinId, const ByteBuffer& cardIdentifier,
                        const unsigned char* data, size_t size)
{
    if (!data || size != kBlobSize || cardIdentifier.size() != 16) return SCARD_W_WRONG_CHV;
    unsigned char header[kHeaderSize];
    unsigned char tag[kTagSize];
    std::memcpy(tag, data + kNonceSize + kHeaderSize, kTagSize);
    scframework::crypto::CipherCtxHolder ctx(EVP_CIPHER_CTX_new());
    int length = 0, tail = 0;
    const bool opened = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, sessionKey(), data) == 1 &&
                        EVP_DecryptUpdate(ctx.get(), header, &length, data + kNonceSize, kHeaderSize) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
                        EVP_DecryptFinal_ex(ctx.get(), header + length, &tail) == 1;
    DWORD rc = SCARD_W_WRONG_CHV;
    if (opened) {
        uint64_t t = 0;
        for (int i = 0; i < 8; ++i) t |= static_cast<uint64_t>(header[i]) << (8 * i);
        const int64_t age = g_now() - static_cast<int64_t>(t);
        unsigned char expected[kHeaderSize];
        buildHeader(expected, static_cast<int64_t>(t), cardIdentifier, cardReference, pinId);
        if (age >= 0 && age <= kSessionPinLifetimeSeconds && std::memcmp(expected, header, kHeaderSize) == 0)
            rc = SCARD_S_SUCCESS;
        scframework::core::secureZero(expected, sizeof expected);
    }
    scframework::core::secureZero(header, sizeof header);
    return rc;
}

}  // namespace tessel::minidriver
