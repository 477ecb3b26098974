// RSA keys over OpenSSL: components, CRT recovery, SubjectPublicKeyInfo and PKCS#8.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "scframework/framework-crypto/RSAKey.h"
#include "scframework/framework-crypto/src/OsslHelpers.h"

namespace scframework::crypto {

using detail::BnPtr;

namespace {

// Keeps an RSA key as one EVP_PKEY and builds it from its numbers through OpenSSL's parameter
// interface. A public key goes from modulus and exponent through setPublic to fromData. A private
// key starts from the two primes, their exponents and the coefficient; recoverRsaKey, helped by
// extendedBinaryGcd, derives modulus and both exponents before everything goes to fromData. If
// recovery refuses the numbers or OpenSSL cannot build the key, the private key constructor
// returns with m_pkey null, and size and bits then read as 0. Allocation failures in the number
// helpers throw std::bad_alloc.
BnPtr newBn()
{
    BnPtr b(BN_secure_new());
    if (!b) throw std::bad_alloc();
    return b;
}

// The copy lets callers change a value they received as const. BN_dup also keeps a secure-heap
// number on the secure heap.
BnPtr dupBn(const BIGNUM* src)
{
    BnPtr b(BN_dup(src));
    if (!b) throw std::bad_alloc();
    return b;
}

// Returns a new key that the caller must own, or nullptr on failure. selection must fit what was
// pushed into bld: the public part for n and e, the key pair when the private values are there
// too.
EVP_PKEY* fromData(OSSL_PARAM_BLD* bld, int selection)
{
    OsslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
    if (!params) return nullptr;
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    EVP_PKEY* out = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &out, selection, params.get()) <= 0) return nullptr;
    return out;
}

}  // namespace

RSAKey::RSAKey() : m_pkey(nullptr) {}

RSAKey::RSAKey(EVP_PKEY* pkey) : m_pkey(pkey) {}

RSAKey::~RSAKey() {}

// Counts bytes where getBits counts bits: a 2048-bit key gives 256 here and 2048 there. Without a
// key both give 0.
int RSAKey::getSize() const
{
    return m_pkey != nullptr ? EVP_PKEY_get_size(m_pkey.get()) : 0;
}

int RSAKey::getBits() const
{
    return m_pkey != nullptr ? EVP_PKEY_get_bits(m_pkey.get()) : 0;
}

IntBuffer<uint8_t> RSAKey::getPrivateKeyInfo() const
{
    return detail::pkcs8Of(m_pkey.get());
}

IntBuffer<uint8_t> RSAKey::readParam(const char* name) const
{
    return detail::bnParam(m_pkey.get(), name);
}

