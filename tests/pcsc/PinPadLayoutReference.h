// The PIN-pad structures as pcsc-lite's reader.h lays them out, filled field by field (no pcsc-lite types here).
#pragma once

#include <cstdint>
#include <vector>

namespace pinpadref {

struct Fields
{
    uint8_t timeout, timeout2, minimum, maximum15, confirm, messages, msg1, msg2, msg3, offsetNew;
    uint16_t language;
};

std::vector<uint8_t> verifyStructure(const Fields& f, const std::vector<uint8_t>& apdu);
std::vector<uint8_t> modifyStructure(const Fields& f, const std::vector<uint8_t>& apdu);

}  // namespace pinpadref
