// HMAC, CMAC and the ISO/IEC 9797-1 MAC algorithm 3 behind the Hash interface.
#include "scframework/framework-crypto/Mac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "scframework/framework-crypto/OsslHolders.h"

namespace scframework::crypto {

// Computes message authentication codes piece by piece: update takes data, final writes the tag
// cut to the requested length, and createMac picks the class from an identifier. HMac passes one
// digest object through an inner and an outer run, both started from a stored key block. CmacBase
// drives an OpenSSL MAC context, for which its subclasses supply the cipher name and the error
// texts. The two retail MAC classes chain single-DES blocks under the first key half, one as data
// arrives and the other over the buffered message, and share finishRetail for the closing step.
template <class H>
HMac<H>::HMac(const uint8_t* key, size_t length) : m_keyBlock(B)
{
    // A key of exactly B bytes is used as it stands; only a longer one is replaced by its digest.
    // The bytes after a short key must be zero, which the code expects of the freshly sized
    // buffer.
    if (length <= B) {
        if (length > 0) std::memcpy(m_keyBlock.data(), key, length);
    } else {
        H shortened;
        shortened.update(key, length);
        shortened.final(m_keyBlock.data(), shortened.getDigestSize());
    }
    feedPad(0x36);
}

template <class H>
HMac<H>::~HMac() = default;

// Starts a digest run with one full block of key XOR pad. A key byte 0x0B gives 0x3D with pad 0x36
// and 0x57 with pad 0x5C; a zero filler byte gives the pad itself.
template <class H>
void HMac<H>::feedPad(uint8_t pad)
{
    IntBuffer<uint8_t> block(B);
    for (size_t i = 0; i < B; ++i) block[i] = static_cast<uint8_t>(m_keyBlock[i] ^ pad);
    m_inner.update(block.data(), B);
}

template <class H>
void HMac<H>::final(uint8_t* output, size_t length)
{
    if (output == nullptr || length == 0) throw std::invalid_argument("Result buffer cannot be null");
    const size_t L = m_inner.getDigestSize();
    IntBuffer<uint8_t> inner(L);
    m_inner.final(inner.data(), L);
    // The outer run hashes the 0x5C block and then the inner digest. It reuses m_inner, so it
    // relies on the digest's final leaving the object ready for new input.
    feedPad(0x5C);
    m_inner.update(inner.data(), L);
    m_inner.final(inner.data(), L);
    std::memcpy(output, inner.data(), std::min(length, L));
    // Feeds the 0x36 block again, so the object can take the next message under the same key.
    reset();
}

template <class H>
void HMac<H>::reset()
{
    m_inner.reset();
    feedPad(0x36);
}

// The member templates are defined in this source file, so a digest class needs a line here before
// other sources can link against its HMac.
template class HMac<Sha1>;
template class HMac<Sha224>;
template class HMac<Sha256>;
template class HMac<Sha384>;
template class HMac<Sha512>;
template class HMac<Md4>;
template class HMac<Md5>;
template class HMac<RipeMd160>;

PkeyHolder createCmacKey(const EVP_CIPHER* cipher, const uint8_t* key, size_t keyLength)
{
    // The limit of 64 also keeps the later narrowing of keyLength to int exact.
    if (cipher == nullptr || (key == nullptr && keyLength != 0) || keyLength > 64) return nullptr;
    const OsslPtr<EVP_PKEY_CTX> holder(EVP_PKEY_CTX_new_id(NID_cmac, nullptr));
    EVP_PKEY_CTX* ctx = holder.get();
    if (ctx == nullptr) return nullptr;
    EVP_PKEY* out = nullptr;
    if (EVP_PKEY_keygen_init(ctx) > 0 &&
        EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_CIPHER, 0, const_cast<EVP_CIPHER*>(cipher)) > 0 &&
        EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_SET_MAC_KEY, static_cast<int>(keyLength),
                          const_cast<uint8_t*>(key)) > 0) {
        // Every failure leaves `out` null, so the caller gets an empty holder; the context is
        // freed by its own holder on each path.
        if (EVP_PKEY_keygen(ctx, &out) <= 0) out = nullptr;
    }
    return PkeyHolder(out);
}

