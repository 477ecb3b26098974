// BigInteger: the text, byte and sign rules, and differential checks against OpenSSL's BIGNUM over random
// operands of 1 to 64 words in every sign combination.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <random>

#include "TestUtil.h"
#include "scframework/framework-crypto/BigInteger.h"

using namespace scframework::crypto;
using cryptotest::toHex;

namespace {

// Checks BigInteger by turning its results and OpenSSL's into the same hexadecimal text and
// comparing the strings. toBn carries a value over as big-endian magnitude bytes plus a separate
// sign, because toBytes drops the sign, and bigHex prints the outcome through bnHex. Fixed tables
// cover parsing, byte decoding, division and modular corner cases. The two differential tests then
// run operands from randomValue through both implementations, with fixed seeds so that a failing
// run repeats. A BIGNUM returned by toBn belongs to the caller, who must free it.
BIGNUM* toBn(const BigInteger& v)
{
    auto b = v.toBytes();
    BIGNUM* bn = BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
    BN_set_negative(bn, v.isNegative() ? 1 : 0);
    return bn;
}

std::string bnHex(const BIGNUM* bn)
{
    // BN_bn2hex allocates its text, so it is copied before being released. It writes upper-case
    // digits in whole bytes, which is why the tables expect "05" rather than "5", while zero is
    // the single digit "0".
    char* s = BN_bn2hex(bn);
    std::string out(s);
    OPENSSL_free(s);
    return out;
}

std::string bigHex(const BigInteger& v)
{
    BIGNUM* bn = toBn(v);
    std::string s = bnHex(bn);
    BN_free(bn);
    return s;
}

BigInteger randomValue(std::mt19937& rng, size_t words, bool negative)
{
    std::vector<uint8_t> b(words * 4);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    // Vary the top so that operands with fewer significant words and equal halves also come up.
    if (rng() % 4 == 0) b[0] = 0;
    // The bytes are read as an unsigned magnitude with b[0] the most significant, so a set top bit
    // does not make the value negative. The sign is applied separately afterwards.
    BigInteger v = BigInteger::fromBytes(b.data(), b.size());
    if (negative) v.negate();
    return v;
}

// Tests the storage rule that word counts are powers of two and at least two. Masking with n - 1
// clears the lowest set bit: 4 & 3 is 0, but 6 & 5 leaves 4. The lower bound is needed because 0
// and 1 would pass the mask alone.
bool isPow2AtLeast2(size_t n)
{
    return n >= 2 && (n & (n - 1)) == 0;
}

}  // namespace

