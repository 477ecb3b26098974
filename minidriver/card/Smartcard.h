// The card object behind every minidriver context: it owns the reader over the host's handles, the
// card service, the secure-messaging stack manager and the file system, borrows the session's cache
// manager, and answers every entry point with a PC/SC status code. The edition class builds the card
// service and the stacks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/card/CardFiles.h"
#include "minidriver/card/FileSystem.h"
#include "minidriver/card/SmartcardInterface.h"

namespace scframework::card {
class CardServiceInterface;
class PKCS15Service;
}  // namespace scframework::card
namespace scframework::crypto {
class CertificateHelper;
}  // namespace scframework::crypto
namespace scframework::datamodel {
class CardApplication;
class CardProfile;
class CertificateObject;
class DirectoryEntry;
class FileEntry;
class PrivateKeyObject;
class X509CertificateObject;
}  // namespace scframework::datamodel

namespace xmls {
class xBool;
}  // namespace xmls

namespace tessel::minidriver {

class CacheManager;
class MinidriverSettings;
class MinidriverXmlConfiguration;
class SmApduStackMgr;

/// The Windows language identifier of a user-interface language number; 0 for unknown numbers.
uint16_t pinPadLanguageId(unsigned languageIndex);

/// A card-service result code as the PC/SC status code the entry points return.
DWORD toScardErrorCode(uint32_t code);

class Smartcard : public SmartcardInterface
{
public:
    /// `settings` is borrowed and may be null (every setting then takes its default).
    Smartcard(SCARDCONTEXT hContext, SCARDHANDLE hCard, const MinidriverSettings* settings);
    ~Smartcard() override;
    Smartcard(const Smartcard&) = delete;
    Smartcard& operator=(const Smartcard&) = delete;

