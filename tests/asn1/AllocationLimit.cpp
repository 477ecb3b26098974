// The process's operator new with a limit that a test switches on around a decoding.
#include "tests/asn1/AllocationLimit.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Both counters are atomic because operator new may run on several threads while a test holds a
// watch.
std::atomic<std::size_t> g_limit{0};  // 0: no watch
std::atomic<std::size_t> g_largest{0};

void* allocate(std::size_t n) noexcept
{
    const std::size_t limit = g_limit.load(std::memory_order_relaxed);
    if (limit != 0) {
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        // A failed exchange reloads `seen`, so with 100 stored and n = 300 the loop ends once 300,
        // or a larger size from another thread, is stored.
        while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
        }
        // The size is recorded before it is refused, so largest() also reports a request that
        // failed.
        if (n > limit) return nullptr;
    }
    // malloc(0) may return nullptr, which allocateOrThrow would take for exhausted memory.
    return std::malloc(n == 0 ? 1 : n);
}

void* allocateOrThrow(std::size_t n)
{
    void* p = allocate(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace asn1test {

AllocationWatch::AllocationWatch(std::size_t limit)
{
    // The old maximum goes before the limit is set, because a nonzero limit is what starts the
    // recording.
    g_largest = 0;
    g_limit = limit;
}

AllocationWatch::~AllocationWatch()
{
    g_limit = 0;
}

std::size_t AllocationWatch::largest() const
{
    return g_largest;
}

}  // namespace asn1test

void* operator new(std::size_t n)
{
    return allocateOrThrow(n);
}
void* operator new[](std::size_t n)
{
    return allocateOrThrow(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return allocate(n);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
