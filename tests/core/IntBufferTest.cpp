// Zeroising buffers: every block of storage the buffer gives back must hold only zeros by then.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "scframework/core/IntBuffer.h"

namespace {

// Counts the blocks handed back to the allocator and how many of them still held a non-zero byte.
struct ReleaseLog
{
    int released = 0;
    int dirty = 0;
    void reset() { *this = ReleaseLog(); }
};
// Shared by the allocators of all element types; the fixture resets it before each test, and some
// tests reset it again between steps.
ReleaseLog g_log;

// Standard allocator that looks at a block's bytes just before giving it back. A wipe that is
// missing or comes too late then shows up as a count, without reading freed memory.
template <class T>
struct WatchingAllocator
{
    using value_type = T;
    WatchingAllocator() = default;
    // Containers may rebind their allocator to another element type, which needs this conversion.
    // There is no state to copy.
    template <class U>
    WatchingAllocator(const WatchingAllocator<U>&)
    {
    }
    T* allocate(std::size_t n)
    {
        T* p = std::allocator<T>().allocate(n);
        // Fill fresh storage with a pattern, so that a missing wipe cannot pass by luck.
        std::memset(static_cast<void*>(p), 0xA5, n * sizeof(T));
        return p;
    }
    void deallocate(T* p, std::size_t n)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        ++g_log.released;
        for (std::size_t i = 0; i < n * sizeof(T); ++i) {
            // Spare capacity was never written by the buffer; only the pattern or zero may be there.
            if (bytes[i] != 0 && bytes[i] != 0xA5) {
                // Leaving the loop at the first leftover byte makes dirty a number of blocks, not
                // of bytes.
                ++g_log.dirty;
                break;
            }
        }
        std::allocator<T>().deallocate(p, n);
    }
    // Instances have no state, so one may free what another allocated. This lets a move assignment
    // take over the source's block instead of copying it.
    bool operator==(const WatchingAllocator&) const { return true; }
};

using Bytes = scframework::core::IntBuffer<unsigned char, WatchingAllocator<unsigned char>>;
using Words = scframework::core::IntBuffer<unsigned int, WatchingAllocator<unsigned int>>;
using scframework::core::IntBuffer;

// Ten different bytes, none of them 0 or 0xA5, the two values the allocator accepts. A leftover
// byte is therefore noticed.
const unsigned char kSecret[10] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};

class IntBufferTest : public ::testing::Test
{
protected:
    void SetUp() override { g_log.reset(); }
};

}  // namespace

TEST_F(IntBufferTest, DestructionWipesTheStorage)
{
    {
        Bytes b(kSecret, sizeof(kSecret));
        EXPECT_EQ(b.size(), 10u);
        EXPECT_EQ(0, std::memcmp(b.data(), kSecret, 10));
    }
    EXPECT_EQ(g_log.released, 1);
    EXPECT_EQ(g_log.dirty, 0);
    {
        // Elements wider than a byte: the wipe has to cover 4 * sizeof(unsigned int) bytes.
        // Clearing just 4 bytes would leave 0xDEADBEEF in the later words.
        Words w(4);
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ(w[i], 0u);
            w[i] = 0xDEADBEEF;
        }
    }
    EXPECT_EQ(g_log.released, 2);
    EXPECT_EQ(g_log.dirty, 0);
}

TEST_F(IntBufferTest, ShrinkingCopyAssignmentZeroesTheDroppedTailInKeptStorage)
{
    {
        Bytes big(kSecret, 10);
        const Bytes small(kSecret + 7, 3);
        const std::size_t capacity = big.capacity();
        // The block now holds 0x88, 0x99, 0xAA and seven bytes that must be zero. If they stayed,
        // a destructor wiping the three live elements alone would release 0x44 to 0xAA, and the
        // block would count as dirty.
        big = small;
        EXPECT_EQ(big.size(), 3u);
        EXPECT_EQ(big.capacity(), capacity);
        EXPECT_EQ(big[0], 0x88);
        EXPECT_EQ(g_log.released, 0);  // storage kept
    }
    // The kept block, released now, holds no byte of the former tail.
    EXPECT_EQ(g_log.released, 2);
    EXPECT_EQ(g_log.dirty, 0);
}

