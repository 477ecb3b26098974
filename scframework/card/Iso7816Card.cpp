// The ISO/IEC 7816-4 commands of the card object and how their answers become card codes.
#include "scframework/card/Iso7816Card.h"

#include <algorithm>

#include "platform/StatusCodes.h"
#include "scframework/card/CardMechanismIds.h"
#include "scframework/iso7816/Templates.h"

namespace scframework::card {

using iso7816::Bytes;
using iso7816::CommandApdu;
using iso7816::CommandApduBuffer;
using iso7816::ResponseApdu;
using Secret = core::IntBuffer<unsigned char>;

namespace {
// PC/SC's SCARD_W_SECURITY_VIOLATION, cast to LONG so that it compares equal to what transmit
// returns. Two of exchange's rules, SecureMessaging and PassThrough, turn it into
// kSecureMessaging.
constexpr LONG kSecurityViolation = static_cast<LONG>(0x8010006A);
// PC/SC's SCARD_W_RESET_CARD. The Reset rule gives it the card code kCardReset; General and
// SecureMessaging fold it into the general failure.
constexpr LONG kResetCard = static_cast<LONG>(0x80100068);
constexpr uint8_t kSelect = 0xA4;

Bytes toBytes(const ByteVector& v)
{
    return Bytes(v.data(), v.size());
}

ByteVector dataOf(const ResponseApdu& r)
{
    // Held in a local so that both iterators come from one buffer; two separate getData() calls
    // could yield iterators of two different temporaries.
    const Bytes d = r.getData();
    return ByteVector(d.begin(), d.end());
}

/// The secret's clear bytes; false when it cannot be recovered.
bool clearCopy(core::ProtectedBuffer& secret, Secret& out)
{
    return secret.getData(out);
}

// Appends tag, BER length and value to `out`. A value of 200 bytes gets the length field 81 C8, so
// n is 2; a value of 10 bytes gets the single byte 0A.
void appendTlv(Bytes& out, const Bytes& tagBytes, const unsigned char* value, size_t length)
{
    // Room for the long form 83 plus three length bytes, which covers values below 16 MB.
    unsigned char lengthField[4];
    const size_t n = iso7816::encodeBerLength(length, lengthField);
    out.append(tagBytes.data(), tagBytes.size());
    out.append(lengthField, n);
    // An empty value may come with a null pointer, as from an empty vector's data(), so nothing is
    // appended for it.
    if (length) out.append(value, length);
}

// A tag of one or two bytes fits P1-P2 directly: 0x7F2E gives P1 7F and P2 2E. A longer one such
// as 0x5FC102 does not fit and becomes 0, so it needs the indirect form of getData and putData,
// where the tag travels in the command data.
uint16_t tagToP1P2(uint32_t tag)
{
    return tag <= 0xFFFF ? static_cast<uint16_t>(tag) : 0;
}

Bytes encodedTag(uint32_t tag)
{
    return iso7816::BerTag(static_cast<int32_t>(tag)).getEncoded();
}
}  // namespace

Iso7816Card::Iso7816Card(iso7816::ApduStack* stack)
    : mseSetBuilder(std::make_unique<iso7816::MseSetCApduBuilder>()), apduStack(stack)
{
    // Starting state of the builder that the algorithm setters and runSecurityOperation share.
    // P1-P2 41 B6 selects the digital signature template, and 84 is the tag under which a private
    // key is referenced. runSecurityOperation overwrites P1, P2 and the key reference, and the
    // setters overwrite the algorithm; the tag set here stays as it is in these methods.
    mseSetBuilder->setP1(0x41).setP2(0xB6).setKeyReferenceTag(0x84).setAlgorithmReference(0x00);
}

Iso7816Card::~Iso7816Card() = default;

// Without a stack the answer is an empty vector, not an error.
ByteVector Iso7816Card::getAtr()
{
    iso7816::ApduStack* stack = getApduStack();
    if (!stack) return {};
    const Bytes atr = stack->getAtr();
    return ByteVector(atr.begin(), atr.end());
}

bool Iso7816Card::isContactless()
{
    iso7816::ApduStack* stack = getApduStack();
    // False also stands for "no stack", so it does not prove that the card has contacts.
    return stack ? stack->isContactless() : false;
}

// The one way from this class to the transport. True means that a response object exists, whatever
// its status word says: judging that word is left to the caller. False means that `response` is
// null and `code` holds the card code chosen by `rule`. On success `code` is not touched, so it
// may be read only after a false result.
bool Iso7816Card::exchange(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, FailureRule rule,
                           uint32_t& code, bool callerHoldsTransaction)
{
    // Several callers pass the same pointer for two commands in a row; clearing it keeps the first
    // answer from being taken for the second.
    response.reset();
    iso7816::ApduStack* stack = getApduStack();
    if (!stack) {
        code = card_code::kGeneralFailure;
        return false;
    }
    const LONG rc = stack->transmit(command, response, callerHoldsTransaction);
    if (rc == 0 && response) return true;
    response.reset();
    // The transport reported success but delivered no response. There is no transport error to
    // translate, so the rule is not consulted.
    if (rc == 0) {
        code = card_code::kGeneralFailure;
        return false;
    }
    switch (rule) {
        case FailureRule::General:
            code = card_code::kGeneralFailure;
            break;
        case FailureRule::SecureMessaging:
            code = rc == kSecurityViolation ? card_code::kSecureMessaging : card_code::kGeneralFailure;
            break;
        case FailureRule::PassThrough:
            // Other transport errors keep their PC/SC value, so a caller under this rule can
            // receive a code that is not one of card_code's.
            code = rc == kSecurityViolation ? card_code::kSecureMessaging : static_cast<uint32_t>(rc);
            break;
        case FailureRule::Reset:
            code = rc == kResetCard ? card_code::kCardReset : card_code::kGeneralFailure;
            break;
        case FailureRule::Raw:
            // Even the security violation stays untranslated here, unlike under PassThrough.
            code = static_cast<uint32_t>(rc);
            break;
    }
    return false;
}

// ---- selection

uint32_t Iso7816Card::simpleSelect(uint8_t method, const ByteVector& data, FailureRule rule)
{
    CommandApduBuffer command(0x00, kSelect, method, 0x0C, toBytes(data), 0);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, rule, code)) return code;
    return statusWordToError(r->getSw());
}

