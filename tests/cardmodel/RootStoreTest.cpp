// msroots from the card profile, read back by openssl, and the protection of certificates the host adds.
#include <gtest/gtest.h>

#include "TestPki.h"
#include "minidriver/card/RootStore.h"
#include "platform/CertificateStore.h"
#include "platform/StatusCodes.h"
#include "scframework/datamodel/CardProfile.h"
#include "scframework/datamodel/CertificateObject.h"
#include "scframework/datamodel/KeyObject.h"

namespace {

using namespace tessel::minidriver;
namespace dm = scframework::datamodel;
using cardmodel_test::Bytes;

// Exercises the path of root certificates from a card profile into the msroots store and back.
// Each test gets a fresh chain of a root, an issuing CA and an end-entity certificate, and copies
// their DER bytes into profiles or stores. buildRootStore turns a profile into store bytes,
// compareRootStores yields the difference between two stores, and importRootStore and
// removeRootCertificates hand changes to a RootStoreCard, played here by RecordingCard. The rule
// behind most expectations is that a root must be a CA certificate and must not belong to a key
// container.
class RootStoreTest : public testing::Test
{
protected:
    // The order matters: issue() takes the subject name and the private key from the issuer it is
    // given, so each issuer has to be filled before the certificate it signs.
    void SetUp() override
    {
        ca = cardmodel_test::issue("Tessel Test Root", true, nullptr, 1);
        subCa = cardmodel_test::issue("Tessel Test Issuing", true, &ca, 2);
        // Issued with CA:FALSE, which makes it the certificate that must stay out of a built store
        // and must not be created on a card as a root.
        user = cardmodel_test::issue("Alice Example", false, &subCa, 3);
    }
    // An Issued keeps no pointer to its issuer, so these could be released in another order as
    // well.
    void TearDown() override
    {
        cardmodel_test::release(user);
        cardmodel_test::release(subCa);
        cardmodel_test::release(ca);
    }

    // The id pairs a certificate with the private key of the same id. An empty value stands for a
    // certificate whose content is not in the profile yet, for which buildRootStore turns to its
    // reader callback.
    static std::unique_ptr<dm::X509CertificateObject> cert(const Bytes& id, const Bytes& value)
    {
        auto object = std::make_unique<dm::X509CertificateObject>();
        object->id = id;
        object->value = value;
        return object;
    }
    static std::unique_ptr<dm::PrivateKeyObject> key(const Bytes& id)
    {
        auto object = std::make_unique<dm::PrivateKeyObject>();
        object->id = id;
        return object;
    }
    // The profile holds its applications through unique_ptr, so the returned reference stays valid
    // when further applications are pushed, for as long as the profile itself lives.
    dm::CardApplication& application(dm::CardProfile& profile)
    {
        profile.applications.push_back(std::make_unique<dm::CardApplication>("app", Bytes{0xA0, 0x01}));
        return *profile.applications.back();
    }
    // Has openssl list the store's subjects, so that a store is not judged only by the library
    // that wrote it. Each call overwrites the same temporary file.
    static std::string printCerts(const Bytes& pkcs7, int& status)
    {
        const std::string path = cardmodel_test::writeTemp(pkcs7, "msroots");
        return cardmodel_test::run("openssl pkcs7 -inform DER -print_certs -noout -in " + path, status);
    }

