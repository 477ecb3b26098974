// Helpers that the mended generated ASN.1 classes call in place of defective generated code.
#pragma once

#include <asn-incl.h>

#include <cstddef>

namespace scframework::asn1::mend {

/// Upper bound on the unknown elements one extensible type keeps: decoded data is untrusted.
inline constexpr std::size_t kMaxExtensionElements = 1024;

/// Reads the elements after the known components of an extensible SEQUENCE into `extension`, each
/// kept whole (tag, length, content), until the definite length `elmtLen` is used up or an
/// end-of-contents closes an indefinite length. The buffer stands at the first unknown element;
/// `seqBytesDecoded` counts the content octets of the SEQUENCE decoded so far and grows by every
/// octet read here, end-of-contents included. Throws SnaccException 6005 "Length discrepancy on
/// sequence" when an element runs past a definite length.
void decodeExtensionTail(const SNACC::AsnBuf& b, SNACC::AsnLen elmtLen, SNACC::AsnLen& seqBytesDecoded,
                         SNACC::AsnExtension& extension);

/// Keeps the element of no known alternative of an extensible CHOICE whole in `extension`. Its tag
/// and length have been read (and counted by the caller); the buffer stands at its content.
/// `bytesDecoded` grows by the content octets only (end-of-contents included).
void keepUnknownElement(const SNACC::AsnBuf& b, SNACC::AsnTag tag, SNACC::AsnLen elmtLen, SNACC::AsnLen& bytesDecoded,
                        SNACC::AsnExtension& extension);

/// Content octets of a named-bit BIT STRING in DER: trailing zero bits dropped, then the count of
/// unused bits in front; no bits at all give the one octet 00.
SNACC::AsnLen encodeNamedBitsContent(const SNACC::AsnBits& bits, SNACC::AsnBuf& b);

}  // namespace scframework::asn1::mend
