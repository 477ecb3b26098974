// Windows key blobs: container public keys written as CryptoAPI RSA and CNG elliptic-curve public-key
// blobs, and imported private keys read from CryptoAPI RSA and CNG elliptic-curve private-key blobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace scframework::crypto {
class RSAKey;
class ECKey;
class RSAPrivateKey;
class ECPrivateKey;
}  // namespace scframework::crypto

namespace tessel::minidriver {

/// Blob header values of the CryptoAPI RSA blobs.
constexpr uint8_t kPublicKeyBlob = 0x06;
constexpr uint8_t kPrivateKeyBlob = 0x07;
constexpr uint8_t kCurrentBlobVersion = 0x02;
constexpr uint32_t kCalgRsaSign = 0x00002400;
constexpr uint32_t kCalgRsaKeyx = 0x0000A400;
constexpr uint32_t kRsaPublicMagic = 0x31415352;   // "RSA1"
constexpr uint32_t kRsaPrivateMagic = 0x32415352;  // "RSA2"

/// The smallest and largest RSA key accepted from a private-key blob, in bits.
constexpr uint32_t kMinImportRsaBits = 512;
constexpr uint32_t kMaxImportRsaBits = 16384;

/// The little-endian 32-bit value at p.
uint32_t readLe32(const unsigned char* p);

/// The RSA public-key blob of a key (modulus little-endian); m receives the modulus length in bytes. The
/// key algorithm is RSA signature for AT_SIGNATURE and RSA key exchange for every other key spec. Empty
/// for a key without modulus (m untouched).
std::vector<unsigned char> buildRsaPublicKeyBlob(uint32_t keySpec, uint32_t& modulusLength,
                                                 std::unique_ptr<scframework::crypto::RSAKey> key);

/// The CNG elliptic-curve public-key blob (magic, c, X, Y) of a key for key specs 3 to 8; c receives the
/// coordinate length. Empty for any other key spec or a key without a public point (c untouched).
std::vector<unsigned char> buildEccPublicKeyBlob(uint32_t keySpec, uint32_t& coordinateLength,
                                                 std::unique_ptr<scframework::crypto::ECKey> key);

/// The public-key blob of a DER SubjectPublicKeyInfo for a key spec, the same that buildRsaPublicKeyBlob or
/// buildEccPublicKeyBlob make of the key, taken from the DER directly (the key is not decoded by OpenSSL). Empty
/// when the DER is not that of an RSA key (key specs below 3) or of a point on the curve that the key spec
/// names (3 to 8), and for any other key spec.
std::vector<unsigned char> publicKeyBlobFromSpki(uint32_t keySpec, const unsigned char* spki, std::size_t length);

/// The whole length that an RSA private-key blob declares in its 20-byte header: 0 when the header is
/// not that of an RSA private key (blob type, version, key algorithm, magic) or its bit length is outside
/// the accepted range. Only the header is read.
std::size_t rsaPrivateKeyBlobLength(const unsigned char* header);

/// The whole length that an elliptic-curve private-key blob declares in its 8-byte header: 0 unless the
/// magic is one of the six private magics and the coordinate length is that magic's. Only the header is
/// read.
std::size_t ecPrivateKeyBlobLength(const unsigned char* header);

/// The key of an RSA private-key blob, built from its primes, exponents and coefficient; null when the
/// header, the bit length or the length given do not match, or when the values give no key of the
/// declared size.
std::unique_ptr<scframework::crypto::RSAPrivateKey> rsaPrivateKeyFromBlob(const unsigned char* blob,
                                                                          std::size_t length);

/// The key of an elliptic-curve private-key blob, built from its private value on the magic's curve (the
/// public point is computed, not read); null when the magic, the coordinate length or the length given do
/// not match, or the value is no private key of that curve.
std::unique_ptr<scframework::crypto::ECPrivateKey> ecPrivateKeyFromBlob(const unsigned char* blob, std::size_t length);

}  // namespace tessel::minidriver
