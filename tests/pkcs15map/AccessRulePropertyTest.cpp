// Property: for generated access-condition rules, writing them as card rules (through DER) and reading
// them back never lets anyone do more than before. Also tables of the conditions that must read back
// as "never" and of those that must keep their grant.
#include <gtest/gtest.h>

#include <random>

#include "scframework/pkcs15map/AccessRules.h"

using namespace scframework;
using namespace scframework::pkcs15map;
using datamodel::AccessCondition;
using datamodel::AccessConditionRule;

namespace {

// Credentials 1 and 2 are PINs, 3 a fingerprint, 4 the security officer; number 9 is unknown to the card.
struct Credentials
{
    datamodel::PasswordCredential pin1{1, 1, 0x81, "PIN 1", true, {}};
    datamodel::PasswordCredential pin2{1, 2, 0x82, "PIN 2", true, {}};
    datamodel::BiometricCredential finger{datamodel::kSecretBiometric, 0, 3, 0x91, "Finger", false};
    datamodel::PasswordCredential so{datamodel::kPurposeSecurityOfficer, 4, 0x83, "SO PIN", false, {}};
    datamodel::CredentialMap map;
    CredentialList list;

    // Each credential gets a one-byte authId equal to its number, so authId 04 belongs to
    // credential 4. The map and the list point at the members of this same object; a copy would
    // still point into the original, so the tests build one instance and pass it by reference.
    Credentials()
    {
        pin1._extendedID = {0x01};
        pin2._extendedID = {0x02};
        finger._extendedID = {0x03};
        so._extendedID = {0x04};
        for (datamodel::Credential* c : std::initializer_list<datamodel::Credential*>{&pin1, &pin2, &finger, &so}) {
            map[c->_credentialID] = c;
            list.push_back(c);
        }
    }
};

constexpr int kAnyone = 0;
constexpr int kAdministrator = 4;

// Who satisfies a condition: `principal` is a credential number, or kAnyone for someone holding none.
bool satisfies(const AccessCondition& c, int principal)
{
    // This is the test's own reading of a condition, independent of the mapping under test. A
    // condition may carry credential number 0, which equals kAnyone, so the credential cases rule
    // out kAnyone first; otherwise someone holding nothing would satisfy a condition that names no
    // credential. A code without a case is satisfied by nobody.
    switch (c._acByte) {
        case AccessCondition::kEveryone:
            return true;
        case AccessCondition::kPassword:
        case AccessCondition::kBiometric:
            return principal != kAnyone && principal == c._credentialID;
        case AccessCondition::kUser:
            // Either number is enough: with credential 1 and alternative 3, principals 1 and 3
            // pass and 2 does not. An alternative of 0 means there is no second credential.
            return principal != kAnyone &&
                   (principal == c._credentialID || (c._credentialAltID != 0 && principal == c._credentialAltID));
        case AccessCondition::kAdministrator:
            return principal == kAdministrator;
        default:
            return false;
    }
}

bool granted(const std::vector<AccessConditionRule>& rules, std::size_t operation, int principal)
{
    for (const auto& rule : rules)
        if (rule._operations.test(operation) && satisfies(rule._accessCondition, principal)) return true;
    return false;
}

// The card's "execute" is the umbrella of the security operations: a rule that grants one of them
// is written with execute as well, so execute counts as already granted to whoever had one of them.
bool grantedBefore(const std::vector<AccessConditionRule>& rules, std::size_t operation, int principal)
{
    if (granted(rules, operation, principal)) return true;
    if (operation != AccessConditionRule::kExecute) return false;
    // A rule that holds neither one of these six operations nor execute itself does not excuse an
    // execute right that appears after the round trip.
    for (std::size_t op = 5; op <= 10; ++op)
        if (granted(rules, op, principal)) return true;
    return false;
}

std::vector<AccessConditionRule> roundTrip(const std::vector<AccessConditionRule>& rules, const Credentials& c)
{
    iso7816_15::CommonObjectAttributes written;
    accessConditionsToAccessRules(rules, written.accessControlRules, c.map);
    // Decoding fills a fresh object, so what comes back has passed through the DER bytes and
    // nothing is carried over from `written`.
    iso7816_15::CommonObjectAttributes read;
    decodeDer(encodeDer(written), read);
    std::vector<AccessConditionRule> back;
    accessRulesToAccessConditions(read.accessControlRules, back, &c.list);
    return back;
}

TEST(AccessRuleMapping, NeverGrantsMoreAfterARoundTrip)
{
    const Credentials credentials;
    std::mt19937 random(20240131);
    const std::uint8_t codes[] = {0x00, 0x01, 0x02, 0x06, 0x0A, 0xFF, 0x03, 0x12, 0x16, 0x1A, 0x81, 0x07};
    // Number 0 stands for no credential. A rule for 9 grants principal 9 something before the
    // round trip, and that grant may be lost on the way.
    const std::uint8_t ids[] = {0, 1, 2, 3, 4, 9};
    std::size_t kept = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<AccessConditionRule> rules(random() % 4);
        for (auto& rule : rules) {
            rule._operations = std::bitset<11>(random() & 0x7FF);
            rule._accessCondition = AccessCondition(codes[random() % std::size(codes)], ids[random() % std::size(ids)],
                                                    ids[random() % std::size(ids)]);
        }
        const auto back = roundTrip(rules, credentials);
        // A rule that cannot be expressed on the card must come back as one that grants nothing,
        // not disappear. With zero to three rules per round, the empty list is covered too.
        ASSERT_EQ(back.size(), rules.size());
        for (std::size_t op = 0; op < 11; ++op) {
            for (int principal : {kAnyone, 1, 2, 3, 4, 9}) {
                // The check runs in one direction: a lost grant is accepted, a gained one fails.
                // `kept` counts the surviving combinations of round, operation and principal for
                // the check after the loop.
                if (granted(back, op, principal)) {
                    ++kept;
                    ASSERT_TRUE(grantedBefore(rules, op, principal))
                        << "round " << round << " operation " << op << " principal " << principal;
                }
            }
        }
    }
    // The property would hold trivially if nothing survived.
    EXPECT_GT(kept, 1000u);
}

