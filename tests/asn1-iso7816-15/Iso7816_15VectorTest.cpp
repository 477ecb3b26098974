// Tables of DER vectors for the generated cryptographic information types: decode, re-encode
// byte for byte (or to the distinguished form given), and the decoder's refusals.
#include <gtest/gtest.h>

#include "DerTestSupport.h"

using namespace scframework::iso7816_15;
using namespace iso7816_15_test;

namespace {

// One row of a vector table, in one of three modes. With out and error both null the input must
// come back byte for byte. With out set the input is valid but not in distinguished form, and the
// re-encoding must equal out. With error set decoding must fail, and out plays no part. The struct
// is an aggregate, so rows fill the members by position: swapping the last two values turns an
// expected encoding into an expected error.
struct Vector
{
    const char* name;
    // Holds an instantiation such as run<Path>. The type under test is fixed inside the function,
    // so rows for unrelated types share one array and one checking loop.
    RoundTrip (*run)(const Bytes&);
    // Hex text that check() turns into octets with hex(). Length octets are written by hand, so a
    // change to the content means correcting each enclosing length as well.
    const char* in;
    // Needed where decoding loses a freedom that BER allows: an indefinite length, a string in
    // segments, or a default value written out. For example 30 80 04 02 3F 00 00 00 comes back as
    // 30 04 04 02 3F 00, with a counted length and no end-of-contents octets.
    const char* out;    ///< expected re-encoding; nullptr: the input itself
    // Matched as a substring, so a row can quote a whole message or just the name of the type that
    // refuses. Being non-null is what marks a row as a refusal.
    const char* error;  ///< part of the expected error text; nullptr: decoding must work
};

// Gives every type a function with exactly the signature of Vector::run, so that a row can name
// its type as run<T>. A new type needs no code here as long as roundTrip<T> compiles for it.
template <class T>
RoundTrip run(const Bytes& in)
{
    return roundTrip<T>(in);
}

// Runs a table row by row. The checks are EXPECT and not ASSERT, so a failing row is reported and
// the following rows still run. A refusal is judged by its empty re-encoding and its error text, a
// success by the decoded flag, the octets consumed and the re-encoding.
void check(const Vector* vectors, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const Vector& v = vectors[i];
        // The trace lives until the end of the iteration, so a failure raised anywhere below
        // carries the name of its own row and not that of an earlier one.
        SCOPED_TRACE(v.name);
        // Kept in a variable because it serves three times: as input to the decoder, as the length
        // that must be consumed, and as the expected output when out is null.
        const Bytes in = hex(v.in);
        const RoundTrip r = v.run(in);
        if (v.error != nullptr) {
            // A refused input must not yield an encoding. If it does, the message shows what it
            // was decoded to, which tells which element was wrongly accepted.
            EXPECT_TRUE(r.reencoded.empty()) << v.name << ": decoded to " << toHex(r.reencoded);
            // Checking the text as well as the failure pins the reason. Without it a row with a
            // mistyped length octet would still pass, refused for something other than what its
            // name says.
            EXPECT_NE(r.error.find(v.error), std::string::npos) << v.name << ": error was: " << r.error;
            // Leaves before the success checks, which would fail for a refused input; out and the
            // consumed length are therefore not looked at in these rows.
            continue;
        }
        EXPECT_TRUE(r.decoded) << v.name << ": " << r.error;
        // Catches a decoder that builds the right value but stops early. For 30 80 04 02 3F 00 00
        // 00 the count must be 8, including the two end-of-contents octets, although the
        // re-encoding has just 6 octets. In a file of several entries a short count would make the
        // next read start in the wrong place.
        EXPECT_EQ(r.used, in.size()) << v.name;
        // Compared as hex text, so a mismatch prints as readable octets. The expected text passes
        // through hex() and toHex() too, which keeps the spacing used in the table from mattering.
        EXPECT_EQ(toHex(r.reencoded), toHex(v.out != nullptr ? hex(v.out) : in)) << v.name << ": " << r.error;
    }
}

// A macro because sizeof must see the array itself. Inside check() the table is already a pointer,
// and the same division would no longer give the number of rows. Use it only where the array is in
// scope.
#define CHECK_TABLE(table) check(table, sizeof(table) / sizeof(table[0]))

// Vectors assembled by hand from the ASN.1 of ISO/IEC 7816-15 and X.690 (DER, BER).