uint32_t Iso7816Card::selectByAid(const iso7816::Aid& aid)
{
    return simpleSelect(0x04, ByteVector(aid.begin(), aid.end()), FailureRule::SecureMessaging);
}

uint32_t Iso7816Card::selectMasterFile()
{
    // 3F00 is the identifier ISO/IEC 7816-4 reserves for the master file.
    return simpleSelect(0x00, {0x3F, 0x00}, FailureRule::General);
}

uint32_t Iso7816Card::selectPath(const ByteVector& path)
{
    // Method 08 starts at the master file, so the path is given without the leading 3F00.
    return simpleSelect(0x08, path, FailureRule::SecureMessaging);
}

uint32_t Iso7816Card::selectDedicatedFile(uint16_t fid)
{
    // The identifier goes out high byte first: 0x5015 becomes 50 15.
    return simpleSelect(0x01, {static_cast<unsigned char>(fid >> 8), static_cast<unsigned char>(fid)},
                        FailureRule::SecureMessaging);
}

uint32_t Iso7816Card::selectElementaryFile(uint16_t fid)
{
    return simpleSelect(0x02, {static_cast<unsigned char>(fid >> 8), static_cast<unsigned char>(fid)},
                        FailureRule::SecureMessaging);
}

// Selects and returns the file's control information. A success with an empty `out` is possible,
// either because the card sent none or because the second attempt below asked for none, so callers
// must check for data before parsing.
uint32_t Iso7816Card::selectWithFci(uint8_t method, const ByteVector& data, ByteVector& out)
{
    out.clear();
    const uint8_t option = getSelectResponseOption();
    // Option 0C means no response data, and the expected length must agree with it: 0 then, 256
    // for the options that ask for a template.
    CommandApduBuffer command(0x00, kSelect, method, option, toBytes(data), option == 0x0C ? 0 : 256);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, FailureRule::General, code)) return code;
    const uint16_t sw = r->getSw();
    if (sw == 0x9000) {
        if (r->hasData()) out = dataOf(*r);
        return card_code::kSuccess;
    }
    // 6A86 means incorrect P1-P2. With option 0C the second command would equal the first, so the
    // retry is limited to the other options and happens once.
    if (sw == 0x6A86 && option != 0x0C) {
        // The card refuses to return control parameters: select again without asking for any.
        CommandApduBuffer plain(0x00, kSelect, method, 0x0C, toBytes(data), 0);
        if (!exchange(plain, r, FailureRule::General, code)) return code;
        return statusWordToError(r->getSw());
    }
    return statusWordToError(sw);
}

uint32_t Iso7816Card::selectPathWithFci(const ByteVector& path, ByteVector& fci)
{
    return selectWithFci(0x08, path, fci);
}

uint32_t Iso7816Card::selectFileWithFci(uint16_t fid, ByteVector& fcp)
{
    return selectWithFci(0x02, {static_cast<unsigned char>(fid >> 8), static_cast<unsigned char>(fid)}, fcp);
}

// ---- verification and reference data

uint32_t Iso7816Card::pinCommand(uint8_t ins, uint8_t p1, uint8_t reference, const Secret* data, uint8_t* triesOut,
                                 FailureRule rule)
{
    // The mask keeps bit 8, which marks a reference as local to the current directory, and the
    // five number bits. Bits 6 and 7 are dropped: 0xE3 is sent as 0x83.
    CommandApduBuffer command(0x00, ins, p1, static_cast<uint8_t>(reference & 0x9F), data ? *data : Bytes(), 0);
    // The body can hold a PIN, a PUK or biometric data, so the command is marked before it reaches
    // the transport.
    command.setCommandDataSensitive(true);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, rule, code)) return code;
    // The count starts from the caller's value, so a status word that tells no count can leave it
    // as it was. FF fills in where the caller wants no count.
    uint8_t tries = triesOut ? *triesOut : 0xFF;
    const uint32_t result = pinStatusWordToError(r->getSw(), tries);
    if (triesOut) *triesOut = tries;
    return result;
}

// Asks for the retry state by sending a verify command without data, which does not use up a try.
// Type 0 goes out with INS 20, types 1, 3, 4 and 6 with the odd INS 21; another type, such as 2,
// is refused before anything is sent. Transport errors come back untranslated under the Raw rule.
uint32_t Iso7816Card::getReferenceDataStatus(uint8_t reference, int secretType, uint8_t& triesLeft)
{
    uint8_t ins;
    if (secretType == 0)
        ins = 0x20;
    else if (secretType == 1 || secretType == 3 || secretType == 4 || secretType == 6)
        ins = 0x21;
    else
        return card_code::kGeneralFailure;
    const uint32_t code = pinCommand(ins, 0x00, reference, nullptr, &triesLeft, FailureRule::Raw);
    // Wrong-PIN and blocked answers only report the state, which the tries count tells.
    if (code == card_code::kWrongPin || code == card_code::kBlocked) return card_code::kSuccess;
    return code;
}

