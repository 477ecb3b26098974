// The PIN-pad and biometric prompts the PIN entry points hand work to, reached through replaceable
// runners until the user-interface layer provides them.
#pragma once

#include "minidriver/card/SmartcardInterface.h"
#include "platform/WinTypes.h"

namespace scframework::datamodel {
class Credential;
}

namespace tessel::minidriver {

/// Operations on the PIN pad: 0 verify the first credential, 1 change the first credential's PIN, 2 change
/// the second credential's PIN after the first was verified, 3 unblock the second credential.
using PinPadRunner = DWORD (*)(int operation, SmartcardInterface* card, const scframework::datamodel::Credential* first,
                               const scframework::datamodel::Credential* second, bool showDialog, SCARDHANDLE hCard,
                               HWND parent, DWORD* triesLeft);
/// A biometric capture and verification; captured data is not kept.
using BiometricRunner = DWORD (*)(SmartcardInterface* card, const scframework::datamodel::Credential* credential,
                                  bool showDialog, HWND parent, DWORD* triesLeft);

/// Installs the runners (null: the built-in ones, which answer SCARD_E_UNSUPPORTED_FEATURE).
void setPinPadRunner(PinPadRunner runner);
void setBiometricRunner(BiometricRunner runner);
/// Whether the reader of a card handle offers a PIN pad; tests replace the probe.
void setPinPadProbe(bool (*probe)(SCARDHANDLE hCard));

DWORD runPinPadOperation(int operation, SmartcardInterface* card, const scframework::datamodel::Credential* first,
                         const scframework::datamodel::Credential* second, bool showDialog, SCARDHANDLE hCard,
                         HWND parent, DWORD* triesLeft);
DWORD runBiometricVerification(SmartcardInterface* card, const scframework::datamodel::Credential* credential,
                               bool showDialog, HWND parent, DWORD* triesLeft);
bool readerHasPinPad(SCARDHANDLE hCard);

}  // namespace tessel::minidriver
