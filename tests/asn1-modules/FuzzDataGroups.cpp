// Fuzz target for the decoders of the national eID data-group files: every Dravia data group and
// the Korsa information file from untrusted bytes, encoded again where they decode.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "scframework/framework-asn1/framework-asn1-dravia-eid/src/dravia-eid.h"
#include "scframework/framework-asn1/framework-asn1-korsa-eid/src/korsa-eid.h"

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
        SNACC::AsnBuf out;
        value.BEnc(out);
    } catch (const std::exception&) {
        // refusing is fine, crashing is not
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace scframework::draviaeid;
    decodeAs<DG01>(data, size);
    decodeAs<DG02>(data, size);
    decodeAs<DG04>(data, size);
    decodeAs<DG06>(data, size);
    decodeAs<DG07>(data, size);
    decodeAs<DG08>(data, size);
    decodeAs<scframework::korsaeid::DGInfoFile>(data, size);
    return 0;
}
