// Template parser, dynamic authentication template, GENERAL AUTHENTICATE builder and FCP parser.
#include "scframework/iso7816/Templates.h"
#include "scframework/iso7816/TagConstants.h"

#include <cstring>

namespace scframework::iso7816 {

namespace {

/// The value of the TLV at data when it carries the tag and its declared length lies inside the input.
bool locateValue(const BerTag& tag, const unsigned char* data, size_t length, const unsigned char*& value,
                 size_t& valueLength)
{
    // For 7C 03 80 01 05 the value starts at offset 2, so the header is 2 bytes, the length field
    // 2 - 1 = 1 byte and the declared length 3, which just fits the 3 bytes left.
    const unsigned char* p = tag.findValue(data, length);
    if (!p) return false;
    const size_t headerSize = static_cast<size_t>(p - data);
    const size_t fieldSize = headerSize - tag.getLength();
    const size_t declared = decodeBerLength(data + tag.getLength(), fieldSize);
    // Compared with the bytes left rather than by adding to headerSize, since a huge declared
    // length could wrap the sum.
    if (declared > length - headerSize) return false;
    value = p;
    valueLength = declared;
    return true;
}

}  // namespace

// The base class takes any tag and keeps its value as an octet string; TemplateBuilder narrows
// this to its registered tags.
DataElementFactory DataElementBuilder::getFactory(const BerTag&)
{
    return &createOctetString;
}

// Appends without looking for duplicates, so repeated tags stay in input order. Returning false
// from an override stops the walk.
bool DataElementBuilder::addElement(const BerTag& tag, std::unique_ptr<DataElement> element)
{
    m_elements.emplace_back(tag, std::move(element));
    return true;
}

// Null is refused even with length 0, while a non-null empty input succeeds. Elements are added to
// those already in m_elements.
bool DataElementBuilder::parse(const unsigned char* data, size_t length)
{
    if (!data) return false;
    return walk(data, length);
}

// Reads tag, length and value in turn until pos equals length exactly. For 80 02 01 02 81 00 the
// first element ends at pos 4 and the second, empty one at pos 6. Elements added before a failure
// stay in the list.
bool DataElementBuilder::walk(const unsigned char* data, size_t length)
{
    size_t pos = 0;
    while (pos < length) {
        const size_t tagSize = berTagLength(data + pos, length - pos);
        if (tagSize == 0) return false;
        const BerTag tag(data + pos, tagSize);
        if (!tag.isValid()) return false;
        // Asked once per element, because TemplateBuilder's override also counts the occurrence. A
        // null factory means the tag is not allowed here and ends the parse.
        DataElementFactory factory = getFactory(tag);
        if (!factory) return false;
        pos += tagSize;
        const size_t fieldSize = berLengthFieldSize(data + pos, length - pos);
        if (fieldSize == 0) return false;
        const size_t valueLength = decodeBerLength(data + pos, fieldSize);
        pos += fieldSize;
        if (valueLength > length - pos) return false;
        auto element = factory(data + pos, valueLength);
        // A factory may return null for an empty value: the element is then skipped, though its
        // occurrence still counts towards the rule's minimum. Null for a non-empty value is a
        // parse error.
        if (element) {
            if (!addElement(tag, std::move(element))) return false;
        } else if (valueLength != 0) {
            return false;
        }
        pos += valueLength;
    }
    return true;
}

// Rules are tried in the order they were registered, so two rules for one tag are used up one
// after the other.
void TemplateBuilder::registerTag(const BerTag& tag, int minimum, int maximum, DataElementFactory factory)
{
    m_rules.push_back(Rule{tag, minimum, maximum, 0, factory});
}

// Finds the first rule for the tag that still has room and counts the hit. With a maximum of 1 the
// first call raises seen to 1 and the second finds 1 < 1 false, so it returns null unless a later
// rule matches.
DataElementFactory TemplateBuilder::getFactory(const BerTag& tag)
{
    for (auto& rule : m_rules) {
        if (rule.tag != tag) continue;
        if (rule.maximum == 0 || (rule.maximum > 0 && rule.seen < rule.maximum)) {
            ++rule.seen;
            return rule.factory;
        }
    }
    return nullptr;
}

bool TemplateBuilder::parseContent(const unsigned char* data, size_t length)
{
    if (!data) return false;
    // Counts left from an earlier parse would use up the maximums and make this one refuse valid
    // members.
    for (auto& rule : m_rules) rule.seen = 0;
    if (!walk(data, length)) return false;
    // Minimums can be checked only after the whole walk, as members may come in any order.
    for (const auto& rule : m_rules)
        if (rule.minimum > 0 && rule.seen < rule.minimum) return false;
    return true;
}

bool TemplateBuilder::acceptsTag(const BerTag& tag) const
{
    return !m_pTemplateTag || *m_pTemplateTag == tag;
}

// Checks the outer tag before anything else, then hands only the template's value to parseContent,
// which applies the rules to the members.
bool TemplateBuilder::parse(const unsigned char* data, size_t length)
{
    if (!data || length == 0) return false;
    const size_t tagSize = berTagLength(data, length);
    if (tagSize == 0) return false;
    const BerTag outer(data, tagSize);
    if (!outer.isValid() || !acceptsTag(outer)) return false;
    const unsigned char* value = nullptr;
    size_t valueLength = 0;
    // The content ends where the outer template's length says: bytes after it are not members.
    if (!locateValue(outer, data, length, value, valueLength)) return false;
    return parseContent(value, valueLength);
}

// Hands ownership of the first element with this tag to the caller and drops it from the list, so
// a repeated call yields the next duplicate, or null when none is left.
std::unique_ptr<DataElement> TemplateBuilder::takeElement(const BerTag& tag)
{
    for (auto it = m_elements.begin(); it != m_elements.end(); ++it) {
        if (it->first == tag) {
            auto element = std::move(it->second);
            m_elements.erase(it);
            return element;
        }
    }
    return nullptr;
}

// Moves ownership to the derived type. On a type mismatch it returns null and the element is
// destroyed with the parameter, so it cannot be fetched again.
template <class T>
static std::unique_ptr<T> castElement(std::unique_ptr<DataElement> element)
{
    if (auto* typed = dynamic_cast<T*>(element.get())) {
        element.release();
        return std::unique_ptr<T>(typed);
    }
    return nullptr;
}

std::unique_ptr<OctetString> TemplateBuilder::takeOctetString(const BerTag& tag)
{
    return castElement<OctetString>(takeElement(tag));
}

std::unique_ptr<ByteElement> TemplateBuilder::takeByteElement(const BerTag& tag)
{
    return castElement<ByteElement>(takeElement(tag));
}

std::unique_ptr<ShortElement> TemplateBuilder::takeShortElement(const BerTag& tag)
{
    return castElement<ShortElement>(takeElement(tag));
}

// Consumes the element like the take methods: a second call for a tag that occurred once returns
// the default. Octet strings give their bytes, other types their encoded form.
Bytes TemplateBuilder::getValue(const BerTag& tag, const Bytes& defaultValue)
{
    auto element = takeElement(tag);
    if (!element) return defaultValue;
    if (auto* octets = dynamic_cast<OctetString*>(element.get())) return Bytes(*octets);
    return element->getEncoded();
}

// ---- dynamic authentication template

int32_t DynamicAuthenticationTemplate::memberTag(int member)
{
    // Indexed by the Member enum, so both must keep the same order: M7F4C is 9 and tags[9] is
    // 0x7F4C. The index is not checked; callers must pass 0 to kMemberCount - 1.
    static const int32_t tags[kMemberCount] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x67, 0x91, 0x7F4C, 0x65};
    return tags[member];
}

