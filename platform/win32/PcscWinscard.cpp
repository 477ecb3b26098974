// The PC/SC interface over winscard.dll.
#include <windows.h>
#include <winscard.h>

#include <string>
#include <vector>

#include "platform/pcsc/Pcsc.h"

namespace scframework::platform {

namespace {

// Splits a multi-string of wide names.
std::vector<std::wstring> splitMulti(const wchar_t* text, DWORD length)
{
    // Names lie back to back, each ended by a zero, with an empty name closing the list. For "A",
    // "BC" and length 6, pos goes 0, 2, 5 and stops at the zero there. Each name is read up to its
    // zero without regard to length, so the buffer must end in one.
    std::vector<std::wstring> names;
    DWORD pos = 0;
    while (pos < length && text[pos]) {
        std::wstring name(text + pos);
        pos += static_cast<DWORD>(name.size()) + 1;
        names.push_back(std::move(name));
    }
    return names;
}

/// The smart-card service's process and its start time: both change when the service is restarted. Empty
/// where the service manager or the process may not be asked (the caller then relies on the event counters).
std::string smartCardServiceInstance()
{
    // Only the right to connect is requested, which ordinary accounts normally have.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return {};
    std::string instance;
    if (SC_HANDLE service = OpenServiceW(manager, L"SCardSvr", SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        // A stopped service has process ID 0 and gives an empty string.
        if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                 &needed) &&
            status.dwProcessId != 0) {
            // Process IDs are reused, so the start time is appended when it can be read. The
            // result is either "SCardSvr;1234" or "SCardSvr;1234@" followed by the creation time
            // as one 64-bit number.
            instance = "SCardSvr;" + std::to_string(status.dwProcessId);
            if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId)) {
                FILETIME created{}, exited{}, kernel{}, user{};
                // GetProcessTimes needs all four outputs, though just the creation time is used.
                if (GetProcessTimes(process, &created, &exited, &kernel, &user))
                    instance += "@" + std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
                                                     created.dwLowDateTime);
                CloseHandle(process);
            }
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return instance;
}

// Forwards the Pcsc calls to the system API and hands its return codes back unchanged. It has no
// data members: contexts and card handles belong to the caller, who must release and disconnect
// them.
class WinscardPcsc : public Pcsc
{
public:
    LONG establishContext(DWORD dwScope, SCARDCONTEXT* phContext) override
    {
        return SCardEstablishContext(dwScope, nullptr, nullptr, phContext);
    }
    LONG releaseContext(SCARDCONTEXT hContext) override { return SCardReleaseContext(hContext); }
    LONG isValidContext(SCARDCONTEXT hContext) override { return SCardIsValidContext(hContext); }

    LONG listReaders(SCARDCONTEXT hContext, std::vector<std::wstring>& readers) override
    {
        readers.clear();
        DWORD length = 0;
        // Asks for the size only; with no reader the call typically fails here and the list stays
        // empty.
        LONG rc = SCardListReadersW(hContext, nullptr, nullptr, &length);
        if (rc != SCARD_S_SUCCESS) return rc;
        // One zeroed element more than the API is told of, so splitMulti finds a terminator in any
        // case.
        std::vector<wchar_t> buffer(length + 1, 0);
        rc = SCardListReadersW(hContext, nullptr, buffer.data(), &length);
        if (rc == SCARD_S_SUCCESS) readers = splitMulti(buffer.data(), length < buffer.size() ? length : 0);
        return rc;
    }

    // The ATR length is unused because SCardListCardsW takes none; it works the length out from
    // the ATR itself.
    LONG listCards(SCARDCONTEXT hContext, const BYTE* pbAtr, DWORD, std::vector<std::wstring>& cards) override
    {
        cards.clear();
        wchar_t buffer[256] = {};
        // One less than the buffer holds, which keeps the last element zero for splitMulti. A
        // longer list makes the call fail and leaves cards empty.
        DWORD length = 255;
        LONG rc = SCardListCardsW(hContext, pbAtr, nullptr, 0, buffer, &length);
        if (rc == SCARD_S_SUCCESS) cards = splitMulti(buffer, length < 256 ? length : 255);
        return rc;
    }

