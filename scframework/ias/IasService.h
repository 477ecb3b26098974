// The card service of an IAS-ECC application: the PKCS#15 service driving an IasCard, with the card's serial
// number from file D003, random bytes and challenges from the card, PIN status from the PIN SDOs, the IAS-ECC
// identifier ranges and key references, CREATE FILE control parameters with the file-system description kept in
// file FF00, and the key SDOs written with chunked PUT DATA.
#pragma once

#include <cstdint>
#include <memory>

#include "scframework/ias/FileControlParameters.h"
#include "scframework/ias/IasCard.h"
#include "scframework/ias/KeyObjectWriter.h"
#include "scframework/ias/KeySecurityAttributes.h"
#include "scframework/pkcs15/Pkcs15Service.h"

namespace scframework::ias {

/// The application-type number of IAS-ECC among the card services' application types ("ias").
constexpr int kIasApplicationType = 2;
/// The file of the application DF that describes the files and directories the service created.
constexpr uint16_t kFileSystemDescriptionFile = 0xFF00;
/// The card's serial-number file.
constexpr uint16_t kSerialNumberFile = 0xD003;

class IasService : public card::PKCS15Service
{
public:
    IasService(iso7816::ApduStack* lower, const iso7816::Aid& mainAid, const iso7816::Aid& secondAid, int profileId);
    ~IasService() override = default;

    int getApplicationType() override { return kIasApplicationType; }
    uint32_t getCapabilities(card::CardCapabilities& out) override;
    /// From the cache, the profile (request 3) or file D003 (with two re-selections before giving up).
    uint32_t getSerialNumber(card::ByteVector& out, int& kind, int request) override;
    uint32_t getCardIdentifier(card::ByteVector& out) override;
    /// Random bytes from the card in 16-byte GET CHALLENGE blocks.
    uint32_t generateRandom(card::ByteVector& out, size_t count) override;
    /// A challenge for a challenge-response credential.
    uint32_t getChallenge(uint8_t reference, card::ByteVector& out) override;

    // ---- files and directories with IAS-ECC control parameters; each change rewrites file FF00
    uint32_t createDirectory(datamodel::DirectoryEntry entry) override;
    uint32_t createFile(const datamodel::ObjectPath& parent, datamodel::FileEntry entry) override;
    /// The base deletion, then the description rewritten while the application still lists files.
    uint32_t deleteFileFromApplication(const datamodel::ObjectPath& path) override;
    uint32_t deleteDirectory(const datamodel::ObjectPath& path) override;

    /// Reads 2F01 and D003, detects extended length, then loads the built-in, IAS or PKCS#15 card model.
    uint32_t loadCardProfile() override;

    bool buildFileControlParameters(const datamodel::FileAccessConditions& conditions,
                                    const datamodel::ObjectPath& path, uint16_t size, card::ByteVector& out) override;
    bool buildDirectoryControlParameters(const datamodel::DirectoryAccessConditions& conditions,
                                         const datamodel::ObjectPath& path, card::ByteVector& out) override;

    uint32_t readPinInfo(uint8_t reference, card::PinInfo& info) override;
    uint32_t changeChallengeResponseKey(datamodel::ChallengeResponseCredential& credential,
                                        card::SecretPtr newKey) override;

    // ---- key SDOs
    virtual uint32_t createRsaPublicKeySdo(const datamodel::KeyObject* key);
    virtual uint32_t createRsaPrivateKeySdo(const datamodel::KeyObject* key, uint8_t credentialReference,
                                            core::ProtectedBuffer* secret);
    virtual uint32_t createEcPublicKeySdo(const datamodel::KeyObject* key);
    virtual uint32_t createEcPrivateKeySdo(const datamodel::KeyObject* key, uint8_t credentialReference,
                                           core::ProtectedBuffer* secret);
    virtual uint32_t prepareRsaKeyPair(const datamodel::KeyObject* privateKey, const datamodel::KeyObject* publicKey);
    virtual uint32_t prepareEcKeyPair(const datamodel::KeyObject* privateKey, const datamodel::KeyObject* publicKey);
    /// PUT DATA of encoded SDO bytes in chained pieces of 231 bytes.
    uint32_t putDataChunked(const Bytes& data);

