// SubjectPublicKeyInfo structures read and written by their DER alone, for RSA keys and EC keys on the NIST
// curves P-256, P-384 and P-521: taking a key's numbers out of its DER, or putting them in, needs neither
// OpenSSL's decoders nor its encoders, whose set-up costs far more than the bytes they move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scframework::crypto {

/// Modulus and public exponent of an rsaEncryption (or RSASSA-PSS) SubjectPublicKeyInfo, each big-endian
/// without leading zero bytes. False for anything else: another algorithm, a length that does not fit, a BIT
/// STRING with unused bits, a negative or zero number, bytes left over.
bool readRsaPublicKeyInfo(const uint8_t* der, size_t length, std::vector<uint8_t>& modulus,
                          std::vector<uint8_t>& exponent);

/// The curve (its bit size: 256, 384 or 521) and the encoded point of an id-ecPublicKey SubjectPublicKeyInfo
/// on a named NIST curve. The point is handed out as it stands: nistPointOnCurve checks it. False for another
/// algorithm or curve, explicit parameters, or DER that does not parse.
bool readEcPublicKeyInfo(const uint8_t* der, size_t length, int& curveBits, std::vector<uint8_t>& point);

/// The DER SubjectPublicKeyInfo of an RSA key (rsaEncryption, NULL parameters), as OpenSSL writes it; empty
/// when the modulus or the exponent is zero.
std::vector<uint8_t> rsaPublicKeyInfo(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent);

/// The DER SubjectPublicKeyInfo of a point on a NIST curve (by its bit size), as OpenSSL writes it: the point
/// uncompressed. Empty when the curve is not one of the three or the point is not a point of it.
std::vector<uint8_t> ecPublicKeyInfo(int curveBits, const std::vector<uint8_t>& encodedPoint);

/// The point as 04 || X || Y, each coordinate of the curve's field length, when `encoded` (uncompressed or
/// compressed) is a point of the NIST curve of that bit size other than the point at infinity; empty otherwise.
std::vector<uint8_t> nistPointOnCurve(int curveBits, const std::vector<uint8_t>& encoded);

/// The bit size (256, 384, 521) of the NIST curve whose object identifier this DER OID element (tag, length
/// and content) names; 0 for any other.
int nistCurveBitsOfOid(const uint8_t* der, size_t length);

/// The subjectPublicKeyInfo element of a DER X.509 certificate, its bytes as they stand in the certificate;
/// empty when the certificate does not parse as far as that element.
std::vector<uint8_t> certificatePublicKeyInfo(const uint8_t* der, size_t length);

}  // namespace scframework::crypto
