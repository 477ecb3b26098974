// Signed multi-precision integer: Karatsuba multiplication, schoolbook division, modular arithmetic.
#include "scframework/framework-crypto/BigInteger.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "scframework/framework-crypto/OsslHolders.h"

namespace scframework::crypto {

namespace {

using u32 = uint32_t;
using u64 = uint64_t;

// Zero words at the top are not counted, so the number zero gives 0 and callers must test for that
// before reading w[n - 1].
size_t sigWords(const u32* w, size_t n)
{
    while (n > 0 && w[n - 1] == 0) --n;
    return n;
}

size_t sigWords(const Words& w)
{
    return sigWords(w.data(), w.size());
}

// Storage size for k words: the smallest power of two that is at least 2 and at least k.
size_t storageSize(size_t k)
{
    // Examples: 0 and 1 give 2, 5 gives 8. Since each size is a power of two, karatsuba can halve
    // its operands down to its base case, and multiplyWords can cut the larger one evenly.
    size_t s = 2;
    while (s < k) s <<= 1;
    return s;
}

// Words past the end of the storage read as zero, which lets operands of different storage sizes
// be handled in one loop.
u32 word(const Words& w, size_t i)
{
    return i < w.size() ? w[i] : 0u;
}

// The storage may shrink here: a value that needs three words but sits in sixteen comes out in
// four.
Words copyTrimmed(const Words& src)
{
    size_t n = sigWords(src);
    Words out(storageSize(n));
    for (size_t i = 0; i < n; ++i) out[i] = src[i];
    return out;
}

int cmpRaw(const u32* a, const u32* b, size_t n)
{
    // The highest differing word decides, so the scan runs downwards from the top.
    for (size_t i = n; i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// r[0..n) += a[0..n); returns the carry.
u32 addInPlace(u32* r, const u32* a, size_t n)
{
    u64 c = 0;
    for (size_t i = 0; i < n; ++i) {
        c += static_cast<u64>(r[i]) + a[i];
        r[i] = static_cast<u32>(c);
        c >>= 32;
    }
    return static_cast<u32>(c);
}

// r[0..n) -= a[0..n); returns the borrow.
u32 subInPlace(u32* r, const u32* a, size_t n)
{
    u64 borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        // The subtraction wraps in 64 bits when it goes below zero, which sets the top bit. For 0
        // - 1 the low word becomes FFFFFFFF and bit 63 gives the borrow 1.
        u64 d = static_cast<u64>(r[i]) - a[i] - borrow;
        r[i] = static_cast<u32>(d);
        borrow = (d >> 63) & 1;
    }
    return static_cast<u32>(borrow);
}

// Propagates a carry into r[0..n).
void carryInto(u32* r, size_t n, u32 carry)
{
    // A carry left after the last word is dropped, so callers must pass a range long enough to
    // hold the full result.
    for (size_t i = 0; i < n && carry != 0; ++i) {
        u64 s = static_cast<u64>(r[i]) + carry;
        r[i] = static_cast<u32>(s);
        carry = static_cast<u32>(s >> 32);
    }
}

// Column-wise product r[0..na+nb) = a * b (r is overwritten).
void mulColumns(u32* r, const u32* a, size_t na, const u32* b, size_t nb)
{
    std::fill(r, r + na + nb, 0u);
    for (size_t i = 0; i < na; ++i) {
        u64 c = 0;
        for (size_t j = 0; j < nb; ++j) {
            // This cannot overflow: the largest product plus a full r word plus a full carry is
            // exactly 2^64 - 1.
            c += static_cast<u64>(a[i]) * b[j] + r[i + j];
            r[i + j] = static_cast<u32>(c);
            c >>= 32;
        }
        // No earlier row has reached this word, so the carry is stored rather than added.
        r[i + nb] = static_cast<u32>(c);
    }
}

// |x - y| of n words into d; returns -1 when x < y, 0 when equal, 1 when x > y.
int absDiff(u32* d, const u32* x, const u32* y, size_t n)
{
    // Comparing first means the smaller value is always taken from the larger, so subInPlace
    // leaves no borrow and its result can be ignored.
    int c = cmpRaw(x, y, n);
    if (c >= 0) {
        std::memcpy(d, x, n * sizeof(u32));
        subInPlace(d, y, n);
    } else {
        std::memcpy(d, y, n * sizeof(u32));
        subInPlace(d, x, n);
    }
    return c;
}

// Karatsuba in its subtractive form over n words (n a power of two): r[0..2n) = a * b.
void karatsuba(u32* r, const u32* a, const u32* b, size_t n)
{
    if (n <= 8) {
        mulColumns(r, a, n, b, n);
        return;
    }
    const size_t h = n / 2;
    const u32 *a0 = a, *a1 = a + h, *b0 = b, *b1 = b + h;
    karatsuba(r, a0, b0, h);      // A0B0 in r[0..n)
    karatsuba(r + n, a1, b1, h);  // A1B1 in r[n..2n)
    Words tmp(3 * n);
    u32* da = tmp.data();
    u32* db = da + h;
    u32* mid = db + h;  // n words: A0B0 + A1B1 and then +- |A0-A1||B0-B1|
    int ca = absDiff(da, a0, a1, h);
    int cb = absDiff(db, b0, b1, h);
    // mid (n words plus a carry word) = A0B0 + A1B1
    std::memcpy(mid, r, n * sizeof(u32));
    // The carry out of the n words is kept apart in midTop. Once the product of the differences is
    // applied, the true middle term is a sum of two products, so midTop ends as 0 or 1.
    u32 midTop = addInPlace(mid, r + n, n);
    // If either pair of halves is equal, the product of the differences is zero and mid is already
    // the middle term.
    if (ca != 0 && cb != 0) {
        Words prodBuf(n);
        karatsuba(prodBuf.data(), da, db, h);
        // (A0 - A1)(B0 - B1) has the sign ca * cb; the middle term subtracts it.
        if (ca * cb > 0)
            midTop -= subInPlace(mid, prodBuf.data(), n);
        else
            midTop += addInPlace(mid, prodBuf.data(), n);
    }
    // The middle term has weight h words. Its overflow, together with midTop, belongs to the word
    // just after it and is carried through the n - h words that remain.
    u32 carry = addInPlace(r + h, mid, n);
    carryInto(r + h + n, n - h, carry + midTop);
}

// Product of two magnitudes by the rules of the class: equal storage sizes go through Karatsuba,
// single words multiply directly, other unequal sizes are cut into blocks of the smaller size.
Words multiplyWords(const Words& a, const Words& b)
{
    // Zero also gets two words here. Both operands are then copied into zero-padded buffers of
    // exactly these sizes, as karatsuba reads every word of its range.
    size_t na = storageSize(sigWords(a)), nb = storageSize(sigWords(b));
    Words r(storageSize(na + nb));
    Words aa(na), bb(nb);
    for (size_t i = 0; i < na; ++i) aa[i] = word(a, i);
    for (size_t i = 0; i < nb; ++i) bb[i] = word(b, i);
    if (na == nb) {
        karatsuba(r.data(), aa.data(), bb.data(), na);
        return r;
    }
    const Words& big = na > nb ? aa : bb;
    const Words& small = na > nb ? bb : aa;
    size_t nBig = std::max(na, nb), s = std::min(na, nb);
    // With a one-word factor a single pass is enough. The final carry goes to r[nBig], which
    // exists because r has at least nBig + 2 words.
    if (s == 2 && small[1] == 0) {
        u32 w = small[0];
        if (w == 0) return r;
        u64 c = 0;
        for (size_t i = 0; i < nBig; ++i) {
            c += static_cast<u64>(big[i]) * w;
            r[i] = static_cast<u32>(c);
            c >>= 32;
        }
        r[nBig] = static_cast<u32>(c);
        return r;
    }
    Words block(2 * s);
    // Both sizes are powers of two, so s divides nBig and no short block remains. With 8 and 2
    // words the blocks start at words 0, 2, 4 and 6, and each 4-word product is added at its own
    // offset.
    for (size_t k = 0; k < nBig; k += s) {
        karatsuba(block.data(), big.data() + k, small.data(), s);
        u32 carry = addInPlace(r.data() + k, block.data(), 2 * s);
        carryInto(r.data() + k + 2 * s, r.size() - k - 2 * s, carry);
    }
    return r;
}

// Knuth's algorithm D on magnitudes with |a| >= |b| > 0.
void divideWords(const Words& a, const Words& b, Words& q, Words& r)
{
    size_t m = sigWords(a), n = sigWords(b);
    size_t i = m + (m & 1), j = n + (n & 1);
    q = Words(storageSize(i - j + 2));
    r = Words(storageSize(j));
    // A one-word divisor is handled apart because the general method looks at the two top words of
    // the divisor. The running remainder stays below b[0], so each quotient digit fits in 32 bits.
    if (n == 1) {
        u64 rem = 0;
        for (size_t k = m; k-- > 0;) {
            u64 cur = (rem << 32) | a[k];
            q[k] = static_cast<u32>(cur / b[0]);
            rem = cur % b[0];
        }
        r[0] = static_cast<u32>(rem);
        return;
    }
    // Shifting both numbers so that the divisor's top bit is set keeps the estimated digits close
    // to the true ones and leaves the quotient unchanged. The argument of clz is not zero, because
    // b[n - 1] is a significant word.
    int shift = __builtin_clz(b[n - 1]);
    Words un(m + 1), vn(n);
    for (size_t k = n - 1; k > 0; --k)
        vn[k] = (b[k] << shift) | (shift ? static_cast<u32>(static_cast<u64>(b[k - 1]) >> (32 - shift)) : 0);
    vn[0] = b[0] << shift;
    // The bits shifted out of the dividend's top word need a word of their own, which is why un
    // has m + 1 words.
    un[m] = shift ? static_cast<u32>(static_cast<u64>(a[m - 1]) >> (32 - shift)) : 0;
    for (size_t k = m - 1; k > 0; --k)
        un[k] = (a[k] << shift) | (shift ? static_cast<u32>(static_cast<u64>(a[k - 1]) >> (32 - shift)) : 0);
    un[0] = a[0] << shift;
    for (size_t jj = m - n + 1; jj-- > 0;) {
        // The digit is estimated from the top two words of the current remainder and the top word
        // of the divisor, so it may be too large but not too small.
        u64 num = (static_cast<u64>(un[jj + n]) << 32) | un[jj + n - 1];
        u64 qhat = num / vn[n - 1];
        u64 rhat = num % vn[n - 1];
        // The divisor's second word corrects the estimate. The range test comes first so that the
        // product is only formed when qhat fits in 32 bits.
        while (qhat >= (1ull << 32) || qhat * vn[n - 2] > ((rhat << 32) | un[jj + n - 2])) {
            --qhat;
            rhat += vn[n - 1];
            // Once rhat needs more than 32 bits the test above could no longer succeed, and
            // shifting rhat left by 32 would lose its top bits.
            if (rhat >= (1ull << 32)) break;
        }
        int64_t borrow = 0;
        u64 carry = 0;
        for (size_t k = 0; k < n; ++k) {
            u64 p = qhat * vn[k] + carry;
            carry = p >> 32;
            // The product's high half travels in carry and the subtraction's deficit in borrow;
            // keeping t signed makes a deficit show as a negative value.
            int64_t t = static_cast<int64_t>(un[k + jj]) - borrow - static_cast<int64_t>(p & 0xFFFFFFFFull);
            un[k + jj] = static_cast<u32>(t);
            borrow = t < 0 ? 1 : 0;
        }
        int64_t t = static_cast<int64_t>(un[jj + n]) - borrow - static_cast<int64_t>(carry);
        un[jj + n] = static_cast<u32>(t);
        // A negative top word means the digit was still one too large. The divisor is added back
        // once, and the carry out of that addition cancels the borrow.
        if (t < 0) {
            --qhat;
            u64 c = 0;
            for (size_t k = 0; k < n; ++k) {
                c += static_cast<u64>(un[k + jj]) + vn[k];
                un[k + jj] = static_cast<u32>(c);
                c >>= 32;
            }
            un[jj + n] = static_cast<u32>(un[jj + n] + c);
        }
        q[jj] = static_cast<u32>(qhat);
    }
    // The remainder is left in the low n words of un, still shifted, so it is moved back by the
    // same number of bits.
    for (size_t k = 0; k < n; ++k)
        r[k] = (un[k] >> shift) | (shift ? static_cast<u32>(static_cast<u64>(un[k + 1]) << (32 - shift)) : 0);
}

using BnPtr = OsslPtr<BIGNUM>;

// Only the magnitude is passed on, as toBytes drops the sign. Callers here therefore reduce signed
// values first or hand over a magnitude.
BnPtr toBn(const BigInteger& v)
{
    core::IntBuffer<unsigned char> bytes = v.toBytes();
    BIGNUM* bn = BN_secure_new();
    if (bn == nullptr) throw std::bad_alloc();
    // Ownership is taken before the checks below, so the BIGNUM is released when one of them
    // throws.
    BnPtr out(bn);
    if (bytes.size() > static_cast<size_t>(INT_MAX)) throw std::length_error("number too long");
    if (bytes.size() > 0 && BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn) == nullptr)
        throw std::bad_alloc();
    return out;
}

BigInteger fromBn(const BIGNUM* bn)
{
    // BN_num_bytes is 0 for the number zero; the buffer is then empty and fromBytes returns zero.
    int n = BN_num_bytes(bn);
    core::IntBuffer<unsigned char> bytes(static_cast<size_t>(n));
    if (n > 0) BN_bn2bin(bn, bytes.data());
    return BigInteger::fromBytes(bytes.data(), bytes.size());
}

}  // namespace

// operator--, modInverse and modPow read these constants, and so does divide for a negative
// dividend, through operator--.
const BigInteger BigInteger::Zero(0);
const BigInteger BigInteger::One(1);
const BigInteger BigInteger::Two(2);

BigInteger::BigInteger() : sign(0), magnitude(2) {}

BigInteger::BigInteger(int32_t value) : sign(value < 0 ? 1 : 0), magnitude(2)
{
    // Widening first makes the smallest value negatable: -2147483648 becomes the magnitude
    // 80000000 hex, which an int32_t cannot hold.
    int64_t v = value;
    magnitude[0] = static_cast<u32>(v < 0 ? -v : v);
}

// The radix comes from the last character, or from a leading 0x; without either it is decimal.
// Characters that are not digits of the radix are skipped, so separators, the suffix and the x
// need no special handling. Null or empty text gives zero.
BigInteger::BigInteger(const char* text) : sign(0), magnitude(2)
{
    if (text == nullptr) return;
    size_t len = std::strlen(text);
    if (len == 0) return;
    int radix = 10;
    switch (text[len - 1]) {
        case 'B':
        case 'b':
            radix = 2;
            break;
        case 'H':
        case 'h':
            radix = 16;
            break;
        case 'O':
        case 'o':
            radix = 8;
            break;
        default:
            break;
    }
    // This test comes after the suffix test and overrides it: in "0x1B" the final B is a digit,
    // not the mark of a binary number.
    if (len >= 2 && text[0] == '0' && text[1] == 'x') radix = 16;
    if (radix == 16) {
        // Hex digits map onto the words directly: each digit is placed rather than multiplied in, so a curve's
        // numbers are read in one pass (the built-in curve table reads well over a hundred of them).
        std::vector<uint8_t> digits;
        digits.reserve(len);
        for (size_t i = 0; i < len; ++i) {
            const char c = text[i];
            if (c >= '0' && c <= '9')
                digits.push_back(static_cast<uint8_t>(c - '0'));
            else if (c >= 'A' && c <= 'F')
                digits.push_back(static_cast<uint8_t>(c - 'A' + 10));
            else if (c >= 'a' && c <= 'f')
                digits.push_back(static_cast<uint8_t>(c - 'a' + 10));
        }
        // The storage grows as the digit-by-digit form grows it: from two words, doubled until the value fits.
        const size_t needed = (digits.size() + 7) / 8;
        // Leading zeros count as digits here, including the one in 0x, so the storage can be
        // larger than the value alone would need.
        size_t words = 2;
        while (words < needed) words *= 2;
        magnitude.resize(words);
        for (size_t k = 0; k < digits.size(); ++k) {
            const size_t fromLow = digits.size() - 1 - k;
            // Eight digits fill a word. In "1A2" the 1 is two places from the right, so it goes
            // into word 0 shifted by 8 bits, giving 100 hex; the ninth digit from the right starts
            // word 1.
            magnitude[fromLow / 8] |= static_cast<u32>(digits[k]) << (4 * (fromLow % 8));
        }
        if (text[0] == '-') sign = 1;
        normaliseSign();
        return;
    }
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        // Starting from radix marks the character as no digit until one of the ranges below
        // matches.
        int d = radix;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        if (d >= radix) continue;
        // value = value * radix + d, in place with growth.
        size_t n = magnitude.size();
        u64 carry = static_cast<u64>(d);
        for (size_t k = 0; k < n; ++k) {
            carry += static_cast<u64>(magnitude[k]) * static_cast<u64>(radix);
            magnitude[k] = static_cast<u32>(carry);
            carry >>= 32;
        }
        // The product has outgrown the storage. Doubling keeps the size a power of two, and the
        // carry becomes the lowest of the new words.
        if (carry != 0) {
            magnitude.resize(n * 2);
            magnitude[n] = static_cast<u32>(carry);
        }
    }
    if (text[0] == '-') sign = 1;
    normaliseSign();
}

