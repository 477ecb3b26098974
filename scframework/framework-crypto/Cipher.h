// Symmetric cipher keys over OpenSSL, the Cipher interface with its implementation, and ISO/IEC 9797-1 padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/Key.h"
#include "scframework/framework-crypto/OsslHolders.h"

struct evp_cipher_st;
struct evp_cipher_ctx_st;

namespace scframework::crypto {

enum CipherType : int {
    CIPHER_DES = 0,
    CIPHER_3DES = 1,
    CIPHER_3DES_112 = 2,
    CIPHER_AES_128 = 3,
    CIPHER_AES_192 = 4,
    CIPHER_AES_256 = 5,
    CIPHER_RC2 = 6,
    CIPHER_RC4 = 7,
};

enum CipherMode : int {
    MODE_ECB = 0,
    MODE_CBC = 1,
    MODE_CFB = 2,
    MODE_OFB = 3,
    MODE_GCM = 4,
    MODE_WRAP = 5,
};

/// A key with its OpenSSL cipher, IV, padding choice and its reusable cipher contexts. Every init step starts an
/// operation afresh from the key and the current IV. The block ciphers in ECB and CBC mode (DES, triple DES, AES)
/// keep one context per direction whose key schedule is set up once: later init steps give OpenSSL the IV alone,
/// which spares the cipher's look-up and key expansion at every operation (secure messaging runs several per
/// command). The other kinds set up their single context in full at every init step.
class CipherKey : public Key
{
public:
    CipherKey(const IntBuffer<uint8_t>& key, int cipherType, int padding);
    CipherKey(const CipherKey&) = delete;
    CipherKey& operator=(const CipherKey&) = delete;
    ~CipherKey() override;

    int getSize() const override;

    /// EVP_CIPHER_CTX_set_padding on the contexts; throws "EVP_CIPHER_CTX_set_padding error".
    virtual int setPadding(int value);
    virtual int getBlockSize() const;
    /// Throws "EVP_CIPHER_mode error" for a mode outside ECB, CBC, CFB, OFB, GCM and wrap.
    virtual CipherMode getMode() const;
    virtual void setAad(const std::vector<uint8_t>& aad);
    virtual std::vector<uint8_t> getTag() const;
    virtual void setTag(const std::vector<uint8_t>& tag);
    virtual int encryptInit();
    virtual void encryptUpdate(const uint8_t* input, int inputLength, uint8_t* output, size_t* outputLength);
    virtual void encryptFinal(uint8_t* output, size_t* outputLength);
    virtual int decryptInit();
    virtual void decryptUpdate(const uint8_t* input, int inputLength, uint8_t* output, size_t* outputLength);
    virtual void decryptFinal(uint8_t* output, size_t* outputLength);
    /// Frees the contexts (and with them the key schedules) and creates a new one.
    virtual void resetContext();

    int getCipherType() const { return m_cipherType; }
    const evp_cipher_st* getCipher() const { return m_cipher; }
    void setCipher(const evp_cipher_st* cipher)
    {
        m_cipher = cipher;
        m_encryptKeyed = m_decryptKeyed = false;
    }
    const IntBuffer<uint8_t>& getIv() const { return m_iv; }
    void setIvBytes(const uint8_t* data, size_t length);
    size_t getKeyLength() const { return m_key.size(); }

protected:
    bool isGcm() const;
    bool ivUsable() const;
    /// Whether this kind keeps its key schedules between operations (block ciphers in ECB and CBC mode).
    bool keepsSchedule() const;
    /// The context of decryptions: a second one for the kinds that keep their schedules, else the only one.
    evp_cipher_ctx_st* decryptContext() const;
    /// Starts an operation on a kind that keeps its schedules: in full the first time, with the IV alone after.
    void restart(bool encrypting);
    void padContext(evp_cipher_ctx_st* ctx);

