// The mended generated code on the shapes that run into the generator's and runtime's defects.
#include <gtest/gtest.h>

#include <new>

#include "mendcases.h"
#include "tests/asn1/AllocationLimit.h"
#include "tests/asn1/DerTest.h"

using namespace asn1test;
using namespace mendcases;

namespace {

// Decodes, checks the octets used, re-encodes and compares with the expected DER.
template <typename T>
void roundTrip(const std::string& in, const std::string& der, std::size_t extensions = SIZE_MAX)
{
    SCOPED_TRACE(in);
    T obj;
    try {
        EXPECT_EQ(decodeHex(obj, in), fromHex(in).size());
    } catch (const SNACC::SnaccException& e) {
        ADD_FAILURE() << e.what();
        return;
    }
    EXPECT_EQ(encodeHex(obj), toHex(fromHex(der)));
    if constexpr (requires { obj.extension.extList; }) {
        if (extensions != SIZE_MAX) {
            EXPECT_EQ(obj.extension.extList.size(), extensions);
        }
    }
}

struct Vector
{
    const char* in;
    const char* der;  // expected re-encoding
    std::size_t extensions;
};

}  // namespace

TEST(MendExtensions, UnknownElementsAreKeptWholeAndCountedOnce)
{
    const Vector seq[] = {
        {"300A 020105 0401AA 8102BBCC", "300A 020105 0401AA 8102BBCC", 1},       // after the last required
        {"3080 020105 0401AA 8102BBCC 0000", "300A 020105 0401AA 8102BBCC", 1},  // indefinite
        {"300E 020105 0401AA 8102BBCC A1020500", "300E 020105 0401AA 8102BBCC A1020500", 2},
        // a kept element is written again as it was received
        {"3080 020105 0401AA A180050000 00 0000", "300C 020105 0401AA A18005000000", 1},
        {"3006 020105 0401AA", "3006 020105 0401AA", 0},
    };
    for (const auto& v : seq) roundTrip<ExtReq>(v.in, v.der, v.extensions);

    const Vector opt[] = {
        // an unknown tag where the optional components may stand: it and all after it are kept
        {"300A 020105 8503010203 8000", "300A 020105 8503010203 8000", 2},
        {"3080 020105 8503010203 0000", "3008 020105 8503010203", 1},
        {"300D 020105 8001AA A103020107 8600", "300D 020105 8001AA A103020107 8600", 1},
        {"3080 020105 A180020107 0000 8600 0000", "300A 020105 A103020107 8600", 1},
        {"3003 020105", "3003 020105", 0},
    };
    for (const auto& v : opt) roundTrip<ExtOpt>(v.in, v.der, v.extensions);

    const Vector allOpt[] = {
        {"3000", "3000", 0},
        {"3003 850100", "3003 850100", 1},
        {"3080 850100 0000", "3003 850100", 1},
        {"3006 800101 850100", "3006 800101 850100", 1},
    };
    for (const auto& v : allOpt) roundTrip<ExtAllOpt>(v.in, v.der, v.extensions);
}

TEST(MendExtensions, ElementRunningPastTheLengthIsAnError)
{
    ExtReq obj;
    // the unknown element claims 3 octets, the SEQUENCE has 2 left for it
    try {
        decodeHex(obj, "300A 020105 0401AA 8103BBCCDD");
        FAIL() << "accepted";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_EQ(e.m_errorCode, DECODE_ERROR);
        EXPECT_STREQ(e.what(), "Length discrepancy on sequence");
    }
}

TEST(MendExtensions, DecodingAgainDropsTheExtensionsOfTheFirstDecoding)
{
    ExtReq obj;
    decodeHex(obj, "300A 020105 0401AA 8102BBCC");
    decodeHex(obj, "3009 020105 0401AA 8101DD");
    ASSERT_EQ(obj.extension.extList.size(), 1u);
    EXPECT_EQ(encodeHex(obj),
              "3009020105"
              "0401AA"
              "8101DD");
    decodeHex(obj, "3006 020105 0401AA");
    EXPECT_EQ(obj.extension.extList.size(), 0u);
}

TEST(MendExtensibleChoice, UnknownAlternativeCountsOnce)
{
    const Vector cases[] = {
        {"A603040100", "A603040100", 1},
        {"A680040100 0000", "A680040100 0000", 1},
        {"A68103040100", "A603040100", 1},  // a longer length form comes back as DER
        {"800105", "800105", 0},
    };
    for (const auto& v : cases) {
        SCOPED_TRACE(v.in);
        ExtChoice c;
        EXPECT_EQ(decodeHex(c, v.in), fromHex(v.in).size());
        EXPECT_EQ(encodeHex(c), toHex(fromHex(v.der)));
        EXPECT_EQ(c.choiceId == ExtChoice::extensionCid, v.extensions == 1);
    }
    // In a list, the element after an unknown alternative is not lost.
    ExtChoiceList list;
    EXPECT_EQ(decodeHex(list, "300A 810105 A6020500 800101"), 12u);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(encodeHex(list), "300A810105A6020500800101");
}

