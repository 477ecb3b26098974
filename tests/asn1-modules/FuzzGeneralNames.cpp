// Fuzz target for the general-name decoders and what they reach: general names (with O/R
// addresses, other names through the registrations, EDI party names), attribute certificates,
// revocation lists and guides, decoded from untrusted bytes and encoded again where they decode.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "scframework/framework-asn1/framework-asn1-common/src/attributecertificates.h"
#include "scframework/framework-asn1/framework-asn1-common/src/certificateextensionsdef.h"
#include "scframework/framework-asn1/framework-asn1-common/src/oraddress.h"
#include "scframework/framework-asn1/framework-asn1-common/src/selectedattributetypes.h"

using namespace scframework::asn1;

namespace {

template <class T>
void decodeAs(const std::uint8_t* data, std::size_t size)
{
    try {
        T value;
        SNACC::AsnBuf in(reinterpret_cast<const char*>(data), size);
        SNACC::AsnLen used = 0;
        value.BDec(in, used);
        SNACC::ConstraintFailList fails;
        value.checkConstraints(&fails);
        T copy(value);
        SNACC::AsnBuf out;
        copy.BEnc(out);
    } catch (const std::exception&) {
        // refusing is fine, crashing is not
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    decodeAs<GeneralNames>(data, size);
    decodeAs<GeneralName>(data, size);
    decodeAs<ORAddress>(data, size);
    decodeAs<CertificateList>(data, size);
    decodeAs<AttributeCertificate>(data, size);
    decodeAs<Guide>(data, size);
    decodeAs<AlgorithmIdentifier>(data, size);
    return 0;
}
