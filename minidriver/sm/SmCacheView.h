// What the secure-messaging stack manager needs of the session's shared caches: cached EF.CardAccess and
// other data objects, passwords, session keys and counters, each keyed by the reader name. The shared
// cache of the session implements it; the in-memory form below serves tests and a library without one.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/WinTypes.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/core/ProtectedBuffer.h"

namespace tessel::minidriver {

class SmCacheView
{
public:
    virtual ~SmCacheView() = default;

    /// The session the cache belongs to (the namespace of the prompt mutex).
    virtual unsigned sessionId() const = 0;

    /// 0 and the bytes, or a non-zero status when there is no such object.
    virtual LONG getData(const std::string& reader, const std::string& name, std::vector<uint8_t>& data) = 0;
    virtual LONG addData(const std::string& reader, const std::string& name, const std::vector<uint8_t>& data) = 0;

    /// 0 and the value (wiped before it is filled), or a non-zero status when none is cached.
    virtual LONG getCredential(const std::string& reader, const std::string& name,
                               scframework::core::IntBuffer<uint8_t>& value) = 0;
    /// An empty value removes the credential. persistForMachine asks for a copy that outlives the session;
    /// the manager never asks it for passwords.
    virtual LONG addCredential(const std::string& reader, const std::string& name,
                               const scframework::core::IntBuffer<uint8_t>& value, bool persistForMachine) = 0;
    virtual bool isCredentialSet(const std::string& reader, const std::string& name) = 0;
    /// The flag by which the helper program tells that it is still asking the user.
    virtual void enteringCredential(const std::string& reader, bool entering) = 0;
    virtual bool isEnteringCredential(const std::string& reader) = 0;

    /// The session keys; a type of -1 with an empty key marks the half a call does not carry.
    virtual void getSMKeys(const std::string& reader, int& encType, std::vector<uint8_t>& encKey, int& macType,
                           std::vector<uint8_t>& macKey) = 0;
    virtual void setSMKeys(const std::string& reader, int encType, const std::vector<uint8_t>& encKey, int macType,
                           const std::vector<uint8_t>& macKey) = 0;
    /// Whether the cached session is valid, and its counter; the getter leaves what is not stored, the setter
    /// replaces both values (an empty one clears what was stored).
    virtual void getSMParameters(const std::string& reader, bool& valid, std::vector<uint8_t>& ssc,
                                 std::vector<uint8_t>& chainingValue) = 0;
    virtual void setSMParameters(const std::string& reader, bool valid, const std::vector<uint8_t>& ssc,
                                 const std::vector<uint8_t>& chainingValue) = 0;
};

// The operations above as each form of the cache declares them: the in-memory form below and the session cache
// manager's view (CacheManagerSmView.h) name this one list, so the forms cannot drift from the interface.
#define TESSEL_SM_CACHE_VIEW_OVERRIDES                                                                           \
    unsigned sessionId() const override;                                                                         \
    LONG getData(const std::string& reader, const std::string& name, std::vector<uint8_t>& data) override;       \
    LONG addData(const std::string& reader, const std::string& name, const std::vector<uint8_t>& data) override; \
    LONG getCredential(const std::string& reader, const std::string& name,                                       \
                       scframework::core::IntBuffer<uint8_t>& value) override;                                   \
    LONG addCredential(const std::string& reader, const std::string& name,                                       \
                       const scframework::core::IntBuffer<uint8_t>& value, bool persistForMachine) override;     \
    bool isCredentialSet(const std::string& reader, const std::string& name) override;                           \
    void enteringCredential(const std::string& reader, bool entering) override;                                  \
    bool isEnteringCredential(const std::string& reader) override;                                               \
    void getSMKeys(const std::string& reader, int& encType, std::vector<uint8_t>& encKey, int& macType,          \
                   std::vector<uint8_t>& macKey) override;                                                       \
    void setSMKeys(const std::string& reader, int encType, const std::vector<uint8_t>& encKey, int macType,      \
                   const std::vector<uint8_t>& macKey) override;                                                 \
    void getSMParameters(const std::string& reader, bool& valid, std::vector<uint8_t>& ssc,                      \
                         std::vector<uint8_t>& chainingValue) override;                                          \
    void setSMParameters(const std::string& reader, bool valid, const std::vector<uint8_t>& ssc,                 \
                         const std::vector<uint8_t>& chainingValue) override;

/// The cache in this process's memory, passwords and keys held protected. Two managers that share one
/// instance behave as two processes of a session that share the real cache.
class InMemorySmCache : public SmCacheView
{
public:
    explicit InMemorySmCache(unsigned session = 1) : m_session(session) {}

    TESSEL_SM_CACHE_VIEW_OVERRIDES

    /// For tests: how often a credential was asked to be kept beyond the session.
    int persistRequests() const { return m_persistRequests; }

private:
    using Key = std::pair<std::string, std::string>;
    struct Keys
    {
        int encType = -1, macType = -1;
        std::unique_ptr<scframework::core::ProtectedBuffer> enc, mac;
    };
    struct Parameters
    {
        bool valid = false;
        std::vector<uint8_t> ssc, chaining;
    };
    std::mutex m_mutex;
    unsigned m_session;
    std::map<Key, std::vector<uint8_t>> m_data;
    std::map<Key, std::unique_ptr<scframework::core::ProtectedBuffer>> m_credentials;
    std::map<std::string, bool> m_entering;
    std::map<std::string, Keys> m_keys;
    std::map<std::string, Parameters> m_parameters;
    int m_persistRequests = 0;
};

}  // namespace tessel::minidriver
