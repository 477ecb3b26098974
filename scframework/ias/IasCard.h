// The card-command object of the IAS-ECC application: local key references, key-pair generation, SDO reading and
// writing, chained RSA decipherment and the card's raw ECDSA output turned into DER.
#pragma once

#include <cstdint>

#include "scframework/card/Iso7816Card.h"
#include "scframework/ias/IasCommands.h"

namespace scframework::ias {

using card::ByteVector;

/// Key types of eraseAsymmetricKey.
constexpr int kKeyTypeRsa = 1;
constexpr int kKeyTypeEc = 2;

class IasCard : public card::Pkcs15Card
{
public:
    explicit IasCard(iso7816::ApduStack* stack) : card::Pkcs15Card(stack) {}
    ~IasCard() override = default;

    uint32_t getChallengeForKey(uint8_t keyReference, uint32_t algorithm, ByteVector& out) override;
    uint32_t decipherRsa(uint8_t keyReference, uint32_t mechanism, const ByteVector& cryptogram,
                         ByteVector& out) override;
    /// The resize the card services ask for, control parameters 62 L 80 02 size ...: the card's own resize of the
    /// selected file to that size. Without it the card would claim a resize it refuses every time.
    uint32_t resizeFile(const ByteVector& fcp) override;
    /// The card's own resize of the selected file (INS 01); the path is not used.
    uint32_t resizeFile(const ByteVector& path, size_t newSize);
    uint32_t readEcPublicKey(uint8_t keyReference, ByteVector& out) override;
    uint32_t readRsaPublicKey(uint8_t keyReference, ByteVector& out) override;
    uint32_t generateRsaKeyPair(uint8_t keyReference) override;
    uint32_t generateEcKeyPair(uint8_t keyReference) override;
    uint32_t eraseAsymmetricKey(uint8_t keyReference, int keyType, bool erasePrivate, bool erasePublic) override;
    uint32_t eraseSecretKey(uint8_t keyReference, int keyType) override;
    size_t getMaxExtendedResponseLength() override { return m_bExtendedLength ? 65536 : 256; }
    size_t getMaxExtendedCommandDataLength() override { return m_bExtendedLength ? 65535 : 255; }
    bool supportsExtendedLength() override { return m_bExtendedLength; }
    bool supportsFileResize() override { return true; }
    uint32_t parseAppletVersion(const ByteVector& bytes, uint32_t& version) override;
    uint8_t getKeyReference(uint8_t keyReference) override { return static_cast<uint8_t>(keyReference | 0x80); }
    ByteVector formatEcSignature(const ByteVector& signature) override;

    // Every security operation starts from a fresh MSE SET template, so none inherits another's settings.
    uint32_t internalAuthenticate(uint8_t keyReference, uint32_t mechanism, const ByteVector& data,
                                  ByteVector& out) override;
    uint32_t computeDigitalSignature(uint8_t keyReference, uint32_t mechanism, uint8_t flag, const ByteVector& data,
                                     ByteVector& out) override;
    uint32_t internalAuthenticateEc(uint8_t keyReference, uint32_t mechanism, const ByteVector& data,
                                    ByteVector& out) override;
    uint32_t computeDigitalSignatureEc(uint8_t keyReference, uint32_t mechanism, uint8_t flag, const ByteVector& data,
                                       ByteVector& out) override;
    uint32_t decipher(uint8_t keyReference, uint32_t mechanism, const ByteVector& data, ByteVector& out) override;
    /// RSA decipherment with PKCS #1 v1.5 padding removed (mechanism 1, reference 1A) or none (mechanism 3,
    /// reference 0A: the whole block comes back, the host removes what padding it knows).
    uint32_t setDecipherAlgorithm(uint32_t mechanism) override;

    /// GET DATA probe of extended-length support; sets the flag once the card answers it with data.
    virtual uint32_t detectExtendedLength();

    using card::Pkcs15Card::putData;
    /// One PUT DATA piece of an encoded SDO; CLA 10 while more pieces follow. The data are masked in traces.
    uint32_t putData(const iso7816::Bytes& chunk, bool moreFollows);
    /// The counters and life cycle of a PIN or reset-code SDO.
    uint32_t getPinSdoInfo(uint8_t reference, uint8_t& triesRemaining, uint8_t& tryLimit, uint16_t& counterRemaining,
                           uint16_t& counterLimit, uint8_t& lifeCycleStatus);
    uint32_t getResetCodeSdoInfo(uint8_t reference, uint8_t& triesRemaining, uint8_t& tryLimit,
                                 uint16_t& counterRemaining, uint16_t& counterLimit, uint8_t& lifeCycleStatus);

protected:
    /// The MSE SET template as it is after construction.
    void freshSecurityTemplate();
    /// Sends through the response-aggregation layer, so 61xx continuations arrive whole.
    bool exchangeAggregated(const iso7816::CommandApdu& command, std::unique_ptr<iso7816::ResponseApdu>& response);
    /// GET DATA of a public-key SDO's template 7F49, with the largest answer the card and protocol allow.
    bool getPublicKeySdo(uint8_t sdoClass, uint8_t keyReference, std::unique_ptr<iso7816::ResponseApdu>& response);
    uint32_t getAuthObjectInfo(uint8_t sdoClass, uint8_t reference, uint8_t& triesRemaining, uint8_t& tryLimit,
                               uint16_t& counterRemaining, uint16_t& counterLimit, uint8_t& lifeCycleStatus);

    bool m_bExtendedLength = false;
};

}  // namespace scframework::ias
