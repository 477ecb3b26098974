// ML-KEM (FIPS 203): the number-theoretic transform over Z_3329, sampling, compression and encodings,
// K-PKE and the KEM, with SHA3-256, SHA3-512, SHAKE128 and SHAKE256 from OpenSSL.
#include "scframework/framework-crypto/src/mlkem/MlKemFips203.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "scframework/framework-crypto/OsslHolders.h"

namespace scframework::crypto::mlkem {

namespace {

// Builds the KEM in layers: modular arithmetic and the transform, samplers fed by SHAKE, bit
// packing, public-key encryption, and on top key generation, encapsulation and decapsulation. Both
// key halves are stored in transformed form, so encryption and decryption transform only fresh
// noise or the ciphertext before multiplying. reduce() brings results back to 0..Q-1, which the
// packing and the 32-bit products rely on. Decapsulation encrypts the recovered message again to
// choose between the real secret and a substitute. The KEM functions do not check lengths, so the
// check functions have to run first.
constexpr int N = 256;
constexpr int Q = 3329;

using Poly = std::array<int16_t, N>;

/// Polynomials that may hold secrets; wiped when released.
struct PolyVec
{
    explicit PolyVec(int n) : p(static_cast<size_t>(n)) {}
    ~PolyVec()
    {
        // A plain memset on memory about to be freed may be optimised away; OPENSSL_cleanse is
        // not.
        if (!p.empty()) OPENSSL_cleanse(p.data(), p.size() * sizeof(Poly));
    }
    Poly& operator[](int i) { return p[static_cast<size_t>(i)]; }
    const Poly& operator[](int i) const { return p[static_cast<size_t>(i)]; }
    std::vector<Poly> p;
};

// Wipes a buffer on every way out of a scope, including a throw from digest(). It does not own the
// memory: declare it after the buffer, so that it is destroyed first.
struct Wiper
{
    void* ptr;
    size_t n;
    ~Wiper() { OPENSSL_cleanse(ptr, n); }
};

// Values follow the field order of ParameterSet. The first row works out as 384*2 + 32 = 800,
// 768*2 + 96 = 1632 and 32*(10*2 + 4) = 768.
const ParameterSet kSets[3] = {
    {2, 3, 2, 10, 4, 800, 1632, 768},
    {3, 2, 2, 10, 4, 1184, 2400, 1088},
    {4, 2, 2, 11, 5, 1568, 3168, 1568},
};

int16_t reduce(int32_t x)
{
    int32_t r = x % Q;  // division by a constant: no data-dependent branch
    // The shift gives all ones for a negative remainder, so Q is added without a branch: -1
    // becomes 3328, while 3329 has already become 0.
    r += (r >> 31) & Q;
    return static_cast<int16_t>(r);
}

// Mirrors the low seven bits: 1 becomes 64, 3 becomes 96. Storing the powers of 17 in this order
// lets the transforms read zetas sequentially.
int bitRev7(int i)
{
    int r = 0;
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
    return r;
}

struct Tables
{
    int16_t zetas[128];
    int16_t gammas[128];
    Tables()
    {
        int32_t pow[256];
        pow[0] = 1;
        for (int i = 1; i < 256; ++i) pow[i] = pow[i - 1] * 17 % Q;
        for (int i = 0; i < 128; ++i) {
            zetas[i] = static_cast<int16_t>(pow[bitRev7(i)]);
            // The largest exponent is 2 * 127 + 1 = 255, hence the 256 powers.
            gammas[i] = static_cast<int16_t>(pow[2 * bitRev7(i) + 1]);
        }
    }
};

const Tables& tables()
{
    // Built on first use; C++ makes the initialisation of a local static thread-safe.
    static const Tables t;
    return t;
}

// Transforms in place through seven layers, reading zetas 1 to 127 in order. It stops at len 2,
// which leaves 128 remainders of two coefficients each; that is why multiplyAdd() works on pairs.
void ntt(Poly& f)
{
    const Tables& t = tables();
    int i = 1;
    for (int len = 128; len >= 2; len /= 2) {
        for (int start = 0; start < N; start += 2 * len) {
            int32_t zeta = t.zetas[i++];
            for (int j = start; j < start + len; ++j) {
                int16_t v = reduce(zeta * f[j + len]);
                // The upper half is written first because both lines need the old f[j].
                f[j + len] = reduce(f[j] - v);
                f[j] = reduce(f[j] + v);
            }
        }
    }
}

// Undoes ntt() with the layers in reverse order and the zetas read from 127 down to 1. Taking
// upper minus lower in the butterfly absorbs the minus sign that the inverse zetas would carry.
void invNtt(Poly& f)
{
    const Tables& t = tables();
    int i = 127;
    for (int len = 2; len <= 128; len *= 2) {
        for (int start = 0; start < N; start += 2 * len) {
            int32_t zeta = t.zetas[i--];
            for (int j = start; j < start + len; ++j) {
                int16_t v = f[j];
                f[j] = reduce(v + f[j + len]);
                f[j + len] = reduce(zeta * (f[j + len] - v));
            }
        }
    }
    // The seven layers leave a factor of 128, and 3303 is its inverse: 128 * 3303 = 422784 = 127 *
    // 3329 + 1.
    for (auto& c : f) c = reduce(static_cast<int32_t>(c) * 3303);
}

// h += f * g in the NTT domain.
void multiplyAdd(Poly& h, const Poly& f, const Poly& g)
{
    const Tables& t = tables();
    for (int i = 0; i < 128; ++i) {
        int32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
        // Each pair is multiplied modulo X^2 - gamma, so a1 * b1 folds back times gamma. It is
        // reduced first because the full triple product, up to about 3.7e10, would overflow 32
        // bits.
        int32_t c0 = reduce(a0 * b0 + reduce(a1 * b1) * t.gammas[i]);
        int32_t c1 = reduce(a0 * b1 + a1 * b0);
        h[2 * i] = reduce(h[2 * i] + c0);
        h[2 * i + 1] = reduce(h[2 * i + 1] + c1);
    }
}

// Hashes a || b. An extendable-output function fills any outLen, while a fixed hash must produce
// exactly outLen bytes or the call throws. b may be null when bn is 0.
void digest(const EVP_MD* md, const uint8_t* a, size_t an, const uint8_t* b, size_t bn, uint8_t* out, size_t outLen)
{
    const MdCtxHolder holder(EVP_MD_CTX_new());
    EVP_MD_CTX* ctx = holder.get();
    if (ctx == nullptr) throw std::bad_alloc();
    bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, a, an) == 1 &&
              (bn == 0 || EVP_DigestUpdate(ctx, b, bn) == 1);
    if (ok) {
        if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
            ok = EVP_DigestFinalXOF(ctx, out, outLen) == 1;
        } else {
            unsigned int n = 0;
            ok = EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == outLen;
        }
    }
    if (!ok) throw std::runtime_error("ML-KEM hash error");
}

