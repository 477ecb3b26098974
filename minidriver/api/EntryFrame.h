// The frame every CARD_DATA function runs around its own work: the entry lock, the entry and exit
// lines, the context's critical section, the challenge flag, and no exception leaving the library.
#pragma once

#include <mutex>
#include <new>
#include <string>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/Globals.h"
#include "platform/StatusCodes.h"
#include "scframework/core/Logger.h"

namespace tessel::minidriver {

class EntryFrame
{
public:
    /// Takes the entry lock.
    EntryFrame(PCARD_DATA pCardData, const wchar_t* name) : m_pCardData(pCardData), m_name(name), m_entry(g_entryMutex)
    {
    }
    ~EntryFrame()
    {
        if (m_entered && m_pContext) m_pContext->m_criticalSection.unlock();
    }
    EntryFrame(const EntryFrame&) = delete;
    EntryFrame& operator=(const EntryFrame&) = delete;

    /// The record and module checks and the CARD_DATA dump.
    DWORD begin()
    {
        if (!m_pCardData || !g_hModule) return SCARD_E_INVALID_PARAMETER;
        if (currentLogLevel() != 0) dumpCardData(m_pCardData, true);
        return SCARD_S_SUCCESS;
    }
    /// Finds the record, enters its critical section and releases the entry lock.
    DWORD enter()
    {
        m_pContext = contextOf(m_pCardData);
        if (!m_pContext) return SCARD_E_INVALID_PARAMETER;
        m_pContext->m_criticalSection.lock();
        m_entered = true;
        m_entry.unlock();
        return SCARD_S_SUCCESS;
    }
    CardDataContext* context() const { return m_pContext; }

    /// The exit: clears the challenge flag, leaves the critical section, logs the result, releases the
    /// entry lock when still held.
    DWORD end(DWORD rc, bool clearChallenge = true)
    {
        CardDataContext* context = m_pContext ? m_pContext : contextOf(m_pCardData);
        if (context && clearChallenge) context->m_bChallengeIssued = 0;
        if (m_entered) {
            m_pContext->m_criticalSection.unlock();
            m_entered = false;
        }
        try {
            scframework::core::logInfo(scframework::core::g_pLogger.get(), L"<=== %ls(0x%08X%hs)\n", m_name, rc,
                                       rc ? " ERROR" : "");
        } catch (...) {
        }
        if (m_entry.owns_lock()) m_entry.unlock();
        return rc;
    }

    /// Runs the function's work; an exception becomes a PC/SC code, never crossing the exported boundary.
    template <class Work>
    DWORD run(Work&& work)
    {
        DWORD rc;
        try {
            rc = work();
        } catch (const std::bad_alloc&) {
            rc = SCARD_E_NO_MEMORY;
        } catch (...) {
            rc = SCARD_F_UNKNOWN_ERROR;
        }
        return end(rc);
    }

private:
    PCARD_DATA m_pCardData;
    const wchar_t* m_name;
    std::unique_lock<std::mutex> m_entry;
    CardDataContext* m_pContext = nullptr;
    bool m_entered = false;
};

/// The frame of an entry point whose card operation is not built yet.
DWORD pendingEntryPoint(PCARD_DATA pCardData, const wchar_t* name);

}  // namespace tessel::minidriver
