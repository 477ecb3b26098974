// Fuzz target for the EF.CardAccess reader's decoding: the SecurityInfos set from untrusted bytes,
// each element encoded again and decoded a second time as every info type.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "scframework/framework-asn1/framework-asn1-tr031xx/src/tr03111.h"

using namespace scframework::tr031xx;

namespace {

template <class T>
void decodeAs(const SNACC::AsnBuf& bytes)
{
    try {
        T value;
        SNACC::AsnBuf in(bytes);
        SNACC::AsnLen used = 0;
        value.BDec(in, used);
        SNACC::AsnBuf out;
        value.BEnc(out);
    } catch (const std::exception&) {
        // refusing is fine, crashing is not
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        SNACC::AsnBuf in(reinterpret_cast<const char*>(data), size);
        SNACC::AsnLen used = 0;
        SecurityInfos infos;
        infos.BDec(in, used);
        for (const SecurityInfo& info : infos) {
            SNACC::AsnBuf enc;
            const SNACC::AsnLen len = info.BEnc(enc);
            enc.ResetMode();
            std::string der(len, '\0');
            enc.GetSeg(der.data(), static_cast<long>(len));
            const SNACC::AsnBuf again(der.data(), der.size());
            decodeAs<PACEInfo>(again);
            decodeAs<PACEDomainParameterInfo>(again);
            decodeAs<PasswordInfo>(again);
            decodeAs<ChipAuthenticationInfo>(again);
            decodeAs<ChipAuthenticationDomainParameterInfo>(again);
            decodeAs<ChipAuthenticationPublicKeyInfo>(again);
            decodeAs<TerminalAuthenticationInfo>(again);
            decodeAs<CardInfo>(again);
            decodeAs<PrivilegedTerminalInfo>(again);
        }
    } catch (const std::exception&) {
    }
    // the element types on the raw input as well, for the parts a set never reaches
    const SNACC::AsnBuf raw(reinterpret_cast<const char*>(data), size);
    decodeAs<PasswordInfo>(raw);
    decodeAs<CardInfo>(raw);
    decodeAs<OptionalPwdData>(raw);
    return 0;
}
