// tessel-host: plays the Windows smart-card providers. It loads the minidriver library by path, connects
// to the card in a reader through PC/SC, fills a version-7 CARD_DATA and drives its function table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "platform/Console.h"
#include "platform/DynamicLibrary.h"
#include "platform/Minidriver.h"
#include "platform/Process.h"
#include "platform/StatusCodes.h"
#include "platform/Text.h"
#include "platform/VersionInfo.h"
#include "platform/pcsc/Pcsc.h"
#include "scframework/core/StringUtils.h"
#include "tools/host/TransactedTable.h"

namespace {

namespace pf = scframework::platform;

// ---- the host's allocator: every block is counted and checked --------------------------------------------

std::mutex g_allocMutex;
std::map<void*, size_t> g_blocks;
size_t g_badFrees = 0;

LPVOID WINAPI hostAlloc(SIZE_T size)
{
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
    if (g_blocks.erase(p) != 1) {
        ++g_badFrees;
        return;  // never free what this host did not hand out
    }
    std::free(p);
}

LPVOID WINAPI hostReAlloc(LPVOID p, SIZE_T size)
{
    void* q = hostAlloc(size);
    if (q && p) {
        size_t old = 0;
        {
            std::lock_guard<std::mutex> lock(g_allocMutex);
            auto it = g_blocks.find(p);
            if (it != g_blocks.end()) old = it->second;
        }
        std::memcpy(q, p, old < size ? old : size);
        hostFree(p);
    }
    return q;
}

// ---- output helpers ---------------------------------------------------------------------------------------

std::string hex(const BYTE* data, size_t size)
{
    return scframework::core::bytesToHex(data, size);
}

std::string base64(const BYTE* data, size_t size)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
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

int fail(const char* what, DWORD rc)
{
    std::fprintf(stderr, "tessel-host: %s failed: 0x%08X (%s)%s\n", what, static_cast<unsigned>(rc),
                 pf::scardErrorName(rc), rc == SCARD_E_NO_SERVICE ? ": no PC/SC service is running" : "");
    return 1;
}

// What the host found on its way to the card (reader, ATR, card name, negotiated version): standard
// error, and only with --verbose, so that standard output holds the command's result alone.
bool g_verbose = false;

template <class... Args>
void note(const char* format, Args... args)
{
    if (g_verbose) std::fprintf(stderr, format, args...);
}

// An access condition given by its name (as the minidriver interface names it) or its number.
struct NamedCondition
{
    const char* name;
    DWORD value;
};

const NamedCondition kFileConditions[] = {
    {"InvalidAc", InvalidAc},
    {"EveryoneReadUserWriteAc", EveryoneReadUserWriteAc},
    {"UserWriteExecuteAc", UserWriteExecuteAc},
    {"EveryoneReadAdminWriteAc", EveryoneReadAdminWriteAc},
    {"UnknownAc", UnknownAc},
    {"UserReadWriteAc", UserReadWriteAc},
    {"AdminReadWriteAc", AdminReadWriteAc},
};
const NamedCondition kDirectoryConditions[] = {
    {"InvalidDirAc", InvalidDirAc},
    {"UserCreateDeleteDirAc", UserCreateDeleteDirAc},
    {"AdminCreateDeleteDirAc", AdminCreateDeleteDirAc},
};

template <size_t N>
bool parseCondition(const char* text, const NamedCondition (&known)[N], DWORD& out)
{
    for (const NamedCondition& c : known) {
        if (std::strcmp(text, c.name) == 0) {
            out = c.value;
            return true;
        }
    }
    // A number: decimal digits only, and one of the known values.
    if (!*text || std::strspn(text, "0123456789") != std::strlen(text) || std::strlen(text) > 3) return false;
    const unsigned long value = std::strtoul(text, nullptr, 10);
    for (const NamedCondition& c : known) {
        if (c.value == value) {
            out = c.value;
            return true;
        }
    }
    return false;
}

template <size_t N>
int badCondition(const char* text, const NamedCondition (&known)[N])
{
    std::string names;
    for (const NamedCondition& c : known)
        names += (names.empty() ? "" : ", ") + std::string(c.name) + " (" + std::to_string(c.value) + ")";
    std::fprintf(stderr, "tessel-host: '%s' is not an access condition; known: %s\n", text, names.c_str());
    return 2;
}

// ---- options ------------------------------------------------------------------------------------------------

struct Options
{
    std::string library;
    std::wstring reader;
};

std::string defaultLibrary()
{
    if (const char* env = std::getenv("TESSEL_MINIDRIVER")) return env;
    std::string exe;
    pf::wideToUtf8(pf::processPath(), exe);
    const size_t slash = exe.find_last_of("/\\");
    const std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
    return dir + TESSEL_HOST_DEFAULT_LIBRARY;
}

// ---- a card session: PC/SC handles, the library and its CARD_DATA ------------------------------------------

class Session
{
public:
    ~Session()
    {
        if (m_acquired && m_card.pfnCardDeleteContext) m_card.pfnCardDeleteContext(&m_card);
        if (m_acquired) tessel::host::untransact(m_card);
        auto& pcsc = pf::pcsc();
        if (m_hCard) pcsc.disconnect(m_hCard, SCARD_LEAVE_CARD);
        if (m_hContext) pcsc.releaseContext(m_hContext);
    }

    int open(const Options& options)
    {
        auto& pcsc = pf::pcsc();
        DWORD rc = static_cast<DWORD>(pcsc.establishContext(SCARD_SCOPE_USER, &m_hContext));
        if (rc) return fail("SCardEstablishContext", rc);
        std::wstring reader = options.reader;
        if (reader.empty()) {
            std::vector<std::wstring> readers;
            rc = static_cast<DWORD>(pcsc.listReaders(m_hContext, readers));
            if (rc || readers.empty()) return fail("SCardListReaders", rc ? rc : SCARD_E_NO_READERS_AVAILABLE);
            reader = readers.front();
        }
        DWORD protocol = 0;
        rc = static_cast<DWORD>(pcsc.connect(m_hContext, reader, SCARD_SHARE_SHARED,
                                             SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &m_hCard, &protocol));
        if (rc) return fail("SCardConnect", rc);
        DWORD state = 0, atrLen = sizeof m_atr;
        rc = static_cast<DWORD>(pcsc.status(m_hCard, nullptr, nullptr, &state, &protocol, m_atr, &atrLen));
        if (rc) return fail("SCardStatus", rc);
        m_atrLen = atrLen;
        std::string readerName;
        pf::wideToUtf8(reader, readerName);
        note("reader: %s\natr: %s\n", readerName.c_str(), hex(m_atr, m_atrLen).c_str());

        std::vector<std::wstring> cards;
        if (pcsc.listCards(m_hContext, m_atr, m_atrLen, cards) == 0 && !cards.empty()) m_cardName = cards.front();
        std::string cardName;
        pf::wideToUtf8(m_cardName, cardName);
        note("card name: %s\n", cardName.c_str());

        return acquire(options, 0);
    }

    /// A context without reader or card (no-card mode): the server side of a shared-key establishment.
    int openNoCard(const Options& options) { return acquire(options, CARD_SECURE_KEY_INJECTION_NO_CARD_MODE); }

    /// An export of the loaded library besides CardAcquireContext, or null.
    void* symbol(const char* name) const { return m_library ? m_library->symbol(name) : nullptr; }

    CARD_DATA& card() { return m_card; }

private:
    int acquire(const Options& options, DWORD flags)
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
        pf::wideToUtf16(m_cardName, m_cardNameUtf16);
        m_card = CARD_DATA{};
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
            tessel::host::CardTransaction transaction(m_hCard);
            rc = acquireContext(&m_card, flags);
        }
        if (rc) return fail("CardAcquireContext", rc);
        m_acquired = true;
        tessel::host::transactTable(m_card);
        note("CardAcquireContext: negotiated version %u\n", static_cast<unsigned>(m_card.dwVersion));
        return 0;
    }

    SCARDCONTEXT m_hContext = 0;
    SCARDHANDLE m_hCard = 0;
    BYTE m_atr[36] = {};
    DWORD m_atrLen = 0;
    std::wstring m_cardName = L"Varesk eID Device";
    pf::WString m_cardNameUtf16;
    std::unique_ptr<pf::DynamicLibrary> m_library;
    CARD_DATA m_card{};
    bool m_acquired = false;
};

// Splits "dir/file" into its parts; a name without '/' is in the root.
void splitPath(const std::string& path, std::string& dir, std::string& file)
{
    const size_t slash = path.find('/');
    dir = slash == std::string::npos ? "" : path.substr(0, slash);
    file = slash == std::string::npos ? path : path.substr(slash + 1);
}

char* orNull(std::string& s)
{
    return s.empty() ? nullptr : s.data();
}

int listFiles(CARD_DATA& cd, std::string dir)
{
    LPSTR names = nullptr;
    DWORD size = 0;
    DWORD rc = cd.pfnCardEnumFiles(&cd, orNull(dir), &names, &size, 0);
    if (rc) return fail("CardEnumFiles", rc);
    for (DWORD pos = 0; pos < size && names[pos];) {
        const std::string name(names + pos);
        std::printf("%s%s%s\n", dir.c_str(), dir.empty() ? "" : "/", name.c_str());
        pos += static_cast<DWORD>(name.size()) + 1;
    }
    hostFree(names);
    return 0;
}

/// The records of a container map file (86 bytes each: the name in 40 UTF-16 characters, the flags, a reserved
/// byte, the signature and the key-exchange key sizes), one line for each record in use; the empty ones counted.
void printContainerMap(const BYTE* data, DWORD size)
{
    constexpr DWORD kRecord = 86;
    if (size % kRecord != 0) {
        std::printf("  (not a container map: %u bytes are no whole number of records)\n", static_cast<unsigned>(size));
        return;
    }
    unsigned empty = 0;
    for (DWORD i = 0; i < size / kRecord; ++i) {
        const BYTE* record = data + i * kRecord;
        const bool used = std::any_of(record, record + kRecord, [](BYTE b) { return b != 0; });
        if (!used) {
            ++empty;
            continue;
        }
        std::u16string wide;
        for (size_t c = 0; c < 40 && (record[2 * c] || record[2 * c + 1]); ++c)
            wide.push_back(static_cast<char16_t>(record[2 * c] | record[2 * c + 1] << 8));
        std::string name;
        if (!pf::utf16ToUtf8(pf::WString(wide.begin(), wide.end()), name)) name = "(not UTF-16)";
        const BYTE flags = record[80];
        const unsigned signature = record[82] | record[83] << 8, exchange = record[84] | record[85] << 8;
        std::printf("  record %02u: \"%s\", flags 0x%02X (%s%s), signature key %u bits, key-exchange key %u bits\n",
                    static_cast<unsigned>(i), name.c_str(), flags, (flags & 1) ? "valid" : "not valid",
                    (flags & 2) ? ", default" : "", signature, exchange);
    }
    std::printf("  %u empty records\n", empty);
}

int readFile(CARD_DATA& cd, const std::string& path)
{
    std::string dir, file;
    splitPath(path, dir, file);
    PBYTE data = nullptr;
    DWORD size = 0;
    DWORD rc = cd.pfnCardReadFile(&cd, orNull(dir), file.data(), 0, &data, &size);
    if (rc) return fail("CardReadFile", rc);
    std::printf("%s (%u bytes): %s\n", path.c_str(), static_cast<unsigned>(size), hex(data, size).c_str());
    if (dir == "mscp" && file == "cmapfile") printContainerMap(data, size);
    // Certificate files of the container directory are printed as PEM when they hold plain DER.
    const bool certificate = dir == "mscp" && (file.rfind("ksc", 0) == 0 || file.rfind("kxc", 0) == 0);
    if (certificate && size > 0 && data[0] == 0x30) {
        const std::string b64 = base64(data, size);
        std::printf("-----BEGIN CERTIFICATE-----\n");
        for (size_t i = 0; i < b64.size(); i += 64) std::printf("%s\n", b64.substr(i, 64).c_str());
        std::printf("-----END CERTIFICATE-----\n");
    }
    // The root store is a PKCS #7 of certificates (openssl pkcs7 -print_certs reads it).
    if (dir == "mscp" && file == "msroots" && size > 0 && data[0] == 0x30) {
        const std::string b64 = base64(data, size);
        std::printf("-----BEGIN PKCS7-----\n");
        for (size_t i = 0; i < b64.size(); i += 64) std::printf("%s\n", b64.substr(i, 64).c_str());
        std::printf("-----END PKCS7-----\n");
    }
    hostFree(data);
    return 0;
}

