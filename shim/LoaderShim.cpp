// The loader shim: loads the minidriver library that lies in the shim's own folder, once per process at
// the first CardAcquireContext, forwards that call to it and frees it when the shim is unloaded. After
// the first call the host uses the function table the minidriver library filled, so nothing else
// passes through here.
//
// The Windows build imports Kernel32 only (no C runtime, see CMakeLists.txt): no library function is
// called. The Linux build (dladdr + dlopen) exists for the tests. The loading itself lies in shim/win32
// and shim/posix; the export list of each system (exports.def, exports.map) names the one function.
#include "platform/StatusCodes.h"
#include "platform/WinTypes.h"
#include "shim/TargetLoader.h"

extern "C" DWORD WINAPI CardAcquireContext(_CARD_DATA* pCardData, DWORD dwFlags)
{
    const tessel::shim::CardAcquireContextFn acquire = tessel::shim::targetAcquireContext();
    if (acquire) return acquire(pCardData, dwFlags);
    return SCARD_E_UNEXPECTED;
}
