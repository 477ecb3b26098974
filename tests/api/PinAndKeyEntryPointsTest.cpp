// The PIN and key functions of the CARD_DATA table over the scripted card: verification, challenges,
// session PINs, unblock and change, signatures checked by openssl, decryption of openssl's ciphertexts,
// agreement and derivation against openssl's own results; and a log at the highest level that holds no
// PIN, key or plaintext.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptedSmartcard.h"
#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/CryptoHelpers.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/PinUi.h"
#include "minidriver/api/SessionPin.h"
#include "minidriver/card/Capabilities.h"
#include "platform/Registry.h"
#include "platform/StatusCodes.h"
#include "platform/pcsc/ScriptedPcsc.h"
#include "scframework/core/Logger.h"
#include "scframework/core/ProtectedBuffer.h"
#include "scframework/core/StringUtils.h"
#include "tests/api/HostAllocator.h"
#include "tests/api/RunFolder.h"

namespace tessel::minidriver::test {
namespace {

namespace fs = std::filesystem;
namespace pf = scframework::platform;

// A list of characters gets no terminator of its own, so each of these names ends in an explicit
// 0.
WCHAR g_cardName[] = {'V', 'a', 'r', 'e', 's', 'k', 0};
BYTE g_atr[] = {0x3B, 0x02, 0x14, 0x50};
WCHAR kUserName[] = {'u', 's', 'e', 'r', 0};
WCHAR kAdminName[] = {'a', 'd', 'm', 'i', 'n', 0};
// Differs from kUserName in the case of one letter, to show that role names are matched exactly.
WCHAR kCapitalUser[] = {'U', 's', 'e', 'r', 0};

// The per-card settings live under this key. setCardDword writes PinPolicy and EnablePinPad here,
// and the library's behaviour in the tests below follows them.
const std::wstring kCardKey = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Varesk eID Device";

// The folder is made on the first call and stays the same for the whole process. The registry
// file, the event socket, the log and the files for openssl all share it, and
// LogEnvironment::TearDown removes it.
std::string tempDir()
{
    static const std::string dir = tessel::test::makeRunFolder("pinkey");
    return dir;
}

// The ASSERT leaves this helper only, not the test that called it, so after a failed write the
// test goes on, marked as failed. The value is stored as its four raw bytes.
void setCardDword(const wchar_t* name, DWORD value)
{
    ASSERT_EQ(pf::registrySetValue(HKEY_LOCAL_MACHINE, kCardKey, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                   sizeof value),
              ERROR_SUCCESS);
}

/// Receives the event log's datagrams.
class EventLogCapture
{
public:
    EventLogCapture()
    {
        // A socket file left at this path would make the bind fail, so it is unlinked first. The
        // environment variable is set after the bind, so the path it names is already bound to a
        // socket.
        m_path = tempDir() + "/eventlog.sock";
        ::unlink(m_path.c_str());
        // Non-blocking, because take() reads until nothing is left; a blocking socket would hang
        // there on the empty queue.
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copying one byte less than the field leaves the last zero of the cleared structure in
        // place, so the path stays terminated.
        std::strncpy(a.sun_path, m_path.c_str(), sizeof a.sun_path - 1);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::setenv("TESSEL_EVENTLOG_SOCKET", m_path.c_str(), 1);
    }
    // Hands over the waiting datagrams, one string each, and leaves the queue empty. Calling it
    // and dropping the result is how tests forget earlier events.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        char buffer[4096];
        for (;;) {
            // An empty queue returns -1 and ends the loop, and a datagram without bytes would end
            // it as well. One longer than the buffer is cut to 4096 bytes.
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.emplace_back(buffer, static_cast<size_t>(n));
        }
        return out;
    }

private:
    std::string m_path;
    int m_fd = -1;
};
// Created by LogEnvironment::SetUp before the first test and kept until the process ends. The
// fixtures use it without a null check, so they depend on that environment being registered.
EventLogCapture* g_events = nullptr;

// Every secret the tests hand the library or the card gives back; none may reach the log.
std::vector<std::string>& secretsToLookFor()
{
    // The log check looks for these strings and for the administrator key, and for nothing else. A
    // test that brings in a new PIN or plaintext must add it here, or a leak of it goes unnoticed.
    static std::vector<std::string> s = {"739146", "58203716", "975318", "246802", "plaintext-secret-0042"};
    return s;
}

/// Opens the log at the highest level for the whole run and, at the end, reads it for the secrets.
class LogEnvironment : public ::testing::Environment
{
public:
    // The registry file and the event socket are put in the environment before the library is
    // attached. The logger comes last, and its file path is kept because the logger is already
    // gone when TearDown reads the file.
    void SetUp() override
    {
        ::setenv("TESSEL_REGISTRY_FILE", (tempDir() + "/hklm.reg").c_str(), 1);
        g_events = new EventLogCapture;
        attachForTests(reinterpret_cast<HMODULE>(0x1000));
        const std::string narrow = tempDir();
        std::wstring dir(narrow.begin(), narrow.end());
        scframework::core::g_pLogger = std::make_unique<scframework::core::Logger>(dir, 6);
        m_file = scframework::core::g_pLogger->filePath();
    }
    void TearDown() override
    {
        // Destroying the logger first ends its writing, so that the file is read in its final
        // state.
        scframework::core::g_pLogger.reset();
        std::string path(m_file.begin(), m_file.end());
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string log = text.str();
        // Wide or narrow: compare on the bytes without zero bytes.
        log.erase(std::remove(log.begin(), log.end(), '\0'), log.end());
        // These two checks keep the search below from passing for nothing: an empty or missing log
        // would hold no secret either. The log must have some size and must mention a call that
        // the tests are known to make.
        EXPECT_GT(log.size(), 1000u) << "the log of the run is missing: " << path;
        EXPECT_NE(log.find("CardAuthenticatePin"), std::string::npos);
        for (const std::string& secret : secretsToLookFor())
            EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds the secret " << secret;
        // The key is binary, so in a log it would show as hex digits of either case. Both the log
        // copy and the key are turned to upper case before the search; despite its name, lowerHex
        // holds upper case by then.
        const std::string adminHex = scframework::core::bytesToHex(adminKey().data(), adminKey().size());
        std::string upper = log, lowerHex = adminHex;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        std::transform(lowerHex.begin(), lowerHex.end(), lowerHex.begin(), ::toupper);
        EXPECT_EQ(upper.find(lowerHex), std::string::npos) << "the log holds the administrator key";
        std::error_code ignored;
        fs::remove_all(tempDir(), ignored);
    }

private:
    std::wstring m_file;
};
// Registered while static objects are initialised, thus before main runs the tests. GoogleTest
// takes ownership of the environment, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Gives each test a newly reset scripted card with an acquired context, and checks afterwards that
// the library and the test together freed all host memory. In m_abAuthenticated the index is the
// PIN id: 1 for the user, 2 for the administrator, 3 for the security officer.
class PinKeyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The reset comes before the containers are installed, as it would otherwise wipe them,
        // and both come before CardAcquireContext so that the new context meets a complete card.
        resetScriptedCard();
        installStandardContainers();
        setSmartcardFactory(&makeScriptedSmartcard);
        g_hModule = reinterpret_cast<HMODULE>(0x1000);
        // Settings, PIN pad hooks and clock are process-wide and outlast a test. They are put back
        // here, so that a test that changes them need not clean up after itself.
        setCardDword(L"PinPolicy", 0);
        setCardDword(L"EnablePinPad", 0);
        setPinPadRunner(nullptr);
        setPinPadProbe(nullptr);
        setSessionPinClock(nullptr);
        // Drops events that earlier tests left in the socket, so that eventSaid answers for the
        // current test only.
        g_events->take();
        m_cd = hostCardData(g_atr, sizeof g_atr, g_cardName, 0x11, 0x22);
        ASSERT_EQ(CardAcquireContext(&m_cd, 0), SCARD_S_SUCCESS);
    }
    void TearDown() override
    {
        // Deleting the context comes before the count of live blocks, since memory the context
        // still holds would otherwise be reported as a leak. A test that acquires its context anew
        // must leave exactly one for this call.
        EXPECT_EQ(CardDeleteContext(&m_cd), SCARD_S_SUCCESS);
        std::lock_guard<std::mutex> lock(g_allocMutex);
        EXPECT_TRUE(g_live.empty()) << "host memory left allocated";
    }
    CardDataContext* ctx() { return contextOf(&m_cd); }
    // Verifies by role name. The PIN goes over as a counted buffer, without its terminator, from a
    // local copy because the call takes a writable pointer. Passing no tries pointer is allowed.
    DWORD verifyUser(const char* pin, DWORD* tries = nullptr)
    {
        std::string p = pin;
        return m_cd.pfnCardAuthenticatePin(&m_cd, kUserName, reinterpret_cast<PBYTE>(p.data()),
                                           static_cast<DWORD>(p.size()), tries);
    }
    // Copies the card's challenge and frees the host block at once, which the leak check in
    // TearDown requires. If the call hands back no block, the result is empty; the status is given
    // only to a caller that asks for it.
    std::vector<unsigned char> challenge(DWORD* rc = nullptr)
    {
        PBYTE data = nullptr;
        DWORD size = 0;
        const DWORD r = m_cd.pfnCardGetChallenge(&m_cd, &data, &size);
        if (rc) *rc = r;
        std::vector<unsigned char> out(data, data + (data ? size : 0));
        hostFree(data);
        return out;
    }
    // Each call fetches a new challenge and computes the answer to it, so one proof is good for
    // one attempt. Tests therefore call it again after each use, even when that use was refused.
    std::vector<unsigned char> adminProof() { return adminResponse(adminKey(), challenge()); }
    // Empties the queue whatever it finds. A second question about an event that arrived before
    // the first call will be answered with false.
    bool eventSaid(const std::string& text)
    {
        for (const std::string& e : g_events->take())
            if (e.find(text) != std::string::npos) return true;
        return false;
    }

    // This initialiser runs when the fixture is constructed, so the scripted reader is fresh
    // before SetUp acquires a context through it.
    pf::ScriptedPcsc& m_pcsc = freshScriptedPcsc();
    CARD_DATA m_cd{};
};

// ---- verification by role ----

