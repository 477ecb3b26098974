// A pcscd reader driver for the tests only: one reader with a PIN pad (the keypad of tools/virtual-pinpad), whose
// card is the Linux simulator listening on the loopback (tessel-cardsim --listen --port PORT). vsmartcard-vpcd's
// driver answers no control call, so this reader gives the tests over real PC/SC a reader that verifies and
// modifies PINs on its pad (PC/SC part 10).
//
// DEVICENAME is "PORT:FOLDER". The folder holds the keypad: the file "script" lists the user's entries, comma
// separated (digits, "cancel" for the pad's Cancel key, "timeout" for its own time-out, "hold" for a user who takes
// their time), and each verification or modification takes the entries it uses off its front; a held entry waits
// until the file "release" gives it (read and removed), an abort, or the structure's own time-out, and the file
// "holding" is there meanwhile. Without the script the reader has no PIN pad. The frames to the simulator are vpcd's (a
// 2-byte length, then the payload; one- byte payloads 0 power off, 1 power on, 2 reset, 4 get ATR).
//
// Never installed: tests/pcsc's private pcscd loads it when TESSEL_PCSC_PINPAD_DRIVER names it.
// The driver interface is C: pcscd looks the functions up by their plain names.
extern "C" {
#include <PCSC/ifdhandler.h>
}
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/virtual-pinpad/VirtualPinPad.h"

