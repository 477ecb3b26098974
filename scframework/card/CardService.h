// The card-service interface and CardService, the generic service over an ISO 7816 card with one main
// application. Every operation answers a service code (service_code). Its parts by concern: the profile,
// identity data, data objects and session cache (CardService.cpp); selection with re-selection and file reads
// (CardSelection.cpp); PIN status and the credential operations run through the table of credential kinds
// (CardCredentials.cpp, CredentialKinds.h); card cryptography by mechanism family (CardCryptography.cpp); and
// profile editing (ProfileEditing.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scframework/card/DataGroups.h"
#include "scframework/card/Iso7816Card.h"
#include "scframework/datamodel/CardProfile.h"
#include "scframework/datamodel/Credential.h"

namespace scframework::card {

/// The service settings record; copied by value in and out of the service.
struct Settings
{
    virtual ~Settings() = default;
    uint32_t number = 0;
    uint8_t flags[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    uint64_t number64 = 3;
};

/// PIN status record; the caller zero-fills it.
struct PinInfo
{
    uint8_t pinTimeFlag = 0;
    uint8_t pinInitialized = 0;
    uint8_t verified = 0;
    uint8_t maxTries = 0;
    uint8_t triesLeft = 0;
    int16_t firstLengthLimit = 0;
    int16_t secondLengthLimit = 0;
    int32_t lifeCycleState = 0;
};

/// A closed range of identifiers searched from first up to, but not including, last.
struct IdRange
{
    uint32_t first = 0;
    uint32_t last = 0;
};

/// What the service and its card support.
struct CardCapabilities
{
    uint16_t firstLength = 256;
    uint8_t flags[4] = {1, 0, 1, 1};
    uint16_t count = 1;
    uint8_t flag = 0;
    uint8_t twoFlags[2] = {0, 0};
    uint8_t extendedLength = 1;
    uint8_t fileResize = 0;
    uint8_t selectByPath = 0;
    int32_t serviceKind = 3;
    uint64_t maxShortResponseLength = 256;
    uint64_t maxExtendedResponseLength = 65536;
    uint64_t maxRsaKeySize = 0;
    uint64_t maxEcKeySize = 0;
    uint64_t maxChallengeLength = 16;
    uint64_t lastNumber = 0;
};

using datamodel::CredentialMap;
using MechanismMap = std::map<uint32_t, datamodel::CryptoMechanism>;

/// The four session-cache callbacks.
struct CardCacheCallbacks
{
    std::function<void(const std::string&)> remove;
    std::function<void(const std::string&, const ByteVector&)> update;
    std::function<void(const std::string&, const ByteVector&)> add;
    std::function<bool(const std::string&, ByteVector&)> get;
};

class CardServiceInterface
{
public:
    virtual ~CardServiceInterface() = default;
    virtual void setSettings(Settings settings) = 0;
    virtual Settings getSettings() = 0;
    virtual int getApplicationType() = 0;
    virtual int getProfileId() = 0;
    virtual iso7816::Aid getApplicationAid() = 0;
    virtual iso7816::Aid getSecondaryAid() = 0;
    virtual datamodel::CardProfile* getCardProfile() = 0;
    virtual CredentialMap& getCredentialMap() = 0;
    virtual MechanismMap& getMechanisms() = 0;
    virtual void exportJson(int part, std::string& out) = 0;
    virtual uint32_t getCapabilities(CardCapabilities& out) = 0;
    virtual uint32_t getSerialNumber(ByteVector& out, int& kind, int origin) = 0;
    virtual uint32_t getCardIdentifier(ByteVector& out) = 0;
    virtual uint32_t reservedIdentityOperation() = 0;
    virtual uint32_t getLastUpdate(ByteVector& out, bool noCacheRead) = 0;
    virtual uint32_t updateLastUpdate(ByteVector bytes) = 0;
    virtual uint32_t setCardLabel(std::string label) = 0;
    virtual uint32_t getPlatformName(std::string& out) = 0;
    virtual uint32_t getManufacturer(std::string& out) = 0;
    virtual uint32_t getAppletVersion(int32_t& out) = 0;
    virtual uint32_t getCommercialVersion(ByteVector& out) = 0;
    virtual uint32_t getInternalVersion(ByteVector& out) = 0;
    virtual uint32_t getCardName(std::string& out) = 0;
    virtual uint32_t getPlatformVersion(int32_t& out) = 0;
    virtual uint32_t getCardIdentificationData(ByteVector& cplc, ByteVector& identification,
                                               ByteVector& commercialVersion) = 0;
    virtual uint32_t getPinStatus(uint8_t reference, PinInfo& info, bool pinPadAware) = 0;
    virtual uint32_t reservedPinOperationA() = 0;
    virtual uint32_t reservedPinOperationB() = 0;
    virtual uint32_t isCredentialChangeRequired(bool& out) = 0;
    virtual uint32_t readIdentityData(IdentityData& record) = 0;
    virtual uint32_t selectApplication(bool bypassSm) = 0;
    virtual uint32_t selectAid(ByteVector aid, bool bypassSm) = 0;
    virtual uint32_t selectSecondaryApplication(bool bypassSm) = 0;
    virtual uint32_t selectAidOrReselect(ByteVector aid, bool bypassSm) = 0;
    virtual uint32_t selectMasterFile() = 0;
    virtual uint32_t authenticate(uint8_t reference, SecretPtr secret, uint8_t& triesLeft) = 0;
    virtual uint32_t deauthenticate(uint8_t reference) = 0;
    virtual uint32_t changeCredential(uint8_t reference, SecretPtr oldSecret, SecretPtr newSecret) = 0;
    virtual uint32_t changeBiometricData(uint8_t reference, SecretPtr first, SecretPtr second) = 0;
    virtual uint32_t biometricOperation(uint8_t reference, SecretPtr argument) = 0;
    virtual uint32_t resetRetryCounter(uint8_t reference) = 0;
    virtual uint32_t unblockCredential(uint8_t reference, SecretPtr newSecret) = 0;
    virtual uint32_t selectFileWithSize(const datamodel::ObjectPath& path, size_t& size) = 0;
    virtual uint32_t selectFile(const datamodel::ObjectPath& path, bool directoryOnly) = 0;
    virtual uint32_t setAuxiliaryData(const ByteVector& data) = 0;
    virtual uint32_t generateRandom(ByteVector& out, size_t count) = 0;
    virtual uint32_t getChallenge(uint8_t reference, ByteVector& bytes) = 0;
    virtual uint32_t getDataObject(uint32_t tag, ByteVector& out, bool tagListForm, bool bypassCache) = 0;
    virtual uint32_t putDataObject(uint32_t tag, const ByteVector& data, bool rawField, bool ownTag) = 0;
    virtual uint32_t internalAuthenticate(uint8_t keyReference, uint32_t mechanism, const ByteVector& input,
                                          ByteVector& out) = 0;
    virtual uint32_t computeSignature(uint8_t keyReference, uint32_t mechanism, uint8_t option, const ByteVector& input,
                                      ByteVector& out) = 0;
    virtual uint32_t decrypt(uint8_t keyReference, uint32_t mechanism, const ByteVector& input, ByteVector& out,
                             const ByteVector& cipherParameter) = 0;
    virtual uint32_t encrypt(uint8_t keyReference, uint32_t mechanism, const ByteVector& input, ByteVector& out,
                             const ByteVector& cipherParameter) = 0;
    virtual uint32_t decipher(uint8_t keyReference, uint32_t mechanism, const ByteVector& input, ByteVector& out) = 0;
    virtual uint32_t readFile(const datamodel::ObjectPath& path, ByteVector& out, bool bypassCacheRead,
                              bool noCacheWrite) = 0;
    virtual uint32_t readPublicKey(const datamodel::ObjectPath& keyPath, bool ellipticCurve, ByteVector& out) = 0;
    virtual void setCacheCallbacks(CardCacheCallbacks callbacks) = 0;
    /// What the card says of its key containers, by key id (for the minidriver: the id of the key associated
    /// with a container's key); a service without such data leaves the map empty.
    virtual uint32_t getContainerProperties(std::map<ByteVector, ByteVector>& out) = 0;
    /// A file read through the service whose content did not decode (an answer cut short or garbled) is not
    /// kept: what the caches hold of it goes, so the next reader asks the card again, and the read counts as
    /// a fault (noteReadFault).
    virtual void forgetUndecodedFile(const datamodel::ObjectPath& path) { (void)path; }
    /// A read of the file met a fault: an error status, a file that the card's own directories name answering
    /// that it is missing, or content that does not decode. Nothing of the read is kept in the caches, and what
    /// is derived from the reads of this load must stay with this process: the card's next answer may be whole.
    virtual void noteReadFault(const datamodel::ObjectPath& path) { (void)path; }
    /// Whether a read fault was noted since the last call (which clears it).
    virtual bool takeReadFaults() { return false; }
};

class CardService : public CardServiceInterface
{
public:
    CardService(iso7816::ApduStack* lower, const iso7816::Aid& mainAid, const iso7816::Aid& secondAid, int profileId);
    ~CardService() override;
    CardService(const CardService&) = delete;
    CardService& operator=(const CardService&) = delete;

