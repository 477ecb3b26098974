// The ISO/IEC 7816-4 command classes and builders.
#include "scframework/iso7816/CommandApdus.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace scframework::iso7816 {

namespace {

// Turns typed parameters into the fields of ISO/IEC 7816-4 command APDUs. Constructors fix CLA and
// INS through ClaInsCApdu, then fill P1, P2, the data field and Ne, which the base class's getters
// hand to whoever encodes the command. Builders collect optional settings first and choose the
// command form only in build, some returning null for settings that fit no command. Commands that
// carry secrets also set a sensitivity flag. For reads and updates, the offset and short EF
// identifier decide between the even and odd INS, and the constructors repeat that decision even
// when a builder has already made it.
Bytes concat(std::initializer_list<std::pair<const unsigned char*, size_t>> parts)
{
    size_t total = 0;
    for (const auto& p : parts) total += p.second;
    Bytes out(total);
    size_t n = 0;
    for (const auto& p : parts) {
        // An empty part may come with a null pointer, which memcpy must not receive even for zero
        // bytes.
        if (p.second > 0) std::memcpy(out.data() + n, p.first, p.second);
        n += p.second;
    }
    return out;
}

}  // namespace

// Writes without a bound, so the caller's buffer must hold at least getNc() bytes. An empty data
// field leaves the buffer untouched and gives 0, which also permits a null pointer there.
size_t ClaInsCApdu::getData(unsigned char* out) const
{
    if (m_data.size() > 0) std::memcpy(out, m_data.data(), m_data.size());
    return m_data.size();
}

GetResponseCApdu::GetResponseCApdu(size_t ne) : ClaInsCApdu(0x00, 0xC0)
{
    // setNe turns a value above kMaxNe into 0 rather than clamping it, so an oversized request
    // asks for no response data at all. This holds for each constructor here that goes through
    // setNe.
    setNe(ne);
}

EnvelopeCApdu::EnvelopeCApdu(uint8_t cla, const unsigned char* slice, size_t length) : ClaInsCApdu(cla, 0xC2)
{
    // A null or empty slice leaves the data field empty, giving an ENVELOPE without command data.
    if (slice && length > 0) m_data = Bytes(slice, length);
}

GetChallengeCApdu::GetChallengeCApdu(size_t ne) : ClaInsCApdu(0x00, 0x84)
{
    setNe(ne);
}

DeleteFileCApdu::DeleteFileCApdu() : ClaInsCApdu(0x00, 0xE4) {}

CreateFileCApdu::CreateFileCApdu(Bytes fcp) : ClaInsCApdu(0x00, 0xE0)
{
    m_data = std::move(fcp);
}

CreateFileCApdu::CreateFileCApdu(uint8_t p1, uint8_t p2) : ClaInsCApdu(0x00, 0xE0)
{
    m_p1 = p1;
    m_p2 = p2;
}

MseSetCApdu::MseSetCApdu(uint8_t p1, uint8_t p2, Bytes data) : ClaInsCApdu(0x00, 0x22)
{
    m_p1 = p1;
    m_p2 = p2;
    m_data = std::move(data);
}

// P1-P2 is fixed here, so the caller passes only the content of the template. MseSetCApdu is the
// form with free P1-P2.
MseSetPaceCApdu::MseSetPaceCApdu(Bytes data) : ClaInsCApdu(0x00, 0x22)
{
    m_p1 = 0xC1;
    m_p2 = 0xA4;
    m_data = std::move(data);
}

MseSetKatCApdu::MseSetKatCApdu(Bytes data) : ClaInsCApdu(0x00, 0x22)
{
    m_p1 = 0x41;
    m_p2 = 0xA6;
    m_data = std::move(data);
    // Key agreement material: kept out of traces.
    m_bSensitiveCommandData = true;
}

PsoCdsCApdu::PsoCdsCApdu(Bytes data, size_t ne) : ClaInsCApdu(0x00, 0x2A)
{
    // In this command P1 is the tag of the object wanted back and P2 the tag of the object sent:
    // 9E is the digital signature, 9A the data to be signed.
    m_p1 = 0x9E;
    m_p2 = 0x9A;
    m_data = std::move(data);
    setNe(ne);
}