    LONG connect(SCARDCONTEXT hContext, const std::wstring& reader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                 SCARDHANDLE* phCard, DWORD* pdwActiveProtocol) override
    {
        // A local receives the protocol so that the caller may pass null. The caller's variable is
        // written even when the call fails.
        DWORD active = 0;
        LONG rc = SCardConnectW(hContext, reader.c_str(), dwShareMode, dwPreferredProtocols, phCard, &active);
        if (pdwActiveProtocol) *pdwActiveProtocol = active;
        return rc;
    }
    LONG reconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                   DWORD* pdwActiveProtocol) override
    {
        DWORD active = 0;
        LONG rc = SCardReconnect(hCard, dwShareMode, dwPreferredProtocols, dwInitialization, &active);
        if (pdwActiveProtocol) *pdwActiveProtocol = active;
        return rc;
    }
    LONG disconnect(SCARDHANDLE hCard, DWORD dwDisposition) override { return SCardDisconnect(hCard, dwDisposition); }
    // Blocks while another connection holds a transaction on the card; each success needs a
    // matching endTransaction.
    LONG beginTransaction(SCARDHANDLE hCard) override { return SCardBeginTransaction(hCard); }
    LONG endTransaction(SCARDHANDLE hCard, DWORD dwDisposition) override
    {
        return SCardEndTransaction(hCard, dwDisposition);
    }

    LONG status(SCARDHANDLE hCard, WCHAR* szReaderNames, DWORD* pcchReaderLen, DWORD* pdwState, DWORD* pdwProtocol,
                BYTE* pbAtr, DWORD* pcbAtrLen) override
    {
        // The lengths are in and out: capacity going in, actual size coming back. They are written
        // back only when the matching buffer was given, so a null buffer cannot be used to ask for
        // the size.
        DWORD readerLen = pcchReaderLen ? *pcchReaderLen : 0;
        DWORD atrLen = pcbAtrLen ? *pcbAtrLen : 0;
        DWORD state = 0, protocol = 0;
        LONG rc = SCardStatusW(hCard, szReaderNames, szReaderNames ? &readerLen : nullptr, &state, &protocol, pbAtr,
                               pbAtr ? &atrLen : nullptr);
        if (pcchReaderLen && szReaderNames) *pcchReaderLen = readerLen;
        if (pcbAtrLen && pbAtr) *pcbAtrLen = atrLen;
        if (pdwState) *pdwState = state;
        if (pdwProtocol) *pdwProtocol = protocol;
        return rc;
    }

    LONG transmit(SCARDHANDLE hCard, DWORD dwProtocol, const BYTE* pbSendBuffer, DWORD cbSendLength, BYTE* pbRecvBuffer,
                  DWORD* pcbRecvLength) override
    {
        // The header must match the protocol that connect or reconnect reported as active. Every
        // value other than SCARD_PROTOCOL_T0 selects the T=1 header.
        const SCARD_IO_REQUEST* pci = dwProtocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        // pcbRecvLength must hold the size of the receive buffer on entry and holds the response
        // length afterwards.
        return SCardTransmit(hCard, pci, pbSendBuffer, cbSendLength, nullptr, pbRecvBuffer, pcbRecvLength);
    }
    LONG getAttrib(SCARDHANDLE hCard, DWORD dwAttrId, BYTE* pbAttr, DWORD* pcbAttrLen) override
    {
        return SCardGetAttrib(hCard, dwAttrId, pbAttr, pcbAttrLen);
    }
    LONG control(SCARDHANDLE hCard, DWORD dwControlCode, const void* pbInBuffer, DWORD cbInBufferSize,
                 void* pbOutBuffer, DWORD cbOutBufferSize, DWORD* pcbBytesReturned) override
    {
        DWORD returned = 0;
        LONG rc =
            SCardControl(hCard, dwControlCode, pbInBuffer, cbInBufferSize, pbOutBuffer, cbOutBufferSize, &returned);
        if (pcbBytesReturned) *pcbBytesReturned = returned;
        return rc;
    }
    // Can block for up to dwTimeout; cancel on the same context, called from another thread, ends
    // the wait early.
    LONG getStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATEW* rgReaderStates,
                         DWORD cReaders) override
    {
        return SCardGetStatusChangeW(hContext, dwTimeout, rgReaderStates, cReaders);
    }
    LONG cancel(SCARDCONTEXT hContext) override { return SCardCancel(hContext); }

    bool waitForServiceStarted(DWORD timeoutMs) override
    {
        // This event is given back with SCardReleaseStartedEvent, not CloseHandle. A timeout of 0
        // just tests whether the service is running.
        HANDLE started = SCardAccessStartedEvent();
        if (!started) return false;
        const bool running = WaitForSingleObject(started, timeoutMs) == WAIT_OBJECT_0;
        SCardReleaseStartedEvent();
        return running;
    }

    std::string serviceInstance() override { return smartCardServiceInstance(); }

    bool hasReaderDeviceInstanceId() override { return deviceInstanceIdFunction() != nullptr; }

    LONG getReaderDeviceInstanceId(SCARDCONTEXT hContext, const std::string& reader, char* szDeviceInstanceId,
                                   DWORD* pcchDeviceInstanceId) override
    {
        // Looked up on each call, so a caller that skipped hasReaderDeviceInstanceId gets an error
        // code, not a call through null.
        auto fn = deviceInstanceIdFunction();
        if (!fn) return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
        return fn(hContext, reader.c_str(), szDeviceInstanceId, pcchDeviceInstanceId);
    }

private:
    using DeviceInstanceIdFn = LONG(WINAPI*)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);

    // Only newer systems have it, so it is looked up rather than imported.
    static DeviceInstanceIdFn deviceInstanceIdFunction()
    {
        // GetModuleHandleW adds no reference to the module, so nothing has to be freed.
        HMODULE winscard = GetModuleHandleW(L"winscard.dll");
        if (!winscard) return nullptr;
        return reinterpret_cast<DeviceInstanceIdFn>(
            reinterpret_cast<void*>(GetProcAddress(winscard, "SCardGetReaderDeviceInstanceIdA")));
    }
};

}  // namespace

// Makes no call to the smart-card service; an unavailable service first shows in the methods'
// results.
std::unique_ptr<Pcsc> createSystemPcsc()
{
    return std::make_unique<WinscardPcsc>();
}

}  // namespace scframework::platform
