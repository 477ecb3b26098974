// Selected attribute types and O/R addresses: the cases of directory strings, search guides and
// criteria (with their nesting bound), postal and telex values, the registrations by OID and by
// INTEGER, and the SET and CHOICE forms of the O/R address module.
#include <gtest/gtest.h>

#include "scframework/framework-asn1/framework-asn1-common/src/X509Registrations.h"
#include "scframework/framework-asn1/framework-asn1-common/src/authenticationframework.h"
#include "scframework/framework-asn1/framework-asn1-common/src/certificateextensionsdef.h"
#include "scframework/framework-asn1/framework-asn1-common/src/oraddress.h"
#include "scframework/framework-asn1/framework-asn1-common/src/selectedattributetypes.h"
#include "tests/asn1-modules/Der.h"

using namespace asn1mod;
using namespace scframework::asn1;

namespace {

// Puts the SEQUENCE tag and length around components that are already complete encodings, so
// nested values are built from the inside out.
std::string seq(const std::string& c)
{
    return tlv("30", c);
}

// Decoding and constraint checking are separate steps: decode accepts a value of the wrong size or
// alphabet, and only checkConstraints adds an entry to the list. An empty list therefore means
// that every constraint checked was met.
bool constraintsHold(const SNACC::AsnType& t)
{
    SNACC::ConstraintFailList fails;
    t.checkConstraints(&fails);
    return fails.empty();
}

// The prototype the OID-keyed table holds for `dotted`, found by decoding an AlgorithmIdentifier.
std::string registeredType(const std::string& dottedOid, const std::string& value)
{
    AlgorithmIdentifier a;
    // The value must carry an encoding that the registered type accepts, because decoding goes by
    // that type as soon as the OID is found in the table.
    decode(a, seq(oid(dottedOid) + value));
    // An OID with no entry leaves the inner value null, which gives the empty string here, the
    // same result as absent parameters.
    return a.parameters && a.parameters->value ? a.parameters->value->typeName() : "";
}

// A criteria item with alternative number n: a constructed context tag around an attribute type
// OID. For n = 4 the octets are A4 05 06 03 55 04 03. The tag goes through toHex because tlv takes
// it as hex text, and n has to stay below 31 to fit a one-octet tag.
std::string item(int n)
{
    return tlv(toHex(std::string(1, static_cast<char>(0xA0 + n))), oid("2.5.4.3"));
}

}  // namespace

TEST(DirectoryString, AlternativesByTag)
{
    // Input and expected output are separate because they differ in one case: tag 33 is a
    // PrintableString in constructed form, whose segments P1 and P2 are joined and written back as
    // the primitive 13 with P1P2.
    struct Case
    {
        std::string in, out;
        int choice;
    } cases[] = {
        {tlv("14", "T"), tlv("14", "T"), 0},
        {tlv("13", "P"), tlv("13", "P"), 1},
        {tlv("33", tlv("04", "P1") + tlv("04", "P2")), tlv("13", "P1P2"), 1},
        {tlvHex("1C", "00000041"), tlvHex("1C", "00000041"), 2},
        {tlvHex("1E", "0041"), tlvHex("1E", "0041"), 3},
        {tlv("0C", "\xC3\xA9"), tlv("0C", "\xC3\xA9"), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toHex(c.in));
        DirectoryString d;
        // The returned count has to equal the input size, which shows that the segments and the
        // length octets were consumed too.
        EXPECT_EQ(decode(d, c.in), c.in.size());
        EXPECT_EQ(static_cast<int>(d.choiceId), c.choice);
        EXPECT_EQ(encode(d), c.out);
    }
    // Tag 16 is an IA5String, which is none of the five alternatives, so the choice itself refuses
    // it.
    expectDecodeError<DirectoryString>(tlv("16", "x"), 6003, nullptr, "DirectoryString::BDecContent()");
    // a printable value outside the alphabet decodes; the check reports it
    DirectoryString bad;
    decode(bad, tlv("13", "a@b"));
    EXPECT_FALSE(constraintsHold(bad));
    TelexNumber telex;
    expectRoundTrip<TelexNumber>(seq(tlv("13", "123") + tlv("13", std::string(40, '7')) + tlv("13", "AB")), &telex);
    EXPECT_TRUE(constraintsHold(telex));
    // With two strings for three mandatory components, the first two are filled in order and the
    // error names the third.
    expectDecodeError<TelexNumber>(seq(tlv("13", "1") + tlv("13", "2")), 6005,
                                   "SEQUENCE is missing non-optional root elmt (answerback)",
                                   " TelexNumber::BDecContent");
}

