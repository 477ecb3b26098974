// The Windows secure random source.
#include <gtest/gtest.h>

#include <array>

#include "platform/Random.h"

namespace {

// Two 32-byte fills must differ from each other and from all zeros, which chance alone would break
// about once in 2^256 runs; a null buffer passes with length 0 only.
TEST(Win32Random, FillsAndDiffers)
{
    std::array<unsigned char, 32> a{}, b{};
    ASSERT_TRUE(scframework::platform::secureRandomBytes(a.data(), a.size()));
    ASSERT_TRUE(scframework::platform::secureRandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_NE(a, (std::array<unsigned char, 32>{}));
    EXPECT_TRUE(scframework::platform::secureRandomBytes(nullptr, 0));
    EXPECT_FALSE(scframework::platform::secureRandomBytes(nullptr, 1));
}

}  // namespace
