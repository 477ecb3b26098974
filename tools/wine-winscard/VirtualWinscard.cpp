// A winscard.dll for tests under Wine only (Wine's own answers every call with SCARD_F_INTERNAL_ERROR).
// It has one reader, "Virtual PCD 00 00", whose card is the Linux simulator: the simulator listens on
// 127.0.0.1 (tessel-cardsim --listen, port from TESSEL_WINSCARD_PORT, default 35973) and the DLL
// connects to it. A connection that answers the ATR request is a card in the reader; a closed one is a
// card removed. Frames are those of vpcd: a 2-byte big-endian length, then the payload; a one-byte
// payload is a control message (0 power off, 1 power on, 2 reset, 4 get ATR), every other one an APDU.
//
// With TESSEL_WINSCARD_PINPAD set, the reader is a PIN-pad reader: it announces verification, modification and
// abort on its pad (PC/SC part 10) and, for each verification or modification, takes the user's entries off the
// front of that variable (comma separated: digits, "cancel" for the pad's Cancel key, "timeout" for the pad's own
// time-out, "hold" for a user who takes their time: the entry waits until TESSEL_WINSCARD_PINPAD_RELEASE gives
// it, the reader's abort, or the time-out of the structure; TESSEL_WINSCARD_PINPAD_HOLDING is set meanwhile),
// puts them into the command as the reader would and sends it to the card.
//
// This library is never installed and never part of a deliverable.
#define WINSCARDDATA
// Winsock before windows.h, which would bring the old one.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/virtual-pinpad/VirtualPinPad.h"

extern "C" {
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

// Newer systems only, so mingw's header does not declare it.
LONG WINAPI SCardGetReaderDeviceInstanceIdA(SCARDCONTEXT hContext, LPCSTR szReaderName, LPSTR szDeviceInstanceId,
                                            LPDWORD pcchDeviceInstanceId);
}

