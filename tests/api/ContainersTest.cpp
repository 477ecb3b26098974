// The container functions, container and card properties and PIN properties over the scripted card.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/RSAKey.h"

namespace tessel::minidriver::test {
namespace {

namespace dm = scframework::datamodel;

// Drives the container functions through the table that CardAcquireContext fills into the
// fixture's CARD_DATA record, with a scripted card behind them. Key blobs from data files go in
// through pfnCardCreateContainer, the resulting record is examined in the context's
// m_containerMap, and pfnCardGetContainerInfo hands the public blob back in host memory. The tests
// compare status codes, that record and the list of calls the scripted card keeps, so they also
// show when the card was not asked. A test must call acquire before it uses the table or the
// context. The allocator functions share g_blocks and g_failNext under g_mutex.
std::mutex g_mutex;
// Live host blocks by address, with their sizes. alloc adds an entry, release erases it, and
// TearDown expects none to be left.
std::map<void*, size_t> g_blocks;
// Counts down to one injected failure: 1 makes the next alloc return null, 2 the one after it. At
// 0 no failure is pending.
int g_failNext = 0;

LPVOID WINAPI alloc(SIZE_T size)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_failNext > 0 && --g_failNext == 0) return nullptr;
    // A request for zero bytes still takes one byte, so it gets an address of its own and null
    // keeps the meaning of failure.
    void* p = std::calloc(1, size ? size : 1);
    g_blocks[p] = size;
    return p;
}
LPVOID WINAPI realloc(LPVOID, SIZE_T size)
{
    return alloc(size);
}
// Null is accepted, so callers can pass a pointer that was never filled. Erasing and freeing
// happen under the lock that alloc holds around calloc; otherwise another thread could be given
// the same address and have its new entry erased.
void WINAPI release(LPVOID p)
{
    if (!p) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_blocks.erase(p);
    std::free(p);
}