    void setSettings(Settings settings) override { m_settings = settings; }
    Settings getSettings() override { return m_settings; }
    int getApplicationType() override { return 0; }
    int getProfileId() override { return m_profileId; }
    iso7816::Aid getApplicationAid() override { return m_mainAid; }
    iso7816::Aid getSecondaryAid() override { return m_secondAid; }
    datamodel::CardProfile* getCardProfile() override { return m_profile.get(); }
    CredentialMap& getCredentialMap() override { return m_credentials; }
    MechanismMap& getMechanisms() override { return m_mechanisms; }
    void exportJson(int part, std::string& out) override;
    uint32_t getCapabilities(CardCapabilities& out) override;
    uint32_t getSerialNumber(ByteVector& out, int& kind, int origin) override;
    uint32_t getCardIdentifier(ByteVector& out) override;
    uint32_t reservedIdentityOperation() override { return service_code::kNotImplemented; }
    uint32_t getLastUpdate(ByteVector&, bool) override { return service_code::kNotImplemented; }
    uint32_t updateLastUpdate(ByteVector) override { return service_code::kNotImplemented; }
    uint32_t setCardLabel(std::string) override { return service_code::kNotImplemented; }
    uint32_t getPlatformVersion(int32_t& out) override;
    uint32_t getCardIdentificationData(ByteVector& cplc, ByteVector& identification,
                                       ByteVector& commercialVersion) override;
    uint32_t reservedPinOperationA() override { return service_code::kNotImplemented; }
    uint32_t reservedPinOperationB() override { return service_code::kNotImplemented; }
    uint32_t isCredentialChangeRequired(bool& out) override
    {
        out = false;
        return service_code::kSuccess;
    }
    uint32_t readIdentityData(IdentityData& record) override;
    uint32_t getPlatformName(std::string& out) override;
    uint32_t getManufacturer(std::string& out) override
    {
        out = "Quorvex";
        return service_code::kSuccess;
    }
    uint32_t getAppletVersion(int32_t& out) override;
    uint32_t getCommercialVersion(ByteVector& out) override;
    uint32_t getInternalVersion(ByteVector& out) override;
    uint32_t getCardName(std::string& out) override
    {
        out = "Generic 7816 Card";
        return service_code::kSuccess;
    }
    uint32_t getPinStatus(uint8_t reference, PinInfo& info, bool pinPadAware) override;
    uint32_t selectApplication(bool bypassSm) override;
    uint32_t selectAid(ByteVector aid, bool bypassSm) override;
    uint32_t selectSecondaryApplication(bool bypassSm) override;
    uint32_t selectAidOrReselect(ByteVector aid, bool bypassSm) override;
    uint32_t selectMasterFile() override;
    uint32_t authenticate(uint8_t reference, SecretPtr secret, uint8_t& triesLeft) override;
    uint32_t deauthenticate(uint8_t reference) override;
    uint32_t changeCredential(uint8_t reference, SecretPtr oldSecret, SecretPtr newSecret) override;
    uint32_t changeBiometricData(uint8_t reference, SecretPtr first, SecretPtr second) override;
    uint32_t biometricOperation(uint8_t reference, SecretPtr argument) override;
    uint32_t resetRetryCounter(uint8_t reference) override;
    uint32_t unblockCredential(uint8_t reference, SecretPtr newSecret) override;
    uint32_t selectFileWithSize(const datamodel::ObjectPath& path, size_t& size) override;
    uint32_t selectFile(const datamodel::ObjectPath& path, bool directoryOnly) override;
    uint32_t setAuxiliaryData(const ByteVector& data) override
    {
        m_auxiliaryData = data;
        return service_code::kSuccess;
    }
    uint32_t generateRandom(ByteVector& out, size_t count) override;
    uint32_t getChallenge(uint8_t, ByteVector& bytes) override { return generateRandom(bytes, bytes.size()); }
    uint32_t getDataObject(uint32_t tag, ByteVector& out, bool tagListForm, bool bypassCache) override;
    uint32_t putDataObject(uint32_t tag, const ByteVector& data, bool rawField, bool ownTag) override;
    uint32_t internalAuthenticate(uint8_t keyReference, uint32_t mechanism, const ByteVector& input,
                                  ByteVector& out) override;
    uint32_t computeSignature(uint8_t keyReference, uint32_t mechanism, uint8_t option, const ByteVector& input,
                              ByteVector& out) override;
    uint32_t decrypt(uint8_t keyReference, uint32_t mechanism, const ByteVector& input, ByteVector& out,
                     const ByteVector& cipherParameter) override;
    uint32_t encrypt(uint8_t keyReference, uint32_t mechanism, const ByteVector& input, ByteVector& out,
                     const ByteVector& cipherParameter) override;
    uint32_t decipher(uint8_t keyReference, uint32_t mechanism, const ByteVector& input, ByteVector& out) override;
    uint32_t readFile(const datamodel::ObjectPath& path, ByteVector& out, bool bypassCacheRead,
                      bool noCacheWrite) override;
    uint32_t readPublicKey(const datamodel::ObjectPath& keyPath, bool ellipticCurve, ByteVector& out) override;
    void setCacheCallbacks(CardCacheCallbacks callbacks) override { m_cache = std::move(callbacks); }
    uint32_t getContainerProperties(std::map<ByteVector, ByteVector>&) override { return service_code::kSuccess; }
    void forgetUndecodedFile(const datamodel::ObjectPath& path) override { noteReadFault(path); }
    void noteReadFault(const datamodel::ObjectPath& path) override;
    bool takeReadFaults() override { return std::exchange(m_bReadFaults, false); }
    /// Whether a read fault was noted and not yet taken.
    bool readFaultsNoted() const { return m_bReadFaults; }

