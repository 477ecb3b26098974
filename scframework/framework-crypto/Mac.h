// Message authentication codes behind the Hash interface: HMAC, CMAC over triple DES and AES, and the
// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC) with padding methods 1 and 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/Cipher.h"
#include "scframework/framework-crypto/Hash.h"
#include "scframework/framework-crypto/OsslHolders.h"

struct evp_pkey_st;

namespace scframework::crypto {

/// HMAC (RFC 2104) over a digest class of Hash.h, built on the digest objects.
template <class H>
class HMac : public Hash
{
public:
    HMac(const uint8_t* key, size_t length);
    ~HMac() override;
    size_t getDigestSize() const override { return m_inner.getDigestSize(); }
    size_t getDigestBitSize() const override { return m_inner.getDigestBitSize(); }
    std::string getName() const override { return "HMAC-" + m_inner.getName(); }
    void update(const IntBuffer<uint8_t>& data) override { m_inner.update(data); }
    void update(const uint8_t* data, size_t length) override { m_inner.update(data, length); }
    void update(const std::vector<uint8_t>& data) override
    {
        m_inner.update(data.empty() ? nullptr : data.data(), data.size());
    }
    /// Writes min(length, getDigestSize) bytes of the MAC.
    void final(uint8_t* output, size_t length) override;
    void reset() override;

private:
    void feedPad(uint8_t pad);
    static constexpr size_t B = H::kBlockBytes;
    IntBuffer<uint8_t> m_keyBlock;
    H m_inner;
};

/// CMAC through OpenSSL's CMAC implementation, keyed once: the context keeps the cipher's key schedule and the two
/// subkeys, and a new message only restarts the chaining (secure messaging computes two MACs per command).
class CmacBase : public Hash
{
public:
    /// Keys CMAC over the cipher `cipherName` (an OpenSSL cipher name; null when none fits the key); throws
    /// std::runtime_error `initText` when that fails, for instance for a key of the wrong length.
    CmacBase(const char* cipherName, const uint8_t* key, size_t keyLength, const char* initText, const char* updateText,
             const char* finalText);
    ~CmacBase() override;
    size_t getDigestBitSize() const override { return getDigestSize() * 8; }

protected:
    void doUpdate(const uint8_t* data, size_t length) override;
    void doFinal(uint8_t* output, size_t length) override;
    void doReset() override;

private:
    MacCtxHolder m_ctx;
    const char* m_initText;
    const char* m_updateText;
    const char* m_finalText;
};

/// Two-key (16-byte key) or three-key (24-byte key) triple DES.
class DesCmac : public CmacBase
{
public:
    DesCmac(const uint8_t* key, size_t keyLength);
    size_t getDigestSize() const override { return 8; }
    std::string getName() const override { return "DES3-CMAC"; }
};

class AesCmac : public CmacBase
{
public:
    using CmacBase::CmacBase;
    size_t getDigestSize() const override { return 16; }
};

class Aes128Cmac : public AesCmac
{
public:
    Aes128Cmac(const uint8_t* key, size_t keyLength);
    std::string getName() const override { return "AES-128-CMAC"; }
};
class Aes192Cmac : public AesCmac
{
public:
    Aes192Cmac(const uint8_t* key, size_t keyLength);
    std::string getName() const override { return "AES-192-CMAC"; }
};
class Aes256Cmac : public AesCmac
{
public:
    Aes256Cmac(const uint8_t* key, size_t keyLength);
    std::string getName() const override { return "AES-256-CMAC"; }
};

/// What the two ISO/IEC 9797-1 MAC algorithm 3 variants share: single-DES K1 (bytes 0-7) and K2 (bytes 8-15),
/// an 8-byte block and an 8-byte MAC.
class DesIso9797Alg3MacBase : public Hash
{
public:
    size_t getDigestSize() const override { return m_macLength; }
    size_t getDigestBitSize() const override { return m_macLength * 8; }
    std::string getName() const override { return "ISO9797Alg3"; }

protected:
    /// Reads 16 key bytes; throws std::invalid_argument for a null key or a length below 16.
    DesIso9797Alg3MacBase(const uint8_t* key, size_t length);
    /// The last chaining block through K2 decryption and K1 encryption, its first min(length, 8) bytes written.
    void finishRetail(std::vector<uint8_t>& block, uint8_t* output, size_t length);

    std::unique_ptr<SymmetricCipher> m_k1;
    std::unique_ptr<SymmetricCipher> m_k2;
    size_t m_blockSize;
    size_t m_macLength = 8;
};

/// ISO/IEC 9797-1 MAC algorithm 3 with padding method 2 over single DES.
class DesIso9797Alg3Mac : public DesIso9797Alg3MacBase
{
public:
    /// `length` must be at least 16 (createMac refuses shorter keys).
    DesIso9797Alg3Mac(const uint8_t* key, size_t length);
    ~DesIso9797Alg3Mac() override;

protected:
    void doUpdate(const uint8_t* data, size_t length) override;
    /// A null or empty output does nothing.
    void doFinal(uint8_t* output, size_t length) override;
    void doReset() override;

private:
    std::vector<uint8_t> m_chain;
    std::vector<uint8_t> m_partial;
    size_t m_fill;
};

/// ISO/IEC 9797-1 MAC algorithm 3 with padding method 1 (zeros) over single DES.
class DesIso9797Alg3M1Mac : public DesIso9797Alg3MacBase
{
public:
    /// Reads 16 key bytes (createMac refuses shorter keys).
    explicit DesIso9797Alg3M1Mac(const uint8_t* key);
    ~DesIso9797Alg3M1Mac() override;

protected:
    void doUpdate(const uint8_t* data, size_t length) override;
    void doFinal(uint8_t* output, size_t length) override;
    void doReset() override;

private:
    std::unique_ptr<SymmetricCipher> m_chaining;
    std::vector<uint8_t> m_message;
};

/// A MAC keyed with the given bytes for the identifiers 16 to 29; empty for other identifiers, a null
/// key with a non-zero length, and keys shorter than 16 bytes for the ISO/IEC 9797-1 MACs. The CMAC
/// kinds throw std::runtime_error "<Class> EVP_DigestSignInit error" when they cannot be keyed (the text
/// callers know, kept although the key is now set through OpenSSL's MAC calls).
std::unique_ptr<Hash> createMac(HashType type, const uint8_t* key, size_t keyLength);
std::unique_ptr<Hash> createMac(HashType type, const IntBuffer<uint8_t>& key);
/// A CMAC key for `cipher`, or null (for OpenSSL's digest-sign calls; the CMAC classes above
/// do not need one).
PkeyHolder createCmacKey(const evp_cipher_st* cipher, const uint8_t* key, size_t keyLength);

}  // namespace scframework::crypto