uint32_t Iso7816Card::verifyPassword(uint8_t reference, SecretPtr pin, uint8_t& triesLeft)
{
    // An empty PIN must not reach the card: without a body the command would be a status query,
    // and its answer could be mistaken for a verification.
    if (!pin || pin->empty()) return card_code::kWrongParameters;
    Secret clear;
    if (!clearCopy(*pin, clear)) return card_code::kGeneralFailure;
    return pinCommand(0x20, 0x00, reference, &clear, &triesLeft, FailureRule::General);
}

uint32_t Iso7816Card::verifyBiometric(uint8_t reference, SecretPtr data, uint8_t& triesLeft)
{
    // As with a PIN, empty data would turn the verification into a status query.
    if (!data || data->empty()) return card_code::kWrongParameters;
    Secret clear;
    if (!clearCopy(*data, clear)) return card_code::kGeneralFailure;
    return pinCommand(0x21, 0x00, reference, &clear, &triesLeft, FailureRule::General);
}

uint32_t Iso7816Card::clearPasswordVerification(uint8_t reference)
{
    // P1 FF withdraws an earlier successful verification instead of making a new one. The Reset
    // rule lets the caller see that the card was reset meanwhile.
    return pinCommand(0x20, 0xFF, reference, nullptr, nullptr, FailureRule::Reset);
}

uint32_t Iso7816Card::clearBiometricVerification(uint8_t reference)
{
    return pinCommand(0x21, 0xFF, reference, nullptr, nullptr, FailureRule::Reset);
}

// P1 00 announces the old value followed directly by the new one. No separator or length is sent,
// so the card has to know where the old value ends: two PINs of 4 bytes make a body of 8. Both are
// therefore required, and neither may be empty.
uint32_t Iso7816Card::changeReferenceData(uint8_t reference, SecretPtr oldPin, SecretPtr newPin)
{
    if (!oldPin || oldPin->empty() || !newPin || newPin->empty()) return card_code::kWrongParameters;
    Secret oldClear, newClear;
    if (!clearCopy(*oldPin, oldClear) || !clearCopy(*newPin, newClear)) return card_code::kGeneralFailure;
    oldClear.append(newClear.data(), newClear.size());
    return pinCommand(0x24, 0x00, reference, &oldClear, nullptr, FailureRule::General);
}

// Sends the unblocking code followed by the new PIN in one body, again without a separator. Null
// pointers are refused, but an empty buffer is accepted and simply adds nothing: an 8-byte PUK
// with an empty new PIN gives a body of 8 bytes.
uint32_t Iso7816Card::resetRetryCounterWithPuk(uint8_t reference, core::ProtectedBuffer* puk, SecretPtr newPin)
{
    if (!puk || !newPin) return card_code::kWrongParameters;
    Secret data, newClear;
    if (!puk->empty() && !puk->getData(data)) return card_code::kGeneralFailure;
    if (!newPin->empty() && !clearCopy(*newPin, newClear)) return card_code::kGeneralFailure;
    data.append(newClear.data(), newClear.size());
    return pinCommand(0x2C, 0x00, reference, &data, nullptr, FailureRule::General);
}

// Unblocks without a PUK, so the card has to grant the right in another way. P1 tells the card
// what follows: 02 a new PIN, 03 no data, which resets the counter and leaves the PIN as it is. A
// null and an empty `newPin` both choose 03.
uint32_t Iso7816Card::resetRetryCounter(uint8_t reference, SecretPtr newPin)
{
    if (!newPin || newPin->empty()) return pinCommand(0x2C, 0x03, reference, nullptr, nullptr, FailureRule::General);
    Secret clear;
    if (!clearCopy(*newPin, clear)) return card_code::kGeneralFailure;
    return pinCommand(0x2C, 0x02, reference, &clear, nullptr, FailureRule::General);
}

uint32_t Iso7816Card::resetBiometricRetryCounter(uint8_t reference, SecretPtr newData)
{
    // The same choice of P1 as for passwords, with the odd INS 2D for biometric data.
    if (!newData || newData->empty()) return pinCommand(0x2D, 0x03, reference, nullptr, nullptr, FailureRule::General);
    Secret clear;
    if (!clearCopy(*newData, clear)) return card_code::kGeneralFailure;
    return pinCommand(0x2D, 0x02, reference, &clear, nullptr, FailureRule::General);
}

// The two unnamed arguments are not used: P1 and P2 go out as 00 00, so neither the key nor the
// algorithm is named to the card. Both must already be settled by the card or by its current
// security environment. `triesLeft` changes only if an answer arrives.
uint32_t Iso7816Card::externalAuthenticate(uint8_t, uint32_t, core::ProtectedBuffer* cryptogram, uint8_t& triesLeft)
{
    if (!cryptogram || cryptogram->empty()) return card_code::kWrongParameters;
    Secret clear;
    if (!cryptogram->getData(clear)) return card_code::kGeneralFailure;
    CommandApduBuffer command(0x00, 0x82, 0x00, 0x00, clear, 256);
    command.setCommandDataSensitive(true);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, FailureRule::General, code)) return code;
    return pinStatusWordToError(r->getSw(), triesLeft);
}