TEST(Iso7816_15Vectors, BasicTypes)
{
    // The constructed aid row shows how lengths shrink. Tag 6F is 4F with the constructed bit 20
    // set; its content 04 03 A0 00 01 loses the two-octet segment header and becomes 4F 03 A0 00
    // 01, so the enclosing lengths drop from 0A to 08 and from 0C to 0A. In the row with octets
    // left over, the path ends after 4 of 6 content octets, and the remaining 05 00 is refused
    // because a path has no place for extensions.
    static const Vector table[] = {
        {"path efid only", run<Path>, "30 06 04 04 3F 00 50 15", nullptr, nullptr},
        {"path with index and length", run<Path>, "30 0C 04 04 3F 00 50 15 02 01 00 80 01 10", nullptr, nullptr},
        {"path tagRef", run<Path>, "30 08 A0 06 04 01 01 04 01 02", nullptr, nullptr},
        {"path appFileRef", run<Path>, "30 0B A1 09 4F 03 A0 00 01 04 02 50 15", nullptr, nullptr},
        {"path appTagRef, aid constructed", run<Path>, "30 0C A2 0A 6F 05 04 03 A0 00 01 04 01 01",
         "30 0A A2 08 4F 03 A0 00 01 04 01 01", nullptr},
        {"path, indefinite length", run<Path>, "30 80 04 02 3F 00 00 00", "30 04 04 02 3F 00", nullptr},
        {"path, unknown choice tag", run<Path>, "30 03 81 01 00", nullptr,
         "missing non-optional root elmt (efidOrTagChoice)"},
        {"path, octet left over", run<Path>, "30 06 04 02 3F 00 05 00", nullptr, "Length discrepancy on sequence"},
        {"appFileRef without aid", run<PathChoiceSeq1>, "30 04 04 00 04 00", nullptr,
         "SEQUENCE is missing non-optional root elmt (aid)"},
        {"referenced value: URL", run<ReferencedValue>, "13 03 61 62 63", nullptr, nullptr},
        {"referenced value: URL with digest", run<ReferencedValue>, "A3 0E 16 01 61 30 09 30 03 06 01 2A 04 02 01 02",
         nullptr, nullptr},
        {"referenced value: path", run<ReferencedValue>, "30 04 04 02 3F 00", nullptr, nullptr},
        {"last update: time", run<LastUpdate>, "18 0F 32 30 32 34 30 31 30 31 31 32 30 30 30 30 5A", nullptr, nullptr},
        {"credential identifier keeps any value", run<CredentialIdentifier>, "30 08 02 01 04 A5 03 04 01 09", nullptr,
         nullptr},
        {"cert id", run<CertId>, "30 09 82 04 68 6F 73 74 02 01 05", nullptr, nullptr},
        {"cert hash, explicit tags", run<CertHash>, "30 0A A0 05 30 03 06 01 2A 03 01 00", nullptr, nullptr},
        {"cert hash, indefinite [0]", run<CertHash>, "30 80 A0 80 30 03 06 01 2A 00 00 03 01 00 00 00",
         "30 0A A0 05 30 03 06 01 2A 03 01 00", nullptr},
        {"cert hash, [0] holding no SEQUENCE", run<CertHash>, "30 07 A0 02 04 00 03 01 00", nullptr, "CertHash"},
        {"usage", run<Usage>, "30 0A 03 02 07 80 30 04 06 02 2B 06", nullptr, nullptr},
        {"key usage constraints keep an extension", run<KeyUsageConstraints>, "30 09 03 01 00 06 01 2A 04 01 00",
         nullptr, nullptr},
        {"range of date, empty", run<RangeOfDate>, "30 00", nullptr, nullptr},
        {"null and operations", run<NullAndPublicKeyOperation>, "30 06 05 00 03 02 06 40", nullptr, nullptr},
        {"null with content", run<NullAndPublicKeyOperation>, "30 03 05 01 00", nullptr, "AsnNull has non-zero length"},
        {"key info: reference", run<KeyInfoForNullAndPublicKeyOperation>, "02 01 03", nullptr, nullptr},
    };
    CHECK_TABLE(table);
}

// Covers what becomes of an element that fits no component. CommonObjectAttributes and
// AccessControlRule keep it as an extension and write it back, but a missing mandatory component
// is an error even when an unknown element stands in its place.
TEST(Iso7816_15Vectors, ObjectAttributesAndAccessControl)
{
    // Order decides how an element is read. In 30 07 03 01 00 0C 02 41 42 the flags come first, so
    // the label's position has passed and 0C 02 41 42 is kept as an extension; the output is the
    // same either way, since extensions are written after the flags. Bit strings start with their
    // count of unused bits: 03 02 04 90 has 4 unused, leaving 1001, which sets bits 0 and 3, the
    // read and delete of the row's name. Tag 80 differs from the A0 of a not by the constructed
    // bit alone, and is no condition.
    static const Vector table[] = {
        {"empty common object attributes", run<CommonObjectAttributes>, "30 00", nullptr, nullptr},
        {"life-cycle state 3", run<CommonObjectAttributes>, "30 03 0A 01 03", nullptr, nullptr},
        {"life-cycle state 7 kept", run<CommonObjectAttributes>, "30 03 0A 01 07", nullptr, nullptr},
        {"indefinite length", run<CommonObjectAttributes>, "30 80 0A 01 03 00 00", "30 03 0A 01 03", nullptr},
        {"label after flags kept as extension", run<CommonObjectAttributes>, "30 07 03 01 00 0C 02 41 42", nullptr,
         nullptr},
        {"all components", run<CommonObjectAttributes>,
         "30 1C 0C 02 41 42 03 02 07 80 04 01 01 02 01 01 30 09 30 07 03 02 07 80 04 01 01 0A 01 02", nullptr, nullptr},
        {"rule: read and delete, always", run<AccessControlRule>, "30 06 03 02 04 90 05 00", nullptr, nullptr},
        {"rule: all optional parts", run<AccessControlRule>, "30 0F 03 02 07 80 04 01 01 03 01 00 0A 01 01 30 00",
         nullptr, nullptr},
        {"rule: unknown extension kept", run<AccessControlRule>, "30 09 03 02 07 80 05 00 81 01 00", nullptr, nullptr},
        {"rule: condition with context tag 0 primitive", run<AccessControlRule>, "30 07 03 02 04 90 80 01 00", nullptr,
         "SEQUENCE is missing non-optional root elmt (securityCondition)"},
        {"rule: no access mode", run<AccessControlRule>, "30 04 04 00 05 00", nullptr,
         "SEQUENCE is missing non-optional root elmt (accessMode)"},
        {"not authId 01", run<SecurityCondition>, "A0 03 04 01 01", nullptr, nullptr},
        {"not, indefinite", run<SecurityCondition>, "A0 80 04 01 01 00 00", "A0 03 04 01 01", nullptr},
        {"or of two authIds", run<SecurityCondition>, "A2 06 04 01 01 04 01 02", nullptr, nullptr},
        {"or holding an and", run<SecurityCondition>, "A2 0D A1 06 04 01 01 04 01 02 30 03 03 01 00", nullptr, nullptr},
        {"empty and", run<SecurityCondition>, "A1 00", nullptr, nullptr},
        {"always with content", run<SecurityCondition>, "05 01 00", nullptr, "AsnNull has non-zero length"},
        {"unknown condition tag", run<SecurityCondition>, "A3 00", nullptr, "SecurityCondition"},
        {"security environment", run<SecurityEnvironmentInfo>, "30 0A 02 01 01 06 01 2A 04 02 A0 01", nullptr, nullptr},
        {"security environment without se", run<SecurityEnvironmentInfo>, "30 03 06 01 2A", nullptr,
         "SEQUENCE is missing non-optional root elmt (se)"},
    };
    CHECK_TABLE(table);
}

