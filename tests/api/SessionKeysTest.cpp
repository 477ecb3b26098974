// The session-key functions of interface version 7 over the scripted card and scripted PC/SC: key import
// and properties, keys bound to their context, the ML-KEM and Diffie-Hellman establishments between a
// client context on the card and a server context without card (the card side and the derivations checked
// with openssl), and encrypted command blocks made by `openssl enc` sent to the card.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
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
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/SessionKeys.h"
#include "platform/Registry.h"
#include "platform/StatusCodes.h"
#include "platform/pcsc/ScriptedPcsc.h"
#include "scframework/core/Logger.h"
#include "scframework/framework-crypto/MLKEMKey.h"
#include "tests/api/GuardedBytes.h"
#include "tests/api/HostAllocator.h"
#include "tests/api/RunFolder.h"

namespace tessel::minidriver::test {
namespace {

namespace fs = std::filesystem;
namespace pf = scframework::platform;
using Bytes = std::vector<unsigned char>;

// One name and one ATR serve the client and server contexts alike, because makeCardData passes
// both whichever handles it is given.
WCHAR g_cardName[] = {'V', 'a', 'r', 'e', 's', 'k', 0};
BYTE g_atr[] = {0x3B, 0x02, 0x14, 0x50};

std::wstring_view policyKey()
{
    return L"SOFTWARE\\Policies\\Corvane\\Tessel";
}

// Made on the first call and shared by the registry file, the log and the files for openssl.
// LogEnvironment removes it after the last test.
std::string tempDir()
{
    static const std::string dir = tessel::test::makeRunFolder("sessionkeys");
    return dir;
}

std::string hexOf(const Bytes& b)
{
    return pf::ScriptedPcsc::toHex(b.data(), b.size());
}

// Two digits make one byte, so "63C2" gives 63 C2. A last odd digit is dropped, and text that is
// not hex makes std::stoi throw.
Bytes fromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Low byte first whatever the host's byte order: 0x4D42444B becomes 4B 44 42 4D, the order in
// which the blobs and messages hold their fields.
Bytes le32(uint32_t v)
{
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 24)};
}

// The inverse of le32. The index is not checked, so callers first make sure that four bytes
// follow. The top byte is widened to unsigned before the shift, since as an int it could reach the
// sign bit.
uint32_t readLe32(const Bytes& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A header of three 32-bit fields (magic, version, key length) and then the key, so 32 key bytes
// give a blob of 44. A negative declared length means the true one; the parameter has 64 bits so
// that 0xFFFFFFF8 stays a positive value and can be declared too.
Bytes keyDataBlob(const Bytes& key, uint32_t magic = 0x4D42444B, uint32_t version = 1, int64_t declared = -1)
{
    Bytes out = le32(magic);
    for (unsigned char c : le32(version)) out.push_back(c);
    for (unsigned char c : le32(declared < 0 ? static_cast<uint32_t>(key.size()) : static_cast<uint32_t>(declared)))
        out.push_back(c);
    out.insert(out.end(), key.begin(), key.end());
    return out;
}

// Seven 32-bit fields make the 28-byte header: magic at 0, version at 4, type at 8, then offset
// and length of part 1 at 12 and 16 and of part 2 at 20 and 24. Offsets count from the start of
// the message, so with 3 bytes in part 1, part 2 starts at 31.
Bytes message(uint32_t type, const Bytes& part1, const Bytes& part2)
{
    Bytes out = le32(0x4B455830);
    for (uint32_t v : {1u, type, 28u, static_cast<uint32_t>(part1.size()), static_cast<uint32_t>(28 + part1.size()),
                       static_cast<uint32_t>(part2.size())})
        for (unsigned char c : le32(v)) out.push_back(c);
    out.insert(out.end(), part1.begin(), part1.end());
    out.insert(out.end(), part2.begin(), part2.end());
    return out;
}

/// `openssl enc` of one command APDU under an AES key and IV in CBC mode with PKCS#7 padding.
Bytes opensslEncrypt(const Bytes& key, const Bytes& iv, const Bytes& plain)
{
    const std::string in = tempDir() + "/plain.bin", out = tempDir() + "/cipher.bin";
    // The temporary stream closes at the end of the statement, so the whole plain text is on disk
    // before openssl reads it.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    // The cipher follows from the key's length: 24 bytes select aes-192-cbc. The files have fixed
    // names and are overwritten by the next call, which is why the result is returned in memory.
    const std::string command = "openssl enc -aes-" + std::to_string(key.size() * 8) + "-cbc -K " + hexOf(key) +
                                " -iv " + hexOf(iv) + " -in " + in + " -out " + out;
    // An empty block stands for a failed run of the tool, so the test fails at its next check and
    // does not go on with an old cipher file.
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream file(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

/// SP 800-108 counter mode with HMAC-SHA-256, by openssl's KBKDF: label, separator 00, context, [L].
Bytes opensslKbkdf(const Bytes& secret, const Bytes& context, size_t length)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context keeps its own reference to the algorithm, so this one can be released at once.
    EVP_KDF_free(kdf);
    static char mode[] = "counter", mac[] = "HMAC", digest[] = "SHA256";
    // The label is 18 characters. The terminator is left out below by sizeof minus 1; with it the
    // derived key would be a different one.
    static unsigned char label[] = "MD-SESSION-AES-256";
    // The parameter constructors take pointers to non-const data, hence the copies, which must
    // live until the derivation has run.
    Bytes s = secret, c = context;
    // KBKDF takes the label under the name SALT and the context under INFO. Exchanging the two
    // would still derive a key, but not the same one.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode, 0),
                           OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, mac, 0),
                           OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, s.data(), s.size()),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, label, sizeof label - 1),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, c.data(), c.size()),
                           OSSL_PARAM_construct_end()};
    Bytes out(length);
    // A failed derivation gives an empty result, so a comparison with a real key fails instead of
    // meeting a buffer of zeros.
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    return ok == 1 ? out : Bytes();
}

/// The card's side of the Diffie-Hellman key agreement, by openssl over the RFC 5114 2048/256 group.
class CardDhKey
{
public:
    // Makes a fresh key pair in the named group for each object, so no value of the exchange can
    // be a fixed expectation; the tests compute theirs from the object.
    CardDhKey()
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        static char group[] = "dh_2048_256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                               OSSL_PARAM_construct_end()};
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_CTX_set_params(ctx, params);
        EVP_PKEY_generate(ctx, &m_key);
        EVP_PKEY_CTX_free(ctx);
    }
    ~CardDhKey() { EVP_PKEY_free(m_key); }
    // The public value as the card sends it, 256 bytes with zeros in front. A number that happens
    // to be shorter would otherwise change the lengths in the GET DATA answer.
    Bytes publicValue() const
    {
        BIGNUM* y = nullptr;
        // With a null pointer passed in, OpenSSL allocates the number, and it has to be freed
        // here.
        EVP_PKEY_get_bn_param(m_key, OSSL_PKEY_PARAM_PUB_KEY, &y);
        Bytes out(256);
        BN_bn2binpad(y, out.data(), 256);
        BN_free(y);
        return out;
    }
    /// The secret with the terminal's value, left-padded to the prime's length.
    Bytes secretWith(const Bytes& peerValue) const
    {
        // A raw public value is not yet a key to OpenSSL: it is first joined with the group's name
        // into a peer key, and the derivation then runs with the card's private key.
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        BIGNUM* y = BN_bin2bn(peerValue.data(), static_cast<int>(peerValue.size()), nullptr);
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "dh_2048_256", 0);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        EVP_PKEY* peer = nullptr;
        EVP_PKEY_fromdata_init(fromData);
        EVP_PKEY_fromdata(fromData, &peer, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(m_key, nullptr);
        EVP_PKEY_derive_init(derive);
        // Without this OpenSSL drops leading zero bytes of the secret. About one secret in 256
        // would then be shorter than 256 bytes and hash to other keys than the padded form.
        EVP_PKEY_CTX_set_dh_pad(derive, 1);
        EVP_PKEY_derive_set_peer(derive, peer);
        size_t length = 0;
        // The first call only asks for the size, the second writes the secret.
        EVP_PKEY_derive(derive, nullptr, &length);
        Bytes out(length);
        EVP_PKEY_derive(derive, out.data(), &length);
        out.resize(length);
        EVP_PKEY_CTX_free(derive);
        EVP_PKEY_free(peer);
        EVP_PKEY_CTX_free(fromData);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(y);
        return out;
    }

private:
    // Owned by the object and released in its destructor. A copy would release it twice, so the
    // tests keep one object and pass values taken from it.
    EVP_PKEY* m_key = nullptr;
};

Bytes sha256(const Bytes& data)
{
    Bytes out(32);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// The keys the tests see: none may reach the log.
std::vector<std::string>& keysToLookFor()
{
    // A function-local static exists from its first use, so tests can add to it in any order and
    // the environment still reads it after the last one.
    static std::vector<std::string> k;
    return k;
}

// Keeps a log open for the whole run and searches it once at the end for the keys collected in
// keysToLookFor. A new test that produces a key has to add it there, or go through keyOf, to be
// covered.
class LogEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ::setenv("TESSEL_REGISTRY_FILE", (tempDir() + "/hklm.reg").c_str(), 1);
        attachForTests(reinterpret_cast<HMODULE>(0x1000));
        // The path is widened character by character below, which holds for a plain ASCII folder
        // name.
        const std::string narrow = tempDir();
        scframework::core::g_pLogger =
            std::make_unique<scframework::core::Logger>(std::wstring(narrow.begin(), narrow.end()), 6);
        // The path is kept because the logger no longer exists when the file is read.
        m_file = scframework::core::g_pLogger->filePath();
    }
    void TearDown() override
    {
        // The logger is destroyed first, so that the file is finished before it is searched.
        scframework::core::g_pLogger.reset();
        std::ifstream in(std::string(m_file.begin(), m_file.end()), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string log = text.str();
        // In two-byte text a zero lies between ASCII characters. With the zeros removed, such text
        // can be searched like single-byte text.
        log.erase(std::remove(log.begin(), log.end(), '\0'), log.end());
        // Folds the log to upper case, so that hex digits written in lower case are found as well.
        std::transform(log.begin(), log.end(), log.begin(), ::toupper);
        // Shows that something was logged at all. An empty or absent file would pass the search
        // for keys below without proving anything.
        EXPECT_NE(log.find("===> "), std::string::npos) << "the log of the run is missing";
        // The first 16 digits, 8 bytes of the key, are enough to find it even where the log holds
        // just the beginning.
        for (const std::string& key : keysToLookFor())
            EXPECT_EQ(log.find(key.substr(0, 16)), std::string::npos) << "the log holds a session key";
        std::error_code ignored;
        fs::remove_all(tempDir(), ignored);
    }

private:
    std::wstring m_file;
};
// Registered while statics are initialised, so it is in place before the tests run. GoogleTest
// takes ownership and deletes it.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