// On failure `out` keeps its old content, because it is assigned only after the answer has passed
// the checks. Failures of the exchange and of the status word both become kGeneralFailure.
uint32_t Iso7816Card::getChallenge(ByteVector& out, size_t length)
{
    const size_t maximum = getMaxChallengeLength();
    if (length > maximum) return card_code::kWrongParameters;
    // The caller gets the length it asked for; no length asks for the card's largest challenge.
    const size_t wanted = length == 0 ? maximum : length;
    CommandApduBuffer command(0x00, 0x84, 0x00, 0x00, Bytes(), wanted);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, FailureRule::General, code)) return card_code::kGeneralFailure;
    // A short answer would leave part of the challenge predictable: refuse it rather than pad it.
    if (r->getSw() != 0x9000 || r->getNr() < wanted) return card_code::kGeneralFailure;
    const ByteVector data = dataOf(*r);
    // An answer longer than asked for is cut to `wanted` bytes. The length check above keeps this
    // range inside the data.
    out.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(wanted));
    return card_code::kSuccess;
}

uint32_t Iso7816Card::getChallengeForKey(uint8_t, uint32_t, ByteVector& out)
{
    // The size of `out` on entry is the requested length: a vector of 8 bytes asks for 8, and an
    // empty one asks for the card's maximum. The key arguments play no part.
    return getChallenge(out, out.size());
}

// ---- versions and data objects

uint32_t Iso7816Card::parseAppletVersion(const ByteVector& bytes, uint32_t& version)
{
    if (bytes.size() != 13 || bytes[0] != 0xDF || bytes[1] != 0x66) return card_code::kGeneralFailure;
    version = (uint32_t(bytes[7]) << 24) | (uint32_t(bytes[8]) << 16) | (uint32_t(bytes[9]) << 8) | bytes[10];
    return card_code::kSuccess;
}

uint32_t Iso7816Card::getAppletVersion(uint32_t& version)
{
    ByteVector data;
    const uint32_t code = getCommercialVersion(data);
    if (code != card_code::kSuccess) return code;
    // Cleared before parsing, so an unreadable object leaves 0 behind. If the read already failed
    // above, the caller's value remains.
    version = 0;
    return parseAppletVersion(data, version);
}

// Under the PassThrough rule a transport error can reach the caller with its PC/SC value. `out` is
// replaced only after status 9000 and then holds the answer as the card sent it, tag included;
// parseAppletVersion depends on that.
uint32_t Iso7816Card::readVersionObject(uint16_t p1p2, ByteVector& out)
{
    iso7816::GetDataCApdu command(0x00, p1p2, 256);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, FailureRule::PassThrough, code)) return code;
    if (r->getSw() != 0x9000) return statusWordToError(r->getSw());
    out = dataOf(*r);
    return card_code::kSuccess;
}

uint32_t Iso7816Card::getCommercialVersion(ByteVector& out)
{
    return readVersionObject(0xDF66, out);
}

uint32_t Iso7816Card::getInternalVersion(ByteVector& out)
{
    return readVersionObject(0xDF67, out);
}

// Reports a missing stack and a failed exchange alike as kSecureMessaging. A successful answer of
// three bytes or fewer returns success but leaves `out` untouched, so the caller should pass in an
// empty vector to recognise that case.
uint32_t Iso7816Card::getCplcData(ByteVector& out)
{
    if (!getApduStack()) return card_code::kSecureMessaging;
    // 45 bytes are the object's 3-byte header, tag 9F 7F and one length byte, plus 42 bytes of
    // content.
    iso7816::GetDataCApdu command(0x80, 0x9F7F, 45);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, FailureRule::General, code)) return card_code::kSecureMessaging;
    const uint32_t swCode = statusWordToError(r->getSw());
    // Data that comes with an error status is not the card's CPLC.
    if (swCode == card_code::kSuccess && r->getNr() > 3) {
        const ByteVector data = dataOf(*r);
        // Drops the header: of 45 bytes received, 42 remain.
        out.assign(data.begin() + 3, data.end());
        return card_code::kSuccess;
    }
    return swCode;
}

uint32_t Iso7816Card::getData(uint32_t tag, ByteVector& out, bool direct)
{
    if (!getApduStack()) return card_code::kGeneralFailure;
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (direct) {
        iso7816::GetDataCApdu command(0x00, tagToP1P2(tag), 256);
        if (!exchange(command, r, FailureRule::General, code)) return code;
        if (r->hasData()) {
            out = dataOf(*r);
            return card_code::kSuccess;
        }
        return statusWordToError(r->getSw());
    }
    // P1-P2 3FFF addresses the current directory, and the wanted tag travels in a tag list in the
    // body, so tags of three bytes work here too.
    iso7816::GetDataCApdu command(0x00, 0x3FFF, iso7816::TagList(encodedTag(tag)), 256);
    if (!exchange(command, r, FailureRule::General, code)) return code;
    const uint32_t swCode = statusWordToError(r->getSw());
    if (swCode != card_code::kSuccess) return swCode;
    out = dataOf(*r);
    return card_code::kSuccess;
}

