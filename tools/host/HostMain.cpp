// tessel-host: plays the Windows smart-card providers. It loads the minidriver library by path, connects
// to the card in a reader through PC/SC, fills a version-7 CARD_DATA and drives its function table.
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "platform/StatusCodes.h"
#include "platform/Text.h"
#include "platform/VersionInfo.h"
#include "platform/pcsc/Pcsc.h"
#include "tools/host/HostCommon.h"
#include "tools/host/HostSession.h"

namespace tessel::host {

namespace pf = scframework::platform;

// Serves both as a command and as the first output of mainJob, which calls it directly. It ignores
// its arguments and opens neither the library nor a reader, so it works with no card present.
int banner(const Options&, int, char**)
{
    const pf::BuildVersion& v = pf::buildVersion();
    std::printf("%s %s (file version %s)\n", v.productName, v.productVersion, v.fileVersion);
    return 0;
}

// Prints the bare version and nothing else, so that a script can take the whole line as the value.
int version(const Options&, int, char**)
{
    std::printf("%s\n", pf::buildVersion().productVersion);
    return 0;
}

// Talks to PC/SC directly and not through the minidriver, so it takes no notice of --library or
// --reader. A reader without a usable card still gets its line and is no error; only a failure to
// get the context or the list makes the result nonzero, and mainJob ends its tour on that.
int readers(const Options&, int, char**)
{
    auto& pcsc = pf::pcsc();
    SCARDCONTEXT ctx = 0;
    DWORD rc = static_cast<DWORD>(pcsc.establishContext(SCARD_SCOPE_USER, &ctx));
    if (rc) return fail("SCardEstablishContext", rc);
    std::vector<std::wstring> names;
    rc = static_cast<DWORD>(pcsc.listReaders(ctx, names));
    // From here on the context is open, so this early return has to release it just as the normal
    // end does.
    if (rc) {
        pcsc.releaseContext(ctx);
        return fail("SCardListReaders", rc);
    }
    for (const std::wstring& name : names) {
        std::string narrow;
        pf::wideToUtf8(name, narrow);
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        // Stays as it is unless both the connection and the status query succeed.
        std::string atrText = "no card";
        // Shared mode lets other programs keep their connections to the card. Both protocols are
        // offered, and the one in use comes back in protocol.
        if (pcsc.connect(ctx, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol) == 0) {
            // An ATR has at most 33 bytes, so 36 hold any of them.
            BYTE atr[36];
            // atrLen goes in as the room in the buffer and comes back as the length of the ATR, so
            // it has to be set anew for each reader.
            DWORD atrLen = sizeof atr, state = 0;
            if (pcsc.status(card, nullptr, nullptr, &state, &protocol, atr, &atrLen) == 0)
                atrText = "ATR " + hex(atr, atrLen) + (protocol == SCARD_PROTOCOL_T0 ? " (T=0)" : " (T=1)");
            // Leaving the card as it is avoids a reset, which would cost other programs sharing it
            // their verified PINs and selected files.
            pcsc.disconnect(card, SCARD_LEAVE_CARD);
        }
        std::printf("%s: %s\n", narrow.c_str(), atrText.c_str());
    }
    pcsc.releaseContext(ctx);
    return 0;
}

namespace {

// One row of the command table, which serves the dispatch in main, the dispatch in steps and the
// help text alike.
struct Command
{
    const char* name;
    // The synopsis of the arguments, empty for a command that takes none. main prints it again
    // when the command returns 2.
    const char* args;
    const char* help;
    // Unlike in main, argc and argv leave out the command name: argv[0] is the first argument. The
    // result becomes the exit status of the program, or the number on the "<<<" line within steps;
    // 2 stands for wrong usage.
    int (*run)(const Options&, int argc, char** argv);
};

// Names have to be unique: main runs the first match, while steps keeps the last. The order here
// is also the order of the help text.
const Command kCommands[] = {
    {"main-job", "", "the product banner, the readers and a tour of the card's minidriver files", mainJob},
    {"banner", "", "the product name and versions", banner},
    {"version", "", "the product version", version},
    {"readers", "", "the PC/SC readers and the ATR of each card", readers},
    {"steps", "",
     "one context held for the commands read from standard input, one a line (also reconnect, new-handle and "
     "status of the card handle; a word in double quotes may hold spaces); each ends with a line \"<<< COMMAND "
     "RESULT\"",
     steps},
    {"ls", "[DIR]", "list the files of the root or of a directory", ls},
    {"cat", "[DIR/]FILE", "read a file (hex; certificates also as PEM)", cat},
    {"info", "[DIR/]FILE", "size and access condition of a file", info},
    {"write", "[DIR/]FILE HEX [--create] [--pin PIN|--pin-stdin]",
     "write a file (after verifying the user PIN); --create creates it first", write},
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
    {"sign", "CONTAINER FILE [--hash sha256] [--pss] [--raw] [--key-spec N] [--out F] [PIN]",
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

// Returns the exit status that suits the stream: 0 for help that was asked for on standard output,
// 2 for a wrong call reported on standard error. Callers can therefore return its result directly.
int usage(FILE* out)
{
    std::fprintf(out,
                 "usage: tessel-host [--library PATH] [--reader NAME] [--verbose] <command> [arguments]\n"
                 "  --library  the minidriver library (default: TESSEL_MINIDRIVER, else the build's library)\n"
                 "  --reader   the PC/SC reader (default: the first one)\n"
                 "  --verbose  the reader, ATR, card name and negotiated version on standard error\n"
                 "The result goes to standard output, errors and --verbose lines to standard error.\n\n"
                 "commands:\n");
    // The widths are minimums: a longer name or synopsis is printed whole and pushes the help text
    // to the right.
    for (const Command& c : kCommands) std::fprintf(out, "  %-8s %-16s %s\n", c.name, c.args, c.help);
    return out == stderr ? 2 : 0;
}

}  // namespace

// Runs many commands in one process against one session, so that state such as a verified PIN can
// carry over from line to line. The three words that act on the session itself are handled here;
// other names go through kCommands with the same options.
int steps(const Options& o, int, char**)
{
    return withSession(o, false, [&](Session& session) {
        // Publishes the session through g_heldSession for as long as the loop runs. The destructor
        // clears the pointer on each way out, an exception included, so it never outlives the
        // session it points to.
        struct Held
        {
            explicit Held(Session& s) { g_heldSession = &s; }
            ~Held() { g_heldSession = nullptr; }
        } held(session);
        // A step has to fit in 4095 characters, its newline included.
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, stdin)) {
            std::vector<std::string> words;
            std::istringstream line(buffer);
            // A word in double quotes may hold spaces ("Card Serial Number").
            for (std::string word; line >> std::quoted(word);) words.push_back(word);
            // Blank lines and # comments give no "<<<" line, so a reader of the output must not
            // count them as steps.
            if (words.empty() || words[0][0] == '#') continue;
            const std::string& name = words[0];
            // Remains 2 for a name that is not found, which gives for example "<<< foo 2" after
            // the message.
            int rc = 2;
            if (name == "reconnect") {
                rc = session.reconnect();
            } else if (name == "new-handle") {
                rc = session.newHandle();
            } else if (name == "status") {
                rc = session.status();
            } else {
                std::vector<char*> args;
                // The pointers lead into the strings of words, so words must not change until the
                // command has returned. The line "cat mscp/cmapfile" gives argc 1 and the array
                // {"mscp/cmapfile", null}.
                for (size_t i = 1; i < words.size(); ++i) args.push_back(words[i].data());
                // The closing null mirrors the argv of main and is not counted in argc. It also
                // keeps the array from being empty for a command without arguments.
                args.push_back(nullptr);
                const Command* found = nullptr;
                // steps is left out because a nested run would read the same input and clear
                // g_heldSession at its end; mainJob is left out too, and it would leave g_verbose
                // on for the steps after it.
                for (const Command& c : kCommands)
                    if (name == c.name && c.run != steps && c.run != mainJob) found = &c;
                if (found)
                    rc = found->run(o, static_cast<int>(words.size() - 1), args.data());
                else
                    std::fprintf(stderr, "tessel-host: '%s' is no step\n", name.c_str());
            }
            // Standard error is unbuffered too: a step's failure line comes before its end.
            std::printf("<<< %s %d\n", name.c_str(), rc);
        }
        // A failed step neither ends the loop nor changes this result; the outcome of each step is
        // on its "<<<" line alone.
        return 0;
    });
}

}  // namespace tessel::host

