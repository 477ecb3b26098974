// The card files the service keeps itself, over the simulated card in process: the minidriver's cache file
// with its freshness counters, and the last-update time read from the file beside a missing CIAInfo.
#include <gtest/gtest.h>

#include <algorithm>

#include "scframework/card/ResultCodes.h"
#include "scframework/pkcs15/Pkcs15Service.h"
#include "tools/cardsim/SimApduStack.h"
#include "tools/cardsim/SimCard.h"

using namespace scframework;
using scframework::card::ByteVector;
namespace sc = scframework::card::service_code;

namespace {

// Used both for the folder on the simulated card and for the application in the profile; the two
// have to match for the service to find the files.
const ByteVector kAid{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
constexpr uint16_t kCacheFile = 0xC000;

/// The DER of a KSPDataValue (SEQUENCE { OCTET STRING }) holding a short value, written out by hand.
ByteVector stored(const ByteVector& value)
{
    // Both lengths are single bytes, so this holds for values up to 125 bytes. Six bytes give 30
    // 08 04 06 and then the value, ten in all.
    ByteVector out(value.size() + 4);
    out[0] = 0x30;
    out[1] = static_cast<unsigned char>(value.size() + 2);
    out[2] = 0x04;
    out[3] = static_cast<unsigned char>(value.size());
    std::copy(value.begin(), value.end(), out.begin() + 4);
    return out;
}

// A card with one application folder, and a service whose profile knows that application. The
// members are built in this order because the stack refers to the card and the service to the
// stack.
struct CardFiles : ::testing::Test
{
    tessel::cardsim::SimCard simCard;
    tessel::cardsim::SimApduStack stack{simCard};
    card::PKCS15Service service{&stack, iso7816::Aid(), iso7816::Aid(), 0};
    // Does not own the application; the profile handed to the service does. It is valid only while
    // the service keeps that profile.
    datamodel::CardApplication* app = nullptr;

    // The profile gives a path for CIAInfo, but the file is not created on the card, so it is
    // missing unless a test adds it.
    void SetUp() override
    {
        simCard.addFile({0x3F00}, tessel::cardsim::SimFile::Kind::DF, 0x5015, {}, kAid);
        auto profile = std::make_unique<datamodel::CardProfile>("card");
        auto application = std::make_unique<datamodel::CardApplication>("app", kAid);
        application->setTechnicalPath("CIAinfo", datamodel::ObjectPath({kAid}, 0x5032));
        // Taken before the move below, which empties the unique_ptr.
        app = application.get();
        profile->addApplication(std::move(application), false);
        service.setCardProfile(std::move(profile));
    }

    // Kept apart from SetUp so that a test can have the file on the card without the profile
    // listing it.
    void listCacheFile()
    {
        const datamodel::FileAccessConditions open = datamodel::FileAccessConditions::all({});
        app->root.addFile(datamodel::FileEntry("cardcf", kCacheFile, 6, open, open));
    }
    // Looks into the simulated card directly, without a command or the service. A missing folder
    // or file gives the single byte EE, so it cannot be confused with an empty file.
    ByteVector onCard(uint16_t fid)
    {
        tessel::cardsim::SimFile* df = simCard.findByAid(&simCard.masterFile(), kAid);
        tessel::cardsim::SimFile* ef = df ? simCard.findChild(df, fid) : nullptr;
        return ef ? ef->data : ByteVector{0xEE};
    }
};

// Bytes 2-3 and 4-5 are counters with the low byte first, and each rises by one: 05 00 becomes 06
// 00, 00 01 becomes 01 01, and FF FF becomes 00 00 without carrying into its neighbour. Byte 0
// ends as 1 whether it was 0 or 1 before, and byte 1 keeps its value.
TEST_F(CardFiles, CacheFileCountersRiseOnTheCardAndWrapAtSixteenBits)
{
    struct Case
    {
        const char* name;
        ByteVector before;
        ByteVector after;
    };
    const Case cases[] = {
        {"both counters", {0x00, 0x02, 0x05, 0x00, 0x07, 0x00}, {0x01, 0x02, 0x06, 0x00, 0x08, 0x00}},
        {"container counter wraps alone", {0x00, 0x07, 0xFF, 0xFF, 0x10, 0x00}, {0x01, 0x07, 0x00, 0x00, 0x11, 0x00}},
        {"file counter wraps", {0x01, 0x00, 0x00, 0x01, 0xFF, 0xFF}, {0x01, 0x00, 0x01, 0x01, 0x00, 0x00}},
    };
    listCacheFile();
    tessel::cardsim::SimFile* file = simCard.addFile({0x3F00, 0x5015}, tessel::cardsim::SimFile::Kind::EF, kCacheFile);
    ASSERT_NE(file, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The content is replaced in place, so the same file serves all the cases.
        file->data = stored(c.before);
        // The card sits in the master file: the file is found only once the application is selected again.
        ASSERT_EQ(service.selectMasterFile(), 0u);
        EXPECT_EQ(service.updateCardCacheFile(), 0u);
        // Checked twice: the raw bytes on the card, still in their wrapping, and then the
        // unwrapped value as the service reads it.
        EXPECT_EQ(onCard(kCacheFile), stored(c.after));
        ByteVector value;
        ASSERT_EQ(service.readFileValue(datamodel::ObjectPath(kCacheFile), value, true), 0u);
        EXPECT_EQ(value, c.after);
    }
}

// The file does exist on the card here. The profile's listing alone decides, and an unlisted file
// counts as success, not as an error.
TEST_F(CardFiles, WithoutListedCacheFileNothingIsSent)
{
    simCard.addFile({0x3F00, 0x5015}, tessel::cardsim::SimFile::Kind::EF, kCacheFile, stored({0, 0, 0, 0, 0, 0}));
    const size_t before = simCard.log().size();
    EXPECT_EQ(service.updateCardCacheFile(), 0u);
    EXPECT_EQ(simCard.log().size(), before);
    EXPECT_EQ(onCard(kCacheFile), stored({0, 0, 0, 0, 0, 0}));
}

// Content that is not a wrapped value comes back unchanged: five bytes that do not start a
// SEQUENCE, and a SEQUENCE too short to hold an OCTET STRING.
TEST_F(CardFiles, ValueReadOfShortOrUnwrappedContentIsTheContentItself)
{
    const ByteVector raw{0x01, 0x02, 0x03, 0x04, 0x05};
    const ByteVector tiny{0x30, 0x00};
    simCard.addFile({0x3F00, 0x5015}, tessel::cardsim::SimFile::Kind::EF, 0xC001, raw);
    simCard.addFile({0x3F00, 0x5015}, tessel::cardsim::SimFile::Kind::EF, 0xC002, tiny);
    // Starts out filled, so that the comparison shows the old content was replaced and not added
    // to.
    ByteVector value{0xAA};
    ASSERT_EQ(service.readFileValue(datamodel::ObjectPath({kAid}, 0xC001), value, true), 0u);
    EXPECT_EQ(value, raw);
    ASSERT_EQ(service.readFileValue(datamodel::ObjectPath({kAid}, 0xC002), value, true), 0u);
    EXPECT_EQ(value, tiny);
    // A file that is not there empties the output.
    EXPECT_EQ(service.readFileValue(datamodel::ObjectPath({kAid}, 0xC003), value, true), sc::kNotFound);
    EXPECT_TRUE(value.empty());
}

TEST_F(CardFiles, LastUpdateFallsBackToTheTenByteFileBesideAMissingCiaInfo)
{
    ByteVector time;
    // Neither CIAInfo nor the file beside it.
    EXPECT_EQ(service.getLastUpdate(time, true), sc::kNotImplemented);

    const ByteVector nine{'2', '0', '2', '6', '1', '2', '2', '7', '0'};
    tessel::cardsim::SimFile* file =
        simCard.addFile({0x3F00, 0x5015}, tessel::cardsim::SimFile::Kind::EF, 0xFD02, nine);
    // Nine bytes are treated just like a missing file; the tenth makes the time acceptable.
    EXPECT_EQ(service.getLastUpdate(time, true), sc::kNotImplemented);

    const ByteVector ten{'2', '0', '2', '6', '1', '2', '2', '7', '0', '4'};
    file->data = ten;
    // Emptied so that the comparison can only succeed with what this call delivers.
    time.clear();
    ASSERT_EQ(service.getLastUpdate(time, true), 0u);
    EXPECT_EQ(time, ten);
}

TEST_F(CardFiles, LastUpdateTimeKeptInCiaInfoIsReadThereAndStampedThere)
{
    // CIAInfo { version 0, cardflags {}, lastUpdate [5] GeneralizedTime "20261227045000Z" }, written out by hand.
    const std::string stamp = "20261227045000Z";
    // The lengths include the 15-character time appended below: 0F is 15, 11 is 2 + 15 = 17, and
    // 19 is 3 + 3 + 2 + 17 = 25. The time thus starts at offset 12 of 27 bytes.
    ByteVector ciaInfo{0x30, 0x19, 0x02, 0x01, 0x00, 0x03, 0x01, 0x00, 0xA5, 0x11, 0x18, 0x0F};
    ciaInfo.resize(ciaInfo.size() + stamp.size());
    std::copy(stamp.begin(), stamp.end(), ciaInfo.end() - static_cast<long>(stamp.size()));
    simCard.addFile({0x3F00, 0x5015}, tessel::cardsim::SimFile::Kind::EF, 0x5032, ciaInfo);
    // This other file must be neither selected by the read nor changed by the stamping; its single
    // byte is compared again at the end.
    simCard.addFile({0x3F00, 0x5015}, tessel::cardsim::SimFile::Kind::EF, 0xDA7E, {'x'});

    const size_t before = simCard.log().size();
    ByteVector time;
    ASSERT_EQ(service.getLastUpdate(time, true), 0u);
    EXPECT_EQ(std::string(time.begin(), time.end()), stamp);
    // Taken from CIAInfo alone: no other elementary file is selected.
    for (size_t i = before; i < simCard.log().size(); ++i) {
        const ByteVector& command = simCard.log()[i];
        // Looks only at selects of an elementary file (P1 = 02) long enough to hold an identifier
        // at bytes 5 and 6. Selecting the application is allowed and passes by.
        if (command.size() >= 7 && command[1] == 0xA4 && command[2] == 0x02) {
            EXPECT_EQ(ByteVector(command.begin() + 5, command.begin() + 7), (ByteVector{0x50, 0x32}));
        }
    }

    // Stamping writes the new time into CIAInfo itself, where a fresh service finds it.
    ASSERT_EQ(service.updateLastUpdate({}), 0u);
    const ByteVector stamped = onCard(0x5032);
    // The new time has the same length as the old, so the 12 bytes before it, lengths included,
    // must stay as they were.
    ASSERT_EQ(stamped.size(), ciaInfo.size());
    EXPECT_EQ(ByteVector(stamped.begin(), stamped.begin() + 12), ByteVector(ciaInfo.begin(), ciaInfo.begin() + 12));
    // The service chooses the new time itself, so the test takes the expected value from its
    // profile.
    const ByteVector profileTime = service.getCardProfile()->lastUpdate;
    EXPECT_EQ(ByteVector(stamped.begin() + 12, stamped.end()), profileTime);
    EXPECT_EQ(onCard(0xDA7E), ByteVector{'x'});
    // The first service already holds the new time in memory. A second one with a profile of its
    // own has to fetch it from the card.
    card::PKCS15Service fresh{&stack, iso7816::Aid(), iso7816::Aid(), 0};
    auto profile = std::make_unique<datamodel::CardProfile>("card");
    auto application = std::make_unique<datamodel::CardApplication>("app", kAid);
    application->setTechnicalPath("CIAinfo", datamodel::ObjectPath({kAid}, 0x5032));
    profile->addApplication(std::move(application), false);
    fresh.setCardProfile(std::move(profile));
    time.clear();
    ASSERT_EQ(fresh.getLastUpdate(time, true), 0u);
    EXPECT_EQ(time, profileTime);
}

}  // namespace