// Builds one of three bodies. Direct sends the data as given, with the tag in P1-P2. Wrap sends
// tag, length and data. Otherwise a tag list 5C names the object and 53 carries its content: tag
// 0x5FC102 with the data AA BB gives 5C 03 5F C1 02 53 02 AA BB. The last two address the current
// directory through 3FFF. `direct` wins if both flags are set.
uint32_t Iso7816Card::putData(uint32_t tag, const ByteVector& data, bool direct, bool wrap)
{
    if (!getApduStack()) return card_code::kGeneralFailure;
    Bytes body;
    uint16_t p1p2 = 0x3FFF;
    bool raw = true;
    if (direct) {
        body = toBytes(data);
        p1p2 = tagToP1P2(tag);
        raw = false;
    } else if (wrap) {
        appendTlv(body, encodedTag(tag), data.data(), data.size());
    } else {
        const Bytes tagBytes = encodedTag(tag);
        const Bytes tagListTag(std::vector<unsigned char>{0x5C});
        const Bytes discretionary(std::vector<unsigned char>{0x53});
        appendTlv(body, tagListTag, tagBytes.data(), tagBytes.size());
        appendTlv(body, discretionary, data.data(), data.size());
    }
    iso7816::PutDataCApdu command(false, raw, p1p2, body);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, FailureRule::General, code)) return code;
    return statusWordToError(r->getSw());
}

// ---- security operations

uint32_t Iso7816Card::setAuthenticationAlgorithm(uint32_t mechanism)
{
    if (!isRsaPkcs1AuthenticationMechanism(mechanism)) return card_code::kNotImplemented;
    mseSetBuilder->setAlgorithmReference(algorithm_reference::kRsaPkcs1Authentication);
    return card_code::kSuccess;
}

uint32_t Iso7816Card::setSignatureAlgorithm(uint32_t mechanism, uint8_t)
{
    if (mechanism == mechanism_id::kSha1RsaPkcs) {
        mseSetBuilder->setAlgorithmReference(algorithm_reference::kRsaSha1Signature);
        return card_code::kSuccess;
    }
    if (mechanism == mechanism_id::kSha256RsaPkcs) {
        mseSetBuilder->setAlgorithmReference(algorithm_reference::kRsaSha256Signature);
        return card_code::kSuccess;
    }
    return card_code::kNotImplemented;
}

uint32_t Iso7816Card::setEcAuthenticationAlgorithm(uint32_t mechanism)
{
    // The ECDSA mechanisms accepted here share one reference, unlike for signatures, where the
    // reference depends on the hash.
    if (!isEcdsaMechanism(mechanism)) return card_code::kNotImplemented;
    mseSetBuilder->setAlgorithmLongReference(algorithm_reference::kEcdsaAuthentication);
    return card_code::kSuccess;
}

uint32_t Iso7816Card::setEcSignatureAlgorithm(uint32_t mechanism, uint8_t)
{
    // Plain ECDSA, over a hash the host computed, goes to the card under the reference of ECDSA with SHA-1.
    static constexpr struct
    {
        uint32_t mechanism;
        uint32_t reference;
    } kReferences[] = {
        {mechanism_id::kEcdsa, algorithm_reference::kEcdsaSha1Signature},
        {mechanism_id::kEcdsaSha1, algorithm_reference::kEcdsaSha1Signature},
        {mechanism_id::kEcdsaSha224, algorithm_reference::kEcdsaSha224Signature},
        {mechanism_id::kEcdsaSha256, algorithm_reference::kEcdsaSha256Signature},
        {mechanism_id::kEcdsaSha384, algorithm_reference::kEcdsaSha384Signature},
        {mechanism_id::kEcdsaSha512, algorithm_reference::kEcdsaSha512Signature},
    };
    for (const auto& row : kReferences) {
        if (row.mechanism != mechanism) continue;
        mseSetBuilder->setAlgorithmLongReference(row.reference);
        return card_code::kSuccess;
    }
    // Reached when no row matches; the builder then still holds the earlier reference.
    return card_code::kNotImplemented;
}

uint32_t Iso7816Card::setDecipherAlgorithm(uint32_t mechanism)
{
    if (mechanism != mechanism_id::kRsaPkcs) return card_code::kNotImplemented;
    mseSetBuilder->setAlgorithmReference(algorithm_reference::kRsaPkcs1Decipher);
    return card_code::kSuccess;
}

uint32_t Iso7816Card::setPaddedDecipherAlgorithm(uint32_t mechanism)
{
    // ECDH derivation is the one mechanism accepted here, so what decipher passes on is key
    // agreement input and what it returns is the shared secret.
    if (mechanism != mechanism_id::kEcdh1Derive) return card_code::kNotImplemented;
    mseSetBuilder->setAlgorithmLongReference(algorithm_reference::kEcdhKeyAgreement);
    return card_code::kSuccess;
}

// Sends two commands that belong together: MSE SET names the key and algorithm, then `second` uses
// them. The matching algorithm setter must have succeeded beforehand, because the builder still
// holds its reference. P2 names the template: A4 authentication, B6 signature, B8 confidentiality.
// On an error `out` keeps its old content.
uint32_t Iso7816Card::runSecurityOperation(uint8_t keyReference, uint8_t p1, uint8_t p2, const CommandApdu& second,
                                           ByteVector& out, bool ecSignature)
{
    // Each operation writes the P1 it needs, so no operation inherits the previous one's.
    mseSetBuilder->setReferenceDataQualifier(getKeyReference(keyReference));
    mseSetBuilder->setP1(p1).setP2(p2);
    const std::unique_ptr<iso7816::MseSetCApdu> mse = mseSetBuilder->build();
    if (!mse) return card_code::kGeneralFailure;
    auto answerCode = [](uint16_t sw) {
        if (sw == 0x9000) return card_code::kSuccess;
        // 6982 (security status not satisfied) and 6985 (conditions of use not satisfied) share
        // one code, so a caller can handle a missing authentication in one place.
        if (sw == 0x6982 || sw == 0x6985) return card_code::kSecurityStatus;
        return card_code::kGeneralFailure;
    };
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(*mse, r, FailureRule::General, code)) return card_code::kGeneralFailure;
    // If the key or algorithm was not accepted, `second` must not run: it could work with whatever
    // key the card had set before.
    if (r->getSw() != 0x9000) return answerCode(r->getSw());
    if (!exchange(second, r, FailureRule::General, code)) return card_code::kGeneralFailure;
    const uint32_t result = answerCode(r->getSw());
    if (result != card_code::kSuccess) return result;
    // The answer may be deciphered data: it moves into the output, and every other copy is wiped.
    ByteVector data = dataOf(*r);
    // The assignments below may release the old storage of `out` without clearing it, so it is
    // wiped first.
    core::secureZero(out.data(), out.size());
    if (ecSignature) {
        // The card's raw answer is reshaped by formatEcSignature, which makes a second copy; the
        // first is then wiped. The other branch moves the buffer and so leaves no copy.
        out = formatEcSignature(data);
        core::secureZero(data.data(), data.size());
    } else {
        out = std::move(data);
    }
    return card_code::kSuccess;
}

