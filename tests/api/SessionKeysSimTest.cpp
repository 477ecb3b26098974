// Shared-key establishment with the simulated card: a client context over the simulator's reader and a server
// context without card agree on a key by ML-KEM-1024 and by device authentication, whose card side the
// simulator computes with OpenSSL. Command blocks made by `openssl enc` (key encapsulation) or protected with
// the server's keys by OpenSSL here (device authentication) run on the card, and a wrong PIN inside reports
// its tries left.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ScriptedSmartcard.h"
#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/SessionKeys.h"
#include "platform/Registry.h"
#include "platform/StatusCodes.h"
#include "platform/pcsc/Pcsc.h"
#include "platform/pcsc/ScriptedPcsc.h"
#include "scframework/core/Logger.h"
#include "tests/api/FirstReader.h"
#include "tests/api/HostAllocator.h"
#include "tests/api/RunFolder.h"
#include "tests/api/SessionKeyCalls.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimPcsc.h"

namespace tessel::minidriver::test {
namespace {

namespace fs = std::filesystem;
namespace pf = scframework::platform;
using Bytes = std::vector<unsigned char>;

// Kept as a modifiable array with static lifetime, because both contexts of a test receive it
// through hostCardData and live until TearDown.
WCHAR g_cardName[] = {'V', 'a', 'r', 'e', 's', 'k', 0};

// The folder is made on the first call and its path kept in a function-local static, so the
// registry file and the files for openssl share one folder for the whole run.
std::string tempDir()
{
    static const std::string dir = tessel::test::makeRunFolder("sessionkeys-sim");
    return dir;
}

std::string hexOf(const Bytes& b)
{
    return pf::ScriptedPcsc::toHex(b.data(), b.size());
}

// Takes two digits per byte, so "0081" gives 00 81. A last odd digit is dropped, and text that is
// not hex makes std::stoi throw.
Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Encrypts through the command-line tool, so the blocks do not come from the code under test. The
// IV of zeros equals the one a session key has until another is set. The tool adds PKCS#7 padding:
// an 11-byte VERIFY becomes 16 bytes. An empty result means that the tool failed.
Bytes opensslEncrypt(const Bytes& key, const Bytes& plain)
{
    const std::string in = tempDir() + "/plain.bin", out = tempDir() + "/cipher.bin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // openssl opens the file.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    const std::string command =
        "openssl enc -aes-256-cbc -K " + hexOf(key) + " -iv " + hexOf(Bytes(16, 0)) + " -in " + in + " -out " + out;
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream file(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

/// ISO/IEC 9797-1 padding method 2 to whole AES blocks.
Bytes pad(Bytes b)
{
    // The marker byte goes on even when the input already fills its blocks: 6 bytes become 16, but
    // 16 become 32. Without it the receiver could not tell padding from data.
    b.push_back(0x80);
    while (b.size() % 16) b.push_back(0x00);
    return b;
}

// Raw AES-256 over whole blocks. ECB mode ignores the iv argument, which is how protectedVerify
// turns the counter into an IV; CBC mode needs 16 bytes of IV.
Bytes aes(const Bytes& key, const Bytes& iv, const Bytes& data, bool cbc)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb(), nullptr, key.data(),
                       cbc ? iv.data() : nullptr);
    // OpenSSL would add a PKCS#7 block of its own otherwise. With padding off the data must be a
    // multiple of 16 bytes, which pad() and the 16-byte counter provide.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// AES-256 CMAC cut to its first 8 bytes, the length that the MAC data object of protectedVerify
// declares. The cipher name fixes the key at 32 bytes.
Bytes cmac8(const Bytes& key, const Bytes& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    static char cipher[] = "AES-256-CBC";
    // A length of 0 lets OpenSSL measure the text itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx, key.data(), key.size(), params);
    EVP_MAC_update(ctx, data.data(), data.size());
    Bytes out(16);
    size_t n = 0;
    EVP_MAC_final(ctx, out.data(), &n, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    out.resize(8);
    return out;
}

/// A VERIFY protected by ISO/IEC 7816-4 secure messaging under the given keys and send sequence counter.
Bytes protectedVerify(const Bytes& encKey, const Bytes& macKey, const Bytes& ssc, uint8_t reference,
                      const std::string& pin)
{
    // The IV is the counter encrypted as one block, so it changes with each command although the
    // key stays the same.
    const Bytes iv = aes(encKey, {}, ssc, false);
    // The leading 01 tells the card that the plain text was padded with the 80 00 method, which is
    // what pad() does.
    Bytes cryptogram = {0x01};
    const Bytes encrypted = aes(encKey, iv, pad(Bytes(pin.begin(), pin.end())), true);
    cryptogram.insert(cryptogram.end(), encrypted.begin(), encrypted.end());
    // A 6-digit PIN pads to 16 bytes, so with the 01 in front the length is 17 (0x11). One length
    // byte is enough up to 127.
    Bytes do87 = {0x87, static_cast<unsigned char>(cryptogram.size())};
    do87.insert(do87.end(), cryptogram.begin(), cryptogram.end());
    // The MAC covers the counter, the padded header and the cryptogram object: 16 + 16 + 19 = 51
    // bytes, padded to 64. Covering the counter ties the command to its place in the session, and
    // covering the header protects the PIN reference.
    Bytes macInput = ssc;
    const Bytes header = pad({0x0C, 0x20, 0x00, reference});
    macInput.insert(macInput.end(), header.begin(), header.end());
    macInput.insert(macInput.end(), do87.begin(), do87.end());
    const Bytes mac = cmac8(macKey, pad(macInput));
    Bytes data = do87;
    data.insert(data.end(), {0x8E, 0x08});
    data.insert(data.end(), mac.begin(), mac.end());
    // The length byte counts both data objects: 19 bytes of cryptogram and 10 of MAC give 29
    // (0x1D). No Le byte follows.
    Bytes apdu = {0x0C, 0x20, 0x00, reference, static_cast<unsigned char>(data.size())};
    apdu.insert(apdu.end(), data.begin(), data.end());
    return apdu;
}

// A 16-byte big-endian counter of which just the last byte is set, enough for the small values
// used here.
Bytes counter(uint8_t last)
{
    Bytes out(16, 0);
    out[15] = last;
    return out;
}

const char kPin[] = "739146";

// The simulated card has one PIN under reference 81 with three tries, the start of the countdown
// that the tests check. The PIN is written as the hex of its six digits, without the terminator of
// kPin.
std::string scenarioText()
{
    const std::string pinHex = hexOf(Bytes(kPin, kPin + 6));
    return "{\"protocol\": \"T=1\", \"deviceAuth\": {\"keyReference\": 1, \"smMandatory\": false, \"tamper\": \"\"},"
           " \"pins\": [{\"ref\": \"81\", \"value\": \"" +
           pinHex +
           "\", \"tries\": 3}],"
           " \"files\": [{\"path\": \"3F00/5015\", \"type\": \"DF\", \"aid\": \"A000000063504B43532D3135\"}]}";
}

class SessionKeySimTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ::setenv("TESSEL_REGISTRY_FILE", (tempDir() + "/hklm.reg").c_str(), 1);
        // No log file: in a service session the reader watchers go on logging after the last test.
        attachForTests(reinterpret_cast<HMODULE>(0x1000));
    }
    // The error_code overload does not throw, so a folder that cannot be removed does not fail the
    // suite.
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(tempDir(), ignored);
    }
    void SetUp() override
    {
        // Card and PC/SC outlive the test: in a service session the reader watchers keep waiting in the PC/SC
        // they started with. Reachable from a global, so the leak checker counts none of them as lost.
        static auto* kept = new std::vector<std::pair<tessel::cardsim::SimCard*, tessel::cardsim::SimPcsc*>>();
        // A new card for each test starts with its full three tries and no secure-messaging
        // session from the test before.
        auto* simCard = new tessel::cardsim::SimCard();
        std::string error;
        ASSERT_TRUE(tessel::cardsim::loadScenarioText(scenarioText(), *simCard, error)) << error;
        m_pcsc = new tessel::cardsim::SimPcsc(*simCard);
        kept->emplace_back(simCard, m_pcsc);
        // Raw commands meet the simulator through the PC/SC layer, while the smartcard objects
        // come from the scripted factory set below.
        pf::setPcsc(m_pcsc);
        resetScriptedCard();
        installStandardContainers();
        setSmartcardFactory(&makeScriptedSmartcard);
        g_hModule = reinterpret_cast<HMODULE>(0x1000);

        tessel::test::ReaderConnection reader;
        // The reader must be connected before the client context is acquired, since the card data
        // needs its context, card handle and ATR.
        ASSERT_TRUE(tessel::test::connectFirstReader(*m_pcsc, m_atr, sizeof m_atr, reader));
        m_client = cardData(reader.context, reader.card, reader.atrLength);
        ASSERT_EQ(CardAcquireContext(&m_client, 0), SCARD_S_SUCCESS);
        // The server has neither reader nor card: zero handles and no ATR, which the no-card flag
        // goes with.
        m_server = cardData(0, 0, 0);
        ASSERT_EQ(CardAcquireContext(&m_server, CARD_SECURE_KEY_INJECTION_NO_CARD_MODE), SCARD_S_SUCCESS);
    }
    // Both contexts are deleted before the host's allocations are counted, so memory they still
    // hold is not taken for a leak.
    void TearDown() override
    {
        EXPECT_EQ(CardDeleteContext(&m_client), SCARD_S_SUCCESS);
        EXPECT_EQ(CardDeleteContext(&m_server), SCARD_S_SUCCESS);
        std::lock_guard<std::mutex> lock(g_allocMutex);
        EXPECT_TRUE(g_live.empty()) << "host memory left allocated";
    }
    CARD_DATA cardData(SCARDCONTEXT context, SCARDHANDLE card, DWORD atrLength)
    {
        return hostCardData(atrLength ? m_atr : nullptr, atrLength, g_cardName, context, card);
    }
    // Both contexts live in this process and read the same registry file, so one call switches
    // client and server together: 1 selects ML-KEM, 2 device authentication.
    static void setProtocol(DWORD protocol)
    {
        ASSERT_EQ(pf::registrySetValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Corvane\\Tessel",
                                       L"SessionKeyEstablishmentProtocol", REG_DWORD,
                                       reinterpret_cast<const BYTE*>(&protocol), sizeof protocol),
                  ERROR_SUCCESS);
    }
    static DWORD shared(CARD_DATA& cd, const Bytes& input, Bytes& output, CARD_KEY_HANDLE& handle)
    {
        return getSharedKey(cd, input, output, handle);
    }
    static std::optional<SessionKeyEntry> entryOf(CARD_DATA& cd, CARD_KEY_HANDLE handle)
    {
        return sessionKeyEntryOf(cd, handle);
    }
    /// Runs "Authenticate" with the blocks on the client; the attempts of the response.
    DWORD authenticate(CARD_KEY_HANDLE handle, const std::vector<Bytes>& blocks, DWORD& attempts)
    {
        return authenticateBlocks(m_client, handle, blocks, attempts);
    }
    // Element 1 is the mark of the user PIN, the one these tests verify under reference 81.
    bool userPinMarked() { return contextOf(&m_client)->m_abAuthenticated[1] != 0; }

