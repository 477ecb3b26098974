// The PC/SC card reader: nested transactions, reconnection, the T=0 transport rules and contactless detection.
#include "scframework/iso7816/SCardReader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/Text.h"
#include "scframework/iso7816/ApduTrace.h"
#include "scframework/iso7816/CommandApdus.h"
#include "scframework/iso7816/Envelope.h"
#include "scframework/iso7816/TransportLog.h"

namespace scframework::iso7816 {

using platform::asLong;
using platform::checkedPcsc;
using platform::isStatus;
using platform::Pcsc;

namespace {
// Win32 codes some readers give through SCardTransmit.
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorIoDevice = 1117;
// Upper limit for the first receive buffer in protocolTransmit.
constexpr size_t kMaxReceive = 65546;
// Buffer size for the second try, after a reader has called the first buffer too small.
constexpr size_t kRetryReceive = 0xFFFE;
}  // namespace

// Reads the reader's name and the active protocol from the handle; if that fails, the object still
// exists, without a name or protocol from the card. A dwInitialDepth above zero tells the object
// that a transaction is already running on the handle: beginTransaction then merely counts, and
// the real end comes when the count falls back to zero.
SCardReader::SCardReader(SCARDCONTEXT hContext, SCARDHANDLE hCard, core::Logger* pLogger, DWORD dwInitialDepth,
                         bool bReconnectAllowed)
    : m_hContext(hContext),
      m_hCard(hCard),
      m_dwTransactionDepth(dwInitialDepth),
      m_bReconnectAllowed(bReconnectAllowed),
      m_pLogger(pLogger),
      m_tracer(pLogger)
{
    WCHAR names[256] = {};
    DWORD nameLength = 256;
    DWORD state = 0, protocol = 0;
    const LONG rc = checkedPcsc({"SCardStatusW", &m_tracer}, &Pcsc::status, m_hCard, names, &nameLength, &state,
                                &protocol, nullptr, nullptr);
    if (rc == SCARD_S_SUCCESS) {
        std::wstring name;
        if (platform::utf16ToWide(platform::utf16View(names, std::min<DWORD>(nameLength, 256)), name))
            m_wsReaderName = name;
        m_dwActiveProtocol = protocol;
    }
}

SCardReader::SCardReader(SCARDCONTEXT hContext, SCARDHANDLE hCard, DWORD dwInitialDepth, bool bReconnectAllowed)
    : SCardReader(hContext, hCard, nullptr, dwInitialDepth, bReconnectAllowed)
{
}

bool SCardReader::traceOn() const
{
    return transportTraceOn(m_pLogger);
}

void SCardReader::trace(const std::string& line) const
{
    transportTrace(m_pLogger, line);
}

// Swaps the handles and nothing else. The cached protocol, the reader name and the transaction
// depth stay as they were for the former handle.
void SCardReader::setHandles(SCARDCONTEXT hContext, SCARDHANDLE hCard)
{
    m_hContext = hContext;
    m_hCard = hCard;
}

// The live query returns the card's protocol without updating the cached m_dwActiveProtocol. It
// gives 0 when the call fails or the card is not ready, which callers take as a sign to reconnect.
DWORD SCardReader::getProtocol(bool fromCache)
{
    if (fromCache) return getProtocol();
    DWORD state = 0, protocol = 0;
    // A state of 5 or 6 passes, while 2 or 4 gives 0 even though the call succeeded. The lambda
    // reads state and protocol by reference, so it must run after SCardStatus has filled them; the
    // trace callback and the return value share it.
    const auto answer = [&](LONG rc) {
        return rc == SCARD_S_SUCCESS && ((state & 6) == 6 || (state & 5) == 5) ? protocol : 0;
    };
    const LONG rc = checkedPcsc(
        {"SCardStatusW", &m_tracer, "SCardReader::getProtocol::SCardStatus",
         [&](LONG result) { return formatText(" dwActiveProtocol = %d", static_cast<int>(answer(result))); }},
        &Pcsc::status, m_hCard, nullptr, nullptr, &state, &protocol, nullptr, nullptr);
    return answer(rc);
}

// The cached value, set by the constructor and by reconnects; it is 0 after a failed reconnect.
DWORD SCardReader::getProtocol()
{
    if (traceOn())
        trace(formatText("SCardReader::getProtocol (dwActiveProtocol = %d)", static_cast<int>(m_dwActiveProtocol)));
    return m_dwActiveProtocol;
}

// Reports whether the handle still works through the return code alone; the protocol is read just
// for the trace.
LONG SCardReader::getActiveStatus()
{
    DWORD state = 0, protocol = 0;
    return checkedPcsc({"SCardStatusW", &m_tracer, "SCardReader::getActiveStatus::SCardStatus",
                        [&protocol](LONG) { return formatText(" dwActiveProtocol = %d", static_cast<int>(protocol)); }},
                       &Pcsc::status, m_hCard, nullptr, nullptr, &state, &protocol, nullptr, nullptr);
}

Bytes SCardReader::getAtr()
{
    BYTE buffer[32] = {};
    DWORD length = sizeof(buffer);
    const auto atr = [&](LONG rc) {
        // An answer longer than the buffer counts as a failure, so the result is either a complete
        // ATR or empty.
        return rc == SCARD_S_SUCCESS && length <= sizeof(buffer) ? Bytes(buffer, length) : Bytes();
    };
    const LONG rc = checkedPcsc({"SCardGetAttrib", &m_tracer, "SCardReader::getAtr::SCardGetAttrib",
                                 [&](LONG result) { return " [" + atrTrace(atr(result)) + "]"; }},
                                &Pcsc::getAttrib, m_hCard, SCARD_ATTR_ATR_STRING, buffer, &length);
    return atr(rc);
}

// Asks for the protocol last in use and takes a running transaction again. With a cached protocol
// of 0, reconnect2 falls back to T=0 or T=1.
LONG SCardReader::reconnect(DWORD& activeProtocol, DWORD dwInitialization)
{
    return reconnect2(activeProtocol, m_dwActiveProtocol, dwInitialization, m_dwActiveProtocol, true);
}

LONG SCardReader::reconnectCard(DWORD dwInitialization)
{
    DWORD protocol = 0;
    return reconnect(protocol, dwInitialization);
}

// Reconnects the card and keeps three things in step: the cached protocol, the caller's
// activeProtocol and the transaction depth. With bRestoreTransaction the depth survives, so a
// caller two levels deep still needs two endTransaction calls. Without it the depth becomes 0, and
// a caller that wants a transaction has to begin it.
LONG SCardReader::reconnect2(DWORD& activeProtocol, DWORD dwLastProtocol, DWORD dwInitialization,
                             DWORD dwPreferredProtocols, bool bRestoreTransaction)
{
    // The explicit preference wins, then the last protocol, then both: 0 and 2 ask for T=1, 0 and
    // 0 for either.
    const DWORD preferred = dwPreferredProtocols != 0 ? dwPreferredProtocols
                            : dwLastProtocol != 0     ? dwLastProtocol
                                                      : (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    LONG rc = checkedPcsc({"SCardReconnect", &m_tracer, "SCardReader::reconnect2::SCardReconnect",
                           [&](LONG result) {
                               return formatText(
                                   " / m_dwShareMode = %d / m_dwActiveProtocol = %d / "
                                   "dwPreferredProtocols = %d/ dwLastProtocol = %d",
                                   static_cast<int>(m_dwShareMode),
                                   result == SCARD_S_SUCCESS ? static_cast<int>(m_dwActiveProtocol) : 0,
                                   static_cast<int>(dwPreferredProtocols), static_cast<int>(dwLastProtocol));
                           }},
                          &Pcsc::reconnect, m_hCard, m_dwShareMode, preferred, dwInitialization, &m_dwActiveProtocol);
    // The cache must not name a protocol for a card that is no longer connected; 0 also makes the
    // next reconnect offer both protocols.
    if (rc != SCARD_S_SUCCESS) m_dwActiveProtocol = 0;
    activeProtocol = m_dwActiveProtocol;
    if (rc != SCARD_S_SUCCESS || !bRestoreTransaction || m_dwTransactionDepth == 0) {
        m_dwTransactionDepth = 0;
        return rc;
    }
    // The reset took the transaction away: take it again.
    rc = checkedPcsc({"SCardBeginTransaction", &m_tracer, "SCardReader::reconnect2::SCardBeginTransaction"},
                     &Pcsc::beginTransaction, m_hCard);
    // Success ends here too. Just one case goes on: the card was reset again between the reconnect
    // and the new transaction, which calls for a second reconnect. There is no third, so a card
    // that keeps resetting cannot hold the caller in a loop.
    if (!isStatus(rc, SCARD_W_RESET_CARD)) return rc;

    rc = (checkedPcsc({"SCardReconnect", &m_tracer}, &Pcsc::reconnect, m_hCard, m_dwShareMode, preferred,
                      dwInitialization, &m_dwActiveProtocol));
    if (rc == SCARD_S_SUCCESS) {
        activeProtocol = m_dwActiveProtocol;
        rc = checkedPcsc(
            {"SCardBeginTransaction", &m_tracer, "SCardReader::reconnect2::SCardBeginTransaction after reconnect"},
            &Pcsc::beginTransaction, m_hCard);
        return rc;
    }
    // The results of the clean-up are ignored, so rc still holds the error of the reconnect.
    checkedPcsc({"SCardEndTransaction", &m_tracer, "SCardReader::reconnect2::SCardEndTransaction"},
                &Pcsc::endTransaction, m_hCard, SCARD_LEAVE_CARD);
    m_dwActiveProtocol = 0;
    activeProtocol = 0;
    return rc;
}

// Nested calls share one PC/SC transaction: the outermost call takes it, inner ones raise the
// depth. The depth is set to 1 only after SCardBeginTransaction has succeeded and a usable
// protocol or a reconnect has confirmed the card.
LONG SCardReader::beginTransaction()
{
    if (m_dwTransactionDepth != 0) {
        ++m_dwTransactionDepth;
        return SCARD_S_SUCCESS;
    }
    LONG rc = checkedPcsc({"SCardBeginTransaction", &m_tracer, "SCardReader::beginTransaction::SCardBeginTransaction"},
                          &Pcsc::beginTransaction, m_hCard);
    // A reset card is not an error at this point, as the reconnect below can bring it back.
    if (rc != SCARD_S_SUCCESS && !isStatus(rc, SCARD_W_RESET_CARD)) return rc;
    DWORD fresh = 0;
    if (rc == SCARD_S_SUCCESS) {
        // SCardBeginTransaction can succeed on a card that is not ready. Asking the card itself,
        // and not the cache, shows this as protocol 0.
        fresh = getProtocol(false);
        if (fresh != 0) {
            m_dwTransactionDepth = 1;
            return SCARD_S_SUCCESS;
        }
    }
    DWORD active = 0;
    // fresh is 0 whenever this line is reached, so the reconnect offers both T=0 and T=1. No
    // transaction is restored, because the depth is still 0 and the transaction is begun just
    // below.
    rc = reconnect2(active, 0, SCARD_LEAVE_CARD, fresh, false);
    if (rc != SCARD_S_SUCCESS) {
        checkedPcsc({"SCardEndTransaction", &m_tracer, "SCardReader::beginTransaction::SCardEndTransaction"},
                    &Pcsc::endTransaction, m_hCard, SCARD_LEAVE_CARD);
        return rc;
    }
    rc = checkedPcsc(
        {"SCardBeginTransaction", &m_tracer, "SCardReader::beginTransaction::SCardBeginTransaction after reconnect"},
        &Pcsc::beginTransaction, m_hCard);
    if (rc != SCARD_S_SUCCESS) return rc;
    m_dwTransactionDepth = 1;
    return SCARD_S_SUCCESS;
}

// Counterpart of beginTransaction: inner calls lower the depth, and the one that reaches 0
// releases the card. A call without a matching begin does nothing and reports success.
LONG SCardReader::endTransaction()
{
    if (m_dwTransactionDepth == 0) return SCARD_S_SUCCESS;
    if (--m_dwTransactionDepth > 0) return SCARD_S_SUCCESS;
    LONG rc = checkedPcsc({"SCardEndTransaction", &m_tracer, "SCardReader::endTransaction::SCardEndTransaction"},
                          &Pcsc::endTransaction, m_hCard, SCARD_LEAVE_CARD);
    // After a reset there is no transaction left to end. The reconnect makes the handle usable
    // again without taking a new one, and its result becomes the result of this call.
    if (isStatus(rc, SCARD_W_RESET_CARD)) {
        DWORD active = 0;
        return reconnect2(active, 0, SCARD_LEAVE_CARD, getProtocol(false), false);
    }
    return rc;
}

// Sends one command as it is and splits off the status word; the rules that need several exchanges
// are in transmit. response is assigned only when a complete answer has arrived.
LONG SCardReader::protocolTransmit(DWORD protocol, const CommandApdu& command,
                                   std::unique_ptr<ResponseApduBuffer>& response)
{
    // T=0 cannot carry command data and an expected length in one exchange. Le is therefore left
    // out when there is data, and the card announces its answer with 61xx, which transmit then
    // fetches.
    const bool withLe = !(protocol == SCARD_PROTOCOL_T0 && command.getNc() > 0);
    Bytes send = encodeCommand(command, withLe);
    if (send.size() == 4) {
        // Every command goes out with at least five bytes.
        Bytes padded(5);
        std::memcpy(padded.data(), send.data(), 4);
        send = std::move(padded);
    }
    // The 256 bytes on top of Ne leave room for the status word and for a card that sends more
    // than asked: Ne 256 gives 512. The largest extended Ne, 65536, is capped at 65546, which
    // still holds the data and the status word.
    size_t receiveSize = std::min(command.getNe() + 256, kMaxReceive);
    Bytes receive(receiveSize);
    DWORD receiveLength = static_cast<DWORD>(receiveSize);
    // Whatever is not T=0, including a protocol of 0, is sent with the T=1 header.
    const DWORD pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;

    if (traceOn())
        trace(formatText("SCardReader::protocolTransmit::SCardTransmit %s", readerCommandTrace(command).c_str()));
    LONG rc = checkedPcsc({"SCardTransmit", &m_tracer, "SCardReader::protocolTransmit::SCardTransmit"}, &Pcsc::transmit,
                          m_hCard, pci, send.data(), static_cast<DWORD>(send.size()), receive.data(), &receiveLength);

    // Some readers refuse the buffer size itself, so the command is sent again with a fixed large
    // buffer. receiveLength has to be set again, because the failed call may have changed it.
    if (isStatus(rc, kErrorInsufficientBuffer)) {
        receiveSize = kRetryReceive;
        receive = Bytes(receiveSize);
        receiveLength = static_cast<DWORD>(receiveSize);
        rc =
            checkedPcsc({"SCardTransmit", &m_tracer, "SCardReader::protocolTransmit::SCardTransmit (Retry Reiner SCT)"},
                        &Pcsc::transmit, m_hCard, pci, send.data(), static_cast<DWORD>(send.size()), receive.data(),
                        &receiveLength);
    }
    // Not an else branch: it also catches an I/O error from the retry above, and receiveSize then
    // already has the larger value. The command is repeated once, except for T=0 with Ne above
    // 256, where the error goes straight back to the caller.
    if (isStatus(rc, kErrorIoDevice)) {
        if (protocol == SCARD_PROTOCOL_T0 && command.getNe() > 256) return rc;
        receiveLength = static_cast<DWORD>(receiveSize);
        rc = checkedPcsc(
            {"SCardTransmit", &m_tracer, "SCardReader::protocolTransmit::SCardTransmit (retry on ERROR_IO_DEVICE)"},
            &Pcsc::transmit, m_hCard, pci, send.data(), static_cast<DWORD>(send.size()), receive.data(),
            &receiveLength);
    }
    if (rc != SCARD_S_SUCCESS) return rc;
    // An answer needs at least its status word, and cannot be longer than the buffer it was received into.
    if (receiveLength < 2 || receiveLength > receiveSize) return asLong(SCARD_F_UNKNOWN_ERROR);
    // The last two bytes are the status word, high byte first: 6C 10 becomes 0x6C10. The response
    // gets the bytes before them as data, so an answer of two bytes has no data.
    const uint16_t sw = static_cast<uint16_t>((receive[receiveLength - 2] << 8) | receive[receiveLength - 1]);
    response =
        std::make_unique<ResponseApduBuffer>(receive.data(), receiveLength - 2, sw, command.isResponseDataSensitive());
    if (traceOn())
        trace(formatText("SCardReader::protocolTransmit::SCardTransmit %s", readerResponseTrace(*response).c_str()));
    return SCARD_S_SUCCESS;
}

// Chooses between a single exchange and the T=0 sequence. It asks the card for its protocol, since
// the cached one may be out of date after a reset by another program, and reconnects first if the
// card is not ready and the caller has allowed that.
LONG SCardReader::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                           bool callerHoldsTransaction)
{
    DWORD protocol = getProtocol(false);
    if (protocol == 0 && m_bReconnectAllowed) {
        if (traceOn()) trace("SCardReader::transmit::SCardTransmit  SCARDHANDLE in error state or card not ready");
        DWORD active = 0;
        // This form of reconnect also takes a running transaction again, so callers further up
        // keep the depth they counted on.
        const LONG rc = reconnect(active, SCARD_LEAVE_CARD);
        if (rc != SCARD_S_SUCCESS) {
            response.reset();
            return rc;
        }
        protocol = active;
    }

    // T=1 carries every form of command in one exchange, and under T=0 so does a short command
    // that expects no data. With Nc 5 and Ne 0 this branch is taken; with Nc 0 and Ne 256 under
    // T=0 it is not.
    if (protocol == SCARD_PROTOCOL_T1 || (command.getNc() <= 255 && command.getNe() == 0)) {
        std::unique_ptr<ResponseApduBuffer> answer;
        const LONG rc = protocolTransmit(protocol, command, answer);
        if (rc == SCARD_S_SUCCESS) response = std::move(answer);
        return rc;
    }

    if (traceOn()) trace("SCardReader::transmit::SCardTransmit need transaction in T0");
    // What follows can take several exchanges, and another program's command between them would
    // lose the data the card is holding ready. The card is therefore reserved, unless the caller
    // says it has done so already.
    TransactionGuard guard(this);
    guard.beginUnlessHeld(callerHoldsTransaction);

    // Wraps protocolTransmit as a callback with the general response type, so the envelope loop
    // and both T=0 helpers send through the same path and protocol.
    const Exchange exchange = [this, protocol](const CommandApdu& c, std::unique_ptr<ResponseApdu>& out) {
        std::unique_ptr<ResponseApduBuffer> received;
        const LONG rc = protocolTransmit(protocol, c, received);
        if (rc == SCARD_S_SUCCESS) out = std::move(received);
        return rc;
    };
    std::unique_ptr<ResponseApdu> received;
    // A T=0 command has one length byte, so at most 255 data bytes fit. Longer commands travel in
    // pieces inside ENVELOPE commands.
    if (command.getNc() > 255) {
        for (const auto& envelope : splitIntoEnvelopes(command)) {
            const LONG rc = exchange(envelope, received);
            if (rc != SCARD_S_SUCCESS) {
                response.reset();
                return rc;
            }
            // Any other status word ends the series; the remaining pieces are not sent, and this
            // last answer goes on to the T=0 rules below.
            if (received->getSw() != 0x9000) break;
        }
    } else {
        const LONG rc = exchange(command, received);
        if (rc != SCARD_S_SUCCESS) {
            response.reset();
            return rc;
        }
    }
    // The T=0 rules: Le corrected once on 6Cxx, then the data announced by 61xx fetched, never more than
    // the command's Ne and at most 256 bytes per GET RESPONSE.
    LONG rc = resendOnWrongLength(command, received, exchange);
    if (rc == SCARD_S_SUCCESS) {
        const size_t ne = command.getNe();
        // What is still missing from the command's Ne: 256 expected and 0 received leaves 256. The
        // comparison keeps the unsigned subtraction from wrapping when the card has already sent
        // more than Ne.
        const GetResponseRule rule{ne > received->getNr() ? ne - received->getNr() : 0, 256};
        rc = collectAnnouncedData(command, received, rule, exchange);
    }
    // An error in the middle of the sequence must not leave a partial answer, so the caller gets
    // none at all.
    if (rc != SCARD_S_SUCCESS) {
        response.reset();
        return rc;
    }
    response = std::move(received);
    return SCARD_S_SUCCESS;
}

// Two ways to tell: normally the card is asked for its UID, but with m_bDisableGetUid set no
// command is sent and the reader's name decides, by substring and without regard to case. A name
// such as "Dual Reader 0" counts as contactless.
bool SCardReader::checkContactless()
{
    if (m_bDisableGetUid) {
        std::string name = getReaderName();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const char* word : {"contactless", "cl ", "-cl", "rfid", "dual", "rf"})
            if (name.find(word) != std::string::npos) return true;
        return false;
    }
    // GET DATA of PC/SC part 3: the card's UID, answered only by contactless readers.
    const BYTE getUid[5] = {0xFF, 0xCA, 0x00, 0x00, 0x00};
    BYTE buffer[256];
    DWORD length = sizeof(buffer);
    const LONG rc = checkedPcsc({"SCardTransmit", &m_tracer}, &Pcsc::transmit, m_hCard, SCARD_PROTOCOL_T1, getUid,
                                sizeof(getUid), buffer, &length);
    // A 7-byte UID arrives as 9 bytes, with 90 00 at positions 7 and 8. The lower bound keeps the
    // two index subtractions from wrapping, and a completely full buffer is not accepted.
    return rc == SCARD_S_SUCCESS && length >= 2 && length < 256 && buffer[length - 2] == 0x90 &&
           buffer[length - 1] == 0x00;
}

