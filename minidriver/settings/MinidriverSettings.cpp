// Settings lookups. Nothing is cached: every getter reads the registry at each call; the configuration
// file was read once, when the object was made.
#include "minidriver/settings/MinidriverSettings.h"

#include <cstdlib>
#include <mutex>

#include "minidriver/settings/ConfigurationLoader.h"
#include "minidriver/ui/LanguageCodes.h"
#include "platform/Locale.h"
#include "platform/Registry.h"
#include "platform/StatusCodes.h"
#include "scframework/core/PlatformHelpers.h"
#include "scframework/core/StringUtils.h"

namespace tessel::minidriver {

namespace core = scframework::core;
namespace pf = scframework::platform;

namespace {

// A DWORD setting is read into a four-byte buffer whatever the value's type, so unlike the typed
// core reader this takes any value of at most four bytes; a longer one does not fit and counts as absent.
bool readDword(const std::wstring& keyPath, const std::wstring& valueName, bool view64, uint32_t& out)
{
    // The 64-bit flag selects the 64-bit registry view whatever the bitness of the process;
    // without it the process's default view is read.
    pf::RegistryValue value;
    if (pf::registryQueryValue(HKEY_LOCAL_MACHINE, keyPath, valueName, view64 ? KEY_WOW64_64KEY : 0, value) !=
        static_cast<LONG>(ERROR_SUCCESS))
        return false;
    if (value.data.size() > 4) return false;
    uint32_t v = 0;
    // Bytes are joined lowest first and missing ones count as zero: 2C 01 gives 0x012C = 300. A
    // value with no data at all is still present and reads as 0.
    for (size_t i = 0; i < value.data.size(); ++i) v |= static_cast<uint32_t>(value.data[i]) << (8 * i);
    out = v;
    return true;
}

bool readString(const std::wstring& keyPath, const std::wstring& valueName, bool view64, std::wstring& out)
{
    return core::readRegistryString(keyPath, valueName, out, view64 ? KEY_WOW64_64KEY : 0);
}

}  // namespace

const wchar_t MinidriverSettings::kPolicyKey1[] = L"SOFTWARE\\Policies\\Corvane\\Tessel\\";
const wchar_t MinidriverSettings::kPolicyKey2[] = L"SOFTWARE\\Policies\\Quorvex\\Tessel\\";
// The trailing backslash is needed, as the constructor appends the card name directly.
const wchar_t MinidriverSettings::kCardKeyRoot[] = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";

// The first policy key wins; the second is read only when the first gives no value. Both are read
// in the 64-bit view.
bool readPolicyString(const std::wstring& valueName, std::wstring& out)
{
    return readString(MinidriverSettings::kPolicyKey1, valueName, true, out) ||
           readString(MinidriverSettings::kPolicyKey2, valueName, true, out);
}

// Same order as readPolicyString. A value of more than four bytes under the first key counts as
// absent, so the second key is then tried. `out` is left alone when neither has one.
bool readPolicyDword(const std::wstring& valueName, uint32_t& out)
{
    return readDword(MinidriverSettings::kPolicyKey1, valueName, true, out) ||
           readDword(MinidriverSettings::kPolicyKey2, valueName, true, out);
}

// Takes the card's name, not a key path, and loads the configuration file afresh for each object
// made this way.
MinidriverSettings::MinidriverSettings(const std::wstring& cardName) : m_cardKeyPath(kCardKeyRoot + cardName)
{
    // One loader per process, made on first use under the runtime's thread-safe static initialisation.
    static ConfigurationLoader loader;
    // The loader is shared and load() rewrites its notices and its file-read flag. The lock
    // therefore has to cover the load and the copying of both results, or an object could pick up
    // those of another thread's load.
    static std::mutex loaderMutex;
    std::lock_guard<std::mutex> lock(loaderMutex);
    m_pConfiguration = loader.load();
    m_configurationNotices = loader.notices();
    m_configurationFileRead = loader.fileRead();
    // Must follow the load, since it reads m_pConfiguration.
    loadServiceAsUserAppList();
}

// Gives the same settings over another card key. Here cardKeyPath is the complete path, without
// kCardKeyRoot put in front. The configuration, its notices and the application list come from
// `base`, so the file is not read again.
MinidriverSettings::MinidriverSettings(const MinidriverSettings& base, const std::wstring& cardKeyPath)
    : m_pConfiguration(base.m_pConfiguration),
      m_cardKeyPath(cardKeyPath),
      m_serviceAsUserAppList(base.m_serviceAsUserAppList),
      m_configurationNotices(base.m_configurationNotices),
      m_configurationFileRead(base.m_configurationFileRead)
{
}

MinidriverSettings::~MinidriverSettings() = default;

// Appends without clearing, so it is meant to run once per object. The pairs, file name first and
// SHA second, are what getServiceAsUserApp returns when no policy value exists.
void MinidriverSettings::loadServiceAsUserAppList()
{
    const auto& services = m_pConfiguration->ServiceAsUserApp;
    for (size_t i = 0; i < services.size(); ++i)
        m_serviceAsUserAppList.emplace_back(services.at(i).FileName.text, services.at(i).SHA.text);
}

bool MinidriverSettings::readCardDword(const std::wstring& valueName, uint32_t& out) const
{
    return readDword(m_cardKeyPath, valueName, false, out);
}

// The caller chooses the registry view here, whereas readCardDword stays with the process's
// default view.
bool MinidriverSettings::readCardString(const std::wstring& valueName, std::wstring& out, bool view64) const
{
    return readString(m_cardKeyPath, valueName, view64, out);
}

// A registry value that exists decides even when it is 0, so it can switch off what the file
// switches on. The file's value counts only when the registry has none.
bool MinidriverSettings::readCardKeyBool(const std::wstring& valueName, const xmls::xBool& fileValue) const
{
    uint32_t v = 0;
    if (readCardDword(valueName, v)) return v != 0;
    return fileValue.value();
}

// The 32 bits are reinterpreted as signed: a stored 0xFFFFFFFF comes back as -1.
int32_t MinidriverSettings::readCardKeyInt(const std::wstring& valueName, const xmls::xInt& fileValue) const
{
    uint32_t v = 0;
    if (readCardDword(valueName, v)) return static_cast<int32_t>(v);
    return fileValue.value();
}

// Looks in the policy keys and then the file; the card's key is not consulted.
bool MinidriverSettings::readPolicyBool(const std::wstring& valueName, const xmls::xBool& fileValue) const
{
    uint32_t v = 0;
    if (readPolicyDword(valueName, v)) return v != 0;
    return fileValue.value();
}

namespace {

// The integer counterpart of readPolicyBool, with the same order and the same signed reading as
// readCardKeyInt.
int32_t policyFileInt(const std::wstring& name, const xmls::xInt& file)
{
    uint32_t v = 0;
    if (readPolicyDword(name, v)) return static_cast<int32_t>(v);
    return file.value();
}

}  // namespace

// Policy keys come first, then the card's key, then the file. An empty string counts as not set,
// so an empty policy value does not hide a path in the card's key.
std::wstring MinidriverSettings::getLogPath() const
{
    std::wstring text;
    if (readPolicyString(L"LogPath", text) && !text.empty()) return text;
    if (readCardString(L"LogPath", text) && !text.empty()) return text;
    return core::toWString(m_pConfiguration->LogPath.text);
}

// Unlike in readCardKeyInt, a registry value of 0 means "not set" and the next source is asked.
// With policy 0 and card key 3 the level is 3.
int32_t MinidriverSettings::getLogLevel() const
{
    uint32_t v = 0;
    if (readPolicyDword(L"LogLevel", v) && v != 0) return static_cast<int32_t>(v);
    if (readCardDword(L"LogLevel", v) && v != 0) return static_cast<int32_t>(v);
    return m_pConfiguration->LogLevel.value();
}

int MinidriverSettings::getPaceCredential() const
{
    std::wstring text;
    // Read in the 64-bit view, unlike the other strings taken from the card's key.
    if (readCardString(L"PaceCredential", text, true)) {
        int kind = numberOfName(core::toNarrowString(text), kPaceCredentialNames);
        // A name that yields 0 does not end the search; the file's name is used instead.
        if (kind != 0) return kind;
    }
    return numberOfName(m_pConfiguration->PACECredential.text, kPaceCredentialNames);
}

bool MinidriverSettings::getEnableBiometric() const
{
    uint32_t v = 0;
    // The policy keys outrank the card's key, so a policy value of 0 turns biometrics off whatever
    // the card's key or the file says.
    if (readPolicyDword(L"EnableBiometric", v)) return v != 0;
    return readCardKeyBool(L"EnableBiometric", m_pConfiguration->EnableBiometric);
}

bool MinidriverSettings::getEnableSMContactlessOnly() const
{
    return readCardKeyBool(L"EnableSMContactlessOnly", m_pConfiguration->EnableSMContactlessOnly);
}

bool MinidriverSettings::getEnableForceSM() const
{
    return readCardKeyBool(L"EnableForceSM", m_pConfiguration->EnableForceSM);
}

bool MinidriverSettings::getEnablePinPad() const
{
    return readCardKeyBool(L"EnablePinPad", m_pConfiguration->EnablePinPad);
}

int32_t MinidriverSettings::getPinTimeout() const
{
    return readCardKeyInt(L"PinTimeout", m_pConfiguration->PinTimeout);
}

int32_t MinidriverSettings::getPinPolicy() const
{
    // Certification mode overrides the registry and the file alike.
    if (getCertificationMode()) return 0;
    return readCardKeyInt(L"PinPolicy", m_pConfiguration->PinPolicy);
}

int32_t MinidriverSettings::getPinPadTimeoutDelay() const
{
    return readCardKeyInt(L"PinPadTimeoutDelay", m_pConfiguration->PinPadTimeoutDelay);
}

int32_t MinidriverSettings::getCredentialDisplayMode() const
{
    return readCardKeyInt(L"CredentialDisplayMode", m_pConfiguration->CredentialDisplayMode);
}

bool MinidriverSettings::getPinPadReauthenticationAfterChangePin() const
{
    return readCardKeyBool(L"PinPadReauthenticationAfterChangePin",
                           m_pConfiguration->PinPadReauthenticationAfterChangePin);
}

bool MinidriverSettings::getEnableCache() const
{
    return readCardKeyBool(L"EnableCache", m_pConfiguration->EnableCache);
}

bool MinidriverSettings::getEnableCredentialCache() const
{
    // EnableCache is the master switch: when it is off, this cache is off whatever its own setting
    // says.
    if (!getEnableCache()) return false;
    return readCardKeyBool(L"EnableCredentialCache", m_pConfiguration->EnableCredentialCache);
}

bool MinidriverSettings::getEnableCredentialSMCache() const
{
    // Depends on EnableCache in the same way, but not on EnableCredentialCache.
    if (!getEnableCache()) return false;
    return readCardKeyBool(L"EnableCredentialSMCache", m_pConfiguration->EnableCredentialSMCache);
}

bool MinidriverSettings::getEnableSSO() const
{
    return readPolicyBool(L"EnableSSO", m_pConfiguration->EnableSSO);
}

bool MinidriverSettings::readPolicyServiceAsUserApp(std::vector<std::wstring>& out) const
{
    return core::readRegistryMultiString(kPolicyKey1, L"ServiceAsUserApp", out) ||
           core::readRegistryMultiString(kPolicyKey2, L"ServiceAsUserApp", out);
}

// A policy value replaces the file's list as a whole; the two are not merged. If the value exists
// but none of its entries is well formed, the result is an empty list and not the file's.
std::vector<std::pair<std::string, std::string>> MinidriverSettings::getServiceAsUserApp() const
{
    std::vector<std::wstring> entries;
    if (!readPolicyServiceAsUserApp(entries)) return m_serviceAsUserAppList;
    std::vector<std::pair<std::string, std::string>> list;
    for (const std::wstring& entry : entries) {
        if (entry.empty()) continue;
        std::vector<std::wstring> parts;
        size_t start = 0;
        // Splits at semicolons and drops empty parts. For "a;b" the parts start at 0 and 2, and
        // start then becomes 4, past the size of 3, which ends the loop even without a closing
        // semicolon.
        while (start <= entry.size()) {
            size_t end = entry.find(L';', start);
            if (end == std::wstring::npos) end = entry.size();
            if (end > start) parts.push_back(entry.substr(start, end - start));
            start = end + 1;
        }
        // Exactly two parts are needed: "a.exe;;12ab;" still gives a.exe and 12ab, while "a.exe"
        // or "a;b;c" is left out.
        if (parts.size() == 2) list.emplace_back(core::wideToUtf8(parts[0]), core::toNarrowString(parts[1]));
    }
    return list;
}

// Tries the environment variable, then the configured language, then the user interface's, and
// ends at 0. A code that is not recognised passes the decision to the next stage, so this does not
// return kNoLanguage.
int MinidriverSettings::getLanguage() const
{
    const std::string env = getEnvironmentString("PKCS11_LANG");
    if (!env.empty()) {
        int id = languageIdFromCode(env);
        if (id != kNoLanguage) return id;
    }
    std::wstring cardValue;
    std::string code;
    // The file's code is used only when the card's key has no value. An unrecognised code in the
    // registry leads on to the user interface language, not back to the file.
    if (readCardString(L"Language", cardValue))
        code = core::toNarrowString(cardValue);
    else
        code = m_pConfiguration->Language.text;
    if (!code.empty()) {
        int id = languageIdFromCode(code);
        if (id != kNoLanguage) return id;
    }
    const std::string ui = getUiLocaleCode();
    if (!ui.empty()) {
        int id = languageIdFromCode(ui);
        return id == kNoLanguage ? 0 : id;
    }
    return 0;
}

std::string MinidriverSettings::getLanguageFile() const
{
    std::wstring text;
    if (readCardString(L"LanguageFile", text)) return core::toNarrowString(text);
    return m_pConfiguration->LanguageFile.text;
}

bool MinidriverSettings::getEnableVirtualFileSystem() const
{
    // The registry value and the file's member have different names here; both must be kept for
    // existing settings to be found.
    return readCardKeyBool(L"EnableVirtualFileSystem", m_pConfiguration->VirtualFileEnabled);
}

int MinidriverSettings::getSMMode() const
{
    std::wstring text;
    // A registry value settles the mode even if its name is not recognised; unlike in
    // getPaceCredential, the file is not asked again.
    if (readCardString(L"SMMode", text)) return numberOfName(core::toNarrowString(text), kSmModeNames);
    return numberOfName(m_pConfiguration->SMMode.text, kSmModeNames);
}

bool MinidriverSettings::getUseGuidAsContainerName() const
{
    return readCardKeyBool(L"UseGuidAsContainerName", m_pConfiguration->UseGuidAsContainerName);
}

// Checked afresh by getPinPolicy, getTurnOffRootCertificatePropagation and
// getDisableMSRootManagement, so a change in the registry affects all three at their next call.
bool MinidriverSettings::getCertificationMode() const
{
    return readCardKeyBool(L"CertificationMode", m_pConfiguration->CertificationMode);
}

bool MinidriverSettings::getTurnOffRootCertificatePropagation() const
{
    // Certification mode forces this on before the setting's own value is looked at.
    if (getCertificationMode()) return true;
    return readCardKeyBool(L"TurnOffRootCertificatePropagation", m_pConfiguration->TurnOffRootCertificatePropagation);
}

bool MinidriverSettings::getDisableMSRootManagement() const
{
    if (getCertificationMode()) return true;
    return readCardKeyBool(L"DisableMSRootManagement", m_pConfiguration->DisableMSRootManagement);
}

uint32_t MinidriverSettings::getPinCachePolicy() const
{
    // The value travels through a signed integer and is cast back, which keeps all 32 bits.
    return static_cast<uint32_t>(policyFileInt(L"PinCachePolicy", m_pConfiguration->PinCachePolicy));
}

int MinidriverSettings::getSerialNumberOrigin() const
{
    // Comes from the configuration file alone; no registry value can override it.
    return numberOfName(m_pConfiguration->SerialNumberOrigin.text, kSerialNumberOriginNames);
}

int MinidriverSettings::getSerialNumberFormat() const
{
    return numberOfName(m_pConfiguration->SerialNumberFormat.text, kSerialNumberFormatNames);
}

int32_t MinidriverSettings::getCredentialSMEntryTimeout() const
{
    return readCardKeyInt(L"CredentialSMEntryTimeout", m_pConfiguration->CredentialSMEntryTimeout);
}

int32_t MinidriverSettings::getCredentialSMRequestInterval() const
{
    return readCardKeyInt(L"CredentialSMRequestInterval", m_pConfiguration->CredentialSMRequestInterval);
}

std::string MinidriverSettings::getDefaultCANValue() const
{
    std::wstring text;
    // Found under a policy key, the value is used as it stands; the card's key plays no part.
    if (readPolicyString(L"DefaultCANValue", text)) return core::toNarrowString(text);
    return m_pConfiguration->DefaultCANValue.text;
}

int32_t MinidriverSettings::getDefaultCardIdFormattingRule() const
{
    return policyFileInt(L"DefaultCardIdFormattingRule", m_pConfiguration->DefaultCardIdFormattingRule);
}

int32_t MinidriverSettings::getPinAuthenticationMode() const
{
    return policyFileInt(L"PinAuthenticationMode", m_pConfiguration->PinAuthenticationMode);
}

int32_t MinidriverSettings::getSessionKeyEstablishmentProtocol() const
{
    return policyFileInt(L"SessionKeyEstablishmentProtocol", m_pConfiguration->SessionKeyEstablishmentProtocol);
}

uint8_t MinidriverSettings::getDAPPKeyID() const
{
    // Only the low byte is kept: 0x1F3 becomes 0xF3.
    return static_cast<uint8_t>(policyFileInt(L"DAPPKeyID", m_pConfiguration->DAPPKeyID) & 0xFF);
}

std::string localeCodeFromLangId(uint16_t langId)
{
    // A Windows language identifier holds the primary language in its low 10 bits and the
    // sublanguage above them. 0x0416 splits into 0x16 and 1 and gives PT_BR; 0x0816 has
    // sublanguage 2 and gives PT_PT.
    const unsigned primary = langId & 0x3FF;
    const unsigned sub = langId >> 10;
    switch (primary) {
        case 0x09:
            return "EN_US";
        case 0x0C:
            return "FR_FR";
        case 0x07:
            return "DE_DE";
        case 0x10:
            return "IT_IT";
        case 0x0A:
            return "ES_ES";
        case 0x16:
            return sub == 1 ? "PT_BR" : "PT_PT";
        case 0x13:
            return "NL_NL";
        case 0x37:
            return "KA_GE";
        case 0x18:
            return "RO_RO";
        case 0x19:
            return "RU_RU";
        case 0x25:
            return "ET_EE";
        case 0x15:
            return "PL_PL";
        case 0x0B:
            return "FI_FI";
        case 0x1D:
            return "SV_SE";
        case 0x11:
            return "JA_JP";
        case 0x01:
            // This primary language is accepted for one sublanguage only: 0x1801 gives 6 and so
            // AR_MA. Others return an empty code, which lets getUiLocaleCode try the system's
            // language.
            return sub == 6 ? "AR_MA" : "";
        case 0x56:
            return sub == 1 ? "GL_ES" : "";
        case 0x03:
            return sub == 1 ? "CA_ES" : "";
        default:
            return "";
    }
}

std::string getUiLocaleCode()
{
    std::string code = localeCodeFromLangId(pf::userDefaultUILanguage());
    // The system's language is asked only when the user's has no code in the table; the result is
    // empty when neither has one.
    if (code.empty()) code = localeCodeFromLangId(pf::systemDefaultUILanguage());
    return code;
}

std::string getEnvironmentString(const std::string& name)
{
    // An empty name stands for LANG. An unset variable and an empty one both come back as an empty
    // string, so callers cannot tell them apart.
    const char* value = std::getenv(name.empty() ? "LANG" : name.c_str());
    return value ? std::string(value) : std::string();
}

}  // namespace tessel::minidriver
