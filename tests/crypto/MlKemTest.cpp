// ML-KEM against @noble/post-quantum: vectors made by tools/mlkem-vectors (kept in data/, or fresh ones
// when MLKEM_VECTORS names a file), implicit rejection, the FIPS 203 input checks and the DER forms.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "TestUtil.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/MLKEMKey.h"
#include "scframework/framework-crypto/Random.h"

using namespace scframework::crypto;
using cryptotest::hex;
using cryptotest::toHex;

namespace {

using Vector = std::map<std::string, std::string>;

std::vector<Vector> loadVectors()
{
    const char* env = std::getenv("MLKEM_VECTORS");
    std::ifstream f(env != nullptr ? std::string(env) : cryptotest::dataPath("mlkem-noble-vectors.txt"));
    std::vector<Vector> out;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string field;
        Vector v;
        while (ls >> field) {
            size_t eq = field.find('=');
            if (eq != std::string::npos) v[field.substr(0, eq)] = field.substr(eq + 1);
        }
        out.push_back(v);
    }
    return out;
}

MLKEMType typeOf(const std::string& name)
{
    return name == "ML-KEM-512" ? MLKEM_512 : name == "ML-KEM-768" ? MLKEM_768 : MLKEM_1024;
}

std::string sha256Hex(const std::vector<uint8_t>& data)
{
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return toHex(std::vector<uint8_t>(md, md + n));
}

}  // namespace

TEST(MlKem, AgreesWithNobleOnEveryVector)
{
    std::vector<Vector> vectors = loadVectors();
    ASSERT_GE(vectors.size(), 7u);
    std::ofstream ours;
    if (const char* out = std::getenv("MLKEM_OURS_OUT")) ours.open(out);
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.at("set") + " seed " + v.at("seed").substr(0, 16));
        MLKEMType t = typeOf(v.at("set"));
        auto key = MLKEMKey::fromSeed(t, IntBuffer<uint8_t>(hex(v.at("seed"))));
        EXPECT_EQ(toHex(key->getPublicKey()), v.at("ek"));
        EXPECT_EQ(toHex(key->getDecapsulationKey().toVector()), v.at("dk"));
        // Noble's encapsulation, decapsulated by us; ours with the same message equals noble's.
        EXPECT_EQ(toHex(key->decapsulate(hex(v.at("ct"))).toVector()), v.at("ss"));
        MLKEMPublicKey peer(t, IntBuffer<uint8_t>(hex(v.at("ek"))));
        MLKEMEncapsulation enc = peer.encapsulate(hex(v.at("m")));
        EXPECT_EQ(toHex(enc.ciphertext), v.at("ct"));
        EXPECT_EQ(toHex(enc.sharedSecret.toVector()), v.at("ss"));
        // A corrupted ciphertext gives the implicit-rejection secret, the same as noble's.
        EXPECT_EQ(toHex(key->decapsulate(hex(v.at("ctbad"))).toVector()), v.at("ssbad"));
        EXPECT_NE(v.at("ssbad"), v.at("ss"));
        // Only the last ciphertext octet changed: still rejected, with J(z || c) of FIPS 203
        // (SHAKE256 over the last 32 octets of the decapsulation key and the ciphertext, by OpenSSL).
        std::vector<uint8_t> lastChanged = hex(v.at("ct"));
        lastChanged.back() ^= 0x01;
        const std::vector<uint8_t> dk = hex(v.at("dk"));
        std::vector<uint8_t> zc(dk.end() - 32, dk.end());
        zc.insert(zc.end(), lastChanged.begin(), lastChanged.end());
        std::vector<uint8_t> rejection(32);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestInit_ex(md, EVP_shake256(), nullptr), 1);
        ASSERT_EQ(EVP_DigestUpdate(md, zc.data(), zc.size()), 1);
        ASSERT_EQ(EVP_DigestFinalXOF(md, rejection.data(), rejection.size()), 1);
        EVP_MD_CTX_free(md);
        EXPECT_EQ(toHex(key->decapsulate(lastChanged).toVector()), toHex(rejection));
        // The expanded key alone gives the same key.
        MLKEMKey fromDk(t, IntBuffer<uint8_t>(hex(v.at("dk"))));
        EXPECT_EQ(toHex(fromDk.decapsulate(hex(v.at("ct"))).toVector()), v.at("ss"));
        if (ours.is_open()) {
            MLKEMEncapsulation mine = peer.encapsulate();
            ours << "set=" << v.at("set") << " dk=" << v.at("dk") << " ct=" << toHex(mine.ciphertext)
                 << " ss=" << toHex(mine.sharedSecret.toVector()) << "\n";
        }
    }
}

