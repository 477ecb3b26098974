// DER vector tables of the X.509 and X.500 types: fields, re-encoding, DEFAULT omission,
// indefinite lengths, registrations, printing, and the exception texts and codes.
#include <gtest/gtest.h>

#include "scframework/framework-asn1/framework-asn1-common/src/authenticationframework.h"
#include "scframework/framework-asn1/framework-asn1-common/src/informationframework.h"
#include "tests/asn1/DerTest.h"

using namespace asn1test;
using namespace scframework::asn1;

namespace {

// Each time takes 15 octets, a tag, a length and 13 characters, so a Validity with both has the
// length 30, the 1E in the vectors below.
const std::string kUtc1 = "170D 3235303130313030303030305A";  // 250101000000Z
const std::string kUtc2 = "170D 3335303130313030303030305A";  // 350101000000Z

// One row of a table of inputs that must be refused. A null `what` or `function` leaves that part
// unchecked.
struct Failure
{
    const char* hex;
    long code;
    const char* what;      // nullptr: not compared (runtime tag text)
    const char* function;  // the function text the exception carries
};

// Decodes `f.hex` as T and checks that it fails with the expected code, message and function text.
template <typename T>
void expectFailure(const Failure& f)
{
    SCOPED_TRACE(f.hex);
    T obj;
    try {
        decodeHex(obj, f.hex);
        // Reaching this line means that the input was accepted. ADD_FAILURE records that without
        // ending the test, so the remaining rows still run.
        ADD_FAILURE() << "decoded";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_EQ(e.m_errorCode, f.code);
        if (f.what) {
            EXPECT_STREQ(e.what(), f.what);
        }
        if (f.function) {
            // The text is compared exactly, including the leading space that some function texts
            // carry.
            EXPECT_STREQ(e.getCallStack()[0].function, f.function);
        }
    }
}

// Decodes `in`, requires that all of it was consumed, and expects `out` as the new encoding. The
// two differ where the input is valid BER but not DER, or spells out a default.
template <typename T>
void expectRoundTrip(const std::string& in, const std::string& out)
{
    SCOPED_TRACE(in);
    T obj;
    try {
        EXPECT_EQ(decodeHex(obj, in), fromHex(in).size());
        // The vector goes through fromHex and toHex to lose its spaces, since encodeHex writes
        // none.
        EXPECT_EQ(encodeHex(obj), toHex(fromHex(out)));
    } catch (const SNACC::SnaccException& e) {
        ADD_FAILURE() << e.what();
    }
}

}  // namespace

