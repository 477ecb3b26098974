// The IAS-ECC and Kalm card services over a scripted APDU stack: the commands they send, byte for byte, and what
// they decide before sending anything.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "scframework/card/ResultCodes.h"
#include "scframework/ias/IasService.h"
#include "scframework/ias/KalmCard.h"
#include "scframework/ias/KalmService.h"
#include "tests/card/ScriptedApduStack.h"

using namespace scframework;
using cardtest::ScriptedApduStack;
namespace service_code = card::service_code;

namespace {

// The same ten bytes name the application of the test profile, the paths of the keys and, behind
// the length 0A, the command that selects the application. A change here has to be carried into
// the select commands written out below.
const std::vector<unsigned char> kAid = cardtest::fromHex("A000000167455349474E");

iso7816::Aid aid()
{
    return iso7816::Aid(kAid.data(), kAid.size());
}

// A count of zero or less gives an empty string. With "00" and 8 the result is eight zero bytes in
// hex, which is how the tests spell padding and long keys.
std::string repeat(const std::string& hex, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += hex;
    return out;
}

// An empty vector is passed on as size 0, and its data pointer may then be null. The biometric
// test relies on this to offer a sample with nothing in it.
card::SecretPtr secret(const std::vector<unsigned char>& bytes)
{
    return core::ProtectedBuffer::create(bytes.data(), bytes.size());
}

/// A profile with one application, whose keys the test adds.
datamodel::CardApplication& installProfile(ias::IasService& service, const std::string& guid = {})
{
    auto profile = std::make_unique<datamodel::CardProfile>();
    profile->profileGuid = guid;
    profile->applications.push_back(std::make_unique<datamodel::CardApplication>("IAS", kAid));
    // The move leaves the local pointer empty, so the application has to be fetched back through
    // the service. The returned reference is good only as long as the service keeps this profile.
    service.setCardProfile(std::move(profile));
    return *service.getCardProfile()->applications.front();
}

// The reference becomes the id of a path below the test application. The tests pass 0 for a key
// that has no place on the card yet and a real reference, such as 0x81, for one that occupies it.
template <class Key>
std::unique_ptr<Key> keyAt(uint16_t reference)
{
    auto key = std::make_unique<Key>();
    key->path = datamodel::ObjectPath({kAid}, reference);
    return key;
}

}  // namespace

// Each command asks for 16 bytes (the final 10), so a request is rounded up to whole blocks and
// the surplus is dropped: 1 byte takes one block, 17 take two. The service must check the size
// first, as a request for 0 bytes ends without a command.
TEST(IasServiceScripted, RandomBytesComeInSixteenByteBlocks)
{
    ScriptedApduStack stack;
    ias::IasService service(&stack, aid(), iso7816::Aid(), 0);
    const std::string block = "00112233445566778899AABBCCDDEEFF";

    card::ByteVector out;
    stack.expect({});
    EXPECT_EQ(service.generateRandom(out, 0), service_code::kInvalidParameter) << "nothing sent";

    stack.expect({{"0084000010", block + "9000", "one block for one byte"}});
    ASSERT_EQ(service.generateRandom(out, 1), 0u);
    EXPECT_EQ(out, cardtest::fromHex("00"));
    EXPECT_TRUE(stack.done());

    stack.expect({{"0084000010", block + "9000", "first block"}, {"0084000010", block + "9000", "second block"}});
    ASSERT_EQ(service.generateRandom(out, 17), 0u);
    // Sixteen bytes of the first block and one of the second. Both scripted blocks are equal, so
    // the last byte is 00 again.
    EXPECT_EQ(out, cardtest::fromHex(block + "00"));
    EXPECT_TRUE(stack.done());

    // A block the card refuses: a failure, and none of the bytes already drawn are handed out.
    stack.expect({{"0084000010", block + "9000", "first block"}, {"0084000010", "6985", "refused"}});
    // Twenty bytes need two blocks, and the second is answered with 6985. The caller gets the
    // generic failure here, not a code of its own for that status.
    EXPECT_EQ(service.generateRandom(out, 20), service_code::kGenericFailure);
    // The buffer keeps the requested length but holds zeros in place of the first block. Its size
    // therefore says nothing about success; only the return value does.
    EXPECT_EQ(out, std::vector<unsigned char>(20, 0x00));
    EXPECT_TRUE(stack.done());
}

