// The IAS-ECC security data objects: control parameters (DOCP) and usage parameters (DOUP) held in memory, their
// PUT DATA encodings and the decoders of the card's GET DATA answers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "scframework/iso7816/DataElement.h"

namespace scframework::ias {

using Bytes = iso7816::Bytes;

/// SDO class bytes.
namespace sdo_class {
constexpr uint8_t kPin = 0x81;
constexpr uint8_t kResetCode = 0x82;
constexpr uint8_t kDesKey = 0x8A;
constexpr uint8_t kAesKey = 0x8B;
constexpr uint8_t kRsaPrivateKey = 0x90;
constexpr uint8_t kEcPrivateKey = 0x92;
constexpr uint8_t kRsaPublicKey = 0xA0;
constexpr uint8_t kEcPublicKey = 0xA2;
}  // namespace sdo_class

/// Control parameters of an SDO: sizes, counters, life cycle and compact security attributes.
class DOCP : public iso7816::OctetString
{
public:
    DOCP(uint8_t sdoClass, uint8_t sdoId, std::string label, uint8_t tryLimit, uint8_t triesRemaining,
         uint16_t counterLimit, uint16_t counterRemaining, uint8_t userConsent, uint16_t size, uint8_t lifeCycleStatus,
         Bytes primarySecurityAttributes, Bytes secondarySecurityAttributes, Bytes proprietaryTemplate,
         Bytes proprietaryData);
    ~DOCP() override = default;

    /// Size of the whole encoding, outer 70 element included.
    size_t encodedLength() const;
    /// Writes the encoding into a buffer of encodedLength() bytes; returns the count written.
    size_t encode(unsigned char* out) const override;
    /// As a data element the object stands for its encoding.
    size_t getLength() const override { return encodedLength(); }
    /// The encoding as a new byte string.
    Bytes encoded() const;

    uint8_t getSdoClass() const { return sdoClass; }
    uint8_t getSdoId() const { return sdoId; }
    const std::string& getLabel() const { return label; }
    uint8_t getTryLimit() const { return tryLimit; }
    uint8_t getTriesRemaining() const { return triesRemaining; }
    uint16_t getCounterLimit() const { return counterLimit; }
    uint16_t getCounterRemaining() const { return counterRemaining; }
    uint8_t getUserConsent() const { return userConsent; }
    uint16_t getSize() const { return sizeValue; }
    uint8_t getLifeCycleStatus() const { return lifeCycleStatus; }
    const Bytes& getPrimarySecurityAttributes() const { return primarySecurityAttributes; }
    const Bytes& getSecondarySecurityAttributes() const { return secondarySecurityAttributes; }
    const Bytes& getProprietaryTemplate() const { return proprietaryTemplate; }
    const Bytes& getProprietaryData() const { return proprietaryData; }

protected:
    /// Which optional elements a kind writes.
    enum class Kind { Public, Private, Symmetric, AuthenticationObject };
    Kind kind = Kind::Public;

    uint8_t sdoClass, sdoId;
    std::string label;
    uint8_t tryLimit, triesRemaining;
    uint16_t counterLimit, counterRemaining;
    uint8_t userConsent;
    uint16_t sizeValue;
    uint8_t lifeCycleStatus;
    Bytes primarySecurityAttributes, secondarySecurityAttributes, proprietaryTemplate, proprietaryData;
};

/// Control parameters of a public key; the life-cycle status is 0.
class DOCPPublicKey : public DOCP
{
public:
    DOCPPublicKey(uint8_t sdoClass, uint8_t sdoId, std::string label, uint8_t tryLimit, uint8_t triesRemaining,
                  uint16_t counterLimit, uint16_t counterRemaining, uint8_t userConsent, uint16_t size,
                  Bytes primarySecurityAttributes, Bytes secondarySecurityAttributes, Bytes proprietaryTemplate,
                  Bytes proprietaryData);
    ~DOCPPublicKey() override = default;
};

/// Control parameters of a private key (adds the user-consent element); the life-cycle status is 0.
class DOCPPrivateKey : public DOCP
{
public:
    DOCPPrivateKey(uint8_t sdoClass, uint8_t sdoId, std::string label, uint8_t tryLimit, uint8_t triesRemaining,
                   uint16_t counterLimit, uint16_t counterRemaining, uint8_t userConsent, uint16_t size,
                   Bytes primarySecurityAttributes, Bytes secondarySecurityAttributes, Bytes proprietaryTemplate,
                   Bytes proprietaryData);
    ~DOCPPrivateKey() override = default;
};

/// Control parameters of a symmetric key (adds the try counters; class bits 8B always set); the life-cycle status is 0.
class DOCPSymmetricKey : public DOCP
{
public:
    DOCPSymmetricKey(uint8_t sdoClass, uint8_t sdoId, std::string label, uint8_t tryLimit, uint8_t triesRemaining,
                     uint16_t counterLimit, uint16_t counterRemaining, uint8_t userConsent, uint16_t size,
                     Bytes primarySecurityAttributes, Bytes secondarySecurityAttributes, Bytes proprietaryTemplate,
                     Bytes proprietaryData);
    ~DOCPSymmetricKey() override = default;
};

class DOCPRsaPublicKey : public DOCPPublicKey
{
public:
    using DOCPPublicKey::DOCPPublicKey;
};
class DOCPEcPublicKey : public DOCPPublicKey
{
public:
    using DOCPPublicKey::DOCPPublicKey;
};
class DOCPRsaPrivateKey : public DOCPPrivateKey
{
public:
    using DOCPPrivateKey::DOCPPrivateKey;
};
class DOCPEcPrivateKey : public DOCPPrivateKey
{
public:
    using DOCPPrivateKey::DOCPPrivateKey;
};

/// The control parameters of a PIN or reset code, as the card reports them; made only by its decoder.
class DOCPAuthenticationObject : public DOCP
{
public:
    DOCPAuthenticationObject(uint8_t sdoClass, uint8_t sdoId, std::string label, uint8_t tryLimit,
                             uint8_t triesRemaining, uint16_t counterLimit, uint16_t counterRemaining, uint16_t size,
                             uint8_t lifeCycleStatus, Bytes primarySecurityAttributes,
                             Bytes secondarySecurityAttributes, Bytes proprietaryTemplate, Bytes proprietaryData);
    ~DOCPAuthenticationObject() override = default;
};

/// Usage parameters of an SDO: its class and identifier.
class DOUP : public iso7816::OctetString
{
public:
    DOUP(uint8_t sdoClass, uint8_t sdoId) : sdoClass(sdoClass), sdoId(sdoId) {}
    ~DOUP() override = default;
    uint8_t getSdoClass() const { return sdoClass; }
    uint8_t getSdoId() const { return sdoId; }

protected:
    uint8_t sdoClass, sdoId;
};

/// A key's usage parameters: the algorithm identifier and the key template tag of its kind.
class DOUPKey : public DOUP
{
public:
    DOUPKey(uint8_t sdoClass, uint8_t sdoId, Bytes algorithmReference)
        : DOUP(sdoClass, sdoId), algorithmReference(std::move(algorithmReference))
    {
    }
    ~DOUPKey() override = default;
    virtual int32_t getTemplateTag() const = 0;