namespace {

// OpenSSL's CMAC, looked up once for the process (kept until exit: freeing it would race OpenSSL's own clean-up).
EVP_MAC* cmacAlgorithm()
{
    // A failed lookup is remembered too: the null stays, and each later CmacBase constructor
    // throws.
    static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    return algorithm;
}

}  // namespace

// The three texts are kept as pointers, not copied, so they must outlive the object; the
// subclasses here pass string literals.
CmacBase::CmacBase(const char* cipherName, const uint8_t* key, size_t keyLength, const char* initText,
                   const char* updateText, const char* finalText)
    : m_initText(initText), m_updateText(updateText), m_finalText(finalText)
{
    EVP_MAC* algorithm = cmacAlgorithm();
    if (algorithm == nullptr) throw std::runtime_error(m_initText);
    m_ctx.reset(EVP_MAC_CTX_new(algorithm));
    if (!m_ctx) throw std::bad_alloc();
    if (cipherName == nullptr || key == nullptr || keyLength == 0) throw std::runtime_error(m_initText);
    // Length 0 makes OpenSSL measure the name itself, and the end entry stops its walk through the
    // array.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipherName), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(m_ctx.get(), key, keyLength, params) != 1) throw std::runtime_error(m_initText);
}

CmacBase::~CmacBase() {}

void CmacBase::doUpdate(const uint8_t* data, size_t length)
{
    // Tested before the pointer, so a null pointer with length 0 is a valid empty update.
    if (length == 0) return;
    if (data == nullptr || EVP_MAC_update(m_ctx.get(), data, length) != 1) throw std::runtime_error(m_updateText);
}

void CmacBase::doFinal(uint8_t* output, size_t length)
{
    if (output == nullptr || length == 0) throw std::invalid_argument("Result buffer cannot be null");
    // Has room for the largest cipher block, so the whole tag is produced here even when the
    // caller asks for less; a request for 4 bytes copies the first 4.
    uint8_t mac[EVP_MAX_BLOCK_LENGTH];
    size_t n = 0;
    if (EVP_MAC_final(m_ctx.get(), mac, &n, sizeof(mac)) != 1) throw std::runtime_error(m_finalText);
    std::memcpy(output, mac, std::min(length, n));
    OPENSSL_cleanse(mac, sizeof(mac));
}

void CmacBase::doReset()
{
    // Without a key OpenSSL restarts the chaining and keeps the key schedule and subkeys.
    if (EVP_MAC_init(m_ctx.get(), nullptr, 0, nullptr) != 1) throw std::runtime_error(m_initText);
}

// Any other length, such as 8, yields a null cipher name, which the base constructor turns into
// the set-up error.
DesCmac::DesCmac(const uint8_t* key, size_t keyLength)
    : CmacBase(keyLength == 16   ? "DES-EDE-CBC"
               : keyLength == 24 ? "DES-EDE3-CBC"
                                 : nullptr,
               key, keyLength, "DesCmac EVP_DigestSignInit error", "DesCmac EVP_DigestSignUpdate error",
               "DesCmac EVP_DigestSignFinal error")
{
}
// The AES classes fix the cipher by type, not by key length. Their set-up texts name the class,
// while the update and final texts are common to all three.
Aes128Cmac::Aes128Cmac(const uint8_t* key, size_t keyLength)
    : AesCmac("AES-128-CBC", key, keyLength, "Aes128Cmac EVP_DigestSignInit error",
              "AesCmac EVP_DigestSignUpdate error", "AesCmac EVP_DigestSignFinal error")
{
}
Aes192Cmac::Aes192Cmac(const uint8_t* key, size_t keyLength)
    : AesCmac("AES-192-CBC", key, keyLength, "Aes192Cmac EVP_DigestSignInit error",
              "AesCmac EVP_DigestSignUpdate error", "AesCmac EVP_DigestSignFinal error")
{
}
Aes256Cmac::Aes256Cmac(const uint8_t* key, size_t keyLength)
    : AesCmac("AES-256-CBC", key, keyLength, "Aes256Cmac EVP_DigestSignInit error",
              "AesCmac EVP_DigestSignUpdate error", "AesCmac EVP_DigestSignFinal error")
{
}

