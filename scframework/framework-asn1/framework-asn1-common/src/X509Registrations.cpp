// Registrations of the ANY types of the general-name, selected-attribute, O/R address and
// attribute-certificate modules.
#include "scframework/framework-asn1/framework-asn1-common/src/X509Registrations.h"

#include "scframework/framework-asn1/framework-asn1-common/src/CommonRegistrations.h"
#include "scframework/framework-asn1/framework-asn1-common/src/attributecertificates.h"
#include "scframework/framework-asn1/framework-asn1-common/src/authenticationframework.h"
#include "scframework/framework-asn1/framework-asn1-common/src/informationframework.h"
#include "scframework/framework-asn1/framework-asn1-common/src/oraddress.h"
#include "scframework/framework-asn1/framework-asn1-common/src/selectedattributetypes.h"

namespace scframework::asn1 {

namespace {

using SNACC::AsnType;

// Turns a type into a plain function pointer, so that rows for unrelated classes fit one table. T
// needs a default constructor and must convert to AsnType.
template <typename T>
AsnType* make()
{
    return new T;
}

// One registration keyed by object identifier. Rows hold only literals and function addresses, so
// a table of them owns nothing and needs no clean-up.
struct OidEntry
{
    const char* oid;
    // Shares one number range with the other tables here and with those of
    // CommonRegistrations.cpp, so a new row needs a number that none of them uses.
    int id;
    // Called once for each row, so rows naming the same type still get separate objects, as they
    // must when each is handed over to the runtime's table.
    AsnType* (*make)();
};

// The counterpart for types selected by an INTEGER. It is kept apart because the runtime has a
// separate install call for such keys.
struct IntEntry
{
    long number;
    int id;
    AsnType* (*make)();
};

// Installs the half-open range from first up to but not including last, in table order, and
// returns the number of rows. An empty range installs nothing and gives 0.
int registerOids(const OidEntry* first, const OidEntry* last)
{
    int n = 0;
    for (; first != last; ++first, ++n) {
        SNACC::AsnOid oid(first->oid);
        SNACC::AsnAny::InstallAnyByOid(oid, first->id, first->make());  // the table owns the prototype
    }
    return n;
}

// Attribute certificates and revocation lists of the authentication framework.
int registerAttributeCertificates()
{
    // Three of the four rows name CertificateList, yet each has its own number: the identifier
    // tells the attributes apart, not the type.
    static const OidEntry entries[] = {
        {"2.5.4.58", 11, make<AttributeCertificate>},
        {"2.5.4.38", 16, make<CertificateList>},
        {"2.5.4.39", 17, make<CertificateList>},
        {"2.5.4.59", 18, make<CertificateList>},
    };
    // The bounds come from the array itself, so an added row is registered and counted without
    // further change.
    return registerOids(std::begin(entries), std::end(entries));
}

int registerSelectedAttributeTypes()
{
    // The numbers run without a gap from 65 to 125, which makes 61 rows. The run cannot simply go
    // on at 126, since 126 and 127 belong to the information framework.
    static const OidEntry entries[] = {
        {"2.5.4.2", 65, make<DirectoryString>},
        {"2.5.4.41", 66, make<DirectoryString>},
        {"2.5.4.3", 67, make<DirectoryString>},
        {"2.5.4.4", 68, make<DirectoryString>},
        {"2.5.4.42", 69, make<DirectoryString>},
        {"2.5.4.43", 70, make<DirectoryString>},
        {"2.5.4.44", 71, make<DirectoryString>},
        {"2.5.4.45", 72, make<SNACC::AsnBits>},
        {"2.5.4.46", 73, make<SNACC::PrintableString>},
        {"2.5.4.5", 74, make<SNACC::PrintableString>},
        {"2.5.4.6", 75, make<SNACC::PrintableString>},
        {"2.5.4.7", 76, make<DirectoryString>},
        {"2.5.4.7.1", 77, make<DirectoryString>},
        {"2.5.4.8", 78, make<DirectoryString>},
        {"2.5.4.8.1", 79, make<DirectoryString>},
        {"2.5.4.9", 80, make<DirectoryString>},
        {"2.5.4.9.1", 81, make<DirectoryString>},
        {"2.5.4.51", 82, make<DirectoryString>},
        {"2.5.4.10", 83, make<DirectoryString>},
        {"2.5.4.10.1", 84, make<DirectoryString>},
        {"2.5.4.11", 85, make<DirectoryString>},
        {"2.5.4.11.1", 86, make<DirectoryString>},
        {"2.5.4.12", 87, make<DirectoryString>},
        {"2.5.4.13", 88, make<DirectoryString>},
        {"2.5.4.14", 89, make<Guide>},
        {"2.5.4.47", 90, make<EnhancedGuide>},
        {"2.5.4.15", 91, make<DirectoryString>},
        {"2.5.4.16", 92, make<PostalAddress>},
        {"2.5.4.16.1", 93, make<PostalAddress>},
        {"2.5.4.17", 94, make<DirectoryString>},
        {"2.5.4.17.1", 95, make<DirectoryString>},
        {"2.5.4.18", 96, make<DirectoryString>},
        {"2.5.4.18.1", 97, make<DirectoryString>},
        {"2.5.4.19", 98, make<DirectoryString>},
        {"2.5.4.19.1", 99, make<DirectoryString>},
        {"2.5.4.20", 100, make<SNACC::PrintableString>},
        {"2.5.4.20.1", 101, make<SNACC::PrintableString>},
        {"2.5.4.21", 102, make<TelexNumber>},
        {"2.5.4.21.1", 103, make<TelexNumber>},
        {"2.5.4.22", 104, make<TeletexTerminalIdentifier>},
        {"2.5.4.22.1", 105, make<TeletexTerminalIdentifier>},
        {"2.5.4.23", 106, make<FacsimileTelephoneNumber>},
        {"2.5.4.23.1", 107, make<FacsimileTelephoneNumber>},
        {"2.5.4.24", 108, make<SNACC::NumericString>},
        {"2.5.4.25", 109, make<SNACC::NumericString>},
        {"2.5.4.25.1", 110, make<SNACC::NumericString>},
        {"2.5.4.26", 111, make<PostalAddress>},
        {"2.5.4.27", 112, make<SNACC::PrintableString>},
        {"2.5.4.28", 113, make<PreferredDeliveryMethodAttribute>},
        {"2.5.4.29", 114, make<PresentationAddress>},
        {"2.5.4.30", 115, make<SNACC::AsnOid>},
        {"2.5.4.48", 116, make<ProtocolInformation>},
        {"2.5.4.49", 117, make<RDNSequence>},
        {"2.5.4.31", 118, make<RDNSequence>},
        {"2.5.4.50", 119, make<NameAndOptionalUID>},
        {"2.5.4.32", 120, make<RDNSequence>},
        {"2.5.4.33", 121, make<RDNSequence>},
        {"2.5.4.34", 122, make<RDNSequence>},
        {"1.2.840.113549.1.9.1", 123, make<SNACC::IA5String>},
        {"0.9.2342.19200300.100.1.1", 124, make<DirectoryString>},
        {"0.9.2342.19200300.100.1.25", 125, make<SNACC::IA5String>},
    };
    return registerOids(std::begin(entries), std::end(entries));
}

// The extension attributes of an O/R address, selected by their INTEGER type.
int registerORAddress()
{
    // Each entry number is the key plus 41: key 1 gives 42 and key 23 gives 64, just below the
    // first selected attribute type at 65.
    static const IntEntry entries[] = {
        {1, 42, make<CommonName>},
        {2, 43, make<SNACC::TeletexString>},
        {3, 44, make<SNACC::TeletexString>},
        {4, 45, make<TeletexPersonalName>},
        {5, 46, make<TeletexOrganizationUnitNames>},
        {6, 47, make<TeletexDomainDefinedAttributes>},
        {7, 48, make<PDSName>},
        {8, 49, make<PhysicalDeliveryCountryName>},
        {9, 50, make<PostalCode>},
        {10, 51, make<PDSParameter>},
        {11, 52, make<PDSParameter>},
        {12, 53, make<PDSParameter>},
        {13, 54, make<PDSParameter>},
        {14, 55, make<PDSParameter>},
        {15, 56, make<PDSParameter>},
        {16, 57, make<UnformattedPostalAddress>},
        {17, 58, make<PDSParameter>},
        {18, 59, make<PDSParameter>},
        {19, 60, make<PDSParameter>},
        {20, 61, make<PDSParameter>},
        {21, 62, make<PDSParameter>},
        {22, 63, make<ExtendedNetworkAddress>},
        {23, 64, make<TerminalType>},
    };
    int n = 0;
    for (const IntEntry& e : entries) {
        // The cast matches the runtime's own integer type; keys from 1 to 23 fit it whatever its
        // width.
        SNACC::AsnAny::InstallAnyByInt(static_cast<AsnIntType>(e.number), e.id, e.make());
        ++n;
    }
    return n;
}

int registerAll()
{
    // The order of the modules: authentication and information frameworks first, then
    // the selected attribute types, then the O/R address module.
    registerCommonAnyTypes();
    // Counting starts here because the result of the call above is dropped. The sum is 4 + 61 + 23
    // = 88, without the rows of the common table.
    int n = registerAttributeCertificates();
    n += registerSelectedAttributeTypes();
    n += registerORAddress();
    return n;
}

}  // namespace

// The work hangs on the initialisation of a local static, which the language runs once even when
// several threads arrive together; the others wait until the tables are filled. Nothing that
// registerAll reaches may call this function, since re-entering that initialisation is undefined
// behaviour.
int registerX509AnyTypes()
{
    static const int made = registerAll();
    return made;
}

}  // namespace scframework::asn1
