// The IAS-ECC and Kalm profile readers over the simulated Varesk card in process (personalised by openssl through
// personalise.py): the administrator key the IAS reading adds and the user PINs it unblocks, the PIN rules and the
// organisation keys that a profile description's GUID selects on a Kalm card, and an application dropped half-way
// leaving nothing behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scframework/card/ResultCodes.h"
#include "scframework/ias/IasProfile.h"
#include "scframework/ias/IasService.h"
#include "scframework/ias/KalmProfile.h"
#include "scframework/ias/KalmService.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimApduStack.h"
#include "tools/cardsim/SimCard.h"

using namespace scframework;
using card::ByteVector;
namespace dm = scframework::datamodel;

namespace {

// The AID given to each service in these tests. It ends in 00, which lets the drop test make a
// second, distinct AID by changing the last byte alone.
const ByteVector kMainAid{0xA0, 0x00, 0x00, 0x00, 0x77, 0x01, 0x08, 0x00,
                          0x07, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x01, 0x00};
// The profile-GUID table's numbers 3, 5 and 11.
const char* const kGuid3 = "ADB50DA1-56D9-48C2-9B79-4D3C1CD9A288";
// In the Kalm reading this GUID fixes the length of certain PINs. The IAS reading of the same
// description leaves them as the card states them.
const char* const kGuid5 = "AC4E1282-C03A-49C2-96CE-36187333ED02";
// In the Kalm reading this GUID adds a second application holding ten organisation keys, provided
// that the profile already has an application.
const char* const kGuid11 = "669EE171-6398-4D5D-86D5-BC273E8F8F7E";

// Turns raw text into the upper-case hex form in which a scenario holds file contents. The opening
// brace of a JSON text, byte 7B, becomes the two characters "7B".
std::string hexOf(const std::string& text)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a plain char of 80 or above can be negative, and its shifted
    // value would then index before the digit table.
    for (const unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

/// The personalised cards of the run, whose scenarios name the key files beside them; removed at exit.
struct Personalised
{
    // Keyed by the exact option string. A run whose script failed is stored too, as a null value,
    // so the same options are not tried again and each later caller sees the same failure.
    std::map<std::string, nlohmann::json> scenarios;
    std::vector<std::string> dirs;
    // Runs when the function-local static in personalised() is destroyed at normal program exit,
    // so the key files stay in place for every test of the run.
    ~Personalised()
    {
        for (const std::string& dir : dirs) std::system(("rm -rf " + dir).c_str());
    }
};

/// Personalises a Varesk card once per option set.
nlohmann::json personalised(const std::string& options)
{
    // One instance serves the whole process. The JSON is returned by value, so a test may edit its
    // scenario without changing what the next test receives.
    static Personalised made;
    if (const auto it = made.scenarios.find(options); it != made.scenarios.end()) return it->second;
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/tessel-iasprofile-XXXXXX";
    if (!mkdtemp(pattern)) return {};
    const std::string dir = pattern;
    // Recorded before the script runs, so the directory is removed at exit even when
    // personalisation fails.
    made.dirs.push_back(dir);
    const char* script = std::getenv("TESSEL_PERSONALISE");
    // The options are put into the command unquoted: "--admin-key 0123..." reaches the script as
    // two arguments, and an empty string adds none. The script's path comes from the environment,
    // with a name in the working directory as fallback.
    const std::string command = std::string("python3 ") + (script ? script : "personalise.py") + " --edition varesk " +
                                options + " " + dir + " >/dev/null 2>&1";
    // Stays null unless the script exits with 0. Callers test is_null() before they load the card.
    nlohmann::json scenario;
    if (std::system(command.c_str()) == 0) scenario = nlohmann::json::parse(std::ifstream(dir + "/scenario.json"));
    made.scenarios[options] = scenario;
    return scenario;
}

/// The card with a profile description naming `guid` (none when empty) in the application.
nlohmann::json withGuid(nlohmann::json scenario, const std::string& guid)
{
    // An empty GUID leaves the file out altogether, which is a different case from a description
    // with an empty "guid" field. The profile is then expected to report an empty GUID.
    if (!guid.empty()) {
        const std::string json = nlohmann::json{{"guid", guid}, {"description", "Test card"}}.dump();
        scenario["files"].push_back({{"path", "3F00/5015/EE00"}, {"type", "EF"}, {"data", hexOf(json)}});
    }
    return scenario;
}

// A simulated card with the command stack the services talk to. Services receive the address of
// the stack, so a Card has to be declared before the service that uses it and outlive it.
struct Card
{
    // Must stay declared before the stack, because members are initialised in declaration order
    // and the stack is built from this object.
    tessel::cardsim::SimCard sim;
    tessel::cardsim::SimApduStack stack{sim};
    bool load(const nlohmann::json& scenario)
    {
        std::string error;
        const bool loaded = tessel::cardsim::loadScenarioText(scenario.dump(), sim, error);
        // The ASSERT macros return without a value and cannot stand in a function returning bool.
        // The failure is therefore recorded here with the loader's message, and the caller's
        // ASSERT_TRUE on the result ends the test.
        if (!loaded) ADD_FAILURE() << error;
        return loaded;
    }
};

// Chooses which service class reads the card, so that one table of cases can run both readings
// over identical card contents.
enum class Reader { Ias, Kalm };

// Both readers come back as an IasService, the base the Kalm service shares, so the tests drive
// them through the same calls. The second AID is empty in both, which leaves the main one as the
// only application named.
std::unique_ptr<ias::IasService> serviceFor(Reader reader, Card& card)
{
    const iso7816::Aid aid(kMainAid.data(), kMainAid.size());
    if (reader == Reader::Kalm) return std::make_unique<kalm::KalmService>(&card.stack, aid, iso7816::Aid(), 0);
    return std::make_unique<ias::IasService>(&card.stack, aid, iso7816::Aid(), 0);
}

// Finds the first global credential with this label, or null. The pointer belongs to the profile
// and is valid only while the profile keeps that credential.
const dm::Credential* globalNamed(const dm::CardProfile& profile, const std::string& label)
{
    for (const auto& c : profile.globalCredentials)
        if (c && c->_label == label) return c.get();
    return nullptr;
}

// Searches the applications in order and returns the first match, whichever application holds it.
// A null result therefore means that no application of the profile has the label.
const dm::Credential* localNamed(const dm::CardProfile& profile, const std::string& label)
{
    for (const auto& application : profile.applications)
        for (const auto& c : application->localCredentials)
            if (c && c->_label == label) return c.get();
    return nullptr;
}

// Counts the mentions instead of testing for one, so a key entered twice in the unblocker list
// gives 2 and fails a comparison with 1.
size_t administratorMentions(const dm::Credential& credential)
{
    return static_cast<size_t>(std::count(credential._unblockCredentialIDs.begin(),
                                          credential._unblockCredentialIDs.end(), ias::kAdministratorKeyId));
}

// Loads three cards and checks the key in three places that have to agree: the profile's global
// credentials, the service's credential map and the user PIN's unblocker list. The second case
// changes only the reader, the third only the card.
TEST(IasProfileOnTheSimulatedCard, AdministratorKeyAddedByTheIasReadingOnlyWhereTheCardDeclaresNone)
{
    struct Case
    {
        const char* name;
        Reader reader;
        const char* options;
        // Whether the reader itself is expected to add the key. It is false for the third card
        // because that card brings its own, and a second one must not appear beside it.
        bool added;
    };
    const Case cases[] = {
        {"IAS reading, card without an administrator key", Reader::Ias, "", true},
        {"Kalm reading, card without an administrator key", Reader::Kalm, "", false},
        {"IAS reading, card declaring its administrator key", Reader::Ias,
         "--admin-key 0123456789ABCDEFFEDCBA98765432100011223344556677", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first two cases share the empty option string, so the script runs once for both and
        // the second takes the stored scenario.
        const nlohmann::json scenario = personalised(c.options);
        ASSERT_FALSE(scenario.is_null()) << "personalise.py failed";
        // A new card for each case keeps the simulator's state of one case out of the next.
        Card card;
        ASSERT_TRUE(card.load(scenario));
        auto service = serviceFor(c.reader, card);
        ASSERT_EQ(service->loadCardProfile(), 0u);
        const dm::CardProfile* profile = service->getCardProfile();
        ASSERT_NE(profile, nullptr);
        const dm::Credential* user = globalNamed(*profile, "User PIN");
        const dm::Credential* puk = globalNamed(*profile, "PUK");
        ASSERT_NE(user, nullptr);
        ASSERT_NE(puk, nullptr);
        const dm::Credential* added = globalNamed(*profile, "Admin SOKEY");
        EXPECT_EQ(added != nullptr, c.added);
        // What the minidriver is handed: the service's credential map.
        EXPECT_EQ(service->getCredentialMap().count(ias::kAdministratorKeyId), c.added ? 1u : 0u);
        // The user PIN (purpose 0) names the key once, last among its unblockers; the PUK does not.
        EXPECT_EQ(administratorMentions(*user), c.added ? 1u : 0u);
        if (c.added) {
            // back() on an empty list is undefined, so the list is asserted non-empty first. This
            // also reports a missing entry plainly.
            ASSERT_FALSE(user->_unblockCredentialIDs.empty());
            EXPECT_EQ(user->_unblockCredentialIDs.back(), ias::kAdministratorKeyId);
        }
        EXPECT_EQ(administratorMentions(*puk), 0u);
        // The remaining checks describe the added key. When a key was expected and is missing, the
        // comparison above has already recorded the failure.
        if (!added) continue;
        // The label alone does not prove the kind of credential. The cast shows that the entry is
        // a challenge-response key and gives access to it as one.
        const auto* key = dynamic_cast<const dm::ChallengeResponseCredential*>(added);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->_secretType, dm::kSecretChallengeResponse);
        EXPECT_EQ(key->_secretPurpose, dm::kPurposeSecurityOfficer);
        EXPECT_EQ(key->_credentialID, 0xF2);
        EXPECT_EQ(key->_cardCredentialID, 1);
        EXPECT_FALSE(key->_local);
        // The same number as the key's own identifier: the key is the credential that authorises
        // its own change.
        EXPECT_EQ(key->_changeCredentialID, 0xF2);
        EXPECT_EQ(key->_unblockCredentialIDs, ByteVector{0x00});
        EXPECT_EQ(profile->globalCredentials.back()->_label, "Admin SOKEY") << "after the card's own credentials";
    }
}

// Varies only the description file and the reader over one card. The Kalm rows show which GUIDs
// have an effect; the two IAS rows show that the same file has none without the Kalm rules.
TEST(IasProfileOnTheSimulatedCard, ProfileDescriptionGuidSelectsTheKalmRules)
{
    struct Case
    {
        const char* name;
        Reader reader;
        std::string guid;
        // True where the user PIN must become exactly 4 digits and the signature PIN exactly 6, in
        // place of the 4 to 8 the card states for both.
        bool fixedLengths;
        // True where the organisation application must follow the card's own one. None of the rows
        // sets both flags: each GUID selects one effect.
        bool organisation;
    };
    std::string lower = kGuid11;
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    const Case cases[] = {
        {"Kalm, no description", Reader::Kalm, "", false, false},
        {"Kalm, GUID number 5", Reader::Kalm, kGuid5, true, false},
        {"Kalm, GUID number 11", Reader::Kalm, kGuid11, false, true},
        {"Kalm, GUID number 11 written in lower case", Reader::Kalm, lower, false, true},
        {"Kalm, GUID number 3", Reader::Kalm, kGuid3, false, false},
        {"IAS, GUID number 5", Reader::Ias, kGuid5, false, false},
        {"IAS, GUID number 11", Reader::Ias, kGuid11, false, false},
    };
    const nlohmann::json plain = personalised("");
    ASSERT_FALSE(plain.is_null()) << "personalise.py failed";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Card card;
        // withGuid works on its own copy, so the description of one case does not pile up in the
        // next.
        ASSERT_TRUE(card.load(withGuid(plain, c.guid)));
        auto service = serviceFor(c.reader, card);
        ASSERT_EQ(service->loadCardProfile(), 0u);
        const dm::CardProfile* profile = service->getCardProfile();
        ASSERT_NE(profile, nullptr);
        // The GUID is kept as the card writes it, the lower-case one included. Selecting the rules
        // therefore has to ignore case, since that row expects the same keys as the upper-case
        // one.
        EXPECT_EQ(profile->profileGuid, c.guid);

        // The card's PINs: user PIN 4 to 8 digits, PUK and signature PIN 4 to 8 as personalised.
        const auto* user = dynamic_cast<const dm::PasswordCredential*>(globalNamed(*profile, "User PIN"));
        const auto* puk = dynamic_cast<const dm::PasswordCredential*>(globalNamed(*profile, "PUK"));
        const auto* signature = dynamic_cast<const dm::PasswordCredential*>(localNamed(*profile, "Signature PIN"));
        // All three have to exist and be passwords before the lambda below reads their attributes,
        // hence a fatal check.
        ASSERT_TRUE(user && puk && signature);
        ASSERT_EQ(signature->_secretPurpose, dm::kPurposeLocalPin);
        const auto lengths = [](const dm::PasswordCredential* p) {
            return std::make_pair(p->_pinAttribute.minSize, p->_pinAttribute.maxSize);
        };
        using Lengths = std::pair<uint8_t, uint8_t>;
        // With GUID number 5 the card's range of 4 to 8 becomes 4 to 4, so only a PIN of four
        // digits fits. With the other GUIDs both bounds stay.
        EXPECT_EQ(lengths(user), c.fixedLengths ? Lengths(4, 4) : Lengths(4, 8));
        EXPECT_EQ(lengths(signature), c.fixedLengths ? Lengths(6, 6) : Lengths(4, 8));
        EXPECT_EQ(lengths(puk), Lengths(4, 8)) << "an unblocking code keeps its rules";
        EXPECT_EQ(user->_pinAttribute.format, dm::PinAttribute::kAsciiNumeric);
        EXPECT_EQ(user->_pinAttribute.reservedSize, 8) << "the stored length stays";

        ASSERT_FALSE(profile->applications.empty());
        EXPECT_EQ(profile->applications.front()->getAid(), kMainAid) << "the card's application stays first";
        // Fatal, because the checks below take the last application to be the organisation's. With
        // one application they would look into the card's own.
        ASSERT_EQ(profile->applications.size(), c.organisation ? 2u : 1u);
        if (!c.organisation) continue;
        const dm::CardApplication& organisation = *profile->applications.back();
        EXPECT_EQ(organisation.name, "ORG ADF");
        // E8 28 BD 08 0F D2 50 and "Identity".
        const ByteVector aid{0xE8, 0x28, 0xBD, 0x08, 0x0F, 0xD2, 0x50, 'I', 'd', 'e', 'n', 't', 'i', 't', 'y'};
        EXPECT_EQ(organisation.getAid(), aid);
        // The application is addressed by its AID as the only directory step, with file identifier
        // 0 because no file inside it is meant.
        EXPECT_EQ(organisation.getPath(), dm::ObjectPath({aid}, 0));
        struct Key
        {
            const char* label;
            uint8_t id;
            uint8_t reference;
        };
        // The identifiers run without a gap from F6 to FF, but the card references skip 84. The
        // third key shows it: two steps on from 82 would be 84, while 85 is expected, so a
        // reference cannot be computed from the identifier.
        const Key keys[] = {{"ORG1 KEY", 0xF6, 0x82}, {"ORG2 KEY", 0xF7, 0x83}, {"ORG3 KEY", 0xF8, 0x85},
                            {"ORG4 KEY", 0xF9, 0x86}, {"ORG5 KEY", 0xFA, 0x87}, {"ORG6 KEY", 0xFB, 0x88},
                            {"ORG7 KEY", 0xFC, 0x89}, {"ORG8 KEY", 0xFD, 0x8A}, {"ORG9 KEY", 0xFE, 0x8B},
                            {"ORG10 KEY", 0xFF, 0x8C}};
        // The iterator below moves in step with the expected keys. Equal sizes are asserted first,
        // or a shorter list would be read past its end.
        ASSERT_EQ(organisation.localCredentials.size(), std::size(keys));
        auto it = organisation.localCredentials.begin();
        for (const Key& expected : keys) {
            SCOPED_TRACE(expected.label);
            const auto* key = dynamic_cast<const dm::ChallengeResponseCredential*>(it->get());
            ++it;
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(key->_label, expected.label);
            EXPECT_EQ(key->_credentialID, expected.id);
            EXPECT_EQ(key->_cardCredentialID, expected.reference);
            EXPECT_EQ(key->_secretPurpose, dm::kPurposeUserPin);
            EXPECT_TRUE(key->_local);
            EXPECT_EQ(key->keyAlgoID, dm::ChallengeResponseCredential::kAlgorithmAes);
            // A key in the profile is of use to callers only when the service's map lists it too,
            // so each identifier is looked up there as well.
            EXPECT_EQ(service->getCredentialMap().count(expected.id), 1u);
        }
        EXPECT_TRUE(organisation.privateKeys.empty() && organisation.certificates.empty());
    }
}

// Calls the Kalm rules directly on a profile built by hand, which allows combinations of list,
// purpose and kind that the personalised card does not have. The same purpose appears as global
// and as local to show that both decide.
TEST(KalmProfileRules, FixedPinLengthsGoByListAndPurposeAndTouchOnlyPasswords)
{
    struct Case
    {
        const char* label;
        bool global;
        int purpose;
        // False builds a key in the global list or a biometric in the local one. Their minimum and
        // maximum of 0 are placeholders that the checks skip.
        bool password;
        uint8_t minSize;
        uint8_t maxSize;
    };
    // Default rules of a password: 4 to 12.
    const Case cases[] = {
        {"global user PIN", true, dm::kPurposeUserPin, true, 4, 4},
        {"global advanced signature PIN", true, dm::kPurposeAdvancedSignaturePin, true, 6, 6},
        {"global unblocking code", true, dm::kPurposeGlobalUnblock, true, 4, 12},
        {"global local-purpose PIN", true, dm::kPurposeLocalPin, true, 4, 12},
        {"global key of user purpose", true, dm::kPurposeUserPin, false, 0, 0},
        {"local signature PIN", false, dm::kPurposeLocalPin, true, 6, 6},
        {"local user-purpose PIN", false, dm::kPurposeUserPin, true, 4, 12},
        {"local advanced signature PIN", false, dm::kPurposeAdvancedSignaturePin, true, 4, 12},
        {"local local-purpose biometric", false, dm::kPurposeLocalPin, false, 0, 0},
    };
    dm::CardProfile profile("card");
    profile.profileGuid = kGuid5;
    profile.addApplication(std::make_unique<dm::CardApplication>("first", kMainAid), false);
    // The local credentials go into this second application, so the rule has to reach beyond the
    // first one to change the local signature PIN.
    profile.addApplication(std::make_unique<dm::CardApplication>("second", ByteVector{0x01, 0x02}), false);
    uint8_t id = 1;
    for (const Case& c : cases) {
        std::unique_ptr<dm::Credential> credential;
        if (c.password) {
            dm::PinAttribute rules;
            // Starts from a format other than the ASCII-numeric one the rule sets, so that a
            // changed format can be told from an untouched one.
            rules.format = dm::PinAttribute::kUtf8;
            // One number serves as credential identifier and card reference. The table's nine rows
            // get 1 to 9, so no two credentials collide.
            credential = std::make_unique<dm::PasswordCredential>(c.purpose, id, id, c.label, !c.global, rules);
        } else if (c.global) {
            credential = std::make_unique<dm::ChallengeResponseCredential>(c.purpose, id, id, c.label, false);
        } else {
            credential = std::make_unique<dm::BiometricCredential>(1, c.purpose, id, id, c.label, true);
        }
        ++id;
        if (c.global)
            profile.addGlobalCredential(std::move(credential));
        else
            profile.applications.back()->addLocalCredential(std::move(credential));
    }
    // No scenario is loaded: the rules are given a finished profile, and the service is there only
    // because the call takes one.
    Card card;
    auto service = serviceFor(Reader::Kalm, card);
    kalm::KalmProfile rules;
    rules.addExtraObjects(*service, &profile);
    // A null profile has to be accepted without effect. The checks that follow would show a change
    // made by this second call.
    rules.addExtraObjects(*service, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const dm::Credential* credential = c.global ? globalNamed(profile, c.label) : localNamed(profile, c.label);
        ASSERT_NE(credential, nullptr);
        const auto* password = dynamic_cast<const dm::PasswordCredential*>(credential);
        ASSERT_EQ(password != nullptr, c.password);
        if (!password) continue;
        EXPECT_EQ(password->_pinAttribute.minSize, c.minSize);
        EXPECT_EQ(password->_pinAttribute.maxSize, c.maxSize);
        // Tells a row the rule touches from one it leaves alone by comparing with the default of 4
        // to 12. The pair 4 and 4 differs in its maximum, 6 and 6 in both.
        const bool changed = c.minSize != 4 || c.maxSize != 12;
        EXPECT_EQ(password->_pinAttribute.format,
                  changed ? dm::PinAttribute::kAsciiNumeric : static_cast<int>(dm::PinAttribute::kUtf8));
        // The stored length stays at its default of 12 even where the PIN itself now has 4 or 6
        // digits.
        EXPECT_EQ(password->_pinAttribute.reservedSize, 12);
    }
    // GUID number 5 changes lengths only; the application count would show organisation keys added
    // by mistake.
    EXPECT_EQ(profile.applications.size(), 2u);

    // GUID number 11 without any application: nothing to add the organisation keys beside.
    dm::CardProfile empty("card");
    empty.profileGuid = kGuid11;
    rules.addExtraObjects(*service, &empty);
    EXPECT_TRUE(empty.applications.empty());
}

// The unblocking code here already has number F2, the one the added key would take. The builder
// has to refuse as a whole, with neither a second credential of that number nor a mention of it in
// the user PIN.
TEST(IasProfileRules, AdministratorKeyNumberAlreadyTakenLeavesTheProfileAsItWas)
{
    dm::CardProfile profile("card");
    profile.addGlobalCredential(
        std::make_unique<dm::PasswordCredential>(dm::kPurposeUserPin, 1, 0x81, "User PIN", false, dm::PinAttribute()));
    profile.addGlobalCredential(std::make_unique<dm::PasswordCredential>(dm::kPurposeGlobalUnblock, 0xF2, 0x82, "PUK",
                                                                         false, dm::PinAttribute()));
    ias::IasProfile builder;
    EXPECT_FALSE(builder.addAdministratorKey(profile));
    ASSERT_EQ(profile.globalCredentials.size(), 2u);
    EXPECT_EQ(profile.globalCredentials.back()->_label, "PUK");
    EXPECT_TRUE(profile.globalCredentials.front()->_unblockCredentialIDs.empty())
        << "the user PIN names no unblocker that is not the administrator key";
    kalm::KalmProfile kalmBuilder;
    dm::CardProfile other("card");
    // This profile is empty, so F2 is free and nothing stands in the way of a key. The refusal
    // therefore comes from the Kalm builder itself and not from a collision.
    EXPECT_FALSE(kalmBuilder.addAdministratorKey(other));
    EXPECT_TRUE(other.globalCredentials.empty());
}

/// An IAS service whose card fails the first read of a private-key directory, after the credentials were read.
class FailingPrivateKeyDirectory : public ias::IasService
{
public:
    using ias::IasService::IasService;
    // Fails one read and passes the others to the real service. The match is on the file
    // identifier alone, whatever the directory, so the application read first is the one that is
    // hit.
    uint32_t readFile(const dm::ObjectPath& path, ByteVector& out, bool bypassCacheRead, bool noCacheWrite) override
    {
        if (path.id == 0x4402 && !m_failed) {
            // Set before returning, so the second application's file of the same identifier is
            // read normally and that application can be accepted.
            m_failed = true;
            out.clear();
            return card::service_code::kGenericFailure;
        }
        return ias::IasService::readFile(path, out, bypassCacheRead, noCacheWrite);
    }
    // Lets the test prove that the failure really took place. Without it, an application dropped
    // earlier for another reason would look the same.
    bool failed() const { return m_failed; }

private:
    bool m_failed = false;
};

// Builds a card with two applications and breaks the first one late. What remains must come from
// the second alone, although the first had already contributed PINs and an administrator key.
TEST(IasProfileOnTheSimulatedCard, ApplicationDroppedAfterItsCredentialsLeavesNoAdministratorKeyOrPinBehind)
{
    // A second application in DF 5016, a copy of the first without authentication objects. The first one is
    // dropped at its private-key directory, after its PINs were read and the administrator key was added.
    nlohmann::json scenario = personalised("");
    ASSERT_FALSE(scenario.is_null()) << "personalise.py failed";
    ByteVector secondAid = kMainAid;
    secondAid.back() = 0x01;
    // The same sixteen bytes as secondAid, in the hex form the scenario needs. The two have to be
    // changed together.
    const std::string secondAidHex = "A000000077010800070000FE00000101";
    const std::string label = hexOf("Second");
    // 61 LL: 4F application identifier, 50 label, 51 path 3F00 5016.
    const std::string body = "4F10" + secondAidHex + "50" + "06" + label + "51043F005016";
    // Two hex digits and the terminating zero. The entry is 2+16 bytes of identifier, 2+6 of label
    // and 2+4 of path, 32 in all, so the length reads "20". One length byte is enough only while
    // the entry stays below 128 bytes.
    char length[3];
    std::snprintf(length, sizeof length, "%02X", static_cast<unsigned>(body.size() / 2));
    // The card's own second application, not listed in EF.DIR, makes room for the copy.
    nlohmann::json& files = scenario["files"];
    // Compares with position 0, so this is a prefix test that catches the directory itself and
    // everything in it. erase returns the next element, which is why the iterator moves on only
    // when nothing was erased.
    for (auto it = files.begin(); it != files.end();)
        it = (*it)["path"].get<std::string>().rfind("3F00/5016", 0) == 0 ? files.erase(it) : it + 1;
    // The copies are collected apart and appended after the loop. Adding to the list during the
    // loop could move its elements and leave the loop's references dangling.
    nlohmann::json copies = nlohmann::json::array();
    for (auto& file : scenario["files"]) {
        const std::string path = file["path"];
        // The new entry goes behind the existing ones, so the first application is still listed
        // first and is the one that meets the failing read.
        if (path == "3F00/2F00") file["data"] = file["data"].get<std::string>() + "61" + length + body;
        // The trailing slash leaves out the directory entry 3F00/5015 itself. The copy's directory
        // needs an AID of its own and is added separately.
        if (path.rfind("3F00/5015/", 0) != 0) continue;
        nlohmann::json copy = file;
        // The prefix "3F00/5015/" is ten characters long, so 3F00/5015/4402 becomes
        // 3F00/5016/4402.
        copy["path"] = "3F00/5016/" + path.substr(10);
        // Still hex text. The path replacement puts eight characters in place of eight, so the
        // lengths encoded around each path stay right.
        std::string data = copy["data"];
        // The directory files name their files by absolute path: the copy's name those of the copy.
        if (path.compare(10, 2, "44") == 0 || path.compare(10, 4, "5031") == 0)
            for (size_t at = data.find("3F005015"); at != std::string::npos; at = data.find("3F005015", at + 8))
                data.replace(at, 8, "3F005016");
        // The copy's authentication-object directory is emptied, so any PIN found in the loaded
        // profile can only have come from the dropped application.
        if (path == "3F00/5015/4401") data = "0000";
        copy["data"] = data;
        copies.push_back(copy);
    }
    scenario["files"].push_back({{"path", "3F00/5016"}, {"type", "DF"}, {"aid", secondAidHex}});
    for (const auto& copy : copies) scenario["files"].push_back(copy);

    Card card;
    ASSERT_TRUE(card.load(scenario));
    const iso7816::Aid aid(kMainAid.data(), kMainAid.size());
    FailingPrivateKeyDirectory service(&card.stack, aid, iso7816::Aid(), 0);
    // One application that fails does not fail the load as long as another is accepted.
    ASSERT_EQ(service.loadCardProfile(), 0u);
    EXPECT_TRUE(service.failed()) << "the first application reached its private-key directory";
    const dm::CardProfile* profile = service.getCardProfile();
    ASSERT_NE(profile, nullptr);
    ASSERT_EQ(profile->applications.size(), 1u);
    EXPECT_EQ(profile->applications.front()->getAid(), secondAid);
    // Only the accepted application's doing: its own administrator key, no PIN of the dropped one.
    ASSERT_EQ(profile->globalCredentials.size(), 1u);
    // The list has exactly one entry, so the dropped application's user PIN and PUK are gone, and
    // so is the key that was added on its account.
    EXPECT_EQ(profile->globalCredentials.front()->_label, "Admin SOKEY");
    EXPECT_EQ(localNamed(*profile, "Signature PIN"), nullptr);
    // The map has to shrink with the profile. An entry left over here would refer to a credential
    // of the dropped application.
    EXPECT_EQ(service.getCredentialMap().size(), 1u);
    // The accepted application's file-system description was read into its tree.
    EXPECT_FALSE(profile->applications.front()->root.files.empty());
}

}  // namespace