uint32_t Iso7816Card::internalAuthenticate(uint8_t keyReference, uint32_t mechanism, const ByteVector& data,
                                           ByteVector& out)
{
    // The setter comes first in this and the following operations: an unsupported mechanism then
    // ends the call before the card's security environment is touched.
    const uint32_t code = setAuthenticationAlgorithm(mechanism);
    if (code != card_code::kSuccess) return code;
    CommandApduBuffer second(0x00, 0x88, 0x00, 0x00, toBytes(data), getMaxResponseLength());
    return runSecurityOperation(keyReference, 0x41, 0xA4, second, out, false);
}

uint32_t Iso7816Card::computeDigitalSignature(uint8_t keyReference, uint32_t mechanism, uint8_t flag,
                                              const ByteVector& data, ByteVector& out)
{
    const uint32_t code = setSignatureAlgorithm(mechanism, flag);
    if (code != card_code::kSuccess) return code;
    // P1-P2 9E 9A asks for a digital signature (9E) over the data to be signed (9A).
    CommandApduBuffer second(0x00, 0x2A, 0x9E, 0x9A, toBytes(data), getMaxResponseLength());
    return runSecurityOperation(keyReference, 0x41, 0xB6, second, out, false);
}

uint32_t Iso7816Card::internalAuthenticateEc(uint8_t keyReference, uint32_t mechanism, const ByteVector& data,
                                             ByteVector& out)
{
    const uint32_t code = setEcAuthenticationAlgorithm(mechanism);
    if (code != card_code::kSuccess) return code;
    CommandApduBuffer second(0x00, 0x88, 0x00, 0x00, toBytes(data), 256);
    // The final argument passes the answer through formatEcSignature, which the RSA counterpart
    // does not need.
    return runSecurityOperation(keyReference, 0x41, 0xA4, second, out, true);
}

uint32_t Iso7816Card::computeDigitalSignatureEc(uint8_t keyReference, uint32_t mechanism, uint8_t flag,
                                                const ByteVector& data, ByteVector& out)
{
    const uint32_t code = setEcSignatureAlgorithm(mechanism, flag);
    if (code != card_code::kSuccess) return code;
    CommandApduBuffer second(0x00, 0x2A, 0x9E, 0x9A, toBytes(data), 256);
    return runSecurityOperation(keyReference, 0x41, 0xB6, second, out, true);
}

uint32_t Iso7816Card::decipherRsa(uint8_t keyReference, uint32_t mechanism, const ByteVector& cryptogram,
                                  ByteVector& out)
{
    const uint32_t code = setDecipherAlgorithm(mechanism);
    if (code != card_code::kSuccess) return code;
    CommandApduBuffer second(0x00, 0x88, 0x00, 0x00, toBytes(cryptogram), getMaxResponseLength());
    // The answer is clear text, so the response is marked sensitive rather than the command, which
    // carries a cryptogram.
    second.setResponseDataSensitive(true);
    return runSecurityOperation(keyReference, 0x41, 0xB8, second, out, false);
}

uint32_t Iso7816Card::encipherSymmetric(uint8_t keyReference, uint32_t mechanism, const ByteVector&,
                                        const ByteVector& data, ByteVector& out)
{
    const uint32_t code = setEncipherAlgorithm(mechanism, 0);
    if (code != card_code::kSuccess) return code;
    CommandApduBuffer second(0x00, 0x2A, 0x86, 0x80, toBytes(data), getMaxResponseLength());
    // Here the clear text goes to the card, so the command is marked and not the response.
    second.setCommandDataSensitive(true);
    // P1 81 sets the environment for enciphering, where the deciphering operations use 41. P1-P2
    // 86 80 of the command itself means clear text in, cryptogram out; deciphering swaps the two.
    return runSecurityOperation(keyReference, 0x81, 0xB8, second, out, false);
}

uint32_t Iso7816Card::decipherSymmetric(uint8_t keyReference, uint32_t mechanism, const ByteVector&,
                                        const ByteVector& cryptogram, ByteVector& out)
{
    const uint32_t code = setSymmetricDecipherAlgorithm(mechanism, 0);
    if (code != card_code::kSuccess) return code;
    CommandApduBuffer second(0x00, 0x2A, 0x80, 0x86, toBytes(cryptogram), getMaxResponseLength());
    second.setResponseDataSensitive(true);
    return runSecurityOperation(keyReference, 0x41, 0xB8, second, out, false);
}

