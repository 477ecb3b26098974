// Event log on Linux: RFC 3164 datagrams to the local syslog socket (/dev/log, or TESSEL_EVENTLOG_SOCKET
// for tests). The library writes its own datagrams instead of calling openlog(), whose ident belongs
// to the host program.
#include "platform/EventLogSink.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/Text.h"

namespace scframework::platform {

namespace {

constexpr int kFacilityUser = 1;
constexpr int kSeverityWarning = 4;
constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// Control characters would let a message forge further log lines; they become blanks. Invalid text
// (which the strict conversion refuses) is written as '?' per character.
std::string sanitise(const std::wstring& text, std::size_t maxBytes)
{
    std::string out;
    for (wchar_t c : text) {
        std::string piece;
        if (c < 0x20 || c == 0x7F) {
            piece = " ";
        } else if (!wideToUtf8(std::wstring_view(&c, 1), piece)) {
            piece = "?";
        }
        if (out.size() + piece.size() > maxBytes) break;
        out += piece;
    }
    return out;
}

class SyslogSink final : public EventLogSink
{
public:
    explicit SyslogSink(std::string ident) : m_ident(std::move(ident)) {}

    bool reportWarning(const std::wstring& message) override
    {
        const char* path = secure_getenv("TESSEL_EVENTLOG_SOCKET");
        if (!path) path = "/dev/log";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (std::strlen(path) >= sizeof(address.sun_path)) return false;
        std::strcpy(address.sun_path, path);

        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        bool stream = false;
        bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        if (!ok && errno == EPROTOTYPE) {
            // Some syslog daemons listen on a stream socket; messages are then ended by a NUL.
            close(fd);
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            stream = true;
            ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        }
        if (ok) {
            std::size_t limit = kMaxMessageBytes;
            for (;;) {
                std::string datagram = header() + sanitise(message, limit);
                if (stream) datagram.push_back('\0');
                if (sendAll(fd, datagram, stream)) break;
                // A socket with a smaller datagram limit gets a shortened message rather than none.
                if (stream || errno != EMSGSIZE || limit <= 1024) {
                    ok = false;
                    break;
                }
                limit /= 2;
            }
        }
        close(fd);
        return ok;
    }

private:
    static bool sendAll(int fd, const std::string& data, bool stream)
    {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            if (!stream && static_cast<std::size_t>(n) != data.size()) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::string header() const
    {
        char stamp[32] = {};
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
        return "<" + std::to_string(kFacilityUser * 8 + kSeverityWarning) + ">" + stamp + " " + m_ident + "[" +
               std::to_string(getpid()) + "]: ";
    }

    std::string m_ident;
};

}  // namespace

std::unique_ptr<EventLogSink> EventLogSink::open(const std::wstring& sourceName)
{
    if (sourceName.empty()) return nullptr;
    // The ident is one word in the syslog format: blanks and controls become '_'.
    std::string ident = sanitise(sourceName, 64);
    for (char& c : ident)
        if (c == ' ' || c == ':' || c == '[' || c == ']') c = '_';
    if (ident.empty()) return nullptr;
    return std::unique_ptr<EventLogSink>(new SyslogSink(ident));
}

}  // namespace scframework::platform
