// The Dravia eID data groups and the Korsa eID information file: the cases of their readers
// (names, dates, residences), component order, constraints and wrapping.
#include <gtest/gtest.h>

#include "scframework/framework-asn1/framework-asn1-dravia-eid/src/dravia-eid.h"
#include "scframework/framework-asn1/framework-asn1-korsa-eid/src/korsa-eid.h"
#include "tests/asn1-modules/Der.h"

using namespace asn1mod;

namespace {

std::string seq(const std::string& c)
{
    return tlv("30", c);
}

std::string utf8(const SNACC::WideAsnString& s)
{
    std::string out;
    s.getAsUTF8(out);
    return out;
}

bool constraintsHold(const SNACC::AsnType& t)
{
    SNACC::ConstraintFailList fails;
    t.checkConstraints(&fails);
    return fails.empty();
}

// "Łukasz" and "Żółć" in UTF-8: characters beyond ISO 8859-1.
const std::string kFirst = "\xC5\x81ukasz";
const std::string kLast = "\xC5\xBB\xC3\xB3\xC5\x82\xC4\x87";

std::string dg01(const std::string& date = "19800214")
{
    return seq(tlv("80", kLast) + tlv("81", kFirst) + tlv("82", "M") + tlv("83", date) + tlv("84", "1402980123456") +
               tlv("85", "DRV"));
}

std::string record(const std::string& addr, const std::string& start, const std::string* end)
{
    return seq(tlv("80", addr) + tlv("81", start) + (end ? tlv("82", *end) : std::string()));
}

// The reader's joining of residence records: "|||" between records, "---" for no end date.
std::string joinEnds(const scframework::draviaeid::DG07SeqOf& list)
{
    std::string out;
    for (const auto& r : list) {
        if (!out.empty()) out += "|||";
        out += r.endDate ? std::string(r.endDate->c_str()) : "---";
    }
    return out;
}

}  // namespace

TEST(DraviaEid, DataGroupsDecodeWithTheirFields)
{
    using namespace scframework::draviaeid;
    DG01 d1;
    expectRoundTrip<DG01>(dg01(), &d1);
    EXPECT_EQ(utf8(d1.firstName), kFirst);
    EXPECT_EQ(utf8(d1.lastName), kLast);
    EXPECT_EQ(d1.firstName.size(), 6u);  // wide text: one character per letter
    EXPECT_EQ(std::string(d1.gender.c_str()), "M");
    EXPECT_EQ(std::string(d1.dateOfBirth.c_str()), "19800214");
    EXPECT_EQ(std::string(d1.cardHolderPID.c_str()), "1402980123456");
    EXPECT_EQ(utf8(d1.citizenship), "DRV");
    EXPECT_TRUE(constraintsHold(d1));

    // the decoder also takes constructed strings, the encoder writes them primitive
    DG02 d2;
    const std::string d2cons = seq(tlv("A0", tlv("04", "1980") + tlv("04", "0214")) + tlv("81", "Vel"));
    EXPECT_EQ(decode(d2, d2cons), d2cons.size());
    EXPECT_EQ(std::string(d2.dateOfBirth.c_str()), "19800214");
    EXPECT_EQ(encode(d2), seq(tlv("80", "19800214") + tlv("81", "Vel")));

    DG04 d4;
    expectRoundTrip<DG04>(seq(tlv("80", "AB123") + tlv("81", "20200101") + tlv("82", "20300101") + tlv("83", "MUP")),
                          &d4);
    EXPECT_EQ(utf8(d4.documentSerialNo), "AB123");
    EXPECT_EQ(std::string(d4.expiryDate.c_str()), "20300101");

    DG06 d6;
    expectRoundTrip<DG06>(seq(tlv("80", "Main 1") + tlv("81", "20100505")), &d6);
    ASSERT_NE(d6.startDate, nullptr);
    expectRoundTrip<DG06>(seq(tlv("80", "Main 1")), &d6);
    EXPECT_EQ(d6.startDate, nullptr);  // the reader gives an empty start date

    const std::string end1 = "20200101";
    DG07 d7;
    expectRoundTrip<DG07>(seq(tlv("A0", record("A 1", "20150101", &end1) + record("B 2", "20200102", nullptr))), &d7);
    ASSERT_NE(d7.temporaryResidences, nullptr);
    ASSERT_EQ(d7.temporaryResidences->size(), 2u);
    EXPECT_EQ(joinEnds(*d7.temporaryResidences), "20200101|||---");
    expectRoundTrip<DG07>(fromHex("3000"), &d7);
    EXPECT_EQ(d7.temporaryResidences, nullptr);
    DG08 d8;
    expectRoundTrip<DG08>(seq(tlv("A0", record("Abroad", "20010101", nullptr))), &d8);
    ASSERT_NE(d8.externalResidences, nullptr);
    EXPECT_EQ(std::string(d8.externalResidences->front().startDate.c_str()), "20010101");
}

