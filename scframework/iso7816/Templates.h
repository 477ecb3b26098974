// Constructed BER-TLV templates: the rule-based template parser, the dynamic authentication template and
// GENERAL AUTHENTICATE builder, and the file-control-parameter parser.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "scframework/iso7816/CommandApdus.h"
#include "scframework/iso7816/DataElement.h"

namespace scframework::iso7816 {

/// Reads a flat sequence of TLVs into elements.
class DataElementBuilder
{
public:
    using ElementList = std::list<std::pair<BerTag, std::unique_ptr<DataElement>>>;

    virtual DataElementFactory getFactory(const BerTag& tag);
    virtual bool addElement(const BerTag& tag, std::unique_ptr<DataElement> element);
    virtual bool parse(const unsigned char* data, size_t length);
    virtual ElementList& getElements() { return m_elements; }

protected:
    DataElementBuilder() = default;
    ~DataElementBuilder() = default;
    /// The strict walk shared by parse and parseContent.
    bool walk(const unsigned char* data, size_t length);
    ElementList m_elements;
};

/// A template parser: tag rules with occurrence limits and element factories.
class TemplateBuilder : public DataElementBuilder
{
public:
    TemplateBuilder() = default;
    ~TemplateBuilder() = default;

    /// Outer tag to check; none accepts any outer tag.
    void setTemplateTag(const BerTag& tag) { m_pTemplateTag = std::make_unique<BerTag>(tag); }
    /// Appends a rule; a maximum of 0 is unlimited, a negative maximum never matches, a minimum of 0 is optional.
    void registerTag(const BerTag& tag, int minimum, int maximum, DataElementFactory factory);

    DataElementFactory getFactory(const BerTag& tag) override;
    /// One outer template; its content is read from the value to the end of the input.
    bool parse(const unsigned char* data, size_t length) override;
    virtual bool parseContent(const unsigned char* data, size_t length);
    virtual bool acceptsTag(const BerTag& tag) const;

    std::unique_ptr<DataElement> takeElement(const BerTag& tag);
    std::unique_ptr<OctetString> takeOctetString(const BerTag& tag);
    std::unique_ptr<ByteElement> takeByteElement(const BerTag& tag);
    std::unique_ptr<ShortElement> takeShortElement(const BerTag& tag);
    Bytes getValue(const BerTag& tag, const Bytes& defaultValue = Bytes());

private:
    struct Rule
    {
        BerTag tag;
        int minimum;
        int maximum;
        int seen;
        DataElementFactory factory;
    };
    std::unique_ptr<BerTag> m_pTemplateTag;
    std::list<Rule> m_rules;
};

/// Dynamic authentication data (tag 7C) of GENERAL AUTHENTICATE and the MSE:Set AT / KAT data.
class DynamicAuthenticationTemplate : public DataObject
{
public:
    enum Member { M80, M81, M82, M83, M84, M85, M86, M67, M91, M7F4C, M65, kMemberCount };
    static int32_t memberTag(int member);

    DynamicAuthenticationTemplate();
    size_t getValueLength() const override;
    size_t encodeValue(unsigned char* out) const override;

    Bytes getCardMappingData() const { return memberBytes(M82); }
    Bytes getCardEphemeralPublicKey() const { return memberBytes(M84); }
    Bytes getCardAuthenticationToken() const { return memberBytes(M86); }
    const std::unique_ptr<OctetString>& member(int m) const { return m_members[m]; }
    std::unique_ptr<OctetString>& member(int m) { return m_members[m]; }

private:
    Bytes memberBytes(int m) const;
    std::unique_ptr<OctetString> m_members[kMemberCount];
};

class DynamicAuthenticationTemplateBuilder : public TemplateBuilder
{
public:
    DynamicAuthenticationTemplateBuilder();
    bool addElement(const BerTag& tag, std::unique_ptr<DataElement> element) override;

    void setElement(int member, Bytes value);
    void setElement(int member, const unsigned char* data, size_t length);
    void setReference(int reference);
    bool hasElements() const;
    void freeze() { m_bFrozen = true; }
    void invalidate() { m_bValid = false; }
    bool isValid() const { return m_bValid; }
    std::unique_ptr<DynamicAuthenticationTemplate> build();
    std::unique_ptr<MseSetPaceCApdu> buildMseSetPace();
    std::unique_ptr<MseSetKatCApdu> buildMseSetKat();

private:
    Bytes takeMseData();
    bool m_bValid = true;
    bool m_bFrozen = false;
    std::unique_ptr<OctetString> m_members[DynamicAuthenticationTemplate::kMemberCount];
    std::unique_ptr<Bytes> m_pCommandData;
};

std::unique_ptr<DynamicAuthenticationTemplate> parseDynamicAuthenticationTemplate(const Bytes& data);
std::unique_ptr<OctetString> toOctetString(const std::optional<std::vector<unsigned char>>& bytes);

class GeneralAuthenticateCApduBuilder
{
public:
    void setOdd(bool odd) { m_bOdd = odd; }
    void setChaining(bool chaining) { m_bChaining = chaining; }
    void setAlgorithmReference(uint8_t reference) { m_algorithm = reference; }
    void setReferenceDataQualifier(uint8_t qualifier) { m_qualifier = qualifier; }
    void setNe(size_t ne) { m_ne = ne; }
    void setTerminalMappingData(const unsigned char* data, size_t length);
    void setTerminalEphemeralPublicKey(const unsigned char* data, size_t length);
    /// Ready command data in place of the template (for example 7C 00).
    void setCommandData(const Bytes& data) { m_pCommandData = std::make_unique<Bytes>(data); }
    DynamicAuthenticationTemplateBuilder& templateBuilder() { return m_template; }
    std::unique_ptr<GeneralAuthenticateCApdu> build();

private:
    bool m_bOdd = false;
    bool m_bChaining = false;
    uint8_t m_algorithm = 0;
    uint8_t m_qualifier = 0;
    DynamicAuthenticationTemplateBuilder m_template;
    std::unique_ptr<Bytes> m_pCommandData;
    size_t m_ne = 256;
};

/// File control parameters of a SELECT answer (template 62).
class Fcp : public OctetString
{
public:
    uint16_t fileSize = 0;
    uint16_t totalFileSize = 0;
    uint8_t fileDescriptor = 0;
    uint16_t fileId = 0;
};

std::unique_ptr<Fcp> parseFcp(const Bytes& data);

}  // namespace scframework::iso7816
