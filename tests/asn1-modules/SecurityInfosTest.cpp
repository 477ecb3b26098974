// EF.CardAccess contents built from the published SecurityInfo structures: the set decodes, each
// element re-encodes to its own octets and decodes again as the info its protocol selects.
#include <gtest/gtest.h>

#include <new>

#include "scframework/framework-asn1/framework-asn1-tr031xx/src/tr03111.h"
#include "tests/asn1-modules/Der.h"
#include "tests/asn1/AllocationLimit.h"

using namespace asn1mod;
using namespace scframework::tr031xx;

namespace {

const std::string kPace = "0.4.0.127.0.7.2.2.4";
const std::string kCa = "0.4.0.127.0.7.2.2.3";
const std::string kPk = "0.4.0.127.0.7.2.2.1";
const std::string kTa = "0.4.0.127.0.7.2.2.2";
const std::string kCi = "0.4.0.127.0.7.2.2.6";
const std::string kPt = "0.4.0.127.0.7.2.2.8";
const std::string kPwd = "0.4.0.127.0.7.2.2.12";
const std::string kStandardized = "0.4.0.127.0.7.1.2";

std::string seq(const std::string& c)
{
    return tlv("30", c);
}

// PACE-ECDH-GM-AES-128, version 2, brainpoolP256r1 (13): the form libeac reads.
const std::string kPaceInfo = seq(oid(kPace + ".2.2") + integer(2) + integer(13));
const std::string kPaceDh = seq(oid(kPace + ".1.1") + integer(2));  // no parameterId
const std::string kPaceDomain = seq(oid(kPace + ".2") + seq(oid(kStandardized) + integer(13)) + integer(13));
const std::string kCaInfo = seq(oid(kCa + ".2.2") + integer(2) + integer(1));
const std::string kCaDomain = seq(oid(kCa + ".2") + seq(oid(kStandardized) + integer(13)) + integer(1));
// An uncompressed P-256 point shape (65 octets) under id-ecPublicKey with the named curve.
const std::string kPoint = "04" + std::string(128, 'A');
const std::string kCaKey =
    seq(oid(kPk + ".2") +
        seq(seq(oid("1.2.840.10045.2.1") + oid("1.2.840.10045.3.1.7")) + tlvHex("03", "00" + kPoint)) + integer(1));
const std::string kTaInfo = seq(oid(kTa) + integer(2) + seq(tlvHex("04", "011C") + tlvHex("04", "1C")));
const std::string kCardInfo =
    seq(oid(kCi) + tlv("16", "http://card.example.test/info") + seq(tlvHex("04", "011D") + tlvHex("04", "1D")));
const std::string kPrivileged = seq(oid(kPt) + tlv("31", kCaInfo + kTaInfo));
// A PIN (12.2) password info: id 3, flags, resuming by 1, type utf8, lengths 6..8, pad FF.
const std::string kOptionalPwd = seq(tlvHex("03", "0780") + tlv("A0", integer(1)) + tlvHex("83", "02") +
                                     tlvHex("84", "06") + tlvHex("86", "08") + tlvHex("87", "FF"));
const std::string kPasswordInfo = seq(oid(kPwd + ".2") + seq(integer(3)) + kOptionalPwd);

const std::vector<std::string>& allInfos()
{
    static const std::vector<std::string> v = {kPaceInfo, kPaceDh, kPaceDomain, kCaInfo,     kCaDomain,
                                               kCaKey,    kTaInfo, kCardInfo,   kPrivileged, kPasswordInfo};
    return v;
}

// DER SET OF: elements in ascending order of their encodings.
std::string securityInfos(std::vector<std::string> elements)
{
    std::sort(elements.begin(), elements.end());
    std::string c;
    for (const auto& e : elements) c += e;
    return tlv("31", c);
}

int lastArc(const std::string& text, std::size_t prefixLen)
{
    return std::stoi(text.substr(prefixLen + 1));
}

bool under(const std::string& text, const std::string& prefix, int arcsBelow)
{
    if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size() || text[prefix.size()] != '.')
        return false;
    return std::count(text.begin() + static_cast<long>(prefix.size()), text.end(), '.') == arcsBelow;
}

