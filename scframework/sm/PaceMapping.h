// The PACE mappings of BSI TR-03110 Part 3: generic and integrated mapping over DH and ECDH, which turn the
// nonce s into the ephemeral domain parameters of the key agreement.
#pragma once

#include <memory>
#include <vector>

#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/DomainParameter.h"
#include "scframework/framework-crypto/Key.h"
#include "scframework/sm/SecurityInfos.h"

namespace scframework::pace {

class Mapping
{
public:
    explicit Mapping(PaceProtocolInfo info) : m_info(std::move(info)) {}
    virtual ~Mapping() = default;
    /// Fills the terminal's mapping data; returns its mapping key pair (generic) or null (integrated).
    virtual std::unique_ptr<crypto::PublicKey> createMappingData(core::IntBuffer<uint8_t>& mappingData) = 0;
    /// The mapped parameters from the nonce and the mapping result (both secrets of the run, borrowed, never
    /// copied out of wiped storage); null when they cannot be built.
    virtual std::unique_ptr<crypto::DomainParameter> mapDomainParameters(
        const core::IntBuffer<uint8_t>& nonce, const core::IntBuffer<uint8_t>& mappingResult) = 0;
    virtual std::unique_ptr<crypto::PublicKey> createEphemeralKey(const crypto::DomainParameter* parameters) = 0;
    /// An agreement that borrows the key.
    virtual std::unique_ptr<crypto::KeyAgreement> createKeyAgreement(const crypto::PublicKey* key) = 0;
    /// The public-key data object 7F49 of the authentication tokens.
    virtual std::vector<uint8_t> encodePublicKey(const std::vector<uint8_t>& oid, const std::vector<uint8_t>& key) = 0;

protected:
    PaceProtocolInfo m_info;
};

class GenericMapping : public Mapping
{
public:
    using Mapping::Mapping;
    std::unique_ptr<crypto::DomainParameter> mapDomainParameters(const core::IntBuffer<uint8_t>&,
                                                                 const core::IntBuffer<uint8_t>&) override
    {
        return nullptr;
    }
};

class IntegratedMapping : public Mapping
{
public:
    using Mapping::Mapping;
    /// A fresh nonce t from the secure generator; there is no mapping key pair.
    std::unique_ptr<crypto::PublicKey> createMappingData(core::IntBuffer<uint8_t>& mappingData) override;
    /// R_p(s, t) of BSI TR-03110 Part 3 as minimal big-endian bytes; empty for a nonce of another size.
    virtual core::IntBuffer<uint8_t> pseudoRandom(const core::IntBuffer<uint8_t>& s, const core::IntBuffer<uint8_t>& t,
                                                  int cipherType, const crypto::BigInteger& p);
};

/// The key agreement of a mapping over a DH group: ephemeral keys and agreements of DH, and the public key as
/// 7F49 { 06 oid, 84 value }.
template <class MappingKind>
class DhGroupMapping : public MappingKind
{
public:
    using MappingKind::MappingKind;
    std::unique_ptr<crypto::PublicKey> createEphemeralKey(const crypto::DomainParameter* parameters) override;
    std::unique_ptr<crypto::KeyAgreement> createKeyAgreement(const crypto::PublicKey* key) override;
    std::vector<uint8_t> encodePublicKey(const std::vector<uint8_t>& oid, const std::vector<uint8_t>& key) override;
};

/// The key agreement of a mapping over an elliptic curve: ephemeral keys and agreements of ECDH, and the public
/// key as 7F49 { 06 oid, 86 point }.
template <class MappingKind>
class EcGroupMapping : public MappingKind
{
public:
    using MappingKind::MappingKind;
    std::unique_ptr<crypto::PublicKey> createEphemeralKey(const crypto::DomainParameter* parameters) override;
    std::unique_ptr<crypto::KeyAgreement> createKeyAgreement(const crypto::PublicKey* key) override;
    std::vector<uint8_t> encodePublicKey(const std::vector<uint8_t>& oid, const std::vector<uint8_t>& key) override;
};

// The four mappings are defined in PaceMapping.cpp, which instantiates the group templates for them.
extern template class DhGroupMapping<GenericMapping>;
extern template class EcGroupMapping<GenericMapping>;
extern template class DhGroupMapping<IntegratedMapping>;
extern template class EcGroupMapping<IntegratedMapping>;

class GenericDHMapping : public DhGroupMapping<GenericMapping>
{
public:
    using DhGroupMapping::DhGroupMapping;
    std::unique_ptr<crypto::PublicKey> createMappingData(core::IntBuffer<uint8_t>& mappingData) override;
    std::unique_ptr<crypto::DomainParameter> mapDomainParameters(const core::IntBuffer<uint8_t>& nonce,
                                                                 const core::IntBuffer<uint8_t>& sharedSecret) override;
};

class GenericECDHMapping : public EcGroupMapping<GenericMapping>
{
public:
    using EcGroupMapping::EcGroupMapping;
    std::unique_ptr<crypto::PublicKey> createMappingData(core::IntBuffer<uint8_t>& mappingData) override;
    std::unique_ptr<crypto::DomainParameter> mapDomainParameters(const core::IntBuffer<uint8_t>& nonce,
                                                                 const core::IntBuffer<uint8_t>& sharedPoint) override;
};

class IntegratedDHMapping : public DhGroupMapping<IntegratedMapping>
{
public:
    using DhGroupMapping::DhGroupMapping;
    std::unique_ptr<crypto::DomainParameter> mapDomainParameters(const core::IntBuffer<uint8_t>& nonce,
                                                                 const core::IntBuffer<uint8_t>& t) override;
};

class IntegratedECDHMapping : public EcGroupMapping<IntegratedMapping>
{
public:
    using EcGroupMapping::EcGroupMapping;
    std::unique_ptr<crypto::DomainParameter> mapDomainParameters(const core::IntBuffer<uint8_t>& nonce,
                                                                 const core::IntBuffer<uint8_t>& t) override;
    /// The point encoding f_G (simplified SWU for p = 3 mod 4); (0, 0) when it gives no point of the curve.
    crypto::ECPoint encodePoint(const core::IntBuffer<uint8_t>& x);
};

/// The mapping of a PACE object identifier; empty for any other.
std::unique_ptr<Mapping> createMapping(PaceProtocolInfo info);
/// 7F49 { 06 oid, 86 point }.
std::vector<uint8_t> encodeEcPublicKeyObject(const std::vector<uint8_t>& oid, const std::vector<uint8_t>& point);
/// 7F49 { 06 oid, 84 value }; empty when it would exceed 1024 bytes.
std::vector<uint8_t> encodeDhPublicKeyObject(const std::vector<uint8_t>& oid, const std::vector<uint8_t>& value);

}  // namespace scframework::pace