// Besides plain round trips this covers a component with a default, and components that accept any
// element. The second kind takes whatever comes next, which moves the point where an error or an
// extension shows up.
TEST(Iso7816_15Vectors, KeyAttributes)
{
    // The default of native is TRUE, and DER leaves defaults out. So 01 01 FF disappears and the
    // length drops by 3, from 08 to 05, while 01 01 00 has to stay. In the row with every
    // component, 02 01 81 is the negative integer -127; writing it as unsigned would need 02 02 00
    // 81 and break the round trip. In the generic private key row 04 01 05 is taken as the open
    // key info, so 02 01 07 after it lands in the extensions.
    static const Vector table[] = {
        {"common key attributes, native absent", run<CommonKeyAttributes>, "30 05 04 00 03 01 00", nullptr, nullptr},
        {"native FALSE", run<CommonKeyAttributes>, "30 08 04 00 03 01 00 01 01 00", nullptr, nullptr},
        {"native TRUE given: left out again", run<CommonKeyAttributes>, "30 08 04 00 03 01 00 01 01 FF",
         "30 05 04 00 03 01 00", nullptr},
        {"every component", run<CommonKeyAttributes>,
         "30 35 04 01 45 03 02 05 20 03 02 04 90 02 01 81 18 0F 32 30 32 34 30 31 30 31 31 32 30 30 30 30 5A "
         "80 0F 32 30 32 34 30 31 30 31 31 32 30 30 30 30 5A A1 03 02 01 01",
         nullptr, nullptr},
        {"no usage", run<CommonKeyAttributes>, "30 05 04 00 02 01 00", nullptr,
         "SEQUENCE is missing non-optional root elmt (usage)"},
        {"empty private key attributes", run<CommonPrivateKeyAttributes>, "30 00", nullptr, nullptr},
        {"private key attributes, every component", run<CommonPrivateKeyAttributes>,
         "30 17 30 00 A0 07 30 05 02 01 01 04 00 A1 05 82 03 61 62 63 A2 03 03 01 00", nullptr, nullptr},
        {"empty secret key attributes", run<CommonSecretKeyAttributes>, "30 00", nullptr, nullptr},
        {"RSA private key attributes", run<PrivateRSAKeyAttributes>, "30 0A 30 04 04 02 4B 01 02 02 08 00", nullptr,
         nullptr},
        {"RSA private key attributes, no modulus length", run<PrivateRSAKeyAttributes>,
         "30 09 30 04 04 02 4B 01 04 01 00", nullptr, "SEQUENCE is missing non-optional root elmt (modulusLength)"},
        {"EC private key attributes with key reference", run<PrivateECKeyAttributes>,
         "30 09 30 04 04 02 4B 02 02 01 05", nullptr, nullptr},
        {"EC private key attributes, value not a referenced value", run<PrivateECKeyAttributes>, "30 03 04 01 00",
         nullptr, "SEQUENCE is missing non-optional root elmt (value)"},
        {"generic private key: open key info, then an extension", run<PrivateGenericKeyAttributes>,
         "30 0A 30 02 04 00 04 01 05 02 01 07", nullptr, nullptr},
        {"key info: domain parameters", run<KeyInfo>, "30 0E 30 09 02 01 17 02 01 05 02 01 0B 03 01 00", nullptr,
         nullptr},
        {"key info seq, trailing element", run<KeyInfoSeq>, "30 0D 30 09 02 01 17 02 01 05 02 01 0B 04 00", nullptr,
         "Length discrepancy on sequence"},
        {"parameters: implicitlyCA", run<Parameters>, "05 00", nullptr, nullptr},
        {"parameters: implicitlyCA with content", run<Parameters>, "05 01 00", nullptr, "AsnNull has non-zero length"},
        {"parameters: named curve", run<Parameters>, "06 08 2A 86 48 CE 3D 03 01 07", nullptr, nullptr},
        {"EC parameters version 2 decodes", run<ECParameters>,
         "30 16 02 01 02 30 06 06 01 2A 02 01 17 30 04 04 00 04 00 04 00 02 01 05", nullptr, nullptr},
        {"generic secret key attributes", run<GenericSecretKeyAttributes>, "30 05 06 01 2A 05 00", nullptr, nullptr},
        {"secret key value in place", run<AlgIndependentSecretKeyAttributs>, "30 06 A0 04 04 02 01 02", nullptr,
         nullptr},
        {"secret key value, indefinite [0]", run<AlgIndependentSecretKeyAttributs>, "30 08 A0 80 04 02 01 02 00 00",
         "30 06 A0 04 04 02 01 02", nullptr},
    };
    CHECK_TABLE(table);
}

