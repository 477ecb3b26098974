// Symmetric cipher keys over OpenSSL, SymmetricCipher and ISO/IEC 9797-1 padding.
#include "scframework/framework-crypto/Cipher.h"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>

#include "scframework/framework-crypto/src/Hex.h"
#include "scframework/framework-crypto/src/OsslProviders.h"

namespace scframework::crypto {

// Encrypts and decrypts through OpenSSL contexts. createCipherKey picks the EVP cipher and builds
// a CipherKey; SymmetricCipher owns that key and drives it as init, update, final, either in one
// call, in chunks or over streams. IV and associated data must be set before the init step that
// consumes them, a GCM tag to check before decryptFinal, and getTag is read after encryptFinal.
// The factories answer an unsupported request with null, while the cipher operations throw.
// ISO9797Padding works on plain byte vectors apart from all this, and aesGcmSeal and aesGcmOpen
// run on a context of their own without key objects.
CipherKey::CipherKey(const IntBuffer<uint8_t>& key, int cipherType, int padding)
    : m_cipherType(cipherType), m_key(key), m_padding(padding), m_cipher(nullptr), m_ctx(EVP_CIPHER_CTX_new())
{
    // OpenSSL keeps single DES, RC2 and RC4 in its legacy provider, so those kinds cannot be
    // initialised until it is loaded.
    detail::ensureLegacyProvider();
    if (m_ctx.get() == nullptr) throw std::bad_alloc();
}

// The expected tag is an ordinary vector, so it is wiped by hand here; the empty case is skipped
// because there is nothing to cleanse.
CipherKey::~CipherKey()
{
    if (!m_tag.empty()) OPENSSL_cleanse(m_tag.data(), m_tag.size());
}

int CipherKey::getSize() const
{
    return m_cipher != nullptr ? EVP_CIPHER_get_key_length(m_cipher) : 0;
}

// Changes the padding of the live contexts only and leaves m_padding alone. Clearing both keyed
// flags makes the next restart do a full key set-up, which applies m_padding again through
// padContext.
int CipherKey::setPadding(int value)
{
    if (EVP_CIPHER_CTX_set_padding(m_ctx.get(), value) != 1 ||
        (m_decryptCtx && EVP_CIPHER_CTX_set_padding(m_decryptCtx.get(), value) != 1))
        throw std::runtime_error("EVP_CIPHER_CTX_set_padding error");
    // As with a context set up afresh at every init step, the next operation returns to the key's own choice.
    m_encryptKeyed = m_decryptKeyed = false;
    return 1;
}

void CipherKey::padContext(EVP_CIPHER_CTX* ctx)
{
    if (EVP_CIPHER_CTX_set_padding(ctx, m_padding) != 1) throw std::runtime_error("EVP_CIPHER_CTX_set_padding error");
}

// Tells whether init may reuse a context that already holds the expanded key. It holds for the
// DES, 3DES and AES kinds in ECB or CBC, where a new message needs only the IV reset. RC2 and RC4
// lie outside the type range, and GCM, CFB, OFB and key wrap fail the mode test, so these take the
// full initialisation each time.
bool CipherKey::keepsSchedule() const
{
    if (m_cipher == nullptr || m_cipherType < CIPHER_DES || m_cipherType > CIPHER_AES_256) return false;
    const int mode = EVP_CIPHER_get_mode(m_cipher);
    return mode == EVP_CIPH_ECB_MODE || mode == EVP_CIPH_CBC_MODE;
}

// Kept ciphers decrypt on a second context, because an encryption and a decryption key schedule
// cannot live in one. The others share m_ctx for both directions, so starting one direction there
// ends the other.
EVP_CIPHER_CTX* CipherKey::decryptContext() const
{
    return keepsSchedule() && m_decryptCtx ? m_decryptCtx.get() : m_ctx.get();
}

// Starts a message on the context of the given direction. The first call loads cipher, key, IV and
// padding and sets the keyed flag; later calls pass only the IV, which spares the key expansion.
// The decryption context is created on first use, so a key that only encrypts never allocates it.
void CipherKey::restart(bool encrypting)
{
    const char* failure = encrypting ? "EVP_EncryptInit_ex error" : "EVP_DecryptInit_ex error";
    if (!ivUsable()) throw std::runtime_error(failure);
    if (!encrypting && !m_decryptCtx) {
        m_decryptCtx.reset(EVP_CIPHER_CTX_new());
        if (!m_decryptCtx) throw std::bad_alloc();
    }
    EVP_CIPHER_CTX* ctx = encrypting ? m_ctx.get() : m_decryptCtx.get();
    bool& keyed = encrypting ? m_encryptKeyed : m_decryptKeyed;
    // An empty IV runs from zero, as a context set up afresh does; a kept context would go on from its last state.
    static const uint8_t kZeroIv[EVP_MAX_IV_LENGTH] = {};
    const uint8_t* iv = m_iv.size() == 0 ? kZeroIv : m_iv.data();
    // A failed restart drops the flag before throwing, so the next attempt loads the key again and
    // does not build on a context in an unknown state.
    if (keyed) {
        // The padding choice stays with the context: OpenSSL's restart resets the chaining state and the IV only.
        if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypting ? 1 : 0) != 0) return;
        keyed = false;
        throw std::runtime_error(failure);
    }
    if (EVP_CipherInit_ex(ctx, m_cipher, nullptr, m_key.data(), iv, encrypting ? 1 : 0) == 0)
        throw std::runtime_error(failure);
    // The flag is set only after the padding is in place; otherwise a throw here would leave later
    // restarts running with the context's default padding.
    padContext(ctx);
    keyed = true;
}

