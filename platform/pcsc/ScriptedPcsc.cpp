// A scripted PC/SC for tests.
#include "platform/pcsc/ScriptedPcsc.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace scframework::platform {

// Plays the card side of PC/SC from a prepared script: expect() and expectError() queue exchanges,
// and transmit() checks each sent command against the next one and gives its reply or error.
// m_next marks the place in the script, and mismatches gather in m_failures, which scriptDone()
// and failures() report. Other calls can be steered through fields, queues of one-time results or
// handlers. The call log is kept under one mutex, which is released while a handler runs.
ScriptedPcsc::ScriptedPcsc() = default;

// Gives the process back the system's PC/SC, so that pcsc() does not return a destroyed object; a
// script never installed leaves the setting alone.
ScriptedPcsc::~ScriptedPcsc()
{
    if (m_bInstalled) setPcsc(nullptr);
}

void ScriptedPcsc::install()
{
    setPcsc(this);
    m_bInstalled = true;
}

std::string ScriptedPcsc::toHex(const BYTE* data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

// Skips whatever is not a hex digit, so "00 a4" and "00A4" both give two bytes. A last digit
// without a partner is dropped: "00 A" gives one byte.
std::vector<BYTE> ScriptedPcsc::fromHex(const std::string& hex)
{
    std::vector<BYTE> out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<BYTE>((high << 4) | v));
            high = -1;
        }
    }
    return out;
}

// Brings script text to the spelling of toHex(), so that transmit() can compare plain strings: "00
// a4:04" becomes "00A404".
static std::string normalise(const std::string& hex)
{
    const auto bytes = ScriptedPcsc::fromHex(hex);
    return ScriptedPcsc::toHex(bytes.data(), bytes.size());
}

void ScriptedPcsc::expect(const std::string& commandHex, const std::string& responseHex, const std::string& comment)
{
    std::lock_guard<std::mutex> lock(mutex);
    m_script.push_back(Exchange{normalise(commandHex), normalise(responseHex), 0, comment});
}

void ScriptedPcsc::expectError(const std::string& commandHex, LONG result, const std::string& comment)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A non-zero result makes transmit() return before it reads the empty response.
    m_script.push_back(Exchange{normalise(commandHex), "", result, comment});
}

// Reaching the end is not enough, because a mismatched command uses up its step too.
bool ScriptedPcsc::scriptDone() const
{
    return m_failures.empty() && m_next == m_script.size();
}

std::vector<std::string> ScriptedPcsc::failures() const
{
    auto out = m_failures;
    for (size_t i = m_next; i < m_script.size(); ++i)
        out.push_back("step " + std::to_string(i) + " (" + m_script[i].comment +
                      ") never sent: " + m_script[i].command);
    return out;
}

// The calls are recorded under the mutex, by whichever thread makes them (a watcher thread among them).
std::vector<std::string> ScriptedPcsc::calls() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_calls;
}

void ScriptedPcsc::clearCalls()
{
    std::lock_guard<std::mutex> lock(mutex);
    m_calls.clear();
}

size_t ScriptedPcsc::countCalls(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(std::count(m_calls.begin(), m_calls.end(), name));
}

std::vector<ScriptedPcsc::Exchange> ScriptedPcsc::exchanges() const
{
    return m_script;
}

// The caller holds the mutex; a std::mutex must not be locked again by the same thread.
void ScriptedPcsc::record(const std::string& name)
{
    m_calls.push_back(name);
}

// Takes the next one-time result, or fallback once the queue is empty: with 5 queued and fallback
// 0, three calls give 5, 0, 0. The caller holds the mutex.
LONG ScriptedPcsc::pop(std::deque<LONG>& queue, LONG fallback)
{
    if (queue.empty()) return fallback;
    const LONG rc = queue.front();
    queue.pop_front();
    return rc;
}

LONG ScriptedPcsc::establishContext(DWORD, SCARDCONTEXT* phContext)
{
    std::lock_guard<std::mutex> lock(mutex);
    record("EstablishContext");
    if (establishResult != 0) return establishResult;
    // Forgets an earlier cancel(); otherwise a getStatusChange() that reaches its wait would
    // return SCARD_E_CANCELLED at once.
    m_bCancelled = false;
    *phContext = 0x1234;
    return 0;
}

LONG ScriptedPcsc::releaseContext(SCARDCONTEXT)
{
    std::lock_guard<std::mutex> lock(mutex);
    record("ReleaseContext");
    return 0;
}

// Contexts are not tracked: a non-zero handle is valid, even after releaseContext(). The call is
// not logged.
LONG ScriptedPcsc::isValidContext(SCARDCONTEXT hContext)
{
    return hContext ? 0 : asLong(SCARD_E_INVALID_HANDLE);
}

LONG ScriptedPcsc::listReaders(SCARDCONTEXT, std::vector<std::wstring>& out)
{
    std::lock_guard<std::mutex> lock(mutex);
    record("ListReaders");
    out.clear();
    if (listReadersResult != 0) return listReadersResult;
    if (readers.empty()) return asLong(SCARD_E_NO_READERS_AVAILABLE);
    out = readers;
    return 0;
}

