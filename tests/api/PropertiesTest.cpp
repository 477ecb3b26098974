// Card, container and PIN properties: every name answers with its size and code, wrong sizes and flags
// included; the container-information record has the layout of this processor (x64 40 bytes, x86 24).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedSmartcard.h"
#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/KeyBlobs.h"
#include "minidriver/api/Properties.h"
#include "platform/StatusCodes.h"
#include "platform/pcsc/ScriptedPcsc.h"

namespace tessel::minidriver::test {
namespace {

namespace dm = scframework::datamodel;

// Checks the property calls of the card interface against a scripted card, mostly through the
// function pointers that CardAcquireContext puts into the CARD_DATA record. SetUp resets the
// process-wide scripted card, gives it four credentials and two containers, and then acquires the
// context; the tests go on from there. Reads of card and PIN properties are table rows run by
// runGets, while writes and container calls go through small lambdas. Later steps of a test rely
// on roles and capabilities that earlier steps switched on, so their order matters. Memory
// requested through the host callbacks is recorded in a shared map, which TearDown expects to find
// empty.
std::mutex g_mutex;
// Blocks handed out and not yet released, by address, with the requested size. Guarded by g_mutex;
// the tests look only at whether it is empty.
std::map<void*, size_t> g_blocks;

LPVOID WINAPI alloc(SIZE_T size)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A request for 0 bytes still gets one byte, so it has an address of its own to record and
    // release. The memory starts as zeros.
    void* p = std::calloc(1, size ? size : 1);
    g_blocks[p] = size;
    return p;
}
LPVOID WINAPI realloc(LPVOID, SIZE_T size)
{
    return alloc(size);
}
void WINAPI release(LPVOID p)
{
    // A null pointer has no entry in the map, so it is let through without taking the lock.
    if (!p) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Entry and block go under one lock: calloc in another thread's alloc cannot reuse the address
    // in between and then lose its new entry.
    g_blocks.erase(p);
    std::free(p);
}

// The property name as the host passes it: UTF-16 with a terminating zero.
std::vector<WCHAR> name(const char* text)
{
    // Widens char by char, which is enough for the plain ASCII names used here: "Cache Mode"
    // becomes 10 units and the zero.
    std::vector<WCHAR> out;
    for (const char* p = text; *p; ++p) out.push_back(static_cast<WCHAR>(*p));
    out.push_back(0);
    return out;
}

// Lays the values out as little-endian bytes, the way DWORD fields lie in the host's records: 1024
// becomes 00 04 00 00.
std::vector<unsigned char> dwords(std::initializer_list<DWORD> values)
{
    std::vector<unsigned char> out;
    for (DWORD v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return out;
}

// Put into the size variable before a call. If it is still there afterwards, the call failed
// before it wrote a size.
constexpr DWORD kUntouched = 0xDEADBEEF;
constexpr DWORD kInsufficient = ERROR_INSUFFICIENT_BUFFER;
constexpr DWORD kRevision = ERROR_REVISION_MISMATCH;

// The context keeps company with these two arrays through plain pointers in CARD_DATA, so they
// have static storage and outlive each fixture.
WCHAR g_card[] = {'V', 0};
BYTE g_atr[] = {0x3B, 0x02, 0x14, 0x50};

// Makes a PIN credential. `id` is the number by which `change` and `unblock` of other credentials
// refer to it; the PIN id the host uses comes from the position in the scripted list instead,
// counted from 1.
std::unique_ptr<dm::Credential> password(int purpose, uint8_t id, uint8_t change, std::vector<unsigned char> unblock)
{
    auto c = std::make_unique<dm::PasswordCredential>();
    c->_secretPurpose = purpose;
    c->_credentialID = id;
    c->_changeCredentialID = change;
    c->_unblockCredentialIDs = std::move(unblock);
    return c;
}

class PropertiesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Has to come first: credentials and containers are static and are appended to below, so
        // without it a second test would start with eight credentials.
        resetScriptedCard();
        setSmartcardFactory(&makeScriptedSmartcard);
        // SetUp runs for each test, but the library is attached once per process.
        static std::once_flag attached;
        std::call_once(attached, [] { attachForTests(reinterpret_cast<HMODULE>(0x1000)); });
        g_hModule = reinterpret_cast<HMODULE>(0x1000);
        auto& pins = ScriptedSmartcard::credentials();
        // The order of these four insertions fixes the PIN ids 1 to 4 that the tables below use. A
        // change credential of 0 shows up in the expected records as the PIN's own bit, for
        // example 0x2 for PIN 1.
        pins.push_back(password(0, 0x81, 0, {0x83}));  // 1 user PIN, unblocked by the PUK
        auto admin = std::make_unique<dm::ChallengeResponseCredential>();
        admin->_secretType = dm::kSecretChallengeResponse;
        admin->_secretPurpose = dm::kPurposeSecurityOfficer;
        admin->_credentialID = 0x82;
        pins.push_back(std::move(admin));                 // 2 administrator key, no unblock credential
        pins.push_back(password(2, 0x83, 0, {}));         // 3 PUK, no unblock credential
        pins.push_back(password(1, 0x84, 0x81, {0x82}));  // 4 signature PIN: changed with the user PIN
        // One record serves for both containers. The list takes a copy, so flags and pinId set for
        // the first also hold for the second.
        SmartcardContainer c;
        c.index = 0;
        c.flags = 1;
        c.keySpec = AT_KEYEXCHANGE;
        c.keySize = 2048;
        c.pinId = 1;
        // Key ids 0x40 and 0x41 lie outside 0 to 2, the ids of the scripted card's built-in keys,
        // so a public key is found for them only after a test has put one there.
        c.keyId = {0x40};
        ScriptedSmartcard::containers().push_back(c);
        c.index = 1;
        c.keySpec = AT_ECDHE_P256;
        c.keySize = 256;
        c.keyId = {0x41};
        ScriptedSmartcard::containers().push_back(c);
        // Agrees with the two containers above; the free-space checks expect 18 left of 20.
        ScriptedSmartcard::keys().containerCount = 2;
        m_cd = CARD_DATA{};
        m_cd.dwVersion = 7;
        m_cd.pbAtr = g_atr;
        m_cd.cbAtr = sizeof g_atr;
        m_cd.pwszCardName = g_card;
        // With these callbacks, memory the library takes from the host is entered in g_blocks.
        m_cd.pfnCspAlloc = alloc;
        m_cd.pfnCspReAlloc = realloc;
        m_cd.pfnCspFree = release;
        m_cd.hSCardCtx = 0x11;
        m_cd.hScard = 0x22;
        // A fatal check: when no context is acquired, the test body is not run.
        ASSERT_EQ(CardAcquireContext(&m_cd, 0), SCARD_S_SUCCESS);
    }
    void TearDown() override
    {
        // Deleting the context comes before the lock is taken, because release locks the same
        // non-recursive mutex. It also lets the library hand back what it holds for the context
        // before the map is checked.
        EXPECT_EQ(CardDeleteContext(&m_cd), SCARD_S_SUCCESS);
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_TRUE(g_blocks.empty()) << "host memory left allocated";
    }

