// The simulated card's IAS-ECC application: security data objects (GET DATA with an extended header list, PUT DATA
// of control and usage parameters, also in chained pieces), GENERATE KEY PAIR, the security environments and
// operations on SDO keys (RSA PKCS#1 and PSS, ECDSA, chained RSA decipherment), CREATE FILE and DELETE FILE with
// IAS-ECC control parameters, and, when the ATR's historical bytes begin with "Kalm", the Kalm applet's AES-CBC
// encipherment and decipherment and its biometric template group. Keys are made by OpenSSL: on the card, imported
// through PUT DATA, or read from PEM files named in the scenario. A security environment that names a key this
// application does not hold goes to the card's own security commands (tools/cardsim/SimSecurity.cpp), so a card
// with both keeps its keys of the scenario's "keys" (bound to their PINs) beside the key SDOs made here; so do the
// GET DATA requests of objects it does not hold (the PINs' control parameters).
//
// Scenario member (only a scenario with it gets these commands):
//   "ias": {"keys": [{"id": "01", "pem": "/path/key.pem"}],
//           "pins": [{"ref": "01", "limit": 3, "tries": 3}],
//           "biometricGroup": "7F61...",
//           "extendedLength": false}        (the probe for extended lengths unanswered: commands of 255 bytes)
#pragma once

#include <string>

#include "tools/cardsim/SimCard.h"

namespace tessel::cardsim {

/// Registers the IAS-ECC commands when the scenario has an "ias" member; other forms of the instructions it takes
/// over go to the handlers installed before it. False with a message on a bad entry.
bool installIasFromScenario(const std::string& scenarioText, SimCard& card, std::string& error);

}  // namespace tessel::cardsim
