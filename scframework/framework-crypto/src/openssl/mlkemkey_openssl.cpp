// ML-KEM key pairs: generation, import, PKCS#8 and the KEM operations over the FIPS 203 implementation.
#include <openssl/crypto.h>

#include <cstring>
#include <stdexcept>

#include "scframework/framework-crypto/MLKEMKey.h"
#include "scframework/framework-crypto/Random.h"
#include "scframework/framework-crypto/src/Der.h"
#include "scframework/framework-crypto/src/mlkem/MlKemFips203.h"
#include "scframework/framework-crypto/src/openssl/MlKemDer.h"
#ifdef SC_MLKEM_FROM_OPENSSL
#include "scframework/framework-crypto/src/mlkem/MlKemOpenssl.h"
#endif

namespace scframework::crypto {

namespace {

// Holds ML-KEM key pairs and runs key generation, encapsulation and decapsulation on the backend
// chosen at build time. Each operation maps the key's type to a parameter set, checks the input
// lengths, and then calls a backend function. The constructors and fromSeed share a tagged
// constructor that fills in the metadata, then add the key bytes. A stored seed is optional and
// decides which private-key form is exported. Most bad input is reported by std::runtime_error,
// while the PKCS#8 import returns null for data it cannot parse.
struct TypeInfo
{
    const char* name;
    int bits;
    int publicLength;
    int set;  // parameter set of the FIPS 203 code
};

// A value other than the 512 and 1024 types is treated as ML-KEM-768. The public lengths are 384 *
// k + 32, so k = 3 gives 1184.
TypeInfo infoOf(MLKEMType type)
{
    switch (type) {
        case MLKEM_512:
            return {"ML-KEM-512", 128, 800, 0};
        case MLKEM_1024:
            return {"ML-KEM-1024", 256, 1568, 2};
        default:
            return {"ML-KEM-768", 192, 1184, 1};
    }
}

// The table pointer is dereferenced untested, which relies on infoOf returning only the indices 0,
// 1 and 2.
const mlkem::ParameterSet& setOf(MLKEMType type)
{
    return *mlkem::parameterSet(infoOf(type).set);
}

// The KEM itself: OpenSSL's own where the build selected it, else our FIPS 203 code. The input checks
// and the key encodings are the same for both.
void backendKeyGen(MLKEMType t, const uint8_t* seed, std::vector<uint8_t>& ek, IntBuffer<uint8_t>& dk)
{
#ifdef SC_MLKEM_FROM_OPENSSL
    mlkem::openssl::keyGen(infoOf(t).set, seed, ek, dk);
#else
    mlkem::keyGen(setOf(t), seed, ek, dk);
#endif
}

void backendEncapsulate(MLKEMType t, const std::vector<uint8_t>& ek, const uint8_t* m, std::vector<uint8_t>& ct,
                        IntBuffer<uint8_t>& ss)
{
#ifdef SC_MLKEM_FROM_OPENSSL
    mlkem::openssl::encapsulate(infoOf(t).set, ek, m, ct, ss);
#else
    // Only a pointer is passed for the key, so the caller must have checked its length.
    mlkem::encapsulate(setOf(t), ek.data(), m, ct, ss);
#endif
}

void backendDecapsulate(MLKEMType t, const IntBuffer<uint8_t>& dk, const std::vector<uint8_t>& ct,
                        IntBuffer<uint8_t>& ss)
{
#ifdef SC_MLKEM_FROM_OPENSSL
    mlkem::openssl::decapsulate(infoOf(t).set, dk, ct, ss);
#else
    // Key and ciphertext lengths are not passed on either; MLKEMKey::decapsulate compares the
    // ciphertext length beforehand.
    mlkem::decapsulate(setOf(t), dk.data(), ct.data(), ss);
#endif
}

}  // namespace

// Sets the metadata and leaves seed and keys empty, for the other constructors and fromSeed to
// fill.
MLKEMKey::MLKEMKey(MLKEMType t, PublicTag) : type(t)
{
    TypeInfo info = infoOf(t);
    securityBits = info.bits;
    publicKeyLength = info.publicLength;
    parameterSetName = info.name;
}

// Generates a key pair from 64 random bytes, the two 32-byte seeds d and z of FIPS 203. A failure
// of the random source and one of the backend give different messages.
MLKEMKey::MLKEMKey(MLKEMType t) : MLKEMKey(t, PublicTag{})
{
    IntBuffer<uint8_t> seed;
    try {
        seed = generateRandom(64);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("Failed to initialize ML-KEM key generation context");
    }
    try {
        backendKeyGen(t, seed.data(), m_encapsulationKey, m_decapsulationKey);
    } catch (const std::exception&) {
        throw std::runtime_error("Failed to generate ML-KEM key");
    }
    // Kept so that getPrivateKeyInfo can export the seed beside the expanded key.
    m_seed = seed;
}

// Imports an expanded private key. No seed can be recovered from it, so m_seed stays empty and a
// later export holds the expanded key alone.
MLKEMKey::MLKEMKey(MLKEMType t, const IntBuffer<uint8_t>& privateKey) : MLKEMKey(t, PublicTag{})
{
    const mlkem::ParameterSet& ps = setOf(t);
    if (!mlkem::checkDecapsulationKey(ps, privateKey.data(), privateKey.size()))
        throw std::runtime_error("Failed to import ML-KEM private key");
    m_decapsulationKey = privateKey;
    // The expanded key embeds the public key after 384 * k bytes of secret vector: for k = 3 it
    // covers bytes 1152 to 2335. The check above must come first, as it covers the length read
    // here.
    const uint8_t* ek = privateKey.data() + 384 * ps.k;
    m_encapsulationKey.assign(ek, ek + ps.encapsulationKeyLength);
}

MLKEMKey::MLKEMKey(MLKEMType t, const IntBuffer<uint8_t>& publicKey, PublicTag) : MLKEMKey(t, PublicTag{})
{
    const mlkem::ParameterSet& ps = setOf(t);
    if (!mlkem::checkEncapsulationKey(ps, publicKey.data(), publicKey.size()))
        throw std::runtime_error("Failed to import ML-KEM public key");
    m_encapsulationKey = publicKey.toVector();
}

MLKEMKey::~MLKEMKey() = default;

// The same seed and type give the same key pair. Backend exceptions pass through unchanged here,
// unlike in the generating constructor.
std::unique_ptr<MLKEMKey> MLKEMKey::fromSeed(MLKEMType t, const IntBuffer<uint8_t>& seed)
{
    if (seed.size() != 64) throw std::runtime_error("Failed to generate ML-KEM key");
    std::unique_ptr<MLKEMKey> key(new MLKEMKey(t, PublicTag{}));
    backendKeyGen(t, seed.data(), key->m_encapsulationKey, key->m_decapsulationKey);
    key->m_seed = seed;
    return key;
}

size_t MLKEMKey::getCiphertextLength() const
{
    return setOf(type).ciphertextLength;
}

std::vector<uint8_t> MLKEMKey::getPublicKey() const
{
    return m_encapsulationKey;
}

IntBuffer<uint8_t> MLKEMKey::getSubjectPublicKeyInfo() const
{
    if (m_encapsulationKey.empty()) return {};
    return detail::mlkemSpki(infoOf(type).set, m_encapsulationKey);
}

IntBuffer<uint8_t> MLKEMKey::getPrivateKeyInfo() const
{
    if (!hasPrivateKey()) return {};
    return detail::mlkemPkcs8(infoOf(type).set, m_seed, m_decapsulationKey);
}

// An empty ikme draws 32 random bytes; otherwise it must be exactly 32 bytes, and the result is
// then fixed by the key and that input.
MLKEMEncapsulation MLKEMKey::encapsulate(const std::vector<uint8_t>& ikme) const
{
    const mlkem::ParameterSet& ps = setOf(type);
    if (m_encapsulationKey.size() != ps.encapsulationKeyLength || (!ikme.empty() && ikme.size() != 32))
        throw std::runtime_error("ML-KEM encapsulation error");
    IntBuffer<uint8_t> m = ikme.empty() ? generateRandom(32) : IntBuffer<uint8_t>(ikme);
    MLKEMEncapsulation out;
    backendEncapsulate(type, m_encapsulationKey, m.data(), out.ciphertext, out.sharedSecret);
    return out;
}

// A wrong ciphertext of the right length raises no error: by FIPS 203 it yields an unrelated
// pseudorandom secret, so a mismatch shows only when the secret is used.
IntBuffer<uint8_t> MLKEMKey::decapsulate(const std::vector<uint8_t>& ciphertext) const
{
    const mlkem::ParameterSet& ps = setOf(type);
    if (!hasPrivateKey() || ciphertext.size() != ps.ciphertextLength)
        throw std::runtime_error("ML-KEM decapsulation error");
    IntBuffer<uint8_t> secret;
    backendDecapsulate(type, m_decapsulationKey, ciphertext, secret);
    return secret;
}

// Returns null for empty or malformed input and for other algorithms, but throws when the parsed
// key itself is refused.
std::unique_ptr<MLKEMKey> createMLKEMKeyFromPrivateKeyInfo(const IntBuffer<uint8_t>& pkcs8)
{
    if (pkcs8.size() == 0) return nullptr;
    detail::MlKemPrivateKeyInfo info;
    if (!detail::parseMlkemPkcs8(pkcs8.data(), pkcs8.size(), info)) return nullptr;
    // Relies on the MLKEMType values being 0, 1 and 2 in the order of the parameter sets.
    MLKEMType t = static_cast<MLKEMType>(info.set);
    if (info.seed.size() != 0) {
        // The seed takes precedence, because the expanded key can be derived from it. Sizes are
        // compared before the constant-time comparison, which reads that many bytes from both
        // buffers.
        auto key = MLKEMKey::fromSeed(t, info.seed);
        // With both forms present they must describe the same key.
        if (info.expanded.size() != 0 &&
            (info.expanded.size() != key->getDecapsulationKey().size() ||
             CRYPTO_memcmp(info.expanded.data(), key->getDecapsulationKey().data(), info.expanded.size()) != 0))
            throw std::runtime_error("Failed to import ML-KEM private key");
        return key;
    }
    return std::make_unique<MLKEMKey>(t, info.expanded);
}

}  // namespace scframework::crypto