IntBuffer<uint8_t> RSAKey::getModulus() const
{
    return readParam(OSSL_PKEY_PARAM_RSA_N);
}
IntBuffer<uint8_t> RSAKey::getPublicExponent() const
{
    return readParam(OSSL_PKEY_PARAM_RSA_E);
}
IntBuffer<uint8_t> RSAKey::getPrime1() const
{
    return readParam(OSSL_PKEY_PARAM_RSA_FACTOR1);
}
IntBuffer<uint8_t> RSAKey::getPrime2() const
{
    return readParam(OSSL_PKEY_PARAM_RSA_FACTOR2);
}
IntBuffer<uint8_t> RSAKey::getExponent1() const
{
    return readParam(OSSL_PKEY_PARAM_RSA_EXPONENT1);
}
IntBuffer<uint8_t> RSAKey::getExponent2() const
{
    return readParam(OSSL_PKEY_PARAM_RSA_EXPONENT2);
}
IntBuffer<uint8_t> RSAKey::getCoefficient() const
{
    return readParam(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
}

IntBuffer<uint8_t> RSAKey::getSubjectPublicKeyInfo() const
{
    return detail::encodeKey(m_pkey.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
}

// m_pkey is replaced only once both numbers are in the builder; an earlier return leaves the old
// key in place.
void RSAKey::setPublic(const IntBuffer<uint8_t>& modulus, const IntBuffer<uint8_t>& exponent)
{
    OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld) return;
    BnPtr n = detail::bnFromBytes(modulus), e = detail::bnFromBytes(exponent);
    if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return;
    m_pkey.reset(fromData(bld.get(), EVP_PKEY_PUBLIC_KEY));
}

RSAPublicKey::RSAPublicKey(const IntBuffer<uint8_t>& modulus, const IntBuffer<uint8_t>& exponent)
{
    setPublic(modulus, exponent);
}

// n, e and d are not passed in but recovered, and p, q, dP and dQ are stored in the order given,
// even though recoverRsaKey may swap its own copies. Each early return leaves the object without a
// key.
RSAKey::RSAKey(const IntBuffer<uint8_t>& pBytes, const IntBuffer<uint8_t>& qBytes, const IntBuffer<uint8_t>& dPBytes,
               const IntBuffer<uint8_t>& dQBytes, const IntBuffer<uint8_t>& qInvBytes)
    : m_pkey(nullptr)
{
    BnPtr p = detail::bnFromBytes(pBytes), q = detail::bnFromBytes(qBytes), dP = detail::bnFromBytes(dPBytes),
          dQ = detail::bnFromBytes(dQBytes), qInv = detail::bnFromBytes(qInvBytes);
    BnPtr n = newBn(), e = newBn(), d = newBn();
    if (!recoverRsaKey(p.get(), q.get(), dP.get(), dQ.get(), n.get(), e.get(), d.get())) return;
    // The coefficient is redundant: one that does not equal q^-1 mod p would make every CRT private
    // operation wrong, so the right one is computed and stored instead.
    OsslPtr<BN_CTX> ctx(BN_CTX_secure_new());
    if (!ctx) return;
    // Given nullptr, BN_mod_inverse allocates the result, which the holder then owns. For p = 11
    // and q = 3 it is 4, because 3 * 4 = 12 leaves 1 modulo 11.
    BnPtr expected(BN_mod_inverse(nullptr, q.get(), p.get(), ctx.get()));
    if (!expected) return;
    if (BN_cmp(expected.get(), qInv.get()) != 0) qInv = std::move(expected);
    OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld) return;
    if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dP.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dQ.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv.get()) != 1)
        return;
    m_pkey.reset(fromData(bld.get(), EVP_PKEY_KEYPAIR));
}

RSAPrivateKey::RSAPrivateKey(IntBuffer<uint8_t> p, IntBuffer<uint8_t> q, IntBuffer<uint8_t> dP, IntBuffer<uint8_t> dQ,
                             IntBuffer<uint8_t> qInv)
    : RSAKey(p, q, dP, dQ, qInv)
{
}

std::unique_ptr<RSAPublicKey> createRSAPublicKey(const IntBuffer<uint8_t>& modulus, const IntBuffer<uint8_t>& exponent)
{
    return std::make_unique<RSAPublicKey>(modulus, exponent);
}

std::unique_ptr<RSAPrivateKey> createRSAPrivateKey(const IntBuffer<uint8_t>& p, const IntBuffer<uint8_t>& q,
                                                   const IntBuffer<uint8_t>& dP, const IntBuffer<uint8_t>& dQ,
                                                   const IntBuffer<uint8_t>& qInv)
{
    return std::make_unique<RSAPrivateKey>(p, q, dP, dQ, qInv);
}

std::unique_ptr<RSAPublicKey> createRSAPublicKeyFromSpki(const IntBuffer<uint8_t>& spki)
{
    // The upper limit also keeps the cast to long in range.
    if (spki.size() == 0 || spki.size() > detail::kMaxKeyBlob) return nullptr;
    const unsigned char* in = spki.data();
    OsslPtr<EVP_PKEY> pkey(d2i_PUBKEY(nullptr, &in, static_cast<long>(spki.size())));
    if (!pkey) return nullptr;
    IntBuffer<uint8_t> n = detail::bnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
    // d2i_PUBKEY also decodes keys of other algorithms. Those have no RSA modulus, so an EC key
    // ends here with nullptr.
    if (n.size() == 0) return nullptr;
    IntBuffer<uint8_t> e = detail::bnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
    // The new object is built from the two numbers alone, so nothing else from the decoded key
    // carries over.
    return std::make_unique<RSAPublicKey>(n, e);
}