    /// 70 { BF class id { key template { content } } }.
    Bytes wrapKeyTemplate(const Bytes& content) const;
    /// One key component inside the full nesting, for one PUT DATA.
    Bytes encodeComponent(uint8_t tag, const Bytes& value) const;
    /// 70 04 BF class id 00: erases the key's value.
    Bytes encodeEmpty() const;
    const Bytes& getAlgorithmReference() const { return algorithmReference; }

protected:
    Bytes algorithmReference;
};

class DOUPPublicKey : public DOUPKey
{
public:
    using DOUPKey::DOUPKey;
    int32_t getTemplateTag() const override { return 0x7F49; }
};

class DOUPPrivateKey : public DOUPKey
{
public:
    using DOUPKey::DOUPKey;
    int32_t getTemplateTag() const override { return 0x7F48; }
};

class DOUPRsaPublicKey : public DOUPPublicKey
{
public:
    DOUPRsaPublicKey(uint8_t sdoClass, uint8_t sdoId, Bytes algorithmReference, Bytes modulus, Bytes publicExponent);
    /// 80 algorithm and 82 exponent inside the key template; both always written.
    Bytes encodeAlgorithmAndExponent() const;
    Bytes modulus, publicExponent;
    int32_t keySizeBits;
};

class DOUPRsaPrivateKey : public DOUPPrivateKey
{
public:
    DOUPRsaPrivateKey(uint8_t sdoClass, uint8_t sdoId, Bytes algorithmReference, Bytes primeP, Bytes primeQ,
                      Bytes exponentP, Bytes exponentQ, Bytes coefficient);
    Bytes primeP, primeQ, exponentP, exponentQ, coefficient;
};

/// The domain parameters of an EC key's curve, which the usage parameters of both halves of the key carry.
struct DOUPEcDomain
{
    Bytes curveOid, prime, coefficientA, coefficientB, generator, order, cofactor;
};

class DOUPEccPublicKey : public DOUPPublicKey, public DOUPEcDomain
{
public:
    DOUPEccPublicKey(uint8_t sdoClass, uint8_t sdoId, Bytes algorithmReference, DOUPEcDomain domain, Bytes publicPoint);
    Bytes publicPoint;
};

class DOUPEccPrivateKey : public DOUPPrivateKey, public DOUPEcDomain
{
public:
    DOUPEccPrivateKey(uint8_t sdoClass, uint8_t sdoId, Bytes algorithmReference, DOUPEcDomain domain,
                      Bytes privateValue);
    Bytes privateValue;
    int32_t keySizeBits;
};

/// A symmetric key's usage parameters (no key template level in its encoding).
struct DOUPSymmetricKeyData
{
    Bytes firstKeyValue;   // 90
    Bytes thirdKeyValue;   // 92
    Bytes secondKeyValue;  // 91
    Bytes algorithmReference;
    uint8_t sdoId = 0;
    uint8_t sdoClass = 0;
    Bytes encode() const;
};

std::unique_ptr<DOUPEccPublicKey> makeEmptyDoupEcPublicKey(uint8_t sdoId);
std::unique_ptr<DOUPRsaPrivateKey> makeEmptyDoupRsaPrivateKey(uint8_t sdoId);
std::unique_ptr<DOUPEccPrivateKey> makeEmptyDoupEcPrivateKey(uint8_t sdoId);

/// Decoders of GET DATA answers; null for anything that does not match exactly.
std::unique_ptr<DOUPRsaPublicKey> decodeDoupRsaPublicKey(const Bytes& answer);
std::unique_ptr<DOUPEccPublicKey> decodeDoupEcPublicKey(const Bytes& answer);
std::unique_ptr<DOCPAuthenticationObject> decodeDocpAuthenticationObject(const Bytes& answer);

}  // namespace scframework::ias