// The second decoding the PACE reader makes: the protocol picks the type; returns its name.
std::string decodeAgain(const SecurityInfo& info)
{
    const std::string der = encode(info);
    const std::string p = dotted(info.protocol);
    auto take = [&](auto&& obj) {
        EXPECT_EQ(decode(obj, der), der.size());
        EXPECT_EQ(encode(obj), der);
        return std::string(obj.typeName());
    };
    if (under(p, kPace, 2)) return take(PACEInfo());
    if (under(p, kPace, 1)) return take(PACEDomainParameterInfo());
    if (under(p, kPwd, 1)) return take(PasswordInfo());
    if (under(p, kCa, 2)) return take(ChipAuthenticationInfo());
    if (under(p, kCa, 1)) return take(ChipAuthenticationDomainParameterInfo());
    if (under(p, kPk, 1)) return take(ChipAuthenticationPublicKeyInfo());
    if (p == kTa) return take(TerminalAuthenticationInfo());
    if (p == kCi) return take(CardInfo());
    if (p == kPt) return take(PrivilegedTerminalInfo());
    return {};
}

}  // namespace

TEST(SecurityInfos, CardAccessDecodesAndEachInfoDecodesAgainAsItsType)
{
    const std::string file = securityInfos(allInfos());
    if (haveOpenssl()) {
        const std::string parsed = asn1parse(file);
        ASSERT_FALSE(parsed.empty()) << "openssl asn1parse refused the file";
        EXPECT_NE(parsed.find("http://card.example.test/info"), std::string::npos);
    }
    SecurityInfos infos;
    ASSERT_EQ(decode(infos, file), file.size());
    ASSERT_EQ(infos.size(), allInfos().size());
    std::multiset<std::string> kinds;
    for (const SecurityInfo& info : infos) {
        // data of an unregistered protocol stays raw, so the element encodes to its own octets
        ASSERT_EQ(info.requiredData.value, nullptr);
        const std::string der = encode(info);
        EXPECT_NE(std::find(allInfos().begin(), allInfos().end(), der), allInfos().end()) << toHex(der);
        kinds.insert(decodeAgain(info));
    }
    const std::multiset<std::string> expected = {"PACEInfo",
                                                 "PACEInfo",
                                                 "PACEDomainParameterInfo",
                                                 "ChipAuthenticationInfo",
                                                 "ChipAuthenticationDomainParameterInfo",
                                                 "ChipAuthenticationPublicKeyInfo",
                                                 "TerminalAuthenticationInfo",
                                                 "CardInfo",
                                                 "PrivilegedTerminalInfo",
                                                 "PasswordInfo"};
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(encode(infos), file);
}

