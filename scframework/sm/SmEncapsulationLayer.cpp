// Secure messaging of ISO/IEC 7816-4 clause 10 with the counter-derived IVs of BSI TR-03110 Part 3.
#include "scframework/sm/SmEncapsulationLayer.h"

#include <algorithm>

#include "scframework/core/IntBuffer.h"
#include "scframework/iso7816/DataElement.h"

namespace scframework::iso7816 {

namespace {

// Both directions rely on this length: mac() cuts to it, and the fixed 14-byte tail that
// unwrapResponse expects contains exactly 8 MAC bytes.
constexpr size_t kMacLength = 8;
// The status word this layer makes up, with no data, when secure messaging fails on the host side.
constexpr uint16_t kSwSmError = 0x6988;

/// A plain answer that reports success or a warning cannot come from the card while a session is open: an
/// attacker who strips the protection must not get it accepted.
bool mustBeProtected(uint16_t sw)
{
    const uint8_t sw1 = static_cast<uint8_t>(sw >> 8);
    // The mask drops the low nibble, which holds a retry count, so 0x63C0 to 0x63CF all match:
    // 0x63C2 & 0xFFF0 is 0x63C0. Error words such as 0x6A82 do not match.
    return sw == 0x9000 || sw1 == 0x61 || (sw & 0xFFF0) == 0x63C0;
}

}  // namespace

SmEncapsulationLayer::~SmEncapsulationLayer()
{
    core::secureZero(m_ssc.data(), m_ssc.size());
}

void SmEncapsulationLayer::resetSession()
{
    m_bSessionOpen = false;
    // Zeroing instead of clearing keeps the counter's length, so a subclass can still store a
    // counter of the usual size after the reset.
    std::fill(m_ssc.begin(), m_ssc.end(), 0);
    // The session's keys end with it: the key objects wipe their bytes and OpenSSL cleanses the key schedules
    // that their contexts keep for the session's commands. A new session brings new objects.
    m_pCipher.reset();
    m_pMac.reset();
    ++m_keysGeneration;
}

// Takes ownership of both objects and sizes the counter to the cipher's IV length: a 16-byte IV
// gives 16 zero bytes, a null cipher an empty counter. The session is not opened here; that takes
// startSession.
void SmEncapsulationLayer::setSessionKeys(std::unique_ptr<crypto::SymmetricCipher> cipher,
                                          std::unique_ptr<crypto::Hash> mac)
{
    m_pCipher = std::move(cipher);
    m_pMac = std::move(mac);
    ++m_keysGeneration;
    const int ivLength = m_pCipher ? m_pCipher->getIvLength() : 0;
    m_ssc.assign(static_cast<size_t>(ivLength > 0 ? ivLength : 0), 0);
}

void SmEncapsulationLayer::startSession()
{
    m_bSessionOpen = true;
    std::fill(m_ssc.begin(), m_ssc.end(), 0);
    // The hook runs once the counter is zero, so a subclass can drop what it still holds from an
    // earlier session.
    sessionStarted();
}

// Starts again with the keys already installed. The IV has to be reset as well because
// setIvFromSsc leaves the IV of a 3DES cipher alone.
void SmEncapsulationLayer::restartSession()
{
    startSession();
    if (!m_pCipher) return;
    const int ivLength = m_pCipher->getIvLength();
    m_pCipher->setIv(core::IntBuffer<uint8_t>(static_cast<size_t>(ivLength > 0 ? ivLength : 0)));
}

// The return value reports the transport only. Secure messaging failures come back as 0 with the
// status word 0x6988 in the response, so callers must look at both.
LONG SmEncapsulationLayer::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                    bool callerHoldsTransaction)
{
    if (!m_bSessionOpen) return lower->transmit(command, response, callerHoldsTransaction);
    std::unique_ptr<CommandApdu> wrapped = wrapCommand(command);
    // A null result also means that the cipher or the MAC object is missing. In either case
    // nothing is sent to the card.
    if (!wrapped) {
        // The counter is exhausted: the session cannot go on safely.
        resetSession();
        response = std::make_unique<ResponseApduBuffer>(Bytes(), kSwSmError);
        return 0;
    }
    std::unique_ptr<ResponseApdu> protectedResponse;
    const LONG rc = lower->transmit(*wrapped, protectedResponse, callerHoldsTransaction);
    // The card may have processed the command although no answer arrived, so the counter step is
    // still stored and the session stays open.
    if (rc != 0 || !protectedResponse) {
        response = std::move(protectedResponse);
        endExchange();
        return rc;
    }
    // An answer with data is unwrapped, and a bare success or warning ends the session. A bare
    // error such as 0x6A82 reaches the caller unchanged and the session goes on.
    if (protectedResponse->hasData() && protectedResponse->getSw() != kSwSmError) {
        response = unwrapResponse(*protectedResponse);
    } else if (!protectedResponse->hasData() && mustBeProtected(protectedResponse->getSw())) {
        resetSession();
        response = std::make_unique<ResponseApduBuffer>(Bytes(), kSwSmError);
    } else {
        response = std::move(protectedResponse);
    }
    // After an unwrapped answer nothing is left to store, because the response's step has already
    // stored the counter. This matters for bare error answers, where only the command's step took
    // place.
    endExchange();
    return 0;
}

