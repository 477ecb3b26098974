// A PKCS#15 directory set built by the openssl command line (data/*.cnf, data/make-data.sh) read
// file by file and entry by entry into the generated classes; every entry re-encodes byte for byte.
#include <gtest/gtest.h>

#include "DerTestSupport.h"

using namespace scframework::iso7816_15;
using namespace iso7816_15_test;

namespace {

// The check here is non-fatal because a function with a return value cannot use ASSERT. A missing
// path yields an empty result, which then fails the caller's comparison with the expected octets.
Bytes pathOf(const Path& path)
{
    EXPECT_EQ(path.efidOrTagChoice.choiceId, PathChoice::efidOrPathCid);
    if (path.efidOrTagChoice.efidOrPath == nullptr) return {};
    return bytesOf(*path.efidOrTagChoice.efidOrPath);
}

std::wstring text(const SNACC::WideAsnString& s)
{
    return std::wstring(s);
}

// Loads a data file, decodes it as a directory of T and applies the checks that hold for every
// such file. They are EXPECT checks, so a failure does not stop the caller; callers must assert
// the entry count again before they index the result.
template <class T>
DirectoryEntries<T> readFile(const char* name, std::size_t expectedEntries)
{
    const Bytes content = dataFile(name);
    // dataFile reports no error for a file it cannot open and returns no octets, so this check is
    // what reveals a missing file.
    EXPECT_FALSE(content.empty()) << name;
    DirectoryEntries<T> read = decodeDirectoryEntries<T>(content);
    EXPECT_TRUE(read.split.complete()) << name << " unread from " << read.split.unreadOffset;
    // The comparison below pairs decoded entry i with split element i. That pairing is right only
    // if no element was rejected, since a rejected one would shift those after it.
    EXPECT_EQ(read.rejected, 0u) << name;
    EXPECT_EQ(read.entries.size(), expectedEntries) << name;
    // Every entry encodes back to the octets it was read from.
    for (std::size_t i = 0; i < read.entries.size() && i < read.split.entries.size(); ++i)
        EXPECT_EQ(toHex(encode(read.entries[i])), toHex(read.split.entries[i])) << name << " entry " << i;
    return read;
}

TEST(Iso7816_15Directory, ApplicationDirectoryRecord)
{
    const Bytes record = dataFile("efdir.hex");
    DIRRecord dir;
    ASSERT_TRUE(decodeEntry(record, dir));
    // The last seven octets are the ASCII text "PKCS-15", the end of the well-known PKCS#15
    // application identifier.
    EXPECT_EQ(toHex(bytesOf(dir.aid)), "A0 00 00 00 63 50 4B 43 53 2D 31 35");
    ASSERT_NE(dir.label, nullptr);
    EXPECT_EQ(text(*dir.label), L"Varesk eID");
    ASSERT_NE(dir.path, nullptr);
    // This path is a bare OCTET STRING, so bytesOf is enough. The two paths inside ddo are Path
    // structures with a choice in them and go through pathOf.
    EXPECT_EQ(toHex(bytesOf(*dir.path)), "3F 00 50 15");
    ASSERT_NE(dir.ddo, nullptr);
    ASSERT_NE(dir.ddo->odfPath, nullptr);
    EXPECT_EQ(toHex(pathOf(*dir.ddo->odfPath)), "3F 00 50 15 50 31");
    ASSERT_NE(dir.ddo->ciaInfoPath, nullptr);
    EXPECT_EQ(toHex(pathOf(*dir.ddo->ciaInfoPath)), "3F 00 50 15 50 32");
    EXPECT_EQ(toHex(encode(dir)), toHex(record));
}

TEST(Iso7816_15Directory, ObjectDirectory)
{
    struct Expected
    {
        CIOChoice::ChoiceIdEnum kind;
        const char* path;
    };
    // The rows stand in the order of the entries in the file, because the loop below matches them
    // by position.
    const Expected expected[] = {
        {CIOChoice::privateKeysCid, "3F 00 50 15 44 01"},  {CIOChoice::publicKeysCid, "3F 00 50 15 44 02"},
        {CIOChoice::certificatesCid, "3F 00 50 15 44 04"}, {CIOChoice::dataContainerObjectsCid, "3F 00 50 15 44 05"},
        {CIOChoice::authObjectsCid, "3F 00 50 15 44 06"},
    };
    // A file longer than its content is padded with FF; both read the same.
    for (const char* name : {"odf.hex", "odf-padded.hex"}) {
        SCOPED_TRACE(name);
        // Starts at a value other than 0, so the check for 0 also proves that the reader wrote to
        // it.
        std::size_t rejected = 99;
        const ODContent od = readObjectDirectory(dataFile(name), &rejected);
        EXPECT_EQ(rejected, 0u);
        // Must stay fatal: the loop advances through the five expected rows without a bound of its
        // own, and a sixth entry would read past the table.
        ASSERT_EQ(od.size(), 5u);
        std::size_t i = 0;
        for (const CIOChoice& entry : od) {
            const Expected& e = expected[i++];
            ASSERT_EQ(entry.choiceId, e.kind);
            const Path* path = nullptr;
            // Each alternative is a different type behind its own pointer, so the path has to be
            // fetched per kind. A kind not listed leaves path null and fails the assertion after
            // the switch.
            switch (entry.choiceId) {
                case CIOChoice::privateKeysCid:
                    path = entry.privateKeys->path;
                    break;
                case CIOChoice::publicKeysCid:
                    path = entry.publicKeys->path;
                    break;
                case CIOChoice::certificatesCid:
                    path = entry.certificates->path;
                    break;
                case CIOChoice::dataContainerObjectsCid:
                    path = entry.dataContainerObjects->path;
                    break;
                case CIOChoice::authObjectsCid:
                    path = entry.authObjects->path;
                    break;
                default:
                    break;
            }
            ASSERT_NE(path, nullptr);
            EXPECT_EQ(toHex(pathOf(*path)), e.path);
        }
        // The whole list written back is the unpadded file content.
        const Bytes list = encode(od);
        EXPECT_EQ(toHex(Bytes(list.begin() + 2, list.end())), toHex(dataFile("odf.hex")));
    }
}

TEST(Iso7816_15Directory, CiaInfo)
{
    const Bytes content = dataFile("ciainfo.hex");
    CIAInfo info;
    // This file is one single structure and not a run of entries, so it is decoded directly and
    // needs no splitting.
    ASSERT_TRUE(decodeEntry(content, info));
    EXPECT_EQ(static_cast<long>(info.version), 1);
    ASSERT_NE(info.serialNumber, nullptr);
    EXPECT_EQ(toHex(bytesOf(*info.serialNumber)), "01 23 45 67 89 AB CD EF");
    ASSERT_NE(info.manufacturerID, nullptr);
    EXPECT_EQ(text(*info.manufacturerID), L"Varesk");
    ASSERT_NE(info.label, nullptr);
    EXPECT_EQ(text(*info.label), L"Varesk eID");
    // Bits count from the most significant one, so bit 0 is mask 80 and bit 1 is mask 40 of the
    // first octet.
    EXPECT_FALSE(info.cardflags.GetBit(0));
    EXPECT_TRUE(info.cardflags.GetBit(1));
    ASSERT_NE(info.seInfo, nullptr);
    ASSERT_EQ(info.seInfo->size(), 1u);
    EXPECT_EQ(static_cast<long>(info.seInfo->front().se), 1);
    ASSERT_NE(info.recordInfo, nullptr);
    ASSERT_NE(info.recordInfo->aODRecordLength, nullptr);
    EXPECT_EQ(static_cast<long>(*info.recordInfo->aODRecordLength), 64);
    // An absent optional component is a null pointer. Testing one present and one absent length
    // shows that the decoder assigns the value to the right member.
    EXPECT_EQ(info.recordInfo->cDRecordLength, nullptr);
    ASSERT_NE(info.supportedAlgorithms, nullptr);
    ASSERT_EQ(info.supportedAlgorithms->size(), 1u);
    const AlgorithmInfo& alg = info.supportedAlgorithms->front();
    EXPECT_EQ(static_cast<long>(alg.algorithm), 3);
    EXPECT_TRUE(alg.supportedOperations.GetBit(1));
    EXPECT_TRUE(alg.supportedOperations.GetBit(5));
    EXPECT_FALSE(alg.supportedOperations.GetBit(3));
    ASSERT_NE(info.lastUpdate, nullptr);
    // Only the chosen time form is checked here; the time itself is covered by the byte comparison
    // at the end.
    EXPECT_EQ(info.lastUpdate->choiceId, LastUpdate::generalizedTimeCid);
    ASSERT_NE(info.preferredLanguage, nullptr);
    EXPECT_EQ(std::string(*info.preferredLanguage), "en");
    ASSERT_NE(info.profileIndication, nullptr);
    ASSERT_EQ(info.profileIndication->size(), 1u);
    EXPECT_EQ(info.profileIndication->front().choiceId, ProfileIndication::profileNameCid);
    EXPECT_EQ(toHex(encode(info)), toHex(content));
}

TEST(Iso7816_15Directory, PrivateKeys)
{
    const auto read = readFile<PrivateKeyChoice>("prkdf.hex", 2);
    // Repeats the count from readFile as a fatal check, because the entries are indexed right
    // after it.
    ASSERT_EQ(read.entries.size(), 2u);

    const PrivateKeyChoice& rsa = read.entries[0];
    ASSERT_EQ(rsa.choiceId, PrivateKeyChoice::privateRSAKeyCid);
    // The pointer may be followed only after choiceId has been checked, since it belongs to that
    // one alternative.
    const PrivateKeyObjectRSA& key = *rsa.privateRSAKey;
    ASSERT_NE(key.commonObjectAttributes.label, nullptr);
    EXPECT_EQ(text(*key.commonObjectAttributes.label), L"Signature key");
    ASSERT_NE(key.commonObjectAttributes.flags, nullptr);
    EXPECT_TRUE(key.commonObjectAttributes.flags->GetBit(0));
    ASSERT_NE(key.commonObjectAttributes.authId, nullptr);
    // The same identifier 01 appears as the authId of the first entry in aodf.hex, which ties this
    // key to the user PIN. The access rule below names an authentication object by identifier as
    // well.
    EXPECT_EQ(toHex(bytesOf(*key.commonObjectAttributes.authId)), "01");
    ASSERT_NE(key.commonObjectAttributes.accessControlRules, nullptr);
    ASSERT_EQ(key.commonObjectAttributes.accessControlRules->size(), 1u);
    const AccessControlRule& rule = key.commonObjectAttributes.accessControlRules->front();
    EXPECT_TRUE(rule.accessMode.GetBit(5));
    EXPECT_EQ(rule.securityCondition.choiceId, SecurityCondition::authIdCid);
    EXPECT_EQ(toHex(bytesOf(key.classAttributes.iD)), "45");
    EXPECT_TRUE(key.classAttributes.usage.GetBit(2));
    // Bit 9 lies in the second octet of the BIT STRING (9 / 8 = 1, remainder 1, mask 40), so this
    // also covers flags longer than one octet.
    EXPECT_TRUE(key.classAttributes.usage.GetBit(9));
    ASSERT_NE(key.classAttributes.native, nullptr);
    // The value is present because it is FALSE. TRUE is the default and would have been left out
    // of the DER encoding.
    EXPECT_FALSE(bool(*key.classAttributes.native));
    ASSERT_NE(key.classAttributes.keyReference, nullptr);
    // 81 hexadecimal is 129. As a DER INTEGER it needs a leading zero octet (00 81), without which
    // it would read as a negative number.
    EXPECT_EQ(static_cast<long>(*key.classAttributes.keyReference), 0x81);
    ASSERT_NE(key.subClassAttributes, nullptr);
    EXPECT_NE(key.subClassAttributes->subjectName, nullptr);
    EXPECT_EQ(static_cast<long>(key.typeAttributes.modulusLength), 2048);
    // An RSA key holds its Path directly, whereas the EC key below holds a choice whose
    // alternative must be checked before its path is used.
    EXPECT_EQ(toHex(pathOf(key.typeAttributes.value)), "3F 00 50 15 4B 01");

    const PrivateKeyChoice& ec = read.entries[1];
    ASSERT_EQ(ec.choiceId, PrivateKeyChoice::privateECKeyCid);
    EXPECT_EQ(ec.privateECKey->subClassAttributes, nullptr);
    // A newly built object holds TRUE here, but decoding an entry without the component leaves the
    // pointer null. Code that reads decoded entries must therefore treat null as the default and
    // not follow the pointer unchecked.
    EXPECT_EQ(ec.privateECKey->classAttributes.native, nullptr);  // absent: TRUE
    ASSERT_EQ(ec.privateECKey->typeAttributes.value.choiceId, ReferencedValue::pathCid);
    EXPECT_EQ(toHex(pathOf(*ec.privateECKey->typeAttributes.value.path)), "3F 00 50 15 4B 02");
}

TEST(Iso7816_15Directory, PublicKeys)
{
    const auto read = readFile<PublicKeyChoice>("pukdf.hex", 1);
    ASSERT_EQ(read.entries.size(), 1u);
    ASSERT_EQ(read.entries[0].choiceId, PublicKeyChoice::publicRSAKeyCid);
    const PublicRSAKeyAttributes& attrs = read.entries[0].publicRSAKey->typeAttributes;
    EXPECT_EQ(static_cast<long>(attrs.modulusLength), 2048);
    // Two choices are nested here: the value is either direct or indirect, and an indirect value
    // is in turn a reference of some kind. Each level is checked before its pointer is followed.
    ASSERT_EQ(attrs.value.choiceId, RSAPublicKeyChoiceOjectValue::indirectCid);
    ASSERT_EQ(attrs.value.indirect->choiceId, ReferencedValue::pathCid);
    EXPECT_EQ(toHex(pathOf(*attrs.value.indirect->path)), "3F 00 50 15 55 01");
}

TEST(Iso7816_15Directory, CertificatesWithFiller)
{
    // Two entries with 00 00 between them and FF FF after them.
    const auto read = readFile<CertificateChoice>("cdf.hex", 2);
    ASSERT_EQ(read.entries.size(), 2u);
    ASSERT_EQ(read.entries[0].choiceId, CertificateChoice::x509CertificateCid);
    const CertificateObjectX509& inFile = *read.entries[0].x509Certificate;
    // Null again stands for the default, which is FALSE for authority. The second entry carries
    // TRUE and so has the component.
    EXPECT_EQ(inFile.classAttributes.authority, nullptr);
    ASSERT_EQ(inFile.typeAttributes.value.choiceId, CertificateObjectValue::indirectCid);
    EXPECT_EQ(toHex(pathOf(*inFile.typeAttributes.value.indirect->path)), "3F 00 50 15 43 01");

    ASSERT_EQ(read.entries[1].choiceId, CertificateChoice::x509CertificateCid);
    const CertificateObjectX509& inPlace = *read.entries[1].x509Certificate;
    ASSERT_NE(inPlace.classAttributes.authority, nullptr);
    EXPECT_TRUE(bool(*inPlace.classAttributes.authority));
    // This entry holds the certificate itself and not a path to it. Its length 1B is 27 octets: 5
    // for the inner SEQUENCE, 15 for the algorithm and 7 for the BIT STRING.
    ASSERT_EQ(inPlace.typeAttributes.value.choiceId, CertificateObjectValue::directCid);
    // The certificate inside [0] is kept whole, as the card holds it.
    EXPECT_EQ(toHex(encode(*inPlace.typeAttributes.value.direct)),
              toHex(hex("30 1B 30 03 02 01 07 30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00 03 05 00 00 11 22 33")));
}

TEST(Iso7816_15Directory, AuthenticationObjects)
{
    const auto read = readFile<AuthenticationObjectChoice>("aodf.hex", 2);
    ASSERT_EQ(read.entries.size(), 2u);
    ASSERT_EQ(read.entries[0].choiceId, AuthenticationObjectChoice::pwdCid);
    const AuthenticationObjectPwd& pin = *read.entries[0].pwd;
    EXPECT_EQ(text(*pin.commonObjectAttributes.label), L"User PIN");
    EXPECT_EQ(toHex(bytesOf(*pin.classAttributes.authId)), "01");
    const PasswordAttributes& pwd = pin.typeAttributesPwd;
    EXPECT_TRUE(pwd.pwdFlags.GetBit(0));
    EXPECT_TRUE(pwd.pwdFlags.GetBit(5));
    // Bit 6 separates the two entries: it is clear for the user PIN and set for the second entry,
    // checked below.
    EXPECT_FALSE(pwd.pwdFlags.GetBit(6));
    EXPECT_EQ(static_cast<long>(pwd.pwdType), 1);
    EXPECT_EQ(static_cast<long>(pwd.minLength), 4);
    EXPECT_EQ(static_cast<long>(pwd.storedLength), 8);
    ASSERT_NE(pwd.pinReference, nullptr);
    EXPECT_EQ(static_cast<long>(*pwd.pinReference), 0x81);
    ASSERT_NE(pwd.padChar, nullptr);
    EXPECT_EQ(toHex(bytesOf(*pwd.padChar)), "FF");
    ASSERT_NE(pwd.path, nullptr);

    ASSERT_EQ(read.entries[1].choiceId, AuthenticationObjectChoice::pwdCid);
    const PasswordAttributes& puk = read.entries[1].pwd->typeAttributesPwd;
    EXPECT_TRUE(puk.pwdFlags.GetBit(6));
    // As with the other defaults, the decoder leaves null and does not fill in the 0 that a new
    // object would hold.
    EXPECT_EQ(puk.pinReference, nullptr);  // absent: 0
    EXPECT_EQ(puk.path, nullptr);
}

TEST(Iso7816_15Directory, DataContainers)
{
    // With a single entry the count check also shows that nothing else in the file was taken for
    // an entry.
    const auto read = readFile<DataContainerObjectChoice>("dodf.hex", 1);
    ASSERT_EQ(read.entries.size(), 1u);
    ASSERT_EQ(read.entries[0].choiceId, DataContainerObjectChoice::opaqueDOCid);
    const DataContainerObjectDO& object = *read.entries[0].opaqueDO;
    EXPECT_EQ(text(*object.commonObjectAttributes.label), L"Card holder data");
    ASSERT_NE(object.classAttributes.applicationName, nullptr);
    EXPECT_EQ(text(*object.classAttributes.applicationName), L"Varesk");
    ASSERT_NE(object.classAttributes.applicationOID, nullptr);
    // The type attributes of an opaque data object are themselves a Path, so they are passed on
    // without a choice to resolve first.
    EXPECT_EQ(toHex(pathOf(object.typeAttributes)), "3F 00 50 15 50 00");
}

}  // namespace
