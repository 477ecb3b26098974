// The IAS-ECC and Kalm card objects against the simulated card through real PC/SC (pcscd, vsmartcard-vpcd and the
// simulator process), personalised by make-ias-scenario.sh. The openssl command line is the peer: it verifies the
// signatures of a key pair generated on the card and of one imported through PUT DATA, makes the cryptograms the
// card deciphers, and enciphers with the same AES key and initial value as the Kalm card.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "scframework/ias/FileControlParameters.h"
#include "scframework/ias/KalmCard.h"
#include "scframework/ias/SdoBuilders.h"
#include "scframework/iso7816/SCardReader.h"
#include "tests/ias/OpensslPeer.h"
#include "tests/pcsc/PcscConnection.h"
#include "tests/pcsc/SimulatorProcess.h"

using namespace scframework::ias;
using scframework::kalm::KalmCard;
using scframework::platform::pcsc;

using namespace iastest;

namespace {

// Two lowercase digits per byte, as the -K and -iv options of openssl take them.
std::string hexText(const ByteVector& v)
{
    std::string s;
    char b[3];
    // Read as unsigned char: a signed one would be widened with its sign, and a byte such as FF
    // would no longer print as two digits.
    for (unsigned char c : v) {
        std::snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

// Reads one number of the key as big-endian bytes without leading zeros, so the exponent 65537
// becomes 01 00 01. A parameter the key does not have gives an empty result, not an error.
Bytes bn(EVP_PKEY* key, const char* name)
{
    // Has to start as null: EVP_PKEY_get_bn_param then allocates the number, which this function
    // must free.
    BIGNUM* v = nullptr;
    EVP_PKEY_get_bn_param(key, name, &v);
    Bytes out;
    if (v) {
        ByteVector b(static_cast<size_t>(BN_num_bytes(v)));
        BN_bn2bin(v, b.data());
        out = Bytes(b);
        // The clearing variant, because the same helper reads primes and private exponents.
        BN_clear_free(v);
    }
    return out;
}

// Returns null if the file cannot be opened or holds no readable private key. The caller owns the
// key and frees it with EVP_PKEY_free.
EVP_PKEY* readPrivateKey(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    return key;
}

/// Sends an encoded SDO in PUT DATA pieces of at most 255 bytes, chained.
uint32_t putInPieces(IasCard& card, const Bytes& encoded)
{
    for (size_t at = 0; at < encoded.size(); at += 255) {
        const size_t n = std::min<size_t>(255, encoded.size() - at);
        // The flag is true while bytes remain: 600 bytes go as 255 and 255 chained and 90 as the
        // last piece, while exactly 255 go in one unchained command. Empty input sends nothing and
        // returns 0.
        const uint32_t code = card.putData(Bytes(encoded.data() + at, n), at + n < encoded.size());
        // Stops at the first refused piece, since the pieces after it would continue a command the
        // card has already rejected.
        if (code != 0) return code;
    }
    return 0;
}

// Conditions 5 and 4 require credential 1. The encoding is shared by the RSA and EC objects below
// and is used for both their primary and secondary attributes.
Bytes securityAttributes()
{
    ACRsaPrivateKeyBuilder conditions;
    conditions.set(5, condition::credential(1)).set(4, condition::credential(1));
    return conditions.build()->encode();
}

/// Imports the openssl-made RSA key as the SDOs 90 and A0 with identifier `id`, the way the service writes them:
/// control parameters first, then one component per PUT DATA.
void importRsaKey(IasCard& card, uint8_t id, EVP_PKEY* key)
{
    // The ASSERT macros here and in the other helpers leave just the helper itself. The calling
    // test goes on with its next statement, so a failed import also shows up as failures of the
    // checks that use the key.
    const Bytes attributes = securityAttributes();
    ASSERT_EQ(0u, putInPieces(card, DOCPRsaPrivateKeyBuilder()
                                        .setSdoId(id)
                                        .setSize(2048)
                                        .setPrimarySecurityAttributes(attributes)
                                        .setSecondarySecurityAttributes(attributes)
                                        .build()
                                        ->encoded()));
    ASSERT_EQ(0u, putInPieces(card, DOCPRsaPublicKeyBuilder()
                                        .setSdoId(id)
                                        .setSize(2048)
                                        .setPrimarySecurityAttributes(attributes)
                                        .setSecondarySecurityAttributes(attributes)
                                        .build()
                                        ->encoded()));
    // The public values travel apart from the control parameters. The modulus of 256 bytes with
    // its tags exceeds one piece of 255, so putInPieces has to chain it; algorithm reference and
    // exponent then share one object.
    const std::unique_ptr<DOUPRsaPublicKey> pub = DOUPRsaPublicKeyBuilder()
                                                      .setSdoId(id)
                                                      .setAlgorithmReference(Bytes(ByteVector{0x00}))
                                                      .setModulus(bn(key, OSSL_PKEY_PARAM_RSA_N))
                                                      .setPublicExponent(bn(key, OSSL_PKEY_PARAM_RSA_E))
                                                      .build();
    ASSERT_EQ(0u, putInPieces(card, pub->encodeComponent(0x81, pub->modulus)));
    ASSERT_EQ(0u, putInPieces(card, pub->encodeAlgorithmAndExponent()));
    // The names must be paired as openssl defines them: exponent 1 belongs to factor 1 (p),
    // exponent 2 to factor 2 (q), and the coefficient is the inverse of q modulo p. Swapping one
    // pair would give a key that imports but computes wrong results.
    const std::unique_ptr<DOUPRsaPrivateKey> priv = DOUPRsaPrivateKeyBuilder()
                                                        .setSdoId(id)
                                                        .setPrimeP(bn(key, OSSL_PKEY_PARAM_RSA_FACTOR1))
                                                        .setPrimeQ(bn(key, OSSL_PKEY_PARAM_RSA_FACTOR2))
                                                        .setExponentP(bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1))
                                                        .setExponentQ(bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2))
                                                        .setCoefficient(bn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1))
                                                        .build();
    ASSERT_EQ(0u, putInPieces(card, priv->encodeComponent(0x92, priv->primeP)));
    ASSERT_EQ(0u, putInPieces(card, priv->encodeComponent(0x93, priv->primeQ)));
    // Tag 94 is the coefficient and comes before the two exponents, 95 and 96, unlike the order of
    // the builder calls above.
    ASSERT_EQ(0u, putInPieces(card, priv->encodeComponent(0x94, priv->coefficient)));
    ASSERT_EQ(0u, putInPieces(card, priv->encodeComponent(0x95, priv->exponentP)));
    ASSERT_EQ(0u, putInPieces(card, priv->encodeComponent(0x96, priv->exponentQ)));
}

