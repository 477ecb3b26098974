// What the minidriver supports, for the whole process: read-only state, PIN and key operations,
// announced algorithms and the container and file-size limits.
#pragma once

#include <cstdint>
#include <string>

namespace tessel::minidriver {

class Capabilities
{
public:
    virtual ~Capabilities() = default;

    virtual bool isReadOnly() const { return true; }
    virtual bool supportsGetChallenge() const { return !isReadOnly(); }
    virtual bool supportsChallengeResponse() const { return !isReadOnly(); }
    virtual bool supportsPinUnblock() const { return true; }
    virtual bool supportsSpareFeature() const { return true; }
    virtual bool supportsEccKeys() const { return true; }
    virtual bool supportsEcdsaKeys() const { return supportsEccKeys() && !isReadOnly(); }
    virtual bool supportsEcdhKeys() const { return supportsEccKeys() && !isReadOnly(); }
    virtual bool supportsKeyGeneration() const { return !isReadOnly(); }
    virtual bool supportsKeyImport() const { return !isReadOnly(); }
    virtual bool supportsAlternatePinContainers() const { return !isReadOnly(); }
    virtual bool supportsRsaDecrypt() const { return true; }
    virtual bool supportsKeyAgreement() const { return true; }
    virtual bool supportsCertificateCompression() const { return true; }
    virtual bool supportsX509Enrollment() const { return !isReadOnly(); }
    virtual std::wstring getCipherAlgorithms() const { return L""; }
    virtual std::wstring getAsymmetricAlgorithms() const { return L"RSA"; }
    /// Padding bits of the minidriver interface: none 1, PKCS #1 2, PSS 4, OAEP 8.
    virtual uint32_t getAsymmetricPaddingSchemes() const { return 14; }
    virtual uint32_t getCipherPaddingSchemes() const { return 1; }
    virtual std::wstring getChainingModes() const { return L""; }
    virtual uint32_t getMaxContainers() const { return 20; }
    virtual uint32_t getMaxFileSize() const { return 0xFFFF; }
    virtual bool supportsPadding(uint32_t /*paddingType*/) const { return true; }
    virtual void setUserData(void* data) { m_pUserData = data; }
    virtual bool supportsOnCardDigestInfo() const { return true; }
    virtual void spareNotification() {}
    virtual bool useAlternateDigestInfo() const { return false; }
    /// When true the ECDSA input for a P-521 key is 64 bytes instead of 66.
    virtual bool useUnpaddedP521Digest() const { return false; }

private:
    void* m_pUserData = nullptr;
};

/// The capabilities of the Varesk edition: a writable card with PKCS #1 padding only.
class VareskCapabilities : public Capabilities
{
public:
    bool isReadOnly() const override { return false; }
    bool supportsGetChallenge() const override { return true; }
    bool supportsAlternatePinContainers() const override { return false; }
    uint32_t getAsymmetricPaddingSchemes() const override { return 2; }
    bool supportsOnCardDigestInfo() const override { return false; }
};

}  // namespace tessel::minidriver
