// The process-wide registry of cache managers: one for a user application, one per Windows session
// in a service process, each with the reader manager whose watcher reports card events to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace scframework::iso7816 {
class ScReaderManager;
}
namespace scframework::cache {
class GlobalCacheSso;
}
namespace scframework::platform {
class SessionEventSource;
}

namespace tessel::minidriver {

class CacheManager;
class MinidriverSettings;

class CacheManagerEx
{
public:
    /// Works out the host-process modes. `settings` may be null (then no cache is made).
    CacheManagerEx(bool bUserAppMode, bool bFeatureGlobalSso, const MinidriverSettings* settings);
    /// Stops every watcher (waiting for its thread) before any cache manager or cache goes. Never
    /// to be run under the loader lock: see requestStopping.
    virtual ~CacheManagerEx();
    CacheManagerEx(const CacheManagerEx&) = delete;
    CacheManagerEx& operator=(const CacheManagerEx&) = delete;

    /// The cache manager of the calling process's session (of the calling thread's token in a service
    /// process), made with its reader manager on first use; null when the entry is broken. With
    /// bStartNotifier the reader watcher is started (a service process's session starts its watcher anyway);
    /// a watcher at work is kept, one that has ended is started again.
    CacheManager* getCacheManager(const std::string& reader, bool bStartNotifier);

    /// Asks every watcher to stop, without waiting: safe where threads must not be waited for.
    void requestStopping();
    /// After requestStopping: waits `milliseconds` at most in all for every watcher to finish its
    /// work (not for its thread to end, so safe under the loader lock); true once all have.
    bool waitFinished(unsigned milliseconds);
    /// Stops every watcher and waits for its thread.
    void stopMonitoring();

    bool featureGlobalSso() const { return m_bFeatureGlobalSso; }
    bool userAppMode() const { return m_bUserAppMode; }
    bool modeLsass() const { return m_bModeLsass; }
    bool modeSvchost() const { return m_bModeSvchost; }
    bool modeTesselUI() const { return m_bModeTesselUI; }
    bool modeServiceAsUserApp() const { return m_bModeServiceAsUserApp; }
    /// The single-sign-on start mode given to the user-application and per-session managers.
    uint32_t userAppStartMode() const;
    uint32_t sessionStartMode() const;

    /// The registry the power notification reaches; null when none exists.
    static CacheManagerEx* instance();
    /// The power notification: on suspend (type 4) the registry's single-sign-on cache is cleared when
    /// bit 0 of PinCachePolicy asks for it. Always 0. Registered only with the registry's single-sign-
    /// on cache, so never in this edition.
    static unsigned long _powerNotifyCallback(void* context, unsigned long type, void* setting);

private:
    struct SessionEntry
    {
        std::unique_ptr<scframework::iso7816::ScReaderManager> readerManager;
        std::unique_ptr<CacheManager> cacheManager;
    };

    std::unique_ptr<CacheManager> makeSessionManager(scframework::iso7816::ScReaderManager* readers,
                                                     uint32_t sessionId);

    bool m_bFeatureGlobalSso;
    bool m_bUserAppMode;
    bool m_bModeLsass = false;
    bool m_bModeSvchost = false;
    bool m_bModeTesselUI = false;
    bool m_bModeServiceAsUserApp = false;
    const MinidriverSettings* m_pSettings;
    std::unique_ptr<scframework::iso7816::ScReaderManager> m_pUserAppReaders;
    std::unique_ptr<CacheManager> m_pUserAppCache;
    std::map<uint32_t, SessionEntry> m_sessions;
    std::unique_ptr<scframework::cache::GlobalCacheSso> m_pSso;
    std::unique_ptr<scframework::platform::SessionEventSource> m_pPowerEvents;
};

}  // namespace tessel::minidriver
