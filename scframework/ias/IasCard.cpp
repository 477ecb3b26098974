// The IAS-ECC card commands and how their answers become card codes.
#include "scframework/ias/IasCard.h"

#include <cstdio>

#include "scframework/core/StringUtils.h"
#include "scframework/framework-crypto/EcdsaDer.h"
#include "scframework/ias/SecurityDataObjects.h"

namespace scframework::ias {

using card::card_code::kGeneralFailure;
using card::card_code::kNotFound;
using card::card_code::kNotImplemented;
using card::card_code::kSecurityStatus;
using card::card_code::kSuccess;
using iso7816::Bytes;
using iso7816::CommandApdu;
using iso7816::ResponseApdu;

namespace {

// RSA cryptograms travel in pieces of this size behind the padding-indicator byte.
constexpr size_t kDecipherPiece = 230;
// The indicator goes in front of the first piece only, so that command carries 231 data bytes and
// every later full piece 230.
constexpr uint8_t kPaddingIndicator = 0x81;
// Algorithm references of RSA decipherment: PKCS #1 v1.5 padding removed by the card, or the raw block.
constexpr uint8_t kDecipherPkcs1 = 0x1A;
constexpr uint8_t kDecipherRaw = 0x0A;

/// 6982 and 6985 are security-status refusals; everything else but 9000 is a failure.
uint32_t iasStatus(uint16_t sw)
{
    // 6A88 (referenced data not found) also ends as a general failure here, so a caller that must
    // tell a missing object apart tests the status word before calling this.
    if (sw == 0x9000) return kSuccess;
    if (sw == 0x6982 || sw == 0x6985) return kSecurityStatus;
    return kGeneralFailure;
}

// Fills the two numbers into a hex template and decodes the text. The format must take exactly two
// unsigned values, and each must stay below 0x100: %02x pads short values but does not cut long
// ones, and an extra digit would shift all bytes behind it. The longest template used here gives
// 22 characters, well inside the buffer.
Bytes hexBytes(const char* format, unsigned a, unsigned b)
{
    char text[64];
    std::snprintf(text, sizeof text, format, a, b);
    return Bytes(core::hexToBytes(text));
}

ByteVector toVector(const Bytes& b)
{
    return ByteVector(b.begin(), b.end());
}

}  // namespace

}  // namespace scframework::ias

// ---- commands

namespace scframework::iso7816 {

MseSetAuthenticationProtocolCApdu::MseSetAuthenticationProtocolCApdu(const AlgorithmReference& algorithm,
                                                                     const ReferenceDataQualifier& qualifier)
    : ClaInsCApdu(0x00, 0x22)
{
    m_p1 = 0x81;
    m_p2 = 0xA4;
    m_data = Bytes(std::vector<unsigned char>{0x80, 0x01, algorithm.getValue(), 0x83, 0x01, qualifier.getValue()});
}

MseSetAuthenticationProtocolCApduBuilder& MseSetAuthenticationProtocolCApduBuilder::setReferenceDataQualifier(
    int reference)
{
    // Mask 9F clears bits 0x40 and 0x20 and keeps 0x80 and the low five bits: 0xE5 becomes 0x85,
    // while 0x85 stays as it is.
    m_qualifier = ReferenceDataQualifier(static_cast<uint8_t>(reference & 0x9F));
    return *this;
}

// Leaves the builder's algorithm and qualifier in place, so it can be called again for an equal
// command, unlike GetDataSdoCApduBuilder::build.
std::unique_ptr<MseSetAuthenticationProtocolCApdu> MseSetAuthenticationProtocolCApduBuilder::build() const
{
    return std::make_unique<MseSetAuthenticationProtocolCApdu>(m_algorithm, m_qualifier);
}

}  // namespace scframework::iso7816

