// Biometric information and header templates: component order, mandatory components, the tags
// of both forms, the DER order on encoding, and the template a new object gives.
#include <gtest/gtest.h>

#include "scframework/framework-asn1/framework-asn1-iso19785/src/cbeff-smartcard-bido.h"
#include "tests/asn1-modules/Der.h"

using namespace asn1mod;
using namespace scframework::cbeff_smartcard;

namespace {

// Header content without an outer tag; the tests wrap it as A1. The tags ascend, so these 14
// octets are already in DER order and can be compared with the encoder's output as they stand.
const std::string kHeader = tlvHex("81", "02") + tlvHex("82", "01") + tlvHex("87", "0101") + tlvHex("88", "0005");

std::string bit(const std::string& content)
{
    return tlv("7F60", content);
}

// Folds the octets big-endian, so 01 01 gives 257 and an empty string gives 0. The cast to
// unsigned char matters where char is signed: 0x91 would otherwise be sign-extended and set every
// higher bit.
unsigned long number(const SNACC::AsnOcts& o)
{
    unsigned long v = 0;
    for (std::size_t i = 0; i < o.Len(); ++i) v = (v << 8) | static_cast<unsigned char>(o.c_str()[i]);
    return v;
}

}  // namespace

TEST(BiometricTemplate, FieldsTheMappingReadsInAnyOrder)
{
    const std::string inOrder = bit(tlvHex("83", "91") + tlv("A1", kHeader));
    const std::string headerFirst = bit(tlv("A1", kHeader) + tlvHex("83", "91"));
    for (const auto& der : {inOrder, headerFirst}) {
        SCOPED_TRACE(toHex(der));
        BiometricInformationTemplate t;
        EXPECT_EQ(decode(t, der), der.size());
        ASSERT_NE(t.referenceDataQualifier, nullptr);
        EXPECT_EQ(number(*t.referenceDataQualifier), 0x91u);
        ASSERT_NE(t.biometricHeaderTemplate.bdbBiometricType, nullptr);
        EXPECT_EQ(number(*t.biometricHeaderTemplate.bdbBiometricType), 2u);
        ASSERT_NE(t.biometricHeaderTemplate.bdbBiometricSubType, nullptr);
        EXPECT_EQ(number(*t.biometricHeaderTemplate.bdbBiometricSubType), 1u);
        // A new template starts with this pointer set, as EncodingOrderAndNewTemplates asserts, so
        // null here means that decoding also removes a default the input lacks.
        EXPECT_EQ(t.biometricHeaderTemplate.patronHeaderVersion, nullptr);  // not sent, not invented
        // DER order: the header (A1) before the qualifier (83)
        EXPECT_EQ(encode(t), bit(tlv("A1", kHeader) + tlvHex("83", "91")));
    }
    // constructed forms of the primitive tags are accepted
    BiometricInformationTemplate cons;
    // A3 is tag 83 with the constructed bit, so its value comes as an inner OCTET STRING segment,
    // 04 01 91.
    const std::string c = bit(tlv("A3", tlvHex("04", "91")) + tlv("A1", kHeader));
    EXPECT_EQ(decode(cons, c), c.size());
}

