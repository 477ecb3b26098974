// The card object's PIN operations on the reader's own PIN pad: the command templates, the part 10 calls on the
// card handle, the tries read back from the card, and the reader's abort placed where the prompt can reach it.
#include <algorithm>
#include <memory>

#include "minidriver/card/PinPadCommands.h"
#include "minidriver/card/Smartcard.h"
#include "minidriver/card/SmartcardParts.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "minidriver/ui/SmartcardPinOperations.h"
#include "platform/StatusCodes.h"
#include "scframework/card/CardService.h"
#include "scframework/core/Logger.h"
#include "scframework/datamodel/Credential.h"
#include "scframework/iso7816/SCardReader.h"

namespace tessel::minidriver {

namespace iso = scframework::iso7816;
using scframework::core::logTrace;

namespace {

const dm::PasswordCredential* paddedPassword(const dm::Credential& credential)
{
    const auto* password = dynamic_cast<const dm::PasswordCredential*>(&credential);
    return password && password->_pinAttribute.padded ? password : nullptr;
}

/// Header, then (for a padded PIN field) Lc and `fields` fields of FF bytes.
std::vector<BYTE> pinPadTemplate(const dm::Credential& credential, BYTE ins, BYTE p1, BYTE p2, unsigned fields)
{
    std::vector<BYTE> apdu = {0x00, ins, p1, p2};
    if (const auto* password = paddedPassword(credential)) {
        // Lc is one byte: a field that would not fit is cut to what it holds.
        const unsigned length = std::min(255u, fields * password->_pinAttribute.reservedSize);
        if (length) {
            apdu.push_back(static_cast<BYTE>(length));
            apdu.insert(apdu.end(), length, 0xFF);
        }
    }
    return apdu;
}

/// The reader's own abort of the entry on its keypad, called from the prompt's thread.
class ReaderAbort : public CardOperationCancel
{
public:
    explicit ReaderAbort(SCARDHANDLE hCard) : m_hCard(hCard) {}
    void cancel() override
    {
        const LONG rc = iso::abortPinPad(m_hCard);
        logTrace(g_pLogger.get(), L"Smartcard::pinPad abort (Return = 0x%08X)", static_cast<unsigned>(rc));
    }

private:
    SCARDHANDLE m_hCard;
};

/// Places the reader's abort in the prompt's holder for the time of one keypad operation.
class AbortWhilePadWorks
{
public:
    AbortWhilePadWorks(CancelHookHolder* holder, SCARDHANDLE hCard) : m_holder(holder)
    {
        if (!m_holder) return;
        m_holder->reset();
        m_holder->set(std::make_shared<ReaderAbort>(hCard));
    }
    ~AbortWhilePadWorks()
    {
        if (m_holder) m_holder->set(nullptr);
    }
    AbortWhilePadWorks(const AbortWhilePadWorks&) = delete;
    AbortWhilePadWorks& operator=(const AbortWhilePadWorks&) = delete;

private:
    CancelHookHolder* m_holder;
};

}  // namespace

std::vector<BYTE> pinPadVerifyApdu(const dm::Credential& credential)
{
    return pinPadTemplate(credential, 0x20, 0x00, static_cast<BYTE>(credential._cardCredentialID & 0x9F), 1);
}

std::vector<BYTE> pinPadChangeApdu(const dm::Credential& credential)
{
    return pinPadTemplate(credential, 0x24, 0x00, credential._cardCredentialID, 2);
}

std::vector<BYTE> pinPadUnblockApdu(const dm::Credential& credential)
{
    return pinPadTemplate(credential, 0x2C, 0x02, credential._cardCredentialID, 1);
}

iso::PinLengthInfo pinPadLengths(const dm::Credential& credential, bool verify)
{
    iso::PinLengthInfo lengths;
    const auto* password = dynamic_cast<const dm::PasswordCredential*>(&credential);
    if (!password) return lengths;
    const dm::PinAttribute& a = password->_pinAttribute;
    lengths.minimum = verify ? std::max<BYTE>(a.minSize, 4) : a.minSize;
    lengths.maximum = a.maxSize;
    lengths.reserved = a.reservedSize;
    lengths.padded = a.padded ? 1 : 0;
    return lengths;
}

iso::PinPadParameters pinPadParameters(int32_t timeoutSeconds, WORD languageId)
{
    iso::PinPadParameters parameters;
    const BYTE timeout = static_cast<BYTE>(std::clamp<int32_t>(timeoutSeconds, 0, 255));
    parameters.timeout = timeout;
    parameters.timeout2 = timeout;
    parameters.format = 0x82;
    parameters.languageId = languageId;
    return parameters;
}

DWORD pinPadResult(WORD sw, DWORD& tries)
{
    if (sw == 0x9000) return SCARD_S_SUCCESS;
    if (sw == 0x63C0 || sw == 0x6983) return SCARD_W_CHV_BLOCKED;
    if (sw > 0x63C0 && sw <= 0x63CF) {
        if (tries == 0xFF || tries == 0) tries = sw & 0x0F;
        return SCARD_W_WRONG_CHV;
    }
    switch (sw) {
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

void Smartcard::setCancelHookHolder(CancelHookHolder* holder)
{
    m_pCancelHook = holder;
}

SCARDHANDLE Smartcard::cardHandle() const
{
    return m_pReader ? m_pReader->getCardHandle() : 0;
}

bool Smartcard::pinPadInUse(const dm::Credential* credential, bool pinGiven)
{
    if (!credential || credential->_secretType != dm::kSecretPassword || pinGiven) return false;
    if (!m_pSettings || !m_pSettings->getEnablePinPad() || isSmSessionOpen()) return false;
    const SCARDHANDLE hCard = cardHandle();
    return hCard && iso::hasPinPad(hCard);
}

DWORD Smartcard::runOnPinPad(const dm::Credential& credential, PinPadOperation operation, DWORD* triesLeft)
{
    if (!dynamic_cast<const dm::PasswordCredential*>(&credential)) return SCARD_F_UNKNOWN_ERROR;
    const bool verify = operation == PinPadOperation::verify;
    const iso::PinLengthInfo lengths = pinPadLengths(credential, verify);
    auto parameters = std::make_unique<iso::PinPadParameters>(
        pinPadParameters(m_pSettings ? m_pSettings->getPinPadTimeoutDelay() : 30,
                         pinPadLanguageId(static_cast<unsigned>(m_pSettings ? m_pSettings->getLanguage() : 0))));
    const SCARDHANDLE hCard = cardHandle();
    // A Cancel or time-out of the prompt before the pad was reached: a reader aborts only what runs on it.
    if (m_pCancelHook && m_pCancelHook->cancelRequested()) return SCARD_W_CANCELLED_BY_USER;
    std::vector<BYTE> response;
    WORD sw = 0;
    LONG rc = 0;
    {
        AbortWhilePadWorks abort(m_pCancelHook, hCard);
        switch (operation) {
            case PinPadOperation::verify:
                rc = iso::pinPadVerify(hCard, pinPadVerifyApdu(credential), lengths, response, sw,
                                       std::move(parameters));
                break;
            case PinPadOperation::change:
                rc = iso::pinPadChange(hCard, pinPadChangeApdu(credential), lengths, response, sw,
                                       std::move(parameters));
                break;
            case PinPadOperation::unblock:
                rc = iso::pinPadUnblock(hCard, pinPadUnblockApdu(credential), lengths, response, sw,
                                        std::move(parameters));
                break;
        }
    }
    logTrace(g_pLogger.get(), L"Smartcard::pinPad SCardControl (Return = 0x%08X), SW = %04X", static_cast<unsigned>(rc),
             static_cast<unsigned>(sw));
    std::fill(response.begin(), response.end(), 0);

    // The tries left as the card counts them now; a verification the pad itself timed out asked the card nothing.
    DWORD tries = 0xFF;
    const bool padTimedOut = verify && rc == 0 && sw == 0x6400;
    if (triesLeft && !padTimedOut && m_pCardService) {
        scframework::card::PinInfo info{};
        if (m_pCardService->getPinStatus(credential._credentialID, info, true) == 0) tries = info.triesLeft;
    }
    if (triesLeft) *triesLeft = tries;
    if (rc != 0) return static_cast<DWORD>(rc);
    const DWORD result = pinPadResult(sw, tries);
    if (triesLeft) *triesLeft = tries;
    return result;
}

}  // namespace tessel::minidriver