TEST(IasServiceScripted, KeyReferencesAreTheFirstFreeOfTheirRange)
{
    ScriptedApduStack stack;
    ias::IasService service(&stack, aid(), iso7816::Aid(), 0);
    datamodel::CardApplication& app = installProfile(service);
    // These two keys are not added to the application. They tell the allocation which kind of key
    // is wanted, and their own reference 0 takes no part in the expected results.
    const auto rsa = keyAt<datamodel::RsaPrivateKeyObject>(0);
    const auto ec = keyAt<datamodel::EcPrivateKeyObject>(0);
    uint8_t reference = 0;
    ASSERT_TRUE(service.allocateKeyReference(*rsa, reference));
    EXPECT_EQ(reference, 0x81) << "the first key of the application";

    // One public key at 81 and one private key at 82: a search that looked at only one of the two
    // lists would hand out a reference already in use.
    app.addPublicKey(keyAt<datamodel::RsaPublicKeyObject>(0x81));
    app.addPrivateKey(keyAt<datamodel::RsaPrivateKeyObject>(0x82));
    ASSERT_TRUE(service.allocateKeyReference(*rsa, reference));
    EXPECT_EQ(reference, 0x83) << "public and private keys both count";
    ASSERT_TRUE(service.allocateKeyReference(*ec, reference));
    EXPECT_EQ(reference, 0x81) << "an EC key may use a reference that only RSA keys use";

    auto secretKey = keyAt<datamodel::SecretKeyObject>(0);
    secretKey->_keyType = datamodel::kKeyTypeAes;
    ASSERT_TRUE(service.allocateKeyReference(*secretKey, reference));
    // The application holds no secret key at this point, so this is the start of their range and
    // not the next number after the RSA keys.
    EXPECT_EQ(reference, 0x83) << "secret keys have their own range";

    // A new private key takes the path, and so the reference, of its public partner.
    auto partner = keyAt<datamodel::RsaPublicKeyObject>(0x85);
    // The shared id is what ties the two halves of a pair together. The public key has to be in
    // the application before the private one is registered, or there is no partner to find.
    partner->id = {0x01, 0x02};
    app.addPublicKey(std::move(partner));
    auto fresh = keyAt<datamodel::RsaPrivateKeyObject>(0);
    fresh->id = {0x01, 0x02};
    service.registerKeyReference(*fresh);
    // The lowest free RSA reference would be 83, so 85 can only come from the partner.
    EXPECT_EQ(fresh->path.id, 0x85);
    EXPECT_TRUE(stack.done());
}

TEST(KalmServiceScripted, IdentityDataAndPinChangeCheckNeedAProfile)
{
    ScriptedApduStack stack;
    kalm::KalmService service(&stack, aid(), iso7816::Aid(), 0);
    card::IdentityData identity;
    EXPECT_EQ(service.readIdentityData(identity), service_code::kNotImplemented) << "no profile";
    installProfile(service, "7099B2DF-C581-4CE6-AA29-5BF8EB670211");  // profile 7: neither eID profile
    EXPECT_EQ(service.readIdentityData(identity), service_code::kNotSupported);
    // Starts as true, so that the false expected below proves the call wrote its result.
    bool required = true;
    EXPECT_EQ(service.isCredentialChangeRequired(required), 0u);
    EXPECT_FALSE(required) << "a profile without credentials";
    EXPECT_TRUE(stack.done());
}

