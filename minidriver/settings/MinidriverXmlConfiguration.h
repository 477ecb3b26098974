// The in-memory form of the configuration file "tessel.cfg": one member per key, holding its default
// until the file supplies a value.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "scframework/settings/ApplicationSettings.h"
#include "scframework/settings/Xmls.h"

namespace tessel::minidriver {

/// One entry of the ServiceAsUserApp allow-list: a host program's file name and its file digest text.
class Service : public xmls::Serializable
{
public:
    Service();
    xmls::xString FileName;
    xmls::xString SHA;
};

// The keys in registration order: kind, name, default. ServiceAsUserApp (a collection) is registered
// between EnableSSO and PinPadTimeoutDelay.
#define TESSEL_CONFIG_KEYS_BEFORE_SERVICES(X)      \
    X(xString, LogPath, "")                        \
    X(xInt, LogLevel, 0)                           \
    X(xBool, DisableSM, false)                     \
    X(xBool, EnableSMContactlessOnly, true)        \
    X(xBool, EnableForceSM, false)                 \
    X(xString, PACECredential, "")                 \
    X(xBool, EnableBiometric, false)               \
    X(xBool, EnablePreLoadBiometricRuntime, false) \
    X(xBool, EnablePinPad, false)                  \
    X(xBool, AllowUI, true)                        \
    X(xBool, EnableCache, true)                    \
    X(xBool, EnableDataCache, true)                \
    X(xBool, EnableCredentialCache, true)          \
    X(xBool, EnableCredentialSMCache, true)        \
    X(xBool, EnableSSO, false)

#define TESSEL_CONFIG_KEYS_AFTER_SERVICES(X)                  \
    X(xInt, PinPadTimeoutDelay, 30)                           \
    X(xInt, PinTimeout, 0)                                    \
    X(xInt, PinPolicy, 0)                                     \
    X(xString, Language, "")                                  \
    X(xString, LanguageFile, "")                              \
    X(xInt, CredentialDisplayMode, 1)                         \
    X(xBool, PinPadReauthenticationAfterChangePin, true)      \
    X(xBool, DisableSignatureOnCardHash, false)               \
    X(xString, SMMode, "")                                    \
    X(xBool, VirtualFileEnabled, true)                        \
    X(xInt, MinidriverCacheMode, 3)                           \
    X(xBool, UseGuidAsContainerName, false)                   \
    X(xBool, CheckCardModification, false)                    \
    X(xBool, IgnoreFullSignatureKey, false)                   \
    X(xBool, IgnoreCardAuthenticationKey, false)              \
    X(xBool, IgnoreKeySpareContainer, false)                  \
    X(xBool, IgnoreAttestationKey, true)                      \
    X(xBool, DisableOffCardCertificate, false)                \
    X(xBool, DisableKeyHistory, false)                        \
    X(xBool, DisableKeyHistoryCreation, false)                \
    X(xBool, DisableKeyHistoryUpdate, false)                  \
    X(xInt, BioDeviceCaptureTimeout, 0)                       \
    X(xBool, SubstitutePinWithBio, false)                     \
    X(xBool, DisableDeprecatedCryptographicAlgorithms, false) \
    X(xBool, DisableKeyTypeConstraint, false)                 \
    X(xBool, UseNistDefaultKeyType, false)                    \
    X(xBool, CertificationMode, false)                        \
    X(xBool, CardReconnectAllowed, false)                     \
    X(xBool, TurnOffRootCertificatePropagation, false)        \
    X(xBool, DisableMSRootManagement, false)                  \
    X(xInt, PinCachePolicy, 3)                                \
    X(xString, SerialNumberFormat, "Unknown")                 \
    X(xString, SerialNumberOrigin, "Default")                 \
    X(xInt, CredentialSMEntryTimeout, 60)                     \
    X(xInt, CredentialSMRequestInterval, 10)                  \
    X(xInt, PaceDomainParameter, 255)                         \
    X(xBool, DisableGetUIDForContactlessDetection, false)     \
    X(xBool, UseWinlogonCertificateAsDefaultContainer, false) \
    X(xBool, ForceSelectAppletBeforeVerify, false)            \
    X(xString, DefaultCANValue, "")                           \
    X(xInt, DefaultCardIdFormattingRule, 0)                   \
    X(xInt, PinAuthenticationMode, 0)                         \
    X(xInt, SessionKeyEstablishmentProtocol, 0)               \
    X(xInt, DAPPKeyID, 1)                                     \
    X(xBool, ForceContainerKeySpecFromCertKeyUsage, false)    \
    X(xBool, ForceContainerKeySpecFromPKCS15KeyUsage, false)

/// A boolean key as the settings' lookups take it: its registry value name and its member of the file's
/// configuration, both from the one key name.
#define TESSEL_SETTING(key) L"" #key, &::tessel::minidriver::MinidriverXmlConfiguration::key

/// One name of a configuration text that the settings turn into a number.
struct NamedNumber
{
    const char* name;
    int number;
};

// The names of the mode keys; any other text gives 0.
inline constexpr NamedNumber kPaceCredentialNames[] = {{"MRZ", 1}, {"CAN", 2},      {"PIN", 3},
                                                       {"PUK", 4}, {"MRZ_INFO", 5}, {"MRZ_HASHED", 6}};
inline constexpr NamedNumber kSmModeNames[] = {{"ISO", 1}, {"OPACITY", 2}, {"PACE", 3}, {"CHIP_AUTH", 4}, {"SCP07", 5}};
inline constexpr NamedNumber kSerialNumberOriginNames[] = {{"CPLC", 1}, {"EFSN", 2}, {"CIAInfo", 3}};
inline constexpr NamedNumber kSerialNumberFormatNames[] = {{"PAN", 1}, {"CPLC", 2}, {"Binary", 3}};

/// The number of a name (compared exactly), 0 when the list does not hold it.
int numberOfName(const std::string& text, std::span<const NamedNumber> names);

class MinidriverXmlConfiguration : public scframework::settings::ApplicationSettings
{
public:
    MinidriverXmlConfiguration();
    ~MinidriverXmlConfiguration() override = default;

    void registerMembers() override;

#define TESSEL_DECLARE_KEY(kind, name, def) xmls::kind name;
    TESSEL_CONFIG_KEYS_BEFORE_SERVICES(TESSEL_DECLARE_KEY)
    xmls::Collection<Service> ServiceAsUserApp;
    TESSEL_CONFIG_KEYS_AFTER_SERVICES(TESSEL_DECLARE_KEY)
#undef TESSEL_DECLARE_KEY

    /// Checks the values the file gave: an integer that is not a whole signed 32-bit number keeps its text
    /// and reads as the reader takes it (a leading number, else 0); a mode name that names no mode is set
    /// back to its default (which reads 0 as well); a boolean that is neither true nor false keeps its
    /// reading (false). Returns one notice per such key, naming the file, the key and the value read.
    std::vector<std::string> checkValues(const std::string& path);

    /// The number of keys, the allow-list included.
    static constexpr int kKeyCount = 62;
};

}  // namespace tessel::minidriver