DynamicAuthenticationTemplate::DynamicAuthenticationTemplate() : DataObject(tags::kDynamicAuthentication) {}

// Must count exactly what encodeValue writes, so both loops visit the same members with the same
// wrapping. A member that is set but empty still adds its tag and length.
size_t DynamicAuthenticationTemplate::getValueLength() const
{
    size_t n = 0;
    for (int m = 0; m < kMemberCount; ++m)
        if (m_members[m]) n += ImplicitOctetString(BerTag(memberTag(m)), *m_members[m]).getLength();
    return n;
}

// Writes the members in enum order, whatever order they were set in. There is no size argument:
// out must have room for getValueLength() bytes.
size_t DynamicAuthenticationTemplate::encodeValue(unsigned char* out) const
{
    size_t n = 0;
    for (int m = 0; m < kMemberCount; ++m)
        if (m_members[m]) n += ImplicitOctetString(BerTag(memberTag(m)), *m_members[m]).encode(out + n);
    return n;
}

// Absent and empty members both come back as empty bytes; member() tells them apart.
Bytes DynamicAuthenticationTemplate::memberBytes(int m) const
{
    return m_members[m] ? Bytes(*m_members[m]) : Bytes();
}

// Makes each member optional and allowed once; any other tag makes the parse fail.
DynamicAuthenticationTemplateBuilder::DynamicAuthenticationTemplateBuilder()
{
    setTemplateTag(tags::kDynamicAuthentication);
    for (int m = 0; m < DynamicAuthenticationTemplate::kMemberCount; ++m)
        registerTag(BerTag(DynamicAuthenticationTemplate::memberTag(m)), 0, 1, &createOctetString);
}

