// Fuzz target: what crosses the channel to the user-interface helper. The helper's reply (any bytes, as long or
// short as it likes) read by the library's client into a buffer of the input's size, then taken by the stack
// manager's prompt; and a request of any bytes read by the helper's side of the channel, whose texts it shows.
// The channel is a real socket in a private folder, served by a thread of the target.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PromptFixture.h"
#include "minidriver/sm/SmCacheView.h"
#include "platform/UiHelperChannel.h"
#include "tests/cache/TestSession.h"
#include "tests/iso7816/StubApduStack.h"
#include "tests/platform/TempFolder.h"

using scframework::platform::UiHelperEndpoint;
using scframework::platform::UiHelperResult;
using scframework::platform::UiHelperServer;
using tessel::minidriver::CredentialRequest;

namespace {

struct Channel
{
    tessel_test::TempFolder folder;
    std::string path = folder.file("channel");
    UiHelperServer server;
    bool listening = server.listen(path);
    ~Channel() { cachetest::removeSessionObjects(cachetest::testSession()); }
};

Channel& channel()
{
    static Channel c;
    return c;
}

/// The library's client against a helper that answers `reply`.
void clientReads(const std::vector<uint8_t>& reply, size_t capacity)
{
    Channel& c = channel();
    std::thread helper([&] {
        uint8_t request[CredentialRequest::kSize + 16];
        size_t length = 0;
        if (c.server.accept(request, sizeof request, length)) c.server.reply(reply.data(), reply.size());
    });
    const CredentialRequest request = CredentialRequest::build(1, "Fuzz Reader 0", "CAN", 0);
    std::vector<uint8_t> buffer(capacity);
    size_t length = 0;
    const UiHelperResult result = scframework::platform::callUiHelper(
        {c.path, ""}, request.bytes.data(), request.bytes.size(), buffer.data(), buffer.size(), length, 2000);
    helper.join();
    if (result == UiHelperResult::Answered && (length != reply.size() || length > capacity)) std::abort();
    if (result == UiHelperResult::MoreData && (length != capacity || reply.size() <= capacity)) std::abort();
    if ((result == UiHelperResult::Answered || result == UiHelperResult::MoreData) &&
        !std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length), reply.begin()))
        std::abort();
}

/// A client of the input's bytes against the helper's side.
void helperReads(const std::vector<uint8_t>& bytes)
{
    Channel& c = channel();
    bool accepted = false;
    size_t length = 0;
    CredentialRequest request;
    std::thread helper([&] {
        accepted = c.server.accept(request.bytes.data(), request.bytes.size(), length);
        if (accepted) c.server.reply(nullptr, 0);
    });
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = c.path + "/tesselui";
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        char drain[64];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 2000) > 0 && recv(fd, drain, sizeof drain, 0) > 0) {
        }
    }
    if (fd >= 0) close(fd);
    helper.join();
    if (!accepted) return;
    if (length > request.bytes.size()) std::abort();
    // The texts the helper shows stay within their fields, whatever the request holds.
    if (request.readerName().size() > 255 || request.credentialName().size() > 255) std::abort();
}

/// A card that is always there.
class PresentCard : public isotest::StubApduStack
{
public:
    LONG transmit(const scframework::iso7816::CommandApdu&, std::unique_ptr<scframework::iso7816::ResponseApdu>&,
                  bool) override
    {
        return 0;
    }
};

/// The stack manager's prompt given the reply.
void managerTakes(const std::vector<uint8_t>& reply, UiHelperResult result)
{
    static smtest::FakeClock clock;
    static smtest::FakeUi ui;
    static tessel::minidriver::InMemorySmCache cache(cachetest::testSession());
    static PresentCard card;
    static tessel::minidriver::SmApduStackMgr* manager = [] {
        ui.dialogShown = false;
        tessel::minidriver::SmManagerSettings settings;
        settings.entryTimeoutSeconds = 2;
        return new tessel::minidriver::SmApduStackMgr("Fuzz Reader 0", &cache, nullptr, 7, true, nullptr, {},
                                                      std::move(settings), &clock, &ui);
    }();
    ui.helperReply = reply;
    ui.helperResult = result;
    ui.helperRequests.clear();
    clock.advanceSeconds(60);
    std::vector<uint8_t> value;
    smtest::Secret parsed;
    const bool parses = tessel::minidriver::parseHelperReply(reply.data(), reply.size(), parsed);
    const bool taken = manager->promptPaceCredential(2, value, &card);
    // Only a whole reply of the helper's form gives a password, and then its very bytes (the fake helper hands
    // over what fits the manager's buffer).
    smtest::Secret fitting;
    const bool fits = tessel::minidriver::parseHelperReply(reply.data(), std::min<size_t>(reply.size(), 1024), fitting);
    if (taken &&
        (result != UiHelperResult::Answered || !fits || value != std::vector<uint8_t>(fitting.begin(), fitting.end())))
        std::abort();
    if (parses && !parsed.empty()) {
        const auto rebuilt = tessel::minidriver::buildHelperReply(false, parsed.data(), parsed.size());
        if (rebuilt != reply) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || !channel().listening) return 0;
    const std::vector<uint8_t> rest(data + 1, data + size);
    clientReads(rest, 1 + static_cast<size_t>(data[0]) * 5);
    helperReads(rest);
    managerTakes(rest, data[0] & 1 ? UiHelperResult::MoreData : UiHelperResult::Answered);
    return 0;
}