TEST(BigInteger, TextForms)
{
    // Characters that are not digits of the chosen radix are skipped, not rejected. "129o" is
    // octal, loses its 9 and becomes octal 12, which is 10 or 0A. "12o9" has no closing radix
    // letter, so it is decimal 129, which is 81 in hexadecimal. "AF" is decimal without a single
    // usable digit, hence 0.
    struct Row
    {
        const char* text;
        const char* hex;  // BN_bn2hex form of the expected value
    } rows[] = {
        {"", "0"},
        {"0", "0"},
        {"0x", "0"},
        {"-0", "0"},
        {"ABh", "AB"},
        {"1Fh", "1F"},
        {"0x1F", "1F"},
        {"101b", "05"},
        {"17o", "0F"},
        {"-12", "-0C"},
        {"1 000 000", "0F4240"},
        {"AF", "0"},
        {"ab", "0"},
        {"0X1F", "01"},
        {"129o", "0A"},
        {"12o9", "81"},
        {"FFFFFFFF FFFFFFFF 00000001h", "FFFFFFFFFFFFFFFF00000001"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        BigInteger v(r.text);
        EXPECT_EQ(bigHex(v), r.hex);
        EXPECT_TRUE(isPow2AtLeast2(v.wordCount()));
        // BN_set_negative leaves zero non-negative, so bigHex would print "0" even if the sign
        // flag were set on a zero. The flag therefore needs this check of its own.
        if (v.isZero()) {
            EXPECT_FALSE(v.isNegative());
        }
    }
}

TEST(BigInteger, BytesAndWordCounts)
{
    EXPECT_EQ(BigInteger(0).toBytes().size(), 0u);
    EXPECT_EQ(toHex(BigInteger(1).toBytes().toVector()), "01");
    EXPECT_EQ(toHex(BigInteger(256).toBytes().toVector()), "0100");
    EXPECT_EQ(toHex(BigInteger(-5).toBytes().toVector()), "05");
    EXPECT_EQ(toHex(BigInteger::toBytes(BigInteger(258))), "0102");
    // Signed input is two's complement: FF 00 stands for -256, so its magnitude is 0100, whereas
    // 80 has magnitude 80 either way. Word counts round up to a power of two: 68 bytes fill 17
    // words and give 32, 9 bytes need 3 and give 4. A null hex text means that just the size is
    // compared.
    struct Row
    {
        std::vector<uint8_t> in;
        bool isSigned;
        const char* magnitudeHex;
        size_t words;
    } rows[] = {
        {{0, 0, 1}, false, "01", 2},
        {{0x80}, true, "80", 2},
        {{0xFF}, true, "01", 2},
        {{0xFF, 0x00}, true, "0100", 2},
        {{0x80, 0x00}, true, "8000", 2},
        {{0x80}, false, "80", 2},
        {std::vector<uint8_t>(68, 1), false, nullptr, 32},
        {std::vector<uint8_t>(9, 1), false, nullptr, 4},
        {{}, false, "0", 2},
    };
    for (const auto& r : rows) {
        Words w = BigInteger::decodeMagnitude(r.in.data(), r.in.size(), r.isSigned);
        EXPECT_EQ(w.size(), r.words);
        if (r.magnitudeHex != nullptr) {
            BigInteger v;
            v.magnitude = w;
            EXPECT_EQ(bigHex(v), r.magnitudeHex);
        }
    }
    // Encoding keeps the output's content for zero.
    scframework::core::IntBuffer<uint8_t> keep(std::vector<uint8_t>{7, 7});
    BigInteger(0).encode(keep);
    EXPECT_EQ(keep.size(), 2u);
}

TEST(BigInteger, CarriesSignsAndDivisionRules)
{
    BigInteger max64("FFFFFFFFFFFFFFFFh");
    EXPECT_EQ(max64.wordCount(), 2u);
    // The carry runs through both full words and needs a third, and the power-of-two rule then
    // makes the count 4.
    BigInteger sum = max64 + BigInteger(1);
    EXPECT_EQ(sum.wordCount(), 4u);
    EXPECT_EQ(bigHex(sum), "010000000000000000");
    // The remainder is never negative, unlike C++ integer division: -7 / 2 gives -4 remainder 1,
    // since -4 * 2 + 1 = -7, where C++ would give -3 and -1.
    struct Div
    {
        int a, b, q, r;
    } divs[] = {{-7, 2, -4, 1}, {7, -2, -3, 1}, {-7, -2, 4, 1}, {-3, 5, -1, 2}, {0, 5, 0, 0}, {7, 2, 3, 1}};
    for (const auto& d : divs) {
        SCOPED_TRACE(std::to_string(d.a) + "/" + std::to_string(d.b));
        BigInteger q, r;
        // The object called on receives the remainder and the first argument receives the
        // quotient.
        r.divide(q, BigInteger(d.a), BigInteger(d.b));
        EXPECT_EQ(q, BigInteger(d.q));
        EXPECT_EQ(r, BigInteger(d.r));
    }
    BigInteger v(1);
    --v;
    EXPECT_EQ(v, BigInteger(0));
    EXPECT_FALSE(v.isNegative());
    --v;
    EXPECT_EQ(v, BigInteger(-1));
    --v;
    EXPECT_EQ(v, BigInteger(-2));
    BigInteger p32("100000000h");
    --p32;
    EXPECT_EQ(bigHex(p32), "FFFFFFFF");
    // The magnitude 2^31 does not fit in an int, so negating the argument as an int would
    // overflow.
    BigInteger minInt(INT32_MIN);
    EXPECT_EQ(bigHex(minInt), "-80000000");
    BigInteger z(0);
    z.negate();
    EXPECT_FALSE(z.isNegative());
    BigInteger q, r;
    EXPECT_THROW(r.divide(q, BigInteger(1), BigInteger(0)), std::domain_error);
}

TEST(BigInteger, ModularRules)
{
    // A result of 0 means that no inverse exists, as for 4 mod 8. Values outside the modulus are
    // reduced first: -3 mod 7 is 4, and 4 * 2 = 8 leaves 1, so the answer is 2.
    struct Inv
    {
        int x, m, expected;
    } invs[] = {{3, 7, 5}, {4, 8, 0}, {3, 8, 3}, {10, 7, 5}, {0, 7, 0}, {1, 2, 1}, {-3, 7, 2}};
    for (const auto& i : invs) {
        SCOPED_TRACE(std::to_string(i.x) + " mod " + std::to_string(i.m));
        EXPECT_EQ(BigInteger(i.x).modInverse(BigInteger(i.m)), BigInteger(i.expected));
    }
    EXPECT_EQ(BigInteger::modPow(BigInteger(2), BigInteger(10), BigInteger(1000)), BigInteger(24));
    EXPECT_EQ(BigInteger::modPow(BigInteger(12345), BigInteger(0), BigInteger(7)), BigInteger(1));
    EXPECT_EQ(BigInteger::modPow(BigInteger(2), BigInteger(10), BigInteger(1024)), BigInteger(0));
    // A 33-bit exponent against repeated multiplication, for an odd and an even modulus.
    BigInteger e("100000001h");
    for (int m : {1000003, 1000000}) {
        BigInteger mod(m), expect(1), b(3);
        // 3^(2^32 + 1) = (3^(2^32)) * 3; 3^(2^32) by 32 squarings.
        BigInteger sq = b;
        for (int i = 0; i < 32; ++i) sq = BigInteger::modMultiply(sq, sq, mod);
        expect = BigInteger::modMultiply(sq, b, mod);
        EXPECT_EQ(BigInteger::modPow(b, e, mod), expect) << m;
    }
    EXPECT_EQ(BigInteger::mod(BigInteger(0), BigInteger(5)), BigInteger(0));
}

TEST(BigInteger, DifferentialAgainstBignum)
{
    std::mt19937 rng(20261226);
    BN_CTX* ctx = BN_CTX_new();
    // The sizes cluster around powers of two, where the word count of an operand or a result
    // doubles.
    const size_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64};
    for (size_t wa : sizes) {
        for (size_t wb : sizes) {
            for (int signs = 0; signs < 4; ++signs) {
                SCOPED_TRACE(std::to_string(wa) + "x" + std::to_string(wb) + " signs " + std::to_string(signs));
                BigInteger a = randomValue(rng, wa, signs & 1), b = randomValue(rng, wb, signs & 2);
                BIGNUM *A = toBn(a), *B = toBn(b), *R = BN_new(), *Q = BN_new();
                BN_add(R, A, B);
                EXPECT_EQ(bigHex(a + b), bnHex(R));
                BN_sub(R, A, B);
                EXPECT_EQ(bigHex(a - b), bnHex(R));
                BN_mul(R, A, B, ctx);
                BigInteger prod = a * b;
                EXPECT_EQ(bigHex(prod), bnHex(R));
                EXPECT_TRUE(isPow2AtLeast2(prod.wordCount()));
                BN_mul(R, A, A, ctx);
                EXPECT_EQ(bigHex(a * a), bnHex(R));  // the square path
                if (!b.isZero()) {
                    // Euclidean: remainder in [0, |b|), a = q * b + r.
                    BigInteger q, r;
                    r.divide(q, a, b);
                    // BN_nnmod gives the non-negative remainder, whereas BN_mod would take the
                    // sign of the dividend and disagree for negative a.
                    BN_nnmod(R, A, B, ctx);
                    EXPECT_EQ(bigHex(r), bnHex(R));
                    // The quotient is checked through this identity because BN_div truncates
                    // toward zero and its quotient could differ.
                    EXPECT_EQ(q * b + r, a);
                    EXPECT_FALSE(r.isNegative());
                }
                BN_free(A);
                BN_free(B);
                BN_free(R);
                BN_free(Q);
            }
        }
    }
    BN_CTX_free(ctx);
}