int CipherKey::getBlockSize() const
{
    return m_cipher != nullptr ? EVP_CIPHER_get_block_size(m_cipher) : 0;
}

// Maps OpenSSL's mode number to CipherMode. A key with no cipher yields -1, which matches no case
// and throws. RC4 throws too, since OpenSSL reports it as a stream cipher and not as one of these
// modes.
CipherMode CipherKey::getMode() const
{
    switch (m_cipher != nullptr ? EVP_CIPHER_get_mode(m_cipher) : -1) {
        case EVP_CIPH_ECB_MODE:
            return MODE_ECB;
        case EVP_CIPH_CBC_MODE:
            return MODE_CBC;
        case EVP_CIPH_CFB_MODE:
            return MODE_CFB;
        case EVP_CIPH_OFB_MODE:
            return MODE_OFB;
        case EVP_CIPH_GCM_MODE:
            return MODE_GCM;
        case EVP_CIPH_WRAP_MODE:
            return MODE_WRAP;
        default:
            throw std::runtime_error("EVP_CIPHER_mode error");
    }
}

void CipherKey::setAad(const std::vector<uint8_t>& aad)
{
    m_aad = aad;
}

// Checks the stored IV against what the cipher will read. With AES-CBC, which reads 16 bytes, 8
// stored bytes give false and the init step throws. An empty IV passes because no pointer to it is
// handed over, and GCM passes because its init step tells OpenSSL the stored length. ECB needs 0
// bytes, so any IV passes.
bool CipherKey::ivUsable() const
{
    // OpenSSL reads a whole IV from the pointer it is given; a shorter stored IV would be over-read.
    if (m_iv.size() == 0 || isGcm() || m_cipher == nullptr) return true;
    return m_iv.size() >= static_cast<size_t>(EVP_CIPHER_get_iv_length(m_cipher));
}

bool CipherKey::isGcm() const
{
    return m_cipherType != CIPHER_RC2 && m_cipherType != CIPHER_RC4 && m_cipher != nullptr &&
           EVP_CIPHER_get_mode(m_cipher) == EVP_CIPH_GCM_MODE;
}

// Returns the 16-byte tag computed by the last GCM encryption, or an empty vector for other modes.
// The tag exists only once encryptFinal has run, and the next init step discards it.
std::vector<uint8_t> CipherKey::getTag() const
{
    if (!isGcm()) return {};
    std::vector<uint8_t> tag(16);
    EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data());
    return tag;
}

void CipherKey::setTag(const std::vector<uint8_t>& tag)
{
    m_tag = tag;
}

void CipherKey::setIvBytes(const uint8_t* data, size_t length)
{
    m_iv.assign(data, length);
}

// Prepares m_ctx for a new message. ECB and CBC of the kept kinds go through restart; the rest
// load cipher, key and IV afresh, then padding, then the associated data. IV and associated data
// are read here, so a later setIv or setAad takes effect only at the next init.
int CipherKey::encryptInit()
{
    if (keepsSchedule()) {
        restart(true);
        return 1;
    }
    bool gcm = isGcm();
    if (!ivUsable()) throw std::runtime_error("EVP_EncryptInit_ex error");
    if (gcm) {
        // The IV length must be set once the cipher is selected and before the IV is given, or OpenSSL
        // keeps its 12-byte default and reads that many bytes from a shorter IV.
        if (EVP_EncryptInit_ex(m_ctx.get(), m_cipher, nullptr, nullptr, nullptr) == 0 ||
            EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(m_iv.size()), nullptr) != 1 ||
            EVP_EncryptInit_ex(m_ctx.get(), nullptr, nullptr, m_key.data(), m_iv.size() == 0 ? nullptr : m_iv.data()) ==
                0)
            throw std::runtime_error("EVP_EncryptInit_ex error");
    } else if (EVP_EncryptInit_ex(m_ctx.get(), m_cipher, nullptr, m_key.data(),
                                  m_iv.size() == 0 ? nullptr : m_iv.data()) == 0) {
        throw std::runtime_error("EVP_EncryptInit_ex error");
    }
    // setPadding also clears the keyed flags, which does no harm on this path because only restart
    // reads them.
    setPadding(m_padding);
    // GCM must absorb the associated data before the first message byte. The null output pointer
    // is what tells OpenSSL that these bytes are authenticated and not encrypted.
    if (gcm) {
        int outl = 0;
        if (EVP_EncryptUpdate(m_ctx.get(), nullptr, &outl, m_aad.empty() ? nullptr : m_aad.data(),
                              static_cast<int>(m_aad.size())) != 1)
            throw std::runtime_error("EVP_EncryptUpdate error");
    }
    return 1;
}

