// A scripted PC/SC for tests: transmits follow a script of (command, response) pairs; every other call
// answers from settable state and queues of results, and every call is recorded by name.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pcsc/Pcsc.h"

namespace scframework::platform {

class ScriptedPcsc : public Pcsc
{
public:
    struct Exchange
    {
        std::string command;   // expected bytes, hex
        std::string response;  // bytes to answer, hex (ignored when result != 0)
        LONG result = 0;
        std::string comment;
        DWORD receivedCapacity = 0;  // filled in: the receive buffer size the caller offered
        DWORD protocol = 0;          // filled in: the protocol control information used
    };

    ScriptedPcsc();
    ~ScriptedPcsc() override;

    /// Installs this object as the process's PC/SC for its lifetime.
    void install();

    void expect(const std::string& commandHex, const std::string& responseHex, const std::string& comment);
    void expectError(const std::string& commandHex, LONG result, const std::string& comment);
    /// True when every scripted exchange was used and no command mismatched.
    bool scriptDone() const;
    std::vector<std::string> failures() const;
    std::vector<std::string> calls() const;
    void clearCalls();
    size_t countCalls(const std::string& name) const;
    std::vector<Exchange> exchanges() const;

    // State the calls answer from (and the record of the calls), guarded by the mutex.
    mutable std::mutex mutex;
    std::wstring readerName = L"Scripted Reader 0";
    DWORD cardState = SCARD_SPECIFIC;
    DWORD cardProtocol = SCARD_PROTOCOL_T1;
    std::vector<BYTE> atr = {0x3B, 0x02, 0x14, 0x50};
    LONG statusResult = 0;
    std::deque<LONG> statusResults;     // consumed first, then statusResult
    std::deque<LONG> beginResults;      // default 0
    std::deque<LONG> endResults;        // default 0
    std::deque<LONG> reconnectResults;  // default 0
    DWORD reconnectProtocol = SCARD_PROTOCOL_T1;
    std::map<DWORD, std::vector<BYTE>> attributes;
    std::function<LONG(DWORD code, const std::vector<BYTE>& in, std::vector<BYTE>& out)> onControl;
    std::vector<std::wstring> readers;
    LONG listReadersResult = 0;
    LONG establishResult = 0;
    std::function<bool(SCARD_READERSTATEW* states, DWORD count, LONG& result)> onStatusChange;
    std::map<std::vector<BYTE>, std::wstring> cardNames;

    LONG establishContext(DWORD dwScope, SCARDCONTEXT* phContext) override;
    LONG releaseContext(SCARDCONTEXT hContext) override;
    LONG isValidContext(SCARDCONTEXT hContext) override;
    LONG listReaders(SCARDCONTEXT hContext, std::vector<std::wstring>& out) override;
    LONG listCards(SCARDCONTEXT hContext, const BYTE* pbAtr, DWORD cbAtr, std::vector<std::wstring>& cards) override;
    LONG connect(SCARDCONTEXT hContext, const std::wstring& reader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                 SCARDHANDLE* phCard, DWORD* pdwActiveProtocol) override;
    LONG reconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                   DWORD* pdwActiveProtocol) override;
    LONG disconnect(SCARDHANDLE hCard, DWORD dwDisposition) override;
    LONG beginTransaction(SCARDHANDLE hCard) override;
    LONG endTransaction(SCARDHANDLE hCard, DWORD dwDisposition) override;
    LONG status(SCARDHANDLE hCard, WCHAR* szReaderNames, DWORD* pcchReaderLen, DWORD* pdwState, DWORD* pdwProtocol,
                BYTE* pbAtr, DWORD* pcbAtrLen) override;
    LONG transmit(SCARDHANDLE hCard, DWORD dwProtocol, const BYTE* pbSendBuffer, DWORD cbSendLength, BYTE* pbRecvBuffer,
                  DWORD* pcbRecvLength) override;
    LONG getAttrib(SCARDHANDLE hCard, DWORD dwAttrId, BYTE* pbAttr, DWORD* pcbAttrLen) override;
    LONG control(SCARDHANDLE hCard, DWORD dwControlCode, const void* pbInBuffer, DWORD cbInBufferSize,
                 void* pbOutBuffer, DWORD cbOutBufferSize, DWORD* pcbBytesReturned) override;
    LONG getStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATEW* rgReaderStates,
                         DWORD cReaders) override;
    LONG cancel(SCARDCONTEXT hContext) override;
    bool waitForServiceStarted(DWORD timeoutMs) override;
    std::string serviceInstance() override { return m_serviceInstance; }
    /// What serviceInstance answers (a restarted service in tests).
    void setServiceInstance(std::string instance) { m_serviceInstance = std::move(instance); }
    bool hasReaderDeviceInstanceId() override { return false; }
    LONG getReaderDeviceInstanceId(SCARDCONTEXT, const std::string&, char*, DWORD*) override
    {
        return asLong(SCARD_E_UNSUPPORTED_FEATURE);
    }

    static std::string toHex(const BYTE* data, size_t length);
    static std::vector<BYTE> fromHex(const std::string& hex);

private:
    void record(const std::string& name);
    LONG pop(std::deque<LONG>& queue, LONG fallback);

    std::condition_variable m_cancelled;
    bool m_bCancelled = false;
    std::vector<Exchange> m_script;
    size_t m_next = 0;
    std::vector<std::string> m_failures;
    std::vector<std::string> m_calls;
    bool m_bInstalled = false;
    std::string m_serviceInstance;
};

}  // namespace scframework::platform