TEST(BigInteger, ModularDifferentialAgainstBignum)
{
    std::mt19937 rng(7);
    BN_CTX* ctx = BN_CTX_new();
    for (size_t w : {1, 2, 4, 8, 16, 32, 64}) {
        for (int odd = 0; odd < 2; ++odd) {
            for (int neg = 0; neg < 2; ++neg) {
                SCOPED_TRACE(std::to_string(w) + (odd ? " odd" : " even") + (neg ? " negative base" : ""));
                BigInteger m = randomValue(rng, w, false);
                if (m.isZero()) m = BigInteger(97);
                // Adding one flips the parity, so both odd and even moduli are covered at each
                // size. The zero case is replaced beforehand because a zero modulus cannot be
                // divided by.
                if (m.testBit(0) != static_cast<bool>(odd)) m = m + BigInteger(1);
                BigInteger x = randomValue(rng, w + 1, neg), e = randomValue(rng, std::min<size_t>(w, 4), false);
                BIGNUM *M = toBn(m), *X = toBn(x), *E = toBn(e), *R = BN_new();
                BN_nnmod(R, X, M, ctx);
                EXPECT_EQ(bigHex(BigInteger::mod(x, m)), bnHex(R));
                BN_mod_exp(R, X, E, M, ctx);
                EXPECT_EQ(bigHex(BigInteger::modPow(x, e, m)), bnHex(R));
                BIGNUM* inv = BN_mod_inverse(nullptr, X, M, ctx);
                BigInteger ours = x.modInverse(m);
                // BN_mod_inverse returns null when x and m share a factor, which BigInteger
                // reports as zero. Otherwise it has allocated the result, which must be freed
                // here.
                if (inv == nullptr) {
                    EXPECT_TRUE(ours.isZero());
                } else {
                    EXPECT_EQ(bigHex(ours), bnHex(inv));
                    BN_free(inv);
                }
                BN_free(M);
                BN_free(X);
                BN_free(E);
                BN_free(R);
            }
        }
    }
    BN_CTX_free(ctx);
}