TEST_F(IntBufferTest, GrowingAssignmentsWipeTheOldBlockBeforeItIsReleased)
{
    Bytes target(kSecret, 3);
    const Bytes source(kSecret, 10);
    target = source;  // capacity 3 < 10: new storage
    EXPECT_EQ(g_log.released, 1);
    EXPECT_EQ(g_log.dirty, 0);
    EXPECT_EQ(target.size(), 10u);
    EXPECT_EQ(0, std::memcmp(target.data(), kSecret, 10));

    g_log.reset();
    Bytes grown(kSecret, 4);
    grown.resize(40);  // keeps the contents in a new block
    EXPECT_EQ(g_log.released, 1);
    EXPECT_EQ(g_log.dirty, 0);
    EXPECT_EQ(0, std::memcmp(grown.data(), kSecret, 4));
    for (std::size_t i = 4; i < 40; ++i) EXPECT_EQ(grown[i], 0) << i;

    g_log.reset();
    Bytes appended;
    // A hundred appends of 10 bytes fill indexes 0 to 999, so the push_back lands at 1000. How
    // often the storage moves is left to the growth policy; the test asks for at least one
    // release.
    for (int i = 0; i < 100; ++i) appended.append(kSecret, sizeof(kSecret));
    appended.push_back(0x42);
    EXPECT_EQ(appended.size(), 1001u);
    EXPECT_EQ(appended[999], 0xAA);
    EXPECT_EQ(appended[1000], 0x42);
    EXPECT_GT(g_log.released, 0);
    EXPECT_EQ(g_log.dirty, 0);

    g_log.reset();
    Words words(2);
    words[0] = 0x01020304;
    words[1] = 0x05060708;
    // Growing from 2 to 1000 words releases the old block. The later resize to 1 keeps the large
    // one, so the count stays at 1.
    words.resize(1000);
    EXPECT_EQ(words[1], 0x05060708u);
    EXPECT_EQ(words[999], 0u);
    words.resize(1);
    EXPECT_EQ(words.size(), 1u);
    EXPECT_EQ(g_log.released, 1);
    EXPECT_EQ(g_log.dirty, 0);
}

TEST_F(IntBufferTest, EmptyingKeepsCapacityAndZeroes)
{
    {
        Bytes target(kSecret, 10);
        const std::size_t capacity = target.capacity();
        // The move takes over the source's missing storage, hence the null data pointer below.
        // Copying an empty buffer, tested next, keeps the target's block instead.
        target = Bytes();  // move of an empty buffer
        EXPECT_TRUE(target.empty());
        EXPECT_EQ(target.data(), nullptr);

        Bytes copyTarget(kSecret, 10);
        const Bytes empty;
        copyTarget = empty;
        EXPECT_EQ(copyTarget.size(), 0u);
        EXPECT_EQ(copyTarget.capacity(), capacity);

        Bytes assigned(kSecret, 10);
        assigned.assign(nullptr, 0);  // the pointer is not read
        EXPECT_TRUE(assigned.empty());

        Bytes cleared(kSecret, 10);
        cleared.clear();
        EXPECT_TRUE(cleared.empty());
    }
    EXPECT_EQ(g_log.dirty, 0);
}

TEST_F(IntBufferTest, MoveTakesTheStorageAndWipesTheTargets)
{
    Bytes target(kSecret, 10);
    Bytes source(kSecret, 5);
    // Remembered so that the test can tell a taken-over block from a copy with equal contents.
    const unsigned char* sourceData = source.data();
    target = std::move(source);
    EXPECT_EQ(g_log.released, 1);  // the target's old block
    EXPECT_EQ(g_log.dirty, 0);
    EXPECT_EQ(target.data(), sourceData);
    EXPECT_EQ(target.size(), 5u);
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified

    Bytes constructed(std::move(target));
    EXPECT_EQ(constructed.size(), 5u);
    EXPECT_TRUE(target.empty());  // NOLINT(bugprone-use-after-move)

    Bytes& self = constructed;
    // Both assignments have the same object on either side. Wiping the target before reading the
    // source would destroy the contents.
    constructed = self;
    constructed = std::move(self);
    EXPECT_EQ(constructed.size(), 5u);
    EXPECT_EQ(0, std::memcmp(constructed.data(), kSecret, 5));
}

