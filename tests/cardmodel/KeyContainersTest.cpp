// The container rules: one default container, key ids changed all or nothing, an imported RSA key with
// its own exponent, and a failed import that leaves no private key behind.
#include <cstring>

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "minidriver/card/KeyContainers.h"
#include "platform/StatusCodes.h"
#include "scframework/datamodel/CardProfile.h"
#include "scframework/datamodel/CertificateObject.h"
#include "scframework/datamodel/KeyObject.h"

namespace {

using namespace tessel::minidriver;
namespace dm = scframework::datamodel;

// Builds a container of which only the index and the flags matter. In the flags, 1 stands for a
// valid container and 2 for the default one, so 3 is a valid default.
SmartcardContainer entry(uint8_t index, uint8_t flags)
{
    SmartcardContainer c;
    c.index = index;
    c.flags = flags;
    return c;
}

std::vector<uint8_t> flagsOf(const std::vector<SmartcardContainer>& list)
{
    std::vector<uint8_t> out;
    for (const auto& c : list) out.push_back(c.flags);
    return out;
}

TEST(KeyContainers, NeverTwoDefaultContainers)
{
    // Each row gives the flags before and after, in list order. In the second row index 4 comes
    // first in the list but index 1 keeps the default, so the choice goes by index and not by
    // position: 3, 3 becomes 1, 3.
    const struct
    {
        std::vector<SmartcardContainer> in;
        std::vector<uint8_t> out;
    } rows[] = {
        {{entry(0, 3), entry(1, 3), entry(2, 3)}, {3, 1, 1}},
        {{entry(4, 3), entry(1, 3)}, {1, 3}},  // the lower index keeps it
        {{entry(0, 1), entry(1, 1)}, {3, 1}},  // none: the first valid one gets it
        {{entry(0, 2), entry(1, 1)}, {0, 3}},  // an invalid container is never default
        {{}, {}},
    };
    for (const auto& row : rows) {
        // keepSingleDefault changes the list in place, so each row works on a copy of its constant
        // input.
        auto list = row.in;
        keepSingleDefault(list);
        EXPECT_EQ(flagsOf(list), row.out);
    }
    std::vector<SmartcardContainer> list{entry(0, 3), entry(1, 1), entry(2, 0)};
    // The default moves instead of being added: container 0 goes from 3 to 1 and container 1 from
    // 1 to 3. The two refused calls that follow, for an invalid container and an unknown index,
    // must leave exactly this state.
    EXPECT_TRUE(makeDefaultContainer(list, 1));
    EXPECT_EQ(flagsOf(list), (std::vector<uint8_t>{1, 3, 0}));
    EXPECT_FALSE(makeDefaultContainer(list, 2)) << "not a valid container";
    EXPECT_FALSE(makeDefaultContainer(list, 9));
    EXPECT_EQ(flagsOf(list), (std::vector<uint8_t>{1, 3, 0}));
}

// Sets up a profile in which a private key, a public key and a certificate share id 01, and a
// second private key has id 02. The tests change 01 and use 02 as the id that is already taken.
class KeyIdUpdate : public testing::Test
{
protected:
    void SetUp() override
    {
        auto app = std::make_unique<dm::CardApplication>("app", Bytes{0xA0});
        auto priv = std::make_unique<dm::PrivateKeyObject>();
        priv->id = {0x01};
        auto pub = std::make_unique<dm::PublicKeyObject>();
        pub->id = {0x01};
        auto cert = std::make_unique<dm::X509CertificateObject>();
        cert->id = {0x01};
        auto other = std::make_unique<dm::PrivateKeyObject>();
        other->id = {0x02};
        app->addPrivateKey(std::move(priv));
        app->addPrivateKey(std::move(other));
        app->addPublicKey(std::move(pub));
        app->addCertificate(std::move(cert));
        profile.applications.push_back(std::move(app));
    }
    std::vector<Bytes> ids()
    {
        // Reads the three objects that share an id, in the order private key, public key,
        // certificate. front() finds the right private key only because SetUp adds it before the
        // one with id 02. The id is read from the X.509 type, so the certificate is cast, and a
        // wrong type would throw.
        auto& app = *profile.applications.front();
        return {app.privateKeys.front()->id, app.publicKeys.front()->id,
                dynamic_cast<dm::X509CertificateObject&>(*app.certificates.front()).id};
    }
    dm::CardProfile profile;
};

TEST_F(KeyIdUpdate, AllObjectsTakeTheNewId)
{
    int writes = 0;
    EXPECT_EQ(updateKeyId(profile, {0x01}, {0x07}, [&](dm::DataObject&, const Bytes&) { return ++writes, DWORD(0); }),
              0u);
    // Three writes are one for each object with id 01; the private key with id 02 is not written.
    EXPECT_EQ(writes, 3);
    EXPECT_EQ(ids(), (std::vector<Bytes>(3, Bytes{0x07})));
}

TEST_F(KeyIdUpdate, AFailedWriteRestoresTheWrittenOnes)
{
    std::vector<Bytes> log;
    int calls = 0;
    const DWORD status = updateKeyId(profile, {0x01}, {0x07}, [&](dm::DataObject&, const Bytes& id) {
        log.push_back(id);
        // Only the third call fails. Calls four and five, which put the old id back, succeed, so
        // the log can show the whole restoration.
        return ++calls == 3 ? SCARD_W_SECURITY_VIOLATION : DWORD(0);
    });
    EXPECT_EQ(status, SCARD_W_SECURITY_VIOLATION);
    EXPECT_EQ(ids(), (std::vector<Bytes>(3, Bytes{0x01}))) << "the profile keeps the old id";
    // Two written with the new id, the failing one, then the two restored in reverse order.
    EXPECT_EQ(log, (std::vector<Bytes>{{0x07}, {0x07}, {0x07}, {0x01}, {0x01}}));
}

TEST_F(KeyIdUpdate, RefusedBeforeAnyWrite)
{
    int writes = 0;
    auto writer = [&](dm::DataObject&, const Bytes&) { return ++writes, DWORD(0); };
    // The new id 02 belongs to the other private key. An id in use and an empty new id give the
    // same code, while an old id that no object has gives SCARD_E_NO_KEY_CONTAINER; none of the
    // three reaches the writer.
    EXPECT_EQ(updateKeyId(profile, {0x01}, {0x02}, writer), SCARD_E_UNEXPECTED) << "id in use";
    EXPECT_EQ(updateKeyId(profile, {0x01}, {}, writer), SCARD_E_UNEXPECTED);
    EXPECT_EQ(updateKeyId(profile, {0x09}, {0x0A}, writer), SCARD_E_NO_KEY_CONTAINER);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(ids(), (std::vector<Bytes>(3, Bytes{0x01})));
}

// Returns a key parameter as big-endian bytes without leading zeros, so an exponent of 3 is the
// single byte 03. OpenSSL allocates the number because the pointer starts as null, and it is freed
// here. The key must have the named parameter.
Bytes bnBytes(const EVP_PKEY* key, const char* name)
{
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key, name, &value);
    Bytes out(static_cast<size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, out.data());
    BN_free(value);
    return out;
}

