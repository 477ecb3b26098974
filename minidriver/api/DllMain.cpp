// The library's load and unload hooks, which the platform's entry (DllMain, or the constructor and destructor
// functions) calls.
#include <string>

#include "minidriver/api/Globals.h"
#include "platform/LibraryEntry.h"
#include "scframework/core/Logger.h"
#include "scframework/core/PlatformHelpers.h"
#include "scframework/core/StringUtils.h"

namespace tessel::minidriver {
namespace {

// The loader calls these hooks through C frames: no exception may leave them.
template <class Step>
void guarded(Step&& step) noexcept
{
    try {
        step();
    } catch (...) {
    }
}

/// False when the process objects could not be made: the module is then not marked as attached, so every
/// entry point refuses, and on Windows the load fails.
bool onAttach(HMODULE module) noexcept
{
    g_hModule = module;
    if (!DllInit(module)) {
        g_hModule = nullptr;
        return false;
    }
    // The path and the date (the time zone) are looked up only for the log line.
    if (scframework::core::g_pLogger)
        guarded([module] {
            scframework::core::logInfo(scframework::core::g_pLogger.get(), L"%hs loaded [%hs]\r\n",
                                       scframework::core::getModulePath(module),
                                       scframework::core::formatCurrentTime("%Y-%m-%d"));
        });
    return true;
}

void onDetach(bool processTerminating) noexcept
{
    const char* why = processTerminating ? "(Process terminating)" : "(Dll Unloading Only)";
    std::string path;
    guarded([&] {
        path = scframework::core::getModulePath(g_hModule);
        scframework::core::logInfo(scframework::core::g_pLogger.get(),
                                   L"tessel-minidriver-varesk DLL PROCESS DETACH %hs", why);
    });
    guarded([processTerminating] { DllExit(processTerminating); });
    guarded(
        [&] { scframework::core::logInfo(scframework::core::g_pLogger.get(), L"%hs unloaded %hs\r\n", path, why); });
    guarded([] { destroyProcessObjects(); });
}

}  // namespace
}  // namespace tessel::minidriver

bool scframework::platform::onLibraryAttach(HMODULE module) noexcept
{
    return tessel::minidriver::onAttach(module);
}

void scframework::platform::onLibraryDetach(bool processTerminating) noexcept
{
    tessel::minidriver::onDetach(processTerminating);
}