// First checks that the system offers the function at all, then asks for the length and for the
// text. Every failure gives an empty string, so callers cannot tell a missing function from a
// failed query.
std::string SCardReader::getReaderDeviceInstanceId()
{
    if (!checkedPcsc({"SCardGetReaderDeviceInstanceIdA lookup", &m_tracer}, &Pcsc::hasReaderDeviceInstanceId))
        return std::string();
    const std::string name = getReaderName();
    DWORD length = 0;
    if (checkedPcsc({"SCardGetReaderDeviceInstanceIdA", &m_tracer}, &Pcsc::getReaderDeviceInstanceId, m_hContext, name,
                    nullptr, &length) != SCARD_S_SUCCESS)
        return std::string();
    // One byte more than reported leaves room for a terminator, and the second call is told the
    // same size.
    std::string id(static_cast<size_t>(length) + 1, '\0');
    DWORD capacity = length + 1;
    if (checkedPcsc({"SCardGetReaderDeviceInstanceIdA", &m_tracer}, &Pcsc::getReaderDeviceInstanceId, m_hContext, name,
                    id.data(), &capacity) != SCARD_S_SUCCESS)
        return std::string();
    // The length given back may count terminators, so the text is cut to it and then stripped of
    // trailing zero bytes. Upper case gives one spelling for comparisons.
    id.resize(std::min<size_t>(capacity, id.size()));
    while (!id.empty() && id.back() == '\0') id.pop_back();
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return id;
}

