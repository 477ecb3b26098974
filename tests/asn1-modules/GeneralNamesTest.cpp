// General names and revocation lists made by openssl decode and re-encode byte for byte; the
// cases of general names, other names and EDI party names.
#include <gtest/gtest.h>

#include "scframework/framework-asn1/framework-asn1-common/src/attributecertificates.h"
#include "scframework/framework-asn1/framework-asn1-common/src/authenticationframework.h"
#include "scframework/framework-asn1/framework-asn1-common/src/certificateextensionsdef.h"
#include "tests/asn1-modules/Der.h"
#include "tests/asn1-modules/PemFile.h"

using namespace asn1mod;
using namespace scframework::asn1;

namespace {

// Checks the X.509 types for general names, revocation lists and attribute certificates against
// DER from two sources: PEM files of the test data, and strings built from nested tlv, oid and
// integer calls. Each round trip decodes the octets and expects the same octets back, while the
// optional last argument hands out the decoded object for checks on its fields. Malformed input is
// paired with the error it must raise. Open values, whose type depends on an object identifier,
// are exercised through Other_Name and AlgorithmIdentifier, where a registered identifier yields a
// typed object and an unregistered one raw data.
std::string seq(const std::string& c)
{
    return tlv("30", c);
}

// The subjectAltName value of the openssl-made certificate (every kind of general name).
std::string subjectAltName()
{
    // The extension list is optional and thus tested before use. Both failures throw, because a
    // helper that returns a string cannot use the ASSERT macros; gtest reports the exception as a
    // failure of the calling test.
    Certificate cert;
    const std::string der = pemDer("san-cert.pem");
    decode(cert, der);
    if (!cert.toBeSigned.extensions) throw std::runtime_error("no extensions");
    for (const Extension& e : *cert.toBeSigned.extensions) {
        // extnValue is an OCTET STRING whose content is itself DER, so the returned octets begin
        // with the SEQUENCE tag of the general names and can be decoded on their own.
        if (dotted(e.extnId) == "2.5.29.17") return octets(e.extnValue);
    }
    throw std::runtime_error("no subjectAltName");
}

}  // namespace

TEST(GeneralNames, OpensslSubjectAltNameRoundTrips)
{
    const std::string san = subjectAltName();
    GeneralNames names;
    expectRoundTrip<GeneralNames>(san, &names);
    std::vector<int> kinds;
    // choiceId equals the context tag number of the alternative, for example 1 for rfc822Name (tag
    // 81) and 4 for directoryName (tag A4).
    for (const GeneralName& n : names) kinds.push_back(static_cast<int>(n.choiceId));
    // email, DNS, URI, two IP addresses, registered ID, directory name, other name
    EXPECT_EQ(kinds, (std::vector<int>{1, 2, 6, 7, 7, 8, 4, 0}));
    // The iterator steps through the names in the order of the kinds above. Each dereference
    // relies on that order, since only the pointer of the chosen alternative is set.
    auto it = names.begin();
    EXPECT_EQ(std::string(it->rfc822Name->c_str()), "holder@example.test");
    ++it;
    EXPECT_EQ(std::string(it->dNSName->c_str()), "card.example.test");
    ++it;
    EXPECT_EQ(std::string(it->uniformResourceIdentifier->c_str()), "https://example.test/card?id=1");
    ++it;
    // An address is told apart only by its length: 4 octets for IPv4 here, 16 for IPv6 in the next
    // name.
    EXPECT_EQ(toHex(octets(*it->iPAddress)), "C0000207");
    ++it;
    EXPECT_EQ(it->iPAddress->Len(), 16u);
    ++it;
    EXPECT_EQ(dotted(*it->registeredID), "1.3.6.1.4.1.99999.7");
    ++it;
    ASSERT_NE(it->directoryName, nullptr);
    ++it;
    ASSERT_NE(it->otherName, nullptr);
    EXPECT_EQ(dotted(it->otherName->id), "1.3.6.1.4.1.311.20.2.3");
    EXPECT_EQ(it->otherName->type.value, nullptr);  // not registered: kept raw, [0] wrapper and all
    // copies are deep and encode alike
    GeneralNames copy(names);
    EXPECT_EQ(encode(copy), san);
    // The cross-check with the command line tool runs only where it is present; context tag 4 is
    // the directory name.
    if (haveOpenssl()) {
        EXPECT_NE(asn1parse(san).find("cont [ 4 ]"), std::string::npos);
    }
}