namespace {

using tessel::cardsim::VirtualPinPad;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxAtr = 33;

struct Reader
{
    std::mutex mutex;  // the link and the fields below
    int port = 0;
    std::string folder;
    int socket = -1;
    Bytes atr;
    VirtualPinPad* active = nullptr;  // the keypad operation that runs now, for the abort
};

Reader g_reader;

bool sendAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool receiveAll(int fd, uint8_t* data, size_t size)
{
    while (size > 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;  // a card that does not answer in 5 s is gone
        const ssize_t got = recv(fd, data, size, 0);
        if (got <= 0) return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

void closeLink()
{
    if (g_reader.socket >= 0) close(g_reader.socket);
    g_reader.socket = -1;
    g_reader.atr.clear();
}

/// Sends one frame and, unless it is a control message without answer, receives the answer.
bool exchangeFrame(const Bytes& payload, Bytes* answer, size_t maxAnswer)
{
    if (g_reader.socket < 0 || payload.empty() || payload.size() > 0xFFFF) return false;
    Bytes frame = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (!sendAll(g_reader.socket, frame.data(), frame.size())) return closeLink(), false;
    if (!answer) return true;
    uint8_t header[2];
    if (!receiveAll(g_reader.socket, header, 2)) return closeLink(), false;
    const size_t length = (static_cast<size_t>(header[0]) << 8) | header[1];
    if (length > maxAnswer) return closeLink(), false;
    answer->resize(length);
    if (length && !receiveAll(g_reader.socket, answer->data(), length)) return closeLink(), false;
    return true;
}

/// Connects to the simulator and reads the ATR of its powered card; false when no card is there.
bool openLink()
{
    if (g_reader.socket >= 0) return true;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(g_reader.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // the loopback, and never another address
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    g_reader.socket = fd;
    Bytes atr;
    if (!exchangeFrame({1}, nullptr, 0) || !exchangeFrame({4}, &atr, kMaxAtr) || atr.size() < 2 ||
        (atr[0] != 0x3B && atr[0] != 0x3F)) {
        closeLink();
        return false;
    }
    g_reader.atr = atr;
    return true;
}

/// Whether the connection still stands: the simulator sends nothing unasked.
bool linkAlive()
{
    if (g_reader.socket < 0) return false;
    pollfd p{g_reader.socket, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) return true;
    closeLink();
    return false;
}

/// pcsc-lite's control codes (SCARD_CTL_CODE(n) = 0x42000000 + n) and the Windows form the keypad speaks.
DWORD toWindowsCode(DWORD code)
{
    return (0x31u << 16) | (static_cast<uint32_t>(code - 0x42000000u) << 2);
}
uint32_t toLiteCode(uint32_t windowsCode)
{
    return 0x42000000u + ((windowsCode & 0xFFFFu) >> 2);
}

bool readScript(std::vector<std::string>& items)
{
    std::ifstream in(g_reader.folder + "/script");
    if (!in) return false;
    std::string script;
    std::getline(in, script);
    std::stringstream list(script);
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty()) items.push_back(item);
    return true;
}

void writeScript(const std::vector<std::string>& items)
{
    std::string rest;
    for (const auto& item : items) rest += (rest.empty() ? "" : ",") + item;
    // With nothing left nobody types: the pad times out.
    std::ofstream(g_reader.folder + "/script", std::ios::trunc) << (rest.empty() ? "timeout" : rest) << "\n";
}

VirtualPinPad::Entry entryOf(const std::string& item)
{
    if (item == "cancel") return VirtualPinPad::cancelKey();
    if (item == "timeout") return VirtualPinPad::padTimeout();
    if (item == "hold") return VirtualPinPad::hold();
    return VirtualPinPad::digits(item);
}

/// Gives a held entry what the test writes into the folder's "release" file, while the keypad operation runs.
class ReleaseWatcher
{
public:
    explicit ReleaseWatcher(VirtualPinPad& pad)
        : m_thread([this, &pad] {
              const std::string path = g_reader.folder + "/release";
              const std::string holding = g_reader.folder + "/holding";
              bool shown = false;
              while (!m_stop) {
                  // The file "holding" tells the test that the user is being waited for.
                  const bool held = pad.waitForHold(0);
                  if (held != shown) {
                      if (held)
                          std::ofstream(holding) << "1\n";
                      else
                          unlink(holding.c_str());
                      shown = held;
                  }
                  if (held) {
                      std::ifstream in(path);
                      std::string entry;
                      if (in && std::getline(in, entry) && !entry.empty()) {
                          in.close();
                          unlink(path.c_str());
                          pad.release(entryOf(entry));
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {
    }
    ~ReleaseWatcher()
    {
        m_stop = true;
        m_thread.join();
        unlink((g_reader.folder + "/holding").c_str());
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD, LPSTR DeviceName)
{
    std::lock_guard<std::mutex> guard(g_reader.mutex);
    const std::string name = DeviceName ? DeviceName : "";
    const size_t colon = name.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= name.size()) return IFD_COMMUNICATION_ERROR;
    int port = 0;
    for (size_t i = 0; i < colon; ++i) {
        if (name[i] < '0' || name[i] > '9' || port > 6553) return IFD_COMMUNICATION_ERROR;
        port = port * 10 + (name[i] - '0');
    }
    if (port == 0 || port > 65535) return IFD_COMMUNICATION_ERROR;
    g_reader.port = port;
    g_reader.folder = name.substr(colon + 1);
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannel(DWORD, DWORD)
{
    return IFD_COMMUNICATION_ERROR;  // a DEVICENAME is needed
}

RESPONSECODE IFDHCloseChannel(DWORD)
{
    std::lock_guard<std::mutex> guard(g_reader.mutex);
    closeLink();
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD, DWORD Tag, PDWORD Length, PUCHAR Value)
{
    std::lock_guard<std::mutex> guard(g_reader.mutex);
    if (!Length || !Value) return IFD_COMMUNICATION_ERROR;
    switch (Tag) {
        case TAG_IFD_ATR:
            if (*Length < g_reader.atr.size()) return IFD_COMMUNICATION_ERROR;
            std::memcpy(Value, g_reader.atr.data(), g_reader.atr.size());
            *Length = g_reader.atr.size();
            return IFD_SUCCESS;
        case TAG_IFD_SLOTS_NUMBER:
        case TAG_IFD_SIMULTANEOUS_ACCESS:
            if (*Length < 1) return IFD_COMMUNICATION_ERROR;
            Value[0] = 1;
            *Length = 1;
            return IFD_SUCCESS;
        case TAG_IFD_THREAD_SAFE:
        case TAG_IFD_SLOT_THREAD_SAFE:
            if (*Length < 1) return IFD_COMMUNICATION_ERROR;
            Value[0] = 0;
            *Length = 1;
            return IFD_SUCCESS;
        default:
            return IFD_ERROR_TAG;
    }
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR)
{
    return IFD_ERROR_NOT_SUPPORTED;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD, DWORD, UCHAR, UCHAR, UCHAR, UCHAR)
{
    return IFD_SUCCESS;
}

RESPONSECODE IFDHPowerICC(DWORD, DWORD Action, PUCHAR Atr, PDWORD AtrLength)
{
    std::lock_guard<std::mutex> guard(g_reader.mutex);
    if (AtrLength) *AtrLength = 0;
    if (!openLink()) return IFD_COMMUNICATION_ERROR;
    switch (Action) {
        case IFD_POWER_DOWN:
            return exchangeFrame({0}, nullptr, 0) ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
        case IFD_POWER_UP:
            if (!exchangeFrame({1}, nullptr, 0)) return IFD_COMMUNICATION_ERROR;
            break;
        case IFD_RESET:
            if (!exchangeFrame({2}, nullptr, 0)) return IFD_COMMUNICATION_ERROR;
            break;
        default:
            return IFD_NOT_SUPPORTED;
    }
    Bytes atr;
    if (!exchangeFrame({4}, &atr, kMaxAtr) || atr.size() < 2) return IFD_COMMUNICATION_ERROR;
    g_reader.atr = atr;
    if (Atr && AtrLength) {
        std::memcpy(Atr, atr.data(), atr.size());
        *AtrLength = atr.size();
    }
    return IFD_SUCCESS;
}

RESPONSECODE IFDHTransmitToICC(DWORD, SCARD_IO_HEADER, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER RecvPci)
{
    std::lock_guard<std::mutex> guard(g_reader.mutex);
    if (!TxBuffer || !RxBuffer || !RxLength || TxLength < 4 || TxLength > 0xFFFF) return IFD_COMMUNICATION_ERROR;
    Bytes response;
    if (!exchangeFrame(Bytes(TxBuffer, TxBuffer + TxLength), &response, *RxLength) || response.size() < 2) {
        *RxLength = 0;
        return IFD_COMMUNICATION_ERROR;
    }
    std::memcpy(RxBuffer, response.data(), response.size());
    *RxLength = response.size();
    if (RecvPci) RecvPci->Protocol = 1;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHICCPresence(DWORD)
{
    std::lock_guard<std::mutex> guard(g_reader.mutex);
    return linkAlive() || openLink() ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

RESPONSECODE IFDHControl(DWORD, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer, DWORD RxLength,
                         LPDWORD pdwBytesReturned)
{
    if (!pdwBytesReturned) return IFD_COMMUNICATION_ERROR;
    *pdwBytesReturned = 0;
    std::vector<std::string> items;
    std::unique_lock<std::mutex> lock(g_reader.mutex);
    if (!readScript(items)) return IFD_ERROR_NOT_SUPPORTED;  // a reader without a PIN pad
    const uint32_t code = toWindowsCode(dwControlCode);
    if (code == VirtualPinPad::controlCode(VirtualPinPad::kFeatureAbort)) {
        // With nothing running an abort does nothing, as on a real reader.
        if (g_reader.active) g_reader.active->abort();
        return IFD_SUCCESS;
    }
    VirtualPinPad pad;
    for (const auto& item : items) pad.push(entryOf(item));
    if (TxBuffer && TxLength > 0 && TxBuffer[0] > 0) pad.holdLimitMs = 1000u * TxBuffer[0];
    const bool keypad = code == VirtualPinPad::controlCode(VirtualPinPad::kFeatureVerifyPinDirect) ||
                        code == VirtualPinPad::controlCode(VirtualPinPad::kFeatureModifyPinDirect);
    if (keypad) {
        g_reader.active = &pad;
    }
    bool linkLost = false;
    auto transmit = [&linkLost](const Bytes& command) {
        std::lock_guard<std::mutex> relock(g_reader.mutex);
        Bytes response;
        if (!exchangeFrame(command, &response, 0xFFFF) || response.size() < 2) {
            linkLost = true;
            return Bytes{0x6F, 0x00};
        }
        return response;
    };
    Bytes answer;
    long rc = 0;
    bool handled = false;
    {
        // While the user types, presence polls and the abort go on; each command the pad sends relocks.
        std::unique_ptr<ReleaseWatcher> watcher;
        if (keypad) {
            watcher = std::make_unique<ReleaseWatcher>(pad);
            lock.unlock();
        }
        handled = pad.control(code, TxBuffer, TxBuffer ? TxLength : 0, answer, rc, transmit);
    }
    if (keypad) {
        lock.lock();
        g_reader.active = nullptr;
        items.erase(items.begin(),
                    items.end() - static_cast<std::ptrdiff_t>(std::min(items.size(), pad.pendingEntries())));
        writeScript(items);
    }
    if (!handled) return IFD_ERROR_NOT_SUPPORTED;
    if (linkLost || rc != 0) return IFD_COMMUNICATION_ERROR;
    if (code == VirtualPinPad::kGetFeatureRequest) {
        // The codes in pcsc-lite's form, as a reader driver reports them.
        for (size_t i = 0; i + 6 <= answer.size(); i += 6) {
            const uint32_t windowsCode = (static_cast<uint32_t>(answer[i + 2]) << 24) |
                                         (static_cast<uint32_t>(answer[i + 3]) << 16) |
                                         (static_cast<uint32_t>(answer[i + 4]) << 8) | answer[i + 5];
            const uint32_t lite = toLiteCode(windowsCode);
            for (int b = 0; b < 4; ++b) answer[i + 2 + b] = static_cast<uint8_t>(lite >> (24 - 8 * b));
        }
    }
    if (answer.size() > RxLength || (!RxBuffer && !answer.empty())) return IFD_COMMUNICATION_ERROR;
    if (!answer.empty()) std::memcpy(RxBuffer, answer.data(), answer.size());
    *pdwBytesReturned = answer.size();
    return IFD_SUCCESS;
}

}  // extern "C"