TEST(MlKem, CheckValueOfTheToolchainNotes)
{
    // Seed 00..3F, ML-KEM-768: SHA-256 of the encapsulation key.
    std::vector<uint8_t> seed(64);
    for (size_t i = 0; i < 64; ++i) seed[i] = static_cast<uint8_t>(i);
    auto key = MLKEMKey::fromSeed(MLKEM_768, IntBuffer<uint8_t>(seed));
    EXPECT_EQ(sha256Hex(key->getPublicKey()), "0b7934c83125c788995e2ba6bd761e33046b3e40571be53e023309a29f398cc9");
}

TEST(MlKem, TypesSizesAndRoundTrips)
{
    struct Row
    {
        MLKEMType t;
        const char* name;
        int bits, pk;
        size_t ct;
    } rows[] = {{MLKEM_512, "ML-KEM-512", 128, 800, 768},
                {MLKEM_768, "ML-KEM-768", 192, 1184, 1088},
                {MLKEM_1024, "ML-KEM-1024", 256, 1568, 1568},
                {static_cast<MLKEMType>(7), "ML-KEM-768", 192, 1184, 1088}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        MLKEMKey key(r.t);
        EXPECT_EQ(key.getName(), "ML-KEM");
        EXPECT_EQ(key.getType(), KEY_MLKEM);
        EXPECT_EQ(key.getMLKEMType(), r.t);
        EXPECT_EQ(key.getParameterSetName(), r.name);
        EXPECT_EQ(key.getSecurityBits(), r.bits);
        EXPECT_EQ(key.getSize(), r.pk);
        EXPECT_EQ(key.getPublicKey().size(), static_cast<size_t>(r.pk));
        MLKEMEncapsulation enc = key.encapsulate();
        EXPECT_EQ(enc.ciphertext.size(), r.ct);
        EXPECT_EQ(key.decapsulate(enc.ciphertext).toVector(), enc.sharedSecret.toVector());
        // PKCS#8 and SubjectPublicKeyInfo read back into the same key.
        auto back = createMLKEMKeyFromPrivateKeyInfo(key.getPrivateKeyInfo());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->getPublicKey(), key.getPublicKey());
        EXPECT_EQ(back->getParameterSetName(), r.name);
        auto pub = createMLKEMPublicKeyFromSpki(key.getSubjectPublicKeyInfo());
        ASSERT_TRUE(pub);
        EXPECT_EQ(pub->getName(), "ML-KEM Public Key");
        EXPECT_EQ(pub->getPublicKey(), key.getPublicKey());
        EXPECT_EQ(pub->getPrivateKeyInfo().size(), 0u);
        MLKEMEncapsulation toPub = pub->encapsulate();
        EXPECT_EQ(key.decapsulate(toPub.ciphertext).toVector(), toPub.sharedSecret.toVector());
        EXPECT_THROW(pub->decapsulate(toPub.ciphertext), std::runtime_error);
    }
}

TEST(MlKem, DerStructure)
{
    std::vector<uint8_t> seed(64, 0x42);
    auto key = MLKEMKey::fromSeed(MLKEM_1024, IntBuffer<uint8_t>(seed));
    std::vector<uint8_t> spki = key->getSubjectPublicKeyInfo().toVector();
    // SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.4.3 }, BIT STRING { 00 || ek } }
    EXPECT_EQ(toHex(std::vector<uint8_t>(spki.begin(), spki.begin() + 22)),
              "30820632300b060960864801650304040303820621"
              "00");
    EXPECT_EQ(spki.size(), 22u + 1568u);
    if (cryptotest::haveOpensslCli()) {
        // The openssl command line parses the structures (it knows no ML-KEM, so only as ASN.1).
        std::string out;
        std::string f = cryptotest::writeTemp("mlkem_spki.der", spki);
        ASSERT_EQ(cryptotest::run("openssl asn1parse -inform DER -in " + f, &out), 0);
        EXPECT_NE(out.find("2.16.840.1.101.3.4.4.3"), std::string::npos);
        std::string p = cryptotest::writeTemp("mlkem_p8.der", key->getPrivateKeyInfo().toVector());
        ASSERT_EQ(cryptotest::run("openssl asn1parse -inform DER -in " + p + " -strparse 20", &out), 0);
        EXPECT_NE(out.find("prim: OCTET STRING"), std::string::npos);
    }
}