    DWORD getCardIdentifier(ByteBuffer& out) override;
    DWORD getCardSerialNumber(ByteBuffer& out) override;
    DWORD getCacheFileContent(ByteBuffer& out) override;
    DWORD getCardAppsContent(ByteBuffer& out) override;
    DWORD reservedOperationA() override { return 0; }
    DWORD reservedOperationB() override { return 0; }
    DWORD buildCMapFile(const ContextStore& store, ByteBuffer& out) override;
    DWORD addCardFiles(ContextStore& store) override;
    DWORD addCertificateFiles(ContextStore& store) override;
    DWORD createDirectory(std::string dirName, DWORD accessCondition) override;
    DWORD deleteDirectory(std::string dirName) override;
    DWORD createFile(const ContextStore& store, std::string dirName, std::string fileName, DWORD initialSize,
                     DWORD accessCondition) override;
    DWORD deleteFile(const ContextStore& store, std::string dirName, std::string fileName) override;
    DWORD readFile(const ContextStore& store, std::string dirName, std::string fileName, ByteBuffer& out) override;
    DWORD writeFile(ContextStore& store, std::string dirName, std::string fileName, const ByteBuffer& data) override;
    DWORD generateContainerKey(uint8_t index, DWORD keySpec, DWORD keySize, uint8_t pinId, std::string& name,
                               std::vector<unsigned char>& keyId) override;
    DWORD importContainerKey(uint8_t index, DWORD keySpec, DWORD keySize, uint8_t pinId,
                             const scframework::crypto::Key* key, std::string& name,
                             std::vector<unsigned char>& keyId) override;
    DWORD deleteContainer(uint8_t index, DWORD keySpec, const std::vector<unsigned char>& keyId) override;
    DWORD getRemainingAttempts(const scframework::datamodel::Credential* credential,
                               CredentialStateInfo& state) override;
    DWORD authenticateFromCache(const scframework::datamodel::Credential* credential, bool& authenticated,
                                bool verifyWithCachedPin) override;
    DWORD authenticate(const scframework::datamodel::Credential* credential,
                       const scframework::core::ProtectedBuffer* pin, DWORD* triesLeft, bool useSuppliedData,
                       ByteBuffer* out1, ByteBuffer* out2, bool flag) override;
    DWORD deauthenticate(const scframework::datamodel::Credential* credential) override;
    DWORD changePin(const scframework::datamodel::Credential* credential,
                    const scframework::core::ProtectedBuffer* currentPin,
                    const scframework::core::ProtectedBuffer* newPin, DWORD* triesLeft) override;
    DWORD unblockPin(const scframework::datamodel::Credential* credential,
                     const scframework::core::ProtectedBuffer* newPin, DWORD* triesLeft) override;
    void setCancelHookHolder(CancelHookHolder* holder) override;
    DWORD getChallenge(std::vector<unsigned char>& challenge) override;
    DWORD computeChallengeResponse(const scframework::core::ProtectedBuffer& key,
                                   const std::vector<unsigned char>& challenge,
                                   std::vector<unsigned char>& response) override;
    DWORD getContainerInfo(const std::vector<unsigned char>& keyId, ByteBuffer& out) override;
    DWORD updateContainerMap(ContextStore& store, const std::vector<unsigned char>& body) override;
    DWORD updateContainerGuidKeyId(uint8_t index, const std::vector<unsigned char>& oldKeyId,
                                   const std::vector<unsigned char>& newKeyId, const std::string& name) override;
    DWORD createContainer(uint8_t index, const std::vector<unsigned char>& keyId, const std::string& name) override;
    DWORD getFreeSpaceBytes(DWORD& out) override;
    DWORD getContainerCount(DWORD& out) override;
    DWORD getMaxContainerCount(DWORD& out) override;
    DWORD getKeySizes(DWORD keySpec, PCARD_KEY_SIZES out) override;
    DWORD signData(const std::vector<unsigned char>& keyId, DWORD mechanism, bool computeSignature,
                   bool secureMessaging, bool onCard, bool virtualPin, const ByteBuffer& data,
                   ByteBuffer& out) override;
    DWORD decryptData(const std::vector<unsigned char>& keyId, bool secureMessaging, const ByteBuffer& input,
                      ByteBuffer& out, int paddingKind, int hashType) override;
    DWORD constructDHAgreement(const std::vector<unsigned char>& keyId, bool secureMessaging,
                               const ByteBuffer& peerPoint, ByteBuffer& secret) override;
    DWORD getContainerProperty(const std::vector<unsigned char>& keyId, ByteBuffer& out) override;
    DWORD getContainerList(std::vector<SmartcardContainer>& out, int flag) override;
    CredentialMap getCredentialMap(bool withBiometric) override;
    size_t getChallengeLength() override;
    DWORD initFileSystem(ContextStore& store) override;
    void setHandles(SCARDCONTEXT hContext, SCARDHANDLE hCard) override;
    scframework::iso7816::ApduStack* getApduStack() override;
    bool hasRootCertificates() override;
    bool isSmSessionOpen() override;
    bool isValid() override { return m_bValid; }
    bool isBiometricEnabled() override;
    bool isPinSubstitutedWithBio() override;
    bool isSsoEnabled() override;
    bool useCertKeyUsageForKeySpec() override;
    DWORD getCredentialIds(uint8_t pinId, uint8_t& credentialId, uint8_t& altCredentialId) override;
    DWORD getCardFeatures(CardFeatures& out) override;
    void buildContainerLabel(std::string& out, const std::string& label) override { out = label; }
    void copyKeyId(std::vector<unsigned char>& out, const std::vector<unsigned char>& keyId) override { out = keyId; }
    bool getPresetContainerInfo(const std::vector<unsigned char>&, uint8_t&, DWORD&, uint8_t&) override
    {
        return false;
    }
    void serializeCardProfile(ByteBuffer& out) override;
    void removeReaderFromCache() override;
    bool isSsoCapable() const override { return m_bSsoCapable; }
    bool isPinPacketCapable() const override { return m_bPinPacketSupported; }
    bool isBuiltForCardInReader() override;

    // ---- accessors and the root store
    scframework::iso7816::SCardReader* getReader() { return m_pReader.get(); }
    CacheManager* getCacheManager() { return m_pCacheManager; }
    scframework::card::CardServiceInterface* getCardService() { return m_pCardService.get(); }
    const MinidriverSettings* settings() const { return m_pSettings; }
    /// The reader's name in UTF-8; empty without a reader.
    std::string readerName() const;
    /// Bytes that tell this insertion of this card from any other in the reader, for binding what the session
    /// cache holds for the reader: the smart-card service's instance, the reader's event counter and the ATR.
    Bytes insertionIdentity();
    /// After a read of the card that met a fault (an error status, a file the card's directories name answering
    /// as missing, an answer cut short or garbled), what this card object derives from the card (its file tree,
    /// its container map) stays in this process: no other may take it.
    void checkReadFaults();
    bool derivedDataShared() const { return m_bDerivedDataShared; }
    /// The bytes of a certificate object: its value, else its file read from the card (and kept).
    DWORD getCertificate(scframework::datamodel::CertificateObject* certificate, Bytes& out);
    DWORD buildRootStore(Bytes& out);
    /// The host's msroots applied to the card's trusted roots (RootStore.h); only the file system calls it,
    /// and only with root management on.
    DWORD importRootStore(const Bytes& current, const Bytes& written);
    DWORD removeRootCertificates(const Bytes& current);

