// Trace texts of commands, responses and ATRs; sensitive data is shown as "*".
#pragma once

#include <string>

#include "scframework/iso7816/Apdu.h"

namespace scframework::iso7816 {

/// The reader's command trace: "-> cla ins p1 p2 NC=.. data NE=..".
std::string readerCommandTrace(const CommandApdu& command);
/// The reader's response trace: "<- NA=.. - data SW=....".
std::string readerResponseTrace(const ResponseApdu& response);
/// The ATR in upper-case hexadecimal, then " >> " and its historical bytes.
std::string atrTrace(const Bytes& atr);
/// The APDU log's command line: "\tCAPDU - cla ins p1 p2 NC=.. data NE=..".
std::string loggingCommandLine(const CommandApdu& command);
/// The APDU log's response line: "\tRAPDU NA=.. - data SW=....".
std::string loggingResponseLine(const ResponseApdu& response);

}  // namespace scframework::iso7816
