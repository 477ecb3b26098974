// The card object behind every minidriver entry point: the operations the entry points call, each
// answering a PC/SC status code (0 on success).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Minidriver.h"
#include "platform/WinTypes.h"
#include "scframework/core/IntBuffer.h"

namespace scframework::core {
class ProtectedBuffer;
}
namespace scframework::crypto {
class Key;
}
namespace scframework::datamodel {
class Credential;
}  // namespace scframework::datamodel
namespace scframework::iso7816 {
class ApduStack;
class SCardReader;
}  // namespace scframework::iso7816

namespace tessel::minidriver {

class CacheManager;
class CancelHookHolder;
class ContextStore;
class SmartcardSmStackCreatorInterface;

using ByteBuffer = scframework::core::IntBuffer<unsigned char>;

/// One key container of the card profile, as the entry points read it.
struct SmartcardContainer
{
    uint8_t index = 0;
    char label[40] = {};  // zero-padded; the naming rules read its first 39 characters
    uint8_t flags = 0;    // bit 0 valid, bit 1 default container
    uint32_t keySpec = 0;
    uint32_t keySize = 0;  // bits
    uint8_t pinId = 0;
    uint8_t altPinId = 0xFF;
    std::vector<unsigned char> keyId;
    std::vector<unsigned char> secondId;
    uint8_t computeSignature = 0;
    uint8_t secureMessaging = 0;
    uint32_t mechanismOverride = 0;
};

/// The retry and usage counters of a credential.
struct CredentialStateInfo
{
    uint8_t maxTries = 0;
    uint8_t triesLeft = 255;  // 0 blocked, 255 unknown
    uint16_t maxUsage = 0xFFFF;
    uint16_t usageLeft = 0xFFFF;
    uint32_t lifeCycle = 6;
};

/// The card-service capability record the card model reports.
struct CardFeatures
{
    bool keyGeneration = false;
    bool certificateCompression = false;
};

using CredentialMap = std::map<uint8_t, scframework::datamodel::Credential*>;

class SmartcardInterface
{
public:
    virtual ~SmartcardInterface() = default;