BigInteger::BigInteger(const BigInteger& other) : sign(other.sign), magnitude(copyTrimmed(other.magnitude)) {}

BigInteger::BigInteger(BigInteger&& other) noexcept : sign(other.sign), magnitude(std::move(other.magnitude))
{
    // The words have been handed over, so the sign is cleared too and the source is not left
    // marked negative.
    other.sign = 0;
}

BigInteger& BigInteger::operator=(const BigInteger& other)
{
    if (this != &other) {
        // The copy is made before anything changes, so if allocation fails this number keeps its
        // old value.
        Words fresh = copyTrimmed(other.magnitude);
        magnitude = std::move(fresh);
        sign = other.sign;
    }
    return *this;
}

BigInteger& BigInteger::operator=(BigInteger&& other) noexcept
{
    if (this != &other) {
        magnitude = std::move(other.magnitude);
        sign = other.sign;
        other.sign = 0;
    }
    return *this;
}

// Zero must have sign 0, because operator== and compare look at the sign before the magnitude and
// would treat a negative zero as different from Zero.
void BigInteger::normaliseSign()
{
    if (significantWords() == 0) sign = 0;
}

// Reads big-endian bytes. A signed number with its top bit set is two's complement, and its
// magnitude is found by inverting and adding one: FF 85 becomes 00 7A, then 00 7B, which is 123.
// The sign itself is set by fromBytes.
Words BigInteger::decodeMagnitude(const uint8_t* data, size_t length, bool isSigned)
{
    Words out(storageSize((length + 3) / 4));
    if (length == 0 || data == nullptr) return out;
    bool negative = isSigned && data[0] >= 0x80;
    // The inversion works on this copy, so the caller's bytes stay unchanged.
    core::IntBuffer<unsigned char> b(data, length);
    if (negative) {
        for (size_t i = 0; i < length; ++i) b[i] = static_cast<unsigned char>(~b[i]);
        unsigned carry = 1;
        for (size_t i = length; i-- > 0 && carry;) {
            unsigned s = b[i] + carry;
            b[i] = static_cast<unsigned char>(s);
            carry = s >> 8;
        }
        // A carry out of the first byte means the number was -2^(8*length): its magnitude needs one more bit.
        if (carry) {
            size_t words = storageSize(length / 4 + 1);
            if (words > out.size()) out.resize(words);
            out[length / 4] |= 1u << (8 * (length % 4));
        }
    }
    for (size_t i = 0; i < length; ++i) {
        size_t pos = length - 1 - i;  // byte significance
        out[pos / 4] |= static_cast<u32>(b[i]) << (8 * (pos % 4));
    }
    return out;
}

