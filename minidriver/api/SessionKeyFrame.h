// The frame of the session-key functions: the entry frame, with the key-import capability checked first,
// the challenge flag left as it is, and the owner id through which every key is bound to its context.
#pragma once

#include <cstdint>

#include "minidriver/api/EntryFrame.h"
#include "minidriver/api/SessionKeys.h"
#include "minidriver/card/Capabilities.h"

namespace tessel::minidriver {

class SessionKeyFrame
{
public:
    SessionKeyFrame(PCARD_DATA pCardData, const wchar_t* name) : m_frame(pCardData, name) {}

    CardDataContext* context() const { return m_frame.context(); }
    /// The owner id of the entered context (0 before enter).
    uint64_t owner() const { return context() ? context()->m_qwSessionKeyOwner : 0; }
    /// A handle that names no key of this context: logged when it names one of another context.
    void logForeignKey(uint64_t handle) const
    {
        if (session_keys::exists(handle))
            scframework::core::logInfoRaw(scframework::core::g_pLogger.get(),
                                          L"\tKey handle 0x%llX belongs to another context",
                                          static_cast<unsigned long long>(handle));
    }

    /// The entered record's card object, looked up where the work needs it.
    DWORD card(SmartcardInterface*& card) const { return m_frame.card(card); }

    /// The entry frame's prologue with the key-import capability checked between the module checks and the
    /// function's own argument checks.
    template <class Line, class Arguments, class RecordChecks, class RefusalNotes, class Work>
    DWORD run(Line&& entryLine, Prologue<Arguments, RecordChecks, RefusalNotes> prologue, Work&& work)
    {
        auto checks = [&]() -> DWORD {
            if (DWORD rc = keyImportSupported()) return rc;
            return prologue.arguments();
        };
        Prologue<decltype(checks), RecordChecks, RefusalNotes> withCapability{checks,
                                                                              std::move(prologue.records),
                                                                              prologue.needs,
                                                                              prologue.credentials,
                                                                              prologue.withContext,
                                                                              std::move(prologue.refusals)};
        return m_frame.run(std::forward<Line>(entryLine), std::move(withCapability), std::forward<Work>(work), false);
    }

private:
    static DWORD keyImportSupported()
    {
        if (!g_pCapabilities || !g_pCapabilities->supportsKeyImport()) return SCARD_E_UNSUPPORTED_FEATURE;
        return SCARD_S_SUCCESS;
    }

    EntryFrame m_frame;
};

/// A wide text for the log, "(null)" for none.
inline const WCHAR* textOrNull(const WCHAR* text)
{
    return text ? text : TESSEL_WSTR("(null)");
}

}  // namespace tessel::minidriver
