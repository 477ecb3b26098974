// The global allocation functions of a test program, looking into every block before it is freed.
#include "tests/core/FreedBlockWatch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

unsigned char g_marker[64];
std::size_t g_markerLength = 0;
std::atomic<int> g_clearBlocks{0};
std::atomic<bool> g_watching{false};

// The scan covers the block's usable size, which can exceed the size asked for, so slack bytes are
// looked at too. With a marker of 8 bytes and 24 usable bytes, the offsets tried are 0 to 16.
void inspect(void* p) noexcept
{
    if (!p || !g_watching.load()) return;
    const std::size_t n = malloc_usable_size(p);
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i + g_markerLength <= n; ++i)
        if (std::memcmp(bytes + i, g_marker, g_markerLength) == 0) {
            // A block counts once, however often the marker occurs in it.
            ++g_clearBlocks;
            return;
        }
}

}  // namespace

namespace wipetest {

void watchFreedBlocks(const unsigned char* marker, std::size_t length)
{
    // Switched off before the marker changes, so that a delete starting meanwhile on another
    // thread skips the scan.
    g_watching = false;
    g_markerLength = length < sizeof g_marker ? length : sizeof g_marker;
    std::memcpy(g_marker, marker, g_markerLength);
    g_clearBlocks = 0;
    // A zero-length marker would match at offset 0 of every block, so watching stays off for it.
    g_watching = g_markerLength > 0;
}

int stopWatching()
{
    g_watching = false;
    return g_clearBlocks.load();
}

void inspectFreedBlock(void* block) noexcept
{
    inspect(block);
}

}  // namespace wipetest

void* operator new(std::size_t n)
{
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    return operator new(n);
}
void operator delete(void* p) noexcept
{
    inspect(p);
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    operator delete(p);
}