BigInteger BigInteger::fromBytes(const uint8_t* data, size_t length, bool isSigned)
{
    BigInteger v;
    v.magnitude = decodeMagnitude(data, length, isSigned);
    // The condition matches the one in decodeMagnitude, so sign and magnitude agree. Without
    // isSigned a leading byte of 80 or more is simply part of a positive number.
    v.sign = (isSigned && length > 0 && data != nullptr && data[0] >= 0x80) ? 1 : 0;
    v.normaliseSign();
    return v;
}

size_t BigInteger::significantWords() const
{
    return sigWords(magnitude);
}

size_t BigInteger::bitCount() const
{
    size_t n = significantWords();
    // Zero returns early, as there is no top word to read and clz is undefined for 0. For 100 hex,
    // clz gives 23 and the result is 9 bits, hence 2 bytes.
    if (n == 0) return 0;
    return (n - 1) * 32 + (32 - static_cast<size_t>(__builtin_clz(magnitude[n - 1])));
}

size_t BigInteger::byteCount() const
{
    return (bitCount() + 7) / 8;
}

bool BigInteger::testBit(size_t bit) const
{
    size_t w = bit / 32;
    // Bits beyond the storage read as 0, and the sign plays no part.
    return w < magnitude.size() && ((magnitude[w] >> (bit % 32)) & 1u) != 0;
}

