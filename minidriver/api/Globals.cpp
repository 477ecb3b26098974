// Process attach, detach and the deferred initialisation of the minidriver library.
#include "minidriver/api/Globals.h"

#include <ctime>
#include <string>

#include "minidriver/cache/CacheManager.h"
#include "minidriver/cache/CacheManagerEx.h"
#include "minidriver/card/Capabilities.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "minidriver/ui/Localization.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "scframework/core/EventLog.h"
#include "scframework/core/HostProcess.h"
#include "scframework/core/IpcMutex.h"
#include "scframework/core/Logger.h"
#include "scframework/core/PlatformHelpers.h"
#include "scframework/framework-crypto/FileDigest.h"
#include "scframework/iso7816/TransportLog.h"

namespace tessel::minidriver {

using scframework::core::g_pLogger;
using scframework::core::logInfo;
using scframework::core::logTrace;

HMODULE g_hModule = nullptr;
scframework::core::ProcessObject<MinidriverSettings> g_pSettings;
scframework::core::ProcessObject<scframework::core::EventLog> g_pEventLog;
scframework::core::ProcessObject<Capabilities> g_pCapabilities;
scframework::core::ProcessObject<Localization> g_pLocalization;
scframework::core::ProcessObject<CacheManagerEx> g_pCacheManagerEx;
std::mutex g_entryMutex;

namespace {

std::once_flag g_deferredInitOnce;

/// How long an unload of the library waits in all for its reader watchers to finish.
constexpr unsigned kUnloadStopMilliseconds = 1000;

constexpr const wchar_t* kBitness = sizeof(void*) == 8 ? L"64 bit" : L"32 bit";

}  // namespace

int currentLogLevel()
{
    return g_pSettings ? g_pSettings->getLogLevel() : 0;
}

namespace {

void makeProcessObjects(HMODULE module)
{
    g_pSettings = std::make_unique<MinidriverSettings>(kCardName);
    g_pEventLog = std::make_unique<scframework::core::EventLog>(kEventSource);
    if (g_pSettings->getLogLevel() != 0) {
        const std::wstring path = g_pSettings->getLogPath();
        if (!path.empty()) g_pLogger = std::make_unique<scframework::core::Logger>(path, g_pSettings->getLogLevel());
    }
    // The host-process predicates read the allow-list from the settings.
    scframework::core::setServiceAsUserAppPolicySource(
        []() -> std::optional<scframework::core::ServiceAsUserAppPolicy> {
            if (!g_pSettings) return std::nullopt;
            scframework::core::ServiceAsUserAppPolicy policy;
            policy.enableSso = g_pSettings->getEnableSSO();
            policy.apps = g_pSettings->getServiceAsUserApp();
            policy.digestFile = scframework::crypto::sha256OfFile;
            return policy;
        });
    logTrace(g_pLogger.get(), L">DllInit");
    // The version resource and the identities are read for the banner only: without a log they are not.
    if (g_pLogger) {
        scframework::core::FileVersionInfo version(module);
        const DWORD pid = scframework::platform::processId();
        const DWORD tid = scframework::platform::threadId();
        const DWORD processSession = scframework::core::getProcessSessionId();
        const DWORD threadSession = scframework::core::getThreadSessionId();
        logInfo(g_pLogger.get(),
                L"tessel-minidriver-varesk (%ls; Product Version: %s; File Version: %s; PID=0x%.8X, TID=0x%.8X, "
                L"SID=%.8X/%.8X)",
                kBitness, version.getProductVersion(), version.getFileVersion(), pid, tid, processSession,
                threadSession == 0xFFFFFFFFu ? processSession : threadSession);
    }
    logInfo(g_pLogger.get(), L"Configuration filename : '%hs'", g_pSettings->configuration().configurationPath);
    // What the configuration loader refused or could not read was found before the log existed.
    for (const std::string& notice : g_pSettings->configurationNotices()) logInfo(g_pLogger.get(), L"%hs", notice);
    // Problems of the registry store, found while the settings above were read or later, go to the log.
    scframework::platform::setRegistryNoticeSink(
        [](const std::string& notice) { logInfo(g_pLogger.get(), L"%hs", notice); });
    logTrace(g_pLogger.get(), L"<DllInit\r\n");
}

}  // namespace

bool DllInit(HMODULE module) noexcept
{
    try {
        makeProcessObjects(module);
        return true;
    } catch (...) {
    }
    // Half-made process objects are not left behind for the entry points to find.
    try {
        destroyProcessObjects();
    } catch (...) {
    }
    return false;
}

void destroyProcessObjects()
{
    // Problems of the registry store found from now on go to the system log only.
    scframework::platform::setRegistryNoticeSink(nullptr);
    g_pLocalization.reset();
    g_pEventLog.reset();
    g_pCapabilities.reset();
    // Once the reader watchers exist they were only asked to stop (DllExit), and one may still be
    // finishing and log its last line: the logger and the settings stay allocated, as the caches do.
    // The library is pinned by then, so this happens only when the process ends.
    if (g_pCacheManagerEx) return;
    g_pLogger.reset();
    g_pSettings.reset();
    // No thread of the library is left: what lives past the static objects for the watchers' sake goes too,
    // so that a library unloaded before any acquisition leaves nothing allocated behind.
    scframework::iso7816::releaseTransportLogObserver();
    scframework::core::releaseKeptMutexes();
    scframework::platform::releaseRegistryState();
}

void DllExit(bool processTerminating)
{
    logTrace(g_pLogger.get(), L">DllExit");
    // This runs under the loader lock, where waiting for a thread to end can deadlock (its exit needs
    // that lock). The registry, and the caches the watchers report to, stay allocated, so a watcher
    // still finishing never meets freed memory.
    // When the process ends, Windows has ended its other threads before the detach handlers run: the
    // watchers are gone, maybe in the middle of a PC/SC call. Nothing is asked of PC/SC then: a call
    // could wait for a lock or a peer that one of those threads held, and the process would never
    // end. The service drops the process's contexts itself. On Linux the watcher threads still run while
    // the process ends: they are asked to stop.
    const bool watchersRun = !(processTerminating && scframework::platform::otherThreadsEndBeforeExitHooks());
    if (g_pCacheManagerEx && watchersRun) {
        g_pCacheManagerEx->requestStopping();
        // The library is pinned once the watchers start, so it is unloaded with watchers only if the
        // pin failed: then their code must not go while they run. They are cancelled and given a
        // bounded time to finish their work (never waiting for a thread to end). When the process ends
        // here, PC/SC's own library is unloaded right after this one and frees its contexts: a watcher
        // still releasing its context then would crash the process on its way out, so it is waited for too.
        if (!g_pCacheManagerEx->waitFinished(kUnloadStopMilliseconds))
            logTrace(g_pLogger.get(), L"DllExit: a reader watcher did not stop in time");
    }
    g_hModule = nullptr;
    logTrace(g_pLogger.get(), L"<DllExit\r\n");
}

BOOL DllDeferredInit()
{
    logTrace(g_pLogger.get(), L">DllDeferredInit 'callback)");
    const DWORD processSession = scframework::core::getProcessSessionId();
    const DWORD threadSession = scframework::core::getThreadSessionId();
    const bool userAppMode = processSession != 0 && threadSession == 0xFFFFFFFFu;
    const bool serviceAsUserApp = processSession == 0 && scframework::core::isServiceAsUserApp() != 0;
    logInfo(g_pLogger.get(), L"=> SessionId : %d (User App Mode : %u / Service as User App Mode : %u)",
            static_cast<int>(threadSession != 0xFFFFFFFFu ? threadSession : processSession), userAppMode ? 1u : 0u,
            serviceAsUserApp ? 1u : 0u);
    logInfo(g_pLogger.get(), L"=> CertificationMode : %d", g_pSettings && g_pSettings->getCertificationMode() ? 1 : 0);

    // The registry starts reader watchers; threads of this library must never outlive its code, and
    // the unload hook must not wait for them, so the library stays loaded from here on.
    if (!scframework::platform::pinOwnModule()) logTrace(g_pLogger.get(), L"DllDeferredInit: module not pinned");
    // Global single sign-on is off in this edition.
    g_pCacheManagerEx = std::make_unique<CacheManagerEx>(userAppMode, false, g_pSettings.get());
    g_pCacheManagerEx->getCacheManager(std::string(), false);

    g_pCapabilities = std::make_unique<VareskCapabilities>();

    bool parseFailed = false;
    std::string ignored;
    const std::string languageFile = g_pSettings ? g_pSettings->getLanguageFile() : std::string();
    auto catalogue = std::make_unique<Localization>(loadActiveCatalogue(languageFile, parseFailed, &ignored));
    if (parseFailed) logInfo(g_pLogger.get(), L"Localization file parsing failed");
    if (!ignored.empty()) logInfo(g_pLogger.get(), L"Localization file ignored: %hs", ignored);
    // No built-in table is converted here: each language's, the user's own among them, is filled by the
    // first lookup that needs it, so an acquisition that shows no prompt pays for none.
    g_pLocalization = std::move(catalogue);
    logTrace(g_pLogger.get(), L"<DllDeferredInit (callback)\r\n");
    return TRUE;
}

void releaseCacheManagers()
{
    // The destructor stops every watcher before the managers and caches it reports to are freed.
    g_pCacheManagerEx.reset();
}

void runDeferredInitOnce()
{
    std::call_once(g_deferredInitOnce, [] { DllDeferredInit(); });
}

void attachForTests(HMODULE module)
{
    // The library is attached once per process, as the loader does: a second DllInit would replace the
    // settings and logger under reader watchers that an earlier acquisition started and that still use them.
    static std::once_flag attached;
    static bool initialised = false;
    std::call_once(attached, [module] { initialised = DllInit(module); });
    g_hModule = initialised ? module : nullptr;
}

}  // namespace tessel::minidriver
