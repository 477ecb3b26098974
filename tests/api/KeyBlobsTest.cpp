// Key blobs against the openssl command line: private blobs that openssl writes are read, and the public
// blobs written here are read back by openssl. Also the card-profile look-ups and credential helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "minidriver/api/KeyBlobs.h"
#include "platform/Minidriver.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/RSAKey.h"
#include "tests/crypto/TestUtil.h"

namespace tessel::minidriver::test {
namespace {

using cryptotest::readFile;
using cryptotest::run;
using cryptotest::toHex;
using cryptotest::writeTemp;

std::string tempPath(const std::string& name)
{
    return writeTemp(name, {});
}

void putLe32(std::vector<unsigned char>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// An RSA key made by openssl and its private blob as openssl writes it.
struct OpensslRsaKey
{
    std::string pem;
    std::vector<unsigned char> privateBlob;
};

OpensslRsaKey makeRsaKey(int bits, const std::string& name)
{
    OpensslRsaKey key;
    key.pem = tempPath(name + ".pem");
    const std::string blob = tempPath(name + ".blob");
    EXPECT_EQ(run("openssl genrsa -out " + key.pem + " " + std::to_string(bits) + " 2>/dev/null"), 0);
    EXPECT_EQ(run("openssl rsa -in " + key.pem + " -outform MSBLOB -out " + blob + " 2>/dev/null"), 0);
    key.privateBlob = readFile(blob);
    return key;
}

class KeyBlobPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!cryptotest::haveOpensslCli()) GTEST_SKIP() << "no openssl command line";
    }
};

TEST_F(KeyBlobPeerTest, RsaPrivateBlobOfOpensslGivesItsPublicBlob)
{
    const OpensslRsaKey key = makeRsaKey(2048, "rsa2048");
    ASSERT_EQ(key.privateBlob.size(), 20u + 9u * 128u) << "openssl's PRIVATEKEYBLOB layout";
    ASSERT_EQ(rsaPrivateKeyBlobLength(key.privateBlob.data()), key.privateBlob.size());
    auto imported = rsaPrivateKeyFromBlob(key.privateBlob.data(), key.privateBlob.size());
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->getBits(), 2048);

    // The key-exchange public blob is what openssl writes for the same key, byte for byte.
    const std::string peerPublic = tempPath("rsa2048-pub.blob");
    ASSERT_EQ(run("openssl rsa -in " + key.pem + " -pubout -outform MSBLOB -out " + peerPublic + " 2>/dev/null"), 0);
    uint32_t m = 0;
    const std::vector<unsigned char> blob = buildRsaPublicKeyBlob(AT_KEYEXCHANGE, m, std::move(imported));
    EXPECT_EQ(m, 256u);
    ASSERT_EQ(blob.size(), 276u);
    EXPECT_EQ(toHex(std::vector<uint8_t>(blob.begin(), blob.begin() + 20)), "0602000000a40000525341310008000001000100");
    EXPECT_EQ(toHex(blob), toHex(readFile(peerPublic)));

    // openssl reads the blob back as the key's public half.
    const std::string ours = writeTemp("rsa2048-ours.blob", blob);
    std::string fromBlob, fromPem;
    ASSERT_EQ(
        run("openssl rsa -pubin -inform MSBLOB -in " + ours + " -outform DER 2>/dev/null | od -An -tx1 -v", &fromBlob),
        0);
    ASSERT_EQ(run("openssl rsa -in " + key.pem + " -pubout -outform DER 2>/dev/null | od -An -tx1 -v", &fromPem), 0);
    EXPECT_FALSE(fromBlob.empty());
    EXPECT_EQ(fromBlob, fromPem);

    // The signature key algorithm differs only in its header.
    auto again = rsaPrivateKeyFromBlob(key.privateBlob.data(), key.privateBlob.size());
    const std::vector<unsigned char> signature = buildRsaPublicKeyBlob(AT_SIGNATURE, m, std::move(again));
    ASSERT_EQ(signature.size(), blob.size());
    EXPECT_EQ(signature[5], 0x24);
    EXPECT_TRUE(std::equal(signature.begin() + 8, signature.end(), blob.begin() + 8));
}