TEST(KalmServiceScripted, BiometricVerificationIsSentOnceMoreAfterSelectingTheApplication)
{
    ScriptedApduStack stack;
    kalm::KalmService service(&stack, aid(), iso7816::Aid(), 0);
    // The first argument separates the kinds: 1 is handled as a fingerprint, 3 as a face, and 2 is
    // not supported. The reference 81 returns as the last byte of the command header 00210081.
    datamodel::BiometricCredential finger(1, 0, 0x81, 0x81, "Fingerprint", false);
    // Two minutiae and a partial third: the template carries the whole ones in 81.
    const std::vector<unsigned char> sample = cardtest::fromHex("010203 040506 07");
    // Seven sample bytes hold two whole groups of three, so six go out and the 07 is dropped. The
    // lengths follow from that: 81 06 and six bytes make 08, and with 7F2E and its length byte the
    // command data are 0B.
    const std::string verify = "00210081 0B 7F2E08 8106 010203040506";
    uint8_t tries = 0;
    // The answer 6A80 leads to one new selection and one repeat. A second 6A80 is final and
    // reaches the caller as an invalid parameter.
    stack.expect({{verify, "6A80", "refused"},
                  {"00A4040C 0A A000000167455349474E", "9000", "the application again"},
                  {verify, "6A80", "refused again"}});
    EXPECT_EQ(service.verifyBiometric(finger, secret(sample), tries), service_code::kInvalidParameter);
    EXPECT_TRUE(stack.done());

    // A mismatch is a real answer of the card, so the command is not repeated. The low digit of
    // 63C2 is the number of tries left, which the caller receives as 2.
    stack.expect({{verify, "63C2", "no match"}});
    EXPECT_NE(service.verifyBiometric(finger, secret(sample), tries), 0u);
    EXPECT_EQ(tries, 2);
    EXPECT_TRUE(stack.done());

    // A face sample: the data go in 5F2E.
    datamodel::BiometricCredential face(3, 0, 0x82, 0x82, "Face", false);
    // Unlike a fingerprint, the face data are not cut to groups of three: both bytes go out. The
    // lengths add up as 2 + 1 + 2 = 05 inside the template and 2 + 1 + 5 = 08 for the command.
    stack.expect({{"00210082 08 7F2E05 5F2E02 ABCD", "9000", "face"}});
    EXPECT_EQ(service.verifyBiometric(face, secret(cardtest::fromHex("ABCD")), tries), 0u);
    EXPECT_TRUE(stack.done());

    datamodel::BiometricCredential other(2, 0, 0x83, 0x83, "Other", false);
    // Both the unsupported kind and the empty sample are turned down before a command is built.
    stack.expect({});
    EXPECT_EQ(service.verifyBiometric(other, secret(sample), tries), service_code::kNotSupported);
    EXPECT_EQ(service.verifyBiometric(finger, secret({}), tries), service_code::kInvalidParameter);
}