TEST(Criteria, NestingRoundTripsUpToItsBound)
{
    // not(not(type)): A3 A3 A0 around the item; and() with no element
    const std::string notNot = tlv("A3", tlv("A3", tlv("A0", item(0))));
    // An "and" holds a SET OF, and a set with no members is accepted: the octets are A1 02 31 00.
    const std::string emptyAnd = tlv("A1", tlv("31", ""));
    const std::string orOfTwo = tlv("A2", tlv("31", tlv("A0", item(1)) + tlv("A0", item(4))));
    for (const auto& der : {notNot, emptyAnd, orOfTwo}) expectRoundTrip<Criteria>(der);
    // The alternatives end at A3, so A4 matches none. The next two cases have a known outer tag
    // but a wrong one inside: a SEQUENCE where the SET OF belongs, and an OCTET STRING where the
    // OID belongs.
    expectDecodeError<Criteria>(tlv("A4", item(0)), 6003, nullptr, "Criteria::BDecContent()");
    expectDecodeError<Criteria>(tlv("A1", tlv("30", "")), 6003, nullptr, "Criteria::BDecContent()");
    expectDecodeError<CriteriaItem>(tlv("A0", tlv("04", "")), 6003, nullptr, "CriteriaItem::BDecContent()");

    // nested "not" to a depth: within the bound it decodes, past it decoding refuses cleanly
    auto nested = [](unsigned levels) {
        // The innermost "type" alternative is a Criteria as well, so n levels of "not" give n + 1
        // nested Criteria. That is why kMaxCriteriaDepth - 1 is the last value to pass and
        // kMaxCriteriaDepth the first to fail.
        std::string d = tlv("A0", item(2));
        for (unsigned i = 0; i < levels; ++i) d = tlv("A3", d);
        return d;
    };
    expectRoundTrip<Criteria>(nested(kMaxCriteriaDepth - 1));
    expectDecodeError<Criteria>(nested(kMaxCriteriaDepth), 6005, "Criteria nested too deeply");
    // deep enough to overflow the stack without the bound (indefinite lengths, so it is cheap to
    // build); the counter is back at zero after it
    constexpr int kDeep = 50000;
    std::string deep;
    // Each A3 80 opens a level without stating its length, so levels can be appended. With
    // definite lengths every level would need the size of all that it encloses, and the string
    // would be rebuilt 50000 times.
    for (int i = 0; i < kDeep; ++i) deep += fromHex("A380");
    deep += tlv("A0", item(2));
    // Every indefinite length opened above needs its own pair of end-of-contents octets.
    for (int i = 0; i < kDeep; ++i) deep += fromHex("0000");
    expectDecodeError<Criteria>(deep, 6005, "Criteria nested too deeply");
    // The depth outlives a single decode, so each level entered has to be left again even when
    // decoding fails. A count left behind would make later, shallow values hit the bound too
    // early.
    EXPECT_EQ(CriteriaNestingGuard::depth(), 0u);
    // the same through "and" sets and inside a Guide
    std::string viaSets = tlv("A0", item(0));
    // Every round adds one Criteria and its SET OF, so the nesting ends at twice the bound. This
    // shows that the limit holds for recursion through set elements and not just through "not".
    for (unsigned i = 0; i < 2 * kMaxCriteriaDepth; ++i) viaSets = tlv("A1", tlv("31", viaSets));
    expectDecodeError<Criteria>(viaSets, 6005, "Criteria nested too deeply");
    expectDecodeError<Guide>(tlv("31", tlv("A1", nested(kMaxCriteriaDepth + 3))), 6005, "Criteria nested too deeply");
}

