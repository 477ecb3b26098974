// The acquisition checks, the function table, the context's life and the file entry points, over a
// scripted card object and a scripted PC/SC.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedSmartcard.h"
#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/Globals.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "platform/Registry.h"
#include "platform/StatusCodes.h"
#include "platform/pcsc/ScriptedPcsc.h"
#include "scframework/core/Logger.h"
#include "tests/api/HostAllocator.h"

namespace tessel::minidriver::test {
namespace {

// Calls the entry points as a host would: hostCardData prepares a CARD_DATA record,
// CardAcquireContext adds the function table and a private context, the pfnCard functions work on
// that record, and CardDeleteContext ends it. The card object and PC/SC are scripted, so a test
// can change files, handles or status results between calls and look into the context with
// contextOf. Fixture tests have to free the buffers they receive and delete their contexts, as
// TearDown counts live host blocks. The plain tests cover ATR syntax, the card lookup in the
// registry and the helpers that convert names, access conditions and key specs.
WCHAR g_cardName[] = {'V', 'a', 'r', 'e', 's', 'k', 0};
BYTE g_atr[] = {0x3B, 0x02, 0x14, 0x50};

// Unlike a fixture that owns one context, this one hands out records by value, and each test
// deletes the contexts it acquired. TearDown only counts what is left.
class EntryPointsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetScriptedCard();
        setSmartcardFactory(&makeScriptedSmartcard);
        static std::once_flag attached;
        std::call_once(attached, [] { attachForTests(reinterpret_cast<HMODULE>(0x1000)); });
        // Set for each test, since attaching happens once and some tests clear the handle to play
        // a detached library.
        g_hModule = reinterpret_cast<HMODULE>(0x1000);
        // -1 switches the injected allocation failures off, in case an earlier test stopped while
        // they were on.
        g_failAfter = -1;
    }
    void TearDown() override { EXPECT_EQ(liveBlocks(), 0u) << "host memory left allocated"; }

    CARD_DATA record(DWORD version = 7) { return hostCardData(g_atr, sizeof g_atr, g_cardName, 0x11, 0x22, version); }
    // Uses EXPECT because a fatal assertion needs a function that returns void. After a failed
    // acquisition the test goes on with a record that has no context.
    CARD_DATA acquired()
    {
        CARD_DATA cd = record();
        EXPECT_EQ(CardAcquireContext(&cd, 0), SCARD_S_SUCCESS);
        return cd;
    }

    scframework::platform::ScriptedPcsc& m_pcsc = freshScriptedPcsc();
};