int compareWords(const Words& a, const Words& b)
{
    // Storage sizes say nothing about value, since there may be zero words at the top, so the
    // significant counts are compared first.
    size_t na = sigWords(a), nb = sigWords(b);
    if (na != nb) return na < nb ? -1 : 1;
    return cmpRaw(a.data(), b.data(), na);
}

int BigInteger::compareMagnitude(const BigInteger& other) const
{
    return compareWords(magnitude, other.magnitude);
}

int BigInteger::compare(const BigInteger& other) const
{
    if (sign != other.sign) return sign ? -1 : 1;
    int c = compareMagnitude(other);
    // Between two negative numbers the one with the larger magnitude is the smaller.
    return sign ? -c : c;
}

bool BigInteger::operator==(const BigInteger& other) const
{
    return sign == other.sign && compareMagnitude(other) == 0;
}

// Writes the magnitude big-endian without leading zeros and without the sign. For zero, out is
// left as it was; toBytes passes a fresh buffer and so returns no bytes.
void BigInteger::encode(core::IntBuffer<unsigned char>& out) const
{
    size_t n = byteCount();
    if (n == 0) return;
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
        size_t pos = n - 1 - i;
        out[i] = static_cast<unsigned char>(magnitude[pos / 4] >> (8 * (pos % 4)));
    }
}

