// The one way PC/SC is called: each call is traced with its name and the place it was made, and its result
// goes through the one mapping to our codes.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/pcsc/Pcsc.h"

namespace scframework::platform {

/// Receives the trace line of every PC/SC call made on its behalf.
class PcscTracer
{
public:
    virtual ~PcscTracer() = default;
    /// Whether a line would be written; tested before the line is built.
    virtual bool pcscTraceOn() const = 0;
    virtual void pcscTrace(const std::string& line) = 0;
};

/// PC/SC results to our codes, in this one place. Every code keeps its Windows value, except the Win32
/// ERROR_INVALID_HANDLE (6) that readers and winscard give for a handle gone stale, which is
/// SCARD_E_INVALID_HANDLE. Win32 codes the reader acts on (ERROR_INSUFFICIENT_BUFFER, ERROR_IO_DEVICE) pass.
LONG mapPcscResult(LONG rc);

/// One call: its PC/SC name, who traces it (null: nobody), the caller's words for it, and where in our code it
/// was made. The call's one trace line carries all of it, so a call site writes no line of its own.
struct PcscCallSite
{
    const char* name;
    PcscTracer* tracer = nullptr;
    /// The caller's name for the call ("SCardReader::beginTransaction::SCardBeginTransaction"), written in place
    /// of the PC/SC name; null: the PC/SC name.
    const char* text = nullptr;
    /// What the call gave besides its result (" dwActiveProtocol = 1"), asked after the call with its mapped
    /// result and only when the line is written; empty: nothing.
    std::function<std::string(LONG rc)> detail = {};
    // Where the call was made. The builtins behind std::source_location, used directly: clang 14 (the fuzz
    // build) has no std::source_location over this library; in a default member initialiser both give the
    // place of the braces that make the site.
    const char* file = __builtin_FILE();
    unsigned line = __builtin_LINE();
};

/// The trace line of a call, "SCardStatus (Return = 0x8010000C) at SCardReader.cpp:81", or with the caller's
/// text and detail "SCardReader::getProtocol::SCardStatus (Return = 0x00000000 dwActiveProtocol = 2) at ...".
std::string pcscTraceLine(const PcscCallSite& site, LONG rc);
/// The trace line of a yes-or-no query, "SCardAccessStartedEvent (Answer = 1) at ...".
std::string pcscAnswerLine(const PcscCallSite& site, bool answer);

/// Makes one PC/SC call through the process's implementation (pcsc()), maps and traces its result:
/// `checkedPcsc({"SCardBeginTransaction", tracer}, &Pcsc::beginTransaction, hCard)`.
template <class... Params, class... Args>
LONG checkedPcsc(const PcscCallSite& site, LONG (Pcsc::*call)(Params...), Args&&... args)
{
    const LONG rc = mapPcscResult((pcsc().*call)(std::forward<Args>(args)...));
    if (site.tracer && site.tracer->pcscTraceOn()) site.tracer->pcscTrace(pcscTraceLine(site, rc));
    return rc;
}

/// The same for the two queries that answer yes or no (SCardAccessStartedEvent, the device-instance lookup).
template <class... Params, class... Args>
bool checkedPcsc(const PcscCallSite& site, bool (Pcsc::*call)(Params...), Args&&... args)
{
    const bool answer = (pcsc().*call)(std::forward<Args>(args)...);
    if (site.tracer && site.tracer->pcscTraceOn()) site.tracer->pcscTrace(pcscAnswerLine(site, answer));
    return answer;
}

}  // namespace scframework::platform