// The expected length follows from the bytes themselves. The high half of T0 tells which interface
// bytes follow, a TD byte can announce more, and the low half counts historical bytes. A TCK is
// due once a protocol other than T=0 is named. For 3F 95 that means TA1, TD1, TD2 and 5 historical
// bytes; TD2 names T=1, so 2 + 3 + 5 + 1 = 11 bytes are needed and the 10 given are refused.
TEST(AtrSyntax, InterfaceAndHistoricalBytes)
{
    struct Case
    {
        std::vector<BYTE> atr;
        DWORD expected;
        const char* why;
    } cases[] = {
        {{0x3B, 0x02, 0x14, 0x50}, SCARD_S_SUCCESS, "two historical bytes"},
        {{0x3B, 0x02, 0x14, 0x50, 0x00}, SCARD_E_INVALID_PARAMETER, "one byte too many"},
        {{0x3B, 0x80, 0x01, 0x01}, SCARD_S_SUCCESS, "TD1 announces T=1, TCK present"},
        {{0x3B, 0x80, 0x01}, SCARD_E_INVALID_PARAMETER, "TCK missing"},
        {{0x3C, 0x02, 0x14, 0x50}, SCARD_E_UNKNOWN_CARD, "bad TS"},
        {{0x3B}, SCARD_E_INVALID_PARAMETER, "too short"},
        {std::vector<BYTE>(33, 0x3B), SCARD_E_INVALID_PARAMETER, "too long"},
        {{0x3B, 0xF0, 0x11, 0x22}, SCARD_E_INVALID_PARAMETER, "interface bytes past the end"},
        {{0x3F, 0x95, 0x11, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, SCARD_E_INVALID_PARAMETER, "bad TCK count"},
        {{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
          0x03, 0x06, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x68},
         SCARD_S_SUCCESS,
         "contactless PC/SC part 3 ATR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(checkAtrSyntax(c.atr.data(), static_cast<DWORD>(c.atr.size())), c.expected);
    }
    // A null pointer is refused whatever length comes with it.
    EXPECT_EQ(checkAtrSyntax(nullptr, 4), SCARD_E_INVALID_PARAMETER);
}

// Each block starts from a sound record and spoils one thing, or two where the order of the checks
// is the point. Refusals that come after the version check must also leave pvVendorSpecific null.
TEST_F(EntryPointsTest, AcquisitionChecksInOrder)
{
    EXPECT_EQ(CardAcquireContext(nullptr, 0), SCARD_E_INVALID_PARAMETER);
    {
        CARD_DATA cd = record();
        cd.pfnCspReAlloc = nullptr;
        EXPECT_EQ(CardAcquireContext(&cd, 0), SCARD_E_INVALID_PARAMETER);
    }
    {
        CARD_DATA cd = record();
        // The same record is wrong in its handle throughout. With bad flags as well, the flags
        // decide; with good flags, the handle error comes out.
        cd.hScard = 0;
        EXPECT_EQ(CardAcquireContext(&cd, 2), SCARD_E_INVALID_PARAMETER) << "flags before handles";
        EXPECT_EQ(CardAcquireContext(&cd, 0), SCARD_E_INVALID_HANDLE);
    }
    {
        CARD_DATA cd = record();
        cd.pwszCardName = nullptr;
        EXPECT_EQ(CardAcquireContext(&cd, 0), SCARD_E_INVALID_PARAMETER);
    }
    {
        // A version older than 7 is refused and no context is made.
        CARD_DATA cd = record(6);
        EXPECT_EQ(CardAcquireContext(&cd, 0), ERROR_REVISION_MISMATCH);
        EXPECT_EQ(cd.pvVendorSpecific, nullptr);
    }
    {
        // A newer host is served: the version is lowered to 7 in its record, so it can see which
        // functions it may use.
        CARD_DATA cd = record(8);
        ASSERT_EQ(CardAcquireContext(&cd, 0), SCARD_S_SUCCESS);
        EXPECT_EQ(cd.dwVersion, 7u);
        EXPECT_NE(cd.pfnCardCreateContainerEx, nullptr);
        EXPECT_NE(cd.pfnCardGetProperty, nullptr);
        EXPECT_NE(cd.pfnCardRSADecrypt, nullptr);
        EXPECT_EQ(cd.pvUnused3, nullptr);
        EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
    }
    {
        // No-card mode: handles and ATR may be missing; the store stays empty.
        CARD_DATA cd = record();
        cd.hScard = 0;
        cd.hSCardCtx = 0;
        cd.pbAtr = nullptr;
        cd.cbAtr = 0;
        ASSERT_EQ(CardAcquireContext(&cd, CARD_SECURE_KEY_INJECTION_NO_CARD_MODE), SCARD_S_SUCCESS);
        LPSTR names = nullptr;
        DWORD size = 0;
        // The acquisition succeeded, but nothing was loaded from a card, so even the root
        // directory has no files to list.
        EXPECT_EQ(cd.pfnCardEnumFiles(&cd, nullptr, &names, &size, 0), SCARD_E_FILE_NOT_FOUND);
        EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
    }
    {
        // Makes the scripted card object report itself unusable. The flag is static state shared
        // with later acquisitions, so it is set back at the end of the block.
        ScriptedSmartcard::valid() = false;
        CARD_DATA cd = record();
        EXPECT_EQ(CardAcquireContext(&cd, 0), SCARD_E_UNEXPECTED);
        EXPECT_EQ(cd.pvVendorSpecific, nullptr);
        ScriptedSmartcard::valid() = true;
    }
}

// A null module handle plays the unloaded library. The context is acquired before that, so both a
// new acquisition and a call on a live context can be tried.
TEST_F(EntryPointsTest, DetachedLibraryRefusesEveryCall)
{
    CARD_DATA cd = acquired();
    // Everything up to the restoring line runs detached, the deletion included: a host must be
    // able to give its context back at any time.
    g_hModule = nullptr;
    CARD_DATA other = record();
    EXPECT_EQ(CardAcquireContext(&other, 0), SCARD_E_INVALID_PARAMETER);
    PBYTE data = nullptr;
    DWORD size = 0;
    char file[] = "cardid";
    EXPECT_EQ(cd.pfnCardReadFile(&cd, nullptr, file, 0, &data, &size), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS) << "deleting still works";
    g_hModule = reinterpret_cast<HMODULE>(0x1000);
}

// The property, free-space and container-property functions refuse a detached library like the others.
TEST_F(EntryPointsTest, DetachedLibraryRefusesThePropertyCalls)
{
    CARD_DATA cd = acquired();
    BYTE buffer[64] = {};
    DWORD length = 0;
    CARD_FREE_SPACE_INFO space{};
    // Collects the codes of five calls so that the same list can run attached and detached, and
    // the results can be compared index by index.
    const auto calls = [&] {
        // Written before each round, so that both rounds ask with the same version.
        space.dwVersion = 1;
        return std::vector<DWORD>{
            cd.pfnCardGetProperty(&cd, CP_CARD_READ_ONLY, buffer, sizeof buffer, &length, 0),
            cd.pfnCardSetProperty(&cd, CP_PIN_CONTEXT_STRING, nullptr, 0, 0),
            cd.pfnCardQueryFreeSpace(&cd, 0, &space),
            cd.pfnCardGetContainerProperty(&cd, 0, CCP_PIN_IDENTIFIER, buffer, sizeof buffer, &length, 0),
            cd.pfnCardSetContainerProperty(&cd, 0, CCP_PIN_IDENTIFIER, buffer, sizeof(DWORD), 0),
        };
    };
    // The control round: none of these calls gives a parameter error while attached, so that code
    // in the second round can come only from the detached state.
    const std::vector<DWORD> attached = calls();
    g_hModule = nullptr;
    const std::vector<DWORD> detached = calls();
    // Set back before the comparisons, so that the deletion and the tests that follow find the
    // library attached.
    g_hModule = reinterpret_cast<HMODULE>(0x1000);
    for (size_t i = 0; i < detached.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(attached[i], SCARD_E_INVALID_PARAMETER) << "the call itself is sound";
        EXPECT_EQ(detached[i], SCARD_E_INVALID_PARAMETER);
    }
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
}

// Of a wrong argument and a refusal inside the record (no verified user, a foreign record), the argument
// decides: every function checks its arguments before it enters its record.
TEST_F(EntryPointsTest, ArgumentsDecideBeforeTheRecord)
{
    // Most rows come in pairs without a verified user: with a wrong argument the parameter error
    // wins, and with sound arguments the same function gives the security violation. The second
    // half repeats the idea with a foreign context pointer in place of the missing PIN.
    CARD_DATA cd = acquired();
    char mscp[] = "mscp";
    char cmap[] = "cmapfile";
    char nine[] = "ninechars";
    char fresh[] = "fresh";
    // One byte more than a file may hold, so that the size itself can be the wrong argument. The
    // buffer is really that large, so the pointer and length still match.
    std::vector<BYTE> data(65536, 1);
    CARD_FILE_INFO info{};
    // The calls are stored as functions and run in the loop below, in table order. The two file
    // information rows set the version in the shared structure themselves, just before their call.
    struct Case
    {
        const char* what;
        std::function<DWORD()> call;
        DWORD expected;
    } cases[] = {
        {"write: flags, no user", [&] { return cd.pfnCardWriteFile(&cd, mscp, cmap, 1, data.data(), 100); },
         SCARD_E_INVALID_PARAMETER},
        {"write: flags and size, no user", [&] { return cd.pfnCardWriteFile(&cd, mscp, cmap, 1, data.data(), 65536); },
         SCARD_E_INVALID_PARAMETER},
        {"write: no user", [&] { return cd.pfnCardWriteFile(&cd, mscp, cmap, 0, data.data(), 100); },
         SCARD_W_SECURITY_VIOLATION},
        {"create: name, no user", [&] { return cd.pfnCardCreateFile(&cd, mscp, nine, 0, EveryoneReadUserWriteAc); },
         SCARD_E_INVALID_PARAMETER},
        {"create: size, no user",
         [&] { return cd.pfnCardCreateFile(&cd, mscp, fresh, 65536, EveryoneReadUserWriteAc); },
         SCARD_E_INVALID_PARAMETER},
        {"create: no user", [&] { return cd.pfnCardCreateFile(&cd, mscp, fresh, 0, EveryoneReadUserWriteAc); },
         SCARD_W_SECURITY_VIOLATION},
        {"delete file: flags, no user", [&] { return cd.pfnCardDeleteFile(&cd, mscp, cmap, 1); },
         SCARD_E_INVALID_PARAMETER},
        {"delete file: no user", [&] { return cd.pfnCardDeleteFile(&cd, mscp, cmap, 0); }, SCARD_W_SECURITY_VIOLATION},
        {"create directory: name, no user", [&] { return cd.pfnCardCreateDirectory(&cd, nine, UserCreateDeleteDirAc); },
         SCARD_E_INVALID_PARAMETER},
        {"create directory: no user", [&] { return cd.pfnCardCreateDirectory(&cd, fresh, UserCreateDeleteDirAc); },
         SCARD_W_SECURITY_VIOLATION},
        {"delete directory: no name, no user", [&] { return cd.pfnCardDeleteDirectory(&cd, nullptr); },
         SCARD_E_INVALID_PARAMETER},
        {"delete directory: no user", [&] { return cd.pfnCardDeleteDirectory(&cd, mscp); }, SCARD_W_SECURITY_VIOLATION},
        {"file info: version before the name",
         [&] {
             info.dwVersion = 5;
             return cd.pfnCardGetFileInfo(&cd, nullptr, nullptr, &info);
         },
         ERROR_REVISION_MISMATCH},
        {"file info: the name inside the record",
         [&] {
             // The version is now accepted, so the missing file name is what is left to refuse.
             info.dwVersion = 1;
             return cd.pfnCardGetFileInfo(&cd, nullptr, nullptr, &info);
         },
         SCARD_E_INVALID_PARAMETER},
        {"delete container: reserved, no PIN", [&] { return cd.pfnCardDeleteContainer(&cd, 0, 1); },
         SCARD_E_INVALID_PARAMETER},
        {"delete container: no PIN", [&] { return cd.pfnCardDeleteContainer(&cd, 0, 0); }, SCARD_W_SECURITY_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expected);
    }

    void* const real = cd.pvVendorSpecific;
    // Static, aligned and zeroed, so the address is real memory of ample size. What makes it
    // foreign is only that no acquisition produced it.
    alignas(std::max_align_t) static unsigned char forged[4096];
    std::memset(forged, 0, sizeof forged);
    cd.pvVendorSpecific = forged;
    LPSTR names = nullptr;
    DWORD size = 0;
    EXPECT_EQ(cd.pfnCardEnumFiles(&cd, nullptr, &names, &size, 1), SCARD_E_INVALID_PARAMETER) << "flags first";
    EXPECT_EQ(cd.pfnCardEnumFiles(&cd, nullptr, &names, &size, 0), SCARD_E_INVALID_HANDLE);
    // The version was set to 1 by an earlier row and must be wrong again for this check.
    info.dwVersion = 5;
    EXPECT_EQ(cd.pfnCardGetFileInfo(&cd, nullptr, cmap, &info), ERROR_REVISION_MISMATCH) << "version first";
    // Without the real pointer the deletion would be refused and the context's blocks would be
    // counted as leaks.
    cd.pvVendorSpecific = real;
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
}

// A record that was never acquired has a null pvVendorSpecific. Deleting it is a success with
// nothing to do, unlike a foreign pointer, which is refused.
TEST_F(EntryPointsTest, DeleteContextCases)
{
    EXPECT_EQ(CardDeleteContext(nullptr), SCARD_E_INVALID_PARAMETER);
    CARD_DATA cd = record();
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
}

// pvVendorSpecific comes back from the host: a pointer that is not one of our live records is refused with
// SCARD_E_INVALID_HANDLE, never dereferenced, locked or freed.
TEST_F(EntryPointsTest, ForgedOrFreedContextIsRefused)
{
    PBYTE data = nullptr;
    DWORD size = 0;
    char file[] = "cardcf";
    CARD_DATA cd = acquired();
    // Kept for two uses: to go back to the live record after the forged one, and to play a stale
    // pointer once the record is deleted.
    void* const real = cd.pvVendorSpecific;
    {
        SCOPED_TRACE("forged");
        alignas(std::max_align_t) static unsigned char forged[4096];
        std::memset(forged, 0, sizeof forged);
        cd.pvVendorSpecific = forged;
        EXPECT_EQ(cd.pfnCardReadFile(&cd, nullptr, file, 0, &data, &size), SCARD_E_INVALID_HANDLE);
        // A refused call leaves the caller's pointer null, so there is nothing to free.
        EXPECT_EQ(data, nullptr);
        LPSTR names = nullptr;
        EXPECT_EQ(cd.pfnCardEnumFiles(&cd, nullptr, &names, &size, 0), SCARD_E_INVALID_HANDLE);
        EXPECT_EQ(CardDeleteContext(&cd), SCARD_E_INVALID_HANDLE);
        EXPECT_EQ(cd.pvVendorSpecific, static_cast<void*>(forged)) << "a foreign pointer is left as it is";
    }
    cd.pvVendorSpecific = real;
    ASSERT_EQ(cd.pfnCardReadFile(&cd, nullptr, file, 0, &data, &size), SCARD_S_SUCCESS) << "the real one still works";
    hostFree(data);
    data = nullptr;
    ASSERT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
    EXPECT_EQ(cd.pvVendorSpecific, nullptr);
    {
        SCOPED_TRACE("freed");
        cd.pvVendorSpecific = real;  // the host hands back the pointer of the deleted record
        // No context is acquired between the deletion and this call. A new one could be placed at
        // the same address, and the stale pointer would then name a live record.
        EXPECT_EQ(cd.pfnCardReadFile(&cd, nullptr, file, 0, &data, &size), SCARD_E_INVALID_HANDLE);
        EXPECT_EQ(CardDeleteContext(&cd), SCARD_E_INVALID_HANDLE) << "no second free";
        cd.pvVendorSpecific = nullptr;
    }
}

// The acquisition runs in the entry frame: an exception from the card model becomes a code, the new record
// is destroyed, and both locks are free again for the next call from another thread.
TEST_F(EntryPointsTest, AcquisitionFrameSurvivesAThrowingCardModel)
{
    // The plus turns the lambda, which captures nothing, into the plain function pointer the
    // factory setter takes.
    setSmartcardFactory(+[](SCARDCONTEXT, SCARDHANDLE) -> std::unique_ptr<SmartcardInterface> {
        throw std::runtime_error("card model failed");
    });
    CARD_DATA cd = record();
    EXPECT_EQ(CardAcquireContext(&cd, 0), SCARD_F_UNKNOWN_ERROR);
    EXPECT_EQ(cd.pvVendorSpecific, nullptr);
    // The record under construction had already taken host memory, and all of it has to be back
    // before the error code is returned.
    EXPECT_EQ(liveBlocks(), 0u);
    setSmartcardFactory(
        +[](SCARDCONTEXT, SCARDHANDLE) -> std::unique_ptr<SmartcardInterface> { throw std::bad_alloc(); });
    // bad_alloc gets the memory code, while other exceptions such as the runtime_error above
    // become the unknown error.
    EXPECT_EQ(CardAcquireContext(&cd, 0), SCARD_E_NO_MEMORY);
    setSmartcardFactory(&makeScriptedSmartcard);
    // Runs a full acquisition and deletion elsewhere: if the failed attempts had left a lock held,
    // this thread would wait and the join would never return.
    std::thread other([this] {
        CARD_DATA next = acquired();
        EXPECT_EQ(CardDeleteContext(&next), SCARD_S_SUCCESS);
    });
    other.join();
}

// An agreement secret kept in the context goes back to the host wiped.
TEST_F(EntryPointsTest, AgreementSecretsAreWipedBeforeTheHostFreesThem)
{
    // Plants a 48-byte secret in the context by hand and lets the host's free function report
    // whether the bytes were cleared when it received them.
    CARD_DATA cd = acquired();
    CardDataContext* context = contextOf(&cd);
    ASSERT_NE(context, nullptr);
    // Built with the context's allocator, so that the secret lies in host memory and its release
    // goes through the watched function.
    AgreementEntry entry(context->allocator());
    entry.secret.assign(48, 0xA5);
    entry.secretLength = 48;
    {
        std::lock_guard<std::mutex> lock(g_allocMutex);
        // Takes the address before the entry is moved into the map. The test relies on the move
        // passing the buffer on, so the secret still lies at this address.
        g_watched = entry.secret.data();
        g_watchedSize = 48;
        // -1 stands for not seen yet, so a buffer that never reaches the host's free function
        // fails the check as well.
        g_watchedWiped = -1;
    }
    context->m_agreementMap.emplace(1, std::move(entry));
    ASSERT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
    EXPECT_EQ(g_watchedWiped, 1) << "the secret reached the host's free with its bytes";
}

// Lets the acquisition fail at a later allocation in each round, until a round has enough of them
// to succeed. Every stage of the construction is thus broken off once, and each time the memory
// error, a null context and no live blocks are expected.
TEST_F(EntryPointsTest, FailingHostAllocatorLeaksNothing)
{
    for (int failAt = 0; failAt < 40; ++failAt) {
        SCOPED_TRACE(failAt);
        CARD_DATA cd = record();
        g_failAfter = failAt;
        DWORD rc = CardAcquireContext(&cd, 0);
        // Switched off before the result is looked at, so that the deletion of a successful round
        // does not run under injected failures.
        g_failAfter = -1;
        if (rc == SCARD_S_SUCCESS) {
            EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
            break;
        }
        EXPECT_EQ(rc, SCARD_E_NO_MEMORY);
        EXPECT_EQ(cd.pvVendorSpecific, nullptr);
        EXPECT_EQ(liveBlocks(), 0u);
    }
}

// The first read goes to the card and fills the store, and the second is answered from there. The
// host still gets a block of its own each time and frees both.
TEST_F(EntryPointsTest, ReadsAreCachedAfterTheFirst)
{
    CARD_DATA cd = acquired();
    char file[] = "CARDID";  // names are matched case-insensitively
    for (int i = 0; i < 2; ++i) {
        PBYTE data = nullptr;
        DWORD size = 0;
        ASSERT_EQ(cd.pfnCardReadFile(&cd, nullptr, file, 0, &data, &size), SCARD_S_SUCCESS);
        EXPECT_EQ(size, 16u);
        EXPECT_EQ(data[0], 0x11);
        hostFree(data);
    }
    EXPECT_EQ(ScriptedSmartcard::readCount(), 1);
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
}

// Works through the rules by raising the PIN state step by step: nobody, the user, the
// administrator through a link, then the administrator directly. The order matters, since each
// step adds to the state before it.
TEST_F(EntryPointsTest, AccessRulesOfTheFileFunctions)
{
    CARD_DATA cd = acquired();
    auto* ctx = contextOf(&cd);
    char mscp[] = "mscp";
    // The name is copied into a string because the entry point takes a writable character pointer.
    // Only the code is returned; the data is freed here.
    auto read = [&](const char* name) {
        PBYTE data = nullptr;
        DWORD size = 0;
        std::string n(name);
        DWORD rc = cd.pfnCardReadFile(&cd, mscp, n.data(), 0, &data, &size);
        hostFree(data);
        return rc;
    };
    auto info = [&](const char* name) {
        CARD_FILE_INFO fi{};
        fi.dwVersion = 1;
        std::string n(name);
        return cd.pfnCardGetFileInfo(&cd, mscp, n.data(), &fi);
    };
    EXPECT_EQ(read("secret"), SCARD_W_SECURITY_VIOLATION);
    EXPECT_EQ(read("admin"), SCARD_W_SECURITY_VIOLATION);
    EXPECT_EQ(read("invalid"), SCARD_S_SUCCESS);             // readable by anyone...
    EXPECT_EQ(info("invalid"), SCARD_W_SECURITY_VIOLATION);  // ...but no file information
    // Index 1 is the user. This opens "secret" but not "admin", so the two files have different
    // owners.
    ctx->m_abAuthenticated[1] = 1;
    EXPECT_EQ(read("secret"), SCARD_S_SUCCESS);
    EXPECT_EQ(read("admin"), SCARD_W_SECURITY_VIOLATION);
    ctx->m_adwLinkedPinId[2] = 1;  // the administrator PIN linked to the verified user PIN
    EXPECT_EQ(read("admin"), SCARD_S_SUCCESS);
    // Even with user and administrator both verified, "exec" can be neither read nor described:
    // its condition grants execution, not reading.
    ctx->m_abAuthenticated[2] = 1;
    EXPECT_EQ(read("exec"), SCARD_W_SECURITY_VIOLATION);
    EXPECT_EQ(info("exec"), SCARD_W_SECURITY_VIOLATION);
    // A missing file and a missing directory have codes of their own, so a host can tell them
    // apart from a refusal.
    EXPECT_EQ(read("none"), SCARD_E_FILE_NOT_FOUND);
    char other[] = "other";
    PBYTE data = nullptr;
    DWORD size = 0;
    char cmap[] = "cmapfile";
    EXPECT_EQ(cd.pfnCardReadFile(&cd, other, cmap, 0, &data, &size), SCARD_E_DIR_NOT_FOUND);
    EXPECT_EQ(cd.pfnCardReadFile(&cd, mscp, cmap, 1, &data, &size), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(cd.pfnCardReadFile(&cd, mscp, cmap, 0, nullptr, &size), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
}

// Goes from writing to creating and deleting, with the user verified after the first two calls.
// Files and directories made here are removed again by the test itself, in the order the rules
// demand.
TEST_F(EntryPointsTest, WriteCreateDeleteRules)
{
    CARD_DATA cd = acquired();
    auto* ctx = contextOf(&cd);
    char mscp[] = "mscp";
    char cmap[] = "cmapfile";
    char cardid[] = "cardid";
    std::vector<BYTE> big(65536, 1);
    // 65535 is the greatest size accepted. One byte more fails on its size, while the next call
    // with 65535 passes that check and fails for want of a PIN.
    EXPECT_EQ(cd.pfnCardWriteFile(&cd, mscp, cmap, 0, big.data(), 65536), SCARD_E_WRITE_TOO_MANY)
        << "size before access";
    EXPECT_EQ(cd.pfnCardWriteFile(&cd, mscp, cmap, 0, big.data(), 65535), SCARD_W_SECURITY_VIOLATION);
    ctx->m_abAuthenticated[1] = 1;
    EXPECT_EQ(cd.pfnCardWriteFile(&cd, mscp, cmap, 0, big.data(), 100), SCARD_S_SUCCESS);
    // The write goes through to the card, not only into the store: the scripted file now has the
    // new length.
    EXPECT_EQ(ScriptedSmartcard::files()["mscp/cmapfile"].body.size(), 100u);
    EXPECT_EQ(cd.pfnCardWriteFile(&cd, nullptr, cardid, 0, big.data(), 16), SCARD_W_SECURITY_VIOLATION)
        << "administrator file";

    char nine[] = "ninechars";
    char colon[] = "a:b";
    char fresh[] = "fresh";
    // Creation never overwrites: an existing name is an error even for a user who may write the
    // file.
    EXPECT_EQ(cd.pfnCardCreateFile(&cd, mscp, cmap, 0, EveryoneReadUserWriteAc), ERROR_FILE_EXISTS);
    // Names hold at most eight characters, so nine are refused; the colon in the next call is a
    // forbidden character.
    EXPECT_EQ(cd.pfnCardCreateFile(&cd, mscp, nine, 0, EveryoneReadUserWriteAc), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(cd.pfnCardCreateFile(&cd, mscp, colon, 0, EveryoneReadUserWriteAc), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(cd.pfnCardCreateFile(&cd, nullptr, mscp, 0, EveryoneReadUserWriteAc), ERROR_FILE_EXISTS)
        << "a root file named like a directory";
    EXPECT_EQ(cd.pfnCardCreateFile(&cd, mscp, fresh, 10, EveryoneReadUserWriteAc), SCARD_S_SUCCESS);
    // A directory has to be emptied first. "mscp" still holds the card's files as well as the new
    // one.
    EXPECT_EQ(cd.pfnCardDeleteDirectory(&cd, mscp), ERROR_DIR_NOT_EMPTY);
    EXPECT_EQ(cd.pfnCardDeleteFile(&cd, mscp, fresh, 0), SCARD_S_SUCCESS);
    EXPECT_EQ(cd.pfnCardDeleteFile(&cd, mscp, fresh, 0), SCARD_E_FILE_NOT_FOUND);

    char newdir[] = "newdir";
    EXPECT_EQ(cd.pfnCardCreateDirectory(&cd, newdir, UserCreateDeleteDirAc), SCARD_S_SUCCESS);
    // Directories and root files share one set of names, so both a repeated directory and one
    // named like the file "cardid" are refused.
    EXPECT_EQ(cd.pfnCardCreateDirectory(&cd, newdir, UserCreateDeleteDirAc), ERROR_FILE_EXISTS);
    EXPECT_EQ(cd.pfnCardCreateDirectory(&cd, cardid, UserCreateDeleteDirAc), ERROR_FILE_EXISTS);
    LPSTR names = nullptr;
    DWORD size = 0;
    // An existing but empty directory answers with file not found, not with an empty list.
    EXPECT_EQ(cd.pfnCardEnumFiles(&cd, newdir, &names, &size, 0), SCARD_E_FILE_NOT_FOUND);
    // Listed by name, whatever order they were made in.
    char zeta[] = "zeta";
    char alpha[] = "alpha";
    ASSERT_EQ(cd.pfnCardCreateFile(&cd, newdir, zeta, 0, EveryoneReadUserWriteAc), SCARD_S_SUCCESS);
    ASSERT_EQ(cd.pfnCardCreateFile(&cd, newdir, alpha, 0, EveryoneReadUserWriteAc), SCARD_S_SUCCESS);
    ASSERT_EQ(cd.pfnCardEnumFiles(&cd, newdir, &names, &size, 0), SCARD_S_SUCCESS);
    // Each name ends with a zero and the list with one more: 6 + 5 + 1 = 12 bytes. The length is
    // given because the text has zeros inside.
    EXPECT_EQ(std::string(names, size), std::string("alpha\0zeta\0\0", 12));
    hostFree(names);
    // Both files go before their directory, which could not be deleted while it held any.
    EXPECT_EQ(cd.pfnCardDeleteFile(&cd, newdir, zeta, 0), SCARD_S_SUCCESS);
    EXPECT_EQ(cd.pfnCardDeleteFile(&cd, newdir, alpha, 0), SCARD_S_SUCCESS);
    EXPECT_EQ(cd.pfnCardDeleteDirectory(&cd, newdir), SCARD_S_SUCCESS);
    EXPECT_EQ(cd.pfnCardDeleteDirectory(&cd, newdir), SCARD_E_DIR_NOT_FOUND);
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
}

// Checks the listing of the root directory and the version exchange of the file information call.
TEST_F(EntryPointsTest, EnumerationAndFileInformation)
{
    CARD_DATA cd = acquired();
    LPSTR names = nullptr;
    DWORD size = 0;
    ASSERT_EQ(cd.pfnCardEnumFiles(&cd, nullptr, &names, &size, 0), SCARD_S_SUCCESS);
    // "cardapps", "cardcf" and "cardid" with their zeros take 9 + 7 + 7 bytes, and the closing
    // zero makes 24. Directories such as "mscp" are not in the list.
    ASSERT_EQ(size, 24u);
    EXPECT_EQ(std::string(names, size), std::string("cardapps\0cardcf\0cardid\0\0", 24));
    hostFree(names);

    CARD_FILE_INFO fi{};
    fi.dwVersion = 5;
    char cardcf[] = "cardcf";
    EXPECT_EQ(cd.pfnCardGetFileInfo(&cd, nullptr, cardcf, &fi), ERROR_REVISION_MISMATCH);
    // The refusal writes the supported version into the structure, so the same call can be
    // repeated at once and then succeeds.
    EXPECT_EQ(fi.dwVersion, 1u);
    ASSERT_EQ(cd.pfnCardGetFileInfo(&cd, nullptr, cardcf, &fi), SCARD_S_SUCCESS);
    EXPECT_EQ(fi.cbFileSize, 6u);
    EXPECT_EQ(fi.AccessCondition, EveryoneReadUserWriteAc);
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
}

// The flag is set by hand, and then a read that fails on its null data argument is enough to clear
// it. A challenge therefore holds only for the call that comes right after it.
TEST_F(EntryPointsTest, ChallengeFlagLivesForOneCall)
{
    CARD_DATA cd = acquired();
    contextOf(&cd)->m_bChallengeIssued = 1;
    PBYTE data = nullptr;
    DWORD size = 0;
    char file[] = "cardid";
    EXPECT_EQ(cd.pfnCardReadFile(&cd, nullptr, file, 0, nullptr, &size), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(contextOf(&cd)->m_bChallengeIssued, 0) << "even a failed call consumes it";
    (void)data;
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
}

// The host may put new handles into its record at any time. The next call compares them with those
// kept in the context, builds a new card object and drops the PIN state with the old one.
TEST_F(EntryPointsTest, NewHandlesRebuildTheCardObject)
{
    CARD_DATA cd = acquired();
    contextOf(&cd)->m_abAuthenticated[1] = 1;
    ASSERT_EQ(ScriptedSmartcard::builtCount(), 1);
    cd.hScard = 0x33;
    PBYTE data = nullptr;
    DWORD size = 0;
    char file[] = "cardcf";
    ASSERT_EQ(cd.pfnCardReadFile(&cd, nullptr, file, 0, &data, &size), SCARD_S_SUCCESS);
    hostFree(data);
    // One object from the acquisition and one for the changed handle. The read itself succeeded,
    // so the host notices nothing but the lost PIN state.
    EXPECT_EQ(ScriptedSmartcard::builtCount(), 2);
    EXPECT_EQ(contextOf(&cd)->m_abAuthenticated[1], 0) << "PIN state is lost with the old card object";
    EXPECT_EQ(contextOf(&cd)->m_hScard, 0x33u);
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
}

// Exchanges the card under a live context, in three stages: the host's handle reaches no card,
// then the card object cannot be built, then both work. At no stage may files or PIN state of the
// first card show through.
TEST_F(EntryPointsTest, ContextFollowsTheCardInTheReader)
{
    CARD_DATA cd = acquired();
    char cardid[] = "cardid";
    char mscp[] = "mscp";
    PBYTE data = nullptr;
    DWORD size = 0;
    ASSERT_EQ(cd.pfnCardReadFile(&cd, nullptr, cardid, 0, &data, &size), SCARD_S_SUCCESS);
    hostFree(data);
    contextOf(&cd)->m_abAuthenticated[1] = 1;
    // The session PIN flag has to go with the card as well, and is checked at the end beside the
    // PIN state.
    contextOf(&cd)->m_abSessionPinIssued[1] = 1;

    // Another card in the reader, with other files; the host's handle does not reach it yet.
    ScriptedSmartcard::insertion()++;
    // The new card lacks "secret" and has another "cardid", so an answer from the old card's store
    // would be recognisable by its code or its bytes.
    ScriptedSmartcard::files().erase("mscp/secret");
    ScriptedSmartcard::files()["cardid"].body.assign(16, 0x22);
    // Three results for the three calls below. After them the scripted status is good again, which
    // plays the reconnected handle.
    m_pcsc.statusResults.assign(3, static_cast<LONG>(SCARD_W_REMOVED_CARD));
    // Each kind of entry point: one answered from the file store alone, one that reads the card, one with a PIN
    // check of its own before the card object is looked up.
    LPSTR names = nullptr;
    EXPECT_EQ(cd.pfnCardEnumFiles(&cd, mscp, &names, &size, 0), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(cd.pfnCardReadFile(&cd, nullptr, cardid, 0, &data, &size), SCARD_W_REMOVED_CARD);
    char secret[] = "secret";
    EXPECT_EQ(cd.pfnCardReadFile(&cd, mscp, secret, 0, &data, &size), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(ScriptedSmartcard::builtCount(), 1) << "nothing is built for a handle that reaches no card";
    EXPECT_EQ(contextOf(&cd)->m_abAuthenticated[1], 0) << "the old card's PIN state is gone at once";
    EXPECT_TRUE(contextOf(&cd)->m_store.m_rootDirectory.files.empty()) << "and so are its files";

    // A card object that cannot be built for the new card: the card is gone for the host, and the next call
    // tries again.
    ScriptedSmartcard::valid() = false;
    EXPECT_EQ(cd.pfnCardReadFile(&cd, nullptr, cardid, 0, &data, &size), SCARD_W_REMOVED_CARD);
    // The count rises although the object was unusable: this time the handle reached a card, and
    // building was tried.
    EXPECT_EQ(ScriptedSmartcard::builtCount(), 2);
    ScriptedSmartcard::valid() = true;

    // The handle reconnected: the context is the new card's, and only its.
    ASSERT_EQ(cd.pfnCardReadFile(&cd, nullptr, cardid, 0, &data, &size), SCARD_S_SUCCESS);
    ASSERT_EQ(size, 16u);
    // 0x22 is the new card's content. The first card's file began with 0x11 and had been read
    // before the exchange, so a stale store would show here.
    EXPECT_EQ(data[0], 0x22);
    hostFree(data);
    EXPECT_EQ(ScriptedSmartcard::builtCount(), 3);
    // The name is looked up in the new card's store and missing there, although the old card had
    // the file.
    EXPECT_EQ(cd.pfnCardReadFile(&cd, mscp, secret, 0, &data, &size), SCARD_E_FILE_NOT_FOUND);
    EXPECT_EQ(contextOf(&cd)->m_abAuthenticated[1], 0);
    EXPECT_EQ(contextOf(&cd)->m_abSessionPinIssued[1], 0);
    // The same card stays: nothing is built again.
    ASSERT_EQ(cd.pfnCardEnumFiles(&cd, mscp, &names, &size, 0), SCARD_S_SUCCESS);
    hostFree(names);
    EXPECT_EQ(ScriptedSmartcard::builtCount(), 3);
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
}

// Links PINs 1 and 2 to each other in a circle, so the lookups and the clearing must also come to
// an end on such links.
TEST_F(EntryPointsTest, PinStateAndLinks)
{
    CARD_DATA cd = acquired();
    auto* c = contextOf(&cd);
    c->m_adwLinkedPinId[2] = 1;
    c->m_adwLinkedPinId[1] = 2;
    setPinAuthenticated(&cd, 1, true);
    // Only PIN 1 was verified; PIN 2 counts as verified through its link.
    EXPECT_TRUE(isPinAuthenticated(&cd, 2, 0xFF));
    setPinAuthenticated(&cd, 2, false);
    // Clearing PIN 2 takes the linked PIN 1 with it and dissolves the links of both, as the next
    // two lines check.
    EXPECT_FALSE(isPinAuthenticated(&cd, 1, 0xFF));
    EXPECT_EQ(c->m_adwLinkedPinId[1], 0u);
    EXPECT_EQ(c->m_adwLinkedPinId[2], 0u);
    setPinAuthenticated(&cd, 3, true);
    setPinAuthenticated(&cd, 0, true);
    setPinAuthenticated(&cd, 8, true);
    EXPECT_TRUE(isPinAuthenticated(&cd, 0, 3));
    // 0xFF clears more than one PIN: afterwards PIN 3, verified on its own above, is no longer
    // verified.
    setPinAuthenticated(&cd, 0xFF, false);
    EXPECT_FALSE(isPinAuthenticated(&cd, 3, 0xFF));
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
}

// Looks at how the card's containers enter the map: equal labels are made distinct, and a
// container that stands alone becomes the default.
TEST_F(EntryPointsTest, ContainerImportNamesAndDefault)
{
    auto& list = ScriptedSmartcard::containers();
    // Three containers with the same label, added before the acquisition that reads them.
    for (uint8_t i = 0; i < 3; ++i) {
        SmartcardContainer c;
        c.index = i;
        std::strcpy(c.label, "Label");
        c.flags = 1;
        c.keySize = 2048;
        c.keySpec = 1;
        list.push_back(c);
    }
    CARD_DATA cd = acquired();
    auto& map = contextOf(&cd)->m_store.m_containerMap;
    ASSERT_EQ(map.size(), 3u);
    EXPECT_STREQ(map.at(0).name, "Label");
    // The first keeps the label as it is, and later ones get their number in the map appended.
    EXPECT_STREQ(map.at(1).name, "Label 1");
    EXPECT_STREQ(map.at(2).name, "Label 2");
    EXPECT_EQ(map.at(0).flags, 1);
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
    // The first context is already deleted; the shortened list is read by the new acquisition
    // below.
    list.resize(1);
    CARD_DATA one = acquired();
    EXPECT_EQ(contextOf(&one)->m_store.m_containerMap.at(0).flags, 3) << "a single container is the default";
    EXPECT_EQ(CardDeleteContext(&one), SCARD_S_SUCCESS);
}

// The sixteen bytes are written in the order they were read, with no swapping in the first three
// groups, and in lower case.
TEST(GuidText, RoundTripOfSixteenBytes)
{
    const std::string hex = "00112233445566778899AABBCCDDEEFF";
    EXPECT_EQ(formatGuidText(parseGuidText(hex)), "{00112233-4455-6677-8899-aabbccddeeff}");
    EXPECT_EQ(formatGuidText(parseGuidText("0011")), "");
}

// Eight threads share four contexts, so threads t and t + 4 work on the same one, while the others
// test the state common to all contexts. Reads and listings are mixed, and each thread frees what
// it was given.
TEST_F(EntryPointsTest, ManyThreadsOnSeveralContexts)
{
    constexpr int kContexts = 4;
    std::vector<CARD_DATA> cards;
    cards.reserve(kContexts);
    // The records are copied into the vector after their acquisition, which works because calls
    // find the context through pvVendorSpecific, not through the record's address.
    for (int i = 0; i < kContexts; ++i) cards.push_back(acquired());
    std::vector<std::thread> threads;
    // Failures are only counted in the threads and judged once after the join, so one bad call
    // does not print hundreds of messages.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            CARD_DATA& cd = cards[t % kContexts];
            for (int i = 0; i < 200; ++i) {
                PBYTE data = nullptr;
                DWORD size = 0;
                char file[] = "cardcf";
                if (cd.pfnCardReadFile(&cd, nullptr, file, 0, &data, &size) != SCARD_S_SUCCESS) ++failures;
                hostFree(data);
                LPSTR names = nullptr;
                if (cd.pfnCardEnumFiles(&cd, nullptr, &names, &size, 0) != SCARD_S_SUCCESS) ++failures;
                hostFree(names);
            }
        });
    }
    // All threads must have ended before the contexts are deleted, as they use them without any
    // check of their own.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    for (auto& cd : cards) EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
}

}  // namespace
}  // namespace tessel::minidriver::test

namespace tessel::minidriver::test {
namespace {

// Narrows the path one character at a time, which is right for plain ASCII paths only. A file that
// cannot be opened gives an empty text, on which the searches for expected lines then fail.
std::string readAll(const std::wstring& path)
{
    std::string narrow(path.begin(), path.end());
    std::FILE* f = std::fopen(narrow.c_str(), "rb");
    if (!f) return {};
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

// Writes a real log file during a few calls and searches its text afterwards, both for lines that
// must be there and for a file body that must not.
TEST_F(EntryPointsTest, EntryAndExitLinesAndNoProtectedBodies)
{
    const std::string dir = ::testing::TempDir() + "tessel-api-log";
    std::filesystem::create_directories(dir);
    // Installed before the acquisition, so that its own entry and exit lines are in the log too.
    scframework::core::g_pLogger = std::make_unique<scframework::core::Logger>(std::wstring(dir.begin(), dir.end()), 6);
    const std::wstring logPath = scframework::core::g_pLogger->filePath();
    CARD_DATA cd = acquired();
    // Needed for the read of "secret" to succeed: its body must be handed to the host and still
    // stay out of the log.
    contextOf(&cd)->m_abAuthenticated[1] = 1;
    char mscp[] = "mscp";
    char secret[] = "secret";
    char cardcf[] = "cardcf";
    PBYTE data = nullptr;
    DWORD size = 0;
    ASSERT_EQ(cd.pfnCardReadFile(&cd, mscp, secret, 0, &data, &size), SCARD_S_SUCCESS);
    hostFree(data);
    ASSERT_EQ(cd.pfnCardReadFile(&cd, nullptr, cardcf, 0, &data, &size), SCARD_S_SUCCESS);
    hostFree(data);
    // A deliberate failure, to get an exit line with an error code.
    EXPECT_EQ(cd.pfnCardReadFile(&cd, nullptr, cardcf, 0, nullptr, &size), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
    // Destroying the logger comes before reading the file, so that nothing is still waiting to be
    // written. It also keeps later tests from logging.
    scframework::core::g_pLogger.reset();

    const std::string log = readAll(logPath);
    EXPECT_NE(log.find("pszDirectoryName = mscp, pszFileName = secret, dwFlags = 0x00000000, hCard = 0x"),
              std::string::npos);
    EXPECT_NE(log.find("pszDirectoryName = NULL, pszFileName = cardcf"), std::string::npos);
    EXPECT_NE(log.find("<=== CardReadFile(0x00000000)"), std::string::npos);
    // 0x80100004 is SCARD_E_INVALID_PARAMETER, the result of the read with the null data argument.
    EXPECT_NE(log.find("<=== CardReadFile(0x80100004 ERROR)"), std::string::npos);
    EXPECT_NE(log.find("<=== CardAcquireContext(0x00000000)"), std::string::npos);
    // The six bytes of "cardcf" are all zero and appear as twelve hexadecimal digits.
    EXPECT_NE(log.find("\tDATA READ (size : 6): 000000000000"), std::string::npos) << "public bodies are logged";
    EXPECT_EQ(log.find("010203"), std::string::npos) << "a PIN-protected body reached the log";
    EXPECT_NE(log.find("\tRequestedversion = 7"), std::string::npos);
    // The acquisition's own PC/SC calls go through the checked helper, which traces each with its place.
    EXPECT_NE(log.find("SCardStatusW (Return = 0x00000000) at EntryPoints.cpp:"), std::string::npos);
    EXPECT_NE(log.find("SCardListCardsW (Return = 0x00000000) at EntryPoints.cpp:"), std::string::npos);
    std::filesystem::remove_all(dir);
}

#ifndef _WIN32  // the registry stand-in and its environment setting
// The settings are asked at every entry point; an unchanged registry store is still read only once.
TEST_F(EntryPointsTest, AcquisitionReadsAnUnchangedStoreAtMostOnce)
{
    namespace pf = scframework::platform;
    const std::string dir = ::testing::TempDir() + "tessel-api-store";
    std::filesystem::create_directories(dir);
    const std::string store = dir + "/hklm.reg";
    // Writes the new content under another name and renames it over the store. The replacement is
    // a single step, so a reader sees the old file or the new one and never half of either.
    const auto writeStore = [&](int pinTimeout) {
        const std::string tmp = store + ".new";
        std::FILE* f = std::fopen(tmp.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // A registry dword is written as eight hexadecimal digits, so a timeout of 5 becomes
        // 00000005.
        std::fprintf(f,
                     "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\"
                     "Varesk eID Device]\n\"PinTimeout\"=dword:%08x\n",
                     pinTimeout);
        std::fclose(f);
        ASSERT_EQ(::chmod(tmp.c_str(), 0600), 0);
        ASSERT_EQ(std::rename(tmp.c_str(), store.c_str()), 0);
    };
    // Asking for the state also looks at the store, so a change that is still pending is counted
    // by this very call.
    const auto reads = [] { return pf::registryStoreState(HKEY_LOCAL_MACHINE).reads; };
    // One full life of a context with three reads: several entry points, each of which asks for
    // the settings.
    const auto oneAcquisition = [&] {
        CARD_DATA cd = acquired();
        char file[] = "cardid";
        for (int i = 0; i < 3; ++i) {
            PBYTE data = nullptr;
            DWORD size = 0;
            ASSERT_EQ(cd.pfnCardReadFile(&cd, nullptr, file, 0, &data, &size), SCARD_S_SUCCESS);
            hostFree(data);
        }
        EXPECT_EQ(CardDeleteContext(&cd), SCARD_S_SUCCESS);
    };
    writeStore(5);
    ::setenv("TESSEL_REGISTRY_FILE", store.c_str(), 1);
    const std::size_t before = reads();  // this first look reads the new store
    oneAcquisition();
    EXPECT_EQ(reads(), before) << "the unchanged store was read again";
    EXPECT_EQ(g_pSettings->getPinTimeout(), 5);

    // The replacement happens while no context is live; the next acquisition has to notice it by
    // itself.
    writeStore(7);
    oneAcquisition();
    // Exactly one more read, although five entry points ran after the change.
    EXPECT_EQ(reads(), before + 1) << "a changed store is read once";
    EXPECT_EQ(g_pSettings->getPinTimeout(), 7) << "the change is seen";
    ::unsetenv("TESSEL_REGISTRY_FILE");
    std::filesystem::remove_all(dir);
}

// Uses the system PC/SC object, not the scripted one, over a registry store in a temporary
// directory. A card matches when its ATR and the stored one agree in the bits the mask keeps.
TEST(CardRegistry, ListCardsFindsTheNameByAtrAndMask)
{
    const std::string dir = ::testing::TempDir() + "tessel-api-reg";
    std::filesystem::create_directories(dir);
    const std::string store = dir + "/hklm.reg";
    ::setenv("TESSEL_REGISTRY_FILE", store.c_str(), 1);
    const std::wstring key = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Varesk eID Device";
    const unsigned char atr[] = {0x3B, 0x02, 0x14, 0x50};
    // The last mask byte is zero, so the last ATR byte does not matter: the probe ending in 0x99
    // still matches the stored ATR ending in 0x50.
    const unsigned char mask[] = {0xFF, 0xFF, 0xFF, 0x00};
    namespace pf = scframework::platform;
    ASSERT_EQ(pf::registrySetValue(HKEY_LOCAL_MACHINE, key, L"ATR", REG_BINARY, atr, 4), ERROR_SUCCESS);
    ASSERT_EQ(pf::registrySetValue(HKEY_LOCAL_MACHINE, key, L"ATRMask", REG_BINARY, mask, 4), ERROR_SUCCESS);
    auto system = pf::createSystemPcsc();
    std::vector<std::wstring> cards;
    const BYTE probe[] = {0x3B, 0x02, 0x14, 0x99};
    ASSERT_EQ(system->listCards(0, probe, 4, cards), SCARD_S_SUCCESS);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0], L"Varesk eID Device");
    // Differs in the third byte, which the mask keeps in full, so nothing matches.
    const BYTE other[] = {0x3B, 0x02, 0x15, 0x50};
    ASSERT_EQ(system->listCards(0, other, 4, cards), SCARD_S_SUCCESS);
    // The vector still held the name from the first search, so the call has to empty it when it
    // finds nothing.
    EXPECT_TRUE(cards.empty());
    ::unsetenv("TESSEL_REGISTRY_FILE");
    std::filesystem::remove_all(dir);
}

#endif

}  // namespace
}  // namespace tessel::minidriver::test

#include "minidriver/api/ConversionHelpers.h"
#include "minidriver/context/AccessConditions.h"

namespace tessel::minidriver::test {
namespace {

using scframework::datamodel::AccessCondition;

// Samples the small conversions with one ordinary and one odd input each: null, a wrong letter
// case, a value out of range.
TEST(ConversionHelpers, NamesRolesHashesAndTexts)
{
    EXPECT_EQ(toStoreName("MSCP"), "mscp");
    EXPECT_EQ(toStoreName(nullptr), "");
    EXPECT_TRUE(isValidFileName(nullptr));
    EXPECT_FALSE(isValidFileName("a:b"));
    std::string longName(300, 'a');
    // Index 259 lies past the 255 characters that are examined, so the forbidden star goes
    // unnoticed, while the control character at index 100 is found.
    longName[259] = '*';
    EXPECT_TRUE(isValidFileName(longName.c_str())) << "only the first 255 characters are examined";
    longName[100] = '\x01';
    EXPECT_FALSE(isValidFileName(longName.c_str()));
    const WCHAR user[] = {'u', 's', 'e', 'r', 0}, User[] = {'U', 's', 'e', 'r', 0},
                admin[] = {'a', 'd', 'm', 'i', 'n', 0};
    EXPECT_EQ(roleFromUserName(user), 1u);
    // Role names are compared with their case: "User" is not "user" and gives 0, which is no role.
    EXPECT_EQ(roleFromUserName(User), 0u);
    EXPECT_EQ(roleFromUserName(admin), 2u);
    const WCHAR sha512[] = {'S', 'H', 'A', '5', '1', '2', 0}, sha256lower[] = {'s', 'h', 'a', '2', '5', '6', 0};
    EXPECT_EQ(hashTypeFromAlgorithmName(sha512), scframework::crypto::HASH_SHA512);
    // Hash names are case-sensitive too, and a name that is not recognised falls back to SHA-1
    // without an error.
    EXPECT_EQ(hashTypeFromAlgorithmName(sha256lower), scframework::crypto::HASH_SHA1);
    EXPECT_EQ(pinPurposeText(6), "UnblockOnlyPin (Unblock only PIN (PUK))");
    EXPECT_EQ(pinStrengthText(3), "invalid value");
    EXPECT_EQ(cacheModeText(2), "Session Cache");
    // The DER form of the object identifier of secp384r1: tag 06, length 05 and the five bytes of
    // 1.3.132.0.34.
    EXPECT_EQ(curveOidForKeySpec(7), (std::vector<unsigned char>{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}));
    EXPECT_TRUE(curveOidForKeySpec(1).empty());
}

// Turns each file condition into per-operation rules and back. What matters most is the direction
// of failure: unknown codes must end in nobody, not in everyone.
TEST(ConversionHelpers, AccessConditionsBothWays)
{
    for (DWORD acl : {1u, 2u, 3u, 5u, 6u}) {
        SCOPED_TRACE(acl);
        EXPECT_EQ(static_cast<DWORD>(toFileAccessCondition(fromFileAccessCondition(acl, 1, 0x81))), acl);
    }
    // A condition that names no rule denies everything; it never grants everyone.
    for (DWORD acl : {0u, 4u, 99u}) {
        auto c = fromFileAccessCondition(acl, 1, 0);
        EXPECT_EQ(c.read._acByte, AccessCondition::kNobody);
        EXPECT_EQ(c.update._acByte, AccessCondition::kNobody);
        EXPECT_EQ(toFileAccessCondition(c), InvalidAc);
    }
    // The same rule for directories: 7 is no known condition, so nobody may create files there.
    EXPECT_EQ(fromDirectoryAccessCondition(7, 1, 0).createEF._acByte, AccessCondition::kNobody);
    // The second PIN id is an alternative to the first. Naming the same PIN twice adds nothing, so
    // it is stored as 0, while a different one, 5 in the next line, is kept.
    EXPECT_EQ(fromFileAccessCondition(UserReadWriteAc, 3, 3).read._credentialAltID, 0) << "same id twice";
    EXPECT_EQ(fromFileAccessCondition(UserReadWriteAc, 3, 5).read._credentialAltID, 5);
    auto mixed = fromFileAccessCondition(EveryoneReadUserWriteAc, 1, 0);
    // Changes only the deletion rule. The way back recognises the condition by the other rules, so
    // the result is the same as without the change.
    mixed.deletion = AccessCondition(AccessCondition::kAdministrator, 0);
    EXPECT_EQ(toFileAccessCondition(mixed), EveryoneReadUserWriteAc) << "deletion is not looked at";
    EXPECT_EQ(toDirectoryAccessCondition(fromDirectoryAccessCondition(AdminCreateDeleteDirAc, 0, 0)),
              AdminCreateDeleteDirAc);
}

}  // namespace
}  // namespace tessel::minidriver::test

namespace tessel::minidriver::test {
namespace {

// The second argument tells RSA from elliptic curve and the third signature from key exchange: RSA
// gives 2 or 1, P-384 gives 4 or 7. For a curve the size selects the key spec; if it is 0, it is
// taken from the key's parameters and written back.
TEST(ConversionHelpers, KeySpecifications)
{
    uint32_t size = 0;
    EXPECT_EQ(keySpecForKey(size, true, true, nullptr), 2);
    EXPECT_EQ(keySpecForKey(size, true, false, nullptr), 1);
    size = 384;
    EXPECT_EQ(keySpecForKey(size, false, false, nullptr), 7);
    size = 0;
    // With neither a size nor a key object there is no way to tell the curve, so the result is -1.
    EXPECT_EQ(keySpecForKey(size, false, true, nullptr), -1);
    scframework::datamodel::EcPrivateKeyObject key;
    key.ecParams = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};  // secp384r1
    EXPECT_EQ(keySpecForKey(size, false, true, &key), 4);
    // The size was 0 before the call and is now that of the curve named in the parameters.
    EXPECT_EQ(size, 384u);
    key.ecParams = {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00};  // cut short
    // Back to 0, so that the curve can come only from the parameters. With 384 left in place the
    // size alone could decide and the damaged identifier would not be tested.
    size = 0;
    // The length byte still says 5, but only four bytes follow, so the identifier is refused.
    EXPECT_EQ(keySpecForKey(size, false, true, &key), -1);
    key.ecParams = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};  // prime256v1
    EXPECT_EQ(keySpecForKey(size, false, false, &key), 6);
    EXPECT_EQ(size, 256u);
}

}  // namespace
}  // namespace tessel::minidriver::test
