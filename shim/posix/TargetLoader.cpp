// The Linux half of the shim, for the tests: the shim's own path from dladdr, the target through dlopen.
#include "shim/TargetLoader.h"

#include <dlfcn.h>
#include <pthread.h>

#include "shim/ShimVersion.h"
#include "shim/TargetPath.h"

namespace {

using tessel::shim::CardAcquireContextFn;
using tessel::shim::kPathCapacity;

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

__attribute__((destructor)) void releaseTarget()
{
    if (g_hTarget) {
        g_pfnTargetAcquire = nullptr;
        dlclose(g_hTarget);
        g_hTarget = nullptr;
    }
}

}  // namespace

CardAcquireContextFn tessel::shim::targetAcquireContext()
{
    pthread_once(&g_loadOnce, shimLoadTarget);
    return g_hTarget ? g_pfnTargetAcquire : nullptr;
}