TEST(KalmServiceScripted, ChangeOfBiometricReferenceData)
{
    ScriptedApduStack stack;
    kalm::KalmService service(&stack, aid(), iso7816::Aid(), 0);
    datamodel::BiometricCredential finger(1, 0, 0x81, 0x81, "Fingerprint", false);
    // The last two values match the template below, which carries 08 under tag 81 and 05 under tag
    // 82. This entry makes 05 a known subtype and 06 a new one.
    finger._bioInfoList = {{0x81, 0x08, 0x05}};
    const auto data = secret(cardtest::fromHex("010203"));

    {
        SCOPED_TRACE("subtypes the kind does not take, and kinds without biometric type, send nothing");
        stack.expect({});
        // In each of these values the two lowest bits are equal: 07 ends in 11, 04 in 00. The
        // accepted subtypes 05 and 06 end in 01 and 10.
        for (const int subtype : {0x07, 0x08, 0x0B, 0x13, 0x17, 0x04})
            EXPECT_EQ(service.changeBiometric(finger, subtype, data.get()), service_code::kInvalidParameter) << subtype;
        datamodel::BiometricCredential face(3, 0, 0x82, 0x82, "Face", false);
        EXPECT_EQ(service.changeBiometric(face, 0x01, data.get()), service_code::kInvalidParameter);
        datamodel::BiometricCredential other(2, 0, 0x83, 0x83, "Other", false);
        EXPECT_EQ(service.changeBiometric(other, 0x05, data.get()), service_code::kNotSupported);
        EXPECT_EQ(service.changeBiometric(finger, 0x05, nullptr), service_code::kInvalidParameter);
    }

    // One fingerprint template, subtype 05 at reference 01.
    const std::string bit05 = "7F6013 830101 A10E 810108 820105 87020101 88020005";
    // The 020101 in front counts the templates, here one. The length is those 3 bytes plus the 22
    // of the template, 25 or 19 in hex.
    const std::string group = "7F6119 020101 " + bit05;
    // The new data as a template, zero-padded to 16 bytes.
    const std::string newData = "7F2E05 8103 010203 " + repeat("00", 8);
    {
        SCOPED_TRACE("a subtype the card has: the group is not written, the list is kept");
        // The master file must be selected before the group is read, and the group read before the
        // data are sent, because the reference in 00250101 comes from the template's 830101.
        stack.expect({{"00A4000C 02 3F00", "9000", "master file"},
                      {"00CB3FFF 02 7F61 00", group + "9000", "template group"},
                      {"00250101 10 " + newData, "9000", "new reference data at the template's reference"}});
        EXPECT_EQ(service.changeBiometric(finger, 0x05, data.get()), 0u);
        EXPECT_TRUE(stack.done());
    }
    {
        SCOPED_TRACE("a new subtype: the group gains a template at the lowest free reference");
        // Differs from the first template in two places: the reference under 83 is 02, as 01 is
        // taken, and the subtype under 82 is 06.
        const std::string bit06 = "7F6013 830102 A10E 810108 820106 87020101 88020005";
        // The whole group is written back, not just the addition. The count rises to 02 and the
        // length to 3 + 22 + 22 = 47, or 2F; with the outer tag and length the command data are 50
        // bytes, or 32.
        stack.expect({{"00A4000C 02 3F00", "9000", "master file"},
                      {"00CB3FFF 02 7F61 00", group + "9000", "template group"},
                      {"00DB3FFF 32 7F612F 020102 " + bit05 + bit06, "9000", "the group with both templates"},
                      {"00250102 10 " + newData, "9000", "new reference data at the new reference"}});
        // The list gains the subtype; without an application there is no directory file to rewrite.
        EXPECT_EQ(service.changeBiometric(finger, 0x06, data.get()), 0u);
        EXPECT_TRUE(stack.done());
        EXPECT_EQ(finger._bioInfoList.size(), 1u) << "the credential itself is not changed";
    }
    {
        SCOPED_TRACE("a refused group write stops before the reference data");
        // Writing the group first means that a full card ends the change here. In the opposite
        // order it could be left with reference data that no template points to.
        stack.expect({{"00A4000C 02 3F00", "9000", "master file"},
                      {"00CB3FFF 02 7F61 00", group + "9000", "template group"},
                      {"00DB3FFF 32 7F612F 020102 " + bit05 + "7F6013 830102 A10E 810108 820106 87020101 88020005",
                       "6A84", "no room"}});
        EXPECT_NE(service.changeBiometric(finger, 0x06, data.get()), 0u);
        EXPECT_TRUE(stack.done());
    }
}

TEST(KalmServiceScripted, SecretKeySdoTakesTheLowFiveBitsOfThePath)
{
    ScriptedApduStack stack;
    kalm::KalmService service(&stack, aid(), iso7816::Aid(), 0);
    datamodel::SecretKeyObject key;
    // Only five bits survive, so references that differ in higher bits alone, such as 03 and 23,
    // lead to the same object on the card.
    key.path = datamodel::ObjectPath({kAid}, 0x0123);
    key.value = cardtest::fromHex("000102030405060708090A0B0C0D0E0F");
    const std::string value = "000102030405060708090A0B0C0D0E0F";
    // SDO BF 8B 03: class 8B (AES), identifier 23 AND 1F; the DOCP with zero counters and size, the DOUP with the
    // value as both key values.
    stack.expect({{"00DB3FFF 1E 701C BF8B0318 A016 9A0100 9B0100 80020000 A10A 8C03830000 9C03830000", "9000",
                   "control parameters"},
                  {"00DB3FFF 2C 702A BF8B0326 A224 9010" + value + "9110" + value, "9000", "usage parameters"}});
    EXPECT_EQ(service.createSecretKeySdo(&key), 0u);
    EXPECT_TRUE(stack.done());

    // A refused DOCP: the usage parameters are not sent.
    stack.expect(
        {{"00DB3FFF 1E 701C BF8B0318 A016 9A0100 9B0100 80020000 A10A 8C03830000 9C03830000", "6A84", "no room"}});
    // The control parameters must be accepted first; a refusal there ends the creation, and the
    // script has no second command.
    EXPECT_NE(service.createSecretKeySdo(&key), 0u);
    EXPECT_TRUE(stack.done());
    EXPECT_EQ(service.createSecretKeySdo(nullptr), service_code::kInvalidParameter);
}