    // ---- the containers' certificate files, each a certificate object of the profile on the card
    /// A certificate file the host creates for the container of `keyId` (empty: a file named only by its
    /// label): nothing reaches the card yet, the object is created there whole by the first write, so that no
    /// other reader of the card meets an empty certificate. With `existing`, the card already holds the
    /// object, which the write then changes.
    DWORD createCertificateFile(const std::string& fileName, const Bytes& keyId,
                                scframework::datamodel::X509CertificateObject* existing);
    /// Writes a certificate file: creates its object on the card (a file created before), or changes the
    /// object's value and id (the old ones are written back when the card refuses part of it).
    /// SCARD_E_INVALID_PARAMETER for bytes that are not one X.509 certificate, SCARD_E_FILE_NOT_FOUND for
    /// a file neither created nor on the card, SCARD_W_SECURITY_VIOLATION when the card wants its PIN.
    DWORD writeCertificateFile(const std::string& fileName, const Bytes& keyId,
                               scframework::datamodel::X509CertificateObject* existing, const Bytes& data);
    /// Removes a certificate file's object from the card (a file only created is just forgotten).
    DWORD deleteCertificateFile(const std::string& fileName, scframework::datamodel::X509CertificateObject* existing);
    /// True for a certificate file created and not yet written.
    bool isPendingCertificateFile(const std::string& fileName) const
    {
        return m_pendingCertificateFiles.count(fileName) != 0;
    }
    DWORD toScardError(uint32_t code) const { return toScardErrorCode(code); }
    uint8_t checkKeyTypeConstraint(uint8_t flag, const std::vector<unsigned char>& keyId);
    /// Secure messaging on for the next card commands (on the top stack of the stack manager).
    void enableSecureMessaging();
    /// The card identifier as "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
    DWORD getCardIdGuidText(std::string& out);

    /// A boolean setting under the card's key, else the configuration file (false without settings). Called as
    /// cardSetting(TESSEL_SETTING(Key)), so that the registry name and the file's member are one key.
    bool cardSetting(const wchar_t* name, xmls::xBool MinidriverXmlConfiguration::*fileValue) const;
    /// A boolean setting under the policy keys, else the configuration file.
    bool policySetting(const wchar_t* name, xmls::xBool MinidriverXmlConfiguration::*fileValue) const;
    /// The certificate of a container's key (read from the card when the profile holds no value yet); an empty
    /// certificate object when there is none.
    scframework::crypto::CertificateHelper containerCertificate(const std::vector<unsigned char>& keyId);
    /// The credential's tries left as the card counts them now, into triesLeft when it is given and the card
    /// tells it (the value stays as it was otherwise).
    void reportTriesLeft(const scframework::datamodel::Credential& credential, DWORD* triesLeft);
    /// The changes of the reader's virtual-container map in the session cache; each answers 0 (a cache that
    /// cannot be used is logged, and the next container list is made from the card). After a key was added or
    /// removed the map is the card's own numbering of its keys, as a process without the map reads it; a
    /// rename changes the entry at `index`.
    DWORD addVirtualContainer(uint8_t index, const SmartcardContainer& entry);
    DWORD renameVirtualContainer(uint8_t index, const std::vector<unsigned char>& keyId, const std::string& name);
    DWORD removeVirtualContainer(uint8_t index, const std::vector<unsigned char>& keyId = {});

    /// The maximum number of containers of this card.
    uint32_t maxContainers() const { return m_maxContainers; }
    void setMaxContainers(uint32_t count) { m_maxContainers = count; }

protected:
    /// How addCardFiles fills the context's file store from the card profile; the editions differ only in these.
    struct CardFileFill
    {
        /// Files without a card file (id 0) and every file of "mscp" come from the profile, and files the card
        /// does not have are the profile's.
        bool virtualFileSystem = false;
        /// The edition's root files: their card path is the application's AID and their id (an empty AID
        /// included), and cardcf and cardid are shown in the edition's form.
        bool editionRootFiles = false;
    };
    /// Adds the files and directories of every application of the profile to the context's file store, each
    /// body as the card holds it (its stored value unwrapped) or as the profile does.
    DWORD fillCardFiles(ContextStore& store, const CardFileFill& fill);

