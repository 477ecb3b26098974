// The owned PC/SC context's calls, each through the checked PC/SC call.
#include "scframework/iso7816/PcscContext.h"

namespace scframework::iso7816 {

using platform::checkedPcsc;
using platform::Pcsc;

// Holds one PC/SC context handle in an atomic. New handles come in through reset(), whose exchange
// hands the old one to a single caller for release.
LONG PcscContext::establish(const char* text)
{
    SCARDCONTEXT handle = 0;
    const LONG rc =
        checkedPcsc({"SCardEstablishContext", m_pTracer, text}, &Pcsc::establishContext, SCARD_SCOPE_USER, &handle);
    // After a failure the context held before stays in use.
    if (rc == SCARD_S_SUCCESS) reset(handle);
    return rc;
}

void PcscContext::reset(SCARDCONTEXT handle)
{
    if (const SCARDCONTEXT old = m_handle.exchange(handle))
        checkedPcsc({"SCardReleaseContext", m_pTracer}, &Pcsc::releaseContext, old);
}

bool PcscContext::takeFrom(PcscContext& other)
{
    // Emptying the other object first means its destructor cannot release the handle taken here.
    const SCARDCONTEXT taken = other.m_handle.exchange(0);
    if (!taken) return false;
    reset(taken);
    return true;
}

bool PcscContext::isValid() const
{
    // One load serves both the test and the call, even if another thread swaps the handle in
    // between.
    const SCARDCONTEXT handle = get();
    return handle && checkedPcsc({"SCardIsValidContext", m_pTracer}, &Pcsc::isValidContext, handle) == SCARD_S_SUCCESS;
}

void PcscContext::cancel() const
{
    if (const SCARDCONTEXT handle = get()) checkedPcsc({"SCardCancel", m_pTracer}, &Pcsc::cancel, handle);
}

}  // namespace scframework::iso7816
