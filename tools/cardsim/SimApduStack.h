// The simulated card in-process, behind the ApduStack interface: commands go to the card as encoded bytes.
#pragma once

#include "scframework/iso7816/ApduStack.h"
#include "tools/cardsim/SimCard.h"

namespace tessel::cardsim {

// Lets code written for a card reader talk to a SimCard in the same process. transmit and the
// reconnect calls reach the card, while transactions, handles and status are stubs that report
// success or zero. The card is held by reference, so it must outlive the stack and state left in
// it is seen by its other users.
class SimApduStack : public scframework::iso7816::ApduStack
{
public:
    explicit SimApduStack(SimCard& card) : m_card(card) {}
    LONG beginTransaction() override { return 0; }
    LONG endTransaction() override { return 0; }
    SCARDCONTEXT getContext() override { return 0; }
    SCARDHANDLE getCardHandle() override { return 0; }
    void setHandles(SCARDCONTEXT, SCARDHANDLE) override {}
    DWORD getProtocol(bool) override { return getProtocol(); }
    // 1 and 2 are the PC/SC values for T=0 and T=1.
    DWORD getProtocol() override { return m_card.protocol() == SimCard::Protocol::T0 ? 1u : 2u; }
    LONG getActiveStatus() override { return 0; }
    scframework::iso7816::Bytes getAtr() override { return scframework::iso7816::Bytes(m_card.atr()); }
    LONG reconnect(DWORD& activeProtocol, DWORD) override;
    LONG reconnect2(DWORD& activeProtocol, DWORD, DWORD, DWORD, bool) override { return reconnect(activeProtocol, 0); }
    // The protocol that reconnect reports has no receiver here and is dropped.
    LONG reconnectCard(DWORD) override
    {
        DWORD p = 0;
        return reconnect(p, 0);
    }
    bool isContactless() override { return false; }
    LONG transmit(const scframework::iso7816::CommandApdu& command,
                  std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool callerHoldsTransaction) override;
    std::string getReaderDeviceInstanceId() override { return {}; }
    std::string getReaderSerialNumber() override { return {}; }

private:
    SimCard& m_card;
};

}  // namespace tessel::cardsim