TEST(IasServiceScripted, ChallengeResponseKeys)
{
    ScriptedApduStack stack;
    ias::IasService service(&stack, aid(), iso7816::Aid(), 0);
    datamodel::ChallengeResponseCredential admin(0, 0x85, 0x05, "Administrator key", false);
    // A key change is framed by these two: the key object is written under the master file, and
    // the application is selected again afterwards so that later commands find it current.
    const std::string selectMaster = "00A4000C 02 3F00", selectApplication = "00A4040C 0A A000000167455349474E";

    {
        SCOPED_TRACE("a triple-DES key of 16 bytes is refused before anything is sent");
        stack.expect({});
        EXPECT_EQ(service.changeChallengeResponseKey(admin, secret(std::vector<unsigned char>(16, 0x11))),
                  service_code::kGenericFailure);
    }
    {
        SCOPED_TRACE("a triple-DES key the card refuses whole is written again as two halves");
        std::vector<unsigned char> key;
        // Each byte equals its position, which makes the split into bytes 0-15 and 16-23 readable
        // in the commands below.
        for (int i = 0; i < 24; ++i) key.push_back(static_cast<unsigned char>(i));
        const std::string whole = "000102030405060708090A0B0C0D0E0F1011121314151617";
        // The refusal 6F00 leads to a second write without a new selection in between. Tag 90 then
        // holds the last eight key bytes and eight FF, tag 91 the first sixteen, so each value
        // shrinks from 18 to 10 in hex.
        stack.expect({{selectMaster, "9000", "master file"},
                      {"00DB3FFF 3C 703A BF8A0536 A234 9018" + whole + "9118" + whole, "6F00", "refused"},
                      {"00DB3FFF 2C 702A BF8A0526 A224 9010 1011121314151617 FFFFFFFFFFFFFFFF 9110 "
                       "000102030405060708090A0B0C0D0E0F",
                       "9000", "bytes 16-23 padded with FF, then bytes 0-15"},
                      {selectApplication, "9000", "the application again"}});
        EXPECT_EQ(service.changeChallengeResponseKey(admin, secret(key)), 0u);
        EXPECT_TRUE(stack.done());
    }
    {
        SCOPED_TRACE("a 64-byte AES key: its second half in 90, its first in 91");
        // The same credential is reused, so the object identifier stays 05 while the class in the
        // command changes from 8A to 8B.
        admin.keyAlgoID = datamodel::ChallengeResponseCredential::kAlgorithmAes;
        std::vector<unsigned char> key(32, 0xAA);
        key.insert(key.end(), 32, 0xBB);
        // Here the first write already carries halves, 32 bytes or 20 in hex each, and the refusal
        // 6982 is not followed by another attempt.
        stack.expect({{selectMaster, "9000", "master file"},
                      {"00DB3FFF 4C 704A BF8B0546 A244 9020" + repeat("BB", 32) + "9120" + repeat("AA", 32), "6982",
                       "not allowed"},
                      {selectApplication, "9000", "the application again, also after a failure"}});
        // The application is selected successfully after the refusal, so the result of the write
        // has to be kept and must not be replaced by that of the selection.
        EXPECT_EQ(service.changeChallengeResponseKey(admin, secret(key)), service_code::kSecurityStatus);
        EXPECT_TRUE(stack.done());
    }
}

namespace {
// The published domain parameters of P-256.
const std::string kP256Prime = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
// Equal to the prime minus 3, hence the difference in the last digit only.
const std::string kP256A = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC";
const std::string kP256B = "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B";
// A leading 04 marks the uncompressed form, followed by x and y of 32 bytes each. That makes 65
// bytes, the 41 behind tag 84 below.
const std::string kP256G =
    "046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C2964FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315E"
    "CECBB6406837BF51F5";
const std::string kP256Order = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

/// The PUT DATA of one component of the EC public key SDO A2 01.
cardtest::Step ecComponent(const std::string& tagAndValue, const std::string& lengths, const std::string& comment)
{
    // The lengths argument holds the command length and all enclosing tags, and the caller must
    // work it out. For the three bytes 800100 it is 7F49 03, then BFA201 06, then 70 0A, and 0C
    // for the whole command.
    return {"00DB3FFF " + lengths + tagAndValue, "9000", comment};
}

// The order is part of what is checked: control parameters, then one command for each component. A
// cofactor other than "0001" selects the one-byte form, whatever its text, and that form is two
// characters shorter in its lengths as well as its value: 0C against 0D for the command.
std::vector<cardtest::Step> ecPublicKeyDomain(const std::string& docp, const std::string& cofactor)
{
    return {{docp, "9000", "control parameters"},
            ecComponent("800100", "0C 700A BFA20106 7F4903 ", "algorithm reference"),
            ecComponent("8120" + kP256Prime, "2B 7029 BFA20125 7F4922 ", "p"),
            ecComponent("8220" + kP256A, "2B 7029 BFA20125 7F4922 ", "a"),
            ecComponent("8320" + kP256B, "2B 7029 BFA20125 7F4922 ", "b"),
            ecComponent("8441" + kP256G, "4C 704A BFA20146 7F4943 ", "G, uncompressed"),
            ecComponent("8520" + kP256Order, "2B 7029 BFA20125 7F4922 ", "n"),
            cofactor == "0001" ? ecComponent("87020001", "0D 700B BFA20107 7F4904 ", "h in two bytes")
                               : ecComponent("870101", "0C 700A BFA20106 7F4903 ", "h in one byte")};
}
}  // namespace

