// Diffie-Hellman keys: RFC 5114 Appendix A known answers, `openssl pkeyutl -derive`, peer-value checks.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "TestUtil.h"
#include "scframework/framework-crypto/DHKey.h"
#include "scframework/framework-crypto/ECKey.h"

using namespace scframework::crypto;
using cryptotest::hex;

namespace {

// RFC 5114 Appendix A, as carried in data/rfc5114-appendix-a.txt (group -> name -> bytes).
std::map<std::string, std::map<std::string, std::vector<uint8_t>>> appendixA()
{
    std::map<std::string, std::map<std::string, std::vector<uint8_t>>> out;
    std::ifstream f(cryptotest::dataPath("rfc5114-appendix-a.txt"));
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string group, name, value;
        // The columns are split at white space, so a value has to stand on one line as unbroken
        // hex.
        ls >> group >> name >> value;
        // A name that occurs twice in a group keeps its last value.
        out[group][name] = hex(value);
    }
    return out;
}

// Every name other than the first two ends at dh2048_256. An unknown group in the data file would
// still be noticed, because the caller compares the group name held by the key with the name from
// the file.
const DHParameter& groupByName(const std::string& name)
{
    if (name == "dh_1024_160") return dh1024_160();
    if (name == "dh_2048_224") return dh2048_224();
    return dh2048_256();
}

// Asks the OpenSSL key itself for its group, which shows how the key was built and not just which
// numbers it holds. An empty string means that no group name could be read.
std::string groupNameOf(const DHKey& k)
{
    char buf[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(k.getOsslKey(), OSSL_PKEY_PARAM_GROUP_NAME, buf, sizeof(buf), &len) != 1)
        return "";
    return buf;
}

}  // namespace

TEST(DhKey, Rfc5114AppendixA)
{
    auto data = appendixA();
    // Without this check a missing data file would give an empty map, and the loop below would
    // pass without testing anything.
    ASSERT_EQ(data.size(), 3u);
    for (auto& [group, v] : data) {
        SCOPED_TRACE(group);
        const DHParameter& params = groupByName(group);
        // Both halves come from the known answers, so nothing random enters the secrets compared
        // below.
        DHKey a(params, IntBuffer<uint8_t>(v["xA"]), IntBuffer<uint8_t>(v["yA"]));
        DHKey b(params, IntBuffer<uint8_t>(v["xB"]), IntBuffer<uint8_t>(v["yB"]));
        ASSERT_NE(a.getOsslKey(), nullptr);
        EXPECT_EQ(groupNameOf(a), group);
        EXPECT_EQ(a.getSize(), group == "dh_1024_160" ? 128 : 256);
        std::vector<uint8_t> Z = v["Z"];
        // The secret is compared at the full length of p. A 255-byte Z over a 2048-bit group gets
        // one zero byte in front; a Z longer than p would make this unsigned subtraction wrap.
        Z.insert(Z.begin(), static_cast<size_t>(a.getSize()) - Z.size(), 0);
        // Each side computes with its own private value and the other's public one, and both have
        // to reach the same Z.
        DHKeyAgreement ab(&a), ba(&b);
        EXPECT_EQ(ab.computeSharedSecret(IntBuffer<uint8_t>(v["yB"])), Z);
        EXPECT_EQ(ba.computeSharedSecret(IntBuffer<uint8_t>(v["yA"])), Z);
        // Both forms give the secret with the same left-padded length.
        EXPECT_EQ(ab.computeSharedSecret(&b), Z);
        EXPECT_EQ(a.getPublicKey(), v["yA"]);
    }
}

