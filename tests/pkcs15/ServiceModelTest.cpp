// Directory files built from the profile's lists, and what the service refuses to write, over a card
// that answers every command (the simulator with an empty file system).
#include <gtest/gtest.h>

#include <utility>

#include "scframework/pkcs15/Pkcs15Service.h"
#include "scframework/pkcs15/ScPkcs15Profile.h"
#include "scframework/pkcs15map/CertificateEntries.h"
#include "scframework/pkcs15map/DerHelpers.h"
#include "tools/cardsim/SimApduStack.h"
#include "tools/cardsim/SimCard.h"

using namespace scframework;
using scframework::card::ByteVector;

namespace {

const ByteVector kAid{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

std::unique_ptr<datamodel::X509CertificateObject> certificate(const char* label, uint16_t id, int category)
{
    auto c = std::make_unique<datamodel::X509CertificateObject>(ByteVector{static_cast<unsigned char>(id)},
                                                                datamodel::ObjectPath({kAid}, id), label, false, false,
                                                                true, false);
    c->setCategory(category);
    c->setTrusted(category == datamodel::CertificateObject::kTrustedCategory);
    return c;
}

struct Fixture : ::testing::Test
{
    tessel::cardsim::SimCard simCard;
    tessel::cardsim::SimApduStack stack{simCard};
    card::PKCS15Service service{&stack, iso7816::Aid(), iso7816::Aid(), 0};
    datamodel::CardApplication* app = nullptr;

    void SetUp() override
    {
        auto profile = std::make_unique<datamodel::CardProfile>("card");
        auto application = std::make_unique<datamodel::CardApplication>("app", kAid);
        application->setTechnicalPath("CD", datamodel::ObjectPath({kAid}, 0x4404));
        application->addCertificate(certificate("own", 0x4301, datamodel::CertificateObject::kOwnCategory));
        application->addTrustedCertificate(
            certificate("trusted", 0x4302, datamodel::CertificateObject::kTrustedCategory));
        application->addUsefulCertificate(certificate("useful", 0x4303, datamodel::CertificateObject::kUsefulCategory));
        app = application.get();
        profile->addApplication(std::move(application), false);
        service.setCardProfile(std::move(profile));
    }

    std::vector<std::string> labelsOf(int kind)
    {
        ByteVector content;
        EXPECT_TRUE(service.buildDirectoryFile(kind, content, {}));
        std::vector<std::string> labels;
        for (const auto& c : pkcs15map::decodeCdf(content, app->getPath(), nullptr)) labels.push_back(c->label);
        return labels;
    }
};

TEST_F(Fixture, CertificatesWithoutTheirOwnDirectoryShareTheCertificateDirectory)
{
    // Every kind that lives in "CD" is written with the others, whichever kind changed.
    const std::vector<std::string> all{"own", "trusted", "useful"};
    EXPECT_EQ(labelsOf(1), all);
    EXPECT_EQ(labelsOf(3), all);
    EXPECT_EQ(labelsOf(4), all);

    // With directories of their own each kind is written alone.
    app->technicalPath["TrustedCD"] = datamodel::ObjectPath({kAid}, 0x4406);
    app->technicalPath["UsefulCD"] = datamodel::ObjectPath({kAid}, 0x4407);
    EXPECT_EQ(labelsOf(1), std::vector<std::string>{"own"});
    EXPECT_EQ(labelsOf(3), std::vector<std::string>{"trusted"});
    EXPECT_EQ(labelsOf(4), std::vector<std::string>{"useful"});
}

TEST_F(Fixture, TheCardsFileKeepsWhatTheListsDoNotSayAndTheBytesOfUnchangedEntries)
{
    auto encoded = [&](const char* label, uint16_t id, int category) {
        const auto c = certificate(label, id, category);
        return pkcs15map::encodeCertificateEntry(c.get(), app->getPath(), {});
    };
    // On the card: an SPKI certificate (read by no one here), the own certificate with a long-form length (BER that
    // reads as the same entry), a certificate the lists no longer hold, and a damaged remainder behind zero bytes.
    const ByteVector spki{0xA1, 0x05, 0x30, 0x03, 0x04, 0x01, 0x00};
    ByteVector own = encoded("own", 0x4301, datamodel::CertificateObject::kOwnCategory);
    ASSERT_LT(own[1], 0x80);
    own.insert(own.begin() + 1, 0x81);
    const ByteVector gone = encoded("gone", 0x4304, datamodel::CertificateObject::kOwnCategory);
    const ByteVector damaged{0x30, 0x40, 0x01, 0x02};
    ByteVector onCard = spki;
    for (const ByteVector* part : {&std::as_const(own), &gone, &damaged})
        onCard.insert(onCard.end(), part->begin(), part->end());
    onCard.insert(onCard.end(), 8, 0x00);

    ByteVector expected = spki;
    for (const ByteVector& part : {own, encoded("trusted", 0x4302, datamodel::CertificateObject::kTrustedCategory),
                                   encoded("useful", 0x4303, datamodel::CertificateObject::kUsefulCategory), damaged})
        expected.insert(expected.end(), part.begin(), part.end());
    ByteVector content;
    ASSERT_TRUE(service.buildDirectoryFile(1, content, {}, onCard));
    EXPECT_EQ(content, expected);
}

TEST_F(Fixture, EmptyListIsOneZeroByte)
{
    ByteVector content;
    ASSERT_TRUE(service.buildDirectoryFile(6, content, {}));
    EXPECT_EQ(content, ByteVector{0x00});
    EXPECT_FALSE(service.buildDirectoryFile(8, content, {}));
}

TEST_F(Fixture, DirectoryWithoutPathIsNotWrittenToTheSelectedFile)
{
    // EF.OD listed no secret-key directory: nothing may be written to whatever file the card has selected.
    const size_t before = simCard.log().size();
    EXPECT_NE(service.rewriteDirectoryFile(7, {}), 0u);
    for (size_t i = before; i < simCard.log().size(); ++i) EXPECT_NE(simCard.log()[i][1], 0xD6);
    EXPECT_NE(service.writeFile(datamodel::ObjectPath(), {1, 2, 3}, card::kUnknownLength, false, false), 0u);
    EXPECT_EQ(simCard.log().size(), before);
}

TEST_F(Fixture, ResetAndErasureSpareTheMinidriverObjects)
{
    for (const char* label : {"cardid", "CARDCF", "other"})
        app->addOpaqueDataObject(std::make_unique<datamodel::OpaqueDataObject>(
            datamodel::ObjectPath({kAid}, 0x4501), "minidriver", label, false, true, false, true));
    app->addOpaqueDataObject(std::make_unique<datamodel::OpaqueDataObject>(
        datamodel::ObjectPath({kAid}, 0x4502), "another", "CARDID", false, true, false, true));
    // This card class erases no keys: the reset reports that, and the model keeps every object, since the
    // card may still hold them.
    EXPECT_EQ(service.resetCard(), card::service_code::kNotSupported);
    EXPECT_EQ(app->opaqueDataObjects.size(), 4u);
    EXPECT_EQ(app->certificates.size(), 1u);
    // The erasure on the card alone spares the minidriver's two objects, whatever their letter case.
    simCard.addFile({0x3F00}, tessel::cardsim::SimFile::Kind::DF, 0x5015, {}, kAid);
    const size_t before = simCard.log().size();
    service.eraseApplicationObjects();
    size_t selections = 0;
    for (size_t i = before; i < simCard.log().size(); ++i)
        if (simCard.log()[i][1] == 0xA4 && simCard.log()[i].size() >= 7 && simCard.log()[i][4] == 2 &&
            simCard.log()[i][5] == 0x45)
            ++selections;
    // "other" and the other application's "CARDID" share 4501/4502 with the kept ones: two deletions.
    EXPECT_EQ(selections, 2u);
}

}  // namespace