// Reads the whole file without newline translation. A file that cannot be opened gives an empty
// vector, not an error, so the size and content checks in the tests are what notice it.
std::vector<unsigned char> dataFile(const std::string& name)
{
    std::ifstream in(std::string(TESSEL_API_TEST_DATA) + "/" + name, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

WCHAR g_name[] = {'V', 0};
BYTE g_atr[] = {0x3B, 0x02, 0x14, 0x50};

// Widens a literal character by character. N counts the terminating zero, so the result is a
// terminated string: "Container Info" gives 15 elements.
template <size_t N>
std::vector<WCHAR> wide(const char (&text)[N])
{
    return std::vector<WCHAR>(text, text + N);
}

// The test framework builds a new fixture for each test, so each starts with a zeroed CARD_DATA
// and a fresh scripted PC/SC, both made by the member initialisers before SetUp runs.
class ContainersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetScriptedCard();
        // The factory has to be in place before acquire, since the acquisition builds the card
        // object through it.
        setSmartcardFactory(&makeScriptedSmartcard);
        static std::once_flag attached;
        // Attaching is done once for the process, however many tests run. The module handle is
        // therefore set again below for each test.
        std::call_once(attached, [] { attachForTests(reinterpret_cast<HMODULE>(0x1000)); });
        g_hModule = reinterpret_cast<HMODULE>(0x1000);
        m_cd = CARD_DATA{};
        m_cd.dwVersion = 7;
        m_cd.pbAtr = g_atr;
        m_cd.cbAtr = sizeof g_atr;
        m_cd.pwszCardName = g_name;
        m_cd.pfnCspAlloc = alloc;
        m_cd.pfnCspReAlloc = realloc;
        m_cd.pfnCspFree = release;
        // Made-up handles are enough because PC/SC is scripted, but they must not be zero: the
        // acquisition refuses a zero card handle.
        m_cd.hSCardCtx = 0x11;
        m_cd.hScard = 0x22;
    }
    // The context is deleted before the blocks are counted, because what it keeps in host memory
    // is given back only then. A test that never acquired has a null pvVendorSpecific and skips
    // the deletion.
    void TearDown() override
    {
        if (m_cd.pvVendorSpecific) {
            EXPECT_EQ(CardDeleteContext(&m_cd), SCARD_S_SUCCESS);
        }
        // Taken only after CardDeleteContext has returned: release locks the same non-recursive
        // mutex, so holding it during the deletion would deadlock.
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_TRUE(g_blocks.empty()) << "host memory left allocated";
    }
    void acquire() { ASSERT_EQ(CardAcquireContext(&m_cd, 0), SCARD_S_SUCCESS); }
    CardDataContext* context() { return contextOf(&m_cd); }
    // Sets the user's PIN state directly in the context; no PIN is presented to the scripted card.
    void verifyUser() { context()->m_abAuthenticated[ROLE_USER] = 1; }

    // The blob is taken by value because the entry point wants a writable pointer, and the
    // caller's bytes stay as they were. No length is passed with it, so the callee has only the
    // blob's own header to go by.
    DWORD importInto(BYTE index, DWORD keySpec, std::vector<unsigned char> blob)
    {
        return m_cd.pfnCardCreateContainer(&m_cd, index, CARD_CREATE_CONTAINER_KEY_IMPORT, keySpec, 512, blob.data());
    }
    // CardGetContainerInfo's blob in the slot it landed in; "sig" or "kx" names the slot.
    DWORD containerInfo(BYTE index, std::vector<unsigned char>& blob, std::string& slot)
    {
        // Zeroed first, so that both key pointers are null if the call fails and the code below
        // then yields an empty blob and an empty slot name.
        CONTAINER_INFO info{};
        info.dwVersion = 1;
        // A marker value: the call must leave this field untouched.
        info.dwReserved = 0x5A5A;
        const DWORD rc = m_cd.pfnCardGetContainerInfo(&m_cd, index, 0, &info);
        EXPECT_EQ(info.dwReserved, 0x5A5Au) << "dwReserved is the host's";
        blob.clear();
        slot = info.pbSigPublicKey ? "sig" : info.pbKeyExPublicKey ? "kx" : "";
        if (info.pbSigPublicKey) blob.assign(info.pbSigPublicKey, info.pbSigPublicKey + info.cbSigPublicKey);
        if (info.pbKeyExPublicKey) blob.assign(info.pbKeyExPublicKey, info.pbKeyExPublicKey + info.cbKeyExPublicKey);
        // The two buffers belong to the caller after the call. They are released here, once their
        // bytes have been copied, so that tests using this helper leave no blocks behind.
        release(info.pbSigPublicKey);
        release(info.pbKeyExPublicKey);
        return rc;
    }

    scframework::platform::ScriptedPcsc& m_pcsc = freshScriptedPcsc();
    CARD_DATA m_cd{};
};

// Imports one RSA key twice, first for key exchange and then for signing, and compares what the
// record and the public blob say about each.
TEST_F(ContainersTest, ImportedRsaKeyGivesOpensslsPublicBlob)
{
    acquire();
    verifyUser();
    ASSERT_EQ(importInto(0, AT_KEYEXCHANGE, dataFile("rsa512-private.msblob")), SCARD_S_SUCCESS);
    const ContainerEntry& entry = context()->m_store.m_containerMap.at(0);
    EXPECT_EQ(entry.keySize, 512u);
    EXPECT_EQ(entry.pinId, 1);
    EXPECT_EQ(entry.flags, 3) << "the only container is the default";
    EXPECT_STREQ(entry.name, "container-0");
    std::vector<unsigned char> blob;
    std::string slot;
    ASSERT_EQ(containerInfo(0, blob, slot), SCARD_S_SUCCESS);
    EXPECT_EQ(slot, "kx");
    EXPECT_EQ(blob, dataFile("rsa512-public.msblob"));
    EXPECT_EQ(ScriptedSmartcard::keys().calls, (std::vector<std::string>{"import 0"}))
        << "the public key of an imported key is cached: no card read";

    // The same key as a signature key: the signature slot and algorithm.
    ASSERT_EQ(importInto(1, AT_SIGNATURE, dataFile("rsa512-private.msblob")), SCARD_S_SUCCESS);
    // Bit 2 of the flags marks the default container: the first import had 3, a second container
    // beside it has only 1.
    EXPECT_EQ(context()->m_store.m_containerMap.at(1).flags, 1);
    ASSERT_EQ(containerInfo(1, blob, slot), SCARD_S_SUCCESS);
    EXPECT_EQ(slot, "sig");
    // 84 bytes are a 20-byte header and the 64-byte modulus of a 512-bit key.
    ASSERT_EQ(blob.size(), 84u);
    // Bytes 4 to 7 hold the algorithm id in little-endian order, so byte 5 is the high byte of
    // 0x2400, the RSA signature algorithm.
    EXPECT_EQ(blob[5], 0x24);
}

