// The session cache manager: forwards the minidriver's cache requests to the shared card cache and
// follows the reader watcher's card events.
#include "minidriver/cache/CacheManager.h"

#include <algorithm>
#include <exception>

#include "minidriver/settings/MinidriverSettings.h"
#include "platform/SessionEvents.h"
#include "scframework/cache/GlobalCache.h"
#include "scframework/cache/SharedMemoryCache.h"
#include "scframework/cache/SsoCache.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/core/Logger.h"
#include "scframework/core/ProtectedBuffer.h"

namespace tessel::minidriver {

using scframework::cache::kCacheOk;
using scframework::core::g_pLogger;
using scframework::core::logInfo;
using scframework::core::logTrace;
using scframework::iso7816::ScEvent;

namespace {

// All bits set marks the local form. Session ids are unsigned and 0 is a real Windows session, so
// 0 could not serve as the marker. construct compares only the value: a caller that passes
// 0xFFFFFFFF to the session form gets the local behaviour too, and the constructor's %d trace then
// shows it as -1.
constexpr uint32_t kLocalSession = 0xFFFFFFFFu;

// Gives the trace lines a size to print in place of the bytes: a 16-byte key appears as "16".
// Returning text fits the %hs fields of the secure-messaging lines.
std::string lengthText(const std::vector<unsigned char>& bytes)
{
    return std::to_string(bytes.size());
}

// The zeroing has to come before clear(), which only sets the size to 0 and would leave the old
// bytes readable in the vector's storage. In the other order size() would already be 0 and nothing
// would be overwritten.
void wipe(std::vector<unsigned char>& bytes)
{
    scframework::core::secureZero(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace

// The two constructors differ in their second argument: here it is the start mode, in the session
// form it is the session id and the start mode follows. The member initialisers must set the mode
// and the session id before construct runs, because construct picks the cache namespace and the
// single-sign-on flags from them.
CacheManager::CacheManager(scframework::iso7816::ScReaderManager* readerManager, uint32_t eSsoStartMode,
                           bool bMonitorSessionEvent, bool bAutoAddReader, const MinidriverSettings* settings)
    : m_bAutoAddReader(bAutoAddReader), m_eSsoStartMode(eSsoStartMode), m_uSessionId(kLocalSession)
{
    logTrace(g_pLogger.get(),
             L"CacheManager::CacheManager (eSsoStartMode = %d / bMonitorSessionEvent = %d / bAutoAddReader = %d)",
             static_cast<int>(eSsoStartMode), bMonitorSessionEvent ? 1 : 0, bAutoAddReader ? 1 : 0);
    construct(readerManager, bMonitorSessionEvent, settings);
}

CacheManager::CacheManager(scframework::iso7816::ScReaderManager* readerManager, uint32_t uSessionId,
                           uint32_t eSsoStartMode, bool bMonitorSessionEvent, bool bAutoAddReader,
                           const MinidriverSettings* settings)
    : m_bAutoAddReader(bAutoAddReader), m_eSsoStartMode(eSsoStartMode), m_uSessionId(uSessionId)
{
    logTrace(g_pLogger.get(),
             L"CacheManager::CacheManager (uSessionId = %d / eSsoStartMode = %d / bMonitorSessionEvent = %d / "
             L"bAutoAddReader = %d)",
             static_cast<int>(uSessionId), static_cast<int>(eSsoStartMode), bMonitorSessionEvent ? 1 : 0,
             bAutoAddReader ? 1 : 0);
    construct(readerManager, bMonitorSessionEvent, settings);
}

// Builds the parts in order: reader listener, shared cache, single sign-on cache, session-event
// source. The source comes last because its callback works on both caches. Null settings or
// disabled caching end the work after the listener, leaving all three pointers null, whereas a
// shared cache that cannot be created does not stop the later steps.
void CacheManager::construct(scframework::iso7816::ScReaderManager* readerManager, bool bMonitorSessionEvent,
                             const MinidriverSettings* settings)
{
    // The settings are borrowed and read again on each session lock, so they must outlive this
    // manager.
    m_pSettings = settings;
    std::list<std::string> readers;
    if (readerManager) {
        // The listener captures this and is not unregistered anywhere in this class, so the reader
        // manager must have stopped delivering events before the manager is destroyed. Without a
        // reader manager the cache starts from an empty reader list and no card events arrive.
        readerManager->addListener([this](const std::string& reader, ScEvent event) { smartcardEvent(reader, event); });
        readers = readerManager->getReaders();
    }
    if (!settings || !settings->getEnableCache()) return;
    try {
        m_pCache = std::make_unique<scframework::cache::SharedMemoryCache>(readers, m_uSessionId);
    } catch (const std::exception& e) {
        // Without change ids there is no shared cache; the card is then read from the card itself.
        logTrace(g_pLogger.get(), L"CacheManager::CacheManager cache not created (%hs)", e.what());
        m_pCache.reset();
    }
    // Single sign-on: start modes 1 and 2 (local form) only open a cache that exists; 3 and 4 make it
    // and own it. This edition has global single sign-on off (start mode 0) and so no such cache.
    if (m_eSsoStartMode != 0 && settings->getEnableSSO()) {
        // Worked through: mode 2 in the local form gives openOnly true and owner false; mode 2 for
        // session 5 gives false for both; mode 4 gives openOnly false and owner true in either
        // form.
        const bool localForm = m_uSessionId == kLocalSession;
        const bool openOnly = m_eSsoStartMode == 1 || (m_eSsoStartMode == 2 && localForm);
        const bool owner = m_eSsoStartMode == 3 || m_eSsoStartMode == 4;
        m_pSso = std::make_unique<scframework::cache::SharedMemoryCacheSso>(openOnly, owner, m_uSessionId);
    }
    if (bMonitorSessionEvent) {
        // start can leave a remark in note as well as return a source. A null source is accepted:
        // the trace shows 0, the destructor skips its stop step, and cached credentials are then
        // no longer dropped on lock, disconnect or logoff.
        std::string note;
        m_pSessionEvents = scframework::platform::SessionEventSource::start(
            [this](scframework::platform::SessionEvent event) { sessionEvent(event); }, &note);
        if (!note.empty()) logTrace(g_pLogger.get(), L"CacheManager::CacheManager %hs", note);
        logTrace(g_pLogger.get(),
                 L"CacheManager::EventWindow::_msgloop Enter [WTSRegisterSessionNotification return %d]",
                 m_pSessionEvents ? 1 : 0);
    }
}

// Clears by credential name, with no reader given, so one call per name is enough. The results are
// ignored on purpose of the call: each step returns false by itself when its cache is absent, and
// the next one still runs.
void CacheManager::dropCachedCredentials()
{
    removeCredentials("SSO_GLOBAL_PIN");
    removeCredentials("SSO_GLOBAL_BIO_FINGERPRINT");
    removeAllSsoCardIds();
}

// Runs on the session-event thread, at the same time as calls from the host and the reader
// watcher. That is why the card-id registry it reaches through dropCachedCredentials has its own
// mutex.
void CacheManager::sessionEvent(scframework::platform::SessionEvent event)
{
    using scframework::platform::SessionEvent;
    switch (event) {
        case SessionEvent::ConsoleDisconnect:
        case SessionEvent::RemoteDisconnect:
            logTrace(g_pLogger.get(),
                     L"CacheManager::EventWindow::HandleMessage ==> WTS_CONSOLE_DISCONNECT/WTS_REMOTE_DISCONNECT");
            dropCachedCredentials();
            break;
        case SessionEvent::SessionLock:
            logTrace(g_pLogger.get(), L"CacheManager::EventWindow::HandleMessage ==> WTS_SESSION_LOCK");
            // Only the bit with value 2 counts: policies 2 and 3 drop the credentials on a lock, 1
            // and 4 keep them. The null test matters for direct calls to this public method, since
            // construct starts no event source without settings.
            if (m_pSettings && (m_pSettings->getPinCachePolicy() & 2u) != 0) dropCachedCredentials();
            break;
        case SessionEvent::SessionLogoff:
            // A cached PIN never outlives the logon session, whatever the policy: on Linux the process
            // may well outlive it.
            logTrace(g_pLogger.get(), L"CacheManager::EventWindow::HandleMessage ==> WTS_SESSION_LOGOFF");
            dropCachedCredentials();
            break;
        default:
            break;
    }
}

// Must not run on the session-event thread, because resetting the event source waits for that
// thread to end. It must not run with m_registryLock held either, as the lock is taken here at the
// end.
CacheManager::~CacheManager()
{
    logTrace(g_pLogger.get(), L"CacheManager::~CacheManager");
    // The session-event thread ends (its destructor waits for it) before the caches it uses go.
    if (m_pSessionEvents) {
        logTrace(g_pLogger.get(), L"CacheManager::~CacheManager (Stopping)");
        m_pSessionEvents.reset();
    }
    // The registry has stopped the reader watcher before this point, so no event reaches a cache
    // that is going away.
    auto cache = std::move(m_pCache);
    // The pointer was moved to a local first, so m_pCache is already null while the cache object
    // is being destroyed, and the null tests in the other methods see no cache. The single sign-on
    // cache is taken down in the same way.
    cache.reset();
    auto sso = std::move(m_pSso);
    sso.reset();
    std::lock_guard<std::mutex> guard(m_registryLock);
    m_ssoCardIds.clear();
    m_ssoReaders.clear();
}

// ---- shared cache ---------------------------------------------------------------------------------------

bool CacheManager::removeReader(const std::string& reader)
{
    if (!m_pCache) return false;
    // This goes to the cache's resetReader, while a card removal in smartcardEvent calls the
    // cache's own removeReader. Keep the two apart when changing either path.
    const uint32_t rc = m_pCache->resetReader(reader);
    logTrace(g_pLogger.get(), L"CacheManager::removeReader (return = 0x%08X )", rc);
    return rc == kCacheOk;
}

bool CacheManager::addReader(const std::string& reader)
{
    if (!m_pCache) return false;
    // Starting from the failure code means that an exception from the cache ends as a traced
    // failure and a false result, just like an error code it returns.
    uint32_t rc = scframework::cache::kCacheFailure;
    try {
        rc = m_pCache->addReader(reader);
    } catch (const std::exception& e) {
        logTrace(g_pLogger.get(), L"CacheManager::addReader failed (%hs)", e.what());
    }
    logTrace(g_pLogger.get(), L"CacheManager::addReader (reader = %hs) - (return = 0x%08X)", reader, rc);
    return rc == kCacheOk;
}

bool CacheManager::addData(const std::string& reader, const std::string& name, const Bytes& value)
{
    // m_pCache is null when caching is off and also when the constructor could not create the
    // shared cache. The wrappers in this section therefore test it before use, and callers must
    // treat false as "not cached" and carry on.
    if (!m_pCache) return false;
    const uint32_t rc = m_pCache->addData(reader, name, value);
    logTrace(g_pLogger.get(), L"CacheManager::addData %hs (return = 0x%08X)", name, rc);
    return rc == kCacheOk;
}

bool CacheManager::updateData(const std::string& reader, const std::string& name, const Bytes& value)
{
    if (!m_pCache) return false;
    const uint32_t rc = m_pCache->updateData(reader, name, value);
    logTrace(g_pLogger.get(), L"CacheManager::updateData %hs (return = 0x%08X)", name, rc);
    return rc == kCacheOk;
}

bool CacheManager::getData(const std::string& reader, const std::string& name, Bytes& value)
{
    if (!m_pCache) return false;
    // False does not tell a missing entry from a disabled cache or an error; only the return code
    // in the trace does. The value should be used only after true.
    const uint32_t rc = m_pCache->getData(reader, name, value);
    logTrace(g_pLogger.get(), L"CacheManager::getData %hs (return = 0x%08X)", name, rc);
    return rc == kCacheOk;
}

bool CacheManager::removeData(const std::string& reader, const std::string& name)
{
    if (!m_pCache) return false;
    const uint32_t rc = m_pCache->removeData(reader, name);
    logTrace(g_pLogger.get(), L"CacheManager::removeData %hs (return = 0x%08X)", name, rc);
    return rc == kCacheOk;
}

bool CacheManager::getSMKeys(const std::string& reader, int& encKeyType, Bytes& encKey, int& macKeyType, Bytes& macKey)
{
    if (!m_pCache) return false;
    // The four outputs have meaning only when the result is true. The trace is written either way,
    // so after a failure it shows the lengths of whatever the caller's vectors then hold.
    const uint32_t rc = m_pCache->getSMKeys(reader, encKeyType, encKey, macKeyType, macKey);
    // Key lengths only, never key bytes.
    logTrace(g_pLogger.get(), L"CacheManager::getSMKeys (return = 0x%08X enc:%hs  mac:%hs)", rc, lengthText(encKey),
             lengthText(macKey));
    return rc == kCacheOk;
}

bool CacheManager::setSMKeys(const std::string& reader, int encKeyType, const Bytes& encKey, int macKeyType,
                             const Bytes& macKey)
{
    if (!m_pCache) return false;
    const uint32_t rc = m_pCache->setSMKeys(reader, encKeyType, encKey, macKeyType, macKey);
    logTrace(g_pLogger.get(), L"CacheManager::setSMKeys (return = 0x%08X enc:%hs  mac:%hs)", rc, lengthText(encKey),
             lengthText(macKey));
    return rc == kCacheOk;
}

// The counter and the chaining value are session secrets like the keys: the lines give their lengths.
bool CacheManager::getSMParameters(const std::string& reader, uint8_t& valid, Bytes& ssc, Bytes& mcv)
{
    if (!m_pCache) return false;
    const uint32_t rc = m_pCache->getSMParameters(reader, valid, ssc, mcv);
    logTrace(g_pLogger.get(), L"CacheManager::getSMParameters (return = 0x%08X scc=%hs mcv=%hs)", rc, lengthText(ssc),
             lengthText(mcv));
    return rc == kCacheOk;
}

bool CacheManager::setSMParameters(const std::string& reader, uint8_t valid, const Bytes& ssc, const Bytes& mcv)
{
    if (!m_pCache) return false;
    const uint32_t rc = m_pCache->setSMParameters(reader, valid, ssc, mcv);
    logTrace(g_pLogger.get(), L"CacheManager::setSMParameters (return = 0x%08X  scc=%hs mcv=%hs )", rc, lengthText(ssc),
             lengthText(mcv));
    return rc == kCacheOk;
}

bool CacheManager::addCredential(const std::string& reader, const std::string& name, const Bytes& value)
{
    if (!m_pCache) return false;
    // The last argument is false for a value handed over as ordinary bytes; the overload for a
    // ProtectedBuffer passes true.
    const uint32_t rc = m_pCache->addCredential(reader, name, value, false);
    logTrace(g_pLogger.get(), L"CacheManager::addCredential (return = 0x%08X)", rc);
    return rc == kCacheOk;
}

bool CacheManager::addCredential(const std::string& reader, const std::string& name,
                                 scframework::core::ProtectedBuffer& value)
{
    if (!m_pCache) return false;
    // The secret is unpacked into a plain vector only for the length of the cache call, then wiped
    // whether or not the store succeeded. If the buffer cannot be opened, the cache is not called
    // and the preset failure code gives false.
    Bytes plain;
    uint32_t rc = scframework::cache::kCacheFailure;
    if (value.getData(plain)) rc = m_pCache->addCredential(reader, name, plain, true);
    wipe(plain);
    logTrace(g_pLogger.get(), L"CacheManager::addCredential (return = 0x%08X)", rc);
    return rc == kCacheOk;
}

bool CacheManager::getCredential(const std::string& reader, const std::string& name, Bytes& value)
{
    if (!m_pCache) return false;
    // The credential arrives in the caller's ordinary vector and is not wiped here, so clearing it
    // after use is up to the caller.
    const uint32_t rc = m_pCache->getCredential(reader, name, value);
    logTrace(g_pLogger.get(), L"CacheManager::getCredential (return = 0x%08X)", rc);
    return rc == kCacheOk;
}

bool CacheManager::removeCredential(const std::string& reader, const std::string& name)
{
    if (!m_pCache) return false;
    const uint32_t rc = m_pCache->removeCredential(reader, name);
    logTrace(g_pLogger.get(), L"CacheManager::removeCredential (return = 0x%08X)", rc);
    return rc == kCacheOk;
}

bool CacheManager::removeCredentials(const std::string& name)
{
    if (!m_pCache) return false;
    const uint32_t rc = m_pCache->removeCredentials(name);
    logTrace(g_pLogger.get(), L"CacheManager::removeCredentials (return = %08X)", rc);
    return rc == kCacheOk;
}

bool CacheManager::isCredentialSet(const std::string& reader, const std::string& name)
{
    if (!m_pCache) return false;
    // Answers whether a credential is there without bringing its bytes into the caller's memory.
    // The cache returns a plain bool here, so an error code cannot be seen.
    const bool set = m_pCache->isCredentialSet(reader, name);
    logTrace(g_pLogger.get(), L"CacheManager::isCredentialSet (return = %d)", set ? 1 : 0);
    return set;
}

bool CacheManager::isValid()
{
    // The null test comes first in the condition, so a missing cache counts as not valid. Unlike
    // the data operations, this still writes its trace line in that case.
    const bool valid = m_pCache && m_pCache->isValid();
    logTrace(g_pLogger.get(), L"CacheManager::isValid (return = %d)", valid ? 1 : 0);
    return valid;
}

bool CacheManager::setCardInfo(const std::string& reader, int cardType, int cardProfile, const Bytes& applicationAid)
{
    if (!m_pCache) return false;
    // The casts keep the bit pattern: a type of -1 goes down as 0xFFFFFFFF, and the cast back in
    // getCardType turns that value into -1 again.
    const uint32_t rc = m_pCache->setCardInfo(reader, static_cast<uint32_t>(cardType),
                                              static_cast<uint32_t>(cardProfile), applicationAid);
    logTrace(g_pLogger.get(), L"CacheManager::setCardInfo (return = 0x%08X cardType = %d cardProfile= %d)", rc,
             cardType, cardProfile);
    return rc == kCacheOk;
}

bool CacheManager::setCardIdentity(const std::string& reader, const Bytes& identity, bool* dropped)
{
    if (!m_pCache) return false;
    // A local flag is used so that the log line can report a drop even when the caller passes no
    // pointer. The caller's flag is written whatever the return code, but stays untouched when
    // there is no shared cache, so it should be initialised beforehand.
    bool replaced = false;
    const uint32_t rc = m_pCache->setCardIdentity(reader, identity, &replaced);
    logInfo(g_pLogger.get(), L"CacheManager::setCardIdentity (reader = %hs) - (return = 0x%08X%ls)", reader, rc,
            replaced ? L", another card or insertion: the reader's cache dropped" : L"");
    if (dropped) *dropped = replaced;
    return rc == kCacheOk;
}

int CacheManager::getCardType(const std::string& reader)
{
    // The cache hands out type, profile and application id together; only the type is used here. A
    // result of 0 stands for no cache, a failed lookup and a stored type of 0 alike, and only the
    // trace separates them.
    uint32_t cardType = 0;
    uint32_t cardProfile = 0;
    Bytes aid;
    if (m_pCache && m_pCache->getCardInfo(reader, cardType, cardProfile, aid) == kCacheOk) {
        logTrace(g_pLogger.get(), L"CacheManager::getCardType (cardType= %d)", static_cast<int>(cardType));
        return static_cast<int>(cardType);
    }
    logTrace(g_pLogger.get(), L"CacheManager::getCardType (cardType= Unknown)");
    return 0;
}

// ---- fields of the reader's record ------------------------------------------------------------------

bool CacheManager::enteringCredential(const std::string& reader)
{
    if (!m_pCache) return false;
    // The record methods take the cache lock themselves and hold it around withRecord. It is a
    // std::mutex and not recursive, so a callback must not call another of these record methods.
    // The callbacks that change the record return true, those that only read it return false.
    std::lock_guard<std::mutex> guard(m_pCache->cacheLock());
    const uint32_t rc = m_pCache->withRecord(reader, [](scframework::cache::ReaderRecord& record) {
        record.enteringCredential = 1;
        return true;
    });
    logTrace(g_pLogger.get(), L"CacheManager::enteringCredential (return = 0x%08X)", rc);
    return rc == kCacheOk;
}

bool CacheManager::isEnteringCredential(const std::string& reader)
{
    if (!m_pCache) return false;
    std::lock_guard<std::mutex> guard(m_pCache->cacheLock());
    // Preset to false, so a reader whose record cannot be reached is reported as not entering a
    // credential.
    bool entering = false;
    const uint32_t rc = m_pCache->withRecord(reader, [&](scframework::cache::ReaderRecord& record) {
        entering = record.enteringCredential != 0;
        return false;
    });
    logTrace(g_pLogger.get(), L"CacheManager::enteringCredential (return = 0x%08X)", rc);
    return rc == kCacheOk && entering;
}

bool CacheManager::updateLastUpdate(const std::string& reader, const Bytes& lastUpdate)
{
    if (!m_pCache) return false;
    std::lock_guard<std::mutex> guard(m_pCache->cacheLock());
    const uint32_t rc = m_pCache->withRecord(reader, [&](scframework::cache::ReaderRecord& record) {
        record.lastUpdate = lastUpdate;
        return true;
    });
    logTrace(g_pLogger.get(), L"CacheManager::updateLastUpdate (return = 0x%08X)", rc);
    return rc == kCacheOk;
}

bool CacheManager::getLastUpdate(const std::string& reader, Bytes& lastUpdate)
{
    if (!m_pCache) return false;
    std::lock_guard<std::mutex> guard(m_pCache->cacheLock());
    const uint32_t rc = m_pCache->withRecord(reader, [&](scframework::cache::ReaderRecord& record) {
        // Copied while the lock is held, because the record belongs to the shared cache and may
        // change once the guard is released.
        lastUpdate = record.lastUpdate;
        return false;
    });
    logTrace(g_pLogger.get(), L"CacheManager::getLastUpdate (return = 0x%08X)", rc);
    return rc == kCacheOk;
}

// ---- single sign-on ----------------------------------------------------------------------------------

bool CacheManager::isSsoValid()
{
    const bool valid = m_pSso && m_pSso->isValid();
    logTrace(g_pLogger.get(), L"CacheManager::isSsoValid (return = %d)", valid ? 1 : 0);
    return valid;
}

bool CacheManager::addSsoCredential(const std::string& reader, const std::string& cardId, const std::string& name,
                                    scframework::core::ProtectedBuffer& value)
{
    if (!m_pSso) return false;
    // Only modes 3 and 4, the owning ones, store credentials. In any other mode nothing is stored
    // and the answer is still true, so the refusal shows only in the trace.
    if (m_eSsoStartMode != 3 && m_eSsoStartMode != 4) {
        logTrace(g_pLogger.get(), L"CacheManager::addSsoCredential REJECTED");
        return true;
    }
    // Same handling as for a protected credential in the shared cache: the plain copy lives only
    // for the call and is wiped after success and failure alike.
    Bytes plain;
    uint32_t rc = scframework::cache::kCacheFailure;
    if (value.getData(plain)) rc = m_pSso->addSsoCredential(reader, cardId, name, plain);
    wipe(plain);
    logTrace(g_pLogger.get(), L"CacheManager::addSsoCredential (return = 0x%08X)", rc);
    return rc == kCacheOk;
}

bool CacheManager::getSsoCredential(const std::string& reader, const std::string& cardId, const std::string& name,
                                    Bytes& value)
{
    if (!m_pSso) return false;
    const uint32_t rc = m_pSso->getSsoCredential(reader, cardId, name, value);
    logTrace(g_pLogger.get(), L"CacheManager::getSsoCredential (return = 0x%08X)", rc);
    return rc == kCacheOk;
}

bool CacheManager::isSsoCredentialSet(const std::string& reader, const std::string& cardId, const std::string& name)
{
    if (!m_pSso) return false;
    const bool set = m_pSso->isSsoCredentialSet(reader, cardId, name);
    logTrace(g_pLogger.get(), L"CacheManager::isSsoCredentialSet (return = %d)", set ? 1 : 0);
    return set;
}

bool CacheManager::removeSsoCredential(const std::string& reader, const std::string& cardId, const std::string& name)
{
    if (!m_pSso) return false;
    const uint32_t rc = m_pSso->removeSsoCredential(reader, cardId, name);
    logTrace(g_pLogger.get(), L"CacheManager::removeSsoCredential (return = 0x%08X)", rc);
    return rc == kCacheOk;
}

bool CacheManager::addSsoCardId(const std::string& reader, const std::string& cardId, const std::string& name)
{
    // Registers a card id so that its credential can be removed later, when the card leaves or the
    // session ends. The registry is used in modes 2 and 4 only, and the removal methods apply the
    // same test.
    if (reader.empty() || cardId.empty() || name.empty() || !m_pSso) return false;
    if (m_eSsoStartMode != 2 && m_eSsoStartMode != 4) return false;
    // The lock covers both the id map and the reader list, which are touched by callers, by the
    // watcher's thread on card removal and by the session-event thread.
    std::lock_guard<std::mutex> guard(m_registryLock);
    // emplace leaves an existing entry alone, so registering a card id again keeps the name it was
    // first given. The search below likewise keeps each reader in the list once.
    m_ssoCardIds.emplace(cardId, name);
    if (std::find(m_ssoReaders.begin(), m_ssoReaders.end(), reader) == m_ssoReaders.end())
        m_ssoReaders.push_back(reader);
    logTrace(g_pLogger.get(), L"CacheManager::addSsoCardId return true");
    return true;
}

// The map does not record which reader an id came from, so every id is tried against the given
// reader. With ids A and B registered and only A's credential removable for this reader, A is
// erased and B stays for a later try with another reader. Callers must have checked m_pSso, which
// is used here without a test.
bool CacheManager::removeRegisteredCardIds(const std::string& reader)
{
    bool removed = false;
    for (auto it = m_ssoCardIds.begin(); it != m_ssoCardIds.end();) {
        const uint32_t rc = m_pSso->removeSsoCredential(reader, it->first, it->second);
        logTrace(g_pLogger.get(), L"CacheManager::removeSsoCredential (return = 0x%08X)", rc);
        if (rc == kCacheOk) {
            // erase returns the next entry, so the iterator is advanced only in the failing
            // branch; advancing it here as well would skip an id.
            it = m_ssoCardIds.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

bool CacheManager::removeSsoCardId(const std::string& reader)
{
    if (reader.empty() || !m_pSso) return false;
    if (m_eSsoStartMode != 2 && m_eSsoStartMode != 4) return false;
    std::lock_guard<std::mutex> guard(m_registryLock);
    const bool removed = removeRegisteredCardIds(reader);
    // The reader leaves the list even when no credential was removed, while ids whose removal
    // failed stay in the map.
    m_ssoReaders.remove(reader);
    logTrace(g_pLogger.get(), L"CacheManager::removeSsoCardId return '%hs'", removed ? "true" : "false");
    return removed;
}

bool CacheManager::removeAllSsoCardIds()
{
    if (!m_pSso) return false;
    if (m_eSsoStartMode != 2 && m_eSsoStartMode != 4) return false;
    std::lock_guard<std::mutex> guard(m_registryLock);
    bool removed = false;
    // Calls the helper rather than removeSsoCardId, which would lock the same mutex a second time
    // and remove elements from the list being walked.
    for (const std::string& reader : m_ssoReaders) {
        if (m_ssoCardIds.empty()) break;
        // The call stands to the left of || so that it runs for each reader. With removed first,
        // the first success would short-circuit the calls for the remaining readers.
        removed = removeRegisteredCardIds(reader) || removed;
    }
    m_ssoReaders.clear();
    logTrace(g_pLogger.get(), L"CacheManager::removeSsoCardId return '%hs'", removed ? "true" : "false");
    return removed;
}

// ---- reader events --------------------------------------------------------------------------------------

void CacheManager::smartcardEvent(const std::string& reader, ScEvent event)
{
    if (!m_pCache) return;
    try {
        switch (event) {
            case ScEvent::CardInserted:
                // Without automatic adding, an inserted card leaves the cache as it is, and the
                // reader has to be added through addReader.
                if (!m_bAutoAddReader) return;
                logTrace(g_pLogger.get(), L"CacheManager::smartcardEvent::addReader (reader = %hs)", reader);
                m_pCache->addReader(reader);
                break;
            case ScEvent::CardRemoved:
                // Every removal PC/SC reports drops what was cached for the card, its credentials
                // included, even one that follows the last change within the same millisecond (as when
                // a reader reports a card arriving and leaving in one scan).
                logTrace(g_pLogger.get(), L"CacheManager::smartcardEvent::removeReader (reader = %hs)", reader);
                m_pCache->removeReader(reader);
                // Takes m_registryLock, so an event must not be delivered by a thread that already
                // holds it. Outside modes 2 and 4, or without a single sign-on cache, it returns
                // false and changes nothing.
                removeSsoCardId(reader);
                break;
            case ScEvent::MonitoringFinished:
                logTrace(g_pLogger.get(), L"CacheManager::smartcardEvent::removeAllReaders");
                // Once monitoring has ended, a card removal can no longer be relied on to clear
                // its reader's entries, so all readers are dropped at once.
                m_pCache->removeAllReaders();
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        // On the watcher's thread an escaping exception would end the host process.
        logTrace(g_pLogger.get(), L"CacheManager::smartcardEvent failed (%hs)", e.what());
    } catch (...) {
        logTrace(g_pLogger.get(), L"CacheManager::smartcardEvent failed");
    }
}

}  // namespace tessel::minidriver
