// How the access rules of data-model key objects become IAS-ECC compact security attributes: the security
// environment that verifies each credential, one condition byte per access rule, and the five key compilers.
#pragma once

#include <cstdint>

#include "scframework/datamodel/Credential.h"
#include "scframework/datamodel/KeyObject.h"
#include "scframework/ias/SdoBuilders.h"

namespace scframework::ias {

/// Works over the card service's credential map (not owned), which the service keeps for its card profile.
class KeySecurityAttributes
{
public:
    explicit KeySecurityAttributes(const datamodel::CredentialMap& credentials) : m_credentials(credentials) {}

    /// 0 for reference 0; 2 for a credential that names no environment (or is not in the map).
    uint8_t getCredentialSecurityEnvironment(uint8_t reference) const;
    /// The user PIN's environment, 0 when there is no user PIN.
    uint8_t getUserPinSecurityEnvironment() const;
    /// The administrator's environment (challenge-response key, else signature PIN), 0xFF when there is neither.
    uint8_t getAdminSecurityEnvironment() const;

    Bytes compileRsaPrivateKeyAccessConditions(const datamodel::KeyObject& key) const;
    Bytes compileEcPrivateKeyAccessConditions(const datamodel::KeyObject& key) const;
    Bytes compileRsaPublicKeyAccessConditions(const datamodel::KeyObject& key) const;
    Bytes compileEcPublicKeyAccessConditions(const datamodel::KeyObject& key) const;
    Bytes compileSymmetricKeyAccessConditions(const datamodel::KeyObject& key) const;

    /// The condition byte of a credential: never (FF) for a credential the card profile does not know, so a
    /// rule naming it cannot open the object to anyone.
    uint8_t credentialCondition(uint8_t reference) const;

private:
    template <class B>
    Bytes compilePrivate(const datamodel::KeyObject& key, bool ec) const;
    template <class B>
    Bytes compilePublic(const datamodel::KeyObject& key, bool withAlternative, bool withExternalAuth) const;
    uint8_t defaultCondition(const datamodel::KeyObject& key) const;

    const datamodel::CredentialMap& m_credentials;
};

}  // namespace scframework::ias
