/*
 * Brings up one smart card session and answers the minidriver's card-specific requests. The
 * constructor works in a fixed order: session cache, APDU stacks with or without PACE, card
 * service, file system, cache callbacks, change check, profile load and finally the cache record,
 * with later steps relying on what earlier ones stored in the object. Whether PACE is used depends
 * on the settings, on a flag shared through the cache and on a probe of the card. The card is
 * recorded for later acquisitions only when the object is valid. Serial number, container labels
 * and AES challenge responses draw on the card identifier.
 */
#include "minidriver/card/VareskSmartcard.h"

#include <algorithm>
#include <cstring>

#include "minidriver/cache/CacheManager.h"
#include "minidriver/cache/CacheManagerEx.h"
#include "minidriver/card/CardFileSystem.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "minidriver/sm/SmApduStackMgr.h"
#include "minidriver/sm/SmCacheView.h"
#include "platform/StatusCodes.h"
#include "scframework/card/CardService.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/core/Logger.h"
#include "scframework/core/ProtectedBuffer.h"
#include "scframework/core/StringUtils.h"
#include "scframework/framework-crypto/Cipher.h"
#include "scframework/framework-crypto/Hash.h"
#include "scframework/framework-crypto/Mac.h"
#include "scframework/ias/IasService.h"
#include "scframework/ias/KalmService.h"
#include "scframework/iso7816/ApduLoggingLayer.h"
#include "scframework/iso7816/CardKeepAliveThread.h"
#include "scframework/iso7816/CommandApdus.h"
#include "scframework/iso7816/SCardReader.h"
#include "scframework/pkcs15/Pkcs15Service.h"
#include "scframework/pkcs15map/FileSystemValues.h"
#include "scframework/sm/SecurityInfos.h"

