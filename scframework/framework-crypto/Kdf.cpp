// The TLS pseudo-random functions and the SP 800-108 counter-mode KDF over the MACs of Mac.h.
#include "scframework/framework-crypto/Kdf.h"

#include <algorithm>
#include <stdexcept>

#include "scframework/framework-crypto/Key.h"
#include "scframework/framework-crypto/Mac.h"

namespace scframework::crypto {

namespace {

// RFC 2246 section 5: P_hash(secret, seed) = HMAC(secret, A(1) || seed) || HMAC(secret, A(2) || seed) || ..., with
// A(0) = seed and A(i) = HMAC(secret, A(i - 1)); `length` bytes of it XORed into `out`.
void pHash(HashType type, const uint8_t* secret, size_t secretLength, const std::vector<uint8_t>& seed, uint8_t* out,
           size_t length)
{
    // HMAC's final readies the object for the next message.
    const auto mac = createMac(type, secret, secretLength);
    if (!mac) throw std::runtime_error("MAC error");
    // Holds A(i) and starts as A(0), the seed. Each round replaces it with its own MAC before
    // computing the output block.
    IntBuffer<uint8_t> a(seed.data(), seed.size());
    IntBuffer<uint8_t> block(mac->getDigestSize());
    size_t done = 0;
    while (done < length) {
        if (!a.empty()) mac->update(a.data(), a.size());
        IntBuffer<uint8_t> next(mac->getDigestSize());
        mac->final(next.data(), next.size());
        a = std::move(next);
        // The same MAC object serves both computations of a round, so the final for A(i) has to be
        // done before this update begins the block.
        mac->update(a.data(), a.size());
        if (!seed.empty()) mac->update(seed.data(), seed.size());
        mac->final(block.data(), block.size());
        // XOR lets tls10Prf lay two hash streams over one buffer, so `out` must start as zeros.
        // The last block may be cut: 48 bytes from a 20-byte MAC are taken as 20, 20 and 8.
        for (size_t i = 0; i < block.size() && done < length; ++i) out[done++] ^= block[i];
    }
}

}  // namespace

IntBuffer<uint8_t> tls10Prf(const IntBuffer<uint8_t>& secret, const std::vector<uint8_t>& seed, size_t length)
{
    IntBuffer<uint8_t> out(length);
    // Rounds up, so that an odd secret shares its middle byte. With 5 bytes, half is 3: the first
    // half is bytes 0 to 2 and the second starts at 5 - 3 = 2, covering bytes 2 to 4.
    const size_t half = (secret.size() + 1) / 2;
    const uint8_t* s = secret.empty() ? nullptr : secret.data();
    pHash(MAC_HMAC_MD5, s, half, seed, out.data(), length);
    // The null test avoids pointer arithmetic on null for an empty secret.
    pHash(MAC_HMAC_SHA1, s == nullptr ? nullptr : s + secret.size() - half, half, seed, out.data(), length);
    return out;
}

IntBuffer<uint8_t> tls12Prf(HashType mac, const IntBuffer<uint8_t>& secret, const std::vector<uint8_t>& seed,
                            size_t length)
{
    IntBuffer<uint8_t> out(length);
    pHash(mac, secret.empty() ? nullptr : secret.data(), secret.size(), seed, out.data(), length);
    return out;
}

IntBuffer<uint8_t> kbkdfCounter(HashType mac, const IntBuffer<uint8_t>& key, const std::vector<uint8_t>& label,
                                const std::vector<uint8_t>& context, size_t length)
{
    // 0x1FFFFFFF bytes are 0xFFFFFFF8 bits, the largest whole-byte count that fits 32 bits. One
    // byte more would make the length field below wrap to 0.
    if (key.empty() || length == 0 || length > 0x1FFFFFFF) return {};
    const auto prf = createMac(mac, key);
    if (!prf) return {};
    const auto be32 = [](IntBuffer<uint8_t>& to, uint32_t v) {
        const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        to.append(b, sizeof b);
    };
    IntBuffer<uint8_t> output;
    // Counting starts at 1 and whole blocks are appended: 40 bytes from a 32-byte MAC take two
    // blocks, and the final resize drops 24 bytes.
    for (uint32_t i = 1; output.size() < length; ++i) {
        IntBuffer<uint8_t> input;
        be32(input, i);
        input.append(label.data(), label.size());
        input.push_back(0x00);
        input.append(context.data(), context.size());
        // The total length enters every block, so a shorter output is not a prefix of a longer one
        // made from the same key, label and context.
        be32(input, static_cast<uint32_t>(length * 8));
        const IntBuffer<uint8_t> block = prf->digest(input);
        // An empty block would never let the output grow, and the loop would not end.
        if (block.empty()) return {};
        output.append(block);
    }
    output.resize(length);
    return output;
}

}  // namespace scframework::crypto