// Imports the same P-256 key under both kinds of key spec, then tries blobs that do not fit their
// key spec or are damaged.
TEST_F(ContainersTest, ImportedEcKeysLandInTheSlotOfTheirKeySpec)
{
    acquire();
    verifyUser();
    const std::vector<unsigned char> p256 = dataFile("p256-private.cngblob");
    ASSERT_EQ(p256.size(), 104u);
    // The private blob is 8 bytes of header, then X, Y and d of 32 bytes each, 104 in all. Bytes 8
    // to 71 are therefore the public point.
    std::vector<unsigned char> xy(p256.begin() + 8, p256.begin() + 72);
    // The magic is the only part of the public blob that differs between the two uses; read as
    // little-endian bytes it spells ECS1 or ECK1.
    struct Case
    {
        DWORD keySpec;
        const char* slot;
        uint32_t magic;
    } cases[] = {{AT_ECDSA_P256, "sig", 0x31534345}, {AT_ECDHE_P256, "kx", 0x314B4345}};
    BYTE index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keySpec);
        std::vector<unsigned char> blob = p256;
        ASSERT_EQ(
            m_cd.pfnCardCreateContainer(&m_cd, index, CARD_CREATE_CONTAINER_KEY_IMPORT, c.keySpec, 0, blob.data()),
            SCARD_S_SUCCESS);
        EXPECT_EQ(context()->m_store.m_containerMap.at(index).keySize, 256u);
        std::vector<unsigned char> pub;
        std::string slot;
        ASSERT_EQ(containerInfo(index, pub, slot), SCARD_S_SUCCESS);
        EXPECT_EQ(slot, c.slot);
        // 8 bytes of header and two coordinates of 32 bytes; the length field checked below counts
        // one coordinate.
        ASSERT_EQ(pub.size(), 72u);
        EXPECT_EQ(readLe32(pub.data()), c.magic);
        EXPECT_EQ(readLe32(pub.data() + 4), 32u);
        EXPECT_EQ(std::vector<unsigned char>(pub.begin() + 8, pub.end()), xy)
            << "the point computed from d is the blob's";
        ++index;
    }
    std::vector<unsigned char> blob = p256;
    EXPECT_EQ(m_cd.pfnCardCreateContainer(&m_cd, 5, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_ECDSA_P384, 0, blob.data()),
              SCARD_E_INVALID_PARAMETER)
        << "a P-256 key is no P-384 container";
    // Damages the magic at the start of the EC blob, so the header no longer names a P-256 private
    // key.
    blob[0] = 0x00;
    EXPECT_EQ(m_cd.pfnCardCreateContainer(&m_cd, 5, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_ECDSA_P256, 0, blob.data()),
              SCARD_E_INVALID_PARAMETER);
    std::vector<unsigned char> rsa = dataFile("rsa512-private.msblob");
    // In an RSA blob the RSA2 magic starts at byte 8, after the 8-byte general header.
    rsa[8] = 'X';
    EXPECT_EQ(importInto(5, AT_KEYEXCHANGE, rsa), SCARD_E_INVALID_PARAMETER);
    // All three refusals used index 5, so a record there would mean that a refused import had left
    // something behind.
    EXPECT_EQ(context()->m_store.m_containerMap.count(5), 0u);
}

