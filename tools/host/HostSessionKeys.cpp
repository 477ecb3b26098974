// The host's shared-key establishment between two processes: the two sides of CardGetSharedKeyHandle in two
// host processes (one of them perhaps under Wine, the other on the Linux library). The messages between them
// are files of a folder both see, each written under a temporary name and renamed when complete, so that the
// other side never reads half a message.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/StatusCodes.h"
#include "tools/host/HostSession.h"

namespace tessel::host {

namespace pf = scframework::platform;

namespace {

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

using SessionKeyEncrypt = DWORD (*)(PCARD_DATA, CARD_KEY_HANDLE, const BYTE*, DWORD, BYTE*, DWORD, DWORD*);

}  // namespace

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

}  // namespace tessel::host
