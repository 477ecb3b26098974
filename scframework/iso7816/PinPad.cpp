// PIN-pad reader features of PC/SC part 10.
#include "scframework/iso7816/PinPad.h"

#include <algorithm>

#include "platform/pcsc/PcscCall.h"

namespace scframework::iso7816 {

using platform::asLong;
using platform::checkedPcsc;
using platform::isStatus;
using platform::Pcsc;

namespace {

// PC/SC part 10 structures are little-endian, so multi-byte fields are written byte by byte,
// whatever the host order: 0x0409 goes out as 09 04. Bits above the low 16 are dropped.
void putLe16(std::vector<BYTE>& out, unsigned value)
{
    out.push_back(static_cast<BYTE>(value & 0xFF));
    out.push_back(static_cast<BYTE>((value >> 8) & 0xFF));
}

// Takes the size_t of an APDU and writes its low 32 bits, lowest byte first; 13 becomes 0D 00 00
// 00.
void putLe32(std::vector<BYTE>& out, size_t value)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>((value >> (8 * i)) & 0xFF));
}

// Packs the PIN limits into one 16-bit value, minimum in the high byte and maximum in the low
// byte, with the maximum capped at 15. Limits of 4 and 8 give 0x0408; limits of 6 and 20 give
// 0x060F. Through putLe16 the maximum therefore comes first in the structure.
unsigned maxExtraDigit(const PinLengthInfo& lengths)
{
    return (static_cast<unsigned>(lengths.minimum) << 8) | std::min<unsigned>(lengths.maximum, 15);
}

// Shared path of verification and modification. The feature list maps each tag to the control code
// to send, so the codes are looked up afresh on the reader and not hard-coded. The start feature
// is preferred, with direct as the fallback. The outputs response and sw are written only on
// success; on an error they keep what the caller had in them.
LONG runOnKeypad(SCARDHANDLE hCard, uint8_t start, uint8_t direct, uint8_t finish, const std::vector<BYTE>& structure,
                 std::vector<BYTE>& response, WORD& sw)
{
    const PinPadFeatures features = getPinPadFeatures(hCard);
    auto it = features.find(start);
    if (it == features.end()) it = features.find(direct);
    if (it == features.end()) return asLong(SCARD_E_UNSUPPORTED_FEATURE);
    std::vector<BYTE> buffer(512, 0);
    DWORD returned = 0;
    LONG rc =
        checkedPcsc({"SCardControl", nullptr}, &Pcsc::control, hCard, it->second, structure.data(),
                    static_cast<DWORD>(structure.size()), buffer.data(), static_cast<DWORD>(buffer.size()), &returned);
    if (rc != SCARD_S_SUCCESS) return rc;
    // When the reader lists the finish feature, its answer replaces the first one: both calls fill
    // the same buffer, and the count is reset so that the status word is taken from the last
    // answer.
    const auto fin = features.find(finish);
    if (fin != features.end()) {
        returned = 0;
        rc = checkedPcsc({"SCardControl", nullptr}, &Pcsc::control, hCard, fin->second, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &returned);
        if (rc != SCARD_S_SUCCESS) return rc;
    }
    // Only the bytes the reader returned count, and they must hold a status word.
    if (returned < 2 || returned > buffer.size()) return asLong(SCARD_F_UNKNOWN_ERROR);
    // Trimmed to the real length, but the two status bytes stay at the end of response as well as
    // being given in sw. An answer of 90 00 yields sw 0x9000 and a two-byte response.
    buffer.resize(returned);
    sw = static_cast<WORD>((buffer[returned - 2] << 8) | buffer[returned - 1]);
    response = std::move(buffer);
    return SCARD_S_SUCCESS;
}

}  // namespace

