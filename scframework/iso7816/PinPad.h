// PIN-pad reader features of PC/SC part 10: the reader's feature list, the PIN_VERIFY_STRUCTURE and
// PIN_MODIFY_STRUCTURE that carry a command template, and verification or modification on the keypad.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/WinTypes.h"

namespace scframework::iso7816 {

/// PC/SC part 10 feature tags.
namespace pinpad_feature {
constexpr uint8_t kVerifyPinStart = 0x01, kVerifyPinFinish = 0x02, kModifyPinStart = 0x03, kModifyPinFinish = 0x04,
                  kVerifyPinDirect = 0x06, kModifyPinDirect = 0x07, kAbort = 0x0B;
}

/// CM_IOCTL_GET_FEATURE_REQUEST in the Windows form (SCARD_CTL_CODE(3400)).
constexpr DWORD kGetFeatureRequest = 0x313520;

struct PinPadParameters
{
    BYTE timeout = 10;
    BYTE timeout2 = 10;
    BYTE format = 0x82;
    BYTE unused = 0;
    WORD languageId = 0;
};

struct PinLengthInfo
{
    BYTE minimum = 0;
    BYTE maximum = 0;
    BYTE reserved = 0;  // stored length of the PIN field
    BYTE padded = 0;    // non-zero when the PIN field is padded to the reserved length
};

using PinPadFeatures = std::map<uint8_t, DWORD>;

/// The reader's part 10 features (empty when it gives none or the answer is malformed).
PinPadFeatures getPinPadFeatures(SCARDHANDLE hCard);
bool hasPinPad(SCARDHANDLE hCard);
/// 19 bytes then the APDU. Without parameters: time-outs 10 and 10, language 0.
std::vector<BYTE> buildVerifyPinStructure(const std::vector<BYTE>& apdu, const PinLengthInfo& lengths,
                                          std::unique_ptr<PinPadParameters> parameters);
/// 24 bytes then the APDU; newPinOnly is true for an unblock, false for a change.
std::vector<BYTE> buildModifyPinStructure(const std::vector<BYTE>& apdu, bool newPinOnly, const PinLengthInfo& lengths,
                                          std::unique_ptr<PinPadParameters> parameters);
/// Runs the structure on the keypad; an answer without a status word is SCARD_F_UNKNOWN_ERROR.
LONG verifyPinDirect(SCARDHANDLE hCard, const std::vector<BYTE>& structure, std::vector<BYTE>& response, WORD& sw);
LONG modifyPinDirect(SCARDHANDLE hCard, const std::vector<BYTE>& structure, std::vector<BYTE>& response, WORD& sw);
LONG pinPadVerify(SCARDHANDLE hCard, const std::vector<BYTE>& apdu, const PinLengthInfo& lengths,
                  std::vector<BYTE>& response, WORD& sw, std::unique_ptr<PinPadParameters> parameters);
LONG pinPadChange(SCARDHANDLE hCard, const std::vector<BYTE>& apdu, const PinLengthInfo& lengths,
                  std::vector<BYTE>& response, WORD& sw, std::unique_ptr<PinPadParameters> parameters);
LONG pinPadUnblock(SCARDHANDLE hCard, const std::vector<BYTE>& apdu, const PinLengthInfo& lengths,
                   std::vector<BYTE>& response, WORD& sw, std::unique_ptr<PinPadParameters> parameters);

/// Aborts the PIN entry running on the reader's keypad (FEATURE_ABORT), from any thread;
/// SCARD_E_UNSUPPORTED_FEATURE when the reader cannot abort.
LONG abortPinPad(SCARDHANDLE hCard);

}  // namespace scframework::iso7816
