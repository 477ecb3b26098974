// The process-wide cache-manager registry and its host-process modes.
#include "minidriver/cache/CacheManagerEx.h"

#include <atomic>
#include <chrono>

#include "minidriver/cache/CacheManager.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "platform/Process.h"
#include "platform/SessionEvents.h"
#include "scframework/cache/GlobalCache.h"
#include "scframework/cache/SsoCache.h"
#include "scframework/core/HostProcess.h"
#include "scframework/core/Logger.h"
#include "scframework/core/PlatformHelpers.h"
#include "scframework/iso7816/ScReaderManager.h"

namespace tessel::minidriver {

using scframework::core::g_pLogger;
using scframework::core::logInfo;
using scframework::core::logTrace;
using scframework::iso7816::ScReaderManager;

namespace {

// The registry that instance() hands out, held without ownership: the constructor stores it and
// the destructor takes it back. It is atomic because the power notification can read it from the
// event source's thread while another thread builds or destroys the registry.
std::atomic<CacheManagerEx*> g_pRegistry{nullptr};

constexpr unsigned long kPbtApmSuspend = 4;

std::unique_ptr<ScReaderManager> createReaderManager()
{
    // The reader manager fills its reader list from PC/SC when it is made.
    return std::make_unique<ScReaderManager>(g_pLogger.get());
}

}  // namespace

// The modes are worked out once and then stay fixed, so a process keeps to one branch of
// getCacheManager for the life of the registry. A service process is tested for lsass and svchost
// and a user application for the Tessel UI; flags that are not tested keep their false default.
CacheManagerEx::CacheManagerEx(bool bUserAppMode, bool bFeatureGlobalSso, const MinidriverSettings* settings)
    : m_bFeatureGlobalSso(bFeatureGlobalSso), m_bUserAppMode(bUserAppMode), m_pSettings(settings)
{
    if (!bUserAppMode) {
        m_bModeLsass = scframework::core::isLsassProcess() != 0;
        m_bModeSvchost = scframework::core::isSvchostProcess() != 0;
    } else {
        m_bModeTesselUI = scframework::core::isTesselUIProcess() != 0;
    }
    // Considered only for a service process in Windows session 0 with global single sign-on. When
    // set, getCacheManager takes the user-application branch although m_bUserAppMode is false.
    if (!bUserAppMode && bFeatureGlobalSso && scframework::platform::processSessionId() == 0)
        m_bModeServiceAsUserApp = scframework::core::isServiceAsUserApp() != 0;
    // Published before the power events start below, since their callback finds the registry
    // through instance(). A registry built later takes the place of an earlier one.
    g_pRegistry.store(this);
    logTrace(g_pLogger.get(),
             L"CacheManagerEx::CacheManagerEx (m_bFeatureGlobalSso = %d / m_bUserAppMode = %d / m_bModeLsass = %d / "
             L"m_bModeSvchost = %d / m_bModeTesselUI = %d / m_bModeServiceAsUserApp = %d)",
             m_bFeatureGlobalSso ? 1 : 0, m_bUserAppMode ? 1 : 0, m_bModeLsass ? 1 : 0, m_bModeSvchost ? 1 : 0,
             m_bModeTesselUI ? 1 : 0, m_bModeServiceAsUserApp ? 1 : 0);
    // The registry's own single-sign-on cache, in the process's own session (per user and logon
    // session). Only with global single sign-on, which this edition does not offer.
    if ((m_bModeSvchost || m_bModeTesselUI) && m_bFeatureGlobalSso && settings && settings->getEnableCache() &&
        settings->getEnableSSO()) {
        // Made before the event source starts, because a suspend event clears this cache.
        m_pSso = std::make_unique<scframework::cache::SharedMemoryCacheSso>(false, true, 0xFFFFFFFFu);
        std::string note;
        // The handler captures nothing and goes through the static callback, so it depends on the
        // global pointer and not on this object. A null result is tolerated and logged as 0.
        m_pPowerEvents = scframework::platform::SessionEventSource::start(
            [](scframework::platform::SessionEvent event) {
                if (event == scframework::platform::SessionEvent::Suspend)
                    _powerNotifyCallback(nullptr, kPbtApmSuspend, nullptr);
            },
            &note);
        if (!note.empty()) logTrace(g_pLogger.get(), L"CacheManagerEx::CacheManagerEx %hs", note);
        logTrace(g_pLogger.get(), L"\t\t Registering Notifier POWER : %u (Register POWER feature detected : %u)",
                 m_pPowerEvents ? 1u : 0u, m_pPowerEvents ? 1u : 0u);
    }
}

CacheManagerEx::~CacheManagerEx()
{
    logTrace(g_pLogger.get(), L"CacheManagerEx::~CacheManagerEx");
    m_pPowerEvents.reset();  // its thread ends before the cache it clears goes
    // Every watcher ends before any cache manager it reports to, and so before the caches.
    stopMonitoring();
    CacheManagerEx* self = this;
    // Withdraws the pointer only if it still names this object, so a registry built later stays
    // published. The exchange overwrites its first argument when the values differ, hence the
    // local copy of this.
    g_pRegistry.compare_exchange_strong(self, nullptr);
    for (auto& [session, entry] : m_sessions) {
        // The cache manager goes before the reader manager because it was built with a raw pointer
        // to it. The user-application pair below follows the same order.
        entry.cacheManager.reset();
        entry.readerManager.reset();
    }
    m_sessions.clear();
    m_pUserAppCache.reset();
    m_pUserAppReaders.reset();
    m_pSso.reset();
}

CacheManagerEx* CacheManagerEx::instance()
{
    return g_pRegistry.load();
}

uint32_t CacheManagerEx::userAppStartMode() const
{
    // Without global single sign-on the mode is 0; with it, the Tessel UI gets 2 and any other
    // process 1.
    if (!m_bFeatureGlobalSso) return 0;
    return m_bModeTesselUI ? 2 : 1;
}

uint32_t CacheManagerEx::sessionStartMode() const
{
    // The first match wins, so the order of the tests matters: lsass gives 4 even if a later flag
    // were also set.
    if (!m_bFeatureGlobalSso) return 0;
    if (m_bModeLsass) return 4;
    if (m_bModeSvchost) return 2;
    if (m_bModeServiceAsUserApp) return 1;
    return 0;
}

void CacheManagerEx::requestStopping()
{
    if (m_pUserAppReaders) m_pUserAppReaders->requestStopping();
    for (auto& entry : m_sessions)
        if (entry.second.readerManager) entry.second.readerManager->requestStopping();
}

bool CacheManagerEx::waitFinished(unsigned milliseconds)
{
    // One deadline is shared by all watchers, so the waits do not add up: with 500 ms, a first
    // watcher that takes 400 leaves 100 for the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    bool finished = !m_pUserAppReaders || m_pUserAppReaders->waitFinished(deadline);
    for (auto& entry : m_sessions)
        if (entry.second.readerManager && !entry.second.readerManager->waitFinished(deadline)) finished = false;
    return finished;
}

void CacheManagerEx::stopMonitoring()
{
    // All watchers are asked to stop before the first one is waited for, so they wind down side by
    // side and not one after the other.
    requestStopping();
    if (m_pUserAppReaders) m_pUserAppReaders->stopMonitoring();
    for (auto& entry : m_sessions)
        if (entry.second.readerManager) entry.second.readerManager->stopMonitoring();
}

std::unique_ptr<CacheManager> CacheManagerEx::makeSessionManager(ScReaderManager* readers, uint32_t sessionId)
{
    return std::make_unique<CacheManager>(readers, sessionId, sessionStartMode(), false, false, m_pSettings);
}

CacheManager* CacheManagerEx::getCacheManager(const std::string& reader, bool bStartNotifier)
{
    const uint32_t processSession = scframework::platform::processSessionId();
    // This branch keeps a single pair for the whole process, whatever the thread's session. The
    // reader name is not used here.
    if (m_bUserAppMode || m_bModeServiceAsUserApp) {
        logInfo(g_pLogger.get(), L"=> SessionId : %d (User App Mode : %u / Service as User App Mode : %u)",
                static_cast<int>(processSession), m_bUserAppMode ? 1u : 0u, m_bModeServiceAsUserApp ? 1u : 0u);
        // The reader manager comes first because the cache manager's constructor takes a pointer
        // to it.
        if (!m_pUserAppReaders) m_pUserAppReaders = createReaderManager();
        if (!m_pUserAppCache) {
            // The session-event thread serves the single-sign-on cache only.
            m_pUserAppCache = std::make_unique<CacheManager>(m_pUserAppReaders.get(), userAppStartMode(),
                                                             m_bModeTesselUI && m_bFeatureGlobalSso, true, m_pSettings);
        }
        // A watcher that ended by itself is started again; one at work is left as it is.
        if (bStartNotifier && !m_pUserAppReaders->isWatching())
            m_pUserAppReaders->startMonitoring(m_bUserAppMode, m_bUserAppMode);
        return m_pUserAppCache.get();
    }

    uint32_t sessionId = processSession;
    const uint32_t threadSession = scframework::core::getThreadSessionId();
    // 0xFFFFFFFF means that the thread yields no session of its own, and the process's session
    // stands. A process in session 0 whose thread reports session 2 uses entry 2; with 0xFFFFFFFF
    // it uses entry 0.
    if (threadSession != 0xFFFFFFFFu) sessionId = threadSession;
    logInfo(g_pLogger.get(), L"=> SessionId : %d (User App Mode : %u)", static_cast<int>(sessionId),
            m_bUserAppMode ? 1u : 0u);
    auto found = m_sessions.find(sessionId);
    if (found == m_sessions.end()) {
        SessionEntry entry;
        entry.readerManager = createReaderManager();
        entry.cacheManager = makeSessionManager(entry.readerManager.get(), sessionId);
        // Both raw pointers are taken before the entry is moved into the map. The move empties the
        // local entry but leaves the two objects where they are, so the pointers remain good.
        CacheManager* manager = entry.cacheManager.get();
        ScReaderManager* readers = entry.readerManager.get();
        m_sessions.emplace(sessionId, std::move(entry));
        manager->addReader(reader);
        readers->startMonitoring(false, false);
        return manager;
    }
    SessionEntry& entry = found->second;
    if (!entry.readerManager || !entry.cacheManager) return nullptr;
    // A missing shared cache counts as invalid too, and leads to a new pair under the same session
    // id.
    const bool valid = entry.cacheManager->sharedCache() && entry.cacheManager->sharedCache()->isValid();
    logTrace(g_pLogger.get(), L"CacheManager::isValid (return = %d)", valid ? 1 : 0);
    if (!valid) {
        // The old watcher ends before the manager it reports to goes.
        entry.readerManager->stopMonitoring();
        // The manager is dropped before the next line replaces the reader manager it points to.
        entry.cacheManager.reset();
        entry.readerManager = createReaderManager();
        entry.cacheManager = makeSessionManager(entry.readerManager.get(), sessionId);
    }
    // Tested again because the pair may just have been rebuilt. A failed or throwing addReader
    // only shows in the log as its code; the caller still gets the manager.
    if (auto* cache = entry.cacheManager->sharedCache()) {
        uint32_t rc = scframework::cache::kCacheFailure;
        try {
            rc = cache->addReader(reader);
        } catch (const std::exception&) {
        }
        logTrace(g_pLogger.get(), L"CacheManager::addReader (reader = %hs) - (return = 0x%08X)", reader, rc);
    }
    // The session's watcher is started once, not replaced at every acquisition: replacing it means waiting
    // for the old thread while the caller holds the card. Only a watcher that has ended (its PC/SC service
    // stopped, say) is started again.
    if (!entry.readerManager->isWatching()) entry.readerManager->startMonitoring(false, false);
    return entry.cacheManager.get();
}

unsigned long CacheManagerEx::_powerNotifyCallback(void*, unsigned long type, void*)
{
    if (type != kPbtApmSuspend) return 0;
    logTrace(g_pLogger.get(), L"CacheManagerEx::_powerNotifyCallback ==> PBT_APMSUSPEND");
    CacheManagerEx* registry = instance();
    // All conditions must hold before the cache is touched. Only bit 0 of the policy counts: a
    // value of 3 clears the cache, a value of 2 leaves it.
    if (registry && registry->m_pSettings && (registry->m_pSettings->getPinCachePolicy() & 1u) != 0 &&
        registry->m_bFeatureGlobalSso && registry->m_pSso)
        registry->m_pSso->clear();
    return 0;
}

}  // namespace tessel::minidriver
