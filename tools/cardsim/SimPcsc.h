// The simulated card behind the platform's PC/SC interface, so that a real SCardReader (with its transaction,
// GET RESPONSE, 6Cxx and ENVELOPE rules) runs against it in-process. One reader, one card.
#pragma once

#include <string>

#include "platform/pcsc/Pcsc.h"
#include "tools/cardsim/SimCard.h"
#include "tools/virtual-pinpad/VirtualPinPad.h"

namespace tessel::cardsim {

class SimPcsc : public scframework::platform::Pcsc
{
public:
    explicit SimPcsc(SimCard& card, std::wstring readerName = L"Simulated Reader 0")
        : m_card(card), m_readerName(std::move(readerName))
    {
    }
    /// Removes or inserts the card: without it, card calls answer SCARD_W_REMOVED_CARD.
    void setPresent(bool present) { m_bPresent = present; }
    /// Makes the reader a PIN-pad reader (not owned; null: a plain reader again). Its commands reach the card
    /// as transmits do.
    void setPinPad(VirtualPinPad* pinPad) { m_pPinPad = pinPad; }

    LONG establishContext(DWORD, SCARDCONTEXT* phContext) override;
    LONG releaseContext(SCARDCONTEXT) override { return 0; }
    LONG isValidContext(SCARDCONTEXT hContext) override
    {
        return hContext ? 0 : static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    }
    LONG listReaders(SCARDCONTEXT, std::vector<std::wstring>& readers) override;
    LONG listCards(SCARDCONTEXT, const BYTE*, DWORD, std::vector<std::wstring>& cards) override;
    LONG connect(SCARDCONTEXT, const std::wstring& reader, DWORD, DWORD, SCARDHANDLE* phCard,
                 DWORD* pdwActiveProtocol) override;
    LONG reconnect(SCARDHANDLE, DWORD, DWORD, DWORD dwInitialization, DWORD* pdwActiveProtocol) override;
    LONG disconnect(SCARDHANDLE, DWORD) override { return 0; }
    LONG beginTransaction(SCARDHANDLE) override { return cardResult(); }
    LONG endTransaction(SCARDHANDLE, DWORD) override { return cardResult(); }
    LONG status(SCARDHANDLE, WCHAR* szReaderNames, DWORD* pcchReaderLen, DWORD* pdwState, DWORD* pdwProtocol,
                BYTE* pbAtr, DWORD* pcbAtrLen) override;
    LONG transmit(SCARDHANDLE, DWORD dwProtocol, const BYTE* pbSendBuffer, DWORD cbSendLength, BYTE* pbRecvBuffer,
                  DWORD* pcbRecvLength) override;
    LONG getAttrib(SCARDHANDLE, DWORD dwAttrId, BYTE* pbAttr, DWORD* pcbAttrLen) override;
    /// Answers the PIN-pad controls when a PIN pad is attached; otherwise no control is supported.
    LONG control(SCARDHANDLE, DWORD dwControlCode, const void* pbInBuffer, DWORD cbInBufferSize, void* pbOutBuffer,
                 DWORD cbOutBufferSize, DWORD* pcbBytesReturned) override;
    LONG getStatusChange(SCARDCONTEXT, DWORD, SCARD_READERSTATEW*, DWORD) override
    {
        return static_cast<LONG>(SCARD_E_TIMEOUT);
    }
    LONG cancel(SCARDCONTEXT) override { return 0; }
    bool waitForServiceStarted(DWORD) override { return true; }
    bool hasReaderDeviceInstanceId() override { return false; }
    LONG getReaderDeviceInstanceId(SCARDCONTEXT, const std::string&, char*, DWORD*) override
    {
        return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
    }

private:
    LONG cardResult() const { return m_bPresent ? 0 : static_cast<LONG>(SCARD_W_REMOVED_CARD); }
    DWORD protocol() const
    {
        return m_card.protocol() == SimCard::Protocol::T0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
    }

    SimCard& m_card;
    std::wstring m_readerName;
    bool m_bPresent = true;
    VirtualPinPad* m_pPinPad = nullptr;
};

}  // namespace tessel::cardsim