PsoDecCApdu::PsoDecCApdu(uint8_t cla, uint8_t p1, uint8_t p2, Bytes data, size_t ne) : ClaInsCApdu(cla, 0x2A)
{
    m_p1 = p1;
    m_p2 = p2;
    m_data = std::move(data);
    setNe(ne);
    // The plaintext or agreed secret the card returns never reaches a trace.
    m_bSensitiveResponseData = true;
}

PsoEncCApdu::PsoEncCApdu(uint8_t cla, uint8_t p1, Bytes data, size_t ne) : ClaInsCApdu(cla, 0x2A)
{
    // The reverse of the decipher defaults: P2 80 says that plain data goes in, and P1 names the
    // form of the cryptogram that comes back.
    m_p1 = p1;
    m_p2 = 0x80;
    m_data = std::move(data);
    setNe(ne);
}

FileManagementCApdu::FileManagementCApdu(uint8_t method, uint8_t occurrence) : ClaInsCApdu(0x00, 0xA4)
{
    m_p1 = method;
    m_p2 = occurrence;
}

SelectCApdu::SelectCApdu(uint8_t method, uint8_t occurrence, uint8_t responseType)
    : FileManagementCApdu(method, occurrence)
{
    // Replaces the P2 stored by the base constructor, since both fields share that byte.
    // Occurrence 02 with response type 04 gives P2 06 and Ne 256; with response type 0C it gives
    // P2 0E and Ne 0.
    m_p2 = static_cast<uint8_t>(occurrence | responseType);
    m_ne = responseType == 0x0C ? 0 : 256;
}

SelectByFidCApdu::SelectByFidCApdu(uint8_t method, uint8_t occurrence, uint8_t responseType, uint16_t fid)
    : SelectCApdu(method, occurrence, responseType), m_fid(fid)
{
    // The file identifier goes out high byte first whatever the host's byte order: 0x3F00 becomes
    // 3F 00.
    const unsigned char bytes[2] = {static_cast<unsigned char>(fid >> 8), static_cast<unsigned char>(fid)};
    m_data = Bytes(bytes, 2);
}

// Selection by name has a single method, 04, so unlike the file identifier and path forms it takes
// no method argument.
SelectByNameCApdu::SelectByNameCApdu(uint8_t occurrence, uint8_t responseType, const Aid& aid)
    : SelectCApdu(0x04, occurrence, responseType)
{
    m_data = Bytes(aid);
}

SelectByPathCApdu::SelectByPathCApdu(uint8_t method, uint8_t occurrence, uint8_t responseType, const Path& path)
    : SelectCApdu(method, occurrence, responseType)
{
    m_data = Bytes(path);
}

DataObjectHandlingCApdu::DataObjectHandlingCApdu(uint8_t cla, uint8_t ins, uint16_t p1p2) : ClaInsCApdu(cla, ins)
{
    // The high byte becomes P1 and the low byte P2, so 0x3FFF is sent as 3F FF.
    m_p1 = static_cast<uint8_t>(p1p2 >> 8);
    m_p2 = static_cast<uint8_t>(p1p2);
}

GetDataCApdu::GetDataCApdu(uint16_t p1p2, const TagList& tags, size_t ne) : GetDataCApdu(0x00, p1p2, tags, ne) {}

GetDataCApdu::GetDataCApdu(uint8_t cla, uint16_t p1p2, const TagList& tags, size_t ne)
    : DataObjectHandlingCApdu(cla, 0xCB, p1p2)
{
    m_data = tags.getEncoded();
    setNe(ne);
}

// Sends the bytes as they are under INS CB, for callers that have already encoded their request;
// the TagList overloads do the encoding themselves.
GetDataCApdu::GetDataCApdu(uint8_t cla, uint16_t p1p2, const Bytes& data, size_t ne)
    : DataObjectHandlingCApdu(cla, 0xCB, p1p2)
{
    m_data = data;
    setNe(ne);
}

GetDataCApdu::GetDataCApdu(uint8_t cla, uint16_t p1p2, size_t ne) : DataObjectHandlingCApdu(cla, 0xCA, p1p2)
{
    setNe(ne);
}

