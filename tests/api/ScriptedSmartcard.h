// A card object of the tests' own: a small file system in memory, with counters of card accesses.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/card/SmartcardInterface.h"
#include "minidriver/context/ContextStore.h"
#include "platform/StatusCodes.h"
#include "scframework/datamodel/Credential.h"

namespace scframework::platform {
class ScriptedPcsc;
}

namespace tessel::minidriver::test {

/// The key-container side of the scripted card: what the container functions asked for and what the
/// card answers.
struct ScriptedKeys
{
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> publicKeys;  // key id -> SPKI
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> associated;  // key id -> key id
    std::vector<std::string> calls;            // "generate 3", "import 3", "delete 3 <id hex>", "info <id hex>"
    std::vector<unsigned char> generatedSpki;  // the public key a generated key gets
    DWORD generateResult = 0;
    DWORD importResult = 0;
    DWORD deleteResult = 0;
    std::vector<unsigned char> refusedDeletion;  // a key id whose deletion the card refuses for security status
    DWORD infoResult = 0;
    DWORD containerCount = 0;
    int nextKeyId = 0x40;
    /// Out of line: g++ 12 sees a false overread in the inlined comparison of vector keys.
    void setPublicKey(const std::vector<unsigned char>& keyId, const std::vector<unsigned char>& spki);
    void setAssociated(const std::vector<unsigned char>& keyId, const std::vector<unsigned char>& other);
    /// The key handed to the last import (borrowed for the call only; its SPKI is kept).
    std::vector<unsigned char> lastImportedSpki;
};

struct CardFile
{
    DWORD accessCondition;
    std::vector<unsigned char> body;
};

class ScriptedSmartcard : public SmartcardInterface
{
public:
    // The card's files, by "dir/name" ("" for the root); what initFileSystem publishes.
    static std::map<std::string, CardFile>& files();
    static std::vector<SmartcardContainer>& containers();
    static std::atomic<int>& readCount();
    static std::atomic<int>& builtCount();
    static std::atomic<bool>& valid();
    /// The insertion in the reader: a swap of the card counts it up, and an object built for an earlier one is
    /// no longer built for the card in the reader.
    static std::atomic<int>& insertion();
    static DWORD& readResult();
    static ScriptedKeys& keys();
    static std::vector<std::unique_ptr<scframework::datamodel::Credential>>& credentials();  // PIN id i+1
    static CredentialStateInfo& credentialState();
    static bool& pinPacketCapable();
    static bool& ssoCapable();

    ScriptedSmartcard() : m_insertion(insertion()) { ++builtCount(); }

    DWORD getCardIdentifier(ByteBuffer& out) override;

    // The card's PINs and keys: a user PIN (id 1), an administrator key (id 2, triple-DES challenge and
    // response) and a security officer's PIN (id 3); an RSA key-exchange key (container 0), an ECDSA P-256 key
    // (container 1) and an ECDH P-256 key (container 2).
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
    DWORD getChallenge(std::vector<unsigned char>& challenge) override;
    DWORD computeChallengeResponse(const scframework::core::ProtectedBuffer& key,
                                   const std::vector<unsigned char>& challenge,
                                   std::vector<unsigned char>& response) override;
    DWORD getContainerInfo(const std::vector<unsigned char>& keyId, ByteBuffer& out) override;
    DWORD getKeySizes(DWORD keySpec, PCARD_KEY_SIZES out) override;
    DWORD signData(const std::vector<unsigned char>& keyId, DWORD mechanism, bool computeSignature,
                   bool secureMessaging, bool onCard, bool virtualPin, const ByteBuffer& data,
                   ByteBuffer& out) override;
    DWORD decryptData(const std::vector<unsigned char>& keyId, bool secureMessaging, const ByteBuffer& input,
                      ByteBuffer& out, int paddingKind, int hashType) override;
    DWORD constructDHAgreement(const std::vector<unsigned char>& keyId, bool secureMessaging,
                               const ByteBuffer& peerPoint, ByteBuffer& secret) override;
    CredentialMap getCredentialMap(bool withBiometric) override;
    DWORD initFileSystem(ContextStore& store) override
    {
        for (const auto& [path, file] : files()) {
            const size_t slash = path.find('/');
            const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
            const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
            if (!dir.empty()) store.addDirectory(dir, UserCreateDeleteDirAc);
            // Bodies stay empty in the store: the first read goes to the card.
            store.addFile(dir, name, file.accessCondition, nullptr, 0);
        }
        return 0;
    }
    DWORD readFile(const ContextStore&, std::string dir, std::string name, ByteBuffer& out) override
    {
        ++readCount();
        if (readResult()) return readResult();
        auto it = files().find(dir.empty() ? name : dir + "/" + name);
        if (it == files().end()) return SCARD_E_FILE_NOT_FOUND;
        out = ByteBuffer(it->second.body);
        return 0;
    }
    DWORD writeFile(ContextStore&, std::string dir, std::string name, const ByteBuffer& data) override
    {
        files()[dir.empty() ? name : dir + "/" + name].body = data.toVector();
        return 0;
    }
    DWORD createFile(const ContextStore&, std::string dir, std::string name, DWORD, DWORD ac) override
    {
        files()[dir.empty() ? name : dir + "/" + name] = {ac, {}};
        return 0;
    }
    DWORD deleteFile(const ContextStore&, std::string dir, std::string name) override
    {
        files().erase(dir.empty() ? name : dir + "/" + name);
        return 0;
    }
    DWORD createDirectory(std::string, DWORD) override { return 0; }
    DWORD deleteDirectory(std::string) override { return 0; }
    DWORD getContainerList(std::vector<SmartcardContainer>& out, int) override
    {
        out = containers();
        return 0;
    }
    bool isValid() override { return valid(); }
    bool isBuiltForCardInReader() override { return m_insertion == insertion(); }