core::IntBuffer<unsigned char> BigInteger::toBytes() const
{
    core::IntBuffer<unsigned char> out;
    encode(out);
    return out;
}

std::vector<uint8_t> BigInteger::toBytes(BigInteger value)
{
    core::IntBuffer<unsigned char> b = value.toBytes();
    std::vector<uint8_t> out = b.toVector();
    value = BigInteger();
    return out;
}

std::vector<uint8_t> BigInteger::toBytesPadded(size_t length) const
{
    size_t n = byteCount();
    // An empty result tells the caller that the number does not fit. Otherwise it is padded with
    // zeros on the left: 1234 hex in four bytes is 00 00 12 34.
    if (n > length) return {};
    std::vector<uint8_t> out(length, 0);
    core::IntBuffer<unsigned char> b = toBytes();
    if (n > 0) std::memcpy(out.data() + (length - n), b.data(), n);
    return out;
}

void BigInteger::negate()
{
    // Zero is left alone, so callers can negate a result without checking it first.
    if (!isZero()) sign ^= 1;
}

BigInteger& BigInteger::operator--()
{
    *this = *this - One;
    return *this;
}

Words addWords(const Words& a, const Words& b)
{
    size_t n = std::max(a.size(), b.size());
    Words out(n);
    u64 c = 0;
    for (size_t i = 0; i < n; ++i) {
        c += static_cast<u64>(word(a, i)) + word(b, i);
        out[i] = static_cast<u32>(c);
        c >>= 32;
    }
    // Two numbers of n words can carry out at most 1. The storage doubles to stay a power of two.
    if (c != 0) {
        out.resize(2 * n);
        out[n] = 1;
    }
    return out;
}

