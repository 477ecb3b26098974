// Card-profile look-ups and credential helpers over a small profile built here.
#include <gtest/gtest.h>

#include <memory>

#include "minidriver/api/CardProfileLookups.h"
#include "minidriver/api/CredentialHelpers.h"
#include "scframework/datamodel/CardProfile.h"

namespace tessel::minidriver::test {
namespace {

namespace dm = scframework::datamodel;

// The constructor takes no content bytes, so they are moved in afterwards. The caller owns the
// object until it hands it to an application with addCertificate or addTrustedCertificate.
std::unique_ptr<dm::X509CertificateObject> certificate(std::vector<unsigned char> id, std::string label,
                                                       std::vector<unsigned char> value)
{
    auto c = std::make_unique<dm::X509CertificateObject>(id, dm::ObjectPath(), label, false, true, true, true);
    c->value = std::move(value);
    return c;
}

// Sets nothing but the number, which is the key that getCredentialPath and pinIdForCredentialId
// search by.
std::unique_ptr<dm::Credential> credential(uint8_t number)
{
    auto c = std::make_unique<dm::Credential>();
    c->_credentialID = number;
    return c;
}

// Two applications share certificate id {1}, and credential 0x11 exists both in the first
// application and globally. Each expectation below turns on one of these collisions or on a
// deliberate gap, such as the second application's empty AID.
TEST(CardProfileLookups, FirstMatchInProfileOrder)
{
    dm::CardProfile profile;
    auto first = std::make_unique<dm::CardApplication>("first", std::vector<unsigned char>{0xA0, 0x01});
    auto second = std::make_unique<dm::CardApplication>("second", std::vector<unsigned char>{});
    first->addCertificate(certificate({1}, "one", {0x30, 0x01}));
    second->addCertificate(certificate({1}, "one again", {0x30, 0x02}));
    second->addTrustedCertificate(certificate({9}, "trusted", {0x30, 0x09}));
    auto key = std::make_unique<dm::RsaPrivateKeyObject>("key");
    key->id = {5};
    second->addPrivateKey(std::move(key));
    first->addLocalCredential(credential(0x81));
    first->addLocalCredential(credential(0x11));
    second->addLocalCredential(credential(0x82));
    // The order of these calls is the order of the search, so certificate {1} of "first" hides the
    // one of "second". Both pointers are moved from here on, so objects must be added before this
    // point.
    profile.addApplication(std::move(first), false);
    profile.addApplication(std::move(second), false);
    profile.addGlobalCredential(credential(0x11));

    ASSERT_NE(findCertificateById(&profile, {1}), nullptr);
    EXPECT_EQ(findCertificateById(&profile, {1})->label, "one") << "the earlier application wins";
    EXPECT_EQ(findCertificateById(&profile, {1, 0}), nullptr) << "same bytes, same length";
    EXPECT_EQ(findCertificateByLabel(&profile, "one again")->value, (std::vector<unsigned char>{0x30, 0x02}));
    EXPECT_EQ(findCertificateByLabel(&profile, "ONE"), nullptr);
    EXPECT_EQ(findCertificateById(&profile, {9}), nullptr) << "trusted certificates only by value";
    EXPECT_EQ(findCertificateByLabel(&profile, "trusted"), nullptr);
    EXPECT_NE(findCertificateByValue(&profile, {0x30, 0x09}), nullptr);
    EXPECT_EQ(findCertificateById(nullptr, {1}), nullptr);
    EXPECT_NE(findPrivateKeyById(&profile, {5}), nullptr);
    EXPECT_EQ(findPublicKeyById(&profile, {5}), nullptr);

    // Credential 0x81 is local to one application with an AID, so its path selects that AID. 0x11
    // is also global, 0x82 sits under an empty AID and 0x99 does not exist; all three give an
    // empty path.
    EXPECT_EQ(getCredentialPath(&profile, 0x81).adfList, (std::list<std::vector<unsigned char>>{{0xA0, 0x01}}));
    EXPECT_TRUE(getCredentialPath(&profile, 0x11).isEmpty()) << "global and local: no selection";
    EXPECT_TRUE(getCredentialPath(&profile, 0x82).isEmpty()) << "an application without AID";
    EXPECT_TRUE(getCredentialPath(&profile, 0x99).isEmpty());
    // The cast picks the overload that takes a card service, since a bare nullptr would fit the
    // profile overload as well.
    EXPECT_TRUE(getCredentialPath(static_cast<scframework::card::CardServiceInterface*>(nullptr), 0x81).isEmpty());
}

// The map holds plain pointers, so the three credentials must outlive it. PIN ids 1 and 3 both
// name 0x81, which makes the reverse look-up ambiguous on purpose.
TEST(CardProfileLookups, PinIdsAndConditions)
{
    auto user = credential(0x81), admin = credential(0x82), other = credential(0x81);
    PinCredentialMap map{{1, user.get()}, {2, admin.get()}, {3, other.get()}};
    EXPECT_EQ(findUserCredential(map), user.get());
    EXPECT_EQ(findUserCredential({}), nullptr);
    // Credential id 0 maps to PIN id 0, while an id that is missing from the map gives 0xFF. A
    // caller has to tell these two results apart.
    EXPECT_EQ(pinIdForCredentialId(map, 0), 0);
    EXPECT_EQ(pinIdForCredentialId(map, 0x81), 1) << "the lowest PIN id";
    EXPECT_EQ(pinIdForCredentialId(map, 0x82), 2);
    EXPECT_EQ(pinIdForCredentialId(map, 0x83), 0xFF);
    dm::KeyObject::KeyOperationAccess operations{{2, dm::AccessCondition(dm::AccessCondition::kUser, 0x81, 0)}};
    EXPECT_EQ(makeContainerAccessCondition(operations, 2)._acByte, dm::AccessCondition::kUser);
    // Operation 1 has no entry in the map, so the result falls back to "everyone" with credential
    // id 0 instead of failing.
    EXPECT_EQ(makeContainerAccessCondition(operations, 1)._acByte, dm::AccessCondition::kEveryone);
    EXPECT_EQ(makeContainerAccessCondition(operations, 1)._credentialID, 0);
}

TEST(CredentialHelpers, PaceNamesAndBiometricFlags)
{
    // The index is the kind. Kinds 0 and 6 lie just outside the named range 1 to 5 and give an
    // empty name.
    const char* names[] = {"", "MRZ", "CAN", "PIN", "PUK", "MRZ_INFO", ""};
    for (int kind = 0; kind <= 6; ++kind) EXPECT_EQ(paceCredentialName(kind), names[kind]) << kind;

    // No credential, and the types 0, 2 and 6, give all bits set, which differs from the 0 of a
    // known type without a usable subtype.
    EXPECT_EQ(biometricTypeFlags(nullptr), 0xFFFFFFFFu);
    for (int type : {0, 2, 6}) {
        dm::BiometricCredential c;
        c._secretType = type;
        EXPECT_EQ(biometricTypeFlags(&c), 0xFFFFFFFFu) << type;
    }
    struct Case
    {
        int type;
        std::vector<int> subTypes;
        // A recognised subtype adds its own bit and the top bit: for type 1, subtypes 5 and 10
        // give 0x80 and 0x200 under 0x80000000. The type matters too, as subtype 7 gives 0 for
        // type 1 but 0x80000001 for type 3.
        uint32_t expected;
    } cases[] = {
        {1, {5, 10}, 0x80000000u | 0x80 | 0x200},
        {1, {7}, 0},
        {1, {}, 0},
        {1, {0, 22}, 0x80000000u | 0x10000 | 0x1000},
        {4, {0, 1, 2, 3}, 0x80000000u | 0x10000 | 0x8000 | 0x1},
        {3, {0}, 0x80010000u},
        {3, {7}, 0x80000001u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        dm::BiometricCredential credential;
        credential._secretType = c.type;
        for (int s : c.subTypes) credential._bioInfoList.push_back({1, 0, s});
        EXPECT_EQ(biometricTypeFlags(&credential), c.expected);
    }
}

}  // namespace
}  // namespace tessel::minidriver::test