// CLA 10 carries the chaining bit, which tells the card that more commands of the same chain
// follow. The last command of a chain must therefore be built with chaining off.
PutDataCApdu::PutDataCApdu(bool chaining, bool rawP1P2, uint16_t p1p2, Bytes data)
    : DataObjectHandlingCApdu(chaining ? 0x10 : 0x00, rawP1P2 ? 0xDB : 0xDA, p1p2)
{
    m_data = std::move(data);
}

// With short EF identifier 5, offset 255 still fits the even form and 256 does not. Without an
// identifier 0x7FFF fits as P1 7F, P2 FF, while 0x8000 would set bit 8 of P1 and be read as an
// identifier.
bool dataUnitNeedsOddForm(bool odd, uint8_t sfi, size_t offset)
{
    return odd || (sfi != 0 && offset >= 256) || (sfi == 0 && offset >= 0x8000);
}

DataUnitHandlingCApdu::DataUnitHandlingCApdu(uint8_t ins, const Sfi& sfi, size_t offset)
    : ClaInsCApdu(0x00, ins), m_sfi(sfi.getValue()), m_offset(offset)
{
    // Must come before any encoding, because the offset object keeps only 24 bits: 0x1000005 would
    // otherwise go out as 54 03 00 00 05 and address offset 5.
    if (offset > kMaxDataUnitOffset) throw std::out_of_range("data-unit offset beyond what a command can address");
    // An identifier of 0 means the current file and leaves bit 8 clear; identifier 5 gives 85.
    const uint8_t sfiBits = m_sfi ? static_cast<uint8_t>(0x80 | m_sfi) : 0x00;
    if ((ins & 1) == 0) {
        // Only reached with an offset that fits (dataUnitNeedsOddForm): below 256 beside an identifier,
        // below 32768 without one.
        m_p1 = static_cast<uint8_t>(sfiBits | (offset >> 8));
        m_p2 = static_cast<uint8_t>(offset & 0xFF);
    } else {
        m_p1 = sfiBits;
        m_p2 = 0x00;
    }
}

// Offset 5 gives 54 02 00 05, 0x1234 gives 54 02 12 34 and 0x012345 gives 54 03 01 23 45. The
// five-byte array suffices because the constructor has already refused offsets above three bytes.
// The object is added behind whatever data the command holds.
void DataUnitHandlingCApdu::appendOffsetObject()
{
    unsigned char object[5] = {0x54, 0x02};
    size_t n = 2;
    if (m_offset > 0xFFFF) {
        object[1] = 0x03;
        object[n++] = static_cast<unsigned char>(m_offset >> 16);
    }
    object[n++] = static_cast<unsigned char>(m_offset >> 8);
    object[n++] = static_cast<unsigned char>(m_offset);
    m_data = concat({{m_data.data(), m_data.size()}, {object, n}});
}

ReadBinaryCApdu::ReadBinaryCApdu(bool odd, const Sfi& sfi, size_t offset, size_t ne)
    : DataUnitHandlingCApdu(dataUnitNeedsOddForm(odd, sfi.getValue(), offset) ? 0xB1 : 0xB0, sfi, offset)
{
    // Tests the INS that was really chosen, not the odd argument, because the offset alone can
    // force the odd form.
    if (m_ins & 1) appendOffsetObject();
    setNe(ne);
}

UpdateBinaryCApdu::UpdateBinaryCApdu(bool odd, const Sfi& sfi, size_t offset, Bytes data)
    : DataUnitHandlingCApdu(dataUnitNeedsOddForm(odd, sfi.getValue(), offset) ? 0xD7 : 0xD6, sfi, offset)
{
    // The even form has the offset in P1-P2, so the data field is the plain content with no
    // wrapping.
    if ((m_ins & 1) == 0) {
        m_data = std::move(data);
        return;
    }
    // The offset object has to be in place before the content is added, as the card expects 54
    // ahead of 53. Writing AA BB CC at 0x8000 gives the data field 54 02 80 00 53 03 AA BB CC.
    appendOffsetObject();
    // Discretionary data object 53 carries the bytes in the odd form.
    const DiscretionaryDo wrapped(data.data(), data.size());
    const Bytes encoded = wrapped.getEncoded();
    m_data = concat({{m_data.data(), m_data.size()}, {encoded.data(), encoded.size()}});
}

