// What the generated classes hold without any decoding: defaults of new objects, value-range checks
// of the constrained integers, deep copies, and the encoding of values built in code.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>

#include "DerTestSupport.h"

using namespace scframework::iso7816_15;
using namespace iso7816_15_test;

namespace {

// The verdict comes from the failure list alone: a value passes when checkConstraints adds nothing
// to it. The return value is not looked at.
template <class T>
bool reported(const T& value)
{
    SNACC::ConstraintFailList failures;
    value.checkConstraints(&failures);
    return !failures.empty();
}

TEST(Iso7816_15Classes, ValueRangesOfConstrainedIntegers)
{
    // Values on both sides of a limit pin it down: 0 is reported and 1 is not, so the lower bound
    // is exactly 1. Building an out-of-range object is itself allowed; only the check reports it.
    EXPECT_TRUE(reported(CommonObjectAttributes::UserConsent(0)));
    EXPECT_FALSE(reported(CommonObjectAttributes::UserConsent(1)));
    EXPECT_TRUE(reported(PasswordAttributes::StoredLength(-1)));
    EXPECT_FALSE(reported(PasswordAttributes::StoredLength(0)));
    EXPECT_FALSE(reported(PasswordAttributes::MinLength(-1)));  // no range of its own
    // Of the three neighbouring values 0, 1 and 2 only 1 passes, so this range is closed on both
    // sides.
    EXPECT_TRUE(reported(ECParameters::Version(0)));
    EXPECT_TRUE(reported(ECParameters::Version(2)));
    EXPECT_FALSE(reported(ECParameters::Version(1)));
    EXPECT_TRUE(reported(RecordInfo::AODRecordLength(-1)));
    EXPECT_TRUE(reported(Path::Index(-1)));
    EXPECT_FALSE(reported(Path::Length(16)));
    EXPECT_TRUE(reported(Reference(-5)));
    EXPECT_FALSE(reported(CIAInfoInt(-5)));  // no range
}

TEST(Iso7816_15Classes, NewObjectsHoldTheirDefaults)
{
    const CommonKeyAttributes key;
    ASSERT_NE(key.native, nullptr);
    EXPECT_TRUE(bool(*key.native));
    EXPECT_EQ(key.accessFlags, nullptr);
    // Length 5 is an empty OCTET STRING (04 00) plus a BIT STRING without bits (03 01 00, where 00
    // counts the unused bits). The native component holds TRUE in memory but adds no octets,
    // because DER leaves out a component equal to its default.
    EXPECT_EQ(toHex(encode(key)), "30 05 04 00 03 01 00");

    const CommonCertificateAttributes cert;
    ASSERT_NE(cert.authority, nullptr);
    EXPECT_FALSE(bool(*cert.authority));

    const PasswordAttributes pwd;
    ASSERT_NE(pwd.pinReference, nullptr);
    EXPECT_EQ(static_cast<long>(*pwd.pinReference), 0);
    EXPECT_EQ(pwd.maxLength, nullptr);

    const AuthKeyAttributes authKey;
    ASSERT_NE(authKey.derivedKey, nullptr);
    EXPECT_TRUE(bool(*authKey.derivedKey));
    EXPECT_EQ(toHex(encode(authKey)), "30 02 04 00");

    const BiometricTemplateAttributes bio;
    ASSERT_NE(bio.bioReference, nullptr);
    EXPECT_EQ(static_cast<long>(*bio.bioReference), 0);

    EXPECT_EQ(toHex(encode(CommonObjectAttributes())), "30 00");
    EXPECT_EQ(toHex(encode(KSPDataValue())), "30 02 04 00");
    // The inner 30 00 is an empty SEQUENCE that is still written because the component is
    // required. Only optional or default components may vanish from the encoding.
    EXPECT_EQ(toHex(encode(FileSystem())), "30 02 30 00");
    // A new access rule grants nothing, always.
    EXPECT_EQ(toHex(encode(AccessControlRule())), "30 05 03 01 00 05 00");
    EXPECT_EQ(toHex(encode(SecurityCondition())), "05 00");
}

TEST(Iso7816_15Classes, DefaultsAreLeftOutWhenEncoding)
{
    CommonKeyAttributes key;
    *key.native = false;
    // FALSE differs from the default, so 01 01 00 is appended and the length grows from 5 to 8.
    EXPECT_EQ(toHex(encode(key)), "30 08 04 00 03 01 00 01 01 00");

    CommonCertificateAttributes cert;
    cert.iD = octs({0x01});
    EXPECT_EQ(toHex(encode(cert)), "30 03 04 01 01");
    *cert.authority = true;
    // DER writes TRUE as FF, so the three extra octets are 01 01 FF and the length goes from 3 to
    // 6.
    EXPECT_EQ(toHex(encode(cert)), "30 06 04 01 01 01 01 FF");

    PasswordAttributes pwd;
    pwd.pwdType = 1;
    pwd.minLength = 4;
    pwd.storedLength = 8;
    pwd.maxLength = new SNACC::AsnInt(8);
    // Five components of three octets each give length 0F. The first 02 01 08 is storedLength and
    // the second is maxLength; pinReference is still 0 and is therefore missing.
    EXPECT_EQ(toHex(encode(pwd)), "30 0F 03 01 00 0A 01 01 02 01 04 02 01 08 02 01 08");
    *pwd.pinReference = 3;
    pwd.padChar = new SNACC::AsnOcts("\xFF", 1);
    // The reference now differs from 0 and appears as 80 01 03. Its context tag keeps it apart
    // from the plain INTEGERs before it. With 04 01 FF for the pad character the length grows by
    // 6, from 0F to 15 hexadecimal.
    EXPECT_EQ(toHex(encode(pwd)), "30 15 03 01 00 0A 01 01 02 01 04 02 01 08 02 01 08 80 01 03 04 01 FF");

    AuthKeyAttributes authKey;
    authKey.authKeyId = octs({0x09});
    *authKey.derivedKey = false;
    EXPECT_EQ(toHex(encode(authKey)), "30 06 01 01 00 04 01 09");
}

TEST(Iso7816_15Classes, BuiltValuesEncodeAsDer)
{
    Path path;
    // A CHOICE is set in two steps, the selector and the matching pointer. Both must name the same
    // alternative, or the encoder has no value to write.
    path.efidOrTagChoice.choiceId = PathChoice::efidOrPathCid;
    path.efidOrTagChoice.efidOrPath = new SNACC::AsnOcts(octs({0x3F, 0x00, 0x50, 0x15}));
    EXPECT_EQ(toHex(encode(path)), "30 06 04 04 3F 00 50 15");
    path.index = new Path::Index(0);
    path.length = new Path::Length(16);
    // An optional component counts as present once its pointer is set, so index 0 is written as 02
    // 01 00 even though its value is zero. Length 16 becomes 80 01 10.
    EXPECT_EQ(toHex(encode(path)), "30 0C 04 04 3F 00 50 15 02 01 00 80 01 10");

    AccessControlRule rule;
    // Bit 0 is the most significant bit of the first octet, so bits 0 and 3 give 1001 0000, or 90.
    // Although the size is 11, trailing zero bits are dropped: four bits remain and the unused
    // count is 4. The closing 05 00 is the default security condition.
    rule.accessMode.SetSize(11);
    rule.accessMode.SetBit(0);
    rule.accessMode.SetBit(3);
    EXPECT_EQ(toHex(encode(rule)), "30 06 03 02 04 90 05 00");
    for (unsigned bit = 0; bit < 11; ++bit) rule.accessMode.SetBit(bit);
    // With all 11 bits set nothing can be dropped: two octets hold 16 bits, 5 of them unused,
    // which gives 05 FF E0.
    EXPECT_EQ(toHex(encode(rule.accessMode)), "03 03 05 FF E0");

    KeyUsageFlags usage;
    usage.SetSize(10);
    usage.SetBit(2);
    // Bit 2 alone is 0010 0000, or 20. Three bits are kept, so five are unused.
    EXPECT_EQ(toHex(encode(usage)), "03 02 05 20");
    KeyAccessFlags access;
    access.SetSize(5);
    access.SetBit(0);
    access.SetBit(3);
    EXPECT_EQ(toHex(encode(access)), "03 02 04 90");

    AlgIndependentSecretKeyAttributs secret;
    secret.value.choiceId = AlgIndependentSecretKeyChoiceObjectValue::directCid;
    secret.value.direct = new AlgIndependentSecretKeyhoice;
    secret.value.direct->choiceId = AlgIndependentSecretKeyhoice::valueCid;
    secret.value.direct->value = new SNACC::AsnOcts(octs({0x01, 0x02}));
    // The outer choice adds the wrapper A0 04, while the inner one adds no tag of its own and
    // shows only its OCTET STRING.
    EXPECT_EQ(toHex(encode(secret)), "30 06 A0 04 04 02 01 02");

    SecurityCondition notOne;
    notOne.choiceId = SecurityCondition::opNotCid;
    notOne.opNot = new SecurityCondition;
    notOne.opNot->choiceId = SecurityCondition::authIdCid;
    notOne.opNot->authId = new SNACC::AsnOcts(octs({0x01}));
    // The tag A0 wraps the complete inner condition 04 01 01, so a nested condition keeps its own
    // tag and stays recognisable.
    EXPECT_EQ(toHex(encode(notOne)), "A0 03 04 01 01");

    SecurityCondition either;
    either.choiceId = SecurityCondition::opOrCid;
    either.opOr = new SecurityConditionSeqOf1;
    either.opOr->push_back(*notOne.opNot);
    SecurityCondition two;
    two.choiceId = SecurityCondition::authIdCid;
    two.authId = new SNACC::AsnOcts(octs({0x02}));
    either.opOr->push_back(two);
    // Both conditions sit directly in A2 without a SEQUENCE OF tag between: two times three octets
    // make 06.
    EXPECT_EQ(toHex(encode(either)), "A2 06 04 01 01 04 01 02");
    SecurityCondition empty;
    empty.choiceId = SecurityCondition::opAndCid;
    empty.opAnd = new SecurityConditionSeqOf;
    // An empty list behind a set pointer is a value and encodes with length 0; it is not the same
    // as a missing alternative.
    EXPECT_EQ(toHex(encode(empty)), "A1 00");

    KSPDataValue ksp;
    ksp.value = octs({0x01, 0x02});
    EXPECT_EQ(toHex(encode(ksp)), "30 04 04 02 01 02");
}

TEST(Iso7816_15Classes, CopiesAreDeep)
{
    // The 28 content octets (1C) fill the label "AB", flags, authId, user consent, one access rule
    // and a final ENUMERATED, so the copy has strings, numbers and a nested list to carry over.
    const Bytes in = hex("30 1C 0C 02 41 42 03 02 07 80 04 01 01 02 01 01 30 09 30 07 03 02 07 80 04 01 01 0A 01 02");
    const CommonObjectAttributes original = decodeOrThrow<CommonObjectAttributes>(in);
    CommonObjectAttributes copy(original);
    ASSERT_NE(copy.label, nullptr);
    // Different addresses show that nothing is shared, and the equal encoding below shows that the
    // contents still match. Neither check would be enough alone.
    EXPECT_NE(copy.label, original.label);
    EXPECT_NE(copy.accessControlRules, original.accessControlRules);
    EXPECT_EQ(toHex(encode(copy)), toHex(in));

    CommonObjectAttributes assigned;
    assigned = original;
    assigned = assigned;  // self-assignment changes nothing
    EXPECT_EQ(toHex(encode(assigned)), toHex(in));

    // Absent components stay absent in the target.
    CommonObjectAttributes target = original;
    // The target is filled first, so the assignment has to remove old components and not merely
    // skip the absent ones.
    target = CommonObjectAttributes();
    EXPECT_EQ(target.label, nullptr);
    EXPECT_EQ(toHex(encode(target)), "30 00");

    // The caller owns the object that Clone returns. It comes back as the base type, and the cast
    // confirms that the dynamic type was kept.
    std::unique_ptr<SNACC::AsnType> clone(original.Clone());
    auto* cloned = dynamic_cast<CommonObjectAttributes*>(clone.get());
    ASSERT_NE(cloned, nullptr);
    EXPECT_EQ(toHex(encode(*cloned)), toHex(in));

    // A CHOICE copies its alternative.
    const Bytes pin = hex("30 1B 30 00 30 03 04 01 01 A1 12 30 10 03 02 04 F0 0A 01 01 02 01 04 02 01 08 80 01 01");
    const AuthenticationObjectChoice choice = decodeOrThrow<AuthenticationObjectChoice>(pin);
    const AuthenticationObjectChoice choiceCopy = choice;
    EXPECT_EQ(choiceCopy.choiceId, AuthenticationObjectChoice::pwdCid);
    EXPECT_NE(choiceCopy.pwd, choice.pwd);
    EXPECT_EQ(toHex(encode(choiceCopy)), toHex(pin));
}

TEST(Iso7816_15Classes, EncodersRefuseIncompleteValues)
{
    struct Case
    {
        // Each case wraps its encoding in a function so that it runs inside the try block of the
        // loop and not while the table is built.
        const char* name;
        std::function<void()> encodeIt;
        const char* error;
    } cases[] = {
        {"CHOICE without alternative", [] { encode(PrivateKeyChoice()); }, "Choice is empty"},
        {"object directory entry without alternative", [] { encode(CIOChoice()); }, "Choice is empty"},
        {"path without choice", [] { encode(Path()); }, "Choice is empty"},
        {"algorithm without parameters", [] { encode(AlgorithmInfo()); }, "Unknown any with no value"},
        {"condition 'not' without inner condition",
         [] {
             SecurityCondition c;
             // A default condition encodes as 05 00, so the error needs an alternative that is
             // selected while its pointer stays null.
             c.choiceId = SecurityCondition::opNotCid;
             encode(c);
         },
         "Choice is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.encodeIt();
            // Reached only when no exception came. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "encoded";
        } catch (const SNACC::SnaccException& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

std::string printed(const SNACC::AsnType& value)
{
    std::ostringstream out;
    value.Print(out, 0);
    return out.str();
}

TEST(Iso7816_15Classes, PrintLayout)
{
    // One required component and two trailing optional ones: the required one ends with ",", each
    // optional one after it starts with ",".
    const Path path = decodeOrThrow<Path>(hex("30 0C 04 04 3F 00 50 15 02 01 00 80 01 10"));
    const std::string text = printed(path);
    // A search backwards from position 0 can match only at the start, which makes this a "starts
    // with" test.
    EXPECT_EQ(text.rfind("{ -- SEQUENCE --\n\tefidOrTagChoice efidOrPath ", 0), 0u) << text;
    EXPECT_NE(text.find("--,\n,\n\tindex "), std::string::npos) << text;
    EXPECT_NE(text.find("\n,\n\tlength "), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 3), "\n}\n");

    // Every component optional and none present: the line of the extension elements only.
    EXPECT_EQ(printed(CommonDataContainerObjectAttributes()), "{ -- SEQUENCE --\n\t\n}\n");
    EXPECT_EQ(printed(SecurityCondition()), "always <CHOICE value is missing>\n");
    // Printing an empty CHOICE names the first alternative and a placeholder, whereas encoding the
    // same object throws.
    EXPECT_EQ(printed(PrivateKeyChoice()), "privateRSAKey <CHOICE value is missing>\n");
}

}  // namespace
