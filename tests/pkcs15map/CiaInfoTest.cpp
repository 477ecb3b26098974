// CIAInfo label and last update, application directory records and supported algorithms.
#include <gtest/gtest.h>

#include <algorithm>

#include "scframework/pkcs15map/CiaInfo.h"

// After the mapping's headers: a Windows header defines WIN32, after which the ASN.1 runtime's headers
// would declare their symbols as imported from a DLL.
#include "scframework/core/StringUtils.h"

using namespace scframework;
using namespace scframework::pkcs15map;
using core::hexToBytes;

namespace {

// Encodes a small CIAInfo around the given last update; nullptr leaves the optional field out. The
// caller hands the object over and must not use or delete it afterwards.
Bytes ciaInfo(iso7816_15::LastUpdate* lastUpdate)
{
    iso7816_15::CIAInfo info;
    info.version = iso7816_15::CIAInfoInt(0);
    info.label = new iso7816_15::UTF8String2("Old");
    info.cardflags.SetSize(3);
    info.cardflags.SetBit(1);
    info.lastUpdate = lastUpdate;
    return encodeDer(info);
}

TEST(CiaInfo, LabelAndLastUpdateInTheFile)
{
    auto* lastUpdate = new iso7816_15::LastUpdate;
    lastUpdate->choiceId = iso7816_15::LastUpdate::generalizedTimeCid;
    lastUpdate->generalizedTime = new SNACC::GeneralizedTime("20240102030405Z");
    const Bytes der = ciaInfo(lastUpdate);
    Bytes time;
    datamodel::ObjectPath path;
    ASSERT_TRUE(readCiaInfoLastUpdate(der, time, path));
    EXPECT_EQ(core::bytesToString(time), "20240102030405Z");
    // The update puts the current time into the file and also returns it through `time`, which is
    // why reading the file again must give the same value. Old and new time both have 14 digits
    // and a "Z", so the file keeps its size.
    const Bytes updated = updateCiaInfoLastUpdate(der, time, path);
    EXPECT_EQ(updated.size(), der.size());
    EXPECT_NE(updated, der);
    Bytes again;
    ASSERT_TRUE(readCiaInfoLastUpdate(updated, again, path));
    EXPECT_EQ(again, time);
    EXPECT_EQ(time.size(), 15u);

    // The label goes in with one byte per character and is stored as UTF-8, so E9 becomes C3 A9.
    // It grows from three bytes to five, so the enclosing length changes too; the read below shows
    // that the result still decodes.
    const Bytes relabelled = setCiaInfoLabel(der, "Caf\xE9");
    const Bytes expected = hexToBytes("436166C3A9");  // "Café" in UTF-8
    EXPECT_NE(std::search(relabelled.begin(), relabelled.end(), expected.begin(), expected.end()), relabelled.end());
    ASSERT_TRUE(readCiaInfoLastUpdate(relabelled, again, path));  // the rest stays
}

TEST(CiaInfo, LastUpdateInAnotherFileAndBadInput)
{
    auto* lastUpdate = new iso7816_15::LastUpdate;
    lastUpdate->choiceId = iso7816_15::LastUpdate::referencedTimeCid;
    lastUpdate->referencedTime = new iso7816_15::ReferencedValue;
    lastUpdate->referencedTime->choiceId = iso7816_15::ReferencedValue::pathCid;
    lastUpdate->referencedTime->path = new iso7816_15::Path;
    // The length is passed explicitly because the path contains a zero byte. The last two bytes
    // become the file id, the pairs before them the directories.
    lastUpdate->referencedTime->path->efidOrTagChoice.efidOrPath = new SNACC::AsnOcts("\x3F\x00\x50\x15\x50\x33", 6);
    const Bytes der = ciaInfo(lastUpdate);
    Bytes time;
    datamodel::ObjectPath path;
    ASSERT_TRUE(readCiaInfoLastUpdate(der, time, path));
    EXPECT_TRUE(time.empty());
    EXPECT_EQ(path, datamodel::ObjectPath({hexToBytes("3F00"), hexToBytes("5015")}, 0x5033));
    // The time lives in the referenced file, so the CIAInfo stays as it is. The caller gets the
    // path of that file and the 15 bytes to write there.
    EXPECT_EQ(updateCiaInfoLastUpdate(der, time, path), der);
    EXPECT_EQ(path.id, 0x5033);
    EXPECT_EQ(time.size(), 15u);

    // An empty OCTET STRING: well-formed DER, but not a CIAInfo. Setting the label throws, while
    // the last-update functions report false or hand the input back.
    const Bytes bad = hexToBytes("0400");
    EXPECT_THROW(setCiaInfoLabel(bad, "x"), SNACC::SnaccException);
    EXPECT_FALSE(readCiaInfoLastUpdate(bad, time, path));
    EXPECT_EQ(updateCiaInfoLastUpdate(bad, time, path), bad);
    // A CIAInfo without a last update does not gain one.
    const Bytes none = ciaInfo(nullptr);
    EXPECT_FALSE(readCiaInfoLastUpdate(none, time, path));
    EXPECT_EQ(updateCiaInfoLastUpdate(none, time, path), none);
}

TEST(DirRecords, ApplicationsInFileOrder)
{
    // Records with AID and label, a record without its AID, and one with AID only, behind FF filler.
    const Bytes content = hexToBytes(
        "61124F0CA000000063504B43532D313550025031"
        "FFFF"
        "610450025032"
        "61074F05A000000001"
        "FF");
    // The second record holds only a label and is dropped, so the third one becomes index 1. A
    // missing label merely gives an empty name. Filler is skipped both between records and at the
    // end.
    const auto applications = decodeDirRecords(content);
    ASSERT_EQ(applications.size(), 2u);
    EXPECT_EQ(applications[0]->name, "P1");
    EXPECT_EQ(core::vectorToHex(applications[0]->getAid()), "A000000063504B43532D3135");
    EXPECT_EQ(applications[1]->name, "");
    EXPECT_EQ(core::vectorToHex(applications[1]->getAid()), "A000000001");
}

TEST(SupportedAlgorithms, MechanismsAndReferences)
{
    iso7816_15::CIAInfo info;
    info.supportedAlgorithms = new iso7816_15::CIAInfoSeqOf1;
    const struct
    {
        int reference, algorithm;
        std::vector<int> bits;
        std::size_t size;
    } entries[] = {{1, 4164, {1, 3}, 4}, {2, 1, {4, 5}, 6}, {3, 1, {1}, 2}, {4, 2, {1}, 2}, {1, 72, {1}, 2}};
    for (const auto& e : entries) {
        iso7816_15::AlgorithmInfo algorithm;
        algorithm.reference = iso7816_15::Reference(e.reference);
        algorithm.algorithm = SNACC::AsnInt(e.algorithm);
        algorithm.supportedOperations.SetSize(e.size);
        for (int bit : e.bits) algorithm.supportedOperations.SetBit(static_cast<std::size_t>(bit));
        info.supportedAlgorithms->push_back(algorithm);
    }
    // Five entries give two mechanisms, keyed by algorithm: 2 and 72 produce none. The arguments
    // 521 and 4096 come back as the upper key sizes of 4164 and 1.
    const auto mechanisms = buildMechanisms(info, 521, 4096);
    ASSERT_EQ(mechanisms.size(), 2u);
    EXPECT_EQ(mechanisms.at(4164), (datamodel::CryptoMechanism(256, 521, {3, 5})));
    EXPECT_EQ(mechanisms.at(1), (datamodel::CryptoMechanism(1024, 4096, {0, 1, 9, 10})));  // the first entry stays
    // The key here is the reference, not the algorithm. Reference 1 appears with 4164 and later
    // with 72, and keeps 4164. Reference 4 names algorithm 2, which has no mechanism, yet it stays
    // in the map with 0xFFFFFFFF.
    const MechanismMap references = readAlgorithmReferences(info.supportedAlgorithms);
    EXPECT_EQ(references.at(1), 4164u);  // the first entry of a reference wins
    EXPECT_EQ(references.at(2), 1u);
    EXPECT_EQ(references.at(4), 0xFFFFFFFFu);
    EXPECT_TRUE(readAlgorithmReferences(nullptr).empty());
}

}  // namespace