    virtual DWORD getCardIdentifier(ByteBuffer& out) = 0;
    virtual DWORD getCardSerialNumber(ByteBuffer& out) = 0;
    virtual DWORD getCacheFileContent(ByteBuffer& out) = 0;
    virtual DWORD getCardAppsContent(ByteBuffer& out) = 0;
    virtual DWORD reservedOperationA() = 0;
    virtual DWORD reservedOperationB() = 0;
    // The operations on the minidriver files get the store of the context that calls them (its files and
    // containers), for the call only: the card object reads and fills it but keeps no reference to it.
    virtual DWORD buildCMapFile(const ContextStore& store, ByteBuffer& out) = 0;
    virtual DWORD addCardFiles(ContextStore& store) = 0;
    virtual DWORD addCertificateFiles(ContextStore& store) = 0;
    virtual DWORD createDirectory(std::string dirName, DWORD accessCondition) = 0;
    virtual DWORD deleteDirectory(std::string dirName) = 0;
    virtual DWORD createFile(const ContextStore& store, std::string dirName, std::string fileName, DWORD initialSize,
                             DWORD accessCondition) = 0;
    virtual DWORD deleteFile(const ContextStore& store, std::string dirName, std::string fileName) = 0;
    virtual DWORD readFile(const ContextStore& store, std::string dirName, std::string fileName, ByteBuffer& out) = 0;
    virtual DWORD writeFile(ContextStore& store, std::string dirName, std::string fileName, const ByteBuffer& data) = 0;
    virtual DWORD generateContainerKey(uint8_t index, DWORD keySpec, DWORD keySize, uint8_t pinId, std::string& name,
                                       std::vector<unsigned char>& keyId) = 0;
    virtual DWORD importContainerKey(uint8_t index, DWORD keySpec, DWORD keySize, uint8_t pinId,
                                     const scframework::crypto::Key* key, std::string& name,
                                     std::vector<unsigned char>& keyId) = 0;
    virtual DWORD deleteContainer(uint8_t index, DWORD keySpec, const std::vector<unsigned char>& keyId) = 0;
    virtual DWORD getRemainingAttempts(const scframework::datamodel::Credential* credential,
                                       CredentialStateInfo& state) = 0;
    virtual DWORD authenticateFromCache(const scframework::datamodel::Credential* credential, bool& authenticated,
                                        bool verifyWithCachedPin) = 0;
    virtual DWORD authenticate(const scframework::datamodel::Credential* credential,
                               const scframework::core::ProtectedBuffer* pin, DWORD* triesLeft, bool useSuppliedData,
                               ByteBuffer* out1, ByteBuffer* out2, bool flag) = 0;
    virtual DWORD deauthenticate(const scframework::datamodel::Credential* credential) = 0;
    virtual DWORD changePin(const scframework::datamodel::Credential* credential,
                            const scframework::core::ProtectedBuffer* currentPin,
                            const scframework::core::ProtectedBuffer* newPin, DWORD* triesLeft) = 0;
    virtual DWORD unblockPin(const scframework::datamodel::Credential* credential,
                             const scframework::core::ProtectedBuffer* newPin, DWORD* triesLeft) = 0;
    /// Where the prompt that runs one of the PIN operations above on a thread of its own can cancel it: the card
    /// object places the reader's abort there while the PIN pad works. Set by that thread around the operation;
    /// null: no prompt is waiting.
    virtual void setCancelHookHolder(CancelHookHolder*) {}
    virtual DWORD getChallenge(std::vector<unsigned char>& challenge) = 0;
    virtual DWORD computeChallengeResponse(const scframework::core::ProtectedBuffer& key,
                                           const std::vector<unsigned char>& challenge,
                                           std::vector<unsigned char>& response) = 0;
    virtual DWORD getContainerInfo(const std::vector<unsigned char>& keyId, ByteBuffer& out) = 0;
    /// Follows a container map file that the host writes: containers it renames get key ids after their new
    /// names, containers it adds are entered in the context.
    virtual DWORD updateContainerMap(ContextStore& store, const std::vector<unsigned char>& body) = 0;
    virtual DWORD updateContainerGuidKeyId(uint8_t index, const std::vector<unsigned char>& oldKeyId,
                                           const std::vector<unsigned char>& newKeyId, const std::string& name) = 0;
    virtual DWORD createContainer(uint8_t index, const std::vector<unsigned char>& keyId, const std::string& name) = 0;
    virtual DWORD getFreeSpaceBytes(DWORD& out) = 0;
    virtual DWORD getContainerCount(DWORD& out) = 0;
    virtual DWORD getMaxContainerCount(DWORD& out) = 0;
    virtual DWORD getKeySizes(DWORD keySpec, PCARD_KEY_SIZES out) = 0;
    virtual DWORD signData(const std::vector<unsigned char>& keyId, DWORD mechanism, bool computeSignature,
                           bool secureMessaging, bool onCard, bool virtualPin, const ByteBuffer& data,
                           ByteBuffer& out) = 0;
    virtual DWORD decryptData(const std::vector<unsigned char>& keyId, bool secureMessaging, const ByteBuffer& input,
                              ByteBuffer& out, int paddingKind, int hashType) = 0;
    virtual DWORD constructDHAgreement(const std::vector<unsigned char>& keyId, bool secureMessaging,
                                       const ByteBuffer& peerPoint, ByteBuffer& secret) = 0;
    virtual DWORD getContainerProperty(const std::vector<unsigned char>& keyId, ByteBuffer& out) = 0;
    virtual DWORD getContainerList(std::vector<SmartcardContainer>& out, int flag) = 0;
    virtual CredentialMap getCredentialMap(bool withBiometric) = 0;
    virtual size_t getChallengeLength() = 0;
    /// Fills the context's file store (and its shared tree) with the card's minidriver files.
    virtual DWORD initFileSystem(ContextStore& store) = 0;
    virtual void setHandles(SCARDCONTEXT hContext, SCARDHANDLE hCard) = 0;
    virtual scframework::iso7816::ApduStack* getApduStack() = 0;
    virtual bool hasRootCertificates() = 0;
    virtual bool isSmSessionOpen() = 0;
    virtual bool isValid() = 0;
    virtual bool isBiometricEnabled() = 0;
    virtual bool isPinSubstitutedWithBio() = 0;
    virtual bool isSsoEnabled() = 0;
    virtual bool useCertKeyUsageForKeySpec() = 0;
    virtual DWORD getCredentialIds(uint8_t pinId, uint8_t& credentialId, uint8_t& altCredentialId) = 0;
    virtual DWORD getCardFeatures(CardFeatures& out) = 0;
    virtual void buildContainerLabel(std::string& out, const std::string& label) = 0;
    virtual void copyKeyId(std::vector<unsigned char>& out, const std::vector<unsigned char>& keyId) = 0;
    virtual bool getPresetContainerInfo(const std::vector<unsigned char>& keyId, uint8_t& index, DWORD& keySpec,
                                        uint8_t& flags) = 0;
    virtual std::shared_ptr<SmartcardSmStackCreatorInterface> getSmStackCreator() = 0;
    virtual std::shared_ptr<SmartcardSmStackCreatorInterface> getSecondaryStackCreator() = 0;
    virtual bool isPinPacket(const BYTE* data, DWORD length) = 0;
    virtual bool extractPinPacket(const BYTE* data, DWORD length, DWORD& pinId, DWORD& secondPinId,
                                  scframework::core::ProtectedBuffer* pin, bool& flag) = 0;
    virtual void serializeCardProfile(ByteBuffer& out) = 0;
    virtual void removeReaderFromCache() = 0;
    /// False once the reader no longer holds the insertion of the card this object was built for (the card taken
    /// out, swapped, the reader or the service gone): nothing this object keeps of its card may answer then.
    /// True while it does, and for an object that cannot tell (built without a card).
    virtual bool isBuiltForCardInReader() { return true; }
    /// The card object's capability flags: single sign-on and vendor PIN packets (none by default).
    virtual bool isSsoCapable() const { return false; }
    virtual bool isPinPacketCapable() const { return false; }
};

}  // namespace tessel::minidriver