// Stores parsed members in m_members rather than the inherited list, so the take methods find
// nothing in this builder. Unlike setElement it replaces a member already set.
bool DynamicAuthenticationTemplateBuilder::addElement(const BerTag& tag, std::unique_ptr<DataElement> element)
{
    for (int m = 0; m < DynamicAuthenticationTemplate::kMemberCount; ++m) {
        if (BerTag(DynamicAuthenticationTemplate::memberTag(m)) != tag) continue;
        if (auto* octets = dynamic_cast<OctetString*>(element.get()))
            m_members[m] = std::make_unique<OctetString>(*octets);
        else
            m_members[m] = std::make_unique<OctetString>(element->getEncoded());
        return true;
    }
    return false;
}

// An index out of range, a member set twice or a call after freezing marks the builder invalid for
// good; the caller learns of it only when build() returns null.
void DynamicAuthenticationTemplateBuilder::setElement(int member, Bytes value)
{
    if (member < 0 || member >= DynamicAuthenticationTemplate::kMemberCount || m_members[member] || m_bFrozen) {
        m_bValid = false;
        return;
    }
    m_members[member] = std::make_unique<OctetString>(value);
}

// Null or zero-length data sets an empty member, which is still present and gets encoded.
void DynamicAuthenticationTemplateBuilder::setElement(int member, const unsigned char* data, size_t length)
{
    setElement(member, data && length > 0 ? Bytes(data, length) : Bytes());
}

// Only the low eight bits are kept: 0x103 is stored as the single byte 03.
void DynamicAuthenticationTemplateBuilder::setReference(int reference)
{
    const unsigned char byte = static_cast<unsigned char>(reference & 0xFF);
    setElement(DynamicAuthenticationTemplate::M83, &byte, 1);
}

bool DynamicAuthenticationTemplateBuilder::hasElements() const
{
    for (const auto& m : m_members)
        if (m) return true;
    return false;
}

// Can deliver the members once: they are moved out, so a second call on a valid builder returns an
// empty template. Freezing first makes later setElement calls invalidate the builder.
std::unique_ptr<DynamicAuthenticationTemplate> DynamicAuthenticationTemplateBuilder::build()
{
    m_bFrozen = true;
    if (!m_bValid) return nullptr;
    auto result = std::make_unique<DynamicAuthenticationTemplate>();
    for (int m = 0; m < DynamicAuthenticationTemplate::kMemberCount; ++m) result->member(m) = std::move(m_members[m]);
    return result;
}

// MSE data carries the members without the outer 7C header, so the template is encoded and its
// value taken: 7C 03 83 01 03 becomes 83 01 03. The data is handed out once, so one builder serves
// one MSE command; later calls get empty bytes.
Bytes DynamicAuthenticationTemplateBuilder::takeMseData()
{
    if (!m_pCommandData) {
        m_pCommandData = std::make_unique<Bytes>();
        if (hasElements()) {
            auto built = build();
            if (built) {
                const Bytes encoded = built->getEncoded();
                auto inner = createImplicitOctetString(encoded.data(), encoded.size());
                if (inner) *m_pCommandData = Bytes(inner->getValue());
            }
        }
    }
    Bytes data = std::move(*m_pCommandData);
    *m_pCommandData = Bytes();
    return data;
}

