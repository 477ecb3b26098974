// Two processes of one session share the PACE session of a card in a real PC/SC reader (a private pcscd,
// vsmartcard-vpcd and the simulator process with OpenPACE as the card's PACE side) through the session's shared
// cache: the first runs PACE with the configured card access number; the second, with no password and nobody to
// ask, takes the session over from the cached EF.CardAccess, keys and counter without a new PACE run. A card reset
// by another application is recovered from the cached password; a card that was removed is not resumed at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/CredentialStore.h"
#include "tests/cache/TestSession.h"
#include "tests/pcsc/SimulatorProcess.h"

using pcsctest::readLines;
#include "tests/sm/PaceFixture.h"

using scframework::platform::pcsc;

namespace {

const char* kReader = "Virtual PCD 00 00";

struct PeerRun
{
    std::map<std::string, std::string> fields;
    std::string output;

    long number(const std::string& key) const
    {
        const auto it = fields.find(key);
        return it == fields.end() ? -1 : std::strtol(it->second.c_str(), nullptr, 0);
    }
    std::string text(const std::string& key) const
    {
        const auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
};

/// One peer process of the session, driven line by line: it lives (with its cache) until it is closed.
class Peer
{
public:
    Peer(std::vector<std::string> args, const std::string& firstLine = std::string())
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        const std::string program = pcsctest::envOr("TESSEL_SM_PEER", "smmgr_pcsc_peer");
        args.insert(args.begin(), program);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        if (!firstLine.empty()) send(firstLine);
    }
    ~Peer() { close(); }

    /// One read through the peer's stack, and what it reports.
    PeerRun read(const char* label)
    {
        PeerRun run;
        send("read");
        std::string line;
        char c = 0;
        while (m_out >= 0 && ::read(m_out, &c, 1) == 1 && c != '\n') line.push_back(c);
        run.output = line;
        std::printf("  %s: %s\n", label, line.c_str());
        std::istringstream fields(line);
        std::string field;
        while (fields >> field) {
            const auto eq = field.find('=');
            if (eq != std::string::npos) run.fields[field.substr(0, eq)] = field.substr(eq + 1);
        }
        return run;
    }
    /// Ends the process (its cache goes with it); its exit status.
    int close()
    {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
        if (m_pid > 0) {
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            m_pid = -1;
        }
        if (m_out >= 0) ::close(m_out);
        m_out = -1;
        return m_status;
    }

private:
    void send(const std::string& line)
    {
        const std::string text = line + "\n";
        if (m_in >= 0) (void)!write(m_in, text.data(), text.size());
    }

    pid_t m_pid = -1;
    int m_in = -1, m_out = -1, m_status = -1;
};

/// The CLA byte of a logged command in hexadecimal.
unsigned claOf(const std::string& line)
{
    return static_cast<unsigned>(std::strtoul(line.substr(0, 2).c_str(), nullptr, 16));
}

const std::string kFirstBytes = "000102030405060708090A0B0C0D0E0F";

}  // namespace

class SmSessionOverPcsc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/tessel-smpcsc-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(templ));
        m_dir = templ;
        m_log = m_dir + "/commands.log";
        m_registry = m_dir + "/registry.reg";
        ::setenv("TESSEL_REGISTRY_FILE", m_registry.c_str(), 1);
        m_session = std::to_string(cachetest::testSession());
        std::string scenario = pacetest::paceScenario(pacetest::kEcdhGmAes128, 13);
        scenario.insert(1, "\"commandLog\": \"" + m_log + "\", ");
        const std::string path = m_dir + "/scenario.json";
        std::ofstream(path) << scenario;
        m_simulator = std::make_unique<pcsctest::SimulatorProcess>(path);
        ASSERT_TRUE(pcsctest::waitForCard(true, 15000));
    }
    void TearDown() override
    {
        m_simulator.reset();
        // What the peers left in the user's credential store and the session's segments.
        scframework::platform::deleteCredential(std::string(kReader) + "_CAN");
        cachetest::removeSessionObjects(cachetest::testSession());
        std::error_code error;
        std::filesystem::remove_all(m_dir, error);
    }
    /// The commands the card saw since the last call.
    std::vector<std::string> newCommands()
    {
        std::vector<std::string> lines = readLines(m_log);
        std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(std::min(m_seen, lines.size())),
                                       lines.end());
        m_seen = lines.size();
        return fresh;
    }
    std::unique_ptr<Peer> peer(std::vector<std::string> extra, const std::string& firstLine = std::string())
    {
        extra.insert(extra.begin(), {"--session", m_session});
        return std::make_unique<Peer>(extra, firstLine);
    }

    std::string m_dir, m_log, m_registry, m_session;
    size_t m_seen = 0;
    std::unique_ptr<pcsctest::SimulatorProcess> m_simulator;
};