TEST(GeneralNames, AlternativesAndTheirForms)
{
    // a constructed rfc822Name decodes and is written primitive again
    GeneralName n;
    const std::string cons = tlv("A1", tlv("04", "a@") + tlv("04", "b.test"));  // segments are OCTET STRINGs
    EXPECT_EQ(decode(n, cons), cons.size());
    EXPECT_EQ(n.choiceId, GeneralName::rfc822NameCid);
    EXPECT_EQ(encode(n), tlv("81", "a@b.test"));
    // registeredID only primitive; 80 and 83 are no alternative
    for (const std::string& bad : {tlv("A8", oid("1.2.3")), tlvHex("80", "00"), tlvHex("83", "00")}) {
        expectDecodeError<GeneralName>(bad, 6003, nullptr, "GeneralName::BDecContent()");
    }
    // directoryName with an indefinite outer length; re-encoded with definite lengths
    const std::string name = seq(tlv("31", seq(oid("2.5.4.3") + tlv("0C", "X"))));
    GeneralName dir;
    const std::string indef = fromHex("A480") + name + fromHex("0000");
    EXPECT_EQ(decode(dir, indef), indef.size());
    EXPECT_EQ(encode(dir), tlv("A4", name));
    // its inner element must be a SEQUENCE
    EXPECT_THROW(decode(*std::make_unique<GeneralName>(), tlv("A4", tlv("31", ""))), SNACC::InvalidTagException);
    // an empty list decodes and encodes
    expectRoundTrip<GeneralNames>(fromHex("3000"));
    // encoding an empty alternative is refused
    GeneralName empty;
    EXPECT_THROW(encode(empty), SNACC::SnaccException);
}

TEST(GeneralNames, OtherNameFollowsTheRegistrations)
{
    // unregistered: raw, also when wrapped in [0]
    for (const std::string& v : {tlv("A0", tlv("0C", "u@x")), tlv("0C", "u@x")}) {
        // The implicit tag A0 takes the place of the SEQUENCE tag 30, so the identifier follows
        // directly without an inner SEQUENCE.
        expectRoundTrip<GeneralName>(tlv("A0", oid("1.3.6.1.4.1.311.20.2.3") + v));
    }
    // 2.5.4.1 selects a distinguished name (RDNSequence)
    const std::string rdn = seq(tlv("31", seq(oid("2.5.4.3") + tlv("0C", "X"))));
    GeneralName typed;
    expectRoundTrip<GeneralName>(tlv("A0", oid("2.5.4.1") + rdn), &typed);
    ASSERT_NE(typed.otherName, nullptr);
    EXPECT_NE(dynamic_cast<RDNSequence*>(typed.otherName->type.value), nullptr);
    // A registered type is decoded straight from the element after the identifier. An [0] around
    // it, which the raw case above keeps, therefore meets a decoder that expects a SEQUENCE and is
    // refused.
    EXPECT_THROW(decode(*std::make_unique<GeneralName>(), tlv("A0", oid("2.5.4.1") + tlv("A0", rdn))),
                 SNACC::SnaccException);
    // 2.5.4.3 selects a DirectoryString
    GeneralName cn;
    // Tag 13 is a PrintableString, one alternative of DirectoryString; the round trip also shows
    // that the string type is kept and not turned into UTF8String.
    expectRoundTrip<GeneralName>(tlv("A0", oid("2.5.4.3") + tlv("13", "Y")), &cn);
    EXPECT_STREQ(cn.otherName->type.value->typeName(), "DirectoryString");
    expectDecodeError<Other_Name>(seq(tlv("0C", "x")), 6005, "SEQUENCE is missing non-optional root elmt (id)",
                                  " Other_Name::BDecContent");
    // an Other_Name without a value is not written
    Other_Name noValue;
    noValue.id = SNACC::AsnOid("2.5.4.3");
    EXPECT_THROW(encode(noValue), SNACC::SnaccException);
}

