// Every entry point that takes a buffer and its length, given a buffer that ends right before an unreadable
// page and a length of 0, one past what the operation can take, and 0xFFFFFFFF: each refuses with its own code
// before it reads a byte past the buffer (a read past it faults).
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ScriptedSmartcard.h"
#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/Globals.h"
#include "platform/Registry.h"
#include "platform/StatusCodes.h"
#include "platform/pcsc/ScriptedPcsc.h"
#include "tests/api/GuardedBytes.h"
#include "tests/api/HostAllocator.h"
#include "tests/api/RunFolder.h"

namespace tessel::minidriver::test {
namespace {

namespace pf = scframework::platform;
using tessel::test::GuardedBytes;

// These arrays are not const because CARD_DATA and the entry points take non-const pointers.
WCHAR g_cardName[] = {'V', 'a', 'r', 'e', 's', 'k', 0};
BYTE g_atr[] = {0x3B, 0x02, 0x14, 0x50};
WCHAR kUserName[] = {'u', 's', 'e', 'r', 0};

// Runs once before the first test. The registry file's path is put into the environment before the
// attach, so the attach already runs with this run's own folder.
class HostileLengthsEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        const std::string dir = tessel::test::makeRunFolder("lengths");
        ::setenv("TESSEL_REGISTRY_FILE", (dir + "/hklm.reg").c_str(), 1);
        attachForTests(reinterpret_cast<HMODULE>(0x1000));
    }
};
// The variable exists only for its initializer, which registers the environment before main starts
// the tests. Googletest owns and deletes the object.
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new HostileLengthsEnvironment);

/// One buffer-and-length argument of an entry point.
struct Row
{
    const char* what;
    /// What the operation can take; none where no fixed limit applies (only 0 and 0xFFFFFFFF are tried).
    std::optional<DWORD> limit;
    /// The answers to a length of 0 and to a longer one than the limit; none: any failure.
    std::optional<DWORD> forZero;
    // Checked for 0xFFFFFFFF in each row, and for one past the limit as well where the row has a
    // limit.
    std::optional<DWORD> forTooLong;
    /// Runs before each call: the state the argument is checked in (a verified PIN, a challenge).
    std::function<void()> prepare;
    // Makes the call and returns its code. It must free or destroy whatever the call handed out,
    // or TearDown reports the block as left allocated.
    std::function<DWORD(PBYTE, DWORD)> call;
    /// The buffer's first bytes, where the data's own header matters; the rest is '1' (a digit, which every PIN
    /// check lets through).
    std::vector<unsigned char> head = {};
};

