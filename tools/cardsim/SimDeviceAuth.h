// The card side of device authentication with privacy protection: MSE:Set KAT takes the terminal's ephemeral
// Diffie-Hellman value on the RFC 5114 2048/256 group, GET DATA (4D A6 91) gives the card's, and the session
// that follows is ISO/IEC 7816-4 secure messaging with AES-256 and CMAC (keys from SHA-256 as in TR-03110).
// The group arithmetic is OpenSSL's, so the terminal's own DH code is checked against another implementation.
//
// Scenario member (optional, not together with "pace"):
//   "deviceAuth": {"keyReference": 1, "smMandatory": false, "tamper": "<how the card misbehaves>"}
// tamper: "" (none), "mseError" (MSE:Set KAT answers 6A80), "status" (GET DATA carries the key with 6282),
// "tag" (the key under tag 93), "one" (y = 1), "pMinusOne" (y = p - 1), "outsideSubgroup" (y = 2),
// "length" (a length beyond the data), "mac" (protected answers carry a wrong MAC).
#pragma once

#include <string>

#include "tools/cardsim/SimCard.h"

namespace tessel::cardsim {

/// Installs the card side when the scenario asks for it; false with a message on a bad entry.
bool installDeviceAuthFromScenario(const std::string& scenarioText, SimCard& card, std::string& error);

}  // namespace tessel::cardsim
