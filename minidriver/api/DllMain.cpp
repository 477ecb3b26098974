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

void onAttach(HMODULE module)
{
    g_hModule = module;
    DllInit(module);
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

void scframework::platform::onLibraryAttach(HMODULE module)
{
    tessel::minidriver::onAttach(module);
}

void scframework::platform::onLibraryDetach(bool processTerminating)
{
    tessel::minidriver::onDetach(processTerminating);
}