BasicSecurityHandlingCApdu::BasicSecurityHandlingCApdu(uint8_t cla, uint8_t ins, const AlgorithmReference& algorithm,
                                                       const ReferenceDataQualifier& qualifier)
    : ClaInsCApdu(cla, ins)
{
    m_p1 = algorithm.getValue();
    m_p2 = qualifier.getValue();
}

// The data field holds what the cardholder or caller proves knowledge of, so it is flagged
// sensitive. The odd INS changes only the instruction byte here; the encoding must already suit
// it.
VerifyCApdu::VerifyCApdu(bool odd, const AlgorithmReference& algorithm, const ReferenceDataQualifier& qualifier,
                         const DataElement& data)
    : BasicSecurityHandlingCApdu(0x00, odd ? 0x21 : 0x20, algorithm, qualifier)
{
    m_data = data.getEncoded();
    m_bSensitiveCommandData = true;
}

// P1 is passed through AlgorithmReference only because the base constructor takes that type. The
// data field is expected ready joined, as ChangeReferenceDataCApduBuilder::build does it.
ChangeReferenceDataCApdu::ChangeReferenceDataCApdu(bool odd, uint8_t p1, const ReferenceDataQualifier& qualifier,
                                                   Bytes data)
    : BasicSecurityHandlingCApdu(0x00, odd ? 0x25 : 0x24, AlgorithmReference(p1), qualifier)
{
    m_data = std::move(data);
    m_bSensitiveCommandData = true;
}

ResetRetryCounterCApdu::ResetRetryCounterCApdu(uint8_t mode, const ReferenceDataQualifier& qualifier,
                                               const OctetString& data, bool odd)
    : BasicSecurityHandlingCApdu(0x00, odd ? 0x2D : 0x2C, AlgorithmReference(mode), qualifier)
{
    m_data = Bytes(data);
    m_bSensitiveCommandData = true;
}

// Mode 03 is fixed because this form sends neither an unblocking code nor a new value.
ResetRetryCounterCApdu::ResetRetryCounterCApdu(const ReferenceDataQualifier& qualifier, bool odd)
    : BasicSecurityHandlingCApdu(0x00, odd ? 0x2D : 0x2C, AlgorithmReference(0x03), qualifier)
{
    m_bSensitiveCommandData = true;
}

InternalAuthenticateCApdu::InternalAuthenticateCApdu(const AlgorithmReference& algorithm,
                                                     const ReferenceDataQualifier& qualifier, Bytes data, size_t ne)
    : BasicSecurityHandlingCApdu(0x00, 0x88, algorithm, qualifier)
{
    m_data = std::move(data);
    setNe(ne);
}

// P1 is fixed at 00, so the caller has no way to name an algorithm in this command.
ExternalAuthenticateCApdu::ExternalAuthenticateCApdu(const ReferenceDataQualifier& qualifier, Bytes data, size_t ne)
    : BasicSecurityHandlingCApdu(0x00, 0x82, AlgorithmReference(0), qualifier)
{
    m_data = std::move(data);
    setNe(ne);
}

GeneralAuthenticateCApdu::GeneralAuthenticateCApdu(bool odd, bool chaining, const AlgorithmReference& algorithm,
                                                   const ReferenceDataQualifier& qualifier, Bytes data, size_t ne)
    : BasicSecurityHandlingCApdu(chaining ? 0x10 : 0x00, odd ? 0x87 : 0x86, algorithm, qualifier)
{
    m_data = std::move(data);
    setNe(ne);
}

// ---- builders

void FileManagementCApduBuilder::setSelectionMode(int p1)
{
    m_iSelectionMethod = p1;
}

void FileManagementCApduBuilder::setFid(uint16_t fid)
{
    m_wFid = fid;
    m_bNothingChosen = false;
    // Methods 0 to 2 go with a file identifier, so a mode of 1 or 2 set earlier survives. A method
    // left by setAid or setPath falls back to 0, which makes the latest target win.
    if (m_iSelectionMethod > 2) m_iSelectionMethod = 0;
}