namespace scframework::pace {

core::IntBuffer<uint8_t> Kdf::derive(core::IntBuffer<uint8_t> secret, uint8_t counter,
                                     const std::vector<uint8_t>& nonce)
{
    // The digest object is kept between calls, so anything fed earlier must be dropped before the
    // secret goes in.
    m_digest->reset();
    m_digest->update(secret);
    if (!nonce.empty()) m_digest->update(nonce);
    // The one-byte counter is hashed as four big-endian bytes, so 3 becomes 00 00 00 03.
    const uint8_t c[4] = {0, 0, 0, counter};
    m_digest->update(c, sizeof c);
    core::IntBuffer<uint8_t> digest(m_digest->getDigestSize());
    m_digest->final(digest.data(), digest.size());
    // The key length is in bits: 192 gives 24 bytes and 256 gives 32, while anything below 128
    // gives 16. The digest size is the upper limit, so a 20-byte digest yields only 20 bytes for a
    // 256-bit key.
    const size_t length = m_keyLength >= 128 ? m_keyLength / 8 : 16;
    digest.resize(std::min(length, digest.size()));
    return digest;
}

core::IntBuffer<uint8_t> Kdf::deriveEncKey(core::IntBuffer<uint8_t> secret)
{
    return derive(std::move(secret), encCounter, {});
}

core::IntBuffer<uint8_t> Kdf::deriveMacKey(core::IntBuffer<uint8_t> secret)
{
    return derive(std::move(secret), macCounter, {});
}

// Derives with passwordCounter and wraps the result as a CBC key with a zero IV. Null is returned
// for other key types, for AES lengths other than 128, 192 and 256, and when the key cannot be
// created.
std::unique_ptr<crypto::CipherKey> Kdf::derivePasswordKey(core::IntBuffer<uint8_t> secret)
{
    const core::IntBuffer<uint8_t> key = derive(std::move(secret), passwordCounter, {});
    crypto::CipherType type;
    size_t ivLength = 16;
    if (m_keyType == crypto::KEY_AES) {
        if (m_keyLength == 128)
            type = crypto::CIPHER_AES_128;
        else if (m_keyLength == 192)
            type = crypto::CIPHER_AES_192;
        else if (m_keyLength == 256)
            type = crypto::CIPHER_AES_256;
        else
            return nullptr;
    } else if (m_keyType == crypto::KEY_DES) {
        // The DES branch does not look at m_keyLength. A length of 112 falls below 128 in derive
        // and so gives 16 bytes, the size of a two-key triple-DES key.
        type = crypto::CIPHER_3DES_112;
        ivLength = 8;
    } else {
        return nullptr;
    }
    auto cipherKey = crypto::createCipherKey(type, crypto::MODE_CBC, 0, key);
    if (!cipherKey) return nullptr;
    // The IV is one cipher block long: 16 bytes for AES, 8 for DES.
    const std::vector<uint8_t> iv(ivLength, 0);
    cipherKey->setIvBytes(iv.data(), iv.size());
    return cipherKey;
}

}  // namespace scframework::pace