PinPadFeatures getPinPadFeatures(SCARDHANDLE hCard)
{
    PinPadFeatures features;
    BYTE buffer[256];
    DWORD returned = 0;
    LONG rc = checkedPcsc({"SCardControl", nullptr}, &Pcsc::control, hCard, kGetFeatureRequest, nullptr, 0, buffer,
                          sizeof(buffer), &returned);
    // A card reset by someone else makes the first request fail. One reconnect that leaves the
    // card as it is acknowledges the reset, and the request is then repeated once; a second
    // failure gives an empty map.
    if (isStatus(rc, SCARD_W_RESET_CARD)) {
        DWORD active = 0;
        if (checkedPcsc({"SCardReconnect", nullptr}, &Pcsc::reconnect, hCard, SCARD_SHARE_SHARED,
                        SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &active) != SCARD_S_SUCCESS)
            return features;
        returned = 0;
        rc = checkedPcsc({"SCardControl", nullptr}, &Pcsc::control, hCard, kGetFeatureRequest, nullptr, 0, buffer,
                         sizeof(buffer), &returned);
    }
    if (rc != SCARD_S_SUCCESS || returned > sizeof(buffer)) return {};
    // Tag, length, big-endian value; an entry that runs past the answer or a value of more than four bytes
    // makes the whole answer unusable.
    for (DWORD pos = 0; pos < returned;) {
        // pos never exceeds returned here, so the unsigned subtraction cannot wrap. A lone
        // trailing byte is refused, as it has no room for a length.
        if (returned - pos < 2) return {};
        const uint8_t tag = buffer[pos];
        const uint8_t length = buffer[pos + 1];
        pos += 2;
        if (length > 4 || length > returned - pos) return {};
        DWORD value = 0;
        // The bytes 06 04 42 33 00 06 store 0x42330006 under tag 0x06. A length of zero stores 0,
        // and a repeated tag keeps its last value.
        for (uint8_t i = 0; i < length; ++i) value = (value << 8) | buffer[pos + i];
        features[tag] = value;
        pos += length;
    }
    return features;
}

// Asks the reader on every call, and looks at verification alone: a reader that lists just the
// modify features gives false.
bool hasPinPad(SCARDHANDLE hCard)
{
    const PinPadFeatures features = getPinPadFeatures(hCard);
    return features.count(pinpad_feature::kVerifyPinDirect) || features.count(pinpad_feature::kVerifyPinStart);
}

std::vector<BYTE> buildVerifyPinStructure(const std::vector<BYTE>& apdu, const PinLengthInfo& lengths,
                                          std::unique_ptr<PinPadParameters> parameters)
{
    // A null pointer selects the default parameters. The unique_ptr is taken by value, so the
    // caller's parameters are gone after the call.
    const PinPadParameters p = parameters ? *parameters : PinPadParameters();
    std::vector<BYTE> out;
    out.push_back(p.timeout);
    out.push_back(p.timeout2);
    out.push_back(0x82);  // byte units, PIN at position 0, left justified, ASCII
    out.push_back(0x00);
    out.push_back(0x00);
    // The field order and widths from the time-outs to the data length are fixed by the standard
    // and add up to 19 bytes; a field added, dropped or widened shifts all that follow.
    putLe16(out, maxExtraDigit(lengths));
    out.push_back(0x02);  // validation key pressed
    out.push_back(0x01);
    putLe16(out, p.languageId);
    out.push_back(0x00);
    out.insert(out.end(), {0x00, 0x00, 0x00});
    // The length covers the APDU template alone, not the 19 bytes before it.
    putLe32(out, apdu.size());
    out.insert(out.end(), apdu.begin(), apdu.end());
    return out;
}