int fileInfo(CARD_DATA& cd, const std::string& path)
{
    std::string dir, file;
    splitPath(path, dir, file);
    CARD_FILE_INFO info{};
    info.dwVersion = CARD_FILE_INFO_CURRENT_VERSION;
    DWORD rc = cd.pfnCardGetFileInfo(&cd, orNull(dir), file.data(), &info);
    if (rc) return fail("CardGetFileInfo", rc);
    std::printf("%s: %u bytes, access condition %u\n", path.c_str(), static_cast<unsigned>(info.cbFileSize),
                static_cast<unsigned>(info.AccessCondition));
    return 0;
}

// ---- commands ----------------------------------------------------------------------------------------------

int banner(const Options&, int, char**)
{
    const pf::BuildVersion& v = pf::buildVersion();
    std::printf("%s %s (file version %s)\n", v.productName, v.productVersion, v.fileVersion);
    return 0;
}

int version(const Options&, int, char**)
{
    std::printf("%s\n", pf::buildVersion().productVersion);
    return 0;
}

int readers(const Options&, int, char**)
{
    auto& pcsc = pf::pcsc();
    SCARDCONTEXT ctx = 0;
    DWORD rc = static_cast<DWORD>(pcsc.establishContext(SCARD_SCOPE_USER, &ctx));
    if (rc) return fail("SCardEstablishContext", rc);
    std::vector<std::wstring> names;
    rc = static_cast<DWORD>(pcsc.listReaders(ctx, names));
    if (rc) {
        pcsc.releaseContext(ctx);
        return fail("SCardListReaders", rc);
    }
    for (const std::wstring& name : names) {
        std::string narrow;
        pf::wideToUtf8(name, narrow);
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        std::string atrText = "no card";
        if (pcsc.connect(ctx, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) == 0) {
            BYTE atr[36];
            DWORD atrLen = sizeof atr, state = 0;
            if (pcsc.status(card, nullptr, nullptr, &state, &protocol, atr, &atrLen) == 0)
                atrText = "ATR " + hex(atr, atrLen) + (protocol == SCARD_PROTOCOL_T0 ? " (T=0)" : " (T=1)");
            pcsc.disconnect(card, SCARD_LEAVE_CARD);
        }
        std::printf("%s: %s\n", narrow.c_str(), atrText.c_str());
    }
    pcsc.releaseContext(ctx);
    return 0;
}

/// Runs the work in a context on the card (or, with `noCard`, in one of no-card mode), then checks that the
/// library gave back every block of the host's allocator.
int withSession(const Options& options, bool noCard, const std::function<int(Session&)>& work)
{
    int rc = 0;
    {
        Session session;
        rc = noCard ? session.openNoCard(options) : session.open(options);
        if (rc == 0) rc = work(session);
    }
    std::lock_guard<std::mutex> lock(g_allocMutex);
    if (!g_blocks.empty() || g_badFrees) {
        std::fprintf(stderr, "tessel-host: allocator: %zu blocks left, %zu bad frees\n", g_blocks.size(), g_badFrees);
        if (rc == 0) rc = 1;
    }
    return rc;
}

int withCard(const Options& options, const std::function<int(CARD_DATA&)>& work)
{
    return withSession(options, false, [&](Session& session) { return work(session.card()); });
}

int ls(const Options& o, int argc, char** argv)
{
    return withCard(o, [&](CARD_DATA& cd) { return listFiles(cd, argc > 0 ? argv[0] : ""); });
}
int cat(const Options& o, int argc, char** argv)
{
    if (argc < 1) return 2;
    return withCard(o, [&](CARD_DATA& cd) { return readFile(cd, argv[0]); });
}
int info(const Options& o, int argc, char** argv)
{
    if (argc < 1) return 2;
    return withCard(o, [&](CARD_DATA& cd) { return fileInfo(cd, argv[0]); });
}
// The file commands change the card after the user PIN when one is given (--pin or --pin-stdin), as the key
// commands do; they are defined with the PIN commands.
int write(const Options& o, int argc, char** argv);
int mkfile(const Options& o, int argc, char** argv);
int rm(const Options& o, int argc, char** argv);
int mkdir(const Options& o, int argc, char** argv);
int rmdir(const Options& o, int argc, char** argv);

// ---- PINs and keys ------------------------------------------------------------------------------------------

// Options of the PIN and key commands, taken out of the argument list: "--name value" or "--flag".
struct CommandOptions
{
    std::map<std::string, std::string> values;
    std::vector<std::string> flags;
    std::vector<std::string> positional;
    bool has(const std::string& f) const { return std::find(flags.begin(), flags.end(), f) != flags.end(); }
    std::string get(const std::string& name, const std::string& fallback = "") const
    {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
};

CommandOptions parseCommandOptions(int argc, char** argv)
{
    static const char* const kFlags[] = {"--pin-stdin", "--pss",     "--raw",    "--secret-as-key", "--by-role",
                                         "--by-pin-id", "--pin-pad", "--silent", "--existing"};
    CommandOptions o;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            o.positional.push_back(a);
            continue;
        }
        if (std::find(std::begin(kFlags), std::end(kFlags), a) != std::end(kFlags)) {
            o.flags.push_back(a);
        } else if (i + 1 < argc) {
            o.values[a] = argv[++i];
        } else {
            o.flags.push_back(a);
        }
    }
    return o;
}