TEST(AlgorithmIdentifier, ParametersFollowTheRegistrations)
{
    // 0.4.0.127.0.7.1.2 is registered by no module: the INTEGER stays raw bytes.
    AlgorithmIdentifier unknown;
    expectRoundTrip<AlgorithmIdentifier>("300C 0607 04007F00070102 020105", "300C 0607 04007F00070102 020105");
    decodeHex(unknown, "300C 0607 04007F00070102 020105");
    ASSERT_NE(unknown.parameters, nullptr);
    // A null `value` together with non-null `parameters` means that something was present but was
    // not decoded into a type.
    EXPECT_EQ(unknown.parameters->value, nullptr);

    AlgorithmIdentifier none;
    decodeHex(none, "3009 0607 04007F00070102");
    EXPECT_EQ(none.parameters, nullptr);
    // The indefinite form counts 13 octets: 2 of header, 9 of OID and 2 of end marker. The marker
    // must be consumed without being taken for parameters.
    EXPECT_EQ(decodeHex(none, "3080 0607 04007F00070102 0000"), 13u);
    EXPECT_EQ(none.parameters, nullptr);
    EXPECT_EQ(encodeHex(none),
              "300906"
              "0704007F00070102");

    // rsaEncryption: NULL
    AlgorithmIdentifier rsa;
    expectRoundTrip<AlgorithmIdentifier>("300D 0609 2A864886F70D010101 0500", "300D 0609 2A864886F70D010101 0500");
    decodeHex(rsa, "300D 0609 2A864886F70D010101 0500");
    ASSERT_NE(rsa.parameters, nullptr);
    // The registration turns the parameters into a typed object, which only the dynamic type of
    // `value` reveals.
    EXPECT_NE(dynamic_cast<SNACC::AsnNull*>(rsa.parameters->value), nullptr);
    // a NULL-registered algorithm with other parameters fails with that type's error
    EXPECT_THROW(decodeHex(rsa, "300E 0609 2A864886F70D010101 020105"), SNACC::SnaccException);

    // PKCS #3 dhKeyAgreement: DHParameter, with and without the private-value length
    const char* dh2 = "3013 0609 2A864886F70D010301 3006 020117 020102";
    const char* dh3 = "3016 0609 2A864886F70D010301 3009 020117 020102 0201A0";
    expectRoundTrip<AlgorithmIdentifier>(dh2, dh2);
    expectRoundTrip<AlgorithmIdentifier>(dh3, dh3);
    AlgorithmIdentifier dh;
    decodeHex(dh, dh3);
    auto* p = dynamic_cast<DHParameter*>(dh.parameters->value);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(toHex(std::string(p->prime.c_str(), p->prime.Len())), "17");
    ASSERT_NE(p->privateValueLength, nullptr);
    EXPECT_EQ(static_cast<long>(*p->privateValueLength), -96);  // 0xA0 as a signed INTEGER
    // `dh` still holds the longer value, so the null pointer checked next also shows that decoding
    // drops an optional member of the previous value.
    decodeHex(dh, dh2);
    EXPECT_EQ(dynamic_cast<DHParameter*>(dh.parameters->value)->privateValueLength, nullptr);

    // DSA (X9.57): DSAParameters kept as octets, INTEGER tag accepted constructed
    expectRoundTrip<AlgorithmIdentifier>("3014 0607 2A8648CE380401 3009 020100 020181 020102",
                                         "3014 0607 2A8648CE380401 3009 020100 020181 020102");
    // an attribute OID in an algorithm identifier: 2.5.4.1 selects a distinguished name
    AlgorithmIdentifier aliased;
    expectRoundTrip<AlgorithmIdentifier>("3012 0603 550401 300B 3109 3007 0603 550403 0C00",
                                         "3012 0603 550401 300B 3109 3007 0603 550403 0C00");
    // The parameters are one RDN with one attribute, whose value is an empty string, the smallest
    // content that still goes through all levels of a name.
    decodeHex(aliased, "3012 0603 550401 300B 3109 3007 0603 550403 0C00");
    EXPECT_NE(dynamic_cast<RDNSequence*>(aliased.parameters->value), nullptr);
}

TEST(AlgorithmIdentifier, KeaDssParametersByAlternative)
{
    // Three OCTET STRINGs of one octet each in a SEQUENCE. Wrapped in the explicit tag [1] (A1)
    // they select the common_Parms alternative.
    const std::string pqg = "3009 0401AA 0401BB 0401CC";
    const std::string common = "3018 0609 608648016502010114 A10B " + pqg;
    expectRoundTrip<AlgorithmIdentifier>(common, common);
    AlgorithmIdentifier a;
    decodeHex(a, common);
    auto* k = dynamic_cast<Kea_Dss_Parms*>(a.parameters->value);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->choiceId, Kea_Dss_Parms::common_ParmsCid);
    // The input has one of the required elements and lacks the next. The message shows "(null)"
    // where others give the name of the component.
    expectFailure<Different_Parms>(
        {"300B 3009 0401AA 0401BB 0401CC", 6005, "SEQUENCE is missing non-optional root elmt ((null))", nullptr});
}