    // The PKCS#15 service's key hooks (object creation, key-pair generation) write the key SDOs above.
    uint32_t createRsaPublicKeySdo(datamodel::RsaPublicKeyObject& key) override;
    uint32_t createEcPublicKeySdo(datamodel::EcPublicKeyObject& key) override;
    uint32_t createRsaPrivateKeySdo(datamodel::RsaPrivateKeyObject& key, uint8_t option,
                                    core::ProtectedBuffer* argument) override;
    uint32_t createEcPrivateKeySdo(datamodel::EcPrivateKeyObject& key, uint8_t option,
                                   core::ProtectedBuffer* argument) override;
    uint32_t prepareRsaKeyPair(datamodel::RsaPrivateKeyObject& privateKey,
                               datamodel::RsaPublicKeyObject& publicKey) override;
    uint32_t prepareEcKeyPair(datamodel::EcPrivateKeyObject& privateKey,
                              datamodel::EcPublicKeyObject& publicKey) override;

    card::IdRange getCertificateFileIdRange() override { return {0x3400, 0x34FF}; }
    card::IdRange getDirectoryFileIdRange() override { return {0xFC00, 0xFCFF}; }
    card::IdRange getFileIdRange() override { return {0xFD00, 0xFDFF}; }
    card::IdRange getKeyReferenceRange() override { return {0x81, 0x9F}; }
    card::IdRange getSecretKeyReferenceRange() override { return {0x83, 0xFE}; }
    /// The first key reference of the key's application that no key of the same type uses.
    bool allocateKeyReference(const datamodel::KeyObject& key, uint8_t& out) override;
    /// Gives a new key the path (and so the key reference) of its partner key.
    void registerKeyReference(datamodel::KeyObject& key) override;

    /// The card model read with the IAS profile reader; null when the card holds no PKCS#15 application it accepts.
    virtual std::unique_ptr<datamodel::CardProfile> buildContentWithProfile();

    /// The security environments of the service's credentials and the access conditions compiled from them.
    const KeySecurityAttributes& securityAttributes() const { return m_attributes; }

    /// The card object as the IAS-ECC card it is (null without one).
    IasCard* iasCard();

protected:
    /// Reads file D003 into the serial-number cache, selecting the MF and then the application between tries.
    uint32_t readSerialNumberFile();
    /// Writes the description of the application's file tree into its file FF00.
    uint32_t rewriteFileSystemDescription();
    /// Success when FF00 may be written over: absent, empty or read whole. A description the card holds but we
    /// cannot read whole is kept as it is, since a rewrite from our tree would drop the entries we could not read.
    uint32_t checkDescriptionRewritable();
    /// The application the service works in: the first one, or null.
    datamodel::CardApplication* currentApplication();
    KeyObjectWriter keyWriter();
    uint32_t importTdesKey(datamodel::ChallengeResponseCredential& credential, const card::ByteVector& key);
    uint32_t importAesKeyPair(datamodel::ChallengeResponseCredential& credential, const card::ByteVector& key);
    /// The value the EC cofactor is padded by: 2 on IAS-ECC (a single byte gets a zero in front), 1 on Kalm.
    uint64_t capabilitiesLastField();

    KeySecurityAttributes m_attributes{m_credentials};
};

/// A new IAS-ECC service over the lower stack with the two AIDs and card-profile id 0.
std::unique_ptr<card::CardServiceInterface> createIasService(iso7816::ApduStack* lower, const iso7816::Aid& mainAid,
                                                             const iso7816::Aid& secondAid);

}  // namespace scframework::ias
