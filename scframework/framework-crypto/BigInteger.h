// Signed multi-precision integer over zeroising 32-bit word buffers, with text and byte forms and the
// modular arithmetic of the curve and Diffie-Hellman code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scframework/core/IntBuffer.h"

namespace scframework::crypto {

using Words = core::IntBuffer<unsigned int>;

/// Signed integer: a sign flag and a magnitude of 32-bit words, least significant first. The word count
/// is a power of two, at least 2; zero is never negative. Every buffer it uses is wiped on release.
class BigInteger
{
public:
    static const BigInteger Zero;
    static const BigInteger One;
    static const BigInteger Two;

    BigInteger();
    BigInteger(int32_t value);  // NOLINT(google-explicit-constructor): numbers read naturally as operands
    /// Text form: radix from the last character (B 2, H 16, O 8, else 10) or a "0x" prefix (16); characters
    /// that are no digit of the radix are skipped; a leading '-' negates.
    explicit BigInteger(const char* text);
    BigInteger(const BigInteger& other);
    BigInteger(BigInteger&& other) noexcept;
    BigInteger& operator=(const BigInteger& other);
    BigInteger& operator=(BigInteger&& other) noexcept;
    ~BigInteger() = default;

    /// The unsigned big-endian number of the bytes (or, with `isSigned` and a first byte of 0x80 or more,
    /// the two's-complement negative number) as a value.
    static BigInteger fromBytes(const uint8_t* data, size_t length, bool isSigned = false);
    /// Magnitude of a big-endian byte string; with `isSigned` and a first byte of 0x80 or more, the
    /// absolute value of the two's-complement number. The caller sets the sign.
    static Words decodeMagnitude(const uint8_t* data, size_t length, bool isSigned);

    size_t byteCount() const;
    size_t bitCount() const;
    bool isZero() const { return significantWords() == 0; }
    bool isNegative() const { return sign != 0; }
    bool testBit(size_t bit) const;
    size_t significantWords() const;
    size_t wordCount() const { return magnitude.size(); }
    int compareMagnitude(const BigInteger& other) const;
    /// Signed comparison: -1, 0 or 1.
    int compare(const BigInteger& other) const;
    bool operator==(const BigInteger& other) const;
    bool operator!=(const BigInteger& other) const { return !(*this == other); }
    bool operator<(const BigInteger& o) const { return compare(o) < 0; }
    bool operator>(const BigInteger& o) const { return compare(o) > 0; }
    bool operator<=(const BigInteger& o) const { return compare(o) <= 0; }
    bool operator>=(const BigInteger& o) const { return compare(o) >= 0; }

    /// Minimal unsigned big-endian bytes of the magnitude; zero writes nothing (the output is kept).
    void encode(core::IntBuffer<unsigned char>& out) const;
    core::IntBuffer<unsigned char> toBytes() const;
    /// The same bytes as a vector; the argument is wiped on return.
    static std::vector<uint8_t> toBytes(BigInteger value);
    /// Minimal bytes left-padded with zeros to `length`; empty when the number does not fit.
    std::vector<uint8_t> toBytesPadded(size_t length) const;

    void negate();
    BigInteger& operator--();

    void addMagnitudes(const BigInteger& a, const BigInteger& b);
    void subtractMagnitudes(const BigInteger& a, const BigInteger& b);
    void multiplyMagnitudes(const BigInteger& a, const BigInteger& b);

    BigInteger operator+(const BigInteger& o) const;
    BigInteger operator-(const BigInteger& o) const;
    BigInteger operator*(const BigInteger& o) const;
    BigInteger operator*(int32_t o) const;
    BigInteger operator/(const BigInteger& o) const { return quotient(*this, o); }
    BigInteger multiply(const BigInteger& o) const { return *this * o; }

    /// Euclidean division: this := remainder in [0, |b|), `quotient` := q with a = q * b + r.
    /// A zero divisor throws std::domain_error.
    void divide(BigInteger& quotient, const BigInteger& a, const BigInteger& b);
    static BigInteger quotient(const BigInteger& a, const BigInteger& b);
    /// a mod m in [0, |m|).
    static BigInteger mod(const BigInteger& a, const BigInteger& m);
    static BigInteger modMultiply(const BigInteger& a, const BigInteger& b, const BigInteger& m);
    /// The inverse in [0, |m|), or zero when there is none. A zero modulus throws std::domain_error.
    BigInteger modInverse(const BigInteger& m) const;
    /// base^|e| mod |m|; an exponent of zero gives 1. Runs in constant time (OpenSSL) for odd moduli, so
    /// that secret exponents do not show in timing. A zero modulus throws std::domain_error.
    static BigInteger modPow(const BigInteger& base, const BigInteger& e, const BigInteger& m);

    int32_t sign;
    Words magnitude;

private:
    void normaliseSign();
};

/// Sum of two magnitudes in max(word counts) words, doubled when a carry leaves the top word.
Words addWords(const Words& a, const Words& b);
/// |a| - |b| for |a| >= |b|, trimmed to the storage size of its significant words.
Words subtractWords(const Words& a, const Words& b);
int compareWords(const Words& a, const Words& b);

}  // namespace scframework::crypto