const WCHAR kKeyDataBlob[] = {'K', 'e', 'y', 'D', 'a', 't', 'a', 'B', 'l', 'o', 'b', 0};
const WCHAR kAes[] = {'A', 'E', 'S', 0};

// The text ends up in the caller's string, and the returned reference is valid for as long as that
// string. Characters are copied one to one, so it serves ASCII names.
const std::u16string& wide(const char* text, std::u16string& keep)
{
    keep.assign(text, text + std::strlen(text));
    return keep;
}

// Gives a test two contexts in one process: a client with card handles over scripted PC/SC and a
// server without card. TearDown then requires that the script met no unexpected command, that no
// host memory is left and that the key table is back at its size from before.
class SessionKeyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetScriptedCard();
        installStandardContainers();
        setSmartcardFactory(&makeScriptedSmartcard);
        g_hModule = reinterpret_cast<HMODULE>(0x1000);
        // The registry file outlives a test, so the protocol chosen by the one before is set back
        // to 0, which leaves establishment off.
        setProtocol(0);
        // Counted before the contexts exist, so TearDown compares with a state to which neither of
        // them has contributed.
        m_baseline = session_keys::count();
        m_client = makeCardData(0x11, 0x22);
        ASSERT_EQ(CardAcquireContext(&m_client, 0), SCARD_S_SUCCESS);
        ASSERT_EQ(m_client.dwVersion, 7u);
        // The flag gives a context that works without a card, so the handles are zero.
        m_server = makeCardData(0, 0);
        ASSERT_EQ(CardAcquireContext(&m_server, CARD_SECURE_KEY_INJECTION_NO_CARD_MODE), SCARD_S_SUCCESS);
        ASSERT_EQ(m_server.dwVersion, 7u);
    }
    void TearDown() override
    {
        EXPECT_EQ(CardDeleteContext(&m_client), SCARD_S_SUCCESS);
        EXPECT_EQ(CardDeleteContext(&m_server), SCARD_S_SUCCESS);
        // Checked after both deletions and not before: a test may leave keys in a context, and
        // deleting it has to remove them.
        EXPECT_EQ(session_keys::count(), m_baseline) << "the keys of a context end with it";
        // The message is built only when the expectation fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(m_pcsc.failures().empty()) << m_pcsc.failures().front();
        std::lock_guard<std::mutex> lock(g_allocMutex);
        EXPECT_TRUE(g_live.empty()) << "host memory left allocated";
    }
    static CARD_DATA makeCardData(SCARDCONTEXT context, SCARDHANDLE card)
    {
        return hostCardData(g_atr, sizeof g_atr, g_cardName, context, card);
    }
    static void setProtocol(DWORD protocol)
    {
        ASSERT_EQ(pf::registrySetValue(HKEY_LOCAL_MACHINE, policyKey(), L"SessionKeyEstablishmentProtocol", REG_DWORD,
                                       reinterpret_cast<const BYTE*>(&protocol), sizeof protocol),
                  ERROR_SUCCESS);
    }
    // The number by which the key table ties an entry to its context. A lookup needs both this and
    // the handle.
    static uint64_t ownerOf(CARD_DATA& cd) { return contextOf(&cd)->m_qwSessionKeyOwner; }
    /// The key bytes of an entry (through the table itself: the interface never hands them out).
    static Bytes keyOf(CARD_DATA& cd, CARD_KEY_HANDLE handle)
    {
        // An unknown handle and one of another context both give an empty result here.
        std::optional<SessionKeyEntry> entry = session_keys::find(handle, ownerOf(cd));
        if (!entry) return {};
        Bytes key(entry->key.begin(), entry->key.end());
        // Each key read here is added to the log search. An empty key would add an empty text,
        // which is found in any log, so entries without key material are checked through keyBits
        // instead.
        keysToLookFor().push_back(hexOf(key));
        return key;
    }
    // The handle starts at 0x5A5A, so a refused import shows whether the call really cleared it.
    static DWORD import(CARD_DATA& cd, const Bytes& blob, CARD_KEY_HANDLE& handle)
    {
        Bytes b = blob;
        handle = 0x5A5A;
        return cd.pfnMDImportSessionKey(&cd, kKeyDataBlob, kAes, &handle, b.data(), static_cast<DWORD>(b.size()));
    }
    // The output starts as address 1 with length 77. A call that returned without clearing them
    // would make the copy below read from there, so an untouched output cannot pass for an empty
    // one.
    static DWORD shared(CARD_DATA& cd, const Bytes& input, Bytes& output, CARD_KEY_HANDLE& handle)
    {
        Bytes in = input;
        PBYTE out = reinterpret_cast<PBYTE>(0x1);
        DWORD outLength = 77;
        const DWORD rc = cd.pfnCardGetSharedKeyHandle(&cd, in.empty() ? nullptr : in.data(),
                                                      static_cast<DWORD>(in.size()), &out, &outLength, &handle);
        // No output means a null pointer, and the length is then taken as 0 whatever the call
        // wrote.
        output.assign(out, out + (out ? outLength : 0));
        hostFree(out);
        return rc;
    }
    // Asks for the size with no buffer and then reads into one of exactly that size. A property of
    // zero length, such as the IV of a pending entry, succeeds with an empty value and no second
    // call.
    static DWORD keyProperty(CARD_DATA& cd, CARD_KEY_HANDLE handle, const char* name, Bytes& value)
    {
        std::u16string w;
        wide(name, w);
        DWORD needed = 0;
        DWORD rc = cd.pfnCardGetKeyProperty(&cd, handle, w.c_str(), nullptr, 0, &needed, 0);
        if (rc) return rc;
        value.assign(needed, 0xEE);
        if (!needed) return 0;
        return cd.pfnCardGetKeyProperty(&cd, handle, w.c_str(), value.data(), needed, &needed, 0);
    }
    // Returns 0xFFFFFFFF when the property cannot be read, which is distinct from 0, the length of
    // an entry that holds no key material. A 32-byte key gives 256.
    static uint32_t keyBits(CARD_DATA& cd, CARD_KEY_HANDLE handle)
    {
        Bytes v;
        if (keyProperty(cd, handle, "KeyLength", v) || v.size() != 4) return 0xFFFFFFFF;
        return readLe32(v, 0);
    }
    // Sends the blocks in one call. An output size of 0 passes a null buffer as well, since a
    // buffer with no size is a different case.
    DWORD process(CARD_DATA& cd, CARD_KEY_HANDLE handle, const char* function, const std::vector<Bytes>& blocks,
                  Bytes* output = nullptr, DWORD cbOutput = 64)
    {
        std::u16string w;
        wide(function, w);
        std::vector<Bytes> copies = blocks;
        std::vector<CARD_ENCRYPTED_DATA> list;
        for (Bytes& b : copies) list.push_back({b.data(), static_cast<DWORD>(b.size())});
        Bytes out(cbOutput, 0xEE);
        DWORD outLength = 99;
        const DWORD rc =
            cd.pfnCardProcessEncryptedData(&cd, handle, w.c_str(), list.data(), static_cast<DWORD>(list.size()),
                                           cbOutput ? out.data() : nullptr, cbOutput, &outLength, 0);
        if (output) {
            // The length reported can be larger than the buffer, such as 12 for a buffer of 8, so
            // the result is cut to what the buffer holds.
            out.resize(std::min<size_t>(outLength, out.size()));
            *output = out;
        }
        // Kept for tests that pass no output vector but still check which size was reported.
        m_lastOutputLength = outLength;
        return rc;
    }
    // Counts the commands sent through scripted PC/SC so far in this test. Zero shows that a
    // refusal came before the card was involved.
    int transmits()
    {
        const std::vector<std::string> calls = m_pcsc.calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), "Transmit"));
    }
    bool userPinMarked() { return contextOf(&m_client)->m_abAuthenticated[1] != 0; }

    // Bound when the fixture is constructed, which is before SetUp acquires a context. GoogleTest
    // constructs a new fixture for each test.
    pf::ScriptedPcsc& m_pcsc = freshScriptedPcsc();
    CARD_DATA m_client{};
    CARD_DATA m_server{};
    size_t m_baseline = 0;
    DWORD m_lastOutputLength = 0;
};

// ---- import, properties, destruction ----

