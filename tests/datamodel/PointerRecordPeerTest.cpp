// The archives' own pointer records (polymorphic records, lists and maps of them, owned records)
// against cereal's pointer support as the peer: the same bytes in the binary archive and the same text
// in the JSON archive, for null pointers, objects of the declared class, registered derived classes and
// a class name met a second time. The peer's registrations are made here, in this program only.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <cereal/archives/binary.hpp>
#include <cereal/archives/json.hpp>
#include <cereal/types/polymorphic.hpp>

#include "scframework/datamodel/ArchiveFunctions.h"
#include "tests/datamodel/TestObjects.h"

namespace dm = scframework::datamodel;

// Writes the same objects once through cereal's own pointer support and once through the wrappers
// of the archive namespace, and expects equal output. Each test has a peer and an ours lambda, and
// written() runs one of them in a fresh archive. The registrations give cereal the names of the
// derived classes and the base-to-derived steps for its casts. Those names go into the output, so
// they are spelled without the "dm::" that the plain macro would keep. The macros open cereal's
// namespace, so they must stay at global scope, after the archive headers.
CEREAL_REGISTER_TYPE_WITH_NAME(dm::OpaqueDataObject, "OpaqueDataObject")
CEREAL_REGISTER_TYPE_WITH_NAME(dm::CertificateObject, "CertificateObject")
CEREAL_REGISTER_TYPE_WITH_NAME(dm::X509CertificateObject, "X509CertificateObject")
CEREAL_REGISTER_TYPE_WITH_NAME(dm::CertificateAttributObject, "CertificateAttributObject")
CEREAL_REGISTER_TYPE_WITH_NAME(dm::SecretKeyObject, "SecretKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(dm::PrivateKeyObject, "PrivateKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(dm::PublicKeyObject, "PublicKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(dm::EcPrivateKeyObject, "EcPrivateKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(dm::RsaPrivateKeyObject, "RsaPrivateKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(dm::EcPublicKeyObject, "EcPublicKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(dm::RsaPublicKeyObject, "RsaPublicKeyObject")
CEREAL_REGISTER_TYPE_WITH_NAME(dm::Credential, "Credential")
CEREAL_REGISTER_TYPE_WITH_NAME(dm::PasswordCredential, "PasswordCredential")
CEREAL_REGISTER_TYPE_WITH_NAME(dm::BiometricCredential, "BiometricCredential")
CEREAL_REGISTER_TYPE_WITH_NAME(dm::ChallengeResponseCredential, "ChallengeResponseCredential")
CEREAL_REGISTER_POLYMORPHIC_RELATION(dm::DataObject, dm::OpaqueDataObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(dm::DataObject, dm::CertificateObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(dm::CertificateObject, dm::X509CertificateObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(dm::CertificateObject, dm::CertificateAttributObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(dm::DataObject, dm::KeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(dm::KeyObject, dm::SecretKeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(dm::KeyObject, dm::PrivateKeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(dm::KeyObject, dm::PublicKeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(dm::PrivateKeyObject, dm::EcPrivateKeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(dm::PrivateKeyObject, dm::RsaPrivateKeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(dm::PublicKeyObject, dm::EcPublicKeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(dm::PublicKeyObject, dm::RsaPublicKeyObject)
CEREAL_REGISTER_POLYMORPHIC_RELATION(dm::Credential, dm::PasswordCredential)
CEREAL_REGISTER_POLYMORPHIC_RELATION(dm::Credential, dm::BiometricCredential)
CEREAL_REGISTER_POLYMORPHIC_RELATION(dm::Credential, dm::ChallengeResponseCredential)

namespace scframework::datamodel {
namespace {

using cereal::make_nvp;

/// Lists of every declared class that the card profile holds, with nulls, declared-class objects and
/// repeated classes.
struct Lists
{
    std::list<std::unique_ptr<Credential>> credentials;
    std::list<std::unique_ptr<PrivateKeyObject>> privateKeys;
    std::list<std::unique_ptr<PublicKeyObject>> publicKeys;
    // Declared as the concrete class, so the peer writes these objects with its declared-class
    // mark and no class name, although the class is registered.
    std::list<std::unique_ptr<SecretKeyObject>> secretKeys;
    std::list<std::unique_ptr<CertificateObject>> certificates;
    std::list<std::unique_ptr<OpaqueDataObject>> opaque;

    // The order of the entries matters: cereal numbers class names from 1 as an archive first
    // meets them and writes the name only that once. Here PasswordCredential gets 1,
    // BiometricCredential 2 and ChallengeResponseCredential 3. A null is written as number 0 and a
    // plain Credential with the declared-class mark, and neither uses up a number.
    Lists()
    {
        credentials.push_back(testing::makeUserPin());
        credentials.push_back(testing::makeFace());
        credentials.push_back(nullptr);
        credentials.push_back(std::make_unique<Credential>());
        credentials.push_back(testing::makeAdminKey());
        credentials.push_back(testing::makeAdminPin());  // a class name met before
        // The lists share one archive, so the numbering runs on: RsaPrivateKeyObject is 4,
        // EcPrivateKeyObject 5, and the fourth entry repeats 4 without its name.
        privateKeys.push_back(testing::makeRsaPrivateKey());
        privateKeys.push_back(std::make_unique<EcPrivateKeyObject>());
        privateKeys.push_back(std::make_unique<PrivateKeyObject>());
        privateKeys.push_back(testing::makeRsaPrivateKey());
        publicKeys.push_back(testing::makeEcPublicKey());
        publicKeys.push_back(std::make_unique<RsaPublicKeyObject>());
        publicKeys.push_back(std::make_unique<PublicKeyObject>());
        secretKeys.push_back(testing::makeSecretKey());
        secretKeys.push_back(nullptr);
        certificates.push_back(testing::makeX509Certificate());
        certificates.push_back(std::make_unique<CertificateAttributObject>());
        certificates.push_back(std::make_unique<CertificateObject>());
        // The public keys took 6 and 7 and the first certificate 8, so this one is written as 8
        // alone, with the name of another class (9) in between.
        certificates.push_back(testing::makeX509Certificate());
        opaque.push_back(testing::makeOpaqueDataObject());
    }
};

// Hands the std::list members straight to cereal. Names and order must match writeOurs: the JSON
// text shows the names, and the order decides the class numbers.
template <class Archive>
void writeByPeer(Archive& ar, const Lists& l)
{
    ar(make_nvp("credentials", l.credentials), make_nvp("privateKeys", l.privateKeys),
       make_nvp("publicKeys", l.publicKeys), make_nvp("secretKeys", l.secretKeys),
       make_nvp("certificates", l.certificates), make_nvp("opaque", l.opaque));
}

// Writes the same six fields as writeByPeer, with each list wrapped so that the archives' own code
// writes the pointers.
template <class Archive>
void writeOurs(Archive& ar, const Lists& l)
{
    using archive::polymorphicList;
    ar(make_nvp("credentials", polymorphicList(l.credentials)), make_nvp("privateKeys", polymorphicList(l.privateKeys)),
       make_nvp("publicKeys", polymorphicList(l.publicKeys)), make_nvp("secretKeys", polymorphicList(l.secretKeys)),
       make_nvp("certificates", polymorphicList(l.certificates)), make_nvp("opaque", polymorphicList(l.opaque)));
}

// Runs write on a new Archive over a string stream and returns what was written. A new archive
// starts with an empty table of class names, so one run cannot change the numbers of the next.
template <class Archive, class Write>
std::string written(Write write)
{
    // The inner block destroys the archive before the stream is read: cereal's JSON archive writes
    // its closing brace in the destructor, and the text would be cut short without it.
    std::ostringstream stream(std::ios::out | std::ios::binary);
    {
        Archive ar(stream);
        write(ar);
    }
    return stream.str();
}

TEST(PointerRecordPeer, PolymorphicListsAsCerealWritesThem)
{
    const Lists lists;
    // Generic lambdas, so the same pair serves the binary and the JSON archive.
    auto peer = [&](auto& ar) { writeByPeer(ar, lists); };
    auto ours = [&](auto& ar) { writeOurs(ar, lists); };
    // EXPECT rather than ASSERT: when the bytes differ, the JSON comparison still runs and shows
    // the difference in readable form.
    EXPECT_EQ(written<cereal::BinaryOutputArchive>(ours), written<cereal::BinaryOutputArchive>(peer));
    EXPECT_EQ(written<cereal::JSONOutputArchive>(ours), written<cereal::JSONOutputArchive>(peer));
}

TEST(PointerRecordPeer, PolymorphicMapAsCerealWritesIt)
{
    std::map<unsigned char, std::unique_ptr<Credential>> map;
    map.emplace(1, testing::makeUserPin());
    // A null value keeps its key: the map still has four entries, and both writers must put out
    // key 3 with a null record.
    map.emplace(3, nullptr);
    map.emplace(4, std::make_unique<Credential>());
    map.emplace(9, testing::makeFace());
    auto peer = [&](auto& ar) { ar(make_nvp("m", map)); };
    auto ours = [&](auto& ar) { ar(make_nvp("m", archive::PolymorphicMapSave<unsigned char, Credential>{&map})); };
    EXPECT_EQ(written<cereal::BinaryOutputArchive>(ours), written<cereal::BinaryOutputArchive>(peer));
    EXPECT_EQ(written<cereal::JSONOutputArchive>(ours), written<cereal::JSONOutputArchive>(peer));
}

// Covers owned objects whose classes have no name registered here: a list with a null in the
// middle, a filled single record and an empty one.
TEST(PointerRecordPeer, OwnedRecordsAsCerealWritesThem)
{
    std::list<std::unique_ptr<CardApplication>> applications;
    applications.push_back(std::make_unique<CardApplication>("A"));
    applications.push_back(nullptr);
    // Takes the filled application out of a temporary profile, which lives until the end of this
    // statement, so the move is done before the profile goes. The first entry, by contrast, has
    // only a name.
    applications.push_back(std::move(testing::makeCardProfile()->applications.front()));
    const std::unique_ptr<CardProfile> profile = testing::makeCardProfile();
    const std::unique_ptr<CardProfile> none;
    auto peer = [&](auto& ar) { ar(make_nvp("apps", applications), make_nvp("p", profile), make_nvp("n", none)); };
    auto ours = [&](auto& ar) {
        // The wrappers get plain pointers and the unique_ptrs keep ownership, so the objects above
        // must outlive each run. For none, get() gives null, which has to match cereal's record of
        // an empty unique_ptr.
        ar(make_nvp("apps", archive::OwnedListSave<CardApplication>{&applications}),
           make_nvp("p", archive::OwnedRecordSave<CardProfile>{profile.get()}),
           make_nvp("n", archive::OwnedRecordSave<CardProfile>{none.get()}));
    };
    EXPECT_EQ(written<cereal::BinaryOutputArchive>(ours), written<cereal::BinaryOutputArchive>(peer));
    EXPECT_EQ(written<cereal::JSONOutputArchive>(ours), written<cereal::JSONOutputArchive>(peer));
}

}  // namespace
}  // namespace scframework::datamodel
