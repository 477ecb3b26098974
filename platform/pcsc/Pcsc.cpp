// The process's PC/SC implementation: the system's, or one a test installed.
#include "platform/pcsc/Pcsc.h"

#include <atomic>

namespace scframework::platform {

namespace {
std::atomic<Pcsc*> g_installed{nullptr};
}

Pcsc& pcsc()
{
    if (Pcsc* installed = g_installed.load()) return *installed;
    // Never destroyed: the detach handler stops the reader watchers through it when the process ends, after
    // the static objects are gone.
    static Pcsc* const system = createSystemPcsc().release();
    return *system;
}

void setPcsc(Pcsc* implementation)
{
    g_installed.store(implementation);
}

}  // namespace scframework::platform