// Gives each test a fresh scripted card behind an acquired context, and checks at the end that no
// host memory is left. The tests only list rows; runRows picks the lengths, builds the guarded
// buffers and compares the codes.
class HostileLengthsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The card's state, its containers and the factory must be in place before
        // CardAcquireContext, which is the first call into the code under test.
        resetScriptedCard();
        installStandardContainers();
        setSmartcardFactory(&makeScriptedSmartcard);
        g_hModule = reinterpret_cast<HMODULE>(0x1000);
        // 0x11 and 0x22 are made-up handles.
        m_cd = hostCardData(g_atr, sizeof g_atr, g_cardName, 0x11, 0x22);
        ASSERT_EQ(CardAcquireContext(&m_cd, 0), SCARD_S_SUCCESS);
    }
    void TearDown() override
    {
        // Delete the context before looking at the map, because its own host blocks count as live
        // until then. The mutex is taken only afterwards: hostFree locks the same non-recursive
        // mutex, so holding it across this call would deadlock.
        EXPECT_EQ(CardDeleteContext(&m_cd), SCARD_S_SUCCESS);
        std::lock_guard<std::mutex> lock(g_allocMutex);
        EXPECT_TRUE(g_live.empty()) << "host memory left allocated";
    }
    CardDataContext* ctx() { return contextOf(&m_cd); }
    void verifyUser()
    {
        // A copy, because the entry point takes a non-const PBYTE.
        std::string pin = kUserPin;
        ASSERT_EQ(m_cd.pfnCardAuthenticatePin(&m_cd, kUserName, reinterpret_cast<PBYTE>(pin.data()),
                                              static_cast<DWORD>(pin.size()), nullptr),
                  SCARD_S_SUCCESS);
    }
    // Leaves a challenge pending for the response that follows. The challenge bytes are freed
    // unused, as the rows send filler and not a computed response.
    void issueChallenge()
    {
        PBYTE data = nullptr;
        DWORD size = 0;
        ASSERT_EQ(m_cd.pfnCardGetChallenge(&m_cd, &data, &size), SCARD_S_SUCCESS);
        hostFree(data);
    }

    // Calls each row with up to four lengths. A limit of 255 gives 0, 255, 256 and 0xFFFFFFFF, on
    // buffers of 16, 255, 16 and 16 bytes; a row without a limit gets only the first and the last.
    void runRows(const std::vector<Row>& rows)
    {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            struct Try
            {
                DWORD length;
                size_t bufferSize;
                // With a code here the result must equal it. Without one, anyFailure asks for any
                // code but success, and if that is false too the result is not checked: the call
                // only has to stay inside the buffer.
                std::optional<DWORD> expected;
                bool anyFailure;
            };
            // The pointer is valid even for length 0, so the length alone is what the call has to
            // refuse.
            std::vector<Try> tries = {{0, 16, row.forZero, !row.forZero}};
            if (row.limit) {
                // At the limit the buffer holds exactly that much: the call may read all of it, and no more.
                tries.push_back({*row.limit, *row.limit, std::nullopt, false});
                // The buffer stays at 16 bytes while the length claims more. With a limit of 16, a
                // call that read all 17 bytes would touch the guard page.
                tries.push_back({*row.limit + 1, 16, row.forTooLong, !row.forTooLong});
            }
            tries.push_back({0xFFFFFFFFu, 16, row.forTooLong, !row.forTooLong});
            for (const Try& t : tries) {
                SCOPED_TRACE(testing::Message() << "length " << t.length);
                // Repeated for each try, because the one before may have used up the state, such
                // as a pending challenge.
                if (row.prepare) row.prepare();
                // A fresh buffer for each try, so nothing an earlier call wrote into it carries
                // over. It has at least one byte, even for a limit of 0.
                const GuardedBytes buffer(t.bufferSize ? t.bufferSize : 1, '1');
                // The header is left out where it would not fit, since copying it would itself run
                // into the guard page.
                if (!row.head.empty() && row.head.size() <= t.bufferSize)
                    std::memcpy(buffer.data(), row.head.data(), row.head.size());
                // A read past the buffer ends the process: this line names the call that did it.
                std::fprintf(stderr, "%s, length %u\n", row.what, static_cast<unsigned>(t.length));
                const DWORD rc = row.call(buffer.data(), t.length);
                if (t.expected) {
                    EXPECT_EQ(rc, *t.expected) << std::hex << rc;
                } else if (t.anyFailure) {
                    EXPECT_NE(rc, SCARD_S_SUCCESS);
                }
            }
        }
    }

    // Initialized with the fixture, so the scripted PC/SC is installed before SetUp acquires the
    // context. The object is never deleted, which keeps the reference valid.
    pf::ScriptedPcsc& m_pcsc = freshScriptedPcsc();
    CARD_DATA m_cd{};
    // The PINs are members and not constants because the calls need writable bytes that outlive
    // the lambdas' creation.
    std::string m_newPin = "975318";
    std::string m_userPin = kUserPin;
    std::string m_officerPin = kOfficerPin;
};

// The two usual refusals: kBad for an argument of impossible length, kWrong where an empty PIN
// counts as a failed verification.
constexpr DWORD kBad = SCARD_E_INVALID_PARAMETER;
constexpr DWORD kWrong = SCARD_W_WRONG_CHV;

// The pointer holds only as long as the string is neither changed nor destroyed.
PBYTE bytesOf(std::string& s)
{
    return reinterpret_cast<PBYTE>(s.data());
}
DWORD sizeOf(const std::string& s)
{
    return static_cast<DWORD>(s.size());
}

}  // namespace

