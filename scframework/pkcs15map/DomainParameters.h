// EC points, explicit EC domain parameters and Diffie-Hellman parameters in DER become the
// cryptographic layer's objects. Values that would make a key unusable or unsafe are refused.
#pragma once

// The ASN.1 runtime first: a Windows header defines WIN32, after which the runtime's headers
// declare their symbols as imported from a DLL.
#include "scframework/pkcs15map/DerHelpers.h"

#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/DomainParameter.h"

namespace scframework::ansi_x9_62 {
class ECParameters;
}
namespace scframework::asn1 {
class DHParameter;
}

namespace scframework::pkcs15map {

/// An uncompressed point 04 || X || Y with X and Y of equal length; std::invalid_argument otherwise.
crypto::ECPoint decodeEcPoint(const core::IntBuffer<unsigned char>& bytes);
/// The same, and the point must have the curve's field size and lie on the curve.
crypto::ECPoint decodeEcPoint(const core::IntBuffer<unsigned char>& bytes, const crypto::ECParameter& parameters);
/// Two's-complement big-endian bytes; no bytes give 0.
crypto::BigInteger decodeSignedInteger(const unsigned char* bytes, int count);
/// Minimal big-endian bytes of the magnitude; 0 gives none.
std::vector<unsigned char> integerToBytes(crypto::BigInteger value);
/// Explicit prime-field parameters; negative numbers and a generator off the curve are refused
/// (std::invalid_argument); the runtime's exceptions pass.
crypto::ECParameter toEcParameter(const ansi_x9_62::ECParameters& parameters);
/// DER ECParameters (a SEQUENCE; a named-curve OID raises the runtime's invalid-tag exception).
crypto::ECParameter decodeEcParameters(const Bytes& der);
/// PKCS#3 parameters carry no subgroup order, so only a built-in group is accepted (its order is
/// filled in); any other prime and generator, or a negative value, is refused (std::invalid_argument).
crypto::DHParameter toDhParameter(const asn1::DHParameter& parameters);

}  // namespace scframework::pkcs15map