TEST(SecurityInfos, FieldsOfTheSecondDecoding)
{
    PACEInfo pace;
    decode(pace, kPaceInfo);
    EXPECT_EQ(intOf(pace.version), 2);
    ASSERT_NE(pace.parameterId, nullptr);
    EXPECT_EQ(intOf(*pace.parameterId), 13);
    decode(pace, kPaceDh);
    EXPECT_EQ(pace.parameterId, nullptr);

    PACEDomainParameterInfo domain;
    decode(domain, kPaceDomain);
    EXPECT_EQ(dotted(domain.domainParameter.algorithm), kStandardized);
    ASSERT_NE(domain.domainParameter.parameters, nullptr);
    ASSERT_NE(domain.parameterId, nullptr);

    ChipAuthenticationPublicKeyInfo key;
    decode(key, kCaKey);
    EXPECT_EQ(dotted(key.chipAuthenticationPublicKey.algorithm.algorithm), "1.2.840.10045.2.1");
    EXPECT_EQ(key.chipAuthenticationPublicKey.subjectPublicKey.BitLen(), 65u * 8);
    ASSERT_NE(key.keyId, nullptr);

    TerminalAuthenticationInfo ta;
    decode(ta, kTaInfo);
    ASSERT_NE(ta.efCVCA, nullptr);
    EXPECT_EQ(toHex(octets(ta.efCVCA->fid)), "011C");

    CardInfo ci;
    decode(ci, kCardInfo);
    EXPECT_EQ(std::string(ci.urlCardInfo.c_str()), "http://card.example.test/info");
    ASSERT_NE(ci.optionalCardInfoData, nullptr);
    EXPECT_EQ(ci.optionalCardInfoData->choiceId, OptionalCardInfoData::efCardInfoCid);

    PrivilegedTerminalInfo pt;
    decode(pt, kPrivileged);
    EXPECT_EQ(pt.privilegedTerminalInfos.size(), 2u);

    PasswordInfo pwd;
    decode(pwd, kPasswordInfo);
    EXPECT_EQ(lastArc(dotted(pwd.protocol), kPwd.size()), 2);
    EXPECT_EQ(intOf(pwd.requiredPwdData.pwdIdPwdId), 3);
    ASSERT_NE(pwd.optionalPwdData, nullptr);
    const OptionalPwdData& o = *pwd.optionalPwdData;
    EXPECT_TRUE(o.pwdFlags.GetBit(0));
    EXPECT_FALSE(o.pwdFlags.GetBit(1));
    ASSERT_NE(o.resuming_Pwds, nullptr);
    EXPECT_EQ(o.resuming_Pwds->size(), 1u);
    ASSERT_NE(o.pwdType, nullptr);
    EXPECT_EQ(static_cast<long>(*o.pwdType), 2);
    ASSERT_NE(o.minLength, nullptr);
    EXPECT_EQ(intOf(*o.minLength), 6);
    EXPECT_EQ(o.storedLength, nullptr);
    ASSERT_NE(o.maxLength, nullptr);
    EXPECT_EQ(intOf(*o.maxLength), 8);
    ASSERT_NE(o.padChar, nullptr);
    EXPECT_EQ(toHex(octets(*o.padChar)), "FF");
    EXPECT_TRUE(o.extension.extList.empty());
}

TEST(SecurityInfos, RawDataAndStructuralErrors)
{
    // Any data, with or without optional data of any tag, comes back unchanged.
    const std::string a = seq(oid(kPace + ".2.2") + integer(2));
    const std::string b = seq(oid("1.3.6.1.4.1.99999.1") + tlvHex("A5", "0101FF") + tlvHex("04", "00"));
    const std::string c = seq(oid("1.3.6.1.4.1.99999.1") + tlvHex("31", "") + tlvHex("9F20", "AB"));
    for (const auto& der : {a, b, c}) expectRoundTrip<SecurityInfo>(der);

    expectDecodeError<SecurityInfo>(seq(oid(kPace) + integer(1) + integer(2) + integer(3)), 6005,
                                    "Length discrepancy on sequence");
    // content ends after the protocol: the set as a whole does not decode
    EXPECT_THROW(decode(*std::make_unique<SecurityInfo>(), seq(oid(kPace))), SNACC::SnaccException);
    EXPECT_THROW(decode(*std::make_unique<SecurityInfos>(), tlv("31", kPaceInfo + seq(oid(kPace)))),
                 SNACC::SnaccException);
    expectDecodeError<SecurityInfo>(seq(integer(1) + integer(2)), 6005,
                                    "SEQUENCE is missing non-optional root elmt (protocol)");

    // The registration table is shared: rsaEncryption selects NULL for the data.
    SecurityInfo rsa;
    decode(rsa, seq(oid("1.2.840.113549.1.1.1") + tlvHex("05", "")));
    ASSERT_NE(rsa.requiredData.value, nullptr);
    EXPECT_STREQ(rsa.requiredData.value->typeName(), "AsnNull");

    // version in constructed form is no INTEGER
    expectDecodeError<PACEInfo>(seq(oid(kPace + ".2.2") + tlv("22", integer(2))), 6005,
                                "SEQUENCE is missing non-optional root elmt (version)");
    expectDecodeError<CardInfo>(seq(oid(kCi) + tlv("16", "u") + tlv("31", "")), 6005, "Length discrepancy on sequence");
    OptionalCardInfoData alone;
    EXPECT_THROW(decode(alone, tlv("31", "")), SNACC::InvalidTagException);
    // a CHOICE without its alternative object is refused, not written
    OptionalCardInfoData empty;
    try {
        encode(empty);
        ADD_FAILURE() << "encoded";
    } catch (const SNACC::SnaccException& e) {
        EXPECT_EQ(e.m_errorCode, 6012);
        EXPECT_STREQ(e.what(), "Choice is empty");
    }
}