    /// Installs a card profile and rebuilds the credential and mechanism maps from it.
    void installCardProfile(std::unique_ptr<datamodel::CardProfile> profile);
    /// Gives the service its content once: the built-in profile of its card-profile number, else the default
    /// user and administrator PINs and the default RSA and EC mechanisms (no profile). A profile already held
    /// changes nothing. Services that read their profile from the card override it.
    virtual uint32_t loadCardProfile();
    /// The built-in profile of the card-profile number, if any; none here (the built-in profiles live with the
    /// PKCS#15 profiles, whose service overrides this).
    virtual std::unique_ptr<datamodel::CardProfile> builtinProfile() { return nullptr; }

    // ---- further operations of the service
    virtual uint32_t readPinInfo(uint8_t reference, PinInfo& info);
    virtual uint32_t queryPinRetries(uint8_t reference, uint8_t& tries);
    virtual uint32_t getPinPolicyState(uint8_t reference, uint8_t& first, uint8_t& second);
    virtual uint32_t verifyPassword(datamodel::PasswordCredential& credential, SecretPtr pin, uint8_t& triesLeft);
    virtual uint32_t verifyBiometric(datamodel::BiometricCredential& credential, SecretPtr data, uint8_t& triesLeft);
    virtual uint32_t changeBiometric(datamodel::BiometricCredential&, SecretPtr, SecretPtr)
    {
        return service_code::kNotImplemented;
    }
    virtual uint32_t biometricOperationImpl(datamodel::BiometricCredential&, SecretPtr)
    {
        return service_code::kNotImplemented;
    }
    virtual uint32_t authenticateChallengeResponse(datamodel::ChallengeResponseCredential& credential,
                                                   SecretPtr cryptogram, uint8_t& triesLeft);
    virtual uint32_t deauthenticatePassword(datamodel::PasswordCredential& credential);
    virtual uint32_t deauthenticateBiometric(datamodel::BiometricCredential& credential);
    virtual uint32_t deauthenticateChallengeResponse(datamodel::ChallengeResponseCredential&)
    {
        return service_code::kNotImplemented;
    }
    virtual uint32_t changePassword(datamodel::PasswordCredential& credential, SecretPtr oldPin, SecretPtr newPin);
    virtual uint32_t changeChallengeResponseKey(datamodel::ChallengeResponseCredential&, SecretPtr)
    {
        return service_code::kNotImplemented;
    }
    virtual uint32_t resetPasswordRetryCounter(datamodel::PasswordCredential& credential);
    virtual uint32_t resetBiometricRetryCounter(datamodel::BiometricCredential& credential);
    virtual uint32_t unblockPassword(datamodel::PasswordCredential& credential, SecretPtr newPin);
    virtual uint32_t unblockBiometric(datamodel::BiometricCredential& credential, SecretPtr data);
    virtual uint32_t internalAuthenticateRsa(uint8_t keyReference, uint32_t mechanism, const ByteVector& input,
                                             ByteVector& out);
    virtual uint32_t computeSignatureRsa(uint8_t keyReference, uint32_t mechanism, uint8_t option,
                                         const ByteVector& input, ByteVector& out);
    virtual uint32_t internalAuthenticateEc(uint8_t keyReference, uint32_t mechanism, const ByteVector& input,
                                            ByteVector& out);
    virtual uint32_t computeSignatureEc(uint8_t keyReference, uint32_t mechanism, uint8_t option,
                                        const ByteVector& input, ByteVector& out);
    virtual uint32_t decryptRsa(uint8_t keyReference, uint32_t mechanism, const ByteVector& input, ByteVector& out);
    virtual uint32_t encryptSymmetric(uint8_t keyReference, uint32_t mechanism, const ByteVector& parameter,
                                      const ByteVector& input, ByteVector& out);
    virtual uint32_t decryptSymmetric(uint8_t keyReference, uint32_t mechanism, const ByteVector& parameter,
                                      const ByteVector& input, ByteVector& out);
    virtual uint32_t readEcPublicKey(uint8_t keyReference, ByteVector& out);
    virtual uint32_t readRsaPublicKey(uint8_t keyReference, ByteVector& out);
    virtual uint32_t generateRsaKeyPair(uint8_t keyReference);
    virtual uint32_t generateEcKeyPair(uint8_t keyReference);
    /// Erases a key of an object kind (5 public, 6 private, 7 secret) at the path's identifier.
    virtual uint32_t deleteKeyOnCard(int objectKind, int keyType, datamodel::ObjectPath path);
    virtual uint32_t updateAuthObjectDirectory(datamodel::Credential&, int) { return service_code::kSuccess; }
    /// The application of the profile with that identifier, or null.
    virtual datamodel::CardApplication* findApplication(const ByteVector& aid);

