// The simulated card's security commands: application data objects (GET DATA, PUT DATA), PINs with retry
// counters (VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER), GET CHALLENGE, EXTERNAL AUTHENTICATE with an
// AES key, MANAGE SECURITY ENVIRONMENT and the security operations with RSA and EC keys (signature,
// decipherment, key agreement). Keys come from PEM files named in the scenario.
//
// Scenario members (all optional):
//   "pins": [{"ref": "81", "value": "31323334", "tries": 3, "unblockedBy": "82"}],
//   "keys": [{"ref": "01", "pem": "/path/key.pem", "pin": "81"}],
//   "dataObjects": [{"tag": "DF66", "value": "DF660B..."}],
//   "adminKey": {"aes": "00112233445566778899AABBCCDDEEFF"}
#pragma once

#include <string>

#include "tools/cardsim/SimCard.h"

namespace tessel::cardsim {

/// Registers the security commands on the card and personalises them from the scenario text; false with a
/// message on a bad entry. A scenario without security members still gets the commands (with no PINs).
bool installSecurityFromScenario(const std::string& scenarioText, SimCard& card, std::string& error);

}  // namespace tessel::cardsim