void SmIsoEncapsulationLayer::resetSession()
{
    // The reset stores the counter itself: a step still to be stored is superseded.
    m_bCounterPending = false;
    m_bStoredTaken = false;
    SmEncapsulationLayer::resetSession();
    // Called after the base reset, so the store receives the zeroed counter, marked as not valid.
    if (m_parametersCallbacks.second) m_parametersCallbacks.second(false, m_ssc, {});
}

// Adds one to a big-endian number whose last byte is at index, carrying towards the front: 00 FF
// becomes 01 00. All FF would wrap to zero, which stepCounter rules out beforehand.
void SmIsoEncapsulationLayer::incrementSsc(std::vector<uint8_t>& ssc, size_t index)
{
    if (ssc.empty()) return;
    size_t i = std::min(index, ssc.size() - 1) + 1;
    while (i-- > 0) {
        if (++ssc[i] != 0) break;
    }
}

std::unique_ptr<ResponseApdu> SmIsoEncapsulationLayer::makeSecurityErrorResponse()
{
    return std::make_unique<ResponseApduBuffer>(Bytes(), kSwSmError);
}

void SmIsoEncapsulationLayer::storePendingCounter()
{
    if (!m_bCounterPending) return;
    m_bCounterPending = false;
    if (m_parametersCallbacks.second) m_parametersCallbacks.second(m_pendingValid, m_ssc, {});
}

void SmIsoEncapsulationLayer::endExchange()
{
    storePendingCounter();
}

// A step still pending here belongs to the previous session; storing it later would write the new
// session's counter under the old validity flag.
void SmIsoEncapsulationLayer::sessionStarted()
{
    m_bCounterPending = false;
    m_bStoredTaken = false;
}

// Lets a caller that has already read the stored counter hand it over, so that the next command
// skips the read callback. It serves one command only. A counter of the wrong length is ignored,
// and the callback is used as usual.
void SmIsoEncapsulationLayer::takeStoredCounter(bool valid, const std::vector<uint8_t>& ssc)
{
    // Must come first, since the pending step lives in m_ssc, which is overwritten below.
    storePendingCounter();
    m_bStoredTaken = false;
    if (ssc.empty() || ssc.size() != m_ssc.size()) return;
    m_ssc = ssc;
    m_pendingValid = valid;
    m_bStoredTaken = true;
}