namespace {
std::unique_ptr<SymmetricCipher> singleDes(const uint8_t* key8, CipherMode mode)
{
    IntBuffer<uint8_t> k(key8, 8);
    return createSymmetricCipher(createCipherKey(CIPHER_DES, mode, 0, k));
}
}  // namespace

namespace {
const uint8_t* twoDesKeys(const uint8_t* key, size_t length)
{
    if (key == nullptr || length < 16) throw std::invalid_argument("ISO9797Alg3 key too short");
    return key;
}
}  // namespace

// m_k1 is declared before m_k2 and so is built first; its twoDesKeys check therefore runs before
// key + 8 is formed.
DesIso9797Alg3MacBase::DesIso9797Alg3MacBase(const uint8_t* key, size_t length)
    : m_k1(singleDes(twoDesKeys(key, length), MODE_ECB)), m_k2(singleDes(key + 8, MODE_ECB))
{
    m_blockSize = static_cast<size_t>(m_k1->getBlockSize());
}

// After the chaining's last encryption under K1, this completes encrypt-decrypt-encrypt on the
// final block alone. With K1 equal to K2 the decryption cancels that encryption, and the result is
// a plain CBC-MAC. `block` is overwritten with the full result.
void DesIso9797Alg3MacBase::finishRetail(std::vector<uint8_t>& block, uint8_t* output, size_t length)
{
    const IntBuffer<uint8_t> middle = m_k2->decrypt(block);
    block = m_k1->encrypt(middle.data(), middle.size());
    std::memcpy(output, block.data(), std::min(length, m_blockSize));
}

DesIso9797Alg3Mac::DesIso9797Alg3Mac(const uint8_t* key, size_t length) : DesIso9797Alg3MacBase(key, length), m_fill(0)
{
    m_chain.assign(m_blockSize, 0);
    m_partial.assign(m_blockSize, 0);
}

DesIso9797Alg3Mac::~DesIso9797Alg3Mac()
{
    OPENSSL_cleanse(m_chain.data(), m_chain.size());
    OPENSSL_cleanse(m_partial.data(), m_partial.size());
}

// Keeps m_fill below the block size between calls. With m_fill 5 and 13 new bytes, it takes 3 and
// encrypts, takes 8 and encrypts, then keeps 2.
void DesIso9797Alg3Mac::doUpdate(const uint8_t* data, size_t length)
{
    size_t pos = 0;
    while (pos < length) {
        size_t take = std::min(length - pos, m_blockSize - m_fill);
        std::memcpy(m_partial.data() + m_fill, data + pos, take);
        m_fill += take;
        pos += take;
        if (m_fill == m_blockSize) {
            for (size_t i = 0; i < m_blockSize; ++i) m_chain[i] ^= m_partial[i];
            m_chain = m_k1->encrypt(m_chain);
            m_fill = 0;
        }
    }
}

void DesIso9797Alg3Mac::doFinal(uint8_t* output, size_t length)
{
    if (output == nullptr || length == 0) return;
    // A free position is certain, since full blocks are flushed at once. Three pending bytes
    // become those bytes, 80 and four zeros; an 8-byte message gets a whole extra block, 80 and
    // seven zeros.
    m_partial[m_fill] = 0x80;
    // Clears bytes left from an earlier block, which would otherwise enter the MAC.
    for (size_t i = m_fill + 1; i < m_blockSize; ++i) m_partial[i] = 0;
    for (size_t i = 0; i < m_blockSize; ++i) m_chain[i] ^= m_partial[i];
    m_chain = m_k1->encrypt(m_chain);
    finishRetail(m_chain, output, length);
    doReset();
}

void DesIso9797Alg3Mac::doReset()
{
    std::fill(m_chain.begin(), m_chain.end(), 0);
    std::fill(m_partial.begin(), m_partial.end(), 0);
    m_fill = 0;
}