    // One row of a table: the arguments of a property read and the result, size and bytes it must
    // give.
    struct Get
    {
        const char* property;
        DWORD flags;
        // The length told to the library. The real buffer is at least 64 bytes, so short lengths
        // such as 0 or 15 can be tried with a valid pointer.
        DWORD cbData;
        DWORD expected;
        DWORD size;                        // kUntouched: *pdwDataLen keeps its value
        std::vector<unsigned char> value;  // compared when not empty (the first bytes of the buffer)
        std::vector<unsigned char> input;  // the buffer's first bytes before the call
    };
    // Runs the rows in order against the same context. Checks are non-fatal, so one wrong row does
    // not hide the rest, and the trace names the row that failed.
    void runGets(const std::vector<Get>& cases)
    {
        for (const Get& g : cases) {
            SCOPED_TRACE(std::string(g.property) + " flags " + std::to_string(g.flags) + " cb " +
                         std::to_string(g.cbData));
            // The 0xCC filling makes unwritten bytes visible: the row that expects {0xCC} with
            // size 0 shows nothing was written, and the one for "RSA" shows that no terminator
            // follows its 6 bytes.
            std::vector<unsigned char> buffer(std::max<size_t>(g.cbData, 64), 0xCC);
            // Some properties read a version from the start of the buffer before they fill it, so
            // the row's input has to be there before the call.
            std::copy(g.input.begin(), g.input.end(), buffer.begin());
            DWORD size = kUntouched;
            const std::vector<WCHAR> n = name(g.property);
            EXPECT_EQ(m_cd.pfnCardGetProperty(&m_cd, n.data(), buffer.data(), g.cbData, &size, g.flags), g.expected);
            EXPECT_EQ(size, g.size);
            if (!g.value.empty()) {
                // Compares just as many bytes as the row lists; a row may leave the tail of a
                // record unchecked.
                EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + g.value.size()), g.value);
            }
        }
    }

    // Initialised when the fixture is constructed, hence before SetUp acquires a context on it.
    scframework::platform::ScriptedPcsc& m_pcsc = freshScriptedPcsc();
    CARD_DATA m_cd{};
};