namespace tessel::minidriver {

namespace dm = scframework::datamodel;
namespace sc = scframework::card;
namespace iso = scframework::iso7816;
using scframework::core::g_pLogger;
using scframework::core::logInfo;

namespace {

const char kMainAidHex[] = "A000000077010800070000FE00000100";
const char kSecondAidHex[] = "E828BD080FF250515820415750";
// The last byte must stay 0x00: matchAtrWithMask masks that position to zero before comparing, so
// any other value here would make every ATR fail.
const unsigned char kAtrPattern[23] = {0x3B, 0xDC, 0x96, 0x00, 0x80, 0xB1, 0xFE, 0x45, 0x1F, 0x83, 0x00, 0x12,
                                       0x23, 0x3F, 0x54, 0x65, 0x49, 0x44, 0x32, 0x0F, 0x90, 0x00, 0x00};
constexpr uint16_t kCardAccessFileId = 0x011C;
// Must not be 0, because a cached type of 0 is read back as "no record for this reader".
constexpr int kCachedCardType = 2;
constexpr uint32_t kEmulationFlags = kEmulateCardApps;
constexpr int kPaceStackKind = 7;

// Turns pairs of hex digits into bytes: "A0" gives 10 * 16 + 0 = 160. Clearing bit 0x20 lets
// lower-case letters work like upper-case ones. Nothing checks the characters, so the input has to
// be pure hex, and an odd last digit is dropped.
Bytes hexBytes(const char* hex)
{
    Bytes out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        auto nibble = [](char c) { return c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10; };
        out.push_back(static_cast<unsigned char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    }
    return out;
}

/// SELECT of an application by name, no response data, through a stack.
bool selectAid(iso::ApduStack* stack, const Bytes& aid, bool& answered)
{
    // `answered` separates two kinds of failure: it stays false when no response came back, and is
    // true with a false result when the card replied with a status other than 0x9000.
    // selectSecondApplication retries only in the second case.
    answered = false;
    if (!stack) return false;
    iso::SelectByNameCApdu select(0x00, 0x0C, iso::Aid(aid));
    std::unique_ptr<iso::ResponseApdu> response;
    if (stack->transmit(select, response, true) != 0 || !response) return false;
    answered = true;
    return response->getSw() == 0x9000;
}

/// The card service for the card under a stack: the family's variant when the ATR is the family's, else IAS-ECC.
std::unique_ptr<sc::CardServiceInterface> cardServiceFor(iso::ApduStack* stack, const Bytes& mainAid,
                                                         const Bytes& secondAid)
{
    Bytes atr = stack->getAtr().toVector();
    auto service = !atr.empty() && matchAtrWithMask(atr) ? createKalmService(stack, mainAid, secondAid)
                                                         : createIasService(stack, mainAid, secondAid);
    // Only the local copy of the ATR is wiped; the service has been chosen by then.
    std::fill(atr.begin(), atr.end(), 0);
    return service;
}

/// Whether the card offers PACE: its EF.CardAccess, read in the clear in the main application, lists a PACE
/// entry. False when the application or the file cannot be had or the file does not decode. `cardAccess` gets
/// the file when it lists a PACE entry, else stays empty.
bool cardOffersPace(iso::ApduStack* plainStack, const Bytes& mainAid, Bytes& cardAccess)
{
    // Cleared first, so that every early return leaves it empty, which openStacks takes as
    // "nothing to hand to PACE".
    cardAccess.clear();
    bool answered = false;
    if (!selectAid(plainStack, mainAid, answered)) return false;
    // A throwaway service with empty application identifiers, used for this one read. The main
    // application is already selected at this point, and the lasting service is built later by
    // openStacks over the managed stack.
    auto provisional = cardServiceFor(plainStack, {}, {});
    Bytes read;
    if (provisional->readFile(dm::ObjectPath(kCardAccessFileId), read, false, false) != 0) return false;
    // Malformed content makes the parser throw; that counts as a card without PACE rather than as
    // a failed acquisition.
    try {
        if (scframework::pace::parseSecurityInfos(read).paceInfos.empty()) return false;
    } catch (const std::exception&) {
        return false;
    }
    cardAccess = std::move(read);
    return true;
}

}  // namespace

// Compares byte by byte under a mask of 0xFF, except for the last byte, whose mask is 0x00. A last
// byte of 0x5A becomes 0x5A & 0x00 = 0 and equals the pattern's closing 0x00, so its value is free
// while the other 22 bytes must match exactly. The length test comes first and keeps the index
// inside the pattern.
bool matchAtrWithMask(const std::vector<unsigned char>& atr)
{
    if (atr.size() != sizeof kAtrPattern) return false;
    for (size_t i = 0; i < atr.size(); ++i) {
        const unsigned char mask = i + 1 < atr.size() ? 0xFF : 0x00;
        if ((atr[i] & mask) != kAtrPattern[i]) return false;
    }
    return true;
}

std::unique_ptr<sc::CardServiceInterface> createIasService(iso::ApduStack* lower, const Bytes& mainAid,
                                                           const Bytes& secondAid)
{
    return scframework::ias::createIasService(lower, iso::Aid(mainAid), iso::Aid(secondAid));
}

std::unique_ptr<sc::CardServiceInterface> createKalmService(iso::ApduStack* lower, const Bytes& mainAid,
                                                            const Bytes& secondAid)
{
    return scframework::kalm::createKalmService(lower, iso::Aid(mainAid), iso::Aid(secondAid));
}

bool probeForSecureMessaging(const SmDecisionInputs& in)
{
    if (in.cachedSecureMessaging || in.disableSm) return false;
    return in.enableForceSm || (in.enableSmContactlessOnly && in.contactless);
}

// DisableSM has no say here: it works through the probe, which it suppresses, so that
// cardOffersPace stays false. A cached "on" or EnableForceSM still turns secure messaging on, even
// when a probe found no PACE entry.
bool decideSecureMessaging(const SmDecisionInputs& in)
{
    return in.cardOffersPace || in.cachedSecureMessaging || in.enableForceSm;
}

DWORD aesChallengeResponse(const scframework::core::IntBuffer<unsigned char>& key, uint32_t declaredKeyBits,
                           const Bytes& challenge, const Bytes& cardId, Bytes& response)
{
    namespace crypto = scframework::crypto;
    // Emptied before any check, so that a caller never finds an old response after an error code.
    response.clear();
    crypto::CipherType cipherType = crypto::CIPHER_AES_256;
    // The key length alone selects the AES variant, and the MAC below follows the same choice.
    // Lengths that fit no AES key end here.
    if (!crypto::aesCipherType(key.size(), cipherType)) return SCARD_E_INVALID_PARAMETER;
    const crypto::HashType macType = cipherType == crypto::CIPHER_AES_128   ? crypto::MAC_AES128_CMAC
                                     : cipherType == crypto::CIPHER_AES_192 ? crypto::MAC_AES192_CMAC
                                                                            : crypto::MAC_AES256_CMAC;
    // A declared size of 0 means none was declared and skips the check; otherwise a 32-byte key
    // must be declared as 256 bits.
    if (declaredKeyBits != 0 && declaredKeyBits != key.size() * 8) return SCARD_E_INVALID_PARAMETER;
    scframework::core::IntBuffer<unsigned char> data(challenge);
    // An identifier shorter than 8 bytes contributes all it has, and an empty one nothing; the
    // minimum keeps the pointer arithmetic below from going before the start of the data.
    const size_t tail = std::min<size_t>(8, cardId.size());
    data.append(cardId.data() + cardId.size() - tail, tail);
    // The 0x80 marker is added even when the data already fills whole blocks. A 16-byte challenge
    // with 8 identifier bytes makes 24, the marker 25 and the zeros 32; the response is then 32
    // bytes of ciphertext plus a 16-byte tag, 48 in all.
    data.push_back(0x80);
    while (data.size() % 16 != 0) data.push_back(0);
    try {
        // AES-CBC from a zero IV without padding (the data is already a whole number of blocks), then CMAC over it.
        const auto cipher = crypto::createSymmetricCipher(cipherType, crypto::MODE_CBC, 0, key);
        const auto mac = crypto::createMac(macType, key);
        if (!cipher || !mac) return SCARD_E_UNEXPECTED;
        const Bytes encrypted = cipher->encrypt(data.data(), data.size());
        mac->update(encrypted);
        // A CMAC tag is one AES block, 16 bytes, whichever of the three key lengths is used.
        uint8_t tag[16];
        mac->final(tag, sizeof tag);
        // Assigned only after the tag has been computed, so an exception from the cipher or the
        // MAC leaves the response empty.
        response = encrypted;
        response.insert(response.end(), tag, tag + sizeof tag);
    } catch (const std::exception&) {
        return SCARD_E_UNEXPECTED;
    }
    return 0;
}

std::shared_ptr<SmartcardSmStackCreatorInterface> vareskSmStackCreator()
{
    // Built on the first call and kept by this static for the rest of the process, which is why
    // openStacks can hand the stack manager a bare pointer to it.
    static const std::shared_ptr<SmartcardSmStackCreatorInterface> creator = std::make_shared<DefaultSmStackCreator>();
    return creator;
}

/// The secure-messaging manager's view of the session cache.
class VareskSmartcard::SmCacheAdapter : public SmCacheView
{
public:
    // The cache is borrowed, not owned, and has to outlive this view. The methods mostly translate
    // the cache's true or false into the status codes the secure-messaging manager works with.
    explicit SmCacheAdapter(CacheManager* cache) : m_cache(cache) {}
    unsigned sessionId() const override { return m_cache->sessionId(); }
    LONG getData(const std::string& reader, const std::string& name, std::vector<uint8_t>& data) override
    {
        return m_cache->getData(reader, name, data) ? 0 : SCARD_E_FILE_NOT_FOUND;
    }
    LONG addData(const std::string& reader, const std::string& name, const std::vector<uint8_t>& data) override
    {
        return m_cache->addData(reader, name, data) ? 0 : SCARD_E_UNEXPECTED;
    }
    LONG getCredential(const std::string& reader, const std::string& name,
                       scframework::core::IntBuffer<uint8_t>& value) override
    {
        // The plain vector holds the credential only for the hand-over and is overwritten before
        // its memory is released.
        Bytes bytes;
        if (!m_cache->getCredential(reader, name, bytes)) return SCARD_E_FILE_NOT_FOUND;
        value = scframework::core::IntBuffer<uint8_t>(bytes);
        std::fill(bytes.begin(), bytes.end(), 0);
        return 0;
    }
    LONG addCredential(const std::string& reader, const std::string& name,
                       const scframework::core::IntBuffer<uint8_t>& value, bool) override
    {
        // An empty value is the request to forget the credential: it removes the entry instead of
        // storing an empty one.
        if (value.empty()) return m_cache->removeCredential(reader, name) ? 0 : SCARD_E_UNEXPECTED;
        Bytes bytes = value.toVector();
        const bool ok = m_cache->addCredential(reader, name, bytes);
        std::fill(bytes.begin(), bytes.end(), 0);
        return ok ? 0 : SCARD_E_UNEXPECTED;
    }
    bool isCredentialSet(const std::string& reader, const std::string& name) override
    {
        return m_cache->isCredentialSet(reader, name);
    }
    void enteringCredential(const std::string& reader, bool entering) override
    {
        // Only the start of an entry is passed on; a call with false changes nothing in the cache.
        if (entering) m_cache->enteringCredential(reader);
    }
    bool isEnteringCredential(const std::string& reader) override { return m_cache->isEnteringCredential(reader); }
    void getSMKeys(const std::string& reader, int& encType, std::vector<uint8_t>& encKey, int& macType,
                   std::vector<uint8_t>& macKey) override
    {
        m_cache->getSMKeys(reader, encType, encKey, macType, macKey);
    }
    void setSMKeys(const std::string& reader, int encType, const std::vector<uint8_t>& encKey, int macType,
                   const std::vector<uint8_t>& macKey) override
    {
        m_cache->setSMKeys(reader, encType, encKey, macType, macKey);
    }
    void getSMParameters(const std::string& reader, bool& valid, std::vector<uint8_t>& ssc,
                         std::vector<uint8_t>& chainingValue) override
    {
        // `valid` is written only when the cache holds parameters for the reader. Otherwise it
        // keeps the caller's value, so the caller has to initialise it.
        uint8_t flag = 0;
        if (m_cache->getSMParameters(reader, flag, ssc, chainingValue)) valid = flag != 0;
    }
    void setSMParameters(const std::string& reader, bool valid, const std::vector<uint8_t>& ssc,
                         const std::vector<uint8_t>& chainingValue) override
    {
        m_cache->setSMParameters(reader, valid ? 1 : 0, ssc, chainingValue);
    }

private:
    CacheManager* m_cache;
};

VareskSmartcard::VareskSmartcard(SCARDCONTEXT hContext, SCARDHANDLE hCard, const MinidriverSettings* settings,
                                 CacheManagerEx* registry)
    : Smartcard(hContext, hCard, settings)
{
    const Bytes mainAid = hexBytes(kMainAidHex);
    const Bytes secondAid = hexBytes(kSecondAidHex);
    const std::string reader = readerName();
    // The card is kept from resetting while the profile is read.
    std::unique_ptr<iso::CardKeepAliveThread> keepAlive = hCard ? iso::CardKeepAliveThread::start(hCard) : nullptr;
    // Stops the thread on every way out of the constructor, including the early return without a
    // card and an exception from one of the steps.
    struct StopKeepAlive
    {
        std::unique_ptr<iso::CardKeepAliveThread>& thread;
        ~StopKeepAlive()
        {
            if (thread) thread->stop();
        }
    } stopKeepAlive{keepAlive};

    const bool contactless = m_pReader->isContactless();
    // Comes before the stacks because openStacks passes m_smCache to the stack manager and reads
    // the cached card type and flag.
    attachSessionCache(registry, reader, hCard != 0);
    // Both handles must be zero. A context without a card handle is not this case and goes through
    // the full card path.
    const bool noCard = hContext == 0 && hCard == 0;
    const int cachedType = openStacks(noCard, contactless, reader, mainAid, secondAid);
    // Needs the card service that openStacks has just created, and keeps a bare pointer to it; the
    // destructor's order depends on this.
    m_pFileSystem = std::make_unique<CardFileSystemEx>(this, m_pCardService.get(), kEmulationFlags);
    // Connected before the change check and the profile load, so that the service has the reader's
    // record at hand for both.
    if (m_pCacheManager) connectServiceToCache(reader);
    if (noCard) {
        m_bValid = true;
        return;
    }
    // Must run before the profile is loaded: if the card has changed, the stale record has to be
    // gone before the service can take cached files from it. A cached type of 0 means that no
    // earlier acquisition recorded this reader.
    const bool firstForCard = checkCardModification(reader, cachedType == 0);
    loadCardProfile(mainAid);
    checkReadFaults();
    // A card that is not valid is not recorded, so no card type is stored for it by this
    // acquisition.
    if (m_bValid && m_pCacheManager) recordCardInfo(reader, firstForCard, mainAid, secondAid);
}

void VareskSmartcard::attachSessionCache(CacheManagerEx* registry, const std::string& reader, bool cardPresent)
{
    if (registry) m_pCacheManager = registry->getCacheManager(reader, true);
    // Nothing cached for the reader serves before it is known to describe the card now in it: a card swapped
    // while no process watched, or one of another ATR, drops what the reader's record held, its passwords and
    // its secure-messaging session included.
    if (m_pCacheManager && cardPresent) m_pCacheManager->setCardIdentity(reader, insertionIdentity());
    // Without a registry m_smCache stays null, and the stack manager is given that null pointer.
    if (m_pCacheManager) m_smCache = std::make_unique<SmCacheAdapter>(m_pCacheManager);
}

SmDecisionInputs VareskSmartcard::secureMessagingInputs(const std::string& reader, bool contactless, int& cachedType)
{
    const MinidriverSettings* config = settings();
    SmDecisionInputs decision;
    decision.contactless = contactless;
    // Without settings both enable flags become false, overriding the contactless default of true
    // in SmDecisionInputs. No probe is sent then, and only a cached "on" can lead to secure
    // messaging.
    decision.enableForceSm = config && config->getEnableForceSM();
    decision.enableSmContactlessOnly = config && config->getEnableSMContactlessOnly();
    decision.disableSm = cardSetting(TESSEL_SETTING(DisableSM));
    cachedType = m_pCacheManager ? m_pCacheManager->getCardType(reader) : 0;
    if (cachedType != 0) {
        logInfo(g_pLogger.get(), L"CacheManager::getCardType (cardType= %d)", cachedType);
        // The stored flag counts only when a card type is recorded as well; for a reader without a
        // recorded type cachedSecureMessaging stays false and the card may be probed.
        uint8_t valid = 0;
        Bytes ssc, mcv;
        if (m_pCacheManager->getSMParameters(reader, valid, ssc, mcv)) decision.cachedSecureMessaging = valid != 0;
    } else {
        logInfo(g_pLogger.get(), L"CacheManager::getCardType (cardType= Unknown)");
    }
    return decision;
}

int VareskSmartcard::openStacks(bool noCard, bool contactless, const std::string& reader, const Bytes& mainAid,
                                const Bytes& secondAid)
{
    // Ownership moves to the stack manager further down, while the bare pointer serves the probe,
    // which has to finish first because the manager takes the decision as a constructor argument.
    auto plain = std::make_unique<ApduLoggingLayer>(m_pReader.get(), g_pLogger.get());
    iso::ApduStack* plainStack = plain.get();
    SmManagerSettings smSettings = settings() ? SmManagerSettings::from(*settings()) : SmManagerSettings();
    // With no card there is no ATR to choose by and nothing to probe, so secure messaging is off
    // and the IAS service is used.
    if (noCard) {
        m_pSmStackMgr =
            std::make_unique<SmApduStackMgr>(reader, m_smCache.get(), std::move(plain), kPaceStackKind, false,
                                             vareskSmStackCreator().get(), mainAid, std::move(smSettings));
        m_pCardService = createIasService(getApduStack(), mainAid, secondAid);
        return 0;
    }
    int cachedType = 0;
    SmDecisionInputs decision = secureMessagingInputs(reader, contactless, cachedType);
    // The card's own word decides; a cached "on" is kept without asking the card again.
    Bytes cardAccess;
    // When no probe is made, cardOffersPace keeps its default of false and `cardAccess` stays
    // empty.
    if (probeForSecureMessaging(decision)) decision.cardOffersPace = cardOffersPace(plainStack, mainAid, cardAccess);
    const bool secureMessaging = decideSecureMessaging(decision);
    // A flag the cache already holds stays as it is: storing it again clears the counter of the session that
    // another process opened, and this process, taking that session over, would then send a wrong counter.
    if (m_pCacheManager && secureMessaging && !decision.cachedSecureMessaging)
        m_pCacheManager->setSMParameters(reader, 1, {}, {});
    m_pSmStackMgr =
        std::make_unique<SmApduStackMgr>(reader, m_smCache.get(), std::move(plain), kPaceStackKind, secureMessaging,
                                         vareskSmStackCreator().get(), mainAid, std::move(smSettings));
    // The PACE run starts from the EF.CardAccess the probe has just read from this card rather than reading it
    // again (one the cache held first is kept); it is read anew when these bytes do not serve.
    if (secureMessaging && !cardAccess.empty() && m_pSmStackMgr->configuration().cardAccess.empty())
        m_pSmStackMgr->configuration().cardAccess = std::move(cardAccess);
    // Built on the manager's stack rather than the plain one, so that the service's commands go
    // through secure messaging when it is on.
    m_pCardService = cardServiceFor(getApduStack(), mainAid, secondAid);
    return cachedType;
}

void VareskSmartcard::connectServiceToCache(const std::string& reader)
{
    // The callbacks outlive this call, so they hold the cache pointer and their own copy of the
    // reader name instead of capturing `this`. The cache has to live as long as the service.
    CacheManager* cache = m_pCacheManager;
    sc::CardCacheCallbacks callbacks;
    callbacks.remove = [cache, reader](const std::string& key) { cache->removeData(reader, key); };
    callbacks.update = [cache, reader](const std::string& key, const Bytes& data) {
        cache->updateData(reader, key, data);
    };
    callbacks.add = [cache, reader](const std::string& key, const Bytes& data) { cache->addData(reader, key, data); };
    callbacks.get = [cache, reader](const std::string& key, Bytes& data) { return cache->getData(reader, key, data); };
    m_pCardService->setCacheCallbacks(std::move(callbacks));
}

bool VareskSmartcard::checkCardModification(const std::string& reader, bool firstForCard)
{
    auto* p15 = pkcs15Service();
    // With the setting off, or without a cache or PKCS#15 service, no comparison is made and the
    // caller's view stands.
    if (!cardSetting(TESSEL_SETTING(CheckCardModification)) || !m_pCacheManager || !p15) return firstForCard;
    Bytes fromCard, cached;
    p15->getLastUpdate(fromCard, true);
    const bool known = m_pCacheManager->getLastUpdate(reader, cached);
    logInfo(g_pLogger.get(), L"CacheManager::getLastUpdate (return = 0x%08X)", known ? 0u : 0xA0020002u);
    // A card that yields no update stamp gives nothing to compare, so the record is kept as it is.
    if (fromCard.empty()) return firstForCard;
    // A missing cached stamp is empty and so also differs from the card's. The first acquisition
    // therefore takes this branch too, and drops whatever the reader's record held.
    if (fromCard != cached) {
        m_pCacheManager->removeReader(reader);
        firstForCard = true;
    }
    // Stored after the removal, since the removal would otherwise take the new stamp away with the
    // rest of the record.
    m_pCacheManager->updateLastUpdate(reader, fromCard);
    return firstForCard;
}

void VareskSmartcard::loadCardProfile(const Bytes& mainAid)
{
    auto* p15 = pkcs15Service();
    if (!p15) return;
    if (p15->loadCardProfile() == 0) {
        m_bValid = true;
        return;
    }
    // The failed load may be due to another application being selected, so the main one is
    // selected through the managed stack and the load is tried exactly once more. If that fails
    // too, m_bValid is not touched.
    bool answered = false;
    if (selectAid(getApduStack(), mainAid, answered) && p15->loadCardProfile() == 0) m_bValid = true;
}

void VareskSmartcard::recordCardInfo(const std::string& reader, bool firstForCard, const Bytes& mainAid,
                                     const Bytes& secondAid)
{
    const Bytes aid = m_pCardService->getApplicationAid().toVector();
    // The nonzero type stored here is what a later acquisition reads as its cached type, and
    // thereby learns that it is not the first for the card.
    const bool stored = m_pCacheManager->setCardInfo(reader, kCachedCardType, 0, aid);
    logInfo(g_pLogger.get(), L"CacheManager::setCardInfo (return = 0x%08X cardType = %d cardProfile= %d)",
            stored ? 0u : 0xA0020000u, kCachedCardType, 0);
    // The card is left in its second application, once per card: a later acquisition of the session finds
    // it read already and sends nothing beyond the freshness check.
    if (firstForCard) selectSecondApplication(mainAid, secondAid);
}

void VareskSmartcard::selectSecondApplication(const Bytes& mainAid, const Bytes& secondAid)
{
    iso::ApduStack* stack = getApduStack();
    bool answered = false;
    // Done on success, and also when no answer came, since a retry cannot help without a response.
    // Only an error status, such as 0x6A82, leads on to the second attempt.
    if (selectAid(stack, secondAid, answered) || !answered) return;
    // Refused under secure messaging: the main application is selected in the clear, then the second one again.
    stack->disableSm();
    selectAid(stack, mainAid, answered);
    // Reached whether or not the main application could be selected, so that a refusal does not
    // leave the stack in the clear. The outcome of the last SELECT is not reported, and the card
    // stays valid either way.
    stack->enableSm();
    selectAid(stack, secondAid, answered);
}

VareskSmartcard::~VareskSmartcard()
{
    // The stack manager holds the secure-messaging cache view: it goes first.
    m_pFileSystem.reset();
    m_pSmStackMgr.reset();
    m_pCardService.reset();
}

DWORD VareskSmartcard::getCardSerialNumber(ByteBuffer& out)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    Bytes id;
    const uint32_t code = m_pCardService->getCardIdentifier(id);
    if (code != 0) return toScardError(code);
    // The result has exactly 16 bytes: a 10-byte identifier gets six spaces appended, and a longer
    // one is cut.
    id.resize(16, 0x20);
    out = ByteBuffer(id);
    return 0;
}

