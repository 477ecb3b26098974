// The one channel interface through which every command reaches a card, and its plain decorator layers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/WinTypes.h"
#include "scframework/iso7816/Apdu.h"

namespace scframework::pace {
struct SmConfiguration;
}

namespace scframework::iso7816 {

/// A channel to one card. Results are PC/SC status codes (0 = success) unless stated.
class ApduStack
{
public:
    virtual ~ApduStack() = default;
    /// Begins (or nests) an exclusive card transaction.
    virtual LONG beginTransaction() = 0;
    /// Ends one nesting level.
    virtual LONG endTransaction() = 0;
    virtual SCARDCONTEXT getContext() = 0;
    virtual SCARDHANDLE getCardHandle() = 0;
    virtual void setHandles(SCARDCONTEXT hContext, SCARDHANDLE hCard) = 0;
    /// Active protocol, freshly queried unless fromCache (1 T=0, 2 T=1, 0 none or unusable).
    virtual DWORD getProtocol(bool fromCache) = 0;
    /// The cached active protocol.
    virtual DWORD getProtocol() = 0;
    virtual LONG getActiveStatus() = 0;
    virtual Bytes getAtr() = 0;
    /// Reconnects keeping the current protocol and restoring an open transaction.
    virtual LONG reconnect(DWORD& activeProtocol, DWORD dwInitialization) = 0;
    virtual LONG reconnect2(DWORD& activeProtocol, DWORD dwLastProtocol, DWORD dwInitialization,
                            DWORD dwPreferredProtocols, bool bRestoreTransaction) = 0;
    virtual LONG reconnectCard(DWORD dwInitialization) = 0;
    virtual void setSmConfiguration(pace::SmConfiguration*) {}
    virtual bool isSmSessionOpen() { return false; }
    virtual void disableSm() {}
    virtual void enableSm() {}
    virtual void closeSmSession() {}
    virtual bool isContactless() = 0;
    virtual bool isSmMandatory() { return false; }
    /// Sends one command. On success response holds a new response; a status word is never an error here.
    /// callerHoldsTransaction: the caller has begun a transaction on this stack and will end it.
    virtual LONG transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                          bool callerHoldsTransaction) = 0;
    virtual std::string getReaderDeviceInstanceId() = 0;
    virtual std::string getReaderSerialNumber() = 0;
};

/// Forwards every channel operation to the layer below (not owned; it must outlive this layer).
/// The secure-messaging operations keep the interface defaults.
class ApduStackLayer : public ApduStack
{
public:
    explicit ApduStackLayer(ApduStack* lower) : lower(lower) {}
    LONG beginTransaction() override { return lower->beginTransaction(); }
    LONG endTransaction() override { return lower->endTransaction(); }
    SCARDCONTEXT getContext() override { return lower->getContext(); }
    SCARDHANDLE getCardHandle() override { return lower->getCardHandle(); }
    void setHandles(SCARDCONTEXT hContext, SCARDHANDLE hCard) override { lower->setHandles(hContext, hCard); }
    DWORD getProtocol(bool fromCache) override { return lower->getProtocol(fromCache); }
    DWORD getProtocol() override { return lower->getProtocol(); }
    LONG getActiveStatus() override { return lower->getActiveStatus(); }
    Bytes getAtr() override { return lower->getAtr(); }
    LONG reconnect(DWORD& activeProtocol, DWORD dwInitialization) override
    {
        return lower->reconnect(activeProtocol, dwInitialization);
    }
    LONG reconnect2(DWORD& activeProtocol, DWORD dwLastProtocol, DWORD dwInitialization, DWORD dwPreferredProtocols,
                    bool bRestoreTransaction) override
    {
        return lower->reconnect2(activeProtocol, dwLastProtocol, dwInitialization, dwPreferredProtocols,
                                 bRestoreTransaction);
    }
    LONG reconnectCard(DWORD dwInitialization) override { return lower->reconnectCard(dwInitialization); }
    bool isContactless() override { return lower->isContactless(); }
    LONG transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                  bool callerHoldsTransaction) override
    {
        return lower->transmit(command, response, callerHoldsTransaction);
    }
    std::string getReaderDeviceInstanceId() override { return lower->getReaderDeviceInstanceId(); }
    std::string getReaderSerialNumber() override { return lower->getReaderSerialNumber(); }