TEST(MendChoice, EmptyChoiceThrowsOnEncoding)
{
    Ch empty;
    try {
        encode(empty);
        FAIL() << "encoded";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_EQ(e.m_errorCode, ENCODE_ERROR);
        EXPECT_STREQ(e.what(), "Choice is empty");
    }
    ExtChoice emptyExt;
    EXPECT_THROW(encode(emptyExt), SNACC::SnaccException);
    EXPECT_EQ(printed(empty), "x <CHOICE value is missing>\n");

    // A NULL alternative needs no object.
    Ch null;
    null.choiceId = Ch::nCid;
    EXPECT_EQ(encodeHex(null), "0500");
}

TEST(MendChoice, ConstraintCheckLooksOnlyAtTheChosenAlternative)
{
    Ch c;
    decodeHex(c, "8103AABBCC");
    ConstraintFailList fails;
    EXPECT_EQ(c.checkConstraints(&fails), 0);
    EXPECT_TRUE(fails.empty());
    Ch empty;
    EXPECT_EQ(empty.checkConstraints(&fails), 0);
}

TEST(MendNames, KeywordComponentsCompileAndKeepTheirNames)
{
    Logic l;
    EXPECT_EQ(decodeHex(l, "A006 A2020500 0500"), 8u);  // and { not leaf, leaf }
    ASSERT_EQ(l.choiceId, Logic::andCid);
    ASSERT_NE(l.and_, nullptr);
    EXPECT_EQ(l.and_->size(), 2u);
    EXPECT_EQ(l.and_->front().choiceId, Logic::notCid);
    EXPECT_EQ(encodeHex(l), "A006A20205000500");
    EXPECT_NE(printed(l).find("and "), std::string::npos);
    EXPECT_NE(printed(l).find("not "), std::string::npos);
}

TEST(MendAny, UntaggedOptionalAnyTakesTheNextElement)
{
    Opt o;
    decodeHex(o, "3003 06012A");
    EXPECT_EQ(o.v, nullptr);
    roundTrip<Opt>("3005 06012A 0500", "3005 06012A 0500");
    roundTrip<Opt>("3008 06012A 3003020101", "3008 06012A 3003020101");
    EXPECT_THROW(decodeHex(o, "3006 06012A 0500 00"), SNACC::SnaccException);

    const Vector mid[] = {
        {"3000", "3000", 0},
        {"3080 0000", "3000", 0},
        {"3002 0500", "3002 0500", 0},
        {"3080 0500 0000", "3002 0500", 0},
        {"3005 0500 800101", "3005 0500 800101", 0},
    };
    for (const auto& v : mid) roundTrip<OptMid>(v.in, v.der);
    OptMid m;
    decodeHex(m, "3000");
    EXPECT_EQ(m.v, nullptr);
    EXPECT_EQ(m.w, nullptr);
}

// Contents of an indefinite-length element whose nested lengths run far past the data: read as an
// unknown element, the runtime would allocate each of them before looking at what is left.
const char* const kFarLengths[] = {
    "3084 7FFFFFFF 0084 7FFFFFF0",                  // 4-octet lengths: 2 GiB
    "3088 7FFFFFFFFFFFFFFF 0088 7FFFFFFFFFFFFFF0",  // 8-octet lengths
    "A080 3084 7FFFFFFF 0084 7FFFFFF0 0000",        // one indefinite level deeper
    "3084 FFFFFFF0 3080 0084 FFFFFFE0 0000",        // indefinite inside a definite claim
    "0484 7FFFFFFF",                                // primitive, inside the element
};

template <typename T>
void expectRefusedWithoutLargeAllocation(const std::string& hex)
{
    SCOPED_TRACE(hex);
    AllocationWatch watch;
    try {
        T obj;
        decodeHex(obj, hex);
        ADD_FAILURE() << "accepted";
    } catch (const SNACC::SnaccException& e) {
        // Where the runtime's length type has 4 octets (Windows), an 8-octet length is refused
        // as an overflow while it is read.
        if (sizeof(SNACC::AsnLen) >= 8 || std::string(e.what()) != "length overflow") {
            EXPECT_EQ(e.m_errorCode, DECODE_ERROR);
            EXPECT_STREQ(e.what(), "elmtLen requests for too much data");
        }
    } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "the decoder asked for more than the limit";
    }
    EXPECT_LT(watch.largest(), std::size_t{1} << 20);
}

