// The shim's target path: its own folder with the separator kept, the target file name, and no
// result at all when there is no separator or the whole path does not fit.
#include <gtest/gtest.h>

#include <string>

#include "shim/TargetPath.h"

namespace {

struct PathCase
{
    const char* modulePath;
    std::size_t capacity;
    bool ok;
    const char* expected;
};

TEST(ShimTargetPath, FolderOfTheModuleWithTheTargetName)
{
    const PathCase cases[] = {
        {"C:\\Windows\\System32\\VareskMinidriver.dll", 64, true, "C:\\Windows\\System32\\t.dll"},
        {"/opt/tessel/libTalmonMinidriver64.so", 64, true, "/opt/tessel/t.dll"},
        {"C:\\a/b\\c/shim.dll", 64, true, "C:\\a/b\\c/t.dll"},  // the last separator counts, '/' too
        {"C:\\a\\b/", 64, true, "C:\\a\\b/t.dll"},              // a folder alone keeps its separator
        {"shim.dll", 64, false, ""},                            // no folder: never a bare name
        {"", 64, false, ""},
        {"C:\\x\\shim.dll", 11, true, "C:\\x\\t.dll"},  // exactly fits, NUL included
        {"C:\\x\\shim.dll", 10, false, ""},             // one short: no cut path
        {"C:\\x\\shim.dll", 1, false, ""},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(std::string(c.modulePath) + " / " + std::to_string(c.capacity));
        char out[64];
        const std::string module(c.modulePath);
        const bool ok = tessel::shim::buildTargetPath<char>(module.c_str(), module.size(), "t.dll", out, c.capacity);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(std::string(out), c.expected);
    }
}

TEST(ShimTargetPath, OnlyTheMeasuredPartOfTheModulePathCounts)
{
    char16_t out[32];
    const char16_t module[] = u"C:\\a\\shim.dll\\rest";
    ASSERT_TRUE(tessel::shim::buildTargetPath<char16_t>(module, 13, u"t.dll", out, 32));
    EXPECT_EQ(std::u16string(out), u"C:\\a\\t.dll");
    EXPECT_FALSE(tessel::shim::buildTargetPath<char16_t>(module, 13, u"", out, 32));
    EXPECT_FALSE(tessel::shim::buildTargetPath<char16_t>(nullptr, 0, u"t.dll", out, 32));
}

}  // namespace