TEST_F(IntBufferTest, ConstructionForms)
{
    struct Case
    {
        const char* hex;
        std::vector<unsigned char> bytes;
    };
    // An odd last digit forms a byte of its own, so "ABC" gives 0xAB and 0x0C. A character that is
    // not a hex digit empties the whole result: "A0G0" does not keep its valid first byte.
    const Case cases[] = {
        {"A0FF", {0xA0, 0xFF}}, {"ABC", {0xAB, 0x0C}}, {"", {}}, {"A0G0", {}}, {"0aFf", {0x0A, 0xFF}}, {"1 2", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        const IntBuffer<unsigned char> b{std::string(c.hex)};
        EXPECT_EQ(b.toVector(), c.bytes);
    }
    const IntBuffer<unsigned char> zeros(7);
    EXPECT_EQ(zeros.getVector(), std::vector<unsigned char>(7, 0));
    const std::vector<unsigned char> v = {1, 2, 3};
    const IntBuffer<unsigned char> fromVector(v);
    EXPECT_EQ(fromVector.toVector(), v);
    const IntBuffer<unsigned char> copy(fromVector);
    EXPECT_EQ(copy, fromVector);
    EXPECT_EQ(IntBuffer<unsigned char>(nullptr, 0).size(), 0u);
    // A size no vector can hold raises the length error instead of wrapping.
    EXPECT_THROW(IntBuffer<unsigned int>(std::numeric_limits<std::size_t>::max() / 2), std::length_error);
}

TEST_F(IntBufferTest, AppendingFromItselfSurvivesGrowth)
{
    Bytes b(kSecret, 4);
    // The source pointer lies in the buffer's own storage, which growth replaces and wipes, so the
    // bytes must be copied before the old block goes. Six doublings take 4 bytes to 256.
    for (int i = 0; i < 6; ++i) b.append(b.data(), b.size());  // doubles each time, moving the storage
    ASSERT_EQ(b.size(), 256u);
    for (std::size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], kSecret[i % 4]) << i;
    Bytes tail(kSecret, 10);
    // Offsets 6 to 9 hold 0x77 to 0xAA. Clearing the buffer before copying would turn them into
    // zeros.
    tail.assign(tail.data() + 6, 4);  // a part of itself
    EXPECT_EQ(tail.toVector(), (std::vector<unsigned char>{0x77, 0x88, 0x99, 0xAA}));
    Bytes small(kSecret, 2);
    small.assign(small.data(), 2);
    EXPECT_EQ(small.toVector(), (std::vector<unsigned char>{0x11, 0x22}));
    IntBuffer<unsigned char> self(kSecret, 3);
    // The length to append is the one before the call: 3 bytes become 6. This buffer uses the
    // default allocator, so g_log does not see it.
    self.append(self);
    EXPECT_EQ(self.toVector(), (std::vector<unsigned char>{0x11, 0x22, 0x33, 0x11, 0x22, 0x33}));
    EXPECT_EQ(g_log.dirty, 0);
}

TEST(ConstantTimeEqual, ComparesWholeRanges)
{
    const unsigned char a[] = {1, 2, 3, 4};
    const unsigned char b[] = {1, 2, 3, 5};
    EXPECT_TRUE(scframework::core::constantTimeEqual(a, a, 4));
    EXPECT_FALSE(scframework::core::constantTimeEqual(a, b, 4));
    // The arrays differ at index 3, which a length of 3 leaves out.
    EXPECT_TRUE(scframework::core::constantTimeEqual(a, b, 3));
}