namespace scframework::ias {

GenerateKeyPairCApdu::GenerateKeyPairCApdu(uint8_t sdoClass, uint8_t sdoId)
    : ClaInsCApdu(0x00, 0x47), m_sdoClass(sdoClass), m_sdoId(sdoId)
{
    // 70 03 wraps one three-byte tag, BF class id. In BER a following tag byte with bit 0x80 set
    // announces another one, so sdoId must be below 0x80 for the tag to end there; the key
    // generation methods mask it to five bits before they come here.
    m_data = Bytes(std::vector<unsigned char>{0x70, 0x03, 0xBF, sdoClass, sdoId});
    setNe(256);
}

GetDataSdoCApdu::GetDataSdoCApdu(Bytes headerList, size_t ne) : ClaInsCApdu(0x00, 0xCB)
{
    m_p1 = 0x3F;
    m_p2 = 0xFF;
    m_data = std::move(headerList);
    setNe(ne);
}

// Builds nested tag lists whose lengths must agree. Class A0 with id 3 gives 4D 09 70 07 BF A0 03
// 03 7F 49 80: the 07 counts the SDO tag, the inner length 03 and its three bytes, and the 09 adds
// 70 07 itself. The closing 80 stands where the template's length would be. Class FB has the
// one-byte tag 7B, so each of its three lengths is one less.
GetDataSdoCApduBuilder& GetDataSdoCApduBuilder::setKeyHeaderList(uint8_t sdoClass, uint8_t sdoId)
{
    // getPublicKeySdo passes a reference with bit 0x80 set, which would make the tag run on into
    // the next byte. The mask drops it: 0x83 becomes 03.
    const unsigned id = sdoId & 0x1Fu;
    if (sdoClass == 0x90 || sdoClass == 0x92)
        m_headerList = hexBytes("4D097007BF%02x%02x037F4880", sdoClass, id);
    else if (sdoClass == 0xA0 || sdoClass == 0xA2)
        m_headerList = hexBytes("4D097007BF%02x%02x037F4980", sdoClass, id);
    else if (sdoClass == 0xFB)
        m_headerList = hexBytes("4D087006BF%02x%02x027B80", sdoClass, id);
    else
        m_headerList = hexBytes("4D097007BF%02x%02x037F4180", sdoClass, id);
    return *this;
}

// Both header-list setters write the same member, so the last one called before build decides what
// is read.
GetDataSdoCApduBuilder& GetDataSdoCApduBuilder::setAuthObjectHeaderList(uint8_t sdoClass, uint8_t sdoId)
{
    m_headerList = hexBytes("4D087006BF%02x%02x02A080", sdoClass, sdoId & 0x1Fu);
    return *this;
}

std::unique_ptr<GetDataSdoCApdu> GetDataSdoCApduBuilder::build()
{
    // The list is used up by this call: a second build without a new header list would send a
    // command with no data. The Ne set earlier is kept.
    Bytes list = std::move(m_headerList);
    m_headerList = Bytes();
    // An Ne above kMaxNe is handed on as 0 rather than cut down to the maximum.
    return std::make_unique<GetDataSdoCApdu>(std::move(list), m_ne > iso7816::kMaxNe ? 0 : m_ne);
}

// ---- IasCard

void IasCard::freshSecurityTemplate()
{
    // Replacing the whole builder, not just resetting single fields, drops whatever an earlier
    // operation set on it. This has to run before an operation puts its own values in. The
    // template starts as B6, digital signature; decipherRsa changes it afterwards.
    mseSetBuilder = std::make_unique<iso7816::MseSetCApduBuilder>();
    mseSetBuilder->setP1(0x41).setP2(0xB6).setKeyReferenceTag(0x84).setAlgorithmReference(0x00);
}

// True means only that the card answered, whatever the status word, so callers still have to check
// it. On false the response is null; on true it is set and can be dereferenced.
bool IasCard::exchangeAggregated(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response)
{
    // Cleared first, so that an early return cannot leave the answer of a previous command in the
    // caller's pointer.
    response.reset();
    iso7816::ApduStack* stack = getApduStack();
    if (!stack) return false;
    iso7816::ResponseAggregationLayer aggregation(stack);
    const LONG rc = aggregation.transmit(command, response, true);
    if (rc != 0 || !response) {
        response.reset();
        return false;
    }
    return true;
}

// `out` works in both directions: its size on entry is the number of challenge bytes asked for,
// and on success it is replaced by the card's answer. On failure it keeps its content. Every
// refusal, 6982 included, comes back as a general failure.
uint32_t IasCard::getChallengeForKey(uint8_t keyReference, uint32_t algorithm, ByteVector& out)
{
    iso7816::MseSetAuthenticationProtocolCApduBuilder builder(
        iso7816::AlgorithmReference(static_cast<uint8_t>(algorithm)));
    // The reference is used as given, without the 0x80 that getKeyReference would add; a caller
    // that needs this bit has to set it.
    builder.setReferenceDataQualifier(keyReference);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(*builder.build(), r, FailureRule::General, code) || r->getSw() != 0x9000) return kGeneralFailure;
    // Asked for only after the card has accepted the key and algorithm, since the challenge is
    // meant for that key.
    const std::unique_ptr<iso7816::GetChallengeCApdu> challenge = iso7816::createGetChallengeCApdu(out.size());
    if (!exchange(*challenge, r, FailureRule::General, code) || r->getSw() != 0x9000) return kGeneralFailure;
    out = toVector(r->getData());
    return kSuccess;
}