TEST_F(PropertiesTest, CardProperties)
{
    const DWORD ok = SCARD_S_SUCCESS, bad = SCARD_E_INVALID_PARAMETER;
    // The size column also shows how far a refused call got. "Key Sizes" with flag 0 and "Padding
    // Schemes" with 3 fail with the size already written, 20 and 4, while "Algorithms" with 3
    // leaves it untouched. For "Key Sizes" the flag carries the key specification, for
    // "Algorithms" and "Padding Schemes" the operation. "Free Space" takes version 0 and answers
    // with version 1, but refuses 2; "Capabilities" accepts even 7.
    runGets({
        {"Card Identifier", 0, 64, ok, 16, std::vector<unsigned char>(16, 0x11), {}},
        {"Card Identifier", 0, 15, kInsufficient, 16, {}, {}},
        {"Card Identifier", 1, 64, bad, kUntouched, {}, {}},
        {"Card Identifierx", 0, 64, bad, kUntouched, {}, {}},
        {"card identifier", 0, 64, bad, kUntouched, {}, {}},
        {"Card Serial Number", 0, 64, ok, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {}},
        {"Card Serial Number", 0, 7, kInsufficient, 8, {}, {}},
        {"Key Sizes", AT_KEYEXCHANGE, 20, ok, 20, dwords({1, 1024, 2048, 4096, 1024}), {}},
        {"Key Sizes", AT_ECDSA_P384, 20, ok, 20, dwords({1, 384, 384, 384, 1}), {}},
        {"Key Sizes", AT_KEYEXCHANGE, 19, kInsufficient, 20, {}, {}},
        {"Key Sizes", 0, 20, bad, 20, {}, {}},
        {"Read Only Mode", 0, 4, ok, 4, dwords({0}), {}},
        {"Read Only Mode", 1, 4, bad, kUntouched, {}, {}},
        {"Read Only Mode", 0, 3, kInsufficient, 4, {}, {}},
        {"Cache Mode", 0, 4, ok, 4, {}, {}},
        {"Cache Mode", 0, 0, kInsufficient, 4, {}, {}},
        {"PIN Strength Change", 5, 64, SCARD_E_UNSUPPORTED_FEATURE, kUntouched, {}, {}},
        {"PIN Strength Unblock", 0, 64, SCARD_E_UNSUPPORTED_FEATURE, kUntouched, {}, {}},
        {"Free Space", 0, 16, ok, 16, dwords({1, 0xFFFFFFFF, 18, 20}), dwords({0})},
        {"Free Space", 0, 16, kRevision, 16, dwords({2}), dwords({2})},
        {"Free Space", 0, 15, kInsufficient, 16, {}, {}},
        {"Free Space", 1, 16, bad, kUntouched, {}, {}},
        {"Capabilities", 0, 12, ok, 12, dwords({1, 1, 1}), dwords({7})},
        {"Capabilities", 0, 11, kInsufficient, 12, {}, {}},
        {"Supports Windows x.509 Enrollment", 0, 4, ok, 4, dwords({1}), {}},
        {"Key Import Support", 0, 4, ok, 4, dwords({0xF}), {}},
        {"Algorithms", CARD_CIPHER_OPERATION, 64, ok, 0, {0xCC}, {}},
        {"Algorithms", CARD_ASYMMETRIC_OPERATION, 64, ok, 6, {'R', 0, 'S', 0, 'A', 0, 0xCC}, {}},
        {"Algorithms", CARD_ASYMMETRIC_OPERATION, 5, kInsufficient, 6, {}, {}},
        {"Algorithms", 0, 64, bad, kUntouched, {}, {}},
        {"Algorithms", 3, 64, bad, kUntouched, {}, {}},
        {"Padding Schemes", CARD_CIPHER_OPERATION, 4, ok, 4, dwords({CARD_PADDING_NONE}), {}},
        {"Padding Schemes", CARD_ASYMMETRIC_OPERATION, 4, ok, 4, dwords({CARD_PADDING_PKCS1}), {}},
        {"Padding Schemes", 3, 4, bad, 4, {}, {}},
        {"Chaining Modes", 0, 64, ok, 0, {}, {}},
        {"Chaining Modes", 1, 64, bad, kUntouched, {}, {}},
        {"Parent Window", 0, 64, bad, kUntouched, {}, {}},
        {"PIN Context String", 0, 64, bad, kUntouched, {}, {}},
        {"No Such Property", 0, 64, bad, kUntouched, {}, {}},
    });
    DWORD size = 0;
    // Exactly the 4 bytes "Read Only Mode" needs, so in each call below the null pointer is the
    // one reason for the refusal.
    BYTE buffer[4];
    const std::vector<WCHAR> readOnly = name("Read Only Mode");
    EXPECT_EQ(m_cd.pfnCardGetProperty(&m_cd, nullptr, buffer, 4, &size, 0), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_cd.pfnCardGetProperty(&m_cd, readOnly.data(), nullptr, 4, &size, 0), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_cd.pfnCardGetProperty(&m_cd, readOnly.data(), buffer, 4, nullptr, 0), SCARD_E_INVALID_PARAMETER);
    // Called by name, since without a CARD_DATA there is no function pointer to go through.
    EXPECT_EQ(CardGetProperty(nullptr, readOnly.data(), buffer, 4, &size, 0), SCARD_E_INVALID_PARAMETER);
}

