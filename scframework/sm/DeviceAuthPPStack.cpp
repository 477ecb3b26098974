// The device-authentication stack: key agreement with the card, the session keys, and protected commands.
#include "scframework/sm/DeviceAuthPPStack.h"

#include "scframework/framework-crypto/Mac.h"
#include "scframework/iso7816/DataElement.h"
#include "scframework/sm/SecurityInfos.h"

namespace scframework::dapp {

namespace {

using iso7816::Bytes;
using iso7816::CommandApduBuffer;
using iso7816::ResponseApdu;

constexpr uint16_t kSwOk = 0x9000;

std::vector<uint8_t> tlv(uint8_t tag, const std::vector<uint8_t>& value)
{
    return iso7816::encodeTlv(tag, value);
}

/// The value of the single data object with a one-byte tag that fills `data` exactly; nothing on any other
/// form (another tag, a length beyond the data, bytes after the object).
bool exactObject(const std::vector<uint8_t>& data, uint8_t tag, std::vector<uint8_t>& value)
{
    if (data.size() < 2 || data[0] != tag) return false;
    // For A6 05 91 03 01 02 03 the length field is one byte, the length 5 and the header 2, and 5
    // equals 7 - 2. A field size of 0 means that no length could be read.
    const size_t lengthField = iso7816::berLengthFieldSize(data.data() + 1, data.size() - 1);
    if (lengthField == 0) return false;
    const size_t length = iso7816::decodeBerLength(data.data() + 1, lengthField);
    const size_t header = 1 + lengthField;
    // Subtracting the header from the size, rather than adding it to the length, keeps a huge
    // decoded length from wrapping around.
    if (length != data.size() - header) return false;
    value.assign(data.begin() + static_cast<std::ptrdiff_t>(header), data.end());
    return true;
}

}  // namespace

// SELECT by application identifier with no answer data requested. The result is dropped: if the
// selection failed, the commands that follow decide whether the run goes on.
void DeviceAuthPPProtocol::selectApplication(const pace::SmConfiguration& configuration)
{
    const CommandApduBuffer select(0x00, 0xA4, 0x04, 0x0C, Bytes(configuration.aid), 0);
    std::unique_ptr<ResponseApdu> r;
    m_pLower->transmit(select, r, false);
}

// Builds the data as three objects in this order: 80 with the mechanism, 83 with the key
// reference, 91 with the public value. A 256-byte value alone exceeds the 255 data bytes of a
// short command, and nothing here splits it, so the lower stack has to carry an extended one.
bool DeviceAuthPPProtocol::sendMseSetKat(uint8_t keyReference, const std::vector<uint8_t>& publicValue)
{
    if (publicValue.empty()) return false;
    std::vector<uint8_t> data = tlv(0x80, {0xFF, 0x44, 0x40, 0x8C});
    const std::vector<uint8_t> reference = tlv(0x83, {keyReference});
    const std::vector<uint8_t> key = tlv(0x91, publicValue);
    data.insert(data.end(), reference.begin(), reference.end());
    data.insert(data.end(), key.begin(), key.end());
    const CommandApduBuffer mse(0x00, 0x22, 0x41, 0xA6, Bytes(data), 0);
    std::unique_ptr<ResponseApdu> r;
    const LONG rc = m_pLower->transmit(mse, r, false);
    // A transmission that succeeds is not enough; the card must also have accepted the key with
    // 9000.
    return rc == 0 && r && r->getSw() == kSwOk;
}

bool DeviceAuthPPProtocol::sendMseSetKat(uint8_t keyReference, const crypto::DHKey& key)
{
    // The card reads the value as a field of the prime's length.
    return sendMseSetKat(keyReference, key.getPaddedPublicKey());
}

// The value goes out as given. Unlike the overload taking a key, nothing pads it to the prime's
// length, so the caller has to.
bool DeviceAuthPPProtocol::sendMseSetKatWithPublicKey(const std::vector<uint8_t>& publicValue, uint8_t keyReference)
{
    return sendMseSetKat(keyReference, publicValue);
}

std::vector<uint8_t> DeviceAuthPPProtocol::getCardPublicKey()
{
    // A 256-byte value inside its two wrappers makes 264 bytes, more than the 256 asked for below,
    // so the command goes through the aggregation layer instead of straight to the lower stack.
    iso7816::ResponseAggregationLayer aggregation(m_pLower);
    // The data are an extended header list: 4D asks for object 91 inside template A6, and the
    // length 00 stands for the whole object.
    const CommandApduBuffer getData(0x00, 0xCB, 0x3F, 0xFF,
                                    Bytes(std::vector<uint8_t>{0x4D, 0x04, 0xA6, 0x02, 0x91, 0x00}), 256);
    std::unique_ptr<ResponseApdu> r;
    if (aggregation.transmit(getData, r, false) != 0 || !r) return {};
    // An answer with an error or warning status, another structure, or a value outside the subgroup is not the
    // card's key: taking it would let whoever altered the answer choose the shared secret's group.
    if (r->getSw() != kSwOk) return {};
    std::vector<uint8_t> templateValue, value;
    // Both levels must be filled exactly, so bytes after the 91 object are refused just like bytes
    // after the template.
    if (!exactObject(r->getData().toVector(), 0xA6, templateValue) || !exactObject(templateValue, 0x91, value))
        return {};
    const crypto::DHParameter& group = crypto::dh2048_256();
    // Bounds the size before the number is built. A value shorter than the prime is accepted; one
    // with extra leading zeros beyond 256 bytes is not.
    if (value.size() > group.p.byteCount()) return {};
    if (!crypto::isValidDHPublicValue(group, crypto::BigInteger::fromBytes(value.data(), value.size(), false)))
        return {};
    return value;
}

// Identifiers 0 to 29 combine five hashes with six cipher slots: the quotient by 6 picks the hash,
// the remainder the cipher. The default 17 gives hash value 2 and slot 5, AES-256. The cast relies
// on the numeric order of HashType, so reordering that enumeration changes the derived keys.
crypto::HashType DeviceAuthPPProtocol::hashAlgorithmFor() const
{
    if (algorithmId >= 30 || algorithmId < 0) return crypto::HASH_SHA256;
    return static_cast<crypto::HashType>(algorithmId / 6);
}

crypto::CipherType DeviceAuthPPProtocol::cipherFor() const
{
    // The range test must match the one in hashAlgorithmFor, so that an identifier outside the
    // table gets the pair SHA-256 and AES-256.
    if (algorithmId >= 30 || algorithmId < 0) return crypto::CIPHER_AES_256;
    switch (algorithmId % 6) {
        case 0:
        case 1:
            return crypto::CIPHER_3DES_112;
        case 2:
        case 3:
            return crypto::CIPHER_AES_128;
        case 4:
            return crypto::CIPHER_AES_192;
        default:
            return crypto::CIPHER_AES_256;
    }
}

// The MAC follows the cipher because both keys are derived with the one length from keyLengthFor.
// 3DES takes the ISO 9797 algorithm 3 MAC, AES the CMAC of the same key size.
crypto::HashType DeviceAuthPPProtocol::macAlgorithmFor() const
{
    switch (cipherFor()) {
        case crypto::CIPHER_3DES_112:
            return crypto::MAC_ISO9797_ALG3;
        case crypto::CIPHER_AES_128:
            return crypto::MAC_AES128_CMAC;
        case crypto::CIPHER_AES_192:
            return crypto::MAC_AES192_CMAC;
        default:
            return crypto::MAC_AES256_CMAC;
    }
}

// Lengths are in bits. Two-key 3DES counts as 112, its key bits without parity.
size_t DeviceAuthPPProtocol::keyLengthFor() const
{
    switch (cipherFor()) {
        case crypto::CIPHER_3DES_112:
            return 112;
        case crypto::CIPHER_AES_128:
            return 128;
        case crypto::CIPHER_AES_192:
            return 192;
        default:
            return 256;
    }
}

namespace {

pace::Kdf makeKdf(const DeviceAuthPPProtocol& protocol)
{
    const int keyType = protocol.cipherFor() == crypto::CIPHER_3DES_112 ? crypto::KEY_DES : crypto::KEY_AES;
    pace::Kdf kdf(protocol.keyLengthFor(), keyType, crypto::createHash(protocol.hashAlgorithmFor()));
    // The counter is what separates the keys derived from one secret. The card uses the same
    // numbers, so changing them gives session keys that do not match.
    kdf.encCounter = 1;
    kdf.macCounter = 2;
    kdf.passwordCounter = 3;
    return kdf;
}

}  // namespace

core::IntBuffer<uint8_t> DeviceAuthPPProtocol::deriveMacKeyBytes(const std::vector<uint8_t>& secret) const
{
    pace::Kdf kdf = makeKdf(*this);
    return kdf.deriveMacKey(core::IntBuffer<uint8_t>(secret));
}

core::IntBuffer<uint8_t> DeviceAuthPPProtocol::deriveEncKeyBytes(const std::vector<uint8_t>& secret) const
{
    pace::Kdf kdf = makeKdf(*this);
    return kdf.deriveEncKey(core::IntBuffer<uint8_t>(secret));
}

std::unique_ptr<crypto::Hash> DeviceAuthPPProtocol::deriveMac(const std::vector<uint8_t>& secret) const
{
    return crypto::createMac(macAlgorithmFor(), deriveMacKeyBytes(secret));
}

std::unique_ptr<crypto::SymmetricCipher> DeviceAuthPPProtocol::deriveCipher(const std::vector<uint8_t>& secret) const
{
    const core::IntBuffer<uint8_t> key = deriveEncKeyBytes(secret);
    auto cipherKey = crypto::createCipherKey(cipherFor(), crypto::MODE_CBC, 0, key);
    if (!cipherKey) return nullptr;
    // A zero IV of one cipher block: 8 bytes for 3DES, 16 for AES.
    const std::vector<uint8_t> iv(cipherFor() == crypto::CIPHER_3DES_112 ? 8 : 16, 0);
    cipherKey->setIvBytes(iv.data(), iv.size());
    return std::make_unique<crypto::SymmetricCipher>(std::move(cipherKey));
}

std::unique_ptr<DeviceAuthPPStack> createDeviceAuthPPStack(iso7816::ApduStack* lower, bool smMandatory,
                                                           uint8_t keyReference)
{
    return std::make_unique<DeviceAuthPPStack>(lower, smMandatory, keyReference);
}

std::unique_ptr<crypto::DHKey> createDappDhKey()
{
    auto key = std::make_unique<crypto::DHKey>(crypto::dh2048_256());
    // A key without bits or without a public value counts as a failed generation, so callers need
    // only test for null.
    if (key->bits == 0 || key->getPaddedPublicKey().empty()) return nullptr;
    return key;
}

std::vector<uint8_t> computeDhSharedSecret(const crypto::DHKey& ownKey, const std::vector<uint8_t>& peerValue)
{
    if (peerValue.empty()) return {};
    crypto::DHKeyAgreement agreement(&ownKey);
    return agreement.computeSharedSecret(core::IntBuffer<uint8_t>(peerValue)).toVector();  // the caller wipes it
}

// Commands pass from the chaining layer to the encapsulation layer and then to the lower stack,
// while the protocol steps use the lower stack directly. The encapsulation member is declared
// before the chaining member, which keeps its address.
DeviceAuthPPStack::DeviceAuthPPStack(iso7816::ApduStack* lower, bool smMandatory, uint8_t keyReference)
    : SmStackLayer(lower),
      m_protocol(lower),
      m_encapsulation(lower),
      m_chaining(&m_encapsulation, 220, true),
      m_bSmMandatory(smMandatory),
      m_keyReference(keyReference)
{
    m_protocol.algorithmId = 17;
    m_encapsulation.setOmitLeObject(smMandatory);
}

DeviceAuthPPStack::~DeviceAuthPPStack() = default;

// Runs the handshake in the order the card needs: optional selection, our public value, the card's
// public value, then the agreement. Each run makes a new key pair. Every failure returns before
// installSessionKeys, so the encapsulation layer is not touched by a failed run.
int DeviceAuthPPStack::establish()
{
    if (m_pConfiguration && !m_pConfiguration->aid.empty()) m_protocol.selectApplication(*m_pConfiguration);
    std::unique_ptr<crypto::DHKey> key = createDappDhKey();
    if (!key) return DAPP_ESTABLISH_FAILED;
    if (!m_protocol.sendMseSetKat(m_keyReference, *key)) return DAPP_ESTABLISH_FAILED;
    const std::vector<uint8_t> cardKey = m_protocol.getCardPublicKey();
    if (cardKey.empty()) return DAPP_ESTABLISH_FAILED;
    std::vector<uint8_t> secret = computeDhSharedSecret(*key, cardKey);
    if (secret.empty()) return DAPP_ESTABLISH_FAILED;
    installSessionKeys(secret);
    // Wiped only now because both session keys are derived from it in the call above.
    core::secureZero(secret.data(), secret.size());
    return DAPP_ESTABLISH_OK;
}

// Derives both keys, hands them to the encapsulation layer and starts the session. The two members
// only hold the objects on the way and are not meant for use afterwards.
void DeviceAuthPPStack::installSessionKeys(const std::vector<uint8_t>& secret)
{
    m_pMac = m_protocol.deriveMac(secret);
    m_pCipher = m_protocol.deriveCipher(secret);
    m_encapsulation.setSessionKeys(std::move(m_pCipher), std::move(m_pMac));
    m_encapsulation.startSession();
    // The counter starts at 00..01; the step before the first command MAC takes it to 00..02.
    m_encapsulation.advanceCounter();
}

// Gives the same key bytes that installSessionKeys would use for this secret, but leaves the
// running session alone. The results are plain copies, so wiping them is up to the caller.
void DeviceAuthPPStack::deriveSessionKeyBytes(const std::vector<uint8_t>& secret, std::vector<uint8_t>& encKey,
                                              std::vector<uint8_t>& macKey) const
{
    encKey = m_protocol.deriveEncKeyBytes(secret).toVector();
    macKey = m_protocol.deriveMacKeyBytes(secret).toVector();
}

LONG DeviceAuthPPStack::transmit(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response,
                                 bool callerHoldsTransaction)
{
    const LONG rc = m_chaining.transmit(command, response, callerHoldsTransaction);
    // With mandatory secure messaging the counter takes one extra step per call, not per chained
    // part, and does so even when the transmission failed. The session is tested after the
    // command, so one that closed meanwhile is not stepped.
    if (m_bSmMandatory && m_encapsulation.isSmSessionOpen()) m_encapsulation.advanceCounter();
    return rc;
}

}  // namespace scframework::dapp
