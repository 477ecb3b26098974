// Registrations of the ANY DEFINED BY types of the authentication and information frameworks.
#include "scframework/framework-asn1/framework-asn1-common/src/CommonRegistrations.h"

#include "scframework/framework-asn1/framework-asn1-common/src/authenticationframework.h"
#include "scframework/framework-asn1/framework-asn1-common/src/informationframework.h"

namespace scframework::asn1 {

namespace {

using SNACC::AsnType;

struct Entry
{
    const char* oid;
    int id;
    AsnType* (*make)();
};

template <typename T>
AsnType* make()
{
    return new T;
}

int registerAll()
{
    // Entry numbers are shared by all modules of the library. Numbers 11 and 16 to 18 belong to the
    // attribute-certificate and revocation-list types, which this library does not hold yet.
    const Entry entries[] = {
        {"2.16.840.1.101.2.1.1.19", 0, make<Dss_Parms>},
        {"2.16.840.1.101.2.1.1.10", 1, make<Kea_Parms>},
        {"2.16.840.1.101.2.1.1.20", 2, make<Kea_Dss_Parms>},
        {"1.2.840.10040.4.1", 3, make<DSAParameters>},
        {"1.2.840.10040.4.3", 4, make<SNACC::AsnNull>},
        {"2.16.840.1.101.2.1.1.22", 5, make<SNACC::AsnOcts>},
        {"1.2.840.113549.1.1.1", 6, make<SNACC::AsnNull>},
        {"1.2.840.113549.1.1.2", 7, make<SNACC::AsnNull>},
        {"1.2.840.113549.1.1.3", 8, make<SNACC::AsnNull>},
        {"1.2.840.113549.1.1.4", 9, make<SNACC::AsnNull>},
        {"1.2.840.113549.1.3.1", 10, make<DHParameter>},
        {"2.5.4.35", 12, make<SNACC::AsnOcts>},
        {"2.5.4.36", 13, make<Certificate>},
        {"2.5.4.37", 14, make<Certificate>},
        {"2.5.4.40", 15, make<CertificatePair>},
        // information framework
        {"2.5.4.0", 126, make<SNACC::AsnOid>},
        {"2.5.4.1", 127, make<RDNSequence>},
    };
    int n = 0;
    for (const Entry& e : entries) {
        SNACC::AsnOid oid(e.oid);
        SNACC::AsnAny::InstallAnyByOid(oid, e.id, e.make());  // the table owns the prototype
        ++n;
    }
    return n;
}

}  // namespace

int registerCommonAnyTypes()
{
    static const int made = registerAll();
    return made;
}

}  // namespace scframework::asn1
