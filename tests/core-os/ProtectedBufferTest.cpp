// Memory-encrypted secrets: padding, round trips, wiping, and protection failures that must not hand
// out ciphertext as the secret.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/MemoryProtection.h"
#include "scframework/core/ProtectedBuffer.h"

using scframework::core::IntBuffer;
using scframework::core::ProtectedBuffer;
namespace detail = scframework::core::detail;

namespace {

// The bytes of one watched block as they were when it was freed: what a destructor left behind.
unsigned char* g_watched = nullptr;
unsigned char g_atFree[16];
bool g_freed = false;

[[gnu::noinline]] void release(void* p) noexcept
{
    if (p != nullptr && p == g_watched) {
        const volatile unsigned char* block = static_cast<const volatile unsigned char*>(p);
        for (std::size_t i = 0; i < sizeof g_atFree; ++i) g_atFree[i] = block[i];
        g_freed = true;
        g_watched = nullptr;
    }
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n)
{
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    return operator new(n);
}
void operator delete(void* p) noexcept
{
    release(p);
}
void operator delete[](void* p) noexcept
{
    release(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    release(p);
}

namespace {

using Bytes = std::vector<unsigned char>;

// Replaces the memory protection for one test and records what it was asked to do.
struct ProtectorSpy
{
    static inline int protectCalls = 0;
    static inline int failProtectAt = -1;  // the call number that fails, -1 for none
    static inline bool failUnprotect = false;
    static inline Bytes lastProtectInput;
    static inline unsigned char* lastData = nullptr;

    static bool protect(void* data, std::size_t size) noexcept
    {
        auto* p = static_cast<unsigned char*>(data);
        lastProtectInput.assign(p, p + size);
        lastData = p;
        if (protectCalls++ == failProtectAt) return false;
        return scframework::platform::protectMemory(data, size);
    }
    static bool unprotect(void* data, std::size_t size) noexcept
    {
        if (failUnprotect) return false;
        return scframework::platform::unprotectMemory(data, size);
    }
};

class ProtectedBufferTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved = detail::memoryProtector();
        detail::memoryProtector() = {&ProtectorSpy::protect, &ProtectorSpy::unprotect};
        ProtectorSpy::protectCalls = 0;
        ProtectorSpy::failProtectAt = -1;
        ProtectorSpy::failUnprotect = false;
    }
    void TearDown() override { detail::memoryProtector() = m_saved; }
    detail::MemoryProtector m_saved{};
};

TEST_F(ProtectedBufferTest, PaddingAndRoundTrip)
{
    struct Case
    {
        std::size_t length;
        std::size_t stored;
    } cases[] = {{1, 16}, {4, 16}, {15, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 48}, {240, 240}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes secret(c.length);
        for (std::size_t i = 0; i < c.length; ++i) secret[i] = static_cast<unsigned char>(0xA0 + i);
        auto buffer = ProtectedBuffer::create(secret.data(), c.length);
        EXPECT_EQ(c.length, buffer->size());
        EXPECT_EQ(c.stored, buffer->storedSize());
        EXPECT_FALSE(buffer->empty());
        // The whole padded block was protected: the secret followed by zeros.
        Bytes expectedInput = secret;
        expectedInput.resize(c.stored, 0);
        EXPECT_EQ(expectedInput, ProtectorSpy::lastProtectInput);
        // What stays in memory is not the secret.
        EXPECT_NE(0, std::memcmp(ProtectorSpy::lastData, secret.data(), std::min<std::size_t>(c.length, 16)));

        Bytes out = {1, 2, 3};
        ASSERT_TRUE(buffer->getData(out));
        EXPECT_EQ(secret, out);
        IntBuffer<unsigned char> secure(Bytes{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
        ASSERT_TRUE(buffer->getData(secure));
        EXPECT_EQ(secret, secure.toVector());
        ASSERT_TRUE(buffer->getData(out));  // re-encrypted after each copy-out, so a second one matches
        EXPECT_EQ(secret, out);
    }
}

TEST_F(ProtectedBufferTest, EmptyInputs)
{
    const unsigned char byte = 7;
    std::unique_ptr<ProtectedBuffer> buffers[] = {ProtectedBuffer::create(nullptr, 5),
                                                  ProtectedBuffer::create(&byte, 0)};
    for (auto& buffer : buffers) {
        EXPECT_TRUE(buffer->empty());
        EXPECT_EQ(0u, buffer->size());
        Bytes out = {1};
        EXPECT_TRUE(buffer->getData(out));
        EXPECT_TRUE(out.empty());
        IntBuffer<unsigned char> secure(Bytes{1, 2});
        EXPECT_TRUE(buffer->getData(secure));
        EXPECT_TRUE(secure.empty());
    }
    EXPECT_EQ(0, ProtectorSpy::protectCalls);
}

TEST_F(ProtectedBufferTest, ClearWipesStorage)
{
    const Bytes secret = {'1', '2', '3', '4'};
    auto buffer = ProtectedBuffer::create(secret.data(), secret.size());
    unsigned char* storage = ProtectorSpy::lastData;
    buffer->clear();
    EXPECT_TRUE(buffer->empty());
    EXPECT_EQ(0u, buffer->size());
    // clear() keeps the capacity, so the old storage is still ours to look at.
    EXPECT_EQ(Bytes(16, 0), Bytes(storage, storage + 16));
    Bytes out = {1};
    EXPECT_TRUE(buffer->getData(out));
    EXPECT_TRUE(out.empty());
}

TEST_F(ProtectedBufferTest, DestroyingWipesStorage)
{
    const Bytes secret = {'1', '2', '3', '4', '5', '6'};
    auto buffer = ProtectedBuffer::create(secret.data(), secret.size());
    ASSERT_EQ(buffer->storedSize(), 16u);
    g_freed = false;
    g_watched = ProtectorSpy::lastData;
    buffer.reset();
    ASSERT_TRUE(g_freed);
    EXPECT_EQ(Bytes(16, 0), Bytes(g_atFree, g_atFree + 16));
}

TEST_F(ProtectedBufferTest, ProtectionFailuresAreReported)
{
    const Bytes secret = {'9', '8', '7', '6', '5', '4'};

    // Creation: the secret cannot be protected, so no buffer is handed out.
    ProtectorSpy::failProtectAt = 0;
    EXPECT_THROW(ProtectedBuffer::create(secret.data(), secret.size()), std::runtime_error);

    // Copy-out: decryption fails, so nothing (and in particular no ciphertext) comes out.
    ProtectorSpy::failProtectAt = -1;
    auto buffer = ProtectedBuffer::create(secret.data(), secret.size());
    ProtectorSpy::failUnprotect = true;
    Bytes out = {1, 2};
    EXPECT_FALSE(buffer->getData(out));
    EXPECT_TRUE(out.empty());
    IntBuffer<unsigned char> secure(Bytes{1, 2});
    EXPECT_FALSE(buffer->getData(secure));
    EXPECT_TRUE(secure.empty());
    ProtectorSpy::failUnprotect = false;
    ASSERT_TRUE(buffer->getData(out));  // the secret survived the failed attempt, still encrypted
    EXPECT_EQ(secret, out);

    // Re-encryption after a copy-out fails: this copy is right, the stored secret is given up.
    ProtectorSpy::failProtectAt = ProtectorSpy::protectCalls;
    ASSERT_TRUE(buffer->getData(out));
    EXPECT_EQ(secret, out);
    EXPECT_TRUE(buffer->empty());
    EXPECT_FALSE(buffer->getData(out));
    EXPECT_TRUE(out.empty());
}

TEST(ProtectedBuffer, RealProtectionRoundTrip)
{
    const Bytes pin = {'1', '2', '3', '4', '5', '6'};
    auto buffer = ProtectedBuffer::create(pin.data(), pin.size());
    std::unique_ptr<ProtectedBuffer> moved = std::move(buffer);
    Bytes out;
    ASSERT_TRUE(moved->getData(out));
    EXPECT_EQ(pin, out);
    moved = ProtectedBuffer::create(out.data(), 2);  // the old object is wiped and freed first
    ASSERT_TRUE(moved->getData(out));
    EXPECT_EQ((Bytes{'1', '2'}), out);
}

}  // namespace
