// The stack manager: stack building, the cache callbacks, and the credential prompts.
#include "minidriver/sm/SmApduStackMgr.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "minidriver/settings/MinidriverSettings.h"
#include "minidriver/sm/SmCacheView.h"
#include "minidriver/ui/Localization.h"
#include "platform/CredentialStore.h"
#include "scframework/core/HostProcess.h"
#include "scframework/core/Logger.h"
#include "scframework/core/StringUtils.h"

namespace tessel::minidriver {

namespace core = scframework::core;
namespace iso7816 = scframework::iso7816;
using Secret = core::IntBuffer<uint8_t>;

namespace {

// Winscard status codes for lost communication data and for a card that was reset. cardPresent()
// accepts both besides success, because they report a disturbed connection rather than an empty
// reader.
constexpr LONG kCommDataLost = static_cast<LONG>(0x8010002F);
constexpr LONG kResetCard = static_cast<LONG>(0x80100068);
// Three bytes of a helper reply are its header, so this buffer takes a value of up to 1021 bytes.
constexpr size_t kReplyCapacity = 1024;
constexpr DWORD kPipeTimeoutMs = 3000;
constexpr DWORD kPollMs = 250;
// A card identifier as the chip-authentication stack names its pairing data: up to 64 bytes in hexadecimal.
constexpr size_t kMaxPairingNameDigits = 128;

core::Logger* logger()
{
    return core::g_pLogger.get();
}

// Copies at most 255 bytes and writes no terminator. The target field must be 256 bytes wide and
// zero beforehand, since textAt() finds the end of the text by its first zero byte. Longer text is
// cut without notice.
void copyText(uint8_t* field, const std::string& text)
{
    const size_t n = std::min<size_t>(text.size(), 255);
    std::memcpy(field, text.data(), n);
}

// Stops at the first zero byte or after 255 bytes, so a field without a terminator cannot run on
// into the next one.
std::string textAt(const uint8_t* field)
{
    size_t n = 0;
    while (n < 255 && field[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

/// The pairing data's name is the card's identifier in hexadecimal: the bytes, or nothing when the name is
/// anything else. The name also names a credential of the user, so it is held to plain digits: a card cannot
/// reach the credentials of the caches, the helper or another program under a name of its choosing.
bool pairingIdentifier(const std::string& name, std::vector<unsigned char>& id)
{
    // Cleared before the checks, so a refused name leaves no identifier from an earlier call.
    // "04A1" gives the two bytes 04 A1, while "04A" is refused for its odd length and 130 digits
    // for exceeding 128.
    id.clear();
    if (name.empty() || name.size() > kMaxPairingNameDigits || name.size() % 2 != 0) return false;
    for (char c : name)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    id = core::hexToBytes(name);
    return !id.empty();
}

/// Moves a secret into the caller's plain vector; the source is wiped.
void handOut(Secret& secret, std::vector<uint8_t>& value)
{
    // The old content is wiped first because assign() may move to a new allocation and release the
    // old one with its bytes intact.
    core::secureZero(value.data(), value.size());
    value.assign(secret.data(), secret.data() + secret.size());
    secret.clear();
}

/// The secure-messaging session kept in the cache under the reader's name: its keys (stored through
/// storeKeys, which the stack kind gives) and its counters.
void cacheSmSession(iso7816::SmStackLayer* sm, SmCacheView* cache, const std::string& reader,
                    iso7816::SmKeysSetter storeKeys)
{
    // The callbacks hold the cache as a bare pointer, so the cache must outlive the stack. The
    // reader's name is captured as a copy, which keeps the callbacks independent of the caller's
    // string.
    sm->setSmKeysCallbacks(
        {[cache, reader](int& encType, std::vector<uint8_t>& encKey, int& macType, std::vector<uint8_t>& macKey) {
             cache->getSMKeys(reader, encType, encKey, macType, macKey);
         },
         std::move(storeKeys)});
    sm->setSmParametersCallbacks(
        {[cache, reader](bool& valid, std::vector<uint8_t>& ssc, std::vector<uint8_t>& chaining) {
             cache->getSMParameters(reader, valid, ssc, chaining);
         },
         [cache, reader](bool valid, const std::vector<uint8_t>& ssc, const std::vector<uint8_t>& chaining) {
             cache->setSMParameters(reader, valid, ssc, chaining);
         }});
}

// Uses two time sources: wall-clock seconds for the interval between prompts, and a steady
// millisecond counter for measuring a wait. A change of the system time therefore neither shortens
// nor extends a wait in progress.
class SystemClock : public SmClock
{
public:
    int64_t nowSeconds() override
    {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    uint64_t nowMs() override
    {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }
    void sleepMs(DWORD ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

std::unique_ptr<SmClock> createSystemClock()
{
    return std::make_unique<SystemClock>();
}

std::unique_ptr<iso7816::ApduStack> DefaultSmStackCreator::createPaceStack(
    iso7816::ApduStack* lower, scframework::pace::SmConfiguration* configuration)
{
    auto stack = std::make_unique<scframework::pace::PaceStack>(lower);
    stack->setSmConfiguration(configuration);
    return stack;
}

// Takes a snapshot of the settings, so later changes to them do not reach a manager that has
// already been built.
SmManagerSettings SmManagerSettings::from(const MinidriverSettings& settings)
{
    SmManagerSettings out;
    out.enableCache = settings.getEnableCache();
    out.enableDataCache = settings.readCardKeyBool(L"EnableDataCache", settings.configuration().EnableDataCache);
    out.enableCredentialCache = settings.getEnableCredentialCache();
    out.enableCredentialSMCache = settings.getEnableCredentialSMCache();
    out.paceDomainParameter = settings.configuration().PaceDomainParameter.value();
    out.paceCredential = settings.getPaceCredential();
    out.entryTimeoutSeconds = settings.getCredentialSMEntryTimeout();
    out.requestIntervalSeconds = settings.getCredentialSMRequestInterval();
    // The configured CAN passes through an ordinary string, which does not wipe itself. It is
    // copied into the wiping buffer and the string is then overwritten.
    std::string can = settings.getDefaultCANValue();
    out.defaultCanValue.assign(reinterpret_cast<const uint8_t*>(can.data()), can.size());
    core::secureZero(can.data(), can.size());
    out.language = settings.getLanguage();
    out.languageFile = settings.getLanguageFile();
    // In the logon and consent processes the stacks get no prompt callbacks. They can still take
    // passwords and session keys from the cache.
    out.noPromptProcess = core::isLogonUIProcess() != 0 || core::isConsentProcess() != 0;
    return out;
}

// The name serves as the cache key, as the name in the helper request and as the catalogue key of
// the dialog's label, so changing one here affects all three. An unknown type gives an empty name.
std::string paceCredentialName(int credentialType)
{
    switch (credentialType) {
        case 1:
            return "MRZ";
        case 2:
            return "CAN";
        case 3:
            return "PIN";
        case 4:
            return "PUK";
        case 5:
            return "MRZ_INFO";
        default:
            return {};
    }
}

// Lays out a fixed record: tag at 0, transport at 256, reader at 257, credential name at 513 and
// kind at 769. Each text field is 256 bytes, so 257 + 256 = 513 and 513 + 256 = 769. Transport is
// 0 for the helper window and 1 for the pipe; kind is 1 for a pairing code and 0 for a PACE
// password.
CredentialRequest CredentialRequest::build(uint8_t transport, const std::string& reader,
                                           const std::string& credentialName, uint8_t kind)
{
    CredentialRequest r;
    copyText(r.bytes.data(), "CREDENTIAL_REQUEST");
    r.bytes[256] = transport;
    copyText(r.bytes.data() + 257, reader);
    copyText(r.bytes.data() + 513, credentialName);
    r.bytes[769] = kind;
    return r;
}

std::string CredentialRequest::readerName() const
{
    return textAt(bytes.data() + 257);
}

std::string CredentialRequest::credentialName() const
{
    return textAt(bytes.data() + 513);
}

// A reply is a status byte, a big-endian 16-bit length and exactly that many value bytes. For
// example, 00 00 06 and six bytes make a length of 9, and 9 - 3 = 6 is accepted; a missing or
// extra byte is refused.
bool parseHelperReply(const uint8_t* reply, size_t length, Secret& value)
{
    value.clear();
    if (length < 3 || reply[0] > 1) return false;
    const size_t n = (static_cast<size_t>(reply[1]) << 8) | reply[2];
    if (n != length - 3) return false;
    // A cancelled entry is a well-formed reply, so it returns true with an empty value. Callers
    // must also test the value for emptiness.
    if (reply[0] == 1) return n == 0;
    value.assign(reply + 3, n);
    return true;
}

// The counterpart of parseHelperReply(). A length of 300 is 0x012C and gives the header 00 01 2C.
// A value over 65535 bytes does not fit the length field and is answered as a cancellation.
std::vector<uint8_t> buildHelperReply(bool cancelled, const uint8_t* value, size_t length)
{
    if (cancelled || length > 0xFFFF) return {1, 0, 0};
    std::vector<uint8_t> out{0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    out.insert(out.end(), value, value + length);
    return out;
}

SmApduStackMgr::SmApduStackMgr(std::string readerName, SmCacheView* cache, std::unique_ptr<iso7816::ApduStack> plain,
                               int stackKind, bool secureMessaging, SmartcardSmStackCreatorInterface* creator,
                               std::vector<uint8_t> aid, SmManagerSettings settings, SmClock* clock, SmPromptUi* ui)
    : m_pCache(cache),
      m_pCreator(creator),
      m_pPlain(std::move(plain)),
      m_readerName(std::move(readerName)),
      m_aid(std::move(aid)),
      m_settings(std::move(settings)),
      m_pClock(clock),
      m_pUi(ui)
{
    // Starting values that buildPaceSMStack() may replace. 255 stands for no chosen domain
    // parameter, and the same number in the settings leaves this field alone.
    m_configuration.credentialType = 0;
    m_configuration.domainParameterId = 255;
    // A clock or prompt UI passed in is borrowed and must outlive the manager. A null one is
    // replaced by a system object that the manager owns.
    if (!m_pClock) {
        m_ownClock = createSystemClock();
        m_pClock = m_ownClock.get();
    }
    if (!m_pUi) {
        m_ownUi = createSystemPromptUi(scframework::platform::defaultUiHelperEndpoint());
        m_pUi = m_ownUi.get();
    }
    // Without secure messaging there is neither a prompt mutex nor a secure stack, and
    // getApduStack() then hands out the plain one.
    if (!secureMessaging) return;
    // The mutex is bound to the cache's session number, so the processes of one session take turns
    // at prompting. Without a cache, 0xFFFFFFFF takes the place of that number.
    m_pPromptMutex = std::make_unique<core::IPCMutex>(kPromptMutexName, m_pCache ? m_pCache->sessionId() : 0xFFFFFFFFu);
    m_pSmStack = stackKind == 4 ? buildChipAuthSMStack() : buildPaceSMStack();
}

// The secure stack was built on a bare pointer to the plain stack, so it has to be destroyed
// first.
SmApduStackMgr::~SmApduStackMgr()
{
    m_pSmStack.reset();
    m_pPlain.reset();
}

// The manager keeps ownership of the returned stack. The plain stack is also the answer when
// secure messaging was wanted but no creator was given or it returned null.
iso7816::ApduStack* SmApduStackMgr::getApduStack()
{
    return m_pSmStack ? m_pSmStack.get() : m_pPlain.get();
}

// Fills the configuration in rising order of precedence: built-in CAN and the application
// identifier, then the cached EF.CardAccess, then explicit settings. This happens before the
// creator receives the configuration's address. The callbacks capture this manager, so it must not
// be moved or destroyed while the stack is in use.
std::unique_ptr<iso7816::ApduStack> SmApduStackMgr::buildPaceSMStack()
{
    m_configuration.credentialType = iso7816::SM_CREDENTIAL_CAN;
    m_configuration.aid = m_aid;
    if (m_settings.enableCache && m_settings.enableDataCache && m_pCache) {
        std::vector<uint8_t> cardAccess;
        const LONG rc = m_pCache->getData(m_readerName, "EF_CARD_ACCESS", cardAccess);
        core::logTrace(logger(), L"CacheManager::getData %hs (return = 0x%08X)", "EF_CARD_ACCESS",
                       static_cast<unsigned>(rc));
        if (rc == 0) m_configuration.cardAccess = cardAccess;
    }
    if (m_settings.paceDomainParameter != 255) m_configuration.domainParameterId = m_settings.paceDomainParameter;
    if (m_settings.paceCredential != 0) m_configuration.credentialType = m_settings.paceCredential;
    if (!m_pCreator) return nullptr;
    std::unique_ptr<iso7816::ApduStack> stack = m_pCreator->createPaceStack(m_pPlain.get(), &m_configuration);
    // The callbacks can be attached only to a stack that implements SmStackLayer. Another kind of
    // stack is returned as it is, without prompts or caching.
    auto* sm = dynamic_cast<iso7816::SmStackLayer*>(stack.get());
    if (!sm) return stack;
    if (!m_settings.noPromptProcess) {
        sm->setCredentialProvider([this](int type, std::vector<uint8_t>& value, iso7816::ApduStack* lower) {
            core::logTrace(logger(), L"SmApduStackMgr::buildPaceSMStack Prompt credential\n");
            return promptPaceCredential(type, value, lower);
        });
    }
    // A refusal counts against the configured CAN only if that CAN was the one last offered.
    // Passwords taken from the cache clear the offered flag, so their refusal does not rule out
    // the configured value.
    sm->setPasswordRefusedCallback([this](int type) {
        if (type != iso7816::SM_CREDENTIAL_CAN || !m_bConfiguredCanOffered) return;
        m_bConfiguredCanOffered = false;
        m_bConfiguredCanRefused = true;
        core::logInfo(logger(), L"SmApduStackMgr - the card refused the configured CAN; it is not offered again\n");
    });
    if (!m_pCache) return stack;
    SmCacheView* cache = m_pCache;
    const std::string reader = m_readerName;
    if (m_settings.enableCredentialCache) {
        sm->setCredentialCacheCallbacks(
            {[this, cache, reader](int type, std::vector<uint8_t>& value) {
                 core::logTrace(logger(), L"SmApduStackMgr::buildPaceSMStack Fetching credential from cache\n");
                 Secret secret;
                 const LONG rc = cache->getCredential(reader, paceCredentialName(type), secret);
                 core::logTrace(logger(), L"CacheManager::getCredential (return = 0x%08X)", static_cast<unsigned>(rc));
                 // This password comes from the cache, so a refusal that follows must not be
                 // charged to the configured CAN.
                 if (rc == 0 && !secret.empty()) m_bConfiguredCanOffered = false;
                 if (rc == 0) handOut(secret, value);
             },
             [cache, reader](int type, const std::vector<uint8_t>& value) {
                 core::logTrace(logger(), L"SmApduStackMgr::buildPaceSMStackStoring credential in cache\n");
                 // Passwords stay in the session's memory; none is kept for the machine.
                 const LONG rc = cache->addCredential(reader, paceCredentialName(type), Secret(value), false);
                 core::logTrace(logger(), L"CacheManager::addCredential (return = 0x%08X)", static_cast<unsigned>(rc));
             }});
    }
    // PACE keys go through storeSmKeys(), which stores EF.CardAccess along with them. The
    // chip-authentication stack has no such data and writes its keys straight to the cache.
    if (m_settings.enableCredentialSMCache) {
        cacheSmSession(sm, cache, reader,
                       [this](int encType, const std::vector<uint8_t>& encKey, int macType,
                              const std::vector<uint8_t>& macKey) { storeSmKeys(encType, encKey, macType, macKey); });
    }
    return stack;
}

std::unique_ptr<iso7816::ApduStack> SmApduStackMgr::buildChipAuthSMStack()
{
    if (!m_pCreator) return nullptr;
    std::unique_ptr<iso7816::ApduStack> stack = m_pCreator->createChipAuthStack(m_pPlain.get());
    auto* sm = dynamic_cast<iso7816::SmStackLayer*>(stack.get());
    if (!sm) return stack;
    if (!m_settings.noPromptProcess) {
        sm->setPairingCodeProvider([this](std::vector<uint8_t>& value, iso7816::ApduStack* lower) {
            core::logTrace(logger(), L"Prompt credential\n");
            return promptPairingCode(value, lower);
        });
    }
    if (!m_pCache) return stack;
    SmCacheView* cache = m_pCache;
    const std::string reader = m_readerName;
    if (m_settings.enableCredentialCache) {
        // Loading wipes the output before checking the name, so a refused name gives empty data.
        // An accepted identifier is recorded in the cache as "sICC" even if no pairing data is
        // stored for it yet.
        sm->setPersistentStoreCallbacks(
            {[this](const std::string& name, std::vector<uint8_t>& data) {
                 std::vector<unsigned char> id;
                 core::secureZero(data.data(), data.size());
                 data.clear();
                 if (!pairingIdentifier(name, id)) return;
                 const LONG rc = m_pCache->addData(m_readerName, "sICC", id);
                 core::logTrace(logger(), L"CacheManager::addData %hs (return = 0x%08X)", "sICC",
                                static_cast<unsigned>(rc));
                 readStoredCredential(name, data);
             },
             [this](const std::string& name, const std::vector<uint8_t>& data) { storePersistentData(name, data); }});
    }
    if (m_settings.enableCredentialSMCache) {
        cacheSmSession(sm, cache, reader,
                       [cache, reader](int encType, const std::vector<uint8_t>& encKey, int macType,
                                       const std::vector<uint8_t>& macKey) {
                           cache->setSMKeys(reader, encType, encKey, macType, macKey);
                       });
    }
    return stack;
}

// EF.CardAccess is saved when keys are stored, and the next buildPaceSMStack() for this reader can
// then start from the cached copy. Empty data is skipped so that it does not replace a stored
// copy.
void SmApduStackMgr::storeSmKeys(int encType, const std::vector<uint8_t>& encKey, int macType,
                                 const std::vector<uint8_t>& macKey)
{
    if (!m_pCache) return;
    m_pCache->setSMKeys(m_readerName, encType, encKey, macType, macKey);
    if (!m_configuration.cardAccess.empty()) {
        const LONG rc = m_pCache->addData(m_readerName, "EF_CARD_ACCESS", m_configuration.cardAccess);
        core::logTrace(logger(), L"CacheManager::addData %hs (return = 0x%08X)", "EF_CARD_ACCESS",
                       static_cast<unsigned>(rc));
    }
}

void SmApduStackMgr::storePersistentData(const std::string& name, const std::vector<uint8_t>& data)
{
    std::vector<unsigned char> id;
    if (!pairingIdentifier(name, id)) {
        core::logTrace(logger(), L"SmApduStackMgr::storePersistentData refused: not a card identifier\n");
        return;
    }
    if (m_pCache) {
        const LONG rc = m_pCache->addData(m_readerName, "sICC", id);
        core::logTrace(logger(), L"CacheManager::addData %hs (return = 0x%08X)", "sICC", static_cast<unsigned>(rc));
    }
    // With empty data only the identifier is recorded, and a credential already stored under this
    // name stays unchanged.
    if (data.empty()) return;
    // The user's credential store keeps it protected (the Credential Manager, the kernel key ring or an
    // owner-only store); it never goes into the shared cache or a log.
    DWORD error = 0;
    // A failed write is only logged. The caller gets no error, so the pairing data is then simply
    // not found on a later load.
    const bool written = scframework::platform::writeCredential(
        name, data, scframework::platform::CredentialPersistence::LocalMachine, &error);
    core::logTrace(logger(), L"SmApduStackMgr::storePersistentData CredWriteA (Return = 0x%08X)",
                   static_cast<unsigned>(written ? 0 : error));
}

// Returns false both for a credential that cannot be read and for one that is empty. The output is
// wiped first, so old content cannot pass for a result.
bool SmApduStackMgr::readStoredCredential(const std::string& target, std::vector<uint8_t>& data)
{
    core::secureZero(data.data(), data.size());
    data.clear();
    if (target.empty()) return false;
    if (!scframework::platform::readCredential(target, data)) {
        data.clear();
        return false;
    }
    return !data.empty();
}

bool SmApduStackMgr::deleteStoredCredential(const std::string& target)
{
    if (target.empty()) return false;
    return scframework::platform::deleteCredential(target);
}

bool SmApduStackMgr::cardPresent(iso7816::ApduStack* lower)
{
    if (!lower) return false;
    const LONG rc = lower->getActiveStatus();
    return rc == 0 || rc == kCommDataLost || rc == kResetCard;
}

void SmApduStackMgr::unlockPrompt()
{
    core::logTrace(logger(), L"Unlock Tessel_SM_UI_Prompt_Mutex\n");
    m_pPromptMutex->unlock();
}

bool SmApduStackMgr::promptPaceCredential(int credentialType, std::vector<uint8_t>& value, iso7816::ApduStack* lower)
{
    return prompt(credentialType, false, value, lower);
}

bool SmApduStackMgr::promptPairingCode(std::vector<uint8_t>& value, iso7816::ApduStack* lower)
{
    return prompt(0, true, value, lower);
}

// Tries the cheap answers first: no card ends the call, then the cache or configured CAN may
// answer, then the interval may forbid asking. Only after that is the mutex taken and the user
// asked. The result is true only with a value for the caller.
bool SmApduStackMgr::prompt(int credentialType, bool pairing, std::vector<uint8_t>& value, iso7816::ApduStack* lower)
{
    if (!cardPresent(lower)) {
        core::logDebug(logger(), pairing ? L"Card not present during credential prompt\n"
                                         : L" SmApduStackMgr::promptPaceCredential Card not present during "
                                           L"credential prompt\n");
        return false;
    }
    // The cache key of a pairing code includes the reader, as in "PAIRING_CODE_" followed by the
    // reader's name. The helper request uses the bare "PAIRING_CODE" instead, since the record has
    // its own reader field.
    const std::string name = pairing ? "PAIRING_CODE_" + m_readerName : paceCredentialName(credentialType);
    if (const std::optional<bool> known = answerWithoutPrompt(credentialType, pairing, name, value)) return *known;
    const int64_t now = m_pClock->nowSeconds();
    // The limit itself still counts as too early. With an interval of 5 and the last prompt at
    // second 100, a request at 105 is refused and one at 106 goes ahead.
    if (now - m_lastPrompt <= m_settings.requestIntervalSeconds) {
        core::logTrace(logger(), L"Credential already asked in interval\n");
        return false;
    }
    core::logTrace(logger(), L"Lock Tessel_SM_UI_Prompt_Mutex\n");
    // A negative timeout becomes zero before the conversion to the unsigned type, where it would
    // otherwise turn into a very long wait.
    const DWORD entryMs =
        static_cast<DWORD>(m_settings.entryTimeoutSeconds > 0 ? m_settings.entryTimeoutSeconds : 0) * 1000u;
    bool held = m_pPromptMutex && m_pPromptMutex->lock(entryMs);
    if (held) {
        try {
            // The held flag is passed by reference so that the handler below knows whether the
            // mutex was already released when an exception arrives. Unlocking twice would break
            // the pairing with lock().
            if (const std::optional<bool> asked = askWhileHeld(pairing, name, value, lower, held)) return *asked;
        } catch (const std::exception& e) {
            core::logTrace(logger(), L"Exception during credential prompt: %hs", e.what());
            if (held) unlockPrompt();
        }
    }
    // Reached when the mutex was not obtained, an exception was caught or no channel gave an
    // answer. Setting the time here makes these failures start the interval too, so the stack's
    // next attempt does not ask at once.
    m_lastPrompt = m_pClock->nowSeconds();
    if (!value.empty()) core::logInfo(logger(), L"Credential SM found");
    return !value.empty();
}

// An empty optional means that the user has to be asked. A contained true or false is the final
// result of prompt().
std::optional<bool> SmApduStackMgr::answerWithoutPrompt(int credentialType, bool pairing, const std::string& name,
                                                        std::vector<uint8_t>& value)
{
    if (m_pCache) {
        Secret secret;
        const LONG rc = m_pCache->getCredential(m_readerName, name, secret);
        core::logTrace(logger(), L"CacheManager::getCredential (return = 0x%08X)", static_cast<unsigned>(rc));
        if (rc == 0 && !secret.empty()) {
            if (pairing)
                core::logInfo(logger(), L"Credential found in cache\n");
            else
                core::logInfo(logger(), L"Credential (%hs) found in cache\n", name.c_str());
            if (!pairing) m_bConfiguredCanOffered = false;
            handOut(secret, value);
            return true;
        }
    }
    if (pairing || credentialType != iso7816::SM_CREDENTIAL_CAN || m_settings.defaultCanValue.empty())
        return std::nullopt;
    // Returning false rather than an empty optional ends the request without asking the user. A
    // CAN found in the cache is still used, because the cache is consulted before this point.
    if (m_bConfiguredCanRefused) {
        core::logDebug(logger(), L"SmApduStackMgr - the configured CAN was refused by this card\n");
        return false;
    }
    // The configured CAN: used as it is, and never written to the log.
    Secret can(m_settings.defaultCanValue);
    handOut(can, value);
    m_bConfiguredCanOffered = true;
    return true;
}

// Unlocking and clearing the flag belong together: a flag left set would let prompt() unlock a
// second time after a later exception.
void SmApduStackMgr::releasePrompt(bool& held)
{
    unlockPrompt();
    held = false;
}

// Called with the mutex held, and each normal return leaves it released. The helper window's
// answer is final, the pipe and the dialog return only success directly, and an empty optional
// reports that no value was obtained.
std::optional<bool> SmApduStackMgr::askWhileHeld(bool pairing, const std::string& name, std::vector<uint8_t>& value,
                                                 iso7816::ApduStack* lower, bool& held)
{
    const std::string requestName = pairing ? "PAIRING_CODE" : name;
    CredentialRequest request = CredentialRequest::build(0, m_readerName, requestName, pairing ? 1 : 0);
    // PACE passwords go to the dialog only while caching is enabled; pairing codes always do.
    bool toDialog = pairing;
    if (m_settings.enableCache && m_settings.enableCredentialCache) {
        const bool window = m_pUi->findHelperWindow();
        core::logTrace(logger(), L"TESSEL_SERVICES search result : 0x%p\n",
                       reinterpret_cast<void*>(static_cast<uintptr_t>(window)));
        // Once a helper window exists, neither the pipe nor the dialog is tried, even if the wait
        // ends without a value. This route needs the cache, because the answer arrives there.
        if (window && m_pCache) return askHelperWindow(pairing, name, request, value, lower, held);
        if (askHelperPipe(request, value, held)) return true;
        toDialog = true;
    }
    if (toDialog && m_pUi->dialogAvailable() && askDialog(pairing, name, value, held)) return true;
    releasePrompt(held);
    return std::nullopt;
}

bool SmApduStackMgr::askHelperWindow(bool pairing, const std::string& name, const CredentialRequest& request,
                                     std::vector<uint8_t>& value, iso7816::ApduStack* lower, bool& held)
{
    core::logTrace(logger(), L"Use TesselUI to retreive Credential\n");
    // The helper answers through the cache: under the reader's name, or "PAIRING_CODE".
    const std::string answerReader = pairing ? std::string() : m_readerName;
    const std::string answerName = pairing ? "PAIRING_CODE" : name;
    // A credential that is already waiting is taken without a new request; the loop below then
    // ends at once.
    if (!m_pCache->isCredentialSet(answerReader, answerName)) {
        // The flag must be set before the request is sent. The wait lasts only while it is set,
        // and setting it afterwards could undo the helper's clearing of it.
        m_pCache->enteringCredential(answerReader, true);
        m_pUi->sendHelperWindowRequest(request);
    }
    const uint64_t start = m_pClock->nowMs();
    // The wait takes at most half the entry timeout: 60 gives 30000 ms. Another process waiting
    // for the mutex with the same positive setting thus waits longer than this loop lasts.
    const uint64_t limit = static_cast<uint64_t>(m_settings.entryTimeoutSeconds / 2) * 1000u;
    while (m_pCache->isEnteringCredential(answerReader) && !m_pCache->isCredentialSet(answerReader, answerName) &&
           m_pClock->nowMs() - start < limit) {
        // Checked on each pass so that removing the card ends the wait within about one poll. The
        // prompt time is not updated here, so a card inserted afterwards is not held back by this
        // request.
        if (!cardPresent(lower)) {
            core::logDebug(logger(), L"Card not present anymore\n");
            releasePrompt(held);
            return false;
        }
        m_pClock->sleepMs(kPollMs);
    }
    m_lastPrompt = m_pClock->nowSeconds();
    Secret secret;
    // The return code is not needed, since an empty buffer already means that no answer came. The
    // value is read while the mutex is still held.
    m_pCache->getCredential(answerReader, answerName, secret);
    releasePrompt(held);
    if (!secret.empty()) core::logInfo(logger(), L"Credential SM found");
    const bool found = !secret.empty();
    if (found) handOut(secret, value);
    return found;
}

bool SmApduStackMgr::askHelperPipe(CredentialRequest& request, std::vector<uint8_t>& value, bool& held)
{
    core::logTrace(logger(), L"Use TesselUI to retreive Credential Fallback: Pipe-based UI\n");
    // The caller built the record for the window, so its transport byte changes from 0 to 1 for
    // the pipe.
    request.bytes[256] = 1;
    Secret reply(kReplyCapacity);
    size_t length = 0;
    const scframework::platform::UiHelperResult rc =
        m_pUi->callHelper(request, reply.data(), reply.size(), length, kPipeTimeoutMs);
    // Both results show that the helper replied, so both start the interval. A reply larger than
    // the buffer is incomplete and is not parsed.
    if (rc == scframework::platform::UiHelperResult::Answered ||
        rc == scframework::platform::UiHelperResult::MoreData) {
        m_lastPrompt = m_pClock->nowSeconds();
        Secret secret;
        if (rc == scframework::platform::UiHelperResult::Answered && parseHelperReply(reply.data(), length, secret) &&
            !secret.empty()) {
            // The raw reply still contains the secret in plain form, so it is cleared as soon as
            // the value has been copied out.
            reply.clear();
            releasePrompt(held);
            core::logInfo(logger(), L"Credential SM entered with TesselUI");
            handOut(secret, value);
            return true;
        }
    } else if (rc == scframework::platform::UiHelperResult::UntrustedServer) {
        core::logInfo(logger(), L"The helper channel is served by another program: not used\n");
    }
    // Cancelled, malformed and failed replies end here with the mutex still held, because the
    // caller goes on to the dialog.
    reply.clear();
    return false;
}

bool SmApduStackMgr::askDialog(bool pairing, const std::string& name, std::vector<uint8_t>& value, bool& held)
{
    bool parseFailed = false;
    std::string ignored;
    const Localization catalogue = loadActiveCatalogue(m_settings.languageFile, parseFailed, &ignored);
    if (!ignored.empty()) core::logInfo(logger(), L"Localization file ignored: %hs\n", ignored);
    CredentialDialogTexts texts;
    texts.title = catalogue.getText("windows_security", m_settings.language);
    texts.mainTitle = catalogue.getText("smart_card", m_settings.language);
    // What is asked for beneath the heading; the kind of code above the entry.
    texts.text = catalogue.getText("enter_shared_secret", m_settings.language);
    // For a PACE password the credential's name doubles as the catalogue key, for example "CAN".
    texts.label = catalogue.getText(pairing ? "smartcard_pairing_request" : name, m_settings.language);
    Secret typed;
    if (m_pUi->showCredentialDialog(texts, typed) && !typed.empty()) {
        m_lastPrompt = m_pClock->nowSeconds();
        // Stored under the same reader and name that answerWithoutPrompt() looks up, so a later
        // request can be met without the dialog. It must happen before handOut(), which empties
        // the typed buffer.
        if (m_pCache) m_pCache->addCredential(m_readerName, name, typed, false);
        releasePrompt(held);
        core::logInfo(logger(), L"Credential SM entered with DialogUI");
        handOut(typed, value);
        return true;
    }
    // A dismissed dialog may leave part of an entry behind, so it is cleared. The mutex stays held
    // here and askWhileHeld() releases it.
    typed.clear();
    return false;
}

}  // namespace tessel::minidriver