void wipe(std::string& s)
{
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

/// A PIN from the option (--pin), from the first line of standard input (--pin-stdin), or from a prompt
/// without echo. Empty when none could be read.
std::string obtainPin(const CommandOptions& o, const char* option, const char* prompt)
{
    std::string pin = o.get(option);
    if (!pin.empty()) return pin;
    if (std::string(option) == "--pin" && o.has("--pin-stdin")) {
        std::getline(std::cin, pin);
        if (!pin.empty() && pin.back() == '\r') pin.pop_back();
        return pin;
    }
    if (!pf::readSecretLine(prompt, pin)) {
        std::fprintf(stderr, "tessel-host: no PIN: give %s, --pin-stdin or run on a terminal\n", option);
        pin.clear();
    }
    return pin;
}

int pinFailure(const char* what, DWORD rc, DWORD tries)
{
    if (rc == SCARD_W_WRONG_CHV && tries != 0xFFFFFFFFu)
        std::fprintf(stderr, "tessel-host: wrong PIN, %u tries left\n", static_cast<unsigned>(tries));
    else if (rc == SCARD_W_CHV_BLOCKED)
        std::fprintf(stderr, "tessel-host: the PIN is blocked\n");
    return fail(what, rc);
}

/// Verifies a PIN by id with CardAuthenticateEx.
int verifyPin(CARD_DATA& cd, DWORD pinId, std::string pin)
{
    DWORD tries = 0xFFFFFFFFu;
    const DWORD rc = cd.pfnCardAuthenticateEx(&cd, pinId, 0, reinterpret_cast<PBYTE>(pin.data()),
                                              static_cast<DWORD>(pin.size()), nullptr, nullptr, &tries);
    wipe(pin);
    return rc ? pinFailure("CardAuthenticateEx", rc, tries) : 0;
}

int verifyForKey(CARD_DATA& cd, const CommandOptions& o, std::string& pin);

/// The PIN a file command is to verify first: --pin, the first line of standard input with --pin-stdin, or none
/// (the command then runs without it). False when --pin-stdin gave no PIN.
bool filePin(const CommandOptions& o, std::string& pin)
{
    pin.clear();
    if (!o.values.count("--pin") && !o.has("--pin-stdin")) return true;
    pin = obtainPin(o, "--pin", "PIN: ");
    return !pin.empty();
}

/// Runs a file command in a context on the card, after verifying the PIN (the user PIN, or the one --pin-id names)
/// when one was given; the verification is dropped again at the end.
int withFilePin(const Options& opt, const CommandOptions& o, std::string& pin,
                const std::function<int(CARD_DATA&)>& work)
{
    return withCard(opt, [&](CARD_DATA& cd) {
        if (pin.empty()) return work(cd);
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        const int rc = work(cd);
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        return rc;
    });
}

int write(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    if (o.positional.size() < 2) return 2;
    std::vector<BYTE> data;
    if (!scframework::core::parseHexText(o.positional[1], data)) {
        std::fprintf(stderr, "tessel-host: '%s' is not hexadecimal\n", o.positional[1].c_str());
        return 2;
    }
    std::string pin;
    if (!filePin(o, pin)) return 2;
    return withFilePin(opt, o, pin, [&](CARD_DATA& cd) {
        std::string dir, file;
        splitPath(o.positional[0], dir, file);
        DWORD rc = cd.pfnCardWriteFile(&cd, orNull(dir), file.data(), 0, data.data(), static_cast<DWORD>(data.size()));
        return rc ? fail("CardWriteFile", rc) : 0;
    });
}

int mkfile(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    if (o.positional.empty()) return 2;
    DWORD ac = EveryoneReadUserWriteAc;
    if (o.positional.size() > 1 && !parseCondition(o.positional[1].c_str(), kFileConditions, ac))
        return badCondition(o.positional[1].c_str(), kFileConditions);
    std::string pin;
    if (!filePin(o, pin)) return 2;
    return withFilePin(opt, o, pin, [&](CARD_DATA& cd) {
        std::string dir, file;
        splitPath(o.positional[0], dir, file);
        DWORD rc = cd.pfnCardCreateFile(&cd, orNull(dir), file.data(), 0, static_cast<CARD_FILE_ACCESS_CONDITION>(ac));
        return rc ? fail("CardCreateFile", rc) : 0;
    });
}

int rm(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    if (o.positional.empty()) return 2;
    std::string pin;
    if (!filePin(o, pin)) return 2;
    return withFilePin(opt, o, pin, [&](CARD_DATA& cd) {
        std::string dir, file;
        splitPath(o.positional[0], dir, file);
        DWORD rc = cd.pfnCardDeleteFile(&cd, orNull(dir), file.data(), 0);
        return rc ? fail("CardDeleteFile", rc) : 0;
    });
}

int mkdir(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    if (o.positional.empty()) return 2;
    DWORD ac = UserCreateDeleteDirAc;
    if (o.positional.size() > 1 && !parseCondition(o.positional[1].c_str(), kDirectoryConditions, ac))
        return badCondition(o.positional[1].c_str(), kDirectoryConditions);
    std::string pin;
    if (!filePin(o, pin)) return 2;
    return withFilePin(opt, o, pin, [&](CARD_DATA& cd) {
        std::string dir = o.positional[0];
        DWORD rc = cd.pfnCardCreateDirectory(&cd, dir.data(), static_cast<CARD_DIRECTORY_ACCESS_CONDITION>(ac));
        return rc ? fail("CardCreateDirectory", rc) : 0;
    });
}

int rmdir(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    if (o.positional.empty()) return 2;
    std::string pin;
    if (!filePin(o, pin)) return 2;
    return withFilePin(opt, o, pin, [&](CARD_DATA& cd) {
        std::string dir = o.positional[0];
        DWORD rc = cd.pfnCardDeleteDirectory(&cd, dir.data());
        return rc ? fail("CardDeleteDirectory", rc) : 0;
    });
}

bool parseHexOption(const std::string& text, std::vector<BYTE>& out)
{
    return !text.empty() && scframework::core::parseHexText(text, out);
}

/// The administrator's answer to a card challenge: the challenge encrypted with the 24-byte triple-DES key
/// (ECB), as the minidriver interface describes the administrator key.
/// With a PIN id the challenge comes from CardGetChallengeEx, else from CardGetChallenge.
bool answerChallenge(CARD_DATA& cd, const std::vector<BYTE>& key, std::vector<BYTE>& response, DWORD& rc,
                     DWORD pinId = 0)
{
    PBYTE challenge = nullptr;
    DWORD size = 0;
    rc = pinId ? cd.pfnCardGetChallengeEx(&cd, pinId, &challenge, &size, 0)
               : cd.pfnCardGetChallenge(&cd, &challenge, &size);
    if (rc) return false;
    response.assign(size + 16, 0);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok = key.size() == 24 && ctx &&
                    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, response.data(), &n, challenge, static_cast<int>(size)) == 1 &&
                    EVP_EncryptFinal_ex(ctx, response.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    hostFree(challenge);
    response.resize(ok ? static_cast<size_t>(n + m) : 0);
    if (!ok) rc = SCARD_E_INVALID_PARAMETER;
    return ok;
}

DWORD pinIdArgument(const CommandOptions& o, size_t index, DWORD fallback)
{
    if (o.positional.size() <= index) return fallback;
    const std::string& t = o.positional[index];
    if (t == "user") return 1;
    if (t == "admin") return 2;
    if (t.size() == 1 && t[0] >= '1' && t[0] <= '7') return static_cast<DWORD>(t[0] - '0');
    return 0;
}

/// A verification, change or unblock on the reader's PIN pad: the library is given no PIN (and shows its own
/// prompt unless --silent asks for a silent context).
int onPinPad(const Options& opt, const CommandOptions& o, DWORD flags, DWORD authenticating, DWORD target)
{
    return withCard(opt, [&](CARD_DATA& cd) {
        DWORD tries = 0xFFFFFFFFu;
        if (flags == 0) {
            const DWORD rc = cd.pfnCardAuthenticateEx(&cd, target, o.has("--silent") ? CARD_PIN_SILENT_CONTEXT : 0,
                                                      nullptr, 0, nullptr, nullptr, &tries);
            if (rc) return pinFailure("CardAuthenticateEx", rc, tries);
            std::printf("PIN %u verified on the PIN pad\n", static_cast<unsigned>(target));
            return 0;
        }
        const DWORD rc =
            cd.pfnCardChangeAuthenticatorEx(&cd, flags, authenticating, nullptr, 0, target, nullptr, 0, 0, &tries);
        if (rc) return pinFailure("CardChangeAuthenticatorEx", rc, tries);
        std::printf("PIN %u %s on the PIN pad\n", static_cast<unsigned>(target),
                    flags == PIN_CHANGE_FLAG_UNBLOCK ? "unblocked" : "changed");
        return 0;
    });
}

int verify(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const DWORD pinId = pinIdArgument(o, 0, 1);
    if (!pinId) return 2;
    if (o.has("--pin-pad")) return onPinPad(opt, o, 0, pinId, pinId);
    if (pinId == 2) {
        std::vector<BYTE> key;
        if (!parseHexOption(o.get("--admin-key"), key)) {
            std::fprintf(stderr, "tessel-host: the administrator answers a challenge: give --admin-key HEX\n");
            return 2;
        }
        if (o.has("--by-pin-id")) {
            // By PIN id: CardGetChallengeEx, CardAuthenticateEx with the answer, CardDeauthenticateEx.
            return withCard(opt, [&](CARD_DATA& cd) {
                std::vector<BYTE> response;
                DWORD rc = 0, tries = 0xFFFFFFFFu;
                if (!answerChallenge(cd, key, response, rc, 2)) return fail("CardGetChallengeEx", rc);
                rc = cd.pfnCardAuthenticateEx(&cd, 2, 0, response.data(), static_cast<DWORD>(response.size()), nullptr,
                                              nullptr, &tries);
                if (rc) return pinFailure("CardAuthenticateEx", rc, tries);
                const DWORD off = cd.pfnCardDeauthenticateEx(&cd, 1u << 2, 0);
                std::printf("administrator authenticated%s\n", off ? "" : ", then deauthenticated");
                return 0;
            });
        }
        return withCard(opt, [&](CARD_DATA& cd) {
            std::vector<BYTE> response;
            DWORD rc = 0, tries = 0xFFFFFFFFu;
            if (!answerChallenge(cd, key, response, rc)) return fail("CardGetChallenge", rc);
            rc = cd.pfnCardAuthenticateChallenge(&cd, response.data(), static_cast<DWORD>(response.size()), &tries);
            if (rc) return pinFailure("CardAuthenticateChallenge", rc, tries);
            std::printf("administrator authenticated\n");
            return 0;
        });
    }
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    if (o.has("--by-role")) {
        // The user role's own functions: CardAuthenticatePin and CardDeauthenticate.
        if (pinId != 1) return 2;
        return withCard(opt, [&](CARD_DATA& cd) {
            WCHAR user[] = {'u', 's', 'e', 'r', 0};
            DWORD tries = 0xFFFFFFFFu;
            const DWORD rc = cd.pfnCardAuthenticatePin(&cd, user, reinterpret_cast<PBYTE>(pin.data()),
                                                       static_cast<DWORD>(pin.size()), &tries);
            wipe(pin);
            if (rc) return pinFailure("CardAuthenticatePin", rc, tries);
            const DWORD off = cd.pfnCardDeauthenticate(&cd, user, 0);
            std::printf("user PIN verified%s\n", off ? "" : ", then deauthenticated");
            return 0;
        });
    }
    return withCard(opt, [&](CARD_DATA& cd) {
        const int rc = verifyPin(cd, pinId, pin);
        wipe(pin);
        if (rc == 0) {
            const DWORD off = cd.pfnCardDeauthenticateEx(&cd, 1u << pinId, 0);
            std::printf("PIN %u verified%s\n", static_cast<unsigned>(pinId), off ? "" : ", then deauthenticated");
        }
        return rc;
    });
}

// Presents a session PIN instead of the PIN; the result code, 0 when the library accepted it.
DWORD presentSessionPin(CARD_DATA& cd, DWORD pinId, std::vector<BYTE> blob)
{
    DWORD tries = 0xFFFFFFFFu;
    return cd.pfnCardAuthenticateEx(&cd, pinId, CARD_AUTHENTICATE_SESSION_PIN, blob.data(),
                                    static_cast<DWORD>(blob.size()), nullptr, nullptr, &tries);
}

/// One line for a session PIN presented: "accepted" or "refused (code)". True when the outcome is as wanted.
bool reportSessionPin(const char* when, DWORD rc, bool wanted)
{
    if (rc == 0)
        std::printf("%s: session PIN accepted\n", when);
    else
        std::printf("%s: session PIN refused (%s)\n", when, pf::scardErrorName(rc));
    return (rc == 0) == wanted;
}

// Session PINs of the minidriver interface, in one card context (a session PIN is good only in the context
// that issued it): the PIN verified with the generate flag, then the session PIN presented in place of the
// PIN, as it is, altered, after a reset of the card (the card's security state decides, so it counts again
// once the PIN is verified anew), and after deauthentication. Fails when any outcome is not the expected one.
int sessionPin(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const DWORD pinId = pinIdArgument(o, 0, 1);
    if (!pinId || pinId == 2) return 2;
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        DWORD tries = 0xFFFFFFFFu;
        PBYTE issued = nullptr;
        DWORD issuedSize = 0;
        std::vector<BYTE> copy(pin.begin(), pin.end());
        wipe(pin);
        DWORD rc = cd.pfnCardAuthenticateEx(&cd, pinId, CARD_AUTHENTICATE_GENERATE_SESSION_PIN, copy.data(),
                                            static_cast<DWORD>(copy.size()), &issued, &issuedSize, &tries);
        if (rc) {
            std::fill(copy.begin(), copy.end(), 0);
            return pinFailure("CardAuthenticateEx (session PIN)", rc, tries);
        }
        const std::vector<BYTE> blob(issued, issued + issuedSize);
        hostFree(issued);
        std::printf("session PIN for PIN %u: %u bytes\n", static_cast<unsigned>(pinId),
                    static_cast<unsigned>(blob.size()));
        bool expected = reportSessionPin("as issued", presentSessionPin(cd, pinId, blob), true);
        std::vector<BYTE> altered = blob;
        altered[altered.size() / 2] ^= 0x01;
        expected &= reportSessionPin("altered", presentSessionPin(cd, pinId, altered), false);
        expected &= reportSessionPin("another PIN's", presentSessionPin(cd, pinId == 1 ? 3 : 1, blob), false);

        // A reset clears the card's security state: the session PIN no longer stands for a verification.
        DWORD protocol = 0;
        rc = static_cast<DWORD>(pf::pcsc().reconnect(
            cd.hScard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol));
        if (rc) {
            std::fill(copy.begin(), copy.end(), 0);
            return fail("SCardReconnect", rc);
        }
        expected &= reportSessionPin("after a card reset", presentSessionPin(cd, pinId, blob), false);
        rc = cd.pfnCardAuthenticateEx(&cd, pinId, 0, copy.data(), static_cast<DWORD>(copy.size()), nullptr, nullptr,
                                      &tries);
        std::fill(copy.begin(), copy.end(), 0);
        if (rc) return pinFailure("CardAuthenticateEx", rc, tries);
        expected &= reportSessionPin("verified again", presentSessionPin(cd, pinId, blob), true);
        rc = cd.pfnCardDeauthenticateEx(&cd, 1u << pinId, 0);
        if (rc) return fail("CardDeauthenticateEx", rc);
        expected &= reportSessionPin("after deauthentication", presentSessionPin(cd, pinId, blob), false);
        return expected ? 0 : 1;
    });
}

int change(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const DWORD pinId = pinIdArgument(o, 0, 1);
    if (!pinId || pinId == 2) return 2;
    if (o.has("--pin-pad")) return onPinPad(opt, o, PIN_CHANGE_FLAG_CHANGEPIN, pinId, pinId);
    std::string current = obtainPin(o, "--pin", "Current PIN: ");
    if (current.empty()) return 2;
    std::string fresh = obtainPin(o, "--new-pin", "New PIN: ");
    if (fresh.empty()) return 2;
    const bool byRole = o.has("--by-role");
    if (byRole && pinId != 1) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        DWORD tries = 0xFFFFFFFFu;
        WCHAR user[] = {'u', 's', 'e', 'r', 0};
        const DWORD rc = byRole ? cd.pfnCardChangeAuthenticator(
                                      &cd, user, reinterpret_cast<PBYTE>(current.data()),
                                      static_cast<DWORD>(current.size()), reinterpret_cast<PBYTE>(fresh.data()),
                                      static_cast<DWORD>(fresh.size()), 0, CARD_AUTHENTICATE_PIN_PIN, &tries)
                                : cd.pfnCardChangeAuthenticatorEx(
                                      &cd, PIN_CHANGE_FLAG_CHANGEPIN, pinId, reinterpret_cast<PBYTE>(current.data()),
                                      static_cast<DWORD>(current.size()), pinId, reinterpret_cast<PBYTE>(fresh.data()),
                                      static_cast<DWORD>(fresh.size()), 0, &tries);
        wipe(current);
        wipe(fresh);
        if (rc) return pinFailure(byRole ? "CardChangeAuthenticator" : "CardChangeAuthenticatorEx", rc, tries);
        std::printf("PIN %u changed\n", static_cast<unsigned>(pinId));
        return 0;
    });
}

