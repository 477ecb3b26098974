// PLACEHOLDER entry point of the deliverable until the minidriver entry points (target md_api) exist:
// CardAcquireContext refuses every card with SCARD_E_UNSUPPORTED_FEATURE. Linked only when md_api is
// absent; md_api replaces it.
#include "platform/StatusCodes.h"
#include "platform/WinTypes.h"

extern "C" DWORD WINAPI CardAcquireContext(void* pCardData, DWORD dwFlags);

extern "C" DWORD WINAPI CardAcquireContext(void* pCardData, DWORD dwFlags)
{
    (void)pCardData;
    (void)dwFlags;
    return SCARD_E_UNSUPPORTED_FEATURE;
}
