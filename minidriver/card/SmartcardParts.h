// What the source files of the card object (Smartcard*.cpp, one per concern: files, containers, PINs, keys)
// share: the short names of the layers they use and the few helpers more than one of them needs. Included only
// by those files.
#pragma once

#include <cstdint>
#include <string>

#include "minidriver/card/Smartcard.h"
#include "scframework/core/Logger.h"

namespace scframework::datamodel {
class KeyObject;
}

namespace tessel::minidriver {

namespace dm = scframework::datamodel;
namespace sc = scframework::card;
using scframework::core::g_pLogger;
using scframework::core::logInfo;

namespace smartcard_parts {

/// 16 bytes as "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
std::string guidText(const unsigned char* bytes);

/// True for an EC key: by its type, or by its class when the type is not set.
bool isEcKey(const dm::KeyObject& key);

/// The key size of an EC key from its curve parameters (a DER object identifier); 0 when unknown.
uint32_t ecKeySizeFromParams(const Bytes& params);

}  // namespace smartcard_parts

}  // namespace tessel::minidriver