int unblock(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const DWORD target = pinIdArgument(o, 0, 1);
    if (!target) return 2;
    if (o.has("--pin-pad"))
        return onPinPad(opt, o, PIN_CHANGE_FLAG_UNBLOCK,
                        static_cast<DWORD>(std::strtoul(o.get("--by", "3").c_str(), nullptr, 10)), target);
    std::vector<BYTE> key;
    const bool byAdmin = parseHexOption(o.get("--admin-key"), key);
    std::string puk;
    if (!byAdmin) {
        puk = obtainPin(o, "--puk", "Unblocking PIN: ");
        if (puk.empty()) return 2;
    }
    std::string fresh = obtainPin(o, "--new-pin", "New PIN: ");
    if (fresh.empty()) return 2;
    const DWORD authenticating = static_cast<DWORD>(std::strtoul(o.get("--by", "3").c_str(), nullptr, 10));
    return withCard(opt, [&](CARD_DATA& cd) {
        DWORD rc = 0, tries = 0xFFFFFFFFu;
        if (byAdmin) {
            std::vector<BYTE> response;
            if (!answerChallenge(cd, key, response, rc)) return fail("CardGetChallenge", rc);
            WCHAR user[] = {'u', 's', 'e', 'r', 0};
            rc = cd.pfnCardUnblockPin(&cd, user, response.data(), static_cast<DWORD>(response.size()),
                                      reinterpret_cast<PBYTE>(fresh.data()), static_cast<DWORD>(fresh.size()), 0,
                                      CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
        } else if (o.has("--by-role")) {
            // The user role unblocked by the PIN that unblocks it (the card's PUK).
            WCHAR user[] = {'u', 's', 'e', 'r', 0};
            rc = cd.pfnCardUnblockPin(&cd, user, reinterpret_cast<PBYTE>(puk.data()), static_cast<DWORD>(puk.size()),
                                      reinterpret_cast<PBYTE>(fresh.data()), static_cast<DWORD>(fresh.size()), 0,
                                      CARD_AUTHENTICATE_PIN_PIN);
        } else {
            rc = cd.pfnCardChangeAuthenticatorEx(&cd, PIN_CHANGE_FLAG_UNBLOCK, authenticating,
                                                 reinterpret_cast<PBYTE>(puk.data()), static_cast<DWORD>(puk.size()),
                                                 target, reinterpret_cast<PBYTE>(fresh.data()),
                                                 static_cast<DWORD>(fresh.size()), 0, &tries);
        }
        wipe(puk);
        wipe(fresh);
        if (rc)
            return pinFailure(byAdmin || o.has("--by-role") ? "CardUnblockPin" : "CardChangeAuthenticatorEx", rc,
                              tries);
        std::printf("PIN %u unblocked\n", static_cast<unsigned>(target));
        return 0;
    });
}

bool readWholeFile(const std::string& path, std::vector<BYTE>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool writeOutput(const CommandOptions& o, const std::vector<BYTE>& bytes)
{
    const std::string path = o.get("--out");
    if (path.empty()) {
        std::printf("%s\n", hex(bytes.data(), bytes.size()).c_str());
        return true;
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

struct HashChoice
{
    const char* name;
    const EVP_MD* (*md)();
    ALG_ID alg;
    const char16_t* cng;
};
const HashChoice kHashes[] = {{"sha1", EVP_sha1, 0x8004, u"SHA1"},
                              {"sha256", EVP_sha256, 0x800C, u"SHA256"},
                              {"sha384", EVP_sha384, 0x800D, u"SHA384"},
                              {"sha512", EVP_sha512, 0x800E, u"SHA512"}};

const HashChoice* hashChoice(const std::string& name)
{
    for (const HashChoice& h : kHashes)
        if (name == h.name) return &h;
    return nullptr;
}

int containerArgument(const CommandOptions& o)
{
    if (o.positional.empty()) return -1;
    const std::string& t = o.positional[0];
    if (t.empty() || t.size() > 3 || std::strspn(t.c_str(), "0123456789") != t.size()) return -1;
    const unsigned long v = std::strtoul(t.c_str(), nullptr, 10);
    return v > 255 ? -1 : static_cast<int>(v);
}

/// Verifies the user PIN (or the one --pin-id names) before a key operation; the key's PIN.
int verifyForKey(CARD_DATA& cd, const CommandOptions& o, std::string& pin)
{
    const DWORD pinId = static_cast<DWORD>(std::strtoul(o.get("--pin-id", "1").c_str(), nullptr, 10));
    const int rc = verifyPin(cd, pinId, pin);
    wipe(pin);
    return rc;
}

// Signs the hash of a file. RSA signatures are written big-endian (the host's little-endian form reversed),
// ECDSA signatures as DER (from the raw r || s), so that openssl pkeyutl -verify reads them as they are.
int sign(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0 || o.positional.size() < 2) return 2;
    const HashChoice* h = hashChoice(o.get("--hash", "sha256"));
    if (!h) return 2;
    std::vector<BYTE> data;
    if (!readWholeFile(o.positional[1], data)) {
        std::fprintf(stderr, "tessel-host: cannot read %s\n", o.positional[1].c_str());
        return 1;
    }
    std::vector<BYTE> digest(EVP_MAX_MD_SIZE);
    unsigned int digestLength = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &digestLength, h->md(), nullptr);
    digest.resize(digestLength);
    const DWORD keySpec = static_cast<DWORD>(std::strtoul(o.get("--key-spec", "0").c_str(), nullptr, 10));
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        std::vector<WCHAR> algId(h->cng, h->cng + std::char_traits<char16_t>::length(h->cng) + 1);
        BCRYPT_PSS_PADDING_INFO pss{reinterpret_cast<LPCWSTR>(algId.data()), static_cast<ULONG>(digest.size())};
        CARD_SIGNING_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = static_cast<BYTE>(container);
        info.dwKeySpec = keySpec ? keySpec : 2;
        info.aiHashAlg = h->alg;
        info.pbData = digest.data();
        info.cbData = static_cast<DWORD>(digest.size());
        if (o.has("--pss")) {
            info.dwSigningFlags = CARD_PADDING_INFO_PRESENT | CRYPT_NOHASHOID;
            info.dwPaddingType = CARD_PADDING_PSS;
            info.pPaddingInfo = &pss;
            if (!keySpec) info.dwKeySpec = 1;
        }
        const DWORD rc = cd.pfnCardSignData(&cd, &info);
        if (rc) return fail("CardSignData", rc);
        std::vector<BYTE> signature(info.pbSignedData, info.pbSignedData + info.cbSignedData);
        hostFree(info.pbSignedData);
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        // The container's key decides the form: a raw r || s of a P-256, P-384 or P-521 key has 64, 96 or 132
        // bytes, which no RSA key of a multiple of 64 bits gives; --key-spec names the kind outright.
        const size_t n = signature.size();
        const bool ec = keySpec ? keySpec >= 3 : (n == 64 || n == 96 || n == 132);
        if (!ec) {
            std::reverse(signature.begin(), signature.end());
        } else if (!o.has("--raw")) {
            const size_t half = signature.size() / 2;
            ECDSA_SIG* sig = ECDSA_SIG_new();
            ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                           BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
            unsigned char* der = nullptr;
            const int n = i2d_ECDSA_SIG(sig, &der);
            signature.assign(der, der + (n > 0 ? n : 0));
            OPENSSL_free(der);
            ECDSA_SIG_free(sig);
        }
        if (!writeOutput(o, signature)) return fail("writing the signature", SCARD_F_UNKNOWN_ERROR);
        return 0;
    });
}

// Imports a key blob into a container: a CryptoAPI RSA private-key blob (openssl rsa -outform MSBLOB) or a CNG
// EC private-key blob, after the user PIN. The key size of an RSA blob is read from the blob itself.
int importKey(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0 || o.positional.size() < 2) return 2;
    const unsigned long keySpec = std::strtoul(o.get("--key-spec", "1").c_str(), nullptr, 10);
    if (keySpec < 1 || keySpec > 8) return 2;
    std::vector<BYTE> blob;
    if (!readWholeFile(o.positional[1], blob) || blob.empty()) {
        std::fprintf(stderr, "tessel-host: cannot read %s\n", o.positional[1].c_str());
        return 1;
    }
    DWORD keySize = 0;
    if (keySpec <= 2 && blob.size() >= 16)
        keySize =
            static_cast<DWORD>(blob[12] | (blob[13] << 8) | (blob[14] << 16) | (static_cast<DWORD>(blob[15]) << 24));
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        const DWORD rc = cd.pfnCardCreateContainer(&cd, static_cast<BYTE>(container), CARD_CREATE_CONTAINER_KEY_IMPORT,
                                                   static_cast<DWORD>(keySpec), keySize, blob.data());
        std::fill(blob.begin(), blob.end(), 0);
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        if (rc) return fail("CardCreateContainer", rc);
        std::printf("container %02d: key imported\n", container);
        return 0;
    });
}

// Generates a key pair on the card into a container, after the user PIN.
int generateKey(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0) return 2;
    const unsigned long keySpec = std::strtoul(o.get("--key-spec", "1").c_str(), nullptr, 10);
    if (keySpec < 1 || keySpec > 8) return 2;
    const DWORD keySize =
        static_cast<DWORD>(std::strtoul(o.get("--key-size", keySpec <= 2 ? "2048" : "0").c_str(), nullptr, 10));
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        const DWORD rc = cd.pfnCardCreateContainer(&cd, static_cast<BYTE>(container), CARD_CREATE_CONTAINER_KEY_GEN,
                                                   static_cast<DWORD>(keySpec), keySize, nullptr);
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        if (rc) return fail("CardCreateContainer", rc);
        std::printf("container %02d: key pair generated\n", container);
        return 0;
    });
}

// Deletes a container and its key pair, after the user PIN.
int deleteKey(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0) return 2;
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        const DWORD rc = cd.pfnCardDeleteContainer(&cd, static_cast<BYTE>(container), 0);
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        if (rc) return fail("CardDeleteContainer", rc);
        std::printf("container %02d: deleted\n", container);
        return 0;
    });
}

unsigned blobKeyBits(const BYTE* blob, DWORD size);

// The public key blob of a container as CardGetContainerInfo hands it over (PUBLICKEYBLOB for RSA, a CNG public
// blob for EC), in hex or into a file.
int containerInfo(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        CONTAINER_INFO info{};
        info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
        const DWORD rc = cd.pfnCardGetContainerInfo(&cd, static_cast<BYTE>(container), 0, &info);
        if (rc) return fail("CardGetContainerInfo", rc);
        const bool signature = info.cbSigPublicKey != 0;
        std::vector<BYTE> blob;
        if (signature)
            blob.assign(info.pbSigPublicKey, info.pbSigPublicKey + info.cbSigPublicKey);
        else if (info.cbKeyExPublicKey)
            blob.assign(info.pbKeyExPublicKey, info.pbKeyExPublicKey + info.cbKeyExPublicKey);
        hostFree(info.pbSigPublicKey);
        hostFree(info.pbKeyExPublicKey);
        if (blob.empty()) {
            std::fprintf(stderr, "tessel-host: container %02d has no public key\n", container);
            return 1;
        }
        std::fprintf(stderr, "container %02d: %s key of %u bits\n", container, signature ? "signature" : "key-exchange",
                     blobKeyBits(blob.data(), static_cast<DWORD>(blob.size())));
        return writeOutput(o, blob) ? 0 : fail("writing the key blob", SCARD_F_UNKNOWN_ERROR);
    });
}

// ---- enrolment: a certificate issued by a CA of the caller's for a container's key, written to the card --------

template <class T, void (*Free)(T*)>
struct OsslDeleter
{
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;

/// The public key of a container's public-key blob: a PUBLICKEYBLOB of an RSA key (little-endian modulus) or a CNG
/// ECC public blob of P-256, P-384 or P-521 (big-endian X and Y); null for anything else.
PkeyPtr publicKeyOfBlob(const std::vector<BYTE>& blob)
{
    auto le32 = [&](size_t at) {
        return static_cast<uint32_t>(blob[at]) | static_cast<uint32_t>(blob[at + 1]) << 8 |
               static_cast<uint32_t>(blob[at + 2]) << 16 | static_cast<uint32_t>(blob[at + 3]) << 24;
    };
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    if (!build) return nullptr;
    const char* type = nullptr;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    std::vector<BYTE> point;
    bool ok = false;
    if (blob.size() >= 20 && blob[0] == 0x06 && le32(8) == 0x31415352) {  // "RSA1"
        const uint32_t bits = le32(12);
        if (bits >= 512 && bits <= 16384 && bits % 8 == 0 && blob.size() == 20 + bits / 8) {
            type = "RSA";
            n = BN_lebin2bn(blob.data() + 20, static_cast<int>(bits / 8), nullptr);
            e = BN_new();
            ok = n && e && BN_set_word(e, le32(16)) == 1 &&
                 OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
                 OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1;
        }
    } else if (blob.size() >= 8) {
        const uint32_t coordinate = le32(4);
        const char* curve = coordinate == 32   ? "P-256"
                            : coordinate == 48 ? "P-384"
                            : coordinate == 66 ? "P-521"
                                               : nullptr;
        if (curve && blob.size() == 8 + 2 * static_cast<size_t>(coordinate)) {
            type = "EC";
            point.push_back(0x04);
            point.insert(point.end(), blob.begin() + 8, blob.end());
            ok = OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) == 1 &&
                 OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1;
        }
    }
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(build) : nullptr;
    EVP_PKEY* key = nullptr;
    if (params) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
        if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX_free(ctx);
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return PkeyPtr(key);
}