TEST(GeneralNames, EdiPartyName)
{
    // DirectoryString is a CHOICE, so the tag [1] is explicit: A1 07 0C 05 "Party".
    const std::string party = tlv("A1", tlv("0C", "Party"));
    EDIPartyName e;
    expectRoundTrip<EDIPartyName>(seq(party), &e);
    EXPECT_EQ(e.nameAssigner, nullptr);
    expectRoundTrip<EDIPartyName>(seq(tlv("A0", tlv("13", "Assigner")) + party), &e);
    ASSERT_NE(e.nameAssigner, nullptr);
    expectDecodeError<EDIPartyName>(seq(tlv("A0", tlv("13", "A"))), 6005,
                                    "SEQUENCE is missing non-optional root elmt (partyName)");
    // as an alternative of a general name
    expectRoundTrip<GeneralName>(tlv("A5", party));
}

TEST(CertificateList, OpensslVersion2ListRoundTrips)
{
    const std::string der = pemDer("crl-v2.pem");
    CertificateList crl;
    expectRoundTrip<CertificateList>(der, &crl);
    const CertificateListToBeSigned& tbs = crl.toBeSigned;
    ASSERT_NE(tbs.version, nullptr);
    // The encoded number is one less than the version: 1 stands for version 2.
    EXPECT_EQ(intOf(*tbs.version), 1);
    EXPECT_EQ(dotted(tbs.signature.algorithm), "1.2.840.10045.4.3.2");
    ASSERT_NE(tbs.nextUpdate, nullptr);
    ASSERT_NE(tbs.revokedCertificates, nullptr);
    // front() and back() need a non-empty list, so a wrong size must end the test here.
    ASSERT_EQ(tbs.revokedCertificates->size(), 2u);
    EXPECT_EQ(intOf(tbs.revokedCertificates->front().userCertificate), 0x0A);
    EXPECT_EQ(tbs.revokedCertificates->front().crlEntryExtensions, nullptr);
    EXPECT_NE(tbs.revokedCertificates->back().crlEntryExtensions, nullptr);
    ASSERT_NE(tbs.crlExtensions, nullptr);
    EXPECT_EQ(tbs.crlExtensions->size(), 2u);  // authority key identifier, CRL number
}