TEST_F(SessionKeyTest, ImportTakesOnlyWellFormedAesKeyDataBlobs)
{
    const Bytes k32(32, 0x42);
    // The declared length decides, so bytes after the key are ignored, while 33 declared with 32
    // present is refused. With 0xFFFFFFF8 the end, 12 plus the length, would wrap to 4 in 32 bits
    // and seem to fit, so the check must not be made with such a sum.
    struct Case
    {
        const char* what;
        Bytes blob;
        bool accepted;
    } cases[] = {
        {"16 bytes", keyDataBlob(Bytes(16, 1)), true},
        {"24 bytes", keyDataBlob(Bytes(24, 2)), true},
        {"32 bytes", keyDataBlob(k32), true},
        {"bytes after the key",
         [&] {
             Bytes b = keyDataBlob(k32);
             b.push_back(9);
             return b;
         }(),
         true},
        {"8 bytes", keyDataBlob(Bytes(8, 3)), false},
        {"40 bytes", keyDataBlob(Bytes(40, 4)), false},
        {"no key", keyDataBlob({}), false},
        {"version 2", keyDataBlob(k32, 0x4D42444B, 2), false},
        {"wrong magic", keyDataBlob(k32, 0x4D42444C), false},
        {"length beyond the input", keyDataBlob(k32, 0x4D42444B, 1, 33), false},
        {"length near 2^32", keyDataBlob(k32, 0x4D42444B, 1, 0xFFFFFFF8), false},
        {"shorter than the header", Bytes{0x4B, 0x44, 0x42, 0x4D, 1, 0, 0, 0, 16, 0, 0}, false},
    };
    for (const Case& c : cases) {
        CARD_KEY_HANDLE h = 0;
        const DWORD rc = import(m_client, c.blob, h);
        if (c.accepted) {
            EXPECT_EQ(rc, SCARD_S_SUCCESS) << c.what;
            EXPECT_NE(h, 0u) << c.what;
            // Destroyed within the loop, so that the count after it shows whether a refused blob
            // left an entry behind.
            EXPECT_EQ(m_client.pfnCardDestroyKey(&m_client, h), SCARD_S_SUCCESS) << c.what;
        } else {
            EXPECT_EQ(rc, SCARD_E_INVALID_PARAMETER) << c.what;
            EXPECT_EQ(h, 0u) << c.what << ": the handle is cleared";
        }
    }
    EXPECT_EQ(session_keys::count(), m_baseline);
    // The blob type and algorithm are whole, case-sensitive texts.
    Bytes blob = keyDataBlob(k32);
    CARD_KEY_HANDLE h = 0;
    const WCHAR lowerBlob[] = {'k', 'e', 'y', 'd', 'a', 't', 'a', 'b', 'l', 'o', 'b', 0};
    const WCHAR lowerAes[] = {'a', 'e', 's', 0};
    // 44 is the size of the whole blob, a header of 12 and a key of 32. The blob itself is good,
    // so the refusal comes from the name.
    EXPECT_EQ(m_client.pfnMDImportSessionKey(&m_client, lowerBlob, kAes, &h, blob.data(), 44),
              SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_client.pfnMDImportSessionKey(&m_client, kKeyDataBlob, lowerAes, &h, blob.data(), 44),
              SCARD_E_INVALID_PARAMETER);
    // Without a place for the handle the key could be neither used nor destroyed, so the call is
    // refused.
    EXPECT_EQ(m_client.pfnMDImportSessionKey(&m_client, kKeyDataBlob, kAes, nullptr, blob.data(), 44),
              SCARD_E_INVALID_PARAMETER);
}

TEST_F(SessionKeyTest, KeyPropertiesReadAndChange)
{
    CARD_KEY_HANDLE h = 0;
    // 24 bytes, the middle length, so the 192 bits read back cannot be a fixed default of 128 or
    // 256.
    ASSERT_EQ(import(m_client, keyDataBlob(Bytes(24, 7)), h), SCARD_S_SUCCESS);
    EXPECT_EQ(keyBits(m_client, h), 192u);
    Bytes v;
    ASSERT_EQ(keyProperty(m_client, h, "Length", v), SCARD_S_SUCCESS);
    EXPECT_EQ(readLe32(v, 0), 192u);
    ASSERT_EQ(keyProperty(m_client, h, "BlockLength", v), SCARD_S_SUCCESS);
    EXPECT_EQ(v, le32(16));
    ASSERT_EQ(keyProperty(m_client, h, "AlgorithmName", v), SCARD_S_SUCCESS);
    // Text properties come as UTF-16 with their terminator, low byte first: three letters and a
    // zero make 8 bytes.
    EXPECT_EQ(v, (Bytes{'A', 0, 'E', 0, 'S', 0, 0, 0}));
    ASSERT_EQ(keyProperty(m_client, h, "ChainingMode", v), SCARD_S_SUCCESS);
    // "ChainingModeCBC" has 15 characters, so with the terminator it takes 16 units or 32 bytes.
    EXPECT_EQ(v.size(), 32u);
    EXPECT_EQ(v[0], 'C');
    ASSERT_EQ(keyProperty(m_client, h, "IV", v), SCARD_S_SUCCESS);
    EXPECT_EQ(v, Bytes(16, 0)) << "sixteen zero bytes until one is set";
    // The output rule: the size first, then 122 for a small buffer with nothing written.
    DWORD needed = 0;
    Bytes small(8, 0xEE);
    EXPECT_EQ(m_client.pfnCardGetKeyProperty(&m_client, h, u"IV", small.data(), 8, &needed, 0),
              ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, 16u);
    EXPECT_EQ(small, Bytes(8, 0xEE));
    // "Key Sizes" is a property of the algorithm and not of a key, although both calls share other
    // names such as BlockLength.
    EXPECT_EQ(m_client.pfnCardGetKeyProperty(&m_client, h, u"Key Sizes", small.data(), 8, &needed, 0),
              SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_client.pfnCardGetKeyProperty(&m_client, h, u"IV", small.data(), 8, &needed, 1),
              SCARD_E_INVALID_PARAMETER);
    // h + 1 stands for a handle without an entry. The error is the one for handles and not the one
    // for arguments.
    EXPECT_EQ(m_client.pfnCardGetKeyProperty(&m_client, h + 1, u"IV", nullptr, 0, &needed, 0), SCARD_E_INVALID_HANDLE);

    // IV: exactly 16 bytes; a refused one leaves the old.
    Bytes iv(16);
    for (size_t i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(0xA0 + i);
    // The refusal is followed by a read, since the code alone would not show a partly overwritten
    // IV.
    EXPECT_EQ(m_client.pfnCardSetKeyProperty(&m_client, h, u"IV", iv.data(), 8, 0), SCARD_E_INVALID_PARAMETER);
    ASSERT_EQ(keyProperty(m_client, h, "IV", v), SCARD_S_SUCCESS);
    EXPECT_EQ(v, Bytes(16, 0));
    EXPECT_EQ(m_client.pfnCardSetKeyProperty(&m_client, h, u"IV", iv.data(), 16, 0), SCARD_S_SUCCESS);
    ASSERT_EQ(keyProperty(m_client, h, "IV", v), SCARD_S_SUCCESS);
    EXPECT_EQ(v, iv);
    // Chaining mode: even lengths up to 62 bytes, stored with a terminator after them.
    std::u16string mode = u"ChainingModeECB";  // 15 units, 30 bytes
    // The bytes of the text without its terminator, 15 units of 2 bytes. The setter adds the
    // terminator, so 30 bytes in give 32 out.
    Bytes modeBytes(reinterpret_cast<const unsigned char*>(mode.data()),
                    reinterpret_cast<const unsigned char*>(mode.data()) + 30);
    EXPECT_EQ(m_client.pfnCardSetKeyProperty(&m_client, h, u"ChainingMode", modeBytes.data(), 30, 0), SCARD_S_SUCCESS);
    ASSERT_EQ(keyProperty(m_client, h, "ChainingMode", v), SCARD_S_SUCCESS);
    EXPECT_EQ(v.size(), 32u);
    EXPECT_EQ(Bytes(v.begin(), v.begin() + 30), modeBytes);
    // 32 units of 'x', each followed by a zero byte. The tests take 62 bytes of it, the longest
    // text accepted, and then 63 and 64.
    Bytes longMode(64, 'x');
    for (size_t i = 1; i < longMode.size(); i += 2) longMode[i] = 0;
    EXPECT_EQ(m_client.pfnCardSetKeyProperty(&m_client, h, u"ChainingMode", longMode.data(), 62, 0), SCARD_S_SUCCESS);
    ASSERT_EQ(keyProperty(m_client, h, "ChainingMode", v), SCARD_S_SUCCESS);
    EXPECT_EQ(v.size(), 64u) << "31 units and the terminator";
    // 63 and 3 would split a UTF-16 unit, and 64 would leave no room for the terminator in a field
    // of 32 units.
    for (DWORD bad : {63u, 64u, 3u})
        EXPECT_EQ(m_client.pfnCardSetKeyProperty(&m_client, h, u"ChainingMode", longMode.data(), bad, 0),
                  SCARD_E_INVALID_PARAMETER)
            << bad;
    // The length follows from the key itself and can be read but not set.
    EXPECT_EQ(m_client.pfnCardSetKeyProperty(&m_client, h, u"KeyLength", iv.data(), 4, 0), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_client.pfnCardSetKeyProperty(&m_client, h, u"IV", iv.data(), 16, 1), SCARD_E_INVALID_PARAMETER);

    EXPECT_EQ(m_client.pfnCardDestroyKey(&m_client, h), SCARD_S_SUCCESS);
    EXPECT_EQ(m_client.pfnCardDestroyKey(&m_client, h), SCARD_E_INVALID_PARAMETER) << "destroyed once only";
    // Zero is what refused calls leave in a handle, so it must not name a key.
    EXPECT_EQ(m_client.pfnCardDestroyKey(&m_client, 0), SCARD_E_INVALID_PARAMETER);
}

// Runs on the server context, which shows that these answers need no card. For each accepted
// property the size query, a large buffer and a buffer one byte short are tried, and needed must
// name the full size in all three.
TEST_F(SessionKeyTest, AlgorithmProperties)
{
    struct Case
    {
        const WCHAR* alg;
        const WCHAR* property;
        DWORD rc;
        Bytes value;
    } cases[] = {
        {u"AES", u"Key Sizes", 0,
         [] {
             Bytes b;
             // Version, smallest, default and largest length in bits, and the step: 128 to 256 by
             // 64 allows 128, 192 and 256.
             for (uint32_t v : {1u, 128u, 256u, 256u, 64u})
                 for (unsigned char c : le32(v)) b.push_back(c);
             return b;
         }()},
        {u"AES", u"BlockLength", 0, le32(16)},
        {u"AES", u"KeyLengths", 0,
         [] {
             Bytes b;
             // The same range without version and default, the form of the KeyLengths property:
             // smallest, largest and step.
             for (uint32_t v : {128u, 256u, 64u})
                 for (unsigned char c : le32(v)) b.push_back(c);
             return b;
         }()},
        {u"AES", u"IV", SCARD_E_INVALID_PARAMETER, {}},
        {u"AES", u"blocklength", SCARD_E_INVALID_PARAMETER, {}},
        {u"aes", u"BlockLength", SCARD_E_INVALID_PARAMETER, {}},
        {u"3DES", u"BlockLength", SCARD_E_UNSUPPORTED_FEATURE, {}},
        {u"3DES_112", u"BlockLength", SCARD_E_UNSUPPORTED_FEATURE, {}},
        {u"RC4", u"BlockLength", SCARD_E_INVALID_PARAMETER, {}},
    };
    for (const Case& c : cases) {
        // Starts at 7, which is no size expected here, so a call that does not write it is
        // noticed.
        DWORD needed = 7;
        Bytes out(64, 0xEE);
        EXPECT_EQ(m_server.pfnCardGetAlgorithmProperty(&m_server, c.alg, c.property, nullptr, 0, &needed, 0), c.rc);
        if (c.rc) continue;
        EXPECT_EQ(needed, c.value.size());
        EXPECT_EQ(m_server.pfnCardGetAlgorithmProperty(&m_server, c.alg, c.property, out.data(), 64, &needed, 0), 0u);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + needed), c.value);
        if (needed > 1) {
            // One byte too few is the closest case to success. The size is passed by value as
            // needed - 1 before the call writes needed again.
            EXPECT_EQ(
                m_server.pfnCardGetAlgorithmProperty(&m_server, c.alg, c.property, out.data(), needed - 1, &needed, 0),
                ERROR_INSUFFICIENT_BUFFER);
        }
        EXPECT_EQ(needed, c.value.size());
    }
    DWORD needed = 0;
    Bytes out(40, 0);
    ASSERT_EQ(m_server.pfnCardGetAlgorithmProperty(&m_server, u"AES", u"ChainingMode", out.data(), 40, &needed, 0), 0u);
    EXPECT_EQ(needed, 32u);
    // A null buffer with size 0 asks for the size, but a real buffer with size 0 is an error of
    // the arguments, so the two must not be treated alike.
    EXPECT_EQ(m_server.pfnCardGetAlgorithmProperty(&m_server, u"AES", u"BlockLength", out.data(), 0, &needed, 0),
              SCARD_E_INVALID_PARAMETER)
        << "a buffer with a zero size";
}