/// The first PEM object of a file, read by `read`; null when there is none.
template <class T>
T* readPem(const std::string& path, T* (*read)(BIO*, T**, pem_password_cb*, void*))
{
    BIO* bio = BIO_new_file(path.c_str(), "rb");
    if (!bio) return nullptr;
    T* object = read(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return object;
}

bool addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
    auto* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    const bool ok = extension && X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

/// A certificate for `key`, issued and signed (SHA-256) by the CA: a fresh random serial, valid from now for
/// `days`, an end entity whose key usage follows the container's slot (signature, or key exchange: RSA key
/// encipherment, EC key agreement). Empty when openssl refuses a step.
std::vector<BYTE> issueCertificate(EVP_PKEY* key, bool signatureSlot, X509* ca, EVP_PKEY* caKey,
                                   const std::string& commonName, long days)
{
    X509Ptr certificate(X509_new());
    if (!certificate) return {};
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return {};
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    ASN1_INTEGER* asn1Serial = number ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr;
    BN_free(number);
    // auto: the Windows headers take X509_NAME for a macro of their own.
    auto* subject = X509_NAME_new();
    const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    const char* usage = signatureSlot ? "critical,digitalSignature"
                        : rsa         ? "critical,digitalSignature,keyEncipherment"
                                      : "critical,digitalSignature,keyAgreement";
    bool ok = asn1Serial && subject && X509_set_version(certificate.get(), 2) == 1 &&
              X509_set_serialNumber(certificate.get(), asn1Serial) == 1 &&
              X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
              X509_set_subject_name(certificate.get(), subject) == 1 &&
              X509_set_issuer_name(certificate.get(), X509_get_subject_name(ca)) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(certificate.get()), days * 24 * 3600) &&
              X509_set_pubkey(certificate.get(), key) == 1 &&
              addExtension(certificate.get(), ca, NID_basic_constraints, "critical,CA:FALSE") &&
              addExtension(certificate.get(), ca, NID_key_usage, usage) &&
              addExtension(certificate.get(), ca, NID_subject_key_identifier, "hash") &&
              addExtension(certificate.get(), ca, NID_authority_key_identifier, "keyid:always") &&
              X509_sign(certificate.get(), caKey, EVP_sha256()) > 0;
    ASN1_INTEGER_free(asn1Serial);
    X509_NAME_free(subject);
    if (!ok) return {};
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    std::vector<BYTE> out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return out;
}

std::string pemOf(const std::vector<BYTE>& der)
{
    const std::string b64 = base64(der.data(), der.size());
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END CERTIFICATE-----\n";
}

// Enrols a container, as a certificate enrolment through the smart-card providers does: after the user PIN, a key
// pair generated on the card into the container (--existing keeps the key the container has), its public key
// taken from CardGetContainerInfo, a certificate for it issued by the CA of --ca-cert and --ca-key, created and
// written as the container's certificate file (kscNN for a signature key, kxcNN otherwise), and read back, which
// must give the same bytes. The certificate goes to --out as PEM (else to standard output).
int enroll(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0 || container > 0xFF || o.get("--ca-cert").empty() || o.get("--ca-key").empty()) return 2;
    const bool existing = o.has("--existing");
    const unsigned long keySpec = std::strtoul(o.get("--key-spec", "1").c_str(), nullptr, 10);
    if (!existing && (keySpec < 1 || keySpec > 8)) return 2;
    const DWORD keySize =
        static_cast<DWORD>(std::strtoul(o.get("--key-size", keySpec <= 2 ? "2048" : "0").c_str(), nullptr, 10));
    const long days = std::strtol(o.get("--days", "365").c_str(), nullptr, 10);
    if (days < 1 || days > 36500) return 2;
    X509Ptr ca(readPem<X509>(o.get("--ca-cert"), PEM_read_bio_X509));
    PkeyPtr caKey(readPem<EVP_PKEY>(o.get("--ca-key"), PEM_read_bio_PrivateKey));
    if (!ca || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1) {
        std::fprintf(stderr, "tessel-host: %s and %s are no CA certificate and its key\n", o.get("--ca-cert").c_str(),
                     o.get("--ca-key").c_str());
        return 1;
    }
    char defaultName[48];
    std::snprintf(defaultName, sizeof defaultName, "Tessel enrolled container %02d", container);
    const std::string commonName = o.get("--subject", defaultName);
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        const int result = [&]() -> int {
            const BYTE index = static_cast<BYTE>(container);
            DWORD rc = 0;
            if (!existing) {
                rc = cd.pfnCardCreateContainer(&cd, index, CARD_CREATE_CONTAINER_KEY_GEN, static_cast<DWORD>(keySpec),
                                               keySize, nullptr);
                if (rc) return fail("CardCreateContainer", rc);
                std::fprintf(stderr, "container %02d: key pair generated\n", container);
            }
            CONTAINER_INFO info{};
            info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
            if ((rc = cd.pfnCardGetContainerInfo(&cd, index, 0, &info))) return fail("CardGetContainerInfo", rc);
            const bool signatureSlot = info.cbSigPublicKey != 0;
            std::vector<BYTE> blob;
            if (signatureSlot)
                blob.assign(info.pbSigPublicKey, info.pbSigPublicKey + info.cbSigPublicKey);
            else if (info.cbKeyExPublicKey)
                blob.assign(info.pbKeyExPublicKey, info.pbKeyExPublicKey + info.cbKeyExPublicKey);
            hostFree(info.pbSigPublicKey);
            hostFree(info.pbKeyExPublicKey);
            PkeyPtr key = publicKeyOfBlob(blob);
            if (!key) {
                std::fprintf(stderr, "tessel-host: container %02d has no public key to certify\n", container);
                return 1;
            }
            const std::vector<BYTE> der =
                issueCertificate(key.get(), signatureSlot, ca.get(), caKey.get(), commonName, days);
            if (der.empty()) {
                std::fprintf(stderr, "tessel-host: openssl issued no certificate\n");
                return 1;
            }
            char name[6];
            std::snprintf(name, sizeof name, "%s%02x", signatureSlot ? "ksc" : "kxc", container);
            char mscp[] = "mscp";
            // A container enrolled before keeps its file, which the new certificate replaces.
            rc = cd.pfnCardCreateFile(&cd, mscp, name, 0, EveryoneReadUserWriteAc);
            if (rc && rc != static_cast<DWORD>(ERROR_FILE_EXISTS)) return fail("CardCreateFile", rc);
            std::vector<BYTE> data = der;
            if ((rc = cd.pfnCardWriteFile(&cd, mscp, name, 0, data.data(), static_cast<DWORD>(data.size()))))
                return fail("CardWriteFile", rc);
            PBYTE back = nullptr;
            DWORD backSize = 0;
            if ((rc = cd.pfnCardReadFile(&cd, mscp, name, 0, &back, &backSize))) return fail("CardReadFile", rc);
            const bool same = backSize == der.size() && std::equal(der.begin(), der.end(), back);
            hostFree(back);
            if (!same) {
                std::fprintf(stderr, "tessel-host: mscp/%s reads back other bytes than were written\n", name);
                return 1;
            }
            std::fprintf(stderr, "container %02d: certificate \"%s\" written to mscp/%s (%zu bytes) and read back\n",
                         container, commonName.c_str(), name, der.size());
            const std::string pem = pemOf(der);
            const std::string out = o.get("--out");
            if (out.empty()) {
                std::printf("%s", pem.c_str());
                return 0;
            }
            std::ofstream file(out, std::ios::binary);
            file << pem;
            return file ? 0 : fail("writing the certificate", SCARD_F_UNKNOWN_ERROR);
        }();
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        return result;
    });
}

// A container property that is a number ("PIN Identifier", "Associated ECDH Key" and the like), in decimal.
int containerProperty(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0 || o.positional.size() < 2) return 2;
    const std::string& name = o.positional[1];
    std::vector<WCHAR> property(name.begin(), name.end());
    property.push_back(0);
    return withCard(opt, [&](CARD_DATA& cd) {
        BYTE value[4] = {};
        DWORD size = 0;
        const DWORD rc = cd.pfnCardGetContainerProperty(&cd, static_cast<BYTE>(container), property.data(), value,
                                                        sizeof value, &size, 0);
        if (rc) return fail("CardGetContainerProperty", rc);
        DWORD number = 0;
        for (DWORD i = size; i-- > 0;) number = number << 8 | value[i];
        std::printf("%s: %lu\n", name.c_str(), static_cast<unsigned long>(number));
        return 0;
    });
}

// A card property read by name, shown in the form of its record: "PIN Information" with its fields, "Key Sizes"
// with its four bit lengths, a four-byte value as a number, anything else as hex.
int property(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    if (o.positional.empty() || o.positional.size() > 2) return 2;
    const std::string& name = o.positional[0];
    DWORD flags = 0;
    if (o.positional.size() == 2) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(o.positional[1].c_str(), &end, 0);
        if (o.positional[1].empty() || *end != '\0' || value > 0xFFFFFFFFul) return 2;
        flags = static_cast<DWORD>(value);
    }
    std::vector<WCHAR> property(name.begin(), name.end());
    property.push_back(0);
    return withCard(opt, [&](CARD_DATA& cd) {
        std::vector<BYTE> value(4096);
        DWORD size = 0;
        if (name == "PIN Information") {
            PIN_INFO info{};
            info.dwVersion = PIN_INFO_CURRENT_VERSION;
            std::memcpy(value.data(), &info, sizeof info);
        } else if (name == "Key Sizes") {
            CARD_KEY_SIZES sizes{};
            sizes.dwVersion = CARD_KEY_SIZES_CURRENT_VERSION;
            std::memcpy(value.data(), &sizes, sizeof sizes);
        }
        const DWORD rc =
            cd.pfnCardGetProperty(&cd, property.data(), value.data(), static_cast<DWORD>(value.size()), &size, flags);
        if (rc) return fail("CardGetProperty", rc);
        if (name == "PIN Information" && size >= sizeof(PIN_INFO)) {
            PIN_INFO info;
            std::memcpy(&info, value.data(), sizeof info);
            std::printf("type %u, purpose %u, change 0x%02X, unblock 0x%02X, cache %u %u\n",
                        static_cast<unsigned>(info.PinType), static_cast<unsigned>(info.PinPurpose),
                        static_cast<unsigned>(info.dwChangePermission), static_cast<unsigned>(info.dwUnblockPermission),
                        static_cast<unsigned>(info.PinCachePolicy.PinCachePolicyType),
                        static_cast<unsigned>(info.PinCachePolicy.dwPinCachePolicyInfo));
        } else if (name == "Key Sizes" && size >= sizeof(CARD_KEY_SIZES)) {
            CARD_KEY_SIZES sizes;
            std::memcpy(&sizes, value.data(), sizeof sizes);
            std::printf("minimum %u, default %u, maximum %u, increment %u\n",
                        static_cast<unsigned>(sizes.dwMinimumBitlen), static_cast<unsigned>(sizes.dwDefaultBitlen),
                        static_cast<unsigned>(sizes.dwMaximumBitlen), static_cast<unsigned>(sizes.dwIncrementalBitlen));
        } else if (size == 4) {
            DWORD number = 0;
            for (DWORD i = size; i-- > 0;) number = number << 8 | value[i];
            std::printf("%lu\n", static_cast<unsigned long>(number));
        } else {
            for (DWORD i = 0; i < size && i < value.size(); ++i) std::printf("%02X", value[i]);
            std::printf("\n");
        }
        return 0;
    });
}

// The host's unpadding of a whole block: this host hands back a block without padding as it is.
DWORD WINAPI unpadNone(PCARD_RSA_DECRYPT_INFO info, DWORD* length, PBYTE* out)
{
    if (info->dwPaddingType != CARD_PADDING_NONE) return SCARD_E_UNSUPPORTED_FEATURE;
    *out = static_cast<PBYTE>(hostAlloc(info->cbData));
    if (!*out) return SCARD_E_NO_MEMORY;
    std::memcpy(*out, info->pbData, info->cbData);
    *length = info->cbData;
    return 0;
}

