// The simulated card with OpenPACE as its PACE side, in-process, and the scenario texts of the PACE tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scframework/sm/PaceStack.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimApduStack.h"

namespace pacetest {

inline const std::string kCan = "123456";
inline const std::string kPin = "271828";
inline const std::string kPuk = "31415926";
// The ICAO 9303 specimen identity card (TD1); its key seed is D23145890 7, 740812 2, 120415 9. libeac reads the
// MRZ of an identity card (TD1) only.
inline const std::string kMrz =
    "I<UTOD231458907<<<<<<<<<<<<<<<\n7408122F1204159UTO<<<<<<<<<<<6\nERIKSSON<<ANNA<MARIA<<<<<<<<<<";

inline const std::string kEcdhGmAes128 = "0.4.0.127.0.7.2.2.4.2.2";
inline const std::string kEcdhGmAes256 = "0.4.0.127.0.7.2.2.4.2.4";
inline const std::string kDhGmAes128 = "0.4.0.127.0.7.2.2.4.1.2";
inline const std::string kEcdhImAes128 = "0.4.0.127.0.7.2.2.4.4.2";

inline std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

/// The PACE member of a scenario.
inline std::string paceMember(const std::string& protocol, int parameterId, bool required = true)
{
    return "\"pace\": {\"protocol\": \"" + protocol + "\", \"parameterId\": " + std::to_string(parameterId) +
           ", \"can\": \"" + kCan + "\", \"pin\": \"" + kPin + "\", \"puk\": \"" + kPuk + "\", \"mrz\": \"" +
           escaped(kMrz) + "\", \"required\": " + (required ? "true" : "false") + "}";
}

/// A card with one application and a 700-byte file (counting bytes) under PACE.
inline std::string paceScenario(const std::string& protocol, int parameterId)
{
    return "{\"protocol\": \"T=1\", " + paceMember(protocol, parameterId) +
           ", \"files\": [{\"path\": \"3F00/5015\", \"type\": \"DF\", \"aid\": \"A000000063504B43532D3135\"},"
           "{\"path\": \"3F00/5015/5032\", \"type\": \"EF\", \"size\": 700}]}";
}

inline std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace pacetest