LONG ScriptedPcsc::listCards(SCARDCONTEXT, const BYTE* pbAtr, DWORD cbAtr, std::vector<std::wstring>& cards)
{
    std::lock_guard<std::mutex> lock(mutex);
    record("ListCards");
    cards.clear();
    // An ATR without an entry is not an error: the result is 0 and the list stays empty.
    auto it = cardNames.find(std::vector<BYTE>(pbAtr, pbAtr + cbAtr));
    if (it != cardNames.end()) cards.push_back(it->second);
    return 0;
}

LONG ScriptedPcsc::connect(SCARDCONTEXT, const std::wstring&, DWORD, DWORD, SCARDHANDLE* phCard,
                           DWORD* pdwActiveProtocol)
{
    std::lock_guard<std::mutex> lock(mutex);
    record("Connect");
    *phCard = 0x5678;
    *pdwActiveProtocol = cardProtocol;
    return 0;
}

LONG ScriptedPcsc::reconnect(SCARDHANDLE, DWORD, DWORD, DWORD, DWORD* pdwActiveProtocol)
{
    std::lock_guard<std::mutex> lock(mutex);
    record("Reconnect");
    const LONG rc = pop(reconnectResults, 0);
    // A failed reconnect reports protocol 0 but leaves cardProtocol and cardState as they were; a
    // successful one changes both, so later status() calls show the new protocol.
    if (pdwActiveProtocol) *pdwActiveProtocol = rc == 0 ? reconnectProtocol : 0;
    if (rc == 0) {
        cardProtocol = reconnectProtocol;
        cardState = SCARD_SPECIFIC;
    }
    return rc;
}

LONG ScriptedPcsc::disconnect(SCARDHANDLE, DWORD)
{
    std::lock_guard<std::mutex> lock(mutex);
    record("Disconnect");
    return 0;
}

LONG ScriptedPcsc::beginTransaction(SCARDHANDLE)
{
    std::lock_guard<std::mutex> lock(mutex);
    record("BeginTransaction");
    return pop(beginResults, 0);
}

LONG ScriptedPcsc::endTransaction(SCARDHANDLE, DWORD)
{
    std::lock_guard<std::mutex> lock(mutex);
    record("EndTransaction");
    return pop(endResults, 0);
}

LONG ScriptedPcsc::status(SCARDHANDLE hCard, WCHAR* szReaderNames, DWORD* pcchReaderLen, DWORD* pdwState,
                          DWORD* pdwProtocol, BYTE* pbAtr, DWORD* pcbAtrLen)
{
    std::lock_guard<std::mutex> lock(mutex);
    record("Status");
    // One-time results go first, then the standing statusResult; a non-zero one returns before any
    // out value is written.
    const LONG rc = pop(statusResults, statusResult);
    if (rc != 0) return rc;
    if (hCard == 0) return asLong(SCARD_E_INVALID_HANDLE);
    if (pdwState) *pdwState = cardState;
    if (pdwProtocol) *pdwProtocol = cardProtocol;
    if (pcchReaderLen) {
        // A multi-string ends in two nulls, so a name of 5 characters needs 7. A null
        // szReaderNames asks for that length alone.
        std::u16string multi(readerName.begin(), readerName.end());
        multi.push_back(u'\0');
        multi.push_back(u'\0');
        if (szReaderNames) {
            if (*pcchReaderLen < multi.size()) return asLong(SCARD_E_INSUFFICIENT_BUFFER);
            std::memcpy(szReaderNames, multi.data(), multi.size() * sizeof(WCHAR));
        }
        *pcchReaderLen = static_cast<DWORD>(multi.size());
    }
    if (pcbAtrLen) {
        if (pbAtr) {
            if (*pcbAtrLen < atr.size()) return asLong(SCARD_E_INSUFFICIENT_BUFFER);
            std::memcpy(pbAtr, atr.data(), atr.size());
        }
        *pcbAtrLen = static_cast<DWORD>(atr.size());
    }
    return 0;
}

