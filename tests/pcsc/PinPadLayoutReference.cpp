// Fills pcsc-lite's packed PIN_VERIFY_STRUCTURE and PIN_MODIFY_STRUCTURE, the independent peer of our builders.
#include "PinPadLayoutReference.h"

#include <PCSC/reader.h>

#include <cstring>

namespace pinpadref {

// Fills the packed structure on the stack, then copies it to the front of the bytes with the
// command directly behind it. Fields not assigned stay zero through the memset, and the comparison
// covers them too.
std::vector<uint8_t> verifyStructure(const Fields& f, const std::vector<uint8_t>& apdu)
{
    std::vector<uint8_t> out(sizeof(PIN_VERIFY_STRUCTURE) + apdu.size());
    PIN_VERIFY_STRUCTURE s;
    std::memset(&s, 0, sizeof(s));
    s.bTimerOut = f.timeout;
    s.bTimerOut2 = f.timeout2;
    s.bmFormatString = 0x82;
    // Minimum in the high byte, maximum in the low one: 4 and 8 give 0x0408.
    s.wPINMaxExtraDigit = static_cast<uint16_t>((f.minimum << 8) | f.maximum15);
    s.bEntryValidationCondition = 0x02;
    s.bNumberMessage = 0x01;
    s.wLangId = f.language;
    // Counts the command alone, not the structure before it.
    s.ulDataLength = static_cast<uint32_t>(apdu.size());
    std::memcpy(out.data(), &s, sizeof(s));
    std::memcpy(out.data() + sizeof(s), apdu.data(), apdu.size());
    return out;
}

std::vector<uint8_t> modifyStructure(const Fields& f, const std::vector<uint8_t>& apdu)
{
    std::vector<uint8_t> out(sizeof(PIN_MODIFY_STRUCTURE) + apdu.size());
    PIN_MODIFY_STRUCTURE s;
    std::memset(&s, 0, sizeof(s));
    s.bTimerOut = f.timeout;
    s.bTimerOut2 = f.timeout2;
    s.bmFormatString = 0x82;
    // Only the new PIN's offset is set; the old PIN's stays zero from the memset.
    s.bInsertionOffsetNew = f.offsetNew;
    s.wPINMaxExtraDigit = static_cast<uint16_t>((f.minimum << 8) | f.maximum15);
    s.bConfirmPIN = f.confirm;
    s.bEntryValidationCondition = 0x02;
    s.bNumberMessage = f.messages;
    s.wLangId = f.language;
    s.bMsgIndex1 = f.msg1;
    s.bMsgIndex2 = f.msg2;
    s.bMsgIndex3 = f.msg3;
    s.ulDataLength = static_cast<uint32_t>(apdu.size());
    std::memcpy(out.data(), &s, sizeof(s));
    std::memcpy(out.data() + sizeof(s), apdu.data(), apdu.size());
    return out;
}

}  // namespace pinpadref