uint32_t Iso7816Card::decipher(uint8_t keyReference, uint32_t mechanism, const ByteVector& data, ByteVector& out)
{
    const uint32_t code = setPaddedDecipherAlgorithm(mechanism);
    if (code != card_code::kSuccess) return code;
    // The leading 00 is the padding indicator byte that ISO/IEC 7816-4 puts before a cryptogram;
    // it says that nothing more is stated about padding. Data of 65 bytes therefore make a body of
    // 66.
    Bytes body(std::vector<unsigned char>{0x00});
    body.append(data.data(), data.size());
    CommandApduBuffer second(0x00, 0x2A, 0x80, 0x86, body, 256);
    second.setResponseDataSensitive(true);
    return runSecurityOperation(keyReference, 0x41, 0xB8, second, out, false);
}

// ---- files

uint32_t Iso7816Card::readFileByFid(uint16_t fid, ByteVector& out, size_t length)
{
    uint32_t code;
    if (length == kUnknownLength && getSelectResponseOption() == 0x04) {
        ByteVector fcp;
        code = selectFileWithFci(fid, fcp);
        if (code == card_code::kSuccess && !fcp.empty()) {
            const std::unique_ptr<iso7816::Fcp> parsed = iso7816::parseFcp(toBytes(fcp));
            if (parsed) length = parsed->fileSize;
        }
    } else {
        code = selectElementaryFile(fid);
    }
    if (code == card_code::kSuccess) return readBinary(out, length);
    // Codes from the selection that concern access rights are folded into kSecurityStatus, the
    // code readBinary itself gives for 6982 and 6985.
    if (code == card_code::kConditionsOfUse || code == card_code::kSecurityIssue) return card_code::kSecurityStatus;
    return code;
}

// Reads from offset 0 of the selected file until `length` bytes are there or the card shows the
// end. The result may differ from `length`: requests are not trimmed to the remainder, so a longer
// file can yield more, and a file that ends early yields less, still with success. Failures leave
// `out` empty, because the data are handed over only at the end.
uint32_t Iso7816Card::readBinary(ByteVector& out, size_t length)
{
    out.clear();
    m_bLastReadIrregular = false;
    iso7816::ApduStack* stack = getApduStack();
    if (!stack) return card_code::kGeneralFailure;
    const size_t shortMax = getMaxShortResponseLength();
    const bool toEnd = length == kUnknownLength;
    size_t chunk = shortMax;
    // Extended chunks need a card that supports them and protocol 2, and are worth it only if the
    // data may exceed one short answer. A known length of 100 stays with short commands.
    if (supportsExtendedLength() && stack->getProtocol(true) == 2 && (toEnd || length > shortMax))
        chunk = getMaxExtendedResponseLength();

    auto readAt = [&](size_t offset, size_t ne) {
        iso7816::ReadBinaryCApduBuilder builder;
        builder.setOffset(offset);
        builder.setNe(ne);
        return builder.build();
    };

    ByteVector read;
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(*readAt(0, chunk), r, FailureRule::SecureMessaging, code)) return code;
    bool firstHadData = false;
    switch (r->getSw()) {
        case 0x9000:
            read = dataOf(*r);
            firstHadData = !read.empty();
            break;
        // An offset of 0 outside the file means that the file is empty: success with no data.
        case 0x6B00:
            return card_code::kSuccess;
        case 0x6282:
            read = dataOf(*r);
            // 6282 says that the end of the file came before the requested length. Setting the
            // length to what was read keeps the loop below from running.
            length = read.size();
            break;
        case 0x6700:
            // A wrong-length answer to an extended request leads to a fresh start with short ones.
            // `read` is still empty, so the loop begins again at offset 0. If the chunk was short
            // already, there is nothing smaller to try.
            if (chunk == shortMax) return card_code::kGeneralFailure;
            chunk = shortMax;
            break;
        case 0x6A82:
            return card_code::kNotFound;
        case 0x6982:
        case 0x6985:
            return card_code::kSecurityStatus;
        default:
            return card_code::kGeneralFailure;
    }

    // Without a length, a card that answers full chunks for ever would be read up to the last offset a
    // command can carry (16 MB in some 65,000 commands): beyond the largest file kept here the read fails.
    auto beyondBound = [&] { return toEnd && read.size() > kMaxUnknownLengthRead; };
    if (beyondBound()) return card_code::kGeneralFailure;
    // A first piece below the short maximum already shows the end of the file and saves a further
    // command. Within a secure messaging session this does not hold, since protection takes room
    // in the answer and pieces can be shorter in mid-file. An empty first answer does not count
    // either: the loop asks once more.
    bool done = toEnd && firstHadData && read.size() < shortMax && !stack->isSmSessionOpen();
    // Size of the latest full piece. It is 0 if the first read gave nothing, and then the next
    // piece has no measure and cannot be called irregular.
    size_t largest = read.size();
    while (!done && read.size() < length) {
        // A file that goes on beyond the last offset a READ BINARY can carry is refused, never read again
        // from another place.
        const std::unique_ptr<CommandApdu> next = readAt(read.size(), chunk);
        if (!next) return card_code::kGeneralFailure;
        if (!exchange(*next, r, FailureRule::General, code)) return card_code::kGeneralFailure;
        // Over T=1 a wrong-length answer reaches the card layer: the transport's one rule for it applies.
        const LONG resent = iso7816::resendOnWrongLength(
            *next, r, [&](const CommandApdu& c, std::unique_ptr<ResponseApdu>& out) -> LONG {
                // The resend helper expects a LONG, so a failure becomes a nonzero placeholder;
                // the check below looks at nothing else.
                return exchange(c, out, FailureRule::General, code) ? 0 : static_cast<LONG>(SCARD_F_UNKNOWN_ERROR);
            });
        if (resent != 0) return card_code::kGeneralFailure;
        const uint16_t sw = r->getSw();
        if (sw == 0x6282) {
            const ByteVector piece = dataOf(*r);
            // A piece longer than the one before it contradicts reading in equal chunks. The data
            // are kept, and the flag tells of it.
            if (largest != 0 && piece.size() > largest) m_bLastReadIrregular = true;
            read.insert(read.end(), piece.begin(), piece.end());
            if (beyondBound()) return card_code::kGeneralFailure;
            break;
        }
        if (sw == 0x6B00) break;
        if (sw != 0x9000) return card_code::kGeneralFailure;
        if (!r->hasData()) break;
        const ByteVector piece = dataOf(*r);
        if (largest != 0 && piece.size() > largest) m_bLastReadIrregular = true;
        read.insert(read.end(), piece.begin(), piece.end());
        if (beyondBound()) return card_code::kGeneralFailure;
        if (toEnd && read.size() < shortMax) break;
        // A piece shorter than its predecessor is the last one. With pieces of 256, 256 and 88
        // bytes the third ends the read at 600, without another command to find the end.
        if (piece.size() < largest) break;
        largest = piece.size();
    }
    out = std::move(read);
    return card_code::kSuccess;
}

