// The process-wide objects of the minidriver library and its attach, detach and one-time initialisation.
#pragma once

#include <memory>
#include <mutex>

#include "platform/WinTypes.h"

namespace scframework::core {
class EventLog;
}

namespace tessel::minidriver {

class MinidriverSettings;
class Capabilities;
class Localization;
class CacheManagerEx;

extern HMODULE g_hModule;
extern std::unique_ptr<MinidriverSettings> g_pSettings;
extern std::unique_ptr<scframework::core::EventLog> g_pEventLog;
extern std::unique_ptr<Capabilities> g_pCapabilities;
extern std::unique_ptr<Localization> g_pLocalization;
/// The process-wide cache-manager registry, made by the deferred initialisation.
extern std::unique_ptr<CacheManagerEx> g_pCacheManagerEx;
/// The entry lock: taken first by every CARD_DATA function.
extern std::mutex g_entryMutex;

/// The card name the library is registered for.
inline constexpr wchar_t kCardName[] = L"Varesk eID Device";
/// The event-log source of the library.
inline constexpr wchar_t kEventSource[] = L"Tessel Varesk Minidriver";

/// Attach-time initialisation: settings, event log, logger and banner.
void DllInit(HMODULE module);
/// Detach-time clean-up: threads stopped, module handle cleared; no file or registry work.
void DllExit();
/// The one-time initialisation run by the first CardAcquireContext (at most once per process).
BOOL DllDeferredInit();
/// Runs DllDeferredInit once per process; every caller waits until it has finished.
void runDeferredInitOnce();

/// Stops the reader watchers, waiting for their threads, then frees the cache managers and caches.
/// For an orderly shutdown outside the loader lock (tests, a host that asks for it).
void releaseCacheManagers();

/// Settings for a log-level test even when the settings object is missing.
int currentLogLevel();

/// Hands the process-wide objects to the tests: brings the library into the attached state for a
/// module (as process attach does) without a loader. Tests only.
void attachForTests(HMODULE module);

}  // namespace tessel::minidriver