// Each row varies one PIN argument and gives the others well-formed values, so a refusal points to
// the argument under test. The result at 255 bytes is left open.
TEST_F(HostileLengthsTest, PinArgumentsAreCheckedBeforeTheyAreRead)
{
    PIN_ID one = 1;
    runRows({
        {"CardAuthenticatePin pbPin", 255, kWrong, kBad, nullptr,
         [&](PBYTE p, DWORD n) { return m_cd.pfnCardAuthenticatePin(&m_cd, kUserName, p, n, nullptr); }},
        {"CardAuthenticateChallenge pbResponseData", 255, kBad, kBad, [&] { issueChallenge(); },
         [&](PBYTE p, DWORD n) { return m_cd.pfnCardAuthenticateChallenge(&m_cd, p, n, nullptr); }},
        {"CardUnblockPin pbAuthenticationData", 255, kBad, kBad, nullptr,
         [&](PBYTE p, DWORD n) {
             return m_cd.pfnCardUnblockPin(&m_cd, kUserName, p, n, bytesOf(m_newPin), sizeOf(m_newPin), 0, 2);
         }},
        {"CardUnblockPin pbNewPinData", 255, kBad, kBad, nullptr,
         [&](PBYTE p, DWORD n) {
             // The officer PIN is the right one here, so the new PIN's length is what gets
             // refused.
             return m_cd.pfnCardUnblockPin(&m_cd, kUserName, bytesOf(m_officerPin), sizeOf(m_officerPin), p, n, 0, 2);
         }},
        {"CardChangeAuthenticator pbCurrentAuthenticator", 255, kWrong, kBad, nullptr,
         [&](PBYTE p, DWORD n) {
             return m_cd.pfnCardChangeAuthenticator(&m_cd, kUserName, p, n, bytesOf(m_newPin), sizeOf(m_newPin), 0, 2,
                                                    nullptr);
         }},
        {"CardChangeAuthenticator pbNewAuthenticator", 255, kBad, kBad, nullptr,
         [&](PBYTE p, DWORD n) {
             return m_cd.pfnCardChangeAuthenticator(&m_cd, kUserName, bytesOf(m_userPin), sizeOf(m_userPin), p, n, 0, 2,
                                                    nullptr);
         }},
        {"CardAuthenticateEx pbPinData", 255, kWrong, kBad, nullptr,
         [&](PBYTE p, DWORD n) { return m_cd.pfnCardAuthenticateEx(&m_cd, one, 0, p, n, nullptr, nullptr, nullptr); }},
        {"CardAuthenticateEx pbPinData of a session PIN", 255, kWrong, kBad, nullptr,
         [&](PBYTE p, DWORD n) {
             return m_cd.pfnCardAuthenticateEx(&m_cd, one, 0x20000000, p, n, nullptr, nullptr, nullptr);
         }},
        {"CardChangeAuthenticatorEx pbAuthenticatingPinData", 255, kWrong, kBad, nullptr,
         [&](PBYTE p, DWORD n) {
             return m_cd.pfnCardChangeAuthenticatorEx(&m_cd, PIN_CHANGE_FLAG_CHANGEPIN, one, p, n, one,
                                                      bytesOf(m_newPin), sizeOf(m_newPin), 0, nullptr);
         }},
        {"CardChangeAuthenticatorEx pbTargetData", 255, kWrong, kBad, nullptr,
         [&](PBYTE p, DWORD n) {
             // An empty new PIN is expected to give kWrong here, while CardChangeAuthenticator
             // above answers kBad for it.
             return m_cd.pfnCardChangeAuthenticatorEx(&m_cd, PIN_CHANGE_FLAG_CHANGEPIN, one, bytesOf(m_userPin),
                                                      sizeOf(m_userPin), one, p, n, 0, nullptr);
         }},
    });
}