// The key types differ in how they treat elements beyond the known ones. The RSA attributes and
// the EC algorithm identifier refuse a trailing element, the DSA and KEA attributes keep it, and
// the DSA and generic choices keep even an unknown alternative, whereas the EC choice refuses one.
TEST(Iso7816_15Vectors, PublicKeyAttributes)
{
    // The same octets, 30 0B 30 06 04 04 3F 00 50 15 02 01 05, appear for DSA and for KEA. DSA
    // keeps the integer as an extension; KEA requires keyInfo, which a bare integer does not
    // satisfy, and fails. For RSAPublicKeyChoice a leading tag 30 selects the raw key, so 30 05 30
    // 03 06 01 2A is searched for a modulus, and the inner SEQUENCE is not the INTEGER wanted
    // there. In the constructed point row tag 24 is 04 with the constructed bit, and the segment's
    // own content is what remains.
    static const Vector table[] = {
        {"empty common public key attributes", run<CommonPublicKeyAttributes>, "30 00", nullptr, nullptr},
        {"RSA value in place", run<PublicRSAKeyAttributes>, "30 0E A0 08 30 06 02 01 0B 02 01 03 02 02 08 00", nullptr,
         nullptr},
        {"RSA value as SPKI is read as raw and refused", run<RSAPublicKeyChoice>, "30 05 30 03 06 01 2A", nullptr,
         "SEQUENCE is missing non-optional root elmt (modulus)"},
        {"RSA spi integer", run<RSAPublicKeyChoice>, "02 01 05", nullptr, nullptr},
        {"RSA, element left over", run<PublicRSAKeyAttributes>, "30 0B 30 04 04 02 55 01 02 01 08 04 00", nullptr,
         "Length discrepancy on sequence"},
        {"EC public key, raw point", run<PublicECKeyAttributes>, "30 07 A0 05 04 03 04 01 02", nullptr, nullptr},
        {"EC raw point constructed", run<ECPublicKeyChoice>, "24 05 04 03 01 02 03", "04 03 01 02 03", nullptr},
        {"EC point choice refuses NULL", run<ECPublicKeyChoice>, "05 00", nullptr, "ECPublicKeyChoice"},
        {"EC SPKI with named curve", run<ECSubjectPublicKeyInfo>,
         "30 10 30 09 06 01 2A 06 04 2B 81 04 22 03 03 00 04 01", nullptr, nullptr},
        {"EC algorithm identifier, trailing element", run<ECAlgorithmIdentifier>, "30 06 06 01 2A 04 01 00", nullptr,
         "Length discrepancy on sequence"},
        {"EC key info, parameters open", run<KeyInfoECPublicKey>, "30 07 06 01 2A 03 02 07 80", nullptr, nullptr},
        {"DH public key, key info by reference", run<DHPublicKeyAttributes>, "30 09 30 04 04 02 55 02 02 01 01",
         nullptr, nullptr},
        {"DSA: integer after value goes to the extensions", run<PublicDSAKeyAttributes>,
         "30 0B 30 06 04 04 3F 00 50 15 02 01 05", nullptr, nullptr},
        {"DSA choice: unknown element kept", run<DSAPublicKeyChoice>, "04 01 05", nullptr, nullptr},
        {"KEA without key info", run<PublicKEAKeyAttributes>, "30 0B 30 06 04 04 3F 00 50 15 02 01 05", nullptr,
         "SEQUENCE is missing non-optional root elmt (keyInfo)"},
        {"KEA with key info and an extension", run<PublicKEAKeyAttributes>,
         "30 11 30 04 04 02 55 03 30 06 02 01 01 03 01 00 01 01 FF", nullptr, nullptr},
        {"generic choice: unknown element kept", run<GenericPublicKeyChoice>, "81 01 05", nullptr, nullptr},
        {"generic parameters: bit string taken as parameters", run<PublicGenericParamAndOps>,
         "30 07 06 01 2A 03 02 00 FF", nullptr, nullptr},
        {"value tagged [1] refused", run<PublicECKeyAttributes>, "30 04 A1 02 04 00", nullptr,
         "SEQUENCE is missing non-optional root elmt (value)"},
        {"object value tagged [2] refused", run<ECPublicKeyChoiceOjectValue>, "A2 00", nullptr,
         "ECPublicKeyChoiceOjectValue"},
    };
    CHECK_TABLE(table);
}

