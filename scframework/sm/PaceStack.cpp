// The PACE stack: decides per command whether a session exists, is taken over, or must be established.
#include "scframework/sm/PaceStack.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include "scframework/card/DataGroups.h"
#include "scframework/core/Logger.h"
#include "scframework/framework-crypto/Mac.h"
#include "scframework/sm/PaceMapping.h"

namespace scframework::pace {

namespace {

constexpr LONG kSecurityViolation = static_cast<LONG>(0x8010006A);
constexpr int kMaxKeyAgreementReruns = 3;
/// What a run reports when its key agreement gave no shared secret: the run is made again.
constexpr int kNoSharedSecret = -1;

}  // namespace

PaceStack::PaceStack(iso7816::ApduStack* lower)
    : SmStackLayer(lower),
      m_encapsulation(&m_aggregation),
      m_pace(lower),
      m_pPlain(lower),
      m_chaining(&m_encapsulation, 220, true),
      m_aggregation(lower)
{
}

PaceStack::~PaceStack() = default;

void PaceStack::setSmKeysCallbacks(iso7816::SmKeysCallbacks callbacks)
{
    SmStackLayer::setSmKeysCallbacks(callbacks);
    m_pace.setSmKeysCallbacks(std::move(callbacks));
}

void PaceStack::setSmParametersCallbacks(iso7816::SmParametersCallbacks callbacks)
{
    SmStackLayer::setSmParametersCallbacks(callbacks);
    m_encapsulation.setParametersCallbacks(std::move(callbacks));
}

bool PaceStack::restoreSession()
{
    if (!m_smParametersCallbacks.first || !m_smKeysCallbacks.first) return false;
    bool valid = false;
    std::vector<uint8_t> ssc, chaining;
    m_smParametersCallbacks.first(valid, ssc, chaining);
    if (!valid) {
        if (m_smParametersCallbacks.second) m_smParametersCallbacks.second(false, {}, {});
        return false;
    }
    int encType = -1, macType = -1;
    std::vector<uint8_t> encKey, macKey;
    m_smKeysCallbacks.first(encType, encKey, macType, macKey);
    const core::IntBuffer<uint8_t> enc(encKey), mac(macKey);
    core::secureZero(encKey.data(), encKey.size());
    core::secureZero(macKey.data(), macKey.size());
    const auto same = [](const core::IntBuffer<uint8_t>& a, const core::IntBuffer<uint8_t>& b) {
        return a.size() == b.size() && core::constantTimeEqual(a.data(), b.data(), a.size());
    };
    // The keys already in force (the usual case: this process's own session, before each of its commands): the
    // session restarts on their objects rather than building a cipher and a MAC again.
    const bool inForce = m_restoredGeneration != 0 && m_encapsulation.keysGeneration() == m_restoredGeneration;
    if (inForce && encType == m_restoredEncType && macType == m_restoredMacType && same(enc, m_restoredEnc) &&
        same(mac, m_restoredMac)) {
        m_encapsulation.restartSession();
        // The card is held from here to the command: the counter just read is the one to go on from.
        m_encapsulation.takeStoredCounter(valid, ssc);
        core::secureZero(ssc.data(), ssc.size());
        return true;
    }
    m_restoredGeneration = 0;
    m_restoredEnc = core::IntBuffer<uint8_t>();
    m_restoredMac = core::IntBuffer<uint8_t>();
    try {
        auto key = crypto::createCipherKey(static_cast<crypto::CipherType>(encType), crypto::MODE_CBC, 0, enc);
        auto macObject = crypto::createMac(static_cast<crypto::HashType>(macType), mac);
        if (!key || !macObject) return false;
        const std::vector<uint8_t> iv(encType == crypto::CIPHER_3DES_112 ? 8 : 16, 0);
        key->setIvBytes(iv.data(), iv.size());
        auto cipher = std::make_unique<crypto::SymmetricCipher>(std::move(key));
        m_encapsulation.startSession();
        m_encapsulation.setSessionKeys(std::move(cipher), std::move(macObject));
        m_encapsulation.takeStoredCounter(valid, ssc);
        core::secureZero(ssc.data(), ssc.size());
        m_restoredGeneration = m_encapsulation.keysGeneration();
        m_restoredEncType = encType;
        m_restoredMacType = macType;
        m_restoredEnc = enc;
        m_restoredMac = mac;
        return true;
    } catch (const std::runtime_error&) {
        if (m_smKeysCallbacks.second) m_smKeysCallbacks.second(-1, {}, -1, {});
        if (m_smParametersCallbacks.second) m_smParametersCallbacks.second(false, {}, {});
        return false;
    }
}

void PaceStack::loadCardAccess(std::list<int>& candidates, CardSecurityInfos& infos, std::vector<uint8_t> cardAccess)
{
    const std::vector<uint8_t> aid = m_pConfiguration ? m_pConfiguration->aid : std::vector<uint8_t>();
    candidates.clear();
    if (cardAccess.empty()) cardAccess = m_pace.readCardAccess(aid);
    if (cardAccess.empty()) return;
    infos = parseSecurityInfos(cardAccess);
    if (infos.paceInfos.empty()) return;
    std::optional<PaceProtocolInfo> chosen;
    if (m_pConfiguration && m_pConfiguration->domainParameterId != 255)
        chosen = infos.findPaceInfo(m_pConfiguration->domainParameterId);
    if (!chosen) chosen = infos.paceInfos.front();
    m_pace.setProtocol(*chosen);
    const auto& passwords = infos.passwordInfos;
    if (passwords.size() == 1) {
        candidates.push_back(passwords.begin()->first);
    } else {
        for (int type : {iso7816::SM_CREDENTIAL_CAN, iso7816::SM_CREDENTIAL_MRZ, iso7816::SM_CREDENTIAL_PIN})
            if (passwords.count(type)) candidates.push_back(type);
    }
    if (m_pConfiguration) m_pConfiguration->cardAccess = cardAccess;
}

int PaceStack::establish()
{
    // A run that failed at a protocol step on what the card answered (a parameter it refuses, mapping data it
    // does not take) fails so again with this card: it is not run anew for every command, which would send
    // dozens of failing runs in one acquisition. A step whose command never reached the card (a reset, a
    // lost reader) decides nothing and the next command runs PACE again.
    if (m_bProtocolStepFailed) return ESTABLISH_PROTOCOL_STEP;
    const int result = establishOnce();
    if (result == ESTABLISH_PROTOCOL_STEP && m_pace.cardAnsweredLastCommand()) {
        m_bProtocolStepFailed = true;
        core::logInfo(core::g_pLogger.get(),
                      L"PaceStack::establish a PACE step failed on the card's answer; PACE is not run again with "
                      L"this card");
    }
    return result;
}

/// The credential of one run and the PACE password made from it, in wiped storage from the moment they exist.
struct PaceStack::RunCredential
{
    int type = 0;
    core::IntBuffer<uint8_t> value;
    core::IntBuffer<uint8_t> password;