// The certificate's key usage (OpenSSL's KU bits) decides a container's key spec within the key's kind and size:
// enciphering or agreeing keys gives the key-exchange spec, non-repudiation then the signature spec.
TEST(KeyContainers, KeySpecFromKeyUsage)
{
    constexpr uint32_t digitalSignature = 0x80, nonRepudiation = 0x40, keyEncipherment = 0x20, keyAgreement = 0x08,
                       decipherOnly = 0x8000, keyCertSign = 0x04;
    // The result moves only between the two specs of one key size: 1 with 2, 3 with 6, 4 with 7
    // and 5 with 8. In the third row key encipherment first asks for key exchange and
    // non-repudiation then turns it back, so 2 stays 2. A usage that says neither leaves the spec
    // alone, and so do the specs 0 and 9, which lie outside the known range.
    const struct
    {
        DWORD spec;
        uint32_t usage;
        DWORD expected;
    } cases[] = {
        {AT_KEYEXCHANGE, digitalSignature | nonRepudiation, AT_SIGNATURE},
        {AT_SIGNATURE, digitalSignature | keyEncipherment, AT_KEYEXCHANGE},
        {AT_SIGNATURE, keyEncipherment | nonRepudiation, AT_SIGNATURE},
        {AT_KEYEXCHANGE, digitalSignature, AT_KEYEXCHANGE},
        {3, keyAgreement, 6},
        {7, nonRepudiation, 4},
        {5, decipherOnly, 8},
        {8, keyCertSign, 8},
        {0, keyAgreement, 0},
        {9, nonRepudiation, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.spec) + " " + std::to_string(c.usage));
        EXPECT_EQ(keySpecFromKeyUsage(c.spec, c.usage), c.expected);
    }
    EXPECT_TRUE(hasSmartcardLogonUsage({"1.3.6.1.5.5.7.3.2", "1.3.6.1.4.1.311.20.2.2"}));
    // The second identifier here is the one above without its last number, so the comparison must
    // cover the whole string and not a prefix.
    EXPECT_FALSE(hasSmartcardLogonUsage({"1.3.6.1.5.5.7.3.2", "1.3.6.1.4.1.311.20.2"}));
}

