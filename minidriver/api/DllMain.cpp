// The library's load and unload hooks: DllMain on Windows, constructor and destructor functions on Linux.
#include <string>

#include "minidriver/api/Globals.h"
#include "platform/Process.h"
#include "scframework/core/Logger.h"
#include "scframework/core/PlatformHelpers.h"
#include "scframework/core/StringUtils.h"

namespace tessel::minidriver {
namespace {

void onAttach(HMODULE module)
{
    g_hModule = module;
    DllInit(module);
    // The path and the date (the time zone) are looked up only for the log line.
    if (scframework::core::g_pLogger)
        scframework::core::logInfo(scframework::core::g_pLogger.get(), L"%hs loaded [%hs]\r\n",
                                   scframework::core::getModulePath(module),
                                   scframework::core::formatCurrentTime("%Y-%m-%d"));
}

void onDetach(bool processTerminating)
{
    const char* why = processTerminating ? "(Process terminating)" : "(Dll Unloading Only)";
    const std::string path = scframework::core::getModulePath(g_hModule);
    scframework::core::logInfo(scframework::core::g_pLogger.get(), L"tessel-minidriver-varesk DLL PROCESS DETACH %hs",
                               why);
    DllExit(processTerminating);
    scframework::core::logInfo(scframework::core::g_pLogger.get(), L"%hs unloaded %hs\r\n", path, why);
    destroyProcessObjects();
}

}  // namespace
}  // namespace tessel::minidriver

#ifdef _WIN32
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        tessel::minidriver::onAttach(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        tessel::minidriver::onDetach(reserved != nullptr);
    }
    return TRUE;
}
#else
#include <cstdlib>

namespace {

// At process exit the handlers registered with atexit run before the library's destructor function; on
// dlclose they run after it. So the flag tells the detach handler which of the two it is.
bool g_processExiting = false;

void noteProcessExit()
{
    g_processExiting = true;
}

}  // namespace

__attribute__((constructor)) static void tesselMinidriverAttach()
{
    std::atexit(noteProcessExit);
    tessel::minidriver::onAttach(scframework::platform::ownModule());
}

__attribute__((destructor)) static void tesselMinidriverDetach()
{
    tessel::minidriver::onDetach(g_processExiting);
}
#endif
