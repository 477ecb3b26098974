// The secure-messaging stack manager of one card object: it owns the plain stack and the secure-messaging
// stack built over it, connects the stack's callbacks to the session's shared caches, and asks the user for
// PACE passwords and pairing codes (the helper program's window, its pipe or socket, or the credential
// dialog), one prompt at a time per session.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/UiHelperChannel.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/core/IpcMutex.h"
#include "scframework/iso7816/ApduStack.h"
#include "scframework/sm/PaceStack.h"

namespace tessel::minidriver {

class MinidriverSettings;
class SmCacheView;

/// Makes the secure-messaging stacks of a card.
class SmartcardSmStackCreatorInterface
{
public:
    virtual ~SmartcardSmStackCreatorInterface() = default;
    /// A PACE stack over the plain stack; the creator lends it the configuration (setSmConfiguration).
    virtual std::unique_ptr<scframework::iso7816::ApduStack> createPaceStack(
        scframework::iso7816::ApduStack* lower, scframework::pace::SmConfiguration* configuration) = 0;
    virtual std::unique_ptr<scframework::iso7816::ApduStack> createChipAuthStack(
        scframework::iso7816::ApduStack* lower) = 0;
};

/// The edition's creator: PACE stacks, no chip authentication.
class DefaultSmStackCreator : public SmartcardSmStackCreatorInterface
{
public:
    std::unique_ptr<scframework::iso7816::ApduStack> createPaceStack(
        scframework::iso7816::ApduStack* lower, scframework::pace::SmConfiguration* configuration) override;
    std::unique_ptr<scframework::iso7816::ApduStack> createChipAuthStack(scframework::iso7816::ApduStack*) override
    {
        return nullptr;
    }
};

/// The settings the manager reads, taken once from the minidriver's settings (tests set them directly).
struct SmManagerSettings
{
    bool enableCache = true;
    bool enableDataCache = true;
    bool enableCredentialCache = true;
    bool enableCredentialSMCache = true;
    int paceDomainParameter = 255;
    int paceCredential = 0;
    int32_t entryTimeoutSeconds = 60;
    int32_t requestIntervalSeconds = 10;
    /// A secret: never logged.
    scframework::core::IntBuffer<uint8_t> defaultCanValue;
    int language = 0;
    std::string languageFile;
    /// The process is the logon or the consent user interface, where nobody may be prompted.
    bool noPromptProcess = false;

    static SmManagerSettings from(const MinidriverSettings& settings);
};

/// Time as the prompts see it (tests move it on by hand).
class SmClock
{
public:
    virtual ~SmClock() = default;
    /// Seconds since 1970.
    virtual int64_t nowSeconds() = 0;
    /// A monotonic millisecond count.
    virtual uint64_t nowMs() = 0;
    virtual void sleepMs(DWORD ms) = 0;
};

/// The 770-byte credential request sent to the helper program.
struct CredentialRequest
{
    static constexpr size_t kSize = 770;
    std::array<uint8_t, kSize> bytes{};

    /// kind 0: a PACE password, 1: a pairing code. Texts are cut to 255 bytes.
    static CredentialRequest build(uint8_t transport, const std::string& reader, const std::string& credentialName,
                                   uint8_t kind);
    std::string readerName() const;
    std::string credentialName() const;
};

/// The texts of the credential dialog.
struct CredentialDialogTexts
{
    std::wstring title, mainTitle, label, text;
};

/// The ways to reach the user.
class SmPromptUi
{
public:
    virtual ~SmPromptUi() = default;
    /// The helper program's window ("Tessel Services"); there is none on Linux.
    virtual bool findHelperWindow() = 0;
    /// Hands the request to the helper's window (WM_COPYDATA, dwData 5001).
    virtual bool sendHelperWindowRequest(const CredentialRequest& request) = 0;
    /// The request on the helper's pipe or socket; the reply is read from the same connection.
    virtual scframework::platform::UiHelperResult callHelper(const CredentialRequest& request, uint8_t* reply,
                                                             size_t capacity, size_t& length, DWORD timeoutMs) = 0;
    /// A session other than 0, an unlocked workstation and a visible window station.
    virtual bool dialogAvailable() = 0;
    /// The modal credential dialog; true on OK, with the typed value.
    virtual bool showCredentialDialog(const CredentialDialogTexts& texts,
                                      scframework::core::IntBuffer<uint8_t>& value) = 0;
};

/// The real clock and the real user interface of this platform.
std::unique_ptr<SmClock> createSystemClock();
std::unique_ptr<SmPromptUi> createSystemPromptUi(scframework::platform::UiHelperEndpoint endpoint);

/// The cache names of the credential types: 1 "MRZ", 2 "CAN", 3 "PIN", 4 "PUK", 5 "MRZ_INFO", else empty.
std::string paceCredentialName(int credentialType);

/// The helper's reply on the pipe or socket: status (0 a value follows, 1 cancelled), a two-byte big-endian
/// length and the value. False for any other form.
bool parseHelperReply(const uint8_t* reply, size_t length, scframework::core::IntBuffer<uint8_t>& value);
/// The reply the helper sends for a value (empty with cancelled).
std::vector<uint8_t> buildHelperReply(bool cancelled, const uint8_t* value, size_t length);

class SmApduStackMgr
{
public:
    static constexpr const char* kPromptMutexName = "Tessel_SM_UI_Prompt_Mutex";