// Mirrors encryptInit for decryption, using the second context for kept ciphers and m_ctx for the
// rest. The GCM tag plays no part yet; decryptFinal supplies it, so setTag may still be called
// after the data has been fed.
int CipherKey::decryptInit()
{
    if (keepsSchedule()) {
        restart(false);
        return 1;
    }
    bool gcm = isGcm();
    if (!ivUsable()) throw std::runtime_error("EVP_DecryptInit_ex error");
    if (gcm) {
        // The IV length must be set once the cipher is selected and before the IV is given, or OpenSSL
        // keeps its 12-byte default and reads that many bytes from a shorter IV.
        if (EVP_DecryptInit_ex(m_ctx.get(), m_cipher, nullptr, nullptr, nullptr) == 0 ||
            EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(m_iv.size()), nullptr) != 1 ||
            EVP_DecryptInit_ex(m_ctx.get(), nullptr, nullptr, m_key.data(), m_iv.size() == 0 ? nullptr : m_iv.data()) ==
                0)
            throw std::runtime_error("EVP_DecryptInit_ex error");
    } else if (EVP_DecryptInit_ex(m_ctx.get(), m_cipher, nullptr, m_key.data(),
                                  m_iv.size() == 0 ? nullptr : m_iv.data()) == 0) {
        throw std::runtime_error("EVP_DecryptInit_ex error");
    }
    setPadding(m_padding);
    // The associated data must equal what the encrypting side gave, byte for byte, or the tag
    // check in decryptFinal fails.
    if (gcm) {
        int outl = 0;
        if (EVP_DecryptUpdate(m_ctx.get(), nullptr, &outl, m_aad.empty() ? nullptr : m_aad.data(),
                              static_cast<int>(m_aad.size())) != 1)
            throw std::runtime_error("EVP_DecryptUpdate error");
    }
    return 1;
}

int Rc2CipherKey::encryptInit()
{
    if (!ivUsable()) throw std::runtime_error("EVP_EncryptInit_ex error");
    if (EVP_EncryptInit_ex(m_ctx.get(), m_cipher, nullptr, m_key.data(), m_iv.size() == 0 ? nullptr : m_iv.data()) == 0)
        throw std::runtime_error("EVP_EncryptInit_ex error");
    if (EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_SET_RC2_KEY_BITS, 64, nullptr) != 1)
        throw std::runtime_error("EVP_CIPHER_CTX_ctrl error");
    EVP_CIPHER_CTX_set_key_length(m_ctx.get(), static_cast<int>(m_key.size()));
    setPadding(m_padding);
    return 1;
}

// The caller provides room for the input plus one block, since bytes held back from an earlier
// call may come out with this one. On failure it throws and leaves outputLength unset.
void CipherKey::encryptUpdate(const uint8_t* input, int inputLength, uint8_t* output, size_t* outputLength)
{
    int outl = 0;
    if (EVP_EncryptUpdate(m_ctx.get(), output, &outl, input, inputLength) != 1)
        throw std::runtime_error("EVP_EncryptUpdate error");
    *outputLength = static_cast<size_t>(outl);
}

// Writes what is still held back, at most one block. With padding off, a message in ECB or CBC
// that is not a whole number of blocks fails here.
void CipherKey::encryptFinal(uint8_t* output, size_t* outputLength)
{
    int outl = 0;
    if (EVP_EncryptFinal_ex(m_ctx.get(), output, &outl) != 1) throw std::runtime_error("EVP_EncryptFinal_ex error");
    *outputLength = static_cast<size_t>(outl);
}

void CipherKey::decryptUpdate(const uint8_t* input, int inputLength, uint8_t* output, size_t* outputLength)
{
    int outl = 0;
    if (EVP_DecryptUpdate(decryptContext(), output, &outl, input, inputLength) != 1)
        throw std::runtime_error("EVP_DecryptUpdate error");
    *outputLength = static_cast<size_t>(outl);
}

// Ends a decryption. For GCM the stored tag is handed over first, because the final call is what
// compares it; a mismatch throws, as does bad padding in ECB and CBC. Output that decryptUpdate
// has already returned is unverified until this call succeeds.
void CipherKey::decryptFinal(uint8_t* output, size_t* outputLength)
{
    if (isGcm())
        EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(m_tag.size()),
                            m_tag.empty() ? nullptr : m_tag.data());
    int outl = 0;
    if (EVP_DecryptFinal_ex(decryptContext(), output, &outl) != 1)
        throw std::runtime_error("EVP_DecryptFinal_ex error");
    *outputLength = static_cast<size_t>(outl);
}