// Writes the private SDO alone, without a public one, so the check of this key uses the PEM file
// and not GET DATA. The control parameters come first, then the curve, then the private value.
void importEcKey(IasCard& card, uint8_t id, EVP_PKEY* key)
{
    const Bytes attributes = securityAttributes();
    ASSERT_EQ(0u, putInPieces(card, DOCPEcPrivateKeyBuilder()
                                        .setSdoId(id)
                                        .setSize(256)
                                        .setPrimarySecurityAttributes(attributes)
                                        .setSecondarySecurityAttributes(attributes)
                                        .build()
                                        ->encoded()));
    // The curve is given as the contents of its object identifier, without tag and length;
    // encodeComponent adds tag 06 below.
    const std::unique_ptr<DOUPEccPrivateKey> priv =
        DOUPEcPrivateKeyBuilder()
            .setSdoId(id)
            .setCurveOid(Bytes(ByteVector{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}))
            .setPrivateValue(bn(key, OSSL_PKEY_PARAM_PRIV_KEY))
            .build();
    ASSERT_EQ(0u, putInPieces(card, priv->encodeComponent(0x06, priv->curveOid)));
    ASSERT_EQ(0u, putInPieces(card, priv->encodeComponent(0x90, priv->privateValue)));
}

/// Signs and deciphers with one RSA key, checked by openssl against `keyFile`.
void checkRsaKey(IasCard& card, uint8_t reference, const std::string& keyFile, bool publicKey, bool pss)
{
    // A new random hash for each call, so a signature left over from an earlier key or run cannot
    // pass.
    const ByteVector hash = sha256(randomBytes(40));
    ByteVector signature;
    // Algorithm 40 is checked as PKCS#1 v1.5 and 43 below as PSS. The digest option tells openssl
    // which hash identifier to expect inside the PKCS#1 block.
    ASSERT_EQ(0u, card.computeDigitalSignature(reference, 0x40, 0, hash, signature));
    EXPECT_TRUE(opensslVerifies(keyFile, publicKey, hash, signature, "-pkeyopt digest:sha256")) << "PKCS#1";
    // Set by the Kalm test and not by the IAS-ECC one. The salt length of 32 is fixed on the
    // openssl side, so another length made by the card would be refused.
    if (pss) {
        ASSERT_EQ(0u, card.computeDigitalSignature(reference, 0x43, 0, hash, signature));
        EXPECT_TRUE(opensslVerifies(keyFile, publicKey, hash, signature,
                                    "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256"))
            << "PSS";
        // A counter-check that opensslVerifies can say no; a helper that accepted everything would
        // satisfy the checks above as well.
        EXPECT_FALSE(opensslVerifies(keyFile, publicKey, sha256(hash), signature,
                                     "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt "
                                     "digest:sha256"))
            << "the peer refuses another hash";
    }
    const ByteVector plain = randomBytes(48);
    const ByteVector cryptogram = opensslEncrypts(keyFile, publicKey, plain);
    // A full block for a 2048-bit key, so deciphering takes the chained path of 230 + 26 bytes on
    // real transport.
    ASSERT_EQ(256u, cryptogram.size());
    ByteVector deciphered;
    ASSERT_EQ(0u, card.decipherRsa(reference, 1, cryptogram, deciphered));
    EXPECT_EQ(plain, deciphered);
    // Without padding: openssl's raw encryption of a whole block (a leading zero keeps it below the modulus)
    // comes back whole, its zero included.
    ByteVector block = randomBytes(256);
    block[0] = 0x00;
    const ByteVector raw = opensslEncrypts(keyFile, publicKey, block, "-pkeyopt rsa_padding_mode:none");
    ASSERT_EQ(256u, raw.size());
    // Reuses `deciphered`, which still holds the 48 bytes from before; the call has to replace
    // them, not append.
    ASSERT_EQ(0u, card.decipherRsa(reference, 3, raw, deciphered));
    EXPECT_EQ(block, deciphered);
}

