/*
 * Hands the code under test zeroed memory and keeps the live blocks in one map, so a test can find
 * leaks, foreign frees and blocks that come back unwiped. Allocating adds an entry and freeing
 * removes it, both under the same mutex. The CARD_DATA filled here carries these functions to the
 * entry points.
 */
#include "tests/api/HostAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tessel::minidriver::test {

std::mutex g_allocMutex;
std::map<void*, size_t> g_live;
std::atomic<int> g_failAfter{-1};
void* g_watched = nullptr;
size_t g_watchedSize = 0;
std::atomic<int> g_watchedWiped{-1};

LPVOID WINAPI hostAlloc(SIZE_T size)
{
    // With 2 in the counter, two calls succeed, the third returns null and leaves -1, and later
    // calls succeed again.
    if (g_failAfter >= 0 && g_failAfter-- == 0) return nullptr;
    void* p = std::calloc(1, size ? size : 1);
    std::lock_guard<std::mutex> lock(g_allocMutex);
    g_live[p] = size;
    return p;
}

LPVOID WINAPI hostReAlloc(LPVOID p, SIZE_T size)
{
    void* q = hostAlloc(size);
    if (q && p) {
        std::lock_guard<std::mutex> lock(g_allocMutex);
        std::memcpy(q, p, std::min<size_t>(size, g_live[p]));
    }
    return q;
}

void WINAPI hostFree(LPVOID p)
{
    if (!p) return;
    {
        std::lock_guard<std::mutex> lock(g_allocMutex);
        // A failed assertion returns from here, so an unknown pointer never reaches std::free.
        ASSERT_EQ(g_live.erase(p), 1u) << "freed a block the host never handed out";
        if (p == g_watched) {
            const auto* bytes = static_cast<const unsigned char*>(p);
            g_watchedWiped = std::all_of(bytes, bytes + g_watchedSize, [](unsigned char b) { return b == 0; }) ? 1 : 0;
            // Forgotten now, since a later block may get the same address.
            g_watched = nullptr;
        }
    }
    std::free(p);
}

size_t liveBlocks()
{
    std::lock_guard<std::mutex> lock(g_allocMutex);
    return g_live.size();
}

CARD_DATA hostCardData(BYTE* atr, DWORD atrLength, LPWSTR cardName, SCARDCONTEXT context, SCARDHANDLE card,
                       DWORD version)
{
    CARD_DATA cd{};
    cd.dwVersion = version;
    cd.pbAtr = atr;
    cd.cbAtr = atrLength;
    cd.pwszCardName = cardName;
    cd.pfnCspAlloc = hostAlloc;
    cd.pfnCspReAlloc = hostReAlloc;
    cd.pfnCspFree = hostFree;
    cd.hSCardCtx = context;
    cd.hScard = card;
    return cd;
}

}  // namespace tessel::minidriver::test