    /// The PKCS#15 operations of the card service (null when the service is not one).
    scframework::card::PKCS15Service* pkcs15Service();
    scframework::datamodel::CardProfile* cardProfile();
    /// The card file at a path, read raw through the card service; empty when the read fails.
    Bytes readCardFile(const scframework::datamodel::ObjectPath& path);
    scframework::datamodel::PrivateKeyObject* findPrivateKey(const Bytes& keyId);
    /// The containers straight from the card profile (neither read from nor written to the cache).
    void buildContainerList(std::vector<SmartcardContainer>& out);
    std::vector<SmartcardContainer> containersFromCard();
    /// The common start of a key generation or import: the container name (a new GUID when empty), the
    /// card credentials of the PIN id and the application, selected.
    DWORD prepareNewContainer(uint8_t pinId, std::string& name, uint8_t& credentialId, uint8_t& altCredentialId,
                              scframework::datamodel::CardApplication*& app);
    /// Whether a new key can be the container at `index`: a container's number is its key's place among the
    /// card's private keys, so an index beyond the last of them (or beyond cmapfile) is one no other process
    /// would find it at. SCARD_E_INVALID_PARAMETER when it cannot.
    DWORD checkNewContainerIndex(uint8_t index);
    /// Puts the private key just made for the container at `index` at the place among the card's private keys
    /// that numbers it so, ahead of the key it replaces; the key's directory is rewritten when the place
    /// changes. On failure the new pair is taken off the card again and the card is as before.
    DWORD placeNewContainerKey(uint8_t index, DWORD keySpec, const std::vector<unsigned char>& keyId);
    /// Takes a container's key pair off the card (the private key first); 0 when neither object is there.
    uint32_t removeContainerKeys(DWORD keySpec, const std::vector<unsigned char>& keyId);
    /// The key id and label of a new container's key, and its entry in the virtual-container map.
    void recordNewContainer(uint8_t index, DWORD keySpec, uint32_t keySize, uint8_t pinId,
                            const scframework::datamodel::PrivateKeyObject& key, std::string& name,
                            std::vector<unsigned char>& keyId);
    scframework::datamodel::CertificateObject* findCertificate(const Bytes& keyId);
    /// How a key operation selects its key's path: always (a failure ends the operation), or only when the
    /// path names a directory below the application (a failure is ignored).
    enum class KeySelection { required, nested };
    /// The common start of a key operation on the card: the private key of the id, its path selected, secure
    /// messaging on when asked. SCARD_E_NO_KEY_CONTAINER without such a key.
    DWORD beginKeyOperation(const Bytes& keyId, KeySelection selection, bool secureMessaging,
                            scframework::datamodel::ObjectPath& path);

    /// Whether an operation on this credential uses the reader's PIN pad: a password whose PIN the caller did not
    /// give, EnablePinPad set, no secure-messaging session open (the pad would send the PIN in clear) and a reader
    /// that verifies PINs on its keypad.
    bool pinPadInUse(const scframework::datamodel::Credential* credential, bool pinGiven);
    enum class PinPadOperation { verify, change, unblock };
    /// Runs the operation on the PIN pad and reports the tries left the card counts afterwards.
    DWORD runOnPinPad(const scframework::datamodel::Credential& credential, PinPadOperation operation,
                      DWORD* triesLeft);
    SCARDHANDLE cardHandle() const;

private:
    /// A file's stored value read from the card and unwrapped; a service code.
    uint32_t readFileValue(const scframework::datamodel::ObjectPath& path, Bytes& body);
    /// The body of a root file as fillCardFiles shows it (`name` in lower case).
    Bytes rootFileBody(const scframework::datamodel::CardApplication& app, const std::string& name,
                       const scframework::datamodel::FileEntry& file, const CardFileFill& fill);
    /// The body of a file of a directory as fillCardFiles shows it; false for a file it leaves out.
    bool directoryFileBody(const scframework::datamodel::CardApplication& app, const std::string& dirName,
                           const scframework::datamodel::DirectoryEntry& dir, const std::string& name,
                           const scframework::datamodel::FileEntry& file, bool virtualFileSystem, Bytes& body);

protected:
    bool m_bSsoCapable = false;
    bool m_bPinPacketSupported = false;
    std::unique_ptr<scframework::iso7816::SCardReader> m_pReader;
    std::unique_ptr<scframework::card::CardServiceInterface> m_pCardService;
    CacheManager* m_pCacheManager = nullptr;
    /// The container map as this card object last saw it, for when the shared cache cannot be had.
    std::vector<unsigned char> m_containerMapCopy;
    bool m_bDerivedDataShared = true;
    std::unique_ptr<SmApduStackMgr> m_pSmStackMgr;
    std::unique_ptr<FileSystem> m_pFileSystem;
    bool m_bValid = false;

private:
    /// Certificate files created and not yet written: name -> the key id of their container.
    std::map<std::string, Bytes> m_pendingCertificateFiles;
    const MinidriverSettings* m_pSettings;
    CancelHookHolder* m_pCancelHook = nullptr;  // used only by the thread that runs the PIN operation
    /// The reader's event counter and the card's ATR when this object was made, before anything was read from
    /// the card (a swap while it is built is then seen at the next call); not bound without a card.
    bool m_bInsertionBound = false;
    uint32_t m_insertionCounter = 0;
    Bytes m_insertionAtr;
    uint32_t m_maxContainers = 20;
};

}  // namespace tessel::minidriver
