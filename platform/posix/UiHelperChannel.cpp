// The helper channel on Linux: a Unix-domain stream socket "tesselui" in a folder only its user can open.
// The client trusts the server only when the folder is the user's own and owner-only, and when the
// server process (SO_PEERCRED) runs as the same user and, when one is expected, from the helper's image.
#include "platform/UiHelperChannel.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/Process.h"

namespace scframework::platform {

namespace {

constexpr const char* kSocketName = "tesselui";

std::string socketPath(const std::string& folder)
{
    return folder + "/" + kSocketName;
}

// lstat does not follow links, so a symbolic link to a proper folder is refused as well.
bool folderIsOwnerOnly(const std::string& folder)
{
    struct stat st
    {
    };
    if (lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::string narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) out.push_back(static_cast<char>(c));
    return out;
}

// Reads the /proc link to the program a process runs; empty when it cannot be read, which
// canonicalEqual then treats as no match.
std::string executableOf(pid_t pid)
{
    char buffer[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

// Compares after resolving links and dots, so two spellings of one file are equal. A path that
// does not resolve equals nothing, not even itself.
bool canonicalEqual(const std::string& a, const std::string& b)
{
    char ra[PATH_MAX], rb[PATH_MAX];
    if (!realpath(a.c_str(), ra) || !realpath(b.c_str(), rb)) return false;
    return std::strcmp(ra, rb) == 0;
}

// True also when the peer hung up or the socket failed; the recv that follows reports which. A
// signal restarts the wait with the full timeout.
bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// Repeats until everything is sent, since send may take only part. MSG_NOSIGNAL turns a vanished
// peer into an error return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

UiHelperEndpoint defaultUiHelperEndpoint()
{
    UiHelperEndpoint endpoint;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative path would depend on the current directory, so it is passed over. For user 1000
    // the fallback is /tmp/tessel-1000.
    if (runtime && runtime[0] == '/')
        endpoint.channel = std::string(runtime) + "/tessel";
    else
        endpoint.channel = "/tmp/tessel-" + std::to_string(geteuid());
    // The helper is expected beside the module that carries this code. With no folder known,
    // expectedImage is not set here, and callUiHelper compares images only when it is set.
    const std::string folder = narrow(parentFolder(modulePath(ownModule())));
    if (!folder.empty()) endpoint.expectedImage = folder + "/tessel-ui-helper";
    return endpoint;
}

// One connection carries one request and one reply: check the folder and socket, connect, check
// the peer, send, then read until the server closes. No request byte leaves before the peer has
// passed. After Failed or MoreData, `replyLength` still counts the bytes already stored in
// `reply`.
UiHelperResult callUiHelper(const UiHelperEndpoint& endpoint, const uint8_t* request, size_t requestLength,
                            uint8_t* reply, size_t replyCapacity, size_t& replyLength, DWORD timeoutMs)
{
    replyLength = 0;
    const std::string path = socketPath(endpoint.channel);
    sockaddr_un address{};
    // The path must leave room for its terminator: with the 108 bytes of sun_path on Linux, 107
    // characters is the longest.
    if (path.size() >= sizeof address.sun_path) return UiHelperResult::NoServer;
    struct stat st
    {
    };
    if (lstat(path.c_str(), &st) != 0) return UiHelperResult::NoServer;
    // A socket in a folder that others can write to could have been put there by anyone.
    if (!folderIsOwnerOnly(endpoint.channel) || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
        return UiHelperResult::UntrustedServer;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return UiHelperResult::Failed;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return UiHelperResult::NoServer;
    }
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    // The kernel supplies these credentials, so the server cannot choose what they say.
    bool trusted = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0 && peerLength == sizeof peer &&
                   peer.uid == geteuid() && peer.pid > 0;
    if (trusted && !endpoint.expectedImage.empty())
        trusted = canonicalEqual(executableOf(peer.pid), endpoint.expectedImage);
    if (!trusted) {
        ::close(fd);
        return UiHelperResult::UntrustedServer;
    }
    if (!sendAll(fd, request, requestLength)) {
        ::close(fd);
        return UiHelperResult::Failed;
    }
    // Closing the sending side marks the end of the request: the server's accept reads until it
    // sees this or its buffer is full. The reply can still arrive.
    shutdown(fd, SHUT_WR);
    UiHelperResult result = UiHelperResult::Answered;
    for (;;) {
        // The timeout covers each wait for data, not the whole reply.
        if (!waitFor(fd, POLLIN, static_cast<int>(timeoutMs))) {
            result = UiHelperResult::Failed;
            break;
        }
        uint8_t scratch[64];
        // With the buffer full, reading goes on into `scratch` to tell a reply that fits exactly
        // from one that is longer. With a capacity of 64, a 64-byte reply ends in Answered; a
        // 100-byte one stores 64, drops 36 and ends in MoreData.
        const bool full = replyLength == replyCapacity;
        const ssize_t n =
            full ? recv(fd, scratch, sizeof scratch, 0) : recv(fd, reply + replyLength, replyCapacity - replyLength, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = UiHelperResult::Failed;
            break;
        }
        if (n == 0) break;
        if (full) {
            // The dropped bytes are part of the reply too, so they are not left on the stack.
            explicit_bzero(scratch, sizeof scratch);
            result = UiHelperResult::MoreData;
        } else {
            replyLength += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return result;
}

// On Linux the socket is the only channel, so this and the window request below report false.
bool findUiHelperWindow()
{
    return false;
}

bool sendUiHelperWindowRequest(const uint8_t*, size_t)
{
    return false;
}

UiHelperServer::~UiHelperServer()
{
    close();
}

// Leaves the server listening or, on failure, with no listener. Calling it again first drops the
// previous listener and client.
bool UiHelperServer::listen(const std::string& channel)
{
    close();
    // An existing folder is fine here; the owner and mode check that follows decides whether it is
    // used.
    if (mkdir(channel.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (!folderIsOwnerOnly(channel)) return false;
    const std::string path = socketPath(channel);
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    struct stat st
    {
    };
    // bind fails when the name exists, so a socket left by an earlier run is removed first.
    // Anything other than a socket is left alone and makes listen fail.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return false;
        unlink(path.c_str());
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // bind creates the socket file under the umask, so 077 denies group and others from the start.
    // The umask belongs to the whole process and is put back at once.
    const mode_t old = umask(077);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    umask(old);
    if (!bound || ::listen(fd, 4) != 0) {
        ::close(fd);
        return false;
    }
    // Set only once listening works, because close() unlinks `m_path` whenever there is a
    // listener.
    m_listener = fd;
    m_path = path;
    return true;
}

bool UiHelperServer::accept(uint8_t* request, size_t capacity, size_t& length)
{
    length = 0;
    if (m_listener < 0) return false;
    if (m_client >= 0) ::close(static_cast<int>(m_client));
    int fd;
    do {
        fd = ::accept4(static_cast<int>(m_listener), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // Only the user's own processes may ask.
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.uid != geteuid()) {
        ::close(fd);
        return false;
    }
    // Stored before reading, so a client that times out below is still released later by close().
    m_client = fd;
    // Reading stops at the client's half-close or when the buffer is full; a longer request is cut
    // at `capacity`.
    while (length < capacity) {
        if (!waitFor(fd, POLLIN, 5000)) return false;
        const ssize_t n = recv(fd, request + length, capacity - length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<size_t>(n);
    }
    return true;
}

// Closing the connection is what tells callUiHelper that the reply is complete, so each accepted
// client gets one reply.
bool UiHelperServer::reply(const uint8_t* data, size_t length)
{
    if (m_client < 0) return false;
    const bool ok = sendAll(static_cast<int>(m_client), data, length);
    ::close(static_cast<int>(m_client));
    m_client = -1;
    return ok;
}

// May be called repeatedly: the descriptors are reset to -1, and the socket file is removed only
// by a server that was listening.
void UiHelperServer::close()
{
    if (m_client >= 0) ::close(static_cast<int>(m_client));
    m_client = -1;
    if (m_listener >= 0) {
        ::close(static_cast<int>(m_listener));
        unlink(m_path.c_str());
    }
    m_listener = -1;
}

}  // namespace scframework::platform
