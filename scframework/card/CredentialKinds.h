// The table of credential kinds (password, biometric, challenge-response): for each kind the secret types it
// covers, the credential class that carries it, and the card-service operation behind each credential
// operation. The credential operations of a card service find the kind once and run its entry.
#pragma once

#include <cstdint>
#include <utility>

#include "scframework/card/Iso7816Card.h"
#include "scframework/datamodel/Credential.h"

namespace scframework::card {

class CardService;

/// One credential operation of a kind. No `run`: the kind has no such operation and the call is refused.
/// With `needsObject` the credential must be an object of the kind's class (else the call is refused);
/// an entry without it answers from the kind alone, whatever the object.
template <class Run>
struct CredentialOperation
{
    Run run = nullptr;
    bool needsObject = true;
};

/// A row of the table. Each `run` is handed the credential only as described by its entry: where the entry
/// needs the object, it is of the kind's class.
struct CredentialKind
{
    using Authenticate = uint32_t (*)(CardService&, datamodel::Credential&, SecretPtr secret, uint8_t& triesLeft);
    using Plain = uint32_t (*)(CardService&, datamodel::Credential&);
    using TwoSecrets = uint32_t (*)(CardService&, datamodel::Credential&, SecretPtr first, SecretPtr second);
    using OneSecret = uint32_t (*)(CardService&, datamodel::Credential&, SecretPtr secret);
    using PolicyState = uint32_t (*)(CardService&, datamodel::Credential&, uint8_t& first, uint8_t& second);

    const char* name;
    /// Whether a secret type (`_secretType`) is one of this kind's.
    bool (*hasSecretType)(int secretType);
    /// Whether the credential object is of the kind's class.
    bool (*isInstance)(const datamodel::Credential& credential);

    CredentialOperation<Authenticate> authenticate;
    CredentialOperation<Plain> deauthenticate;
    /// The old and the new secret.
    CredentialOperation<TwoSecrets> change;
    CredentialOperation<TwoSecrets> changeBiometricData;
    CredentialOperation<OneSecret> biometricOperation;
    CredentialOperation<Plain> resetRetryCounter;
    /// The new secret.
    CredentialOperation<OneSecret> unblock;
    /// The PIN policy's two flags (change pending, initialised).
    CredentialOperation<PolicyState> policyState;
};

/// The row of a secret type; null for a type no kind covers.
const CredentialKind* findCredentialKind(int secretType);

/// Runs one operation of the credential's kind; `refused` when no kind covers its secret type, the kind has
/// no such operation, or the entry needs an object of the kind's class and the credential is not one.
template <class Run, class... Args>
uint32_t runCredentialOperation(CredentialOperation<Run> CredentialKind::*operation, CardService& service,
                                datamodel::Credential& credential, uint32_t refused, Args&&... args)
{
    const CredentialKind* kind = findCredentialKind(credential._secretType);
    if (!kind) return refused;
    const CredentialOperation<Run>& entry = kind->*operation;
    if (!entry.run || (entry.needsObject && !kind->isInstance(credential))) return refused;
    return entry.run(service, credential, std::forward<Args>(args)...);
}

}  // namespace scframework::card
