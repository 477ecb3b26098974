// The frame every CARD_DATA function runs around its own work: the entry lock, the entry and exit
// lines, the context's critical section, the challenge flag, and no exception leaving the library.
#pragma once

#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/Globals.h"
#include "platform/StatusCodes.h"
#include "scframework/cache/GlobalCache.h"
#include "scframework/core/Format.h"
#include "scframework/core/Logger.h"

namespace tessel::minidriver {

/// How long a function keeps the entry lock.
enum class EntryLock {
    /// Until it has entered its record's critical section (every function of the table).
    UntilEntered,
    /// For the whole call: CardAcquireContext and CardDeleteContext, which make and unmake records.
    WholeCall,
};

/// The arguments part of an entry line: the text after "===> " and the function's name.
template <class... Args>
std::wstring entryText(const wchar_t* format, const Args&... args)
{
    return scframework::core::formatWide(format, args...);
}

/// What a function works on once inside its record: the record, its card object and, when asked for, the
/// card's credentials by PIN id.
struct EnteredCard
{
    CardDataContext* context = nullptr;
    SmartcardInterface* card = nullptr;
    CredentialMap credentials;
};

/// What a function needs of the card besides its object: none of its credentials, or the credentials by PIN
/// id (which may have to name at least one PIN for the function to go on).
enum class Credentials {
    NotNeeded,
    MayBeEmpty,
    Required,
};

/// No checks of a function's own between entering its record and looking up the card object.
struct NoRecordChecks
{
    DWORD operator()(CardDataContext*) const { return SCARD_S_SUCCESS; }
};

/// No argument checks of a function's own before it enters its record.
struct NoArgumentChecks
{
    DWORD operator()() const { return SCARD_S_SUCCESS; }
};

/// The two steps of the prologue whose refusals a function may note in the log in its own words.
enum class PrologueStep {
    /// The record and module checks.
    Begin,
    /// Entering the record, its record checks, its card object and its credentials.
    Entering,
};

/// No notes of a function's own on the prologue's refusals.
struct NoRefusalNotes
{
    DWORD operator()(PrologueStep, DWORD rc) const { return rc; }
};

/// How far into its record a function goes before its own work.
enum class Needs {
    /// No record: CardAcquireContext, which makes its own.
    Nothing,
    /// The record only: its critical section, following the card in the reader.
    Record,
    /// The record, its record checks, its card object and the credentials it names.
    Card,
};

/// What a function gives the frame for its prologue, which runs in this order: the record and module checks
/// and the CARD_DATA dump (withContext: also the record's containers and files); the function's argument
/// checks, before anything of the record is read; entering the record; and when it needs the card, its record
/// checks, its card object and its credentials. Of several wrong arguments, the first one checked names the
/// error, so each function keeps its checks in its own order.
///
///     Prologue().checking([&]() -> DWORD { ... }).card(Credentials::Required)
template <class Arguments = NoArgumentChecks, class RecordChecks = NoRecordChecks, class RefusalNotes = NoRefusalNotes>
struct Prologue
{
    Arguments arguments{};
    RecordChecks records{};
    Needs needs = Needs::Record;
    Credentials credentials = Credentials::NotNeeded;
    bool withContext = true;
    RefusalNotes refusals{};

    /// The argument checks, before the record is entered.
    template <class Checks>
    Prologue<Checks, RecordChecks, RefusalNotes> checking(Checks checks) &&
    {
        return {std::move(checks), std::move(records), needs, credentials, withContext, std::move(refusals)};
    }
    /// The card object, and the credentials the function needs.
    Prologue card(Credentials need = Credentials::NotNeeded) &&
    {
        needs = Needs::Card;
        credentials = need;
        return std::move(*this);
    }
    /// The card object after the function's own checks on the record.
    template <class Checks>
    Prologue<Arguments, Checks, RefusalNotes> card(Credentials need, Checks checks) &&
    {
        return {std::move(arguments), std::move(checks), Needs::Card, need, withContext, std::move(refusals)};
    }
    /// The function's own log lines for a refusal of the record and module checks or of entering its record:
    /// notes(step, rc) writes them and returns the code the function gives.
    template <class Notes>
    Prologue<Arguments, RecordChecks, Notes> noting(Notes notes) &&
    {
        return {std::move(arguments), std::move(records), needs, credentials, withContext, std::move(notes)};
    }
    /// No record to enter: the function makes its own.
    Prologue noRecord() &&
    {
        needs = Needs::Nothing;
        return std::move(*this);
    }
    /// The CARD_DATA dump without the record's containers and files.
    Prologue withoutContextDump() &&
    {
        withContext = false;
        return std::move(*this);
    }
};

class EntryFrame
{
public:
    /// Names the function for its entry and exit lines; the entry lock is taken when the frame runs.
    EntryFrame(PCARD_DATA pCardData, const wchar_t* name, EntryLock hold = EntryLock::UntilEntered)
        : m_pCardData(pCardData), m_name(name), m_hold(hold), m_entry(g_entryMutex, std::defer_lock)
    {
    }
    /// Leaves the critical section and the entry lock on every way out, in that order.
    ~EntryFrame() = default;
    EntryFrame(const EntryFrame&) = delete;
    EntryFrame& operator=(const EntryFrame&) = delete;