// Client and server live in one process and use one key table, so what separates them is the owner
// number of the context. The handle of the client is tried on the server in each call that takes
// one, and must still work for the client afterwards.
TEST_F(SessionKeyTest, KeysServeOnlyTheirContextAndEndWithIt)
{
    std::vector<CARD_KEY_HANDLE> handles;
    for (int i = 0; i < 4; ++i) {
        CARD_KEY_HANDLE h = 0;
        // The keys differ in their bytes, so handles derived from equal content could not explain
        // the result below.
        ASSERT_EQ(import(m_client, keyDataBlob(Bytes(32, static_cast<unsigned char>(i))), h), SCARD_S_SUCCESS);
        handles.push_back(h);
    }
    // Handles are not a count another context could walk.
    int sequential = 0;
    // Four handles form three neighbouring pairs. Chance may make one pair consecutive, but not
    // all three.
    for (size_t i = 1; i < handles.size(); ++i) sequential += handles[i] == handles[i - 1] + 1;
    EXPECT_LT(sequential, 3);
    EXPECT_NE(handles[0], 1u);

    // Another context of the process neither reads, changes, uses nor destroys them.
    const CARD_KEY_HANDLE h = handles[0];
    Bytes v, iv(16, 1);
    EXPECT_EQ(keyProperty(m_server, h, "KeyLength", v), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(m_server.pfnCardSetKeyProperty(&m_server, h, u"IV", iv.data(), 16, 0), SCARD_E_INVALID_HANDLE);
    // Destroying reports a wrong parameter where the other calls report a wrong handle, and gives
    // the same code for an unknown handle.
    EXPECT_EQ(m_server.pfnCardDestroyKey(&m_server, h), SCARD_E_INVALID_PARAMETER);
    // Encrypted commands are refused as unsupported while the protocol is 0, so it is switched on
    // to reach the check of the handle.
    setProtocol(1);
    EXPECT_EQ(process(m_server, h, "Authenticate", {Bytes(16, 0)}), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(keyBits(m_client, h), 256u) << "the owner still has it";

    // A third context's keys go when it goes.
    CARD_DATA other = makeCardData(0, 0);
    ASSERT_EQ(CardAcquireContext(&other, CARD_SECURE_KEY_INJECTION_NO_CARD_MODE), SCARD_S_SUCCESS);
    // Taken after the context is acquired, so the difference of one below is the key alone.
    const size_t before = session_keys::count();
    CARD_KEY_HANDLE mine = 0;
    ASSERT_EQ(import(other, keyDataBlob(Bytes(16, 9)), mine), SCARD_S_SUCCESS);
    EXPECT_EQ(session_keys::count(), before + 1);
    EXPECT_EQ(CardDeleteContext(&other), SCARD_S_SUCCESS);
    EXPECT_EQ(session_keys::count(), before);
    // Asks the table without an owner, since a lookup through the deleted context is no longer
    // possible.
    EXPECT_FALSE(session_keys::exists(mine));
}

/// RSA encryption to the card's key-exchange key (container 0) by openssl.
Bytes encryptToCard(const Bytes& plain, bool oaep)
{
    const Bytes der = publicKeyDer(0);
    // d2i_PUBKEY moves the pointer it is given, so it gets a copy and not the vector's own
    // pointer.
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    if (oaep) {
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
        // The hash of the label and the one inside MGF1 are set separately, and both must match
        // the SHA256 named in the card call's padding information, or the card cannot unwrap.
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
    } else {
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    }
    size_t n = 0;
    // Asks for the output size, which is the length of the RSA modulus and not that of the plain
    // text.
    EVP_PKEY_encrypt(ctx, nullptr, &n, plain.data(), plain.size());
    Bytes out(n);
    EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size());
    out.resize(n);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

// The checks run in a fixed order: padding arguments first, then the PIN of the container, then
// the card, then the content of the blob. The scripted card's record of its last padding shows how
// far a refused call got.
TEST_F(SessionKeyTest, CardImportUnwrapsUnderTheContainersKeyAfterItsPin)
{
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x90 + i);
    keysToLookFor().push_back(hexOf(key));
    // The complete blob with its 12-byte header is encrypted, not just the key, so the same parser
    // can read it after unwrapping.
    Bytes wrapped = encryptToCard(keyDataBlob(key), true);
    BCRYPT_OAEP_PADDING_INFO oaep{u"SHA256", nullptr, 0};
    // Takes the wrapped blob by reference, so assigning a new one later in the test changes what
    // the next call imports. The handle starts at 0x77 to show that a refusal clears it.
    auto importWrapped = [&](BYTE container, void* padding, DWORD flags, CARD_KEY_HANDLE& h) {
        h = 0x77;
        return m_client.pfnCardImportSessionKey(&m_client, container, padding, kKeyDataBlob, kAes, &h, wrapped.data(),
                                                static_cast<DWORD>(wrapped.size()), flags);
    };
    CARD_KEY_HANDLE h = 0;
    // Padding flags: at most one of none, PKCS#1 and OAEP; OAEP needs its information.
    for (DWORD flags : {DWORD{CARD_PADDING_PKCS1 | CARD_PADDING_OAEP}, DWORD{CARD_PADDING_PSS}, DWORD{0x10}}) {
        EXPECT_EQ(importWrapped(0, &oaep, flags, h), SCARD_E_INVALID_PARAMETER) << flags;
        EXPECT_EQ(h, 0u);
    }
    EXPECT_EQ(importWrapped(0, nullptr, CARD_PADDING_OAEP, h), SCARD_E_INVALID_PARAMETER);
    // The value -1 is the one from the reset card, so no decryption has taken place yet.
    EXPECT_EQ(scriptedState().lastPaddingKind, -1) << "the card was not asked";
    // The container's PIN first.
    EXPECT_EQ(importWrapped(0, &oaep, CARD_PADDING_OAEP, h), SCARD_W_SECURITY_VIOLATION);
    EXPECT_EQ(scriptedState().lastPaddingKind, -1);
    std::string pin = kUserPin;
    // The same import that was just refused has to succeed after this, with nothing changed but
    // the PIN.
    ASSERT_EQ(
        m_client.pfnCardAuthenticatePin(&m_client, const_cast<LPWSTR>(u"user"), reinterpret_cast<PBYTE>(pin.data()),
                                        static_cast<DWORD>(pin.size()), nullptr),
        SCARD_S_SUCCESS);
    ASSERT_EQ(importWrapped(0, &oaep, CARD_PADDING_OAEP, h), SCARD_S_SUCCESS);
    EXPECT_EQ(scriptedState().lastPaddingKind, 3);
    EXPECT_EQ(scriptedState().lastHashType, 2);
    EXPECT_EQ(keyOf(m_client, h), key);
    Bytes iv;
    ASSERT_EQ(keyProperty(m_client, h, "IV", iv), SCARD_S_SUCCESS);
    EXPECT_EQ(iv, Bytes(16, 0));
    // PKCS#1 v1.5, and an unwrapped blob whose key is not an AES key.
    wrapped = encryptToCard(keyDataBlob(Bytes(24, 5)), false);
    ASSERT_EQ(importWrapped(0, nullptr, CARD_PADDING_PKCS1, h), SCARD_S_SUCCESS);
    EXPECT_EQ(keyBits(m_client, h), 192u);
    // A 20-byte key unwraps without trouble but is no AES length. The fault then lies in the
    // decrypted content, so the call reports an unexpected result and not a wrong parameter, as
    // the plain import does.
    wrapped = encryptToCard(keyDataBlob(Bytes(20, 5)), false);
    // Flags of 0 are accepted here for a PKCS#1 blob, so the refusal is due to the key's length.
    EXPECT_EQ(importWrapped(0, nullptr, 0, h), SCARD_E_UNEXPECTED);
    EXPECT_EQ(h, 0u);
    // The blob is the same as before; what differs is container 9, which does not exist on the
    // scripted card.
    EXPECT_EQ(importWrapped(9, nullptr, 0, h), SCARD_E_NO_KEY_CONTAINER);
}

// ---- establishment ----

TEST_F(SessionKeyTest, EstablishmentIsOffByDefaultAndChecksItsArguments)
{
    Bytes out;
    CARD_KEY_HANDLE h = 9;
    // SetUp has written protocol 0. The handle starts at 9 and must still be cleared by a call
    // that does nothing else.
    EXPECT_EQ(shared(m_client, {}, out, h), SCARD_E_UNSUPPORTED_FEATURE);
    EXPECT_EQ(h, 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(shared(m_server, message(1, {}, {1, 2}), out, h), SCARD_E_UNSUPPORTED_FEATURE);
    // A number outside the two known protocols counts as none, so it gives the same answer as 0.
    setProtocol(3);
    EXPECT_EQ(shared(m_client, {}, out, h), SCARD_E_UNSUPPORTED_FEATURE);
    setProtocol(1);
    Bytes in(4, 0);
    PBYTE o = nullptr;
    DWORD ol = 0;
    // Input is either pointer and length together or neither. A length without data and data
    // without a length are both refused, and are not taken as the start of an exchange.
    EXPECT_EQ(m_client.pfnCardGetSharedKeyHandle(&m_client, nullptr, 4, &o, &ol, &h), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_client.pfnCardGetSharedKeyHandle(&m_client, in.data(), 0, &o, &ol, &h), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_client.pfnCardGetSharedKeyHandle(&m_client, nullptr, 0, &o, &ol, nullptr), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_client.pfnCardGetSharedKeyHandle(&m_client, nullptr, 0, nullptr, &ol, &h), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(shared(m_server, {}, out, h), SCARD_E_INVALID_PARAMETER) << "a server needs input";
    // 1568 is the right length for an ML-KEM-1024 ciphertext, so it is the absent first round that
    // stops the call and not the size.
    EXPECT_EQ(shared(m_client, Bytes(1568, 0), out, h), SCARD_E_UNEXPECTED) << "a third round without a first";
    EXPECT_EQ(session_keys::count(), m_baseline);
}

// Follows the exchange round by round and then uses the key. The client's pending state must
// survive a refused ciphertext but not a successful one, which is why the wrong length is tried
// before the real call and the same ciphertext again after it.
TEST_F(SessionKeyTest, MlKemGivesBothSidesOneKeyThatOpensOpensslBlocks)
{
    setProtocol(1);
    Bytes first, ciphertext, none;
    CARD_KEY_HANDLE clientHandle = 5, serverHandle = 0;
    ASSERT_EQ(shared(m_client, {}, first, clientHandle), SCARD_S_SUCCESS);
    EXPECT_EQ(clientHandle, 0u) << "the first round names no key";
    ASSERT_GE(first.size(), 28u);
    EXPECT_EQ(readLe32(first, 0), 0x4B455830u);
    EXPECT_EQ(readLe32(first, 8), 1u);
    // Offset and length of part 2, which holds the client's public key. They must end exactly
    // where the message ends.
    const uint32_t offset2 = readLe32(first, 20), length2 = readLe32(first, 24);
    ASSERT_EQ(offset2 + length2, first.size());
    const Bytes spki(first.begin() + offset2, first.end());
    // The DER form of the object identifier for ML-KEM-1024. It is searched within the encoded
    // key, so the surrounding structure is not fixed here.
    const Bytes mlkem1024Oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x03};
    EXPECT_NE(std::search(spki.begin(), spki.end(), mlkem1024Oid.begin(), mlkem1024Oid.end()), spki.end())
        << "the client offers ML-KEM-1024";

    ASSERT_EQ(shared(m_server, first, ciphertext, serverHandle), SCARD_S_SUCCESS);
    EXPECT_EQ(ciphertext.size(), 1568u);
    EXPECT_NE(serverHandle, 0u);
    // A wrong-length ciphertext is refused and the client's state survives it.
    EXPECT_EQ(shared(m_client, Bytes(ciphertext.begin(), ciphertext.end() - 1), none, clientHandle),
              SCARD_E_UNEXPECTED);
    EXPECT_EQ(clientHandle, 0u);
    ASSERT_EQ(shared(m_client, ciphertext, none, clientHandle), SCARD_S_SUCCESS);
    EXPECT_NE(clientHandle, 0u);
    EXPECT_TRUE(none.empty());
    const Bytes clientKey = keyOf(m_client, clientHandle), serverKey = keyOf(m_server, serverHandle);
    ASSERT_EQ(clientKey.size(), 32u);
    // Compared as bytes from the table, since the properties would only show that the lengths
    // agree.
    EXPECT_EQ(clientKey, serverKey);
    EXPECT_EQ(keyBits(m_client, clientHandle), 256u);
    EXPECT_EQ(keyBits(m_server, serverHandle), 256u);
    CARD_KEY_HANDLE again = 0;
    // The ciphertext was good a moment ago. Refusing it now shows that the decapsulation key is
    // used for one exchange and not kept.
    EXPECT_EQ(shared(m_client, ciphertext, none, again), SCARD_E_UNEXPECTED) << "the pending state is used up";

    // Commands encrypted by openssl under the server's key run on the card through the client.
    Bytes iv(16);
    // An IV other than zeros: 0, 7, 14 up to 105. If the client ignored the one set, the first 16
    // bytes of each command would decrypt wrongly.
    for (size_t i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i * 7);
    // Set on the client alone, because decryption takes place there. The server's entry keeps its
    // own IV.
    ASSERT_EQ(m_client.pfnCardSetKeyProperty(&m_client, clientHandle, u"IV", iv.data(), 16, 0), SCARD_S_SUCCESS);
    const Bytes select = fromHex("00A4040C07A0000000000001");
    const Bytes verify = fromHex(
        "0020008108"
        "2673914FFFFFFFFF");
    // The script expects the plain commands, so a match proves that decryption and removal of the
    // padding gave back the exact bytes.
    m_pcsc.expect(hexOf(select), "9000", "select");
    m_pcsc.expect(hexOf(verify), "63C2", "verify, wrong PIN");
    Bytes response;
    // Each block is encrypted on its own from the same IV, so decryption must start afresh for
    // each and not chain from the block before. The third is there to show that the call stops at
    // the second.
    EXPECT_EQ(process(m_client, clientHandle, "Authenticate",
                      {opensslEncrypt(serverKey, iv, select), opensslEncrypt(serverKey, iv, verify),
                       opensslEncrypt(serverKey, iv, select)},
                      &response),
              SCARD_W_WRONG_CHV);
    EXPECT_TRUE(m_pcsc.scriptDone()) << "the block after the wrong PIN is not sent";
    ASSERT_EQ(response.size(), 12u);
    // The answer is three 32-bit fields, with the version at 0 and the attempts at 8.
    EXPECT_EQ(readLe32(response, 0), 7u);
    EXPECT_EQ(readLe32(response, 4), 0u);
    // The 2 comes from the last digit of the status 63C2.
    EXPECT_EQ(readLe32(response, 8), 2u) << "the tries left";
    EXPECT_FALSE(userPinMarked());
}

/// One step of the ML-KEM-1024 peer (@noble/post-quantum); its key=value fields. Empty without the peer.
std::map<std::string, Bytes> noble(const std::string& arguments)
{
    // The path of the peer script comes from the environment. Without it no process is started,
    // and the test that needs it is skipped.
    const char* peer = std::getenv("SESSION_KEY_NOBLE_PEER");
    std::map<std::string, Bytes> fields;
    if (!peer) return fields;
    const std::string out = tempDir() + "/noble.txt";
    // The output goes through a file, because std::system returns just the exit status. A failed
    // run leaves the map empty.
    if (std::system(("node " + std::string(peer) + " " + arguments + " > " + out).c_str()) != 0) return fields;
    std::ifstream in(out);
    std::string field;
    while (in >> field) {
        // A word without an equals sign is ignored. The value is taken as hex.
        const size_t eq = field.find('=');
        if (eq != std::string::npos) fields[field.substr(0, eq)] = fromHex(field.substr(eq + 1));
    }
    return fields;
}

/// The DER SubjectPublicKeyInfo of an ML-KEM-1024 encapsulation key (FIPS 203 key, RFC 9935 form).
Bytes mlkem1024Spki(const Bytes& ek)
{
    // A fixed header fits because the key has a fixed length. The outer length 0x0632 is 1586: 13
    // bytes of algorithm, 4 of bit string header, one byte for unused bits and 1568 of key. With
    // its own 4 bytes the header adds 22 in all.
    Bytes out = fromHex(
        "30820632300B060960864801650304040303820621"
        "00");
    out.insert(out.end(), ek.begin(), ek.end());
    return out;
}

// Checks against a second implementation, since a client and server that share one mistake would
// still agree. Each side is tested alone: first the client decapsulates what the peer made, then
// the peer decapsulates what the server made.
TEST_F(SessionKeyTest, MlKemAgainstNobleInBothDirections)
{
    if (!std::getenv("SESSION_KEY_NOBLE_PEER")) GTEST_SKIP() << "run by session-key-noble.sh with the peer";
    setProtocol(1);
    // The client's key against noble's encapsulation.
    Bytes first, none;
    CARD_KEY_HANDLE h = 0;
    ASSERT_EQ(shared(m_client, {}, first, h), SCARD_S_SUCCESS);
    const Bytes spki(first.begin() + readLe32(first, 20), first.end());
    ASSERT_EQ(spki.size(), 1568u + 22u);
    // The raw key is the last 1568 bytes of the encoding, and this is the form in which the peer
    // takes it.
    const Bytes ek(spki.end() - 1568, spki.end());
    EXPECT_EQ(spki, mlkem1024Spki(ek)) << "the standard encoding of the key";
    std::map<std::string, Bytes> encapsulation = noble("encapsulate " + hexOf(ek));
    // Indexing a map adds an empty entry for an absent name, so a peer that gave no answer fails
    // here on the size and not later.
    ASSERT_EQ(encapsulation["ct"].size(), 1568u);
    ASSERT_EQ(encapsulation["ss"].size(), 32u);
    ASSERT_EQ(shared(m_client, encapsulation["ct"], none, h), SCARD_S_SUCCESS);
    // The derivation context is the ciphertext followed by the encoded public key. Both sides must
    // use this order and the whole encoding, not the raw key.
    Bytes context = encapsulation["ct"];
    context.insert(context.end(), spki.begin(), spki.end());
    EXPECT_EQ(keyOf(m_client, h), opensslKbkdf(encapsulation["ss"], context, 32));

    // The server's ciphertext, decapsulated by noble.
    std::map<std::string, Bytes> pair = noble("keygen");
    ASSERT_EQ(pair["ek"].size(), 1568u);
    const Bytes peerSpki = mlkem1024Spki(pair["ek"]);
    Bytes ciphertext;
    CARD_KEY_HANDLE serverHandle = 0;
    // Part 1 holds three bytes that do not enter the context below, so the matching key shows that
    // the server derives nothing from them.
    ASSERT_EQ(shared(m_server, message(1, {1, 2, 3}, peerSpki), ciphertext, serverHandle), SCARD_S_SUCCESS);
    ASSERT_EQ(ciphertext.size(), 1568u);
    std::map<std::string, Bytes> decapsulation = noble("decapsulate " + hexOf(pair["dk"]) + " " + hexOf(ciphertext));
    ASSERT_EQ(decapsulation["ss"].size(), 32u);
    context = ciphertext;
    context.insert(context.end(), peerSpki.begin(), peerSpki.end());
    // The peer returns the raw shared secret and not the session key, so the derivation is
    // repeated with OpenSSL before comparing.
    EXPECT_EQ(keyOf(m_server, serverHandle), opensslKbkdf(decapsulation["ss"], context, 32));
}

// Calls the derivation directly with fixed input, so a difference points at the KDF and not at the
// key exchange. The two parts have different lengths and contents, which would reveal an exchanged
// order.
TEST_F(SessionKeyTest, DerivationAgreesWithOpensslKbkdf)
{
    const Bytes secret(32, 0x5C);
    Bytes a(1568), b(1600);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<unsigned char>(i * 31);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 17 + 3);
    Bytes context = a;
    context.insert(context.end(), b.begin(), b.end());
    // One SHA-256 block fills 32 bytes, 16 need it cut, and 48 need a second block with counter 2.
    // The output length is part of the hashed input, so the shorter key is not a prefix of the
    // longer one.
    for (size_t length : {32u, 16u, 48u}) {
        const SecretBytes ours = deriveSessionKey(SecretBytes(secret), a, b, length);
        EXPECT_EQ(Bytes(ours.begin(), ours.end()), opensslKbkdf(secret, context, length)) << length;
    }
    // An empty secret or a length of 0 gives an empty key, which a caller has to treat as a
    // failure.
    EXPECT_TRUE(deriveSessionKey(SecretBytes(), a, b, 32).empty());
    EXPECT_TRUE(deriveSessionKey(SecretBytes(secret), a, b, 0).empty());
}

TEST_F(SessionKeyTest, ServerRefusesMalformedMessagesAndSmallerParameterSets)
{
    setProtocol(1);
    Bytes first, out;
    CARD_KEY_HANDLE h = 0;
    ASSERT_EQ(shared(m_client, {}, first, h), SCARD_S_SUCCESS);
    const Bytes spki(first.begin() + readLe32(first, 20), first.end());
    // Overwrites one 32-bit field at a byte position of the header in a copy of a good message, so
    // a refusal can be traced to that field.
    auto patched = [&](size_t at, uint32_t value) {
        Bytes m = first;
        const Bytes v = le32(value);
        std::copy(v.begin(), v.end(), m.begin() + static_cast<std::ptrdiff_t>(at));
        return m;
    };
    // A well-formed key of the same family but of a smaller parameter set, so it passes the parser
    // and has to be refused by the check of the set.
    scframework::crypto::MLKEMKey smaller(scframework::crypto::MLKEM_768);
    // The message cases change one field of a message that would otherwise be accepted. With part
    // 2 at offset 28, a length of 0xFFFFFFF0 gives an end of 12 in 32 bits, which would seem to
    // lie inside the message; the end has to be compared without wrapping.
    struct Case
    {
        const char* what;
        Bytes input;
    } cases[] = {
        {"shorter than the header", Bytes(first.begin(), first.begin() + 27)},
        {"wrong magic", patched(0, 0x4B455831)},
        {"version 2", patched(4, 2)},
        {"part 1 inside the header", patched(12, 20)},
        {"part 2 inside the header", patched(20, 4)},
        {"part 2 beyond the end", patched(24, static_cast<uint32_t>(spki.size() + 1))},
        {"part 1 overlapping part 2", patched(16, 1)},
        {"length wrapping 32 bits", patched(24, 0xFFFFFFF0)},
        {"no public key", message(1, {}, {})},
        {"not a public key", message(1, {}, Bytes(100, 0x30))},
        {"ML-KEM-768", message(1, {}, smaller.getSubjectPublicKeyInfo().toVector())},
    };
    // Taken here because the client's first round has already put its pending entry into the
    // table.
    const size_t before = session_keys::count();
    for (const Case& c : cases) {
        CARD_KEY_HANDLE sh = 0;
        EXPECT_EQ(shared(m_server, c.input, out, sh), SCARD_E_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(sh, 0u) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
    EXPECT_EQ(session_keys::count(), before) << "a refused message adds nothing";
    // The message type is not examined: type 3 is a round-2 input in this protocol.
    CARD_KEY_HANDLE sh = 0;
    EXPECT_EQ(shared(m_server, patched(8, 3), out, sh), SCARD_S_SUCCESS);
    EXPECT_EQ(out.size(), 1568u);
}

// Two clients are interleaved on purpose: both open an exchange before either finishes. With one
// shared pending slot the second would overwrite the first, whose ciphertext could then no longer
// be opened to the right key.
TEST_F(SessionKeyTest, EachClientContextKeepsItsOwnPendingExchange)
{
    setProtocol(1);
    // The second client uses the same resource context but another card handle, and gets an owner
    // number of its own.
    CARD_DATA second = makeCardData(0x11, 0x23);
    ASSERT_EQ(CardAcquireContext(&second, 0), SCARD_S_SUCCESS);
    Bytes firstA, firstB, ctA, ctB, none;
    CARD_KEY_HANDLE h = 0, sa = 0, sb = 0, ca = 0, cb = 0;
    ASSERT_EQ(shared(m_client, {}, firstA, h), SCARD_S_SUCCESS);
    ASSERT_EQ(shared(second, {}, firstB, h), SCARD_S_SUCCESS);
    ASSERT_EQ(shared(m_server, firstA, ctA, sa), SCARD_S_SUCCESS);
    // The server holds nothing between these two calls, since in this protocol each one already
    // ends with a finished key.
    ASSERT_EQ(shared(m_server, firstB, ctB, sb), SCARD_S_SUCCESS);
    ASSERT_EQ(shared(m_client, ctA, none, ca), SCARD_S_SUCCESS) << "the second client's first round replaced nothing";
    ASSERT_EQ(shared(second, ctB, none, cb), SCARD_S_SUCCESS);
    EXPECT_EQ(keyOf(m_client, ca), keyOf(m_server, sa));
    EXPECT_EQ(keyOf(second, cb), keyOf(m_server, sb));
    // The earlier comparisons would also hold if both exchanges had given one and the same key.
    EXPECT_NE(keyOf(m_client, ca), keyOf(second, cb));
    // A client's repeated first round replaces its own pending state only.
    ASSERT_EQ(shared(m_client, {}, firstA, h), SCARD_S_SUCCESS);
    ASSERT_EQ(shared(m_client, {}, firstA, h), SCARD_S_SUCCESS);
    // The second call has to remove the entry of the first, otherwise a host that keeps starting
    // over would fill the table.
    EXPECT_EQ(session_keys::handlesOf(ownerOf(m_client), SessionKeyKind::ClientPending).size(), 1u);
    EXPECT_EQ(CardDeleteContext(&second), SCARD_S_SUCCESS);
}

Bytes getDataAnswer(const Bytes& y)
{
    // The card's value in two nested data objects and the status 9000. For 256 bytes the inner
    // object is 260 (0x0104) and the whole answer 266 bytes with the status. The 82 says that two
    // length bytes follow.
    Bytes inner = {0x91, 0x82, static_cast<unsigned char>(y.size() >> 8), static_cast<unsigned char>(y.size())};
    inner.insert(inner.end(), y.begin(), y.end());
    Bytes out = {0xA6, 0x82, static_cast<unsigned char>(inner.size() >> 8), static_cast<unsigned char>(inner.size())};
    out.insert(out.end(), inner.begin(), inner.end());
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
}

/// MSE:Set KAT with the terminal's value and the card's key reference (83 01 KEY).
std::string mseSetKat(const Bytes& y, unsigned char key = 1)
{
    // The command data is 8 fixed bytes, the key reference and the terminal's value with a 4-byte
    // header. For 256 bytes that makes 269 (0x010D), more than one length byte can hold, so the
    // command uses the extended form with a 00 before the length.
    Bytes data = fromHex("8004FF44408C8301");
    data.push_back(key);
    data.push_back(0x91);
    data.push_back(0x82);
    data.push_back(static_cast<unsigned char>(y.size() >> 8));
    data.push_back(static_cast<unsigned char>(y.size()));
    data.insert(data.end(), y.begin(), y.end());
    Bytes apdu = {0x00,
                  0x22,
                  0x41,
                  0xA6,
                  0x00,
                  static_cast<unsigned char>(data.size() >> 8),
                  static_cast<unsigned char>(data.size())};
    apdu.insert(apdu.end(), data.begin(), data.end());
    return hexOf(apdu);
}

// Walks through the four rounds with the card's answers scripted. The private key of the card is
// known to the test, so it can compute the secret by itself and compare the keys, which the client
// never holds.
TEST_F(SessionKeyTest, DeviceAuthenticationGivesTheServerTheCardsKeys)
{
    setProtocol(2);
    const CardDhKey card;
    Bytes first, serverValue, third, none;
    CARD_KEY_HANDLE h = 0, pending = 0, clientHandle = 0;
    ASSERT_EQ(shared(m_client, {}, first, h), SCARD_S_SUCCESS);
    EXPECT_EQ(readLe32(first, 24), 0u) << "no public key in this protocol";
    ASSERT_EQ(shared(m_server, first, serverValue, pending), SCARD_S_SUCCESS);
    ASSERT_NE(pending, 0u);
    EXPECT_EQ(serverValue.size(), 256u);
    // The entry exists and can be read, but its key is still unknown: a length of 0 marks it as
    // pending.
    EXPECT_EQ(keyBits(m_server, pending), 0u);
    Bytes iv;
    ASSERT_EQ(keyProperty(m_server, pending, "IV", iv), SCARD_S_SUCCESS);
    EXPECT_TRUE(iv.empty()) << "a pending entry has no IV";

    // The client refuses a value outside the group before it reaches the card.
    Bytes one(256, 0);
    // The number 1 has the right length but gives the secret 1 with whatever private key, so it
    // must not be accepted as a peer value.
    one.back() = 1;
    EXPECT_EQ(shared(m_client, one, third, clientHandle), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(transmits(), 0);

    const Bytes cardValue = card.publicValue();
    // The terminal's value goes to the card first, and the card's own value is read afterwards.
    // The script fixes this order.
    m_pcsc.expect(mseSetKat(serverValue), "9000", "MSE:Set KAT");
    m_pcsc.expect("00CB3FFF064D04A602910000", hexOf(getDataAnswer(cardValue)), "GET DATA");
    ASSERT_EQ(shared(m_client, serverValue, third, clientHandle), SCARD_S_SUCCESS);
    ASSERT_TRUE(m_pcsc.scriptDone());
    EXPECT_NE(clientHandle, 0u);
    // The card computes the session keys and keeps them, so the client's entry only marks that the
    // exchange took place.
    EXPECT_EQ(keyBits(m_client, clientHandle), 0u) << "the client holds no key material";
    ASSERT_GE(third.size(), 28u);
    EXPECT_EQ(readLe32(third, 8), 3u);
    // The card's value is passed on as part 2 of the third message, without the data objects that
    // surrounded it in the answer.
    EXPECT_EQ(Bytes(third.begin() + readLe32(third, 20), third.end()), cardValue);

    // Round 4 finds its pending entry through the handle passed back; a wrong one is refused.
    Bytes in = third;
    PBYTE o = nullptr;
    DWORD ol = 0;
    // One bit away from the right handle. The server must not fall back on its one pending
    // exchange when a handle was passed that does not match.
    CARD_KEY_HANDLE passed = pending ^ 0x10;
    EXPECT_EQ(m_server.pfnCardGetSharedKeyHandle(&m_server, in.data(), static_cast<DWORD>(in.size()), &o, &ol, &passed),
              SCARD_E_UNEXPECTED);
    EXPECT_EQ(passed, 0u);
    // This handle exists in the table, so the refusal rests on its owner and its kind.
    passed = clientHandle;
    EXPECT_EQ(m_server.pfnCardGetSharedKeyHandle(&m_server, in.data(), static_cast<DWORD>(in.size()), &o, &ol, &passed),
              SCARD_E_UNEXPECTED)
        << "another context's handle";
    // Accepted after two refusals, which shows that they left the pending entry in place.
    passed = pending;
    ASSERT_EQ(m_server.pfnCardGetSharedKeyHandle(&m_server, in.data(), static_cast<DWORD>(in.size()), &o, &ol, &passed),
              SCARD_S_SUCCESS);
    EXPECT_NE(passed, 0u);
    // The last round has nothing to send, so no output block is allocated and there is none to
    // free.
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(keyBits(m_server, pending), 0xFFFFFFFFu) << "the pending entry is gone";

    // The card's own keys: SHA-256 of the secret with the counters 1 and 2.
    Bytes secret = card.secretWith(serverValue);
    ASSERT_EQ(secret.size(), 256u);
    // The encryption key hashes the secret followed by 00 00 00 01, the MAC key the secret
    // followed by 00 00 00 02. The secret keeps its full 256 bytes, leading zeros included.
    Bytes withOne = secret, withTwo = secret;
    for (unsigned char c : {0, 0, 0, 1}) withOne.push_back(c);
    for (unsigned char c : {0, 0, 0, 2}) withTwo.push_back(c);
    // The finished keys stand under a new handle, which replaced the pending one in the same
    // variable.
    std::optional<SessionKeyEntry> final = session_keys::find(passed, ownerOf(m_server));
    ASSERT_TRUE(final);
    EXPECT_EQ(Bytes(final->key.begin(), final->key.end()), sha256(withOne));
    EXPECT_EQ(Bytes(final->macKey.begin(), final->macKey.end()), sha256(withTwo));
    // The keys were read from the table without keyOf here, so they are added to the log search by
    // hand.
    keysToLookFor().push_back(hexOf(sha256(withOne)));
    keysToLookFor().push_back(hexOf(sha256(withTwo)));

    // The client's key forwards protected commands unchanged, and reads the status inside the answer.
    const Bytes protectedVerify = fromHex(
        "0C2000811D871101"
        "00112233445566778899AABBCCDDEEFF"
        "8E08"
        "0102030405060708"
        "00");
    // The outer status is 9000 although the PIN was wrong; the real status 63C1 lies in the object
    // 99 inside. Reading the outer one alone would report success.
    m_pcsc.expect(hexOf(protectedVerify), "990263C18E08A1A2A3A4A5A6A7A89000", "protected VERIFY, wrong PIN");
    Bytes response;
    // This function answers with 8 bytes, the version and the attempts, where Authenticate has 12.
    // The attempts are therefore at 4 and not at 8.
    EXPECT_EQ(process(m_client, clientHandle, "Change Authenticator", {protectedVerify}, &response), SCARD_W_WRONG_CHV);
    ASSERT_EQ(response.size(), 8u);
    EXPECT_EQ(readLe32(response, 0), 7u);
    EXPECT_EQ(readLe32(response, 4), 1u);
    // In the key-encapsulation protocol the same key has nothing to decrypt with.
    setProtocol(1);
    // The setting is read again for each call, so the handle made under the other protocol is now
    // used for decryption, and its empty key makes that fail.
    EXPECT_EQ(process(m_client, clientHandle, "Authenticate", {protectedVerify}), SCARD_E_UNEXPECTED);
}

// About one server value in 256 is a number below 2^2040: it still goes out, and into MSE:Set KAT, as 256
// bytes, and the server derives the card's keys from it.
TEST_F(SessionKeyTest, DeviceAuthenticationServerValueWithALeadingZeroKeepsThePrimesLength)
{
    setProtocol(2);
    const CardDhKey card;
    Bytes first, serverValue, third;
    CARD_KEY_HANDLE h = 0, pending = 0, clientHandle = 0;
    ASSERT_EQ(shared(m_client, {}, first, h), SCARD_S_SUCCESS);
    // Repeats round 2 until the value starts with a zero byte. At one in 256, all 4000 tries miss
    // with a chance of about one in six million.
    for (int i = 0; i < 4000; ++i) {
        // On the server the handle is an input too, so the one destroyed in the round before must
        // not be passed again.
        pending = 0;
        ASSERT_EQ(shared(m_server, first, serverValue, pending), SCARD_S_SUCCESS);
        ASSERT_EQ(serverValue.size(), 256u) << "round " << i;
        if (serverValue[0] == 0) break;
        // Unused pending entries are removed at once, so the one that is kept is the only one left
        // when the exchange goes on.
        ASSERT_EQ(m_server.pfnCardDestroyKey(&m_server, pending), SCARD_S_SUCCESS);
    }
    ASSERT_EQ(serverValue[0], 0) << "no server value with a leading zero byte in 4000";

    // A server that drops the zero byte gives the same number: the client puts it back before the card sees it.
    m_pcsc.expect(mseSetKat(serverValue), "9000", "MSE:Set KAT with the zero byte");
    m_pcsc.expect("00CB3FFF064D04A602910000", hexOf(getDataAnswer(card.publicValue())), "GET DATA");
    // Sends 255 bytes, while the script above expects the card to receive all 256.
    ASSERT_EQ(shared(m_client, Bytes(serverValue.begin() + 1, serverValue.end()), third, clientHandle),
              SCARD_S_SUCCESS);
    ASSERT_TRUE(m_pcsc.scriptDone());
    Bytes in = third;
    PBYTE o = nullptr;
    DWORD ol = 0;
    CARD_KEY_HANDLE passed = pending;
    ASSERT_EQ(m_server.pfnCardGetSharedKeyHandle(&m_server, in.data(), static_cast<DWORD>(in.size()), &o, &ol, &passed),
              SCARD_S_SUCCESS);
    // The test uses the padded value, which is the same number, so the secret and the keys must
    // not depend on the form in which it was sent.
    Bytes withOne = card.secretWith(serverValue);
    ASSERT_EQ(withOne.size(), 256u);
    for (unsigned char c : {0, 0, 0, 1}) withOne.push_back(c);
    std::optional<SessionKeyEntry> final = session_keys::find(passed, ownerOf(m_server));
    ASSERT_TRUE(final);
    EXPECT_EQ(Bytes(final->key.begin(), final->key.end()), sha256(withOne));
    keysToLookFor().push_back(hexOf(sha256(withOne)));
}

TEST_F(SessionKeyTest, DeviceAuthenticationUsesTheKeyOfDappKeyIdsLowByte)
{
    setProtocol(2);
    // The low byte is 05 and the byte above it is not zero, so using the whole number or the wrong
    // byte would give another command.
    const DWORD keyId = 0x0105;
    ASSERT_EQ(pf::registrySetValue(HKEY_LOCAL_MACHINE, policyKey(), L"DAPPKeyID", REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&keyId), sizeof keyId),
              ERROR_SUCCESS);
    const CardDhKey card;
    Bytes first, serverValue, third;
    CARD_KEY_HANDLE h = 0, pending = 0, clientHandle = 0;
    ASSERT_EQ(shared(m_client, {}, first, h), SCARD_S_SUCCESS);
    ASSERT_EQ(shared(m_server, first, serverValue, pending), SCARD_S_SUCCESS);
    m_pcsc.expect(mseSetKat(serverValue, 0x05), "9000", "MSE:Set KAT naming key 5");
    m_pcsc.expect("00CB3FFF064D04A602910000", hexOf(getDataAnswer(card.publicValue())), "GET DATA");
    // The result is kept and checked only after the registry has its old value again. An assertion
    // here would leave the test and let key 5 reach the tests that follow.
    const DWORD rc = shared(m_client, serverValue, third, clientHandle);
    const DWORD standard = 1;
    ASSERT_EQ(pf::registrySetValue(HKEY_LOCAL_MACHINE, policyKey(), L"DAPPKeyID", REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&standard), sizeof standard),
              ERROR_SUCCESS);
    ASSERT_EQ(rc, SCARD_S_SUCCESS);
    EXPECT_TRUE(m_pcsc.scriptDone());
}

// ---- encrypted commands ----

class EncryptedCommandsTest : public SessionKeyTest
{
protected:
    void SetUp() override
    {
        // The contexts come from the base fixture, which also sets protocol 0, so the protocol for
        // these tests has to be chosen after it.
        SessionKeyTest::SetUp();
        setProtocol(1);
        // The key is fixed and imported directly, so these tests look at the commands without an
        // exchange before them. It counts up from 0x30, which makes its text easy to recognise in
        // a log.
        for (size_t i = 0; i < m_key.size(); ++i) m_key[i] = static_cast<unsigned char>(0x30 + i);
        keysToLookFor().push_back(hexOf(m_key));
        ASSERT_EQ(import(m_client, keyDataBlob(m_key), m_handle), SCARD_S_SUCCESS);
    }
    // Uses the IV of zeros that a newly imported key has. A test that sets another IV on the key
    // cannot use this helper.
    Bytes block(const std::string& apduHex) { return opensslEncrypt(m_key, Bytes(16, 0), fromHex(apduHex)); }

    Bytes m_key = Bytes(32);
    CARD_KEY_HANDLE m_handle = 0;
    // VERIFY for reference 81 with the PIN "2468" filled up to 8 bytes with FF. The reference in
    // the fourth byte decides whether the user PIN is marked.
    const std::string m_verify = "002000810832343638FFFFFFFF";
};

// The mark needs two things in one call: a VERIFY for reference 81 among the commands and an
// answer of success. Success alone is not enough, as the SELECT, the VERIFY for 83 and the command
// of just four bytes show. A status of 6110 counts as success, while 6A82 stops the call with no
// attempts reported.
TEST_F(EncryptedCommandsTest, AuthenticateMarksTheUserPinOnlyForItsVerify)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<std::string, std::string>> exchanges;  // command, answer
        DWORD rc;
        DWORD attempts;
        bool marked;
    } cases[] = {
        {"VERIFY answered 9000", {{"00A4040C02AB01", "9000"}, {m_verify, "9000"}}, 0, 0, true},
        {"VERIFY answered 63C2", {{m_verify, "63C2"}}, SCARD_W_WRONG_CHV, 2, false},
        {"no VERIFY inside", {{"00A4040C02AB01", "9000"}, {"00B0000010", "6110"}}, 0, 0, false},
        {"VERIFY of another PIN", {{"002000830832343638FFFFFFFF", "9000"}}, 0, 0, false},
        {"unexpected status", {{m_verify, "6A82"}}, SCARD_E_UNEXPECTED, 0, false},
        {"a case-1 command", {{"00440000", "9000"}}, 0, 0, false},
    };
    for (const Case& c : cases) {
        // An earlier case may have set the mark, and the cases that expect none would then fail
        // for the wrong reason.
        contextOf(&m_client)->m_abAuthenticated[1] = 0;
        std::vector<Bytes> blocks;
        for (const auto& [command, answer] : c.exchanges) {
            // The script takes the commands in this order, the same in which the blocks are put
            // into the list.
            m_pcsc.expect(command, answer, c.what);
            blocks.push_back(block(command));
        }
        Bytes response;
        EXPECT_EQ(process(m_client, m_handle, "Authenticate", blocks, &response), c.rc) << c.what;
        EXPECT_TRUE(m_pcsc.scriptDone()) << c.what;
        ASSERT_EQ(response.size(), 12u) << c.what;
        EXPECT_EQ(readLe32(response, 0), 7u);
        EXPECT_EQ(readLe32(response, 8), c.attempts) << c.what;
        EXPECT_EQ(userPinMarked(), c.marked) << c.what;
    }
    // A failed authentication clears an earlier mark.
    contextOf(&m_client)->m_abAuthenticated[1] = 1;
    // With 63C0 no tries are left. The PIN was marked before this call, and the mark must go
    // although the earlier success was real.
    m_pcsc.expect(m_verify, "63C0", "blocked");
    EXPECT_EQ(process(m_client, m_handle, "Authenticate", {block(m_verify)}), SCARD_W_WRONG_CHV);
    EXPECT_FALSE(userPinMarked());
}

