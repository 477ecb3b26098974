// Host-process recognition: privileged hosts only from the system folder, the allow-list by name and digest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/Random.h"
#include "scframework/core/HostProcess.h"
#include "scframework/core/Logger.h"
#include "scframework/core/StringUtils.h"
#include "scframework/framework-crypto/FileDigest.h"

using namespace scframework::core;
using scframework::crypto::sha256OfFile;
namespace fs = std::filesystem;

namespace {

// SHA-256 of "abc" (FIPS 180-2, appendix B.1) and of the empty message.
const char* const kShaAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Upper case because it is compared as text with the output of vectorToHex, while kShaAbc is
// compared with that of formatHexLower.
const char* const kShaEmpty = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

const std::vector<std::wstring> kSystem = {L"C:\\Windows\\System32", L"C:\\Windows\\SysWOW64"};

// Owns a folder below the system's temporary directory for the length of one test; the destructor
// removes it with its contents.
class TempFolder
{
public:
    TempFolder()
    {
        // Eight random bytes become sixteen hex digits in the name, so test runs going on at the
        // same time do not share a folder.
        unsigned char r[8];
        scframework::platform::secureRandomBytes(r, sizeof(r));
        m_path = fs::temp_directory_path() / ("core-host-" + formatHexLower(r, sizeof(r)));
        fs::create_directories(m_path);
    }
    ~TempFolder()
    {
        // The overload taking an error code reports a failed removal there instead of throwing,
        // which would end the program if it left a destructor.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    /// Writes a file below the folder and returns its full wide path.
    std::wstring write(const std::string& relative, const std::string& content) const
    {
        const fs::path p = m_path / relative;
        fs::create_directories(p.parent_path());
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file before the caller gets the path to hash.
        std::ofstream(p, std::ios::binary) << content;
        return utf8ToWString(p.string());
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Builds a policy around the real file digest function, so the allow-list cases hash the files
// that TempFolder wrote.
ServiceAsUserAppPolicy policy(ServiceAsUserAppList apps, bool sso = true)
{
    ServiceAsUserAppPolicy p;
    p.enableSso = sso;
    p.apps = std::move(apps);
    p.digestFile = scframework::crypto::sha256OfFile;
    return p;
}

}  // namespace

TEST(HostProcess, PathDecisions)
{
    struct Case
    {
        HostKind kind;
        std::wstring path;
        bool expected;
    };
    const Case cases[] = {
        {HostKind::LogonUI, L"C:\\Windows\\System32\\LogonUI.exe", true},
        {HostKind::Lsass, L"c:\\windows\\system32\\lsass.exe", true},
        {HostKind::Svchost, L"C:\\Windows\\SysWOW64\\svchost.exe", true},
        {HostKind::Consent, L"C:/Windows/System32/consent.exe", true},
        // A privileged name anywhere else is an ordinary program.
        {HostKind::Lsass, L"C:\\Users\\eve\\lsass.exe", false},
        {HostKind::Lsass, L"C:\\Windows\\System32\\sub\\lsass.exe", false},
        {HostKind::Svchost, L"C:\\x\\svchost.exe\\C:\\Windows\\System32\\evil.exe", false},
        {HostKind::Lsass, L"C:\\Windows\\System32\\lsass.exe.bak", false},
        {HostKind::Lsass, L"C:\\Windows\\System32\\mylsass.exe", false},
        {HostKind::Lsass, L"lsass.exe", false},
        // The helper program is recognised by its file name wherever it is installed.
        {HostKind::TesselUI, L"C:\\Program Files\\Tessel\\Tessel-UI.exe", true},
        {HostKind::TesselUI, L"C:\\Program Files\\Tessel\\tessel-ui.exe.old", false},
        {HostKind::TesselUI, L"C:\\tessel-ui.exe\\other.exe", false},
        // An unreadable path matches nothing.
        {HostKind::Lsass, L"", false},
        {HostKind::TesselUI, L"", false},
    };
    // The path is added to the failure message, since the cases share a single expectation.
    for (const Case& c : cases) {
        SCOPED_TRACE(wstringToUtf8(c.path));
        EXPECT_EQ(matchesHost(c.kind, HostFacts{c.path, kSystem}), c.expected);
    }
    // Without known system folders no privileged host is recognised.
    EXPECT_FALSE(matchesHost(HostKind::Lsass, HostFacts{L"C:\\Windows\\System32\\lsass.exe", {}}));
    // The folder may differ in case from the path and may end in a backslash; neither must spoil
    // the match.
    EXPECT_TRUE(
        matchesHost(HostKind::Lsass, HostFacts{L"C:\\Windows\\System32\\lsass.exe", {L"c:\\windows\\system32\\"}}));
}

TEST(HostProcess, FileDigestMatchesThePublishedVector)
{
    TempFolder dir;
    std::vector<unsigned char> digest;
    ASSERT_TRUE(sha256OfFile(dir.write("abc.bin", "abc"), digest));
    EXPECT_EQ(formatHexLower(digest.data(), digest.size()), kShaAbc);
    ASSERT_TRUE(sha256OfFile(dir.write("empty.bin", ""), digest));
    EXPECT_EQ(vectorToHex(digest), kShaEmpty);
    // Larger than one read chunk: the digest must cover every piece.
    std::string big(200000, 'a');
    ASSERT_TRUE(sha256OfFile(dir.write("big.bin", big), digest));
    std::vector<unsigned char> again;
    // The two files differ in their last byte alone, at offset 200000. Equal digests would mean
    // that the end of the file was not hashed.
    ASSERT_TRUE(sha256OfFile(dir.write("big2.bin", big + "b"), again));
    EXPECT_NE(digest, again);
    EXPECT_FALSE(sha256OfFile(utf8ToWString((dir.path() / "missing").string()), digest));
}

TEST(HostProcess, AllowListAdmitsByNameAndDigest)
{
    TempFolder dir;
    // The three files hold the same three bytes, so kShaAbc is the right digest for each of them.
    // Where a case with that digest is refused, the reason lies elsewhere, for instance in the
    // name.
    const std::wstring app = dir.write("Program Files/X/App.exe", "abc");
    const std::wstring myapp = dir.write("X/myapp.exe", "abc");
    const std::wstring lsass = dir.write("Windows/System32/lsass.exe", "abc");
    // Sixty-four zeros have the length and the alphabet of a real SHA-256 digest, so this value is
    // refused by the comparison and not for its format.
    const std::string wrong(64, '0');
    struct Case
    {
        const char* what;
        std::wstring path;
        std::optional<ServiceAsUserAppPolicy> policy;
        bool expected;
    };
    // Each row changes one thing against the first one. In the suffix row, "myapp.exe" ends in
    // "app.exe" but is another name. In the short row, 62 digits stand for 31 bytes, a correct
    // beginning that must not pass as a match. In the row with two entries for one name, the wrong
    // digest comes first, so the search has to go on after a mismatch.
    const Case cases[] = {
        {"name and digest", app, policy({{"app.exe", kShaAbc}}), true},
        {"upper-case digest", app, policy({{"APP.EXE", toUpper(kShaAbc)}}), true},
        {"wrong digest", app, policy({{"app.exe", wrong}}), false},
        {"name only as a suffix", myapp, policy({{"app.exe", kShaAbc}}), false},
        {"either of two digests", app, policy({{"app.exe", wrong}, {"app.exe", kShaAbc}}), true},
        {"empty digest skipped", app, policy({{"app.exe", ""}}), false},
        {"empty name skipped", app, policy({{"", kShaAbc}}), false},
        {"digest not hexadecimal", app, policy({{"app.exe", "zz"}}), false},
        {"digest too short", app, policy({{"app.exe", std::string(kShaAbc).substr(0, 62)}}), false},
        {"single sign-on off", app, policy({{"app.exe", kShaAbc}}, false), false},
        {"no settings", app, std::nullopt, false},
        {"local security authority", lsass, policy({{"lsass.exe", kShaAbc}}), false},
        {"unreadable path", L"", policy({{"app.exe", kShaAbc}}), false},
        {"executable not readable", utf8ToWString((dir.path() / "gone" / "app.exe").string()),
         policy({{"app.exe", kShaAbc}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The list of system folders is empty here, so admission does not depend on it. The
        // lsass.exe row is refused even though its name and digest both fit the entry.
        EXPECT_EQ(matchesServiceAsUserApp(HostFacts{c.path, {}}, c.policy, nullptr), c.expected);
    }
}

// The predicates keep their first answer for the life of the process. The policy source and the
// logger must therefore be in place before the first call, and another test calling these
// predicates earlier in the same process would upset the counts below.
TEST(HostProcess, PredicatesComputeOnceAndLogEveryCall)
{
    TempFolder dir;
    // The policy admits this very test program by its name and the digest of its executable.
    const std::wstring self = scframework::platform::processPath();
    ASSERT_FALSE(self.empty());
    std::vector<unsigned char> digest;
    ASSERT_TRUE(sha256OfFile(self, digest));
    // The file name starts after the last separator of either kind. Without a separator
    // find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole string.
    const std::string name = wstringToUtf8(self.substr(self.find_last_of(L"/\\") + 1));
    int sourceCalls = 0;
    // The lambda refers to sourceCalls, name and digest on this stack frame, so it has to be
    // unregistered before the test returns.
    setServiceAsUserAppPolicySource([&]() -> std::optional<ServiceAsUserAppPolicy> {
        ++sourceCalls;
        return policy({{name, vectorToHex(digest)}});
    });

    g_pLogger = std::make_unique<Logger>(utf8ToWString(dir.path().string()), 6);
    EXPECT_EQ(isServiceAsUserApp(), 1);
    EXPECT_EQ(isServiceAsUserApp(), 1);
    EXPECT_EQ(isTesselUIProcess(), 0);
    EXPECT_EQ(isTesselUIProcess(), 0);
    EXPECT_EQ(isLsassProcess(), 0);
    // Concurrent first calls compute once.
    std::vector<std::thread> threads;
    // Eight threads ask for a predicate that nothing has called so far in this test, so they
    // compete for its first computation.
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { EXPECT_EQ(isConsentProcess(), 0); });
    for (auto& t : threads) t.join();
    // The path is taken while the logger still exists; the next line destroys it, before the log
    // is read back.
    const std::wstring logPath = g_pLogger->filePath();
    g_pLogger.reset();
    // Drops the lambda while the locals it refers to are still alive.
    setServiceAsUserAppPolicySource(nullptr);
    EXPECT_EQ(sourceCalls, 1);

    std::ifstream in(wideToUtf8(logPath));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Counts the places where the text occurs in the log. Going on at pos + 1 means that
    // overlapping occurrences would count as well.
    auto count = [&text](const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        return n;
    };
    // Four predicates ran: service-as-user, helper program, lsass and consent. The thirteen calls
    // between them looked up the path four times, whereas the result lines below appear once per
    // call.
    EXPECT_EQ(count("GetModuleFileName return : '"), 4u);  // once per predicate
    EXPECT_EQ(count("isConsentProcess return : 0"), 8u);
    EXPECT_EQ(count("isServiceAsUserApp return : 1"), 2u);
    EXPECT_EQ(count("isTesselUIProcess return : 0"), 2u);
    EXPECT_EQ(count("isLsassProcess return : 0"), 1u);
    // Two calls returned 1, yet the digest was checked once: the second call used the stored
    // answer.
    EXPECT_EQ(count("match OK => checking SHA '" + vectorToHex(digest) + "'"), 1u);
}
