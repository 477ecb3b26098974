// The only translation unit that includes pcsc-lite's headers.
#include "platform/posix/PcscLiteCalls.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <cstring>
#include <vector>

namespace scframework::platform::pcsclite {

// Forwards smart card calls to pcsc-lite, converting between fixed-width integers and the
// library's own types. Handles, flags and lengths come back through local variables of the
// library's types, are widened into the caller's outputs, and the library's result code is
// returned unchanged. Nothing is remembered between calls: the context from establishContext feeds
// the reader calls and connect, and the card handle from connect feeds the card calls until
// disconnect. Output pointers are written without a null test, so callers must supply them.
int64_t establishContext(uint64_t scope, Handle* context)
{
    SCARDCONTEXT ctx = 0;
    const LONG rc = SCardEstablishContext(static_cast<DWORD>(scope), nullptr, nullptr, &ctx);
    *context = static_cast<Handle>(ctx);
    return rc;
}

int64_t releaseContext(Handle context)
{
    return SCardReleaseContext(static_cast<SCARDCONTEXT>(context));
}

int64_t isValidContext(Handle context)
{
    return SCardIsValidContext(static_cast<SCARDCONTEXT>(context));
}

int64_t listReaders(Handle context, std::string& multiString)
{
    // Cleared before the first call, so a failure of either call leaves the caller with an empty
    // list.
    multiString.clear();
    DWORD length = 0;
    // A null buffer asks just for the size needed; the second call fetches the names.
    LONG rc = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, nullptr, &length);
    if (rc != SCARD_S_SUCCESS) return rc;
    std::vector<char> buffer(length + 1, '\0');
    rc = SCardListReaders(static_cast<SCARDCONTEXT>(context), nullptr, buffer.data(), &length);
    if (rc != SCARD_S_SUCCESS) return rc;
    // Keeps the copy below inside the buffer, whatever length the second call reports.
    if (length > buffer.size()) length = static_cast<DWORD>(buffer.size());
    // The explicit length keeps the NULs between names; a plain C string assignment would stop
    // after the first reader.
    multiString.assign(buffer.data(), length);
    return rc;
}

int64_t connect(Handle context, const char* reader, uint64_t shareMode, uint64_t protocols, Handle* card,
                uint64_t* activeProtocol)
{
    // Zero start values give the outputs a defined content even when a failed call leaves them
    // untouched.
    SCARDHANDLE h = 0;
    DWORD active = 0;
    const LONG rc = SCardConnect(static_cast<SCARDCONTEXT>(context), reader, static_cast<DWORD>(shareMode),
                                 static_cast<DWORD>(protocols), &h, &active);
    *card = static_cast<Handle>(h);
    *activeProtocol = active;
    return rc;
}

int64_t reconnect(Handle card, uint64_t shareMode, uint64_t protocols, uint64_t initialization,
                  uint64_t* activeProtocol)
{
    DWORD active = 0;
    const LONG rc = SCardReconnect(static_cast<SCARDHANDLE>(card), static_cast<DWORD>(shareMode),
                                   static_cast<DWORD>(protocols), static_cast<DWORD>(initialization), &active);
    *activeProtocol = active;
    return rc;
}

int64_t disconnect(Handle card, uint64_t disposition)
{
    return SCardDisconnect(static_cast<SCARDHANDLE>(card), static_cast<DWORD>(disposition));
}

int64_t beginTransaction(Handle card)
{
    return SCardBeginTransaction(static_cast<SCARDHANDLE>(card));
}

int64_t endTransaction(Handle card, uint64_t disposition)
{
    return SCardEndTransaction(static_cast<SCARDHANDLE>(card), static_cast<DWORD>(disposition));
}

