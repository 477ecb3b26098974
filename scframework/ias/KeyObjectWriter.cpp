// RSA key SDOs written in chunked PUT DATA, and the mechanism-to-algorithm table.
#include "scframework/ias/KeyObjectWriter.h"

#include <map>

#include "scframework/card/ResultCodes.h"
#include "scframework/framework-crypto/DomainParameter.h"
#include "scframework/pkcs15map/DerHelpers.h"

namespace scframework::ias {

namespace {
// Stays under the 255 data bytes that a short command APDU can carry.
constexpr size_t kChunk = 231;

Bytes bytes(const std::vector<unsigned char>& v)
{
    return Bytes(v.data(), v.size());
}
/// The domain parameters of an EC key's curve, as the card's DOUP members take them.
struct CurveParts
{
    Bytes prime, a, b, generator, order, cofactor;
};

// Turns the key's DER object identifier into text and looks the curve up by it. An identifier that
// cannot be read, or a curve that findNamedCurve does not know, gives false, and both EC writers
// then stop before sending anything.
bool curvePartsOf(const std::vector<unsigned char>& ecParams, bool wideCofactor, CurveParts& out)
{
    const std::string oid = pkcs15map::oidDerToText(ecParams);
    if (oid.empty()) return false;
    const std::optional<crypto::NamedCurve> curve = crypto::findNamedCurve(oid);
    if (!curve) return false;
    out.prime = curve->curve.p.toBytes();
    out.a = curve->curve.a.toBytes();
    out.b = curve->curve.b.toBytes();
    out.generator = curve->G.encode(0);
    out.order = curve->n.toBytes();
    std::vector<unsigned char> h;
    // Builds the cofactor big-endian without leading zeros, taking the low byte first and putting
    // further ones in front: 1 becomes 01, and 0108 (hex) starts as 08 and ends as 01 08.
    for (uint32_t v = static_cast<uint32_t>(curve->h); v != 0; v >>= 8)
        h.insert(h.begin(), static_cast<unsigned char>(v));
    // For a cofactor of 1 the wide form is 00 01. One that already takes two or more bytes is the
    // same in both forms.
    if (h.size() == 1 && wideCofactor) h.insert(h.begin(), 0x00);
    out.cofactor = Bytes(h.data(), h.size());
    // Prime, generator and order must have bytes; the coefficients are not tested, as zero is a
    // lawful value for them.
    return !out.prime.empty() && !out.generator.empty() && !out.order.empty();
}

/// A key's control-parameter builder holding the identifier, the size and the access conditions (the same for
/// contact and contactless use).
template <class Builder>
Builder controlParameters(uint8_t id, uint16_t size, const Bytes& attributes)
{
    // The caller chooses the unit of `size`: the RSA methods pass bytes (2048 bits as 256), the EC
    // methods pass the key size unchanged.
    Builder builder;
    builder.setSdoId(id)
        .setSize(size)
        .setPrimarySecurityAttributes(attributes)
        .setSecondarySecurityAttributes(attributes);
    return builder;
}

/// An EC key's usage-parameter builder holding the identifier, the algorithm and the curve's domain parameters.
template <class Builder>
Builder withCurve(Builder builder, uint8_t id, const Bytes& algorithm, const CurveParts& curve)
{
    // The builder is returned by value so that the caller can add the one part in which the two
    // kinds of EC key differ: the public point or the private value.
    builder.setSdoId(id)
        .setAlgorithmReference(algorithm)
        .setPrime(curve.prime)
        .setCoefficientA(curve.a)
        .setCoefficientB(curve.b)
        .setGenerator(curve.generator)
        .setOrder(curve.order)
        .setCofactor(curve.cofactor);
    return builder;
}

/// Puts the algorithm (80) and the curve's domain parameters (p 81, a 82, b 83, G 84, n 85, cofactor 87) of an
/// EC key's usage parameters, one component a command, through `put`; the first failure ends it.
template <class Doup, class Put>
uint32_t putCurveComponents(const Doup& doup, const Bytes& algorithm, Put&& put)
{
    // The array order is the sending order. Tag 86, the public point, is left out because it may
    // be missing when the card is to generate the key; createEcPublicKeySdo sends it itself, as
    // createEcPrivateKeySdo does with the private value under 90.
    const std::pair<uint8_t, const Bytes*> order[] = {
        {0x80, &algorithm},      {0x81, &doup.prime}, {0x82, &doup.coefficientA}, {0x83, &doup.coefficientB},
        {0x84, &doup.generator}, {0x85, &doup.order}, {0x87, &doup.cofactor}};
    for (const auto& [tag, value] : order)
        if (const uint32_t code = put(doup.encodeComponent(tag, *value)); code != 0) return code;
    return 0;
}
}  // namespace

Bytes algorithmReferenceFor(uint32_t mechanism)
{
    // Built once, at the first call. A mechanism without an entry gets the single byte 00, the
    // same answer that algorithmReferenceOf gives for a key without mechanisms.
    static const std::map<uint32_t, uint32_t> table = {
        {0x00000001, 0xFF200100}, {0x00000006, 0xFF110100}, {0x00000046, 0xFF130100}, {0x00000040, 0xFF140100},
        {0x00000041, 0xFF150100}, {0x00000042, 0xFF160100}, {0x0000000E, 0xFF110200}, {0x00000047, 0xFF130200},
        {0x00000043, 0xFF140200}, {0x00000044, 0xFF150200}, {0x00000045, 0xFF160200}, {0x80000001, 0xFF310200},
        {0x80000002, 0xFF340200}, {0x00001041, 0xFF200800}, {0x00001042, 0xFF110800}, {0x00001043, 0xFF130800},
        {0x00001044, 0xFF140800}, {0x00001045, 0xFF150800}, {0x00001046, 0xFF160800}, {0x00001050, 0xFF300400},
    };
    const auto it = table.find(mechanism);
    if (it == table.end()) return Bytes(std::vector<unsigned char>{0x00});
    const uint32_t v = it->second;
    // Most significant byte first: mechanism 00000040 finds FF140100 and yields FF 14 01 00.
    return Bytes(std::vector<unsigned char>{static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
}

Bytes KeyObjectWriter::algorithmReferenceOf(const datamodel::KeyObject& key)
{
    const std::vector<uint32_t> mechanisms = key.getAllowedMechanisms();
    // The first allowed mechanism alone decides, so the order of the key's list matters.
    return mechanisms.empty() ? Bytes(std::vector<unsigned char>{0x00}) : algorithmReferenceFor(mechanisms.front());
}

uint32_t KeyObjectWriter::putDataChunked(const Bytes& data)
{
    if (!m_card) return card::service_code::kInvalidParameter;
    // The second argument of putData says whether more pieces follow. 500 bytes go out as 231, 231
    // and 38, with true, true and false; 462 bytes end exactly on the second piece, which is sent
    // with false. Empty data send nothing and count as success.
    for (size_t at = 0; at < data.size(); at += kChunk) {
        const size_t n = std::min(kChunk, data.size() - at);
        const uint32_t code = m_card->putData(Bytes(data.data() + at, n), at + n < data.size());
        if (code != card::card_code::kSuccess) return card::cardCodeToServiceCode(code);
    }
    return card::service_code::kSuccess;
}

// Sends the control parameters, then algorithm and exponent together, then the modulus on its own.
// A failed step ends the call and leaves what was already sent; prepareRsaKeyPair answers that by
// erasing the key.
uint32_t KeyObjectWriter::createRsaPublicKeySdo(const datamodel::RsaPublicKeyObject* key)
{
    if (!m_card || !key) return card::service_code::kInvalidParameter;
    const Bytes attributes = m_attributes.compileRsaPublicKeyAccessConditions(*key);
    const uint8_t id = keyReferenceOf(*key);
    const std::unique_ptr<DOCPRsaPublicKey> docp =
        controlParameters<DOCPRsaPublicKeyBuilder>(id, static_cast<uint16_t>(key->keySize / 8), attributes).build();
    uint32_t code = putDataChunked(docp->encoded());
    if (code != 0) return code;
    const std::unique_ptr<DOUPRsaPublicKey> doup = DOUPRsaPublicKeyBuilder()
                                                       .setSdoId(id)
                                                       .setAlgorithmReference(algorithmReferenceOf(*key))
                                                       .setModulus(bytes(key->publicModulus))
                                                       .setPublicExponent(bytes(key->publicExponent))
                                                       .build();
    code = putDataChunked(doup->encodeAlgorithmAndExponent());
    // An empty modulus is the normal case for a key pair that the card is to generate: the code is
    // 0 then, and the call ends as a success.
    if (code != 0 || doup->modulus.empty()) return code;
    return putDataChunked(doup->encodeComponent(0x81, doup->modulus));
}

// There are two ways through. Without the five CRT values the method stops after the control
// parameters and the algorithm, ready for generation on the card; with them it loads the key part
// by part. The credential reference and the secret matter in the second case alone, and just when
// the key requires user consent.
uint32_t KeyObjectWriter::createRsaPrivateKeySdo(const datamodel::RsaPrivateKeyObject* key, uint8_t credentialReference,
                                                 core::ProtectedBuffer* secret)
{
    if (!m_card || !key) return card::service_code::kInvalidParameter;
    const Bytes attributes = m_attributes.compileRsaPrivateKeyAccessConditions(*key);
    const uint8_t id = keyReferenceOf(*key);
    const Bytes algorithm = algorithmReferenceOf(*key);
    const std::unique_ptr<DOCPRsaPrivateKey> docp =
        controlParameters<DOCPRsaPrivateKeyBuilder>(id, static_cast<uint16_t>(key->keySize / 8), attributes)
            .setUserConsent(key->userConsent != 0 ? 1 : 0)
            .build();
    uint32_t code = putDataChunked(docp->encoded());
    if (code != 0) return code;
    const std::unique_ptr<DOUPRsaPrivateKey> header =
        DOUPRsaPrivateKeyBuilder().setSdoId(id).setAlgorithmReference(algorithm).build();
    code = putDataChunked(header->encodeComponent(0x80, algorithm));
    if (code != 0) return code;
    // One missing value is enough to take this way; a partial set is not sent.
    if (key->primeP.empty() || key->primeQ.empty() || key->exponentP.empty() || key->exponentQ.empty() ||
        key->coefficient.empty())
        return 0;  // generated on the card
    const std::unique_ptr<DOUPRsaPrivateKey> parts = DOUPRsaPrivateKeyBuilder()
                                                         .setSdoId(id)
                                                         .setAlgorithmReference(algorithm)
                                                         .setPrimeP(bytes(key->primeP))
                                                         .setPrimeQ(bytes(key->primeQ))
                                                         .setExponentP(bytes(key->exponentP))
                                                         .setExponentQ(bytes(key->exponentQ))
                                                         .setCoefficient(bytes(key->coefficient))
                                                         .build();
    // The sending order is not the tag order: the coefficient, 94, comes after the exponents 95
    // and 96.
    const std::pair<uint8_t, const Bytes*> order[] = {{0x92, &parts->primeP},
                                                      {0x93, &parts->primeQ},
                                                      {0x95, &parts->exponentP},
                                                      {0x96, &parts->exponentQ},
                                                      {0x94, &parts->coefficient}};
    for (const auto& [tag, value] : order) {
        code = putDataChunked(parts->encodeComponent(tag, *value));
        if (code != 0) return code;
        // With user consent the credential is verified after each of the five parts, the last
        // included, so loading a whole key calls m_authenticate five times. A refused verification
        // ends the loop with its code; without a callback the loop ends after the first part with
        // kNotSupported.
        if (key->userConsent != 0) {
            code = m_authenticate ? m_authenticate(credentialReference, secret) : card::service_code::kNotSupported;
            if (code != 0) return code;
        }
    }
    return 0;
}

uint32_t KeyObjectWriter::prepareRsaKeyPair(const datamodel::RsaPrivateKeyObject* privateKey,
                                            const datamodel::RsaPublicKeyObject* publicKey)
{
    if (!m_card || !privateKey || !publicKey) return card::service_code::kNotSupported;
    // The erase below uses the private key's reference for both halves, so the two key objects
    // must agree in the low five bits of their path identifiers.
    const uint8_t reference = keyReferenceOf(*privateKey);
    uint32_t code = createRsaPublicKeySdo(publicKey);
    // Reference 0 and a null secret suffice for a private key without values, as that call returns
    // before any verification.
    if (code == 0) code = createRsaPrivateKeySdo(privateKey, 0, nullptr);
    // Runs when either write fails, the first one included. Its own result is dropped, so the
    // caller gets the code of the write that failed.
    if (code != 0) m_card->eraseAsymmetricKey(reference, kKeyTypeRsa, true, true);
    return code;
}

uint32_t KeyObjectWriter::createEcPublicKeySdo(const datamodel::EcPublicKeyObject* key, bool wideCofactor)
{
    if (!m_card || !key) return card::service_code::kInvalidParameter;
    const Bytes attributes = m_attributes.compileEcPublicKeyAccessConditions(*key);
    CurveParts curve;
    // Resolved before the control parameters are sent, so an unknown curve leaves the card
    // untouched.
    if (!curvePartsOf(key->ecParams, wideCofactor, curve)) return card::service_code::kInvalidParameter;
    const uint8_t id = keyReferenceOf(*key);
    const std::unique_ptr<DOCPEcPublicKey> docp =
        controlParameters<DOCPEcPublicKeyBuilder>(id, static_cast<uint16_t>(key->keySize), attributes).build();
    if (!docp) return card::service_code::kGenericFailure;
    uint32_t code = putDataChunked(docp->encoded());
    if (code != 0) return code;
    const Bytes algorithm = algorithmReferenceOf(*key);
    const std::unique_ptr<DOUPEccPublicKey> doup =
        withCurve(DOUPEcPublicKeyBuilder(), id, algorithm, curve).setPublicPoint(bytes(key->ecPoint)).build();
    if (!doup) return card::service_code::kGenericFailure;
    code = putCurveComponents(*doup, algorithm, [this](const Bytes& data) { return putDataChunked(data); });
    if (code != 0) return code;
    // As with the RSA modulus, an empty point is a normal case: the domain parameters are in
    // place, and the point comes with the generation on the card.
    if (key->ecPoint.empty()) return 0;
    return putDataChunked(doup->encodeComponent(0x86, doup->publicPoint));
}

// Follows the same course as the public key and sends the domain parameters again, since the
// private SDO holds its own copy. The private value comes last, and an empty one leaves the SDO
// ready for generation on the card.
uint32_t KeyObjectWriter::createEcPrivateKeySdo(const datamodel::EcPrivateKeyObject* key, uint8_t credentialReference,
                                                core::ProtectedBuffer* secret, bool wideCofactor)
{
    if (!m_card || !key) return card::service_code::kInvalidParameter;
    const Bytes attributes = m_attributes.compileEcPrivateKeyAccessConditions(*key);
    CurveParts curve;
    if (!curvePartsOf(key->ecParams, wideCofactor, curve)) return card::service_code::kInvalidParameter;
    const uint8_t id = keyReferenceOf(*key);
    const std::unique_ptr<DOCPEcPrivateKey> docp =
        controlParameters<DOCPEcPrivateKeyBuilder>(id, static_cast<uint16_t>(key->keySize), attributes)
            .setUserConsent(key->userConsent != 0 ? 1 : 0)
            .build();
    if (!docp) return card::service_code::kGenericFailure;
    uint32_t code = putDataChunked(docp->encoded());
    if (code != 0) return code;
    // The private key's usage parameters name no algorithm: the card takes the single byte 00 here.
    const Bytes none(std::vector<unsigned char>{0x00});
    const std::unique_ptr<DOUPEccPrivateKey> doup =
        withCurve(DOUPEcPrivateKeyBuilder(), id, none, curve).setPrivateValue(bytes(key->value)).build();
    if (!doup) return card::service_code::kGenericFailure;
    code = putCurveComponents(*doup, none, [this](const Bytes& data) { return putDataChunked(data); });
    if (code != 0) return code;
    if (key->value.empty()) return 0;  // generated on the card
    code = putDataChunked(doup->encodeComponent(0x90, doup->privateValue));
    // The private value is a single part, so one verification follows it, where the RSA writer
    // makes five. It takes place after the card has accepted the value.
    if (code != 0 || key->userConsent == 0) return code;
    return m_authenticate ? m_authenticate(credentialReference, secret) : card::service_code::kNotSupported;
}

uint32_t KeyObjectWriter::prepareEcKeyPair(const datamodel::EcPrivateKeyObject* privateKey,
                                           const datamodel::EcPublicKeyObject* publicKey, bool wideCofactor)
{
    if (!m_card || !privateKey || !publicKey) return card::service_code::kNotSupported;
    const uint8_t reference = keyReferenceOf(*privateKey);
    uint32_t code = createEcPublicKeySdo(publicKey, wideCofactor);
    // Both calls get the same `wideCofactor`, so the two SDOs describe the curve with the same
    // cofactor bytes. The private half is tried just when the public one was written; a failure of
    // either leads to the erase below.
    if (code == 0) code = createEcPrivateKeySdo(privateKey, 0, nullptr, wideCofactor);
    if (code != 0) m_card->eraseAsymmetricKey(reference, kKeyTypeEc, true, true);
    return code;
}

}  // namespace scframework::ias