// Replaces the contexts while key, IV, padding and tag stay. The new context is allocated before
// the old one is released, so running out of memory leaves the key usable. An init step must
// follow before any update.
void CipherKey::resetContext()
{
    EVP_CIPHER_CTX* fresh = EVP_CIPHER_CTX_new();
    if (fresh == nullptr) throw std::bad_alloc();
    m_ctx.reset(fresh);
    m_decryptCtx.reset();
    m_encryptKeyed = m_decryptKeyed = false;
}

// Picks its cipher from the mode itself, unlike the other kinds, which receive theirs through
// setCipher. A mode without a case falls to ECB; createCipherKey has already turned away GCM and
// key wrap for DES by then.
DesCipherKey::DesCipherKey(const IntBuffer<uint8_t>& key, int cipherType, int mode, int padding)
    : CipherKey(key, cipherType, padding)
{
    switch (mode) {
        case MODE_CBC:
            m_cipher = EVP_des_cbc();
            break;
        case MODE_CFB:
            m_cipher = EVP_des_cfb64();
            break;
        case MODE_OFB:
            m_cipher = EVP_des_ofb();
            break;
        default:
            m_cipher = EVP_des_ecb();
            break;
    }
}

// Defines the name, key family and key size in bytes of one key class. The size is a constant, so
// it does not depend on a cipher having been set as in CipherKey::getSize.
#define SC_CRYPTO_DEFINE_CIPHER_KEY(Class, Name, Type, Size) \
    std::string Class::getName() const                       \
    {                                                        \
        return Name;                                         \
    }                                                        \
    KeyType Class::getType() const                           \
    {                                                        \
        return Type;                                         \
    }                                                        \
    int Class::getSize() const                               \
    {                                                        \
        return Size;                                         \
    }

// Three-key 3DES takes 24 key bytes, three DES keys of 8; the two-key form takes 16 and uses its
// first key again for the third step.
SC_CRYPTO_DEFINE_CIPHER_KEY(TDesCipherKey, "3DES", KEY_DES, 24)
SC_CRYPTO_DEFINE_CIPHER_KEY(TDes112CipherKey, "3DES-112", KEY_DES, 16)
SC_CRYPTO_DEFINE_CIPHER_KEY(Aes128CipherKey, "AES-128", KEY_AES, 16)
SC_CRYPTO_DEFINE_CIPHER_KEY(Aes192CipherKey, "AES-192", KEY_AES, 24)
SC_CRYPTO_DEFINE_CIPHER_KEY(Aes256CipherKey, "AES-256", KEY_AES, 32)
SC_CRYPTO_DEFINE_CIPHER_KEY(Rc4CipherKey, "RC4", KEY_RC4, 16)
#undef SC_CRYPTO_DEFINE_CIPHER_KEY

namespace {

// The OpenSSL cipher of each kind and mode; null where the kind has no such mode.
const EVP_CIPHER* selectCipher(CipherType type, CipherMode mode)
{
    using Fn = const EVP_CIPHER* (*)();
    // One row per CipherType, one column per CipherMode. Both enums index this table directly, so
    // their values and the order of rows and columns must change together.
    struct Row
    {
        Fn modes[6];
    };
    static const Row rows[8] = {
        {{EVP_des_ecb, EVP_des_cbc, EVP_des_cfb64, EVP_des_ofb, nullptr, nullptr}},
        {{EVP_des_ede3, EVP_des_ede3_cbc, EVP_des_ede3_cfb64, EVP_des_ede3_ofb, nullptr, nullptr}},
        {{EVP_des_ede, EVP_des_ede_cbc, EVP_des_ede_cfb64, EVP_des_ede_ofb, nullptr, nullptr}},
        {{EVP_aes_128_ecb, EVP_aes_128_cbc, EVP_aes_128_cfb128, EVP_aes_128_ofb, EVP_aes_128_gcm, EVP_aes_128_wrap}},
        {{EVP_aes_192_ecb, EVP_aes_192_cbc, EVP_aes_192_cfb128, EVP_aes_192_ofb, EVP_aes_192_gcm, EVP_aes_192_wrap}},
        {{EVP_aes_256_ecb, EVP_aes_256_cbc, EVP_aes_256_cfb128, EVP_aes_256_ofb, EVP_aes_256_gcm, EVP_aes_256_wrap}},
        {{EVP_rc2_ecb, EVP_rc2_cbc, EVP_rc2_cfb64, EVP_rc2_ofb, nullptr, nullptr}},
        // RC4 is a stream cipher: the mode does not apply to it.
        {{EVP_rc4, EVP_rc4, EVP_rc4, EVP_rc4, EVP_rc4, EVP_rc4}},
    };
    // The casts to unsigned turn a negative value into a large one, so one comparison covers both
    // ends of each range before the table is indexed.
    if (static_cast<unsigned>(type) > 7 || static_cast<unsigned>(mode) > 5) return nullptr;
    Fn fn = rows[type].modes[mode];
    if (fn == nullptr) return nullptr;
    // A cipher of the legacy table is looked up in the provider's whole name map at every initialisation of a
    // context; each one is fetched once instead (secure messaging and the cache's sealing initialise contexts at
    // every command). One that no loaded provider offers keeps the legacy table's form.
    static std::once_flag once[8][6];
    static const EVP_CIPHER* fetched[8][6] = {};
    // Looks up a type and mode pair once, even when several threads ask together. The table
    // function gives the cipher's identity, its short name (AES-256-CBC, for example) goes to
    // EVP_CIPHER_fetch, and the result is kept for the life of the process. A provider loaded
    // after the first request for a pair does not change its entry.
    std::call_once(once[type][mode], [&] {
        const EVP_CIPHER* legacy = fn();
        const char* name = legacy ? OBJ_nid2sn(EVP_CIPHER_get_nid(legacy)) : nullptr;
        const EVP_CIPHER* own = name ? EVP_CIPHER_fetch(nullptr, name, nullptr) : nullptr;
        fetched[type][mode] = own ? own : legacy;
    });
    return fetched[type][mode];
}

}  // namespace

