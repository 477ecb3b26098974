// The platform's PC/SC over pcsc-lite: wide text mapped to UTF-8, pcsc-lite's state flags, protocols, control
// codes, reader names and status codes translated to their Windows forms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/pcsc/Pcsc.h"
#include "platform/posix/PcscLiteCalls.h"

namespace scframework::platform {

namespace {

namespace lite = pcsclite;

// pcsc-lite gives SCARD_E_UNSUPPORTED_FEATURE the value of SCARD_E_UNEXPECTED.
constexpr uint32_t kLiteUnsupportedFeature = 0x8010001Fu;

// Keeps the low 32 bits, so a code gives the same LONG whether it arrives sign-extended or not:
// 0xFFFFFFFF8010000A and 0x8010000A both end as the bits 8010000A.
LONG toStatus(int64_t rc)
{
    return static_cast<LONG>(static_cast<uint32_t>(rc));
}

/// For calls where pcsc-lite's shared value means "not supported".
LONG toFeatureStatus(int64_t rc)
{
    // The shared value cannot be told apart here, so a genuine unexpected error from such a call
    // is reported as an unsupported feature too.
    if (static_cast<uint32_t>(rc) == kLiteUnsupportedFeature) return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
    return toStatus(rc);
}

// T0 and T1 use the same bits on both sides and pass through the mask; RAW has a different bit and
// is mapped by hand. Other bits are dropped.
uint64_t protocolsToLite(DWORD protocols)
{
    uint64_t out = protocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    if (protocols & SCARD_PROTOCOL_RAW) out |= lite::kProtocolRaw;
    return out;
}

// The reverse of protocolsToLite. A value of 0, meaning no protocol was negotiated, stays 0.
DWORD protocolFromLite(uint64_t protocol)
{
    DWORD out = static_cast<DWORD>(protocol & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    if (protocol & lite::kProtocolRaw) out |= SCARD_PROTOCOL_RAW;
    return out;
}

/// pcsc-lite's card-state bit flags to the enumerated Windows state (the most advanced state wins).
DWORD stateFromLite(uint64_t state)
{
    // Several bits can be set at once, so the order of the tests decides: a card that is present,
    // powered and negotiable is reported as SCARD_NEGOTIABLE. Moving the test for present up would
    // hide the later stages.
    if (state & lite::kStateSpecific) return SCARD_SPECIFIC;
    if (state & lite::kStateNegotiable) return SCARD_NEGOTIABLE;
    if (state & lite::kStatePowered) return SCARD_POWERED;
    if (state & lite::kStateSwallowed) return SCARD_SWALLOWED;
    if (state & lite::kStatePresent) return SCARD_PRESENT;
    if (state & lite::kStateAbsent) return SCARD_ABSENT;
    return SCARD_UNKNOWN;
}

/// Windows-form control codes (device type FILE_DEVICE_SMARTCARD) become pcsc-lite's; codes a reader
/// reported itself (already in pcsc-lite's form) pass unchanged.
uint64_t controlCodeToLite(DWORD code)
{
    // A Windows code holds the device type in the high 16 bits and the function number above two
    // method bits, which the shift removes. 0x00313520 has the low half 0x3520, and shifted right
    // by two that is 3400, so the result is the base plus 3400.
    if ((code & 0xFFFF0000u) == 0x00310000u) return lite::kControlCodeBase + ((code & 0xFFFFu) >> 2);
    return code;
}

// Folds ASCII letters alone; other characters must be identical. The length test comes first
// because the loop indexes both views with one counter.
bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Splits a list of NUL-ended names: "A\0B\0\0" gives A and B. The empty entry that closes the list
// is skipped, and a last name without its NUL is still taken.
std::vector<std::string> splitMulti(const std::string& multi)
{
    std::vector<std::string> names;
    size_t start = 0;
    while (start < multi.size()) {
        size_t end = multi.find('\0', start);
        if (end == std::string::npos) end = multi.size();
        if (end > start) names.emplace_back(multi.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

/// The daemon writes its process id to its pid file at every start, and a daemon without socket activation
/// makes its socket anew: the pair of both files' identities changes whenever pcscd is restarted.
std::string fileIdentity(const char* path, bool withContent)
{
    struct stat st
    {
    };
    // A missing file has an identity of its own, so a daemon that stops or appears also changes
    // the result.
    if (stat(path, &st) != 0) return "-";
    // Inode numbers are reused after a file is deleted, so the modification and change times are
    // included to tell a new file from the old one.
    std::string id = std::to_string(st.st_ino) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                     std::to_string(st.st_mtim.tv_nsec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (withContent && S_ISREG(st.st_mode)) {
        // The process id: a few digits at most; nothing more is read.
        const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // If the file cannot be opened or read, the identity simply lacks the process id; the stat
        // fields still count.
        if (fd >= 0) {
            char buffer[24];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            close(fd);
            if (n > 0) id.append(":").append(buffer, static_cast<size_t>(n));
        }
    }
    return id;
}

std::string pcscdInstance()
{
    // pcsc-lite's client library takes its socket path from the same variable, so the socket
    // examined is the one in use. An empty value counts as unset.
    const char* socket = std::getenv("PCSCLITE_CSOCK_NAME");
    return "pcscd;" + fileIdentity(lite::kPidFile, true) + ";" +
           fileIdentity(socket && *socket ? socket : lite::kSocketFile, false);
}

// A stateless adapter: methods translate the arguments, call pcsc-lite with 64-bit values and
// narrow the results to the Windows types. It keeps no record of contexts or card handles, so
// callers must release them through releaseContext and disconnect.
class PcscLite final : public Pcsc
{
public:
    LONG establishContext(DWORD dwScope, SCARDCONTEXT* phContext) override
    {
        lite::Handle h = 0;
        const LONG rc = toStatus(lite::establishContext(dwScope, &h));
        // A failed call stores 0, so the caller is not left with an old handle that looks valid.
        if (phContext) *phContext = rc == SCARD_S_SUCCESS ? static_cast<SCARDCONTEXT>(h) : 0;
        return rc;
    }
    LONG releaseContext(SCARDCONTEXT hContext) override { return toStatus(lite::releaseContext(hContext)); }
    LONG isValidContext(SCARDCONTEXT hContext) override { return toStatus(lite::isValidContext(hContext)); }

    LONG listReaders(SCARDCONTEXT hContext, std::vector<std::wstring>& readers) override
    {
        // Cleared before the call, so a failure leaves an empty list rather than the previous
        // readers.
        readers.clear();
        std::string multi;
        const LONG rc = toStatus(lite::listReaders(hContext, multi));
        if (rc != SCARD_S_SUCCESS) return rc;
        for (const auto& name : splitMulti(multi)) {
            std::wstring wide;
            // A name that cannot be converted is left out, and the remaining readers are still
            // listed.
            if (utf8ToWide(name, wide)) readers.push_back(std::move(wide));
        }
        return rc;
    }

    LONG listCards(SCARDCONTEXT, const BYTE* pbAtr, DWORD cbAtr, std::vector<std::wstring>& cards) override
    {
        // pcsc-lite keeps no card database. Windows keeps one in the registry, each card key holding its
        // "ATR" and "ATRMask"; the registry stand-in holds the same keys, so the names come from there.
        cards.clear();
        static const wchar_t kCards[] = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
        std::vector<std::wstring> names;
        // A registry without the key means that no cards are registered, which is an empty list
        // and not an error.
        if (registryEnumSubKeys(HKEY_LOCAL_MACHINE, kCards, 0, names) != static_cast<LONG>(ERROR_SUCCESS))
            return SCARD_S_SUCCESS;
        for (const std::wstring& name : names) {
            RegistryValue atr, mask;
            const std::wstring key = std::wstring(kCards) + L"\\" + name;
            if (registryQueryValue(HKEY_LOCAL_MACHINE, key, L"ATR", 0, atr) != static_cast<LONG>(ERROR_SUCCESS) ||
                registryQueryValue(HKEY_LOCAL_MACHINE, key, L"ATRMask", 0, mask) != static_cast<LONG>(ERROR_SUCCESS))
                continue;
            // An entry takes part when its ATR and mask both have the length of the given ATR,
            // which also keeps the indexing below within all three arrays. Without an ATR nothing
            // matches.
            if (!pbAtr || atr.data.size() != cbAtr || mask.data.size() != cbAtr) continue;
            // The mask selects the bits that count: with a mask byte F0, a stored 3B and a given
            // 3F agree, since both become 30. A mask byte 00 ignores its position.
            bool match = true;
            for (DWORD i = 0; i < cbAtr && match; ++i)
                match = (atr.data[i] & mask.data[i]) == (pbAtr[i] & mask.data[i]);
            if (match) cards.push_back(name);
        }
        return SCARD_S_SUCCESS;
    }

    LONG connect(SCARDCONTEXT hContext, const std::wstring& reader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                 SCARDHANDLE* phCard, DWORD* pdwActiveProtocol) override
    {
        std::string name;
        // A name with no UTF-8 form cannot be passed on, so it is answered like a reader that does
        // not exist.
        if (!wideToUtf8(reader, name)) return static_cast<LONG>(SCARD_E_UNKNOWN_READER);
        lite::Handle h = 0;
        // Starts at 0 because it is translated and stored below even when the call fails.
        uint64_t active = 0;
        const LONG rc = toStatus(
            lite::connect(hContext, name.c_str(), dwShareMode, protocolsToLite(dwPreferredProtocols), &h, &active));
        if (phCard) *phCard = rc == SCARD_S_SUCCESS ? static_cast<SCARDHANDLE>(h) : 0;
        if (pdwActiveProtocol) *pdwActiveProtocol = protocolFromLite(active);
        return rc;
    }

    LONG reconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                   DWORD* pdwActiveProtocol) override
    {
        uint64_t active = 0;
        const LONG rc = toStatus(
            lite::reconnect(hCard, dwShareMode, protocolsToLite(dwPreferredProtocols), dwInitialization, &active));
        if (pdwActiveProtocol) *pdwActiveProtocol = protocolFromLite(active);
        return rc;
    }

    LONG disconnect(SCARDHANDLE hCard, DWORD dwDisposition) override
    {
        return toStatus(lite::disconnect(hCard, dwDisposition));
    }
    LONG beginTransaction(SCARDHANDLE hCard) override { return toStatus(lite::beginTransaction(hCard)); }
    LONG endTransaction(SCARDHANDLE hCard, DWORD dwDisposition) override
    {
        return toStatus(lite::endTransaction(hCard, dwDisposition));
    }

    LONG status(SCARDHANDLE hCard, WCHAR* szReaderNames, DWORD* pcchReaderLen, DWORD* pdwState, DWORD* pdwProtocol,
                BYTE* pbAtr, DWORD* pcbAtrLen) override
    {
        std::string names;
        uint64_t state = 0, protocol = 0, atrLength = 0;
        uint8_t atr[33];
        const LONG rc = toStatus(lite::status(hCard, names, &state, &protocol, atr, &atrLength));
        // On failure the caller's buffers and lengths stay untouched.
        if (rc != SCARD_S_SUCCESS) return rc;
        if (pdwState) *pdwState = stateFromLite(state);
        if (pdwProtocol) *pdwProtocol = protocolFromLite(protocol);
        // A buffer that is too small is noted here instead of returned at once, so one call still
        // reports both the needed name length and the needed ATR length.
        LONG result = SCARD_S_SUCCESS;
        if (pcchReaderLen) {
            WString multi;
            for (const auto& name : splitMulti(names)) {
                WString wide;
                if (!utf8ToUtf16(name, wide)) continue;
                multi += wide;
                multi.push_back(u'\0');
            }
            // The list ends with an extra NUL. One reader "AB" gives four UTF-16 units, and no
            // reader gives one; the length reported counts units, not bytes.
            multi.push_back(u'\0');
            // The same variable brings the capacity in and takes the needed size out, so the
            // capacity is saved before it is overwritten. A null buffer just asks for the size.
            const DWORD capacity = *pcchReaderLen;
            *pcchReaderLen = static_cast<DWORD>(multi.size());
            if (szReaderNames) {
                if (capacity < multi.size())
                    result = static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
                else
                    std::memcpy(szReaderNames, multi.data(), multi.size() * sizeof(WCHAR));
            }
        }
        // Same scheme as for the names, but counted in bytes.
        if (pcbAtrLen) {
            const DWORD capacity = *pcbAtrLen;
            *pcbAtrLen = static_cast<DWORD>(atrLength);
            if (pbAtr) {
                if (capacity < atrLength)
                    result = static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
                else
                    std::memcpy(pbAtr, atr, atrLength);
            }
        }
        return result;
    }

    LONG transmit(SCARDHANDLE hCard, DWORD dwProtocol, const BYTE* pbSendBuffer, DWORD cbSendLength, BYTE* pbRecvBuffer,
                  DWORD* pcbRecvLength) override
    {
        if (!pcbRecvLength) return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
        // The call takes a pointer to a 64-bit length, so the DWORD is copied out and back rather
        // than having its address cast. It brings the capacity in and is written back on failure
        // too.
        uint64_t length = *pcbRecvLength;
        const LONG rc = toStatus(
            lite::transmit(hCard, protocolsToLite(dwProtocol), pbSendBuffer, cbSendLength, pbRecvBuffer, &length));
        *pcbRecvLength = static_cast<DWORD>(length);
        return rc;
    }

    LONG getAttrib(SCARDHANDLE hCard, DWORD dwAttrId, BYTE* pbAttr, DWORD* pcbAttrLen) override
    {
        if (!pcbAttrLen) return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
        // With a null buffer the capacity is given as 0, whatever the caller's variable held, as
        // the call then just asks for the length.
        uint64_t length = pbAttr ? *pcbAttrLen : 0;
        const LONG rc = toFeatureStatus(lite::getAttrib(hCard, dwAttrId, pbAttr, &length));
        // Must come before the length is written back, because atrFromStatus still needs the
        // caller's capacity from it. Any failure leads there, and its status replaces the first
        // one.
        if (rc != SCARD_S_SUCCESS && dwAttrId == SCARD_ATTR_ATR_STRING) return atrFromStatus(hCard, pbAttr, pcbAttrLen);
        *pcbAttrLen = static_cast<DWORD>(length);
        return rc;
    }

    /// The Windows resource manager answers the ATR attribute itself; pcsc-lite leaves it to the reader
    /// driver, and some drivers (vpcd among them) do not know it, so it comes from the card status then.
    LONG atrFromStatus(SCARDHANDLE hCard, BYTE* pbAttr, DWORD* pcbAttrLen)
    {
        std::string names;
        uint64_t state = 0, protocol = 0, atrLength = 0;
        uint8_t atr[33];
        const LONG rc = toStatus(lite::status(hCard, names, &state, &protocol, atr, &atrLength));
        if (rc != SCARD_S_SUCCESS) return rc;
        // pcbAttrLen must not be null here; getAttrib has checked it. With a capacity of 10 and an
        // ATR of 20 bytes, the length becomes 20 and nothing is copied.
        const DWORD capacity = *pcbAttrLen;
        *pcbAttrLen = static_cast<DWORD>(atrLength);
        if (!pbAttr) return SCARD_S_SUCCESS;
        if (capacity < atrLength) return asLong(SCARD_E_INSUFFICIENT_BUFFER);
        std::memcpy(pbAttr, atr, atrLength);
        return SCARD_S_SUCCESS;
    }

    LONG control(SCARDHANDLE hCard, DWORD dwControlCode, const void* pbInBuffer, DWORD cbInBufferSize,
                 void* pbOutBuffer, DWORD cbOutBufferSize, DWORD* pcbBytesReturned) override
    {
        uint64_t returned = 0;
        const LONG rc = toFeatureStatus(lite::control(hCard, controlCodeToLite(dwControlCode), pbInBuffer,
                                                      cbInBufferSize, pbOutBuffer, cbOutBufferSize, &returned));
        // Stored whatever the status; it stays 0 when the call reports no bytes.
        if (pcbBytesReturned) *pcbBytesReturned = static_cast<DWORD>(returned);
        return rc;
    }

    LONG getStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATEW* rgReaderStates,
                         DWORD cReaders) override
    {
        // pcsc-lite's reader entries differ from the Windows ones, so the call works on a parallel
        // array whose index matches the caller's.
        std::vector<lite::ReaderState> states(cReaders);
        const std::u16string_view pnp(kPnpNotificationReader);
        for (DWORD i = 0; i < cReaders; ++i) {
            const WStringView name = utf16View(rgReaderStates[i].szReader, 4096);
            // The pseudo-reader that announces added and removed readers has its own name in
            // pcsc-lite; passed on unchanged, it would be taken for an ordinary reader.
            if (equalsIgnoreCase(name, pnp))
                states[i].reader = lite::kPnpNotificationReader;
            else if (!utf16ToUtf8(name, states[i].reader))
                return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
            states[i].currentState = rgReaderStates[i].dwCurrentState;
        }
        const uint64_t timeout = dwTimeout == INFINITE ? 0xFFFFFFFFu : dwTimeout;
        const LONG rc = toStatus(lite::getStatusChange(hContext, timeout, states.data(), states.size()));
        // Copied back whatever the status, so after a time-out the caller still sees the states.
        for (DWORD i = 0; i < cReaders; ++i) {
            // The state bits and the event count in the high 16 bits have the same meaning on both systems.
            rgReaderStates[i].dwEventState = static_cast<DWORD>(states[i].eventState);
            // An ATR too long for the caller's array is reported as length 0 rather than cut
            // short, since a truncated ATR could be taken for another card's.
            const size_t n = states[i].atrLength <= sizeof(rgReaderStates[i].rgbAtr) ? states[i].atrLength : 0;
            rgReaderStates[i].cbAtr = static_cast<DWORD>(n);
            std::memcpy(rgReaderStates[i].rgbAtr, states[i].atr, n);
        }
        return rc;
    }

    LONG cancel(SCARDCONTEXT hContext) override { return toStatus(lite::cancel(hContext)); }

    bool waitForServiceStarted(DWORD timeoutMs) override
    {
        // pcsc-lite has no started event: the service counts as started once a context can be made.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The attempt comes before the deadline test, so a time-out of 0 still makes one try.
        for (;;) {
            lite::Handle h = 0;
            if (toStatus(lite::establishContext(SCARD_SCOPE_USER, &h)) == SCARD_S_SUCCESS) {
                // The context was a mere probe; it is released so that polling does not use up the
                // daemon's contexts.
                lite::releaseContext(h);
                return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            // Sleeps no longer than the time left: with a time-out of 250 ms the tries come at
            // about 0, 100, 200 and 250 ms.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
        }
    }

    // The string is meant for comparison: a different value from an earlier one points to a
    // restarted daemon, whose old contexts are gone.
    std::string serviceInstance() override { return pcscdInstance(); }

    bool hasReaderDeviceInstanceId() override { return false; }
    // Agrees with hasReaderDeviceInstanceId answering false; the caller's buffer and length are
    // left unchanged.
    LONG getReaderDeviceInstanceId(SCARDCONTEXT, const std::string&, char*, DWORD*) override
    {
        return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
    }
};

}  // namespace

std::unique_ptr<Pcsc> createSystemPcsc()
{
    return std::make_unique<PcscLite>();
}

}  // namespace scframework::platform
