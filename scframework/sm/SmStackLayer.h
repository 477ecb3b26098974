// The top layer of every secure-messaging stack and the callbacks through which its owner caches session keys,
// counters and passwords and asks the user for them.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "scframework/iso7816/ApduStack.h"

namespace scframework::iso7816 {

using SmKeysGetter =
    std::function<void(int& encType, std::vector<uint8_t>& encKey, int& macType, std::vector<uint8_t>& macKey)>;
using SmKeysSetter = std::function<void(int encType, const std::vector<uint8_t>& encKey, int macType,
                                        const std::vector<uint8_t>& macKey)>;
/// Session keys kept outside the process; a type of -1 with an empty key marks the half a call does not carry.
using SmKeysCallbacks = std::pair<SmKeysGetter, SmKeysSetter>;

using SmParametersGetter =
    std::function<void(bool& valid, std::vector<uint8_t>& ssc, std::vector<uint8_t>& chainingValue)>;
using SmParametersSetter =
    std::function<void(bool valid, const std::vector<uint8_t>& ssc, const std::vector<uint8_t>& chainingValue)>;
/// Whether a cached session is valid, and its send sequence counter. The getter leaves what is not stored.
using SmParametersCallbacks = std::pair<SmParametersGetter, SmParametersSetter>;

using PersistentStoreCallbacks =
    std::pair<std::function<void(const std::string& name, std::vector<uint8_t>& data)>,
              std::function<void(const std::string& name, const std::vector<uint8_t>& data)>>;

/// The cached PACE password of a credential type; storing an empty value discards it.
using CredentialCacheCallbacks = std::pair<std::function<void(int credentialType, std::vector<uint8_t>& value)>,
                                           std::function<void(int credentialType, const std::vector<uint8_t>& value)>>;

/// Asks the user for a pairing code; lower is the plain stack (to check that the card is still there).
using PairingCodeProvider = std::function<bool(std::vector<uint8_t>& code, ApduStack* lower)>;
/// Asks the user for a PACE password of the given credential type.
using CredentialProvider = std::function<bool(int credentialType, std::vector<uint8_t>& value, ApduStack* lower)>;
/// Told when the card refused the password of a run at the token step (a wrong password, not a lost card).
using PasswordRefusedCallback = std::function<void(int credentialType)>;

/// Credential types of secure messaging (also the values of the PACE credential setting).
enum SmCredentialType : int {
    SM_CREDENTIAL_NONE = 0,
    SM_CREDENTIAL_MRZ = 1,
    SM_CREDENTIAL_CAN = 2,
    SM_CREDENTIAL_PIN = 3,
    SM_CREDENTIAL_PUK = 4,
    SM_CREDENTIAL_MRZ_INFO = 5,
    SM_CREDENTIAL_MRZ_HASHED = 6,
};

/// A secure-messaging stack: opens its session with establish and wraps every command it transmits.
class SmStackLayer : public ApduStackLayer
{
public:
    explicit SmStackLayer(ApduStack* lower) : ApduStackLayer(lower) {}

    void disableSm() override { m_bSmEnabled = false; }
    void enableSm() override { m_bSmEnabled = true; }

    /// Runs the key establishment; 0 when the session is open, other values are the stack's own.
    virtual int establish() = 0;
    virtual void setSmKeysCallbacks(SmKeysCallbacks callbacks) { m_smKeysCallbacks = std::move(callbacks); }
    virtual void setSmParametersCallbacks(SmParametersCallbacks callbacks)
    {
        m_smParametersCallbacks = std::move(callbacks);
    }
    virtual void setPersistentStoreCallbacks(PersistentStoreCallbacks) {}
    virtual void setCredentialCacheCallbacks(CredentialCacheCallbacks) {}
    virtual void setPairingCodeProvider(PairingCodeProvider) {}
    virtual void setCredentialProvider(CredentialProvider) {}
    virtual void setPasswordRefusedCallback(PasswordRefusedCallback) {}

protected:
    SmKeysCallbacks m_smKeysCallbacks;
    SmParametersCallbacks m_smParametersCallbacks;
    bool m_bSmEnabled = true;
};

}  // namespace scframework::iso7816
