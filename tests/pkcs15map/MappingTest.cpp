// Tables of the PKCS#15 mapping's helpers and converters: DER splitting, OIDs, times, integers, paths,
// credentials and their writers, key and certificate entries. Vectors: ISO/IEC 7816-15 encodings
// written out by hand where short, OIDs from RFC 5480 and the openssl command line.
#include <gtest/gtest.h>

#include "scframework/pkcs15map/AuthObjects.h"
#include "scframework/pkcs15map/CertificateEntries.h"
#include "scframework/pkcs15map/KeyEntries.h"

// After the mapping's headers: a Windows header defines WIN32, after which the ASN.1 runtime's headers
// would declare their symbols as imported from a DLL.
#include "scframework/core/StringUtils.h"

using namespace scframework;
using namespace scframework::pkcs15map;
using core::hexToBytes;
using core::vectorToHex;

namespace {

TEST(DerHelpers, SplitDirectoryContent)
{
    const struct
    {
        const char* content;
        std::vector<const char*> objects;
    } cases[] = {
        {"", {}},
        {"FFFFFF0000", {}},
        {"3003020101"
         "0000FF"
         "3003020102",
         {"3003020101", "3003020102"}},
        {"3003020101FFFFFFFF", {"3003020101"}},
        {"3003020101"
         "3005020101",
         {"3003020101"}},  // the last one runs past the end
        {"3003020101"
         "3000",
         {"3003020101"}},  // fewer than three bytes remain
        {"3000"
         "3003020101",
         {"3000", "3003020101"}},
        {"3080020101020102"
         "0000",
         {"3080020101020102"
          "0000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const auto objects = splitDerObjects(hexToBytes(c.content));
        ASSERT_EQ(objects.size(), c.objects.size());
        for (std::size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(vectorToHex(objects[i]), c.objects[i]);
    }
}

TEST(DerHelpers, DirectoryWithTheCopyOfACutRewrite)
{
    // Entries A (3000) and B, C (300302010B, 300302010C); a rewrite that removes B keeps "B C" behind the end marker
    // at the file's end behind its guard 01FF, with its start (0002), their length (000A) and the mark A5 5A.
    const std::string copy =
        "01FF"
        "300302010B300302010C"
        "0002000AA55A";
    const struct
    {
        const char* name;
        std::string content;
        std::vector<const char*> objects;
    } cases[] = {
        // Before the change's start is marked: the old directory, ended by 00 00; the copy is not read twice.
        {"old",
         "3000300302010B300302010C"
         "0000"
         "0000" +
             copy,
         {"3000", "300302010B", "300302010C"}},
        // The start marked, the old bytes behind it: read from the copy.
        {"marked",
         "3000"
         "0000"
         "0302010B300302010C"
         "0000" +
             copy,
         {"3000", "300302010B", "300302010C"}},
        // The new bytes written behind the marker, not yet begun: read from the copy.
        {"staged",
         "3000"
         "0000"
         "0302010C0000000000"
         "0000" +
             copy,
         {"3000", "300302010B", "300302010C"}},
        // Begun: the new directory; the zero bytes behind it say the copy is done with.
        {"new",
         "3000300302010C"
         "0000000000000000" +
             copy,
         {"3000", "300302010C"}},
        // A removal of everything after A, done: zero bytes after the marker at the copy's start.
        {"cut off", "3000" + std::string(26, '0') + copy, {"3000"}},
        // A copy written in part (no mark yet): the reader skips the padding after the old entries and stops at the
        // guard, never reading the copy's entries as the directory's.
        {"copy in part",
         "3000300302010B300302010C00000000"
         "01FF300302010B3003",
         {"3000", "300302010B", "300302010C"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes content = hexToBytes(c.content);
        const auto objects = splitDerObjects(content);
        ASSERT_EQ(objects.size(), c.objects.size());
        for (std::size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(vectorToHex(objects[i]), c.objects[i]);
        // A copy written in part is no whole directory to keep in a cache: the card is read again.
        EXPECT_EQ(derObjectsWhole(content), std::string(c.name) != "copy in part");
    }
}

TEST(DerHelpers, ObjectIdentifiers)
{
    EXPECT_EQ(oidDerToText(hexToBytes("06032B0601")), "1.3.6.1");
    EXPECT_EQ(oidDerToText(hexToBytes("060150")), "2.0");
    EXPECT_EQ(oidDerToText(hexToBytes("06082A8648CE3D030107")), "1.2.840.10045.3.1.7");  // RFC 5480 secp256r1
    for (const char* bad : {"040100", "0600", "", "06", "06052B0601", "0680"})
        EXPECT_EQ(oidDerToText(hexToBytes(bad)), "") << bad;
    // The long length form: accepted with one and with two length bytes; refused when the count of length
    // bytes, or the length itself, runs exactly one past the end (the buffers are exactly the input's length,
    // so the address sanitizer sees a read beyond it).
    EXPECT_EQ(oidDerToText(hexToBytes("0681032B0601")), "1.3.6.1");
    EXPECT_EQ(oidDerToText(hexToBytes("068200032B0601")), "1.3.6.1");
    for (const char* bad : {"0681", "068200", "06830000", "0681042B0601", "068200042B0601"})
        EXPECT_EQ(oidDerToText(hexToBytes(bad)), "") << bad;
    EXPECT_EQ(vectorToHex(oidTextToDer("1.2.840.10045.3.1.7")), "06082A8648CE3D030107");
    EXPECT_THROW(oidTextToDer("1..2"), SNACC::SnaccException);
    EXPECT_EQ(vectorToHex(stripTwoByteHeader(hexToBytes("06032B0601"))), "2B0601");
    EXPECT_TRUE(stripTwoByteHeader(hexToBytes("0600")).empty());
    EXPECT_THROW(stripTwoByteHeader(hexToBytes("06")), std::length_error);
}

TEST(DerHelpers, GeneralizedTimesAreCheckedDigitByDigit)
{
    std::tm tm{};
    ASSERT_TRUE(generalizedTimeToTm(SNACC::GeneralizedTime("20240229235959Z"), tm));
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 1);
    EXPECT_EQ(tm.tm_mday, 29);
    EXPECT_EQ(tm.tm_hour, 23);
    EXPECT_EQ(tm.tm_sec, 59);
    for (const char* bad : {"20240229235959", "2024022923595AZ", "20230229120000Z", "20241301120000Z",
                            "2024013125000 Z", "20240131126000Z"}) {
        std::tm untouched{};
        untouched.tm_year = 7;
        EXPECT_FALSE(generalizedTimeToTm(SNACC::GeneralizedTime(bad), untouched)) << bad;
        EXPECT_EQ(untouched.tm_year, 7);
    }
    SNACC::GeneralizedTime time("19990101000000Z");
    EXPECT_FALSE(bytesToGeneralizedTime(Bytes{}, &time));
    EXPECT_FALSE(bytesToGeneralizedTime(core::stringToBytes("2024x131120000Z"), &time));
    EXPECT_EQ(std::string(time), "19990101000000Z");
    EXPECT_TRUE(bytesToGeneralizedTime(core::stringToBytes("20240131120000Z"), &time));
    EXPECT_EQ(std::string(time), "20240131120000Z");
    // A fraction long enough to need the long length form.
    const std::string longText = "20240131120000." + std::string(150, '5') + "Z";
    EXPECT_TRUE(bytesToGeneralizedTime(core::stringToBytes(longText), &time));
    EXPECT_EQ(std::string(time), longText);
}

TEST(DerHelpers, IntegersAndBits)
{
    SNACC::AsnOcts octs("\x12", 1);
    intToOcts(0, octs);
    EXPECT_EQ(octs.Len(), 1u);
    const struct
    {
        std::uint32_t value;
        const char* octets;
    } cases[] = {{0x50, "50"}, {0x3F00, "3F00"}, {0x10000, "010000"}, {0x1000000, "01000000"}};
    for (const auto& c : cases) {
        SNACC::AsnOcts o;
        intToOcts(c.value, o);
        Bytes b;
        octsToBytes(o, b);
        EXPECT_EQ(vectorToHex(b), c.octets);
        std::int32_t back = 0;
        octsToInt(o, back);
        EXPECT_EQ(static_cast<std::uint32_t>(back), c.value);
    }
    EXPECT_EQ(toMechanismId(2), -1);
    EXPECT_EQ(toMechanismId(103), 8);
    EXPECT_EQ(toMechanismId(4176), 4176);
    for (std::uint32_t unknown : {10u, 72u, 104u, 4171u}) EXPECT_EQ(toMechanismId(unknown), -1);
    iso7816_15::CommonKeyAttributesSeqOf references;
    mechanismsToAlgReferences({64, 1}, {{0x12, 64}, {0x13, 64}}, references);
    ASSERT_EQ(references.size(), 1u);
    EXPECT_EQ(static_cast<int>(references.front()), 0x13);
    iso7816_15::KeyAccessFlags access;
    keyAccessToBits(KeyPropertyBits().set(2), access);
    EXPECT_TRUE(access.GetBit(1));
    EXPECT_FALSE(access.GetBit(2));
    keyAccessToBits(KeyPropertyBits().set(1), access);
    EXPECT_TRUE(access.GetBit(2));
    EXPECT_EQ(keyAccessFromBits(access), KeyPropertyBits().set(1));
}

TEST(Paths, CardPathsAndObjectPaths)
{
    const struct
    {
        const char* octets;
        const char* list;
        std::uint16_t id;
    } cases[] = {
        {"3F0050154401", "3F005015", 0x4401},
        {"4401", "AAAA", 0x4401},
        {"3F0050", "3F00", 0x50},
        {"AAAA3F005015C001", "3F005015", 0xC001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.octets);
        iso7816_15::Path path;
        path.efidOrTagChoice.efidOrPath = new SNACC::AsnOcts;
        bytesToOcts(hexToBytes(c.octets), *path.efidOrTagChoice.efidOrPath);
        datamodel::ObjectPath out({hexToBytes("AAAA")}, 7);
        bool understood = false;
        pathToIsoPath(&path, out, understood);
        EXPECT_TRUE(understood);
        std::string list;
        for (const auto& component : out.adfList) list += vectorToHex(component);
        EXPECT_EQ(list, c.list);
        EXPECT_EQ(out.id, c.id);
    }
    const Bytes aid = hexToBytes("A000000063504B43532D3135");
    const datamodel::ObjectPath object({aid, hexToBytes("3F00"), hexToBytes("5015")}, 0x4401);
    for (const auto& [application, expected] :
         {std::pair{datamodel::ObjectPath({aid}, 0), "3F0050154401"},
          std::pair{datamodel::ObjectPath({aid, hexToBytes("3F00")}, 0), "50154401"}}) {
        iso7816_15::Path path;
        objectPathToPath(object, application, path);
        Bytes b;
        octsToBytes(*path.efidOrTagChoice.efidOrPath, b);
        EXPECT_EQ(vectorToHex(b), expected);
    }
}

// An authentication-object directory: a PIN with a short flag string (two bits), an external
// authentication object the writers do not model, and a PUK.
Bytes sampleAodf()
{
    // pwd: label "PIN", authId 01, flags {case-sensitive, local}, ascii-numeric, 4..8, reference 81
    const std::string pin =
        "3021"
        "3005"
        "0C0350494E"
        "3003"
        "040101"
        "A113"
        "3011"
        "030206C0"
        "0A0101"
        "020104"
        "020108"
        "800200"
        "81";
    // external [2]: common {label "EXT"}, class {authId 07}, type [1] { authKeyAttributes { authKeyId 09 } }
    const std::string external =
        "A213"
        "3005"
        "0C03455854"
        "3003"
        "040107"
        "A105"
        "3003"
        "040109";
    // pwd: label "PUK", authId 02, flags {local, unblockingPassword}, reference 82
    const std::string puk =
        "3021"
        "3005"
        "0C0350554B"
        "3003"
        "040102"
        "A113"
        "3011"
        "03020142"
        "0A0101"
        "020104"
        "020108"
        "800200"
        "82";
    return hexToBytes(pin + external + puk);
}

TEST(AuthObjects, NumbersCredentialsAndWriters)
{
    Bytes aodf = sampleAodf();
    // The external entry gives no credential, yet the writers must keep it.
    AuthIdNumberMap numbers;
    SeIdentifierMap seIds;
    indexAuthObjects(aodf, numbers, seIds);
    EXPECT_EQ(numbers.at(Bytes{0x01}), 1);
    EXPECT_EQ(numbers.at(Bytes{0x02}), 2);
    const auto credentials = decodeAodf(aodf, numbers, seIds, datamodel::ObjectPath({hexToBytes("5015")}, 0));
    ASSERT_EQ(credentials.size(), 2u);
    auto* pin = dynamic_cast<datamodel::PasswordCredential*>(credentials[0].get());
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->_label, "PIN");
    EXPECT_EQ(pin->_cardCredentialID, 0x81);
    EXPECT_EQ(pin->_secretPurpose, datamodel::kPurposeLocalPin);
    EXPECT_TRUE(pin->_pinAttribute.caseSensitive);
    EXPECT_FALSE(pin->_pinAttribute.initialized);
    EXPECT_EQ(credentials[1]->_secretPurpose, datamodel::kPurposeLocalUnblock);

    // Marking the PIN initialised grows its two-bit flag string; the other entries keep their bytes.
    const Bytes updated = updateAodfEntry(aodf, *pin, kMarkInitialized);
    ASSERT_FALSE(updated.empty());
    const auto before = splitDerObjects(aodf);
    const auto after = splitDerObjects(updated);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[2], before[2]);
    const auto again = decodeAodf(updated, numbers, seIds, {});
    ASSERT_EQ(again.size(), 2u);
    EXPECT_TRUE(dynamic_cast<datamodel::PasswordCredential&>(*again[0])._pinAttribute.initialized);
    EXPECT_TRUE(dynamic_cast<datamodel::PasswordCredential&>(*again[0])._pinAttribute.caseSensitive);
    EXPECT_TRUE(updateAodfEntry(Bytes{}, *pin, kMarkInitialized).empty());
}

// A PIN without access rules is unblocked by the object that protects it (the authId of its common attributes,
// here the PUK); a PIN that protects nothing names no unblocker, and unblock-disabled wins over both.
TEST(AuthObjects, UnblockerWithoutRulesIsTheProtectingObject)
{
    // pwd: label "PIN", protected by authId 02, authId 01, flags {case-sensitive, local} or also
    // {unblock-disabled}, ascii-numeric, 4..8, reference 81
    auto pin = [](const char* flags) {
        return std::string(
                   "3024"
                   "3008"
                   "0C0350494E"
                   "040102"
                   "3003"
                   "040101"
                   "A113"
                   "3011") +
               flags +
               "0A0101"
               "020104"
               "020108"
               "800200"
               "81";
    };
    // pwd: label "PUK", authId 02, flags {local, unblockingPassword}, reference 82
    const std::string puk =
        "3021"
        "3005"
        "0C0350554B"
        "3003"
        "040102"
        "A113"
        "3011"
        "03020142"
        "0A0101"
        "020104"
        "020108"
        "800200"
        "82";
    const struct
    {
        const char* flags;
        Bytes pinUnblockers;
    } cases[] = {{"030206C0", Bytes{2}}, {"030204D0", Bytes{0xFF}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const Bytes aodf = hexToBytes(pin(c.flags) + puk);
        AuthIdNumberMap numbers;
        SeIdentifierMap seIds;
        indexAuthObjects(aodf, numbers, seIds);
        const auto credentials = decodeAodf(aodf, numbers, seIds, {});
        ASSERT_EQ(credentials.size(), 2u);
        EXPECT_EQ(credentials[0]->_credentialID, 1);
        EXPECT_EQ(credentials[0]->_unblockCredentialIDs, c.pinUnblockers);
        EXPECT_EQ(credentials[1]->_credentialID, 2);
        EXPECT_TRUE(credentials[1]->_unblockCredentialIDs.empty());
    }
}

TEST(AuthObjects, PurposesFromLabels)
{
    const struct
    {
        const char* label;
        int purpose;
    } cases[] = {{"Advanced Signature PIN", 7},
                 {"advanced signature puc", 8},
                 {"SIGNATURE PIN and SIGNATURE PUC", 1},
                 {"QSCD PUC1", 2},
                 {"Signature PUK", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        iso7816_15::AuthenticationObjectPwd pwd;
        pwd.commonObjectAttributes.label = new iso7816_15::UTF8String2(c.label);
        pwd.typeAttributesPwd.pwdFlags.SetSize(1);
        const auto credential = toPasswordCredential(pwd, {}, {}, {});
        EXPECT_EQ(credential->_secretPurpose, c.purpose);
    }
}

TEST(PrivateKeys, DefaultRulesAndUnknownCredentials)
{
    // sign with non-repudiation and decrypt: one pso-decipher and one pso-cds rule.
    std::vector<datamodel::AccessConditionRule> rules;
    addDefaultKeyRules(datamodel::KeyObject::KeyOperations((1u << 1) | (1u << 2) | (1u << 9) | (1u << 8)), 3, rules);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0]._operations.to_ulong(), 0x084u);
    EXPECT_EQ(rules[1]._operations.to_ulong(), 0x024u);
    EXPECT_EQ(rules[1]._accessCondition, datamodel::AccessCondition(0x02, 3, 0));

    // An RSA key whose authId names no credential: its default rules grant nothing.
    datamodel::RsaPrivateKeyObject key;
    key.label = "RSA";
    key.id = {0x45};
    key.setKeyOperations(datamodel::KeyObject::KeyOperations(1u << 2));
    key.path = datamodel::ObjectPath({hexToBytes("3F00"), hexToBytes("5015")}, 1);
    key.keySize = 2048;
    datamodel::PasswordCredential pin(0, 1, 0x81, "PIN", true, {});
    pin._extendedID = {0x01};
    key.defaultCredentialId = 1;
    const Bytes entry = encodePrivateKeyEntry(key, {}, {}, {{1, &pin}});
    const CredentialList none;
    const auto orphan = decodePrivateKeyEntry(entry, {}, {}, &none);
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(orphan->defaultCredentialId, 0);
    ASSERT_EQ(orphan->accessConditionRules.size(), 1u);
    EXPECT_EQ(orphan->accessConditionRules[0]._accessCondition._acByte, datamodel::AccessCondition::kNobody);
    const CredentialList known{&pin};
    const auto held = decodePrivateKeyEntry(entry, {}, {}, &known);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->defaultCredentialId, 1);
    EXPECT_EQ(held->accessConditionRules[0]._accessCondition, datamodel::AccessCondition(0x02, 1, 0));
    EXPECT_EQ(held->path.id, 1);
    EXPECT_EQ(held->keySize, 2048u);
}

TEST(KeyEntries, EntriesOfOtherKindsAndBadEntriesAreLeftOut)
{
    datamodel::RsaPublicKeyObject rsa;
    rsa.id = {0x01};
    rsa.keySize = 1024;
    rsa.setKeyOperations(datamodel::KeyObject::KeyOperations(1u << 6));
    const Bytes good = encodePublicKeyEntry(rsa, {}, {}, {});
    // A DH entry [1] (not converted) before it, and after it an entry whose length runs past the end.
    Bytes file = hexToBytes("A1053003040100");
    file.insert(file.end(), good.begin(), good.end());
    file.insert(file.end(), {0x30, 0x40, 0x00});
    const auto keys = decodePukdf(file, {}, {}, nullptr);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0]->label, "an RSA public key");
    EXPECT_EQ(keys[0]->keySize, 1024u);
    datamodel::GenericPublicKeyObject unknown;
    unknown._keyType = 0;
    EXPECT_TRUE(encodePublicKeyEntry(unknown, {}, {}, {}).empty());
}

/// The efidOrPath and the key reference of an encoded public-key entry of RSA or EC, and whether its value is direct.
struct WrittenValue
{
    bool direct = false;
    std::string path;
    bool keyReference = false;
};
WrittenValue writtenValue(const Bytes& entry)
{
    iso7816_15::PublicKeyChoice choice;
    decodeDer(entry, choice);
    const iso7816_15::CommonKeyAttributes* cka = nullptr;
    const iso7816_15::ReferencedValue* indirect = nullptr;
    WrittenValue out;
    if (choice.choiceId == iso7816_15::PublicKeyChoice::publicECKeyCid) {
        cka = &choice.publicECKey->classAttributes;
        const auto& value = choice.publicECKey->typeAttributes.value;
        out.direct = value.choiceId == iso7816_15::ECPublicKeyChoiceOjectValue::directCid;
        if (!out.direct) indirect = value.indirect;
    } else {
        cka = &choice.publicRSAKey->classAttributes;
        const auto& value = choice.publicRSAKey->typeAttributes.value;
        out.direct = value.choiceId == iso7816_15::RSAPublicKeyChoiceOjectValue::directCid;
        if (!out.direct) indirect = value.indirect;
    }
    out.keyReference = cka->keyReference != nullptr;
    if (indirect && indirect->path && indirect->path->efidOrTagChoice.efidOrPath) {
        Bytes octets;
        octsToBytes(*indirect->path->efidOrTagChoice.efidOrPath, octets);
        out.path = vectorToHex(octets);
    }
    return out;
}

TEST(PublicKeys, AValueInAFileIsWrittenBackByItsFileAndAKnownValueGoesIntoTheEntry)
{
    // The EC public key of the simulated Varesk card (personalise.py): no key reference, its point in file 4C02.
    const Bytes cardEntry = hexToBytes(
        "A034300F0C0D4543207075626C6963206B657930070401A203020102A1183016300804063F0050154C02300A06082A8648CE3D030107");
    const Bytes aid = hexToBytes("A000000077010800070000FE00000100");
    const datamodel::ObjectPath base({aid}, 0);
    const auto key = decodePublicKeyEntry(cardEntry, base, {}, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->path, datamodel::ObjectPath({aid, hexToBytes("3F00"), hexToBytes("5015")}, 0x4C02));
    EXPECT_TRUE(key->valueInFile);
    EXPECT_FALSE(key->directValue);
    // Written back it names the file again, without a key reference, and reads back as it was.
    const Bytes written = encodePublicKeyEntry(*key, base, {}, {});
    const WrittenValue value = writtenValue(written);
    EXPECT_FALSE(value.direct);
    EXPECT_EQ(value.path, "3F0050154C02");
    EXPECT_FALSE(value.keyReference);
    const auto again = decodePublicKeyEntry(written, base, {}, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->path, key->path);
    EXPECT_TRUE(again->valueInFile);

    // A key reference beside the path: the path names the key's folder, and the reference is written again.
    datamodel::EcPublicKeyObject referenced;
    referenced.ecParams = hexToBytes("06082A8648CE3D030107");
    referenced.path = datamodel::ObjectPath({aid, hexToBytes("3F00"), hexToBytes("5015")}, 0x83);
    const WrittenValue byReference = writtenValue(encodePublicKeyEntry(referenced, base, {}, {}));
    EXPECT_FALSE(byReference.direct);
    EXPECT_EQ(byReference.path, "3F005015");
    EXPECT_TRUE(byReference.keyReference);

    // Keys whose value the model holds and no file carries (made on a card that keeps them in no file): the entry
    // carries the value, whatever the run-time flag says.
    referenced.ecPoint = hexToBytes("04" + std::string(128, '1'));
    const Bytes ecWritten = encodePublicKeyEntry(referenced, base, {}, {});
    EXPECT_TRUE(writtenValue(ecWritten).direct);
    EXPECT_TRUE(writtenValue(ecWritten).keyReference);
    const auto ecAgain = decodePublicKeyEntry(ecWritten, base, {}, nullptr);
    ASSERT_NE(ecAgain, nullptr);
    EXPECT_EQ(vectorToHex(dynamic_cast<const datamodel::EcPublicKeyObject&>(*ecAgain).ecPoint),
              vectorToHex(referenced.ecPoint));
    datamodel::RsaPublicKeyObject rsa;
    rsa.keySize = 1024;
    rsa.publicModulus = hexToBytes("C3" + std::string(254, '5'));
    rsa.publicExponent = hexToBytes("010001");
    rsa.path = referenced.path;
    EXPECT_TRUE(writtenValue(encodePublicKeyEntry(rsa, base, {}, {})).direct);
    // Without one of its integers the key can only be named by its path.
    rsa.publicExponent.clear();
    EXPECT_FALSE(writtenValue(encodePublicKeyEntry(rsa, base, {}, {})).direct);
}

TEST(CertificateEntries, TrustAndPaths)
{
    datamodel::X509CertificateObject certificate(
        {0xA1}, datamodel::ObjectPath({hexToBytes("3F00"), hexToBytes("5015")}, 0xC001), "User", false, false, true,
        true);
    certificate.setTrusted(true);
    const datamodel::ObjectPath base({hexToBytes("3F00"), hexToBytes("5015")}, 0x4401);
    const Bytes entry = encodeCertificateEntry(&certificate, base, {});
    ASSERT_FALSE(entry.empty());
    const auto back = decodeCertificateEntry(entry, base, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isTrusted());
    EXPECT_EQ(back->path, certificate.path);
    EXPECT_TRUE(back->copyable);
    datamodel::X509CertificateObject empty;
    EXPECT_TRUE(encodeCertificateEntry(&empty, {}, {}).empty());  // neither a file nor a value
    datamodel::RsaPublicKeyObject notACertificate;
    EXPECT_TRUE(encodeCertificateEntry(&notACertificate, {}, {}).empty());
}

}  // namespace
