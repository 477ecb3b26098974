// An allocator over the host's pfnCspAlloc / pfnCspFree, for everything a card context keeps.
#pragma once

#include <cstddef>
#include <map>
#include <new>
#include <vector>

#include "platform/Minidriver.h"
#include "scframework/core/IntBuffer.h"

namespace tessel::minidriver {

/// The host's allocation callbacks of one CARD_DATA. A null result raises std::bad_alloc, which the
/// entry points turn into SCARD_E_NO_MEMORY.
template <class T>
class HostAllocator
{
public:
    using value_type = T;

    HostAllocator(PFN_CSP_ALLOC alloc, PFN_CSP_FREE free) noexcept : m_alloc(alloc), m_free(free) {}
    template <class U>
    HostAllocator(const HostAllocator<U>& other) noexcept : m_alloc(other.allocFunction()), m_free(other.freeFunction())
    {
    }

    T* allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T) || !m_alloc) throw std::bad_alloc();
        void* p = m_alloc(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    /// Wipes the storage before the host gets it back: a context's vectors hold agreement secrets, key ids and
    /// PIN-protected file bodies, and a vector that grows frees its old storage with the bytes in it.
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (!p) return;
        scframework::core::secureZero(p, n * sizeof(T));
        if (m_free) m_free(p);
    }

    PFN_CSP_ALLOC allocFunction() const noexcept { return m_alloc; }
    PFN_CSP_FREE freeFunction() const noexcept { return m_free; }

    template <class U>
    bool operator==(const HostAllocator<U>& o) const noexcept
    {
        return m_alloc == o.allocFunction() && m_free == o.freeFunction();
    }

private:
    PFN_CSP_ALLOC m_alloc;
    PFN_CSP_FREE m_free;
};

template <class T>
using HostVector = std::vector<T, HostAllocator<T>>;
template <class K, class V>
using HostMap = std::map<K, V, std::less<K>, HostAllocator<std::pair<const K, V>>>;

}  // namespace tessel::minidriver