TEST_F(PinKeyTest, AuthenticatePinArgumentsBeforeTheCard)
{
    std::string pin = "739146";
    auto* p = reinterpret_cast<PBYTE>(pin.data());
    // The odd start value shows that the output is written even when the role name is refused: 7
    // turns into 0xFFFFFFFF, the value for "unknown".
    DWORD tries = 7;
    EXPECT_EQ(m_cd.pfnCardAuthenticatePin(&m_cd, kCapitalUser, p, 6, &tries), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(tries, 0xFFFFFFFFu);
    EXPECT_EQ(m_cd.pfnCardAuthenticatePin(&m_cd, kUserName, nullptr, 4, nullptr), SCARD_E_INVALID_PARAMETER);
    // A null pointer is a bad argument, but a PIN of length zero counts as a wrong PIN. Neither
    // gets as far as the card, as the call count at the end proves.
    EXPECT_EQ(m_cd.pfnCardAuthenticatePin(&m_cd, kUserName, p, 0, nullptr), SCARD_W_WRONG_CHV);
    // 0x1F and 0x7F are the bytes just outside printable ASCII, which runs from 0x20 to 0x7E, so
    // they test both edges of the character check.
    for (char bad : {'\x7F', '\x1F'}) {
        std::string b = "12" + std::string(1, bad) + "4";
        EXPECT_EQ(m_cd.pfnCardAuthenticatePin(&m_cd, kUserName, reinterpret_cast<PBYTE>(b.data()), 4, nullptr),
                  SCARD_E_INVALID_PARAMETER);
    }
    EXPECT_EQ(scriptedState().authenticateCalls, 0) << "nothing reached the card";
}

// The card grants three attempts. One wrong PIN leaves 2, the right PIN restores the count, two
// more wrong ones leave 1, and the third leaves 0 and changes the result from "wrong" to
// "blocked".
TEST_F(PinKeyTest, WrongPinCountsDownWarnsAndBlocks)
{
    DWORD tries = 0;
    EXPECT_EQ(verifyUser("9999", &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(tries, 2u);
    EXPECT_TRUE(eventSaid("Authentication failed. A incorrect user PIN was entered"));
    EXPECT_FALSE(ctx()->m_abAuthenticated[1]);
    EXPECT_EQ(verifyUser("739146", &tries), SCARD_S_SUCCESS);
    // After a success the tries output is 0xFFFFFFFF and not a count, so a caller must not read it
    // as attempts left.
    EXPECT_EQ(tries, 0xFFFFFFFFu);
    EXPECT_TRUE(ctx()->m_abAuthenticated[1]);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(verifyUser("9999", &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(verifyUser("9999", &tries), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(tries, 0u);
    EXPECT_TRUE(eventSaid("The user PIN is blocked."));
    EXPECT_EQ(verifyUser("739146", &tries), SCARD_W_CHV_BLOCKED) << "blocked stays blocked";
}

TEST_F(PinKeyTest, PinPolicyDigitsAndLength)
{
    // With both policy bits set, a PIN must consist of digits and have an accepted length. Three
    // and thirteen digits are refused, six are taken.
    setCardDword(L"PinPolicy", 3);
    EXPECT_EQ(verifyUser("12a4"), SCARD_W_WRONG_CHV);
    // The bytes either side of the digits: '/' (0x2F) before '0', ':' (0x3A) after '9'.
    EXPECT_EQ(verifyUser("7391:6"), SCARD_W_WRONG_CHV);
    EXPECT_EQ(verifyUser("/39146"), SCARD_W_WRONG_CHV);
    EXPECT_EQ(verifyUser("123"), SCARD_W_WRONG_CHV);
    EXPECT_EQ(verifyUser("1234567890123"), SCARD_W_WRONG_CHV);
    // The policy is applied before the card is asked, so none of the five refusals above cost the
    // user an attempt.
    EXPECT_EQ(scriptedState().authenticateCalls, 0);
    EXPECT_EQ(verifyUser("739146"), SCARD_S_SUCCESS);
}

// Deauthentication has to clear two states that could drift apart: the flag in the context and the
// verified state on the card.
TEST_F(PinKeyTest, DeauthenticateAndResetCard)
{
    ASSERT_EQ(verifyUser("739146"), SCARD_S_SUCCESS);
    EXPECT_EQ(m_cd.pfnCardDeauthenticate(&m_cd, kUserName, 1), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_cd.pfnCardDeauthenticate(&m_cd, kUserName, 0), SCARD_S_SUCCESS);
    EXPECT_FALSE(ctx()->m_abAuthenticated[1]);
    EXPECT_FALSE(scriptedState().pins[1].verified);
    ASSERT_EQ(verifyUser("739146"), SCARD_S_SUCCESS);
    scriptedState().deauthenticateResult = SCARD_W_RESET_CARD;
    // Planted by hand for a PIN that the next call does not name. If it is gone afterwards, the
    // reset was applied to the whole table and not just to the user's entry.
    ctx()->m_abAuthenticated[3] = 1;
    EXPECT_EQ(m_cd.pfnCardDeauthenticate(&m_cd, kUserName, 0), SCARD_E_UNEXPECTED);
    EXPECT_FALSE(ctx()->m_abAuthenticated[3]) << "a reset card drops every PIN state";
}

// A challenge is spent by the first attempt that uses it and also by an unrelated PIN call in
// between. Hence the same correct response succeeds once and then fails, and the response to the
// second challenge fails after verifyUser.
TEST_F(PinKeyTest, AdministratorChallengeServesOneAttempt)
{
    DWORD tries = 0;
    std::vector<unsigned char> response(8, 0);
    EXPECT_EQ(m_cd.pfnCardAuthenticateChallenge(&m_cd, response.data(), 8, &tries), SCARD_W_WRONG_CHV)
        << "no challenge issued";
    DWORD rc = 0;
    std::vector<unsigned char> c = challenge(&rc);
    ASSERT_EQ(rc, SCARD_S_SUCCESS);
    ASSERT_EQ(c.size(), 8u);
    response = adminResponse(adminKey(), c);
    EXPECT_EQ(m_cd.pfnCardAuthenticateChallenge(&m_cd, response.data(), 8, &tries), SCARD_S_SUCCESS);
    EXPECT_TRUE(ctx()->m_abAuthenticated[2]);
    EXPECT_EQ(m_cd.pfnCardAuthenticateChallenge(&m_cd, response.data(), 8, &tries), SCARD_W_WRONG_CHV)
        << "the challenge was used up";
    // A challenge followed by another PIN call is gone too.
    c = challenge();
    EXPECT_EQ(verifyUser("739146"), SCARD_S_SUCCESS);
    response = adminResponse(adminKey(), c);
    EXPECT_EQ(m_cd.pfnCardAuthenticateChallenge(&m_cd, response.data(), 8, &tries), SCARD_W_WRONG_CHV);
    // A wrong response counts on the card and warns with the role text.
    challenge();
    // A challenge is outstanding this time, so the response reaches the card and costs an attempt:
    // three become two. The earlier refusals had no valid challenge and left the count untouched.
    std::vector<unsigned char> wrong(8, 0x55);
    EXPECT_EQ(m_cd.pfnCardAuthenticateChallenge(&m_cd, wrong.data(), 8, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(tries, 2u);
    EXPECT_TRUE(eventSaid("A incorrect admin PIN"));
}

// ---- unblock and change by role ----

TEST_F(PinKeyTest, UnblockByAdministratorAndByOfficer)
{
    // Uses up the three attempts, so that the calls below start from a PIN that is really blocked.
    for (int i = 0; i < 3; ++i) verifyUser("0000");
    ASSERT_EQ(scriptedState().pins[1].tries, 0);
    std::string fresh = "975318";
    auto* np = reinterpret_cast<PBYTE>(fresh.data());
    std::vector<unsigned char> proof = adminProof();
    // Refused for the non-zero argument before the flags. The next refusal is for flags 3, which
    // asks for challenge-response and PIN at once. Each attempt gets its own proof, so a spent
    // challenge cannot be the reason for the result.
    EXPECT_EQ(m_cd.pfnCardUnblockPin(&m_cd, kUserName, proof.data(), 8, np, 6, 3, 1), SCARD_E_INVALID_PARAMETER);
    proof = adminProof();
    EXPECT_EQ(m_cd.pfnCardUnblockPin(&m_cd, kUserName, proof.data(), 8, np, 6, 0, 3), SCARD_E_INVALID_PARAMETER);
    proof = adminProof();
    EXPECT_EQ(m_cd.pfnCardUnblockPin(&m_cd, kUserName, proof.data(), 8, np, 6, 0, 1), SCARD_S_SUCCESS);
    // The administrator was proven just for this one operation. Leaving that state behind would
    // give later calls rights that the host never asked to keep.
    EXPECT_FALSE(scriptedState().pins[2].verified) << "the unblocking credential is deauthenticated";
    EXPECT_EQ(m_cd.pfnCardUnblockPin(&m_cd, kUserName, proof.data(), 8, np, 6, 0, 1), SCARD_W_WRONG_CHV)
        << "no new challenge";
    EXPECT_EQ(verifyUser("975318"), SCARD_S_SUCCESS);
    // With the security officer's PIN.
    std::string officer = kOfficerPin, other = "246802";
    // Flag 2 says that the authenticating data is a PIN, here the officer's eight digits, so no
    // challenge is needed. Flag 1 in the calls above stands for a challenge response.
    EXPECT_EQ(m_cd.pfnCardUnblockPin(&m_cd, kUserName, reinterpret_cast<PBYTE>(officer.data()), 8,
                                     reinterpret_cast<PBYTE>(other.data()), 6, 0, 2),
              SCARD_S_SUCCESS);
    EXPECT_EQ(verifyUser("246802"), SCARD_S_SUCCESS);
}

TEST_F(PinKeyTest, ChangeByRoleWithOldPin)
{
    std::string old = "739146", fresh = "975318", wrong = "0000";
    DWORD tries = 0;
    // The old PIN has length zero, which counts as a wrong PIN just as it does in verification.
    EXPECT_EQ(m_cd.pfnCardChangeAuthenticator(&m_cd, kUserName, reinterpret_cast<PBYTE>(old.data()), 0,
                                              reinterpret_cast<PBYTE>(fresh.data()), 6, 0, 2, &tries),
              SCARD_W_WRONG_CHV);
    EXPECT_EQ(m_cd.pfnCardChangeAuthenticator(&m_cd, kUserName, reinterpret_cast<PBYTE>(old.data()), 6,
                                              reinterpret_cast<PBYTE>(fresh.data()), 6, 0, 3, &tries),
              SCARD_E_INVALID_PARAMETER)
        << "both kinds of authentication at once name none";
    EXPECT_EQ(m_cd.pfnCardChangeAuthenticator(&m_cd, kUserName, reinterpret_cast<PBYTE>(wrong.data()), 4,
                                              reinterpret_cast<PBYTE>(fresh.data()), 6, 0, 2, &tries),
              SCARD_W_WRONG_CHV);
    // One attempt is gone, the one with "0000". The empty PIN and the bad flags before it did not
    // count.
    EXPECT_EQ(tries, 2u);
    EXPECT_TRUE(eventSaid("A incorrect user PIN"));
    EXPECT_FALSE(ctx()->m_abAuthenticated[1]);
    EXPECT_EQ(m_cd.pfnCardChangeAuthenticator(&m_cd, kUserName, reinterpret_cast<PBYTE>(old.data()), 6,
                                              reinterpret_cast<PBYTE>(fresh.data()), 6, 0, 2, &tries),
              SCARD_S_SUCCESS);
    EXPECT_TRUE(ctx()->m_abAuthenticated[1]) << "the new PIN was verified at once";
    PBYTE data = nullptr;
    DWORD size = 0;
    // Reading this file right after the change, with no verifyUser in between, shows that the card
    // itself treats the user as verified and not just the context's flag.
    char mscp[] = "mscp", secret[] = "secret";
    EXPECT_EQ(m_cd.pfnCardReadFile(&m_cd, mscp, secret, 0, &data, &size), SCARD_S_SUCCESS);
    hostFree(data);
}

TEST_F(PinKeyTest, ChangeUnderChallengeProvesANewPinWithThePinItself)
{
    std::string fresh = "975318";
    // No challenge has been fetched yet, so this all-zero response is refused before its content
    // could matter.
    std::vector<unsigned char> proof(8, 0);
    EXPECT_EQ(m_cd.pfnCardChangeAuthenticator(&m_cd, kUserName, proof.data(), 8, reinterpret_cast<PBYTE>(fresh.data()),
                                              5, 0, 1, nullptr),
              SCARD_W_WRONG_CHV)
        << "no challenge";
    proof = adminProof();
    const int before = scriptedState().authenticateCalls;
    // The new PIN is given as 5 bytes of the six-character string, so the PIN set is "97531". A
    // length that was ignored or guessed would set another one.
    EXPECT_EQ(m_cd.pfnCardChangeAuthenticator(&m_cd, kUserName, proof.data(), 8, reinterpret_cast<PBYTE>(fresh.data()),
                                              5, 0, 1, nullptr),
              SCARD_S_SUCCESS);
    // Counting from "before" isolates this one call. The second authentication is the new PIN
    // itself, because the administrator's proof says nothing about whether the user's new PIN
    // works.
    EXPECT_EQ(scriptedState().authenticateCalls - before, 2) << "the response, then the new PIN";
    EXPECT_TRUE(scriptedState().pins[1].verified) << "the card verified the new PIN itself";
    EXPECT_TRUE(ctx()->m_abAuthenticated[1]);
    // A new administrator key is proven with a fresh challenge answered with it.
    std::vector<unsigned char> key(24, 0x42);
    proof = adminProof();
    // The administrator has no PIN to present, so here the library must fetch a second challenge
    // and answer it with the new key. If it sent the key like a PIN, the flag for PIN 2 would not
    // be set.
    EXPECT_EQ(m_cd.pfnCardChangeAuthenticator(&m_cd, kAdminName, proof.data(), 8, key.data(), 24, 0, 1, nullptr),
              SCARD_S_SUCCESS);
    EXPECT_EQ(scriptedState().pins[2].value, key);
    EXPECT_TRUE(ctx()->m_abAuthenticated[2]);
}

// ---- by PIN id ----

TEST_F(PinKeyTest, AuthenticateExFlagsAndIds)
{
    std::string pin = "739146";
    auto* p = reinterpret_cast<PBYTE>(pin.data());
    DWORD tries = 5;
    PBYTE session = nullptr;
    DWORD sessionSize = 0;
    // The two flag bits ask to generate a session PIN and to present one in the same call, which
    // contradict each other. The next line tries an undefined flag.
    EXPECT_EQ(m_cd.pfnCardAuthenticateEx(&m_cd, 1, 0x30000000, p, 6, &session, &sessionSize, &tries),
              SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_cd.pfnCardAuthenticateEx(&m_cd, 1, 1, p, 6, nullptr, nullptr, &tries), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(tries, 5u) << "flag errors leave the tries output alone";
    // PIN ids run from 1 to 7 in this check, so 0 and 8 lie just outside. Id 5 is in range, but
    // the card has no credential for it, and that gives the same error.
    for (PIN_ID id : {0u, 8u})
        EXPECT_EQ(m_cd.pfnCardAuthenticateEx(&m_cd, id, 0, p, 6, nullptr, nullptr, &tries), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_cd.pfnCardAuthenticateEx(&m_cd, 5, 0, p, 6, nullptr, nullptr, &tries), SCARD_E_INVALID_PARAMETER)
        << "credential not found";
    // Flag 0x40 forbids any prompt. Without data there is then no source for a PIN, so the call
    // fails instead of asking the user. With data the same flag does no harm, as the success
    // further down shows.
    EXPECT_EQ(m_cd.pfnCardAuthenticateEx(&m_cd, 1, 0x40, nullptr, 0, nullptr, nullptr, &tries),
              SCARD_E_INVALID_PARAMETER)
        << "silent with no data and no PIN pad";
    // A session PIN is refused when the host already supplies the plain PIN. SessionPinTest
    // therefore switches the PIN pad on and passes no data.
    EXPECT_EQ(m_cd.pfnCardAuthenticateEx(&m_cd, 1, 0x10000000, p, 6, &session, &sessionSize, &tries),
              SCARD_E_UNSUPPORTED_FEATURE)
        << "no session PIN for a plain PIN";
    std::string wrong = "4321";
    EXPECT_EQ(
        m_cd.pfnCardAuthenticateEx(&m_cd, 1, 0, reinterpret_cast<PBYTE>(wrong.data()), 4, nullptr, nullptr, &tries),
        SCARD_W_WRONG_CHV);
    EXPECT_EQ(tries, 2u);
    EXPECT_TRUE(eventSaid("Authentication failed. A incorrect PIN 1 was entered"));
    EXPECT_EQ(m_cd.pfnCardAuthenticateEx(&m_cd, 1, 0x40, p, 6, nullptr, nullptr, &tries), SCARD_S_SUCCESS);
    EXPECT_TRUE(ctx()->m_abAuthenticated[1]);
    // The administrator key by PIN id, with and without a challenge.
    std::vector<unsigned char> response(8, 0);
    // The administrator is verified by response even through the PIN id, so without a challenge
    // the eight bytes are refused. The same call succeeds below once GetChallengeEx has been
    // called for PIN 2.
    EXPECT_EQ(m_cd.pfnCardAuthenticateEx(&m_cd, 2, 0, response.data(), 8, nullptr, nullptr, &tries), SCARD_W_WRONG_CHV);
    PBYTE c = nullptr;
    DWORD cs = 0;
    EXPECT_EQ(m_cd.pfnCardGetChallengeEx(&m_cd, 1, &c, &cs, 0), SCARD_E_INVALID_PARAMETER) << "PIN 1 is a PIN";
    EXPECT_EQ(m_cd.pfnCardGetChallengeEx(&m_cd, 8, &c, &cs, 0), SCARD_E_INVALID_PARAMETER);
    ASSERT_EQ(m_cd.pfnCardGetChallengeEx(&m_cd, 2, &c, &cs, 0), SCARD_S_SUCCESS);
    // The challenge is copied out of the host block before that block is freed on the next line.
    response = adminResponse(adminKey(), std::vector<unsigned char>(c, c + cs));
    hostFree(c);
    EXPECT_EQ(m_cd.pfnCardAuthenticateEx(&m_cd, 2, 0, response.data(), 8, nullptr, nullptr, &tries), SCARD_S_SUCCESS);
    EXPECT_TRUE(ctx()->m_abAuthenticated[2]);
}

// The argument is a bit set in which bit n stands for PIN id n: 0x02 clears PIN 1, and 0x01 is
// accepted but touches neither PIN 1 nor PIN 3. An empty set and the ninth bit, 0x100, are
// refused.
TEST_F(PinKeyTest, DeauthenticateExBySet)
{
    ASSERT_EQ(verifyUser("739146"), SCARD_S_SUCCESS);
    ctx()->m_abAuthenticated[3] = 1;
    EXPECT_EQ(m_cd.pfnCardDeauthenticateEx(&m_cd, 0, 0), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_cd.pfnCardDeauthenticateEx(&m_cd, 0x100, 0), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_cd.pfnCardDeauthenticateEx(&m_cd, 0x01, 0), SCARD_S_SUCCESS);
    EXPECT_TRUE(ctx()->m_abAuthenticated[1]);
    EXPECT_EQ(m_cd.pfnCardDeauthenticateEx(&m_cd, 0x02, 0), SCARD_S_SUCCESS);
    EXPECT_FALSE(ctx()->m_abAuthenticated[1]);
    EXPECT_TRUE(ctx()->m_abAuthenticated[3]);
    EXPECT_EQ(m_cd.pfnCardDeauthenticateEx(&m_cd, 0xFF, 0), SCARD_S_SUCCESS);
    EXPECT_FALSE(ctx()->m_abAuthenticated[3]);
}

TEST_F(PinKeyTest, ChangeAndUnblockByPinId)
{
    std::string officer = kOfficerPin, fresh = "975318", wrong = "11111111";
    auto* op = reinterpret_cast<PBYTE>(officer.data());
    auto* np = reinterpret_cast<PBYTE>(fresh.data());
    DWORD tries = 0;
    // The arguments after the flags are the authenticating PIN id with its data, then the target
    // PIN id with its new value. Flag 1 unblocks and flag 2 changes. A PIN cannot unblock itself,
    // since a blocked PIN cannot be verified.
    EXPECT_EQ(m_cd.pfnCardChangeAuthenticatorEx(&m_cd, 1, 1, op, 8, 1, np, 6, 0, &tries), SCARD_E_INVALID_PARAMETER)
        << "unblock with itself";
    // 0x42 is a change together with the silent flag, a pair that is refused even though the PIN
    // data is present.
    EXPECT_EQ(m_cd.pfnCardChangeAuthenticatorEx(&m_cd, 0x42, 3, op, 8, 1, np, 6, 0, &tries), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_cd.pfnCardChangeAuthenticatorEx(&m_cd, 2, 3, nullptr, 0, 1, nullptr, 0, 0, &tries),
              SCARD_E_INVALID_PARAMETER)
        << "no data and no PIN pad";
    EXPECT_EQ(m_cd.pfnCardChangeAuthenticatorEx(&m_cd, 2, 3, op, 0, 1, np, 6, 0, &tries), SCARD_W_WRONG_CHV);
    // Change PIN 1 authenticated by PIN 3: PIN 3 counts as verified afterwards, PIN 1 does not.
    EXPECT_EQ(m_cd.pfnCardChangeAuthenticatorEx(&m_cd, 2, 3, op, 8, 1, np, 6, 0, &tries), SCARD_S_SUCCESS);
    // What was proven is PIN 3, not the new PIN 1, so only PIN 3 is marked. A host that wants PIN
    // 1 verified has to present the new value itself.
    EXPECT_TRUE(ctx()->m_abAuthenticated[3]);
    EXPECT_FALSE(ctx()->m_abAuthenticated[1]);
    EXPECT_EQ(scriptedState().pins[1].value, std::vector<unsigned char>(fresh.begin(), fresh.end()));
    // Unblock PIN 1 with a wrong PIN 3: the warning names PIN 3's label, PIN 3 is deauthenticated.
    EXPECT_EQ(
        m_cd.pfnCardChangeAuthenticatorEx(&m_cd, 1, 3, reinterpret_cast<PBYTE>(wrong.data()), 8, 1, np, 6, 0, &tries),
        SCARD_W_WRONG_CHV);
    // The count belongs to the PIN that was presented, here PIN 3, and not to the PIN to be
    // unblocked.
    EXPECT_EQ(tries, 4u);
    EXPECT_TRUE(eventSaid("A incorrect PIN (Security officer PIN) was entered"));
    EXPECT_FALSE(scriptedState().pins[3].verified);
    // Without a challenge, a challenge-response change is refused.
    std::vector<unsigned char> key(24, 0x42), response(8, 0);
    EXPECT_EQ(m_cd.pfnCardChangeAuthenticatorEx(&m_cd, 2, 2, response.data(), 8, 2, key.data(), 24, 0, &tries),
              SCARD_W_WRONG_CHV);
}

// Policy bit 1 is on and both PIN buffers are empty. The call can succeed only if the missing host
// data is not measured against the policy, because the PINs are typed on the reader.
TEST_F(PinKeyTest, PinPadChangeSkipsTheLengthCheck)
{
    setCardDword(L"PinPolicy", 1);
    setCardDword(L"EnablePinPad", 1);
    setPinPadProbe([](SCARDHANDLE) { return true; });
    static int operations = 0;
    // The counter is static, so it keeps its value when the test is repeated in one process. This
    // line starts it anew.
    operations = 0;
    setPinPadRunner([](int, SmartcardInterface*, const scframework::datamodel::Credential*,
                       const scframework::datamodel::Credential*, bool, SCARDHANDLE, HWND, DWORD*) -> DWORD {
        ++operations;
        return SCARD_S_SUCCESS;
    });
    DWORD tries = 0;
    EXPECT_EQ(m_cd.pfnCardChangeAuthenticatorEx(&m_cd, 2, 1, nullptr, 0, 1, nullptr, 0, 0, &tries), SCARD_S_SUCCESS);
    EXPECT_GE(operations, 1) << "the pad took the PINs";
    EXPECT_EQ(m_cd.pfnCardChangeAuthenticatorEx(&m_cd, 1, 3, nullptr, 0, 1, nullptr, 0, 0, &tries), SCARD_S_SUCCESS);
}

// The PIN pad enters no PIN into a secure-messaging session: the reader would send its VERIFY in clear, beside
// the session. With a session open the pad is left alone and the PIN must come from the host.
TEST_F(PinKeyTest, NoPinPadWhileASecureMessagingSessionIsOpen)
{
    setCardDword(L"EnablePinPad", 1);
    setPinPadProbe([](SCARDHANDLE) { return true; });
    static int operations = 0;
    setPinPadRunner([](int, SmartcardInterface*, const scframework::datamodel::Credential*,
                       const scframework::datamodel::Credential*, bool, SCARDHANDLE, HWND, DWORD*) -> DWORD {
        ++operations;
        return SCARD_S_SUCCESS;
    });
    // The round without a session comes first as the control: the same calls do use the pad there.
    // That makes the zero count in the second round the effect of the open session.
    for (bool sessionOpen : {false, true}) {
        SCOPED_TRACE(sessionOpen ? "a session open" : "no session");
        scriptedState().smSessionOpen = sessionOpen;
        DWORD tries = 0;
        operations = 0;
        const DWORD verified = m_cd.pfnCardAuthenticateEx(&m_cd, 1, 0, nullptr, 0, nullptr, nullptr, &tries);
        EXPECT_EQ(operations > 0, !sessionOpen) << "verification";
        // With a session open the pad is not available, so a call without data has no PIN at all
        // and ends as a bad argument, the same as when no pad exists.
        EXPECT_EQ(verified, sessionOpen ? SCARD_E_INVALID_PARAMETER : SCARD_S_SUCCESS);
        operations = 0;
        // The status is left unchecked here on purpose of the comparison that follows: what
        // matters is whether the pad was started.
        m_cd.pfnCardChangeAuthenticatorEx(&m_cd, PIN_CHANGE_FLAG_CHANGEPIN, 1, nullptr, 0, 1, nullptr, 0, 0, &tries);
        EXPECT_EQ(operations > 0, !sessionOpen) << "change";
        // With a PIN from the host, the card verifies it (under the session) and the pad stays unused.
        operations = 0;
        // Earlier calls in the loop may have raised this counter, so the check compares against
        // its value now and not against zero.
        const int calls = scriptedState().authenticateCalls;
        EXPECT_EQ(verifyUser(kUserPin), SCARD_S_SUCCESS);
        EXPECT_EQ(operations, 0);
        EXPECT_GT(scriptedState().authenticateCalls, calls);
    }
}

// ---- session PINs ----

int64_t g_fakeNow = 1'700'000'000;
// Reads a variable instead of the system clock, so the tests can move time by assignment and hit
// the age limit to the second without waiting.
int64_t fakeNow()
{
    return g_fakeNow;
}

// Adds to PinKeyTest what a session PIN needs: a PIN pad that really verifies the PIN on the card,
// and a clock the tests control. generate() obtains a blob through the pad, and present() offers
// one back in place of a PIN.
class SessionPinTest : public PinKeyTest
{
protected:
    void SetUp() override
    {
        // The base SetUp must run first, as it resets the pad hooks and the clock that the lines
        // below install.
        PinKeyTest::SetUp();
        setCardDword(L"EnablePinPad", 1);
        setPinPadProbe([](SCARDHANDLE) { return true; });
        // The pad verifies the user PIN on the card, as a reader's keypad would.
        setPinPadRunner([](int, SmartcardInterface* card, const scframework::datamodel::Credential* first,
                           const scframework::datamodel::Credential*, bool, SCARDHANDLE, HWND, DWORD* tries) -> DWORD {
            // The runner sends the user's PIN whichever credential it is given, so generate() can
            // be expected to work for PIN 1.
            auto pin = scframework::core::ProtectedBuffer::create(reinterpret_cast<const unsigned char*>(kUserPin),
                                                                  std::strlen(kUserPin));
            return card->authenticate(first, pin.get(), tries, false, nullptr, nullptr, false);
        });
        g_fakeNow = 1'700'000'000;
        setSessionPinClock(fakeNow);
    }
    // Flag 0x10000000 asks for a session PIN, and the missing PIN data sends the call to the pad.
    // The blob is copied and its host block freed; when nothing was handed out the result is
    // empty.
    std::vector<unsigned char> generate(DWORD pinId = 1)
    {
        PBYTE blob = nullptr;
        DWORD size = 0;
        EXPECT_EQ(m_cd.pfnCardAuthenticateEx(&m_cd, pinId, 0x10000000, nullptr, 0, &blob, &size, nullptr),
                  SCARD_S_SUCCESS);
        std::vector<unsigned char> out(blob, blob + (blob ? size : 0));
        hostFree(blob);
        return out;
    }
    // Flag 0x20000000 marks the data as a session PIN. The blob is taken by value because the
    // entry point needs a writable pointer, and the caller's copy must stay intact for being
    // presented again.
    DWORD present(std::vector<unsigned char> blob, DWORD pinId = 1, DWORD* tries = nullptr)
    {
        return m_cd.pfnCardAuthenticateEx(&m_cd, pinId, 0x20000000, blob.data(), static_cast<DWORD>(blob.size()),
                                          nullptr, nullptr, tries);
    }
};

TEST_F(SessionPinTest, GeneratedThenPresented)
{
    std::vector<unsigned char> blob = generate();
    ASSERT_GE(blob.size(), 48u);
    ASSERT_LE(blob.size(), 240u);
    // Generating verified the PIN on the card, yet the context still counts it as unauthenticated.
    // The flag changes only when the blob is presented.
    EXPECT_FALSE(ctx()->m_abAuthenticated[1]) << "generating changes no authenticated flag";
    EXPECT_EQ(present(blob), SCARD_S_SUCCESS);
    EXPECT_TRUE(ctx()->m_abAuthenticated[1]);
    EXPECT_EQ(present(blob), SCARD_S_SUCCESS) << "using it does not clear the flag";
}

TEST_F(SessionPinTest, RefusedWhenOldAlteredOrForeign)
{
    std::vector<unsigned char> blob = generate();
    // Each case alters one part of a valid blob: its length, a byte in the middle, the last byte,
    // or all of it. The untouched blob is accepted further down, so the refusals come from the
    // alterations.
    struct Case
    {
        const char* why;
        std::vector<unsigned char> blob;
    };
    std::vector<Case> cases;
    std::vector<unsigned char> cut(blob.begin(), blob.end() - 1);
    cases.push_back({"cut by one byte", cut});
    std::vector<unsigned char> flipped = blob;
    flipped[20] ^= 1;
    cases.push_back({"a ciphertext bit flipped", flipped});
    std::vector<unsigned char> tag = blob;
    tag.back() ^= 0x80;
    cases.push_back({"the tag altered", tag});
    cases.push_back({"zeros", std::vector<unsigned char>(blob.size(), 0)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        DWORD tries = 9;
        EXPECT_EQ(present(c.blob, 1, &tries), SCARD_W_WRONG_CHV);
        // The output changes from 9 to 0, although the status is "wrong" and not "blocked". The
        // count says that this blob has no further use, not that the PIN is blocked.
        EXPECT_EQ(tries, 0u);
        EXPECT_FALSE(ctx()->m_abAuthenticated[1]);
    }
    EXPECT_EQ(present(blob, 3), SCARD_W_WRONG_CHV) << "another PIN id";
    // The clock goes to 60, 61, -1 and back to 0 seconds from the making of the blob. 60 is the
    // last accepted age, and a negative age is refused too, so a clock set back does not prolong a
    // blob's life.
    g_fakeNow += 60;
    EXPECT_EQ(present(blob), SCARD_S_SUCCESS) << "60 seconds old";
    g_fakeNow += 1;
    EXPECT_EQ(present(blob), SCARD_W_WRONG_CHV) << "61 seconds old";
    g_fakeNow -= 62;
    EXPECT_EQ(present(blob), SCARD_W_WRONG_CHV) << "made in the future";
    g_fakeNow += 1;
    // The age is 0 again at this point, so the changed card id is the only thing left that can
    // cause the refusal.
    scriptedState().cardId[0] ^= 1;
    EXPECT_EQ(present(blob), SCARD_W_WRONG_CHV) << "another card";
}

TEST_F(SessionPinTest, OnePinIdsSessionPinIsNotTakenForAnother)
{
    std::vector<unsigned char> forPin1 = generate(1);
    // A blob for PIN 3 that this process can make (its key is the process's) but this context never issued, while
    // the card holds PIN 3 verified (another application's verification): the context's own record decides.
    std::vector<unsigned char> forPin3;
    // Called directly, so the blob is well formed for PIN 3 and this card, but the context has no
    // record of issuing it. Setting the card's PIN 3 to verified removes the other possible reason
    // for a refusal.
    encryptSessionPin(0x83, 3, ByteBuffer(scriptedState().cardId), forPin3);
    scriptedState().pins[3].verified = true;
    const struct
    {
        const char* why;
        std::vector<unsigned char>& blob;
    } cases[] = {{"PIN 1's session PIN", forPin1}, {"a session PIN this context did not issue", forPin3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(present(c.blob, 3), SCARD_W_WRONG_CHV);
        EXPECT_FALSE(ctx()->m_abAuthenticated[3]) << "PIN 3 stays unauthenticated";
    }
    // Being refused for PIN 3 must not use up or revoke the blob for the PIN it was made for.
    EXPECT_EQ(present(forPin1, 1), SCARD_S_SUCCESS) << "still good for its own PIN";
}

TEST_F(SessionPinTest, CardStateDecidesAfterAReset)
{
    std::vector<unsigned char> blob = generate();
    // The card lost its security state (a reset): the blob alone does not make the PIN verified.
    scriptedState().pins[1].verified = false;
    // The blob is intact, young and issued by this context. It is still refused, because the card
    // no longer reports the PIN as verified.
    EXPECT_EQ(present(blob), SCARD_W_WRONG_CHV);
    EXPECT_FALSE(ctx()->m_abAuthenticated[1]);
}

// The same kind of blob is made three times and invalidated each time in another way: by the set
// of PIN ids, by the role name and by a new context. The blob's own bytes remain valid throughout,
// so it is the context's record that decides.
TEST_F(SessionPinTest, ClearedByDeauthenticationAndChange)
{
    std::vector<unsigned char> blob = generate();
    EXPECT_EQ(m_cd.pfnCardDeauthenticateEx(&m_cd, 0xFF, 0), SCARD_S_SUCCESS);
    EXPECT_EQ(present(blob), SCARD_W_WRONG_CHV);
    blob = generate();
    EXPECT_EQ(m_cd.pfnCardDeauthenticate(&m_cd, kUserName, 0), SCARD_S_SUCCESS);
    EXPECT_EQ(present(blob), SCARD_W_WRONG_CHV);
    // A fresh context never generated one.
    blob = generate();
    // The second context is left open for TearDown, which deletes one context and checks the host
    // memory.
    ASSERT_EQ(CardDeleteContext(&m_cd), SCARD_S_SUCCESS);
    ASSERT_EQ(CardAcquireContext(&m_cd, 0), SCARD_S_SUCCESS);
    EXPECT_EQ(present(blob), SCARD_W_WRONG_CHV);
    // No data for a blocked PIN: blocked, no warning.
    scriptedState().pins[1].tries = 0;
    // Clears the events of the steps above, so that the empty queue checked below speaks for the
    // blocked call alone.
    g_events->take();
    EXPECT_EQ(m_cd.pfnCardAuthenticateEx(&m_cd, 1, 0x20000000, nullptr, 0, nullptr, nullptr, nullptr),
              SCARD_W_CHV_BLOCKED);
    EXPECT_TRUE(g_events->take().empty());
}

// Works on the cipher functions alone, without card or context. A blob opens only with the same
// credential reference, PIN id and card id as it was made with, and each of them is varied here by
// itself.
TEST(SessionPinCipher, BlobsAreBoundAndUnique)
{
    ByteBuffer id(std::vector<unsigned char>(16, 0x11));
    std::vector<unsigned char> a, b;
    encryptSessionPin(0x81, 1, id, a);
    encryptSessionPin(0x81, 1, id, b);
    // Equal inputs must not give equal blobs, or an observer could tell that two session PINs
    // belong to the same PIN.
    EXPECT_NE(a, b) << "a fresh nonce each time";
    EXPECT_EQ(decryptSessionPin(0x81, 1, id, a.data(), a.size()), SCARD_S_SUCCESS);
    EXPECT_EQ(decryptSessionPin(0x82, 1, id, a.data(), a.size()), SCARD_W_WRONG_CHV);
    // The PIN id is bound apart from the card reference: two PIN ids may name one PIN of the card.
    EXPECT_EQ(decryptSessionPin(0x81, 3, id, a.data(), a.size()), SCARD_W_WRONG_CHV);
    EXPECT_EQ(decryptSessionPin(0x81, 5, id, a.data(), a.size()), SCARD_W_WRONG_CHV);
    // Ids one byte shorter and one byte longer, filled with the same value. They would pass if the
    // id were padded or cut to 16 bytes before it is bound to the blob.
    ByteBuffer shortId(std::vector<unsigned char>(15, 0x11)), longId(std::vector<unsigned char>(17, 0x11));
    EXPECT_EQ(decryptSessionPin(0x81, 1, shortId, a.data(), a.size()), SCARD_W_WRONG_CHV);
    EXPECT_EQ(decryptSessionPin(0x81, 1, longId, a.data(), a.size()), SCARD_W_WRONG_CHV);
    EXPECT_EQ(decryptSessionPin(0x81, 1, id, nullptr, 0), SCARD_W_WRONG_CHV);
}

// ---- keys, checked against the openssl command line ----

std::string hex(const std::vector<unsigned char>& v)
{
    return scframework::core::bytesToHex(v.data(), v.size());
}
std::string path(const std::string& name)
{
    return tempDir() + "/" + name;
}
void writeBytes(const std::string& name, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// A missing file gives an empty vector and no error, so callers check the size before they rely on
// the content.
std::vector<unsigned char> readBytes(const std::string& name)
{
    std::ifstream in(path(name), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
/// Runs an openssl command line in the temporary folder; true when it exits with 0.
bool openssl(const std::string& arguments)
{
    // The names in the arguments are relative to the run folder, which is why the command changes
    // into it first. The tool's output goes to openssl.out, overwritten on each call, so after a
    // failure that file explains the last command.
    const std::string command = "cd '" + tempDir() + "' && openssl " + arguments + " >openssl.out 2>&1";
    return std::system(command.c_str()) == 0;
}
// Turns the container's DER key into the PEM file that the openssl commands name. It leaves two
// files, for example "rsa.der" and "rsa.pem". A failed conversion marks the test but returns from
// this helper only.
void writePublicKeyPem(int container, const std::string& name)
{
    writeBytes(name + ".der", publicKeyDer(container));
    ASSERT_TRUE(openssl("pkey -pubin -inform DER -in " + name + ".der -out " + name + ".pem"));
}
std::vector<unsigned char> sha256(const std::string& text)
{
    std::vector<unsigned char> out(32);
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

WCHAR kSha256Name[] = {'S', 'H', 'A', '2', '5', '6', 0};
WCHAR kSha256Lower[] = {'s', 'h', 'a', '2', '5', '6', 0};

// Adds the filling and emptying of signing records to the fixture. Container 0 holds the RSA key,
// 1 the P-256 ECDSA key and 2 the ECDH key.
class KeyTest : public PinKeyTest
{
protected:
    // The record points into the caller's hash and does not copy it. The vector must therefore
    // outlive the call and must not be resized in between. A test overwrites single fields
    // afterwards to get its special case.
    CARD_SIGNING_INFO signing(BYTE container, DWORD keySpec, std::vector<unsigned char>& hash)
    {
        CARD_SIGNING_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = container;
        info.dwKeySpec = keySpec;
        info.aiHashAlg = 0x800C;
        info.pbData = hash.data();
        info.cbData = static_cast<DWORD>(hash.size());
        return info;
    }
    // Copies the signature, then frees the host block and clears the pointer, so that a record
    // that is used again does not refer to freed memory. Call it after each successful signature,
    // or TearDown reports the block.
    std::vector<unsigned char> takeSignature(CARD_SIGNING_INFO& info)
    {
        std::vector<unsigned char> out(info.pbSignedData, info.pbSignedData + info.cbSignedData);
        hostFree(info.pbSignedData);
        info.pbSignedData = nullptr;
        return out;
    }
};

TEST_F(KeyTest, RsaPkcs1SignatureVerifiedByOpenssl)
{
    std::vector<unsigned char> hash = sha256("a document");
    CARD_SIGNING_INFO info = signing(0, 1, hash);
    EXPECT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_W_SECURITY_VIOLATION) << "no PIN yet";
    ASSERT_EQ(verifyUser("739146"), SCARD_S_SUCCESS);
    ASSERT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_S_SUCCESS);
    EXPECT_EQ(scriptedState().lastMechanism, 1u);
    // The 19 bytes of the prefix and the 32 of the hash make 51. The RSA padding up to 256 bytes
    // is left to the card.
    ASSERT_EQ(scriptedState().lastSignInput.size(), 51u) << "the SHA-256 DigestInfo prefix and the hash";
    EXPECT_EQ(hex(std::vector<unsigned char>(scriptedState().lastSignInput.begin(),
                                             scriptedState().lastSignInput.begin() + 19)),
              "3031300D060960864801650304020105000420");
    std::vector<unsigned char> signature = takeSignature(info);
    ASSERT_EQ(signature.size(), 256u);
    std::reverse(signature.begin(), signature.end());  // the host's little-endian form back to big-endian
    writePublicKeyPem(0, "rsa");
    writeBytes("hash.bin", hash);
    writeBytes("rsa.sig", signature);
    EXPECT_TRUE(openssl("pkeyutl -verify -pubin -inkey rsa.pem -in hash.bin -sigfile rsa.sig -pkeyopt digest:sha256"));
    // One changed bit must make openssl refuse the signature. Without this counter-check, a
    // command that accepts anything would go unnoticed.
    signature[10] ^= 1;
    writeBytes("rsa.sig", signature);
    EXPECT_FALSE(openssl("pkeyutl -verify -pubin -inkey rsa.pem -in hash.bin -sigfile rsa.sig -pkeyopt digest:sha256"));

    info = signing(0, 1, hash);
    // The flag leaves out the DigestInfo prefix, so the card receives the bare 32 bytes of the
    // hash.
    info.dwSigningFlags = CRYPT_NOHASHOID;
    ASSERT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_S_SUCCESS);
    EXPECT_EQ(scriptedState().lastSignInput, hash) << "no prefix";
    takeSignature(info);
}

// The hash and the salt length travel in the padding information, and openssl is told the same
// values: SHA-256 and 32 bytes of salt.
TEST_F(KeyTest, RsaPssSignatureVerifiedByOpenssl)
{
    ASSERT_EQ(verifyUser("739146"), SCARD_S_SUCCESS);
    std::vector<unsigned char> hash = sha256("a PSS document");
    BCRYPT_PSS_PADDING_INFO pss{kSha256Name, 32};
    CARD_SIGNING_INFO info = signing(0, 1, hash);
    info.dwSigningFlags = CARD_PADDING_INFO_PRESENT | CRYPT_NOHASHOID;
    info.dwPaddingType = CARD_PADDING_PSS;
    info.pPaddingInfo = &pss;
    ASSERT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_S_SUCCESS);
    EXPECT_EQ(scriptedState().lastMechanism, 0x43u);
    std::vector<unsigned char> signature = takeSignature(info);
    std::reverse(signature.begin(), signature.end());
    writePublicKeyPem(0, "rsa");
    writeBytes("pss.hash", hash);
    writeBytes("pss.sig", signature);
    EXPECT_TRUE(
        openssl("pkeyutl -verify -pubin -inkey rsa.pem -in pss.hash -sigfile pss.sig -pkeyopt digest:sha256 "
                "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32"));
    // The record holds a pointer to pss, so changing the structure changes the next request. A
    // salt of 20 bytes does not equal the hash length of 32 and is refused; the lower-case hash
    // name gives a different error, "unsupported".
    pss.cbSalt = 20;
    EXPECT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_E_INVALID_PARAMETER);
    pss = {kSha256Lower, 32};
    EXPECT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_E_UNSUPPORTED_FEATURE);
}

TEST_F(KeyTest, EcdsaRawSignatureVerifiedByOpenssl)
{
    ASSERT_EQ(verifyUser("739146"), SCARD_S_SUCCESS);
    std::vector<unsigned char> hash = sha256("an EC document");
    CARD_SIGNING_INFO info = signing(1, 3, hash);
    ASSERT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_S_SUCCESS);
    EXPECT_EQ(scriptedState().lastMechanism, 0x1041u);
    std::vector<unsigned char> raw = takeSignature(info);
    // The card interface returns two fixed halves of 32 bytes, r and then s, in big-endian order.
    // Unlike the RSA signature, nothing is reversed here.
    ASSERT_EQ(raw.size(), 64u);
    // r || s back to DER for openssl.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers, so they are released with the signature and must not
    // be freed separately.
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &der);
    writeBytes("ec.sig", std::vector<unsigned char>(der, der + n));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    writePublicKeyPem(1, "ecdsa");
    writeBytes("ec.hash", hash);
    EXPECT_TRUE(openssl("pkeyutl -verify -pubin -inkey ecdsa.pem -in ec.hash -sigfile ec.sig"));
}

TEST_F(KeyTest, SigningRecordChecks)
{
    std::vector<unsigned char> hash = sha256("x");
    CARD_SIGNING_INFO info = signing(0, 1, hash);
    // A record version that is too new is refused, and the field is overwritten with 2 so that the
    // host learns which version to use.
    info.dwVersion = 3;
    EXPECT_EQ(m_cd.pfnCardSignData(&m_cd, &info), ERROR_REVISION_MISMATCH);
    EXPECT_EQ(info.dwVersion, 2u);
    info = signing(0, 1, hash);
    info.aiHashAlg = 0x8008;
    EXPECT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_E_INVALID_PARAMETER);
    struct Case
    {
        BYTE container;
        DWORD keySpec;
        DWORD size;
    } cases[] = {{0, 1, 256}, {1, 3, 64}};
    for (const Case& c : cases) {
        info = signing(c.container, c.keySpec, hash);
        // Version 0 is accepted in this call and raised to 2. The size is answered with no PIN
        // verified and no memory allocated: 256 bytes for the 2048-bit RSA key and 64 for the two
        // halves of a P-256 signature.
        info.dwVersion = 0;
        info.dwSigningFlags = CARD_BUFFER_SIZE_ONLY;
        EXPECT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_S_SUCCESS) << "no PIN needed for the size";
        EXPECT_EQ(info.dwVersion, 2u);
        EXPECT_EQ(info.cbSignedData, c.size);
        EXPECT_EQ(info.pbSignedData, nullptr);
    }
    info = signing(9, 1, hash);
    EXPECT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_E_NO_KEY_CONTAINER);
}

// A request signs only with the key it names and a hash only of its algorithm's length: a key spec of another
// kind or curve than the container's key, or a hash (by ALG_ID or by the padding information's name) of
// another length, is refused before the card sees it, even for the size alone. Requests that name no hash, or
// name it rightly, still sign.
TEST_F(KeyTest, RequestsThatDoNotFitTheKeyAreRefusedBeforeTheCard)
{
    // The PIN is verified before the cases start, so a missing PIN cannot be what refuses a
    // request, and the last four cases can really sign.
    ASSERT_EQ(verifyUser("739146"), SCARD_S_SUCCESS);
    WCHAR sha1Name[] = {'S', 'H', 'A', '1', 0};
    WCHAR sha384Lower[] = {'s', 'h', 'a', '3', '8', '4', 0};
    BCRYPT_PKCS1_PADDING_INFO pkcs1Sha1{sha1Name}, pkcs1Sha384{sha384Lower};
    BCRYPT_PSS_PADDING_INFO pss{kSha256Name, 32};
    constexpr DWORD kInfo = CARD_PADDING_INFO_PRESENT;
    struct Case
    {
        const char* why;
        BYTE container;
        DWORD keySpec;
        ALG_ID alg;
        size_t length;
        DWORD flags, padding;
        void* paddingInfo;
        DWORD rc;
    };
    // The refused requests come first and the accepted ones last. Several pairs differ in one
    // value only: SHA-1 named over 32 bytes fails and over 20 bytes passes. A hash length is
    // checked only if a hash is named, which is why 51 and 48 bytes pass with algorithm 0.
    const Case cases[] = {
        {"SHA-256 named over 20 bytes for the RSA key", 0, 1, 0x800C, 20, 0, 0, nullptr, SCARD_E_INVALID_PARAMETER},
        {"SHA-1 named over 32 bytes without its OID", 0, 1, 0x8004, 32, CRYPT_NOHASHOID, 0, nullptr,
         SCARD_E_INVALID_PARAMETER},
        {"MD5 named over 20 bytes", 0, 2, 0x8003, 20, 0, 0, nullptr, SCARD_E_INVALID_PARAMETER},
        {"SHA-256 named over 20 bytes for the ECDSA key", 1, 3, 0x800C, 20, 0, 0, nullptr, SCARD_E_INVALID_PARAMETER},
        {"PKCS #1 padding information naming SHA1 over 32 bytes", 0, 1, 0, 32, kInfo, CARD_PADDING_PKCS1, &pkcs1Sha1,
         SCARD_E_INVALID_PARAMETER},
        {"PSS naming SHA256 over 48 bytes", 0, 1, 0, 48, kInfo | CRYPT_NOHASHOID, CARD_PADDING_PSS, &pss,
         SCARD_E_INVALID_PARAMETER},
        {"padding information naming sha384 (any case) over 32 bytes", 0, 1, 0, 32, 0, 0, &pkcs1Sha384,
         SCARD_E_INVALID_PARAMETER},
        {"AT_ECDSA_P256 for the RSA key", 0, AT_ECDSA_P256, 0x800C, 32, 0, 0, nullptr, SCARD_E_INVALID_PARAMETER},
        {"AT_SIGNATURE for the P-256 key", 1, AT_SIGNATURE, 0x800C, 32, 0, 0, nullptr, SCARD_E_INVALID_PARAMETER},
        {"AT_ECDSA_P384 for the P-256 key", 1, AT_ECDSA_P384, 0x800C, 32, 0, 0, nullptr, SCARD_E_INVALID_PARAMETER},
        {"AT_ECDHE_P256 for the P-256 ECDSA key", 1, AT_ECDHE_P256, 0x800C, 32, 0, 0, nullptr,
         SCARD_E_INVALID_PARAMETER},
        {"AT_ECDHE_P256 for the ECDH key", 2, AT_ECDHE_P256, 0x800C, 32, 0, 0, nullptr, SCARD_E_INVALID_PARAMETER},
        {"the size alone under a key spec of another curve", 1, AT_ECDSA_P521, 0, 32, CARD_BUFFER_SIZE_ONLY, 0, nullptr,
         SCARD_E_INVALID_PARAMETER},
        {"AT_SIGNATURE for the RSA key", 0, AT_SIGNATURE, 0x800C, 32, 0, 0, nullptr, SCARD_S_SUCCESS},
        {"no hash named over a whole DigestInfo", 0, 1, 0, 51, 0, 0, nullptr, SCARD_S_SUCCESS},
        {"no hash named over 48 bytes for the P-256 key", 1, AT_ECDSA_P256, 0, 48, 0, 0, nullptr, SCARD_S_SUCCESS},
        {"PKCS #1 padding information naming SHA1 over 20 bytes", 0, 1, 0, 20, kInfo, CARD_PADDING_PKCS1, &pkcs1Sha1,
         SCARD_S_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<unsigned char> data(c.length, 0x5C);
        CARD_SIGNING_INFO info = signing(c.container, c.keySpec, data);
        info.aiHashAlg = c.alg;
        info.dwSigningFlags = c.flags;
        info.dwPaddingType = c.padding;
        info.pPaddingInfo = c.paddingInfo;
        // Emptied before each request, because the scripted card keeps its last input. Whatever is
        // there afterwards came from this case.
        scriptedState().lastSignInput.clear();
        EXPECT_EQ(m_cd.pfnCardSignData(&m_cd, &info), c.rc);
        if (c.rc == SCARD_S_SUCCESS) {
            EXPECT_FALSE(scriptedState().lastSignInput.empty());
            EXPECT_FALSE(takeSignature(info).empty());
        } else {
            EXPECT_TRUE(scriptedState().lastSignInput.empty()) << "the card was asked";
            EXPECT_EQ(info.pbSignedData, nullptr);
        }
    }

    // Only the RSA key decrypts: a block for the ECDH key's container is refused whatever its length, and
    // comes back as it went.
    for (DWORD length : {256u, 32u}) {
        SCOPED_TRACE(length);
        std::vector<unsigned char> block(length, 0x01);
        CARD_RSA_DECRYPT_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = 2;
        info.dwKeySpec = AT_KEYEXCHANGE;
        info.pbData = block.data();
        info.cbData = length;
        info.dwPaddingType = CARD_PADDING_PKCS1;
        // No padding kind is -1, so this value is still there afterwards only if the card was not
        // asked to decrypt.
        scriptedState().lastPaddingKind = -1;
        EXPECT_EQ(m_cd.pfnCardRSADecrypt(&m_cd, &info), SCARD_E_INVALID_PARAMETER);
        EXPECT_EQ(scriptedState().lastPaddingKind, -1) << "the card was asked";
        EXPECT_EQ(info.cbData, length);
        EXPECT_EQ(block, std::vector<unsigned char>(length, 0x01));
    }
}

// The DER ECDSA-Sig-Value of r and s (big-endian bytes), by OpenSSL.
std::vector<unsigned char> ecdsaDer(const std::vector<unsigned char>& r, const std::vector<unsigned char>& s)
{
    // The two numbers pass into the ownership of the signature object. As OpenSSL numbers they
    // lose leading zero bytes, so the DER form can be shorter than the field, which is the
    // situation the test below needs.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                   BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &der);
    std::vector<unsigned char> out(der, der + n);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// What the card answers is a signature only in the form the key gives: an RSA signature of exactly the key's
// length (handed over in reverse), an ECDSA signature whose r and s fit the curve's field (handed over at twice
// the field length, whatever the lengths of the numbers). Anything else fails and hands nothing over.
TEST_F(KeyTest, CardAnswersOfAnotherLengthThanTheKeysAreNoSignature)
{
    std::vector<unsigned char> hash = sha256("x");
    ASSERT_EQ(verifyUser("739146"), SCARD_S_SUCCESS);
    // From here on the scripted card returns signAnswer as it stands instead of computing a
    // signature, so only the handling of the answer is tested.
    scriptedState().useSignAnswer = true;
    std::vector<unsigned char> whole(256);
    // The bytes count up from 0 to 255, so each place holds a different value and the reversal is
    // checked byte by byte.
    for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<unsigned char>(i);
    scriptedState().signAnswer = whole;
    CARD_SIGNING_INFO info = signing(0, 1, hash);
    ASSERT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_S_SUCCESS);
    EXPECT_EQ(takeSignature(info), std::vector<unsigned char>(whole.rbegin(), whole.rend()));

    std::vector<unsigned char> r20(20, 0x21), s20(20, 0x42), r32(32, 0x63), s33(33, 0x84);
    // The leading 0x01 makes the number 257 bits long. It needs 33 bytes and cannot be shortened
    // to the 32 bytes of a P-256 half.
    s33[0] = 0x01;
    struct Case
    {
        const char* why;
        BYTE container;
        DWORD keySpec;
        std::vector<unsigned char> answer;
    };
    // The RSA cases close in on 256 bytes from both sides, with 255 and 257. The ECDSA cases try a
    // broken encoding and then an oversized number in each place, since checking s alone would let
    // the last one through.
    const Case refused[] = {
        {"a bare status word (no bytes) from a 2048-bit key", 0, 1, {}},
        {"3 bytes from a 2048-bit key", 0, 1, {1, 2, 3}},
        {"one byte short", 0, 1, std::vector<unsigned char>(255, 7)},
        {"one byte long", 0, 1, std::vector<unsigned char>(257, 7)},
        {"4000 bytes from a 2048-bit key", 0, 1, std::vector<unsigned char>(4000, 7)},
        {"an ECDSA answer that is not DER", 1, 3, {1, 2, 3}},
        {"an s of 33 bytes for P-256", 1, 3, ecdsaDer(r32, s33)},
        {"an r of 33 bytes for P-256", 1, 3, ecdsaDer(s33, r32)},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.why);
        scriptedState().signAnswer = c.answer;
        info = signing(c.container, c.keySpec, hash);
        EXPECT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_E_UNEXPECTED);
        EXPECT_EQ(info.pbSignedData, nullptr);
    }

    // r and s of 20 bytes each from a P-256 key: 64 bytes, each half left-padded.
    scriptedState().signAnswer = ecdsaDer(r20, s20);
    info = signing(1, 3, hash);
    ASSERT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_S_SUCCESS);
    const std::vector<unsigned char> raw = takeSignature(info);
    ASSERT_EQ(raw.size(), 64u);
    // Each half must be 32 bytes, so a number of 20 bytes gets 12 zeros in front: r occupies bytes
    // 12 to 31 and s bytes 44 to 63.
    EXPECT_EQ(std::vector<unsigned char>(raw.begin(), raw.begin() + 12), std::vector<unsigned char>(12, 0));
    EXPECT_EQ(std::vector<unsigned char>(raw.begin() + 12, raw.begin() + 32), r20);
    EXPECT_EQ(std::vector<unsigned char>(raw.begin() + 32, raw.begin() + 44), std::vector<unsigned char>(12, 0));
    EXPECT_EQ(std::vector<unsigned char>(raw.begin() + 44, raw.end()), s20);
}

// Claims that the card can do no padding, which makes the library ask the host's pfnCspPadData for
// the finished block.
struct HostPaddingCapabilities : VareskCapabilities
{
    bool supportsPadding(uint32_t) const override { return false; }
};
// The number of bytes that padData adds beyond the key's width. It is global because the
// callback's signature has no room for test data.
size_t g_padExtra = 0;
// For a width of 256 and a DigestInfo of 51 bytes the block is 00 01, then 202 bytes of FF, a 00
// at index 204 and the DigestInfo from 205 on. The result is allocated by the host's allocator, as
// the library is to free it.
DWORD WINAPI padData(PCARD_SIGNING_INFO info, DWORD width, DWORD* padded, PBYTE* block)
{
    // PKCS #1 v1.5 type 1 over the DigestInfo, in the host's little-endian order.
    std::vector<unsigned char> digestInfo = digestInfoPrefix(scframework::crypto::HASH_SHA256);
    digestInfo.insert(digestInfo.end(), info->pbData, info->pbData + info->cbData);
    std::vector<unsigned char> em(width + g_padExtra, 0xFF);
    em[0] = 0;
    em[1] = 1;
    em[width - digestInfo.size() - 1] = 0;
    std::copy(digestInfo.begin(), digestInfo.end(), em.begin() + (width - digestInfo.size()));
    // Only the key's width is reversed. Extra bytes stay behind it, so the oversized block begins
    // like a valid one and is wrong in its length alone.
    std::reverse(em.begin(), em.begin() + width);
    *block = static_cast<PBYTE>(hostAlloc(em.size()));
    std::memcpy(*block, em.data(), em.size());
    *padded = static_cast<DWORD>(em.size());
    return 0;
}

TEST_F(KeyTest, HostPaddedBlockLongerThanTheKeyIsRefused)
{
    // The capabilities are global. The test puts the standard ones back at its end, since later
    // tests expect the card to pad.
    g_pCapabilities = std::make_unique<HostPaddingCapabilities>();
    m_cd.pfnCspPadData = padData;
    ASSERT_EQ(verifyUser("739146"), SCARD_S_SUCCESS);
    std::vector<unsigned char> hash = sha256("padded by the host");
    CARD_SIGNING_INFO info = signing(0, 1, hash);
    // The host is to sign the bare hash here, and padData adds the DigestInfo prefix itself. That
    // is why openssl can still verify the result as a SHA-256 signature.
    info.dwSigningFlags = CRYPT_NOHASHOID;
    g_padExtra = 0;
    EXPECT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_S_SUCCESS);
    EXPECT_EQ(scriptedState().lastSignInput.size(), 256u) << "the whole block goes to the card";
    std::vector<unsigned char> signature = takeSignature(info);
    std::reverse(signature.begin(), signature.end());
    writePublicKeyPem(0, "rsa");
    writeBytes("hp.hash", hash);
    writeBytes("hp.sig", signature);
    EXPECT_TRUE(openssl("pkeyutl -verify -pubin -inkey rsa.pem -in hp.hash -sigfile hp.sig -pkeyopt digest:sha256"));
    // One extra byte makes the block 257 bytes long for a key of 256. It must be refused and not
    // cut to size, since the card would then sign something other than what the host padded.
    g_padExtra = 1;
    info = signing(0, 1, hash);
    info.dwSigningFlags = CRYPT_NOHASHOID;
    EXPECT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_E_INVALID_PARAMETER);
    g_pCapabilities = std::make_unique<VareskCapabilities>();
}