void FileManagementCApduBuilder::setAid(const Aid& aid)
{
    m_pAid = std::make_unique<Aid>(aid);
    // Overrides any earlier method, since 4 is the one that build accepts with an application
    // identifier.
    m_iSelectionMethod = 4;
    m_bNothingChosen = false;
}

void FileManagementCApduBuilder::setPath(const Path& path)
{
    m_pPath = std::make_unique<Path>(path);
    // A method of 9 chosen earlier is kept; any other becomes 8.
    if (m_iSelectionMethod != 8 && m_iSelectionMethod != 9) m_iSelectionMethod = 8;
    m_bNothingChosen = false;
}

void FileManagementCApduBuilder::setFileOccurrence(int bits)
{
    m_iOccurrence = bits;
}

std::unique_ptr<SelectCApdu> FileManagementCApduBuilder::build() const
{
    const auto method = static_cast<uint8_t>(m_iSelectionMethod);
    const auto occurrence = static_cast<uint8_t>(m_iOccurrence);
    const auto responseType = static_cast<uint8_t>(m_iResponseType);
    // With no target chosen, only methods 0 and 3 with occurrence 0 make a valid SELECT, and it
    // carries no data.
    if (m_bNothingChosen && (m_iSelectionMethod == 0 || m_iSelectionMethod == 3) && m_iOccurrence == 0)
        return std::make_unique<SelectCApdu>(method, occurrence, responseType);
    if (!m_bNothingChosen && m_iSelectionMethod >= 0 && m_iSelectionMethod <= 2)
        return std::make_unique<SelectByFidCApdu>(method, occurrence, responseType, m_wFid);
    if (m_iSelectionMethod == 4 && m_pAid)
        return std::make_unique<SelectByNameCApdu>(occurrence, responseType, *m_pAid);
    if ((m_iSelectionMethod == 8 || m_iSelectionMethod == 9) && m_pPath)
        return std::make_unique<SelectByPathCApdu>(method, occurrence, responseType, *m_pPath);
    // Reached when method and target disagree, for example method 4 without an application
    // identifier, or method 3 after setFid. Callers must check for null.
    return nullptr;
}

void DataObjectHandlingCApduBuilder::setSimpleTlvTag(uint8_t tag)
{
    m_bRawP1P2 = false;
    // Tag 0x45 becomes P1-P2 0245. Clearing the raw flag also makes build use INS CA or DA instead
    // of CB or DB.
    m_wP1P2 = static_cast<uint16_t>(0x0200 | tag);
}

void DataObjectHandlingCApduBuilder::setProprietaryTag(uint8_t tag)
{
    m_bRawP1P2 = false;
    m_wP1P2 = static_cast<uint16_t>(0x0100 | tag);
}

void DataObjectHandlingCApduBuilder::setBerTag(const BerTag& tag)
{
    m_bRawP1P2 = false;
    // P1-P2 has room for two tag bytes: 5A gives 005A and 5F50 stays 5F50. A longer tag gives 0000
    // and is not kept anywhere else in the builder.
    m_wP1P2 = tag.getLength() <= 2 ? static_cast<uint16_t>(tag.getValue()) : 0;
}

void DataObjectHandlingCApduBuilder::setP1P2(uint16_t p1p2)
{
    // The raw flag switches GET DATA to INS CB, where the request travels in the data field, and
    // PUT DATA to INS DB. A later tag setter switches back.
    m_bRawP1P2 = true;
    m_wP1P2 = p1p2;
}

std::unique_ptr<CommandApdu> GetDataCApduBuilder::build()
{
    // Without raw P1-P2 the tag there is the whole request, so a tag list or data set on the
    // builder is ignored. In the raw form a tag list takes precedence over data, and with neither
    // the encoding of an empty list is sent.
    if (!m_bRawP1P2) return std::make_unique<GetDataCApdu>(m_cla, m_wP1P2, m_ne);
    if (m_pTagList) return std::make_unique<GetDataCApdu>(m_cla, m_wP1P2, *m_pTagList, m_ne);
    if (m_pData) return std::make_unique<GetDataCApdu>(m_cla, m_wP1P2, *m_pData, m_ne);
    return std::make_unique<GetDataCApdu>(m_cla, m_wP1P2, TagList(), m_ne);
}