TEST(CertificateList, OptionalPartsAndTheAttributeRegistrations)
{
    const std::string alg = seq(oid("1.2.840.10045.4.3.2"));
    const std::string issuer = seq(tlv("31", seq(oid("2.5.4.3") + tlv("0C", "CA"))));
    const std::string t1 = tlv("17", "250101000000Z");
    // The outer SEQUENCE is the list, the inner one its single entry with serial number 5 and a
    // revocation date.
    const std::string revoked = seq(seq(integer(5) + t1));
    struct Case
    {
        std::string tbs;
        // Whether each optional part must be present after decoding, in the order version,
        // nextUpdate, revokedCertificates, crlExtensions. With t1 given twice, the second time is
        // nextUpdate; with t1 followed by a SEQUENCE, nextUpdate is absent and the list begins.
        bool version, next, list, ext;
    } cases[] = {
        {seq(alg + issuer + t1), false, false, false, false},              // a version 1 list
        {seq(integer(0) + alg + issuer + t1), true, false, false, false},  // version 0 kept
        {seq(alg + issuer + t1 + revoked), false, false, true, false},     // list, no nextUpdate
        {seq(integer(1) + alg + issuer + t1 + t1 + revoked +
             tlv("A0", seq(seq(oid("2.5.29.20") + tlvHex("04", "020101"))))),
         true, true, true, true},
    };
    for (const auto& c : cases) {
        // A new object for each case keeps parts decoded in an earlier case from satisfying the
        // pointer checks.
        CertificateListToBeSigned tbs;
        expectRoundTrip<CertificateListToBeSigned>(c.tbs, &tbs);
        EXPECT_EQ(tbs.version != nullptr, c.version);
        EXPECT_EQ(tbs.nextUpdate != nullptr, c.next);
        EXPECT_EQ(tbs.revokedCertificates != nullptr, c.list);
        EXPECT_EQ(tbs.crlExtensions != nullptr, c.ext);
    }
    // The explicit [0] must hold a SEQUENCE of extensions; here it holds an empty SET.
    expectDecodeError<CertificateListToBeSigned>(seq(alg + issuer + t1 + tlv("A0", tlv("31", ""))), 6003, nullptr,
                                                 " CertificateListToBeSigned::BDecContent");
    // 2.5.4.39 selects a CertificateList, 2.5.4.40 a CertificatePair
    const std::string list = seq(seq(alg + issuer + t1) + alg + tlvHex("03", "00"));
    // AlgorithmIdentifier serves as the carrier: its identifier selects the type of its parameters
    // through the registrations, and the casts below show which class was created.
    AlgorithmIdentifier a;
    expectRoundTrip<AlgorithmIdentifier>(seq(oid("2.5.4.39") + list), &a);
    EXPECT_NE(dynamic_cast<CertificateList*>(a.parameters->value), nullptr);
    expectRoundTrip<AlgorithmIdentifier>(seq(oid("2.5.4.40") + seq("")), &a);
    EXPECT_NE(dynamic_cast<CertificatePair*>(a.parameters->value), nullptr);
}

TEST(AttributeCertificate, SubjectAlternatives)
{
    const std::string names = seq(tlv("82", "issuer.test"));
    const std::string alg = seq(oid("1.2.840.10045.4.3.2"));
    const std::string period = seq(tlv("18", "20250101000000Z") + tlv("18", "20260101000000Z"));
    const std::string attrs = seq(seq(oid("2.5.4.72") + tlv("31", tlv("0C", "role"))));
    // The fields after the subject, shared by the three inputs: issuer, signature algorithm,
    // serial number 9, validity period and attributes.
    const std::string rest = names + alg + integer(9) + period + attrs;
    const std::string byNames = seq(integer(1) + tlv("A1", names) + rest);
    AttributeCertificateInfo info;
    expectRoundTrip<AttributeCertificateInfo>(byNames, &info);
    EXPECT_EQ(info.subject.choiceId, AttributeCertificateInfoChoice::subjectNameCid);
    // This form names the holder by issuer and serial number 3 under [0]. It also leaves out the
    // version, so the round trip shows that an absent version is not written.
    const std::string byBase = seq(tlv("A0", seq(names + integer(3))) + rest);
    AttributeCertificateInfo base;
    expectRoundTrip<AttributeCertificateInfo>(byBase, &base);
    EXPECT_EQ(base.subject.choiceId, AttributeCertificateInfoChoice::baseCertificateIDCid);
    // [2] is no alternative of the subject, so the enclosing SEQUENCE reports the subject as
    // missing (6005), whereas a general name decoded alone reports an unknown tag with 6003.
    expectDecodeError<AttributeCertificateInfo>(seq(integer(1) + tlv("A2", names) + rest), 6005,
                                                "SEQUENCE is missing non-optional root elmt (subject)");
    // the whole certificate through its attribute registration 2.5.4.58
    const std::string ac = seq(byNames + alg + tlvHex("03", "00"));
    AlgorithmIdentifier a;
    expectRoundTrip<AlgorithmIdentifier>(seq(oid("2.5.4.58") + ac), &a);
    EXPECT_NE(dynamic_cast<AttributeCertificate*>(a.parameters->value), nullptr);
}