// The refusals come first and are followed by a count of the commands sent, so a new case that
// reaches the card belongs below that count. The later cases do run on the card, and what fails
// there is the answer or the buffer.
TEST_F(EncryptedCommandsTest, BlocksAndBuffersThatStopTheCall)
{
    // Three plain bytes are no command; a block that is not whole AES blocks does not decrypt.
    EXPECT_EQ(process(m_client, m_handle, "Authenticate", {block("00A404")}), SCARD_E_UNEXPECTED);
    // The 13-byte command encrypts to one block of 16 bytes, and without the last byte 15 are
    // left.
    Bytes cut = block(m_verify);
    cut.pop_back();
    EXPECT_EQ(process(m_client, m_handle, "Authenticate", {cut}), SCARD_E_UNEXPECTED);
    // An empty block is an error of the arguments and is refused as such, not as a failed
    // decryption.
    EXPECT_EQ(process(m_client, m_handle, "Authenticate", {Bytes()}), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(process(m_client, m_handle, "authenticate", {block(m_verify)}), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(process(m_client, m_handle + 1, "Authenticate", {block(m_verify)}), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(transmits(), 0) << "nothing reached the card";
    setProtocol(0);
    EXPECT_EQ(process(m_client, m_handle, "Authenticate", {block(m_verify)}), SCARD_E_UNSUPPORTED_FEATURE);
    setProtocol(1);

    // A small output buffer: 122 over the loop's result, the size still given.
    m_pcsc.expect(m_verify, "63C1", "wrong PIN");
    // The command has run and the card has counted the wrong PIN, although the code speaks of the
    // buffer: 8 bytes are too few for the 12 of the answer. The caller does not learn of the wrong
    // PIN from this code.
    EXPECT_EQ(process(m_client, m_handle, "Authenticate", {block(m_verify)}, nullptr, 8), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(m_lastOutputLength, 12u);
    m_pcsc.expect(m_verify, "9000", "no output buffer");
    // No buffer at all counts as a caller who does not want the answer, so the call succeeds and
    // still names the 12 bytes.
    EXPECT_EQ(process(m_client, m_handle, "Authenticate", {block(m_verify)}, nullptr, 0), SCARD_S_SUCCESS);
    EXPECT_EQ(m_lastOutputLength, 12u);
    m_pcsc.expect("00A4040C02AB01", "9000", "import");
    EXPECT_EQ(process(m_client, m_handle, "Import Key Pair", {block("00A4040C02AB01")}), SCARD_S_SUCCESS);
    // This function has no answer structure, so the length is 0 and not left at the 99 it started
    // with.
    EXPECT_EQ(m_lastOutputLength, 0u);

    // A transmit failure and a one-byte answer.
    m_pcsc.expectError(m_verify, static_cast<LONG>(SCARD_E_COMM_DATA_LOST), "lost");
    EXPECT_EQ(process(m_client, m_handle, "Authenticate", {block(m_verify)}), SCARD_E_UNEXPECTED);
    // A status needs two bytes, so an answer of one cannot be read and must not count as success
    // because it starts with 90.
    m_pcsc.expect(m_verify, "90", "short");
    EXPECT_EQ(process(m_client, m_handle, "Authenticate", {block(m_verify)}), SCARD_E_UNEXPECTED);

    // MDEncryptData produces nothing.
    Bytes in(16, 1);
    PCARD_ENCRYPTED_DATA list = reinterpret_cast<PCARD_ENCRYPTED_DATA>(0x1);
    DWORD count = 5;
    // The outputs start as address 1 and 5 and have to be cleared although the call fails, so a
    // host that frees the list does not use them.
    EXPECT_EQ(m_client.pfnMDEncryptData(&m_client, m_handle, u"Authenticate", in.data(), 16, 0, &list, &count),
              SCARD_E_UNEXPECTED);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0u);
    // A wrong handle is reported before the general failure, so the check of the handle takes
    // place here too.
    EXPECT_EQ(m_client.pfnMDEncryptData(&m_client, m_handle + 1, u"Authenticate", in.data(), 16, 0, &list, &count),
              SCARD_E_INVALID_HANDLE);
}

// A block's length comes from the host: one longer than any command is refused before a byte of it is read, under
// either protocol (the block ends right before an unreadable page).
TEST_F(EncryptedCommandsTest, OverlongBlocksAreRefusedBeforeTheyAreRead)
{
    // Only 32 bytes can be read, far fewer than the lengths claimed below. A call that reads the
    // block before checking its length ends in an access fault.
    const tessel::test::GuardedBytes bytes(32, 0x5A);
    // One protocol decrypts the blocks and the other forwards them, so the limit has to hold on
    // both ways.
    for (DWORD protocol : {1u, 2u}) {
        setProtocol(protocol);
        // One past the longest command APDU (4 + 3 + 65535 + 3 bytes) with its padding, then far beyond.
        for (DWORD length : {65553u, 0x7FFFFFF0u, 0xFFFFFFFFu}) {
            // The longest command, 65545 bytes, is padded to 65552, so 65553 is the first length
            // beyond. With 0xFFFFFFFF, adding even 1 would wrap in 32 bits. The trace names the
            // pair that failed.
            SCOPED_TRACE(testing::Message() << "protocol " << protocol << ", length " << length);
            CARD_ENCRYPTED_DATA block{bytes.data(), length};
            DWORD outLength = 0;
            EXPECT_EQ(m_client.pfnCardProcessEncryptedData(&m_client, m_handle, u"Authenticate", &block, 1, nullptr, 0,
                                                           &outLength, 0),
                      SCARD_E_INVALID_PARAMETER);
        }
    }
    setProtocol(1);
    EXPECT_EQ(transmits(), 0) << "nothing reached the card";
}

TEST_F(EncryptedCommandsTest, CommandsGoOutWithTheCardsProtocol)
{
    for (DWORD protocol : {DWORD{SCARD_PROTOCOL_T1}, DWORD{SCARD_PROTOCOL_T0}}) {
        m_pcsc.cardProtocol = protocol;
        // The record of exchanges grows over the loop, so the entry of this round is found at the
        // size taken before the call.
        const size_t at = m_pcsc.exchanges().size();
        m_pcsc.expect(m_verify, "9000", "verify");
        EXPECT_EQ(process(m_client, m_handle, "Authenticate", {block(m_verify)}), SCARD_S_SUCCESS);
        ASSERT_EQ(m_pcsc.exchanges().size(), at + 1);
        // The protocol is taken from the card for each call: after the switch from T=1 to T=0 the
        // same context must send with the new one.
        EXPECT_EQ(m_pcsc.exchanges()[at].protocol, protocol);
        // The answer's length is not known before the command is sent, so the receive buffer has
        // to offer at least 4096 bytes even for a VERIFY that returns two.
        EXPECT_GE(m_pcsc.exchanges()[at].receivedCapacity, 4096u);
    }
}

}  // namespace
}  // namespace tessel::minidriver::test
