// The card model's three PIN operations as the prompt tests need them, over the reader's PIN pad: the
// commands go through the reader layer's part 10 controls; PINs are ASCII digits, 4 to 8 of them, in 8-byte
// fields padded with FF.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "minidriver/ui/SmartcardPinOperations.h"
#include "platform/StatusCodes.h"
#include "scframework/datamodel/Credential.h"
#include "scframework/iso7816/PinPad.h"

namespace prompttest {

namespace iso = scframework::iso7816;
using scframework::datamodel::Credential;
using tessel::minidriver::CancelHookHolder;
using tessel::minidriver::CardOperationCancel;
using tessel::minidriver::SmartcardPinOperations;
using Bytes = std::vector<BYTE>;

/// Aborts the keypad entry through the reader's FEATURE_ABORT control.
class ReaderAbort : public CardOperationCancel
{
public:
    explicit ReaderAbort(SCARDHANDLE hCard) : m_hCard(hCard) {}
    void cancel() override { iso::abortPinPad(m_hCard); }

private:
    SCARDHANDLE m_hCard;
};

/// The card model's three PIN operations as the prompts need them, over the reader's PIN pad: padded ASCII
/// PINs of 4 to 8 digits in 8-byte fields.
class PinPadCard : public SmartcardPinOperations
{
public:
    SCARDHANDLE hCard = 0;
    bool placeAbortHook = true;
    iso::PinLengthInfo lengths{4, 8, 8, 1};
    std::atomic<int> finished{0};

    /// The PIN pad's answer as the card model reports it.
    static DWORD statusOf(LONG rc, WORD sw, DWORD* triesLeft)
    {
        if (rc != 0) return SCARD_E_UNEXPECTED;
        if (sw == 0x9000) return 0;
        if ((sw & 0xFFF0) == 0x63C0) {
            *triesLeft = sw & 0x0F;
            return SCARD_W_WRONG_CHV;
        }
        switch (sw) {
            case 0x6983:
            case 0x6984:
                *triesLeft = 0;
                return SCARD_W_CHV_BLOCKED;
            case 0x6400:
            case 0x6401:
                return SCARD_W_CANCELLED_BY_USER;
            case 0x6402:
                return SCARD_E_INVALID_PARAMETER;
            case 0x6403:
                return SCARD_E_INVALID_CHV;
            default:
                return SCARD_E_UNEXPECTED;
        }
    }

    DWORD authenticate(const Credential* credential, const scframework::core::ProtectedBuffer*, DWORD* triesLeft, bool,
                       std::unique_ptr<scframework::core::ProtectedBuffer>*, CancelHookHolder* cancelHook,
                       bool) override
    {
        Bytes apdu = {0x00, 0x20, 0x00, credential->_cardCredentialID, 0x08};
        apdu.resize(13, 0xFF);
        return run(cancelHook, triesLeft, [&](Bytes& response, WORD& sw) {
            return iso::pinPadVerify(hCard, apdu, lengths, response, sw, nullptr);
        });
    }
    DWORD changePin(const Credential* credential, const scframework::core::ProtectedBuffer*,
                    const scframework::core::ProtectedBuffer*, DWORD* triesLeft, CancelHookHolder* cancelHook) override
    {
        Bytes apdu = {0x00, 0x24, 0x00, credential->_cardCredentialID, 0x10};
        apdu.resize(21, 0xFF);
        return run(cancelHook, triesLeft, [&](Bytes& response, WORD& sw) {
            return iso::pinPadChange(hCard, apdu, lengths, response, sw, nullptr);
        });
    }
    DWORD unblockPin(const Credential* credential, const scframework::core::ProtectedBuffer*, DWORD* triesLeft,
                     CancelHookHolder* cancelHook) override
    {
        // RESET RETRY COUNTER with the new PIN only: the unblocking PIN was verified before.
        Bytes apdu = {0x00, 0x2C, 0x02, credential->_cardCredentialID, 0x08};
        apdu.resize(13, 0xFF);
        return run(cancelHook, triesLeft, [&](Bytes& response, WORD& sw) {
            return iso::pinPadUnblock(hCard, apdu, lengths, response, sw, nullptr);
        });
    }

private:
    template <class Op>
    DWORD run(CancelHookHolder* cancelHook, DWORD* triesLeft, Op op)
    {
        if (cancelHook) {
            cancelHook->reset();
            if (placeAbortHook) cancelHook->set(std::make_shared<ReaderAbort>(hCard));
        }
        Bytes response;
        WORD sw = 0;
        const LONG rc = op(response, sw);
        if (cancelHook) cancelHook->set(nullptr);
        const DWORD status = statusOf(rc, sw, triesLeft);
        ++finished;
        return status;
    }
};

}  // namespace prompttest
