// Writing the RSA key objects of the data model into IAS-ECC key SDOs: control parameters and usage parameters in
// chunked PUT DATA, the key-pair preparation before on-card generation, and the algorithm identifiers of PKCS#11
// mechanisms.
#pragma once

#include <cstdint>
#include <functional>

#include "scframework/core/ProtectedBuffer.h"
#include "scframework/ias/IasCard.h"
#include "scframework/ias/KeySecurityAttributes.h"

namespace scframework::ias {

/// The 4-byte IAS-ECC algorithm identifier of a PKCS#11 mechanism; the single byte 00 for an unknown one.
Bytes algorithmReferenceFor(uint32_t mechanism);

/// Writes key SDOs through an IAS-ECC card object. What it needs of the card service is passed in: the
/// environments of its credentials and its credential verification (for keys that require user consent).
class KeyObjectWriter
{
public:
    /// Verifies a credential with a secret; a framework service code.
    using Authenticate = std::function<uint32_t(uint8_t credentialReference, core::ProtectedBuffer* secret)>;

    KeyObjectWriter(IasCard* card, const KeySecurityAttributes& attributes, Authenticate authenticate)
        : m_card(card), m_attributes(attributes), m_authenticate(std::move(authenticate))
    {
    }

    /// PUT DATA in chained pieces of 231 bytes; the first refused piece ends it (service code).
    uint32_t putDataChunked(const Bytes& data);
    uint32_t createRsaPublicKeySdo(const datamodel::RsaPublicKeyObject* key);
    uint32_t createRsaPrivateKeySdo(const datamodel::RsaPrivateKeyObject* key, uint8_t credentialReference,
                                    core::ProtectedBuffer* secret);
    /// Writes both SDOs for a key pair that the card then generates; erases both parts when either write fails.
    uint32_t prepareRsaKeyPair(const datamodel::RsaPrivateKeyObject* privateKey,
                               const datamodel::RsaPublicKeyObject* publicKey);
    /// The EC key SDOs with the domain parameters of the key's named curve. `wideCofactor` puts a zero byte in
    /// front of a one-byte cofactor (the IAS-ECC form; the Kalm applet takes the single byte).
    uint32_t createEcPublicKeySdo(const datamodel::EcPublicKeyObject* key, bool wideCofactor);
    uint32_t createEcPrivateKeySdo(const datamodel::EcPrivateKeyObject* key, uint8_t credentialReference,
                                   core::ProtectedBuffer* secret, bool wideCofactor);
    uint32_t prepareEcKeyPair(const datamodel::EcPrivateKeyObject* privateKey,
                              const datamodel::EcPublicKeyObject* publicKey, bool wideCofactor);

    /// The SDO identifier of a key object: the low five bits of its path's identifier.
    static uint8_t keyReferenceOf(const datamodel::KeyObject& key) { return static_cast<uint8_t>(key.path.id & 0x1F); }

private:
    static Bytes algorithmReferenceOf(const datamodel::KeyObject& key);

    IasCard* m_card;
    const KeySecurityAttributes& m_attributes;
    Authenticate m_authenticate;
};

}  // namespace scframework::ias
