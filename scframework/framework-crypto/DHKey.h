// Finite-field Diffie-Hellman keys over one OpenSSL EVP_PKEY and their key agreement.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/BigInteger.h"
#include "scframework/framework-crypto/DomainParameter.h"
#include "scframework/framework-crypto/Key.h"
#include "scframework/framework-crypto/OsslHolders.h"

struct evp_pkey_st;

namespace scframework::crypto {

/// A group equal to one of RFC 5114's is handed to OpenSSL by its group name, any other by p and g.
/// Cryptographic failures are silent: the key is then without OpenSSL key (bits 0).
class DHKey : public PublicKey
{
public:
    DHKey();
    /// A fresh key pair on the parameters.
    explicit DHKey(const DHParameter& parameters);
    /// An imported key pair (big-endian values); with either value empty, only the parameters.
    DHKey(const DHParameter& parameters, const IntBuffer<uint8_t>& privateValue, const IntBuffer<uint8_t>& publicValue);
    DHKey(const DHKey&) = delete;
    DHKey& operator=(const DHKey&) = delete;
    ~DHKey() override;

    std::string getName() const override { return "DH"; }
    KeyType getType() const override { return KEY_DH; }
    int getSize() const override { return bits / 8; }
    IntBuffer<uint8_t> getPrivateKeyInfo() const override;
    /// The public value as minimal big-endian bytes (not padded to the length of p).
    std::vector<uint8_t> getPublicKey() const override;
    /// The public value left-padded with zeros to the length of p, as the fixed-size field of a key-agreement
    /// command carries it (about one value in 256 has a leading zero byte); empty without a key.
    std::vector<uint8_t> getPaddedPublicKey() const;
    BigInteger getPublicValue() const;
    const DHParameter& getParameters() const { return parameters; }
    evp_pkey_st* getOsslKey() const { return m_pkey.get(); }

    int bits;
    DHParameter parameters;

private:
    PkeyHolder m_pkey;
};

/// Both forms check the peer's public value (1 < y < p - 1, and y^q = 1 mod p when q is known) and return
/// the secret left-padded to the length of p; empty on any failure.
class DHKeyAgreement : public KeyAgreement
{
public:
    explicit DHKeyAgreement(const DHKey* key) : KeyAgreement(key) {}
    IntBuffer<uint8_t> computeSharedSecret(IntBuffer<uint8_t> peerValue) override;
    IntBuffer<uint8_t> computeSharedSecret(const Key* peerKey) override;
};

/// Empty for empty or undecodable input and for keys that are not PKCS#3 DH keys.
std::unique_ptr<DHKey> createDHKeyFromPrivateKeyInfo(const IntBuffer<uint8_t>& pkcs8);

/// True when 1 < y < p - 1 and, for q != 0, y^q mod p = 1.
bool isValidDHPublicValue(const DHParameter& parameters, const BigInteger& y);

}  // namespace scframework::crypto