// Builds the key object for a type and mode, or returns null for a pair the table lacks or a key
// that is too short. A longer key is accepted and its surplus ignored: with AES-128, 24 bytes pass
// and the first 16 are used.
std::unique_ptr<CipherKey> createCipherKey(CipherType type, CipherMode mode, int padding, const IntBuffer<uint8_t>& key)
{
    const EVP_CIPHER* cipher = selectCipher(type, mode);
    // Refusing here keeps an unsupported mode from turning into ECB and short key bytes from being over-read.
    if (cipher == nullptr) return nullptr;
    if (key.size() < static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) return nullptr;
    std::unique_ptr<CipherKey> k;
    switch (type) {
        case CIPHER_DES:
            // DES returns early because its constructor has already chosen the cipher; it never
            // reaches setCipher.
            return std::make_unique<DesCipherKey>(key, type, mode, padding);
        case CIPHER_3DES:
            k = std::make_unique<TDesCipherKey>(key, type, padding);
            break;
        case CIPHER_3DES_112:
            k = std::make_unique<TDes112CipherKey>(key, type, padding);
            break;
        case CIPHER_AES_128:
            k = std::make_unique<Aes128CipherKey>(key, type, padding);
            break;
        case CIPHER_AES_192:
            k = std::make_unique<Aes192CipherKey>(key, type, padding);
            break;
        case CIPHER_AES_256:
            k = std::make_unique<Aes256CipherKey>(key, type, padding);
            break;
        case CIPHER_RC2:
            k = std::make_unique<Rc2CipherKey>(key, type, padding);
            break;
        case CIPHER_RC4:
            k = std::make_unique<Rc4CipherKey>(key, type, padding);
            break;
    }
    // selectCipher has refused types outside the table, so one of the cases above has filled k.
    k->setCipher(cipher);
    return k;
}

// Padding 0 switches OpenSSL's padding off, so ECB and CBC callers must supply whole blocks.
std::unique_ptr<CipherKey> createCipherKey(CipherType type, CipherMode mode, const IntBuffer<uint8_t>& key)
{
    return createCipherKey(type, mode, 0, key);
}

// Passes a null key through as a null cipher, which lets the result of createCipherKey be handed
// in unchecked.
std::unique_ptr<SymmetricCipher> createSymmetricCipher(std::unique_ptr<CipherKey> key)
{
    if (!key) return nullptr;
    return std::make_unique<SymmetricCipher>(std::move(key));
}

// The key must not be null, as it is dereferenced at once; createSymmetricCipher filters that case
// out.
SymmetricCipher::SymmetricCipher(std::unique_ptr<CipherKey> key) : m_key(std::move(key)), m_pending(0)
{
    m_algorithm = m_key->getCipherType();
}

SymmetricCipher::~SymmetricCipher() = default;

namespace {
// OpenSSL takes lengths as int. Stopping 64 below the maximum leaves room for input plus a spare
// block to fit an int as well; anything longer throws before the cipher is touched.
int checkedLength(size_t n)
{
    if (n > static_cast<size_t>(std::numeric_limits<int>::max() - 64)) throw std::length_error("cipher input too long");
    return static_cast<int>(n);
}
}  // namespace

// Encrypts a whole message in one call. With AES-CBC and padding on, 20 bytes get a work buffer of
// 36; update writes 16, final writes 16 more behind them, and the result is cut to 32. A GCM tag
// is not part of the result and must be fetched with getTag. It begins with its own init, so it
// ends any chunked encryption in progress on this object.
std::vector<uint8_t> SymmetricCipher::encrypt(const uint8_t* data, size_t length)
{
    int inl = checkedLength(length);
    std::vector<uint8_t> work(length + static_cast<size_t>(getBlockSize()));
    size_t m = 0, f = 0;
    m_key->encryptInit();
    m_key->encryptUpdate(data, inl, work.data(), &m);
    m_key->encryptFinal(work.data() + m, &f);
    work.resize(m + f);
    return work;
}

std::vector<uint8_t> SymmetricCipher::encrypt(const std::vector<uint8_t>& data)
{
    return encrypt(data.empty() ? nullptr : data.data(), data.size());
}

