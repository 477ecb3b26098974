// APDU log and capture layers.
#include "scframework/iso7816/ApduLoggingLayer.h"

#include <algorithm>

#include "scframework/iso7816/ApduTrace.h"
#include "scframework/iso7816/TransportLog.h"

namespace tessel::minidriver {

using namespace scframework::iso7816;

// Two layers for a command channel: one forwards a command and logs it with its outcome, the other
// answers it on the spot without calling the layer below. The log layer passes the lower result
// and response on unchanged, so it can be put in or left out freely. The capture layer keeps
// encoded copies of commands while capture is switched on.
LONG ApduLoggingLayer::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                bool callerHoldsTransaction)
{
    // Read once per exchange, so that a command line and its outcome line are written together or
    // not at all.
    const bool on = transportInfoOn(m_pLogger);
    if (on) transportInfo(m_pLogger, loggingCommandLine(command));
    const LONG rc = lower->transmit(command, response, callerHoldsTransaction);
    if (!on) return rc;
    if (rc != 0) {
        transportInfo(m_pLogger, formatText("Stack status 0x%08x", static_cast<unsigned>(rc)));
    } else if (response) {
        transportInfo(m_pLogger, loggingResponseLine(*response));
    } else {
        transportInfo(m_pLogger, "RAPDU - <empty>");
    }
    return rc;
}

ApduCaptureLayer::~ApduCaptureLayer()
{
    for (auto& command : m_captured) std::fill(command.begin(), command.end(), 0);
}

LONG ApduCaptureLayer::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool)
{
    if (m_bCapture) {
        Bytes encoded = encodeCommand(command, false);
        std::vector<unsigned char> bytes(encoded.begin(), encoded.end());
        if (command.getNe() == 0 || command.getNe() == 256) bytes.push_back(0x00);
        m_captured.push_back(std::move(bytes));
    }
    // Even with capture off the caller gets 9000 and no data, and goes on as if a card had
    // accepted the command.
    response = std::make_unique<ResponseApduBuffer>(Bytes(), 0x9000, false);
    return 0;
}

std::unique_ptr<ApduCaptureLayer> createApduCaptureLayer(ApduStack* lower)
{
    return std::make_unique<ApduCaptureLayer>(lower);
}

}  // namespace tessel::minidriver