// Decrypts a file of openssl's big-endian RSA ciphertext; the plaintext goes to --out (else hex).
int decrypt(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0 || o.positional.size() < 2) return 2;
    std::vector<BYTE> block;
    if (!readWholeFile(o.positional[1], block) || block.empty()) {
        std::fprintf(stderr, "tessel-host: cannot read %s\n", o.positional[1].c_str());
        return 1;
    }
    const std::string padding = o.get("--padding", "pkcs1");
    const HashChoice* h = hashChoice(o.get("--hash", "sha1"));
    if (!h || (padding != "pkcs1" && padding != "oaep" && padding != "none")) return 2;
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        if (!cd.pfnCardRSADecrypt) return fail("CardRSADecrypt", SCARD_E_UNSUPPORTED_FEATURE);
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        std::reverse(block.begin(), block.end());
        std::vector<WCHAR> algId(h->cng, h->cng + std::char_traits<char16_t>::length(h->cng) + 1);
        BCRYPT_OAEP_PADDING_INFO oaep{reinterpret_cast<LPCWSTR>(algId.data()), nullptr, 0};
        CARD_RSA_DECRYPT_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = static_cast<BYTE>(container);
        info.dwKeySpec = 1;
        info.pbData = block.data();
        info.cbData = static_cast<DWORD>(block.size());
        info.dwPaddingType = padding == "oaep"   ? CARD_PADDING_OAEP
                             : padding == "none" ? CARD_PADDING_NONE
                                                 : CARD_PADDING_PKCS1;
        if (padding == "oaep") info.pPaddingInfo = &oaep;
        cd.pfnCspUnpadData = unpadNone;
        const DWORD rc = cd.pfnCardRSADecrypt(&cd, &info);
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        if (rc) return fail("CardRSADecrypt", rc);
        std::vector<BYTE> plain(block.begin(), block.begin() + info.cbData);
        std::reverse(plain.begin(), plain.end());
        std::fill(block.begin(), block.end(), 0);
        const bool ok = writeOutput(o, plain);
        std::fill(plain.begin(), plain.end(), 0);
        return ok ? 0 : fail("writing the plaintext", SCARD_F_UNKNOWN_ERROR);
    });
}

// Agrees a secret with a peer's public key (a PEM or DER file) and derives key material from it.
int derive(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0 || o.positional.size() < 2) return 2;
    std::vector<BYTE> peerFile;
    if (!readWholeFile(o.positional[1], peerFile)) return 1;
    EVP_PKEY* peer = nullptr;
    {
        const unsigned char* p = peerFile.data();
        peer = d2i_PUBKEY(nullptr, &p, static_cast<long>(peerFile.size()));
        if (!peer) {
            BIO* bio = BIO_new_mem_buf(peerFile.data(), static_cast<int>(peerFile.size()));
            peer = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
        }
    }
    if (!peer) {
        std::fprintf(stderr, "tessel-host: %s holds no public key\n", o.positional[1].c_str());
        return 1;
    }
    std::vector<BYTE> point(133);
    size_t pointLength = 0;
    EVP_PKEY_get_octet_string_param(peer, "encoded-pub-key", point.data(), point.size(), &pointLength);
    const int bits = EVP_PKEY_get_bits(peer);
    EVP_PKEY_free(peer);
    const size_t coordinate = (static_cast<size_t>(bits) + 7) / 8;
    if (pointLength != 1 + 2 * coordinate || point[0] != 4) return 1;
    const uint32_t magic = bits == 256 ? 0x314B4345 : bits == 384 ? 0x334B4345 : 0x354B4345;
    std::vector<BYTE> blob(8);
    for (int i = 0; i < 4; ++i) {
        blob[i] = static_cast<BYTE>(magic >> (8 * i));
        blob[4 + i] = static_cast<BYTE>(coordinate >> (8 * i));
    }
    blob.insert(blob.end(), point.begin() + 1, point.begin() + static_cast<long>(pointLength));
    const std::string kdf = o.get("--kdf", "HASH");
    const std::string labelText = o.get("--label");
    std::vector<BYTE> label(labelText.begin(), labelText.end());
    std::vector<BYTE> seed, key, other, prepend, append;
    if ((o.values.count("--seed") && !parseHexOption(o.get("--seed"), seed)) ||
        (o.values.count("--hmac-key") && !parseHexOption(o.get("--hmac-key"), key)) ||
        (o.values.count("--other-info") && !parseHexOption(o.get("--other-info"), other)))
        return 2;
    const std::string hashName = o.get("--hash");
    std::u16string hash16(hashName.begin(), hashName.end());
    std::vector<BYTE> hashBytes(reinterpret_cast<const BYTE*>(hash16.c_str()),
                                reinterpret_cast<const BYTE*>(hash16.c_str()) + 2 * (hash16.size() + 1));
    uint32_t protocol = static_cast<uint32_t>(std::strtoul(o.get("--tls-protocol", "0").c_str(), nullptr, 0));
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        if (!cd.pfnCardConstructDHAgreement) return fail("CardConstructDHAgreement", SCARD_E_UNSUPPORTED_FEATURE);
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        CARD_DH_AGREEMENT_INFO agreement{};
        agreement.dwVersion = 2;
        agreement.bContainerIndex = static_cast<BYTE>(container);
        agreement.dwPublicKey = static_cast<DWORD>(blob.size());
        agreement.pbPublicKey = blob.data();
        DWORD rc = cd.pfnCardConstructDHAgreement(&cd, &agreement);
        if (rc) return fail("CardConstructDHAgreement", rc);
        std::vector<BCryptBuffer> buffers;
        auto add = [&buffers](ULONG type, std::vector<BYTE>& v) {
            if (!v.empty()) buffers.push_back({static_cast<ULONG>(v.size()), type, v.data()});
        };
        if (!hashName.empty()) buffers.push_back({static_cast<ULONG>(hashBytes.size()), 0, hashBytes.data()});
        add(3, key);
        add(4, label);
        add(5, seed);
        add(8, other);
        if (protocol) buffers.push_back({4, 7, &protocol});
        BCryptBufferDesc list{0, static_cast<ULONG>(buffers.size()), buffers.data()};
        std::vector<WCHAR> kdfName(kdf.begin(), kdf.end());
        kdfName.push_back(0);
        CARD_DERIVE_KEY derived{};
        derived.dwVersion = 1;
        derived.dwFlags = o.has("--secret-as-key") ? 1 : 0;
        derived.pwszKDF = kdfName.data();
        derived.bSecretAgreementIndex = agreement.bSecretAgreementIndex;
        derived.pParameterList = buffers.empty() ? nullptr : &list;
        rc = cd.pfnCardDeriveKey(&cd, &derived);
        std::vector<BYTE> out(derived.pbDerivedKey,
                              derived.pbDerivedKey + (derived.pbDerivedKey ? derived.cbDerivedKey : 0));
        hostFree(derived.pbDerivedKey);
        cd.pfnCardDestroyDHAgreement(&cd, agreement.bSecretAgreementIndex, 0);
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        if (rc) return fail("CardDeriveKey", rc);
        const bool ok = writeOutput(o, out);
        std::fill(out.begin(), out.end(), 0);
        return ok ? 0 : 1;
    });
}

// What the card holds, in the manner of certutil -scinfo: capabilities, key sizes, the containers and their
// certificates, and the PINs with their tries left where the library reports them.
int overview(const Options& opt, int, char**)
{
    return withCard(opt, [&](CARD_DATA& cd) {
        CARD_CAPABILITIES caps{};
        caps.dwVersion = 1;
        if (cd.pfnCardQueryCapabilities(&cd, &caps) == 0)
            std::printf("capabilities: key generation %s, certificate compression %s\n", caps.fKeyGen ? "yes" : "no",
                        caps.fCertificateCompression ? "yes" : "no");
        static const char* const kSpecs[] = {
            "",           "RSA key exchange", "RSA signature", "ECDSA P-256", "ECDSA P-384", "ECDSA P-521",
            "ECDH P-256", "ECDH P-384",       "ECDH P-521"};
        for (DWORD spec = 1; spec <= 8; ++spec) {
            CARD_KEY_SIZES sizes{};
            sizes.dwVersion = 1;
            const DWORD rc = cd.pfnCardQueryKeySizes(&cd, spec, 0, &sizes);
            if (rc == 0)
                std::printf("key sizes %-17s %u to %u bits, default %u\n", kSpecs[spec],
                            static_cast<unsigned>(sizes.dwMinimumBitlen), static_cast<unsigned>(sizes.dwMaximumBitlen),
                            static_cast<unsigned>(sizes.dwDefaultBitlen));
        }
        CARD_FREE_SPACE_INFO space{};
        space.dwVersion = CARD_FREE_SPACE_INFO_CURRENT_VERSION;
        if (cd.pfnCardQueryFreeSpace(&cd, 0, &space) == 0)
            std::printf("containers: %u of %u free\n", static_cast<unsigned>(space.dwKeyContainersAvailable),
                        static_cast<unsigned>(space.dwMaxKeyContainers));
        // The containers as the host finds them, in cmapfile, each with its certificate file where it has one;
        // a certificate file of a container that cmapfile does not list is shown too.
        char mscp[] = "mscp";
        std::map<unsigned, std::string> containers;  // index -> its certificate file, or empty
        {
            PBYTE data = nullptr;
            DWORD length = 0;
            char cmapfile[] = "cmapfile";
            if (cd.pfnCardReadFile(&cd, mscp, cmapfile, 0, &data, &length) == 0) {
                for (DWORD i = 0; i + 1 <= length / 86; ++i)
                    if (data[i * 86 + 80] & 1) containers[i];
                hostFree(data);
            }
        }
        LPSTR names = nullptr;
        DWORD size = 0;
        if (cd.pfnCardEnumFiles(&cd, mscp, &names, &size, 0) == 0) {
            for (DWORD pos = 0; pos < size && names[pos];) {
                std::string name(names + pos);
                pos += static_cast<DWORD>(name.size()) + 1;
                if (name.size() != 5 || (name.rfind("ksc", 0) != 0 && name.rfind("kxc", 0) != 0)) continue;
                const unsigned long index = std::strtoul(name.substr(3).c_str(), nullptr, 16);
                containers[static_cast<unsigned>(index)] = name;
            }
            hostFree(names);
        }
        for (const auto& [index, name] : containers) {
            PBYTE data = nullptr;
            DWORD length = 0;
            X509* cert = nullptr;
            if (!name.empty() &&
                cd.pfnCardReadFile(&cd, mscp, const_cast<char*>(name.c_str()), 0, &data, &length) == 0) {
                const unsigned char* p = data;
                cert = d2i_X509(nullptr, &p, static_cast<long>(length));
                hostFree(data);
            }
            if (cert) {
                char subject[256] = {};
                X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject - 1);
                EVP_PKEY* key = X509_get0_pubkey(cert);
                std::printf("container %s: %s key of %d bits (%s), certificate %s\n", name.substr(3).c_str(),
                            key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? "RSA" : "EC",
                            key ? EVP_PKEY_get_bits(key) : 0, name.rfind("ksc", 0) == 0 ? "signature" : "key exchange",
                            subject);
                X509_free(cert);
                continue;
            }
            // No certificate: the container's own public key tells its kind and size.
            CONTAINER_INFO info{};
            info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
            if (cd.pfnCardGetContainerInfo(&cd, static_cast<BYTE>(index), 0, &info) != 0) {
                std::printf("container %02x: no key\n", index);
                continue;
            }
            const bool signature = info.cbSigPublicKey != 0;
            const std::vector<BYTE> blob =
                signature ? std::vector<BYTE>(info.pbSigPublicKey, info.pbSigPublicKey + info.cbSigPublicKey)
                          : std::vector<BYTE>(info.pbKeyExPublicKey, info.pbKeyExPublicKey + info.cbKeyExPublicKey);
            hostFree(info.pbSigPublicKey);
            hostFree(info.pbKeyExPublicKey);
            const bool rsa = blob.size() >= 2 && blob[0] == 0x06 && blob[1] == 0x02;
            std::printf("container %02x: %s key of %u bits (%s), no certificate\n", index, rsa ? "RSA" : "EC",
                        blobKeyBits(blob.data(), static_cast<DWORD>(blob.size())),
                        signature ? "signature" : "key exchange");
        }
        // The PINs of the PIN list: kind and purpose, whether this context holds them verified, whether
        // session PINs are offered, and the tries left where the library reports them.
        DWORD length = 0;
        PIN_SET pins = 0;
        if (DWORD rc = cd.pfnCardGetProperty(&cd, CP_CARD_LIST_PINS, reinterpret_cast<PBYTE>(&pins), sizeof pins,
                                             &length, 0)) {
            std::printf("PINs: not reported (0x%08X, %s)\n", static_cast<unsigned>(rc), pf::scardErrorName(rc));
            return 0;
        }
        PIN_SET verified = 0;
        if (cd.pfnCardGetProperty(&cd, CP_CARD_AUTHENTICATED_STATE, reinterpret_cast<PBYTE>(&verified), sizeof verified,
                                  &length, 0) != 0)
            verified = 0;
        static const char* const kTypes[] = {"alphanumeric", "external", "challenge-response", "empty"};
        static const char* const kPurposes[] = {"authentication", "digital signature", "encryption",  "non-repudiation",
                                                "administrator",  "primary card",      "unblock only"};
        for (DWORD pinId = 1; pinId <= 7; ++pinId) {
            if (!(pins & (1u << pinId))) continue;
            PIN_INFO info{};
            info.dwVersion = PIN_INFO_CURRENT_VERSION;
            DWORD rc = cd.pfnCardGetProperty(&cd, CP_CARD_PIN_INFO, reinterpret_cast<PBYTE>(&info), sizeof info,
                                             &length, pinId);
            if (rc) {
                std::printf("PIN %u: no information (%s)\n", static_cast<unsigned>(pinId), pf::scardErrorName(rc));
                continue;
            }
            const unsigned type = static_cast<unsigned>(info.PinType);
            const unsigned purpose = static_cast<unsigned>(info.PinPurpose);
            std::string line = std::string(type < 4 ? kTypes[type] : "unknown kind") + ", " +
                               (purpose < 7 ? kPurposes[purpose] : "unknown purpose") + ", " +
                               ((verified & (1u << pinId)) ? "verified" : "not verified");
            DWORD strength = 0;
            if (cd.pfnCardGetProperty(&cd, CP_CARD_PIN_STRENGTH_VERIFY, reinterpret_cast<PBYTE>(&strength),
                                      sizeof strength, &length, pinId) == 0 &&
                (strength & CARD_PIN_STRENGTH_SESSION_PIN))
                line += ", session PINs";
            // The card's counters: this system's extended PIN record, where the card's library offers it.
            // Otherwise, where session PINs are offered, the status query of a session-PIN verification
            // without data tells a blocked PIN (it sends no PIN and changes nothing).
            DWORD extended[9] = {2};
            DWORD tries = 0xFFFFFFFFu;
            if (type != 2 &&
                cd.pfnCardGetProperty(&cd, TESSEL_WSTR("PIN Information Extended Tessel"),
                                      reinterpret_cast<PBYTE>(extended), sizeof extended, &length, pinId) == 0 &&
                extended[5] != 0xFFFFFFFFu) {
                if (extended[5] == 0)
                    line += ", blocked";
                else
                    line += ", " + std::to_string(extended[5]) + " of " + std::to_string(extended[4]) + " tries left";
            } else if (type != 2 && (strength & CARD_PIN_STRENGTH_SESSION_PIN) &&
                       cd.pfnCardAuthenticateEx(&cd, pinId, CARD_AUTHENTICATE_SESSION_PIN, nullptr, 0, nullptr, nullptr,
                                                &tries) == SCARD_W_CHV_BLOCKED) {
                line += ", blocked";
            }
            std::printf("PIN %u: %s\n", static_cast<unsigned>(pinId), line.c_str());
        }
        return 0;
    });
}