void H(const uint8_t* in, size_t n, uint8_t out[32])
{
    digest(EVP_sha3_256(), in, n, nullptr, 0, out, 32);
}
void G(const uint8_t* a, size_t an, const uint8_t* b, size_t bn, uint8_t out[64])
{
    digest(EVP_sha3_512(), a, an, b, bn, out, 64);
}

// SampleNTT (Algorithm 7) over SHAKE128(rho || j || i). OpenSSL 3.0 squeezes once, so the stream is
// requested again at twice the length in the rare case that the first one runs out (XOF outputs
// are prefixes of each other).
void sampleNtt(const uint8_t rho[32], uint8_t j, uint8_t i, Poly& a)
{
    uint8_t seed[34];
    std::memcpy(seed, rho, 32);
    seed[32] = j;
    seed[33] = i;
    // 840 bytes hold 280 triples, so 560 candidates for 256 places. A retry starts again from the
    // first byte and finds the same leading coefficients.
    for (size_t len = 168 * 5;; len *= 2) {
        std::vector<uint8_t> buf(len);
        digest(EVP_shake128(), seed, sizeof(seed), nullptr, 0, buf.data(), buf.size());
        int n = 0;
        for (size_t pos = 0; pos + 3 <= len && n < N; pos += 3) {
            // Three bytes carry two 12-bit numbers: 01 23 45 gives 0x301 and 0x452. Values of Q or
            // more are skipped, not reduced, since reducing would favour small coefficients.
            int d1 = buf[pos] | ((buf[pos + 1] & 0x0F) << 8);
            int d2 = (buf[pos + 1] >> 4) | (buf[pos + 2] << 4);
            if (d1 < Q) a[n++] = static_cast<int16_t>(d1);
            if (d2 < Q && n < N) a[n++] = static_cast<int16_t>(d2);
        }
        if (n == N) return;
    }
}

