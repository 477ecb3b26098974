// The card object: one operation per ISO/IEC 7816-4 command over an APDU stack, answering card codes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "scframework/card/ResultCodes.h"
#include "scframework/core/ProtectedBuffer.h"
#include "scframework/iso7816/ApduStack.h"
#include "scframework/iso7816/CommandApdus.h"

namespace scframework::card {

using ByteVector = std::vector<unsigned char>;
using SecretPtr = std::unique_ptr<core::ProtectedBuffer>;

/// Length argument meaning "unknown" or "to the end of the file".
constexpr size_t kUnknownLength = static_cast<size_t>(-1);
/// The most that a read of unknown length takes: the largest file this system keeps (the minidriver's files and
/// the card files it writes hold at most 65535 bytes). A card that goes on answering beyond it fails the read.
constexpr size_t kMaxUnknownLengthRead = 0xFFFF;

/// One operation per card command; every operation returning uint32_t answers a card code (card_code).
/// Secrets handed in as SecretPtr are consumed (released) by the operation, also when it fails.
class Iso7816CardInterface
{
public:
    virtual ~Iso7816CardInterface() = default;
    virtual ByteVector getAtr() = 0;
    virtual bool isContactless() = 0;
    virtual uint32_t selectByAid(const iso7816::Aid& aid) = 0;
    virtual uint32_t selectMasterFile() = 0;
    virtual uint32_t selectPathWithFci(const ByteVector& path, ByteVector& fci) = 0;
    virtual uint32_t selectPath(const ByteVector& path) = 0;
    virtual uint32_t selectDedicatedFile(uint16_t fid) = 0;
    virtual uint32_t selectFileWithFci(uint16_t fid, ByteVector& fcp) = 0;
    virtual uint32_t selectElementaryFile(uint16_t fid) = 0;
    virtual uint32_t getReferenceDataStatus(uint8_t reference, int secretType, uint8_t& triesLeft) = 0;
    virtual uint32_t getAppletVersion(uint32_t& version) = 0;
    virtual uint32_t getCommercialVersion(ByteVector& out) = 0;
    virtual uint32_t getInternalVersion(ByteVector& out) = 0;
    virtual uint32_t getChallenge(ByteVector& out, size_t length) = 0;
    virtual uint32_t getChallengeForKey(uint8_t keyReference, uint32_t algorithm, ByteVector& out) = 0;
    /// The cryptogram stays with the caller.
    virtual uint32_t externalAuthenticate(uint8_t keyReference, uint32_t algorithm, core::ProtectedBuffer* cryptogram,
                                          uint8_t& triesLeft) = 0;
    virtual uint32_t verifyPassword(uint8_t reference, SecretPtr pin, uint8_t& triesLeft) = 0;
    virtual uint32_t verifyBiometric(uint8_t reference, SecretPtr data, uint8_t& triesLeft) = 0;
    virtual uint32_t clearPasswordVerification(uint8_t reference) = 0;
    virtual uint32_t clearBiometricVerification(uint8_t reference) = 0;
    virtual uint32_t reservedCardOperation() = 0;
    virtual uint32_t changeReferenceData(uint8_t reference, SecretPtr oldPin, SecretPtr newPin) = 0;
    virtual uint32_t changeBiometricReferenceData(uint8_t reference, SecretPtr data) = 0;
    /// The PUK stays with the caller; the new PIN is consumed.
    virtual uint32_t resetRetryCounterWithPuk(uint8_t reference, core::ProtectedBuffer* puk, SecretPtr newPin) = 0;
    virtual uint32_t resetRetryCounter(uint8_t reference, SecretPtr newPin) = 0;
    virtual uint32_t resetBiometricRetryCounter(uint8_t reference, SecretPtr newData) = 0;
    virtual uint32_t internalAuthenticate(uint8_t keyReference, uint32_t mechanism, const ByteVector& data,
                                          ByteVector& out) = 0;
    virtual uint32_t computeDigitalSignature(uint8_t keyReference, uint32_t mechanism, uint8_t flag,
                                             const ByteVector& data, ByteVector& out) = 0;
    virtual uint32_t internalAuthenticateEc(uint8_t keyReference, uint32_t mechanism, const ByteVector& data,
                                            ByteVector& out) = 0;
    virtual uint32_t computeDigitalSignatureEc(uint8_t keyReference, uint32_t mechanism, uint8_t flag,
                                               const ByteVector& data, ByteVector& out) = 0;
    virtual uint32_t decipherRsa(uint8_t keyReference, uint32_t mechanism, const ByteVector& cryptogram,
                                 ByteVector& out) = 0;
    virtual uint32_t encipherSymmetric(uint8_t keyReference, uint32_t mechanism, const ByteVector& parameter,
                                       const ByteVector& data, ByteVector& out) = 0;
    virtual uint32_t decipherSymmetric(uint8_t keyReference, uint32_t mechanism, const ByteVector& parameter,
                                       const ByteVector& cryptogram, ByteVector& out) = 0;
    virtual uint32_t decipher(uint8_t keyReference, uint32_t mechanism, const ByteVector& data, ByteVector& out) = 0;
    virtual uint32_t readFileByFid(uint16_t fid, ByteVector& out, size_t length) = 0;
    virtual uint32_t readBinary(ByteVector& out, size_t length) = 0;
    virtual uint32_t updateBinary(const ByteVector& data) = 0;
    virtual uint32_t createFile(const ByteVector& fcp) = 0;
    virtual uint32_t deleteFile() = 0;
    virtual uint32_t createDirectory(const ByteVector& fcp) = 0;
    virtual uint32_t deleteDirectory() = 0;
    virtual uint32_t resizeFile(const ByteVector& fcp) = 0;
    virtual uint32_t readEcPublicKey(uint8_t keyReference, ByteVector& out) = 0;
    virtual uint32_t readRsaPublicKey(uint8_t keyReference, ByteVector& out) = 0;
    virtual uint32_t generateRsaKeyPair(uint8_t keyReference) = 0;
    virtual uint32_t generateEcKeyPair(uint8_t keyReference) = 0;
    virtual uint32_t eraseAsymmetricKey(uint8_t keyReference, int keyType, bool erasePrivate, bool erasePublic) = 0;
    virtual uint32_t eraseSecretKey(uint8_t keyReference, int keyType) = 0;
    virtual uint32_t getCplcData(ByteVector& out) = 0;
    virtual uint32_t getData(uint32_t tag, ByteVector& out, bool direct) = 0;
    virtual uint32_t putData(uint32_t tag, const ByteVector& data, bool direct, bool wrap) = 0;
    virtual uint32_t readBiometricTemplate(uint8_t reference, ByteVector& out) = 0;
    virtual uint32_t writeBiometricTemplate(uint8_t reference, const ByteVector& data) = 0;
    virtual size_t getMaxResponseLength() = 0;
    virtual size_t getMaxShortResponseLength() = 0;
    virtual size_t getMaxExtendedResponseLength() = 0;
    virtual size_t getMaxCommandDataLength() = 0;
    virtual size_t getMaxShortCommandDataLength() = 0;
    virtual size_t getMaxExtendedCommandDataLength() = 0;
    virtual size_t getMaxChallengeLength() = 0;
    virtual bool supportsExtendedLength() = 0;
    virtual bool supportsFileResize() = 0;
    virtual bool supportsSelectByPath() = 0;
    virtual bool reservedCardFlag() = 0;
};

/// A plain ISO/IEC 7816-4 card over an APDU stack (not owned; may be null).
class Iso7816Card : public Iso7816CardInterface
{
public:
    explicit Iso7816Card(iso7816::ApduStack* stack);
    ~Iso7816Card() override;
    Iso7816Card(const Iso7816Card&) = delete;
    Iso7816Card& operator=(const Iso7816Card&) = delete;