IntBuffer<uint8_t> SymmetricCipher::decrypt(const uint8_t* data, size_t length)
{
    int inl = checkedLength(length);
    // One spare block: OpenSSL may hold back and then release the last block on final. The work buffer
    // is wiped on every way out, a failed final (bad padding, wrong tag) included.
    IntBuffer<uint8_t> work(length + static_cast<size_t>(getBlockSize()));
    size_t m = 0, f = 0;
    m_key->decryptInit();
    m_key->decryptUpdate(data, inl, work.data(), &m);
    m_key->decryptFinal(work.data() + m, &f);
    // Removed padding or an unused spare block usually leaves the result shorter than the buffer;
    // the exact bytes then go into a buffer of their own and the larger one is released.
    if (m + f == work.size()) return work;
    return IntBuffer<uint8_t>(work.data(), m + f);
}

IntBuffer<uint8_t> SymmetricCipher::decrypt(const std::vector<uint8_t>& data)
{
    return decrypt(data.empty() ? nullptr : data.data(), data.size());
}

std::string SymmetricCipher::encryptHex(const std::string& hex)
{
    std::vector<uint8_t> out = encrypt(detail::hexToBytes(hex));
    return detail::toHexUpper(out.data(), out.size());
}

std::string SymmetricCipher::decryptHex(const std::string& hex)
{
    const IntBuffer<uint8_t> out = decrypt(detail::hexToBytes(hex));
    return detail::toHexUpper(out.data(), out.size());
}

// Runs a stream through the chunked calls, 256 blocks at a time: 4096 bytes for AES in CBC, 256
// for modes whose block size is 1. A 10000-byte AES-CBC input is read as 4096, 4096 and 1808
// bytes. Chunks are written as they are produced, so when the final step throws, the output stream
// already holds the earlier ones.
void SymmetricCipher::stream(std::istream& in, std::ostream& out, bool encrypting)
{
    const size_t chunk = 256 * static_cast<size_t>(getBlockSize());
    std::vector<uint8_t> buf(chunk), res;
    if (encrypting)
        encryptInit();
    else
        decryptInit();
    while (in.good()) {
        in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(chunk));
        std::streamsize got = in.gcount();
        // An input that ends exactly on a chunk border leaves the stream good, and only the next
        // read, returning 0 bytes, shows the end. A short last read still delivers its bytes
        // before the loop stops.
        if (got <= 0) break;
        std::vector<uint8_t> chunkBytes(buf.begin(), buf.begin() + got);
        if (encrypting)
            encryptUpdate(chunkBytes, res);
        else
            decryptUpdate(chunkBytes, res);
        out.write(reinterpret_cast<const char*>(res.data()), static_cast<std::streamsize>(res.size()));
    }
    // Runs for empty input too, so that with padding on an empty message still encrypts to one
    // block of padding.
    if (encrypting)
        encryptFinal(res);
    else
        decryptFinal(res);
    out.write(reinterpret_cast<const char*>(res.data()), static_cast<std::streamsize>(res.size()));
}

void SymmetricCipher::encrypt(std::istream& in, std::ostream& out)
{
    stream(in, out, true);
}

void SymmetricCipher::decrypt(std::istream& in, std::ostream& out)
{
    stream(in, out, false);
}

// Throws for RC4, because getMode does.
bool SymmetricCipher::isBlockMode() const
{
    CipherMode mode = m_key->getMode();
    return mode == MODE_ECB || mode == MODE_CBC;
}

int SymmetricCipher::getBlockSize() const
{
    return m_key->getBlockSize();
}
void SymmetricCipher::setAad(const std::vector<uint8_t>& aad)
{
    m_key->setAad(aad);
}
std::vector<uint8_t> SymmetricCipher::getTag() const
{
    return m_key->getTag();
}
void SymmetricCipher::setTag(const std::vector<uint8_t>& tag)
{
    m_key->setTag(tag);
}

void SymmetricCipher::encryptInit()
{
    m_pending = 0;
    m_key->encryptInit();
}

// Encrypts one chunk and replaces the contents of output. m_pending counts the bytes taken in but
// not yet given out: with AES-CBC, 20 bytes yield 16 and leave 4 pending, then 12 more yield 16
// and leave 0.
void SymmetricCipher::encryptUpdate(const std::vector<uint8_t>& input, std::vector<uint8_t>& output)
{
    int inl = checkedLength(input.size());
    m_pending += input.size();
    output.resize(input.size() + static_cast<size_t>(getBlockSize()));
    size_t produced = 0;
    m_key->encryptUpdate(input.empty() ? nullptr : input.data(), inl, output.data(), &produced);
    // Some modes give out more than they take in: AES key wrap adds 8 bytes. The test keeps the
    // unsigned subtraction from wrapping round in that case.
    m_pending = produced > m_pending ? 0 : m_pending - produced;
    output.resize(produced);
}