// Certificates carried in place must come back unchanged, because a signature covers the encoded
// octets: a re-encoding that merely means the same would no longer verify.
TEST(Iso7816_15Vectors, CertificateAndDataContainerAttributes)
{
    // The default of authority is FALSE, the reverse of native among the key attributes: here 01
    // 01 00 is dropped, taking the length from 06 to 03, and 01 01 FF is kept. The serial number
    // tagged 22 comes back as 02 with all lengths unchanged, since just the constructed bit is
    // cleared. An extra element is kept by the X.509 attributes but refused by the SPKI ones.
    static const Vector table[] = {
        {"authority TRUE", run<CommonCertificateAttributes>, "30 06 04 01 01 01 01 FF", nullptr, nullptr},
        {"authority FALSE given: left out", run<CommonCertificateAttributes>, "30 06 04 01 01 01 01 00",
         "30 03 04 01 01", nullptr},
        {"every component", run<CommonCertificateAttributes>,
         "30 40 04 01 01 30 05 02 01 04 04 00 A0 05 03 03 00 AB CD A1 04 03 02 07 80 A2 07 30 05 02 01 01 04 "
         "00 A4 1E 17 0D 32 34 30 31 30 31 30 30 30 30 30 30 5A 17 0D 32 35 30 31 30 31 30 30 30 30 30 30 5A",
         nullptr, nullptr},
        {"no iD", run<CommonCertificateAttributes>, "30 03 01 01 FF", nullptr,
         "SEQUENCE is missing non-optional root elmt (iD)"},
        {"certificate in place kept byte for byte", run<CertificateObjectValue>,
         "A0 0B 30 09 30 03 02 01 07 03 02 00 FF", nullptr, nullptr},
        {"X.509 attributes: serial number constructed tag", run<X509CertificateAttributes>,
         "30 09 30 04 04 02 43 01 22 01 05", "30 09 30 04 04 02 43 01 02 01 05", nullptr},
        {"X.509 attributes: subject, issuer, serial, extension", run<X509CertificateAttributes>,
         "30 14 30 04 04 02 43 01 30 00 A0 02 30 00 02 01 05 81 03 01 02 03", nullptr, nullptr},
        {"SPKI certificate, extra element", run<SPKICertificateAttributes>, "30 08 30 04 04 02 43 01 05 00", nullptr,
         "Length discrepancy on sequence"},
        {"attribute certificate attributes", run<X509AttributeCertificateAttributes>,
         "30 12 30 04 04 02 43 02 02 01 09 A0 07 30 05 02 01 01 05 00", nullptr, nullptr},
        {"empty data container attributes", run<CommonDataContainerObjectAttributes>, "30 00", nullptr, nullptr},
        {"data container attributes", run<CommonDataContainerObjectAttributes>,
         "30 0B 0C 03 61 70 70 06 01 2A 04 01 07", nullptr, nullptr},
    };
    CHECK_TABLE(table);
}

// Mixes values that are dropped because they equal a default with unusual values that must
// survive, such as password type 7. Losing one of the latter would silently alter a card's data on
// rewriting.
TEST(Iso7816_15Vectors, AuthenticationAttributes)
{
    // Reference 0 is the default, so 80 01 00 goes and 0F becomes 0C, while reference 3 stays.
    // Once the unknown 85 01 00 has been met, the path after it is no longer matched to its own
    // component, and both go to the extensions in their original order. The constructed template
    // 7F 60 joins its segments AA and BB: 6 content octets become 2 under tag 5F 60. Only string
    // types may be constructed in BER, so an object identifier tagged 26 does not count as
    // templateId, and that component is reported missing.
    static const Vector table[] = {
        {"empty common authentication attributes", run<CommonAuthenticationObjectAttributes>, "30 00", nullptr,
         nullptr},
        {"password attributes, required part only", run<PasswordAttributes>,
         "30 0C 03 01 00 0A 01 01 02 01 04 02 01 08", nullptr, nullptr},
        {"password reference 3", run<PasswordAttributes>,
         "30 13 03 02 04 F0 0A 01 01 02 01 04 02 01 08 02 01 08 80 01 03", nullptr, nullptr},
        {"password reference 0 given: left out", run<PasswordAttributes>,
         "30 0F 03 01 00 0A 01 01 02 01 04 02 01 08 80 01 00", "30 0C 03 01 00 0A 01 01 02 01 04 02 01 08", nullptr},
        {"password type 7 kept", run<PasswordAttributes>, "30 0C 03 01 00 0A 01 07 02 01 04 02 01 08", nullptr,
         nullptr},
        {"unknown [5] before path: both kept as extensions", run<PasswordAttributes>,
         "30 18 03 01 00 0A 01 01 02 01 04 02 01 08 04 01 FF 85 01 00 30 04 04 02 3F 00", nullptr, nullptr},
        {"no password type", run<PasswordAttributes>, "30 09 03 01 00 02 01 04 02 01 08", nullptr,
         "SEQUENCE is missing non-optional root elmt (pwdType)"},
        {"biometric template in place, constructed", run<BiometricAttributes>, "7F 60 06 04 01 AA 04 01 BB",
         "5F 60 02 AA BB", nullptr},
        {"biometric template constructed, holding no OCTET STRING", run<BiometricAttributes>, "7F 60 05 02 03 01 02 03",
         nullptr, ""},
        {"biometric template group", run<BiometricAttributes>, "5F 61 03 02 01 00", nullptr, nullptr},
        {"biometric template attributes", run<BiometricAttributes>,
         "30 12 03 02 06 40 04 01 01 30 06 0A 01 00 0A 01 01 02 01 02", nullptr, nullptr},
        {"biometric template id constructed oid refused", run<BiometricTemplateAttributes>,
         "30 0F 03 02 06 40 26 01 2A 30 06 0A 01 00 0A 01 01", nullptr,
         "SEQUENCE is missing non-optional root elmt (templateId)"},
        {"iris", run<BiometricType>, "A0 03 0A 01 01", nullptr, nullptr},
        {"auth key, derived FALSE", run<AuthKeyAttributes>, "30 06 01 01 00 04 01 09", nullptr, nullptr},
        {"auth key, derived TRUE given: left out", run<AuthKeyAttributes>, "30 06 01 01 FF 04 01 09", "30 03 04 01 09",
         nullptr},
        {"auth key, boolean of two octets", run<AuthKeyAttributes>, "30 07 01 02 00 00 04 01 09", nullptr,
         "AsnBool max length exceeded"},
        {"internal auth, element left over", run<InternalAuthObjectAttributes>, "30 07 30 03 04 01 09 05 00", nullptr,
         "Length discrepancy on sequence"},
        {"cert based auth keeps an extension", run<CertBasedAuthenticationAttributes>, "30 05 04 01 09 05 00", nullptr,
         nullptr},
        {"external auth tagged [1] refused", run<ExternalAuthObjectAttributes>, "A1 03 04 01 09", nullptr,
         "ExternalAuthObjectAttributes"},
    };
    CHECK_TABLE(table);
}