TEST(Guide, SetAndSequenceForms)
{
    const std::string cls = tlv("A0", oid("2.5.6.6"));
    // Criteria is a CHOICE, so its context tag is explicit: A1 encloses the A0 of the "type"
    // alternative, which encloses the A0 of the item.
    const std::string crit = tlv("A1", tlv("A0", item(0)));
    Guide g;
    const std::string reversed = tlv("31", crit + cls);
    // A SET may arrive with its components in any order, but encoding sorts them by tag, so A1
    // before A0 comes back as A0 before A1.
    EXPECT_EQ(decode(g, reversed), reversed.size());
    EXPECT_EQ(encode(g), tlv("31", cls + crit));
    expectDecodeError<Guide>(tlv("31", cls), 6005, "non-optional SET element missing", "Guide::BDecContent");

    EnhancedGuide e;
    expectRoundTrip<EnhancedGuide>(seq(cls + crit), &e);
    // Decoding drops the default that the constructor sets: a null subset means the field was not
    // in the input, and whoever reads it has to apply the default of 1.
    EXPECT_EQ(e.subset, nullptr);  // absent stays absent
    EnhancedGuide two;
    expectRoundTrip<EnhancedGuide>(seq(cls + crit + tlv("A2", integer(2))), &two);
    // The last five octets are the explicit tag A2 03 around the INTEGER 02 01 02.
    EXPECT_EQ(toHex(encode(two).substr(encode(two).size() - 5)), "A203020102");
    EnhancedGuide fresh;
    // Unlike a decoded value without the field, a newly constructed one holds the default
    // explicitly.
    ASSERT_NE(fresh.subset, nullptr);
    EXPECT_EQ(intOf(*fresh.subset), 1);
    decode(fresh.objectClass, oid("2.5.6.6"));
    decode(fresh.criteria, tlv("A0", item(0)));
    EXPECT_EQ(encode(fresh), seq(cls + crit));  // the default is left out
    // Tag 22 is INTEGER with the constructed bit set, a form that type does not have, so it is
    // refused although its content is a valid INTEGER.
    expectDecodeError<EnhancedGuide>(seq(cls + crit + tlv("A2", tlv("22", integer(2)))), 6003);
    expectDecodeError<EnhancedGuide>(seq(crit), 6005, "SEQUENCE is missing non-optional root elmt (objectClass)");

    TeletexNonBasicParameters none;
    // All components are optional, so an empty SET is a complete value and the members stay null.
    expectRoundTrip<TeletexNonBasicParameters>(fromHex("3100"), &none);
    EXPECT_EQ(none.page_formats, nullptr);

    PostalAddress seven;
    std::string lines;
    for (int i = 0; i < 7; ++i) lines += tlv("13", "L" + std::to_string(i));
    // Decoding keeps all seven lines in order and neither refuses nor cuts the list.
    expectRoundTrip<PostalAddress>(seq(lines), &seven);
    EXPECT_EQ(seven.size(), 7u);
}

TEST(SelectedAttributeTypes, Registrations)
{
    EXPECT_GT(registerX509AnyTypes(), 0);
    EXPECT_EQ(registeredType("2.5.4.3", tlv("13", "x")), "DirectoryString");
    // The first content octet of a BIT STRING is its number of unused bits, here 0, and 80 is the
    // single data octet.
    EXPECT_EQ(registeredType("2.5.4.45", tlvHex("03", "0080")), "AsnBits");
    EXPECT_EQ(registeredType("2.5.4.14", tlv("31", tlv("A1", tlv("A0", item(0))))), "Guide");
    EXPECT_EQ(registeredType("2.5.4.6", tlv("13", "FI")), "PrintableString");
    EXPECT_EQ(registeredType("0.9.2342.19200300.100.1.25", tlv("16", "example")), "IA5String");
    // The outer SEQUENCE is the type itself and the inner empty one is a name without any parts;
    // the unique identifier is left out.
    EXPECT_EQ(registeredType("2.5.4.50", seq(seq(""))), "NameAndOptionalUID");
    EXPECT_EQ(registeredType("2.5.4.65", tlv("13", "x")), "");  // registered by no module
}

