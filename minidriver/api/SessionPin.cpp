// AES-256-GCM session PINs under a key made at random once per process.
#include "minidriver/api/SessionPin.h"

#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/StatusCodes.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/Cipher.h"
#include "scframework/framework-crypto/Random.h"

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
const scframework::core::IntBuffer<unsigned char>& sessionKey()
{
    static scframework::core::IntBuffer<unsigned char> key;
    static std::once_flag made;
    std::call_once(made, [] { key = scframework::crypto::generateRandom(32); });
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
    scframework::core::IntBuffer<unsigned char> header(kHeaderSize);
    buildHeader(header.data(), g_now(), cardIdentifier, cardReference, pinId);
    const scframework::core::IntBuffer<unsigned char> nonce = scframework::crypto::generateRandom(kNonceSize);
    std::vector<unsigned char> blob(nonce.data(), nonce.data() + kNonceSize);
    std::vector<unsigned char> sealed;
    try {
        sealed =
            scframework::crypto::aesGcmSeal(sessionKey(), nonce.data(), kNonceSize, {}, header.data(), kHeaderSize);
    } catch (const std::exception&) {
        throw std::runtime_error("session PIN encryption error");
    }
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    sessionPin = std::move(blob);
}

DWORD decryptSessionPin(uint8_t cardReference, uint8_t pinId, const ByteBuffer& cardIdentifier,
                        const unsigned char* data, size_t size)
{
    if (!data || size != kBlobSize || cardIdentifier.size() != 16) return SCARD_W_WRONG_CHV;
    scframework::core::IntBuffer<unsigned char> header;
    try {
        header = scframework::crypto::aesGcmOpen(sessionKey(), data, kNonceSize, {}, data + kNonceSize,
                                                 kHeaderSize + kTagSize);
    } catch (const std::exception&) {
        header.clear();
    }
    const bool opened = header.size() == kHeaderSize;
    DWORD rc = SCARD_W_WRONG_CHV;
    if (opened) {
        uint64_t t = 0;
        for (int i = 0; i < 8; ++i) t |= static_cast<uint64_t>(header[i]) << (8 * i);
        const int64_t age = g_now() - static_cast<int64_t>(t);
        scframework::core::IntBuffer<unsigned char> expected(kHeaderSize);
        buildHeader(expected.data(), static_cast<int64_t>(t), cardIdentifier, cardReference, pinId);
        if (age >= 0 && age <= kSessionPinLifetimeSeconds &&
            std::memcmp(expected.data(), header.data(), kHeaderSize) == 0)
            rc = SCARD_S_SUCCESS;
    }
    return rc;
}

}  // namespace tessel::minidriver