int64_t status(Handle card, std::string& names, uint64_t* state, uint64_t* protocol, uint8_t* atr, uint64_t* atrLength)
{
    // Fixed local buffers: the names and the ATR are fetched in one call, with no size query
    // first.
    char nameBuffer[1024];
    DWORD nameLength = sizeof(nameBuffer);
    DWORD st = 0, proto = 0;
    BYTE atrBuffer[MAX_ATR_SIZE];
    DWORD atrLen = sizeof(atrBuffer);
    const LONG rc =
        SCardStatus(static_cast<SCARDHANDLE>(card), nameBuffer, &nameLength, &st, &proto, atrBuffer, &atrLen);
    names.clear();
    if (rc == SCARD_S_SUCCESS) {
        if (nameLength > sizeof(nameBuffer)) nameLength = sizeof(nameBuffer);
        names.assign(nameBuffer, nameLength);
        if (atrLen > MAX_ATR_SIZE) atrLen = MAX_ATR_SIZE;
        std::memcpy(atr, atrBuffer, atrLen);
    } else {
        // On failure the caller's atr bytes stay as they were, and the zero length says that none
        // of them count.
        atrLen = 0;
    }
    *state = st;
    *protocol = proto;
    *atrLength = atrLen;
    return rc;
}

int64_t transmit(Handle card, uint64_t protocol, const uint8_t* send, uint64_t sendLength, uint8_t* receive,
                 uint64_t* receiveLength)
{
    // T0 and raw are matched explicitly; any other protocol value is sent with the T1 header.
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0    ? SCARD_PCI_T0
                                  : protocol == SCARD_PROTOCOL_RAW ? SCARD_PCI_RAW
                                                                   : SCARD_PCI_T1;
    // In and out: on entry the capacity of receive, on return the length the library reports.
    DWORD length = static_cast<DWORD>(*receiveLength);
    const LONG rc = SCardTransmit(static_cast<SCARDHANDLE>(card), pci, send, static_cast<DWORD>(sendLength), nullptr,
                                  receive, &length);
    *receiveLength = length;
    return rc;
}

int64_t getAttrib(Handle card, uint64_t attribute, uint8_t* value, uint64_t* length)
{
    // As in transmit, the length carries the capacity in and the reported size out.
    DWORD len = static_cast<DWORD>(*length);
    const LONG rc = SCardGetAttrib(static_cast<SCARDHANDLE>(card), static_cast<DWORD>(attribute), value, &len);
    *length = len;
    return rc;
}

int64_t control(Handle card, uint64_t code, const void* in, uint64_t inLength, void* out, uint64_t outLength,
                uint64_t* returned)
{
    DWORD ret = 0;
    const LONG rc = SCardControl(static_cast<SCARDHANDLE>(card), static_cast<DWORD>(code), in,
                                 static_cast<DWORD>(inLength), out, static_cast<DWORD>(outLength), &ret);
    *returned = ret;
    return rc;
}

int64_t getStatusChange(Handle context, uint64_t timeout, ReaderState* states, size_t count)
{
    // The library fills an array of its own struct, so the states are copied in, and the results
    // copied back by index.
    std::vector<SCARD_READERSTATE> native(count);
    for (size_t i = 0; i < count; ++i) {
        native[i] = SCARD_READERSTATE{};
        // Borrowed pointer: the reader strings must stay alive and unchanged until the call
        // returns.
        native[i].szReader = states[i].reader.c_str();
        native[i].dwCurrentState = static_cast<DWORD>(states[i].currentState);
    }
    const LONG rc = SCardGetStatusChange(static_cast<SCARDCONTEXT>(context), static_cast<DWORD>(timeout), native.data(),
                                         static_cast<DWORD>(count));
    // Runs whatever the result code, so after a failure eventState and the ATR are overwritten
    // too.
    for (size_t i = 0; i < count; ++i) {
        states[i].eventState = native[i].dwEventState;
        DWORD n = native[i].cbAtr;
        // The cap keeps the copy within both rgbAtr and the 33 bytes of ReaderState::atr.
        if (n > MAX_ATR_SIZE) n = MAX_ATR_SIZE;
        states[i].atrLength = n;
        std::memcpy(states[i].atr, native[i].rgbAtr, n);
    }
    return rc;
}

int64_t cancel(Handle context)
{
    return SCardCancel(static_cast<SCARDCONTEXT>(context));
}

}  // namespace scframework::platform::pcsclite