// SamplePolyCBD_eta over PRF_eta(s, b) = SHAKE256(s || b, 64 eta).
void sampleCbd(int eta, const uint8_t s[32], uint8_t b, Poly& f)
{
    // Sized for eta 3, the largest in kSets; eta 2 fills only the first 128 bytes.
    uint8_t buf[64 * 3];
    Wiper w{buf, sizeof(buf)};
    digest(EVP_shake256(), s, 32, &b, 1, buf, static_cast<size_t>(64 * eta));
    auto bit = [&](int k) { return (buf[k >> 3] >> (k & 7)) & 1; };
    for (int i = 0; i < N; ++i) {
        int x = 0, y = 0;
        for (int j = 0; j < eta; ++j) {
            x += bit(2 * i * eta + j);
            y += bit(2 * i * eta + eta + j);
        }
        // The difference of two counts of eta bits lies in -eta..eta. With eta 2, bits 1,0 and 1,1
        // give 1 - 2 = -1, stored as 3328.
        f[i] = reduce(x - y);
    }
}

void byteEncode(const Poly& f, int d, uint8_t* out)
{
    // The bits are ORed in below, so the 32 * d output bytes must start at zero.
    std::memset(out, 0, static_cast<size_t>(32 * d));
    int bitPos = 0;
    for (int i = 0; i < N; ++i) {
        uint32_t a = static_cast<uint16_t>(f[i]);
        for (int j = 0; j < d; ++j, ++bitPos) out[bitPos >> 3] |= static_cast<uint8_t>(((a >> j) & 1) << (bitPos & 7));
    }
}

void byteDecode(const uint8_t* in, int d, Poly& f)
{
    int bitPos = 0;
    for (int i = 0; i < N; ++i) {
        int32_t a = 0;
        for (int j = 0; j < d; ++j, ++bitPos) a |= ((in[bitPos >> 3] >> (bitPos & 7)) & 1) << j;
        // Twelve bits can hold up to 4095, so full coefficients are brought below Q; shorter
        // fields are compressed values and stay as read.
        f[i] = static_cast<int16_t>(d == 12 ? a % Q : a);
    }
}

// Rounds x * 2^d / Q to the nearest integer, and the mask wraps the top back to 0. For d = 1, 833
// to 2496 give 1 and everything else gives 0.
int16_t compress(int16_t x, int d)
{
    uint32_t v = (static_cast<uint32_t>(x) << d) + Q / 2;
    return static_cast<int16_t>((v / Q) & ((1u << d) - 1));
}

// Approximate inverse of compress(), rounded: with d = 1, y = 1 gives (3329 + 1) >> 1 = 1665.
int16_t decompress(int16_t y, int d)
{
    uint32_t v = static_cast<uint32_t>(y) * Q + (1u << (d - 1));
    return static_cast<int16_t>(v >> d);
}

// The column goes into the seed before the row. Key generation asks for (i, j) and encryption for
// (j, i), which yields the transpose from the same rho.
void matrixEntry(const uint8_t rho[32], int i, int j, Poly& a)
{
    sampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a);
}

// K-PKE.Encrypt (Algorithm 14).
void pkeEncrypt(const ParameterSet& ps, const uint8_t* ek, const uint8_t m[32], const uint8_t r[32], uint8_t* c)
{
    const int k = ps.k;
    PolyVec t(k), y(k), e1(k), u(k);
    Poly e2{}, mu{}, v{}, a{};
    Wiper w1{e2.data(), sizeof(e2)}, w2{mu.data(), sizeof(mu)}, w3{v.data(), sizeof(v)};
    for (int i = 0; i < k; ++i) byteDecode(ek + 384 * i, 12, t[i]);
    const uint8_t* rho = ek + 384 * k;
    // The counter runs on through y, e1 and e2, so each polynomial gets its own stream from the
    // one r. Decapsulation depends on this order to reproduce the ciphertext.
    uint8_t nonce = 0;
    for (int i = 0; i < k; ++i) sampleCbd(ps.eta1, r, nonce++, y[i]);
    for (int i = 0; i < k; ++i) sampleCbd(ps.eta2, r, nonce++, e1[i]);
    sampleCbd(ps.eta2, r, nonce++, e2);
    for (int i = 0; i < k; ++i) ntt(y[i]);
    for (int i = 0; i < k; ++i) {
        u[i].fill(0);
        // u = NTT^-1(A^T y) + e1: entry (i, j) of A^T is A[j][i].
        for (int j = 0; j < k; ++j) {
            matrixEntry(rho, j, i, a);
            multiplyAdd(u[i], a, y[j]);
        }
        invNtt(u[i]);
        for (int n = 0; n < N; ++n) u[i][n] = reduce(u[i][n] + e1[i][n]);
    }
    v.fill(0);
    // y is still in the transformed domain, as t is, so v comes from one inverse transform at the
    // end.
    for (int i = 0; i < k; ++i) multiplyAdd(v, t[i], y[i]);
    invNtt(v);
    Poly mBits{};
    byteDecode(m, 1, mBits);
    for (int n = 0; n < N; ++n) {
        // A 0 bit stays 0 and a 1 bit becomes 1665, about half of Q, which keeps the two apart
        // under the added noise.
        mu[n] = decompress(mBits[n], 1);
        v[n] = reduce(v[n] + e2[n] + mu[n]);
    }
    OPENSSL_cleanse(mBits.data(), sizeof(mBits));
    Poly tmp{};
    for (int i = 0; i < k; ++i) {
        for (int n = 0; n < N; ++n) tmp[n] = compress(u[i][n], ps.du);
        // For k = 3 and du = 10 each part of u takes 320 bytes, so v starts at 960 and its 128
        // bytes end the 1088.
        byteEncode(tmp, ps.du, c + 32 * ps.du * i);
    }
    for (int n = 0; n < N; ++n) tmp[n] = compress(v[n], ps.dv);
    byteEncode(tmp, ps.dv, c + 32 * ps.du * k);
}