TEST(DraviaEid, OrderConstraintsAndWrapping)
{
    using namespace scframework::draviaeid;
    // firstName before lastName: the first component out of place is reported
    expectDecodeError<DG01>(seq(tlv("81", kFirst) + tlv("80", kLast) + tlv("82", "M") + tlv("83", "19800214") +
                                tlv("84", "1402980123456") + tlv("85", "DRV")),
                            6005, "SEQUENCE is missing non-optional root elmt (lastName)", " DG01::BDecContent");
    expectDecodeError<DG02>(seq(tlv("80", "19800214")), 6005,
                            "SEQUENCE is missing non-optional root elmt (placeOfBirth)");
    // seven digits decode; the constraint check reports them
    DG01 shortDate;
    expectRoundTrip<DG01>(dg01("1980021"), &shortDate);
    EXPECT_FALSE(constraintsHold(shortDate));
    // a letter is outside the NumericString alphabet: it decodes, the check reports it, and it
    // is not written again
    DG01 letter;
    EXPECT_EQ(decode(letter, dg01("1980O214")), dg01().size());
    EXPECT_FALSE(constraintsHold(letter));
    EXPECT_THROW(encode(letter), SNACC::SnaccException);
    // a data-group file under another tag yields nothing
    for (const char* tag : {"31", "61", "A0"}) {
        expectDecodeError<DG01>(tlv(tag, dg01().substr(2)), 6003, nullptr, " DG01::BDec");
    }
    expectDecodeError<DG07>(seq(tlv("A1", "")), 6005, "Length discrepancy on sequence");
    expectDecodeError<ResidenceRecord>(seq(tlv("80", "x")), 6005,
                                       "SEQUENCE is missing non-optional root elmt (startDate)");
    // a record list whose element is no SEQUENCE
    EXPECT_THROW(decode(*std::make_unique<DG07>(), seq(tlv("A0", tlv("31", "")))), SNACC::SnaccException);
}

TEST(KorsaEid, InformationFile)
{
    using namespace scframework::korsaeid;
    const std::string surname = seq(tlv("0C", "Kim") + tlv("0C", "\xEA\xB9\x80"));  // U+AE40
    const std::string given = seq(tlv("0C", "Minsu") + tlv("0C", "\xEB\xAF\xBC\xEC\x88\x98"));
    const std::string body = integer(1) + tlv("0C", "K1234567") + tlv("0C", "800214-1234567") + surname + given;
    DGInfoFile f;
    expectRoundTrip<DGInfoFile>(seq(body), &f);
    EXPECT_EQ(utf8(f.givenName.latin), "Minsu");
    EXPECT_EQ(utf8(f.surname.latin), "Kim");
    ASSERT_EQ(f.surname.korsan.size(), 1u);
    EXPECT_EQ(static_cast<unsigned long>(f.surname.korsan[0]), 0xAE40u);
    EXPECT_EQ(f.givenName.korsan.size(), 2u);
    EXPECT_EQ(utf8(f.documentNumber), "K1234567");
    EXPECT_EQ(utf8(f.psn), "800214-1234567");
    InformationFileStructureVersion v;
    EXPECT_STREQ(v.typeName(), "AsnInt");

    // indefinite outer length, like its definite form
    DGInfoFile indef;
    const std::string in = fromHex("3080") + body + fromHex("0000");
    EXPECT_EQ(decode(indef, in), in.size());
    EXPECT_EQ(encode(indef), seq(body));

    // an empty string decodes to empty text
    DGInfoFile empty;
    expectRoundTrip<DGInfoFile>(seq(integer(1) + tlv("0C", "") + tlv("0C", "") + surname + given), &empty);
    EXPECT_TRUE(empty.documentNumber.empty());

    // only the Latin form of a name
    expectDecodeError<DGInfoFile>(seq(integer(1) + tlv("0C", "K") + tlv("0C", "P") + seq(tlv("0C", "Kim")) + given),
                                  6005, "SEQUENCE is missing non-optional root elmt (korsan)",
                                  " MultilingualString::BDecContent");
    // version as a constructed INTEGER
    expectDecodeError<DGInfoFile>(seq(tlv("22", integer(1)) + tlv("0C", "K") + tlv("0C", "P") + surname + given), 6005,
                                  "SEQUENCE is missing non-optional root elmt (version)");
    // a file that ends early
    expectDecodeError<DGInfoFile>(seq(integer(1) + tlv("0C", "K") + tlv("0C", "P") + surname), 6005,
                                  "SEQUENCE is missing non-optional root elmt (givenName)");
}
