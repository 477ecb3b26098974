// What the acquisition fuzz target does with the library, shared with the maker of its seeds (which does the same
// against the simulated card and keeps its answers): acquire a context over the process's PC/SC with the real
// card object, list and read every file, ask each container's keys, present a PIN, delete the context; then a
// second acquisition of the same card, which starts from what the first left in the shared cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/Globals.h"
#include "minidriver/cache/CacheManager.h"
#include "minidriver/cache/CacheManagerEx.h"
#include "platform/Minidriver.h"
#include "platform/Registry.h"
#include "platform/StatusCodes.h"
#include "scframework/cache/GlobalCache.h"

namespace acqfuzz {

/// The part of an input before the card's answers.
struct Header
{
    std::vector<uint8_t> atr;
    // bit 0: T=0 (else T=1); bits 1-2: the PIN verified (0), verified for a new session PIN (1) or presented as a
    // session PIN (2); bit 3: secure messaging forced, with a configured CAN
    uint8_t flags = 0;
    std::vector<uint8_t> pin;

    /// ATR length and bytes (at most 33), flags, PIN length and bytes (at most 32); false when the input ends first.
    bool read(const uint8_t* data, size_t size, size_t& used)
    {
        used = 0;
        if (size < 1) return false;
        const size_t atrLength = data[0];
        if (atrLength > 33 || size < 1 + atrLength + 2) return false;
        atr.assign(data + 1, data + 1 + atrLength);
        flags = data[1 + atrLength];
        const size_t pinLength = data[2 + atrLength];
        if (pinLength > 32 || size < 3 + atrLength + pinLength) return false;
        pin.assign(data + 3 + atrLength, data + 3 + atrLength + pinLength);
        used = 3 + atrLength + pinLength;
        return true;
    }
    std::vector<uint8_t> encode() const
    {
        std::vector<uint8_t> out{static_cast<uint8_t>(atr.size())};
        out.insert(out.end(), atr.begin(), atr.end());
        out.push_back(flags);
        out.push_back(static_cast<uint8_t>(pin.size()));
        out.insert(out.end(), pin.begin(), pin.end());
        return out;
    }
    DWORD protocol() const { return (flags & 1) ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1; }
    bool forceSecureMessaging() const { return (flags & 8) != 0; }
};

/// The settings of the header in the registry store (the run's own): EnableForceSM for the card, and the CAN
/// of PACE in DefaultCANValue.
inline void applySettings(const Header& header)
{
    namespace pf = scframework::platform;
    const DWORD force = header.forceSecureMessaging() ? 1 : 0;
    pf::registrySetValue(HKEY_LOCAL_MACHINE,
                         L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Varesk eID Device", L"EnableForceSM",
                         REG_DWORD, reinterpret_cast<const unsigned char*>(&force), sizeof force);
    const std::vector<unsigned char> can = pf::registryStringData(force ? L"123456" : L"");
    pf::registrySetValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Corvane\\Tessel", L"DefaultCANValue", REG_SZ,
                         can.data(), can.size());
}

inline LPVOID WINAPI fuzzAlloc(SIZE_T size)
{
    return std::calloc(1, size ? size : 1);
}
inline LPVOID WINAPI fuzzReAlloc(LPVOID p, SIZE_T size)
{
    return std::realloc(p, size ? size : 1);
}
inline void WINAPI fuzzFree(LPVOID p)
{
    std::free(p);
}

class Acquisition
{
public:
    explicit Acquisition(const Header& header) : m_header(header)
    {
        static WCHAR cardName[] = {'V', 'a', 'r', 'e', 's', 'k', ' ', 'e', 'I', 'D', 0};
        m_cd.dwVersion = 7;
        m_atr = header.atr;
        m_cd.pbAtr = m_atr.empty() ? nullptr : m_atr.data();
        m_cd.cbAtr = static_cast<DWORD>(m_atr.size());
        m_cd.pwszCardName = cardName;
        m_cd.pfnCspAlloc = fuzzAlloc;
        m_cd.pfnCspReAlloc = fuzzReAlloc;
        m_cd.pfnCspFree = fuzzFree;
        m_cd.hSCardCtx = 1;
        m_cd.hScard = 1;
        m_acquired = tessel::minidriver::CardAcquireContext(&m_cd, 0) == SCARD_S_SUCCESS;
    }
    ~Acquisition()
    {
        if (m_acquired) m_cd.pfnCardDeleteContext(&m_cd);
    }
    Acquisition(const Acquisition&) = delete;
    Acquisition& operator=(const Acquisition&) = delete;

    bool acquired() const { return m_acquired; }

    /// What the host saw, by the file's or container's name: its bytes, or "failed" with the call's code (when
    /// `record` is on; see readAllFiles and readContainers).
    using Seen = std::map<std::string, std::vector<uint8_t>>;
    void record() { m_record = true; }
    const Seen& seen() const { return m_seen; }

