// RSA keys over one OpenSSL EVP_PKEY, built from components, from CRT values or from SubjectPublicKeyInfo.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/Key.h"
#include "scframework/framework-crypto/OsslHolders.h"

struct evp_pkey_st;
struct bignum_st;

namespace scframework::crypto {

/// Cryptographic failures are silent: the key is then without OpenSSL key, getSize is 0 and the
/// read-out operations are empty.
class RSAKey : public Key
{
public:
    RSAKey();
    /// Takes over `pkey` (may be null).
    explicit RSAKey(evp_pkey_st* pkey);
    /// A key pair completed from its CRT values p, q, dP, dQ and qInv (big-endian).
    RSAKey(const IntBuffer<uint8_t>& p, const IntBuffer<uint8_t>& q, const IntBuffer<uint8_t>& dP,
           const IntBuffer<uint8_t>& dQ, const IntBuffer<uint8_t>& qInv);
    RSAKey(const RSAKey&) = delete;
    RSAKey& operator=(const RSAKey&) = delete;
    ~RSAKey() override;

    std::string getName() const override { return "RSA"; }
    KeyType getType() const override { return KEY_RSA; }
    /// Modulus length in bytes.
    int getSize() const override;
    int getBits() const;
    IntBuffer<uint8_t> getPrivateKeyInfo() const override;

    IntBuffer<uint8_t> getModulus() const;
    IntBuffer<uint8_t> getPublicExponent() const;
    IntBuffer<uint8_t> getPrime1() const;
    IntBuffer<uint8_t> getPrime2() const;
    IntBuffer<uint8_t> getExponent1() const;
    IntBuffer<uint8_t> getExponent2() const;
    IntBuffer<uint8_t> getCoefficient() const;
    IntBuffer<uint8_t> getSubjectPublicKeyInfo() const;

    evp_pkey_st* getOsslKey() const { return m_pkey.get(); }

protected:
    IntBuffer<uint8_t> readParam(const char* name) const;
    void setPublic(const IntBuffer<uint8_t>& modulus, const IntBuffer<uint8_t>& exponent);
    PkeyHolder m_pkey;
};

class RSAPublicKey : public RSAKey
{
public:
    RSAPublicKey(const IntBuffer<uint8_t>& modulus, const IntBuffer<uint8_t>& exponent);
    std::string getName() const override { return "RSA Public Key"; }
};

class RSAPrivateKey : public RSAKey
{
public:
    /// The qInv given is checked against p and q; a coefficient that does not match is recomputed.
    RSAPrivateKey(IntBuffer<uint8_t> p, IntBuffer<uint8_t> q, IntBuffer<uint8_t> dP, IntBuffer<uint8_t> dQ,
                  IntBuffer<uint8_t> qInv);
    std::string getName() const override { return "RSA Private Key"; }
};

std::unique_ptr<RSAPublicKey> createRSAPublicKey(const IntBuffer<uint8_t>& modulus, const IntBuffer<uint8_t>& exponent);
std::unique_ptr<RSAPrivateKey> createRSAPrivateKey(const IntBuffer<uint8_t>& p, const IntBuffer<uint8_t>& q,
                                                   const IntBuffer<uint8_t>& dP, const IntBuffer<uint8_t>& dQ,
                                                   const IntBuffer<uint8_t>& qInv);
/// Empty for empty or undecodable input and for keys without a modulus.
std::unique_ptr<RSAPublicKey> createRSAPublicKeyFromSpki(const IntBuffer<uint8_t>& spki);

/// n, e and d of a key given by p, q, dP and dQ; true when the computed key passes its checks
/// (d positive, d mod (p-1) = dP, d mod (q-1) = dQ, and a random message survives encryption and decryption).
bool recoverRsaKey(const bignum_st* p, const bignum_st* q, const bignum_st* dP, const bignum_st* dQ, bignum_st* n,
                   bignum_st* e, bignum_st* d);
/// g = gcd(x, y) and a, b with a * x + b * y = g, for positive x and y (binary extended Euclid).
void extendedBinaryGcd(const bignum_st* x, const bignum_st* y, bignum_st* g, bignum_st* a, bignum_st* b);

}  // namespace scframework::crypto