// Sizes the output for one block beyond what is pending, then trims it to what was produced, which
// may be nothing. A new message needs encryptInit again.
void SymmetricCipher::encryptFinal(std::vector<uint8_t>& output)
{
    output.resize(static_cast<size_t>(getBlockSize()) + m_pending);
    size_t produced = 0;
    m_key->encryptFinal(output.data(), &produced);
    m_pending = 0;
    output.resize(produced);
}

void SymmetricCipher::decryptInit()
{
    m_pending = 0;
    m_key->decryptInit();
}

// Counts as encryptUpdate does. With padding on, OpenSSL keeps the last full block back because it
// may hold the padding: 32 bytes of AES-CBC yield 16 and leave 16 pending for decryptFinal.
void SymmetricCipher::decryptUpdate(const std::vector<uint8_t>& input, std::vector<uint8_t>& output)
{
    int inl = checkedLength(input.size());
    m_pending += input.size();
    output.resize(input.size() + static_cast<size_t>(getBlockSize()));
    size_t produced = 0;
    m_key->decryptUpdate(input.empty() ? nullptr : input.data(), inl, output.data(), &produced);
    m_pending = produced > m_pending ? 0 : m_pending - produced;
    output.resize(produced);
}

// The output is sized before the final step and trimmed after it. If that step throws, m_pending
// keeps its value until the next init clears it.
void SymmetricCipher::decryptFinal(std::vector<uint8_t>& output)
{
    output.resize(static_cast<size_t>(getBlockSize()) + m_pending);
    size_t produced = 0;
    m_key->decryptFinal(output.data(), &produced);
    m_pending = 0;
    output.resize(produced);
}

int SymmetricCipher::getIvLength() const
{
    return EVP_CIPHER_get_iv_length(m_key->getCipher());
}

void SymmetricCipher::setIv(const IntBuffer<uint8_t>& iv)
{
    setIv(iv.data(), iv.size());
}

// Stores at most as many bytes as the cipher's IV has: 20 bytes given for AES-CBC are cut to 16. A
// shorter IV is stored as it is; outside GCM the next init step then throws, while GCM takes its
// length as the nonce length. A null pointer, or a cipher without an IV such as ECB, stores an
// empty one.
void SymmetricCipher::setIv(const uint8_t* data, size_t length)
{
    size_t ivLength = static_cast<size_t>(std::max(0, getIvLength()));
    // Never hand OpenSSL an IV shorter than the cipher reads: a short one is refused as no IV.
    size_t n = std::min(length, ivLength);
    if (data == nullptr) n = 0;
    m_key->setIvBytes(data, n);
}

// Appends 0x80 and then zeros up to a block border. At least one byte is added, so that unpad can
// find the marker: with blocks of 8, 5 bytes become 8 and 8 bytes become 16.
std::vector<uint8_t> ISO9797Padding::pad(const std::vector<uint8_t>& data)
{
    // Room for the padding comes first: a copy that grows would free a buffer that still holds the data (a PIN
    // under secure messaging) without wiping it. The caller wipes the one buffer returned.
    std::vector<uint8_t> out;
    // Reserves exactly the final size: for blocks of 8, 5 bytes give (0 + 1) * 8 = 8 and 8 bytes
    // give (1 + 1) * 8 = 16.
    if (m_blockSize > 0) out.reserve((data.size() / m_blockSize + 1) * m_blockSize);
    out.assign(data.begin(), data.end());
    out.push_back(0x80);
    while (out.size() % m_blockSize != 0) out.push_back(0);
    return out;
}

// Strips trailing zeros and one 0x80, so 11 22 80 00 00 becomes 11 22. Data that itself ends in 80
// or 00 survives, because the search stops at the first marker from the end. The length is not
// checked against the block size.
std::vector<uint8_t> ISO9797Padding::unpad(const std::vector<uint8_t>& data)
{
    size_t end = data.size();
    while (end > 0 && data[end - 1] == 0) --end;
    // The last non-zero byte must be the 0x80 marker; empty or all-zero input carries no padding.
    if (end == 0 || data[end - 1] != 0x80) throw std::invalid_argument("ISO9797 unpadding error");
    return std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end - 1));
}

std::unique_ptr<Padder> createISO9797Padding(size_t blockSize)
{
    // pad takes remainders by the block size, so zero must not get through.
    if (blockSize == 0) return nullptr;
    return std::make_unique<ISO9797Padding>(blockSize);
}

// Maps a key length in bytes to the AES kind. For other lengths it returns false and leaves type
// unchanged.
bool aesCipherType(size_t keyLength, CipherType& type)
{
    switch (keyLength) {
        case 16:
            type = CIPHER_AES_128;
            return true;
        case 24:
            type = CIPHER_AES_192;
            return true;
        case 32:
            type = CIPHER_AES_256;
            return true;
        default:
            return false;
    }
}

// Builds key and cipher in one step and returns null when createCipherKey refuses. Without an IV
// the cipher starts with an empty one, and setIv may still supply it before init.
std::unique_ptr<SymmetricCipher> createSymmetricCipher(CipherType type, CipherMode mode, int padding,
                                                       const IntBuffer<uint8_t>& key, const uint8_t* iv,
                                                       size_t ivLength)
{
    auto cipher = createSymmetricCipher(createCipherKey(type, mode, padding, key));
    if (cipher && iv != nullptr && ivLength > 0) cipher->setIv(iv, ivLength);
    return cipher;
}

