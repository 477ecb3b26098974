// The card object's core: the reader and the settings it reads, the card's identity, the profile's lookups,
// and the card service's result codes as PC/SC status codes. Its other concerns have files of their own:
// SmartcardFiles.cpp, SmartcardContainers.cpp, SmartcardPins.cpp, SmartcardKeys.cpp, SmartcardCertificates.cpp
// and SmartcardPinPad.cpp.
#include "minidriver/card/Smartcard.h"

#include <algorithm>
#include <cstdio>

#include "minidriver/cache/CacheManager.h"
#include "minidriver/card/RootStore.h"
#include "minidriver/card/SmartcardParts.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "minidriver/sm/SmApduStackMgr.h"
#include "platform/StatusCodes.h"
#include "scframework/card/CardService.h"
#include "scframework/card/ResultCodes.h"
#include "scframework/datamodel/CertificateObject.h"
#include "scframework/datamodel/DataModelArchive.h"
#include "scframework/datamodel/KeyObject.h"
#include "scframework/framework-crypto/CertificateHelper.h"
#include "scframework/iso7816/SCardReader.h"
#include "scframework/pkcs15/Pkcs15Service.h"

namespace tessel::minidriver {

using smartcard_parts::guidText;

// Prints the 16 bytes in storage order: the first three groups are not byte-swapped, as they would
// be when a Windows GUID structure is formatted on a little-endian machine. The caller must pass
// at least 16 readable bytes. The text takes 38 characters and a terminator, so it fits the buffer
// of 40.
std::string smartcard_parts::guidText(const unsigned char* b)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

uint16_t pinPadLanguageId(unsigned languageIndex)
{
    // The position in the table is the language number, so entries must not be reordered or
    // removed. Index 2 gives 1031; the zeros at 12 and 17 hold their places and give the same
    // answer as an index of 20 or more.
    static const uint16_t kIds[] = {1033, 1036, 1031, 1040, 3082, 2070, 1046, 1043, 1048, 1049,
                                    1061, 1045, 0,    6145, 1027, 1110, 1079, 0,    1035, 1053};
    return languageIndex < std::size(kIds) ? kIds[languageIndex] : 0;
}

DWORD toScardErrorCode(uint32_t code)
{
    namespace service = scframework::card::service_code;
    // Several service codes share one status (all three PIN entry errors become
    // SCARD_W_WRONG_CHV), so the service code cannot be recovered from the result.
    static constexpr struct
    {
        uint32_t code;
        DWORD scard;
    } kScardCodes[] = {
        {service::kGenericFailure, SCARD_E_UNEXPECTED},
        {service::kNotFound, SCARD_E_FILE_NOT_FOUND},
        {service::kConditionsOfUse, SCARD_W_SECURITY_VIOLATION},
        {service::kCode08, SCARD_W_SECURITY_VIOLATION},
        {service::kSecurityStatus, SCARD_W_SECURITY_VIOLATION},
        {service::kCode05, SCARD_E_NO_MEMORY},
        {service::kCode13, SCARD_E_NO_MEMORY},
        {service::kKeyValueNotWritable, SCARD_E_NO_ACCESS},
        {service::kInvalidParameter, SCARD_E_INVALID_PARAMETER},
        {service::kWrongPin, SCARD_W_WRONG_CHV},
        {service::kWrongPinLength, SCARD_W_WRONG_CHV},
        {service::kPinCharacters, SCARD_W_WRONG_CHV},
        {service::kBlocked, SCARD_W_CHV_BLOCKED},
        {service::kNotSupported, SCARD_E_UNSUPPORTED_FEATURE},
        {service::kCardReset, SCARD_W_RESET_CARD},
    };
    // Success has no row in the table; without this test it would fall through to
    // SCARD_F_UNKNOWN_ERROR.
    if (code == service::kSuccess) return SCARD_S_SUCCESS;
    for (const auto& entry : kScardCodes)
        if (entry.code == code) return entry.scard;
    return SCARD_F_UNKNOWN_ERROR;
}

Smartcard::Smartcard(SCARDCONTEXT hContext, SCARDHANDLE hCard, const MinidriverSettings* settings)
    : m_pSettings(settings)
{
    // Read before the reader is made, because the factory takes the answer as an argument.
    // cardSetting already works here, since m_pSettings is set in the initializer list.
    const bool reconnect = cardSetting(TESSEL_SETTING(CardReconnectAllowed));
    logInfo(g_pLogger.get(), L"\tSetting CardReconnectAllowed = %u", static_cast<unsigned>(reconnect));
    m_pReader = scframework::iso7816::createSCardReader(hContext, hCard, g_pLogger.get(), 1, reconnect);
    m_pReader->setDisableGetUid(policySetting(TESSEL_SETTING(DisableGetUIDForContactlessDetection)));
    scframework::iso7816::Bytes atr;
    // Without a card handle, a reader answer or an ATR the object stays unbound, and
    // isBuiltForCardInReader then accepts whatever is in the reader.
    if (hCard && m_pReader->getReaderCard(m_insertionCounter, atr) && !atr.empty()) {
        m_insertionAtr = atr.toVector();
        m_bInsertionBound = true;
    }
}

bool Smartcard::isBuiltForCardInReader()
{
    // An unbound object has nothing to compare with and counts as matching; for a bound one, a
    // failed reader query counts as a different card.
    if (!m_bInsertionBound) return true;
    // The counter moves with every insertion and removal, so a card swapped for one of the same ATR is seen too.
    uint32_t counter = 0;
    scframework::iso7816::Bytes atr;
    // The sizes are compared before std::equal, which reads as many bytes from the stored ATR as
    // the current one has.
    return m_pReader->getReaderCard(counter, atr) && counter == m_insertionCounter &&
           atr.size() == m_insertionAtr.size() && std::equal(atr.begin(), atr.end(), m_insertionAtr.begin());
}

Smartcard::~Smartcard()
{
    // Users go before what they use, and the reader goes last. This is also the reverse of the
    // members' declaration order, but spelling it out keeps it when members are moved. The cache
    // manager is borrowed and is left alone.
    m_pFileSystem.reset();
    m_pSmStackMgr.reset();
    m_pCardService.reset();
    m_pReader.reset();
}

bool Smartcard::cardSetting(const wchar_t* name, xmls::xBool MinidriverXmlConfiguration::*fileValue) const
{
    if (!m_pSettings) return false;
    return m_pSettings->readCardKeyBool(name, m_pSettings->configuration().*fileValue);
}

bool Smartcard::policySetting(const wchar_t* name, xmls::xBool MinidriverXmlConfiguration::*fileValue) const
{
    if (!m_pSettings) return false;
    return m_pSettings->readPolicyBool(name, m_pSettings->configuration().*fileValue);
}

std::string Smartcard::readerName() const
{
    return m_pReader ? m_pReader->getReaderName() : std::string();
}

Bytes Smartcard::insertionIdentity()
{
    // The counter changes with every insertion and removal; a restarted service counts again from the start,
    // which its instance tells; a card of another ATR is another card whatever the counter says.
    std::string text = "insertion/1\n" + scframework::platform::pcsc().serviceInstance() + "\n";
    uint32_t counter = 0;
    // A dash marks a counter that could not be read; it cannot be confused with a number, not even
    // 0.
    text += m_pReader && m_pReader->getEventCounter(counter) ? std::to_string(counter) : std::string("-");
    text += "\n";
    Bytes identity(text.begin(), text.end());
    if (m_pReader) {
        // The ATR goes last because it is raw binary and may itself contain a newline; the text
        // fields before it each end with one.
        const Bytes atr = m_pReader->getAtr().toVector();
        identity.insert(identity.end(), atr.begin(), atr.end());
    }
    return identity;
}

void Smartcard::checkReadFaults()
{
    // The service is asked on each call, even when sharing is already off, because the flag is
    // tested last. Once cleared here the flag is not set again by this method, so one fault counts
    // for the rest of the object's life.
    if (!m_pCardService || !m_pCardService->takeReadFaults() || !m_bDerivedDataShared) return;
    m_bDerivedDataShared = false;
    logInfo(g_pLogger.get(),
            L"Smartcard::checkReadFaults: a read of the card met a fault; this acquisition shares nothing it "
            L"derived from the card");
}

sc::PKCS15Service* Smartcard::pkcs15Service()
{
    // dynamic_cast of a null pointer gives null, so a missing service and one of another kind look
    // the same to the caller.
    return dynamic_cast<sc::PKCS15Service*>(m_pCardService.get());
}

dm::CardProfile* Smartcard::cardProfile()
{
    return m_pCardService ? m_pCardService->getCardProfile() : nullptr;
}

Bytes Smartcard::readCardFile(const dm::ObjectPath& path)
{
    Bytes out;
    // Clearing drops whatever a failed read may have left in the buffer. The caller cannot tell a
    // failed read from an empty file.
    if (!m_pCardService || m_pCardService->readFile(path, out, false, false) != 0) out.clear();
    return out;
}

dm::PrivateKeyObject* Smartcard::findPrivateKey(const Bytes& keyId)
{
    dm::CardProfile* profile = cardProfile();
    // An empty id is refused, as it would otherwise match the first key that has no id. With
    // duplicate ids the first match in the profile's order wins.
    if (!profile || keyId.empty()) return nullptr;
    for (auto& app : profile->applications)
        for (auto& key : app->privateKeys)
            if (key->id == keyId) return key.get();
    return nullptr;
}

dm::CertificateObject* Smartcard::findCertificate(const Bytes& keyId)
{
    dm::CardProfile* profile = cardProfile();
    if (!profile || keyId.empty()) return nullptr;
    // Certificates of other kinds are passed over even when their id matches, so the result can be
    // treated as an X.509 object.
    for (auto& app : profile->applications)
        for (auto& cert : app->certificates)
            if (dynamic_cast<dm::X509CertificateObject*>(cert.get()) && cert->getId() == keyId) return cert.get();
    return nullptr;
}

DWORD Smartcard::getCardIdentifier(ByteBuffer& out)
{
    out = ByteBuffer();
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    Bytes id;
    const uint32_t code = m_pCardService->getCardIdentifier(id);
    // An empty identifier read with code 0 takes this exit too and leaves out empty, which is why
    // getCardIdGuidText checks the size before it formats.
    if (code != 0 || id.empty()) return toScardError(code);
    Bytes value(16, 0);
    // The result has a fixed 16 bytes. A shorter identifier is right-aligned behind zeros: 8 bytes
    // land at positions 8 to 15. A longer one keeps its start: of 20 bytes the last 4 are dropped.
    if (id.size() <= 16)
        std::copy(id.begin(), id.end(), value.end() - static_cast<std::ptrdiff_t>(id.size()));
    else
        std::copy(id.begin(), id.begin() + 16, value.begin());
    out = ByteBuffer(value);
    // Reading the identifier has a side effect: while the cache's SSO state is valid, this card is
    // registered for the reader under both the PIN and the fingerprint entry.
    if (m_bSsoCapable && isSsoEnabled() && m_pCacheManager && m_pCacheManager->isSsoValid()) {
        const std::string guid = guidText(value.data());
        m_pCacheManager->addSsoCardId(readerName(), guid, "SSO_GLOBAL_PIN");
        m_pCacheManager->addSsoCardId(readerName(), guid, "SSO_GLOBAL_BIO_FINGERPRINT");
    }
    return 0;
}

DWORD Smartcard::getCardIdGuidText(std::string& out)
{
    out.clear();
    ByteBuffer id;
    const DWORD rc = getCardIdentifier(id);
    if (rc != 0) return rc;
    // Success with an empty text means the card gave no identifier.
    if (id.size() == 16) out = guidText(id.data());
    return 0;
}

DWORD Smartcard::getCardSerialNumber(ByteBuffer& out)
{
    if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
    Bytes serial;
    int kind = 0;
    const int origin = m_pSettings ? m_pSettings->getSerialNumberOrigin() : 0;
    const uint32_t code = m_pCardService->getSerialNumber(serial, kind, origin);
    if (code != 0 || serial.empty()) return toScardError(code);
    int format = m_pSettings ? m_pSettings->getSerialNumberFormat() : 0;
    // A format of 0, also the value without settings, leaves the choice to the kind the card
    // service reported with the serial number.
    if (format == 0) format = kind;
    // True when both half-bytes are decimal digits: 0x39 passes, 0x3A does not.
    auto bcd = [](unsigned char b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; };
    if (format == 1) {
        // The size test comes first, so the check of the first four bytes stays within the data.
        if (serial.size() >= 4 && std::all_of(serial.begin(), serial.begin() + 4, bcd)) {
            // A leading digit 9 drops the first two bytes: 92 50 12 34 56 78 becomes 12 34 56 78.
            Bytes rest = (serial[0] >> 4) == 9 ? Bytes(serial.begin() + 2, serial.end()) : serial;
            // Keeps the last 8 bytes: a remainder of 10 loses its first 2.
            if (rest.size() > 8) rest.erase(rest.begin(), rest.end() - 8);
            out = ByteBuffer(rest);
        } else {
            // A number whose start is not decimal is passed on unchanged, cut to its first 16
            // bytes.
            out = ByteBuffer(Bytes(serial.begin(), serial.begin() + std::min<size_t>(16, serial.size())));
        }
    } else if (format == 2 || format == 3) {
        // These formats keep the end instead of the start: of 20 bytes, the last 16.
        out = ByteBuffer(Bytes(serial.end() - std::min<std::ptrdiff_t>(16, serial.size()), serial.end()));
    }
    return 0;
}

void Smartcard::enableSecureMessaging()
{
    if (auto* stack = getApduStack()) stack->enableSm();
}

void Smartcard::setHandles(SCARDCONTEXT hContext, SCARDHANDLE hCard)
{
    // The reader and the APDU stack each take the handles, so both must be told; otherwise one
    // would go on with the previous ones.
    if (m_pReader) m_pReader->setHandles(hContext, hCard);
    if (auto* stack = getApduStack()) stack->setHandles(hContext, hCard);
}

scframework::iso7816::ApduStack* Smartcard::getApduStack()
{
    return m_pSmStackMgr ? m_pSmStackMgr->getApduStack() : nullptr;
}

bool Smartcard::hasRootCertificates()
{
    // The qualified name is needed: inside the class the plain name finds this member, which hides
    // the namespace function.
    return tessel::minidriver::hasRootCertificates(cardProfile());
}

bool Smartcard::isSmSessionOpen()
{
    auto* stack = getApduStack();
    // No stack counts as no open session.
    return stack && stack->isSmSessionOpen();
}

bool Smartcard::isBiometricEnabled()
{
    return m_pSettings && m_pSettings->getEnableBiometric();
}

bool Smartcard::isPinSubstitutedWithBio()
{
    // The substitution setting has no effect while biometrics are off.
    return isBiometricEnabled() && cardSetting(TESSEL_SETTING(SubstitutePinWithBio));
}

bool Smartcard::isSsoEnabled()
{
    return m_bSsoCapable && m_pSettings && m_pSettings->getEnableSSO();
}

bool Smartcard::useCertKeyUsageForKeySpec()
{
    return policySetting(TESSEL_SETTING(ForceContainerKeySpecFromCertKeyUsage));
}

DWORD Smartcard::getCardFeatures(CardFeatures& out)
{
    if (m_pCardService) {
        sc::CardCapabilities capabilities;
        m_pCardService->getCapabilities(capabilities);
        // Without a card service the field keeps the caller's value, and the method still answers
        // 0.
        out.keyGeneration = capabilities.flags[0] != 0;
    }
    return 0;
}

void Smartcard::serializeCardProfile(ByteBuffer& out)
{
    out = ByteBuffer();
    dm::CardProfile* profile = cardProfile();
    if (!profile) return;
    out = ByteBuffer(dm::saveCardProfileBinary(*profile));
}

void Smartcard::removeReaderFromCache()
{
    // The reader is required because its name is the key of the cache entry.
    if (m_pCacheManager && m_pReader) m_pCacheManager->removeReader(readerName());
}

DWORD Smartcard::getCertificate(dm::CertificateObject* certificate, Bytes& out)
{
    out.clear();
    if (!certificate) return SCARD_E_FILE_NOT_FOUND;
    // The card is read on the first request; later ones are served from the object. After a failed
    // read the value stays empty, so the next call tries again.
    if (certificate->value.empty()) {
        if (!m_pCardService) return SCARD_F_UNKNOWN_ERROR;
        Bytes raw;
        const uint32_t code = m_pCardService->readFile(certificate->getPath(), raw, false, false);
        if (code != 0) return toScardError(code);
        // Bytes that are not a certificate (a piece of another answer glued to the rest of the file) are
        // what this process got; no other takes them over from the cache.
        if (!scframework::crypto::CertificateHelper::load(raw).isDecoded())
            m_pCardService->forgetUndecodedFile(certificate->getPath());
        // Bytes that did not decode are kept and returned with 0 as well, so the caller has to
        // check that it got a certificate.
        certificate->setValue(raw);
    }
    out = certificate->value;
    return 0;
}

DWORD Smartcard::buildRootStore(Bytes& out)
{
    // The builder reads files through readCardFile, so a failed read reaches it as empty bytes and
    // not as an error code.
    return tessel::minidriver::buildRootStore(
        cardProfile(), [this](const dm::ObjectPath& path) { return readCardFile(path); }, out);
}

uint8_t Smartcard::checkKeyTypeConstraint(uint8_t flag, const std::vector<unsigned char>&)
{
    // The key id plays no part. With the setting on, each flag becomes 0; with it off, or without
    // settings, the flag comes back unchanged.
    return cardSetting(TESSEL_SETTING(DisableKeyTypeConstraint)) ? 0 : flag;
}

}  // namespace tessel::minidriver
