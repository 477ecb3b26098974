// Trace texts of commands, responses and ATRs.
#include "scframework/iso7816/ApduTrace.h"

#include <cstdio>

#include "scframework/iso7816/Envelope.h"

namespace scframework::iso7816 {

namespace {

// Renders commands, responses and ATRs as single-line texts. The reader trace and the APDU log
// share one builder for commands and one for responses, and differ only in the prefix, the mask
// and the text shown for an empty response. Masked data is replaced by an asterisk, while header
// bytes, lengths and status words still appear.
void appendf(std::string& out, const char* format, unsigned value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), format, value);
    out += buffer;
}

void appendSize(std::string& out, const char* format, size_t value)
{
    char buffer[48];
    std::snprintf(buffer, sizeof(buffer), format, value);
    out += buffer;
}

// A command 00 A4 04 0C with data A0 00 and no Ne becomes "00 a4 04 0c NC=2 a0 00" after the
// prefix. NC and NE are left out when they are 0.
std::string commandText(const char* head, const CommandApdu& command, const char* maskText)
{
    std::string out = head;
    appendf(out, "%02x", command.getCla());
    appendf(out, " %02x", command.getIns());
    appendf(out, " %02x", command.getP1());
    appendf(out, " %02x", command.getP2());
    const size_t nc = command.getNc();
    if (nc > 0) {
        appendSize(out, " NC=%zd", nc);
        // Decided before the data is copied out of the command, so masked bytes never reach a
        // local buffer here.
        if (isCommandDataMasked(command)) {
            out += maskText;
        } else {
            Bytes data(nc);
            command.getData(data.data());
            for (size_t i = 0; i < nc; ++i) appendf(out, " %02x", data[i]);
        }
    }
    if (command.getNe() > 0) appendSize(out, " NE=%zd", command.getNe());
    return out;
}

// Two data bytes 6F 00 with status 9000 give "NA=2 - 6f 00 SW=9000" after the prefix. Without data
// the caller's filler takes the place of the NA part, as in "RAPDU - SW=9000" in the log.
std::string responseText(const char* head, const ResponseApdu& response, const char* noData)
{
    std::string out = head;
    out += " ";
    if (response.hasData()) {
        appendSize(out, "NA=%zd - ", response.getNr());
        if (response.isSensitive()) {
            out += " * ";
        } else {
            const Bytes data = response.getData();
            for (size_t i = 0; i < data.size(); ++i) appendf(out, "%02x ", data[i]);
        }
    } else {
        out += noData;
    }
    appendf(out, "SW=%04x", response.getSw());
    return out;
}

}  // namespace

std::string readerCommandTrace(const CommandApdu& command)
{
    return commandText("-> ", command, " * ");
}

std::string readerResponseTrace(const ResponseApdu& response)
{
    return responseText("<-", response, " ");
}

// The bytes are written without separators, and the historical bytes appear a second time after
// the arrow.
std::string atrTrace(const Bytes& atr)
{
    std::string out;
    for (size_t i = 0; i < atr.size(); ++i) appendf(out, "%02X", atr[i]);
    out += " >> ";
    const Bytes historical = Atr(atr).getHistoricalBytes();
    for (size_t i = 0; i < historical.size(); ++i) appendf(out, "%02X", historical[i]);
    return out;
}

std::string loggingCommandLine(const CommandApdu& command)
{
    return commandText("\tCAPDU - ", command, " *");
}

std::string loggingResponseLine(const ResponseApdu& response)
{
    return responseText("\tRAPDU", response, "- ");
}

}  // namespace scframework::iso7816