// The base is built first, so a null key throws there before singleDes reads it.
DesIso9797Alg3M1Mac::DesIso9797Alg3M1Mac(const uint8_t* key)
    : DesIso9797Alg3MacBase(key, 16), m_chaining(singleDes(key, MODE_CBC))
{
}

DesIso9797Alg3M1Mac::~DesIso9797Alg3M1Mac()
{
    if (!m_message.empty()) OPENSSL_cleanse(m_message.data(), m_message.size());
}

// Only collects; the chaining waits for doFinal, so memory use grows with the message.
void DesIso9797Alg3M1Mac::doUpdate(const uint8_t* data, size_t length)
{
    if (length > 0) m_message.insert(m_message.end(), data, data + length);
}

void DesIso9797Alg3M1Mac::doFinal(uint8_t* output, size_t length)
{
    if (output == nullptr || length == 0) return;
    // Padding method 1; an empty message is MACed as one zero block.
    if (m_message.empty()) m_message.assign(m_blockSize, 0);
    while (m_message.size() % m_blockSize != 0) m_message.push_back(0);
    // The last ciphertext block is the chaining value. A 20-byte message is padded to 24, giving
    // three blocks, of which the third goes to finishRetail.
    std::vector<uint8_t> chained = m_chaining->encrypt(m_message);
    std::vector<uint8_t> last(chained.end() - static_cast<std::ptrdiff_t>(m_blockSize), chained.end());
    finishRetail(last, output, length);
    doReset();
}

void DesIso9797Alg3M1Mac::doReset()
{
    // clear() alone would leave the message bytes in the vector's storage.
    if (!m_message.empty()) OPENSSL_cleanse(m_message.data(), m_message.size());
    m_message.clear();
}

std::unique_ptr<Hash> createMac(HashType type, const uint8_t* key, size_t keyLength)
{
    // A null key of length zero passes: HMAC accepts it as an empty key, the CMAC constructors
    // throw, and the retail MACs return null below.
    if (key == nullptr && keyLength != 0) return nullptr;
    switch (static_cast<unsigned>(type)) {
        case MAC_ISO9797_ALG3_M1:
            // This constructor takes no length, so the check has to happen here.
            if (keyLength < 16) return nullptr;
            return std::make_unique<DesIso9797Alg3M1Mac>(key);
        case MAC_ISO9797_ALG3:
            if (keyLength < 16) return nullptr;
            return std::make_unique<DesIso9797Alg3Mac>(key, keyLength);
        // The CMAC kinds are keyed by their constructors, which throw their set-up text when that fails.
        case MAC_DES3_CMAC:
            return std::make_unique<DesCmac>(key, keyLength);
        case MAC_AES128_CMAC:
            return std::make_unique<Aes128Cmac>(key, keyLength);
        case MAC_AES192_CMAC:
            return std::make_unique<Aes192Cmac>(key, keyLength);
        case MAC_AES256_CMAC:
            return std::make_unique<Aes256Cmac>(key, keyLength);
        case MAC_HMAC_SHA1:
            return std::make_unique<HMac<Sha1>>(key, keyLength);
        case MAC_HMAC_SHA224:
            return std::make_unique<HMac<Sha224>>(key, keyLength);
        case MAC_HMAC_SHA256:
            return std::make_unique<HMac<Sha256>>(key, keyLength);
        case MAC_HMAC_SHA384:
            return std::make_unique<HMac<Sha384>>(key, keyLength);
        case MAC_HMAC_SHA512:
            return std::make_unique<HMac<Sha512>>(key, keyLength);
        case MAC_HMAC_MD4:
            return std::make_unique<HMac<Md4>>(key, keyLength);
        case MAC_HMAC_MD5:
            return std::make_unique<HMac<Md5>>(key, keyLength);
        case MAC_HMAC_RIPEMD160:
            return std::make_unique<HMac<RipeMd160>>(key, keyLength);
        default:
            return nullptr;
    }
}

std::unique_ptr<Hash> createMac(HashType type, const IntBuffer<uint8_t>& key)
{
    // An empty buffer is passed as null with length 0, whatever its data() would return.
    return createMac(type, key.size() == 0 ? nullptr : key.data(), key.size());
}

}  // namespace scframework::crypto