// Computes g = a * x + b * y by halving and subtracting, without division. a and b may come out
// negative. Both inputs must be positive: with y zero, the main loop would subtract zero for ever.
// recoverRsaKey ensures this by refusing factors of zero or one. For x = 10 and y = 2 the result
// is g = 2, a = 0, b = 1.
void extendedBinaryGcd(const BIGNUM* xIn, const BIGNUM* yIn, BIGNUM* g, BIGNUM* a, BIGNUM* b)
{
    BnPtr x = dupBn(xIn), y = dupBn(yIn), k = newBn();
    BN_one(k.get());
    // Moves the shared factors of two into k, so that at least one of x and y ends up odd, which
    // halveStep depends on. 10 and 2 become 5 and 1 with k = 2.
    while (!BN_is_odd(x.get()) && !BN_is_odd(y.get()) && !BN_is_zero(x.get()) && !BN_is_zero(y.get())) {
        BN_rshift1(x.get(), x.get());
        BN_rshift1(y.get(), y.get());
        BN_lshift1(k.get(), k.get());
    }
    BnPtr U = dupBn(x.get()), V = dupBn(y.get()), A = newBn(), B = newBn(), C = newBn(), D = newBn();
    BN_one(A.get());
    BN_zero(B.get());
    BN_zero(C.get());
    BN_one(D.get());
    // Halves W while keeping W = P * x + Q * y. If P and Q are not both even, adding y to P and
    // taking x from Q leaves the sum unchanged, since the two x * y terms cancel, and makes both
    // even because x or y is odd.
    auto halveStep = [&](BIGNUM* W, BIGNUM* P, BIGNUM* Q) {
        while (!BN_is_zero(W) && !BN_is_odd(W)) {
            BN_rshift1(W, W);
            if (!BN_is_odd(P) && !BN_is_odd(Q)) {
                BN_rshift1(P, P);
                BN_rshift1(Q, Q);
            } else {
                BN_add(P, P, y.get());
                BN_rshift1(P, P);
                BN_sub(Q, Q, x.get());
                BN_rshift1(Q, Q);
            }
        }
    };
    // Throughout, U = A * x + B * y and V = C * x + D * y. The smaller value is taken from the
    // larger, and the coefficients follow in step, until U reaches zero and V holds the divisor of
    // the reduced pair.
    do {
        halveStep(U.get(), A.get(), B.get());
        halveStep(V.get(), C.get(), D.get());
        if (BN_cmp(U.get(), V.get()) >= 0) {
            BN_sub(U.get(), U.get(), V.get());
            BN_sub(A.get(), A.get(), C.get());
            BN_sub(B.get(), B.get(), D.get());
        } else {
            BN_sub(V.get(), V.get(), U.get());
            BN_sub(C.get(), C.get(), A.get());
            BN_sub(D.get(), D.get(), B.get());
        }
    } while (!BN_is_zero(U.get()));
    BN_copy(a, C.get());
    BN_copy(b, D.get());
    OsslPtr<BN_CTX> ctx(BN_CTX_new());
    // Puts the common factor of two back. a and b need no change, because scaling x and y by k
    // scales the whole sum by k.
    BN_mul(g, k.get(), V.get(), ctx.get());
}

