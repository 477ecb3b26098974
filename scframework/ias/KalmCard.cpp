// The Kalm applet's own commands and algorithm references.
#include "scframework/ias/KalmCard.h"

#include <array>
#include <cstddef>

#include "scframework/card/CardMechanismIds.h"

namespace scframework::kalm {

using card::card_code::kGeneralFailure;
using card::card_code::kNotImplemented;
using card::card_code::kSecurityStatus;
using card::card_code::kSuccess;
using iso7816::Bytes;
using iso7816::ResponseApdu;

namespace {

// The literal does not fit a signed 32-bit integer, so it is cast to LONG, the type transmit
// returns, and selectPath can compare the two directly.
constexpr LONG kSecurityViolation = static_cast<LONG>(0x8010006A);
constexpr uint8_t kSymmetricAlgorithm = 0xFF;

struct VersionPrefix
{
    uint32_t version;
    std::array<unsigned char, 4> prefix;
};

// parseAppletVersion takes the first row whose four bytes match. Two prefixes lead to version 100,
// so a version number cannot be turned back into one prefix.
const VersionPrefix kVersions[] = {
    {100, {0x41, 0x76, 0x93, 0xFF}},
    {100, {0x41, 0x76, 0x92, 0xFF}},
    {101, {0x41, 0x92, 0x61, 0xFF}},
};

namespace mechanism_id = card::mechanism_id;

/// An MSE SET algorithm reference of the applet for one mechanism.
template <class Reference>
struct MechanismReference
{
    uint32_t mechanism;
    Reference reference;
};

// The applet's own references (tag 80): PKCS #1 v1.5 signatures over a hash it computes name the hash in one
// byte; the RSA-PSS ones are four bytes, for authentication (over a hash the host made) and for signature.
constexpr MechanismReference<uint8_t> kPkcs1Signature[] = {
    {mechanism_id::kSha1RsaPkcs, card::algorithm_reference::kRsaSha1Signature},
    {mechanism_id::kSha224RsaPkcs, 0x32},
    {mechanism_id::kSha256RsaPkcs, card::algorithm_reference::kRsaSha256Signature},
    {mechanism_id::kSha384RsaPkcs, 0x52},
    {mechanism_id::kSha512RsaPkcs, 0x62},
};
constexpr MechanismReference<uint32_t> kPssAuthentication[] = {
    {mechanism_id::kSha1RsaPkcsPss, 0xFF210300},   {mechanism_id::kSha224RsaPkcsPss, 0xFF230300},
    {mechanism_id::kSha256RsaPkcsPss, 0xFF240300}, {mechanism_id::kSha384RsaPkcsPss, 0xFF250300},
    {mechanism_id::kSha512RsaPkcsPss, 0xFF260300},
};
constexpr MechanismReference<uint32_t> kPssSignature[] = {
    {mechanism_id::kSha1RsaPkcsPss, 0xFF110200},   {mechanism_id::kSha224RsaPkcsPss, 0xFF130200},
    {mechanism_id::kSha256RsaPkcsPss, 0xFF140200}, {mechanism_id::kSha384RsaPkcsPss, 0xFF150200},
    {mechanism_id::kSha512RsaPkcsPss, 0xFF160200},
};
/// RSA-OAEP deciphering: with SHA-1 in one byte, with SHA-256 in four.
constexpr uint8_t kOaepSha1Decipher = 0x2A;
constexpr uint32_t kOaepSha256Decipher = 0xFF340200;

// Finds the row for a mechanism by linear search and returns a pointer into the table, or null
// when it is absent. The pointer stays valid because the tables have static storage; a table
// passed in from a function's locals would not give that guarantee.
template <class Reference, size_t N>
const Reference* referenceOf(const MechanismReference<Reference> (&table)[N], uint32_t mechanism)
{
    for (const auto& entry : table)
        if (entry.mechanism == mechanism) return &entry.reference;
    return nullptr;
}

// The applet's path selection names the master file first. The PKCS#15 service hands in paths that already
// begin there (the form the card's directory files use), others are relative to it: either way 3F00 is sent
// once, so the card never sees 3F00 3F00.
Bytes pathFromMaster(const ByteVector& path)
{
    // The size test comes first so that a path of zero or one byte is not indexed. Both 3F 00 50
    // 15 and 50 15 give 3F 00 50 15, and an empty path gives 3F 00 alone.
    const bool fromMaster = path.size() >= 2 && path[0] == 0x3F && path[1] == 0x00;
    Bytes data(std::vector<unsigned char>{0x3F, 0x00});
    if (fromMaster)
        data.append(path.data() + 2, path.size() - 2);
    else
        data.append(path.data(), path.size());
    return data;
}

ByteVector toVector(const Bytes& b)
{
    return ByteVector(b.begin(), b.end());
}

}  // namespace

uint32_t KalmCard::selectPath(const ByteVector& path)
{
    // P2 0x0C asks for no file information, which is why the expected length is 0.
    iso7816::CommandApduBuffer command(0x00, 0xA4, 0x09, 0x0C, pathFromMaster(path), 0);
    iso7816::ApduStack* stack = getApduStack();
    if (!stack) return kGeneralFailure;
    std::unique_ptr<ResponseApdu> r;
    // Transmits on the stack itself instead of through exchange, because the raw return code is
    // needed: a security violation must reach the caller as kSecureMessaging before the next test
    // turns other transport errors into a general failure.
    const LONG rc = stack->transmit(command, r, true);
    if (rc == kSecurityViolation) return card::card_code::kSecureMessaging;
    if (rc != 0 || !r) return kGeneralFailure;
    return statusWordToError(r->getSw());
}

uint32_t KalmCard::selectPathWithFci(const ByteVector& path, ByteVector& fci)
{
    // Emptied up front, so a failed selection never leaves the caller with the file information of
    // an earlier one.
    fci.clear();
    const uint8_t option = getSelectResponseOption();
    iso7816::CommandApduBuffer command(0x00, 0xA4, 0x09, option, pathFromMaster(path), option == 0x0C ? 0 : 256);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, FailureRule::General, code)) return kGeneralFailure;
    const uint16_t sw = r->getSw();
    if (sw == 0x9000) {
        // A 9000 without data still counts as success, so callers must be ready for an empty fci.
        if (r->hasData()) fci = toVector(r->getData());
        return statusWordToError(sw);
    }
    // 6A86 means the card refuses P1-P2, here the requested kind of response. The same path is
    // selected again with 0x0C, and if that works the file is selected but fci stays empty. When
    // the option was 0x0C already, a retry would only repeat the same command.
    if (sw == 0x6A86 && option != 0x0C) {
        iso7816::CommandApduBuffer plain(0x00, 0xA4, 0x09, 0x0C, pathFromMaster(path), 0);
        if (!exchange(plain, r, FailureRule::General, code)) return kGeneralFailure;
        return statusWordToError(r->getSw());
    }
    return statusWordToError(sw);
}

