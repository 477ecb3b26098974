// Binary archives of every object kind, compared byte for byte with the hand-written fixtures, and the
// JSON export checked with an independent JSON parser.
#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

#include "scframework/datamodel/DataModelArchive.h"
#include "tests/datamodel/FixtureFile.h"
#include "tests/datamodel/TestObjects.h"

namespace scframework::datamodel {
namespace {

using testing::Bytes;

Bytes fixture(const std::string& name)
{
    return testing::readHexFixture(std::string(DATAMODEL_TEST_DATA) + "/" + name);
}

// Sixteen bytes to a row: a newline goes before bytes 16, 32 and so on, a space before the others,
// and nothing before the first. The width has to be set again for each byte because the stream
// resets it after every output, and the cast to int prints 0x0A as "0A" rather than as a
// character.
std::string hexDump(const Bytes& bytes)
{
    std::ostringstream out;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out << (i % 16 == 0 ? (i ? "\n" : "") : " ") << std::hex << std::uppercase << std::setw(2) << std::setfill('0')
            << static_cast<int>(bytes[i]);
    return out.str();
}

::testing::AssertionResult sameBytes(const Bytes& expected, const Bytes& actual)
{
    if (expected == actual) return ::testing::AssertionSuccess();
    // Stops at the first difference or at the end of the shorter input. When one input is a prefix
    // of the other, the offset is the shorter length: 59 bytes against 75 that start the same
    // report offset 59.
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    return ::testing::AssertionFailure() << "first difference at offset " << at << " (expected " << expected.size()
                                         << " bytes, got " << actual.size() << ")\nexpected:\n"
                                         << hexDump(expected) << "\nactual:\n"
                                         << hexDump(actual);
}

// One fixture with both directions of the archive behind plain function types, so that objects of
// unrelated classes and the free functions for profiles and directories fit in one table.
struct FixtureCase
{
    const char* fixture;
    std::function<Bytes()> save;
    std::function<Bytes(const Bytes&)> reload;  // load the fixture, save the result again
};

// T has to be named at the call, since it cannot be deduced from a lambda. It also fixes the class
// that is loaded back, which saveBinary then writes again.
template <class T>
FixtureCase objectCase(const char* name, std::function<std::unique_ptr<T>()> make)
{
    // The factory is captured by value because the returned case outlives this call. It runs on
    // each save, so no object is shared between cases.
    return FixtureCase{name, [make] { return saveBinary(*make()); },
                       [](const Bytes& b) { return saveBinary(*loadBinary<T>(b.data(), b.size())); }};
}

std::vector<FixtureCase> fixtureCases()
{
    using namespace testing;
    return {
        objectCase<AccessConditionRule>(
            "access_condition_rule.hex",
            [] {
                // Operations 0 and 9 set bits 0 and 9 of the operation set, which is 1 + 512 =
                // 513, the number the JSON test expects for the same rule.
                return std::make_unique<AccessConditionRule>(rule({0, 9}, AccessCondition(0x02, 0x01, 0x03)));
            }),
        objectCase<ObjectPath>("object_path.hex",
                               [] {
                                   return std::make_unique<ObjectPath>(ObjectPath({{0x3F, 0x00}}, 0x5015));
                               }),
        objectCase<OpaqueDataObject>("opaque_empty.hex",
                                     [] {
                                         auto o = std::make_unique<OpaqueDataObject>();
                                         // The three flags and the state are set here so that the
                                         // expected bytes do not depend on what the constructor
                                         // gives them.
                                         o->modifiable = o->copyable = o->destroyable = false;
                                         o->lifeCycleState = 0;
                                         return o;
                                     }),
        objectCase<OpaqueDataObject>("opaque_data_object.hex", makeOpaqueDataObject),
        objectCase<CertificateObject>("certificate_object.hex",
                                      [] {
                                          auto c = std::make_unique<CertificateObject>();
                                          // Fills the members that the certificate cases have in
                                          // common; the value is set afterwards because it differs
                                          // from case to case.
                                          fillCertificate(*c);
                                          c->value = {0x30, 0x03, 0x02, 0x01, 0x00};
                                          return c;
                                      }),
        objectCase<X509CertificateObject>("x509_certificate.hex", makeX509Certificate),
        objectCase<CertificateAttributObject>("certificate_attribut.hex",
                                              [] {
                                                  auto c = std::make_unique<CertificateAttributObject>();
                                                  fillCertificate(*c);
                                                  c->value = {0x30, 0x00};
                                                  return c;
                                              }),
        objectCase<RsaPrivateKeyObject>("rsa_private_key.hex", makeRsaPrivateKey),
        objectCase<EcPrivateKeyObject>("ec_private_key.hex",
                                       [] {
                                           auto k = std::make_unique<EcPrivateKeyObject>();
                                           fillKey(*k);
                                           k->ecParams = kP256;
                                           // The private value is filled in although it loads back
                                           // empty, as the key material test below shows. With an
                                           // empty value here, the byte comparison could not
                                           // notice key bytes reaching the archive.
                                           k->value = {0x5A, 0x5B, 0x5C};
                                           return k;
                                       }),
        objectCase<PrivateKeyObject>("private_key.hex",
                                     [] {
                                         auto k = std::make_unique<PrivateKeyObject>();
                                         fillKey(*k);
                                         k->_publicKeyInfo = {0x30, 0x00};
                                         return k;
                                     }),
        objectCase<PublicKeyObject>("public_key.hex",
                                    [] {
                                        auto k = std::make_unique<PublicKeyObject>();
                                        fillKey(*k);
                                        k->_publicKeyInfo = {0x30, 0x00};
                                        return k;
                                    }),
        objectCase<RsaPublicKeyObject>("rsa_public_key.hex",
                                       [] {
                                           auto k = std::make_unique<RsaPublicKeyObject>();
                                           fillKey(*k);
                                           k->publicModulus = {0xC1, 0xC2, 0xC3};
                                           k->publicExponent = {0x01, 0x00, 0x01};
                                           return k;
                                       }),
        objectCase<EcPublicKeyObject>("ec_public_key.hex", makeEcPublicKey),
        objectCase<SecretKeyObject>("secret_key.hex", makeSecretKey),
        objectCase<Credential>("credential_empty.hex", [] { return std::make_unique<Credential>(); }),
        objectCase<PasswordCredential>("password_credential.hex", makeUserPin),
        objectCase<PasswordCredential>("password_credential_so.hex", makeAdminPin),
        objectCase<BiometricCredential>("biometric_credential.hex", makeFace),
        objectCase<ChallengeResponseCredential>("challenge_response_credential.hex", makeAdminKey),
        FixtureCase{"directory_entry.hex", [] { return saveDirectoryEntryBinary(makeDirectoryTree()); },
                    [](const Bytes& b) { return saveDirectoryEntryBinary(loadDirectoryEntryBinary(b)); }},
        FixtureCase{"card_profile_empty.hex", [] { return saveCardProfileBinary(CardProfile("Card")); },
                    [](const Bytes& b) { return saveCardProfileBinary(*loadCardProfileBinary(b)); }},
        FixtureCase{"card_profile.hex", [] { return saveCardProfileBinary(*makeCardProfile()); },
                    [](const Bytes& b) { return saveCardProfileBinary(*loadCardProfileBinary(b)); }},
    };
}

// Both the first save and the save after a reload are compared with the fixture, not with each
// other. A mistake made in the same way by saving and loading would cancel out in a plain round
// trip, but it shows up against the stored bytes.
TEST(ArchiveFixtures, SavedBytesMatchTheFixturesAndLoadBackToTheSameBytes)
{
    for (const FixtureCase& c : fixtureCases()) {
        SCOPED_TRACE(c.fixture);
        const Bytes expected = fixture(c.fixture);
        EXPECT_TRUE(sameBytes(expected, c.save()));
        // Declared outside the macro because the comparison after it needs the result. A reload
        // that throws ends the whole test, so the fixtures after it in the table are not checked
        // in that run.
        Bytes reloaded;
        ASSERT_NO_THROW(reloaded = c.reload(expected));
        EXPECT_TRUE(sameBytes(expected, reloaded));
    }
}

TEST(ArchiveFixtures, FixedSizesOfTheEmptyParts)
{
    // The DataObject part of the empty opaque object is 40 bytes, followed by three empty byte strings.
    EXPECT_EQ(fixture("opaque_empty.hex").size(), 40u + 3 * 8);
    // The seventeen common members of an empty credential take 59 bytes, a PIN attribute 16 more.
    EXPECT_EQ(saveBinary(Credential()).size(), 59u);
    EXPECT_EQ(saveBinary(PinAttribute()).size(), 16u);
    // The credential part comes to 59 bytes and the PIN attribute to 16, 75 in total, so the
    // derived class adds no length, tag or padding of its own.
    EXPECT_EQ(saveBinary(PasswordCredential()).size(), 59u + 16);
    // A biometric credential with no templates ends with an 8-byte zero count.
    const Bytes bio = saveBinary(BiometricCredential());
    // This has to be an ASSERT: the next check steps back 8 bytes from the end, which is only
    // valid once the size is known to be 67.
    ASSERT_EQ(bio.size(), 59u + 8);
    EXPECT_EQ(Bytes(bio.end() - 8, bio.end()), Bytes(8, 0));
    // A CertificateAttributObject is exactly the bytes of its CertificateObject part.
    CertificateAttributObject attribute;
    attribute.value = {0x30, 0x00};
    CertificateObject plain;
    plain.value = {0x30, 0x00};
    // Both objects hold the same value and otherwise defaults, so equal bytes mean that saveBinary
    // writes no class name or type mark for the object it is given.
    EXPECT_EQ(saveBinary(attribute), saveBinary(plain));
}

TEST(ArchiveFixtures, LoadedObjectsHoldTheFixtureValues)
{
    // The bytes are kept in a named variable because the loader takes a pointer and a size, and a
    // temporary would be gone before a second statement could use it.
    const Bytes rsaBytes = fixture("rsa_private_key.hex");
    auto rsa = loadBinary<RsaPrivateKeyObject>(rsaBytes.data(), rsaBytes.size());
    EXPECT_EQ(rsa->label, "Key");
    EXPECT_EQ(rsa->getKeyType(), kKeyTypeRsa);
    // Bits 2 and 9 are 4 + 512 = 516, and bits 0 and 4 below are 1 + 16 = 17. The JSON test finds
    // the same two numbers in its export of a profile.
    EXPECT_EQ(rsa->keyOperations.to_ulong(), (1u << 2) | (1u << 9));
    EXPECT_EQ(rsa->keyProperties.to_ulong(), (1u << 0) | (1u << 4));
    EXPECT_EQ(rsa->keyOperationAccess.at(2), AccessCondition(0x02, 0x01, 0x00));
    EXPECT_EQ(rsa->allowedMechanisms, (std::vector<std::uint32_t>{1, 0x1041}));
    EXPECT_EQ(rsa->publicExponent, (Bytes{0x01, 0x00, 0x01}));
    // Members that are not archived hold the values of a new object.
    EXPECT_EQ(rsa->keySpec, 0xFF);
    EXPECT_EQ(rsa->containerIndex, 0xFF);
    EXPECT_FALSE(rsa->directValue);

    const Bytes profileBytes = fixture("card_profile.hex");
    auto profile = loadCardProfileBinary(profileBytes);
    ASSERT_EQ(profile->applications.size(), 1u);
    // A reference into the profile, valid as long as the profile pointer above holds it.
    const CardApplication& app = *profile->applications.front();
    EXPECT_EQ(app.name, "PKI");
    EXPECT_TRUE(app.usefulCertificates.empty());
    ASSERT_EQ(app.certificates.size(), 1u);
    EXPECT_EQ(app.certificates.front()->getObjectType(), kTrustedCertificateType);
    // The list stores base class pointers, so the cast checks that the record's class name brought
    // back the concrete class and not just a PrivateKeyObject.
    EXPECT_NE(dynamic_cast<RsaPrivateKeyObject*>(app.privateKeys.front().get()), nullptr);
    EXPECT_EQ(app.cryptoMechanisms.at(1).mechanismCapabilities, (std::set<int>{1, 2}));
    EXPECT_EQ(app.getTechnicalPath("PrKD").id, 0x4401);
    ASSERT_EQ(profile->globalCredentials.size(), 3u);
    // The container is walked by iterator, in its own order. The size check above makes the two
    // increments below valid, and the null check on the cast has to stop the test before its
    // members are read.
    auto it = profile->globalCredentials.begin();
    auto* user = dynamic_cast<PasswordCredential*>(it->get());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->_label, "User PIN");
    EXPECT_EQ(user->_pinAttribute.changeDelay, 30u);
    // The last-change time is not archived; a restored PIN reads as never changed.
    EXPECT_TRUE(user->_pinAttribute.neverChanged());
    ++it;
    EXPECT_NE(dynamic_cast<PasswordCredential*>(it->get()), nullptr);
    ++it;
    // typeid on the dereferenced pointer gives the class of the object itself. A dynamic_cast to
    // Credential would also succeed for a PIN, so it could not tell that this entry is a plain
    // Credential.
    EXPECT_EQ(typeid(**it), typeid(Credential));
    EXPECT_EQ(profile->getMechanismReference().at(1), 0x1041u);
}

// Checks both sides: saving leaves the components out without clearing them in the caller's key,
// and loading an archive that does contain them drops them instead of failing.
TEST(ArchiveFixtures, PrivateKeyMaterialIsNeverWrittenAndDiscardedWhenFound)
{
    auto rsa = testing::makeRsaPrivateKey();
    const Bytes saved = saveBinary(*rsa);
    // The in-memory key keeps its components; only the archive goes without them.
    EXPECT_FALSE(rsa->primeP.empty());
    EXPECT_TRUE(sameBytes(fixture("rsa_private_key.hex"), saved));

    const Bytes withComponents = fixture("rsa_private_key_with_components.hex");
    auto loaded = loadBinary<RsaPrivateKeyObject>(withComponents.data(), withComponents.size());
    EXPECT_TRUE(loaded->primeP.empty());
    EXPECT_TRUE(loaded->primeQ.empty());
    EXPECT_TRUE(loaded->exponentP.empty());
    EXPECT_TRUE(loaded->exponentQ.empty());
    EXPECT_TRUE(loaded->coefficient.empty());
    // The public modulus is still there, so dropping the components does not cost the rest of the
    // key.
    EXPECT_EQ(loaded->publicModulus, (Bytes{0xC1, 0xC2, 0xC3}));

    EcPrivateKeyObject ec;
    ec.value = {1, 2, 3};
    // The archive is built twice, once for the pointer and once for the size. Both temporaries
    // live until the end of the full expression, so the pointer stays valid during the load, and
    // both saves of the unchanged key have the same length.
    auto ecLoaded = loadBinary<EcPrivateKeyObject>(saveBinary(ec).data(), saveBinary(ec).size());
    EXPECT_TRUE(ecLoaded->value.empty());
    // The JSON export leaves them out as well.
    EXPECT_EQ(nlohmann::json::parse(saveJson(ec, "key"))["key"]["value"], nlohmann::json::array());
}

// ---------------------------------------------------------------------------------------------
// JSON export, parsed with nlohmann/json as an independent reader.

TEST(ArchiveJson, CardProfileExportIsValidJsonUnderCardContent)
{
    // Members are read with at() throughout, which throws on a missing name and so fails the test,
    // where operator[] on a non-const value would quietly add a null.
    auto profile = testing::makeCardProfile();
    const std::string text = saveCardProfileJson(profile.get());
    nlohmann::json json;
    ASSERT_NO_THROW(json = nlohmann::json::parse(text)) << text;
    ASSERT_TRUE(json.is_object());
    ASSERT_EQ(json.size(), 1u);
    const auto& wrapper = json.at("cardContent").at("ptr_wrapper");
    // The valid flag is 1 for an object and 0 for a null pointer, in which case there is no data
    // member, as the "no profile" case in RecordShapes shows.
    EXPECT_EQ(wrapper.at("valid"), 1);
    const auto& data = wrapper.at("data");
    EXPECT_EQ(data.at("label"), "Varesk");
    const auto& app = data.at("applications").at(0).at("ptr_wrapper").at("data");
    EXPECT_FALSE(app.contains("usefulCertificates"));

    const auto& key = app.at("privateKeys").at(0);
    // 2147483650 is 0x80000000 + 2. The high bit marks the first use of a class in this archive,
    // which is why a name follows, and 2 is the number that later records of the class use instead
    // of the name.
    EXPECT_EQ(key.at("polymorphic_id"), 2147483650u);
    EXPECT_EQ(key.at("polymorphic_name"), "RsaPrivateKeyObject");
    const auto& rsa = key.at("ptr_wrapper").at("data");
    EXPECT_EQ(rsa.at("primeP"), nlohmann::json::array());
    const auto& keyPart = rsa.at("PrivateKeyObject").at("KeyObject");
    EXPECT_EQ(keyPart.at("DataObject").at("label"), "Key");
    EXPECT_EQ(keyPart.at("keyOperations"), nlohmann::json::parse(R"({"type": 0, "data": 516})"));
    EXPECT_EQ(keyPart.at("keyProperties").at("data"), 17);
    EXPECT_EQ(keyPart.at("keyOperationAccess").at(0), nlohmann::json::parse(
                                                          R"({"key": 2, "value": {"_acByte": 2, "_credentialID": 1,
                                                              "_credentialAltID": 0}})"));
    // 1073741824 is 0x40000000, the mark for an object of exactly the class the list declares; it
    // takes no number and no name.
    EXPECT_EQ(app.at("secretKeys").at(0).at("polymorphic_id"), 1073741824u);
    // A bare 4, without the high bit, refers to a class named earlier in the same export, so no
    // name is repeated here. Moving or adding objects in the test profile can change this number.
    EXPECT_EQ(app.at("trustedCertificates").at(0).at("polymorphic_id"), 4u);
    EXPECT_FALSE(app.at("trustedCertificates").at(0).contains("polymorphic_name"));
    EXPECT_EQ(app.at("technicalPath").at(0).at("key"), "PrKD");
    EXPECT_EQ(app.at("root").at("dirs"), nlohmann::json::array());