// Each row has one thing wrong and the code expected for it. The rows with a bad argument have the
// user verified, so their code cannot come from the PIN check. The last three have sound arguments
// and differ only in who is verified: a verified administrator is refused even beside the user.
TEST_F(ContainersTest, CreationChecksInOrder)
{
    acquire();
    std::vector<unsigned char> blob = dataFile("rsa512-private.msblob");
    struct Case
    {
        const char* why;
        bool extended;
        DWORD flags, keySpec, keySize;
        bool withData;
        PIN_ID pinId;
        uint8_t user, admin;
        DWORD expected;
    } cases[] = {
        {"flags 0", false, 0, 1, 2048, true, 1, 1, 0, SCARD_E_INVALID_PARAMETER},
        {"flags 3", false, 3, 1, 2048, true, 1, 1, 0, SCARD_E_INVALID_PARAMETER},
        {"key spec 0", false, 1, 0, 2048, true, 1, 1, 0, SCARD_E_INVALID_PARAMETER},
        {"key spec 9", false, 1, 9, 2048, true, 1, 1, 0, SCARD_E_INVALID_PARAMETER},
        {"RSA size 0", false, 1, 2, 0, true, 1, 1, 0, SCARD_E_INVALID_PARAMETER},
        {"import without data", false, 2, 1, 2048, false, 1, 1, 0, SCARD_E_INVALID_PARAMETER},
        {"PIN id 9", true, 1, 1, 2048, true, 9, 1, 0, SCARD_E_INVALID_PARAMETER},
        {"alternate PIN id", true, 1, 1, 2048, true, 3, 1, 0, SCARD_E_UNSUPPORTED_FEATURE},
        {"no PIN", false, 1, 1, 2048, true, 1, 0, 0, SCARD_W_SECURITY_VIOLATION},
        {"administrator too", false, 1, 1, 2048, true, 1, 1, 1, SCARD_W_SECURITY_VIOLATION},
        {"administrator only", false, 1, 1, 2048, true, 1, 0, 1, SCARD_W_SECURITY_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Both roles are written for each row, because all rows share one context and would
        // otherwise inherit the state of the row before.
        context()->m_abAuthenticated[ROLE_USER] = c.user;
        context()->m_abAuthenticated[ROLE_ADMIN] = c.admin;
        PBYTE data = c.withData ? blob.data() : nullptr;
        // Only the extended call takes a PIN id, so the rows about PIN ids have to go through it.
        const DWORD rc = c.extended
                             ? m_cd.pfnCardCreateContainerEx(&m_cd, 0, c.flags, c.keySpec, c.keySize, data, c.pinId)
                             : m_cd.pfnCardCreateContainer(&m_cd, 0, c.flags, c.keySpec, c.keySize, data);
        EXPECT_EQ(rc, c.expected);
    }
    EXPECT_TRUE(context()->m_store.m_containerMap.empty());
    EXPECT_TRUE(ScriptedSmartcard::keys().calls.empty());
}

// Generation leaves the record without a public key. The first information call fetches it from
// the card and the second is answered from the record.
TEST_F(ContainersTest, GeneratedKeyIsReadFromTheCardOnce)
{
    acquire();
    verifyUser();
    // The public key the card gives for a generated key: the one of the committed P-256 blob.
    const std::vector<unsigned char> p256 = dataFile("p256-private.cngblob");
    auto key = ecPrivateKeyFromBlob(p256.data(), p256.size());
    ASSERT_TRUE(key);
    // Has to be set before the information calls, as this is what the scripted card returns for
    // the key.
    ScriptedSmartcard::keys().generatedSpki = key->getSubjectPublicKeyInfo().toVector();
    ASSERT_EQ(m_cd.pfnCardCreateContainerEx(&m_cd, 4, CARD_CREATE_CONTAINER_KEY_GEN, AT_ECDHE_P256, 0, nullptr, 1),
              SCARD_S_SUCCESS);
    EXPECT_EQ(context()->m_store.m_containerMap.at(4).keySize, 256u) << "size 0 becomes the curve's";
    EXPECT_TRUE(context()->m_store.m_containerMap.at(4).publicKey.empty());
    std::vector<unsigned char> blob;
    std::string slot;
    ASSERT_EQ(containerInfo(4, blob, slot), SCARD_S_SUCCESS);
    ASSERT_EQ(containerInfo(4, blob, slot), SCARD_S_SUCCESS);
    EXPECT_EQ(slot, "kx");
    EXPECT_EQ(blob.size(), 72u);
    // Two information calls, but one "info" entry. The 40 is the key id in hexadecimal, the id the
    // scripted card gives its first key.
    EXPECT_EQ(ScriptedSmartcard::keys().calls, (std::vector<std::string>{"generate 4", "info 40"}));
}

// The blob is made once per key and kept with the record; a new key of the record, by a setter or by a new
// creation, makes a new blob.
TEST_F(ContainersTest, BlobIsKeptUntilTheKeyChanges)
{
    acquire();
    verifyUser();
    ASSERT_EQ(importInto(0, AT_KEYEXCHANGE, dataFile("rsa512-private.msblob")), SCARD_S_SUCCESS);
    EXPECT_TRUE(context()->m_store.m_containerMap.at(0).publicKeyBlob.empty()) << "made when first asked for";
    std::vector<unsigned char> blob;
    std::string slot;
    ASSERT_EQ(containerInfo(0, blob, slot), SCARD_S_SUCCESS);
    const std::vector<unsigned char> expected = dataFile("rsa512-public.msblob");
    EXPECT_EQ(blob, expected);
    // Spoil the cached key behind the record's back: the kept blob is what is handed out, not a new decoding.
    ContainerEntry& entry = context()->m_store.m_containerMap.at(0);
    EXPECT_EQ(std::vector<unsigned char>(entry.publicKeyBlob.begin(), entry.publicKeyBlob.end()), expected);
    // One flipped bit is enough: a blob made afresh from this key could no longer equal the
    // expected one.
    entry.publicKey[entry.publicKey.size() - 1] ^= 0x01;
    ASSERT_EQ(containerInfo(0, blob, slot), SCARD_S_SUCCESS);
    EXPECT_EQ(blob, expected);
    const DWORD infoSize = sizeof(CONTAINER_INFO);
    std::vector<BYTE> property(infoSize);
    // The version goes in with the buffer: the property is a CONTAINER_INFO that the caller
    // prepares, as for the direct call.
    reinterpret_cast<PCONTAINER_INFO>(property.data())->dwVersion = 1;
    DWORD size = 0;
    std::vector<WCHAR> name = wide("Container Info");
    ASSERT_EQ(m_cd.pfnCardGetContainerProperty(&m_cd, 0, name.data(), property.data(), infoSize, &size, 0),
              SCARD_S_SUCCESS);
    const auto* info = reinterpret_cast<const CONTAINER_INFO*>(property.data());
    ASSERT_EQ(info->cbKeyExPublicKey, expected.size());
    EXPECT_EQ(std::vector<unsigned char>(info->pbKeyExPublicKey, info->pbKeyExPublicKey + info->cbKeyExPublicKey),
              expected);
    // The key inside the property is a host block of its own, apart from the property buffer, and
    // has to be released separately.
    release(info->pbKeyExPublicKey);

    // A new key through the setter: its own blob (the P-256 key's, which an RSA key spec has none of).
    const std::vector<unsigned char> p256 = dataFile("p256-private.cngblob");
    auto ec = ecPrivateKeyFromBlob(p256.data(), p256.size());
    ASSERT_TRUE(ec);
    const std::vector<unsigned char> ecSpki = ec->getSubjectPublicKeyInfo().toVector();
    // Only the key changes; the record still has the RSA key exchange spec. The next call
    // therefore succeeds with no blob, where a stale one would still show the RSA key.
    ASSERT_EQ(md_setContainerPublicKey(&m_cd, 0, ecSpki.data(), ecSpki.size()), SCARD_S_SUCCESS);
    ASSERT_EQ(containerInfo(0, blob, slot), SCARD_S_SUCCESS);
    EXPECT_TRUE(blob.empty());

    // A new creation in the same container: the imported key's blob again.
    ASSERT_EQ(importInto(0, AT_KEYEXCHANGE, dataFile("rsa512-private.msblob")), SCARD_S_SUCCESS);
    ASSERT_EQ(containerInfo(0, blob, slot), SCARD_S_SUCCESS);
    EXPECT_EQ(blob, expected);
    // And an EC container's blob is kept alike.
    std::vector<unsigned char> ecBlob = p256;
    ASSERT_EQ(m_cd.pfnCardCreateContainer(&m_cd, 1, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_ECDSA_P256, 0, ecBlob.data()),
              SCARD_S_SUCCESS);
    ASSERT_EQ(containerInfo(1, blob, slot), SCARD_S_SUCCESS);
    ASSERT_EQ(blob.size(), 72u);
    EXPECT_EQ(std::vector<unsigned char>(blob.begin() + 8, blob.end()),
              std::vector<unsigned char>(p256.begin() + 8, p256.begin() + 72));
    EXPECT_EQ(std::vector<unsigned char>(context()->m_store.m_containerMap.at(1).publicKeyBlob.begin(),
                                         context()->m_store.m_containerMap.at(1).publicKeyBlob.end()),
              blob);
}

// Tells three outcomes apart: a card error is passed on, a key without a public key is a success
// with an empty blob, and an unknown index is a missing container.
TEST_F(ContainersTest, ContainerInfoReportsACardFailure)
{
    SmartcardContainer c;
    c.index = 2;
    c.flags = 1;
    c.keySpec = AT_KEYEXCHANGE;
    c.keySize = 2048;
    c.keyId = {0x77};
    // Added before acquire, because the acquisition fills the container map from the card's list.
    ScriptedSmartcard::containers().push_back(c);
    acquire();
    ScriptedSmartcard::keys().infoResult = SCARD_E_COMM_DATA_LOST;
    std::vector<unsigned char> blob;
    std::string slot;
    EXPECT_EQ(containerInfo(2, blob, slot), SCARD_E_COMM_DATA_LOST) << "not a container without keys";
    // The failure must not stick to the record: with the card answering again, the same container
    // gives success.
    ScriptedSmartcard::keys().infoResult = 0;
    ScriptedSmartcard::keys().setPublicKey(c.keyId, {});
    EXPECT_EQ(containerInfo(2, blob, slot), SCARD_S_SUCCESS) << "a key the card profile has no public key for";
    EXPECT_TRUE(blob.empty());
    EXPECT_EQ(containerInfo(3, blob, slot), SCARD_E_NO_KEY_CONTAINER);
    CONTAINER_INFO info{};
    // Version 2 is refused with a code of its own, before any key is handed out. The two calls
    // after it fail on a nonzero flags argument and on a null record.
    info.dwVersion = 2;
    EXPECT_EQ(m_cd.pfnCardGetContainerInfo(&m_cd, 2, 0, &info), static_cast<DWORD>(ERROR_REVISION_MISMATCH));
    info.dwVersion = 0;
    EXPECT_EQ(m_cd.pfnCardGetContainerInfo(&m_cd, 2, 1, &info), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_cd.pfnCardGetContainerInfo(&m_cd, 2, 0, nullptr), SCARD_E_INVALID_PARAMETER);
}

// Replacement imports the new key before it deletes the old one, so a failed import costs nothing.
TEST_F(ContainersTest, ReplacingAKeyMakesTheNewOneFirst)
{
    acquire();
    verifyUser();
    ASSERT_EQ(importInto(0, AT_KEYEXCHANGE, dataFile("rsa512-private.msblob")), SCARD_S_SUCCESS);
    // A copy of the id, since the record it comes from is replaced further down.
    const std::vector<unsigned char> oldId(context()->m_store.m_containerMap.at(0).keyId.begin(),
                                           context()->m_store.m_containerMap.at(0).keyId.end());
    ASSERT_EQ(oldId, (std::vector<unsigned char>{0x40}));
    // A failed creation keeps the old key and its record.
    ScriptedSmartcard::keys().importResult = SCARD_W_SECURITY_VIOLATION;
    EXPECT_EQ(importInto(0, AT_SIGNATURE, dataFile("rsa512-private.msblob")), SCARD_W_SECURITY_VIOLATION);
    ASSERT_EQ(context()->m_store.m_containerMap.count(0), 1u);
    EXPECT_EQ(context()->m_store.m_containerMap.at(0).keySpec, static_cast<uint32_t>(AT_KEYEXCHANGE));
    EXPECT_EQ(ScriptedSmartcard::keys().calls, (std::vector<std::string>{"import 0", "import 0"}));
    ScriptedSmartcard::keys().importResult = 0;
    ASSERT_EQ(importInto(0, AT_SIGNATURE, dataFile("rsa512-private.msblob")), SCARD_S_SUCCESS);
    // The first import made key 40, the second failed without any deletion, and the third made key
    // 41. Only then was 40 deleted.
    EXPECT_EQ(ScriptedSmartcard::keys().calls,
              (std::vector<std::string>{"import 0", "import 0", "import 0", "delete 0 40"}));
    EXPECT_EQ(context()->m_store.m_containerMap.at(0).keySpec, static_cast<uint32_t>(AT_SIGNATURE));
    EXPECT_EQ(context()->m_store.m_containerMap.at(0).keyId[0], 0x41) << "the new key has an id of its own";
}

// A replacement is whole or not at all: when the card keeps the old key, the new one is taken off again and the
// container keeps its old key; an index beyond cmapfile's records never reaches the card.
TEST_F(ContainersTest, AReplacementTheCardRefusesKeepsTheOldKey)
{
    acquire();
    verifyUser();
    ASSERT_EQ(importInto(0, AT_KEYEXCHANGE, dataFile("rsa512-private.msblob")), SCARD_S_SUCCESS);
    // The card will refuse to delete key 0x40, the one the first import made.
    ScriptedSmartcard::keys().refusedDeletion = {0x40};
    EXPECT_EQ(importInto(0, AT_SIGNATURE, dataFile("rsa512-private.msblob")), SCARD_W_SECURITY_VIOLATION);
    // The replacement gets as far as key 41 on the card. The deletion of 40 is refused, so 41 is
    // deleted again and the refusal is returned.
    EXPECT_EQ(ScriptedSmartcard::keys().calls,
              (std::vector<std::string>{"import 0", "import 0", "delete 0 40", "delete 0 41"}));
    ASSERT_EQ(context()->m_store.m_containerMap.count(0), 1u);
    EXPECT_EQ(context()->m_store.m_containerMap.at(0).keySpec, static_cast<uint32_t>(AT_KEYEXCHANGE));
    EXPECT_EQ(context()->m_store.m_containerMap.at(0).keyId[0], 0x40) << "the container keeps its old key";
    ScriptedSmartcard::keys().calls.clear();
    for (BYTE index : {BYTE{20}, BYTE{255}}) {
        SCOPED_TRACE(static_cast<int>(index));
        EXPECT_EQ(
            m_cd.pfnCardCreateContainer(&m_cd, index, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 2048, nullptr),
            SCARD_E_INVALID_PARAMETER);
    }
    EXPECT_TRUE(ScriptedSmartcard::keys().calls.empty());
}

// Container 1 belongs to PIN 3 and container 2 to PIN 1. The steps verify one PIN after another in
// the same context and see which deletions each of them opens.
TEST_F(ContainersTest, DeletionNeedsTheContainersPin)
{
    SmartcardContainer c;
    c.index = 1;
    c.flags = 1;
    c.keySpec = AT_SIGNATURE;
    c.keySize = 2048;
    c.pinId = 3;
    c.keyId = {0x33};
    ScriptedSmartcard::containers().push_back(c);
    c.index = 2;
    c.pinId = 1;
    c.keyId = {0x34};
    ScriptedSmartcard::containers().push_back(c);
    acquire();
    auto* ctx = context();
    // The last argument is reserved: a nonzero value is refused as a parameter error although no
    // PIN is verified either.
    EXPECT_EQ(m_cd.pfnCardDeleteContainer(&m_cd, 1, 1), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(m_cd.pfnCardDeleteContainer(&m_cd, 1, 0), SCARD_W_SECURITY_VIOLATION);
    ctx->m_abAuthenticated[4] = 1;  // some PIN, not the container's
    EXPECT_EQ(m_cd.pfnCardDeleteContainer(&m_cd, 9, 0), SCARD_S_SUCCESS) << "an absent index: nothing to do";
    EXPECT_EQ(m_cd.pfnCardDeleteContainer(&m_cd, 1, 0), SCARD_W_SECURITY_VIOLATION);
    EXPECT_EQ(m_cd.pfnCardDeleteContainer(&m_cd, 2, 0), SCARD_W_SECURITY_VIOLATION);
    ctx->m_abAuthenticated[3] = 1;  // container 1's PIN
    // The PIN check now passes, so this call reaches the card and fails there.
    ScriptedSmartcard::keys().deleteResult = SCARD_F_UNKNOWN_ERROR;
    EXPECT_EQ(m_cd.pfnCardDeleteContainer(&m_cd, 1, 0), SCARD_F_UNKNOWN_ERROR);
    EXPECT_EQ(ctx->m_store.m_containerMap.count(1), 1u) << "a failed deletion keeps the record";
    ScriptedSmartcard::keys().deleteResult = 0;
    EXPECT_EQ(m_cd.pfnCardDeleteContainer(&m_cd, 1, 0), SCARD_S_SUCCESS);
    EXPECT_EQ(ctx->m_store.m_containerMap.count(1), 0u);
    ctx->m_abAuthenticated[ROLE_USER] = 1;  // the user role deletes as it creates
    EXPECT_EQ(m_cd.pfnCardDeleteContainer(&m_cd, 2, 0), SCARD_S_SUCCESS);
    // Container 1 appears twice, for the failed and the successful attempt. The refused calls and
    // the absent index left no entry, so they never reached the card.
    EXPECT_EQ(ScriptedSmartcard::keys().calls, (std::vector<std::string>{"delete 1 33", "delete 1 33", "delete 2 34"}));
}

// Fails the host allocation inside the information call and checks what the caller's structure
// then holds.
TEST_F(ContainersTest, HostAllocatorFailureIsNoMemory)
{
    acquire();
    verifyUser();
    ASSERT_EQ(importInto(0, AT_KEYEXCHANGE, dataFile("rsa512-private.msblob")), SCARD_S_SUCCESS);
    CONTAINER_INFO info{};
    {
        // alloc reads the counter under this mutex. The scope ends before the call, which would
        // otherwise block on it.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_failNext = 1;
    }
    EXPECT_EQ(m_cd.pfnCardGetContainerInfo(&m_cd, 0, 0, &info), SCARD_E_NO_MEMORY);
    // The size is already filled in when the allocation fails, but the pointer is null, so the
    // caller has nothing to release and must go by the status code.
    EXPECT_EQ(info.cbKeyExPublicKey, 84u);
    EXPECT_EQ(info.pbKeyExPublicKey, nullptr);
}

}  // namespace
}  // namespace tessel::minidriver::test
