// The minidriver's APDU log layer, which writes every command and response to the log file, and the capture
// layer, which answers commands itself and can record them.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "scframework/iso7816/ApduStack.h"

namespace scframework::core {
class Logger;
}

namespace tessel::minidriver {

class ApduLoggingLayer : public scframework::iso7816::ApduStackLayer
{
public:
    ApduLoggingLayer(scframework::iso7816::ApduStack* lower, scframework::core::Logger* logger)
        : ApduStackLayer(lower), m_pLogger(logger)
    {
    }
    LONG transmit(const scframework::iso7816::CommandApdu& command,
                  std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool callerHoldsTransaction) override;

private:
    scframework::core::Logger* m_pLogger;
};

class ApduCaptureLayer : public scframework::iso7816::ApduStackLayer
{
public:
    explicit ApduCaptureLayer(scframework::iso7816::ApduStack* lower) : ApduStackLayer(lower) {}
    ~ApduCaptureLayer() override;
    LONG transmit(const scframework::iso7816::CommandApdu& command,
                  std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool callerHoldsTransaction) override;

    void setCapture(bool on) { m_bCapture = on; }
    const std::list<std::vector<unsigned char>>& getCaptured() const { return m_captured; }

private:
    std::list<std::vector<unsigned char>> m_captured;
    bool m_bCapture = false;
};

std::unique_ptr<ApduCaptureLayer> createApduCaptureLayer(scframework::iso7816::ApduStack* lower);

}  // namespace tessel::minidriver
