// The ISO/IEC 7816-4 command classes of the system and their builders.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/iso7816/Apdu.h"

namespace scframework::iso7816 {

/// Base of the concrete commands: CLA and INS, with P1 = P2 = 00, no data and Ne 0 unless a subclass says otherwise.
class ClaInsCApdu : public CommandApdu
{
public:
    ClaInsCApdu(uint8_t cla, uint8_t ins) : m_cla(cla), m_ins(ins) {}
    uint8_t getCla() const override { return m_cla; }
    uint8_t getIns() const override { return m_ins; }
    uint8_t getP1() const override { return m_p1; }
    uint8_t getP2() const override { return m_p2; }
    size_t getNc() const override { return m_data.size(); }
    size_t getData(unsigned char* out) const override;
    size_t getNe() const override { return m_ne; }

protected:
    void setNe(size_t ne) { m_ne = ne > kMaxNe ? 0 : ne; }
    uint8_t m_cla, m_ins;
    uint8_t m_p1 = 0, m_p2 = 0;
    Bytes m_data;
    size_t m_ne = 0;
};

/// GET RESPONSE: 00 C0 00 00, Le = Ne (clause 7.6.1).
class GetResponseCApdu : public ClaInsCApdu
{
public:
    explicit GetResponseCApdu(size_t ne);
};

/// ENVELOPE: CLA C2 00 00 with one slice of an encoded command (clause 7.6.2).
class EnvelopeCApdu : public ClaInsCApdu
{
public:
    EnvelopeCApdu(uint8_t cla, const unsigned char* slice, size_t length);
};

/// GET CHALLENGE: 00 84 00 00, Le = Ne (clause 7.5.3).
class GetChallengeCApdu : public ClaInsCApdu
{
public:
    explicit GetChallengeCApdu(size_t ne);
};

/// DELETE FILE of the current file: 00 E4 00 00.
class DeleteFileCApdu : public ClaInsCApdu
{
public:
    DeleteFileCApdu();
};

/// CREATE FILE: 00 E0 00 00 with the file control parameters, or 00 E0 P1 P2 without data.
class CreateFileCApdu : public ClaInsCApdu
{
public:
    explicit CreateFileCApdu(Bytes fcp);
    CreateFileCApdu(uint8_t p1, uint8_t p2);
};

/// MANAGE SECURITY ENVIRONMENT SET: 00 22 P1 P2 with a control reference template's content (clause 7.5.11).
class MseSetCApdu : public ClaInsCApdu
{
public:
    MseSetCApdu(uint8_t p1, uint8_t p2, Bytes data);
};

/// MSE:Set AT for PACE: 00 22 C1 A4.
class MseSetPaceCApdu : public ClaInsCApdu
{
public:
    explicit MseSetPaceCApdu(Bytes data);
};

/// MSE:Set KAT: 00 22 41 A6.
class MseSetKatCApdu : public ClaInsCApdu
{
public:
    explicit MseSetKatCApdu(Bytes data);
};

/// PERFORM SECURITY OPERATION compute digital signature: 00 2A 9E 9A.
class PsoCdsCApdu : public ClaInsCApdu
{
public:
    PsoCdsCApdu(Bytes data, size_t ne);
};

/// PERFORM SECURITY OPERATION decipher: CLA 2A P1 P2 (80 86 by default). Its answer is a secret.
class PsoDecCApdu : public ClaInsCApdu
{
public:
    PsoDecCApdu(uint8_t cla, uint8_t p1, uint8_t p2, Bytes data, size_t ne);
};

/// PERFORM SECURITY OPERATION encipher: CLA 2A P1 80.
class PsoEncCApdu : public ClaInsCApdu
{
public:
    PsoEncCApdu(uint8_t cla, uint8_t p1, Bytes data, size_t ne);
};

/// Base of SELECT (clause 7.1.1): selection method in P1 and the file-occurrence bits.
class FileManagementCApdu : public ClaInsCApdu
{
public:
    FileManagementCApdu(uint8_t method, uint8_t occurrence);
    uint8_t getSelectionMethod() const { return m_p1; }
};

/// SELECT: 00 A4 method, occurrence OR response type; Ne 0 for response type 0C, else 256.
class SelectCApdu : public FileManagementCApdu
{
public:
    SelectCApdu(uint8_t method, uint8_t occurrence, uint8_t responseType);
};

class SelectByFidCApdu : public SelectCApdu
{
public:
    SelectByFidCApdu(uint8_t method, uint8_t occurrence, uint8_t responseType, uint16_t fid);
    uint16_t getFid() const { return m_fid; }

private:
    uint16_t m_fid;
};

class SelectByNameCApdu : public SelectCApdu
{
public:
    SelectByNameCApdu(uint8_t occurrence, uint8_t responseType, const Aid& aid);
};

class SelectByPathCApdu : public SelectCApdu
{
public:
    SelectByPathCApdu(uint8_t method, uint8_t occurrence, uint8_t responseType, const Path& path);
};

/// Base of GET DATA and PUT DATA: P1-P2 as one 16-bit value.
class DataObjectHandlingCApdu : public ClaInsCApdu
{
public:
    DataObjectHandlingCApdu(uint8_t cla, uint8_t ins, uint16_t p1p2);
};

/// GET DATA (clause 7.4.2): INS CA for a tag in P1-P2, CB with a tag list or raw data.
class GetDataCApdu : public DataObjectHandlingCApdu
{
public:
    GetDataCApdu(uint16_t p1p2, const TagList& tags, size_t ne);
    GetDataCApdu(uint8_t cla, uint16_t p1p2, const TagList& tags, size_t ne);
    GetDataCApdu(uint8_t cla, uint16_t p1p2, const Bytes& data, size_t ne);
    /// The INS CA form without data.
    GetDataCApdu(uint8_t cla, uint16_t p1p2, size_t ne);
};

/// PUT DATA (clause 7.4.3): INS DA for a tag, DB for raw P1-P2; CLA 10 when chained.
class PutDataCApdu : public DataObjectHandlingCApdu
{
public:
    PutDataCApdu(bool chaining, bool rawP1P2, uint16_t p1p2, Bytes data);
};

/// The largest offset a data-unit command can carry: the odd INS takes it in an offset data object 54 of at
/// most three bytes (clause 7.2.2). The even INS carries 15 bits in P1-P2, or 8 bits beside a short EF
/// identifier; larger offsets switch to the odd form, and offsets beyond this one cannot be sent at all.
constexpr size_t kMaxDataUnitOffset = 0xFFFFFF;

/// Whether READ BINARY / UPDATE BINARY at this offset must use the odd INS: asked for, or the offset does not
/// fit beside the identifier bits of P1 (bit 8 of P1 marks a short EF identifier).
bool dataUnitNeedsOddForm(bool odd, uint8_t sfi, size_t offset);

/// Base of READ BINARY and UPDATE BINARY: short EF identifier and offset (clause 7.2).
class DataUnitHandlingCApdu : public ClaInsCApdu
{
public:
    /// Throws std::out_of_range for an offset above kMaxDataUnitOffset: the command could only address
    /// another place. The builders refuse such offsets with a null command instead.
    DataUnitHandlingCApdu(uint8_t ins, const Sfi& sfi, size_t offset);
    uint8_t getSfi() const { return m_sfi; }
    size_t getOffset() const { return m_offset; }

protected:
    /// The offset data object 54 of the odd-INS form: two bytes, three above 0xFFFF.
    void appendOffsetObject();
    uint8_t m_sfi;
    size_t m_offset;
};

class ReadBinaryCApdu : public DataUnitHandlingCApdu
{
public:
    ReadBinaryCApdu(bool odd, const Sfi& sfi, size_t offset, size_t ne);
};

class UpdateBinaryCApdu : public DataUnitHandlingCApdu
{
public:
    UpdateBinaryCApdu(bool odd, const Sfi& sfi, size_t offset, Bytes data);
};

/// Base of the security commands: algorithm reference in P1, reference data qualifier in P2.
class BasicSecurityHandlingCApdu : public ClaInsCApdu
{
public:
    BasicSecurityHandlingCApdu(uint8_t cla, uint8_t ins, const AlgorithmReference& algorithm,
                               const ReferenceDataQualifier& qualifier);
};

/// VERIFY (clause 7.5.6): 00 20/21 P1 P2 with the encoding of the data element.
class VerifyCApdu : public BasicSecurityHandlingCApdu
{
public:
    VerifyCApdu(bool odd, const AlgorithmReference& algorithm, const ReferenceDataQualifier& qualifier,
                const DataElement& data);
};

/// CHANGE REFERENCE DATA (clause 7.5.7): 00 24/25 P1 P2.
class ChangeReferenceDataCApdu : public BasicSecurityHandlingCApdu
{
public:
    ChangeReferenceDataCApdu(bool odd, uint8_t p1, const ReferenceDataQualifier& qualifier, Bytes data);
};

/// RESET RETRY COUNTER (clause 7.5.10): 00 2C/2D mode P2.
class ResetRetryCounterCApdu : public BasicSecurityHandlingCApdu
{
public:
    ResetRetryCounterCApdu(uint8_t mode, const ReferenceDataQualifier& qualifier, const OctetString& data, bool odd);
    /// The form without data (P1 03).
    ResetRetryCounterCApdu(const ReferenceDataQualifier& qualifier, bool odd);
};

/// INTERNAL AUTHENTICATE (clause 7.5.2): 00 88 P1 P2.
class InternalAuthenticateCApdu : public BasicSecurityHandlingCApdu
{
public:
    InternalAuthenticateCApdu(const AlgorithmReference& algorithm, const ReferenceDataQualifier& qualifier, Bytes data,
                              size_t ne);
};

/// EXTERNAL AUTHENTICATE (clause 7.5.4): 00 82 00 P2.
class ExternalAuthenticateCApdu : public BasicSecurityHandlingCApdu
{
public:
    ExternalAuthenticateCApdu(const ReferenceDataQualifier& qualifier, Bytes data, size_t ne);
};

/// GENERAL AUTHENTICATE (clause 7.5.5): 00/10 86/87 P1 P2 with a 7C template.
class GeneralAuthenticateCApdu : public BasicSecurityHandlingCApdu
{
public:
    GeneralAuthenticateCApdu(bool odd, bool chaining, const AlgorithmReference& algorithm,
                             const ReferenceDataQualifier& qualifier, Bytes data, size_t ne);
};

// ---- builders

class FileManagementCApduBuilder
{
public:
    virtual void setSelectionMode(int p1);
    virtual void setFid(uint16_t fid);
    virtual void setAid(const Aid& aid);
    virtual void setPath(const Path& path);
    virtual void setFileOccurrence(int bits);
    /// The SELECT for what was chosen, or null for an impossible combination.
    std::unique_ptr<SelectCApdu> build() const;

protected:
    FileManagementCApduBuilder() = default;
    ~FileManagementCApduBuilder() = default;
    int m_iSelectionMethod = 0;
    int m_iOccurrence = 0;
    bool m_bNothingChosen = true;
    uint16_t m_wFid = 0;
    std::unique_ptr<Aid> m_pAid;
    std::unique_ptr<Path> m_pPath;
    int m_iResponseType = 0x0C;
};

class SelectCApduBuilder : public FileManagementCApduBuilder
{
public:
    SelectCApduBuilder() = default;
    /// Response-type bits of P2: 0C none, 04 FCP, 00 FCI, 08 FMD.
    void setResponseType(int bits) { m_iResponseType = bits; }
};

class DataObjectHandlingCApduBuilder
{
public:
    /// P1-P2 = 02 tag.
    virtual void setSimpleTlvTag(uint8_t tag);
    /// P1-P2 = 01 tag.
    virtual void setProprietaryTag(uint8_t tag);
    /// P1-P2 = the tag (one byte as 00 tag, two bytes as they are, three bytes give 0000).
    virtual void setBerTag(const BerTag& tag);
    virtual void setP1P2(uint16_t p1p2);
    virtual std::unique_ptr<CommandApdu> build() = 0;

protected:
    DataObjectHandlingCApduBuilder() = default;
    ~DataObjectHandlingCApduBuilder() = default;
    bool m_bRawP1P2 = false;
    uint16_t m_wP1P2 = 0;
};

class GetDataCApduBuilder : public DataObjectHandlingCApduBuilder
{
public:
    GetDataCApduBuilder() = default;
    ~GetDataCApduBuilder() = default;
    void setTagList(const TagList& tags) { m_pTagList = std::make_unique<TagList>(tags); }
    void setData(const Bytes& data) { m_pData = std::make_unique<Bytes>(data); }
    void setNe(size_t ne) { m_ne = ne; }
    void setCla(uint8_t cla) { m_cla = cla; }
    std::unique_ptr<CommandApdu> build() override;

private:
    std::unique_ptr<TagList> m_pTagList;
    std::unique_ptr<Bytes> m_pData;
    size_t m_ne = 256;
    uint8_t m_cla = 0;
};

class PutDataCApduBuilder : public DataObjectHandlingCApduBuilder
{
public:
    PutDataCApduBuilder() = default;
    ~PutDataCApduBuilder() = default;
    void setData(Bytes data) { m_data = std::move(data); }
    void setChaining(bool chaining) { m_bChaining = chaining; }
    std::unique_ptr<CommandApdu> build() override;

private:
    Bytes m_data;
    bool m_bChaining = false;
};

/// Builds READ BINARY and UPDATE BINARY; `build` gives null for an offset above kMaxDataUnitOffset.
class DataUnitHandlingCApduBuilder
{
public:
    virtual void setMode(bool odd);
    virtual void setSfi(const Sfi& sfi);
    virtual void setOffset(size_t offset);
    virtual std::unique_ptr<CommandApdu> build() = 0;

protected:
    DataUnitHandlingCApduBuilder() = default;
    ~DataUnitHandlingCApduBuilder() = default;
    bool m_bOdd = false;
    uint8_t m_sfi = 0;
    size_t m_offset = 0;
};

class ReadBinaryCApduBuilder : public DataUnitHandlingCApduBuilder
{
public:
    ReadBinaryCApduBuilder() = default;
    ~ReadBinaryCApduBuilder() = default;
    void setNe(size_t ne) { m_ne = ne; }
    std::unique_ptr<CommandApdu> build() override;

private:
    size_t m_ne = 256;
};

class UpdateBinaryCApduBuilder : public DataUnitHandlingCApduBuilder
{
public:
    UpdateBinaryCApduBuilder() = default;
    ~UpdateBinaryCApduBuilder() = default;
    void setData(Bytes data) { m_data = std::move(data); }
    std::unique_ptr<CommandApdu> build() override;

private:
    Bytes m_data;
};

class MseSetCApduBuilder
{
public:
    MseSetCApduBuilder() = default;
    virtual ~MseSetCApduBuilder() = default;
    /// Stores the value AND 9F.
    virtual MseSetCApduBuilder& setReferenceDataQualifier(int qualifier);
    virtual std::unique_ptr<MseSetCApdu> build() const;