// Finds the d that leaves dP modulo p-1 and dQ modulo q-1, then derives e from it and tests the
// result. With p = 11, q = 3, dP = 7 and dQ = 1 it gives n = 33, e = 3 and d = 7. n, e and d may
// already be written when it returns false, so they count only after true.
bool recoverRsaKey(const BIGNUM* p, const BIGNUM* q, const BIGNUM* dP, const BIGNUM* dQ, BIGNUM* n, BIGNUM* e,
                   BIGNUM* d)
{
    if (BN_is_zero(p) || BN_is_zero(q) || BN_is_negative(p) || BN_is_negative(q) || BN_is_one(p) || BN_is_one(q))
        return false;
    OsslPtr<BN_CTX> ctx(BN_CTX_secure_new());
    if (!ctx) return false;
    BN_CTX* c = ctx.get();
    if (BN_mul(n, p, q, c) != 1) return false;
    BnPtr P = dupBn(p), Q = dupBn(q), DP = dupBn(dP), DQ = dupBn(dQ);
    // Ordering the pairs by exponent keeps DP - DQ from going negative. Each prime moves with its
    // exponent, n does not depend on the order, and only the local copies are swapped.
    if (BN_cmp(DP.get(), DQ.get()) < 0) {
        std::swap(DP, DQ);
        std::swap(P, Q);
    }
    BnPtr P1 = dupBn(P.get()), Q1 = dupBn(Q.get());
    BN_sub_word(P1.get(), 1);
    BN_sub_word(Q1.get(), 1);
    BnPtr g = newBn(), u = newBn(), v = newBn();
    extendedBinaryGcd(P1.get(), Q1.get(), g.get(), u.get(), v.get());
    BnPtr t = newBn(), tmp = newBn(), d0 = newBn();
    // In a matching key both exponents come from one d, so their difference is a multiple of g,
    // here (7 - 1) / 2 = 3. The remainder is not looked at; exponents that do not fit fail the
    // comparisons further down.
    if (BN_sub(tmp.get(), DP.get(), DQ.get()) != 1 || BN_div(t.get(), nullptr, tmp.get(), g.get(), c) != 1)
        return false;
    // d0 = DP - t * u * P1
    BN_mul(tmp.get(), t.get(), u.get(), c);
    BN_mul(tmp.get(), tmp.get(), P1.get(), c);
    // u * P1 leaves g modulo Q1, so the product taken away leaves DP - DQ there. d0 is therefore
    // DQ modulo Q1 and still DP modulo P1.
    BN_sub(d0.get(), DP.get(), tmp.get());
    BnPtr phi = newBn(), lambda = newBn(), d1 = newBn();
    BN_mul(phi.get(), P1.get(), Q1.get(), c);
    // lambda is the least common multiple of p-1 and q-1: 20 / 2 = 10 in the example.
    if (BN_div(lambda.get(), nullptr, phi.get(), g.get(), c) != 1 || BN_is_zero(lambda.get())) return false;
    // d0 can be negative or large; BN_nnmod brings it into 0 to lambda - 1.
    if (BN_nnmod(d1.get(), d0.get(), lambda.get(), c) != 1) return false;
    BN_set_flags(d1.get(), BN_FLG_CONSTTIME);
    // Inverting modulo lambda gives the smallest public exponent that fits, 3 for d1 = 7 and
    // lambda = 10. There is no inverse when d1 shares a factor with lambda, and the key is
    // refused.
    if (BN_mod_inverse(e, d1.get(), lambda.get(), c) == nullptr) return false;
    // d is taken modulo phi and not lambda, so it can differ from d1 by a multiple of lambda; both
    // undo the same e.
    if (BN_mod_inverse(d, e, phi.get(), c) == nullptr) return false;
    if (BN_is_zero(d) || BN_is_negative(d)) return false;
    // Besides a wrong dP this catches one that is not reduced: 17 instead of 7 would not equal d
    // modulo 10.
    if (BN_mod(tmp.get(), d, P1.get(), c) != 1 || BN_cmp(tmp.get(), DP.get()) != 0) return false;
    // The same for the second exponent: without it a dQ of another key would pass, because d mod (p-1)
    // alone does not involve dQ, and the stored CRT values would then be inconsistent.
    if (BN_mod(tmp.get(), d, Q1.get(), c) != 1 || BN_cmp(tmp.get(), DQ.get()) != 0) return false;
    // A trial run on a random m below n: raising it to e and then to d must bring m back. The sums
    // above never test that p and q are prime, and factors that are not will very likely fail
    // here.
    BnPtr m = newBn(), m1 = newBn(), m2 = newBn();
    if (BN_rand_range(m.get(), n) != 1) return false;
    BN_set_flags(d, BN_FLG_CONSTTIME);
    if (BN_mod_exp(m1.get(), m.get(), e, n, c) != 1 ||
        BN_mod_exp_mont_consttime(m2.get(), m1.get(), d, n, c, nullptr) != 1)
        return false;
    return BN_cmp(m2.get(), m.get()) == 0;
}

}  // namespace scframework::crypto
