// The channel to the user-interface helper program, which asks the user for a card password on the
// library's behalf: a named pipe on Windows, a Unix-domain socket in an owner-only folder on Linux. The
// client checks who serves the channel before it sends anything, and the answer comes back over the same
// connection, so that no other program can pose as the helper and collect or plant a password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/WinTypes.h"

namespace scframework::platform {

struct UiHelperEndpoint
{
    /// Windows: the pipe name ("\\.\pipe\tesselui"). Linux: the folder that holds the socket "tesselui".
    std::string channel;
    /// The full path of the helper's executable; the server process must run exactly this image. An empty
    /// path accepts any server of the same user (Linux) and is refused on Windows.
    std::string expectedImage;
};

/// Windows: "\\.\pipe\tesselui" and the helper next to the library. Linux: "$XDG_RUNTIME_DIR/tessel"
/// (else "/tmp/tessel-<uid>") and the helper next to the library.
UiHelperEndpoint defaultUiHelperEndpoint();

enum class UiHelperResult {
    Answered,         ///< reply holds replyLength bytes
    MoreData,         ///< the helper sent more than the reply buffer holds; the buffer holds its first bytes
    NoServer,         ///< nobody serves the channel
    UntrustedServer,  ///< somebody serves it who is not the helper: nothing was sent
    Failed,           ///< a transport error or time-out after the request went out
};

/// Connects, verifies the server, sends the request and reads the reply within timeoutMs.
UiHelperResult callUiHelper(const UiHelperEndpoint& endpoint, const uint8_t* request, size_t requestLength,
                            uint8_t* reply, size_t replyCapacity, size_t& replyLength, DWORD timeoutMs);

/// The helper's window, titled "Tessel Services" (there is none on Linux).
bool findUiHelperWindow();
/// Hands the request to the helper's window as WM_COPYDATA (dwData 5001, wParam the foreground window).
bool sendUiHelperWindowRequest(const uint8_t* request, size_t length);

/// The helper's side: one listening channel, connections served one at a time.
class UiHelperServer
{
public:
    UiHelperServer() = default;
    ~UiHelperServer();
    UiHelperServer(const UiHelperServer&) = delete;
    UiHelperServer& operator=(const UiHelperServer&) = delete;

    /// Creates the channel (Linux: the folder owner-only, a stale socket of ours replaced); false on failure.
    bool listen(const std::string& channel);
    /// Waits for one client and reads its request (at most capacity bytes); false on failure.
    bool accept(uint8_t* request, size_t capacity, size_t& length);
    /// Sends the reply to the client accepted last and closes that connection.
    bool reply(const uint8_t* data, size_t length);
    void close();

private:
    intptr_t m_listener = -1;
    intptr_t m_client = -1;
    std::string m_path;
};

}  // namespace scframework::platform
