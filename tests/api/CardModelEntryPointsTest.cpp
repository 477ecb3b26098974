// The PIN, key and session-key entry points over the edition's real card object on the simulated Varesk card in
// the process (personalise.py's card: RSA, ECDSA and ECDH keys, the user PIN, the PUK, the signature PIN and a
// triple-DES administrator key): PINs verified, changed and unblocked with the card counting the tries; session
// PINs; signatures verified by openssl with the public keys the card reports; openssl's ciphertexts decrypted by
// the card; ECDH derivations equal to openssl's; session keys agreed with a server context, whose command blocks
// (made by `openssl enc`, or protected by OpenSSL here) run on the card; and the codes of arguments the card
// refuses.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/PinUi.h"
#include "minidriver/api/SessionKeys.h"
#include "minidriver/api/SessionPin.h"
#include "minidriver/api/VareskCardFactory.h"
#include "platform/Registry.h"
#include "platform/StatusCodes.h"
#include "platform/pcsc/Pcsc.h"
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

// Writable and zero-terminated, because the host structures and entry points take names as
// pointers to mutable WCHAR.
WCHAR g_cardName[] = {'V', 'a', 'r', 'e', 's', 'k', ' ', 'e', 'I', 'D', ' ', 'D', 'e', 'v', 'i', 'c', 'e', 0};
WCHAR kUserName[] = {'u', 's', 'e', 'r', 0};
const std::wstring kCardKey = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Varesk eID Device";
const std::wstring kPolicyKey = L"SOFTWARE\\Policies\\Corvane\\Tessel";

// The card's PINs by PIN id (personalise.py): the user PIN (1), the administrator key (2), the PUK (3) and the
// signature PIN of the ECDSA key (4).
constexpr PIN_ID kUser = 1, kAdmin = 2, kPuk = 3, kSignature = 4;
// The user PIN and the signature PIN have six digits and are padded to the eight bytes the card
// stores; the PUK fills all eight by itself.
const char kUserPin[] = "123456", kPukValue[] = "12345678", kSignaturePin[] = "654321";
// 48 hex digits, so 24 bytes: three DES keys of 8 bytes each. The same text goes to the
// personalisation and, through fromHex, to adminAnswer, so that the card and the test hold one
// key.
const char kAdminKeyHex[] = "0102030405060708090A0B0C0D0E0F101112131415161718";
// Flags of CardAuthenticateEx. With the first the call verifies a PIN and hands out a session PIN
// blob; with the second the data passed in is such a blob and not a PIN.
constexpr DWORD kGenerateSessionPin = 0x10000000, kSessionPin = 0x20000000;
constexpr ALG_ID kSha1 = 0x8004, kSha256 = 0x800C;

// The folder is made on the first call and the path is kept, so every helper, the registry store
// and the cleanup at the end of the run mean the same folder.
std::string tempDir()
{
    static const std::string dir = tessel::test::makeRunFolder("cardmodel");
    return dir;
}

std::string path(const std::string& name)
{
    return tempDir() + "/" + name;
}

