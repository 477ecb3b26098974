// A card with a built-in profile: the service installs the fixed profile without reading the card's
// PKCS#15 files, and the fixed profile holds the card's own objects in the card's order.
#include <gtest/gtest.h>

#include "scframework/pkcs15/Pkcs15Service.h"
#include "scframework/pkcs15/ScPkcs15Profile.h"
#include "tools/cardsim/SimApduStack.h"
#include "tools/cardsim/SimCard.h"

using namespace scframework;
using scframework::card::ByteVector;

namespace {

// Works on any list of pointers to labelled objects and keeps their order, so comparing its result
// also checks the order of the objects.
std::vector<std::string> labels(const auto& list)
{
    std::vector<std::string> out;
    for (const auto& object : list) out.push_back(object->label);
    return out;
}

// Loads profile number 5 over a simulated card that has had no files added, then checks what was
// sent to the card and what the profile holds.
TEST(BuiltinProfile, CardProfileFiveLoadsWithoutReadingTheCard)
{
    tessel::cardsim::SimCard simCard;
    tessel::cardsim::SimApduStack stack(simCard);
    card::PKCS15Service service(&stack, iso7816::Aid(), iso7816::Aid(), 5);
    ASSERT_EQ(service.loadCardProfile(), 0u);
    // Only the positioning read of 2F01 reaches the card: no EF.DIR, EF.OD, CIAInfo or directory file.
    for (const ByteVector& command : simCard.log()) {
        // The identifier below is taken from the end of the command, which needs at least three
        // bytes to step back over.
        ASSERT_GE(command.size(), 4u);
        if (command[1] != 0xA4) continue;
        // Takes the two bytes before the final length byte: a select ending in 02 2F 01 00 gives
        // 2F 01.
        const ByteVector fid(command.end() - 3, command.end() - 1);
        EXPECT_EQ(fid, (ByteVector{0x2F, 0x01}));
    }
    datamodel::CardProfile* profile = service.getCardProfile();
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->label, "Almera EID Card");
    // front and back below are two different applications only if this holds.
    ASSERT_EQ(profile->applications.size(), 2u);
    const auto& epki = *profile->applications.front();
    const auto& qscd = *profile->applications.back();
    EXPECT_EQ(epki.name, "ePKI");
    EXPECT_EQ(qscd.name, "QSCD");
    EXPECT_TRUE(epki.readOnly);
    // The path is known although the file was never read; the key directory has no path at all.
    EXPECT_EQ(epki.getTechnicalPath("CIAinfo"), datamodel::ObjectPath({epki.aid}, 0x5032));
    EXPECT_TRUE(epki.getTechnicalPath("PrKD").isEmpty());
    EXPECT_EQ(std::string(qscd.aid.begin(), qscd.aid.end()), "QSCD Application");

    EXPECT_EQ(labels(epki.publicKeys),
              (std::vector<std::string>{"Clé d'authentification; PIN", "Clé d'authentification; MOC"}));
    // 27 characters but 28 bytes, because the accented letter takes two in UTF-8. This pins the
    // encoding of the label.
    EXPECT_EQ(std::string("Clé d'authentification; PIN").size(), 28u);
    EXPECT_EQ(labels(epki.certificates),
              (std::vector<std::string>{"Certificat Authentification; PIN", "Certificat Authentification; MOC"}));
    ASSERT_EQ(epki.privateKeys.size(), 2u);
    // Each pair shares its identifier; private and public key share a path.
    auto privateIt = epki.privateKeys.begin();
    auto publicIt = epki.publicKeys.begin();
    auto certificateIt = epki.certificates.begin();
    // The three iterators advance together, so the lists have to agree in length and order: entry
    // 0 is the PIN pair, entry 1 the MOC pair.
    for (int i = 0; i < 2; ++i, ++privateIt, ++publicIt, ++certificateIt) {
        SCOPED_TRACE(i);
        const auto* certificate = dynamic_cast<const datamodel::X509CertificateObject*>(certificateIt->get());
        ASSERT_NE(certificate, nullptr);
        EXPECT_EQ((*privateIt)->id, certificate->id);
        EXPECT_EQ((*publicIt)->id, certificate->id);
        EXPECT_EQ((*privateIt)->path, (*publicIt)->path);
        EXPECT_EQ((*privateIt)->getKeyType(), datamodel::kKeyTypeEc);
        EXPECT_EQ((*privateIt)->keySize, 384u);
        // The value is a bit mask by operation number: 64 is bit 6 alone.
        EXPECT_EQ((*publicIt)->keyOperations.to_ulong(), 64u);
        // Either no access entry or a first entry with credential 0 is accepted.
        EXPECT_TRUE((*publicIt)->keyOperationAccess.empty() ||
                    (*publicIt)->keyOperationAccess.begin()->second._credentialID == 0);
    }
    const auto& pinKey = *epki.privateKeys.front();
    const auto& mocKey = *epki.privateKeys.back();
    EXPECT_EQ(pinKey.id.front(), 0x18);
    // The entry is checked first because at() throws when it is missing.
    ASSERT_EQ(pinKey.keyOperationAccess.count(2), 1u);
    EXPECT_EQ(pinKey.keyOperationAccess.at(2), datamodel::AccessCondition(0x01, 1, 0));
    ASSERT_EQ(mocKey.keyOperationAccess.count(2), 1u);
    // The two keys differ in their credential: 1 for the first, 8 for this one, the numbers under
    // which the credential map below holds "PIN" and "Biometric".
    EXPECT_EQ(mocKey.keyOperationAccess.at(2), datamodel::AccessCondition(0x0A, 8, 0));
    // The cast to a reference throws if the key is not an elliptic-curve one, so it checks the
    // type as well.
    EXPECT_EQ(dynamic_cast<const datamodel::EcPrivateKeyObject&>(pinKey).ecParams,
              (ByteVector{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}));