TEST_F(SmSessionOverPcsc, ASecondProcessTakesTheSessionOverWithoutPace)
{
    auto first = peer({"--add-reader", "--can-stdin"}, pacetest::kCan);
    const PeerRun run1 = first->read("first process");
    EXPECT_EQ("0x00000000", run1.text("rc"));
    ASSERT_EQ("9000", run1.text("sw"));
    EXPECT_EQ(kFirstBytes, run1.text("data"));
    EXPECT_EQ(4, run1.number("generalAuthenticate"));
    EXPECT_GE(run1.number("cardAccessReads"), 1);
    EXPECT_EQ(0, run1.number("prompts"));
    EXPECT_EQ(static_cast<size_t>(run1.number("apdus")), newCommands().size());

    // A second process of the session: no password configured and nobody to ask.
    auto second = peer({});
    const PeerRun run2 = second->read("second process");
    EXPECT_EQ("0x00000000", run2.text("rc"));
    ASSERT_EQ("9000", run2.text("sw"));
    EXPECT_EQ(kFirstBytes, run2.text("data"));
    EXPECT_EQ(0, run2.number("generalAuthenticate"));
    EXPECT_EQ(0, run2.number("cardAccessReads"));
    EXPECT_EQ(0, run2.number("prompts"));
    EXPECT_EQ(3, run2.number("apdus"));
    // The card's own record: three commands, each protected, none in clear.
    const std::vector<std::string> secondSeen = newCommands();
    ASSERT_EQ(3u, secondSeen.size());
    for (const std::string& line : secondSeen) EXPECT_EQ(0x0Cu, claOf(line) & 0x0Cu) << line;

    // The first goes on from the counter the second left in the cache.
    const PeerRun again = first->read("first process again");
    EXPECT_EQ("9000", again.text("sw"));
    EXPECT_EQ(0, again.number("generalAuthenticate"));
    EXPECT_EQ(3, again.number("apdus"));
    EXPECT_EQ(0, second->close());
    EXPECT_EQ(0, first->close());

    std::printf("APDUs: first process %ld (%ld GENERAL AUTHENTICATE), second process %ld (%ld GENERAL AUTHENTICATE)\n",
                run1.number("apdus"), run1.number("generalAuthenticate"), run2.number("apdus"),
                run2.number("generalAuthenticate"));
}

TEST_F(SmSessionOverPcsc, AResetCardIsRunAgainFromTheCachedPassword)
{
    auto first = peer({"--add-reader", "--can-stdin"}, pacetest::kCan);
    ASSERT_EQ("9000", first->read("first process").text("sw"));
    {
        // Another application resets the card: the card's session is gone, the cache still holds it.
        SCARDCONTEXT context = 0;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        ASSERT_EQ(0, pcsc().establishContext(SCARD_SCOPE_USER, &context));
        ASSERT_EQ(0, pcsc().connect(context, pcsctest::kReader, SCARD_SHARE_SHARED,
                                    SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol));
        pcsc().disconnect(card, SCARD_RESET_CARD);
        pcsc().releaseContext(context);
    }
    newCommands();
    auto second = peer({});
    const PeerRun after = second->read("second process after the reset");
    ASSERT_EQ("9000", after.text("sw"));
    EXPECT_EQ(kFirstBytes, after.text("data"));
    // The card refused the taken-over session; PACE ran again with the session's cached CAN and the cached
    // EF.CardAccess, and nobody was asked.
    EXPECT_EQ(4, after.number("generalAuthenticate"));
    EXPECT_EQ(0, after.number("cardAccessReads"));
    EXPECT_EQ(0, after.number("prompts"));
    EXPECT_EQ(0, second->close());
    EXPECT_EQ(0, first->close());
}

TEST_F(SmSessionOverPcsc, ARemovedCardsSessionAndPasswordAreNotUsed)
{
    auto first = peer({"--add-reader", "--can-stdin"}, pacetest::kCan);
    ASSERT_EQ("9000", first->read("first process").text("sw"));
    newCommands();
    // The reader's record is dropped as the watcher drops it when the card goes: no session to resume and no
    // password, so the process asks (nobody answers) and sends nothing of its command in clear.
    auto second = peer({"--forget-reader"});
    const PeerRun after = second->read("second process after the removal");
    EXPECT_EQ("0x8010006A", after.text("rc"));
    EXPECT_EQ(0, after.number("generalAuthenticate"));
    EXPECT_EQ(1, after.number("prompts"));
    for (const std::string& line : newCommands()) EXPECT_NE("00B0000010", line.substr(0, 10)) << line;
    EXPECT_EQ(0, second->close());
    EXPECT_EQ(0, first->close());
}