// The key size a container's public-key blob states: an RSA blob (PUBLICKEYSTRUC, then RSAPUBKEY with its bit
// length) or an ECC blob (magic, then the byte length of a coordinate); 0 when the blob is neither.
unsigned blobKeyBits(const BYTE* blob, DWORD size)
{
    auto le32 = [&](size_t at) {
        return static_cast<unsigned>(blob[at]) | static_cast<unsigned>(blob[at + 1]) << 8 |
               static_cast<unsigned>(blob[at + 2]) << 16 | static_cast<unsigned>(blob[at + 3]) << 24;
    };
    if (!blob) return 0;
    if (size >= 20 && blob[0] == 0x06 && blob[1] == 0x02) return le32(12);
    if (size >= 8) {
        const unsigned coordinate = le32(4);
        if (coordinate == 66) return 521;
        if (coordinate == 32 || coordinate == 48) return coordinate * 8;
    }
    return 0;
}

// The containers with their key sizes, their certificate files as PEM, and msroots when the card offers it.
int containerTour(CARD_DATA& cd)
{
    std::printf("\n== Containers\n");
    for (DWORD index = 0; index < 32; ++index) {
        CONTAINER_INFO info{};
        info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
        if (cd.pfnCardGetContainerInfo(&cd, static_cast<BYTE>(index), 0, &info) != 0) continue;
        if (info.cbSigPublicKey)
            std::printf("container %02u: signature key of %u bits\n", static_cast<unsigned>(index),
                        blobKeyBits(info.pbSigPublicKey, info.cbSigPublicKey));
        if (info.cbKeyExPublicKey)
            std::printf("container %02u: key-exchange key of %u bits\n", static_cast<unsigned>(index),
                        blobKeyBits(info.pbKeyExPublicKey, info.cbKeyExPublicKey));
        hostFree(info.pbSigPublicKey);
        hostFree(info.pbKeyExPublicKey);
    }
    std::printf("\n== Certificates\n");
    LPSTR names = nullptr;
    DWORD size = 0;
    char mscp[] = "mscp";
    if (DWORD rc = cd.pfnCardEnumFiles(&cd, mscp, &names, &size, 0)) return fail("CardEnumFiles", rc);
    std::vector<std::string> files;
    for (DWORD pos = 0; pos < size && names[pos];) {
        std::string name(names + pos);
        pos += static_cast<DWORD>(name.size()) + 1;
        files.push_back(name);
    }
    hostFree(names);
    int rc = 0;
    for (const std::string& name : files)
        if (rc == 0 && name.size() == 5 && (name.rfind("ksc", 0) == 0 || name.rfind("kxc", 0) == 0))
            rc = readFile(cd, "mscp/" + name);
    for (const std::string& name : files)
        if (rc == 0 && name == "msroots") rc = readFile(cd, "mscp/msroots");
    return rc;
}

// The demonstration: what the library shows of the card in the first reader.
// ---- shared-key establishment between two processes ---------------------------------------------------------
// The two sides of CardGetSharedKeyHandle in two host processes (one of them perhaps under Wine, the other on
// the Linux library): the messages between them are files of a folder both see, each written under a
// temporary name and renamed when complete, so that the other side never reads half a message.

constexpr int kExchangeWaitSeconds = 90;
constexpr size_t kExchangeFileLimit = 1 << 20;
const WCHAR kAuthenticate[] = {'A', 'u', 't', 'h', 'e', 'n', 't', 'i', 'c', 'a', 't', 'e', 0};
const WCHAR kKeyLength[] = {'K', 'e', 'y', 'L', 'e', 'n', 'g', 't', 'h', 0};

/// A message name: letters, digits, '-' and '_' only, so that it names a file of the folder and nothing else.
bool plainName(const std::string& name)
{
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool putMessage(const std::string& dir, const std::string& name, const std::vector<BYTE>& data)
{
    const std::string path = dir + "/" + name, temporary = path + ".part";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!file) {
            std::fprintf(stderr, "tessel-host: cannot write %s\n", temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "tessel-host: cannot rename %s\n", temporary.c_str());
        return false;
    }
    return true;
}

/// Waits (bounded) for the other side's message and reads it whole.
bool awaitMessage(const std::string& dir, const std::string& name, std::vector<BYTE>& data)
{
    const std::string path = dir + "/" + name;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kExchangeWaitSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(path, std::ios::binary);
        if (file) {
            file.seekg(0, std::ios::end);
            const std::streamoff size = file.tellg();
            if (size < 0 || static_cast<unsigned long long>(size) > kExchangeFileLimit) {
                std::fprintf(stderr, "tessel-host: %s is not a message (size %lld)\n", path.c_str(),
                             static_cast<long long>(size));
                return false;
            }
            file.seekg(0);
            data.assign(static_cast<size_t>(size), 0);
            if (!file.read(reinterpret_cast<char*>(data.data()), size)) {
                std::fprintf(stderr, "tessel-host: cannot read %s\n", path.c_str());
                return false;
            }
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "tessel-host: no %s after %d s\n", path.c_str(), kExchangeWaitSeconds);
    return false;
}

/// One call of CardGetSharedKeyHandle; the output block goes back to the host's allocator at once.
DWORD sharedKeyRound(CARD_DATA& cd, std::vector<BYTE> input, std::vector<BYTE>& output, CARD_KEY_HANDLE& handle)
{
    PBYTE out = nullptr;
    DWORD outLength = 0;
    const DWORD rc = cd.pfnCardGetSharedKeyHandle(&cd, input.empty() ? nullptr : input.data(),
                                                  static_cast<DWORD>(input.size()), &out, &outLength, &handle);
    output.assign(out, out + (out ? outLength : 0));
    hostFree(out);
    return rc;
}

bool offersSessionKeys(const CARD_DATA& cd)
{
    if (cd.dwVersion >= 7 && cd.pfnCardGetSharedKeyHandle && cd.pfnCardProcessEncryptedData &&
        cd.pfnCardGetKeyProperty && cd.pfnCardDestroyKey)
        return true;
    std::fprintf(stderr, "tessel-host: the library offers no session keys (version %u)\n",
                 static_cast<unsigned>(cd.dwVersion));
    return false;
}

/// The key's length in bits by its "KeyLength" property (the key itself stays in the library).
int keyBits(CARD_DATA& cd, CARD_KEY_HANDLE handle)
{
    DWORD bits = 0, length = 0;
    const DWORD rc =
        cd.pfnCardGetKeyProperty(&cd, handle, kKeyLength, reinterpret_cast<PBYTE>(&bits), sizeof bits, &length, 0);
    return rc || length != sizeof bits ? -1 : static_cast<int>(bits);
}

// The client: a context on the card makes the first round, takes the server's answer in the third and then
// runs each named block of encrypted commands on the card ("Authenticate"), one call per block.
int sessionClient(const Options& o, int argc, char** argv)
{
    if (argc < 1) return 2;
    const std::string dir = argv[0];
    for (int i = 1; i < argc; ++i)
        if (!plainName(argv[i])) return 2;
    return withCard(o, [&](CARD_DATA& cd) {
        if (!offersSessionKeys(cd)) return 1;
        std::vector<BYTE> first, answer, none;
        CARD_KEY_HANDLE handle = 0;
        DWORD rc = sharedKeyRound(cd, {}, first, handle);
        if (rc) return fail("CardGetSharedKeyHandle (first round)", rc);
        if (!putMessage(dir, "round1", first)) return 1;
        std::printf("round 1: %zu bytes to the server\n", first.size());
        if (!awaitMessage(dir, "round2", answer)) return 1;
        rc = sharedKeyRound(cd, answer, none, handle);
        if (rc) return fail("CardGetSharedKeyHandle (third round)", rc);
        std::printf("round 3: %zu bytes from the server, key of %d bits\n", answer.size(), keyBits(cd, handle));
        int result = 0;
        for (int i = 1; i < argc && result == 0; ++i) {
            std::vector<BYTE> block;
            if (!awaitMessage(dir, argv[i], block)) {
                result = 1;
                break;
            }
            CARD_ENCRYPTED_DATA data{block.data(), static_cast<DWORD>(block.size())};
            CARD_AUTHENTICATE_RESPONSE response{};
            DWORD length = 0;
            rc = cd.pfnCardProcessEncryptedData(&cd, handle, kAuthenticate, &data, 1,
                                                reinterpret_cast<PBYTE>(&response), sizeof response, &length, 0);
            if (rc == SCARD_S_SUCCESS)
                std::printf("%s: the card ran the commands\n", argv[i]);
            else
                std::printf("%s: 0x%08X (%s), %u tries left\n", argv[i], static_cast<unsigned>(rc),
                            pf::scardErrorName(rc), static_cast<unsigned>(response.cAttemptsRemaining));
        }
        rc = cd.pfnCardDestroyKey(&cd, handle);
        if (rc && result == 0) return fail("CardDestroyKey", rc);
        return result;
    });
}

using SessionKeyEncrypt = DWORD (*)(PCARD_DATA, CARD_KEY_HANDLE, const BYTE*, DWORD, BYTE*, DWORD, DWORD*);