void checkEcKey(IasCard& card, uint8_t reference, const std::string& keyFile, bool publicKey)
{
    const ByteVector hash = sha256(randomBytes(40));
    ByteVector signature;
    ASSERT_EQ(0u, card.computeDigitalSignatureEc(reference, 0x1041, 0, hash, signature));
    // Guards the access to the first byte below.
    ASSERT_GT(signature.size(), 8u);
    // A raw P-256 signature is 64 bytes of r and s, while openssl expects the DER sequence, so the
    // card object must have converted it.
    EXPECT_EQ(0x30, signature[0]) << "DER";
    EXPECT_TRUE(opensslVerifies(keyFile, publicKey, hash, signature, ""));
}

/// The whole key flow on one card object: generated and imported pairs, each signing and deciphering.
void keyFlow(IasCard& card, bool pss)
{
    // Generated on the card: the public parts come back through GET DATA of the public-key SDOs.
    ASSERT_EQ(0u, card.generateRsaKeyPair(0x03));
    ByteVector modulus;
    ASSERT_EQ(0u, card.readRsaPublicKey(0x03, modulus));
    ASSERT_EQ(256u, modulus.size());
    const std::string rsaPub = writePublicKey("gen-rsa.pem", modulus, {});
    ASSERT_FALSE(rsaPub.empty());
    // The third argument after the card tells openssl that the file holds a public key; for
    // imported keys it is false, as their PEM files are private keys.
    checkRsaKey(card, 0x03, rsaPub, true, pss);

    ASSERT_EQ(0u, card.generateEcKeyPair(0x04));
    ByteVector point;
    ASSERT_EQ(0u, card.readEcPublicKey(0x04, point));
    // An uncompressed P-256 point: the byte 04 and two coordinates of 32 bytes.
    ASSERT_EQ(65u, point.size());
    const std::string ecPub = writePublicKey("gen-ec.pem", {}, point);
    ASSERT_FALSE(ecPub.empty());
    checkEcKey(card, 0x04, ecPub, true);

    // Imported from openssl-made keys through the SDO builders and chained PUT DATA.
    EVP_PKEY* rsa = readPrivateKey(g_dir + "/import-rsa.pem");
    EVP_PKEY* ec = readPrivateKey(g_dir + "/import-ec.pem");
    ASSERT_TRUE(rsa && ec);
    importRsaKey(card, 0x05, rsa);
    importEcKey(card, 0x06, ec);
    // Can be released here because the imports are finished and the later checks hand the file,
    // not this object, to openssl.
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(ec);
    checkRsaKey(card, 0x05, g_dir + "/import-rsa.pem", false, pss);
    checkEcKey(card, 0x06, g_dir + "/import-ec.pem", false);
    ByteVector importedModulus;
    // The control parameters and the modulus were written separately, so reading it back shows
    // that the card joined them into one public SDO.
    ASSERT_EQ(0u, card.readRsaPublicKey(0x05, importedModulus));
    EXPECT_EQ(256u, importedModulus.size());

    // The personalised key from the scenario's PEM file.
    checkRsaKey(card, 0x01, g_dir + "/card-rsa.pem", false, pss);

    // Erased keys are gone; erasing them again is no error.
    EXPECT_EQ(0u, card.eraseAsymmetricKey(0x05, kKeyTypeRsa, true, true));
    ByteVector signature;
    // Only a failure is required, not a particular code, because the refusal may come from either
    // command of the signature.
    EXPECT_NE(0u, card.computeDigitalSignature(0x05, 0x40, 0, ByteVector(32, 1), signature));
    EXPECT_EQ(0u, card.eraseAsymmetricKey(0x05, kKeyTypeRsa, true, true));

    uint8_t tries = 0, limit = 0, life = 0;
    uint16_t counter = 0, counterLimit = 0;
    EXPECT_EQ(0u, card.getPinSdoInfo(0x01, tries, limit, counter, counterLimit, life));
    // Still equal to the limit: none of the key operations before has used up a PIN try.
    EXPECT_EQ(3, tries);
    EXPECT_EQ(3, limit);
}