TEST(EcdsaForms, FitHashAndRawSignature)
{
    std::vector<unsigned char> sha512(64), sha256h(32);
    for (size_t i = 0; i < sha512.size(); ++i) sha512[i] = static_cast<unsigned char>(i + 1);
    for (size_t i = 0; i < sha256h.size(); ++i) sha256h[i] = static_cast<unsigned char>(0xA0 + i);
    // A hash longer than the key is cut to its leftmost bytes, so 64 bytes for a 256-bit key leave
    // the first 32.
    std::vector<unsigned char> fitted = fitHashToKeySize(sha512, 256, false);
    EXPECT_EQ(fitted, std::vector<unsigned char>(sha512.begin(), sha512.begin() + 32));
    // 521 bits need 66 bytes, so a 32-byte hash moves behind 34 bytes of padding and a 64-byte
    // hash behind 2. With the last argument true the hash keeps its 64 bytes.
    fitted = fitHashToKeySize(sha256h, 521, false);
    ASSERT_EQ(fitted.size(), 66u);
    EXPECT_EQ(std::vector<unsigned char>(fitted.begin() + 34, fitted.end()), sha256h);
    fitted = fitHashToKeySize(sha512, 521, false);
    EXPECT_EQ(std::vector<unsigned char>(fitted.begin() + 2, fitted.end()), sha512);
    EXPECT_EQ(fitHashToKeySize(sha512, 521, true).size(), 64u);
    // An absurd key size must not produce a buffer larger than the biggest curve needs, which is
    // 66 bytes.
    EXPECT_LE(fitHashToKeySize(sha512, 4096, false).size(), 66u);
    // r of 31 bytes and s of 32: r is left-padded.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // r is one byte short of the field and has to gain a zero in front. s begins with 0x82, so DER
    // puts a sign byte before it, and that byte must not show up in the raw form.
    std::vector<unsigned char> r(31, 0x11), s(32, 0x82);
    ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), 31, nullptr), BN_bin2bn(s.data(), 32, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &der);
    auto parsed = EcdsaSignature::fromDer(der, static_cast<size_t>(n));
    ASSERT_TRUE(parsed);
    std::vector<unsigned char> raw = parsed->toRaw();
    ASSERT_EQ(raw.size(), 64u);
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[1], 0x11);
    EXPECT_EQ(raw[32], 0x82);
    // One byte missing at the end makes the encoding invalid, and parsing gives no object instead
    // of a shortened s.
    EXPECT_FALSE(EcdsaSignature::fromDer(der, static_cast<size_t>(n) - 1));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
}