TEST(MendAnyBounds, FarLengthsInUnknownElementsAreRefusedBeforeAllocating)
{
    for (const char* body : kFarLengths) {
        const std::string element = std::string("A180 ") + body + " 0000";
        // the extension tail of an extensible SEQUENCE, definite and indefinite
        expectRefusedWithoutLargeAllocation<ExtReq>("3080 020105 0401AA " + element + " 0000");
        // the unknown alternative of an extensible CHOICE
        expectRefusedWithoutLargeAllocation<ExtChoice>(std::string("A680 ") + body + " 0000");
        // an ANY component, and a list of ANY values
        expectRefusedWithoutLargeAllocation<Opt>("3080 06012A " + element + " 0000");
        expectRefusedWithoutLargeAllocation<AnyList>("3080 0500 " + element + " 0000");
    }
    // Broken ends inside an ANY value are refused as well; good nesting still reads.
    AnyList list;
    EXPECT_THROW(decodeHex(list, "3080 3080 0401AA 0001 0000"), SNACC::SnaccException);
    EXPECT_THROW(decodeHex(list, "3080 3080 0480 0000 0000 0000"), SNACC::SnaccException);
    EXPECT_THROW(decodeHex(list, "3080 3080 3002 0401AA 0000 0000"), SNACC::SnaccException);
    // A nested indefinite value is kept whole, up to its own end-of-contents (the runtime stopped
    // at the first one inside), and written again as it came.
    EXPECT_EQ(decodeHex(list, "3080 3080 3080 0401AA 0000 3003 0401BB 0000 0500 0000"), 22u);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(encodeHex(list),
              "3012"
              "30803080"
              "0401AA"
              "0000"
              "30030401BB"
              "0000"
              "0500");
}

TEST(MendNamedBits, EncodingDropsTrailingZeroBits)
{
    const Vector bits[] = {
        {"030100", "030100", 0},         {"0302 06C0", "0302 06C0", 0},
        {"0303 00C000", "0302 06C0", 0},                                     // trailing zero octet of a BER sender
        {"0303 064000", "0302 0640", 0}, {"0303 060040", "0303 060040", 0},  // bit 9
    };
    for (const auto& v : bits) roundTrip<Flags>(v.in, v.der);
    // constructed forms, which the runtime reads as empty
    roundTrip<Flags>("2304 0302 0780", "0302 0780");
    roundTrip<Flags>("2308 0302 00A0 0302 0640", "0303 06A040");
    roundTrip<Flags>("2380 0302 00A0 2380 0302 0640 0000 0000", "0303 06A040");
    roundTrip<WithFlags>("300A 2308 0302 0000 0302 0640", "3005 0303 060040");
    // segments without their unused-bits octet, or with unused bits before the last
    // and a segment claiming 8 or more unused bits
    for (const char* bad : {"2306 0302 0640 0300", "2308 0302 0180 0302 0080", "2303 040100", "2304 0302 0880",
                            "2304 0302 FF80", "2308 0302 0080 0302 0880"}) {
        Flags flags;
        EXPECT_THROW(decodeHex(flags, bad), SNACC::SnaccException) << bad;
    }
    roundTrip<WithFlags>("3003 030100", "3003 030100");
    roundTrip<WithFlags>("3006 030100 800100", "3006 030100 800100");

    // No octets but unused bits: the runtime would take it for a negative bit count.
    for (const char* bad : {"030107", "3003 030107", "3006 030100 800101"}) {
        SCOPED_TRACE(bad);
        try {
            if (bad[0] == '0') {
                Flags flags;
                decodeHex(flags, bad);
            } else {
                WithFlags with;
                decodeHex(with, bad);
            }
            ADD_FAILURE() << "decoded";
        } catch (const SNACC::SnaccException& e) {
            EXPECT_EQ(e.m_errorCode, DECODE_ERROR);
            EXPECT_STREQ(e.what(), "BIT STRING without octets has unused bits");
        }
    }

    Flags f(10);
    EXPECT_EQ(encodeHex(f), "030100");
    f.SetBit(Flags::a);
    f.SetBit(Flags::c);
    EXPECT_EQ(encodeHex(f), "030205A0");
}

TEST(MendHeaders, HandWrittenTypeReplacesTheStub)
{
    Labelled l;
    roundTrip<Labelled>("3004 0C024142", "3004 0C024142");
    decodeHex(l, "3004 0C024142");
    EXPECT_STREQ(l.label.typeName(), "Label");
}

TEST(MendPrinting, ExtensibleSequenceLayout)
{
    // The last required component of an extensible type is followed by ",", then the kept
    // elements, each followed by a newline and the indentation.
    ExtReq none;
    decodeHex(none, "3006 020105 0401AA");
    const std::string p = printed(none);
    EXPECT_EQ(p.rfind("{ -- SEQUENCE --\n\ta ", 0), 0u) << p;
    EXPECT_EQ(p.substr(p.size() - 8), "--,\n\t\n}\n") << p;

    ExtReq one;
    decodeHex(one, "300A 020105 0401AA 8102BBCC");
    const std::string q = printed(one);
    EXPECT_NE(q.find("--,\n\t"), std::string::npos) << q;
    EXPECT_EQ(q.substr(q.size() - 5), "\n\t\n}\n") << q;
    EXPECT_GT(q.size(), p.size());
}
