// Fuzz target: certificate decoding with the generated types, then re-encoding and decoding again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scframework/framework-asn1/framework-asn1-common/src/authenticationframework.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace scframework::asn1;
    try {
        SNACC::AsnBuf in(reinterpret_cast<const char*>(data), size);
        SNACC::AsnLen used = 0;
        Certificate cert;
        cert.BDec(in, used);
        if (used > size) __builtin_trap();  // the decoder counted octets it was never given

        SNACC::AsnBuf out;
        SNACC::AsnLen len = cert.BEnc(out);
        out.ResetMode();
        std::string der(len, '\0');
        out.GetSeg(der.data(), static_cast<long>(len));

        // What we wrote must decode again, to the same encoding.
        SNACC::AsnBuf again(der.data(), der.size());
        SNACC::AsnLen used2 = 0;
        Certificate second;
        second.BDec(again, used2);
        if (used2 != der.size()) __builtin_trap();
        SNACC::AsnBuf out2;
        if (second.BEnc(out2) != len) __builtin_trap();
    } catch (const SNACC::SnaccException&) {
        // refused input: fine
    }
    return 0;
}
