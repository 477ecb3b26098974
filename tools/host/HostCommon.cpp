// The helpers of the host's PIN and key commands: their options, PINs, output files and arguments.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "platform/Console.h"
#include "platform/StatusCodes.h"
#include "scframework/core/StringUtils.h"
#include "tools/host/HostCommon.h"

namespace tessel::host {

namespace pf = scframework::platform;

namespace {

// Each row ties a command-line name to the same hash in three notations, in the field order of
// HashChoice, so the columns must be changed together. The digest is kept as a function and is not
// called here.
const HashChoice kHashes[] = {{"sha1", EVP_sha1, 0x8004, u"SHA1"},
                              {"sha256", EVP_sha256, 0x800C, u"SHA256"},
                              {"sha384", EVP_sha384, 0x800D, u"SHA384"},
                              {"sha512", EVP_sha512, 0x800E, u"SHA512"}};

}  // namespace

CommandOptions parseCommandOptions(int argc, char** argv)
{
    // The options that take no value. One missing from this list would swallow the argument after
    // it: "--pss 3" leaves 3 positional only because --pss stands here.
    static const char* const kFlags[] = {"--pin-stdin", "--pss",     "--raw",    "--secret-as-key", "--by-role",
                                         "--by-pin-id", "--pin-pad", "--silent", "--existing",      "--create"};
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
            // A repeated option keeps its last value.
            o.values[a] = argv[++i];
        } else {
            // An option at the very end without a value is kept as a flag: has() finds it, while
            // get() still gives the fallback.
            o.flags.push_back(a);
        }
    }
    return o;
}

void wipe(std::string& s)
{
    // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead
    // stores before the clear.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// Tries the sources in order and stops at the first that applies. An empty option value counts as
// not given, and --pin-stdin serves only --pin, so other PINs go on to the prompt.
std::string obtainPin(const CommandOptions& o, const char* option, const char* prompt)
{
    std::string pin = o.get(option);
    if (!pin.empty()) return pin;
    if (std::string(option) == "--pin" && o.has("--pin-stdin")) {
        std::getline(std::cin, pin);
        // Input with CRLF line ends leaves "1234\r" after getline; the carriage return must not
        // become part of the PIN.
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
    // The all-ones value marks a count that was not reported; verifyPin starts with it, so no
    // made-up number of tries is printed.
    if (rc == SCARD_W_WRONG_CHV && tries != 0xFFFFFFFFu)
        std::fprintf(stderr, "tessel-host: wrong PIN, %u tries left\n", static_cast<unsigned>(tries));
    else if (rc == SCARD_W_CHV_BLOCKED)
        std::fprintf(stderr, "tessel-host: the PIN is blocked\n");
    return fail(what, rc);
}

// Takes the PIN by value and wipes only that copy; the caller's string stays as it was.
int verifyPin(CARD_DATA& cd, DWORD pinId, std::string pin)
{
    DWORD tries = 0xFFFFFFFFu;
    const DWORD rc = cd.pfnCardAuthenticateEx(&cd, pinId, 0, reinterpret_cast<PBYTE>(pin.data()),
                                              static_cast<DWORD>(pin.size()), nullptr, nullptr, &tries);
    wipe(pin);
    return rc ? pinFailure("CardAuthenticateEx", rc, tries) : 0;
}

bool parseHexOption(const std::string& text, std::vector<BYTE>& out)
{
    // A missing option reads as empty text, which fails here instead of passing as zero bytes.
    return !text.empty() && scframework::core::parseHexText(text, out);
}

bool readWholeFile(const std::string& path, std::vector<BYTE>& out)
{
    std::ifstream in(path, std::ios::binary);
    // Leaves out untouched when the file cannot be opened; an empty file succeeds with no bytes.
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
    // A failed open leaves the stream in a failed state, so this one check covers the open as well
    // as the write.
    return static_cast<bool>(out);
}

const HashChoice* hashChoice(const std::string& name)
{
    // The match is exact and case-sensitive: "SHA256" gives null, which the caller must handle.
    for (const HashChoice& h : kHashes)
        if (name == h.name) return &h;
    return nullptr;
}

int containerArgument(const CommandOptions& o)
{
    if (o.positional.empty()) return -1;
    const std::string& t = o.positional[0];
    // Only digits pass, so signs and spaces are refused, and three of them at most keep the
    // conversion far from overflow. "007" gives 7, while "256" fails the range check below.
    if (t.empty() || t.size() > 3 || std::strspn(t.c_str(), "0123456789") != t.size()) return -1;
    const unsigned long v = std::strtoul(t.c_str(), nullptr, 10);
    return v > 255 ? -1 : static_cast<int>(v);
}

int verifyForKey(CARD_DATA& cd, const CommandOptions& o, std::string& pin)
{
    const DWORD pinId = static_cast<DWORD>(std::strtoul(o.get("--pin-id", "1").c_str(), nullptr, 10));
    const int rc = verifyPin(cd, pinId, pin);
    // Clears the caller's own string whether or not the PIN was right, so it cannot be used again
    // afterwards.
    wipe(pin);
    return rc;
}

std::vector<BYTE> takeContainerPublicKey(CONTAINER_INFO& info)
{
    std::vector<BYTE> blob;
    if (info.cbSigPublicKey)
        blob.assign(info.pbSigPublicKey, info.pbSigPublicKey + info.cbSigPublicKey);
    else if (info.cbKeyExPublicKey)
        blob.assign(info.pbKeyExPublicKey, info.pbKeyExPublicKey + info.cbKeyExPublicKey);
    // Freed only after the copy above. The pointers in info are not reset, so the caller must not
    // use or free them again.
    hostFree(info.pbSigPublicKey);
    hostFree(info.pbKeyExPublicKey);
    return blob;
}

unsigned blobKeyBits(const BYTE* blob, DWORD size)
{
    // Puts the number together byte by byte, so neither alignment nor the machine's byte order
    // matters. It checks no bounds; the size tests before each use do.
    auto le32 = [&](size_t at) {
        return static_cast<unsigned>(blob[at]) | static_cast<unsigned>(blob[at + 1]) << 8 |
               static_cast<unsigned>(blob[at + 2]) << 16 | static_cast<unsigned>(blob[at + 3]) << 24;
    };
    if (!blob) return 0;
    // The bit length follows the 8-byte header and the 4-byte magic, hence offset 12: bytes 00 08
    // 00 00 give 2048.
    if (size >= 20 && blob[0] == 0x06 && blob[1] == 0x02) return le32(12);
    if (size >= 8) {
        const unsigned coordinate = le32(4);
        // 521 bits fill 65 bytes and one bit more, so 66 bytes times 8 would wrongly give 528. The
        // other two sizes are exact: 32 gives 256 and 48 gives 384.
        if (coordinate == 66) return 521;
        if (coordinate == 32 || coordinate == 48) return coordinate * 8;
    }
    return 0;
}

}  // namespace tessel::host