TEST(AccessRuleMapping, ConditionsThatMustGrantNothing)
{
    const Credentials credentials;
    const struct
    {
        const char* what;
        AccessCondition condition;
    } cases[] = {
        {"never", AccessCondition::NEVER},
        {"unknown code", AccessCondition(0x03, 1, 0)},
        {"code with high bits", AccessCondition(0x11, 1, 0)},
        {"credential the card does not have", AccessCondition(0x01, 9, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AccessConditionRule rule;
        rule._operations.set(AccessConditionRule::kRead);
        rule._accessCondition = c.condition;
        const auto back = roundTrip({rule}, credentials);
        ASSERT_EQ(back.size(), 1u);
        // The rule was given kRead but is queried with the plain number 0, so this check has
        // meaning only while kRead is bit 0.
        for (int principal : {kAnyone, 1, 2, 3, 4, 9}) EXPECT_FALSE(granted(back, 0, principal));
    }
}

TEST(AccessRuleMapping, ConditionsThatKeepTheirGrant)
{
    const Credentials credentials;
    const struct
    {
        const char* what;
        AccessCondition condition;
        // The grant survives, but in the form the reader produces. A single credential fills both
        // numbers, so (0x01, 2, 0) returns as (0x01, 2, 2). The fingerprint code 0x0A returns as
        // 0x02 with 3 twice, and the administrator code 0x06, which names no credential, returns
        // as 0x01 with the security officer's number 4.
        AccessCondition expected;
    } cases[] = {
        {"always", AccessCondition(0x00, 0, 0), AccessCondition(0x00, 0, 0)},
        {"one PIN", AccessCondition(0x01, 2, 0), AccessCondition(0x01, 2, 2)},
        {"PIN or fingerprint", AccessCondition(0x02, 1, 3), AccessCondition(0x02, 1, 3)},
        {"fingerprint only", AccessCondition(0x0A, 3, 0), AccessCondition(0x02, 3, 3)},
        {"the administrator by its authId", AccessCondition(0x06, 0, 0), AccessCondition(0x01, 4, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AccessConditionRule rule;
        rule._operations.set(AccessConditionRule::kUpdate);
        rule._accessCondition = c.condition;
        const auto back = roundTrip({rule}, credentials);
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0]._accessCondition, c.expected);
        EXPECT_TRUE(back[0]._operations.test(AccessConditionRule::kUpdate));
    }
}

// Card conditions the data model cannot hold read back as "never".
TEST(AccessRuleMapping, CardConditionsWithoutAModelReadAsNever)
{
    const Credentials credentials;
    auto rule = [](void (*fill)(iso7816_15::SecurityCondition&)) {
        iso7816_15::AccessControlRule r;
        r.accessMode.SetSize(11);
        r.accessMode.SetBit(0);
        fill(r.securityCondition);
        return r;
    };
    const iso7816_15::AccessControlRule rules[] = {
        rule([](iso7816_15::SecurityCondition& s) {
            s.choiceId = iso7816_15::SecurityCondition::authIdCid;
            s.authId = new SNACC::AsnOcts("\x09", 1);  // no such credential
        }),
        rule([](iso7816_15::SecurityCondition& s) {
            // "Not credential 1" has no counterpart in the model. Reading only the inner condition
            // would turn the meaning around and grant access to exactly the holder who was
            // excluded.
            s.choiceId = iso7816_15::SecurityCondition::opNotCid;
            s.opNot = new iso7816_15::SecurityCondition;
            s.opNot->choiceId = iso7816_15::SecurityCondition::authIdCid;
            s.opNot->authId = new SNACC::AsnOcts("\x01", 1);
        }),
        rule([](iso7816_15::SecurityCondition& s) {
            // The conjunction has a single member, credential 1, which the card knows. It is still
            // not unwrapped into a plain credential condition: a conjunction reads as never,
            // whatever it contains.
            s.choiceId = iso7816_15::SecurityCondition::opAndCid;
            s.opAnd = new iso7816_15::SecurityConditionSeqOf;
            iso7816_15::SecurityCondition a;
            a.choiceId = iso7816_15::SecurityCondition::authIdCid;
            a.authId = new SNACC::AsnOcts("\x01", 1);
            s.opAnd->push_back(a);
        }),
    };
    for (const auto& r : rules) {
        datamodel::AccessConditionRule out;
        accessRuleToAccessCondition(r, out, &credentials.list);
        // Only the condition falls back to never; the rule keeps the operations it was written
        // for.
        EXPECT_EQ(out._accessCondition, AccessCondition::NEVER);
        EXPECT_TRUE(out._operations.test(0));
    }
    // A null credential list is accepted as well and leaves the authId unresolved.
    datamodel::AccessConditionRule out;
    accessRuleToAccessCondition(rules[0], out, nullptr);
    EXPECT_EQ(out._accessCondition, AccessCondition::NEVER);
}

}  // namespace