TEST_F(KeyTest, RsaDecryptionOfOpensslCiphertexts)
{
    writePublicKeyPem(0, "rsa");
    const std::string text = "plaintext-secret-0042";
    writeBytes("plain.bin", std::vector<unsigned char>(text.begin(), text.end()));
    // For raw RSA the input must fill the whole modulus length. The first byte is 0 so that the
    // number stays below the modulus; the text sits at the end behind filler bytes.
    std::vector<unsigned char> block(256, 0x5A);
    block[0] = 0;
    std::copy(text.begin(), text.end(), block.end() - text.size());
    writeBytes("block.bin", block);
    ASSERT_EQ(verifyUser("739146"), SCARD_S_SUCCESS);
    WCHAR sha256Name[] = {'S', 'H', 'A', '2', '5', '6', 0};
    BCRYPT_OAEP_PADDING_INFO oaep{sha256Name, nullptr, 0};
    struct Case
    {
        const char* why;
        std::string options;
        std::string input;
        DWORD padding;
        void* info;
        int kind, hash;
        // Each case has openssl encrypt a file and lists what the card should then be told: the
        // padding kind and the hash. OAEP without padding information stands for SHA-1, reported
        // as hash 0, which is also the default of the openssl command.
        std::vector<unsigned char> expected;
    } cases[] = {
        {"PKCS #1 v1.5", "", "plain.bin", CARD_PADDING_PKCS1, nullptr, 2, 0, {text.begin(), text.end()}},
        {"OAEP SHA-256",
         "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256",
         "plain.bin",
         CARD_PADDING_OAEP,
         &oaep,
         3,
         2,
         {text.begin(), text.end()}},
        {"OAEP SHA-1",
         "-pkeyopt rsa_padding_mode:oaep",
         "plain.bin",
         CARD_PADDING_OAEP,
         nullptr,
         3,
         0,
         {text.begin(), text.end()}},
        {"no padding", "-pkeyopt rsa_padding_mode:none", "block.bin", CARD_PADDING_NONE, nullptr, 0, 0, block},
    };
    // The host's unpadding of a whole block without padding hands the block back.
    m_cd.pfnCspUnpadData = [](PCARD_RSA_DECRYPT_INFO info, DWORD* n, PBYTE* out) -> DWORD {
        *out = static_cast<PBYTE>(hostAlloc(info->cbData));
        // The block is returned unchanged in memory from the host's allocator, as the callback's
        // result passes to the library.
        std::memcpy(*out, info->pbData, info->cbData);
        *n = info->cbData;
        return 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(openssl("pkeyutl -encrypt -pubin -inkey rsa.pem -in " + c.input + " -out ct.bin " + c.options));
        std::vector<unsigned char> ct = readBytes("ct.bin");
        ASSERT_EQ(ct.size(), 256u);
        // openssl writes the ciphertext in big-endian order and the host's interface takes
        // little-endian, so it is turned round on the way in. The plaintext comes back in the same
        // buffer and is turned round again below.
        std::reverse(ct.begin(), ct.end());
        CARD_RSA_DECRYPT_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = 0;
        info.dwKeySpec = 1;
        info.pbData = ct.data();
        info.cbData = 256;
        info.dwPaddingType = c.padding;
        info.pPaddingInfo = c.info;
        ASSERT_EQ(m_cd.pfnCardRSADecrypt(&m_cd, &info), SCARD_S_SUCCESS);
        EXPECT_EQ(scriptedState().lastPaddingKind, c.kind);
        EXPECT_EQ(scriptedState().lastHashType, c.hash);
        // Decryption works in place: the plaintext replaces the ciphertext at the start of the
        // buffer, and cbData has changed from 256 to the plaintext's length.
        std::vector<unsigned char> plain(ct.begin(), ct.begin() + info.cbData);
        std::reverse(plain.begin(), plain.end());
        EXPECT_EQ(plain, c.expected);
    }
}