    tessel::cardsim::SimPcsc* m_pcsc = nullptr;
    BYTE m_atr[36] = {};
    CARD_DATA m_client{};
    CARD_DATA m_server{};
};

// Empty input starts the exchange on the client, the server answers with the ciphertext, and the
// client's second call turns that into the shared key. The PIN commands then depend on the state
// of the card, so their order matters: the tries go from 3 to 2 to 1 before the right PIN.
TEST_F(SessionKeySimTest, MlKemKeyRunsOpensslBlocksOnTheCard)
{
    setProtocol(1);
    Bytes first, ciphertext, none;
    CARD_KEY_HANDLE h = 0, serverHandle = 0, clientHandle = 0;
    ASSERT_EQ(shared(m_client, {}, first, h), SCARD_S_SUCCESS);
    ASSERT_EQ(shared(m_server, first, ciphertext, serverHandle), SCARD_S_SUCCESS);
    ASSERT_EQ(ciphertext.size(), 1568u);
    ASSERT_EQ(shared(m_client, ciphertext, none, clientHandle), SCARD_S_SUCCESS);
    const std::optional<SessionKeyEntry> server = entryOf(m_server, serverHandle),
                                         client = entryOf(m_client, clientHandle);
    ASSERT_TRUE(server && client);
    const Bytes key(server->key.begin(), server->key.end());
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(Bytes(client->key.begin(), client->key.end()), key);

    const std::string pinHex = hexOf(Bytes(kPin, kPin + 6));
    // VERIFY for reference 81 with six bytes 31, the digits "111111", which differ from kPin.
    const Bytes wrong = opensslEncrypt(key, fromHex("0020008106313131313131"));
    const Bytes right = opensslEncrypt(key, fromHex("0020008106" + pinHex));
    DWORD attempts = 9;
    // The right PIN in the second block must not run after the first has failed: had it run, the
    // call could have succeeded and marked the PIN.
    EXPECT_EQ(authenticate(clientHandle, {wrong, right}, attempts), SCARD_W_WRONG_CHV);
    EXPECT_EQ(attempts, 2u) << "the card's tries left";
    EXPECT_FALSE(userPinMarked());
    EXPECT_EQ(authenticate(clientHandle, {wrong}, attempts), SCARD_W_WRONG_CHV);
    EXPECT_EQ(attempts, 1u);
    EXPECT_EQ(authenticate(clientHandle, {right}, attempts), SCARD_S_SUCCESS);
    // A success reports 0 attempts, not the number of tries the card has.
    EXPECT_EQ(attempts, 0u);
    EXPECT_TRUE(userPinMarked());
}