TEST(KeyContainers, ImportedRsaKeyKeepsItsOwnExponent)
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(context), 1);
    EVP_PKEY_CTX_set_rsa_keygen_bits(context, 1024);
    BIGNUM* e = BN_new();
    // An exponent of 3 instead of the common 65537 makes it visible if the import put in a fixed
    // value rather than the key's own.
    BN_set_word(e, 3);
    // The set1 call copies the number, so e still belongs to the test and is freed at its end.
    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context, e);
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen(context, &key), 1);

    RsaImportFields fields;
    ASSERT_TRUE(
        makeRsaImportFields(1024, bnBytes(key, OSSL_PKEY_PARAM_RSA_N), bnBytes(key, OSSL_PKEY_PARAM_RSA_E),
                            bnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR1), bnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR2),
                            bnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT1), bnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
                            bnBytes(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1), fields));
    EXPECT_EQ(fields.publicExponent, Bytes{0x03});
    EXPECT_EQ(fields.modulus.size(), 128u);
    EXPECT_EQ(fields.primeP.size(), 64u);
    // A 1024-bit key has a modulus of 128 bytes and prime fields of half that. bnBytes drops
    // leading zeros, so a small coefficient may go in shorter than 64 bytes, but the field is
    // expected to have the full length all the same.
    EXPECT_EQ(fields.coefficient.size(), 64u);

    // The container's public key is the key's own: the same SubjectPublicKeyInfo OpenSSL writes.
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself. It is copied into
    // expected and must then go back through OPENSSL_free.
    const int length = i2d_PUBKEY(key, &der);
    const Bytes expected(der, der + length);
    OPENSSL_free(der);
    EXPECT_EQ(rsaSubjectPublicKeyInfo(fields.modulus, fields.publicExponent), expected);

    RsaImportFields unchanged;
    // The same fields are offered for a 512-bit key, where the modulus may take 64 bytes but has
    // 128. The next call keeps the right size and offers an exponent of zero, which is refused as
    // well.
    EXPECT_FALSE(makeRsaImportFields(512, fields.modulus, fields.publicExponent, fields.primeP, fields.primeQ,
                                     fields.exponentP, fields.exponentQ, fields.coefficient, unchanged))
        << "fields longer than the key size";
    EXPECT_FALSE(makeRsaImportFields(1024, fields.modulus, {0x00}, fields.primeP, fields.primeQ, fields.exponentP,
                                     fields.exponentQ, fields.coefficient, unchanged));
    // A modulus of zero is reported by an empty result, as this function has no status to return.
    EXPECT_TRUE(rsaSubjectPublicKeyInfo({0x00}, {0x03}).empty());
    BN_free(e);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(context);
}

TEST(KeyContainers, FailedImportRemovesThePublicKey)
{
    // Each row gives the status of the two import steps, the overall result and the calls expected
    // in order. If the private key fails, the public key written before it is removed and the
    // private key's status is returned, not that of the removal. If the public key fails, nothing
    // was written, so neither of the other steps runs.
    const struct
    {
        DWORD publicStatus;
        DWORD privateStatus;
        DWORD result;
        std::vector<std::string> calls;
    } rows[] = {
        {0, 0, 0, {"public", "private"}},
        {0, SCARD_F_UNKNOWN_ERROR, SCARD_F_UNKNOWN_ERROR, {"public", "private", "remove"}},
        {SCARD_W_SECURITY_VIOLATION, 0, SCARD_W_SECURITY_VIOLATION, {"public"}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> calls;
        ImportSteps steps{[&] { return calls.push_back("public"), row.publicStatus; },
                          [&] { return calls.push_back("private"), row.privateStatus; },
                          [&] { return calls.push_back("remove"), DWORD(0); }};
        EXPECT_EQ(runImport(steps), row.result);
        EXPECT_EQ(calls, row.calls);
    }
}

}  // namespace

namespace {

using Rule = std::pair<uint16_t, dm::AccessCondition>;

// Turns a key's access rules into pairs of operation bits and condition, keeping their order, so
// that a whole list can be compared with one expected value.
std::vector<Rule> rulesOf(const dm::KeyObject& key)
{
    std::vector<Rule> out;
    for (const auto& r : key.accessConditionRules)
        out.emplace_back(static_cast<uint16_t>(r._operations.to_ulong()), r._accessCondition);
    return out;
}

}  // namespace