    ByteVector getAtr() override;
    bool isContactless() override;
    uint32_t selectByAid(const iso7816::Aid& aid) override;
    uint32_t selectMasterFile() override;
    uint32_t selectPathWithFci(const ByteVector& path, ByteVector& fci) override;
    uint32_t selectPath(const ByteVector& path) override;
    uint32_t selectDedicatedFile(uint16_t fid) override;
    uint32_t selectFileWithFci(uint16_t fid, ByteVector& fcp) override;
    uint32_t selectElementaryFile(uint16_t fid) override;
    uint32_t getReferenceDataStatus(uint8_t reference, int secretType, uint8_t& triesLeft) override;
    uint32_t getAppletVersion(uint32_t& version) override;
    uint32_t getCommercialVersion(ByteVector& out) override;
    uint32_t getInternalVersion(ByteVector& out) override;
    uint32_t getChallenge(ByteVector& out, size_t length) override;
    uint32_t getChallengeForKey(uint8_t keyReference, uint32_t algorithm, ByteVector& out) override;
    uint32_t externalAuthenticate(uint8_t keyReference, uint32_t algorithm, core::ProtectedBuffer* cryptogram,
                                  uint8_t& triesLeft) override;
    uint32_t verifyPassword(uint8_t reference, SecretPtr pin, uint8_t& triesLeft) override;
    uint32_t verifyBiometric(uint8_t reference, SecretPtr data, uint8_t& triesLeft) override;
    uint32_t clearPasswordVerification(uint8_t reference) override;
    uint32_t clearBiometricVerification(uint8_t reference) override;
    uint32_t reservedCardOperation() override { return card_code::kNotSupported; }
    uint32_t changeReferenceData(uint8_t reference, SecretPtr oldPin, SecretPtr newPin) override;
    uint32_t changeBiometricReferenceData(uint8_t, SecretPtr) override { return card_code::kNotSupported; }
    uint32_t resetRetryCounterWithPuk(uint8_t reference, core::ProtectedBuffer* puk, SecretPtr newPin) override;
    uint32_t resetRetryCounter(uint8_t reference, SecretPtr newPin) override;
    uint32_t resetBiometricRetryCounter(uint8_t reference, SecretPtr newData) override;
    uint32_t internalAuthenticate(uint8_t keyReference, uint32_t mechanism, const ByteVector& data,
                                  ByteVector& out) override;
    uint32_t computeDigitalSignature(uint8_t keyReference, uint32_t mechanism, uint8_t flag, const ByteVector& data,
                                     ByteVector& out) override;
    uint32_t internalAuthenticateEc(uint8_t keyReference, uint32_t mechanism, const ByteVector& data,
                                    ByteVector& out) override;
    uint32_t computeDigitalSignatureEc(uint8_t keyReference, uint32_t mechanism, uint8_t flag, const ByteVector& data,
                                       ByteVector& out) override;
    uint32_t decipherRsa(uint8_t keyReference, uint32_t mechanism, const ByteVector& cryptogram,
                         ByteVector& out) override;
    uint32_t encipherSymmetric(uint8_t keyReference, uint32_t mechanism, const ByteVector& parameter,
                               const ByteVector& data, ByteVector& out) override;
    uint32_t decipherSymmetric(uint8_t keyReference, uint32_t mechanism, const ByteVector& parameter,
                               const ByteVector& cryptogram, ByteVector& out) override;
    uint32_t decipher(uint8_t keyReference, uint32_t mechanism, const ByteVector& data, ByteVector& out) override;
    uint32_t readFileByFid(uint16_t fid, ByteVector& out, size_t length) override;
    uint32_t readBinary(ByteVector& out, size_t length) override;
    /// Whether the last readBinary was put together from answers of which one brought fewer bytes than a later
    /// one: a card that limits its answers sends every piece but the last at that limit, so the short piece was
    /// not the card's whole answer, and what was glued to it may not be the file.
    bool lastReadIrregular() const { return m_bLastReadIrregular; }
    uint32_t updateBinary(const ByteVector& data) override;
    /// UPDATE BINARY of the data at an offset of the current EF, in pieces of at most `updateBinaryPiece()` bytes,
    /// front to back; the first refusal ends it.
    uint32_t updateBinaryAt(size_t offset, const ByteVector& data);
    /// The most data bytes one UPDATE BINARY of the current stack carries: a span of at most this many bytes
    /// changes in one command, which the card takes whole or not at all.
    size_t updateBinaryPiece();
    uint32_t createFile(const ByteVector& fcp) override;
    uint32_t deleteFile() override;
    uint32_t createDirectory(const ByteVector& fcp) override;
    uint32_t deleteDirectory() override;
    uint32_t resizeFile(const ByteVector&) override { return card_code::kNotSupported; }
    uint32_t readEcPublicKey(uint8_t, ByteVector& out) override
    {
        out.clear();
        return card_code::kNotImplemented;
    }
    uint32_t readRsaPublicKey(uint8_t, ByteVector& out) override
    {
        out.clear();
        return card_code::kNotImplemented;
    }
    uint32_t generateRsaKeyPair(uint8_t) override { return card_code::kNotImplemented; }
    uint32_t generateEcKeyPair(uint8_t) override { return card_code::kNotImplemented; }
    uint32_t eraseAsymmetricKey(uint8_t, int, bool, bool) override { return card_code::kNotSupported; }
    uint32_t eraseSecretKey(uint8_t, int) override { return card_code::kNotSupported; }
    uint32_t getCplcData(ByteVector& out) override;
    uint32_t getData(uint32_t tag, ByteVector& out, bool direct) override;
    uint32_t putData(uint32_t tag, const ByteVector& data, bool direct, bool wrap) override;
    uint32_t readBiometricTemplate(uint8_t, ByteVector&) override { return card_code::kNotSupported; }
    uint32_t writeBiometricTemplate(uint8_t, const ByteVector&) override { return card_code::kNotSupported; }
    size_t getMaxResponseLength() override
    {
        return supportsExtendedLength() ? getMaxExtendedResponseLength() : getMaxShortResponseLength();
    }
    size_t getMaxShortResponseLength() override { return 256; }
    size_t getMaxExtendedResponseLength() override { return 256; }
    size_t getMaxCommandDataLength() override
    {
        return supportsExtendedLength() ? getMaxExtendedCommandDataLength() : getMaxShortCommandDataLength();
    }
    size_t getMaxShortCommandDataLength() override { return 255; }
    size_t getMaxExtendedCommandDataLength() override { return 255; }
    size_t getMaxChallengeLength() override { return 16; }
    bool supportsExtendedLength() override { return false; }
    bool supportsFileResize() override { return false; }
    bool supportsSelectByPath() override { return false; }
    bool reservedCardFlag() override { return true; }