    int m_cipherType;
    IntBuffer<uint8_t> m_key;
    IntBuffer<uint8_t> m_iv;
    int m_padding;
    const evp_cipher_st* m_cipher;
    CipherCtxHolder m_ctx;
    CipherCtxHolder m_decryptCtx;
    bool m_encryptKeyed = false;
    bool m_decryptKeyed = false;
    std::vector<uint8_t> m_aad;
    std::vector<uint8_t> m_tag;
};

#define SC_CRYPTO_DECLARE_CIPHER_KEY(Class)                                                                        \
    class Class : public CipherKey                                                                                 \
    {                                                                                                              \
    public:                                                                                                        \
        Class(const IntBuffer<uint8_t>& key, int cipherType, int padding) : CipherKey(key, cipherType, padding) {} \
        std::string getName() const override;                                                                      \
        KeyType getType() const override;                                                                          \
        int getSize() const override;                                                                              \
    };

class DesCipherKey : public CipherKey
{
public:
    /// Selects the single-DES cipher for `mode` itself.
    DesCipherKey(const IntBuffer<uint8_t>& key, int cipherType, int mode, int padding);
    std::string getName() const override { return "DES"; }
    KeyType getType() const override { return KEY_DES; }
    int getSize() const override { return 8; }
};
SC_CRYPTO_DECLARE_CIPHER_KEY(TDesCipherKey)
SC_CRYPTO_DECLARE_CIPHER_KEY(TDes112CipherKey)
SC_CRYPTO_DECLARE_CIPHER_KEY(Aes128CipherKey)
SC_CRYPTO_DECLARE_CIPHER_KEY(Aes192CipherKey)
SC_CRYPTO_DECLARE_CIPHER_KEY(Aes256CipherKey)
SC_CRYPTO_DECLARE_CIPHER_KEY(Rc4CipherKey)
#undef SC_CRYPTO_DECLARE_CIPHER_KEY

class Rc2CipherKey : public CipherKey
{
public:
    Rc2CipherKey(const IntBuffer<uint8_t>& key, int cipherType, int padding) : CipherKey(key, cipherType, padding) {}
    std::string getName() const override { return "RC2"; }
    KeyType getType() const override { return KEY_RC2; }
    int getSize() const override { return 16; }
    int encryptInit() override;
};

/// Interface through which users encrypt and decrypt buffers, hex text and streams.
class Cipher
{
public:
    virtual ~Cipher() = default;
    virtual void encrypt(std::istream& in, std::ostream& out) = 0;
    virtual std::vector<uint8_t> encrypt(const uint8_t* data, size_t length) = 0;
    virtual std::vector<uint8_t> encrypt(const std::vector<uint8_t>& data) = 0;
    virtual std::string encryptHex(const std::string& hex) = 0;
    virtual void decrypt(std::istream& in, std::ostream& out) = 0;
    /// The plain data, in a buffer wiped when released (also when a later step throws).
    virtual IntBuffer<uint8_t> decrypt(const uint8_t* data, size_t length) = 0;
    virtual IntBuffer<uint8_t> decrypt(const std::vector<uint8_t>& data) = 0;
    virtual std::string decryptHex(const std::string& hex) = 0;
    virtual CipherType getAlgorithm() const { return static_cast<CipherType>(m_algorithm); }
    virtual bool isBlockMode() const { return false; }
    virtual int getBlockSize() const = 0;
    virtual bool isEnabled() const { return true; }
    virtual void setAad(const std::vector<uint8_t>&) {}
    virtual std::vector<uint8_t> getTag() const { return {}; }
    virtual void setTag(const std::vector<uint8_t>&) {}

protected:
    int m_algorithm = 0;
};

/// The Cipher over one owned CipherKey. Every one-shot operation and every init step starts the
/// context afresh from the key and the current IV (an empty IV runs CBC, CFB and OFB from zero).
class SymmetricCipher : public Cipher
{
public:
    explicit SymmetricCipher(std::unique_ptr<CipherKey> key);
    ~SymmetricCipher() override;

    /// One continuous operation over the whole stream, read in chunks of 256 blocks.
    void encrypt(std::istream& in, std::ostream& out) override;
    std::vector<uint8_t> encrypt(const uint8_t* data, size_t length) override;
    std::vector<uint8_t> encrypt(const std::vector<uint8_t>& data) override;
    std::string encryptHex(const std::string& hex) override;
    void decrypt(std::istream& in, std::ostream& out) override;
    IntBuffer<uint8_t> decrypt(const uint8_t* data, size_t length) override;
    IntBuffer<uint8_t> decrypt(const std::vector<uint8_t>& data) override;
    std::string decryptHex(const std::string& hex) override;
    bool isBlockMode() const override;
    int getBlockSize() const override;
    void setAad(const std::vector<uint8_t>& aad) override;
    std::vector<uint8_t> getTag() const override;
    void setTag(const std::vector<uint8_t>& tag) override;