DWORD VareskSmartcard::addCardFiles(ContextStore& store)
{
    // The edition's own root files are shown in the edition's form; without settings the virtual file system is on.
    CardFileFill fill;
    fill.virtualFileSystem = settings() ? settings()->getEnableVirtualFileSystem() : true;
    fill.editionRootFiles = true;
    return fillCardFiles(store, fill);
}

DWORD VareskSmartcard::deauthenticate(const dm::Credential* credential)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    // A credential with a nonzero purpose is reported as done without any card traffic. A null
    // credential or a purpose of 0 goes to the base class.
    if (credential && credential->_secretPurpose != 0) return 0;
    return Smartcard::deauthenticate(credential);
}

DWORD VareskSmartcard::computeChallengeResponse(const scframework::core::ProtectedBuffer& key, const Bytes& challenge,
                                                Bytes& response)
{
    response.clear();
    const CredentialMap map = getCredentialMap(false);
    // Entry 2 has to be a challenge-response credential; a missing entry or one of another type
    // ends the call before the key is unpacked.
    const auto it = map.find(2);
    auto* admin = it != map.end() ? dynamic_cast<dm::ChallengeResponseCredential*>(it->second) : nullptr;
    if (!admin) return SCARD_E_INVALID_PARAMETER;
    scframework::core::IntBuffer<unsigned char> keyBytes;
    // The cast is needed because getData is not a const method. A key that cannot be read and an
    // empty one get the same answer.
    if (!const_cast<scframework::core::ProtectedBuffer&>(key).getData(keyBytes) || keyBytes.empty())
        return SCARD_E_INVALID_PARAMETER;
    // This code remains when the algorithm is neither of the two below, or when the triple-DES
    // cipher cannot be created or throws.
    DWORD rc = SCARD_E_UNEXPECTED;
    if (admin->keyAlgoID == dm::ChallengeResponseCredential::kAlgorithmTripleDes) {
        if (keyBytes.size() == 16 || keyBytes.size() == 24) {
            // Two- or three-key triple DES in ECB mode without padding: a challenge of whole blocks only.
            const auto type =
                keyBytes.size() == 16 ? scframework::crypto::CIPHER_3DES_112 : scframework::crypto::CIPHER_3DES;
            try {
                const auto cipher =
                    scframework::crypto::createSymmetricCipher(type, scframework::crypto::MODE_ECB, 0, keyBytes);
                if (cipher) {
                    response = cipher->encrypt(challenge);
                    rc = 0;
                }
            } catch (const std::exception&) {
                response.clear();
            }
        } else {
            rc = SCARD_E_INVALID_PARAMETER;
        }
    } else if (admin->keyAlgoID == dm::ChallengeResponseCredential::kAlgorithmAes) {
        Bytes cardId;
        m_pCardService->getCardIdentifier(cardId);
        rc = aesChallengeResponse(keyBytes, admin->keySize, challenge, cardId, response);
    }
    return rc;
}

