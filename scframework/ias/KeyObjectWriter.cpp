// RSA key SDOs written in chunked PUT DATA, and the mechanism-to-algorithm table.
#include "scframework/ias/KeyObjectWriter.h"

#include <map>

#include "scframework/card/ResultCodes.h"

namespace scframework::ias {

namespace {
constexpr size_t kChunk = 231;

Bytes bytes(const std::vector<unsigned char>& v)
{
    return Bytes(v.data(), v.size());
}
}  // namespace

Bytes algorithmReferenceFor(uint32_t mechanism)
{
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
    return Bytes(std::vector<unsigned char>{static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
}

Bytes KeyObjectWriter::algorithmReferenceOf(const datamodel::KeyObject& key)
{
    const std::vector<uint32_t> mechanisms = key.getAllowedMechanisms();
    return mechanisms.empty() ? Bytes(std::vector<unsigned char>{0x00}) : algorithmReferenceFor(mechanisms.front());
}

uint32_t KeyObjectWriter::putDataChunked(const Bytes& data)
{
    if (!m_card) return card::service_code::kInvalidParameter;
    for (size_t at = 0; at < data.size(); at += kChunk) {
        const size_t n = std::min(kChunk, data.size() - at);
        const uint32_t code = m_card->putData(Bytes(data.data() + at, n), at + n < data.size());
        if (code != card::card_code::kSuccess) return card::cardCodeToServiceCode(code);
    }
    return card::service_code::kSuccess;
}

uint32_t KeyObjectWriter::createRsaPublicKeySdo(const datamodel::RsaPublicKeyObject* key)
{
    if (!m_card || !key) return card::service_code::kInvalidParameter;
    const Bytes attributes = m_attributes.compileRsaPublicKeyAccessConditions(*key);
    const uint8_t id = keyReferenceOf(*key);
    const std::unique_ptr<DOCPRsaPublicKey> docp = DOCPRsaPublicKeyBuilder()
                                                       .setSdoId(id)
                                                       .setSize(static_cast<uint16_t>(key->keySize / 8))
                                                       .setPrimarySecurityAttributes(attributes)
                                                       .setSecondarySecurityAttributes(attributes)
                                                       .build();
    uint32_t code = putDataChunked(docp->encoded());
    if (code != 0) return code;
    const std::unique_ptr<DOUPRsaPublicKey> doup = DOUPRsaPublicKeyBuilder()
                                                       .setSdoId(id)
                                                       .setAlgorithmReference(algorithmReferenceOf(*key))
                                                       .setModulus(bytes(key->publicModulus))
                                                       .setPublicExponent(bytes(key->publicExponent))
                                                       .build();
    code = putDataChunked(doup->encodeAlgorithmAndExponent());
    if (code != 0 || doup->modulus.empty()) return code;
    return putDataChunked(doup->encodeComponent(0x81, doup->modulus));
}

uint32_t KeyObjectWriter::createRsaPrivateKeySdo(const datamodel::RsaPrivateKeyObject* key, uint8_t credentialReference,
                                                 core::ProtectedBuffer* secret)
{
    if (!m_card || !key) return card::service_code::kInvalidParameter;
    const Bytes attributes = m_attributes.compileRsaPrivateKeyAccessConditions(*key);
    const uint8_t id = keyReferenceOf(*key);
    const Bytes algorithm = algorithmReferenceOf(*key);
    const std::unique_ptr<DOCPRsaPrivateKey> docp = DOCPRsaPrivateKeyBuilder()
                                                        .setSdoId(id)
                                                        .setSize(static_cast<uint16_t>(key->keySize / 8))
                                                        .setUserConsent(key->userConsent != 0 ? 1 : 0)
                                                        .setPrimarySecurityAttributes(attributes)
                                                        .setSecondarySecurityAttributes(attributes)
                                                        .build();
    uint32_t code = putDataChunked(docp->encoded());
    if (code != 0) return code;
    const std::unique_ptr<DOUPRsaPrivateKey> header =
        DOUPRsaPrivateKeyBuilder().setSdoId(id).setAlgorithmReference(algorithm).build();
    code = putDataChunked(header->encodeComponent(0x80, algorithm));
    if (code != 0) return code;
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
    const std::pair<uint8_t, const Bytes*> order[] = {{0x92, &parts->primeP},
                                                      {0x93, &parts->primeQ},
                                                      {0x95, &parts->exponentP},
                                                      {0x96, &parts->exponentQ},
                                                      {0x94, &parts->coefficient}};
    for (const auto& [tag, value] : order) {
        code = putDataChunked(parts->encodeComponent(tag, *value));
        if (code != 0) return code;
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
    const uint8_t reference = keyReferenceOf(*privateKey);
    uint32_t code = createRsaPublicKeySdo(publicKey);
    if (code == 0) code = createRsaPrivateKeySdo(privateKey, 0, nullptr);
    if (code != 0) m_card->eraseAsymmetricKey(reference, kKeyTypeRsa, true, true);
    return code;
}

}  // namespace scframework::ias
