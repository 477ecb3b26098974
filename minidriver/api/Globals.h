// The process-wide objects of the minidriver library and its attach, detach and one-time initialisation.
#pragma once

#include <memory>
#include <mutex>

#include "platform/WinTypes.h"
#include "scframework/core/ProcessObject.h"

namespace scframework::core {
class EventLog;
}

namespace tessel::minidriver {

class MinidriverSettings;
class Capabilities;
class Localization;
class CacheManagerEx;

extern HMODULE g_hModule;
// The process-wide objects: made by DllInit and DllDeferredInit, destroyed by destroyProcessObjects.
extern scframework::core::ProcessObject<MinidriverSettings> g_pSettings;
extern scframework::core::ProcessObject<scframework::core::EventLog> g_pEventLog;
extern scframework::core::ProcessObject<Capabilities> g_pCapabilities;
extern scframework::core::ProcessObject<Localization> g_pLocalization;
/// The process-wide cache-manager registry, made by the deferred initialisation; DllExit leaves it allocated
/// (its watchers may still be finishing) and releaseCacheManagers frees it outside the loader lock.
extern scframework::core::ProcessObject<CacheManagerEx> g_pCacheManagerEx;
/// The entry lock: taken first by every CARD_DATA function.
extern std::mutex g_entryMutex;

/// The card name the library is registered for.
inline constexpr wchar_t kCardName[] = L"Varesk eID Device";
/// The event-log source of the library.
inline constexpr wchar_t kEventSource[] = L"Tessel Varesk Minidriver";

/// Attach-time initialisation: settings, event log, logger and banner. False when they could not be made
/// (none is left then); no exception leaves it.
bool DllInit(HMODULE module) noexcept;
/// Detach-time clean-up: reader watchers stopped, module handle cleared; no file or registry work.
/// `processTerminating`: the process ends (not an unload of the library).
void DllExit(bool processTerminating);
/// Destroys the process-wide objects in their fixed order (the logger last but one, the settings
/// last); run by the detach handler after its last log line.
void destroyProcessObjects();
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
/// module (as process attach does) without a loader, once per process. Tests only.
void attachForTests(HMODULE module);

}  // namespace tessel::minidriver