// Writes into the current mseSetBuilder, so the template must exist already. An unknown mechanism
// leaves it untouched.
uint32_t IasCard::setDecipherAlgorithm(uint32_t mechanism)
{
    switch (mechanism) {
        case 0x01:
            mseSetBuilder->setAlgorithmReference(kDecipherPkcs1);
            return kSuccess;
        case 0x03:
            mseSetBuilder->setAlgorithmReference(kDecipherRaw);
            return kSuccess;
        default:
            return kNotImplemented;
    }
}

// Selects key and algorithm with MSE SET, then sends the cryptogram in one command or as a chain.
// A 128-byte cryptogram goes out as one command of 129 bytes. One of 256 bytes becomes a CLA 10
// command with the indicator and 230 bytes, then a CLA 00 command with the last 26. `out` is
// written only on success.
uint32_t IasCard::decipherRsa(uint8_t keyReference, uint32_t mechanism, const ByteVector& cryptogram, ByteVector& out)
{
    freshSecurityTemplate();
    const uint32_t algorithmCode = setDecipherAlgorithm(mechanism);
    // An unsupported mechanism ends here, before anything is sent to the card.
    if (algorithmCode != kSuccess) return algorithmCode;
    mseSetBuilder->setReferenceDataQualifier(getKeyReference(keyReference));
    // Turns the fresh signature template (B6) into a confidentiality template (B8); without it the
    // key would be set for signing, not for decipherment.
    mseSetBuilder->setP2(0xB8);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    // A reader that cannot be reached is a transport failure, not a missing feature.
    if (!exchange(*mseSetBuilder->build(), r, FailureRule::General, code)) return kGeneralFailure;
    if (r->getSw() != 0x9000) return iasStatus(r->getSw());

    // Each call overwrites the shared `r`, so after the last piece it holds the answer with the
    // plain text. P1 80 and P2 86 ask for a plain value in return for a padding indicator followed
    // by a cryptogram.
    auto send = [&](uint8_t cla, const Bytes& data) {
        iso7816::PsoDecCApduBuilder builder;
        builder.setData(data).setCla(cla).setP1(0x80).setP2(0x86).setNe(256);
        return exchange(*builder.build(), r, FailureRule::General, code);
    };
    const size_t n = cryptogram.size();
    if (n < kDecipherPiece) {
        Bytes data;
        data.push_back(kPaddingIndicator);
        data.append(cryptogram.data(), n);
        if (!send(0x00, data)) return kGeneralFailure;
    } else {
        const size_t pieces = n / kDecipherPiece;
        for (size_t i = 0; i < pieces; ++i) {
            Bytes data;
            if (i == 0) data.push_back(kPaddingIndicator);
            data.append(cryptogram.data() + i * kDecipherPiece, kDecipherPiece);
            if (!send(0x10, data)) return kGeneralFailure;
            // One refused piece breaks the chain, so the rest is not sent and the refusal is
            // reported at once.
            if (r->getSw() != 0x9000) return iasStatus(r->getSw());
        }
        const size_t done = pieces * kDecipherPiece;
        // CLA 00 closes the chain and makes the card decipher. It is sent even when the length is
        // an exact multiple of 230 and no bytes are left for it.
        if (!send(0x00, Bytes(cryptogram.data() + done, n - done))) return kGeneralFailure;
    }
    const uint32_t result = iasStatus(r->getSw());
    if (result == kSuccess) out = toVector(r->getData());
    return result;
}