// Largest body for one UPDATE BINARY. In an open secure messaging session a limit of 255 drops to
// 220, if messaging is mandatory or extended length is not supported. This leaves 35 bytes for
// what the protection adds to each command.
size_t Iso7816Card::updateBinaryPiece()
{
    iso7816::ApduStack* stack = getApduStack();
    size_t piece = getMaxCommandDataLength();
    if (stack && (stack->isSmMandatory() || !supportsExtendedLength()) && piece == 255 && stack->isSmSessionOpen())
        piece = 220;
    return piece;
}

uint32_t Iso7816Card::updateBinary(const ByteVector& data)
{
    return updateBinaryAt(0, data);
}

// Works in two passes: first the whole data is cut into commands, then they are sent in order.
// With a piece of 255, 600 bytes become 255, 255 and 90. The write is not atomic: if a command
// fails in the second pass, the earlier pieces are already on the card.
uint32_t Iso7816Card::updateBinaryAt(size_t start, const ByteVector& data)
{
    // Nothing to write counts as success, even without a stack.
    if (data.empty()) return card_code::kSuccess;
    iso7816::ApduStack* stack = getApduStack();
    if (!stack) return card_code::kGeneralFailure;
    const size_t piece = updateBinaryPiece();
    auto updateAt = [&](size_t offset, size_t n) {
        iso7816::UpdateBinaryCApduBuilder builder;
        builder.setOffset(start + offset);
        builder.setData(Bytes(data.data() + offset, n));
        return builder.build();
    };
    std::vector<std::unique_ptr<CommandApdu>> commands;
    for (size_t offset = 0; offset < data.size();) {
        size_t n = std::min(piece, data.size() - offset);
        std::unique_ptr<CommandApdu> command = updateAt(offset, n);
        // Data the last offset of UPDATE BINARY cannot reach is refused before anything is written.
        if (!command) return card_code::kWrongParameters;
        // In the odd form the offset and data objects take room of the piece: keep every command within it.
        while (command->getNc() > piece && n > 1) {
            // Takes the excess off the data: with a piece of 255 and a body of 263, n falls from
            // 255 to 247. Since n stays at least 1, the outer loop advances and ends.
            n -= std::min(n - 1, command->getNc() - piece);
            command = updateAt(offset, n);
        }
        commands.push_back(std::move(command));
        offset += n;
    }
    for (const auto& command : commands) {
        std::unique_ptr<ResponseApdu> r;
        uint32_t code = 0;
        if (!exchange(*command, r, FailureRule::General, code)) return card_code::kGeneralFailure;
        // Stops at the first refused piece, so no later part is written behind a gap.
        if (r->getSw() != 0x9000) return statusWordToError(r->getSw());
    }
    return card_code::kSuccess;
}

// Sends the same command as createDirectory but reports differently: missing rights become
// kSecurityStatus and other errors kGeneralFailure, while createDirectory uses the general mapping
// of status words.
uint32_t Iso7816Card::createFile(const ByteVector& fcp)
{
    CommandApduBuffer command(0x00, 0xE0, 0x00, 0x00, toBytes(fcp), 0);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, FailureRule::General, code)) return code;
    const uint16_t sw = r->getSw();
    if (sw == 0x9000) return card_code::kSuccess;
    if (sw == 0x6982 || sw == 0x6985) return card_code::kSecurityStatus;
    return card_code::kGeneralFailure;
}

uint32_t Iso7816Card::createDirectory(const ByteVector& fcp)
{
    CommandApduBuffer command(0x00, 0xE0, 0x00, 0x00, toBytes(fcp), 0);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, FailureRule::General, code)) return code;
    return statusWordToError(r->getSw());
}

// Names no file to the command, so the caller has to select the file to be deleted first.
uint32_t Iso7816Card::deleteFile()
{
    iso7816::DeleteFileCApdu command;
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, FailureRule::General, code)) return code;
    return statusWordToError(r->getSw());
}

uint32_t Iso7816Card::deleteDirectory()
{
    iso7816::DeleteFileCApdu command;
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    // The last argument tells the transport that the caller holds no transaction around this
    // command.
    if (!exchange(command, r, FailureRule::General, code, false)) return code;
    return statusWordToError(r->getSw());
}

}  // namespace scframework::card