TEST_F(HostileLengthsTest, FileAndPropertyArgumentsAreCheckedBeforeTheyAreRead)
{
    char dir[] = "";
    char file[] = "cardcf";
    // UTF-16 literals cast to LPCWSTR, because a wide literal has 32-bit units on Linux.
    const std::u16string contextString = u"PIN Context String";
    const std::u16string cardId = u"Card Identifier";
    const std::u16string parentWindow = u"Parent Window";
    const auto setProperty = [&](const std::u16string& name, PBYTE p, DWORD n) {
        return m_cd.pfnCardSetProperty(&m_cd, reinterpret_cast<LPCWSTR>(name.c_str()), p, n, 0);
    };
    // An empty file and an empty context string are accepted, so length 0 succeeds in the first
    // two rows. The identifier row sets the admin flag straight in the context, so that missing
    // rights are not what refuses the call.
    runRows({
        {"CardWriteFile pbData", 65535, SCARD_S_SUCCESS, SCARD_E_WRITE_TOO_MANY, [&] { verifyUser(); },
         [&](PBYTE p, DWORD n) { return m_cd.pfnCardWriteFile(&m_cd, dir, file, 0, p, n); }},
        {"CardSetProperty PIN Context String", 2048, SCARD_S_SUCCESS, kBad, nullptr,
         [&](PBYTE p, DWORD n) { return setProperty(contextString, p, n); }},
        {"CardSetProperty Card Identifier", 16, kBad, kBad, [&] { ctx()->m_abAuthenticated[ROLE_ADMIN] = 1; },
         [&](PBYTE p, DWORD n) { return setProperty(cardId, p, n); }},
        {"CardSetProperty Parent Window", static_cast<DWORD>(sizeof(HWND)), kBad, kBad, nullptr,
         [&](PBYTE p, DWORD n) { return setProperty(parentWindow, p, n); }},
    });
    // 2048 bytes are 1024 UTF-16 units, so a longer string would mean that a refused length was
    // stored after all.
    EXPECT_TRUE(ctx()->m_wsPinContextString.size() <= 1024u);
}