    /// CardAcquireContext: holds the critical section of the record it has just made; the frame destroys
    /// that record when the call fails.
    void adopt(CardDataContext* created)
    {
        m_pContext = created;
        m_section = std::unique_lock<std::recursive_mutex>(created->m_criticalSection);
        m_bCreated = true;
    }
    /// The entered record's card object where the work needs it only on some of its paths (SCARD_E_UNEXPECTED
    /// when there is none): the lookup rebuilds the object for new card handles, so it is made only there.
    DWORD card(SmartcardInterface*& card) const
    {
        card = getContextSmartcard(m_pCardData);
        return card ? SCARD_S_SUCCESS : SCARD_E_UNEXPECTED;
    }
    CardDataContext* context() const { return m_pContext; }
    /// PIN functions: the exit line names the tries left for a wrong or blocked PIN (always: whatever the
    /// result) when the caller gave a tries-left output.
    void reportAttempts(const DWORD* attempts, bool always = false)
    {
        m_pAttempts = attempts;
        m_bAttemptsAlways = always;
    }

    /// The exit: clears the challenge flag, leaves the critical section, logs the result, destroys a record
    /// made by a failed acquisition, releases the entry lock when still held.
    DWORD end(DWORD rc, bool clearChallenge = true)
    {
        CardDataContext* context = m_pContext ? m_pContext : contextOf(m_pCardData);
        if (context && clearChallenge) context->m_bChallengeIssued = 0;
        if (m_section.owns_lock()) m_section.unlock();
        try {
            if (m_pAttempts && (m_bAttemptsAlways || rc == SCARD_W_WRONG_CHV || rc == SCARD_W_CHV_BLOCKED))
                scframework::core::logInfo(scframework::core::g_pLogger.get(),
                                           L"<=== %ls(0x%08X%hs : AttemptsRemaining %d)\n", m_name, rc,
                                           rc ? " ERROR" : "", static_cast<int>(*m_pAttempts));
            else
                scframework::core::logInfo(scframework::core::g_pLogger.get(), L"<=== %ls(0x%08X%hs)\n", m_name, rc,
                                           rc ? " ERROR" : "");
        } catch (...) {
        }
        if (m_bCreated && rc != SCARD_S_SUCCESS) {
            deleteCardDataContext(m_pCardData);
            m_pContext = nullptr;
        }
        if (m_entry.owns_lock()) m_entry.unlock();
        return rc;
    }

    /// Takes the entry lock, writes the entry line ("===> ", the name, then the text entryLine gives) and runs
    /// the function's work; an exception becomes a PC/SC code, never crossing the exported boundary.
    template <class Line, class Work>
    DWORD run(Line&& entryLine, Work&& work, bool clearChallenge = true)
    {
        DWORD rc;
        try {
            m_entry.lock();
            writeEntryLine(entryLine);
            rc = work();
        } catch (const std::bad_alloc&) {
            rc = SCARD_E_NO_MEMORY;
        } catch (...) {
            rc = SCARD_F_UNKNOWN_ERROR;
        }
        return end(rc, clearChallenge);
    }

    /// The prologue the function describes (see Prologue), then its work, which is given what it entered when
    /// it takes an EnteredCard&.
    template <class Line, class Arguments, class RecordChecks, class RefusalNotes, class Work>
    DWORD run(Line&& entryLine, Prologue<Arguments, RecordChecks, RefusalNotes> prologue, Work&& work,
              bool clearChallenge = true)
    {
        return run(
            std::forward<Line>(entryLine),
            [&]() -> DWORD {
                EnteredCard entered;
                if (DWORD rc = runPrologue(prologue, entered)) return rc;
                if constexpr (std::is_invocable_v<Work&, EnteredCard&>)
                    return work(entered);
                else
                    return work();
            },
            clearChallenge);
    }

private:
    // The prologue's steps, taken only through runPrologue, so that every function takes them in one order.