    const auto& user = data.at("globalCredentials").at(0).at("ptr_wrapper").at("data");
    EXPECT_FALSE(user.contains("Credential"));  // credentials are flat
    EXPECT_EQ(user.at("_pinAttribute").at("minSize"), 6);
    // The path bytes appear as decimal numbers: 63, 0 is 3F 00.
    EXPECT_EQ(user.at("_path"), nlohmann::json::parse(R"({"adfList": [[63, 0]], "id": 0})"));
    EXPECT_EQ(user.at("_local"), false);
}

TEST(ArchiveJson, RecordShapes)
{
    // With a null expected text the case only checks that the export parses.
    struct Case
    {
        const char* what;
        std::string text;
        const char* expected;
    };
    // The numbers in the expected texts are decimal: 0x5015 is 20501, and operations 0 and 9 are 1
    // + 512 = 513.
    const Case cases[] = {
        {"path", saveJson(ObjectPath({{0x3F, 0x00}}, 0x5015), "p"), R"({"p": {"adfList": [[63, 0]], "id": 20501}})"},
        {"rule", saveJson(testing::rule({0, 9}, AccessCondition(1, 2, 3)), "r"),
         R"({"r": {"_operations": {"type": 0, "data": 513},
                   "_accessCondition": {"_acByte": 1, "_credentialID": 2, "_credentialAltID": 3}}})"},
        {"empty path", saveJson(ObjectPath(), "p"), R"({"p": {"adfList": [], "id": 0}})"},
        {"no profile", saveCardProfileJson(std::unique_ptr<CardProfile>()),
         R"({"cardContent": {"ptr_wrapper": {"valid": 0}}})"},
        {"empty biometric list", saveJson(BiometricCredential(), "b"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json json;
        ASSERT_NO_THROW(json = nlohmann::json::parse(c.text)) << c.text;
        if (c.expected) {
            // Parsed values are compared, not text, so spacing and the order of members do not
            // matter. The indentation is checked on the raw text at the end of this test.
            EXPECT_EQ(json, nlohmann::json::parse(c.expected)) << c.text;
        }
    }
    KeyObject::KeyProperties properties;
    // Bits 0 and 3 are 1 + 8 = 9, the number expected below.
    properties.set(0).set(3);
    PublicKeyObject key;
    key.keyProperties = properties;
    EXPECT_EQ(nlohmann::json::parse(saveJson(key, "k"))["k"]["KeyObject"]["keyProperties"]["data"], 9);
    EXPECT_EQ(nlohmann::json::parse(saveJson(BiometricCredential(), "b"))["b"]["_bioInfoList"],
              nlohmann::json::array());
    EXPECT_EQ(nlohmann::json::parse(saveJson(OpaqueDataObject(), "o"))["o"]["DataObject"]["label"], "");
    // Indentation of four spaces.
    EXPECT_NE(saveCardProfileJson(nullptr).find("\n    \"cardContent\""), std::string::npos);
}