namespace {

constexpr wchar_t kReaderName[] = L"Virtual PCD 00 00";
constexpr DWORD kReaderNameChars = sizeof(kReaderName) / sizeof(wchar_t);  // with its terminator
constexpr char kDeviceInstanceId[] = "ROOT\\TESSEL_VPCD\\0000";
constexpr wchar_t kPnpReader[] = L"\\\\?PnP?\\Notification";
constexpr unsigned short kDefaultPort = 35973;
constexpr DWORD kAnswerTimeoutMs = 5000;     // a card that does not answer in this time is gone
constexpr DWORD kPollMs = 50;                // how often a waiting SCardGetStatusChange looks again
constexpr size_t kMinAtr = 2, kMaxAtr = 33;  // an ATR is TS and T0 at least, 33 bytes at most
constexpr DWORD kFeatureRequest = (0x31u << 16) | (3400u << 2);
constexpr LONG kInvalidFunction = 1;  // what a reader driver answers for a control code it does not know

// ---- the link to the simulator -------------------------------------------------------------------------

/// The card in the reader: the connection to the simulator while there is one.
struct Link
{
    SOCKET socket = INVALID_SOCKET;
    std::vector<BYTE> atr;
    DWORD generation = 0;  // a new value for every card inserted
    DWORD resets = 0;      // a new value for every reset of the card
    DWORD events = 0;      // insertions and removals, for the upper word of the event state
    DWORD protocols = 0;   // the protocols the ATR offers
};

struct CardHandle
{
    SCARDCONTEXT context;
    DWORD share;
    DWORD protocol;
    DWORD generation;
    DWORD resets;
    int transactions;
};

/// The lock of all state below: a Win32 slim reader/writer lock, usable with std::lock_guard and std::unique_lock.
/// It and the condition variable below are the system's own, not the C++ runtime's: they need no destruction, so
/// nothing of them runs when the library is detached. The runtime's condition variable (winpthreads) waits in its
/// destructor for a waiter it last woke to leave; when the process ends, its other threads are gone, a waiter
/// killed in SCardGetStatusChange never leaves, and the process would never end.
class SrwLock
{
public:
    void lock() { AcquireSRWLockExclusive(&m_lock); }
    void unlock() { ReleaseSRWLockExclusive(&m_lock); }
    SRWLOCK* native() { return &m_lock; }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

/// Wakes the calls that wait for a change of the card, the contexts or a transaction.
class ChangeSignal
{
public:
    void notify_all() { WakeAllConditionVariable(&m_condition); }
    /// Waits at most the time given, or until woken (or spuriously); the lock is held again on return.
    void wait_for(std::unique_lock<SrwLock>& lock, std::chrono::milliseconds time)
    {
        SleepConditionVariableSRW(&m_condition, lock.mutex()->native(), static_cast<DWORD>(time.count()), 0);
    }

private:
    CONDITION_VARIABLE m_condition = CONDITION_VARIABLE_INIT;
};

SrwLock g_mutex;
ChangeSignal g_changed;
Link g_link;
std::map<SCARDCONTEXT, DWORD> g_contexts;  // context -> cancel count
std::map<SCARDHANDLE, CardHandle> g_cards;
ULONG_PTR g_nextHandle = 0x5C000001;
SCARDHANDLE g_transactionOwner = 0;
bool g_winsockStarted = false;
HANDLE g_startedEvent = nullptr;
int g_startedEventUsers = 0;

/// The simulator's port: TESSEL_WINSCARD_PORT, else the default; 0 when the variable is not a port.
unsigned short simulatorPort()
{
    char text[16] = {};
    const DWORD n = GetEnvironmentVariableA("TESSEL_WINSCARD_PORT", text, sizeof text);
    if (n == 0) return kDefaultPort;
    if (n >= sizeof text) return 0;
    unsigned long value = 0;
    for (DWORD i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
        if (value > 65535) return 0;
    }
    return static_cast<unsigned short>(value);
}

void closeLink()
{
    if (g_link.socket == INVALID_SOCKET) return;
    closesocket(g_link.socket);
    g_link.socket = INVALID_SOCKET;
    g_link.atr.clear();
    ++g_link.events;
    if (g_transactionOwner) g_transactionOwner = 0;
    g_changed.notify_all();
}

bool sendAll(const BYTE* data, size_t size)
{
    while (size > 0) {
        const int sent = send(g_link.socket, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool receiveAll(BYTE* data, size_t size)
{
    while (size > 0) {
        const int got = recv(g_link.socket, reinterpret_cast<char*>(data), static_cast<int>(size), 0);
        if (got <= 0) return false;  // closed, broken or timed out
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool sendFrame(const BYTE* payload, size_t size)
{
    if (size == 0 || size > 0xFFFF) return false;
    std::vector<BYTE> frame(size + 2);
    frame[0] = static_cast<BYTE>(size >> 8);
    frame[1] = static_cast<BYTE>(size);
    std::memcpy(frame.data() + 2, payload, size);
    return sendAll(frame.data(), frame.size());
}

/// Reads one frame of at most maxLength bytes (0xFFFF by the framing itself); a longer one is refused
/// before anything of it is read.
bool receiveFrame(std::vector<BYTE>& payload, size_t maxLength)
{
    BYTE header[2];
    if (!receiveAll(header, 2)) return false;
    const size_t length = (static_cast<size_t>(header[0]) << 8) | header[1];
    if (length > maxLength) return false;
    payload.resize(length);
    return payload.empty() || receiveAll(payload.data(), payload.size());
}

bool sendControl(BYTE code)
{
    if (sendFrame(&code, 1)) return true;
    closeLink();
    return false;
}

/// The protocols an ATR offers: those of its TDi bytes, T=0 when it has none.
DWORD readProtocols(const std::vector<BYTE>& atr)
{
    DWORD protocols = 0;
    size_t pos = 1;  // T0
    BYTE y = static_cast<BYTE>(atr[pos] & 0xF0);
    while (y & 0x80) {
        pos += 1 + ((y & 0x10) != 0) + ((y & 0x20) != 0) + ((y & 0x40) != 0);
        if (pos >= atr.size()) break;
        const BYTE t = atr[pos] & 0x0F;
        protocols |= t == 0 ? SCARD_PROTOCOL_T0 : t == 1 ? SCARD_PROTOCOL_T1 : 0;
        y = static_cast<BYTE>(atr[pos] & 0xF0);
    }
    return protocols ? protocols : SCARD_PROTOCOL_T0;
}

/// The reason last told for having no link; cleared when a link stands again.
std::string g_lastLinkFailure;

/// Tells on standard error why there is no link, once for each reason in a row, so that a test whose host found no
/// card shows why (the simulator serves one reader at a time; a new link takes the card from the one before).
bool linkFailed(const char* what, int error)
{
    const std::string line = std::string(what) + (error ? " (error " + std::to_string(error) + ")" : std::string());
    if (line != g_lastLinkFailure) std::fprintf(stderr, "test winscard: no link to the simulator: %s\n", line.c_str());
    g_lastLinkFailure = line;
    return false;
}

/// Connects within the answer time-out; 0, or the Winsock error. A blocking connect to a simulator whose queue of
/// waiting readers is full is retried by the system for minutes, far beyond any caller's patience.
int connectBounded(SOCKET s, const sockaddr_in& address)
{
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return WSAGetLastError();
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) return error;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        FD_ZERO(&failed);
        FD_SET(s, &failed);
        timeval wait{static_cast<long>(kAnswerTimeoutMs / 1000), static_cast<long>(kAnswerTimeoutMs % 1000) * 1000};
        const int ready = select(0, nullptr, &writable, &failed, &wait);
        if (ready == 0) return WSAETIMEDOUT;
        if (ready < 0) return WSAGetLastError();
        int socketError = 0;
        int size = sizeof socketError;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&socketError), &size) != 0)
            return WSAGetLastError();
        if (socketError != 0) return socketError;
        if (!FD_ISSET(s, &writable)) return WSAECONNREFUSED;
    }
    u_long blocking = 0;
    return ioctlsocket(s, FIONBIO, &blocking) == 0 ? 0 : WSAGetLastError();
}

/// Connects to the simulator and powers its card; true when it answered with an ATR of a sound length.
bool openLink()
{
    const unsigned short port = simulatorPort();
    if (port == 0) return linkFailed("TESSEL_WINSCARD_PORT is not a port", 0);
    if (!g_winsockStarted) {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return linkFailed("WSAStartup failed", WSAGetLastError());
        g_winsockStarted = true;
    }
    // Not inherited: a process started by the host must not hold the simulator's only reader.
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return linkFailed("no socket", WSAGetLastError());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // the loopback address, and never another
    if (const int error = connectBounded(s, address); error != 0) {
        closesocket(s);
        return linkFailed(error == WSAETIMEDOUT ? "connect timed out" : "connect failed", error);
    }
    DWORD timeout = kAnswerTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    g_link.socket = s;
    std::vector<BYTE> atr;
    const BYTE powerOn = 1, getAtr = 4;
    const bool asked = sendFrame(&powerOn, 1) && sendFrame(&getAtr, 1);
    const bool answered = asked && receiveFrame(atr, kMaxAtr);
    if (!answered || atr.size() < kMinAtr || atr.size() > kMaxAtr || (atr[0] != 0x3B && atr[0] != 0x3F)) {
        const int error = answered ? 0 : WSAGetLastError();
        closesocket(s);
        g_link.socket = INVALID_SOCKET;
        return linkFailed(!asked ? "the card could not be powered" : !answered ? "no ATR" : "not an ATR", error);
    }
    g_lastLinkFailure.clear();
    g_link.atr = std::move(atr);
    g_link.protocols = readProtocols(g_link.atr);
    ++g_link.generation;
    ++g_link.events;
    g_changed.notify_all();
    return true;
}

/// Whether the connection still stands: the simulator sends nothing unasked, so anything to read is
/// either the end of the connection or a fault, and both end the link.
bool linkAlive()
{
    if (g_link.socket == INVALID_SOCKET) return false;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(g_link.socket, &readable);
    timeval now{0, 0};
    const int ready = select(0, &readable, nullptr, nullptr, &now);
    if (ready == 0) return true;
    closeLink();
    return false;
}

bool cardPresent()
{
    return linkAlive() || openLink();
}

/// Sends a command APDU and receives the response APDU.
LONG exchange(const BYTE* command, DWORD size, std::vector<BYTE>& response)
{
    if (!sendFrame(command, size)) {
        closeLink();
        return static_cast<LONG>(SCARD_W_REMOVED_CARD);
    }
    if (!receiveFrame(response, 0xFFFF)) {
        closeLink();
        return static_cast<LONG>(SCARD_W_REMOVED_CARD);
    }
    if (response.size() < 2) {  // a response has its status word at least; the stream cannot be trusted now
        closeLink();
        return static_cast<LONG>(SCARD_F_COMM_ERROR);
    }
    return SCARD_S_SUCCESS;
}

// ---- handles -------------------------------------------------------------------------------------------

bool validContext(SCARDCONTEXT context)
{
    return g_contexts.count(context) != 0;
}

bool isReader(LPCWSTR name)
{
    return name && _wcsicmp(name, kReaderName) == 0;
}

/// The card behind a handle, checked for removal and for a reset by another handle.
LONG checkCard(SCARDHANDLE hCard, CardHandle*& card)
{
    auto it = g_cards.find(hCard);
    if (it == g_cards.end()) return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    card = &it->second;
    if (card->share == SCARD_SHARE_DIRECT && card->protocol == 0) return SCARD_S_SUCCESS;
    if (!linkAlive() || card->generation != g_link.generation) return static_cast<LONG>(SCARD_W_REMOVED_CARD);
    if (card->resets != g_link.resets) return static_cast<LONG>(SCARD_W_RESET_CARD);
    return SCARD_S_SUCCESS;
}

/// The protocol for a connection that accepts the given ones: T=1 where the card offers both, as pcsc-lite
/// chooses (the simulator's scenarios offer T=0 first and T=1 after it for their T=1 cards).
LONG negotiate(DWORD preferred, DWORD& protocol)
{
    if (!(preferred & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_RAW)))
        return static_cast<LONG>(SCARD_E_INVALID_VALUE);
    const DWORD usable = preferred & g_link.protocols;
    if (usable & SCARD_PROTOCOL_T1) {
        protocol = SCARD_PROTOCOL_T1;
    } else if (usable & SCARD_PROTOCOL_T0) {
        protocol = SCARD_PROTOCOL_T0;
    } else {
        return static_cast<LONG>(SCARD_E_PROTO_MISMATCH);
    }
    return SCARD_S_SUCCESS;
}

/// Resets or powers the card down and up again as a disposition asks; the acting handle keeps no warning.
LONG dispose(DWORD disposition, CardHandle* actor)
{
    switch (disposition) {
        case SCARD_LEAVE_CARD:
            return SCARD_S_SUCCESS;
        case SCARD_RESET_CARD:
            if (!sendControl(2)) return static_cast<LONG>(SCARD_W_REMOVED_CARD);
            break;
        case SCARD_UNPOWER_CARD:
        case SCARD_EJECT_CARD:  // the virtual reader cannot eject: the card is powered down instead
            if (!sendControl(0) || !sendControl(1)) return static_cast<LONG>(SCARD_W_REMOVED_CARD);
            break;
        default:
            return static_cast<LONG>(SCARD_E_INVALID_VALUE);
    }
    ++g_link.resets;
    if (actor) actor->resets = g_link.resets;
    return SCARD_S_SUCCESS;
}

/// Copies a value to a caller's buffer: a null buffer asks for the length, a short one is refused.
template <typename T>
LONG copyOut(const T* value, DWORD count, T* buffer, LPDWORD pcount)
{
    if (!pcount || *pcount == SCARD_AUTOALLOCATE) return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    if (!buffer) {
        *pcount = count;
        return SCARD_S_SUCCESS;
    }
    if (*pcount < count) {
        *pcount = count;
        return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, value, count * sizeof(T));
    *pcount = count;
    return SCARD_S_SUCCESS;
}

/// Waits for the card to be free of another handle's transaction; false when the handle went away.
bool waitForTransaction(std::unique_lock<SrwLock>& lock, SCARDHANDLE hCard)
{
    while (g_transactionOwner && g_transactionOwner != hCard) {
        g_changed.wait_for(lock, std::chrono::milliseconds(kPollMs));
        if (!g_cards.count(hCard)) return false;
        linkAlive();
    }
    return true;
}

void removeCard(std::map<SCARDHANDLE, CardHandle>::iterator it)
{
    if (g_transactionOwner == it->first) g_transactionOwner = 0;
    g_cards.erase(it);
    g_changed.notify_all();
}

/// Ends the link as the library goes. The link otherwise lasts until the process's last context is released, and
/// the reader watchers of a host keep theirs to the end, so the process's end was left to close it. Under Wine the
/// socket belongs to the wine server, and on a loaded machine the server was seen to keep it, and the link open,
/// long after the process had gone (ss showed wineserver holding the connection of a host left <defunct>). A
/// shutdown ends the connection whoever still holds the socket. At the process's end the other threads are gone
/// and may have held the lock, so it is not taken then.
void endLinkOnDetach(bool processEnding)
{
    std::unique_lock<SrwLock> lock(g_mutex, std::defer_lock);
    if (!processEnding) lock.lock();
    const SOCKET s = g_link.socket;
    if (s == INVALID_SOCKET) return;
    g_link.socket = INVALID_SOCKET;
    shutdown(s, SD_BOTH);
    closesocket(s);
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    // A non-null reserved pointer: the process is ending, not only the library being unloaded.
    if (reason == DLL_PROCESS_DETACH) endLinkOnDetach(reserved != nullptr);
    return TRUE;
}

LONG WINAPI SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext)
{
    if (!phContext) return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    if (dwScope != SCARD_SCOPE_USER && dwScope != SCARD_SCOPE_SYSTEM) return static_cast<LONG>(SCARD_E_INVALID_VALUE);
    std::lock_guard<SrwLock> lock(g_mutex);
    const SCARDCONTEXT context = g_nextHandle++;
    g_contexts[context] = 0;
    *phContext = context;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT hContext)
{
    std::lock_guard<SrwLock> lock(g_mutex);
    if (!g_contexts.erase(hContext)) return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    for (auto it = g_cards.begin(); it != g_cards.end();) {
        auto next = std::next(it);
        if (it->second.context == hContext) removeCard(it);
        it = next;
    }
    // With the last context gone the simulator is free for the next process.
    if (g_contexts.empty()) closeLink();
    g_changed.notify_all();
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardIsValidContext(SCARDCONTEXT hContext)
{
    std::lock_guard<SrwLock> lock(g_mutex);
    return validContext(hContext) ? SCARD_S_SUCCESS : static_cast<LONG>(SCARD_E_INVALID_HANDLE);
}

LONG WINAPI SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR, LPWSTR mszReaders, LPDWORD pcchReaders)
{
    std::lock_guard<SrwLock> lock(g_mutex);
    if (hContext && !validContext(hContext)) return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    static const wchar_t list[kReaderNameChars + 1] = L"Virtual PCD 00 00\0";
    return copyOut(list, kReaderNameChars + 1, mszReaders, pcchReaders);
}