// The key objects a new container's key gets, for every key spec: usages, access rules and the condition of each
// usage, as the minidriver hands them to the card.
TEST(KeyContainers, NewContainerKeyObjectsByKeySpec)
{
    // The user condition names credential 0x81 with 0x85 as its alternate, the same two values
    // that are passed to describeNewContainerKey below.
    const dm::AccessCondition always(0x00, 0, 0), user(0x02, 0x81, 0x85), password(0x01, 0, 0);
    struct Row
    {
        // Only spec 1 appears both generated and imported: the private usage 0x026 of a generated
        // key loses bit 0x020 and becomes 0x006 when it is imported. curveLength is zero for the
        // RSA specs 1 and 2, which have no curve.
        DWORD keySpec;
        bool imported;
        uint16_t privateUsage, publicUsage, pinModes;
        size_t curveLength;
    } rows[] = {
        {1, false, 0x026, 0x051, 0x280, 0}, {1, true, 0x006, 0x051, 0x280, 0},  {2, true, 0x004, 0x040, 0x200, 0},
        {3, true, 0x004, 0x040, 0x200, 10}, {4, false, 0x004, 0x040, 0x200, 7}, {5, true, 0x004, 0x040, 0x200, 7},
        {6, true, 0x104, 0x140, 0x280, 10}, {7, false, 0x104, 0x140, 0x280, 7}, {8, true, 0x104, 0x140, 0x280, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "key spec " << row.keySpec << (row.imported ? " imported" : ""));
        NewKeyUsages usages;
        // The rest of the row works on these usages, so a refused spec ends the test here.
        ASSERT_TRUE(newKeyUsages(row.keySpec, row.imported, usages));
        EXPECT_EQ(usages.privateUsage, row.privateUsage);
        EXPECT_EQ(usages.publicUsage, row.publicUsage);
        EXPECT_EQ(usages.pinModes, row.pinModes);
        EXPECT_EQ(curveOfKeySpec(row.keySpec).size(), row.curveLength);

        dm::RsaPrivateKeyObject priv;
        dm::RsaPublicKeyObject pub;
        describeNewContainerKey(priv, true, usages.privateUsage, usages.pinModes, 0x81, 0x85, "name", 2048);
        // The public key is given no PIN modes, and accordingly its expected rules stop after two,
        // while the private key has a third rule made of the row's modes and the user condition.
        describeNewContainerKey(pub, false, usages.publicUsage, 0, 0x81, 0x85, "name", 2048);
        EXPECT_EQ(priv.label, "name");
        EXPECT_EQ(priv.keySize, 2048u);
        EXPECT_TRUE(priv.priv);
        EXPECT_FALSE(pub.priv);
        EXPECT_FALSE(priv.modifiable || priv.copyable || pub.modifiable || pub.copyable);
        EXPECT_TRUE(priv.destroyable && pub.destroyable);
        EXPECT_EQ(priv.keyProperties.to_ulong(), 0x0Bu);
        EXPECT_EQ(pub.keyProperties.to_ulong(), 0x04u);
        EXPECT_EQ(priv.defaultCredentialId, 0x81);
        EXPECT_EQ(priv.keyOperations.to_ulong(), row.privateUsage);
        EXPECT_EQ(rulesOf(priv), (std::vector<Rule>{{0x001, always}, {0x00A, user}, {row.pinModes, user}}));
        EXPECT_EQ(rulesOf(pub), (std::vector<Rule>{{0x001, always}, {0x00A, always}}));
        // Every usage but verify has a condition: the first rule that covers its access mode.
        for (int bit = 0; bit < 14; ++bit) {
            // For the private usage 0x026, bits 1, 2 and 5 are listed and all need the user
            // condition. For 0x104, bit 2 needs it too, while bit 8 falls to the bare password.
            const bool listed = priv.keyOperationAccess.count(bit) != 0;
            EXPECT_EQ(listed, priv.keyOperations.test(static_cast<size_t>(bit)) && bit != 6 && bit != 7) << bit;
            // derive is checked as an encipherment, which no rule of the private key names: a bare password.
            if (listed) {
                EXPECT_EQ(priv.keyOperationAccess.at(bit), bit == 8 ? password : user) << "usage " << bit;
            }
        }
        // The public key's usages (encipher, keyEncipher, derive) are encipherments that no rule names; verify is
        // never listed.
        for (const auto& [bit, condition] : pub.keyOperationAccess) {
            // The public usage 0x051 is bits 0, 4 and 6, so conditions are expected for 0 and 4
            // alone. With 0x040, which is verify and nothing else, the loop has nothing to visit.
            EXPECT_NE(bit, 6);
            EXPECT_EQ(condition, password) << "usage " << bit;
        }
    }
    NewKeyUsages none;
    // Specs 0 and 9 lie just outside the range 1 to 8 that the table covers, and both are refused.
    EXPECT_FALSE(newKeyUsages(0, false, none));
    EXPECT_FALSE(newKeyUsages(9, true, none));

    // An alternate credential equal to the credential is written as none.
    dm::EcPrivateKeyObject ec;
    describeNewContainerKey(ec, true, 0x004, 0x200, 0x81, 0x81, "n", 256);
    // The last rule is the one for the PIN modes, as in the expected list of the private key
    // above. Both credentials were passed as 0x81, so the condition keeps the first and has 0 in
    // the alternate's place.
    EXPECT_EQ(ec.accessConditionRules.back()._accessCondition, dm::AccessCondition(0x02, 0x81, 0));
}
