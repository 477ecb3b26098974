// The PIN-pad and biometric prompts the PIN entry points hand work to: the product's task dialogs over the card
// object's PIN operations, reached through runners that tests may replace.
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

/// The product's runners: the prompts of the user-interface layer with the process's text catalogue, settings
/// and dialogs, running the card object's operations on a thread of their own while the dialog is shown.
DWORD runPinPadPrompt(int operation, SmartcardInterface* card, const scframework::datamodel::Credential* first,
                      const scframework::datamodel::Credential* second, bool showDialog, SCARDHANDLE hCard, HWND parent,
                      DWORD* triesLeft);
DWORD runBiometricPrompt(SmartcardInterface* card, const scframework::datamodel::Credential* credential,
                         bool showDialog, HWND parent, DWORD* triesLeft);

/// Installs the runners (null: the product's).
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