    /// Every file of the root and of "mscp", read whole.
    void readAllFiles()
    {
        for (const char* dir : {static_cast<const char*>(nullptr), "mscp"}) {
            LPSTR names = nullptr;
            DWORD length = 0;
            std::string dirName = dir ? dir : "";
            if (m_cd.pfnCardEnumFiles(&m_cd, dir ? dirName.data() : nullptr, &names, &length, 0) != 0 || !names)
                continue;
            // A list of names, each ending in a zero, the list in another; never read beyond what was given.
            std::vector<std::string> files;
            std::string current;
            for (DWORD i = 0; i < length; ++i) {
                if (names[i] == 0) {
                    if (current.empty()) break;
                    files.push_back(current);
                    current.clear();
                } else {
                    current.push_back(names[i]);
                }
            }
            fuzzFree(names);
            if (m_record) {
                std::vector<uint8_t> list;
                for (const std::string& file : files)
                    list.insert(list.end(), file.c_str(), file.c_str() + file.size() + 1);
                m_seen["list " + dirName] = list;
            }
            for (std::string& file : files) readFile(dir ? &dirName : nullptr, file);
        }
    }

    void readFile(std::string* dir, std::string& file)
    {
        PBYTE data = nullptr;
        DWORD size = 0;
        const DWORD rc = m_cd.pfnCardReadFile(&m_cd, dir ? dir->data() : nullptr, file.data(), 0, &data, &size);
        if (rc == 0 && data) {
            volatile uint8_t sum = 0;
            for (DWORD i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + data[i]);
        }
        if (m_record) m_seen["file " + (dir ? *dir + "/" : std::string()) + file] = outcome(rc, data, size);
        fuzzFree(data);
    }

    /// Each container's public keys, as a provider asks when it lists them.
    void readContainers()
    {
        for (BYTE index = 0; index < 8; ++index) {
            CONTAINER_INFO info{};
            info.dwVersion = 1;
            const DWORD rc = m_cd.pfnCardGetContainerInfo(&m_cd, index, 0, &info);
            if (m_record) {
                const std::string name = "container " + std::to_string(index);
                m_seen[name + " signature"] = outcome(rc, info.pbSigPublicKey, info.cbSigPublicKey);
                m_seen[name + " key exchange"] = outcome(rc, info.pbKeyExPublicKey, info.cbKeyExPublicKey);
            }
            if (rc != 0) continue;
            fuzzFree(info.pbSigPublicKey);
            fuzzFree(info.pbKeyExPublicKey);
        }
    }

    void presentPin()
    {
        if (m_header.pin.empty()) return;
        std::vector<uint8_t> pin = m_header.pin;
        DWORD flags = 0;
        switch ((m_header.flags >> 1) & 3) {
            case 1:
                flags = CARD_AUTHENTICATE_GENERATE_SESSION_PIN;
                break;
            case 2:
                flags = CARD_AUTHENTICATE_SESSION_PIN;
                break;
            default:
                break;
        }
        PBYTE sessionPin = nullptr;
        DWORD sessionPinLength = 0, attempts = 0;
        m_cd.pfnCardAuthenticateEx(&m_cd, ROLE_USER, flags, pin.data(), static_cast<DWORD>(pin.size()), &sessionPin,
                                   &sessionPinLength, &attempts);
        fuzzFree(sessionPin);
    }

private:
    static std::vector<uint8_t> outcome(DWORD rc, const BYTE* data, DWORD size)
    {
        if (rc != 0) {
            const std::string text = "failed " + std::to_string(rc);
            return std::vector<uint8_t>(text.begin(), text.end());
        }
        return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
    }

    Header m_header;
    std::vector<uint8_t> m_atr;
    CARD_DATA m_cd{};
    bool m_acquired = false;
    bool m_record = false;
    Seen m_seen;
};

/// The reader of the runs.
inline constexpr char kReader[] = "Fuzz Reader 0";

/// The process-wide state of the library as it is once a process has acquired a card: the settings, the caches
/// and the reader's watcher, which has handled the card's insertion (`insertionHandled`, two seconds at most).
inline void prepareProcess(const std::function<bool()>& insertionHandled)
{
    tessel::minidriver::runDeferredInitOnce();
    if (auto* registry = tessel::minidriver::g_pCacheManagerEx.get()) registry->getCacheManager(kReader, true);
    for (int i = 0; i < 200 && !insertionHandled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

/// An empty record of the reader in the shared cache, as after the card's removal and a new insertion (what the
/// reader's watcher would report): nothing of an earlier input's card is left, its secure-messaging session neither.
inline void resetReaderCache()
{
    auto* registry = tessel::minidriver::g_pCacheManagerEx.get();
    auto* cache = registry ? registry->getCacheManager(kReader, false) : nullptr;
    if (!cache || !cache->sharedCache()) return;
    cache->sharedCache()->removeReader(kReader);
    cache->addReader(kReader);
}

inline void drive(const Header& header)
{
    applySettings(header);
    {
        Acquisition first(header);
        if (!first.acquired()) return;
        first.readAllFiles();
        first.readContainers();
        first.presentPin();
    }
    Acquisition second(header);
    if (!second.acquired()) return;
    std::string cardid = "cardid", cardcf = "cardcf", cmap = "cmapfile", mscp = "mscp";
    second.readFile(nullptr, cardid);
    second.readFile(nullptr, cardcf);
    second.readFile(&mscp, cmap);
}

/// What an acquisition of the card shows the host: every file read whole and each container's keys ("acquire"
/// holding the code when the acquisition fails).
inline Acquisition::Seen look(const Header& header)
{
    Acquisition acquisition(header);
    if (!acquisition.acquired()) return {{"acquire", {'f', 'a', 'i', 'l', 'e', 'd'}}};
    acquisition.record();
    acquisition.readAllFiles();
    acquisition.readContainers();
    return acquisition.seen();
}

}  // namespace acqfuzz
