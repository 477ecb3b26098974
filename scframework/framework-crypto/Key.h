// Abstract key, public-key and key-agreement interfaces shared by every key kind of the crypto layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scframework/core/IntBuffer.h"

namespace scframework::crypto {

using core::IntBuffer;

/// Key kinds, the value of Key::getType.
enum KeyType : int {
    KEY_RSA = 0,
    KEY_EC = 1,
    KEY_MLKEM = 3,
    KEY_DH = 5,
    KEY_AES = 6,
    KEY_DES = 7,
    KEY_RC2 = 8,
    KEY_RC4 = 9,
};

/// Base of every key, symmetric or asymmetric.
class Key
{
public:
    virtual ~Key() = default;
    virtual std::string getName() const { return "Key"; }
    virtual KeyType getType() const = 0;
    /// Key size in bytes.
    virtual int getSize() const = 0;
    /// Unencrypted DER PKCS#8 PrivateKeyInfo; empty where the kind has none.
    virtual IntBuffer<uint8_t> getPrivateKeyInfo() const { return IntBuffer<uint8_t>(); }
};

/// Asymmetric key exposing a public value.
class PublicKey : public Key
{
public:
    virtual std::vector<uint8_t> getPublicKey() const = 0;
};

/// Key agreement over an own key, which must outlive the agreement object.
class KeyAgreement
{
public:
    explicit KeyAgreement(const Key* key) : m_key(key) {}
    virtual ~KeyAgreement() = default;
    /// Secret agreed with the peer's public value, in a buffer wiped when released; empty on failure. The
    /// peer value is wiped afterwards.
    virtual IntBuffer<uint8_t> computeSharedSecret(IntBuffer<uint8_t> peerValue) = 0;
    /// Secret agreed with the peer's key object; empty on failure.
    virtual IntBuffer<uint8_t> computeSharedSecret(const Key* peerKey) = 0;

protected:
    const Key* m_key;
};

}  // namespace scframework::crypto
