// Biometric data templates and biometric information template groups.
#include "scframework/iso7816/BiometricTemplates.h"
#include "scframework/iso7816/TagConstants.h"

#include <cstring>
#include <set>

#include "scframework/iso7816/Templates.h"

namespace scframework::iso7816 {

namespace {

// Converts biometric templates to and from their BER-TLV form. For writing, a caller asks
// getLength for the size, provides a buffer that large and calls encode, so the length arithmetic
// and the write steps must be changed together. For reading, a group is split into its 7F60
// entries, and each is turned into a template from its header and optional reference data. The
// group also assigns references to the templates it creates.
size_t innerLength(const BiometricDataTemplate& t)
{
    if (t.type == biometric_type::kFingerprint) {
        // Ten minutiae take 30 bytes, so the result is 1 tag byte + 1 length byte + 30 = 32.
        const size_t n = 3 * t.minutiae.size();
        return 1 + berLengthSize(n) + n;
    }
    return 2 + berLengthSize(t.data.size()) + t.data.size();
}

// An absent element becomes an empty string, so callers cannot tell it from one that is present
// but empty.
std::string asText(const std::unique_ptr<OctetString>& s)
{
    return s ? std::string(reinterpret_cast<const char*>(s->data()), s->size()) : std::string();
}

}  // namespace

BiometricDataTemplate::BiometricDataTemplate(int reference, int subtype, int formatOwner, int formatType, int type)
    : subtype(subtype), formatOwner(formatOwner), formatType(formatType), type(type), reference(reference)
{
}

// For biometric data itself rather than its description: reference and subtype keep their default
// of 0, and the format values are fixed whatever the type.
BiometricDataTemplate::BiometricDataTemplate(Bytes data, int type)
    : data(std::move(data)), formatOwner(0x0101), formatType(0x0005), type(type)
{
}

// Adds the two-byte tag 7F2E and its length field: an inner length of 32 gives 2 + 1 + 32 = 35.
size_t BiometricDataTemplate::getLength() const
{
    const size_t inner = innerLength(*this);
    return 2 + berLengthSize(inner) + inner;
}

// The type decides which member is written: a fingerprint sends its minutiae under tag 81 and
// ignores data, while other types send data under 5F2E and ignore the minutiae. The return value
// is the number of bytes written and equals getLength.
size_t BiometricDataTemplate::encode(unsigned char* out) const
{
    size_t n = 0;
    out[n++] = 0x7F;
    out[n++] = 0x2E;
    n += encodeBerLength(innerLength(*this), out + n);
    if (type == biometric_type::kFingerprint) {
        out[n++] = 0x81;
        n += encodeBerLength(3 * minutiae.size(), out + n);
        for (const auto& m : minutiae) {
            std::memcpy(out + n, m.data(), 3);
            n += 3;
        }
    } else {
        out[n++] = 0x5F;
        out[n++] = 0x2E;
        n += encodeBerLength(data.size(), out + n);
        // An empty buffer may have a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (data.size() > 0) std::memcpy(out + n, data.data(), data.size());
        n += data.size();
    }
    return n;
}

size_t BiometricDataTemplate::encodeBit(unsigned char* out) const
{
    // The nested lengths are constants and must follow any change of the fields. A1 holds 3 + 3 +
    // 4 + 4 = 14 bytes (0E), and 7F60 holds 3 for the reference, 2 for the A1 header and those 14,
    // which is 19 (13 hexadecimal). Reference, type and subtype take one byte each, the format
    // values two, high byte first.
    const unsigned char bit[22] = {0x7F,
                                   0x60,
                                   0x13,
                                   0x83,
                                   0x01,
                                   static_cast<unsigned char>(reference),
                                   0xA1,
                                   0x0E,
                                   0x81,
                                   0x01,
                                   static_cast<unsigned char>(type),
                                   0x82,
                                   0x01,
                                   static_cast<unsigned char>(subtype),
                                   0x87,
                                   0x02,
                                   static_cast<unsigned char>(formatOwner >> 8),
                                   static_cast<unsigned char>(formatOwner),
                                   0x88,
                                   0x02,
                                   static_cast<unsigned char>(formatType >> 8),
                                   static_cast<unsigned char>(formatType)};
    std::memcpy(out, bit, sizeof(bit));
    return sizeof(bit);
}

// The content is the three-byte count element plus 22 bytes per template. Three templates give 69
// and a total of 72; six give 135, which needs a two-byte length field, so the total is 139.
size_t BiometricInfoTemplateGroup::getLength() const
{
    const size_t content = 3 + 22 * templates.size();
    return 2 + berLengthSize(content) + content;
}

size_t BiometricInfoTemplateGroup::encode(unsigned char* out) const
{
    size_t n = 0;
    out[n++] = 0x7F;
    out[n++] = 0x61;
    n += encodeBerLength(3 + 22 * templates.size(), out + n);
    out[n++] = 0x02;
    out[n++] = 0x01;
    out[n++] = static_cast<unsigned char>(templates.size());
    // Only the descriptions go into the group; minutiae, data and reference data are not written.
    for (const auto& t : templates) n += t.encodeBit(out + n);
    return n;
}

namespace {
/// The lowest reference from 1 that none of the templates uses.
int lowestFreeReference(const std::list<BiometricDataTemplate>& templates)
{
    std::set<unsigned char> used;
    // Compared as single bytes because encodeBit writes a reference as one byte.
    for (const auto& t : templates) used.insert(static_cast<unsigned char>(t.reference));
    // With 1, 2 and 4 in use the result is 3.
    int reference = 1;
    while (reference < 255 && used.count(static_cast<unsigned char>(reference))) ++reference;
    return reference;
}

bool isTemplateType(int type)
{
    return type == biometric_type::kFacial || type == biometric_type::kFingerprint || type == biometric_type::kIris;
}

// Fills in the format owner and type that go with the biometric type: one pair for fingerprints,
// another for the rest. Callers check the type first. The returned reference stays valid while
// further templates are appended, since list elements do not move.
BiometricDataTemplate& appendTemplate(std::list<BiometricDataTemplate>& templates, int reference, int type, int subtype)
{
    const bool fingerprint = type == biometric_type::kFingerprint;
    templates.emplace_back(reference, subtype, fingerprint ? 0x0101 : 0x001D, fingerprint ? 0x0005 : 0x4631, type);
    return templates.back();
}
}  // namespace

BiometricDataTemplate* BiometricInfoTemplateGroup::createTemplate(int type, int subtype)
{
    if (!isTemplateType(type)) return nullptr;
    // Determined before the list is cleared, so the new template also avoids the references of
    // those it replaces: a group holding only reference 1 ends up with a single template numbered
    // 2.
    const int reference = lowestFreeReference(templates);
    // Pointers handed out earlier by createTemplate or addTemplate are invalid from here on.
    templates.clear();
    return &appendTemplate(templates, reference, type, subtype);
}

// The group owns the new template. Pointers from earlier calls remain usable, as nothing is
// removed here.
BiometricDataTemplate* BiometricInfoTemplateGroup::addTemplate(int type, int subtype)
{
    if (!isTemplateType(type)) return nullptr;
    return &appendTemplate(templates, lowestFreeReference(templates), type, subtype);
}

// Accepts facial and iris data either bare or already wrapped in 7F2E, and fingerprint data as a
// plain run of minutiae. Null means an unsupported type or a wrapped template that does not parse.
std::unique_ptr<BiometricDataTemplate> parseBiometricDataTemplate(const Bytes& data, int type)
{
    if (type == biometric_type::kFacial || type == biometric_type::kIris) {
        // Input that does not begin with 7F2E, or is too short to hold that tag and a length, is
        // taken whole as the biometric data.
        if (data.size() <= 2 || data[0] != 0x7F || data[1] != 0x2E)
            return std::make_unique<BiometricDataTemplate>(data, type);
        TemplateBuilder builder;
        builder.setTemplateTag(tags::kBiometricDataTemplate);
        builder.registerTag(BerTag(0x5F2E), 1, 1, &createOctetString);
        if (!builder.parse(data.data(), data.size())) return nullptr;
        return std::make_unique<BiometricDataTemplate>(builder.getValue(BerTag(0x5F2E)), type);
    }
    if (type == biometric_type::kFingerprint) {
        // The data member stays empty because encode reads only the minutiae for this type. Eight
        // input bytes give two minutiae.
        auto t = std::make_unique<BiometricDataTemplate>(Bytes(), type);
        // Whole minutiae of three bytes; a trailing partial one is not biometric data.
        for (size_t i = 0; i + 3 <= data.size(); i += 3) t->minutiae.push_back({data[i], data[i + 1], data[i + 2]});
        return t;
    }
    return nullptr;
}

// Works on the content of a 7F60 entry, without its tag and length, in two passes: the outer
// elements give the reference, the reference data and the header A1, then the header's own
// elements are parsed. The two optional flags decide whether a header lacking type or subtype is
// still accepted; otherwise the result is null.
std::unique_ptr<BiometricDataTemplate> buildBiometricDataTemplate(const Bytes& bitContent, bool typeOptional,
                                                                  bool subtypeOptional, int defaultType)
{
    TemplateBuilder bit;
    bit.registerTag(BerTag(0x83), 0, 1, &createByteElement);
    bit.registerTag(BerTag(0xA1), 1, 1, &createOctetString);
    bit.registerTag(tags::kBiometricDataTemplate, 0, 1, &createOctetString);
    bit.registerTag(BerTag(0x5F2E), 0, 1, &createOctetString);
    if (!bit.parseContent(bitContent.data(), bitContent.size()) && bitContent.size() != 0) return nullptr;
    if (bitContent.size() == 0) return nullptr;  // the header template is mandatory

    // The default type survives only if the header has no tag 81; the other numbers stay 0 when
    // their element is absent.
    auto t = std::make_unique<BiometricDataTemplate>(0, 0, 0, 0, defaultType);
    if (auto ref = bit.takeByteElement(BerTag(0x83))) t->reference = ref->getValue();
    auto bdt = bit.takeOctetString(tags::kBiometricDataTemplate);
    auto raw = bit.takeOctetString(BerTag(0x5F2E));
    // When both forms are present, the content of 7F2E wins over the bare 5F2E.
    if (bdt)
        t->referenceData = Bytes(*bdt);
    else if (raw)
        t->referenceData = Bytes(*raw);
    const Bytes headerBytes = bit.getValue(BerTag(0xA1));

    // A separate builder is needed because tag numbers mean different things at each level: 83 is
    // the reference outside but the creation date in here, and 81 is the type here but the
    // algorithm value inside B1.
    TemplateBuilder header;
    header.registerTag(BerTag(0x80), 0, 1, &createShortElement);
    header.registerTag(BerTag(0x81), typeOptional ? 0 : 1, 1, &createByteElement);
    header.registerTag(BerTag(0x82), subtypeOptional ? 0 : 1, 1, &createByteElement);
    header.registerTag(BerTag(0x83), 0, 1, &createOctetString);
    header.registerTag(BerTag(0x85), 0, 1, &createOctetString);
    header.registerTag(BerTag(0x86), 0, 1, &createOctetString);
    header.registerTag(BerTag(0x87), 1, 1, &createShortElement);
    header.registerTag(BerTag(0x88), 1, 1, &createShortElement);
    header.registerTag(BerTag(0xB1), 0, 1, &createOctetString);
    // Parsing alone is not enough: an empty header is refused as well, even with both flags set.
    if (!header.parseContent(headerBytes.data(), headerBytes.size()) || headerBytes.size() == 0) return nullptr;
    if (auto v = header.takeByteElement(BerTag(0x81))) t->type = v->getValue();
    if (auto v = header.takeByteElement(BerTag(0x82))) t->subtype = v->getValue();
    if (auto v = header.takeShortElement(BerTag(0x87))) t->formatOwner = v->getValue();
    if (auto v = header.takeShortElement(BerTag(0x88))) t->formatType = v->getValue();
    if (auto v = header.takeShortElement(BerTag(0x80))) t->headerVersion = v->getValue();
    t->creator = asText(header.takeOctetString(BerTag(0x86)));
    t->creationDate = asText(header.takeOctetString(BerTag(0x83)));
    t->validityPeriod = asText(header.takeOctetString(BerTag(0x85)));
    if (auto params = header.takeOctetString(BerTag(0xB1))) {
        TemplateBuilder algorithm;
        algorithm.registerTag(BerTag(0x81), 1, 1, &createShortElement);
        algorithm.registerTag(BerTag(0x82), 1, 1, &createByteElement);
        // Algorithm details are optional: if B1 is empty or does not parse, both parameters stay 0
        // and the template is still returned.
        if (params->size() > 0 && algorithm.parseContent(params->data(), params->size())) {
            if (auto v = algorithm.takeShortElement(BerTag(0x81))) {
                // The two-byte value is split into its high and low byte: 0x1405 gives 0x14 and
                // 0x05.
                t->algorithmParameter1 = v->getValue() >> 8;
                t->algorithmParameter2 = v->getValue() & 0xFF;
            }
        }
    }
    return t;
}

// With content set, the bytes start right at the count element; otherwise they must include the
// 7F61 tag and length. The remaining arguments are handed on unchanged to the parsing of each
// entry.
std::unique_ptr<BiometricInfoTemplateGroup> parseBiometricInfoTemplateGroup(const Bytes& bytes, bool content,
                                                                            bool typeOptional, bool subtypeOptional,
                                                                            int defaultType)
{
    TemplateBuilder builder;
    builder.setTemplateTag(BerTag(0x7F61));
    builder.registerTag(BerTag(0x02), 1, 1, &createByteElement);
    builder.registerTag(BerTag(0x7F60), 0, 13, &createOctetString);
    const bool ok =
        content ? builder.parseContent(bytes.data(), bytes.size()) : builder.parse(bytes.data(), bytes.size());
    if (!ok || bytes.size() == 0) return nullptr;
    auto group = std::make_unique<BiometricInfoTemplateGroup>();
    auto count = builder.takeByteElement(BerTag(0x02));
    const int n = count ? count->getValue() : 0;
    // The count element drives the loop, not the number of entries found: a count of 1 with two
    // entries takes one, and a count of 3 with two entries passes over the missing third.
    for (int i = 0; i < n; ++i) {
        auto bit = builder.takeOctetString(BerTag(0x7F60));
        if (!bit) continue;
        auto t = buildBiometricDataTemplate(Bytes(*bit), typeOptional, subtypeOptional, defaultType);
        // An entry that cannot be parsed is dropped without failing the group, so the group may
        // hold fewer templates than its count says, or none at all.
        if (t) group->templates.push_back(std::move(*t));
    }
    return group;
}

}  // namespace scframework::iso7816
