// ISO/IEC 7816-4 secure messaging (clause 10): the layer that wraps each command with the session cipher,
// MAC and send sequence counter, and verifies and unwraps each response.
#pragma once

#include <memory>
#include <vector>

#include "scframework/framework-crypto/Cipher.h"
#include "scframework/framework-crypto/Hash.h"
#include "scframework/sm/SmStackLayer.h"

namespace scframework::iso7816 {

/// Holds the session keys and counter; commands pass unchanged while no session is open.
class SmEncapsulationLayer : public ApduStackLayer
{
public:
    explicit SmEncapsulationLayer(ApduStack* lower) : ApduStackLayer(lower) {}
    ~SmEncapsulationLayer() override;

    bool isSmSessionOpen() override { return m_bSessionOpen; }
    LONG transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                  bool callerHoldsTransaction) override;

    /// Closes the session, zeroes the counter and releases the session's cipher and MAC (their keys are wiped).
    virtual void resetSession();
    /// Takes both objects; the counter gets the cipher's IV length and is zeroed. The open flag is not changed.
    virtual void setSessionKeys(std::unique_ptr<crypto::SymmetricCipher> cipher, std::unique_ptr<crypto::Hash> mac);
    /// The protected form of a plain command; null when it cannot be built (the counter would wrap).
    virtual std::unique_ptr<CommandApdu> wrapCommand(const CommandApdu& command) = 0;
    /// The plain form of a protected response; SW 6988 without data when it does not verify.
    virtual std::unique_ptr<ResponseApdu> unwrapResponse(const ResponseApdu& response) = 0;

    /// Opens the session and zeroes the counter.
    void startSession();
    /// Starts a session anew with the keys already in force, as fresh objects over the same keys would start it
    /// (counter and IV zero).
    void restartSession();
    /// Changes whenever other key objects come into force or the keys are dropped.
    uint64_t keysGeneration() const { return m_keysGeneration; }
    void setOmitLeObject(bool omit) { m_bOmitLeObject = omit; }
    const std::vector<uint8_t>& getSsc() const { return m_ssc; }

protected:
    /// Called once at the end of every exchange whose command was wrapped, whatever its outcome.
    virtual void endExchange() {}
    /// Called whenever a session starts (its counter is zeroed).
    virtual void sessionStarted() {}

    std::unique_ptr<crypto::SymmetricCipher> m_pCipher;
    std::unique_ptr<crypto::Hash> m_pMac;
    std::vector<uint8_t> m_ssc;
    bool m_bSessionOpen = false;
    bool m_bOmitLeObject = false;
    uint64_t m_keysGeneration = 0;
};

/// The ISO/IEC 7816-4 data objects 85/87 (cryptogram), 97 (Le), 99 (status) and 8E (MAC).
class SmIsoEncapsulationLayer : public SmEncapsulationLayer
{
public:
    explicit SmIsoEncapsulationLayer(ApduStack* lower) : SmEncapsulationLayer(lower) {}

    void resetSession() override;
    std::unique_ptr<CommandApdu> wrapCommand(const CommandApdu& command) override;
    std::unique_ptr<ResponseApdu> unwrapResponse(const ResponseApdu& response) override;

    void setParametersCallbacks(SmParametersCallbacks callbacks) { m_parametersCallbacks = std::move(callbacks); }
    /// The stored counter and its validity as the caller has just read them, with the card held since: the next
    /// command's step goes on from them rather than reading them again. A counter of another length is ignored.
    void takeStoredCounter(bool valid, const std::vector<uint8_t>& ssc);

    /// The cryptogram data object: 87 with the padding-content indicator 01 for an even INS, 85 for an odd one.
    virtual std::vector<uint8_t> buildCryptogram(crypto::SymmetricCipher& cipher, crypto::ISO9797Padding& padding,
                                                 uint8_t ins, const std::vector<uint8_t>& data);
    /// ssc || header || object1 || object2, padded when a padder is given and an object is not empty.
    virtual std::vector<uint8_t> buildMacInput(crypto::Padder* padder, std::vector<uint8_t> header,
                                               std::vector<uint8_t> ssc, std::vector<uint8_t> object1,
                                               std::vector<uint8_t> object2);

    /// Adds one at byte index, carrying toward byte 0.
    static void incrementSsc(std::vector<uint8_t>& ssc, size_t index);
    static std::unique_ptr<ResponseApdu> makeSecurityErrorResponse();

protected:
    /// The counter step before every command and response; false when the counter is exhausted (it never
    /// wraps to zero, which would reuse IVs and MAC inputs). The command's step takes the stored counter and
    /// leaves its own to be stored with the response's step: the card is ours for the exchange, so nothing can
    /// change the stored counter between the two, and one store at the end of the exchange leaves it as a store
    /// at each step would.
    bool stepCounter(bool command);
    /// Stores the counter of a command whose response was not unwrapped (the exchange failed, or the answer
    /// came unprotected).
    void endExchange() override;
    /// A counter step not yet stored belongs to the session before: it is dropped, never stored over the new one.
    void sessionStarted() override;
    /// The IV for the next operation: the encrypted counter for AES, the zero IV for 3DES.
    void setIvFromSsc();
    std::vector<uint8_t> mac(const std::vector<uint8_t>& input);

    SmParametersCallbacks m_parametersCallbacks;

private:
    /// The command's step has not been stored yet; `m_pendingValid` is the validity it read with the counter.
    bool m_bCounterPending = false;
    bool m_pendingValid = false;
    /// The stored counter is in m_ssc already (takeStoredCounter), its validity in m_pendingValid.
    bool m_bStoredTaken = false;
    void storePendingCounter();
};

}  // namespace scframework::iso7816

namespace scframework::pace {

/// The encapsulation layer inside the PACE stack.
class PaceEncapsulationLayer : public iso7816::SmIsoEncapsulationLayer
{
public:
    using SmIsoEncapsulationLayer::SmIsoEncapsulationLayer;
    ~PaceEncapsulationLayer() override = default;
};

}  // namespace scframework::pace
