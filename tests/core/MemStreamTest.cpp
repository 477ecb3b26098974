// Read-only streams over borrowed bytes.
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "scframework/core/MemStream.h"

using scframework::core::imemstream;

TEST(MemStream, ReadsExactlyTheRange)
{
    const std::vector<unsigned char> bytes = {1, 2, 3, 4, 5};
    const std::vector<unsigned char> copy = bytes;
    {
        imemstream in(bytes.data(), static_cast<int>(bytes.size()));
        char got[5] = {};
        EXPECT_TRUE(in.read(got, 5));
        EXPECT_EQ(0, std::memcmp(got, bytes.data(), 5));
        char extra = 0;
        EXPECT_FALSE(in.read(&extra, 1));
        EXPECT_TRUE(in.eof());
        EXPECT_TRUE(in.fail());
    }
    EXPECT_EQ(bytes, copy);  // destroying the stream leaves the bytes alone
}

TEST(MemStream, EmptyAndInvalidRanges)
{
    const unsigned char one = 7;
    struct Case
    {
        const unsigned char* data;
        int size;
    };
    const Case cases[] = {{&one, 0}, {nullptr, 0}, {&one, -5}, {nullptr, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        imemstream in(c.data, c.size);
        char x = 0;
        EXPECT_FALSE(in.read(&x, 1));
        EXPECT_TRUE(in.eof());
    }
}

TEST(MemStream, CannotBeWrittenOrPositionedPastItsEnd)
{
    const unsigned char bytes[3] = {'a', 'b', 'c'};
    imemstream in(bytes, std::size_t(3));
    EXPECT_EQ(in.get(), 'a');
    in.unget();
    EXPECT_EQ(in.get(), 'a');
    // The default positioning of a stream buffer fails; the data stays where it is.
    in.seekg(10);
    EXPECT_TRUE(in.fail());
}

// The stream's purpose: a binary archive decodes a cached object from bytes held in memory, and a
// truncated buffer makes the archive throw instead of reading beyond it.
TEST(MemStream, BinaryArchiveDecodesFromIt)
{
    std::ostringstream out;
    {
        cereal::BinaryOutputArchive archive(out);
        archive(std::string("Varesk eID"), std::uint32_t(0xA0020001u), std::vector<unsigned char>{1, 2, 3});
    }
    const std::string encoded = out.str();
    const auto* bytes = reinterpret_cast<const unsigned char*>(encoded.data());
    {
        imemstream in(bytes, static_cast<int>(encoded.size()));
        cereal::BinaryInputArchive archive(in);
        std::string name;
        std::uint32_t code = 0;
        std::vector<unsigned char> data;
        archive(name, code, data);
        EXPECT_EQ(name, "Varesk eID");
        EXPECT_EQ(code, 0xA0020001u);
        EXPECT_EQ(data, (std::vector<unsigned char>{1, 2, 3}));
    }
    for (std::size_t cut = 0; cut < encoded.size(); ++cut) {
        SCOPED_TRACE(cut);
        imemstream in(bytes, static_cast<int>(cut));
        cereal::BinaryInputArchive archive(in);
        std::string name;
        std::uint32_t code = 0;
        std::vector<unsigned char> data;
        EXPECT_THROW(archive(name, code, data), cereal::Exception);
    }
}
