// CardService: card cryptography (authentication, signature, decipherment and encipherment by mechanism
// family), public-key reads and key generation and erasure on the card.
#include "scframework/card/CardService.h"

#include "scframework/card/CardMechanismIds.h"
#include "scframework/card/ServiceGuard.h"

namespace scframework::card {

using datamodel::ObjectPath;

namespace {
/// The key-operation shape: input copied into a wiped buffer, output replaced only on success.
template <class Call>
uint32_t keyOperation(CardService& service, const ByteVector& input, ByteVector& out, Call call)
{
    // With no card the operation ends before anything is copied, and out keeps what it held.
    if (!service.getCard()) return service_code::kGenericFailure;
    // The call sees this copy and never input itself, and out is written after the call has
    // returned, so a caller may pass the same buffer as input and out.
    ByteVector copy(input);
    ByteVector result;
    const uint32_t code = call(copy, result);
    core::secureZero(copy.data(), copy.size());
    // The comparison is on the raw card code, before toServiceError translates it. The old bytes
    // of out are wiped first because the move assignment may release their storage without
    // clearing it.
    if (code == card_code::kSuccess) {
        core::secureZero(out.data(), out.size());
        out = std::move(result);
    }
    // This matters on the failure path, where result may hold part of an answer that out never
    // receives. After a success its contents have already moved to out.
    core::secureZero(result.data(), result.size());
    // Translation happens once, here, so the lambdas passed as call must return untranslated card
    // codes.
    return service.toServiceError(code);
}
}  // namespace

// RSA is tested first, then the full ECDSA range, which is wider than the one computeSignature
// accepts. A mechanism of neither family gets kNotImplemented without a card command, and out
// stays as it was.
uint32_t CardService::internalAuthenticate(uint8_t keyReference, uint32_t mechanism, const ByteVector& input,
                                           ByteVector& out)
{
    return guardService("internalAuthenticate", [&]() -> uint32_t {
        if (isRsaMechanism(mechanism)) return internalAuthenticateRsa(keyReference, mechanism, input, out);
        if (isEcdsaMechanism(mechanism)) return internalAuthenticateEc(keyReference, mechanism, input, out);
        return service_code::kNotImplemented;
    });
}

uint32_t CardService::computeSignature(uint8_t keyReference, uint32_t mechanism, uint8_t option,
                                       const ByteVector& input, ByteVector& out)
{
    return guardService("computeSignature", [&]() -> uint32_t {
        if (isRsaMechanism(mechanism)) return computeSignatureRsa(keyReference, mechanism, option, input, out);
        // This test stops at ECDSA with SHA-512. An ECDSA mechanism with a SHA-3 hash is therefore
        // accepted by internalAuthenticate but refused here with kNotImplemented.
        if (isEcdsaSignatureMechanism(mechanism))
            return computeSignatureEc(keyReference, mechanism, option, input, out);
        return service_code::kNotImplemented;
    });
}

// cipherParameter matters to the symmetric branch alone; the RSA branch ignores it, so RSA callers
// may leave it empty.
uint32_t CardService::decrypt(uint8_t keyReference, uint32_t mechanism, const ByteVector& input, ByteVector& out,
                              const ByteVector& cipherParameter)
{
    return guardService("decrypt", [&]() -> uint32_t {
        if (isRsaDecipherMechanism(mechanism)) return decryptRsa(keyReference, mechanism, input, out);
        // The symmetric helpers take the parameter before the input, while this method takes it
        // last. Both are ByteVector, so swapping them would still compile.
        if (isSymmetricCipherMechanism(mechanism))
            return decryptSymmetric(keyReference, mechanism, cipherParameter, input, out);
        return service_code::kNotImplemented;
    });
}

// Encipherment on the card covers the DES, triple-DES and AES mechanisms. An RSA mechanism ends in
// kNotImplemented, although decrypt accepts some of them.
uint32_t CardService::encrypt(uint8_t keyReference, uint32_t mechanism, const ByteVector& input, ByteVector& out,
                              const ByteVector& cipherParameter)
{
    return guardService("encrypt", [&]() -> uint32_t {
        if (isSymmetricCipherMechanism(mechanism))
            return encryptSymmetric(keyReference, mechanism, cipherParameter, input, out);
        return service_code::kNotImplemented;
    });
}

// Unlike decrypt, this applies no family test: the mechanism number goes to the card object
// unchanged, and accepting or refusing it is left to that call.
uint32_t CardService::decipher(uint8_t keyReference, uint32_t mechanism, const ByteVector& input, ByteVector& out)
{
    return guardService("decipher", [&]() -> uint32_t {
        return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
            return m_card->decipher(keyReference, mechanism, in, result);
        });
    });
}

// Like the other family helpers below, this has no guardService of its own and relies on the
// public method that dispatched to it. The lambda may use m_card because keyOperation tests for a
// card before calling it.
uint32_t CardService::internalAuthenticateRsa(uint8_t keyReference, uint32_t mechanism, const ByteVector& input,
                                              ByteVector& out)
{
    return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
        return m_card->internalAuthenticate(keyReference, mechanism, in, result);
    });
}

