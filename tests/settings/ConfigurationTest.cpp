// The configuration keys: every key's default, and the value a file gives it.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "minidriver/settings/MinidriverXmlConfiguration.h"

namespace {

using tessel::minidriver::MinidriverXmlConfiguration;

// Pins what a configuration object holds before and after a settings text is loaded. The first
// test compares the raw text of the members with a table of defaults, and the second passes XML
// through xmls::loadFromXmlText and reads the results through the typed value() accessors or the
// raw text. Each test builds its own object, so no values carry over between them.
TEST(Configuration, EveryKeyHasItsDefault)
{
    MinidriverXmlConfiguration c;
    // Pairs a member with its default text. The pointer to the common base lets text, integer and
    // boolean members share one table. It points into c, so c must outlive the rows.
    struct TextKey
    {
        const xmls::MemberBase* member;
        const char* text;
    };
    // Integers and booleans as the texts they hold; texts as themselves.
    const TextKey expected[] = {
        {&c.LogPath, ""},
        {&c.LogLevel, "0"},
        {&c.DisableSM, "false"},
        {&c.EnableSMContactlessOnly, "true"},
        {&c.EnableForceSM, "false"},
        {&c.PACECredential, ""},
        {&c.EnableBiometric, "false"},
        {&c.EnablePreLoadBiometricRuntime, "false"},
        {&c.EnablePinPad, "false"},
        {&c.AllowUI, "true"},
        {&c.EnableCache, "true"},
        {&c.EnableDataCache, "true"},
        {&c.EnableCredentialCache, "true"},
        {&c.EnableCredentialSMCache, "true"},
        {&c.EnableSSO, "false"},
        {&c.PinPadTimeoutDelay, "30"},
        {&c.PinTimeout, "0"},
        {&c.PinPolicy, "0"},
        {&c.Language, ""},
        {&c.LanguageFile, ""},
        {&c.CredentialDisplayMode, "1"},
        {&c.PinPadReauthenticationAfterChangePin, "true"},
        {&c.DisableSignatureOnCardHash, "false"},
        {&c.SMMode, ""},
        {&c.VirtualFileEnabled, "true"},
        {&c.MinidriverCacheMode, "3"},
        {&c.UseGuidAsContainerName, "false"},
        {&c.CheckCardModification, "false"},
        {&c.IgnoreFullSignatureKey, "false"},
        {&c.IgnoreCardAuthenticationKey, "false"},
        {&c.IgnoreKeySpareContainer, "false"},
        {&c.IgnoreAttestationKey, "true"},
        {&c.DisableOffCardCertificate, "false"},
        {&c.DisableKeyHistory, "false"},
        {&c.DisableKeyHistoryCreation, "false"},
        {&c.DisableKeyHistoryUpdate, "false"},
        {&c.BioDeviceCaptureTimeout, "0"},
        {&c.SubstitutePinWithBio, "false"},
        {&c.DisableDeprecatedCryptographicAlgorithms, "false"},
        {&c.DisableKeyTypeConstraint, "false"},
        {&c.UseNistDefaultKeyType, "false"},
        {&c.CertificationMode, "false"},
        {&c.CardReconnectAllowed, "false"},
        {&c.TurnOffRootCertificatePropagation, "false"},
        {&c.DisableMSRootManagement, "false"},
        {&c.PinCachePolicy, "3"},
        {&c.SerialNumberFormat, "Unknown"},
        {&c.SerialNumberOrigin, "Default"},
        {&c.CredentialSMEntryTimeout, "60"},
        {&c.CredentialSMRequestInterval, "10"},
        {&c.PaceDomainParameter, "255"},
        {&c.DisableGetUIDForContactlessDetection, "false"},
        {&c.UseWinlogonCertificateAsDefaultContainer, "false"},
        {&c.ForceSelectAppletBeforeVerify, "false"},
        {&c.DefaultCANValue, ""},
        {&c.DefaultCardIdFormattingRule, "0"},
        {&c.PinAuthenticationMode, "0"},
        {&c.SessionKeyEstablishmentProtocol, "0"},
        {&c.DAPPKeyID, "1"},
        {&c.ForceContainerKeySpecFromCertKeyUsage, "false"},
        {&c.ForceContainerKeySpecFromPKCS15KeyUsage, "false"},
    };
    // The table has 61 rows and the extra one is ServiceAsUserApp, a list without a single text,
    // checked by its size below. A key counted in kKeyCount but not given a row fails here.
    EXPECT_EQ(std::size(expected) + 1, static_cast<size_t>(MinidriverXmlConfiguration::kKeyCount));
    for (size_t i = 0; i < std::size(expected); ++i) {
        // The trace is the zero-based row number, so 15 means PinPadTimeoutDelay.
        SCOPED_TRACE(i);
        // Compares the stored text, not the parsed value, so an empty default and "0" stay
        // distinct.
        EXPECT_EQ(expected[i].member->text, expected[i].text);
    }
    EXPECT_EQ(c.ServiceAsUserApp.size(), 0u);
    EXPECT_EQ(c.rootName, "Settings");
}

TEST(Configuration, FileValuesByRegisteredName)
{
    MinidriverXmlConfiguration c;
    // Asserted because the checks below mean nothing if the load was refused. The odd values are
    // deliberate: a bad number or boolean must not make the whole load fail.
    ASSERT_TRUE(
        xmls::loadFromXmlText("<Settings>"
                              "<Property Name=\"PinPadTimeoutDelay\">12abc</Property>"
                              "<Property Name=\"EnableCache\">1</Property>"
                              "<Property Name=\"DAPPKeyID\">99999999999</Property>"
                              "<Property Name=\"DefaultCANValue\">123456</Property>"
                              "<Property Name=\"ForceContainerKeySpecFromPKCS15KeyUsage\">true</Property>"
                              "<Property Name=\"LogPath\"/>"
                              "</Settings>",
                              c));
    // Leading digits count and the rest is dropped: "12abc" reads as 12, not as the default 30.
    EXPECT_EQ(c.PinPadTimeoutDelay.value(), 12);
    // "1" does not read as true. The default is true, so false also shows that the file's text
    // replaced it.
    EXPECT_FALSE(c.EnableCache.value());
    // 99999999999 is beyond a 32-bit integer and reads as 0, neither clamped nor replaced by the
    // default 1.
    EXPECT_EQ(c.DAPPKeyID.value(), 0);
    EXPECT_EQ(c.DefaultCANValue.text, "123456");
    EXPECT_TRUE(c.ForceContainerKeySpecFromPKCS15KeyUsage.value());
    // A key the file does not name keeps its default.
    EXPECT_EQ(c.SerialNumberFormat.text, "Unknown");
}

}  // namespace