TEST(ArchiveJson, CredentialMapExportUnderCredentialMap)
{
    auto first = testing::makeUserPin();
    auto second = testing::makeAdminPin();
    Credential plain;
    // The map holds plain pointers and owns nothing, so the three credentials above have to
    // outlive the export.
    const CredentialMap map = {{1, first.get()}, {2, second.get()}, {3, &plain}, {4, nullptr}};
    const nlohmann::json json = nlohmann::json::parse(saveCredentialMapJson(map));
    const auto& entries = json.at("credentialMap");
    ASSERT_EQ(entries.size(), 4u);
    // A null pointer is written as id 0 alone, with no wrapper; the entry keeps its key and still
    // counts among the four.
    EXPECT_EQ(entries.at(3).at("value"), nlohmann::json::parse(R"({"polymorphic_id": 0})"));
    EXPECT_EQ(entries.at(0).at("key"), 1);
    // 2147483649 is 0x80000000 + 1: the first class named in this export. The second PIN has the
    // same class and so gives only the number 1, while the plain Credential is the declared class
    // and gets 0x40000000. Numbering starts again with each archive.
    EXPECT_EQ(entries.at(0).at("value").at("polymorphic_id"), 2147483649u);
    EXPECT_EQ(entries.at(0).at("value").at("polymorphic_name"), "PasswordCredential");
    EXPECT_EQ(entries.at(1).at("value").at("polymorphic_id"), 1u);
    EXPECT_EQ(entries.at(2).at("value").at("polymorphic_id"), 1073741824u);
    EXPECT_EQ(entries.at(2).at("value").at("ptr_wrapper").at("data").at("_lifeCycleState"), 6);
}

}  // namespace
}  // namespace scframework::datamodel
