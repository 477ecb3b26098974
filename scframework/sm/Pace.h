// One PACE run (BSI TR-03110 Part 3, version 2) from the terminal's side: EF.CardAccess, MSE:Set AT, the four
// GENERAL AUTHENTICATE steps, the session keys and the authentication tokens, and the PIN/PUK formatting.
#pragma once

#include <memory>
#include <vector>

#include "scframework/framework-crypto/Cipher.h"
#include "scframework/framework-crypto/Hash.h"
#include "scframework/framework-crypto/Key.h"
#include "scframework/sm/SecurityInfos.h"
#include "scframework/sm/SmStackLayer.h"

namespace scframework::pace {

/// Keeps no state of a run: each step takes its inputs and returns its outputs. Commands go to the plain stack.
class PACE
{
public:
    explicit PACE(iso7816::ApduStack* lower) : m_pLower(lower) {}
    virtual ~PACE() = default;

    void setProtocol(const PaceProtocolInfo& info)
    {
        m_protocol = info;
        m_mappingProtocol = info;
        m_bReady = true;
    }
    bool isReady() const { return m_bReady; }
    const PaceProtocolInfo& protocol() const { return m_protocol; }
    void setSmKeysCallbacks(iso7816::SmKeysCallbacks callbacks) { m_smKeys = std::move(callbacks); }

    /// The content of EF.CardAccess; empty when it cannot be read.
    std::vector<uint8_t> readCardAccess(std::vector<uint8_t> aid);
    void selectApplication(std::vector<uint8_t> aid);
    bool mseSetAt(int passwordReference, std::vector<uint8_t>& encryptedNonce);
    /// The nonce s; empty when the password key cannot be made. The password, the nonce, the mapping result and
    /// the shared secret are the run's secrets: they travel in wiped buffers only.
    core::IntBuffer<uint8_t> decryptNonce(int credentialType, const core::IntBuffer<uint8_t>& password,
                                          const std::vector<uint8_t>& encryptedNonce);
    /// Our mapping data in, the mapping's result out (the shared point H of the generic mapping).
    bool performMapping(core::IntBuffer<uint8_t>& mappingData);
    /// The shared secret K; empty on failure (also for a card key equal to ours or outside the group).
    core::IntBuffer<uint8_t> performKeyAgreement(const crypto::PublicKey& ownKey, std::vector<uint8_t>& cardPublicKey);
    std::unique_ptr<crypto::Hash> deriveMacKey(const core::IntBuffer<uint8_t>& secret);
    std::unique_ptr<crypto::SymmetricCipher> deriveEncKey(const core::IntBuffer<uint8_t>& secret);
    bool mutualAuthenticate(crypto::Hash& mac, const std::vector<uint8_t>& cardPublicKey,
                            std::vector<uint8_t>& cardToken);
    bool verifyCardToken(crypto::Hash& mac, const crypto::PublicKey& ownKey, const std::vector<uint8_t>& cardToken);
    /// Whether the card answered the last mutual authentication with an error status: it refused our token,
    /// so the password was wrong (a command that never reached the card says nothing about the password).
    bool cardRefusedToken() const { return m_bTokenRefused; }
    /// Whether the card answered the last command sent (with whatever status): a step that failed on the
    /// card's answer fails so again with this card, one whose command never reached it says nothing.
    bool cardAnsweredLastCommand() const { return m_bCardAnswered; }

    static core::IntBuffer<uint8_t> formatCredential(int credentialType, const core::IntBuffer<uint8_t>& password,
                                                     const CardSecurityInfos& infos);
    static core::IntBuffer<uint8_t> formatPassword(const core::IntBuffer<uint8_t>& password, int encoding,
                                                   uint8_t minimum, uint8_t maximum, uint8_t storedLength, uint8_t pad);
    static core::IntBuffer<uint8_t> packBcdDigits(const core::IntBuffer<uint8_t>& text, bool oneDigitPerByte);

private:
    /// Sends a command to the plain stack and notes whether the card answered.
    LONG exchange(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response);
    size_t longAnswerNe() const;
    Kdf kdf() const;
    std::vector<uint8_t> token(crypto::Hash& mac, const std::vector<uint8_t>& publicKey);
    /// Hands one derived session key to the SM-keys setter: the encryption key when encType is 0 or more, else
    /// the MAC key of macType.
    void reportKey(int encType, int macType, const core::IntBuffer<uint8_t>& key);

    PaceProtocolInfo m_protocol;
    PaceProtocolInfo m_mappingProtocol;
    iso7816::ApduStack* m_pLower;
    bool m_bReady = false;
    bool m_bTokenRefused = false;
    bool m_bCardAnswered = false;
    iso7816::SmKeysCallbacks m_smKeys;
};

}  // namespace scframework::pace