uint32_t KalmCard::changeBiometricReferenceData(uint8_t reference, card::SecretPtr data)
{
    if (!data || data->empty()) return card::card_code::kWrongParameters;
    core::IntBuffer<unsigned char> clear;
    if (!data->getData(clear)) return kGeneralFailure;
    // Gives up this method's hold on the secret once its bytes are in clear; data is null from
    // here on.
    data.reset();
    iso7816::ChangeReferenceDataCApduBuilder builder;
    builder.setOdd(true);
    // P1 0x01 announces that the body holds only the new reference data, which matches the builder
    // being given no old value.
    builder.setP1(0x01);
    builder.setReferenceDataQualifier(reference);
    builder.setNewValue(iso7816::OctetString(clear.data(), clear.size()));
    const std::unique_ptr<iso7816::ChangeReferenceDataCApdu> command = builder.build();
    if (!command) return kGeneralFailure;
    // Has to be set before exchange, since the body carries the biometric reference data in the
    // clear.
    command->setCommandDataSensitive(true);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(*command, r, FailureRule::General, code)) return kGeneralFailure;
    // Needed only as an output argument of pinStatusWordToError; the count is dropped and the
    // caller sees just the error code.
    uint8_t tries = 0xFF;
    return pinStatusWordToError(r->getSw(), tries);
}

