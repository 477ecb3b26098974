// Names of this system's own card and container properties, and the free-space record shared by
// CardQueryFreeSpace and the "Free Space" card property.
#pragma once

#include "platform/Minidriver.h"

#define CP_CARD_PIN_INFO_EXTENDED_TESSEL TESSEL_WSTR("PIN Information Extended Tessel")
#define CP_CARD_PIN_AUTHENTICATED_SSO_TESSEL TESSEL_WSTR("PIN Authenticated State SSO Tessel")
#define CCP_PIN_IDENTIFIER_ALT TESSEL_WSTR("PIN Identifier Alt Tessel")

namespace tessel::minidriver {

class SmartcardInterface;

/// The extended PIN record of "PIN Information Extended Tessel"; version 1 ends before dwLifeCycle.
struct TesselPinInfoExtended
{
    DWORD dwVersion;
    DWORD dwCredentialType;
    DWORD uBiometricType;
    DWORD uBiometricSubType;
    DWORD uTryMaxCounter;
    DWORD uTryLeft;
    DWORD dwUsageMaxCounter;
    DWORD dwUsageRemaining;
    DWORD dwLifeCycle;
};
static_assert(sizeof(TesselPinInfoExtended) == 36);

/// Fills the free-space record (its dwVersion untouched) from the entered record's card object.
DWORD freeSpaceOf(SmartcardInterface* card, PCARD_FREE_SPACE_INFO info);

}  // namespace tessel::minidriver