TEST(ORAddress, StandardAttributesAndChoices)
{
    const std::string country = tlv("61", tlv("13", "FI"));
    const std::string admd = tlv("62", tlv("13", " "));
    // A2 is explicit because the private domain name is a CHOICE, whereas plain strings such as
    // the 80 and 83 components carry implicit tags that replace their own.
    const std::string prmd = tlv("A2", tlv("13", "Tessel"));
    const std::string person = tlv("A5", tlv("80", "Doe") + tlv("81", "Jo") + tlv("82", "J"));
    const std::string units = tlv("A6", tlv("13", "Cards"));
    // The components must be in the order of the type's definition, which is not the order of
    // their tag numbers: the two APPLICATION tags 61 and 62 lead.
    const std::string std = seq(country + admd + tlv("80", "12345") + prmd + tlv("83", "Org") + person + units);
    const std::string dda = seq(seq(tlv("13", "t") + tlv("13", "v")));
    const std::string ext = tlv("31", seq(tlvHex("80", "01") + tlv("A1", tlv("13", "ABC"))));
    ORAddress full;
    expectRoundTrip<ORAddress>(seq(std + dda + ext), &full);
    ASSERT_NE(full.extensionAttributes, nullptr);
    const ExtensionAttribute& e = full.extensionAttributes->front();
    // A non-null value shows that the INTEGER 1 was found in the table; without an entry the
    // octets would be kept undecoded.
    ASSERT_NE(e.extensionAttributeValue.value, nullptr);
    EXPECT_STREQ(e.extensionAttributeValue.value->typeName(), "PrintableString");
    // as the x400Address of a general name
    expectRoundTrip<GeneralName>(tlv("A3", std + dda + ext));

    StandardAttributes empty;
    expectRoundTrip<StandardAttributes>(fromHex("3000"), &empty);
    EXPECT_EQ(printed(empty), "{ -- SEQUENCE --\n\n}\n");
    // After 83 the decoder is past the place for 80. As every component is optional, nothing is
    // missing, and the error comes from the octets left over at the end.
    expectDecodeError<StandardAttributes>(seq(tlv("83", "Org") + tlv("80", "1")), 6005,
                                          "Length discrepancy on sequence");

    // CountryName: APPLICATION 1, definite and indefinite, not primitive
    CountryName c;
    expectRoundTrip<CountryName>(country, &c);
    EXPECT_EQ(c.choiceId, CountryName::iso3166Alpha2CodeCid);
    const std::string indef = fromHex("6180") + tlv("13", "FI") + fromHex("0000");
    EXPECT_EQ(decode(c, indef), indef.size());
    // 41 is the same APPLICATION 1 with the constructed bit clear, and an explicit tag has to be
    // constructed.
    expectDecodeError<CountryName>(tlv("41", "FI"), 6003, nullptr, "CountryName::BDec");
    StandardAttributes indefCountry;
    // The definite length 08 counts the whole inner value: two octets of header, four of string
    // and two of end-of-contents.
    const std::string sa = fromHex("3008") + indef;
    EXPECT_EQ(decode(indefCountry, sa), sa.size());
    ASSERT_NE(indefCountry.countryName, nullptr);
}

