// What the card object hands a PIN-pad reader: the command templates the reader completes with the PINs typed
// on its keypad, the PIN lengths and parameters it announces, and how the reader's answer becomes a PC/SC code.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/WinTypes.h"
#include "scframework/iso7816/PinPad.h"

namespace scframework::datamodel {
class Credential;
}

namespace tessel::minidriver {

/// VERIFY (00 20 00 ref&9F). For a padded PIN field the data is the field of FF bytes at which the reader
/// places the PIN; otherwise the command is its header alone.
std::vector<BYTE> pinPadVerifyApdu(const scframework::datamodel::Credential& credential);
/// CHANGE REFERENCE DATA (00 24 00 ref): the current and the new PIN, each in a field of FF bytes.
std::vector<BYTE> pinPadChangeApdu(const scframework::datamodel::Credential& credential);
/// RESET RETRY COUNTER with the new PIN only (00 2C 02 ref): the unblocking PIN was verified before.
std::vector<BYTE> pinPadUnblockApdu(const scframework::datamodel::Credential& credential);

/// The PIN lengths announced to the reader: a verification asks for at least 4 digits.
scframework::iso7816::PinLengthInfo pinPadLengths(const scframework::datamodel::Credential& credential, bool verify);

/// Both time-outs from `timeoutSeconds` (bounded to what a byte holds), the format, the language.
scframework::iso7816::PinPadParameters pinPadParameters(int32_t timeoutSeconds, WORD languageId);

/// The reader's status word as the card object's result: 0, SCARD_W_CHV_BLOCKED, SCARD_W_WRONG_CHV (with
/// `tries` taken from the status word when it is unknown, 255 or 0), SCARD_W_CANCELLED_BY_USER (cancelled or
/// timed out on the pad), SCARD_E_INVALID_PARAMETER (the two new PINs differed), SCARD_E_INVALID_CHV (a PIN of
/// a length out of range) or SCARD_E_UNEXPECTED.
DWORD pinPadResult(WORD sw, DWORD& tries);

}  // namespace tessel::minidriver
