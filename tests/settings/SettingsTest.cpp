// Settings lookups across the policy keys, the card's registry key and the configuration file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "minidriver/settings/ConfigurationLoader.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "platform/Registry.h"
#include "platform/StatusCodes.h"

namespace {

namespace fs = std::filesystem;
namespace pf = scframework::platform;
using tessel::minidriver::MinidriverSettings;

// When both policy keys hold a value the first one wins, and a value held by the second alone
// still counts; LookupOrderAcrossPlaces checks both with PinCachePolicy.
const std::wstring kPolicy1 = L"SOFTWARE\\Policies\\Corvane\\Tessel";
const std::wstring kPolicy2 = L"SOFTWARE\\Policies\\Quorvex\\Tessel";
// The last component has to equal the card name the tests hand to MinidriverSettings, because the
// object derives its card key from that name.
const std::wstring kCard = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Varesk eID Device";

// Each test gets its own registry store and its own candidate folders for the configuration file.
class SettingsTest : public ::testing::Test
{
protected:
    // The environment variables are set before the candidate paths are asked for, since the third
    // and fourth candidates lie below TESSEL_COMMON_APPDATA. PKCS11_LANG is cleared because it
    // would outrank the other language sources.
    void SetUp() override
    {
        // The process id and the test name in the folder name keep test processes that run side by
        // side away from each other's store and files.
        m_dir = fs::temp_directory_path() / ("tessel-settings-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A process id can come round again, so a folder left behind by an earlier run is cleared
        // before use.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "appdata");
        ::chmod(m_dir.c_str(), 0755);
        ::setenv("TESSEL_REGISTRY_FILE", (m_dir / "hklm.reg").c_str(), 1);
        ::setenv("TESSEL_COMMON_APPDATA", (m_dir / "appdata").c_str(), 1);
        ::unsetenv("PKCS11_LANG");
        // Candidates outside m_dir are not reached by the remove_all above. A file left there by
        // an aborted run would be found first and decide the outcome of tests that expect
        // defaults.
        for (const std::string& p : tessel::minidriver::ConfigurationLoader::candidatePaths()) {
            if (p.find(m_dir.string()) == std::string::npos) fs::remove(p);
        }
    }
    void TearDown() override
    {
        // The candidates are removed one by one because those outside m_dir would survive the
        // remove_all that follows. Removing a path that does not exist is no error here.
        for (const std::string& p : tessel::minidriver::ConfigurationLoader::candidatePaths()) fs::remove(p);
        fs::remove_all(m_dir);
    }

    // Stores the value as four bytes with the lowest first, as a REG_DWORD is laid out: 0x102
    // becomes 02 01 00 00.
    void dword(const std::wstring& key, const std::wstring& name, uint32_t v)
    {
        unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
        // A failed ASSERT leaves this helper but not the calling test, which goes on without the
        // value.
        ASSERT_EQ(pf::registrySetValue(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, b, 4), ERROR_SUCCESS);
    }
    // Type and bytes are passed on unchecked, so a test can store a pair that does not match, such
    // as four bytes under REG_BINARY.
    void raw(const std::wstring& key, const std::wstring& name, DWORD type, std::vector<unsigned char> data)
    {
        ASSERT_EQ(pf::registrySetValue(HKEY_LOCAL_MACHINE, key, name, type, data.data(), data.size()), ERROR_SUCCESS);
    }
    void text(const std::wstring& key, const std::wstring& name, const std::wstring& value)
    {
        raw(key, name, REG_SZ, pf::registryStringData(value));
    }
    void multi(const std::wstring& key, const std::wstring& name, const std::vector<std::wstring>& entries)
    {
        raw(key, name, REG_MULTI_SZ, pf::registryMultiStringData(entries));
    }
    // Writes a configuration file into the first candidate folder (beside the test program).
    void configFile(const std::string& properties, size_t candidate = 0)
    {
        // The index follows the search order, 0 being looked at first; at() throws for an index
        // past the last candidate instead of writing somewhere else.
        std::string path = tessel::minidriver::ConfigurationLoader::candidatePaths().at(candidate);
        fs::create_directories(fs::path(path).parent_path());
        // The temporary stream truncates an existing file and closes at the end of the statement,
        // so the file is complete before its mode is set and before a settings object loads it.
        // The properties go in unescaped, which lets a test pass whole Collection elements too.
        std::ofstream(path) << "<?xml version=\"1.0\"?>\n<Settings>" << properties << "</Settings>\n";
        ::chmod(path.c_str(), 0644);
    }
    // Name and value are not escaped, so a value with markup characters would change the document
    // instead of being read as text.
    static std::string prop(const char* name, const char* value)
    {
        return std::string("<Property Name=\"") + name + "\">" + value + "</Property>";
    }

    fs::path m_dir;
};

// Neither a registry store nor a configuration file exists here, so each getter has to supply its
// own default. The ones that are not zero, such as 30, 60 and 10, show that an absent value is not
// simply read as 0.
TEST_F(SettingsTest, DefaultsWithoutAnySource)
{
    MinidriverSettings s(L"Varesk eID Device");
    EXPECT_EQ(s.getLogLevel(), 0);
    EXPECT_EQ(s.getLogPath(), L"");
    EXPECT_EQ(s.getPinPadTimeoutDelay(), 30);
    EXPECT_EQ(s.getCredentialDisplayMode(), 1);
    EXPECT_TRUE(s.getEnableCache());
    EXPECT_TRUE(s.getEnableCredentialCache());
    EXPECT_TRUE(s.getEnableSMContactlessOnly());
    EXPECT_TRUE(s.getEnableVirtualFileSystem());
    EXPECT_TRUE(s.getPinPadReauthenticationAfterChangePin());
    EXPECT_FALSE(s.getEnableSSO());
    EXPECT_EQ(s.getPinCachePolicy(), 3u);
    EXPECT_EQ(s.getCredentialSMEntryTimeout(), 60);
    EXPECT_EQ(s.getCredentialSMRequestInterval(), 10);
    EXPECT_EQ(s.getDAPPKeyID(), 1);
    EXPECT_EQ(s.getSerialNumberOrigin(), 0);
    EXPECT_EQ(s.getSerialNumberFormat(), 0);
    EXPECT_EQ(s.getPaceCredential(), 0);
    EXPECT_EQ(s.getSMMode(), 0);
    EXPECT_TRUE(s.getServiceAsUserApp().empty());
    EXPECT_EQ(s.cardKeyPath(), L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Varesk eID Device");
}

// One settings object serves the whole test. The file has to be written before the object is
// built, which loads it, whereas registry values written later are seen by the next getter call.
TEST_F(SettingsTest, LookupOrderAcrossPlaces)
{
    configFile(prop("LogLevel", "3") + prop("PinPolicy", "3") + prop("DisableMSRootManagement", "true") +
               prop("PinCachePolicy", "1") + prop("SerialNumberOrigin", "EFSN") + prop("SerialNumberFormat", "PAN") +
               prop("SMMode", "PACE") + prop("PACECredential", "MRZ"));
    MinidriverSettings s(L"Varesk eID Device");
    EXPECT_EQ(s.getLogLevel(), 3);
    // The policy key now holds 0 and the card key 5. The 0 does not count as a decision for
    // LogLevel, so the card's 5 is given; once the card key holds 0 as well, the file's 3 returns.
    dword(kPolicy1, L"LogLevel", 0);
    dword(kCard, L"LogLevel", 5);
    EXPECT_EQ(s.getLogLevel(), 5);  // 0 at a registry place falls through
    dword(kCard, L"LogLevel", 0);
    EXPECT_EQ(s.getLogLevel(), 3);

    EXPECT_EQ(s.getPinPolicy(), 3);
    // PinPolicy differs from LogLevel: its registry value counts as soon as it exists, so 0 hides
    // the file's 3.
    dword(kCard, L"PinPolicy", 0);
    EXPECT_EQ(s.getPinPolicy(), 0);  // a present 0 decides

    EXPECT_TRUE(s.getDisableMSRootManagement());
    EXPECT_FALSE(s.getTurnOffRootCertificatePropagation());
    // CertificationMode overrides single values of the card key: the PinPolicy of 3 written next
    // reads as 0, and the TurnOffRootCertificatePropagation stored as 0 reads as true.
    dword(kCard, L"CertificationMode", 1);
    dword(kCard, L"PinPolicy", 3);
    dword(kCard, L"TurnOffRootCertificatePropagation", 0);
    EXPECT_EQ(s.getPinPolicy(), 0);
    EXPECT_TRUE(s.getTurnOffRootCertificatePropagation());
    EXPECT_TRUE(s.getDisableMSRootManagement());

    // EnableCache is the master switch. With it at 0 both credential caches report false, although
    // EnableCredentialCache is stored as 1.
    dword(kCard, L"EnableCache", 0);
    dword(kCard, L"EnableCredentialCache", 1);
    EXPECT_FALSE(s.getEnableCredentialCache());
    EXPECT_FALSE(s.getEnableCredentialSMCache());

    EXPECT_EQ(s.getPinCachePolicy(), 1u);
    // The file gives 1, the second policy key then raises it to 2, and the 0 in the first policy
    // key finally decides, so for this value a stored 0 is a real choice and not an absence.
    dword(kPolicy2, L"PinCachePolicy", 2);
    EXPECT_EQ(s.getPinCachePolicy(), 2u);  // the second policy key alone
    dword(kPolicy1, L"PinCachePolicy", 0);
    EXPECT_EQ(s.getPinCachePolicy(), 0u);  // the first wins when both hold it

    // The file holds these as names, which the getters turn into numbers: EFSN gives 2 and PAN
    // gives 1.
    EXPECT_EQ(s.getSerialNumberOrigin(), 2);
    EXPECT_EQ(s.getSerialNumberFormat(), 1);
    // 0x102 is 258 and comes back as 2, the value of its low byte; the higher bits are dropped.
    dword(kPolicy1, L"DAPPKeyID", 0x102);
    EXPECT_EQ(s.getDAPPKeyID(), 2);

    EXPECT_EQ(s.getSMMode(), 3);
    text(kCard, L"SMMode", L"");
    EXPECT_EQ(s.getSMMode(), 0);  // a present empty text decides

    // The file's MRZ reads as 1 and the card key's CAN as 2. The kind is compared with case, so
    // the lower-case text further down is unknown and the file's MRZ counts again.
    EXPECT_EQ(s.getPaceCredential(), 1);
    text(kCard, L"PaceCredential", L"CAN");
    EXPECT_EQ(s.getPaceCredential(), 2);
    text(kCard, L"PaceCredential", L"can");
    EXPECT_EQ(s.getPaceCredential(), 1);  // an unknown kind falls through to the file
}

TEST_F(SettingsTest, ValueFormsAndTexts)
{
    configFile(prop("VirtualFileEnabled", "true") + prop("LogPath", "/var/log/tessel"));
    MinidriverSettings s(L"Varesk eID Device");
    // True is also the default, so it is the registry 0 written next that shows a value being
    // taken.
    EXPECT_TRUE(s.getEnableVirtualFileSystem());
    dword(kCard, L"EnableVirtualFileSystem", 0);
    EXPECT_FALSE(s.getEnableVirtualFileSystem());

    // Eight bytes do not fit the four-byte buffer; four bytes of another type are taken as a DWORD.
    raw(kCard, L"PinTimeout", 11 /* REG_QWORD */, {7, 0, 0, 0, 0, 0, 0, 0});
    // The eight bytes start with a 7, yet the value is rejected as a whole and not cut to its
    // first four bytes.
    EXPECT_EQ(s.getPinTimeout(), 0);
    raw(kCard, L"PinTimeout", REG_BINARY, {9, 0, 0, 0});
    EXPECT_EQ(s.getPinTimeout(), 9);

    EXPECT_EQ(s.getLogPath(), L"/var/log/tessel");
    // For LogPath an empty policy text counts as not set, so the search goes on to the card key.
    // DefaultCANValue at the end of this test goes the other way, so the rule belongs to the
    // single value and not to texts in general.
    text(kPolicy1, L"LogPath", L"");
    text(kCard, L"LogPath", L"/card/log");
    EXPECT_EQ(s.getLogPath(), L"/card/log");  // an empty policy text falls through
    text(kPolicy1, L"LogPath", L"/policy/log");
    EXPECT_EQ(s.getLogPath(), L"/policy/log");  // a policy text overrides the card key's

    text(kPolicy1, L"DefaultCANValue", L"");
    EXPECT_EQ(s.getDefaultCANValue(), "");  // an empty policy text decides
}

TEST_F(SettingsTest, ServiceAllowList)
{
    configFile("<Collection Name=\"ServiceAsUserApp\"><Service>" + prop("FileName", "file.exe") + prop("SHA", "AA") +
               "</Service></Collection>");
    MinidriverSettings s(L"Varesk eID Device");
    auto fileList = s.getServiceAsUserApp();
    ASSERT_EQ(fileList.size(), 1u);
    EXPECT_EQ(fileList[0].first, "file.exe");

    // An entry counts when splitting at semicolons leaves exactly two parts that are not empty.
    // "b.exe" has one and "c;d;e" has three, so both are dropped; "f.exe;;GH" is kept because the
    // empty part between the semicolons is skipped.
    multi(kPolicy1, L"ServiceAsUserApp", {L"a.exe;ABC", L"b.exe", L"c;d;e", L"f.exe;;GH"});
    auto policyList = s.getServiceAsUserApp();
    ASSERT_EQ(policyList.size(), 2u);
    EXPECT_EQ(policyList[0], (std::pair<std::string, std::string>("a.exe", "ABC")));
    EXPECT_EQ(policyList[1], (std::pair<std::string, std::string>("f.exe", "GH")));

    // Neither entry has two parts, so the list ends up empty. It is still the policy's list, and
    // the file's file.exe does not come back.
    multi(kPolicy1, L"ServiceAsUserApp", {L"bad", L"x;y;z"});
    EXPECT_TRUE(s.getServiceAsUserApp().empty());  // a policy list hides the file's list
}

TEST_F(SettingsTest, LanguageSelection)
{
    configFile(prop("Language", "IT_IT"));
    MinidriverSettings s(L"Varesk eID Device");
    ::setenv("LANG", "C", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    // The system language comes from the locale variables here. LC_ALL and LC_MESSAGES take
    // precedence over LANG, so they are cleared to let LANG alone speak, and "C" names no
    // language. What remains is the file's IT_IT, which reads as 3.
    EXPECT_EQ(s.getLanguage(), 3);
    ::setenv("PKCS11_LANG", "fr_fr", 1);
    // The variable comes before the file's language and is matched without regard to case: fr_fr
    // gives 1.
    EXPECT_EQ(s.getLanguage(), 1);
    ::setenv("PKCS11_LANG", "XX_XX", 1);
    // An unknown code in the variable is passed over, and the card key's DE_DE decides with 2.
    text(kCard, L"Language", L"DE_DE");
    EXPECT_EQ(s.getLanguage(), 2);
    text(kCard, L"Language", L"ZZ_ZZ");
    EXPECT_EQ(s.getLanguage(), 0);  // passes to the Windows language, not the file's
    ::setenv("LANG", "pt_BR.UTF-8", 1);
    // With PKCS11_LANG and the card key both unknown, pt_BR from LANG is used and gives 6; the
    // file's IT_IT would have given 3.
    EXPECT_EQ(s.getLanguage(), 6);
    // An empty language in the card key acts like an unknown one: the system language is asked,
    // and sv_SE gives 19.
    text(kCard, L"Language", L"");
    ::setenv("LANG", "sv_SE.UTF-8", 1);
    EXPECT_EQ(s.getLanguage(), 19);
    ::unsetenv("PKCS11_LANG");
    ::setenv("LANG", "C", 1);
}

TEST(LocaleCodes, FromLanguageIdentifiers)
{
    using tessel::minidriver::localeCodeFromLangId;
    // A language identifier holds the primary language in its low ten bits and the sublanguage
    // above them. 0x0416 and 0x0816 share the primary language 0x16 and differ in sublanguage 1
    // and 2, hence PT_BR and PT_PT. Both English identifiers map to EN_US, while 0x0803 gives an
    // empty code although its primary language is that of 0x0403.
    struct Case
    {
        uint16_t id;
        const char* code;
    } cases[] = {
        {0x0409, "EN_US"}, {0x0809, "EN_US"}, {0x0416, "PT_BR"}, {0x0816, "PT_PT"}, {0x1801, "AR_MA"},
        {0x0401, ""},      {0x0403, "CA_ES"}, {0x0803, ""},      {0x0456, "GL_ES"}, {0x042B, ""},
        {0x0437, "KA_GE"}, {0x041D, "SV_SE"}, {0x0411, "JA_JP"}, {0x0000, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(localeCodeFromLangId(c.id), c.code) << std::hex << c.id;
}

TEST_F(SettingsTest, ConfigurationFileSearch)
{
    auto candidates = tessel::minidriver::ConfigurationLoader::candidatePaths();
    // An ASSERT, because the lines below index up to 3 and would read past the end of a shorter
    // list.
    ASSERT_EQ(candidates.size(), 4u);
    EXPECT_EQ(candidates[2], (m_dir / "appdata" / "Corvane" / "TesselClassic" / "tessel.cfg").string());
    EXPECT_EQ(candidates[3], (m_dir / "appdata" / "Quorvex" / "TesselClassic" / "tessel.cfg").string());

    // The files are added from the last candidate towards the first and the earlier ones stay in
    // place, so each new level shows that the nearer candidate wins. Each check builds a new
    // object because the file is loaded at construction.
    configFile(prop("LogLevel", "4"), 3);
    EXPECT_EQ(MinidriverSettings(L"Varesk eID Device").getLogLevel(), 4);
    configFile(prop("LogLevel", "5"), 2);
    EXPECT_EQ(MinidriverSettings(L"Varesk eID Device").getLogLevel(), 5);
    configFile(prop("LogLevel", "6"), 0);
    MinidriverSettings first(L"Varesk eID Device");
    EXPECT_EQ(first.getLogLevel(), 6);
    EXPECT_EQ(first.configuration().configurationPath, candidates[0]);

    // A chosen file without "Settings", or malformed, gives the defaults; the later candidates are not tried.
    std::ofstream(candidates[0]) << "<Other/>";
    // The files with levels 5 and 4 still exist at the later candidates, so a 0 proves that the
    // search stopped at the first one.
    EXPECT_EQ(MinidriverSettings(L"Varesk eID Device").getLogLevel(), 0);
    // The closing tag is cut off, so even the property that stands complete before it is not used:
    // the level is 0 and not 6.
    std::ofstream(candidates[0]) << "<Settings><Property Name=\"LogLevel\">6</Prop";
    MinidriverSettings malformed(L"Varesk eID Device");
    EXPECT_EQ(malformed.getLogLevel(), 0);
    ASSERT_EQ(malformed.configurationNotices().size(), 1u);
    EXPECT_NE(malformed.configurationNotices()[0].find("defaults are used"), std::string::npos);
}

TEST_F(SettingsTest, UnsafeConfigurationFileIsIgnored)
{
    auto candidates = tessel::minidriver::ConfigurationLoader::candidatePaths();
    configFile(prop("LogLevel", "6"), 2);
    ::chmod(candidates[2].c_str(), 0666);
    MinidriverSettings s(L"Varesk eID Device");
    // Mode 0666 lets others write the file, so its level 6 is not used and one notice says so.
    EXPECT_EQ(s.getLogLevel(), 0);
    ASSERT_EQ(s.configurationNotices().size(), 1u);
    EXPECT_NE(s.configurationNotices()[0].find("ignored"), std::string::npos);

    ::chmod(candidates[2].c_str(), 0644);
    ::chmod((m_dir / "appdata" / "Corvane").c_str(), 0777);  // a folder on the path others can write
    // The file's own mode is in order again; the folder above it, writable for everyone, is enough
    // to have the file ignored.
    EXPECT_EQ(MinidriverSettings(L"Varesk eID Device").getLogLevel(), 0);
    ::chmod((m_dir / "appdata" / "Corvane").c_str(), 0755);
    // With both modes restored the same file counts again, so the two zeros above came from the
    // modes and not from the content.
    EXPECT_EQ(MinidriverSettings(L"Varesk eID Device").getLogLevel(), 6);
}

// Where the file is looked for there may be something that is no regular file: a FIFO would make the opening
// wait for a writer (and with it every process that loads the library), a folder holds no settings. Both are
// ignored with a notice; the defaults stay and the later candidates are not tried.
TEST_F(SettingsTest, ConfigurationFileThatIsNoRegularFileIsIgnored)
{
    const auto candidates = tessel::minidriver::ConfigurationLoader::candidatePaths();
    // This readable file at a later candidate would show up as level 5 if the search went on past
    // the FIFO or the folder.
    configFile(prop("LogLevel", "5"), 2);
    const std::string first = candidates[0];
    fs::create_directories(fs::path(first).parent_path());
    ASSERT_EQ(::mkfifo(first.c_str(), 0644), 0);
    ::chmod(first.c_str(), 0644);
    // Loading runs on its own thread so that an opening that blocks shows up as a timeout instead
    // of hanging the test program.
    auto loading =
        std::async(std::launch::async, [] { return std::make_unique<MinidriverSettings>(L"Varesk eID Device"); });
    // The future of std::async waits for its task when it is destroyed, so a mere FAIL would hang
    // while leaving the test. The blocked opening has to be released first.
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // A writer that comes and goes lets the waiting opening return, so that the test can end.
        const int writer = ::open(first.c_str(), O_WRONLY | O_NONBLOCK);
        // Opening a FIFO for writing without blocking fails when nobody is reading it, so the
        // descriptor may be -1.
        if (writer >= 0) ::close(writer);
        loading.wait();
        fs::remove(first);
        FAIL() << "loading the configuration waited on a FIFO";
    }
    const std::unique_ptr<MinidriverSettings> fromFifo = loading.get();
    EXPECT_EQ(fromFifo->getLogLevel(), 0);
    // The path is recorded even though the candidate was rejected, so a diagnostic can name the
    // file that stopped the search.
    EXPECT_EQ(fromFifo->configuration().configurationPath, first);
    ASSERT_EQ(fromFifo->configurationNotices().size(), 1u);
    EXPECT_EQ(fromFifo->configurationNotices()[0],
              "Configuration file " + first + " ignored: " + first + " is not a regular file");

    fs::remove(first);
    // The same path is now a folder. It stays empty so that the plain remove below, or the one in
    // TearDown, can delete it.
    fs::create_directory(first);
    ::chmod(first.c_str(), 0755);
    MinidriverSettings fromFolder(L"Varesk eID Device");
    EXPECT_EQ(fromFolder.getLogLevel(), 0);
    ASSERT_EQ(fromFolder.configurationNotices().size(), 1u);
    EXPECT_NE(fromFolder.configurationNotices()[0].find("is not a regular file"), std::string::npos);
    fs::remove(first);
    // Once nothing exists at the first candidate the search moves on and finds level 5: an absent
    // candidate is passed over, a rejected one ends the search.
    EXPECT_EQ(MinidriverSettings(L"Varesk eID Device").getLogLevel(), 5) << "with the candidate gone";
}

TEST_F(SettingsTest, FileWrittenByAnIndependentXmlTool)
{
    // The shell's lookup returns a status other than zero when the tool is missing; the test is
    // then skipped and not failed.
    if (std::system("command -v xmlstarlet >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmlstarlet not installed";
    auto path = tessel::minidriver::ConfigurationLoader::candidatePaths().at(2);
    fs::create_directories(fs::path(path).parent_path());
    // xmlstarlet edits a document: start from an empty "Settings" and add the elements.
    std::string seed =
        "printf '<?xml version=\"1.0\"?>\\n<Settings/>' | xmlstarlet ed"
        " -s /Settings -t elem -n Property -v 7"
        " -i /Settings/Property -t attr -n Name -v LogLevel"
        " -s /Settings -t elem -n Collection"
        " -i /Settings/Collection -t attr -n Name -v ServiceAsUserApp"
        " -s /Settings/Collection -t elem -n Service"
        " -s /Settings/Collection/Service -t elem -n Property -v host.exe"
        " -i /Settings/Collection/Service/Property -t attr -n Name -v FileName > '" +
        path + "'";
    // In the command each -s adds an element and the -i after it gives that element its Name
    // attribute, which is why the order matters. The pipeline's status is that of its last
    // command, so a failed edit or a target that cannot be written stops the test here.
    ASSERT_EQ(std::system(seed.c_str()), 0);
    ::chmod(path.c_str(), 0644);
    MinidriverSettings s(L"Varesk eID Device");
    EXPECT_EQ(s.getLogLevel(), 7);
    ASSERT_EQ(s.getServiceAsUserApp().size(), 1u);
    EXPECT_EQ(s.getServiceAsUserApp()[0].first, "host.exe");
}

}  // namespace

namespace {

TEST_F(SettingsTest, PerCardViewSharesTheConfiguration)
{
    configFile(prop("PinPadTimeoutDelay", "40"));
    MinidriverSettings base(L"Varesk eID Device");
    const std::wstring other = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Other Card";
    // The view takes over the loaded configuration of the base and replaces the card key, so no
    // file is read again for a second card.
    MinidriverSettings view(base, other);
    dword(other, L"PinPadTimeoutDelay", 20);
    EXPECT_EQ(view.cardKeyPath(), other);
    EXPECT_EQ(view.getPinPadTimeoutDelay(), 20);
    // The 20 was written under the other card's key, so the base still gets the file's 40.
    EXPECT_EQ(base.getPinPadTimeoutDelay(), 40);
    // Compared by address: both objects refer to one configuration and not to equal copies.
    EXPECT_EQ(&view.configuration(), &base.configuration());
}

// Values of the configuration file that do not read whole are reported once each, naming the key and what
// it reads as: an integer reads as its leading number, else 0 (never the default); an unknown mode name
// reads 0; a boolean that is neither true nor false reads false.
TEST_F(SettingsTest, ConfigurationValuesThatDoNotReadAreReported)
{
    // Reading stops at the first character that is no digit: "12abc" gives 12 and "0x10" gives 0,
    // while "010" is decimal 10 and not octal 8. 2147483648 is one above the largest int and gives
    // 0 instead of being clamped. A line break inside a value appears in the notice as \x0A, which
    // keeps the notice on one line.
    struct Case
    {
        const char* key;
        const char* text;
        const char* notice;  // the end of the notice; null when the value reads
        int value;           // what the getter gives
    } cases[] = {
        {"LogLevel", "abc", "LogLevel 'abc' is not a number; read as 0", 0},
        {"LogLevel", " 5 ", nullptr, 5},
        {"LogLevel", "-7", nullptr, -7},
        {"PinPadTimeoutDelay", "abc", "PinPadTimeoutDelay 'abc' is not a number; read as 0", 0},
        {"PinPadTimeoutDelay", "12abc", "PinPadTimeoutDelay '12abc' is not a whole number; read as 12", 12},
        {"CredentialDisplayMode", "12abc", "CredentialDisplayMode '12abc' is not a whole number; read as 12", 12},
        {"PinPadTimeoutDelay", "0x10", "PinPadTimeoutDelay '0x10' is not a whole number; read as 0", 0},
        {"PinPadTimeoutDelay", "010", nullptr, 10},
        {"PinPadTimeoutDelay", "2147483647", nullptr, 2147483647},
        {"PinPadTimeoutDelay", "2147483648", "PinPadTimeoutDelay '2147483648' is out of range; read as 0", 0},
        {"PinPadTimeoutDelay", "-2147483649", "PinPadTimeoutDelay '-2147483649' is out of range; read as 0", 0},
        {"DAPPKeyID", "99999999999", "DAPPKeyID '99999999999' is out of range; read as 0", 0},
        {"PinPadTimeoutDelay", "-2147483648", nullptr, INT32_MIN},
        {"PinPadTimeoutDelay", "", "PinPadTimeoutDelay '' is not a number; read as 0", 0},
        {"CredentialDisplayMode", "99999999999999999999999",
         "CredentialDisplayMode '99999999999999999999999' is out of range; read as 0", 0},
        {"SMMode", "PACE", nullptr, 3},
        {"SMMode", "pace", "SMMode 'pace' names none of ISO, OPACITY, PACE, CHIP_AUTH, SCP07; the default is used", 0},
        {"PACECredential", "CANN",
         "PACECredential 'CANN' names none of MRZ, CAN, PIN, PUK, MRZ_INFO, MRZ_HASHED; the default is used", 0},
        {"SerialNumberOrigin", "Default", nullptr, 0},
        {"SerialNumberFormat", "Hex", "SerialNumberFormat 'Hex' names none of PAN, CPLC, Binary; the default is used",
         0},
        {"EnableCache", "TRUE", nullptr, 1},
        {"EnableCache", "1", "EnableCache '1' is neither true nor false; read as false", 0},
        {"LogLevel", "4\n5", "LogLevel '4\\x0A5' is not a whole number; read as 4", 4},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message, since all cases share the same checks.
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        std::string text = c.text;
        // Each case overwrites the first candidate and builds a new object, so no notice of an
        // earlier case is carried over.
        configFile(prop(c.key, text.c_str()));
        MinidriverSettings s(L"Varesk eID Device");
        const auto& notices = s.configurationNotices();
        EXPECT_TRUE(s.configurationFileRead());
        if (!c.notice) {
            // The streamed part is evaluated only when the check fails, which means the list has
            // an entry, so front() is not called on an empty list.
            EXPECT_TRUE(notices.empty()) << notices.front();
        } else {
            // An ASSERT in the loop ends the whole test, so the cases after a wrong count do not
            // run.
            ASSERT_EQ(notices.size(), 1u);
            const std::string expected = "Configuration file " + s.configuration().configurationPath + ": " + c.notice;
            EXPECT_EQ(notices[0], expected);
        }
        const std::string key = c.key;
        // A key without a branch of its own ends at getEnableCache, so a new key in the table
        // needs a branch here too.
        int value = key == "LogLevel"                ? s.getLogLevel()
                    : key == "PinPadTimeoutDelay"    ? s.getPinPadTimeoutDelay()
                    : key == "CredentialDisplayMode" ? s.getCredentialDisplayMode()
                    : key == "DAPPKeyID"             ? s.getDAPPKeyID()
                    : key == "SMMode"                ? s.getSMMode()
                    : key == "PACECredential"        ? s.getPaceCredential()
                    : key == "SerialNumberOrigin"    ? s.getSerialNumberOrigin()
                    : key == "SerialNumberFormat"    ? s.getSerialNumberFormat()
                                                     : static_cast<int>(s.getEnableCache());
        EXPECT_EQ(value, c.value);
    }
}

// The registry store's state as a diagnostic shows it, and its problems handed to a receiver once.
std::vector<std::string> g_notices;
// The receiver gets nothing but the notice text, so it has to collect into a global, which the
// test clears before use.
void collectNotice(const std::string& notice)
{
    g_notices.push_back(notice);
}

TEST_F(SettingsTest, RegistryStoreStateAndNotices)
{
    using Source = pf::RegistryStoreState::Source;
    const std::string path = (m_dir / "hklm.reg").string();
    // The store file does not exist until the first value is written, which the dword call below
    // does.
    EXPECT_EQ(pf::registryStoreState(HKEY_LOCAL_MACHINE).source, Source::Missing);
    dword(kPolicy1, L"LogLevel", 5);
    pf::RegistryStoreState state = pf::registryStoreState(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(state.source, Source::Read);
    EXPECT_EQ(state.path, path);

    g_notices.clear();
    pf::setRegistryNoticeSink(collectNotice);
    // One line that cannot be parsed makes the whole store count as ignored, so the LogLevel of 5
    // stored before it reads as 0.
    std::ofstream(path, std::ios::app) << "no registry line\n";
    EXPECT_EQ(MinidriverSettings(L"Varesk eID Device").getLogLevel(), 0);
    EXPECT_EQ(MinidriverSettings(L"Varesk eID Device").getLogLevel(), 0);
    state = pf::registryStoreState(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(state.source, Source::Ignored);
    // The store written by the single dword call takes four lines, so the appended one is the
    // fifth.
    EXPECT_NE(state.reason.find("line 5: "), std::string::npos) << state.reason;
    ASSERT_EQ(g_notices.size(), 1u);  // once, however often the store is read
    EXPECT_EQ(g_notices[0], "Registry store " + path + " ignored: " + state.reason);

    ::chmod(path.c_str(), 0666);
    state = pf::registryStoreState(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(state.source, Source::Ignored);
    // The mode is a different problem from the bad line, so it is reported again; asking for the
    // state is enough to trigger the notice.
    EXPECT_EQ(g_notices.size(), 2u);
    // The receiver is not tied to this test, so it is taken out again before other tests touch the
    // store.
    pf::setRegistryNoticeSink(nullptr);
}

// Every getter sees the registry as it is at that call, while the store is read only when it has changed.
TEST_F(SettingsTest, StoreReadOnlyWhenChanged)
{
    const auto reads = [] { return pf::registryStoreState(HKEY_LOCAL_MACHINE).reads; };
    dword(kCard, L"PinTimeout", 5);
    dword(kPolicy1, L"LogLevel", 4);
    MinidriverSettings s(L"Varesk eID Device");
    EXPECT_EQ(s.getPinTimeout(), 5);
    // Taken after a getter has run, so that the read caused by the two writes above is already
    // counted.
    const std::size_t first = reads();
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(s.getLogLevel(), 4);
        EXPECT_EQ(s.getPinTimeout(), 5);
        EXPECT_EQ(s.getPinPolicy(), 0);
        EXPECT_FALSE(s.getEnableSSO());
        EXPECT_TRUE(s.getLogPath().empty());
        EXPECT_TRUE(s.getServiceAsUserApp().empty());
    }
    EXPECT_EQ(reads(), first) << "an unchanged store is not read again";

    // Another writer replaces the store: the next call sees it, after one more read.
    const std::string path = (m_dir / "hklm.reg").string();
    // The new store is written beside the old one and renamed over it. A rename within one folder
    // replaces the file in one step, so a reader meets either the old store or the complete new
    // one.
    const std::string tmp = path + ".new";
    std::ofstream(tmp) << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\"
                       << "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards"
                       << "\\Varesk eID Device]\n\"PinTimeout\"=dword:00000009\n";
    ::chmod(tmp.c_str(), 0600);
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
    EXPECT_EQ(s.getPinTimeout(), 9);
    // The replacement holds PinTimeout alone, so the LogLevel of 4 from the policy key must be
    // gone and not linger from the earlier read.
    EXPECT_EQ(s.getLogLevel(), 0);
    // Two getters ran after the replacement, but the store was read once more and not once per
    // call.
    EXPECT_EQ(reads(), first + 1);
}

}  // namespace
