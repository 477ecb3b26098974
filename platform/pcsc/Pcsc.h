// The PC/SC interface of the platform: winscard-shaped calls that the reader layer makes, with Windows values
// for every code and flag on both systems. Linux implements it over pcsc-lite, Windows over winscard.dll,
// and tests install a scripted implementation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/StatusCodes.h"
#include "platform/WinTypes.h"

#ifndef _WIN32
// The winscard constants with their Windows values (Windows takes them from winscard.h).
#define SCARD_SCOPE_USER 0u
#define SCARD_SCOPE_TERMINAL 1u
#define SCARD_SCOPE_SYSTEM 2u

#define SCARD_SHARE_EXCLUSIVE 1u
#define SCARD_SHARE_SHARED 2u
#define SCARD_SHARE_DIRECT 3u

#define SCARD_PROTOCOL_UNDEFINED 0u
#define SCARD_PROTOCOL_T0 1u
#define SCARD_PROTOCOL_T1 2u
#define SCARD_PROTOCOL_RAW 0x00010000u

#define SCARD_LEAVE_CARD 0u
#define SCARD_RESET_CARD 1u
#define SCARD_UNPOWER_CARD 2u
#define SCARD_EJECT_CARD 3u

// Card states of SCardStatus: enumerated values on Windows (pcsc-lite reports bit flags, translated below it).
#define SCARD_UNKNOWN 0u
#define SCARD_ABSENT 1u
#define SCARD_PRESENT 2u
#define SCARD_SWALLOWED 3u
#define SCARD_POWERED 4u
#define SCARD_NEGOTIABLE 5u
#define SCARD_SPECIFIC 6u

#define SCARD_STATE_UNAWARE 0x00000000u
#define SCARD_STATE_IGNORE 0x00000001u
#define SCARD_STATE_CHANGED 0x00000002u
#define SCARD_STATE_UNKNOWN 0x00000004u
#define SCARD_STATE_UNAVAILABLE 0x00000008u
#define SCARD_STATE_EMPTY 0x00000010u
#define SCARD_STATE_PRESENT 0x00000020u
#define SCARD_STATE_ATRMATCH 0x00000040u
#define SCARD_STATE_EXCLUSIVE 0x00000080u
#define SCARD_STATE_INUSE 0x00000100u
#define SCARD_STATE_MUTE 0x00000200u
#define SCARD_STATE_UNPOWERED 0x00000400u

#define SCARD_ATTR_VENDOR_IFD_SERIAL_NO 0x00010103u
#define SCARD_ATTR_ATR_STRING 0x00090303u

// Control codes in the Windows form: CTL_CODE(FILE_DEVICE_SMARTCARD, code, METHOD_BUFFERED, FILE_ANY_ACCESS).
#define SCARD_CTL_CODE(code) ((DWORD)((0x31u << 16) | ((DWORD)(code) << 2)))

/// One reader's state for SCardGetStatusChange, with the Windows layout (36-byte ATR).
typedef struct
{
    LPCWSTR szReader;
    LPVOID pvUserData;
    DWORD dwCurrentState;
    DWORD dwEventState;
    DWORD cbAtr;
    BYTE rgbAtr[36];
} SCARD_READERSTATEW;
#endif

/// CM_IOCTL_GET_FEATURE_REQUEST of PC/SC part 10, Windows form (0x313520).
#define TESSEL_CM_IOCTL_GET_FEATURE_REQUEST SCARD_CTL_CODE(3400)

namespace scframework::platform {

/// Compares a PC/SC result (LONG, as winscard returns it) with a status code constant.
inline constexpr bool isStatus(LONG rc, DWORD code)
{
    return static_cast<DWORD>(rc) == code;
}
/// A status code constant as the LONG that PC/SC calls return.
inline constexpr LONG asLong(DWORD code)
{
    return static_cast<LONG>(code);
}

/// The plug-and-play pseudo reader, Windows spelling; implementations map it to their own.
#ifdef _WIN32
inline constexpr const WCHAR kPnpNotificationReader[] = L"\\\\?PNP?\\NOTIFICATION";
#else
inline constexpr const WCHAR kPnpNotificationReader[] = u"\\\\?PNP?\\NOTIFICATION";
#endif

/// The PC/SC calls the reader layer makes. Results are PC/SC codes with their Windows values.
class Pcsc
{
public:
    virtual ~Pcsc() = default;