    /// The record and module checks and the CARD_DATA dump (withContext: also the record's containers
    /// and files).
    DWORD begin(bool withContext = true)
    {
        if (!m_pCardData || !g_hModule) return SCARD_E_INVALID_PARAMETER;
        if (currentLogLevel() != 0) dumpCardData(m_pCardData, withContext);
        return SCARD_S_SUCCESS;
    }
    /// Finds the record (refusing what is not one of ours), enters its critical section and releases the
    /// entry lock unless the function holds it for the whole call.
    DWORD enter()
    {
        const ContextState state = lookupContext(m_pCardData, &m_pContext);
        if (state == ContextState::Foreign) {
            logForeignContext(m_pCardData);
            return SCARD_E_INVALID_HANDLE;
        }
        if (!m_pContext) return SCARD_E_INVALID_PARAMETER;
        m_section = std::unique_lock<std::recursive_mutex>(m_pContext->m_criticalSection);
        if (m_hold == EntryLock::UntilEntered) m_entry.unlock();
        // Before anything is answered from the record: it follows the card in the reader, never another.
        return followContextCard(m_pCardData);
    }
    /// The prologue's last step, once the arguments are checked: enter(), then the function's own checks on
    /// the record (permissions, the challenge flag), then the record's card object (SCARD_E_UNEXPECTED when it
    /// has none) and the credentials the function needs, all handed to the body in entered. The record checks
    /// decide before the card object is looked up: new card handles rebuild that object and clear the PIN
    /// states those checks read.
    template <class RecordChecks = NoRecordChecks>
    DWORD enterCard(EnteredCard& entered, Credentials need = Credentials::NotNeeded, RecordChecks&& checks = {})
    {
        if (DWORD rc = enter()) return rc;
        entered.context = m_pContext;
        if (DWORD rc = checks(m_pContext)) return rc;
        if (DWORD rc = card(entered.card)) return rc;
        if (need == Credentials::NotNeeded) return SCARD_S_SUCCESS;
        entered.credentials = entered.card->getCredentialMap(entered.card->isBiometricEnabled());
        if (need == Credentials::Required && entered.credentials.empty()) return SCARD_E_UNEXPECTED;
        return SCARD_S_SUCCESS;
    }
    /// The line is formatted only when it is logged; a line that cannot be written does not stop the call.
    template <class Line>
    void writeEntryLine(Line& entryLine) const
    {
        scframework::core::Logger* log = scframework::core::g_pLogger.get();
        if (!log || log->level() <= 3) return;
        try {
            const std::wstring text = entryLine();
            scframework::core::logInfo(log, L"===> %ls%ls", m_name, text.c_str());
        } catch (...) {
        }
    }

    template <class Arguments, class RecordChecks, class RefusalNotes>
    DWORD runPrologue(Prologue<Arguments, RecordChecks, RefusalNotes>& prologue, EnteredCard& entered)
    {
        if (DWORD rc = begin(prologue.withContext)) return prologue.refusals(PrologueStep::Begin, rc);
        if (DWORD rc = prologue.arguments()) return rc;
        if (prologue.needs == Needs::Nothing) return SCARD_S_SUCCESS;
        DWORD rc;
        if (prologue.needs == Needs::Record) {
            rc = enter();
            entered.context = m_pContext;
        } else {
            rc = enterCard(entered, prologue.credentials, prologue.records);
        }
        return rc ? prologue.refusals(PrologueStep::Entering, rc) : SCARD_S_SUCCESS;
    }

    PCARD_DATA m_pCardData;
    // A stalled cache lock costs this call one time-out at most; the later calls of this process and of others
    // that find the same holder still stalled go without the cache at once (SharedMemoryCache).
    scframework::cache::CacheCallScope m_cacheScope;
    const wchar_t* m_name;
    EntryLock m_hold;
    // Declared before the section lock: destroyed after it, so the lock order unwinds in reverse.
    std::unique_lock<std::mutex> m_entry;
    std::unique_lock<std::recursive_mutex> m_section;
    CardDataContext* m_pContext = nullptr;
    bool m_bCreated = false;
    const DWORD* m_pAttempts = nullptr;
    bool m_bAttemptsAlways = false;
};

}  // namespace tessel::minidriver
