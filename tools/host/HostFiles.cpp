// The host's file commands: list, read, describe, write, create and delete files and directories of the card.
#include <cstdlib>
#include <cstring>

#include "platform/Text.h"
#include "scframework/core/StringUtils.h"
#include "tools/host/HostCommon.h"
#include "tools/host/TransactedTable.h"

namespace tessel::host {

namespace pf = scframework::platform;

namespace {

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
        // The PIN and the change that needs it in one card transaction, with the deauthentication after it.
        const HeldCard held(cd);
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        const int rc = work(cd);
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        return rc;
    });
}
}  // namespace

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
        // --create: created first in the same context, as a provider writes a new file.
        if (o.has("--create")) {
            const DWORD created = cd.pfnCardCreateFile(&cd, orNull(dir), file.data(), 0, EveryoneReadUserWriteAc);
            if (created) return fail("CardCreateFile", created);
        }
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

}  // namespace tessel::host