TEST_F(KeyBlobPeerTest, RsaPrivateBlobChecksEveryLengthBeforeAKeyIsBuilt)
{
    const OpensslRsaKey key = makeRsaKey(512, "rsa512");
    const std::vector<unsigned char>& good = key.privateBlob;
    ASSERT_TRUE(rsaPrivateKeyFromBlob(good.data(), good.size())) << "512 bits is accepted";
    struct Case
    {
        const char* why;
        size_t offset;
        std::vector<unsigned char> bytes;  // written at offset
        size_t length;                     // 0: the blob's own length
    } cases[] = {
        {"public blob type", 0, {0x06}, 0},
        {"blob version", 1, {0x01}, 0},
        {"key algorithm", 4, {0x00, 0x66, 0x00, 0x00}, 0},
        {"public magic", 8, {'R', 'S', 'A', '1'}, 0},
        {"bit length 511", 12, {0xFF, 0x01, 0x00, 0x00}, 0},
        {"bit length 16385", 12, {0x01, 0x40, 0x00, 0x00}, 0},
        {"bit length of a larger key than the blob holds", 12, {0x00, 0x04, 0x00, 0x00}, 0},
        {"one byte short", 0, {}, good.size() - 1},
        {"header only", 0, {}, 20},
        {"shorter than a header", 0, {}, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<unsigned char> blob = good;
        std::copy(c.bytes.begin(), c.bytes.end(), blob.begin() + static_cast<long>(c.offset));
        EXPECT_FALSE(rsaPrivateKeyFromBlob(blob.data(), c.length ? c.length : blob.size()));
    }
    // A bit length of 1024 in the header of 512-bit values: the values make a key of another size.
    std::vector<unsigned char> big = good;
    big[12] = 0x00;
    big[13] = 0x04;
    big.resize(rsaPrivateKeyBlobLength(big.data()), 0);
    EXPECT_FALSE(rsaPrivateKeyFromBlob(big.data(), big.size()));
    // The limits themselves are accepted by the length rule.
    std::vector<unsigned char> header(good.begin(), good.begin() + 20);
    header[12] = 0x00;
    header[13] = 0x40;  // 16384
    EXPECT_EQ(rsaPrivateKeyBlobLength(header.data()), 20u + 9u * 1024u);
    header[12] = 0x01;  // 16385
    EXPECT_EQ(rsaPrivateKeyBlobLength(header.data()), 0u);
    EXPECT_FALSE(rsaPrivateKeyFromBlob(nullptr, 100));
}

// A private-key blob of a 1024-bit key whose header says 2048 bits, each value in the place and width the
// header gives it (little-endian, so zero-extended at its end): the values make a valid key, of another size
// than the header declares, which is refused.
TEST_F(KeyBlobPeerTest, RsaPrivateBlobWhoseValuesMakeASmallerKeyThanItsHeaderIsRefused)
{
    const OpensslRsaKey key = makeRsaKey(1024, "rsa1024");
    const std::vector<unsigned char>& small = key.privateBlob;
    ASSERT_EQ(small.size(), 20u + 9u * 64u);
    ASSERT_TRUE(rsaPrivateKeyFromBlob(small.data(), small.size()));
    // Modulus and private exponent take the bit length in bytes, the five CRT values half of it.
    const size_t widths[] = {128, 64, 64, 64, 64, 64, 128};
    std::vector<unsigned char> wide(small.begin(), small.begin() + 20);
    wide[12] = 0x00;
    wide[13] = 0x08;  // 2048
    size_t from = 20;
    for (size_t width : widths) {
        const size_t start = wide.size();
        wide.insert(wide.end(), small.begin() + static_cast<long>(from),
                    small.begin() + static_cast<long>(from + width));
        wide.resize(start + 2 * width, 0x00);
        from += width;
    }
    ASSERT_EQ(rsaPrivateKeyBlobLength(wide.data()), wide.size());
    EXPECT_FALSE(rsaPrivateKeyFromBlob(wide.data(), wide.size()));
}

// The CNG private blob of an openssl key, built from the key's numbers (SEC 1 ECPrivateKey DER).
struct OpensslEcKey
{
    std::string pem;
    std::vector<unsigned char> d, x, y;
};

OpensslEcKey makeEcKey(const std::string& curve, size_t c)
{
    OpensslEcKey key;
    key.pem = tempPath(curve + ".pem");
    const std::string der = tempPath(curve + ".der");
    EXPECT_EQ(run("openssl ecparam -name " + curve + " -genkey -noout -out " + key.pem + " 2>/dev/null"), 0);
    EXPECT_EQ(run("openssl ec -in " + key.pem + " -outform DER -out " + der + " 2>/dev/null"), 0);
    const std::vector<unsigned char> bytes = readFile(der);
    // version INTEGER 1, then the private value as an OCTET STRING of c bytes.
    const unsigned char marker[] = {0x02, 0x01, 0x01, 0x04, static_cast<unsigned char>(c)};
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(marker), std::end(marker));
    EXPECT_NE(at, bytes.end());
    if (at == bytes.end()) return key;
    key.d.assign(at + 5, at + 5 + static_cast<long>(c));
    // The public point closes the structure: 04 X Y.
    const auto point = bytes.end() - static_cast<long>(2 * c + 1);
    EXPECT_EQ(*point, 0x04);
    key.x.assign(point + 1, point + 1 + static_cast<long>(c));
    key.y.assign(point + 1 + static_cast<long>(c), bytes.end());
    return key;
}