// K-PKE.Decrypt (Algorithm 15).
void pkeDecrypt(const ParameterSet& ps, const uint8_t* dkPke, const uint8_t* c, uint8_t m[32])
{
    const int k = ps.k;
    PolyVec u(k), s(k);
    Poly v{}, w{};
    Wiper w1{w.data(), sizeof(w)};
    for (int i = 0; i < k; ++i) {
        byteDecode(c + 32 * ps.du * i, ps.du, u[i]);
        for (auto& x : u[i]) x = decompress(x, ps.du);
        // u travels in the normal domain and needs the transform; s was stored already
        // transformed.
        ntt(u[i]);
        byteDecode(dkPke + 384 * i, 12, s[i]);
    }
    byteDecode(c + 32 * ps.du * k, ps.dv, v);
    for (auto& x : v) x = decompress(x, ps.dv);
    w.fill(0);
    for (int i = 0; i < k; ++i) multiplyAdd(w, s[i], u[i]);
    invNtt(w);
    // Subtracting s * u leaves the encoded message plus small noise, and rounding to one bit
    // removes the noise.
    for (int n = 0; n < N; ++n) w[n] = compress(reduce(v[n] - w[n]), 1);
    byteEncode(w, 1, m);
}

}  // namespace

const ParameterSet* parameterSet(int type)
{
    return type >= 0 && type <= 2 ? &kSets[type] : nullptr;
}

void keyGen(const ParameterSet& ps, const uint8_t* seed64, std::vector<uint8_t>& ek, core::IntBuffer<uint8_t>& dk)
{
    const int k = ps.k;
    uint8_t in[33], rhoSigma[64];
    Wiper w1{in, sizeof(in)}, w2{rhoSigma, sizeof(rhoSigma)};
    std::memcpy(in, seed64, 32);
    // Hashing k in with the first seed half makes the same seed give unrelated keys for different
    // parameter sets.
    in[32] = static_cast<uint8_t>(k);
    G(in, sizeof(in), nullptr, 0, rhoSigma);
    const uint8_t* rho = rhoSigma;
    const uint8_t* sigma = rhoSigma + 32;
    PolyVec s(k), e(k), t(k);
    Poly a{};
    uint8_t nonce = 0;
    for (int i = 0; i < k; ++i) sampleCbd(ps.eta1, sigma, nonce++, s[i]);
    for (int i = 0; i < k; ++i) sampleCbd(ps.eta1, sigma, nonce++, e[i]);
    for (int i = 0; i < k; ++i) {
        ntt(s[i]);
        ntt(e[i]);
    }
    for (int i = 0; i < k; ++i) {
        t[i].fill(0);
        for (int j = 0; j < k; ++j) {
            matrixEntry(rho, i, j, a);
            multiplyAdd(t[i], a, s[j]);
        }
        for (int n = 0; n < N; ++n) t[i][n] = reduce(t[i][n] + e[i][n]);
    }
    ek.assign(ps.encapsulationKeyLength, 0);
    for (int i = 0; i < k; ++i) byteEncode(t[i], 12, ek.data() + 384 * i);
    std::memcpy(ek.data() + 384 * k, rho, 32);
    dk = core::IntBuffer<uint8_t>(ps.decapsulationKeyLength);
    uint8_t* d = dk.data();
    for (int i = 0; i < k; ++i) byteEncode(s[i], 12, d + 384 * i);
    // The decapsulation key is s, the whole ek, the hash of ek, then the second seed half. For k =
    // 3 they start at 0, 1152, 2336 and 2368, 2400 bytes in all.
    std::memcpy(d + 384 * k, ek.data(), ek.size());
    H(ek.data(), ek.size(), d + 768 * k + 32);
    std::memcpy(d + 768 * k + 64, seed64 + 32, 32);
}