TEST(DhKey, SameGroupBuiltElsewhereGoesByName)
{
    // dh_2048_224 rebuilt from its bytes (as a card would give it) is still passed by group name.
    const DHParameter& ref = dh2048_224();
    // Going through plain bytes leaves only the numbers, so the name found below cannot come from
    // the reference object itself.
    auto p = ref.p.toBytes(), g = ref.g.toBytes(), q = ref.q.toBytes();
    DHParameter copy(BigInteger::fromBytes(p.data(), p.size()), BigInteger::fromBytes(g.data(), g.size()),
                     BigInteger::fromBytes(q.data(), q.size()));
    // Given only parameters, the constructor generates a fresh key pair.
    DHKey k(copy);
    ASSERT_NE(k.getOsslKey(), nullptr);
    EXPECT_EQ(groupNameOf(k), "dh_2048_224");
    // Without q it is passed as explicit p and g (OpenSSL may still recognise the numbers).
    DHParameter noQ(ref.p, ref.g, BigInteger());
    DHKey e(noQ);
    ASSERT_NE(e.getOsslKey(), nullptr);
    EXPECT_EQ(e.getSize(), 256);
    // The second key uses the same parameters without q, so the two can agree a secret.
    DHKey f(noQ);
    DHKeyAgreement ef(&e), fe(&f);
    IntBuffer<uint8_t> s = ef.computeSharedSecret(IntBuffer<uint8_t>(f.getPublicKey()));
    // The size is fixed at 256 even when the secret has leading zero bytes.
    EXPECT_EQ(s.size(), 256u);
    EXPECT_EQ(s, fe.computeSharedSecret(IntBuffer<uint8_t>(e.getPublicKey())));
}

TEST(DhKey, SecretEqualsOpensslPkeyutl)
{
    if (!cryptotest::haveOpensslCli()) GTEST_SKIP() << "openssl command line not available";
    DHKey own(dh2048_256());
    // The private key goes to the command line as PKCS#8 DER, so this test covers our export as
    // well as the agreement.
    IntBuffer<uint8_t> p8 = own.getPrivateKeyInfo();
    ASSERT_GT(p8.size(), 0u);
    std::string ownFile = cryptotest::writeTemp("dh_own.der", p8.toVector());
    EXPECT_EQ(cryptotest::run("openssl pkey -inform DER -in " + ownFile + " -noout 2>/dev/null"), 0);
    // Writing an empty file serves to get a path, which genpkey then overwrites. The other file
    // names are derived from it.
    std::string peerPem = cryptotest::writeTemp("dh_peer.pem", {});
    ASSERT_EQ(cryptotest::run("openssl genpkey -algorithm DH -pkeyopt group:dh_2048_256 -out " + peerPem), 0);
    std::string secretFile = peerPem + ".secret", peerPub = peerPem + ".pub.pem";
    ASSERT_EQ(cryptotest::run("openssl pkey -in " + peerPem + " -pubout -out " + peerPub), 0);
    ASSERT_EQ(cryptotest::run("openssl pkeyutl -derive -inkey " + ownFile + " -keyform DER -peerkey " + peerPub +
                              " -out " + secretFile),
              0);
    std::vector<uint8_t> expected = cryptotest::readFile(secretFile);
    // The secret is brought to 256 bytes to match ours: if the command wrote 255 bytes, one zero
    // goes in front.
    expected.insert(expected.begin(), 256 - expected.size(), 0);
    // Peer public value from the PKCS#8 of the peer (through our own import).
    std::string peerDer = peerPem + ".der";
    ASSERT_EQ(cryptotest::run("openssl pkey -in " + peerPem + " -outform DER -out " + peerDer), 0);
    auto peer = createDHKeyFromPrivateKeyInfo(IntBuffer<uint8_t>(cryptotest::readFile(peerDer)));
    ASSERT_TRUE(peer);
    DHKeyAgreement agreement(&own);
    // The encoded value and the key object are two separate overloads and have to give the same
    // bytes.
    EXPECT_EQ(agreement.computeSharedSecret(IntBuffer<uint8_t>(peer->getPublicKey())), expected);
    EXPECT_EQ(agreement.computeSharedSecret(peer.get()), expected);
}