    virtual void encryptInit();
    virtual void encryptUpdate(const std::vector<uint8_t>& input, std::vector<uint8_t>& output);
    virtual void encryptFinal(std::vector<uint8_t>& output);
    virtual void decryptInit();
    virtual void decryptUpdate(const std::vector<uint8_t>& input, std::vector<uint8_t>& output);
    virtual void decryptFinal(std::vector<uint8_t>& output);
    virtual int getIvLength() const;
    virtual void setIv(const IntBuffer<uint8_t>& iv);
    virtual void setIv(const uint8_t* data, size_t length);

    CipherKey& key() { return *m_key; }

private:
    void stream(std::istream& in, std::ostream& out, bool encrypting);

    std::unique_ptr<CipherKey> m_key;
    size_t m_pending;
};

/// Explicit padding.
class Padder
{
public:
    virtual ~Padder() = default;
    virtual std::vector<uint8_t> pad(const std::vector<uint8_t>& data) = 0;
    /// Throws std::invalid_argument "ISO9797 unpadding error" for input without a valid marker.
    virtual std::vector<uint8_t> unpad(const std::vector<uint8_t>& data) = 0;
};

/// ISO/IEC 9797-1 padding method 2: 0x80 then zeros up to the next multiple of the block size.
class ISO9797Padding : public Padder
{
public:
    explicit ISO9797Padding(size_t blockSize) : m_blockSize(blockSize) {}
    std::vector<uint8_t> pad(const std::vector<uint8_t>& data) override;
    std::vector<uint8_t> unpad(const std::vector<uint8_t>& data) override;

private:
    size_t m_blockSize;
};

/// A key of the kind `type` with the cipher for `mode`; empty for an unknown type, a mode the kind
/// does not offer, or key bytes shorter than the cipher's key length.
std::unique_ptr<CipherKey> createCipherKey(CipherType type, CipherMode mode, int padding,
                                           const IntBuffer<uint8_t>& key);
std::unique_ptr<CipherKey> createCipherKey(CipherType type, CipherMode mode, const IntBuffer<uint8_t>& key);
/// Takes over `key`, which must not be empty (an empty key gives an empty result).
std::unique_ptr<SymmetricCipher> createSymmetricCipher(std::unique_ptr<CipherKey> key);
/// Empty for a block size of 0.
std::unique_ptr<Padder> createISO9797Padding(size_t blockSize);

/// The AES kind of a key of 16, 24 or 32 bytes; false for any other length.
bool aesCipherType(size_t keyLength, CipherType& type);

/// A cipher of `type` in `mode` with `padding` (0: none, 1: PKCS#7) over `key`, every operation starting from `iv`
/// (null: from zeros); empty where createCipherKey gives no key.
std::unique_ptr<SymmetricCipher> createSymmetricCipher(CipherType type, CipherMode mode, int padding,
                                                       const IntBuffer<uint8_t>& key, const uint8_t* iv = nullptr,
                                                       size_t ivLength = 0);

/// The length of the tag that aesGcmSeal appends and aesGcmOpen checks.
inline constexpr size_t kGcmTagSize = 16;

/// AES-GCM (AES-128, -192 or -256 by the key's length) of `length` bytes under a 12-byte nonce, with `aad`
/// authenticated alongside: the ciphertext (as long as the plain text), then the tag. Throws
/// std::invalid_argument for a key of another length or another nonce length, std::runtime_error when OpenSSL fails.
std::vector<uint8_t> aesGcmSeal(const IntBuffer<uint8_t>& key, const uint8_t* nonce, size_t nonceLength,
                                const std::vector<uint8_t>& aad, const uint8_t* plain, size_t length);

/// The plain text of ciphertext || tag as aesGcmSeal makes it, in a buffer wiped when released. Throws
/// std::runtime_error when the tag does not match (a wrong key, nonce or additional data, altered bytes) and
/// std::invalid_argument as aesGcmSeal does or for input shorter than the tag.
IntBuffer<uint8_t> aesGcmOpen(const IntBuffer<uint8_t>& key, const uint8_t* nonce, size_t nonceLength,
                              const std::vector<uint8_t>& aad, const uint8_t* sealed, size_t length);

}  // namespace scframework::crypto
