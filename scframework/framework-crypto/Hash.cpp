// The digests over OpenSSL's EVP digest API and their factory.
#include "scframework/framework-crypto/Hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "scframework/framework-crypto/src/OsslProviders.h"

namespace scframework::crypto {

Hash::Hash() : m_ctx(nullptr) {}

Hash::~Hash() {}

// The reset comes first both to drop data fed earlier and to create the context on a fresh object.
// Every step goes through a virtual method, so the derived class decides the algorithm and the
// output size.
IntBuffer<uint8_t> Hash::digest(const IntBuffer<uint8_t>& data)
{
    IntBuffer<uint8_t> out(getDigestSize());
    reset();
    update(data);
    final(out.data(), out.size());
    return out;
}

std::vector<uint8_t> Hash::digest(const uint8_t* data, size_t length)
{
    std::vector<uint8_t> out(getDigestSize());
    reset();
    update(data, length);
    final(out.data(), out.size());
    return out;
}

std::vector<uint8_t> Hash::digest(const std::vector<uint8_t>& data)
{
    return digest(data.empty() ? nullptr : data.data(), data.size());
}

void Hash::update(const IntBuffer<uint8_t>& data)
{
    // An empty buffer is passed on as null with length 0, so data() is not called on it.
    doUpdate(data.size() == 0 ? nullptr : data.data(), data.size());
}

void Hash::update(const uint8_t* data, size_t length)
{
    doUpdate(data, length);
}

void Hash::update(const std::vector<uint8_t>& data)
{
    doUpdate(data.empty() ? nullptr : data.data(), data.size());
}

void Hash::final(uint8_t* output, size_t length)
{
    doFinal(output, length);
}

void Hash::reset()
{
    doReset();
}

// The base step only supplies a blank context: it is allocated on first use and reset afterwards.
// The derived classes select their algorithm on it through initDigest.
void Hash::init()
{
    // In OpenSSL 3, MD4 is served by the legacy provider, so this has to run before an algorithm
    // is selected.
    detail::ensureLegacyProvider();
    if (m_ctx.get() != nullptr) {
        EVP_MD_CTX_reset(m_ctx.get());
    } else {
        m_ctx.reset(EVP_MD_CTX_new());
        if (m_ctx.get() == nullptr) throw std::runtime_error("Hash Init error");
    }
}

void Hash::initDigest(const EVP_MD* md, const char* failureText)
{
    // The qualified name is needed: a plain init() would dispatch to the derived class, which
    // calls initDigest again, without end.
    Hash::init();
    if (EVP_DigestInit_ex(m_ctx.get(), md, nullptr) != 1) throw std::runtime_error(failureText);
}

void Hash::doUpdate(const uint8_t* data, size_t length)
{
    // Calling init before the first update is optional, because a missing context is created here
    // through the virtual init, which also selects the algorithm.
    if (m_ctx.get() == nullptr) init();
    if (EVP_DigestUpdate(m_ctx.get(), data, length) != 1) throw std::runtime_error("Hash Update error");
}

void Hash::doFinal(uint8_t* output, size_t length)
{
    // The output is checked before the context is touched, so a rejected call leaves the data fed
    // so far in place and final can be called again.
    if (output == nullptr || length == 0) throw std::invalid_argument("Result buffer cannot be null");
    // Without an earlier init, reset or update there is no context. To hash an empty message with
    // final, call init or reset first.
    if (m_ctx.get() == nullptr) throw std::runtime_error("Hash Final error");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int produced = 0;
    // EVP_DigestFinal_ex writes the full digest whatever the caller's length, so it goes to a
    // local buffer of the maximum size. For SHA-256, a length of 20 then copies the first 20
    // bytes, while a length of 64 writes 32 and leaves the rest of the output untouched.
    if (EVP_DigestFinal_ex(m_ctx.get(), md, &produced) != 1) throw std::runtime_error("Hash Final error");
    std::memcpy(output, md, std::min<size_t>(length, produced));
    OPENSSL_cleanse(md, sizeof(md));
    // Selects the algorithm again, so that the next message can start with update straight away.
    doReset();
}

void Hash::doReset()
{
    // Resetting the context also drops its algorithm, so init has to follow. On a new object the
    // reset is skipped and init creates the context.
    if (m_ctx.get() != nullptr && EVP_MD_CTX_reset(m_ctx.get()) != 1) throw std::runtime_error("Hash Reset error");
    init();
}

// Generates the constructor and init of a digest class. The constructor stores just the name that
// getName returns; the context is not created until init, reset or update runs.
#define SC_CRYPTO_DEFINE_DIGEST(Class, Name, Md, Text) \
    Class::Class()                                     \
    {                                                  \
        m_name = Name;                                 \
    }                                                  \
    void Class::init()                                 \
    {                                                  \
        initDigest(Md(), Text);                        \
    }

SC_CRYPTO_DEFINE_DIGEST(Sha1, "SHA-1", EVP_sha1, "SHA1_Init error")
SC_CRYPTO_DEFINE_DIGEST(Sha224, "SHA-224", EVP_sha224, "SHA224_Init error")
SC_CRYPTO_DEFINE_DIGEST(Sha256, "SHA-256", EVP_sha256, "SHA256_Init error")
SC_CRYPTO_DEFINE_DIGEST(Sha384, "SHA-384", EVP_sha384, "SHA384_Init error")
SC_CRYPTO_DEFINE_DIGEST(Sha512, "SHA-512", EVP_sha512, "SHA512_Init error")
SC_CRYPTO_DEFINE_DIGEST(Sha512_224, "SHA-512/224", EVP_sha512_224, "SHA512_224_Init error")
SC_CRYPTO_DEFINE_DIGEST(Sha512_256, "SHA-512/256", EVP_sha512_256, "SHA512_256_Init error")
SC_CRYPTO_DEFINE_DIGEST(Sha3_224, "SHA3-224", EVP_sha3_224, "SHA3_224_Init error")
SC_CRYPTO_DEFINE_DIGEST(Sha3_256, "SHA3-256", EVP_sha3_256, "SHA3_256_Init error")
SC_CRYPTO_DEFINE_DIGEST(Sha3_384, "SHA3-384", EVP_sha3_384, "SHA3_384_Init error")
SC_CRYPTO_DEFINE_DIGEST(Sha3_512, "SHA3-512", EVP_sha3_512, "SHA3_512_Init error")
SC_CRYPTO_DEFINE_DIGEST(Md4, "MD4", EVP_md4, "MD4_Init error")
SC_CRYPTO_DEFINE_DIGEST(Md5, "MD5", EVP_md5, "MD5_Init error")
SC_CRYPTO_DEFINE_DIGEST(RipeMd160, "RIPEMD-160", EVP_ripemd160, "RIPEMD160_Init error")
#undef SC_CRYPTO_DEFINE_DIGEST

Shake128::Shake128() : m_outputLength(32)
{
    m_name = "SHAKE128";
}
void Shake128::init()
{
    initDigest(EVP_shake128(), "SHAKE128_Init error");
}
Shake256::Shake256() : m_outputLength(64)
{
    m_name = "SHAKE256";
}
void Shake256::init()
{
    initDigest(EVP_shake256(), "SHAKE256_Init error");
}

namespace {
// Finishes an extendable-output digest, whose output length has to be given at the final call. It
// squeezes `fixed` bytes and copies at most that many: with 32, a request for 16 gets the first 16
// and a request for 100 gets 32. The context is a parameter because a free function cannot reach
// the protected m_ctx.
void squeezeFixed(Hash& self, EVP_MD_CTX* ctx, size_t fixed, uint8_t* output, size_t length, const char* text)
{
    if (output == nullptr || length == 0) throw std::invalid_argument("Result buffer cannot be null");
    if (ctx == nullptr) throw std::runtime_error("Hash Final error");
    std::vector<uint8_t> buf(fixed);
    if (EVP_DigestFinalXOF(ctx, buf.data(), buf.size()) != 1) throw std::runtime_error(text);
    std::memcpy(output, buf.data(), std::min(length, fixed));
    OPENSSL_cleanse(buf.data(), buf.size());
    // Uses the public reset, since doReset is protected; it readies the object for the next
    // message, as Hash::doFinal does.
    self.reset();
}
}  // namespace

void Shake128::doFinal(uint8_t* output, size_t length)
{
    // m_outputLength is 32 here, the same as getDigestSize (256 / 8), so a buffer of that size is
    // filled completely.
    squeezeFixed(*this, m_ctx.get(), m_outputLength, output, length, "SHAKE128_Final error");
}

void Shake256::doFinal(uint8_t* output, size_t length)
{
    squeezeFixed(*this, m_ctx.get(), m_outputLength, output, length, "SHAKE256_Final error");
}

// Callers must check for null, which is the result for the MAC numbers 16 to 29 too. A returned
// object has no context yet; its first init, reset or update creates one.
std::unique_ptr<Hash> createHash(HashType type)
{
    // The cast turns a negative value into a large unsigned one, which ends in the default case.
    switch (static_cast<unsigned>(type)) {
        case HASH_SHA1:
            return std::make_unique<Sha1>();
        case HASH_SHA224:
            return std::make_unique<Sha224>();
        case HASH_SHA256:
            return std::make_unique<Sha256>();
        case HASH_SHA384:
            return std::make_unique<Sha384>();
        case HASH_SHA512:
            return std::make_unique<Sha512>();
        case HASH_SHA512_224:
            return std::make_unique<Sha512_224>();
        case HASH_SHA512_256:
            return std::make_unique<Sha512_256>();
        case HASH_SHA3_224:
            return std::make_unique<Sha3_224>();
        case HASH_SHA3_256:
            return std::make_unique<Sha3_256>();
        case HASH_SHA3_384:
            return std::make_unique<Sha3_384>();
        case HASH_SHA3_512:
            return std::make_unique<Sha3_512>();
        case HASH_MD4:
            return std::make_unique<Md4>();
        case HASH_MD5:
            return std::make_unique<Md5>();
        case HASH_RIPEMD160:
            return std::make_unique<RipeMd160>();
        case HASH_SHAKE128:
            return std::make_unique<Shake128>();
        case HASH_SHAKE256:
            return std::make_unique<Shake256>();
        default:
            return nullptr;
    }
}

}  // namespace scframework::crypto