std::unique_ptr<CommandApdu> PutDataCApduBuilder::build()
{
    return std::make_unique<PutDataCApdu>(m_bChaining, m_bRawP1P2, m_wP1P2, m_data);
}

void DataUnitHandlingCApduBuilder::setMode(bool odd)
{
    m_bOdd = odd;
}

void DataUnitHandlingCApduBuilder::setSfi(const Sfi& sfi)
{
    m_sfi = sfi.getValue();
    // Setting the identifier and setting the offset both make this check, so their order does not
    // matter. The flag is only raised here; a smaller offset set later does not lower it, and
    // setMode(false) does.
    if (m_sfi != 0 && m_offset >= 256) m_bOdd = true;
}

void DataUnitHandlingCApduBuilder::setOffset(size_t offset)
{
    m_offset = offset;
    if (offset >= 256 && m_sfi != 0) m_bOdd = true;
}

std::unique_ptr<CommandApdu> ReadBinaryCApduBuilder::build()
{
    // Checked first because the constructor would throw for such an offset; callers of the builder
    // get null instead.
    if (m_offset > kMaxDataUnitOffset) return nullptr;
    return std::make_unique<ReadBinaryCApdu>(m_bOdd, Sfi(m_sfi), m_offset, m_ne);
}

std::unique_ptr<CommandApdu> UpdateBinaryCApduBuilder::build()
{
    if (m_offset > kMaxDataUnitOffset) return nullptr;
    // The odd flag is only a request: the constructor decides again from identifier and offset.
    // The content is moved into the command, so setData is needed before building another one. A
    // refused offset returns earlier and leaves the content in place.
    return std::make_unique<UpdateBinaryCApdu>(m_bOdd, Sfi(m_sfi), m_offset, std::move(m_data));
}

MseSetCApduBuilder& MseSetCApduBuilder::setReferenceDataQualifier(int qualifier)
{
    // The mask clears the bits 0x60, so 0xE1 is stored as 0x81.
    m_qualifier = ReferenceDataQualifier(static_cast<uint8_t>(qualifier & 0x9F));
    return *this;
}

MseSetCApduBuilder& MseSetCApduBuilder::setAlgorithmReference(uint8_t reference)
{
    m_algorithm = AlgorithmReference(reference);
    // The short and long references exclude each other: each setter zeroes the other, so the last
    // call decides which form build writes.
    m_longAlgorithm = AlgorithmLongReference(0);
    return *this;
}

MseSetCApduBuilder& MseSetCApduBuilder::setAlgorithmLongReference(uint32_t reference)
{
    m_longAlgorithm = AlgorithmLongReference(reference);
    m_algorithm = AlgorithmReference(0);
    return *this;
}

MseSetCApduBuilder& MseSetCApduBuilder::setP1(uint8_t p1)
{
    m_p1 = p1;
    return *this;
}

MseSetCApduBuilder& MseSetCApduBuilder::setP2(uint8_t p2)
{
    m_p2 = p2;
    return *this;
}

MseSetCApduBuilder& MseSetCApduBuilder::setKeyReferenceTag(uint8_t tag)
{
    m_keyReferenceTag = tag;
    return *this;
}

MseSetCApduBuilder& MseSetCApduBuilder::setInitialValue(const std::vector<unsigned char>& value)
{
    m_initialValue = value;
    return *this;
}

