// Prints the value of every settings getter, for checking a configuration file and registry store.
//
// Usage: tessel-settings-dump [card name]
// The registry store comes from TESSEL_REGISTRY_FILE, the common application-data folder from
// TESSEL_COMMON_APPDATA (Linux); the configuration file is searched as the library searches it.
#include <cstdio>
#include <string>

#include "minidriver/settings/ConfigurationLoader.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "platform/Registry.h"
#include "scframework/core/StringUtils.h"

using tessel::minidriver::MinidriverSettings;

// Builds one MinidriverSettings for the card name and prints it from top to bottom: first the
// registry store and configuration file behind the values, then a "Name = value" line for each
// getter called. A missing or ignored source is reported in its own line and does not stop the
// dump.
int main(int argc, char** argv)
{
    const std::wstring cardName = argc > 1 ? scframework::core::toWString(argv[1]) : L"Varesk eID Device";
    MinidriverSettings s(cardName);
    auto narrow = [](const std::wstring& w) { return scframework::core::wideToUtf8(w); };

    // Where the values come from: the registry store and the configuration file, read or ignored, and why.
    const scframework::platform::RegistryStoreState store =
        scframework::platform::registryStoreState(HKEY_LOCAL_MACHINE);
    // There is no default case, so a source added to the enumeration prints no RegistryStore line
    // until it gets a case here.
    switch (store.source) {
        case scframework::platform::RegistryStoreState::Source::System:
            std::printf("RegistryStore = the system registry\n");
            break;
        case scframework::platform::RegistryStoreState::Source::Missing:
            std::printf("RegistryStore = %s (not found: every registry value is absent)\n", store.path.c_str());
            break;
        case scframework::platform::RegistryStoreState::Source::Read:
            std::printf("RegistryStore = %s (read)\n", store.path.c_str());
            break;
        case scframework::platform::RegistryStoreState::Source::Ignored:
            std::printf("RegistryStore = %s (ignored: %s)\n", store.path.c_str(), store.reason.c_str());
            break;
    }
    // The reference stays valid to the end of main: it names a member of s or, if configuration()
    // returned a temporary, extends that temporary's life.
    const std::string& file = s.configuration().configurationPath;
    std::printf("ConfigurationFile = %s\n", file.c_str());
    // The empty path is tested first, so configurationFileRead() is asked only when a file was
    // found. A path that is set but was not read gives "ignored", not "none found".
    std::printf("ConfigurationFileState = %s\n", file.empty()                ? "none found: defaults are used"
                                                 : s.configurationFileRead() ? "read"
                                                                             : "ignored: defaults are used");
    for (const std::string& notice : s.configurationNotices())
        std::printf("ConfigurationNotice = %s\n", notice.c_str());
    // The converted string is a temporary that lives until the printf call ends, so its c_str() is
    // valid for the whole call.
    std::printf("LogPath = %s\n", narrow(s.getLogPath()).c_str());
    std::printf("LogLevel = %d\n", s.getLogLevel());
    std::printf("PaceCredential = %d\n", s.getPaceCredential());
    // printf does not convert its arguments: a bool is promoted to int and prints as 0 or 1 with
    // %d, but a getter changed to a string or a 64-bit type needs its format changed too.
    std::printf("EnableBiometric = %d\n", s.getEnableBiometric());
    std::printf("EnableSMContactlessOnly = %d\n", s.getEnableSMContactlessOnly());
    std::printf("EnableForceSM = %d\n", s.getEnableForceSM());
    std::printf("EnablePinPad = %d\n", s.getEnablePinPad());
    std::printf("PinTimeout = %d\n", s.getPinTimeout());
    std::printf("PinPolicy = %d\n", s.getPinPolicy());
    std::printf("PinPadTimeoutDelay = %d\n", s.getPinPadTimeoutDelay());
    std::printf("CredentialDisplayMode = %d\n", s.getCredentialDisplayMode());
    std::printf("PinPadReauthenticationAfterChangePin = %d\n", s.getPinPadReauthenticationAfterChangePin());
    std::printf("EnableCache = %d\n", s.getEnableCache());
    std::printf("EnableCredentialCache = %d\n", s.getEnableCredentialCache());
    std::printf("EnableCredentialSMCache = %d\n", s.getEnableCredentialSMCache());
    std::printf("EnableSSO = %d\n", s.getEnableSSO());
    // An empty list prints no ServiceAsUserApp line at all. Inside this loop, file hides the
    // configuration path above.
    for (const auto& [file, sha] : s.getServiceAsUserApp())
        std::printf("ServiceAsUserApp = %s;%s\n", file.c_str(), sha.c_str());
    std::printf("Language = %d\n", s.getLanguage());
    std::printf("LanguageFile = %s\n", s.getLanguageFile().c_str());
    std::printf("EnableVirtualFileSystem = %d\n", s.getEnableVirtualFileSystem());
    std::printf("SMMode = %d\n", s.getSMMode());
    std::printf("UseGuidAsContainerName = %d\n", s.getUseGuidAsContainerName());
    std::printf("CertificationMode = %d\n", s.getCertificationMode());
    std::printf("TurnOffRootCertificatePropagation = %d\n", s.getTurnOffRootCertificatePropagation());
    std::printf("DisableMSRootManagement = %d\n", s.getDisableMSRootManagement());
    // With %u a large unsigned value does not show as negative: 0xFFFFFFFF prints as 4294967295.
    std::printf("PinCachePolicy = %u\n", s.getPinCachePolicy());
    std::printf("SerialNumberOrigin = %d\n", s.getSerialNumberOrigin());
    std::printf("SerialNumberFormat = %d\n", s.getSerialNumberFormat());
    std::printf("CredentialSMEntryTimeout = %d\n", s.getCredentialSMEntryTimeout());
    std::printf("CredentialSMRequestInterval = %d\n", s.getCredentialSMRequestInterval());
    // The default card access number is a secret: only whether it is set is shown.
    std::printf("DefaultCANValue = %s\n", s.getDefaultCANValue().empty() ? "(empty)" : "(set)");
    std::printf("DefaultCardIdFormattingRule = %d\n", s.getDefaultCardIdFormattingRule());
    std::printf("PinAuthenticationMode = %d\n", s.getPinAuthenticationMode());
    std::printf("SessionKeyEstablishmentProtocol = %d\n", s.getSessionKeyEstablishmentProtocol());
    std::printf("DAPPKeyID = %u\n", s.getDAPPKeyID());
    // The exit status is 0 whatever the state of the sources, so a script must read the
    // RegistryStore and ConfigurationFileState lines to learn that one was missing or ignored.
    return 0;
}
