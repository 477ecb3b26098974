// The test winscard.dll against a card of the test's own on loopback: insertion and removal, the bytes on
// the link, and card answers whose lengths are wrong. The program imports winscard.dll as any program
// does; its CTest entry has the test DLL beside it and loaded in place of Wine's.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#include <winscard.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

Bytes frame(const Bytes& payload, size_t claimed)
{
    Bytes out(payload.size() + 2);
    out[0] = static_cast<BYTE>(claimed >> 8);
    out[1] = static_cast<BYTE>(claimed);
    for (size_t i = 0; i < payload.size(); ++i) out[i + 2] = payload[i];
    return out;
}
Bytes frame(const Bytes& payload)
{
    return frame(payload, payload.size());
}

const Bytes kAtr = {0x3B, 0x8A, 0x80, 0x01, 0x54, 0x65, 0x73, 0x73, 0x6C, 0x20, 0x53, 0x6D, 0x42, 0x31, 0x3B};

/// Waits until s has something to read, or gives up once keepWaiting says no (asked every 20 ms).
bool waitReadable(SOCKET s, const std::function<bool()>& keepWaiting)
{
    while (keepWaiting()) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval wait{0, 20000};
        if (select(0, &readable, nullptr, nullptr, &wait) != 0) return true;
    }
    return false;
}

bool receiveAll(SOCKET s, BYTE* out, size_t n, const std::function<bool()>& keepWaiting)
{
    while (n > 0) {
        if (!waitReadable(s, keepWaiting)) return false;
        const int got = recv(s, reinterpret_cast<char*>(out), static_cast<int>(n), 0);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

/// The card side of the link, one connection at a time: it answers the ATR request with atrBytes and a
/// command with what answer returns (raw bytes, framing included; nothing closes the connection). While
/// the card is out, a connection is closed at once.
class FakeCard
{
public:
    Bytes atrBytes = frame(kAtr);
    std::function<Bytes(const Bytes&)> answer = [](const Bytes&) { return frame({0x90, 0x00}); };
    std::atomic<bool> hangUpAfterAnswer{false};  // the card is taken out as soon as it answered a command

    FakeCard()
    {
        m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listener, 2);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeCard()
    {
        m_stop = true;
        m_thread.join();
        closesocket(m_listener);
    }

    /// Takes the card out: the current connection ends and no other is served.
    void removeCard() { m_present = false; }
    std::vector<Bytes> received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    int port = 0;

private:
    void serve()
    {
        const auto running = [this] { return !m_stop.load(); };
        const auto inserted = [this] { return !m_stop && m_present; };
        while (waitReadable(m_listener, running)) {
            SOCKET s = accept(m_listener, nullptr, nullptr);
            if (s == INVALID_SOCKET) continue;
            for (;;) {
                BYTE header[2];
                if (!receiveAll(s, header, 2, inserted)) break;
                Bytes payload((header[0] << 8) | header[1]);
                if (!payload.empty() && !receiveAll(s, payload.data(), payload.size(), inserted)) break;
                Bytes reply;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_received.push_back(payload);
                }
                if (payload.size() == 1) {
                    if (payload[0] != 4) continue;
                    reply = atrBytes;
                } else {
                    reply = answer(payload);
                }
                if (reply.empty()) break;
                send(s, reinterpret_cast<const char*>(reply.data()), static_cast<int>(reply.size()), 0);
                if (payload.size() > 1 && hangUpAfterAnswer) break;
            }
            closesocket(s);
        }
    }

    SOCKET m_listener = INVALID_SOCKET;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_present{true};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Bytes> m_received;
};

class WinscardLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    }
    void TearDown() override
    {
        // The last context gone, the link closes.
        EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
        WSACleanup();
    }
    static void usePort(int port) { SetEnvironmentVariableA("TESSEL_WINSCARD_PORT", std::to_string(port).c_str()); }

    LONG connect(SCARDHANDLE& card, DWORD& protocol)
    {
        return SCardConnectW(context, L"Virtual PCD 00 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                             &card, &protocol);
    }
    LONG transmit(SCARDHANDLE card, const Bytes& command, Bytes& response, DWORD capacity = 258)
    {
        response.assign(capacity, 0);
        DWORD length = capacity;
        const LONG rc = SCardTransmit(card, SCARD_PCI_T1, command.data(), static_cast<DWORD>(command.size()), nullptr,
                                      response.data(), &length);
        response.resize(rc == SCARD_S_SUCCESS ? length : 0);
        return rc;
    }
    DWORD readerState(DWORD current, DWORD timeout, LONG& rc)
    {
        SCARD_READERSTATEW state{};
        state.szReader = L"Virtual PCD 00 00";
        state.dwCurrentState = current;
        rc = SCardGetStatusChangeW(context, timeout, &state, 1);
        return state.dwEventState & 0xFFFF;
    }

    SCARDCONTEXT context = 0;
};

