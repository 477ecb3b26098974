// Our minidriver records have the layout of mingw-w64's independent declaration of the same interface,
// member by member, for every member both declare, on this processor.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/Minidriver.h"
#include "tests/platform-win32/MinidriverLayout.h"

namespace {

const MinidriverLayoutEntry kOurLayout[] = {
#define MEMBER(record, member) {#record "::" #member, offsetof(record, member)},
#define RECORD(record) {"sizeof " #record, sizeof(record)},
#include "tests/platform-win32/MinidriverLayout.inc"
#undef MEMBER
#undef RECORD
    {nullptr, 0}};

TEST(MinidriverLayout, MatchesTheIndependentDeclaration)
{
    std::map<std::string, std::size_t> peer;
    for (const MinidriverLayoutEntry* e = kPeerMinidriverLayout; e->name; ++e) peer[e->name] = e->value;
    std::size_t compared = 0;
    for (const MinidriverLayoutEntry* e = kOurLayout; e->name; ++e) {
        SCOPED_TRACE(e->name);
        ASSERT_EQ(peer.count(e->name), 1u);
        EXPECT_EQ(e->value, peer[e->name]);
        ++compared;
    }
    EXPECT_EQ(compared, peer.size());
}

}  // namespace
