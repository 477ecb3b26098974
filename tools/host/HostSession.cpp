// The host program's card sessions and the allocator it hands the library, with the output helpers every
// command uses.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/Process.h"
#include "platform/StatusCodes.h"
#include "platform/pcsc/Pcsc.h"
#include "scframework/core/StringUtils.h"
#include "tools/host/HostSession.h"
#include "tools/host/TransactedTable.h"

namespace tessel::host {

namespace pf = scframework::platform;

namespace {

// Guards g_blocks and g_badFrees. g_blocks maps each live block handed to the library to the size
// it asked for, and g_badFrees counts frees of pointers that are not in that map.
std::mutex g_allocMutex;
std::map<void*, size_t> g_blocks;
size_t g_badFrees = 0;

/// Where the library lies when neither --library nor TESSEL_MINIDRIVER names it.
std::string defaultLibrary()
{
    if (const char* env = std::getenv("TESSEL_MINIDRIVER")) return env;
    std::string exe;
    pf::wideToUtf8(pf::processPath(), exe);
    // The file name is cut off and the macro is appended with no separator added, so the macro has
    // to bring its own. A path of /opt/bin/host gives /opt/bin, and a path without a slash gives
    // the current directory.
    const size_t slash = exe.find_last_of("/\\");
    const std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
    return dir + TESSEL_HOST_DEFAULT_LIBRARY;
}

}  // namespace

bool g_verbose = false;
// While this is set, withSession runs card work on it instead of opening a new session.
Session* g_heldSession = nullptr;

LPVOID WINAPI hostAlloc(SIZE_T size)
{
    // A request for zero bytes still gets a one-byte block, so null means only that memory ran
    // out. The block comes zeroed.
    void* p = std::calloc(1, size ? size : 1);
    if (!p) return nullptr;
    std::lock_guard<std::mutex> lock(g_allocMutex);
    g_blocks[p] = size;
    return p;
}

void WINAPI hostFree(LPVOID p)
{
    if (!p) return;
    std::lock_guard<std::mutex> lock(g_allocMutex);
    // A foreign pointer, or one already freed, is not in the map: it is counted for withSession to
    // report.
    if (g_blocks.erase(p) != 1) {
        ++g_badFrees;
        return;  // never free what this host did not hand out
    }
    std::free(p);
}

// Always moves to a new block, even when shrinking. If the allocation fails, null is returned and
// the old block stays valid; a null p makes this a plain allocation.
LPVOID WINAPI hostReAlloc(LPVOID p, SIZE_T size)
{
    void* q = hostAlloc(size);
    if (q && p) {
        size_t old = 0;
        {
            // The lock ends with this scope because hostFree below takes the same non-recursive
            // mutex.
            std::lock_guard<std::mutex> lock(g_allocMutex);
            auto it = g_blocks.find(p);
            if (it != g_blocks.end()) old = it->second;
        }
        // Shrinking from 100 to 40 bytes copies 40; growing from 40 to 100 copies 40 and leaves
        // the rest zero. For an unknown p, old stays 0, so nothing is read from it.
        std::memcpy(q, p, old < size ? old : size);
        hostFree(p);
    }
    return q;
}

std::string hex(const BYTE* data, size_t size)
{
    return scframework::core::bytesToHex(data, size);
}

std::string base64(const BYTE* data, size_t size)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        // Three bytes are packed into 24 bits and read out as four 6-bit indexes. The two bytes 4D
        // 61 give 0x4D6100, indexes 19, 22 and 4, and one pad: TWE=.
        unsigned v = data[i] << 16;
        if (i + 1 < size) v |= data[i + 1] << 8;
        if (i + 2 < size) v |= data[i + 2];
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < size ? table[(v >> 6) & 63] : '=';
        out += i + 2 < size ? table[v & 63] : '=';
    }
    return out;
}

// Returns 1 so that a caller can report and leave in one statement.
int fail(const char* what, DWORD rc)
{
    std::fprintf(stderr, "tessel-host: %s failed: 0x%08X (%s)%s\n", what, static_cast<unsigned>(rc),
                 pf::scardErrorName(rc), rc == SCARD_E_NO_SERVICE ? ": no PC/SC service is running" : "");
    return 1;
}

Session::~Session()
{
    // The library's context goes first, while the card handle it uses is still connected. The
    // m_acquired and handle checks let a session that failed partway through open be destroyed
    // too.
    if (m_acquired && m_card.pfnCardDeleteContext) m_card.pfnCardDeleteContext(&m_card);
    if (m_acquired) untransact(m_card);
    auto& pcsc = pf::pcsc();
    if (m_hCard) pcsc.disconnect(m_hCard, SCARD_LEAVE_CARD);
    if (m_hContext) pcsc.releaseContext(m_hContext);
}