std::vector<unsigned char> cngPrivateBlob(uint32_t magic, const OpensslEcKey& key)
{
    std::vector<unsigned char> blob;
    putLe32(blob, magic);
    putLe32(blob, static_cast<uint32_t>(key.d.size()));
    blob.insert(blob.end(), key.x.begin(), key.x.end());
    blob.insert(blob.end(), key.y.begin(), key.y.end());
    blob.insert(blob.end(), key.d.begin(), key.d.end());
    return blob;
}

TEST_F(KeyBlobPeerTest, EcPrivateBlobsOfOpensslKeys)
{
    struct Case
    {
        const char* curve;
        size_t c;
        uint32_t privateMagic;
        DWORD keySpec;
        const char* publicMagic;
    } cases[] = {
        {"prime256v1", 32, 0x32534345, AT_ECDSA_P256, "45435331"},  // ECS2 -> ECS1
        {"secp384r1", 48, 0x344B4345, AT_ECDHE_P384, "45434b33"},   // ECK4 -> ECK3
        {"secp521r1", 66, 0x364B4345, AT_ECDHE_P521, "45434b35"},   // ECK6 -> ECK5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curve);
        const OpensslEcKey key = makeEcKey(c.curve, c.c);
        ASSERT_EQ(key.d.size(), c.c);
        const std::vector<unsigned char> blob = cngPrivateBlob(c.privateMagic, key);
        ASSERT_EQ(ecPrivateKeyBlobLength(blob.data()), blob.size());
        auto imported = ecPrivateKeyFromBlob(blob.data(), blob.size());
        ASSERT_TRUE(imported);
        // The public key computed from d is openssl's.
        std::string spki;
        ASSERT_EQ(run("openssl ec -in " + key.pem + " -pubout -outform DER 2>/dev/null | od -An -tx1 -v", &spki), 0);
        const std::vector<unsigned char> ours = imported->getSubjectPublicKeyInfo().toVector();
        std::string oursText;
        ASSERT_EQ(run("od -An -tx1 -v " + writeTemp(std::string(c.curve) + "-spki.der", ours), &oursText), 0);
        EXPECT_EQ(oursText, spki);
        uint32_t length = 0;
        const std::vector<unsigned char> pub = buildEccPublicKeyBlob(c.keySpec, length, std::move(imported));
        EXPECT_EQ(length, c.c);
        ASSERT_EQ(pub.size(), 8 + 2 * c.c);
        EXPECT_EQ(toHex(std::vector<uint8_t>(pub.begin(), pub.begin() + 4)), c.publicMagic);
        EXPECT_EQ(pub[4], c.c);
        std::vector<unsigned char> xy = key.x;
        xy.insert(xy.end(), key.y.begin(), key.y.end());
        EXPECT_EQ(toHex(std::vector<uint8_t>(pub.begin() + 8, pub.end())), toHex(xy));
    }
}

