// The BER tags the ISO/IEC 7816-4 data objects and commands are built with, as named constants.
#pragma once

#include "scframework/iso7816/DataElement.h"

namespace scframework::iso7816::tags {

extern const BerTag kBiometricDataTemplate;       // 7F2E
extern const BerTag kBiometricData;               // 81, inside a biometric data template
extern const BerTag kBiometricUnused95;           // 95
extern const BerTag kBiometricInfoTemplateGroup;  // 7F61
extern const BerTag kInteger;                     // 02
extern const BerTag kDynamicAuthentication;       // 7C
/// The eleven optional members of a dynamic authentication template, in member order.
extern const BerTag kDynamicAuthenticationMembers[11];  // 80 81 82 83 84 85 86 67 91 7F4C 65
extern const BerTag kTagList;                           // 5C
extern const BerTag kDiscretionaryData;                 // 53
extern const BerTag kOffsetData;                        // 54, the offset of READ/UPDATE BINARY with the odd INS

}  // namespace scframework::iso7816::tags