TEST(Extension, CriticalIsWrittenOnlyWhenTrue)
{
    const std::string basic = "0603 551D13";
    const std::string value = "0402 3000";
    // The OID takes 5 octets, the BOOLEAN 3 and the value 4, so the length is 0C with the BOOLEAN
    // and 09 without it.
    expectRoundTrip<Extension>("300C" + basic + "0101FF" + value, "300C" + basic + "0101FF" + value);
    expectRoundTrip<Extension>("300C" + basic + "010100" + value, "3009" + basic + value);  // FALSE dropped
    expectRoundTrip<Extension>("3009" + basic + value, "3009" + basic + value);
    // The value arrives as a constructed OCTET STRING (24) with one segment, inside an
    // indefinite-length SEQUENCE. The first 0000 closes the string, the second the SEQUENCE, and
    // the encoder writes both in the short definite form.
    expectRoundTrip<Extension>("3080" + basic + "2480 0402 3000 0000 0000", "3009" + basic + value);

    Extension present;
    decodeHex(present, "300C" + basic + "010100" + value);
    // The decoder keeps a FALSE that was written out, and only the encoder drops it. A reader of
    // `critical` therefore has to handle both null and a stored FALSE.
    ASSERT_NE(present.critical, nullptr);
    EXPECT_FALSE(static_cast<bool>(*present.critical));
    Extension absent;
    decodeHex(absent, "3009" + basic + value);
    // Decoding sets the member to null when the field is absent, unlike the constructor, which
    // fills in the default.
    EXPECT_EQ(absent.critical, nullptr);
    Extension fresh;
    ASSERT_NE(fresh.critical, nullptr);  // a new Extension holds its default
    EXPECT_FALSE(static_cast<bool>(*fresh.critical));

    // The INTEGER matches neither the optional BOOLEAN nor the OCTET STRING. The first is passed
    // over as absent, so the error names the second.
    expectFailure<Extension>({"3008 0603551D13 020100", 6005, "SEQUENCE is missing non-optional root elmt (extnValue)",
                              " Extension::BDecContent"});
    expectFailure<Extension>(
        {"3004 0402 3000", 6005, "SEQUENCE is missing non-optional root elmt (extnId)", " Extension::BDecContent"});
}

TEST(Validity, TimesAndLengths)
{
    const std::string v = "301E" + kUtc1 + kUtc2;
    expectRoundTrip<Validity>(v, v);
    expectRoundTrip<Validity>("3080" + kUtc1 + kUtc2 + "0000", v);
    // constructed UTCTime (0x37) and a GeneralizedTime
    expectRoundTrip<Validity>("3020 370F 040D 3235303130313030303030305A" + kUtc2, v);
    // A GeneralizedTime takes 17 octets here against the 15 of a UTCTime, so the SEQUENCE length
    // becomes 15 + 17 = 32, or 20 in hex.
    const std::string gen = "180F 32313236313230323036313231385A";
    expectRoundTrip<Validity>("3020" + kUtc1 + gen, "3020" + kUtc1 + gen);
    Validity val;
    decodeHex(val, "3020" + kUtc1 + gen);
    // Each time keeps the alternative it arrived in, so mixing both kinds in one Validity must not
    // convert either.
    EXPECT_EQ(val.notBefore.choiceId, Time::utcTimeCid);
    EXPECT_EQ(val.notAfter.choiceId, Time::generalizedTimeCid);

    // The first row has the length 1F, one octet more than the two times need, and the surplus 00
    // is refused. The second ends after one time. The third has a SET tag, which is noticed in
    // BDec before the content is reached, hence the other function text.
    const Failure failures[] = {
        {"301F 170D3235303130313030303030305A 170D3335303130313030303030305A 00", 6005,
         "Length discrepancy on sequence", " Validity::BDecContent"},
        {"300F 170D3235303130313030303030305A", 6005, "SEQUENCE is missing non-optional root elmt (notAfter)",
         " Validity::BDecContent"},
        {"3103 020100", 6003, nullptr, " Validity::BDec"},
    };
    for (const auto& f : failures) expectFailure<Validity>(f);
    // the exception names the generated source by its place in the tree
    try {
        Validity bad;
        decodeHex(bad, "300F 170D3235303130313030303030305A");
        ADD_FAILURE() << "decoded";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_STREQ(e.getCallStack()[0].file,
                     "scframework/framework-asn1/framework-asn1-common/src/authenticationframework.cpp");
        EXPECT_GT(e.getCallStack()[0].line_number, 0);
    }
    // An OCTET STRING tag belongs to no alternative. The function text of a CHOICE ends in "()"
    // and has no leading space, unlike that of a SEQUENCE.
    expectFailure<Time>({"0401 00", 6003, nullptr, "Time::BDecContent()"});

    // A new Time has no alternative set. Encoding it must throw, with a code other than the 6003
    // and 6005 of decoding, while printing only writes a remark in place of the value.
    Time empty;
    try {
        encode(empty);
        ADD_FAILURE() << "encoded";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_EQ(e.m_errorCode, 6012);
        EXPECT_STREQ(e.what(), "Choice is empty");
        EXPECT_STREQ(e.getCallStack()[0].function, "Time::BEncContent (AsnBuf &_b)");
    }
    EXPECT_EQ(printed(empty), "utcTime <CHOICE value is missing>\n");
}