    EXPECT_EQ(epki.opaqueDataObjects.size(), 6u);
    EXPECT_EQ(epki.cryptoMechanisms.size(), 8u);
    EXPECT_EQ(epki.cryptoMechanisms.at(0x1045), datamodel::CryptoMechanism(384, 521, {3}));
    // The same mechanism number carries different operations in each application, so the tables
    // must not be shared.
    EXPECT_EQ(qscd.cryptoMechanisms.at(0x1045), datamodel::CryptoMechanism(384, 521, {3, 5}));
    const auto& signatureKey = *qscd.privateKeys.front();
    // 516 is 512 + 4, so bits 9 and 2. The access condition on the next line is looked up by the
    // same number, 9.
    EXPECT_EQ(signatureKey.keyOperations.to_ulong(), 516u);
    EXPECT_EQ(signatureKey.keyOperationAccess.at(9), datamodel::AccessCondition(0x01, 3, 0));

    // Credentials 1 "PIN", 8 "Biometric", 3 "Signature PIN" and the global 2 "PUK".
    const auto& credentials = service.getCredentialMap();
    ASSERT_EQ(credentials.size(), 4u);
    EXPECT_EQ(credentials.at(1)->_label, "PIN");
    // The map's key is not the reference used on the card: credential 1 has reference 2, and
    // credential 3 has 0x84.
    EXPECT_EQ(credentials.at(1)->_cardCredentialID, 2);
    EXPECT_EQ(credentials.at(8)->_label, "Biometric");
    EXPECT_EQ(credentials.at(3)->_label, "Signature PIN");
    EXPECT_EQ(credentials.at(3)->_cardCredentialID, 0x84);
    EXPECT_EQ(credentials.at(2)->_label, "PUK");
    EXPECT_FALSE(credentials.at(2)->_local);
    std::string name;
    EXPECT_EQ(service.getCardName(name), 0u);
    EXPECT_EQ(name, "Almera EID Card");
}

// Numbers without a built-in profile, negative ones included, give null and not an error, so
// callers have to test the result.
TEST(BuiltinProfile, OnlyNumberFiveHasOne)
{
    for (int number : {0, 1, 3, 4, 6, 11, -1}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(card::createBuiltinProfile(number), nullptr);
    }
    EXPECT_NE(card::createBuiltinProfile(5), nullptr);
}

// With number 0 there is no built-in profile to fall back on. The card name still succeeds with a
// general text, while manufacturer and serial number report that they are not implemented.
TEST(BuiltinProfile, ServiceWithoutProfileAnswersItsDefaults)
{
    tessel::cardsim::SimCard simCard;
    tessel::cardsim::SimApduStack stack(simCard);
    card::PKCS15Service service(&stack, iso7816::Aid(), iso7816::Aid(), 0);
    std::string text;
    EXPECT_EQ(service.getCardName(text), 0u);
    EXPECT_EQ(text, "Generic 7816 Card");
    EXPECT_EQ(service.getManufacturer(text), card::service_code::kNotImplemented);
    ByteVector serial;
    int kind = 0;
    EXPECT_EQ(service.getSerialNumber(serial, kind, 0), card::service_code::kNotImplemented);
    // A card without EF.DIR has no profile to read.
    EXPECT_EQ(service.loadCardProfile(), card::service_code::kNotFound);
    EXPECT_EQ(service.getCardProfile(), nullptr);
    // Nothing to rewrite without a profile, and the card is not touched.
    const size_t before = simCard.log().size();
    EXPECT_EQ(service.rewriteDirectoryFile(0, {}), card::service_code::kGenericFailure);
    EXPECT_EQ(simCard.log().size(), before);
}

}  // namespace
