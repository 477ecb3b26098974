// The front-end through which the minidriver reaches the shared caches of one session: card data,
// credentials, secure-messaging keys and parameters, card type and last-update marks.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scframework/iso7816/ScReaderManager.h"

namespace scframework::cache {
class GlobalCache;
class GlobalCacheSso;
}  // namespace scframework::cache
namespace scframework::core {
class ProtectedBuffer;
}
namespace scframework::platform {
class SessionEventSource;
enum class SessionEvent;
}  // namespace scframework::platform

namespace tessel::minidriver {

class MinidriverSettings;

/// Obtained from CacheManagerEx::getCacheManager and borrowed, never freed, by its users. Each
/// operation answers true when the cache operation under it returned 0, and writes one trace line.
/// Without a shared cache (caching disabled) the operations answer false.
///
/// The single-sign-on cache exists only when the start mode and the settings ask for it; this edition
/// has global single sign-on off, so every manager has start mode 0 and none. Where it exists it is
/// kept per user and logon session, in the manager's session namespace.
class CacheManager
{
public:
    using Bytes = std::vector<unsigned char>;

    /// Local form: the process's own session namespace.
    CacheManager(scframework::iso7816::ScReaderManager* readerManager, uint32_t eSsoStartMode,
                 bool bMonitorSessionEvent, bool bAutoAddReader, const MinidriverSettings* settings);
    /// Session form: the caches of the given Windows session.
    CacheManager(scframework::iso7816::ScReaderManager* readerManager, uint32_t uSessionId, uint32_t eSsoStartMode,
                 bool bMonitorSessionEvent, bool bAutoAddReader, const MinidriverSettings* settings);
    virtual ~CacheManager();
    CacheManager(const CacheManager&) = delete;
    CacheManager& operator=(const CacheManager&) = delete;

    bool removeReader(const std::string& reader);
    bool addReader(const std::string& reader);
    bool addData(const std::string& reader, const std::string& name, const Bytes& value);
    bool updateData(const std::string& reader, const std::string& name, const Bytes& value);
    bool getData(const std::string& reader, const std::string& name, Bytes& value);
    bool removeData(const std::string& reader, const std::string& name);
    bool getSMKeys(const std::string& reader, int& encKeyType, Bytes& encKey, int& macKeyType, Bytes& macKey);
    bool setSMKeys(const std::string& reader, int encKeyType, const Bytes& encKey, int macKeyType, const Bytes& macKey);
    bool getSMParameters(const std::string& reader, uint8_t& valid, Bytes& ssc, Bytes& mcv);
    bool setSMParameters(const std::string& reader, uint8_t valid, const Bytes& ssc, const Bytes& mcv);
    bool addCredential(const std::string& reader, const std::string& name, const Bytes& value);
    bool addCredential(const std::string& reader, const std::string& name, scframework::core::ProtectedBuffer& value);
    bool getCredential(const std::string& reader, const std::string& name, Bytes& value);
    bool removeCredential(const std::string& reader, const std::string& name);
    bool removeCredentials(const std::string& name);
    bool isCredentialSet(const std::string& reader, const std::string& name);
    bool isValid();
    bool setCardInfo(const std::string& reader, int cardType, int cardProfile, const Bytes& applicationAid);
    /// Binds the reader's cached data, credentials and secure-messaging session to the card now in it; a
    /// different card (or insertion) than the one recorded drops them first, and `dropped` says so.
    bool setCardIdentity(const std::string& reader, const Bytes& identity, bool* dropped = nullptr);
    int getCardType(const std::string& reader);

    bool enteringCredential(const std::string& reader);
    bool isEnteringCredential(const std::string& reader);
    bool updateLastUpdate(const std::string& reader, const Bytes& lastUpdate);
    bool getLastUpdate(const std::string& reader, Bytes& lastUpdate);

    bool isSsoValid();
    bool addSsoCredential(const std::string& reader, const std::string& cardId, const std::string& name,
                          scframework::core::ProtectedBuffer& value);
    bool getSsoCredential(const std::string& reader, const std::string& cardId, const std::string& name, Bytes& value);
    bool isSsoCredentialSet(const std::string& reader, const std::string& cardId, const std::string& name);
    bool removeSsoCredential(const std::string& reader, const std::string& cardId, const std::string& name);
    bool addSsoCardId(const std::string& reader, const std::string& cardId, const std::string& name);
    bool removeSsoCardId(const std::string& reader);
    bool removeAllSsoCardIds();

    /// The listener registered with the reader manager; runs on the watcher's thread. Nothing thrown
    /// inside (a failing random generator among them) leaves it: the host process must go on.
    void smartcardEvent(const std::string& reader, scframework::iso7816::ScEvent event);

    /// What the session-event thread does with a notification: a console or remote disconnect and a
    /// logoff drop the cached PIN and biometric credentials and the single-sign-on ones, a session lock
    /// only when bit 1 of PinCachePolicy says so; the other events change nothing.
    void sessionEvent(scframework::platform::SessionEvent event);

    /// The shared cache (null when caching is disabled), for the registry's validity check.
    scframework::cache::GlobalCache* sharedCache() const { return m_pCache.get(); }
    uint32_t ssoStartMode() const { return m_eSsoStartMode; }
    uint32_t sessionId() const { return m_uSessionId; }

private:
    void construct(scframework::iso7816::ScReaderManager* readerManager, bool bMonitorSessionEvent,
                   const MinidriverSettings* settings);
    /// Removes the registered card ids' credentials of a reader; with the registry lock held.
    bool removeRegisteredCardIds(const std::string& reader);

    void dropCachedCredentials();

    bool m_bAutoAddReader;
    const MinidriverSettings* m_pSettings = nullptr;
    std::unique_ptr<scframework::cache::GlobalCache> m_pCache;
    uint32_t m_eSsoStartMode;
    uint32_t m_uSessionId;
    std::unique_ptr<scframework::cache::GlobalCacheSso> m_pSso;
    std::mutex m_registryLock;
    std::list<std::string> m_ssoReaders;
    std::map<std::string, std::string> m_ssoCardIds;
    std::unique_ptr<scframework::platform::SessionEventSource> m_pSessionEvents;
};

}  // namespace tessel::minidriver