bool checkEncapsulationKey(const ParameterSet& ps, const uint8_t* ek, size_t length)
{
    if (ek == nullptr || length != ps.encapsulationKeyLength) return false;
    // Modulus check: every 12-bit coefficient is below q (ByteEncode12(ByteDecode12(ek)) == ek).
    for (size_t pos = 0; pos + 3 <= static_cast<size_t>(384 * ps.k); pos += 3) {
        // 00 0D 00 gives d1 = 3328 and passes; 01 0D 00 gives 3329 and is refused.
        int d1 = ek[pos] | ((ek[pos + 1] & 0x0F) << 8);
        int d2 = (ek[pos + 1] >> 4) | (ek[pos + 2] << 4);
        if (d1 >= Q || d2 >= Q) return false;
    }
    return true;
}

bool checkDecapsulationKey(const ParameterSet& ps, const uint8_t* dk, size_t length)
{
    if (dk == nullptr || length != ps.decapsulationKeyLength) return false;
    const int k = ps.k;
    uint8_t h[32];
    H(dk + 384 * k, static_cast<size_t>(384 * k + 32), h);
    // The stored hash ties only the embedded ek to this key; the s part and the final 32 bytes are
    // not covered by it.
    return CRYPTO_memcmp(h, dk + 768 * k + 32, 32) == 0 &&
           checkEncapsulationKey(ps, dk + 384 * k, static_cast<size_t>(384 * k + 32));
}

void encapsulate(const ParameterSet& ps, const uint8_t* ek, const uint8_t* m32, std::vector<uint8_t>& ciphertext,
                 core::IntBuffer<uint8_t>& secret)
{
    uint8_t h[32], kr[64];
    Wiper w{kr, sizeof(kr)};
    H(ek, ps.encapsulationKeyLength, h);
    // The first half of kr becomes the shared secret, the second drives all the encryption noise.
    // The ciphertext is thus fixed by ek and m, which lets decapsulate() recompute it.
    G(m32, 32, h, 32, kr);
    ciphertext.assign(ps.ciphertextLength, 0);
    pkeEncrypt(ps, ek, m32, kr + 32, ciphertext.data());
    secret = core::IntBuffer<uint8_t>(kr, 32);
}

void decapsulate(const ParameterSet& ps, const uint8_t* dk, const uint8_t* c, core::IntBuffer<uint8_t>& secret)
{
    const int k = ps.k;
    const uint8_t* dkPke = dk;
    const uint8_t* ek = dk + 384 * k;
    const uint8_t* h = dk + 768 * k + 32;
    const uint8_t* z = dk + 768 * k + 64;
    uint8_t m[32], kr[64], rejected[32];
    Wiper w1{m, sizeof(m)}, w2{kr, sizeof(kr)}, w3{rejected, sizeof(rejected)};
    pkeDecrypt(ps, dkPke, c, m);
    G(m, 32, h, 32, kr);
    // The substitute secret is computed whether or not it is needed, so the work done does not
    // reveal the outcome.
    digest(EVP_shake256(), z, 32, c, ps.ciphertextLength, rejected, 32);
    std::vector<uint8_t> again(ps.ciphertextLength);
    pkeEncrypt(ps, ek, m, kr + 32, again.data());
    // Constant-time choice between K' and the rejection secret: mask is 0xFF when the ciphertexts differ.
    uint32_t d = static_cast<uint32_t>(CRYPTO_memcmp(again.data(), c, ps.ciphertextLength));
    // d = 0 leaves the top bit clear and gives mask 0. Any other d sets it in d or in its
    // negation: d = 1 gives 0 - 1, cut to 0xFF.
    uint8_t mask = static_cast<uint8_t>(0u - ((d | (0u - d)) >> 31));
    uint8_t out[32];
    for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>((kr[i] & ~mask) | (rejected[i] & mask));
    secret = core::IntBuffer<uint8_t>(out, 32);
    OPENSSL_cleanse(out, sizeof(out));
}

}  // namespace scframework::crypto::mlkem