TEST(SecurityInfos, ListsAreReplacedAndBounded)
{
    // a second decoding into the same set replaces its elements
    SecurityInfos infos;
    decode(infos, securityInfos(allInfos()));
    decode(infos, securityInfos({kPaceInfo}));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(encode(infos), securityInfos({kPaceInfo}));
    // an element that claims more octets than there are, inside a set of INTEGERs
    const std::string huge = seq(tlvHex("03", "0700") + tlv("A0", fromHex("0284FFFFFFF0 01")));
    expectDecodeError<OptionalPwdData>(huge, 6005, "elmtLen requests for too much data");
    // an element that runs past the set's own length
    expectDecodeError<SecurityInfos>(fromHex("3103") + kPaceInfo, 6005);
}

// Unknown data whose nested lengths run far past the data, in each place where a card's
// EF.CardAccess reaches the runtime's reading of unknown elements: refused before allocating.
TEST(SecurityInfos, FarLengthsInUnknownDataAreRefusedBeforeAllocating)
{
    const char* const bodies[] = {
        "3084 7FFFFFFF 0084 7FFFFFF0",
        "3088 7FFFFFFFFFFFFFFF 0088 7FFFFFFFFFFFFFF0",
        "A080 3084 7FFFFFFF 0084 7FFFFFF0 0000",
    };
    for (const char* body : bodies) {
        const std::string element = fromHex(std::string("A980 ") + body + " 0000");
        const std::string unknown = "3080" + toHex(oid("1.3.6.1.4.1.99999.1") + element) + "0000";
        // the required data of an info of no known protocol, in the set and alone
        const std::string set = fromHex("3180" + unknown + "0000");
        // the elements a card appends to its password data
        const std::string pwd = fromHex("3080 03020780") + element + fromHex("0000");
        const std::string pwdInfo = fromHex("3080") + oid(kPwd + ".2") + seq(integer(3)) + pwd + fromHex("0000");
        const auto refused = [](auto obj, const std::string& der) {
            SCOPED_TRACE(toHex(der));
            asn1test::AllocationWatch watch;
            try {
                decode(obj, der);
                ADD_FAILURE() << "decoded";
            } catch (const SNACC::SnaccException& e) {
                // Where the runtime's length type has 4 octets (Windows), an 8-octet length is refused
                // as an overflow while it is read.
                if (sizeof(SNACC::AsnLen) >= 8 || std::string(e.what()) != "length overflow") {
                    EXPECT_EQ(e.m_errorCode, 6005);
                    EXPECT_STREQ(e.what(), "elmtLen requests for too much data");
                }
            } catch (const std::bad_alloc&) {
                ADD_FAILURE() << "the decoder asked for more than the limit";
            }
            EXPECT_LT(watch.largest(), std::size_t{1} << 20);
        };
        refused(SecurityInfos(), set);
        refused(SecurityInfo(), fromHex(unknown));
        refused(OptionalPwdData(), pwd);
        refused(PasswordInfo(), pwdInfo);
    }
}