// CIO objects as directory entries: the kind's CHOICE decodes them by their first tag.
TEST(Iso7816_15Vectors, CioObjectsAndChoices)
{
    // The NULL subclass is tagged differently by kind: certificates expect 80 00 and data
    // containers 05 00. With the other tag the optional subclass is taken as absent, and the error
    // then names typeAttributes, the next mandatory component, instead of the NULL. For the EC
    // key, A0 80 30 00 00 00 holds an empty SEQUENCE, 30 00, followed by the end-of-contents
    // octets; it becomes A0 02 30 00, two octets shorter, so the outer 1A becomes 18. Tag A6 is
    // refused as a private key but kept as an extension by PublicKeyChoice.
    static const Vector table[] = {
        {"RSA private key", run<PrivateKeyChoice>,
         "30 19 30 00 30 06 04 01 45 03 01 00 A1 0D 30 0B 30 06 04 04 3F 00 4B 01 02 01 00", nullptr, nullptr},
        {"EC private key with subclass, [0] indefinite", run<PrivateKeyChoice>,
         "A0 1A 30 00 30 06 04 01 46 03 01 00 A0 80 30 00 00 00 A1 08 30 06 30 04 04 02 4B 02",
         "A0 18 30 00 30 06 04 01 46 03 01 00 A0 02 30 00 A1 08 30 06 30 04 04 02 4B 02", nullptr},
        {"other generic private key: path", run<PrivateKeyChoice>,
         "A5 10 30 00 30 06 04 01 47 03 01 00 A1 04 30 02 04 00", nullptr, nullptr},
        {"private key, [0] not holding a SEQUENCE", run<PrivateKeyChoice>,
         "30 19 30 00 30 06 04 01 45 03 01 00 A0 02 04 00 A1 09 30 07 30 02 04 00 02 01 00", nullptr,
         "PrivateKeyObjectRSA"},
        {"private key, element after type attributes", run<PrivateKeyChoice>,
         "30 1A 30 00 30 06 04 01 45 03 01 00 A1 0C 30 0A 30 04 04 02 3F 00 02 02 08 00 05 00", nullptr,
         "Length discrepancy on sequence"},
        {"private key, type attributes tagged SET", run<PrivateKeyChoice>,
         "30 18 30 00 30 06 04 01 45 03 01 00 A1 0C 31 0A 30 04 04 02 3F 00 02 02 08 00", nullptr,
         "PrivateKeyObjectRSA"},
        {"private key of indefinite length, element after type attributes", run<PrivateKeyChoice>,
         "30 80 30 00 30 06 04 01 45 03 01 00 A1 0C 30 0A 30 04 04 02 3F 00 02 02 08 00 05 00 00 00", nullptr, ""},
        {"private key tag A6 refused", run<PrivateKeyChoice>, "A6 03 04 01 00", nullptr, "PrivateKeyChoice"},
        {"public key tag A6 kept as extension", run<PublicKeyChoice>, "A6 03 04 01 00", nullptr, nullptr},
        {"RSA public key", run<PublicKeyChoice>,
         "30 16 30 00 30 06 04 01 45 03 01 00 A1 0A 30 08 30 02 04 00 02 02 08 00", nullptr, nullptr},
        {"secret key [15]", run<SecretKeyChoice>, "AF 13 30 00 30 06 04 01 48 03 01 00 A1 07 30 05 06 01 2A 05 00",
         nullptr, nullptr},
        {"secret key A0 refused", run<SecretKeyChoice>, "A0 00", nullptr, "SecretKeyChoice"},
        {"certificate with NULL subclass", run<CertificateChoice>,
         "30 13 30 00 30 03 04 01 45 80 00 A1 08 30 06 30 04 04 02 43 01", nullptr, nullptr},
        {"certificate NULL subclass with content", run<CertificateChoice>,
         "30 14 30 00 30 03 04 01 45 80 01 00 A1 08 30 06 30 04 04 02 43 01", nullptr, "AsnNull has non-zero length"},
        {"certificate with universal NULL", run<CertificateChoice>,
         "30 13 30 00 30 03 04 01 45 05 00 A1 08 30 06 30 04 04 02 43 01", nullptr,
         "SEQUENCE is missing non-optional root elmt (typeAttributes)"},
        {"certificate A2 refused", run<CertificateChoice>, "A2 00", nullptr, "CertificateChoice"},
        {"data container with NULL", run<DataContainerObjectChoice>, "30 0E 30 00 30 00 05 00 A1 06 30 04 04 02 50 00",
         nullptr, nullptr},
        {"data container with [0] NULL", run<DataContainerObjectChoice>,
         "30 0E 30 00 30 00 80 00 A1 06 30 04 04 02 50 00", nullptr,
         "SEQUENCE is missing non-optional root elmt (typeAttributes)"},
        {"PIN", run<AuthenticationObjectChoice>,
         "30 1B 30 00 30 03 04 01 01 A1 12 30 10 03 02 04 F0 0A 01 01 02 01 04 02 01 08 80 01 01", nullptr, nullptr},
        {"PIN, type attributes primitive [1]", run<AuthenticationObjectChoice>, "30 09 30 00 30 03 04 01 01 81 00",
         nullptr, "SEQUENCE is missing non-optional root elmt (typeAttributesPwd)"},
        {"authentication key [1]", run<AuthenticationObjectChoice>, "A1 0E 30 00 30 00 80 00 A1 06 30 04 04 02 45 00",
         nullptr, nullptr},
        {"authentication object A4 refused", run<AuthenticationObjectChoice>, "A4 00", nullptr,
         "AuthenticationObjectChoice"},
    };
    CHECK_TABLE(table);
}