    // Everything else is not used by these tests.
    DWORD getCardSerialNumber(ByteBuffer& out) override
    {
        out.assign(reinterpret_cast<const unsigned char*>("\x01\x02\x03\x04\x05\x06\x07\x08"), 8);
        return 0;
    }
    DWORD getCacheFileContent(ByteBuffer&) override { return SCARD_E_UNSUPPORTED_FEATURE; }
    DWORD getCardAppsContent(ByteBuffer&) override { return SCARD_E_UNSUPPORTED_FEATURE; }
    DWORD reservedOperationA() override { return 0; }
    DWORD reservedOperationB() override { return 0; }
    DWORD buildCMapFile(const ContextStore&, ByteBuffer&) override { return SCARD_E_UNSUPPORTED_FEATURE; }
    DWORD addCardFiles(ContextStore&) override { return SCARD_E_UNSUPPORTED_FEATURE; }
    DWORD addCertificateFiles(ContextStore&) override { return SCARD_E_UNSUPPORTED_FEATURE; }
    DWORD generateContainerKey(uint8_t index, DWORD, DWORD, uint8_t, std::string& name,
                               std::vector<unsigned char>& keyId) override;
    DWORD importContainerKey(uint8_t index, DWORD, DWORD, uint8_t, const scframework::crypto::Key* key,
                             std::string& name, std::vector<unsigned char>& keyId) override;
    DWORD deleteContainer(uint8_t index, DWORD, const std::vector<unsigned char>& keyId) override;
    DWORD updateContainerMap(ContextStore&, const std::vector<unsigned char>&) override
    {
        return SCARD_E_UNSUPPORTED_FEATURE;
    }
    DWORD updateContainerGuidKeyId(uint8_t, const std::vector<unsigned char>&, const std::vector<unsigned char>&,
                                   const std::string&) override
    {
        return SCARD_E_UNSUPPORTED_FEATURE;
    }
    DWORD createContainer(uint8_t, const std::vector<unsigned char>&, const std::string&) override
    {
        return SCARD_E_UNSUPPORTED_FEATURE;
    }
    DWORD getFreeSpaceBytes(DWORD& out) override
    {
        out = CARD_DATA_VALUE_UNKNOWN;
        return 0;
    }
    DWORD getContainerCount(DWORD& out) override
    {
        out = keys().containerCount;
        return 0;
    }
    DWORD getMaxContainerCount(DWORD& out) override
    {
        out = 20;
        return 0;
    }
    DWORD getContainerProperty(const std::vector<unsigned char>& keyId, ByteBuffer& out) override
    {
        const auto it = keys().associated.find(keyId);
        if (keyId.empty() || it == keys().associated.end() || it->second.empty()) return SCARD_E_INVALID_PARAMETER;
        out = ByteBuffer(it->second);
        return 0;
    }
    size_t getChallengeLength() override { return 8; }
    void setHandles(SCARDCONTEXT, SCARDHANDLE) override {}
    scframework::iso7816::ApduStack* getApduStack() override { return nullptr; }
    bool hasRootCertificates() override { return false; }
    bool isSmSessionOpen() override;
    bool isBiometricEnabled() override { return false; }
    bool isPinSubstitutedWithBio() override { return false; }
    bool isSsoEnabled() override { return ssoCapable(); }
    bool useCertKeyUsageForKeySpec() override { return false; }
    DWORD getCredentialIds(uint8_t, uint8_t&, uint8_t&) override { return SCARD_E_UNSUPPORTED_FEATURE; }
    DWORD getCardFeatures(CardFeatures&) override { return 0; }
    void buildContainerLabel(std::string& out, const std::string& label) override { out = label; }
    void copyKeyId(std::vector<unsigned char>& out, const std::vector<unsigned char>& id) override { out = id; }
    bool getPresetContainerInfo(const std::vector<unsigned char>&, uint8_t&, DWORD&, uint8_t&) override
    {
        return false;
    }
    std::shared_ptr<SmartcardSmStackCreatorInterface> getSmStackCreator() override { return nullptr; }
    std::shared_ptr<SmartcardSmStackCreatorInterface> getSecondaryStackCreator() override { return nullptr; }
    bool isPinPacket(const BYTE*, DWORD) override { return false; }
    bool extractPinPacket(const BYTE*, DWORD, DWORD&, DWORD&, scframework::core::ProtectedBuffer*, bool&) override
    {
        return false;
    }
    void serializeCardProfile(ByteBuffer& out) override { out = ByteBuffer(); }
    void removeReaderFromCache() override {}
    bool isSsoCapable() const override { return ssoCapable(); }
    bool isPinPacketCapable() const override { return pinPacketCapable(); }

private:
    const int m_insertion;
};

/// What the scripted card remembers across card objects (the card itself), and what tests look at.
struct ScriptedCardState
{
    struct Pin
    {
        std::vector<unsigned char> value;
        int tries = 3;
        int maxTries = 3;
        bool verified = false;
    };
    std::map<uint8_t, Pin> pins;  // by PIN id
    std::vector<unsigned char> challenge;
    std::vector<unsigned char> cardId;
    DWORD deauthenticateResult = 0;
    DWORD signResult = 0;
    // The last signature request.
    DWORD lastMechanism = 0;
    std::vector<unsigned char> lastSignInput;
    bool lastComputeSignature = false;
    int lastPaddingKind = -1;
    int lastHashType = -1;
    // What decryptData answers instead of decrypting, when set.
    std::vector<unsigned char> decryptAnswer;
    bool useDecryptAnswer = false;
    std::vector<unsigned char> signAnswer;
    bool useSignAnswer = false;
    int authenticateCalls = 0;
    bool emptyCredentials = false;
    // A secure-messaging session to the card is open.
    bool smSessionOpen = false;
};
ScriptedCardState& scriptedState();

/// The standard PINs and key of the scripted card.
inline const char kUserPin[] = "739146";
inline const char kOfficerPin[] = "58203716";
/// The administrator's 24-byte triple-DES key: 01 02 ... 18.
std::vector<unsigned char> adminKey();
/// The triple-DES (ECB) encryption of an 8-byte challenge: the administrator's response.
std::vector<unsigned char> adminResponse(const std::vector<unsigned char>& key,
                                         const std::vector<unsigned char>& challenge);
/// The DER SubjectPublicKeyInfo of the key of a container (0, 1, 2).
std::vector<unsigned char> publicKeyDer(int container);

/// The factory the tests install.
std::unique_ptr<SmartcardInterface> makeScriptedSmartcard(SCARDCONTEXT, SCARDHANDLE);

/// Adds the card's three key containers (RSA, ECDSA, ECDH; the user PIN guards each) and their certificate
/// files when the key folder holds certificates.
void installStandardContainers();

/// Resets the scripted card to its standard content: cardid, cardcf, cardapps and mscp/cmapfile.
void resetScriptedCard();

/// A new scripted PC/SC, installed as the process's. It is never freed: in a service session the
/// cache manager's reader watchers keep waiting in the PC/SC they started with, so a fixture's
/// PC/SC must outlive the test that made it.
scframework::platform::ScriptedPcsc& freshScriptedPcsc();

}  // namespace tessel::minidriver::test
