// The simulator's listening side (tessel-cardsim --listen) with readers of the test's own on loopback: one reader
// after the other, and a reader that keeps its link open while it neither talks nor goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/VpcdClient.h"

using namespace tessel::cardsim;

namespace {

constexpr int kWaitMs = 5000;  // far above what an answer takes, even on a loaded machine

/// A reader of the test's own: a connection to the listening simulator.
class Reader
{
public:
    explicit Reader(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~Reader()
    {
        if (m_fd >= 0) close(m_fd);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool connected() const { return m_fd >= 0; }

    /// Sends one frame and waits (bounded) for the answer frame; false when none comes.
    bool ask(const ByteVector& payload, ByteVector& answer)
    {
        ByteVector frame = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
        frame.insert(frame.end(), payload.begin(), payload.end());
        if (send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return false;
        uint8_t header[2];
        if (!receive(header, 2)) return false;
        answer.resize((static_cast<size_t>(header[0]) << 8) | header[1]);
        return answer.empty() || receive(answer.data(), answer.size());
    }
    /// Powers the card and asks for its ATR.
    bool atr(ByteVector& atr) { return tell(1) && ask({4}, atr); }
    bool tell(uint8_t control)
    {
        const uint8_t frame[] = {0, 1, control};
        return send(m_fd, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame);
    }
    /// True when the simulator closes the link within the bound.
    bool closedBySimulator()
    {
        uint8_t byte;
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, kWaitMs) == 1 && recv(m_fd, &byte, 1, 0) == 0;
    }

private:
    bool receive(uint8_t* out, size_t n)
    {
        while (n > 0) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) != 1) return false;
            const ssize_t got = recv(m_fd, out, n, 0);
            if (got <= 0) return false;
            out += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    int m_fd = -1;
};

/// The simulator listening on a free port of loopback in a thread of its own, for one test.
class ListeningSimulator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(loadScenarioText(R"({"protocol": "T=1"})", m_card, error)) << error;
        m_server = std::thread([this] {
            VpcdOptions options;
            options.port = 0;
            std::string failure;
            runVpcdServer(
                m_card, options, m_stop,
                [this](int port) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_port = port;
                    m_listening.notify_all();
                },
                failure);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ended = true;
            m_listening.notify_all();
        });
        std::unique_lock<std::mutex> lock(m_mutex);
        ASSERT_TRUE(
            m_listening.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return m_port != 0 || m_ended; }));
        ASSERT_NE(m_port, 0) << "the simulator did not listen";
    }
    void TearDown() override
    {
        m_stop = true;
        if (m_server.joinable()) m_server.join();
    }

    SimCard m_card;
    std::atomic<bool> m_stop{false};
    std::thread m_server;
    std::mutex m_mutex;
    std::condition_variable m_listening;
    int m_port = 0;
    bool m_ended = false;
};

}  // namespace

TEST_F(ListeningSimulator, ServesOneReaderAfterTheOther)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Reader reader(m_port);
        ASSERT_TRUE(reader.connected());
        ByteVector atr, answer;
        ASSERT_TRUE(reader.atr(atr));
        EXPECT_EQ(atr, m_card.atr());
        // SELECT of the MF: the card answers every reader in turn.
        ASSERT_TRUE(reader.ask({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, answer));
        EXPECT_EQ(answer, (ByteVector{0x90, 0x00}));
    }
}

// A host that died or got stuck with its link open (a process left behind under Wine) must not keep the card from
// the hosts after it: the next reader takes the card over, and the one before loses it as a card moved away.
TEST_F(ListeningSimulator, ANewReaderTakesTheCardFromOneThatHoldsItSilently)
{
    auto holder = std::make_unique<Reader>(m_port);
    ASSERT_TRUE(holder->connected());
    ByteVector atr;
    ASSERT_TRUE(holder->atr(atr));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto next = std::make_unique<Reader>(m_port);
        ASSERT_TRUE(next->connected());
        ByteVector nextAtr, answer;
        ASSERT_TRUE(next->atr(nextAtr)) << "the card stays with a reader that holds its link and says nothing";
        EXPECT_EQ(nextAtr, atr);
        ASSERT_TRUE(next->ask({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}, answer));
        EXPECT_EQ(answer, (ByteVector{0x90, 0x00}));
        EXPECT_TRUE(holder->closedBySimulator()) << "the reader before keeps its link to the card";
        // This round's reader holds its link without a word for the next round.
        holder = std::move(next);
    }
}
