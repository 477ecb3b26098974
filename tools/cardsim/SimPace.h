// The card side of PACE and secure messaging, played by OpenPACE (libeac) as the card (its PICC context), so
// that the terminal side of the framework is checked by an independent implementation.
//
// Scenario member (optional):
//   "pace": {"protocol": "0.4.0.127.0.7.2.2.4.2.2", "parameterId": 13,
//            "can": "123456", "pin": "123456", "puk": "12345678", "mrz": "<the MRZ lines>",
//            "required": true}
// EF.CardAccess (011C under the MF) is built for the protocol and parameter id. With "required", commands
// other than SELECT, the reading of EF.CardAccess and PACE itself are refused in clear (6982).
#pragma once

#include <string>

#include "tools/cardsim/SimCard.h"

namespace tessel::cardsim {

/// Installs PACE on the card when the scenario asks for it; false with a message on a bad entry, or when this
/// build has no libeac and the scenario asks for PACE.
bool installPaceFromScenario(const std::string& scenarioText, SimCard& card, std::string& error);

/// The DER EF.CardAccess with one PACEInfo (version 2) for the protocol and parameter id.
ByteVector buildCardAccess(const std::string& protocolOid, int parameterId);

}  // namespace tessel::cardsim