uint32_t IasCard::resizeFile(const ByteVector& fcp)
{
    // 62 L { 80 02 size, ... }: only the size is taken; anything else is not a request this card can follow.
    if (fcp.size() < 6 || fcp[0] != 0x62 || fcp[1] != fcp.size() - 2) return card::card_code::kWrongParameters;
    // Walks the objects with one-byte tags and one-byte lengths. The loop condition makes sure
    // that tag and length can be read, and the check inside that the value fits before it is
    // touched. For 62 04 80 02 01 00 the first object is the size, 0x0100, so the file is resized
    // to 256 bytes.
    for (size_t at = 2; at + 2 <= fcp.size();) {
        const uint8_t tag = fcp[at];
        const size_t length = fcp[at + 1];
        if (at + 2 + length > fcp.size()) return card::card_code::kWrongParameters;
        // The first two-byte 80 object wins and ends the walk; an 80 object of another length is
        // skipped like any other tag.
        if (tag == 0x80 && length == 2)
            return resizeFile(ByteVector(), static_cast<size_t>((fcp[at + 2] << 8) | fcp[at + 3]));
        at += 2 + length;
    }
    return card::card_code::kWrongParameters;
}

uint32_t IasCard::resizeFile(const ByteVector&, size_t newSize)
{
    // The size travels as two bytes, high byte first: 0x1234 becomes 12 34. newSize must therefore
    // not exceed 0xFFFF.
    const Bytes size(
        std::vector<unsigned char>{static_cast<unsigned char>(newSize >> 8), static_cast<unsigned char>(newSize)});
    iso7816::CommandApduBuffer command(0x00, 0x01, 0x00, 0x00, size, 0);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, FailureRule::General, code)) return kGeneralFailure;
    // Uses the base class's mapping of status words instead of iasStatus, so the codes can be
    // finer than those of the other commands here.
    return statusWordToError(r->getSw());
}

bool IasCard::getPublicKeySdo(uint8_t sdoClass, uint8_t keyReference, std::unique_ptr<ResponseApdu>& response)
{
    iso7816::ApduStack* stack = getApduStack();
    if (!stack) return false;
    // A long modulus, or the domain parameters and point of a P-521 key (about 560 bytes), do not fit in a short
    // answer: over T=1 the card is asked for as much as it gives in one, and for 256 bytes when it refuses that.
    size_t ne = 256;
    // 2 is the PC/SC value for T=1. Until detectExtendedLength has set the flag, 256 bytes are
    // asked for on either protocol.
    if (supportsExtendedLength() && stack->getProtocol() == 2) ne = getMaxExtendedResponseLength();
    // A new builder for each attempt, because build empties the header list and the retry needs it
    // again.
    auto command = [&](size_t wanted) {
        GetDataSdoCApduBuilder builder;
        builder.setKeyHeaderList(sdoClass, getKeyReference(keyReference)).setNe(wanted);
        return builder.build();
    };
    if (!exchangeAggregated(*command(ne), response)) return false;
    // 6700 means wrong length. The repeat with 256 replaces the refused answer, and the
    // aggregation layer collects what does not fit in the first part. Other status words are left
    // to the caller.
    if (response->getSw() == 0x6700 && ne > 256) return exchangeAggregated(*command(256), response);
    return true;
}

uint32_t IasCard::readEcPublicKey(uint8_t keyReference, ByteVector& out)
{
    // Cleared up front, so after any failure the caller finds an empty vector and not an older
    // key.
    out.clear();
    std::unique_ptr<ResponseApdu> r;
    if (!getPublicKeySdo(sdo_class::kEcPublicKey, keyReference, r)) return kGeneralFailure;
    if (r->getSw() == 0x9000 && r->hasData()) {
        const std::unique_ptr<DOUPEccPublicKey> key = decodeDoupEcPublicKey(r->getData());
        if (!key) return kGeneralFailure;
        out = toVector(key->publicPoint);
        return kSuccess;
    }
    // 9000 gets here only when the answer has no data; iasStatus would call that a success, so it
    // is turned into a failure first.
    return r->getSw() == 0x9000 ? kGeneralFailure : iasStatus(r->getSw());
}

