// The card object the library builds for the host's handles: the edition's card object over the
// process-wide settings and session caches.
#include "minidriver/api/VareskCardFactory.h"

#include <exception>

#include "minidriver/api/Globals.h"
#include "minidriver/card/VareskSmartcard.h"
#include "scframework/core/Logger.h"

namespace tessel::minidriver {

std::unique_ptr<SmartcardInterface> makeVareskSmartcard(SCARDCONTEXT hContext, SCARDHANDLE hCard)
{
    try {
        return std::make_unique<VareskSmartcard>(hContext, hCard, g_pSettings.get(), g_pCacheManagerEx.get());
    } catch (const std::exception& e) {
        scframework::core::logInfo(scframework::core::g_pLogger.get(), L"VareskSmartcard: construction failed (%hs)",
                                   e.what());
    } catch (...) {
        scframework::core::logInfo(scframework::core::g_pLogger.get(), L"VareskSmartcard: construction failed");
    }
    return nullptr;
}

}  // namespace tessel::minidriver
