// EF.CardAccess contents that OpenPACE's libeac accepts as a card's PACE parameters decode with
// our SecurityInfos, and each element decodes again as a PACEInfo.
#include <gtest/gtest.h>

#include <eac/eac.h>
#include <eac/pace.h>

#include "scframework/framework-asn1/framework-asn1-tr031xx/src/tr03111.h"
#include "tests/asn1-modules/Der.h"

using namespace asn1mod;
using namespace scframework::tr031xx;

namespace {

// Frees the context on every return path. It must not be copied, since both copies would free the
// same pointer.
struct EacCtx
{
    EAC_CTX* ctx;
    EacCtx() : ctx(EAC_CTX_new()) {}
    ~EacCtx() { EAC_CTX_clear_free(ctx); }
};

// Each call gets a fresh context, so one file's parameters cannot carry over into the next
// verdict. A failed allocation counts as a refusal.
bool eacAccepts(const std::string& der)
{
    EacCtx c;
    return c.ctx &&
           EAC_CTX_init_ef_cardaccess(reinterpret_cast<const unsigned char*>(der.data()), der.size(), c.ctx) == 1;
}

}  // namespace

TEST(CardAccessPeer, LibeacAndSecurityInfosReadTheSameFile)
{
    EAC_init();
    const std::string pace = tlv("30", oid("0.4.0.127.0.7.2.2.4.2.2") + integer(2) + integer(13));
    const std::string ca = tlv("30", oid("0.4.0.127.0.7.2.2.3.2.2") + integer(2) + integer(1));
    // The shortest element, 30 0D against 30 12 for the other two, so it sorts first in the set;
    // ca precedes pace because their OIDs first differ at 3 against 4.
    const std::string ta = tlv("30", oid("0.4.0.127.0.7.2.2.2") + integer(2));
    const struct
    {
        // The same 22 octets as the next row, but as a literal, so the pair also checks what the
        // helpers build.
        std::string file;
        std::size_t infos;
    } cases[] = {
        {fromHex("31143012060A04007F0007020204020202010202010D"), 1},
        {tlv("31", pace), 1},
        {tlv("31", ta + ca + pace), 3},  // in the DER order of a SET OF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toHex(c.file));
        EXPECT_TRUE(eacAccepts(c.file));
        SecurityInfos infos;
        ASSERT_EQ(decode(infos, c.file), c.file.size());
        ASSERT_EQ(infos.size(), c.infos);
        EXPECT_EQ(encode(infos), c.file);
        // Without this flag a set whose elements were all skipped below would pass.
        bool sawPace = false;
        for (const SecurityInfo& info : infos) {
            if (dotted(info.protocol) != "0.4.0.127.0.7.2.2.4.2.2") continue;
            PACEInfo p;
            const std::string der = encode(info);
            ASSERT_EQ(decode(p, der), der.size());
            EXPECT_EQ(intOf(p.version), 2);
            ASSERT_NE(p.parameterId, nullptr);
            EXPECT_EQ(intOf(*p.parameterId), 13);
            sawPace = true;
        }
        EXPECT_TRUE(sawPace);
    }
    EAC_cleanup();
}
