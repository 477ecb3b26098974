// The simulated card behind the platform's PC/SC interface.
#include "tools/cardsim/SimPcsc.h"

#include <cstring>

#include "platform/Text.h"

namespace tessel::cardsim {

// Presents one in-process card to PC/SC callers as a reader with fixed handles of 1. A caller
// connects by reader name, which resets the card, then transmit hands each command to the card's
// process method and copies the answer back. The presence flag gates the card calls, so removal
// can be played between any two of them. When a PIN pad is attached, control lets it send its own
// commands to the same card object, so both routes share one card state.
LONG SimPcsc::establishContext(DWORD, SCARDCONTEXT* phContext)
{
    *phContext = 1;
    return 0;
}

LONG SimPcsc::listReaders(SCARDCONTEXT, std::vector<std::wstring>& readers)
{
    readers = {m_readerName};
    return 0;
}

LONG SimPcsc::listCards(SCARDCONTEXT, const BYTE*, DWORD, std::vector<std::wstring>& cards)
{
    cards.clear();
    return 0;
}

LONG SimPcsc::connect(SCARDCONTEXT, const std::wstring& reader, DWORD, DWORD, SCARDHANDLE* phCard,
                      DWORD* pdwActiveProtocol)
{
    if (reader != m_readerName) return static_cast<LONG>(SCARD_E_UNKNOWN_READER);
    if (!m_bPresent) return static_cast<LONG>(SCARD_E_NO_SMARTCARD);
    // Connecting resets the card, so a PIN verified over an earlier connection no longer counts.
    m_card.reset();
    *phCard = 1;
    *pdwActiveProtocol = protocol();
    return 0;
}

LONG SimPcsc::reconnect(SCARDHANDLE, DWORD, DWORD, DWORD dwInitialization, DWORD* pdwActiveProtocol)
{
    if (!m_bPresent) return static_cast<LONG>(SCARD_W_REMOVED_CARD);
    // With SCARD_LEAVE_CARD the card keeps its session; any other initialization, unpower
    // included, is played as a plain reset.
    if (dwInitialization != SCARD_LEAVE_CARD) m_card.reset();
    if (pdwActiveProtocol) *pdwActiveProtocol = protocol();
    return 0;
}

LONG SimPcsc::status(SCARDHANDLE, WCHAR* szReaderNames, DWORD* pcchReaderLen, DWORD* pdwState, DWORD* pdwProtocol,
                     BYTE* pbAtr, DWORD* pcbAtrLen)
{
    if (!m_bPresent) return static_cast<LONG>(SCARD_W_REMOVED_CARD);
    if (pdwState) *pdwState = SCARD_SPECIFIC;
    if (pdwProtocol) *pdwProtocol = protocol();
    if (pcchReaderLen) {
        scframework::platform::WString name;
        scframework::platform::wideToUtf16(m_readerName, name);
        // PC/SC reports reader names as a multi-string: one zero ends the name, the second ends
        // the list. The default name of 18 characters therefore gives a length of 20, counted in
        // WCHARs and not bytes.
        name.push_back(0);
        name.push_back(0);
        if (szReaderNames) {
            if (*pcchReaderLen < name.size()) return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
            std::memcpy(szReaderNames, name.data(), name.size() * sizeof(WCHAR));
        }
        *pcchReaderLen = static_cast<DWORD>(name.size());
    }
    if (pcbAtrLen) {
        const auto& atr = m_card.atr();
        if (pbAtr) {
            if (*pcbAtrLen < atr.size()) return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
            std::memcpy(pbAtr, atr.data(), atr.size());
        }
        *pcbAtrLen = static_cast<DWORD>(atr.size());
    }
    return 0;
}

LONG SimPcsc::transmit(SCARDHANDLE, DWORD dwProtocol, const BYTE* pbSendBuffer, DWORD cbSendLength, BYTE* pbRecvBuffer,
                       DWORD* pcbRecvLength)
{
    if (!m_bPresent) return static_cast<LONG>(SCARD_W_REMOVED_CARD);
    if (dwProtocol != protocol()) return static_cast<LONG>(SCARD_E_PROTO_MISMATCH);
    const ByteVector answer = m_card.process(ByteVector(pbSendBuffer, pbSendBuffer + cbSendLength));
    if (answer.size() > *pcbRecvLength) return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
    std::memcpy(pbRecvBuffer, answer.data(), answer.size());
    *pcbRecvLength = static_cast<DWORD>(answer.size());
    return 0;
}

LONG SimPcsc::getAttrib(SCARDHANDLE, DWORD dwAttrId, BYTE* pbAttr, DWORD* pcbAttrLen)
{
    if (dwAttrId != SCARD_ATTR_ATR_STRING) return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
    DWORD state = 0, proto = 0;
    // Going through status gives this call the same length query (null buffer), the same
    // short-buffer answer and the same removed-card check.
    return status(0, nullptr, nullptr, &state, &proto, pbAttr, pcbAttrLen);
}

LONG SimPcsc::control(SCARDHANDLE, DWORD dwControlCode, const void* pbInBuffer, DWORD cbInBufferSize, void* pbOutBuffer,
                      DWORD cbOutBufferSize, DWORD* pcbBytesReturned)
{
    // Zeroed first so that each error return below reports no output.
    if (pcbBytesReturned) *pcbBytesReturned = 0;
    if (!m_pPinPad) return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
    // The feature request concerns the reader and not the card, so it is answered with the card
    // out.
    if (!m_bPresent && dwControlCode != VirtualPinPad::kGetFeatureRequest)
        return static_cast<LONG>(SCARD_W_REMOVED_CARD);
    VirtualPinPad::Bytes answer;
    long rc = 0;
    const auto* in = static_cast<const uint8_t*>(pbInBuffer);
    auto transmit = [this](const VirtualPinPad::Bytes& command) { return m_card.process(command); };
    if (!m_pPinPad->control(dwControlCode, in, in ? cbInBufferSize : 0, answer, rc, transmit))
        return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
    if (rc != 0) return static_cast<LONG>(rc);
    // A null output buffer is accepted as long as there is nothing to copy.
    if (answer.size() > cbOutBufferSize || (!pbOutBuffer && !answer.empty()))
        return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
    if (!answer.empty()) std::memcpy(pbOutBuffer, answer.data(), answer.size());
    if (pcbBytesReturned) *pcbBytesReturned = static_cast<DWORD>(answer.size());
    return 0;
}

}  // namespace tessel::cardsim
