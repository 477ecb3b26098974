// Security environments of credentials and the key compilers: data-model access rules to IAS-ECC compact security
// attributes, byte for byte.
#include <gtest/gtest.h>

#include "scframework/ias/FileControlParameters.h"
#include "tests/card/ScriptedApduStack.h"

using namespace scframework::ias;
using namespace scframework::datamodel;
using scframework::card::ByteVector;

namespace {

std::string hexOf(const Bytes& b)
{
    return cardtest::toHex(b.data(), b.size());
}

// Passes id for two constructor arguments and sets the security environment afterwards. An se of 0
// counts as not set, and the lookup then answers 2.
std::unique_ptr<Credential> credential(int type, int purpose, uint8_t id, uint8_t se)
{
    auto c = std::make_unique<Credential>(type, purpose, id, id, "c", true, 0, 0, std::vector<unsigned char>{});
    c->_se = se;
    return c;
}

// The map holds plain pointers, and owned keeps their objects alive, so this struct has to outlive
// the use of its map. A second credential with the same identifier would replace the first in the
// map.
struct Credentials
{
    std::vector<std::unique_ptr<Credential>> owned;
    CredentialMap map;
    void add(std::unique_ptr<Credential> c)
    {
        // The entry has to be made before the move, which leaves c null. The object itself does
        // not move, so the stored pointer stays valid.
        map[c->_credentialID] = c.get();
        owned.push_back(std::move(c));
    }
};

AccessConditionRule rule(std::initializer_list<size_t> operations, AccessCondition condition)
{
    AccessConditionRule r;
    for (size_t op : operations) r._operations.set(op);
    r._accessCondition = condition;
    return r;
}

}  // namespace

TEST(KeySecurityAttributes, SecurityEnvironments)
{
    Credentials creds;
    KeySecurityAttributes none(creds.map);
    // An unknown identifier still gives environment 2, so that number does not tell whether a
    // credential exists; the condition FF does.
    EXPECT_EQ(0, none.getUserPinSecurityEnvironment());
    EXPECT_EQ(0xFF, none.getAdminSecurityEnvironment());
    EXPECT_EQ(0, none.getCredentialSecurityEnvironment(0));
    EXPECT_EQ(2, none.getCredentialSecurityEnvironment(0x81));
    EXPECT_EQ(0xFF, none.credentialCondition(0x81)) << "an unknown credential opens nothing";

    // This object belongs to the local pin and not to creds.owned, so its map entry is good just
    // while pin is in scope. The user PIN lookup finds it by type 0 and purpose 0; the
    // administrator lookup finds type 2 with purpose 3.
    auto pin = std::make_unique<PasswordCredential>();
    pin->_credentialID = 0x81;
    pin->_secretType = 0;
    pin->_secretPurpose = 0;
    pin->_se = 1;
    creds.map[0x81] = pin.get();
    creds.add(credential(0, 3, 0x82, 0));  // signature PIN without an environment: 2
    creds.add(credential(2, 3, 0x90, 5));  // administrator key
    KeySecurityAttributes with(creds.map);
    EXPECT_EQ(1, with.getUserPinSecurityEnvironment());
    EXPECT_EQ(5, with.getAdminSecurityEnvironment());
    EXPECT_EQ(2, with.getCredentialSecurityEnvironment(0x82));
    // A known credential's condition is 10 plus its environment, in hex: environment 1 gives 11,
    // and in the tests below 2 gives 12 and 3 gives 13.
    EXPECT_EQ(0x11, with.credentialCondition(0x81));
}