uint32_t IasCard::readRsaPublicKey(uint8_t keyReference, ByteVector& out)
{
    out.clear();
    std::unique_ptr<ResponseApdu> r;
    if (!getPublicKeySdo(sdo_class::kRsaPublicKey, keyReference, r)) return kGeneralFailure;
    const uint16_t sw = r->getSw();
    if (sw == 0x9000 && r->hasData()) {
        const std::unique_ptr<DOUPRsaPublicKey> key = decodeDoupRsaPublicKey(r->getData());
        if (!key) return kGeneralFailure;
        // Only the modulus is handed back; the exponent is not passed on.
        out = toVector(key->modulus);
        return kSuccess;
    }
    if (sw == 0x6982 || sw == 0x6985) return kSecurityStatus;
    // A missing key SDO counts as success with `out` empty, so the caller has to test for
    // emptiness before using the modulus. readEcPublicKey reports the same status word as a
    // general failure.
    if (sw == 0x6A88) return kSuccess;
    return kGeneralFailure;
}

uint32_t IasCard::generateRsaKeyPair(uint8_t keyReference)
{
    // The mask undoes the 0x80 that getKeyReference adds, leaving a five-bit id: both 0x03 and
    // 0x83 give 03.
    GenerateKeyPairCApdu command(sdo_class::kRsaPrivateKey, static_cast<uint8_t>(getKeyReference(keyReference) & 0x1F));
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, FailureRule::General, code)) return kGeneralFailure;
    // Has to come before iasStatus, which would turn a missing key object into a general failure.
    if (r->getSw() == 0x6A88) return kNotFound;
    return iasStatus(r->getSw());
}

uint32_t IasCard::generateEcKeyPair(uint8_t keyReference)
{
    GenerateKeyPairCApdu command(sdo_class::kEcPrivateKey, static_cast<uint8_t>(getKeyReference(keyReference) & 0x1F));
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, FailureRule::General, code)) return kGeneralFailure;
    return iasStatus(r->getSw());
}

uint32_t IasCard::eraseAsymmetricKey(uint8_t keyReference, int keyType, bool erasePrivate, bool erasePublic)
{
    // Drops bit 0x80, so a local reference and the bare number name the same SDO: 0x83 and 0x03
    // both give 03.
    const uint8_t id = keyReference & 0x7F;
    std::vector<Bytes> encodings;
    if (keyType == kKeyTypeRsa) {
        if (erasePublic)
            encodings.push_back(
                DOUPRsaPublicKey(sdo_class::kRsaPublicKey, id, Bytes(), Bytes(), Bytes()).encodeEmpty());
        if (erasePrivate) encodings.push_back(makeEmptyDoupRsaPrivateKey(id)->encodeEmpty());
    } else if (keyType == kKeyTypeEc) {
        if (erasePublic) encodings.push_back(makeEmptyDoupEcPublicKey(id)->encodeEmpty());
        if (erasePrivate) encodings.push_back(makeEmptyDoupEcPrivateKey(id)->encodeEmpty());
    }
    // Collects the worst outcome over the parts. Nothing sets it back to success: a general
    // failure stays to the end, and a security refusal can only be replaced by a general failure.
    uint32_t result = kSuccess;
    for (const Bytes& encoding : encodings) {
        iso7816::PutDataCApdu command(false, true, 0x3FFF, encoding);
        std::unique_ptr<ResponseApdu> r;
        uint32_t code = 0;
        const bool answered = exchange(command, r, FailureRule::General, code);
        // Tested after the exchange and not before it, so the remaining key part is still sent for
        // erasure when an earlier one has failed.
        if (result == kGeneralFailure) continue;
        // A key part that could not be erased, because the card was not reached or refused, is a failure:
        // the caller must not take the key for gone.
        if (!answered) {
            result = kGeneralFailure;
            continue;
        }
        const uint16_t sw = r->getSw();
        // 6A88 leaves the result as it is: a part that does not exist needs no erasing.
        if (sw == 0x6982 || sw == 0x6985)
            result = kSecurityStatus;
        else if (sw != 0x9000 && sw != 0x6A88)
            result = kGeneralFailure;
    }
    return result;
}