using pcsctest::Connection;

// The directory lives for the whole suite, but SetUp personalises again before each test, so one
// test's changes to the card do not reach the next.
class IasOverPcsc : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // A writable array, because mkdtemp replaces the six X in place.
        char pattern[] = "/tmp/tessel-ias-XXXXXX";
        const char* made = mkdtemp(pattern);
        // On failure the name stays empty; SetUp then fails, and the teardown skips its removal.
        g_dir = made ? made : "";
    }
    static void TearDownTestSuite()
    {
        if (!g_dir.empty()) run("rm -rf " + g_dir);
    }
    void SetUp() override
    {
        // Comes before personalisation and ends SetUp and the test as skipped, since openssl is
        // the peer for the key checks.
        if (!run("openssl version")) GTEST_SKIP() << "no openssl command";
        ASSERT_FALSE(g_dir.empty());
        ASSERT_TRUE(run(std::string("bash ") + TESSEL_IAS_PERSONALISE + " " + g_dir));
    }
};

}  // namespace

TEST_F(IasOverPcsc, GeneratedAndImportedKeysSignAndDecipher)
{
    // Declared before the connection, reader and card, and so destroyed after them: the simulator
    // is still running when the connection is closed.
    pcsctest::SimulatorProcess simulator(g_dir + "/ias.json");
    ASSERT_TRUE(pcsctest::waitForCard(true));
    Connection connection;
    ASSERT_EQ(0, connection.open());
    scframework::iso7816::SCardReader reader(connection.context, connection.card, 0, true);
    IasCard card(&reader);
    // Extended length is off until the probe has succeeded, so the card object must be probed
    // before long reads can use it.
    EXPECT_FALSE(card.supportsExtendedLength());
    ASSERT_EQ(0u, card.detectExtendedLength());
    EXPECT_TRUE(card.supportsExtendedLength());
    keyFlow(card, false);

    // An EF and a DF created with the control parameters compiled from data-model conditions, then deleted.
    scframework::datamodel::CredentialMap credentials;
    KeySecurityAttributes environments(credentials);
    FileControlParameters parameters(environments);
    scframework::datamodel::FileAccessConditions conditions;
    conditions.read = scframework::datamodel::AccessCondition(0x00, 0);
    conditions.update = scframework::datamodel::AccessCondition(0x00, 0);
    ByteVector fcp;
    // Describes file FD01 with 32 bytes; the same number is written and read back below.
    ASSERT_TRUE(parameters.buildFileControlParameters(conditions, scframework::datamodel::ObjectPath(0xFD01), 32, fcp));
    // Makes 5015 the current directory, in which the new file is then created.
    ASSERT_EQ(0u, card.selectDedicatedFile(0x5015));
    ASSERT_EQ(0u, card.createFile(fcp));
    EXPECT_NE(0u, card.createFile(fcp)) << "exists already";
    ASSERT_EQ(0u, card.selectElementaryFile(0xFD01));
    const ByteVector body = randomBytes(32);
    ASSERT_EQ(0u, card.updateBinary(body));
    ByteVector read;
    ASSERT_EQ(0u, card.readBinary(read, 32));
    EXPECT_EQ(body, read);
    // Takes no identifier: it removes the current file, here FD01 as selected above. A selection
    // added in between would delete something else.
    ASSERT_EQ(0u, card.deleteFile());
    // Compares the exact code, so a transport failure is not mistaken for a missing file.
    EXPECT_EQ(0xA0020001u, card.selectElementaryFile(0xFD01)) << "gone";
    ASSERT_TRUE(parameters.buildDirectoryControlParameters({}, scframework::datamodel::ObjectPath(0xFC01), fcp));
    // The new DF is the current one, which DELETE FILE removes.
    ASSERT_EQ(0u, card.createDirectory(fcp));
    ASSERT_EQ(0u, card.deleteDirectory());
    EXPECT_NE(0u, card.selectDedicatedFile(0xFC01));
}

