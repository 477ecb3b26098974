// ML-KEM (FIPS 203) keys: generation, import from the raw keys, PrivateKeyInfo and SubjectPublicKeyInfo,
// and the KEM operations themselves.
//
// OpenSSL 3.0 has no ML-KEM, so the keys hold their FIPS 203 encodings and the KEM runs in our own
// implementation over OpenSSL's SHA-3 and SHAKE (src/mlkem). The key material is kept in the encodings
// that a newer OpenSSL takes as its "priv", "pub" and "seed" parameters: with OpenSSL 3.5 or later the
// build runs the KEM through OpenSSL's own instead (option TESSEL_MLKEM_FROM_OPENSSL), behind this same
// interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/Key.h"

namespace scframework::crypto {

enum MLKEMType : int {
    MLKEM_512 = 0,
    MLKEM_768 = 1,
    MLKEM_1024 = 2,
};

/// Result of an encapsulation: the ciphertext for the key's owner and the 32-byte shared secret.
struct MLKEMEncapsulation
{
    std::vector<uint8_t> ciphertext;
    IntBuffer<uint8_t> sharedSecret;
};

/// A key pair, or (MLKEMPublicKey) only an encapsulation key. A type outside 0 to 2 is kept as given
/// and treated as ML-KEM-768. Constructors throw std::runtime_error on failure.
class MLKEMKey : public PublicKey
{
public:
    /// A fresh key pair from 64 random bytes.
    explicit MLKEMKey(MLKEMType type);
    /// A key pair from the FIPS 203 decapsulation key (1632, 2400 or 3168 bytes); the public part is
    /// taken from it. Throws "Failed to import ML-KEM private key" when it fails the FIPS 203 checks.
    MLKEMKey(MLKEMType type, const IntBuffer<uint8_t>& privateKey);
    ~MLKEMKey() override;

    /// A key pair from the 64-byte seed d || z (ML-KEM.KeyGen_internal).
    static std::unique_ptr<MLKEMKey> fromSeed(MLKEMType type, const IntBuffer<uint8_t>& seed);

    std::string getName() const override { return "ML-KEM"; }
    KeyType getType() const override { return KEY_MLKEM; }
    /// The encapsulation-key length.
    int getSize() const override { return publicKeyLength; }
    /// DER PKCS#8 with the seed and the expanded key (or the expanded key alone when the seed is not
    /// known); empty for a public key.
    IntBuffer<uint8_t> getPrivateKeyInfo() const override;
    /// The encapsulation key.
    std::vector<uint8_t> getPublicKey() const override;
    IntBuffer<uint8_t> getSubjectPublicKeyInfo() const;

    MLKEMType getMLKEMType() const { return type; }
    const std::string& getParameterSetName() const { return parameterSetName; }
    int getSecurityBits() const { return securityBits; }
    size_t getCiphertextLength() const;
    bool hasPrivateKey() const { return m_decapsulationKey.size() != 0; }
    /// The FIPS 203 decapsulation key; empty for a public key.
    const IntBuffer<uint8_t>& getDecapsulationKey() const { return m_decapsulationKey; }
    /// The seed d || z when the key was generated or imported with it; else empty.
    const IntBuffer<uint8_t>& getSeed() const { return m_seed; }

    /// Encapsulates to this key. `ikme` (32 bytes) makes the encapsulation deterministic; empty: random.
    /// Throws std::runtime_error "ML-KEM encapsulation error" for input keying material of another length.
    MLKEMEncapsulation encapsulate(const std::vector<uint8_t>& ikme = {}) const;
    /// The shared secret of a ciphertext; a ciphertext that was not made for this key gives the
    /// implicit-rejection secret. Throws std::runtime_error "ML-KEM decapsulation error" without private
    /// key or for a ciphertext of the wrong length.
    IntBuffer<uint8_t> decapsulate(const std::vector<uint8_t>& ciphertext) const;

    int securityBits;
    int publicKeyLength;
    MLKEMType type;
    std::string parameterSetName;

protected:
    struct PublicTag
    {
    };
    MLKEMKey(MLKEMType type, const IntBuffer<uint8_t>& publicKey, PublicTag);
    MLKEMKey(MLKEMType type, PublicTag);

    std::vector<uint8_t> m_encapsulationKey;
    IntBuffer<uint8_t> m_decapsulationKey;
    IntBuffer<uint8_t> m_seed;
};

class MLKEMPublicKey : public MLKEMKey
{
public:
    /// Throws "Failed to import ML-KEM public key" for a key of the wrong length or one that fails the
    /// modulus check of FIPS 203.
    MLKEMPublicKey(MLKEMType type, const IntBuffer<uint8_t>& publicKey);
    std::string getName() const override { return "ML-KEM Public Key"; }
};

/// The key (either party's) and the input keying material of a deterministic encapsulation.
class MLKEM
{
public:
    virtual ~MLKEM() = default;
    std::unique_ptr<Key> key;
    std::vector<uint8_t> ikme;
};

/// Empty for empty or undecodable input and for keys of other algorithms; import failures throw.
std::unique_ptr<MLKEMKey> createMLKEMKeyFromPrivateKeyInfo(const IntBuffer<uint8_t>& pkcs8);
/// Empty for empty or undecodable input; a SubjectPublicKeyInfo of another algorithm, or one whose key
/// does not fit its ML-KEM parameter set, throws "Failed to import ML-KEM public key".
std::unique_ptr<MLKEMPublicKey> createMLKEMPublicKeyFromSpki(const IntBuffer<uint8_t>& spki);

}  // namespace scframework::crypto