// Requires a >= b. Words of b beyond a's storage are then zero, so running over a's size covers
// them all.
Words subtractWords(const Words& a, const Words& b)
{
    size_t n = a.size();
    Words tmp(n);
    u64 borrow = 0;
    for (size_t i = 0; i < n; ++i) {
        u64 d = static_cast<u64>(a[i]) - word(b, i) - borrow;
        tmp[i] = static_cast<u32>(d);
        borrow = (d >> 63) & 1;
    }
    return copyTrimmed(tmp);
}

// Works on magnitudes only and leaves the result positive; the operators below choose the sign.
void BigInteger::addMagnitudes(const BigInteger& a, const BigInteger& b)
{
    magnitude = addWords(a.magnitude, b.magnitude);
    sign = 0;
}

void BigInteger::subtractMagnitudes(const BigInteger& a, const BigInteger& b)
{
    // The smaller magnitude is always taken from the larger, as subtractWords requires, and the
    // order is recorded in the sign.
    if (compareWords(a.magnitude, b.magnitude) < 0) {
        magnitude = subtractWords(b.magnitude, a.magnitude);
        sign = 1;
    } else {
        magnitude = subtractWords(a.magnitude, b.magnitude);
        sign = 0;
    }
    normaliseSign();
}

void BigInteger::multiplyMagnitudes(const BigInteger& a, const BigInteger& b)
{
    magnitude = multiplyWords(a.magnitude, b.magnitude);
    sign = 0;
}

