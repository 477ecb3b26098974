// Text that holds a secret (a machine-readable zone, a password made from it): its heap storage is zeroed
// before it is given back, on destruction and on every growth that moves it.
#pragma once

#include <memory>
#include <string>

#include "scframework/core/IntBuffer.h"

namespace scframework::core {

/// The standard allocator, zeroing each block before it frees it.
template <class T>
struct WipingAllocator
{
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        secureZero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept
    {
        return true;
    }
};

/// A string whose heap storage is wiped when given back. Short texts live inside the object itself (the
/// small-string buffer): wipeString clears those too where the object is not on the heap.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

/// Zeroes the characters in use and empties the text (its capacity is kept, zeroed).
inline void wipeString(SecretString& text) noexcept
{
    secureZero(text.data(), text.size());
    text.clear();
}

}  // namespace scframework::core
