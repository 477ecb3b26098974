// Helpers that the mended generated ASN.1 classes call in place of defective generated code.
#include "scframework/framework-asn1/support/AsnMendSupport.h"

namespace scframework::asn1::mend {

using namespace SNACC;

void decodeExtensionTail(const AsnBuf& b, AsnLen elmtLen, AsnLen& seqBytesDecoded, AsnExtension& extension)
{
    FUNC("decodeExtensionTail");
    std::size_t kept = 0;
    for (;;) {
        if (elmtLen == INDEFINITE_LEN) {
            if (b.PeekByte() == 0) {
                BDecEoc(b, seqBytesDecoded);
                return;
            }
        } else if (seqBytesDecoded >= elmtLen) {
            break;
        }
        if (++kept > kMaxExtensionElements) throw EXCEPT("Too many unknown elements", DECODE_ERROR);
        AsnAny element;
        element.BDec(b, seqBytesDecoded);
        extension.extList.push_back(element);
    }
    if (seqBytesDecoded != elmtLen) throw EXCEPT("Length discrepancy on sequence", DECODE_ERROR);
}

}  // namespace scframework::asn1::mend