TEST(CertificateToBeSigned, VersionDefaultAndTagErrors)
{
    // A minimal certificate body: serial, signature, issuer, validity, subject, public key.
    const std::string alg = "3005 0603 2B6570";  // 1.3.101.112, no parameters
    const std::string name = "300F 310D 300B 0603550403 0C04 54657374";
    const std::string validity = "301E" + kUtc1 + kUtc2;
    // The BIT STRING has only its unused-bits octet, so the key is empty: 7 octets of algorithm
    // and 3 of key give the length 0A.
    const std::string spki = "300A" + alg + "0301 00";
    const std::string body = "020101" + alg + name + validity + name + spki;
    const std::size_t bodyLen = fromHex(body).size();
    // Puts the content into a SEQUENCE with the right length, so the cases below can add or drop
    // fields freely. The length is taken from the decoded octets because the hex text contains
    // spaces. From 128 on it needs the prefix 81, which reaches up to 255.
    auto seq = [](const std::string& content) {
        const std::size_t n = fromHex(content).size();
        char len[8];
        std::snprintf(len, sizeof len, n < 128 ? "%02zX" : "81%02zX", n);
        return "30" + std::string(len) + content;
    };
    // The body has 88 octets. The bound leaves room for the fields added below before seq would
    // need a second length octet.
    ASSERT_LT(bodyLen, 200u);

    const std::string v1 = seq(body);
    expectRoundTrip<CertificateToBeSigned>(v1, v1);
    CertificateToBeSigned tbs;
    decodeHex(tbs, v1);
    EXPECT_EQ(tbs.version, nullptr);
    // version 0 written explicitly is the default and is dropped; version 3 stays
    expectRoundTrip<CertificateToBeSigned>(seq("A003020100" + body), v1);
    expectRoundTrip<CertificateToBeSigned>(seq("A003020102" + body), seq("A003020102" + body));
    // The version's explicit tag [0] has an indefinite length here and must come back as the
    // definite A003.
    expectRoundTrip<CertificateToBeSigned>(seq("A080020102 0000" + body), seq("A003020102" + body));
    // The default is also dropped when it was set by hand, so the encoder decides by the value and
    // not by how the member came to be there.
    tbs.version = new Version(0);
    EXPECT_EQ(encodeHex(tbs), toHex(fromHex(v1)));
    CertificateToBeSigned fresh;
    ASSERT_NE(fresh.version, nullptr);
    EXPECT_EQ(static_cast<long>(*fresh.version), 0);
    // extensions without an inner SEQUENCE, version without an INTEGER
    const Failure failures[] = {
        {"", 6003, nullptr, " CertificateToBeSigned::BDecContent"},
        {"", 6003, nullptr, " CertificateToBeSigned::BDecContent"},
        {"", 6005, "SEQUENCE is missing non-optional root elmt (serialNumber)", " CertificateToBeSigned::BDecContent"},
        {"", 6005, "SEQUENCE is missing non-optional root elmt (subjectPublicKeyInfo)",
         " CertificateToBeSigned::BDecContent"},
    };
    // The order must match the rows of `failures`: an INTEGER where [3] expects a SEQUENCE, an
    // OCTET STRING in place of the version number, no serial number, and no public key.
    const std::string inputs[] = {
        seq(body + "A303 020100"),
        seq("A003 040100" + body),
        seq(alg + name + validity + name + spki),
        seq("020101" + alg + name + validity + name),
    };
    for (std::size_t i = 0; i < 4; ++i) {
        Failure f = failures[i];
        // The row only borrows this pointer. It stays valid because `inputs` outlives the loop and
        // is not changed.
        f.hex = inputs[i].c_str();
        expectFailure<CertificateToBeSigned>(f);
    }
}