// Advances the counter once for the command and once for the response. The command's step is held
// back and normally superseded: from 4, the command uses 5 and the response 6, and only 6 is
// written. If no protected answer follows, endExchange writes 5.
bool SmIsoEncapsulationLayer::stepCounter(bool command)
{
    // A command step left unstored (a command wrapped without an exchange around it) is stored before the next one.
    if (command) storePendingCounter();
    // The response's step of an exchange goes on from the command's counter, which this layer holds; a command's
    // step from a stored counter the caller has just handed over.
    const bool continues = command ? m_bStoredTaken : m_bCounterPending;
    m_bStoredTaken = false;
    bool valid = m_pendingValid;
    if (!continues) {
        valid = false;
        if (m_parametersCallbacks.first) {
            std::vector<uint8_t> stored = m_ssc;
            std::vector<uint8_t> scratch;
            m_parametersCallbacks.first(valid, stored, scratch);
            // A counter of another length belongs to another cipher: it is not ours to take.
            if (stored.size() == m_ssc.size()) m_ssc = stored;
            core::secureZero(stored.data(), stored.size());
        }
    }
    m_bCounterPending = false;
    // Refusing at all FF keeps the counter from wrapping to zero and repeating values under the
    // same keys. Nothing is pending at this point, so a refused step is not stored.
    if (m_ssc.empty() || std::all_of(m_ssc.begin(), m_ssc.end(), [](uint8_t b) { return b == 0xFF; })) return false;
    incrementSsc(m_ssc, m_ssc.size() - 1);
    if (command && m_parametersCallbacks.second) {
        m_bCounterPending = true;
        m_pendingValid = valid;
        return true;
    }
    if (m_parametersCallbacks.second) m_parametersCallbacks.second(valid, m_ssc, {});
    return true;
}

// Derives the IV by encrypting the counter, so it must run after stepCounter and before the data
// is encrypted or decrypted. The IV is reset first because the one left from the previous message
// would otherwise enter this encryption. 3DES keeps its IV.
void SmIsoEncapsulationLayer::setIvFromSsc()
{
    if (m_pCipher->getAlgorithm() == crypto::CIPHER_3DES_112) return;
    const size_t ivLength = static_cast<size_t>(m_pCipher->getIvLength());
    m_pCipher->setIv(core::IntBuffer<uint8_t>(ivLength));
    std::vector<uint8_t> iv = m_pCipher->encrypt(m_ssc);
    iv.resize(ivLength);
    m_pCipher->setIv(iv.data(), iv.size());
}

// Keeps the first 8 bytes of a longer digest, such as the 16 of an AES CMAC. A shorter one is
// returned as it is, and unwrapResponse rejects it by its size.
std::vector<uint8_t> SmIsoEncapsulationLayer::mac(const std::vector<uint8_t>& input)
{
    std::vector<uint8_t> digest = m_pMac->digest(input);
    if (digest.size() > kMacLength) digest.resize(kMacLength);
    return digest;
}

// An even INS gives object 0x87, whose value starts with the padding indicator 01; an odd INS
// gives 0x85 without it. Five data bytes under AES pad to 16, so the 0x87 value has 17 bytes. The
// cipher passed in must be m_pCipher, since setIvFromSsc sets the IV there.
std::vector<uint8_t> SmIsoEncapsulationLayer::buildCryptogram(crypto::SymmetricCipher& cipher,
                                                              crypto::ISO9797Padding& padding, uint8_t ins,
                                                              const std::vector<uint8_t>& data)
{
    const bool even = (ins & 1) == 0;
    std::vector<uint8_t> value;
    if (even) value.push_back(0x01);
    setIvFromSsc();
    std::vector<uint8_t> padded = padding.pad(data);
    std::vector<uint8_t> encrypted = cipher.encrypt(padded);
    core::secureZero(padded.data(), padded.size());
    value.insert(value.end(), encrypted.begin(), encrypted.end());
    return encodeTlv(even ? 0x87 : 0x85, value);
}

