// Zeroising growable buffers for card data, key material and big-integer words.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace scframework::core {

/// Overwrites `length` bytes at `p` with zeros in a way the compiler may not drop as a dead store.
inline void secureZero(void* p, std::size_t length) noexcept
{
    if (!p || length == 0) return;
#if defined(__GNUC__) || defined(__clang__)
    std::memset(p, 0, length);
    // The empty asm with a memory clobber makes the stores observable, so they survive optimisation.
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (length--) *v++ = 0;
#endif
}

/// Compares two byte ranges in time that depends only on the length (for MACs, PIN blocks, digests).
inline bool constantTimeEqual(const unsigned char* a, const unsigned char* b, std::size_t length) noexcept
{
    unsigned char diff = 0;
    for (std::size_t i = 0; i < length; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::vector<unsigned char> hexToBytes(const std::string& hex);

/// A growable array whose element memory is overwritten with zeros whenever the buffer gives it up:
/// on destruction, emptying, shrinking, growth into new storage and every kind of assignment.
/// Spare capacity beyond the length only ever holds zeros, so it needs no wiping of its own.
///
/// T is unsigned char (the byte buffer of the whole system) or unsigned int (the little-endian words
/// under the big integers). The allocator parameter exists so that tests can observe the storage at the
/// moment it is released; production code uses the default.
///
/// Copies handed out as plain std::vector (toVector/getVector) are not zeroised: whoever takes such a
/// copy of a secret is responsible for it.
template <class T, class Allocator = std::allocator<T>>
class IntBuffer
{
    static_assert(std::is_same_v<T, unsigned char> || std::is_same_v<T, unsigned int>,
                  "IntBuffer holds bytes or 32-bit words");

public:
    using value_type = T;
    using size_type = std::size_t;
    using vector_type = std::vector<T, Allocator>;
    using iterator = typename vector_type::iterator;
    using const_iterator = typename vector_type::const_iterator;

    IntBuffer() = default;

    /// n elements of value 0.
    explicit IntBuffer(size_type n) : m_vData(n, T(0)) {}

    /// A copy of n bytes; n = 0 gives an empty buffer and the pointer is not read.
    IntBuffer(const unsigned char* data, size_type n) requires std::is_same_v<T, unsigned char>
    {
        if (n != 0) m_vData.assign(data, data + n);
    }

    /// A copy of the vector's bytes.
    IntBuffer(const std::vector<unsigned char>& v) requires std::is_same_v<T, unsigned char>
        : m_vData(v.begin(), v.end())
    {
    }

    /// The bytes that hexToBytes decodes from the text: empty for an empty text or any character that is
    /// not a hexadecimal digit; an odd final digit gives one byte of value 0 to 15.
    explicit IntBuffer(const std::string& hex) requires std::is_same_v<T, unsigned char>
    {
        std::vector<unsigned char> bytes = hexToBytes(hex);
        m_vData.assign(bytes.begin(), bytes.end());
        secureZero(bytes.data(), bytes.size());
    }

    /// A new allocation of exactly the other's length.
    IntBuffer(const IntBuffer& other) : m_vData(other.m_vData.begin(), other.m_vData.end()) {}

    /// Takes over the other's storage; the other is left empty.
    IntBuffer(IntBuffer&& other) noexcept : m_vData(std::move(other.m_vData)) { other.m_vData.clear(); }

    virtual ~IntBuffer() { wipe(); }

    IntBuffer& operator=(const IntBuffer& other)
    {
        if (this == &other) return *this;
        const size_type n = other.size();
        const size_type m = size();
        if (n != m) {
            if (n == 0) {
                wipe();
                m_vData.clear();
                return *this;
            }
            if (m != 0 && m_vData.capacity() < n) {
                // The elements are about to move into new storage: wipe them where they are now.
                wipe();
                m_vData.clear();
            } else if (n < m) {
                secureZero(m_vData.data() + n, (m - n) * sizeof(T));
            }
            m_vData.resize(n, T(0));
        }
        if (n != 0) std::memcpy(m_vData.data(), other.m_vData.data(), n * sizeof(T));  // empty vectors may hold null
        return *this;
    }

    IntBuffer& operator=(IntBuffer&& other) noexcept
    {
        if (this == &other) return *this;
        wipe();
        vector_type().swap(m_vData);  // release the own (now zero) storage
        m_vData = std::move(other.m_vData);
        other.m_vData.clear();
        return *this;
    }

    size_type size() const noexcept { return m_vData.size(); }
    size_type length() const noexcept { return m_vData.size(); }
    bool empty() const noexcept { return m_vData.empty(); }
    size_type capacity() const noexcept { return m_vData.capacity(); }

    /// The element pointer; null for an empty buffer.
    T* data() noexcept { return m_vData.empty() ? nullptr : m_vData.data(); }
    const T* data() const noexcept { return m_vData.empty() ? nullptr : m_vData.data(); }

    T& operator[](size_type i) { return m_vData[i]; }
    const T& operator[](size_type i) const { return m_vData[i]; }

    iterator begin() noexcept { return m_vData.begin(); }
    iterator end() noexcept { return m_vData.end(); }
    const_iterator begin() const noexcept { return m_vData.begin(); }
    const_iterator end() const noexcept { return m_vData.end(); }

    /// Resizes to n bytes and copies n bytes from data; n = 0 zeroes and empties (data is not read).
    void assign(const unsigned char* data, size_type n) requires std::is_same_v<T, unsigned char>
    {
        if (n == 0) {
            clear();
            return;
        }
        if (pointsIntoSelf(data)) {
            // Resizing would wipe or move the source: take a copy first.
            const IntBuffer copy(data, n);
            assign(copy.m_vData.data(), n);
            return;
        }
        resize(n, true);
        std::memcpy(m_vData.data(), data, n);
    }

    /// Resizes to n elements keeping the first min(old, n); new elements are 0. Storage that is given up
    /// (the dropped tail, or the old block when the elements move) is zeroed first. Without keepContents
    /// the old elements are zeroed and every element of the result is 0.
    void resize(size_type n, bool keepContents = true)
    {
        const size_type m = size();
        if (n == m) return;
        if (n == 0) {
            clear();
            return;
        }
        if (m != 0 && m_vData.capacity() < n) {
            if (keepContents) {
                vector_type grown(n, T(0), m_vData.get_allocator());
                std::memcpy(grown.data(), m_vData.data(), m * sizeof(T));
                wipe();
                m_vData.swap(grown);
                return;  // `grown` now holds the zeroed old storage and frees it
            }
            wipe();
            m_vData.clear();
        } else if (n < m) {
            secureZero(m_vData.data() + n, (m - n) * sizeof(T));
        } else if (!keepContents) {
            wipe();
        }
        m_vData.resize(n, T(0));
    }

    /// Appends n bytes, growing through resize so that no old copy is left in freed storage.
    void append(const unsigned char* data, size_type n) requires std::is_same_v<T, unsigned char>
    {
        if (n == 0) return;
        const size_type m = size();
        if (m_vData.capacity() < m + n && pointsIntoSelf(data)) {
            // The source lies in our own storage, which is about to be wiped and released: copy it first.
            const IntBuffer copy(data, n);
            append(copy.m_vData.data(), n);
            return;
        }
        reserveZeroised(m + n);
        m_vData.resize(m + n, T(0));
        std::memcpy(m_vData.data() + m, data, n);
    }

    void append(const IntBuffer& other) requires std::is_same_v<T, unsigned char>
    {
        append(other.m_vData.data(), other.size());
    }

    void push_back(T value)
    {
        const size_type m = size();
        reserveZeroised(m + 1);
        m_vData.push_back(value);
    }

    /// Zeroes the elements and makes the length 0; the capacity is kept.
    void clear() noexcept
    {
        wipe();
        m_vData.clear();
    }

    /// A plain vector copy of the contents (not zeroised: the taker is responsible for it).
    std::vector<unsigned char> toVector() const requires std::is_same_v<T, unsigned char>
    {
        return std::vector<unsigned char>(m_vData.begin(), m_vData.end());
    }
    std::vector<unsigned char> getVector() const requires std::is_same_v<T, unsigned char> { return toVector(); }

    friend bool operator==(const IntBuffer& a, const IntBuffer& b)
    {
        return a.size() == b.size() &&
               (a.empty() || std::memcmp(a.m_vData.data(), b.m_vData.data(), a.size() * sizeof(T)) == 0);
    }

private:
    bool pointsIntoSelf(const T* p) const noexcept
    {
        const std::less<const T*> before;
        return !m_vData.empty() && !before(p, m_vData.data()) && before(p, m_vData.data() + m_vData.size());
    }

    void wipe() noexcept { secureZero(m_vData.data(), m_vData.size() * sizeof(T)); }

    /// Makes room for at least n elements without letting the vector copy live data on its own.
    void reserveZeroised(size_type n)
    {
        if (m_vData.capacity() >= n) return;
        size_type newCapacity = m_vData.capacity() * 2;
        if (newCapacity < n) newCapacity = n;
        vector_type grown(m_vData.get_allocator());
        grown.reserve(newCapacity);
        grown.assign(m_vData.begin(), m_vData.end());
        wipe();
        m_vData.swap(grown);
    }

    vector_type m_vData;
};

using ByteBuffer = IntBuffer<unsigned char>;

}  // namespace scframework::core