TEST(SubjectPublicKeyInfo, BitStringWithoutOctetsButUnusedBitsIsRefused)
{
    expectRoundTrip<SubjectPublicKeyInfo>("300A 3005 0603 2A0304 030100", "300A 3005 0603 2A0304 030100");
    // 030107 claims seven unused bits although no octet follows that could contain them, while the
    // 030100 above is a proper empty string.
    expectFailure<SubjectPublicKeyInfo>(
        {"300A 3005 0603 2A0304 030107", 6005, "BIT STRING without octets has unused bits", "checkBitsContent"});
}

TEST(CertificateToBeSigned, ConstructedUniqueIdentifiersAreReadAndWrittenPrimitive)
{
    const std::string alg = "3005 0603 2B6570";
    const std::string name = "300F 310D 300B 0603550403 0C04 54657374";
    const std::string body = "020101" + alg + name + "301E" + kUtc1 + kUtc2 + name + "300A" + alg + "030100";
    // [1] constructed with one segment of 1 bit, [2] primitive
    const std::string in = "3062" + body + "A104 0302 0780" + "8202 0640";
    const std::string out = "3060" + body + "8102 0780" + "8202 0640";
    expectRoundTrip<CertificateToBeSigned>(in, out);
    CertificateToBeSigned tbs;
    decodeHex(tbs, in);
    ASSERT_NE(tbs.issuerUniqueIdentifier, nullptr);
    // One content octet with 7 unused bits leaves 8 - 7 = 1 bit, and the other identifier has 8 -
    // 6 = 2.
    EXPECT_EQ(tbs.issuerUniqueIdentifier->BitLen(), 1u);
    EXPECT_EQ(tbs.subjectUniqueIdentifier->BitLen(), 2u);
}

TEST(CertificatePair, EmptyAndTagged)
{
    // Both certificates are optional, so an empty SEQUENCE is a complete pair and must not be
    // reported as missing an element.
    expectRoundTrip<CertificatePair>("3000", "3000");
    CertificatePair pair;
    decodeHex(pair, "3000");
    EXPECT_EQ(pair.forward, nullptr);
    EXPECT_EQ(pair.reverse, nullptr);
    // The tag [0] is right but it contains a NULL where a certificate has to start, so the tag
    // error comes from inside the optional member.
    expectFailure<CertificatePair>({"3004 A002 0500", 6003, nullptr, " CertificatePair::BDecContent"});
}