// Joins counter, header and objects in the order the MAC covers them. With both objects empty no
// padding is added, as the header is already padded to whole blocks. A null padder, used for 3DES,
// leaves the input unpadded.
std::vector<uint8_t> SmIsoEncapsulationLayer::buildMacInput(crypto::Padder* padder, std::vector<uint8_t> header,
                                                            std::vector<uint8_t> ssc, std::vector<uint8_t> object1,
                                                            std::vector<uint8_t> object2)
{
    std::vector<uint8_t> input = std::move(ssc);
    input.insert(input.end(), header.begin(), header.end());
    input.insert(input.end(), object1.begin(), object1.end());
    input.insert(input.end(), object2.begin(), object2.end());
    if (padder && (!object1.empty() || !object2.empty())) return padder->pad(input);
    return input;
}

std::unique_ptr<CommandApdu> SmIsoEncapsulationLayer::wrapCommand(const CommandApdu& command)
{
    if (!m_pCipher || !m_pMac) return nullptr;
    // Sets the two class bits that announce secure messaging with an authenticated header, so 00
    // becomes 0C. The MAC covers this changed class byte, not the caller's.
    const uint8_t cla = static_cast<uint8_t>(command.getCla() | 0x0C);
    const size_t blockSize = static_cast<size_t>(m_pCipher->getBlockSize());
    crypto::ISO9797Padding padding(blockSize);
    const std::vector<uint8_t> paddedHeader = padding.pad({cla, command.getIns(), command.getP1(), command.getP2()});
    // The step comes before the cryptogram and the MAC because both depend on the new counter
    // value.
    if (!stepCounter(true)) return nullptr;

    std::vector<uint8_t> cryptogram;
    if (command.getNc() > 0) {
        core::IntBuffer<uint8_t> data(command.getNc());
        command.getData(data.data());
        std::vector<uint8_t> plain = data.toVector();
        cryptogram = buildCryptogram(*m_pCipher, padding, command.getIns(), plain);
        core::secureZero(plain.data(), plain.size());
    }
    std::vector<uint8_t> leObject;
    const size_t ne = command.getNe();
    // The full lengths encode as zero: 256 gives 97 01 00 and 65536 gives 97 02 00 00. A command
    // with neither data nor expected length also gets 97 01 00.
    if (!m_bOmitLeObject && (ne > 0 || command.getNc() == 0)) {
        if (ne <= 256)
            leObject = {0x97, 0x01, static_cast<uint8_t>(ne & 0xFF)};
        else
            leObject = {0x97, 0x02, static_cast<uint8_t>((ne >> 8) & 0xFF), static_cast<uint8_t>(ne & 0xFF)};
    }
    const bool tdes = m_pCipher->getAlgorithm() == crypto::CIPHER_3DES_112;
    const std::vector<uint8_t> macInput =
        buildMacInput(tdes ? nullptr : &padding, paddedHeader, m_ssc, cryptogram, leObject);
    const std::vector<uint8_t> tag = mac(macInput);

    std::vector<uint8_t> body = cryptogram;
    body.insert(body.end(), leObject.begin(), leObject.end());
    body.push_back(0x8E);
    body.push_back(static_cast<uint8_t>(tag.size()));
    body.insert(body.end(), tag.begin(), tag.end());
    // A protected answer carries at least status and MAC objects, so a length is always requested.
    // A body over 255 bytes needs the extended form, and Le must then be extended too.
    const size_t protectedNe = (body.size() > 255 || ne > 256) ? 65536 : 256;
    auto wrapped = std::make_unique<CommandApduBuffer>(cla, command.getIns(), command.getP1(), command.getP2(),
                                                       Bytes(body), protectedNe);
    wrapped->setCommandDataSensitive(command.isCommandDataSensitive());
    wrapped->setResponseDataSensitive(command.isResponseDataSensitive());
    return wrapped;
}