    /// Takes a value that a callback handed over in a plain vector, and wipes the vector.
    void take(std::vector<uint8_t>& handed)
    {
        value = core::IntBuffer<uint8_t>(handed);
        core::secureZero(handed.data(), handed.size());
        handed.clear();
    }
};

int PaceStack::establishOnce()
{
    // A key agreement without a shared secret (a card value outside the group, a lost point) is run afresh a
    // few times; the count is kept until a run succeeds.
    for (;;) {
        const int result = runProtocol();
        if (result != kNoSharedSecret) return result;
        if (++m_retryCount > kMaxKeyAgreementReruns) return ESTABLISH_PROTOCOL_STEP;
    }
}

int PaceStack::runProtocol()
{
    std::list<int> candidates;
    CardSecurityInfos infos;
    if (!loadSecurityInfos(candidates, infos)) return ESTABLISH_NO_PACE_INFO;
    if (!m_pConfiguration) return m_pace.isReady() ? ESTABLISH_NO_PASSWORD_OR_AUTHENTICATION : ESTABLISH_NO_PACE_INFO;

    RunCredential credential;
    chooseCredential(candidates, credential);
    if (!makePassword(credential, infos)) return ESTABLISH_NO_PASSWORD_OR_AUTHENTICATION;
    if (!m_pace.isReady()) return ESTABLISH_NO_PACE_INFO;
    if (credential.password.empty()) return ESTABLISH_NO_PASSWORD_OR_AUTHENTICATION;

    std::unique_ptr<crypto::PublicKey> ephemeral;
    const int agreed = agreeOnSessionKeys(credential, ephemeral);
    if (agreed != ESTABLISH_OK) return agreed;
    return authenticate(credential, *ephemeral);
}

bool PaceStack::loadSecurityInfos(std::list<int>& candidates, CardSecurityInfos& infos)
{
    try {
        loadCardAccess(candidates, infos, m_pConfiguration ? m_pConfiguration->cardAccess : std::vector<uint8_t>());
        return true;
    } catch (...) {
        // Card data the decoder refuses (an integer beyond 32 bits, a malformed parameter id) end the run here;
        // the cached copy is dropped so that the next run reads the card again.
        if (m_pConfiguration) m_pConfiguration->cardAccess.clear();
        return false;
    }
}

void PaceStack::chooseCredential(const std::list<int>& candidates, RunCredential& credential)
{
    SmConfiguration& config = *m_pConfiguration;
    int type = config.credentialType;
    const core::IntBuffer<uint8_t>& value = credential.value;
    // The callbacks hand values over in plain vectors: each is taken into the run's wiped storage at once.
    std::vector<uint8_t> handed;
    auto fetch = [&](int kind) {
        if (!m_credentialCache.first) return;
        m_credentialCache.first(kind, handed);
        credential.take(handed);
    };
    if (type == 0) {
        core::secureZero(config.credential.data(), config.credential.size());
        config.credential.clear();
        for (int candidate : candidates) {
            if (!m_credentialCache.first) break;
            fetch(candidate);
            if (!value.empty()) {
                type = candidate;
                break;
            }
        }
        if (value.empty() && !candidates.empty()) {
            type = candidates.front();
            fetch(type);
        }
    } else if (config.credential.empty()) {
        fetch(type);
    }
    if (config.credential.empty() && value.empty() && m_credentialProvider) {
        int asked = config.credentialType != 0 ? config.credentialType : type;
        const bool answered = m_credentialProvider(asked, handed, m_pPlain);
        credential.take(handed);
        if (answered && asked == 0) asked = iso7816::SM_CREDENTIAL_CAN;
        if (!value.empty()) type = asked == 0 ? iso7816::SM_CREDENTIAL_CAN : asked;
    }
    if (!config.credential.empty()) {
        type = config.credentialType;
        credential.value = core::IntBuffer<uint8_t>(config.credential);
    }
    credential.type = type;
}

bool PaceStack::makePassword(RunCredential& credential, const CardSecurityInfos& infos)
{
    const int type = credential.type;
    const core::IntBuffer<uint8_t>& value = credential.value;
    if (type == iso7816::SM_CREDENTIAL_MRZ) {
        // The zone and the key seed made from it are the password: parsed in place and kept in wiped storage.
        icao::MrzData mrz;
        if (!mrz.parse(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()))) return false;
        const icao::MrzData::Text seed = mrz.keySeedText();
        credential.password.assign(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
    } else if (type == iso7816::SM_CREDENTIAL_PIN || type == iso7816::SM_CREDENTIAL_PUK) {
        credential.password = PACE::formatCredential(type, value, infos);
    } else {
        credential.password = value;
    }
    return true;
}

int PaceStack::agreeOnSessionKeys(const RunCredential& credential, std::unique_ptr<crypto::PublicKey>& ephemeral)
{
    const int type = credential.type;
    const int reference = (type == iso7816::SM_CREDENTIAL_MRZ_INFO || type == iso7816::SM_CREDENTIAL_MRZ_HASHED)
                              ? iso7816::SM_CREDENTIAL_MRZ
                              : type;
    std::vector<uint8_t> encryptedNonce;
    if (!m_pace.mseSetAt(reference, encryptedNonce)) return ESTABLISH_PROTOCOL_STEP;
    // The nonce, the mapping's result and the shared secret live in wiped buffers from the moment they exist.
    const core::IntBuffer<uint8_t> nonce = m_pace.decryptNonce(type, credential.password, encryptedNonce);
    core::IntBuffer<uint8_t> mappingData;
    if (nonce.empty() || !m_pace.performMapping(mappingData)) return ESTABLISH_PROTOCOL_STEP;
    auto mapping = createMapping(m_pace.protocol());
    std::unique_ptr<crypto::DomainParameter> mapped =
        mapping ? mapping->mapDomainParameters(nonce, mappingData) : nullptr;
    ephemeral = mapped ? mapping->createEphemeralKey(mapped.get()) : nullptr;
    core::IntBuffer<uint8_t> secret;
    if (ephemeral) secret = m_pace.performKeyAgreement(*ephemeral, m_cardPublicKey);
    if (secret.empty()) return kNoSharedSecret;
    m_pMac = m_pace.deriveMacKey(secret);
    m_pCipher = m_pace.deriveEncKey(secret);
    return ESTABLISH_OK;
}

int PaceStack::authenticate(const RunCredential& credential, const crypto::PublicKey& ephemeral)
{
    SmConfiguration& config = *m_pConfiguration;
    const int type = credential.type;
    const core::IntBuffer<uint8_t>& value = credential.value;
    std::vector<uint8_t> cardToken;
    const bool authenticated = m_pMac && m_pCipher && m_pace.mutualAuthenticate(*m_pMac, m_cardPublicKey, cardToken) &&
                               m_pace.verifyCardToken(*m_pMac, ephemeral, cardToken);
    if (authenticated) {
        m_retryCount = 0;
        m_encapsulation.resetSession();
        m_encapsulation.startSession();
        m_encapsulation.setSessionKeys(std::move(m_pCipher), std::move(m_pMac));
        config.credentialType = type;
        // The configuration keeps the value for a re-run; its old bytes are wiped before they are replaced.
        if (core::IntBuffer<uint8_t>(config.credential) != value) {
            core::secureZero(config.credential.data(), config.credential.size());
            config.credential.clear();
            config.credential.insert(config.credential.end(), value.begin(), value.end());
        }
        if (!value.empty() && m_credentialCache.second) {
            std::vector<uint8_t> stored = value.toVector();
            m_credentialCache.second(type, stored);
            core::secureZero(stored.data(), stored.size());
        }
        if (m_smParametersCallbacks.second) m_smParametersCallbacks.second(true, {}, {});
        return ESTABLISH_OK;
    }
    m_pMac.reset();
    m_pCipher.reset();
    m_encapsulation.resetSession();
    if (m_credentialCache.second) m_credentialCache.second(type, {});
    if (m_smParametersCallbacks.second) m_smParametersCallbacks.second(false, {}, {});
    if (m_passwordRefused && m_pace.cardRefusedToken()) m_passwordRefused(type);
    return ESTABLISH_NO_PASSWORD_OR_AUTHENTICATION;
}

LONG PaceStack::transmit(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response,
                         bool callerHoldsTransaction)
{
    if (!m_bSmEnabled) return m_pPlain->transmit(command, response, false);
    // The run and the protected command belong together: no other client may come between them.
    iso7816::TransactionGuard transaction(m_pPlain);
    transaction.beginUnlessHeld(callerHoldsTransaction);
    restoreSession();
    if (!m_encapsulation.isSmSessionOpen()) {
        const int result = establish();
        if (result != ESTABLISH_OK) {
            // Secure messaging is in force: a failed run never lets the command go out in clear.
            core::logDebug(core::g_pLogger.get(), L"PaceStack::transmit establish (Return = 0x%08X)", result);
            m_bRetry = true;
            response.reset();
            return kSecurityViolation;
        }
    }
    LONG rc = m_chaining.transmit(command, response, true);
    if (rc != 0 || !response) return rc;
    const uint16_t sw = response->getSw();
    const bool retry = sw == 0x6988 || ((sw == 0x6985 || sw == 0x6E00) && m_bRetry);
    if (!retry) {
        m_bRetry = true;
        return rc;
    }
    m_bRetry = false;
    closeSmSession();
    if (sw == 0x6E00) m_pace.selectApplication(m_pConfiguration ? m_pConfiguration->aid : std::vector<uint8_t>());
    const int result = establish();
    if (result != ESTABLISH_OK) {
        response.reset();
        return kSecurityViolation;
    }
    rc = m_chaining.transmit(command, response, true);
    m_bRetry = true;
    return rc;
}

}  // namespace scframework::pace