TEST(InformationFramework, NamesAndAttributesStayRaw)
{
    // 2.5.4.0 is registered, but attribute values are never typed: the OID stays raw octets.
    const std::string objectClass = "3008 0603550400 06012A";
    expectRoundTrip<AttributeTypeAndDistinguishedValue>(objectClass, objectClass);
    AttributeTypeAndDistinguishedValue a;
    decodeHex(a, objectClass);
    // A null `value` shows that no type was chosen for the attribute value in spite of the
    // registration.
    EXPECT_EQ(a.value.value, nullptr);
    EXPECT_EQ(a.primaryDistinguished, nullptr);

    // primaryDistinguished: TRUE (the default) is dropped, FALSE kept
    expectRoundTrip<AttributeTypeAndDistinguishedValue>("300B 0603550400 06012A 0101FF", objectClass);
    expectRoundTrip<AttributeTypeAndDistinguishedValue>("300B 0603550400 06012A 010100",
                                                        "300B 0603550400 06012A 010100");
    decodeHex(a, "300B 0603550400 06012A 0101FF");
    ASSERT_NE(a.primaryDistinguished, nullptr);
    // As with `critical`, the decoder keeps a default that was written out, and it is the encoder
    // that leaves it out.
    EXPECT_TRUE(static_cast<bool>(*a.primaryDistinguished));
    AttributeTypeAndDistinguishedValue fresh;
    ASSERT_NE(fresh.primaryDistinguished, nullptr);
    // The default here is TRUE, so code that treats a null pointer as FALSE would be right for an
    // Extension and wrong for this type.
    EXPECT_TRUE(static_cast<bool>(*fresh.primaryDistinguished));
    // values with context, indefinite forms
    const std::string ctx = "3014 0603550403 0C0141 310A 3008 06012A 3103 0C0142";
    expectRoundTrip<AttributeTypeAndDistinguishedValue>(ctx, ctx);
    expectRoundTrip<AttributeTypeAndDistinguishedValue>("3080 0603550403 0C0141 0000", "3008 0603550403 0C0141");

    expectRoundTrip<RelativeDistinguishedName>("3100", "3100");
    RelativeDistinguishedName rdn;
    decodeHex(rdn, "3100");
    ConstraintFailList fails;
    // Decoding accepts the empty SET, and checkConstraints returns 0 for it as well.
    EXPECT_EQ(rdn.checkConstraints(&fails), 0);
    expectRoundTrip<Attribute>("3007 0603550403 3100", "3007 0603550403 3100");
    expectRoundTrip<AttributeTypeAndDistinguishedValueSetOfSeq>("3002 3100", "3002 3100");

    // The rows are a value without a type before it, a NULL left over after the last component,
    // and a SET tag in place of SEQUENCE.
    const Failure atadv[] = {
        {"3003 0C0141", 6005, "SEQUENCE is missing non-optional root elmt (type)",
         " AttributeTypeAndDistinguishedValue::BDecContent"},
        {"300A 0603550403 0C0141 0500", 6005, "Length discrepancy on sequence",
         " AttributeTypeAndDistinguishedValue::BDecContent"},
        {"3103 06012A", 6003, nullptr, " AttributeTypeAndDistinguishedValue::BDec"},
    };
    for (const auto& f : atadv) expectFailure<AttributeTypeAndDistinguishedValue>(f);
    expectFailure<AttributeTypeAndDistinguishedValueSetOfSeq>(
        {"3003 06012A", 6005, "SEQUENCE is missing non-optional root elmt (contextList)",
         " AttributeTypeAndDistinguishedValueSetOfSeq::BDecContent"});
    expectFailure<Attribute>(
        {"3005 0603550403", 6005, "SEQUENCE is missing non-optional root elmt (values)", " Attribute::BDecContent"});
    // The only alternative is a SEQUENCE, so the SET tag selects nothing and the CHOICE itself
    // reports the error.
    expectFailure<Name>({"3100", 6003, nullptr, "Name::BDecContent()"});

    // a value never set cannot be encoded
    AttributeTypeAndDistinguishedValue unset;
    // Only the type is set. The value has neither a typed object nor raw octets, and the encoder
    // must throw instead of writing a SEQUENCE with one component.
    unset.type = SNACC::AsnOid("2.5.4.3");
    try {
        encode(unset);
        ADD_FAILURE() << "encoded";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_EQ(e.m_errorCode, 6012);
        EXPECT_STREQ(e.what(), "Unknown any with no value");
    }
}

TEST(InformationFramework, NameChoiceOutOfRange)
{
    Name n;
    decodeHex(n, "3000");
    Name copy;
    // The chosen alternative must be copied even though its list of RDNs is empty; otherwise the
    // copy could not be encoded.
    copy = n;
    EXPECT_EQ(encodeHex(copy), "3000");
    n.choiceId = static_cast<Name::ChoiceIdEnum>(1);  // in the range of the enumeration, naming no alternative
    // Printing passes over an unknown alternative without output, whereas encoding throws because
    // it has nothing valid to write.
    EXPECT_EQ(printed(n), "");
    try {
        encode(n);
        ADD_FAILURE() << "encoded";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_EQ(e.m_errorCode, 6012);
        EXPECT_STREQ(e.getCallStack()[0].function, "Name::BEncContent (AsnBuf &_b)");
    }
    n.choiceId = Name::rdnSequenceCid;  // the destructor deletes a valid alternative again
}

