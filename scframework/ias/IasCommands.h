// The command APDUs that only the IAS-ECC card object sends: MSE SET for a key-specific challenge, GENERATE KEY
// PAIR of an SDO and GET DATA with an extended header list.
#pragma once

#include <cstdint>
#include <memory>

#include "scframework/iso7816/CommandApdus.h"

namespace scframework::iso7816 {

/// MSE SET for authentication: 00 22 81 A4, data 80 01 algorithm 83 01 key reference.
class MseSetAuthenticationProtocolCApdu : public ClaInsCApdu
{
public:
    MseSetAuthenticationProtocolCApdu(const AlgorithmReference& algorithm, const ReferenceDataQualifier& qualifier);
};

class MseSetAuthenticationProtocolCApduBuilder
{
public:
    explicit MseSetAuthenticationProtocolCApduBuilder(const AlgorithmReference& algorithm) : m_algorithm(algorithm) {}
    virtual ~MseSetAuthenticationProtocolCApduBuilder() = default;
    /// Keeps bits 9F of the reference.
    virtual MseSetAuthenticationProtocolCApduBuilder& setReferenceDataQualifier(int reference);
    virtual std::unique_ptr<MseSetAuthenticationProtocolCApdu> build() const;

private:
    AlgorithmReference m_algorithm;
    ReferenceDataQualifier m_qualifier;
};

}  // namespace scframework::iso7816

namespace scframework::ias {

/// GENERATE ASYMMETRIC KEY PAIR of an SDO: 00 47 00 00 05 70 03 BF class id, Ne 256.
class GenerateKeyPairCApdu : public iso7816::ClaInsCApdu
{
public:
    GenerateKeyPairCApdu(uint8_t sdoClass, uint8_t sdoId);
    uint8_t getSdoClass() const { return m_sdoClass; }
    uint8_t getSdoId() const { return m_sdoId; }

private:
    uint8_t m_sdoClass, m_sdoId;
};

/// GET DATA of part of an SDO: 00 CB 3F FF with an extended header list (ISO/IEC 7816-4 clause 8.5.1).
class GetDataSdoCApdu : public iso7816::ClaInsCApdu
{
public:
    GetDataSdoCApdu(iso7816::Bytes headerList, size_t ne);
};

class GetDataSdoCApduBuilder
{
public:
    /// The key template of a key SDO (7F48 private, 7F49 public, 7B for class FB, 7F41 otherwise).
    GetDataSdoCApduBuilder& setKeyHeaderList(uint8_t sdoClass, uint8_t sdoId);
    /// The control parameters (A0) of a PIN or reset-code SDO.
    GetDataSdoCApduBuilder& setAuthObjectHeaderList(uint8_t sdoClass, uint8_t sdoId);
    GetDataSdoCApduBuilder& setNe(size_t ne)
    {
        m_ne = ne;
        return *this;
    }
    /// Moves the header list into the command.
    std::unique_ptr<GetDataSdoCApdu> build();

private:
    iso7816::Bytes m_headerList;
    size_t m_ne = 256;
};

}  // namespace scframework::ias