    // ---- identifier ranges and result mapping
    virtual IdRange getDataObjectFileIdRange() { return {0x3000, 0x30FF}; }
    virtual IdRange getCertificateFileIdRange() { return {0x3000, 0x30FF}; }
    virtual IdRange getDirectoryFileIdRange() { return {0x3000, 0x30FF}; }
    virtual IdRange getFileIdRange() { return {0x3000, 0x30FF}; }
    virtual IdRange getKeyReferenceRange() { return {1, 63}; }
    virtual IdRange getSecretKeyReferenceRange() { return {1, 63}; }
    /// Adds a copy of an object the card accepted to its application; the copy holds no secret key material.
    virtual bool addObjectToProfile(const datamodel::DataObject* object);
    virtual datamodel::CardApplication* getFirstApplication();
    virtual bool allocateDataObjectFileId(uint16_t& id);
    virtual bool allocateCertificateFileId(const datamodel::ObjectPath& path, uint16_t& id);
    virtual bool allocateDirectoryFileId(uint16_t& id);
    virtual bool allocateFileId(uint16_t parentDirectoryId, uint16_t& id);
    virtual bool allocateKeyReference(const datamodel::KeyObject&, uint8_t&) { return false; }
    virtual void registerKeyReference(datamodel::KeyObject&) {}
    virtual void computeAccessConditions(const datamodel::DataObject& object, datamodel::AccessCondition out[4]);
    virtual uint32_t toServiceError(uint32_t cardCode) { return cardCodeToServiceCode(cardCode); }
    virtual void getCacheKeyPrefix(std::string& out);