TEST(Printing, SeparatorsFollowTheComponentKinds)
{
    AlgorithmIdentifier a;
    decodeHex(a, "300D 0609 2A864886F70D010101 0500");
    const std::string p = printed(a);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(p.rfind("{ -- SEQUENCE --\n\talgorithm ", 0), 0u) << p;
    // Pins the exact separators in front of the optional parameters, two lines with a comma each.
    // A change to the printing code that tidies them up fails here.
    EXPECT_NE(p.find(",\n,\n\tparameters "), std::string::npos) << p;
    EXPECT_EQ(p.substr(p.size() - 3), "\n}\n") << p;

    Extension e;
    decodeHex(e, "300C 0603551D13 0101FF 0402 3000");
    const std::string pe = printed(e);
    EXPECT_NE(pe.find("\tcritical "), std::string::npos) << pe;
    EXPECT_NE(pe.find("\textnValue "), std::string::npos) << pe;
    // critical is followed by the next component's tabs on the same line
    const std::string afterCritical = pe.substr(pe.find("critical "));
    EXPECT_LT(afterCritical.find("\textnValue"), afterCritical.find('\n')) << pe;

    Validity v;
    decodeHex(v, "301E" + kUtc1 + kUtc2);
    // With an indent of 1 the components stand at two tabs and the closing brace at one.
    const std::string pv = printed(v, 1);
    EXPECT_NE(pv.find("\t\tnotBefore utcTime "), std::string::npos) << pv;
    EXPECT_EQ(pv.substr(pv.size() - 4), "\n\t}\n") << pv;
}

TEST(Clearing, MandatoryMembersOfTheModuleAreClearedToo)
{
    SubjectPublicKeyInfo spki;
    decodeHex(spki, "3012 300D 0609 2A864886F70D010101 0500 030100");
    ASSERT_NE(spki.algorithm.parameters, nullptr);
    spki.Clear();
    // The algorithm is a member by value and cannot be set to null, so Clear has to go into it for
    // its optional parameters to disappear.
    EXPECT_EQ(spki.algorithm.parameters, nullptr);
    Validity v;
    decodeHex(v, "301E" + kUtc1 + kUtc2);
    v.Clear();
    // The same for a CHOICE held by value: its alternative must be gone after the enclosing object
    // is cleared.
    EXPECT_EQ(v.notBefore.utcTime, nullptr);
}

TEST(Copying, AssignmentDropsAbsentMembers)
{
    Extension withCritical, without;
    decodeHex(withCritical, "300C 0603551D13 0101FF 0402 3000");
    decodeHex(without, "3009 0603551D13 0402 3000");
    // An assignment that dropped the old members before copying would lose `critical` here. The
    // encoding on the next line shows that it is still present.
    withCritical = withCritical;
    EXPECT_EQ(encodeHex(withCritical), "300C0603551D130101FF04023000");
    withCritical = without;
    // The target had the member and the source does not, so the assignment must remove it and not
    // just copy what the source has.
    EXPECT_EQ(withCritical.critical, nullptr);
    // Clone returns a new object through the base class, and the caller has to delete it. The type
    // name shows that the copy is still an Extension.
    std::unique_ptr<SNACC::AsnType> clone(without.Clone());
    EXPECT_STREQ(clone->typeName(), "Extension");
    Version ver(2);
    std::unique_ptr<SNACC::AsnType> vclone(ver.Clone());
    // Version reports the name of the runtime's integer type, and its clone does the same, so
    // typeName cannot tell a Version from a plain INTEGER.
    EXPECT_STREQ(vclone->typeName(), "AsnInt");
    EXPECT_STREQ(ver.typeName(), "AsnInt");
}
