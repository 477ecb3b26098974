// tessel-host: plays the Windows smart-card providers. It loads the minidriver library by path, connects
// to the card in a reader through PC/SC, fills a version-7 CARD_DATA and drives its function table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DynamicLibrary.h"
#include "platform/Minidriver.h"
#include "platform/Process.h"
#include "platform/StatusCodes.h"
#include "platform/Text.h"
#include "platform/VersionInfo.h"
#include "platform/pcsc/Pcsc.h"
#include "scframework/core/StringUtils.h"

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
#ifdef _WIN32
    return dir + "\\tessel-varesk-minidriver64.dll";
#else
    return dir + "/../../minidriver/dll/libtessel-varesk-minidriver64.so";
#endif
}

// ---- a card session: PC/SC handles, the library and its CARD_DATA ------------------------------------------

class Session
{
public:
    ~Session()
    {
        if (m_acquired && m_card.pfnCardDeleteContext) m_card.pfnCardDeleteContext(&m_card);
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

        std::string error;
        const std::string path = options.library.empty() ? defaultLibrary() : options.library;
        m_library = pf::DynamicLibrary::load(path, error);
        if (!m_library) {
            std::fprintf(stderr, "tessel-host: %s\n", error.c_str());
            return 1;
        }
        auto acquire = reinterpret_cast<PFN_CARD_ACQUIRE_CONTEXT>(m_library->symbol("CardAcquireContext"));
        if (!acquire) {
            std::fprintf(stderr, "tessel-host: %s exports no CardAcquireContext\n", path.c_str());
            return 1;
        }
        pf::wideToUtf16(m_cardName, m_cardNameUtf16);
        m_card = CARD_DATA{};
        m_card.dwVersion = 7;
        m_card.pbAtr = m_atr;
        m_card.cbAtr = m_atrLen;
        m_card.pwszCardName = m_cardNameUtf16.data();
        m_card.pfnCspAlloc = hostAlloc;
        m_card.pfnCspReAlloc = hostReAlloc;
        m_card.pfnCspFree = hostFree;
        m_card.hSCardCtx = m_hContext;
        m_card.hScard = m_hCard;
        rc = acquire(&m_card, 0);
        if (rc) return fail("CardAcquireContext", rc);
        m_acquired = true;
        note("CardAcquireContext: negotiated version %u\n", static_cast<unsigned>(m_card.dwVersion));
        return 0;
    }

    CARD_DATA& card() { return m_card; }

private:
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

int readFile(CARD_DATA& cd, const std::string& path)
{
    std::string dir, file;
    splitPath(path, dir, file);
    PBYTE data = nullptr;
    DWORD size = 0;
    DWORD rc = cd.pfnCardReadFile(&cd, orNull(dir), file.data(), 0, &data, &size);
    if (rc) return fail("CardReadFile", rc);
    std::printf("%s (%u bytes): %s\n", path.c_str(), static_cast<unsigned>(size), hex(data, size).c_str());
    // Certificate files of the container directory are printed as PEM when they hold plain DER.
    const bool certificate = dir == "mscp" && (file.rfind("ksc", 0) == 0 || file.rfind("kxc", 0) == 0);
    if (certificate && size > 0 && data[0] == 0x30) {
        const std::string b64 = base64(data, size);
        std::printf("-----BEGIN CERTIFICATE-----\n");
        for (size_t i = 0; i < b64.size(); i += 64) std::printf("%s\n", b64.substr(i, 64).c_str());
        std::printf("-----END CERTIFICATE-----\n");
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

int withCard(const Options& options, const std::function<int(CARD_DATA&)>& work)
{
    int rc = 0;
    {
        Session session;
        rc = session.open(options);
        if (rc == 0) rc = work(session.card());
    }
    std::lock_guard<std::mutex> lock(g_allocMutex);
    if (!g_blocks.empty() || g_badFrees) {
        std::fprintf(stderr, "tessel-host: allocator: %zu blocks left, %zu bad frees\n", g_blocks.size(), g_badFrees);
        if (rc == 0) rc = 1;
    }
    return rc;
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
int write(const Options& o, int argc, char** argv)
{
    if (argc < 2) return 2;
    std::vector<BYTE> data;
    if (!scframework::core::parseHexText(argv[1], data)) {
        std::fprintf(stderr, "tessel-host: '%s' is not hexadecimal\n", argv[1]);
        return 2;
    }
    return withCard(o, [&](CARD_DATA& cd) {
        std::string dir, file;
        splitPath(argv[0], dir, file);
        DWORD rc = cd.pfnCardWriteFile(&cd, orNull(dir), file.data(), 0, data.data(), static_cast<DWORD>(data.size()));
        return rc ? fail("CardWriteFile", rc) : 0;
    });
}
int mkfile(const Options& o, int argc, char** argv)
{
    if (argc < 1) return 2;
    DWORD ac = EveryoneReadUserWriteAc;
    if (argc > 1 && !parseCondition(argv[1], kFileConditions, ac)) return badCondition(argv[1], kFileConditions);
    return withCard(o, [&](CARD_DATA& cd) {
        std::string dir, file;
        splitPath(argv[0], dir, file);
        DWORD rc = cd.pfnCardCreateFile(&cd, orNull(dir), file.data(), 0, static_cast<CARD_FILE_ACCESS_CONDITION>(ac));
        return rc ? fail("CardCreateFile", rc) : 0;
    });
}
int rm(const Options& o, int argc, char** argv)
{
    if (argc < 1) return 2;
    return withCard(o, [&](CARD_DATA& cd) {
        std::string dir, file;
        splitPath(argv[0], dir, file);
        DWORD rc = cd.pfnCardDeleteFile(&cd, orNull(dir), file.data(), 0);
        return rc ? fail("CardDeleteFile", rc) : 0;
    });
}
int mkdir(const Options& o, int argc, char** argv)
{
    if (argc < 1) return 2;
    DWORD ac = UserCreateDeleteDirAc;
    if (argc > 1 && !parseCondition(argv[1], kDirectoryConditions, ac))
        return badCondition(argv[1], kDirectoryConditions);
    return withCard(o, [&](CARD_DATA& cd) {
        std::string dir = argv[0];
        DWORD rc = cd.pfnCardCreateDirectory(&cd, dir.data(), static_cast<CARD_DIRECTORY_ACCESS_CONDITION>(ac));
        return rc ? fail("CardCreateDirectory", rc) : 0;
    });
}
int rmdir(const Options& o, int argc, char** argv)
{
    if (argc < 1) return 2;
    return withCard(o, [&](CARD_DATA& cd) {
        std::string dir = argv[0];
        DWORD rc = cd.pfnCardDeleteDirectory(&cd, dir.data());
        return rc ? fail("CardDeleteDirectory", rc) : 0;
    });
}

// The demonstration: what the library shows of the card in the first reader.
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
    {"write", "[DIR/]FILE HEX", "write a file", write},
    {"mkfile", "[DIR/]FILE [AC]", "create a file; AC a name such as UserReadWriteAc or its number (default 1)", mkfile},
    {"rm", "[DIR/]FILE", "delete a file", rm},
    {"mkdir", "DIR [AC]", "create a directory; AC AdminCreateDeleteDirAc, 2 or the like (default 1)", mkdir},
    {"rmdir", "DIR", "delete a directory", rmdir},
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