uint32_t KalmCard::symmetricOperation(bool encipher, uint8_t keyReference, const ByteVector& initialValue,
                                      const ByteVector& data, ByteVector& out)
{
    // The symmetric settings (P1, key-reference tag 83, initial value) go into a fresh template and are not left
    // behind for the RSA or EC operation that follows, which builds its own template again.
    freshSecurityTemplate();
    // P2 0xB8 addresses the confidentiality template. P1 selects the direction, 0x81 for
    // enciphering and 0x41 for deciphering, while key, algorithm and initial value are set the
    // same way for both.
    mseSetBuilder->setAlgorithmReference(kSymmetricAlgorithm)
        .setInitialValue(initialValue)
        .setKeyReferenceTag(0x83)
        .setReferenceDataQualifier(getKeyReference(keyReference))
        .setP1(encipher ? 0x81 : 0x41)
        .setP2(0xB8);
    const std::unique_ptr<iso7816::MseSetCApdu> mse = mseSetBuilder->build();
    // Renewed as soon as the command is built and before it is sent, so each return below leaves a
    // fresh template behind.
    freshSecurityTemplate();
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!mse || !exchange(*mse, r, FailureRule::General, code)) return kGeneralFailure;
    // The data command follows only when the card accepted the settings. Otherwise r still holds
    // the MSE SET response, and its status word is the one mapped at the end.
    if (r->getSw() == 0x9000) {
        bool sent;
        if (encipher) {
            iso7816::PsoEncCApduBuilder builder;
            builder.setData(Bytes(data.data(), data.size())).setP1(0x84).setNe(getMaxResponseLength());
            const std::unique_ptr<iso7816::PsoEncCApdu> command = builder.build();
            command->setCommandDataSensitive(true);
            sent = exchange(*command, r, FailureRule::General, code);
        } else {
            Bytes wrapped;
            unsigned char lengthField[4];
            wrapped.push_back(0x84);
            // The cryptogram travels as data object 84 with a BER length: 16 bytes are preceded by
            // 84 10, and 200 bytes by 84 81 C8.
            wrapped.append(lengthField, iso7816::encodeBerLength(data.size(), lengthField));
            wrapped.append(data.data(), data.size());
            iso7816::PsoDecCApduBuilder builder;
            // P2 0x84 must agree with the tag wrapped around the cryptogram above.
            builder.setData(wrapped).setP1(0x80).setP2(0x84).setNe(getMaxResponseLength());
            sent = exchange(*builder.build(), r, FailureRule::General, code);
        }
        if (!sent) return kGeneralFailure;
    }
    const uint16_t sw = r->getSw();
    if (sw == 0x9000) {
        const Bytes answer = r->getData();
        if (!encipher) {
            // The deciphered bytes are handed over as the card returned them; no padding is
            // removed here.
            out = toVector(answer);
            return kSuccess;
        }
        // The cryptogram comes as data object 87 (padding indicator and cryptogram); its header is skipped by
        // its own length field, so long cryptograms come out whole.
        if (answer.size() <= 2 || answer[0] != 0x87) return kGeneralFailure;
        // For an answer of 87 11 and 17 value bytes, lengthSize is 1 and length is 17; 1 + 1 + 17
        // equals the 19 bytes received, so out gets the 17 value bytes.
        const size_t lengthSize = iso7816::berLengthFieldSize(answer.data() + 1, answer.size() - 1);
        if (lengthSize == 0 || 1 + lengthSize > answer.size()) return kGeneralFailure;
        const size_t length = iso7816::decodeBerLength(answer.data() + 1, lengthSize);
        // The lengths must add up exactly, which rejects a truncated object, trailing bytes and an
        // empty value.
        if (1 + lengthSize + length != answer.size() || length == 0) return kGeneralFailure;
        out.assign(answer.begin() + static_cast<std::ptrdiff_t>(1 + lengthSize), answer.end());
        return kSuccess;
    }
    // Security status not satisfied and conditions of use not satisfied are reported apart from
    // other failures, so a caller can tell a missing authentication from a broken operation.
    if (sw == 0x6982 || sw == 0x6985) return kSecurityStatus;
    return kGeneralFailure;
}

// The mechanism is ignored in both directions: the algorithm reference sent is the same for each
// request, so the key reference decides which key the card applies.
uint32_t KalmCard::encipherSymmetric(uint8_t keyReference, uint32_t, const ByteVector& initialValue,
                                     const ByteVector& data, ByteVector& out)
{
    return symmetricOperation(true, keyReference, initialValue, data, out);
}

uint32_t KalmCard::decipherSymmetric(uint8_t keyReference, uint32_t, const ByteVector& initialValue,
                                     const ByteVector& cryptogram, ByteVector& out)
{
    return symmetricOperation(false, keyReference, initialValue, cryptogram, out);
}

