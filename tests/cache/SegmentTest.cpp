// Named segments of the caches: names, the results of open, write, clear and read, and teardown.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "TestSession.h"
#include "platform/SharedMemory.h"
#include "scframework/cache/SharedMemorySegment.h"

using scframework::cache::SharedMemorySegment;

class Segment : public ::testing::Test
{
protected:
    void TearDown() override { cachetest::removeSessionObjects(m_session); }
    uint32_t m_session = cachetest::testSession();
};

TEST(SegmentNames, BlanksBecomeUnderscores)
{
    struct Case
    {
        uint32_t session;
        const char* expected;
    };
    const Case cases[] = {
        {0xFFFFFFFFu, "Local\\Tessel_ReaderData_ACME_Card_Reader_0"},
        {1, "Session\\1\\Tessel_ReaderData_ACME_Card_Reader_0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        SharedMemorySegment segment("Tessel_ReaderData_ACME Card Reader 0", c.session, 16, false);
        EXPECT_EQ(c.expected, segment.name());
        EXPECT_FALSE(segment.isMapped());
    }
    EXPECT_EQ("Global\\Tessel_GlobalSSOData", SharedMemorySegment::globalName("Tessel_GlobalSSOData"));
}

TEST_F(Segment, CreateAttachAndOpen)
{
    SharedMemorySegment first("Tessel_Test_A", m_session, 4096, true);
    ASSERT_TRUE(first.isMapped());
    EXPECT_TRUE(first.isValid());
    const unsigned char record[] = {1, 2, 3};
    ASSERT_EQ(SharedMemorySegment::kDone, first.write(record, sizeof(record)));

    // A second creator attaches, sees the contents and gives up keepOpen.
    SharedMemorySegment second(false, "Tessel_Test_B", 4096, true, nullptr);
    EXPECT_TRUE(second.keepOpen());
    SharedMemorySegment again(false, "Tessel_Test_B", 4096, true, nullptr);
    EXPECT_FALSE(again.keepOpen());
    SharedMemorySegment attached("Tessel_Test_A", m_session, 4096, false);
    EXPECT_EQ(SharedMemorySegment::kAttached, attached.open(true, nullptr));
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3}), attached.read(3));

    SharedMemorySegment missing("Tessel_Test_Missing", m_session, 4096, false);
    EXPECT_EQ(SharedMemorySegment::kNotFound, missing.open(false, nullptr));
    // An existing segment smaller than asked for is not mapped at all.
    SharedMemorySegment larger("Tessel_Test_A", m_session, 1u << 20, false);
    EXPECT_EQ(SharedMemorySegment::kNoView, larger.open(false, nullptr));
    EXPECT_FALSE(larger.isMapped());
    // A creator finds it cut short: Linux grows the object back to its size, keeping what it held (its users
    // check the record); a Windows mapping cannot grow, so the cache goes without that segment.
    SharedMemorySegment grown("Tessel_Test_A", m_session, 1u << 20, true);
#ifdef _WIN32
    EXPECT_FALSE(grown.isMapped());
#else
    ASSERT_TRUE(grown.isMapped());
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3}), grown.read(3));
#endif
    scframework::platform::SharedMemory::removeName(SharedMemorySegment::globalName("Tessel_Test_B"));
}

TEST_F(Segment, WriteClearRead)
{
    SharedMemorySegment segment("Tessel_Test_W", m_session, 64, true);
    ASSERT_TRUE(segment.isMapped());
    std::vector<unsigned char> full(64, 0xAB);
    EXPECT_EQ(SharedMemorySegment::kDone, segment.write(full.data(), 64));
    std::vector<unsigned char> tooLong(65, 0xCD);
    EXPECT_EQ(SharedMemorySegment::kBadLength, segment.write(tooLong.data(), 65));
    EXPECT_EQ(full, segment.read(64)) << "a refused write leaves the view as it was";
    EXPECT_EQ(SharedMemorySegment::kBadLength, segment.write(full.data(), 0));
    EXPECT_EQ(SharedMemorySegment::kBadLength, segment.write(nullptr, 4));
    EXPECT_EQ(full, segment.read(64));

    // A shorter record: everything behind it is zero, whatever the longer one held.
    const unsigned char shorter[] = {9, 9};
    EXPECT_EQ(SharedMemorySegment::kDone, segment.write(shorter, 2));
    std::vector<unsigned char> expected(64, 0);
    expected[0] = expected[1] = 9;
    EXPECT_EQ(expected, segment.read(64));
    EXPECT_TRUE(segment.read(65).empty());
    EXPECT_EQ(SharedMemorySegment::kDone, segment.clear());
    EXPECT_EQ(std::vector<unsigned char>(64, 0), segment.read(64));

    SharedMemorySegment unmapped("Tessel_Test_None", m_session, 64, false);
    EXPECT_EQ(SharedMemorySegment::kNoViewHeld, unmapped.write(shorter, 2));
    EXPECT_EQ(SharedMemorySegment::kBadLength, unmapped.write(tooLong.data(), 65)) << "6 is tested before 5";
    EXPECT_EQ(SharedMemorySegment::kNoViewHeld, unmapped.clear());
    EXPECT_TRUE(unmapped.read(1).empty());
}

// The large reader segments: a write after another process's longer record zeroes that record's tail.
TEST_F(Segment, TailOfAnotherWritersLongerRecordIsZeroed)
{
    SharedMemorySegment mine("Tessel_Test_T", m_session, 10000000, true);
    SharedMemorySegment theirs("Tessel_Test_T", m_session, 10000000, true);
    ASSERT_TRUE(mine.isMapped() && theirs.isMapped());
    std::vector<unsigned char> big(300000, 0x5A);
    ASSERT_EQ(0, theirs.write(big.data(), big.size()));
    const unsigned char small[] = {1};
    ASSERT_EQ(0, mine.write(small, 1));
    const std::vector<unsigned char> view = mine.read(400000);
    EXPECT_EQ(1, view[0]);
    EXPECT_EQ(std::vector<unsigned char>(view.size() - 1, 0), std::vector<unsigned char>(view.begin() + 1, view.end()));
}

TEST_F(Segment, DestroyingOneHandleZeroesTheSegmentForAll)
{
    SharedMemorySegment keeper("Tessel_Test_D", m_session, 128, true);
    {
        SharedMemorySegment other("Tessel_Test_D", m_session, 128, true);
        const unsigned char record[] = {7, 7, 7};
        ASSERT_EQ(0, other.write(record, 3));
        EXPECT_EQ(7, keeper.read(1)[0]);
    }
    EXPECT_EQ(std::vector<unsigned char>(128, 0), keeper.read(128));
}