uint32_t CardService::computeSignatureRsa(uint8_t keyReference, uint32_t mechanism, uint8_t option,
                                          const ByteVector& input, ByteVector& out)
{
    return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
        return m_card->computeDigitalSignature(keyReference, mechanism, option, in, result);
    });
}

uint32_t CardService::internalAuthenticateEc(uint8_t keyReference, uint32_t mechanism, const ByteVector& input,
                                             ByteVector& out)
{
    return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
        return m_card->internalAuthenticateEc(keyReference, mechanism, in, result);
    });
}

// The EC variant uses a separate card call from the RSA one but takes the same arguments, so
// option reaches the card object unchanged in both families.
uint32_t CardService::computeSignatureEc(uint8_t keyReference, uint32_t mechanism, uint8_t option,
                                         const ByteVector& input, ByteVector& out)
{
    return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
        return m_card->computeDigitalSignatureEc(keyReference, mechanism, option, in, result);
    });
}

uint32_t CardService::decryptRsa(uint8_t keyReference, uint32_t mechanism, const ByteVector& input, ByteVector& out)
{
    return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
        return m_card->decipherRsa(keyReference, mechanism, in, result);
    });
}

// keyOperation copies and wipes the input only. The parameter is captured by reference, so it must
// stay unchanged until the call returns, and clearing it is up to the caller.
uint32_t CardService::encryptSymmetric(uint8_t keyReference, uint32_t mechanism, const ByteVector& parameter,
                                       const ByteVector& input, ByteVector& out)
{
    return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
        return m_card->encipherSymmetric(keyReference, mechanism, parameter, in, result);
    });
}

uint32_t CardService::decryptSymmetric(uint8_t keyReference, uint32_t mechanism, const ByteVector& parameter,
                                       const ByteVector& input, ByteVector& out)
{
    return keyOperation(*this, input, out, [&](const ByteVector& in, ByteVector& result) {
        return m_card->decipherSymmetric(keyReference, mechanism, parameter, in, result);
    });
}

// Expects the key's directory to be selected already, as readPublicKey does before calling it. The
// key is read into a local vector, so a failed read leaves out untouched; being public, it is not
// wiped.
uint32_t CardService::readEcPublicKey(uint8_t keyReference, ByteVector& out)
{
    if (!m_card) return service_code::kGenericFailure;
    ByteVector key;
    const uint32_t code = m_card->readEcPublicKey(keyReference, key);
    if (code == card_code::kSuccess) out = key;
    return toServiceError(code);
}

uint32_t CardService::readRsaPublicKey(uint8_t keyReference, ByteVector& out)
{
    if (!m_card) return service_code::kGenericFailure;
    ByteVector key;
    const uint32_t code = m_card->readRsaPublicKey(keyReference, key);
    if (code == card_code::kSuccess) out = key;
    return toServiceError(code);
}

// Reports only a status. To obtain the public half, follow a successful call with readRsaPublicKey
// on the same reference; generateEcKeyPair pairs with readEcPublicKey in the same way.
uint32_t CardService::generateRsaKeyPair(uint8_t keyReference)
{
    if (!m_card) return service_code::kGenericFailure;
    return toServiceError(m_card->generateRsaKeyPair(keyReference));
}

uint32_t CardService::generateEcKeyPair(uint8_t keyReference)
{
    if (!m_card) return service_code::kGenericFailure;
    return toServiceError(m_card->generateEcKeyPair(keyReference));
}

// Nothing is selected here: the path supplies the key reference and the directory passed to
// updateLastUpdate, so the right application must already be current on the card.
uint32_t CardService::deleteKeyOnCard(int objectKind, int keyType, ObjectPath path)
{
    if (!m_card) return service_code::kGenericFailure;
    // The key reference is the low byte of the file id, so an id of 0x0181 addresses key 0x81.
    const uint8_t reference = static_cast<uint8_t>(path.id);
    uint32_t code;
    // The last two arguments tell the halves of a pair apart: false, true for the public key and
    // true, false for the private one. An object kind outside the three returns before
    // updateLastUpdate runs.
    if (objectKind == datamodel::kPublicKeyType)
        code = m_card->eraseAsymmetricKey(reference, keyType, false, true);
    else if (objectKind == datamodel::kPrivateKeyType)
        code = m_card->eraseAsymmetricKey(reference, keyType, true, false);
    else if (objectKind == datamodel::kSecretKeyType)
        code = m_card->eraseSecretKey(reference, keyType);
    else
        return service_code::kNotSupported;
    // Runs whatever code the erase returned. A path without directories passes an empty vector.
    updateLastUpdate(path.adfList.empty() ? ByteVector() : path.adfList.front());
    return toServiceError(code);
}

}  // namespace scframework::card
