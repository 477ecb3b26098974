// Scenario files: a JSON description of the simulated card's ATR, protocol and file system.
//
// {
//   "atr": "3B8C8001...",            optional; built from "historical" and "protocol" when absent
//   "historical": "5465737365...",   optional historical bytes (at most 15)
//   "protocol": "T=1",               "T=0" or "T=1"
//   "files": [
//     {"path": "3F00/5015", "type": "DF", "aid": "A000000063504B43532D3135"},
//     {"path": "3F00/5015/5031", "type": "EF", "sfi": 1, "data": "30..."},
//     {"path": "3F00/2F00", "type": "EF", "size": 300, "fill": "5A"}
//   ]
// }
#pragma once

#include <string>

#include "tools/cardsim/SimCard.h"

namespace tessel::cardsim {

/// Personalises the card from scenario text; false with a message on any error (nothing is half-applied
/// that the caller should use).
bool loadScenarioText(const std::string& text, SimCard& card, std::string& error);
bool loadScenarioFile(const std::string& path, SimCard& card, std::string& error);
/// An ATR for the protocol with the historical bytes, with its check byte when T=1 is offered.
ByteVector buildAtr(SimCard::Protocol protocol, const ByteVector& historical);

}  // namespace tessel::cardsim