// Writes upper-case digits without separators. The case matters: writeReportedPublicKey compares
// the result as text with the strings in expected.json.
std::string hexOf(const Bytes& b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : b) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Takes the digits in pairs and drops an odd last one: "0B0" gives the single byte 0B. Characters
// that are no hex digits at the start of a pair make std::stoi throw.
Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The stream is a temporary, closed at the end of the statement, so the bytes are on file before a
// following openssl command opens it.
void writeBytes(const std::string& name, const Bytes& bytes)
{
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector and no error, so callers compare the contents
// or check the size.
Bytes readBytes(const std::string& name)
{
    std::ifstream in(path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

/// Runs an openssl command line in the run's folder; true when it exits with 0.
bool openssl(const std::string& arguments)
{
    // The change of folder lets the arguments use bare file names. The output goes to openssl.out,
    // which each command overwrites, so after a failure it holds the messages of the last command
    // run. The result is 0 only when both the cd and openssl succeed.
    const std::string command = "cd '" + tempDir() + "' && openssl " + arguments + " >openssl.out 2>&1";
    return std::system(command.c_str()) == 0;
}

/// The simulated Varesk card of personalise.py with the ECDH key and the administrator key, made once; with
/// `deviceAuth` the card side of device authentication (key 1) in place of PACE (the simulator has one of them).
const std::string& cardScenario(bool deviceAuth = false)
{
    // A failed personalisation gives a null value and unreadable JSON a discarded one (the parse
    // is told not to throw). Neither is an object, so both scenario texts below become empty and
    // SetUp stops the test with its message.
    static const nlohmann::json made = [] {
        if (!tessel::test::personaliseVareskCard(path("card"), std::string("--ecdh --admin-key ") + kAdminKeyHex))
            return nlohmann::json();
        std::ifstream in(path("card/scenario.json"));
        return nlohmann::json::parse(in, nullptr, false);
    }();
    static const std::string plain = made.is_object() ? made.dump() : std::string();
    static const std::string withDeviceAuth = [] {
        if (!made.is_object()) return std::string();
        // Works on a copy: `made` is shared by both variants and stays as the script wrote it. The
        // keys and PINs of the two cards are therefore the same.
        nlohmann::json scenario = made;
        scenario.erase("pace");
        scenario["deviceAuth"] = {{"keyReference", 1}, {"smMandatory", false}, {"tamper", ""}};
        return scenario.dump();
    }();
    return deviceAuth ? withDeviceAuth : plain;
}

/// What a reader of the card must find (personalise.py's expected.json).
const nlohmann::json& expectedCard()
{
    // The file is read once, on the first call, so the card must have been made by then: a call
    // before cardScenario would keep a discarded value for the rest of the run. SetUp makes the
    // card first.
    static const nlohmann::json expected = [] {
        std::ifstream in(path("card/expected.json"));
        return nlohmann::json::parse(in, nullptr, false);
    }();
    return expected;
}

// The run's folder (registry store, the card) goes when the run ends.
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new tessel::test::RunFolderCleanup(tempDir));

// The assertion sits in a void helper: when it fails, it marks the test as failed and leaves this
// function, but the caller runs on.
void setDword(const std::wstring& key, const wchar_t* name, DWORD value)
{
    ASSERT_EQ(pf::registrySetValue(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                   sizeof value),
              ERROR_SUCCESS);
}

/// The administrator's answer to a challenge: the challenge enciphered with the triple-DES key (ECB), by OpenSSL.
Bytes adminAnswer(const Bytes& challenge)
{
    // The output has room for one block more than the input, as OpenSSL asks of callers. An 8-byte
    // challenge gives n = 8 and m = 0, and the final resize cuts the spare block off again.
    const Bytes key = fromHex(kAdminKeyHex);
    Bytes out(challenge.size() + 8);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
    // Without padding the answer is as long as the challenge. With it, an 8-byte challenge would
    // become 16 bytes, and the card expects 8. The challenge must then be whole blocks of 8 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, challenge.data(), static_cast<int>(challenge.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Gives each test a freshly loaded card, a PC/SC over it and an acquired card context, so that
// tries, changed PINs and created containers do not pass from one test to the next. The helpers
// call through the function pointers of m_cd, the way a host does. Derived fixtures call this
// SetUp first and then add their setting, key files or second context.
class CardModelTest : public ::testing::Test
{
protected:
    // Runs before the first test of each suite, the derived fixtures included, since they inherit
    // it. The registry file has to be named before SetUp writes the first setting.
    static void SetUpTestSuite()
    {
        ::setenv("TESSEL_REGISTRY_FILE", path("hklm.reg").c_str(), 1);
        attachForTests(reinterpret_cast<HMODULE>(0x1000));
    }
    void SetUp() override
    {
        const std::string& scenario = cardScenario(m_deviceAuth);
        ASSERT_FALSE(scenario.empty()) << "personalise.py made no card";
        // Card and PC/SC outlive the test: the reader watchers of the session may still wait in the PC/SC.
        static auto* kept = new std::vector<std::pair<cardsim::SimCard*, cardsim::SimPcsc*>>();
        m_card = new cardsim::SimCard();
        std::string error;
        ASSERT_TRUE(cardsim::loadScenarioText(scenario, *m_card, error)) << error;
        // A reader of this process only: its shared cache entries meet no other run's.
        m_pcsc = new cardsim::SimPcsc(*m_card, L"Card model " + std::to_wstring(::getpid()));
        // The list is reached through a static pointer that is never freed, so the cards and
        // readers stay valid to the end of the process and a leak checker still finds them
        // referenced.
        kept->emplace_back(m_card, m_pcsc);
        pf::setPcsc(m_pcsc);
        setSmartcardFactory(&makeVareskSmartcard);
        // These hooks are global to the process, so a test starts by clearing whatever a test
        // before it may have installed.
        setPinPadRunner(nullptr);
        setPinPadProbe(nullptr);
        setSessionPinClock(nullptr);
        g_hModule = reinterpret_cast<HMODULE>(0x1000);
        // The settings live in a store that outlasts a single test, and some tests below change
        // the last two. Writing all of them each time gives every test the same start, whatever
        // ran before it.
        setDword(kCardKey, L"EnablePinPad", 0);
        setDword(kCardKey, L"EnableCache", 0);
        setDword(kCardKey, L"PinPolicy", 0);
        setDword(kPolicyKey, L"PinAuthenticationMode", 0);
        setDword(kPolicyKey, L"SessionKeyEstablishmentProtocol", 0);

        // The PC/SC, the card factory and the settings are in place by now, because connecting
        // goes through the simulated reader and the acquisition builds the real card object.
        tessel::test::ReaderConnection reader;
        ASSERT_TRUE(tessel::test::connectFirstReader(*m_pcsc, m_atr, sizeof m_atr, reader));
        m_atrLength = reader.atrLength;
        m_cd = cardData(reader.context, reader.card);
        ASSERT_EQ(CardAcquireContext(&m_cd, 0), SCARD_S_SUCCESS);
        // Set only after a successful acquisition. Googletest runs TearDown even when an assertion
        // ended SetUp early, and the flag keeps it from deleting a context that was never
        // acquired.
        m_acquired = true;
    }
    // Deletes the contexts first and looks at the host's allocations after that, because a context
    // may own host memory until it is deleted. A test that forgets hostFree for a buffer it was
    // given therefore fails here, not at the call.
    void TearDown() override
    {
        if (m_acquired) {
            EXPECT_EQ(CardDeleteContext(&m_cd), SCARD_S_SUCCESS);
        }
        if (m_serverAcquired) {
            EXPECT_EQ(CardDeleteContext(&m_server), SCARD_S_SUCCESS);
        }
        std::lock_guard<std::mutex> lock(g_allocMutex);
        EXPECT_TRUE(g_live.empty()) << "host memory left allocated";
    }
    // A zero handle means a context without a card: it gets no ATR and a length of 0. The
    // session-key tests make their server side this way.
    CARD_DATA cardData(SCARDCONTEXT context, SCARDHANDLE handle)
    {
        return hostCardData(handle ? m_atr : nullptr, handle ? m_atrLength : 0, g_cardName, context, handle);
    }
    CardDataContext* ctx() { return contextOf(&m_cd); }
    // Reads the context's own mark, which is not the card's security state. Tests that must know
    // what the card holds also let it sign or refuse to.
    bool verified(PIN_ID pinId) { return ctx()->m_abAuthenticated[pinId] != 0; }

    // Verifies through CardAuthenticateEx with a private copy, since the entry point takes a
    // pointer to mutable bytes. An empty PIN is passed as a null pointer with length 0. The return
    // code goes back unchecked, so the same helper serves for right and wrong PINs.
    DWORD verify(PIN_ID pinId, const std::string& pin, DWORD* tries = nullptr, DWORD flags = 0)
    {
        Bytes p = bytesOf(pin);
        DWORD ignored = 0xEEEE;
        return m_cd.pfnCardAuthenticateEx(&m_cd, pinId, flags, p.empty() ? nullptr : p.data(),
                                          static_cast<DWORD>(p.size()), nullptr, nullptr, tries ? tries : &ignored);
    }
    // Serves for both uses of the entry point. For a change, `authenticating` and `target` are the
    // same PIN and `current` is its old value; for an unblock, `authenticating` is the PUK,
    // `current` its value and `target` the PIN that is replaced.
    DWORD change(DWORD flags, PIN_ID authenticating, const Bytes& current, PIN_ID target, const std::string& fresh,
                 DWORD* tries = nullptr)
    {
        Bytes c = current, n = bytesOf(fresh);
        DWORD ignored = 0;
        return m_cd.pfnCardChangeAuthenticatorEx(&m_cd, flags, authenticating, c.data(), static_cast<DWORD>(c.size()),
                                                 target, n.data(), static_cast<DWORD>(n.size()), 0,
                                                 tries ? tries : &ignored);
    }
    // Asks the card for a new challenge on each call. After a failure the pointer is still null,
    // the length is then taken as 0 and the result is empty, which the callers' size checks on the
    // answer catch.
    Bytes challenge()
    {
        PBYTE data = nullptr;
        DWORD size = 0;
        EXPECT_EQ(m_cd.pfnCardGetChallengeEx(&m_cd, kAdmin, &data, &size, 0), SCARD_S_SUCCESS);
        Bytes out(data, data + (data ? size : 0));
        hostFree(data);
        return out;
    }

    /// The public key of a container as the card reports it (CardGetContainerInfo), written as `name`.pem.
    void writeReportedPublicKey(BYTE container, const std::string& name);
    // Uses up the three tries with a wrong PIN, then shows that the right one is refused as well.
    // It also works after the PIN was changed: at zero tries the card answers "blocked" whatever
    // value it is given.
    void blockUserPin()
    {
        DWORD tries = 0;
        for (int i = 0; i < 3; ++i) verify(kUser, "000000", &tries);
        ASSERT_EQ(verify(kUser, kUserPin, &tries), SCARD_W_CHV_BLOCKED);
    }

    // Both objects belong to the list in SetUp and are not deleted here. Tests use m_card to act
    // on the card behind the library's back, for example to reset it.
    cardsim::SimCard* m_card = nullptr;
    cardsim::SimPcsc* m_pcsc = nullptr;
    BYTE m_atr[36] = {};
    DWORD m_atrLength = 0;
    CARD_DATA m_cd{};
    // The server side of a key agreement. It stays empty in most fixtures, and m_serverAcquired
    // tells TearDown whether there is a context to delete.
    CARD_DATA m_server{};
    bool m_acquired = false;
    bool m_serverAcquired = false;
    bool m_deviceAuth = false;  // the card of device authentication (set before SetUp)
};

/// A PEM public key from the RSA blob of the card object (PUBLICKEYSTRUC, RSAPUBKEY, modulus in little-endian
/// order) or its ECC blob (BCRYPT_ECCKEY_BLOB: magic, coordinate length, X, Y), read here field by field.
std::string pemOfBlob(const Bytes& blob, std::string& modulusHex, std::string& pointHex)
{
    // Reads a little-endian number: 20 00 00 00 gives 32. The top byte is widened to unsigned
    // before the shift, because a byte of 80 or more would otherwise be shifted into the sign of
    // an int. It checks no bounds, so each branch tests the blob's size first.
    auto le32 = [&](size_t at) {
        return blob[at] | (blob[at + 1] << 8) | (blob[at + 2] << 16) | (static_cast<uint32_t>(blob[at + 3]) << 24);
    };
    EVP_PKEY* key = nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    EVP_PKEY_CTX* fromData = nullptr;
    // The layout is an 8-byte PUBLICKEYSTRUC, then the magic at 8, the bit length at 12, the
    // exponent at 16 and the modulus from 20 on. A 2048-bit key has 256 modulus bytes, so its blob
    // has at least 276.
    if (blob.size() > 20 && std::memcmp(blob.data() + 8, "RSA1", 4) == 0) {
        const uint32_t bits = le32(12);
        if (blob.size() < 20 + bits / 8) return {};
        Bytes modulus(blob.begin() + 20, blob.begin() + 20 + bits / 8);
        // BN_bin2bn reads the most significant byte first, and the blob has it last. The hex text
        // is made from the turned bytes too, to match the order in expected.json.
        std::reverse(modulus.begin(), modulus.end());
        modulusHex = hexOf(modulus);
        BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
        BIGNUM* e = BN_new();
        BN_set_word(e, le32(16));
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
        // The builder refers to the pushed numbers until this call copies them into the parameter
        // array, so n and e may be freed only after it.
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        fromData = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY_fromdata_init(fromData);
        EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params);
        OSSL_PARAM_free(params);
        BN_free(n);
        BN_free(e);
    } else if (blob.size() == 8 + 64 && le32(4) == 32) {
        // 04 marks an uncompressed point. X and Y follow in the blob's own order, most significant
        // byte first, so nothing is reversed here; the point has 1 + 32 + 32 = 65 bytes.
        Bytes point = {0x04};
        point.insert(point.end(), blob.begin() + 8, blob.end());
        pointHex = hexOf(point);
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        fromData = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
        EVP_PKEY_fromdata_init(fromData);
        EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params);
        OSSL_PARAM_free(params);
    }
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX_free(fromData);
    // The key is still null when the blob was of neither kind or OpenSSL refused the values. The
    // empty text tells the caller so. The two hex strings are each filled only by their own branch
    // and thus also tell which kind of key it was.
    if (!key) return {};
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    // The pointer leads into the memory BIO's own buffer, so the text is copied out before the BIO
    // is freed.
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

void CardModelTest::writeReportedPublicKey(BYTE container, const std::string& name)
{
    CONTAINER_INFO info{};
    info.dwVersion = 1;
    ASSERT_EQ(m_cd.pfnCardGetContainerInfo(&m_cd, container, 0, &info), SCARD_S_SUCCESS);
    Bytes blob;
    // A container reports its key as a key-exchange key or as a signature key, and the other
    // pointer stays null. If both were set, the signature key would be the one written, as it is
    // assigned last.
    if (info.pbKeyExPublicKey) blob.assign(info.pbKeyExPublicKey, info.pbKeyExPublicKey + info.cbKeyExPublicKey);
    if (info.pbSigPublicKey) blob.assign(info.pbSigPublicKey, info.pbSigPublicKey + info.cbSigPublicKey);
    hostFree(info.pbKeyExPublicKey);
    hostFree(info.pbSigPublicKey);
    std::string modulus, point;
    const std::string pem = pemOfBlob(blob, modulus, point);
    ASSERT_FALSE(pem.empty()) << "no public key in the blob of container " << int(container);
    // The card's keys are personalise.py's: the RSA modulus and the ECDSA key's point it wrote down.
    if (!modulus.empty()) {
        EXPECT_EQ(modulus, expectedCard().value("modulus", ""));
    }
    // The recorded point belongs to the ECDSA key in container 1. The ECDH key in container 2 has
    // a point as well, but another one, so the test goes by the container and not by the kind of
    // blob.
    if (container == 1) {
        EXPECT_EQ(point, expectedCard().value("ecPoint", ""));
    }
    std::ofstream(path(name + ".pem")) << pem;
}

// ---- PINs ----

TEST_F(CardModelTest, PinVerificationCountsDownOnTheCardAndBlocks)
{
    struct Step
    {
        const char* what;
        PIN_ID pinId;
        const char* pin;
        DWORD rc;
        DWORD tries;  // after a wrong or blocked PIN
        bool verifiedAfter;
    };
    // The order of the steps is part of the test, since all run on one card. The user PIN's tries
    // go 3, 2, back to 3 with the right PIN, then 2, 1 and 0. The signature PIN's steps stand in
    // between to show that neither counter moves the other.
    const Step steps[] = {
        {"a wrong user PIN", kUser, "000000", SCARD_W_WRONG_CHV, 2, false},
        {"the user PIN, padded to its stored length by the card object", kUser, kUserPin, SCARD_S_SUCCESS, 0, true},
        {"wrong again: the right PIN gave the tries back", kUser, "999999", SCARD_W_WRONG_CHV, 2, false},
        {"the signature PIN counts for itself", kSignature, "111111", SCARD_W_WRONG_CHV, 2, false},
        {"the signature PIN", kSignature, kSignaturePin, SCARD_S_SUCCESS, 0, true},
        {"the user PIN's second wrong try", kUser, "999999", SCARD_W_WRONG_CHV, 1, false},
        {"the user PIN's last try", kUser, "999999", SCARD_W_CHV_BLOCKED, 0, false},
        {"blocked stays blocked with the right PIN", kUser, kUserPin, SCARD_W_CHV_BLOCKED, 0, false},
        {"the signature PIN is not blocked with it", kSignature, kSignaturePin, SCARD_S_SUCCESS, 0, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // 77 is a count no step expects, so an entry point that leaves the count unwritten shows
        // up.
        DWORD tries = 77;
        EXPECT_EQ(verify(s.pinId, s.pin, &tries), s.rc);
        if (s.rc != SCARD_S_SUCCESS) {
            EXPECT_EQ(tries, s.tries);
        }
        // The mark must also go away again: in the third step a wrong PIN follows a successful
        // verification, and the context may no longer count the PIN as verified.
        EXPECT_EQ(verified(s.pinId), s.verifiedAfter);
    }
}

TEST_F(CardModelTest, VerificationByRoleAndDeauthenticationReachTheCard)
{
    std::string pin = kUserPin, wrong = "000000";
    DWORD tries = 0;
    // The role name "user" must lead to the PIN with id 1. That is what the checks of
    // verified(kUser) after the next calls show.
    EXPECT_EQ(m_cd.pfnCardAuthenticatePin(&m_cd, kUserName, reinterpret_cast<PBYTE>(wrong.data()), 6, &tries),
              SCARD_W_WRONG_CHV);
    EXPECT_EQ(tries, 2u);
    ASSERT_EQ(m_cd.pfnCardAuthenticatePin(&m_cd, kUserName, reinterpret_cast<PBYTE>(pin.data()), 6, &tries),
              SCARD_S_SUCCESS);
    EXPECT_TRUE(verified(kUser));
    ASSERT_EQ(m_cd.pfnCardDeauthenticate(&m_cd, kUserName, 0), SCARD_S_SUCCESS);
    EXPECT_FALSE(verified(kUser));
    // The card itself dropped the verification: with the context's mark forced back, the card still refuses to
    // sign.
    ctx()->m_abAuthenticated[kUser] = 1;
    // 32 bytes are the right length for SHA-256. With another length the entry point would refuse
    // the argument by itself, and the card's refusal would not be seen.
    Bytes hash(32, 0x11);
    CARD_SIGNING_INFO info{};
    info.dwVersion = 2;
    info.bContainerIndex = 0;
    info.dwKeySpec = AT_KEYEXCHANGE;
    info.aiHashAlg = kSha256;
    info.pbData = hash.data();
    info.cbData = 32;
    EXPECT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_W_SECURITY_VIOLATION);
    EXPECT_EQ(info.pbSignedData, nullptr);
    hostFree(info.pbSignedData);
}

TEST_F(CardModelTest, ChangeAndUnblockByPinIdAreTheCardsNewPins)
{
    struct Step
    {
        const char* what;
        DWORD flags;
        PIN_ID authenticating;
        std::string current;
        PIN_ID target;
        std::string fresh;
        DWORD rc;
        DWORD tries;
    };
    // Each step builds on the one before. The third finds 2 tries left, not 1, so the successful
    // change gave back the try the first step used up. The PUK has a counter of its own, which is
    // why its first wrong value also leaves 2.
    const Step steps[] = {
        {"change with a wrong current PIN", PIN_CHANGE_FLAG_CHANGEPIN, kUser, "000000", kUser, "975318",
         SCARD_W_WRONG_CHV, 2},
        {"change with the current PIN", PIN_CHANGE_FLAG_CHANGEPIN, kUser, kUserPin, kUser, "975318", SCARD_S_SUCCESS,
         0},
        {"the old PIN is gone", PIN_CHANGE_FLAG_CHANGEPIN, kUser, kUserPin, kUser, "246802", SCARD_W_WRONG_CHV, 2},
        {"unblock with a wrong PUK", PIN_CHANGE_FLAG_UNBLOCK, kPuk, "87654321", kUser, "246802", SCARD_W_WRONG_CHV, 2},
        {"unblock with the PUK", PIN_CHANGE_FLAG_UNBLOCK, kPuk, kPukValue, kUser, "246802", SCARD_S_SUCCESS, 0},
        {"the signature PIN changed with itself", PIN_CHANGE_FLAG_CHANGEPIN, kSignature, kSignaturePin, kSignature,
         "864209", SCARD_S_SUCCESS, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        DWORD tries = 77;
        EXPECT_EQ(change(s.flags, s.authenticating, bytesOf(s.current), s.target, s.fresh, &tries), s.rc);
        if (s.rc != SCARD_S_SUCCESS) {
            EXPECT_EQ(tries, s.tries);
        }
    }
    // What the card now holds.
    DWORD tries = 0;
    EXPECT_EQ(verify(kUser, "975318", &tries), SCARD_W_WRONG_CHV) << "the unblock replaced the changed PIN";
    EXPECT_EQ(verify(kUser, "246802"), SCARD_S_SUCCESS);
    EXPECT_EQ(verify(kSignature, kSignaturePin), SCARD_W_WRONG_CHV);
    EXPECT_EQ(verify(kSignature, "864209"), SCARD_S_SUCCESS);
}

TEST_F(CardModelTest, ABlockedPinIsUnblockedByPukByRoleAndByTheAdministratorsAnswer)
{
    blockUserPin();
    std::string puk = kPukValue, fresh = "246802";
    // The last argument says what the authenticating data is: here the PUK, in the calls further
    // down the answer to a challenge. The new PIN follows with its own length, and the unblock
    // sets it and gives the tries back in one call.
    EXPECT_EQ(m_cd.pfnCardUnblockPin(&m_cd, kUserName, reinterpret_cast<PBYTE>(puk.data()), 8,
                                     reinterpret_cast<PBYTE>(fresh.data()), 6, 0, CARD_AUTHENTICATE_PIN_PIN),
              SCARD_S_SUCCESS);
    EXPECT_EQ(verify(kUser, fresh), SCARD_S_SUCCESS);

    // The user PIN is no longer kUserPin at this point. The helper still works, because its last
    // check expects "blocked", which does not depend on the value.
    blockUserPin();
    // The administrator: a wrong answer counts on the card, the right one to a fresh challenge unblocks.
    Bytes wrong(8, 0x55);
    // The bytes are not needed, the call is: it leaves the card with a challenge outstanding, so
    // that the answer after it is refused for being wrong and not for want of a challenge.
    challenge();
    std::string other = "357913";
    EXPECT_EQ(m_cd.pfnCardUnblockPin(&m_cd, kUserName, wrong.data(), 8, reinterpret_cast<PBYTE>(other.data()), 6, 0,
                                     CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE),
              SCARD_W_WRONG_CHV);
    Bytes answer = adminAnswer(challenge());
    ASSERT_EQ(answer.size(), 8u);
    EXPECT_EQ(m_cd.pfnCardUnblockPin(&m_cd, kUserName, answer.data(), 8, reinterpret_cast<PBYTE>(other.data()), 6, 0,
                                     CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE),
              SCARD_S_SUCCESS);
    EXPECT_EQ(verify(kUser, other), SCARD_S_SUCCESS);
}

TEST_F(CardModelTest, AdministratorAnswersAChallengeOfTheCardOnce)
{
    // Goes both ways an administrator can answer: by PIN id, where the answer travels as the PIN
    // data of CardAuthenticateEx, and through CardAuthenticateChallenge. Each attempt that should
    // succeed needs a challenge of its own.
    DWORD tries = 0;
    Bytes answer = adminAnswer(challenge());
    ASSERT_EQ(answer.size(), 8u);
    EXPECT_EQ(m_cd.pfnCardAuthenticateEx(&m_cd, kAdmin, 0, answer.data(), 8, nullptr, nullptr, &tries),
              SCARD_S_SUCCESS);
    EXPECT_TRUE(verified(kAdmin));
    EXPECT_EQ(m_cd.pfnCardAuthenticateEx(&m_cd, kAdmin, 0, answer.data(), 8, nullptr, nullptr, &tries),
              SCARD_W_WRONG_CHV)
        << "the challenge was used up";
    // By role, against a fresh challenge: a wrong answer counts on the card.
    challenge();
    Bytes wrong(8, 0x55);
    EXPECT_EQ(m_cd.pfnCardAuthenticateChallenge(&m_cd, wrong.data(), 8, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(tries, 0xFFFFFFFFu) << "the card answers 63 00, without a count: unknown, not 255 tries";
    answer = adminAnswer(challenge());
    EXPECT_EQ(m_cd.pfnCardAuthenticateChallenge(&m_cd, answer.data(), 8, &tries), SCARD_S_SUCCESS);
}

// ---- containers ----

TEST_F(CardModelTest, ContainerMapFileShowsEachCreationAndDeletionInTheSameContext)
{
    char mscp[] = "mscp", cmapfile[] = "cmapfile";
    // Asks the same context for the file again on each call. If the context handed out a map it
    // had kept from before a creation or deletion, the later reads would show the old state.
    auto readMap = [&] {
        PBYTE data = nullptr;
        DWORD size = 0;
        EXPECT_EQ(m_cd.pfnCardReadFile(&m_cd, mscp, cmapfile, 0, &data, &size), SCARD_S_SUCCESS);
        Bytes out(data, data + (data ? size : 0));
        hostFree(data);
        return out;
    };
    // The size of a CONTAINER_MAP_RECORD: a name of 40 WCHARs (80 bytes), a flags byte at 80, a
    // reserved byte, and two 16-bit key sizes at 82 (signature) and 84 (key exchange).
    constexpr size_t kRecord = 86;
    // Bit 0 of the flags marks a container in use. A record beyond the end of the file counts as
    // not valid, which ends the search below at the latest there: with three used records, 258
    // bytes, index 3 would need 344 and is taken as free.
    auto valid = [&](const Bytes& map, size_t index) {
        return map.size() >= (index + 1) * kRecord && (map[index * kRecord + 80] & 1) != 0;
    };
    const Bytes before = readMap();
    ASSERT_EQ(before.size() % kRecord, 0u);
    size_t index = 0;
    while (valid(before, index)) ++index;
    // The entry points take the index as a BYTE, so a larger value would be cut by the casts below
    // and name another container.
    ASSERT_LT(index, 255u);
    ASSERT_EQ(verify(kUser, kUserPin), SCARD_S_SUCCESS);
    ASSERT_EQ(m_cd.pfnCardCreateContainer(&m_cd, static_cast<BYTE>(index), CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDSA_P256,
                                          256, nullptr),
              SCARD_S_SUCCESS);
    const Bytes created = readMap();
    EXPECT_TRUE(valid(created, index)) << "the second read shows the new container " << index;
    // The expectation above does not stop the test when it fails, so the length is checked again
    // before the record is read.
    if (created.size() >= (index + 1) * kRecord) {
        const size_t at = index * kRecord;
        // The size is stored low byte first: 00 01 reads as 256.
        EXPECT_EQ(created[at + 82] | created[at + 83] << 8, 256) << "its signature key of 256 bits";
    }
    for (size_t i = 0; i < index; ++i) EXPECT_TRUE(valid(created, i)) << "container " << i << " is still there";
    ASSERT_EQ(m_cd.pfnCardDeleteContainer(&m_cd, static_cast<BYTE>(index), 0), SCARD_S_SUCCESS);
    const Bytes deleted = readMap();
    // A file that became shorter passes as well as one whose record lost its valid bit, since
    // valid() is false for both.
    EXPECT_FALSE(valid(deleted, index)) << "the third read shows the container gone";
    for (size_t i = 0; i < index; ++i) EXPECT_TRUE(valid(deleted, i)) << "container " << i << " is still there";
}

// ---- session PINs (PIN authentication mode 2) ----

class CardModelSessionPinTest : public CardModelTest
{
protected:
    void SetUp() override
    {
        // The base SetUp writes mode 0, so mode 2 has to be set after it. The context is already
        // acquired by then, which means the library must take the mode up in a running context.
        CardModelTest::SetUp();
        setDword(kPolicyKey, L"PinAuthenticationMode", 2);
    }
    // Verifies the PIN and returns a copy of the session PIN blob, with the host's buffer freed at
    // once. A refused PIN leaves the pointer null, so the result is empty and the reason is in
    // `rc`.
    Bytes generate(PIN_ID pinId, const std::string& pin, DWORD* rc = nullptr, DWORD* tries = nullptr)
    {
        Bytes p = bytesOf(pin);
        PBYTE blob = nullptr;
        DWORD size = 0, ignored = 0;
        const DWORD r =
            m_cd.pfnCardAuthenticateEx(&m_cd, pinId, kGenerateSessionPin, p.data(), static_cast<DWORD>(p.size()), &blob,
                                       &size, tries ? tries : &ignored);
        if (rc) *rc = r;
        Bytes out(blob, blob + (blob ? size : 0));
        hostFree(blob);
        return out;
    }
    // Takes the blob by value, because the entry point wants mutable bytes and the tests present
    // the same blob several times.
    DWORD present(Bytes blob, PIN_ID pinId = kUser)
    {
        DWORD tries = 0;
        return m_cd.pfnCardAuthenticateEx(&m_cd, pinId, kSessionPin, blob.data(), static_cast<DWORD>(blob.size()),
                                          nullptr, nullptr, &tries);
    }
};

TEST_F(CardModelSessionPinTest, IssuedAfterTheCardsVerificationAndHonouredWhileTheCardHoldsIt)
{
    DWORD rc = 0, tries = 0;
    EXPECT_TRUE(generate(kUser, "000000", &rc, &tries).empty());
    EXPECT_EQ(rc, SCARD_W_WRONG_CHV);
    EXPECT_EQ(tries, 2u) << "the card counted the wrong PIN";
    const Bytes blob = generate(kUser, kUserPin, &rc);
    ASSERT_EQ(rc, SCARD_S_SUCCESS);
    ASSERT_GE(blob.size(), 48u);
    Bytes altered = blob;
    // Flips a single bit in the middle. The size check above makes sure that the index exists.
    altered[20] ^= 1;
    struct Case
    {
        const char* what;
        Bytes blob;
        PIN_ID pinId;
        DWORD rc;
    };
    // The issued blob comes first and last: the refused ones in between must neither withdraw the
    // session PIN nor use it up. "For another PIN" shows that a blob is tied to the PIN id it was
    // issued for.
    const Case cases[] = {
        {"as issued", blob, kUser, SCARD_S_SUCCESS},
        {"a bit flipped", altered, kUser, SCARD_W_WRONG_CHV},
        {"cut by a byte", Bytes(blob.begin(), blob.end() - 1), kUser, SCARD_W_WRONG_CHV},
        {"for another PIN", blob, kSignature, SCARD_W_WRONG_CHV},
        {"as issued, again", blob, kUser, SCARD_S_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(present(c.blob, c.pinId), c.rc);
    }
    // A reset of the card clears its security state: the blob alone verifies nothing.
    m_card->reset();
    EXPECT_EQ(present(blob), SCARD_W_WRONG_CHV);
    EXPECT_FALSE(verified(kUser));
    // Once the PIN is verified in the ordinary way, the blob from before the reset counts again:
    // it is bound to the PIN being verified on the card, not to the one verification that issued
    // it.
    ASSERT_EQ(verify(kUser, kUserPin), SCARD_S_SUCCESS);
    EXPECT_EQ(present(blob), SCARD_S_SUCCESS) << "the card holds the verification again";
    // The Ex call takes a set of PINs with one bit for each id, so id 1 is the value 2.
    ASSERT_EQ(m_cd.pfnCardDeauthenticateEx(&m_cd, 1u << kUser, 0), SCARD_S_SUCCESS);
    EXPECT_EQ(present(blob), SCARD_W_WRONG_CHV) << "deauthentication withdraws the session PIN";
}

TEST_F(CardModelSessionPinTest, ABlockedPinHasNoSessionPin)
{
    blockUserPin();
    DWORD rc = 0;
    EXPECT_TRUE(generate(kUser, kUserPin, &rc).empty());
    EXPECT_EQ(rc, SCARD_W_CHV_BLOCKED);
    // No blob and no place for the count are passed. The expected code is still the one for a
    // blocked PIN, not one for a bad argument.
    EXPECT_EQ(m_cd.pfnCardAuthenticateEx(&m_cd, kUser, kSessionPin, nullptr, 0, nullptr, nullptr, nullptr),
              SCARD_W_CHV_BLOCKED)
        << "the card's tries tell a blocked PIN";
}

// ---- keys, checked by openssl ----

class CardModelKeyTest : public CardModelTest
{
protected:
    void SetUp() override
    {
        CardModelTest::SetUp();
        // An assertion that fails in the base SetUp returns from that function alone. Without this
        // check the key files would be asked from a context that was never acquired.
        if (HasFatalFailure()) return;
        // Writes rsa.pem, ecdsa.pem and ecdh.pem, which the openssl commands of the tests name.
        // They come from the card's own report, so a signature that verifies also proves that the
        // reported key is the right one.
        writeReportedPublicKey(0, "rsa");
        writeReportedPublicKey(1, "ecdsa");
        writeReportedPublicKey(2, "ecdh");
    }
    // Signs with one container's key and copies the result out of the host's buffer. `data` is
    // taken by value since the structure holds a mutable pointer. When the call is refused, the
    // signature ends up empty, even if the caller's vector held an earlier one.
    DWORD sign(BYTE container, DWORD keySpec, ALG_ID hash, Bytes data, Bytes& signature, DWORD flags = 0,
               DWORD padding = 0, void* paddingInfo = nullptr)
    {
        CARD_SIGNING_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = container;
        info.dwKeySpec = keySpec;
        info.dwSigningFlags = flags;
        info.aiHashAlg = hash;
        info.pbData = data.data();
        info.cbData = static_cast<DWORD>(data.size());
        info.dwPaddingType = padding;
        info.pPaddingInfo = paddingInfo;
        const DWORD rc = m_cd.pfnCardSignData(&m_cd, &info);
        signature.assign(info.pbSignedData, info.pbSignedData + (info.pbSignedData ? info.cbSignedData : 0));
        hostFree(info.pbSignedData);
        return rc;
    }
    // The plaintext comes back in `buffer` itself, over the ciphertext. `length` is the size the
    // call leaves in the structure: that of the plaintext after a success, and the input's size
    // when the call changes nothing.
    DWORD decrypt(Bytes& buffer, DWORD padding, void* paddingInfo, DWORD& length, BYTE container = 0,
                  DWORD keySpec = AT_KEYEXCHANGE)
    {
        CARD_RSA_DECRYPT_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = container;
        info.dwKeySpec = keySpec;
        info.pbData = buffer.data();
        info.cbData = static_cast<DWORD>(buffer.size());
        info.dwPaddingType = padding;
        info.pPaddingInfo = paddingInfo;
        const DWORD rc = m_cd.pfnCardRSADecrypt(&m_cd, &info);
        length = info.cbData;
        return rc;
    }
};

Bytes digestOf(const EVP_MD* md, const std::string& text)
{
    Bytes out(EVP_MD_size(md));
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &n, md, nullptr);
    return out;
}

/// The DER ECDSA-Sig-Value of a raw r || s.
Bytes derOfRaw(const Bytes& raw)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    const int half = static_cast<int>(raw.size() / 2);
    // The first half is r and the second s; 64 bytes split into 32 and 32. ECDSA_SIG_set0 takes
    // over both numbers, so they are freed with the signature and must not be freed here.
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), half, nullptr), BN_bin2bn(raw.data() + half, half, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

TEST_F(CardModelKeyTest, SignaturesOfEachKeyVerifyWithThePublicKeyTheCardReports)
{
    WCHAR sha256Name[] = {'S', 'H', 'A', '2', '5', '6', 0};
    // The salt of 32 bytes is as long as a SHA-256 digest and must equal the rsa_pss_saltlen given
    // to openssl. The structure points at sha256Name, so both stay alive for the whole test.
    BCRYPT_PSS_PADDING_INFO pss{sha256Name, 32};
    struct Case
    {
        const char* what;
        BYTE container;
        DWORD keySpec;
        PIN_ID pinId;
        const char* pin;
        const EVP_MD* md;
        ALG_ID alg;
        DWORD flags, padding;
        void* paddingInfo;
        size_t size;
        std::string opensslOptions;
    };
    const Case cases[] = {
        {"RSA PKCS #1 v1.5 over SHA-256", 0, AT_KEYEXCHANGE, kUser, kUserPin, EVP_sha256(), kSha256, 0, 0, nullptr, 256,
         "-pkeyopt digest:sha256"},
        {"RSA PKCS #1 v1.5 over SHA-1", 0, AT_KEYEXCHANGE, kUser, kUserPin, EVP_sha1(), kSha1, 0, 0, nullptr, 256,
         "-pkeyopt digest:sha1"},
        {"RSA PSS over SHA-256", 0, AT_KEYEXCHANGE, kUser, kUserPin, EVP_sha256(), kSha256,
         CARD_PADDING_INFO_PRESENT | CRYPT_NOHASHOID, CARD_PADDING_PSS, &pss, 256,
         "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32"},
        {"ECDSA P-256 under the signature PIN", 1, AT_ECDSA_P256, kSignature, kSignaturePin, EVP_sha256(), kSha256, 0,
         0, nullptr, 64, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The name of the case goes into the text, so each has a hash of its own and a signature
        // left over from an earlier case cannot pass for the new one.
        const Bytes hash = digestOf(c.md, std::string("a document for ") + c.what);
        Bytes signature;
        EXPECT_EQ(sign(c.container, c.keySpec, c.alg, hash, signature, c.flags, c.padding, c.paddingInfo),
                  SCARD_W_SECURITY_VIOLATION)
            << "no PIN yet";
        ASSERT_EQ(verify(c.pinId, c.pin), SCARD_S_SUCCESS);
        ASSERT_EQ(sign(c.container, c.keySpec, c.alg, hash, signature, c.flags, c.padding, c.paddingInfo),
                  SCARD_S_SUCCESS);
        ASSERT_EQ(signature.size(), c.size);
        const bool ec = c.keySpec == AT_ECDSA_P256;
        // RSA comes in the host's little-endian order, ECDSA as r || s.
        if (ec)
            signature = derOfRaw(signature);
        else
            std::reverse(signature.begin(), signature.end());
        writeBytes("hash.bin", hash);
        writeBytes("sig.bin", signature);
        const std::string command = std::string("pkeyutl -verify -pubin -inkey ") + (ec ? "ecdsa" : "rsa") +
                                    ".pem -in hash.bin -sigfile sig.bin " + c.opensslOptions;
        EXPECT_TRUE(openssl(command));
        // The counter-check: with one bit of the hash changed the same command must fail.
        // Otherwise a command that accepts anything would let the whole test pass.
        Bytes other = hash;
        other[0] ^= 1;
        writeBytes("hash.bin", other);
        EXPECT_FALSE(openssl(command)) << "openssl took the signature for another hash";
        // Bits 0 to 7 cover every PIN of the card. The next case expects to be refused before its
        // PIN, so nothing verified may be carried over.
        ASSERT_EQ(m_cd.pfnCardDeauthenticateEx(&m_cd, 0xFF, 0), SCARD_S_SUCCESS);
    }
}

TEST_F(CardModelKeyTest, OpensslCiphertextsDecryptOnTheCard)
{
    const std::string text = "plaintext-secret-0042";
    writeBytes("plain.bin", bytesOf(text));
    // A raw block of the modulus's length. The leading zero keeps its value below the modulus,
    // without which RSA cannot take it. The 21 characters of the text fill the bytes from 235 to
    // 255, and the rest is 5A.
    Bytes block(256, 0x5A);
    block[0] = 0;
    std::copy(text.begin(), text.end(), block.end() - static_cast<std::ptrdiff_t>(text.size()));
    writeBytes("block.bin", block);
    WCHAR sha256Name[] = {'S', 'H', 'A', '2', '5', '6', 0};
    BCRYPT_OAEP_PADDING_INFO oaep{sha256Name, nullptr, 0};
    // The host's unpadding of a block without padding hands the block back.
    m_cd.pfnCspUnpadData = [](PCARD_RSA_DECRYPT_INFO info, DWORD* n, PBYTE* out) -> DWORD {
        *out = static_cast<PBYTE>(hostAlloc(info->cbData));
        std::memcpy(*out, info->pbData, info->cbData);
        *n = info->cbData;
        return 0;
    };
    struct Case
    {
        const char* what;
        std::string options, input;
        DWORD padding;
        void* info;
        Bytes expected;
    };
    // The SHA-1 row passes no padding information and gives openssl no digest: SHA-1 is what
    // openssl takes for OAEP by default, and the card object has to come to the same choice by
    // itself.
    const Case cases[] = {
        {"PKCS #1 v1.5", "", "plain.bin", CARD_PADDING_PKCS1, nullptr, bytesOf(text)},
        {"OAEP with SHA-256", "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256",
         "plain.bin", CARD_PADDING_OAEP, &oaep, bytesOf(text)},
        {"OAEP with SHA-1", "-pkeyopt rsa_padding_mode:oaep", "plain.bin", CARD_PADDING_OAEP, nullptr, bytesOf(text)},
        {"no padding", "-pkeyopt rsa_padding_mode:none", "block.bin", CARD_PADDING_NONE, nullptr, block},
    };
    ASSERT_EQ(verify(kUser, kUserPin), SCARD_S_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(openssl("pkeyutl -encrypt -pubin -inkey rsa.pem -in " + c.input + " -out ct.bin " + c.options));
        Bytes buffer = readBytes("ct.bin");
        ASSERT_EQ(buffer.size(), 256u);
        // The host's order has the least significant byte first, openssl's the most significant.
        // So the ciphertext is turned before the call, and the plaintext is turned back after it.
        std::reverse(buffer.begin(), buffer.end());
        DWORD length = 0;
        ASSERT_EQ(decrypt(buffer, c.padding, c.info, length), SCARD_S_SUCCESS);
        // Checked before the length is used as an end of the range, since a larger one would read
        // beyond the buffer.
        ASSERT_LE(length, buffer.size());
        Bytes plain(buffer.begin(), buffer.begin() + length);
        std::reverse(plain.begin(), plain.end());
        EXPECT_EQ(plain, c.expected);
    }
}

TEST_F(CardModelKeyTest, EcdhDerivationsEqualOpenssl)
{
    // The other party is a key pair made by openssl. From its private key and the card's reported
    // public key openssl computes z; the card computes the same value from its private key and the
    // peer's public one. z itself never comes back from the card, so the two are compared through
    // the derived keys.
    ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out peer.pem"));
    ASSERT_TRUE(openssl("pkey -in peer.pem -pubout -outform DER -out peer.der"));
    ASSERT_TRUE(openssl("pkeyutl -derive -inkey peer.pem -peerkey ecdh.pem -out z.bin"));
    const Bytes z = readBytes("z.bin"), spki = readBytes("peer.der");
    ASSERT_EQ(z.size(), 32u);
    Bytes blob = {0x45, 0x43, 0x4B, 0x31, 32, 0, 0, 0};  // BCRYPT_ECDH_PUBLIC_P256_MAGIC, 32-byte coordinates
    // In the DER form of a P-256 public key the uncompressed point stands last, so the final 64
    // bytes are X and Y, in the order the blob wants.
    blob.insert(blob.end(), spki.end() - 64, spki.end());
    CARD_DH_AGREEMENT_INFO agreement{};
    agreement.dwVersion = 2;
    agreement.bContainerIndex = 2;
    agreement.dwPublicKey = static_cast<DWORD>(blob.size());
    agreement.pbPublicKey = blob.data();
    EXPECT_EQ(m_cd.pfnCardConstructDHAgreement(&m_cd, &agreement), SCARD_W_SECURITY_VIOLATION) << "no PIN yet";
    ASSERT_EQ(verify(kUser, kUserPin), SCARD_S_SUCCESS);
    ASSERT_EQ(m_cd.pfnCardConstructDHAgreement(&m_cd, &agreement), SCARD_S_SUCCESS);

    // The hash name as a parameter holds raw bytes: UTF-16 with the low byte first and a
    // terminator, 14 bytes in all.
    Bytes sha256Name = {'S', 0, 'H', 0, 'A', 0, '2', 0, '5', 0, '6', 0, 0, 0};
    Bytes key = {0x0B, 0x0B, 0x0B, 0x0B}, label = bytesOf("master"), seed(32, 0x33), algorithm = {0xAA},
          partyU = {0xBB, 0xBC}, partyV = {0xCC};
    // The host passes label and seed as two parameters, while openssl's TLS1-PRF takes them as one
    // seed. Joined in this order they make 6 + 32 = 38 bytes.
    const Bytes labelSeed = [&] {
        Bytes b = label;
        b.insert(b.end(), seed.begin(), seed.end());
        return b;
    }();
    // Stores a pointer to the bytes and no copy, so the vectors passed in must outlive the
    // derivations. That is why they are named variables; the parameter takes a reference to them.
    auto buffer = [](ULONG type, Bytes& bytes) {
        return BCryptBuffer{static_cast<ULONG>(bytes.size()), type, bytes.data()};
    };
    struct Case
    {
        const char* kdf;
        std::vector<BCryptBuffer> parameters;
        DWORD flags;
        std::string opensslCommand;  // its output in expect.bin
    };
    // The first row names no hash, and the expected value shows that SHA-1 is then used. For the
    // concatenation KDF openssl gets the three values joined as one info: AA, BB BC and CC give
    // aabbbccc.
    const Case cases[] = {
        {"HASH", {}, 0, "dgst -sha1 -binary -out expect.bin z.bin"},
        {"HMAC",
         {buffer(0, sha256Name), buffer(3, key)},
         0,
         "mac -digest SHA256 -macopt hexkey:0b0b0b0b -in z.bin -binary -out expect.bin HMAC"},
        {"TLS_PRF",
         {buffer(4, label), buffer(5, seed)},
         0,
         "kdf -keylen 48 -kdfopt digest:MD5-SHA1 -kdfopt hexsecret:" + hexOf(z) +
             " -kdfopt hexseed:" + hexOf(labelSeed) + " -binary -out expect.bin TLS1-PRF"},
        {"SP800_56A_CONCAT",
         {buffer(8, algorithm), buffer(9, partyU), buffer(10, partyV)},
         0,
         "kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + hexOf(z) +
             " -kdfopt hexinfo:aabbbccc -binary -out expect.bin SSKDF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kdf);
        // The cases are const and the descriptor needs a pointer to mutable buffers, so the list
        // is copied. The copies still point at the same bytes.
        std::vector<BCryptBuffer> parameters = c.parameters;
        BCryptBufferDesc list{0, static_cast<ULONG>(parameters.size()), parameters.data()};
        std::vector<WCHAR> name(c.kdf, c.kdf + std::strlen(c.kdf) + 1);
        CARD_DERIVE_KEY info{};
        info.dwVersion = 1;
        info.dwFlags = c.flags;
        info.pwszKDF = name.data();
        // All four derivations use the one agreement made above, so deriving a key must not use it
        // up. It is destroyed after the loop.
        info.bSecretAgreementIndex = agreement.bSecretAgreementIndex;
        info.pParameterList = parameters.empty() ? nullptr : &list;
        ASSERT_EQ(m_cd.pfnCardDeriveKey(&m_cd, &info), SCARD_S_SUCCESS);
        const Bytes derived(info.pbDerivedKey, info.pbDerivedKey + info.cbDerivedKey);
        hostFree(info.pbDerivedKey);
        ASSERT_TRUE(openssl(c.opensslCommand));
        EXPECT_EQ(derived, readBytes("expect.bin"));
    }
    EXPECT_EQ(m_cd.pfnCardDestroyDHAgreement(&m_cd, agreement.bSecretAgreementIndex, 0), SCARD_S_SUCCESS);
}

TEST_F(CardModelKeyTest, ArgumentsTheCardRefusesEndWithTheirCodes)
{
    // With the user PIN verified, the refusals below cannot be put down to that PIN. The signature
    // PIN is left unverified on purpose, for the second signing case.
    ASSERT_EQ(verify(kUser, kUserPin), SCARD_S_SUCCESS);
    const Bytes hash = digestOf(EVP_sha256(), "x");
    Bytes signature;
    struct SignCase
    {
        const char* what;
        BYTE container;
        DWORD keySpec;
        Bytes data;
        DWORD rc;
    };
    const SignCase signatures[] = {
        {"a container without a key", 5, AT_KEYEXCHANGE, hash, SCARD_E_NO_KEY_CONTAINER},
        {"the ECDSA key, whose signature PIN is not verified", 1, AT_ECDSA_P256, hash, SCARD_W_SECURITY_VIOLATION},
    };
    for (const SignCase& c : signatures) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sign(c.container, c.keySpec, kSha256, c.data, signature), c.rc);
        EXPECT_TRUE(signature.empty());
    }
    struct DecryptCase
    {
        const char* what;
        Bytes input;
        BYTE container;
        DWORD keySpec;
        DWORD rc;
    };
    const DecryptCase decryptions[] = {
        {"a block one byte short of the modulus", Bytes(255, 1), 0, AT_KEYEXCHANGE, SCARD_E_INSUFFICIENT_BUFFER},
        // The card refuses these (6A80): nothing of them comes back.
        {"a block above the modulus", Bytes(256, 0xFF), 0, AT_KEYEXCHANGE, SCARD_E_UNEXPECTED},
        {"a block that is no PKCS #1 encryption", Bytes(256, 0x01), 0, AT_KEYEXCHANGE, SCARD_E_UNEXPECTED},
    };
    for (const DecryptCase& c : decryptions) {
        SCOPED_TRACE(c.what);
        // A copy, because the decryption works in place and the size of the untouched input is
        // compared afterwards.
        Bytes buffer = c.input;
        DWORD length = 0;
        EXPECT_EQ(decrypt(buffer, CARD_PADDING_PKCS1, nullptr, length, c.container, c.keySpec), c.rc);
        EXPECT_EQ(length, c.input.size()) << "the length is left alone";
    }
    // A new PIN the card cannot store, longer than its 8 bytes: refused as a PIN of a length the card does not
    // take (the card object's rule for every PIN of a wrong length), before the card counts a try.
    DWORD tries = 0;
    EXPECT_EQ(change(PIN_CHANGE_FLAG_CHANGEPIN, kUser, bytesOf(kUserPin), kUser, "123456789", &tries),
              SCARD_W_WRONG_CHV);
    EXPECT_EQ(verify(kUser, kUserPin), SCARD_S_SUCCESS) << "the PIN is unchanged";
    EXPECT_EQ(verify(kUser, "123456789", &tries), SCARD_W_WRONG_CHV);
}

// What the card object cannot refuse because it is never asked: a hash of another length than its algorithm's
// (a DigestInfo naming SHA-256 over 20 bytes), the RSA key for a host that named the ECDSA key spec, and an RSA
// decryption on the ECDH key's container, whatever the block's length. The entry points refuse each as an
// argument that does not fit, and nothing is signed.
TEST_F(CardModelKeyTest, ArgumentsOfTheWrongKindAreRefusedBeforeTheCard)
{
    ASSERT_EQ(verify(kUser, kUserPin), SCARD_S_SUCCESS);
    Bytes signature;
    EXPECT_EQ(sign(0, AT_KEYEXCHANGE, kSha256, Bytes(20, 1), signature), SCARD_E_INVALID_PARAMETER);
    EXPECT_TRUE(signature.empty());
    EXPECT_EQ(sign(0, AT_ECDSA_P256, kSha256, Bytes(32, 1), signature), SCARD_E_INVALID_PARAMETER);
    EXPECT_TRUE(signature.empty());
    // 256 is the length of the RSA key's modulus, which would pass a check of the length alone; 32
    // is the length of a P-256 coordinate. Both must be refused for the kind of key.
    for (size_t size : {256u, 32u}) {
        SCOPED_TRACE(size);
        Bytes buffer(size, 0x01);
        DWORD length = 0;
        EXPECT_EQ(decrypt(buffer, CARD_PADDING_PKCS1, nullptr, length, 2, AT_KEYEXCHANGE), SCARD_E_INVALID_PARAMETER);
    }
}

// ---- session keys ----

/// `openssl enc` of one command APDU under an AES-256 key with a zero IV, CBC and PKCS#7 padding.
Bytes opensslEncrypt(const Bytes& key, const Bytes& plain)
{
    // The padding is left to openssl enc: a VERIFY of 5 + 8 = 13 bytes gets three bytes of 03 and
    // becomes one block of 16. When the command fails the result is empty, not the file of an
    // earlier call.
    writeBytes("apdu.bin", plain);
    if (!openssl("enc -aes-256-cbc -K " + hexOf(key) + " -iv " + hexOf(Bytes(16, 0)) + " -in apdu.bin -out apdu.enc"))
        return {};
    return readBytes("apdu.enc");
}

// Enciphers without padding, so the data must be whole blocks of 16 bytes. In ECB mode the
// initialisation vector is not looked at and may be empty, as it is when protectedVerify enciphers
// the counter.
Bytes aes(const Bytes& key, const Bytes& iv, const Bytes& data, bool cbc)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb(), nullptr, key.data(), cbc ? iv.data() : nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptUpdate(c, out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

Bytes cmac8(const Bytes& key, const Bytes& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    // The OSSL_PARAM keeps the pointer and wants mutable characters, so the name is an array and
    // not a literal.
    static char cipher[] = "AES-256-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(c, key.data(), key.size(), params);
    EVP_MAC_update(c, data.data(), data.size());
    Bytes out(16);
    size_t n = 0;
    EVP_MAC_final(c, out.data(), &n, out.size());
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(mac);
    // Secure messaging here carries the first 8 of the 16 bytes of the CMAC.
    out.resize(8);
    return out;
}

/// ISO/IEC 9797-1 padding method 2 to whole AES blocks.
Bytes padded(Bytes b)
{
    // The 80 is added even to data that already fills its blocks, so that the padding can be
    // removed without doubt: 8 bytes become 16, and 16 become 32.
    b.push_back(0x80);
    while (b.size() % 16) b.push_back(0x00);
    return b;
}

/// A VERIFY of the user PIN (padded to 8 with FF) protected by ISO/IEC 7816-4 secure messaging.
Bytes protectedVerify(const Bytes& encKey, const Bytes& macKey, uint8_t counter, const std::string& pin)
{
    // The send sequence counter is a 16-byte block with the count in its last byte. It enters both
    // the initialisation vector and the MAC, so a command made with the wrong count fails on the
    // card, and a command cannot be sent twice.
    Bytes ssc(16, 0);
    ssc[15] = counter;
    Bytes block = bytesOf(pin);
    block.resize(8, 0xFF);
    Bytes cryptogram = {0x01};
    // The vector for the CBC encryption is the counter enciphered under the same key. The 8 PIN
    // bytes are padded to 16, and with the leading 01, which announces that padding, the
    // cryptogram has 17 bytes.
    const Bytes encrypted = aes(encKey, aes(encKey, {}, ssc, false), padded(block), true);
    cryptogram.insert(cryptogram.end(), encrypted.begin(), encrypted.end());
    Bytes do87 = {0x87, static_cast<unsigned char>(cryptogram.size())};
    do87.insert(do87.end(), cryptogram.begin(), cryptogram.end());
    // The MAC covers the counter (16 bytes), the command header padded to a block of its own (16)
    // and the data object (19). These 51 bytes are padded to 64 before the CMAC.
    Bytes macInput = ssc;
    const Bytes header = padded({0x0C, 0x20, 0x00, 0x81});
    macInput.insert(macInput.end(), header.begin(), header.end());
    macInput.insert(macInput.end(), do87.begin(), do87.end());
    const Bytes mac = cmac8(macKey, padded(macInput));
    // The length covers the cryptogram's object, 2 + 17 = 19 bytes, and the MAC's object of 10
    // bytes (tag, length and 8 of MAC), so 29. The header must be the same four bytes that went
    // into the MAC.
    Bytes apdu = {0x0C, 0x20, 0x00, 0x81, static_cast<unsigned char>(do87.size() + 10)};
    apdu.insert(apdu.end(), do87.begin(), do87.end());
    apdu.insert(apdu.end(), {0x8E, 0x08});
    apdu.insert(apdu.end(), mac.begin(), mac.end());
    return apdu;
}

// Adds a second context that has no card and plays the server. The two agree on keys by handing
// each other the byte strings that `shared` returns; after that the server's keys protect commands
// which the card's context passes to the card.
class CardModelSessionKeyTest : public CardModelTest
{
protected:
    void SetUp() override
    {
        CardModelTest::SetUp();
        if (HasFatalFailure()) return;
        m_server = cardData(0, 0);
        ASSERT_EQ(CardAcquireContext(&m_server, CARD_SECURE_KEY_INJECTION_NO_CARD_MODE), SCARD_S_SUCCESS);
        // As with m_acquired, set only once the acquisition succeeded, so that TearDown deletes no
        // context that was never made.
        m_serverAcquired = true;
    }
    // One step of the agreement on one side. An empty input starts it; otherwise the input is what
    // the other side produced last. The output is meant for the other side and stays empty when
    // nothing is left to send.
    static DWORD shared(CARD_DATA& cd, const Bytes& input, Bytes& output, CARD_KEY_HANDLE& handle)
    {
        return getSharedKey(cd, input, output, handle);
    }
    // Looks up the key a handle stands for, so that a test can build protected commands outside
    // the library with the very bytes the context holds.
    static std::optional<SessionKeyEntry> entryOf(CARD_DATA& cd, CARD_KEY_HANDLE handle)
    {
        return sessionKeyEntryOf(cd, handle);
    }
    /// "Authenticate" with the blocks on the card's context; the attempts of the response.
    DWORD authenticate(CARD_KEY_HANDLE handle, const std::vector<Bytes>& blocks, DWORD& attempts)
    {
        return authenticateBlocks(m_cd, handle, blocks, attempts);
    }
};

TEST_F(CardModelSessionKeyTest, MlKemKeyRunsOpensslVerifiesOnTheCard)
{
    setDword(kPolicyKey, L"SessionKeyEstablishmentProtocol", 1);
    Bytes first, ciphertext, none;
    CARD_KEY_HANDLE h = 0, serverHandle = 0, clientHandle = 0;
    // The card's side starts and gives the first value, the server answers it with the ciphertext,
    // and the card's side completes its key from that. Only these byte strings pass between the
    // two contexts.
    ASSERT_EQ(shared(m_cd, {}, first, h), SCARD_S_SUCCESS);
    ASSERT_EQ(shared(m_server, first, ciphertext, serverHandle), SCARD_S_SUCCESS);
    ASSERT_EQ(shared(m_cd, ciphertext, none, clientHandle), SCARD_S_SUCCESS);
    const std::optional<SessionKeyEntry> server = entryOf(m_server, serverHandle);
    ASSERT_TRUE(server);
    // The key is read on the server's side, while the blocks are opened with the client's handle.
    // They can be understood there only if both sides arrived at the same key.
    const Bytes key(server->key.begin(), server->key.end());
    ASSERT_EQ(key.size(), 32u);

    // The VERIFY of the user PIN as the card stores it, padded to 8 bytes with FF.
    auto verifyBlock = [&](const std::string& pin) {
        Bytes block = bytesOf(pin);
        block.resize(8, 0xFF);
        Bytes apdu = {0x00, 0x20, 0x00, 0x81, 0x08};
        apdu.insert(apdu.end(), block.begin(), block.end());
        return opensslEncrypt(key, apdu);
    };
    struct Step
    {
        const char* what;
        std::vector<Bytes> blocks;
        DWORD rc, attempts;
        bool marked;
    };
    // The first step has the right PIN in its second block. Were that block run, the PIN would be
    // verified; the expected 2 tries and the missing mark show that it was not. The second step
    // then leaves 1, and the third verifies with the last try.
    const Step steps[] = {
        {"a wrong PIN, then the right one: the call ends at the wrong one",
         {verifyBlock("111111"), verifyBlock(kUserPin)},
         SCARD_W_WRONG_CHV,
         2,
         false},
        {"a wrong PIN again", {verifyBlock("222222")}, SCARD_W_WRONG_CHV, 1, false},
        {"the right PIN", {verifyBlock(kUserPin)}, SCARD_S_SUCCESS, 0, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        DWORD attempts = 9;
        EXPECT_EQ(authenticate(clientHandle, s.blocks, attempts), s.rc);
        EXPECT_EQ(attempts, s.attempts) << "the card's tries left";
        EXPECT_EQ(verified(kUser), s.marked);
    }
    // The card holds the verification: the RSA key signs now.
    Bytes hash(32, 0x42);
    // The container index stays 0 from the initialisation, which is the RSA key in container 0.
    CARD_SIGNING_INFO info{};
    info.dwVersion = 2;
    info.dwKeySpec = AT_KEYEXCHANGE;
    info.aiHashAlg = kSha256;
    info.pbData = hash.data();
    info.cbData = 32;
    EXPECT_EQ(m_cd.pfnCardSignData(&m_cd, &info), SCARD_S_SUCCESS);
    hostFree(info.pbSignedData);
}

class CardModelDeviceAuthTest : public CardModelSessionKeyTest
{
protected:
    // The flag is set in the constructor because googletest calls SetUp after it, and SetUp
    // chooses the card's scenario by the flag.
    CardModelDeviceAuthTest() { m_deviceAuth = true; }
};

TEST_F(CardModelDeviceAuthTest, DeviceAuthenticationGivesTheServerTheCardsSessionKeys)
{
    setDword(kPolicyKey, L"SessionKeyEstablishmentProtocol", 2);
    Bytes first, serverValue, third, none;
    // This agreement needs one more message than the ML-KEM one: card's side, server, card's side,
    // and the server once more. Until that last step the server has a handle but not yet the keys.
    CARD_KEY_HANDLE h = 0, pending = 0, clientHandle = 0, serverHandle = 0;
    ASSERT_EQ(shared(m_cd, {}, first, h), SCARD_S_SUCCESS);
    ASSERT_EQ(shared(m_server, first, serverValue, pending), SCARD_S_SUCCESS);
    ASSERT_EQ(shared(m_cd, serverValue, third, clientHandle), SCARD_S_SUCCESS) << "MSE:Set KAT and GET DATA";
    // The handle is passed in as well as out here: the server's last step has to go on with the
    // agreement it began, so it gets the pending handle and not 0.
    serverHandle = pending;
    ASSERT_EQ(shared(m_server, third, none, serverHandle), SCARD_S_SUCCESS);
    const std::optional<SessionKeyEntry> server = entryOf(m_server, serverHandle);
    ASSERT_TRUE(server);
    // Device authentication gives two keys, one for encryption and one for the MAC, where the
    // ML-KEM test uses a single one. protectedVerify needs both.
    const Bytes encKey(server->key.begin(), server->key.end()), macKey(server->macKey.begin(), server->macKey.end());
    ASSERT_EQ(encKey.size(), 32u);
    ASSERT_EQ(macKey.size(), 32u);
    // Only equal keys get past the card's MAC check; each command and answer step the counter twice.
    DWORD attempts = 9;
    EXPECT_EQ(authenticate(clientHandle, {protectedVerify(encKey, macKey, 2, "111111")}, attempts), SCARD_W_WRONG_CHV);
    EXPECT_EQ(attempts, 2u) << "the tries left, from inside the protected answer";
    EXPECT_FALSE(verified(kUser));
    // The counter has moved on from 2 to 4, since the wrong PIN's command was accepted and
    // answered under the protection. A refused PIN does not end the secure channel, and the same
    // keys serve for the next command.
    EXPECT_EQ(authenticate(clientHandle, {protectedVerify(encKey, macKey, 4, kUserPin)}, attempts), SCARD_S_SUCCESS);
    EXPECT_TRUE(verified(kUser));
}

}  // namespace
}  // namespace tessel::minidriver::test