TEST(ORAddress, SetsAndTheirOrder)
{
    // PersonalName: all three mandatory components
    for (const std::string& bad : {tlv("31", tlv("80", "Doe")), tlv("31", tlv("80", "Doe") + tlv("81", "Jo")),
                                   tlv("31", tlv("80", "Doe") + tlv("80", "Roe") + tlv("81", "Jo"))}) {
        // The third input has three components but repeats 80 and lacks 82, so counting the
        // elements is not enough to prove a set complete.
        expectDecodeError<PersonalName>(bad, 6005, "non-optional SET element missing", "PersonalName::BDecContent");
    }
    PersonalName p;
    const std::string shuffled = tlv("31", tlv("82", "J") + tlv("80", "Doe") + tlv("81", "Jo"));
    EXPECT_EQ(decode(p, shuffled), shuffled.size());
    EXPECT_EQ(encode(p), tlv("31", tlv("80", "Doe") + tlv("81", "Jo") + tlv("82", "J")));
    PersonalName built;
    built.surname = "Doe";
    // Mandatory strings that were never assigned are still written, with length zero, so the
    // encoding has all three components.
    EXPECT_EQ(encode(built), tlv("31", tlv("80", "Doe") + tlv("81", "") + tlv("82", "")));

    TeletexPersonalName t;
    expectRoundTrip<TeletexPersonalName>(tlv("31", tlv("80", "Doe")), &t);
    EXPECT_EQ(t.given_name, nullptr);

    // DER orders the components of a SET by tag: the SEQUENCE OF (universal 16) comes before the
    // TeletexString (universal 20)
    const std::string lines = seq(tlv("13", "Main 1"));
    const std::string teletex = tlv("14", "Box 2");
    UnformattedPostalAddress u;
    expectRoundTrip<UnformattedPostalAddress>(tlv("31", lines + teletex), &u);
    UnformattedPostalAddress reversed;
    const std::string rev = tlv("31", teletex + lines);
    EXPECT_EQ(decode(reversed, rev), rev.size());
    EXPECT_EQ(encode(reversed), tlv("31", lines + teletex));

    PDSParameter pds;
    expectRoundTrip<PDSParameter>(tlv("31", tlv("13", "P") + tlv("14", "T")), &pds);
}

TEST(ORAddress, ExtensionAttributesByType)
{
    // The type argument is the raw content of an implicitly tagged INTEGER, while the value is a
    // complete encoding inside the explicit A1.
    auto attr = [](const std::string& type, const std::string& value) {
        return seq(tlv("80", type) + tlv("A1", value));
    };
    ExtensionAttribute cn;
    expectRoundTrip<ExtensionAttribute>(attr("\x01", tlv("13", "ABC")), &cn);
    // Casting to a reference throws if the table chose another type, so a wrong registration
    // cannot go unnoticed.
    EXPECT_EQ(std::string(dynamic_cast<SNACC::PrintableString&>(*cn.extensionAttributeValue.value).c_str()), "ABC");
    // Neither 24 nor 0 has a registered type. The value then stays null, yet the octets are kept
    // and encoded again unchanged. The zero octet is built by count because a "\0" literal would
    // convert to an empty string.
    for (const std::string& type : {std::string("\x18"), std::string(1, '\0')}) {
        ExtensionAttribute raw;
        expectRoundTrip<ExtensionAttribute>(attr(type, tlv("13", "ABC")), &raw);
        EXPECT_EQ(raw.extensionAttributeValue.value, nullptr);
    }
    // Leniency ends where a type is registered: 4 has one, so a value with the wrong tag is an
    // error and is not kept as raw octets.
    expectDecodeError<ExtensionAttribute>(attr("\x04", seq("")), 6003);
    // A0 marks an explicitly tagged type where 80 is expected, so the mandatory first component
    // counts as missing.
    expectDecodeError<ExtensionAttribute>(seq(tlv("A0", integer(1)) + tlv("A1", tlv("13", "A"))), 6005,
                                          "SEQUENCE is missing non-optional root elmt (extensionAttributeType)");
    // 22: extended network address, by its first octet
    ExtensionAttribute e164;
    expectRoundTrip<ExtensionAttribute>(attr("\x16", seq(tlv("80", "358"))), &e164);
    EXPECT_EQ(dynamic_cast<ExtendedNetworkAddress&>(*e164.extensionAttributeValue.value).choiceId,
              ExtendedNetworkAddress::e1634AddressCid);
    ExtensionAttribute psap;
    // Here 22 selects the other alternative: A0 stands for the PSAP address, while the SEQUENCE
    // tag 30 above led to the E.163/E.164 form.
    expectRoundTrip<ExtensionAttribute>(attr("\x16", tlv("A0", tlv("A3", tlv("31", tlv("04", "x"))))), &psap);
    EXPECT_EQ(dynamic_cast<ExtendedNetworkAddress&>(*psap.extensionAttributeValue.value).choiceId,
              ExtendedNetworkAddress::psapAddressCid);
    expectDecodeError<ExtensionAttribute>(attr("\x16", tlv("31", "")), 6003);
    // 23: terminal type, a plain INTEGER
    ExtensionAttribute term;
    expectRoundTrip<ExtensionAttribute>(attr("\x17", integer(3)), &term);
    EXPECT_STREQ(term.extensionAttributeValue.value->typeName(), "AsnInt");
}

