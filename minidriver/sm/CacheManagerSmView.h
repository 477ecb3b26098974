// The stack manager's view of the session's shared cache: EF.CardAccess, passwords, session keys, the send
// sequence counter and the credential-entry flag of a reader, kept in the session's CacheManager so that every
// process of the session takes over the secure-messaging session that one of them opened.
#pragma once

#include "minidriver/sm/SmCacheView.h"

namespace tessel::minidriver {

class CacheManager;

class CacheManagerSmView : public SmCacheView
{
public:
    /// The manager is borrowed (the process-wide registry owns it) and must outlive the view.
    explicit CacheManagerSmView(CacheManager& manager) : m_manager(manager) {}

    unsigned sessionId() const override;
    LONG getData(const std::string& reader, const std::string& name, std::vector<uint8_t>& data) override;
    LONG addData(const std::string& reader, const std::string& name, const std::vector<uint8_t>& data) override;
    /// The value comes from the user's credential store and is copied straight into the wiping buffer.
    LONG getCredential(const std::string& reader, const std::string& name,
                       scframework::core::IntBuffer<uint8_t>& value) override;
    /// Kept for the logon session only: a password is never stored for the machine, whatever is asked.
    LONG addCredential(const std::string& reader, const std::string& name,
                       const scframework::core::IntBuffer<uint8_t>& value, bool persistForMachine) override;
    bool isCredentialSet(const std::string& reader, const std::string& name) override;
    void enteringCredential(const std::string& reader, bool entering) override;
    bool isEnteringCredential(const std::string& reader) override;
    void getSMKeys(const std::string& reader, int& encType, std::vector<uint8_t>& encKey, int& macType,
                   std::vector<uint8_t>& macKey) override;
    void setSMKeys(const std::string& reader, int encType, const std::vector<uint8_t>& encKey, int macType,
                   const std::vector<uint8_t>& macKey) override;
    void getSMParameters(const std::string& reader, bool& valid, std::vector<uint8_t>& ssc,
                         std::vector<uint8_t>& chainingValue) override;
    void setSMParameters(const std::string& reader, bool valid, const std::vector<uint8_t>& ssc,
                         const std::vector<uint8_t>& chainingValue) override;

private:
    CacheManager& m_manager;
};

}  // namespace tessel::minidriver