// Same scheme as the verify structure, with added fields for the offsets of the old and new PIN,
// the confirmation and three message indexes. newPinOnly switches these together, so a change to
// one of them has to fit the others.
std::vector<BYTE> buildModifyPinStructure(const std::vector<BYTE>& apdu, bool newPinOnly, const PinLengthInfo& lengths,
                                          std::unique_ptr<PinPadParameters> parameters)
{
    const PinPadParameters p = parameters ? *parameters : PinPadParameters();
    std::vector<BYTE> out;
    out.push_back(p.timeout);
    out.push_back(p.timeout2);
    out.push_back(0x82);
    out.push_back(0x00);
    out.push_back(0x00);
    out.push_back(0x00);                                                        // bInsertionOffsetOld
    // In a change with padded PINs the new PIN starts behind the old one's whole field: a reserved
    // length of 8 gives offset 8. For an unblock, or without padding, the offset is 0.
    out.push_back(!newPinOnly && lengths.padded ? lengths.reserved : BYTE(0));  // bInsertionOffsetNew
    putLe16(out, maxExtraDigit(lengths));
    // Both values ask for the new PIN to be confirmed; 0x03 also has the user enter the current
    // PIN first.
    out.push_back(newPinOnly ? 0x01 : 0x03);
    out.push_back(0x02);
    // Number of prompts, matching the entries: new PIN and confirmation, or current PIN, new PIN
    // and confirmation. The three indexes below follow it: 0, 1, 2 for a change, and 1, 2 for an
    // unblock, whose third index is just filler.
    out.push_back(newPinOnly ? 2 : 3);
    putLe16(out, p.languageId);
    out.push_back(newPinOnly ? 1 : 0);
    out.push_back(newPinOnly ? 2 : 1);
    out.push_back(newPinOnly ? 0 : 2);
    out.insert(out.end(), {0x00, 0x00, 0x00});
    putLe32(out, apdu.size());
    out.insert(out.end(), apdu.begin(), apdu.end());
    return out;
}

LONG verifyPinDirect(SCARDHANDLE hCard, const std::vector<BYTE>& structure, std::vector<BYTE>& response, WORD& sw)
{
    return runOnKeypad(hCard, pinpad_feature::kVerifyPinStart, pinpad_feature::kVerifyPinDirect,
                       pinpad_feature::kVerifyPinFinish, structure, response, sw);
}

LONG modifyPinDirect(SCARDHANDLE hCard, const std::vector<BYTE>& structure, std::vector<BYTE>& response, WORD& sw)
{
    return runOnKeypad(hCard, pinpad_feature::kModifyPinStart, pinpad_feature::kModifyPinDirect,
                       pinpad_feature::kModifyPinFinish, structure, response, sw);
}

LONG pinPadVerify(SCARDHANDLE hCard, const std::vector<BYTE>& apdu, const PinLengthInfo& lengths,
                  std::vector<BYTE>& response, WORD& sw, std::unique_ptr<PinPadParameters> parameters)
{
    return verifyPinDirect(hCard, buildVerifyPinStructure(apdu, lengths, std::move(parameters)), response, sw);
}

LONG pinPadChange(SCARDHANDLE hCard, const std::vector<BYTE>& apdu, const PinLengthInfo& lengths,
                  std::vector<BYTE>& response, WORD& sw, std::unique_ptr<PinPadParameters> parameters)
{
    return modifyPinDirect(hCard, buildModifyPinStructure(apdu, false, lengths, std::move(parameters)), response, sw);
}

// Differs from pinPadChange only in passing newPinOnly as true, so the keypad does not ask for the
// current PIN.
LONG pinPadUnblock(SCARDHANDLE hCard, const std::vector<BYTE>& apdu, const PinLengthInfo& lengths,
                   std::vector<BYTE>& response, WORD& sw, std::unique_ptr<PinPadParameters> parameters)
{
    return modifyPinDirect(hCard, buildModifyPinStructure(apdu, true, lengths, std::move(parameters)), response, sw);
}

// Looks up the abort code in a fresh feature list and sends it without input. Whatever the reader
// answers is dropped; the caller gets just the result of the control call.
LONG abortPinPad(SCARDHANDLE hCard)
{
    const PinPadFeatures features = getPinPadFeatures(hCard);
    const auto it = features.find(pinpad_feature::kAbort);
    if (it == features.end()) return asLong(SCARD_E_UNSUPPORTED_FEATURE);
    BYTE buffer[16];
    DWORD returned = 0;
    return checkedPcsc({"SCardControl", nullptr}, &Pcsc::control, hCard, it->second, nullptr, 0, buffer, sizeof(buffer),
                       &returned);
}

}  // namespace scframework::iso7816