// Runs in three stages: the card without extra capabilities, then with the PIN packet, then with
// single sign-on. The extended names are refused in the first stage and answered once their
// capability is on.
TEST_F(PropertiesTest, PinProperties)
{
    const DWORD ok = SCARD_S_SUCCESS, bad = SCARD_E_INVALID_PARAMETER;
    // PIN_INFO: version, type, purpose, change set, unblock set, cache policy (version, type, info).
    auto pinInfo = [](DWORD type, DWORD purpose, DWORD change, DWORD unblock, DWORD cacheType) {
        // Eight values make 32 bytes, while the record has 36; its last DWORD is therefore not
        // compared.
        return dwords({6, type, purpose, change, unblock, 6, cacheType, 0});
    };
    const std::vector<unsigned char> v6 = dwords({6});
    // PIN sets have bit n for PIN n, so four PINs give 0x2 + 0x4 + 0x8 + 0x10 = 0x1E. The change
    // and unblock sets translate credential ids into such bits: PIN 4 is changed with 0x81, which
    // is PIN 1, hence 0x2, and unblocked by 0x82, which is PIN 2, hence 0x4. PIN 0 has no
    // credential and still answers, with an empty type.
    runGets({
        {"PIN List", 0, 4, ok, 4, dwords({0x1E}), {}},
        {"PIN List", 1, 4, bad, kUntouched, {}, {}},
        {"PIN List", 0, 3, kInsufficient, 4, {}, {}},
        {"PIN Information", 0, 36, ok, 36, pinInfo(EmptyPinType, AuthenticationPin, 0, 0, PinCacheNone), v6},
        {"PIN Information", 1, 36, ok, 36, pinInfo(AlphaNumericPinType, AuthenticationPin, 0x2, 0x8, PinCacheNormal),
         v6},
        // The administrator key and the PUK have no unblock credential: nothing may unblock them.
        {"PIN Information", 2, 36, ok, 36, pinInfo(ChallengeResponsePinType, AdministratorPin, 0x4, 0, PinCacheNone),
         v6},
        {"PIN Information", 3, 36, ok, 36, pinInfo(AlphaNumericPinType, UnblockOnlyPin, 0x8, 0, PinCacheNone), v6},
        {"PIN Information", 4, 36, ok, 36,
         pinInfo(AlphaNumericPinType, NonRepudiationPin, 0x2, 0x4, PinCacheAlwaysPrompt), v6},
        {"PIN Information", 5, 36, bad, 36, {}, v6},
        {"PIN Information", 8, 36, bad, 36, {}, v6},
        {"PIN Information", 1, 35, kInsufficient, 36, {}, v6},
        {"PIN Information", 1, 36, kRevision, 36, {}, dwords({5})},
        {"Authenticated State", 0, 4, ok, 4, dwords({0}), {}},
        {"Authenticated State", 2, 4, bad, kUntouched, {}, {}},
        {"PIN Strength Verify", 1, 4, ok, 4, dwords({CARD_PIN_STRENGTH_PLAINTEXT}), {}},
        {"PIN Strength Verify", 1, 3, kInsufficient, 4, {}, {}},
        {"PIN Strength Verify", 0, 4, bad, kUntouched, {}, {}},
        {"PIN Strength Verify", 5, 4, bad, kUntouched, {}, {}},
        {"PIN Strength Verify", 8, 4, bad, kUntouched, {}, {}},
        // Announced only by card objects with the matching capability.
        {"PIN Information Extended Tessel", 1, 36, bad, kUntouched, {}, dwords({2})},
        {"PIN Authenticated State SSO Tessel", 1, 4, bad, kUntouched, {}, {}},
    });
    // Writes the library's own record of verified roles, with no PIN presented. The answer is the
    // bit of that role, 1 << 1 = 0x2.
    contextOf(&m_cd)->m_abAuthenticated[ROLE_USER] = 1;
    runGets({{"Authenticated State", 0, 4, ok, 4, dwords({0x2}), {}}});

    ScriptedSmartcard::pinPacketCapable() = true;
    // As the test has credentials of its own, the card reports this one state for whichever PIN is
    // asked about.
    CredentialStateInfo& state = ScriptedSmartcard::credentialState();
    state.maxTries = 3;
    state.triesLeft = 2;
    state.lifeCycle = 5;
    // Stands in the extended record for a value that is not given.
    const DWORD none = 0xFFFFFFFF;
    // The version in the buffer selects the record: 2 gives 36 bytes ending with the life cycle,
    // here 5, and 1 gives 32 bytes without it. The tries appear as 3 and 2 for PINs 1 and 4, but
    // as not given for the administrator key. PIN 9 is refused after the size was written.
    runGets({
        {"PIN Information Extended Tessel", 1, 36, ok, 36, dwords({2, 0, none, none, 3, 2, none, none, 5}),
         dwords({2})},
        {"PIN Information Extended Tessel", 4, 32, ok, 32, dwords({1, 3, none, none, 3, 2, none, none}), dwords({1})},
        {"PIN Information Extended Tessel", 2, 36, ok, 36, dwords({2, 10, none, none, none, none, none, none, none}),
         dwords({2})},
        {"PIN Information Extended Tessel", 1, 35, kInsufficient, 36, {}, dwords({2})},
        {"PIN Information Extended Tessel", 1, 31, kInsufficient, 32, {}, dwords({1})},
        {"PIN Information Extended Tessel", 1, 36, kRevision, 36, {}, dwords({3})},
        {"PIN Information Extended Tessel", 9, 36, bad, 36, {}, dwords({2})},
    });

    ScriptedSmartcard::ssoCapable() = true;
    // Cleared so that the 1 found after the rows can only come from the query itself, which notes
    // a PIN the card reports as verified.
    contextOf(&m_cd)->m_abAuthenticated[3] = 0;
    // PIN 3 answers with its bit, 1 << 3 = 0x8. For PINs 6 and 8, which do not exist, the size is
    // written before the refusal.
    runGets({
        {"PIN Authenticated State SSO Tessel", 3, 4, ok, 4, dwords({0x8}), {}},
        {"PIN Authenticated State SSO Tessel", 3, 3, kInsufficient, 4, {}, {}},
        {"PIN Authenticated State SSO Tessel", 8, 4, bad, 4, {}, {}},
        {"PIN Authenticated State SSO Tessel", 6, 4, bad, 4, {}, {}},
    });
    EXPECT_EQ(contextOf(&m_cd)->m_abAuthenticated[3], 1) << "the cached verification is recorded";
}