uint32_t IasCard::eraseSecretKey(uint8_t keyReference, int)
{
    // An SDO tag with length 00, that is, without content. For reference 0x83 the id is 03, and
    // the 04 counts the three tag bytes and the zero length.
    const Bytes body(std::vector<unsigned char>{0x70, 0x04, 0xBF, sdo_class::kAesKey,
                                                static_cast<unsigned char>(keyReference & 0x7F), 0x00});
    iso7816::PutDataCApdu command(false, true, 0x3FFF, body);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    // Not reaching the card leaves the key in place: that is a failure, not a success.
    if (!exchange(command, r, FailureRule::General, code)) return kGeneralFailure;
    const uint16_t sw = r->getSw();
    if (sw == 0x9000 || sw == 0x6A88) return kSuccess;
    if (sw == 0x6982 || sw == 0x6985) return kSecurityStatus;
    return kGeneralFailure;
}

// The caller cuts the SDO, sends the pieces in order and passes false for the last one. Each piece
// gets its own status, so a failure in the middle must stop the sequence.
uint32_t IasCard::putData(const Bytes& chunk, bool moreFollows)
{
    iso7816::PutDataCApduBuilder builder;
    builder.setP1P2(0x3FFF);
    builder.setChaining(moreFollows);
    builder.setData(chunk);
    std::unique_ptr<CommandApdu> command = builder.build();
    // Must be set before the exchange, because the command can be traced while it is being sent.
    command->setCommandDataSensitive(true);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(*command, r, FailureRule::General, code)) return kGeneralFailure;
    return iasStatus(r->getSw());
}

// Shared by the PIN and the reset-code query, which differ only in the SDO class. The five results
// are written together after the answer has been decoded; on any other return they keep their old
// values.
uint32_t IasCard::getAuthObjectInfo(uint8_t sdoClass, uint8_t reference, uint8_t& triesRemaining, uint8_t& tryLimit,
                                    uint16_t& counterRemaining, uint16_t& counterLimit, uint8_t& lifeCycleStatus)
{
    GetDataSdoCApduBuilder builder;
    builder.setAuthObjectHeaderList(sdoClass, reference).setNe(256);
    std::unique_ptr<ResponseApdu> r;
    if (!exchangeAggregated(*builder.build(), r)) return kGeneralFailure;
    const uint16_t sw = r->getSw();
    if (sw == 0x9000 && r->hasData()) {
        const std::unique_ptr<DOCPAuthenticationObject> docp = decodeDocpAuthenticationObject(r->getData());
        if (!docp) return kGeneralFailure;
        triesRemaining = docp->getTriesRemaining();
        tryLimit = docp->getTryLimit();
        counterRemaining = docp->getCounterRemaining();
        counterLimit = docp->getCounterLimit();
        lifeCycleStatus = docp->getLifeCycleStatus();
        return kSuccess;
    }
    if (sw == 0x6982 || sw == 0x6985) return kSecurityStatus;
    if (sw == 0x6A88) return kNotFound;
    return kGeneralFailure;
}

uint32_t IasCard::getPinSdoInfo(uint8_t reference, uint8_t& triesRemaining, uint8_t& tryLimit,
                                uint16_t& counterRemaining, uint16_t& counterLimit, uint8_t& lifeCycleStatus)
{
    return getAuthObjectInfo(sdo_class::kPin, reference, triesRemaining, tryLimit, counterRemaining, counterLimit,
                             lifeCycleStatus);
}

uint32_t IasCard::getResetCodeSdoInfo(uint8_t reference, uint8_t& triesRemaining, uint8_t& tryLimit,
                                      uint16_t& counterRemaining, uint16_t& counterLimit, uint8_t& lifeCycleStatus)
{
    return getAuthObjectInfo(sdo_class::kResetCode, reference, triesRemaining, tryLimit, counterRemaining, counterLimit,
                             lifeCycleStatus);
}

