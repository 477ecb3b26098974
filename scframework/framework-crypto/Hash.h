// One interface for every digest and MAC; the sixteen digests over OpenSSL's EVP digest API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/OsslHolders.h"

struct evp_md_ctx_st;
struct evp_md_st;

namespace scframework::crypto {

using core::IntBuffer;

/// Algorithm numbers shared by createHash (0 to 15) and createMac (16 to 29).
enum HashType : int {
    HASH_SHA1 = 0,
    HASH_SHA224 = 1,
    HASH_SHA256 = 2,
    HASH_SHA384 = 3,
    HASH_SHA512 = 4,
    HASH_SHA512_224 = 5,
    HASH_SHA512_256 = 6,
    HASH_SHA3_224 = 7,
    HASH_SHA3_256 = 8,
    HASH_SHA3_384 = 9,
    HASH_SHA3_512 = 10,
    HASH_MD4 = 11,
    HASH_MD5 = 12,
    HASH_RIPEMD160 = 13,
    HASH_SHAKE128 = 14,
    HASH_SHAKE256 = 15,
    MAC_ISO9797_ALG3_M1 = 16,
    MAC_ISO9797_ALG3 = 17,
    MAC_DES3_CMAC = 18,
    MAC_AES128_CMAC = 19,
    MAC_AES192_CMAC = 20,
    MAC_AES256_CMAC = 21,
    MAC_HMAC_SHA1 = 22,
    MAC_HMAC_SHA224 = 23,
    MAC_HMAC_SHA256 = 24,
    MAC_HMAC_SHA384 = 25,
    MAC_HMAC_SHA512 = 26,
    MAC_HMAC_MD4 = 27,
    MAC_HMAC_MD5 = 28,
    MAC_HMAC_RIPEMD160 = 29,
};

/// Abstract digest or MAC. Feed with update and finish with final, or use the one-shot digest
/// (which discards whatever was fed before). After final the object is ready for the next message
/// (the CMAC classes need a reset first).
class Hash
{
public:
    Hash();
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    virtual ~Hash();

    virtual bool isEnabled() const { return true; }
    virtual size_t getDigestSize() const = 0;
    virtual size_t getDigestBitSize() const = 0;
    virtual std::string getName() const = 0;

    virtual IntBuffer<uint8_t> digest(const IntBuffer<uint8_t>& data);
    virtual std::vector<uint8_t> digest(const uint8_t* data, size_t length);
    virtual std::vector<uint8_t> digest(const std::vector<uint8_t>& data);
    virtual void update(const IntBuffer<uint8_t>& data);
    virtual void update(const uint8_t* data, size_t length);
    virtual void update(const std::vector<uint8_t>& data);
    /// Writes min(length, digest size) bytes; throws std::invalid_argument for a null or empty output.
    virtual void final(uint8_t* output, size_t length);
    virtual void reset();
    /// Creates or resets the digest context.
    virtual void init();

protected:
    virtual void doUpdate(const uint8_t* data, size_t length);
    virtual void doFinal(uint8_t* output, size_t length);
    virtual void doReset();

    /// Selects `md` on the context after the base init; throws `failureText` when refused.
    void initDigest(const evp_md_st* md, const char* failureText);

    std::string m_name;
    MdCtxHolder m_ctx;
};

/// Digest with compile-time output, state and block lengths (in bits).
template <size_t DigestBits, size_t StateBits, size_t BlockBits>
class HashAlgorithm : public Hash
{
public:
    static constexpr size_t kBlockBytes = BlockBits / 8;
    size_t getDigestSize() const override { return DigestBits / 8; }
    size_t getDigestBitSize() const override { return DigestBits; }
    std::string getName() const override { return m_name; }
};

class Sha1 : public HashAlgorithm<160, 160, 512>
{
public:
    Sha1();
    void init() override;
};

class Sha224 : public HashAlgorithm<224, 256, 512>
{
public:
    Sha224();
    void init() override;
};

class Sha256 : public HashAlgorithm<256, 256, 512>
{
public:
    Sha256();
    void init() override;
};

class Sha384 : public HashAlgorithm<384, 512, 1024>
{
public:
    Sha384();
    void init() override;
};

class Sha512 : public HashAlgorithm<512, 512, 1024>
{
public:
    Sha512();
    void init() override;
};

class Sha512_224 : public HashAlgorithm<224, 512, 1024>
{
public:
    Sha512_224();
    void init() override;
};

class Sha512_256 : public HashAlgorithm<256, 512, 1024>
{
public:
    Sha512_256();
    void init() override;
};

class Sha3_224 : public HashAlgorithm<224, 1600, 1152>
{
public:
    Sha3_224();
    void init() override;
};

class Sha3_256 : public HashAlgorithm<256, 1600, 1088>
{
public:
    Sha3_256();
    void init() override;
};

class Sha3_384 : public HashAlgorithm<384, 1600, 832>
{
public:
    Sha3_384();
    void init() override;
};

class Sha3_512 : public HashAlgorithm<512, 1600, 576>
{
public:
    Sha3_512();
    void init() override;
};

class Md4 : public HashAlgorithm<128, 128, 512>
{
public:
    Md4();
    void init() override;
};

class Md5 : public HashAlgorithm<128, 128, 512>
{
public:
    Md5();
    void init() override;
};

class RipeMd160 : public HashAlgorithm<160, 160, 512>
{
public:
    RipeMd160();
    void init() override;
};

/// Extendable-output function squeezed to a fixed 32 bytes.
class Shake128 : public HashAlgorithm<256, 1600, 1344>
{
public:
    Shake128();
    void init() override;

protected:
    void doFinal(uint8_t* output, size_t length) override;
    size_t m_outputLength;
};

/// Extendable-output function squeezed to a fixed 64 bytes.
class Shake256 : public HashAlgorithm<512, 1600, 1088>
{
public:
    Shake256();
    void init() override;

protected:
    void doFinal(uint8_t* output, size_t length) override;
    size_t m_outputLength;
};

/// A new digest object for the values 0 to 15; empty for every other value.
std::unique_ptr<Hash> createHash(HashType type);

}  // namespace scframework::crypto
