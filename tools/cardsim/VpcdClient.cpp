// The vpcd connection of the simulated card.
#include "tools/cardsim/VpcdClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace tessel::cardsim {

namespace {

/// Why a read ended without its bytes.
enum class ReadEnd { Done, Closed, Stopped, TakenOver };

/// Reads exactly n bytes, waking every 100 ms to look at stop. With `newcomers` (a listening socket, else -1) a
/// reader waiting there ends the read too (TakenOver), so that a link left open by a host that is dead or stuck
/// never keeps the card from the hosts after it.
ReadEnd readExactly(int fd, uint8_t* out, size_t n, const std::atomic<bool>& stop, int newcomers = -1)
{
    size_t got = 0;
    while (got < n) {
        // Without quick acknowledgements every APDU waits for the delayed ACK (about 40 ms).
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
        pollfd p[2] = {{fd, POLLIN, 0}, {newcomers, POLLIN, 0}};
        const int ready = poll(p, newcomers >= 0 ? 2 : 1, 100);
        if (stop) return ReadEnd::Stopped;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return ReadEnd::Closed;
        if (ready == 0) continue;
        if (newcomers >= 0 && (p[1].revents & POLLIN) != 0) return ReadEnd::TakenOver;
        const ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0) return ReadEnd::Closed;
        got += static_cast<size_t>(r);
    }
    return ReadEnd::Done;
}

bool writeFrame(int fd, const ByteVector& payload)
{
    if (payload.size() > 0xFFFF) return false;
    ByteVector frame = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t w = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) return false;
        sent += static_cast<size_t>(w);
    }
    return true;
}

int connectTo(const VpcdOptions& options, const std::atomic<bool>& stop, std::string& error)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.connectTimeoutMs);
    while (!stop) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            return -1;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(options.port));
        if (inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1) {
            close(fd);
            error = "bad host " + options.host;
            return -1;
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return fd;
        }
        close(fd);
        if (std::chrono::steady_clock::now() >= deadline) {
            error = "cannot connect to vpcd at " + options.host + ":" + std::to_string(options.port);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error = "stopped";
    return -1;
}

}  // namespace

namespace {

/// How the service of a connection ended.
enum class ServeEnd { Closed, WriteFailed, TakenOver, Pulled };

/// Serves one connection until it closes, stop becomes true, a write fails, the card is taken out (Pulled) or (with
/// `newcomers`, the listening socket) another reader comes. A command the fault file holds is answered once `release`
/// becomes true (which is then cleared).
ServeEnd serveConnection(int fd, SimCard& card, const std::atomic<bool>& stop, std::atomic<bool>* release = nullptr,
                         int newcomers = -1)
{
    for (;;) {
        uint8_t header[2];
        if (const ReadEnd end = readExactly(fd, header, 2, stop, newcomers); end != ReadEnd::Done)
            return end == ReadEnd::TakenOver ? ServeEnd::TakenOver : ServeEnd::Closed;
        const size_t length = (static_cast<size_t>(header[0]) << 8) | header[1];
        ByteVector payload(length);
        if (length > 0) {
            if (const ReadEnd end = readExactly(fd, payload.data(), length, stop, newcomers); end != ReadEnd::Done)
                return end == ReadEnd::TakenOver ? ServeEnd::TakenOver : ServeEnd::Closed;
        }
        if (length == 1) {
            switch (payload[0]) {
                case 0:  // power off
                case 1:  // power on
                case 2:  // reset
                    card.reset();
                    break;
                case 4:
                    if (!writeFrame(fd, card.atr())) return ServeEnd::WriteFailed;
                    break;
                default:
                    break;
            }
            continue;
        }
        const ByteVector answer = card.process(payload);
        // Taken out before the command: no answer, and the reader loses the card.
        if (card.takePulled()) return ServeEnd::Pulled;
        if (card.takeHeld() && release) {
            std::fprintf(stderr, "command held\n");
            while (!stop && !release->exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::fprintf(stderr, "command let go\n");
        }
        if (!writeFrame(fd, answer)) return ServeEnd::WriteFailed;
    }
}

}  // namespace

int runVpcdClient(SimCard& card, const VpcdOptions& options, const std::atomic<bool>& stop, std::string& error)
{
    for (;;) {
        const int fd = connectTo(options, stop, error);
        if (fd < 0) return 1;
        const ServeEnd end = serveConnection(fd, card, stop, options.putBack);
        close(fd);
        if (end != ServeEnd::Pulled) return end == ServeEnd::WriteFailed ? 1 : 0;
        std::fprintf(stderr, "card taken out\n");
        if (!options.putBack) return 0;
        while (!stop && !options.putBack->exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (stop) return 0;
        // Back in the reader: powered anew, its files as they were written.
        card.reset();
        std::fprintf(stderr, "card put back\n");
    }
}

int runVpcdServer(SimCard& card, const VpcdOptions& options, const std::atomic<bool>& stop,
                  const std::function<void(int port)>& listening, std::string& error)
{
    // Whoever reaches the port drives the card: only the loopback address is served.
    if (options.host != "127.0.0.1") {
        error = "the card is served on 127.0.0.1 only, not on " + options.host;
        return 2;
    }
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    if (server < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return 1;
    }
    int one = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(server, 4) != 0 ||
        getsockname(server, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + std::strerror(errno);
        close(server);
        return 1;
    }
    listening(ntohs(address.sin_port));
    int status = 0;
    while (!stop && status == 0) {
        pollfd p{server, POLLIN, 0};
        const int ready = poll(&p, 1, 100);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            error = std::string("poll: ") + std::strerror(errno);
            status = 1;
            break;
        }
        if (ready == 0) continue;
        sockaddr_in peer{};
        socklen_t peerSize = sizeof(peer);
        const int fd = accept(server, reinterpret_cast<sockaddr*>(&peer), &peerSize);
        if (fd < 0) continue;
        if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            close(fd);
            continue;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // One reader at a time holds the card; it is reset for the next, as a card taken out and put back. A
        // reader that comes while another holds the card takes it over, as a card moved to another reader: the
        // hosts run one after the other, so the one before has ended, or is dead or stuck with its link still
        // open, and must not keep the card from the hosts after it. Each reader's coming and going is told, so
        // that a test that waits for the card can show who held it.
        const auto since = std::chrono::steady_clock::now();
        std::fprintf(stderr, "reader from port %u\n", static_cast<unsigned>(ntohs(peer.sin_port)));
        const ServeEnd end = serveConnection(fd, card, stop, options.putBack, server);
        close(fd);
        card.reset();
        const auto held =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
        std::fprintf(stderr, "reader from port %u gone after %lld ms%s\n", static_cast<unsigned>(ntohs(peer.sin_port)),
                     static_cast<long long>(held.count()),
                     end == ServeEnd::WriteFailed ? " (an answer could not be written)"
                     : end == ServeEnd::TakenOver ? " (the card taken over by the next reader)"
                                                  : "");
    }
    close(server);
    return status;
}

}  // namespace tessel::cardsim
