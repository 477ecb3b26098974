// The compact access-condition encoding and the key builds of the SDO builders.
#include "scframework/ias/SdoBuilders.h"

namespace scframework::ias {

Bytes encodeCompactSecurityAttributes(uint8_t accessMode, const std::vector<std::pair<uint8_t, uint8_t>>& pairs)
{
    Bytes out;
    out.push_back(accessMode);
    // The order of the pairs fixes the order of the condition bytes. A mode bit without a pair,
    // such as 0x80, appears in the mode byte but adds no condition.
    for (const auto& [bit, condition] : pairs)
        if (accessMode & bit) out.push_back(condition);
    return out;
}

Bytes AccessConditions::encodeWith(const std::vector<uint8_t>& modeBits) const
{
    std::vector<std::pair<uint8_t, uint8_t>> pairs;
    // Bits and conditions are matched by position, and the shorter list ends the pairing.
    for (size_t i = 0; i < modeBits.size() && i < securityConditions.size(); ++i)
        pairs.emplace_back(modeBits[i], securityConditions[i]);
    return encodeCompactSecurityAttributes(accessMode, pairs);
}

// The builder is const and its fields are copied into the object, so it can be changed and built
// again afterwards.
std::unique_ptr<DOUPRsaPublicKey> DOUPRsaPublicKeyBuilder::build() const
{
    return std::make_unique<DOUPRsaPublicKey>(sdo_class::kRsaPublicKey, sdoId, algorithmReference, modulus,
                                              publicExponent);
}

std::unique_ptr<DOUPRsaPrivateKey> DOUPRsaPrivateKeyBuilder::build() const
{
    return std::make_unique<DOUPRsaPrivateKey>(sdo_class::kRsaPrivateKey, sdoId, algorithmReference, primeP, primeQ,
                                               exponentP, exponentQ, coefficient);
}

std::unique_ptr<DOUPEccPublicKey> DOUPEcPublicKeyBuilder::build() const
{
    // domain() hands over the builder's curve parameters as one value, which the key copies.
    return std::make_unique<DOUPEccPublicKey>(sdo_class::kEcPublicKey, sdoId, algorithmReference, domain(),
                                              publicPoint);
}

std::unique_ptr<DOUPEccPrivateKey> DOUPEcPrivateKeyBuilder::build() const
{
    return std::make_unique<DOUPEccPrivateKey>(sdo_class::kEcPrivateKey, sdoId, algorithmReference, domain(),
                                               privateValue);
}

std::unique_ptr<DOUPSymmetricKeyData> DOUPSymmetricKeyBuilder::build() const
{
    // Filled member by member rather than through a constructor, so a new field of the data class
    // has to be added here by hand.
    auto data = std::make_unique<DOUPSymmetricKeyData>();
    data->firstKeyValue = firstKeyValue;
    data->thirdKeyValue = thirdKeyValue;
    data->secondKeyValue = secondKeyValue;
    data->algorithmReference = algorithmReference;
    data->sdoId = sdoId;
    data->sdoClass = sdoClass;
    return data;
}

}  // namespace scframework::ias
