// The library's one exported function.
#include "minidriver/api/EntryPoints.h"

extern "C" DWORD WINAPI CardAcquireContext(PCARD_DATA pCardData, DWORD dwFlags)
{
    return tessel::minidriver::CardAcquireContext(pCardData, dwFlags);
}
