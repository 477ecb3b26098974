// The transport's log writers: one place where its trace and info lines meet the process logger.
#pragma once

#include <functional>
#include <string>

#include "platform/pcsc/PcscCall.h"

namespace scframework::core {
class Logger;
}

namespace scframework::iso7816 {

enum class TransportLogLevel { Info, Trace };

/// Whether a trace line would be written (the logger's level is above 5, or an observer is installed); callers
/// test it before they build the text.
bool transportTraceOn(core::Logger* logger);
/// Whether an info line would be written (level above 3, or an observer is installed).
bool transportInfoOn(core::Logger* logger);
/// Writes a trace line (tab-indented by the logger) when logger is set.
void transportTrace(core::Logger* logger, const std::string& line);
/// Writes an info line when logger is set.
void transportInfo(core::Logger* logger, const std::string& line);
/// printf-style formatting into a narrow string.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Traces the PC/SC calls made for a logger at its trace level (nothing without a logger).
class LoggerPcscTracer : public platform::PcscTracer
{
public:
    explicit LoggerPcscTracer(core::Logger* logger) : m_pLogger(logger) {}
    bool pcscTraceOn() const override { return transportTraceOn(m_pLogger); }
    void pcscTrace(const std::string& line) override { transportTrace(m_pLogger, line); }
    void setLogger(core::Logger* logger) { m_pLogger = logger; }

private:
    core::Logger* m_pLogger;
};

/// Routes the transport's lines to a function in place of the logger (tests read them there); an empty
/// function restores the logger.
/// Frees the observer's slot, which otherwise lives to the end of the process (a reader watcher may still log
/// while the static objects are destroyed); for a library unloaded with no such thread left.
void releaseTransportLogObserver();
void setTransportLogObserver(std::function<void(TransportLogLevel, const std::string&)> observer);

}  // namespace scframework::iso7816