// Accepts exactly one layout: an optional cryptogram object, the status object and the MAC object,
// with nothing after them. The MAC is checked before anything is decrypted.
std::unique_ptr<ResponseApdu> SmIsoEncapsulationLayer::unwrapResponse(const ResponseApdu& response)
{
    if (!m_pCipher || !m_pMac) return makeSecurityErrorResponse();
    if (!stepCounter(false)) {
        resetSession();
        return makeSecurityErrorResponse();
    }
    setIvFromSsc();
    const Bytes r = response.getData();
    const size_t n = r.size();
    size_t pos = 0;
    std::vector<uint8_t> cryptogramObject, cryptogram;
    if (n > 0 && (r[0] == 0x85 || r[0] == 0x87)) {
        const uint8_t tag = r[0];
        const size_t lengthField = berLengthFieldSize(r.data() + 1, n - 1);
        if (lengthField == 0) return makeSecurityErrorResponse();
        const size_t length = decodeBerLength(r.data() + 1, lengthField);
        const size_t header = 1 + lengthField;
        // Comparing with the remaining size avoids the sum header + length, which a huge length
        // could overflow.
        if (length > n - header) return makeSecurityErrorResponse();
        size_t valueStart = header;
        size_t cryptogramLength = length;
        if (tag == 0x87) {
            if (length < 1 || r[header] != 0x01) return makeSecurityErrorResponse();
            ++valueStart;
            --cryptogramLength;
        }
        // Whole blocks of the session cipher (16 bytes for AES): a cryptogram of 8-byte steps that is no whole
        // number of AES blocks would make the decryption fail with an exception after a MAC that verifies.
        const size_t block =
            m_pCipher && m_pCipher->getBlockSize() > 0 ? static_cast<size_t>(m_pCipher->getBlockSize()) : 8;
        if (cryptogramLength % block != 0) return makeSecurityErrorResponse();
        // The MAC covers the whole object with tag and length, while decryption needs the
        // encrypted bytes alone, so both are kept. For 87 11 01 and 16 bytes, header is 2,
        // valueStart 3 and pos ends at 19.
        cryptogramObject.assign(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(header + length));
        cryptogram.assign(r.begin() + static_cast<std::ptrdiff_t>(valueStart),
                          r.begin() + static_cast<std::ptrdiff_t>(valueStart + cryptogramLength));
        pos = header + length;
    }
    // The 14 bytes are 99 02 with two status bytes, then 8E 08 with eight MAC bytes. Testing the
    // size first keeps the indexed reads in range.
    if (n - pos != 14 || r[pos] != 0x99 || r[pos + 1] != 0x02 || r[pos + 4] != 0x8E || r[pos + 5] != 0x08)
        return makeSecurityErrorResponse();
    const std::vector<uint8_t> statusObject(r.begin() + static_cast<std::ptrdiff_t>(pos),
                                            r.begin() + static_cast<std::ptrdiff_t>(pos + 4));
    const bool tdes = m_pCipher->getAlgorithm() == crypto::CIPHER_3DES_112;
    crypto::ISO9797Padding padding(static_cast<size_t>(m_pCipher->getBlockSize()));
    const std::vector<uint8_t> expected =
        mac(buildMacInput(tdes ? nullptr : &padding, {}, m_ssc, cryptogramObject, statusObject));
    if (expected.size() != kMacLength || !core::constantTimeEqual(expected.data(), r.data() + pos + 6, kMacLength))
        return makeSecurityErrorResponse();

    core::IntBuffer<uint8_t> plain;
    if (!cryptogram.empty()) {
        core::IntBuffer<uint8_t> decrypted = m_pCipher->decrypt(cryptogram);
        // Removes the padding from the end: 01 02 80 00 00 leaves 01 02. Zeros that belong to the
        // data survive because the scan stops at the 80 marker, which must be present.
        size_t end = decrypted.size();
        while (end > 0 && decrypted[end - 1] == 0x00) --end;
        if (end == 0 || decrypted[end - 1] != 0x80) return makeSecurityErrorResponse();
        plain.assign(decrypted.data(), end - 1);
    }
    // The status word is taken from the object the MAC covers, not from the unprotected trailer of
    // the answer.
    const uint16_t sw = static_cast<uint16_t>((r[pos + 2] << 8) | r[pos + 3]);
    return std::make_unique<ResponseApduBuffer>(plain, sw, response.isSensitive());
}

}  // namespace scframework::iso7816