// The record starts with several things wrong, and they are put right one after another. Each
// status therefore belongs to the first obstacle left: the key spec, the version, the missing PIN
// and then the length.
TEST_F(KeyTest, RsaDecryptionRecordChecks)
{
    std::vector<unsigned char> ct(256, 1);
    CARD_RSA_DECRYPT_INFO info{};
    info.dwVersion = 2;
    info.dwKeySpec = 2;
    info.pbData = ct.data();
    info.cbData = 256;
    EXPECT_EQ(m_cd.pfnCardRSADecrypt(&m_cd, &info), SCARD_E_INVALID_PARAMETER);
    info.dwKeySpec = 1;
    info.dwVersion = 1;
    EXPECT_EQ(m_cd.pfnCardRSADecrypt(&m_cd, &info), ERROR_REVISION_MISMATCH) << "version 1 from a version-7 host";
    info.dwVersion = 2;
    EXPECT_EQ(m_cd.pfnCardRSADecrypt(&m_cd, &info), SCARD_W_SECURITY_VIOLATION);
    ASSERT_EQ(verifyUser("739146"), SCARD_S_SUCCESS);
    info.cbData = 255;
    EXPECT_EQ(m_cd.pfnCardRSADecrypt(&m_cd, &info), SCARD_E_INSUFFICIENT_BUFFER);
    // A whole block from the card goes to the host's unpadding.
    scriptedState().useDecryptAnswer = true;
    // 256 bytes are as much as the whole block, so the library takes the padding as not yet
    // removed and calls the host. A shorter answer would count as finished plaintext.
    scriptedState().decryptAnswer.assign(256, 7);
    static int unpadCalls = 0;
    m_cd.pfnCspUnpadData = [](PCARD_RSA_DECRYPT_INFO, DWORD* n, PBYTE* out) -> DWORD {
        ++unpadCalls;
        *out = static_cast<PBYTE>(hostAlloc(5));
        std::memset(*out, 9, 5);
        *n = 5;
        return 0;
    };
    // Set again because the field is both input and output, and the later calls need the full
    // block length too.
    info.cbData = 256;
    info.dwPaddingType = CARD_PADDING_PKCS1;
    EXPECT_EQ(m_cd.pfnCardRSADecrypt(&m_cd, &info), SCARD_S_SUCCESS);
    EXPECT_EQ(unpadCalls, 1);
    EXPECT_EQ(info.cbData, 5u);
    // A longer answer than the block is refused, an empty one too.
    scriptedState().decryptAnswer.assign(257, 7);
    info.cbData = 256;
    EXPECT_EQ(m_cd.pfnCardRSADecrypt(&m_cd, &info), SCARD_E_UNEXPECTED);
    scriptedState().decryptAnswer.clear();
    EXPECT_EQ(m_cd.pfnCardRSADecrypt(&m_cd, &info), SCARD_E_UNEXPECTED);
}

