// The tables of ANY DEFINED BY types in a process that links the common and X.509 modules: empty while
// nothing has been looked up in them (loading builds no table), and whole at the first look-up, whichever
// module makes it. One test in a program of its own, so that nothing has decoded before it.
#include <gtest/gtest.h>

#include "scframework/framework-asn1/framework-asn1-common/src/X509Registrations.h"
#include "scframework/framework-asn1/framework-asn1-common/src/authenticationframework.h"
#include "scframework/framework-asn1/framework-asn1-common/src/oraddress.h"
#include "scframework/framework-asn1/framework-asn1-common/src/selectedattributetypes.h"
#include "tests/asn1-modules/Der.h"

using namespace asn1mod;
using namespace scframework::asn1;

TEST(AnyTables, FilledAtTheFirstLookUpNotAtStartUp)
{
    EXPECT_EQ(SNACC::AsnAny::oidHashTbl, nullptr);
    EXPECT_EQ(SNACC::AsnAny::intHashTbl, nullptr);

    // The first look-up is in the authentication framework's code, for a type of the selected
    // attribute types: every module's entries are there.
    AlgorithmIdentifier a;
    decode(a, tlv("30", oid("2.5.4.3") + tlv("13", "x")));
    ASSERT_NE(a.parameters, nullptr);
    ASSERT_NE(a.parameters->value, nullptr);
    EXPECT_STREQ(a.parameters->value->typeName(), "DirectoryString");
    EXPECT_NE(SNACC::AsnAny::oidHashTbl, nullptr);
    EXPECT_NE(SNACC::AsnAny::intHashTbl, nullptr);

    // Keyed by INTEGER: an O/R address extension attribute (1, common name).
    ExtensionAttribute cn;
    decode(cn, tlv("30", tlv("80", "\x01") + tlv("A1", tlv("13", "ABC"))));
    ASSERT_NE(cn.extensionAttributeValue.value, nullptr);
    EXPECT_STREQ(cn.extensionAttributeValue.value->typeName(), "PrintableString");

    // The registrations ran once: asked again, the same count and no second set of entries.
    EXPECT_EQ(registerX509AnyTypes(), 4 + 61 + 23);
}
