// Explicit EC parameters and X9.42 Diffie-Hellman parameters made by openssl decode, hold their
// values where the readers take them, and re-encode byte for byte.
#include <gtest/gtest.h>

#include "scframework/framework-asn1/framework-asn1-ansi-x9-42/src/ansi-x9-42.h"
#include "scframework/framework-asn1/framework-asn1-ansi-x9-62/src/ansi-x9-62.h"
#include "tests/asn1-modules/Der.h"
#include "tests/asn1-modules/PemFile.h"

using namespace asn1mod;
using namespace scframework::ansi_x9_62;

namespace {

std::string seq(const std::string& c)
{
    return tlv("30", c);
}

}  // namespace

TEST(ECParameters, OpensslExplicitParametersRoundTrip)
{
    struct Case
    {
        const char* file;
        bool seed;
    } cases[] = {{"ec-explicit-bp256.pem", false}, {"ec-explicit-p256-noseed.pem", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string der = pemDer(c.file);
        ECParameters p;
        expectRoundTrip<ECParameters>(der, &p);
        EXPECT_EQ(intOf(p.version), 1);
        EXPECT_EQ(dotted(p.fieldID.fieldType), "1.2.840.10045.1.1");
        // no module registers a field type: the prime stays a raw INTEGER element
        EXPECT_EQ(p.fieldID.parameters.value, nullptr);
        ASSERT_NE(p.fieldID.parameters.anyBuf, nullptr);
        EXPECT_EQ(p.curve.a.Len(), 32u);
        EXPECT_EQ(p.curve.b.Len(), 32u);
        EXPECT_EQ(p.curve.seed != nullptr, c.seed);
        // One format octet plus two 32-octet coordinates; 04 marks the uncompressed form.
        EXPECT_EQ(p.base.Len(), 65u);
        EXPECT_EQ(static_cast<unsigned char>(p.base.c_str()[0]), 0x04);
        ASSERT_NE(p.cofactor, nullptr);
        EXPECT_EQ(intOf(*p.cofactor), 1);
        SNACC::ConstraintFailList fails;
        p.checkConstraints(&fails);
        EXPECT_TRUE(fails.empty());
    }
    ECPVer v;
    EXPECT_STREQ(v.typeName(), "AsnInt");
}

TEST(ECParameters, OptionalPartsAndErrors)
{
    // Small numbers are enough because decoding checks structure, not mathematics: the point (1,
    // 2) is not on the curve with a = 1 and b = 3 over 23, as 2 * 2 = 4 but 1 + 1 + 3 = 5.
    const std::string field = seq(oid("1.2.840.10045.1.1") + integer(23));
    const std::string curve = seq(tlvHex("04", "01") + tlvHex("04", "03"));
    const std::string base = tlvHex("04", "040102");
    // Ends with the order, the last mandatory component, so it is complete without a cofactor and
    // a check below can append a stray element.
    const std::string head = integer(1) + field + curve + base + integer(29);

    ECParameters noCofactor;
    expectRoundTrip<ECParameters>(seq(head), &noCofactor);
    EXPECT_EQ(noCofactor.cofactor, nullptr);
    ECParameters indef;
    // The size compared includes the two end-of-contents octets, so the decoder has to consume
    // them as well; encoding returns to the definite length.
    const std::string indefDer = fromHex("3080") + head + fromHex("0000");
    EXPECT_EQ(decode(indef, indefDer), indefDer.size());
    EXPECT_EQ(encode(indef), seq(head));

    // a characteristic-two field decodes too: its parameters stay raw
    const std::string f2m = seq(oid("1.2.840.10045.1.2") + seq(integer(163) + oid("1.2.840.10045.1.2.3.3") +
                                                               seq(integer(3) + integer(6) + integer(7))));
    ECParameters binary;
    expectRoundTrip<ECParameters>(seq(integer(1) + f2m + curve + base + integer(29) + integer(2)), &binary);

    // a constructed seed is accepted and written primitive again; a constructed INTEGER is no INTEGER
    Curve seeded;
    // 23 is the constructed BIT STRING, and its one segment holds 00 AA: the first octet counts
    // unused bits, which leaves 8 bits of seed.
    const std::string consSeed = seq(tlvHex("04", "01") + tlvHex("04", "03") + tlv("23", tlvHex("03", "00AA")));
    EXPECT_EQ(decode(seeded, consSeed), consSeed.size());
    ASSERT_NE(seeded.seed, nullptr);
    EXPECT_EQ(seeded.seed->BitLen(), 8u);
    EXPECT_EQ(encodeHex(seeded), toHex(seq(tlvHex("04", "01") + tlvHex("04", "03") + tlvHex("03", "00AA"))));
    Curve plainSeed;
    expectRoundTrip<Curve>(seq(tlvHex("04", "01") + tlvHex("04", "03") + tlvHex("03", "00AA")), &plainSeed);
    ASSERT_NE(plainSeed.seed, nullptr);
    EXPECT_EQ(plainSeed.seed->BitLen(), 8u);

    // The constructed tag 22 does not match INTEGER 02, so the version is reported as missing
    // rather than malformed. The expected function text starts with a space, which the exact
    // comparison needs.
    expectDecodeError<ECParameters>(seq(tlv("22", integer(1)) + field + curve + base + integer(29)), 6005,
                                    "SEQUENCE is missing non-optional root elmt (version)",
                                    " ECParameters::BDecContent");
    expectDecodeError<ECParameters>(seq(integer(1) + field + curve + base + tlv("22", integer(29))), 6005,
                                    "SEQUENCE is missing non-optional root elmt (order)");
    // An OCTET STRING cannot be the optional cofactor, so nothing takes it and its octets are left
    // over.
    expectDecodeError<ECParameters>(seq(head + tlvHex("04", "01")), 6005, "Length discrepancy on sequence");
    expectDecodeError<ECParameters>(tlv("31", head), 6003, nullptr, " ECParameters::BDec");
    expectDecodeError<Curve>(seq(tlvHex("04", "01")), 6005, "SEQUENCE is missing non-optional root elmt (b)");
    expectDecodeError<FieldID>(seq(integer(1)), 6005, "SEQUENCE is missing non-optional root elmt (fieldType)");
    // a FieldID that ends after its type has no parameters to take
    EXPECT_THROW(decode(*std::make_unique<FieldID>(), seq(oid("1.2.840.10045.1.1"))), SNACC::SnaccException);
}

TEST(DomainParameters, OpensslX942ParametersRoundTrip)
{
    const std::string der = pemDer("dhx-rfc5114-2.pem");
    DomainParameters p;
    expectRoundTrip<DomainParameters>(der, &p);
    // RFC 5114 group 2: 2048-bit prime, 224-bit subgroup
    EXPECT_EQ(p.p.length(), 257u);  // with the sign octet
    // 224 / 8 = 28 octets, plus a leading 00 because the top bit is set and the INTEGER would
    // otherwise be negative.
    EXPECT_EQ(p.q.length(), 29u);   // with the sign octet
    // Only the peer check depends on the command line. asn1parse gives empty text when openssl
    // refuses the data, so finding one INTEGER shows that it was accepted.
    if (haveOpenssl()) {
        EXPECT_NE(asn1parse(der).find("INTEGER"), std::string::npos);
    }
}

TEST(DomainParameters, OptionalTail)
{
    // The encoded order is p, g, q. The values fit together: 11 divides 23 - 1, and the quotient 2
    // is the j used below.
    const std::string pgq = integer(23) + integer(5) + integer(11);
    const std::string vp = seq(tlvHex("03", "00AABB") + integer(7));
    struct Case
    {
        std::string der;
        bool j, vp;
    } cases[] = {
        {seq(pgq), false, false},
        {seq(pgq + integer(2)), true, false},
        {seq(pgq + vp), false, true},
        {seq(pgq + integer(2) + vp), true, true},
    };
    // Both j and validationParms are optional and differ in tag, INTEGER against SEQUENCE, so the
    // third row must pass over j without an error.
    for (const auto& c : cases) {
        DomainParameters d;
        expectRoundTrip<DomainParameters>(c.der, &d);
        EXPECT_EQ(d.j != nullptr, c.j);
        EXPECT_EQ(d.validationParms != nullptr, c.vp);
    }
    // The second integer is taken as g, so q is the one reported missing.
    expectDecodeError<DomainParameters>(seq(integer(23) + integer(5)), 6005,
                                        "SEQUENCE is missing non-optional root elmt (q)",
                                        " DomainParameters::BDecContent");
    expectDecodeError<DomainParameters>(seq(pgq + tlvHex("04", "00")), 6005, "Length discrepancy on sequence");
    // A seed of no bits decodes, and the error is about the counter after it.
    expectDecodeError<ValidationParms>(seq(tlvHex("03", "00")), 6005,
                                       "SEQUENCE is missing non-optional root elmt (pGenCounter)");
}