// The outer tag tells the kind of objects and must survive the round trip. A2 and A6 stand next to
// the ordinary public key and certificate kinds, and folding them into those would lose the
// trusted or useful marking.
TEST(Iso7816_15Vectors, ObjectDirectoryEntries)
{
    // ODContent::BDec wants the entries wrapped in a SEQUENCE, so bare entries, the form
    // readObjectDirectory() takes from a file, are refused here. The wrapped row holds two entries
    // of 8 octets each, hence 30 10 in the re-encoding. For objects in place the lengths nest: 19
    // is 25 octets of key, the list adds a header to give 1B, and the choice adds another to give
    // 1D.
    static const Vector table[] = {
        {"private keys by path", run<CIOChoice>, "A0 06 30 04 04 02 44 01", nullptr, nullptr},
        {"trusted public keys keep their tag", run<CIOChoice>, "A2 06 30 04 04 02 44 02", nullptr, nullptr},
        {"useful certificates keep their tag", run<CIOChoice>, "A6 06 30 04 04 02 44 04", nullptr, nullptr},
        {"indefinite outer length", run<CIOChoice>, "A0 80 30 04 04 02 44 01 00 00", "A0 06 30 04 04 02 44 01",
         nullptr},
        {"private keys in place", run<CIOChoice>,
         "A0 1D A0 1B 30 19 30 00 30 06 04 01 45 03 01 00 A1 0D 30 0B 30 06 04 04 3F 00 4B 01 02 01 00", nullptr,
         nullptr},
        {"empty list in place", run<CIOChoice>, "A8 02 A0 00", nullptr, nullptr},
        {"tag A9 refused", run<CIOChoice>, "A9 02 30 00", nullptr, "CIOChoice"},
        {"inner element neither path nor list", run<CIOChoice>, "A0 02 04 00", nullptr, "PrivateKeyPathOrObjects"},
        {"object directory content without an outer tag", run<ODContent>, "A0 06 30 04 04 02 44 01", nullptr,
         "ODContent"},
        {"object directory as indefinite SEQUENCE OF", run<ODContent>,
         "30 80 A0 06 30 04 04 02 44 01 A4 06 30 04 04 02 44 04 00 00",
         "30 10 A0 06 30 04 04 02 44 01 A4 06 30 04 04 02 44 04", nullptr},
    };
    CHECK_TABLE(table);
}