// The probe itself uses a short Ne, so it can be sent before support is known. Once the flag is
// set, the length limits grow and getPublicKeySdo asks for longer answers over T=1. A card that
// refuses the probe still gives success, with the flag unchanged; only a failed exchange is an
// error.
uint32_t IasCard::detectExtendedLength()
{
    iso7816::GetDataCApduBuilder builder;
    builder.setP1P2(0x3FFF);
    builder.setData(Bytes(core::hexToBytes("4D047002C380")));
    builder.setNe(256);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(*builder.build(), r, FailureRule::General, code)) return kGeneralFailure;
    if (r->getSw() == 0x9000 && r->hasData()) m_bExtendedLength = true;
    return kSuccess;
}

// The length of the answer tells the two layouts apart. In five bytes, 12 and 3 at the end give
// 1203 - 1000 = 203; in fifty bytes, 1 and 2 at positions 4 and 5 give 102. Any other length fails
// and leaves `version` alone.
uint32_t IasCard::parseAppletVersion(const ByteVector& bytes, uint32_t& version)
{
    if (bytes.size() == 5) {
        version = static_cast<uint32_t>(bytes[3] * 100 + bytes[4] - 1000);
        return kSuccess;
    }
    if (bytes.size() == 50) {
        version = static_cast<uint32_t>(bytes[4] * 100 + bytes[5]);
        return kSuccess;
    }
    return kGeneralFailure;
}

ByteVector IasCard::formatEcSignature(const ByteVector& signature)
{
    // An answer that cannot hold both r and s is no signature; an empty result makes the caller fail.
    if (signature.size() < 2) return {};
    // The card returns r and s one after the other at equal width: of 64 bytes the first 32 are r
    // and the last 32 are s.
    const size_t half = signature.size() / 2;
    return scframework::crypto::ecdsaSignatureToDer(signature.data(), half, signature.data() + half, half);
}

// ---- security operations from a fresh template

uint32_t IasCard::internalAuthenticate(uint8_t keyReference, uint32_t mechanism, const ByteVector& data,
                                       ByteVector& out)
{
    freshSecurityTemplate();
    return Pkcs15Card::internalAuthenticate(keyReference, mechanism, data, out);
}

uint32_t IasCard::computeDigitalSignature(uint8_t keyReference, uint32_t mechanism, uint8_t flag,
                                          const ByteVector& data, ByteVector& out)
{
    freshSecurityTemplate();
    return Pkcs15Card::computeDigitalSignature(keyReference, mechanism, flag, data, out);
}

uint32_t IasCard::internalAuthenticateEc(uint8_t keyReference, uint32_t mechanism, const ByteVector& data,
                                         ByteVector& out)
{
    freshSecurityTemplate();
    // The base class writes to a local vector, so the caller's `out` changes only after both
    // checks have passed.
    ByteVector signature;
    const uint32_t code = Pkcs15Card::internalAuthenticateEc(keyReference, mechanism, data, signature);
    if (code != kSuccess) return code;
    // The base call can report success although formatEcSignature returned nothing; this turns
    // that case into an error.
    if (signature.empty()) return kGeneralFailure;
    out = std::move(signature);
    return kSuccess;
}

uint32_t IasCard::computeDigitalSignatureEc(uint8_t keyReference, uint32_t mechanism, uint8_t flag,
                                            const ByteVector& data, ByteVector& out)
{
    freshSecurityTemplate();
    ByteVector signature;
    const uint32_t code = Pkcs15Card::computeDigitalSignatureEc(keyReference, mechanism, flag, data, signature);
    if (code != kSuccess) return code;
    // Same rule as in internalAuthenticateEc: an empty signature is never handed on as a success.
    if (signature.empty()) return kGeneralFailure;
    out = std::move(signature);
    return kSuccess;
}

uint32_t IasCard::decipher(uint8_t keyReference, uint32_t mechanism, const ByteVector& data, ByteVector& out)
{
    freshSecurityTemplate();
    return Pkcs15Card::decipher(keyReference, mechanism, data, out);
}

}  // namespace scframework::ias