CredentialMap VareskSmartcard::getCredentialMap(bool)
{
    // The argument is ignored, so that callers get the map without biometric credentials whatever
    // they ask for.
    return Smartcard::getCredentialMap(false);
}

void VareskSmartcard::buildContainerLabel(std::string& out, const std::string& label)
{
    Bytes id;
    // Without an identifier the label is used alone, with no empty brackets after it.
    if (!m_pCardService || m_pCardService->getCardIdentifier(id) != 0) {
        out = label;
        return;
    }
    // Each identifier byte is one character (its code point), so an identifier that is not text still gives a
    // label that reads as UTF-8 and fits the container map's name field.
    if (label.size() < 35 && id.size() > 35 - label.size()) id.resize(35 - label.size());
    std::string text;
    for (unsigned char b : id) {
        if (b < 0x80) {
            text.push_back(static_cast<char>(b));
        } else {
            // Two bytes are enough for any value from 0x80 to 0xFF: 0xE9 becomes 0xC3 (0xC0 | 3)
            // followed by 0xA9 (0x80 | 0x29).
            text.push_back(static_cast<char>(0xC0 | (b >> 6)));
            text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    out = label + " (" + text + ")";
}

std::shared_ptr<SmartcardSmStackCreatorInterface> VareskSmartcard::getSmStackCreator()
{
    return vareskSmStackCreator();
}

bool VareskSmartcard::extractPinPacket(const BYTE*, DWORD, DWORD& pinId, DWORD& secondPinId,
                                       scframework::core::ProtectedBuffer*, bool& flag)
{
    // Never finds a packet, in line with isPinPacket. The outputs are still set, both ids to all
    // ones, so that a caller does not read uninitialised values.
    pinId = static_cast<DWORD>(-1);
    secondPinId = static_cast<DWORD>(-1);
    flag = false;
    return false;
}

}  // namespace tessel::minidriver