    MseSetCApduBuilder& setAlgorithmReference(uint8_t reference);
    MseSetCApduBuilder& setAlgorithmLongReference(uint32_t reference);
    MseSetCApduBuilder& setP1(uint8_t p1);
    MseSetCApduBuilder& setP2(uint8_t p2);
    MseSetCApduBuilder& setKeyReferenceTag(uint8_t tag);
    MseSetCApduBuilder& setInitialValue(const std::vector<unsigned char>& value);

private:
    AlgorithmReference m_algorithm;
    AlgorithmLongReference m_longAlgorithm;
    ReferenceDataQualifier m_qualifier;
    uint8_t m_p2 = 0xB6;
    uint8_t m_p1 = 0x41;
    uint8_t m_keyReferenceTag = 0x84;
    std::vector<unsigned char> m_initialValue;
};

class PsoCdsCApduBuilder
{
public:
    std::unique_ptr<PsoCdsCApdu> build(Bytes data, size_t ne) const;
};

class PsoDecCApduBuilder
{
public:
    PsoDecCApduBuilder& setData(const Bytes& data);
    /// Data = the prefix byte followed by the bytes (the RSA decipher uses the padding-indicator byte 00).
    PsoDecCApduBuilder& setDataWithPrefix(uint8_t prefix, const Bytes& data);
    PsoDecCApduBuilder& setCla(uint8_t cla);
    PsoDecCApduBuilder& setNe(size_t ne);
    PsoDecCApduBuilder& setP1(uint8_t p1);
    PsoDecCApduBuilder& setP2(uint8_t p2);
    std::unique_ptr<PsoDecCApdu> build();

private:
    Bytes m_data;
    uint8_t m_cla = 0;
    size_t m_ne = 256;
    uint8_t m_p1 = 0x80;
    uint8_t m_p2 = 0x86;
};

class PsoEncCApduBuilder
{
public:
    PsoEncCApduBuilder& setData(const Bytes& data);
    PsoEncCApduBuilder& setCla(uint8_t cla);
    PsoEncCApduBuilder& setNe(size_t ne);
    PsoEncCApduBuilder& setP1(uint8_t p1);
    std::unique_ptr<PsoEncCApdu> build();

private:
    Bytes m_data;
    uint8_t m_cla = 0;
    size_t m_ne = 0;
    uint8_t m_p1 = 0x86;
};

class InternalAuthenticateCApduBuilder
{
public:
    void setData(const unsigned char* data, size_t length);
    void setAlgorithmReference(uint8_t reference) { m_algorithm = AlgorithmReference(reference); }
    void setReferenceDataQualifier(uint8_t qualifier) { m_qualifier = ReferenceDataQualifier(qualifier); }
    void setNe(size_t ne) { m_ne = ne; }
    std::unique_ptr<InternalAuthenticateCApdu> build();

private:
    AlgorithmReference m_algorithm;
    ReferenceDataQualifier m_qualifier;
    Bytes m_data;
    size_t m_ne = 256;
};

class ChangeReferenceDataCApduBuilder
{
public:
    void setOdd(bool odd) { m_bOdd = odd; }
    void setP1(uint8_t p1) { m_p1 = p1; }
    /// Stores the reference AND 9F.
    void setReferenceDataQualifier(int qualifier) { m_qualifier = ReferenceDataQualifier(qualifier & 0x9F); }
    void setNewValue(const OctetString& value) { m_pNewValue = std::make_unique<OctetString>(value); }
    void setOldValue(const OctetString& value) { m_pOldValue = std::make_unique<OctetString>(value); }
    /// Null when no new value is set.
    std::unique_ptr<ChangeReferenceDataCApdu> build() const;

private:
    bool m_bOdd = false;
    uint8_t m_p1 = 0;
    ReferenceDataQualifier m_qualifier;
    std::unique_ptr<OctetString> m_pNewValue;
    std::unique_ptr<OctetString> m_pOldValue;
};

class ResetRetryCounterCApduBuilder
{
public:
    void setOdd(bool odd) { m_bOdd = odd; }
    void setResetMode(uint8_t mode) { m_mode = mode; }
    void setReferenceDataQualifier(int qualifier) { m_qualifier = ReferenceDataQualifier(qualifier & 0x9F); }
    void setNewValue(const OctetString& value) { m_pNewValue = std::make_unique<OctetString>(value); }
    void setUnblockingCode(const OctetString& value) { m_pUnblockingCode = std::make_unique<OctetString>(value); }
    /// Command data given outright, in place of the unblocking code and new value.
    void setData(const Bytes& data) { m_pData = std::make_unique<Bytes>(data); }
    std::unique_ptr<ResetRetryCounterCApdu> build() const;

private:
    bool m_bOdd = false;
    uint8_t m_mode = 0;
    ReferenceDataQualifier m_qualifier;
    std::unique_ptr<OctetString> m_pNewValue;
    std::unique_ptr<OctetString> m_pUnblockingCode;
    std::unique_ptr<Bytes> m_pData;
};

class CreateFileCApduBuilder
{
public:
    void setFileControlParameters(const Bytes& fcp) { m_pFcp = std::make_unique<Bytes>(fcp); }
    void setP1P2(uint8_t p1, uint8_t p2)
    {
        m_p1 = p1;
        m_p2 = p2;
    }
    std::unique_ptr<CreateFileCApdu> build() const;

private:
    std::unique_ptr<Bytes> m_pFcp;
    uint8_t m_p1 = 0, m_p2 = 0;
};

std::unique_ptr<GetChallengeCApdu> createGetChallengeCApdu(size_t ne);

/// Process-wide algorithm references of MANAGE SECURITY ENVIRONMENT.
namespace algorithm_references {
extern const AlgorithmReference kInternalAuthenticate;        // 02
extern const AlgorithmReference kSignatureId6;                // 12
extern const AlgorithmReference kSignatureId64;               // 42
extern const AlgorithmReference kRsaDecipher;                 // 1A
extern const AlgorithmLongReference kEcInternalAuthenticate;  // FF200800
extern const AlgorithmLongReference kEcSignature1041;         // FF110800
extern const AlgorithmLongReference kEcSignature1043;         // FF130800
extern const AlgorithmLongReference kEcSignature1044;         // FF140800
extern const AlgorithmLongReference kEcSignature1045;         // FF150800
extern const AlgorithmLongReference kEcSignature1046;         // FF160800
extern const AlgorithmLongReference kEcKeyAgreement;          // FF300400
}  // namespace algorithm_references

}  // namespace scframework::iso7816
