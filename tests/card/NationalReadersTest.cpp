// The national data-group readers against the simulated card: which groups are read, how members are set,
// and that bad or missing files change nothing.
#include <gtest/gtest.h>

#include "ScriptedApduStack.h"
#include "scframework/card/NationalReaders.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimApduStack.h"

using namespace scframework::card;
using cardtest::toHex;

namespace {

// Builds simulated cards from scenario text and checks what the identity readers put into a
// record. File contents are made as hex, wrapped as JSON entries and loaded into a card; a stack
// over that card carries a card service, which is handed to the reader. A member that already
// holds a value, even an empty one, is how a test asks for the group it belongs to. The readers
// return 0 even when a file is missing or does not decode, so the tests look at the members
// themselves.
std::string tlv(const std::string& tagHex, const std::string& valueHex)
{
    const size_t n = valueHex.size() / 2;
    char length[24];
    // A length below 80 hex takes one byte, a longer one takes 81 and one more byte: 5 bytes give
    // "05", 200 give "81C8". The value must therefore stay within 255 bytes.
    if (n < 0x80)
        std::snprintf(length, sizeof length, "%02zX", n);
    else
        std::snprintf(length, sizeof length, "81%02zX", n);
    return tagHex + length + valueHex;
}

std::string text(const std::string& s)
{
    return toHex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

struct Card
{
    // The two application folders are on every card. The entries in files follow them directly and
    // each brings its own leading comma from ef, so an empty string also leaves valid JSON.
    explicit Card(const std::string& files)
    {
        const std::string scenario =
            std::string("{\"files\": [") +
            "{\"path\": \"3F00/D001\", \"type\": \"DF\", \"aid\": \"E828BD080FA0000001674544415441\"}," +
            "{\"path\": \"3F00/D002\", \"type\": \"DF\", \"aid\": \"E828BD080FD25047656E65726963\"}" + files + "]}";
        std::string error;
        // ASSERT_TRUE returns from the function and cannot be used in a constructor, so a scenario
        // that does not load is recorded and the test goes on.
        EXPECT_TRUE(tessel::cardsim::loadScenarioText(scenario, card, error)) << error;
    }
    tessel::cardsim::SimCard card;
};

std::string ef(const std::string& path, const std::string& hex)
{
    return ",{\"path\": \"" + path + "\", \"type\": \"EF\", \"data\": \"" + hex + "\"}";
}

}  // namespace

TEST(NationalReaders, DraviaGroups)
{
    // The tags 80 to 85 hold surname, given name, sex, birth date, personal number and
    // citizenship. The bytes C4 87 are UTF-8 for U+0107, which the wide surname must show as one
    // character.
    const std::string dg01 =
        tlv("30", tlv("80", text("Petrovi\xC4\x87")) + tlv("81", text("Ana")) + tlv("82", text("F")) +
                      tlv("83", text("19800102")) + tlv("84", text("0102980123456")) + tlv("85", text("DRV")));
    const std::string residence1 =
        tlv("30", tlv("80", text("Main St 1")) + tlv("81", text("20100101")) + tlv("82", text("20200101")));
    const std::string residence2 = tlv("30", tlv("80", text("Side St 2")) + tlv("81", text("20200102")));
    const std::string dg07 = tlv("30", tlv("A0", residence1 + residence2));
    // In the file 0106 the outer length says 5 but only the 3 bytes 80 01 41 follow, so it cannot
    // be decoded.
    Card sim(ef("3F00/D001/0101", dg01) + ef("3F00/D001/0107", dg07) + ef("3F00/D001/0106", "3005800141"));
    tessel::cardsim::SimApduStack stack(sim.card);
    CardService service(&stack, scframework::iso7816::Aid(), scframework::iso7816::Aid(), 2);

    IdentityData record;
    record.sex = "";
    record.dataSource = "";
    EXPECT_EQ(0u, readDraviaIdentity(service, record));
    // Only the sex was asked for; all nine members of its group are set.
    EXPECT_EQ("F", *record.sex);
    EXPECT_EQ("Ana Petrovi\xC4\x87", *record.fullName);
    EXPECT_EQ(u"Petrovi\u0107", *record.surnameWide);
    EXPECT_EQ("0102980123456", *record.personalNumber);
    EXPECT_EQ("19800102", *record.dateOfBirth);
    EXPECT_EQ("DRV", *record.citizenship);
    EXPECT_EQ("EID", *record.dataSource);
    // Nobody asked for the groups of these members, so they stay without a value.
    EXPECT_FALSE(record.placeOfBirth.has_value());
    EXPECT_FALSE(record.temporaryAddresses.has_value());

    IdentityData addresses;
    addresses.temporaryAddressesUntil = "";
    addresses.permanentAddress = "kept";  // DG06 holds a value that does not decode
    addresses.placeOfBirth = "";          // DG02 is missing
    EXPECT_EQ(0u, readDraviaIdentity(service, addresses));
    // The residences are joined with "|||" in card order. The second one has no tag 82, and "---"
    // holds its place, so that the same position in the three lists means the same residence.
    EXPECT_EQ("Main St 1|||Side St 2", *addresses.temporaryAddresses);
    EXPECT_EQ("20100101|||20200102", *addresses.temporaryAddressesSince);
    EXPECT_EQ("20200101|||---", *addresses.temporaryAddressesUntil);
    EXPECT_EQ("kept", *addresses.permanentAddress);
    EXPECT_EQ("", *addresses.placeOfBirth);
    // The source is a request of its own: it was not set beforehand, so it is not filled in
    // although a group was read.
    EXPECT_FALSE(addresses.dataSource.has_value());
}

TEST(NationalReaders, KorsaInformationFile)
{
    const std::string name1 = tlv("30", tlv("0C", text("KIM")) + tlv("0C", text("\xEA\xB9\x80")));
    const std::string name2 = tlv("30", tlv("0C", text("MINA")) + tlv("0C", text("\xEB\xAF\xBC")));
    // The texts share the tag 0C, so only their order tells them apart: document number, personal
    // number, then one sequence for the surname and one for the given names. In each sequence the
    // Latin spelling comes before the Korean one.
    const std::string info =
        tlv("30", "020101" + tlv("0C", text("K1234567")) + tlv("0C", text("880101-2")) + name1 + name2);
    Card sim(ef("3F00/D002/5001", info));
    tessel::cardsim::SimApduStack stack(sim.card);
    CardService service(&stack, scframework::iso7816::Aid(), scframework::iso7816::Aid(), 3);
    IdentityData record;
    record.givenNames = "";
    // An earlier source is replaced once the file has been read; the second half of the test shows
    // that it stays when there is no file.
    record.dataSource = "XYZ";
    EXPECT_EQ(0u, readKorsaIdentity(service, record));
    EXPECT_EQ("MINA", *record.givenNames);
    EXPECT_EQ("KIM", *record.surname);
    EXPECT_EQ(u"\uAE40", *record.surnameWide);
    EXPECT_EQ("K1234567", *record.documentNumber);
    EXPECT_EQ("880101-2", *record.personalNumber);
    EXPECT_EQ("EID", *record.dataSource);

    // Without the file nothing changes.
    Card empty("");
    tessel::cardsim::SimApduStack emptyStack(empty.card);
    CardService none(&emptyStack, scframework::iso7816::Aid(), scframework::iso7816::Aid(), 3);
    IdentityData untouched;
    untouched.surname = "";
    untouched.dataSource = "XYZ";
    EXPECT_EQ(0u, readKorsaIdentity(none, untouched));
    EXPECT_EQ("", *untouched.surname);
    EXPECT_EQ("XYZ", *untouched.dataSource);
}