LONG WINAPI SCardListCardsW(SCARDCONTEXT hContext, LPCBYTE, LPCGUID, DWORD, LPWSTR mszCards, LPDWORD pcchCards)
{
    std::lock_guard<SrwLock> lock(g_mutex);
    if (hContext && !validContext(hContext)) return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    // No card names are registered: the answer is the empty multi-string.
    static const wchar_t none[1] = {0};
    return copyOut(none, 1, mszCards, pcchCards);
}

LONG WINAPI SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                          LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    std::lock_guard<SrwLock> lock(g_mutex);
    if (!validContext(hContext)) return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    if (!phCard || !pdwActiveProtocol) return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    if (!isReader(szReader)) return static_cast<LONG>(SCARD_E_UNKNOWN_READER);
    if (dwShareMode != SCARD_SHARE_SHARED && dwShareMode != SCARD_SHARE_EXCLUSIVE && dwShareMode != SCARD_SHARE_DIRECT)
        return static_cast<LONG>(SCARD_E_INVALID_VALUE);
    for (const auto& entry : g_cards) {
        if (entry.second.share == SCARD_SHARE_EXCLUSIVE || dwShareMode == SCARD_SHARE_EXCLUSIVE)
            return static_cast<LONG>(SCARD_E_SHARING_VIOLATION);
    }
    DWORD protocol = 0;
    const bool present = cardPresent();
    if (dwShareMode != SCARD_SHARE_DIRECT || dwPreferredProtocols) {
        if (!present) return static_cast<LONG>(SCARD_W_REMOVED_CARD);
        if (LONG rc = negotiate(dwPreferredProtocols, protocol)) return rc;
    }
    const SCARDHANDLE handle = g_nextHandle++;
    g_cards[handle] = CardHandle{hContext, dwShareMode, protocol, g_link.generation, g_link.resets, 0};
    *phCard = handle;
    *pdwActiveProtocol = protocol;
    g_changed.notify_all();
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                           LPDWORD pdwActiveProtocol)
{
    std::lock_guard<SrwLock> lock(g_mutex);
    auto it = g_cards.find(hCard);
    if (it == g_cards.end()) return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    if (!pdwActiveProtocol) return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    if (dwShareMode != SCARD_SHARE_SHARED && dwShareMode != SCARD_SHARE_EXCLUSIVE && dwShareMode != SCARD_SHARE_DIRECT)
        return static_cast<LONG>(SCARD_E_INVALID_VALUE);
    if (dwShareMode == SCARD_SHARE_EXCLUSIVE && g_cards.size() > 1) return static_cast<LONG>(SCARD_E_SHARING_VIOLATION);
    CardHandle& card = it->second;
    if (!cardPresent()) return static_cast<LONG>(SCARD_W_REMOVED_CARD);
    DWORD protocol = 0;
    if (LONG rc = negotiate(dwPreferredProtocols, protocol)) return rc;
    card.generation = g_link.generation;
    card.resets = g_link.resets;
    if (LONG rc = dispose(dwInitialization == SCARD_EJECT_CARD ? SCARD_UNPOWER_CARD : dwInitialization, &card))
        return rc;
    card.share = dwShareMode;
    card.protocol = protocol;
    *pdwActiveProtocol = protocol;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition)
{
    std::lock_guard<SrwLock> lock(g_mutex);
    auto it = g_cards.find(hCard);
    if (it == g_cards.end()) return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    if (dwDisposition > SCARD_EJECT_CARD) return static_cast<LONG>(SCARD_E_INVALID_VALUE);
    const bool sameCard = linkAlive() && it->second.generation == g_link.generation;
    removeCard(it);
    if (sameCard) dispose(dwDisposition, nullptr);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardBeginTransaction(SCARDHANDLE hCard)
{
    std::unique_lock<SrwLock> lock(g_mutex);
    CardHandle* card = nullptr;
    if (LONG rc = checkCard(hCard, card)) return rc;
    if (!waitForTransaction(lock, hCard)) return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    if (LONG rc = checkCard(hCard, card)) return rc;
    g_transactionOwner = hCard;
    ++card->transactions;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition)
{
    std::lock_guard<SrwLock> lock(g_mutex);
    auto it = g_cards.find(hCard);
    if (it == g_cards.end()) return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    if (dwDisposition > SCARD_EJECT_CARD) return static_cast<LONG>(SCARD_E_INVALID_VALUE);
    CardHandle& card = it->second;
    if (g_transactionOwner != hCard || card.transactions == 0) return static_cast<LONG>(SCARD_E_NOT_TRANSACTED);
    if (--card.transactions == 0) {
        g_transactionOwner = 0;
        g_changed.notify_all();
    }
    CardHandle* checked = nullptr;
    if (LONG rc = checkCard(hCard, checked)) return rc;
    return dispose(dwDisposition, &card);
}

LONG WINAPI SCardStatusW(SCARDHANDLE hCard, LPWSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                         LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    std::lock_guard<SrwLock> lock(g_mutex);
    CardHandle* card = nullptr;
    if (LONG rc = checkCard(hCard, card)) return rc;
    if (pcchReaderLen) {
        static const wchar_t list[kReaderNameChars + 1] = L"Virtual PCD 00 00\0";
        if (LONG rc = copyOut(list, kReaderNameChars + 1, szReaderName, pcchReaderLen)) return rc;
    }
    if (pcbAtrLen) {
        if (LONG rc = copyOut(g_link.atr.data(), static_cast<DWORD>(g_link.atr.size()), pbAtr, pcbAtrLen)) return rc;
    }
    if (pdwState) *pdwState = card->protocol ? SCARD_SPECIFIC : linkAlive() ? SCARD_POWERED : SCARD_ABSENT;
    if (pdwProtocol) *pdwProtocol = card->protocol;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardTransmit(SCARDHANDLE hCard, LPCSCARD_IO_REQUEST pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                          LPSCARD_IO_REQUEST, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength)
{
    std::unique_lock<SrwLock> lock(g_mutex);
    CardHandle* card = nullptr;
    if (LONG rc = checkCard(hCard, card)) return rc;
    if (!pioSendPci || !pbSendBuffer || !pbRecvBuffer || !pcbRecvLength || *pcbRecvLength == SCARD_AUTOALLOCATE)
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    // A command has its four header bytes; a single byte would read as a control message on the link.
    if (cbSendLength < 4 || cbSendLength > 0xFFFF) return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    if (pioSendPci->dwProtocol != card->protocol) return static_cast<LONG>(SCARD_E_PROTO_MISMATCH);
    if (!waitForTransaction(lock, hCard)) return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    if (LONG rc = checkCard(hCard, card)) return rc;
    std::vector<BYTE> response;
    if (LONG rc = exchange(pbSendBuffer, cbSendLength, response)) return rc;
    const DWORD size = static_cast<DWORD>(response.size());
    if (size > *pcbRecvLength) {
        *pcbRecvLength = size;
        return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
    }
    std::memcpy(pbRecvBuffer, response.data(), size);
    *pcbRecvLength = size;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen)
{
    std::lock_guard<SrwLock> lock(g_mutex);
    CardHandle* card = nullptr;
    if (LONG rc = checkCard(hCard, card)) return rc;
    switch (dwAttrId) {
        case SCARD_ATTR_ATR_STRING:
            return copyOut(g_link.atr.data(), static_cast<DWORD>(g_link.atr.size()), pbAttr, pcbAttrLen);
        case SCARD_ATTR_DEVICE_FRIENDLY_NAME_W:
            return copyOut(reinterpret_cast<const BYTE*>(kReaderName), static_cast<DWORD>(sizeof kReaderName), pbAttr,
                           pcbAttrLen);
        case SCARD_ATTR_DEVICE_FRIENDLY_NAME_A:
            return copyOut(reinterpret_cast<const BYTE*>("Virtual PCD 00 00"), kReaderNameChars, pbAttr, pcbAttrLen);
        case SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
            return copyOut(reinterpret_cast<const BYTE*>(&card->protocol), sizeof(DWORD), pbAttr, pcbAttrLen);
        default:
            return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
    }
}

/// The keypad script of this moment, one item per entry, or false when the reader has no PIN pad.
static bool pinPadScript(std::vector<std::string>& items)
{
    char buffer[1024];
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableA("TESSEL_WINSCARD_PINPAD", buffer, sizeof buffer);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (n >= sizeof buffer) return true;  // a script too long for the pad: nobody types
    const std::string script(buffer, n);
    for (size_t start = 0; start < script.size();) {
        size_t end = script.find(',', start);
        if (end == std::string::npos) end = script.size();
        items.push_back(script.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

static tessel::cardsim::VirtualPinPad::Entry entryOf(const std::string& item)
{
    using tessel::cardsim::VirtualPinPad;
    if (item == "cancel") return VirtualPinPad::cancelKey();
    if (item == "timeout") return VirtualPinPad::padTimeout();
    if (item == "hold") return VirtualPinPad::hold();
    return VirtualPinPad::digits(item);
}

namespace {

/// Gives a held entry what the test puts into TESSEL_WINSCARD_PINPAD_RELEASE (taken off once read), for as long
/// as the keypad operation runs.
struct ReleaseWatcher
{
    tessel::cardsim::VirtualPinPad* pad = nullptr;
    volatile LONG stop = 0;
    HANDLE thread = nullptr;

    static DWORD WINAPI run(LPVOID parameter)
    {
        auto* self = static_cast<ReleaseWatcher*>(parameter);
        bool shown = false;
        while (!InterlockedCompareExchange(&self->stop, 0, 0)) {
            char value[256];
            const bool holding = self->pad->waitForHold(0);
            // Tells the test that the user is being waited for.
            if (holding != shown) SetEnvironmentVariableA("TESSEL_WINSCARD_PINPAD_HOLDING", holding ? "1" : nullptr);
            shown = holding;
            if (holding) {
                const DWORD n = GetEnvironmentVariableA("TESSEL_WINSCARD_PINPAD_RELEASE", value, sizeof value);
                if (n > 0 && n < sizeof value) {
                    SetEnvironmentVariableA("TESSEL_WINSCARD_PINPAD_RELEASE", nullptr);
                    self->pad->release(entryOf(std::string(value, n)));
                }
            }
            Sleep(20);
        }
        return 0;
    }
    void start(tessel::cardsim::VirtualPinPad* p)
    {
        pad = p;
        thread = CreateThread(nullptr, 0, &ReleaseWatcher::run, this, 0, nullptr);
    }
    ~ReleaseWatcher()
    {
        if (!thread) return;
        InterlockedExchange(&stop, 1);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        SetEnvironmentVariableA("TESSEL_WINSCARD_PINPAD_HOLDING", nullptr);
    }
};

/// The keypad operation that runs now, so that the reader's abort (from another thread) reaches it; an abort
/// while none runs does nothing, as on a real reader.
tessel::cardsim::VirtualPinPad* g_activePad = nullptr;

}  // namespace

LONG WINAPI SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID lpInBuffer, DWORD cbInBufferSize,
                         LPVOID lpOutBuffer, DWORD cbOutBufferSize, LPDWORD lpBytesReturned)
{
    using tessel::cardsim::VirtualPinPad;
    std::unique_lock<SrwLock> lock(g_mutex);
    CardHandle* card = nullptr;
    if (LONG rc = checkCard(hCard, card)) return rc;
    if (!lpBytesReturned) return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    *lpBytesReturned = 0;
    std::vector<std::string> items;
    // Without a PIN pad the reader has no features: the feature list is empty.
    if (!pinPadScript(items)) return dwControlCode == kFeatureRequest ? SCARD_S_SUCCESS : kInvalidFunction;
    if (dwControlCode == VirtualPinPad::controlCode(VirtualPinPad::kFeatureAbort)) {
        if (g_activePad) g_activePad->abort();
        return SCARD_S_SUCCESS;
    }
    VirtualPinPad pad;
    for (const auto& item : items) pad.push(entryOf(item));
    // A held entry lasts as long as the reader's own time-out of the structure (bTimerOut, seconds).
    if (lpInBuffer && cbInBufferSize > 0 && static_cast<const BYTE*>(lpInBuffer)[0] > 0)
        pad.holdLimitMs = 1000u * static_cast<const BYTE*>(lpInBuffer)[0];
    const bool keypad = dwControlCode == VirtualPinPad::controlCode(VirtualPinPad::kFeatureVerifyPinDirect) ||
                        dwControlCode == VirtualPinPad::controlCode(VirtualPinPad::kFeatureModifyPinDirect);
    if (keypad) {
        if (!waitForTransaction(lock, hCard)) return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
        if (LONG rc = checkCard(hCard, card)) return rc;
        g_activePad = &pad;
    }
    LONG linkResult = SCARD_S_SUCCESS;
    // While the user types, the other calls (the keep-alive's status, the abort) go on; each command the pad
    // sends takes the lock again.
    auto transmit = [&linkResult](const std::vector<uint8_t>& command) {
        std::lock_guard<SrwLock> relock(g_mutex);
        std::vector<BYTE> response;
        if (command.size() < 4 || command.size() > 0xFFFF) return std::vector<uint8_t>{0x67, 0x00};
        if (!linkAlive()) {
            linkResult = static_cast<LONG>(SCARD_W_REMOVED_CARD);
            return std::vector<uint8_t>{0x6F, 0x00};
        }
        linkResult = exchange(command.data(), static_cast<DWORD>(command.size()), response);
        return response;
    };
    std::vector<uint8_t> answer;
    long rc = 0;
    bool handled = false;
    {
        ReleaseWatcher watcher;
        if (keypad) {
            watcher.start(&pad);
            lock.unlock();
        }
        handled = pad.control(dwControlCode, static_cast<const uint8_t*>(lpInBuffer), lpInBuffer ? cbInBufferSize : 0,
                              answer, rc, transmit);
    }
    if (keypad) {
        lock.lock();
        g_activePad = nullptr;
        // The entries this operation took are gone from the script; the rest waits for the next operation (and
        // with none left, nobody types: the pad times out).
        std::string rest;
        for (size_t i = items.size() - std::min(items.size(), pad.pendingEntries()); i < items.size(); ++i)
            rest += (rest.empty() ? "" : ",") + items[i];
        SetEnvironmentVariableA("TESSEL_WINSCARD_PINPAD", rest.empty() ? "timeout" : rest.c_str());
    }
    if (!handled) return kInvalidFunction;
    if (linkResult != SCARD_S_SUCCESS) return linkResult;
    if (rc != 0) return static_cast<LONG>(rc);
    if (answer.size() > cbOutBufferSize || (!lpOutBuffer && !answer.empty()))
        return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
    if (!answer.empty()) std::memcpy(lpOutBuffer, answer.data(), answer.size());
    *lpBytesReturned = static_cast<DWORD>(answer.size());
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEW rgReaderStates,
                                  DWORD cReaders)
{
    std::unique_lock<SrwLock> lock(g_mutex);
    auto context = g_contexts.find(hContext);
    if (context == g_contexts.end()) return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    if (cReaders && !rgReaderStates) return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    for (DWORD i = 0; i < cReaders; ++i) {
        LPCWSTR name = rgReaderStates[i].szReader;
        if (!name) return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
        if (!isReader(name) && _wcsicmp(name, kPnpReader) != 0) {
            rgReaderStates[i].dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED;
            return static_cast<LONG>(SCARD_E_UNKNOWN_READER);
        }
    }
    const DWORD cancels = context->second;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeout);
    constexpr DWORD kStateBits = SCARD_STATE_EMPTY | SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE |
                                 SCARD_STATE_MUTE | SCARD_STATE_UNAVAILABLE | SCARD_STATE_UNKNOWN;
    for (;;) {
        bool changed = false;
        const bool present = cardPresent();
        for (DWORD i = 0; i < cReaders; ++i) {
            SCARD_READERSTATEW& entry = rgReaderStates[i];
            const DWORD current = entry.dwCurrentState;
            if (current & SCARD_STATE_IGNORE) continue;
            DWORD state = 0;
            if (_wcsicmp(entry.szReader, kPnpReader) == 0) {
                state = 1u << 16;  // the number of readers, which never changes
            } else {
                bool inUse = false, exclusive = false;
                for (const auto& card : g_cards) {
                    if (card.second.generation != g_link.generation) continue;
                    inUse = true;
                    exclusive = exclusive || card.second.share == SCARD_SHARE_EXCLUSIVE;
                }
                state = present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
                if (present && inUse) state |= exclusive ? SCARD_STATE_EXCLUSIVE : SCARD_STATE_INUSE;
                state |= (g_link.events & 0xFFFF) << 16;
                entry.cbAtr = present ? static_cast<DWORD>(g_link.atr.size()) : 0;
                if (present) std::memcpy(entry.rgbAtr, g_link.atr.data(), g_link.atr.size());
            }
            const bool differs = current == SCARD_STATE_UNAWARE || (current & kStateBits) != (state & kStateBits) ||
                                 ((current >> 16) != 0 && (current >> 16) != (state >> 16));
            entry.dwEventState = state | (differs ? SCARD_STATE_CHANGED : 0);
            changed = changed || differs;
        }
        if (changed) return SCARD_S_SUCCESS;
        if (dwTimeout != INFINITE && std::chrono::steady_clock::now() >= deadline)
            return static_cast<LONG>(SCARD_E_TIMEOUT);
        g_changed.wait_for(lock, std::chrono::milliseconds(kPollMs));
        context = g_contexts.find(hContext);
        if (context == g_contexts.end() || context->second != cancels) return static_cast<LONG>(SCARD_E_CANCELLED);
    }
}

LONG WINAPI SCardCancel(SCARDCONTEXT hContext)
{
    std::lock_guard<SrwLock> lock(g_mutex);
    auto context = g_contexts.find(hContext);
    if (context == g_contexts.end()) return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    ++context->second;
    g_changed.notify_all();
    return SCARD_S_SUCCESS;
}

HANDLE WINAPI SCardAccessStartedEvent(void)
{
    std::lock_guard<SrwLock> lock(g_mutex);
    // The service is always running: a manual-reset event that is set.
    if (!g_startedEvent) g_startedEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (g_startedEvent) ++g_startedEventUsers;
    return g_startedEvent;
}

void WINAPI SCardReleaseStartedEvent(void)
{
    std::lock_guard<SrwLock> lock(g_mutex);
    if (g_startedEventUsers > 0 && --g_startedEventUsers == 0) {
        CloseHandle(g_startedEvent);
        g_startedEvent = nullptr;
    }
}

LONG WINAPI SCardGetReaderDeviceInstanceIdA(SCARDCONTEXT hContext, LPCSTR szReaderName, LPSTR szDeviceInstanceId,
                                            LPDWORD pcchDeviceInstanceId)
{
    std::lock_guard<SrwLock> lock(g_mutex);
    if (!validContext(hContext)) return static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    if (!szReaderName || _stricmp(szReaderName, "Virtual PCD 00 00") != 0)
        return static_cast<LONG>(SCARD_E_UNKNOWN_READER);
    return copyOut(kDeviceInstanceId, static_cast<DWORD>(sizeof kDeviceInstanceId), szDeviceInstanceId,
                   pcchDeviceInstanceId);
}

}  // extern "C"
