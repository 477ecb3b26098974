// An owned PC/SC context: released when it is replaced, dropped or its owner goes, on every path.
#pragma once

#include <atomic>

#include "platform/pcsc/PcscCall.h"

namespace scframework::iso7816 {

/// Owns one PC/SC context handle, or none. The handle is atomic so that another thread may end a wait on it
/// (SCardCancel) while the owner's thread works with it.
class PcscContext
{
public:
    /// `tracer` traces the context's own calls (establish, release, validity, cancel); null: nobody.
    explicit PcscContext(platform::PcscTracer* tracer = nullptr) : m_pTracer(tracer) {}
    ~PcscContext() { reset(); }
    PcscContext(const PcscContext&) = delete;
    PcscContext& operator=(const PcscContext&) = delete;

    /// Establishes a user-scope context in place of the one held (which is released once the new one is there);
    /// `text` names the call in its trace line. The PC/SC result.
    LONG establish(const char* text = nullptr);
    SCARDCONTEXT get() const { return m_handle.load(); }
    explicit operator bool() const { return get() != 0; }
    /// Holds `handle` (0: none), releasing the one held before.
    void reset(SCARDCONTEXT handle = 0);
    /// Takes over the handle of `other`, which is left empty; false when it had none (this one is then unchanged).
    bool takeFrom(PcscContext& other);
    /// Whether PC/SC still takes the handle (SCardIsValidContext); false without one.
    bool isValid() const;
    /// Ends a PC/SC wait on the context (SCardCancel); nothing without one.
    void cancel() const;

private:
    platform::PcscTracer* m_pTracer;
    std::atomic<SCARDCONTEXT> m_handle{0};
};

}  // namespace scframework::iso7816
