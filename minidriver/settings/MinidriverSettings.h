// The one place through which the library asks for a setting: policy keys, the card's registry key
// and the configuration file, in a fixed order per setting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "minidriver/settings/MinidriverXmlConfiguration.h"

namespace tessel::minidriver {

class MinidriverSettings
{
public:
    /// Loads the configuration file once per process and builds the card's registry key path.
    explicit MinidriverSettings(const std::wstring& cardName);
    /// The same settings read under another card registry key (the card's registered name). It shares
    /// the loaded configuration, so an acquisition can keep its own key path without changing the
    /// process-wide object that other threads read.
    MinidriverSettings(const MinidriverSettings& base, const std::wstring& cardKeyPath);
    virtual ~MinidriverSettings();

    MinidriverSettings(const MinidriverSettings&) = delete;
    MinidriverSettings& operator=(const MinidriverSettings&) = delete;

    static const wchar_t kPolicyKey1[];
    static const wchar_t kPolicyKey2[];
    static const wchar_t kCardKeyRoot[];

    std::wstring getLogPath() const;
    int32_t getLogLevel() const;
    int getPaceCredential() const;
    bool getEnableBiometric() const;
    bool getEnableSMContactlessOnly() const;
    bool getEnableForceSM() const;
    bool getEnablePinPad() const;
    int32_t getPinTimeout() const;
    int32_t getPinPolicy() const;
    int32_t getPinPadTimeoutDelay() const;
    int32_t getCredentialDisplayMode() const;
    bool getPinPadReauthenticationAfterChangePin() const;
    bool getEnableCache() const;
    bool getEnableCredentialCache() const;
    bool getEnableCredentialSMCache() const;
    bool getEnableSSO() const;
    std::vector<std::pair<std::string, std::string>> getServiceAsUserApp() const;
    int getLanguage() const;
    std::string getLanguageFile() const;
    bool getEnableVirtualFileSystem() const;
    int getSMMode() const;
    bool getUseGuidAsContainerName() const;
    bool getCertificationMode() const;
    bool getTurnOffRootCertificatePropagation() const;
    bool getDisableMSRootManagement() const;
    uint32_t getPinCachePolicy() const;
    int getSerialNumberOrigin() const;
    int getSerialNumberFormat() const;
    int32_t getCredentialSMEntryTimeout() const;
    int32_t getCredentialSMRequestInterval() const;
    /// A secret: callers must not log it.
    std::string getDefaultCANValue() const;
    int32_t getDefaultCardIdFormattingRule() const;
    int32_t getPinAuthenticationMode() const;
    int32_t getSessionKeyEstablishmentProtocol() const;
    uint8_t getDAPPKeyID() const;

    /// A DWORD under the card key, else the file's boolean: the pattern of the settings that other
    /// subsystems read directly (DisableSM, AllowUI, CheckCardModification, ...).
    bool readCardKeyBool(const std::wstring& valueName, const xmls::xBool& fileValue) const;
    int32_t readCardKeyInt(const std::wstring& valueName, const xmls::xInt& fileValue) const;
    /// A DWORD under the policy keys, else the file's boolean.
    bool readPolicyBool(const std::wstring& valueName, const xmls::xBool& fileValue) const;

    bool readPolicyServiceAsUserApp(std::vector<std::wstring>& out) const;

    const MinidriverXmlConfiguration& configuration() const { return *m_pConfiguration; }
    const std::wstring& cardKeyPath() const { return m_cardKeyPath; }
    /// What the configuration loader refused or could not read (an unsafe or malformed file, values
    /// that do not read), for the attach code to log.
    const std::vector<std::string>& configurationNotices() const { return m_configurationNotices; }
    /// True when a configuration file was found and read (see configurationNotices for what it lacked).
    bool configurationFileRead() const { return m_configurationFileRead; }

private:
    void loadServiceAsUserAppList();
    bool readCardDword(const std::wstring& valueName, uint32_t& out) const;
    bool readCardString(const std::wstring& valueName, std::wstring& out, bool view64 = false) const;

    std::shared_ptr<const MinidriverXmlConfiguration> m_pConfiguration;
    std::wstring m_cardKeyPath;
    std::vector<std::pair<std::string, std::string>> m_serviceAsUserAppList;
    std::vector<std::string> m_configurationNotices;
    bool m_configurationFileRead = false;
};

/// A text setting under either policy key (the first that holds it); an empty text counts.
bool readPolicyString(const std::wstring& valueName, std::wstring& out);
/// A DWORD setting under either policy key (the first that holds it).
bool readPolicyDword(const std::wstring& valueName, uint32_t& out);

/// The language code of a Windows language identifier, or empty.
std::string localeCodeFromLangId(uint16_t langId);
/// The code of the user's, else the system's, user-interface language; may be empty.
std::string getUiLocaleCode();
/// The environment variable's value; an empty name is taken as "LANG".
std::string getEnvironmentString(const std::string& name);

}  // namespace tessel::minidriver