// The plaintext goes to the start of the host's buffer and the rest of the block behind it is zero, whether the
// card removed the PKCS #1 padding or the host did; an input longer than the modulus never reaches the card.
TEST_F(KeyTest, RsaDecryptionLeavesZerosBehindThePlaintext)
{
    writePublicKeyPem(0, "rsa");
    const std::string text = "a secret of 23 bytes...";
    writeBytes("short.bin", std::vector<unsigned char>(text.begin(), text.end()));
    ASSERT_TRUE(openssl("pkeyutl -encrypt -pubin -inkey rsa.pem -in short.bin -out short.ct"));
    std::vector<unsigned char> ct = readBytes("short.ct");
    ASSERT_EQ(ct.size(), 256u);
    std::reverse(ct.begin(), ct.end());
    ASSERT_EQ(verifyUser("739146"), SCARD_S_SUCCESS);
    // Decrypts in place in the buffer it is given. It returns the status together with the length
    // the library wrote back, since the record itself is gone when the lambda ends.
    auto decrypt = [&](std::vector<unsigned char>& buffer, DWORD length) {
        CARD_RSA_DECRYPT_INFO info{};
        info.dwVersion = 2;
        info.dwKeySpec = 1;
        info.pbData = buffer.data();
        info.cbData = length;
        info.dwPaddingType = CARD_PADDING_PKCS1;
        const DWORD rc = m_cd.pfnCardRSADecrypt(&m_cd, &info);
        return std::make_pair(rc, info.cbData);
    };
    {
        SCOPED_TRACE("the card removes the padding");
        std::vector<unsigned char> buffer = ct;
        const auto [rc, length] = decrypt(buffer, 256);
        ASSERT_EQ(rc, SCARD_S_SUCCESS);
        ASSERT_EQ(length, text.size());
        // The 23 bytes at the start of the buffer are in little-endian order. Skipping 233 from
        // the back leaves exactly these, read in reverse as the original text.
        EXPECT_EQ(std::string(buffer.rbegin() + (256 - text.size()), buffer.rend()), text);
        EXPECT_EQ(std::vector<unsigned char>(buffer.begin() + text.size(), buffer.end()),
                  std::vector<unsigned char>(256 - text.size(), 0));
    }
    {
        SCOPED_TRACE("the host removes the padding of the whole block");
        scriptedState().useDecryptAnswer = true;
        // A full-length answer sends the block through the host's callback, which returns 7 bytes.
        // Behind them 249 bytes of zero must follow, so that no ciphertext or padding remains in
        // the caller's buffer.
        scriptedState().decryptAnswer.assign(256, 0xA7);
        m_cd.pfnCspUnpadData = [](PCARD_RSA_DECRYPT_INFO, DWORD* n, PBYTE* out) -> DWORD {
            *out = static_cast<PBYTE>(hostAlloc(7));
            std::memset(*out, 0x3E, 7);
            *n = 7;
            return 0;
        };
        std::vector<unsigned char> buffer = ct;
        const auto [rc, length] = decrypt(buffer, 256);
        ASSERT_EQ(rc, SCARD_S_SUCCESS);
        ASSERT_EQ(length, 7u);
        EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + 7), std::vector<unsigned char>(7, 0x3E));
        EXPECT_EQ(std::vector<unsigned char>(buffer.begin() + 7, buffer.end()), std::vector<unsigned char>(249, 0));
    }
    // One byte too many and twice the modulus length. The buffer really has that size, so the
    // refusal comes from comparing with the key.
    for (DWORD longer : {257u, 512u}) {
        SCOPED_TRACE(longer);
        scriptedState().lastPaddingKind = -1;
        std::vector<unsigned char> buffer(longer, 0x01);
        EXPECT_EQ(decrypt(buffer, longer).first, SCARD_E_INSUFFICIENT_BUFFER);
        EXPECT_EQ(scriptedState().lastPaddingKind, -1) << "the card was asked";
    }
}