uint32_t KalmCard::readBiometricTemplate(std::unique_ptr<iso7816::BiometricInfoTemplateGroup>& group)
{
    group.reset();
    iso7816::GetDataCApduBuilder builder;
    builder.setP1P2(0x3FFF);
    // The object wanted is named in the body by its tag, 7F 61, not in P1-P2.
    builder.setData(Bytes(std::vector<unsigned char>{0x7F, 0x61}));
    builder.setNe(256);
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(*builder.build(), r, FailureRule::General, code)) return kGeneralFailure;
    if (r->getSw() != 0x9000) return statusWordToError(r->getSw());
    if (!r->hasData()) return card::card_code::kWrongLength;
    group = iso7816::parseBiometricInfoTemplateGroup(r->getData(), false, true, true, 0);
    // kSuccess therefore implies a non-null group, which the other overload relies on when it
    // dereferences it.
    return group ? kSuccess : kGeneralFailure;
}

uint32_t KalmCard::readBiometricTemplate(uint8_t, ByteVector& out)
{
    out.clear();
    std::unique_ptr<iso7816::BiometricInfoTemplateGroup> group;
    const uint32_t code = readBiometricTemplate(group);
    if (code != kSuccess) return code;
    // Returns the encoding of the parsed group, so an answer the parser rejects yields an error
    // and an empty out.
    out = toVector(group->getEncoded());
    return kSuccess;
}

uint32_t KalmCard::writeBiometricTemplate(const iso7816::DataElement& group)
{
    // Uses the same P1-P2, 3FFF, as the read.
    iso7816::PutDataCApdu command(false, true, 0x3FFF, group.getEncoded());
    std::unique_ptr<ResponseApdu> r;
    uint32_t code = 0;
    if (!exchange(command, r, FailureRule::General, code)) return kGeneralFailure;
    return statusWordToError(r->getSw());
}

uint32_t KalmCard::writeBiometricTemplate(uint8_t, const ByteVector& data)
{
    return writeBiometricTemplate(iso7816::OctetString(data.data(), data.size()));
}

// Sends nothing: it only records the reference in the shared MSE SET builder, and an unknown
// mechanism leaves the builder as it was.
uint32_t KalmCard::setAuthenticationAlgorithm(uint32_t mechanism)
{
    if (card::isRsaPkcs1AuthenticationMechanism(mechanism)) {
        mseSetBuilder->setAlgorithmReference(card::algorithm_reference::kRsaPkcs1Authentication);
        return kSuccess;
    }
    if (const uint32_t* reference = referenceOf(kPssAuthentication, mechanism)) {
        mseSetBuilder->setAlgorithmLongReference(*reference);
        return kSuccess;
    }
    return kNotImplemented;
}

uint32_t KalmCard::setSignatureAlgorithm(uint32_t mechanism, uint8_t)
{
    if (const uint8_t* reference = referenceOf(kPkcs1Signature, mechanism)) {
        mseSetBuilder->setAlgorithmReference(*reference);
        return kSuccess;
    }
    // The PSS mechanisms are listed for authentication too, but with other values:
    // kSha256RsaPkcsPss gives 0xFF140200 here and 0xFF240300 there, so the tables must not be
    // swapped.
    if (const uint32_t* reference = referenceOf(kPssSignature, mechanism)) {
        mseSetBuilder->setAlgorithmLongReference(*reference);
        return kSuccess;
    }
    return kNotImplemented;
}

uint32_t KalmCard::setDecipherAlgorithm(uint32_t mechanism)
{
    switch (mechanism) {
        case mechanism_id::kRsaPkcs:
            mseSetBuilder->setAlgorithmReference(card::algorithm_reference::kRsaPkcs1Decipher);
            return kSuccess;
        // OAEP without a named hash is treated as OAEP with SHA-256; SHA-1 has to be requested by
        // its own mechanism.
        case mechanism_id::kRsaPkcsOaep:
        case mechanism_id::kRsaOaepSha256:
            mseSetBuilder->setAlgorithmLongReference(kOaepSha256Decipher);
            return kSuccess;
        case mechanism_id::kRsaOaepSha1:
            mseSetBuilder->setAlgorithmReference(kOaepSha1Decipher);
            return kSuccess;
        case mechanism_id::kRsaX509:
            return IasCard::setDecipherAlgorithm(mechanism);
        default:
            return kNotImplemented;
    }
}

uint32_t KalmCard::parseAppletVersion(const ByteVector& bytes, uint32_t& version)
{
    // The length check also keeps the four-byte comparison below inside the buffer. The other 16
    // bytes are not examined, and version is left untouched on failure.
    if (bytes.size() != 20) return kGeneralFailure;
    for (const VersionPrefix& entry : kVersions) {
        if (std::equal(entry.prefix.begin(), entry.prefix.end(), bytes.begin())) {
            version = entry.version;
            return kSuccess;
        }
    }
    return kGeneralFailure;
}

}  // namespace scframework::kalm