// Writes the data field as a series of tagged objects: 80 with the algorithm, the key reference
// tag with the qualifier, then 87 with the initial value if there is one. The builder keeps its
// settings and can build again.
std::unique_ptr<MseSetCApdu> MseSetCApduBuilder::build() const
{
    std::vector<unsigned char> data;
    const uint32_t longRef = m_longAlgorithm.getValue();
    // The long form needs a nonzero long reference and a zero short one; if both are zero, 80 01
    // 00 is written.
    if (longRef != 0 && m_algorithm.getValue() == 0) {
        if (longRef < 0xFF) {
            data.insert(data.end(), {0x80, 0x01, static_cast<unsigned char>(longRef)});
        } else {
            data.insert(data.end(), {0x80, 0x04});
            // Appends the four bytes high byte first, with shifts of 24, 16, 8 and 0: 0xFF110800
            // is sent as 80 04 FF 11 08 00.
            for (int i = 0; i < 4; ++i) data.push_back(static_cast<unsigned char>(longRef >> (24 - 8 * i)));
        }
    } else {
        data.insert(data.end(), {0x80, 0x01, m_algorithm.getValue()});
    }
    data.insert(data.end(), {m_keyReferenceTag, 0x01, m_qualifier.getValue()});
    const bool hasInitialValue = !m_initialValue.empty();
    if (hasInitialValue) {
        // Values of 128 bytes or more get a well-formed BER length rather than a byte that would misread.
        unsigned char field[3];
        // A 16-byte value gets the single length byte 10, and one of 200 bytes gets 81 C8. The
        // three-byte field has room for forms up to 82 and two length bytes.
        const size_t fieldSize = encodeBerLength(m_initialValue.size(), field);
        data.push_back(0x87);
        data.insert(data.end(), field, field + fieldSize);
        data.insert(data.end(), m_initialValue.begin(), m_initialValue.end());
    }
    auto command = std::make_unique<MseSetCApdu>(m_p1, m_p2, Bytes(data));
    // An initial value may be key material.
    if (hasInitialValue) command->setCommandDataSensitive(true);
    // Clears the working copy, which may contain the initial value. It has to stay after the
    // command is built from this buffer, or the command would carry zeros.
    std::fill(data.begin(), data.end(), 0);
    return command;
}

std::unique_ptr<PsoCdsCApdu> PsoCdsCApduBuilder::build(Bytes data, size_t ne) const
{
    return std::make_unique<PsoCdsCApdu>(std::move(data), ne);
}

PsoDecCApduBuilder& PsoDecCApduBuilder::setData(const Bytes& data)
{
    m_data = data;
    return *this;
}

PsoDecCApduBuilder& PsoDecCApduBuilder::setDataWithPrefix(uint8_t prefix, const Bytes& data)
{
    const unsigned char p[1] = {prefix};
    // Prefix 00 with data AA BB gives 00 AA BB. This replaces data set earlier, just as setData
    // does.
    m_data = concat({{p, 1}, {data.data(), data.size()}});
    return *this;
}

PsoDecCApduBuilder& PsoDecCApduBuilder::setCla(uint8_t cla)
{
    m_cla = cla;
    return *this;
}

PsoDecCApduBuilder& PsoDecCApduBuilder::setNe(size_t ne)
{
    m_ne = ne;
    return *this;
}

PsoDecCApduBuilder& PsoDecCApduBuilder::setP1(uint8_t p1)
{
    m_p1 = p1;
    return *this;
}

PsoDecCApduBuilder& PsoDecCApduBuilder::setP2(uint8_t p2)
{
    m_p2 = p2;
    return *this;
}

std::unique_ptr<PsoDecCApdu> PsoDecCApduBuilder::build()
{
    return std::make_unique<PsoDecCApdu>(m_cla, m_p1, m_p2, m_data, m_ne);
}

PsoEncCApduBuilder& PsoEncCApduBuilder::setData(const Bytes& data)
{
    m_data = data;
    return *this;
}

PsoEncCApduBuilder& PsoEncCApduBuilder::setCla(uint8_t cla)
{
    m_cla = cla;
    return *this;
}

PsoEncCApduBuilder& PsoEncCApduBuilder::setNe(size_t ne)
{
    m_ne = ne;
    return *this;
}

PsoEncCApduBuilder& PsoEncCApduBuilder::setP1(uint8_t p1)
{
    m_p1 = p1;
    return *this;
}

std::unique_ptr<PsoEncCApdu> PsoEncCApduBuilder::build()
{
    // Ne starts at 0 in this builder, unlike the 256 of the decipher builder, so a caller who
    // wants the cryptogram returned sets it first.
    return std::make_unique<PsoEncCApdu>(m_cla, m_p1, m_data, m_ne);
}