TEST(IasServiceScripted, EcPublicKeyWithTheCurvesDomainParameters)
{
    // The key names its curve by object identifier alone, so the service has to supply p, a, b, G,
    // n and h itself.
    const std::vector<unsigned char> p256 = cardtest::fromHex("06082A8648CE3D030107");
    datamodel::EcPublicKeyObject key;
    // The low five bits of 81 give the 01 in BFA201.
    key.path = datamodel::ObjectPath({kAid}, 0x81);
    key.keySize = 256;
    key.ecParams = p256;
    // Size 256 bits (not bytes), the compiled attributes twice.
    const std::string docp = "00DB3FFF 1C 701A BFA20116 A014 80020100 A10E 8C05CBFF000000 9C05CBFF000000";
    {
        SCOPED_TRACE("IAS-ECC: the cofactor in two bytes");
        ScriptedApduStack stack;
        ias::IasService service(&stack, aid(), iso7816::Aid(), 0);
        stack.expect(ecPublicKeyDomain(docp, "0001"));
        EXPECT_EQ(service.createEcPublicKeySdo(&key), 0u);
        EXPECT_TRUE(stack.done());
    }
    {
        SCOPED_TRACE("Kalm: the cofactor as it is");
        ScriptedApduStack stack;
        // The key and the control parameters are those of the first block, so only the last
        // command of the script differs between the two services.
        kalm::KalmService service(&stack, aid(), iso7816::Aid(), 0);
        stack.expect(ecPublicKeyDomain(docp, "01"));
        EXPECT_EQ(service.createEcPublicKeySdo(&key), 0u);
        EXPECT_TRUE(stack.done());
    }
}

TEST(IasServiceScripted, SerialNumberOfFileD003)
{
    // Both fields are hex: the bytes stored in the file and the serial number expected from them.
    struct Case
    {
        const char* content;
        const char* serial;
    };
    // A leading 5A and its length byte are removed even when the length is wrong: 10 announces 16
    // bytes and three follow. A leading 04 is removed only when the length fits, so 0405 with
    // three bytes stays whole. With nothing behind the header, as in 5A00, the content is also
    // returned as it stands.
    const Case cases[] = {
        {"5A03112233", "112233"},     {"5A10112233", "112233"}, {"0403112233", "112233"},
        {"0405112233", "0405112233"}, {"5A00", "5A00"},         {"112233", "112233"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        ScriptedApduStack stack;
        ias::IasService service(&stack, aid(), iso7816::Aid(), 0);
        const std::string content = c.content;
        // Two hex digits make one byte, so 5A03112233 gives 05. The size must fit in one byte, as
        // the answer below has a fixed 00 as its high byte.
        const std::string length =
            cardtest::toHex(std::vector<unsigned char>{static_cast<unsigned char>(content.size() / 2)}.data(), 1);
        // The file must be selected before it is read, since the read command names only an
        // offset, here 0.
        stack.expect({{"00A4020402D00300", "6204800200" + length + "9000", "select with the file's size"},
                      {"00B0000000", content + "9000", "read"}});
        card::ByteVector serial;
        ASSERT_EQ(service.getCardIdentifier(serial), 0u);
        EXPECT_EQ(serial, cardtest::fromHex(c.serial));
        EXPECT_TRUE(stack.done());
    }
}