// Reads the vendor's serial number in two calls, length first. Unlike the device instance ID, the
// bytes are returned as the reader gave them, with a trailing zero byte if it sent one.
std::string SCardReader::getReaderSerialNumber()
{
    DWORD length = 0;
    if (checkedPcsc({"SCardGetAttrib", &m_tracer}, &Pcsc::getAttrib, m_hCard, SCARD_ATTR_VENDOR_IFD_SERIAL_NO, nullptr,
                    &length) != SCARD_S_SUCCESS)
        return std::string();
    std::vector<BYTE> buffer(static_cast<size_t>(length) + 1, 0);
    DWORD capacity = length + 1;
    if (checkedPcsc({"SCardGetAttrib", &m_tracer}, &Pcsc::getAttrib, m_hCard, SCARD_ATTR_VENDOR_IFD_SERIAL_NO,
                    buffer.data(), &capacity) != SCARD_S_SUCCESS)
        return std::string();
    return std::string(reinterpret_cast<const char*>(buffer.data()), std::min<size_t>(capacity, buffer.size()));
}

bool SCardReader::getEventCounter(uint32_t& counter)
{
    Bytes atr;
    return getReaderCard(counter, atr);
}

// Takes a snapshot of the reader by name, through the context and not the card handle. True with
// an empty atr means that the reader answered but no card was present or the ATR length was out of
// range; on false, counter is not written.
bool SCardReader::getReaderCard(uint32_t& counter, Bytes& atr)
{
    atr.clear();
    platform::WString name;
    if (m_wsReaderName.empty() || !platform::wideToUtf16(m_wsReaderName, name)) return false;
    SCARD_READERSTATEW state{};
    // state keeps a bare pointer into name, so name has to live until the call returns.
    state.szReader = name.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    // A time-out of 0 together with SCARD_STATE_UNAWARE returns the current state at once, without
    // waiting for a change.
    const LONG rc = checkedPcsc({"SCardGetStatusChangeW", &m_tracer}, &Pcsc::getStatusChange, m_hContext, 0, &state, 1);
    if (rc != SCARD_S_SUCCESS || (state.dwEventState & SCARD_STATE_UNKNOWN) != 0) return false;
    // The upper 16 bits of the state are the reader's event count: 0x00050022 gives 5, and its bit
    // 0x20 says that a card is present. A caller can compare two counts to see whether a card was
    // removed or inserted in between.
    counter = state.dwEventState >> 16;
    if ((state.dwEventState & SCARD_STATE_PRESENT) != 0 && state.cbAtr <= sizeof(state.rgbAtr))
        atr = Bytes(state.rgbAtr, state.cbAtr);
    return true;
}

// Empty when the constructor could not read the name or when it has no UTF-8 form.
std::string SCardReader::getReaderName() const
{
    std::string name;
    if (!platform::wideToUtf8(m_wsReaderName, name)) return std::string();
    return name;
}

// The caller owns the result. Creating it already queries the card's status, through the
// constructor.
std::unique_ptr<SCardReader> createSCardReader(SCARDCONTEXT hContext, SCARDHANDLE hCard, core::Logger* pLogger,
                                               DWORD dwInitialDepth, bool bReconnectAllowed)
{
    return std::make_unique<SCardReader>(hContext, hCard, pLogger, dwInitialDepth, bReconnectAllowed);
}

}  // namespace scframework::iso7816
