// The secure-messaging stack for cards that require PACE: session take-over from the cache, the password
// choice, the PACE run and its re-run after a lost session.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "scframework/core/IntBuffer.h"
#include "scframework/sm/Pace.h"
#include "scframework/sm/SmEncapsulationLayer.h"

namespace scframework::pace {

/// Filled by the stack manager and lent to the stack.
struct SmConfiguration
{
    std::vector<uint8_t> cardAccess;
    int credentialType = 0;
    std::vector<uint8_t> credential;
    std::vector<uint8_t> aid;
    int domainParameterId = 255;

    ~SmConfiguration() { core::secureZero(credential.data(), credential.size()); }
};

/// Results of establish.
enum EstablishResult : int {
    ESTABLISH_OK = 0,
    ESTABLISH_NO_PASSWORD_OR_AUTHENTICATION = 2,
    ESTABLISH_PROTOCOL_STEP = 3,
    ESTABLISH_NO_PACE_INFO = 4,
};

class PaceStack : public iso7816::SmStackLayer
{
public:
    explicit PaceStack(iso7816::ApduStack* lower);
    ~PaceStack() override;

    void setSmConfiguration(SmConfiguration* configuration) override { m_pConfiguration = configuration; }
    bool isSmSessionOpen() override { return m_encapsulation.isSmSessionOpen(); }
    void closeSmSession() override { m_encapsulation.resetSession(); }
    bool isSmMandatory() override { return false; }
    LONG transmit(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response,
                  bool callerHoldsTransaction) override;

    int establish() override;
    void setSmKeysCallbacks(iso7816::SmKeysCallbacks callbacks) override;
    void setSmParametersCallbacks(iso7816::SmParametersCallbacks callbacks) override;
    void setCredentialCacheCallbacks(iso7816::CredentialCacheCallbacks callbacks) override
    {
        m_credentialCache = std::move(callbacks);
    }
    void setCredentialProvider(iso7816::CredentialProvider provider) override
    {
        m_credentialProvider = std::move(provider);
    }
    void setPasswordRefusedCallback(iso7816::PasswordRefusedCallback callback) override
    {
        m_passwordRefused = std::move(callback);
    }

    /// Takes over a session another process keeps in the cache.
    bool restoreSession();
    void loadCardAccess(std::list<int>& candidates, CardSecurityInfos& infos, std::vector<uint8_t> cardAccess);

    PACE& pace() { return m_pace; }

private:
    struct RunCredential;

    /// One establishment, with the reruns of a key agreement that gave no shared secret.
    int establishOnce();
    /// One PACE run: the card's security infos, the credential, the key agreement and the mutual
    /// authentication.
    int runProtocol();
    /// False when the card's security infos cannot be decoded.
    bool loadSecurityInfos(std::list<int>& candidates, CardSecurityInfos& infos);
    /// The credential from the configuration, the cache or the provider, in that order of precedence.
    void chooseCredential(const std::list<int>& candidates, RunCredential& credential);
    /// The PACE password of the credential; false for an MRZ that does not parse.
    static bool makePassword(RunCredential& credential, const CardSecurityInfos& infos);
    /// The steps up to the session keys; ESTABLISH_OK with the keys in m_pMac and m_pCipher.
    int agreeOnSessionKeys(const RunCredential& credential, std::unique_ptr<crypto::PublicKey>& ephemeral);
    /// The exchange of the authentication tokens and what follows from its outcome.
    int authenticate(const RunCredential& credential, const crypto::PublicKey& ephemeral);

    PaceEncapsulationLayer m_encapsulation;
    SmConfiguration* m_pConfiguration = nullptr;
    PACE m_pace;
    iso7816::ApduStack* m_pPlain;
    iso7816::CommandChainingLayer m_chaining;
    iso7816::ResponseAggregationLayer m_aggregation;
    std::unique_ptr<crypto::Hash> m_pMac;
    std::unique_ptr<crypto::SymmetricCipher> m_pCipher;
    bool m_bRetry = true;
    int m_retryCount = 0;
    /// A run failed at a protocol step on the card's answer: no further run for this card.
    bool m_bProtocolStepFailed = false;
    iso7816::CredentialCacheCallbacks m_credentialCache;
    iso7816::CredentialProvider m_credentialProvider;
    iso7816::PasswordRefusedCallback m_passwordRefused;
    std::vector<uint8_t> m_cardPublicKey;
    /// The cached keys that restoreSession last put in force, and the encapsulation's key generation they got:
    /// while the cache holds the same keys and no other keys came into force, their objects serve again.
    uint64_t m_restoredGeneration = 0;
    int m_restoredEncType = -1;
    int m_restoredMacType = -1;
    core::IntBuffer<uint8_t> m_restoredEnc;
    core::IntBuffer<uint8_t> m_restoredMac;
};

}  // namespace scframework::pace