    cardmodel_test::Issued ca, subCa, user;
};

TEST_F(RootStoreTest, OnlyContainerCertificatesMeanNoRootStore)
{
    dm::CardProfile profile;
    auto& app = application(profile);
    app.addPrivateKey(key({0x01}));
    // The id equals that of the private key added above, so the certificate belongs to a container
    // and does not count towards msroots.
    app.addCertificate(cert({0x01}, user.der));
    EXPECT_FALSE(hasRootCertificates(&profile));
    // A null profile is answered like one without roots.
    EXPECT_FALSE(hasRootCertificates(nullptr));
}

// The two functions look at different things: hasRootCertificates is satisfied by a certificate
// that has no matching key, while buildRootStore also demands that it be a CA. A true answer can
// therefore still lead to an empty store.
TEST_F(RootStoreTest, EndEntityWithoutKeyCountsButIsNotARoot)
{
    dm::CardProfile profile;
    application(profile).addCertificate(cert({0x07}, user.der));
    EXPECT_TRUE(hasRootCertificates(&profile));
    // Starts with a stray byte, so the empty result below proves that the output is cleared and
    // not merely left alone.
    Bytes body{0xFF};
    // The reader may be null here because the certificate's value is already in the profile.
    EXPECT_EQ(buildRootStore(&profile, nullptr, body), 0u);
    EXPECT_TRUE(body.empty());
}

// Five certificates go in and two come out: the container's certificate is left out, the issuing
// CA and the trusted root are kept, the empty one is skipped, and the repeated root is dropped
// although its id differs.
TEST_F(RootStoreTest, MsrootsHoldsTheCaCertificatesOnceAndOpensslReadsIt)
{
    dm::CardProfile profile;
    auto& app = application(profile);
    app.addPrivateKey(key({0x01}));
    app.addCertificate(cert({0x01}, user.der));       // a container's: not a root
    app.addCertificate(cert({0x02}, subCa.der));      // a CA without a key: a root
    app.addTrustedCertificate(cert({0x03}, ca.der));  // trusted: a root
    app.addTrustedCertificate(cert({}, Bytes{}));     // unreadable: skipped
    app.addTrustedCertificate(cert({0x04}, ca.der));  // the same root twice: stored once
    int reads = 0;
    Bytes body;
    ASSERT_EQ(buildRootStore(
                  &profile,
                  [&](const dm::ObjectPath&) {
                      // Answers with no bytes, as for a certificate that cannot be obtained. The
                      // build must still succeed without it.
                      ++reads;
                      return Bytes{};
                  },
                  body),
              0u);
    // Just one of the five certificates has an empty value, so the reader is asked once.
    EXPECT_EQ(reads, 1);
    int status = 0;
    const std::string printed = printCerts(body, status);
    ASSERT_EQ(status, 0) << printed;
    EXPECT_NE(printed.find("Tessel Test Root"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Tessel Test Issuing"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Alice Example"), std::string::npos) << printed;
    // The text search above would also succeed if the root were stored twice; only the count shows
    // that the duplicate is gone.
    std::vector<Bytes> stored;
    ASSERT_TRUE(scframework::platform::loadCertificateStore(body, stored));
    EXPECT_EQ(stored.size(), 2u);
}

TEST_F(RootStoreTest, CertificateReadFromTheCardIsKeptInTheProfile)
{
    dm::CardProfile profile;
    // Without a value the first build has to call the reader. It puts the answer into the
    // profile's object, where the second build finds it, so reads stays at 1.
    application(profile).addTrustedCertificate(cert({0x03}, {}));
    Bytes body;
    int reads = 0;
    auto reader = [&](const dm::ObjectPath&) {
        ++reads;
        return ca.der;
    };
    ASSERT_EQ(buildRootStore(&profile, reader, body), 0u);
    ASSERT_EQ(buildRootStore(&profile, reader, body), 0u);
    EXPECT_EQ(reads, 1) << "the second build needs no card access";
    EXPECT_FALSE(body.empty());
}

TEST_F(RootStoreTest, ComparingStores)
{
    Bytes current, same, more;
    ASSERT_TRUE(scframework::platform::saveCertificateStore({ca.der}, current));
    ASSERT_TRUE(scframework::platform::saveCertificateStore({ca.der}, same));
    ASSERT_TRUE(scframework::platform::saveCertificateStore({ca.der, subCa.der}, more));
    // Reused for all the calls below, so each comparison has to reset both lists. If the issuing
    // CA stayed in added from the second call, the comparison with no store would find two entries
    // instead of one.
    RootStoreChange change;
    ASSERT_EQ(compareRootStores(current, same, change), 0u);
    EXPECT_TRUE(change.added.empty());
    EXPECT_TRUE(change.removed.empty());
    ASSERT_EQ(compareRootStores(current, more, change), 0u);
    ASSERT_EQ(change.added.size(), 1u);
    EXPECT_EQ(change.added[0], subCa.der);
    EXPECT_TRUE(change.removed.empty());
    ASSERT_EQ(compareRootStores(more, current, change), 0u);
    ASSERT_EQ(change.removed.size(), 1u);
    EXPECT_EQ(change.removed[0], subCa.der);
    // The sides are treated differently: an empty current store means that nothing exists yet and
    // everything in the new one counts as added, whereas an empty new store is refused at the end
    // of this test.
    ASSERT_EQ(compareRootStores({}, current, change), 0u) << "no store yet";
    EXPECT_EQ(change.added.size(), 1u);

    // Well-formed DER, a sequence holding one integer, but no certificate store. It must be
    // refused on either side.
    const Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(compareRootStores(garbage, current, change), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(compareRootStores(current, garbage, change), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(compareRootStores(current, {}, change), SCARD_E_INVALID_PARAMETER);
}

TEST_F(RootStoreTest, StoreMadeByOpensslIsRead)
{
    const std::string pem = cardmodel_test::writeTemp(ca.der, "ca.der");
    const std::string out = testing::TempDir() + "crl2pkcs7.der";
    int status = 0;
    // The -certfile option below is given PEM, so the DER certificate is converted first.
    cardmodel_test::run("openssl x509 -inform DER -in " + pem + " -out " + pem + ".pem", status);
    ASSERT_EQ(status, 0);
    cardmodel_test::run("openssl crl2pkcs7 -nocrl -certfile " + pem + ".pem -outform DER -out " + out, status);
    ASSERT_EQ(status, 0);
    std::ifstream in(out, std::ios::binary);
    const Bytes pkcs7((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> certificates;
    ASSERT_TRUE(scframework::platform::loadCertificateStore(pkcs7, certificates));
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(certificates[0], ca.der);
    Bytes ours;
    ASSERT_TRUE(scframework::platform::saveCertificateStore({ca.der}, ours));
    // Equality of whole byte strings is stricter than both sides being readable: the encoding
    // itself has to agree.
    EXPECT_EQ(ours, pkcs7) << "the same certificates-only structure openssl writes";
}

TEST_F(RootStoreTest, AddedCertificatesAreChangedOnlyWithTheirCredential)
{
    // The first reference belongs to the user and the second to the administrator, as the rows
    // below show: a root expects the condition with 0x83, a container's certificate the one with
    // 0x81.
    const CertificateCredentials credentials{0x81, 0x83};
    const auto root = makeTrustedRootObject(ca.der, credentials);
    EXPECT_EQ(root->label, "Tessel Test Root");
    EXPECT_EQ(root->category, 2);
    EXPECT_TRUE(root->_trusted);
    EXPECT_EQ(root->value, ca.der);
    const auto mine = makeContainerCertificateObject(user.der, {0x45}, "Alice", credentials);
    EXPECT_EQ(mine->id, Bytes{0x45});

    // Pairs each object with the one access condition that must guard its update and delete.
    struct Row
    {
        const dm::X509CertificateObject* object;
        dm::AccessCondition change;
    } rows[] = {{root.get(), dm::AccessCondition(dm::AccessCondition::kAdministrator, 0x83)},
                {mine.get(), dm::AccessCondition(dm::AccessCondition::kUser, 0x81)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.object->label);
        // Collected over all rules of the object, so neither their order nor their grouping
        // matters. updateOpen catches an unconditional update rule standing beside a guarded one,
        // which updateGuarded alone would not reveal.
        bool readAlways = false, updateGuarded = false, deleteGuarded = false, updateOpen = false;
        for (const auto& rule : row.object->accessConditionRules) {
            const bool always = rule._accessCondition == dm::AccessCondition::ALWAYS;
            if (rule._operations.test(dm::AccessConditionRule::kRead) && always) readAlways = true;
            if (rule._operations.test(dm::AccessConditionRule::kUpdate)) {
                // Accumulates with |= so that a later rule for the same operation cannot erase a
                // match already found.
                updateGuarded |= rule._accessCondition == row.change;
                updateOpen |= always;
            }
            if (rule._operations.test(dm::AccessConditionRule::kDelete))
                deleteGuarded |= rule._accessCondition == row.change;
        }
        EXPECT_TRUE(readAlways);
        EXPECT_TRUE(updateGuarded);
        EXPECT_TRUE(deleteGuarded);
        EXPECT_FALSE(updateOpen);
    }
}

// Both arguments switch something off: true as the first ends propagation, and false as the second
// permits management. By default roots are propagated but not managed.
TEST_F(RootStoreTest, PolicyOffersOnlyWhatTheSettingsAllow)
{
    const auto defaults = makeRootStorePolicy(false, kDisableMSRootManagementDefault);
    EXPECT_TRUE(defaults.propagation);
    EXPECT_FALSE(defaults.management);
    EXPECT_FALSE(makeRootStorePolicy(true, false).propagation);
    EXPECT_TRUE(makeRootStorePolicy(true, false).management);
}

}  // namespace

namespace {

// A card that carries out nothing and notes what it was asked to do. Each call answers with the
// status preset in the matching field, where 0 means success, so a test can make a single step
// fail.
class RecordingCard : public RootStoreCard
{
public:
    DWORD selectApplication() override { return selectStatus; }
    DWORD createTrustedCertificate(std::unique_ptr<dm::X509CertificateObject> object) override
    {
        // Noted before the status is returned, so a refused attempt is recorded too.
        // ACardRefusalIsTheWritesAnswer counts on this. The object now belongs to this card.
        created.push_back(std::move(object));
        return createStatus;
    }
    DWORD removeTrustedCertificate(const dm::X509CertificateObject& object) override
    {
        // Only a reference is passed in, so the value is copied for the comparison afterwards.
        removed.push_back(object.value);
        return removeStatus;
    }
    DWORD selectStatus = 0;
    DWORD createStatus = 0;
    DWORD removeStatus = 0;
    std::vector<std::unique_ptr<dm::X509CertificateObject>> created;
    std::vector<Bytes> removed;
};

TEST_F(RootStoreTest, WritingMsrootsChangesOnlyTheDifference)
{
    dm::CardProfile profile;
    auto& app = application(profile);
    app.addTrustedCertificate(cert({0x03}, ca.der));
    app.addPrivateKey(key({0x01}));
    app.addCertificate(cert({0x01}, user.der));
    Bytes current;
    // Holds the root alone, because the user certificate shares its id with the private key.
    ASSERT_EQ(buildRootStore(&profile, nullptr, current), 0u);
    const RootStorePolicy managed{true, true};
    const CertificateCredentials credentials{0x81, 0x83};

    RecordingCard card;
    ASSERT_EQ(importRootStore(&profile, card, managed, credentials, current, current), 0u);
    EXPECT_TRUE(card.created.empty()) << "an equal store changes nothing";
    EXPECT_TRUE(card.removed.empty());

    Bytes more;
    // Against current this adds two certificates, the issuing CA and the end-entity one, of which
    // only the CA may reach the card.
    ASSERT_TRUE(scframework::platform::saveCertificateStore({ca.der, subCa.der, user.der}, more));
    ASSERT_EQ(importRootStore(&profile, card, managed, credentials, current, more), 0u);
    ASSERT_EQ(card.created.size(), 1u) << "one CA added; the end-entity certificate is no root";
    EXPECT_EQ(card.created[0]->label, "Tessel Test Issuing");
    EXPECT_EQ(card.created[0]->value, subCa.der);

    // A new recorder, since the first one still holds the certificate created above.
    RecordingCard other;
    Bytes none;
    ASSERT_TRUE(scframework::platform::saveCertificateStore({user.der}, none));
    ASSERT_EQ(importRootStore(&profile, other, managed, credentials, current, none), 0u);
    EXPECT_EQ(other.removed, std::vector<Bytes>{ca.der}) << "only the dropped root";

    RecordingCard locked;
    // With management off both calls answer success instead of an error, so the host's write or
    // delete does not fail although nothing changes.
    EXPECT_EQ(importRootStore(&profile, locked, RootStorePolicy{true, false}, credentials, current, more), 0u);
    EXPECT_EQ(removeRootCertificates(&profile, locked, RootStorePolicy{true, false}, current), 0u);
    EXPECT_TRUE(locked.created.empty());
    EXPECT_TRUE(locked.removed.empty()) << "root management off: the card is not touched";
    EXPECT_EQ(importRootStore(&profile, locked, managed, credentials, current, Bytes{1, 2}), SCARD_E_INVALID_PARAMETER);
}

// The user certificate has no key in this profile, so it is not a container's id that keeps it
// from being removed.
TEST_F(RootStoreTest, DeletingMsrootsRemovesTheCardsRootsOnly)
{
    dm::CardProfile profile;
    auto& app = application(profile);
    app.addTrustedCertificate(cert({0x03}, ca.der));
    app.addCertificate(cert({0x01}, user.der));
    Bytes current;
    ASSERT_TRUE(scframework::platform::saveCertificateStore({ca.der, user.der}, current));
    RecordingCard card;
    EXPECT_EQ(removeRootCertificates(&profile, card, RootStorePolicy{true, true}, current), 0u);
    EXPECT_EQ(card.removed, std::vector<Bytes>{ca.der});
    RecordingCard garbage;
    // A current store that cannot be read makes deletion succeed with nothing to do, while
    // importRootStore reports an unreadable new store as an invalid parameter.
    EXPECT_EQ(removeRootCertificates(&profile, garbage, RootStorePolicy{true, true}, Bytes{9}), 0u);
    EXPECT_TRUE(garbage.removed.empty());
}

// A card that refuses a change makes the host's write fail with the card's answer, after the other certificates
// were still tried; the host then rereads msroots as the card holds it.
TEST_F(RootStoreTest, ACardRefusalIsTheWritesAnswer)
{
    dm::CardProfile profile;
    auto& app = application(profile);
    app.addTrustedCertificate(cert({0x03}, ca.der));
    Bytes current, swapped;
    ASSERT_EQ(buildRootStore(&profile, nullptr, current), 0u);
    // Replacing the root with the issuing CA makes every import need one removal and one creation,
    // so each refusal below has a step to hit.
    ASSERT_TRUE(scframework::platform::saveCertificateStore({subCa.der}, swapped));
    const RootStorePolicy managed{true, true};
    const CertificateCredentials credentials{0x81, 0x83};
    const struct
    {
        const char* what;
        DWORD select, create, remove;
    } rows[] = {{"refused removal", 0, 0, SCARD_W_SECURITY_VIOLATION},
                {"refused creation", 0, SCARD_W_SECURITY_VIOLATION, 0},
                {"refused selection", SCARD_F_UNKNOWN_ERROR, 0, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RecordingCard card;
        card.selectStatus = row.select;
        card.createStatus = row.create;
        card.removeStatus = row.remove;
        // Each row sets a single status, so this picks the one that is not 0.
        const DWORD expected = row.select ? row.select : row.remove ? row.remove : row.create;
        EXPECT_EQ(importRootStore(&profile, card, managed, credentials, current, swapped), expected);
        if (!row.select) {
            EXPECT_EQ(card.removed.size(), 1u) << "the dropped root was tried";
            EXPECT_EQ(card.created.size(), 1u) << "the added root was tried after a refusal";
        }
        // Deleting creates nothing, so a refused creation cannot surface here. In that row
        // expected equals row.create and the answer must be 0; in the other two row.create is 0
        // and the refusal is expected again.
        EXPECT_EQ(removeRootCertificates(&profile, card, managed, current), expected == row.create ? 0u : expected);
    }
}

// A root the host adds is named as other readers name certificates, and a card without an administrator's
// credential guards it with the user PIN rather than with a condition that names no credential.
TEST_F(RootStoreTest, AnAddedRootIsNamedAndGuardedOnEveryCard)
{
    const auto withAdmin = makeTrustedRootObject(ca.der, CertificateCredentials{0x81, 0x83});
    // A 0 as the second reference stands for a card without an administrator's credential.
    const auto withoutAdmin = makeTrustedRootObject(ca.der, CertificateCredentials{0x81, 0});
    EXPECT_EQ(withAdmin->id.size(), 20u);
    EXPECT_EQ(withAdmin->id, certificateKeyId(ca.der));
    EXPECT_NE(certificateKeyId(ca.der), certificateKeyId(subCa.der));
    int guarded = 0;
    for (const auto& rule : withoutAdmin->accessConditionRules) {
        // Rules that name neither update nor delete, such as the one for reading, may carry
        // another condition.
        if (!rule._operations.test(dm::AccessConditionRule::kUpdate) &&
            !rule._operations.test(dm::AccessConditionRule::kDelete))
            continue;
        EXPECT_EQ(rule._accessCondition, dm::AccessCondition(dm::AccessCondition::kUser, 0x81));
        ++guarded;
    }
    // Also proves that the loop met such a rule at all: with none, the check inside it would never
    // have run.
    EXPECT_EQ(guarded, 1);
    EXPECT_TRUE(isWholeCertificate(ca.der));
    Bytes longer = ca.der;
    longer.push_back(0);
    EXPECT_FALSE(isWholeCertificate(longer)) << "bytes after the certificate";
    EXPECT_FALSE(isWholeCertificate(Bytes(ca.der.begin(), ca.der.end() - 1))) << "cut short";
    EXPECT_FALSE(isWholeCertificate({}));
    // An empty DER sequence is no certificate, and the answer is an empty id.
    EXPECT_TRUE(certificateKeyId({0x30, 0x00}).empty());
}

}  // namespace