// Contrasts types that accept further elements, like CIAInfo, with closed ones, like RecordInfo
// and DIRRecord, where the same kind of addition is a length discrepancy.
TEST(Iso7816_15Vectors, CiaInfoAndApplicationRecords)
{
    // An unknown 87 01 00 is kept after the card flags but refused before them, because there it
    // stands where a mandatory component is due. In the algorithm row without parameters the open
    // parameters component takes the bit string 03 01 00, which was meant as the operations; the
    // following 06 01 2A is no bit string, so supportedOperations is reported missing. The
    // constructed label A0 04 04 02 41 42 shrinks to 80 02 41 42, and the outer length goes from
    // 0C to 0A.
    static const Vector table[] = {
        {"minimal CIAInfo", run<CIAInfo>, "30 06 02 01 00 03 01 00", nullptr, nullptr},
        {"label constructed", run<CIAInfo>, "30 0C 02 01 00 A0 04 04 02 41 42 03 01 00",
         "30 0A 02 01 00 80 02 41 42 03 01 00", nullptr},
        {"element [7] kept as extension", run<CIAInfo>, "30 09 02 01 00 03 01 00 87 01 00", nullptr, nullptr},
        {"unknown element before card flags", run<CIAInfo>, "30 09 02 01 00 87 01 00 03 01 00", nullptr,
         "SEQUENCE is missing non-optional root elmt (cardflags)"},
        {"no version", run<CIAInfo>, "30 03 03 01 00", nullptr, "SEQUENCE is missing non-optional root elmt (version)"},
        {"last update as time", run<CIAInfo>,
         "30 19 02 01 00 03 01 00 A5 11 18 0F 32 30 32 34 30 31 30 31 31 32 30 30 30 30 5A", nullptr, nullptr},
        {"last update, indefinite [5]", run<CIAInfo>,
         "30 1B 02 01 00 03 01 00 A5 80 18 0F 32 30 32 34 30 31 30 31 31 32 30 30 30 30 5A 00 00",
         "30 19 02 01 00 03 01 00 A5 11 18 0F 32 30 32 34 30 31 30 31 31 32 30 30 30 30 5A", nullptr},
        {"record info", run<RecordInfo>, "30 06 80 01 00 86 01 40", nullptr, nullptr},
        {"record info, element [7]", run<RecordInfo>, "30 03 87 01 00", nullptr, "Length discrepancy on sequence"},
        {"algorithm with NULL parameters", run<AlgorithmInfo>, "30 0B 02 01 01 02 01 00 05 00 03 01 00", nullptr,
         nullptr},
        {"algorithm without parameters", run<AlgorithmInfo>, "30 0C 02 01 01 02 01 00 03 01 00 06 01 2A", nullptr,
         "SEQUENCE is missing non-optional root elmt (supportedOperations)"},
        {"profile indication kept as extension", run<ProfileIndication>, "81 01 05", nullptr, nullptr},
        {"profiles: extension then empty name", run<CIAInfoSeqOf2>, "30 05 81 01 05 0C 00", nullptr, nullptr},
        {"application record", run<DIRRecord>, "61 07 4F 05 A0 00 00 00 01", nullptr, nullptr},
        {"application record with label, path, DDO", run<DIRRecord>,
         "61 19 4F 05 A0 00 00 00 01 50 02 41 42 51 02 3F 00 73 08 30 06 04 04 3F 00 50 31", nullptr, nullptr},
        {"application record tagged SEQUENCE", run<DIRRecord>, "30 07 4F 05 A0 00 00 00 01", nullptr, "DIRRecord"},
        {"application record, element 52", run<DIRRecord>, "61 0B 4F 05 A0 00 00 00 01 52 02 00 00", nullptr,
         "Length discrepancy on sequence"},
        {"DDO empty", run<DDO>, "30 00", nullptr, nullptr},
        {"DDO iin constructed", run<DDO>, "30 06 62 04 04 02 01 02", "30 04 42 02 01 02", nullptr},
    };
    CHECK_TABLE(table);
}

// The file system types nest: a directory can hold files of its own, so an error in one length
// reaches up through every enclosing SEQUENCE.
TEST(Iso7816_15Vectors, FileSystemAndKspValue)
{
    // An absent list and an empty one are different values. The directory without files has length
    // 0A; the one with an empty list adds 30 00, giving 0C, and must keep it. In the full row one
    // file takes 12 hex plus its header, 20 octets, and the directory list 20 hex plus its header,
    // 34 octets; together they make 54, the outer 36. An access condition is recognised by tag 0A,
    // so the value 9 is kept, whereas 02 01 01 leaves efAccessCondition missing.
    static const Vector table[] = {
        {"empty file system", run<FileSystem>, "30 02 30 00", nullptr, nullptr},
        {"file system without files", run<FileSystem>, "30 02 04 00", nullptr,
         "SEQUENCE is missing non-optional root elmt (files)"},
        {"one file, one directory", run<FileSystem>,
         "30 36 30 12 30 10 0C 01 41 04 02 00 01 0A 01 01 03 01 00 02 01 10 30 20 30 1E 0C 01 44 04 02 01 00 0A 01 "
         "02 30 12 30 10 0C 01 42 04 02 01 01 0A 01 05 03 01 00 02 01 20",
         nullptr, nullptr},
        {"file with access condition 9", run<EF>, "30 10 0C 01 41 04 02 00 01 0A 01 09 03 01 00 02 01 10", nullptr,
         nullptr},
        {"file, condition with another tag", run<EF>, "30 10 0C 01 41 04 02 00 01 02 01 01 03 01 00 02 01 10", nullptr,
         "SEQUENCE is missing non-optional root elmt (efAccessCondition)"},
        {"third element in file system", run<FileSystem>, "30 06 30 00 30 00 30 00", nullptr,
         "Length discrepancy on sequence"},
        {"directory without files", run<DF>, "30 0A 0C 01 44 04 02 01 00 0A 01 02", nullptr, nullptr},
        {"directory with empty files", run<DF>, "30 0C 0C 01 44 04 02 01 00 0A 01 02 30 00", nullptr, nullptr},
        {"KSP value", run<KSPDataValue>, "30 04 04 02 01 02", nullptr, nullptr},
        {"KSP empty value", run<KSPDataValue>, "30 02 04 00", nullptr, nullptr},
    };
    CHECK_TABLE(table);
}

}  // namespace
