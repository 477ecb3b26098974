// The tag constants, built at start-up in this order.
#include "scframework/iso7816/TagConstants.h"

namespace scframework::iso7816::tags {

// Builds the tag objects as globals, so static objects in other source files must not use them
// while they are being constructed. The member array repeats the values and order of
// DynamicAuthenticationTemplate::memberTag; change both together.
const BerTag kBiometricDataTemplate(0x7F2E);
const BerTag kBiometricData(0x81);
const BerTag kBiometricUnused95(0x95);
const BerTag kBiometricInfoTemplateGroup(0x7F61);
const BerTag kInteger(0x02);
const BerTag kDynamicAuthentication(0x7C);
const BerTag kDynamicAuthenticationMembers[11] = {
    BerTag(0x80), BerTag(0x81), BerTag(0x82), BerTag(0x83),   BerTag(0x84), BerTag(0x85),
    BerTag(0x86), BerTag(0x67), BerTag(0x91), BerTag(0x7F4C), BerTag(0x65),
};
const BerTag kTagList(0x5C);
const BerTag kDiscretionaryData(0x53);
const BerTag kOffsetData(0x54);

}  // namespace scframework::iso7816::tags
