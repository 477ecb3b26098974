// The card-command object of the Kalm applet, the IAS-ECC variant: selection by path from the master file, RSA-PSS
// and RSA-OAEP algorithm references, symmetric encipherment with an initial value, the biometric information
// template group, and a table of applet versions.
#pragma once

#include <memory>

#include "scframework/ias/IasCard.h"
#include "scframework/iso7816/BiometricTemplates.h"

namespace scframework::kalm {

using card::ByteVector;

class KalmCard : public ias::IasCard
{
public:
    explicit KalmCard(iso7816::ApduStack* stack) : ias::IasCard(stack) {}
    ~KalmCard() override = default;

    uint32_t selectPathWithFci(const ByteVector& path, ByteVector& fci) override;
    uint32_t selectPath(const ByteVector& path) override;
    uint32_t changeBiometricReferenceData(uint8_t reference, card::SecretPtr data) override;
    uint32_t encipherSymmetric(uint8_t keyReference, uint32_t mechanism, const ByteVector& initialValue,
                               const ByteVector& data, ByteVector& out) override;
    uint32_t decipherSymmetric(uint8_t keyReference, uint32_t mechanism, const ByteVector& initialValue,
                               const ByteVector& cryptogram, ByteVector& out) override;
    /// The encoded biometric information template group; the reference is not used.
    uint32_t readBiometricTemplate(uint8_t reference, ByteVector& out) override;
    /// Writes an encoded template group; the reference is not used.
    uint32_t writeBiometricTemplate(uint8_t reference, const ByteVector& data) override;
    /// The card's biometric information template group.
    uint32_t readBiometricTemplate(std::unique_ptr<iso7816::BiometricInfoTemplateGroup>& group);
    uint32_t writeBiometricTemplate(const iso7816::DataElement& group);
    size_t getMaxExtendedResponseLength() override { return 65536; }
    bool supportsExtendedLength() override { return true; }
    bool supportsSelectByPath() override { return true; }
    uint32_t setAuthenticationAlgorithm(uint32_t mechanism) override;
    uint32_t setSignatureAlgorithm(uint32_t mechanism, uint8_t flag) override;
    uint32_t setDecipherAlgorithm(uint32_t mechanism) override;
    uint32_t parseAppletVersion(const ByteVector& bytes, uint32_t& version) override;
    /// Extended length is always on: nothing is sent.
    uint32_t detectExtendedLength() override { return card::card_code::kGeneralFailure; }

private:
    uint32_t symmetricOperation(bool encipher, uint8_t keyReference, const ByteVector& initialValue,
                                const ByteVector& data, ByteVector& out);
};

}  // namespace scframework::kalm