TEST_F(KeyBlobPeerTest, EcPrivateBlobRefusals)
{
    const OpensslEcKey key = makeEcKey("prime256v1", 32);
    const std::vector<unsigned char> good = cngPrivateBlob(0x324B4345, key);  // ECK2
    ASSERT_TRUE(ecPrivateKeyFromBlob(good.data(), good.size()));
    struct Case
    {
        const char* why;
        std::vector<unsigned char> blob;
        size_t length;
    };
    std::vector<unsigned char> wrongLength = good;
    wrongLength[4] = 48;  // "ECS2"/"ECK2" with c = 48
    std::vector<unsigned char> publicMagic = good;
    publicMagic[3] = '1';  // "ECK1"
    std::vector<unsigned char> zero = good;
    std::fill(zero.end() - 32, zero.end(), 0);
    std::vector<unsigned char> overOrder = good;
    std::fill(overOrder.end() - 32, overOrder.end(), 0xFF);
    const Case cases[] = {
        {"coordinate length of another curve", wrongLength, wrongLength.size()},
        {"a public magic", publicMagic, publicMagic.size()},
        {"one byte short", good, good.size() - 1},
        {"header only", good, 8},
        {"shorter than a header", good, 7},
        {"private value zero", zero, zero.size()},
        {"private value above the order", overOrder, overOrder.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(ecPrivateKeyFromBlob(c.blob.data(), c.length));
    }
    uint32_t length = 7;
    auto k = ecPrivateKeyFromBlob(good.data(), good.size());
    EXPECT_TRUE(buildEccPublicKeyBlob(AT_SIGNATURE, length, std::move(k)).empty());
    EXPECT_EQ(length, 7u) << "untouched for a key spec without an elliptic-curve blob";
    k = ecPrivateKeyFromBlob(good.data(), good.size());
    EXPECT_TRUE(buildEccPublicKeyBlob(AT_KEYEXCHANGE, length, std::move(k)).empty());
}

// The blob taken straight from a SubjectPublicKeyInfo is the one openssl writes for the key (RSA), and the one made
// through the decoded key (EC); a key on another curve than its key spec names has none.
TEST_F(KeyBlobPeerTest, BlobsFromTheKeysDerAreThoseOfTheKey)
{
    const OpensslRsaKey rsa = makeRsaKey(2048, "rsa2048-spki");
    const std::string rsaSpki = tempPath("rsa2048-spki.der");
    const std::string peerBlob = tempPath("rsa2048-spki.blob");
    ASSERT_EQ(run("openssl rsa -in " + rsa.pem + " -pubout -outform DER -out " + rsaSpki + " 2>/dev/null"), 0);
    ASSERT_EQ(run("openssl rsa -in " + rsa.pem + " -pubout -outform MSBLOB -out " + peerBlob + " 2>/dev/null"), 0);
    const std::vector<unsigned char> spki = readFile(rsaSpki);
    EXPECT_EQ(toHex(publicKeyBlobFromSpki(AT_KEYEXCHANGE, spki.data(), spki.size())), toHex(readFile(peerBlob)));
    uint32_t m = 0;
    EXPECT_EQ(publicKeyBlobFromSpki(AT_SIGNATURE, spki.data(), spki.size()),
              buildRsaPublicKeyBlob(AT_SIGNATURE, m,
                                    scframework::crypto::createRSAPublicKeyFromSpki(
                                        scframework::core::IntBuffer<uint8_t>(spki.data(), spki.size()))));
    EXPECT_TRUE(publicKeyBlobFromSpki(AT_ECDSA_P256, spki.data(), spki.size()).empty()) << "no EC key";

    struct Case
    {
        const char* curve;
        size_t c;
        DWORD keySpec;
        bool blob;
    } cases[] = {
        {"prime256v1", 32, AT_ECDSA_P256, true},
        {"prime256v1", 32, AT_ECDHE_P256, true},
        {"secp384r1", 48, AT_ECDSA_P384, true},
        {"secp521r1", 66, AT_ECDHE_P521, true},
        {"prime256v1", 32, AT_ECDSA_P384, false},
        {"secp384r1", 48, AT_ECDHE_P256, false},
        {"brainpoolP256r1", 32, AT_ECDSA_P256, false},
        {"prime256v1", 32, AT_KEYEXCHANGE, false},
        {"prime256v1", 32, 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.curve) + " " + std::to_string(c.keySpec));
        const OpensslEcKey key = makeEcKey(c.curve, c.c);
        const std::string der = tempPath(std::string(c.curve) + "-pub.der");
        ASSERT_EQ(run("openssl ec -in " + key.pem + " -pubout -outform DER -out " + der + " 2>/dev/null"), 0);
        const std::vector<unsigned char> ecSpki = readFile(der);
        const std::vector<unsigned char> blob = publicKeyBlobFromSpki(c.keySpec, ecSpki.data(), ecSpki.size());
        if (!c.blob) {
            EXPECT_TRUE(blob.empty());
            continue;
        }
        uint32_t length = 0;
        EXPECT_EQ(toHex(blob), toHex(buildEccPublicKeyBlob(
                                   c.keySpec, length,
                                   scframework::crypto::createECPublicKeyFromSpki(
                                       scframework::core::IntBuffer<uint8_t>(ecSpki.data(), ecSpki.size())))));
        std::vector<unsigned char> xy = key.x;
        xy.insert(xy.end(), key.y.begin(), key.y.end());
        EXPECT_EQ(toHex(std::vector<uint8_t>(blob.begin() + 8, blob.end())), toHex(xy));
        // A point moved off the curve gives no blob.
        std::vector<unsigned char> off = ecSpki;
        off.back() ^= 0x01;
        EXPECT_TRUE(publicKeyBlobFromSpki(c.keySpec, off.data(), off.size()).empty());
    }
    EXPECT_TRUE(publicKeyBlobFromSpki(AT_KEYEXCHANGE, nullptr, 0).empty());
}

}  // namespace
}  // namespace tessel::minidriver::test