TEST_F(PropertiesTest, SettingCardProperties)
{
    // The length sent is that of `data`; `null` replaces the pointer, so a call with empty data
    // and `null` is a null pointer of length 0.
    auto set = [&](const char* property, DWORD flags, std::vector<unsigned char> data, bool null = false) {
        const std::vector<WCHAR> n = name(property);
        return m_cd.pfnCardSetProperty(&m_cd, n.data(), null ? nullptr : data.data(), static_cast<DWORD>(data.size()),
                                       flags);
    };
    const DWORD unsupported = SCARD_E_UNSUPPORTED_FEATURE, bad = SCARD_E_INVALID_PARAMETER;
    // These can be read but not set. The flag 7 and the single byte fit none of them, and the
    // answer is still "unsupported" rather than "invalid parameter".
    for (const char* p :
         {"Free Space", "Capabilities", "Key Sizes", "PIN List", "Authenticated State", "Key Import Support",
          "Algorithms", "Padding Schemes", "Chaining Modes", "Card Serial Number"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(set(p, 7, {1}), unsupported);
    }
    // The refusals differ by name: some properties answer that the parameter is invalid, others
    // that setting is unsupported, and a host can see the difference.
    EXPECT_EQ(set("Read Only Mode", 0, {0, 0, 0, 0}), bad);
    EXPECT_EQ(set("PIN Strength Change", 0, {1}), bad);
    EXPECT_EQ(set("No Such Property", 0, {1}), bad);
    EXPECT_EQ(set("Cache Mode", 0, {1, 0, 0, 0}), unsupported);
    EXPECT_EQ(set("PIN Information", 1, {1}), unsupported);
    EXPECT_EQ(set("PIN Strength Verify", 1, {1}), unsupported);
    EXPECT_EQ(set("Supports Windows x.509 Enrollment", 1, {1}), bad);

    // A window handle of zero is accepted, but the length must be exactly that of an HWND; one
    // byte more is refused.
    EXPECT_EQ(set("Parent Window", 0, std::vector<unsigned char>(sizeof(HWND), 0)), SCARD_S_SUCCESS);
    EXPECT_EQ(set("Parent Window", 0, std::vector<unsigned char>(sizeof(HWND) + 1, 0)), bad);
    // The right length, but the handle reads as 0x1234, which is expected to name no existing
    // window.
    std::vector<unsigned char> notAWindow(sizeof(HWND), 0);
    notAWindow[0] = 0x34;
    notAWindow[1] = 0x12;
    EXPECT_EQ(set("Parent Window", 0, notAWindow), bad);
    // Six bytes of UTF-16 with the terminator; the stored string is "Hi" without it.
    EXPECT_EQ(set("PIN Context String", 0, {'H', 0, 'i', 0, 0, 0}), SCARD_S_SUCCESS);
    EXPECT_EQ(contextOf(&m_cd)->m_wsPinContextString, L"Hi");
    // A null pointer of length 0 clears the string set just before.
    EXPECT_EQ(set("PIN Context String", 0, {}, true), SCARD_S_SUCCESS);
    EXPECT_TRUE(contextOf(&m_cd)->m_wsPinContextString.empty());

    // Differs from the sixteen 0x11 bytes that resetScriptedCard puts into the file, so the new
    // value cannot be mistaken for the old.
    const std::vector<unsigned char> id(16, 0x22);
    EXPECT_EQ(set("Card Identifier", 1, id), bad);
    EXPECT_EQ(set("Card Identifier", 0, {}), bad);
    EXPECT_EQ(set("Card Identifier", 0, id), SCARD_W_SECURITY_VIOLATION) << "the administrator sets it";
    // The same call as before now succeeds; the recorded administrator role is the sole change
    // between the two.
    contextOf(&m_cd)->m_abAuthenticated[ROLE_ADMIN] = 1;
    EXPECT_EQ(set("Card Identifier", 0, id), SCARD_S_SUCCESS);
    // Looks at the card's file directly; the read that follows goes through the library and would
    // show a value kept from before the write.
    EXPECT_EQ(ScriptedSmartcard::files()["cardid"].body, id);
    runGets({{"Card Identifier", 0, 64, SCARD_S_SUCCESS, 16, id, {}}});
    EXPECT_EQ(CardSetProperty(nullptr, nullptr, nullptr, 0, 0), SCARD_E_INVALID_PARAMETER);
}

TEST_F(PropertiesTest, ContainerPropertiesAndTheContainerInfoLayout)
{
    // The host's record on this processor: x64 40 bytes with 8-byte pointers, x86 24 with 4-byte ones.
    if (sizeof(void*) == 8) {
        // Three DWORDs end at 12, and an 8-byte pointer has to start at a multiple of 8, hence 16.
        // The second length ends at 28, and its pointer moves to 32 in the same way.
        EXPECT_EQ(sizeof(CONTAINER_INFO), 40u);
        EXPECT_EQ(offsetof(CONTAINER_INFO, pbSigPublicKey), 16u);
        EXPECT_EQ(offsetof(CONTAINER_INFO, cbKeyExPublicKey), 24u);
        EXPECT_EQ(offsetof(CONTAINER_INFO, pbKeyExPublicKey), 32u);
    } else {
        // With 4-byte pointers nothing needs padding: 12, 16 and 20 follow each other directly.
        EXPECT_EQ(sizeof(CONTAINER_INFO), 24u);
        EXPECT_EQ(offsetof(CONTAINER_INFO, pbSigPublicKey), 12u);
        EXPECT_EQ(offsetof(CONTAINER_INFO, cbKeyExPublicKey), 16u);
        EXPECT_EQ(offsetof(CONTAINER_INFO, pbKeyExPublicKey), 20u);
    }
    const DWORD infoSize = sizeof(void*) == 8 ? 40 : 24;
    std::ifstream in(std::string(TESSEL_API_TEST_DATA) + "/rsa512-private.msblob", std::ios::binary);
    // The extra parentheses round the first iterator keep the line from being parsed as a function
    // declaration.
    std::vector<unsigned char> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    contextOf(&m_cd)->m_abAuthenticated[ROLE_USER] = 1;
    // Gives container 0 a public key. The test has its own credentials, so the card answers
    // SCARD_E_NO_KEY_CONTAINER for a key id that was neither imported nor scripted.
    ASSERT_EQ(m_cd.pfnCardCreateContainer(&m_cd, 0, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_KEYEXCHANGE, 512, blob.data()),
              SCARD_S_SUCCESS);

    // Sets the size to kUntouched before each call, so a size left by the previous call cannot
    // pass for an answer.
    auto get = [&](BYTE index, const char* property, std::vector<unsigned char>& buffer, DWORD cbData, DWORD& size,
                   DWORD flags = 0) {
        const std::vector<WCHAR> n = name(property);
        size = kUntouched;
        return m_cd.pfnCardGetContainerProperty(&m_cd, index, n.data(), buffer.data(), cbData, &size, flags);
    };
    std::vector<unsigned char> buffer(64, 0);
    DWORD size = 0;
    EXPECT_EQ(get(0, "Container Info", buffer, infoSize - 1, size), kInsufficient);
    EXPECT_EQ(size, infoSize);
    // The record's first DWORD is read as its version. The buffer is zeroed, then tried with
    // version 2, which is refused, and with 0, which is accepted and answered with 1.
    std::memset(buffer.data(), 0, buffer.size());
    buffer[0] = 2;
    EXPECT_EQ(get(0, "Container Info", buffer, infoSize, size), kRevision);
    buffer[0] = 0;
    ASSERT_EQ(get(0, "Container Info", buffer, infoSize, size), SCARD_S_SUCCESS);
    EXPECT_EQ(size, infoSize);
    CONTAINER_INFO info;
    // Copied into a real record, as a byte buffer need not be aligned for its pointers.
    std::memcpy(&info, buffer.data(), sizeof info);
    EXPECT_EQ(info.dwVersion, 1u);
    // The key was imported for key exchange, so the signature half stays empty.
    EXPECT_EQ(info.cbSigPublicKey, 0u);
    EXPECT_EQ(info.pbSigPublicKey, nullptr);
    // An RSA public key blob of 512 bits: 8 bytes of header, 12 of key description and 64 of
    // modulus make 84.
    ASSERT_EQ(info.cbKeyExPublicKey, 84u);
    ASSERT_NE(info.pbKeyExPublicKey, nullptr);
    EXPECT_EQ(readLe32(info.pbKeyExPublicKey + 8), 0x31415352u) << "RSA1";
    // The key blob was allocated with the host's callback and belongs to the caller; left alone,
    // it would fail the check in TearDown.
    release(info.pbKeyExPublicKey);

    EXPECT_EQ(get(0, "PIN Identifier", buffer, 4, size), SCARD_S_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(get(0, "PIN Identifier", buffer, 3, size), kInsufficient);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(get(0, "PIN Identifier Alt Tessel", buffer, 4, size), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(get(0, "Associated ECDH Key", buffer, 1, size), SCARD_E_INVALID_PARAMETER) << "no associated key";
    const std::vector<unsigned char> associated{0x41};
    // Links key id 0x41 to itself. That is the key of container 1, so the query answers with the
    // index 1 in a single byte.
    ScriptedSmartcard::keys().setAssociated(associated, associated);
    EXPECT_EQ(get(1, "Associated ECDH Key", buffer, 1, size), SCARD_S_SUCCESS);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(get(1, "Associated ECDH Key", buffer, 0, size), kInsufficient);
    // Index 20 is past the last of the 20 places and 5 is an empty place; both get the same
    // answer.
    EXPECT_EQ(get(20, "PIN Identifier", buffer, 4, size), SCARD_E_NO_KEY_CONTAINER);
    EXPECT_EQ(size, 0u) << "set to 0 before anything else";
    EXPECT_EQ(get(5, "PIN Identifier", buffer, 4, size), SCARD_E_NO_KEY_CONTAINER);
    EXPECT_EQ(get(0, "PIN Identifier", buffer, 4, size, 1), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(get(0, "No Such Property", buffer, 4, size), SCARD_E_INVALID_PARAMETER);
    // Set by hand because this call, with its null name, bypasses the lambda.
    size = kUntouched;
    EXPECT_EQ(m_cd.pfnCardGetContainerProperty(&m_cd, 0, nullptr, buffer.data(), 4, &size, 0),
              SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(size, 0u);
    ScriptedSmartcard::pinPacketCapable() = true;
    EXPECT_EQ(get(0, "PIN Identifier Alt Tessel", buffer, 4, size), SCARD_S_SUCCESS);
    // With the capability on the name is known, and all bits set is the answer for this container.
    EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + 4), dwords({0xFFFFFFFF}));

    auto set = [&](BYTE index, const char* property) {
        const std::vector<WCHAR> n = name(property);
        BYTE data[4] = {};
        return m_cd.pfnCardSetContainerProperty(&m_cd, index, n.data(), data, 4, 0);
    };
    EXPECT_EQ(set(0, "PIN Identifier"), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(set(0, "Associated ECDH Key"), SCARD_E_UNSUPPORTED_FEATURE);
    // For a container that does not exist the index decides the result, although the same name
    // gives "unsupported" on container 0.
    EXPECT_EQ(set(20, "Associated ECDH Key"), SCARD_E_NO_KEY_CONTAINER);

    CARD_FREE_SPACE_INFO free{};
    // The refused call still overwrites the version with 1, which is why it is put back to 0
    // before the next one. When the call succeeds with version 0, the field stays 0, unlike the
    // "Free Space" property, which answers 1.
    free.dwVersion = 2;
    EXPECT_EQ(m_cd.pfnCardQueryFreeSpace(&m_cd, 0, &free), kRevision);
    EXPECT_EQ(free.dwVersion, 1u);
    free.dwVersion = 0;
    ASSERT_EQ(m_cd.pfnCardQueryFreeSpace(&m_cd, 0, &free), SCARD_S_SUCCESS);
    EXPECT_EQ(free.dwVersion, 0u);
    EXPECT_EQ(free.dwBytesAvailable, 0xFFFFFFFFu);
    // Still 18: the import went into container 0, which already counted.
    EXPECT_EQ(free.dwKeyContainersAvailable, 18u);
    EXPECT_EQ(free.dwMaxKeyContainers, 20u);
    EXPECT_EQ(m_cd.pfnCardQueryFreeSpace(&m_cd, 1, &free), SCARD_E_INVALID_PARAMETER);
}

}  // namespace
}  // namespace tessel::minidriver::test