TEST(MlKem, RefusalsAndChecks)
{
    auto key = MLKEMKey::fromSeed(MLKEM_768, IntBuffer<uint8_t>(std::vector<uint8_t>(64, 7)));
    std::vector<uint8_t> ek = key->getPublicKey();
    auto msg = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // Wrong lengths and a coefficient of q or more (the FIPS 203 modulus check).
    std::vector<uint8_t> shortEk(ek.begin(), ek.end() - 1);
    EXPECT_EQ(msg([&] { MLKEMPublicKey(MLKEM_768, IntBuffer<uint8_t>(shortEk)); }),
              "Failed to import ML-KEM public key");
    std::vector<uint8_t> badCoeff = ek;
    badCoeff[0] = 0xFF;
    badCoeff[1] |= 0x0F;
    EXPECT_EQ(msg([&] { MLKEMPublicKey(MLKEM_768, IntBuffer<uint8_t>(badCoeff)); }),
              "Failed to import ML-KEM public key");
    EXPECT_EQ(msg([&] { MLKEMPublicKey(MLKEM_512, IntBuffer<uint8_t>(ek)); }), "Failed to import ML-KEM public key");
    // The decapsulation key's hash check.
    std::vector<uint8_t> dk = key->getDecapsulationKey().toVector();
    dk[384 * 3 + 5] ^= 1;
    EXPECT_EQ(msg([&] { MLKEMKey(MLKEM_768, IntBuffer<uint8_t>(dk)); }), "Failed to import ML-KEM private key");
    EXPECT_EQ(msg([&] { key->decapsulate(std::vector<uint8_t>(1087)); }), "ML-KEM decapsulation error");
    EXPECT_EQ(msg([&] { key->encapsulate(std::vector<uint8_t>(31)); }), "ML-KEM encapsulation error");
    // SubjectPublicKeyInfo: empty and garbage give nothing; another algorithm, or an ML-KEM key whose
    // length does not fit, throws.
    EXPECT_FALSE(createMLKEMPublicKeyFromSpki(IntBuffer<uint8_t>()));
    EXPECT_FALSE(createMLKEMPublicKeyFromSpki(IntBuffer<uint8_t>(std::vector<uint8_t>{0x30, 0x80, 0x00})));
    auto ec = createECPrivateKey(*findNamedCurve("prime256v1"), IntBuffer<uint8_t>(std::vector<uint8_t>(32, 3)));
    EXPECT_EQ(msg([&] { createMLKEMPublicKeyFromSpki(ec->getSubjectPublicKeyInfo()); }),
              "Failed to import ML-KEM public key");
    std::vector<uint8_t> spki = key->getSubjectPublicKeyInfo().toVector();
    // 1183 raw bytes under the ML-KEM-768 identifier: the lengths of the structure shrink by one.
    std::vector<uint8_t> cut(spki.begin(), spki.end() - 1);
    cut[3] -= 1;   // outer SEQUENCE length (0x04ad -> 0x04ac)
    cut[20] -= 1;  // BIT STRING length
    EXPECT_EQ(msg([&] { createMLKEMPublicKeyFromSpki(IntBuffer<uint8_t>(cut)); }),
              "Failed to import ML-KEM public key");
    // PrivateKeyInfo of other algorithms gives nothing; inconsistent seed and expanded key throw.
    EXPECT_FALSE(createMLKEMKeyFromPrivateKeyInfo(ec->getPrivateKeyInfo()));
    EXPECT_FALSE(createMLKEMKeyFromPrivateKeyInfo(IntBuffer<uint8_t>()));
    std::vector<uint8_t> p8 = key->getPrivateKeyInfo().toVector();
    p8[p8.size() - 40] ^= 1;  // inside the expanded key's stored public key
    EXPECT_EQ(msg([&] { createMLKEMKeyFromPrivateKeyInfo(IntBuffer<uint8_t>(p8)); }),
              "Failed to import ML-KEM private key");
    MLKEM holder;
    holder.key = std::move(key);
    holder.ikme = std::vector<uint8_t>(32, 1);
    EXPECT_EQ(holder.key->getType(), KEY_MLKEM);
}
