// The loader shim: loads the minidriver library that lies in the shim's own folder, once per process at
// the first CardAcquireContext, forwards that call to it and frees it when the shim is unloaded. After
// the first call the host uses the function table the minidriver library filled, so nothing else
// passes through here.
//
// The Windows build imports Kernel32 only (no C runtime, see CMakeLists.txt): no library function is
// called. The Linux build (dladdr + dlopen) exists for the tests.
#include "platform/StatusCodes.h"
#include "platform/WinTypes.h"
#include "shim/ShimVersion.h"
#include "shim/TargetPath.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <pthread.h>
#endif

struct _CARD_DATA;

namespace {

using CardAcquireContextFn = DWORD(WINAPI*)(_CARD_DATA* pCardData, DWORD dwFlags);

// Room for a full path, as the shim measures and builds it; a longer path loads nothing.
constexpr std::size_t kPathCapacity = 4096;

#ifdef _WIN32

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

void loadTargetOnce()
{
    InitOnceExecuteOnce(&g_loadOnce, ShimLoadTarget, nullptr, nullptr);
}

void releaseTarget()
{
    if (g_hTarget) {
        g_pfnTargetAcquire = nullptr;
        FreeLibrary(g_hTarget);
        g_hTarget = nullptr;
    }
}

#else

void* g_hTarget = nullptr;
CardAcquireContextFn g_pfnTargetAcquire = nullptr;
pthread_once_t g_loadOnce = PTHREAD_ONCE_INIT;
char g_targetPath[kPathCapacity];

void shimLoadTarget()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&shimLoadTarget), &info) == 0 || !info.dli_fname) return;
    const char* modulePath = info.dli_fname;
    // Only an absolute path names the shim's folder for certain; a relative one depends on the
    // current directory.
    if (modulePath[0] != '/') return;
    std::size_t length = 0;
    while (modulePath[length] != '\0') {
        if (++length >= kPathCapacity) return;
    }
    if (!tessel::shim::buildTargetPath<char>(modulePath, length, "lib" TESSEL_SHIM_TARGET_NAME ".so", g_targetPath,
                                             kPathCapacity))
        return;
    void* hTarget = dlopen(g_targetPath, RTLD_NOW | RTLD_LOCAL);
    if (hTarget) {
        g_pfnTargetAcquire = reinterpret_cast<CardAcquireContextFn>(dlsym(hTarget, "CardAcquireContext"));
        g_hTarget = hTarget;
    }
}

void loadTargetOnce()
{
    pthread_once(&g_loadOnce, shimLoadTarget);
}

__attribute__((destructor)) void releaseTarget()
{
    if (g_hTarget) {
        g_pfnTargetAcquire = nullptr;
        dlclose(g_hTarget);
        g_hTarget = nullptr;
    }
}

#endif

}  // namespace

#ifdef _WIN32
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
#define TESSEL_SHIM_EXPORT
#else
#define TESSEL_SHIM_EXPORT __attribute__((visibility("default")))
#endif

extern "C" TESSEL_SHIM_EXPORT DWORD WINAPI CardAcquireContext(_CARD_DATA* pCardData, DWORD dwFlags)
{
    loadTargetOnce();
    if (g_hTarget && g_pfnTargetAcquire) return g_pfnTargetAcquire(pCardData, dwFlags);
    return SCARD_E_UNEXPECTED;
}