TEST(BiometricTemplate, MandatoryComponentsAndTags)
{
    const std::string noType = tlvHex("81", "02") + tlvHex("87", "0101");
    // Like the header above, this one lacks 88; the second 87 does not stand in for it.
    const std::string ownerTwice = tlvHex("87", "0101") + tlvHex("87", "0102");
    for (const auto& h : {noType, ownerTwice}) {
        expectDecodeError<BiometricHeaderTemplate>(tlv("31", h), 6005, "non-optional SET element missing",
                                                   "BiometricHeaderTemplate::BDecContent");
        // The same error surfaces through the outer decoder, and the first call stack entry still
        // names the header's function, where the element was missed.
        expectDecodeError<BiometricInformationTemplate>(bit(tlv("A1", h)), 6005, "non-optional SET element missing",
                                                        "BiometricHeaderTemplate::BDecContent");
    }
    expectDecodeError<BiometricInformationTemplate>(bit(tlvHex("83", "91")), 6005, "non-optional SET element missing",
                                                    "BiometricInformationTemplate::BDecContent");
    // An unknown tag among the components fails with 6003 inside BDecContent, while a wrong outer
    // tag, as in the next two checks, fails with 6003 already in BDec.
    expectDecodeError<BiometricInformationTemplate>(bit(tlv("A1", kHeader) + tlvHex("84", "00")), 6003, nullptr,
                                                    "BiometricInformationTemplate::BDecContent");
    expectDecodeError<BiometricInformationTemplate>(tlv("7F61", tlv("A1", kHeader)), 6003, nullptr,
                                                    "BiometricInformationTemplate::BDec");
    expectDecodeError<BiometricHeaderTemplate>(tlv("A1", kHeader), 6003, nullptr, "BiometricHeaderTemplate::BDec");
}

TEST(BiometricTemplate, EncodingOrderAndNewTemplates)
{
    // a header with every component is written 80..88, 90, 91
    const std::string all = tlvHex("80", "0101") + tlvHex("81", "08") + tlvHex("82", "00") + tlvHex("83", "20250101") +
                            tlv("84", "Maker") + tlvHex("85", "01") + tlvHex("86", "07") + tlvHex("87", "0101") +
                            tlvHex("88", "0005") + tlvHex("90", "01") + tlvHex("91", "AA");
    BiometricHeaderTemplate h;
    expectRoundTrip<BiometricHeaderTemplate>(tlv("31", all), &h);
    ASSERT_NE(h.birCreator, nullptr);

    // a template with every component: 53, 7F2E, 80, A1, 83
    BiometricInformationTemplate full;
    const std::string external = tlv("7F2E", oid("1.2.3") + tlv("81", "x"));
    // DER sorts a SET by tag class and number: the application tags 53 and 7F2E come before the
    // context tags, and A1 precedes 83 because its number is 1, the constructed bit not counting.
    const std::string content =
        tlvHex("53", "CAFE") + external + tlvHex("80", "01") + tlv("A1", kHeader) + tlvHex("83", "91");
    const std::string shuffled =
        bit(tlvHex("83", "91") + tlv("A1", kHeader) + tlvHex("80", "01") + external + tlvHex("53", "CAFE"));
    EXPECT_EQ(decode(full, shuffled), shuffled.size());
    EXPECT_EQ(encode(full), bit(content));

    // the template the PKCS#15 mapping builds for a card: qualifier, type, empty owner and format
    BiometricInformationTemplate built;
    ASSERT_NE(built.biometricHeaderTemplate.patronHeaderVersion, nullptr);
    EXPECT_EQ(encode(built.biometricHeaderTemplate), tlv("31", fromHex("8000 8700 8800")));
    built.referenceDataQualifier = new SNACC::AsnOcts("\x91", 1);
    built.biometricHeaderTemplate.bdbBiometricType = new SNACC::AsnOcts("\x10", 1);
    // An empty object still counts as present and is written as 82 00; a null pointer would leave
    // 82 out.
    built.biometricHeaderTemplate.bdbBiometricSubType = new SNACC::AsnOcts;
    delete built.biometricHeaderTemplate.patronHeaderVersion;
    // Null makes the encoder omit 80; left as it was, the pointer would refer to the object just
    // deleted.
    built.biometricHeaderTemplate.patronHeaderVersion = nullptr;
    EXPECT_EQ(encodeHex(built), toHex(bit(tlv("A1", fromHex("810110 8200 8700 8800")) + tlvHex("83", "91"))));
    BiometricInformationTemplate again;
    // The new object begins with the default version, so the round trip would show a stray 80 00
    // if decoding kept it.
    expectRoundTrip<BiometricInformationTemplate>(encode(built), &again);
}