// In each expected string the first byte tells which condition bytes follow, one for each of its
// lower seven bits that is set, highest first. CB has bits 6, 3, 1 and 0, so CB13111100 reads 13
// for bit 6, 11 for bits 3 and 1, and 00 for bit 0. A second group has the same form: C013 holds
// bit 6 alone.
TEST(KeySecurityAttributes, KeyCompilers)
{
    Credentials creds;
    auto pin = std::make_unique<PasswordCredential>();
    pin->_credentialID = 0x01;
    pin->_secretType = 0;
    pin->_secretPurpose = 0;
    pin->_se = 1;
    creds.map[0x01] = pin.get();
    creds.add(credential(0, 3, 0x03, 3));
    // 0x81 and 0x82 share environment 2 while 0x83 has 3. An alternative in the same environment
    // would repeat the same condition byte, so it adds no group.
    creds.add(credential(0, 4, 0x81, 2));
    creds.add(credential(0, 4, 0x82, 2));
    creds.add(credential(0, 4, 0x83, 3));
    KeySecurityAttributes attributes(creds.map);

    struct Case
    {
        const char* name;
        int compiler;  // 0 RSA private, 1 EC private, 2 RSA public, 3 EC public, 4 symmetric
        bool priv;
        // Without rules, these bits and defaultCredential give the condition for using a private
        // key: bit 9 with credential 0x03 yields 13.
        std::vector<size_t> keyOperations;
        uint8_t defaultCredential;
        std::vector<AccessConditionRule> rules;
        // Sets keyProperties bit 4, which turns the byte for bit 3 from FF into the rule's
        // condition, such as 12 for credential 0x81.
        bool local;
        const char* expected;
    };
    // Where no rule covers update, priv decides the byte for bit 1: 11 from the user PIN if set,
    // otherwise 00. In E9FF00FF00 bit 1 is absent, because the update rule with condition 07
    // yields no byte yet still blocks that default. Its other bytes are FF for the signature, 00
    // for internal authentication, FF for bit 3 and 00 for bit 0.
    const Case cases[] = {
        {"RSA private, not private, no rules, non-repudiation, default credential in environment 3",
         0,
         false,
         {9},
         0x03,
         {},
         false,
         "CB13000000"},
        {"the same key private with the user PIN in environment 1", 0, true, {9}, 0x03, {}, false, "CB13111100"},
        {"EC public, no rules, not private", 3, false, {}, 0, {}, false, "CBFF000000"},
        {"RSA private decipher from keyOperations with no default credential",
         0,
         false,
         {1},
         0,
         {},
         false,
         "9B00000000"},
        {"EC private decipher is keyOperations bit 8", 1, false, {8, 1}, 0x01, {}, false, "9B11000000"},
        {"rule with an alternative in the same environment: no second group",
         0,
         true,
         {},
         0,
         {rule({AccessConditionRule::kPsoCds}, AccessCondition(0x01, 0x81, 0x82))},
         false,
         "CB12FF1100"},
        {"rule with an alternative in another environment: a second group",
         0,
         true,
         {},
         0,
         {rule({AccessConditionRule::kPsoCds}, AccessCondition(0x01, 0x81, 0x83))},
         false,
         "CB12FF1100"
         "C013"},
        {"a locally made key takes the rule's condition for mode 08",
         0,
         true,
         {},
         0,
         {rule({AccessConditionRule::kPsoCds}, AccessCondition(0x01, 0x81, 0x83))},
         true,
         "CB12121100"
         "C81313"},
        {"a rule naming an unknown credential maps to never",
         0,
         true,
         {},
         0,
         {rule({AccessConditionRule::kPsoDecipher, AccessConditionRule::kUpdate}, AccessCondition(0x01, 0x44))},
         false,
         "9BFFFFFF00"},
        {"never and always conditions, an update rule without a byte still suppresses the default",
         0,
         false,
         {},
         0,
         {rule({AccessConditionRule::kIntAuth}, AccessCondition(0x00, 0)),
          rule({AccessConditionRule::kPsoCds}, AccessCondition(0xFF, 0)),
          rule({AccessConditionRule::kUpdate}, AccessCondition(0x07, 0x01))},
         false,
         "E9FF00FF00"},
        {"RSA public: verify and external authentication",
         2,
         true,
         {},
         0,
         {rule({AccessConditionRule::kPsoVerif, AccessConditionRule::kExtAuth}, AccessCondition(0x00, 0)),
          rule({AccessConditionRule::kExecute}, AccessCondition(0x01, 0x03))},
         false,
         "EB0000131100"},
        {"RSA public: an alternative credential gives a second group",
         2,
         false,
         {},
         0,
         {rule({AccessConditionRule::kUpdate}, AccessCondition(0x01, 0x81, 0x83))},
         false,
         "CBFF001200"
         "8213"},
        {"EC public keeps no alternative group",
         3,
         false,
         {},
         0,
         {rule({AccessConditionRule::kUpdate}, AccessCondition(0x01, 0x81, 0x83))},
         false,
         "CBFF001200"},
        {"symmetric: encipher and decipher",
         4,
         true,
         {},
         0,
         {rule({AccessConditionRule::kPsoEncipher, AccessConditionRule::kPsoDecipher}, AccessCondition(0x01, 0x03))},
         false,
         "D3131311"
         "00"},
        {"symmetric without rules", 4, false, {}, 0, {}, false, "830000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so operation and property bits do not carry over. The public
        // and symmetric compilers get a PrivateKeyObject too.
        PrivateKeyObject key("k", c.priv, true, false, true);
        key.priv = c.priv;
        for (size_t op : c.keyOperations) key.keyOperations.set(op);
        key.defaultCredentialId = c.defaultCredential;
        key.accessConditionRules = c.rules;
        if (c.local) key.keyProperties.set(4);
        Bytes out;
        switch (c.compiler) {
            case 0:
                out = attributes.compileRsaPrivateKeyAccessConditions(key);
                break;
            case 1:
                out = attributes.compileEcPrivateKeyAccessConditions(key);
                break;
            case 2:
                out = attributes.compileRsaPublicKeyAccessConditions(key);
                break;
            case 3:
                out = attributes.compileEcPublicKeyAccessConditions(key);
                break;
            // Takes compiler 4, but any number without a case above would land here as well.
            default:
                out = attributes.compileSymmetricKeyAccessConditions(key);
        }
        EXPECT_EQ(c.expected, hexOf(out));
    }
}

// File attributes use the same bit order with bit 7 clear. 7B has bits 6 to 3, 1 and 0, so
// 7B00FFFFFF1200 is deletion 00, three bytes FF, update 12 and read 00.
TEST(FileControlParameters, AttributesAndTemplates)
{
    Credentials creds;
    creds.add(credential(0, 4, 0x81, 2));
    KeySecurityAttributes noAdmin(creds.map);
    FileControlParameters plain(noAdmin);

    FileAccessConditions ef;
    ef.read = AccessCondition(0x00, 0);
    ef.update = AccessCondition(0x02, 0x81);
    ef.deletion = AccessCondition(0x00, 0);
    EXPECT_EQ("7B00FFFFFF1200", hexOf(plain.compileFileAccessConditions(ef)));

    // Without any administrator credential the administrator's byte is 30 + FF.
    ef.deletion = AccessCondition(0x07, 0);
    // The sum is 12F, of which one byte keeps 2F; an OR would give FF instead.
    EXPECT_EQ("7B2FFFFFFF1200", hexOf(plain.compileFileAccessConditions(ef)));

    Credentials withAdmin;
    withAdmin.add(credential(0, 4, 0x81, 2));
    withAdmin.add(credential(2, 3, 0x90, 1));
    KeySecurityAttributes admin(withAdmin.map);
    FileControlParameters fcp(admin);
    // Condition 07 means the administrator without naming a credential: 30 plus environment 1
    // gives 31.
    ef.deletion = AccessCondition(0x07, 0);
    EXPECT_EQ("7B31FFFFFF1200", hexOf(fcp.compileFileAccessConditions(ef)));
    // Condition 01 admits the named credential and, in a second group, the administrator: 40 is
    // bit 6, deletion, and 31 its condition. Condition 02 on update adds no such group.
    ef.deletion = AccessCondition(0x01, 0x81);
    EXPECT_EQ(
        "7B12FFFFFF1200"
        "4031",
        hexOf(fcp.compileFileAccessConditions(ef)));
    // The FF replaces the named credential's byte alone; the administrator's group stays.
    ef.deletion = AccessCondition(0x01, 0x44);
    EXPECT_EQ(
        "7BFFFFFFFF1200"
        "4031",
        hexOf(fcp.compileFileAccessConditions(ef)))
        << "an unknown credential gives never";

    // The FCP templates around the first case's seven attribute bytes.
    ef.deletion = AccessCondition(0x00, 0);
    ByteVector out;
    // Lengths add up from the inside: 8C and 9C take 9 bytes each, so A1 holds 18, written 12.
    // With 4 bytes for tag 80, 3 for 82, 4 for 83 and 2 for 88, the template holds 33, written 21.
    ASSERT_TRUE(plain.buildFileControlParameters(ef, ObjectPath(0xFD01), 0x0200, out));
    const std::string attributes = "7B00FFFFFF1200";
    EXPECT_EQ(
        "62218002020082010183"
        "02FD018800A112"
        "8C07" +
            attributes + "9C07" + attributes,
        cardtest::toHex(out.data(), out.size()));

    DirectoryAccessConditions df;
    df.createEF = AccessCondition(0x01, 0x81);
    df.deletion = AccessCondition(0x00, 0);
    // out still holds the file's template and has to be replaced, not appended to. A directory has
    // no size object 80 and no 88, so the length is 3 + 4 + 18 = 25, written 19.
    ASSERT_TRUE(plain.buildDirectoryControlParameters(df, ObjectPath(0xFC01), out));
    // A DF has no read bit: deletion 00, create-EF 12.
    const std::string dfAttributes = "7A00FFFFFF12";
    EXPECT_EQ("62198201388302FC01A110" + ("8C06" + dfAttributes) + "9C06" + dfAttributes,
              cardtest::toHex(out.data(), out.size()));

    // Read/update pairs the card cannot express produce no parameters.
    struct Pair
    {
        uint8_t read, update;
        bool accepted;
    };
    // Both conditions name credential 0x81, so the result rests on the condition values. Update 00
    // passes beside read 00, but not beside FF or 06.
    const Pair pairs[] = {{0x00, 0x00, true},  {0x02, 0x06, true},  {0xFF, 0x02, true},  {0x06, 0x06, true},
                          {0xFF, 0x00, false}, {0x06, 0x00, false}, {0x01, 0x02, false}, {0x00, 0xFF, false}};
    for (const Pair& p : pairs) {
        SCOPED_TRACE(std::to_string(p.read) + "/" + std::to_string(p.update));
        FileAccessConditions c;
        c.read = AccessCondition(p.read, 0x81);
        c.update = AccessCondition(p.update, 0x81);
        // The byte AA shows that a refused pair leaves the caller's buffer as it was. For accepted
        // pairs just the return value is checked.
        ByteVector result{0xAA};
        EXPECT_EQ(p.accepted, plain.buildFileControlParameters(c, ObjectPath(0xFD02), 16, result));
        if (!p.accepted) {
            EXPECT_EQ(ByteVector{0xAA}, result);
        }
    }
}
