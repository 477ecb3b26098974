// The helper program over its real Unix-domain socket: the manager gets the typed CAN from the helper, and a
// server that is not the helper (another program, a folder others can reach) is refused before the request
// is sent, so it never learns what is asked and cannot plant a password.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "PromptFixture.h"
#include "platform/UiHelperChannel.h"

using namespace smtest;
using scframework::platform::UiHelperEndpoint;
using scframework::platform::UiHelperResult;
using scframework::platform::UiHelperServer;
using tessel::minidriver::InMemorySmCache;
using tessel::minidriver::SmApduStackMgr;
using tessel::minidriver::SmManagerSettings;

namespace {

std::string helperPath()
{
    const char* p = std::getenv("TESSEL_UI_HELPER");
    return p ? p : "";
}

struct TempFolder
{
    std::string path;
    TempFolder()
    {
        char pattern[] = "/tmp/tessel-helper-test-XXXXXX";
        path = mkdtemp(pattern);
        path += "/channel";
    }
    ~TempFolder() { std::filesystem::remove_all(std::filesystem::path(path).parent_path()); }
};

/// The helper program answering one request with `answer` from its standard input.
struct Helper
{
    pid_t pid = -1;
    Helper(const std::string& channel, const std::string& answer)
    {
        int in[2], out[2];
        EXPECT_EQ(0, pipe(in));
        EXPECT_EQ(0, pipe(out));
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string path = helperPath();
            execl(path.c_str(), path.c_str(), "--channel", channel.c_str(), "--once", "--answer-stdin",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        const std::string line = answer + "\n";
        EXPECT_EQ(static_cast<ssize_t>(line.size()), write(in[1], line.data(), line.size()));
        close(in[1]);
        char ready[6] = {};
        EXPECT_EQ(6, read(out[0], ready, 6));  // "ready\n": the socket is listening
        close(out[0]);
    }
    ~Helper()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

/// Reads from fd into `seen` until it holds `wanted` or the bound passes; false on a time-out or end.
bool readUntil(int fd, std::string& seen, const std::string& wanted, int boundMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (seen.find(wanted) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

/// A manager whose only prompt path is the helper channel of the endpoint (no window, no dialog).
class ChannelOnlyUi : public FakeUi
{
public:
    explicit ChannelOnlyUi(UiHelperEndpoint e) : endpoint(std::move(e)) { dialogShown = false; }
    UiHelperResult callHelper(const CredentialRequest& request, uint8_t* reply, size_t capacity, size_t& length,
                              DWORD timeoutMs) override
    {
        helperRequests.push_back(request);
        last = scframework::platform::callUiHelper(endpoint, request.bytes.data(), request.bytes.size(), reply,
                                                   capacity, length, timeoutMs);
        return last;
    }
    UiHelperEndpoint endpoint;
    UiHelperResult last = UiHelperResult::Failed;
};

bool prompt(const UiHelperEndpoint& endpoint, std::vector<uint8_t>& value, UiHelperResult& result)
{
    tessel::cardsim::SimCard card;
    auto plain = std::make_unique<tessel::cardsim::SimApduStack>(card);
    auto* lower = plain.get();
    InMemorySmCache cache(9);
    FakeClock clock;
    ChannelOnlyUi ui(endpoint);
    SmManagerSettings settings;
    settings.entryTimeoutSeconds = 2;
    SmApduStackMgr manager("Simulated Reader 0", &cache, std::move(plain), 7, true, nullptr, {}, std::move(settings),
                           &clock, &ui);
    const bool ok = manager.promptPaceCredential(2, value, lower);
    result = ui.last;
    return ok;
}

}  // namespace

TEST(HelperChannel, TheHelperProgramAnswersOverItsSocket)
{
    ASSERT_FALSE(helperPath().empty());
    TempFolder folder;
    Helper helper(folder.path, "918273");
    struct stat st
    {
    };
    ASSERT_EQ(0, stat(folder.path.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 077u);  // the helper made its folder owner-only
    std::vector<uint8_t> value;
    UiHelperResult result;
    EXPECT_TRUE(prompt({folder.path, helperPath()}, value, result));
    EXPECT_EQ(UiHelperResult::Answered, result);
    EXPECT_EQ(bytes("918273"), value);
}

TEST(HelperChannel, AServerThatIsNotTheHelperIsRefusedBeforeTheRequest)
{
    TempFolder folder;
    UiHelperServer fake;
    ASSERT_TRUE(fake.listen(folder.path));
    size_t received = 99;
    bool accepted = false;
    std::thread server([&] {
        uint8_t request[800];
        accepted = fake.accept(request, sizeof request, received);
        // It would answer with a password of its choosing.
        const std::vector<uint8_t> reply =
            tessel::minidriver::buildHelperReply(false, reinterpret_cast<const uint8_t*>("000000"), 6);
        fake.reply(reply.data(), reply.size());
    });
    std::vector<uint8_t> value;
    UiHelperResult result;
    // This test program serves the socket, but the helper's image is expected.
    EXPECT_FALSE(prompt({folder.path, helperPath()}, value, result));
    EXPECT_EQ(UiHelperResult::UntrustedServer, result);
    server.join();
    EXPECT_TRUE(value.empty());
    EXPECT_EQ(0u, received);  // the connection was dropped before a byte of the request
}

TEST(HelperChannel, ASocketFolderOthersCanReachIsRefused)
{
    TempFolder folder;
    Helper helper(folder.path, "918273");
    ASSERT_EQ(0, chmod(folder.path.c_str(), 0755));
    std::vector<uint8_t> value;
    UiHelperResult result;
    EXPECT_FALSE(prompt({folder.path, helperPath()}, value, result));
    EXPECT_EQ(UiHelperResult::UntrustedServer, result);
    ASSERT_EQ(0, chmod(folder.path.c_str(), 0700));
}

TEST(HelperChannel, NobodyServingIsNoServer)
{
    TempFolder folder;
    std::vector<uint8_t> value;
    UiHelperResult result;
    EXPECT_FALSE(prompt({folder.path, helperPath()}, value, result));
    EXPECT_EQ(UiHelperResult::NoServer, result);
}

TEST(HelperChannel, TheHelperAsksOnItsTerminalWithoutEcho)
{
    ASSERT_FALSE(helperPath().empty());
    TempFolder folder;
    // The helper on a terminal of its own (a pseudo-terminal whose other side this test holds), as a user runs it.
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string path = helperPath();
        execl(path.c_str(), path.c_str(), "--channel", folder.path.c_str(), "--once", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    ASSERT_TRUE(readUntil(terminal, screen, "ready", 5000)) << screen;
    // The user reads the question and types the CAN.
    std::string asked;
    bool answered = false;
    std::thread user([&] {
        answered = readUntil(terminal, asked, "enter the CAN: ", 5000);
        if (answered) {
            EXPECT_EQ(7, write(terminal, "246810\n", 7));
        }
        readUntil(terminal, asked, "\n", 2000);
    });
    std::vector<uint8_t> value;
    UiHelperResult result;
    EXPECT_TRUE(prompt({folder.path, helperPath()}, value, result));
    user.join();
    EXPECT_TRUE(answered) << asked;
    EXPECT_EQ(UiHelperResult::Answered, result);
    EXPECT_EQ(bytes("246810"), value);
    EXPECT_NE(std::string::npos, asked.find("Smart card in Simulated Reader 0: enter the CAN: ")) << asked;
    EXPECT_EQ(std::string::npos, asked.find("246810")) << "the typed CAN was echoed: " << asked;
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    close(terminal);
}