// Prepares both sides of a key agreement. openssl holds the peer's private key and computes the
// shared secret m_z, and m_blob carries the peer's public key in the form the host passes. agree()
// makes a secret in the library and derive() turns it into key material that can be compared with
// openssl's.
class AgreementTest : public KeyTest
{
protected:
    void SetUp() override
    {
        KeyTest::SetUp();
        // The peer's key pair is made by the first of these tests and kept in the run folder for
        // the others, so it stays the same within a run.
        if (!fs::exists(path("peer.pem"))) {
            ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out peer.pem"));
            ASSERT_TRUE(openssl("pkey -in peer.pem -pubout -outform DER -out peer.der"));
        }
        const std::vector<unsigned char> spki = readBytes("peer.der");
        ASSERT_GE(spki.size(), 65u);
        // The blob starts with the magic "ECK1" and the coordinate length 32 as a little-endian
        // number, 8 bytes in all. The 64 bytes of x and y follow, taken from the end of the DER
        // key, where the point stands without its leading format byte.
        m_blob = {0x45, 0x43, 0x4B, 0x31, 32, 0, 0, 0};
        m_blob.insert(m_blob.end(), spki.end() - 64, spki.end());
        writePublicKeyPem(2, "ecdh");
        // Computed from the peer's private key and the card's public key. The card does it the
        // other way round, and both must arrive at the same 32 bytes.
        ASSERT_TRUE(openssl("pkeyutl -derive -inkey peer.pem -peerkey ecdh.pem -out z.bin"));
        m_z = readBytes("z.bin");
        ASSERT_EQ(m_z.size(), 32u);
        ASSERT_EQ(verifyUser("739146"), SCARD_S_SUCCESS);
    }
    // The handle is copied out whatever the status is, so a test can see what a failed call leaves
    // in it. dwPublicKey is the size of the blob in bytes, not a key.
    DWORD agree(std::vector<unsigned char> blob, BYTE* handle)
    {
        CARD_DH_AGREEMENT_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = 2;
        info.dwPublicKey = static_cast<DWORD>(blob.size());
        info.pbPublicKey = blob.data();
        const DWORD rc = m_cd.pfnCardConstructDHAgreement(&m_cd, &info);
        if (handle) *handle = info.bSecretAgreementIndex;
        return rc;
    }
    DWORD derive(BYTE handle, const char* kdf, std::vector<BCryptBuffer> buffers, std::vector<unsigned char>& out,
                 DWORD flags = 0)
    {
        // Widens the name character by character. The 1 added to the length takes the terminator
        // along.
        std::vector<WCHAR> name(kdf, kdf + std::strlen(kdf) + 1);
        BCryptBufferDesc list{0, static_cast<ULONG>(buffers.size()), buffers.data()};
        CARD_DERIVE_KEY info{};
        info.dwVersion = 1;
        info.dwFlags = flags;
        info.pwszKDF = name.data();
        info.bSecretAgreementIndex = handle;
        // Without buffers the record gets a null list and not an empty one, so this is the path
        // that the default parameters take.
        info.pParameterList = buffers.empty() ? nullptr : &list;
        const DWORD rc = m_cd.pfnCardDeriveKey(&m_cd, &info);
        out.assign(info.pbDerivedKey, info.pbDerivedKey + (info.pbDerivedKey ? info.cbDerivedKey : 0));
        // A size-only call returns a length and no data. The vector is then given that length, so
        // a caller can check out.size() in both cases.
        if (!info.pbDerivedKey) out.resize(info.cbDerivedKey);
        hostFree(info.pbDerivedKey);
        return rc;
    }
    std::vector<unsigned char> m_blob;
    std::vector<unsigned char> m_z;
};

// The result points into the caller's vector and copies nothing, so the vector must live until
// derive() has returned.
BCryptBuffer buffer(ULONG type, std::vector<unsigned char>& bytes)
{
    return BCryptBuffer{static_cast<ULONG>(bytes.size()), type, bytes.data()};
}

