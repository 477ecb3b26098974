// Encodings of the IAS-ECC security data objects and the decoders of the card's answers.
#include "scframework/ias/SecurityDataObjects.h"

#include "scframework/core/StringUtils.h"
#include "scframework/iso7816/Templates.h"

namespace scframework::ias {

using iso7816::BerTag;
using iso7816::TemplateBuilder;

namespace {

// Writes a tag given as a number, highest byte first and without leading zero bytes: 0x70 becomes
// 70 and 0x7F49 becomes 7F 49. Three bytes are the limit; anything above 0xFFFFFF would lose its
// top byte.
void appendTag(Bytes& out, uint32_t tag)
{
    if (tag > 0xFFFF) out.push_back(static_cast<unsigned char>(tag >> 16));
    if (tag > 0xFF) out.push_back(static_cast<unsigned char>(tag >> 8));
    out.push_back(static_cast<unsigned char>(tag));
}

void appendLength(Bytes& out, size_t n)
{
    // Four bytes hold the long form 83 with three length bytes, enough for values of up to
    // 0xFFFFFF bytes.
    unsigned char field[4];
    const size_t k = iso7816::encodeBerLength(n, field);
    out.append(field, k);
}

void appendTlv(Bytes& out, uint32_t tag, const unsigned char* value, size_t n)
{
    appendTag(out, tag);
    appendLength(out, n);
    // An empty value still gets its tag and a zero length, such as 8C 00; just the copy is
    // skipped, so a null pointer with length 0 is fine.
    if (n) out.append(value, n);
}

void appendTlv(Bytes& out, uint32_t tag, const Bytes& value)
{
    appendTlv(out, tag, value.data(), value.size());
}

void appendByte(Bytes& out, uint32_t tag, uint8_t value)
{
    appendTlv(out, tag, &value, 1);
}

void appendShort(Bytes& out, uint32_t tag, uint16_t value)
{
    // High byte first, so a size of 1024 under tag 80 becomes 80 02 04 00.
    const unsigned char v[2] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    appendTlv(out, tag, v, 2);
}

/// 70 { SDO tag bytes { content } }; the SDO tag is written as the three bytes BF class id.
Bytes wrapSdo(uint8_t sdoClass, uint8_t sdoId, const Bytes& content)
{
    // The inner element is built first because the length of 70 covers its tag and length bytes
    // too. Class A0, identifier 01 and two content bytes give 70 06 BF A0 01 02 followed by the
    // content.
    Bytes sdo;
    const unsigned char tag[3] = {0xBF, sdoClass, sdoId};
    sdo.append(tag, 3);
    appendLength(sdo, content.size());
    sdo.append(content.data(), content.size());
    Bytes out;
    appendTlv(out, 0x70, sdo);
    return out;
}

// Copies an element's bytes out of the parsed template. A missing element and an empty one both
// come back as empty bytes, so callers cannot tell them apart.
Bytes valueOf(TemplateBuilder& t, int32_t tag)
{
    std::unique_ptr<iso7816::OctetString> e = t.takeOctetString(BerTag(tag));
    return e ? Bytes(e->data(), e->size()) : Bytes();
}

/// Runs the outer two levels (70 and the normalised SDO tag) and returns the SDO's value; false on a mismatch.
bool openSdo(const Bytes& normalised, int32_t sdoTag, Bytes& sdoValue)
{
    // The caller must already have overwritten the class and identifier bytes of the SDO tag,
    // because the parser is given one fixed tag to expect.
    TemplateBuilder outer;
    outer.setTemplateTag(BerTag(0x70));
    outer.registerTag(BerTag(sdoTag), 1, 1, iso7816::createOctetString);
    if (!outer.parse(normalised.data(), normalised.size())) return false;
    sdoValue = valueOf(outer, sdoTag);
    return true;
}

}  // namespace

// ---- DOCP

DOCP::DOCP(uint8_t sdoClass, uint8_t sdoId, std::string label, uint8_t tryLimit, uint8_t triesRemaining,
           uint16_t counterLimit, uint16_t counterRemaining, uint8_t userConsent, uint16_t size,
           uint8_t lifeCycleStatus, Bytes primarySecurityAttributes, Bytes secondarySecurityAttributes,
           Bytes proprietaryTemplate, Bytes proprietaryData)
    : sdoClass(sdoClass),
      sdoId(sdoId),
      label(std::move(label)),
      tryLimit(tryLimit),
      triesRemaining(triesRemaining),
      counterLimit(counterLimit),
      counterRemaining(counterRemaining),
      userConsent(userConsent),
      sizeValue(size),
      lifeCycleStatus(lifeCycleStatus),
      primarySecurityAttributes(std::move(primarySecurityAttributes)),
      secondarySecurityAttributes(std::move(secondarySecurityAttributes)),
      proprietaryTemplate(std::move(proprietaryTemplate)),
      proprietaryData(std::move(proprietaryData))
{
}

// Passes 0 as the life-cycle status, which these key objects do not take as a parameter. The kind
// is set in the body because it belongs to the base class and cannot appear in this initialiser
// list.
#define TESSEL_IAS_DOCP_KIND_CTOR(Name, KindValue)                                                                 \
    Name::Name(uint8_t sdoClass, uint8_t sdoId, std::string label, uint8_t tryLimit, uint8_t triesRemaining,       \
               uint16_t counterLimit, uint16_t counterRemaining, uint8_t userConsent, uint16_t size,               \
               Bytes primarySecurityAttributes, Bytes secondarySecurityAttributes, Bytes proprietaryTemplate,      \
               Bytes proprietaryData)                                                                              \
        : DOCP(sdoClass, sdoId, std::move(label), tryLimit, triesRemaining, counterLimit, counterRemaining,        \
               userConsent, size, 0, std::move(primarySecurityAttributes), std::move(secondarySecurityAttributes), \
               std::move(proprietaryTemplate), std::move(proprietaryData))                                         \
    {                                                                                                              \
        kind = KindValue;                                                                                          \
    }
// The kind decides which optional elements DOCP::encoded writes: the user consent for private
// keys, the try counters for symmetric ones.
TESSEL_IAS_DOCP_KIND_CTOR(DOCPPublicKey, Kind::Public)
TESSEL_IAS_DOCP_KIND_CTOR(DOCPPrivateKey, Kind::Private)
TESSEL_IAS_DOCP_KIND_CTOR(DOCPSymmetricKey, Kind::Symmetric)
#undef TESSEL_IAS_DOCP_KIND_CTOR

DOCPAuthenticationObject::DOCPAuthenticationObject(uint8_t sdoClass, uint8_t sdoId, std::string label, uint8_t tryLimit,
                                                   uint8_t triesRemaining, uint16_t counterLimit,
                                                   uint16_t counterRemaining, uint16_t size, uint8_t lifeCycleStatus,
                                                   Bytes primarySecurityAttributes, Bytes secondarySecurityAttributes,
                                                   Bytes proprietaryTemplate, Bytes proprietaryData)
    : DOCP(sdoClass, sdoId, std::move(label), tryLimit, triesRemaining, counterLimit, counterRemaining, 0, size,
           lifeCycleStatus, std::move(primarySecurityAttributes), std::move(secondarySecurityAttributes),
           std::move(proprietaryTemplate), std::move(proprietaryData))
{
    // This kind has neither a user consent nor try counters in its encoding; the constructor
    // passes 0 for the consent.
    kind = Kind::AuthenticationObject;
}

// Collects the control parameters in a fixed order, then nests them from the inside out: content
// in A0, A0 in the SDO tag, and that in 70. An inner part must be finished before it is wrapped,
// since each wrapper begins with its length.
Bytes DOCP::encoded() const
{
    Bytes content;
    if (!label.empty()) appendTlv(content, 0x54, reinterpret_cast<const unsigned char*>(label.data()), label.size());
    if (kind == Kind::Symmetric) {
        // Both counters are written even at 0, unlike the usage counters that follow.
        appendByte(content, 0x9A, tryLimit);
        appendByte(content, 0x9B, triesRemaining);
    }
    // Zero stands for "not set" here and leaves the element out.
    if (counterLimit != 0) appendShort(content, 0x9C, counterLimit);
    if (counterRemaining != 0) appendShort(content, 0x9D, counterRemaining);
    if (kind == Kind::Private) appendByte(content, 0x9E, userConsent);
    appendShort(content, 0x80, sizeValue);
    // Security attributes get a buffer of their own because tag 9C has two meanings: the counter
    // limit directly in the content, and the secondary attributes inside A1. With both attributes
    // empty the result is A1 04 8C 00 9C 00.
    Bytes attributes;
    appendTlv(attributes, 0x8C, primarySecurityAttributes);
    appendTlv(attributes, 0x9C, secondarySecurityAttributes);
    appendTlv(content, 0xA1, attributes);
    if (!proprietaryTemplate.empty()) appendTlv(content, 0xA5, proprietaryTemplate);
    if (!proprietaryData.empty()) appendTlv(content, 0x85, proprietaryData);
    Bytes a0;
    appendTlv(a0, 0xA0, content);
    const uint8_t cls = kind == Kind::Symmetric ? static_cast<uint8_t>(sdoClass | 0x8B) : sdoClass;
    return wrapSdo(cls, sdoId, a0);
}

// Builds the complete encoding just to measure it, so calling this and then encode() does the work
// twice.
size_t DOCP::encodedLength() const
{
    return encoded().size();
}

// Writes without a bound of its own: out must have room for encodedLength() bytes, and the object
// must not change between the two calls.
size_t DOCP::encode(unsigned char* out) const
{
    const Bytes e = encoded();
    std::copy(e.begin(), e.end(), out);
    return e.size();
}

// ---- DOUP

Bytes DOUPKey::wrapKeyTemplate(const Bytes& content) const
{
    Bytes keyTemplate;
    // The template tag comes from the concrete key type. For public keys it has to be the 7F49
    // that openPublicKey looks for if the result is to be read back.
    appendTlv(keyTemplate, static_cast<uint32_t>(getTemplateTag()), content);
    return wrapSdo(sdoClass, sdoId, keyTemplate);
}

// Wraps one key component in a complete SDO of its own, so a key can be written one component at a
// time.
Bytes DOUPKey::encodeComponent(uint8_t tag, const Bytes& value) const
{
    Bytes content;
    appendTlv(content, tag, value);
    return wrapKeyTemplate(content);
}

Bytes DOUPKey::encodeEmpty() const
{
    // The length 04 counts the three bytes of the SDO tag and its zero length; there is no key
    // template inside.
    return Bytes(std::vector<unsigned char>{0x70, 0x04, 0xBF, sdoClass, sdoId, 0x00});
}

// The size is read through this->modulus because the parameter of the same name has been moved
// from by then. It counts whole bytes: 256 bytes give 2048 bits, and a leading zero byte would
// make that 2056.
DOUPRsaPublicKey::DOUPRsaPublicKey(uint8_t sdoClass, uint8_t sdoId, Bytes algorithmReference, Bytes modulus,
                                   Bytes publicExponent)
    : DOUPPublicKey(sdoClass, sdoId, std::move(algorithmReference)),
      modulus(std::move(modulus)),
      publicExponent(std::move(publicExponent)),
      keySizeBits(static_cast<int32_t>(this->modulus.size() * 8))
{
}

// Covers the public key apart from its modulus. The algorithm reference is written even when
// empty, as 80 00.
Bytes DOUPRsaPublicKey::encodeAlgorithmAndExponent() const
{
    Bytes content;
    appendTlv(content, 0x80, algorithmReference);
    appendTlv(content, 0x82, publicExponent);
    return wrapKeyTemplate(content);
}

DOUPRsaPrivateKey::DOUPRsaPrivateKey(uint8_t sdoClass, uint8_t sdoId, Bytes algorithmReference, Bytes primeP,
                                     Bytes primeQ, Bytes exponentP, Bytes exponentQ, Bytes coefficient)
    : DOUPPrivateKey(sdoClass, sdoId, std::move(algorithmReference)),
      primeP(std::move(primeP)),
      primeQ(std::move(primeQ)),
      exponentP(std::move(exponentP)),
      exponentQ(std::move(exponentQ)),
      coefficient(std::move(coefficient))
{
}

DOUPEccPublicKey::DOUPEccPublicKey(uint8_t sdoClass, uint8_t sdoId, Bytes algorithmReference, DOUPEcDomain domain,
                                   Bytes publicPoint)
    : DOUPPublicKey(sdoClass, sdoId, std::move(algorithmReference)),
      DOUPEcDomain(std::move(domain)),
      publicPoint(std::move(publicPoint))
{
}

// The size comes from the prime inherited from DOUPEcDomain, which is filled before this class's
// own members. A 32-byte prime gives 256 bits and an empty domain gives 0.
DOUPEccPrivateKey::DOUPEccPrivateKey(uint8_t sdoClass, uint8_t sdoId, Bytes algorithmReference, DOUPEcDomain domain,
                                     Bytes privateValue)
    : DOUPPrivateKey(sdoClass, sdoId, std::move(algorithmReference)),
      DOUPEcDomain(std::move(domain)),
      privateValue(std::move(privateValue)),
      keySizeBits(static_cast<int32_t>(prime.size() * 8))
{
}

// Empty values are skipped, so the elements present tell how many key parts there are. With
// nothing set, A2 still appears with length 0, giving 70 06 BF, class, identifier, 02 A2 00.
Bytes DOUPSymmetricKeyData::encode() const
{
    Bytes content;
    if (!firstKeyValue.empty()) appendTlv(content, 0x90, firstKeyValue);
    if (!secondKeyValue.empty()) appendTlv(content, 0x91, secondKeyValue);
    if (!thirdKeyValue.empty()) appendTlv(content, 0x92, thirdKeyValue);
    if (!algorithmReference.empty()) appendTlv(content, 0x80, algorithmReference);
    Bytes a2;
    appendTlv(a2, 0xA2, content);
    return wrapSdo(sdoClass, sdoId, a2);
}

// Carries just the class and identifier; the algorithm, curve and point are empty.
std::unique_ptr<DOUPEccPublicKey> makeEmptyDoupEcPublicKey(uint8_t sdoId)
{
    return std::make_unique<DOUPEccPublicKey>(sdo_class::kEcPublicKey, sdoId, Bytes(), DOUPEcDomain(), Bytes());
}

// With no key values inside, this object is useful for its class and identifier, for example
// through encodeEmpty().
std::unique_ptr<DOUPRsaPrivateKey> makeEmptyDoupRsaPrivateKey(uint8_t sdoId)
{
    return std::make_unique<DOUPRsaPrivateKey>(sdo_class::kRsaPrivateKey, sdoId, Bytes(), Bytes(), Bytes(), Bytes(),
                                               Bytes(), Bytes());
}

// The empty domain also makes the key size 0.
std::unique_ptr<DOUPEccPrivateKey> makeEmptyDoupEcPrivateKey(uint8_t sdoId)
{
    return std::make_unique<DOUPEccPrivateKey>(sdo_class::kEcPrivateKey, sdoId, Bytes(), DOUPEcDomain(), Bytes());
}

// ---- decoders

namespace {

/// The key template's value of a public-key answer, with the class and identifier read from it; false on a
/// mismatch. Public-key answers always carry a long-form 70 length, which places the SDO tag.
bool openPublicKey(const Bytes& answer, uint8_t& sdoClass, uint8_t& sdoId, Bytes& keyTemplate)
{
    if (answer.size() <= 1) return false;
    // The low seven bits of a long-form length byte say how many length bytes follow. In 70 81 xx
    // BF A0 01 that is 1, so BF sits at offset 3, the class at 4 and the identifier at 5.
    const size_t n = answer[1] & 0x7F;
    // The identifier at n + 4 is the last byte read directly, so the answer must be longer than
    // that offset.
    if (answer.size() <= n + 4) return false;
    sdoClass = answer[n + 3];
    sdoId = answer[n + 4];
    // The changes below go into a copy, and the real class and identifier are read beforehand,
    // because the parser needs a fixed tag while the caller needs the original values.
    Bytes copy(answer);
    // Keeps two bits of the class, so A0 and A6, for example, both become A0. With the identifier
    // set to 00 the tag reads BFA000, and a clear top bit in its last byte ends the tag there.
    copy[n + 3] = static_cast<unsigned char>(copy[n + 3] & 0xA0);
    copy[n + 4] = 0x00;
    Bytes sdoValue;
    if (!openSdo(copy, 0xBFA000, sdoValue)) return false;
    // The SDO's value has no enclosing tag left, so it is parsed as content rather than as a
    // template.
    TemplateBuilder level;
    level.registerTag(BerTag(0x7F49), 1, 1, iso7816::createOctetString);
    if (!level.parseContent(sdoValue.data(), sdoValue.size())) return false;
    keyTemplate = valueOf(level, 0x7F49);
    return true;
}

}  // namespace

// Works inward: openPublicKey yields the value of the key template, which is then split into its
// elements. A missing algorithm reference is accepted as empty, but without a modulus or an
// exponent the result is null.
std::unique_ptr<DOUPRsaPublicKey> decodeDoupRsaPublicKey(const Bytes& answer)
{
    uint8_t cls = 0, id = 0;
    Bytes keyTemplate;
    if (!openPublicKey(answer, cls, id, keyTemplate)) return nullptr;
    TemplateBuilder t;
    t.registerTag(BerTag(0x80), 0, 1, iso7816::createOctetString);
    t.registerTag(BerTag(0x81), 1, 1, iso7816::createOctetString);
    t.registerTag(BerTag(0x82), 1, 1, iso7816::createOctetString);
    if (!t.parseContent(keyTemplate.data(), keyTemplate.size())) return nullptr;
    Bytes algorithm = valueOf(t, 0x80);
    Bytes modulus = valueOf(t, 0x81);
    Bytes exponent = valueOf(t, 0x82);
    return std::make_unique<DOUPRsaPublicKey>(cls, id, std::move(algorithm), std::move(modulus), std::move(exponent));
}

// Like the RSA decoder, with the curve parameters in addition. The curve OID and the algorithm
// reference may be missing; a gap anywhere in 81 to 87 makes the result null.
std::unique_ptr<DOUPEccPublicKey> decodeDoupEcPublicKey(const Bytes& answer)
{
    uint8_t cls = 0, id = 0;
    Bytes keyTemplate;
    if (!openPublicKey(answer, cls, id, keyTemplate)) return nullptr;
    TemplateBuilder t;
    t.registerTag(BerTag(0x06), 0, 1, iso7816::createOctetString);
    t.registerTag(BerTag(0x80), 0, 1, iso7816::createOctetString);
    for (int32_t tag = 0x81; tag <= 0x87; ++tag) t.registerTag(BerTag(tag), 1, 1, iso7816::createOctetString);
    if (!t.parseContent(keyTemplate.data(), keyTemplate.size())) return nullptr;
    // The values fill the domain's members in order. Tag 86 is passed over here because it holds
    // the public point, which goes to the key itself.
    DOUPEcDomain domain{valueOf(t, 0x06), valueOf(t, 0x81), valueOf(t, 0x82), valueOf(t, 0x83),
                        valueOf(t, 0x84), valueOf(t, 0x85), valueOf(t, 0x87)};
    return std::make_unique<DOUPEccPublicKey>(cls, id, valueOf(t, 0x80), std::move(domain), valueOf(t, 0x86));
}

std::unique_ptr<DOCPAuthenticationObject> decodeDocpAuthenticationObject(const Bytes& answer)
{
    // The identifier at offset 4 is the last byte read before parsing, so at least five bytes are
    // needed.
    if (answer.size() <= 4) return nullptr;
    // The 70 element of these answers has a one-byte length, so the SDO tag sits at offsets 2 to 4.
    const uint8_t cls = answer[3];
    const uint8_t id = answer[4];
    // As in openPublicKey, the tag is made uniform in a copy, here to BF8000, so one parser serves
    // any class and identifier. The values saved above go into the result.
    Bytes copy(answer);
    copy[3] = 0x80;
    copy[4] = 0x00;
    Bytes sdoValue;
    if (!openSdo(copy, 0xBF8000, sdoValue)) return nullptr;

    TemplateBuilder sdo;
    // A0 holds the control parameters and must be present; the two proprietary elements beside it
    // are optional.
    sdo.registerTag(BerTag(0xA0), 1, 1, iso7816::createOctetString);
    sdo.registerTag(BerTag(0xA5), 0, 1, iso7816::createOctetString);
    sdo.registerTag(BerTag(0x85), 0, 1, iso7816::createOctetString);
    if (!sdo.parseContent(sdoValue.data(), sdoValue.size())) return nullptr;
    const Bytes a0 = valueOf(sdo, 0xA0);

    // Second level, the content of A0. The try counters 9A and 9B and the attributes A1 are
    // required, while the label, usage counters and life-cycle status may be missing.
    TemplateBuilder cp;
    cp.registerTag(BerTag(0x54), 0, 1, iso7816::createOctetString);
    cp.registerTag(BerTag(0x9A), 1, 1, iso7816::createByteElement);
    cp.registerTag(BerTag(0x9B), 1, 1, iso7816::createByteElement);
    cp.registerTag(BerTag(0x9C), 0, 1, iso7816::createShortElement);
    cp.registerTag(BerTag(0x9D), 0, 1, iso7816::createShortElement);
    cp.registerTag(BerTag(0x8A), 0, 1, iso7816::createByteElement);
    // A PIN may come without a size and then gets 0 below; for any other class a missing size
    // fails the decoding.
    cp.registerTag(BerTag(0x80), cls == sdo_class::kPin ? 0 : 1, 1, iso7816::createShortElement);
    cp.registerTag(BerTag(0xA1), 1, 1, iso7816::createOctetString);
    if (!cp.parseContent(a0.data(), a0.size())) return nullptr;

    const Bytes attributes = valueOf(cp, 0xA1);
    // The attributes get a parser of their own because 9C inside A1 is the secondary attribute,
    // not the counter limit registered above.
    TemplateBuilder a1;
    a1.registerTag(BerTag(0x8C), 0, 1, iso7816::createOctetString);
    a1.registerTag(BerTag(0x9C), 0, 1, iso7816::createOctetString);
    if (!a1.parseContent(attributes.data(), attributes.size())) return nullptr;

    const Bytes labelBytes = valueOf(cp, 0x54);
    // The label is kept as hexadecimal text rather than as raw characters, so its bytes need not
    // be printable.
    std::string label = core::bytesToHex(labelBytes.data(), labelBytes.size());
    // Returns the given fallback if the element is absent, so each field can choose its own
    // replacement value.
    auto byteOr = [&](int32_t tag, uint8_t absent) {
        const std::unique_ptr<iso7816::ByteElement> e = cp.takeByteElement(BerTag(tag));
        return e ? e->getValue() : absent;
    };
    auto shortOr = [&](int32_t tag, uint16_t absent) {
        const std::unique_ptr<iso7816::ShortElement> e = cp.takeShortElement(BerTag(tag));
        return e ? e->getValue() : absent;
    };
    // An empty one-byte element reads as absent; the required try counters then fall back to 0 as well.
    uint8_t tryLimit = byteOr(0x9A, 0);
    uint8_t triesRemaining = byteOr(0x9B, 0);
    // Both counters at 0 are reported as FF. A limit of 3 with 0 tries remaining is left alone, so
    // an exhausted credential still shows 0.
    if (tryLimit == 0 && triesRemaining == 0) tryLimit = triesRemaining = 0xFF;
    // FFFF marks an absent usage counter, which keeps it distinct from one that the card reports
    // as 0.
    const uint16_t counterLimit = shortOr(0x9C, 0xFFFF);
    const uint16_t counterRemaining = shortOr(0x9D, 0xFFFF);
    const uint8_t lifeCycle = byteOr(0x8A, 0);
    const uint16_t size = shortOr(0x80, 0);
    return std::make_unique<DOCPAuthenticationObject>(cls, id, std::move(label), tryLimit, triesRemaining, counterLimit,
                                                      counterRemaining, size, lifeCycle, valueOf(a1, 0x8C),
                                                      valueOf(a1, 0x9C), valueOf(sdo, 0xA5), valueOf(sdo, 0x85));
}

}  // namespace scframework::ias