// The server: a context in no-card mode answers the client's first round, then encrypts each NAME=HEX command
// under the new session key and leaves it as message NAME. The encryption is the scripted-card test library's
// own export: the deliverable keeps its session keys to itself.
int sessionServer(const Options& o, int argc, char** argv)
{
    if (argc < 1) return 2;
    const std::string dir = argv[0];
    std::vector<std::pair<std::string, std::vector<BYTE>>> commands;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        std::vector<BYTE> apdu;
        if (eq == std::string::npos || !plainName(arg.substr(0, eq)) || !parseHexOption(arg.substr(eq + 1), apdu) ||
            apdu.size() > 4096)
            return 2;
        commands.emplace_back(arg.substr(0, eq), std::move(apdu));
    }
    return withSession(o, true, [&](Session& session) {
        CARD_DATA& cd = session.card();
        if (!offersSessionKeys(cd)) return 1;
        const auto encrypt = reinterpret_cast<SessionKeyEncrypt>(session.symbol("TesselTestSessionKeyEncrypt"));
        if (!commands.empty() && !encrypt) {
            std::fprintf(stderr, "tessel-host: the library exports no TesselTestSessionKeyEncrypt\n");
            return 1;
        }
        std::vector<BYTE> first, answer;
        CARD_KEY_HANDLE handle = 0;
        if (!awaitMessage(dir, "round1", first)) return 1;
        DWORD rc = sharedKeyRound(cd, first, answer, handle);
        if (rc) return fail("CardGetSharedKeyHandle (second round)", rc);
        if (!putMessage(dir, "round2", answer)) return 1;
        std::printf("round 2: %zu bytes from the client, %zu bytes back, key of %d bits\n", first.size(), answer.size(),
                    keyBits(cd, handle));
        int result = 0;
        for (const auto& [name, apdu] : commands) {
            std::vector<BYTE> block(apdu.size() + 16);
            DWORD length = 0;
            rc = encrypt(&cd, handle, apdu.data(), static_cast<DWORD>(apdu.size()), block.data(),
                         static_cast<DWORD>(block.size()), &length);
            if (rc) {
                result = fail("TesselTestSessionKeyEncrypt", rc);
                break;
            }
            block.resize(length);
            if (!putMessage(dir, name, block)) {
                result = 1;
                break;
            }
            std::printf("%s: %zu bytes under the session key\n", name.c_str(), block.size());
        }
        rc = cd.pfnCardDestroyKey(&cd, handle);
        if (rc && result == 0) return fail("CardDestroyKey", rc);
        return result;
    });
}

// What a provider reads to list a card's keys and certificates: the container map, the public keys of each
// valid container and its certificate files, and msroots.
int containers(const Options& o, int, char**)
{
    return withCard(o, [&](CARD_DATA& cd) {
        char mscp[] = "mscp";
        char cmapfile[] = "cmapfile";
        PBYTE map = nullptr;
        DWORD size = 0;
        if (DWORD rc = cd.pfnCardReadFile(&cd, mscp, cmapfile, 0, &map, &size)) return fail("CardReadFile", rc);
        std::vector<CONTAINER_MAP_RECORD> records(size / sizeof(CONTAINER_MAP_RECORD));
        if (!records.empty()) std::memcpy(records.data(), map, records.size() * sizeof(CONTAINER_MAP_RECORD));
        hostFree(map);
        // A container without a certificate has no file: only the files the directory lists are read.
        LPSTR names = nullptr;
        DWORD namesSize = 0;
        if (DWORD error = cd.pfnCardEnumFiles(&cd, mscp, &names, &namesSize, 0)) return fail("CardEnumFiles", error);
        std::set<std::string> files;
        for (DWORD pos = 0; pos < namesSize && names[pos];) {
            files.insert(names + pos);
            pos += static_cast<DWORD>(std::strlen(names + pos)) + 1;
        }
        hostFree(names);
        auto certificate = [&](const char* prefix, size_t index) {
            char name[8];
            std::snprintf(name, sizeof name, "%s%02X", prefix, static_cast<unsigned>(index));
            return files.count(name) ? readFile(cd, std::string("mscp/") + name) : 0;
        };
        int rc = 0;
        for (size_t index = 0; index < records.size() && rc == 0; ++index) {
            if (!(records[index].bFlags & CONTAINER_MAP_VALID_CONTAINER)) continue;
            CONTAINER_INFO info{};
            info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
            if (DWORD error = cd.pfnCardGetContainerInfo(&cd, static_cast<BYTE>(index), 0, &info))
                return fail("CardGetContainerInfo", error);
            if (info.cbSigPublicKey) {
                std::printf("container %02u: signature key of %u bits\n", static_cast<unsigned>(index),
                            blobKeyBits(info.pbSigPublicKey, info.cbSigPublicKey));
                rc = certificate("ksc", index);
            }
            if (info.cbKeyExPublicKey && rc == 0) {
                std::printf("container %02u: key-exchange key of %u bits\n", static_cast<unsigned>(index),
                            blobKeyBits(info.pbKeyExPublicKey, info.cbKeyExPublicKey));
                rc = certificate("kxc", index);
            }
            hostFree(info.pbSigPublicKey);
            hostFree(info.pbKeyExPublicKey);
        }
        return rc == 0 && files.count("msroots") ? readFile(cd, "mscp/msroots") : rc;
    });
}

int mainJob(const Options& o, int argc, char** argv)
{
    g_verbose = true;  // the tour shows the way to the card as well
    banner(o, argc, argv);
    std::printf("\n== PC/SC readers\n");
    if (int rc = readers(o, argc, argv)) return rc;
    std::printf("\n== The minidriver on the card\n");
    return withCard(o, [&](CARD_DATA& cd) {
        int rc = listFiles(cd, "");
        if (rc == 0) rc = listFiles(cd, "mscp");
        for (const char* f : {"cardid", "cardcf", "cardapps", "mscp/cmapfile"})
            if (rc == 0) rc = readFile(cd, f);
        if (rc == 0) rc = fileInfo(cd, "cardcf");
        if (rc == 0) rc = containerTour(cd);
        return rc;
    });
}

struct Command
{
    const char* name;
    const char* args;
    const char* help;
    int (*run)(const Options&, int argc, char** argv);
};

const Command kCommands[] = {
    {"main-job", "", "the product banner, the readers and a tour of the card's minidriver files", mainJob},
    {"banner", "", "the product name and versions", banner},
    {"version", "", "the product version", version},
    {"readers", "", "the PC/SC readers and the ATR of each card", readers},
    {"ls", "[DIR]", "list the files of the root or of a directory", ls},
    {"cat", "[DIR/]FILE", "read a file (hex; certificates also as PEM)", cat},
    {"info", "[DIR/]FILE", "size and access condition of a file", info},
    {"write", "[DIR/]FILE HEX [--pin PIN|--pin-stdin]", "write a file (after verifying the user PIN)", write},
    {"mkfile", "[DIR/]FILE [AC] [--pin PIN|--pin-stdin]",
     "create a file; AC a name such as UserReadWriteAc or its number (default 1)", mkfile},
    {"rm", "[DIR/]FILE [--pin PIN|--pin-stdin]", "delete a file", rm},
    {"mkdir", "DIR [AC] [--pin PIN|--pin-stdin]",
     "create a directory; AC AdminCreateDeleteDirAc, 2 or the like (default 1)", mkdir},
    {"rmdir", "DIR [--pin PIN|--pin-stdin]", "delete a directory", rmdir},
    {"overview", "", "capabilities, key sizes, containers with their certificates, PIN states", overview},
    {"containers", "", "as a provider lists keys: cmapfile, each valid container's keys and certificates, msroots",
     containers},
    {"verify",
     "[PINID|user|admin] [--pin PIN|--pin-stdin] [--admin-key HEX [--by-pin-id]] [--by-role] [--pin-pad [--silent]]",
     "verify a PIN (prompt without echo, or on the reader's PIN pad)", verify},
    {"session-pin", "[PINID] [--pin PIN|--pin-stdin]",
     "a session PIN issued for a PIN, then presented as issued, altered, after a card reset and after "
     "deauthentication",
     sessionPin},
    {"change", "[PINID] [--pin OLD] [--new-pin NEW] [--by-role] [--pin-pad]", "change a PIN", change},
    {"unblock", "[PINID] [--puk PUK [--by PINID|--by-role]|--admin-key HEX] [--new-pin NEW] [--pin-pad [--by PINID]]",
     "unblock a PIN", unblock},
    {"sign", "CONTAINER FILE [--hash sha256] [--pss] [--raw] [--out F] [PIN]",
     "sign a file's hash (RSA big-endian, ECDSA DER)", sign},
    {"import", "CONTAINER BLOBFILE [--key-spec N] [PIN]",
     "import a private-key blob (RSA MSBLOB, CNG ECC) into a container", importKey},
    {"container-info", "CONTAINER [--out F]", "the public key blob of a container", containerInfo},
    {"property", "NAME [FLAGS]",
     "a card property: PIN Information and Key Sizes as their fields, a number, else hex (FLAGS: PIN id, key "
     "spec)",
     property},
    {"container-property", "CONTAINER NAME", "a container property that is a number, such as \"PIN Identifier\"",
     containerProperty},
    {"generate", "CONTAINER [--key-spec N] [--key-size BITS] [PIN]", "generate a key pair on the card", generateKey},
    {"delete", "CONTAINER [PIN]", "delete a container and its key pair", deleteKey},
    {"enroll",
     "CONTAINER --ca-cert PEM --ca-key PEM [--key-spec N] [--key-size BITS] [--existing] [--subject CN] [--days N] "
     "[--out F] [PIN]",
     "generate a key in a container, have the CA issue its certificate, write it to the card and read it back", enroll},
    {"decrypt", "CONTAINER FILE [--padding pkcs1|oaep|none] [--hash sha1] [--out F] [PIN]", "RSA-decrypt a file",
     decrypt},
    {"derive",
     "CONTAINER PEERKEY [--kdf HASH|HMAC|TLS_PRF|SP800_56A_CONCAT] [--hash NAME] [--label T] "
     "[--seed HEX] [--hmac-key HEX|--secret-as-key] [--other-info HEX] [--tls-protocol N] [PIN]",
     "ECDH agreement and key derivation", derive},
    {"session-client", "DIR [BLOCK...]",
     "client of a shared-key establishment through the files of DIR; runs each encrypted BLOCK on the card",
     sessionClient},
    {"session-server", "DIR [NAME=HEX...]",
     "no-card server of a shared-key establishment through DIR; leaves each command encrypted as NAME", sessionServer},
};

int usage(FILE* out)
{
    std::fprintf(out,
                 "usage: tessel-host [--library PATH] [--reader NAME] [--verbose] <command> [arguments]\n"
                 "  --library  the minidriver library (default: TESSEL_MINIDRIVER, else the build's library)\n"
                 "  --reader   the PC/SC reader (default: the first one)\n"
                 "  --verbose  the reader, ATR, card name and negotiated version on standard error\n"
                 "The result goes to standard output, errors and --verbose lines to standard error.\n\n"
                 "commands:\n");
    for (const Command& c : kCommands) std::fprintf(out, "  %-8s %-16s %s\n", c.name, c.args, c.help);
    return out == stderr ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Results and errors go to two streams; unbuffered output keeps them in the order they happen.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Options options;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") return usage(stdout);
        if (arg == "--verbose") {
            g_verbose = true;
            continue;
        }
        if (i + 1 >= argc) return usage(stderr);
        if (arg == "--library") {
            options.library = argv[++i];
        } else if (arg == "--reader") {
            if (!pf::utf8ToWide(argv[++i], options.reader)) return usage(stderr);
        } else {
            std::fprintf(stderr, "tessel-host: unknown option '%s'\n", arg.c_str());
            return usage(stderr);
        }
    }
    if (i >= argc) return usage(stderr);
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "help") == 0) return usage(stdout);
    for (const Command& c : kCommands) {
        if (std::strcmp(argv[i], c.name) != 0) continue;
        const int rc = c.run(options, argc - i - 1, argv + i + 1);
        if (rc == 2) std::fprintf(stderr, "usage: tessel-host %s %s\n", c.name, c.args);
        return rc;
    }
    std::fprintf(stderr, "tessel-host: unknown command '%s'\n", argv[i]);
    return usage(stderr);
}
