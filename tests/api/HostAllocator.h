// The host's allocator for the entry-point tests: it counts the live blocks, can be told to fail, refuses to free
// a block it never handed out, and can watch one block for being wiped before it comes back.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>

#include "platform/Minidriver.h"
#include "platform/WinTypes.h"

namespace tessel::minidriver::test {

extern std::mutex g_allocMutex;
/// The live blocks and their sizes; read it under g_allocMutex.
extern std::map<void*, size_t> g_live;
/// The number of allocations that still succeed; -1 for all of them.
extern std::atomic<int> g_failAfter;
/// One block the test watches: whether it held only zeros when it came back (1), or not (0); -1 before.
extern void* g_watched;
extern size_t g_watchedSize;
extern std::atomic<int> g_watchedWiped;

LPVOID WINAPI hostAlloc(SIZE_T size);
LPVOID WINAPI hostReAlloc(LPVOID p, SIZE_T size);
void WINAPI hostFree(LPVOID p);
size_t liveBlocks();

/// The CARD_DATA a host hands to CardAcquireContext: interface version `version`, the card's ATR (null with length
/// 0 for none) and registered name, this allocator's functions, and the host's handles.
CARD_DATA hostCardData(BYTE* atr, DWORD atrLength, LPWSTR cardName, SCARDCONTEXT context, SCARDHANDLE card,
                       DWORD version = 7);

}  // namespace tessel::minidriver::test
