// The Windows half of the shim: Kernel32 calls only (no C runtime, see shim/CMakeLists.txt), and the DLL
// entry point that frees the target at unload.
#include "shim/TargetLoader.h"

#include "shim/ShimVersion.h"
#include "shim/TargetPath.h"

namespace {

using tessel::shim::CardAcquireContextFn;
using tessel::shim::kPathCapacity;

HINSTANCE g_hShimModule = nullptr;
HMODULE g_hTarget = nullptr;
CardAcquireContextFn g_pfnTargetAcquire = nullptr;
INIT_ONCE g_loadOnce = INIT_ONCE_STATIC_INIT;

// The loading runs once, under g_loadOnce, so the path buffers need not live on the stack.
WCHAR g_modulePath[kPathCapacity];
WCHAR g_targetPath[kPathCapacity];

BOOL CALLBACK ShimLoadTarget(PINIT_ONCE, PVOID, PVOID*)
{
    const DWORD length = GetModuleFileNameW(g_hShimModule, g_modulePath, static_cast<DWORD>(kPathCapacity));
    // 0 is a failure; a result that fills the buffer is a cut path.
    if (length == 0 || length >= kPathCapacity) return TRUE;
    if (!tessel::shim::buildTargetPath<WCHAR>(g_modulePath, length, L"" TESSEL_SHIM_TARGET_NAME ".dll", g_targetPath,
                                              kPathCapacity))
        return TRUE;

    // Loaded by its full path; its own dependencies are looked up only in its folder and in the system
    // folder, never in the current directory or along PATH.
    HMODULE hTarget =
        LoadLibraryExW(g_targetPath, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (hTarget) {
        g_pfnTargetAcquire = reinterpret_cast<CardAcquireContextFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(hTarget, "CardAcquireContext")));
        g_hTarget = hTarget;
    }
    // The outcome is final for the process, whatever it was.
    return TRUE;
}

void releaseTarget()
{
    if (g_hTarget) {
        g_pfnTargetAcquire = nullptr;
        FreeLibrary(g_hTarget);
        g_hTarget = nullptr;
    }
}

}  // namespace

CardAcquireContextFn tessel::shim::targetAcquireContext()
{
    InitOnceExecuteOnce(&g_loadOnce, ShimLoadTarget, nullptr, nullptr);
    return g_hTarget ? g_pfnTargetAcquire : nullptr;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)
{
    if (dwReason == DLL_PROCESS_ATTACH) {
        // Nothing is loaded here: loading a library under the loader lock is not allowed.
        g_hShimModule = hInstance;
        DisableThreadLibraryCalls(hInstance);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        releaseTarget();
    }
    return TRUE;
}
