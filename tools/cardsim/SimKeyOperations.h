// The simulated card's operations with its asymmetric private keys, shared by its security and IAS-ECC
// handlers: RSA signatures (PKCS #1 v1.5, PSS), ECDSA signatures as cards return them, and RSA decipherment
// with PKCS #1 v1.5, OAEP or no padding. Each answers as the card does: the result with 90 00, or a status.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "tools/cardsim/SimCard.h"

namespace tessel::cardsim::sim {

bool isRsa(EVP_PKEY* key);

/// The digest x of the long algorithm references FFyx0z00 (PSS signatures, OAEP decipherment); null for
/// another x.
const EVP_MD* digestOfReference(uint32_t algorithm);

/// A signature of the data under the key: with `md` the data is that digest's hash, `padding` the RSA padding
/// (0 for an EC key); a PSS salt is as long as the hash. 6A80 when the key refuses the data.
Response sign(EVP_PKEY* key, const ByteVector& data, const EVP_MD* md, int padding);

/// ECDSA of a hash with the signature as the plain concatenation r || s. An input as long as the curve's field is
/// the number to sign, right-aligned (a P-521 key takes all 66 bytes as one number).
Response signEc(EVP_PKEY* key, const ByteVector& hash);

enum class RsaPadding {
    Pkcs1,
    Oaep,  // one digest for the label and MGF1
    None,  // the whole block, as long as the modulus, leading zeros kept
};

/// RSA decipherment of a cryptogram; 6A80 when it does not decipher (bad padding, wrong length).
Response rsaDecipher(EVP_PKEY* key, const ByteVector& cryptogram, RsaPadding padding, const EVP_MD* oaep = nullptr);

}  // namespace tessel::cardsim::sim
