// The terminal's steps of PACE; every failure ends its step with an empty or false result.
#include "scframework/sm/Pace.h"

#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/DHKey.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/Mac.h"
#include "scframework/iso7816/DataElement.h"
#include "scframework/iso7816/Templates.h"
#include "scframework/sm/PaceMapping.h"

namespace scframework::pace {

using iso7816::Bytes;
using iso7816::CommandApduBuffer;
using iso7816::ResponseApdu;

namespace {

// Tokens are the leading 8 bytes of the MAC; a 16-byte AES CMAC is cut in half.
constexpr size_t kTokenLength = 8;
/// A card that keeps answering the selection of EF.CardAccess with 6987 or 6E00 must not loop the read.
constexpr int kMaxCardAccessRestarts = 2;
// Serves both as the read length and as the size below which a part counts as the last one, so
// both uses change together.
constexpr size_t kChunk = 220;

std::vector<uint8_t> tlv(uint8_t tag, const std::vector<uint8_t>& value)
{
    return iso7816::encodeTlv(tag, value);
}

// Clears the old answer first, so that a failed command cannot leave the previous one in place.
// Success without a response object becomes -1, which lets callers use the response without a null
// test whenever the result is 0.
LONG send(iso7816::ApduStack* stack, const iso7816::CommandApdu& command, std::unique_ptr<ResponseApdu>& response)
{
    response.reset();
    const LONG rc = stack->transmit(command, response, false);
    if (rc == 0 && !response) return -1;
    return rc;
}

std::unique_ptr<iso7816::DynamicAuthenticationTemplate> parseAnswer(const ResponseApdu& response)
{
    return iso7816::parseDynamicAuthenticationTemplate(response.getData());
}

// An absent object and an empty one both give an empty vector, so callers need a single test.
std::vector<uint8_t> member(const iso7816::DynamicAuthenticationTemplate& t, int m)
{
    const auto& value = t.member(m);
    return value ? value->toVector() : std::vector<uint8_t>();
}

bool isDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

// The flag describes the latest exchange only. Any status word counts as an answer, so it tells a
// transport failure from a refusal by the card.
LONG PACE::exchange(const iso7816::CommandApdu& command, std::unique_ptr<ResponseApdu>& response)
{
    const LONG rc = send(m_pLower, command, response);
    m_bCardAnswered = rc == 0;
    return rc;
}

// Selects the file, learns its size if the card gives one, then reads it in parts. An empty result
// stands for every failure.
std::vector<uint8_t> PACE::readCardAccess(std::vector<uint8_t> aid)
{
    const CommandApduBuffer selectFile(0x00, 0xA4, 0x02, 0x0C, Bytes(std::vector<uint8_t>{0x01, 0x1C}), 0);
    std::unique_ptr<ResponseApdu> r;
    int restarts = 0;
    for (;;) {
        if (exchange(selectFile, r) != 0) return {};
        // With two restarts the selection is sent at most three times. If the third answer is
        // still 6987 or 6E00, the status test further down ends the read.
        if ((r->getSw() == 0x6987 || r->getSw() == 0x6E00) && restarts < kMaxCardAccessRestarts) {
            ++restarts;
            continue;
        }
        break;
    }
    // 6A82 means file not found, possibly because another application is selected. The given
    // application is selected and the file tried once more. If that selection fails, r still holds
    // 6A82 and the result is empty.
    if (r->getSw() == 0x6A82 && !aid.empty()) {
        const CommandApduBuffer selectApp(0x00, 0xA4, 0x04, 0x0C, Bytes(aid), 0);
        std::unique_ptr<ResponseApdu> a;
        if (exchange(selectApp, a) == 0 && a->getSw() == 0x9000) {
            if (exchange(selectFile, r) != 0) return {};
        }
    }
    if (r->getSw() != 0x9000) return {};
    // Stands for an unknown size: the collected data can never reach it, so the size test then
    // never ends the loop.
    size_t fileSize = SIZE_MAX;
    if (r->hasData()) {
        auto fcp = iso7816::parseFcp(r->getData());
        if (!fcp) return {};  // data that are no FCP give no trustworthy size
        fileSize = fcp->fileSize;
    }
    auto read = [&](size_t offset, size_t ne, std::unique_ptr<ResponseApdu>& answer) {
        const CommandApduBuffer command(0x00, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                                        Bytes(), ne);
        // READ BINARY has 15 bits for the offset: 0x0123 goes out as P1 01, P2 23. A set top bit
        // in P1 would be taken as a short file identifier, so larger offsets are not sent.
        if (offset > 0x7FFF) return static_cast<LONG>(-1);
        return exchange(command, answer);
    };
    size_t chunk = 65536;
    std::unique_ptr<ResponseApdu> answer;
    if (m_pLower->getProtocol() == 2) {
        if (read(0, 65536, answer) != 0) return {};
        // 6700 means wrong length. The card does not take the long read, so this read is repeated
        // with 220 bytes and all later ones use that size.
        if (answer->getSw() == 0x6700) {
            chunk = kChunk;
            if (read(0, kChunk, answer) != 0) return {};
        }
    } else {
        chunk = kChunk;
        if (read(0, kChunk, answer) != 0) return {};
    }
    std::vector<uint8_t> data;
    size_t previous = 0;
    bool first6C = true;
    // Each pass judges the answer already in hand and then fetches the next part at the offset
    // data.size().
    for (;;) {
        if (answer->getSw1() == 0x6C && first6C) {
            first6C = false;
            // 6Cxx names the exact length to ask for in its second byte, where 00 stands for 256.
            // Only the very first answer may trigger this repeat.
            const size_t ne = answer->getSw2() == 0 ? 256 : answer->getSw2();
            if (read(data.size(), ne, answer) != 0) return {};
            continue;
        }
        first6C = false;
        const uint16_t sw = answer->getSw();
        if (sw == 0x9000) {
            if (!answer->hasData()) break;
            const Bytes part = answer->getData();
            data.insert(data.end(), part.begin(), part.end());
            // A short part marks the end: 500 bytes arrive as 220, 220 and 60, and the 60 ends the
            // loop. The comparison with the previous part does the same for longer reads.
            if (part.size() < kChunk || part.size() < previous) break;
            previous = part.size();
        } else if (sw == 0x6282) {
            // 6282 reports that the file ended before the requested length; the bytes that came
            // with it still belong to the file.
            const Bytes part = answer->getData();
            data.insert(data.end(), part.begin(), part.end());
            break;
        } else if (sw == 0x6B00) {
            break;
        }
        if (data.size() > 0x7FFF) return {};
        if (read(data.size(), chunk, answer) != 0 || answer->getSw() != 0x9000) return {};
        if (data.size() >= fileSize) break;
    }
    return data;
}

// The status word is not looked at; the one trace of the outcome is the flag that exchange sets.
void PACE::selectApplication(std::vector<uint8_t> aid)
{
    if (aid.empty()) return;
    const CommandApduBuffer command(0x00, 0xA4, 0x04, 0x0C, Bytes(aid), 0);
    std::unique_ptr<ResponseApdu> r;
    exchange(command, r);
}

// Names the protocol, the password and the domain parameters to the card, then fetches the nonce
// encrypted under that password.
bool PACE::mseSetAt(int passwordReference, std::vector<uint8_t>& encryptedNonce)
{
    std::vector<uint8_t> data = tlv(0x80, m_protocol.getOidBytes());
    const std::vector<uint8_t> ref = tlv(0x83, {static_cast<uint8_t>(passwordReference)});
    const std::vector<uint8_t> id = tlv(0x84, {static_cast<uint8_t>(m_protocol.parameterId)});
    data.insert(data.end(), ref.begin(), ref.end());
    data.insert(data.end(), id.begin(), id.end());
    const CommandApduBuffer mse(0x00, 0x22, 0xC1, 0xA4, Bytes(data), 0);
    std::unique_ptr<ResponseApdu> r;
    if (exchange(mse, r) != 0) return false;
    // 63Cx is a warning that carries the remaining tries in its last digit, so 63C2 masks to 63C0
    // and the run goes on.
    if (r->getSw() != 0x9000 && (r->getSw() & 0xFFF0) != 0x63C0) return false;
    // Class 10 announces that more commands of the chain follow; the last one, in
    // mutualAuthenticate, has class 00. The empty template 7C 00 asks for the nonce.
    const CommandApduBuffer ga(0x10, 0x86, 0x00, 0x00, Bytes(std::vector<uint8_t>{0x7C, 0x00}), 256);
    if (exchange(ga, r) != 0 || r->getSw() != 0x9000) return false;
    auto t = parseAnswer(*r);
    if (!t) return false;
    encryptedNonce = member(*t, iso7816::DynamicAuthenticationTemplate::M80);
    return !encryptedNonce.empty();
}

// Serves the session keys and uses the protocol's own hash. The password key in decryptNonce has
// its own rule.
Kdf PACE::kdf() const
{
    return Kdf(static_cast<size_t>(m_protocol.getKeyLength()), m_protocol.getKeyType(),
               crypto::createHash(static_cast<crypto::HashType>(m_protocol.getHashAlgorithm())));
}

core::IntBuffer<uint8_t> PACE::decryptNonce(int credentialType, const core::IntBuffer<uint8_t>& password,
                                            const std::vector<uint8_t>& encryptedNonce)
{
    core::IntBuffer<uint8_t> secret(password);
    // For the machine-readable zone the secret is the SHA-1 digest of its data; other credentials
    // enter the derivation as they are.
    if (credentialType == iso7816::SM_CREDENTIAL_MRZ || credentialType == iso7816::SM_CREDENTIAL_MRZ_INFO) {
        auto sha1 = crypto::createHash(crypto::HASH_SHA1);
        secret = sha1->digest(secret);
    }
    const int keyLength = m_protocol.getKeyLength();
    // The hash depends on the key length alone: the 20 bytes of SHA-1 cover 112 and 128 bits, but
    // not the 24 or 32 bytes of the longer AES keys.
    Kdf passwordKdf(static_cast<size_t>(keyLength),
                    m_protocol.getCipherAlgorithm() == crypto::CIPHER_3DES_112 ? crypto::KEY_DES : crypto::KEY_AES,
                    crypto::createHash(keyLength > 128 ? crypto::HASH_SHA256 : crypto::HASH_SHA1));
    auto key = passwordKdf.derivePasswordKey(secret);
    if (!key) return {};
    crypto::SymmetricCipher cipher(std::move(key));
    // CBC needs whole blocks. A wrong password is not noticed here: it decrypts to another nonce,
    // and the mismatch shows only when the tokens are exchanged.
    if (encryptedNonce.empty() || encryptedNonce.size() % static_cast<size_t>(cipher.getBlockSize()) != 0) return {};
    return cipher.decrypt(encryptedNonce);
}

// DH parameter sets 1 and 2 have 2048-bit primes. Their 256-byte public values and the wrapping
// around them exceed 256 bytes, so an extended length is requested. EC points and the smaller DH
// group fit.
size_t PACE::longAnswerNe() const
{
    return (isDhMappingOid(m_protocol.oid) && (m_protocol.parameterId == 1 || m_protocol.parameterId == 2)) ? 65536
                                                                                                            : 256;
}

// mappingData changes its meaning on the way: first it takes the data sent to the card, and after
// a generic mapping it holds the secret shared with the card's mapping key. It is meaningful only
// when the result is true.
bool PACE::performMapping(core::IntBuffer<uint8_t>& mappingData)
{
    auto mapping = createMapping(m_mappingProtocol);
    if (!mapping) return false;
    std::unique_ptr<crypto::PublicKey> mappingKey = mapping->createMappingData(mappingData);
    if (mappingData.empty()) return false;
    // Sent as it is: the public key of the generic mapping, or the nonce t of the integrated mapping, which
    // the card learns here anyway.
    const CommandApduBuffer ga(0x10, 0x86, 0x00, 0x00, Bytes(tlv(0x7C, tlv(0x81, mappingData.toVector()))),
                               longAnswerNe());
    std::unique_ptr<ResponseApdu> r;
    if (exchange(ga, r) != 0 || r->getSw() != 0x9000) return false;
    if (!mappingKey) return true;  // integrated mapping: the mapping data stay the nonce t
    auto t = parseAnswer(*r);
    // Without the card's mapping data the generic mapping cannot be computed: the run fails here rather than
    // going on with our own data.
    if (!t) return false;
    const std::vector<uint8_t> cardData = member(*t, iso7816::DynamicAuthenticationTemplate::M82);
    // Even the smallest uncompressed point needs three bytes: 04 and one for each coordinate.
    if (cardData.size() < 3) return false;
    // A card that returns our own mapping data has contributed no key of its own.
    if (core::IntBuffer<uint8_t>(cardData) == mappingData) return false;
    if (auto* ec = dynamic_cast<crypto::ECKey*>(mappingKey.get())) {
        crypto::ECDHKeyAgreement agreement(ec);
        // The whole point is needed, not just its x coordinate, because the mapping goes on to add
        // it to another point.
        mappingData = agreement.computeSharedPoint(core::IntBuffer<uint8_t>(cardData));
    } else if (auto* dh = dynamic_cast<crypto::DHKey*>(mappingKey.get())) {
        crypto::DHKeyAgreement agreement(dh);
        mappingData = agreement.computeSharedSecret(core::IntBuffer<uint8_t>(cardData));
    } else {
        return false;
    }
    return !mappingData.empty();
}

// Exchanges the public keys on the mapped parameters and returns the shared secret. cardPublicKey
// is set once the card's key has passed the checks, even if the agreement fails afterwards, so
// success is judged by the returned secret.
core::IntBuffer<uint8_t> PACE::performKeyAgreement(const crypto::PublicKey& ownKey, std::vector<uint8_t>& cardPublicKey)
{
    const std::vector<uint8_t> own = ownKey.getPublicKey();
    if (own.empty()) return {};
    const CommandApduBuffer ga(0x10, 0x86, 0x00, 0x00, Bytes(tlv(0x7C, tlv(0x83, own))), longAnswerNe());
    std::unique_ptr<ResponseApdu> r;
    if (exchange(ga, r) != 0 || r->getSw() != 0x9000) return {};
    auto t = parseAnswer(*r);
    if (!t) return {};
    const std::vector<uint8_t> card = member(*t, iso7816::DynamicAuthenticationTemplate::M84);
    // The 2048-bit DH groups have public values of 256 bytes; an EC point is 2 * field + 1.
    size_t limit = 255;
    // A 521-bit curve gives 2 * 66 + 1 = 133 bytes, well within 255; only DH values need the
    // larger bound.
    if (const auto* dh = dynamic_cast<const crypto::DHKey*>(&ownKey)) limit = dh->parameters.p.byteCount();
    if (card.size() > limit) return {};
    // A card that reflects our own key back would make the tokens of both sides equal.
    if (card == own) return {};
    cardPublicKey = card;
    auto mapping = createMapping(m_mappingProtocol);
    if (!mapping) return {};
    auto agreement = mapping->createKeyAgreement(&ownKey);
    if (!agreement) return {};
    return agreement->computeSharedSecret(core::IntBuffer<uint8_t>(card));
}

void PACE::reportKey(int encType, int macType, const core::IntBuffer<uint8_t>& key)
{
    // The callback takes plain vectors: the copy made for it is wiped here, never left to the heap in the clear.
    std::vector<uint8_t> copy = key.toVector();
    // Exactly one key goes out per call. The type -1 and an empty vector mark the other slot as
    // unused, so the receiver has to tell them apart by type.
    if (encType >= 0)
        m_smKeys.second(encType, copy, -1, {});
    else
        m_smKeys.second(-1, {}, macType, copy);
    core::secureZero(copy.data(), copy.size());
}

std::unique_ptr<crypto::Hash> PACE::deriveMacKey(const core::IntBuffer<uint8_t>& secret)
{
    Kdf k = kdf();
    const core::IntBuffer<uint8_t> key = k.deriveMacKey(secret);
    // The callback is optional; without one no plain copy of the key is made.
    if (m_smKeys.second) reportKey(-1, m_protocol.getMacAlgorithm(), key);
    return crypto::createMac(static_cast<crypto::HashType>(m_protocol.getMacAlgorithm()), key);
}

std::unique_ptr<crypto::SymmetricCipher> PACE::deriveEncKey(const core::IntBuffer<uint8_t>& secret)
{
    Kdf k = kdf();
    const core::IntBuffer<uint8_t> key = k.deriveEncKey(secret);
    auto cipherKey = crypto::createCipherKey(static_cast<crypto::CipherType>(m_protocol.getCipherAlgorithm()),
                                             crypto::MODE_CBC, 0, key);
    if (!cipherKey) return nullptr;
    // Reported only after a cipher key could be made, so the receiver never gets an encryption key
    // that this side could not use.
    if (m_smKeys.second) reportKey(m_protocol.getCipherAlgorithm(), -1, key);
    // The IV is one block of zeros, so its length follows the cipher: 8 bytes for 3DES, 16 for
    // AES.
    const std::vector<uint8_t> iv(m_protocol.getCipherAlgorithm() == crypto::CIPHER_3DES_112 ? 8 : 16, 0);
    cipherKey->setIvBytes(iv.data(), iv.size());
    return std::make_unique<crypto::SymmetricCipher>(std::move(cipherKey));
}

// The MAC covers the encoded object of protocol identifier and public key, not the bare key, so
// both sides must encode it alike. One mac object serves the terminal's token and the check of the
// card's.
std::vector<uint8_t> PACE::token(crypto::Hash& mac, const std::vector<uint8_t>& publicKey)
{
    auto mapping = createMapping(m_mappingProtocol);
    if (!mapping) return {};
    const std::vector<uint8_t> object = mapping->encodePublicKey(m_protocol.getOidBytes(), publicKey);
    if (object.empty()) return {};
    std::vector<uint8_t> digest = mac.digest(object);
    if (digest.size() < kTokenLength) return {};
    digest.resize(kTokenLength);
    return digest;
}

// Each side proves the session key over the other's public key, so our token covers the card's.
// True means only that the card accepted our token; cardToken may still be empty, and
// verifyCardToken must follow.
bool PACE::mutualAuthenticate(crypto::Hash& mac, const std::vector<uint8_t>& cardPublicKey,
                              std::vector<uint8_t>& cardToken)
{
    m_bTokenRefused = false;
    const std::vector<uint8_t> terminalToken = token(mac, cardPublicKey);
    if (terminalToken.empty()) return false;
    const CommandApduBuffer ga(0x00, 0x86, 0x00, 0x00, Bytes(tlv(0x7C, tlv(0x85, terminalToken))), 256);
    std::unique_ptr<ResponseApdu> r;
    if (exchange(ga, r) != 0 || !r) return false;
    if (r->getSw() != 0x9000 && r->getSw() != 0x6200) {
        // Set only when the card answered and rejected the token, so a wrong password can be told
        // from a lost connection or an unreadable answer.
        m_bTokenRefused = true;
        return false;
    }
    auto t = parseAnswer(*r);
    if (!t) return false;
    cardToken = member(*t, iso7816::DynamicAuthenticationTemplate::M86);
    return true;
}

bool PACE::verifyCardToken(crypto::Hash& mac, const crypto::PublicKey& ownKey, const std::vector<uint8_t>& cardToken)
{
    // The mirror of mutualAuthenticate: the card computed its token over our public key, so that
    // is what gets encoded here.
    const std::vector<uint8_t> expected = token(mac, ownKey.getPublicKey());
    // The token is exactly 8 bytes; compared in constant time so that its bytes cannot be probed one by one.
    if (expected.size() != kTokenLength || cardToken.size() != kTokenLength) return false;
    return core::constantTimeEqual(expected.data(), cardToken.data(), kTokenLength);
}

core::IntBuffer<uint8_t> PACE::formatCredential(int credentialType, const core::IntBuffer<uint8_t>& password,
                                                const CardSecurityInfos& infos)
{
    const auto it = infos.passwordInfos.find(credentialType);
    // Without a description of this password from the card, it is used as entered.
    if (it == infos.passwordInfos.end()) return password;
    const PasswordInfo& info = it->second;
    return formatPassword(password, info.encoding, static_cast<uint8_t>(info.minLength),
                          static_cast<uint8_t>(info.maxLength), static_cast<uint8_t>(info.storedLength), info.pad);
}

// Brings a password into the form the card stores. Input outside the limits or with characters the
// encoding cannot hold is not reported as an error: in most cases it comes back unchanged.
core::IntBuffer<uint8_t> PACE::formatPassword(const core::IntBuffer<uint8_t>& password, int encoding, uint8_t minimum,
                                              uint8_t maximum, uint8_t storedLength, uint8_t pad)
{
    // 255 stands for no limit, in both the minimum and the maximum.
    if (minimum != 255 && password.size() < minimum) return password;
    if (maximum != 255 && password.size() > maximum) return password;
    core::IntBuffer<uint8_t> out;
    switch (encoding) {
        case 0:
            // Two digits per byte: "12345" becomes 12 34 5F.
            out = packBcdDigits(password, false);
            break;
        case 1:
            for (uint8_t c : password)
                if (!isDigit(c)) return password;
            out = password;
            break;
        case 2:
            out = password;
            break;
        case 3:
            out = packBcdDigits(password, true);
            break;
        case 4:
            for (uint8_t c : password)
                if (!isDigit(c)) return password;
            // A length byte, then one digit per byte, filled up with FF: "1234" with a stored
            // length of 8 becomes 04 01 02 03 04 FF FF FF.
            out.push_back(static_cast<uint8_t>(password.size()));
            for (uint8_t c : password) out.push_back(static_cast<uint8_t>(c - '0'));
            // A stored length of 0 has no multiple to pad to.
            if (storedLength != 0)
                while (out.size() % storedLength != 0) out.push_back(0xFF);
            // Returns here because this form has its own filler; the common padding below would
            // use the card's pad byte.
            return out;
        default:
            return password;
    }
    // Fills to the next multiple and never shortens: with a stored length of 8, five bytes grow to
    // 8 and ten to 16. An empty result stays empty, since 0 is already a multiple.
    if (storedLength != 0)
        while (out.size() % storedLength != 0) out.push_back(pad);
    return out;
}

core::IntBuffer<uint8_t> PACE::packBcdDigits(const core::IntBuffer<uint8_t>& text, bool oneDigitPerByte)
{
    core::IntBuffer<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const uint8_t a = text[i];
        const bool hasSecond = i + 1 < text.size();
        // One character that is no digit discards what was packed so far and returns the whole
        // text unchanged, so a caller cannot tell this case from the result alone.
        if (!isDigit(a) || (hasSecond && !isDigit(text[i + 1]))) return text;
        if (oneDigitPerByte) {
            out.push_back(static_cast<uint8_t>(a - '0'));
            if (hasSecond) out.push_back(static_cast<uint8_t>(text[i + 1] - '0'));
        } else {
            // An odd last digit is completed with F in the low half: "123" becomes 12 3F, whereas
            // the one-digit form gives 01 02 03 and needs no filler.
            const uint8_t low = hasSecond ? static_cast<uint8_t>(text[i + 1] - '0') : 0x0F;
            out.push_back(static_cast<uint8_t>(((a - '0') << 4) | low));
        }
    }
    return out;
}

}  // namespace scframework::pace
