// The PC/SC card reader at the bottom of every APDU stack: one card in one reader, over the host's handles.
#pragma once

#include <memory>
#include <string>

#include "platform/pcsc/Pcsc.h"
#include "scframework/iso7816/ApduStack.h"
#include "scframework/iso7816/TransportLog.h"

namespace scframework::core {
class Logger;
}

namespace scframework::iso7816 {

class ResponseApduBuffer;

class SCardReader : public ApduStack
{
public:
    /// The handles are not owned: the reader never disconnects the card nor releases the context.
    SCardReader(SCARDCONTEXT hContext, SCARDHANDLE hCard, core::Logger* pLogger, DWORD dwInitialDepth,
                bool bReconnectAllowed);
    SCardReader(SCARDCONTEXT hContext, SCARDHANDLE hCard, DWORD dwInitialDepth, bool bReconnectAllowed);

    LONG beginTransaction() override;
    LONG endTransaction() override;
    SCARDCONTEXT getContext() override { return m_hContext; }
    SCARDHANDLE getCardHandle() override { return m_hCard; }
    void setHandles(SCARDCONTEXT hContext, SCARDHANDLE hCard) override;
    DWORD getProtocol(bool fromCache) override;
    DWORD getProtocol() override;
    LONG getActiveStatus() override;
    Bytes getAtr() override;
    LONG reconnect(DWORD& activeProtocol, DWORD dwInitialization) override;
    LONG reconnect2(DWORD& activeProtocol, DWORD dwLastProtocol, DWORD dwInitialization, DWORD dwPreferredProtocols,
                    bool bRestoreTransaction) override;
    LONG reconnectCard(DWORD dwInitialization) override;
    bool isContactless() override { return checkContactless(); }
    LONG transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                  bool callerHoldsTransaction) override;
    std::string getReaderDeviceInstanceId() override;
    std::string getReaderSerialNumber() override;

    /// The reader name in UTF-8.
    std::string getReaderName() const;
    /// The reader's event counter (the upper 16 bits of its event state), which changes with every insertion
    /// and removal of a card. False when the reader cannot be asked.
    bool getEventCounter(uint32_t& counter);
    /// The reader's event counter and the ATR of the card in it (empty when there is none), from one status
    /// query that the service answers from its own state, without reaching the card. False when the reader
    /// cannot be asked.
    bool getReaderCard(uint32_t& counter, Bytes& atr);
    void setDisableGetUid(bool value) { m_bDisableGetUid = value; }
    DWORD getTransactionDepth() const { return m_dwTransactionDepth; }

private:
    LONG protocolTransmit(DWORD protocol, const CommandApdu& command, std::unique_ptr<ResponseApduBuffer>& response);
    bool checkContactless();
    bool traceOn() const;
    void trace(const std::string& line) const;

    SCARDCONTEXT m_hContext;
    SCARDHANDLE m_hCard;
    DWORD m_dwActiveProtocol = 0;
    DWORD m_dwShareMode = SCARD_SHARE_SHARED;
    uint32_t m_dwTransactionDepth;
    bool m_bReconnectAllowed;
    bool m_bDisableGetUid = false;
    core::Logger* m_pLogger;
    std::wstring m_wsReaderName;
    /// Traces every PC/SC call of this reader through m_pLogger.
    LoggerPcscTracer m_tracer;
};

/// The card object's reader over the host's handles.
std::unique_ptr<SCardReader> createSCardReader(SCARDCONTEXT hContext, SCARDHANDLE hCard, core::Logger* pLogger,
                                               DWORD dwInitialDepth, bool bReconnectAllowed);

}  // namespace scframework::iso7816