TEST_F(WinscardLinkTest, CardInsertedUsedAndRemoved)
{
    usePort(0);  // nothing listens there: the reader is empty
    LONG rc = 0;
    EXPECT_EQ(readerState(SCARD_STATE_UNAWARE, 0, rc), SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);
    EXPECT_EQ(rc, SCARD_S_SUCCESS);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    EXPECT_EQ(connect(card, protocol), static_cast<LONG>(SCARD_W_REMOVED_CARD));

    FakeCard fake;
    usePort(fake.port);
    EXPECT_EQ(readerState(SCARD_STATE_EMPTY, 2000, rc), SCARD_STATE_PRESENT | SCARD_STATE_CHANGED);
    ASSERT_EQ(connect(card, protocol), SCARD_S_SUCCESS);
    EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));  // the ATR offers T=0 and T=1

    WCHAR names[32];
    DWORD namesLength = 32, state = 0, active = 0, atrLength = 36;
    BYTE atr[36];
    ASSERT_EQ(SCardStatusW(card, names, &namesLength, &state, &active, atr, &atrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(std::wstring(names), L"Virtual PCD 00 00");
    EXPECT_EQ(namesLength, 19u);
    EXPECT_EQ(state, static_cast<DWORD>(SCARD_SPECIFIC));
    EXPECT_EQ(Bytes(atr, atr + atrLength), kAtr);

    const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    Bytes response;
    fake.answer = [](const Bytes&) { return frame({0x6A, 0x82}); };
    ASSERT_EQ(transmit(card, select, response), SCARD_S_SUCCESS);
    EXPECT_EQ(response, (Bytes{0x6A, 0x82}));
    // On the link: power on, the ATR request, then the command as it was given.
    const std::vector<Bytes> expected = {{1}, {4}, select};
    EXPECT_EQ(fake.received(), expected);

    fake.removeCard();
    EXPECT_EQ(readerState(SCARD_STATE_PRESENT | SCARD_STATE_INUSE, 2000, rc), SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);
    EXPECT_EQ(transmit(card, select, response), static_cast<LONG>(SCARD_W_REMOVED_CARD));
    EXPECT_EQ(SCardStatusW(card, nullptr, nullptr, &state, &active, nullptr, nullptr),
              static_cast<LONG>(SCARD_W_REMOVED_CARD));
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST_F(WinscardLinkTest, AtrOfBadLengthIsNoCard)
{
    const Bytes tooLong(34, 0x3B);
    for (const Bytes& answer : {frame({}), frame({0x3B}), frame(tooLong), frame({0x3B, 0x00}, 200)}) {
        FakeCard fake;
        fake.atrBytes = answer;
        usePort(fake.port);
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        EXPECT_EQ(connect(card, protocol), static_cast<LONG>(SCARD_W_REMOVED_CARD)) << answer.size();
    }
}

TEST_F(WinscardLinkTest, ResponseLengthsAreChecked)
{
    FakeCard fake;
    usePort(fake.port);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(connect(card, protocol), SCARD_S_SUCCESS);
    const Bytes command = {0x00, 0xB0, 0x00, 0x00, 0x00};
    Bytes response;

    // Longer than the caller's buffer: refused, and the link stays in step for the next command.
    fake.answer = [](const Bytes&) {
        Bytes data(300, 0x5A);
        data.push_back(0x90);
        data.push_back(0x00);
        return frame(data);
    };
    EXPECT_EQ(transmit(card, command, response), static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER));
    EXPECT_EQ(transmit(card, command, response, 302), SCARD_S_SUCCESS);
    EXPECT_EQ(response.size(), 302u);

    // A response without its status word ends the link: what follows on it cannot be trusted.
    fake.answer = [](const Bytes&) { return frame({0x90}); };
    EXPECT_EQ(transmit(card, command, response), static_cast<LONG>(SCARD_F_COMM_ERROR));
    EXPECT_EQ(transmit(card, command, response), static_cast<LONG>(SCARD_W_REMOVED_CARD));
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

    // A length the card never sends in full: the card is gone, nothing is read past what came.
    ASSERT_EQ(connect(card, protocol), SCARD_S_SUCCESS);
    fake.answer = [](const Bytes&) { return frame({0x90, 0x00}, 0xFFFF); };
    fake.hangUpAfterAnswer = true;
    EXPECT_EQ(transmit(card, command, response, 0xFFFF), static_cast<LONG>(SCARD_W_REMOVED_CARD));
    fake.hangUpAfterAnswer = false;

    // Commands that could not be one: a single byte would read as a control message on the link.
    ASSERT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    const size_t before = fake.received().size();
    for (const Bytes& bad : {Bytes{0x04}, Bytes{0x00, 0xB0, 0x00}})
        EXPECT_EQ(transmit(card, bad, response), static_cast<LONG>(SCARD_E_INVALID_PARAMETER));
    EXPECT_EQ(fake.received().size(), before);
    // A buffer size the library would have to allocate is refused rather than taken as a size.
    WCHAR* names = nullptr;
    DWORD namesLength = SCARD_AUTOALLOCATE;
    EXPECT_EQ(SCardStatusW(card, reinterpret_cast<LPWSTR>(&names), &namesLength, nullptr, nullptr, nullptr, nullptr),
              static_cast<LONG>(SCARD_E_INVALID_PARAMETER));
    EXPECT_EQ(names, nullptr);
}

TEST_F(WinscardLinkTest, ResetIsSeenByTheOtherHandle)
{
    FakeCard fake;
    usePort(fake.port);
    SCARDHANDLE first = 0, second = 0;
    DWORD protocol = 0;
    ASSERT_EQ(connect(first, protocol), SCARD_S_SUCCESS);
    ASSERT_EQ(connect(second, protocol), SCARD_S_SUCCESS);
    ASSERT_EQ(SCardReconnect(first, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol),
              SCARD_S_SUCCESS);
    Bytes response;
    const Bytes command = {0x00, 0xB0, 0x00, 0x00, 0x00};
    EXPECT_EQ(transmit(first, command, response), SCARD_S_SUCCESS);
    const std::vector<Bytes> received = fake.received();
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received[received.size() - 2], Bytes{2});  // the reset went to the card before the command
    EXPECT_EQ(transmit(second, command, response), static_cast<LONG>(SCARD_W_RESET_CARD));
    ASSERT_EQ(SCardReconnect(second, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(transmit(second, command, response), SCARD_S_SUCCESS);
    // An exclusive connection waits for no one: it is refused while another handle is connected.
    SCARDHANDLE third = 0;
    EXPECT_EQ(SCardConnectW(context, L"Virtual PCD 00 00", SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &third, &protocol),
              static_cast<LONG>(SCARD_E_SHARING_VIOLATION));
}

}  // namespace

namespace {

/// A SCardGetStatusChangeW on a thread of its own.
struct StatusWait
{
    SCARDCONTEXT context;
    DWORD current;
    DWORD timeout;
    std::atomic<LONG> rc{0};
};

DWORD WINAPI waitForStatus(LPVOID parameter)
{
    StatusWait* wait = static_cast<StatusWait*>(parameter);
    SCARD_READERSTATEW state{};
    state.szReader = L"Virtual PCD 00 00";
    state.dwCurrentState = wait->current;
    wait->rc = SCardGetStatusChangeW(wait->context, wait->timeout, &state, 1);
    return 0;
}

}  // namespace

// A wait without time-out ends on SCardCancel. Then the waiter is killed in its wait, as the end of the
// process kills every other thread before the detach handlers run, and the wait is cancelled again: the next
// wait still ends on its time-out. (With the C++ runtime's condition variable the dead waiter kept the
// signal taken: the next wait, and the variable's destruction when the library was detached, never ended.)
TEST_F(WinscardLinkTest, InfiniteWaitIsCancelledAndADeadWaiterBlocksNothing)
{
    usePort(0);  // an empty reader: nothing changes unless the wait is cancelled
    LONG rc = 0;
    const DWORD empty = readerState(SCARD_STATE_UNAWARE, 0, rc) & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    ASSERT_EQ(rc, SCARD_S_SUCCESS);

    auto startWait = [](StatusWait& wait) { return CreateThread(nullptr, 0, waitForStatus, &wait, 0, nullptr); };

    StatusWait cancelled{context, empty, INFINITE};
    HANDLE thread = startWait(cancelled);
    ASSERT_NE(thread, nullptr);
    Sleep(200);
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the wait ended by itself";
    EXPECT_EQ(SCardCancel(context), SCARD_S_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "SCardCancel did not end it";
    EXPECT_EQ(cancelled.rc.load(), static_cast<LONG>(SCARD_E_CANCELLED));
    CloseHandle(thread);

    StatusWait killed{context, empty, INFINITE};
    thread = startWait(killed);
    ASSERT_NE(thread, nullptr);
    Sleep(200);
    ASSERT_TRUE(TerminateThread(thread, 1));
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    EXPECT_EQ(SCardCancel(context), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardCancel(context), SCARD_S_SUCCESS);

    StatusWait timed{context, empty, 100};
    thread = startWait(timed);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "the next wait did not end";
    EXPECT_EQ(timed.rc.load(), static_cast<LONG>(SCARD_E_TIMEOUT));
    CloseHandle(thread);
}

// A simulator that accepts nobody (its queue of waiting readers full, as when it served a link that never closed)
// leaves the reader empty within the link's answer time: the connect is bounded, where the system would retry it
// for a minute or more and the host would never end in time.
TEST_F(WinscardLinkTest, ASimulatorThatAcceptsNobodyIsNoCardWithinTheAnswerTime)
{
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    // The queue filled by readers that are never accepted; their connects are not waited for.
    std::vector<SOCKET> waiting;
    for (int i = 0; i < 16; ++i) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        waiting.push_back(s);
    }
    // The queue is full once one of them is connected (the others wait in vain, as the host's link will).
    fd_set connected;
    FD_ZERO(&connected);
    for (SOCKET s : waiting) FD_SET(s, &connected);
    timeval wait{10, 0};
    ASSERT_GT(select(0, nullptr, &connected, nullptr, &wait), 0);
    usePort(ntohs(address.sin_port));
    const ULONGLONG start = GetTickCount64();
    LONG rc = 0;
    const DWORD state = readerState(SCARD_STATE_UNAWARE, 0, rc);
    const ULONGLONG took = GetTickCount64() - start;
    EXPECT_EQ(rc, SCARD_S_SUCCESS);
    EXPECT_EQ(state, SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);
    EXPECT_LT(took, 25000u) << "the reader's state took " << took << " ms";
    for (SOCKET s : waiting) closesocket(s);
    closesocket(listener);
}