namespace {

constexpr size_t kGcmNonceSize = 12;

// Lets unique_ptr release the context, so the throws in the GCM functions below do not leak it.
struct GcmContextFree
{
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};

// One AES-GCM operation on a context of its own (freeing it cleanses the key schedule): the cache seals and opens
// a value at every change of a secure-messaging counter, so no cipher or key objects are built around it.
std::unique_ptr<EVP_CIPHER_CTX, GcmContextFree> gcmContext(const IntBuffer<uint8_t>& key, const uint8_t* nonce,
                                                           size_t nonceLength, const std::vector<uint8_t>& aad,
                                                           bool encrypting)
{
    CipherType type = CIPHER_AES_256;
    // Key and nonce lengths are checked before OpenSSL sees the pointers, since it reads as many
    // bytes as the cipher calls for. The starting value of type is overwritten whenever the length
    // is accepted.
    if (!aesCipherType(key.size(), type) || nonce == nullptr || nonceLength != kGcmNonceSize)
        throw std::invalid_argument("AES-GCM key or nonce length");
    if (aad.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("AES-GCM associated data too long");
    const char* failure = encrypting ? "EVP_EncryptInit_ex error" : "EVP_DecryptInit_ex error";
    const EVP_CIPHER* cipher = selectCipher(type, MODE_GCM);
    std::unique_ptr<EVP_CIPHER_CTX, GcmContextFree> ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) throw std::runtime_error(failure);
    // The default IV length of GCM is the 12-byte nonce.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce, encrypting ? 1 : 0) != 1)
        throw std::runtime_error(failure);
    int written = 0;
    // Associated data goes in right after the IV and before any message byte, as GCM requires;
    // when there is none, the step is skipped.
    if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1)
        throw std::runtime_error(encrypting ? "EVP_EncryptUpdate error" : "EVP_DecryptUpdate error");
    return ctx;
}

}  // namespace

// Returns the ciphertext, as long as the plaintext, followed by the tag. The nonce is not
// included, so the caller has to keep it for aesGcmOpen, and GCM demands a fresh nonce for each
// message under one key. Empty plaintext is allowed, even as a null pointer, and gives the tag
// alone.
std::vector<uint8_t> aesGcmSeal(const IntBuffer<uint8_t>& key, const uint8_t* nonce, size_t nonceLength,
                                const std::vector<uint8_t>& aad, const uint8_t* plain, size_t length)
{
    if ((plain == nullptr && length != 0) || length > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("AES-GCM input");
    auto ctx = gcmContext(key, nonce, nonceLength, aad, true);
    std::vector<uint8_t> out(length + kGcmTagSize);
    int written = 0;
    int final = 0;
    // The order matters: the final step completes the tag, which can only be read afterwards. GCM
    // neither pads nor shortens, so any total other than the input length counts as failure.
    if ((length != 0 && EVP_EncryptUpdate(ctx.get(), out.data(), &written, plain, static_cast<int>(length)) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final) != 1 ||
        static_cast<size_t>(written + final) != length)
        throw std::runtime_error("EVP_EncryptFinal_ex error");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out.data() + length) != 1)
        throw std::runtime_error("EVP_EncryptFinal_ex error");
    return out;
}

// Reverses aesGcmSeal: the last kGcmTagSize bytes are the tag, the rest is ciphertext. Key, nonce
// and associated data must match those used for sealing, or it throws. Input that is only a tag
// opens to an empty buffer, but the tag is still checked.
IntBuffer<uint8_t> aesGcmOpen(const IntBuffer<uint8_t>& key, const uint8_t* nonce, size_t nonceLength,
                              const std::vector<uint8_t>& aad, const uint8_t* sealed, size_t length)
{
    if (sealed == nullptr || length < kGcmTagSize) throw std::invalid_argument("AES-GCM input too short");
    // Cannot wrap round, because the length was checked against the tag size first.
    const size_t body = length - kGcmTagSize;
    if (body > static_cast<size_t>(std::numeric_limits<int>::max())) throw std::invalid_argument("AES-GCM input");
    auto ctx = gcmContext(key, nonce, nonceLength, aad, false);
    // The control call takes a pointer to non-const memory, so the tag is copied out of the const
    // input.
    unsigned char tag[kGcmTagSize];
    std::memcpy(tag, sealed + body, kGcmTagSize);
    IntBuffer<uint8_t> plain(body);
    int written = 0;
    int final = 0;
    // The tag is checked by the final step: nothing decrypted is handed out unless it holds.
    if ((body != 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &written, sealed, static_cast<int>(body)) != 1) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final) != 1 ||
        static_cast<size_t>(written + final) != body)
        throw std::runtime_error("EVP_DecryptFinal_ex error");
    return plain;
}

}  // namespace scframework::crypto