std::unique_ptr<MseSetPaceCApdu> DynamicAuthenticationTemplateBuilder::buildMseSetPace()
{
    return std::make_unique<MseSetPaceCApdu>(takeMseData());
}

std::unique_ptr<MseSetKatCApdu> DynamicAuthenticationTemplateBuilder::buildMseSetKat()
{
    return std::make_unique<MseSetKatCApdu>(takeMseData());
}

// A failed parse, empty input included, invalidates the builder, so build() returns null instead
// of a partly filled template.
std::unique_ptr<DynamicAuthenticationTemplate> parseDynamicAuthenticationTemplate(const Bytes& data)
{
    DynamicAuthenticationTemplateBuilder builder;
    if (!builder.parse(data.data(), data.size())) builder.invalidate();
    builder.freeze();
    return builder.build();
}

// Keeps "not given" apart from "given but empty": no value becomes null, an empty vector becomes
// an empty octet string.
std::unique_ptr<OctetString> toOctetString(const std::optional<std::vector<unsigned char>>& bytes)
{
    if (!bytes) return nullptr;
    return std::make_unique<OctetString>(bytes->data(), bytes->size());
}

void GeneralAuthenticateCApduBuilder::setTerminalMappingData(const unsigned char* data, size_t length)
{
    m_template.setElement(DynamicAuthenticationTemplate::M81, data, length);
}

// Fills the same member 83 as setReference, so using both on one template invalidates it.
void GeneralAuthenticateCApduBuilder::setTerminalEphemeralPublicKey(const unsigned char* data, size_t length)
{
    m_template.setElement(DynamicAuthenticationTemplate::M83, data, length);
}

// Data from setCommandData takes precedence and leaves the template untouched. Otherwise the
// template is encoded with its outer header, unlike the MSE data: member 81 holding AA gives 7C 03
// 81 01 AA. The data is moved into the command, so a second build() sends none.
std::unique_ptr<GeneralAuthenticateCApdu> GeneralAuthenticateCApduBuilder::build()
{
    if (!m_pCommandData) {
        m_pCommandData = std::make_unique<Bytes>();
        if (m_template.hasElements()) {
            auto built = m_template.build();
            if (built) *m_pCommandData = built->getEncoded();
        }
    }
    Bytes data = std::move(*m_pCommandData);
    *m_pCommandData = Bytes();
    return std::make_unique<GeneralAuthenticateCApdu>(m_bOdd, m_bChaining, AlgorithmReference(m_algorithm),
                                                      ReferenceDataQualifier(m_qualifier), std::move(data), m_ne);
}

// Returns null for empty input, a wrong outer tag, an unregistered member or a repeated one.
// Fields whose member is absent keep 0, so a caller cannot tell absent from zero.
std::unique_ptr<Fcp> parseFcp(const Bytes& data)
{
    if (data.size() == 0) return nullptr;
    TemplateBuilder builder;
    builder.setTemplateTag(BerTag(0x62));
    builder.registerTag(BerTag(0x80), 0, 1, &createShortElement);
    builder.registerTag(BerTag(0x81), 0, 1, &createShortElement);
    builder.registerTag(BerTag(0x82), 0, 1, &createByteElement);
    builder.registerTag(BerTag(0x83), 0, 1, &createShortElement);
    builder.registerTag(BerTag(0x84), 0, 1, &createOctetString);
    // These values are not copied into the result; the tags are registered because the walk fails
    // on a tag without a rule.
    for (int32_t tag : {0x88, 0x8A, 0xA1, 0xA5, 0x85, 0x86}) builder.registerTag(BerTag(tag), 0, 1, &createOctetString);
    if (!builder.parse(data.data(), data.size())) return nullptr;
    auto fcp = std::make_unique<Fcp>();
    if (auto e = builder.takeShortElement(BerTag(0x80))) fcp->fileSize = e->getValue();
    if (auto e = builder.takeShortElement(BerTag(0x81))) fcp->totalFileSize = e->getValue();
    if (auto e = builder.takeByteElement(BerTag(0x82))) fcp->fileDescriptor = e->getValue();
    if (auto e = builder.takeShortElement(BerTag(0x83))) fcp->fileId = e->getValue();
    return fcp;
}

}  // namespace scframework::iso7816