int Session::open(const Options& options)
{
    auto& pcsc = pf::pcsc();
    DWORD rc = static_cast<DWORD>(pcsc.establishContext(SCARD_SCOPE_USER, &m_hContext));
    if (rc) return fail("SCardEstablishContext", rc);
    std::wstring reader = options.reader;
    if (reader.empty()) {
        std::vector<std::wstring> readers;
        rc = static_cast<DWORD>(pcsc.listReaders(m_hContext, readers));
        // An empty list can come with a success code, so a real error code is substituted for the
        // message.
        if (rc || readers.empty()) return fail("SCardListReaders", rc ? rc : SCARD_E_NO_READERS_AVAILABLE);
        reader = readers.front();
    }
    DWORD protocol = 0;
    rc = static_cast<DWORD>(pcsc.connect(m_hContext, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                         &m_hCard, &protocol));
    if (rc) return fail("SCardConnect", rc);
    DWORD state = 0, atrLen = sizeof m_atr;
    rc = static_cast<DWORD>(pcsc.status(m_hCard, nullptr, nullptr, &state, &protocol, m_atr, &atrLen));
    if (rc) return fail("SCardStatus", rc);
    m_atrLen = atrLen;
    m_reader = reader;
    std::string readerName;
    pf::wideToUtf8(reader, readerName);
    note("reader: %s\natr: %s\n", readerName.c_str(), hex(m_atr, m_atrLen).c_str());

    std::vector<std::wstring> cards;
    // Finding no card name is not an error; the session goes on with m_cardName as it was.
    if (pcsc.listCards(m_hContext, m_atr, m_atrLen, cards) == 0 && !cards.empty()) m_cardName = cards.front();
    std::string cardName;
    pf::wideToUtf8(m_cardName, cardName);
    note("card name: %s\n", cardName.c_str());

    return acquire(options, 0);
}

int Session::acquire(const Options& options, DWORD flags)
{
    std::string error;
    const std::string path = options.library.empty() ? defaultLibrary() : options.library;
    m_library = pf::DynamicLibrary::load(path, error);
    if (!m_library) {
        std::fprintf(stderr, "tessel-host: %s\n", error.c_str());
        return 1;
    }
    auto acquireContext = reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(m_library->symbol("CardAcquireContext"));
    if (!acquireContext) {
        std::fprintf(stderr, "tessel-host: %s exports no CardAcquireContext\n", path.c_str());
        return 1;
    }
    // The converted name is kept in a member because m_card points into it, as it does into m_atr,
    // for as long as the context lives.
    pf::wideToUtf16(m_cardName, m_cardNameUtf16);
    m_card = CARD_DATA{};
    // Goes in as the version requested; the note at the end prints the value the library left
    // here.
    m_card.dwVersion = 7;
    m_card.pbAtr = m_atrLen ? m_atr : nullptr;
    m_card.cbAtr = m_atrLen;
    m_card.pwszCardName = m_cardNameUtf16.data();
    m_card.pfnCspAlloc = hostAlloc;
    m_card.pfnCspReAlloc = hostReAlloc;
    m_card.pfnCspFree = hostFree;
    m_card.hSCardCtx = m_hContext;
    m_card.hScard = m_hCard;
    DWORD rc = 0;
    {
        // The scope ends this transaction before the result is handled and the table is passed to
        // transactTable.
        CardTransaction transaction(m_hCard);
        rc = acquireContext(&m_card, flags);
    }
    if (rc) return fail("CardAcquireContext", rc);
    m_acquired = true;
    transactTable(m_card);
    note("CardAcquireContext: negotiated version %u\n", static_cast<unsigned>(m_card.dwVersion));
    return 0;
}

// Renews the connection without resetting the card. The handle stays the same, so m_card needs no
// update.
int Session::reconnect()
{
    DWORD protocol = 0;
    const DWORD rc = static_cast<DWORD>(pf::pcsc().reconnect(
        m_hCard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol));
    if (rc) return fail("SCardReconnect", rc);
    return status();
}

// Connects anew before dropping the old handle, so a failed connect leaves the session usable.
// m_card must get the new handle too, or the library would go on using the closed one.
int Session::newHandle()
{
    auto& pcsc = pf::pcsc();
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const DWORD rc = static_cast<DWORD>(pcsc.connect(m_hContext, m_reader, SCARD_SHARE_SHARED,
                                                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol));
    if (rc) return fail("SCardConnect", rc);
    pcsc.disconnect(m_hCard, SCARD_LEAVE_CARD);
    m_hCard = card;
    m_card.hScard = card;
    return status();
}

int Session::status()
{
    BYTE atr[36];
    DWORD state = 0, protocol = 0, atrLen = sizeof atr;
    const DWORD rc = static_cast<DWORD>(pf::pcsc().status(m_hCard, nullptr, nullptr, &state, &protocol, atr, &atrLen));
    if (rc) return fail("SCardStatus", rc);
    std::printf("card handle: ATR %s\n", hex(atr, atrLen).c_str());
    return 0;
}

int withSession(const Options& options, bool noCard, const std::function<int(Session&)>& work)
{
    // A held session outlives this call and its blocks are still in use, so the allocator check
    // below is skipped.
    if (!noCard && g_heldSession) return work(*g_heldSession);
    int rc = 0;
    {
        // The inner scope destroys the session before the blocks are counted; otherwise memory
        // that the library frees in CardDeleteContext would show up as left over.
        Session session;
        rc = noCard ? session.openNoCard(options) : session.open(options);
        if (rc == 0) rc = work(session);
    }
    std::lock_guard<std::mutex> lock(g_allocMutex);
    if (!g_blocks.empty() || g_badFrees) {
        std::fprintf(stderr, "tessel-host: allocator: %zu blocks left, %zu bad frees\n", g_blocks.size(), g_badFrees);
        // Allocator trouble turns a success into 1 but does not replace an earlier failure code.
        if (rc == 0) rc = 1;
    }
    return rc;
}

int withCard(const Options& options, const std::function<int(CARD_DATA&)>& work)
{
    return withSession(options, false, [&](Session& session) { return work(session.card()); });
}

}  // namespace tessel::host