TEST_F(IasOverPcsc, KalmSymmetricKeysPssAndBiometricTemplate)
{
    pcsctest::SimulatorProcess simulator(g_dir + "/kalm.json");
    ASSERT_TRUE(pcsctest::waitForCard(true));
    Connection connection;
    ASSERT_EQ(0, connection.open());
    scframework::iso7816::SCardReader reader(connection.context, connection.card, 0, true);
    KalmCard card(&reader);
    ASSERT_EQ(0u, card.selectPath({0x50, 0x15}));

    // An AES key written as a symmetric-key SDO, then used with the same initial value as openssl enc.
    const ByteVector key = randomBytes(16), iv = randomBytes(16), plain = randomBytes(64);
    // The fourth of the six conditions is kAlways and the others are 0. The encoding serves as
    // both primary and secondary attributes.
    SymmetricKeyAccessConditions conditions(0x80 | 0x08, {0, 0, 0, condition::kAlways, 0, 0});
    const Bytes attributes = conditions.encode();
    // Creates the SDO with its size in bits, 128 for the 16-byte key; the value follows in a
    // second object with the same identifier.
    ASSERT_EQ(0u, putInPieces(card, DOCPSymmetricKeyBuilder()
                                        .setSdoId(0x07)
                                        .setTryLimit(3)
                                        .setTriesRemaining(3)
                                        .setSize(128)
                                        .setPrimarySecurityAttributes(attributes)
                                        .setSecondarySecurityAttributes(attributes)
                                        .build()
                                        ->encoded()));
    ASSERT_EQ(0u, putInPieces(card, DOUPSymmetricKeyBuilder()
                                        .setSdoClass(sdo_class::kAesKey)
                                        .setSdoId(0x07)
                                        .setFirstKeyValue(Bytes(key))
                                        .build()
                                        ->encode()));
    writeWhole(g_dir + "/aes-plain.bin", plain);
    // The 64 bytes are four whole AES blocks, so -nopad leaves the cryptogram at 64 bytes and
    // comparable with the card's output.
    ASSERT_TRUE(run("openssl enc -aes-128-cbc -nopad -K " + hexText(key) + " -iv " + hexText(iv) + " -in " + g_dir +
                    "/aes-plain.bin -out " + g_dir + "/aes-cipher.bin"));
    const ByteVector expected = readWhole(g_dir + "/aes-cipher.bin");
    ASSERT_EQ(64u, expected.size());

    ByteVector out;
    ASSERT_EQ(0u, card.encipherSymmetric(0x07, 0, iv, plain, out));
    // One byte more than the cryptogram: the card object passes on the padding indicator 01 in
    // front.
    ASSERT_EQ(65u, out.size());
    EXPECT_EQ(0x01, out[0]) << "padding indicator";
    EXPECT_EQ(expected, ByteVector(out.begin() + 1, out.end()));
    ByteVector back;
    // Deciphering is given openssl's cryptogram without the indicator, which shows that the input
    // form differs from the output of encipherSymmetric and that the card can read foreign data.
    ASSERT_EQ(0u, card.decipherSymmetric(0x07, 0, iv, expected, back));
    EXPECT_EQ(plain, back);

    // The RSA and EC operations that follow the symmetric ones build their own security environment.
    keyFlow(card, true);

    // The biometric information template group, written and read back.
    scframework::iso7816::BiometricInfoTemplateGroup group;
    ASSERT_TRUE(group.createTemplate(8, 0));
    ASSERT_EQ(0u, card.writeBiometricTemplate(group));
    std::unique_ptr<scframework::iso7816::BiometricInfoTemplateGroup> read;
    ASSERT_EQ(0u, card.readBiometricTemplate(read));
    // Checked before the pointer is used below, which would otherwise end the whole test program.
    ASSERT_TRUE(read);
    // Compares the encodings, so a difference in order or in a single field counts.
    EXPECT_EQ(group.getEncoded(), read->getEncoded());

    ASSERT_EQ(0u, card.eraseSecretKey(0x07, 0));
    // The same call succeeded earlier, so its failure now is down to the erased key.
    EXPECT_NE(0u, card.encipherSymmetric(0x07, 0, iv, plain, out));
}