    virtual LONG establishContext(DWORD dwScope, SCARDCONTEXT* phContext) = 0;
    virtual LONG releaseContext(SCARDCONTEXT hContext) = 0;
    virtual LONG isValidContext(SCARDCONTEXT hContext) = 0;
    /// SCardListReadersW over all groups, split into names (empty names dropped).
    virtual LONG listReaders(SCARDCONTEXT hContext, std::vector<std::wstring>& readers) = 0;
    /// SCardListCardsW for an ATR.
    virtual LONG listCards(SCARDCONTEXT hContext, const BYTE* pbAtr, DWORD cbAtr, std::vector<std::wstring>& cards) = 0;
    virtual LONG connect(SCARDCONTEXT hContext, const std::wstring& reader, DWORD dwShareMode,
                         DWORD dwPreferredProtocols, SCARDHANDLE* phCard, DWORD* pdwActiveProtocol) = 0;
    virtual LONG reconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                           DWORD* pdwActiveProtocol) = 0;
    virtual LONG disconnect(SCARDHANDLE hCard, DWORD dwDisposition) = 0;
    virtual LONG beginTransaction(SCARDHANDLE hCard) = 0;
    virtual LONG endTransaction(SCARDHANDLE hCard, DWORD dwDisposition) = 0;
    /// SCardStatusW. Any out pointer may be null. szReaderNames receives a multi-string of at most *pcchReaderLen
    /// characters; pbAtr receives at most *pcbAtrLen bytes. dwState is the Windows enumerated state.
    virtual LONG status(SCARDHANDLE hCard, WCHAR* szReaderNames, DWORD* pcchReaderLen, DWORD* pdwState,
                        DWORD* pdwProtocol, BYTE* pbAtr, DWORD* pcbAtrLen) = 0;
    /// SCardTransmit with the protocol control information of dwProtocol (SCARD_PROTOCOL_T0 or T1);
    /// *pcbRecvLength is the buffer size on entry and the received length on return.
    virtual LONG transmit(SCARDHANDLE hCard, DWORD dwProtocol, const BYTE* pbSendBuffer, DWORD cbSendLength,
                          BYTE* pbRecvBuffer, DWORD* pcbRecvLength) = 0;
    /// SCardGetAttrib; a null pbAttr asks for the length.
    virtual LONG getAttrib(SCARDHANDLE hCard, DWORD dwAttrId, BYTE* pbAttr, DWORD* pcbAttrLen) = 0;
    /// SCardControl with a Windows-form control code.
    virtual LONG control(SCARDHANDLE hCard, DWORD dwControlCode, const void* pbInBuffer, DWORD cbInBufferSize,
                         void* pbOutBuffer, DWORD cbOutBufferSize, DWORD* pcbBytesReturned) = 0;
    virtual LONG getStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATEW* rgReaderStates,
                                 DWORD cReaders) = 0;
    virtual LONG cancel(SCARDCONTEXT hContext) = 0;
    /// Waits up to timeoutMs for the smart-card service to run (SCardAccessStartedEvent); true when it does.
    virtual bool waitForServiceStarted(DWORD timeoutMs) = 0;
    /// Names the running instance of the smart-card service: it changes when the service is restarted (whose
    /// readers' event counters then start again), and is empty where it cannot be told. Compared, never parsed.
    virtual std::string serviceInstance() { return {}; }
    /// Whether SCardGetReaderDeviceInstanceIdA exists on this system.
    virtual bool hasReaderDeviceInstanceId() = 0;
    /// SCardGetReaderDeviceInstanceIdA; a null szDeviceInstanceId asks for the length.
    virtual LONG getReaderDeviceInstanceId(SCARDCONTEXT hContext, const std::string& reader, char* szDeviceInstanceId,
                                           DWORD* pcchDeviceInstanceId) = 0;
};

/// The PC/SC of this process: the system's, unless a test installed another.
Pcsc& pcsc();
/// Installs an implementation (not owned) for this process; null restores the system's.
void setPcsc(Pcsc* implementation);
/// A new object over the system's PC/SC (pcsc-lite on Linux, winscard.dll on Windows).
std::unique_ptr<Pcsc> createSystemPcsc();

}  // namespace scframework::platform