// Equal signs add the magnitudes and keep the sign; different signs subtract them. For (-5) + 3
// this computes 3 - 5 and gives -2.
BigInteger BigInteger::operator+(const BigInteger& o) const
{
    BigInteger r;
    if (sign == o.sign) {
        r.addMagnitudes(*this, o);
        if (sign) r.negate();
    } else if (sign) {
        r.subtractMagnitudes(o, *this);  // (-A) + B = B - A
    } else {
        r.subtractMagnitudes(*this, o);  // A + (-B) = A - B
    }
    return r;
}

BigInteger BigInteger::operator-(const BigInteger& o) const
{
    BigInteger r;
    if (sign && o.sign) {
        r.subtractMagnitudes(o, *this);  // (-A) - (-B) = B - A
    } else if (sign) {
        r.addMagnitudes(*this, o);  // (-A) - B = -(A + B)
        r.negate();
    } else if (o.sign) {
        r.addMagnitudes(*this, o);  // A - (-B) = A + B
    } else {
        r.subtractMagnitudes(*this, o);
    }
    return r;
}

BigInteger BigInteger::operator*(const BigInteger& o) const
{
    BigInteger r;
    r.multiplyMagnitudes(*this, o);
    // negate ignores zero, so a negative number times zero is plain zero.
    if (sign != o.sign) r.negate();
    return r;
}

BigInteger BigInteger::operator*(int32_t o) const
{
    return *this * BigInteger(o);
}

// Puts the quotient in q and the remainder in this object, so the two must be different objects.
// The remainder is never negative, whatever the signs: -7 by 2 gives -4 and 1, and 7 by -2 gives
// -3 and 1.
void BigInteger::divide(BigInteger& q, const BigInteger& a, const BigInteger& b)
{
    if (b.isZero()) throw std::domain_error("BigInteger division by zero");
    Words qw, rw;
    // divideWords needs a dividend at least as large as the divisor; a smaller one is itself the
    // remainder, with quotient zero.
    if (compareWords(a.magnitude, b.magnitude) < 0) {
        qw = Words(2);
        rw = copyTrimmed(a.magnitude);
    } else {
        divideWords(a.magnitude, b.magnitude, qw, rw);
    }
    // The results are built in local objects and moved out at the end, so q or this object may
    // also be a or b.
    BigInteger quo, rem;
    quo.magnitude = std::move(qw);
    rem.magnitude = std::move(rw);
    if (a.sign) {
        quo.negate();
        // For -7 by 2 the magnitudes give 3 and 1. The quotient becomes -3, then -4, and the
        // remainder 2 - 1 = 1, so that -4 * 2 + 1 = -7.
        if (!rem.isZero()) {
            --quo;
            BigInteger absB = b;
            absB.sign = 0;
            rem = absB - rem;
        }
    }
    if (b.sign) quo.negate();
    q = std::move(quo);
    *this = std::move(rem);
}

BigInteger BigInteger::quotient(const BigInteger& a, const BigInteger& b)
{
    BigInteger q, r;
    r.divide(q, a, b);
    return q;
}

// The result lies from 0 up to but not including |m|, also for negative a. A zero modulus throws
// in divide.
BigInteger BigInteger::mod(const BigInteger& a, const BigInteger& m)
{
    BigInteger q, r;
    r.divide(q, a, m);
    return r;
}

BigInteger BigInteger::modMultiply(const BigInteger& a, const BigInteger& b, const BigInteger& m)
{
    return mod(a * b, m);
}

