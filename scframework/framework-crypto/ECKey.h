// Elliptic-curve keys over one OpenSSL EVP_PKEY, ECDH key agreement and the point operations of PACE.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/DomainParameter.h"
#include "scframework/framework-crypto/Key.h"
#include "scframework/framework-crypto/OsslHolders.h"

struct evp_pkey_st;
struct ec_group_st;

namespace scframework::crypto {

/// Cryptographic failures are silent: the key is then without OpenSSL key and its operations return
/// empty results.
class ECKey : public PublicKey
{
public:
    ECKey();
    /// A fresh key pair on explicit parameters (also when they equal a named curve).
    explicit ECKey(const ECParameter& parameters);
    /// Bound to a named curve, without key material.
    explicit ECKey(const NamedCurve& curve);
    /// The private scalar (big-endian) on a named curve, with the public point computed from it.
    ECKey(const NamedCurve& curve, const IntBuffer<uint8_t>& scalar);
    /// A public key on a named curve; a point off the curve leaves the key without OpenSSL key.
    ECKey(const NamedCurve& curve, const ECPoint& point);
    /// A public key on explicit parameters.
    ECKey(const ECParameter& parameters, const ECPoint& point);
    ECKey(const ECKey&) = delete;
    ECKey& operator=(const ECKey&) = delete;
    ~ECKey() override;

    std::string getName() const override { return "EC"; }
    KeyType getType() const override { return KEY_EC; }
    /// The field length in bytes.
    int getSize() const override { return fieldLength; }
    IntBuffer<uint8_t> getPrivateKeyInfo() const override;
    /// 04 || X || Y of 2 * field length + 1 bytes; empty without a public point.
    std::vector<uint8_t> getPublicKey() const override;

    /// The public point, (0, 0) when the key has none.
    ECPoint getPublicPoint() const;
    /// The private scalar as minimal big-endian bytes; empty without private part.
    IntBuffer<uint8_t> getPrivateValue() const;
    IntBuffer<uint8_t> getSubjectPublicKeyInfo() const;
    int getBits() const { return orderBits; }
    evp_pkey_st* getOsslKey() const { return m_pkey.get(); }
    /// The key's group, kept from construction so that no operation builds it again: OpenSSL's group of a named
    /// curve, or an explicit group of the key's parameters; null when no group is known.
    const ec_group_st* getGroup() const { return m_group.get(); }
    /// Whether that group is one of OpenSSL's named curves (explicit parameters equal to one count as it).
    bool hasNamedGroup() const { return m_namedGroup && m_group != nullptr; }

    /// Bit length of the group order; 0 until a group is known.
    int orderBits;
    /// Bytes of one field element; 0 until a group is known.
    int fieldLength;
    /// Name of the built-in curve the key lies on; empty when none matches.
    std::string curveName;
    ECParameter parameters;

protected:
    void bindNamedCurve(const NamedCurve& curve);
    void takeGroupSizes(const ec_group_st* group);
    void buildExplicit(const ECParameter& parameters, const ECPoint* point);
    PkeyHolder m_pkey;
    EcGroupHolder m_group;
    bool m_namedGroup = false;
};

class ECPrivateKey : public ECKey
{
public:
    ECPrivateKey(const NamedCurve& curve, const IntBuffer<uint8_t>& scalar) : ECKey(curve, scalar) {}
    std::string getName() const override { return "EC Private Key"; }
};

class ECPublicKey : public ECKey
{
public:
    ECPublicKey(const NamedCurve& curve, const ECPoint& point) : ECKey(curve, point) {}
    ECPublicKey(const ECParameter& parameters, const ECPoint& point) : ECKey(parameters, point) {}
    std::string getName() const override { return "EC Public Key"; }
};

/// Plain ECDH (no cofactor multiplication) over an own ECKey. A peer point given as bytes is checked once, fully,
/// before use: on the own curve, not at infinity, in the subgroup of order n. A peer given as an ECKey was checked
/// so when it was made, and is not checked again.
class ECDHKeyAgreement : public KeyAgreement
{
public:
    explicit ECDHKeyAgreement(const ECKey* key) : KeyAgreement(key) {}
    /// The x-coordinate of priv * Q, field-length bytes; empty on failure.
    IntBuffer<uint8_t> computeSharedSecret(IntBuffer<uint8_t> peerValue) override;
    IntBuffer<uint8_t> computeSharedSecret(const Key* peerKey) override;
    /// priv * Q as 04 || X || Y; empty on failure or when the own key has no named group.
    IntBuffer<uint8_t> computeSharedPoint(IntBuffer<uint8_t> peerValue);

private:
    const ECKey* own() const { return static_cast<const ECKey*>(m_key); }
};

std::unique_ptr<ECKey> generateECKey(const ECParameter& parameters);
std::unique_ptr<ECPrivateKey> createECPrivateKey(const NamedCurve& curve, const IntBuffer<uint8_t>& scalar);
std::unique_ptr<ECPublicKey> createECPublicKey(const NamedCurve& curve, const ECPoint& point);
std::unique_ptr<ECPublicKey> createECPublicKey(const ECParameter& parameters, const ECPoint& point);
/// Rebuilt on the built-in parameters of the key's curve; empty for empty or undecodable input, a curve
/// outside the built-in table, or a point that is not on it.
std::unique_ptr<ECPublicKey> createECPublicKeyFromSpki(const IntBuffer<uint8_t>& spki);

/// A new group for the key's named curve, or null.
EcGroupHolder groupOfKey(const evp_pkey_st* pkey);

/// s * G + H on the key's named curve, s the nonce as an unsigned number (multiplied in constant time); (0, 0)
/// when the key has no named group, when H is not a valid point of the group, or when the sum is the point at
/// infinity. The nonce and H are secrets of the PACE run: borrowed, never copied out of wiped storage.
ECPoint computeMappedGenerator(const ECKey& key, const IntBuffer<uint8_t>& nonce, const IntBuffer<uint8_t>& encodedH);
/// The point after OpenSSL has taken it into the key's group; (0, 0) for a point off the curve.
ECPoint reencodePoint(const ECKey& key, ECPoint point);

}  // namespace scframework::crypto
