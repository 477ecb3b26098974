// The host program's shared pieces: the allocator it hands the library, the output and option helpers, the
// card-session runners, and the commands of each group (HostFiles, HostPins, HostKeys, HostEnroll,
// HostOverview, HostSessionKeys), which the command table of HostMain.cpp lists.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/Minidriver.h"

namespace tessel::host {

// ---- the host's allocator: every block is counted and checked --------------------------------------------

LPVOID WINAPI hostAlloc(SIZE_T size);
void WINAPI hostFree(LPVOID p);
LPVOID WINAPI hostReAlloc(LPVOID p, SIZE_T size);

// ---- output helpers ---------------------------------------------------------------------------------------

std::string hex(const BYTE* data, size_t size);
std::string base64(const BYTE* data, size_t size);
/// The failure of a call on standard error, with its code and the code's name; returns 1.
int fail(const char* what, DWORD rc);

// What the host found on its way to the card (reader, ATR, card name, negotiated version): standard
// error, and only with --verbose, so that standard output holds the command's result alone.
extern bool g_verbose;

template <class... Args>
void note(const char* format, Args... args)
{
    if (g_verbose) std::fprintf(stderr, format, args...);
}

// ---- options ------------------------------------------------------------------------------------------------

struct Options
{
    std::string library;
    std::wstring reader;
};

// ---- card sessions (HostSession.cpp) -----------------------------------------------------------------------

class Session;

/// Runs the work in a context on the card (or, with `noCard`, in one of no-card mode), then checks that the
/// library gave back every block of the host's allocator.
int withSession(const Options& options, bool noCard, const std::function<int(Session&)>& work);
int withCard(const Options& options, const std::function<int(CARD_DATA&)>& work);
/// While set (the steps command), the card commands run in this session instead of opening one of their own.
extern Session* g_heldSession;

// ---- options and helpers of the PIN and key commands (HostCommon.cpp) --------------------------------------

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

CommandOptions parseCommandOptions(int argc, char** argv);
void wipe(std::string& s);
/// A PIN from the option (--pin), from the first line of standard input (--pin-stdin), or from a prompt
/// without echo. Empty when none could be read.
std::string obtainPin(const CommandOptions& o, const char* option, const char* prompt);
int pinFailure(const char* what, DWORD rc, DWORD tries);
/// Verifies a PIN by id with CardAuthenticateEx.
int verifyPin(CARD_DATA& cd, DWORD pinId, std::string pin);
/// Verifies the user PIN (or the one --pin-id names) before a key operation; the key's PIN.
int verifyForKey(CARD_DATA& cd, const CommandOptions& o, std::string& pin);
bool parseHexOption(const std::string& text, std::vector<BYTE>& out);
bool readWholeFile(const std::string& path, std::vector<BYTE>& out);
/// The bytes to --out, else as hex on standard output.
bool writeOutput(const CommandOptions& o, const std::vector<BYTE>& bytes);

struct HashChoice
{
    const char* name;
    const EVP_MD* (*md)();
    ALG_ID alg;
    const char16_t* cng;
};

const HashChoice* hashChoice(const std::string& name);
/// The container index of the first positional argument (0 to 255); -1 for anything else.
int containerArgument(const CommandOptions& o);
/// The public-key blob of a container's signature key, else of its key-exchange key (empty when it has neither);
/// both blobs of the CONTAINER_INFO go back to the host's allocator.
std::vector<BYTE> takeContainerPublicKey(CONTAINER_INFO& info);
/// The key size a container's public-key blob states: an RSA blob (PUBLICKEYSTRUC, then RSAPUBKEY with its bit
/// length) or an ECC blob (magic, then the byte length of a coordinate); 0 when the blob is neither.
unsigned blobKeyBits(const BYTE* blob, DWORD size);

// ---- card files shown, also by the tours (HostFiles.cpp) ----------------------------------------------------

int listFiles(CARD_DATA& cd, std::string dir);
int readFile(CARD_DATA& cd, const std::string& path);
int fileInfo(CARD_DATA& cd, const std::string& path);

// ---- the commands: options, then the arguments after the command's name -----------------------------------

// HostMain.cpp
int banner(const Options&, int, char**);
int version(const Options&, int, char**);
int readers(const Options&, int, char**);
int steps(const Options& o, int, char**);
// HostFiles.cpp; the changing ones after the user PIN when one is given (--pin or --pin-stdin), as the key
// commands do
int ls(const Options& o, int argc, char** argv);
int cat(const Options& o, int argc, char** argv);
int info(const Options& o, int argc, char** argv);
int write(const Options& o, int argc, char** argv);
int mkfile(const Options& o, int argc, char** argv);
int rm(const Options& o, int argc, char** argv);
int mkdir(const Options& o, int argc, char** argv);
int rmdir(const Options& o, int argc, char** argv);
// HostPins.cpp
int verify(const Options& opt, int argc, char** argv);
int sessionPin(const Options& opt, int argc, char** argv);
int change(const Options& opt, int argc, char** argv);
int unblock(const Options& opt, int argc, char** argv);
// HostKeys.cpp
int sign(const Options& opt, int argc, char** argv);
int importKey(const Options& opt, int argc, char** argv);
int generateKey(const Options& opt, int argc, char** argv);
int deleteKey(const Options& opt, int argc, char** argv);
int containerInfo(const Options& opt, int argc, char** argv);
int containerProperty(const Options& opt, int argc, char** argv);
int property(const Options& opt, int argc, char** argv);
int decrypt(const Options& opt, int argc, char** argv);
int derive(const Options& opt, int argc, char** argv);
// HostEnroll.cpp
int enroll(const Options& opt, int argc, char** argv);
// HostOverview.cpp
int overview(const Options& opt, int, char**);
int containers(const Options& o, int, char**);
int mainJob(const Options& o, int argc, char** argv);
// HostSessionKeys.cpp
int sessionClient(const Options& o, int argc, char** argv);
int sessionServer(const Options& o, int argc, char** argv);

}  // namespace tessel::host