    /// The card object (borrowed).
    Iso7816Card* getCard() { return m_card.get(); }

protected:
    /// Derived services put their own card class in place of the plain one.
    void replaceCard(std::unique_ptr<Iso7816Card> card) { m_card = std::move(card); }
    iso7816::ApduStack* lowerStack() { return m_card ? m_card->getApduStack() : nullptr; }
    uint32_t walkComponents(const datamodel::ObjectPath& path, bool specialAid);
    std::string fileCacheKey(const datamodel::ObjectPath& path) const;

    int32_t m_profileId;
    iso7816::Aid m_mainAid;
    iso7816::Aid m_secondAid;
    CredentialMap m_credentials;
    MechanismMap m_mechanisms;
    /// The default credentials of a service without a profile; the map points into them.
    std::vector<std::unique_ptr<datamodel::Credential>> m_defaultCredentials;
    std::unique_ptr<datamodel::CardProfile> m_profile;
    std::unique_ptr<Iso7816Card> m_card;
    Settings m_settings;
    ByteVector m_auxiliaryData;
    ByteVector m_serialNumber;
    int32_t m_serialNumberKind = 0;
    ByteVector m_cardIdentifier;
    int32_t m_appletVersion = 0;
    CardCacheCallbacks m_cache;
    bool m_bReadFaults = false;
};

/// The capability fields every card service answers alike (first length, flags, count); the others are the
/// service's own.
void setBaseCapabilities(CardCapabilities& out);
/// Profile-GUID number (upper-cased lookup); 0 for an unknown GUID.
int profileNumberFromGuid(std::string guid);
/// The last up to four bytes read as a big-endian number.
uint32_t numberFromTrailingBytes(const ByteVector& bytes);
/// True for the RSA mechanisms.
bool isRsaMechanism(uint32_t mechanism);
/// Platform name of an application type and a profile id.
std::string platformName(int applicationType, int profileId);
/// The file cache key "!EF!:C1:C2:FFFF" of a path.
std::string buildFileCacheKey(const datamodel::ObjectPath& path);

/// Well-known application identifiers.
extern const ByteVector kCardManagerAid;
extern const ByteVector kCardManagerAidAlt;
extern const ByteVector kCidAid;

}  // namespace scframework::card