// Returns zero when there is no inverse, so callers must check for it. The sign of the modulus is
// ignored.
BigInteger BigInteger::modInverse(const BigInteger& m) const
{
    if (m.isZero()) throw std::domain_error("BigInteger modulus is zero");
    BigInteger absM = m;
    absM.sign = 0;
    BigInteger x = mod(*this, absM);
    if (absM == One || x.isZero()) return BigInteger();
    if (absM.testBit(0)) {
        // Odd moduli (curve primes, group orders): OpenSSL's inversion without secret-dependent branches.
        OsslPtr<BN_CTX> ctx(BN_CTX_secure_new());
        if (!ctx) throw std::bad_alloc();
        BnPtr bx = toBn(x), bm = toBn(absM);
        BN_set_flags(bx.get(), BN_FLG_CONSTTIME);
        BnPtr r(BN_mod_inverse(nullptr, bx.get(), bm.get(), ctx.get()));
        // BN_mod_inverse gives null when x and the modulus share a factor.
        if (!r) return BigInteger();
        return fromBn(r.get());
    }
    // Even moduli: extended Euclid on our own numbers.
    BigInteger r0 = absM, r1 = x, t0 = Zero, t1 = One;
    // Each r stays congruent to its t times x modulo absM. For 3 modulo 10, the pairs (10, 0) and
    // (3, 1) lead to (1, -3), and the final reduction turns -3 into 7; 3 * 7 = 21 leaves 1.
    while (!r1.isZero()) {
        BigInteger q, rem;
        rem.divide(q, r0, r1);
        BigInteger t2 = t0 - q * t1;
        r0 = std::move(r1);
        r1 = std::move(rem);
        t0 = std::move(t1);
        t1 = std::move(t2);
    }
    // r0 now holds the greatest common divisor; anything but one means that no inverse exists.
    if (r0 != One) return BigInteger();
    return mod(t0, absM);
}

BigInteger BigInteger::modPow(const BigInteger& base, const BigInteger& e, const BigInteger& m)
{
    if (m.isZero()) throw std::domain_error("BigInteger modulus is zero");
    if (e.isZero()) return One;
    BigInteger absM = m;
    absM.sign = 0;
    // Montgomery exponentiation needs an odd modulus, so even ones take the loop further down.
    if (absM.testBit(0) && absM != One) {
        OsslPtr<BN_CTX> ctx(BN_CTX_secure_new());
        if (!ctx) throw std::bad_alloc();
        // Reducing the base first also makes a negative one non-negative, which matters because
        // toBn drops the sign.
        BnPtr bb = toBn(mod(base, absM)), be = toBn(e), bm = toBn(absM);
        BnPtr r(BN_secure_new());
        if (!r) throw std::bad_alloc();
        BN_set_flags(be.get(), BN_FLG_CONSTTIME);
        if (BN_mod_exp_mont_consttime(r.get(), bb.get(), be.get(), bm.get(), ctx.get(), nullptr) != 1)
            throw std::runtime_error("BN_mod_exp_mont_consttime error");
        return fromBn(r.get());
    }
    // Even moduli: left to right over bit pairs with the precomputed b1, b2, b3.
    BigInteger result = One;
    BigInteger b1 = base;
    BigInteger b2 = modMultiply(b1, b1, absM);
    BigInteger b3 = modMultiply(b2, b1, absM);
    // Entry 0 stays null because the loop does not multiply for the bit pair 00.
    const BigInteger* table[4] = {nullptr, &b1, &b2, &b3};
    size_t bits = e.bitCount();
    // An odd bit count is rounded up, and testBit reads the extra bit as 0. The exponent 5 (101)
    // is taken as 01 01: the first pair gives b, then two squarings give b^4 and the last
    // multiplication b^5.
    size_t top = (bits + 1) / 2 * 2;  // start on a pair boundary
    for (size_t pos = top; pos >= 2; pos -= 2) {
        unsigned pair = (e.testBit(pos - 1) ? 2u : 0u) | (e.testBit(pos - 2) ? 1u : 0u);
        result = modMultiply(result, result, absM);
        result = modMultiply(result, result, absM);
        if (pair != 0) result = modMultiply(result, *table[pair], absM);
    }
    return result;
}

}  // namespace scframework::crypto
