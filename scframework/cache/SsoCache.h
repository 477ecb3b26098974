// The single-sign-on cache: PIN and biometric credentials one process presented to a card, for the other
// processes of the same user and logon session to present again. Kept per user and logon session in
// the session's namespace (never machine-wide), sealed like every cached value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scframework/cache/CacheRecords.h"

namespace scframework::core {
class IPCMutex;
}

namespace scframework::cache {

class SharedMemorySegment;
class ValueCipher;

/// Entries are keyed "%s_%s_%s" from the reader name, the card identifier text and the credential name.
/// Result codes as in GlobalCache.h: 0, 0xA0020000 failure, 0xA0020001 not found or an empty argument.
class GlobalCacheSso
{
public:
    virtual ~GlobalCacheSso();
    virtual bool isValid();
    virtual uint32_t addSsoCredential(const std::string& reader, const std::string& cardId, const std::string& name,
                                      const std::vector<unsigned char>& value);
    virtual uint32_t getSsoCredential(const std::string& reader, const std::string& cardId, const std::string& name,
                                      std::vector<unsigned char>& value);
    virtual bool isSsoCredentialSet(const std::string& reader, const std::string& cardId, const std::string& name);
    virtual uint32_t removeSsoCredential(const std::string& reader, const std::string& cardId, const std::string& name);
    virtual uint32_t clear();
    virtual bool load() = 0;
    virtual void store() = 0;

protected:
    explicit GlobalCacheSso(std::shared_ptr<ValueCipher> cipher);
    static std::string entryKey(const std::string& reader, const std::string& cardId, const std::string& name);

    std::mutex m_lock;
    SsoRecord m_record;
    std::shared_ptr<ValueCipher> m_cipher;
};

class SharedMemoryCacheSso : public GlobalCacheSso
{
public:
    static constexpr uint64_t kSegmentSize = 100000;
    static constexpr const char* kSegmentName = "Tessel_GlobalSSOData";
    static constexpr const char* kMutexName = "Tessel_GlobalSSOData_Mutex";

    /// In the namespace of the given session (0xFFFFFFFF: the process's own). With bOpenOnly an
    /// existing segment is opened, never made; with bOwner the segment outlives this object for the
    /// life of the process. Without segment or mutex the object works on its memory only.
    SharedMemoryCacheSso(bool bOpenOnly, bool bOwner, uint32_t sessionId,
                         std::shared_ptr<ValueCipher> cipher = nullptr);
    ~SharedMemoryCacheSso() override;

    bool isValid() override;
    bool load() override;
    void store() override;

private:
    std::unique_ptr<SharedMemorySegment> m_segment;
    std::unique_ptr<core::IPCMutex> m_mutex;
    bool m_bOwner;
};

}  // namespace scframework::cache