    // ---- hooks of the derived card classes
    virtual iso7816::ApduStack* getApduStack() { return apduStack; }
    virtual uint32_t statusWordToError(uint16_t sw) { return statusWordToCardCode(sw); }
    virtual uint32_t setAuthenticationAlgorithm(uint32_t mechanism);
    virtual uint32_t setSignatureAlgorithm(uint32_t mechanism, uint8_t flag);
    virtual uint32_t setEcAuthenticationAlgorithm(uint32_t mechanism);
    virtual uint32_t setEcSignatureAlgorithm(uint32_t mechanism, uint8_t flag);
    virtual uint32_t setDecipherAlgorithm(uint32_t mechanism);
    virtual uint32_t setPaddedDecipherAlgorithm(uint32_t mechanism);
    virtual uint32_t setEncipherAlgorithm(uint32_t, uint8_t) { return card_code::kSuccess; }
    virtual uint32_t setSymmetricDecipherAlgorithm(uint32_t, uint8_t) { return card_code::kSuccess; }
    virtual uint32_t pinStatusWordToError(uint16_t sw, uint8_t& triesLeft)
    {
        return pinStatusWordToCardCode(sw, triesLeft);
    }
    virtual uint32_t parseAppletVersion(const ByteVector& bytes, uint32_t& version);
    virtual uint8_t getSelectResponseOption() { return 0x04; }
    virtual uint8_t getKeyReference(uint8_t keyReference) { return keyReference; }
    virtual ByteVector formatEcSignature(const ByteVector& signature) { return signature; }

protected:
    /// How a PC/SC failure or a missing answer becomes a card code.
    enum class FailureRule { General, SecureMessaging, PassThrough, Reset, Raw };
    /// Sends one command; true with a response, false with `code` set by the rule.
    bool exchange(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response,
                  FailureRule rule, uint32_t& code, bool callerHoldsTransaction = true);
    /// MSE SET with the builder's current state, then (only after 9000) the second command.
    uint32_t runSecurityOperation(uint8_t keyReference, uint8_t p1, uint8_t p2, const iso7816::CommandApdu& second,
                                  ByteVector& out, bool ecSignature);
    uint32_t readVersionObject(uint16_t p1p2, ByteVector& out);
    uint32_t selectWithFci(uint8_t method, const ByteVector& data, ByteVector& out);
    uint32_t simpleSelect(uint8_t method, const ByteVector& data, FailureRule rule);
    uint32_t pinCommand(uint8_t ins, uint8_t p1, uint8_t reference, const core::IntBuffer<unsigned char>* data,
                        uint8_t* triesOut, FailureRule rule);

    std::unique_ptr<iso7816::MseSetCApduBuilder> mseSetBuilder;
    iso7816::ApduStack* apduStack;
    bool m_bLastReadIrregular = false;
};

/// The card type of the PKCS#15 service and base of the IAS-ECC card classes.
class Pkcs15Card : public Iso7816Card
{
public:
    explicit Pkcs15Card(iso7816::ApduStack* stack) : Iso7816Card(stack) {}
    ~Pkcs15Card() override = default;
};

}  // namespace scframework::card