// A private value whose public value over dh_2048_256 is below 2^2040: one leading zero byte, as about one
// key in 256 has. The value is computed here by openssl's own modular exponentiation on the group's p and g.
TEST(DhKey, PaddedPublicValueKeepsALeadingZeroByte)
{
    // The private value is fixed because a random one would show the leading zero only now and
    // then.
    const std::vector<uint8_t> x = hex("4251549829917ECF746723B15D78258763543683F383AEDAD95E3A792D6D638F");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    ASSERT_NE(ctx, nullptr);
    char name[] = "dh_2048_256";
    // Length 0 lets OpenSSL measure the string itself.
    OSSL_PARAM settings[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, name, 0),
                             OSSL_PARAM_construct_end()};
    EVP_PKEY* group = nullptr;
    ASSERT_EQ(EVP_PKEY_paramgen_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_params(ctx, settings), 1);
    ASSERT_EQ(EVP_PKEY_paramgen(ctx, &group), 1);
    EVP_PKEY_CTX_free(ctx);
    BIGNUM *p = nullptr, *g = nullptr;
    // As p and g are null on entry, OpenSSL allocates new numbers. They belong to this test, stay
    // valid after the group is freed and have to be freed below.
    ASSERT_EQ(EVP_PKEY_get_bn_param(group, OSSL_PKEY_PARAM_FFC_P, &p), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(group, OSSL_PKEY_PARAM_FFC_G, &g), 1);
    EVP_PKEY_free(group);
    BIGNUM* bx = BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr);
    BIGNUM* y = BN_new();
    BN_CTX* bnCtx = BN_CTX_new();
    // Computing g^x mod p directly keeps the expected value independent of DHKey.
    ASSERT_EQ(BN_mod_exp(y, g, bx, p, bnCtx), 1);
    std::vector<uint8_t> expected(256);
    // The padded form writes all 256 bytes and puts the zero in front. The unpadded one would
    // write 255 bytes and leave the gap at the end.
    ASSERT_EQ(BN_bn2binpad(y, expected.data(), 256), 256);
    BN_CTX_free(bnCtx);
    BN_free(y);
    BN_free(bx);
    BN_free(g);
    BN_free(p);
    ASSERT_EQ(expected[0], 0x00) << "the fixture has to start with a zero byte";
    // Exactly one leading zero is needed: dropping one byte below has to give the minimal form.
    ASSERT_NE(expected[1], 0x00);

    const std::vector<uint8_t> minimal(expected.begin() + 1, expected.end());
    // The key gets the 255-byte form, so the zero byte checked next has to be put back by
    // getPaddedPublicKey.
    DHKey key(dh2048_256(), IntBuffer<uint8_t>(x), IntBuffer<uint8_t>(minimal));
    ASSERT_NE(key.getOsslKey(), nullptr);
    EXPECT_EQ(key.getPaddedPublicKey(), expected);
    EXPECT_EQ(key.getPublicKey(), minimal) << "the number itself stays minimal";
    // The same after the PKCS#8 round trip through which a pending key travels between rounds.
    auto back = createDHKeyFromPrivateKeyInfo(key.getPrivateKeyInfo());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getPaddedPublicKey(), expected);
    // Either form of the value is the same number to a peer.
    auto data = appendixA()["dh_2048_256"];
    DHKey peer(dh2048_256(), IntBuffer<uint8_t>(data["xB"]), IntBuffer<uint8_t>(data["yB"]));
    DHKeyAgreement withPadded(&peer), withMinimal(&peer);
    const IntBuffer<uint8_t> secret = withPadded.computeSharedSecret(IntBuffer<uint8_t>(expected));
    EXPECT_EQ(secret.size(), 256u);
    EXPECT_EQ(secret, withMinimal.computeSharedSecret(IntBuffer<uint8_t>(minimal)));
    // A key without parameters has no length to pad to and gives an empty value.
    EXPECT_TRUE(DHKey().getPaddedPublicKey().empty());
}

// Fresh keys of every group: the padded value always has the length of p, the leading zero case included.
TEST(DhKey, FreshPaddedPublicValuesHaveThePrimesLength)
{
    for (const DHParameter* params : {&dh1024_160(), &dh2048_224(), &dh2048_256()}) {
        const size_t length = params->p.byteCount();
        SCOPED_TRACE(length);
        bool leadingZero = false;
        // About one key in 256 or more starts with a zero byte, so the loop usually ends after a
        // few hundred keys. Missing it 4000 times in a row has a chance of at most about one in
        // six million for a group.
        for (int i = 0; i < 4000 && !leadingZero; ++i) {
            DHKey key(*params);
            const std::vector<uint8_t> padded = key.getPaddedPublicKey();
            ASSERT_EQ(padded.size(), length);
            const std::vector<uint8_t> minimal = key.getPublicKey();
            // Comparing from the back lines up the last bytes, so the minimal value has to be the
            // tail of the padded one.
            ASSERT_TRUE(std::equal(minimal.rbegin(), minimal.rend(), padded.rbegin()));
            leadingZero = padded[0] == 0;
        }
        EXPECT_TRUE(leadingZero) << "no key with a leading zero byte in 4000";
    }
}

