// Helpers that the mended generated ASN.1 classes call in place of defective generated code.
#pragma once

#include <asn-incl.h>

namespace scframework::asn1::mend {

/// Upper bound on the unknown elements one extensible type keeps: decoded data is untrusted.
inline constexpr std::size_t kMaxExtensionElements = 1024;

/// Reads the elements after the known components of an extensible SEQUENCE or SET into
/// `extension`, each kept whole (tag, length, content), until the definite length `elmtLen` is used
/// up or an end-of-contents closes an indefinite length. `seqBytesDecoded` counts the content octets
/// decoded so far and grows by every octet read here, end-of-contents included; the buffer stands at
/// the first unknown element. Throws SnaccException 6005 "Length discrepancy on sequence" when an
/// element runs past a definite length.
void decodeExtensionTail(const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen, SNACC::AsnLen& seqBytesDecoded,
                         SNACC::AsnExtension& extension);

}  // namespace scframework::asn1::mend