    SmApduStackMgr(std::string readerName, SmCacheView* cache, std::unique_ptr<scframework::iso7816::ApduStack> plain,
                   int stackKind, bool secureMessaging, SmartcardSmStackCreatorInterface* creator,
                   std::vector<uint8_t> aid, SmManagerSettings settings, SmClock* clock = nullptr,
                   SmPromptUi* ui = nullptr);
    ~SmApduStackMgr();
    SmApduStackMgr(const SmApduStackMgr&) = delete;
    SmApduStackMgr& operator=(const SmApduStackMgr&) = delete;

    scframework::iso7816::ApduStack* getApduStack();
    std::unique_ptr<scframework::iso7816::ApduStack> buildPaceSMStack();
    std::unique_ptr<scframework::iso7816::ApduStack> buildChipAuthSMStack();

    bool promptPaceCredential(int credentialType, std::vector<uint8_t>& value, scframework::iso7816::ApduStack* lower);
    bool promptPairingCode(std::vector<uint8_t>& value, scframework::iso7816::ApduStack* lower);
    void storeSmKeys(int encType, const std::vector<uint8_t>& encKey, int macType, const std::vector<uint8_t>& macKey);
    /// Pairing data of chip authentication: the name (the card's identifier as hexadecimal text) goes to the
    /// reader's "sICC" entry, the data to the user's credential store under that name, kept for the machine.
    /// A name that is not plain hexadecimal text stores nothing: it comes from the card.
    void storePersistentData(const std::string& name, const std::vector<uint8_t>& data);
    /// The generic credential of the target name into data (cleared first); false for an empty name, a failed
    /// read or an empty value.
    bool readStoredCredential(const std::string& target, std::vector<uint8_t>& data);
    /// Deletes the generic credential of the target name; false for an empty name or a failed delete.
    bool deleteStoredCredential(const std::string& target);

    scframework::pace::SmConfiguration& configuration() { return m_configuration; }
    int64_t lastPromptTime() const { return m_lastPrompt; }

private:
    bool prompt(int credentialType, bool pairing, std::vector<uint8_t>& value, scframework::iso7816::ApduStack* lower);
    /// The cached credential, else the configured CAN (or its refusal); none when the user must be asked.
    std::optional<bool> answerWithoutPrompt(int credentialType, bool pairing, const std::string& name,
                                            std::vector<uint8_t>& value);
    /// The asking, with the prompt mutex held (held is cleared once it is released): the helper window, else
    /// the helper's pipe, else the dialog. A result ends the prompt; none: nobody answered.
    std::optional<bool> askWhileHeld(bool pairing, const std::string& name, std::vector<uint8_t>& value,
                                     scframework::iso7816::ApduStack* lower, bool& held);
    /// The helper window answers through the cache while the card stays present.
    bool askHelperWindow(bool pairing, const std::string& name, const CredentialRequest& request,
                         std::vector<uint8_t>& value, scframework::iso7816::ApduStack* lower, bool& held);
    /// The helper's pipe; true when it gave a credential.
    bool askHelperPipe(CredentialRequest& request, std::vector<uint8_t>& value, bool& held);
    /// The credential dialog; true when something was typed (it is then also cached).
    bool askDialog(bool pairing, const std::string& name, std::vector<uint8_t>& value, bool& held);
    void releasePrompt(bool& held);
    bool cardPresent(scframework::iso7816::ApduStack* lower);
    void unlockPrompt();

    SmCacheView* m_pCache;
    SmartcardSmStackCreatorInterface* m_pCreator;
    std::unique_ptr<scframework::iso7816::ApduStack> m_pPlain;
    std::unique_ptr<scframework::core::IPCMutex> m_pPromptMutex;
    std::string m_readerName;
    scframework::pace::SmConfiguration m_configuration;
    int64_t m_lastPrompt = 0;
    // The configured CAN went into the run now under way, and whether the card refused it at the token step:
    // a refused CAN is not offered again to this card, whose every command would otherwise run PACE anew with it.
    bool m_bConfiguredCanOffered = false;
    bool m_bConfiguredCanRefused = false;
    std::vector<uint8_t> m_aid;
    SmManagerSettings m_settings;
    std::unique_ptr<SmClock> m_ownClock;
    std::unique_ptr<SmPromptUi> m_ownUi;
    SmClock* m_pClock;
    SmPromptUi* m_pUi;
    // Declared last so that it goes before the plain stack it runs over.
    std::unique_ptr<scframework::iso7816::ApduStack> m_pSmStack;
};

}  // namespace tessel::minidriver