TEST(DhKey, PeerValuesAreChecked)
{
    DHKey own(dh2048_256());
    DHKeyAgreement agreement(&own);
    const DHParameter& params = dh2048_256();
    // The order of the rows matters: the loop without q takes the first four by index. The value 2
    // stands last because it lies in the valid range and only the check against q refuses it.
    struct Row
    {
        const char* what;
        BigInteger y;
    } rows[] = {
        {"zero", BigInteger(0)},
        {"one", BigInteger(1)},
        {"p - 1", params.p - BigInteger(1)},
        {"p", params.p},
        {"p + 2", params.p + BigInteger(2)},
        {"outside the subgroup of order q", BigInteger(2)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(isValidDHPublicValue(params, r.y));
        // A refused value gives an empty secret, so callers have to test for empty before deriving
        // anything from it.
        EXPECT_TRUE(agreement.computeSharedSecret(r.y.toBytes()).empty());
    }
    // Without a subgroup order only the range check stands between the peer and a small subgroup:
    // p - 1 (of order 2) must still be refused there.
    const DHParameter noOrder(params.p, params.g, BigInteger());
    DHKey ownNoOrder(noOrder);
    DHKeyAgreement noOrderAgreement(&ownNoOrder);
    for (const auto& r : {rows[0], rows[1], rows[2], rows[3]}) {
        SCOPED_TRACE(std::string(r.what) + " without q");
        EXPECT_FALSE(isValidDHPublicValue(noOrder, r.y));
        EXPECT_TRUE(noOrderAgreement.computeSharedSecret(r.y.toBytes()).empty());
    }
    // The same value 2 that is refused with q passes here, since only the range is checked.
    EXPECT_TRUE(isValidDHPublicValue(noOrder, BigInteger(2)));
    EXPECT_TRUE(isValidDHPublicValue(params, own.getPublicValue()));
    EXPECT_TRUE(agreement.computeSharedSecret(IntBuffer<uint8_t>()).empty());
    // The cast selects the overload for key objects; a bare nullptr would not name the type.
    EXPECT_TRUE(agreement.computeSharedSecret(static_cast<const Key*>(nullptr)).empty());
}

TEST(DhKey, PrivateKeyInfoRoundTripAndRefusals)
{
    DHKey k(dh1024_160());
    EXPECT_EQ(k.getSize(), 128);
    EXPECT_EQ(k.getName(), "DH");
    EXPECT_EQ(k.getType(), KEY_DH);
    auto back = createDHKeyFromPrivateKeyInfo(k.getPrivateKeyInfo());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getPublicValue(), k.getPublicValue());
    EXPECT_EQ(back->getParameters(), dh1024_160());
    EXPECT_FALSE(createDHKeyFromPrivateKeyInfo(IntBuffer<uint8_t>()));
    // 30 00 is a complete but empty DER sequence, so it is refused for its missing content and not
    // for broken framing.
    EXPECT_FALSE(createDHKeyFromPrivateKeyInfo(IntBuffer<uint8_t>(std::vector<uint8_t>{0x30, 0x00})));
    // This gives a well-formed PKCS#8 whose algorithm is EC, so the refusal has to come from the
    // key type.
    auto ec = createECPrivateKey(*findNamedCurve("prime256v1"), IntBuffer<uint8_t>(std::vector<uint8_t>(32, 0x21)));
    EXPECT_FALSE(createDHKeyFromPrivateKeyInfo(ec->getPrivateKeyInfo()));
    DHKey none;
    // A default key has no parameters, and its getters answer with zero or empty values.
    EXPECT_EQ(none.getSize(), 0);
    EXPECT_TRUE(none.getPublicKey().empty());
    EXPECT_EQ(none.getPrivateKeyInfo().size(), 0u);
}
