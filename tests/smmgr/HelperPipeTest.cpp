// The helper's named pipe on Windows (under Wine): the client asks which process serves the pipe before it
// writes, refuses any image but the expected one without sending a byte, and reads the answer from the same
// pipe handle.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "minidriver/sm/SmApduStackMgr.h"
#include "platform/UiHelperChannel.h"

using scframework::platform::callUiHelper;
using scframework::platform::UiHelperEndpoint;
using scframework::platform::UiHelperResult;
using scframework::platform::UiHelperServer;

namespace {

// Serves the pipe from a thread of the test process while the main thread calls it as the client,
// so the image behind the pipe is this test program itself. The path given in the endpoint
// therefore decides the outcome: the program's own path gets an answer, another path a refusal.
// Each test listens first, then starts the thread, calls, and joins before it looks at what the
// server saw.
std::string ownImage()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

// The process id keeps test runs that overlap from meeting on one pipe name.
std::string pipeName()
{
    return "\\\\.\\pipe\\tesselui-test-" + std::to_string(GetCurrentProcessId());
}

// Written by the server thread without a lock, so read it only after the join.
struct Served
{
    bool accepted = false;
    size_t received = 0;
};

/// One connection on the pipe, answered with a CAN.
std::thread serveOnce(UiHelperServer& server, Served& served)
{
    // Holds both arguments by reference, so they must outlive the thread; the tests declare them
    // first and join before returning.
    return std::thread([&server, &served] {
        // Larger than the 770 bytes the first test expects, so a request that is too long would
        // show in the count.
        uint8_t request[800];
        served.accepted = server.accept(request, sizeof request, served.received);
        const std::vector<uint8_t> reply =
            tessel::minidriver::buildHelperReply(false, reinterpret_cast<const uint8_t*>("192837"), 6);
        if (served.accepted) server.reply(reply.data(), reply.size());
    });
}

}  // namespace

TEST(HelperPipe, TheExpectedServerImageIsAskedAndAnswersOnThePipe)
{
    UiHelperServer server;
    ASSERT_TRUE(server.listen(pipeName()));
    Served served;
    std::thread t = serveOnce(server, served);
    const auto request = tessel::minidriver::CredentialRequest::build(1, "Reader", "CAN", 0);
    uint8_t reply[1024];
    size_t length = 0;
    UiHelperResult rc = UiHelperResult::Failed;
    // Only NoServer is tried again, with up to 50 pauses of 20 ms, about a second in all. Any
    // other result ends the loop, since the thread serves a single connection.
    for (int i = 0; i < 50; ++i) {
        rc = callUiHelper({pipeName(), ownImage()}, request.bytes.data(), request.bytes.size(), reply, sizeof reply,
                          length, 3000);
        if (rc != UiHelperResult::NoServer) break;
        Sleep(20);
    }
    // Joined ahead of the ASSERT below, which may return early: destroying a thread that is still
    // joinable ends the process.
    t.join();
    ASSERT_EQ(UiHelperResult::Answered, rc);
    EXPECT_EQ(770u, served.received);
    scframework::core::IntBuffer<uint8_t> value;
    ASSERT_TRUE(tessel::minidriver::parseHelperReply(reply, length, value));
    EXPECT_EQ((std::vector<uint8_t>{'1', '9', '2', '8', '3', '7'}), value.toVector());
}

TEST(HelperPipe, AnotherServerImageIsRefusedBeforeTheRequest)
{
    UiHelperServer server;
    ASSERT_TRUE(server.listen(pipeName()));
    Served served;
    std::thread t = serveOnce(server, served);
    const auto request = tessel::minidriver::CredentialRequest::build(1, "Reader", "CAN", 0);
    uint8_t reply[1024];
    size_t length = 0;
    UiHelperResult rc = UiHelperResult::Failed;
    // Same folder, other file name: C:\t\a.exe gives C:\t\TesselUiHelper.exe. A check that
    // compared only folders would fail this test.
    const std::string helper = ownImage().substr(0, ownImage().find_last_of('\\')) + "\\TesselUiHelper.exe";
    for (int i = 0; i < 50; ++i) {
        rc = callUiHelper({pipeName(), helper}, request.bytes.data(), request.bytes.size(), reply, sizeof reply, length,
                          3000);
        if (rc != UiHelperResult::NoServer) break;
        Sleep(20);
    }
    t.join();
    EXPECT_EQ(UiHelperResult::UntrustedServer, rc);
    EXPECT_EQ(0u, length);
    EXPECT_EQ(0u, served.received);
}