// Each derivation runs in the library and again in openssl from the same secret. The buffer types
// used are 0 for the hash name, 1 and 2 for data before and after the secret, 3 for the HMAC key,
// 4 and 5 for label and seed, 7 for the protocol version, and 8 to 10 for the concatenation
// fields.
TEST_F(AgreementTest, DerivationsEqualOpenssl)
{
    BYTE handle = 0;
    ASSERT_EQ(agree(m_blob, &handle), SCARD_S_SUCCESS);
    EXPECT_EQ(handle, 1);
    writeBytes("z.bin", m_z);
    std::vector<unsigned char> out;
    // HASH without parameters: SHA-1 of the secret.
    ASSERT_EQ(derive(handle, "HASH", {}, out), SCARD_S_SUCCESS);
    ASSERT_TRUE(openssl("dgst -sha1 -binary -out expect.bin z.bin"));
    EXPECT_EQ(out, readBytes("expect.bin"));
    // HMAC-SHA256 keyed with its own key over prepend || Z || append.
    std::vector<unsigned char> sha256Name = {'S', 0, 'H', 0, 'A', 0, '2', 0, '5', 0, '6', 0, 0, 0};
    std::vector<unsigned char> key = {0x0B, 0x0B, 0x0B, 0x0B}, pre = {0x01}, app = {0x02};
    ASSERT_EQ(derive(handle, "HMAC", {buffer(0, sha256Name), buffer(3, key), buffer(1, pre), buffer(2, app)}, out),
              SCARD_S_SUCCESS);
    // openssl gets the message ready joined: 01, the 32 bytes of the secret and 02. The library
    // has to put it together in this order from separate buffers.
    std::vector<unsigned char> message = pre;
    message.insert(message.end(), m_z.begin(), m_z.end());
    message.push_back(0x02);
    writeBytes("msg.bin", message);
    ASSERT_TRUE(openssl("mac -digest SHA256 -macopt hexkey:0b0b0b0b -in msg.bin -binary -out expect.bin HMAC"));
    EXPECT_EQ(out, readBytes("expect.bin"));
    // With the secret as key.
    ASSERT_EQ(derive(handle, "HMAC", {buffer(0, sha256Name), buffer(3, key)}, out, 1), SCARD_S_SUCCESS);
    ASSERT_TRUE(openssl("mac -digest SHA256 -macopt hexkey:" + hex(m_z) + " -in z.bin -binary -out expect.bin HMAC"));
    EXPECT_EQ(out, readBytes("expect.bin"));
    // TLS 1.0 PRF.
    std::vector<unsigned char> label = {'m', 'a', 's', 't', 'e', 'r'}, seed(32, 0x33);
    ASSERT_EQ(derive(handle, "TLS_PRF", {buffer(4, label), buffer(5, seed)}, out), SCARD_S_SUCCESS);
    // openssl takes label and seed as one string, so they are joined here in the order that the
    // PRF uses. The output is 48 bytes in both versions.
    std::vector<unsigned char> labelSeed = label;
    labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
    ASSERT_TRUE(openssl("kdf -keylen 48 -kdfopt digest:MD5-SHA1 -kdfopt hexsecret:" + hex(m_z) +
                        " -kdfopt hexseed:" + hex(labelSeed) + " -binary -out expect.bin TLS1-PRF"));
    EXPECT_EQ(out, readBytes("expect.bin"));
    // TLS 1.2 PRF.
    uint32_t protocol = 0x303;
    std::vector<unsigned char> protocolBytes(4);
    std::memcpy(protocolBytes.data(), &protocol, 4);
    // The only difference from the call before is the version buffer with 0x303. It switches the
    // PRF from MD5 and SHA-1 combined to SHA-256.
    ASSERT_EQ(derive(handle, "TLS_PRF", {buffer(4, label), buffer(5, seed), buffer(7, protocolBytes)}, out),
              SCARD_S_SUCCESS);
    ASSERT_TRUE(openssl("kdf -keylen 48 -kdfopt digest:SHA256 -kdfopt hexsecret:" + hex(m_z) +
                        " -kdfopt hexseed:" + hex(labelSeed) + " -binary -out expect.bin TLS1-PRF"));
    EXPECT_EQ(out, readBytes("expect.bin"));
    // SP 800-56A concatenation, hash by the secret's length.
    std::vector<unsigned char> algorithm = {0xAA}, partyU = {0xBB, 0xBC}, partyV = {0xCC};
    ASSERT_EQ(derive(handle, "SP800_56A_CONCAT", {buffer(8, algorithm), buffer(9, partyU), buffer(10, partyV)}, out),
              SCARD_S_SUCCESS);
    // The three fields are run together without lengths between them: AA, BB BC and CC become
    // "aabbbccc". No hash is named, and the 32-byte secret selects SHA-256.
    ASSERT_TRUE(openssl("kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + hex(m_z) +
                        " -kdfopt hexinfo:aabbbccc -binary -out expect.bin SSKDF"));
    EXPECT_EQ(out, readBytes("expect.bin"));
    // Size only.
    std::vector<unsigned char> sha384Name = {'S', 0, 'H', 0, 'A', 0, '3', 0, '8', 0, '4', 0, 0, 0};
    // Only the length is asked for, and it follows from the named hash: 48 bytes for SHA-384.
    ASSERT_EQ(derive(handle, "HMAC", {buffer(0, sha384Name)}, out, CARD_BUFFER_SIZE_ONLY), SCARD_S_SUCCESS);
    EXPECT_EQ(out.size(), 48u);
}

TEST_F(AgreementTest, DerivationChecks)
{
    BYTE handle = 0;
    ASSERT_EQ(agree(m_blob, &handle), SCARD_S_SUCCESS);
    std::vector<unsigned char> out, label = {'x'}, seed = {'y'};
    // The name of the derivation must match in case and in full. The lower-case "hash" is refused,
    // and so is a known name with one letter added.
    EXPECT_EQ(derive(handle, "hash", {}, out), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(derive(handle, "SP800_56A_CONCATX", {}, out), SCARD_E_INVALID_PARAMETER);
    // The PRF needs both label and seed; either one missing is an error, here the seed.
    EXPECT_EQ(derive(handle, "TLS_PRF", {buffer(4, label)}, out), SCARD_E_INVALID_PARAMETER);
    // A version the PRF does not support gives another status than a missing buffer, so the
    // parameter was read and judged and not ignored.
    uint32_t protocol = 0x300;
    std::vector<unsigned char> protocolBytes(4);
    std::memcpy(protocolBytes.data(), &protocol, 4);
    EXPECT_EQ(derive(handle, "TLS_PRF", {buffer(4, label), buffer(5, seed), buffer(7, protocolBytes)}, out),
              SCARD_E_UNEXPECTED);
    EXPECT_EQ(derive(77, "HASH", {}, out), SCARD_E_INVALID_PARAMETER);
    // The user's flag is still set here. The refusal shows that an authenticated administrator
    // rules out the derivation even when the user is verified as well.
    ctx()->m_abAuthenticated[2] = 1;
    EXPECT_EQ(derive(handle, "HASH", {}, out), SCARD_W_SECURITY_VIOLATION) << "never for the administrator";
    ctx()->m_abAuthenticated[2] = 0;
    ctx()->m_abAuthenticated[1] = 0;
    EXPECT_EQ(derive(handle, "HASH", {}, out), SCARD_W_SECURITY_VIOLATION) << "nobody verified";
    // Destroying a secret needs a verified PIN like using it does, so the handle is still live
    // after this refusal.
    EXPECT_EQ(m_cd.pfnCardDestroyDHAgreement(&m_cd, handle, 0), SCARD_W_SECURITY_VIOLATION);
}

TEST_F(AgreementTest, PeerBlobIsCheckedBeforeTheCard)
{
    struct Case
    {
        const char* why;
        std::vector<unsigned char> blob;
    };
    std::vector<Case> cases;
    std::vector<unsigned char> b = m_blob;
    b[3] = 0x32;  // ECK2: a P-256 private blob
    cases.push_back({"wrong magic", b});
    b = m_blob;
    // The header now announces 48 bytes for each coordinate while 64 bytes in total follow, so the
    // length field disagrees with both the key and the blob.
    b[4] = 48;
    cases.push_back({"wrong coordinate length", b});
    cases.push_back({"cut", std::vector<unsigned char>(m_blob.begin(), m_blob.end() - 1)});
    b = m_blob;
    // Changes the last bit of y. All lengths and the magic stay right, so only a check of the
    // curve equation can find this one.
    b.back() ^= 1;
    cases.push_back({"point not on the curve", b});
    cases.push_back({"header only", std::vector<unsigned char>(m_blob.begin(), m_blob.begin() + 8)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        BYTE handle = 9;
        EXPECT_EQ(agree(c.blob, &handle), SCARD_E_INVALID_PARAMETER);
    }
    // None of the refused blobs may leave an entry behind, since each would occupy one of the 255
    // handles.
    EXPECT_TRUE(ctx()->m_agreementMap.empty());
    CARD_DH_AGREEMENT_INFO info{};
    info.dwVersion = 2;
    info.bContainerIndex = 1;  // an ECDSA key
    info.dwPublicKey = static_cast<DWORD>(m_blob.size());
    info.pbPublicKey = m_blob.data();
    EXPECT_EQ(m_cd.pfnCardConstructDHAgreement(&m_cd, &info), SCARD_E_INVALID_PARAMETER);
    info.bContainerIndex = 2;
    info.dwVersion = 1;
    EXPECT_EQ(m_cd.pfnCardConstructDHAgreement(&m_cd, &info), ERROR_REVISION_MISMATCH);
}

TEST_F(AgreementTest, HandlesAreReusedNeverOverwritten)
{
    BYTE h1 = 0, h2 = 0, h3 = 0, h4 = 0;
    ASSERT_EQ(agree(m_blob, &h1), SCARD_S_SUCCESS);
    ASSERT_EQ(agree(m_blob, &h2), SCARD_S_SUCCESS);
    ASSERT_EQ(agree(m_blob, &h3), SCARD_S_SUCCESS);
    // Handles start at 1 and count up. 0 is kept for "none", as the failed call below shows.
    EXPECT_EQ(std::vector<int>({h1, h2, h3}), std::vector<int>({1, 2, 3}));
    EXPECT_EQ(m_cd.pfnCardDestroyDHAgreement(&m_cd, 2, 0), SCARD_S_SUCCESS);
    EXPECT_EQ(m_cd.pfnCardDestroyDHAgreement(&m_cd, 2, 0), SCARD_E_INVALID_PARAMETER);
    ASSERT_EQ(agree(m_blob, &h4), SCARD_S_SUCCESS);
    // The test leaves open whether the freed handle 2 is taken again or a new one. It insists only
    // that the secrets still alive under 1 and 3 are not replaced.
    EXPECT_NE(h4, 1);
    EXPECT_NE(h4, 3);
    while (ctx()->m_agreementMap.size() < 255) ASSERT_EQ(agree(m_blob, nullptr), SCARD_S_SUCCESS);
    // Starts with a value other than 0 to show that the failed call clears the output, so a host
    // cannot go on with an old handle by mistake.
    BYTE none = 5;
    EXPECT_EQ(agree(m_blob, &none), SCARD_E_NO_MEMORY) << "all 255 handles live: refused";
    EXPECT_EQ(none, 0);
    std::vector<unsigned char> out;
    // Handle 1 was made before the table was filled. Its derivation must still work after the
    // 255th entry and the refused one.
    ASSERT_EQ(derive(1, "SP800_56A_CONCAT", {}, out), SCARD_S_SUCCESS);
    writeBytes("z.bin", m_z);
    ASSERT_TRUE(
        openssl("kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + hex(m_z) + " -binary -out expect.bin SSKDF"));
    EXPECT_EQ(out, readBytes("expect.bin")) << "handle 1 still names its own secret";
}

TEST_F(KeyTest, CapabilitiesAndKeySizes)
{
    CARD_CAPABILITIES caps{};
    // The record comes with version 0, which is accepted and filled in as 1, while an unknown
    // version 2 is refused.
    EXPECT_EQ(m_cd.pfnCardQueryCapabilities(&m_cd, &caps), SCARD_S_SUCCESS);
    EXPECT_EQ(caps.dwVersion, 1u);
    EXPECT_TRUE(caps.fKeyGen);
    caps.dwVersion = 2;
    EXPECT_EQ(m_cd.pfnCardQueryCapabilities(&m_cd, &caps), ERROR_REVISION_MISMATCH);
    CARD_KEY_SIZES sizes{};
    // The valid key specs run from 1 to 8, and these are the neighbours on either side. A valid
    // spec with non-zero flags is refused on the next line.
    for (DWORD spec : {0u, 9u}) EXPECT_EQ(m_cd.pfnCardQueryKeySizes(&m_cd, spec, 0, &sizes), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_cd.pfnCardQueryKeySizes(&m_cd, 1, 1, &sizes), SCARD_E_INVALID_PARAMETER);
    sizes.dwVersion = 2;
    EXPECT_EQ(m_cd.pfnCardQueryKeySizes(&m_cd, 1, 0, &sizes), ERROR_REVISION_MISMATCH);
    sizes.dwVersion = 1;
    EXPECT_EQ(m_cd.pfnCardQueryKeySizes(&m_cd, 1, 0, &sizes), SCARD_S_SUCCESS);
    EXPECT_EQ(sizes.dwDefaultBitlen, 2048u);
}

TEST_F(KeyTest, ContainerMapOperations)
{
    std::vector<unsigned char> keyId;
    std::string name;
    bool empty = false;
    ASSERT_EQ(md_getContainer(&m_cd, 0, keyId, name, empty), SCARD_S_SUCCESS);
    EXPECT_EQ(name, "RSA key exchange");
    EXPECT_FALSE(empty);
    EXPECT_FALSE(isContainerPresent(&m_cd, 0)) << "no public key cached yet";
    std::vector<unsigned char> zeros(16, 0);
    ASSERT_EQ(md_setContainerPublicKey(&m_cd, 0, zeros.data(), zeros.size()), SCARD_S_SUCCESS);
    EXPECT_FALSE(isContainerPresent(&m_cd, 0)) << "all zero";
    const char* found = nullptr;
    uint8_t index = 0;
    EXPECT_EQ(md_findContainerByKeyId(&m_cd, {2}, &index, &found), SCARD_S_SUCCESS);
    EXPECT_EQ(index, 2);
    // The entry stays in the map but loses its valid mark. The search by key id then passes over
    // it, while md_removeContainer still finds it once and fails the second time.
    ctx()->m_store.m_containerMap.at(2).flags = 0;
    EXPECT_EQ(md_findContainerByKeyId(&m_cd, {2}, &index, &found), SCARD_E_NO_KEY_CONTAINER) << "not valid";
    EXPECT_EQ(md_removeContainer(&m_cd, 2), SCARD_S_SUCCESS);
    EXPECT_EQ(md_removeContainer(&m_cd, 2), SCARD_E_NO_KEY_CONTAINER);
    EXPECT_EQ(md_getContainer(&m_cd, 2, keyId, name, empty), SCARD_E_NO_KEY_CONTAINER);
    // After a failed look-up the container is reported as empty, so a caller that reads this
    // output despite the status does not take it for a usable one.
    EXPECT_TRUE(empty);
}

}  // namespace
}  // namespace tessel::minidriver::test