// Global options come first, then the command; whatever follows the command name is left to the
// command to parse.
int main(int argc, char** argv)
{
    using namespace tessel::host;
    // Results and errors go to two streams; unbuffered output keeps them in the order they happen.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Options options;
    int i = 1;
    // Stops at the first argument without a leading "--", which is taken as the command. An option
    // such as --pin after it is therefore never mistaken for a global one.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") return usage(stdout);
        if (arg == "--verbose") {
            g_verbose = true;
            continue;
        }
        // The options still to be tested take a value, so one in last place ends in the usage
        // text.
        if (i + 1 >= argc) return usage(stderr);
        if (arg == "--library") {
            options.library = argv[++i];
        } else if (arg == "--reader") {
            // The name is kept as wide text, like the names that listReaders delivers; an argument
            // that cannot be converted counts as wrong usage.
            if (!pf::utf8ToWide(argv[++i], options.reader)) return usage(stderr);
        } else {
            std::fprintf(stderr, "tessel-host: unknown option '%s'\n", arg.c_str());
            return usage(stderr);
        }
    }
    if (i >= argc) return usage(stderr);
    // "-h" has a single dash, so the loop above stops at it and it arrives here in the place of a
    // command.
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "help") == 0) return usage(stdout);
    for (const Command& c : kCommands) {
        if (std::strcmp(argv[i], c.name) != 0) continue;
        // For "tessel-host --reader X cat cardid" argc is 5 and i is 3, so cat gets argc 1 and an
        // argv that starts at "cardid".
        const int rc = c.run(options, argc - i - 1, argv + i + 1);
        if (rc == 2) std::fprintf(stderr, "usage: tessel-host %s %s\n", c.name, c.args);
        return rc;
    }
    std::fprintf(stderr, "tessel-host: unknown command '%s'\n", argv[i]);
    return usage(stderr);
}