// The length under test sits in a different place from row to row: a plain argument, a field of an
// info structure, or an entry of a parameter list. Rows that use a private key verify the user PIN
// first, so the call gets as far as the data.
TEST_F(HostileLengthsTest, KeyArgumentsAreCheckedBeforeTheyAreRead)
{
    const auto sign = [&](BYTE container, DWORD keySpec, PBYTE p, DWORD n) {
        CARD_SIGNING_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = container;
        info.dwKeySpec = keySpec;
        info.pbData = p;
        info.cbData = n;
        info.dwSigningFlags = CRYPT_NOHASHOID;
        const DWORD rc = m_cd.pfnCardSignData(&m_cd, &info);
        // The structure starts zeroed, so the pointer is set only if the call set it. The try at
        // the limit may really sign.
        if (info.pbSignedData) hostFree(info.pbSignedData);
        return rc;
    };
    const std::u16string keyDataBlob = u"KeyDataBlob";
    const std::u16string aes = u"AES";
    runRows({
        {"CardSignData pbData, RSA", 256, kBad, kBad, [&] { verifyUser(); },
         [&](PBYTE p, DWORD n) { return sign(0, AT_KEYEXCHANGE, p, n); }},
        {"CardSignData pbData, ECDSA", 64, kBad, kBad, [&] { verifyUser(); },
         [&](PBYTE p, DWORD n) { return sign(1, AT_ECDSA_P256, p, n); }},
        {"CardRSADecrypt pbData", 256, kBad, SCARD_E_INSUFFICIENT_BUFFER, [&] { verifyUser(); },
         [&](PBYTE p, DWORD n) {
             CARD_RSA_DECRYPT_INFO info{};
             info.dwVersion = 2;
             info.bContainerIndex = 0;
             info.dwKeySpec = AT_KEYEXCHANGE;
             info.pbData = p;
             info.cbData = n;
             // Without padding there is no padding check on the decrypted filler that could fail.
             // The buffer is writable, as the decryption puts its result in place of the input.
             info.dwPaddingType = CARD_PADDING_NONE;
             return m_cd.pfnCardRSADecrypt(&m_cd, &info);
         }},
        {"CardConstructDHAgreement pbPublicKey", 72, kBad, kBad, [&] { verifyUser(); },
         [&](PBYTE p, DWORD n) {
             CARD_DH_AGREEMENT_INFO info{};
             info.dwVersion = 2;
             // The limit of 72 is an 8-byte blob header and two 32-byte coordinates, 8 + 2 * 32,
             // the public blob of a P-256 key.
             info.bContainerIndex = 2;
             info.pbPublicKey = p;
             info.dwPublicKey = n;
             const DWORD rc = m_cd.pfnCardConstructDHAgreement(&m_cd, &info);
             // Gives back the agreement if the card accepted the filler, so that later tries and
             // rows do not find it still there.
             if (rc == SCARD_S_SUCCESS) m_cd.pfnCardDestroyDHAgreement(&m_cd, info.bSecretAgreementIndex, 0);
             return rc;
         }},
        {"MDImportSessionKey pbInput",
         std::nullopt,
         kBad,
         kBad,
         nullptr,
         [&](PBYTE p, DWORD n) {
             // Starts at 0 so that a refused import, which sets no handle, leads to no destroy
             // call.
             CARD_KEY_HANDLE key = 0;
             const DWORD rc = m_cd.pfnMDImportSessionKey(&m_cd, reinterpret_cast<LPCWSTR>(keyDataBlob.c_str()),
                                                         reinterpret_cast<LPCWSTR>(aes.c_str()), &key, p, n);
             if (key) m_cd.pfnCardDestroyKey(&m_cd, key);
             return rc;
         },
         // A key-data blob whose header names a key of 64 KiB.
         {0x4B, 0x44, 0x42, 0x4D, 1, 0, 0, 0, 0, 0, 1, 0}},
        {"CardImportSessionKey pbInput", 256, kBad, kBad, [&] { verifyUser(); },
         [&](PBYTE p, DWORD n) {
             CARD_KEY_HANDLE key = 0;
             const DWORD rc =
                 m_cd.pfnCardImportSessionKey(&m_cd, 0, nullptr, reinterpret_cast<LPCWSTR>(keyDataBlob.c_str()),
                                              reinterpret_cast<LPCWSTR>(aes.c_str()), &key, p, n, 0);
             if (key) m_cd.pfnCardDestroyKey(&m_cd, key);
             return rc;
         }},
        {"CardDeriveKey KDF_SECRET_PREPEND", 0xFFFF, std::nullopt, kBad, nullptr,
         [&](PBYTE p, DWORD n) {
             std::u16string kdf = u"HASH";
             // The length under test goes into the parameter's own size field, next to its type
             // and pointer; the list around it is well-formed with one entry.
             BCryptBuffer buffer{n, 1, p};
             BCryptBufferDesc list{0, 1, &buffer};
             CARD_DERIVE_KEY info{};
             info.dwVersion = 1;
             info.pwszKDF = reinterpret_cast<LPWSTR>(kdf.data());
             info.pParameterList = &list;
             const DWORD rc = m_cd.pfnCardDeriveKey(&m_cd, &info);
             // The derived key is host memory, freed here if the try at the limit succeeds.
             if (info.pbDerivedKey) hostFree(info.pbDerivedKey);
             return rc;
         }},
        {"CardGetSharedKeyHandle pbInput", std::nullopt, kBad, std::nullopt, nullptr,
         [&](PBYTE p, DWORD n) {
             PBYTE out = nullptr;
             DWORD outSize = 0;
             CARD_KEY_HANDLE key = 0;
             const DWORD rc = m_cd.pfnCardGetSharedKeyHandle(&m_cd, p, n, &out, &outSize, &key);
             // Both outputs are released on their own, whatever the code, so a call that fails
             // after setting one of them leaves nothing behind.
             if (out) hostFree(out);
             if (key) m_cd.pfnCardDestroyKey(&m_cd, key);
             return rc;
         }},
    });
}

}  // namespace tessel::minidriver::test
