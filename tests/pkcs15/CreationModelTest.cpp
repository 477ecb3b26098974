// Creation on the card and in the profile, over the simulated IAS-ECC card in process: what is refused before any
// command, what a failed step undoes, the secret-key generation kinds, files and directories in the model only
// once the card made or removed them, and the profile restored from its archive.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "scframework/datamodel/DataModelArchive.h"
#include "scframework/pkcs15map/ContainerEntries.h"
#include "tests/pkcs15/IasBackedService.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimApduStack.h"
#include "tools/cardsim/SimCard.h"

using namespace scframework;
using p15test::IasBackedService;
using scframework::card::ByteVector;
namespace sc = scframework::card::service_code;

namespace {

// The same bytes as the "aid" string in the scenario below. Object paths begin with it and cardHas
// looks the application up by it, so the two must change together.
const ByteVector kAid{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
// DER of the object identifier 1.2.840.10045.3.1.7 (P-256).
const ByteVector kP256{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

/// A card with one application whose directory files are zero-filled, and the IAS-ECC commands.
std::string cardScenario()
{
    nlohmann::json files = nlohmann::json::array();
    files.push_back({{"path", "3F00/5015"}, {"type", "DF"}, {"aid", "A000000063504B43532D3135"}});
    // Five directory files of 300 zero bytes each. SetUp names only 4402 to 4405 in the profile;
    // 4406 stays unnamed until a test registers it as "SKD".
    for (const char* fid : {"4402", "4403", "4404", "4405", "4406"})
        files.push_back({{"path", std::string("3F00/5015/") + fid}, {"type", "EF"}, {"size", 300}, {"fill", "00"}});
    return nlohmann::json{{"files", files}, {"ias", nlohmann::json::object()}}.dump();
}

// A minimal object that reports the attribute certificate type and an empty identifier, enough to
// reach the choice createObject makes by type.
struct AttributeCertificate : datamodel::DataObject
{
    int getObjectType() const override { return datamodel::kAttributeCertificateType; }
    std::vector<unsigned char> getId() const override { return {}; }
};

struct Creation : ::testing::Test
{
    // The stack is built on the card and the service on the stack. Members are destroyed in
    // reverse order, so the service goes first; keep this order of declaration.
    tessel::cardsim::SimCard simCard;
    tessel::cardsim::SimApduStack stack{simCard};
    std::unique_ptr<IasBackedService> service;
    // Not owned: it points into the profile handed to the service in SetUp, and is valid only
    // while the service keeps that profile.
    datamodel::CardApplication* app = nullptr;

    void SetUp() override
    {
        std::string error;
        // A fatal failure here makes gtest skip the test body, so no test runs with a null service
        // or app.
        ASSERT_TRUE(tessel::cardsim::loadScenarioText(cardScenario(), simCard, error)) << error;
        service = std::make_unique<IasBackedService>(&stack);
        auto profile = std::make_unique<datamodel::CardProfile>("card");
        auto application = std::make_unique<datamodel::CardApplication>("app", kAid);
        application->setTechnicalPath("PrKD", datamodel::ObjectPath({kAid}, 0x4402));
        application->setTechnicalPath("PuKD", datamodel::ObjectPath({kAid}, 0x4403));
        application->setTechnicalPath("CD", datamodel::ObjectPath({kAid}, 0x4404));
        application->setTechnicalPath("DCOD", datamodel::ObjectPath({kAid}, 0x4405));
        // Taken before the move below, which leaves the unique_ptr null; the application itself
        // stays at the same address.
        app = application.get();
        profile->addApplication(std::move(application), false);
        service->setCardProfile(std::move(profile));
    }

    // Length of the simulator's command log. An equal count before and after a call shows that the
    // call sent nothing to the card.
    size_t commands() const { return simCard.log().size(); }
    // Looks into the simulator's own file tree, not through the service, so it adds no command to
    // the log and does not depend on what the profile says.
    bool cardHas(uint16_t fid)
    {
        tessel::cardsim::SimFile* df = simCard.findByAid(&simCard.masterFile(), kAid);
        return df && simCard.findChild(df, fid);
    }
    // Reads the directory through the service and decodes its entries. A failed read is only
    // recorded with EXPECT, since an ASSERT cannot be used in a function that returns a value.
    std::vector<std::string> dataObjectLabels(uint16_t directory)
    {
        ByteVector content;
        EXPECT_EQ(service->readFile(datamodel::ObjectPath({kAid}, directory), content, true, true), 0u);
        std::vector<std::string> labels;
        for (const auto& d : pkcs15map::decodeDodf(content, app->getPath(), {})) labels.push_back(d->label);
        return labels;
    }
};

TEST_F(Creation, IncompleteKeysAndMismatchedPairsAreRefusedBeforeAnyCommand)
{
    // Each object below lacks or spoils one part and carries the others the test is not about, so
    // the refusal can be traced to that part.
    auto noModulus = std::make_unique<datamodel::RsaPublicKeyObject>();
    noModulus->publicExponent = {0x01, 0x00, 0x01};
    auto unknownCurve = std::make_unique<datamodel::EcPublicKeyObject>();
    unknownCurve->ecParams = {0x06, 0x02, 0x2A, 0x03};
    unknownCurve->ecPoint = {0x04, 0x01, 0x02};
    auto noPoint = std::make_unique<datamodel::EcPublicKeyObject>();
    noPoint->ecParams = kP256;
    auto noValue = std::make_unique<datamodel::EcPrivateKeyObject>();
    noValue->ecParams = kP256;
    auto noPrimes = std::make_unique<datamodel::RsaPrivateKeyObject>();
    noPrimes->publicModulus = {0xC1, 0x01};
    noPrimes->publicExponent = {0x01, 0x00, 0x01};
    struct Case
    {
        const char* what;
        datamodel::DataObject* object;
    };
    // The first entry spells out Case because the list's element type is deduced from it; the bare
    // braces after it cannot supply one.
    for (const Case& c : {Case{"RSA public key without modulus", noModulus.get()},
                          {"EC public key on an unknown curve", unknownCurve.get()},
                          {"EC public key without point", noPoint.get()},
                          {"EC private key without value", noValue.get()},
                          {"RSA private key without primes", noPrimes.get()}}) {
        SCOPED_TRACE(c.what);
        const size_t before = commands();
        EXPECT_EQ(service->createObject(c.object, 0, nullptr), sc::kInvalidParameter);
        EXPECT_EQ(commands(), before);
    }
    EXPECT_TRUE(app->publicKeys.empty());
    EXPECT_TRUE(app->privateKeys.empty());
    EXPECT_EQ(service->createObject(nullptr, 0, nullptr), sc::kGenericFailure);

    // An RSA private key with an EC public key. The curve is a known one, so it is the differing
    // key types that make the pair unacceptable.
    datamodel::RsaPrivateKeyObject rsa;
    datamodel::EcPublicKeyObject ec;
    ec.ecParams = kP256;
    const size_t before = commands();
    EXPECT_EQ(service->generateKeyPair(&rsa, &ec, 0, nullptr), sc::kGenericFailure);
    EXPECT_EQ(commands(), before);
    EXPECT_EQ(service->generateKeyPair(nullptr, &ec, 0, nullptr), sc::kGenericFailure);
}

TEST_F(Creation, AttributeCertificateIsNotCreated)
{
    AttributeCertificate object;
    EXPECT_EQ(service->createObject(&object, 0, nullptr), sc::kNotSupported);
    EXPECT_TRUE(app->certificates.empty());
}

TEST_F(Creation, KeyObjectTheCardRefusesIsErasedAndStaysOutOfTheProfile)
{
    // The refusal comes from the test service, not from a simulator fault. createObject has to
    // hand this code on unchanged after it has cleaned up.
    service->publicKeyHookResult = sc::kMemoryFull;
    datamodel::RsaPublicKeyObject key;
    key.label = "refused";
    key.publicModulus.assign(256, 0xC5);
    key.publicExponent = {0x03};
    // Marks where this call's commands begin in the log. The loop at the end checks byte 1 of each
    // later command, the instruction; D6 is UPDATE BINARY.
    const size_t before = commands();
    EXPECT_EQ(service->createObject(&key, 0, nullptr), sc::kMemoryFull);
    ASSERT_EQ(service->erasures.size(), 1u);
    // Kind 5 stands for a public key. 0x84 is the reference the first key gets on this card, as
    // the accepted key in the next test shows.
    EXPECT_EQ(service->erasures[0].kind, 5);
    EXPECT_EQ(service->erasures[0].keyType, datamodel::kKeyTypeRsa);
    EXPECT_EQ(service->erasures[0].reference, 0x84);
    EXPECT_TRUE(app->publicKeys.empty());
    // The public-key directory is not written.
    for (size_t i = before; i < commands(); ++i) EXPECT_NE(simCard.log()[i][1], 0xD6);
}

TEST_F(Creation, AcceptedPublicKeyGetsTheIdentifierOfItsModulusWithExponent65537)
{
    // The identifier is the SHA-1 of the SubjectPublicKeyInfo with 65537, whatever exponent the object holds.
    // The value below: that SubjectPublicKeyInfo written with openssl asn1parse -genconf (rsaEncryption, this
    // modulus, 65537) and hashed with openssl dgst -sha1.
    datamodel::RsaPublicKeyObject key;
    key.label = "imported";
    key.publicModulus = {0xC1, 0x4F, 0x9D, 0x23, 0x61, 0xA0, 0x77, 0x3B,
                         0x05, 0xEE, 0x18, 0x40, 0x92, 0x6D, 0xD4, 0x11};
    // With 3 the two possible hashes differ: an identifier computed from the object's own exponent
    // would not match the expected bytes below.
    key.publicExponent = {0x03};
    ASSERT_EQ(service->createObject(&key, 0, nullptr), 0u);
    ASSERT_EQ(app->publicKeys.size(), 1u);
    // The object came without a path; the profile's entry has the application's AID and the key
    // reference 0x84 as its id.
    EXPECT_EQ(app->publicKeys.front()->path, datamodel::ObjectPath({kAid}, 0x84));
    EXPECT_EQ(key.id, (ByteVector{0x10, 0x91, 0x4B, 0xD2, 0xBD, 0x17, 0xFB, 0x4D, 0xD3, 0xB0,
                                  0x0C, 0xDE, 0x8C, 0xB5, 0xD4, 0x72, 0xB8, 0x3C, 0x2C, 0x5E}));
    // The identifier is written both to the caller's object and to the entry in the profile, and
    // the two must agree.
    EXPECT_EQ(app->publicKeys.front()->getId(), key.id);
    // An identifier that is already set is kept.
    datamodel::RsaPublicKeyObject named;
    named.publicModulus = key.publicModulus;
    named.publicExponent = {0x01, 0x00, 0x01};
    named.id = {0x42};
    ASSERT_EQ(service->createObject(&named, 0, nullptr), 0u);
    EXPECT_EQ(named.id, ByteVector{0x42});
    // The first key still holds 0x84, so the second gets the next reference, 0x84 + 1 = 0x85,
    // although the modulus is the same.
    EXPECT_EQ(named.path.id, 0x85);
}

TEST_F(Creation, DataObjectFollowsTheDirectoryWriteOrLeavesTheCard)
{
    // The failing pass must come first: the second pass expects file id 0x3000 and an empty object
    // list, which holds only if the first pass was undone completely.
    for (unsigned failing : {2u, 0u}) {
        SCOPED_TRACE(failing);
        // With 2, the second UPDATE BINARY is answered 6581: the new file's content goes through
        // and the directory write fails. With 0, no write is refused.
        simCard.failUpdateBinary(failing, 0x6581);
        datamodel::OpaqueDataObject object(datamodel::ObjectPath(), "Tessel app", "Created data", false, true, false,
                                           true);
        object.value = {'h', 'e', 'l', 'l', 'o'};
        const uint32_t code = service->createObject(&object, 0, nullptr);
        if (failing) {
            // The directory write fails: the file goes again and the profile never shows the object.
            EXPECT_NE(code, 0u);
            EXPECT_FALSE(cardHas(0x3000));
            EXPECT_TRUE(app->opaqueDataObjects.empty());
            EXPECT_TRUE(dataObjectLabels(0x4405).empty());
        } else {
            ASSERT_EQ(code, 0u);
            EXPECT_TRUE(cardHas(0x3000));
            EXPECT_EQ(object.path, datamodel::ObjectPath({kAid}, 0x3000));
            ASSERT_EQ(app->opaqueDataObjects.size(), 1u);
            EXPECT_EQ(dataObjectLabels(0x4405), std::vector<std::string>{"Created data"});
            ByteVector value;
            ASSERT_EQ(service->readFile(object.path, value, true, true), 0u);
            EXPECT_EQ(value, object.value);
        }
    }
}

TEST_F(Creation, SecretKeyGenerationKindFollowsTypeAndSize)
{
    // SetUp leaves this path out. Without it each creation below would fail, as the next test
    // shows.
    app->setTechnicalPath("SKD", datamodel::ObjectPath({kAid}, 0x4406));
    struct Case
    {
        int keyType;
        uint32_t keySize;
        uint32_t result;
        int keyGen;
    };
    // Type 5 with 16 bytes gives kind 8; type 6 gives 9, 10 or 11 for 8, 16 or 24 bytes. 12 bytes
    // fits none of these, so the call fails and keyGen keeps its -1.
    for (const Case& c :
         {Case{5, 16, 0, 8}, {6, 8, 0, 9}, {6, 16, 0, 10}, {6, 24, 0, 11}, {6, 12, sc::kGenericFailure, -1}}) {
        SCOPED_TRACE(testing::Message() << c.keyType << "/" << c.keySize);
        datamodel::SecretKeyObject key("secret", true, false, false, true);
        key._keyType = c.keyType;
        key.keySize = c.keySize;
        // No valid kind is negative, so a -1 after the call shows that a refused key was left
        // without a kind.
        key.keyGen = -1;
        key.value.assign(c.keySize, 0x11);
        EXPECT_EQ(service->createSecretKey(&key), c.result);
        EXPECT_EQ(key.keyGen, c.keyGen);
        if (c.result == 0) {
            // The identifier has two bytes, the low byte of the key reference and then the key
            // type, so it can only be checked after the call has set the path.
            EXPECT_EQ(key.id,
                      (ByteVector{static_cast<unsigned char>(key.path.id), static_cast<unsigned char>(c.keyType)}));
            EXPECT_EQ(key.native, 0);
            EXPECT_TRUE(key.keyProperties.test(4));
        }
    }
    // The profile's copies hold no key value.
    ASSERT_EQ(app->secretKeys.size(), 4u);
    // Four of the five cases succeed; the 12-byte one adds nothing. Each caller's object was given
    // keySize bytes of value, which must not be carried into the profile.
    for (const auto& k : app->secretKeys) EXPECT_TRUE(k->getValue().empty());
}

TEST_F(Creation, SecretKeyWithoutDirectoryIsRemovedAgain)
{
    // EF.OD named no secret-key directory: the key cannot be listed, so it is erased and not kept.
    datamodel::SecretKeyObject key("secret", true, false, false, true);
    // Type 5 with 16 bytes is accepted in the test before, so the missing directory is what makes
    // this creation fail.
    key._keyType = 5;
    key.keySize = 16;
    EXPECT_NE(service->createSecretKey(&key), 0u);
    ASSERT_EQ(service->erasures.size(), 1u);
    // Kind 7 stands for a secret key, as 5 does for a public one.
    EXPECT_EQ(service->erasures[0].kind, 7);
    EXPECT_TRUE(app->secretKeys.empty());
}

TEST_F(Creation, FilesAndDirectoriesEnterAndLeaveTheModelWithTheCard)
{
    // createDirectory is given a name but no parent path, so the application is selected first.
    ASSERT_EQ(service->selectFile(app->getPath(), true), 0u);
    const datamodel::DirectoryAccessConditions open = datamodel::DirectoryAccessConditions::all({});
    ASSERT_EQ(service->createDirectory(datamodel::DirectoryEntry("mscp", 0, open, open)), 0u);
    const datamodel::DirectoryEntry* directory = app->root.findDirectory("mscp");
    ASSERT_NE(directory, nullptr);
    // Copied out because the entry is removed from the model further down, while the id is still
    // needed after that.
    const uint16_t dirId = directory->dirId;
    EXPECT_EQ(dirId, 0x3000);
    EXPECT_TRUE(cardHas(dirId));

    const datamodel::FileAccessConditions files = datamodel::FileAccessConditions::all({});
    // A path component holds the file id high byte first: 0x3000 becomes 30 00.
    const ByteVector dirComponent{static_cast<unsigned char>(dirId >> 8), static_cast<unsigned char>(dirId)};
    const datamodel::ObjectPath parent({kAid, dirComponent}, 0);
    ASSERT_EQ(service->createFile(parent, datamodel::FileEntry("cmapfile", 0, 86, files, files)), 0u);
    const datamodel::FileEntry* file = app->root.findFile("mscp", "cmapfile");
    ASSERT_NE(file, nullptr);
    // The directory has the id 0x3000 too. Ids need to differ only within one parent, so numbering
    // starts afresh inside the new directory.
    EXPECT_EQ(file->fileId, 0x3000);
    datamodel::FileEntry big("big", 0, 0, files, files);
    // 0x10000 is 65536, one more than a 16-bit size can hold (0xFFFF = 65535).
    big.fileMaxSize = 0x10000;
    EXPECT_EQ(service->createFile(parent, big), sc::kDataTooLong);

    // The path is built from file->fileId before the deletion runs. file points into the model, so
    // do not use it after this call.
    ASSERT_EQ(service->deleteFileFromApplication(datamodel::ObjectPath({kAid, dirComponent}, file->fileId)), 0u);
    EXPECT_EQ(app->root.findFile("mscp", "cmapfile"), nullptr);

    // A directory the card refuses to delete stays in the model.
    const auto deletion = simCard.handler(0xE4);
    // Replaces the DELETE FILE handler with one that answers 6982 and deletes nothing. The
    // original was saved first and is put back below for the deletion that succeeds.
    simCard.registerCommand(0xE4, [](tessel::cardsim::SimCard&, const tessel::cardsim::Command&) {
        return tessel::cardsim::Response::status(0x6982);
    });
    const datamodel::ObjectPath dirPath({kAid, dirComponent}, 0);
    EXPECT_NE(service->deleteDirectory(dirPath), 0u);
    EXPECT_NE(app->root.findDirectory("mscp"), nullptr);
    EXPECT_TRUE(cardHas(dirId));
    simCard.registerCommand(0xE4, deletion);
    EXPECT_EQ(service->deleteDirectory(dirPath), 0u);
    EXPECT_EQ(app->root.findDirectory("mscp"), nullptr);
    EXPECT_FALSE(cardHas(dirId));
    // One the card no longer has leaves the model too, and is reported as not found.
    app->root.addDirectory(datamodel::DirectoryEntry("mscp", dirId, open, open));
    // The call reports an error and still changes the model, so a caller cannot take a nonzero
    // code to mean that the entry is still there.
    EXPECT_EQ(service->deleteDirectory(dirPath), sc::kNotFound);
    EXPECT_EQ(app->root.findDirectory("mscp"), nullptr);
}

TEST_F(Creation, ProfileComesBackFromItsArchiveWithoutTheCard)
{
    datamodel::OpaqueDataObject object(datamodel::ObjectPath({kAid}, 0x4501), "Tessel app", "kept", false, true, false,
                                       true);
    // Put straight into the profile, with no file on the card; after the restore it can only have
    // come from the archive.
    app->addOpaqueDataObject(std::make_unique<datamodel::OpaqueDataObject>(object));
    app->addLocalCredential(
        std::make_unique<datamodel::PasswordCredential>(0, 1, 0x81, "User PIN", true, datamodel::PinAttribute()));
    const ByteVector archive = datamodel::saveCardProfileBinary(*service->getCardProfile());

    // Shares the fixture's stack and so its simulated card, which means commands() would also
    // count anything this second service sends.
    IasBackedService restored(&stack);
    const size_t before = commands();
    restored.loadCardProfileFromCache(archive);
    EXPECT_EQ(commands(), before);
    ASSERT_NE(restored.getCardProfile(), nullptr);
    ASSERT_EQ(restored.getCardProfile()->applications.size(), 1u);
    EXPECT_EQ(restored.getCardProfile()->applications.front()->opaqueDataObjects.front()->label, "kept");
    // The credential map belongs to the service, so loading the archive has to fill it as well as
    // the profile.
    EXPECT_EQ(restored.getCredentialMap().count(1), 1u);

    // A damaged archive changes nothing.
    ByteVector damaged(archive.begin(), archive.begin() + static_cast<long>(archive.size() / 2));
    // Half an archive must throw before anything is replaced: the profile and credential map from
    // the good archive are checked again right after.
    EXPECT_ANY_THROW(restored.loadCardProfileFromCache(damaged));
    EXPECT_EQ(restored.getCardProfile()->applications.front()->opaqueDataObjects.size(), 1u);
    EXPECT_EQ(restored.getCredentialMap().count(1), 1u);
}

TEST(Resize, RefusedWhereTheCardCannotOrTheSizeDoesNotFit)
{
    tessel::cardsim::SimCard simCard;
    tessel::cardsim::SimApduStack stack{simCard};
    // The plain base service, not the IAS-backed one the fixture uses, on a card with no scenario
    // loaded.
    card::PKCS15Service plain(&stack, iso7816::Aid(), iso7816::Aid(), 0);
    EXPECT_EQ(plain.resizeFile(0x4405, 400), sc::kNotSupported);
    // The same service gives a different code here, so the size check comes before the question
    // whether the card can resize at all.
    EXPECT_EQ(plain.resizeFile(0x4405, 0x10000), sc::kDataTooLong);
}

}  // namespace

// A secret-key directory rewrite that the card refuses at its n-th UPDATE BINARY is undone: the directory is
// byte-equal to what it was, the key is erased from the card again and its reference stays free for the next key.
TEST_F(Creation, RefusedSecretKeyDirectoryRewriteLeavesItAsItWasAndTheReferenceFree)
{
    app->setTechnicalPath("SKD", datamodel::ObjectPath({kAid}, 0x4406));
    // Equal keys every time, so a change in the outcome or the reference comes from the state of
    // the card and not from the key.
    auto newKey = [] {
        datamodel::SecretKeyObject key("secret", true, false, false, true);
        key._keyType = 5;
        key.keySize = 16;
        key.value.assign(16, 0x11);
        return key;
    };
    datamodel::SecretKeyObject first = newKey();
    ASSERT_EQ(service->createSecretKey(&first), 0u);
    // Takes the bytes from the simulator's file, padding included, without sending a command. An
    // empty result means the file was not found.
    auto directory = [&] {
        tessel::cardsim::SimFile* df = simCard.findByAid(&simCard.masterFile(), kAid);
        tessel::cardsim::SimFile* skd = df ? simCard.findChild(df, 0x4406) : nullptr;
        return skd ? skd->data : ByteVector();
    };
    const ByteVector before = directory();
    ASSERT_FALSE(before.empty());
    const std::string faults = testing::TempDir() + "/skd-faults";
    simCard.setFaultFile(faults);
    std::vector<int> refusedReferences;
    for (unsigned nth = 1; nth <= 8; ++nth) {
        SCOPED_TRACE(nth);
        // Asks for status 6581 at the nth UPDATE BINARY on file 4406. The temporary stream closes
        // at the end of the statement, so the line is on disk before the key is created.
        std::ofstream(faults) << "updateBinary " << nth << " 6581 4406\n";
        service->erasures.clear();
        datamodel::SecretKeyObject key = newKey();
        // If a rewrite takes two writes, rounds 1 and 2 are refused and round 3 succeeds, because
        // no third write exists to refuse.
        if (service->createSecretKey(&key) == 0u) {
            // Past the rewrite's last write: the key is made, with the reference the refused ones were given.
            ASSERT_GT(nth, 1u) << "the rewrite writes the directory at least once";
            for (int reference : refusedReferences) EXPECT_EQ(reference, key.path.id);
            EXPECT_EQ(app->secretKeys.size(), 2u);
            EXPECT_NE(directory(), before);
            std::ofstream(faults) << "";
            return;
        }
        // The reference is read from the key even though the call failed; the round that succeeds
        // compares its own with all of these.
        refusedReferences.push_back(key.path.id);
        EXPECT_EQ(directory(), before) << "the directory as it was";
        EXPECT_EQ(app->secretKeys.size(), 1u) << "only the first key in the profile";
        ASSERT_EQ(service->erasures.size(), 1u) << "the key erased from the card again";
        EXPECT_EQ(service->erasures[0].reference, key.path.id);
    }
    // Reached only if all eight rounds were refused, since the successful round returns from
    // inside the loop.
    ADD_FAILURE() << "the creation never succeeded";
}