LONG ScriptedPcsc::transmit(SCARDHANDLE, DWORD dwProtocol, const BYTE* pbSendBuffer, DWORD cbSendLength,
                            BYTE* pbRecvBuffer, DWORD* pcbRecvLength)
{
    std::lock_guard<std::mutex> lock(mutex);
    record("Transmit");
    const std::string sent = toHex(pbSendBuffer, cbSendLength);
    if (m_next >= m_script.size()) {
        m_failures.push_back("unscripted command " + sent);
        return asLong(SCARD_E_NOT_TRANSACTED);
    }
    Exchange& step = m_script[m_next];
    // Noted now, because on success *pcbRecvLength is overwritten with the response length.
    step.receivedCapacity = *pcbRecvLength;
    step.protocol = dwProtocol;
    if (step.command != sent) {
        m_failures.push_back("step " + std::to_string(m_next) + " (" + step.comment + "): expected " + step.command +
                             ", sent " + sent);
        // The wrong command uses up the step, so the script stays in line: with A, B, C scripted
        // and X, B, C sent, step 0 alone fails.
        ++m_next;
        return asLong(SCARD_E_NOT_TRANSACTED);
    }
    ++m_next;
    if (step.result != 0) return step.result;
    const auto response = fromHex(step.response);
    // The step is already used up here, so a retry with a larger buffer meets the next step.
    if (response.size() > *pcbRecvLength) return asLong(SCARD_E_INSUFFICIENT_BUFFER);
    if (!response.empty()) std::memcpy(pbRecvBuffer, response.data(), response.size());
    *pcbRecvLength = static_cast<DWORD>(response.size());
    return 0;
}

LONG ScriptedPcsc::getAttrib(SCARDHANDLE, DWORD dwAttrId, BYTE* pbAttr, DWORD* pcbAttrLen)
{
    std::lock_guard<std::mutex> lock(mutex);
    record("GetAttrib");
    auto it = attributes.find(dwAttrId);
    if (it == attributes.end()) return asLong(SCARD_E_UNSUPPORTED_FEATURE);
    if (pbAttr) {
        if (*pcbAttrLen < it->second.size()) return asLong(SCARD_E_INSUFFICIENT_BUFFER);
        std::memcpy(pbAttr, it->second.data(), it->second.size());
    }
    *pcbAttrLen = static_cast<DWORD>(it->second.size());
    return 0;
}

LONG ScriptedPcsc::control(SCARDHANDLE, DWORD dwControlCode, const void* pbInBuffer, DWORD cbInBufferSize,
                           void* pbOutBuffer, DWORD cbOutBufferSize, DWORD* pcbBytesReturned)
{
    std::function<LONG(DWORD, const std::vector<BYTE>&, std::vector<BYTE>&)> handler;
    {
        std::lock_guard<std::mutex> lock(mutex);
        record("Control");
        // Copied so that it can run without the mutex: a handler that calls back into this object,
        // say countCalls(), would otherwise lock it twice.
        handler = onControl;
    }
    if (!handler) return asLong(SCARD_E_UNSUPPORTED_FEATURE);
    const auto* in = static_cast<const BYTE*>(pbInBuffer);
    // A null input gives an empty vector, whatever cbInBufferSize says.
    std::vector<BYTE> input(in, in + (in ? cbInBufferSize : 0)), output;
    const LONG rc = handler(dwControlCode, input, output);
    if (rc != 0) return rc;
    if (output.size() > cbOutBufferSize) return asLong(SCARD_E_INSUFFICIENT_BUFFER);
    if (!output.empty()) std::memcpy(pbOutBuffer, output.data(), output.size());
    if (pcbBytesReturned) *pcbBytesReturned = static_cast<DWORD>(output.size());
    return 0;
}

LONG ScriptedPcsc::getStatusChange(SCARDCONTEXT, DWORD dwTimeout, SCARD_READERSTATEW* rgReaderStates, DWORD cReaders)
{
    std::unique_lock<std::mutex> lock(mutex);
    record("GetStatusChange");
    // Like PC/SC, every reader's event state starts as its current state; a script marks what changed.
    for (DWORD i = 0; i < cReaders; ++i)
        rgReaderStates[i].dwEventState = rgReaderStates[i].dwCurrentState & ~SCARD_STATE_CHANGED;
    if (onStatusChange) {
        LONG result = 0;
        auto handler = onStatusChange;
        lock.unlock();
        // Runs unlocked, so it may block while other threads go on, cancel() included. Returning
        // false falls through to the wait below, and result is then ignored.
        const bool handled = handler(rgReaderStates, cReaders, result);
        lock.lock();
        if (handled) return result;
    }
    // Nothing more scripted: block like a real wait until cancelled or timed out.
    const auto timeout = std::chrono::milliseconds(dwTimeout == INFINITE ? 3600000 : dwTimeout);
    // The flag is tested before sleeping, so a cancel() that came first still ends the wait; it
    // stays set until the next successful establishContext(). An INFINITE wait is bounded to
    // 3600000 ms and then gives SCARD_E_TIMEOUT too.
    if (!m_cancelled.wait_for(lock, timeout, [this] { return m_bCancelled; })) return asLong(SCARD_E_TIMEOUT);
    return asLong(SCARD_E_CANCELLED);
}

LONG ScriptedPcsc::cancel(SCARDCONTEXT)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        record("Cancel");
        // Set under the mutex, so a waiter cannot miss it between testing the flag and going to
        // sleep.
        m_bCancelled = true;
    }
    m_cancelled.notify_all();
    return 0;
}

// Answers at once, without using the time-out: the service counts as running whenever
// establishContext() would succeed.
bool ScriptedPcsc::waitForServiceStarted(DWORD)
{
    return establishResult == 0;
}

}  // namespace scframework::platform