TEST(ORAddress, SizeConstraints)
{
    X121Address x;
    // Sixteen digits are one more than ub_x121_address_length, which is 15.
    x = std::string(16, '1').c_str();
    EXPECT_FALSE(constraintsHold(x));
    CountryName c;
    decode(c, tlv("61", tlv("13", "FIN")));
    EXPECT_FALSE(constraintsHold(c));
    PhysicalDeliveryCountryName pc;
    decode(pc, tlv("13", "FIN"));
    EXPECT_FALSE(constraintsHold(pc));
    PersonalName p;
    // Surname and given name are short, so the failure comes from the six initials, which shows
    // that checking a SET reaches into its components.
    decode(p, tlv("31", tlv("80", "Doe") + tlv("81", "Jo") + tlv("82", "ABCDEF")));
    EXPECT_FALSE(constraintsHold(p));
    PrivateDomainName empty;
    // The empty strings here and in the next case are reported as no failure, so do not rely on
    // this check to reject a missing name or type.
    decode(empty, tlv("13", ""));
    EXPECT_TRUE(constraintsHold(empty));
    DomainDefinedAttribute dda;
    decode(dda, seq(tlv("13", "") + tlv("13", "v")));
    EXPECT_TRUE(constraintsHold(dda));
    TeletexDomainDefinedAttribute tdda;
    // Five hundred characters also pass, so no upper length is enforced on this teletex component.
    decode(tdda, seq(tlv("14", std::string(500, 'T')) + tlv("14", "v")));
    EXPECT_TRUE(constraintsHold(tdda));
}

TEST(ValueConstants, ModulesDefineThemInOrder)
{
    EXPECT_EQ(intOf(ub_directory_string), 256);
    const SNACC::AsnInt* codes[] = {
        &common_name,  &teletex_common_name, &pds_name, &unformatted_postal_address, &extended_network_address,
        &terminal_type};
    const long expected[] = {1, 2, 7, 16, 22, 23};
    // The arrays are paired by position and the loop runs over the first, so a constant added
    // there needs its expected number at the same index.
    for (std::size_t i = 0; i < std::size(codes); ++i) EXPECT_EQ(intOf(*codes[i]), expected[i]);
    const SNACC::AsnInt* bounds[] = {&ub_integer_options, &ub_x121_address_length, &ub_pds_physical_address_lines,
                                     &ub_unformatted_address_length, &ub_e163_4_sub_address_length};
    const long expectedBounds[] = {256, 15, 6, 180, 40};
    for (std::size_t i = 0; i < std::size(bounds); ++i) EXPECT_EQ(intOf(*bounds[i]), expectedBounds[i]);
    // minimal two's-complement content octets: 256 takes two octets, 128 takes two (sign octet)
    EXPECT_EQ(ub_integer_options.length(), 2u);
    EXPECT_EQ(ub_domain_defined_attribute_value_length.length(), 2u);
    EXPECT_EQ(ub_x121_address_length.length(), 1u);
}