// Four calls alternate between client and server, the last one giving the server two keys. The
// server's keys then protect VERIFY commands that the client passes on without being able to read
// them.
TEST_F(SessionKeySimTest, DeviceAuthenticationGivesTheServerTheCardsSessionKeys)
{
    setProtocol(2);
    Bytes first, serverValue, third, none;
    CARD_KEY_HANDLE h = 0, pending = 0, clientHandle = 0;
    ASSERT_EQ(shared(m_client, {}, first, h), SCARD_S_SUCCESS);
    ASSERT_EQ(shared(m_server, first, serverValue, pending), SCARD_S_SUCCESS);
    ASSERT_EQ(shared(m_client, serverValue, third, clientHandle), SCARD_S_SUCCESS) << "MSE:Set KAT and GET DATA";
    // A host that does not pass the second round's handle back: the context's one pending exchange is taken.
    CARD_KEY_HANDLE serverHandle = 0;
    ASSERT_EQ(shared(m_server, third, none, serverHandle), SCARD_S_SUCCESS);
    EXPECT_NE(serverHandle, pending);
    EXPECT_FALSE(entryOf(m_server, pending)) << "the pending entry is replaced";
    const std::optional<SessionKeyEntry> server = entryOf(m_server, serverHandle);
    ASSERT_TRUE(server);
    // The server's entry holds separate keys for encryption and for the MAC, and protectedVerify
    // takes them in that order.
    const Bytes encKey(server->key.begin(), server->key.end()), macKey(server->macKey.begin(), server->macKey.end());
    ASSERT_EQ(encKey.size(), 32u);
    ASSERT_EQ(macKey.size(), 32u);
    const std::optional<SessionKeyEntry> client = entryOf(m_client, clientHandle);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->key.empty()) << "the client forwards protected commands only";

    // The card opens the server's protected commands: only equal keys get past its MAC check. Each pair of
    // command and answer steps the counter twice.
    DWORD attempts = 9;
    EXPECT_EQ(authenticate(clientHandle, {protectedVerify(encKey, macKey, counter(2), 0x81, "111111")}, attempts),
              SCARD_W_WRONG_CHV);
    EXPECT_EQ(attempts, 2u) << "the tries left, from inside the protected answer";
    EXPECT_FALSE(userPinMarked());
    // The first command took counter 2 and its answer 3, so this one must be built with 4. A
    // repeated 2 would fail the MAC check.
    EXPECT_EQ(authenticate(clientHandle, {protectedVerify(encKey, macKey, counter(4), 0x81, kPin)}, attempts),
              SCARD_S_SUCCESS);
    EXPECT_TRUE(userPinMarked());
    // A command under other keys breaks the card's session: its MAC check fails.
    EXPECT_EQ(authenticate(clientHandle, {protectedVerify(macKey, encKey, counter(6), 0x81, kPin)}, attempts),
              SCARD_E_UNEXPECTED);
}

}  // namespace
}  // namespace tessel::minidriver::test