TEST(SecurityInfos, SmallerTypes)
{
    FileID fid;
    expectRoundTrip<FileID>(seq(tlvHex("04", "3F0001")), &fid);
    SNACC::ConstraintFailList fails;
    fid.checkConstraints(&fails);
    EXPECT_TRUE(fails.empty());

    ExtCardInfoData none;
    expectRoundTrip<ExtCardInfoData>(fromHex("3000"), &none);
    EXPECT_EQ(none.efCardInfo, nullptr);
    EXPECT_EQ(none.envInfo, nullptr);
    // every component, envInfo TRUE and FALSE
    for (const char* env : {"FF", "00"}) {
        const std::string ext = tlv("A0", tlv("A2", seq(oid("0.4.0.127.0.7.3.1.2.1"))) + tlvHex("84", env));
        const std::string full = seq(tlv("A0", tlvHex("04", "011D")) + tlv("81", "2.2") + tlv("A2", "") +
                                     tlvHex("83", "05") + tlvHex("84", env));
        ExtCardInfoData all;
        expectRoundTrip<ExtCardInfoData>(full, &all);
        ASSERT_NE(all.envInfo, nullptr);
        EXPECT_EQ(static_cast<bool>(*all.envInfo), env[0] == 'F');
        (void)ext;
    }
    // CardInfo with the extended alternative [0]
    const std::string ci = seq(oid(kCi) + tlv("16", "u") + tlv("A0", tlv("83", fromHex("02"))));
    CardInfo card;
    expectRoundTrip<CardInfo>(ci, &card);
    ASSERT_NE(card.optionalCardInfoData, nullptr);
    EXPECT_EQ(card.optionalCardInfoData->choiceId, OptionalCardInfoData::extCardInfoDataCid);

    PasswordType t;
    EXPECT_STREQ(t.typeName(), "AsnEnum");
    std::unique_ptr<SNACC::AsnType> clone(t.Clone());
    EXPECT_STREQ(clone->typeName(), "AsnEnum");

    // only pwdFlags: nothing after the BIT STRING
    OptionalPwdData flags;
    expectRoundTrip<OptionalPwdData>(seq(tlvHex("03", "0700")), &flags);
}

// Cards of later versions add elements to the password data; they must not make the password
// info (or the whole EF.CardAccess) undecodable.
TEST(SecurityInfos, PasswordDataKeepsElementsAddedByTheCard)
{
    struct Case
    {
        std::string der;
        std::size_t kept;
        bool minLength;
    } cases[] = {
        // an unknown [9] before minLength: it and everything after it are kept, in order
        {seq(tlvHex("03", "0700") + tlvHex("89", "01") + tlvHex("84", "04")), 2, false},
        // after padChar
        {seq(tlvHex("03", "0700") + tlvHex("84", "04") + tlvHex("87", "FF") + tlvHex("88", "0102") +
             tlv("BF1F", integer(7))),
         2, true},
        // a constructed unknown element in the middle
        {seq(tlvHex("03", "0700") + tlv("A0", integer(1)) + tlv("AA", integer(5)) + tlvHex("86", "0C")), 2, false},
    };
    for (const auto& c : cases) {
        OptionalPwdData o;
        expectRoundTrip<OptionalPwdData>(c.der, &o);
        EXPECT_EQ(o.extension.extList.size(), c.kept);
        EXPECT_EQ(o.minLength != nullptr, c.minLength);
        // the info that holds it, and a card access file with it, decode as well
        const std::string info = seq(oid(kPwd + ".1") + seq(integer(1)) + c.der);
        PasswordInfo pi;
        expectRoundTrip<PasswordInfo>(info, &pi);
        SecurityInfos set;
        const std::string file = securityInfos({kPaceInfo, info});
        ASSERT_EQ(decode(set, file), file.size());
        EXPECT_EQ(set.size(), 2u);
    }
    // indefinite length: the kept element ends at the end-of-contents
    OptionalPwdData indef;
    const std::string in = "3080 03020700 890101 0000";
    EXPECT_EQ(decodeHex(indef, in), fromHex(in).size());
    EXPECT_EQ(indef.extension.extList.size(), 1u);
    EXPECT_EQ(encodeHex(indef),
              "3007030207008901"
              "01");
    // an element running past the length is still an error
    EXPECT_THROW(decodeHex(*std::make_unique<OptionalPwdData>(), "3007 03020700 8903 01"), SNACC::SnaccException);
}