void InternalAuthenticateCApduBuilder::setData(const unsigned char* data, size_t length)
{
    // A null pointer or zero length clears data set earlier instead of keeping it.
    m_data = data && length > 0 ? Bytes(data, length) : Bytes();
}

std::unique_ptr<InternalAuthenticateCApdu> InternalAuthenticateCApduBuilder::build()
{
    return std::make_unique<InternalAuthenticateCApdu>(m_algorithm, m_qualifier, m_data, m_ne);
}

std::unique_ptr<ChangeReferenceDataCApdu> ChangeReferenceDataCApduBuilder::build() const
{
    // The new value is required, the old one optional. Both encodings are joined old first with no
    // separator, so the card must know from its own reference data where the old value ends.
    if (!m_pNewValue) return nullptr;
    const Bytes oldValue = m_pOldValue ? m_pOldValue->getEncoded() : Bytes();
    const Bytes newValue = m_pNewValue->getEncoded();
    return std::make_unique<ChangeReferenceDataCApdu>(
        m_bOdd, m_p1, m_qualifier, concat({{oldValue.data(), oldValue.size()}, {newValue.data(), newValue.size()}}));
}

std::unique_ptr<ResetRetryCounterCApdu> ResetRetryCounterCApduBuilder::build() const
{
    // Only mode 3 with nothing else set takes the form without data. Other modes with nothing set
    // go on and produce an empty data field.
    if (m_mode == 3 && !m_pNewValue && !m_pUnblockingCode && !m_pData)
        return std::make_unique<ResetRetryCounterCApdu>(m_qualifier, m_bOdd);
    // Data given outright wins: an unblocking code or new value set as well is ignored.
    if (m_pData) return std::make_unique<ResetRetryCounterCApdu>(m_mode, m_qualifier, OctetString(*m_pData), m_bOdd);
    const Bytes code = m_pUnblockingCode ? m_pUnblockingCode->getEncoded() : Bytes();
    const Bytes value = m_pNewValue ? m_pNewValue->getEncoded() : Bytes();
    // Unblocking code first, then new value; either may be absent and then adds no bytes.
    const Bytes data = concat({{code.data(), code.size()}, {value.data(), value.size()}});
    return std::make_unique<ResetRetryCounterCApdu>(m_mode, m_qualifier, OctetString(data), m_bOdd);
}

std::unique_ptr<CreateFileCApdu> CreateFileCApduBuilder::build() const
{
    // File control parameters win over P1-P2, which stay 00 00 in that form even if setP1P2 was
    // called.
    if (m_pFcp) return std::make_unique<CreateFileCApdu>(*m_pFcp);
    return std::make_unique<CreateFileCApdu>(m_p1, m_p2);
}

std::unique_ptr<GetChallengeCApdu> createGetChallengeCApdu(size_t ne)
{
    return std::make_unique<GetChallengeCApdu>(ne);
}

namespace algorithm_references {
// Constants at namespace scope are local to their source file by default in C++; the extern
// declarations in the header are what make these visible elsewhere. The one-byte references suit
// setAlgorithmReference and are written as 80 01 xx.
const AlgorithmReference kInternalAuthenticate(0x02);
const AlgorithmReference kSignatureId6(0x12);
const AlgorithmReference kSignatureId64(0x42);
const AlgorithmReference kRsaDecipher(0x1A);
// The long references need setAlgorithmLongReference. Being far above 0xFE, they are written by
// MseSetCApduBuilder::build as four bytes after 80 04.
const AlgorithmLongReference kEcInternalAuthenticate(0xFF200800u);
const AlgorithmLongReference kEcSignature1041(0xFF110800u);
const AlgorithmLongReference kEcSignature1043(0xFF130800u);
const AlgorithmLongReference kEcSignature1044(0xFF140800u);
const AlgorithmLongReference kEcSignature1045(0xFF150800u);
const AlgorithmLongReference kEcSignature1046(0xFF160800u);
const AlgorithmLongReference kEcKeyAgreement(0xFF300400u);
}  // namespace algorithm_references

}  // namespace scframework::iso7816
