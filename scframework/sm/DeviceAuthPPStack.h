// Device authentication with privacy protection: an ISO/IEC 7816-4 secure-messaging session keyed by an
// ephemeral Diffie-Hellman agreement (MSE:Set KAT, GET DATA) over the RFC 5114 2048/256 group, with the keys
// derived as in TR-03110. The session-key functions of the minidriver also use its steps one by one.
#pragma once

#include <memory>
#include <vector>

#include "scframework/framework-crypto/Cipher.h"
#include "scframework/framework-crypto/DHKey.h"
#include "scframework/framework-crypto/Hash.h"
#include "scframework/sm/PaceStack.h"
#include "scframework/sm/SmEncapsulationLayer.h"

namespace scframework::dapp {

/// The encapsulation layer of the device-authentication stack.
class DeviceAuthPPEncapsulationLayer : public iso7816::SmIsoEncapsulationLayer
{
public:
    using SmIsoEncapsulationLayer::SmIsoEncapsulationLayer;
    /// One step of the counter outside a command (big-endian carry, as the per-command step).
    void advanceCounter() { incrementSsc(m_ssc, m_ssc.size() - 1); }
};

/// The protocol steps; its commands go to the lower stack without secure messaging.
class DeviceAuthPPProtocol
{
public:
    explicit DeviceAuthPPProtocol(iso7816::ApduStack* lower) : m_pLower(lower) {}

    void selectApplication(const pace::SmConfiguration& configuration);
    bool sendMseSetKat(uint8_t keyReference, const crypto::DHKey& key);
    /// MSE:Set KAT with the terminal's public value for the card's key `keyReference`.
    bool sendMseSetKatWithPublicKey(const std::vector<uint8_t>& publicValue, uint8_t keyReference = 1);
    /// The card's public value from GET DATA: only from an answer with SW 9000 of the form A6 L 91 L value
    /// whose value is a valid element of the group's prime-order subgroup; empty otherwise.
    std::vector<uint8_t> getCardPublicKey();

    std::unique_ptr<crypto::Hash> deriveMac(const std::vector<uint8_t>& secret) const;
    std::unique_ptr<crypto::SymmetricCipher> deriveCipher(const std::vector<uint8_t>& secret) const;
    core::IntBuffer<uint8_t> deriveMacKeyBytes(const std::vector<uint8_t>& secret) const;
    core::IntBuffer<uint8_t> deriveEncKeyBytes(const std::vector<uint8_t>& secret) const;

    crypto::HashType hashAlgorithmFor() const;
    crypto::HashType macAlgorithmFor() const;
    crypto::CipherType cipherFor() const;
    size_t keyLengthFor() const;

    int algorithmId = 17;

private:
    bool sendMseSetKat(uint8_t keyReference, const std::vector<uint8_t>& publicValue);

    iso7816::ApduStack* m_pLower;
};

/// Results of establish.
enum DappEstablishResult : int {
    DAPP_ESTABLISH_OK = 0,
    DAPP_ESTABLISH_FAILED = 3,
};

class DeviceAuthPPStack : public iso7816::SmStackLayer
{
public:
    DeviceAuthPPStack(iso7816::ApduStack* lower, bool smMandatory, uint8_t keyReference);
    ~DeviceAuthPPStack() override;

    void setSmConfiguration(pace::SmConfiguration* configuration) override { m_pConfiguration = configuration; }
    bool isSmSessionOpen() override { return m_encapsulation.isSmSessionOpen(); }
    void closeSmSession() override {}
    bool isSmMandatory() override { return m_bSmMandatory; }
    LONG transmit(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response,
                  bool callerHoldsTransaction) override;

    int establish() override;
    /// The card's key that this channel agrees with.
    uint8_t keyReference() const { return m_keyReference; }
    std::vector<uint8_t> getCardPublicKey() { return m_protocol.getCardPublicKey(); }
    void installSessionKeys(const std::vector<uint8_t>& secret);
    void deriveSessionKeyBytes(const std::vector<uint8_t>& secret, std::vector<uint8_t>& encKey,
                               std::vector<uint8_t>& macKey) const;

    DeviceAuthPPProtocol& protocol() { return m_protocol; }
    const std::vector<uint8_t>& getSsc() const { return m_encapsulation.getSsc(); }

private:
    pace::SmConfiguration* m_pConfiguration = nullptr;
    DeviceAuthPPProtocol m_protocol;
    DeviceAuthPPEncapsulationLayer m_encapsulation;
    iso7816::CommandChainingLayer m_chaining;
    std::unique_ptr<crypto::Hash> m_pMac;
    std::unique_ptr<crypto::SymmetricCipher> m_pCipher;
    bool m_bSmMandatory;
    uint8_t m_keyReference;
};

/// A device-authentication stack over `lower` (not owned); building it sends nothing.
std::unique_ptr<DeviceAuthPPStack> createDeviceAuthPPStack(iso7816::ApduStack* lower, bool smMandatory,
                                                           uint8_t keyReference);
/// A fresh key pair on the RFC 5114 2048-bit group with the 256-bit subgroup; null when none can be made.
std::unique_ptr<crypto::DHKey> createDappDhKey();
/// The shared secret (at the length of p); empty when the peer's value is not a valid group element.
std::vector<uint8_t> computeDhSharedSecret(const crypto::DHKey& ownKey, const std::vector<uint8_t>& peerValue);

}  // namespace scframework::dapp