protected:
    ApduStack* lower;
};

/// Ends a transaction its owner began, on every way out of a scope.
class TransactionGuard
{
public:
    explicit TransactionGuard(ApduStack* stack, bool began = false) : m_bBegan(began), m_pStack(stack) {}
    ~TransactionGuard()
    {
        if (m_bBegan && m_pStack) m_pStack->endTransaction();
    }
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;
    /// Begins a transaction on the stack unless the caller holds one; the result is not examined.
    void beginUnlessHeld(bool callerHoldsTransaction)
    {
        if (callerHoldsTransaction || m_bBegan) return;
        m_pStack->beginTransaction();
        m_bBegan = true;
    }

private:
    bool m_bBegan;
    ApduStack* m_pStack;
};

/// Bounds on collecting data announced by 61xx, so that a card answering 61xx for ever cannot hang the
/// host or exhaust its memory.
constexpr int kMaxGetResponseRounds = 256;
constexpr size_t kMaxAggregatedResponse = 65536 + 256;

// ---- The transport rules, each in this one place: the reader applies them over T=0, the aggregation layer
// inside secure-messaging stacks, the card's READ BINARY to a wrong-length answer over any protocol.

/// One exchange on the channel below a rule (the reader's own single exchange, or a layer's lower stack):
/// a PC/SC result; on success `answer` holds the new response.
using Exchange = std::function<LONG(const CommandApdu& command, std::unique_ptr<ResponseApdu>& answer)>;

/// 6Cxx, wrong length (ISO/IEC 7816-3 clause 10.3.3, 7816-4 clause 5.1.3): SW2 gives the exact length (00:
/// 256); the command goes out once more, a copy with that Ne, and its answer replaces the 6Cxx. Anything
/// else is left alone (result 0). The result is that of the resend.
LONG resendOnWrongLength(const CommandApdu& command, std::unique_ptr<ResponseApdu>& answer, const Exchange& send);

/// How far GET RESPONSE goes after a 61xx answer.
struct GetResponseRule
{
    /// Data still wanted after the first answer; collecting stops once this much came (0: nothing fetched).
    size_t wanted;
    /// The Ne of a GET RESPONSE when the card announces 00 (its exact count above 255 is unknown).
    size_t neWhenUnannounced;
};

/// 61xx, more data available (ISO/IEC 7816-4 clause 5.1.3): GET RESPONSE for min(what is still wanted, the
/// announced count) while the card answers 61xx, within the bounds above; the data is joined into one answer
/// whose status word is the last one. On a transport failure `answer` keeps what was gathered with the last
/// 61xx and the failure is returned. An answer that is not 61xx is left alone.
LONG collectAnnouncedData(const CommandApdu& command, std::unique_ptr<ResponseApdu>& answer,
                          const GetResponseRule& rule, const Exchange& send);

/// ISO/IEC 7816-4 command chaining (clause 5.3.3): data longer than the chunk size goes out in pieces.
class CommandChainingLayer : public ApduStackLayer
{
public:
    CommandChainingLayer(ApduStack* lower, size_t chunkSize, bool extendedLengthPassThrough)
        : ApduStackLayer(lower), m_chunkSize(chunkSize), m_bExtendedLength(extendedLengthPassThrough)
    {
    }
    LONG transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                  bool callerHoldsTransaction) override;

private:
    size_t m_chunkSize;
    bool m_bExtendedLength;
};

/// Collects the data a card announces with 61xx through GET RESPONSE.
class ResponseAggregationLayer : public ApduStackLayer
{
public:
    explicit ResponseAggregationLayer(ApduStack* lower) : ApduStackLayer(lower) {}
    LONG transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                  bool callerHoldsTransaction) override;
};

}  // namespace scframework::iso7816
